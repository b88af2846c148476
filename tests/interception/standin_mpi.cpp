// A stand-in for the MPI library, so that every wrapper of the interception library runs without mpirun: it exports
// the PMPI_ entry point (or, built so, only the MPI_ one) of every call on the library's lists, C and Fortran, and
// the few queries and handle conversions the wrappers make, with the register-sized handles of the exported forms.
// Built once per ABI family; each build exports the symbol by which the library tells that family. With
// STANDIN_MPI_BLOCK=1 in the environment every call on the list blocks for good, so that the library's watchdog can be
// seen to name it; with STANDIN_MPI_FAIL=1 every call on the list fails with FAILURE.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zvmpi/entry_points.h"
#include "zvmpi/fortran_entries.h"

using corvane::zvmpi::Faint;
using corvane::zvmpi::Fint;
using corvane::zvmpi::Handle;

namespace {

template <class... T>
void discard(T&&...) {}

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// An error code of both families (MPI_ERR_TAG in Open MPI's, MPI_ERR_COUNT in MPICH's).
constexpr int FAILURE = 4;

// The call's return code (or Fortran error code).
int call_made() {
  static const bool blocking = set("STANDIN_MPI_BLOCK");
  static const bool failing = set("STANDIN_MPI_FAIL");
  while (blocking) ::pause();
  return failing ? FAILURE : 0;
}

// With the driver's distinct integers (STANDIN_DISTINCT=1), a group of three, so that the bytes of a call that
// moves a block per rank tell how many blocks it counted.
int group_size() { return set("STANDIN_DISTINCT") ? 3 : 1; }

}  // namespace

// A library that exports no profiling names (STANDIN_UNPREFIXED) has its calls made through its MPI_ names.
#if defined(STANDIN_UNPREFIXED)
#define STANDIN_NAME(name) name
#else
#define STANDIN_NAME(name) P##name
#endif

#define STANDIN_ENTRY(kind, name, parameters, arguments)             \
  [[gnu::visibility("default")]] int STANDIN_NAME(name) parameters { \
    discard arguments;                                               \
    return call_made();                                              \
  }

// Each Fortran entry point in the six name forms (mpif.h's four, f08's two); it succeeds through its last argument. The initialisations never
// block, as the C ones do not.
#define STANDIN_FORTRAN_FORM(symbol, parameters, arguments, made) \
  [[gnu::visibility("default")]] void symbol parameters {         \
    discard arguments;                                            \
    *ierr = made;                                                 \
  }
#define STANDIN_FORTRAN_FORMS(lower, upper, parameters, arguments, made) \
  STANDIN_FORTRAN_FORM(lower##_, parameters, arguments, made)            \
  STANDIN_FORTRAN_FORM(lower##__, parameters, arguments, made)           \
  STANDIN_FORTRAN_FORM(lower, parameters, arguments, made)               \
  STANDIN_FORTRAN_FORM(upper, parameters, arguments, made)               \
  STANDIN_FORTRAN_FORM(lower##_f08_, parameters, arguments, made)        \
  STANDIN_FORTRAN_FORM(lower##_f08ts_, parameters, arguments, made)
#define STANDIN_FORTRAN(lower, upper, parameters, arguments) \
  STANDIN_FORTRAN_FORMS(lower, upper, parameters, arguments, call_made())
#define STANDIN_FORTRAN_INIT(lower, upper, parameters, arguments) \
  STANDIN_FORTRAN_FORMS(lower, upper, parameters, arguments, 0)

extern "C" {

#if defined(STANDIN_OPEN_MPI)
// The family's world communicator is a data object of its library.
[[gnu::visibility("default")]] char ompi_mpi_comm_world[512];
#else
[[gnu::visibility("default")]] int MPIR_Dup_fn() { return 0; }
#endif

[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Init)(int*, char***) { return 0; }
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Init_thread)(int*, char***, int required, int* provided) {
  *provided = required;
  return 0;
}
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Comm_rank)(Handle, int* rank) {
  *rank = 0;
  return 0;
}
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Comm_size)(Handle, int* size) {
  *size = group_size();
  return 0;
}
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Comm_remote_size)(Handle, int* size) {
  *size = group_size();
  return 0;
}
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Comm_test_inter)(Handle, int* inter) {
  *inter = 0;
  return 0;
}
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Comm_c2f)(Handle) { return 0; }
[[gnu::visibility("default")]] int STANDIN_NAME(MPI_Type_size)(Handle, int* size) {
  *size = 4;
  return 0;
}

// The queries the library makes of the MPI library itself are answered above and never block.
ZVMPI_TRACED_ENTRIES(STANDIN_ENTRY)
ZVMPI_WATCHED_ENTRIES(STANDIN_ENTRY)
ZVMPI_FINALIZE_ENTRIES(STANDIN_ENTRY)

ZVMPI_FORTRAN_ENTRIES(STANDIN_FORTRAN)
STANDIN_FORTRAN_INIT(mpi_init, MPI_INIT, (Fint * ierr), (ierr))
STANDIN_FORTRAN_INIT(mpi_init_thread, MPI_INIT_THREAD, (Fint * required, Fint* provided, Fint* ierr),
                     (required, provided, ierr))
[[gnu::visibility("default")]] Handle STANDIN_NAME(MPI_Comm_f2c)(Fint) { return 0; }
[[gnu::visibility("default")]] Handle STANDIN_NAME(MPI_Type_f2c)(Fint) { return 0; }
[[gnu::visibility("default")]] Handle STANDIN_NAME(MPI_Request_f2c)(Fint) { return 0; }
[[gnu::visibility("default")]] Handle STANDIN_NAME(MPI_Win_f2c)(Fint) { return 0; }
// The marker of an ignored Fortran status, a pointer object as the family's library has it.
[[gnu::visibility("default")]] Fint* MPI_F_STATUS_IGNORE = nullptr;

}  // extern "C"
