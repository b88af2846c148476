/* One-sided communication that hangs in MPI_Win_fence: every rank puts its rank into its next neighbour's window,
 * then rank 0 closes the epoch on that window while the others close it on a second window by mistake. No fence
 * can complete, and every rank waits in MPI_Win_fence until it is killed.
 * With "invalid", the ranks stay inside the call they got wrong instead: the even ones put to a rank the window
 * does not have, the odd ones ask for its group with nowhere to write it, and the window's error handler, which
 * the MPI library calls inside the failing call, waits for good. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void wait_for_good(MPI_Win* window, int* code, ...) {
  (void)window;
  (void)code;
  for (;;) pause();
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int invalid = argc > 1 && strcmp(argv[1], "invalid") == 0;
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int cell = -1;
  int other = -1;
  MPI_Win window;
  MPI_Win mistaken;
  MPI_Win_create(&cell, sizeof cell, sizeof cell, MPI_INFO_NULL, MPI_COMM_WORLD, &window);
  MPI_Win_create(&other, sizeof other, sizeof other, MPI_INFO_NULL, MPI_COMM_WORLD, &mistaken);
  MPI_Win_fence(0, window);
  if (invalid) {
    MPI_Errhandler waits;
    MPI_Win_create_errhandler(wait_for_good, &waits);
    MPI_Win_set_errhandler(window, waits);
    printf("fence: rank %d makes its invalid call\n", rank);
    fflush(stdout);
    if (rank % 2 == 0) {
      MPI_Put(&rank, 1, MPI_INT, size, 0, 1, MPI_INT, window);
    } else {
      MPI_Win_get_group(window, NULL);
    }
  }
  MPI_Put(&rank, 1, MPI_INT, (rank + 1) % size, 0, 1, MPI_INT, window);
  printf("fence: rank %d closes its epoch\n", rank);
  fflush(stdout);
  MPI_Win_fence(0, rank == 0 ? window : mistaken);
  MPI_Win_free(&mistaken);
  MPI_Win_free(&window);
  MPI_Finalize();
  return 0;
}
