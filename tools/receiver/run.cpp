// The main thread owns the terminal: connection threads only file posts in the ledger and append JSON lines, and the
// main thread draws what the ledger holds between waits for SIGINT and SIGTERM, which stay blocked in every thread.
#include "receiver/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "receiver/dot_picture.h"
#include "receiver/identity.h"
#include "receiver/ledger.h"
#include "receiver/page.h"
#include "receiver/svg_picture.h"
#include "receiver/table.h"
#include "startup/escape.h"
#include "startup/fd.h"
#include "testserver/corvane_server.h"

namespace corvane::receiver {

namespace {

constexpr long REDRAW_NANOSECONDS = 250'000'000;
// Graphviz lays the picture out in the main thread: at most once in this many redraws.
constexpr int REDRAWS_PER_PICTURE = 4;
const char* const CLEAR_SCREEN = "\x1b[H\x1b[2J";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string now_text() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
  return text;
}

// Appends whole lines with one write each, so that lines of concurrent posts never interleave. The first failed
// write is reported on standard error with its reason; the posts still show.
class JsonLines {
 public:
  bool open(const std::string& path) {
    path_ = path;
    fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return static_cast<bool>(fd_);
  }
  void append(const std::string& line) {
    if (!fd_) return;
    std::string text = line + "\n";
    std::lock_guard guard(mutex_);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!failed_) {
          failed_ = true;
          std::fprintf(stderr, "corvane_receiver: cannot write %s: %s\n", path_.c_str(),
                       n < 0 ? std::strerror(errno) : "nothing written");
        }
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  Fd fd_;
  std::mutex mutex_;
  bool failed_ = false;
};

std::string url_of(const std::string& address, int port) {
  bool ipv6 = address.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

// Through a temporary file and a rename, so that a script or a viewer polling for the file never reads half of it.
// The reason of a failure, empty on success.
std::string write_whole_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return "cannot write " + temporary + ": " + std::strerror(errno);
  if (!write_all(fd.get(), text.data(), text.size())) return "cannot write " + temporary + ": " + std::strerror(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
  }
  return "";
}

// The picture as DOT at dot_path and as SVG beside it; the reason of a failure, empty on success. Without a stuck
// rank both say so, so that a picture of an earlier run never stands for this one.
std::string write_picture(const std::string& dot_path, const std::vector<TaskPicture>& pictures) {
  const std::string dot = dot_of(pictures);
  if (std::string failure = write_whole_file(dot_path, dot); !failure.empty()) return failure;
  std::string error;
  std::optional<std::string> svg = svg_of(dot, error);
  if (!svg) return error;
  return write_whole_file(svg_path_of(dot_path), *svg);
}

// Calls each_line with every line of the file, as it reads; the reason when the file cannot be read, else empty (a
// directory opens, and fails only at the first read).
template <class EachLine>
std::string read_lines(const std::string& path, EachLine each_line) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::strerror(errno);
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      each_line(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) each_line(pending);
  return "";
}

// SIGINT and SIGTERM end the serving; SIGPIPE must not end it when the terminal's reader goes away.
sigset_t blocked_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

int serve(const Options& options) {
  std::string error;
  auto identity = load_or_make_identity(options.state_dir, options.address, error);
  if (!identity) {
    std::fprintf(stderr, "corvane_receiver: %s\n", error.c_str());
    return 1;
  }
  JsonLines json;
  if (!options.json_path.empty() && !json.open(options.json_path)) {
    std::fprintf(stderr, "corvane_receiver: cannot open %s: %s\n", options.json_path.c_str(), std::strerror(errno));
    return 1;
  }
  // Before any thread exists, so that every thread inherits the mask and the signals wait for sigtimedwait.
  sigset_t signals = blocked_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Ledger ledger;
  Page page(ledger, Page::new_token());
  if (page.token().empty()) {
    std::fprintf(stderr, "corvane_receiver: no random token for the page could be made\n");
    return 1;
  }
  testing::ServerOptions server_options;
  server_options.bind_address = options.address;
  server_options.port = options.port;
  server_options.ca = identity->ca;
  server_options.server_credential = identity->server;
  server_options.keep_requests = false;
  server_options.answer = [&page](const testing::RecordedRequest& request) { return page.answer(request); };
  server_options.on_request = [&ledger, &json](const testing::RecordedRequest& request) {
    Arrival arrival{now_text(), request.connection, request.path, request.body, request.peer_address};
    json.append(Ledger::json_line(arrival));
    ledger.record(arrival);
  };
  const std::string ca_path = options.root + "/solvarin/ca.pem";
  std::unique_ptr<testing::CorvaneTestServer> server;
  try {
    server = std::make_unique<testing::CorvaneTestServer>(options.root + "/solvarin", server_options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "corvane_receiver: %s\n", failure.what());
    return 1;
  }
  if (!options.port_file.empty()) {
    if (std::string failure = write_whole_file(options.port_file, std::to_string(server->port()) + "\n");
        !failure.empty()) {
      std::fprintf(stderr, "corvane_receiver: %s\n", failure.c_str());
      return 1;
    }
  }

  const std::string url = url_of(options.address, server->port());
  const std::string heading = "corvane receiver at " + url + "  (CA " + (identity->made_ca ? "made" : "reused") +
                              ", written to " + ca_path + ")\n  live page: " + url + "?token=" + page.token() +
                              (options.dot_path.empty() ? "" : "\n  picture: " + svg_path_of(options.dot_path));
  // Escape codes only for a terminal: into a pipe or a file, --table prints each new state of the table in turn.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const std::string redraw = terminal ? CLEAR_SCREEN : "\n";
  bool table = options.display == Display::Table || (options.display == Display::Auto && terminal);
  if (!table) {
    for (std::size_t start = 0; start < heading.size();) {
      std::size_t end = std::min(heading.find('\n', start), heading.size());
      print(escape_for_terminal(std::string_view(heading).substr(start, end - start)) + "\n");
      start = end + 1;
    }
  }
  std::size_t drawn = static_cast<std::size_t>(-1);
  std::size_t pictured = static_cast<std::size_t>(-1);
  int redraws = 0;
  // The picture's first failure is told once; the serving goes on.
  bool picture_failed = false;
  auto draw_picture = [&] {
    std::size_t version = ledger.version();
    if (options.dot_path.empty() || version == pictured) return;
    pictured = version;
    std::string failure = write_picture(options.dot_path, ledger.pictures());
    if (!failure.empty() && !picture_failed) {
      picture_failed = true;
      std::fprintf(stderr, "corvane_receiver: %s\n", failure.c_str());
    }
  };
  const timespec tick{0, REDRAW_NANOSECONDS};
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  while (true) {
    if (table) {
      std::size_t version = ledger.version();
      if (version != drawn) {
        print(redraw + render_table(ledger.summary(), heading));
        drawn = version;
      }
      ledger.take_lines();  // the table says it all: the lines would only pile up
    } else {
      for (const auto& line : ledger.take_lines()) print(line + "\n");
    }
    if (++redraws % REDRAWS_PER_PICTURE == 0) draw_picture();
    int signal = ::sigtimedwait(&ending, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  server.reset();  // joins every connection thread: nothing is filed after this
  draw_picture();
  if (table) {
    print(redraw + render_table(ledger.summary(), heading));
  } else {
    for (const auto& line : ledger.take_lines()) print(line + "\n");
    print("\n" + render_table(ledger.summary(), heading));
  }
  return 0;
}

int show(const Options& options) {
  Ledger ledger;
  std::size_t skipped = 0;
  std::string failure = read_lines(options.show_path, [&](const std::string& line) {
    if (auto arrival = Ledger::from_json_line(line)) {
      ledger.record(*arrival);
      ledger.take_lines();  // only the table is shown: the lines of a long file would pile up
    } else if (!line.empty()) {
      ++skipped;
    }
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "corvane_receiver: cannot read %s: %s\n", options.show_path.c_str(), failure.c_str());
    return 1;
  }
  std::string heading = "corvane receiver: what " + options.show_path + " holds";
  if (skipped > 0) heading += " (" + std::to_string(skipped) + " lines that are no post skipped)";
  print(render_table(ledger.summary(), heading));
  if (!options.dot_path.empty()) {
    if (std::string unwritten = write_picture(options.dot_path, ledger.pictures()); !unwritten.empty()) {
      std::fprintf(stderr, "corvane_receiver: %s\n", unwritten.c_str());
      return 1;
    }
    print("picture: " + options.dot_path + ", " + svg_path_of(options.dot_path) + "\n");
  }
  return 0;
}

}  // namespace corvane::receiver
