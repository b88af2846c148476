// What the serving receiver shows on standard output, drawn by the main thread only: on a terminal (or with
// --table) the table redrawn in place, else each post's line as it comes and the table at the end; and the picture
// file rewritten when the ledger has changed.
#pragma once

#include <cstddef>
#include <string>

#include "receiver/ledger.h"
#include "receiver/options.h"

namespace corvane::receiver {

// Written whole and flushed at once.
void print(const std::string& text);

class Screen {
 public:
  Screen(Ledger& ledger, const Options& options, std::string heading);

  // The heading, where the table does not show it.
  void begin();
  // One tick of the serving: what arrived since, and at times the picture.
  void redraw();
  // Once nothing more arrives: the last of it, and the table.
  void finish();

 private:
  void draw_picture();

  Ledger& ledger_;
  const std::string dot_path_;
  const std::string heading_;
  const bool terminal_;
  const bool table_;
  std::size_t drawn_ = static_cast<std::size_t>(-1);
  std::size_t pictured_ = static_cast<std::size_t>(-1);
  int redraws_ = 0;
  bool picture_failed_ = false;  // the picture's first failure is told once; the serving goes on
};

}  // namespace corvane::receiver
