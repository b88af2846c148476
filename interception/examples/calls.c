/* A healthy program that makes, once each, the calls a rank can wait in beyond those of the ring: communicator and
 * window constructors, the remaining collectives, neighbourhood collectives on a ring topology, non-blocking
 * collectives, persistent requests, matched probes, one-sided synchronisation of every form, collective and split
 * collective file I/O (in the file argv[1]) and the detach of a send buffer. Needs at least two ranks; only rank 0
 * prints. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

#define WORLD MPI_COMM_WORLD

// Nearly each call here is collective, so the ranks must make them in the same order. The ring
// communicator goes out through cart for the caller to free; the others are freed below.
static void communicators(int rank, int size, MPI_Comm* cart) {
  MPI_Comm dup, dup_info, split, created, created_group, shared, inter, merged, sub;
  MPI_Group world_group;
  MPI_Comm_group(WORLD, &world_group);
  MPI_Comm_dup(WORLD, &dup);
  MPI_Comm_dup_with_info(WORLD, MPI_INFO_NULL, &dup_info);
  // Even and odd ranks form two halves, each ordered by world rank, so rank 0 of a half is world
  // rank 0 or 1.
  MPI_Comm_split(WORLD, rank % 2, rank, &split);
  MPI_Comm_create(WORLD, world_group, &created);
  MPI_Comm_create_group(WORLD, world_group, 5, &created_group);
  MPI_Comm_split_type(WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &shared);
  // The remote leader is named by its rank in WORLD: the even half names 1, the odd half 0. Of
  // four ranks, {0, 2} meets {1, 3}.
  MPI_Intercomm_create(split, 0, WORLD, rank % 2 == 0 ? 1 : 0, 9, &inter);
  // The even half passes 0 and is ordered first: four ranks merge as 0, 2, 1, 3.
  MPI_Intercomm_merge(inter, rank % 2, &merged);
  int dims[1] = {size};
  int periods[1] = {1};
  int remain[1] = {1};
  MPI_Cart_create(WORLD, 1, dims, periods, 0, cart);
  MPI_Cart_sub(*cart, remain, &sub);
  /* The same ring as a graph and as distributed graphs. */
  int* index = malloc(sizeof(int) * (size_t)size);
  int* edges = malloc(sizeof(int) * (size_t)size);
  // index[i] is the running total of edges up to node i, and each node has one edge. Three ranks
  // give index 1, 2, 3 and edges 1, 2, 0.
  for (int i = 0; i < size; ++i) {
    index[i] = i + 1;
    edges[i] = (i + 1) % size;
  }
  int next = (rank + 1) % size;
  int prev = (rank + size - 1) % size;
  int one = 1;
  MPI_Comm graph, dist, adjacent;
  MPI_Graph_create(WORLD, size, index, edges, 0, &graph);
  // Here a rank names only its outgoing edge; the adjacent form below wants both ends, the edge
  // from prev and the one to next.
  MPI_Dist_graph_create(WORLD, 1, &rank, &one, &next, &one, MPI_INFO_NULL, 0, &dist);
  MPI_Dist_graph_create_adjacent(WORLD, 1, &prev, &one, 1, &next, &one, MPI_INFO_NULL, 0, &adjacent);
  free(index);
  free(edges);
  MPI_Comm* made[] = {&dup,   &dup_info, &split, &created, &created_group, &shared,
                      &inter, &merged,   &sub,   &graph,   &dist,          &adjacent};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) MPI_Comm_free(made[i]);
  MPI_Group_free(&world_group);
}

// The result adds up what the calls delivered. Rank 1 of 3 gets scan 2, exscan 1, 3 from each
// reduce-scatter and neighbours 0 and 2, which makes 11.
static int collectives(int rank, int size, MPI_Comm cart) {
  int one = 1;
  int scan = 0;
  int exscan = 0;
  MPI_Scan(&one, &scan, 1, MPI_INT, MPI_SUM, WORLD);
  MPI_Exscan(&one, &exscan, 1, MPI_INT, MPI_SUM, WORLD);
  int* ones = malloc(sizeof(int) * (size_t)size);
  int* counts = malloc(sizeof(int) * (size_t)size);
  int* displs = malloc(sizeof(int) * (size_t)size);
  int* received = malloc(sizeof(int) * (size_t)size);
  MPI_Datatype* types = malloc(sizeof(MPI_Datatype) * (size_t)size);
  for (int i = 0; i < size; ++i) {
    ones[i] = 1;
    counts[i] = 1;
    // MPI_Alltoallw counts displacements in bytes, since each block may have a type of its own;
    // the v forms below count in elements, as in at.
    displs[i] = i * (int)sizeof(int);
    types[i] = MPI_INT;
  }
  int block = 0;
  int scattered = 0;
  MPI_Reduce_scatter(ones, &scattered, counts, MPI_INT, MPI_SUM, WORLD);
  MPI_Reduce_scatter_block(ones, &block, 1, MPI_INT, MPI_SUM, WORLD);
  MPI_Alltoallw(ones, counts, displs, types, received, counts, displs, types, WORLD);

  int neighbours[2] = {-1, -1};
  // Both blocks hold the same value, so with two ranks, where both neighbours are one process, it
  // does not matter which block lands in which slot.
  int mine[2] = {rank, rank};
  int two[2] = {1, 1};
  int at[2] = {0, 1};
  MPI_Aint bytes_at[2] = {0, sizeof(int)};
  MPI_Datatype ints[2] = {MPI_INT, MPI_INT};
  MPI_Neighbor_allgather(&rank, 1, MPI_INT, neighbours, 1, MPI_INT, cart);
  MPI_Neighbor_allgatherv(&rank, 1, MPI_INT, neighbours, two, at, MPI_INT, cart);
  MPI_Neighbor_alltoall(mine, 1, MPI_INT, neighbours, 1, MPI_INT, cart);
  MPI_Neighbor_alltoallv(mine, two, at, MPI_INT, neighbours, two, at, MPI_INT, cart);
  MPI_Neighbor_alltoallw(mine, two, bytes_at, ints, neighbours, two, bytes_at, ints, cart);
  int result = scan + exscan + scattered + block + neighbours[0] + neighbours[1];
  free(ones);
  free(counts);
  free(displs);
  free(received);
  free(types);
  return result;
}

// Rank 1 of 3 returns 5: 0 from the broadcast, 0 for the reduction it is not root of, 3 from the
// allreduce, 2 from the gather, and 0 from rank 0 three times.
static int requests(int rank, int size) {
  int next = (rank + 1) % size;
  int prev = (rank + size - 1) % size;
  MPI_Request started[6];
  int value = rank;
  int reduced = 0;
  int all_reduced = 0;
  int* gathered = malloc(sizeof(int) * (size_t)size);
  int* sent = malloc(sizeof(int) * (size_t)size);
  int* exchanged = malloc(sizeof(int) * (size_t)size);
  for (int i = 0; i < size; ++i) sent[i] = rank;
  MPI_Ibarrier(WORLD, &started[0]);
  MPI_Wait(&started[0], MPI_STATUS_IGNORE);
  // Non-blocking collectives carry no tag and match by the order of their starts, which must be
  // the same on each rank. The buffers stay in use until the MPI_Waitall.
  MPI_Ibcast(&value, 1, MPI_INT, 0, WORLD, &started[1]);
  MPI_Ireduce(&rank, &reduced, 1, MPI_INT, MPI_SUM, 0, WORLD, &started[2]);
  MPI_Iallreduce(&rank, &all_reduced, 1, MPI_INT, MPI_SUM, WORLD, &started[3]);
  MPI_Iallgather(&rank, 1, MPI_INT, gathered, 1, MPI_INT, WORLD, &started[4]);
  MPI_Ialltoall(sent, 1, MPI_INT, exchanged, 1, MPI_INT, WORLD, &started[5]);
  // Slot 0, the barrier, has been waited for already, so this covers the five from slot 1.
  MPI_Waitall(5, &started[1], MPI_STATUSES_IGNORE);

  // Persistent requests, started three times: twice together, once each.
  int got = -1;
  MPI_Request persistent[2];
  MPI_Recv_init(&got, 1, MPI_INT, prev, 3, WORLD, &persistent[0]);
  MPI_Send_init(&rank, 1, MPI_INT, next, 3, WORLD, &persistent[1]);
  for (int round = 0; round < 2; ++round) {
    MPI_Startall(2, persistent);
    MPI_Waitall(2, persistent, MPI_STATUSES_IGNORE);
  }
  MPI_Start(&persistent[0]);
  MPI_Start(&persistent[1]);
  MPI_Wait(&persistent[0], MPI_STATUS_IGNORE);
  MPI_Wait(&persistent[1], MPI_STATUS_IGNORE);
  // A wait leaves a persistent request inactive but allocated, which is why it could be started
  // again and must be freed here.
  MPI_Request_free(&persistent[0]);
  MPI_Request_free(&persistent[1]);

  // A matched probe and its receive.
  MPI_Request send;
  MPI_Message message;
  int probed = -1;
  // The send must not block: each rank sends before it receives, and blocking sends round the ring
  // could all wait for each other.
  MPI_Isend(&rank, 1, MPI_INT, next, 4, WORLD, &send);
  // The probe takes the message out of matching, so only a receive through this handle can get it.
  MPI_Mprobe(prev, 4, WORLD, &message, MPI_STATUS_IGNORE);
  MPI_Mrecv(&probed, 1, MPI_INT, &message, MPI_STATUS_IGNORE);
  MPI_Wait(&send, MPI_STATUS_IGNORE);
  int result = value + reduced + all_reduced + gathered[size - 1] + exchanged[prev] + got + probed;
  free(gathered);
  free(sent);
  free(exchanged);
  return result;
}

// What the windows hold afterwards is not printed: the families differ in when a put shows in the target's memory.
static void windows(int rank, int size) {
  int next = (rank + 1) % size;
  int prev = (rank + size - 1) % size;
  int* cell = NULL;
  MPI_Win window;
  // The displacement unit is one int, so target displacement 0 is the single cell. The window owns
  // that memory, and cell is invalid once the window is freed.
  MPI_Win_allocate(sizeof(int), sizeof(int), MPI_INFO_NULL, WORLD, &cell, &window);
  *cell = -1;
  MPI_Win_fence(0, window);
  MPI_Put(&rank, 1, MPI_INT, next, 0, 1, MPI_INT, window);
  MPI_Win_fence(0, window);

  // The target makes no matching call for a lock. The flushes are allowed only while a lock is
  // held, so they stand inside the two lock epochs.
  MPI_Win_lock(MPI_LOCK_SHARED, next, 0, window);
  MPI_Win_flush(next, window);
  MPI_Win_flush_local(next, window);
  MPI_Win_unlock(next, window);
  MPI_Win_lock_all(0, window);
  MPI_Win_flush_all(window);
  MPI_Win_flush_local_all(window);
  MPI_Win_unlock_all(window);

  // Post, start, complete, wait: each rank exposes its window to the one before it and writes to the one after.
  MPI_Group world_group, to_next, from_prev;
  MPI_Comm_group(WORLD, &world_group);
  MPI_Group_incl(world_group, 1, &next, &to_next);
  MPI_Group_incl(world_group, 1, &prev, &from_prev);
  int doubled = 2 * rank;
  // The post does not block, whereas the start may wait for the target's post. Posting first on
  // each rank keeps the ring from waiting in a circle.
  MPI_Win_post(from_prev, 0, window);
  MPI_Win_start(to_next, 0, window);
  MPI_Put(&doubled, 1, MPI_INT, next, 0, 1, MPI_INT, window);
  // Completing must come before waiting: the wait lasts until the previous rank has completed, so
  // ranks that all waited first would never go on. doubled must not change before this returns.
  MPI_Win_complete(window);
  MPI_Win_wait(window);
  MPI_Group_free(&to_next);
  MPI_Group_free(&from_prev);
  MPI_Group_free(&world_group);
  MPI_Win_free(&window);

  int local = 0;
  MPI_Win created, dynamic, shared;
  MPI_Comm node;
  int* shared_cell = NULL;
  MPI_Win_create(&local, sizeof local, sizeof local, MPI_INFO_NULL, WORLD, &created);
  MPI_Win_create_dynamic(MPI_INFO_NULL, WORLD, &dynamic);
  // A shared window needs ranks that can share memory, so it is made on this communicator and not
  // on WORLD.
  MPI_Comm_split_type(WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
  MPI_Win_allocate_shared(sizeof(int), sizeof(int), MPI_INFO_NULL, node, &shared_cell, &shared);
  MPI_Win_free(&shared);
  MPI_Win_free(&dynamic);
  MPI_Win_free(&created);
  MPI_Comm_free(&node);
}

/* Detaching the buffer waits for the buffered send to go. */
static int buffered(int rank, int size) {
  // Room for exactly one buffered message of one int, with the overhead MPI needs for each.
  int space = MPI_BSEND_OVERHEAD + (int)sizeof(int);
  char* buffer = malloc((size_t)space);
  MPI_Buffer_attach(buffer, space);
  int got = -1;
  MPI_Request request;
  MPI_Irecv(&got, 1, MPI_INT, (rank + size - 1) % size, 11, WORLD, &request);
  MPI_Bsend(&rank, 1, MPI_INT, (rank + 1) % size, 11, WORLD);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  void* detached = NULL;
  MPI_Buffer_detach(&detached, &space);
  // The detach hands back the address attached above, so this frees buffer, which MPI may use
  // until then.
  free(detached);
  return got;
}

// Returns the rank's own number, read back from the file. The calls on the file are collective,
// apart from those on info, and need the same order on each rank.
static int files(int rank, const char* path) {
  MPI_File file;
  int read_back = -1;
  MPI_File_open(WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &file);
  // Drops whatever the file held before, so nothing read below comes from an earlier run.
  MPI_File_set_size(file, 0);
  MPI_File_preallocate(file, 1024);
  // Each view starts at the rank's own int, byte 8 for rank 2 with four-byte ints, so offset 0 is
  // a different place for each rank.
  MPI_File_set_view(file, (MPI_Offset)(rank * (int)sizeof(int)), MPI_INT, MPI_INT, "native", MPI_INFO_NULL);
  MPI_File_write_all(file, &rank, 1, MPI_INT, MPI_STATUS_IGNORE);
  MPI_File_sync(file);
  MPI_File_read_at_all(file, 0, &read_back, 1, MPI_INT, MPI_STATUS_IGNORE);
  MPI_File_write_at_all(file, 0, &read_back, 1, MPI_INT, MPI_STATUS_IGNORE);
  // Setting the view again puts the individual file pointer back to 0. The collective write moved
  // it on by one, and the next read would otherwise start at the following rank's int.
  MPI_File_set_view(file, (MPI_Offset)(rank * (int)sizeof(int)), MPI_INT, MPI_INT, "native", MPI_INFO_NULL);
  MPI_File_read_all(file, &read_back, 1, MPI_INT, MPI_STATUS_IGNORE);
  MPI_Info info;
  MPI_Info_create(&info);
  MPI_File_set_info(file, info);
  MPI_Info_free(&info);
  MPI_File_set_atomicity(file, 0);
  MPI_File_seek_shared(file, 0, MPI_SEEK_SET);
  int again = -1;
  MPI_File_read_at_all_begin(file, 0, &again, 1, MPI_INT);
  MPI_File_read_at_all_end(file, &again, MPI_STATUS_IGNORE);
  // The pointer stands at 1 after the read above, so this writes into the following rank's int;
  // read_back is already settled by then.
  MPI_File_write_all_begin(file, &again, 1, MPI_INT);
  MPI_File_write_all_end(file, &again, MPI_STATUS_IGNORE);
  MPI_File_close(&file);
  return read_back;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(WORLD, &rank);
  MPI_Comm_size(WORLD, &size);
  // With one rank the odd half would be empty and the intercommunicator would have no other side.
  if (size < 2 || argc < 2) {
    if (rank == 0) fprintf(stderr, "calls: needs two ranks or more and a file name\n");
    MPI_Abort(WORLD, 2);
  }
  MPI_Comm cart;
  communicators(rank, size, &cart);
  int c = collectives(rank, size, cart);
  int r = requests(rank, size);
  windows(rank, size);
  int f = files(rank, argv[1]);
  int b = buffered(rank, size);
  MPI_Comm_free(&cart);
  int totals[4] = {c, r, f, b};
  int sums[4] = {0, 0, 0, 0};
  // Only rank 0 receives the sums. With three ranks the last three are 27, 3 and 3: files gives
  // each rank's own number and buffered the previous one's, so both add up to 0 + 1 + 2.
  MPI_Reduce(totals, sums, 4, MPI_INT, MPI_SUM, 0, WORLD);
  if (rank == 0) printf("calls: %d ranks, sums %d %d %d %d\n", size, sums[0], sums[1], sums[2], sums[3]);
  MPI_Finalize();
  return 0;
}
