#include "zvmpi/runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::zvmpi {

// The session is never destroyed: threads of the application may still be inside a wrapper when the process ends,
// and a forked child has none of its threads to join. MPI_Finalize stops it, after which it holds no thread and no
// descriptor.
std::atomic<Session*> detail::current_session{nullptr};

namespace {

// Time the last records get to reach the relay at MPI_Finalize; a relay that has stopped reading costs no more.
constexpr std::chrono::seconds FINALIZE_FLUSH{2};

pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

void in_fork_child() {
  if (Session* session = detail::current_session.load(std::memory_order_acquire)) session->on_fork_child();
}

void install_fork_handler() { pthread_atfork(nullptr, nullptr, in_fork_child); }

// The load address of this library, to keep its own MPI entry points out of the lookups.
std::uintptr_t own_base() {
  static const std::uintptr_t base = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_base), &info) == 0) return std::uintptr_t{0};
    return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }();
  return base;
}

bool defined_here(void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && reinterpret_cast<std::uintptr_t>(info.dli_fbase) == own_base();
}

int add_object_name(dl_phdr_info* info, std::size_t /*size*/, void* names) {
  // The program itself (no name) is in the global scope, which has been searched already.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && info->dlpi_addr != own_base()) {
    static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
  }
  return 0;
}

}  // namespace

// A program that loads its MPI library with dlopen and local scope (a Python extension, a plugin) keeps its symbols
// out of the global scope, where dlsym(RTLD_DEFAULT) looks; the calls still reach this library, since the
// preload is searched first from every scope. So every loaded object is asked in turn, through a handle of its own.
// The names are copied first: the loader's list must not be held while dlopen takes the loader's lock.
void* find_in_loaded_objects(const char* name) {
  std::vector<std::string> objects;
  ::dl_iterate_phdr(add_object_name, &objects);
  for (const auto& object : objects) {
    void* handle = ::dlopen(object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* found = ::dlsym(handle, name);
    // The object stays loaded, as it was before: only the count this handle added is given back.
    ::dlclose(handle);
    if (found != nullptr && !defined_here(found)) return found;
  }
  return nullptr;
}

void begin_session(int rank) {
  if (detail::current_session.load(std::memory_order_acquire) != nullptr) return;
  auto session = Session::open(rank, settings_from_environment());
  if (!session) return;
  pthread_once(&fork_handler_once, install_fork_handler);
  detail::current_session.store(session.release(), std::memory_order_release);
}

void end_session() {
  if (Session* session = detail::current_session.load(std::memory_order_acquire)) session->stop(FINALIZE_FLUSH);
}

void* find_mpi_object(const char* name) {
  if (void* global = ::dlsym(RTLD_DEFAULT, name)) return global;
  return find_in_loaded_objects(name);
}

void* find_next_symbol(const char* name) {
  if (void* next = ::dlsym(RTLD_NEXT, name)) return next;
  return find_in_loaded_objects(name);
}

void* find_mpi_symbol(const char* name) {
  if (void* next = ::dlsym(RTLD_NEXT, name)) return next;
  if (void* global = ::dlsym(RTLD_DEFAULT, name)) return global;
  if (void* local = find_in_loaded_objects(name)) return local;
  // A library that exports no profiling names still has its calls: the call goes through rather than failing.
  constexpr std::string_view PROFILING = "PMPI_";
  if (std::strncmp(name, PROFILING.data(), PROFILING.size()) != 0) return nullptr;
  const char* plain = name + 1;
  if (void* next = ::dlsym(RTLD_NEXT, plain)) return next;
  return find_in_loaded_objects(plain);
}

}  // namespace corvane::zvmpi
