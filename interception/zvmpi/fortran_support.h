// What the Fortran wrappers share: the MPI library's own conversions of Fortran handles. A Fortran call's error
// code comes back through its last argument, which its wrapper gives the generic path as the call's result.
#pragma once

#include "zvmpi/fortran_entries.h"
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {

#if defined(OPEN_MPI)
inline MPI_Comm comm_from(Fint comm) { return ZVMPI_REAL(PMPI_Comm_f2c)(comm); }
inline MPI_Datatype type_from(Fint type) { return ZVMPI_REAL(PMPI_Type_f2c)(type); }
inline MPI_Request request_from(Fint request) { return ZVMPI_REAL(PMPI_Request_f2c)(request); }
inline MPI_Win win_from(Fint win) { return ZVMPI_REAL(PMPI_Win_f2c)(win); }
#else
// The family's handles are their own Fortran numbers: its conversions are casts in mpi.h, not functions.
inline MPI_Comm comm_from(Fint comm) { return MPI_Comm_f2c(comm); }
inline MPI_Datatype type_from(Fint type) { return MPI_Type_f2c(type); }
inline MPI_Request request_from(Fint request) { return MPI_Request_f2c(request); }
inline MPI_Win win_from(Fint win) { return MPI_Win_f2c(win); }
#endif

inline std::int64_t bytes_of(const Fint* count, const Fint* type) { return payload(*count, type_from(*type)); }

// A Fortran buffer as the C calls would see it: the Fortran MPI_IN_PLACE, a variable of the MPI library, becomes
// the C one.
const void* c_buffer(const void* buffer);

}  // namespace corvane::zvmpi::ZVMPI_ABI
