/* A rank that polls one pending receive with MPI_Testany and MPI_Test (MPI_STATUS_IGNORE), each `calls` times a
 * round for 5 rounds, then lets it complete: the loop of a kernel that polls its requests, with nothing else in
 * it. Rank 1 sends only when rank 0 asks, so every poll of a round fails. bench/poll_instructions counts its
 * instructions; run alone it prints the best ns a call of each round.
 *   zvmpi_poller [calls per round, default 20000000]
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const long calls = argc > 1 ? atol(argv[1]) : 20000000L;
  const int rounds = 5;
  int value = 0;
  if (rank == 0) {
    double best_any = 1e9, best_one = 1e9;
    for (int round = 0; round < rounds; ++round) {
      MPI_Request request;
      MPI_Irecv(&value, 1, MPI_INT, 1, 7, MPI_COMM_WORLD, &request);
      int index = 0, flag = 0;
      MPI_Status status;
      double start = now();
      for (long i = 0; i < calls; ++i) MPI_Testany(1, &request, &index, &flag, &status);
      double middle = now();
      for (long i = 0; i < calls; ++i) MPI_Test(&request, &flag, MPI_STATUS_IGNORE);
      double end = now();
      if (calls > 0 && (middle - start) / (double)calls < best_any) best_any = (middle - start) / (double)calls;
      if (calls > 0 && (end - middle) / (double)calls < best_one) best_one = (end - middle) / (double)calls;
      MPI_Send(&value, 1, MPI_INT, 1, 8, MPI_COMM_WORLD);
      MPI_Wait(&request, MPI_STATUS_IGNORE);
    }
    printf("failed MPI_Testany %.2f ns, failed MPI_Test %.2f ns (best round)\n", best_any * 1e9, best_one * 1e9);
  } else if (rank == 1) {
    for (int round = 0; round < rounds; ++round) {
      MPI_Recv(&value, 1, MPI_INT, 0, 8, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      MPI_Send(&value, 1, MPI_INT, 0, 7, MPI_COMM_WORLD);
    }
  }
  MPI_Finalize();
  return 0;
}
