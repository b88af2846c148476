// The threads stay stopped only while their registers and stack tops are copied (a few hundred microseconds each);
// the unwind reads the copies, and live memory only beyond them, where the frames of a waiting thread do not move.
// Module files are opened through the process's own root and only when they are the very file the mapping holds
// (device and inode), so a link or a fifo planted in place of a library is never read.
#include "attach/snapshot.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <optional>
#include <unordered_map>

#include "attach/proc_files.h"
#include "startup/fd.h"
#include "zvmpi/symbol_name.h"

namespace corvane::attach {

namespace {

constexpr std::size_t STACK_COPY_BYTES = 128 * 1024;
constexpr std::size_t MAX_FRAMES = 256;
constexpr std::size_t MAX_THREADS = 4096;
// x86-64 code may keep data below the stack pointer.
#if defined(__x86_64__)
constexpr std::uintptr_t RED_ZONE = 128;
#else
constexpr std::uintptr_t RED_ZONE = 0;
#endif

struct MappedFile {
  dev_t device;
  ino_t inode;
};

struct CopiedThread {
  pid_t tid = 0;
#if defined(__aarch64__)
  struct {
    std::uint64_t regs[31];
    std::uint64_t sp, pc, pstate;
  } registers{};
#else
  user_regs_struct registers{};
#endif
  std::uintptr_t stack_base = 0;
  std::vector<std::byte> stack;
};

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

std::uintptr_t stack_pointer(const CopiedThread& thread) {
#if defined(__aarch64__)
  return thread.registers.sp;
#else
  return thread.registers.rsp;
#endif
}

// The maps text: "start-end perms offset major:minor inode path".
std::map<std::string, MappedFile> mapped_files(const std::string& maps) {
  std::map<std::string, MappedFile> files;
  for (std::string_view piece : split_text(maps, '\n')) {
    std::string line(piece);
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %llu %n", &major_number, &minor_number, &inode, &path_at) <
            3 ||
        inode == 0 || path_at <= 0 || static_cast<std::size_t>(path_at) >= line.size() || line[path_at] != '/') {
      continue;
    }
    files.emplace(line.substr(path_at), MappedFile{makedev(major_number, minor_number), static_cast<ino_t>(inode)});
  }
  return files;
}

}  // namespace

struct ProcessStacks::State {
  pid_t pid;
  Dwfl_Callbacks callbacks{};
  Dwfl* dwfl = nullptr;
  bool attached = false;
  std::string maps;  // as last reported
  std::map<std::string, MappedFile> files;
  std::vector<CopiedThread> copies;
  const CopiedThread* current = nullptr;
  std::unordered_map<std::uintptr_t, std::string> names;  // by lookup address

  static thread_local State* active;  // the process a callback of libdwfl is about

  std::string name_of(std::uintptr_t lookup);
};

thread_local ProcessStacks::State* ProcessStacks::State::active = nullptr;

namespace {

using State = ProcessStacks::State;

int find_elf(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base, char** file_name, Elf** elf) {
  State* state = State::active;
  if (name == nullptr || state == nullptr) return -1;
  if (name[0] != '/') return dwfl_linux_proc_find_elf(module, userdata, name, base, file_name, elf);
  auto mapped = state->files.find(name);
  if (mapped == state->files.end()) return -1;
  std::string path = "/proc/" + std::to_string(state->pid) + "/root" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status{};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_ino != mapped->second.inode ||
      status.st_dev != mapped->second.device) {
    ::close(fd);
    return -1;
  }
  *file_name = ::strdup(path.c_str());
  return fd;
}

pid_t next_thread(Dwfl*, void* arg, void** thread_arg) {
  auto* state = static_cast<State*>(arg);
  auto* at = static_cast<const CopiedThread*>(*thread_arg);
  const CopiedThread* next = at == nullptr ? state->copies.data() : at + 1;
  if (next == state->copies.data() + state->copies.size()) return 0;
  *thread_arg = const_cast<CopiedThread*>(next);
  return next->tid;
}

bool get_thread(Dwfl*, pid_t tid, void* arg, void** thread_arg) {
  auto* state = static_cast<State*>(arg);
  for (auto& copy : state->copies) {
    if (copy.tid == tid) {
      *thread_arg = &copy;
      state->current = &copy;
      return true;
    }
  }
  return false;
}

bool memory_read(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  auto* state = static_cast<State*>(arg);
  if (const CopiedThread* copy = state->current) {
    if (address >= copy->stack_base && address - copy->stack_base + sizeof *result <= copy->stack.size()) {
      std::memcpy(result, copy->stack.data() + (address - copy->stack_base), sizeof *result);
      return true;
    }
  }
  iovec local{result, sizeof *result};
  iovec remote{reinterpret_cast<void*>(address), sizeof *result};
  return ::process_vm_readv(state->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *result);
}

bool set_initial_registers(Dwfl_Thread* thread, void* thread_arg) {
  const auto& copy = *static_cast<const CopiedThread*>(thread_arg);
#if defined(__aarch64__)
  Dwarf_Word registers[32];
  for (int i = 0; i < 31; ++i) registers[i] = copy.registers.regs[i];
  registers[31] = copy.registers.sp;
  if (!dwfl_thread_state_registers(thread, 0, 32, registers)) return false;
  dwfl_thread_state_register_pc(thread, copy.registers.pc);
  return true;
#else
  // The DWARF numbers of x86-64: rax rdx rcx rbx rsi rdi rbp rsp r8-r15 rip.
  const auto& r = copy.registers;
  Dwarf_Word registers[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                              r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  return dwfl_thread_state_registers(thread, 0, 17, registers);
#endif
}

const Dwfl_Thread_Callbacks THREAD_CALLBACKS = {next_thread, get_thread, memory_read, set_initial_registers, nullptr,
                                                nullptr};

char DEBUGINFO_DIRECTORY[] = "/usr/lib/debug";
char* DEBUGINFO_PATH = DEBUGINFO_DIRECTORY;

struct FrameWalk {
  State* state;
  ThreadStack* stack;
};

int on_frame(Dwfl_Frame* frame, void* arg) {
  auto& walk = *static_cast<FrameWalk*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  // Every address but the innermost is a return address, which may already lie in the next function.
  walk.stack->frames.push_back(Frame{pc, walk.state->name_of(activation ? pc : pc - 1)});
  return walk.stack->frames.size() < MAX_FRAMES ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// Why ptrace refused a process: the tracer already there, another user's process, or the kernel's rule.
std::string refusal(pid_t pid, int error) {
  auto status = read_proc_text(pid, "status", 16 * 1024);
  if (status) {
    if (auto tracer = status_field(*status, "TracerPid"); tracer && *tracer != "0") {
      return "ptrace refused: another tracer (pid " + *tracer + "), a debugger perhaps, is attached to it";
    }
    if (auto uid = status_field(*status, "Uid"); uid && ::geteuid() != 0) {
      if (std::to_string(::geteuid()) != uid->substr(0, uid->find_first_of(" \t"))) {
        return "ptrace refused: it belongs to another user";
      }
    }
  }
  Fd scope(::open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC));
  char value[8] = {};
  if (scope && ::read(scope.get(), value, sizeof value - 1) > 0 && value[0] != '0') {
    return std::string("ptrace refused by kernel.yama.ptrace_scope = ") + value[0] +
           " (run attach as root, or set it to 0)";
  }
  return std::string("ptrace refused: ") + std::strerror(error);
}

std::vector<pid_t> list_threads(pid_t pid) {
  std::vector<pid_t> tids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return tids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0 && tids.size() < MAX_THREADS) {
      tids.push_back(static_cast<pid_t>(tid));
    }
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The threads seized for one snapshot; every one of them is let go however the snapshot ends.
class Seized {
 public:
  struct Thread {
    pid_t tid;
    bool stopped = false;
    int signal = 0;  // a signal that was being delivered when it stopped: given back on release
  };

  ~Seized() { release(); }

  // ESRCH and EPERM of the first thread speak for the process.
  int seize(pid_t pid) {
    for (int round = 0; round < 8; ++round) {
      bool added = false;
      for (pid_t tid : list_threads(pid)) {
        if (std::any_of(threads_.begin(), threads_.end(), [&](const Thread& t) { return t.tid == tid; })) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
          if (threads_.empty() && tid == pid) return errno;
          continue;  // a thread that ends meanwhile
        }
        threads_.push_back(Thread{tid});
        added = true;
      }
      if (!added) break;
    }
    return threads_.empty() ? ESRCH : 0;
  }

  // One thread after the other is stopped, copied and let go, so that a rank never stands wholly stopped and each
  // thread only for its copy; the stacks of one snapshot are each a thread's own, taken within moments of the others.
  // Gives the longest time a thread stood stopped.
  template <typename Copy>
  std::chrono::microseconds copy_each(Copy copy) {
    std::chrono::microseconds longest{0};
    for (auto& thread : threads_) {
      if (::ptrace(PTRACE_INTERRUPT, thread.tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(thread.tid, &status, __WALL);
      } while (got < 0 && errno == EINTR);
      if (got != thread.tid || !WIFSTOPPED(status)) continue;  // ended
      auto stopped = std::chrono::steady_clock::now();
      thread.stopped = true;
      if ((status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP) thread.signal = WSTOPSIG(status);
      copy(thread.tid);
      detach(thread);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - stopped));
    }
    return longest;
  }

  void detach(Thread& thread) {
    if (!thread.stopped) return;
    ::ptrace(PTRACE_DETACH, thread.tid, nullptr, reinterpret_cast<void*>(long{thread.signal}));
    thread.stopped = false;
  }

  // A thread seized but never stopped is let go by our end, as every tracee is.
  void release() {
    for (auto& thread : threads_) detach(thread);
    threads_.clear();
  }

  const std::vector<Thread>& threads() const { return threads_; }

 private:
  std::vector<Thread> threads_;
};

bool copy_thread(pid_t pid, pid_t tid, CopiedThread& copy) {
  copy.tid = tid;
  iovec registers{&copy.registers, sizeof copy.registers};
  if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &registers) != 0) return false;
  copy.stack_base = stack_pointer(copy) - RED_ZONE;
  copy.stack.resize(STACK_COPY_BYTES);
  iovec local{copy.stack.data(), copy.stack.size()};
  iovec remote{reinterpret_cast<void*>(copy.stack_base), copy.stack.size()};
  // A read stops at the first page that is not mapped: the end of the stack.
  ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  copy.stack.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return true;
}

}  // namespace

std::string State::name_of(std::uintptr_t lookup) {
  auto known = names.find(lookup);
  if (known != names.end()) return known->second;
  std::string name = hex(lookup);
  if (Dwfl_Module* module = dwfl_addrmodule(dwfl, lookup)) {
    GElf_Off offset = 0;
    GElf_Sym symbol{};
    const char* found = dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);
    // The nearest symbol before an address of a stripped library may be a function far before the one holding it.
    if (found != nullptr && found[0] != '\0' && (symbol.st_size == 0 || offset < symbol.st_size)) {
      // "__libc_start_main@@GLIBC_2.34": the symbol's version says nothing about where the thread is.
      std::string symbol_name(found);
      if (auto at = symbol_name.find('@'); at != std::string::npos && at > 0) symbol_name.resize(at);
      name = zvmpi::readable_name(symbol_name.c_str());
    } else {
      Dwarf_Addr start = 0;
      const char* module_name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      std::string file = module_name != nullptr ? module_name : "?";
      if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
      name = file + "+" + hex(lookup + 1 - start);
    }
  }
  names.emplace(lookup, name);
  return name;
}

ProcessStacks::ProcessStacks(pid_t pid) : state_(std::make_unique<State>()) {
  state_->pid = pid;
  state_->callbacks.find_elf = find_elf;
  state_->callbacks.find_debuginfo = dwfl_build_id_find_debuginfo;
  state_->callbacks.section_address = dwfl_offline_section_address;
  state_->callbacks.debuginfo_path = &DEBUGINFO_PATH;
}

ProcessStacks::~ProcessStacks() {
  if (state_->dwfl != nullptr) dwfl_end(state_->dwfl);
}

std::variant<Snapshot, SnapshotError> ProcessStacks::take() {
  State& state = *state_;
  State::active = &state;
  auto maps = read_proc_text(state.pid, "maps", 16 * 1024 * 1024);
  if (!maps) return SnapshotError{"it has ended (its memory map cannot be read)"};
  if (state.dwfl == nullptr) {
    state.dwfl = dwfl_begin(&state.callbacks);
    if (state.dwfl == nullptr) return SnapshotError{std::string("libdwfl: ") + dwfl_errmsg(-1)};
  }
  // A library loaded since the last snapshot: the modules are reported again, the ones known kept.
  if (*maps != state.maps) {
    state.files = mapped_files(*maps);
    FILE* text = ::fmemopen(maps->data(), maps->size(), "r");
    if (text == nullptr) return SnapshotError{"out of memory"};
    dwfl_report_begin_add(state.dwfl);
    int reported = dwfl_linux_proc_maps_report(state.dwfl, text);
    std::fclose(text);
    dwfl_report_end(state.dwfl, nullptr, nullptr);
    if (reported != 0) return SnapshotError{"its memory map cannot be read"};
    state.maps = std::move(*maps);
  }
  if (!state.attached) {
    if (!dwfl_attach_state(state.dwfl, nullptr, state.pid, &THREAD_CALLBACKS, &state)) {
      return SnapshotError{std::string("libdwfl: ") + dwfl_errmsg(-1)};
    }
    state.attached = true;
  }

  Snapshot snapshot;
  state.copies.clear();
  {
    Seized seized;
    if (int error = seized.seize(state.pid); error != 0) {
      if (error == ESRCH) return SnapshotError{"it has ended"};
      return SnapshotError{refusal(state.pid, error)};
    }
    snapshot.at = std::chrono::steady_clock::now();
    snapshot.stopped = seized.copy_each([&](pid_t tid) {
      CopiedThread copy;
      if (copy_thread(state.pid, tid, copy)) state.copies.push_back(std::move(copy));
    });
  }
  if (state.copies.empty()) return SnapshotError{"it has ended during its snapshot"};

  for (const auto& copy : state.copies) {
    ThreadStack stack{copy.tid, {}};
    FrameWalk walk{&state, &stack};
    state.current = &copy;
    dwfl_getthread_frames(state.dwfl, copy.tid, on_frame, &walk);
    snapshot.threads.push_back(std::move(stack));
  }
  state.current = nullptr;
  state.copies.clear();
  // The modules' symbol tables and unwind tables take a few MiB a process: kept only while one snapshot is
  // unwound, so that attach's memory follows its threads, not the ranks of the node.
  dwfl_end(state.dwfl);
  state.dwfl = nullptr;
  state.attached = false;
  state.maps.clear();
  state.names.clear();
  State::active = nullptr;
  return snapshot;
}

}  // namespace corvane::attach
