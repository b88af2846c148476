// The stack of a thread blocked in an MPI call, taken without a signal: every rank runs under a debug server, and a
// signal would stop the rank and be reported to the debugger. A blocking wrapper saves its register context at
// entry (StackMark::save, a few tens of nanoseconds); while the call blocks, the frames above the wrapper stay as
// they are, and another thread walks them from that context (capture_stack) and names them (describe_stack).
//
// The unwinder is libunwind, loaded with dlopen and its symbols kept local: linked, it would be loaded into every
// process the library is preloaded into, and its _Unwind_* entry points would take the C++ exceptions of those
// processes over from the compiler's runtime. It names frames from each module's full symbol table, so that the
// functions of a program linked without -rdynamic are named too.
#pragma once

#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvane::zvmpi {

// Loads the unwinder once; false when it is not there, and then marks save nothing. Thread-safe.
bool load_unwinder();

namespace stack_detail {
using SaveContext = int (*)(ucontext_t*);
// Null until load_unwinder() found the unwinder.
extern std::atomic<SaveContext> save_context;
}  // namespace stack_detail

// The register context of a thread where it entered a blocking call.
class StackMark {
 public:
  // Must be called from the function whose frame lasts for the whole blocking call (the wrapper itself, not a
  // helper that returns before the call): the unwind starts in that frame. Inlined always, so that a call in a
  // wrapper's body saves the wrapper's context and not that of a function of its own.
  [[gnu::always_inline]] inline void save() noexcept {
    stack_detail::SaveContext save_context = stack_detail::save_context.load(std::memory_order_relaxed);
    if (save_context != nullptr && save_context(&context_) == 0) saved_.store(true, std::memory_order_release);
  }
  bool saved() const { return saved_.load(std::memory_order_acquire); }
  const ucontext_t& context() const { return context_; }

 private:
  ucontext_t context_;  // written by save() only; nothing reads it before saved()
  std::atomic<bool> saved_{false};
};

// The frames above a mark, as the unwinder found them; named later, with no need for the thread to stay put.
class CapturedStack {
 public:
  CapturedStack();
  ~CapturedStack();
  CapturedStack(CapturedStack&&) noexcept;
  CapturedStack& operator=(CapturedStack&&) noexcept;

  std::size_t size() const;

 private:
  friend CapturedStack capture_stack(const StackMark& mark, std::size_t max_frames);
  friend std::vector<std::string> describe_stack(const CapturedStack& stack, const void* skip_module);
  struct Frames;
  std::unique_ptr<Frames> frames_;
};

// Walks the frames above the mark, innermost first, at most max_frames. Only while the marked thread is held in its
// call (the watchdog holds its lock, which the call must take to leave its watch): its frames must not change
// during the walk. Empty when the mark was not saved.
CapturedStack capture_stack(const StackMark& mark, std::size_t max_frames);

// The captured frames' names, outermost first: the function (demangled, without its parameters) where the module's
// symbol table covers the address, else "<module file>+0x<offset>". Frames in the module that holds skip_module
// (the library's own wrappers) are left out; null leaves none out. Reads symbol tables: call it without locks.
std::vector<std::string> describe_stack(const CapturedStack& stack, const void* skip_module);

// A symbol as describe_stack writes it: demangled, without its parameters and without the compiler's marks of a
// copy of the function ("f.isra.0", "g(int) [clone .cold]").
std::string readable_name(const char* symbol);

// The address of something in this library, for describe_stack's skip_module.
const void* own_module();

}  // namespace corvane::zvmpi
