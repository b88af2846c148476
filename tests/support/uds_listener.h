// A plain listening Unix socket standing where a local master's relay socket would be: the tests see exactly the
// bytes an agent writes to it.
#pragma once

#include <chrono>
#include <string>

#include "startup/fd.h"

namespace corvane::testing {

class UdsListener {
 public:
  explicit UdsListener(const std::string& path);  // throws std::runtime_error

  // Accepts one connection; false when none came before the deadline.
  bool accept(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Reads from the accepted connection until at least `size` bytes or the peer's end or the deadline.
  std::string read_at_least(std::size_t size, std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Reads whatever arrives until the text ends with `suffix`, the peer's end, or the deadline.
  std::string read_until_suffix(const std::string& suffix,
                                std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  Fd listener_;
  Fd connection_;
};

}  // namespace corvane::testing
