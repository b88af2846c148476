// The relay's log lines: unit, function and thread name of each. The logger can be configured once per process, so
// the server runs in a forked child and the parent reads the log file it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <sstream>
#include <string>
#include <thread>

#include "agent/local_master.h"
#include "agent/fakes.h"
#include "relay/relay_fixture.h"
#include "relay/server.h"
#include "relay/uds_client.h"
#include "startup/log.h"
#include "support/rank_env.h"

namespace corvane {
namespace {

using testing::wait_until;

const std::string STAMP = "[dddd-dd-dd dd:dd:dd,ddd] ";

// The line begins with "[2024-05-17 09:03:07,045] ".
bool has_stamp(const std::string& line) {
  if (line.size() < STAMP.size()) return false;
  for (std::size_t i = 0; i < STAMP.size(); ++i) {
    if (STAMP[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != STAMP[i]) return false;
  }
  return true;
}

// "[2024-05-17 09:03:07,045] " + head + <line number> + tail, and nothing else.
bool has_layout(const std::string& line, const std::string& head, const std::string& tail) {
  const std::string& stamp = STAMP;
  if (line.size() < stamp.size() + head.size() + tail.size() + 1 || !has_stamp(line)) return false;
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

// Texts that a peer crafts to forge log lines or to drive a terminal: each of them comes in over the relay, is
// taken by the status loop or the deadlock drain, and shows in debug lines and error lines.
const std::string FORGED = "[2026-12-16 04:00:00,000] [ERROR] [processID:1] [MainThread] [agent:run:1] forged";
const std::vector<std::string> HOSTILE_TEXTS = {
    "status\n" + FORGED,                                   // a status text that is not JSON
    "operation:x\n" + FORGED + "\x1b[2J",                  // a group trace
    "deadlock:y\r\n" + FORGED + "\x07",                    // a deadlock record
    "{\"task_name\": \"t\x1b]0;owned\x07\", \"msg\": \"\n" + FORGED + "\"}",  // a status document, not valid JSON
    "plain \xc2\x9b" "31m C1 control\x7f",                 // a C1 control sequence and DEL
};

[[noreturn]] void relay_hostile_texts(const std::string& log_path, const std::string& socket_path) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ::dup2(null.get(), STDOUT_FILENO);
  if (!config_logging(log_path, true)) ::_exit(10);
  testing::RankEnv ranks("0", "0");  // a local master, which posts, whatever job the test runs in
  testing::RecordingPoster poster;
  CorvaneClient corvane("job-1", get_global_rank(), poster);
  int code = 0;
  {
    // The relay alone is served; the test makes the loops' passes itself, once everything has arrived.
    LocalMaster master(socket_path, corvane);
    std::thread serving([&] { master.server().start(); });
    auto stored_now = [&] { return master.traces().size() + master.statuses().size() + master.deadlocks().size(); };
    std::size_t stored = 0;
    for (const auto& text : HOSTILE_TEXTS) {
      // One connection each, so that no two texts share a read.
      UDSClient client(socket_path);
      if (!client.write(text)) code = 11;
      if (!wait_until([&] { return stored_now() > stored; })) code = 12;
      stored = stored_now();
    }
    master.server().wait_for_connections();
    master.server().stop();
    serving.join();
    master.report_group_info();
    master.report_deadlock_info();
    master.report_status_once();
  }
  ::_exit(code);
}

TEST(AgentServerLog, RelayedTextsStayOnOneLineWithoutControlCharacters) {
  testing::TempDir dir;
  std::string log_path = dir / "agent.log";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) relay_hostile_texts(log_path, dir / "server.sock");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::string log = testing::read_file(log_path);
  std::istringstream lines(log);
  std::size_t forged_shown = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(has_stamp(line) && line.find("] [processID:" + std::to_string(child) + "] [") != std::string::npos)
        << "every line is a record of its own";
    for (char c : line) {
      auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "control byte " << static_cast<int>(byte);
    }
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << "C1 control";
    if (line.find("forged") != std::string::npos) ++forged_shown;
  }
  // Debug lines of the relay and of the loops, and the error line of the status loop, show the texts escaped.
  EXPECT_GE(forged_shown, 6u) << log;
  EXPECT_NE(log.find("Original data: status\\x0a" + FORGED), std::string::npos) << log;
  EXPECT_NE(log.find("Recevied trace: [operation:x\\x0a" + FORGED + "\\x1b[2J]"), std::string::npos) << log;
  EXPECT_NE(log.find("deadlock_info data: :y\\x0d\\x0a" + FORGED + "\\x07"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot read a rank status of "), std::string::npos) << log;
  EXPECT_NE(log.find("plain \\u009b31m C1 control\\x7f"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane
