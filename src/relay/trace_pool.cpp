#include "relay/trace_pool.h"

namespace corvane {

TracePool::TracePool(std::size_t max_len) : ring_(max_len) {}

void TracePool::append(std::string element) {
  std::lock_guard guard(lock_);
  append_locked(element);
}

void TracePool::append_all(std::vector<std::string> elements) {
  std::lock_guard guard(lock_);
  for (auto& element : elements) append_locked(element);
}

void TracePool::append_locked(std::string& element) {
  if (ring_.empty()) return;
  if (count_ == ring_.size()) {
    // Full: the newest takes the place of the oldest, which goes back to the caller to be freed.
    ring_[head_].swap(element);
    head_ = (head_ + 1) % ring_.size();
    return;
  }
  ring_[(head_ + count_) % ring_.size()].swap(element);
  ++count_;
}

std::string TracePool::pop() {
  std::lock_guard guard(lock_);
  if (count_ == 0) return {};
  std::string element = std::move(ring_[head_]);
  ring_[head_] = std::string();
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return element;
}

std::size_t TracePool::size() const {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace corvane
