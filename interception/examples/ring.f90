! The ring in Fortran: a token passed round the ranks three times (received from any rank, the status ignored, but
! on rank 0), one pass of the ranks with non-blocking calls, then a sum over the ranks and a barrier.
! Only rank 0 prints, so its output is the same on every run.
program ring
  use mpi
  implicit none
  integer :: rank, ranks, next, prev, token, round, total, passed, ierr
  integer :: status(MPI_STATUS_SIZE)
  integer :: requests(2)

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
      call MPI_Recv(token, 1, MPI_INTEGER, MPI_ANY_SOURCE, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
      token = token + 1
      call MPI_Send(token, 1, MPI_INTEGER, next, round, MPI_COMM_WORLD, ierr)
    end if
  end do
  call MPI_Irecv(passed, 1, MPI_INTEGER, MPI_ANY_SOURCE, 7, MPI_COMM_WORLD, requests(1), ierr)
  call MPI_Isend(rank, 1, MPI_INTEGER, next, 7, MPI_COMM_WORLD, requests(2), ierr)
  call MPI_Wait(requests(1), status, ierr)
  call MPI_Wait(requests(2), MPI_STATUS_IGNORE, ierr)
  if (passed /= prev) call MPI_Abort(MPI_COMM_WORLD, 3, ierr)
  call MPI_Allreduce(rank, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD, ierr)
  call MPI_Barrier(MPI_COMM_WORLD, ierr)
  if (rank == 0) print '(a,i0,a,i0,a,i0)', 'ring.f90: ', ranks, ' ranks, token ', token, ', sum ', total
  call MPI_Finalize(ierr)
end program ring
