/* Ping-pong of 8 bytes between pairs of ranks (0 with 1, 2 with 3, ...): the cost of one traced point-to-point
 * call shows as the difference between a run with the interception library preloaded and one without. Sends to
 * MPI_PROC_NULL, which return at once, show the same cost without the noise of the transport.
 * Usage: mpirun -np 4 zvmpi_pingpong [iterations] */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  long iterations = argc > 1 ? atol(argv[1]) : 200000;
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int partner = rank ^ 1;
  if (partner >= size) partner = MPI_PROC_NULL;
  double payload = 1.0;

  for (int warm = 0; warm < 2; ++warm) {
    long rounds = warm == 0 ? iterations / 10 : iterations;
    MPI_Barrier(MPI_COMM_WORLD);
    double start = MPI_Wtime();
    for (long i = 0; i < rounds; ++i) {
      if (rank % 2 == 0) {
        MPI_Send(&payload, 1, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD);
        MPI_Recv(&payload, 1, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      } else {
        MPI_Recv(&payload, 1, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(&payload, 1, MPI_DOUBLE, partner, 0, MPI_COMM_WORLD);
      }
    }
    double elapsed = MPI_Wtime() - start;
    double slowest = 0;
    MPI_Reduce(&elapsed, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (warm == 1 && rank == 0) {
      double round_trip_ns = slowest * 1e9 / (double)rounds;
      printf("pingpong: %d ranks, %ld round trips, %.0f ns per round trip, %.0f ns per call\n", size, rounds,
             round_trip_ns, round_trip_ns / 2);
    }
  }

  long null_sends = iterations * 5;
  MPI_Barrier(MPI_COMM_WORLD);
  double start = MPI_Wtime();
  for (long i = 0; i < null_sends; ++i) MPI_Send(&payload, 1, MPI_DOUBLE, MPI_PROC_NULL, 0, MPI_COMM_WORLD);
  double elapsed = MPI_Wtime() - start;
  double slowest = 0;
  MPI_Reduce(&elapsed, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  if (rank == 0) printf("null sends: %ld per rank, %.0f ns per call\n", null_sends, slowest * 1e9 / (double)null_sends);
  MPI_Finalize();
  return 0;
}
