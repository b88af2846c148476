// What the collectives of the C and the Fortran entry points share: the description of one collective, and the
// bytes that each kind of collective's record gives for this rank, so that a call reads the same from either.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

// On an inter-communicator the root's side passes MPI_ROOT or MPI_PROC_NULL and its other arguments may mean
// nothing; such a rank's record carries no size.
inline bool root_side_of_inter(std::optional<int> root) {
  return root && (*root == MPI_ROOT || *root == MPI_PROC_NULL);
}

// What a collective's record says before the call: its communicator and, for a rooted one, its root.
inline CallInfo collective(std::string_view call, MPI_Comm comm, std::optional<int> root = std::nullopt) {
  return CallInfo{.call = call, .comm = comm_id(comm), .root = root ? std::optional(neutral_rank(*root)) : root};
}

// What it adds after success: the bytes this rank puts in, asked only of arguments that count on this rank (the
// MPI library does not check the others, and asking it about them could fail the application).
template <class Bytes>
auto counted(std::optional<int> root, Bytes&& bytes) {
  return [root, &bytes](TracedCall& call) {
    if (!root_side_of_inter(root)) call.info().bytes = bytes();
  };
}

// The same for a collective's start, whose request is kept so that the wait that completes it names the call.
template <class Bytes>
auto counted_start(std::optional<int> root, Bytes&& bytes, MPI_Request* request) {
  return [root, &bytes, request](TracedCall& call) {
    if (!root_side_of_inter(root)) call.info().bytes = bytes();
    keep_request(call, request, RequestInfo{});
  };
}

// The arguments of a collective that moves one block per rank (Gather, Scatter, Allgather, Alltoall). A buffer
// is MPI_IN_PLACE as the C calls pass it.
struct Blocks {
  const void* sendbuf;
  std::int64_t sendcount;
  MPI_Datatype sendtype;
  const void* recvbuf;
  std::int64_t recvcount;
  MPI_Datatype recvtype;
};

// What this rank puts in: its own block, or at a root that gives in place the block it already holds.
std::int64_t gathered_bytes(const Blocks& blocks);
std::int64_t scattered_bytes(const Blocks& blocks);
// One block to every rank of the (remote) group.
std::int64_t all_to_all_bytes(const Blocks& blocks, MPI_Comm comm);

// The same for the v-collectives, whose counts differ per rank.
std::int64_t gathered_v_bytes(const void* sendbuf, int sendcount, MPI_Datatype sendtype, const int recvcounts[],
                              MPI_Datatype recvtype, MPI_Comm comm);
std::int64_t scattered_v_bytes(const void* recvbuf, const int sendcounts[], MPI_Datatype sendtype, int recvcount,
                               MPI_Datatype recvtype, MPI_Comm comm);
std::int64_t all_to_all_v_bytes(const void* sendbuf, const int sendcounts[], MPI_Datatype sendtype,
                                const int recvcounts[], MPI_Datatype recvtype, MPI_Comm comm);
std::int64_t reduce_scatter_bytes(const int recvcounts[], MPI_Datatype type, MPI_Comm comm);

}  // namespace corvane::zvmpi::ZVMPI_ABI
