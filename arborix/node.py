"""Node objects of the Python layer (stand-in): a file, its groups, datasets seen as plain
leaves, and attribute sets, built on the native classes of arborix.nodecore with the
attributes those classes read (`_v_objectid`, `_v_pathname`, `_v_name`, `_v_file`,
`_v_parent`, `params`, `mode`)."""
import functools

from . import nodecore, parameters

__all__ = ["File", "Group", "UnImplemented", "AttributeSet", "open_file"]


def _join(parent_path, name):
    """The path of `name` under `parent_path`, spelled plainly. HDF5 reads a name that
    starts with "/" from the root, and takes "." and empty components (repeated or trailing
    slashes) as no step."""
    return "/" + "/".join(_steps(name if name.startswith("/") else parent_path + "/" + name))


def _steps(path):
    """The names HDF5 walks along `path`, from wherever it starts."""
    return [p for p in path.split("/") if p not in ("", ".")]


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

    def _v_link(self, parent, name):
        self._v_file = parent._v_file
        self._v_parent = parent
        self._v_name = name
        self._v_pathname = _join(parent._v_pathname, name)
        self._v_isopen = False
        self._v_file._v_opened.append(self)

    def _v_unlink(self):
        """The file no longer finds the node by its path."""
        opened = self._v_file._v_opened
        opened[:] = [n for n in opened if n is not self]

    def close(self):
        """Closes the node's HDF5 object (once); the file then no longer finds the node by its
        path, so a node opened again there is the one found. A close whose data could not be
        written closes the node all the same, and raises."""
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
                if getattr(n, "_v_parent", None) is self and not isinstance(n, Group)}

    def create_group(self, name):
        return Group(self, name, new=True)

    def open_group(self, name):
        return Group(self, name)

    def open_leaf(self, name):
        return UnImplemented(self, name)

    def list_children(self):
        """(groups, leaves, links, unknown) names."""
        return self._g_list_group(self._v_parent)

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
        self._v_opened = []  # nodes to close with the file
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
        for node in self._v_opened:
            if node._v_pathname == path and getattr(node, "_v_isopen", True) and not node.__dict__.get("_v_gone"):
                return node
        raise KeyError(f"no open node at {path!r}")

    def _v_forget(self, path):
        """The open nodes at `path` and below stay open (and are closed with the file), but
        that path no longer finds them: it may name other nodes now."""
        below = path.rstrip("/") + "/"
        for node in self._v_opened:
            if node._v_pathname == path or node._v_pathname.startswith(below):
                node._v_gone = True

    def close(self):
        """Closes every node and the file, once. Data that cannot be written (a full disk) is
        lost: the file is closed all the same, and the failure raised (the file's own, which
        also says when an earlier write failed, else the first)."""
        if not self.isopen:
            return
        failure = None
        try:
            if self.mode != "r":  # a file open read-only has nothing to write
                self.flush()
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
