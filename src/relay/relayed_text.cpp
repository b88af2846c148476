/*
 * Limits lines by fixed periods without a timer: each call first rolls the period, which restarts
 * at that call's time once it has run out.
 */
#include "relay/relayed_text.h"

namespace corvane {

void RepeatLimit::roll(Clock::time_point now) {
  if (started_ && now - period_start_ < period_) return;
  started_ = true;
  period_start_ = now;
  written_ = 0;
  // Added, not assigned: counts of earlier periods may still be uncollected.
  held_ended_ += held_;
  held_ = 0;
}

bool RepeatLimit::allow(Clock::time_point now) {
  roll(now);
  if (written_ < lines_) {
    ++written_;
    return true;
  }
  ++held_;
  return false;
}

std::uint64_t RepeatLimit::held_back(Clock::time_point now) {
  roll(now);
  std::uint64_t held = held_ended_;
  held_ended_ = 0;
  return held;
}

}  // namespace corvane
