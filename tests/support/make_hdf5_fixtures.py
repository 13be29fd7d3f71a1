"""Writes the HDF5 reader's test files with the real HDF5 library (h5py).

usage: make_hdf5_fixtures.py OUTDIR [TESTDATA]

Every numeric dataset holds value(i) = (i * 7 + 3) % 101 for element i
(row-major), cast to its type, so the tests can recompute it.
"""
import os
import sys

import h5py
import numpy as np

out = sys.argv[1]
testdata = sys.argv[2] if len(sys.argv) > 2 else None
os.makedirs(out, exist_ok=True)


def values(shape, dtype):
    n = int(np.prod(shape)) if shape else 1
    return ((np.arange(n) * 7 + 3) % 101).astype(dtype).reshape(shape)


def low_level(f, name, data, layout, chunks=None, early=False, filters=()):
    """A dataset whose layout and allocation time h5py's high level cannot choose."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    if layout == "compact":
        dcpl.set_layout(h5py.h5d.COMPACT)
    elif layout == "chunked":
        dcpl.set_chunk(chunks)
        for flt in filters:
            if flt == "shuffle":
                dcpl.set_shuffle()
            elif flt == "gzip":
                dcpl.set_deflate(4)
            elif flt == "fletcher32":
                dcpl.set_fletcher32()
    if early:
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    space = h5py.h5s.create_simple(data.shape)
    tid = h5py.h5t.py_create(data.dtype)
    dsid = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)
    dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))


def common(f):
    """What every superblock version holds."""
    f.create_dataset("contiguous", data=values((7, 5, 3), "<u2"))
    low_level(f, "compact", values((4, 3), "<i4"), "compact")
    f.create_dataset("never_written", shape=(4, 6), dtype="<f4")
    g = f.create_group("a").create_group("b")
    g.create_dataset("c", data=values((3,), "<f8"))
    f["a"]["soft"] = h5py.SoftLink("/a/b")
    f.create_dataset("scalar_u8", data=np.uint8(7))
    f.create_dataset("scalar_string", data=np.bytes_(b"hello"))


def earliest_only(f):
    """Chunked datasets indexed by a version-1 B-tree, with every filter."""
    # Enough children for a group B-tree of more than one level.
    wide = f.create_group("wide")
    for i in range(300):
        wide.create_dataset(f"d{i:03}", data=np.uint16(i))
    shape, chunks = (7, 6, 5), (2, 4, 5)
    d = values(shape, "<u2")
    f.create_dataset("chunk_plain", data=d, chunks=chunks)
    f.create_dataset("chunk_gzip", data=d, chunks=chunks, compression="gzip", compression_opts=4)
    f.create_dataset("chunk_shuffle_gzip", data=d, chunks=chunks, shuffle=True, compression="gzip")
    f.create_dataset("chunk_fletcher", data=d, chunks=chunks, fletcher32=True)
    f.create_dataset("chunk_lzf", data=d, chunks=chunks, compression="lzf")
    f.create_dataset("chunk_all", data=d, chunks=chunks, shuffle=True, compression="lzf",
                     fletcher32=True)
    f.create_dataset("chunk_shuffle_gzip_fletcher", data=d, chunks=chunks, shuffle=True,
                     compression="gzip", fletcher32=True)
    # Edge chunks cut by the extents in every dimension, float elements.
    f.create_dataset("chunk_edges", data=values((10, 7, 9), "<f4"), chunks=(3, 4, 2))
    f.create_dataset("chunk_rank1", data=values((1000,), "<i8"), chunks=(64,), compression="gzip")
    # Some chunks never written: their rows read as zeros.
    s = f.create_dataset("chunk_sparse", shape=(8, 4), dtype="<u1", chunks=(2, 2), fillvalue=0)
    s[2:4, 0:2] = values((2, 2), "<u1")
    s[6:8, :] = values((2, 4), "<u1")
    # Enough chunks for a B-tree of more than one level.
    f.create_dataset("chunk_many", data=values((3000, 4), "<u2"), chunks=(1, 4))
    # 20 million values: the first 16777216 are 2, the rest 200.
    big = np.full(20_000_000, 200, dtype="u1")
    big[:16777216] = 2
    f.create_dataset("mean_20m", data=big, chunks=(1 << 20,), compression="gzip")
    # Filters the reader does not cover.
    f.create_dataset("chunk_scaleoffset", data=values((20,), "<i4"), chunks=(10,), scaleoffset=0)


def types(parent):
    """One small dataset per element type and byte order, in group "types"."""
    f = parent.create_group("types")
    for t in ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "f4", "f8"]:
        for order in "<>":
            if t.endswith("1") and order == ">":
                continue
            f.create_dataset(f"type_{t}{'be' if order == '>' else 'le'}",
                             data=values((5,), order + t))
    f.create_dataset("type_signed_neg", data=np.array([-1, -128, 127, -5], dtype="i1"))
    f.create_dataset("type_i8_neg", data=np.array([-(2**40), -1], dtype=">i8"))
    f.create_dataset("type_f2", data=values((5,), "<f2"))
    e = h5py.enum_dtype({"a": 0, "b": 9}, basetype="u1")
    f.create_dataset("type_enum", data=np.array([9, 0], dtype="u1"), dtype=e)
    f.create_dataset("type_fixed_string", data=np.array([b"abc", b"de"], dtype="S6"))
    f.create_dataset("type_vlen_string", data="variable text", dtype=h5py.string_dtype())


with h5py.File(os.path.join(out, "earliest.h5"), "w", libver="earliest") as f:
    common(f)
    earliest_only(f)
    types(f)

with h5py.File(os.path.join(out, "v108.h5"), "w", libver=("v108", "v108")) as f:
    common(f)

with h5py.File(os.path.join(out, "latest.h5"), "w", libver="latest") as f:
    common(f)
    # Links and messages that carry their creation order.
    ordered = f.create_group("ordered", track_order=True)
    for name in ["z", "y", "x"]:
        ordered.create_dataset(name, data=np.uint8(ord(name)))
    f = f.create_group("chunks")
    d = values((7, 6, 5), "<u2")
    f.create_dataset("single_plain", data=d, chunks=d.shape)
    f.create_dataset("single_gzip", data=d, chunks=d.shape, shuffle=True, compression="gzip")
    low_level(f, "implicit", d, "chunked", chunks=(2, 4, 5), early=True)
    f.create_dataset("fixed_array", data=d, chunks=(2, 4, 5))
    f.create_dataset("extensible_array", data=d, chunks=(2, 4, 5), maxshape=(None, 6, 5))
    f.create_dataset("btree2", data=d, chunks=(2, 4, 5), maxshape=(None, None, 5))
    dense = f.create_group("dense")
    for i in range(20):
        dense.create_dataset(f"d{i:02}", data=np.uint8(i))

# The superblock after a 512-byte user block.
with h5py.File(os.path.join(out, "userblock.h5"), "w", libver="earliest", userblock_size=512) as f:
    common(f)

# A version-0 superblock with 4-byte offsets and lengths.
for name, sizes in [("offsets4.h5", (4, 4))]:
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    fid = h5py.h5f.create(os.path.join(out, name).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        common(f)

# What h5py reads from the shared sample files, for comparison.
if testdata:
    samples = {
        "kikuchipy": ("kikuchipy_h5ebsd/patterns.h5", "Scan 1/EBSD/Data/patterns"),
        "bruker": ("bruker_h5ebsd/patterns.h5", "Scan 0/EBSD/Data/RawPatterns"),
        "emsoft": ("emsoft_ebsd/simulated_ebsd.h5", "EMData/EBSD/EBSDPatterns"),
        "master_n": ("emsoft_ebsd_master_pattern/master_patterns.h5", "EMData/EBSDmaster/mLPNH"),
        "master_s": ("emsoft_ebsd_master_pattern/master_patterns.h5", "EMData/EBSDmaster/mLPSH"),
    }
    for key, (path, obj) in samples.items():
        full = os.path.join(testdata, path)
        if os.path.exists(full):
            with h5py.File(full, "r") as f:
                np.ascontiguousarray(f[obj][()]).tofile(os.path.join(out, f"sample_{key}.bin"))


# ---- scan files of the five dialects ------------------------------------------
scans = os.path.join(out, "scans")
os.makedirs(scans, exist_ok=True)


def patterns(n, h, w, dtype="u1"):
    return ((np.arange(n * h * w) * 13 + 5) % 251).astype(dtype).reshape(n, h, w)


def h5ebsd(name, dialect, header, data=None, pats=None, top="Scan 1", extra=None, libver="earliest",
           chunks=None, compression=None):
    """An h5ebsd/h5oina file: <top>/EBSD/{Data,Header} with the dialect's keys."""
    keys = {"kikuchipy": "patterns", "bruker": "RawPatterns", "edax": "Pattern",
            "oxford": "Processed Patterns"}
    with h5py.File(os.path.join(scans, name), "w", libver=libver) as f:
        if extra:
            extra(f)
        g = f.create_group(top).create_group("EBSD")
        d = g.create_group("Data")
        hd = g.create_group("Header")
        for k, v in header.items():
            if isinstance(v, dict):
                sub = hd.create_group(k)
                for kk, vv in v.items():
                    sub.create_dataset(kk, data=vv)
            else:
                hd.create_dataset(k, data=v)
        for k, v in (data or {}).items():
            d.create_dataset(k, data=v)
        if pats is not None:
            key = keys.get(dialect, dialect)
            d.create_dataset(key, data=pats, chunks=chunks, compression=compression)
        return f


kiku = {"n_rows": 10, "n_columns": 20, "step_x": 1.5, "step_y": 2.5, "sample_tilt": 70.0,
        "elevation_angle": 5.0}
h5ebsd("kiku_200.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8))
h5ebsd("kiku_199.h5", "kikuchipy", kiku, pats=patterns(199, 6, 8))
h5ebsd("kiku_199_norows.h5", "kikuchipy", dict(kiku, n_rows=0), pats=patterns(199, 6, 8))
h5ebsd("kiku_rank4.h5", "kikuchipy", dict(kiku, n_rows=5, n_columns=40),
       pats=patterns(200, 6, 8).reshape(10, 20, 6, 8))
h5ebsd("kiku_i16.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8, "i2"))
h5ebsd("kiku_u16be.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8, ">u2"), chunks=(7, 6, 8))
h5ebsd("kiku_rank2.h5", "kikuchipy", kiku, pats=patterns(1, 6, 8)[0])
for tag, size, binning in [("1", 1.0, 2), ("70b2", 70.0, 2), ("70b0", 70.0, 0)]:
    h5ebsd(f"kiku_pixel_{tag}.h5", "kikuchipy",
           dict(kiku, detector_pixel_size=size, binning=binning), pats=patterns(200, 6, 8))
# A static background of the wrong length is ignored; one of the right length kept.
h5ebsd("kiku_bad_background.h5", "kikuchipy", dict(kiku, static_background=np.ones((6, 7))),
       pats=patterns(200, 6, 8))
h5ebsd("kiku_background.h5", "kikuchipy",
       dict(kiku, static_background=np.arange(48, dtype="u2").reshape(6, 8)),
       pats=patterns(200, 6, 8))

# Patterns and a background of 2^31 x 2^31 (never written): their element
# count times the element size overflows 64 bits.
with h5py.File(os.path.join(scans, "kiku_huge_background.h5"), "w") as f:
    hd = f.create_group("Scan 1/EBSD/Header")
    hd["n_rows"] = 1
    hd["n_columns"] = 1
    hd.create_dataset("static_background", shape=(2**31, 2**31), dtype="f4", chunks=(1024, 1024))
    f.create_dataset("Scan 1/EBSD/Data/patterns", shape=(1, 2**31, 2**31), dtype="u1",
                     chunks=(1, 1024, 1024))


def half_layout(f):
    # The first top-level group has EBSD with Data but no Header.
    f.create_group("Broken").create_group("EBSD").create_group("Data")


h5ebsd("kiku_second_group.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8), top="Scan 2",
       extra=half_layout)
def many_links(f):
    # Thousands of root names (hard links to one dataset) listed before the scan group.
    x = f.create_dataset("0000", data=1)
    for i in range(1, 3000):
        f[f"{i:04}"] = x


h5ebsd("kiku_many_names.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8), extra=many_links)
# Under libver="latest" a chunked pattern dataset gets a fixed-array index.
h5ebsd("kiku_latest.h5", "kikuchipy", kiku, pats=patterns(200, 6, 8), chunks=(1, 6, 8),
       libver="latest")

edax = {"nRows": 10, "nColumns": 20, "Step X": 0.5, "Step Y": 0.5, "Sample Tilt": 68.0,
        "Camera Elevation Angle": 9.0, "Camera Diameter": 31.2,
        "Pattern Center Calibration": {"x-star": 0.5, "y-star": 0.4, "z-star": 0.6}}
h5ebsd("edax.h5", "edax", edax, pats=patterns(200, 60, 80), chunks=(10, 60, 80), compression="gzip")
h5ebsd("edax_zero_pc.h5", "edax",
       dict(edax, **{"Pattern Center Calibration": {"x-star": 0.0, "y-star": 0.0, "z-star": 0.0}}),
       pats=patterns(200, 60, 80), chunks=(10, 60, 80), compression="gzip")

oxford = {"Y Cells": 10, "X Cells": 20, "X Step": 0.25, "Y Step": 0.5,
          "Tilt Angle": 1.2217304763960306, "Beam Voltage": 15.0,
          "Processed Static Background": np.full((6, 8), 3.5, dtype="f4")}
oxford_data = {"Pattern Center X": np.array([0.4, 0.6]), "Pattern Center Y": np.array([0.3, 0.5]),
               "Detector Distance": np.array([0.6, 0.6])}
h5ebsd("oxford.h5", "oxford", oxford, data=oxford_data, pats=patterns(200, 6, 8, "f4"))
h5ebsd("oxford_unprocessed.h5", "Unprocessed Patterns", oxford, data=oxford_data,
       pats=patterns(200, 6, 8, "u2"))

bruker = {"NROWS": np.int32(10), "NCOLS": np.int32(20), "XSTEP": 1.0, "YSTEP": 1.0,
          "Sample Tilt": 71.0, "KV": 25.0}
h5ebsd("bruker_sample_tilt.h5", "bruker", bruker, pats=patterns(200, 6, 8))
# Header and Data present but no known dialect's keys.
h5ebsd("unknown_dialect.h5", "bruker", {"rows": 3}, pats=patterns(9, 6, 8))

with h5py.File(os.path.join(scans, "emsoft.h5"), "w") as f:
    f.create_dataset("EMData/EBSD/EBSDPatterns", data=patterns(12, 60, 80))
    nml = f.create_group("NMLparameters/EBSDNameList")
    for k, v in {"xpc": 0.0, "ypc": 0.0, "L": 600.0, "delta": 2.0, "numsx": 480, "numsy": 480,
                 "thetac": 10.0, "energymax": 20.0}.items():
        nml.create_dataset(k, data=[v])
    f.create_dataset("NMLparameters/MCCLNameList/sig", data=[70.0])
with h5py.File(os.path.join(scans, "emsoft_no_delta.h5"), "w") as f:
    f.create_dataset("EMData/EBSD/EBSDPatterns", data=patterns(12, 6, 8))
    f.create_dataset("NMLparameters/EBSDNameList/xpc", data=[1.0])
with h5py.File(os.path.join(scans, "no_scan.h5"), "w") as f:
    f.create_group("Other").create_dataset("x", data=[1])
with h5py.File(os.path.join(scans, "dense_root.h5"), "w", libver="latest") as f:
    for i in range(12):
        f.create_group(f"g{i:02}")

open(os.path.join(out, "done"), "w").close()
