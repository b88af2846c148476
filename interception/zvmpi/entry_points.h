// The MPI entry points the library exports, in one form for both ABI families. A communicator, datatype or
// operation handle is a pointer in Open MPI's ABI and an int in MPICH's; both arrive in one integer register (or
// one 8-byte stack slot), so the exported functions take them register-sized and each ABI's wrappers narrow them.
// Pointers to handles and statuses arrive untyped, since their element sizes and layouts differ.
//
// Each list entry: X(name, parameters, arguments). Included without any mpi.h.
#pragma once

#include <cstdint>

namespace corvane::zvmpi {
using Handle = std::uintptr_t;
}

#define ZVMPI_SEND_ENTRY(X, name)                                                    \
  X(name, (const void* buf, int count, Handle type, int dest, int tag, Handle comm), \
    (buf, count, type, dest, tag, comm))
#define ZVMPI_START_SEND_ENTRY(X, name)                                                             \
  X(name, (const void* buf, int count, Handle type, int dest, int tag, Handle comm, void* request), \
    (buf, count, type, dest, tag, comm, request))

#define ZVMPI_P2P_ENTRIES(X)                                                                                        \
  ZVMPI_SEND_ENTRY(X, MPI_Send)                                                                                     \
  ZVMPI_SEND_ENTRY(X, MPI_Ssend)                                                                                    \
  ZVMPI_SEND_ENTRY(X, MPI_Bsend)                                                                                    \
  ZVMPI_SEND_ENTRY(X, MPI_Rsend)                                                                                    \
  X(MPI_Recv, (void* buf, int count, Handle type, int source, int tag, Handle comm, void* status),                  \
    (buf, count, type, source, tag, comm, status))                                                                  \
  X(MPI_Sendrecv,                                                                                                   \
    (const void* sendbuf, int sendcount, Handle sendtype, int dest, int sendtag, void* recvbuf, int recvcount,      \
     Handle recvtype, int source, int recvtag, Handle comm, void* status),                                          \
    (sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, status))     \
  X(MPI_Sendrecv_replace,                                                                                           \
    (void* buf, int count, Handle type, int dest, int sendtag, int source, int recvtag, Handle comm, void* status), \
    (buf, count, type, dest, sendtag, source, recvtag, comm, status))                                               \
  X(MPI_Probe, (int source, int tag, Handle comm, void* status), (source, tag, comm, status))                       \
  ZVMPI_START_SEND_ENTRY(X, MPI_Isend)                                                                              \
  ZVMPI_START_SEND_ENTRY(X, MPI_Issend)                                                                             \
  ZVMPI_START_SEND_ENTRY(X, MPI_Ibsend)                                                                             \
  ZVMPI_START_SEND_ENTRY(X, MPI_Irsend)                                                                             \
  X(MPI_Irecv, (void* buf, int count, Handle type, int source, int tag, Handle comm, void* request),                \
    (buf, count, type, source, tag, comm, request))

#define ZVMPI_REQUEST_ENTRIES(X)                                                                            \
  X(MPI_Wait, (void* request, void* status), (request, status))                                             \
  X(MPI_Waitall, (int count, void* requests, void* statuses), (count, requests, statuses))                  \
  X(MPI_Waitany, (int count, void* requests, int* index, void* status), (count, requests, index, status))   \
  X(MPI_Waitsome, (int incount, void* requests, int* outcount, int* indices, void* statuses),               \
    (incount, requests, outcount, indices, statuses))                                                       \
  X(MPI_Test, (void* request, int* flag, void* status), (request, flag, status))                            \
  X(MPI_Testall, (int count, void* requests, int* flag, void* statuses), (count, requests, flag, statuses)) \
  X(MPI_Testany, (int count, void* requests, int* index, int* flag, void* status),                          \
    (count, requests, index, flag, status))                                                                 \
  X(MPI_Testsome, (int incount, void* requests, int* outcount, int* indices, void* statuses),               \
    (incount, requests, outcount, indices, statuses))                                                       \
  X(MPI_Request_free, (void* request), (request))

#define ZVMPI_GATHER_ENTRY(X, name)                                                                                \
  X(name,                                                                                                          \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, int root, \
     Handle comm),                                                                                                 \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm))
#define ZVMPI_ALLGATHER_ENTRY(X, name)                                                                                 \
  X(name,                                                                                                              \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount, Handle recvtype, Handle comm), \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm))

#define ZVMPI_COLLECTIVE_ENTRIES(X)                                                                                \
  X(MPI_Barrier, (Handle comm), (comm))                                                                            \
  X(MPI_Bcast, (void* buffer, int count, Handle type, int root, Handle comm), (buffer, count, type, root, comm))   \
  X(MPI_Reduce, (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, int root, Handle comm),    \
    (sendbuf, recvbuf, count, type, op, root, comm))                                                               \
  X(MPI_Allreduce, (const void* sendbuf, void* recvbuf, int count, Handle type, Handle op, Handle comm),           \
    (sendbuf, recvbuf, count, type, op, comm))                                                                     \
  ZVMPI_GATHER_ENTRY(X, MPI_Gather)                                                                                \
  X(MPI_Gatherv,                                                                                                   \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, const int* recvcounts, const int* displs, \
     Handle recvtype, int root, Handle comm),                                                                      \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root, comm))                             \
  ZVMPI_GATHER_ENTRY(X, MPI_Scatter)                                                                               \
  X(MPI_Scatterv,                                                                                                  \
    (const void* sendbuf, const int* sendcounts, const int* displs, Handle sendtype, void* recvbuf, int recvcount, \
     Handle recvtype, int root, Handle comm),                                                                      \
    (sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root, comm))                             \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Allgather)                                                                          \
  X(MPI_Allgatherv,                                                                                                \
    (const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, const int* recvcounts, const int* displs, \
     Handle recvtype, Handle comm),                                                                                \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm))                                   \
  ZVMPI_ALLGATHER_ENTRY(X, MPI_Alltoall)                                                                           \
  X(MPI_Alltoallv,                                                                                                 \
    (const void* sendbuf, const int* sendcounts, const int* sdispls, Handle sendtype, void* recvbuf,               \
     const int* recvcounts, const int* rdispls, Handle recvtype, Handle comm),                                     \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm))

#define ZVMPI_FINALIZE_ENTRIES(X) X(MPI_Finalize, (), ())

#define ZVMPI_ALL_ENTRIES(X)  \
  ZVMPI_P2P_ENTRIES(X)        \
  ZVMPI_REQUEST_ENTRIES(X)    \
  ZVMPI_COLLECTIVE_ENTRIES(X) \
  ZVMPI_FINALIZE_ENTRIES(X)

// The ABI-specific side: entry_<name> of each list entry, and the start of tracing after MPI_Init.
#define ZVMPI_DECLARE_ENTRY(name, parameters, arguments) int entry_##name parameters;
#define ZVMPI_DECLARE_ABI(abi)           \
  namespace corvane::zvmpi::abi {        \
  ZVMPI_ALL_ENTRIES(ZVMPI_DECLARE_ENTRY) \
  void start_tracing();                  \
  }
ZVMPI_DECLARE_ABI(open_mpi_abi)
ZVMPI_DECLARE_ABI(mpich_abi)
