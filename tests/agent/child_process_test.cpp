// The child process handle on its own: the end of a child is seen without a busy wait, what the child inherits,
// that it dies with the thread that started it, and that killing it takes what it started. The ctest label
// oldkernel runs these again where pidfds and close_range answer ENOSYS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "agent/child_process.h"
#include "agent/process_calls.h"
#include "agent/waits.h"
#include "support/process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_gone;

ChildProcess start(const std::vector<std::string>& argv, std::span<const int> keep = {}) {
  auto started = ChildProcess::spawn(argv, {"PATH=/usr/bin:/bin"}, keep);
  if (auto* error = std::get_if<int>(&started)) throw std::runtime_error("spawn: " + std::to_string(*error));
  return std::move(std::get<ChildProcess>(started));
}

// Waits through end_fd() (and a look once a second where that is all a SIGCHLD-less thread has) until ended().
bool wait_for_end(ChildProcess& child, std::chrono::seconds deadline = 60s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!child.ended()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd watch{child.end_fd(), POLLIN, 0};
    ::poll(&watch, 1, child.end_is_signalled_reliably() ? 60000 : 1000);
  }
  return true;
}

std::string read_all(Fd& fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  return text;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::istringstream in(text);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(ChildProcess, EndOfAChildIsSeenThenReapedOnceAndNeverSignalledAfter) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool killed;
  } cases[] = {{"ends by itself", {"/bin/sh", "-c", "echo gone >&2; exit 3"}, false},
               {"killed", {"/bin/sleep", "600"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = start(c.argv);
    EXPECT_GE(child.end_fd(), 0) << "a pidfd or the SIGCHLD descriptor";
    if (c.killed) {
      EXPECT_FALSE(child.ended());
      child.kill();
    }
    ASSERT_TRUE(wait_for_end(child));
    EXPECT_FALSE(child.reaped()) << "ended() leaves the child to try_reap()";
    EXPECT_TRUE(child.try_reap());
    EXPECT_TRUE(child.reaped());
    child.kill();  // after the reap: nothing is sent
    EXPECT_EQ(read_all(child.err()), c.killed ? "" : "gone\n");
  }
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptorsAndThoseItKeeps) {
  // A descriptor without close-on-exec, as a careless library leaves it, and one the launcher's child must have.
  Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_EQ(::dup2(leaked.get(), 41), 41);
  Fd leaked_high(41);
  Fd kept(::fcntl(leaked.get(), F_DUPFD_CLOEXEC, 40));
  ASSERT_EQ(kept.get(), 40);
  const int keep[] = {40};
  ChildProcess child = start({"/bin/sh", "-c", "cd /proc/$$/fd && echo *"}, keep);
  std::string fds = read_all(child.out());
  ASSERT_TRUE(wait_for_end(child));
  child.try_reap();
  std::vector<std::string> numbers;
  std::istringstream in(fds);
  for (std::string number; in >> number;) {
    if (number.size() > 1) numbers.push_back(number);  // 0 to 9: the standard ones and the shell's own
  }
  EXPECT_EQ(numbers, std::vector<std::string>{"40"}) << fds;
  EXPECT_NE(fds.find("0 1 2"), std::string::npos) << fds;
}

// The kernel ends the child when the process that started it is killed: no SIGKILL of the agent leaves its debug
// server behind.
TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  testing::Child starter = testing::Child::fork([] {
    ChildProcess child = start({"/bin/sleep", "600"});
    std::printf("%d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(starter.wait_for_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }, 60s));
  auto pids = pids_in(starter.out());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_gone(pids[0]));
  starter.kill();
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); })) << "the child outlived its parent";
}

// A debug server starts the workload in a process group of its own; it would run on, or stay stopped, without it.
TEST(ChildProcess, KillTakesWhatTheChildStartedFirst) {
  ChildProcess child = start(
      {"/bin/sh", "-c", "setsid /bin/sleep 600 & echo $!; /bin/sleep 600 & echo $!; exec /bin/sleep 600"});
  std::string out;
  ASSERT_TRUE(eventually([&] {
    char buffer[256];
    pollfd ready{child.out().get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      ssize_t n = ::read(child.out().get(), buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    return pids_in(out).size() == 2 && children_of(child.pid()).size() == 2;
  })) << out;
  auto started = pids_in(out);
  ASSERT_TRUE(eventually([&] { return ::getpgid(started[0]) == started[0]; })) << "the first has a group of its own";
  child.kill();
  ASSERT_TRUE(wait_for_end(child));
  child.try_reap();
  for (pid_t pid : started) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}

// A poll that fails is neither an event nor the deadline, and is not repeated in a busy loop.
TEST(MainWaits, FailingPollIsNeitherAnEventNorAnEarlyDeadline) {
  MainWaits waits;
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit one = old_limit;
  one.rlim_cur = 1;  // poll of more descriptors than this fails with EINVAL
  pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  // First calls while descriptors can still be had: the sanitizer's type check reads files on a first call, and
  // the failed poll's pause is the plain clock's sleep, whose wait is first checked there.
  EXPECT_FALSE(waits.poll(fds, std::chrono::steady_clock::now()));
  EXPECT_TRUE(Clock::real().sleep(1ms));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  auto started = std::chrono::steady_clock::now();
  std::clock_t cpu_before = std::clock();
  bool woke = waits.poll(fds, started + 500ms);
  std::clock_t cpu_used = std::clock() - cpu_before;
  auto waited = std::chrono::steady_clock::now() - started;
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_FALSE(woke);
  EXPECT_GE(waited, 500ms) << "a failed poll ended the wait early";
  EXPECT_LT(cpu_used, CLOCKS_PER_SEC / 4) << "the failed poll was repeated without a pause";
}

}  // namespace
}  // namespace corvane
