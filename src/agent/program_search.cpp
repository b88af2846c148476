#include "agent/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace corvane {

namespace {

// The search path exec uses when PATH is unset.
std::string default_search_path() {
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string value(size, '\0');
  ::confstr(_CS_PATH, value.data(), size);
  value.resize(size - 1);
  return value;
}

// exec would run it: a regular file (links followed) that this process may execute.
bool runnable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const char* search_path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  const std::string entries = search_path ? search_path : default_search_path();
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = entries.find(':', start);
    std::string_view entry(entries.data() + start, (colon == std::string::npos ? entries.size() : colon) - start);
    std::string candidate;
    if (entry.empty()) {
      candidate = "./" + name;
    } else {
      candidate.assign(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
    }
    if (runnable(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::string program_not_found(std::string_view name, const char* search_path) {
  // The PATH is the rank's own and can be long: enough of it to see which directories were searched.
  constexpr std::size_t SHOWN = 1024;
  std::string searched = search_path ? search_path : default_search_path() + " (PATH unset)";
  if (searched.size() > SHOWN) searched = searched.substr(0, SHOWN) + "...";
  return "program '" + std::string(name) + "' not found in PATH: " + searched;
}

}  // namespace corvane
