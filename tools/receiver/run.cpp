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
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "receiver/identity.h"
#include "receiver/ledger.h"
#include "receiver/table.h"
#include "startup/fd.h"
#include "testserver/corvane_server.h"

namespace corvane::receiver {

namespace {

constexpr long REDRAW_NANOSECONDS = 250'000'000;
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

// Appends whole lines with one write each, so that lines of concurrent posts never interleave.
class JsonLines {
 public:
  bool open(const std::string& path) {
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
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  Fd fd_;
  std::mutex mutex_;
};

std::string url_of(const std::string& address, int port) {
  bool ipv6 = address.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

bool write_port_file(const std::string& path, int port) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return ::rename(temporary.c_str(), path.c_str()) == 0;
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
  testing::ServerOptions server_options;
  server_options.bind_address = options.address;
  server_options.port = options.port;
  server_options.ca = identity->ca;
  server_options.server_credential = identity->server;
  server_options.keep_requests = false;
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
  if (!options.port_file.empty() && !write_port_file(options.port_file, server->port())) {
    std::fprintf(stderr, "corvane_receiver: cannot write %s\n", options.port_file.c_str());
    return 1;
  }

  const std::string heading = "corvane receiver at " + url_of(options.address, server->port()) + "  (CA " +
                              (identity->made_ca ? "made" : "reused") + ", written to " + ca_path + ")";
  bool table = options.display == Display::Table || (options.display == Display::Auto && ::isatty(STDOUT_FILENO));
  if (!table) print(heading + "\n");
  std::size_t drawn = static_cast<std::size_t>(-1);
  const timespec tick{0, REDRAW_NANOSECONDS};
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  while (true) {
    if (table) {
      std::size_t version = ledger.version();
      if (version != drawn) {
        print(CLEAR_SCREEN + render_table(ledger.summary(), heading));
        drawn = version;
      }
    } else {
      for (const auto& line : ledger.take_lines()) print(line + "\n");
    }
    int signal = ::sigtimedwait(&ending, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  server.reset();  // joins every connection thread: nothing is filed after this
  if (table) {
    print(CLEAR_SCREEN + render_table(ledger.summary(), heading));
  } else {
    for (const auto& line : ledger.take_lines()) print(line + "\n");
    print("\n" + render_table(ledger.summary(), heading));
  }
  return 0;
}

int show(const Options& options) {
  std::ifstream in(options.show_path);
  if (!in) {
    std::fprintf(stderr, "corvane_receiver: cannot read %s\n", options.show_path.c_str());
    return 1;
  }
  Ledger ledger;
  std::size_t skipped = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (auto arrival = Ledger::from_json_line(line)) {
      ledger.record(*arrival);
    } else if (!line.empty()) {
      ++skipped;
    }
  }
  std::string heading = "corvane receiver: what " + options.show_path + " holds";
  if (skipped > 0) heading += " (" + std::to_string(skipped) + " lines that are no post skipped)";
  print(render_table(ledger.summary(), heading));
  return 0;
}

}  // namespace corvane::receiver
