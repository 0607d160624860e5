"""The caches of arborix.recency: eviction orders, the hit-ratio probe, the byte budget,
NodeCache order, pickling, start-up, calls by slot from another extension module
(_cacheslots, built from tests/ext) and bad input."""
import gc
import pickle
import sys
import weakref

import numpy as np
import pytest

from arborix import recency
from fresh import run_fresh

slots = pytest.importorskip("_cacheslots")

F8 = np.dtype("float64")
MAXSIZE = sys.maxsize


@pytest.fixture
def tuned(monkeypatch):
    """Sets the probe's tuning globals for the caches created afterwards."""
    def tune(disable=10, enable=50, lowest=0.6):
        monkeypatch.setattr(recency, "DISABLE_EVERY_CYCLES", disable)
        monkeypatch.setattr(recency, "ENABLE_EVERY_CYCLES", enable)
        monkeypatch.setattr(recency, "LOWEST_HIT_RATIO", lowest)
    return tune


def row(key, width=4):
    return np.full(width, key, dtype=F8)


def numcache(nslots, width=4):
    return recency.NumCache((nslots, width), F8, "c")


def run_num(cache, events):
    """Read-through as rowengine does it: lookup, then read on a hit; "set" stores the key's
    row. Returns the slot each event got."""
    got = []
    for op, key in events:
        if op == "get":
            slot = cache.getslot(key)
            if slot >= 0:
                out = np.empty(cache_width(cache))
                cache.getitem(slot, out, 0)
                assert (out == key).all()
        else:
            slot = cache.setitem(key, row(key, cache_width(cache)), 0)
        got.append(slot)
    return got


def cache_width(cache):
    return slots.fields(cache)["slot_width"]


def events_of(table):
    return [(op, key) for op, key, _ in table], [slot for _, _, slot in table]


# ---- BaseCache and the probe ----------------------------------------------------------------

def test_basecache_basics():
    c = recency.BaseCache(7, "x")
    assert len(c) == 7
    assert repr(c) == "<x(<class 'arborix.recency.BaseCache'>) (7 elements)>"
    f = slots.fields(c)
    assert (f["decision_period"], f["enable_period"], f["lowest_hit_ratio"]) == (10, 50, 0.6)
    assert f["access_times"].dtype == np.int64 and f["access_times"].shape == (7,)
    assert recency.BaseCache(nslots=0, name=None).couldenablecache() == 0


@pytest.mark.parametrize("make", [
    lambda n: recency.BaseCache(n, "x"),
    lambda n: recency.ObjectCache(n, 10, "x"),
    lambda n: recency.NumCache((n, 4), F8, "x"),
])
def test_negative_slot_count(make):
    with pytest.raises(ValueError, match=r"^Negative number \(-1\) of slots!$"):
        make(-1)


def test_tuning_globals_are_read_at_construction(tuned, monkeypatch):
    tuned(3, 7, 0.25)
    f = slots.fields(recency.NumCache((2, 1), F8, "c"))
    assert (f["decision_period"], f["enable_period"], f["lowest_hit_ratio"]) == (3, 7, 0.25)
    monkeypatch.delattr(recency, "ENABLE_EVERY_CYCLES")
    with pytest.raises(NameError, match="ENABLE_EVERY_CYCLES"):
        recency.BaseCache(1, "x")
    monkeypatch.setattr(recency, "ENABLE_EVERY_CYCLES", "many", raising=False)
    with pytest.raises(TypeError):
        recency.BaseCache(1, "x")


# Two slots, a decision at every cycle end, a forced re-enable every third cycle, and a
# threshold of one hit in two lookups. A cycle ends at the third counted store.
PROBE_CYCLES = [
    ("get", 1, -1), ("set", 1, 0),
    ("get", 2, -1), ("set", 2, 1),
    ("get", 3, -1), ("set", 3, -1),   # cycle 1 ends: 0 hits in 3 -> off, the index empties
    ("get", 1, -1), ("set", 1, -1),
    ("get", 1, -1), ("set", 1, -1),
    ("get", 1, -1), ("set", 1, -1),   # cycle 2 ends: off, no decision while off
    ("get", 1, -1), ("set", 1, -1),
    ("get", 1, -1), ("set", 1, -1),
    ("get", 1, -1), ("set", 1, 0),    # cycle 3 ends: forced re-enable, fills from slot 0
    ("get", 1, 0),
    ("get", 2, -1), ("set", 2, 1),
    ("get", 1, 0),
    ("get", 3, -1), ("set", 3, 1),    # full: key 2 in slot 1 is the least recently used
    ("get", 2, -1), ("set", 2, -1),   # cycle 4 ends: 2 hits in 5 -> off again at once
    ("get", 1, -1),
]


def test_probe_switches_off_and_on(tuned):
    tuned(disable=1, enable=3, lowest=0.5)
    c = numcache(2)
    events, expected = events_of(PROBE_CYCLES)
    assert run_num(c, events) == expected
    f = slots.fields(c)
    assert (f["probe_count"], f["disabled"], f["nextslot"]) == (4.0, 1, 0)
    assert f["hit_ratio_sum"] == pytest.approx(0.4)
    assert "hit ratio: 0.100, disabled? 1)" in repr(c)


def test_decision_and_reenable_on_same_cycle_end(tuned):
    tuned(disable=1, enable=1, lowest=0.5)
    c = numcache(1)
    assert run_num(c, [("get", 1), ("set", 1), ("get", 2), ("set", 2)]) == [-1, 0, -1, 0]
    f = slots.fields(c)
    assert (f["disabled"], f["probe_count"], f["cycles_since_enable"]) == (0, 1.0, 0)


def test_checkhitratio_by_slot(tuned):
    tuned(disable=1, enable=5, lowest=0.5)
    c = numcache(1)
    c.getslot(99)
    results = []
    for _ in range(5):  # each pair of counted stores ends a cycle of one slot
        for _ in range(2):
            c.getslot(99)
            assert slots.could_enable(c) in (0, 1)
            results.append(slots.checkhitratio(c))
    # Off at the first cycle end, on again at the fifth.
    assert results == [1, 0, 0, 0, 0, 0, 0, 0, 0, 1]


def test_hit_ratio_of_a_cycle():
    c = numcache(2)
    run_num(c, [("get", 1), ("set", 1), ("get", 1), ("get", 1), ("get", 1), ("set", 2), ("set", 3)])
    f = slots.fields(c)
    assert (f["probe_count"], f["hit_ratio_sum"]) == (1.0, 0.75)
    assert "hit ratio: 0.750" in repr(c)


@pytest.mark.parametrize("kind", ["num", "object"])
def test_cycle_end_without_lookups_fails_until_one_is_counted(kind):
    c = numcache(2) if kind == "num" else recency.ObjectCache(2, 100, "o")
    store = (lambda k: c.setitem(k, row(k), 0)) if kind == "num" else (lambda k: c.setitem(k, k, 1))
    assert store(1) == 0 and store(2) == 1
    for k in (3, 4):
        with pytest.raises(ZeroDivisionError, match="^float division$"):
            store(k)
    assert c.getslot(99) == -1
    assert store(5) >= 0


def test_could_enable():
    empty = numcache(0)
    assert empty.couldenablecache() == 0 and slots.fields(empty)["set_count"] == 0


def test_could_enable_on_a_disabled_cache(tuned):
    tuned(disable=1, enable=100, lowest=0.5)
    c = numcache(3)
    assert run_num(c, [("get", k) if i % 2 == 0 else ("set", k)
                       for k in (1, 2, 3, 4) for i in range(2)])[-1] == -1
    assert slots.fields(c)["disabled"] == 1
    assert c.couldenablecache() == 0  # set_count 1, not 3
    assert c.setitem(5, row(5), 0) == -1  # counted in advance: set_count stays 1
    assert slots.fields(c)["set_count"] == 1
    c.setitem(6, row(6), 0)
    assert c.couldenablecache() == 1  # set_count 2 -> 3 == nslots
    f = slots.fields(c)
    assert (f["set_count"], f["set_already_counted"]) == (3, 1)
    assert c.setitem(7, row(7), 0) == -1
    f = slots.fields(c)
    assert (f["set_count"], f["set_already_counted"]) == (3, 0)


def test_access_sequence_wrap():
    c = numcache(3)
    assert run_num(c, [("get", 1), ("set", 1), ("get", 2), ("set", 2)]) == [-1, 0, -1, 1]
    slots.set_access_seq(c, 2**63 - 1)
    assert run_num(c, [("get", 3), ("set", 3)]) == [-1, 2]
    f = slots.fields(c)
    assert f["access_seq"] == 1
    assert f["access_times"].tolist() == [MAXSIZE, MAXSIZE, 1]
    # Slots used after the wrap look older than those used before it.
    assert run_num(c, [("get", 4), ("set", 4), ("get", 3), ("get", 1)]) == [-1, 2, -1, 0]
    assert slots.incseqn(c) == 4


# ---- NumCache ------------------------------------------------------------------------------

@pytest.mark.parametrize("asked, nslots", [(100000, 65535), (70000, 65535), (65535, 65535), (65534, 65534)])
def test_numcache_slot_cap(asked, nslots):
    c = recency.NumCache((asked, 4), F8, "c")
    assert len(c) == nslots
    # The spare row follows the last slot.
    assert slots.num_slot_offset(c, -1) == nslots * 32


def test_numcache_without_slots():
    c = numcache(0)
    assert c.setitem(1, row(1), 0) == -1 and c.getslot(1) == -1 and c.getslot(1) == -1
    f = slots.fields(c)
    assert (f["set_count"], f["lookup_count"]) == (0, 2)


LRU_ORDER = [
    ("get", 10, -1), ("set", 10, 0),
    ("get", 20, -1), ("set", 20, 1),
    ("get", 30, -1), ("set", 30, 2),
    ("get", 10, 0),
    ("get", 40, -1), ("set", 40, 1),  # 20 is the least recently used
    ("get", 20, -1), ("get", 40, 1), ("get", 30, 2),
    ("get", 50, -1), ("set", 50, 0),  # 10 was read before 30 and 40 were touched
    ("get", -1, -1), ("set", -1, 1), ("get", -1, 1),  # 40 was read before 30
]


def test_numcache_lru_order():
    c = numcache(3)
    events, expected = events_of(LRU_ORDER)
    assert run_num(c, events) == expected


def test_numcache_start_offsets():
    c = numcache(2, width=3)
    src = np.arange(6, dtype=F8)
    slot = c.setitem(7, src, 2)
    dst = np.zeros(6)
    c.getitem(slot, dst, 2)
    assert dst.tolist() == [0, 0, 2, 3, 4, 0]


def test_numcache_repr():
    c = numcache(3)
    assert repr(c) == ("<c(<class 'arborix.recency.NumCache'>)\n  (3 maxslots, 0 slots used, "
                       "0.094 KB cachesize,\n  hit ratio: nan, disabled? 0)>\n  ")


def test_numcache_raw_rows_of_any_dtype():
    dt = np.dtype([("a", "<i4"), ("b", "S3")])
    c = recency.NumCache((2, 2), dt, "rec")
    src = np.array([(1, b"x"), (2, b"yz")], dtype=dt)
    assert slots.fields(c)["itemsize"] == 7
    slot = c.setitem(5, src, 0)
    out = np.zeros(2, dtype=dt)
    c.getitem(slot, out, 0)
    assert out.tolist() == src.tolist()


@pytest.mark.parametrize("dtype, itemsize", [
    (np.dtype(("f8", (2,))), 16),           # each element a pair: rows of width x 16 bytes
    (np.dtype(("<i2", (2, 3))), 12),
    (np.dtype(">f8"), 8),
    (np.dtype("M8[s]"), 8),
])
def test_numcache_rows_of_every_element_kind(dtype, itemsize):
    c = recency.NumCache((2, 3), dtype, "c")
    assert slots.fields(c)["itemsize"] == itemsize
    assert slots.num_slot_offset(c, 1) == 3 * itemsize
    src = np.frombuffer(bytes(range(3 * itemsize)) * 2, "u1")
    c.getslot(0)
    slot = c.setitem(4, src, 1)             # from element 1, counted in the cache's items
    out = np.zeros(4 * itemsize, "u1")
    c.getitem(slot, out, 1)
    assert bytes(out[itemsize:]) == bytes(src[itemsize:4 * itemsize]) and not out[:itemsize].any()


def test_numcache_rows_are_raw_bytes_whatever_the_arrays_dtype():
    c = numcache(2, width=2)
    src = np.zeros(3, dtype=F8)
    src[1:] = [1.5, -2.0]
    raw = src.view("u1")                    # 24 bytes; start 1 skips one float64
    slot = c.setitem(9, raw, 1)
    out = np.full(32, 7, dtype="u1")
    c.getitem(slot, out, 1)                 # from byte 8 on
    assert bytes(out[8:24]) == src[1:].tobytes() and (out[:8] == 7).all() and (out[24:] == 7).all()
    c.getitem(slot, np.zeros(2, "i8"), 0)   # 16 bytes is room enough


def test_numcache_repeated_key_is_forgotten_with_its_newest_slot():
    c = numcache(2)
    c.getslot(0)
    assert c.setitem(1, row(1), 0) == 0 and c.setitem(1, row(1), 0) == 1
    assert c.setitem(2, row(2), 0) == 0   # evicts the older copy of 1
    assert c.getslot(1) == 1
    assert c.setitem(3, row(3), 0) == 1   # evicts the newer copy: no stale entry left
    assert c.getslot(1) == -1 and slots.fields(c)["key_index"] == {2: 0, 3: 1}


def test_numcache_failed_reinit_keeps_the_cache():
    c = numcache(3)
    c.setitem(4, row(4), 0)
    with pytest.raises(TypeError, match="Python objects"):
        c.__init__((1000, 4), np.dtype(object), "c")
    assert len(c) == 3 and c.getslot(4) == 0
    out = np.empty(4)
    c.getitem(0, out, 0)
    assert (out == 4).all()


# ---- ObjectCache ---------------------------------------------------------------------------

def test_objectcache_byte_budget():
    c = recency.ObjectCache(4, 100, "x")
    c.getslot("a")
    assert c.setitem("a", "A", 60) == 0
    assert c.setitem("b", "B", 60) == 1   # a leaves to make room
    assert slots.fields(c)["current_size"] == 60
    assert c.getslot("a") == -1 and "a" not in c and "b" in c
    assert c.setitem("big", "X", 101) == -1
    f = slots.fields(c)
    assert (f["set_count"], f["current_size"]) == (3, 60) and "big" not in c


def test_objectcache_without_slots():
    c = recency.ObjectCache(0, 100, "x")
    assert c.setitem("a", 1, 1) == -1 and c.setitem("b", 1, -5) == -1 and c.getslot("a") == -1
    f = slots.fields(c)
    assert (f["set_count"], f["lookup_count"], f["current_size"]) == (0, 0, 0) and "a" not in c


def test_objectcache_evicts_lru_of_ten_largest():
    sizes = [1, 2] + list(range(30, 40))  # the two smallest are stored first
    c = recency.ObjectCache(13, sum(sizes) + 12, "x")
    for i, size in enumerate(sizes):
        assert c.setitem(f"k{i}", i, size) == i
    assert c.setitem("new", "n", 20) == 12
    assert "k2" not in c                  # least recently used of the ten largest
    assert all(f"k{i}" in c for i in (0, 1, *range(3, 12)))
    assert slots.fields(c)["current_size"] == sum(sizes) - 30 + 20


def test_objectcache_evicts_lru_when_few_objects():
    c = recency.ObjectCache(5, 100, "x")
    assert c.setitem("a", 1, 40) == 0 and c.setitem("b", 2, 40) == 1
    assert c.getslot("a") == 0 and c.getitem(0) == 1
    assert c.setitem("c", 3, 40) == 2
    assert "b" not in c and "a" in c and c.getitem(c.getslot("c")) == 3


def test_objectcache_fill_order_and_lru_across_many_slots():
    c = recency.ObjectCache(40, 10**6, "x")
    assert [c.setitem(k, k, 1) for k in range(40)] == list(range(40))
    c.getslot(-1)
    for k in [*range(20), 25]:
        assert c.getitem(k) == k
    # The slot of the next store was chosen when the last store ended (slot 0); reads do
    # not move it. From then on, the least recently used slots in order.
    assert [c.setitem(100 + k, k, 1) for k in range(7)] == [0, 20, 21, 22, 23, 24, 26]


class Value:
    pass


def test_objectcache_releases_what_it_drops():
    c = recency.ObjectCache(2, 100, "x")
    c.getslot(0)
    values = [Value() for _ in range(4)]
    refs = [weakref.ref(v) for v in values]
    for i, v in enumerate(values[:3]):
        c.setitem(i, v, 10)
    c.setitem(3, values[3], 95)           # the budget evicts the other object as well
    del values, v
    assert [r() is None for r in refs] == [True, True, True, False]
    slots.obj_clearcache(c)
    assert refs[3]() is None


class StoresWhenHashed:
    """A key whose hashing stores another object into the cache."""
    def __init__(self, cache):
        self.cache = cache

    def __hash__(self):
        if self.cache is not None:
            cache, self.cache = self.cache, None
            cache.setitem("inner", "I", 10)
        return 1


class StoresWhenDropped:
    """A value that stores two objects into the cache when the cache drops it."""
    def __init__(self, cache):
        self.cache = cache

    def __del__(self):
        for k in ("p", "q"):
            self.cache.setitem(k, k.upper(), 5)


def reenter_through_key(c):
    c.setitem("small", "S", 1)
    key = StoresWhenHashed(c)
    return key, c.setitem(key, "V", 10)


def reenter_through_evicted_value(c):
    c.setitem("small", "S", 1)
    c.setitem("big", StoresWhenDropped(c), 85)
    c.setitem("mid", "M", 5)
    return "new", c.setitem("new", "N", 50)   # evicts the big value to make room


@pytest.mark.parametrize("reenter", [reenter_through_key, reenter_through_evicted_value])
def test_objectcache_store_made_during_a_store(reenter):
    """Python code run half-way through a store (a key's hash, a dropped value's finaliser)
    may store into the same cache: the cache must stay whole."""
    c = recency.ObjectCache(3, 100, "x")
    c.getslot(0)
    key, slot = reenter(c)
    gc.collect()
    assert slot >= 0 and c.getslot(key) == slot and c.getitem(slot) in ("V", "N")
    f = slots.fields(c)
    stored = {"small": "S", "mid": "M", "inner": "I", "p": "P", "q": "Q"}
    held = {k: c.getitem(c.getslot(k)) for k in stored if k in c}
    assert held == {k: stored[k] for k in held}
    occupied = [s for s in range(3) if f["slot_sizes"][s] or s == slot]
    assert f["current_size"] == f["slot_sizes"].sum() and len(held) + 1 == len(occupied)


def test_objectcache_recent_node():
    c = recency.ObjectCache(2, 100, "x")
    c.setitem("k", [1], 10)
    node = slots.fields(c)["recent_node"]
    assert repr(node) == "<<class 'arborix.recency.ObjectNode'> k (slot #0) => [1]>"
    assert c.getslot("k") == 0
    slots.obj_removeslot(c, 0)
    assert slots.fields(c)["recent_node"] is None and c.getslot("k") == -1


def test_objectcache_store_while_off_empties(tuned):
    tuned(disable=1, enable=100, lowest=0.5)
    c = recency.ObjectCache(2, 100, "x")
    got = []
    for k in "abc":
        got += [c.getslot(k), c.setitem(k, k.upper(), 1)]
    assert got == [-1, 0, -1, 1, -1, -1]
    assert "a" not in c and "b" not in c and c.getslot("a") == -1
    f = slots.fields(c)
    assert (f["current_size"], f["disabled"], f["nextslot"]) == (0, 1, 0)


def test_objectcache_clear_restarts_the_sequence():
    c = recency.ObjectCache(3, 100, "x")
    for k in "abc":
        c.setitem(k, k, 1)
    c.getslot("z")
    slots.obj_clearcache(c)
    # Old access times stay, so the slot just stored stays the next one.
    assert c.setitem("d", 1, 1) == 0 and c.setitem("e", 2, 1) == 0
    assert "d" not in c and c.getitem(0) == 2


def test_objectcache_repr():
    c = recency.ObjectCache(4, 1000, "x")
    assert repr(c) == ("<x(<class 'arborix.recency.ObjectCache'>)\n  (4 maxslots, 0 slots used, "
                       "0.000 KB cachesize,\n  hit ratio: nan, disabled? 0)>\n  ")
    c.setitem("a", 1, 512)
    assert "0.500 KB cachesize" in repr(c)


def test_objectcache_repeated_key():
    c = recency.ObjectCache(2, 100, "x")
    assert c.setitem("k", 1, 1) == 0 and c.setitem("k", 2, 1) == 1
    slots.obj_removeslot(c, 0)            # the older copy: the key stays with the newer
    assert "k" in c and c.getitem(c.getslot("k")) == 2
    slots.obj_removeslot(c, 1)
    assert "k" not in c


def test_objectcache_membership_counts_nothing():
    c = recency.ObjectCache(2, 100, "x")
    c.setitem("a", 1, 1)
    before = slots.fields(c)
    assert "a" in c and "z" not in c
    assert slots.fields(c)["lookup_count"] == before["lookup_count"]


def test_objectnode():
    n = recency.ObjectNode("k", [1], 3)
    assert repr(n) == "<<class 'arborix.recency.ObjectNode'> k (slot #3) => [1]>"
    assert repr(recency.ObjectNode(key=1, obj=None, nslot=0)) == \
        "<<class 'arborix.recency.ObjectNode'> 1 (slot #0) => None>"


def test_objectcache_assertions():
    c = recency.ObjectCache(2, 100, "x")
    with pytest.raises(AssertionError, match=r"^Attempting to remove beyond cache capacity\.$"):
        slots.obj_removeslot(c, 2)
    with pytest.raises(AssertionError, match=r"^Number of nodes exceeding cache capacity\.$"):
        slots.obj_updateslot(c, 5, 1, "k", "v")
    with pytest.raises(IndexError):
        slots.obj_removeslot(c, -1)


def test_objectcache_assertions_off_under_optimisation():
    out = run_fresh("""
        assert not __debug__
        import _cacheslots as s
        from arborix import recency
        c = recency.ObjectCache(2, 100, "x")
        for call in (lambda: s.obj_removeslot(c, 2), lambda: s.obj_updateslot(c, 5, 1, "k", "v")):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
    """, "-O")
    assert out.split() == ["IndexError", "IndexError"]


# ---- NodeCache -----------------------------------------------------------------------------

def test_nodecache_order_and_capacity():
    n = recency.NodeCache(2)
    for p in "abc":
        n[p] = p.upper()
    assert list(n) == ["b", "c"] and len(n) == 2 and "a" not in n and n.nslots == 2
    zero = recency.NodeCache(0)
    zero["a"] = 1
    assert len(zero) == 0 and "a" not in zero and list(zero) == []


def test_nodecache_pop():
    n = recency.NodeCache(3)
    n["a"] = 1
    n["a"] = 2
    assert n.pop("a") == 2 and "a" in n and n.pop("a") == 1 and len(n) == 0
    with pytest.raises(KeyError) as e:
        n.pop("x")
    assert e.value.args == ("x",)
    assert n.pop("x", None) is None and n.pop("x", 5) == 5 and n.pop(path="x", d=7) == 7


def test_nodecache_pop_marker_means_no_default():
    n = recency.NodeCache(1)
    marker = recency.NodeCache._NodeCache__marker
    assert type(marker) is object
    with pytest.raises(KeyError):
        n.pop("x", marker)


def test_nodecache_protocol():
    n = recency.NodeCache(3)
    n["a"] = 1
    with pytest.raises(NotImplementedError,
                       match=r"^Subscript deletion not supported by arborix\.recency\.NodeCache$"):
        del n["a"]
    with pytest.raises(TypeError):
        n["a"]
    with pytest.raises(AttributeError):
        n.nslots = 5
    it = iter(n)
    n["b"] = 2
    assert list(it) == ["a"] and list(n) == ["a", "b"]
    assert repr(n) == "<<class 'arborix.recency.NodeCache'> (2 elements)>"


@pytest.mark.parametrize("arg, exc, msg", [
    (-3, ValueError, r"^Negative number \(-3\) of slots!$"),
    (-2.5, ValueError, r"^Negative number \(-2\.5\) of slots!$"),
    (2.5, TypeError, "integer"),
    ("2", TypeError, None),
])
def test_nodecache_bad_size(arg, exc, msg):
    with pytest.raises(exc, match=msg):
        recency.NodeCache(arg)


@pytest.mark.parametrize("stored, asked, found", [
    ("a", "a", True), ("a", "b", False),
    (b"ab\x00cd", b"ab", True), (bytearray(b"ab"), b"ab\x00zz", True), (b"ab", b"abc", False),
    ("a", b"a", TypeError), (b"a", "a", TypeError), ("a", 5, TypeError), ("a", None, TypeError),
])
def test_nodecache_path_kinds(stored, asked, found):
    n = recency.NodeCache(2)
    n[stored] = 1
    if found is TypeError:
        with pytest.raises(TypeError):
            asked in n
    else:
        assert (asked in n) is found
    assert (5 in recency.NodeCache(2)) is False  # an empty cache compares nothing


class PathStoringWhenDropped(str):
    def __del__(self):
        self.cache["/dropped"] = 0


def hostile_path(cache, text):
    path = PathStoringWhenDropped(text)
    path.cache = cache
    return path


@pytest.mark.parametrize("nslots", [1, 3])
def test_nodecache_keeps_its_capacity_when_a_drop_stores(nslots):
    """A pair dropped at full capacity may run Python code that stores into the cache."""
    n = recency.NodeCache(nslots)
    for i in range(nslots):
        n[hostile_path(n, f"/p{i}")] = i
    sizes = []
    for i in range(2 * nslots + 2):
        n[f"/q{i}"] = i
        sizes.append(len(n))
    assert max(sizes) <= nslots and list(n)[-1] == f"/q{2 * nslots + 1}"


def test_nodecache_pop_whose_path_stores_when_dropped():
    n = recency.NodeCache(2)
    n[hostile_path(n, "/a")] = 1
    n["/b"] = 2
    assert n.pop("/a") == 1
    gc.collect()
    assert list(n) == ["/b", "/dropped"]


def test_nodecache_by_slot():
    n = recency.NodeCache(2)
    node = object()
    assert slots.node_setitem(n, "/a", node) is None
    slots.node_setitem(n, "/b", 2)
    assert slots.node_getslot(n, "/a") == 0 and slots.node_getslot(n, "/z") == -1
    assert slots.node_cpop(n, "/a") is node and list(n) == ["/b"]
    with pytest.raises(KeyError):
        slots.node_cpop(n, "/a")


# ---- pickling ------------------------------------------------------------------------------

class SubNodeCache(recency.NodeCache):
    pass


@pytest.mark.parametrize("proto", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickling_nodecache_and_objectnode(proto):
    n = SubNodeCache(3)
    n["a"] = [1]
    n["b"] = "B"
    n.extra = "kept"
    m = pickle.loads(pickle.dumps(n, proto))
    assert type(m) is SubNodeCache and list(m) == ["a", "b"] and m.nslots == 3 and m.extra == "kept"
    assert m.pop("a") == [1]
    node = pickle.loads(pickle.dumps(recency.ObjectNode("k", {"v": 1}, 4), proto))
    assert repr(node) == "<<class 'arborix.recency.ObjectNode'> k (slot #4) => {'v': 1}>"


@pytest.mark.parametrize("state", [
    (2, 3, [1, 2, 3], ["a", "b", "c"]),    # more pairs than slots
    (3, 2, [1], ["a"]),                    # count disagrees with the lists
    (3, 1, [1], ["a", "b"]),
    (-1, 0, [], []),
])
def test_nodecache_refuses_inconsistent_state(state):
    with pytest.raises(ValueError, match="inconsistent NodeCache state"):
        recency.NodeCache(1).__setstate__(state)
    with pytest.raises(TypeError):
        recency.NodeCache(1).__setstate__((1, 0, (), []))


@pytest.mark.parametrize("obj, msg", [
    (recency.BaseCache(1, "x"), "self.ratimes"),
    (recency.ObjectCache(1, 1, "x"), "self.ratimes,self.rsizes"),
    (recency.NumCache((1, 1), F8, "x"), "self.ratimes,self.rcache,self.rkeys"),
])
def test_pickling_refused(obj, msg):
    with pytest.raises(TypeError) as e:
        pickle.dumps(obj)
    assert str(e.value) == msg + " cannot be converted to a Python object for pickling"


# ---- garbage collection --------------------------------------------------------------------

@pytest.mark.parametrize("make, close_cycle", [
    (lambda: type("N", (recency.NodeCache,), {})(2), lambda c: c.__setitem__("self", c)),
    (lambda: type("O", (recency.ObjectCache,), {})(2, 10, "o"), lambda c: c.setitem("self", c, 1)),
    (lambda: type("B", (recency.NumCache,), {})((2, 1), F8, "n"), lambda c: setattr(c, "me", c)),
])
def test_cycles_are_collected(make, close_cycle):
    c = make()
    close_cycle(c)
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None


def quietly(*calls):
    for call in calls:
        try:
            call()
        except (TypeError, ValueError, IndexError, KeyError, ZeroDivisionError, NotImplementedError):
            pass


def object_cache_round(c, key, value, i):
    quietly(lambda: c.getslot(key), lambda: c.setitem(key, value, 10), lambda: c.getitem(c.getslot(key)),
            lambda: c.setitem(i, value, 60), lambda: key in c, lambda: repr(c),
            lambda: c.setitem(key, value, 10**6), lambda: c.setitem(key, value, -1),
            lambda: c.setitem([key], value, 1), lambda: c.getitem(-1), lambda: c.couldenablecache())
    if i % 7 == 0:
        slots.obj_clearcache(c)


def num_cache_round(c, key, value, i):
    quietly(lambda: c.getslot(key), lambda: c.setitem(key, value, 0),
            lambda: c.getitem(c.getslot(key), value, 0), lambda: c.setitem(i, value, 0), lambda: repr(c),
            lambda: c.setitem(key, value[::2], 0), lambda: c.getitem(0, value, 9),
            lambda: c.getitem(-1, value, 0), lambda: c.setitem(key, None, 0))


def node_cache_round(c, key, value, i):
    quietly(lambda: c.__setitem__(key, value), lambda: c.__setitem__(f"/n{i}", value), lambda: key in c,
            lambda: list(c), lambda: repr(c), lambda: c.pop(key), lambda: c.pop(key),
            lambda: c.pop(key, value), lambda: 5 in c, lambda: c.__delitem__(key))


@pytest.mark.parametrize("make, key, value, round_", [
    (lambda name: recency.ObjectCache(3, 100, name), "/key", Value(), object_cache_round),
    (lambda name: recency.NumCache((3, 4), F8, name), 2**40 + 1, np.zeros(4), num_cache_round),
    (lambda name: recency.NodeCache(3), "/key", Value(), node_cache_round),
])
def test_caches_hold_no_reference_once_gone(make, key, value, round_):
    name = "name-of-this-test"
    gc.collect()
    before = [sys.getrefcount(o) for o in (key, value, name)]
    c = make(name)
    for i in range(300):
        round_(c, key, value, i)
    del c
    gc.collect()
    assert [sys.getrefcount(o) for o in (key, value, name)] == before


def test_collector_sees_the_object_fields():
    name = "label"
    c = recency.ObjectCache(2, 10, name)
    c.setitem("k", 1, 1)
    refs = gc.get_referents(c)
    assert any(r is name for r in refs) and any(isinstance(r, np.ndarray) for r in refs)
    assert any(isinstance(r, list) for r in gc.get_referents(recency.NodeCache(1)))


# ---- bad input -----------------------------------------------------------------------------

@pytest.fixture
def filled():
    c = numcache(3)
    c.getslot(0)
    c.setitem(1, row(1), 0)
    return c


RO = np.zeros(4)
RO.flags.writeable = False


@pytest.mark.parametrize("call, exc, msg", [
    (lambda c: c.setitem(2, [1.0, 2.0, 3.0, 4.0], 0), TypeError, "numpy.ndarray"),
    (lambda c: c.setitem(2, None, 0), TypeError, "numpy.ndarray"),
    (lambda c: c.setitem(2, np.zeros(4, "f4"), 0), ValueError, "must hold at least"),  # 16 bytes of 32
    (lambda c: c.setitem(2, np.zeros(31, "u1"), 0), ValueError, "must hold at least"),
    (lambda c: c.setitem(2, np.zeros(8, "f4"), 1), ValueError, "must hold at least"),  # start counts f8
    (lambda c: c.setitem(2, np.zeros(3), 0), ValueError, "must hold at least"),
    (lambda c: c.setitem(2, np.zeros(8), 5), ValueError, "must hold at least"),
    (lambda c: c.setitem(2, np.zeros(8), 9), ValueError, "must hold at least"),
    (lambda c: c.setitem(2, np.zeros(8), -1), IndexError, "negative"),
    (lambda c: c.setitem(2, np.zeros((4, 2))[:, 0], 0), ValueError, "contiguous"),
    (lambda c: c.setitem(2.5, np.zeros(4), 0), TypeError, "integer"),
    (lambda c: c.setitem(2, np.zeros(4), 2**64), OverflowError, None),
    (lambda c: c.getitem(3, np.zeros(4), 0), IndexError, "out of range"),
    (lambda c: c.getitem(-1, np.zeros(4), 0), IndexError, "out of range"),
    (lambda c: c.getitem(1, np.zeros(4), 0), IndexError, "empty"),
    (lambda c: c.getitem(0, RO, 0), ValueError, "read-only"),
    (lambda c: c.getitem(0, np.zeros(4, "f4"), 0), ValueError, "must hold at least"),
    (lambda c: c.getitem(0, np.zeros(4, "O"), 0), TypeError, "Python objects"),
    (lambda c: c.getitem(0, np.zeros(5), 2), ValueError, "must hold at least"),
    (lambda c: c.getitem(0, None, 0), TypeError, "numpy.ndarray"),
    (lambda c: c.getslot("1"), TypeError, "integer"),
    (lambda c: c.setitem(2, np.zeros(4)), TypeError, "start"),
    (lambda c: c.getslot(1, key=1), TypeError, "multiple values"),
    (lambda c: slots.num_getitem1(c, 3), IndexError, "out of range"),
    (lambda c: slots.num_getitem1(c, -2), IndexError, "out of range"),
    (lambda c: slots.num_getitem(c, 99, np.zeros(4), 0), IndexError, "out of range"),
])
def test_numcache_bad_input(filled, call, exc, msg):
    before = slots.fields(filled)
    with pytest.raises(exc, match=msg):
        call(filled)
    after = slots.fields(filled)
    assert after["set_count"] == before["set_count"] and after["get_count"] == before["get_count"]
    out = np.zeros(4)
    filled.getitem(0, out, 0)
    assert (out == 1).all()


@pytest.mark.parametrize("args, exc", [
    (((3,), F8, "c"), IndexError),
    (((3, 4), "f8", "c"), AttributeError),
    (((3, 4), np.dtype(object), "c"), TypeError),
    (((3, 4), np.dtype([("a", "f8"), ("o", "O")]), "c"), TypeError),
    (((3, -4), F8, "c"), ValueError),
    (((3.5, 4), F8, "c"), TypeError),
])
def test_numcache_bad_construction(args, exc):
    with pytest.raises(exc):
        recency.NumCache(*args)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda c: c.getitem(2), IndexError, "out of range"),
    (lambda c: c.getitem(-1), IndexError, "out of range"),
    (lambda c: c.getitem(1), IndexError, "empty"),
    (lambda c: c.getitem("0"), TypeError, "integer"),
    (lambda c: c.setitem("k", 1, -5), ValueError, r"^Negative size \(-5\) of object!$"),
    (lambda c: c.setitem([1], 1, 1), TypeError, "unhashable"),
    (lambda c: c.getslot([1]), TypeError, "unhashable"),
    (lambda c: slots.obj_getitem(c, 7), IndexError, "out of range"),
])
def test_objectcache_bad_input(call, exc, msg):
    c = recency.ObjectCache(2, 100, "x")
    c.setitem("a", "A", 10)
    c.getslot("nothing")  # makes the recent node miss, so getslot reaches the index
    with pytest.raises(exc, match=msg):
        call(c)
    assert c.getitem(c.getslot("a")) == "A" and slots.fields(c)["current_size"] == 10


@pytest.mark.parametrize("make", [lambda: numcache(2), lambda: recency.ObjectCache(2, 10, "o")])
def test_base_initialiser_cannot_resize_a_subclass(make):
    c = make()
    with pytest.raises(TypeError, match="cannot initialise"):
        recency.BaseCache.__init__(c, 1000, "big")
    assert len(c) == 2


def test_uninitialised_caches_are_inert():
    n = recency.NumCache.__new__(recency.NumCache)
    o = recency.ObjectCache.__new__(recency.ObjectCache)
    assert len(n) == 0 and n.getslot(1) == -1 and n.setitem(1, np.zeros(4), 0) == -1
    with pytest.raises(IndexError):
        n.getitem(0, np.zeros(4), 0)
    assert o.getslot("a") == -1 and o.setitem("a", 1, 1) == -1
    with pytest.raises(IndexError):
        o.getitem(0)
    assert repr(recency.BaseCache.__new__(recency.BaseCache)) == \
        "<None(<class 'arborix.recency.BaseCache'>) (0 elements)>"


# ---- calls by slot from another extension module -------------------------------------------

def test_tables_copy_the_base_slots():
    assert slots.heads_match()


def test_numcache_read_through_by_slot():
    c = recency.NumCache((2, 3), np.dtype("int32"), "chunks")
    f = slots.fields(c)
    assert (f["itemsize"], f["slot_width"]) == (4, 3)
    buf = np.arange(9, dtype="int32")
    got = []
    for key in (5, 6, 5, 7, 5, 6):
        slot = slots.num_getslot(c, key)
        if slot >= 0:
            out = np.zeros(3, "int32")
            slots.num_getitem(c, slot, out, 0)
            assert bytes(out) == slots.num_getitem1(c, slot)
            got.append(("hit", slot, out.tolist()))
        else:
            got.append(("stored", slots.num_setitem(c, key, buf, key - 5)))
    assert got == [("stored", 0), ("stored", 1), ("hit", 0, [0, 1, 2]),
                   ("stored", 1), ("hit", 0, [0, 1, 2]), ("stored", 1)]
    assert slots.num_setitem1(c, 8) == 0
    assert slots.num_slot_offset(c, 1) == 12 and slots.num_slot_offset(c, 2) == 24
    assert slots.num_slot_offset(c, 99) == 24


def test_objectcache_by_slot():
    c = recency.ObjectCache(4, 1000, "seq")
    coords = [3, 5, 8]
    assert slots.obj_getslot(c, "q") == -1
    assert slots.obj_setitem(c, "q", coords, 8 * len(coords)) == 0
    assert slots.obj_getitem(c, slots.obj_getslot(c, "q")) is coords
    assert slots.obj_updateslot(c, 2, 5, "r", "R") is None and c.getitem(2) == "R"
    assert slots.obj_clearcache(c) is None and "q" not in c


@pytest.mark.parametrize("name, delta, derive, outcome", [
    ("NumCache", 0, True, "ok"),
    ("NumCache", 8, False, ValueError),     # the class is smaller than the importer expects
    ("NumCache", -8, False, RuntimeWarning),  # larger: usable, with a warning
    ("ObjectCache", -8, True, ValueError),  # a base must match exactly
])
def test_size_checked_import(name, delta, derive, outcome):
    size = getattr(recency, name).__basicsize__ + delta
    if outcome == "ok":
        assert slots.import_sized(name, size, derive) is getattr(recency, name)
    elif outcome is RuntimeWarning:
        with pytest.warns(RuntimeWarning, match="size changed"):
            slots.import_sized(name, size, derive)
    else:
        with pytest.raises(outcome, match="size changed"):
            slots.import_sized(name, size, derive)


# ---- start-up ------------------------------------------------------------------------------

def test_module_globals_and_classes():
    names = [n for n in vars(recency) if not n.startswith("__")]
    assert names[:5] == ["NodeCache", "BaseCache", "ObjectNode", "ObjectCache", "NumCache"]
    assert recency.sys is sys and recency.np is np
    from arborix import parameters
    for n in ("DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES", "LOWEST_HIT_RATIO"):
        assert getattr(recency, n) == getattr(parameters, n)
    assert recency.ObjectCache.__base__ is recency.BaseCache and recency.NumCache.__base__ is recency.BaseCache
    docs = {
        "NodeCache": "Least-Recently-Used (LRU) cache for Arbordex nodes.",
        "BaseCache": "Base class that implements automatic probing/disabling of the cache.",
        "ObjectNode": "Record of a cached value. Not for public consumption.",
        "ObjectCache": "Least-Recently-Used (LRU) cache specific for python objects.",
        "NumCache": "Least-Recently-Used (LRU) cache specific for Numerical data.",
    }
    assert {n: getattr(recency, n).__doc__ for n in docs} == docs
    discard = ("    If more than 'nslots' elements are added to the cache,\n"
               "    the least-recently-used ones will be discarded.\n\n    ")
    assert recency.NodeCache.__init__.__doc__ == "Maximum nslots of the cache.\n\n" + discard
    assert recency.ObjectCache.__init__.__doc__ == (
        "Maximum size of the cache.\n\n" + discard + "Parameters:\n    nslots - The number of slots in cache\n"
        "    name - A descriptive name for this cache\n\n    ")
    assert recency.NumCache.__init__.__doc__ == object.__init__.__doc__
    assert "__ax_vtable__" in vars(recency.NumCache) and "__ax_vtable__" not in vars(recency.ObjectNode)
