// What the waits of the C and the Fortran entry points share: a wait's record from the request it waits on, and a
// record for each request it completed.
#pragma once

#include <optional>
#include <string_view>

#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

CallInfo describe_wait(std::string_view call, const std::optional<RequestInfo>& request);
// One record for a completed request, if a traced call started it. status is null when nothing tells what arrived.
bool emit_completion(TracedCall& traced, const void* handle, const void* slot, const MPI_Status* status);

}  // namespace corvane::zvmpi::ZVMPI_ABI
