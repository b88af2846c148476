// The time that the agent's loops, waits, line limits and log stamps go by, behind one small interface: the real
// clock reads the steady (and, for stamps, the calendar) clock and sleeps; a test's clock lets time pass at once.
#pragma once

#include <chrono>
#include <stop_token>

namespace corvane {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const { return std::chrono::steady_clock::now(); }
  // The calendar time that log lines are stamped with; never used to measure a wait.
  virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
  // Lets length pass on the calling thread, or less once stop is requested. Gives false when stop was requested.
  virtual bool sleep(std::chrono::milliseconds length, std::stop_token stop = {});

  // The real clock, one for the process; it keeps no state.
  static Clock& real();
};

}  // namespace corvane
