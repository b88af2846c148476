/* A job that never ends and never hangs: every rank computes, then meets the others in an allreduce, from one of
 * two places in turn, forever. Snapshots a second apart find each rank somewhere else, as a rank that progresses. */
#include <mpi.h>
#include <stdio.h>

static volatile double sink;

static void __attribute__((noinline)) compute(int rank, int step) {
  double x = rank + step;
  for (long i = 0; i < 2000000; ++i) x = x * 1.0000001 + 1e-9;
  sink = x;
}

static double __attribute__((noinline)) sum_here(double value) {
  double total = 0;
  MPI_Allreduce(&value, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

static double __attribute__((noinline)) sum_there(double value) {
  double total = 0;
  MPI_Allreduce(&value, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total + 0.0 * sink;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) {
    printf("progress: running\n");
    fflush(stdout);
  }
  for (int step = 0;; ++step) {
    compute(rank, step);
    sink = (step % 2 == 0) ? sum_here(sink) : sum_there(sink);
  }
  MPI_Finalize();
  return 0;
}
