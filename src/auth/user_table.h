// The configured users, and the one place where a password is compared.
//
// A UserTable holds, per served domain, the users and their stored
// passwords (clear text or a crypt(3) hash, password.h) as config.ini lists
// them. Domains, user names and passwords are compared exactly, byte for
// byte: no case folding, no trimming, no normalisation. The one exception is localDomain(), which finds the domain
// of a recipient's address without regard to ASCII letter case, since mail
// domains are case-insensitive; no login goes through it. A domain may be in
// the table without users (a domain given on the command line): it is then
// local, but nobody logs in to it. A domain that is listed but has no section
// of its own in the file is not in the table at all.
//
// checkPassword() is the only comparison of a password; every login of every
// service ends there (passwordMatches: a hash costs tens of milliseconds of
// CPU, so call it outside any lock). The other lookups never look at
// passwords. Nothing here logs, so no password can reach the log from here.
//
// Iteration order: domains, and the user names of a domain, in ascending byte
// order (that of std::map<std::string, ...>).
//
// Immutable once built: any number of threads may read one table at once
// without locks. The services share it as std::shared_ptr<const UserTable>.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::auth {

class UserTable {
 public:
  // user name -> stored password (clear text or a crypt(3) hash)
  using Passwords = std::map<std::string, std::string>;
  // domain -> its users
  using Domains = std::map<std::string, Passwords>;

  // An empty table: no domain is local and nobody logs in.
  UserTable() = default;
  explicit UserTable(const Domains& domains);

  // Every domain of the table, in order.
  const std::vector<std::string>& domains() const { return domainNames_; }
  // The user names of `domain` in order; empty when the domain is not in the
  // table.
  const std::vector<std::string>& userNames(std::string_view domain) const;

  // True when `domain` is in the table, with or without users.
  bool isLocalDomain(std::string_view domain) const;
  // The domain of the table that `domain` names when ASCII letter case is
  // ignored ("ALPHA.test" -> "alpha.test"), spelled as in the table; nullopt
  // when there is none. An exact match wins; else the first in order. The
  // view stays valid as long as the table.
  std::optional<std::string_view> localDomain(std::string_view domain) const;
  // True when `name` is a user of `domain`.
  bool hasUser(std::string_view domain, std::string_view name) const;

  // True when `name` is a user of `domain` and `password` is that user's
  // password (passwordMatches).
  bool checkPassword(std::string_view domain, std::string_view name, std::string_view password) const;

  // The login by full address: true when, for some domain D of the table,
  // `address` ends with "@" D and checkPassword(D, <the part before "@" D>,
  // password) holds. Domains are tried in order, each whose suffix matches;
  // the name may itself contain "@" ("a@b@example.com" is user "a@b" of
  // example.com, or user "a" of "b@example.com" should that be a domain).
  bool checkAddress(std::string_view address, std::string_view password) const;

 private:
  struct Users {
    std::map<std::string, std::string, std::less<>> passwords;
    std::vector<std::string> names;  // the keys of `passwords`, in order
  };
  const Users* find(std::string_view domain) const;

  std::map<std::string, Users, std::less<>> domains_;
  std::vector<std::string> domainNames_;  // the keys of `domains_`, in order
};

}  // namespace pw::auth
