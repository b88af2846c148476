# Every rank first receives a Python object from its partner (rank 0 from 1, 1 from 0, ...), so no rank ever sends:
# the script hangs until it is killed. A rank without a partner waits for itself.
from mpi4py import MPI

comm = MPI.COMM_WORLD
partner = comm.rank ^ 1 if (comm.rank ^ 1) < comm.size else comm.rank
print(f"deadlock.py: rank {comm.rank} waits for rank {partner}", flush=True)
value = comm.recv(source=partner, tag=0)
comm.send(value, dest=partner, tag=0)
