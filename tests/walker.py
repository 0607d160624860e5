"""Opens a file through the package and reaches everything in it: every group, link and
leaf, every attribute, every leaf opened as each kind of node the package has (whatever its
CLASS attribute says) and read whole, in slices, by coordinates and row by row; index groups
are opened and searched. Prints one line per step, "path what: outcome", the outcome being
"ok" or the name of the exception raised. Meant to run in its own interpreter, so that a
crash ends only that interpreter and is seen as such by the caller."""
import os
import sys
import warnings
import zlib

import numpy as np

# Each step's reads are limited so that a damaged size cannot make a walk take forever.
MAX_ITEMS = 1 << 20


def _small(node):
    shape = getattr(node, "shape", None) or ()
    n = 1
    for s in shape:
        n *= max(int(s), 1)
    return n * max(getattr(getattr(node, "atom", None), "itemsize", 1) or 1, 1) <= MAX_ITEMS * 8


def _digest(value):
    """" #<crc>" of the bytes of an array read, so callers can compare what was served."""
    if isinstance(value, list) and value and all(isinstance(v, np.ndarray) for v in value):
        value = np.concatenate([v.reshape(-1).view(np.uint8) for v in value]) if value else value
    if not isinstance(value, np.ndarray) or value.dtype.hasobject:
        return ""
    return " #%08x" % zlib.crc32(np.ascontiguousarray(value).view(np.uint8).tobytes() if value.size else b"")


class Walk:
    def __init__(self, out=sys.stdout, write=False, only=()):
        self.out = out
        self.only = only  # the paths of the leaves to reach (all when empty)
        self.messages = bool(os.environ.get("WALK_MESSAGES"))  # show what each exception said
        self.write = write  # also write back what was read, and append a row

    def step(self, where, what, fn):
        # Names that are no valid text (kept with surrogate escapes) are shown escaped.
        where = where.encode("utf-8", "backslashreplace").decode("utf-8")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                value = fn()
        except Exception as e:  # every exception is reported by name; only a crash is not
            said = f" {str(e)[:200]!r}" if self.messages else ""
            print(f"{where} {what}: {type(e).__name__}{said}", file=self.out, flush=True)
            return None
        print(f"{where} {what}: ok{_digest(value)}", file=self.out, flush=True)
        return value

    # --- pieces -----------------------------------------------------------------------
    def attrs(self, node, where):
        names = self.step(where, "attrs", lambda: list(node._v_attrs._f_list()))
        for name in names or ():
            self.step(where, f"attr {name!r}", lambda: node._v_attrs[name])

    def array(self, group, name, where):
        from arborix.array import EArray  # opens any array, and can append to it
        a = self.step(where, "Array", lambda: EArray(group, name))
        if a is None:
            return
        try:
            self.attrs(a, where)
            if _small(a):
                self.step(where, "Array.read", a.read)
                self.step(where, "Array[...]", lambda: a[...])
                if a.shape:
                    self.step(where, "Array.step", lambda: a.read(0, None, 2))
                    self.step(where, "Array.window", lambda: a[tuple(slice(0, 2) for _ in a.shape)])
                    self.step(where, "Array.coords",
                              lambda: a.read_coordinates(np.zeros((1, len(a.shape)), np.int64)))
                if self.write and a.shape and all(a.shape):
                    first = tuple(slice(0, 1) for _ in a.shape)
                    self.step(where, "Array.write", lambda: a.__setitem__(first, a[first]))
                    if getattr(a, "extdim", -1) >= 0:
                        row = tuple(slice(0, 1) if i == a.extdim else slice(None) for i in range(len(a.shape)))
                        self.step(where, "Array.append", lambda: a.append(a[row]))
                    self.step(where, "Array.flush", a.flush)
        finally:
            self.step(where, "Array.close", a.close)

    def vlarray(self, group, name, where):
        from arborix.vlarray import VLArray
        v = self.step(where, "VLArray", lambda: VLArray(group, name))
        if v is None:
            return
        try:
            n = min(int(v.nrows), 64)
            self.step(where, "VLArray.read", lambda: v.read(0, n))
            self.step(where, "VLArray[-1]", lambda: v[-1])
            if self.write:
                self.step(where, "VLArray.append", lambda: v.append(v[0] if v.nrows else []))
                self.step(where, "VLArray.flush", v.flush)
            if v.nrows <= MAX_ITEMS:  # HDF5 visits every row to count their bytes
                self.step(where, "VLArray.size", v.size_in_memory)
        finally:
            self.step(where, "VLArray.close", v.close)

    def table(self, group, name, where):
        from arborix.table import Table
        t = self.step(where, "Table", lambda: Table(group, name))
        if t is None:
            return
        try:
            n = min(len(t), 256)
            self.step(where, "Table.read", lambda: t.read(0, n))
            self.step(where, "Table.iter", lambda: [r.fetch_all_fields() for r in t.iterrows(0, n)])
            self.step(where, "Table.coords", lambda: t.read_coordinates([0, n - 1] if n else []))
            if self.write and n:
                self.step(where, "Table.append", lambda: t.append(t.read(0, 1)))
                self.step(where, "Table.modify", lambda: t.modify_rows(0, 1, 1, t.read(0, 1)))
                self.step(where, "Table.flush", t.flush_rows)
            first = t.colpathnames[0] if t.colpathnames else None
            if first is not None and "/" not in first:
                self.step(where, "Table.where",
                          lambda: [r.nrow for r in t.where(lambda x: x == x, [first], 0, n)])
        finally:
            self.step(where, "Table.close", t.close)

    def index(self, group, name, where):
        from arborix.index import Index
        i = self.step(where, "Index", lambda: Index(group, name))
        if i is None:
            return
        try:
            self.step(where, "Index.search", lambda: i.search(0, 10))
        finally:
            self.step(where, "Index.close", i.close)

    def leaf(self, group, name, where):
        from arborix import toolbelt
        from arborix.node import UnImplemented
        self.step(where, "which_class", lambda: toolbelt.which_class(group._v_objectid, name))
        self.step(where, "get_filters", lambda: toolbelt.get_filters(group._v_objectid, name))
        u = self.step(where, "leaf", lambda: UnImplemented(group, name))
        if u is not None:
            self.attrs(u, where)
            self.step(where, "leaf.close", u.close)
        self.array(group, name, where)
        self.table(group, name, where)
        self.vlarray(group, name, where)

    def links(self, group, names, where):
        from arborix import tether
        from arborix.link import ExternalLink, SoftLink
        for name in names:
            at = f"{where.rstrip('/')}/{name}"
            kind = self.step(at, "link class", lambda: tether._get_link_class(group._v_objectid, name.encode()))
            cls = ExternalLink if kind == "ExternalLink" else SoftLink
            link = self.step(at, "link", lambda: cls(group, name))
            if link is None:
                continue
            self.step(at, "link target", lambda: link.target)
            self.step(at, "link follow", lambda: self._follow(link))

    @staticmethod
    def _follow(link):
        got = link()
        if isinstance(got, tuple):  # an external link opens a file
            got[0].close()

    def group(self, group, where, depth=0):
        self.attrs(group, where)
        listing = self.step(where, "list", group.list_children)
        if listing is None or depth > 4:  # hard links may make loops
            return
        groups, leaves, links, unknown = listing
        for name in groups:
            at = f"{where.rstrip('/')}/{name}"
            self.step(at, "child CLASS", lambda: group._g_get_gchild_attr(name, "CLASS"))
            g = self.step(at, "group", lambda: group.open_group(name))
            if g is None:
                continue
            self.group(g, at, depth + 1)
            self.index(group, name, at)
            self.step(at, "group.close", g.close)
        for name in leaves:
            at = f"{where.rstrip('/')}/{name}"
            if self.only and at not in self.only:
                continue
            for attr in ("CLASS", "VERSION", "TITLE"):
                self.step(at, f"child {attr}", lambda: group._g_get_lchild_attr(name, attr))
            self.leaf(group, name, at)
        self.links(group, links, where)
        for name in unknown:
            self.step(f"{where.rstrip('/')}/{name}", "kind", lambda: group.kind_of(name))

    def file(self, path):
        from arborix import toolbelt
        from arborix.link import File
        self.step(path, "is_hdf5_file", lambda: toolbelt.is_hdf5_file(path))
        self.step(path, "is_arbordex_file", lambda: toolbelt.is_arbordex_file(path))
        f = self.step(path, "open", lambda: File(path, "a" if self.write else "r"))
        if f is None:
            return
        try:
            self.group(f.root, "/")
        finally:
            self.step(path, "close", f.close)


def walk(path, write=False, only=()):
    Walk(write=write, only=only).file(path)
    print("walk done", flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    write = args[:1] == ["-w"]
    args = args[write:]
    only = args[1:]
    walk(args[0], write, only)
