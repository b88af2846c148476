// The Fortran entry points under Open MPI, whose Fortran layer reaches its C layer without passing through the
// exported MPI_ functions: each call is traced here, its handles converted with the MPI library's own f2c
// functions, so that its record reads as the C call's would. MPICH's Fortran layer calls the C functions, which
// are traced already; exports.cpp sends its calls straight through.
#include "zvmpi/fortran_entries.h"
#include "zvmpi/mpi_support.h"

#if defined(OPEN_MPI)

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

int comm_of(const Fint* comm) { return comm_id(ZVMPI_REAL(PMPI_Comm_f2c)(*comm)); }

std::int64_t bytes_of(const Fint* count, const Fint* type) {
  return payload(*count, ZVMPI_REAL(PMPI_Type_f2c)(*type));
}

// describe gives the record, bytes (or null) its size after success; both only when calls are traced.
template <class Describe, class Call, class Bytes>
void traced_fortran(Describe&& describe, const Fint* ierr, Call&& call, Bytes&& bytes) {
  Session* session = active_session();
  if (session == nullptr) return call();
  TracedCall traced(*session, TracedCall::Kind::Blocking, describe());
  call();
  traced.finish(*ierr);
  if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<Bytes>>) {
    if (*ierr == MPI_SUCCESS) traced.info().bytes = bytes();
  }
  traced.emit();
}

CallInfo point_to_point(std::string_view call, const Fint* peer, const Fint* tag, const Fint* comm) {
  return CallInfo{.call = call, .peer = neutral_rank(*peer), .tag = *tag, .comm = comm_of(comm)};
}

}  // namespace

#define ZVMPI_FORTRAN_SEND_WRAPPER(lower, name)                                                                 \
  void fortran_##lower(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count, \
                       Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {                           \
    traced_fortran([&] { return point_to_point(name, dest, tag, comm); }, ierr,                               \
                   [&] { real(buf, count, type, dest, tag, comm, ierr); }, [&] { return bytes_of(count, type); }); \
  }
ZVMPI_FORTRAN_SEND_WRAPPER(mpi_send, "MPI_Send")
ZVMPI_FORTRAN_SEND_WRAPPER(mpi_ssend, "MPI_Ssend")

void fortran_mpi_recv(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count,
                      Fint* type, Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr) {
  traced_fortran([&] { return point_to_point("MPI_Recv", source, tag, comm); }, ierr,
                 [&] { real(buf, count, type, source, tag, comm, status, ierr); },
                 [&] { return bytes_of(count, type); });
}

void fortran_mpi_sendrecv(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*,
                                       Fint*, Fint*),
                          void* sendbuf, Fint* sendcount, Fint* sendtype, Fint* dest, Fint* sendtag, void* recvbuf,
                          Fint* recvcount, Fint* recvtype, Fint* source, Fint* recvtag, Fint* comm, Fint* status,
                          Fint* ierr) {
  traced_fortran(
      [&] {
        CallInfo info = point_to_point("MPI_Sendrecv", dest, sendtag, comm);
        info.source = neutral_rank(*source);
        return info;
      },
      ierr,
      [&] {
        real(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, status,
             ierr);
      },
      [&] { return bytes_of(sendcount, sendtype); });
}

void fortran_mpi_probe(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*), Fint* source, Fint* tag, Fint* comm,
                       Fint* status, Fint* ierr) {
  traced_fortran([&] { return point_to_point("MPI_Probe", source, tag, comm); }, ierr,
                 [&] { real(source, tag, comm, status, ierr); }, nullptr);
}

void fortran_mpi_barrier(void (*real)(Fint*, Fint*), Fint* comm, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Barrier", .comm = comm_of(comm)}; }, ierr,
                 [&] { real(comm, ierr); }, nullptr);
}

void fortran_mpi_bcast(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count, Fint* type,
                       Fint* root, Fint* comm, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Bcast", .comm = comm_of(comm), .root = neutral_rank(*root)}; },
                 ierr, [&] { real(buf, count, type, root, comm, ierr); }, [&] { return bytes_of(count, type); });
}

void fortran_mpi_reduce(void (*real)(void*, void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* sendbuf,
                        void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* root, Fint* comm, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Reduce", .comm = comm_of(comm), .root = neutral_rank(*root)}; },
                 ierr, [&] { real(sendbuf, recvbuf, count, type, op, root, comm, ierr); },
                 [&] { return bytes_of(count, type); });
}

void fortran_mpi_allreduce(void (*real)(void*, void*, Fint*, Fint*, Fint*, Fint*, Fint*), void* sendbuf,
                           void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Allreduce", .comm = comm_of(comm)}; }, ierr,
                 [&] { real(sendbuf, recvbuf, count, type, op, comm, ierr); },
                 [&] { return bytes_of(count, type); });
}

void fortran_mpi_wait(void (*real)(Fint*, Fint*, Fint*), Fint* request, Fint* status, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Wait"}; }, ierr, [&] { real(request, status, ierr); }, nullptr);
}

void fortran_mpi_waitall(void (*real)(Fint*, Fint*, Fint*, Fint*), Fint* count, Fint* requests, Fint* statuses,
                         Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Waitall", .count = *count}; }, ierr,
                 [&] { real(count, requests, statuses, ierr); }, nullptr);
}

void fortran_mpi_win_fence(void (*real)(Fint*, Fint*, Fint*), Fint* assertion, Fint* win, Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Win_fence"}; }, ierr, [&] { real(assertion, win, ierr); },
                 nullptr);
}

void fortran_mpi_finalize(void (*real)(Fint*), Fint* ierr) {
  traced_fortran([&] { return CallInfo{.call = "MPI_Finalize"}; }, ierr, [&] { real(ierr); }, nullptr);
  end_session();
}

}  // namespace corvane::zvmpi::ZVMPI_ABI

#endif
