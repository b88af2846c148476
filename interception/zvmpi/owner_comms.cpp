#include "zvmpi/owner_comms.h"

namespace corvane::zvmpi {

void OwnerComms::remember(const void* handle, int comm) {
  std::lock_guard lock(mutex_);
  auto found = comms_.find(handle);
  if (found != comms_.end()) {
    found->second = comm;
  } else if (comms_.size() < MAX_TRACKED) {
    comms_.emplace(handle, comm);
  }
}

std::optional<int> OwnerComms::find(const void* handle) const {
  std::lock_guard lock(mutex_);
  auto found = comms_.find(handle);
  if (found == comms_.end()) return std::nullopt;
  return found->second;
}

void OwnerComms::forget(const void* handle) {
  std::lock_guard lock(mutex_);
  comms_.erase(handle);
}

std::size_t OwnerComms::size() const {
  std::lock_guard lock(mutex_);
  return comms_.size();
}

OwnerComms& owner_comms() {
  // Never destroyed: a thread of the application may still free a window while the process exits.
  static auto* table = new OwnerComms;
  return *table;
}

}  // namespace corvane::zvmpi
