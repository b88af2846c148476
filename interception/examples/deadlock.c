/* Every rank first receives from its partner (rank 0 from 1, 1 from 0, ...), so no rank ever sends: the program
 * hangs until it is killed. A rank without a partner waits for itself. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int partner = (rank ^ 1) < size ? (rank ^ 1) : rank;
  int value = rank;
  printf("deadlock: rank %d waits for rank %d\n", rank, partner);
  fflush(stdout);
  MPI_Recv(&value, 1, MPI_INT, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Send(&value, 1, MPI_INT, partner, 0, MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
