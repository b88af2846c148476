// The agent log: the line layout, the filling of message templates, thread names, the bare lines before
// configuration and the two outputs after it. The logger is configured once per process, so every test that
// configures it does so in a forked child.
#include "startup/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "startup/fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A local time of day plus a fraction of a second, as the host's clock would give it.
Clock::time_point local_time(int year, int month, int day, int hour, int minute, int second,
                             std::chrono::microseconds fraction) {
  std::tm tm{};
  // Years count from 1900 and months from 0 in this struct, so May 2024 is stored as 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value leaves it to mktime to work out whether daylight saving time holds on that
  // date. With 0, a summer time could come out an hour off in zones that have it.
  tm.tm_isdst = -1;
  // mktime reads the fields in the host's own zone, so the expected stamps hold in whatever zone
  // the tests run. The fraction is added afterwards because the struct has no field below a
  // second.
  return Clock::from_time_t(std::mktime(&tm)) + fraction;
}

// The fraction is 45.9 ms, chosen so that cutting gives 045 while rounding would give 046.
const Clock::time_point SAMPLE_TIME = local_time(2024, 5, 17, 9, 3, 7, 45900us);
const std::string SAMPLE_STAMP = "[2024-05-17 09:03:07,045]";

// The fractions probe the millisecond field: 0 and 7000 microseconds need padding to 000 and 007,
// and 999999 at the last second of 1999 must stay 999 and not carry into the next year.
TEST(LogLayout, SixFieldsWithTruncatedMilliseconds) {
  const struct {
    Clock::time_point when;
    Level level;
    std::string expected;
  } cases[] = {
      {SAMPLE_TIME, Level::Info,
       "[2024-05-17 09:03:07,045] [INFO] [processID:812] [MainThread] [agent:launch_workload:210] Success to launch "
       "lldbserver, cmd: /opt/dbg/lldb-server g 0.0.0.0:10000 -- ./solver."},
      {local_time(2024, 1, 2, 3, 4, 5, 0us), Level::Debug,
       "[2024-01-02 03:04:05,000] [DEBUG] [processID:812] [MainThread] [agent:launch_workload:210] Success to launch "
       "lldbserver, cmd: /opt/dbg/lldb-server g 0.0.0.0:10000 -- ./solver."},
      {local_time(1999, 12, 31, 23, 59, 59, 999999us), Level::Warning,
       "[1999-12-31 23:59:59,999] [WARNING] [processID:812] [MainThread] [agent:launch_workload:210] Success to "
       "launch lldbserver, cmd: /opt/dbg/lldb-server g 0.0.0.0:10000 -- ./solver."},
      {local_time(2024, 10, 20, 13, 0, 0, 7000us), Level::Error,
       "[2024-10-20 13:00:00,007] [ERROR] [processID:812] [MainThread] [agent:launch_workload:210] Success to launch "
       "lldbserver, cmd: /opt/dbg/lldb-server g 0.0.0.0:10000 -- ./solver."},
  };
  for (const auto& c : cases) {
    // Process number, thread name and origin are passed in and stay the same in each case, so only
    // the stamp and the level differ between the expected lines.
    EXPECT_EQ(format_line(c.when, c.level, 812, "MainThread", Origin{"agent", "launch_workload", 210},
                          "Success to launch lldbserver, cmd: /opt/dbg/lldb-server g 0.0.0.0:10000 -- ./solver."),
              c.expected);
  }
}

// The directory and the extension are both cut off, and a name with neither stays whole. The
// static_asserts also hold unit_name to being usable at compile time, while LOG_UNIT must give the
// name of the file that uses it, here this one.
TEST(LogLayout, UnitIsTheFileBaseName) {
  static_assert(unit_name("src/relay/server.cpp") == "server");
  static_assert(unit_name("/abs/path/corvane_client.cpp") == "corvane_client");
  static_assert(unit_name("agent.cpp") == "agent");
  static_assert(unit_name("agent") == "agent");
  EXPECT_EQ(LOG_UNIT, "log_test");
}

// Without arguments the template is taken literally, so its %s, %d and lone percent signs survive.
// With arguments each %s takes one, a percent sign such as the one in "5% of" is left alone, and
// an inserted "%s" is not filled again. Too few or too many arguments make the call return false.
TEST(FillTemplate, PlacesArgumentsOrKeepsTheTemplate) {
  const struct {
    std::string tmpl;
    std::vector<std::string> args;
    std::optional<std::string> filled;  // absent: the arguments do not fit
  } cases[] = {
      {"100% done, %s and %d stay", {}, "100% done, %s and %d stay"},
      {"Recevied trace: [%s]", {"a;b"}, "Recevied trace: [a;b]"},
      {"%s-%s", {"1", "2"}, "1-2"},
      {"%s", {"%s"}, "%s"},
      {"rate 5% of %s", {"x"}, "rate 5% of x"},
      {"", {}, ""},
      {"%s %s", {"1"}, std::nullopt},
      {"%s", {"1", "2"}, std::nullopt},
      {"no place", {"1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    std::string out;
    bool fits = fill_template(c.tmpl, c.args, out);
    EXPECT_EQ(fits, c.filled.has_value());
    // The output is compared only when the arguments fit; after a false result nothing is promised
    // about what it holds.
    if (c.filled) {
      EXPECT_EQ(out, *c.filled);
    }
  }
}

int thread_number(const std::string& name) {
  // EXPECT and not ASSERT, since the ASSERT macros work only in functions that return void. After
  // a wrong prefix the conversion below still runs and throws if it finds no digits.
  EXPECT_TRUE(name.starts_with("Thread-")) << name;
  return std::stoi(name.substr(7));
}

TEST(ThreadNames, CountedProcessWideInOrderOfCreation) {
  EXPECT_EQ(current_thread_name(), "MainThread");
  // The counter belongs to the whole process and other tests may already have drawn from it, so
  // the checks are relative to this first number and not to 1.
  int first = thread_number(next_thread_name());
  std::string from_thread;
  std::thread worker([&] {
    // The name is set from inside the worker because it applies to the calling thread.
    set_current_thread_name(next_thread_name());
    from_thread = current_thread_name();
  });
  // Joining comes before from_thread is read; without it the two threads would race on the string.
  worker.join();
  EXPECT_EQ(thread_number(from_thread), first + 1);
  EXPECT_EQ(thread_number(next_thread_name()), first + 2);
  EXPECT_EQ(current_thread_name(), "MainThread");  // a name is the thread's own
}

// Writes one record of each level, DEBUG first, unless only the line numbers of the calls are wanted.
std::vector<int> write_each_level(bool write = true) {
  std::vector<int> lines;
  // Each pushed number must be that of the log call directly below it. Anything put between the
  // two lines, even a comment, makes the expected origin wrong.
  lines.push_back(__LINE__ + 1);
  if (write) LOG_DEBUG("debug %s", 1);
  lines.push_back(__LINE__ + 1);
  if (write) LOG_INFO("info %s", "two");
  lines.push_back(__LINE__ + 1);
  if (write) LOG_WARNING("warning 100%");
  lines.push_back(__LINE__ + 1);
  if (write) LOG_ERROR("error %s/%s", "a", 4.5);
  return lines;
}

// These two arrays run parallel to the line numbers from write_each_level: index 0 is the DEBUG
// record and index 3 the ERROR record. A change to one of its log calls needs the same change
// here.
const char* const MESSAGES[] = {"debug 1", "info two", "warning 100%", "error a/4.5"};
const Level LEVELS[] = {Level::Debug, Level::Info, Level::Warning, Level::Error};

std::string expected_lines(pid_t pid, Level lowest) {
  // Called with false, it writes nothing and only returns the line numbers, so the parent can
  // build the text that the child should have logged.
  auto lines = write_each_level(false);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // This relies on the levels being ordered from Debug up to Error. With Info as the lowest,
    // index 0 is skipped and three lines remain.
    if (LEVELS[i] < lowest) continue;
    // The stamp is fixed, so the result matches only a child that logs with SampleClock, and the
    // pid must be that child's and not the parent's.
    out += format_line(SAMPLE_TIME, LEVELS[i], pid, "MainThread", Origin{"log_test", "write_each_level", lines[i]},
                       MESSAGES[i]) +
           "\n";
  }
  return out;
}

// The DEBUG and INFO records vanish here, and the other two appear on standard error without
// stamp, level or origin.
TEST(LogBeforeConfiguration, OnlyWarningsAndErrorsAsBareLines) {
  auto child = testing::Child::fork([] {
    write_each_level();
    return 0;
  });
  ASSERT_TRUE(child.wait_for_exit(60s));
  EXPECT_EQ(child.err(), "warning 100%\nerror a/4.5\n");
  EXPECT_EQ(child.out(), "");
}

void write_misfit_record() { LOG_ERROR("%s and %s", "only one"); }

// The template has two places and gets one argument. Something must be said on standard error, but
// the argument's text must not show up there, so a half-filled message would fail the test.
TEST(LogBeforeConfiguration, MisfitArgumentsDropTheRecordWithADiagnostic) {
  auto child = testing::Child::fork([] {
    write_misfit_record();
    return 0;
  });
  ASSERT_TRUE(child.wait_for_exit(60s));
  EXPECT_NE(child.err(), "");
  EXPECT_EQ(child.err().find("only one"), std::string::npos) << child.err();
}

// Stamps every record with SAMPLE_TIME.
class SampleClock : public corvane::Clock {
 public:
  // The return type is spelled out because inside this class plain Clock names the base class, not
  // the alias at the top.
  std::chrono::system_clock::time_point wall_now() const override { return SAMPLE_TIME; }
};

// Configures the log in a child with the sample clock and writes one record of each level.
testing::Child configure_and_write(const std::string& log, bool debug) {
  return testing::Child::fork([&log, debug] {
    // Static storage keeps the clock alive after this lambda has returned, up to the child's exit.
    static SampleClock clock;
    Logger::instance().set_clock(clock);
    // Exit code 3 tells the parent that configuration itself failed, before it looks at the text
    // of the log.
    if (!config_logging(log, debug)) return 3;
    write_each_level();
    return 0;
  });
}

TEST(LogConfigured, FileGetsInfoAndUpAppendedAndNothingElseIsWritten) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  // Content from before must still stand at the start afterwards, which shows that the file is
  // opened for appending and not truncated.
  testing::write_file(log, "an earlier run\n");
  auto child = configure_and_write(log, false);
  ASSERT_TRUE(child.wait_for_exit(60s));
  ASSERT_EQ(child.exit_code(), 0);
  EXPECT_EQ(testing::read_file(log), "an earlier run\n" + expected_lines(child.pid(), Level::Info));
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "");
}

// Debug mode changes two things at once: the DEBUG record is let through, and standard output gets
// the same four lines as the file. Standard error stays empty.
TEST(LogConfigured, DebugModeWritesEveryRecordToConsoleAndFile) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  auto child = configure_and_write(log, true);
  ASSERT_TRUE(child.wait_for_exit(60s));
  ASSERT_EQ(child.exit_code(), 0);
  EXPECT_EQ(testing::read_file(log), expected_lines(child.pid(), Level::Debug));
  EXPECT_EQ(child.out(), expected_lines(child.pid(), Level::Debug));
  EXPECT_EQ(child.err(), "");
}

// No record is written here, so an existing, empty file can only come from the configuration call.
TEST(LogConfigured, FileExistsFromConfigurationOn) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  auto child = testing::Child::fork([&log] { return config_logging(log) ? 0 : 3; });
  ASSERT_TRUE(child.wait_for_exit(60s));
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(testing::read_file(log), "");
}

void write_error_record() { LOG_ERROR("still %s", "bare"); }

// The parent directory does not exist, so the open fails. The call must return false, configured()
// must stay false, and a later error must still come out as a bare line on standard error.
TEST(LogConfigured, UnopenableFileLeavesTheLoggerUnconfigured) {
  testing::TempDir dir;
  const std::string log = dir / "missing/agent.log";
  auto child = testing::Child::fork([&log] {
    if (config_logging(log) || Logger::instance().configured()) return 3;
    write_error_record();
    return 0;
  });
  ASSERT_TRUE(child.wait_for_exit(60s));
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(child.err(), "still bare\n");
}

// The log lies in a directory the job's user can write: a link planted at its name is never followed (whose target
// may be a file the agent must not write), the agent's own log must be a new file, and no file-creation mask can
// make it writable for anyone but its owner.
TEST(LogConfigured, FileIsNeverReachedThroughALinkAndNeverWritableByOthers) {
  // The flag new_file picks config_logging_new or config_logging, link and existing set up what
  // stands at the log's name beforehand, and opens is the expected result.
  const struct {
    const char* name;
    bool new_file;
    bool link;
    bool existing;
    bool opens;
  } cases[] = {
      {"a new file", true, false, false, true},
      {"a new file where one exists", true, false, true, false},
      {"a new file where a link stands", true, true, false, false},
      {"appending where a link stands", false, true, false, false},
      {"appending to an existing file", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string victim = dir / "victim";
    // The link's target has known content, so a record that went through the link would show as a
    // change to it.
    testing::write_file(victim, "keep\n", 0600);
    if (c.link) std::filesystem::create_symlink(victim, dir / "agent.log");
    if (c.existing) testing::write_file(dir / "agent.log", "");
    auto child = testing::Child::fork([&] {
      ::umask(0);
      bool opened = false;
      if (c.new_file) {
        // config_logging_new takes an open directory and a bare file name, not a path. The
        // descriptor is held by Fd until the end of this block, after the call has returned.
        Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        opened = config_logging_new(directory.get(), "agent.log", false);
      } else {
        opened = config_logging(dir / "agent.log", false);
      }
      // If a link was wrongly followed, this record would land in the victim, and the comparison
      // in the parent would catch it.
      if (opened) write_error_record();
      return opened ? 0 : 3;
    });
    ASSERT_TRUE(child.wait_for_exit(60s));
    EXPECT_EQ(child.exit_code(), c.opens ? 0 : 3);
    EXPECT_EQ(testing::read_file(victim), "keep\n");
    // The mode is checked only where the logger created the file; an existing one got its mode
    // from the test's own helper. With the mask at 0, the 0644 seen is exactly what the logger
    // asked for.
    if (c.opens && !c.existing) {
      struct stat info {};
      ASSERT_EQ(::stat((dir / "agent.log").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
  }
}

// The mode the README states: 0644 less the file-creation mask, as for any file the job's user creates.
TEST(LogConfigured, NewFileHasMode0644LessTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0644}, {022, 0644}, {077, 0600}, {0226, 0440}};
  // The result is 0644 with the mask's bits cleared: 022 removes nothing that was set, 077 leaves
  // 0600, and 0226 leaves 0440. In that last case the owner cannot write by mode, yet
  // configuration must succeed, because the mode of a newly created file does not limit the
  // descriptor that created it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    testing::TempDir dir;
    auto child = testing::Child::fork([&] {
      ::umask(c.umask);
      Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return config_logging_new(directory.get(), "agent.log", false) ? 0 : 3;
    });
    ASSERT_TRUE(child.wait_for_exit(60s));
    EXPECT_EQ(child.exit_code(), 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "agent.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

void write_info_record() { LOG_INFO("console first"); }

// With standard output stuck, a record written console first cannot reach the file. The pause cannot prove the
// order; it gives a file-first logger the time to show itself.
TEST(LogConfigured, ConsoleLineIsWrittenBeforeTheFileLine) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  const std::string ready = dir / "ready";
  auto child = testing::Child::fork([&] {
    // Non-blocking mode makes the filling loop end with a failed write once the output takes no
    // more, where a blocking write would hang there for good.
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    std::string filler(4096, 'f');
    while (::write(STDOUT_FILENO, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
    // The old flags are back by now, so the console write of the record waits for room instead of
    // failing.
    if (!config_logging(log, true)) return 3;
    // The marker is made after configuration and just before the record, so once the parent sees
    // it the log file exists and can be read.
    testing::write_file(ready, "");
    write_info_record();
    return 0;
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::read_file(log), "");
  ASSERT_TRUE(child.wait_for_exit(60s));  // reading standard output lets the child go on
  EXPECT_EQ(child.exit_code(), 0);
  // The filler precedes the line on standard output, so only the end of the text is compared.
  EXPECT_TRUE(child.out().ends_with("] console first\n"));
  EXPECT_TRUE(testing::read_file(log).ends_with("] console first\n"));
}

void write_from_threads(int records) {
  // The message repeats the thread's name, which lets the reader compare it with the thread field
  // at the front of the same line.
  for (int i = 0; i < records; ++i) LOG_INFO("record %s of %s", i, current_thread_name());
}

// Each output keeps the lines of concurrent writers whole.
TEST(LogConfigured, LinesOfThreadsNeverInterleave) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  constexpr int THREADS = 4;
  constexpr int RECORDS = 300;
  auto child = testing::Child::fork([&log] {
    if (!config_logging(log, true)) return 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([] {
        // Each thread takes its own name before its first record; the search for "] [Thread-" in
        // the parent depends on it.
        set_current_thread_name(next_thread_name());
        write_from_threads(RECORDS);
      });
    }
    // All threads must end before the child returns, or records could be missing from the count.
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_TRUE(child.wait_for_exit(120s));
  ASSERT_EQ(child.exit_code(), 0);
  // The file and standard output are checked separately, since each must hold whole lines by
  // itself.
  for (const std::string& text : {testing::read_file(log), child.out()}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      auto thread_at = line.find("] [Thread-");
      ASSERT_NE(thread_at, std::string::npos) << line;
      // Adding 3 skips "] [" and the text up to the next bracket is the name. A line with the
      // field [Thread-2] must then end in " of Thread-2"; a line mixed from two writers would
      // break this or the count.
      std::string thread = line.substr(thread_at + 3, line.find(']', thread_at + 3) - thread_at - 3);
      EXPECT_TRUE(line.ends_with(" of " + thread)) << line;
      EXPECT_NE(line.find("] [log_test:write_from_threads:"), std::string::npos) << line;
    }
    // Four threads with 300 records each give 1200 lines in each output, so a lost or split line
    // shows as well.
    EXPECT_EQ(count, THREADS * RECORDS);
  }
}

}  // namespace
}  // namespace corvane
