// An object of each thread's own for the MPI call path: the thread finds its object without a lock or a shared
// write once it has one, and a thread of the library visits them all while the callers go on. An object outlives
// its thread (the visitor may still need what it holds) and is taken over by a later thread, so that a program that
// makes threads without end does not make objects without end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::zvmpi {

namespace detail {

// What a thread holds of each object it uses, so that its end can give the objects up.
struct Claim {
  std::atomic<bool> owned{true};
  std::thread::id owner = std::this_thread::get_id();
  virtual ~Claim() = default;
};

// Called when a thread starts to use an object: its end then releases the claim.
void keep_until_thread_end(std::shared_ptr<Claim> claim);

std::uint64_t next_registry_id();

}  // namespace detail

template <class T>
class PerThread {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  explicit PerThread(Factory make) : make_(std::move(make)) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's object, made or taken over at its first call; nothing when no memory can be had.
  [[gnu::always_inline]] inline T* local() {
    Cache& cache = cache_;
    if (cache.registry == id_) [[likely]] return cache.object;
    return claim(cache);
  }

  // visit(T&) for the object of every thread there is or was, under the lock that only a thread's first call
  // takes besides.
  template <class Visit>
  void for_each(Visit&& visit) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) visit(*entry->object);
  }

 private:
  struct Entry : detail::Claim {
    std::unique_ptr<T> object;
  };
  struct Cache {
    std::uint64_t registry;
    T* object;
  };

  // No exception may leave for the MPI program: a thread that gets no object is simply not traced.
  [[gnu::noinline]] T* claim(Cache& cache) noexcept {
    try {
      std::shared_ptr<Entry> mine;
      {
        std::lock_guard lock(mutex_);
        auto self = std::this_thread::get_id();
        // A thread that went to another registry and came back has an object here already.
        for (auto& entry : entries_) {
          if (entry->owned.load(std::memory_order_acquire) && entry->owner == self) {
            return remember(cache, entry->object.get());
          }
        }
        for (auto& entry : entries_) {
          bool idle = false;
          if (!reusable(*entry->object)) continue;
          if (entry->owned.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            entry->owner = self;
            mine = entry;
            break;
          }
        }
        if (!mine) {
          mine = std::make_shared<Entry>();
          mine->object = make_();
          if (!mine->object) return nullptr;
          entries_.push_back(mine);
        }
      }
      detail::keep_until_thread_end(mine);
      claimed(*mine->object);
      return remember(cache, mine->object.get());
    } catch (...) {
      return nullptr;
    }
  }

  // An object may say when a new thread must not take it over yet.
  static bool reusable(const T& object) {
    if constexpr (requires { object.reusable(); }) {
      return object.reusable();
    } else {
      return true;
    }
  }

  // An object may want to know the thread that has it now: told on that thread.
  static void claimed(T& object) {
    if constexpr (requires { object.claimed(); }) object.claimed();
  }

  T* remember(Cache& cache, T* object) {
    cache = {id_, object};
    return object;
  }

  // The cache of the registry the thread used last: one registry per process in a real program, so a hit always.
  [[gnu::tls_model("initial-exec")]] static inline thread_local Cache cache_{0, nullptr};

  const std::uint64_t id_ = detail::next_registry_id();
  const Factory make_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace corvane::zvmpi
