# SPDX-License-Identifier: MIT
# The Pillow plugin: Image.open and Image.save for ILBM and the other IFF picture types.
import io
import os

from PIL import Image, ImageFile, ImagePalette

from . import _core


def _accept(prefix):
    return prefix[:4] in (b"FORM", b"CAT ") and (prefix[:4] == b"CAT " or prefix[8:12] in (
        b"ILBM", b"PBM ", b"ACBM", b"ANIM", b"RGB8", b"RGBN", b"DEEP"))


class IlbmImageFile(ImageFile.ImageFile):
    format = "ILBM"
    format_description = "IFF ILBM picture"

    def _open(self):
        self._ilbm_path = getattr(self.fp, "name", None) if isinstance(getattr(self.fp, "name", None), (
            str, bytes)) else None
        self._ilbm_temp = None
        if self._ilbm_path is None or not os.path.exists(self._ilbm_path):
            # A stream without a file behind it: its bytes go to a file the modules can open by name.
            import tempfile
            self.fp.seek(0)
            fd, self._ilbm_temp = tempfile.mkstemp(suffix=".iff")
            with os.fdopen(fd, "wb") as f:
                f.write(self.fp.read())
            self._ilbm_path = self._ilbm_temp
        try:
            first = _core.info(self._ilbm_path, 1)
        except _core.IlbmError as e:
            self._drop_temp()
            raise SyntaxError(str(e)) from e
        self.n_frames = first["page_count"]
        self._pending = None
        self.is_animated = self.n_frames > 1
        self._frame = -1
        self._ilbm_seek(0)

    def _drop_temp(self):
        if self._ilbm_temp:
            os.unlink(self._ilbm_temp)
            self._ilbm_temp = None

    def _ilbm_seek(self, frame):
        # The header now, the pixels on load(): Image.open stays cheap and decoding errors come from load.
        described = _core.info(self._ilbm_path, frame + 1)
        bits = described["bits_per_pixel"]
        if bits <= 8:
            self.mode = "P"
        elif bits == 24:
            self.mode = "RGB"
        elif bits == 32:
            self.mode = "RGBA"
        else:
            raise _core.IlbmError(-16, self._ilbm_path, "%d planes have no picture mode" % bits)
        self._frame = frame
        self._pending = frame
        self._size = (described["width"], described["height"])
        self.info = {"ilbm": described}
        self.palette = None
        self.tile = []
        self.im = None

    def load(self):
        if self._pending is not None:
            pic = _core.load(self._ilbm_path, self._pending + 1)
            if pic.mode == "P":
                pal = b"".join(bytes(c) for c in pic.palette)
                self.palette = ImagePalette.raw("RGB", pal + bytes(768 - len(pal)))
                if pic.transparency is not None:
                    self.info["transparency"] = pic.transparency
            self.fp = io.BytesIO(pic.tobytes())
            self.tile = [("raw", (0, 0) + self._size, 0, (pic.mode, 0))]
            self._pending = None
        return super().load()

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._ilbm_seek(frame)

    def tell(self):
        return self._frame

    def close(self):
        self._drop_temp()
        super().close()


def _picture(im):
    if im.mode in ("1", "L", "I", "F"):
        im = im.convert("L")
    elif im.mode == "LA" or im.mode == "PA":
        im = im.convert("RGBA")
    elif im.mode not in ("P", "RGB", "RGBA"):
        im = im.convert("RGB")
    w, h = im.size
    data = im.tobytes()
    step = {"P": 1, "L": 1, "RGB": 3, "RGBA": 4}[im.mode] * w
    rows = [data[y * step:(y + 1) * step] for y in range(h)]
    palette, transparency = None, None
    if im.mode == "P":
        raw = im.getpalette("RGB") or []
        used = max(im.getdata()) + 1 if w and h else 1
        count = max(len(raw) // 3, used)
        raw = raw + [0] * (3 * count - len(raw))
        palette = [tuple(raw[i * 3:i * 3 + 3]) for i in range(count)]
        t = im.info.get("transparency")
        transparency = t if isinstance(t, int) else None
    return _core.Picture(w, h, im.mode, rows, palette, transparency)


def _save(im, fp, filename):
    opts = im.encoderinfo
    compression = opts.get("compression", True)
    if isinstance(compression, str):
        compression = compression.lower() not in ("none", "raw", "0", "false")
    data = _core.encode(_picture(im), compression=bool(compression), depth=opts.get("depth"),
                        ham=opts.get("ham"), form=opts.get("form", "ilbm"), quantise=bool(opts.get("quantise")),
                        dither=bool(opts.get("dither")))
    fp.write(data)


Image.register_open(IlbmImageFile.format, IlbmImageFile, _accept)
Image.register_save(IlbmImageFile.format, _save)
Image.register_extensions(IlbmImageFile.format, [".iff", ".ilbm", ".lbm"])
Image.register_mime(IlbmImageFile.format, "image/x-ilbm")
