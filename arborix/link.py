"""Link objects of the Python layer (stand-in): soft, external and hard links built on the
native classes of arborix.tether, over the File and Group of arborix.node, with the
attributes those classes read (`_v_file`, `_v_parent`, `_v_name`, `_v_pathname`, `target`)."""
import os
import posixpath

from . import node, tether

__all__ = ["File", "SoftLink", "ExternalLink", "create_hard_link", "open_file"]


# Soft links followed in one lookup at most, as HDF5 itself allows: a loop ends there.
MAX_SOFT_LINKS = 16


class _LinkMixin:
    # With a target the link is created, without one the existing link is opened.
    def __init__(self, parent, name, target=None):
        self._v_link(parent, name)
        self.target = target
        if target is None:
            self._g_open()
        else:
            self._g_create()

    def _v_link(self, parent, name):
        self._v_file = parent._v_file
        self._v_parent = parent
        self._v_name = name
        self._v_pathname = node._join(parent._v_pathname, name)
        self._g_new(parent, name, True)

    def _f_copy(self, newparent, newname, stats=None):
        """Copies the link itself (not its target) to `newname` in `newparent`."""
        return self._g_copy(newparent, newname, False, stats=stats)


class SoftLink(_LinkMixin, tether.SoftLink):
    """`SoftLink(parent, name, target)` creates a soft link to the path `target`;
    without `target` the existing link `name` is opened."""

    def __call__(self):
        """The node the link points to (resolved from the root for an absolute path),
        through any further soft links."""
        return self._v_file._looked_up(self._follow, 0)

    def _follow(self, hops, opened):
        if hops >= MAX_SOFT_LINKS:
            raise KeyError(f"too many soft links from {self._v_pathname!r}")
        # A relative target starts at the group that holds the link.
        found = self._v_file._walk(posixpath.dirname(self._v_pathname), self.target, hops + 1, opened)
        return found._follow(hops + 1, opened) if isinstance(found, SoftLink) else found


class ExternalLink(_LinkMixin, tether.ExternalLink):
    """`ExternalLink(parent, name, "file.h5:/path")` creates an external link; without
    `target` the existing link `name` is opened."""

    def _get_filename_node(self):
        filename, _, path = self.target.partition(":")
        return filename, path

    def __call__(self, mode="r"):
        """Opens the target file (relative to this link's file) and returns (file, node);
        the caller closes the file."""
        filename, path = self._get_filename_node()
        if not os.path.isabs(filename):
            filename = os.path.join(os.path.dirname(self._v_file.filename), filename)
        f = File(filename, mode)
        try:
            return f, f.get_node(path)
        except BaseException:
            f.close()
            raise


def _passed(opened, current):
    """Closes the nodes that a path lookup opened and has walked past: all but `current`
    and the group holding it."""
    held = current.__dict__
    holder = held.get("_v_parentnode", held.get("_v_parent"))
    kept = [n for n in opened if n is current or n is holder]
    if len(kept) < len(opened):
        for n in reversed(opened):
            if n is not current and n is not holder:
                n.close()
        opened[:] = kept


def create_hard_link(parent, name, target):
    """A second name `name` in `parent` for the node `target`; returns the new node."""
    tether._g_create_hard_link(parent, name, target)
    return parent._v_file.get_node(parent, name)


class File(node.File):
    """node.File with path lookup that also yields links."""

    def get_node(self, where, name=None):
        """The node at the path `where` (or of the node `where`), or at `name` below it. The
        node found is opened anew; the groups walked through stay open only where they were
        open already, and for the group holding the node (which its own calls use)."""
        return self._looked_up(self._walk, where, name, 0)

    def _v_group_again(self, path):
        """The open group that `path` finds, else the group there opened by a lookup."""
        found = self._v_group_at(path)
        return found if found is not None else self.get_node(path)

    def _looked_up(self, walk, *args):
        """What walk(*args, opened) finds, walk listing in `opened` each node it opens (and
        closing those it has passed as it goes); those left are closed but the node found
        and the group holding it."""
        self._check_open()
        opened = []
        try:
            found = walk(*args, opened)
        except BaseException:
            for n in reversed(opened):
                n.close()
            raise
        _passed(opened, found)
        return found

    def _walk(self, where, name, hops, opened):
        path = where if isinstance(where, str) else where._v_pathname
        spelled = path if name is None else name
        if name is not None:
            path = node._join(path, name)
        # HDF5 follows every link on a path but a last one, and a "." ending it is a last
        # component: such a path names where the link before it leads.
        follow = [p for p in spelled.split("/") if p][-1:] == ["."]
        current = self.root
        parts = node._steps(path)
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            # A soft link may have led to what holds no nodes.
            if isinstance(current, ExternalLink):
                raise NotImplementedError("paths through external links")
            if not isinstance(current, node.Group):
                raise KeyError(f"no node {path!r} (no group at {current._v_pathname!r})")
            kind = current.kind_of(part)
            if kind == "SoftLink":
                link = SoftLink(current, part)
                if last and not follow:
                    return link
                current = link._follow(hops, opened)
                _passed(opened, current)
            elif kind == "ExternalLink":
                link = ExternalLink(current, part)
                if last and not follow:
                    return link
                raise NotImplementedError("paths through external links")
            elif kind == "Group":
                # A group open already is walked through as it is, while its name still leads
                # to it; the node found is always a new one.
                child = None if last else self._v_group_at(node._join(current._v_pathname, part), current, part)
                if child is None:
                    child = current.open_group(part)
                    opened.append(child)
                current = child
                # HDF5 slows down with every group left open on the way.
                _passed(opened, current)
            elif kind == "Leaf" and last:
                leaf = current.open_leaf(part)
                opened.append(leaf)
                return leaf
            else:
                # A name HDF5 cannot read raises HDF5's own error.
                tether._get_link_class(current._v_objectid, part.encode("utf-8"))
                raise KeyError(f"no node {path!r} ({kind})")
        return current


def open_file(filename, mode="r", **params):
    return File(filename, mode, **params)
