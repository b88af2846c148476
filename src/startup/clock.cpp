#include "startup/clock.h"

#include <condition_variable>
#include <mutex>

namespace corvane {

bool Clock::sleep(std::chrono::milliseconds length, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock guard(lock);
  // Nothing notifies but the stop request, which the wait itself listens for.
  woken.wait_for(guard, stop, length, [] { return false; });
  return !stop.stop_requested();
}

Clock& Clock::real() {
  static Clock clock;
  return clock;
}

}  // namespace corvane
