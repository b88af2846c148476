// The stack of a blocked thread, taken from another thread without a signal: the names of the blocked thread's call
// chain, outermost first, from the symbol table of a program that exports none of them.
#include "zvmpi/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocked_thread.h"

namespace corvane::zvmpi {
namespace {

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

TEST(Stack, AnotherThreadNamesTheCallChainOfABlockedThreadOutermostFirst) {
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
      // gfortran's module procedures, and names that only look like one.
      {"__ring_mod_MOD_pass_token", "ring_mod::pass_token"},
      {"__halo_MOD_exchange.constprop.0", "halo::exchange"},
      {"__MOD_x", "__MOD_x"},
      {"MAIN__", "MAIN__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(readable_name(c.symbol), c.name);
  }
}

}  // namespace
}  // namespace corvane::zvmpi
