"""Conditions over table rows (stand-in): what the compiled row iteration calls."""
from .toolbelt import get_nested_field

__all__ = ["call_on_recarr"]


def call_on_recarr(func, params, recarr, param2arg=None):
    """Calls `func` with one argument per parameter: a column path is read from `recarr`
    (through `param2arg` when given, else the parameter itself), anything else is passed
    as it is."""
    args = []
    for param in params:
        arg = param2arg(param) if param2arg else param
        if isinstance(arg, str):
            arg = get_nested_field(recarr, arg)
        args.append(arg)
    return func(*args)
