// The command line: what the parser makes of each form, what it refuses as malformed, the acceptance rule, and the
// three input checks with their order.
#include "startup/command_line.h"

#include <gtest/gtest.h>

#include "startup/utils.h"
#include "support/process.h"

namespace corvane {
namespace {

using Args = std::vector<std::string>;

// Takes a command line through its stages: parse_command_line fills a holder or reports a
// malformed line, accept_command_line decides whether the holder is complete, and the input checks
// then judge the interval, the task name and the port. The tables hold one command line or value
// per row and put it into the trace. Stages that write to the standard streams or end the process
// run in a child, whose exit status and output are compared. The stages must run in this order,
// since the later ones read the holder that the parser filled.
struct ParseCase {
  Args args;
  // The three required values tell an option that was not given from one given as empty: "--port="
  // yields an empty text, no port option at all yields no value.
  std::optional<std::string> ip{};
  std::optional<std::string> port{};
  std::optional<std::string> task{};
  bool debug = false;
  // Not optional, unlike the three above: a well-formed line without this option must still give
  // the empty text, not a missing value. The same goes for the workload, which is then an empty
  // list.
  std::string interval{};
  Args workload{};
};

// The brackets keep empty arguments and inner spaces visible in a trace: {"-p", ""} becomes
// [-p][].
std::string joined(const Args& args) {
  std::string out;
  for (const auto& arg : args) out += "[" + arg + "]";
  return out;
}

TEST(ParseCommandLine, FillsTheHolder) {
  // A long option may be shortened while it stays unique: "--deb" can only be --debug and "--dea"
  // only --deadlock-interval. Short options may be joined, and the first one that needs a value
  // takes the rest or the next argument: in "-dda", "h" the two d set the flag and a takes "h".
  // One "=" after a short option is dropped, so "-p=443" gives "443". When an option is repeated,
  // the last value wins.
  const ParseCase cases[] = {
      {.args = {"-a", "10.0.0.5", "-p", "443", "-n", "job_1", "./solver", "-n", "4"},
       .ip = "10.0.0.5",
       .port = "443",
       .task = "job_1",
       .workload = {"./solver", "-n", "4"}},
      // Everything behind the workload's program belongs to it.
      {.args = {"-a", "10.0.0.5", "./solver", "-p", "443", "-n", "job_1"},
       .ip = "10.0.0.5",
       .workload = {"./solver", "-p", "443", "-n", "job_1"}},
      {.args = {}},
      {.args = {"--port=443", "x"}, .port = "443", .workload = {"x"}},
      {.args = {"-p443", "x"}, .port = "443", .workload = {"x"}},
      {.args = {"-p=443", "x"}, .port = "443", .workload = {"x"}},
      {.args = {"--po", "443", "x"}, .port = "443", .workload = {"x"}},
      {.args = {"--port", "443", "x"}, .port = "443", .workload = {"x"}},
      {.args = {"--port=", "x"}, .port = "", .workload = {"x"}},
      {.args = {"-p", "", "x"}, .port = "", .workload = {"x"}},
      {.args = {"-p=", "x"}, .port = "", .workload = {"x"}},
      {.args = {"--add", "h", "--task", "t", "--deb", "--dea", "20", "x"},
       .ip = "h",
       .task = "t",
       .debug = true,
       .interval = "20",
       .workload = {"x"}},
      {.args = {"--address=h", "--task-name=t", "--debug", "--deadlock-interval=30", "x"},
       .ip = "h",
       .task = "t",
       .debug = true,
       .interval = "30",
       .workload = {"x"}},
      {.args = {"-dp", "443", "x"}, .port = "443", .debug = true, .workload = {"x"}},
      {.args = {"-dp443", "x"}, .port = "443", .debug = true, .workload = {"x"}},
      {.args = {"-dd", "x"}, .debug = true, .workload = {"x"}},
      {.args = {"-dda", "h", "x"}, .ip = "h", .debug = true, .workload = {"x"}},
      // A value option swallows the rest of its short form, letters included.
      {.args = {"-pd", "x"}, .port = "d", .workload = {"x"}},
      {.args = {"-p", "1", "-p", "2", "x"}, .port = "2", .workload = {"x"}},
      {.args = {"--port=1", "-p2", "-n", "a", "--task-name", "b", "x"}, .port = "2", .task = "b", .workload = {"x"}},
      {.args = {"-p", "-5", "x"}, .port = "-5", .workload = {"x"}},
      {.args = {"-t", "-1.5", "x"}, .interval = "-1.5", .workload = {"x"}},
      {.args = {"-t", "-.5", "x"}, .interval = "-.5", .workload = {"x"}},
      {.args = {"-p", "-", "x"}, .port = "-", .workload = {"x"}},
      {.args = {"-n", "my job", "x"}, .task = "my job", .workload = {"x"}},
      // A lone hyphen and a negative number are ordinary arguments and so start the workload.
      {.args = {"-a", "h", "-", "-p", "1"}, .ip = "h", .workload = {"-", "-p", "1"}},
      {.args = {"-5", "-p", "1"}, .workload = {"-5", "-p", "1"}},
      {.args = {"-a", "h", "-p", "1", "-n", "t", "--", "./app"},
       .ip = "h",
       .port = "1",
       .task = "t",
       .workload = {"--", "./app"}},
      {.args = {"--", "-a", "h"}, .workload = {"--", "-a", "h"}},
      {.args = {"-a", "h", "--"}, .ip = "h", .workload = {"--"}},
      // Nothing behind the workload's start is parsed, not even what would be malformed before it.
      {.args = {"./app", "-x", "--d", "-p"}, .workload = {"./app", "-x", "--d", "-p"}},
      {.args = {"", "-p", "1"}, .workload = {"", "-p", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse_command_line(c.args);
    // Stops at the first row that does not parse, and prints the parser's own message as the
    // reason.
    ASSERT_FALSE(outcome.malformed) << outcome.error;
    const CommandLine& line = outcome.line;
    EXPECT_EQ(line.ip, c.ip);
    EXPECT_EQ(line.port, c.port);
    EXPECT_EQ(line.task_name, c.task);
    EXPECT_EQ(line.debug, c.debug);
    EXPECT_EQ(line.deadlock_interval, c.interval);
    EXPECT_EQ(line.workload, c.workload);
  }
}

TEST(ParseCommandLine, RejectsMalformedAndLeavesTheHolderAlone) {
  // An argument that starts with a hyphen serves as a value only if it is a lone hyphen, a
  // negative number or contains a space. So "-1x" leaves -a without its value, although "-5" is
  // fine for -p in the table above. Unknown options are collected in order and reported together:
  // in the row with "--foo=1" the "h" is missing from the message because -a has taken it.
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--d", "1"}, "ambiguous option: --d could match --debug, --deadlock-interval"},
      {{"--de", "x"}, "ambiguous option: --de could match --debug, --deadlock-interval"},
      {{"--d=1", "x"}, "ambiguous option: --d=1 could match --debug, --deadlock-interval"},
      {{"-x", "./app"}, "unrecognized arguments: -x"},
      {{"-x", "--foo=1", "-a", "h", "-yz", "./app"}, "unrecognized arguments: -x --foo=1 -yz"},
      {{"-h"}, "unrecognized arguments: -h"},
      {{"--help", "./app"}, "unrecognized arguments: --help"},
      {{"-a", "h", "-p"}, "argument -p/--port: expected one argument"},
      {{"-p", "-a", "h", "./app"}, "argument -p/--port: expected one argument"},
      {{"-p", "--", "./app"}, "argument -p/--port: expected one argument"},
      {{"-a", "-1x", "./app"}, "argument -a/--address: expected one argument"},
      {{"-n", "-x", "./app"}, "argument -n/--task-name: expected one argument"},
      {{"--task-name"}, "argument -n/--task-name: expected one argument"},
      {{"-t"}, "argument -t/--deadlock-interval: expected one argument"},
      {{"-dp"}, "argument -p/--port: expected one argument"},
      {{"--debug=yes", "x"}, "argument -d/--debug: ignored explicit argument 'yes'"},
      {{"--deb=", "x"}, "argument -d/--debug: ignored explicit argument ''"},
      {{"-d=yes", "x"}, "argument -d/--debug: ignored explicit argument 'yes'"},
      {{"-dx", "x"}, "argument -d/--debug: ignored explicit argument 'x'"},
      // A missing value ends the parse at once, before unrecognized arguments are reported.
      {{"-x", "-p"}, "argument -p/--port: expected one argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse_command_line(c.args);
    EXPECT_TRUE(outcome.malformed);
    EXPECT_EQ(outcome.error, c.error);
    // Nothing parsed before the fault is handed on.
    EXPECT_FALSE(outcome.line.port || outcome.line.workload || outcome.line.deadlock_interval || outcome.line.debug);
  }
}

TEST(AcceptCommandLine, NeedsWorkloadAndNonEmptyRequiredValues) {
  // Acceptance looks only at presence: the port "not checked yet" passes, and so does an empty
  // interval, which is not required. A lone "--" counts as a workload. In the row with "./solver"
  // the port and the task name belong to the workload, so both are missing.
  const struct {
    Args args;
    bool accepted;
  } cases[] = {
      {{"-a", "h", "-p", "1", "-n", "t", "./app"}, true},
      {{"-a", "any text at all", "-p", "not checked yet", "-n", "t", "./app"}, true},
      {{"-a", "h", "-p", "1", "-n", "t", "-d", "-t", "", "./app"}, true},
      {{"-a", "h", "-p", "1", "-n", "t", "--"}, true},
      {{"-a", "h", "-p", "1", "-n", "t"}, false},
      {{"-a", "h", "-p", "", "-n", "t", "./app"}, false},
      {{"-a", "h", "--port=", "-n", "t", "./app"}, false},
      {{"-p", "1", "-n", "t", "./app"}, false},
      {{"-a", "", "-p", "1", "-n", "t", "./app"}, false},
      {{"-a", "h", "-p", "1", "./app"}, false},
      {{"-a", "h", "-p", "1", "-n", "", "./app"}, false},
      {{"-a", "10.0.0.5", "./solver", "-p", "443", "-n", "job_1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome outcome = parse_command_line(c.args);
    // The refused rows must be well formed too, otherwise a parse error could pass for a refusal.
    ASSERT_FALSE(outcome.malformed);
    EXPECT_EQ(accept_command_line(outcome.line), c.accepted);
  }
}

// Runs process_command_line in a child, so that its exit and its writes can be seen.
testing::Child run_process_command_line(Args args) {
  // The lambda keeps its own copy of the arguments and is mutable because argv needs pointers to
  // writable text that stays alive during the call.
  return testing::Child::fork([args]() mutable {
    std::vector<char*> argv{const_cast<char*>("-x")};  // the program's own name is never parsed
    // No null pointer closes this argv, so process_command_line has to go by the count alone.
    for (auto& arg : args) argv.push_back(arg.data());
    // Status 0 stands for accepted and 1 for refused.
    return process_command_line("agent", static_cast<int>(argv.size()), argv.data()) ? 0 : 1;
  });
}

TEST(ProcessCommandLine, MalformedWritesTwoLinesAndExitsWithTwo) {
  auto child = run_process_command_line({"-a", "h", "-p"});
  ASSERT_TRUE(child.wait_for_exit(std::chrono::seconds(60)));
  // The child's lambda can only return 0 or 1, so a status of 2 proves that process_command_line
  // ended the process itself.
  EXPECT_EQ(child.exit_code(), 2);
  EXPECT_EQ(child.err(), "usage: agent\nagent: error: argument -p/--port: expected one argument\n");
  EXPECT_EQ(child.out(), "");
}

TEST(ProcessCommandLine, RefusesSilentlyAndAccepts) {
  const struct {
    Args args;
    int status;
  } cases[] = {
      {{"-a", "h", "-p", "1", "-n", "t", "./app"}, 0},
      {{"-a", "h", "-p", "1", "-n", "t"}, 1},
      {{"-a", "h", "-p", "", "-n", "t", "./app"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto child = run_process_command_line(c.args);
    ASSERT_TRUE(child.wait_for_exit(std::chrono::seconds(60)));
    EXPECT_EQ(child.exit_code(), c.status);
    // A refusal shows only in the return value; neither stream may carry a word about it.
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(child.out(), "");
  }
}

// The three messages have no line break here, since the checks throw them bare. Tests that read
// standard error add the break themselves.
const std::string LOCK_WAIT_MESSAGE = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
const std::string TASK_NAME_MESSAGE =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special characters _-+.() and "
    "cannot start with a period (.).";
const std::string PORT_MESSAGE = "Invalid port number. Enter an integer ranging from 1 to 65535.";

// One input and whether the check should let it through; the message expected on failure depends
// on the check, not on the row.
struct CheckCase {
  std::string value;
  bool passes;
};

// Runs one check and gives the message it failed with, or the empty text.
template <class Check>
std::string failure_of(Check check, const std::string& value) {
  // Catches CheckError alone, so an exception of another kind, for example from a number
  // conversion, reaches GoogleTest and fails the test.
  try {
    check(value);
  } catch (const CheckError& error) {
    return error.what();
  }
  return "";
}

TEST(InputChecks, NaturalNumberRule) {
  // The rule is one or more ASCII digits and nothing else. It sets no upper limit: the row of
  // nines is longer than any 64-bit number and still passes, so callers must not assume that the
  // value fits an integer type.
  const CheckCase cases[] = {
      {"0", true},   {"007", true},  {"65535", true}, {"99999999999999999999999", true},
      {"", false},   {"-1", false},  {"+1", false},   {" 1", false},
      {"1 ", false}, {"1.0", false}, {"1e3", false},  {"\u0661", false},  // an Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(check_param_is_natural_integer(c.value), c.passes);
  }
}

TEST(InputChecks, LockWaitTimeout) {
  // Leading zeros do not count, however many there are, so the long row ending in 60 is simply 60.
  // The very long number at the end has to fail with the usual message rather than overflow.
  const CheckCase cases[] = {
      {"10", true},   {"60", true},  {"010", true},  {"35", true},   {"0000000000000000000060", true},
      {"9", false},   {"61", false}, {"1.5", false}, {"+20", false}, {" 20", false},
      {"20 ", false}, {"-5", false}, {"0", false},   {"abc", false}, {"10000000000000000000000000010", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(failure_of(pre_check_deadlock_interval, c.value), c.passes ? "" : LOCK_WAIT_MESSAGE);
  }
}

TEST(InputChecks, TaskName) {
  // Both sides of the length limit are here, 64 and 65 characters. The period is barred only at
  // the start, so "a" with 63 periods passes. "job\n" guards against patterns whose end anchor
  // also matches before a final line break, and the last row gives its length so that the NUL
  // stays inside the text.
  const CheckCase cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"job.", true},
      {"(a)+b-c_d", true},
      {"-job", true},
      {"(job)", true},
      {"Job_01.v2", true},
      {"a" + std::string(63, '.'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {".job", false},
      {".", false},
      {"my job", false},
      {"job/1", false},
      {"job\n", false},
      {"\njob", false},
      {"jo\nb", false},
      {"job\r", false},
      {"job$", false},
      {"job*", false},
      {"[job]", false},
      {"caf\u00e9", false},
      {std::string("jo\0b", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    // The plain test and the throwing check are compared on the same row, so the two cannot drift
    // apart.
    EXPECT_EQ(check_task_name_is_valid(c.value), c.passes);
    EXPECT_EQ(failure_of(pre_check_task_name, c.value), c.passes ? "" : TASK_NAME_MESSAGE);
  }
}

TEST(InputChecks, Port) {
  // "080" is read as decimal 80, not as octal. 4294967297 is 2 to the power of 32 plus 1; cut down
  // to 32 bits it would become 1 and wrongly pass.
  const CheckCase cases[] = {
      {"1", true},      {"65535", true}, {"080", true},   {"443", true},         {"0", false},
      {"65536", false}, {"+80", false},  {"8.0", false},  {"-5", false},         {"", false},
      {" 80", false},   {"80 ", false},  {"0x50", false}, {"4294967297", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(failure_of(pre_check_ssh_port, c.value), c.passes ? "" : PORT_MESSAGE);
  }
}

// The checks run before the log is configured, so a failure shows as one bare line on standard error.
TEST(PreCheckForAgentInput, FirstFailureOnlyAsOneBareLine) {
  // The order is interval, task name, port. The first row breaks all three and reports only the
  // interval; without -t, or with an empty one, the same bad name is reported; with a good name
  // the port follows. The address is not checked, as the last row shows.
  const struct {
    Args args;
    bool passes;
    std::string err;
  } cases[] = {
      {{"-a", "h", "-t", "5", "-n", ".x", "-p", "0", "./app"}, false, LOCK_WAIT_MESSAGE + "\n"},
      {{"-a", "h", "-n", ".x", "-p", "0", "./app"}, false, TASK_NAME_MESSAGE + "\n"},
      {{"-a", "h", "-t", "", "-n", ".x", "-p", "0", "./app"}, false, TASK_NAME_MESSAGE + "\n"},
      {{"-a", "h", "-n", "x", "-p", "0", "./app"}, false, PORT_MESSAGE + "\n"},
      {{"-a", "h", "-t", "10", "-n", "x", "-p", "65535", "./app"}, true, ""},
      {{"-a", "h", "-n", "x", "-p", "080", "./app"}, true, ""},
      {{"-a", "not an address!", "-t", "", "-n", "x", "-p", "1", "./app"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto child = testing::Child::fork([&c] {
      ParseOutcome outcome = parse_command_line(c.args);
      // Status 2 matches neither expected result, so a row that never reaches the checks fails
      // instead of passing for a rejected input.
      if (outcome.malformed || !accept_command_line(outcome.line)) return 2;
      return pre_check_for_agent_input(outcome.line) ? 0 : 1;
    });
    ASSERT_TRUE(child.wait_for_exit(std::chrono::seconds(60)));
    EXPECT_EQ(child.exit_code(), c.passes ? 0 : 1);
    // Compares the whole stream, so a second failure message or a log prefix on the line would
    // show.
    EXPECT_EQ(child.err(), c.err);
    EXPECT_EQ(child.out(), "");
  }
}

}  // namespace
}  // namespace corvane
