# A token passed round a ring of ranks, three rounds, with mpi4py. Only rank 0 prints. With the argument "stuck"
# every rank first waits for the token from its left, inside a method called from a function, so that no rank ever
# sends: the records name the script's lines, outermost first, down to the receive.
import sys

from mpi4py import MPI


class Ring:
    def __init__(self, comm):
        self.comm = comm
        self.left = (comm.rank - 1) % comm.size
        self.right = (comm.rank + 1) % comm.size

    def receive(self, round):
        return self.comm.recv(source=self.left, tag=round)

    def send(self, token, round):
        self.comm.send(token, dest=self.right, tag=round)


def go_round(ring, stuck):
    token = 0
    for round in range(3):
        if ring.comm.rank == 0 and not stuck:
            ring.send(100 * round, round)
            token = ring.receive(round)
        else:
            token = ring.receive(round) + 1
            ring.send(token, round)
    return token


token = go_round(Ring(MPI.COMM_WORLD), sys.argv[1:] == ["stuck"])
if MPI.COMM_WORLD.rank == 0:
    print(f"ring.py: {MPI.COMM_WORLD.size} ranks, token {token}", flush=True)
