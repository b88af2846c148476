// Connecting to a Unix stream socket: the one way the agent's relay client and the interception library reach a
// listener. No logger and no exceptions, so that the library can compile it into the MPI process.
#pragma once

#include <string_view>

#include "startup/fd.h"

namespace corvane {

// A close-on-exec socket connected to the listener at path, non-blocking when asked; an interrupted connect is
// made again. Empty with errno set when it fails: the address's error (make_unix_address), or the socket's or the
// connect's. A non-blocking connect never completes later: EAGAIN means the listener's backlog is full.
Fd connect_unix(std::string_view path, bool nonblocking = false);

}  // namespace corvane
