// The stack of a thread blocked in an MPI call, taken without a signal: every rank runs under a debug server, and a
// signal would stop the rank and be reported to the debugger. A blocking wrapper saves its register context at
// entry (StackMark::save, a few nanoseconds); while the call blocks, the frames above the wrapper stay as
// they are, and another thread walks them from that context (capture_stack) and names them (describe_stack).
//
// The unwinder is libunwind, loaded with dlopen and its symbols kept local: linked, it would be loaded into every
// process the library is preloaded into, and its _Unwind_* entry points would take the C++ exceptions of those
// processes over from the compiler's runtime. It names frames from each module's full symbol table, so that the
// functions of a program linked without -rdynamic are named too.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zvmpi/symbol_name.h"

namespace corvane::zvmpi {

// Loads the unwinder once; false when it is not there, and then captures find nothing. Thread-safe.
bool load_unwinder();

// The registers of a thread where it entered a blocking call: only what an unwind from that frame needs (the stack
// pointer, the instruction address, the frame pointer and the other callee-saved registers). The unwinder's own
// getcontext also saves every other register and the floating-point environment, which costs about 100 ns; this
// save is a handful of stores. Written by hand in assembly since no library saves a context without calling
// a function of its own, whose frame would be gone when the watchdog unwinds.
class StackMark {
 public:
#if defined(__x86_64__)
  enum Register : std::size_t { RBX, RBP, R12, R13, R14, R15, SP, IP, COUNT };
#elif defined(__aarch64__)
  // x19 to x28, the frame pointer x29 and the link register x30, in that order.
  enum Register : std::size_t { X19, FP = X19 + 10, LR, SP, IP, COUNT };
#else
  enum Register : std::size_t { COUNT };
#endif
  using Registers = std::array<std::uintptr_t, COUNT>;

  // Must be called from the function whose frame lasts for the whole blocking call (the wrapper itself, not a
  // helper that returns before the call): the unwind starts in that frame. Inlined always, so that a call in a
  // wrapper's body saves the wrapper's context and not that of a function of its own.
  [[gnu::always_inline]] inline void save() noexcept {
#if defined(__x86_64__)
    std::uintptr_t scratch;
    // The instruction address is taken after an instruction of the sequence, so that the unwinder, which looks
    // the address up less one as for any return address, finds the same frame layout.
    asm volatile(
        "movq %%rbx, %c[rbx](%[regs])\n\t"
        "movq %%rbp, %c[rbp](%[regs])\n\t"
        "movq %%r12, %c[r12](%[regs])\n\t"
        "movq %%r13, %c[r13](%[regs])\n\t"
        "movq %%r14, %c[r14](%[regs])\n\t"
        "movq %%r15, %c[r15](%[regs])\n\t"
        "movq %%rsp, %c[sp](%[regs])\n\t"
        "leaq 1f(%%rip), %[scratch]\n"
        "1:\n\t"
        "movq %[scratch], %c[ip](%[regs])"
        : [scratch] "=&r"(scratch), "=m"(registers_)
        : [regs] "r"(registers_.data()), [rbx] "i"(at(RBX)), [rbp] "i"(at(RBP)), [r12] "i"(at(R12)), [r13] "i"(at(R13)),
          [r14] "i"(at(R14)), [r15] "i"(at(R15)), [sp] "i"(at(SP)), [ip] "i"(at(IP)));
    saved_.store(true, std::memory_order_release);
#elif defined(__aarch64__)
    std::uintptr_t scratch;
    asm volatile(
        "stp x19, x20, [%[regs], #%c[x19]]\n\t"
        "stp x21, x22, [%[regs], #%c[x21]]\n\t"
        "stp x23, x24, [%[regs], #%c[x23]]\n\t"
        "stp x25, x26, [%[regs], #%c[x25]]\n\t"
        "stp x27, x28, [%[regs], #%c[x27]]\n\t"
        "stp x29, x30, [%[regs], #%c[fp]]\n\t"
        "mov %[scratch], sp\n\t"
        "str %[scratch], [%[regs], #%c[sp]]\n\t"
        "adr %[scratch], 1f\n"
        "1:\n\t"
        "str %[scratch], [%[regs], #%c[ip]]"
        : [scratch] "=&r"(scratch), "=m"(registers_)
        : [regs] "r"(registers_.data()), [x19] "i"(at(X19)), [x21] "i"(at(X19 + 2)), [x23] "i"(at(X19 + 4)),
          [x25] "i"(at(X19 + 6)), [x27] "i"(at(X19 + 8)), [fp] "i"(at(FP)), [sp] "i"(at(SP)), [ip] "i"(at(IP)));
    saved_.store(true, std::memory_order_release);
#endif
  }
  bool saved() const { return saved_.load(std::memory_order_acquire); }
  // Meaningful once saved() is true.
  const Registers& registers() const { return registers_; }

 private:
  // The byte offset of a register in registers_.
  static constexpr std::size_t at(std::size_t index) { return index * sizeof(std::uintptr_t); }

  Registers registers_;  // written by save() only; nothing reads it before saved()
  std::atomic<bool> saved_{false};
};

// A frame as describe_frames names it, with the load address of its module (null when no module holds it).
struct NamedFrame {
  std::string name;
  const void* module = nullptr;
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
  friend std::vector<NamedFrame> describe_frames(const CapturedStack& stack, const void* skip_module);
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
std::vector<NamedFrame> describe_frames(const CapturedStack& stack, const void* skip_module);
std::vector<std::string> describe_stack(const CapturedStack& stack, const void* skip_module);


// The address of something in this library, for describe_stack's skip_module.
const void* own_module();

}  // namespace corvane::zvmpi
