// The Fortran entry points the library exports: those of mpif.h and `use mpi` in every name form that compilers
// and MPI libraries in the field use (mpi_send_, mpi_send__, mpi_send and MPI_SEND), and those that the `use
// mpi_f08` modules call (mpi_send_f08_, and mpi_send_f08ts_ where a choice buffer comes as a descriptor). Every
// argument comes by reference, handles as the MPI library's Fortran integers (an f08 handle is a type holding one),
// and the error code goes back through the last one, which an f08 caller may leave out (null).
//
// Each list entry: F(lower-case name, upper-case name, parameters, arguments). Included without any mpi.h.
#pragma once

#include <cstdint>

namespace corvane::zvmpi {
using Fint = int;             // MPI_Fint of both families
using Faint = std::intptr_t;  // INTEGER(KIND=MPI_ADDRESS_KIND), MPI_Aint of both families
}

// Calls that share their parameters, each shape once.
#define ZVMPI_FORTRAN_SEND(F, lower, upper)                                                              \
  F(lower, upper, (void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr), \
    (buf, count, type, dest, tag, comm, ierr))

// The shape for calls that return before the transfer is done. peer stands for the destination in
// the four sends and for the source in mpi_irecv. request is an output, so it holds nothing useful
// until real has returned. The last parameter has to be spelled ierr here and in every other
// entry: the exporting macro in exports.cpp names it when it swaps a null error pointer for its
// own variable, and the argument list then passes on the swapped pointer.
#define ZVMPI_FORTRAN_START(F, lower, upper)                                                                       \
  F(lower, upper,                                                                                                  \
    (void* buf, Fint* count, Fint* type, Fint* peer, Fint* tag, Fint* comm, Fint* request, Fint* ierr),           \
    (buf, count, type, peer, tag, comm, request, ierr))

// Reductions without a root. mpi_reduce has a root between op and comm, so it is written out in
// the list below. count does not mean the same in all four: in mpi_reduce_scatter_block it is the
// size of one process's result, so with count 10 and 4 processes each sendbuf holds 40 elements,
// while in mpi_allreduce and the two scans sendbuf holds just the 10.
#define ZVMPI_FORTRAN_SCAN(F, lower, upper)                                                              \
  F(lower, upper, (void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm, Fint* ierr), \
    (sendbuf, recvbuf, count, type, op, comm, ierr))

// Rooted calls with one count for every process. The count on the root's many-sided buffer is per
// process, not a total: a gather from 4 processes with recvcount 10 fills 40 elements at the root.
// By the MPI standard the receive arguments of mpi_gather and the send arguments of mpi_scatter
// matter at the root alone, so elsewhere the integers behind those pointers may be meaningless and
// should not be relied on.
#define ZVMPI_FORTRAN_GATHER(F, lower, upper)                                                                     \
  F(lower, upper,                                                                                                 \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcount, Fint* recvtype, Fint* root, \
     Fint* comm, Fint* ierr),                                                                                     \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm, ierr))

// The same as the gather shape without root. sendcount reads differently in the two calls that use
// it: with 4 processes and sendcount 10, mpi_allgather takes 10 elements from sendbuf and sends
// them to everyone, whereas mpi_alltoall takes 40, a separate 10 for each process. A size worked
// out from sendcount therefore has to know which of the two calls it is for.
#define ZVMPI_FORTRAN_ALLGATHER(F, lower, upper)                                                                   \
  F(lower, upper,                                                                                                  \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcount, Fint* recvtype, Fint* comm, \
     Fint* ierr),                                                                                                  \
    (sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, ierr))

// Calls on one target of a window; rank counts in the group of the window's communicator.
// mpi_win_lock also names a target but takes a lock type and an assertion as well, so it has its
// own entry.
#define ZVMPI_FORTRAN_WIN_TARGET(F, lower, upper) \
  F(lower, upper, (Fint* rank, Fint* win, Fint* ierr), (rank, win, ierr))

// Calls that concern every target of a window, or the window itself. win has to reach real as the
// caller's own pointer, not as the address of a copy: mpi_win_free writes the null handle through
// it. For the same reason, whatever needs the handle of a window being freed must read it before
// real runs.
#define ZVMPI_FORTRAN_WIN_WHOLE(F, lower, upper) F(lower, upper, (Fint* win, Fint* ierr), (win, ierr))

// Completion calls change what they are given: a finished nonblocking request is overwritten with
// the null handle, so its old value can be read only before real runs. In Fortran the positions
// from mpi_waitany and mpi_waitsome count from 1, so the first request is 1 where C gives 0.
// statuses is a flat run of integers, MPI_STATUS_SIZE for each status, unless the caller passed
// the constant that ignores them.
#define ZVMPI_FORTRAN_P2P_ENTRIES(F)                                                                                 \
  ZVMPI_FORTRAN_SEND(F, mpi_send, MPI_SEND)                                                                          \
  ZVMPI_FORTRAN_SEND(F, mpi_ssend, MPI_SSEND)                                                                        \
  ZVMPI_FORTRAN_SEND(F, mpi_bsend, MPI_BSEND)                                                                        \
  ZVMPI_FORTRAN_SEND(F, mpi_rsend, MPI_RSEND)                                                                        \
  F(mpi_recv, MPI_RECV,                                                                                              \
    (void* buf, Fint* count, Fint* type, Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr),             \
    (buf, count, type, source, tag, comm, status, ierr))                                                             \
  F(mpi_sendrecv, MPI_SENDRECV,                                                                                      \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, Fint* dest, Fint* sendtag, void* recvbuf, Fint* recvcount,      \
     Fint* recvtype, Fint* source, Fint* recvtag, Fint* comm, Fint* status, Fint* ierr),                             \
    (sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, status, ierr)) \
  F(mpi_probe, MPI_PROBE, (Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr),                          \
    (source, tag, comm, status, ierr))                                                                               \
  ZVMPI_FORTRAN_START(F, mpi_isend, MPI_ISEND)                                                                       \
  ZVMPI_FORTRAN_START(F, mpi_issend, MPI_ISSEND)                                                                     \
  ZVMPI_FORTRAN_START(F, mpi_ibsend, MPI_IBSEND)                                                                     \
  ZVMPI_FORTRAN_START(F, mpi_irsend, MPI_IRSEND)                                                                     \
  ZVMPI_FORTRAN_START(F, mpi_irecv, MPI_IRECV)                                                                       \
  F(mpi_wait, MPI_WAIT, (Fint* request, Fint* status, Fint* ierr), (request, status, ierr))                          \
  F(mpi_waitall, MPI_WAITALL, (Fint* count, Fint* requests, Fint* statuses, Fint* ierr),                             \
    (count, requests, statuses, ierr))                                                                               \
  F(mpi_waitany, MPI_WAITANY, (Fint* count, Fint* requests, Fint* index, Fint* status, Fint* ierr),                  \
    (count, requests, index, status, ierr))                                                                          \
  F(mpi_waitsome, MPI_WAITSOME,                                                                                      \
    (Fint* incount, Fint* requests, Fint* outcount, Fint* indices, Fint* statuses, Fint* ierr),                      \
    (incount, requests, outcount, indices, statuses, ierr))

// Nearly every parameter is a Fint*, so the compiler cannot notice two that are swapped, either
// within an entry or between its parameter and argument lists. The order does differ between
// calls: mpi_gatherv has recvcounts, displs, recvtype on the receiving side, and mpi_scatterv has
// sendcounts, displs, sendtype on the sending side. Plural counts and displacements are arrays
// with one element per process, and displacements count in extents of the type, not in bytes.
#define ZVMPI_FORTRAN_COLLECTIVE_ENTRIES(F)                                                                        \
  F(mpi_barrier, MPI_BARRIER, (Fint* comm, Fint* ierr), (comm, ierr))                                              \
  F(mpi_bcast, MPI_BCAST, (void* buf, Fint* count, Fint* type, Fint* root, Fint* comm, Fint* ierr),               \
    (buf, count, type, root, comm, ierr))                                                                          \
  F(mpi_reduce, MPI_REDUCE,                                                                                        \
    (void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* root, Fint* comm, Fint* ierr),         \
    (sendbuf, recvbuf, count, type, op, root, comm, ierr))                                                         \
  ZVMPI_FORTRAN_SCAN(F, mpi_allreduce, MPI_ALLREDUCE)                                                              \
  ZVMPI_FORTRAN_SCAN(F, mpi_reduce_scatter_block, MPI_REDUCE_SCATTER_BLOCK)                                        \
  ZVMPI_FORTRAN_SCAN(F, mpi_scan, MPI_SCAN)                                                                        \
  ZVMPI_FORTRAN_SCAN(F, mpi_exscan, MPI_EXSCAN)                                                                    \
  F(mpi_reduce_scatter, MPI_REDUCE_SCATTER,                                                                        \
    (void* sendbuf, void* recvbuf, Fint* recvcounts, Fint* type, Fint* op, Fint* comm, Fint* ierr),                \
    (sendbuf, recvbuf, recvcounts, type, op, comm, ierr))                                                          \
  ZVMPI_FORTRAN_GATHER(F, mpi_gather, MPI_GATHER)                                                                  \
  ZVMPI_FORTRAN_GATHER(F, mpi_scatter, MPI_SCATTER)                                                                \
  ZVMPI_FORTRAN_ALLGATHER(F, mpi_allgather, MPI_ALLGATHER)                                                         \
  ZVMPI_FORTRAN_ALLGATHER(F, mpi_alltoall, MPI_ALLTOALL)                                                           \
  F(mpi_gatherv, MPI_GATHERV,                                                                                      \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcounts, Fint* displs, Fint* recvtype, \
     Fint* root, Fint* comm, Fint* ierr),                                                                          \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root, comm, ierr))                       \
  F(mpi_scatterv, MPI_SCATTERV,                                                                                    \
    (void* sendbuf, Fint* sendcounts, Fint* displs, Fint* sendtype, void* recvbuf, Fint* recvcount, Fint* recvtype, \
     Fint* root, Fint* comm, Fint* ierr),                                                                          \
    (sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root, comm, ierr))                       \
  F(mpi_allgatherv, MPI_ALLGATHERV,                                                                                \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcounts, Fint* displs, Fint* recvtype, \
     Fint* comm, Fint* ierr),                                                                                      \
    (sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm, ierr))                             \
  F(mpi_alltoallv, MPI_ALLTOALLV,                                                                                  \
    (void* sendbuf, Fint* sendcounts, Fint* sdispls, Fint* sendtype, void* recvbuf, Fint* recvcounts,              \
     Fint* rdispls, Fint* recvtype, Fint* comm, Fint* ierr),                                                       \
    (sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm, ierr))

// Constructors of communicators and windows, and the calls on a window. A window's calls come after its
// constructor and before its free, as in a program.
#define ZVMPI_FORTRAN_GROUP_ENTRIES(F)                                                                             \
  F(mpi_comm_dup, MPI_COMM_DUP, (Fint* comm, Fint* newcomm, Fint* ierr), (comm, newcomm, ierr))                    \
  F(mpi_comm_split, MPI_COMM_SPLIT, (Fint* comm, Fint* color, Fint* key, Fint* newcomm, Fint* ierr),               \
    (comm, color, key, newcomm, ierr))                                                                             \
  F(mpi_comm_split_type, MPI_COMM_SPLIT_TYPE,                                                                      \
    (Fint* comm, Fint* split_type, Fint* key, Fint* info, Fint* newcomm, Fint* ierr),                              \
    (comm, split_type, key, info, newcomm, ierr))                                                                  \
  F(mpi_comm_create, MPI_COMM_CREATE, (Fint* comm, Fint* group, Fint* newcomm, Fint* ierr),                        \
    (comm, group, newcomm, ierr))                                                                                  \
  F(mpi_win_create, MPI_WIN_CREATE,                                                                                \
    (void* base, Faint* size, Fint* disp_unit, Fint* info, Fint* comm, Fint* win, Fint* ierr),                     \
    (base, size, disp_unit, info, comm, win, ierr))                                                                \
  F(mpi_win_fence, MPI_WIN_FENCE, (Fint* assertion, Fint* win, Fint* ierr), (assertion, win, ierr))                \
  F(mpi_win_lock, MPI_WIN_LOCK, (Fint* lock_type, Fint* rank, Fint* assertion, Fint* win, Fint* ierr),             \
    (lock_type, rank, assertion, win, ierr))                                                                       \
  ZVMPI_FORTRAN_WIN_TARGET(F, mpi_win_unlock, MPI_WIN_UNLOCK)                                                      \
  ZVMPI_FORTRAN_WIN_TARGET(F, mpi_win_flush, MPI_WIN_FLUSH)                                                        \
  F(mpi_win_lock_all, MPI_WIN_LOCK_ALL, (Fint* assertion, Fint* win, Fint* ierr), (assertion, win, ierr))          \
  ZVMPI_FORTRAN_WIN_WHOLE(F, mpi_win_unlock_all, MPI_WIN_UNLOCK_ALL)                                               \
  ZVMPI_FORTRAN_WIN_WHOLE(F, mpi_win_flush_all, MPI_WIN_FLUSH_ALL)                                                 \
  ZVMPI_FORTRAN_WIN_WHOLE(F, mpi_win_free, MPI_WIN_FREE)

// The one list behind both the declarations below and the exported definitions, so the two cannot
// drift apart. Each entry gives six exported symbols and one wrapper declaration per ABI family; a
// new entry therefore needs a fortran_ function defined in both namespaces, or the library will
// not link. The names come in both cases because the preprocessor cannot change case. The init
// calls stay out, as they run before a family is chosen. A name form the MPI library lacks matters
// only when called: the lookup then fails and sets the error code.
#define ZVMPI_FORTRAN_ENTRIES(F)        \
  ZVMPI_FORTRAN_P2P_ENTRIES(F)          \
  ZVMPI_FORTRAN_COLLECTIVE_ENTRIES(F)   \
  ZVMPI_FORTRAN_GROUP_ENTRIES(F)        \
  F(mpi_finalize, MPI_FINALIZE, (Fint* ierr), (ierr))

// Strips the parentheses that keep a parameter or argument list together as one macro argument.
// Written directly before such a list, it lets the list follow another argument: for mpi_barrier
// the declaration becomes fortran_mpi_barrier(void(*real)(Fint* comm, Fint* ierr), Fint* comm,
// Fint* ierr). An empty list would leave a stray comma after real; the closing ierr of every entry
// prevents that.
#define ZVMPI_UNPAREN(...) __VA_ARGS__

// The ABI-specific side: fortran_<name> traces one call and makes it through real, the MPI library's own entry
// point of the same name form.
#define ZVMPI_DECLARE_FORTRAN(lower, upper, parameters, arguments) \
  void fortran_##lower(void(*real) parameters, ZVMPI_UNPAREN parameters);
namespace corvane::zvmpi::open_mpi_abi {
ZVMPI_FORTRAN_ENTRIES(ZVMPI_DECLARE_FORTRAN)
}
namespace corvane::zvmpi::mpich_abi {
// The same names and signatures as above; the namespace alone keeps the two sets apart at link
// time, and no type from an mpi.h appears in either. Only the _f08_ form gets here: mpi_send_f08_
// calls fortran_mpi_send, while mpi_send_ goes straight to real. Sending the other forms here too
// would trace one call twice, once here and once in the exported C function that MPICH's code
// calls.
ZVMPI_FORTRAN_ENTRIES(ZVMPI_DECLARE_FORTRAN)
}
