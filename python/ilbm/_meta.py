# SPDX-License-Identifier: MIT
# What a page's chunks say about it beyond the module's record: the keys of `ilbm info --json` after "form".
import ctypes

from . import _native as N


class ChunkInfo(ctypes.Structure):
    _fields_ = [("id", N.c_u32), ("size", N.c_u32), ("offset", N.c_u64)]


_WANTED = {N.fourcc(t) for t in ("BMHD", "DGBL", "CAMG", "CMAP", "CRNG", "CCRT", "DRNG", "NAME", "AUTH",
                                  "(c) ", "ANNO", "TEXT", "DPI ", "GRAB")}
_MAX_CHUNK = 1 << 20
CAMG_LACE, CAMG_SUPER_HIRES, CAMG_EHB, CAMG_HAM, CAMG_HIRES = 0x4, 0x20, 0x80, 0x800, 0x8000


def _be16(d, i):
    return d[i] << 8 | d[i + 1]


def _s16(v):
    return v - 0x10000 if v & 0x8000 else v


def _chunks(lib, name, page):
    k = lib.kernel
    k.ilbmPageChunks.argtypes = [ctypes.c_void_p, N.c_u32, ctypes.POINTER(ChunkInfo), ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_size_t)]
    k.ilbmPageChunks.restype = N.c_i32
    count = ctypes.c_size_t()
    if k.ilbmPageChunks(name, page, None, 0, ctypes.byref(count)) != N.STATUS_OK:
        return None
    table = (ChunkInfo * max(count.value, 1))()
    if k.ilbmPageChunks(name, page, table, count.value, ctypes.byref(count)) != N.STATUS_OK:
        return None
    handle = k.kernelOpen(name, N.MODE_READ, N.PERM_READ)
    if handle == -1:
        return None
    out = []
    try:
        for c in table[:count.value]:
            if c.id not in _WANTED or c.size > _MAX_CHUNK:
                continue
            high = N.c_i32(c.offset >> 32)
            if k.kernelSeek(handle, c.offset & 0xFFFFFFFF, ctypes.byref(high), 0) == 0xFFFFFFFF and high.value == -1:
                return None
            buf = ctypes.create_string_buffer(max(c.size, 1))
            if k.kernelRead(handle, buf, c.size) != c.size:
                return None
            out.append((c.id, buf.raw[:c.size]))
    finally:
        k.kernelClose(handle)
    return out


def _latin1(data):
    return data.rstrip(b"\0").decode("latin-1")


def _crng_rate(seconds, micros):
    interval = seconds * 1000000 + micros
    if interval == 0:
        return 0
    return min((16384 * 1000000 + 30 * interval) // (60 * interval), 0xFFFF)


def page_meta(lib, name, page, record, family):
    """The keys kind, modes, masking, transparent_colour, pixel_aspect, page_size, cmap_colours,
    colour_ranges, text, dpi and hotspot; {} when the chunks cannot be read."""
    chunks = _chunks(lib, name, page)
    if chunks is None:
        return {}
    header = cmap = False
    planes = masking = transparent = ax = ay = pw = ph = cmap_colours = 0
    camg = None
    ranges, text, annotations = [], {}, []
    dpi = grab = None
    for cid, d in chunks:
        tag = N.fourcc_text(cid)
        n = len(d)
        if tag == "BMHD" and not header and n >= 20:
            header = True
            planes, masking, transparent = d[8], d[9], _be16(d, 12)
            ax, ay, pw, ph = d[14], d[15], _be16(d, 16), _be16(d, 18)
        elif tag == "DGBL" and not header and n >= 8:
            header = True
            pw, ph, ax, ay = _be16(d, 0), _be16(d, 2), d[6], d[7]
        elif tag == "CAMG" and n >= 4:
            camg = int.from_bytes(d[:4], "big")
        elif tag == "CMAP" and not cmap:
            cmap, cmap_colours = True, n // 3
        elif tag in ("CRNG", "DRNG") and n >= 8:
            flags = _be16(d, 4)
            low, high = (d[6], d[7]) if tag == "CRNG" else (d[0], d[1])
            ranges.append({"low": low, "high": high, "rate": _be16(d, 2), "active": bool(flags & 1),
                           "reverse": bool(flags & 2)})
        elif tag == "CCRT" and n >= 14:
            direction = _s16(_be16(d, 0))
            ranges.append({"low": d[2], "high": d[3],
                           "rate": _crng_rate(int.from_bytes(d[4:8], "big"), int.from_bytes(d[8:12], "big")),
                           "active": direction != 0, "reverse": direction < 0})
        elif tag in ("NAME", "AUTH", "(c) "):
            key = {"NAME": "name", "AUTH": "author", "(c) ": "copyright"}[tag]
            if not text.get(key):
                value = _latin1(d)
                if value:
                    text[key] = value
        elif tag in ("ANNO", "TEXT"):
            note = _latin1(d)
            if note:
                annotations.append(note)
        elif tag == "DPI " and n >= 4:
            dpi = [_be16(d, 0), _be16(d, 2)]
        elif tag == "GRAB" and n >= 4:
            grab = [_s16(_be16(d, 0)), _s16(_be16(d, 2))]
    if annotations:
        text["annotations"] = annotations
    modes = camg or 0
    words = []
    if modes & CAMG_HAM:
        words.append("HAM%d" % planes if planes else "HAM")
    if modes & CAMG_EHB:
        words.append("EHB")
    if modes & CAMG_SUPER_HIRES:
        words.append("super-hires")
    elif modes & CAMG_HIRES:
        words.append("hires")
    if modes & CAMG_LACE:
        words.append("lace")
    return {"kind": _kind(record, family, modes, planes), "modes": words, "masking": masking,
            "transparent_colour": transparent if masking == 2 else None,
            "pixel_aspect": [1, 1] if ax == 0 or ay == 0 else [ax, ay],
            "page_size": [pw, ph] if pw and ph else [record.width, record.height],
            "cmap_colours": cmap_colours, "colour_ranges": ranges, "text": text, "dpi": dpi, "hotspot": grab}


def _kind(record, family, modes, planes):
    if modes & CAMG_HAM and 1 <= planes <= 8:
        return "HAM%d" % planes
    if modes & CAMG_EHB and planes == 6:
        return "EHB"
    bits = record.bitsPerPixel
    if bits <= 8:
        return "palette"
    if family and record.colourOrder == 3:
        return "RGBA"
    if bits == 24:
        return "RGB"
    return "RGBA" if bits == 32 else "deep"
