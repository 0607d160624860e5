"""Caches against their pure-Python equivalents, in one run.

- NumCache lookups plus reads (getslot, then getitem into a buffer) against a dict of
  NumPy rows (lookup, then a copy into the same buffer); every lookup hits.
- ObjectCache stores at full capacity (lookup misses, then setitem evicts the least recently
  used object) against an OrderedDict least-recently-used cache object of the same number of
  slots, used the same way.

Prints time per operation and the ratio cache / peer (below 1: the cache is faster).
"""
from collections import OrderedDict

import numpy as np

from _common import best  # first: puts the package and the test helpers on the path
from arborix import recency  # noqa: E402

OPS = 200_000


def best_of(fn, repeat=5):
    return best(fn, repeat) / OPS


def bench_numcache(nslots=1024, width=128):
    rows = np.random.default_rng(1).random((nslots, width))
    keys = np.random.default_rng(2).integers(0, nslots, OPS).tolist()
    out = np.empty(width)

    cache = recency.NumCache((nslots, width), rows.dtype, "rows")
    for k in range(nslots):
        cache.getslot(k)
        cache.setitem(k, rows[k], 0)
    table = {k: rows[k].copy() for k in range(nslots)}

    def with_cache():
        getslot, getitem = cache.getslot, cache.getitem
        for k in keys:
            getitem(getslot(k), out, 0)

    def with_dict():
        get = table.get
        for k in keys:
            out[:] = get(k)

    return best_of(with_cache), best_of(with_dict)


class OrderedDictLRU:
    """The pure-Python equivalent: a least-recently-used cache object over an OrderedDict,
    with the read-through interface of ObjectCache (a lookup, then a store on a miss)."""

    def __init__(self, nslots):
        self.nslots = nslots
        self.items = OrderedDict()

    def get(self, key, default=None):
        items = self.items
        if key in items:
            items.move_to_end(key)
            return items[key]
        return default

    def set(self, key, value):
        items = self.items
        items[key] = value
        if len(items) > self.nslots:
            items.popitem(last=False)


def bench_objectcache(nslots=256, size=64):
    # Every lookup misses here; a threshold of 0 keeps the probe from switching the cache
    # off, so every store really stores (and evicts).
    recency.LOWEST_HIT_RATIO = 0.0
    value = list(range(8))
    miss = object()

    def with_cache():
        cache = recency.ObjectCache(nslots, nslots * size, "objs")
        getslot, setitem = cache.getslot, cache.setitem
        for k in range(-nslots, 0):
            getslot(k)
            setitem(k, value, size)
        for k in range(OPS):  # a fresh cache each run: every key misses
            if getslot(k) < 0:
                setitem(k, value, size)

    def with_lru():
        cache = OrderedDictLRU(nslots)
        get, set_ = cache.get, cache.set
        for k in range(-nslots, 0):
            set_(k, value)
        for k in range(OPS):
            if get(k, miss) is miss:
                set_(k, value)

    def inline():
        od = OrderedDict((k, value) for k in range(-nslots, 0))
        for k in range(OPS):
            if k in od:
                od.move_to_end(k)
            else:
                od[k] = value
                if len(od) > nslots:
                    od.popitem(last=False)

    return best_of(with_cache), best_of(with_lru), best_of(inline)


def main():
    num, rows = bench_numcache()
    obj, lru, inline = bench_objectcache()
    for label, mine, what, peer in (
        ("NumCache lookup+read", num, "dict of NumPy rows", rows),
        ("ObjectCache store at full capacity", obj, "OrderedDict LRU cache", lru),
    ):
        print(f"{label:36s} {mine * 1e9:7.1f} ns/op   {what:22s} {peer * 1e9:7.1f} ns/op   "
              f"ratio {mine / peer:.2f}")
    print(f"  (for scale: the same OrderedDict operations written inline, no cache object: "
          f"{inline * 1e9:.1f} ns/op)")


if __name__ == "__main__":
    main()
