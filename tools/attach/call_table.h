// Which frame of a stack is an MPI call: the entries of the interception library's call table, in every name under
// which an MPI library exports them (the C name, its profiling PMPI_ twin and the Fortran name forms), each read
// back as the C call's name that the deadlock records use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::attach {

// The C name of the call a symbol is ("PMPI_Recv" and "mpi_recv_f08_" give "MPI_Recv"); nothing for any other.
std::optional<std::string_view> mpi_call_of(std::string_view symbol);

}  // namespace corvane::attach
