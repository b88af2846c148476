// Text that came in over the relay socket, made fit for the log: how much of it an error line shows (escaped with
// escape_for_log), and a limit on how often a line may repeat.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "startup/clock.h"
#include "startup/escape.h"

namespace corvane {

// The shown part of a relayed text in an error line: a few hundred characters at most; the line gives the length.
inline constexpr std::size_t SHOWN_TEXT_SIZE = 300;

// Lets through at most `lines` lines in each period and counts the others, which the owner reports once the
// period is over. For the one thread that writes a given kind of line: it holds no lock.
class RepeatLimit {
 public:
  RepeatLimit(std::size_t lines, Clock::duration period) : lines_(lines), period_(period) {}

  // Whether a line may be written now; when not, it is counted as held back.
  bool allow(Clock::time_point now);
  // The lines held back in a period that has ended, given once; 0 while the period runs or when none were.
  std::uint64_t held_back(Clock::time_point now);

 private:
  void roll(Clock::time_point now);
  std::size_t lines_;
  Clock::duration period_;
  Clock::time_point period_start_{};
  bool started_ = false;
  std::size_t written_ = 0;
  std::uint64_t held_ = 0;        // in the running period
  std::uint64_t held_ended_ = 0;  // in periods that have ended, not yet given
};

}  // namespace corvane
