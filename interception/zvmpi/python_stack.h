// The Python frames of a thread blocked in an MPI call, when the process runs a CPython interpreter (mpi4py, or
// any Python that loads an MPI library): read from the interpreter's own structures by another thread, without the
// interpreter's lock (the blocked thread may hold it), every read fault-safe and bounded, so that freed or garbled
// memory gives no frames instead of a crash. Only the layouts of the versions listed in python_stack.cpp are read;
// any other version gives nothing and the record keeps its native frames.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "startup/fd.h"
#include "zvmpi/stack.h"

namespace corvane::zvmpi {

// Reads of the process's own memory that fail instead of faulting on an address that is not mapped, or no
// longer: the interpreter's structures change under us in the threads that are not held. process_vm_readv first;
// where it is refused (a seccomp filter, an emulator), through a pipe, which the kernel also fills with EFAULT
// instead of a fault. One thread's at a time.
class SafeMemory {
 public:
  explicit SafeMemory(bool through_pipe = false) : use_pipe_(through_pipe), pid_(::getpid()) {}

  bool read(std::uintptr_t address, void* out, std::size_t size);
  template <class T>
  std::optional<T> value(std::uintptr_t address) {
    T out{};
    if (!read(address, &out, sizeof out)) return std::nullopt;
    return out;
  }
  std::uintptr_t pointer(std::uintptr_t address) { return value<std::uintptr_t>(address).value_or(0); }

 private:
  bool read_through_pipe(std::uintptr_t address, char* out, std::size_t size);

  bool use_pipe_;
  const pid_t pid_;
  Fd pipe_read_;
  Fd pipe_write_;
};

struct PythonStack {
  // "file.py:LINE function", outermost first, split where one run of the interpreter's evaluation loop (one native
  // frame of it) starts the frames it runs: a Python callback from C code starts a run of its own.
  std::vector<std::vector<std::string>> runs;
  const void* interpreter = nullptr;  // the load address of the module the interpreter is in
};

// The frames of the thread whose pthread_t is thread, at most max_frames of the innermost. Nothing when the
// process has no interpreter of a known version or the thread has no thread state there. Only while the thread is
// held in its call (its frames must not change meanwhile); any thread may call it, and it takes no lock of the
// interpreter's.
std::optional<PythonStack> read_python_stack(std::uintptr_t thread, std::size_t max_frames);

// The native frames, outermost first, with the interpreter's own frames replaced by the Python frames they run:
// each native frame of the evaluation loop by its run, the interpreter's other frames left out, every frame of
// another module kept (the MPI bindings' native frames, the C library's start). A stack whose evaluation loop is
// not named gets all Python frames where its innermost frame of the interpreter stood.
std::vector<std::string> with_python_frames(const std::vector<NamedFrame>& native, const PythonStack& python);

// The line of the code unit at byte offset address in a code object of 3.11's location table, whose first line is
// first_line; -1 where the table says the code has no line. The table's format: CPython's Objects/locations.md.
int python_line(const std::uint8_t* table, std::size_t size, int first_line, std::int64_t address);

}  // namespace corvane::zvmpi
