// The one connect to a Unix stream socket: the flags of the connection, and a full backlog told apart from a
// listener that is not there. Its failures are tested through the relay client (uds_client_test.cpp).
#include "startup/unix_connect.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "startup/unix_socket.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

UnixListener listening_at(const std::string& path, int backlog = 5) {
  return std::get<UnixListener>(UnixListener::open(path, backlog));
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
