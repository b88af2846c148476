#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

#if defined(OPEN_MPI)
int comm_id(MPI_Comm comm) { return ZVMPI_REAL(PMPI_Comm_c2f)(comm); }
#else
// The handle is its own Fortran number in this family; the world and self get the numbers they have in the other
// family, so that records read the same, and every other communicator its handle without the sign bit.
int comm_id(MPI_Comm comm) {
  if (comm == MPI_COMM_WORLD) return 0;
  if (comm == MPI_COMM_SELF) return 1;
  if (comm == MPI_COMM_NULL) return -1;
  return static_cast<int>(static_cast<std::uint32_t>(comm) & 0x7FFFFFFFU);
}
#endif

std::optional<int> comm_rank(MPI_Comm comm) {
  int rank = -1;
  if (ZVMPI_REAL(PMPI_Comm_rank)(comm, &rank) != MPI_SUCCESS) return std::nullopt;
  return rank;
}

int peer_group_size(MPI_Comm comm) {
  int inter = 0;
  int size = 0;
  if (ZVMPI_REAL(PMPI_Comm_test_inter)(comm, &inter) != MPI_SUCCESS) return 0;
  int rc = inter != 0 ? ZVMPI_REAL(PMPI_Comm_remote_size)(comm, &size) : ZVMPI_REAL(PMPI_Comm_size)(comm, &size);
  return rc == MPI_SUCCESS ? size : 0;
}

std::int64_t payload(std::int64_t count, MPI_Datatype type) {
  if (count == 0) return 0;
  int size = 0;
  if (ZVMPI_REAL(PMPI_Type_size)(type, &size) != MPI_SUCCESS) return 0;
  return count * size;
}

std::int64_t sum_counts(const int counts[], int n) {
  std::int64_t total = 0;
  if (counts == nullptr) return 0;
  for (int i = 0; i < n; ++i) total += counts[i];
  return total;
}

#if defined(OPEN_MPI)
std::int64_t received_bytes(const MPI_Status& status) { return static_cast<std::int64_t>(status._ucount); }
#else
// The count is split in two, the top bit of its high half being the cancelled flag.
std::int64_t received_bytes(const MPI_Status& status) {
  auto high = static_cast<std::int64_t>(static_cast<std::uint32_t>(status.count_hi_and_cancelled) >> 1);
  return (high << 32) | static_cast<std::uint32_t>(status.count_lo);
}
#endif

bool in_place(const void* buffer) { return buffer == MPI_IN_PLACE; }

}  // namespace corvane::zvmpi::ZVMPI_ABI
