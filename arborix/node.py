"""Node objects of the Python layer (stand-in): a file, its groups, datasets seen as plain
leaves, and attribute sets, built on the native classes of arborix.nodecore with the
attributes those classes read (`_v_objectid`, `_v_pathname`, `_v_name`, `_v_file`,
`_v_parent`, `params`, `mode`)."""
import functools

from . import nodecore, parameters
from .exceptions import HDF5ExtError

__all__ = ["File", "Group", "UnImplemented", "AttributeSet", "open_file"]


def _join(parent_path, name):
    """The path of `name` under `parent_path`, spelled plainly. HDF5 reads a name that
    starts with "/" from the root, and takes "." and empty components (repeated or trailing
    slashes) as no step."""
    if parent_path.startswith("/") and isinstance(name, str) and "/" not in name and name not in ("", "."):
        # One plain step below a path spelled plainly (every node's is): the path is not
        # split again, so a walk down D levels costs O(D) steps.
        return (parent_path if parent_path != "/" else "") + "/" + name
    return "/" + "/".join(_steps(name if name.startswith("/") else parent_path + "/" + name))


def _steps(path):
    """The names HDF5 walks along `path`, from wherever it starts."""
    return [p for p in path.split("/") if p not in ("", ".")]


def _above(path):
    """The path of the group holding the node at `path` (a path spelled plainly, not "/")."""
    return path.rpartition("/")[0] or "/"


class _Place:
    """A path that open nodes are at or below."""
    __slots__ = ("nodes", "below")

    def __init__(self):
        self.nodes = {}  # id -> node: those open here that the path finds, in the order opened
        self.below = set()  # paths one step down that are places


# Guards the lists of open nodes of every file; held for a few steps of plain bookkeeping.
# Re-entrant: those steps allocate, so the collector may run a finaliser inside them that
# looks a node up (a cursor's finds its table). One of the package's locks: a fork waits for
# it, and the child finds it free.
_listing = nodecore.Lock("the lists of open nodes", reentrant=True)


class _OpenNodes:
    """The nodes open in one file: in the order they were opened (the file closes them in
    the reverse order), and by path, where the first one still open is the one the path
    finds. Paths with open nodes at or below them form a tree, so that forgetting a path
    touches only what it forgets; every other step costs the same however many nodes are
    open."""

    def __init__(self):
        self.clear()

    def clear(self):
        with _listing:
            self._order = {}  # id -> [node, its path, the address it holds or None]
            self._places = {}  # path -> _Place
            self._held = {}  # address of a stored object -> the node holding it open

    def append(self, node):
        path = getattr(node, "_v_pathname", None)
        with _listing:
            self._order[id(node)] = [node, path, None]
            if isinstance(path, str) and path.startswith("/"):
                self._place(path).nodes[id(node)] = node

    def discard(self, node):
        with _listing:
            entry = self._order.pop(id(node), None)
            if entry is None:
                return
            _, path, addr = entry
            place = self._places.get(path)
            if place is not None and place.nodes.pop(id(node), None) is not None:
                self._prune(path)
            if addr is not None and self._held.get(addr) is node:
                del self._held[addr]

    def find(self, path):
        """The node that `path` finds, or None."""
        with _listing:
            place = self._places.get(path)
            nodes = list(place.nodes.values()) if place is not None else ()
        for node in nodes:  # almost always the first
            if getattr(node, "_v_isopen", True):
                return node
        return None

    def finds(self, node):
        """True while the node's path finds it, or would but for a node opened there
        before it: no removal or move made its path forget it."""
        with _listing:
            entry = self._order.get(id(node))
            place = entry and self._places.get(entry[1])
            return place is not None and id(node) in place.nodes

    def forget(self, path):
        """The nodes at `path` and below stay open and listed, but no path finds them."""
        with _listing:
            if self._places.get(path) is None:
                return
            todo = [path]
            while todo:
                todo.extend(self._places.pop(todo.pop()).below)
            if path != "/":
                self._places[_above(path)].below.discard(path)
                self._prune(_above(path))

    def hold(self, node, addr):
        """Records that `node` (listed here) holds open the stored object at `addr`, unless
        another open node already does: that node is returned, and nothing is recorded."""
        with _listing:
            other = self._held.get(addr)
            if other is not None and other is not node and other._v_isopen:
                return other
            self._held[addr] = node
            self._order[id(node)][2] = addr
            return None

    def _place(self, path):
        place = self._places.get(path)
        if place is None:
            place = self._places[path] = _Place()
            while path != "/":  # links each new place to the one above, made if missing
                up = _above(path)
                above = self._places.get(up)
                made = above is None
                if made:
                    above = self._places[up] = _Place()
                above.below.add(path)
                if not made:
                    break
                path = up
        return place

    def _prune(self, path):
        """Drops the place at `path` and those above it that nothing is at or below any more."""
        while path != "/":
            place = self._places.get(path)
            if place is None or place.nodes or place.below:
                return
            del self._places[path]
            up = _above(path)
            self._places[up].below.discard(path)
            path = up

    def __iter__(self):
        with _listing:
            return iter([entry[0] for entry in self._order.values()])

    def __len__(self):
        return len(self._order)

    def __contains__(self, node):
        entry = self._order.get(id(node))
        return entry is not None and entry[0] is node

    def __eq__(self, other):
        return list(self) == other if isinstance(other, list) else NotImplemented

    __hash__ = None


class AttributeSet(nodecore.AttributeSet):
    """The attributes of one node, as a small mapping."""

    def __init__(self, node):
        self._v_node = node
        self._v_unimplemented = []
        self._g_new(node)

    def _f_list(self):
        return self._g_list_attr(self._v_node)

    def __getitem__(self, name):
        return self._g_getattr(self._v_node, name)

    def __setitem__(self, name, value):
        self._g_setattr(self._v_node, name, value)

    def __delitem__(self, name):
        self._g_remove(self._v_node, name)

    def __contains__(self, name):
        return name in self._f_list()

    def __iter__(self):
        return iter(self._f_list())


def _abandoning_on_failure(init):
    """Wraps the __init__ of a node class: when creating or opening the node fails, what it
    had opened is closed (a leaf's types and dataset would stay open otherwise, since the
    native methods undo nothing) and the file no longer lists the node."""
    @functools.wraps(init)
    def __init__(self, *args, **kwargs):
        try:
            init(self, *args, **kwargs)
        except BaseException:
            if "_v_file" in self.__dict__ and not self.__dict__.get("_v_isopen"):
                self._v_abandon()
            raise
    return __init__


class _NodeMixin:
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "__init__" in cls.__dict__:
            cls.__init__ = _abandoning_on_failure(cls.__init__)

    def _v_abandon(self):
        if self.__dict__.get("_v_abandoned"):
            return  # an __init__ that another one called has already done it
        self._v_abandoned = True
        close = getattr(self, "_g_close", None)  # a group that failed holds nothing open
        if close is not None:
            try:
                close()
            except Exception:
                pass  # the failure being reported is the creation's
        self._v_unlink()

    def _g_followed(self, slot):
        """The value kept in `slot` as (the dataset's count of changes it was taken at, value),
        taken again (`_g_refresh`) when the dataset's count has moved since."""
        seen, value = getattr(self, slot)
        now = self._g_refresh(seen)
        if now is None:
            return value
        setattr(self, slot, now)
        return now[1]

    def _v_link(self, parent, name):
        self._v_file = parent._v_file
        self._v_parentnode = parent
        self._v_name = name
        self._v_pathname = _join(parent._v_pathname, name)
        self._v_isopen = False
        self._v_file._v_opened.append(self)

    def _v_unlink(self):
        """The file no longer finds the node by its path."""
        self._v_file._v_opened.discard(self)

    @property
    def _v_parent(self):
        """The group holding the node. A path lookup closes the groups it walks through, so
        when the group the node was opened under is closed while the node's path still leads
        to it, the group at the path above is the one given (opened again if need be). Once
        the path leads elsewhere (another File, or another name of a group on it, moved or
        removed the node) the closed group stays: the group now there holds another node."""
        parent = self._v_parentnode
        if getattr(parent, "_v_isopen", True) or not self._v_file._v_opened.finds(self):
            return parent
        if not self._v_file._v_still_at(self._v_pathname, self):
            return parent
        found = self._v_file._v_group_again(parent._v_pathname)
        if found is not None:
            self._v_parentnode = parent = found
        return parent

    def close(self):
        """Closes the node's HDF5 object (once); the file then no longer finds the node by its
        path, so a node opened again there is the one found. A close whose data HDF5 could not
        write closes the node all the same, and raises; bytes the file keeps for its next flush
        are that flush's (or the file's close's) to write, or to report."""
        if self._v_isopen:
            try:
                self._f_close()  # still found while it closes (a table writes its rows)
            finally:
                self._v_isopen = False
                self._v_unlink()

    @property
    def _v_attrs(self):
        attrs = self.__dict__.get("_attrs")
        if attrs is None:
            attrs = self.__dict__["_attrs"] = AttributeSet(self)
        return attrs


class Group(_NodeMixin, nodecore.Group):
    """A group: `Group(parent, name)` opens it, `new=True` creates it."""

    def __init__(self, parent, name, new=False):
        self._v_link(parent, name)
        self._g_new(parent, name, True)
        self._v_objectid = self._g_create() if new else self._g_open()
        self._v_isopen = True

    @property
    def _v_leaves(self):
        """The leaves opened under this group, by name."""
        return {n._v_name: n for n in self._v_file._v_opened
                if n.__dict__.get("_v_parentnode") is self and not isinstance(n, Group)}

    def create_group(self, name):
        return Group(self, name, new=True)

    def open_group(self, name):
        return Group(self, name)

    def open_leaf(self, name):
        return UnImplemented(self, name)

    def list_children(self):
        """(groups, leaves, links, unknown) names."""
        return self._g_list_group(self._v_parentnode)

    def kind_of(self, name):
        return self._g_get_objinfo(name)

    def remove_child(self, name):
        """Unlinks the child `name` from this group."""
        child = nodecore.Node()
        child._g_new(self, name, True)
        rc = child._g_delete(self)
        self._v_file._v_forget(_join(self._v_pathname, name))
        return rc

    def rename_child(self, oldname, newname, newparent=None):
        newparent = newparent if newparent is not None else self
        src, dst = _join(self._v_pathname, oldname), _join(newparent._v_pathname, newname)
        if dst.startswith(src.rstrip("/") + "/"):
            # HDF5 would make the node its own descendant: its whole subtree unreachable.
            raise ValueError(f"cannot move {src} into itself ({dst})")
        rc = self._g_move_node(self._v_objectid, oldname, newparent._v_objectid, newname, src, dst)
        self._v_file._v_forget(src)
        return rc

    def flush(self):
        self._g_flush_group()

    def _f_close(self):
        self._g_close_group()


class UnImplemented(_NodeMixin, nodecore.UnImplemented):
    """Any dataset, opened without reading its data: shape, byte order and raw chunks."""

    def __init__(self, parent, name):
        self._v_link(parent, name)
        self._g_new(parent, name, True)
        self.shape, self.byteorder, self._v_objectid = self._open_unimplemented()
        self._v_isopen = True

    def _f_close(self):
        self._g_close()


class File(nodecore.File):
    """An open HDF5 file: `File(name, mode, **params)` with the file parameters of
    arborix.parameters as keyword overrides. Its root group is `root`."""

    def __init__(self, filename, mode="r", **params):
        self.filename = filename
        self.mode = mode
        self.params = parameters.file_params(**params)
        self._v_file = self
        self._v_pathname = ""
        self._v_opened = _OpenNodes()  # nodes to close with the file
        self._g_new(filename, mode, **self.params)
        self._v_objectid = self._get_file_id()
        self.root = Group(self, "/")

    @property
    def isopen(self):
        return self._get_file_id() > 0

    def flush(self):
        # Rows a table's cursor still holds are part of what a flush writes.
        for node in list(self._v_opened):
            if getattr(node, "_v_isopen", False) and hasattr(node, "flush_rows"):
                node.flush_rows()
        self._flush_file(0)

    def _check_open(self):
        if not self.isopen:
            raise ValueError("the file is closed")

    def _get_node(self, path):
        # A node that is closed, or whose name was removed or moved away, is never the one meant.
        node = self._v_opened.find(path)
        if node is None or not self._v_still_at(path, node):
            raise KeyError(f"no open node at {path!r}")
        return node

    def _v_group_at(self, path, parent=None, name=None):
        """The open group that `path` finds, or None (see _v_still_at)."""
        node = self._v_opened.find(path)
        return node if isinstance(node, Group) and self._v_still_at(path, node, parent, name) else None

    def _v_still_at(self, path, node, parent=None, name=None):
        """Whether `path` still leads to the stored object that `node`, found there, holds open:
        asked of `parent` by its link `name` when given (a group known to be at its path), else
        from the root. Another File of the path, or another name of a group on it, may have moved
        or removed it, or made another there: then the path forgets it and the nodes below it, as
        a move through this File does (they stay open and keep their `_v_pathname`), and no
        lookup returns them or walks through them again."""
        if path == "/":
            return True
        if (parent or self.root)._g_leads_to(name if parent is not None else path, node):
            return True
        self._v_forget(path)
        return False

    def _v_group_again(self, path):
        """The group at `path`: the open one found there, else one opened anew where the file
        looks paths up (link.File); None when neither."""
        return self._v_group_at(path)

    def _v_forget(self, path):
        """The open nodes at `path` and below stay open (and are closed with the file), but
        that path no longer finds them: it may name other nodes now."""
        self._v_opened.forget(path)

    def close(self):
        """Closes every node and the file, once. Data that cannot be written (a full disk) is
        lost: the file is closed all the same, and the failure raised (the file's own, which
        also says when an earlier write failed, else the first). A flush that could not
        write is tried again by the file's close, which tells whether anything was lost: a
        close that found the file holding all it could not write raises nothing."""
        if not self.isopen:
            return
        failure = None
        try:
            if self.mode != "r":  # a file open read-only has nothing to write
                self.flush()
        except HDF5ExtError:
            pass  # what it could not write is the close's to write, or to report
        except Exception as e:
            failure = e
        for node in reversed(list(self._v_opened)):
            try:
                node.close()
            except Exception as e:
                failure = failure or e
        self._v_opened.clear()
        try:
            self._close_file()  # whatever is still open in the file goes with it
        except Exception as e:
            failure = e
        if failure is not None:
            raise failure

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_file(filename, mode="r", **params):
    return File(filename, mode, **params)
