// The process-wide side of the library: the one session between MPI_Init and MPI_Finalize, the fork handler, and
// the lookup of the MPI library's own entry points.
//
// The library is not linked to the MPI library. It is preloaded into every process the debug server starts, the
// debug server and shells included, and a link would drag the whole MPI stack into each of them (or, with no link
// and direct references, make them fail to load for want of its symbols). So nothing here refers to an MPI symbol:
// the PMPI entry points are looked up on first use, which only an MPI program ever reaches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "zvmpi/session.h"

namespace corvane::zvmpi {

namespace detail {
// The one global state of the library (runtime.cpp); read here so that every wrapper's first test is two loads in
// its own frame rather than a call: a test that completes nothing costs little more than that.
[[gnu::visibility("hidden")]] extern std::atomic<Session*> current_session;
}  // namespace detail

// The session when calls are being traced; null before MPI_Init, after MPI_Finalize, in a forked child, and when
// tracing is off.
[[gnu::always_inline]] inline Session* active_session() {
  Session* session = detail::current_session.load(std::memory_order_acquire);
  return session != nullptr && session->active() ? session : nullptr;
}

// After the MPI library's own initialisation succeeded. Reads the environment; starts nothing when it asks for
// nothing or the relay is not there.
void begin_session(int rank);

// At MPI_Finalize: no thread and no socket of the library stays behind.
void end_session();

// The address of an entry point of the MPI library, looked up after this library in the search order first, then
// in every loaded object, however it was loaded. Where a PMPI_ name is found nowhere, the MPI_ name of another
// object than this library stands in for it. Null when the process has neither.
void* find_mpi_symbol(const char* name);
// The address of a data object of the MPI library, such as the world communicator. Looked up from the start of the
// search order: an executable that uses the object holds the copy that counts, and the library's own is stale.
// Then in every loaded object, as above.
void* find_mpi_object(const char* name);
// A name this library exports too (a Fortran entry point): the next definition after this library, or one in
// another loaded object; never this library's own.
void* find_next_symbol(const char* name);
// name as defined by a loaded object other than this library and the program, whatever scope it was loaded into.
void* find_in_loaded_objects(const char* name);

template <std::size_t N>
struct SymbolName {
  constexpr SymbolName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit by design
  char chars[N];
};

// Stands in for an MPI entry point the process lacks: the call fails with the MPI code given instead of crashing.
template <class Fn, int ERROR_CODE>
struct Missing;
template <class... Args, int ERROR_CODE>
struct Missing<int (*)(Args...), ERROR_CODE> {
  static int call(Args...) { return ERROR_CODE; }
};
// A conversion that gives a handle gives the null one.
template <class Result, class... Args, int ERROR_CODE>
struct Missing<Result (*)(Args...), ERROR_CODE> {
  static Result call(Args...) { return Result{}; }
};

// The MPI library's entry point Name of type Fn, looked up once.
template <SymbolName Name, class Fn, int ERROR_CODE>
Fn real_function() {
  static std::atomic<void*> address{nullptr};
  void* found = address.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = find_mpi_symbol(Name.chars);
    if (found == nullptr) return &Missing<Fn, ERROR_CODE>::call;
    address.store(found, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(found);
}

}  // namespace corvane::zvmpi
