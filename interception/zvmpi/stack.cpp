#include "zvmpi/stack.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dlfcn.h>
#include <libunwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace corvane::zvmpi {

namespace stack_detail {
std::atomic<SaveContext> save_context{nullptr};
}  // namespace stack_detail

namespace {

// The unwinder's names depend on the architecture (_ULx86_64_step ...): its header's macros spell them.
#define ZVMPI_NAME_TEXT(symbol) #symbol
#define ZVMPI_NAME_OF(symbol) ZVMPI_NAME_TEXT(symbol)

struct Unwinder {
  int (*init_local)(unw_cursor_t*, unw_context_t*) = nullptr;
  int (*step)(unw_cursor_t*) = nullptr;
  int (*get_reg)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
  int (*get_proc_name)(unw_cursor_t*, char*, std::size_t, unw_word_t*) = nullptr;
};

// StackMark keeps a ucontext_t. Where the unwinder's context is a cut-down copy of it (aarch64), it is that
// structure's leading part; there its getcontext is an inline macro with no symbol, so load() finds none and no
// mark is ever saved.
static_assert(std::is_same_v<unw_context_t, ucontext_t> ||
                  (sizeof(unw_context_t) <= sizeof(ucontext_t) && std::is_trivially_copyable_v<unw_context_t>),
              "StackMark keeps the unwinder's context as a ucontext_t");

// Written once, under load_once, before save_context is published.
Unwinder unwinder;
bool loaded = false;
std::once_flag load_once;

template <class Fn>
bool find(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

void load() {
  // Never closed: marks and captures may use it until the process ends.
  void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return;
  Unwinder found;
  stack_detail::SaveContext save = nullptr;
  if (!find(library, ZVMPI_NAME_OF(unw_init_local), found.init_local) ||
      !find(library, ZVMPI_NAME_OF(unw_step), found.step) ||
      !find(library, ZVMPI_NAME_OF(unw_get_reg), found.get_reg) ||
      !find(library, ZVMPI_NAME_OF(unw_get_proc_name), found.get_proc_name) ||
      !find(library, ZVMPI_NAME_OF(unw_tdep_getcontext), save)) {
    return;
  }
  unwinder = found;
  loaded = true;
  stack_detail::save_context.store(save, std::memory_order_release);
}

// "ns::f(int) const" -> "ns::f": the parameters make names long and split one function into several places.
std::string without_parameters(std::string name) {
  std::size_t close = name.rfind(')');
  if (close == std::string::npos) return name;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      break;
    }
  }
  return name;
}

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

}  // namespace

struct CapturedStack::Frames {
  unw_context_t context;  // the cursors point into it
  std::vector<unw_cursor_t> cursors;
  std::vector<unw_word_t> ips;
};

CapturedStack::CapturedStack() = default;
CapturedStack::~CapturedStack() = default;
CapturedStack::CapturedStack(CapturedStack&&) noexcept = default;
CapturedStack& CapturedStack::operator=(CapturedStack&&) noexcept = default;

std::size_t CapturedStack::size() const { return frames_ ? frames_->ips.size() : 0; }

bool load_unwinder() {
  std::call_once(load_once, load);
  return loaded;
}

CapturedStack capture_stack(const StackMark& mark, std::size_t max_frames) {
  CapturedStack out;
  if (!mark.saved() || !load_unwinder() || max_frames == 0) return out;
  auto frames = std::make_unique<CapturedStack::Frames>();
  std::memcpy(&frames->context, &mark.context(), sizeof frames->context);
  unw_cursor_t cursor;
  if (unwinder.init_local(&cursor, &frames->context) < 0) return out;
  frames->cursors.reserve(32);
  frames->ips.reserve(32);
  do {
    unw_word_t ip = 0;
    if (unwinder.get_reg(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0) break;
    frames->cursors.push_back(cursor);
    frames->ips.push_back(ip);
  } while (frames->ips.size() < max_frames && unwinder.step(&cursor) > 0);
  out.frames_ = std::move(frames);
  return out;
}

std::vector<std::string> describe_stack(const CapturedStack& stack, const void* skip_module) {
  std::vector<std::string> names;
  if (!stack.frames_) return names;
  auto& frames = *stack.frames_;
  Dl_info skip{};
  if (skip_module == nullptr || ::dladdr(skip_module, &skip) == 0) skip.dli_fbase = nullptr;
  for (std::size_t i = frames.ips.size(); i-- > 0;) {
    // Every address but the innermost is a return address, which may already lie in the next function.
    std::uintptr_t ip = frames.ips[i];
    std::uintptr_t inside = i > 0 ? ip - 1 : ip;
    Dl_info module{};
    bool known = ::dladdr(reinterpret_cast<void*>(inside), &module) != 0;
    if (known && skip.dli_fbase != nullptr && module.dli_fbase == skip.dli_fbase) continue;
    char symbol[512];
    unw_word_t offset = 0;
    int found = unwinder.get_proc_name(&frames.cursors[i], symbol, sizeof symbol, &offset);
    if ((found == 0 || found == -UNW_ENOMEM) && symbol[0] != '\0') {
      symbol[sizeof symbol - 1] = '\0';
      names.push_back(readable_name(symbol));
    } else if (known && module.dli_fname != nullptr) {
      const char* file = std::strrchr(module.dli_fname, '/');
      names.push_back(std::string(file != nullptr ? file + 1 : module.dli_fname) + "+" +
                      hex(ip - reinterpret_cast<std::uintptr_t>(module.dli_fbase)));
    } else {
      names.push_back(hex(ip));
    }
  }
  return names;
}

std::string readable_name(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
  std::free(demangled);
  if (status != 0) {
    // A C name holds no ".": what follows one is the compiler's mark of a copy (".isra.0", ".part.1", ".cold").
    if (std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
  }
  // The demangler writes those marks as " [clone .isra.0]", after the parameters.
  if (std::size_t clone = name.find(" [clone "); clone != std::string::npos) name.resize(clone);
  return without_parameters(std::move(name));
}

const void* own_module() {
  static const char anchor = 0;
  return &anchor;
}

}  // namespace corvane::zvmpi
