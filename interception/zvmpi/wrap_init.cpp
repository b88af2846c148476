// MPI_Finalize, and the start of tracing after the MPI library's own initialisation: with MPI_Init and
// MPI_Init_thread (exports.cpp), the only places where the library starts or ends anything.
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

void start_tracing() {
#if defined(OPEN_MPI)
  // The world communicator is a data object of the MPI library: looked up, not referred to, for the reason
  // runtime.h gives.
  void* world_object = find_mpi_object("ompi_mpi_comm_world");
  if (world_object == nullptr) return;
  auto world = static_cast<MPI_Comm>(world_object);
#else
  MPI_Comm world = MPI_COMM_WORLD;
#endif
  std::optional<int> rank = comm_rank(world);
  if (rank) begin_session(*rank);
}

// Finalize waits for the other ranks too, so a rank whose peers hang shows up as stuck here.
int MPI_Finalize() {
  constexpr std::string_view name = ZVMPI_CALL;
  if (active_session() == nullptr) return ZVMPI_REAL(PMPI_Finalize)();
  int rc = traced([&] { return CallInfo{.call = name}; }, [] { return ZVMPI_REAL(PMPI_Finalize)(); }, NOTHING_MORE);
  end_session();
  return rc;
}

ZVMPI_FINALIZE_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
