// Commands of any state: CAPABILITY, NOOP, LOGOUT, ID.
#include <fmt/format.h>

#include "imap/engine/commands/command_table.h"
#include "imap/protocol/response.h"

namespace pw::imap {

Reply handleCapability(Session& s, Command&) {
  s.untagged("CAPABILITY " + s.capabilities());
  return Reply::ok("CAPABILITY completed");
}

// The dispatcher reports mailbox changes before the tagged reply: that is
// what a client polling with NOOP is after.
Reply handleNoop(Session&, Command&) { return Reply::ok("NOOP completed"); }

Reply handleLogout(Session& s, Command& cmd) {
  s.untagged("BYE Logging out");
  s.out().buffer() += cmd.tag + " OK LOGOUT completed\r\n";
  s.logout();
  return Reply::done();
}

// RFC 2971: the client's parameters are parsed (and bounded) but not kept.
Reply handleId(Session& s, Command&) {
  std::string line = "ID (\"name\" ";
  appendString(line, s.config().serverName);
  line += ")";
  s.untagged(line);
  return Reply::ok("ID completed");
}

}  // namespace pw::imap
