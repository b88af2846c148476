// The MPI entry points the library exports, in one form for both ABI families. A communicator, datatype or
// operation handle is a pointer in Open MPI's ABI and an int in MPICH's; both arrive in one integer register (or
// one 8-byte stack slot), so the exported functions take them register-sized and each ABI's wrappers narrow them.
// Pointers to handles and statuses arrive untyped, since their element sizes and layouts differ.
//
// Each list entry: X(kind, name, parameters, arguments), the kind being one of CallKind's names (calls.h). These
// lists are the one place where a call is added: the traced calls by hand here, every other MPI function of both
// families generated into watched_entries.h (scripts/generate-mpi-entries). Included without any mpi.h.
#pragma once

#include <cstdint>

namespace corvane::zvmpi {
using Handle = std::uintptr_t;
}

// Fits MPI_Send, MPI_Ssend, MPI_Bsend and MPI_Rsend, whose C signatures are the same, so only the
// name varies. The parameters and the arguments each travel as one parenthesised group, because
// the preprocessor splits macro arguments at commas that no parentheses enclose. Both groups must
// keep the same names in the same order. With ZVMPI_DECLARE_ENTRY passed in, MPI_Send becomes "int
// entry_MPI_Send(const void* buf, int count, Handle type, int dest, int tag, Handle comm);". The
// macro passed in receives four arguments, whatever the length of the signature.
#define ZVMPI_SEND_ENTRY(X, name)                                                    \
  X(POINT_TO_POINT, name, (const void* buf, int count, Handle type, int dest, int tag, Handle comm), \
    (buf, count, type, dest, tag, comm))
// The send signature plus a trailing pointer to the request that the call fills in. It also serves
// the persistent forms such as MPI_Send_init, so START does not mean that a transfer is under way:
// those calls only create an inactive request, and MPI_Start or MPI_Startall begins the transfer
// later. The request value exists only after the MPI library has returned, so it can't be read
// through this pointer beforehand. By MPI's rules the send buffer then stays in use until the
// request completes.
#define ZVMPI_START_SEND_ENTRY(X, name)                                                             \
  X(START, name, (const void* buf, int count, Handle type, int dest, int tag, Handle comm, void* request), \
    (buf, count, type, dest, tag, comm, request))

// The status pointer may be MPI_STATUS_IGNORE, which is 0 in Open MPI and 1 in MPICH, so a plain
// null test doesn't tell whether a status can be read. A source may be MPI_ANY_SOURCE, in which
// case the real sender is known only from the status after the call. MPI_Sendrecv has twelve
// arguments, more than x86-64 System V passes in its six integer registers, so its later handles
// arrive in stack slots. A // comment can't go between these lines: the trailing backslash would
// make it swallow the rest of the list.
#define ZVMPI_P2P_ENTRIES(X)                                                                                        \
  ZVMPI_SEND_ENTRY(X, MPI_Send)                                                                                     \
  ZVMPI_SEND_ENTRY(X, MPI_Ssend)                                                                                    \
  ZVMPI_SEND_ENTRY(X, MPI_Bsend)                                                                                    \
  ZVMPI_SEND_ENTRY(X, MPI_Rsend)                                                                                    \
  X(POINT_TO_POINT, MPI_Recv, (void* buf, int count, Handle type, int source, int tag, Handle comm, void* status),                  \
    (buf, count, type, source, tag, comm, status))                                                                  \
  X(POINT_TO_POINT, MPI_Sendrecv,                                                                                                   \
    (const void* sendbuf, int sendcount, Handle sendtype, int dest, int sendtag, void* recvbuf, int recvcount,      \
     Handle recvtype, int source, int recvtag, Handle comm, void* status),                                          \
    (sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, status))     \
  X(POINT_TO_POINT, MPI_Sendrecv_replace,                                                                                           \
    (void* buf, int count, Handle type, int dest, int sendtag, int source, int recvtag, Handle comm, void* status), \
    (buf, count, type, dest, sendtag, source, recvtag, comm, status))                                               \
  X(PROBE, MPI_Probe, (int source, int tag, Handle comm, void* status), (source, tag, comm, status))                       \
  ZVMPI_START_SEND_ENTRY(X, MPI_Isend)                                                                              \
  ZVMPI_START_SEND_ENTRY(X, MPI_Issend)                                                                             \
  ZVMPI_START_SEND_ENTRY(X, MPI_Ibsend)                                                                             \
  ZVMPI_START_SEND_ENTRY(X, MPI_Irsend)                                                                             \
  X(START, MPI_Irecv, (void* buf, int count, Handle type, int source, int tag, Handle comm, void* request),                \
    (buf, count, type, source, tag, comm, request))

// Request arrays are untyped because the stride depends on the ABI: on a 64-bit platform
// requests[2] lies at byte 16 for Open MPI's pointers and at byte 8 for MPICH's ints. Completion
// sets an ordinary request's handle to MPI_REQUEST_NULL, so code that must know which request
// finished has to copy the handles before the real call. A persistent request keeps its handle and
// turns inactive. A test that sets its flag to 0 has completed nothing. MPI_Request_free reports
// no status and does not wait for the transfer, yet it ends the handle's use too.
#define ZVMPI_REQUEST_ENTRIES(X)                                                                            \
  X(COMPLETION, MPI_Wait, (void* request, void* status), (request, status))                                             \
  X(COMPLETION, MPI_Waitall, (int count, void* requests, void* statuses), (count, requests, statuses))                  \
  X(COMPLETION, MPI_Waitany, (int count, void* requests, int* index, void* status), (count, requests, index, status))   \
  X(COMPLETION, MPI_Waitsome, (int incount, void* requests, int* outcount, int* indices, void* statuses),               \
    (incount, requests, outcount, indices, statuses))                                                       \
  X(COMPLETION, MPI_Test, (void* request, int* flag, void* status), (request, flag, status))                            \
  X(COMPLETION, MPI_Testall, (int count, void* requests, int* flag, void* statuses), (count, requests, flag, statuses)) \
  X(COMPLETION, MPI_Testany, (int count, void* requests, int* index, int* flag, void* status),                          \
    (count, requests, index, flag, status))                                                                 \
  X(COMPLETION, MPI_Testsome, (int incount, void* requests, int* outcount, int* indices, void* statuses),               \
    (incount, requests, outcount, indices, statuses))                                                       \
  X(COMPLETION, MPI_Request_free, (void* request), (request))

// MPI_Gather and MPI_Scatter share this signature but use it in opposite ways. In a gather the
// receive arguments matter only at the root, in a scatter the send arguments do, so on other ranks
// those values may be null or unset and can't be relied on. The root's count is per rank, not a
// total: with four ranks and a recvcount of 10, the root's gather buffer holds 40 elements. At the
// root, MPI_IN_PLACE may replace sendbuf in a gather or recvbuf in a scatter, so a buffer argument
// is not always an address.
#define ZVMPI_GATHER_ENTRY(X, name)                                                                                \
  X(ROOTED_COLLECTIVE, name,                                                                                                          \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, int root, \
     Handle comm),                                                                                                 \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm))
// The gather signature without a root, for MPI_Allgather, MPI_Alltoall and their neighbourhood
// forms. The same sendcount means different amounts: with four ranks and a sendcount of 10,
// MPI_Allgather reads 10 elements from sendbuf and MPI_Alltoall reads 40, ten for each rank. In
// the neighbourhood forms the number of blocks follows from the neighbours in the communicator's
// topology, not from its size. Any byte count worked out from these arguments therefore has to
// depend on the name as well as on the count and type.
#define ZVMPI_ALLGATHER_ENTRY(X, name)                                                                                 \
  X(COLLECTIVE, name,                                                                                                              \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, Handle comm), \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm))

// An entry here is ROOTED_COLLECTIVE when its signature has a root and COLLECTIVE when it has
// none. That rule holds for this list only: MPI_Ibcast also has a root but is START, and
// MPI_Comm_spawn is CONSTRUCTOR. The forms ending in v take arrays with one count and one
// displacement per rank, the displacements being in elements. With recvcounts {3, 0, 5} and displs
// {0, 3, 3}, rank 2's data fills elements 3 to 7. For MPI_Gatherv and MPI_Scatterv those arrays
// matter only at the root and may be null elsewhere.
#define ZVMPI_COLLECTIVE_ENTRIES(X)                                                                                \
  X(COLLECTIVE, MPI_Barrier, (Handle comm), (comm))                                                                            \
  X(ROOTED_COLLECTIVE, MPI_Bcast, (void* buffer, int count, Handle type, int root, Handle comm), (buffer, count, type, root, comm))   \
  X(ROOTED_COLLECTIVE, MPI_Reduce, (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, int root, Handle comm),    \
    (sendbuf, recvbuf, count, type, op, root, comm))                                                               \
  X(COLLECTIVE, MPI_Allreduce, (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, Handle comm),           \
    (sendbuf, recvbuf, count, type, op, comm))                                                                     \
  ZVMPI_GATHER_ENTRY(X, MPI_Gather)                                                                                \
  X(ROOTED_COLLECTIVE, MPI_Gatherv,                                                                                                   \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, const int* recvcounts, const int* displs, \
     Handle recvtype, int root, Handle comm),                                                                      \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root, comm))                             \
  ZVMPI_GATHER_ENTRY(X, MPI_Scatter)                                                                               \
  X(ROOTED_COLLECTIVE, MPI_Scatterv,                                                                                                  \
    (const void* sendbuf, const int* sendcounts, const int* displs, Handle sendtype, void* recvbuf, int recvcount, \
     Handle recvtype, int root, Handle comm),                                                                      \
    (sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root, comm))                             \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Allgather)                                                                          \
  X(COLLECTIVE, MPI_Allgatherv,                                                                                                \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, const int* recvcounts, const int* displs, \
     Handle recvtype, Handle comm),                                                                                \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm))                                   \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Alltoall)                                                                           \
  X(COLLECTIVE, MPI_Alltoallv,                                                                                                 \
    (const void* sendbuf, const int* sendcounts, const int* sdispls, Handle sendtype, void* recvbuf,               \
     const int* recvcounts, const int* rdispls, Handle recvtype, Handle comm),                                     \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm))

// The receive counterpart of ZVMPI_START_SEND_ENTRY: buf is not const because the transfer writes
// to it, and the peer is a source, which may be MPI_ANY_SOURCE. The kind is a parameter here, and
// MPI_Recv_init passes START. MPI_Irecv has the same signature but is written out in
// ZVMPI_P2P_ENTRIES. Arguments that pass through a helper like this are macro-expanded on the way,
// so neither a kind nor an MPI name may itself be defined as a macro where the lists are expanded;
// START would otherwise be replaced before it arrived.
#define ZVMPI_START_RECV_ENTRY(X, kind, name)                                                                   \
  X(kind, name, (void* buf, int count, Handle type, int source, int tag, Handle comm, void* request),         \
    (buf, count, type, source, tag, comm, request))
// MPI_Scan, MPI_Exscan and MPI_Reduce_scatter_block share this signature, but count differs in
// meaning. For the scans it is the length of both buffers. For MPI_Reduce_scatter_block it is the
// length of each rank's result: with four ranks and a count of 10, sendbuf holds 40 elements and
// recvbuf 10. A scan's result on a rank depends only on that rank and the lower ones, so
// COLLECTIVE does not imply that each rank needs data from all the others. MPI_Exscan leaves
// recvbuf undefined on rank 0.
#define ZVMPI_SCAN_ENTRY(X, name)                                                                                 \
  X(COLLECTIVE, name, (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, Handle comm),      \
    (sendbuf, recvbuf, count, type, op, comm))

// Matched probes, persistent requests and their start.
#define ZVMPI_MORE_P2P_ENTRIES(X)                                                                                  \
  X(PROBE, MPI_Mprobe, (int source, int tag, Handle comm, void* message, void* status),                          \
    (source, tag, comm, message, status))                                                                        \
  X(POINT_TO_POINT, MPI_Mrecv, (void* buf, int count, Handle type, void* message, void* status),                 \
    (buf, count, type, message, status))                                                                         \
  ZVMPI_START_SEND_ENTRY(X, MPI_Send_init)                                                                       \
  ZVMPI_START_SEND_ENTRY(X, MPI_Ssend_init)                                                                      \
  ZVMPI_START_SEND_ENTRY(X, MPI_Bsend_init)                                                                      \
  ZVMPI_START_SEND_ENTRY(X, MPI_Rsend_init)                                                                      \
  ZVMPI_START_RECV_ENTRY(X, START, MPI_Recv_init)                                                                \
  X(START, MPI_Start, (void* request), (request))                                                                \
  X(START, MPI_Imrecv, (void* buf, int count, Handle type, void* message, void* request),                     \
    (buf, count, type, message, request))                                                                        \
  X(START, MPI_Startall, (int count, void* requests), (count, requests))

// The forms ending in w take arrays of datatype handles, passed as const void* because the element
// size follows the ABI, and their displacements are in bytes. MPI_Neighbor_alltoallw is the
// exception among the displacement arrays: its elements are MPI_Aint, hence std::intptr_t, so
// sdispls[1] lies at byte 8 on a 64-bit platform, where an int array would have it at byte 4. The
// neighbourhood arrays have one entry per neighbour, not per rank. For MPI_Reduce_scatter the send
// length is the sum of recvcounts: {2, 3, 1} means six elements.
#define ZVMPI_MORE_COLLECTIVE_ENTRIES(X)                                                                           \
  X(COLLECTIVE, MPI_Alltoallw,                                                                                   \
    (const void* sendbuf, const int* sendcounts, const int* sdispls, const void* sendtypes, void* recvbuf,        \
     const int* recvcounts, const int* rdispls, const void* recvtypes, Handle comm),                             \
    (sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts, rdispls, recvtypes, comm))                    \
  X(COLLECTIVE, MPI_Reduce_scatter,                                                                              \
    (const void* sendbuf, void* recvbuf, const int* recvcounts, Handle type, Handle op, Handle comm),            \
    (sendbuf, recvbuf, recvcounts, type, op, comm))                                                              \
  ZVMPI_SCAN_ENTRY(X, MPI_Reduce_scatter_block)                                                                  \
  ZVMPI_SCAN_ENTRY(X, MPI_Scan)                                                                                  \
  ZVMPI_SCAN_ENTRY(X, MPI_Exscan)                                                                                \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Neighbor_allgather)                                                               \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Neighbor_alltoall)                                                                \
  X(COLLECTIVE, MPI_Neighbor_allgatherv,                                                                         \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, const int* recvcounts, const int* displs, \
     Handle recvtype, Handle comm),                                                                              \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm))                                 \
  X(COLLECTIVE, MPI_Neighbor_alltoallv,                                                                          \
    (const void* sendbuf, const int* sendcounts, const int* sdispls, Handle sendtype, void* recvbuf,             \
     const int* recvcounts, const int* rdispls, Handle recvtype, Handle comm),                                   \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm))                      \
  X(COLLECTIVE, MPI_Neighbor_alltoallw,                                                                          \
    (const void* sendbuf, const int* sendcounts, const std::intptr_t* sdispls, const void* sendtypes,            \
     void* recvbuf, const int* recvcounts, const std::intptr_t* rdispls, const void* recvtypes, Handle comm),    \
    (sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts, rdispls, recvtypes, comm))

// Non-blocking collectives: each starts a request that a wait or test completes.
#define ZVMPI_START_COLLECTIVE_ENTRIES(X)                                                                          \
  X(START, MPI_Ibarrier, (Handle comm, void* request), (comm, request))                                          \
  X(START, MPI_Ibcast, (void* buffer, int count, Handle type, int root, Handle comm, void* request),             \
    (buffer, count, type, root, comm, request))                                                                  \
  X(START, MPI_Ireduce,                                                                                          \
    (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, int root, Handle comm, void* request), \
    (sendbuf, recvbuf, count, type, op, root, comm, request))                                                    \
  X(START, MPI_Iallreduce,                                                                                       \
    (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, Handle comm, void* request),         \
    (sendbuf, recvbuf, count, type, op, comm, request))                                                          \
  X(START, MPI_Iallgather,                                                                                       \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype,         \
     Handle comm, void* request),                                                                                \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request))                                 \
  X(START, MPI_Ialltoall,                                                                                        \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype,         \
     Handle comm, void* request),                                                                                \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request))                                 \
  X(START, MPI_Igather,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, int root, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm, request))                                 \
  X(START, MPI_Igatherv,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, void* recvcounts, void* displs, Handle recvtype, int root, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root, comm, request))                                 \
  X(START, MPI_Iscatter,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, int root, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm, request))                                 \
  X(START, MPI_Iscatterv,                                                                                   \
    (void* sendbuf, void* sendcounts, void* displs, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, int root, Handle comm, void* request),  \
    (sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root, comm, request))                                 \
  X(START, MPI_Iallgatherv,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, void* recvcounts, void* displs, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm, request))                                 \
  X(START, MPI_Ialltoallv,                                                                                   \
    (void* sendbuf, void* sendcounts, void* sdispls, Handle sendtype, void* recvbuf, void* recvcounts, void* rdispls, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm, request))                                 \
  X(START, MPI_Ialltoallw,                                                                                   \
    (void* sendbuf, void* sendcounts, void* sdispls, void* sendtypes, void* recvbuf, void* recvcounts, void* rdispls, void* recvtypes, Handle comm, void* request),  \
    (sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts, rdispls, recvtypes, comm, request))                                 \
  X(START, MPI_Ireduce_scatter,                                                                                   \
    (void* sendbuf, void* recvbuf, void* recvcounts, Handle datatype, Handle op, Handle comm, void* request),  \
    (sendbuf, recvbuf, recvcounts, datatype, op, comm, request))                                 \
  X(START, MPI_Ireduce_scatter_block,                                                                                   \
    (void* sendbuf, void* recvbuf, int recvcount, Handle datatype, Handle op, Handle comm, void* request),  \
    (sendbuf, recvbuf, recvcount, datatype, op, comm, request))                                 \
  X(START, MPI_Iscan,                                                                                   \
    (void* sendbuf, void* recvbuf, int count, Handle datatype, Handle op, Handle comm, void* request),  \
    (sendbuf, recvbuf, count, datatype, op, comm, request))                                 \
  X(START, MPI_Iexscan,                                                                                   \
    (void* sendbuf, void* recvbuf, int count, Handle datatype, Handle op, Handle comm, void* request),  \
    (sendbuf, recvbuf, count, datatype, op, comm, request))                                 \
  X(START, MPI_Ineighbor_allgather,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request))                                 \
  X(START, MPI_Ineighbor_allgatherv,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, void* recvcounts, void* displs, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm, request))                                 \
  X(START, MPI_Ineighbor_alltoall,                                                                                   \
    (void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request))                                 \
  X(START, MPI_Ineighbor_alltoallv,                                                                                   \
    (void* sendbuf, void* sendcounts, void* sdispls, Handle sendtype, void* recvbuf, void* recvcounts, void* rdispls, Handle recvtype, Handle comm, void* request),  \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm, request))                                 \
  X(START, MPI_Ineighbor_alltoallw,                                                                                   \
    (void* sendbuf, void* sendcounts, void* sdispls, void* sendtypes, void* recvbuf, void* recvcounts, void* rdispls, void* recvtypes, Handle comm, void* request),  \
    (sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts, rdispls, recvtypes, comm, request))

// Communicator and window constructors: collective over the communicator they are given.
#define ZVMPI_CONSTRUCTOR_ENTRIES(X)                                                                               \
  X(CONSTRUCTOR, MPI_Comm_dup, (Handle comm, void* newcomm), (comm, newcomm))                                    \
  X(CONSTRUCTOR, MPI_Comm_dup_with_info, (Handle comm, Handle info, void* newcomm), (comm, info, newcomm))       \
  X(CONSTRUCTOR, MPI_Comm_split, (Handle comm, int color, int key, void* newcomm), (comm, color, key, newcomm))  \
  X(CONSTRUCTOR, MPI_Comm_split_type, (Handle comm, int split_type, int key, Handle info, void* newcomm),        \
    (comm, split_type, key, info, newcomm))                                                                      \
  X(CONSTRUCTOR, MPI_Comm_create, (Handle comm, Handle group, void* newcomm), (comm, group, newcomm))            \
  X(CONSTRUCTOR, MPI_Comm_create_group, (Handle comm, Handle group, int tag, void* newcomm),                     \
    (comm, group, tag, newcomm))                                                                                 \
  X(CONSTRUCTOR, MPI_Intercomm_create,                                                                           \
    (Handle local_comm, int local_leader, Handle peer_comm, int remote_leader, int tag, void* newintercomm),     \
    (local_comm, local_leader, peer_comm, remote_leader, tag, newintercomm))                                     \
  X(CONSTRUCTOR, MPI_Intercomm_merge, (Handle intercomm, int high, void* newcomm), (intercomm, high, newcomm))   \
  X(CONSTRUCTOR, MPI_Cart_create,                                                                                \
    (Handle comm, int ndims, const int* dims, const int* periods, int reorder, void* newcomm),                   \
    (comm, ndims, dims, periods, reorder, newcomm))                                                              \
  X(CONSTRUCTOR, MPI_Cart_sub, (Handle comm, const int* remain_dims, void* newcomm), (comm, remain_dims, newcomm)) \
  X(CONSTRUCTOR, MPI_Win_create,                                                                                 \
    (void* base, std::intptr_t size, int disp_unit, Handle info, Handle comm, void* win),                        \
    (base, size, disp_unit, info, comm, win))                                                                    \
  X(CONSTRUCTOR, MPI_Win_allocate,                                                                               \
    (std::intptr_t size, int disp_unit, Handle info, Handle comm, void* baseptr, void* win),                     \
    (size, disp_unit, info, comm, baseptr, win))                                                                 \
  X(CONSTRUCTOR, MPI_Win_allocate_shared,                                                                        \
    (std::intptr_t size, int disp_unit, Handle info, Handle comm, void* baseptr, void* win),                     \
    (size, disp_unit, info, comm, baseptr, win))                                                                 \
  X(CONSTRUCTOR, MPI_Win_create_dynamic, (Handle info, Handle comm, void* win), (info, comm, win))                \
  X(CONSTRUCTOR, MPI_Graph_create,                                                                               \
    (Handle comm, int nnodes, const int* index, const int* edges, int reorder, void* newcomm),                   \
    (comm, nnodes, index, edges, reorder, newcomm))                                                              \
  X(CONSTRUCTOR, MPI_Dist_graph_create,                                                                          \
    (Handle comm, int n, const int* sources, const int* degrees, const int* destinations, const int* weights,    \
     Handle info, int reorder, void* newcomm),                                                                   \
    (comm, n, sources, degrees, destinations, weights, info, reorder, newcomm))                                  \
  X(CONSTRUCTOR, MPI_Dist_graph_create_adjacent,                                                                 \
    (Handle comm, int indegree, const int* sources, const int* sourceweights, int outdegree,                     \
     const int* destinations, const int* destweights, Handle info, int reorder, void* newcomm),                  \
    (comm, indegree, sources, sourceweights, outdegree, destinations, destweights, info, reorder, newcomm))

// Dynamic processes: spawning, connecting and disconnecting are collective over the communicator given; a join
// waits for the process at the other end of a socket.
#define ZVMPI_DYNAMIC_ENTRIES(X)                                                                                   \
  X(CONSTRUCTOR, MPI_Comm_spawn,                                                                                 \
    (const char* command, char** argv, int maxprocs, Handle info, int root, Handle comm, void* intercomm,        \
     int* errcodes),                                                                                             \
    (command, argv, maxprocs, info, root, comm, intercomm, errcodes))                                            \
  X(CONSTRUCTOR, MPI_Comm_spawn_multiple,                                                                        \
    (int count, char** commands, char*** argvs, const int* maxprocs, const void* infos, int root, Handle comm,    \
     void* intercomm, int* errcodes),                                                                            \
    (count, commands, argvs, maxprocs, infos, root, comm, intercomm, errcodes))                                  \
  ZVMPI_PORT_ENTRY(X, MPI_Comm_accept)                                                                           \
  ZVMPI_PORT_ENTRY(X, MPI_Comm_connect)                                                                          \
  X(CONSTRUCTOR, MPI_Comm_join, (int fd, void* intercomm), (fd, intercomm))                                      \
  X(COLLECTIVE, MPI_Comm_disconnect, (void* comm), (comm))
// Defined below the list that uses it, which works because a macro's body is expanded only where
// the macro is used: the definition just has to come before the ABI declarations at the end. MPI
// reads port_name and info only at the root, so on another rank port_name may not point to a
// string and must not be read as one. Both calls are collective over comm, and an accept waits
// until a connect reaches the same port. The resulting intercommunicator is written through
// newcomm, so it has no value to read before the call returns.
#define ZVMPI_PORT_ENTRY(X, name)                                                                                  \
  X(CONSTRUCTOR, name, (const char* port_name, Handle info, int root, Handle comm, void* newcomm),                \
    (port_name, info, root, comm, newcomm))

// One-sided synchronisation. A call that names a target rank waits on that rank; the others on the window's group.
#define ZVMPI_WINDOW_ENTRIES(X)                                                                                    \
  X(WINDOW_SYNC, MPI_Win_fence, (int assertion, Handle win), (assertion, win))                                   \
  X(WINDOW_SYNC, MPI_Win_start, (Handle group, int assertion, Handle win), (group, assertion, win))              \
  X(WINDOW_SYNC, MPI_Win_complete, (Handle win), (win))                                                          \
  X(WINDOW_SYNC, MPI_Win_wait, (Handle win), (win))                                                              \
  X(WINDOW_SYNC, MPI_Win_lock, (int lock_type, int rank, int assertion, Handle win),                             \
    (lock_type, rank, assertion, win))                                                                           \
  X(WINDOW_SYNC, MPI_Win_unlock, (int rank, Handle win), (rank, win))                                            \
  X(WINDOW_SYNC, MPI_Win_lock_all, (int assertion, Handle win), (assertion, win))                                \
  X(WINDOW_SYNC, MPI_Win_unlock_all, (Handle win), (win))                                                        \
  X(WINDOW_SYNC, MPI_Win_flush, (int rank, Handle win), (rank, win))                                             \
  X(WINDOW_SYNC, MPI_Win_flush_all, (Handle win), (win))                                                         \
  X(WINDOW_SYNC, MPI_Win_flush_local, (int rank, Handle win), (rank, win))                                       \
  X(WINDOW_SYNC, MPI_Win_flush_local_all, (Handle win), (win))                                                   \
  X(WINDOW_SYNC, MPI_Win_free, (void* win), (win))

// Collective file I/O: every rank that opened the file takes part.
#define ZVMPI_FILE_ENTRIES(X)                                                                                      \
  X(FILE, MPI_File_open, (Handle comm, const char* filename, int amode, Handle info, void* fh),                   \
    (comm, filename, amode, info, fh))                                                                           \
  X(FILE, MPI_File_set_view,                                                                                     \
    (Handle fh, long long disp, Handle etype, Handle filetype, const char* datarep, Handle info),                \
    (fh, disp, etype, filetype, datarep, info))                                                                  \
  X(FILE, MPI_File_set_size, (Handle fh, long long size), (fh, size))                                            \
  X(FILE, MPI_File_preallocate, (Handle fh, long long size), (fh, size))                                         \
  X(FILE, MPI_File_sync, (Handle fh), (fh))                                                                      \
  ZVMPI_FILE_DATA_ENTRY(X, MPI_File_read_all, void*)                                                             \
  ZVMPI_FILE_DATA_ENTRY(X, MPI_File_write_all, const void*)                                                      \
  ZVMPI_FILE_DATA_ENTRY(X, MPI_File_read_ordered, void*)                                                         \
  ZVMPI_FILE_DATA_ENTRY(X, MPI_File_write_ordered, const void*)                                                  \
  ZVMPI_FILE_AT_ENTRY(X, MPI_File_read_at_all, void*)                                                            \
  ZVMPI_FILE_AT_ENTRY(X, MPI_File_write_at_all, const void*)                                                     \
  X(FILE, MPI_File_set_info, (Handle fh, Handle info), (fh, info))                                               \
  X(FILE, MPI_File_set_atomicity, (Handle fh, int flag), (fh, flag))                                             \
  X(FILE, MPI_File_seek_shared, (Handle fh, long long offset, int whence), (fh, offset, whence))                 \
  ZVMPI_FILE_SPLIT_ENTRIES(X, MPI_File_read_all, void*)                                                          \
  ZVMPI_FILE_SPLIT_ENTRIES(X, MPI_File_write_all, const void*)                                                   \
  ZVMPI_FILE_SPLIT_ENTRIES(X, MPI_File_read_ordered, void*)                                                      \
  ZVMPI_FILE_SPLIT_ENTRIES(X, MPI_File_write_ordered, const void*)                                               \
  ZVMPI_FILE_AT_BEGIN_ENTRY(X, MPI_File_read_at_all_begin, void*)                                                \
  ZVMPI_FILE_END_ENTRY(X, MPI_File_read_at_all_end, void*)                                                       \
  ZVMPI_FILE_AT_BEGIN_ENTRY(X, MPI_File_write_at_all_begin, const void*)                                         \
  ZVMPI_FILE_END_ENTRY(X, MPI_File_write_at_all_end, const void*)                                                \
  X(FILE, MPI_File_close, (void* fh), (fh))
// The buffer parameter is a type, not a value: void* for reads, which fill the memory, and const
// void* for writes. With const void* the parameters become "(Handle fh, const void* buf, int
// count, Handle type, void* status)". The type may contain spaces but no bare comma, which would
// split it into two macro arguments. No argument says where in the file the data goes: the _all
// calls use each rank's own file pointer, while the _ordered calls use the shared pointer and take
// the ranks in order.
#define ZVMPI_FILE_DATA_ENTRY(X, name, buffer)                                                                     \
  X(FILE, name, (Handle fh, buffer buf, int count, Handle type, void* status), (fh, buf, count, type, status))
// The explicit offset sits between the file handle and the buffer, so this can't be built from
// ZVMPI_FILE_DATA_ENTRY. It is long long to carry a whole MPI_Offset; an int could not hold an
// offset such as 3000000000. MPI counts it in units of the view's etype, not in bytes: with an
// 8-byte etype and a view without gaps, offset 10 is byte 80 after the view's displacement. These
// calls neither use nor move a file pointer, so they don't affect where a later MPI_File_read_all
// starts.
#define ZVMPI_FILE_AT_ENTRY(X, name, buffer)                                                                       \
  X(FILE, name, (Handle fh, long long offset, buffer buf, int count, Handle type, void* status),                  \
    (fh, offset, buf, count, type, status))

// Split collectives: the MPI library may do the whole collective in either half, so both can block.
#define ZVMPI_FILE_SPLIT_ENTRIES(X, name, buffer)                                                                  \
  X(FILE, name##_begin, (Handle fh, buffer buf, int count, Handle type), (fh, buf, count, type))                 \
  ZVMPI_FILE_END_ENTRY(X, name##_end, buffer)
// Takes the full name, _begin included, while ZVMPI_FILE_SPLIT_ENTRIES pastes the suffix on; each
// use here therefore needs its own ZVMPI_FILE_END_ENTRY line beside it. The call returns neither a
// status nor a request. MPI allows one active split collective per file handle, so fh alone ties a
// begin to its end. The offset, count and type appear only in this half: anything that needs the
// size of the transfer at the end has to keep it from here.
#define ZVMPI_FILE_AT_BEGIN_ENTRY(X, name, buffer)                                                                 \
  X(FILE, name, (Handle fh, long long offset, buffer buf, int count, Handle type), (fh, offset, buf, count, type))
// The second half of every split collective in the list, whether its name was pasted together or
// given in full. For example, ZVMPI_FILE_SPLIT_ENTRIES with MPI_File_read_all gives
// MPI_File_read_all_begin and then, through this macro, MPI_File_read_all_end. MPI requires buf to
// be the same buffer as in the matching begin, and for a read its contents are valid only after
// this call. There is no count or type, so the amount actually moved can be learnt here only from
// the status, which may be MPI_STATUS_IGNORE.
#define ZVMPI_FILE_END_ENTRY(X, name, buffer) \
  X(FILE, name, (Handle fh, buffer buf, void* status), (fh, buf, status))

// Detaching the send buffer waits until every message buffered in it has gone: no single peer.
#define ZVMPI_BUFFER_ENTRIES(X) X(POINT_TO_POINT, MPI_Buffer_detach, (void* buffer, int* size), (buffer, size))

// A list of its own, outside ZVMPI_TRACED_ENTRIES, so that both forms of ZVMPI_ALL_ENTRIES can
// place it after everything else: MPI permits no communication once MPI_Finalize has returned.
// Both groups are empty but must still be written as (), since the parentheses themselves become
// part of the result: "int entry_MPI_Finalize ();" as a declaration, and an empty argument list in
// a call. A macro that puts an argument of its own in front of the entry's has to allow for this
// case, or it leaves a stray comma.
#define ZVMPI_FINALIZE_ENTRIES(X) X(FINALIZE, MPI_Finalize, (), ())

// One-sided communication: a put or get moves bytes to or from one target rank of the window's group. The request
// forms start a request that a wait or test completes.
#define ZVMPI_ONE_SIDED_ENTRY(X, kind, name, origin, extra, extra_arguments)                                       \
  X(kind, name,                                                                                                  \
    (origin origin_addr, int origin_count, Handle origin_datatype, int target_rank, std::intptr_t target_disp,   \
     int target_count, Handle target_datatype ZVMPI_UNPAREN extra),                                              \
    (origin_addr, origin_count, origin_datatype, target_rank, target_disp, target_count,                         \
     target_datatype ZVMPI_UNPAREN extra_arguments))
// Here op and win are fixed parameters, because both calls have them; ZVMPI_ONE_SIDED_ENTRY leaves
// them to its extra group, as MPI_Put and MPI_Get have no op. Only the request varies: () adds
// nothing, and (, void* request) adds one more parameter. The comma belongs inside the group,
// since a fixed comma after win would be left dangling when the group is empty. The target's old
// contents go to result_addr. With MPI_NO_OP the origin arguments are ignored, so origin_addr may
// be null.
#define ZVMPI_GET_ACCUMULATE_ENTRY(X, kind, name, extra, extra_arguments)                                          \
  X(kind, name,                                                                                                  \
    (const void* origin_addr, int origin_count, Handle origin_datatype, void* result_addr, int result_count,     \
     Handle result_datatype, int target_rank, std::intptr_t target_disp, int target_count,                       \
     Handle target_datatype, Handle op, Handle win ZVMPI_UNPAREN extra),                                         \
    (origin_addr, origin_count, origin_datatype, result_addr, result_count, result_datatype, target_rank,        \
     target_disp, target_count, target_datatype, op, win ZVMPI_UNPAREN extra_arguments))
// Calls without a request are ONE_SIDED and finish with a later window synchronisation; those with
// one are START. For MPI_Accumulate the groups (, Handle op, Handle win) and (, op, win) follow
// target_datatype in the parameters and the arguments. The two groups must agree in order: op and
// win are both Handle, so swapping them would still compile. target_disp counts in the target
// window's disp_unit, so 10 with a unit of 8 is byte 80. Completing an MPI_Rput request frees the
// origin buffer but doesn't show that the data has reached the target.
#define ZVMPI_ONE_SIDED_ENTRIES(X)                                                                                 \
  ZVMPI_ONE_SIDED_ENTRY(X, ONE_SIDED, MPI_Put, const void*, (, Handle win), (, win))                             \
  ZVMPI_ONE_SIDED_ENTRY(X, ONE_SIDED, MPI_Get, void*, (, Handle win), (, win))                                   \
  ZVMPI_ONE_SIDED_ENTRY(X, ONE_SIDED, MPI_Accumulate, const void*, (, Handle op, Handle win), (, op, win))       \
  ZVMPI_GET_ACCUMULATE_ENTRY(X, ONE_SIDED, MPI_Get_accumulate, (), ())                                           \
  X(ONE_SIDED, MPI_Fetch_and_op,                                                                                 \
    (const void* origin_addr, void* result_addr, Handle datatype, int target_rank, std::intptr_t target_disp,    \
     Handle op, Handle win),                                                                                     \
    (origin_addr, result_addr, datatype, target_rank, target_disp, op, win))                                     \
  X(ONE_SIDED, MPI_Compare_and_swap,                                                                             \
    (const void* origin_addr, const void* compare_addr, void* result_addr, Handle datatype, int target_rank,     \
     std::intptr_t target_disp, Handle win),                                                                     \
    (origin_addr, compare_addr, result_addr, datatype, target_rank, target_disp, win))                           \
  ZVMPI_ONE_SIDED_ENTRY(X, START, MPI_Rput, const void*, (, Handle win, void* request), (, win, request))        \
  ZVMPI_ONE_SIDED_ENTRY(X, START, MPI_Rget, void*, (, Handle win, void* request), (, win, request))              \
  ZVMPI_ONE_SIDED_ENTRY(X, START, MPI_Raccumulate, const void*, (, Handle op, Handle win, void* request),        \
                        (, op, win, request))                                                                    \
  ZVMPI_GET_ACCUMULATE_ENTRY(X, START, MPI_Rget_accumulate, (, void* request), (, request))

// Probes that poll: traced only when they find a message.
#define ZVMPI_POLL_ENTRIES(X)                                                                                      \
  X(PROBE, MPI_Iprobe, (int source, int tag, Handle comm, int* flag, void* status), (source, tag, comm, flag, status)) \
  X(PROBE, MPI_Improbe, (int source, int tag, Handle comm, int* flag, void* message, void* status),              \
    (source, tag, comm, flag, message, status))

// Strips the parentheses from a group. After substitution the text reads "ZVMPI_UNPAREN (, Handle
// win)", which the preprocessor then takes as a use of this macro and replaces with ", Handle
// win"; for () nothing remains. It is variadic because the group contains commas. The commas it
// releases stay inside the entry's own parentheses, so they don't add macro arguments. An extra
// group passed without parentheses would leave the name ZVMPI_UNPAREN in the output, and a macro
// that applies # to an entry's parameters would see that name unexpanded.
#define ZVMPI_UNPAREN(...) __VA_ARGS__

// The window's calls come between its constructors and its free, so that a program that makes every call in the
// lists' order (the stand-in tests) makes them on a window; the finalize last.
#define ZVMPI_TRACED_ENTRIES(X)     \
  ZVMPI_P2P_ENTRIES(X)              \
  ZVMPI_MORE_P2P_ENTRIES(X)         \
  ZVMPI_POLL_ENTRIES(X)             \
  ZVMPI_REQUEST_ENTRIES(X)          \
  ZVMPI_COLLECTIVE_ENTRIES(X)       \
  ZVMPI_MORE_COLLECTIVE_ENTRIES(X)  \
  ZVMPI_START_COLLECTIVE_ENTRIES(X) \
  ZVMPI_CONSTRUCTOR_ENTRIES(X)      \
  ZVMPI_DYNAMIC_ENTRIES(X)          \
  ZVMPI_ONE_SIDED_ENTRIES(X)        \
  ZVMPI_WINDOW_ENTRIES(X)           \
  ZVMPI_FILE_ENTRIES(X)             \
  ZVMPI_BUFFER_ENTRIES(X)

#ifdef ZVMPI_NO_WATCHED_ENTRIES  // the generator's own reading of the lists above
#define ZVMPI_ALL_ENTRIES(X) ZVMPI_TRACED_ENTRIES(X) ZVMPI_FINALIZE_ENTRIES(X)
#else
#include "zvmpi/watched_entries.h"
// Entries are joined by white space alone, so the macro passed in must supply its own separator,
// as ZVMPI_DECLARE_ENTRY does with its semicolon. It can't expand ZVMPI_ALL_ENTRIES again inside
// itself, because the preprocessor does not re-expand a macro within its own expansion.
// ZVMPI_WATCHED_ENTRIES and ZVMPI_QUERY_ENTRIES must be defined before the ABI declarations below;
// if one were not, its name would remain in the namespace as text and fail to compile. A name
// belongs in one list only, or a macro that defines a function per entry defines it twice.
#define ZVMPI_ALL_ENTRIES(X) \
  ZVMPI_TRACED_ENTRIES(X)    \
  ZVMPI_WATCHED_ENTRIES(X)   \
  ZVMPI_QUERY_ENTRIES(X)     \
  ZVMPI_FINALIZE_ENTRIES(X)
#endif

// The ABI-specific side: entry_<name> of each list entry, and the start of tracing after MPI_Init.
#define ZVMPI_DECLARE_ENTRY(kind, name, parameters, arguments) int entry_##name parameters;
// Handle is found without qualification because the ABI's namespace is nested in corvane::zvmpi.
// For mpich_abi, MPI_Barrier yields "int entry_MPI_Barrier (Handle comm);" there. A definition
// must repeat these parameter types exactly: one written with int comm would be a separate
// overload, and the declared function would stay undefined at link time. The narrowing therefore
// belongs in the function body. The return type is fixed as int, MPI's error code, so a function
// such as MPI_Wtime, which returns double, can't be declared through these lists.
#define ZVMPI_DECLARE_ABI(abi)           \
  namespace corvane::zvmpi::abi {        \
  ZVMPI_ALL_ENTRIES(ZVMPI_DECLARE_ENTRY) \
  void start_tracing();                  \
  }
// This is where the lists above turn into declarations, so it has to follow every helper macro,
// including those defined below their first mention, such as ZVMPI_PORT_ENTRY and ZVMPI_UNPAREN.
// The separate namespaces let both families coexist in one program: open_mpi_abi::entry_MPI_Send
// and mpich_abi::entry_MPI_Send have the same signature and would otherwise be the same function.
// Each use expands to a single line, so a compiler error in any entry is reported here. The list
// macros stay defined, so an including file can expand them with a macro of its own.
ZVMPI_DECLARE_ABI(open_mpi_abi)
ZVMPI_DECLARE_ABI(mpich_abi)
