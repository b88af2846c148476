// A thread blocked in a call chain of its own, for the tests of stack capture: it saves a stack mark in
// stack_chain_inner, under stack_chain_middle and stack_chain_outer, stands on a watchdog's list there when given
// one, and stays until the object is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zvmpi/stack.h"
#include "zvmpi/watchdog.h"

namespace corvane::zvmpi {
namespace {

class BlockedThread {
 public:
  explicit BlockedThread(Watchdog* watchdog = nullptr, CallInfo info = {})
      : watchdog_(watchdog), info_(info), thread_([this] { stack_chain_outer(this); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return blocked_; });
  }
  ~BlockedThread() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BlockedThread(const BlockedThread&) = delete;
  BlockedThread& operator=(const BlockedThread&) = delete;

  const StackMark& mark() const { return mark_; }

 private:
  // Functions of internal linkage: only the program's full symbol table names them.
  [[gnu::noinline]] static int stack_chain_outer(BlockedThread* self) {
    int depth = stack_chain_middle(self);
    asm volatile("" ::: "memory");  // no tail call: the frame must stay
    return depth + 1;
  }
  [[gnu::noinline]] static int stack_chain_middle(BlockedThread* self) {
    int depth = stack_chain_inner(self);
    asm volatile("" ::: "memory");
    return depth + 1;
  }
  [[gnu::noinline]] static int stack_chain_inner(BlockedThread* self) {
    self->mark_.save();
    WatchScope watched(self->watchdog_, self->info_, ticks(), &self->mark_);
    std::unique_lock lock(self->mutex_);
    self->blocked_ = true;
    self->changed_.notify_all();
    self->changed_.wait(lock, [self] { return self->released_; });
    return 1;
  }

  Watchdog* const watchdog_;
  const CallInfo info_;
  StackMark mark_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace
}  // namespace corvane::zvmpi
