/*
 * Stores texts in a deque beside a running byte total, so both limits are checked without walking
 * the texts. Both ways of appending evict from the front through make_room_locked, which needs
 * lock_ held, and drops_to_report later turns the growth of dropped_ into occasional reports.
 */
#include "relay/text_list.h"

namespace corvane {

void TextList::make_room_locked(std::size_t size, std::vector<std::string>& freed) {
  // Callers have ruled out a size above max_bytes_, so emptying the list is enough at worst. With
  // a 10-byte limit, texts of 4 and 5 bytes and a new one of 3, only the first goes.
  while (!texts_.empty() && (texts_.size() >= max_texts_ || bytes_ + size > max_bytes_)) {
    bytes_ -= texts_.front().size();
    freed.push_back(std::move(texts_.front()));
    texts_.pop_front();
    ++dropped_;
  }
}

void TextList::append(std::string text) {
  std::vector<std::string> freed;
  std::lock_guard guard(lock_);
  // Such a text could not fit even in an empty list, so it must not evict others.
  if (max_texts_ == 0 || text.size() > max_bytes_) {
    ++dropped_;
    return;
  }
  make_room_locked(text.size(), freed);
  bytes_ += text.size();
  texts_.push_back(std::move(text));
}

void TextList::append_all(const std::vector<std::string_view>& texts, std::uint64_t skipped) {
  // A removed text lends its room to the next new one where it fits. Destroyed after the guard below: the rest is
  // freed without the lock.
  std::vector<std::string> freed;
  std::lock_guard guard(lock_);
  // Five texts with max_texts_ at 3 give 2: the first two are only counted.
  std::size_t first_kept = texts.size() > max_texts_ ? texts.size() - max_texts_ : 0;
  dropped_ += first_kept + skipped;
  for (std::size_t i = first_kept; i < texts.size(); ++i) {
    std::string_view text = texts[i];
    if (text.size() > max_bytes_) {
      ++dropped_;
      continue;
    }
    make_room_locked(text.size(), freed);
    std::string room;
    if (!freed.empty() && room_fits(freed.back(), text.size())) {
      room = std::move(freed.back());
      freed.pop_back();
    }
    room.assign(text);
    bytes_ += room.size();
    texts_.push_back(std::move(room));
  }
}

std::size_t TextList::size() const {
  std::lock_guard guard(lock_);
  return texts_.size();
}

std::optional<std::string> TextList::take_newest() {
  std::lock_guard guard(lock_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.back());
  texts_.pop_back();
  bytes_ -= text.size();
  return text;
}

std::uint64_t TextList::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

std::uint64_t TextList::drops_to_report(Clock::time_point now,
                                        Clock::duration period) {
  std::lock_guard guard(lock_);
  if (dropped_ == reported_) return 0;
  // Drops held back here stay in the difference and are reported later.
  if (last_report_ && now - *last_report_ < period) return 0;
  last_report_ = now;
  std::uint64_t drops = dropped_ - reported_;
  reported_ = dropped_;
  return drops;
}

}  // namespace corvane
