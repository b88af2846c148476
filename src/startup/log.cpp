// A small logger of our own: the layout needs a process-wide thread counter, the origin without class names and
// the bare pre-configuration lines on standard error, which no logging library gives without bending it further
// than these hundred lines.
#include "startup/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "startup/fd.h"

namespace corvane {

struct Logger::Output {
  Output(Fd file, int target, Level level) : owned(std::move(file)), fd(target), threshold(level) {}
  Fd owned;  // the log file; empty for the console
  // Kept apart from owned because the console's descriptor is written to here but must not be
  // closed with the output.
  int fd;
  Level threshold;
  std::mutex lock;
};

namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

std::atomic<unsigned> thread_counter{0};
thread_local std::string thread_name = "MainThread";  // every thread the agent starts names itself first

std::mutex stderr_lock;

void diagnostic(const char* what) {
  std::string line = std::string("agent: log record dropped: ") + what + "\n";
  std::lock_guard guard(stderr_lock);
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// With arguments, each "%s" takes the next one and any other "%" stands as it is; the counts must
// match, so "%s of %s" with one argument gives false and leaves out half filled. Without arguments
// the template is copied whole, "%s" included.
bool fill_template(std::string_view tmpl, const std::vector<std::string>& args, std::string& out) {
  out.clear();
  if (args.empty()) {
    out.assign(tmpl);
    return true;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      if (next == args.size()) return false;
      out += args[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return next == args.size();
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, long pid, std::string_view thread,
                        const Origin& origin, std::string_view message) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  // floor rounds towards the past, so the milliseconds stay within 0 to 999 even before the epoch:
  // -0.5 s splits into -1 s and 500 ms.
  auto secs = floor<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string line;
  line.reserve(96 + message.size());
  line.append("[").append(stamp).append("] [").append(level_name(level)).append("] [processID:");
  line.append(std::to_string(pid)).append("] [").append(thread).append("] [");
  line.append(origin.unit).append(":").append(origin.function).append(":").append(std::to_string(origin.line));
  line.append("] ").append(message);
  return line;
}

// The counter is raised before it is read, so the first name is "Thread-1", and two threads asking
// at once get different numbers.
std::string next_thread_name() { return "Thread-" + std::to_string(++thread_counter); }
void set_current_thread_name(std::string name) { thread_name = std::move(name); }
const std::string& current_thread_name() { return thread_name; }

Logger::Logger() = default;

Logger::~Logger() = default;

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

bool Logger::configure(int directory, const std::string& name, bool debug, bool new_file) {
  // 0644: the mask can only take bits away, so nobody but the owner can ever write the log.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (new_file ? O_EXCL : 0);
  Fd file(::openat(directory, name.c_str(), flags, 0644));
  // The file is opened before any output is added, so a failure changes nothing: a logger not yet
  // configured goes on with bare lines on standard error.
  if (!file) return false;
  if (debug) outputs_.push_back(std::make_unique<Output>(Fd(), STDOUT_FILENO, Level::Debug));
  // Read the number before the move, which empties file.
  int fd = file.get();
  outputs_.push_back(std::make_unique<Output>(std::move(file), fd, debug ? Level::Debug : Level::Info));
  configured_ = true;
  lowest_level_.store(static_cast<int>(debug ? Level::Debug : Level::Info), std::memory_order_relaxed);
  return true;
}

void Logger::write(Level level, const Origin& origin, std::string_view tmpl, const std::vector<std::string>& args) {
  if (!configured_) {
    if (level < Level::Warning) return;
    std::string message;
    // This must come before the guard below: diagnostic takes stderr_lock itself, and the mutex is
    // not recursive.
    if (!fill_template(tmpl, args, message)) return diagnostic("arguments do not fit the template");
    message += '\n';
    std::lock_guard guard(stderr_lock);
    write_all(STDERR_FILENO, message.data(), message.size());
    return;
  }
  std::string message;
  bool filled = fill_template(tmpl, args, message);
  // Read once, so that the console and the file show the same stamp for a record.
  auto when = clock_->wall_now();
  for (auto& output : outputs_) {
    if (level < output->threshold) continue;
    // Tested behind the threshold, so a record that no output wants is dropped without a
    // diagnostic, while a wanted one is reported once for each output that wants it.
    if (!filled) {
      diagnostic("arguments do not fit the template");
      continue;
    }
    std::string line = format_line(when, level, ::getpid(), thread_name, origin, message);
    line += '\n';
    // Held for the whole line, since write_all may need several writes and another thread's record
    // could land between them.
    std::lock_guard guard(output->lock);
    if (!write_all(output->fd, line.data(), line.size())) diagnostic(std::strerror(errno));
  }
}

bool config_logging(const std::string& file_path, bool debug) {
  // AT_FDCWD makes a relative path start at the working directory; an existing file is continued.
  return Logger::instance().configure(AT_FDCWD, file_path, debug, false);
}

bool config_logging_new(int directory, const std::string& name, bool debug) {
  // The last argument adds O_EXCL, so a name that already exists gives false instead of being
  // appended to.
  return Logger::instance().configure(directory, name, debug, true);
}

}  // namespace corvane
