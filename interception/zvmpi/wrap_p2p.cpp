// Point-to-point calls: the blocking sends and receives, send-receive, probe, and the calls that start
// non-blocking requests (their completion is traced in wrap_requests.cpp).
#include <string_view>

#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

using SendFn = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm);
using StartSendFn = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*);

int traced_send(std::string_view name, SendFn real, const void* buf, int count, MPI_Datatype type, int dest, int tag,
                MPI_Comm comm) {
  Session* session = active_session();
  if (session == nullptr) return real(buf, count, type, dest, tag, comm);
  TracedCall traced(*session, 
                    CallInfo{.call = name, .peer = neutral_rank(dest), .tag = tag, .comm = comm_id(comm)});
  int rc = real(buf, count, type, dest, tag, comm);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) traced.info().bytes = payload(count, type);
  traced.emit();
  return rc;
}

int traced_start_send(std::string_view name, StartSendFn real, const void* buf, int count, MPI_Datatype type, int dest,
                      int tag, MPI_Comm comm, MPI_Request* request) {
  Session* session = active_session();
  if (session == nullptr) return real(buf, count, type, dest, tag, comm, request);
  TracedCall traced(*session, 
                    CallInfo{.call = name, .peer = neutral_rank(dest), .tag = tag, .comm = comm_id(comm)});
  int rc = real(buf, count, type, dest, tag, comm, request);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) {
    std::int64_t bytes = payload(count, type);
    traced.info().bytes = bytes;
    session->requests().remember(request_key(*request), request,
                                 RequestInfo{name, neutral_rank(dest), tag, *traced.info().comm, bytes, false});
  }
  traced.emit();
  return rc;
}

}  // namespace


int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return traced_send("MPI_Send", ZVMPI_REAL(PMPI_Send), buf, count, type, dest, tag, comm);
}

int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return traced_send("MPI_Ssend", ZVMPI_REAL(PMPI_Ssend), buf, count, type, dest, tag, comm);
}

int MPI_Bsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return traced_send("MPI_Bsend", ZVMPI_REAL(PMPI_Bsend), buf, count, type, dest, tag, comm);
}

int MPI_Rsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return traced_send("MPI_Rsend", ZVMPI_REAL(PMPI_Rsend), buf, count, type, dest, tag, comm);
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Recv);
  auto* session = active_session();
  if (session == nullptr) return real(buf, count, type, source, tag, comm, status);
  StatusPlace filled(status);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Recv", .peer = neutral_rank(source), .tag = tag, .comm = comm_id(comm)});
  int rc = real(buf, count, type, source, tag, comm, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) describe_arrival(traced.info(), *filled);
  traced.emit();
  return rc;
}

int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, int source, int recvtag, MPI_Comm comm, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Sendrecv);
  auto* session = active_session();
  if (session == nullptr) {
    return real(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm,
                status);
  }
  StatusPlace filled(status);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Sendrecv",
                             .peer = neutral_rank(dest),
                             .source = neutral_rank(source),
                             .tag = sendtag,
                             .comm = comm_id(comm)});
  int rc =
      real(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag, comm, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) {
    traced.info().source = neutral_rank(filled->MPI_SOURCE);
    traced.info().bytes = payload(sendcount, sendtype);
  }
  traced.emit();
  return rc;
}

int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype type, int dest, int sendtag, int source, int recvtag,
                         MPI_Comm comm, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Sendrecv_replace);
  auto* session = active_session();
  if (session == nullptr) return real(buf, count, type, dest, sendtag, source, recvtag, comm, status);
  StatusPlace filled(status);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Sendrecv_replace",
                             .peer = neutral_rank(dest),
                             .source = neutral_rank(source),
                             .tag = sendtag,
                             .comm = comm_id(comm)});
  int rc = real(buf, count, type, dest, sendtag, source, recvtag, comm, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) {
    traced.info().source = neutral_rank(filled->MPI_SOURCE);
    traced.info().bytes = payload(count, type);
  }
  traced.emit();
  return rc;
}

int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Probe);
  auto* session = active_session();
  if (session == nullptr) return real(source, tag, comm, status);
  StatusPlace filled(status);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Probe", .peer = neutral_rank(source), .tag = tag, .comm = comm_id(comm)});
  int rc = real(source, tag, comm, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) describe_arrival(traced.info(), *filled);
  traced.emit();
  return rc;
}

int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return traced_start_send("MPI_Isend", ZVMPI_REAL(PMPI_Isend), buf, count, type, dest, tag, comm, request);
}

int MPI_Issend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return traced_start_send("MPI_Issend", ZVMPI_REAL(PMPI_Issend), buf, count, type, dest, tag, comm, request);
}

int MPI_Ibsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return traced_start_send("MPI_Ibsend", ZVMPI_REAL(PMPI_Ibsend), buf, count, type, dest, tag, comm, request);
}

int MPI_Irsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return traced_start_send("MPI_Irsend", ZVMPI_REAL(PMPI_Irsend), buf, count, type, dest, tag, comm, request);
}

int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request) {
  auto real = ZVMPI_REAL(PMPI_Irecv);
  auto* session = active_session();
  if (session == nullptr) return real(buf, count, type, source, tag, comm, request);
  int comm_number = comm_id(comm);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Irecv", .peer = neutral_rank(source), .tag = tag, .comm = comm_number});
  int rc = real(buf, count, type, source, tag, comm, request);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) {
    std::int64_t capacity = payload(count, type);
    traced.info().bytes = capacity;
    session->requests().remember(request_key(*request), request,
                                 {"MPI_Irecv", neutral_rank(source), tag, comm_number, capacity, true});
  }
  traced.emit();
  return rc;
}

// A probe that polls: found nothing, it reads no clock and makes no record.
template <class Call>
int polled_probe(Session& session, const CallInfo& watched_as, int source, int tag, MPI_Comm comm, const int* flag,
                 MPI_Status* status, Call&& call) {
  StatusPlace filled(status);
  PolledCall polled(session, watched_as);
  int rc = call(static_cast<MPI_Status*>(filled));
  if (rc == MPI_SUCCESS && *flag == 0) return rc;
  polled.finish(rc);
  CallInfo info{.call = watched_as.call, .peer = neutral_rank(source), .tag = tag, .comm = comm_id(comm)};
  if (rc == MPI_SUCCESS) {
    describe_arrival(info, *filled);
  } else {
    info.error = rc;
  }
  polled.emit(info);
  return rc;
}

int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Iprobe);
  auto* session = active_session();
  if (session == nullptr) return real(source, tag, comm, flag, status);
  static constexpr CallInfo IPROBE{.call = "MPI_Iprobe"};
  return polled_probe(*session, IPROBE, source, tag, comm, flag, status,
                      [&](MPI_Status* filled) { return real(source, tag, comm, flag, filled); });
}

int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Improbe);
  auto* session = active_session();
  if (session == nullptr) return real(source, tag, comm, flag, message, status);
  static constexpr CallInfo IMPROBE{.call = "MPI_Improbe"};
  return polled_probe(*session, IMPROBE, source, tag, comm, flag, status,
                      [&](MPI_Status* filled) { return real(source, tag, comm, flag, message, filled); });
}

// A matched probe: the message it finds is this rank's alone, and its status tells who sent it.
int MPI_Mprobe(int source, int tag, MPI_Comm comm, MPI_Message* message, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Mprobe);
  auto* session = active_session();
  if (session == nullptr) return real(source, tag, comm, message, status);
  StatusPlace filled(status);
  TracedCall traced(*session, 
                    CallInfo{.call = "MPI_Mprobe", .peer = neutral_rank(source), .tag = tag, .comm = comm_id(comm)});
  int rc = real(source, tag, comm, message, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) describe_arrival(traced.info(), *filled);
  traced.emit();
  return rc;
}

// The message was matched already: the receive names its sender only once it has it.
int MPI_Mrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message, MPI_Status* status) {
  auto real = ZVMPI_REAL(PMPI_Mrecv);
  auto* session = active_session();
  if (session == nullptr) return real(buf, count, type, message, status);
  StatusPlace filled(status);
  TracedCall traced(*session, CallInfo{.call = "MPI_Mrecv"});
  int rc = real(buf, count, type, message, filled);
  traced.finish(rc);
  if (rc == MPI_SUCCESS) describe_arrival(traced.info(), *filled);
  traced.emit();
  return rc;
}

// Persistent requests: made once, started many times; each completion is named after the _init call.
#define ZVMPI_SEND_INIT_WRAPPER(name)                                                                              \
  int name(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) { \
    int comm_number = comm_id(comm);                                                                               \
    return traced_start(                                                                                           \
        CallInfo{.call = #name, .peer = neutral_rank(dest), .tag = tag, .comm = comm_number},                      \
        RequestInfo{.peer = neutral_rank(dest), .tag = tag, .persistent = true}, request,                         \
        [&] { return ZVMPI_REAL(P##name)(buf, count, type, dest, tag, comm, request); });                          \
  }
ZVMPI_SEND_INIT_WRAPPER(MPI_Send_init)
ZVMPI_SEND_INIT_WRAPPER(MPI_Ssend_init)
ZVMPI_SEND_INIT_WRAPPER(MPI_Bsend_init)
ZVMPI_SEND_INIT_WRAPPER(MPI_Rsend_init)

int MPI_Recv_init(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request) {
  return traced_start(CallInfo{.call = "MPI_Recv_init", .peer = neutral_rank(source), .tag = tag, .comm = comm_id(comm)},
                      RequestInfo{.peer = neutral_rank(source), .tag = tag, .receive = true, .persistent = true},
                      request, [&] { return ZVMPI_REAL(PMPI_Recv_init)(buf, count, type, source, tag, comm, request); });
}

// Starting never blocks; the request keeps what its _init call said.
int MPI_Start(MPI_Request* request) {
  auto real = ZVMPI_REAL(PMPI_Start);
  auto* session = active_session();
  if (session == nullptr || request == nullptr) return real(request);
  CallInfo info{.call = "MPI_Start"};
  if (auto kept = session->requests().find(request_key(*request), request)) {
    info.request_call = kept->call;
    info.peer = kept->peer;
    info.tag = kept->tag;
    info.comm = kept->comm;
  }
  TracedCall traced(*session, info);
  int rc = real(request);
  traced.finish(rc);
  traced.emit();
  return rc;
}

int MPI_Startall(int count, MPI_Request requests[]) {
  auto real = ZVMPI_REAL(PMPI_Startall);
  auto* session = active_session();
  if (session == nullptr) return real(count, requests);
  TracedCall traced(*session, CallInfo{.call = "MPI_Startall", .count = count});
  int rc = real(count, requests);
  traced.finish(rc);
  traced.emit();
  return rc;
}

// Waits until every message buffered for MPI_Bsend has gone, whichever its peer.
int MPI_Buffer_detach(void* buffer, int* size) {
  return traced_blocking(CallInfo{.call = "MPI_Buffer_detach"},
                         [&] { return ZVMPI_REAL(PMPI_Buffer_detach)(buffer, size); });
}

ZVMPI_P2P_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_BUFFER_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_MORE_P2P_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_POLL_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
