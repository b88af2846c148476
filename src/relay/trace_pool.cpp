#include "relay/trace_pool.h"

#include "relay/text_list.h"

namespace corvane {

TracePool::TracePool(std::size_t max_len) : ring_(max_len) {}

void TracePool::append(std::string element) {
  std::lock_guard guard(lock_);
  append_locked(element);
}

void TracePool::append_all(std::string_view prefix, const std::vector<std::string_view>& pieces) {
  // A slot whose room does not fit the new text (a long text had been there) gives it up, to be freed after the
  // lock: no large block is unmapped while the lock is held.
  std::vector<std::string> freed;
  {
    std::lock_guard guard(lock_);
    if (ring_.empty()) return;
    for (std::string_view piece : pieces) {
      std::string& slot = next_slot_locked();
      if (!room_fits(slot, prefix.size() + piece.size())) freed.push_back(std::move(slot));
      slot.assign(prefix).append(piece);
    }
  }
}

std::string& TracePool::next_slot_locked() {
  if (count_ == ring_.size()) {
    std::string& oldest = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    return oldest;
  }
  return ring_[(head_ + count_++) % ring_.size()];
}

void TracePool::append_locked(std::string& element) {
  // Full: the newest takes the place of the oldest, which goes back to the caller to be freed.
  if (!ring_.empty()) next_slot_locked().swap(element);
}

std::optional<std::string> TracePool::pop() {
  std::lock_guard guard(lock_);
  if (count_ == 0) return std::nullopt;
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
