"""Caches against their pure-Python equivalents doing the same work.

- NumCache lookups plus reads (getslot, then getitem into a buffer) against a dict of
  NumPy rows (lookup, then a copy into the same buffer); every lookup hits.
- ObjectCache stores at full capacity (lookup misses, then setitem evicts the least recently
  used object) against an OrderedDict least-recently-used cache object of the same number of
  slots, used the same way.
"""
from collections import OrderedDict

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
from arborix import recency  # noqa: E402

OPS = 200_000


def bench_numcache(nslots=1024, width=128):
    rows = np.random.default_rng(1).random((nslots, width))
    keys = np.random.default_rng(2).integers(0, nslots, OPS).tolist()

    cache = recency.NumCache((nslots, width), rows.dtype, "rows")
    for k in range(nslots):
        cache.getslot(k)
        cache.setitem(k, rows[k], 0)
    table = {k: rows[k].copy() for k in range(nslots)}

    def with_cache():
        out, total = np.empty(width), 0.0
        getslot, getitem = cache.getslot, cache.getitem
        for k in keys:
            getitem(getslot(k), out, 0)
            total += out[0]
        return total

    def with_dict():
        out, total = np.empty(width), 0.0
        get = table.get
        for k in keys:
            out[:] = get(k)
            total += out[0]
        return total

    r = interleaved({"ours": local(with_cache), "peer": local(with_dict)})
    same("NumCache lookup+read", r["ours"][1], r["peer"][1])
    report(f"NumCache lookup+read ({OPS:,}) vs a dict of NumPy rows", r["ours"][0], r["peer"][0], "dict")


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
        stored = 0
        for k in range(OPS):  # a fresh cache each run: every key misses
            if getslot(k) < 0:
                setitem(k, value, size)
                stored += 1
        return stored, sum(cache.getslot(k) >= 0 for k in range(OPS - nslots, OPS))

    def with_lru():
        cache = OrderedDictLRU(nslots)
        get, set_ = cache.get, cache.set
        for k in range(-nslots, 0):
            set_(k, value)
        stored = 0
        for k in range(OPS):
            if get(k, miss) is miss:
                set_(k, value)
                stored += 1
        return stored, sum(k in cache.items for k in range(OPS - nslots, OPS))

    r = interleaved({"ours": local(with_cache), "peer": local(with_lru)})
    same("ObjectCache stores", r["ours"][1], r["peer"][1])
    report(f"ObjectCache store at full capacity ({OPS:,}) vs an OrderedDict LRU cache", r["ours"][0],
           r["peer"][0], "OrderedDict")


if __name__ == "__main__":
    bench_numcache()
    bench_objectcache()
