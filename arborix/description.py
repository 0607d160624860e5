"""Record descriptions for table datasets (stand-in)."""


class Col:
    pass


class Description:
    pass
