// The Fortran entry points under Open MPI, whose Fortran layer reaches its C layer without passing through the
// exported MPI_ functions: each call is traced here, its handles converted with the MPI library's own f2c
// functions, so that its record reads as the C call's would. MPICH's Fortran layer calls the C functions, which
// are traced already; exports.cpp sends its calls straight through.
#include <vector>

#include "zvmpi/completion.h"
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

// A request is known by the MPI library's C handle, as the C calls know it, and by the application's Fortran
// variable that holds it.
const void* request_of(const Fint* request) { return request_key(ZVMPI_REAL(PMPI_Request_f2c)(*request)); }

// This family's Fortran status is its C status word for word (MPI_STATUS_SIZE is 6).
static_assert(sizeof(MPI_Status) == 6 * sizeof(Fint));

// Where the MPI library's marker of an ignored status lives; null when it cannot be found, and then no status is
// read or replaced.
Fint* const* ignore_marker() {
  static auto* const marker = static_cast<Fint* const*>(find_mpi_object("MPI_F_STATUS_IGNORE"));
  return marker;
}

// The status the call is given: ours in place of the marker, so that the record can tell who sent; the
// application that ignores it does not see ours.
Fint* status_to_fill(Fint* status, MPI_Status& own) {
  Fint* const* marker = ignore_marker();
  if (marker == nullptr || status != *marker) return status;
  return reinterpret_cast<Fint*>(&own);
}

// What a filled status tells; null for the marker, or when the marker is unknown.
const MPI_Status* arrival_of(const Fint* status) {
  Fint* const* marker = ignore_marker();
  if (status == nullptr || marker == nullptr || status == *marker) return nullptr;
  return reinterpret_cast<const MPI_Status*>(status);
}

// A started request: traced, and kept so that the Fortran wait that completes it can name this call.
template <class Call>
void traced_fortran_start(CallInfo info, RequestInfo kept, const Fint* count, const Fint* type, Fint* request,
                          const Fint* ierr, Call&& call) {
  Session* session = active_session();
  if (session == nullptr) return call();
  TracedCall traced(*session, TracedCall::Kind::NonBlocking, info);
  call();
  traced.finish(*ierr);
  if (*ierr == MPI_SUCCESS) {
    traced.info().bytes = bytes_of(count, type);
    kept.call = info.call;
    kept.comm = info.comm.value_or(-1);
    kept.bytes = traced.info().bytes;
    session->requests().remember(request_of(request), request, kept);
  }
  traced.emit();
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
  Session* session = active_session();
  if (session == nullptr) return real(buf, count, type, source, tag, comm, status, ierr);
  MPI_Status own;
  Fint* filled = status_to_fill(status, own);
  TracedCall traced(*session, TracedCall::Kind::Blocking, point_to_point("MPI_Recv", source, tag, comm));
  real(buf, count, type, source, tag, comm, filled, ierr);
  traced.finish(*ierr);
  if (*ierr == MPI_SUCCESS) {
    const MPI_Status* arrived = arrival_of(filled);
    if (arrived != nullptr) {
      traced.info().peer = neutral_rank(arrived->MPI_SOURCE);
      traced.info().tag = arrived->MPI_TAG;
    }
    traced.info().bytes = arrived != nullptr ? received_bytes(*arrived) : bytes_of(count, type);
  }
  traced.emit();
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

void fortran_mpi_isend(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count,
                       Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* request, Fint* ierr) {
  traced_fortran_start(point_to_point("MPI_Isend", dest, tag, comm), {.peer = neutral_rank(*dest), .tag = *tag}, count,
                       type, request, ierr, [&] { real(buf, count, type, dest, tag, comm, request, ierr); });
}

void fortran_mpi_irecv(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count,
                       Fint* type, Fint* source, Fint* tag, Fint* comm, Fint* request, Fint* ierr) {
  traced_fortran_start(point_to_point("MPI_Irecv", source, tag, comm),
                       {.peer = neutral_rank(*source), .tag = *tag, .receive = true}, count, type, request, ierr,
                       [&] { real(buf, count, type, source, tag, comm, request, ierr); });
}

// The handles are read before the call: the MPI library sets completed ones to the null request.
void fortran_mpi_wait(void (*real)(Fint*, Fint*, Fint*), Fint* request, Fint* status, Fint* ierr) {
  Session* session = active_session();
  if (session == nullptr) return real(request, status, ierr);
  const void* handle = request_of(request);
  TracedCall traced(*session, TracedCall::Kind::Blocking,
                    describe_wait("MPI_Wait", session->requests().find(handle, request)));
  MPI_Status own;
  Fint* filled = status_to_fill(status, own);
  real(request, filled, ierr);
  traced.finish(*ierr);
  if (*ierr != MPI_SUCCESS || !emit_completion(traced, handle, request, arrival_of(filled))) traced.emit();
}

void fortran_mpi_waitall(void (*real)(Fint*, Fint*, Fint*, Fint*), Fint* count, Fint* requests, Fint* statuses,
                         Fint* ierr) {
  Session* session = active_session();
  if (session == nullptr || *count <= 0) return real(count, requests, statuses, ierr);
  std::vector<const void*> handles;
  handles.reserve(static_cast<std::size_t>(*count));
  for (Fint i = 0; i < *count; ++i) handles.push_back(request_of(&requests[i]));
  CallInfo info{.call = "MPI_Waitall", .count = *count};
  for (Fint i = 0; i < *count && !info.request_call.size(); ++i) {
    if (auto kept = session->requests().find(handles[i], &requests[i])) info = describe_wait("MPI_Waitall", kept);
  }
  info.count = *count;
  TracedCall traced(*session, TracedCall::Kind::Blocking, info);
  real(count, requests, statuses, ierr);
  traced.finish(*ierr);
  bool any = false;
  if (*ierr == MPI_SUCCESS) {
    // The statuses are not read: whether the application ignores them is not told by one marker address alone.
    for (Fint i = 0; i < *count; ++i) any = emit_completion(traced, handles[i], &requests[i], nullptr) || any;
  }
  if (!any) traced.emit();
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
