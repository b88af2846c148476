// The launcher's PMI descriptor from the agent to its rank: the agent keeps it close-on-exec and hands it, once,
// to the child its debug server traces only; the library puts it back under the number PMI_FD names.
#include "agent/pmi_handover.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "zvmpi/pmi_fetch.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Sets (or, for nullptr, unsets) one variable for the scope of the test and puts the runner's value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The exit code of a forked child, waited for with a generous deadline; nothing when it did not end.
std::optional<int> exit_code_of(pid_t pid) {
  auto end = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// A forked stand-in leaves by the system call itself: the sanitizers' exit would take the parent's finished
// handover thread, copied into the child but never joined there, for a leak of the child's.
[[noreturn]] void leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// What a rank does before main: its copy of the descriptor is gone (the debug server closed it); it fetches it
// and writes one byte through it. 0: fetched and written; 1: not fetched; 2: fetched but close-on-exec.
[[noreturn]] void act_as_rank(int number) {
  ::close(number);
  if (!zvmpi::fetch_pmi_descriptor()) leave(1);
  if (::fcntl(number, F_GETFD) != 0) leave(2);
  leave(::write(number, "r", 1) == 1 ? 0 : 3);
}

// The rank as the debug server starts it: its child, traced by it from the start.
pid_t spawn_traced_rank(int number) {
  pid_t rank = ::fork();
  if (rank == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    act_as_rank(number);
  }
  int status = 0;
  if (::waitpid(rank, &status, WUNTRACED) == rank && WIFSTOPPED(status)) {
    ::ptrace(PTRACE_CONT, rank, nullptr, nullptr);
  }
  return rank;
}

// A helper the debug server starts for itself: its child, not traced.
pid_t spawn_untraced_child(int number) {
  pid_t child = ::fork();
  if (child == 0) act_as_rank(number);
  return child;
}

// A process that is not a child of the debug server: a grandchild of the test, which stands for the debug server.
pid_t spawn_grandchild_rank(int number) {
  pid_t child = ::fork();
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) act_as_rank(number);
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    leave(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  return child;
}

class PmiHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
  }
  int number() const { return write_end_.get(); }
  std::string read_all() {
    write_end_.reset();
    std::string got;
    char byte;
    while (::read(read_end_.get(), &byte, 1) == 1) got += byte;
    return got;
  }

  testing::TempDir dir;
  Fd read_end_;
  Fd write_end_;
};

TEST_F(PmiHandoverTest, NothingIsKeptWithoutAnOpenDescriptorAboveTheStandardStreams) {
  const std::string closed = std::to_string(::fcntl(0, F_DUPFD_CLOEXEC, 100));
  ::close(std::stoi(closed));
  for (const char* text :
       {static_cast<const char*>(nullptr), "", "x", "3x", "-4", " 5", "2", "0", "99999999999", closed.c_str()}) {
    SCOPED_TRACE(text ? text : "(unset)");
    ScopedVariable pmi("PMI_FD", text);
    EXPECT_EQ(PmiHandover::open(dir.path()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / PmiHandover::SOCKET_FILE));
  }
}

TEST_F(PmiHandoverTest, OnlyAChildOfTheDebugServerGetsItAndOnlyOnce) {
  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "user-mode emulation does not let one emulated program trace another (ptrace)";
  }
  const std::string number_text = std::to_string(number());
  ScopedVariable pmi("PMI_FD", number_text.c_str());
  auto handover = PmiHandover::open(dir.path());
  ASSERT_NE(handover, nullptr);
  EXPECT_EQ(::fcntl(number(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a program the agent starts would inherit it";
  EXPECT_EQ(std::filesystem::status(handover->path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> environment{"A=1", std::string(PmiHandover::SOCKET_VARIABLE) + "=/stale"};
  handover->announce(environment);
  EXPECT_EQ(environment,
            (std::vector<std::string>{"A=1", std::string(PmiHandover::SOCKET_VARIABLE) + "=" + handover->path()}));
  ScopedVariable socket(PmiHandover::SOCKET_VARIABLE, handover->path().c_str());
  // This test process stands for the debug server.
  handover->serve_children_of(::getpid());

  // The debug server's own grandchild (and so the debug server itself, whose parent is the agent) is refused, and
  // so is a child it does not trace, such as the shells it starts to ask for the system's name.
  EXPECT_EQ(exit_code_of(spawn_grandchild_rank(number())), 1);
  EXPECT_EQ(exit_code_of(spawn_untraced_child(number())), 1);
  EXPECT_FALSE(handover->handed_over());

  EXPECT_EQ(exit_code_of(spawn_traced_rank(number())), 0);
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!handover->handed_over() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handover->handed_over());

  // Served once: a second rank finds nobody to ask, at once.
  EXPECT_EQ(exit_code_of(spawn_traced_rank(number())), 1);
  EXPECT_FALSE(std::filesystem::exists(handover->path()));

  handover.reset();
  EXPECT_EQ(read_all(), "r");
}

TEST(PmiFetch, LeavesAProcessAloneUnlessItsDescriptorIsMissingAndASocketIsNamed) {
  int open_number = ::fcntl(0, F_DUPFD_CLOEXEC, 50);
  const std::string open_text = std::to_string(open_number);
  const struct {
    const char* pmi_fd;
    const char* socket;
  } cases[] = {
      {nullptr, "/nonexistent/pmi.sock"},
      {open_text.c_str(), "/nonexistent/pmi.sock"},  // the launcher's own pipe is there: nothing to do
      {"77", nullptr},
      {"77", "/nonexistent/pmi.sock"},  // nobody to ask
      {"1", "/nonexistent/pmi.sock"},
      {"seven", "/nonexistent/pmi.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pmi_fd ? c.pmi_fd : "(unset)") + " " + (c.socket ? c.socket : "(unset)"));
    ScopedVariable pmi("PMI_FD", c.pmi_fd);
    ScopedVariable socket(PmiHandover::SOCKET_VARIABLE, c.socket);
    EXPECT_FALSE(zvmpi::fetch_pmi_descriptor());
    EXPECT_EQ(::fcntl(77, F_GETFD), -1);
  }
  ::close(open_number);
}

}  // namespace
}  // namespace corvane
