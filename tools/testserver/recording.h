// What the test server saw, for the test to ask about and wait for from its own thread: the requests kept, the
// completed and the failed handshakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "testserver/http.h"

namespace corvane::testing {

class Recording {
 public:
  void add(RecordedRequest request);
  void count_handshake();
  void count_failed_handshake();

  std::vector<RecordedRequest> requests() const;
  std::size_t handshakes() const;
  std::size_t failed_handshakes() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::size_t handshakes_ = 0;
  std::size_t failed_handshakes_ = 0;
};

}  // namespace corvane::testing
