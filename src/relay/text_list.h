// An ordered, unbounded list of texts shared between relay connection threads (append at the back) and one taker.
// One lock, held for one operation only.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class TextList {
 public:
  void append(std::string text) {
    std::lock_guard guard(lock_);
    texts_.push_back(std::move(text));
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return texts_.size();
  }
  // The newest text, taken from the back.
  std::optional<std::string> take_newest() {
    std::lock_guard guard(lock_);
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.back());
    texts_.pop_back();
    return text;
  }

 private:
  std::deque<std::string> texts_;
  mutable std::mutex lock_;
};

}  // namespace corvane
