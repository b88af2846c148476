/* Every non-blocking collective and the started matched receive, each made once after its blocking form with the
 * same arguments, so that a trace of each start can be read against the blocking call's. The starts are completed
 * by every kind of wait and test; each rank checks what it got, and rank 0 prints the job's verdict.
 *
 * The blocking forms and the starts are apart by a pause of several of the library's send periods: each part's
 * records go out in rounds of their own, well below what one round sends, however many calls a part makes. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define WORLD MPI_COMM_WORLD
#define MAX_RANKS 16
#define MAX_BLOCK (MAX_RANKS * (MAX_RANKS + 1) / 2)

static int rank = 0;
static int size = 1;
static int wrong = 0;

static void expect(const char* what, int index, int got, int want) {
  if (got == want) return;
  fprintf(stderr, "collective_starts: rank %d: %s[%d] is %d, not %d\n", rank, what, index, got, want);
  ++wrong;
}

static int prev_rank(void) { return (rank + size - 1) % size; }
static int next_rank(void) { return (rank + 1) % size; }

/* The arguments of every call, made once: the blocking pass and the started one each take a copy, so that both
 * send the same (the broadcast writes over its value). */
struct Arguments {
  int roots[6]; /* bcast, reduce, gather, gatherv, scatter, scatterv */
  int value;    /* what the broadcast's root gives */
  int contribution;
  int mine;
  int one_each[MAX_RANKS];
  int rising[MAX_RANKS]; /* i + 1 */
  int at[MAX_RANKS];     /* displacements of the rising blocks */
  int bytes_at[MAX_RANKS];
  int own_rising_at[MAX_RANKS]; /* rank + 1 from each, one after the other */
  int own_rising[MAX_RANKS];
  MPI_Datatype ints[MAX_RANKS];
  int block[MAX_RANKS]; /* this rank's rising block: rank + 1 values rank * 10 + k */
  int to_each[MAX_RANKS];
  int scatter_from[MAX_RANKS];
  int scatter_v_from[MAX_BLOCK];
  int spaced_send[MAX_RANKS];
  int send[MAX_BLOCK];
  int reduce_send[MAX_BLOCK];
  /* On the line: to the rank before and to the one after. */
  int line_to[2];
  int two[2];
  int two_at[2];
  MPI_Aint two_bytes_at[2];
  MPI_Datatype two_ints[2];
};

/* What every call received, one field each, so that a pass's results can all be checked after its completions. */
struct Results {
  int bcast, reduced, all_reduced, scanned, exscanned, block_scattered, scattered;
  int gathered[MAX_RANKS], all_gathered[MAX_RANKS], all_to_all[MAX_RANKS], all_to_all_w[MAX_RANKS];
  int gathered_v[MAX_BLOCK], all_gathered_v[MAX_BLOCK], all_to_all_v[MAX_RANKS * MAX_RANKS];
  int scattered_v[MAX_RANKS];
  int reduce_scattered[MAX_RANKS];
  int neighbours[5][2];
  int matched;
};

static void make_arguments(struct Arguments* a) {
  memset(a, 0, sizeof *a);
  a->roots[0] = size - 1;
  a->roots[1] = 1 % size;
  a->roots[2] = 2 % size;
  a->roots[3] = 0;
  a->roots[4] = 1 % size;
  a->roots[5] = size - 1;
  a->value = rank == a->roots[0] ? 100 + rank : -1;
  a->contribution = rank + 1;
  a->mine = rank * 10;
  int offset = 0;
  for (int i = 0; i < size; ++i) {
    a->one_each[i] = 1;
    a->rising[i] = i + 1;
    a->at[i] = offset;
    offset += i + 1;
    a->bytes_at[i] = i * (int)sizeof(int);
    a->own_rising[i] = rank + 1;
    a->own_rising_at[i] = i * (rank + 1);
    a->ints[i] = MPI_INT;
    a->to_each[i] = rank * 100 + i;
    a->scatter_from[i] = i * 3;
    a->spaced_send[i] = rank * i;
  }
  for (int k = 0; k <= rank; ++k) a->block[k] = rank * 10 + k;
  for (int j = 0; j < size; ++j) {
    for (int k = 0; k <= j; ++k) {
      a->scatter_v_from[a->at[j] + k] = j * 10 + k;
      /* To rank j, j + 1 values rank * 100 + j: the all-to-all-v gives each rank (its rank + 1) from each. */
      a->send[a->at[j] + k] = rank * 100 + j;
    }
  }
  for (int i = 0; i < MAX_BLOCK; ++i) a->reduce_send[i] = rank + i;
  a->line_to[0] = rank * 10;
  a->line_to[1] = rank * 10 + 1;
  for (int i = 0; i < 2; ++i) {
    a->two[i] = 1;
    a->two_at[i] = i;
    a->two_bytes_at[i] = i * (MPI_Aint)sizeof(int);
    a->two_ints[i] = MPI_INT;
  }
}

static void clear(struct Results* r) {
  memset(r, 0, sizeof *r);
  r->bcast = -1;
  r->matched = -1;
}

static void check(const char* pass, const struct Results* r, const struct Arguments* a) {
  int world_sum = size * (size + 1) / 2;
  char what[64];
#define CHECK(name, index, got, want)                 \
  do {                                                \
    snprintf(what, sizeof what, "%s %s", pass, name); \
    expect(what, index, got, want);                   \
  } while (0)
  CHECK("bcast", 0, r->bcast, 100 + a->roots[0]);
  if (rank == a->roots[1]) CHECK("reduce", 0, r->reduced, world_sum);
  CHECK("allreduce", 0, r->all_reduced, size - 1);
  CHECK("scan", 0, r->scanned, (rank + 1) * (rank + 2) / 2);
  if (rank > 0) CHECK("exscan", 0, r->exscanned, rank * (rank + 1) / 2);
  CHECK("reduce_scatter_block", 0, r->block_scattered, rank * size * (size - 1) / 2);
  CHECK("scatter", 0, r->scattered, rank * 3);
  for (int i = 0; i < size; ++i) {
    if (rank == a->roots[2]) CHECK("gather", i, r->gathered[i], i * 10);
    CHECK("allgather", i, r->all_gathered[i], i);
    CHECK("alltoall", i, r->all_to_all[i], i * 100 + rank);
    CHECK("alltoallw", i, r->all_to_all_w[i], i * 100 + rank);
    for (int k = 0; k <= i; ++k) {
      if (rank == a->roots[3]) CHECK("gatherv", a->at[i] + k, r->gathered_v[a->at[i] + k], i * 10 + k);
      CHECK("allgatherv", a->at[i] + k, r->all_gathered_v[a->at[i] + k], i * 10 + k);
    }
    for (int k = 0; k <= rank; ++k) {
      CHECK("alltoallv", i * (rank + 1) + k, r->all_to_all_v[i * (rank + 1) + k], i * 100 + rank);
    }
  }
  for (int k = 0; k <= rank; ++k) {
    CHECK("scatterv", k, r->scattered_v[k], rank * 10 + k);
    /* Rank r holds the elements a->at[r] .. of the sum of every rank's rank + i. */
    CHECK("reduce_scatter", k, r->reduce_scattered[k], size * (a->at[rank] + k) + size * (size - 1) / 2);
  }
  /* On the periodic line the neighbours are the rank before and the one after; each sent its own rank, or to the
   * one before its rank * 10 and to the one after rank * 10 + 1. */
  static const char* const NEIGHBOUR_CALLS[5] = {"neighbor_allgather", "neighbor_allgatherv", "neighbor_alltoall",
                                                 "neighbor_alltoallv", "neighbor_alltoallw"};
  for (int n = 0; n < 5; ++n) {
    int gathering = n < 2;
    CHECK(NEIGHBOUR_CALLS[n], 0, r->neighbours[n][0], gathering ? prev_rank() : prev_rank() * 10 + 1);
    CHECK(NEIGHBOUR_CALLS[n], 1, r->neighbours[n][1], gathering ? next_rank() : next_rank() * 10);
  }
  CHECK("matched receive", 0, r->matched, prev_rank() * 7);
#undef CHECK
}

static void blocking_forms(const struct Arguments* in, struct Results* r, MPI_Comm line) {
  struct Arguments a = *in;
  MPI_Barrier(WORLD);
  MPI_Bcast(&a.value, 1, MPI_INT, a.roots[0], WORLD);
  r->bcast = a.value;
  MPI_Reduce(&a.contribution, &r->reduced, 1, MPI_INT, MPI_SUM, a.roots[1], WORLD);
  MPI_Allreduce(&rank, &r->all_reduced, 1, MPI_INT, MPI_MAX, WORLD);
  MPI_Gather(&a.mine, 1, MPI_INT, r->gathered, 1, MPI_INT, a.roots[2], WORLD);
  MPI_Gatherv(a.block, rank + 1, MPI_INT, r->gathered_v, a.rising, a.at, MPI_INT, a.roots[3], WORLD);
  MPI_Scatter(a.scatter_from, 1, MPI_INT, &r->scattered, 1, MPI_INT, a.roots[4], WORLD);
  MPI_Scatterv(a.scatter_v_from, a.rising, a.at, MPI_INT, r->scattered_v, rank + 1, MPI_INT, a.roots[5], WORLD);
  MPI_Allgather(&rank, 1, MPI_INT, r->all_gathered, 1, MPI_INT, WORLD);
  MPI_Allgatherv(a.block, rank + 1, MPI_INT, r->all_gathered_v, a.rising, a.at, MPI_INT, WORLD);
  MPI_Alltoall(a.to_each, 1, MPI_INT, r->all_to_all, 1, MPI_INT, WORLD);
  MPI_Alltoallv(a.send, a.rising, a.at, MPI_INT, r->all_to_all_v, a.own_rising, a.own_rising_at, MPI_INT, WORLD);
  MPI_Alltoallw(a.to_each, a.one_each, a.bytes_at, a.ints, r->all_to_all_w, a.one_each, a.bytes_at, a.ints, WORLD);
  MPI_Reduce_scatter(a.reduce_send, r->reduce_scattered, a.rising, MPI_INT, MPI_SUM, WORLD);
  MPI_Reduce_scatter_block(a.spaced_send, &r->block_scattered, 1, MPI_INT, MPI_SUM, WORLD);
  MPI_Scan(&a.contribution, &r->scanned, 1, MPI_INT, MPI_SUM, WORLD);
  MPI_Exscan(&a.contribution, &r->exscanned, 1, MPI_INT, MPI_SUM, WORLD);
  MPI_Neighbor_allgather(&rank, 1, MPI_INT, r->neighbours[0], 1, MPI_INT, line);
  MPI_Neighbor_allgatherv(&rank, 1, MPI_INT, r->neighbours[1], a.two, a.two_at, MPI_INT, line);
  MPI_Neighbor_alltoall(a.line_to, 1, MPI_INT, r->neighbours[2], 1, MPI_INT, line);
  MPI_Neighbor_alltoallv(a.line_to, a.two, a.two_at, MPI_INT, r->neighbours[3], a.two, a.two_at, MPI_INT, line);
  MPI_Neighbor_alltoallw(a.line_to, a.two, a.two_bytes_at, a.two_ints, r->neighbours[4], a.two, a.two_bytes_at,
                         a.two_ints, line);

  int sent = rank * 7;
  MPI_Request send;
  MPI_Message message;
  MPI_Isend(&sent, 1, MPI_INT, next_rank(), 5, WORLD, &send);
  MPI_Mprobe(prev_rank(), 5, WORLD, &message, MPI_STATUS_IGNORE);
  MPI_Mrecv(&r->matched, 1, MPI_INT, &message, MPI_STATUS_IGNORE);
  MPI_Wait(&send, MPI_STATUS_IGNORE);
}

/* Tests the requests until every one has completed, with MPI_Testany or MPI_Testsome, and counts the completions
 * that a test reported, which must be one per request. */
static void test_until_done(int count, MPI_Request* requests, int use_some) {
  int completed = 0;
  while (completed < count) {
    if (use_some) {
      int indices[MAX_RANKS];
      int outcount = 0;
      MPI_Testsome(count, requests, &outcount, indices, MPI_STATUSES_IGNORE);
      if (outcount != MPI_UNDEFINED) completed += outcount;
    } else {
      int index = MPI_UNDEFINED;
      int flag = 0;
      MPI_Testany(count, requests, &index, &flag, MPI_STATUS_IGNORE);
      if (flag && index != MPI_UNDEFINED) ++completed;
      if (flag && index == MPI_UNDEFINED) break;
    }
  }
  expect(use_some ? "Testsome completions" : "Testany completions", 0, completed, count);
}

static void test_one(MPI_Request* request) {
  int flag = 0;
  while (!flag) MPI_Test(request, &flag, MPI_STATUS_IGNORE);
}

static void starts(const struct Arguments* in, struct Results* r, MPI_Comm line) {
  struct Arguments a = *in;
  MPI_Request barrier;
  MPI_Ibarrier(WORLD, &barrier);
  MPI_Wait(&barrier, MPI_STATUS_IGNORE);

  MPI_Request rooted[4];
  MPI_Ibcast(&a.value, 1, MPI_INT, a.roots[0], WORLD, &rooted[0]);
  MPI_Ireduce(&a.contribution, &r->reduced, 1, MPI_INT, MPI_SUM, a.roots[1], WORLD, &rooted[1]);
  MPI_Igather(&a.mine, 1, MPI_INT, r->gathered, 1, MPI_INT, a.roots[2], WORLD, &rooted[2]);
  MPI_Igatherv(a.block, rank + 1, MPI_INT, r->gathered_v, a.rising, a.at, MPI_INT, a.roots[3], WORLD, &rooted[3]);
  MPI_Waitall(4, rooted, MPI_STATUSES_IGNORE);
  r->bcast = a.value;

  MPI_Request scatter, scatter_v;
  MPI_Iscatter(a.scatter_from, 1, MPI_INT, &r->scattered, 1, MPI_INT, a.roots[4], WORLD, &scatter);
  MPI_Iscatterv(a.scatter_v_from, a.rising, a.at, MPI_INT, r->scattered_v, rank + 1, MPI_INT, a.roots[5], WORLD,
                &scatter_v);
  test_one(&scatter);
  test_one(&scatter_v);

  MPI_Request all[6];
  MPI_Iallreduce(&rank, &r->all_reduced, 1, MPI_INT, MPI_MAX, WORLD, &all[0]);
  MPI_Iallgather(&rank, 1, MPI_INT, r->all_gathered, 1, MPI_INT, WORLD, &all[1]);
  MPI_Iallgatherv(a.block, rank + 1, MPI_INT, r->all_gathered_v, a.rising, a.at, MPI_INT, WORLD, &all[2]);
  MPI_Ialltoall(a.to_each, 1, MPI_INT, r->all_to_all, 1, MPI_INT, WORLD, &all[3]);
  MPI_Ialltoallv(a.send, a.rising, a.at, MPI_INT, r->all_to_all_v, a.own_rising, a.own_rising_at, MPI_INT, WORLD,
                 &all[4]);
  MPI_Ialltoallw(a.to_each, a.one_each, a.bytes_at, a.ints, r->all_to_all_w, a.one_each, a.bytes_at, a.ints, WORLD,
                 &all[5]);
  test_until_done(6, all, 0);

  MPI_Request reductions[4];
  MPI_Ireduce_scatter(a.reduce_send, r->reduce_scattered, a.rising, MPI_INT, MPI_SUM, WORLD, &reductions[0]);
  MPI_Ireduce_scatter_block(a.spaced_send, &r->block_scattered, 1, MPI_INT, MPI_SUM, WORLD, &reductions[1]);
  MPI_Iscan(&a.contribution, &r->scanned, 1, MPI_INT, MPI_SUM, WORLD, &reductions[2]);
  MPI_Iexscan(&a.contribution, &r->exscanned, 1, MPI_INT, MPI_SUM, WORLD, &reductions[3]);
  test_until_done(4, reductions, 1);

  /* Two by MPI_Waitany, one after the other; three by MPI_Testall. */
  MPI_Request gathers[2], exchanges[3];
  MPI_Ineighbor_allgather(&rank, 1, MPI_INT, r->neighbours[0], 1, MPI_INT, line, &gathers[0]);
  MPI_Ineighbor_allgatherv(&rank, 1, MPI_INT, r->neighbours[1], a.two, a.two_at, MPI_INT, line, &gathers[1]);
  MPI_Ineighbor_alltoall(a.line_to, 1, MPI_INT, r->neighbours[2], 1, MPI_INT, line, &exchanges[0]);
  MPI_Ineighbor_alltoallv(a.line_to, a.two, a.two_at, MPI_INT, r->neighbours[3], a.two, a.two_at, MPI_INT, line,
                          &exchanges[1]);
  MPI_Ineighbor_alltoallw(a.line_to, a.two, a.two_bytes_at, a.two_ints, r->neighbours[4], a.two, a.two_bytes_at,
                          a.two_ints, line, &exchanges[2]);
  for (int i = 0; i < 2; ++i) {
    int index = MPI_UNDEFINED;
    MPI_Waitany(2, gathers, &index, MPI_STATUS_IGNORE);
  }
  int all_done = 0;
  while (!all_done) MPI_Testall(3, exchanges, &all_done, MPI_STATUSES_IGNORE);

  int sent = rank * 7;
  MPI_Request send, receive;
  MPI_Message message;
  int found = 0;
  MPI_Isend(&sent, 1, MPI_INT, next_rank(), 5, WORLD, &send);
  while (!found) MPI_Improbe(prev_rank(), 5, WORLD, &found, &message, MPI_STATUS_IGNORE);
  MPI_Imrecv(&r->matched, 1, MPI_INT, &message, &receive);
  test_one(&receive);
  MPI_Wait(&send, MPI_STATUS_IGNORE);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(WORLD, &rank);
  MPI_Comm_size(WORLD, &size);
  /* From three ranks on, the rank before and the one after are two ranks, which the neighbour checks count on. */
  if (size < 3 || size > MAX_RANKS) {
    if (rank == 0) fprintf(stderr, "collective_starts: needs 3 to %d ranks\n", MAX_RANKS);
    MPI_Abort(WORLD, 2);
  }
  int dims[1] = {size};
  int periods[1] = {1};
  MPI_Comm line;
  MPI_Cart_create(WORLD, 1, dims, periods, 0, &line);

  struct Arguments arguments;
  make_arguments(&arguments);
  struct Results results;
  clear(&results);
  blocking_forms(&arguments, &results, line);
  check("blocking", &results, &arguments);

  struct timespec pause = {0, 400 * 1000 * 1000};
  nanosleep(&pause, NULL);

  clear(&results);
  starts(&arguments, &results, line);
  check("started", &results, &arguments);

  MPI_Comm_free(&line);
  /* Point to point, so that each collective stays made once a pass. */
  int all_wrong = wrong;
  if (rank == 0) {
    for (int i = 1; i < size; ++i) {
      int theirs = 0;
      MPI_Recv(&theirs, 1, MPI_INT, i, 9, WORLD, MPI_STATUS_IGNORE);
      all_wrong += theirs;
    }
    printf("collective_starts: %d ranks, %d results wrong\n", size, all_wrong);
  } else {
    MPI_Send(&wrong, 1, MPI_INT, 0, 9, WORLD);
  }
  MPI_Finalize();
  return all_wrong == 0 ? 0 : 1;
}
