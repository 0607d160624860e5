"""Atoms: the element type of a dataset (stand-in for the package's atom classes)."""


class Atom:
    pass


class EnumAtom(Atom):
    pass


class ReferenceAtom(Atom):
    pass
