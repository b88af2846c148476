// The installed debug server as the agent starts it, with the preload the agent hands on: it starts and serves a
// real lldb session with nothing more on its error output than without the preload, and a port that is taken makes
// it end at once saying "Address already in use" — the two things the agent's port search reads in its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "installed_root.h"

namespace corvane::e2e {
namespace {

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
    ASSERT_TRUE(root.install());
  }

  // The environment the agent gives the debug server when it has no LD_PRELOAD of its own.
  std::vector<std::string> preloaded() const {
    return testing::tool_environment({"LD_PRELOAD=:" + (root / "libzvmpi.so") + ":" + (root / "libstdc++.so"),
                                      "ROOT_DIR=" + (root / "rank0"), "DYLD_INSERT_LIBRARIES=/dev/null",
                                      "DEADLOCK_INTERVAL="});
  }

  struct Session {
    std::string server_err;
    std::string client_out;
  };

  // A whole session: the debug server listens on a port of its choosing, which it writes to a named pipe; lldb
  // attaches, lets the program run to its end, and the debug server ends with it.
  Session debug_session(const std::vector<std::string>& env) {
    const std::string fifo = root / "port.fifo";
    ::unlink(fifo.c_str());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Child server = Child::spawn(root / "lldb-server",
                                {"g", "--named-pipe", fifo, "127.0.0.1:0", "--", "/bin/echo", "preload-check"}, env);
    std::string port;
    eventually(
        [&] {
          pollfd ready{reader.get(), POLLIN, 0};
          if (::poll(&ready, 1, 100) > 0) {
            char buffer[32];
            ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
              if (buffer[i] >= '0' && buffer[i] <= '9') port += buffer[i];
            }
          }
          return !port.empty() || !server.running();
        },
        60s);
    EXPECT_FALSE(port.empty()) << server.out() << server.err();
    if (port.empty()) return {};
    Child client = attach_lldb(std::stoi(port));
    EXPECT_TRUE(client.wait_for_exit(120s)) << client.out() << client.err();
    EXPECT_TRUE(server.wait_for_exit(60s));
    EXPECT_EQ(server.exit_code(), 0) << server.err();
    return {server.err(), client.out()};
  }

  InstalledRoot root;
};

TEST_F(DebugServerTest, StartsAndServesWithThePreloadAsCleanlyAsWithout) {
  Session plain = debug_session(testing::tool_environment());
  Session with_preload = debug_session(preloaded());
  EXPECT_NE(with_preload.client_out.find("preload-check"), std::string::npos) << with_preload.client_out;
  EXPECT_NE(with_preload.client_out.find("exited with status = 0"), std::string::npos) << with_preload.client_out;
  // The debug server says only that it ends, at the end, both times.
  EXPECT_EQ(with_preload.server_err, plain.server_err);
  EXPECT_EQ(plain.server_err.find("rror"), std::string::npos) << plain.server_err;
}

TEST_F(DebugServerTest, TakenPortEndsItAtOnceWithAddressAlreadyInUse) {
  // A listener of the test's own on a port the system picks.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  // The program is one that ends by itself: the debug server starts it before it finds the port taken.
  Child server =
      Child::spawn(root / "lldb-server", {"g", "0.0.0.0:" + std::to_string(ntohs(address.sin_port)), "--", "/bin/true"},
                   preloaded());
  // Well within the agent's 5 s window, on an idle machine; the deadline only guards a loaded one.
  ASSERT_TRUE(server.wait_for_exit(60s));
  EXPECT_NE(server.exit_code(), 0);
  EXPECT_NE(server.err().find("Address already in use"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace corvane::e2e
