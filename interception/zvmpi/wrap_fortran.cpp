// The Fortran entry points whose MPI library's Fortran layer reaches its C layer without passing through the
// exported MPI_ functions: all of Open MPI's, and MPICH's f08 ones. Each call is traced here, its handles converted
// as the MPI library converts them, so that its record reads as the C call's would. MPICH's mpif.h layer calls the
// C functions, which are traced already; exports.cpp sends those calls straight through.
#include <vector>

#include "zvmpi/completion.h"
#include "zvmpi/fortran_entries.h"
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

#if defined(OPEN_MPI)
MPI_Comm comm_from(Fint comm) { return ZVMPI_REAL(PMPI_Comm_f2c)(comm); }
MPI_Datatype type_from(Fint type) { return ZVMPI_REAL(PMPI_Type_f2c)(type); }
MPI_Request request_from(Fint request) { return ZVMPI_REAL(PMPI_Request_f2c)(request); }
// A Fortran status is the C status word for word, MPI_STATUS_SIZE words long.
static_assert(sizeof(MPI_Status) == 6 * sizeof(Fint));
#else
// The family's handles are their own Fortran numbers: its conversions are casts in mpi.h, not functions.
MPI_Comm comm_from(Fint comm) { return MPI_Comm_f2c(comm); }
MPI_Datatype type_from(Fint type) { return MPI_Type_f2c(type); }
MPI_Request request_from(Fint request) { return MPI_Request_f2c(request); }
static_assert(sizeof(MPI_Status) == 5 * sizeof(Fint));
#endif

int comm_of(const Fint* comm) { return comm_id(comm_from(*comm)); }

std::int64_t bytes_of(const Fint* count, const Fint* type) { return payload(*count, type_from(*type)); }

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
const void* request_of(const Fint* request) { return request_key(request_from(*request)); }

// The markers of an ignored status: mpif.h's, and f08's where the family has one of its own. Without the first no
// status is read or replaced.
struct IgnoreMarkers {
  Fint* const* fortran = static_cast<Fint* const*>(find_mpi_object("MPI_F_STATUS_IGNORE"));
  void* const* f08 = static_cast<void* const*>(find_mpi_object("MPI_F08_STATUS_IGNORE"));

  bool known() const { return fortran != nullptr; }
  bool ignored(const Fint* status) const {
    return status == *fortran || (f08 != nullptr && static_cast<const void*>(status) == *f08);
  }
};

const IgnoreMarkers& ignore_markers() {
  static const IgnoreMarkers markers;
  return markers;
}

// The status the call is given: ours in place of the marker, so that the record can tell who sent; the
// application that ignores it does not see ours.
Fint* status_to_fill(Fint* status, MPI_Status& own) {
  const IgnoreMarkers& markers = ignore_markers();
  if (!markers.known() || !markers.ignored(status)) return status;
  return reinterpret_cast<Fint*>(&own);
}

// What a filled status tells; null for the marker, or when the marker is unknown.
const MPI_Status* arrival_of(const Fint* status) {
  const IgnoreMarkers& markers = ignore_markers();
  if (status == nullptr || !markers.known() || markers.ignored(status)) return nullptr;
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
