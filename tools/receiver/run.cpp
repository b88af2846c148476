// The main thread owns the terminal: connection threads only file posts in the ledger and append JSON lines, and the
// main thread draws what the ledger holds between waits for SIGINT and SIGTERM, which stay blocked in every thread.
#include "receiver/run.h"

#include <pthread.h>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "receiver/dot_picture.h"
#include "receiver/identity.h"
#include "receiver/json_lines.h"
#include "receiver/ledger.h"
#include "receiver/page.h"
#include "receiver/picture_file.h"
#include "receiver/screen.h"
#include "receiver/table.h"
#include "shared/files.h"
#include "testserver/corvane_server.h"

namespace corvane::receiver {

namespace {

constexpr long REDRAW_NANOSECONDS = 250'000'000;

int failed(const std::string& error) {
  std::fprintf(stderr, "corvane_receiver: %s\n", error.c_str());
  return 1;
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

std::string url_of(const std::string& address, int port) {
  bool ipv6 = address.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

sigset_t signals_of(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int number : numbers) sigaddset(&set, number);
  return set;
}

// The page answers its GETs; every other request is a post, filed in the ledger and appended to the JSON lines.
// Nothing, with the reason in error, when the server cannot start.
std::unique_ptr<testing::CorvaneTestServer> start_server(const Options& options, const Identity& identity, Page& page,
                                                         Ledger& ledger, JsonLines& json, std::string& error) {
  testing::ServerOptions server_options;
  server_options.bind_address = options.address;
  server_options.port = options.port;
  server_options.ca = identity.ca;
  server_options.server_credential = identity.server;
  server_options.keep_requests = false;
  server_options.answer = [&page](const testing::RecordedRequest& request) { return page.answer(request); };
  server_options.on_request = [&ledger, &json](const testing::RecordedRequest& request) {
    Arrival arrival{now_text(), request.connection, request.path, request.body, request.peer_address};
    json.append(Ledger::json_line(arrival));
    ledger.record(arrival);
  };
  try {
    return std::make_unique<testing::CorvaneTestServer>(options.root + "/solvarin", server_options);
  } catch (const std::exception& failure) {
    error = failure.what();
    return nullptr;
  }
}

std::string heading_of(const Options& options, const Identity& identity, int port, const std::string& token) {
  const std::string url = url_of(options.address, port);
  return "corvane receiver at " + url + "  (CA " + (identity.made_ca ? "made" : "reused") + ", written to " +
         options.root + "/solvarin/ca.pem)\n  live page: " + url + "?token=" + token +
         (options.dot_path.empty() ? "" : "\n  picture: " + svg_path_of(options.dot_path));
}

// Draws until SIGINT or SIGTERM comes.
void draw_until_ended(Screen& screen) {
  const sigset_t ending = signals_of({SIGINT, SIGTERM});
  const timespec tick{0, REDRAW_NANOSECONDS};
  while (true) {
    screen.redraw();
    int signal = ::sigtimedwait(&ending, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) return;
  }
}

}  // namespace

int serve(const Options& options) {
  std::string error;
  auto identity = load_or_make_identity(options.state_dir, options.address, error);
  if (!identity) return failed(error);
  JsonLines json;
  if (!options.json_path.empty() && !json.open(options.json_path, error)) return failed(error);
  // Before any thread exists, so that every thread inherits the mask and the signals wait for sigtimedwait.
  // SIGPIPE must not end the serving when the terminal's reader goes away.
  const sigset_t blocked = signals_of({SIGINT, SIGTERM, SIGPIPE});
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  Ledger ledger;
  Page page(ledger, Page::new_token());
  if (page.token().empty()) return failed("no random token for the page could be made");
  std::unique_ptr<testing::CorvaneTestServer> server = start_server(options, *identity, page, ledger, json, error);
  if (!server) return failed(error);
  if (!options.port_file.empty() &&
      !tools::write_whole_file(options.port_file, std::to_string(server->port()) + "\n", 0644, error)) {
    return failed(error);
  }
  Screen screen(ledger, options, heading_of(options, *identity, server->port(), page.token()));
  screen.begin();
  draw_until_ended(screen);
  server.reset();  // joins every connection thread: nothing is filed after this
  screen.finish();
  return 0;
}

int show(const Options& options) {
  Ledger ledger;
  std::size_t skipped = 0;
  std::string error;
  auto each_line = [&](const std::string& line) {
    if (auto arrival = Ledger::from_json_line(line)) {
      ledger.record(*arrival);
      ledger.take_lines();  // only the table is shown: the lines of a long file would pile up
    } else if (!line.empty()) {
      ++skipped;
    }
  };
  if (!tools::read_lines(options.show_path, each_line, error)) {
    return failed("cannot read " + options.show_path + ": " + error);
  }
  std::string heading = "corvane receiver: what " + options.show_path + " holds";
  if (skipped > 0) heading += " (" + std::to_string(skipped) + " lines that are no post skipped)";
  print(render_table(ledger.summary(), heading));
  if (!options.dot_path.empty()) {
    if (!write_picture(options.dot_path, ledger.pictures(), error)) return failed(error);
    print("picture: " + options.dot_path + ", " + svg_path_of(options.dot_path) + "\n");
  }
  return 0;
}

}  // namespace corvane::receiver
