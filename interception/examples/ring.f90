! The ring in Fortran: a token passed round the ranks three times, then a sum over the ranks and a barrier.
! Only rank 0 prints, so its output is the same on every run.
program ring
  use mpi
  implicit none
  integer :: rank, ranks, next, prev, token, round, total, ierr
  integer :: status(MPI_STATUS_SIZE)

  call MPI_Init(ierr)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
  call MPI_Comm_size(MPI_COMM_WORLD, ranks, ierr)
  next = mod(rank + 1, ranks)
  prev = mod(rank + ranks - 1, ranks)
  token = 0
  do round = 0, 2
    if (rank == 0) then
      token = 100 * round
      call MPI_Send(token, 1, MPI_INTEGER, next, round, MPI_COMM_WORLD, ierr)
      call MPI_Recv(token, 1, MPI_INTEGER, prev, round, MPI_COMM_WORLD, status, ierr)
    else
      call MPI_Recv(token, 1, MPI_INTEGER, prev, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
      token = token + 1
      call MPI_Send(token, 1, MPI_INTEGER, next, round, MPI_COMM_WORLD, ierr)
    end if
  end do
  call MPI_Allreduce(rank, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD, ierr)
  call MPI_Barrier(MPI_COMM_WORLD, ierr)
  if (rank == 0) print '(a,i0,a,i0,a,i0)', 'ring.f90: ', ranks, ' ranks, token ', token, ', sum ', total
  call MPI_Finalize(ierr)
end program ring
