// Every other MPI function: watched, so that a rank that stays in one gives a deadlock record naming it, and not
// traced. Generated from the list, one generic wrapper for all.
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

// The calls deprecated long ago are still made by old programs, and stay in every family's library.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

ZVMPI_WATCHED_ENTRIES(ZVMPI_DEFINE_WATCHED)
ZVMPI_QUERY_ENTRIES(ZVMPI_DEFINE_WATCHED)

}  // namespace corvane::zvmpi::ZVMPI_ABI
