/* MPI_THREAD_MULTIPLE: on every rank several threads exchange messages with the same thread of the partner rank
 * (rank 0 with 1, 2 with 3, ...) at the same time, each on a tag of its own. Rank 0 prints the checked total. */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>

#define THREADS 4
/* Few enough that all of a rank's calls are among the newest 100 that the library sends of a round, so that a
 * test can see every one of them. */
#define ROUNDS 20

static int rank_of_world;
static int partner;

static void* exchange(void* arg) {
  int tag = (int)(long)arg;
  long sum = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    int mine = rank_of_world * 1000 + round;
    int theirs = -1;
    MPI_Sendrecv(&mine, 1, MPI_INT, partner, tag, &theirs, 1, MPI_INT, partner, tag, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    sum += theirs;
  }
  return (void*)sum;
}

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  if (provided < MPI_THREAD_MULTIPLE) {
    printf("threads: MPI_THREAD_MULTIPLE not provided\n");
    MPI_Finalize();
    return 0;
  }
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_of_world);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  partner = (rank_of_world ^ 1) < size ? (rank_of_world ^ 1) : rank_of_world;

  pthread_t threads[THREADS];
  for (long t = 0; t < THREADS; ++t) pthread_create(&threads[t], NULL, exchange, (void*)t);
  long total = 0;
  for (int t = 0; t < THREADS; ++t) {
    void* sum = NULL;
    pthread_join(threads[t], &sum);
    total += (long)sum;
  }
  long all = 0;
  MPI_Reduce(&total, &all, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  if (rank_of_world == 0) printf("threads: %d ranks, %d threads, total %ld\n", size, THREADS, all);
  MPI_Finalize();
  return 0;
}
