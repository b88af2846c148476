// Calls in which a rank waits for a whole group without moving data of its own: the constructors of communicators
// and windows, one-sided synchronisation and collective file I/O. All blocking and watched, through one helper.
#include "zvmpi/mpi_support.h"

namespace corvane::zvmpi::ZVMPI_ABI {
namespace {

// A constructor is collective over the communicator it is given.
CallInfo on(std::string_view call, MPI_Comm comm) { return CallInfo{.call = call, .comm = comm_id(comm)}; }
// A window's or file's group is not asked for on every call: its records name no communicator.
CallInfo bare(std::string_view call) { return CallInfo{.call = call}; }
// Passive-target calls wait on one target rank of the window's group.
CallInfo target(std::string_view call, int rank) { return CallInfo{.call = call, .peer = neutral_rank(rank)}; }

}  // namespace

#define ZVMPI_GROUP_CALL(info, name, ...) \
  traced_blocking(info, [&] { return ZVMPI_REAL(P##name)(__VA_ARGS__); })

int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_dup", comm), MPI_Comm_dup, comm, newcomm);
}
int MPI_Comm_dup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_dup_with_info", comm), MPI_Comm_dup_with_info, comm, info, newcomm);
}
int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_split", comm), MPI_Comm_split, comm, color, key, newcomm);
}
int MPI_Comm_split_type(MPI_Comm comm, int split_type, int key, MPI_Info info, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_split_type", comm), MPI_Comm_split_type, comm, split_type, key, info, newcomm);
}
int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_create", comm), MPI_Comm_create, comm, group, newcomm);
}
int MPI_Comm_create_group(MPI_Comm comm, MPI_Group group, int tag, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Comm_create_group", comm), MPI_Comm_create_group, comm, group, tag, newcomm);
}
int MPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm, int remote_leader, int tag,
                         MPI_Comm* newintercomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Intercomm_create", local_comm), MPI_Intercomm_create, local_comm, local_leader,
                          peer_comm, remote_leader, tag, newintercomm);
}
int MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Intercomm_merge", intercomm), MPI_Intercomm_merge, intercomm, high, newcomm);
}
int MPI_Cart_create(MPI_Comm comm, int ndims, const int dims[], const int periods[], int reorder, MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Cart_create", comm), MPI_Cart_create, comm, ndims, dims, periods, reorder, newcomm);
}
int MPI_Cart_sub(MPI_Comm comm, const int remain_dims[], MPI_Comm* newcomm) {
  return ZVMPI_GROUP_CALL(on("MPI_Cart_sub", comm), MPI_Cart_sub, comm, remain_dims, newcomm);
}
int MPI_Win_create(void* base, MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, MPI_Win* win) {
  return ZVMPI_GROUP_CALL(on("MPI_Win_create", comm), MPI_Win_create, base, size, disp_unit, info, comm, win);
}
int MPI_Win_allocate(MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, void* baseptr, MPI_Win* win) {
  return ZVMPI_GROUP_CALL(on("MPI_Win_allocate", comm), MPI_Win_allocate, size, disp_unit, info, comm, baseptr, win);
}
int MPI_Win_allocate_shared(MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm, void* baseptr, MPI_Win* win) {
  return ZVMPI_GROUP_CALL(on("MPI_Win_allocate_shared", comm), MPI_Win_allocate_shared, size, disp_unit, info, comm,
                          baseptr, win);
}
int MPI_Win_create_dynamic(MPI_Info info, MPI_Comm comm, MPI_Win* win) {
  return ZVMPI_GROUP_CALL(on("MPI_Win_create_dynamic", comm), MPI_Win_create_dynamic, info, comm, win);
}

int MPI_Win_fence(int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(bare("MPI_Win_fence"), MPI_Win_fence, assertion, win);
}
int MPI_Win_start(MPI_Group group, int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(bare("MPI_Win_start"), MPI_Win_start, group, assertion, win);
}
int MPI_Win_complete(MPI_Win win) { return ZVMPI_GROUP_CALL(bare("MPI_Win_complete"), MPI_Win_complete, win); }
int MPI_Win_wait(MPI_Win win) { return ZVMPI_GROUP_CALL(bare("MPI_Win_wait"), MPI_Win_wait, win); }
int MPI_Win_lock(int lock_type, int rank, int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target("MPI_Win_lock", rank), MPI_Win_lock, lock_type, rank, assertion, win);
}
int MPI_Win_unlock(int rank, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target("MPI_Win_unlock", rank), MPI_Win_unlock, rank, win);
}
int MPI_Win_lock_all(int assertion, MPI_Win win) {
  return ZVMPI_GROUP_CALL(bare("MPI_Win_lock_all"), MPI_Win_lock_all, assertion, win);
}
int MPI_Win_unlock_all(MPI_Win win) { return ZVMPI_GROUP_CALL(bare("MPI_Win_unlock_all"), MPI_Win_unlock_all, win); }
int MPI_Win_flush(int rank, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target("MPI_Win_flush", rank), MPI_Win_flush, rank, win);
}
int MPI_Win_flush_all(MPI_Win win) { return ZVMPI_GROUP_CALL(bare("MPI_Win_flush_all"), MPI_Win_flush_all, win); }
int MPI_Win_flush_local(int rank, MPI_Win win) {
  return ZVMPI_GROUP_CALL(target("MPI_Win_flush_local", rank), MPI_Win_flush_local, rank, win);
}
int MPI_Win_flush_local_all(MPI_Win win) {
  return ZVMPI_GROUP_CALL(bare("MPI_Win_flush_local_all"), MPI_Win_flush_local_all, win);
}
int MPI_Win_free(MPI_Win* win) { return ZVMPI_GROUP_CALL(bare("MPI_Win_free"), MPI_Win_free, win); }

int MPI_File_open(MPI_Comm comm, const char* filename, int amode, MPI_Info info, MPI_File* fh) {
  return ZVMPI_GROUP_CALL(on("MPI_File_open", comm), MPI_File_open, comm, filename, amode, info, fh);
}
int MPI_File_close(MPI_File* fh) { return ZVMPI_GROUP_CALL(bare("MPI_File_close"), MPI_File_close, fh); }
int MPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype, MPI_Datatype filetype, const char* datarep,
                      MPI_Info info) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_set_view"), MPI_File_set_view, fh, disp, etype, filetype, datarep, info);
}
int MPI_File_set_size(MPI_File fh, MPI_Offset size) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_set_size"), MPI_File_set_size, fh, size);
}
int MPI_File_preallocate(MPI_File fh, MPI_Offset size) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_preallocate"), MPI_File_preallocate, fh, size);
}
int MPI_File_sync(MPI_File fh) { return ZVMPI_GROUP_CALL(bare("MPI_File_sync"), MPI_File_sync, fh); }
int MPI_File_read_all(MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_read_all"), MPI_File_read_all, fh, buf, count, type, status);
}
int MPI_File_write_all(MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_write_all"), MPI_File_write_all, fh, buf, count, type, status);
}
int MPI_File_read_ordered(MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_read_ordered"), MPI_File_read_ordered, fh, buf, count, type, status);
}
int MPI_File_write_ordered(MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_write_ordered"), MPI_File_write_ordered, fh, buf, count, type, status);
}
int MPI_File_read_at_all(MPI_File fh, MPI_Offset offset, void* buf, int count, MPI_Datatype type, MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_read_at_all"), MPI_File_read_at_all, fh, offset, buf, count, type, status);
}
int MPI_File_write_at_all(MPI_File fh, MPI_Offset offset, const void* buf, int count, MPI_Datatype type,
                          MPI_Status* status) {
  return ZVMPI_GROUP_CALL(bare("MPI_File_write_at_all"), MPI_File_write_at_all, fh, offset, buf, count, type, status);
}

ZVMPI_CONSTRUCTOR_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_WINDOW_ENTRIES(ZVMPI_DEFINE_ENTRY)
ZVMPI_FILE_ENTRIES(ZVMPI_DEFINE_ENTRY)

}  // namespace corvane::zvmpi::ZVMPI_ABI
