/*
 * Remembers what started each pending request, in a map where one handle may have several entries,
 * told apart by slot. The public methods take the mutex and then search; locate takes no lock, so
 * its caller must hold the mutex for as long as it uses the iterator.
 */
#include "zvmpi/requests.h"

namespace corvane::zvmpi {

RequestTable::Map::const_iterator RequestTable::locate(const void* handle, const void* slot) const {
  auto [first, last] = requests_.equal_range(handle);
  auto oldest = requests_.end();
  for (auto it = first; it != last; ++it) {
    if (it->second.slot == slot) return it;
    // Without an exact slot the entry remembered first wins: with orders 3 and 5 under the handle,
    // 3 is returned.
    if (oldest == requests_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  return oldest;
}

void RequestTable::remember(const void* handle, const void* slot, const RequestInfo& info) {
  std::lock_guard lock(mutex_);
  auto [first, last] = requests_.equal_range(handle);
  for (auto it = first; it != last; ++it) {
    if (it->second.slot == slot) {
      // Replacing in place works even when the table is full; a new entry is then dropped.
      it->second = Entry{slot, next_order_++, info};
      return;
    }
  }
  if (requests_.size() < MAX_TRACKED) requests_.emplace(handle, Entry{slot, next_order_++, info});
}

std::optional<RequestInfo> RequestTable::find(const void* handle, const void* slot) const {
  std::lock_guard lock(mutex_);
  auto found = locate(handle, slot);
  if (found == requests_.end()) return std::nullopt;
  return found->second.info;
}

std::optional<RequestInfo> RequestTable::take(const void* handle, const void* slot) {
  std::lock_guard lock(mutex_);
  auto found = locate(handle, slot);
  if (found == requests_.end()) return std::nullopt;
  RequestInfo info = found->second.info;
  // A persistent request can be started again, so its entry stays until forget.
  if (!info.persistent) requests_.erase(found);
  return info;
}

void RequestTable::forget(const void* handle, const void* slot) {
  std::lock_guard lock(mutex_);
  auto found = locate(handle, slot);
  if (found != requests_.end()) requests_.erase(found);
}

std::size_t RequestTable::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace corvane::zvmpi
