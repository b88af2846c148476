// Stateless helpers of the start-up: the input checks, the ranks the MPI launcher passes in the environment, the
// root directory found from the executable's own location, and removal of files and directory trees.
#include "startup/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "startup/escape.h"
#include "startup/fd.h"
#include "startup/log.h"
#include "startup/utf8.h"

namespace corvane {

namespace {

constexpr const char* DEADLOCK_INTERVAL_MESSAGE = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
constexpr const char* TASK_NAME_MESSAGE =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special characters _-+.() "
    "and cannot start with a period (.).";
constexpr const char* SSH_PORT_MESSAGE = "Invalid port number. Enter an integer ranging from 1 to 65535.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A natural number within [low, high]; the digit count is checked first so that a long text cannot overflow.
bool natural_in_range(std::string_view value, int low, int high) {
  if (!check_param_is_natural_integer(value)) return false;
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  if (value.size() > 9) return false;
  int number = 0;
  for (char c : value) number = number * 10 + (c - '0');
  return number >= low && number <= high;
}

// The first variable of the row with a non-empty value decides the rank.
template <std::size_t N>
std::optional<int> rank_from(const std::array<const char*, N>& variables, const VariableLookup& environment) {
  for (const char* name : variables) {
    auto value = environment(name);
    if (value && !value->empty()) return to_integer(value, std::string("rank in ") + name);
  }
  return std::nullopt;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Empties the open directory depth first, never following a link; every failure is skipped.
void remove_contents(Fd directory) {
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(directory.get()));
  if (!stream) return;
  directory.release();  // the stream owns it now
  int dir_fd = ::dirfd(stream.get());
  // Names are gathered first: removing entries while reading the directory may skip some of them.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) remove_contents(std::move(child));
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

bool is_directory_entry(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool check_param_is_natural_integer(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// NAME_PATTERN checked by hand, against the whole text: std::regex trips GCC 12's -Wmaybe-uninitialized in the
// sanitizer builds, and a hand check cannot fall for a $ that matches before a final line feed.
bool check_task_name_is_valid(std::string_view value) {
  constexpr std::size_t MAX_TASK_NAME_LENGTH = 64;
  if (value.empty() || value.size() > MAX_TASK_NAME_LENGTH) return false;
  auto allowed = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '+' || c == '-' ||
           c == '(' || c == ')' || (c == '.' && !first);
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!allowed(value[i], i == 0)) return false;
  }
  return true;
}

void pre_check_deadlock_interval(std::string_view value) {
  if (!natural_in_range(value, MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL)) {
    throw CheckError(DEADLOCK_INTERVAL_MESSAGE);
  }
}

void pre_check_task_name(std::string_view value) {
  if (value.empty() || !check_task_name_is_valid(value)) throw CheckError(TASK_NAME_MESSAGE);
}

void pre_check_ssh_port(std::string_view value) {
  if (!natural_in_range(value, MIN_SSH_PORT, MAX_SSH_PORT)) throw CheckError(SSH_PORT_MESSAGE);
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<int> to_integer(const std::optional<std::string>& text, std::string_view what) {
  if (!text) return std::nullopt;
  // The text reaches standard error in a fatal report: escaped, so that it cannot break the line or drive the
  // terminal.
  auto invalid = [&] { return FatalError("invalid " + std::string(what) + ": '" + escape_for_log(*text) + "'"); };
  std::string_view digits = trim_ascii_space(*text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!check_param_is_natural_integer(digits)) throw invalid();
  long long magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) throw invalid();
  }
  long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX || value < INT_MIN) throw invalid();
  return static_cast<int>(value);
}

std::optional<int> get_global_rank() { return get_global_rank(get_env); }
std::optional<int> get_local_rank() { return get_local_rank(get_env); }
std::optional<int> get_global_rank(const VariableLookup& environment) {
  return rank_from(GLOBAL_RANK_VARIABLES, environment);
}
std::optional<int> get_local_rank(const VariableLookup& environment) {
  return rank_from(LOCAL_RANK_VARIABLES, environment);
}

bool is_master_rank(std::optional<int> rank) { return !rank || *rank == 0; }
bool is_local_master() { return is_master_rank(get_local_rank()); }

int get_local_master() { return get_local_master(get_global_rank(), get_local_rank()); }

int get_local_master(std::optional<int> global, std::optional<int> local) {
  if (!global) throw FatalError("no global rank in the environment: the local master's work directory is unknown");
  long long master = static_cast<long long>(*global) - local.value_or(0);
  if (master > INT_MAX || master < INT_MIN) {
    throw FatalError("the global and local ranks give no local master: " + std::to_string(master));
  }
  return static_cast<int>(master);
}

std::string resolved_parent_directory(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw FatalError(errno_report(errno, path));
  return parent_directory(resolved.get());
}

std::string get_executable_directory() { return resolved_parent_directory("/proc/self/exe"); }
std::string get_root_directory() { return parent_directory(get_executable_directory()); }

long get_pid() { return static_cast<long>(::getpid()); }

void delete_dir(const std::string& path) { delete_dir_at(AT_FDCWD, path); }

void delete_dir_at(int parent, const std::string& name) {
  // O_NOFOLLOW refuses a link at the path itself, which therefore stays, its target untouched.
  Fd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return;
  remove_contents(std::move(directory));
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void delete_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  int error = errno;
  // Linux gives EISDIR for a directory; other systems give EPERM, so the entry itself is looked at.
  if (error == ENOENT || error == EISDIR || (error == EPERM && is_directory_entry(path))) {
    LOG_DEBUG("%s", errno_report(error, path));
    return;
  }
  throw DeleteFileError(errno_report(error, path));
}

}  // namespace corvane
