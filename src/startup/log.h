// The logger "agent": one per process, written to by every unit.
// Before configure() only warnings and errors get out, as bare lines on standard error; afterwards records go to
// the log file and, in debug mode, to standard output first, in the fixed six-field line layout.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "startup/clock.h"

namespace corvane {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Where a record was written: the unit's base name, the function without its class, the line.
struct Origin {
  std::string_view unit;
  std::string_view function;
  int line;
};

// "src/relay/server.cpp" -> "server"; usable in constant expressions so the macros cost nothing.
constexpr std::string_view unit_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

template <class T>
std::string to_log_text(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// Fills each %s with the next argument; a template without arguments stands unchanged, percent signs included.
// Gives false when the arguments do not fit the %s places.
bool fill_template(std::string_view tmpl, const std::vector<std::string>& args, std::string& out);

// One line of the layout, without the line feed: [time] [LEVEL] [processID:N] [thread] [unit:function:line] message
std::string format_line(std::chrono::system_clock::time_point when, Level level, long pid, std::string_view thread,
                        const Origin& origin, std::string_view message);

// Names of threads, as the log shows them: MainThread, then Thread-1, Thread-2... in order of creation.
std::string next_thread_name();
void set_current_thread_name(std::string name);
const std::string& current_thread_name();

class Logger {
 public:
  static Logger& instance();

  // Opens the log file for appending and attaches the outputs: name is relative to the directory open as
  // directory (AT_FDCWD: the current one). The file is never reached through a link and never made group- or
  // world-writable; new_file: it must not exist yet. Gives false when it cannot be opened; then nothing is attached.
  bool configure(int directory, const std::string& name, bool debug, bool new_file);
  bool configured() const { return configured_; }
  // Whether a record of this level reaches any output: callers skip building the message when it does not.
  bool enabled(Level level) const { return static_cast<int>(level) >= lowest_level_.load(std::memory_order_relaxed); }

  void write(Level level, const Origin& origin, std::string_view tmpl, const std::vector<std::string>& args);

  // Where time stamps come from (its wall_now); the real clock unless a test gives its own, which must outlive
  // the records written with it.
  void set_clock(const Clock& clock) { clock_ = &clock; }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();
  struct Output;
  std::vector<std::unique_ptr<Output>> outputs_;
  bool configured_ = false;
  std::atomic<int> lowest_level_{static_cast<int>(Level::Warning)};
  const Clock* clock_ = &Clock::real();
};

// Called once per process, on the main thread before any other thread exists: the log file at file_path, created
// when absent and appended to otherwise.
bool config_logging(const std::string& file_path, bool debug = false);
// The agent's own log: a new file name in the directory open as directory, which the agent has just made.
bool config_logging_new(int directory, const std::string& name, bool debug);

template <class... Args>
void log_record(Level level, const Origin& origin, std::string_view tmpl, const Args&... args) {
  Logger::instance().write(level, origin, tmpl, std::vector<std::string>{to_log_text(args)...});
}

}  // namespace corvane

// A unit whose file name differs from its unit name (an operation of Agent kept in a file of its own) defines
// LOG_UNIT before including this header.
#ifndef LOG_UNIT
#define LOG_UNIT ::corvane::unit_name(__FILE__)
#endif

#define LOG_AT(level, ...)                                                                  \
  do {                                                                                      \
    if (::corvane::Logger::instance().enabled(level))                                       \
      ::corvane::log_record(level, ::corvane::Origin{LOG_UNIT, __func__, __LINE__}, __VA_ARGS__); \
  } while (false)
#define LOG_DEBUG(...) LOG_AT(::corvane::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::corvane::Level::Info, __VA_ARGS__)
#define LOG_WARNING(...) LOG_AT(::corvane::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(::corvane::Level::Error, __VA_ARGS__)
