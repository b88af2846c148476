// Calls in which a rank waits for a whole group without moving data of its own: the constructors of communicators
// and windows, dynamic processes, one-sided synchronisation and collective file I/O. All blocking and watched,
// through one helper; a window's or file's records name the communicator it was made over.
#include "zvmpi/group_calls.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// Shared by spawn, accept and connect, whose callers name a root. The record holds what comm_id
// and neutral_rank return, not the raw handle and rank; the fields not set here keep CallInfo's
// defaults.
CallInfo rooted(std::string_view call, int root, MPI_Comm comm) {
  return CallInfo{.call = call, .comm = comm_id(comm), .root = neutral_rank(root)};
}

}  // namespace

// The description, made only when the call is traced, takes the call's name as name (ZVMPI_CALL names the
// wrapper in its own scope, not in a lambda's).
#define ZVMPI_GROUP_CALL(info, function, ...) \
  traced([&, name = ZVMPI_CALL] { return info; }, [&] { return ZVMPI_REAL(P##function)(__VA_ARGS__); }, NOTHING_MORE)
// For calls that make a window or a file. object is the out pointer, and key_in(object) is wrapped
// in a lambda so that it can be evaluated after the real call has stored the new handle. Passed as
// a plain argument, it would be evaluated before making even began, and would read whatever the
// application's variable held until then.
#define ZVMPI_MADE(function, comm, object, ...) \
  making(                                       \
      ZVMPI_CALL, comm, [&] { return key_in(object); }, [&] { return ZVMPI_REAL(P##function)(__VA_ARGS__); })
// The reverse order: the key is a plain argument here, so it is read before the real call runs.
// MPI_Win_free and MPI_File_close overwrite the handle with the null handle, and a key read
// afterwards would no longer identify the object.
#define ZVMPI_FREED(function, object) \
  freeing(ZVMPI_CALL, key_in(object), [&] { return ZVMPI_REAL(P##function)(object); })

int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
  // With the macro expanded, the first lambda returns on(name, comm), where name is that lambda's
  // own capture and not a variable of this function, and the second calls
  // ZVMPI_REAL(PMPI_Comm_dup)(comm, newcomm). The description is given the parent communicator;
  // newcomm goes to the real call alone.
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_dup, comm, newcomm);
}
int MPI_Comm_dup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_dup_with_info, comm, info, newcomm);
}
// A rank that passes MPI_UNDEFINED as its color gets MPI_COMM_NULL back but still takes part in
// the split, so its call is described like that of the other ranks.
int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_split, comm, color, key, newcomm);
}
int MPI_Comm_split_type(MPI_Comm comm, int split_type, int key, MPI_Info info, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_split_type, comm, split_type, key, info, newcomm);
}
int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_create, comm, group, newcomm);
}
// Unlike MPI_Comm_create, this is collective over the members of group alone, so the communicator
// in the record can have more ranks than the call waits for.
int MPI_Comm_create_group(MPI_Comm comm, MPI_Group group, int tag, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Comm_create_group, comm, group, tag, newcomm);
}
// The two groups share no communicator yet. The record takes local_comm, which is valid on each
// calling rank, whereas peer_comm and remote_leader are significant only at the local leader.
int MPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm, int remote_leader, int tag,
                         MPI_Comm* newintercomm) {
  return ZVMPI_GROUP_CALL(on(name, local_comm), MPI_Intercomm_create, local_comm, local_leader, peer_comm,
                          remote_leader, tag, newintercomm);
}
int MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, intercomm), MPI_Intercomm_merge, intercomm, high, newcomm);
}
// The grid may be smaller than the communicator: with 8 ranks and dims of 2 by 3, two ranks get
// MPI_COMM_NULL, yet those two must make the call as well.
int MPI_Cart_create(MPI_Comm comm, int ndims, const int dims[], const int periods[], int reorder, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Cart_create, comm, ndims, dims, periods, reorder, newcomm);
}
int MPI_Cart_sub(MPI_Comm comm, const int remain_dims[], MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Cart_sub, comm, remain_dims, newcomm);
}
// comm and win are each given twice: first to the macro, for the name and key under which the
// window is kept, then in the place where PMPI_Win_create expects them.
int MPI_Win_create(void* base, MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, MPI_Win* win) {
  return ZVMPI_MADE(MPI_Win_create, comm, win, base, size, disp_unit, info, comm, win);
}
// baseptr is an output, the address of a pointer passed as void*, and goes to the real call
// untouched.
int MPI_Win_allocate(MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, void* baseptr, MPI_Win* win) {
  return ZVMPI_MADE(MPI_Win_allocate, comm, win, size, disp_unit, info, comm, baseptr, win);
}
int MPI_Win_allocate_shared(MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, void* baseptr, MPI_Win* win) {
  return ZVMPI_MADE(MPI_Win_allocate_shared, comm, win, size, disp_unit, info, comm, baseptr, win);
}
// Memory is attached to such a window later, but its communicator is fixed here, so it is kept in
// the same way as the other windows.
int MPI_Win_create_dynamic(MPI_Info info, MPI_Comm comm, MPI_Win* win) {
  return ZVMPI_MADE(MPI_Win_create_dynamic, comm, win, info, comm, win);
}
int MPI_Graph_create(MPI_Comm comm, int nnodes, const int index[], const int edges[], int reorder, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Graph_create, comm, nnodes, index, edges, reorder, newcomm);
}
// Each rank may describe edges of any node, and n may be 0 on a rank with none to give; that rank
// still has to take part.
int MPI_Dist_graph_create(MPI_Comm comm, int n, const int sources[], const int degrees[], const int destinations[],
                          const int weights[], MPI_Info info, int reorder, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Dist_graph_create, comm, n, sources, degrees, destinations, weights, info,
                          reorder, newcomm);
}
int MPI_Dist_graph_create_adjacent(MPI_Comm comm, int indegree, const int sources[], const int sourceweights[],
                                   int outdegree, const int destinations[], const int destweights[], MPI_Info info,
                                   int reorder, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on(name, comm), MPI_Dist_graph_create_adjacent, comm, indegree, sources, sourceweights,
                          outdegree, destinations, destweights, info, reorder, newcomm);
}

// Dynamic processes: the root's arguments count; the others wait for the root and for the processes it reaches.
int MPI_Comm_spawn(const char* command, char* argv[], int maxprocs, MPI_Info info, int root, MPI_Comm comm,
                   MPI_Comm* intercomm, int errcodes[]) {
  // On ranks other than the root, command, argv, maxprocs and info may hold anything, so they are
  // handed on without being read. The record uses root and comm, which are valid on each rank.
  return ZVMPI_GROUP_CALL(rooted(name, root, comm), MPI_Comm_spawn, command, argv, maxprocs, info, root, comm,
                          intercomm, errcodes);
}
int MPI_Comm_spawn_multiple(int count, char* commands[], char** argvs[], const int maxprocs[], const MPI_Info infos[],
                            int root, MPI_Comm comm, MPI_Comm* intercomm, int errcodes[]) {
  return ZVMPI_GROUP_CALL(rooted(name, root, comm), MPI_Comm_spawn_multiple, count, commands, argvs, maxprocs, infos,
                          root, comm, intercomm, errcodes);
}
// The root waits here for a client to connect. port_name matters at the root alone and is not put
// in the record.
int MPI_Comm_accept(const char* port_name, MPI_Info info, int root, MPI_Comm comm, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(rooted(name, root, comm), MPI_Comm_accept, port_name, info, root, comm, newcomm);
}
int MPI_Comm_connect(const char* port_name, MPI_Info info, int root, MPI_Comm comm, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(rooted(name, root, comm), MPI_Comm_connect, port_name, info, root, comm, newcomm);
}
// The other side is a process at the end of a socket, in no communicator of ours.
int MPI_Comm_join(int fd, MPI_Comm* intercomm) {
  // Only the name is set, so the communicator and the root keep CallInfo's defaults; fd is passed
  // on but not recorded.
  return ZVMPI_GROUP_CALL(CallInfo{.call = name}, MPI_Comm_join, fd, intercomm);
}
// Collective over the communicator it frees, which is read before it is gone.
int MPI_Comm_disconnect(MPI_Comm* comm) {
  // Built outside the macro, so the communicator is read even when the call turns out not to be
  // traced. The macro's lambda then returns a copy of info, and the MPI_COMM_NULL that the real
  // call stores in *comm cannot reach the record.
  CallInfo info{.call = ZVMPI_CALL};
  // A null pointer leaves the communicator at its default and still goes to the real call, so the
  // MPI library decides how to answer it.
  if (comm != nullptr) info.comm = comm_id(*comm);
  return ZVMPI_GROUP_CALL(info, MPI_Comm_disconnect, comm);
}

int MPI_Win_fence(int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_fence, assertion, win);
}
// May block until the ranks of group have posted their side of the window. The group itself is not
// handed to the description, which gets just the name and the window.
int MPI_Win_start(MPI_Group group, int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_start, group, assertion, win);
}
int MPI_Win_complete(MPI_Win win) { return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_complete, win); }
// Returns once the origins named in the matching post have called MPI_Win_complete, so a missing
// complete on one of them holds this rank here.
int MPI_Win_wait(MPI_Win win) { return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_wait, win); }
// Passive synchronisation concerns one rank, so target, which takes the rank too, describes the
// call instead of over. An MPI library may put off acquiring the lock, in which case the wait
// shows in a later flush or unlock.
int MPI_Win_lock(int lock_type, int rank, int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target(name, rank, win), MPI_Win_lock, lock_type, rank, assertion, win);
}
int MPI_Win_unlock(int rank, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target(name, rank, win), MPI_Win_unlock, rank, win);
}
// Despite its name this is not collective: one rank takes a shared lock on each rank of the
// window, and the others need not call anything.
int MPI_Win_lock_all(int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_lock_all, assertion, win);
}
int MPI_Win_unlock_all(MPI_Win win) { return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_unlock_all, win); }
int MPI_Win_flush(int rank, MPI_Win win) { return ZVMPI_GROUP_CALL(target(name, rank, win), MPI_Win_flush, rank, win); }
int MPI_Win_flush_all(MPI_Win win) { return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_flush_all, win); }
// Completes the operations at the origin alone, so their buffers can be reused; MPI_Win_flush also
// waits for them to complete at the target.
int MPI_Win_flush_local(int rank, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target(name, rank, win), MPI_Win_flush_local, rank, win);
}
int MPI_Win_flush_local_all(MPI_Win win) { return ZVMPI_GROUP_CALL(over(name, win), MPI_Win_flush_local_all, win); }
int MPI_Win_free(MPI_Win* win) { return ZVMPI_FREED(MPI_Win_free, win); }

int MPI_File_open(MPI_Comm comm, const char* filename, int amode, MPI_Info info, MPI_File* fh) {
  return ZVMPI_MADE(MPI_File_open, comm, fh, comm, filename, amode, info, fh);
}
// The file's key has to be read before the close, which sets *fh to MPI_FILE_NULL; ZVMPI_FREED
// sees to that order.
int MPI_File_close(MPI_File* fh) { return ZVMPI_FREED(MPI_File_close, fh); }
int MPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype, MPI_Datatype filetype, const char* datarep,
                      MPI_Info info) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_set_view, fh, disp, etype, filetype, datarep, info);
}
int MPI_File_set_size(MPI_File fh, MPI_Offset size) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_set_size, fh, size);
}
int MPI_File_preallocate(MPI_File fh, MPI_Offset size) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_preallocate, fh, size);
}
int MPI_File_sync(MPI_File fh) { return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_sync, fh); }
// count and type go to the real call alone. With NOTHING_MORE as the last step no byte count is
// added, unlike in the point-to-point wrappers.
int MPI_File_read_all(MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_all, fh, buf, count, type, status);
}
int MPI_File_write_all(MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_all, fh, buf, count, type, status);
}
// Ranks read through the shared file pointer in rank order: if ranks 0 and 1 ask for 10 and 20
// elements, rank 2 starts 30 further on.
int MPI_File_read_ordered(MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_ordered, fh, buf, count, type, status);
}
int MPI_File_write_ordered(MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_ordered, fh, buf, count, type, status);
}
int MPI_File_read_at_all(MPI_File fh, MPI_Offset offset, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_at_all, fh, offset, buf, count, type, status);
}
int MPI_File_write_at_all(MPI_File fh, MPI_Offset offset, const void* buf, int count, MPI_Datatype type,
                          MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_at_all, fh, offset, buf, count, type, status);
}
int MPI_File_set_info(MPI_File fh, MPI_Info info) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_set_info, fh, info);
}
int MPI_File_set_atomicity(MPI_File fh, int flag) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_set_atomicity, fh, flag);
}
// Moves the pointer that the ordered calls use; the ranks must agree on offset and whence.
int MPI_File_seek_shared(MPI_File fh, MPI_Offset offset, int whence) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_seek_shared, fh, offset, whence);
}

// Split collectives: the MPI library may do the whole collective in either half, so both are watched.
int MPI_File_read_all_begin(MPI_File fh, void* buf, int count, MPI_Datatype type) {
  // There is no status yet: it comes with the matching end. Until then buf belongs to the MPI
  // library, and a file handle can have only one split collective open.
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_all_begin, fh, buf, count, type);
}
// buf must be the one given to the begin call. The two halves make separate records, and nothing
// here links them.
int MPI_File_read_all_end(MPI_File fh, void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_all_end, fh, buf, status);
}
int MPI_File_write_all_begin(MPI_File fh, const void* buf, int count, MPI_Datatype type) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_all_begin, fh, buf, count, type);
}
int MPI_File_write_all_end(MPI_File fh, const void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_all_end, fh, buf, status);
}
int MPI_File_read_ordered_begin(MPI_File fh, void* buf, int count, MPI_Datatype type) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_ordered_begin, fh, buf, count, type);
}
int MPI_File_read_ordered_end(MPI_File fh, void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_ordered_end, fh, buf, status);
}
int MPI_File_write_ordered_begin(MPI_File fh, const void* buf, int count, MPI_Datatype type) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_ordered_begin, fh, buf, count, type);
}
int MPI_File_write_ordered_end(MPI_File fh, const void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_ordered_end, fh, buf, status);
}
int MPI_File_read_at_all_begin(MPI_File fh, MPI_Offset offset, void* buf, int count, MPI_Datatype type) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_at_all_begin, fh, offset, buf, count, type);
}
int MPI_File_read_at_all_end(MPI_File fh, void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_read_at_all_end, fh, buf, status);
}
int MPI_File_write_at_all_begin(MPI_File fh, MPI_Offset offset, const void* buf, int count, MPI_Datatype type) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_at_all_begin, fh, offset, buf, count, type);
}
int MPI_File_write_at_all_end(MPI_File fh, const void* buf, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(over(name, fh), MPI_File_write_at_all_end, fh, buf, status);
}

ZVMPI_CONSTRUCTOR_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_DYNAMIC_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_WINDOW_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_FILE_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
