// What each non-blocking call started, kept until a wait or test completes its request, so that the completion's
// record can name the peer, tag and size that the request handle no longer shows.
//
// A handle alone does not name a request: the MPI library hands out one shared, already completed request for
// every send that finished at once. So a request is known by its handle and by the address of the application's
// variable that received it; a completion that shows another address (the application copied the handle) takes
// the oldest request with that handle. A persistent request keeps its handle across its completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace corvane::zvmpi {

struct RequestInfo {
  std::string_view call{};    // "MPI_Irecv", "MPI_Ibarrier", "MPI_Send_init"
  std::optional<int> peer{};  // none for a collective
  std::optional<int> tag{};   // none for a collective
  std::optional<int> comm{};  // none when the start could not tell it (a matched message's, an unknown window's)
  std::optional<std::int64_t> bytes{};  // a receive's: what the buffer holds; its completion tells what arrived
  bool receive = false;
  // Made by an _init call: it outlives each completion and is only forgotten when freed.
  bool persistent = false;
};

class RequestTable {
 public:
  // Beyond this many open requests new ones go untracked: an application that never completes its requests must
  // not make the table grow without end.
  static constexpr std::size_t MAX_TRACKED = 1 << 16;

  RequestTable() : requests_(&nodes_) { requests_.reserve(256); }

  // handle: the request; slot: where the application keeps it. The same pair seen again replaces what was kept:
  // the MPI library reuses the handles of completed requests.
  void remember(const void* handle, const void* slot, const RequestInfo& info);
  std::optional<RequestInfo> find(const void* handle, const void* slot) const;
  // find and forget in one step; a persistent request is found and kept, since MPI_Start makes it active again.
  std::optional<RequestInfo> take(const void* handle, const void* slot);
  void forget(const void* handle, const void* slot);
  std::size_t size() const;

 private:
  struct Entry {
    const void* slot;
    std::uint64_t order;
    RequestInfo info;
  };
  using Map = std::pmr::unordered_multimap<const void*, Entry>;

  Map::const_iterator locate(const void* handle, const void* slot) const;

  mutable std::mutex mutex_;
  // The entries' memory, kept for the next requests when they are forgotten: a program that starts and completes
  // requests in a loop makes no allocation after its first ones.
  std::pmr::unsynchronized_pool_resource nodes_;
  Map requests_;
  std::uint64_t next_order_ = 0;
};

}  // namespace corvane::zvmpi
