// The completion of non-blocking requests: the waits, which block and so are watched for deadlock, and the tests,
// which are traced only when they complete something. Each completed request that a traced call started gives a
// record naming that call, its peer, tag and size.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "zvmpi/completion.h"

namespace corvane::zvmpi::ZVMPI_ABI {

// Wraps the MPI completion calls around their PMPI counterparts and turns finished requests into
// records. The wrappers take the request keys first, let the library run with a status place of
// their own, then match keys, slots and statuses to emit completions. The order matters because
// the library may overwrite the handles with MPI_REQUEST_NULL, after which they no longer identify
// anything. Waits go through traced, tests through polled and, if something finished or failed,
// poll_outcome. The callbacks return true when no completion was emitted, which leaves the call
// its own record.
CallInfo describe_wait(std::string_view call, const std::optional<RequestInfo>& request) {
  CallInfo info{.call = call};
  // A request that was not found leaves peer, tag and communicator at their defaults, so the wait
  // is described by its name alone.
  if (!request) return info;
  info.request_call = request->call;
  info.peer = request->peer;
  info.tag = request->tag;
  info.comm = request->comm;
  return info;
}

// Works on a copy of call, so several completions of one call do not leak values into each other.
CallInfo describe_completion(const CallInfo& call, const RequestInfo& request, const MPI_Status* status) {
  CallInfo info = call;
  info.request_call = request.call;
  info.peer = request.peer;
  info.tag = request.tag;
  info.comm = request.comm;
  info.bytes = request.bytes;
  // A receive may have been posted with MPI_ANY_SOURCE or MPI_ANY_TAG and with a buffer larger
  // than the message, so what actually arrived is taken from the status. For a send, MPI does not
  // define these status fields, and the values stored at its start stand.
  if (request.receive && status != nullptr) {
    info.peer = neutral_rank(status->MPI_SOURCE);
    info.tag = status->MPI_TAG;
    info.bytes = received_bytes(*status);
  }
  return info;
}

const void** HandleCopy::spare_for(std::size_t size) {
  thread_local std::vector<const void*> spare;
  thread_local bool spare_in_use = false;
  // One buffer per thread serves copy after copy without a new allocation. If a copy made on the
  // same thread still holds it, this one gets its own block, since sharing would overwrite keys
  // still needed.
  if (spare_in_use) {
    more_ = std::make_unique<const void*[]>(size);
    return more_.get();
  }
  // The buffer only grows: after a call on 8 requests, one on 3 gets the same 8 slots, so its
  // length says nothing about the current count. Resizing may move the storage, hence only while
  // nobody holds it, and the flag is set afterwards so that a failed allocation does not leave it
  // marked.
  if (spare.size() < size) spare.resize(size);
  spare_in_use = true;
  release_ = &spare_in_use;
  return spare.data();
}

namespace {

// A negative count would become a huge size, so callers turn away count <= 0 first.
HandleCopy copy_handles(int count, const MPI_Request requests[]) {
  return HandleCopy(requests == nullptr ? 0 : count, [&](std::size_t i) { return request_key(requests[i]); });
}

// The statuses of a call on many requests.
using StatusArray = StatusPlace<OWN_STATUSES>;

// The requests at indices of a call that completes several.
template <class Call>
bool emit_completions(Call& call, std::span<const void* const> handles, const MPI_Request slots[], const int indices[],
                      int n, const StatusArray& statuses) {
  // Position i selects the index and the status, while the index selects the handle and slot. With
  // indices {4, 1}, status 0 belongs to request 4 and status 1 to request 1. An n of zero or less
  // emits nothing.
  bool any = false;
  for (int i = 0; i < n; ++i) {
    int index = indices[i];
    if (index >= 0 && index < static_cast<int>(handles.size())) {
      // The emission stands left of || so that it runs even when any is already true; swapped, the
      // loop would stop recording after its first success.
      any = emit_completion(call, handles[index], &slots[index], statuses.at(i)) || any;
    }
  }
  return any;
}

// Here status i belongs to request i, so this fits only calls that complete the whole list.
template <class Call>
bool emit_all(Call& call, std::span<const void* const> handles, const MPI_Request slots[],
              const StatusArray& statuses) {
  bool any = false;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    any = emit_completion(call, handles[i], &slots[i], statuses.at(static_cast<int>(i))) || any;
  }
  return any;
}

// MPI_UNDEFINED is what the library stores when the list holds no active request. With a count of
// 4, indices 0 to 3 pass.
bool completed_index(int count, const int* index) { return *index != MPI_UNDEFINED && *index >= 0 && *index < count; }

}  // namespace

// Each wait and test: a record for each request it completed that a traced call started; its own record, with its
// error, when it failed or completed none of those.
int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  // A null pointer goes straight to the library, which judges the argument itself; reading the key
  // below would dereference it.
  if (request == nullptr) return ZVMPI_REAL(PMPI_Wait)(request, status);
  // Must come before the real call, because a completed non-persistent request is reset to
  // MPI_REQUEST_NULL.
  const void* handle = request_key(*request);
  StatusPlace filled(status);
  return traced([&](Session& session) { return describe_wait(name, session.requests().find(handle, request)); },
                [&] { return ZVMPI_REAL(PMPI_Wait)(request, filled); },
                [&](TracedCall& call) { return !emit_completion(call, handle, request, &*filled); });
}

int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (count <= 0 || requests == nullptr) return ZVMPI_REAL(PMPI_Waitall)(count, requests, statuses);
  auto handles = copy_handles(count, requests);
  StatusArray filled(statuses, count);
  return traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
                [&] { return ZVMPI_REAL(PMPI_Waitall)(count, requests, filled); },
                [&](TracedCall& call) { return !emit_all(call, handles, requests, filled); });
}

int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (count <= 0 || requests == nullptr) return ZVMPI_REAL(PMPI_Waitany)(count, requests, index, status);
  auto handles = copy_handles(count, requests);
  StatusPlace filled(status);
  return traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
                [&] { return ZVMPI_REAL(PMPI_Waitany)(count, requests, index, filled); },
                [&](TracedCall& call) {
                  // The index check comes first and short-circuits, so handles and requests are
                  // never subscripted with MPI_UNDEFINED.
                  return !completed_index(count, index) ||
                         !emit_completion(call, handles[*index], &requests[*index], &*filled);
                });
}

int MPI_Waitsome(int incount, MPI_Request requests[], int* outcount, int indices[], MPI_Status statuses[]) {
  constexpr std::string_view name = ZVMPI_CALL;
  if (incount <= 0 || requests == nullptr) {
    return ZVMPI_REAL(PMPI_Waitsome)(incount, requests, outcount, indices, statuses);
  }
  auto handles = copy_handles(incount, requests);
  StatusArray filled(statuses, incount);
  return traced([&](Session& session) { return describe_wait_on_many(name, session, handles, requests); },
                [&] { return ZVMPI_REAL(PMPI_Waitsome)(incount, requests, outcount, indices, filled); },
                [&](TracedCall& call) {
                  // With no active request the count is MPI_UNDEFINED and the arrays hold nothing
                  // to read. Otherwise the minimum keeps the loop within the incount entries the
                  // caller provided.
                  return *outcount == MPI_UNDEFINED ||
                         !emit_completions(call, handles, requests, indices, std::min(*outcount, incount), filled);
                });
}

// A test that completes nothing returns before the clock is read: polled in a loop, it must cost next to nothing.
int MPI_Test(MPI_Request* request, int* flag, MPI_Status* status) {
  static constexpr CallInfo TEST{.call = ZVMPI_CALL};
  auto real = ZVMPI_REAL(PMPI_Test);
  Session* session = active_session();
  if (session == nullptr || request == nullptr) [[unlikely]]
    return real(request, flag, status);
  const void* handle = request_key(*request);
  StatusPlace filled(status);
  int rc = polled(*session, TEST, [&] { return real(request, flag, filled); });
  // The flag is consulted only after success, as a failed call need not have set it; failures go
  // on to poll_outcome.
  if (rc == MPI_SUCCESS && *flag == 0) [[likely]]
    return rc;
  return poll_outcome(*session, TEST, std::nullopt, rc, OWN_INFO, [=, &filled](PolledCall& call, CallInfo&) {
    return !emit_completion(call, handle, request, &*filled);
  });
}

// The tests on many copy their handles before the call, which the MPI library may set to the null request.
int MPI_Testall(int count, MPI_Request requests[], int* flag, MPI_Status statuses[]) {
  static constexpr CallInfo TESTALL{.call = ZVMPI_CALL};
  auto real = ZVMPI_REAL(PMPI_Testall);
  Session* session = active_session();
  if (session == nullptr || count <= 0 || requests == nullptr) [[unlikely]]
    return real(count, requests, flag, statuses);
  auto handles = copy_handles(count, requests);
  StatusArray filled(statuses, count);
  int rc = polled(*session, TESTALL, [&] { return real(count, requests, flag, filled); });
  // A flag of 0 means that not all requests are complete, and MPI then leaves them untouched.
  // Emitting the whole list below is therefore right only past this point.
  if (rc == MPI_SUCCESS && *flag == 0) [[likely]]
    return rc;
  return poll_outcome(*session, TESTALL, count, rc, OWN_INFO, [=, &handles, &filled](PolledCall& call, CallInfo&) {
    return !emit_all(call, handles, requests, filled);
  });
}

int MPI_Testany(int count, MPI_Request requests[], int* index, int* flag, MPI_Status* status) {
  static constexpr CallInfo TESTANY{.call = ZVMPI_CALL};
  auto real = ZVMPI_REAL(PMPI_Testany);
  Session* session = active_session();
  if (session == nullptr || count <= 0 || requests == nullptr) [[unlikely]]
    return real(count, requests, index, flag, status);
  auto handles = copy_handles(count, requests);
  StatusPlace filled(status);
  int rc = polled(*session, TESTANY, [&] { return real(count, requests, index, flag, filled); });
  // MPI also sets the flag when no request is active, with MPI_UNDEFINED as index. That completes
  // nothing, so it returns as quietly as a flag of 0.
  if (rc == MPI_SUCCESS && (*flag == 0 || !completed_index(count, index))) [[likely]]
    return rc;
  return poll_outcome(*session, TESTANY, count, rc, OWN_INFO, [=, &handles, &filled](PolledCall& call, CallInfo&) {
    return !emit_completion(call, handles[*index], &requests[*index], &*filled);
  });
}

int MPI_Testsome(int incount, MPI_Request requests[], int* outcount, int indices[], MPI_Status statuses[]) {
  static constexpr CallInfo TESTSOME{.call = ZVMPI_CALL};
  auto real = ZVMPI_REAL(PMPI_Testsome);
  Session* session = active_session();
  if (session == nullptr || incount <= 0 || requests == nullptr) [[unlikely]]
    return real(incount, requests, outcount, indices, statuses);
  auto handles = copy_handles(incount, requests);
  StatusArray filled(statuses, incount);
  int rc = polled(*session, TESTSOME, [&] { return real(incount, requests, outcount, indices, filled); });
  // There is no flag here: an outcount of 0 means none has finished yet, MPI_UNDEFINED that none
  // was active.
  if (rc == MPI_SUCCESS && (*outcount == MPI_UNDEFINED || *outcount <= 0)) [[likely]]
    return rc;
  return poll_outcome(*session, TESTSOME, incount, rc, OWN_INFO, [=, &handles, &filled](PolledCall& call, CallInfo&) {
    return !emit_completions(call, handles, requests, indices, std::min(*outcount, incount), filled);
  });
}

int MPI_Request_free(MPI_Request* request) {
  auto real = ZVMPI_REAL(PMPI_Request_free);
  auto* session = active_session();
  // The entry is dropped before the real call, which resets the handle and lets the library reuse
  // its value. Forgetting afterwards would look up the wrong key, or could erase a new request
  // that another thread had just started.
  if (session != nullptr && request != nullptr) session->requests().forget(request_key(*request), request);
  return real(request);
}

ZVMPI_REQUEST_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
