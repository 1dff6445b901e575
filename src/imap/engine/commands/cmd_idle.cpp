// IDLE (RFC 2177): waits for DONE, checking the selected mailbox every few
// seconds and reporting what changed. One IDLE lasts at most the idle
// time-out (clients re-issue it well within); then the session ends with BYE.
#include "imap/engine/commands/command_table.h"
#include "imap/protocol/lexer.h"

namespace pw::imap {

Reply handleIdle(Session& s, Command&) {
  s.out().buffer() += "+ idling\r\n";
  s.reportChanges(true);
  std::string line;
  const auto status = s.readLine(
      line, /*maskInTrace=*/false, s.config().idlePoll, [&s] { s.reportChanges(true); },
      net::after(s.config().timeouts.idle));
  switch (status) {
    case Session::LineStatus::Closed: s.end(); return Reply::done();
    case Session::LineStatus::TooLong: return Reply::bad("Expected DONE");
    case Session::LineStatus::Line: break;
  }
  if (!equalsNoCase(line, "DONE")) return Reply::bad("Expected DONE");
  return Reply::ok("IDLE terminated");
}

}  // namespace pw::imap
