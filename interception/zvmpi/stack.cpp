#include "zvmpi/stack.h"

#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <libunwind.h>
#include <link.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace corvane::zvmpi {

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

// The unwinder's context filled from a mark, with the registers where the unwinder's own getcontext would have put
// them; the rest, which no unwind of the marked frame reads, stays zero.
#if defined(__x86_64__)
static_assert(std::is_same_v<unw_context_t, ucontext_t>);
void fill_context(const StackMark::Registers& r, unw_context_t& context) {
  greg_t* g = context.uc_mcontext.gregs;
  g[REG_RBX] = static_cast<greg_t>(r[StackMark::RBX]);
  g[REG_RBP] = static_cast<greg_t>(r[StackMark::RBP]);
  g[REG_R12] = static_cast<greg_t>(r[StackMark::R12]);
  g[REG_R13] = static_cast<greg_t>(r[StackMark::R13]);
  g[REG_R14] = static_cast<greg_t>(r[StackMark::R14]);
  g[REG_R15] = static_cast<greg_t>(r[StackMark::R15]);
  g[REG_RSP] = static_cast<greg_t>(r[StackMark::SP]);
  g[REG_RIP] = static_cast<greg_t>(r[StackMark::IP]);
}
#elif defined(__aarch64__)
// The unwinder's context here is a cut-down ucontext_t: the general registers x0 to x30, then sp and pc.
void fill_context(const StackMark::Registers& r, unw_context_t& context) {
  for (std::size_t i = 0; i <= StackMark::LR - StackMark::X19; ++i) {
    context.uc_mcontext.regs[19 + i] = r[StackMark::X19 + i];
  }
  context.uc_mcontext.sp = r[StackMark::SP];
  context.uc_mcontext.pc = r[StackMark::IP];
}
#else
void fill_context(const StackMark::Registers&, unw_context_t&) {}
#endif

// Written once, under load_once; read only after load_unwinder() said true.
Unwinder unwinder;
bool loaded = false;
std::once_flag load_once;

template <class Fn>
bool find(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

void load() {
  // Never closed: captures may use it until the process ends.
  void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return;
  Unwinder found;
  if (!find(library, ZVMPI_NAME_OF(unw_init_local), found.init_local) ||
      !find(library, ZVMPI_NAME_OF(unw_step), found.step) ||
      !find(library, ZVMPI_NAME_OF(unw_get_reg), found.get_reg) ||
      !find(library, ZVMPI_NAME_OF(unw_get_proc_name), found.get_proc_name)) {
    return;
  }
  unwinder = found;
  loaded = true;
}

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

// Whether the symbol that starts at start covers address. The unwinder names an address by the nearest symbol before
// it; in a library without its full symbol table that may be an exported function far before the one that holds
// the address. The dynamic symbol table knows the size; a symbol it does not hold came from the full table.
bool covers(std::uintptr_t start, const char* symbol, std::uintptr_t address) {
  Dl_info info{};
  void* found = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(start), &info, &found, RTLD_DL_SYMENT) == 0) return true;
  const auto* entry = static_cast<const ElfW(Sym)*>(found);
  if (entry == nullptr || info.dli_sname == nullptr || std::strcmp(info.dli_sname, symbol) != 0 ||
      reinterpret_cast<std::uintptr_t>(info.dli_saddr) != start) {
    return true;
  }
  return entry->st_size == 0 || address - start < entry->st_size;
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
  std::memset(&frames->context, 0, sizeof frames->context);
  fill_context(mark.registers(), frames->context);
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

std::vector<NamedFrame> describe_frames(const CapturedStack& stack, const void* skip_module) {
  std::vector<NamedFrame> names;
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
    bool named = found == 0 || found == -UNW_ENOMEM;  // a name cut to the buffer is still the function's
    if (named) symbol[sizeof symbol - 1] = '\0';
    const void* base = known ? module.dli_fbase : nullptr;
    if (named && symbol[0] != '\0' && covers(ip - offset, symbol, inside)) {
      names.push_back({readable_name(symbol), base});
    } else if (known && module.dli_fname != nullptr) {
      const char* file = std::strrchr(module.dli_fname, '/');
      names.push_back({std::string(file != nullptr ? file + 1 : module.dli_fname) + "+" +
                           hex(ip - reinterpret_cast<std::uintptr_t>(module.dli_fbase)),
                       base});
    } else {
      names.push_back({hex(ip), nullptr});
    }
  }
  return names;
}

std::vector<std::string> describe_stack(const CapturedStack& stack, const void* skip_module) {
  std::vector<std::string> names;
  for (auto& frame : describe_frames(stack, skip_module)) names.push_back(std::move(frame.name));
  return names;
}

const void* own_module() {
  static const char anchor = 0;
  return &anchor;
}

}  // namespace corvane::zvmpi
