// The Unix-socket unit: which paths make an address, and the listener's mode, its wake-up, its wait that leaves
// out the listening socket, and its failures.
#include "startup/unix_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "startup/unix_connect.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The longest path is 107 bytes because sun_path holds 108 on Linux and the terminating NUL takes
// one: "/" plus 106 letters just fits, one letter more gives ENAMETOOLONG. The explicit length 7
// in the last row keeps the NUL and the "/x" after it; without it the string would end at "/tmp"
// and be valid.
TEST(UnixAddress, PathsThatMakeAnAddress) {
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"a plain path", "/tmp/x.sock", 0},
      {"107 bytes, the longest", "/" + std::string(106, 'p'), 0},
      {"108 bytes", "/" + std::string(107, 'p'), ENAMETOOLONG},
      {"the empty path", "", EINVAL},
      {"a NUL inside", std::string("/tmp\0/x", 7), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left uninitialised on purpose of the check below: reading sun_path back as a C string
    // matches only if make_unix_address itself wrote the terminator.
    sockaddr_un address;
    EXPECT_EQ(make_unix_address(c.path, address), c.error);
    if (c.error == 0) {
      EXPECT_EQ(address.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address.sun_path), c.path);
    }
  }
}

TEST(UnixListener, OwnerOnlySocketThatGivesCloseOnExecConnections) {
  testing::TempDir dir;
  auto opened = UnixListener::open(dir / "s.sock", 4);
  ASSERT_TRUE(std::holds_alternative<UnixListener>(opened));
  auto& listener = std::get<UnixListener>(opened);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "s.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so those must be clear too,
  // not just the group and other permissions.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  EXPECT_FALSE(listener.accept()) << "nothing pending: no wait either";
  Fd client = connect_unix(dir / "s.sock");
  ASSERT_TRUE(client);
  EXPECT_EQ(listener.wait(true, 60s), UnixListener::Event::Connection);
  // The client is still pending here, since accept() comes only on the next line. With true this
  // wait would report Connection again; with false it has to run out its 10 ms.
  EXPECT_EQ(listener.wait(false, 10ms), UnixListener::Event::TimedOut) << "the listening socket left out";
  Fd connection = listener.accept();
  ASSERT_TRUE(connection);
  EXPECT_NE(::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC, 0);

  listener.close();
  EXPECT_FALSE(connect_unix(dir / "s.sock")) << "nobody listens once closed";
}

TEST(UnixListener, WakeEndsAWaitFromAnotherThread) {
  testing::TempDir dir;
  auto listener = std::get<UnixListener>(UnixListener::open(dir / "s.sock", 4));
  // The future is declared after the listener and so destroyed first; its destructor joins the
  // thread, which therefore never waits on a listener that is gone.
  auto waited = std::async(std::launch::async, [&] { return listener.wait(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "no wake-up yet";
  listener.wake();
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waited.get(), UnixListener::Event::Woken);
  // The wake-up stays: a later wait ends at once as well, so that a stop before the wait is never lost.
  EXPECT_EQ(listener.wait(), UnixListener::Event::Woken);
}

TEST(UnixListener, FailuresNameTheStepAndTouchNothingAtThePath) {
  testing::TempDir dir;
  testing::write_file(dir / "taken", "x");
  const struct {
    const char* name;
    std::string path;
    int error;
    std::string step;
  } cases[] = {
      {"a file at the path", dir / "taken", EADDRINUSE, "bind " + (dir / "taken")},
      {"a missing directory", dir / "missing/s.sock", ENOENT, "bind " + (dir / "missing/s.sock")},
      {"a path over the address limit", dir.path() + "/" + std::string(120, 's'), ENAMETOOLONG,
       "bind " + dir.path() + "/" + std::string(120, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = UnixListener::open(c.path, 4);
    ASSERT_TRUE(std::holds_alternative<Failure>(opened));
    EXPECT_EQ(std::get<Failure>(opened).error, c.error);
    EXPECT_EQ(std::get<Failure>(opened).what, c.step);
  }
  // A bind to an existing file fails whatever the file is, so the unchanged content shows that
  // open() neither removed nor replaced it to make room.
  EXPECT_EQ(testing::read_file(dir / "taken"), "x");
}

}  // namespace
}  // namespace corvane
