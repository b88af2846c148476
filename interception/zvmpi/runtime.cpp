#include "zvmpi/runtime.h"

#include <dlfcn.h>
#include <pthread.h>

namespace corvane::zvmpi {

namespace {

// Time the last records get to reach the relay at MPI_Finalize; a relay that has stopped reading costs no more.
constexpr std::chrono::seconds FINALIZE_FLUSH{2};

// The one global state of the library. The session is never destroyed: threads of the application may still be
// inside a wrapper when the process ends, and a forked child has none of its threads to join. MPI_Finalize stops
// it, after which it holds no thread and no descriptor.
std::atomic<Session*> current{nullptr};
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

void in_fork_child() {
  if (Session* session = current.load(std::memory_order_acquire)) session->on_fork_child();
}

void install_fork_handler() { pthread_atfork(nullptr, nullptr, in_fork_child); }

}  // namespace

Session* active_session() {
  Session* session = current.load(std::memory_order_acquire);
  return session != nullptr && session->active() ? session : nullptr;
}

void begin_session(int rank) {
  if (current.load(std::memory_order_acquire) != nullptr) return;
  auto session = Session::open(rank, settings_from_environment());
  if (!session) return;
  pthread_once(&fork_handler_once, install_fork_handler);
  current.store(session.release(), std::memory_order_release);
}

void end_session() {
  if (Session* session = current.load(std::memory_order_acquire)) session->stop(FINALIZE_FLUSH);
}

void* find_mpi_object(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

void* find_mpi_symbol(const char* name) {
  if (void* next = ::dlsym(RTLD_NEXT, name)) return next;
  return ::dlsym(RTLD_DEFAULT, name);
}

}  // namespace corvane::zvmpi
