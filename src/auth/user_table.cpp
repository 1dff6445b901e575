/*
 * Builds an immutable table from domain to users and stored passwords, and answers domain lookups,
 * user lookups and the password checks that logins go through. The constructor copies each
 * domain's map into a Users entry and records the keys in vectors in map order. Every lookup
 * starts from find(); only checkPassword() and checkAddress() reach passwordMatches, the latter by
 * splitting the address at each domain suffix that fits.
 */
#include "auth/user_table.h"

#include "auth/password.h"
#include "base/text.h"

namespace pw::auth {

UserTable::UserTable(const Domains& domains) {
  for (const auto& [domain, passwords] : domains) {
    Users& users = domains_[domain];
    for (const auto& [name, password] : passwords) {
      // The keys of a std::map arrive in ascending order, so `names` stays sorted in step with
      // `passwords`.
      users.passwords.emplace(name, password);
      users.names.push_back(name);
    }
    domainNames_.push_back(domain);
  }
}

const UserTable::Users* UserTable::find(std::string_view domain) const {
  auto it = domains_.find(domain);
  return it == domains_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& UserTable::userNames(std::string_view domain) const {
  static const std::vector<std::string> kNone;
  const Users* users = find(domain);
  return users != nullptr ? users->names : kNone;
}

bool UserTable::isLocalDomain(std::string_view domain) const { return find(domain) != nullptr; }

std::optional<std::string_view> UserTable::localDomain(std::string_view domain) const {
  if (auto it = domains_.find(domain); it != domains_.end()) return std::string_view(it->first);
  // No exact match: a linear scan in ascending order, so the first case-insensitive match is
  // returned.
  for (const auto& entry : domains_) {
    if (equalFold(entry.first, domain)) return std::string_view(entry.first);
  }
  return std::nullopt;
}

bool UserTable::hasUser(std::string_view domain, std::string_view name) const {
  const Users* users = find(domain);
  return users != nullptr && users->passwords.find(name) != users->passwords.end();
}

bool UserTable::checkPassword(std::string_view domain, std::string_view name, std::string_view password) const {
  const Users* users = find(domain);
  if (users == nullptr) return false;
  auto it = users->passwords.find(name);
  return it != users->passwords.end() && passwordMatches(it->second, password);
}

bool UserTable::checkAddress(std::string_view address, std::string_view password) const {
  for (const std::string& domain : domainNames_) {
    const std::size_t suffix = domain.size() + 1;
    if (address.size() < suffix || address[address.size() - suffix] != '@' || !address.ends_with(domain)) continue;
    if (checkPassword(domain, address.substr(0, address.size() - suffix), password)) return true;
  }
  return false;
}

}  // namespace pw::auth
