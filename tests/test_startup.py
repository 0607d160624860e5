"""Start-up rules shared by the eight compiled modules, one table over all of them, each case
in a fresh interpreter: what a module starts, once per process and per interpreter, the
size checks of the classes it is built against, the interpreter-version warning, module
names looked for inside the package first, and names missing from what it imports."""
import re
import sys
import textwrap
from typing import NamedTuple

import pytest

from arborix import nodecore
from fresh import run

CODECS = {"_codec_blocksort", "_codec_slidewin"}
# The compiled modules each module starts (besides itself) when imported first.
STARTS = {
    "toolbelt": CODECS,
    "nodecore": {"toolbelt"} | CODECS,
    "recency": set(),
    "rowengine": {"nodecore", "toolbelt", "recency"} | CODECS,
    "rankseek": {"nodecore", "toolbelt", "recency"} | CODECS,
    "tether": {"nodecore", "toolbelt"} | CODECS,
    "_codec_blocksort": set(),
    "_codec_slidewin": set(),
}
MODULES = list(STARTS)
# Modules that check NumPy's classes by size.
NUMPY_CHECKED = {"toolbelt", "nodecore", "rowengine", "rankseek", "tether"}
# Modules that warn when the interpreter's version is not the one they were built for.
VERSION_WARNED = {"recency", "rowengine", "rankseek", "tether"} | CODECS
# Module-level names bound from modules looked for inside the package first: global -> module.
PACKAGE_FIRST = {
    "recency": {"sys": "sys", "np": "numpy"},
    "rowengine": {"os": "os", "sys": "sys", "math": "math", "platform": "platform", "time": "time",
                  "np": "numpy"},
    "rankseek": {"np": "numpy"},
    "_codec_blocksort": {"sys": "sys"},
    "_codec_slidewin": {"sys": "sys"},
}
# One name each module imports from the Python layer at start-up: (module, name).
NEEDS_NAME = {m: ("arborix.exceptions", "HDF5ExtError") for m in NUMPY_CHECKED}
NEEDS_NAME["recency"] = ("arborix.parameters", "LOWEST_HIT_RATIO")
# Everything each module imports of the package's Python layer at start-up: module -> names. A
# Python layer need offer nothing more.
LAYER_NAMES = {
    "toolbelt": {"atom": ["Atom", "EnumAtom", "ReferenceAtom"], "utils": ["check_file_access"],
                 "misc.enum": ["Enum"], "exceptions": ["HDF5ExtError"], "description": ["Description", "Col"]},
    "nodecore": {"atom": ["Atom"], "utils": ["check_file_access", "byteorders", "correct_byteorder", "SizeType"],
                 "exceptions": ["HDF5ExtError", "DataTypeWarning"], "description": ["descr_from_dtype"]},
    "recency": {"parameters": ["DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES", "LOWEST_HIT_RATIO"]},
    "rowengine": {"utils": ["SizeType"], "conditions": ["call_on_recarr"], "exceptions": ["HDF5ExtError"],
                  "description": ["Col"]},
    "rankseek": {"exceptions": ["HDF5ExtError"]},
    "tether": {"exceptions": ["HDF5ExtError"]},
}
# Modules that import nodecore's classes, and the one each derives its own classes from with
# fields of its own (tether's links add none to Node).
NODECORE_USERS = {"rowengine", "rankseek", "tether"}
BASE = {"rowengine": "Leaf", "rankseek": "Array"}
# Modules that bind toolbelt's native function cstr_to_pystr.
NATIVE_USERS = {"nodecore", "rowengine", "tether"}

SIZE_MSG = "{}.{} size changed, may indicate binary incompatibility. Expected {} from C header, got {} from PyObject"
INTERP_MSG = "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one " \
             "interpreter per process."
VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"
PY_LAYER = ("atom", "utils", "misc.enum", "exceptions", "description", "parameters")


class Case(NamedTuple):
    prepare: str          # run before the import
    after: str            # run after a successful import, with the module as `m`
    expected: list        # the lines printed (str, or a pattern for the whole line)
    errors: bool = False  # warnings raised as errors during the import


def deps(mod, *code):
    """Code that starts what the module under test needs, so that only its own start-up is
    tried, followed by `code`."""
    layer = PY_LAYER + (("conditions",) if "toolbelt" in STARTS[mod] else ())
    first = f"preload(*{sorted(STARTS[mod]) + list(layer)!r})"
    return "\n".join([first] + [textwrap.dedent(c).strip("\n") for c in code])


def size_msg(module, cls, expected, found):
    return SIZE_MSG.format(module, cls, expected, found)


# Each rule gives a Case for a module it applies to, None for the others.

def starts_once_per_process_and_interpreter(mod):
    after = f"""
        print(sorted(n[8:] for n in sys.modules if n.startswith("arborix.") and n[8:] in {MODULES!r}))
        print(importlib.import_module("arborix.{mod}") is m)
        del sys.modules["arborix.{mod}"]
        try:
            importlib.import_module("arborix.{mod}")
        except RuntimeError as e:
            print(e)
        sys.modules["arborix.{mod}"] = m
        import _xxsubinterpreters as interp
        try:
            interp.run_string(interp.create(), "import arborix.{mod}")
        except Exception as e:
            print(e)
    """
    return Case("", after, ["ok", str(sorted(STARTS[mod] | {mod})), "True",
                            f"Module '{mod}' has already been imported. Re-initialisation is not supported.",
                            INTERP_MSG])


def small_ndarray_fails(mod):
    if mod not in NUMPY_CHECKED:
        return None
    prepare = deps(mod, """
        import numpy
        numpy.ndarray = type("ndarray", (), {"__slots__": ()})
    """)
    found = re.escape(size_msg("ValueError: numpy", "ndarray", "@", 16)).replace("@", r"\d+")
    return Case(prepare, "", [re.compile(found), "kept: False"])


def grown_scalar_class_warns(mod):
    if mod not in NUMPY_CHECKED:
        return None
    prepare = deps(mod, """
        import numpy
        numpy.generic = type("generic", (), {"__slots__": ("a", "b")})
    """)
    return Case(prepare, "", ["RuntimeWarning: " + size_msg("numpy", "generic", 16, 32), "ok"])


def other_interpreter_version_warns(mod):
    prepare = deps(mod, """
        import numpy, platform
        sys.version_info = (sys.version_info[0], 99, 0, "final", 0)
    """)
    warning = [f"RuntimeWarning: compile time Python version {VERSION} of module 'arborix.{mod}' does not "
               f"match runtime version {sys.version_info[0]}.99"] if mod in VERSION_WARNED else []
    return Case(prepare, "", warning + ["ok"])


def version_warning_as_error_fails(mod):
    if mod not in VERSION_WARNED:
        return None
    prepare, _, lines, _ = other_interpreter_version_warns(mod)
    return Case(prepare, "", [lines[0], "kept: False"], errors=True)


def package_module_comes_first(mod):
    if mod not in PACKAGE_FIRST:
        return None
    prepare = deps(mod, f"""
        want = {{}}
        for glob, name in {PACKAGE_FIRST[mod]!r}.items():
            planted = sys.modules["arborix." + name] = types.ModuleType("arborix." + name)
            planted.time = object()
            want[glob] = planted.time if glob == "time" else planted
    """)
    return Case(prepare, "print(all(getattr(m, g) is w for g, w in want.items()))", ["ok", "True"])


def top_level_module_on_import_error(mod):
    if mod not in PACKAGE_FIRST:
        return None
    prepare = deps(mod, f"""
        want = {{}}
        for glob, name in {PACKAGE_FIRST[mod]!r}.items():
            sys.modules["arborix." + name] = None    # its import raises ImportError
            top = importlib.import_module(name)
            want[glob] = top.time if glob == "time" else top
    """)
    return Case(prepare, "print(all(getattr(m, g) is w for g, w in want.items()))", ["ok", "True"])


def missing_name_fails(mod):
    if mod not in NEEDS_NAME:
        return None
    module, name = NEEDS_NAME[mod]
    return Case(deps(mod, f"swap_module({module!r}, drop=[{name!r}])"), "",
                [f"ImportError: cannot import name {name}", "kept: False"])


def layer_of_only_the_names_imported(mod):
    if mod not in LAYER_NAMES:
        return None
    prepare = deps(mod, f"""
        for name, names in {LAYER_NAMES[mod]!r}.items():
            real = importlib.import_module("arborix." + name)
            planted = sys.modules["arborix." + name] = types.ModuleType("arborix." + name)
            planted.__dict__.update({{n: getattr(real, n) for n in names}})
    """)
    return Case(prepare, "", ["ok"])


def name_from_loaded_submodule(mod):
    if mod not in NEEDS_NAME:
        return None
    module, name = NEEDS_NAME[mod]
    prepare = deps(mod, f"""
        swap_module({module!r}, drop=[{name!r}])
        marker = sys.modules[{module + "." + name!r}] = type({name!r}, (RuntimeError,), {{}})
    """)
    return Case(prepare, f"print(m.{name} is marker)", ["ok", "True"])


def nodecore_case(name, swap, *lines):
    """A rule for the modules that import nodecore's classes: `swap` gives the changes to a copy
    of nodecore put in its place, `lines` what is printed."""
    def rule(mod):
        if mod not in NODECORE_USERS:
            return None
        return Case(deps(mod, f"swap_module('arborix.nodecore', {swap})"), "", list(lines))
    rule.__name__ = name
    return rule


node_no_class = nodecore_case("node_no_class", "Node=3", "TypeError: arborix.nodecore.Node is not a type object", "kept: False")
leaf_missing = nodecore_case("leaf_missing", "drop=['Leaf']", "AttributeError: module 'arborix.nodecore' has no attribute 'Leaf'",
                             "kept: False")
array_without_table = nodecore_case("array_without_table", "Array=type('Array', (nodecore.Array,), {'__slots__': ()})",
                                    "KeyError: '__ax_vtable__'", "kept: False")
leaf_with_bad_table = nodecore_case(
    "leaf_with_bad_table", "Leaf=type('Leaf', (nodecore.Leaf,), {'__slots__': (), '__ax_vtable__': 5})",
    "RuntimeError: invalid vtable found for imported type", "kept: False")
smaller_node_fails = nodecore_case(
    "smaller_node_fails", "Node=type('Node', (), {'__slots__': ()})",
    "ValueError: " + size_msg("arborix.nodecore", "Node", nodecore.Node.__basicsize__, 16), "kept: False")


def grown_node_warns(mod):
    """Node is never extended with fields: a grown one warns, and tether's links take its size."""
    if mod not in NODECORE_USERS:
        return None
    grown = nodecore.Group.__basicsize__    # a native class larger than Node
    after = "print([c.__basicsize__ for c in vars(m).values() if getattr(c, '__base__', None) is nodecore.Group])"
    return Case(deps(mod, "swap_module('arborix.nodecore', Node=nodecore.Group)"), after,
                ["RuntimeWarning: " + size_msg("arborix.nodecore", "Node", nodecore.Node.__basicsize__, grown),
                 "ok", str([grown] if mod == "tether" else [])])


def grown_base_fails(mod):
    """Fields of the module's own class follow its base's: a grown base would overlap them."""
    if mod not in BASE:
        return None
    base = BASE[mod]
    size = getattr(nodecore, base).__basicsize__
    swap = f"{base}=type({base!r}, (nodecore.{base},), {{'__slots__': ('x',)}})"
    return Case(deps(mod, f"swap_module('arborix.nodecore', {swap})"), "",
                ["ValueError: " + size_msg("arborix.nodecore", base, size, size + 8), "kept: False"])


def grown_cache_warns(mod):
    if mod not in {"rowengine", "rankseek"}:
        return None
    from arborix import recency
    size = recency.NumCache.__basicsize__
    prepare = deps(mod, """
        from arborix import recency
        grown = type("NumCache", (recency.NumCache,),
                     {"__slots__": ("x",), "__ax_vtable__": recency.NumCache.__dict__["__ax_vtable__"]})
        swap_module("arborix.recency", NumCache=grown)
    """)
    return Case(prepare, "", ["RuntimeWarning: " + size_msg("arborix.recency", "NumCache", size, size + 8), "ok"])


def native_missing_fails(mod):
    if mod not in NATIVE_USERS:
        return None
    prepare = deps(mod, """
        import arborix.toolbelt as tb
        tb.__ax_natives__ = {k: v for k, v in tb.__ax_natives__.items() if k != "cstr_to_pystr"}
    """)
    return Case(prepare, "", [f"ImportError: arborix.toolbelt does not export expected C function cstr_to_pystr "
                              f"(needed by arborix.{mod})", "kept: False"])


def native_signature_differs_fails(mod):
    if mod not in NATIVE_USERS:
        return None
    prepare = deps(mod, """
        import arborix.toolbelt as tb, ctypes
        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p] * 3
        NAME = ctypes.create_string_buffer(b"int (void)")
        tb.__ax_natives__ = dict(tb.__ax_natives__, cstr_to_pystr=new(1, ctypes.addressof(NAME), None))
    """)
    return Case(prepare, "", [f"TypeError: C function arborix.toolbelt.cstr_to_pystr has wrong signature for "
                              f"arborix.{mod} (expected PyObject *(char const *), got int (void))", "kept: False"])


RULES = [starts_once_per_process_and_interpreter, small_ndarray_fails, grown_scalar_class_warns,
         other_interpreter_version_warns, version_warning_as_error_fails, package_module_comes_first,
         top_level_module_on_import_error, missing_name_fails, layer_of_only_the_names_imported,
         name_from_loaded_submodule, node_no_class,
         leaf_missing, array_without_table, leaf_with_bad_table, smaller_node_fails, grown_node_warns,
         grown_base_fails, grown_cache_warns, native_missing_fails, native_signature_differs_fails]
CASES = [pytest.param(mod, case, id=f"{mod}-{rule.__name__}")
         for rule in RULES for mod in MODULES if (case := rule(mod)) is not None]


def indented(code):
    return textwrap.indent(textwrap.dedent(code.strip("\n")), "    ") or "    pass"


@pytest.mark.parametrize("mod, case", CASES)
def test_startup(mod, case):
    code = "\n".join([
        "import importlib, sys, types",
        "from arborix import nodecore" if "nodecore." in case.prepare + case.after else "",
        "from fresh import preload, swap_module, try_import",
        textwrap.dedent(case.prepare.strip("\n")),
        f"m = try_import({mod!r}, errors={case.errors})",
        "if m is not None:",
        indented(case.after),
    ])
    rc, out, err = run(code)
    assert (rc, err) == (0, ""), err
    lines = out.splitlines()
    assert len(lines) == len(case.expected), out
    for line, want in zip(lines, case.expected):
        assert want.fullmatch(line) if isinstance(want, re.Pattern) else line == want, (line, want)


def test_package_import_loads_no_extension():
    rc, out, err = run("""
        import sys, arborix
        print(sorted(m for m in sys.modules if m.startswith("arborix.")))
    """)
    assert (rc, out, err) == (0, "[]\n", "")
