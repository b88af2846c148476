#include "receiver/screen.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "receiver/picture_file.h"
#include "receiver/table.h"
#include "startup/escape.h"

namespace corvane::receiver {

namespace {

// Graphviz lays the picture out in the main thread: at most once in this many redraws.
constexpr int REDRAWS_PER_PICTURE = 4;
const char* const CLEAR_SCREEN = "\x1b[H\x1b[2J";

}  // namespace

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Escape codes only for a terminal: into a pipe or a file, --table prints each new state of the table in turn.
Screen::Screen(Ledger& ledger, const Options& options, std::string heading)
    : ledger_(ledger),
      dot_path_(options.dot_path),
      heading_(std::move(heading)),
      terminal_(::isatty(STDOUT_FILENO) == 1),
      table_(options.display == Display::Table || (options.display == Display::Auto && terminal_)) {}

void Screen::begin() {
  if (table_) return;
  for (std::size_t start = 0; start < heading_.size();) {
    std::size_t end = std::min(heading_.find('\n', start), heading_.size());
    print(escape_for_terminal(std::string_view(heading_).substr(start, end - start)) + "\n");
    start = end + 1;
  }
}

void Screen::redraw() {
  if (table_) {
    std::size_t version = ledger_.version();
    if (version != drawn_) {
      print((terminal_ ? CLEAR_SCREEN : "\n") + render_table(ledger_.summary(), heading_));
      drawn_ = version;
    }
    ledger_.take_lines();  // the table says it all: the lines would only pile up
  } else {
    for (const auto& line : ledger_.take_lines()) print(line + "\n");
  }
  if (++redraws_ % REDRAWS_PER_PICTURE == 0) draw_picture();
}

void Screen::finish() {
  draw_picture();
  if (table_) {
    print((terminal_ ? CLEAR_SCREEN : "\n") + render_table(ledger_.summary(), heading_));
  } else {
    for (const auto& line : ledger_.take_lines()) print(line + "\n");
    print("\n" + render_table(ledger_.summary(), heading_));
  }
}

void Screen::draw_picture() {
  std::size_t version = ledger_.version();
  if (dot_path_.empty() || version == pictured_) return;
  pictured_ = version;
  std::string error;
  if (!write_picture(dot_path_, ledger_.pictures(), error) && !picture_failed_) {
    picture_failed_ = true;
    std::fprintf(stderr, "corvane_receiver: %s\n", error.c_str());
  }
}

}  // namespace corvane::receiver
