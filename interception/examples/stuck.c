/* Ranks stuck in different places, for the receiver's view of where every rank is: ranks 0, 1 and 2 each receive
 * from the next of the three (0 from 1, 1 from 2, 2 from 0), a cycle in which nobody ever sends; every other rank
 * waits in a barrier that the three never reach. With fewer than three ranks, all of them form the cycle. The
 * functions are static, so only the program's own symbol table names them. */
#include <mpi.h>
#include <stdio.h>

#define CYCLE 3

static int __attribute__((noinline)) receive_from_next(int rank, int ring) {
  int value = rank;
  int next = (rank + 1) % ring;
  printf("stuck: rank %d waits for rank %d\n", rank, next);
  fflush(stdout);
  MPI_Recv(&value, 1, MPI_INT, next, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return value;
}

static int __attribute__((noinline)) pass_token_around(int rank, int ring) {
  int value = receive_from_next(rank, ring);
  MPI_Send(&value, 1, MPI_INT, (rank + ring - 1) % ring, 0, MPI_COMM_WORLD);
  return value;
}

static void __attribute__((noinline)) wait_for_everyone(int rank) {
  printf("stuck: rank %d waits in a barrier\n", rank);
  fflush(stdout);
  MPI_Barrier(MPI_COMM_WORLD);
  printf("stuck: rank %d passed the barrier\n", rank); /* after the call: no tail call, the frame stays */
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int ring = size < CYCLE ? size : CYCLE;
  if (rank < ring) {
    pass_token_around(rank, ring);
  } else {
    wait_for_everyone(rank);
  }
  MPI_Finalize();
  return 0;
}
