// What the MPI wrappers share: the MPI library's entry points, the facts about arguments a record needs, and the
// scope of one traced call (its clock, its place on the watchdog's list, its record).
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "zvmpi/record.h"
#include "zvmpi/runtime.h"

static_assert(corvane::zvmpi::ANY_SOURCE == MPI_ANY_SOURCE);
static_assert(corvane::zvmpi::PROC_NULL == MPI_PROC_NULL);
static_assert(corvane::zvmpi::ANY_TAG == MPI_ANY_TAG);

// The MPI library's own entry point, e.g. ZVMPI_REAL(PMPI_Send)(buf, count, ...).
#define ZVMPI_REAL(function) ::corvane::zvmpi::real_function<#function, decltype(&function), MPI_ERR_INTERN>()

namespace corvane::zvmpi {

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

// One traced call: the clocks start with the scope; a blocking call stands on the watchdog's list until finish().
class TracedCall {
 public:
  enum class Kind { Blocking, NonBlocking };

  TracedCall(Session& session, Kind kind, const CallInfo& info);
  TracedCall(const TracedCall&) = delete;
  TracedCall& operator=(const TracedCall&) = delete;

  CallInfo& info() { return info_; }
  Session& session() { return session_; }

  // Off the watchdog's list; the duration and, for a failure, the error code go into the record.
  void finish(int rc);
  void emit() { session_.record(info_); }

 private:
  Session& session_;
  CallInfo info_;
  std::chrono::steady_clock::time_point started_;
  WatchScope watch_;
};

}  // namespace corvane::zvmpi
