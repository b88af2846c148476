// The system's error report text, as the log, the corvane server and the fatal reports show it.
#include "startup/errno_report.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane {
namespace {

TEST(ErrnoReport, SystemTextAndQuotedPath) {
  EXPECT_EQ(errno_report(ENOENT, "/opt/dbg/lldb-server"),
            "[Errno 2] No such file or directory: '/opt/dbg/lldb-server'");
  EXPECT_EQ(errno_report(EACCES, "/x"), "[Errno 13] Permission denied: '/x'");
  EXPECT_EQ(errno_report(EISDIR, ""), "[Errno 21] Is a directory: ''");
}

}  // namespace
}  // namespace corvane
