"""Seeded differential cases: each seed makes a plan (file settings, one to three datasets of
random geometry, element type, filters and byte order, and a sequence of operations), and
the plan runs against the package and a NumPy model side by side, every answer compared
with the model as it comes. The file may start as one that h5py wrote with chunks that
python-blosc2 made (`make_foreign`); operations include reopening it in every mode, a second
File of the same path, and another process cutting the file short while it is open
read-only (every read must be refused until the bytes are back). Every dataset has two
objects, the first through the File `f`, the second through a second File `f2` of the path
or through `f` again (a table's always through `f2`, as a File opens a table once): each
operation goes through one of them, and the reads that check it through either, so that
what one object does the other must see. At the end the file is read
once more, open read-only, and the datasets go to an independent reader (h5py, which decodes
the compressors it lacks from the raw chunks by their filter masks: `peer_check`).

A plan is plain data, so that a failing one can be cut down (tools/fuzz.py). Every operation
draws what it does (bounds, points, values) from a generator seeded by its own number and
the state it finds, so dropping one operation leaves the others as they were. Each call on
the package is Python source run in the case's namespace: the trace of a case is a script
that does the same calls (`Case(..., trace=True)`, `script()`)."""
import base64
import inspect
import io
import math
import os
import sys
import textwrap

import numpy as np

from arborix.array import Array, CArray, EArray, Filters
from arborix.atom import Atom, BoolAtom, ComplexAtom, FloatAtom, IntAtom, StringAtom, TimeAtom, UIntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import VLArray
from atom_values import PATTERNS, patterned, records, values
from peers import run_peer
from record_fields import field, leaves
from selections import selection_mask

OTHER = "big" if sys.byteorder == "little" else "little"
ENV = ("BLOSC2_FILTER", "AX_DEFAULT_B2_BLOCKSIZE")


class Mismatch(AssertionError):
    """The package answered otherwise than the model."""


# ---- plans ------------------------------------------------------------------------------------

def _pick(rng, weights):
    """A key of `weights` (a dict of key: weight), drawn by weight."""
    keys = list(weights)
    p = np.array([weights[k] for k in keys], float)
    return keys[int(rng.choice(len(keys), p=p / p.sum()))]


ATOMS = {
    ("int", 1): 3, ("int", 2): 3, ("int", 4): 4, ("int", 8): 4, ("uint", 1): 3, ("uint", 2): 2,
    ("uint", 4): 2, ("uint", 8): 3, ("float", 2): 2, ("float", 4): 5, ("float", 8): 7,
    ("complex", 8): 3, ("complex", 16): 4, ("bool", 1): 3, ("string", 0): 5, ("time", 4): 1,
    ("time", 8): 1,
}
COMPRESSORS = {
    "none": 12, "zlib": 10, "blosc": 10, "blosc:blosclz": 3, "blosc:lz4": 5, "blosc:lz4hc": 3,
    "blosc:zlib": 2, "blosc:zstd": 4, "blosc:snappy": 2, "blosc2": 12, "blosc2:blosclz": 3,
    "blosc2:lz4": 5, "blosc2:lz4hc": 3, "blosc2:zlib": 2, "blosc2:zstd": 5, "lzo": 7, "bzip2": 6,
}
KINDS = {"carray": 45, "earray": 25, "table": 14, "vlarray": 7, "array": 9}


def _atom_plan(rng, table=False):
    kind, size = _pick(rng, ATOMS)
    if table and kind == "time":
        kind, size = "float", 8
    if kind == "string":
        size = int(rng.choice([1, 2, 3, 5, 8, 13, 40]))
    shape = []
    if rng.random() < 0.12:
        shape = [int(rng.integers(1, 4))] + ([int(rng.integers(2, 4))] if rng.random() < 0.3 else [])
    dflt = int(rng.integers(1, 2**31)) if rng.random() < 0.3 and kind != "time" else None
    return {"kind": kind, "size": size, "shape": shape, "dflt": dflt}


def _filters_plan(rng):
    lib = _pick(rng, COMPRESSORS)
    level = 0 if lib == "none" or rng.random() < 0.03 else int(rng.integers(1, 10))
    shuffle = int(rng.choice([0, 1, 2] if lib.startswith("blosc") else [0, 1], p=None))
    return [level, "zlib" if lib == "none" else lib, shuffle, bool(rng.random() < 0.15)]


def _dims(rng, rank, budget):
    dims = [int(min(60, 1 + rng.exponential(8))) for _ in range(rank)]
    while math.prod(dims) > budget:
        i = int(np.argmax(dims))
        dims[i] = max(1, dims[i] // 2)
    return dims


def _chunk(rng, n, one):
    if one:
        return max(1, n)
    r = rng.random()
    if r < 0.15:
        return 1
    if r < 0.3:
        return max(1, n)
    if r < 0.4:
        return n + int(rng.integers(1, 6))
    if r < 0.55:
        return int(rng.integers(2, 5))
    return int(rng.integers(1, max(1, n) + 1))


def _node_plan(rng, kind):
    node = {"kind": kind, "order": sys.byteorder if rng.random() < 0.8 else OTHER,
            "filters": _filters_plan(rng), "block": 0}
    if rng.random() < 0.35:
        node["block"] = int(rng.choice([8, 16, 64, 256, 1024, 4096, 32768]))
    if kind == "table":
        node["fields"] = _fields_plan(rng)
        node["chunk"] = int(rng.choice([1, 2, 3, 5, 8, 16, 50, 128]))
        node["buffer"] = int(rng.integers(1, 40))
        node["initial"] = int(rng.integers(0, 3 * node["chunk"] + 2)) if rng.random() < 0.4 else None
        return node
    node["atom"] = _atom_plan(rng)
    if kind == "vlarray":
        # The maker of these takes no Blosc2, and HDF5 no checksum of variable-length rows.
        while node["filters"][1].startswith("blosc2"):
            node["filters"] = _filters_plan(rng)
        node["filters"][3] = False
        node["chunk"] = int(rng.choice([1, 2, 4, 16, 1024]))
        return node
    if kind == "array":
        node["atom"]["shape"] = []
        rank = int(rng.choice([0, 1, 2, 3], p=[0.1, 0.4, 0.35, 0.15]))
        node["shape"] = _dims(rng, rank, 3000)
        return node
    if rng.random() < 0.01:
        # More chunks than the direct reads keep places for, read directly (no filter, or
        # B2ND chunks).
        node["shape"] = [0 if kind == "earray" else int(rng.integers(8200, 8400)), 1]
        node["chunk"] = [1, 1]
        node["atom"]["shape"] = []
        node["atom"]["kind"], node["atom"]["size"] = "int", 4
        node["filters"] = [0, "zlib", 0, False] if rng.random() < 0.5 else [1, "blosc2", 0, False]
        node["order"] = sys.byteorder
    else:
        rank = int(rng.choice([1, 2, 3, 4, 5], p=[0.3, 0.35, 0.2, 0.1, 0.05]))
        budget = int(rng.choice([64, 512, 4096, 20000], p=[0.25, 0.4, 0.3, 0.05]))
        dims = _dims(rng, rank, budget)
        one = rng.random() < 0.2
        node["chunk"] = [_chunk(rng, n, one) for n in dims]
        if kind == "earray":
            ext = int(rng.integers(0, rank))
            node["chunk"][ext] = int(rng.choice([1, 2, 3, 4, 8, 16, 33]))
            dims[ext] = 0
        elif rng.random() < 0.03:
            dims[int(rng.integers(0, rank))] = 0
        node["shape"] = dims
    return node


def _fields_plan(rng, depth=0):
    """A record description: [name, atom plan] or [name, [nested fields]]."""
    out = []
    for i in range(int(rng.integers(1, 5))):
        if depth == 0 and rng.random() < 0.1:
            out.append([f"g{i}", _fields_plan(rng, 1)])
        else:
            out.append([f"c{i}", _atom_plan(rng, table=True)])
    return out


ARRAY_OPS = {
    "read_window": 6, "read_steps": 4, "read_rows": 2, "read_coords": 2, "read_selection": 2,
    "read_whole": 2, "write_window": 5, "write_chunks": 5, "write_whole": 3, "write_steps": 3,
    "write_coords": 2, "write_selection": 2, "second": 1,
}
EARRAY_OPS = {**ARRAY_OPS, "append": 8, "truncate": 1}
TABLE_OPS = {"t_append": 6, "t_cursor": 2, "t_modify_rows": 3, "t_modify_coords": 2, "t_remove": 2,
             "t_read": 4, "t_read_coords": 2, "t_iter": 1}
VL_OPS = {"v_append": 6, "v_set": 3, "v_truncate": 1, "v_read": 3, "v_get": 2}
FILE_OPS = {"reopen": 2, "flush": 1, "cut": 0.3, "peek": 0.7}
OPS = {"carray": ARRAY_OPS, "earray": EARRAY_OPS, "array": ARRAY_OPS, "table": TABLE_OPS, "vlarray": VL_OPS}

# Datasets another writer made: h5py lays them out, python-blosc2 makes their Blosc2 chunks
# (with block shapes, codecs and Blosc2 filters of its own choosing).
FOREIGN_DTYPES = {"<i1": 2, "<i2": 2, "<i4": 3, "<i8": 3, "<u1": 2, "<u2": 2, "<u4": 2, "<u8": 2, "<f4": 4,
                  "<f8": 5, "<c8": 2, "<c16": 2, "|S5": 2, ">f8": 1, ">i4": 1}
FOREIGN_STORES = {"b2nd": 6, "frame": 2, "raw": 3, "zlib": 1}
BLOSC2_CODECS = {"blosclz": 2, "lz4": 3, "lz4hc": 1, "zlib": 1, "zstd": 2}
BLOSC2_FILTERS = {"shuffle": 6, "bitshuffle": 2, "none": 2, "delta": 1, "trunc": 1, "bytedelta": 0.3}


def _foreign_plan(rng):
    dtype = np.dtype(_pick(rng, FOREIGN_DTYPES))
    rank = int(rng.choice([1, 2, 3, 4], p=[0.2, 0.45, 0.25, 0.1]))
    dims = _dims(rng, rank, int(rng.choice([64, 512, 4096], p=[0.3, 0.4, 0.3])))
    one = rng.random() < 0.2
    chunk = [min(n, _chunk(rng, n, one)) for n in dims]  # h5py takes no chunk beyond the shape
    store = _pick(rng, FOREIGN_STORES)
    if store == "b2nd" and rank < 2:
        store = "frame"
    b2filter = _pick(rng, BLOSC2_FILTERS)
    if b2filter == "trunc" and dtype.kind != "f" or b2filter == "bytedelta" and dtype.itemsize == 1:
        b2filter = "shuffle"
    return {"kind": "foreign", "dtype": dtype.str, "shape": dims, "chunk": chunk, "store": store,
            "codec": _pick(rng, BLOSC2_CODECS), "clevel": int(rng.integers(0, 10)), "b2filter": b2filter,
            "blocks": [int(rng.integers(1, c + 1)) for c in chunk],
            "ext": int(rng.integers(rank)) if rng.random() < 0.3 else -1,
            "missing": 0.0 if rng.random() < 0.7 else float(rng.uniform(0.1, 0.7)),
            "fill": int(rng.integers(1, 2**31)) if rng.random() < 0.3 else None,
            "order": "big" if dtype.byteorder == ">" else sys.byteorder}


def _ops_of(node):
    if node["kind"] == "foreign":
        return EARRAY_OPS if node["ext"] >= 0 else ARRAY_OPS
    return OPS[node["kind"]]


def plan(seed):
    """The plan of case `seed`: plain data (lists, dicts, numbers and strings)."""
    rng = np.random.default_rng([seed, 0xF022])
    settings = {
        "driver": _pick(rng, {None: 16, "H5FD_CORE": 2, "H5FD_STDIO": 2}),
        "userblock": _pick(rng, {0: 18, 512: 1, 4096: 1}),
        "cache": _pick(rng, {"default": 6, "none": 2, "small": 2}),
        "pipeline": bool(rng.random() < 0.25),
        "threads": _pick(rng, {1: 8, 2: 1, 4: 1}),
    }
    settings["foreign"] = _pick(rng, {None: 17, "a": 2, "r": 1})
    if settings["foreign"]:
        settings["userblock"] = 0  # the file is another writer's
        nodes = [_foreign_plan(rng) for _ in range(_pick(rng, {1: 3, 2: 1}))]
        if settings["foreign"] == "a" and rng.random() < 0.3:
            nodes.append(_node_plan(rng, _pick(rng, KINDS)))
    else:
        nodes = [_node_plan(rng, _pick(rng, KINDS)) for _ in range(_pick(rng, {1: 12, 2: 3, 3: 1}))]
    ops = []
    for i, node in enumerate(nodes):
        if node["kind"] == "earray":  # a grown array, most of the time
            ops += [[i, "append", int(rng.integers(2**32))] for _ in range(int(rng.integers(0, 3)))]
    for _ in range(int(rng.integers(3, 41))):
        if rng.random() < 0.08:
            ops.append([-1, _pick(rng, FILE_OPS), int(rng.integers(2**32))])
        else:
            i = int(rng.integers(len(nodes)))
            ops.append([i, _pick(rng, _ops_of(nodes[i])), int(rng.integers(2**32))])
    # Where each dataset's second object is, and which object each operation goes through
    # (0 the first, 1 the second): drawn apart, so that everything drawn above stays as it was.
    two = np.random.default_rng([seed, 0xF022, 2])
    for node in nodes:
        node["twin"] = "f2" if node["kind"] == "table" or two.random() < 0.6 else "f"
    ops = [op + [int(two.integers(2)) if op[0] >= 0 else 0] for op in ops]
    return {"seed": seed, "settings": settings, "nodes": nodes, "ops": ops}


def describe(node):
    """A few words on a node plan: kind, element type, shape, chunk, filters, byte order."""
    twin = f" second object through {node.get('twin', 'f2')}"
    if node["kind"] == "foreign":
        n = node
        extra = (f" {n['codec']}(level={n['clevel']},{n['b2filter']}) blocks={tuple(n['blocks'])}"
                 if n["store"] in ("b2nd", "frame") else "")
        return (f"foreign {n['store']} {n['dtype']} shape={tuple(n['shape'])} chunk={tuple(n['chunk'])}{extra}"
                + (f" extdim={n['ext']}" if n["ext"] >= 0 else "")
                + (f" missing={n['missing']:.2f}" if n["missing"] else "")
                + (" fill" if n["fill"] is not None else "") + twin)
    f = node["filters"]
    lib = f[1] if f[0] else "none"
    bits = [node["kind"]]
    if "atom" in node:
        a = node["atom"]
        bits.append(f"{a['kind']}{a['size']}" + (f"x{tuple(a['shape'])}" if a["shape"] else ""))
    else:
        bits.append("record")
    if "shape" in node:
        bits.append(f"shape={tuple(node['shape'])}")
    if "chunk" in node:
        bits.append(f"chunk={tuple(node['chunk']) if isinstance(node['chunk'], list) else node['chunk']}")
    bits.append(f"{lib}(level={f[0]},shuffle={f[2]}{',fletcher32' if f[3] else ''})")
    if node["order"] != sys.byteorder:
        bits.append(node["order"])
    if node.get("block"):
        bits.append(f"block={node['block']}")
    return " ".join(bits) + twin


# ---- files cut short ---------------------------------------------------------------------------

def cut(path, n):
    """Cuts the last `n` bytes off the file, as another process would; returns them."""
    with open(path, "rb") as f:
        f.seek(-n, os.SEEK_END)
        tail = f.read()
    os.truncate(path, os.path.getsize(path) - n)
    return tail


def restore(path, tail):
    """Puts back the bytes `cut` took."""
    with open(path, "ab") as f:
        f.write(tail)


# ---- values in scripts --------------------------------------------------------------------------

def V(text):
    """The array that `encode` wrote as text."""
    return np.load(io.BytesIO(base64.b64decode(text)), allow_pickle=False)


def encode(arr):
    buf = io.BytesIO()
    np.save(buf, np.asarray(arr), allow_pickle=False)
    return base64.b64encode(buf.getvalue()).decode()


def same(got, want):
    """Whether `got` is `want` exactly: the same type and shape, and bit for bit the same
    values (a string compares up to its first NUL, as NumPy keeps it); lists item by item."""
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    got = np.asarray(got)
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if want.dtype.names:
        return all(same(field(got, p), field(want, p)) for p in leaves(want.dtype))
    if want.dtype.kind == "S":
        return np.array_equal(got, want)
    return np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()


def show(a, limit=6):
    """A short account of an array (or list of arrays) for a failure message."""
    if isinstance(a, list):
        return f"<{len(a)} rows>"
    a = np.asarray(a)
    flat = a.reshape(-1)
    return f"<{a.dtype} {a.shape}: {flat[:limit].tolist()}{'...' if flat.size > limit else ''}>"


def where_differ(got, want):
    """The first flat positions at which two arrays of one shape differ."""
    try:
        g = np.asarray(got).reshape(len(want) if want.ndim else 1, -1)
        w = want.reshape(len(want) if want.ndim else 1, -1)
        bad = [i for i in range(len(w)) if not same(g[i], w[i])]
        return f"; rows differing along the first axis: {bad[:8]}{'...' if len(bad) > 8 else ''} of {len(w)}"
    except Exception:  # noqa: BLE001 - only a hint for the message
        return ""


# ---- the run --------------------------------------------------------------------------------

def at(model, key):
    """model[key] as an array (an integer for every axis gives a NumPy scalar, whose strings
    lose their width)."""
    return np.asarray(model[key], model.dtype)


def key_text(key):
    def one(k):
        if isinstance(k, slice):
            s = "" if k.start is None else str(k.start)
            s += ":" + ("" if k.stop is None else str(k.stop))
            return s + ("" if k.step is None else f":{k.step}")
        return "..." if k is Ellipsis else str(k)
    return ", ".join(one(k) for k in key) if key else "..."


def _file_params(settings, creating):
    p = {"MAX_BLOSC_THREADS": settings["threads"]}
    if settings["driver"]:
        p["DRIVER"] = settings["driver"]
    if settings["cache"] == "none":
        p["CHUNK_CACHE_SIZE"] = 0
    elif settings["cache"] == "small":
        p.update(CHUNK_CACHE_SIZE=4096, CHUNK_CACHE_NELMTS=7)
    if creating and settings["userblock"]:
        p["USER_BLOCK_SIZE"] = settings["userblock"]
    return p


def make_atom(plan):
    """(atom, its source text) of an atom plan."""
    kind, size, shape = plan["kind"], plan["size"], tuple(plan["shape"])
    cls = {"int": IntAtom, "uint": UIntAtom, "float": FloatAtom, "complex": ComplexAtom,
           "time": TimeAtom, "string": StringAtom, "bool": BoolAtom}[kind]
    args = [] if kind == "bool" else [size]
    atom = cls(*args, shape=shape)
    if plan["dflt"] is not None:
        d = values(np.random.default_rng(plan["dflt"]), atom, ())
        if d.dtype.kind in "fc":
            # Written as source text: no NaN, no infinity. And a default of -0.0 is false,
            # which asks for no fill value at all: HDF5's zeros.
            d[~np.isfinite(d)] = 1
            d[d == 0] = 0
        atom = cls(*args, shape=shape, dflt=d.tolist())
    text = f"{cls.__name__}({', '.join(map(repr, args))}{', ' if args else ''}shape={shape!r}"
    text += f", dflt={atom.dflt.tolist()!r})" if plan["dflt"] is not None else ")"
    return atom, text


def record_dtype(fields):
    """The record dtype of a fields plan."""
    out = []
    for name, sub in fields:
        if isinstance(sub, list):
            out.append((name, record_dtype(sub)))
        else:
            out.append((name, make_atom({**sub, "dflt": None})[0].dtype))
    return np.dtype(out)


class Node:
    """One dataset of a case: its plan, its model and what reads and writes need of it."""

    def __init__(self, index, plan):
        self.index, self.plan, self.kind = index, plan, plan["kind"]
        self.name = f"n{index}"
        # Its two objects, and the one the operation under way goes through.
        self.objects = [self.name, self.name + "b"]
        self.twin = plan.get("twin", "f2")  # the File of the second
        self.via = self.name
        if self.kind == "foreign":
            self.cls = EArray if plan["ext"] >= 0 else CArray
            dtype = np.dtype(plan["dtype"]).newbyteorder("=")
            self.atom = Atom.from_dtype(dtype, dflt=foreign_fill(plan))
            self.model = None  # what the other writer wrote
            self.extdim = plan["ext"]
            self.maindim = max(self.extdim, 0)
            return
        self.cls = {"carray": CArray, "earray": EArray, "array": Array, "table": Table, "vlarray": VLArray}[self.kind]
        f = plan["filters"]
        self.filters = Filters(f[0], f[1], f[2], f[3])
        if self.kind == "table":
            self.dtype = record_dtype(plan["fields"])
            self.model = np.zeros(0, self.dtype)
            self.atom = None
        else:
            self.atom, self.atom_text = make_atom(plan["atom"])
            if self.kind == "vlarray":
                self.model = []
            elif self.kind == "array":
                self.model = None  # made with the array
            else:
                shape = tuple(plan["shape"]) + self.atom.shape
                self.model = np.full(shape, self.atom.dflt, self.atom.dtype.base)
        self.extdim = plan["shape"].index(0) if self.kind == "earray" else -1
        self.maindim = max(self.extdim, 0)

    @property
    def dims(self):
        return self.model.shape[:self.model.ndim - len(self.atom.shape)]

    @property
    def timed(self):
        if self.kind in ("table", "foreign"):
            return False
        return self.atom.kind == "time"


class Case:
    """A plan run in `directory`. `trace` keeps the calls made, for `script()`."""

    def __init__(self, plan, directory, trace=False, foreign=None):
        self.plan = plan
        self.foreign = foreign  # {name: what the other writer's datasets hold}
        self.settings = plan["settings"]
        self.path = os.path.join(directory, f"case{plan['seed']}.h5")
        self.lines = [] if trace else None
        self.sink = None  # a file the trace also goes to, line by line (a crash loses nothing)
        self.ns = {"np": np, "File": File, "Filters": Filters, "CArray": CArray, "EArray": EArray,
                   "Array": Array, "Table": Table, "VLArray": VLArray, "IntAtom": IntAtom,
                   "UIntAtom": UIntAtom, "FloatAtom": FloatAtom, "ComplexAtom": ComplexAtom,
                   "BoolAtom": BoolAtom, "StringAtom": StringAtom, "TimeAtom": TimeAtom,
                   "HDF5ExtError": HDF5ExtError, "os": os, "path": self.path, "dtype": np.dtype,
                   "cut": cut, "restore": restore}
        self.cut_short = False  # the file is cut short: every read must be refused
        self.cuts = 0  # how many times it was
        self.nodes = [Node(i, p) for i, p in enumerate(plan["nodes"])]
        self.mode = "w"
        self.step = -1
        self.what = "setting up"
        self.last = ""  # the statement run last

    # ---- statements ---------------------------------------------------------------------
    def _emit(self, line):
        self.lines.append(line)
        if self.sink is not None:
            self.sink.write(line + "\n")
            self.sink.flush()

    def _data(self, data):
        for name, value in data.items():
            self.ns[name] = value
            if self.lines is not None:
                self._emit(f"{name} = V({encode(value)!r})")

    def do(self, src, **data):
        """Runs `src` with `data` bound to names."""
        self._data(data)
        if self.lines is not None:
            self._emit(src)
        self.last = src
        exec(src, self.ns)

    def check(self, expr, want, **data):
        """Evaluates `expr` and compares what it gives with `want` (while the file is cut
        short: checks that it is refused)."""
        if self.cut_short:
            return self.refused(expr, cut=True, **data)
        self._data(data)
        if self.lines is not None:
            name = f"want{len(self.lines)}"
            if isinstance(want, list):
                self._emit(f"{name} = [" + ", ".join(f"V({encode(w)!r})" for w in want) + "]")
            else:
                self._emit(f"{name} = V({encode(want)!r})")
            self._emit(f"check({expr}, {name})")
        self.last = expr
        got = eval(expr, self.ns)
        if not same(got, want):
            extra = where_differ(got, want) if isinstance(want, np.ndarray) else ""
            raise Mismatch(f"{expr} gives {show(got)}, the model {show(want)}{extra}")

    def refused(self, src, cut=False, **data):
        """Runs `src`, which must raise HDF5ExtError: the one of a file cut short with `cut`,
        else any (a write to a file open read-only)."""
        self._data(data)
        if self.lines is not None:
            self._emit(f"refused({src!r}{', cut=True' if cut else ''})")
        self.last = src
        why = "of a file cut short" if cut else "in a file open read-only"
        try:
            exec(src, self.ns)
        except HDF5ExtError as e:
            if not cut or "cut short" in str(e):
                return
            raise Mismatch(f"{src} {why}: {str(e)[:200]!r}, not the cut-short error") from None
        raise Mismatch(f"{src} {why}: no error")

    def script(self):
        """A script that repeats the calls made so far, with the checks."""
        return self.head() + "\n".join(self.lines) + "\n"

    def head(self):
        """The start of the script: imports, the helpers its checks use (this module's own),
        and checks that end the script with a word on what went wrong."""
        shared = "\n\n".join(inspect.getsource(f) for f in (V, leaves, field, same, cut, restore))
        return textwrap.dedent("""\
            import base64, io, os, sys
            import numpy as np
            from numpy import dtype
            from arborix.array import Array, CArray, EArray, Filters
            from arborix.atom import BoolAtom, ComplexAtom, FloatAtom, IntAtom, StringAtom, TimeAtom, UIntAtom
            from arborix.exceptions import HDF5ExtError
            from arborix.node import File
            from arborix.table import Table
            from arborix.vlarray import VLArray


            """) + shared + textwrap.dedent("""\


            def check(got, want):
                if not same(got, want):
                    sys.exit(f"WRONG: got {got!r}, expected {want!r}")


            def refused(src, cut=False):
                try:
                    exec(src, globals())
                except HDF5ExtError as e:
                    if not cut or "cut short" in str(e):
                        return
                    sys.exit(f"WRONG: {src} of a file cut short raised {e}")
                sys.exit(f"WRONG: {src} raised nothing " + ("in a file cut short" if cut else "in a file open read-only"))


            """) + f"path = {os.path.basename(self.path)!r}\n"

    # ---- the whole case -----------------------------------------------------------------
    def run(self):
        """Runs the plan; returns what the independent reader should find in the file."""
        if self.sink is not None:
            self.sink.write(self.head())
        try:
            for name in ENV:
                self.do(f"os.environ.pop({name!r}, None)")
            if self.settings["pipeline"]:
                self.do("os.environ['BLOSC2_FILTER'] = '1'")
            mode = self.settings.get("foreign")
            if mode:
                if self.lines is not None:
                    with open(self.path, "rb") as made:
                        image = base64.b64encode(made.read()).decode()
                    self._emit(f"# the file as h5py and python-blosc2 wrote it\n"
                               f"open(path, 'wb').write(base64.b64decode({image!r}))")
                self.open(mode)
            else:
                self.open("w")
            for node in self.nodes:
                self.what = f"creating {node.name}"
                if node.kind == "foreign":
                    node.model = self.foreign[node.name].astype(node.atom.dtype)
                    self.do(f"{node.name} = {node.cls.__name__}(f.root, {node.name!r})")
                else:
                    self.create(node)
                self.open_second(node)
            for self.step, (i, op, seed, *who) in enumerate(self.plan["ops"]):
                rng = np.random.default_rng([seed, self.step])
                if i < 0:
                    self.what = op
                    getattr(self, "op_" + op)(rng)
                    continue
                node = self.nodes[i]
                node.via = node.objects[who[0] if who else 0]
                self.what = f"{op} on {node.via}"
                getattr(self, "op_" + op)(rng, node)
                node.via = node.name
            self.step = len(self.plan["ops"])
            self.what = "final reads, the file open read-only"
            self.reopen("r")
            for node in self.nodes:
                for node.via in node.objects:
                    self.check_whole(node)
                node.via = node.name
            self.do("f2.close()\nf.close()")
            if self.lines is not None:
                self._emit("print('ok')")
        finally:
            if self.cut_short:  # the bytes go back, for whoever looks at the file next
                restore(self.path, self.ns["tail"])
            for name in ("g", "f2", "f"):
                f = self.ns.get(name)
                if f is not None and f.isopen:
                    try:
                        f.close()
                    except Exception:  # noqa: BLE001 - the failure under way is the one to report
                        pass
            for name in ENV:
                os.environ.pop(name, None)
        return [self.expectation(node) for node in self.nodes]

    def open(self, mode):
        """The File `f` in `mode`, and the second File `f2` of the path (for writing when `f`
        is)."""
        params = _file_params(self.settings, mode == "w")
        self.do(f"f = File(path, {mode!r}{''.join(f', {k}={v!r}' for k, v in params.items())})")
        self.mode = mode
        params = _file_params(self.settings, False)
        second = "r" if mode == "r" else "a"
        self.do(f"f2 = File(path, {second!r}{''.join(f', {k}={v!r}' for k, v in params.items())})")

    def open_second(self, node):
        """The second object of the dataset, through its File."""
        self.do(f"{node.name}b = {node.cls.__name__}({node.twin}.root, {node.name!r})")

    def reopen(self, mode):
        self.do("f2.close()\nf.close()")
        self.open(mode)
        for node in self.nodes:
            self.do(f"{node.name} = {node.cls.__name__}(f.root, {node.name!r})")
            self.open_second(node)

    def create(self, node):
        p, name = node.plan, node.name
        self.do(f"os.environ['AX_DEFAULT_B2_BLOCKSIZE'] = {str(p['block'])!r}")
        common = f"filters={node.filters!r}, byteorder={p['order']!r}"
        rng = np.random.default_rng([self.plan["seed"], node.index, 7])
        if node.kind in ("carray", "earray"):
            self.do(f"{name} = {node.cls.__name__}(f.root, {name!r}, {node.atom_text}, {tuple(p['shape'])!r}, "
                    f"chunkshape={tuple(p['chunk'])!r}, {common})")
        elif node.kind == "array":
            node.model = patterned(rng, node.atom, p["shape"], _pick(rng, PATTERNS))
            obj = node.model.astype(node.model.dtype.newbyteorder(">" if p["order"] == "big" else "<"))
            atom = ", atom=TimeAtom(8)" if node.atom.type == "time64" else ""
            self.do(f"{name} = Array(f.root, {name!r}, obj{atom})", obj=obj)
        elif node.kind == "vlarray":
            self.do(f"{name} = VLArray(f.root, {name!r}, {node.atom_text}, chunkshape=({p['chunk']},), {common})")
        else:
            first = None
            if p["initial"] is not None:
                first = records(rng, node.dtype, p["initial"], _pick(rng, PATTERNS))
                node.model = first.copy()
            self.do(f"{name} = Table(f.root, {name!r}, {node.dtype!r}, chunkshape={p['chunk']}, "
                    f"nrowsinbuf={p['buffer']}, {common}" + (", obj=first)" if first is not None else ")"),
                    **({"first": first} if first is not None else {}))
        if rng.random() < 0.3:
            self.check_whole(node)

    # ---- file operations ------------------------------------------------------------------
    def op_reopen(self, rng):
        mode = _pick(rng, {"r": 2, "a": 1, "r+": 1})
        self.reopen(mode)
        for node in self.nodes:
            if rng.random() < 0.5:
                self.check_any(rng, node)

    def op_cut(self, rng):
        """Another process cuts the file short while it is open read-only (through sec2, whose
        reads see the file as it is now): every read is refused until the bytes are back."""
        if self.settings["driver"] is not None:
            return
        if self.mode != "r":
            self.reopen("r")
        if self.settings.get("nocut"):  # the same reads, of the whole file: what a cut changes
            for node in self.nodes:
                self.check_any(rng, node)
            return
        self.cuts += 1
        size = os.path.getsize(self.path)
        n = 4096 if size > 16384 and rng.random() < 0.5 else 1
        self.do(f"tail = cut(path, {n})")
        self.cut_short = True
        for node in self.nodes:
            held = len(node.model) if isinstance(node.model, list) else node.model.size
            if held:  # a read of nothing reads no file
                self.check_whole(node)
        self.cut_short = False
        self.do("restore(path, tail)")
        self.what = "cut: reads once the bytes are back"
        for node in self.nodes:
            self.check_any(rng, node)

    def op_peek(self, rng):
        """A second File of the same path, open read-only beside the first (HDF5 shares the
        file), reads a dataset whole, and closes."""
        node = self.nodes[int(rng.integers(len(self.nodes)))]
        self.what = f"peek on {node.name}"
        params = _file_params(self.settings, False)
        self.do(f"g = File(path, 'r'{''.join(f', {k}={v!r}' for k, v in params.items())})\n"
                f"peek = {node.cls.__name__}(g.root, {node.name!r})")
        self.check_whole(node, "peek")
        self.do("g.close()")

    def op_flush(self, rng):
        if self.mode != "r":
            self.do("f.flush()\nf2.flush()")

    # ---- checks -------------------------------------------------------------------------------
    def check_whole(self, node, name=None):
        """Reads the dataset of `node` whole (through `name`, another object of it, if given,
        else the object the operation goes through): a table, rows of variable length and a
        scalar by read(), the others through a key."""
        name = name or node.via
        whole = node.kind in ("table", "vlarray") or node.model.ndim == 0
        self.check(f"{name}.read()" if whole else f"{name}[...]", node.model)

    def check_any(self, rng, node):
        """One read of any kind, or the whole, through either object of the dataset."""
        node.via = node.objects[int(rng.integers(2))]
        ops = {"table": ["t_read", "t_read_coords", "t_iter"], "vlarray": ["v_read", "v_get"]}.get(
            node.kind, ["read_window", "read_steps", "read_rows", "read_coords", "read_selection"])
        if rng.random() < 0.3:
            self.check_whole(node)
        else:
            getattr(self, "op_" + ops[int(rng.integers(len(ops)))])(rng, node)

    def writable(self, node, src, count, **data):
        """False (having checked that the write is refused) in a file open read-only."""
        if self.mode != "r":
            return True
        if count and node.kind in ("carray", "earray", "array"):
            self.refused(src, **data)
        return False

    # ---- array geometry -------------------------------------------------------------------------
    @staticmethod
    def box(rng, dims):
        key = []
        for n in dims:
            if rng.random() < 0.2:
                key.append(slice(0, n))
            else:
                a = int(rng.integers(0, n + 1))
                key.append(slice(a, int(rng.integers(a, n + 1))))
        return tuple(key)

    @staticmethod
    def chunk_box(rng, dims, chunk):
        """Whole chunks (cut at the edges): one to three along each axis."""
        key = []
        for n, c in zip(dims, chunk):
            count = -(-n // c)
            if count == 0:
                key.append(slice(0, 0))
                continue
            first = int(rng.integers(0, count))
            last = min(count, first + int(rng.integers(1, 4)))
            key.append(slice(first * c, min(n, last * c)))
        return tuple(key)

    @staticmethod
    def stepped(rng, dims):
        key = []
        for n in dims:
            r = rng.random()
            if n and r < 0.25:
                key.append(int(rng.integers(-n, n)))
                continue
            def bound():
                x = rng.random()
                return None if x < 0.2 else int(-rng.integers(1, n + 2)) if x < 0.3 else int(rng.integers(0, n + 2))
            key.append(slice(bound(), bound(), None if rng.random() < 0.3 else int(rng.integers(1, 5))))
        return tuple(key)

    @staticmethod
    def points(rng, dims, unique):
        if 0 in dims or not dims:
            return np.empty((0, len(dims)), "i8")
        n = int(rng.integers(0, 9))
        pts = np.stack([rng.integers(0, d, n) for d in dims], axis=1).astype("i8")
        if unique:
            pts = np.unique(pts, axis=0)
            pts = pts[rng.permutation(len(pts))]
        return pts

    @staticmethod
    def selection(rng, dims):
        steps = []
        for _ in range(int(rng.integers(0, 4))):
            axis = int(rng.integers(len(dims)))
            n = dims[axis]
            step = int(rng.integers(1, 4))
            start = int(rng.integers(n))
            count = int(rng.integers(0, (n - 1 - start) // step + 2))
            steps.append((start, count, step, axis, "AND" if rng.random() < 0.5 else "NOTB"))
        return steps

    def new_values(self, rng, node, shape):
        return patterned(rng, node.atom, shape, _pick(rng, PATTERNS))

    # ---- array reads ----------------------------------------------------------------------------
    def op_read_window(self, rng, node):
        if not node.dims:
            return self.check_whole(node)
        key = self.box(rng, node.dims)
        self.check(f"{node.via}[{key_text(key)}]", at(node.model, key))

    def op_read_steps(self, rng, node):
        if not node.dims:
            return self.check_whole(node)
        key = self.stepped(rng, node.dims)
        self.check(f"{node.via}[{key_text(key)}]", at(node.model, key))

    def op_read_rows(self, rng, node):
        if not node.dims:
            return self.check_whole(node)
        n = node.dims[node.maindim]
        start = None if rng.random() < 0.2 else int(rng.integers(0, n + 2))
        stop = None if rng.random() < 0.2 else int(rng.integers(0, n + 2))
        step = None if rng.random() < 0.4 else int(rng.integers(1, 5))
        want = node.model[(slice(None),) * node.maindim + (slice(start, stop, step),)]
        self.check(f"{node.via}.read({start}, {stop}, {step})", want)

    def op_read_coords(self, rng, node):
        if not node.dims:
            return self.check_whole(node)
        pts = self.points(rng, node.dims, False)
        self.check(f"{node.via}.read_coordinates(pts)", node.model[tuple(pts.T)], pts=pts)

    def op_read_selection(self, rng, node):
        if not node.dims or 0 in node.dims:
            return self.check_whole(node)
        steps = self.selection(rng, node.dims)
        self.check(f"{node.via}.read_selection({steps!r})", node.model[selection_mask(node.dims, steps)])

    def op_read_whole(self, rng, node):
        if node.dims and rng.random() < 0.3:
            self.check(f"{node.via}.read()", node.model)
        else:
            self.check_whole(node)

    def op_second(self, rng, node):
        """A second object of the same dataset, open beside the first."""
        self.do(f"second = {node.cls.__name__}(f.root, {node.name!r})")
        self.check("second[...]" if node.dims else "second.read()", node.model)
        self.do("second.close()")

    # ---- array writes -----------------------------------------------------------------------------
    def _write_key(self, rng, node, key):
        target = node.model[key]
        shape = target.shape[:target.ndim - len(node.atom.shape)]
        v = self.new_values(rng, node, shape)
        if rng.random() < 0.05:
            v = v.reshape((-1,) + node.atom.shape)[0] if v.size else v  # one value for all
        src = f"{node.via}[{key_text(key)}] = v"
        if not self.writable(node, src, target.size, v=v):
            return
        self.do(src, v=v)
        node.model[key] = v
        self.check_any(rng, node)

    def op_write_window(self, rng, node):
        if node.dims:
            self._write_key(rng, node, self.box(rng, node.dims))

    def op_write_chunks(self, rng, node):
        if node.dims and node.kind != "array":
            self._write_key(rng, node, self.chunk_box(rng, node.dims, node.plan["chunk"]))

    def op_write_whole(self, rng, node):
        if node.dims:
            self._write_key(rng, node, (Ellipsis,))

    def op_write_steps(self, rng, node):
        if node.dims:
            self._write_key(rng, node, self.stepped(rng, node.dims))

    def op_write_coords(self, rng, node):
        if not node.dims:
            return
        pts = self.points(rng, node.dims, True)
        v = self.new_values(rng, node, (len(pts),))
        src = f"{node.via}.write_coordinates(pts, v)"
        if not self.writable(node, src, len(pts), pts=pts, v=v):
            return
        self.do(src, pts=pts, v=v)
        node.model[tuple(pts.T)] = v
        self.check_any(rng, node)

    def op_write_selection(self, rng, node):
        if not node.dims or 0 in node.dims:
            return
        steps = self.selection(rng, node.dims)
        keep = selection_mask(node.dims, steps)
        v = self.new_values(rng, node, (int(keep.sum()),))
        src = f"{node.via}.write_selection({steps!r}, v)"
        if not self.writable(node, src, int(keep.sum()), v=v):
            return
        self.do(src, v=v)
        node.model[keep] = v
        self.check_any(rng, node)

    def op_append(self, rng, node):
        c = node.plan["chunk"][node.extdim]
        r = rng.random()
        n = (0 if r < 0.05 else int(rng.integers(1, c + 1)) if r < 0.45
             else c * int(rng.integers(1, 4)) if r < 0.7 else int(rng.integers(c, 4 * c + 2)))
        shape = list(node.dims)
        shape[node.extdim] = n
        v = self.new_values(rng, node, shape)
        src = f"{node.via}.append(v)"
        if not self.writable(node, src, v.size, v=v):
            return
        self.do(src, v=v)
        node.model = np.concatenate([node.model, v], axis=node.extdim)
        self.check_any(rng, node)

    def op_truncate(self, rng, node):
        n = node.dims[node.maindim]
        size = int(rng.integers(0, n + 1)) if rng.random() < 0.7 else n + int(rng.integers(1, 8))
        src = f"{node.via}._g_truncate({size})"
        if not self.writable(node, src, 1):
            return
        self.do(src)
        if size <= n:
            node.model = node.model[(slice(None),) * node.maindim + (slice(0, size),)].copy()
        else:
            shape = list(node.model.shape)
            shape[node.maindim] = size - n
            node.model = np.concatenate([node.model, np.full(shape, node.atom.dflt, node.model.dtype)],
                                        axis=node.maindim)
        self.check_any(rng, node)

    # ---- tables ----------------------------------------------------------------------------------
    def new_rows(self, rng, node, n):
        return records(rng, node.dtype, n, _pick(rng, PATTERNS))

    def op_t_append(self, rng, node):
        if self.mode == "r":
            return
        c = node.plan["chunk"]
        v = self.new_rows(rng, node, int(rng.integers(0, 3 * c + 2)) if rng.random() < 0.7
                          else c * int(rng.integers(1, 4)))
        self.do(f"{node.via}.append(v)", v=v)
        node.model = np.concatenate([node.model, v])
        self.check_whole(node)

    def op_t_cursor(self, rng, node):
        if self.mode == "r":
            return
        v = self.new_rows(rng, node, int(rng.integers(1, 2 * node.plan["buffer"] + 2)))
        self.do(f"row = {node.via}.row\n"
                "for rec in v:\n"
                "    for name in v.dtype.names:\n"
                "        row[name] = rec[name]\n"
                "    row.append()\n"
                f"{node.via}.flush_rows()", v=v)
        node.model = np.concatenate([node.model, v])
        self.check_whole(node)

    def op_t_modify_rows(self, rng, node):
        n = len(node.model)
        if self.mode == "r":
            return
        start = int(rng.integers(0, n + 1))
        stop, step = int(rng.integers(start, n + 4)), int(rng.integers(1, 4))
        at = list(range(start, min(stop, n), step))
        v = self.new_rows(rng, node, int(rng.integers(0, len(at) + 1)) if rng.random() < 0.2 else len(at))
        self.do(f"{node.via}.modify_rows({start}, {stop}, {step}, v)", v=v)
        node.model[at[:len(v)]] = v
        self.check_whole(node)

    def op_t_modify_coords(self, rng, node):
        n = len(node.model)
        if self.mode == "r":
            return
        at = rng.permutation(n)[:int(rng.integers(0, min(n, 20) + 1))].astype("i8")
        v = self.new_rows(rng, node, len(at))
        self.do(f"{node.via}.modify_coordinates(at, v)", at=at, v=v)
        node.model[at] = v
        self.check_whole(node)

    def op_t_remove(self, rng, node):
        n = len(node.model)
        if self.mode == "r" or n == 0:
            return
        if rng.random() < 0.6 or n < 2:
            start = int(rng.integers(0, n + 1))
            stop, step = int(rng.integers(start, min(n, start + 3 * node.plan["chunk"]) + 1)), 1
        else:
            step = int(rng.integers(2, 5))
            start = int(rng.integers(0, n))
            stop = start + int(rng.integers(min(1, (n - start) // step), (n - start) // step + 1)) * step
        at = list(range(start, stop, step))
        self.check(f"{node.via}.remove_rows({start}, {stop}, {step})", np.asarray(len(at)))
        node.model = np.delete(node.model, at)
        self.check_whole(node)

    def op_t_read(self, rng, node):
        n = len(node.model)
        start = int(rng.integers(0, n + 2))
        stop = None if rng.random() < 0.2 else int(rng.integers(0, n + 3))
        end = n if stop is None else min(stop, n)
        self.check(f"{node.via}.read({start}, {stop})", node.model[min(start, end):end])

    def op_t_read_coords(self, rng, node):
        n = len(node.model)
        at = rng.integers(0, n, int(rng.integers(0, 12))).astype("i8") if n else np.empty(0, "i8")
        self.check(f"{node.via}.read_coordinates(at)", node.model[at], at=at)

    def op_t_iter(self, rng, node):
        n = len(node.model)
        start = int(rng.integers(0, n + 1))
        stop, step = int(rng.integers(start, n + 3)), int(rng.integers(1, 4))
        self.check(f"np.array([r.fetch_all_fields() for r in {node.via}.iterrows({start}, {stop}, {step})], "
                   f"{node.via}.dtype).reshape(-1)", node.model[start:stop:step])

    # ---- arrays of variable-length rows --------------------------------------------------
    def v_row(self, rng, node):
        n = int(rng.integers(0, 4)) if rng.random() < 0.5 else int(rng.integers(0, 300))
        return self.new_values(rng, node, (n,))

    def op_v_append(self, rng, node):
        if self.mode == "r":
            return
        v = self.v_row(rng, node)
        self.do(f"{node.via}.append(v)", v=v)
        node.model.append(v)
        self.check_whole(node)

    def op_v_set(self, rng, node):
        if self.mode == "r" or not node.model:
            return
        i = int(rng.integers(-len(node.model), len(node.model)))
        v = self.v_row(rng, node)
        self.do(f"{node.via}[{i}] = v", v=v)
        node.model[i] = v
        self.check_whole(node)

    def op_v_truncate(self, rng, node):
        if self.mode == "r":
            return
        n = len(node.model)
        size = int(rng.integers(0, n + 1)) if rng.random() < 0.7 else n + int(rng.integers(1, 4))
        self.do(f"{node.via}.truncate({size})")
        empty = np.zeros((0,) + node.atom.shape, node.atom.dtype.base)
        node.model = node.model[:size] + [empty] * (size - n)
        self.check_whole(node)

    def op_v_read(self, rng, node):
        n = len(node.model)
        start = None if rng.random() < 0.2 else int(rng.integers(0, n + 2))
        stop = None if rng.random() < 0.2 else int(rng.integers(0, n + 2))
        step = None if rng.random() < 0.5 else int(rng.integers(1, 4))
        self.check(f"{node.via}.read({start}, {stop}, {step})", node.model[slice(start, stop, step)])

    def op_v_get(self, rng, node):
        if not node.model:
            return self.check_whole(node)
        i = int(rng.integers(-len(node.model), len(node.model)))
        self.check(f"{node.via}[{i}]", node.model[i])

    # ---- what the independent reader should find ------------------------------------------
    def expectation(self, node):
        if node.kind == "foreign":
            return {"path": self.path, "name": node.name, "kind": node.kind, "want": node.model, "peer": True}
        f = node.plan["filters"]
        peer = not node.timed
        if node.kind == "vlarray":
            # h5py reads sequences only through its own filters, and those of the other byte
            # order wrongly.
            peer = peer and node.plan["order"] == sys.byteorder and (f[0] == 0 or f[1] == "zlib")
        return {"path": self.path, "name": node.name, "kind": node.kind, "want": node.model, "peer": peer}


# ---- files another writer made ----------------------------------------------------------------

def foreign_fill(node):
    """The fill value of a foreign dataset plan (None: HDF5's zeros)."""
    if node["fill"] is None:
        return None
    atom = Atom.from_dtype(np.dtype(node["dtype"]).newbyteorder("="))
    v = values(np.random.default_rng(node["fill"]), atom, ())
    if v.dtype.kind in "fc":
        v[~np.isfinite(v)] = 1
    return v[()]


_WRITER = r"""
import math
import blosc2, h5py, numpy as np

CODECS = {"blosclz": 0, "lz4": 1, "lz4hc": 2, "zlib": 4, "zstd": 5}
FILTERS = {"none": 0, "shuffle": 1, "bitshuffle": 2, "delta": 3, "trunc": 4, "bytedelta": 35}


def write(f, d):
    # (A pickled array comes back in the machine's byte order: the stored one is named apart.)
    data, chunk, store = d["data"].astype(d["dtype"]), tuple(d["chunk"]), d["store"]
    dt, shape, rank = data.dtype, data.shape, data.ndim
    kw = {"shape": shape, "dtype": dt, "chunks": chunk,
          "maxshape": tuple(None if i == d["ext"] else n for i, n in enumerate(shape))}
    if d["fill"] is not None:
        kw["fillvalue"] = d["fill"]
    model = np.zeros(shape, dt)
    if d["fill"] is not None:
        model[...] = d["fill"]
    cp = {"codec": blosc2.Codec(CODECS[d["codec"]]), "clevel": d["clevel"], "typesize": dt.itemsize,
          "filters": [blosc2.Filter(FILTERS[d["b2filter"]])], "filters_meta": [12 if d["b2filter"] == "trunc" else 0]}
    if store in ("b2nd", "frame"):
        shuffle = {"shuffle": 1, "bitshuffle": 2}.get(d["b2filter"], 0)
        cd = [1, 0, dt.itemsize, dt.itemsize * math.prod(chunk) % 2**32, d["clevel"], shuffle, CODECS[d["codec"]]]
        if store == "b2nd":
            cd += [rank, *chunk]
        ds = f.create_dataset(d["name"], compression=32026, compression_opts=tuple(cd),
                              allow_unknown_filter=True, **kw)
    elif store == "zlib":
        ds = f.create_dataset(d["name"], compression="gzip", compression_opts=d["clevel"],
                              shuffle=d["b2filter"] == "shuffle", **kw)
    else:
        ds = f.create_dataset(d["name"], **kw)
    grid = [range(0, n, c) for n, c in zip(shape, chunk)]
    for k, off in enumerate(np.ndindex(*[len(g) for g in grid])):
        if not d["present"][k]:
            continue
        off = tuple(int(i * c) for i, c in zip(off, chunk))
        box = tuple(slice(o, min(o + c, n)) for o, c, n in zip(off, chunk, shape))
        inner = tuple(slice(0, b.stop - b.start) for b in box)
        if store in ("raw", "zlib"):
            ds[box] = data[box]
            model[box] = data[box]
            continue
        full = np.zeros(chunk, dt)  # past the edges, what HDF5 would put there: the fill value
        if d["fill"] is not None:
            full[...] = d["fill"]
        full[inner] = data[box]
        if store == "b2nd":
            frame = blosc2.asarray(full, chunks=chunk, blocks=tuple(d["blocks"]), cparams=cp).to_cframe()
            back = blosc2.ndarray_from_cframe(frame)[...]
        else:
            sc = blosc2.SChunk(chunksize=full.nbytes, data=full.tobytes(), cparams=cp)
            frame = sc.to_cframe()
            back = np.frombuffer(sc.decompress_chunk(0), dt).reshape(chunk)
        ds.id.write_direct_chunk(off, frame)
        model[box] = back[inner]
    return model


result = {}
for job in args["files"]:
    try:
        with h5py.File(job["path"], "w") as f:
            result[job["path"]] = {d["name"]: write(f, d) for d in job["datasets"]}
    except Exception as e:
        result[job["path"]] = f"{type(e).__name__}: {e}"
"""


def make_foreign(plans, directory):
    """Writes the files of the plans that start from another writer's file (all of them in
    one process); {seed: {name: what the dataset holds}, or why the file could not be made}."""
    files = []
    for p in plans:
        if not p["settings"].get("foreign"):
            continue
        datasets = []
        for i, node in enumerate(p["nodes"]):
            if node["kind"] != "foreign":
                continue
            rng = np.random.default_rng([p["seed"], i, 11])
            dtype = np.dtype(node["dtype"])
            atom = Atom.from_dtype(dtype.newbyteorder("="))
            data = patterned(rng, atom, node["shape"], _pick(rng, PATTERNS)).astype(dtype)
            count = math.prod(-(-n // c) for n, c in zip(node["shape"], node["chunk"]))
            fill = foreign_fill(node)
            datasets.append({"name": f"n{i}", "data": data, "present": (rng.random(count) >= node["missing"]).tolist(),
                             "fill": None if fill is None else np.asarray(fill, dtype)[()],
                             **{k: node[k] for k in ("dtype", "chunk", "store", "codec", "clevel", "b2filter", "blocks",
                                                      "ext")}})
        files.append({"seed": p["seed"], "path": os.path.join(directory, f"case{p['seed']}.h5"), "datasets": datasets})
    if not files:
        return {}
    made = run_peer(_WRITER, files=[{k: f[k] for k in ("path", "datasets")} for f in files])
    return {f["seed"]: made[f["path"]] for f in files}


# ---- the independent reader ----------------------------------------------------------------------

# The decoders of every filter the package writes, as h5py's own library has none of the
# compressors but zlib: `read(d, kind)` gives a dataset's elements.
PEER_DECODERS = r"""
import bz2, ctypes, ctypes.util, math, zlib
import blosc2, h5py, numpy as np

lzo = ctypes.CDLL(ctypes.util.find_library("lzo2"))
cblosc = ctypes.CDLL(ctypes.util.find_library("blosc"))  # python-blosc2 lacks Blosc's snappy


def unblosc(raw):
    nbytes, cbytes, bsize = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
    cblosc.blosc_cbuffer_sizes(raw, ctypes.byref(nbytes), ctypes.byref(cbytes), ctypes.byref(bsize))
    if cbytes.value != len(raw):
        raise ValueError(f"a Blosc buffer of {len(raw)} bytes says it holds {cbytes.value}")
    out = ctypes.create_string_buffer(max(1, nbytes.value))
    n = cblosc.blosc_decompress(raw, out, ctypes.c_size_t(nbytes.value))
    if n != nbytes.value:
        raise ValueError(f"blosc_decompress returned {n}")
    return out.raw[:n]


def unlzo(raw, size):
    out = ctypes.create_string_buffer(size)
    n = ctypes.c_ulong(size)
    rc = lzo.lzo1x_decompress_safe(raw, ctypes.c_ulong(len(raw)), out, ctypes.byref(n), None)
    if rc != 0:
        raise ValueError(f"lzo1x_decompress_safe returned {rc}")
    return out.raw[:n.value]


def unblosc2(raw):
    o = blosc2.from_cframe(raw)
    if isinstance(o, blosc2.NDArray):
        return o[...].tobytes()
    return b"".join(o.decompress_chunk(i) for i in range(o.nchunks))


def undo(code, cd, raw, size):
    if code == 1:
        return zlib.decompress(raw)
    if code == 2:
        n = cd[0]
        a = np.frombuffer(raw, np.uint8)
        body = len(a) - len(a) % n
        return a[:body].reshape(n, -1).T.tobytes() + a[body:].tobytes()
    if code == 3:
        return raw[:-4]
    if code == 32001:
        return unblosc(raw)
    if code == 32026:
        return unblosc2(raw)
    if code == 305:
        return unlzo(raw, size)
    if code == 307:
        return bz2.decompress(raw)
    raise ValueError(f"no decoder for filter {code}")


def decoded_chunks(d, size):
    # (offset, mask, bytes) of each stored chunk, decoded by the filters its mask leaves on.
    pl = d.id.get_create_plist()
    filters = [pl.get_filter(i) for i in range(pl.get_nfilters())]
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        raw = bytes(raw)
        for j in reversed(range(len(filters))):
            if not mask & (1 << j):
                raw = undo(filters[j][0], filters[j][2], raw, size)
        yield info.chunk_offset, mask, raw


def by_chunks(d):
    # The dataset assembled from its raw chunks.
    dt = d.dtype
    base, inner = dt.base, dt.shape
    chunk = d.chunks
    size = math.prod(chunk) * dt.itemsize
    out = np.zeros(d.shape + inner, base)
    try:
        out[...] = d.fillvalue
        known = None
    except RuntimeError:
        # h5py cannot convert some fill values (arrays of bit fields): only the chunks stored
        # are compared then.
        known = np.zeros(d.shape, bool)
    for offset, mask, raw in decoded_chunks(d, size):
        if len(raw) != size:
            raise ValueError(f"chunk at {offset} decodes to {len(raw)} bytes, not {size} (mask {mask})")
        block = np.frombuffer(raw, base).reshape(chunk + inner)
        box = tuple(slice(o, min(o + c, n)) for o, c, n in zip(offset, chunk, d.shape))
        out[box] = block[tuple(slice(0, b.stop - b.start) for b in box)]
        if known is not None:
            known[box] = True
    return out if known is None else (out, known)


def read(d, kind):
    pl = d.id.get_create_plist()
    codes = {pl.get_filter(i)[0] for i in range(pl.get_nfilters())}
    if kind == "vlarray":
        return [np.asarray(r) for r in d[...]]
    if codes <= {1, 2, 3}:
        return d[()]
    return by_chunks(d)


def same(got, want):
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    got = np.asarray(got)
    if want.dtype.names:
        return got.shape == want.shape and all(same(got[n], want[n]) for n in want.dtype.names)
    if want.dtype.kind == "S":
        return got.shape == want.shape and np.array_equal(got.astype(want.dtype), want)
    if got.size != want.size:
        return False
    got = got.astype(want.dtype).reshape(want.shape)
    return got.tobytes() == want.tobytes()


def difference(got, want):
    # Where the two first differ, in a few words.
    if isinstance(want, list):
        if len(got) != len(want):
            return f"{len(got)} rows, not {len(want)}"
        i = next(i for i, (g, w) in enumerate(zip(got, want)) if not same(g, w))
        return f"row {i} is {np.asarray(got[i])!r:.200}, not {want[i]!r:.200}"
    got = np.asarray(got)
    if got.size != want.size:
        return f"{got.shape} {got.dtype}, not {want.shape} {want.dtype}"
    g, w = got.reshape(len(want) if want.ndim else 1, -1), want.reshape(len(want) if want.ndim else 1, -1)
    i = next(i for i in range(len(w)) if not same(g[i], w[i]))
    return f"row {i} along the first axis is {g[i]!r:.200}, not {w[i]!r:.200}"


COMPRESSORS = {1, 32001, 32026, 305, 307}


def looks_compressed(code, raw, size):
    # Whether bytes are the compressor's output for the chunk: they decode to its size, or
    # begin as its output does (a later partial write through the wrong mask may have
    # overwritten the rest).
    try:
        if len(undo(code, (), raw, size)) == size:
            return True
    except Exception:
        pass
    if code == 32001:  # version, format and flags, then the sizes it holds and takes
        return (len(raw) >= 16 and raw[0] == 2 and int.from_bytes(raw[4:8], "little") == size
                and int.from_bytes(raw[12:16], "little") == len(raw))
    if code == 32026:
        return b"b2frame" in raw[:32]
    if code == 307:
        return raw[:3] == b"BZh" and raw[4:10] == b"1AY&SY"
    return False


def misfiled(d):
    # The chunks whose filter mask misdescribes their bytes: (offset, mask, stored size, the
    # compressor's output size, the chunk's raw size, what is wrong).
    pl = d.id.get_create_plist()
    filters = [pl.get_filter(i) for i in range(pl.get_nfilters())]
    at = [j for j, f in enumerate(filters) if f[0] in COMPRESSORS]
    if not at or d.chunks is None:
        return []
    j = at[0]
    tail = 4 if any(f[0] == 3 for f in filters[j + 1:]) else 0
    size = math.prod(d.chunks) * d.id.get_type().get_size()  # (h5py has no dtype for times)
    out = []
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        raw = bytes(raw)
        body = raw[:len(raw) - tail] if tail else raw
        if mask & (1 << j):
            wrong = "unfiltered" if looks_compressed(filters[j][0], body, size) else None
        else:
            wrong = None if looks_compressed(filters[j][0], body, size) else "filtered"
        if wrong:
            out.append((info.chunk_offset, mask, len(raw), len(body), size,
                        f"marked {wrong}, but the bytes say otherwise"))
    return out

"""

_PEER = PEER_DECODERS + r"""
result = []
for e in args["cases"]:
    try:
        if args["task"] == "misfiled":
            with h5py.File(e["path"], "r") as f:
                result.append(misfiled(f[e["name"]]) if e["name"] in f else [])
            continue
        with h5py.File(e["path"], "r") as f:
            got = read(f[e["name"]], e["kind"])
        want = e["want"]
        if e["kind"] == "vlarray":
            # Strings are stored NUL-terminated.
            want = [w if w.dtype.kind != "S" else np.array([b.split(b"\0")[0] for b in w.ravel()],
                                                             w.dtype).reshape(w.shape) for w in want]
        if isinstance(got, tuple):
            got, known = got
            got, want = got[known], want[known]
        ok = same(got, want)
        result.append(None if ok else f"h5py reads {e['name']} otherwise: {difference(got, want)}")
    except Exception as ex:
        result.append(f"h5py fails on {e['name']}: {type(ex).__name__}: {ex}")
"""


def peer_check(expectations):
    """What the independent reader finds wrong, one entry per expectation (None where it
    reads the model's values)."""
    todo = [e for e in expectations if e["peer"]]
    if not todo:
        return [None] * len(expectations)
    seen = iter(run_peer(_PEER, task="compare",
                         cases=[{k: e[k] for k in ("path", "name", "kind", "want")} for e in todo]))
    return [next(seen) if e["peer"] else None for e in expectations]


def misfiled_chunks(path, names):
    """{name: the chunks of that dataset whose filter mask misdescribes their bytes}, as h5py
    finds them: (offset, mask, stored size, compressor output size, raw size, what)."""
    found = run_peer(_PEER, task="misfiled", cases=[{"path": path, "name": n} for n in names])
    return {n: f for n, f in zip(names, found) if f}


def misfiled_cause(misfiled):
    """What chunks `misfiled` finds show, where it is a fault seen before, or None: a
    compressor's output of exactly the chunk's raw size stored under the filter mask of the
    chunk it replaced, as HDF5 1.10 rewrites such a chunk in place (the package's direct
    writes leave HDF5 no such mask: seen again, that broke)."""
    every = [c for chunks in misfiled.values() if not isinstance(chunks, str) for c in chunks]
    if every and all(c[3] == c[4] for c in every):
        return "a chunk compressed to exactly its raw size keeps the filter mask of the chunk it replaced"
    return None
