// The relay socket client against a bare listening socket: connection failures, whole writes, a peer that is gone.
#include "relay/uds_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <thread>

#include "relay/relay_fixture.h"
#include "startup/unix_socket.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::count_open_fds;
using testing::TempDir;

// A listening socket that the test accepts from by hand; a failure to make it throws, which fails the test.
UnixListener listening_at(const std::string& path) { return std::get<UnixListener>(UnixListener::open(path, 5)); }

// Reads until the peer closes.
std::string read_all(const Fd& connection) {
  std::string received;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST(UDSClient, ConstructionFailsWithThePlatformErrorAndLeavesNothingOpen) {
  TempDir dir;
  testing::write_file(dir / "plain", "x");
  {
    // A socket file whose listener is gone, as an earlier run leaves it.
    UnixListener gone = listening_at(dir / "stale.sock");
  }
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"no file", dir / "missing.sock", ENOENT},
      {"a socket file nobody listens on", dir / "stale.sock", ECONNREFUSED},
      {"a regular file", dir / "plain", ECONNREFUSED},
      {"108 bytes", "/" + std::string(107, 'p'), ENAMETOOLONG},
      {"the empty path", "", EINVAL},
      {"a NUL inside", std::string("/tmp\0/x", 7), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds_before = count_open_fds();
    try {
      UDSClient client(c.path);
      ADD_FAILURE() << "connected";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
    EXPECT_EQ(count_open_fds(), fds_before);
  }
}

TEST(UDSClient, ConnectsToAPathOfTheLongestLength) {
  TempDir dir;
  // 107 bytes: the longest path that leaves room for the terminating NUL.
  std::string path = dir.path() + "/";
  path += std::string(107 - path.size(), 'l');
  ASSERT_EQ(path.size(), 107u);
  UnixListener listener = listening_at(path);
  UDSClient client(path);
  Fd connection = listener.accept();
  ASSERT_TRUE(client.write("ok"));
  char got[2];
  ASSERT_EQ(::recv(connection.get(), got, 2, MSG_WAITALL), 2);
}

TEST(UDSClient, WritesEveryByteAndNothingElse) {
  TempDir dir;
  UnixListener listener = listening_at(dir / "s.sock");
  // Far more than the socket holds: the client must repeat partial sends while the reader drains.
  std::string big(8 * 1024 * 1024, 'b');
  big[12345] = 'X';
  std::string received;
  std::thread reader;
  {
    UDSClient client(dir / "s.sock");
    Fd connection = listener.accept();
    reader = std::thread([&received, connection = std::move(connection)] { received = read_all(connection); });
    EXPECT_TRUE(client.write(""));
    EXPECT_TRUE(client.write("{\"a\":1}"));
    EXPECT_TRUE(client.write(big));
    // A text without a UTF-8 form: false, and not a byte of it sent.
    EXPECT_FALSE(client.write("tail\xFF"));
    EXPECT_TRUE(client.write("\xC3\xA9"));
  }
  reader.join();
  EXPECT_TRUE(received == "{\"a\":1}" + big + "\xC3\xA9");
}

TEST(UDSClient, EmptyWriteSendsNothing) {
  TempDir dir;
  UnixListener listener = listening_at(dir / "s.sock");
  UDSClient client(dir / "s.sock");
  Fd connection = listener.accept();
  EXPECT_TRUE(client.write(""));
  char byte;
  EXPECT_EQ(::recv(connection.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(UDSClient, WriteToAPeerThatIsGoneGivesFalseAndTheProcessLives) {
  // The default disposition of SIGPIPE ends the process: this test only passes if the client never raises it.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  TempDir dir;
  UnixListener listener = listening_at(dir / "s.sock");
  UDSClient client(dir / "s.sock");
  listener.accept().reset();
  EXPECT_FALSE(client.write("{\"rank\":1}"));
  EXPECT_FALSE(client.write("again"));
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace corvane
