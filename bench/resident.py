"""The process's resident memory, as the memory benches read it."""
import ctypes
import gc

MIB = 1024 * 1024

try:
    _libc = ctypes.CDLL("libc.so.6")
except OSError:  # not glibc: the figures then include pages the allocator keeps
    _libc = None


def resident_mib():
    """The process's resident memory in MiB, after a collection and a trim of the C heap."""
    gc.collect()
    if _libc is not None:
        _libc.malloc_trim(0)
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024 / MIB
    raise RuntimeError("no VmRSS in /proc/self/status")
