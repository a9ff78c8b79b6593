#!/usr/bin/env python3
"""Writes the hostile ILBM fixtures of this folder and its README.md: python3 make.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def chunk(cid, data, size=None):
    out = cid + be32(len(data) if size is None else size) + data
    return out + (b"\0" if len(data) % 2 else b"")


def group(gid, gtype, contents, size=None):
    data = gtype + contents
    return chunk(gid, data, size)


def bmhd_data(w, h, planes, masking=0, compression=0):
    return struct.pack(">HHhhBBBBHBBHH", w, h, 0, 0, planes, masking, compression, 0, 0, 1, 1, w, h)


def bmhd(w, h, planes, masking=0, compression=0):
    return chunk(b"BMHD", bmhd_data(w, h, planes, masking, compression))


def cmap(n):
    return chunk(b"CMAP", bytes(b for i in range(n) for b in (i * 17 & 255, 255 - i * 9 & 255, i * 5 & 255)))


def camg(mode):
    return chunk(b"CAMG", be32(mode))


def plane_row(w):
    return ((w + 15) >> 3) & ~1


def literal_rows(rows):
    """ByteRun1 with literals only (at most 128 bytes each), one stream a row."""
    out = b""
    for row in rows:
        for i in range(0, len(row), 128):
            part = row[i:i + 128]
            out += bytes([len(part) - 1]) + part
    return out


def pattern(n, seed):
    return bytes((i * 37 + seed * 11) & 255 for i in range(n))


def form(contents, ftype=b"ILBM", size=None):
    return group(b"FORM", ftype, contents, size)


def cat(members, size=None):
    return group(b"CAT ", b"ILBM", members, size)


def fix_outer(data):
    """The outer size made to match the file length, as every fixture but the size ones wants."""
    return data[:4] + be32(len(data) - 8) + data[8:]


def page(w, h, planes, seed, compression=0):
    prb = plane_row(w)
    rows = [pattern(prb * planes, seed + y) for y in range(h)]
    body = literal_rows(rows) if compression else b"".join(rows)
    return form(bmhd(w, h, planes, 0, compression) + cmap(1 << planes) + chunk(b"BODY", body))


P1 = page(8, 2, 2, 1)
P2 = page(12, 3, 1, 2, compression=1)
P3 = page(5, 1, 3, 3)


def oversized_last_page(size):
    """Two pages; the second claims size bytes, far more than the file holds."""
    second = P2[:4] + be32(size) + P2[8:]
    return fix_outer(cat(P1 + second))


# (file, what it reproduces, fltInfo on page 1, fltLoad of page 1, [(page, fltDeletePage), (page, insertion)])
FIXTURES = [
    ("width0.iff", form(bmhd(0, 4, 1) + cmap(2) + chunk(b"BODY", b"")),
     "width 0, raw: rows of 0 bytes read from nothing", "StatusOk", "StatusOk", None),
    ("width0_rle.iff", form(bmhd(0, 4, 1, 0, 1) + cmap(2) + chunk(b"BODY", b"")),
     "width 0, ByteRun1, BODY last in the file: rows of 0 bytes need no read, so it loads", "StatusOk", "StatusOk", None),
    ("planes0.iff", form(bmhd(8, 2, 0) + chunk(b"BODY", b"")),
     "0 planes, no CMAP: rows would be made of nothing", "StatusBadFormat", "StatusBadFormat", None),
    ("planes255_w64000.iff", form(bmhd(64000, 3, 255, 0, 1) + chunk(b"BODY", b"\x81\x00\x81\x00")),
     "255 planes at width 64000, a body of 4 bytes: the first row is cut", "StatusOk", "StatusBadFormat", None),
    ("planes255_cmap.iff", form(bmhd(64000, 3, 255, 0, 1) + cmap(2) + chunk(b"BODY", b"\x81\x00")),
     "255 planes with a CMAP", "StatusUnsupported", "StatusBadFormat", None),
    ("ham_cmap0.iff", form(bmhd(16, 2, 6) + chunk(b"CMAP", b"") + camg(0x800) +
                           chunk(b"BODY", pattern(2 * 6 * 2, 4))),
     "HAM6 with an empty CMAP: palette colours come out black", "StatusOk", "StatusOk", None),
    ("ham_cmap2.iff", form(bmhd(16, 2, 6) + cmap(2) + camg(0x800) + chunk(b"BODY", pattern(2 * 6 * 2, 5))),
     "HAM6 with a 2-entry CMAP, codes naming entries up to 15", "StatusOk", "StatusOk", None),
    ("ham8_cmap0_rle.iff", form(bmhd(20, 2, 8, 0, 1) + chunk(b"cmap", b"") + chunk(b"camg", be32(0x800)) +
                                chunk(b"BODY", literal_rows([pattern(4 * 8, 6 + y) for y in range(2)]))),
     "HAM8, lower-case empty cmap and camg, compressed", "StatusOk", "StatusOk", None),
    ("pixels_beyond_palette.iff", form(bmhd(16, 2, 4) + cmap(2) + chunk(b"BODY", b"\xff" * (2 * 4 * 2))),
     "4 planes, pixel value 15, a CMAP of 2 entries", "StatusOk", "StatusOk", None),
    ("huge_few_bytes.iff", form(bmhd(64000, 64000, 24, 0, 1) + chunk(b"BODY", b"\x81\x00\x81\x00")),
     "64000 x 64000 x 24 planes, a body of 4 bytes: fails on the first row", "StatusOk", "StatusBadFormat", None),
    ("huge_few_bytes_raw.iff", form(bmhd(64000, 64000, 8) + chunk(b"BODY", b"\x00" * 6)),
     "64000 x 64000 x 8 planes raw, a body of 6 bytes", "StatusOk", "StatusBadFormat", None),
    ("run_past_row.iff", form(bmhd(16, 2, 1, 0, 1) + cmap(2) + chunk(b"BODY", b"\xfd\x41" * 2)),
     "a run of 4 bytes in a stored row of 2", "StatusOk", "StatusBadFormat", None),
    ("literal_past_row.iff", form(bmhd(16, 2, 1, 0, 1) + cmap(2) + chunk(b"BODY", b"\x03abcd\x01ab")),
     "a literal of 4 bytes in a stored row of 2", "StatusOk", "StatusBadFormat", None),
    ("literal_past_file.iff", form(bmhd(64, 1, 1, 0, 1) + cmap(2) + chunk(b"BODY", b"\x07abc")),
     "a literal whose bytes run past the end of the file", "StatusOk", "StatusBadFormat", None),
    ("cmap_size_4g.iff", form(bmhd(8, 1, 1) + chunk(b"CMAP", b"\0" * 6, 0xFFFFFFFE) + chunk(b"BODY", b"\0\0")),
     "CMAP size 0xFFFFFFFE: its skip passes BODY and the end of the file", "StatusBadFormat", "StatusBadFormat",
     None),
    ("body_size_4g.iff", form(bmhd(16, 3, 1) + cmap(2) + chunk(b"BODY", b"\x12\x34\x56\x78", 0xFFFFFFFF)),
     "BODY size 0xFFFFFFFF, 2 of 3 rows present", "StatusOk", "StatusBadFormat", None),
    ("camg_cut.iff", form(bmhd(8, 1, 1) + b"CAMG" + be32(4) + b"\0\x08"),
     "CAMG cut by the end of the file, no BODY", "StatusBadFormat", "StatusBadFormat", None),
    ("bmhd_cut.iff", form(b"BMHD" + be32(20) + bmhd_data(8, 1, 1)[:12]),
     "BMHD cut by the end of the file", "StatusReadFailed", "StatusBadFormat", None),
    ("bmhd_lower.iff", form(chunk(b"bmhd", bmhd_data(8, 1, 1)) + chunk(b"BODY", b"\0\0")),
     "only a lower-case bmhd: no BMHD at all", "StatusReadFailed", "StatusBadFormat", None),
    ("no_body.iff", form(bmhd(8, 1, 1) + cmap(2)),
     "a picture without BODY", "StatusBadFormat", "StatusBadFormat", None),
    ("planes16.iff", form(bmhd(8, 1, 16) + chunk(b"BODY", b"\0" * 32)),
     "16 planes", "StatusUnsupported", "StatusBadFormat", None),
    ("planes24_cmap.iff", form(bmhd(8, 1, 24) + cmap(2) + chunk(b"BODY", b"\0" * 48)),
     "24 planes with a CMAP", "StatusUnsupported", "StatusBadFormat", None),
    ("ham_planes24.iff", form(bmhd(8, 1, 24) + camg(0x800) + chunk(b"BODY", b"\0" * 48)),
     "HAM with 24 planes", "StatusBadFormat", "StatusBadFormat", None),
    ("width64001.iff", form(bmhd(64001, 1, 1) + chunk(b"BODY", b"\0\0")),
     "width 64001", "StatusOutOfRange", "StatusBadFormat", None),
    ("short.iff", b"FORM\0\0\0\x02IL",
     "10 bytes, shorter than the outer header", "StatusReadFailed", "StatusBadFormat", None),
    ("outer_pad.iff", form(bmhd(8, 1, 1) + chunk(b"BODY", b"\0")) + b"\0",
     "a byte behind the outer chunk", "StatusBadFormat", "StatusBadFormat", None),
    ("form_pbm.iff", form(bmhd(8, 1, 8) + chunk(b"BODY", b"\0" * 8), b"PBM "),
     "a FORM of type PBM", "StatusBadFormat", "StatusBadFormat", None),
    ("list.iff", group(b"LIST", b"ILBM", P1),
     "a LIST container", "StatusUnsupported", "StatusBadFormat", None),
    ("cat_empty.iff", cat(b""),
     "a CAT without members", "StatusNoPages", "StatusBadFormat", [(1, "StatusBadPageNumber"), (1, "StatusOk")]),
    ("cat_foreign_only.iff", cat(form(b"plain", b"ACBM")),
     "a CAT holding only a FORM of another type", "StatusNoPages", "StatusBadFormat",
     [(1, "StatusBadPageNumber"), (2, "StatusOk")]),
    ("cat_member_size0.iff", cat(P1 + b"JUNK" + be32(0) + P2),
     "a member of size 0 between two pages", "StatusOk", "StatusOk", [(2, "StatusOk"), (2, "StatusOk")]),
    ("cat_form_size0.iff", cat(P1 + b"FORM" + be32(0) + P2),
     "a FORM of size 0 whose type would be the next member's tag", "StatusOk", "StatusOk",
     [(1, "StatusOk"), (1, "StatusOk")]),
    ("cat_size_7fffffff.iff", oversized_last_page(0x7FFFFFFF),
     "the last page claims 0x7FFFFFFF bytes", "StatusOk", "StatusOk",
     [(2, "StatusBadFormat"), (2, "StatusBadFormat")]),
    ("cat_size_80000000.iff", oversized_last_page(0x80000000),
     "the last page claims 0x80000000 bytes", "StatusOk", "StatusOk",
     [(1, "StatusBadFormat"), (1, "StatusBadFormat")]),
    ("cat_size_fffffff8.iff", oversized_last_page(0xFFFFFFF8),
     "the last page claims 0xFFFFFFF8 bytes", "StatusOk", "StatusOk",
     [(2, "StatusBadFormat"), (2, "StatusBadFormat")]),
    ("cat_size_ffffffff.iff", oversized_last_page(0xFFFFFFFF),
     "the last page claims 0xFFFFFFFF bytes (odd: its even size needs 33 bits)", "StatusOk", "StatusOk",
     [(1, "StatusBadFormat"), (2, "StatusBadFormat")]),
    ("cat_overrun_small.iff", oversized_last_page(len(P2) - 8 + 64),
     "the last page runs 64 bytes past the end of the file", "StatusOk", "StatusOk",
     [(2, "StatusBadFormat"), (1, "StatusBadFormat")]),
    ("cat_foreign_huge.iff", fix_outer(cat(P1 + P3 + form(b"abcd", b"ACBM", 0xFFFFFFF0))),
     "a foreign member claims 0xFFFFFFF0 bytes behind two pages", "StatusOk", "StatusOk",
     [(2, "StatusOk"), (1, "StatusBadFormat")]),
    ("cat_cut_header.iff", cat(P1 + P2 + b"FORM"),
     "the file ends 4 bytes into a further member header", "StatusReadFailed", "StatusBadFormat",
     [(1, "StatusOk"), (1, "StatusBadFormat")]),
    ("cat_nested.iff", cat(cat(P1) + group(b"LIST", b"ILBM", P2) + P3),
     "a nested CAT and a LIST before the only page; neither is looked into", "StatusOk", "StatusOk",
     [(1, "StatusOnlyPage"), (1, "StatusOk")]),
    ("cat_page_no_body.iff", cat(form(bmhd(8, 1, 1) + cmap(2)) + P1),
     "page 1 has no BODY: its parse stops at the end of its FORM, finding none in page 2",
     "StatusBadFormat", "StatusBadFormat",
     [(1, "StatusOk"), (2, "StatusOk")]),
]


def main():
    lines = ["# Hostile ILBM fixtures", "",
             "Written by `make.py` (run it again after changing it). One line a file: what it reproduces, then",
             "the status of `fltInfo` and `fltLoad` on page 1; for CAT files also `fltDeletePage` of a page and a",
             "multi-page save inserting before a page (the file is byte-identical after any refusal).", ""]
    for name, data, what, info, load, edits in FIXTURES:
        # Every outer size matches the file, but where the fixture is about that size.
        assert name in ("short.iff", "outer_pad.iff") or be32(len(data) - 8) == data[4:8], name
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        line = f"- `{name}`: {what}. fltInfo {info}, fltLoad {load}"
        if edits:
            (dp, ds), (ip, ist) = edits
            line += f", fltDeletePage {dp} {ds}, insert {ip} {ist}"
        lines.append(line + ".")
    with open(os.path.join(HERE, "README.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
