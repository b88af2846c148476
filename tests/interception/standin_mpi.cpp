// A stand-in for the MPI library, so that every wrapper of the interception library runs without mpirun: it exports
// the PMPI_ entry point of every call on the library's list, and the few queries the wrappers make, with the
// register-sized handles of the exported forms. Built once per ABI family; each build exports the symbol by which
// the library tells that family. With STANDIN_MPI_BLOCK=1 in the environment every call on the list blocks for
// good, so that the library's watchdog can be seen to name it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zvmpi/entry_points.h"

using corvane::zvmpi::Handle;

namespace {

template <class... T>
void discard(T&&...) {}

void call_made() {
  static const bool blocking = [] {
    const char* block = std::getenv("STANDIN_MPI_BLOCK");
    return block != nullptr && std::strcmp(block, "1") == 0;
  }();
  while (blocking) ::pause();
}

}  // namespace

#define STANDIN_ENTRY(kind, name, parameters, arguments) \
  [[gnu::visibility("default")]] int P##name parameters {  \
    discard arguments;                                     \
    call_made();                                           \
    return 0;                                              \
  }

extern "C" {

#if defined(STANDIN_OPEN_MPI)
// The family's world communicator is a data object of its library.
[[gnu::visibility("default")]] char ompi_mpi_comm_world[512];
#else
[[gnu::visibility("default")]] int MPIR_Dup_fn() { return 0; }
#endif

[[gnu::visibility("default")]] int PMPI_Init(int*, char***) { return 0; }
[[gnu::visibility("default")]] int PMPI_Init_thread(int*, char***, int required, int* provided) {
  *provided = required;
  return 0;
}
[[gnu::visibility("default")]] int PMPI_Comm_rank(Handle, int* rank) {
  *rank = 0;
  return 0;
}
[[gnu::visibility("default")]] int PMPI_Comm_size(Handle, int* size) {
  *size = 1;
  return 0;
}
[[gnu::visibility("default")]] int PMPI_Comm_remote_size(Handle, int* size) {
  *size = 1;
  return 0;
}
[[gnu::visibility("default")]] int PMPI_Comm_test_inter(Handle, int* inter) {
  *inter = 0;
  return 0;
}
[[gnu::visibility("default")]] int PMPI_Comm_c2f(Handle) { return 0; }
[[gnu::visibility("default")]] int PMPI_Type_size(Handle, int* size) {
  *size = 4;
  return 0;
}

ZVMPI_ALL_ENTRIES(STANDIN_ENTRY)

}  // extern "C"
