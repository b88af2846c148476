// What the MPI wrappers share: the MPI library's entry points, the facts about arguments a record needs, and the
// one path every wrapper goes through. A wrapper only describes its call (what its record says before the call,
// how the call is made, what its outcome adds); traced() (polled() for a test or probe, watched() for a call
// without a message) does the clock, the watch slot and the record, the same for the C and the Fortran forms.
//
// The wrappers are compiled once per ABI family, each time against that family's mpi.h and into a namespace of
// its own (ZVMPI_ABI: open_mpi_abi or mpich_abi), so that the same source serves both; exports.cpp picks one at
// MPI_Init. Records carry ABI-neutral values: ranks with a meaning of their own and communicator numbers are
// translated here.
#pragma once

#include <mpi.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "zvmpi/calls.h"
#include "zvmpi/entry_points.h"
#include "zvmpi/record.h"
#include "zvmpi/runtime.h"
#include "zvmpi/stack.h"
#include "zvmpi/ticks.h"

#ifndef ZVMPI_ABI
#error "ZVMPI_ABI names the namespace of the ABI family these wrappers are built for"
#endif

static_assert(corvane::zvmpi::ANY_TAG == MPI_ANY_TAG);

// The list's name of the call whose wrapper this is, from the wrapper's own name: a wrapper of a call the list does
// not have does not compile. Used at the wrapper's own scope (a lambda's __func__ is not its wrapper's).
#define ZVMPI_CALL (::corvane::zvmpi::LISTED_NAME<::corvane::zvmpi::listed_index(__func__)>)

// The MPI library's own entry point, e.g. ZVMPI_REAL(PMPI_Send)(buf, count, ...).
#define ZVMPI_REAL(function) ::corvane::zvmpi::real_function<#function, decltype(&function), MPI_ERR_INTERN>()

// The adapter from the exported form of an entry point to the typed wrapper of this ABI.
#define ZVMPI_DEFINE_ENTRY(kind, name, parameters, arguments) \
  int entry_##name parameters { return call_narrowed(&name ZVMPI_COMMA_ARGUMENTS arguments); }
#define ZVMPI_COMMA_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__

namespace corvane::zvmpi::ZVMPI_ABI {

// An argument of the exported form as the typed wrapper takes it: a register-sized handle narrowed to this ABI's
// handle (a pointer, or the low 32 bits for an int), an untyped pointer given its type.
template <class To, class From>
To narrow(From from) {
  if constexpr (std::is_same_v<To, From>) {
    return from;
  } else if constexpr (std::is_pointer_v<To> && std::is_function_v<std::remove_pointer_t<To>>) {
    return reinterpret_cast<To>(from);  // a callback the application registers, untyped in the exported form
  } else if constexpr (std::is_pointer_v<From>) {
    return static_cast<To>(from);
  } else if constexpr (std::is_pointer_v<To>) {
    return reinterpret_cast<To>(from);
  } else {
    return static_cast<To>(static_cast<std::uint32_t>(from));
  }
}

template <class... To, class... From>
int call_narrowed(int (*typed)(To...), From... from) {
  return typed(narrow<To>(from)...);
}

// A rank as the records write it: the wildcard, null and root values of this ABI become the library's own.
inline int neutral_rank(int rank) {
  if (rank == MPI_ANY_SOURCE) return ANY_SOURCE;
  if (rank == MPI_PROC_NULL) return PROC_NULL;
  if (rank == MPI_ROOT) return ROOT;
  return rank;
}

// What the table of open requests knows a request by. A template so that only this ABI's branch is compiled.
template <class Request = MPI_Request>
const void* request_key(Request request) {
  if constexpr (std::is_pointer_v<Request>) {
    return request;
  } else {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(request)));
  }
}

// The communicator's small integer handle (0 for the world, 1 for self); -1 for one that is not valid.
int comm_id(MPI_Comm comm);
// The rank of this process in comm; nothing when it cannot be told.
std::optional<int> comm_rank(MPI_Comm comm);
// The number of ranks the counts of a v-collective cover: the remote group's size on an inter-communicator.
int peer_group_size(MPI_Comm comm);

// Bytes in count elements of type. Only ever asked after the call succeeded, so the type has been checked by the
// MPI library and asking cannot raise an MPI error of our making.
std::int64_t payload(std::int64_t count, MPI_Datatype type);
std::int64_t sum_counts(const int counts[], int n);

// Bytes a receive or wait delivered, from its status.
std::int64_t received_bytes(const MPI_Status& status);

bool in_place(const void* buffer);

// What the record of a call with one peer says before the call, C or Fortran.
inline CallInfo with_peer(std::string_view call, int peer, int tag, MPI_Comm comm) {
  return CallInfo{.call = call, .peer = neutral_rank(peer), .tag = tag, .comm = comm_id(comm)};
}

// What a receive or probe found: who sent, with which tag, how many bytes.
inline void describe_arrival(CallInfo& info, const MPI_Status& status) {
  info.peer = neutral_rank(status.MPI_SOURCE);
  info.tag = status.MPI_TAG;
  info.bytes = received_bytes(status);
}

// One traced call: the clock starts with the scope; the call stands in its thread's watch slot until finish(),
// with the stack mark of the wrapper that holds the scope.
class TracedCall {
 public:
  // Inlined always: the mark is saved in the frame of the wrapper, which lasts for the whole call.
  [[gnu::always_inline]] inline TracedCall(Session& session, const CallInfo& info)
      : session_(session),
        info_(copied(info)),
        started_(ticks()),
        watch_(session.watchdog(), info_, started_, saved_mark(session)) {}
  TracedCall(const TracedCall&) = delete;
  TracedCall& operator=(const TracedCall&) = delete;

  CallInfo& info() { return info_; }
  Session& session() { return session_; }

  // Out of the watch slot; the end of the call and, for a failure, the error code go into the record.
  void finish(int rc) {
    ended_ = ticks();
    watch_.end();
    if (rc != MPI_SUCCESS) [[unlikely]]
      info_.error = rc;
  }
  void emit() { session_.record(info_, started_, ended_); }
  // A record of its own for what the call did besides (a request it completed), with the call's times.
  void emit(const CallInfo& other) { session_.record(other, started_, ended_); }

 private:
  // Field by field, each read as it was written: the record was built just before, and a copy in wider moves
  // would wait for each of its stores to reach the cache (about 20 ns a call here).
  // GCC 10 takes the payload read behind has_value() for a read of an unset optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  [[gnu::always_inline]] static inline CallInfo copied(const CallInfo& from) {
    CallInfo to{.call = from.call, .request_call = from.request_call};
    auto field = [](auto& into, const auto& value) {
      if (value.has_value()) into = *value;
    };
    field(to.peer, from.peer);
    field(to.source, from.source);
    field(to.tag, from.tag);
    field(to.comm, from.comm);
    field(to.root, from.root);
    field(to.bytes, from.bytes);
    field(to.count, from.count);
    field(to.error, from.error);
    to.start_us = from.start_us;
    to.dur_us = from.dur_us;
    return to;
  }
#pragma GCC diagnostic pop

  // Only where a watchdog may walk it: without deadlock detection a call saves nothing. Saved before the call
  // stands in its watch slot, whose release then orders the save before any walk.
  [[gnu::always_inline]] inline const StackMark* saved_mark(Session& session) {
    if (session.watchdog() == nullptr) return nullptr;
    stack_.save();
    return &stack_;
  }

  Session& session_;
  CallInfo info_;
  Ticks started_;
  Ticks ended_ = 0;
  StackMark stack_;
  WatchScope watch_;
};

// What a call that only polls (a test, a probe that does not wait) completed or found, recorded once it has
// returned: such a call reads no clock and makes no record unless it completed something or failed, which is what
// a loop that polls mostly does not do. Its records have the time of its end and no duration.
class PolledCall {
 public:
  // watched_as: a constant of the wrapper's. count: the requests it tests. rc: what the call returned.
  PolledCall(Session& session, const CallInfo& watched_as, std::optional<int> count, int rc)
      : session_(session), info_(watched_as), count_(count), ended_(ticks()), error_(rc) {}
  PolledCall(const PolledCall&) = delete;
  PolledCall& operator=(const PolledCall&) = delete;

  Session& session() { return session_; }
  // What its records say of the call itself; built only for what it completed.
  CallInfo info() const {
    CallInfo info = info_;
    info.count = count_;
    return info;
  }

  // The call's own record, with its error if it failed.
  void emit_own(CallInfo& own) {
    if (error_ != MPI_SUCCESS) own.error = error_;
    session_.record(own, ended_, ended_);
  }
  void emit(const CallInfo& other) { session_.record(other, ended_, ended_); }

 private:
  Session& session_;
  const CallInfo& info_;
  std::optional<int> count_;
  Ticks ended_;
  int error_;
};

// A call that is watched and not traced: it carries no message, so it reads no clock and makes no record, and the
// watchdog times it from when it first sees it. info is a constant of the entry's own.
template <class... To, class... From>
[[gnu::always_inline]] inline int watched(const CallInfo& info, int (*real)(To...), From... from) {
  Session* session = active_session();
  Watchdog* watchdog = session == nullptr ? nullptr : session->watchdog();
  if (watchdog == nullptr) return real(narrow<To>(from)...);
  StackMark stack;
  stack.save();
  WatchScope watch(watchdog, info, UNTIMED, &stack);
  return real(narrow<To>(from)...);
}

// The exported form of a watched entry.
#define ZVMPI_DEFINE_WATCHED(kind, name, parameters, arguments)                      \
  int entry_##name parameters {                                                      \
    static constexpr CallInfo watched_as{.call = #name};                             \
    return watched(watched_as, ZVMPI_REAL(P##name) ZVMPI_COMMA_ARGUMENTS arguments); \
  }

// The library's place for the statuses the application ignores (MPI_STATUS_IGNORE, or MPI_STATUSES_IGNORE for a
// call on many), so that the records can tell who sent and how much; the application's own otherwise. The
// library supplies up to N; a call on more requests than that leaves them ignored.
template <int N = 1>
class StatusPlace {
 public:
  explicit StatusPlace(MPI_Status* given, int count = 1) : filled_(given) {
    if (given == ignored() && count > 0 && count <= N) filled_ = own_.data();
  }
  StatusPlace(const StatusPlace&) = delete;
  StatusPlace& operator=(const StatusPlace&) = delete;
  operator MPI_Status*() { return filled_; }  // NOLINT: passed where the MPI call takes its statuses
  const MPI_Status& operator*() const { return *filled_; }
  const MPI_Status* operator->() const { return filled_; }
  // The i-th status as the call filled it; null when nothing tells what arrived.
  const MPI_Status* at(int i) const { return filled_ == ignored() ? nullptr : &filled_[i]; }

 private:
  static MPI_Status* ignored() {
    if constexpr (N == 1) {
      return MPI_STATUS_IGNORE;
    } else {
      return MPI_STATUSES_IGNORE;
    }
  }

  std::array<MPI_Status, N> own_;
  MPI_Status* filled_;
};

// What a traced call adds to its record once it has succeeded; a wrapper whose record is whole before the call
// passes this.
inline constexpr auto NOTHING_MORE = [](auto&) {};

namespace detail {
// The call's own record is written unless completed says the records of what it completed stand for it.
template <class Completed, class Call>
[[gnu::always_inline]] inline bool own_record_after(Completed& completed, Call& call) {
  if constexpr (std::is_void_v<decltype(completed(call))>) {
    completed(call);
    return true;
  } else {
    return completed(call);
  }
}
}  // namespace detail

// The one path of every traced call, C or Fortran. describe() gives what is known of the call before it is made
// (it may take the Session, to look up a request); make() makes it and gives its return code. After success,
// completed(call) adds what only the outcome tells (bytes, who sent, a request to keep) and may return false when
// the records of the requests it completed stand for the call's own. A failed call's record carries its error.
// Without a session the call is only made.
template <class Describe, class Make, class Completed>
[[gnu::always_inline]] inline int traced(Describe&& describe, Make&& make, Completed&& completed) {
  Session* session = active_session();
  if (session == nullptr) [[unlikely]]
    return make();
  auto info = [&] {
    if constexpr (std::is_invocable_v<Describe&, Session&>) {
      return describe(*session);
    } else {
      return describe();
    }
  };
  TracedCall call(*session, info());
  int rc = make();
  call.finish(rc);
  if (rc != MPI_SUCCESS || detail::own_record_after(completed, call)) call.emit();
  return rc;
}

// The one path of a call that polls (a test, a probe that does not wait), in two steps, made only while tracing
// (the wrapper has the session; without one it makes the call as it came, before it sets up anything of its own).
// polled() makes the call in its thread's poll slot and reads no clock: a loop that polls pays for the slot and
// nothing more. Only when the call completed or found something, or failed, does the wrapper go on to
// poll_outcome(), whose records have the time of the call's end: its own record is describe(call) (the call's
// name and count, for a test), which completed(call, own) may add to after success, or leave out by returning
// false when the records of the requests it completed stand for it. completed captures the wrapper's arguments
// by value: a parameter whose address is taken lives in memory for the whole call, the polling loop's too.
template <class Make>
[[gnu::always_inline]] inline int polled(Session& session, const CallInfo& watched_as, Make&& make) {
  PollScope watch(session.watchdog(), watched_as);
  return make();
}

template <class Describe, class Completed>
[[gnu::noinline]] int poll_outcome(Session& session, const CallInfo& watched_as, std::optional<int> count, int rc,
                                   Describe&& describe, Completed&& completed) {
  PolledCall call(session, watched_as, count, rc);
  CallInfo own = describe(call);
  if (rc == MPI_SUCCESS && !completed(call, own)) return rc;
  call.emit_own(own);
  return rc;
}
inline constexpr auto OWN_INFO = [](const PolledCall& call) { return call.info(); };

// A request that a traced call started, kept so that the wait or test that completes it can name the call, with
// the call's communicator and bytes. handle: the request's key; slot: where the application keeps it.
inline void keep_request(TracedCall& call, const void* handle, const void* slot, RequestInfo kept) {
  kept.call = call.info().call;
  kept.comm = call.info().comm;
  kept.bytes = call.info().bytes;
  call.session().requests().remember(handle, slot, kept);
}
inline void keep_request(TracedCall& call, MPI_Request* request, RequestInfo kept) {
  if (request != nullptr) keep_request(call, request_key(*request), request, kept);
}

}  // namespace corvane::zvmpi::ZVMPI_ABI
