"""Makes files whose stored descriptions are odd, hostile or damaged, with h5py. Never imported
by the tests: its text runs in a peer process (peers.run_peer), which calls make(args)."""
import os
import struct

import h5py
import numpy as np

VSTR = h5py.string_dtype()
VINT = h5py.vlen_dtype(np.int32)
REC = np.dtype([("x", "i4"), ("y", "f8")])
FULL = 0xFFFFFFFF


def nested(depth):
    dt = np.dtype([("x", "i4")])
    for i in range(depth):
        dt = np.dtype([("a%d" % i, "i2"), ("n", dt)])
    return dt


def low_attr(obj, name, tid, shape=(2,)):
    space = h5py.h5s.create_simple(shape) if shape else h5py.h5s.create(h5py.h5s.SCALAR)
    h5py.h5a.create(obj.id, name.encode(), tid, space).close()


def attr(obj, name, shape, dtype):
    low_attr(obj, name, h5py.h5t.py_create(np.dtype(dtype), logical=True), shape)


def low_dset(f, name, tid, shape=(3,), chunks=None):
    space = h5py.h5s.create_simple(shape, (h5py.h5s.UNLIMITED,) * len(shape) if chunks else None)
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    if chunks:
        dcpl.set_chunk(chunks)
    h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl).close()


# Element types no reader maps, or maps only in part.
ODD_TYPES = {
    "vstr": VSTR, "vint": VINT, "vint_arr": h5py.vlen_dtype(np.dtype(("i4", (2,)))),
    "vlen_rec": h5py.vlen_dtype(REC), "vlen_vlen": h5py.vlen_dtype(VINT),
    "rec_vstr": np.dtype([("s", VSTR), ("i", "i4")]), "rec_vint": np.dtype([("q", VINT), ("i", "i4")]),
    "arr_of_rec": np.dtype((REC, (2,))), "arr_vstr": np.dtype((VSTR, (2,))),
    "enum_many": h5py.enum_dtype({"m%d" % i: i for i in range(3000)}, basetype="i2"),
    "opaque1": np.dtype("V1"), "opaque999": np.dtype("V999"), "nested60": nested(60),
    "arr_rank20": np.dtype(("i1", (1,) * 20)), "arr_rank12": np.dtype(("i1", (2,) * 12)),
    "ref": h5py.ref_dtype, "regionref": h5py.regionref_dtype,
    "f2": np.dtype("f2"), "bool": np.dtype("?"), "c16": np.dtype("c16"),
    "rec_noname": np.dtype([("", "i4"), ("b", "i4")]), "rec_slash": np.dtype([("a/b", "i4"), ("b", "i4")]),
    "rec_arrays": np.dtype([("a", "i4", (2, 3)), ("b", "S2", (2,))]),
    "rec_arr_of_rec": np.dtype([("a", REC, (2,)), ("b", "i4")]),
    "rec_enum": np.dtype([("e", h5py.enum_dtype({"a": 1, "b": 2}, basetype="i1")), ("b", "i4")]),
    "rec_ref": np.dtype([("r", h5py.ref_dtype), ("b", "i4")]),
    "rec_opaque": np.dtype([("o", "V3"), ("b", "i4")]),
    "utf8": h5py.string_dtype("utf-8", 4),
}


def make_attrs(path):
    with h5py.File(path, "w") as f:
        a = f.attrs
        for name, dt in ODD_TYPES.items():
            attr(f, name, (2,), dt)
            attr(f, name + "_0d", (), dt)
        a["vstr_values"] = np.array(["a", "bb", ""], dtype=object).astype(VSTR)
        a.create("vint_values", data=np.array([np.arange(3, dtype="i4"), np.arange(2, dtype="i4")],
                                               dtype=object), dtype=VINT)
        attr(f, "rank32", (1,) * 32, "i4")
        attr(f, "rank32_vstr", (1,) * 32, VSTR)
        attr(f, "zero", (0,), "i4")
        attr(f, "zero_vstr", (0,), VSTR)
        attr(f, "zero_2d", (0, 3), "S4")
        a["null_int"] = h5py.Empty("i4")
        a["null_str"] = h5py.Empty("S5")
        a["null_vstr"] = h5py.Empty(VSTR)
        a["ref_value"] = f.ref
        a.create("utf8_bad", data=np.array(b"\xff\xfe\xc3", "S4"), dtype=h5py.string_dtype("utf-8", 4))
        a.create("utf8_bad_v", data=b"\xff\xfe\xc3", dtype=h5py.string_dtype("utf-8"))
        a.create("utf8_bad_vs", data=np.array([b"\xff", b"x"], dtype=object), dtype=h5py.string_dtype("utf-8"))
        a.create("f16", data=np.array([1.5], np.longdouble))
        for n, t in [(1, h5py.h5t.STD_B8LE), (2, h5py.h5t.STD_B16BE), (8, h5py.h5t.STD_B64LE)]:
            low_attr(f, f"bits{n}", t)
            low_attr(f, f"bits{n}_0d", t, ())
        t = h5py.h5t.create(h5py.h5t.OPAQUE, 5)
        t.set_tag(b"x" * 250)
        low_attr(f, "opaque_tag", t)
        # The package's own attributes, of other types than it writes.
        a["ARBORDEX_FORMAT_VERSION"] = np.array([1, 2])
        g = f.create_group("g")
        g.attrs["CLASS"] = np.array([b"GROUP", b"TABLE"])
        g.create_dataset("d", data=np.arange(3)).attrs.create("CLASS", 7)
        g["d"].attrs.create("VERSION", data=np.array([b"\xff\xfe"], dtype=object),
                            dtype=h5py.string_dtype("utf-8"))
        g["d"].attrs["TITLE"] = h5py.Empty(VSTR)


def make_types(path):
    with h5py.File(path, "w") as f:
        for prefix, kw, cls in [("c_", {}, None), ("k_", {"chunks": (2,), "maxshape": (None,)}, None),
                                ("t_", {"chunks": (2,), "maxshape": (None,)}, b"TABLE"),
                                ("v_", {"chunks": (2,), "maxshape": (None,)}, b"VLARRAY")]:
            for name, dt in ODD_TYPES.items():
                d = f.create_dataset(prefix + name, shape=(3,), dtype=dt, **kw)
                if cls:
                    d.attrs["CLASS"] = np.bytes_(cls)
                if name == "vstr":
                    d[...] = ["a", "b", "c"]
                elif name == "vint":
                    d[0] = np.arange(5, dtype="i4")
                elif name == "utf8":
                    d[0] = b"\xff\xfe"
        for n, t in [(1, h5py.h5t.STD_B8LE), (2, h5py.h5t.STD_B16BE), (8, h5py.h5t.STD_B64LE)]:
            low_dset(f, f"bits{n}", t)
            low_dset(f, f"bits{n}_k", t, chunks=(2,))
        t = h5py.h5t.IEEE_F64LE.copy()
        t.set_fields(63, 52, 11, 0, 52)
        t.set_size(16)
        low_dset(f, "f16bytes", t)
        f.create_dataset("nested200", shape=(2,), dtype=nested(200), chunks=(1,), maxshape=(None,))
        e = h5py.enum_dtype({"m%d" % i: i for i in range(4000)}, basetype="i4")
        f.create_dataset("rec_enum4000", shape=(3,), dtype=np.dtype([("e", e), ("x", "f4")]), chunks=(2,),
                         maxshape=(None,))
        f.create_dataset("rec_rank30", shape=(3,), dtype=np.dtype([("r", "u1", (1,) * 30), ("x", "f4")]),
                         chunks=(2,), maxshape=(None,))
        t = h5py.h5t.create(h5py.h5t.COMPOUND, 64)  # members out of order, with gaps
        t.insert(b"a", 40, h5py.h5t.STD_I32LE)
        t.insert(b"b", 3, h5py.h5t.IEEE_F64BE)
        low_dset(f, "rec_gaps", t, chunks=(2,))
        low_dset(f, "vlen_opaque", h5py.h5t.vlen_create(h5py.h5t.create(h5py.h5t.OPAQUE, 3)), chunks=(2,))
        low_dset(f, "vlen_arr32", h5py.h5t.vlen_create(h5py.h5t.array_create(h5py.h5t.STD_I8LE, (1,) * 32)),
                 chunks=(2,))


def make_shapes(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("rank32", shape=(1,) * 32, dtype="i4")
        f.create_dataset("rank32_k", shape=(1,) * 32, dtype="i4", chunks=(1,) * 32, maxshape=(None,) * 32)
        f.create_dataset("zero", shape=(0,), dtype="i4")
        f.create_dataset("zero2", shape=(0, 0), dtype="i4", chunks=(1, 1), maxshape=(None, None))
        f.create_dataset("zero_mid", shape=(5, 0, 3), dtype="f8")
        f.create_dataset("huge", shape=(2**40,), dtype="i4", chunks=(1000,), maxshape=(None,))
        f.create_dataset("huge2", shape=(2**31, 2**31), dtype="i1", chunks=(1, 1000))
        f.create_dataset("huge_rec", shape=(2**40,), dtype=REC, chunks=(1000,), maxshape=(None,))
        f.create_dataset("huge_vlen", shape=(2**40,), dtype=VINT, chunks=(1000,), maxshape=(None,))
        f.create_dataset("scalar", data=5)
        f.create_dataset("scalar_rec", data=np.zeros((), REC))
        f.create_dataset("scalar_vlen", shape=(), dtype=VINT)
        f.create_dataset("null", data=h5py.Empty("i4"))
        f.create_dataset("null_rec", data=h5py.Empty(REC))
        f.create_dataset("rec_2d", shape=(3, 4), dtype=REC, chunks=(1, 2))
        f.create_dataset("vlen_2d", shape=(3, 4), dtype=VINT, chunks=(1, 2))
        f.create_dataset("chunk_max", shape=(2**32 - 1,), dtype="u1", chunks=(2**32 - 1,), maxshape=(None,))
        f.create_dataset("item_64k", shape=(2,), dtype="V65536", chunks=(1,))
        f.create_dataset("item_arr", shape=(2,), dtype=np.dtype(("f8", (64, 1024))), chunks=(1,))


def make_links(path):
    d = os.path.dirname(path)
    os.makedirs(os.path.join(d, "adir"), exist_ok=True)
    with open(os.path.join(d, "text.h5"), "wb") as t:
        t.write(b"not a file of this format" * 20)
    open(os.path.join(d, "empty.h5"), "wb").close()
    name = os.path.basename(path)
    with h5py.File(path, "w") as f:
        g = f.create_group("g")
        f["d"] = np.arange(3)
        f["self"] = h5py.SoftLink("/self")
        f["a"] = h5py.SoftLink("/b")
        f["b"] = h5py.SoftLink("/a")
        f["up_and_back"] = h5py.SoftLink("g/../d")
        f["dot"] = h5py.SoftLink(".")
        f["root"] = h5py.SoftLink("/")
        f["long"] = h5py.SoftLink("/" + "x" * 70000)
        f["slashes"] = h5py.SoftLink("////")
        f["nowhere"] = h5py.SoftLink("/no/such/node")
        f["ext_missing"] = h5py.ExternalLink("missing.h5", "/x")
        f["ext_dir"] = h5py.ExternalLink("adir", "/")
        f["ext_text"] = h5py.ExternalLink("text.h5", "/")
        f["ext_empty"] = h5py.ExternalLink("empty.h5", "/")
        f["ext_self"] = h5py.ExternalLink(name, "/ext_self")
        f["ext_root"] = h5py.ExternalLink(name, "/")
        f["ext_colon"] = h5py.ExternalLink("a:b.h5", "/c:d")
        f["ext_long"] = h5py.ExternalLink("y" * 3000 + ".h5", "/" + "z" * 3000)
        g["loop"] = g  # a hard link back to the group itself
        f.create_group(b"name\xff\xfe")
        f.attrs[b"attr\xff"] = 1


def raw_chunks(d):
    out = {}
    for i in range(d.id.get_num_chunks()):
        off = d.id.get_chunk_info(i).chunk_offset
        out[off] = d.id.read_direct_chunk(off)
    return out


def filter_variants(cd):
    """Pipelines of the filter: its values as stored, cut short, or with one value replaced."""
    yield "orig", cd
    yield "extra", cd + (7,) * 10
    for k in range(len(cd)):
        yield f"first{k}", cd[:k]
    for i in range(len(cd)):
        for tag, v in (("max", FULL), ("zero", 0), ("int", 0x80000000)):
            yield f"{tag}{i}", cd[:i] + (v,) + cd[i + 1:]
    if len(cd) >= 8:  # the chunk's shape, for B2ND
        for r in (0, 1, 3, 8, 9, 30, FULL):
            yield f"rank{r}", cd[:7] + (r,) + cd[8:]
        yield "rank8_short", cd[:7] + (8, 8, 3)
        yield "dims_swapped", cd[:8] + (cd[9], cd[8])
        yield "dims_big", cd[:8] + (2**31 - 1, 2**31 - 1)
        yield "dims_huge", cd[:7] + (8,) + (2**16,) * 8
    else:
        yield "b2nd_on_1d", cd[:7] + (0,) * (7 - len(cd[:7])) + (2, 16, 1)


def make_filters(path, base, name):
    """The dataset `name` of `base` copied under every variant of its pipeline, chunks as stored."""
    with h5py.File(base, "r") as f:
        d = f[name]
        fid, _, cd = d.id.get_create_plist().get_filter(0)[:3]
        dtype, shape, chunks, maxshape, raw = d.dtype, d.shape, d.chunks, d.maxshape, raw_chunks(d)
    with h5py.File(path, "w") as f:
        for vname, vcd in filter_variants(tuple(cd)):
            # Optional, as HDF5 creates no dataset whose required filter it lacks.
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk(chunks)
            dcpl.set_filter(fid, h5py.h5z.FLAG_OPTIONAL, vcd)
            space = h5py.h5s.create_simple(shape, tuple(h5py.h5s.UNLIMITED if m is None else m for m in maxshape))
            tid = h5py.h5t.py_create(dtype, logical=True)
            ds = h5py.Dataset(h5py.h5d.create(f.id, vname.encode(), tid, space, dcpl=dcpl))
            for off, (mask, data) in raw.items():
                ds.id.write_direct_chunk(off, data, mask)


def make_index(path, base):
    """The index group of `base` copied with one of its arrays replaced, missing or reshaped."""
    with h5py.File(base, "r") as f:
        parts = {k: (f["idx"][k][...], f["idx"][k].chunks) for k in f["idx"]}
    s, i, b, r, sl, il = (parts[k][0] for k in ["sorted", "indices", "bounds", "ranges", "sortedLR", "indicesLR"])
    variants = {
        "orig": {}, "bounds_narrow": {"bounds": b[:, :1]}, "bounds_short": {"bounds": b[:1]},
        "bounds_none": {"bounds": None}, "bounds_int": {"bounds": b.astype("i4")},
        "bounds_wide": {"bounds": np.zeros((3, 50))}, "ranges_short": {"ranges": r[:1]},
        "ranges_1d": {"ranges": r[:, 0].copy()}, "ranges_int": {"ranges": r.astype("i2")},
        "indices_short": {"indices": i[:1]}, "indices_narrow": {"indices": i[:, :8]},
        "indices_f4": {"indices": i.astype("f4")}, "indices_huge": {"indices": np.full_like(i, 2**62)},
        "sorted_i4": {"sorted": s.astype("i4")}, "sorted_1d": {"sorted": s[0].copy()},
        "sorted_3d": {"sorted": s.reshape(3, 4, -1)}, "sorted_chunk7": {"sorted": (s, (1, 7))},
        "sorted_chunk_rows": {"sorted": (s, (3, 8))}, "sorted_empty": {"sorted": np.zeros((0, s.shape[1]))},
        "sorted_str": {"sorted": s.astype("S8")}, "sorted_rec": {"sorted": np.zeros(s.shape, [("a", "f8")])},
        "sortedLR_long": {"sortedLR": np.arange(20.0)}, "indicesLR_short": {"indicesLR": il[:1]},
        "indicesLR_none": {"indicesLR": None}, "sortedLR_2d": {"sortedLR": sl.reshape(2, -1)},
        "sortedLR_big": {"sortedLR": np.arange(5000.0), "indicesLR": np.arange(5000)},
        "slice_big": {"sorted": np.zeros((1, 2**20)), "indices": np.zeros((1, 2**20), "i8"),
                      "bounds": np.zeros((1, 0)), "ranges": np.zeros((1, 2))},
    }
    with h5py.File(path, "w") as f:
        for vname, changes in variants.items():
            g = f.create_group(vname)
            for k, (data, chunks) in parts.items():
                if k in changes:
                    if changes[k] is None:
                        continue
                    data, chunks = changes[k] if isinstance(changes[k], tuple) else (changes[k], chunks)
                data = np.asarray(data)
                if chunks is not None and (len(chunks) != data.ndim or 0 in data.shape):
                    chunks = True if data.ndim and data.size else None
                if isinstance(chunks, tuple):
                    chunks = tuple(max(1, min(c, n)) for c, n in zip(chunks, data.shape))
                g.create_dataset(k, data=data, chunks=chunks, maxshape=(None,) * data.ndim if chunks else None)


def make_surgery(d):
    """Files with one stored size, extent or rank overwritten in place: {name: path}."""
    rec = np.dtype([("a", "i4"), ("s", "S13"), ("b", "f8")])
    base = os.path.join(d, "surgery_base.h5")
    with h5py.File(base, "w") as f:
        f.create_dataset("str", data=np.array([b"hello"] * 4, "S11"))
        f.create_dataset("str_k", data=np.array([b"hello"] * 40, "S9"), chunks=(8,), maxshape=(None,))
        f.attrs.create("astr", np.array(b"abcdefghijklm", "S15"))
        f.create_dataset("tab", data=np.zeros(20, rec), chunks=(4,), maxshape=(None,))
        f.create_dataset("space", data=np.arange(0x135, dtype="i2"))
        f.create_dataset("space_k", data=np.arange(0x137, dtype="i2"), chunks=(0x37,), maxshape=(0x1379,))
        f.create_dataset("arrt", shape=(2,), dtype=np.dtype(("i2", (0x139,))))
        f.create_dataset("vl", shape=(3,), dtype=h5py.vlen_dtype(np.dtype("i2")), chunks=(2,), maxshape=(None,))
        f["vl"][0] = np.arange(5, dtype="i2")
    with open(base, "rb") as fh:
        data = fh.read()
    out = {}

    def put(name, pattern, delta, raw):
        at = data.find(pattern)
        assert at >= 0, name
        b = bytearray(data)
        b[at + delta:at + delta + len(raw)] = raw
        p = os.path.join(d, f"surgery_{name}.h5")
        with open(p, "wb") as fh:
            fh.write(bytes(b))
        out[name] = p

    le32, le64 = (lambda v: struct.pack("<I", v)), (lambda v: struct.pack("<Q", v))
    sizes = {"0": 0, "1": 1, "64K": 1 << 16, "1M": 1 << 20, "2G": 0x80000000, "4G": FULL}
    # String types: version 1, class 3, null padded; then the 4-byte size.
    for tag, size in (("str", 11), ("str_k", 9), ("astr", 15), ("field", 13)):
        for k, v in sizes.items():
            put(f"{tag}_size{k}", b"\x13\x01\x00\x00" + le32(size), 4, le32(v))
    for k, v in sizes.items():  # the record's size (compound, 3 members)
        put(f"rec_size{k}", b"\x16\x03\x00\x00" + le32(rec.itemsize), 4, le32(v))
    for tag, dim in (("space", 0x135), ("space_k", 0x137), ("space_max", 0x1379)):
        for k, v in {"0": 0, "2G": 2**31, "2^62": 1 << 62, "max": 2**64 - 1}.items():
            put(f"{tag}_dim{k}", le64(dim), 0, le64(v))
    for tag, dim in (("space", 0x135), ("space_k", 0x137)):
        at = data.find(le64(dim))
        for j in range(at - 8, at):
            if data[j] == 1 and data[j - 1] in (1, 2):  # version, then a rank of 1
                for r in (0, 2, 32, 33, 255):
                    put(f"{tag}_rank{r}", data[j - 1:at + 8], 1, bytes([r]))
                break
    for k, v in {"0": 0, "2G": 1 << 31, "4G": FULL}.items():
        put(f"arrt_dim{k}", le32(0x139), 0, le32(v))
    return out


def make(args):
    d = args["dir"]
    made = {}
    for name, fn in (("attrs", make_attrs), ("types", make_types), ("shapes", make_shapes), ("links", make_links)):
        made[name] = os.path.join(d, name + ".h5")
        fn(made[name])
    for name in args["filtered"]:
        p = os.path.join(d, "filters_" + name.strip("/").replace("/", "_") + ".h5")
        make_filters(p, args["base"], name)
        made["filters " + name] = p
    made["index"] = os.path.join(d, "index.h5")
    make_index(made["index"], args["base"])
    made.update({"surgery " + k: v for k, v in make_surgery(d).items()})
    return made
