// One-sided communication: each put, get or accumulate moves bytes to or from one target rank of the window's
// group, and its record names that rank, the bytes of the origin's side and the communicator the window was made
// over. The request forms are completed by a wait or test, which names them.
#include "zvmpi/group_calls.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// count elements of type are what the origin gives or gets, asked only after success; request is null for the
// forms without one.
template <class Describe, class Call>
int one_sided(Describe&& describe, std::int64_t count, MPI_Datatype type, MPI_Request* request, Call&& call) {
  // describe must set the peer, because the last step reads it back from the traced call's info
  // rather than taking the rank as one more parameter. The call's record and the kept request
  // therefore name the same target in the same form.
  return traced(describe, call, [&](TracedCall& traced_call) {
    traced_call.info().bytes = payload(count, type);
    // Called for both kinds of operation, with a null request from MPI_Put and the others that
    // have none. It has to follow the real call, which is what writes the handle. The tag, receive
    // and persistent fields keep their defaults.
    keep_request(traced_call, request, RequestInfo{.peer = traced_call.info().peer});
  });
}

}  // namespace

// Uses target_rank and win from the wrapper it is expanded in, so each wrapper must give its
// parameters exactly those names. name is a macro parameter here: for MPI_Put the capture itself
// becomes MPI_Put = ZVMPI_CALL and is what target receives, while P##name gives PMPI_Put.
#define ZVMPI_ONE_SIDED(name, count, type, request, ...)                                             \
  one_sided([&, name = ZVMPI_CALL] { return target(name, target_rank, win); }, count, type, request, \
            [&] { return ZVMPI_REAL(P##name)(__VA_ARGS__); })

// The target may lay out the same data differently: 10 MPI_DOUBLE at the origin can match 5 of a
// type made of two doubles at the target. The record is based on payload(10, MPI_DOUBLE), whatever
// the target's count says.
int MPI_Put(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank,
            MPI_Aint target_disp, int target_count, MPI_Datatype target_datatype, MPI_Win win) {
  return ZVMPI_ONE_SIDED(MPI_Put, origin_count, origin_datatype, nullptr, origin_addr, origin_count, origin_datatype,
                         target_rank, target_disp, target_count, target_datatype, win);
}

// The data flows the other way, so origin_addr is written to, and not before the synchronisation
// that completes the get. The origin's count and type still give the bytes.
int MPI_Get(void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank, MPI_Aint target_disp,
            int target_count, MPI_Datatype target_datatype, MPI_Win win) {
  return ZVMPI_ONE_SIDED(MPI_Get, origin_count, origin_datatype, nullptr, origin_addr, origin_count, origin_datatype,
                         target_rank, target_disp, target_count, target_datatype, win);
}

int MPI_Accumulate(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank,
                   MPI_Aint target_disp, int target_count, MPI_Datatype target_datatype, MPI_Op op, MPI_Win win) {
  return ZVMPI_ONE_SIDED(MPI_Accumulate, origin_count, origin_datatype, nullptr, origin_addr, origin_count,
                         origin_datatype, target_rank, target_disp, target_count, target_datatype, op, win);
}

// Two buffers belong to the origin here. The bytes come from origin_count and origin_datatype;
// what returns into result_addr is not added to them.
int MPI_Get_accumulate(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, void* result_addr,
                       int result_count, MPI_Datatype result_datatype, int target_rank, MPI_Aint target_disp,
                       int target_count, MPI_Datatype target_datatype, MPI_Op op, MPI_Win win) {
  return ZVMPI_ONE_SIDED(MPI_Get_accumulate, origin_count, origin_datatype, nullptr, origin_addr, origin_count,
                         origin_datatype, result_addr, result_count, result_datatype, target_rank, target_disp,
                         target_count, target_datatype, op, win);
}

// One element of the type goes each way.
int MPI_Fetch_and_op(const void* origin_addr, void* result_addr, MPI_Datatype datatype, int target_rank,
                     MPI_Aint target_disp, MPI_Op op, MPI_Win win) {
  // The call has no count argument, so the 1 is written out for payload. The element fetched into
  // result_addr is not counted a second time.
  return ZVMPI_ONE_SIDED(MPI_Fetch_and_op, 1, datatype, nullptr, origin_addr, result_addr, datatype, target_rank,
                         target_disp, op, win);
}

// Of the three addresses, each holding one element, the record counts a single element, not the
// compare value or the result.
int MPI_Compare_and_swap(const void* origin_addr, const void* compare_addr, void* result_addr, MPI_Datatype datatype,
                         int target_rank, MPI_Aint target_disp, MPI_Win win) {
  return ZVMPI_ONE_SIDED(MPI_Compare_and_swap, 1, datatype, nullptr, origin_addr, compare_addr, result_addr, datatype,
                         target_rank, target_disp, win);
}

// request is given twice: once for keep_request, and once at the end as the real call's own
// argument. Completing it means that the origin buffer may be reused, not that the data has
// reached the target; that takes a flush or an unlock.
int MPI_Rput(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank,
             MPI_Aint target_disp, int target_count, MPI_Datatype target_datatype, MPI_Win win, MPI_Request* request) {
  return ZVMPI_ONE_SIDED(MPI_Rput, origin_count, origin_datatype, request, origin_addr, origin_count, origin_datatype,
                         target_rank, target_disp, target_count, target_datatype, win, request);
}

// Here completion of the request does mean that the data has arrived in origin_addr.
int MPI_Rget(void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank, MPI_Aint target_disp,
             int target_count, MPI_Datatype target_datatype, MPI_Win win, MPI_Request* request) {
  return ZVMPI_ONE_SIDED(MPI_Rget, origin_count, origin_datatype, request, origin_addr, origin_count, origin_datatype,
                         target_rank, target_disp, target_count, target_datatype, win, request);
}

int MPI_Raccumulate(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, int target_rank,
                    MPI_Aint target_disp, int target_count, MPI_Datatype target_datatype, MPI_Op op, MPI_Win win,
                    MPI_Request* request) {
  return ZVMPI_ONE_SIDED(MPI_Raccumulate, origin_count, origin_datatype, request, origin_addr, origin_count,
                         origin_datatype, target_rank, target_disp, target_count, target_datatype, op, win, request);
}

// The longest argument list: the third and fourth macro arguments must stay the origin's type and
// the request, since the ones after them go to the real call in order.
int MPI_Rget_accumulate(const void* origin_addr, int origin_count, MPI_Datatype origin_datatype, void* result_addr,
                        int result_count, MPI_Datatype result_datatype, int target_rank, MPI_Aint target_disp,
                        int target_count, MPI_Datatype target_datatype, MPI_Op op, MPI_Win win, MPI_Request* request) {
  return ZVMPI_ONE_SIDED(MPI_Rget_accumulate, origin_count, origin_datatype, request, origin_addr, origin_count,
                         origin_datatype, result_addr, result_count, result_datatype, target_rank, target_disp,
                         target_count, target_datatype, op, win, request);
}

ZVMPI_ONE_SIDED_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
