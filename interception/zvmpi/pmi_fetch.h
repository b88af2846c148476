// The launcher's PMI descriptor, fetched back from the rank's agent before main. The debug server closes every
// descriptor above 2 in the program it starts, so a launcher that hands each rank a pipe by number (PMI_FD) would
// leave the MPI library without it; the agent kept it and gives it to this process once.
#pragma once

namespace corvane::zvmpi {

// Does something only when PMI_FD names a whole number that is not an open descriptor and ZVMPI_PMI_SOCKET names
// the agent's socket: then the descriptor received there is put under that number. Every failure leaves the
// process as it was. Gives true when the descriptor was put in place.
bool fetch_pmi_descriptor();

}  // namespace corvane::zvmpi
