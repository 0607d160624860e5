"""Costs that grow with the work and no faster: each step of the Python layer over nodes (opening,
finding, forgetting and closing one) costs the same however many nodes are open, a path lookup
costs in proportion to the path's depth, and a lookup leaves open only the node it finds and
the group holding it. Work is counted as the lines the package's Python code runs (tracing),
which depends on nothing but the code's steps; speed against h5py is in bench/bench_nodes.py."""
import os
import sys

import numpy as np
import pytest

from arborix.link import File, SoftLink, create_hard_link
from arborix.table import Table
from h5lib import lib

PACKAGE = os.path.dirname(sys.modules["arborix.link"].__file__) + os.sep
H5F_OBJ_ALL = 0x1F  # files, datasets, groups, named types, attributes
ROW = np.dtype([("x", "i4")])


def steps(fn):
    """The lines of the package's Python code that fn() runs, loop rounds included."""
    count = 0

    def local(frame, event, arg):
        nonlocal count
        count += event == "line"
        return local

    def calls(frame, event, arg):
        return local if frame.f_code.co_filename.startswith(PACKAGE) else None

    sys.settrace(calls)
    try:
        fn()
    finally:
        sys.settrace(None)
    return count


def open_hdf5_objects():
    return lib.H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)


# ---- scaling: the work at n and at 4n ------------------------------------------------------


def close_with_groups_open(path, n):
    f = File(path, "w")
    for i in range(n):
        f.root.create_group(f"g{i}")
    return lambda: f.close()


def open_tables_kept_open(path, n):
    with File(path, "w") as f:
        for i in range(n):
            Table(f.root, f"t{i}", ROW).close()
    f = File(path, "r")
    return lambda: [Table(f.root, f"t{i}") for i in range(n)] and f.close()


def remove_names_of_open_groups(path, n):
    f = File(path, "w")
    for i in range(n):
        f.root.create_group(f"g{i}")
    return lambda: [f.root.remove_child(f"g{i}") for i in range(n)] and f.close()


def lookup_at_depth(path, n):
    with File(path, "w") as f:
        g = f.root
        for _ in range(n):
            g = g.create_group("g")
    f = File(path, "r")
    return lambda: f.get_node("/g" * n) and f.close()


def lookups_in_one_group(path, n):
    with File(path, "w") as f:
        d = f.root.create_group("a").create_group("b")
        for i in range(n):
            d.create_group(f"c{i}")
    f = File(path, "r")
    return lambda: [f.get_node(f"/a/b/c{i}") for i in range(n)] and f.close()


@pytest.mark.parametrize("case", [
    close_with_groups_open, open_tables_kept_open, remove_names_of_open_groups,
    lookup_at_depth, lookups_in_one_group,
], ids=lambda c: c.__name__)
def test_work_grows_as_the_count_does(tmp_path, case):
    """Four times the nodes (or the depth), at most about four times the work; a step whose
    cost grew with what is open (or a path split again at each level) would make it 10-16
    times."""
    n = 100
    small = steps(case(str(tmp_path / "small.h5"), n))
    large = steps(case(str(tmp_path / "large.h5"), 4 * n))
    assert large <= 4.5 * small, (small, large)


# ---- what a lookup leaves open ---------------------------------------------------------------


@pytest.fixture
def deep(tmp_path):
    """/g/g/.../g (depth 30) holding a table `t` and a soft link `s` to the root, with /a/b."""
    with File(str(tmp_path / "deep.h5"), "w") as f:
        g = f.root
        for _ in range(30):
            g = g.create_group("g")
        Table(g, "t", ROW, obj=np.arange(3).astype(ROW))
        SoftLink(g, "s", "/a")
        f.root.create_group("a").create_group("b")
    with File(str(tmp_path / "deep.h5"), "a") as f:
        yield f


D = "/g" * 30


@pytest.mark.parametrize("lookup, holder, left_open", [
    (D, D[:-2], [D[:-2], D]),
    (D + "/t", D, [D, D + "/t"]),
    (D + "/s", D, [D]),                 # the link itself, which holds nothing open
    (D + "/s/b", "/a", ["/a", "/a/b"]),  # through the link
    (D + "/s/.", "/", ["/a"]),          # where the link leads
])
def test_a_lookup_leaves_open_the_node_found_and_its_group(deep, lookup, holder, left_open):
    before, objects = len(deep._v_opened), open_hdf5_objects()
    found = deep.get_node(lookup)
    assert found._v_parent._v_pathname == holder
    assert [n._v_pathname for n in deep._v_opened][before:] == left_open
    assert open_hdf5_objects() - objects == len(left_open)


def test_repeated_lookups_and_links_open_one_node_each(deep):
    """The group holding what is found is opened once and found open afterwards: each hard
    link made, each lookup and each soft link followed opens the one node it returns."""
    target = deep.get_node("/g/g/g")
    parent = deep.get_node("/a/b")
    link = deep.get_node("/g" * 30 + "/s")
    for make in (lambda i: create_hard_link(parent, f"h{i}", target),
                 lambda i: deep.get_node("/g" * 30 + "/t"),
                 lambda i: link()):
        make(0)
        before, objects = len(deep._v_opened), open_hdf5_objects()
        for i in range(1, 41):
            make(i)
        assert len(deep._v_opened) - before == 40
        assert open_hdf5_objects() - objects == 40


def test_groups_open_before_a_lookup_stay_open_and_are_walked_through(deep):
    a = deep.get_node("/a")
    found = deep.get_node("/a/b")
    assert a._v_isopen and found._v_parent is a
    found.close()
    assert a._v_isopen and a.list_children() == (["b"], [], [], [])


def test_a_node_finds_its_group_after_that_group_closed(deep):
    """A lookup closes the groups it walked through, and a caller may close a group: a node
    below still lists, links and is linked to through its group, opened again by path."""
    t = deep.get_node("/g" * 30 + "/t")
    holder = t._v_parent                 # the group the lookup kept open
    above = holder._v_parent             # closed by the lookup: found again
    assert above._v_isopen and above._v_pathname == "/g" * 29
    assert above.list_children() == (["g"], [], [], [])
    assert holder.list_children() == ([], ["t"], ["s"], [])
    create_hard_link(deep.root, "h", holder)
    assert deep.get_node("/h")._get_obj_info().addr == holder._get_obj_info().addr
    holder.close()
    assert t._v_parent._v_isopen and t._v_parent.list_children() == ([], ["t"], ["s"], [])
    assert t.shape == (3,)


def test_a_node_of_a_removed_name_keeps_its_closed_group(deep):
    """A path the node no longer has finds no group for it: nothing is opened there."""
    b = deep.get_node("/a/b")
    b._v_parent.close()
    deep.root.remove_child("a")
    before = len(deep._v_opened)
    assert not b._v_parent._v_isopen and len(deep._v_opened) == before
