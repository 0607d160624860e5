"""rankseek's namespace, the method tables it publishes and the pickling rules of its
classes (the start-up rules shared by every module are in test_startup)."""
import pickle

import pytest

from arborix import nodecore, rankseek
import vtables

def test_namespace():
    for name in ("Index", "CacheArray", "IndexArray", "LastRowArray", "keysort", "_bisect_left",
                 "_bisect_right", "np", "HDF5ExtError"):
        assert hasattr(rankseek, name), name
    for cls in (rankseek.CacheArray, rankseek.IndexArray, rankseek.LastRowArray):
        assert cls.__base__ is nodecore.Array and cls.__module__ == "arborix.rankseek"
    assert rankseek.IndexArray.__doc__ == "Container for keeping sorted and indices values."
    assert [m for m in dir(rankseek.IndexArray) if m.startswith("_search_bin_na_")] == sorted(
        "_search_bin_na_" + c for c in ("b", "ub", "s", "us", "i", "ui", "ll", "ull", "e", "f", "d", "g"))


@pytest.mark.parametrize("cls, own", [(rankseek.CacheArray, 2), (rankseek.IndexArray, 3),
                                      (rankseek.LastRowArray, 0)])
def test_tables_start_with_arrays_slots(cls, own):
    slots = vtables.slots(cls, 2 + own)
    assert slots[:2] == vtables.slots(nodecore.Array, 2)
    assert all(slots[2:]) and len(set(slots[2:])) == own


@pytest.mark.parametrize("cls, fields", [
    (rankseek.CacheArray, "self.dims,self.dims_chunk,self.maxdims"),
    (rankseek.LastRowArray, "self.dims,self.dims_chunk,self.maxdims"),
    (rankseek.IndexArray, "self.dims,self.dims_chunk,self.maxdims,self.rbufbc,self.rbuflb,"
                          "self.rbufln,self.rbufrv,self.rbufst"),
])
def test_array_classes_refuse_pickling(cls, fields):
    obj = cls()
    msg = f"{fields} cannot be converted to a Python object for pickling"
    with pytest.raises(TypeError, match=msg):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match=msg):
        obj.__setstate__(())


class MyIndex(rankseek.Index):
    pass


def test_index_pickles_its_dictionary():
    ix = MyIndex()
    ix.a, ix.b = 1, [2, 3]
    back = pickle.loads(pickle.dumps(ix))
    assert type(back) is MyIndex and back.__dict__ == {"a": 1, "b": [2, 3]}
    assert type(pickle.loads(pickle.dumps(rankseek.Index()))) is rankseek.Index


def test_index_rebuild_refuses_other_classes():
    with pytest.raises(TypeError):
        rankseek._rebuild_index(dict, None)
