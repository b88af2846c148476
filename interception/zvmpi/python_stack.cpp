#include "zvmpi/python_stack.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "startup/utf8.h"

namespace corvane::zvmpi {

namespace {

// Where the fields the walk reads lie in one interpreter version's structures. CPython has no table of its own
// before 3.13 (_Py_DebugOffsets); these are taken from the version's headers, the same on every 64-bit Linux.
struct Layout {
  unsigned version;  // major << 8 | minor
  std::size_t runtime_interpreters_head;
  std::size_t interpreter_next;
  std::size_t interpreter_threads_head;
  std::size_t thread_next;
  std::size_t thread_cframe;
  std::size_t thread_id;
  std::size_t cframe_current_frame;
  std::size_t frame_code;
  std::size_t frame_previous;
  std::size_t frame_prev_instr;
  std::size_t frame_is_entry;
  std::size_t frame_owner;
  std::size_t code_filename;
  std::size_t code_qualname;
  std::size_t code_linetable;
  std::size_t code_first_line;
  std::size_t code_first_traceable;
  std::size_t code_units;
  std::size_t object_type;
  std::size_t bytes_size;
  std::size_t bytes_data;
  std::size_t unicode_length;
  std::size_t unicode_state;
  std::size_t unicode_ascii_data;
  std::size_t unicode_compact_data;
};

constexpr Layout LAYOUTS[] = {
    {.version = 0x030B,
     .runtime_interpreters_head = 40,
     .interpreter_next = 0,
     .interpreter_threads_head = 16,
     .thread_next = 8,
     .thread_cframe = 56,
     .thread_id = 152,
     .cframe_current_frame = 8,
     .frame_code = 32,
     .frame_previous = 48,
     .frame_prev_instr = 56,
     .frame_is_entry = 68,
     .frame_owner = 69,
     .code_filename = 112,
     .code_qualname = 128,
     .code_linetable = 136,
     .code_first_line = 72,
     .code_first_traceable = 168,
     .code_units = 184,
     .object_type = 8,
     .bytes_size = 16,
     .bytes_data = 32,
     .unicode_length = 16,
     .unicode_state = 32,
     .unicode_ascii_data = 48,
     .unicode_compact_data = 72},
};

constexpr char FRAME_OWNED_BY_GENERATOR = 1;
// Past these a list is taken for a loop in garbled memory.
constexpr int MAX_INTERPRETERS = 64;
constexpr int MAX_THREADS = 4096;
constexpr std::size_t MAX_NAME_CHARACTERS = 200;  // a frame keeps fewer (stack_text.h)
constexpr std::size_t MAX_LINE_TABLE = 1 << 16;

// The interpreter's symbols, wherever its module was loaded: the program itself (Debian's python3), or a
// libpython that a program or plugin loaded, in the global scope or a local one.
struct Interpreter {
  const Layout* layout = nullptr;
  std::uintptr_t runtime = 0;
  std::uintptr_t code_type = 0;
  std::uintptr_t unicode_type = 0;
  std::uintptr_t bytes_type = 0;
  const void* module = nullptr;
};

std::optional<Interpreter> interpreter_in(void* scope) {
  auto* version = static_cast<const unsigned long*>(::dlsym(scope, "Py_Version"));
  void* runtime = ::dlsym(scope, "_PyRuntime");
  if (version == nullptr || runtime == nullptr) return std::nullopt;
  Interpreter found;
  unsigned major_minor = static_cast<unsigned>(*version >> 16);
  for (const Layout& layout : LAYOUTS) {
    if (layout.version == major_minor) found.layout = &layout;
  }
  if (found.layout == nullptr) return std::nullopt;
  found.runtime = reinterpret_cast<std::uintptr_t>(runtime);
  found.code_type = reinterpret_cast<std::uintptr_t>(::dlsym(scope, "PyCode_Type"));
  found.unicode_type = reinterpret_cast<std::uintptr_t>(::dlsym(scope, "PyUnicode_Type"));
  found.bytes_type = reinterpret_cast<std::uintptr_t>(::dlsym(scope, "PyBytes_Type"));
  if (found.code_type == 0 || found.unicode_type == 0 || found.bytes_type == 0) return std::nullopt;
  Dl_info info{};
  if (::dladdr(runtime, &info) == 0) return std::nullopt;
  found.module = info.dli_fbase;
  return found;
}

std::optional<Interpreter> find_interpreter() {
  // The layouts are those of 64-bit little-endian targets; anywhere else the native stack stays.
  if constexpr (sizeof(void*) != 8 || std::endian::native != std::endian::little) return std::nullopt;
  if (auto global = interpreter_in(RTLD_DEFAULT)) return global;
  std::vector<std::string> libraries;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        std::string_view file = name.substr(name.rfind('/') + 1);
        if (file.starts_with("libpython3")) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &libraries);
  // Opened again outside the loader's iteration, which holds its lock; RTLD_NOLOAD loads nothing new.
  for (const auto& library : libraries) {
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    auto found = interpreter_in(handle);
    ::dlclose(handle);
    if (found) return found;
  }
  return std::nullopt;
}

// A structure's first bytes, read at once; a field past them reads as zero.
template <std::size_t N>
struct Block {
  std::array<unsigned char, N> bytes{};
  template <class T>
  T at(std::size_t offset) const {
    T out{};
    if (offset + sizeof out <= N) std::memcpy(&out, bytes.data() + offset, sizeof out);
    return out;
  }
};

class Walk {
 public:
  explicit Walk(const Interpreter& interpreter) : in_(interpreter), at_(*interpreter.layout) {}

  std::uintptr_t thread_state(std::uintptr_t thread) {
    std::uintptr_t interpreter = memory_.pointer(in_.runtime + at_.runtime_interpreters_head);
    for (int i = 0; interpreter != 0 && i < MAX_INTERPRETERS; ++i) {
      std::uintptr_t state = memory_.pointer(interpreter + at_.interpreter_threads_head);
      for (int t = 0; state != 0 && t < MAX_THREADS; ++t) {
        if (memory_.value<unsigned long>(state + at_.thread_id) == thread) return state;
        state = memory_.pointer(state + at_.thread_next);
      }
      interpreter = memory_.pointer(interpreter + at_.interpreter_next);
    }
    return 0;
  }

  // Innermost first, as the frames link; each run ends at its entry frame.
  PythonStack frames(std::uintptr_t state, std::size_t max_frames) {
    PythonStack stack;
    stack.interpreter = in_.module;
    std::vector<std::vector<std::string>> runs(1);
    std::uintptr_t cframe = memory_.pointer(state + at_.thread_cframe);
    std::uintptr_t address = cframe != 0 ? memory_.pointer(cframe + at_.cframe_current_frame) : 0;
    std::size_t read = 0;
    // Frames not yet started are passed over without a text: bounded apart, so that a loop of them ends too.
    for (std::size_t steps = 0; address != 0 && read < max_frames && steps < 4 * max_frames; ++steps) {
      Block<FRAME_BYTES> frame;
      if (!memory_.read(address, frame.bytes.data(), frame.bytes.size())) break;
      if (auto text = frame_text(frame)) {
        runs.back().push_back(std::move(*text));
        ++read;
      }
      if (frame.at<unsigned char>(at_.frame_is_entry) != 0) runs.emplace_back();
      address = frame.at<std::uintptr_t>(at_.frame_previous);
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      if (run->empty()) continue;
      std::reverse(run->begin(), run->end());
      stack.runs.push_back(std::move(*run));
    }
    return stack;
  }

 private:
  static constexpr std::size_t FRAME_BYTES = 72;
  static constexpr std::size_t CODE_BYTES = 192;
  static constexpr std::size_t OBJECT_BYTES = 48;  // a string's header, within the smallest string object

  // What the frames of one code object share: a recursion reads its code once.
  struct Code {
    std::string file;
    std::string function;
    std::vector<std::uint8_t> line_table;
    int first_line = 0;
    int first_traceable = 0;
  };

  const Code* code_at(std::uintptr_t address) {
    if (auto known = codes_.find(address); known != codes_.end()) return &known->second;
    Block<CODE_BYTES> header;
    if (address == 0 || !memory_.read(address, header.bytes.data(), header.bytes.size()) ||
        header.at<std::uintptr_t>(at_.object_type) != in_.code_type) {
      return nullptr;
    }
    Code code;
    code.file = text_of(header.at<std::uintptr_t>(at_.code_filename));
    if (std::size_t slash = code.file.rfind('/'); slash != std::string::npos) code.file.erase(0, slash + 1);
    code.function = text_of(header.at<std::uintptr_t>(at_.code_qualname));
    code.first_line = header.at<int>(at_.code_first_line);
    code.first_traceable = header.at<int>(at_.code_first_traceable);
    Block<OBJECT_BYTES> table;
    std::uintptr_t table_at = header.at<std::uintptr_t>(at_.code_linetable);
    if (table_at != 0 && memory_.read(table_at, table.bytes.data(), table.bytes.size()) &&
        table.at<std::uintptr_t>(at_.object_type) == in_.bytes_type) {
      auto size = table.at<std::int64_t>(at_.bytes_size);
      code.line_table.resize(std::clamp<std::int64_t>(size, 0, MAX_LINE_TABLE));
      if (!memory_.read(table_at + at_.bytes_data, code.line_table.data(), code.line_table.size())) {
        code.line_table.clear();
      }
    }
    return &codes_.emplace(address, std::move(code)).first->second;
  }

  std::optional<std::string> frame_text(const Block<FRAME_BYTES>& frame) {
    std::uintptr_t code_address = frame.at<std::uintptr_t>(at_.frame_code);
    const Code* code = code_at(code_address);
    if (code == nullptr) return std::nullopt;
    constexpr std::int64_t UNIT = 2;  // _Py_CODEUNIT
    auto address =
        static_cast<std::int64_t>(frame.at<std::uintptr_t>(at_.frame_prev_instr) - (code_address + at_.code_units));
    // A frame that has not run its first instruction yet is not in the interpreter's tracebacks either.
    if (frame.at<char>(at_.frame_owner) != FRAME_OWNED_BY_GENERATOR && address < code->first_traceable * UNIT) {
      return std::nullopt;
    }
    int line = python_line(code->line_table.data(), code->line_table.size(), code->first_line, address);
    return (code->file.empty() ? "?" : code->file) + ":" + (line >= 0 ? std::to_string(line) : "?") + " " +
           (code->function.empty() ? "?" : code->function);
  }

  // A string object's text as UTF-8, at most MAX_NAME_CHARACTERS; empty when it is not a compact string.
  std::string text_of(std::uintptr_t object) {
    Block<OBJECT_BYTES> header;
    if (object == 0 || !memory_.read(object, header.bytes.data(), header.bytes.size()) ||
        header.at<std::uintptr_t>(at_.object_type) != in_.unicode_type) {
      return {};
    }
    auto length = header.at<std::int64_t>(at_.unicode_length);
    auto state = header.at<std::uint32_t>(at_.unicode_state);
    unsigned kind = (state >> 2) & 7;
    bool compact = (state >> 5) & 1;
    bool ascii = (state >> 6) & 1;
    if (length < 0 || !compact || (kind != 1 && kind != 2 && kind != 4)) return {};
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(length), MAX_NAME_CHARACTERS);
    std::vector<std::uint8_t> raw(count * kind);
    if (!memory_.read(object + (ascii ? at_.unicode_ascii_data : at_.unicode_compact_data), raw.data(), raw.size())) {
      return {};
    }
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t c = 0;
      std::memcpy(&c, raw.data() + i * kind, kind);                   // little-endian, as every target with a layout is
      bool encodable = c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF);  // a lone surrogate has no UTF-8 form
      append_utf8(out, encodable ? c : 0xFFFD);
    }
    return out;
  }

  const Interpreter& in_;
  const Layout& at_;
  SafeMemory memory_;
  std::unordered_map<std::uintptr_t, Code> codes_;
};

constexpr std::string_view EVALUATION_LOOP = "_PyEval_EvalFrameDefault";

// Location table entries (Objects/locations.md): a first byte with the top bit set, its next four bits the form
// of the entry and its low three the count of code units less one, then the form's varints.
constexpr int NO_LOCATION = 15, LONG_FORM = 14, NO_COLUMNS = 13, ONE_LINE_0 = 10;

// A varint of 6-bit groups, the lowest first, bit 6 set on every group but the last. Bounded by the table's end.
std::uint32_t varint(const std::uint8_t* table, std::size_t size, std::size_t at) {
  std::uint32_t value = 0;
  for (unsigned shift = 0; at < size && shift < 32; shift += 6) {
    std::uint8_t byte = table[at++];
    value |= static_cast<std::uint32_t>(byte & 63) << shift;
    if ((byte & 64) == 0) break;
  }
  return value;
}

int line_delta(const std::uint8_t* table, std::size_t size, std::size_t at) {
  int form = (table[at] >> 3) & 15;
  if (form == NO_COLUMNS || form == LONG_FORM) {
    std::uint32_t value = varint(table, size, at + 1);
    auto magnitude = static_cast<int>(value >> 1);
    return (value & 1) != 0 ? -magnitude : magnitude;
  }
  if (form >= ONE_LINE_0 && form < NO_COLUMNS) return form - ONE_LINE_0;
  return 0;
}

}  // namespace

bool SafeMemory::read(std::uintptr_t address, void* out, std::size_t size) {
  if (size == 0) return true;
  if (address == 0) return false;
  if (!use_pipe_) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t got = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
    use_pipe_ = true;
  }
  return read_through_pipe(address, static_cast<char*>(out), size);
}

bool SafeMemory::read_through_pipe(std::uintptr_t address, char* out, std::size_t size) {
  if (!pipe_read_) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_read_ = Fd(ends[0]);
    pipe_write_ = Fd(ends[1]);
  }
  constexpr std::size_t CHUNK = 4096;  // within any pipe's capacity
  for (std::size_t done = 0; done < size;) {
    std::size_t part = std::min(CHUNK, size - done);
    ssize_t wrote = ::write(pipe_write_.get(), reinterpret_cast<const void*>(address + done), part);
    if (wrote <= 0) return false;
    ssize_t got = ::read(pipe_read_.get(), out + done, static_cast<std::size_t>(wrote));
    if (got != wrote) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

int python_line(const std::uint8_t* table, std::size_t size, int first_line, std::int64_t address) {
  if (address < 0) return first_line;
  int line = first_line;
  std::int64_t end = 0;
  for (std::size_t at = 0; at < size;) {
    line += line_delta(table, size, at);
    bool no_line = ((table[at] >> 3) & 15) == NO_LOCATION;
    end += ((table[at] & 7) + 1) * 2;
    if (address < end) return no_line ? -1 : line;
    do {
      ++at;
    } while (at < size && (table[at] & 128) == 0);
  }
  return -1;
}

std::optional<PythonStack> read_python_stack(std::uintptr_t thread, std::size_t max_frames) {
  auto interpreter = find_interpreter();
  if (!interpreter || max_frames == 0) return std::nullopt;
  Walk walk(*interpreter);
  std::uintptr_t state = walk.thread_state(thread);
  if (state == 0) return std::nullopt;
  return walk.frames(state, max_frames);
}

std::vector<std::string> with_python_frames(const std::vector<NamedFrame>& native, const PythonStack& python) {
  std::vector<std::string> out;
  auto in_interpreter = [&](const NamedFrame& frame) {
    return frame.module != nullptr && frame.module == python.interpreter;
  };
  auto is_loop = [&](const NamedFrame& frame) { return in_interpreter(frame) && frame.name == EVALUATION_LOOP; };
  std::size_t loops = std::count_if(native.begin(), native.end(), is_loop);
  bool any_interpreter = std::any_of(native.begin(), native.end(), in_interpreter);
  if (python.runs.empty() || !any_interpreter) {
    for (const auto& frame : native) out.push_back(frame.name);
    return out;
  }
  // Matched from the innermost outwards, since the runs the walk left out are outer ones: the outermost loop
  // takes every run left, a cut walk's or one whose loop frame the native walk did not reach.
  std::vector<std::string> reversed;
  std::size_t run = python.runs.size();
  std::size_t loops_left = loops;
  bool placed = false;
  auto put_runs = [&](std::size_t down_to) {
    for (; run > down_to; --run) {
      const auto& frames = python.runs[run - 1];
      reversed.insert(reversed.end(), frames.rbegin(), frames.rend());
    }
  };
  for (auto frame = native.rbegin(); frame != native.rend(); ++frame) {
    if (!in_interpreter(*frame)) {
      reversed.push_back(frame->name);
    } else if (loops == 0 && !placed) {
      put_runs(0);
      placed = true;
    } else if (is_loop(*frame) && run > 0) {
      put_runs(--loops_left == 0 ? 0 : run - 1);
    }
  }
  out.assign(reversed.rbegin(), reversed.rend());
  return out;
}

}  // namespace corvane::zvmpi
