// A readable one-line form of a parsed command, for comparing parses in tests.
#pragma once

#include <fmt/format.h>

#include <string>

#include "imap/protocol/command.h"

namespace pw::imap::testing {

inline std::string describe(const Command& c) {
  std::string out = fmt::format("{} {}{}", c.tag, c.uid ? "UID " : "", commandNameText(c.name));
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LoginArgs>) {
          out += fmt::format(" user=[{}] pass=[{}]", a.user, a.password);
        } else if constexpr (std::is_same_v<T, AuthenticateArgs>) {
          out += fmt::format(" mech={} ir={}", a.mechanism, a.initialResponse.value_or("-"));
        } else if constexpr (std::is_same_v<T, MailboxArgs>) {
          out += fmt::format(" [{}]", a.mailbox);
        } else if constexpr (std::is_same_v<T, RenameArgs>) {
          out += fmt::format(" [{}] [{}]", a.from, a.to);
        } else if constexpr (std::is_same_v<T, ListArgs>) {
          out += fmt::format(" [{}] [{}]{}{}", a.reference, a.pattern, a.specialUseOnly ? " special-use" : "",
                             a.subscribedOnly ? " subscribed" : "");
        } else if constexpr (std::is_same_v<T, StatusArgs>) {
          out += fmt::format(" [{}]", a.mailbox);
          for (auto i : a.items) out += fmt::format(" {}", statusItemName(i));
        } else if constexpr (std::is_same_v<T, AppendArgs>) {
          out += fmt::format(" [{}] flags=[{}] date={} msg=", a.mailbox, join(a.flags),
                             a.date ? formatDateTime(*a.date) : "-");
          auto bytes = a.message.load(a.message.size());
          out += fmt::format("{}[{}]", a.message.spooled() ? "spooled" : "", bytes ? *bytes : "<unreadable>");
        } else if constexpr (std::is_same_v<T, IdArgs>) {
          for (const auto& [k, v] : a.params) out += fmt::format(" {}={}", k, v.value_or("NIL"));
        } else if constexpr (std::is_same_v<T, SearchArgs>) {
          out += fmt::format(" charset={} {}", a.charset.value_or("-"), a.criteria.toString());
        } else if constexpr (std::is_same_v<T, FetchArgs>) {
          out += " " + a.set.toString();
          for (const auto& i : a.items) out += " " + i.name();
        } else if constexpr (std::is_same_v<T, StoreArgs>) {
          out += fmt::format(" {} {}{} [{}]", a.set.toString(), flagOpName(a.op), a.silent ? ".SILENT" : "",
                             join(a.flags));
        } else if constexpr (std::is_same_v<T, CopyArgs>) {
          out += fmt::format(" {} [{}]", a.set.toString(), a.mailbox);
        } else if constexpr (std::is_same_v<T, UidExpungeArgs>) {
          out += " " + a.set.toString();
        }
      },
      c.args);
  return out;
}

}  // namespace pw::imap::testing
