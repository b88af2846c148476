// The library's exported MPI entry points, one set for both ABI families. MPI_Init and MPI_Init_thread take no
// handle, so they are the same in both: after the MPI library's own initialisation they tell which family the
// process uses, and every later call goes to that family's wrappers. Until then, and in a process of neither family,
// calls go straight to the MPI library with their arguments as they came.
#include <atomic>

#include "zvmpi/entry_points.h"
#include "zvmpi/fortran_entries.h"
#include "zvmpi/runtime.h"

namespace corvane::zvmpi {
namespace {

enum class Abi { Unknown, OpenMpi, Mpich };

std::atomic<Abi> process_abi{Abi::Unknown};

// Only a process whose MPI library stands in for one that is missing reaches this code; the value is Open MPI's
// MPI_ERR_INTERN, which MPICH's counts as an error too.
constexpr int MISSING_ENTRY = 17;

// Open MPI's world communicator is a data object of its library; every library of the MPICH family exports the
// function its mpi.h names as MPI_DUP_FN.
Abi detect_abi() {
  if (find_mpi_object("ompi_mpi_comm_world") != nullptr) return Abi::OpenMpi;
  if (find_mpi_symbol("MPIR_Dup_fn") != nullptr) return Abi::Mpich;
  return Abi::Unknown;
}

void start_tracing() {
  Abi abi = detect_abi();
  process_abi.store(abi, std::memory_order_release);
  if (abi == Abi::OpenMpi) open_mpi_abi::start_tracing();
  if (abi == Abi::Mpich) mpich_abi::start_tracing();
}

// The MPI library's Fortran entry point of the same name form as the one called. An f08 caller may leave the error
// code out: ours (absent) then takes it. Null, the error code set, when the MPI library has none.
template <SymbolName Name, class Fn>
Fn next_fortran(Fint*& ierr, Fint& absent) {
  if (ierr == nullptr) ierr = &absent;
  static std::atomic<void*> address{nullptr};
  void* found = address.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = find_next_symbol(Name.chars);
    if (found == nullptr) {
      *ierr = MISSING_ENTRY;
      return nullptr;
    }
    address.store(found, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(found);
}

// An entry called before MPI_Init (or in a process whose MPI library is of neither family) goes to the MPI
// library's own. Out of line, so that an exported entry is a tail call whichever way it goes and keeps no frame.
template <SymbolName Name, class Fn, class... Arguments>
[[gnu::noinline]] int before_init(Arguments... arguments) {
  return real_function<Name, Fn, MISSING_ENTRY>()(arguments...);
}

}  // namespace
}  // namespace corvane::zvmpi

using corvane::zvmpi::Faint;
using corvane::zvmpi::Fint;
using corvane::zvmpi::Handle;

#define ZVMPI_EXPORT_ENTRY(kind, name, parameters, arguments)                          \
  [[gnu::visibility("default")]] int name parameters {                             \
    using namespace corvane::zvmpi;                                                \
    switch (process_abi.load(std::memory_order_acquire)) {                         \
      case Abi::OpenMpi:                                                           \
        return open_mpi_abi::entry_##name arguments;                               \
      case Abi::Mpich:                                                             \
        return mpich_abi::entry_##name arguments;                                  \
      case Abi::Unknown:                                                           \
        break;                                                                     \
    }                                                                              \
    return before_init<"P" #name, int(*) parameters> arguments;                   \
  }

extern "C" {

[[gnu::visibility("default")]] int MPI_Init(int* argc, char*** argv) {
  using namespace corvane::zvmpi;
  int rc = real_function<"PMPI_Init", int (*)(int*, char***), MISSING_ENTRY>()(argc, argv);
  if (rc == 0) start_tracing();  // MPI_SUCCESS in every family
  return rc;
}

[[gnu::visibility("default")]] int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  using namespace corvane::zvmpi;
  int rc = real_function<"PMPI_Init_thread", int (*)(int*, char***, int, int*), MISSING_ENTRY>()(argc, argv, required,
                                                                                                 provided);
  if (rc == 0) start_tracing();
  return rc;
}

ZVMPI_ALL_ENTRIES(ZVMPI_EXPORT_ENTRY)

// A Fortran MPI_INIT or MPI_INIT_THREAD starts the session as the C calls do: Open MPI's does not call them, nor
// does MPICH's f08 one.
#define ZVMPI_FORTRAN_INIT_FORM(symbol, parameters, arguments)                                      \
  [[gnu::visibility("default")]] void symbol parameters {                                           \
    using namespace corvane::zvmpi;                                                                 \
    Fint absent = 0;                                                                                \
    auto real = next_fortran<#symbol, void(*) parameters>(ierr, absent);                            \
    if (real == nullptr) return;                                                                    \
    real arguments;                                                                                 \
    if (*ierr == 0 && process_abi.load(std::memory_order_acquire) == Abi::Unknown) start_tracing(); \
  }
#define ZVMPI_FORTRAN_INIT(lower, upper, parameters, arguments) \
  ZVMPI_FORTRAN_INIT_FORM(lower##_, parameters, arguments)      \
  ZVMPI_FORTRAN_INIT_FORM(lower##__, parameters, arguments)     \
  ZVMPI_FORTRAN_INIT_FORM(lower, parameters, arguments)         \
  ZVMPI_FORTRAN_INIT_FORM(upper, parameters, arguments)         \
  ZVMPI_FORTRAN_INIT_FORM(lower##_f08_, parameters, arguments)
ZVMPI_FORTRAN_INIT(mpi_init, MPI_INIT, (Fint * ierr), (ierr))
ZVMPI_FORTRAN_INIT(mpi_init_thread, MPI_INIT_THREAD, (Fint * required, Fint * provided, Fint * ierr),
                   (required, provided, ierr))

// Every form is traced here under Open MPI. MPICH's mpif.h forms and its f08 forms with a choice buffer (_f08ts_)
// call the exported C functions, which trace the call once; its other f08 forms call its PMPI_ functions, and are
// traced here.
#define ZVMPI_FORTRAN_FORM(symbol, lower, parameters, arguments, traced_under_mpich)              \
  [[gnu::visibility("default")]] void symbol parameters {                                         \
    using namespace corvane::zvmpi;                                                               \
    Fint absent = 0;                                                                              \
    auto real = next_fortran<#symbol, void(*) parameters>(ierr, absent);                          \
    if (real == nullptr) return;                                                                  \
    Abi abi = process_abi.load(std::memory_order_acquire);                                        \
    if (abi == Abi::OpenMpi) return open_mpi_abi::fortran_##lower(real, ZVMPI_UNPAREN arguments); \
    if (abi == Abi::Mpich && (traced_under_mpich)) {                                              \
      return mpich_abi::fortran_##lower(real, ZVMPI_UNPAREN arguments);                           \
    }                                                                                             \
    real arguments;                                                                               \
  }
#define ZVMPI_EXPORT_FORTRAN(lower, upper, parameters, arguments)      \
  ZVMPI_FORTRAN_FORM(lower##_, lower, parameters, arguments, false)    \
  ZVMPI_FORTRAN_FORM(lower##__, lower, parameters, arguments, false)   \
  ZVMPI_FORTRAN_FORM(lower, lower, parameters, arguments, false)       \
  ZVMPI_FORTRAN_FORM(upper, lower, parameters, arguments, false)       \
  ZVMPI_FORTRAN_FORM(lower##_f08_, lower, parameters, arguments, true) \
  ZVMPI_FORTRAN_FORM(lower##_f08ts_, lower, parameters, arguments, false)
ZVMPI_FORTRAN_ENTRIES(ZVMPI_EXPORT_FORTRAN)

}  // extern "C"
