// What the C and the Fortran wrappers of calls on a whole group share: the record of a constructor, of a call on a
// window or file (which names the communicator the object was made over), and the remembering of each window and
// file from its constructor to its free.
#pragma once

#include <optional>
#include <string_view>

#include "zvmpi/mpi_support.h"
#include "zvmpi/owner_comms.h"

namespace corvane::zvmpi::ZVMPI_ABI {

// A constructor is collective over the communicator it is given.
inline CallInfo on(std::string_view call, MPI_Comm comm) { return CallInfo{.call = call, .comm = comm_id(comm)}; }

// A window's or file's group is the communicator it was made over, as remembered at its constructor or open; the
// MPI library is not asked on every call.
template <class Object>
CallInfo over(std::string_view call, Object object) {
  return CallInfo{.call = call, .comm = owner_comms().find(request_key(object))};
}

// Passive-target calls wait on one target rank of the window's group.
inline CallInfo target(std::string_view call, int rank, MPI_Win win) {
  CallInfo info = over(call, win);
  info.peer = neutral_rank(rank);
  return info;
}

// A window constructor or a file open: traced, and on success the new object remembered with its communicator.
// made gives the new object's handle once the call has succeeded; nothing when the caller gave no place for it.
template <class Made, class Call>
int making(std::string_view name, MPI_Comm comm, Made&& made, Call&& call) {
  int rc = traced([&] { return on(name, comm); }, call, NOTHING_MORE);
  if (rc == MPI_SUCCESS && active_session() != nullptr) {
    if (std::optional<const void*> key = made()) owner_comms().remember(*key, comm_id(comm));
  }
  return rc;
}

// A window free or a file close: the object, known by its handle as it was before the call (nothing when the
// caller gave none), is forgotten once it is gone.
template <class Call>
int freeing(std::string_view name, std::optional<const void*> key, Call&& call) {
  if (!key) return traced([&] { return CallInfo{.call = name}; }, call, NOTHING_MORE);
  CallInfo info{.call = name, .comm = owner_comms().find(*key)};
  int rc = traced([&] { return info; }, call, NOTHING_MORE);
  if (rc == MPI_SUCCESS) owner_comms().forget(*key);
  return rc;
}

// The handle the application keeps in *object, if it gave a place.
template <class Object>
std::optional<const void*> key_in(const Object* object) {
  if (object == nullptr) return std::nullopt;
  return request_key(*object);
}

}  // namespace corvane::zvmpi::ZVMPI_ABI
