// The command line as the user meets it: the real agent binary with a malformed, a refused and a failing command
// line, its exact output and how it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/process.h"

extern char** environ;

namespace corvane {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No rank variables reach the agent; the sanitizers' settings do.
std::vector<std::string> agent_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    for (std::string_view prefix : {"ASAN_", "UBSAN_", "TSAN_", "LSAN_", "PATH="}) {
      if (text.starts_with(prefix)) env.emplace_back(text);
    }
  }
  return env;
}

testing::Child start_agent(const Args& args) { return testing::Child::spawn(AGENT_BINARY, args, agent_environment()); }

std::string joined(const Args& args) {
  std::string out;
  for (const auto& arg : args) out += "[" + arg + "]";
  return out;
}

TEST(AgentCommandLine, MalformedEndsWithStatusTwoAndTwoLines) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--d", "1"}, "ambiguous option: --d could match --debug, --deadlock-interval"},
      {{"-x", "./solver"}, "unrecognized arguments: -x"},
      {{"-a", "h", "-n", "t", "-p"}, "argument -p/--port: expected one argument"},
      {{"-h"}, "unrecognized arguments: -h"},
      {{"--help", "-a", "h", "-p", "1", "-n", "t", "./app"}, "unrecognized arguments: --help"},
      {{"--debug=yes", "-a", "h", "-p", "1", "-n", "t", "./app"},
       "argument -d/--debug: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto agent = start_agent(c.args);
    ASSERT_TRUE(agent.wait_for_exit(seconds(60)));
    EXPECT_EQ(agent.exit_code(), 2);
    EXPECT_EQ(agent.err(), "usage: agent\nagent: error: " + c.message + "\n");
    EXPECT_EQ(agent.out(), "");
  }
}

// A refused command line writes nothing and the agent lingers. Waiting cannot prove that nothing comes later; the
// pause only gives a faulty agent the chance to write or to end.
TEST(AgentCommandLine, RefusedWritesNothingAndLingers) {
  const Args cases[] = {
      {"-a", "10.0.0.5", "./solver", "-p", "443", "-n", "job_1"},
      {"-a", "h", "-p", "1", "-n", "t"},
      {"-a", "h", "-p", "", "-n", "t", "./app"},
      {},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    auto agent = start_agent(args);
    auto wrote = [](const std::string& out, const std::string& err) { return !out.empty() || !err.empty(); };
    EXPECT_FALSE(agent.wait_for_output(wrote, milliseconds(1500)));
    EXPECT_TRUE(agent.running());
    agent.kill();
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "");
  }
}

TEST(AgentCommandLine, FailedCheckWritesOneLineAndLingers) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"-a", "h", "-t", "5", "-n", ".x", "-p", "0", "./app"},
       "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n"},
      {{"-a", "h", "-n", ".x", "-p", "0", "./app"},
       "The task name can contain 1 to 64 characters, including only letters, digits, and special characters "
       "_-+.() and cannot start with a period (.).\n"},
      {{"-a", "h", "-n", "x", "-p", "65536", "./app"},
       "Invalid port number. Enter an integer ranging from 1 to 65535.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto agent = start_agent(c.args);
    auto has_line = [](const std::string&, const std::string& err) { return err.find('\n') != std::string::npos; };
    ASSERT_TRUE(agent.wait_for_output(has_line, seconds(60)));
    EXPECT_FALSE(agent.wait_for_exit(milliseconds(1000)));
    agent.kill();
    EXPECT_EQ(agent.err(), c.line);
    EXPECT_EQ(agent.out(), "");
  }
}

}  // namespace
}  // namespace corvane
