! The ring of ring.f90 with the mpi_f08 module, its error codes left out: a token passed round the ranks three
! times (received from any rank, the status ignored, but on rank 0), one pass of the ranks with non-blocking calls,
! then a sum over the ranks and a barrier.
! Only rank 0 prints, so its output is the same on every run.
program ring_f08
  use mpi_f08
  implicit none
  integer :: rank, ranks, next, prev, token, round, total, passed
  type(MPI_Status) :: status
  type(MPI_Request) :: requests(2)

  call MPI_Init()
  call MPI_Comm_rank(MPI_COMM_WORLD, rank)
  call MPI_Comm_size(MPI_COMM_WORLD, ranks)
  next = mod(rank + 1, ranks)
  prev = mod(rank + ranks - 1, ranks)
  token = 0
  do round = 0, 2
    if (rank == 0) then
      token = 100 * round
      call MPI_Send(token, 1, MPI_INTEGER, next, round, MPI_COMM_WORLD)
      call MPI_Recv(token, 1, MPI_INTEGER, prev, round, MPI_COMM_WORLD, status)
    else
      call MPI_Recv(token, 1, MPI_INTEGER, MPI_ANY_SOURCE, round, MPI_COMM_WORLD, MPI_STATUS_IGNORE)
      token = token + 1
      call MPI_Send(token, 1, MPI_INTEGER, next, round, MPI_COMM_WORLD)
    end if
  end do
  call MPI_Irecv(passed, 1, MPI_INTEGER, MPI_ANY_SOURCE, 7, MPI_COMM_WORLD, requests(1))
  call MPI_Isend(rank, 1, MPI_INTEGER, next, 7, MPI_COMM_WORLD, requests(2))
  call MPI_Wait(requests(1), status)
  call MPI_Wait(requests(2), MPI_STATUS_IGNORE)
  if (passed /= prev) call MPI_Abort(MPI_COMM_WORLD, 3)
  call MPI_Allreduce(rank, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD)
  call MPI_Barrier(MPI_COMM_WORLD)
  if (rank == 0) print '(a,i0,a,i0,a,i0)', 'ring_f08.f90: ', ranks, ' ranks, token ', token, ', sum ', total
  call MPI_Finalize()
end program ring_f08
