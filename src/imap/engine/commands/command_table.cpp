/*
 * Maps each command to its handler, the states it may run in (a StateMask bit set), and whether
 * EXPUNGE responses may follow it; the dispatcher gets an entry through findCommand. SELECT and
 * EXAMINE, SUBSCRIBE and UNSUBSCRIBE, and LIST and LSUB each share one handler, which tells the
 * pair apart by cmd.name.
 */
#include "imap/engine/commands/command_table.h"

#include <cstdlib>

namespace pw::imap {
namespace {

using N = CommandName;

// Only SEARCH, FETCH and STORE have expungeAllowed false. IDLE is allowed in the authenticated
// state too, so handleIdle checks for a selected mailbox itself.
constexpr CommandEntry kCommands[] = {
    {N::Capability, handleCapability, kAnyState, true},
    {N::Noop, handleNoop, kAnyState, true},
    {N::Logout, handleLogout, kAnyState, true},
    {N::Id, handleId, kAnyState, true},
    {N::StartTls, handleStartTls, kNotAuthenticated, true},
    {N::Authenticate, handleAuthenticate, kNotAuthenticated, true},
    {N::Login, handleLogin, kNotAuthenticated, true},
    {N::Select, handleSelect, kLoggedIn, true},
    {N::Examine, handleSelect, kLoggedIn, true},
    {N::Create, handleCreate, kLoggedIn, true},
    {N::Delete, handleDelete, kLoggedIn, true},
    {N::Rename, handleRename, kLoggedIn, true},
    {N::Subscribe, handleSubscribe, kLoggedIn, true},
    {N::Unsubscribe, handleSubscribe, kLoggedIn, true},
    {N::List, handleList, kLoggedIn, true},
    {N::Lsub, handleList, kLoggedIn, true},
    {N::Status, handleStatus, kLoggedIn, true},
    {N::Append, handleAppend, kLoggedIn, true},
    {N::Namespace, handleNamespace, kLoggedIn, true},
    {N::Idle, handleIdle, kLoggedIn, true},
    {N::Check, handleCheck, kSelected, true},
    {N::Close, handleClose, kSelected, true},
    {N::Expunge, handleExpunge, kSelected, true},
    {N::Unselect, handleUnselect, kSelected, true},
    {N::Search, handleSearch, kSelected, false},
    {N::Fetch, handleFetch, kSelected, false},
    {N::Store, handleStore, kSelected, false},
    {N::Copy, handleCopy, kSelected, true},
    {N::Move, handleMove, kSelected, true},
};

}  // namespace

// A linear scan over the table; a name with no entry aborts the process instead of returning.
const CommandEntry& findCommand(CommandName name) {
  for (const CommandEntry& e : kCommands) {
    if (e.name == name) return e;
  }
  std::abort();  // every CommandName is in the table
}

}  // namespace pw::imap
