/* A token passed round a ring of ranks, a non-blocking exchange with both neighbours, an allreduce and a barrier.
 * Only rank 0 prints, so its output is the same on every run. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int next = (rank + 1) % size;
  int prev = (rank + size - 1) % size;

  int token = 0;
  for (int round = 0; round < 3; ++round) {
    if (rank == 0) {
      token = 100 * round;
      MPI_Send(&token, 1, MPI_INT, next, round, MPI_COMM_WORLD);
      MPI_Recv(&token, 1, MPI_INT, prev, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else {
      MPI_Recv(&token, 1, MPI_INT, prev, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      token += 1;
      MPI_Send(&token, 1, MPI_INT, next, round, MPI_COMM_WORLD);
    }
  }

  int from_prev = -1;
  int from_next = -1;
  MPI_Request requests[4];
  MPI_Irecv(&from_prev, 1, MPI_INT, prev, 7, MPI_COMM_WORLD, &requests[0]);
  MPI_Irecv(&from_next, 1, MPI_INT, next, 8, MPI_COMM_WORLD, &requests[1]);
  MPI_Isend(&rank, 1, MPI_INT, next, 7, MPI_COMM_WORLD, &requests[2]);
  MPI_Isend(&rank, 1, MPI_INT, prev, 8, MPI_COMM_WORLD, &requests[3]);
  MPI_Waitall(4, requests, MPI_STATUSES_IGNORE);

  int sum = 0;
  MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    printf("ring: %d ranks, token %d, neighbours %d and %d, sum %d\n", size, token, from_prev, from_next, sum);
  }
  MPI_Finalize();
  return 0;
}
