// The bounded pool of group traces waiting for the report loop: a fixed ring that drops its oldest text when full.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TracePool {
 public:
  explicit TracePool(std::size_t max_len);

  void append(std::string element);
  // Appends prefix followed by each piece, in their order, as one operation. Each text is written into the room of
  // the one it pushes out of a full pool, so that a pool that keeps overflowing takes traces without allocating.
  void append_all(std::string_view prefix, const std::vector<std::string_view>& pieces);
  std::size_t capacity() const { return ring_.size(); }
  std::optional<std::string> pop();  // the oldest text; nothing when the pool is empty
  std::size_t size() const;

 private:
  void append_locked(std::string& element);  // leaves in element what it pushed out of a full pool
  std::string& next_slot_locked();           // the place of the next text, freed of the oldest when full
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  mutable std::mutex lock_;
};

}  // namespace corvane
