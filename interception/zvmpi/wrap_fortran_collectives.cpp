// The Fortran entry points of collectives, constructors and window calls, where the MPI library's Fortran layer
// reaches its C layer without passing through the exported MPI_ functions (see wrap_fortran.cpp). Each goes
// through the C wrappers' own helpers, its handles converted, so that its record reads as the C call's; a window
// is remembered with its communicator as the C constructor remembers it.
#include <array>

#include "zvmpi/collective.h"
#include "zvmpi/fortran_support.h"
#include "zvmpi/group_calls.h"
#include "zvmpi/runtime.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// The variables that stand for MPI_IN_PLACE in Fortran, in the name forms of the family's Fortran layers; those
// the MPI library does not have are null.
struct InPlaceMarkers {
#if defined(OPEN_MPI)
  // Fortran compilers decorate external names differently, with no, one or two trailing
  // underscores or in capitals, so the same marker may go by different symbols. Every spelling is
  // kept rather than the first one found, because a library may hold more than one and the
  // application's code may refer to whichever its compiler produced.
  std::array<const void*, 4> addresses{
      find_mpi_object("mpi_fortran_in_place"), find_mpi_object("mpi_fortran_in_place_"),
      find_mpi_object("mpi_fortran_in_place__"), find_mpi_object("MPI_FORTRAN_IN_PLACE")};
#else
  // One name is enough here, since MPICH's mpif.h calls are traced in their C form and only the
  // f08 ones need their marker recognised. It stays an array so that the loop in c_buffer serves
  // both families.
  std::array<const void*, 1> addresses{find_mpi_object("MPIR_F08_MPI_IN_PLACE")};
#endif
};

}  // namespace

// Translates a Fortran buffer argument for the byte counting alone. The comparison is by address,
// never by content, and a buffer that matches no marker comes back as it was given, null included.
// The MPI library's own Fortran routine must still get the untranslated pointer, as it does its
// own test for the marker.
const void* c_buffer(const void* buffer) {
  // The symbol lookups run once, on the first call, and C++ makes that initialisation safe between
  // threads. Later calls cost a few pointer comparisons.
  static const InPlaceMarkers markers;
  for (const void* marker : markers.addresses) {
    // The null test is needed because a missing marker is stored as null. If one of the four names
    // were found and three were not, a null buffer would otherwise equal a missing entry and be
    // counted as MPI_IN_PLACE.
    if (marker != nullptr && buffer == marker) return MPI_IN_PLACE;
  }
  return buffer;
}

void fortran_mpi_barrier(void (*real)(Fint*, Fint*), Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The Fortran routine returns nothing and reports through its last argument. The comma operator
  // runs it first and then reads *ierr, so the lambda yields the error code as a C call would;
  // reading *ierr any earlier would give whatever the application had left there. The wrappers
  // below all use this form.
  traced([&] { return collective(name, comm_from(*comm)); }, [&] { return real(comm, ierr), *ierr; }, NOTHING_MORE);
}

void fortran_mpi_bcast(void (*real)(void*, Fint*, Fint*, Fint*, Fint*, Fint*), void* buf, Fint* count, Fint* type,
                       Fint* root, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The root is given twice: to collective for the description of the call, and to counted
  // together with the bytes. Both must name the same rank.
  traced([&] { return collective(name, comm_from(*comm), *root); },
         [&] { return real(buf, count, type, root, comm, ierr), *ierr; },
         counted(*root, [&] { return bytes_of(count, type); }));
}

void fortran_mpi_reduce(void (*real)(void*, void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* sendbuf,
                        void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* root, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // Neither buffer goes through c_buffer, because the size comes from count and type alone, and
  // these stay valid when the root reduces in place.
  traced([&] { return collective(name, comm_from(*comm), *root); },
         [&] { return real(sendbuf, recvbuf, count, type, op, root, comm, ierr), *ierr; },
         counted(*root, [&] { return bytes_of(count, type); }));
}

namespace {
using ScanFn = void (*)(void*, void*, Fint*, Fint*, Fint*, Fint*, Fint*);

// Allreduce, Reduce_scatter_block, Scan and Exscan share their parameters. Each body shared here and below is
// inlined into its wrappers, which then cost what they would written out, the call's name a constant of their own.
[[gnu::always_inline]] inline void scan(std::string_view name, ScanFn real, void* sendbuf, void* recvbuf, Fint* count,
                                        Fint* type, Fint* op, Fint* comm, Fint* ierr) {
  // These calls have no root, so collective gets none and counted is told so with nullopt. As in
  // Reduce, an in-place send buffer makes no difference to the bytes.
  traced([&] { return collective(name, comm_from(*comm)); },
         [&] { return real(sendbuf, recvbuf, count, type, op, comm, ierr), *ierr; },
         counted(std::nullopt, [&] { return bytes_of(count, type); }));
}
}  // namespace

void fortran_mpi_allreduce(ScanFn real, void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm,
                           Fint* ierr) {
  scan(ZVMPI_CALL, real, sendbuf, recvbuf, count, type, op, comm, ierr);
}
// The count is that of the block each rank receives, not of the whole vector. With count 100 on 4
// ranks, 100 is what is counted, not the 400 elements each rank puts in.
void fortran_mpi_reduce_scatter_block(ScanFn real, void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op,
                                      Fint* comm, Fint* ierr) {
  scan(ZVMPI_CALL, real, sendbuf, recvbuf, count, type, op, comm, ierr);
}
void fortran_mpi_scan(ScanFn real, void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm,
                      Fint* ierr) {
  scan(ZVMPI_CALL, real, sendbuf, recvbuf, count, type, op, comm, ierr);
}
// MPI leaves the receive buffer of rank 0 undefined here. That needs no special case, since the
// buffers are passed on but not looked at.
void fortran_mpi_exscan(ScanFn real, void* sendbuf, void* recvbuf, Fint* count, Fint* type, Fint* op, Fint* comm,
                        Fint* ierr) {
  scan(ZVMPI_CALL, real, sendbuf, recvbuf, count, type, op, comm, ierr);
}

void fortran_mpi_reduce_scatter(void (*real)(void*, void*, Fint*, Fint*, Fint*, Fint*, Fint*), void* sendbuf,
                                void* recvbuf, Fint* recvcounts, Fint* type, Fint* op, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // Converted once, ahead of the lambdas, because both the description and the byte count use it.
  // They capture it by reference, which holds as long as they run within traced.
  MPI_Comm c_comm = comm_from(*comm);
  // recvcounts is an array with one entry for each rank, and the pointer tells neither its length
  // nor which entry is this rank's. The communicator goes along with it for that reason.
  traced([&] { return collective(name, c_comm); },
         [&] { return real(sendbuf, recvbuf, recvcounts, type, op, comm, ierr), *ierr; },
         counted(std::nullopt, [&] { return reduce_scatter_bytes(recvcounts, type_from(*type), c_comm); }));
}

namespace {
Blocks blocks_of(const void* sendbuf, const Fint* sendcount, const Fint* sendtype, const void* recvbuf,
                 const Fint* recvcount, const Fint* recvtype) {
  // MPI ignores the count and type that go with a buffer given as MPI_IN_PLACE, so the marker must
  // be translated on both sides before the bytes are worked out. The fields are filled by
  // position: the send side's buffer, count and type, then the receive side's.
  return {c_buffer(sendbuf), *sendcount, type_from(*sendtype), c_buffer(recvbuf), *recvcount, type_from(*recvtype)};
}

// Gather and Scatter share their parameters, Allgather and Alltoall theirs; they differ in the bytes they give.
using GatherFn = void (*)(void*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*);
using AllgatherFn = void (*)(void*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*);

[[gnu::always_inline]] inline void gather(std::string_view name, GatherFn real, std::int64_t (*bytes)(const Blocks&),
                                          void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf,
                                          Fint* recvcount, Fint* recvtype, Fint* root, Fint* comm, Fint* ierr) {
  // The bytes function is what tells Gather from Scatter here: each wrapper passes its own, and it
  // receives both sides of the exchange to choose from.
  traced([&] { return collective(name, comm_from(*comm), *root); },
         [&] { return real(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm, ierr), *ierr; },
         counted(*root, [&] { return bytes(blocks_of(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype)); }));
}

// The bytes function takes the communicator because Alltoall's needs it. Allgather's does not, and
// is fitted to this signature by gathered_bytes_in.
[[gnu::always_inline]] inline void allgather(std::string_view name, AllgatherFn real,
                                             std::int64_t (*bytes)(const Blocks&, MPI_Comm), void* sendbuf,
                                             Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcount,
                                             Fint* recvtype, Fint* comm, Fint* ierr) {
  MPI_Comm c_comm = comm_from(*comm);
  traced([&] { return collective(name, c_comm); },
         [&] { return real(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, ierr), *ierr; },
         counted(std::nullopt,
                 [&] { return bytes(blocks_of(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype), c_comm); }));
}

// Allgather's bytes do not depend on the group.
std::int64_t gathered_bytes_in(const Blocks& blocks, MPI_Comm) { return gathered_bytes(blocks); }
}  // namespace

void fortran_mpi_gather(GatherFn real, void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcount,
                        Fint* recvtype, Fint* root, Fint* comm, Fint* ierr) {
  gather(ZVMPI_CALL, real, gathered_bytes, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm,
         ierr);
}
void fortran_mpi_scatter(GatherFn real, void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcount,
                         Fint* recvtype, Fint* root, Fint* comm, Fint* ierr) {
  // In a Scatter it is the receive buffer that the root may give as MPI_IN_PLACE, the reverse of
  // Gather, hence a bytes function of its own.
  gather(ZVMPI_CALL, real, scattered_bytes, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm,
         ierr);
}
void fortran_mpi_allgather(AllgatherFn real, void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf,
                           Fint* recvcount, Fint* recvtype, Fint* comm, Fint* ierr) {
  allgather(ZVMPI_CALL, real, gathered_bytes_in, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm,
            ierr);
}
void fortran_mpi_alltoall(AllgatherFn real, void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf,
                          Fint* recvcount, Fint* recvtype, Fint* comm, Fint* ierr) {
  allgather(ZVMPI_CALL, real, all_to_all_bytes, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, ierr);
}

namespace {
std::int64_t gathered_v_of(const void* sendbuf, const Fint* sendcount, const Fint* sendtype, const Fint* recvcounts,
                           const Fint* recvtype, MPI_Comm comm) {
  // Used by both Gatherv and Allgatherv. The displacements are left out, as they say where blocks
  // land and not how large they are. recvcounts is handed over as the application's own array,
  // uncopied.
  return gathered_v_bytes(c_buffer(sendbuf), *sendcount, type_from(*sendtype), recvcounts, type_from(*recvtype), comm);
}
}  // namespace

void fortran_mpi_gatherv(void (*real)(void*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*, Fint*),
                         void* sendbuf, Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcounts, Fint* displs,
                         Fint* recvtype, Fint* root, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  MPI_Comm c_comm = comm_from(*comm);
  traced([&] { return collective(name, c_comm, *root); },
         [&] {
           // Apart from the two buffers every parameter is a Fint*, so two arguments in the wrong
           // order would still compile. The order must be that of the Fortran binding, with displs
           // between recvcounts and recvtype.
           return real(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root, comm, ierr), *ierr;
         },
         counted(*root, [&] { return gathered_v_of(sendbuf, sendcount, sendtype, recvcounts, recvtype, c_comm); }));
}

void fortran_mpi_scatterv(void (*real)(void*, Fint*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*),
                          void* sendbuf, Fint* sendcounts, Fint* displs, Fint* sendtype, void* recvbuf, Fint* recvcount,
                          Fint* recvtype, Fint* root, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  MPI_Comm c_comm = comm_from(*comm);
  traced([&] { return collective(name, c_comm, *root); },
         [&] {
           // Here the counts and displacements belong to the send side, so displs stands before
           // sendtype, unlike in Gatherv.
           return real(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root, comm, ierr), *ierr;
         },
         counted(*root, [&] {
           // Only the receive buffer is tested for the marker: MPI lets the root of a Scatterv
           // keep its own block in place on that side, and recvcount and recvtype are then
           // ignored.
           return scattered_v_bytes(c_buffer(recvbuf), sendcounts, type_from(*sendtype), *recvcount,
                                    type_from(*recvtype), c_comm);
         }));
}

void fortran_mpi_allgatherv(void (*real)(void*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*), void* sendbuf,
                            Fint* sendcount, Fint* sendtype, void* recvbuf, Fint* recvcounts, Fint* displs,
                            Fint* recvtype, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  MPI_Comm c_comm = comm_from(*comm);
  traced(
      [&] { return collective(name, c_comm); },
      [&] { return real(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm, ierr), *ierr; },
      counted(std::nullopt, [&] { return gathered_v_of(sendbuf, sendcount, sendtype, recvcounts, recvtype, c_comm); }));
}

void fortran_mpi_alltoallv(void (*real)(void*, Fint*, Fint*, Fint*, void*, Fint*, Fint*, Fint*, Fint*, Fint*),
                           void* sendbuf, Fint* sendcounts, Fint* sdispls, Fint* sendtype, void* recvbuf,
                           Fint* recvcounts, Fint* rdispls, Fint* recvtype, Fint* comm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  MPI_Comm c_comm = comm_from(*comm);
  traced([&] { return collective(name, c_comm); },
         [&] {
           return real(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls, recvtype, comm, ierr),
                  *ierr;
         },
         counted(std::nullopt, [&] {
           // Both count arrays are passed, since with an in-place send buffer MPI ignores
           // sendcounts and sendtype and only the receive side describes the data. The
           // communicator gives the number of entries in each.
           return all_to_all_v_bytes(c_buffer(sendbuf), sendcounts, type_from(*sendtype), recvcounts,
                                     type_from(*recvtype), c_comm);
         }));
}

// A new communicator needs no remembering: its number is the MPI library's own, asked of it on every call.
void fortran_mpi_comm_dup(void (*real)(Fint*, Fint*, Fint*), Fint* comm, Fint* newcomm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The record is made on the communicator being duplicated. newcomm is passed on but not read
  // here, so it does not matter what it holds if the call fails.
  traced([&] { return on(name, comm_from(*comm)); }, [&] { return real(comm, newcomm, ierr), *ierr; }, NOTHING_MORE);
}

void fortran_mpi_comm_split(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*), Fint* comm, Fint* color, Fint* key,
                            Fint* newcomm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // A rank that gives MPI_UNDEFINED as its color gets the null communicator back. As newcomm is
  // not read, that case needs no care here.
  traced([&] { return on(name, comm_from(*comm)); }, [&] { return real(comm, color, key, newcomm, ierr), *ierr; },
         NOTHING_MORE);
}

void fortran_mpi_comm_split_type(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*, Fint*), Fint* comm, Fint* split_type,
                                 Fint* key, Fint* info, Fint* newcomm, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The info handle goes to the Fortran routine as it stands; only handles that enter the record
  // are converted.
  traced([&] { return on(name, comm_from(*comm)); },
         [&] { return real(comm, split_type, key, info, newcomm, ierr), *ierr; }, NOTHING_MORE);
}

void fortran_mpi_comm_create(void (*real)(Fint*, Fint*, Fint*, Fint*), Fint* comm, Fint* group, Fint* newcomm,
                             Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // Ranks outside the group get the null communicator, which again is not looked at.
  traced([&] { return on(name, comm_from(*comm)); }, [&] { return real(comm, group, newcomm, ierr), *ierr; },
         NOTHING_MORE);
}

void fortran_mpi_win_create(void (*real)(void*, Faint*, Fint*, Fint*, Fint*, Fint*, Fint*), void* base, Faint* size,
                            Fint* disp_unit, Fint* info, Fint* comm, Fint* win, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The window's key is given as a callable because *win holds no handle until the real call has
  // written it. Computed beforehand, it would be taken from whatever the variable held earlier.
  // The communicator is an input and can be converted at once.
  making(
      name, comm_from(*comm), [&] { return std::optional(request_key(win_from(*win))); },
      [&] { return real(base, size, disp_unit, info, comm, win, ierr), *ierr; });
}

void fortran_mpi_win_fence(void (*real)(Fint*, Fint*, Fint*), Fint* assertion, Fint* win, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // A fence has no communicator argument, only the window, so what was remembered when the window
  // was made is the link to its group.
  traced([&] { return over(name, win_from(*win)); }, [&] { return real(assertion, win, ierr), *ierr; }, NOTHING_MORE);
}

void fortran_mpi_win_lock(void (*real)(Fint*, Fint*, Fint*, Fint*, Fint*), Fint* lock_type, Fint* rank, Fint* assertion,
                          Fint* win, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The rank is the one whose window is locked, counted in the window's group. The lock type and
  // the assertion are passed on without being recorded.
  traced([&] { return target(name, *rank, win_from(*win)); },
         [&] { return real(lock_type, rank, assertion, win, ierr), *ierr; }, NOTHING_MORE);
}

void fortran_mpi_win_lock_all(void (*real)(Fint*, Fint*, Fint*), Fint* assertion, Fint* win, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // No single rank is the target, so the record is made over the window as Fence's is.
  traced([&] { return over(name, win_from(*win)); }, [&] { return real(assertion, win, ierr), *ierr; }, NOTHING_MORE);
}

namespace {
using WinTargetFn = void (*)(Fint*, Fint*, Fint*);
using WinWholeFn = void (*)(Fint*, Fint*);

// Unlock and Flush wait on one target rank, Unlock_all and Flush_all on the whole window.
[[gnu::always_inline]] inline void on_target(std::string_view name, WinTargetFn real, Fint* rank, Fint* win,
                                             Fint* ierr) {
  // The window handle is an input that these calls leave unchanged, so nothing has to be saved
  // before the call, unlike in win_free.
  traced([&] { return target(name, *rank, win_from(*win)); }, [&] { return real(rank, win, ierr), *ierr; },
         NOTHING_MORE);
}
[[gnu::always_inline]] inline void on_window(std::string_view name, WinWholeFn real, Fint* win, Fint* ierr) {
  traced([&] { return over(name, win_from(*win)); }, [&] { return real(win, ierr), *ierr; }, NOTHING_MORE);
}
}  // namespace

void fortran_mpi_win_unlock(WinTargetFn real, Fint* rank, Fint* win, Fint* ierr) {
  on_target(ZVMPI_CALL, real, rank, win, ierr);
}
void fortran_mpi_win_flush(WinTargetFn real, Fint* rank, Fint* win, Fint* ierr) {
  on_target(ZVMPI_CALL, real, rank, win, ierr);
}
void fortran_mpi_win_unlock_all(WinWholeFn real, Fint* win, Fint* ierr) { on_window(ZVMPI_CALL, real, win, ierr); }
void fortran_mpi_win_flush_all(WinWholeFn real, Fint* win, Fint* ierr) { on_window(ZVMPI_CALL, real, win, ierr); }

void fortran_mpi_win_free(void (*real)(Fint*, Fint*), Fint* win, Fint* ierr) {
  constexpr std::string_view name = ZVMPI_CALL;
  // The key is an ordinary argument here, computed before the real call, because MPI sets the
  // handle to the null window when it frees it. This is the opposite of win_create, where the
  // handle exists only afterwards. Moving the conversion into the lambda after the call would give
  // the null window's key.
  freeing(name, request_key(win_from(*win)), [&] { return real(win, ierr), *ierr; });
}

}  // namespace corvane::zvmpi::ZVMPI_ABI
