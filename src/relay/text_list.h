// An ordered list of texts shared between relay connection threads (append at the back) and one taker, bounded in
// texts and in bytes: when full, the oldest texts make room and are counted. One lock, held for one operation only;
// what a full list pushes out is freed after the lock has been released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/clock.h"

namespace corvane {

// Whether the room of a text being replaced is fit for a new text of `size` bytes. Reusing it spares an allocation
// and a free per text; a room far beyond the new text (over 4 KiB and more than twice the text) is given up
// instead, so that a container's memory follows what it holds.
inline bool room_fits(const std::string& room, std::size_t size) {
  constexpr std::size_t KEPT_ROOM = 4096;
  return room.capacity() <= KEPT_ROOM || room.capacity() / 2 <= size;
}

class TextList {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();
  explicit TextList(std::size_t max_texts = UNBOUNDED, std::size_t max_bytes = UNBOUNDED)
      : max_texts_(max_texts), max_bytes_(max_bytes) {}

  void append(std::string text);
  // Appends copies of the texts in their order as one operation. Texts that newer ones of the same call would push
  // straight out again are counted as dropped without being stored; so are `skipped` texts that the caller left
  // out for that reason (it may leave out all but the last capacity() of a message). A full list writes each
  // new text into the room of the one it pushes out, so that it takes a burst of records without allocating.
  void append_all(const std::vector<std::string_view>& texts, std::uint64_t skipped = 0);
  std::size_t capacity() const { return max_texts_; }
  std::size_t size() const;
  // The newest text, taken from the back.
  std::optional<std::string> take_newest();

  // How many texts a full list has dropped in all.
  std::uint64_t dropped() const;
  // The drops since the last report, when there are any and the last report is at least `period` old; 0
  // otherwise. The taker calls it once a pass and logs what it gives.
  std::uint64_t drops_to_report(Clock::time_point now,
                                Clock::duration period = std::chrono::minutes(1));

 private:
  // Makes room for one text of `size` bytes; moves what it removes into `freed`.
  void make_room_locked(std::size_t size, std::vector<std::string>& freed);

  std::size_t max_texts_;
  std::size_t max_bytes_;
  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;
  std::optional<Clock::time_point> last_report_;
  mutable std::mutex lock_;
};

}  // namespace corvane
