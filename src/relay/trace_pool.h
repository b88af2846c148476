// The bounded pool of group traces waiting for the report loop: a fixed ring that drops its oldest text when full.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

class TracePool {
 public:
  explicit TracePool(std::size_t max_len);

  void append(std::string element);
  // Appends the texts in their order as one operation: the lock is taken once, and what they push out of a full
  // pool is freed after it has been released.
  void append_all(std::vector<std::string> elements);
  std::size_t capacity() const { return ring_.size(); }
  std::string pop();  // the oldest text, or the empty text when the pool is empty
  std::size_t size() const;

 private:
  void append_locked(std::string& element);  // leaves in element what it pushed out of a full pool
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  mutable std::mutex lock_;
};

}  // namespace corvane
