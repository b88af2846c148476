// The Fortran entry points whose MPI library's Fortran layer reaches its C layer without passing through the
// exported MPI_ functions: all of Open MPI's, and MPICH's f08 ones. Each call is traced here, its handles converted
// as the MPI library converts them, so that its record reads as the C call's would. MPICH's mpif.h layer calls the
// C functions, which are traced already; exports.cpp sends those calls straight through. Here the point-to-point
// calls, the waits and finalize; wrap_fortran_collectives.cpp has the rest.
#include "zvmpi/completion.h"
#include "zvmpi/fortran_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

#if defined(OPEN_MPI)
// A Fortran status is the C status word for word, MPI_STATUS_SIZE words long.
static_assert(sizeof(MPI_Status) == 6 * sizeof(Fint));
#else
static_assert(sizeof(MPI_Status) == 5 * sizeof(Fint));
#endif

CallInfo point_to_point(std::string_view call, const Fint* peer, const Fint* tag, const Fint* comm) {
  return with_peer(call, *peer, *tag, comm_from(*comm));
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
// application that ignores it does not see ours. The Fortran form of the C wrappers' StatusPlace.
class FortranStatusPlace {
 public:
  explicit FortranStatusPlace(Fint* given) : filled_(given) {
    const IgnoreMarkers& markers = ignore_markers();
    if (markers.known() && markers.ignored(given)) filled_ = reinterpret_cast<Fint*>(&own_);
  }
  FortranStatusPlace(const FortranStatusPlace&) = delete;
  FortranStatusPlace& operator=(const FortranStatusPlace&) = delete;
  operator Fint*() { return filled_; }  // NOLINT: passed where the MPI call takes its status

  // What the filled status tells; null for the marker, or when the marker is unknown.
  const MPI_Status* arrival() const {
    const IgnoreMarkers& markers = ignore_markers();
    if (filled_ == nullptr || !markers.known() || markers.ignored(filled_)) return nullptr;
    return reinterpret_cast<const MPI_Status*>(filled_);
  }

 private:
  MPI_Status own_;
  Fint* filled_;
};

using SendFn = void (*)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*);
using StartFn = void (*)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*);

// The bodies the sends and the starts share. Inlined into each wrapper, which then costs what it would written out,
// the call's name a constant of its own.
[[gnu::always_inline]] inline void send(std::string_view name, SendFn real, void* buf, Fint* count, Fint* type,
                                        Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {
  traced([&] { return point_to_point(name, dest, tag, comm); },
         [&] { return real(buf, count, type, dest, tag, comm, ierr), *ierr; },
         [&](TracedCall& call) { call.info().bytes = bytes_of(count, type); });
}

// A started request: traced, and kept so that the Fortran wait that completes it can name this call. The
// completion is inlined as well: shared by the four sends, it would otherwise be left a call of its own.
template <bool receive>
[[gnu::always_inline]] inline void start(std::string_view name, StartFn real, void* buf, Fint* count, Fint* type,
                                         Fint* peer, Fint* tag, Fint* comm, Fint* request, Fint* ierr) {
  traced([&] { return point_to_point(name, peer, tag, comm); },
         [&] { return real(buf, count, type, peer, tag, comm, request, ierr), *ierr; },
         [&](TracedCall& call) __attribute__((always_inline)) {
           call.info().bytes = bytes_of(count, type);
           keep_request(call, request_of(request), request,
                        RequestInfo{.peer = neutral_rank(*peer), .tag = *tag, .receive = receive});
         });
}

}  // namespace

void fortran_mpi_send(SendFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {
  send(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, ierr);
}
void fortran_mpi_ssend(SendFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {
  send(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, ierr);
}
void fortran_mpi_bsend(SendFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {
  send(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, ierr);
}
void fortran_mpi_rsend(SendFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm, Fint* ierr) {
  send(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, ierr);
}

void fortran_mpi_recv(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count,
                      Fint* type, Fint* source, Fint* tag, Fint* comm, Fint* status, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  FortranStatusPlace filled(status);
  traced([&] { return point_to_point(name, source, tag, comm); },
         [&] { return real(buf, count, type, source, tag, comm, filled, ierr), *ierr; },
         [&](TracedCall& call) {
           if (const MPI_Status* arrived = filled.arrival()) {
             describe_arrival(call.info(), *arrived);
           } else {
             call.info().bytes = bytes_of(count, type);
           }
         });
}

void fortran_mpi_sendrecv(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*,
                                       Fint*, Fint*),
                          void* sendbuf, Fint* sendcount, Fint* sendtype, Fint* dest, Fint* sendtag, void* recvbuf,
                          Fint* recvcount, Fint* recvtype, Fint* source, Fint* recvtag, Fint* comm, Fint* status,
                          Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  FortranStatusPlace filled(status);
  traced(
      [&] {
        CallInfo info = point_to_point(name, dest, sendtag, comm);
        info.source = neutral_rank(*source);
        return info;
      },
      [&] {
        return real(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm,
                    filled, ierr),
               *ierr;
      },
      [&](TracedCall& call) {
        if (const MPI_Status* arrived = filled.arrival()) call.info().source = neutral_rank(arrived->MPI_SOURCE);
        call.info().bytes = bytes_of(sendcount, sendtype);
      });
}

// What it finds is told as the C probe tells it: who sent, with which tag, how many bytes.
void fortran_mpi_probe(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*), Fint* source, Fint* tag, Fint* comm,
                       Fint* status, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  FortranStatusPlace filled(status);
  traced([&] { return point_to_point(name, source, tag, comm); },
         [&] { return real(source, tag, comm, filled, ierr), *ierr; },
         [&](TracedCall& call) {
           if (const MPI_Status* arrived = filled.arrival()) describe_arrival(call.info(), *arrived);
         });
}

void fortran_mpi_isend(StartFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm,
                       Fint* request, Fint* ierr) {
  start<false>(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, request, ierr);
}
void fortran_mpi_issend(StartFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm,
                        Fint* request, Fint* ierr) {
  start<false>(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, request, ierr);
}
void fortran_mpi_ibsend(StartFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm,
                        Fint* request, Fint* ierr) {
  start<false>(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, request, ierr);
}
void fortran_mpi_irsend(StartFn real, void* buf, Fint* count, Fint* type, Fint* dest, Fint* tag, Fint* comm,
                        Fint* request, Fint* ierr) {
  start<false>(ZVMPI_CALL, real, buf, count, type, dest, tag, comm, request, ierr);
}
void fortran_mpi_irecv(StartFn real, void* buf, Fint* count, Fint* type, Fint* source, Fint* tag, Fint* comm,
                       Fint* request, Fint* ierr) {
  start<true>(ZVMPI_CALL, real, buf, count, type, source, tag, comm, request, ierr);
}

// The handles are read before the call: the MPI library sets completed ones to the null request.
void fortran_mpi_wait(void (*real)(Fint*, Fint*, Fint*), Fint* request, Fint* status, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (active_session() == nullptr) return real(request, status, ierr);
  const void* handle = request_of(request);
  FortranStatusPlace filled(status);
  traced([&](Session& session) { return describe_wait(name, session.requests().find(handle, request)); },
         [&] { return real(request, filled, ierr), *ierr; },
         [&](TracedCall& call) { return !emit_completion(call, handle, request, filled.arrival()); });
}

namespace {

// The handles of a wait on many, read before the call.
HandleCopy copy_handles(Fint count, const Fint* requests) {
  return HandleCopy(count, [&](std::size_t i) { return request_of(&requests[i]); });
}

// The requests at the (one-based) indices that a wait on many completed.
template <class Call>
bool emit_at(Call& call, const HandleCopy& handles, const Fint* requests, const Fint* indices, Fint n, Fint count,
             const MPI_Status* status) {
  bool any = false;
  for (Fint i = 0; i < n && i < count; ++i) {
    const Fint at = (indices == nullptr ? i + 1 : indices[i]) - 1;
    if (at >= 0 && at < count) any = emit_completion(call, handles[at], &requests[at], status) || any;
  }
  return any;
}

}  // namespace

// The statuses of the waits on many are not read: whether the application ignores them is not told by one marker
// address alone. A wait that completed no request a traced call started gives a record of its own.
void fortran_mpi_waitall(void (*real)(Fint*, Fint*, Fint*, Fint*), Fint* count, Fint* requests, Fint* statuses,
                         Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (active_session() == nullptr || *count <= 0) return real(count, requests, statuses, ierr);
  HandleCopy handles = copy_handles(*count, requests);
  traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
         [&] { return real(count, requests, statuses, ierr), *ierr; },
         [&](TracedCall& call) { return !emit_at(call, handles, requests, nullptr, *count, *count, nullptr); });
}

// A Fortran index counts from one.
void fortran_mpi_waitany(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*), Fint* count, Fint* requests, Fint* index,
                         Fint* status, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (active_session() == nullptr || *count <= 0) return real(count, requests, index, status, ierr);
  HandleCopy handles = copy_handles(*count, requests);
  FortranStatusPlace filled(status);
  traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
         [&] { return real(count, requests, index, filled, ierr), *ierr; },
         [&](TracedCall& call) {
           return *index == MPI_UNDEFINED || !emit_at(call, handles, requests, index, 1, *count, filled.arrival());
         });
}

void fortran_mpi_waitsome(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), Fint* incount, Fint* requests,
                          Fint* outcount, Fint* indices, Fint* statuses, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (active_session() == nullptr || *incount <= 0) return real(incount, requests, outcount, indices, statuses, ierr);
  HandleCopy handles = copy_handles(*incount, requests);
  traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
         [&] { return real(incount, requests, outcount, indices, statuses, ierr), *ierr; },
         [&](TracedCall& call) {
           return *outcount == MPI_UNDEFINED ||
                  !emit_at(call, handles, requests, indices, *outcount, *incount, nullptr);
         });
}

void fortran_mpi_finalize(void (*real)(Fint*), Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  traced([&] { return CallInfo{.call = name}; }, [&] { return real(ierr), *ierr; }, NOTHING_MORE);
  end_session();
}

}  // namespace corvane::zvmpi::ZVMPI_ABI
