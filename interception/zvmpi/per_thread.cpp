#include "zvmpi/per_thread.h"

namespace corvane::zvmpi::detail {

namespace {

// Destroyed when its thread ends, after the thread's last MPI call.
struct Departure {
  std::vector<std::shared_ptr<Claim>> claims;
  ~Departure() {
    for (auto& claim : claims) claim->owned.store(false, std::memory_order_release);
  }
};

}  // namespace

void keep_until_thread_end(std::shared_ptr<Claim> claim) {
  thread_local Departure departure;
  // Objects whose registry has gone are held by this thread alone: let them go now rather than at its end.
  std::erase_if(departure.claims, [](const auto& held) { return held.use_count() == 1; });
  departure.claims.push_back(std::move(claim));
}

std::uint64_t next_registry_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace corvane::zvmpi::detail
