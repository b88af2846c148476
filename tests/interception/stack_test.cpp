// The stack of a blocked thread, taken from another thread without a signal: the names of the blocked thread's call
// chain, outermost first, from the symbol table of a program that exports none of them.
#include "zvmpi/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::zvmpi {
namespace {

// A thread that stops in stack_chain_inner, under stack_chain_middle and stack_chain_outer, after saving a mark
// there, until it is let go.
class BlockedThread {
 public:
  BlockedThread() : thread_([this] { stack_chain_outer(this); }) {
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
    std::unique_lock lock(self->mutex_);
    self->blocked_ = true;
    self->changed_.notify_all();
    self->changed_.wait(lock, [self] { return self->released_; });
    return 1;
  }

  StackMark mark_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
  std::thread thread_;
};

std::ptrdiff_t position(const std::vector<std::string>& names, const std::string& function) {
  auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
    return name.ends_with("::" + function) || name == function;
  });
  return found == names.end() ? -1 : found - names.begin();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : " > ") + name;
  return out;
}

// On aarch64 the unwinder's getcontext is an inline macro with no symbol to load: no mark is saved there, and
// the wrappers' records carry no stack.
#if defined(__aarch64__)
constexpr bool marks_are_saved = false;
#else
constexpr bool marks_are_saved = true;
#endif
#define SKIP_WHERE_NO_MARK_IS_SAVED() \
  if (!marks_are_saved) GTEST_SKIP() << "the unwinder has no getcontext symbol on this architecture"

TEST(Stack, AnotherThreadNamesTheCallChainOfABlockedThreadOutermostFirst) {
  SKIP_WHERE_NO_MARK_IS_SAVED();
  ASSERT_TRUE(load_unwinder()) << "libunwind.so.8 could not be loaded";
  CapturedStack captured;
  {
    BlockedThread blocked;
    ASSERT_TRUE(blocked.mark().saved());
    captured = capture_stack(blocked.mark(), 64);
  }  // let go: the names come from the captured frames alone
  std::vector<std::string> names = describe_stack(captured, nullptr);
  SCOPED_TRACE(joined(names));
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(position(names, "stack_chain_inner"), static_cast<std::ptrdiff_t>(names.size()) - 1);
  auto middle = position(names, "stack_chain_middle");
  auto outer = position(names, "stack_chain_outer");
  EXPECT_EQ(middle, static_cast<std::ptrdiff_t>(names.size()) - 2);
  EXPECT_EQ(outer, middle - 1);
  // Above the chain: the thread's start in the C library, named from its own symbols or by module and offset.
  EXPECT_GT(outer, 0);
  EXPECT_FALSE(names.back().ends_with(")")) << "parameters are left out";
}

TEST(Stack, FramesOfTheSkippedModuleAreLeftOut) {
  SKIP_WHERE_NO_MARK_IS_SAVED();
  ASSERT_TRUE(load_unwinder());
  CapturedStack captured;
  {
    BlockedThread blocked;
    captured = capture_stack(blocked.mark(), 64);
  }
  // The chain lies in this program, which also holds own_module() here.
  std::vector<std::string> names = describe_stack(captured, own_module());
  SCOPED_TRACE(joined(names));
  EXPECT_EQ(position(names, "stack_chain_inner"), -1);
  EXPECT_EQ(position(names, "stack_chain_outer"), -1);
  EXPECT_GT(describe_stack(captured, nullptr).size(), names.size());
}

TEST(Stack, BoundsAndUnsavedMarks) {
  SKIP_WHERE_NO_MARK_IS_SAVED();
  ASSERT_TRUE(load_unwinder());
  StackMark never_saved;
  EXPECT_EQ(capture_stack(never_saved, 64).size(), 0u);
  EXPECT_TRUE(describe_stack(capture_stack(never_saved, 64), nullptr).empty());

  BlockedThread blocked;
  EXPECT_EQ(capture_stack(blocked.mark(), 2).size(), 2u);
  EXPECT_EQ(capture_stack(blocked.mark(), 0).size(), 0u);
  std::vector<std::string> innermost = describe_stack(capture_stack(blocked.mark(), 2), nullptr);
  ASSERT_EQ(innermost.size(), 2u);
  EXPECT_EQ(position(innermost, "stack_chain_middle"), 0);
  EXPECT_EQ(position(innermost, "stack_chain_inner"), 1);
}

TEST(Stack, ReadableNames) {
  const struct {
    const char* symbol;
    const char* name;
  } cases[] = {
      {"main", "main"},
      {"pass_token_around.isra.0", "pass_token_around"},
      {"solve.constprop.0.cold", "solve"},
      {"_ZN2ns6Solver4stepEi", "ns::Solver::step"},
      {"_ZNK2ns6Solver4stepEv", "ns::Solver::step"},
      {"_ZN12_GLOBAL__N_14haloEv", "(anonymous namespace)::halo"},
      {"_ZN2ns4workIiEEvT_", "void ns::work<int>"},
      {"_ZN2ns6Solver4stepEi.isra.0", "ns::Solver::step"},
      {"_ZZ4mainENKUliE_clEi", "main::{lambda(int)#1}::operator()"},
      {"_Z", "_Z"},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(readable_name(c.symbol), c.name);
  }
}

}  // namespace
}  // namespace corvane::zvmpi
