# SPDX-License-Identifier: MIT
# Reading, describing, saving and editing ILBM files through the filter modules, as the ilbm tool does.
import ctypes
import os
import tempfile

from . import _meta
from . import _native as N


class IlbmError(OSError):
    """A call the filter modules refused: status (the code), name ("StatusBadFormat") and message."""

    def __init__(self, status, path=None, message=None):
        lib = N.native()
        self.status = status
        self.name = lib.status_name(status)
        self.message = message or lib.status_message(status)
        self.path = path
        super().__init__("%s%s (%d): %s" % (path + ": " if path else "", self.name, status, self.message))


def _check(status, path):
    if status != N.STATUS_OK:
        raise IlbmError(status, path)


def _name_arg(name):
    return name if isinstance(name, int) else os.fsencode(name)


def _char_p(name):
    return ctypes.cast(name, ctypes.c_char_p) if isinstance(name, int) else ctypes.c_char_p(name)


class _Input:
    """One page of a file, opened as the tool opens it: the module its route names, a window of its FORM
    when it lies in a CAT, and a forgiving view when the outer size is off."""

    def __init__(self, path, page):
        self.lib = N.native()
        self.path = os.fsencode(path)
        self.names = []
        try:
            st = self._describe(self.path, page)
            if st == -9:  # StatusBadFormat: try the whole chunks that are there
                whole = self._forgiving_length()
                if whole:
                    view = self.lib.kernel.kernelRegisterView(self.path, whole)
                    if view:
                        self.names.append(view)
                        st = self._describe(view, page)
            _check(st, os.fsdecode(self.path))
        except BaseException:
            self.close()
            raise

    def close(self):
        for name in self.names:
            self.lib.kernel.kernelUnregister(name)
        self.names = []

    def _info(self, module, name, page):
        k = self.lib.kernel
        handle = k.kernelOpen(_name_arg(name), N.MODE_READ, N.PERM_READ)
        if handle == -1:
            return -10
        rec = N.FileInfoRecord()
        opts = N.LoadOptions(page)
        req = N.InfoRequest(handle, ctypes.pointer(rec), ctypes.pointer(opts))
        st = module.info(ctypes.byref(req))
        k.kernelClose(handle)
        self.record = rec
        return st

    def _describe(self, name, page):
        self.route_name, self.route_page = name, page
        self.route = N.PageRoute()
        self.module, self.name, self.page = self.lib.ilbm, name, page
        if self.lib.kernel.ilbmRoutePage(_name_arg(name), page, ctypes.byref(self.route)) != N.STATUS_OK:
            self.route = None
            return self._info(self.lib.ilbm, name, page)
        if self.route.module == N.ROUTE_NONE:
            return -16  # StatusUnsupported: a compression no module reads
        if self.route.module == N.ROUTE_FAMILY:
            family = self.lib.family()
            if family is None:
                return -16
            return self._routed(family)
        st = self._info(self.lib.ilbm, name, page)
        if st == N.STATUS_OK and self.in_cat and self.record.pageCount != self.route.pageCount:
            st = self._routed(self.lib.ilbm)
        return st

    @property
    def in_cat(self):
        return self.route is not None and self.route.container == N.fourcc("CAT ")

    def _routed(self, module):
        self.module, self.page = module, self.route.page
        if self.in_cat:
            window = self.lib.kernel.kernelRegisterViewAt(self.path, self.route.offset, self.route.length)
            if not window:
                return -1
            self.names.append(window)
            self.name, self.page = window, 1
        st = self._info(module, self.name, self.page)
        if st == N.STATUS_OK:
            self.record.format = N.FORMAT_CAT if self.in_cat else N.FORMAT_ILBM
            self.record.page = self.route.page
            self.record.pageCount = self.route.pageCount
        return st

    def _forgiving_length(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except OSError:
            return 0

        def read_at(context, offset, buffer, n):
            if offset + n > len(data):
                return 0
            ctypes.memmove(buffer, data[offset:offset + n], n)
            return 1

        return self.lib.kernel.kernelForgivingLength(len(data), self.lib.ReadAt(read_at), None)


def _compression(rec):
    chars = []
    for c in rec.compressionName:
        if c == 0:
            break
        chars.append(chr(c))
    return "".join(chars)


def _describe_dict(path, inp):
    rec, route = inp.record, inp.route
    d = {"file": os.fsdecode(path), "status": N.STATUS_OK, "status_name": "StatusOk",
         "format": rec.format, "width": rec.width, "height": rec.height, "bits_per_pixel": rec.bitsPerPixel,
         "image_size": rec.imageSize, "compression": _compression(rec), "row_order": rec.rowOrder,
         "colour_order": rec.colourOrder, "page": rec.page, "page_count": rec.pageCount}
    if route is not None:
        form = N.fourcc_text(route.form)
        d["form"] = form.rstrip() + (" CAT" if rec.format == N.FORMAT_CAT else "")
        d.update(_meta.page_meta(inp.lib, _name_arg(inp.route_name), inp.route_page, rec,
                                 inp.module is not inp.lib.ilbm))
    return d


def info(path, page=1):
    """The page described as `ilbm info --json` describes it (its core keys)."""
    inp = _Input(path, page)
    try:
        return _describe_dict(path, inp)
    finally:
        inp.close()


def pages(path):
    """One info dict a page."""
    first = info(path, 1)
    return [first] + [info(path, n) for n in range(2, first["page_count"] + 1)]


class Picture:
    """A decoded page: width, height, mode ('P', 'RGB' or 'RGBA'), rows (bytes, one byte a pixel for 'P'),
    palette (a list of (r, g, b)), transparency (the transparent index of a 'P' picture, or None)."""

    def __init__(self, width, height, mode, rows, palette=None, transparency=None):
        self.width, self.height, self.mode = width, height, mode
        self.rows = rows
        self.palette = palette or []
        self.transparency = transparency

    def tobytes(self):
        return b"".join(self.rows)


def _unpack_table(bits):
    per = 8 // bits
    mask = (1 << bits) - 1
    return [bytes((v >> (8 - bits * (i + 1))) & mask for i in range(per)) for v in range(256)]


_TABLES = {b: _unpack_table(b) for b in (1, 2, 4)}


def _unpack(row, bits, width):
    if bits == 8:
        return bytes(row[:width])
    if bits in _TABLES:
        t = _TABLES[bits]
        return b"".join(t[b] for b in row)[:width]
    value = int.from_bytes(row, "big")
    total = len(row) * 8
    mask = (1 << bits) - 1
    return bytes((value >> (total - bits * (x + 1))) & mask for x in range(width))


def _decode(inp):
    rec = inp.record
    width, height, bits = rec.width, rec.height, rec.bitsPerPixel
    if bits > 8 and bits not in (24, 32):
        raise IlbmError(-16, os.fsdecode(inp.path), "%d planes have no picture mode" % bits)
    rows = []
    bitmap = N.BitmapDesc(width=width, height=height, bitsPerPixel=bits, rowOrder=1)
    row_bytes = (width * bits + 31) // 32 * 4
    failure = []

    def on_row(user, bm, row, flags, index, lines, value):
        try:
            rows.append(ctypes.string_at(row, row_bytes))
            return N.STATUS_OK
        except BaseException as e:  # never let an exception unwind through the module
            failure.append(e)
            return -1

    callback = N.RowCallback(on_row)
    opts = N.LoadOptions(inp.page)
    req = N.LoadRequest(_char_p(inp.name), ctypes.pointer(bitmap), callback, 0, 0, ctypes.pointer(opts))
    st = inp.module.load(ctypes.byref(req))
    if failure:
        raise failure[0]
    if st != N.STATUS_OK and inp.module is inp.lib.ilbm and inp.route is not None and inp.route.compression == 1:
        # ByteRun1 runs across row ends: the family module reads the body as one stream.
        family = inp.lib.family()
        if family is not None and inp._info(family, inp.name, inp.page) == N.STATUS_OK:
            inp.module = family
            return _decode(inp)
    _check(st, os.fsdecode(inp.path))
    order = bitmap.colourOrder
    if bits <= 8:
        palette = [(e[2], e[1], e[0]) for e in bitmap.palette[:bitmap.paletteCount]]
        marks = [i for i, e in enumerate(bitmap.palette[:bitmap.paletteCount]) if e[3] == N.TRANSPARENT_MARK]
        return Picture(width, height, "P", [_unpack(r, bits, width) for r in rows], palette,
                       marks[0] if marks else None)
    if bits == 24:
        if order == 1:
            out = []
            for r in rows:
                b = bytearray(r[:width * 3])
                b[0::3], b[2::3] = b[2::3], b[0::3]
                out.append(bytes(b))
            return Picture(width, height, "RGB", out)
        return Picture(width, height, "RGB", [r[:width * 3] for r in rows])
    if order == 3:
        return Picture(width, height, "RGBA", [r[:width * 4] for r in rows])
    out = []  # 32 planes: alpha, blue, green, red a pixel
    for r in rows:
        b = bytearray(width * 4)
        src = r[:width * 4]
        b[0::4], b[1::4], b[2::4], b[3::4] = src[3::4], src[2::4], src[1::4], src[0::4]
        out.append(bytes(b))
    return Picture(width, height, "RGBA", out)


def load(path, page=1):
    """The page decoded: a Picture."""
    inp = _Input(path, page)
    try:
        pic = _decode(inp)
        pic.info = _describe_dict(path, inp)
        return pic
    finally:
        inp.close()


# Saving.

def _pack(indices, bits):
    if bits == 8:
        return bytes(indices)
    value = 0
    for v in indices:
        value = (value << bits) | v
    total = len(indices) * bits
    nbytes = (total + 31) // 32 * 4
    return (value << (nbytes * 8 - total)).to_bytes(nbytes, "big")


def _triples(data, count):
    return [tuple(data[3 * i:3 * i + 3]) for i in range(count)]


def _ham_base(picture, planes):
    """The base colours of a HAM picture, chosen as the tool chooses them."""
    lib = N.native()
    pixels = b"".join(r[:picture.width * 3] for r in picture.rows)
    out = ctypes.create_string_buffer(3 * 64)
    _check(lib.kernel.ilbmChooseHamPalette(pixels, picture.width * picture.height, picture.width, planes, out), None)
    return _triples(out.raw, 64 if planes == 8 else 16)


def _quantised(picture, depth, dither):
    """An RGB picture as a palette one of at most 2^depth colours, chosen and mapped as the tool does it
    (dither: Floyd-Steinberg)."""
    lib = N.native()
    width, height = picture.width, picture.height
    pixels = b"".join(r[:width * 3] for r in picture.rows)
    out = ctypes.create_string_buffer(3 * 256)
    count = N.c_u32()
    _check(lib.kernel.ilbmChoosePalette(pixels, width * height, 1 << depth, out, ctypes.byref(count)), None)
    indices = ctypes.create_string_buffer(max(width * height, 1))
    _check(lib.kernel.ilbmMapToPalette(pixels, width * height, width, out.raw, count.value, 1 if dither else 0,
                                       indices), None)
    data = indices.raw
    return Picture(width, height, "P", [data[y * width:(y + 1) * width] for y in range(height)],
                   _triples(out.raw, count.value))


class _Source:
    def __init__(self, bitmap, row_bytes, rows, palette):
        self.bitmap = bitmap
        self.buffer = ctypes.create_string_buffer(max(row_bytes, 4))
        self.rows = rows
        self.palette = N.HostPalette()
        self.palette.count = len(palette)
        for i, (r, g, b) in enumerate(palette):
            self.palette.entries[i][0], self.palette.entries[i][1], self.palette.entries[i][2] = b, g, r
        self.failure = []


def _write(target, picture, compression=True, depth=None, ham=None, form="ilbm", page_flags=0, page_number=0,
           keep_at_end=False, cat=False, quantise=False, dither=False):
    """Saves picture through the module that writes its kind into the kernel file target (a name)."""
    lib = N.native()
    mode = picture.mode
    width, height = picture.width, picture.height
    if mode == "L":
        picture = Picture(width, height, "P", picture.rows, [(v, v, v) for v in range(256)])
        mode = "P"
    if mode not in ("P", "RGB", "RGBA"):
        raise ValueError("mode %r is not saved; use P, L, RGB or RGBA" % mode)
    form = (form or "ilbm").lower()
    if form not in ("ilbm", "pbm"):
        raise ValueError("form must be 'ilbm' or 'pbm'")
    ham = ham and str(ham).lower().replace("ham", "")
    family = None
    rows = list(picture.rows)
    palette = list(picture.palette)
    if ham:
        if ham not in ("6", "8"):
            raise ValueError("ham must be 6 or 8")
        if mode != "RGB":
            picture = _to_rgb(picture)
        rows = [r[:width * 3] for r in picture.rows]
        kind, planes, bpp = (2, 6, 24) if ham == "6" else (3, 8, 24)
        palette = _ham_base(picture, planes)
        family = dict(kind=kind, masking=0)
    elif mode == "RGBA":
        kind, planes, bpp = 5, 32, 32
        family = dict(kind=kind, masking=0)
    elif mode == "RGB" and (depth not in (None, 24) or ((quantise or dither) and depth is None)):
        # More colours than 2^depth are refused unless quantise or dither reduces them (to 256 without a depth).
        depth = depth or 8
        try:
            paletted = _palette_of(picture, depth)
        except ValueError:
            if not (quantise or dither) or not 1 <= depth <= 8:
                raise
            paletted = _quantised(picture, depth, dither)
        return _write(target, paletted, compression, depth, ham, form, page_flags, page_number, keep_at_end, cat)
    elif mode == "RGB":
        planes, bpp = 24, 24
        rows = []
        for r in picture.rows:
            b = bytearray(r[:width * 3])
            b[0::3], b[2::3] = b[2::3], b[0::3]
            rows.append(bytes(b) + bytes((-len(b)) % 4))
    else:
        used = max((max(r) for r in rows if r), default=0)
        need = max(len(palette), used + 1, 2)
        planes = depth or max(1, (need - 1).bit_length())
        if not 1 <= planes <= 8:
            raise ValueError("depth %r is not 1 to 8 for a palette picture" % depth)
        if used >= 1 << planes:
            raise ValueError("index %d does not fit %d planes" % (used, planes))
        palette = (palette + [(0, 0, 0)] * 256)[:1 << planes]
        if form == "pbm" or picture.transparency is not None:
            planes = 8 if form == "pbm" else planes
            palette = (palette + [(0, 0, 0)] * 256)[:1 << planes]
            bpp = 8
            family = dict(kind=0, masking=2 if picture.transparency is not None else 0)
        else:
            bpp = planes
            rows = [_pack(r, planes) for r in rows]
    if family is not None and form == "pbm" and family["kind"] != 0:
        raise ValueError("a PBM holds a palette picture")
    bitmap = N.BitmapDesc(width=width, height=height, bitsPerPixel=bpp, rowOrder=1)
    row_bytes = (width * bpp + 31) // 32 * 4
    source = _Source(bitmap, row_bytes, rows, palette if planes <= 8 or ham else [])

    def begin(bm, src, bits, flags, pixel_row, lines, a, b, pal):
        src[0] = ctypes.pointer(source.bitmap)
        pixel_row[0] = ctypes.cast(source.buffer, ctypes.c_void_p)
        pal[0] = ctypes.pointer(source.palette)
        return N.STATUS_OK

    def row(bm, src, pixel_row, index, lines, flags, a, b, pal):
        try:
            data = source.rows[index][:row_bytes]
            ctypes.memset(pixel_row, 0, row_bytes)
            ctypes.memmove(pixel_row, data, len(data))
            return N.STATUS_OK
        except BaseException as e:
            source.failure.append(e)
            return -1

    def end(bm, src, flags, pixel_row, pal):
        return N.STATUS_OK

    callbacks = (N.SaveBegin(begin), N.SaveRow(row), N.SaveEnd(end))
    req = N.SaveRequest()
    req.fileName = _char_p(target)
    req.bitmap = ctypes.pointer(bitmap)
    req.bitsPerPixel = planes
    req.flags = N.KEEP_AT_END if keep_at_end else 0
    req.beginCallback, req.rowCallback, req.endCallback = callbacks
    if family is None:
        module = lib.ilbm
        opts = N.SaveOptions(page_flags, page_number)
        req.format = (N.FORMAT_CAT if compression else N.FORMAT_CAT_RAW) if cat else (
            N.FORMAT_ILBM if compression else N.FORMAT_RAW)
    else:
        module = lib.family()
        if module is None:
            raise IlbmError(-16, None, "the family module is not there")
        opts = N.FamilySaveOptions()
        opts.page = N.SaveOptions(page_flags, page_number)
        opts.kind = family["kind"]
        opts.compression = 1 if compression else 0
        opts.masking = family["masking"]
        opts.transparentColour = picture.transparency or 0
        req.format = N.FAMILY_PBM if form == "pbm" else (N.FAMILY_ILBM_CAT if cat else N.FAMILY_ILBM)
        if form == "pbm" and cat:
            raise ValueError("a page of a CAT is saved as ILBM")
    req.options = ctypes.cast(ctypes.pointer(opts), ctypes.c_void_p)
    st = module.save(ctypes.byref(req))
    if source.failure:
        raise source.failure[0]
    return st


def _palette_of(picture, depth):
    """An RGB picture as a palette one of 2^depth entries, in order of first appearance, as the tool
    makes it; more colours than that are refused rather than lost."""
    if not 1 <= depth <= 8:
        raise ValueError("depth %r is not 1 to 8 or 24" % depth)
    index, rows = {}, []
    for r in picture.rows:
        out = bytearray(picture.width)
        for x in range(picture.width):
            c = bytes(r[3 * x:3 * x + 3])
            v = index.setdefault(c, len(index))
            if v >= 1 << depth:
                raise ValueError("more than %d colours do not fit a %d-bit palette; use depth 24, or quantise "
                                 "to reduce them" % (1 << depth, depth))
            out[x] = v
        rows.append(bytes(out))
    palette = [tuple(c) for c in index]
    return Picture(picture.width, picture.height, "P", rows, palette)


def _to_rgb(picture):
    if picture.mode == "RGB":
        return picture
    if picture.mode == "RGBA":
        return Picture(picture.width, picture.height, "RGB",
                       [bytes(b for i, b in enumerate(r) if i % 4 != 3) for r in picture.rows])
    pal = [bytes(c) for c in picture.palette] + [b"\0\0\0"] * 256
    return Picture(picture.width, picture.height, "RGB", [b"".join(pal[v] for v in r) for r in picture.rows])


def encode(picture, **options):
    """The bytes of picture saved as an ILBM file (options as save's)."""
    lib = N.native()
    name = lib.kernel.kernelRegisterMemory(None, 0)
    if not name:
        raise MemoryError("no memory file")
    try:
        _check(_write(name, picture, **options), None)
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        _check(lib.kernel.kernelMemoryContents(name, ctypes.byref(data), ctypes.byref(size)), None)
        return ctypes.string_at(data, size.value) if size.value else b""
    finally:
        lib.kernel.kernelUnregister(name)


def _replace(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".ilbm-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, 0o666 & ~_umask())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _picture(image):
    if isinstance(image, Picture):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        return load(image)
    return Picture(*image)


def save(path, picture, compression=True, depth=None, ham=None, form="ilbm", quantise=False, dither=False):
    """Writes picture (a Picture, or (width, height, mode, rows, palette[, transparency])) as a new file,
    replacing path only once the whole file is written. A true-colour picture of more colours than 2^depth
    is refused unless quantise (nearest colours) or dither (Floyd-Steinberg) reduces it, to 256 colours
    without a depth."""
    _replace(path, encode(_picture(picture), compression=compression, depth=depth, ham=ham, form=form,
                          quantise=quantise, dither=dither))


def add(catfile, image, at=None, replace=None, new=False, keep_at_end=False, compression=True, depth=None):
    """Saves image (a Picture or a path) as a page of the multi-page file catfile, as `ilbm add` does."""
    if at is not None and replace is not None:
        raise ValueError("at and replace together")
    pic = _picture(image)
    if replace is not None:
        count = info(catfile)["page_count"]
        if not 1 <= replace <= count:
            raise IlbmError(-310, os.fsdecode(catfile), "page %d is not 1 to %d" % (replace, count))
        flags, number = N.PAGE_REPLACE, replace
    elif at is not None:
        flags, number = N.PAGE_INSERT, at
    else:
        flags, number = 0, 1 if new else 0
    if new:
        lib = N.native()
        name = lib.kernel.kernelRegisterMemory(None, 0)
        try:
            _check(_write(name, pic, compression, depth, cat=True, page_flags=0, page_number=1), None)
            data, size = ctypes.c_void_p(), ctypes.c_size_t()
            _check(lib.kernel.kernelMemoryContents(name, ctypes.byref(data), ctypes.byref(size)), None)
            _replace(catfile, ctypes.string_at(data, size.value))
        finally:
            lib.kernel.kernelUnregister(name)
        return
    _check(_write(os.fsencode(catfile), pic, compression, depth, cat=True, page_flags=flags, page_number=number,
                  keep_at_end=keep_at_end), os.fsdecode(catfile))


def delete(catfile, page):
    """Removes page (from 1) of a multi-page file in place."""
    lib = N.native()
    req = N.DeletePageRequest(os.fsencode(catfile), page)
    _check(lib.ilbm.deletePage(ctypes.byref(req)), os.fsdecode(catfile))


def join(output, images, compression=True, depth=None):
    """A new multi-page file of the images in order, written under a temporary name and renamed."""
    images = list(images)
    if not images:
        raise ValueError("join needs at least one image")
    lib = N.native()
    name = lib.kernel.kernelRegisterMemory(None, 0)
    try:
        for n, image in enumerate(images):
            _check(_write(name, _picture(image), compression, depth, cat=True, page_number=1 if n == 0 else 0),
                   os.fsdecode(output))
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        _check(lib.kernel.kernelMemoryContents(name, ctypes.byref(data), ctypes.byref(size)), None)
        _replace(output, ctypes.string_at(data, size.value))
    finally:
        lib.kernel.kernelUnregister(name)
