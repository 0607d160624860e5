"""The node tree against a plain Python model: random sequences of creating groups and
leaves (arrays, tables, variable-length arrays), soft, external and hard links, listing,
opening by path and through links, removing names while objects of them stay open, closing
and reopening objects and the file in every mode, copying links and flushing. After each
step the file must agree with the model (names per group, their kinds, a leaf's data, where
a link points, whether it dangles); at the end h5py (in a subprocess) walks the file and
must agree too. Nodes left open are closed with their file, and every operation on a closed
node or file raises an exception."""
import contextlib
import os

import numpy as np
import pytest

from arborix.array import Array
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.link import MAX_SOFT_LINKS, ExternalLink, File, SoftLink, create_hard_link
from arborix.node import Group
from arborix.table import Table
from arborix.vlarray import VLArray
from h5lib import lib
from peers import run_peer

# More sequences for a longer search: TREE_MODEL_SEEDS=300 python3 -m pytest ...
SEEDS = int(os.environ.get("TREE_MODEL_SEEDS", "6"))
ROW = np.dtype([("x", "i4")])
NAMES = ["a", "b", "c", "d", "e\u00e9"]
MISSING = (KeyError, HDF5ExtError)  # a path that leads nowhere
H5F_OBJ_ALL = 0x1F  # files, datasets, groups, named types, attributes


def open_hdf5_objects():
    return lib.H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)

# ---- the model ---------------------------------------------------------------------------


class MGroup:
    def __init__(self, ident):
        self.ident = ident
        self.links = {}  # name -> ("hard", object) | ("soft", path) | ("ext", "file:path")


class MLeaf:
    def __init__(self, ident, kind, data):
        self.ident, self.kind, self.data = ident, kind, data


def split(path):
    return [p for p in path.split("/") if p]


def join(path, name):
    return "/" + name if path in ("", "/") else path + "/" + name


class Model:
    def __init__(self):
        self.root = MGroup(0)

    def resolve(self, path, follow_last=True, hops=0):
        """The object at `path`, or None (missing, dangling, or too many soft links), or
        "ext" when the last name is an external link, or "through-ext" when a path goes
        through one; with `follow_last` false a soft link named last is ("soft", target)."""
        cur, parts = self.root, split(path)
        for i, part in enumerate(parts):
            if not isinstance(cur, MGroup) or part not in cur.links:
                return None
            how, what = cur.links[part]
            last = i == len(parts) - 1
            if how == "hard":
                cur = what
            elif how == "ext":
                return "ext" if last else "through-ext"
            elif last and not follow_last:
                return ("soft", what)
            else:
                if hops >= MAX_SOFT_LINKS:
                    return None
                base = "/" + "/".join(parts[:i])
                cur = self.resolve(what if what.startswith("/") else join(base, what), True, hops + 1)
                if cur == "through-ext" or (cur == "ext" and not last):
                    return "through-ext"
        return cur

    def groups(self):
        """(path, group) of every group reached by hard links from the root, each once."""
        seen, out, todo = set(), [], [("/", self.root)]
        while todo:
            path, g = todo.pop(0)
            if g.ident in seen:
                continue
            seen.add(g.ident)
            out.append((path, g))
            for name in sorted(g.links):
                how, what = g.links[name]
                if how == "hard" and isinstance(what, MGroup):
                    todo.append((join(path, name), what))
        return out

    def paths(self):
        """Every link path of the reachable groups, and some through soft links to groups."""
        out = []
        for path, g in self.groups():
            for name, (how, what) in g.links.items():
                p = join(path, name)
                out.append(p)
                if how == "soft" and isinstance(self.resolve(p), MGroup):
                    out.extend(join(p, n) for n in self.resolve(p).links)
        return out

    def snapshot(self):
        """{group ident: {name: entry}}, as the h5py walker reports it."""
        out = {}
        for _, g in self.groups():
            entries = {}
            for name, (how, what) in g.links.items():
                if how == "soft":
                    entries[name] = ("soft", what)
                elif how == "ext":
                    entries[name] = ("ext",) + tuple(what.split(":", 1))
                elif isinstance(what, MGroup):
                    entries[name] = ("group", what.ident)
                else:
                    entries[name] = ("leaf", what.ident, what.kind, what.data)
            out[g.ident] = entries
        return out


# The other file the external links point into, and what is found there.
OTHER = {"/x": ("group",), "/x/d": ("leaf", [7, 8, 9]), "/y": ("leaf", [1, 2])}
EXT_TARGETS = ["other.h5:/x", "other.h5:/x/d", "other.h5:/y", "other.h5:/missing", "nofile.h5:/x"]


def make_other(path):
    with File(path, "w") as f:
        x = f.root.create_group("x")
        Array(x, "d", np.array([7, 8, 9]))
        Array(f.root, "y", np.array([1, 2]))


def leaf_data(node):
    if isinstance(node, Table):
        return node.read()["x"].tolist()
    if isinstance(node, VLArray):
        return [r.tolist() for r in node.read()]
    return node.read().tolist()


LEAF_CLASSES = {"ARRAY": Array, "TABLE": Table, "VLARRAY": VLArray}

# ---- the run ---------------------------------------------------------------------------------


class Run:
    def __init__(self, tmp_path, seed):
        self.seed = seed
        self.rng = np.random.default_rng(seed)
        self.path = str(tmp_path / "tree.h5")
        make_other(str(tmp_path / "other.h5"))
        self.model = Model()
        self.next_ident = 1
        self.history = []
        self.held = []  # (node, model object) kept open across steps
        self.baseline = open_hdf5_objects()
        self.f = File(self.path, "w")
        self.f.root._v_attrs["ident"] = np.int64(0)
        self.mode = "w"

    # --- helpers --------------------------------------------------------------------------
    def fail(self, msg):
        steps = "\n".join(self.history[-30:])
        pytest.fail(f"seed {self.seed}: {msg}\nsteps (last 30):\n{steps}", pytrace=False)

    def expect(self, cond, msg):
        if not cond:
            self.fail(msg)

    def expect_raises(self, what, call, exc=Exception):
        try:
            call()
        except exc:
            return
        except Exception as e:
            self.fail(f"{what}: raised {type(e).__name__}: {e}, expected {exc}")
        self.fail(f"{what}: raised nothing")

    @contextlib.contextmanager
    def scoped(self):
        """Closes the nodes that open within (groups a path goes through included), but
        those kept open for later steps."""
        before = {id(n) for n in self.f._v_opened}
        try:
            yield
        finally:
            keep = before | {id(n) for n, _ in self.held}
            for n in list(self.f._v_opened):
                if id(n) not in keep and n._v_isopen:
                    n.close()

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def new_ident(self):
        self.next_ident += 1
        return self.next_ident

    def group_paths(self):
        return [p for p, _ in self.model.groups()]

    def writable(self):
        return self.mode != "r"

    def ident_of(self, node):
        return int(node._v_attrs["ident"])

    def same(self, node, obj, what):
        """The open node `node` is the model's object `obj`."""
        self.expect(self.ident_of(node) == obj.ident,
                    f"{what}: ident {self.ident_of(node)}, expected {obj.ident}")
        if isinstance(obj, MLeaf):
            self.expect(leaf_data(node) == obj.data, f"{what}: data {leaf_data(node)}, expected {obj.data}")

    def open_leaf(self, parent, name, obj):
        for node, held in self.held:  # one object per table, whatever its name
            if held is obj and isinstance(node, Table) and node._v_isopen:
                return node
        cls = parent._g_get_lchild_attr(name, "CLASS")
        return LEAF_CLASSES[cls.decode() if isinstance(cls, bytes) else str(cls)](parent, name)

    # --- the comparison after each step ------------------------------------------------------
    def check(self):
        f, model = self.f, self.model
        for path, g in model.groups():
            with self.scoped():
                node = f.get_node(path)
                self.expect(self.ident_of(node) == g.ident, f"{path}: ident {self.ident_of(node)}, expected {g.ident}")
                groups, leaves, links, unknown = node.list_children()
                want = {"Group": [], "Leaf": [], "link": []}
                for name, (how, what) in g.links.items():
                    key = "link" if how != "hard" else "Group" if isinstance(what, MGroup) else "Leaf"
                    want[key].append(name)
                got = (sorted(groups), sorted(leaves), sorted(links), unknown)
                self.expect(got == (sorted(want["Group"]), sorted(want["Leaf"]), sorted(want["link"]), []),
                            f"{path}: children {got}, expected {want}")
                self.expect(node.kind_of("nothing here") == "NoSuchNode", f"{path}: a missing name has a kind")
                for name, (how, what) in g.links.items():
                    kind = node.kind_of(name)
                    where = join(path, name)
                    if how == "soft":
                        self.expect(kind == "SoftLink", f"{where}: kind {kind}, expected SoftLink")
                        self.expect(SoftLink(node, name).target == what, f"{where}: soft target")
                    elif how == "ext":
                        self.expect(kind == "ExternalLink", f"{where}: kind {kind}, expected ExternalLink")
                        self.expect(ExternalLink(node, name).target == what, f"{where}: external target")
                    elif isinstance(what, MGroup):
                        self.expect(kind == "Group", f"{where}: kind {kind}, expected Group")
                    else:
                        self.expect(kind == "Leaf", f"{where}: kind {kind}, expected Leaf")
                        leaf = self.open_leaf(node, name, what)
                        self.expect(type(leaf).__name__.upper() == what.kind, f"{where}: class of the leaf")
                        self.same(leaf, what, where)
                        if not any(leaf is n for n, _ in self.held):
                            leaf.close()  # before its other names are opened
        for node, obj in self.held:
            if node._v_isopen:  # an object stays readable while open, named or not
                self.same(node, obj, f"held {node._v_pathname}")

    # --- the operations -------------------------------------------------------------------
    def op_group(self):
        parent, name = self.pick(self.group_paths()), self.pick(NAMES)
        self.history.append(f"create_group({parent!r}, {name!r})")
        self.create(parent, name, lambda p: p.create_group(name), lambda ident: MGroup(ident))

    def op_leaf(self):
        parent, name = self.pick(self.group_paths()), self.pick(NAMES)
        kind = self.pick(["ARRAY", "TABLE", "VLARRAY"])
        n = int(self.rng.integers(0, 4))

        def make(p):
            ident = self.next_ident + 1
            data = [ident * 10 + i for i in range(n + 1)]
            if kind == "ARRAY":
                return Array(p, name, np.array(data, dtype="i8"))
            if kind == "TABLE":
                return Table(p, name, ROW, obj=np.array([(x,) for x in data], dtype=ROW))
            v = VLArray(p, name, IntAtom(4))
            for i in range(n):
                v.append(data[:i + 1])
            return v

        def model_leaf(ident):
            data = [ident * 10 + i for i in range(n + 1)]
            if kind == "VLARRAY":
                data = [data[:i + 1] for i in range(n)]
            return MLeaf(ident, kind, data)
        self.history.append(f"create {kind}({parent!r}, {name!r}, n={n})")
        self.create(parent, name, make, model_leaf)

    def create(self, parent, name, make, model_obj):
        g = self.model.resolve(parent)
        taken = name in g.links
        with self.scoped():
            p = self.f.get_node(parent)
            if taken or not self.writable():
                self.expect_raises(f"create {name!r} in {parent}", lambda: make(p))
                return
            node = make(p)
            obj = model_obj(self.new_ident())
            node._v_attrs["ident"] = np.int64(obj.ident)
            g.links[name] = ("hard", obj)
            if self.rng.integers(3) == 0:  # kept open for later steps
                self.held.append((node, obj))

    def op_soft(self):
        parent, name = self.pick(self.group_paths()), self.pick(NAMES)
        paths = self.model.paths() + ["/", "/no/such/node", "nothing", "a", "b/c"]
        target = self.pick(paths)
        self.history.append(f"SoftLink({parent!r}, {name!r}, {target!r})")
        self.link(parent, name, lambda p: SoftLink(p, name, target), ("soft", target))

    def op_ext(self):
        parent, name = self.pick(self.group_paths()), self.pick(NAMES)
        target = self.pick(EXT_TARGETS)
        self.history.append(f"ExternalLink({parent!r}, {name!r}, {target!r})")
        self.link(parent, name, lambda p: ExternalLink(p, name, target), ("ext", target))

    def op_hard(self):
        # Any object a path leads to, through soft links too; the root makes a cycle.
        candidates = ["/"] + [p for p in self.model.paths() if isinstance(self.model.resolve(p), (MGroup, MLeaf))]
        parent, name, target = self.pick(self.group_paths()), self.pick(NAMES), self.pick(candidates)
        obj = self.model.resolve(target)
        self.history.append(f"create_hard_link({parent!r}, {name!r}, {target!r})")
        self.link(parent, name, lambda p: create_hard_link(p, name, self.f.get_node(target)), ("hard", obj))

    def link(self, parent, name, make, entry):
        g = self.model.resolve(parent)
        with self.scoped():
            p = self.f.get_node(parent)
            if name in g.links or not self.writable():
                self.expect_raises(f"link {name!r} in {parent}", lambda: make(p))
                return
            make(p)
            g.links[name] = entry

    def op_remove(self):
        parent = self.pick(self.group_paths())
        g = self.model.resolve(parent)
        name = self.pick(sorted(g.links) + ["nothing"])
        self.history.append(f"remove_child({parent!r}, {name!r})")
        with self.scoped():
            p = self.f.get_node(parent)
            if name not in g.links or not self.writable():
                self.expect_raises(f"remove {parent}/{name}", lambda: p.remove_child(name), HDF5ExtError)
                return
            p.remove_child(name)
            del g.links[name]

    def op_list(self):
        path = self.pick(self.group_paths())
        self.history.append(f"list({path!r})")
        with self.scoped():
            self.f.get_node(path).list_children()

    def op_open(self):
        path = self.pick(self.model.paths() + ["/nothing", "/a/nothing"])
        self.history.append(f"get_node({path!r})")
        want = self.model.resolve(path, follow_last=False)
        with self.scoped():
            if want is None:
                self.expect_raises(f"get_node({path!r})", lambda: self.f.get_node(path), MISSING)
            elif want == "through-ext":
                self.expect_raises(f"get_node({path!r})", lambda: self.f.get_node(path), NotImplementedError)
            elif want == "ext":
                link = self.f.get_node(path)
                self.expect(isinstance(link, ExternalLink), f"{path}: {link!r} is no external link")
                self.follow_ext(path, link)
            elif isinstance(want, tuple):
                link = self.f.get_node(path)
                self.expect(isinstance(link, SoftLink) and link.target == want[1], f"{path}: soft link")
                obj = self.model.resolve(path)
                if obj is None:
                    self.expect_raises(f"{path}() dangles", link, MISSING)
                elif obj == "ext":  # the external link at the end of the chain
                    self.expect(isinstance(link(), ExternalLink), f"{path}(): no external link")
                elif obj == "through-ext":
                    self.expect_raises(f"{path}() through an external link", link, NotImplementedError)
                else:
                    self.same_kind(link(), obj, f"{path}()")
            else:
                self.same_kind(self.f.get_node(path), want, path)

    def same_kind(self, node, obj, what):
        if isinstance(obj, MGroup):
            self.expect(isinstance(node, Group), f"{what}: {node!r} is no group")
            self.same(node, obj, what)
        else:
            self.expect(not isinstance(node, Group), f"{what}: {node!r} is no leaf")
            self.expect(self.ident_of(node) == obj.ident, f"{what}: ident of the leaf")

    def follow_ext(self, path, link):
        filename, _, target = link.target.partition(":")
        want = OTHER.get(target) if filename == "other.h5" else None
        if filename != "other.h5":
            self.expect_raises(f"{path}() to a missing file", link, FileNotFoundError)
            return
        if want is None:
            self.expect_raises(f"{path}() to a missing node", link, MISSING)
            return
        other, node = link()
        try:
            if want[0] == "group":
                self.expect(isinstance(node, Group) and node._v_pathname == target, f"{path}(): {node!r}")
            else:
                self.expect(node.shape == (len(want[1]),), f"{path}(): shape {node.shape}")
        finally:
            other.close()
        self.expect(not other.isopen and not node._v_isopen, f"{path}(): the other file stays open")

    def op_hold(self):
        """Opens an object by path and keeps it open for later steps."""
        paths = [p for p in self.model.paths() if isinstance(self.model.resolve(p), (MGroup, MLeaf))]
        if not paths:
            return
        path = self.pick(paths)
        obj = self.model.resolve(path)
        self.history.append(f"hold({path!r})")
        if isinstance(obj, MLeaf) and any(o is obj for _, o in self.held):
            # One object per leaf: each counts its rows as it found them when opened.
            return
        with self.scoped():
            node = self.f.get_node(path)
            if isinstance(node, SoftLink):
                node = node()
            if isinstance(obj, MLeaf):
                node = self.open_leaf(node._v_parent, node._v_name, obj)
            if node is self.f.root:
                return  # the file's own root: closed with the file only
            self.held.append((node, obj))

    def op_close_held(self):
        if not self.held:
            return
        node, obj = self.held.pop(int(self.rng.integers(len(self.held))))
        self.history.append(f"close held {node._v_pathname}")
        node.close()
        self.closed_node(node, obj, node._v_pathname)

    def closed_node(self, node, obj, what):
        self.expect(not node._v_isopen, f"{what}: still open")
        self.expect(node not in self.f._v_opened, f"{what}: still in the file's list")
        if isinstance(node, Group):
            self.expect_raises(f"{what}: create in a closed group", lambda: node.create_group("zz"))
            self.expect_raises(f"{what}: attrs of a closed group", lambda: node._v_attrs["ident"])
        else:
            if obj.data:  # a read of no rows asks nothing of the file
                self.expect_raises(f"{what}: read a closed leaf", lambda: leaf_data(node))
            self.expect_raises(f"{what}: attrs of a closed leaf", lambda: node._v_attrs["ident"])
        node.close()  # a second close does nothing

    def op_copy(self):
        links = [(p, g, n) for p, g in self.model.groups() for n, (how, _) in g.links.items() if how != "hard"]
        if not links:
            return
        path, g, name = self.pick(links)
        dest_path, newname = self.pick(self.group_paths()), self.pick(NAMES)
        dest = self.model.resolve(dest_path)
        how, what = g.links[name]
        self.history.append(f"copy {join(path, name)} to {join(dest_path, newname)}")
        with self.scoped():
            cls = SoftLink if how == "soft" else ExternalLink
            link = cls(self.f.get_node(path), name)
            newparent = self.f.get_node(dest_path)
            if newname in dest.links or not self.writable():
                self.expect_raises("copy onto a name taken", lambda: link._f_copy(newparent, newname))
                return
            copy = link._f_copy(newparent, newname)
            self.expect(type(copy) is cls and copy.target == what, f"copy: {copy!r}")
            dest.links[newname] = (how, what)

    def op_append(self):
        """Appends a row through a held table or array of variable-length rows."""
        held = [(n, o) for n, o in self.held if isinstance(n, (VLArray, Table)) and n._v_isopen]
        if not held:
            return
        node, obj = self.pick(held)
        value = obj.ident * 100 + len(obj.data)
        row, add = ([value], [value]) if obj.kind == "VLARRAY" else (np.array([(value,)], ROW), value)
        self.history.append(f"append {value} to held {node._v_pathname}")
        if not self.writable():
            self.expect_raises("append in a read-only file", lambda: node.append(row))
            return
        if obj.kind == "TABLE" and self.rng.integers(2):  # through the table's cursor
            node.row["x"] = value
            node.row.append()
            node.flush_rows()
        else:
            node.append(row)
        obj.data.append(add)

    def op_flush(self):
        self.history.append("flush")
        self.f.flush()

    def op_reopen(self):
        mode = self.pick(["a", "r+", "r", "w"])
        self.history.append(f"reopen {mode!r}")
        self.f.close()
        for node, obj in self.held:
            self.closed_node(node, obj, f"{node._v_pathname} after the file closed")
        self.held = []
        still = [n._v_pathname for n in self.f._v_opened]
        self.expect(not still and not self.f.isopen, f"the closed file keeps nodes: {still}")
        left = open_hdf5_objects() - self.baseline
        self.expect(left <= 0, f"{left} HDF5 objects stay open after the file closed")
        self.closed_file()
        self.f = File(self.path, mode)
        self.mode = mode
        if mode == "w":
            self.model = Model()
            self.f.root._v_attrs["ident"] = np.int64(0)

    def closed_file(self):
        f = self.f
        for what, call in [("get_node", lambda: f.get_node("/")),
                           ("flush", f.flush),
                           ("list the root", lambda: f.root.create_group("zz")),
                           ("file size", f.get_filesize),
                           ("image", f.get_file_image),
                           ("soft link", lambda: SoftLink(f.root, "zz", "/"))]:
            self.expect_raises(f"closed file: {what}", call)
        f.close()  # a second close does nothing

    OPS = {"group": 4, "leaf": 4, "soft": 3, "ext": 2, "hard": 2, "remove": 3, "list": 1,
           "open": 4, "hold": 2, "close_held": 2, "copy": 1, "append": 1, "flush": 1, "reopen": 1}

    def step(self):
        names = list(self.OPS)
        p = np.array([self.OPS[n] for n in names], float)
        op = names[int(self.rng.choice(len(names), p=p / p.sum()))]
        try:
            getattr(self, "op_" + op)()
            self.check()
        except pytest.fail.Exception:
            raise
        except Exception as e:
            self.fail(f"{type(e).__name__}: {e}")

    def finish(self):
        self.f.close()
        seen = run_peer(H5PY_WALK, p=self.path)
        want = self.model.snapshot()
        if seen != want:
            diff = {k: (seen.get(k), want.get(k)) for k in set(seen) | set(want) if seen.get(k) != want.get(k)}
            self.fail(f"h5py sees another tree: {diff}")


H5PY_WALK = """
import h5py
result = {}
with h5py.File(args["p"], "r") as f:
    todo = [f["/"]]
    while todo:
        g = todo.pop(0)
        ident = int(g.attrs["ident"])
        if ident in result:
            continue
        entries = result[ident] = {}
        for name in g:
            link = g.get(name, getlink=True)
            if isinstance(link, h5py.SoftLink):
                entries[name] = ("soft", link.path)
            elif isinstance(link, h5py.ExternalLink):
                entries[name] = ("ext", link.filename, link.path)
            elif isinstance(g[name], h5py.Group):
                entries[name] = ("group", int(g[name].attrs["ident"]))
                todo.append(g[name])
            else:
                d = g[name]
                kind = d.attrs["CLASS"]
                kind = kind.decode() if isinstance(kind, bytes) else str(kind)
                if kind == "TABLE":
                    data = d["x"].tolist()
                elif kind == "VLARRAY":
                    data = [r.tolist() for r in d]
                else:
                    data = d[()].tolist()
                entries[name] = ("leaf", int(d.attrs["ident"]), kind, data)
"""


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_sequences(tmp_path, seed):
    run = Run(tmp_path, seed)
    run.check()
    for _ in range(40):
        run.step()
    run.finish()
