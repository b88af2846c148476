// What the waits of the C and the Fortran entry points share: a wait's record from the request it waits on, and a
// record for each request it completed.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

CallInfo describe_wait(std::string_view call, const std::optional<RequestInfo>& request);
// The record of a request that completed: the call's, with what the request's start knew and, for a receive, what
// its status tells. status is null when nothing tells what arrived.
CallInfo describe_completion(const CallInfo& call, const RequestInfo& request, const MPI_Status* status);

// One record for a completed request, if a traced call started it. Call: TracedCall or PolledCall.
template <class Call>
bool emit_completion(Call& call, const void* handle, const void* slot, const MPI_Status* status) {
  auto request = call.session().requests().take(handle, slot);
  if (!request) return false;
  call.emit(describe_completion(call.info(), *request, status));
  return true;
}

// Statuses the library supplies when the application ignores them, for up to this many requests; beyond, the
// records carry what the starting call knew instead of what arrived. Handles are copied on the stack up to as many.
inline constexpr int OWN_STATUSES = 64;

// The handles of a wait or test on many as they were before the call: the MPI library sets completed ones to the
// null request. On the wrapper's stack for as many requests as a call usually has, beyond that in a buffer its
// thread keeps, so that a wait or test polled in a loop costs no allocation. key_of(i) reads the i-th handle.
class HandleCopy {
 public:
  template <class KeyOf>
  HandleCopy(int count, KeyOf&& key_of) : size_(count > 0 ? static_cast<std::size_t>(count) : 0) {
    const void** to = own_.data();
    if (size_ > own_.size()) [[unlikely]]
      to = spare_for(size_);
    for (std::size_t i = 0; i < size_; ++i) to[i] = key_of(i);
    data_ = to;
  }
  ~HandleCopy() {
    if (release_ != nullptr) [[unlikely]]
      *release_ = false;
  }
  HandleCopy(const HandleCopy&) = delete;
  HandleCopy& operator=(const HandleCopy&) = delete;
  operator std::span<const void* const>() const { return {data_, size_}; }  // NOLINT: a view, implicit by design
  const void* operator[](std::size_t i) const { return data_[i]; }

 private:
  // The thread's buffer, or one of this copy's own for a callback's wait inside a wait.
  const void** spare_for(std::size_t size);

  // Not cleared: only the first size_ are ever read, each written first. A test polled in a loop pays for the
  // handles it copies and nothing more.
  std::array<const void*, OWN_STATUSES> own_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t size_;
  const void** data_;
  bool* release_ = nullptr;
  std::unique_ptr<const void*[]> more_;
};

// The first request the table knows, to tell the watchdog what a wait on many waits for; slots[i] is where the
// application keeps the i-th handle.
template <class Slot>
std::optional<RequestInfo> first_known(Session& session, std::span<const void* const> handles, const Slot slots[]) {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (auto info = session.requests().find(handles[i], &slots[i])) return info;
  }
  return std::nullopt;
}

// The record of a wait on many: named after the first request the table knows, as a wait on one is, with how many
// it waits on.
template <class Slot>
CallInfo describe_wait_on_many(std::string_view call, Session& session, std::span<const void* const> handles,
                               const Slot slots[]) {
  CallInfo info = describe_wait(call, first_known(session, handles, slots));
  info.count = static_cast<int>(handles.size());
  return info;
}

}  // namespace corvane::zvmpi::ZVMPI_ABI
