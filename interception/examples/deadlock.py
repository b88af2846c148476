# Every rank first receives from its partner (rank 0 from 1, 1 from 0, ...), so no rank ever sends: the script
# hangs until it is killed. A rank without a partner waits for itself.
from array import array

from mpi4py import MPI

comm = MPI.COMM_WORLD
partner = comm.rank ^ 1 if (comm.rank ^ 1) < comm.size else comm.rank
value = array("i", [comm.rank])
print(f"deadlock.py: rank {comm.rank} waits for rank {partner}", flush=True)
comm.Recv([value, MPI.INT], source=partner, tag=0)
comm.Send([value, MPI.INT], dest=partner, tag=0)
