/*
 * Turns two raw environment strings into a Settings value, checking each on its own, so that a
 * rejected interval still leaves a usable socket path in place.
 */
#include "zvmpi/settings.h"

#include <sys/un.h>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "startup/path.h"
#include "startup/shared_names.h"

namespace corvane::zvmpi {

namespace {

// A week: beyond that a "stuck" call is no longer a useful notion, and the arithmetic stays far from overflow.
constexpr long MAX_INTERVAL_S = 7L * 24 * 3600;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::chrono::seconds> parse_interval(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string_view text = trim(raw);
  // from_chars takes a minus sign itself but no plus; both are turned away here, before any digit
  // is read.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the trimmed text: " 30 " gives 30 seconds, while "30s" and
  // "1.5" stop early and give none. A value too large for long comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > MAX_INTERVAL_S) return std::nullopt;
  return std::chrono::seconds(value);
}

std::string socket_path(const char* root_dir) {
  if (root_dir == nullptr || *root_dir == '\0') return {};
  std::string path = join_path(root_dir, RELAY_SOCKET_FILE);
  // sun_path needs room for the terminating zero as well.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

}  // namespace

Settings parse_settings(const char* root_dir, const char* deadlock_interval) {
  return Settings{socket_path(root_dir), parse_interval(deadlock_interval)};
}

Settings settings_from_environment() {
  return parse_settings(std::getenv(ROOT_DIR_VARIABLE), std::getenv(DEADLOCK_INTERVAL_VARIABLE));
}

}  // namespace corvane::zvmpi
