// The relay's log lines: unit, function and thread name of each. The logger can be configured once per process, so
// the server runs in a forked child and the parent reads the log file it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <thread>

#include "relay/relay_fixture.h"
#include "relay/server.h"
#include "relay/uds_client.h"
#include "startup/log.h"

namespace corvane {
namespace {

using testing::wait_until;

// Runs in the child: never returns into the test framework.
[[noreturn]] void serve_two_connections(const std::string& log_path, const std::string& socket_path) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ::dup2(null.get(), STDOUT_FILENO);  // the debug console output is not what this test reads
  if (!config_logging(log_path, true)) ::_exit(10);
  TracePool pool(100);
  TextList status, deadlock;
  int code = 0;
  {
    AgentServer server(socket_path, pool, status, deadlock);
    std::thread serving([&] { server.start(); });
    {
      // One after the other, so the order of acceptance is the order here.
      UDSClient first(socket_path);
      if (!first.write("operation:a") || !wait_until([&] { return pool.size() == 1; })) code = 11;
      UDSClient second(socket_path);
      if (!second.write("deadlock:1") || !wait_until([&] { return deadlock.size() == 1; })) code = 12;
    }
    server.wait_for_connections();
    server.stop();
    serving.join();
  }
  ::_exit(code);
}

TEST(AgentServerLog, LinesNameUnitFunctionAndConnectionThread) {
  testing::TempDir dir;
  std::string log_path = dir / "agent.log";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) serve_two_connections(log_path, dir / "server.sock");
  // The thread counter was copied into the child: the names it gives next are the ones the child gives its
  // connections, in order of acceptance.
  std::string first = next_thread_name();
  std::string second = next_thread_name();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::string log = testing::read_file(log_path);
  std::string head = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[(DEBUG|INFO)\] \[processID:)" +
                     std::to_string(child) + R"(\] )";
  const std::string expected[] = {
      R"(\[MainThread\] \[server:AgentServer:\d+\] Create uds server)",
      R"(\[)" + first + R"(\] \[server:handle:\d+\] Original data: operation:a)",
      R"(\[)" + first + R"(\] \[server:handle_group_msg:\d+\] Recevied trace: \[operation:a\])",
      R"(\[)" + second + R"(\] \[server:handle:\d+\] Original data: deadlock:1)",
      R"(\[)" + second + R"(\] \[server:handle_deadlock_msg:\d+\] deadlock_info data: )",
      R"(\[)" + second + R"(\] \[server:handle_deadlock_msg:\d+\] deadlock_info data: :1)",
  };
  auto line_start = log.cbegin();
  for (const auto& line : expected) {
    SCOPED_TRACE(line);
    std::smatch match;
    // In this order, each a whole line.
    ASSERT_TRUE(std::regex_search(line_start, log.cend(), match, std::regex("^" + head + line + "$",
                                                                             std::regex::multiline)))
        << log;
    line_start = match[0].second;
  }
}

}  // namespace
}  // namespace corvane
