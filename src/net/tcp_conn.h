// The plain TCP Conn and the poll() wait it blocks in (internal to src/net).
//
// Trusts: nothing from the peer; bounds: every wait by the deadline of its
// direction. The socket is non-blocking; a read or write that cannot make
// progress waits in poll() until the socket is ready, the deadline passes or
// close() shuts the socket down (which wakes every waiter). The descriptor
// itself is closed only when the Conn is destroyed, so a descriptor number is
// never reused while another thread may still poll it.
#pragma once

#include <poll.h>

#include "net/conn.h"

namespace pw::net {

enum class WaitResult { Ready, Timeout, Failed };

// Waits until `fd` reports one of `events` (or an error/hang-up) or the
// deadline passes. EINTR is retried with the time that is left.
WaitResult waitFd(int fd, short events, Deadline deadline);

// Wraps a connected socket (made non-blocking here); takes ownership of fd.
ConnPtr newTcpConn(int fd);

}  // namespace pw::net
