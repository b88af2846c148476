// Point-to-point calls: the blocking sends and receives, send-receive, probe, and the calls that start
// non-blocking requests (their completion is traced in wrap_requests.cpp).
#include <string_view>

#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// A send-receive's record names its destination as the peer, and the source it received from.
CallInfo exchange(std::string_view call, int dest, int sendtag, int source, MPI_Comm comm) {
  // with_peer gets the destination and the send tag. The receive tag has no place in the record,
  // so exchange does not take it.
  CallInfo info = with_peer(call, dest, sendtag, comm);
  // This is the source as asked for, possibly MPI_ANY_SOURCE. The last step of both send-receive
  // wrappers replaces it with the sender named in the status.
  info.source = neutral_rank(source);
  return info;
}

using SendFn = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm);
using StartFn = int (*)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*);

// The four blocking sends differ only in the function called, so they pass it in as real. The name
// comes from them too, because ZVMPI_CALL used here would name this helper.
int send(std::string_view name, SendFn real, const void* buf, int count, MPI_Datatype type, int dest, int tag,
         MPI_Comm comm) {
  return traced([&] { return with_peer(name, dest, tag, comm); },
                [&] { return real(buf, count, type, dest, tag, comm); },
                [&](TracedCall& call) { call.info().bytes = payload(count, type); });
}

// A send's or receive's start (persistent: an _init call, whose request outlives each completion). A receive's
// bytes are what its buffer holds; its completion tells what arrived.
template <bool persistent, class Buffer>
int start(std::string_view name, int (*real)(Buffer, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*), Buffer buf,
          int count, MPI_Datatype type, int peer, int tag, MPI_Comm comm, MPI_Request* request) {
  // Buffer is deduced from both real and buf, which must agree: const void* for the sends, void*
  // for the receives. No separate flag says which kind of call this is.
  return traced([&] { return with_peer(name, peer, tag, comm); },
                [&] { return real(buf, count, type, peer, tag, comm, request); },
                [&](TracedCall& call) {
                  // For a receive this is the room offered: a buffer for 100 elements counts as
                  // 100 here even if 3 arrive.
                  call.info().bytes = payload(count, type);
                  // Runs after the real call because only then does *request hold the new handle.
                  // receive follows from the buffer's type: for MPI_Isend the pointee is const
                  // void, so it is false; for MPI_Irecv it is plain void, so it is true.
                  keep_request(call, request,
                               RequestInfo{.peer = neutral_rank(peer),
                                           .tag = tag,
                                           .receive = !std::is_const_v<std::remove_pointer_t<Buffer>>,
                                           .persistent = persistent});
                });
}

}  // namespace

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return send(ZVMPI_CALL, ZVMPI_REAL(PMPI_Send), buf, count, type, dest, tag, comm);
}
// Completes only once the matching receive has started, so the time spent here includes waiting
// for a late receiver.
int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return send(ZVMPI_CALL, ZVMPI_REAL(PMPI_Ssend), buf, count, type, dest, tag, comm);
}
// Returns once the message is copied into the attached buffer, without waiting for the receiver;
// that wait can turn up later in MPI_Buffer_detach.
int MPI_Bsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return send(ZVMPI_CALL, ZVMPI_REAL(PMPI_Bsend), buf, count, type, dest, tag, comm);
}
int MPI_Rsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  return send(ZVMPI_CALL, ZVMPI_REAL(PMPI_Rsend), buf, count, type, dest, tag, comm);
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The caller may pass MPI_STATUS_IGNORE, which cannot be read from. The real call therefore
  // writes to filled, and the last step reads the sender from there and not from status.
  StatusPlace filled(status);
  // The description has the source and tag as asked for, wildcards included, since a blocked
  // receive knows no more. describe_arrival is given the status once there is one.
  return traced([&] { return with_peer(name, source, tag, comm); },
                [&] { return ZVMPI_REAL(PMPI_Recv)(buf, count, type, source, tag, comm, filled); },
                [&](TracedCall& call) { describe_arrival(call.info(), *filled); });
}

int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, int source, int recvtag, MPI_Comm comm, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  StatusPlace filled(status);
  return traced([&] { return exchange(name, dest, sendtag, source, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Sendrecv)(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount,
                                                   recvtype, source, recvtag, comm, filled);
                },
                [&](TracedCall& call) {
                  // With MPI_ANY_SOURCE as source, the status is the one place that tells which
                  // rank sent the message.
                  call.info().source = neutral_rank(filled->MPI_SOURCE);
                  // Counts the sending half alone: for 4 elements sent to rank 1 and up to 100
                  // received from rank 3, it is payload(4, sendtype).
                  call.info().bytes = payload(sendcount, sendtype);
                });
}

int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype type, int dest, int sendtag, int source, int recvtag,
                         MPI_Comm comm, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  StatusPlace filled(status);
  return traced(
      [&] { return exchange(name, dest, sendtag, source, comm); },
      [&] { return ZVMPI_REAL(PMPI_Sendrecv_replace)(buf, count, type, dest, sendtag, source, recvtag, comm, filled); },
      [&](TracedCall& call) {
        call.info().source = neutral_rank(filled->MPI_SOURCE);
        // One count and type describe both halves here, as the received message replaces the one
        // sent from the same buffer.
        call.info().bytes = payload(count, type);
      });
}

// The message stays queued, so a receive still has to follow. Its sender and tag are taken from
// the status in the same way as for MPI_Recv.
int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  StatusPlace filled(status);
  return traced([&] { return with_peer(name, source, tag, comm); },
                [&] { return ZVMPI_REAL(PMPI_Probe)(source, tag, comm, filled); },
                [&](TracedCall& call) { describe_arrival(call.info(), *filled); });
}

// false marks a request that is finished by one completion; Buffer is deduced as const void*,
// which makes this a send.
int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<false>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Isend), buf, count, type, dest, tag, comm, request);
}
int MPI_Issend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<false>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Issend), buf, count, type, dest, tag, comm, request);
}
int MPI_Ibsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<false>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Ibsend), buf, count, type, dest, tag, comm, request);
}
int MPI_Irsend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<false>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Irsend), buf, count, type, dest, tag, comm, request);
}
int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<false>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Irecv), buf, count, type, source, tag, comm, request);
}

// A probe that polls: found nothing, it reads no clock and makes no record; its record tells what it found.
// make(status) makes the call; untraced, with the status it came with.
template <class Make>
int polled_probe(const CallInfo& watched_as, int source, int tag, MPI_Comm comm, const int* flag, MPI_Status* status,
                 Make&& make) {
  // Without a session the caller's own status goes straight to the real call, and neither filled
  // nor the polling helpers are involved.
  Session* session = active_session();
  if (session == nullptr) [[unlikely]]
    return make(status);
  StatusPlace filled(status);
  int rc = polled(*session, watched_as, [&] { return make(filled); });
  // *flag is looked at only after success, since a failed call need not have set it. If a program
  // polls three times and gets flags 0, 0 and 1, the first two calls return here and the third
  // goes on to poll_outcome, as a failed one would.
  if (rc == MPI_SUCCESS && *flag == 0) [[likely]]
    return rc;
  return poll_outcome(
      *session, watched_as, std::nullopt, rc,
      [name = watched_as.call, source, tag, comm](const PolledCall&) { return with_peer(name, source, tag, comm); },
      [&filled](PolledCall&, CallInfo& own) {
        // filled is captured by reference, so this step has to run before polled_probe returns; it
        // reads the status that the successful poll left there.
        describe_arrival(own, *filled);
        return true;
      });
}

int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
  // Being static and constexpr, it costs nothing to build on each poll and its address stays valid
  // between calls. It carries just the name; source and tag are added by with_peer when there is
  // something to record.
  static constexpr CallInfo IPROBE{.call = ZVMPI_CALL};
  return polled_probe(IPROBE, source, tag, comm, flag, status, [&](MPI_Status* filled) {
    return ZVMPI_REAL(PMPI_Iprobe)(source, tag, comm, flag, filled);
  });
}

int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message, MPI_Status* status) {
  static constexpr CallInfo IMPROBE{.call = ZVMPI_CALL};
  // message is known to this lambda alone, so polled_probe can serve both probes. It is set to a
  // usable handle only when the flag is.
  return polled_probe(IMPROBE, source, tag, comm, flag, status, [&](MPI_Status* filled) {
    return ZVMPI_REAL(PMPI_Improbe)(source, tag, comm, flag, message, filled);
  });
}

// A matched probe: the message it finds is this rank's alone, and its status tells who sent it.
int MPI_Mprobe(int source, int tag, MPI_Comm comm, MPI_Message* message, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  StatusPlace filled(status);
  return traced([&] { return with_peer(name, source, tag, comm); },
                [&] { return ZVMPI_REAL(PMPI_Mprobe)(source, tag, comm, message, filled); },
                [&](TracedCall& call) { describe_arrival(call.info(), *filled); });
}

// The message was matched already: the receive names its sender only once it has it.
int MPI_Mrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  StatusPlace filled(status);
  // An MPI_Message handle does not reveal its sender or tag, so until the status is filled the
  // description has nothing but the name.
  return traced([&] { return CallInfo{.call = name}; },
                [&] { return ZVMPI_REAL(PMPI_Mrecv)(buf, count, type, message, filled); },
                [&](TracedCall& call) { describe_arrival(call.info(), *filled); });
}

// The same, started: its completion tells who sent what.
int MPI_Imrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return CallInfo{.call = name}; },
                [&] { return ZVMPI_REAL(PMPI_Imrecv)(buf, count, type, message, request); },
                [&](TracedCall& call) {
                  call.info().bytes = payload(count, type);
                  // start cannot be used, as this signature has no peer, tag or communicator.
                  // receive is therefore set by hand, and the peer and tag stay at their defaults.
                  keep_request(call, request, RequestInfo{.receive = true});
                });
}

// Persistent requests: made once, started many times; each completion is named after the _init call.
int MPI_Send_init(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                  MPI_Request* request) {
  // Nothing is sent yet. The bytes recorded are what one later start would send, and true tells
  // keep_request that the request survives its completions.
  return start<true>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Send_init), buf, count, type, dest, tag, comm, request);
}
int MPI_Ssend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                   MPI_Request* request) {
  return start<true>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Ssend_init), buf, count, type, dest, tag, comm, request);
}
int MPI_Bsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                   MPI_Request* request) {
  return start<true>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Bsend_init), buf, count, type, dest, tag, comm, request);
}
int MPI_Rsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                   MPI_Request* request) {
  return start<true>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Rsend_init), buf, count, type, dest, tag, comm, request);
}
int MPI_Recv_init(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request) {
  return start<true>(ZVMPI_CALL, ZVMPI_REAL(PMPI_Recv_init), buf, count, type, source, tag, comm, request);
}

// Starting never blocks; the request keeps what its _init call said.
int MPI_Start(MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  // Must come before traced, because the description reads *request. The null pointer is left for
  // the MPI library to answer.
  if (request == nullptr) return ZVMPI_REAL(PMPI_Start)(request);
  return traced(
      [&](Session& session) {
        CallInfo info{.call = name};
        // Looked up by both the handle's key and the address it is stored at. If nothing was kept
        // for the request, the record has just the call's name.
        if (auto kept = session.requests().find(request_key(*request), request)) {
          info.request_call = kept->call;
          info.peer = kept->peer;
          info.tag = kept->tag;
          info.comm = kept->comm;
        }
        return info;
      },
      [&] { return ZVMPI_REAL(PMPI_Start)(request); }, NOTHING_MORE);
}

int MPI_Startall(int count, MPI_Request requests[]) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The requests are not looked up one by one, as they may have different peers; the record tells
  // how many were started.
  return traced([&] { return CallInfo{.call = name, .count = count}; },
                [&] { return ZVMPI_REAL(PMPI_Startall)(count, requests); }, NOTHING_MORE);
}

// Waits until every message buffered for MPI_Bsend has gone, whichever its peer.
int MPI_Buffer_detach(void* buffer, int* size) {
  constexpr std::string_view name = ZVMPI_CALL;
  // buffer and size are outputs of the real call, and the size of the detached buffer is not
  // recorded.
  return traced([&] { return CallInfo{.call = name}; }, [&] { return ZVMPI_REAL(PMPI_Buffer_detach)(buffer, size); },
                NOTHING_MORE);
}

ZVMPI_P2P_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_BUFFER_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_MORE_P2P_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_POLL_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
