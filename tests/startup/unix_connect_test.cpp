// The one connect to a Unix stream socket: what fails and with which errno, leaving nothing open; the flags of
// the connection; a full backlog told apart from a listener that is not there.
#include "startup/unix_connect.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "relay/relay_fixture.h"
#include "startup/unix_socket.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::count_open_fds;
using testing::TempDir;

UnixListener listening_at(const std::string& path, int backlog = 5) {
  return std::get<UnixListener>(UnixListener::open(path, backlog));
}

TEST(UnixConnect, FailuresGiveTheErrnoAndLeaveNothingOpen) {
  TempDir dir;
  testing::write_file(dir / "plain", "x");
  { UnixListener gone = listening_at(dir / "stale.sock"); }
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"no file", dir / "missing.sock", ENOENT},
      {"a socket file nobody listens on", dir / "stale.sock", ECONNREFUSED},
      {"108 bytes", "/" + std::string(107, 'p'), ENAMETOOLONG},
      {"a NUL inside", std::string("/tmp\0/x", 7), EINVAL},
  };
  for (const auto& c : cases) {
    for (bool nonblocking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nonblocking ? ", non-blocking" : ""));
      int fds_before = count_open_fds();
      errno = 0;
      Fd socket = connect_unix(c.path, nonblocking);
      EXPECT_FALSE(socket);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(count_open_fds(), fds_before);
    }
  }
}

TEST(UnixConnect, ConnectionIsCloseOnExecAndNonBlockingOnlyWhenAsked) {
  TempDir dir;
  UnixListener listener = listening_at(dir / "s.sock");
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking);
    Fd socket = connect_unix(dir / "s.sock", nonblocking);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ((::fcntl(socket.get(), F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    EXPECT_TRUE(listener.accept());
  }
}

TEST(UnixConnect, FullBacklogIsEagainForANonBlockingConnect) {
  TempDir dir;
  UnixListener listener = listening_at(dir / "s.sock", 0);
  std::vector<Fd> waiting;
  for (;;) {
    errno = 0;
    Fd socket = connect_unix(dir / "s.sock", true);
    if (!socket) break;
    waiting.push_back(std::move(socket));
    ASSERT_LT(waiting.size(), 100u);
  }
  EXPECT_EQ(errno, EAGAIN);
  // Room again once one is accepted: the listener was there all along.
  ASSERT_TRUE(listener.accept());
  EXPECT_TRUE(connect_unix(dir / "s.sock", true));
}

}  // namespace
}  // namespace corvane
