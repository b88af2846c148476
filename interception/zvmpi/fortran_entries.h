// The Fortran entry points the library exports: those of mpif.h and `use mpi` in every name form that compilers
// and MPI libraries in the field use (mpi_send_, mpi_send__, mpi_send and MPI_SEND), and those that the `use
// mpi_f08` modules call (mpi_send_f08_, and mpi_send_f08ts_ where a choice buffer comes as a descriptor). Every
// argument comes by reference, handles as the MPI library's Fortran integers (an f08 handle is a type holding one),
// and the error code goes back through the last one, which an f08 caller may leave out (null).
//
// Each list entry: F(lower-case name, upper-case name, parameters, arguments). Included without any mpi.h.
#pragma once

namespace corvane::zvmpi {
using Fint = int;  // MPI_Fint of both families
}

#define ZVMPI_FORTRAN_SEND(F, lower, upper)                                                              \
  F(lower, upper, (void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr), \
    (buf, count, type, dest, tag, comm, ierr))

#define ZVMPI_FORTRAN_START(F, lower, upper)                                                                       \
  F(lower, upper,                                                                                                  \
    (void* buf, Fint* count, Fint* type, Fint* peer, Fint* tag, Fint* comm, Fint* request, Fint* ierr),           \
    (buf, count, type, peer, tag, comm, request, ierr))

#define ZVMPI_FORTRAN_ENTRIES(F)                                                                                     \
  ZVMPI_FORTRAN_SEND(F, mpi_send, MPI_SEND)                                                                          \
  ZVMPI_FORTRAN_SEND(F, mpi_ssend, MPI_SSEND)                                                                        \
  F(mpi_recv, MPI_RECV,                                                                                              \
    (void* buf, Fint* count, Fint* type, Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr),             \
    (buf, count, type, source, tag, comm, status, ierr))                                                             \
  F(mpi_sendrecv, MPI_SENDRECV,                                                                                      \
    (void* sendbuf, Fint* sendcount, Fint* sendtype, Fint* dest, Fint* sendtag, void* recvbuf, Fint* recvcount,      \
     Fint* recvtype, Fint* source, Fint* recvtag, Fint* comm, Fint* status, Fint* ierr),                             \
    (sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, status, ierr)) \
  F(mpi_probe, MPI_PROBE, (Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr),                          \
    (source, tag, comm, status, ierr))                                                                               \
  F(mpi_barrier, MPI_BARRIER, (Fint* comm, Fint* ierr), (comm, ierr))                                                \
  F(mpi_bcast, MPI_BCAST, (void* buf, Fint* count, Fint* type, Fint* root, Fint* comm, Fint* ierr),                 \
    (buf, count, type, root, comm, ierr))                                                                            \
  F(mpi_reduce, MPI_REDUCE,                                                                                          \
    (void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* root, Fint* comm, Fint* ierr),           \
    (sendbuf, recvbuf, count, type, op, root, comm, ierr))                                                           \
  F(mpi_allreduce, MPI_ALLREDUCE,                                                                                    \
    (void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm, Fint* ierr),                       \
    (sendbuf, recvbuf, count, type, op, comm, ierr))                                                                 \
  ZVMPI_FORTRAN_START(F, mpi_isend, MPI_ISEND)                                                                       \
  ZVMPI_FORTRAN_START(F, mpi_irecv, MPI_IRECV)                                                                       \
  F(mpi_wait, MPI_WAIT, (Fint* request, Fint* status, Fint* ierr), (request, status, ierr))                          \
  F(mpi_waitall, MPI_WAITALL, (Fint* count, Fint* requests, Fint* statuses, Fint* ierr),                             \
    (count, requests, statuses, ierr))                                                                               \
  F(mpi_win_fence, MPI_WIN_FENCE, (Fint* assertion, Fint* win, Fint* ierr), (assertion, win, ierr))                  \
  F(mpi_finalize, MPI_FINALIZE, (Fint* ierr), (ierr))

#define ZVMPI_UNPAREN(...) __VA_ARGS__

// The ABI-specific side: fortran_<name> traces one call and makes it through real, the MPI library's own entry
// point of the same name form.
#define ZVMPI_DECLARE_FORTRAN(lower, upper, parameters, arguments) \
  void fortran_##lower(void(*real) parameters, ZVMPI_UNPAREN parameters);
namespace corvane::zvmpi::open_mpi_abi {
ZVMPI_FORTRAN_ENTRIES(ZVMPI_DECLARE_FORTRAN)
}
namespace corvane::zvmpi::mpich_abi {
ZVMPI_FORTRAN_ENTRIES(ZVMPI_DECLARE_FORTRAN)
}
