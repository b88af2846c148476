! Partners exchange a value after a barrier: the lower rank of a pair sends first and the higher receives first;
! rank 0 then gathers every rank's value in place.
! With the argument "deadlock" every rank receives first, and the program hangs until it is killed. With
! "collective" every rank but the last enters a collective of its own (the even ones an all-to-all, the odd ones a
! split of the world) while the last goes on to the barrier, and it hangs as well.
module exchange_mod
  use mpi
  implicit none
contains
  subroutine exchange(rank, partner, receive_first)
    integer, intent(in) :: rank, partner
    logical, intent(in) :: receive_first
    integer :: value, ierr

    value = rank
    if (receive_first .or. rank > partner) then
      call MPI_Recv(value, 1, MPI_INTEGER, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
      call MPI_Send(rank, 1, MPI_INTEGER, partner, 0, MPI_COMM_WORLD, ierr)
    else
      call MPI_Send(rank, 1, MPI_INTEGER, partner, 0, MPI_COMM_WORLD, ierr)
      call MPI_Recv(value, 1, MPI_INTEGER, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
    end if
  end subroutine exchange
end module exchange_mod

program exchange_pairs
  use mpi
  use exchange_mod
  implicit none
  integer :: rank, ranks, partner, halves, ierr
  integer, allocatable :: blocks(:), received(:), values(:)
  character(len=16) :: argument
  logical :: deadlock

  call MPI_Init(ierr)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
  call MPI_Comm_size(MPI_COMM_WORLD, ranks, ierr)
  argument = ''
  if (command_argument_count() > 0) call get_command_argument(1, argument)
  deadlock = argument == 'deadlock'
  partner = ieor(rank, 1)
  if (partner >= ranks) partner = rank
  if (argument == 'collective' .and. rank < ranks - 1) then
    if (mod(rank, 2) == 0) then
      allocate(blocks(ranks), received(ranks))
      blocks = rank
      call MPI_Alltoall(blocks, 1, MPI_INTEGER, received, 1, MPI_INTEGER, MPI_COMM_WORLD, ierr)
    else
      call MPI_Comm_split(MPI_COMM_WORLD, 0, rank, halves, ierr)
    end if
  end if
  call MPI_Barrier(MPI_COMM_WORLD, ierr)
  call exchange(rank, partner, deadlock)
  allocate(values(ranks))
  values = rank
  if (rank == 0) then
    call MPI_Gather(MPI_IN_PLACE, 0, MPI_INTEGER, values(1), 1, MPI_INTEGER, 0, MPI_COMM_WORLD, ierr)
  else
    call MPI_Gather(values(1), 1, MPI_INTEGER, values(1), 1, MPI_INTEGER, 0, MPI_COMM_WORLD, ierr)
  end if
  if (rank == 0) print '(a,i0,a)', 'exchange.f90: ', ranks, ' ranks exchanged'
  call MPI_Finalize(ierr)
end program exchange_pairs
