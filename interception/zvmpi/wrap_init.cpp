// MPI_Init, MPI_Init_thread and MPI_Finalize: the only places where the library starts or ends anything.
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi {
namespace {

void start_tracing() {
  // The world communicator is looked up, not referred to, for the reason runtime.h gives. A process whose MPI
  // library is not the one these wrappers were built for has no such symbol and is left alone.
  void* world = find_mpi_object("ompi_mpi_comm_world");
  if (world == nullptr) return;
  std::optional<int> rank = comm_rank(static_cast<MPI_Comm>(world));
  if (rank) begin_session(*rank);
}

}  // namespace
}  // namespace corvane::zvmpi

using corvane::zvmpi::active_session;
using corvane::zvmpi::CallInfo;
using corvane::zvmpi::TracedCall;

extern "C" {

int MPI_Init(int* argc, char*** argv) {
  int rc = ZVMPI_REAL(PMPI_Init)(argc, argv);
  if (rc == MPI_SUCCESS) corvane::zvmpi::start_tracing();
  return rc;
}

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int rc = ZVMPI_REAL(PMPI_Init_thread)(argc, argv, required, provided);
  if (rc == MPI_SUCCESS) corvane::zvmpi::start_tracing();
  return rc;
}

int MPI_Finalize() {
  auto real = ZVMPI_REAL(PMPI_Finalize);
  auto* session = active_session();
  if (session == nullptr) return real();
  int rc;
  {
    // Finalize waits for the other ranks too, so a rank whose peers hang shows up as stuck here.
    TracedCall traced(*session, TracedCall::Kind::Blocking, CallInfo{.call = "MPI_Finalize"});
    rc = real();
    traced.finish(rc);
    traced.emit();
  }
  corvane::zvmpi::end_session();
  return rc;
}

}  // extern "C"
