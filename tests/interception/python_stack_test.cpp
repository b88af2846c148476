// The Python frames of a blocked thread: Debian's interpreter runs in this process on a thread of the test's and
// calls into the test through ctypes, with its lock let go or held, directly or from a Python callback of a C
// function; the test's thread reads the frames meanwhile. Besides: the reads that must not fault, the lines of the
// location table, and the merge of the Python frames into the native ones.
#include "zvmpi/python_stack.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace corvane::zvmpi {
namespace {

using Runs = std::vector<std::vector<std::string>>;

TEST(SafeMemory, ReadsWhatIsMappedAndFailsWithoutFaultWhereNothingIs) {
  long page = ::sysconf(_SC_PAGESIZE);
  auto* pages =
      static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::memset(pages, 'x', page);
  ASSERT_EQ(::munmap(pages + page, page), 0);  // the second page is gone, as freed memory may be
  auto at = reinterpret_cast<std::uintptr_t>(pages);
  for (bool through_pipe : {false, true}) {
    SCOPED_TRACE(through_pipe ? "through a pipe" : "process_vm_readv");
    SafeMemory memory(through_pipe);
    std::vector<char> out(2 * page, '\0');
    ASSERT_TRUE(memory.read(at + page - 8, out.data(), 8));
    EXPECT_EQ(std::string(out.data(), 8), "xxxxxxxx");
    ASSERT_TRUE(memory.read(at, out.data(), page));  // more than one chunk of the pipe's
    EXPECT_EQ(std::count(out.begin(), out.begin() + page, 'x'), page);
    EXPECT_FALSE(memory.read(at + page - 8, out.data(), 16));  // runs into the page that is gone
    EXPECT_FALSE(memory.read(at + page, out.data(), 8));
    EXPECT_FALSE(memory.read(0, out.data(), 8));
    EXPECT_EQ(memory.pointer(at + page), 0u);
  }
  ::munmap(pages, page);
}

TEST(PythonLine, FollowsEachFormOfTheLocationTable) {
  // Entries of two code units each (4 bytes of code): the form in bits 3-6 of the first byte, units less one in
  // bits 0-2; the line deltas of the long and no-column forms are signed varints (the sign in the lowest bit).
  const std::uint8_t table[] = {
      0x80 | (0 << 3) | 1,  0x05,                           // short form, same line: 10
      0x80 | (11 << 3) | 1, 0x01,        0x02,              // one line down: 11
      0x80 | (13 << 3) | 1, 0x06,                           // no columns, three down: 14
      0x80 | (14 << 3) | 1, 0x05,        0x00, 0x01, 0x01,  // long form, two up: 12
      0x80 | (15 << 3) | 1,                                 // no location
      0x80 | (13 << 3) | 1, 0x40 | 0x00, 0x01,              // no columns, a two-group varint of 64: 32 down from 12
  };
  const struct {
    std::int64_t address;
    int line;
  } cases[] = {{-2, 10}, {0, 10},  {2, 10},  {4, 11},  {8, 14},   {12, 12},
               {14, 12}, {16, -1}, {20, 44}, {24, -1}, {1000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("address " + std::to_string(c.address));
    EXPECT_EQ(python_line(table, sizeof table, 10, c.address), c.line);
  }
  // A varint cut by the table's end reads only what is there.
  const std::uint8_t cut[] = {0x80 | (13 << 3) | 1, 0x40 | 0x04};
  EXPECT_EQ(python_line(cut, sizeof cut, 10, 0), 12);
}

TEST(WithPythonFrames, EachLoopOfTheInterpreterGivesWayToItsRun) {
  int interpreter_module = 0;
  int bindings_module = 0;
  const void* py = &interpreter_module;
  const void* ext = &bindings_module;
  const NamedFrame start{"__libc_start_main", nullptr};
  const NamedFrame main_frame{"Py_BytesMain", py};
  const NamedFrame loop{"_PyEval_EvalFrameDefault", py};
  const NamedFrame call{"_PyObject_MakeTpCall", py};
  const NamedFrame binding{"MPI.so+0x10", ext};
  const NamedFrame trampoline{"trampoline", ext};
  const struct {
    const char* name;
    std::vector<NamedFrame> native;
    Runs runs;
    std::vector<std::string> expected;
  } cases[] = {
      {"one run",
       {start, main_frame, loop, call, binding},
       {{"a.py:1 <module>", "a.py:5 f"}},
       {"__libc_start_main", "a.py:1 <module>", "a.py:5 f", "MPI.so+0x10"}},
      {"a callback from C code runs in a loop of its own",
       {start, main_frame, loop, call, trampoline, call, loop, call, binding},
       {{"a.py:1 <module>"}, {"a.py:7 callback"}},
       {"__libc_start_main", "a.py:1 <module>", "trampoline", "a.py:7 callback", "MPI.so+0x10"}},
      {"the outermost loop takes the runs the native walk did not reach",
       {loop, call, binding},
       {{"a.py:1 <module>"}, {"a.py:7 callback"}},
       {"a.py:1 <module>", "a.py:7 callback", "MPI.so+0x10"}},
      {"more loops than runs leave the outer loops out",
       {start, loop, trampoline, loop, binding},
       {{"a.py:7 callback"}},
       {"__libc_start_main", "trampoline", "a.py:7 callback", "MPI.so+0x10"}},
      {"an unnamed loop: every run where the innermost frame of the interpreter stood",
       {start, {"python3+0x100", py}, {"python3+0x200", py}, binding},
       {{"a.py:1 <module>"}, {"a.py:7 callback"}},
       {"__libc_start_main", "a.py:1 <module>", "a.py:7 callback", "MPI.so+0x10"}},
      {"no Python frames keep the native stack",
       {start, main_frame, loop, binding},
       {},
       {"__libc_start_main", "Py_BytesMain", "_PyEval_EvalFrameDefault", "MPI.so+0x10"}},
      {"no frame of the interpreter keeps the native stack",
       {start, {"_PyEval_EvalFrameDefault", ext}, binding},
       {{"a.py:1 <module>"}},
       {"__libc_start_main", "_PyEval_EvalFrameDefault", "MPI.so+0x10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_python_frames(c.native, PythonStack{c.runs, py}), c.expected);
  }
}

// Where the interpreter's thread stops: it saves its mark and waits until the test lets it go.
struct Stops {
  std::mutex mutex;
  std::condition_variable changed;
  int stopped = 0;  // how many stops the thread has reached
  int released = 0;
  bool finished = false;
  std::uintptr_t thread = 0;
  StackMark mark;
};
Stops stops;

extern "C" [[gnu::noinline]] void python_stack_test_stop() {
  stops.mark.save();
  std::unique_lock lock(stops.mutex);
  stops.thread = static_cast<std::uintptr_t>(::pthread_self());
  int mine = ++stops.stopped;
  stops.changed.notify_all();
  stops.changed.wait(lock, [mine] { return stops.released >= mine; });
}

extern "C" [[gnu::noinline]] void python_stack_test_trampoline(void (*callback)()) {
  callback();
  asm volatile("" ::: "memory");  // no tail call: the frame must stay
}

// The leak checker of the sanitizer builds, where there is one: the interpreter, never ended, keeps objects that
// only its own arenas point to, which the checker does not look into.
extern "C" [[gnu::weak]] void __lsan_disable();

// Line numbers matter: the test expects them.
constexpr const char* SCRIPT = R"(import ctypes
stop_address, trampoline_address = {}
released = ctypes.CFUNCTYPE(None)(stop_address)
held = ctypes.PYFUNCTYPE(None)(stop_address)
Callback = ctypes.CFUNCTYPE(None)
trampoline = ctypes.CFUNCTYPE(None, Callback)(trampoline_address)

def inner(call):
    call()

def outer(call):
    inner(call)

def called_back():
    released()

outer(released)
outer(held)
trampoline(Callback(called_back))

def grüße_受信():
    released()

grüße_受信()
)";

std::string script_with_addresses() {
  std::string script = SCRIPT;
  std::string addresses = std::to_string(reinterpret_cast<std::uintptr_t>(&python_stack_test_stop)) + ", " +
                          std::to_string(reinterpret_cast<std::uintptr_t>(&python_stack_test_trampoline));
  script.replace(script.find("{}"), 2, addresses);
  return script;
}

TEST(PythonStack, ReadsTheBlockedThreadsFramesWhetherItHoldsTheInterpretersLockOrNot) {
  void* python = ::dlopen("libpython3.11.so.1.0", RTLD_NOW | RTLD_GLOBAL);
  if (python == nullptr) GTEST_SKIP() << "no libpython3.11: " << ::dlerror();
  auto set_program_name = reinterpret_cast<void (*)(const wchar_t*)>(::dlsym(python, "Py_SetProgramName"));
  auto initialize = reinterpret_cast<void (*)(int)>(::dlsym(python, "Py_InitializeEx"));
  auto run = reinterpret_cast<int (*)(const char*)>(::dlsym(python, "PyRun_SimpleString"));
  ASSERT_TRUE(set_program_name && initialize && run);
  ASSERT_TRUE(load_unwinder());
  EXPECT_EQ(read_python_stack(static_cast<std::uintptr_t>(::pthread_self()), 80), std::nullopt)
      << "a thread that never ran Python has no frames";

  corvane::testing::TempDir dir;
  const std::string path = dir / "walk.py";
  std::ofstream(path) << script_with_addresses();
  // The interpreter is started once per process and never ended, so its thread runs the script once.
  static std::once_flag once;
  bool started = false;
  std::thread interpreter;
  std::call_once(once, [&] {
    started = true;
    interpreter = std::thread([&] {
      if (__lsan_disable != nullptr) __lsan_disable();  // for this thread's allocations, which are the interpreter's
      set_program_name(L"/usr/bin/python3");            // Debian's own library, not another python3 on PATH
      initialize(0);
      run(("exec(compile(open('" + path + "', encoding='utf-8').read(), '" + path + "', 'exec'))").c_str());
      std::lock_guard lock(stops.mutex);
      stops.finished = true;
      stops.changed.notify_all();
    });
  });
  if (!started) GTEST_SKIP() << "the interpreter ran in this process before";
  auto release_all = [&] {
    {
      std::lock_guard lock(stops.mutex);
      stops.released = 1000;
    }
    stops.changed.notify_all();
    interpreter.join();
  };

  const struct {
    const char* name;
    Runs runs;
    std::vector<std::string> around_the_stop;  // the merged stack's frames that the walk must keep in order
  } cases[] = {
      {"the lock let go",
       {{"<string>:1 <module>"}, {"walk.py:17 <module>", "walk.py:12 outer", "walk.py:9 inner"}},
       {"<string>:1 <module>", "walk.py:17 <module>", "walk.py:9 inner", "python_stack_test_stop"}},
      {"the lock held",
       {{"<string>:1 <module>"}, {"walk.py:18 <module>", "walk.py:12 outer", "walk.py:9 inner"}},
       {"walk.py:18 <module>", "walk.py:9 inner", "python_stack_test_stop"}},
      {"a callback from C code",
       {{"<string>:1 <module>"}, {"walk.py:19 <module>"}, {"walk.py:15 called_back"}},
       {"walk.py:19 <module>", "python_stack_test_trampoline", "walk.py:15 called_back", "python_stack_test_stop"}},
      {"a name beyond ASCII", {{"<string>:1 <module>"}, {"walk.py:24 <module>", "walk.py:22 grüße_受信"}}, {}},
  };
  for (int stop = 1; stop <= 4; ++stop) {
    const auto& c = cases[stop - 1];
    SCOPED_TRACE(c.name);
    std::unique_lock lock(stops.mutex);
    stops.changed.wait(lock, [stop] { return stops.stopped >= stop || stops.finished; });
    if (stops.finished) break;
    auto read = read_python_stack(stops.thread, 80);
    CapturedStack native = capture_stack(stops.mark, 80);
    lock.unlock();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->runs, c.runs);

    std::vector<std::string> merged = with_python_frames(describe_frames(native, nullptr), *read);
    std::string text;
    for (const auto& frame : merged) text += frame + " > ";
    SCOPED_TRACE(text);
    EXPECT_EQ(std::find(merged.begin(), merged.end(), "_PyEval_EvalFrameDefault"), merged.end());
    auto at = merged.begin();
    for (const auto& frame : c.around_the_stop) {
      at = std::find(at, merged.end(), frame);
      EXPECT_NE(at, merged.end()) << frame;
    }
    EXPECT_EQ(merged.empty() ? "" : merged.back(), "python_stack_test_stop");

    lock.lock();
    stops.released = stop;
    stops.changed.notify_all();
  }
  {
    std::unique_lock lock(stops.mutex);
    EXPECT_EQ(stops.stopped, 4);
  }
  release_all();
  EXPECT_TRUE(stops.finished);
}

}  // namespace
}  // namespace corvane::zvmpi
