// The communicator each window and file was made over, remembered at its constructor or open and forgotten at its
// free or close, so that the records of calls on a window or file name the group whose ranks wait together.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace corvane::zvmpi {

class OwnerComms {
 public:
  // Beyond this many open windows and files new ones go unnamed: one that is never freed must not make the table
  // grow without end.
  static constexpr std::size_t MAX_TRACKED = 4096;

  // The same handle seen again replaces what was kept: the MPI library reuses the handles of freed objects.
  void remember(const void* handle, int comm);
  std::optional<int> find(const void* handle) const;
  void forget(const void* handle);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, int> comms_;
};

// The one table of the process: windows and files outlive any one call's wrapper.
OwnerComms& owner_comms();

}  // namespace corvane::zvmpi
