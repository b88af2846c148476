# The smallest mpi4py program: a sum over the ranks, once from a buffer and once of Python objects. The extension
# loads the MPI library into a scope of its own, so the preloaded library has to find it there. Only rank 0 prints.
from array import array

from mpi4py import MPI

comm = MPI.COMM_WORLD
total = array("i", [0])
comm.Allreduce(array("i", [comm.rank]), total, op=MPI.SUM)
objects = comm.allreduce(comm.rank)
comm.Barrier()
if comm.rank == 0:
    print(f"allreduce.py: {comm.size} ranks, sum {total[0]}, object sum {objects}", flush=True)
