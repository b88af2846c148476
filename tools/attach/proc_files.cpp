// /proc/<pid> is opened once as a directory and the file below it reached with O_NOFOLLOW: a pid that is reused
// meanwhile gives the new process's text, never a file elsewhere.
#include "attach/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "shared/text.h"
#include "startup/fd.h"

namespace corvane::attach {

// Reads a process's /proc files whole and takes them apart. read_proc_text returns a text only if
// it reached the end within the limit, so callers do not work on a cut-off one; an empty file is
// an empty text, not a failure. The parsers take text instead of a pid, and read_stat joins the
// two halves for stat.
std::optional<std::string> read_proc_text(pid_t pid, const char* name, std::size_t max_bytes) {
  std::string dir = "/proc/" + std::to_string(pid);
  Fd process(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  Fd file(::openat(process.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > max_bytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The pieces are views into the caller's text, which must outlive them. "a\n\nb\n" gives "a", ""
// and "b": an empty piece in the middle is kept, but a closing separator adds none.
std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.find(separator, at), text.size());
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

std::optional<std::string> status_field(std::string_view status, std::string_view key) {
  for (std::string_view line : split_text(status, '\n')) {
    // The colon must follow the key directly, so a key that is only the beginning of a longer
    // field name does not match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      return std::string(tools::trim(line, " \t"));
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> parse_environment(std::string_view text) {
  std::map<std::string, std::string, std::less<>> variables;
  for (std::string_view word : split_text(text, '\0')) {
    std::size_t equals = word.find('=');
    // Split at the first equals sign, so A=b=c is the variable A with the value b=c; a word
    // without a name is dropped.
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)));
  }
  return variables;
}

std::optional<ProcessStat> parse_stat(std::string_view text) {
  // The last parenthesis ends the name: in "7 (a) b) S 1" the fields start at S, where a search
  // from the front would stop inside the name.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string rest(text.substr(close + 1));
  ProcessStat stat;
  long parent = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // threads itrealvalue starttime
  if (std::sscanf(rest.c_str(), " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &stat.state, &parent, &stat.start_time) != 3) {
    return std::nullopt;
  }
  stat.parent = static_cast<pid_t>(parent);
  return stat;
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  auto text = read_proc_text(pid, "stat", 4096);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

}  // namespace corvane::attach
