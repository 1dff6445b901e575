// The command table: for each command its handler, the states it is
// allowed in, and whether the client may be told of expunged messages after
// it (RFC 3501 forbids EXPUNGE responses during FETCH, STORE and SEARCH).
#pragma once

#include "imap/engine/imap_session.h"
#include "imap/protocol/command.h"

namespace pw::imap {

using Handler = Reply (*)(Session&, Command&);

enum StateMask : unsigned {
  kNotAuthenticated = 1u << 0,
  kAuthenticated = 1u << 1,
  kSelected = 1u << 2,
  kAnyState = kNotAuthenticated | kAuthenticated | kSelected,
  kLoggedIn = kAuthenticated | kSelected,
};

struct CommandEntry {
  CommandName name;
  Handler handler;
  unsigned states;
  bool expungeAllowed;  // EXPUNGE responses may follow the command
};

// The entry of `name` (every CommandName has one).
const CommandEntry& findCommand(CommandName name);

// Handlers, one file per group.
Reply handleCapability(Session&, Command&);  // cmd_any.cpp
Reply handleNoop(Session&, Command&);
Reply handleLogout(Session&, Command&);
Reply handleId(Session&, Command&);
Reply handleStartTls(Session&, Command&);  // cmd_auth.cpp
Reply handleLogin(Session&, Command&);
Reply handleAuthenticate(Session&, Command&);
Reply handleSelect(Session&, Command&);  // cmd_mailbox.cpp (SELECT, EXAMINE)
Reply handleCreate(Session&, Command&);
Reply handleDelete(Session&, Command&);
Reply handleRename(Session&, Command&);
Reply handleSubscribe(Session&, Command&);  // SUBSCRIBE, UNSUBSCRIBE
Reply handleStatus(Session&, Command&);
Reply handleNamespace(Session&, Command&);
Reply handleAppend(Session&, Command&);  // cmd_append.cpp
Reply handleList(Session&, Command&);    // cmd_list.cpp (LIST, LSUB)
Reply handleCheck(Session&, Command&);   // cmd_selected.cpp
Reply handleClose(Session&, Command&);
Reply handleUnselect(Session&, Command&);
Reply handleExpunge(Session&, Command&);
Reply handleCopy(Session&, Command&);  // cmd_copy.cpp
Reply handleMove(Session&, Command&);
Reply handleFetch(Session&, Command&);   // cmd_fetch.cpp
Reply handleStore(Session&, Command&);   // cmd_store.cpp
Reply handleSearch(Session&, Command&);  // cmd_search.cpp
Reply handleIdle(Session&, Command&);    // cmd_idle.cpp

// Lists `items` of the messages with `uids` through the backend and writes a
// FETCH response for each (cmd_fetch.cpp). Ok with an empty text on success.
Reply runListMessages(Session& s, const SeqSet& uids, const std::vector<FetchItem>& items);

}  // namespace pw::imap
