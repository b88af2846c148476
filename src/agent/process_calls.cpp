#include "agent/process_calls.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane {

namespace {

// The numbers are the same on every architecture since 5.1; headers older than the calls lack the names.
constexpr long PIDFD_SEND_SIGNAL = 424;
constexpr long PIDFD_OPEN = 434;
constexpr long CLOSE_RANGE = 436;

bool close_range(unsigned first, unsigned last) {
  return first > last || ::syscall(CLOSE_RANGE, first, last, 0) == 0;
}

bool kept(unsigned fd, const int* keep, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<unsigned>(keep[i]) == fd) return true;
  }
  return false;
}

// What getdents64 fills in; the C library declares no such record.
struct LinuxDirent64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Lists /proc/self/fd and closes what it finds, from the start again after each pass that closed something,
// since closing changes the listing under the reader.
bool close_listed(const int* keep, std::size_t count) {
  int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  bool closed_any = true;
  while (closed_any) {
    closed_any = false;
    if (::syscall(SYS_lseek, dir, 0, SEEK_SET) != 0) break;
    for (;;) {
      long size = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (size <= 0) break;
      for (long at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->length;
        unsigned fd = 0;
        const char* c = entry->name;
        if (*c < '0' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + static_cast<unsigned>(*c - '0');
        if (fd < 3 || fd == static_cast<unsigned>(dir) || kept(fd, keep, count)) continue;
        ::syscall(SYS_close, fd);
        closed_any = true;
      }
    }
  }
  ::syscall(SYS_close, dir);
  return true;
}

}  // namespace

Fd open_pidfd(pid_t pid) {
  long fd = ::syscall(PIDFD_OPEN, pid, 0);
  return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

void send_signal(const Fd& pidfd, pid_t pid, int signal_number) {
  if (pidfd && ::syscall(PIDFD_SEND_SIGNAL, pidfd.get(), signal_number, nullptr, 0) == 0) return;
  ::kill(pid, signal_number);
}

void close_descriptors_except(const int* keep, std::size_t count) {
  unsigned first = 3;
  bool ranges = true;
  for (std::size_t i = 0; i < count && ranges; ++i) {
    auto fd = static_cast<unsigned>(keep[i]);
    if (fd < first) continue;
    ranges = close_range(first, fd - 1);
    first = fd + 1;
  }
  if (ranges && close_range(first, ~0U)) return;
  if (close_listed(keep, count)) return;
  // No /proc: every number up to the limit.
  rlimit limit{};
  unsigned last = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur < (1U << 20)
                      ? static_cast<unsigned>(limit.rlim_cur)
                      : (1U << 20);
  for (unsigned fd = 3; fd < last; ++fd) {
    if (!kept(fd, keep, count)) ::syscall(SYS_close, fd);
  }
}

namespace {

// A whole number from /proc/<pid>/<file>: the word after the last occurrence of marker, once skip words have
// been passed over.
std::optional<pid_t> proc_number(pid_t pid, const char* file, const char* marker, int skip) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  Fd proc(::open(path, O_RDONLY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  char text[4096];
  ssize_t n = ::read(proc.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* at = nullptr;
  for (const char* next = std::strstr(text, marker); next != nullptr; next = std::strstr(next + 1, marker)) at = next;
  if (at == nullptr) return std::nullopt;
  at += std::strlen(marker);
  for (int word = 0; word < skip; ++word) {
    while (*at == ' ' || *at == '\t') ++at;
    while (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\n') ++at;
  }
  char* end = nullptr;
  long number = std::strtol(at, &end, 10);
  if (end == at || number < 0 || number > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(number);
}

}  // namespace

// pid (comm) state ppid ...: the command may hold blanks and parentheses, so the parent is read after the last ")".
std::optional<pid_t> parent_of(pid_t pid) { return proc_number(pid, "stat", ")", 1); }

std::optional<pid_t> tracer_of(pid_t pid) { return proc_number(pid, "status", "\nTracerPid:", 0); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent) children.push_back(pid);
  }
  return children;
}

void kill_with_group(pid_t pid) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

}  // namespace corvane
