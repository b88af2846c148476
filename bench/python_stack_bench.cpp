// What a deadlock record of a Python rank adds on the watchdog's thread: the read of a blocked thread's Python
// frames (Debian's libpython3.11 run in this process, 30 Python frames deep in a call through ctypes), beside the
// native walk above the same mark, and their merge into the record's frames. Nothing of it is on the call path.
//
//   python_stack_bench [reads, default 200]
//
// Prints one "RESULT<TAB>name<TAB>measured<TAB>reference<TAB>goal<TAB>met" line per figure.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvmpi/python_stack.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handshake between the interpreter's thread, which parks in a native call, and main, which
// measures it. The mutex guards the flags and the thread id; the mark is written before stopped is
// set, so main may read it once it has seen stopped.
struct Stop {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool released = false;
  std::uintptr_t thread = 0;
  corvane::zvmpi::StackMark mark;
};
// Global because the callback that Python calls takes no arguments.
Stop stop;

// Called from the script by address. It stays in its own frame until released, which keeps the
// stack above the mark intact while main walks it.
extern "C" [[gnu::noinline]] void python_stack_bench_stop() {
  stop.mark.save();
  std::unique_lock lock(stop.mutex);
  stop.thread = static_cast<std::uintptr_t>(::pthread_self());
  stop.stopped = true;
  stop.changed.notify_all();
  // Waiting gives up the mutex, which lets main in; the predicate covers spurious wake-ups.
  stop.changed.wait(lock, [] { return stop.released; });
}

// Needs count of at least 1. For an even count it takes the upper middle value: with 200 reads,
// index 100, the 101st smallest.
template <class Body>
double median_us(long count, Body body) {
  std::vector<double> each;
  for (long i = 0; i < count; ++i) {
    auto start = Clock::now();
    body();
    each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(each.begin(), each.begin() + count / 2, each.end());
  return each[count / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long reads = argc > 1 ? std::max(1L, std::atol(argv[1])) : 200;
  // RTLD_GLOBAL lets extension modules loaded later, such as the one behind ctypes, find the
  // interpreter's symbols.
  void* python = ::dlopen("libpython3.11.so.1.0", RTLD_NOW | RTLD_GLOBAL);
  auto set_program_name =
      reinterpret_cast<void (*)(const wchar_t*)>(python ? ::dlsym(python, "Py_SetProgramName") : nullptr);
  auto initialize = reinterpret_cast<void (*)(int)>(python ? ::dlsym(python, "Py_InitializeEx") : nullptr);
  auto run = reinterpret_cast<int (*)(const char*)>(python ? ::dlsym(python, "PyRun_SimpleString") : nullptr);
  if (!set_program_name || !initialize || !run || !corvane::zvmpi::load_unwinder()) {
    std::fprintf(stderr, "python_stack_bench: needs libpython3.11.so.1.0 and libunwind.so.8\n");
    return 1;
  }
  // down(28) recurses to depth 0, which makes 29 frames; the module's own frame is the 30th.
  std::string script = "import ctypes\nstop = ctypes.CFUNCTYPE(None)(" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&python_stack_bench_stop)) +
                       ")\ndef down(depth):\n    if depth == 0:\n        stop()\n    else:\n        down(depth - 1)\n"
                       "down(28)\n";
  std::thread interpreter([&] {
    // Takes effect only if set before the interpreter is initialized. The 0 below leaves Python's
    // signal handlers uninstalled.
    set_program_name(L"/usr/bin/python3");
    initialize(0);
    run(script.c_str());
  });
  std::unique_lock lock(stop.mutex);
  stop.changed.wait(lock, [] { return stop.stopped; });

  std::size_t frames = 0;
  double read_us = median_us(reads, [&] {
    auto read = corvane::zvmpi::read_python_stack(stop.thread, 80);
    // Reset on each read, so the figure printed is the last read's count and not a sum.
    frames = 0;
    if (read) {
      for (const auto& frames_of_run : read->runs) frames += frames_of_run.size();
    }
  });
  double walk_us = median_us(reads, [&] { corvane::zvmpi::capture_stack(stop.mark, 80); });
  auto read = corvane::zvmpi::read_python_stack(stop.thread, 80);
  auto native = corvane::zvmpi::capture_stack(stop.mark, 80);
  std::size_t merged = 0;
  // At most 20 rounds, however many reads were asked for. Each round names the native frames
  // afresh before merging.
  double merge_us = median_us(std::min(reads, 20L), [&] {
    auto names = corvane::zvmpi::describe_frames(native, nullptr);
    merged = read ? corvane::zvmpi::with_python_frames(names, *read).size() : 0;
  });
  // Main still holds the mutex here. It must unlock before the join, since the parked thread has
  // to take the mutex again to leave its wait.
  stop.released = true;
  stop.changed.notify_all();
  lock.unlock();
  interpreter.join();

  std::printf(
      "read of %zu Python frames: %.0f us; native walk of %zu frames: %.0f us; naming and merge: %.0f us "
      "(%zu frames)\n",
      frames, read_us, native.size(), walk_us, merge_us, merged);
  std::printf(
      "RESULT\tPython frames of a blocked thread, %zu deep: read (call held)\t%.0f us\tnative walk above "
      "the same mark %.0f us; naming and merge, no lock: %.0f us\t-\t-\n",
      frames, read_us, walk_us, merge_us);
  return frames == 0 ? 1 : 0;
}
