"""The leaf columns of record dtypes, named by path ("outer/inner")."""


def leaves(dt, prefix=""):
    """Paths of the leaf columns of a record dtype."""
    for name in dt.names:
        sub = dt.fields[name][0].base
        path = f"{prefix}/{name}" if prefix else name
        yield from leaves(sub, path) if sub.names else [path]


def field(arr, path):
    """The column at `path` of a record array."""
    for name in path.split("/"):
        arr = arr[name]
    return arr
