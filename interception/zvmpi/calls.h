// The kind of every MPI call the library intercepts, read from the one list of entry points, so that a reader of
// the records (the dev receiver) learns which calls wait on a whole group from the library itself.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "zvmpi/entry_points.h"

namespace corvane::zvmpi {

enum class CallKind {
  POINT_TO_POINT,     // a blocking send or receive with one peer
  PROBE,              // waits for a message to arrive, and leaves it there
  START,              // starts a non-blocking or persistent request; never blocks
  COMPLETION,         // waits for or tests requests that a START call made
  COLLECTIVE,         // every rank of the communicator takes part
  ROOTED_COLLECTIVE,  // the same, with a root
  CONSTRUCTOR,        // makes a communicator or window, collectively over the one given
  WINDOW_SYNC,        // one-sided synchronisation: the window's group, or one target rank
  FILE,               // collective file I/O over the file's communicator
  ONE_SIDED,          // puts and gets: bytes to or from one target rank of a window's group
  FINALIZE,
  OTHER,  // any other MPI call: it carries no message, and is watched but not traced
};

struct CallEntry {
  std::string_view name;
  CallKind kind;
};

#define ZVMPI_CALL_ENTRY(kind, name, parameters, arguments) CallEntry{#name, CallKind::kind},
inline constexpr CallEntry CALLS[] = {ZVMPI_ALL_ENTRIES(ZVMPI_CALL_ENTRY)};
#undef ZVMPI_CALL_ENTRY

constexpr std::optional<CallKind> call_kind(std::string_view name) {
  for (const auto& entry : CALLS) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

// The list's place of the call a wrapper is for, given the wrapper's name: the C wrapper's own (MPI_Send), or the
// Fortran wrapper's (fortran_mpi_send), whose call has the same name but for case. Past the end for a name the
// list does not have, which LISTED_NAME turns into a failed build. (Not consteval, and no throw: the oldest
// supported compiler rejects both here.)
constexpr std::size_t listed_index(std::string_view wrapper) {
  constexpr std::string_view FORTRAN = "fortran_";
  const bool fortran = wrapper.starts_with(FORTRAN);
  if (fortran) wrapper.remove_prefix(FORTRAN.size());
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](std::string_view listed) {
    if (!fortran) return listed == wrapper;
    if (listed.size() != wrapper.size()) return false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (lower(listed[i]) != wrapper[i]) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < std::size(CALLS); ++i) {
    if (same(CALLS[i].name)) return i;
  }
  return std::size(CALLS);
}

// The name at a place of the list, as a constant: a place past its end (a wrapper of a call that is not on the
// list of entry points) is not one, and fails the build.
template <std::size_t INDEX>
inline constexpr std::string_view LISTED_NAME = CALLS[INDEX].name;

// The calls that start a collective request: a wait on such a request waits on the whole group.
#define ZVMPI_CALL_NAME(kind, name, parameters, arguments) std::string_view{#name},
inline constexpr std::string_view COLLECTIVE_STARTS[] = {ZVMPI_START_COLLECTIVE_ENTRIES(ZVMPI_CALL_NAME)};
#undef ZVMPI_CALL_NAME

constexpr bool starts_collective(std::string_view name) {
  for (auto start : COLLECTIVE_STARTS) {
    if (start == name) return true;
  }
  return false;
}

// Calls in which a rank waits for every rank of a group rather than for one peer.
constexpr bool waits_on_group(CallKind kind) {
  return kind == CallKind::COLLECTIVE || kind == CallKind::ROOTED_COLLECTIVE || kind == CallKind::CONSTRUCTOR ||
         kind == CallKind::WINDOW_SYNC || kind == CallKind::FILE;
}

}  // namespace corvane::zvmpi
