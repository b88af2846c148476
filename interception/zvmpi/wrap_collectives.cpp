// Collective calls. Each is blocking and watched; its record carries the communicator, the root of a rooted one,
// and the bytes this rank puts in: its own contribution, or the whole of it at a root that gives with MPI_IN_PLACE.
#include <string_view>

#include "zvmpi/collective.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// Picks this rank's entry from an array with one count per rank: for counts {4, 0, 7}, rank 2 gets
// 7. When the rank cannot be had, or the array is null, the answer is 0, so the caller works out a
// payload of no elements instead of reading through a bad index or pointer.
std::int64_t own_count(const int counts[], MPI_Comm comm) {
  auto rank = comm_rank(comm);
  // Both tests must come before the subscript: the rank is optional and is dereferenced only once
  // it is known to be there, and MPI lets ranks other than the root pass a null count array to the
  // rooted calls.
  return rank && counts != nullptr ? counts[*rank] : 0;
}

}  // namespace

// Shared by the gather and allgather wrappers, blocking and not. With MPI_IN_PLACE as the send
// buffer, MPI ignores sendcount and sendtype, which may then hold anything, so this rank's block
// is measured by the receive side. recvcount is the size of one rank's block, not of the whole
// gathered buffer, so it is not multiplied by the number of ranks.
std::int64_t gathered_bytes(const Blocks& b) {
  return in_place(b.sendbuf) ? payload(b.recvcount, b.recvtype) : payload(b.sendcount, b.sendtype);
}

// The mirror image of gathered_bytes: in a scatter it is the receive buffer that may be
// MPI_IN_PLACE, at the root, and then recvcount and recvtype mean nothing. sendcount is what goes
// to one rank, so both branches measure a single block. Off the root the send arguments are not
// significant to MPI, and the receive branch leaves them alone.
std::int64_t scattered_bytes(const Blocks& b) {
  return in_place(b.recvbuf) ? payload(b.sendcount, b.sendtype) : payload(b.recvcount, b.recvtype);
}

// In an all-to-all the counts are per partner, so one block is multiplied by the number of ranks,
// the block a rank keeps for itself included: 4 ranks and a sendcount of 10 make 40 elements. With
// MPI_IN_PLACE the send count and type are ignored by MPI, and the receive side gives the block.
std::int64_t all_to_all_bytes(const Blocks& b, MPI_Comm comm) {
  // Held in 64 bits so that the products below are computed in 64 bits too: 4096 ranks times a
  // count of 1,000,000 is 4,096,000,000, which an int cannot hold.
  std::int64_t ranks = peer_group_size(comm);
  return in_place(b.sendbuf) ? payload(ranks * b.recvcount, b.recvtype) : payload(ranks * b.sendcount, b.sendtype);
}

// As gathered_bytes, for blocks that differ in size by rank. The receive side is then an array,
// and this rank's own entry is what it gives in place: with recvcounts {2, 3, 5}, rank 1 gives 3
// elements of recvtype.
std::int64_t gathered_v_bytes(const void* sendbuf, int sendcount, MPI_Datatype sendtype, const int recvcounts[],
                              MPI_Datatype recvtype, MPI_Comm comm) {
  // The array and the rank are looked at in the in-place branch alone. That matters for a gather,
  // where recvcounts has a meaning at the root only and other ranks may pass anything for it.
  return in_place(sendbuf) ? payload(own_count(recvcounts, comm), recvtype) : payload(sendcount, sendtype);
}

// As scattered_bytes, with a count per rank on the send side. When the root keeps its block in
// place, recvcount is ignored by MPI, and the size of that block is the root's own entry in
// sendcounts. Other ranks know their block by recvcount and never touch sendcounts, which is not
// significant there.
std::int64_t scattered_v_bytes(const void* recvbuf, const int sendcounts[], MPI_Datatype sendtype, int recvcount,
                               MPI_Datatype recvtype, MPI_Comm comm) {
  return in_place(recvbuf) ? payload(own_count(sendcounts, comm), sendtype) : payload(recvcount, recvtype);
}

// Adds up the counts for all partners, since each may get a different amount: sendcounts {1, 2, 3}
// make 6 elements. One type covers the whole array, so the sum can be turned into bytes once.
// Displacements are not asked for, because gaps between the blocks in the buffer are not sent.
std::int64_t all_to_all_v_bytes(const void* sendbuf, const int sendcounts[], MPI_Datatype sendtype,
                                const int recvcounts[], MPI_Datatype recvtype, MPI_Comm comm) {
  // The length of the count arrays, one entry per rank of the group. Here it bounds a sum and is
  // not a factor, unlike in all_to_all_bytes.
  int ranks = peer_group_size(comm);
  return in_place(sendbuf) ? payload(sum_counts(recvcounts, ranks), recvtype)
                           : payload(sum_counts(sendcounts, ranks), sendtype);
}

// Measures the block of the result that falls to this rank, not the whole vector it hands to the
// reduction: with recvcounts {2, 3, 5}, rank 1 records 3 elements, not 10. There is no in-place
// case to tell apart, as recvcounts and the type hold for both buffers.
std::int64_t reduce_scatter_bytes(const int recvcounts[], MPI_Datatype type, MPI_Comm comm) {
  return payload(own_count(recvcounts, comm), type);
}

// The plainest of the wrappers and the pattern for the rest: one callable describes the call, one
// makes it, and the last argument says what else the record gets. A barrier moves no data and has
// no root, so nothing is added.
int MPI_Barrier(MPI_Comm comm) {
  // Being constexpr, the view must point at text of static storage. The trace ring relies on this:
  // it stores the address and length of a call's name, not its characters, and reads them back
  // later from another thread.
  constexpr std::string_view name = ZVMPI_CALL;
  // The PMPI_ name is MPI's second entry to the same operation. Calling MPI_Barrier here instead
  // would find this very wrapper and recurse without end. The lambdas capture the arguments by
  // reference, so they must not be kept past the return.
  return traced([&] { return collective(name, comm); }, [&] { return ZVMPI_REAL(PMPI_Barrier)(comm); }, NOTHING_MORE);
}

// The root is given twice, once for the description of the call and once along with the bytes. The
// size is taken from count and type without asking which rank this is; MPI requires the amounts to
// match between the root and the others, so the figure agrees across ranks even where their
// datatypes differ.
int MPI_Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] { return ZVMPI_REAL(PMPI_Bcast)(buffer, count, type, root, comm); },
                counted(root, [&] { return payload(count, type); }));
}

// No test for MPI_IN_PLACE is needed: a reduction has one count and one type for both buffers, so
// the size is the same wherever the root's input lies. recvbuf is significant at the root only and
// is passed on untouched.
int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] { return ZVMPI_REAL(PMPI_Reduce)(sendbuf, recvbuf, count, type, op, root, comm); },
                counted(root, [&] { return payload(count, type); }));
}

// There is no root, so collective is called without one and counted gets std::nullopt in its
// place. That differs from passing 0, which is a valid root. One count serves both buffers, in
// place or not.
int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Allreduce)(sendbuf, recvbuf, count, type, op, comm); },
                counted(std::nullopt, [&] { return payload(count, type); }));
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
               MPI_Datatype recvtype, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] { return ZVMPI_REAL(PMPI_Gather)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm); },
      counted(root, [&] {
        // The braces fill Blocks by position. sendcount and recvcount are both int, and the two
        // datatypes share a type as well, so a swapped pair would compile and measure the wrong
        // side.
        return gathered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
      }));
}

int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                MPI_Datatype recvtype, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] { return ZVMPI_REAL(PMPI_Scatter)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm); },
      counted(root, [&] {
        // The arguments keep the same order as for a gather, send side first; it is
        // scattered_bytes that looks at the receive buffer to find the in-place case.
        return scattered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
      }));
}

// Uses the gather rule without a root: each rank gives one block, which is what is recorded, not
// the full buffer it ends up with. Unlike in a gather, MPI_IN_PLACE is not reserved for one rank
// here, so the receive side can be the measure on all of them.
int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                  MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm); },
      [&] { return ZVMPI_REAL(PMPI_Allgather)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm); },
      counted(std::nullopt, [&] {
        return gathered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
      }));
}

int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                 MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm); },
      [&] { return ZVMPI_REAL(PMPI_Alltoall)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm); },
      counted(std::nullopt, [&] {
        // The communicator is needed here, unlike in the gather and scatter wrappers, because the
        // counts are per partner and have to be multiplied by the number of ranks.
        return all_to_all_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype}, comm);
      }));
}

// displs goes to the real call but not to the byte count: it says where the blocks land at the
// root, which does not change how much this rank gives.
int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                const int displs[], MPI_Datatype recvtype, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] {
        return ZVMPI_REAL(PMPI_Gatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                                        comm);
      },
      counted(root, [&] { return gathered_v_bytes(sendbuf, sendcount, sendtype, recvcounts, recvtype, comm); }));
}

// sendcounts, displs and sendtype are significant at the root only, so a null pointer in them is
// legal elsewhere. They are forwarded as they are, and scattered_v_bytes looks at the counts only
// for a receive buffer that is MPI_IN_PLACE.
int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[], MPI_Datatype sendtype, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] {
        return ZVMPI_REAL(PMPI_Scatterv)(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                                         comm);
      },
      counted(root, [&] { return scattered_v_bytes(recvbuf, sendcounts, sendtype, recvcount, recvtype, comm); }));
}

// Here recvcounts is significant on all ranks, so an in-place call on any of them can find its own
// block in the array by its rank. The figure is again this rank's block and not the sum of the
// array.
int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                   const int displs[], MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Allgatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                                     recvtype, comm);
                },
                counted(std::nullopt,
                        [&] { return gathered_v_bytes(sendbuf, sendcount, sendtype, recvcounts, recvtype, comm); }));
}

// With MPI_IN_PLACE, the send counts, displacements and type are ignored by MPI, so sendcounts may
// be null; all_to_all_v_bytes then sums recvcounts instead.
int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[], MPI_Datatype sendtype,
                  void* recvbuf, const int recvcounts[], const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Alltoallv)(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                                                    rdispls, recvtype, comm);
                },
                counted(std::nullopt,
                        [&] { return all_to_all_v_bytes(sendbuf, sendcounts, sendtype, recvcounts, recvtype, comm); }));
}

// Each partner has a datatype of its own, so no single type can turn a sum of counts into bytes as
// in MPI_Alltoallv. The record is left without a byte count.
int MPI_Alltoallw(const void* sendbuf, const int sendcounts[], const int sdispls[], const MPI_Datatype sendtypes[],
                  void* recvbuf, const int recvcounts[], const int rdispls[], const MPI_Datatype recvtypes[],
                  MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Alltoallw)(sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts,
                                                    rdispls, recvtypes, comm);
                },
                NOTHING_MORE);
}

// recvcounts must be the same on all ranks, but each records its own entry, so the figures of one
// call differ from rank to rank where the blocks do.
int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[], MPI_Datatype type, MPI_Op op,
                       MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Reduce_scatter)(sendbuf, recvbuf, recvcounts, type, op, comm); },
                counted(std::nullopt, [&] { return reduce_scatter_bytes(recvcounts, type, comm); }));
}

// count is the size of one rank's block, while the input vector holds one such block for each
// rank. The record takes the single block, in step with what reduce_scatter_bytes gives when all
// the counts are equal.
int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op,
                             MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Reduce_scatter_block)(sendbuf, recvbuf, count, type, op, comm); },
                counted(std::nullopt, [&] { return payload(count, type); }));
}

// Each rank gives count elements whatever its place in the prefix order, so the size does not
// depend on the rank.
int MPI_Scan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Scan)(sendbuf, recvbuf, count, type, op, comm); },
                counted(std::nullopt, [&] { return payload(count, type); }));
}

// Rank 0 gets no defined result from an exclusive scan, but it still gives its input, so its bytes
// are counted like those of the others.
int MPI_Exscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Exscan)(sendbuf, recvbuf, count, type, op, comm); },
                counted(std::nullopt, [&] { return payload(count, type); }));
}

// Neighbourhood collectives: the bytes this rank puts in depend on its topology, which is not asked for.
int MPI_Neighbor_allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                           MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Neighbor_allgather)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                                             comm);
                },
                NOTHING_MORE);
}

int MPI_Neighbor_alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                          MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Neighbor_alltoall)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                                            comm);
                },
                NOTHING_MORE);
}

// recvcounts has one entry per incoming neighbour here, not per rank of the communicator.
// own_count must not be used on it: the index would be a rank, which may pick a stranger's entry
// or lie past the end of the array.
int MPI_Neighbor_allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                            const int recvcounts[], const int displs[], MPI_Datatype recvtype, MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Neighbor_allgatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                                              recvtype, comm);
                },
                NOTHING_MORE);
}

// The count arrays are as long as the lists of neighbours. Summing them over the size of the
// communicator, as all_to_all_v_bytes does, could read past their end: a rank with 2 neighbours
// among 100 ranks passes 2 entries.
int MPI_Neighbor_alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[], MPI_Datatype sendtype,
                           void* recvbuf, const int recvcounts[], const int rdispls[], MPI_Datatype recvtype,
                           MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Neighbor_alltoallv)(sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                                             recvcounts, rdispls, recvtype, comm);
                },
                NOTHING_MORE);
}

// The displacements are MPI_Aint, not int as in MPI_Alltoallw, so the two signatures cannot be
// copied from one another.
int MPI_Neighbor_alltoallw(const void* sendbuf, const int sendcounts[], const MPI_Aint sdispls[],
                           const MPI_Datatype sendtypes[], void* recvbuf, const int recvcounts[],
                           const MPI_Aint rdispls[], const MPI_Datatype recvtypes[], MPI_Comm comm) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Neighbor_alltoallw)(sendbuf, sendcounts, sdispls, sendtypes, recvbuf,
                                                             recvcounts, rdispls, recvtypes, comm);
                },
                NOTHING_MORE);
}

// Non-blocking collectives start a request; the wait that completes it names the call. The start's record
// carries what the blocking form's does.
namespace {
// Stands where counted_start expects a callable for the bytes. It yields an empty optional, which
// keeps an unknown size apart from a known size of 0. NOTHING_MORE would not do for a start,
// because the request has to be handed over as well.
constexpr auto NO_BYTES = [] { return std::optional<std::int64_t>(); };
}  // namespace

// Has no bytes to record but still goes through counted_start, for the sake of the request: the
// barrier is not over when this returns, and the handle is what ties a later wait to it.
int MPI_Ibarrier(MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); }, [&] { return ZVMPI_REAL(PMPI_Ibarrier)(comm, request); },
                counted_start(std::nullopt, NO_BYTES, request));
}

// The real call must be the non-blocking one too: MPI does not match a non-blocking collective
// with a blocking one, so putting PMPI_Bcast under this wrapper would break the program. The
// request is passed as a pointer because its handle is written by the real call and has no meaning
// before it.
int MPI_Ibcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] { return ZVMPI_REAL(PMPI_Ibcast)(buffer, count, type, root, comm, request); },
                counted_start(
                    root, [&] { return payload(count, type); }, request));
}

// The time spent in this wrapper is that of starting the reduction, not of finishing it. Size and
// root come from the arguments, so they are known at the start.
int MPI_Ireduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm,
                MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] { return ZVMPI_REAL(PMPI_Ireduce)(sendbuf, recvbuf, count, type, op, root, comm, request); },
                counted_start(
                    root, [&] { return payload(count, type); }, request));
}

int MPI_Iallreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                   MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Iallreduce)(sendbuf, recvbuf, count, type, op, comm, request); },
                counted_start(
                    std::nullopt, [&] { return payload(count, type); }, request));
}

int MPI_Iscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,
              MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Iscan)(sendbuf, recvbuf, count, type, op, comm, request); },
                counted_start(
                    std::nullopt, [&] { return payload(count, type); }, request));
}

int MPI_Iexscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Iexscan)(sendbuf, recvbuf, count, type, op, comm, request); },
                counted_start(
                    std::nullopt, [&] { return payload(count, type); }, request));
}

// Records one block, as MPI_Reduce_scatter_block does, so a start and its blocking form give the
// same figure for the same arguments.
int MPI_Ireduce_scatter_block(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op,
                              MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm); },
      [&] { return ZVMPI_REAL(PMPI_Ireduce_scatter_block)(sendbuf, recvbuf, count, type, op, comm, request); },
      counted_start(
          std::nullopt, [&] { return payload(count, type); }, request));
}

// The same gathered_bytes as in MPI_Gather, so the in-place case at the root is treated alike in
// both forms.
int MPI_Igather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] {
                  return ZVMPI_REAL(PMPI_Igather)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root,
                                                  comm, request);
                },
                counted_start(
                    root,
                    [&] {
                      return gathered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
                    },
                    request));
}

int MPI_Iscatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                 MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm, root); },
                [&] {
                  return ZVMPI_REAL(PMPI_Iscatter)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root,
                                                   comm, request);
                },
                counted_start(
                    root,
                    [&] {
                      return scattered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
                    },
                    request));
}

int MPI_Iallgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                   MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Iallgather)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm,
                                                     request);
                },
                counted_start(
                    std::nullopt,
                    [&] {
                      return gathered_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype});
                    },
                    request));
}

// The product over all partners is the amount the whole operation will send from this rank, not
// what has left by the time the start returns.
int MPI_Ialltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                  MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ialltoall)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm,
                                                    request);
                },
                counted_start(
                    std::nullopt,
                    [&] {
                      return all_to_all_bytes({sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype}, comm);
                    },
                    request));
}

int MPI_Ineighbor_allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                            MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ineighbor_allgather)(sendbuf, sendcount, sendtype, recvbuf, recvcount,
                                                              recvtype, comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

int MPI_Ineighbor_alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, int recvcount,
                           MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ineighbor_alltoall)(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                                             comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

// recvcounts and displs are handed on by address, not copied here. MPI asks the caller to leave
// such arrays unchanged until the request completes, so the wrapper must not substitute a
// temporary of its own for them.
int MPI_Igatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                 const int displs[], MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] {
        return ZVMPI_REAL(PMPI_Igatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                                         comm, request);
      },
      counted_start(
          root, [&] { return gathered_v_bytes(sendbuf, sendcount, sendtype, recvcounts, recvtype, comm); }, request));
}

int MPI_Iscatterv(const void* sendbuf, const int sendcounts[], const int displs[], MPI_Datatype sendtype, void* recvbuf,
                  int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm, root); },
      [&] {
        return ZVMPI_REAL(PMPI_Iscatterv)(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                                          comm, request);
      },
      counted_start(
          root, [&] { return scattered_v_bytes(recvbuf, sendcounts, sendtype, recvcount, recvtype, comm); }, request));
}

int MPI_Iallgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                    const int displs[], MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm); },
      [&] {
        return ZVMPI_REAL(PMPI_Iallgatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm,
                                            request);
      },
      counted_start(
          std::nullopt, [&] { return gathered_v_bytes(sendbuf, sendcount, sendtype, recvcounts, recvtype, comm); },
          request));
}

// As in the blocking form, recvcounts goes by neighbour and not by rank, so neither own_count nor
// a sum over the communicator's size fits it.
int MPI_Ineighbor_allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                             const int recvcounts[], const int displs[], MPI_Datatype recvtype, MPI_Comm comm,
                             MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ineighbor_allgatherv)(sendbuf, sendcount, sendtype, recvbuf, recvcounts,
                                                               displs, recvtype, comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

int MPI_Ialltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[], MPI_Datatype sendtype,
                   void* recvbuf, const int recvcounts[], const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm,
                   MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced(
      [&] { return collective(name, comm); },
      [&] {
        return ZVMPI_REAL(PMPI_Ialltoallv)(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                                           recvtype, comm, request);
      },
      counted_start(
          std::nullopt, [&] { return all_to_all_v_bytes(sendbuf, sendcounts, sendtype, recvcounts, recvtype, comm); },
          request));
}

int MPI_Ineighbor_alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[], MPI_Datatype sendtype,
                            void* recvbuf, const int recvcounts[], const int rdispls[], MPI_Datatype recvtype,
                            MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ineighbor_alltoallv)(sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                                              recvcounts, rdispls, recvtype, comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

// Like MPI_Alltoallw it has a type per partner and hence no single byte figure; NO_BYTES says so
// while the request is still passed on.
int MPI_Ialltoallw(const void* sendbuf, const int sendcounts[], const int sdispls[], const MPI_Datatype sendtypes[],
                   void* recvbuf, const int recvcounts[], const int rdispls[], const MPI_Datatype recvtypes[],
                   MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ialltoallw)(sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts,
                                                     rdispls, recvtypes, comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

int MPI_Ineighbor_alltoallw(const void* sendbuf, const int sendcounts[], const MPI_Aint sdispls[],
                            const MPI_Datatype sendtypes[], void* recvbuf, const int recvcounts[],
                            const MPI_Aint rdispls[], const MPI_Datatype recvtypes[], MPI_Comm comm,
                            MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] {
                  return ZVMPI_REAL(PMPI_Ineighbor_alltoallw)(sendbuf, sendcounts, sdispls, sendtypes, recvbuf,
                                                              recvcounts, rdispls, recvtypes, comm, request);
                },
                counted_start(std::nullopt, NO_BYTES, request));
}

// Takes its size from reduce_scatter_bytes, as the blocking form does: this rank's entry of
// recvcounts, and not the sum of the array.
int MPI_Ireduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[], MPI_Datatype type, MPI_Op op,
                        MPI_Comm comm, MPI_Request* request) {
  constexpr std::string_view name = ZVMPI_CALL;
  return traced([&] { return collective(name, comm); },
                [&] { return ZVMPI_REAL(PMPI_Ireduce_scatter)(sendbuf, recvbuf, recvcounts, type, op, comm, request); },
                counted_start(
                    std::nullopt, [&] { return reduce_scatter_bytes(recvcounts, type, comm); }, request));
}

// The three lists are each given the same macro, so which calls get an entry is settled by the
// lists and not by the wrappers above. A wrapper added to this file needs its line in one of them
// as well. The expansions stand inside the ABI namespace, where the wrappers are declared.
ZVMPI_COLLECTIVE_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_MORE_COLLECTIVE_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_START_COLLECTIVE_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
