"""Random values of an atom's type, for the tests that drive datasets with them: spread over
the type's whole range, or laid out so that a compressor finds anything from nothing to
everything to gain."""
import numpy as np

from arborix.atom import Atom
from record_fields import field, leaves


def values(rng, atom, shape):
    """Random values of the atom's type, shaped `shape` plus the atom's own shape."""
    shape = tuple(shape) + atom.shape
    base = atom.dtype.base
    if atom.kind == "bool":
        return np.asarray(rng.random(shape) < 0.5)
    if atom.kind == "enum":
        return np.asarray(rng.choice(atom._values, shape))
    if atom.type == "time32":
        return np.asarray(rng.integers(-2**31, 2**31, shape), base)
    if atom.type == "time64":  # whole seconds and eighths: exact in the stored form
        return np.asarray(rng.integers(-10**9, 10**9, shape) + rng.integers(0, 8, shape) / 8, base)
    if atom.kind in ("int", "uint"):
        info = np.iinfo(base)
        return np.asarray(rng.integers(info.min, info.max, shape, dtype=base, endpoint=True))
    if atom.kind in ("float", "complex"):
        out = np.asarray(rng.standard_normal(shape) * 1000, base)
        if atom.kind == "complex":
            out.imag = rng.standard_normal(shape)
        specials = np.array([np.nan, np.inf, -np.inf, -0.0], dtype=base)
        hit = rng.random(shape) < 0.05
        out[hit] = rng.choice(specials, int(hit.sum()))
        return out
    if atom.kind == "string":
        n = base.itemsize
        letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", "S1")
        text = rng.choice(letters, shape + (n,)).view(base).reshape(shape)
        cut = rng.integers(0, n + 1, shape)  # shorter strings too
        return np.array([s[:c] for s, c in zip(text.ravel(), cut.ravel())], base).reshape(shape)
    raise AssertionError(atom)



# How a block of values compresses, from not at all to entirely: random values; random ones
# up to a cut and the atom's zero after it (or before it), which puts a chunk's compressed
# size anywhere near its raw size; a few distinct values; a ramp; one value; zeros.
PATTERNS = {"random": 35, "tail": 20, "head": 10, "few": 10, "ramp": 10, "const": 8, "zeros": 7}


def patterned(rng, atom, shape, pattern):
    """Values of the atom's type, shaped `shape` plus the atom's own shape, laid out after
    `pattern` (one of PATTERNS)."""
    shape = tuple(shape)
    full = shape + atom.shape
    if pattern == "zeros":
        return np.zeros(full, atom.dtype.base)
    if pattern in ("const", "few"):
        pool = values(rng, atom, (1 if pattern == "const" else 3,))
        return np.asarray(pool[rng.integers(0, len(pool), shape)], pool.dtype)  # no scalar
    if pattern == "ramp":
        n = int(np.prod(shape, dtype=np.int64))
        pool = values(rng, atom, (min(max(n, 1), 64),))
        return pool[np.arange(n) % len(pool)].reshape(full)
    out = values(rng, atom, shape)
    if pattern in ("tail", "head"):
        flat = out.reshape(-1)
        cut = int(len(flat) * rng.uniform(0.6, 1.0))
        zero = np.zeros((), out.dtype)
        if pattern == "tail":
            flat[cut:] = zero
        else:
            flat[:len(flat) - cut] = zero
    return out


def records(rng, dtype, n, pattern="random"):
    """`n` records of `dtype`, each leaf column patterned as `patterned` lays out values."""
    out = np.zeros(n, dtype)
    for path in leaves(dtype):
        col = field(out, path)
        base, shape = col.dtype.base, col.shape[1:]
        col[...] = patterned(rng, Atom.from_dtype(np.dtype((base, shape)) if shape else base), (n,), pattern)
    return out
