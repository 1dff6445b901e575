// IDLE (RFC 2177): waits for DONE and reports what changed in the selected
// mailbox (new and expunged messages, flags changed by other sessions) as
// soon as the backend's watch tells of a change (or, with a backend that has
// no watch, at each poll). One IDLE lasts at most the idle
// time-out (clients re-issue it well within); then the session ends with BYE.
#include "imap/engine/commands/command_table.h"
#include "imap/protocol/lexer.h"

namespace pw::imap {

Reply handleIdle(Session& s, Command&) {
  // Watching starts before the first look, so that no change falls between.
  std::unique_ptr<ChangeWatch> watch;
  std::optional<uint64_t> flagCursor;
  if (s.mailbox() != nullptr) {
    auto w = s.mailbox()->WatchChanges();
    if (w) watch = std::move(*w);     // else the session polls
    s.reportFlagChanges(flagCursor);  // sets the cursor: changes from now on
  }
  s.out().buffer() += "+ idling\r\n";
  s.reportChanges(true);
  auto report = [&s, &flagCursor] {
    s.reportChanges(true);
    s.reportFlagChanges(flagCursor);
  };
  std::string line;
  const auto status = s.readLine(line, /*maskInTrace=*/false, s.config().idlePoll, report,
                                 net::after(s.config().timeouts.idle), watch.get());
  switch (status) {
    case Session::LineStatus::Closed: s.end(); return Reply::done();
    case Session::LineStatus::TooLong: return Reply::bad("Expected DONE");
    case Session::LineStatus::Line: break;
  }
  if (!equalsNoCase(line, "DONE")) return Reply::bad("Expected DONE");
  return Reply::ok("IDLE terminated");
}

}  // namespace pw::imap
