// The files of /proc that the tool reads about another process, each bounded and opened without following a link:
// a rank's environment, status, stat and memory map are its user's to shape, and only the kernel's own text is read.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::attach {

// The whole of /proc/<pid>/<name>, or nothing when it cannot be read or is longer than max_bytes.
std::optional<std::string> read_proc_text(pid_t pid, const char* name, std::size_t max_bytes);

// The pieces of a text between separators, each once, the last one without its separator.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The value of "Key:" in a status text, without the white space around it.
std::optional<std::string> status_field(std::string_view status, std::string_view key);

// A process's environment: its NUL-separated "NAME=value" words, the first of each name kept.
std::map<std::string, std::string, std::less<>> parse_environment(std::string_view text);

struct ProcessStat {
  pid_t parent = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
  char state = '?';
};
// Fields 3, 4 and 22 of a stat text; the name in field 2 may hold blanks and parentheses.
std::optional<ProcessStat> parse_stat(std::string_view text);
std::optional<ProcessStat> read_stat(pid_t pid);

}  // namespace corvane::attach
