"""Enumerated types: a fixed mapping of names to concrete values."""


class Enum:
    """Minimal stand-in: ``Enum({"red": 0, "green": 1})`` or ``Enum(["red", "green"])``."""

    def __init__(self, enum):
        if isinstance(enum, dict):
            items = list(enum.items())
        else:
            items = [(name, i) for i, name in enumerate(enum)]
        if not items:
            raise ValueError("enumerations can not be empty")
        self._names = {}
        self._values = {}
        for name, value in items:
            if not isinstance(name, str):
                raise TypeError(f"name of enumerated value is not a string: {name!r}")
            if name in self._names:
                raise ValueError(f"enumerated values contain duplicate names: {name!r}")
            self._names[name] = value
            self._values[value] = name

    def __getitem__(self, name):
        return self._names[name]

    def __call__(self, value):
        return self._values[value]

    def __iter__(self):
        return iter(self._names.items())

    def __len__(self):
        return len(self._names)

    def __eq__(self, other):
        return isinstance(other, Enum) and self._names == other._names

    def __repr__(self):
        return f"Enum({self._names!r})"
