"""Runs independent readers (h5py, python-blosc2, ...) in a subprocess so that their HDF5
library never shares a process with ours. The snippet gets `args` and sets `result`, which
comes back through pickle over a pipe; both ends are our own code."""
import pickle
import subprocess
import sys
import textwrap

_RUNNER = r"""
import pickle, sys
args = pickle.loads(sys.stdin.buffer.read())
result = None
exec(compile(args.pop("__code__"), "<peer>", "exec"))
sys.stdout.buffer.write(pickle.dumps(result))
"""


def run_peer(code, **args):
    args["__code__"] = textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-c", _RUNNER], input=pickle.dumps(args),
                          capture_output=True, timeout=300)
    if proc.returncode != 0:
        raise RuntimeError("peer failed:\n" + proc.stderr.decode(errors="replace"))
    return pickle.loads(proc.stdout)


def h5py_raw_chunks(path, name="data"):
    """{chunk offset: (filter mask, raw bytes)} of a dataset, as h5py reads them."""
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f[args["name"]]
            result = {}
            for i in range(d.id.get_num_chunks()):
                info = d.id.get_chunk_info(i)
                mask, raw = d.id.read_direct_chunk(info.chunk_offset)
                result[info.chunk_offset] = (mask, bytes(raw))
    """, path=str(path), name=name)
