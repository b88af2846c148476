// The receiver's two modes: serve HTTPS to agents until SIGINT or SIGTERM, showing what arrives; or show a
// JSON-lines file written earlier.
#pragma once

#include "receiver/options.h"

namespace corvane::receiver {

// The process's exit status: 0 after a signal ended the serving, 1 when it could not start.
int serve(const Options& options);

// 0 after printing the table, 1 when the file cannot be read.
int show(const Options& options);

}  // namespace corvane::receiver
