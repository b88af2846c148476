// The relay server under a hostile or clumsy load: no descriptors left for accept, more connections than it
// serves at once, and a burst of long texts whose memory must go back once their connections have closed. The
// first and the last run in a forked child, which may lower its own limits and owns its allocator.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/relay_fixture.h"

namespace corvane {
namespace {

using testing::connect_raw;
using testing::drain;
using testing::RunningServer;
using testing::send_all;
using testing::StderrCapture;
using testing::wait_closed_by_server;
using testing::wait_until;

// Both tests below that use it are left out of the AddressSanitizer build.
[[maybe_unused]] int wait_child(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// UBSan's check of an object's dynamic type opens a pipe of its own to probe memory: with no descriptor left it
// reports every new thread's state as an invalid object. The test of exhausted descriptors is not built with the
// sanitizers.
#if !defined(__SANITIZE_ADDRESS__)
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool read_byte(int fd) {
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

bool write_byte(int fd) { return ::write(fd, "x", 1) == 1; }

// The child's side: a relay server that may open two descriptors more, then the CPU time the process spends
// over two seconds while connections wait that it cannot accept; then room again, and every connection served.
[[noreturn]] void serve_exhausted(const std::string& path, int to_parent, int from_parent, std::size_t clients) {
  TracePool pool(100);
  TextList status, deadlock;
  AgentServer server(path, pool, status, deadlock);
  std::thread serving([&] { server.start(); });
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 2;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(10);
  if (!write_byte(to_parent) || !read_byte(from_parent)) ::_exit(11);
  // What the limit let in is served, the others wait in the queue with nothing to accept them into.
  if (!wait_until([&] { return pool.size() >= 1; })) ::_exit(12);
  double start = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double spent = cpu_seconds() - start;
  if (::write(to_parent, &spent, sizeof spent) != sizeof spent) ::_exit(13);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ::_exit(wait_until([&] { return pool.size() == clients; }) ? 0 : 14);
}

TEST(RelayLimits, AcceptBacksOffWhileDescriptorsAreExhausted) {
  testing::TempDir dir;
  std::string path = dir / "server.sock";
  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  Fd up_read(up[0]), up_write(up[1]), down_read(down[0]), down_write(down[1]);
  // Two served and four waiting: within the listening queue, so that connecting never blocks.
  constexpr std::size_t CLIENTS = 6;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) serve_exhausted(path, up_write.get(), down_read.get(), CLIENTS);
  up_write.reset();
  down_read.reset();
  ASSERT_TRUE(read_byte(up_read.get())) << "child ended with " << wait_child(child);
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(connect_raw(path));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(send_all(clients.back(), "operation:" + std::to_string(i)));
  }
  ASSERT_TRUE(write_byte(down_write.get()));
  double spent = -1;
  ASSERT_EQ(::read(up_read.get(), &spent, sizeof spent), static_cast<ssize_t>(sizeof spent))
      << "child ended with " << wait_child(child);
  // A loop that spins on the readable listening socket takes all of a core: about two seconds here.
  EXPECT_LT(spent, 0.3) << "CPU seconds of the relay process in 2 s of exhausted descriptors";
  EXPECT_EQ(wait_child(child), 0) << "once descriptors are free again, every waiting connection is served";
}

#endif

TEST(RelayLimits, ConnectionsBeyondTheCapAreRefusedWithALogLine) {
  StderrCapture captured;
  RunningServer relay(100, true, 2);
  Fd first = connect_raw(relay.path);
  Fd second = connect_raw(relay.path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(send_all(first, "operation:1") && send_all(second, "operation:2"));
  ASSERT_TRUE(wait_until([&] { return relay.pool.size() == 2; }));

  Fd third = connect_raw(relay.path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(wait_closed_by_server(third)) << "the third connection is closed at once";
  EXPECT_TRUE(wait_until([&] {
    return captured.text().find("Relay connection refused: 2 connections are open, the most the relay serves at "
                                "once\n") != std::string::npos;
  })) << captured.text();

  first.reset();  // room again: the next connection is served
  ASSERT_TRUE(wait_until([&] {
    Fd next = connect_raw(relay.path);
    // The next word tells the record's end at once; alone, the word stores nothing.
    if (!send_all(next, "operation:nextoperation")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return relay.pool.size() == 3;
  }));
  auto served = drain(relay.pool);
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"operation:1", "operation:2", "operation:next"}));
}

// A sanitizer's allocator keeps memory by its own rules: the memory test is not built with one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OWN_ALLOCATOR 1
#endif
#endif
#ifndef OWN_ALLOCATOR

std::size_t resident_bytes() {
  long size = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t BURST_CONNECTIONS = 200;
constexpr std::size_t BURST_TEXT = 200 * 1024;

// Sends one long status text on each of many connections that stay open, lets a taker free what arrives, then
// closes them all; writes the growth of the resident set against the time before the burst.
[[noreturn]] void burst_and_measure(int to_parent) {
  // The local master sets this before its relay server starts: the relay's large blocks go back when freed.
  keep_large_blocks_out_of_arenas();
  RunningServer relay;
  const std::string text = "{" + std::string(BURST_TEXT - 2, 's') + "}";
  std::size_t taken = 0;
  auto take_all = [&] {
    while (auto piece = relay.status.take_newest()) taken += piece->size();
  };
  {
    // One connection before the burst, as a live agent has had many: what it leaves behind is the baseline.
    Fd warm = connect_raw(relay.path);
    if (!send_all(warm, text)) ::_exit(10);
    warm.reset();
    if (!relay.wait_all_served()) ::_exit(11);
    take_all();
  }
  taken = 0;
  std::size_t before = resident_bytes();
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < BURST_CONNECTIONS; ++i) {
    clients.push_back(connect_raw(relay.path));
    if (!send_all(clients.back(), text)) ::_exit(12);
  }
  if (!wait_until([&] {
        take_all();
        return taken == BURST_CONNECTIONS * BURST_TEXT;
      })) {
    ::_exit(13);
  }
  clients.clear();
  if (!relay.wait_all_served()) ::_exit(14);
  double grown = static_cast<double>(resident_bytes()) - static_cast<double>(before);
  if (::write(to_parent, &grown, sizeof grown) != sizeof grown) ::_exit(15);
  ::_exit(0);
}

TEST(RelayLimits, MemoryOfABurstGoesBackOnceItsConnectionsHaveClosed) {
  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "under emulation the resident memory is the emulator's, translated code included";
  }
  int up[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  Fd up_read(up[0]), up_write(up[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) burst_and_measure(up_write.get());
  up_write.reset();
  double grown = 0;
  ASSERT_EQ(::read(up_read.get(), &grown, sizeof grown), static_cast<ssize_t>(sizeof grown))
      << "child ended with " << wait_child(child);
  EXPECT_EQ(wait_child(child), 0);
  // The burst held 200 read buffers and 40 MiB of texts at once.
  EXPECT_LT(grown, 8.0 * 1024 * 1024) << "bytes still resident after the burst";
}
#endif

}  // namespace
}  // namespace corvane
