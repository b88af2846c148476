/*
 * Gathers requests and handshake counts from several threads and lets a test read them or wait for
 * them with a time limit. Writers change the data under lock_ and then signal changed_, which both
 * waits share.
 */
#include "testserver/recording.h"

namespace corvane::testing {

void Recording::add(RecordedRequest request) {
  std::lock_guard guard(lock_);
  requests_.push_back(std::move(request));
  // Wakes all, since waiters may be waiting for different counts and each must test its own.
  changed_.notify_all();
}

void Recording::count_handshake() {
  std::lock_guard guard(lock_);
  ++handshakes_;
  changed_.notify_all();
}

void Recording::count_failed_handshake() {
  std::lock_guard guard(lock_);
  ++failed_handshakes_;
  changed_.notify_all();
}

std::vector<RecordedRequest> Recording::requests() const {
  std::lock_guard guard(lock_);
  // The copy is made under the lock, so the caller can walk it while requests are still being
  // added.
  return requests_;
}

std::size_t Recording::handshakes() const {
  std::lock_guard guard(lock_);
  return handshakes_;
}

std::size_t Recording::failed_handshakes() const {
  std::lock_guard guard(lock_);
  return failed_handshakes_;
}

bool Recording::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // Returns the condition's last value: true at once if count is already reached, false after the
  // timeout.
  return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

bool Recording::wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return failed_handshakes_ >= count; });
}

}  // namespace corvane::testing
