// One open descriptor handed from one process to another over a Unix stream socket (SCM_RIGHTS), with one byte
// of data beside it. Shared by the agent, which hands the launcher's PMI descriptor to its rank, and the
// interception library inside the rank, which receives it.
#pragma once

#include "startup/fd.h"

namespace corvane {

// Never blocks and never raises SIGPIPE; true when the byte and the descriptor went out.
bool send_descriptor(int socket, int descriptor);

// Waits as the socket's receive timeout allows; the descriptor arrives close-on-exec. Empty when the peer closed,
// timed out or sent no descriptor.
Fd receive_descriptor(int socket);

}  // namespace corvane
