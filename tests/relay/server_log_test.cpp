// The relay's log lines: unit, function and thread name of each. The logger can be configured once per process, so
// the server runs in a forked child and the parent reads the log file it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <sstream>
#include <string>
#include <thread>

#include "relay/relay_fixture.h"
#include "relay/server.h"
#include "relay/uds_client.h"
#include "startup/log.h"

namespace corvane {
namespace {

using testing::wait_until;

// "[2024-05-17 09:03:07,045] " + head + <line number> + tail, and nothing else.
bool has_layout(const std::string& line, const std::string& head, const std::string& tail) {
  const std::string stamp = "[dddd-dd-dd dd:dd:dd,ddd] ";
  if (line.size() < stamp.size() + head.size() + tail.size() + 1) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) return false;
  }
  std::string_view rest(line);
  rest.remove_prefix(stamp.size());
  if (!rest.starts_with(head) || !rest.ends_with(tail)) return false;
  std::string_view number = rest.substr(head.size(), rest.size() - head.size() - tail.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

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

  struct Line {
    const char* level;
    std::string thread;
    const char* function;
    std::string message;
  };
  const Line expected[] = {
      {"INFO", "MainThread", "AgentServer", "Create uds server"},
      {"DEBUG", first, "handle", "Original data: operation:a"},
      {"DEBUG", first, "handle_group_msg", "Recevied trace: [operation:a]"},
      {"DEBUG", second, "handle", "Original data: deadlock:1"},
      {"DEBUG", second, "handle_deadlock_msg", "deadlock_info data: "},
      {"DEBUG", second, "handle_deadlock_msg", "deadlock_info data: :1"},
  };
  std::istringstream log(testing::read_file(log_path));
  std::string line;
  for (const auto& want : expected) {
    std::string head = std::string("[") + want.level + "] [processID:" + std::to_string(child) + "] [" + want.thread +
                       "] [server:" + want.function + ":";
    SCOPED_TRACE(head + "<line>] " + want.message);
    // In this order, not necessarily next to each other.
    bool found = false;
    while (!found && std::getline(log, line)) found = has_layout(line, head, "] " + want.message);
    ASSERT_TRUE(found) << testing::read_file(log_path);
  }
}

}  // namespace
}  // namespace corvane
