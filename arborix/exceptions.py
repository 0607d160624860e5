"""Exceptions raised by the compiled modules."""


class HDF5ExtError(RuntimeError):
    """An HDF5 library call failed.

    ``h5bt`` selects whether the HDF5 error stack is attached: True always, False never,
    None (default) as the class attribute ``DEFAULT_H5_BACKTRACE_POLICY`` says.
    """

    # Replaced by arborix.toolbelt at start-up with a function returning the HDF5 error stack.
    _dump_h5_backtrace = None
    DEFAULT_H5_BACKTRACE_POLICY = False

    def __init__(self, *args, **kargs):
        super().__init__(*args)
        h5bt = kargs.get("h5bt", None)
        if h5bt is None:
            h5bt = self.DEFAULT_H5_BACKTRACE_POLICY
        self.h5backtrace = None
        dump = type(self)._dump_h5_backtrace
        if h5bt and dump is not None:
            self.h5backtrace = dump()

    def __str__(self):
        msg = super().__str__()
        if self.h5backtrace:
            lines = ["", "HDF5 error back trace", ""]
            for filename, line, func, desc in self.h5backtrace:
                lines.append(f'  File "{filename}", line {line}, in {func}')
                if desc:
                    lines.append(f"    {desc}")
            lines.append("")
            lines.append("End of HDF5 error back trace")
            return msg + "\n".join(lines) if msg else "\n".join(lines)
        return msg


class DataTypeWarning(Warning):
    """A data type could not be mapped exactly and was stored or read in another form."""
