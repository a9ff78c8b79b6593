# SPDX-License-Identifier: MIT
# The kernel library and the two filter modules, loaded through ctypes, and the C records they share.
import ctypes
import ctypes.util
import os

c_i32, c_u32, c_u64, c_u8 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint8

STATUS_OK = 1
FORMAT_ILBM, FORMAT_CAT, FORMAT_RAW, FORMAT_CAT_RAW = 111, 112, 303, 304
FAMILY_PBM, FAMILY_ILBM, FAMILY_ILBM_CAT = 401, 407, 408
PAGE_REPLACE, PAGE_INSERT, KEEP_AT_END = 0x400, 0x800, 0x4
ROUTE_ILBM, ROUTE_FAMILY, ROUTE_NONE = 0, 1, 2
MODE_READ = 0
PERM_READ = 0x100
TRANSPARENT_MARK = 0xFF


def fourcc(text):
    return int.from_bytes(text.encode("latin-1"), "big")


def fourcc_text(value):
    return value.to_bytes(4, "big").decode("latin-1") if value else ""


class BitmapDesc(ctypes.Structure):
    _fields_ = [("width", c_i32), ("height", c_i32), ("bitsPerPixel", c_i32), ("rowOrder", c_i32),
                ("colourOrder", c_i32), ("paletteCount", c_u32), ("palette", (c_u8 * 4) * 256),
                ("hostContext", ctypes.c_void_p)]


class HostPalette(ctypes.Structure):
    _fields_ = [("count", c_u32), ("reserved", c_u32), ("entries", (c_u8 * 4) * 256)]


class LoadOptions(ctypes.Structure):
    _fields_ = [("page", c_u32)]


class FileInfoRecord(ctypes.Structure):
    _fields_ = [("format", c_i32), ("width", c_u32), ("height", c_u32), ("bitsPerPixel", c_u32),
                ("imageSize", c_u64), ("compressionName", ctypes.c_uint16 * 20), ("rowOrder", c_u32),
                ("colourOrder", c_i32), ("page", c_u32), ("pageCount", c_u32)]


class InfoRequest(ctypes.Structure):
    _fields_ = [("file", c_i32), ("info", ctypes.POINTER(FileInfoRecord)),
                ("options", ctypes.POINTER(LoadOptions))]


RowCallback = ctypes.CFUNCTYPE(c_i32, c_i32, ctypes.POINTER(BitmapDesc), ctypes.c_void_p, c_u32, c_u32, c_u32,
                               c_i32)


class LoadRequest(ctypes.Structure):
    _fields_ = [("fileName", ctypes.c_char_p), ("bitmap", ctypes.POINTER(BitmapDesc)),
                ("rowCallback", RowCallback), ("callbackValue", c_i32), ("userData", c_i32),
                ("options", ctypes.POINTER(LoadOptions))]


class SaveOptions(ctypes.Structure):
    _fields_ = [("pageFlags", c_u32), ("pageNumber", c_i32)]


class FamilyChunk(ctypes.Structure):
    _fields_ = [("id", c_u32), ("size", c_u32), ("data", ctypes.c_void_p)]


class FamilySaveOptions(ctypes.Structure):
    _fields_ = [("page", SaveOptions), ("kind", c_u32), ("compression", c_u32), ("masking", c_u32),
                ("transparentColour", c_u32), ("displayMode", c_u32), ("chunks", ctypes.POINTER(FamilyChunk)),
                ("chunkCount", c_u32)]


_PB = ctypes.POINTER(BitmapDesc)
SaveBegin = ctypes.CFUNCTYPE(c_i32, _PB, ctypes.POINTER(_PB), c_i32, ctypes.POINTER(c_u32),
                             ctypes.POINTER(ctypes.c_void_p), c_i32, ctypes.c_ssize_t, ctypes.c_ssize_t,
                             ctypes.POINTER(ctypes.POINTER(HostPalette)))
SaveRow = ctypes.CFUNCTYPE(c_i32, _PB, _PB, ctypes.c_void_p, c_i32, c_i32, c_u32, ctypes.c_ssize_t,
                           ctypes.c_ssize_t, ctypes.POINTER(HostPalette))
SaveEnd = ctypes.CFUNCTYPE(c_i32, _PB, ctypes.POINTER(_PB), ctypes.POINTER(c_u32), ctypes.POINTER(ctypes.c_void_p),
                           ctypes.POINTER(ctypes.POINTER(HostPalette)))


class SaveRequest(ctypes.Structure):
    _fields_ = [("fileName", ctypes.c_char_p), ("bitmap", _PB), ("bitsPerPixel", c_i32), ("format", c_i32),
                ("flags", c_u32), ("callbackValueA", ctypes.c_ssize_t), ("callbackValueB", ctypes.c_ssize_t),
                ("options", ctypes.c_void_p), ("beginCallback", SaveBegin), ("endCallback", SaveEnd),
                ("rowCallback", SaveRow)]


class DeletePageRequest(ctypes.Structure):
    _fields_ = [("fileName", ctypes.c_char_p), ("page", c_i32)]


class IlbmModule(ctypes.Structure):
    _fields_ = [("library", ctypes.c_void_p),
                ("info", ctypes.CFUNCTYPE(c_i32, ctypes.POINTER(InfoRequest))),
                ("load", ctypes.CFUNCTYPE(c_i32, ctypes.POINTER(LoadRequest))),
                ("save", ctypes.CFUNCTYPE(c_i32, ctypes.POINTER(SaveRequest))),
                ("deletePage", ctypes.CFUNCTYPE(c_i32, ctypes.POINTER(DeletePageRequest)))]


class PageRoute(ctypes.Structure):
    _fields_ = [("module", c_i32), ("features", c_u32), ("container", c_u32), ("form", c_u32), ("page", c_u32),
                ("pageCount", c_u32), ("offset", c_u64), ("length", c_u64), ("width", c_u32), ("height", c_u32),
                ("planes", c_u32), ("masking", c_u32), ("compression", c_u32), ("displayMode", c_u32)]


KERNEL_NAME = "libilbmkernel.so.0"


def _candidates():
    """Folders to look in, in order: ILBM_LIBRARY_PATH, beside the package, the folder of the install
    that put the package here (cmake --install), then the system's."""
    env = os.environ.get("ILBM_LIBRARY_PATH")
    if env:
        yield from (os.path.join(d, KERNEL_NAME) for d in env.split(os.pathsep) if d)
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, "lib", KERNEL_NAME)
    yield os.path.join(here, KERNEL_NAME)
    try:
        from . import _installed
        yield os.path.join(_installed.LIBDIR, KERNEL_NAME)
    except ImportError:
        pass
    found = ctypes.util.find_library("ilbmkernel")
    yield found or KERNEL_NAME  # a bare name: the dynamic loader's own search


class Native:
    """The kernel library and the ILBM module, with the family module loaded on first need."""

    def __init__(self):
        self.kernel = None
        tried = []
        for path in _candidates():
            if os.sep in path and not os.path.exists(path):
                tried.append(path)
                continue
            try:
                self.kernel = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
                self.path = path
                break
            except OSError:
                tried.append(path)
        if self.kernel is None:
            raise OSError("the ilbm kernel library was not found (tried %s); set ILBM_LIBRARY_PATH to the folder "
                          "holding libilbmkernel.so.0" % ", ".join(tried))
        k = self.kernel
        k.ilbmStatusName.restype = ctypes.c_char_p
        k.ilbmStatusName.argtypes = [c_i32]
        k.ilbmStatusMessage.restype = ctypes.c_char_p
        k.ilbmStatusMessage.argtypes = [c_i32]
        k.ilbmModuleOpen.argtypes = [ctypes.c_char_p, ctypes.POINTER(IlbmModule)]
        k.ilbmModuleOpen.restype = c_i32
        k.ilbmModuleClose.argtypes = [ctypes.POINTER(IlbmModule)]
        k.ilbmFamilyModuleDefaultPath.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        k.ilbmFamilyModuleDefaultPath.restype = c_i32
        k.kernelOpen.argtypes = [ctypes.c_void_p, c_i32, c_i32]
        k.kernelOpen.restype = c_i32
        k.kernelClose.argtypes = [c_i32]
        k.kernelClose.restype = c_i32
        k.kernelSeek.argtypes = [c_i32, c_u32, ctypes.POINTER(c_i32), c_i32]
        k.kernelSeek.restype = c_u32
        k.kernelRead.argtypes = [c_i32, ctypes.c_void_p, c_i32]
        k.kernelRead.restype = c_i32
        for name in ("kernelRegisterMemory",):
            getattr(k, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            getattr(k, name).restype = ctypes.c_void_p
        k.kernelRegisterView.argtypes = [ctypes.c_char_p, c_u64]
        k.kernelRegisterView.restype = ctypes.c_void_p
        k.kernelRegisterViewAt.argtypes = [ctypes.c_char_p, c_u64, c_u64]
        k.kernelRegisterViewAt.restype = ctypes.c_void_p
        k.kernelMemoryContents.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                           ctypes.POINTER(ctypes.c_size_t)]
        k.kernelMemoryContents.restype = c_i32
        k.kernelUnregister.argtypes = [ctypes.c_void_p]
        self.ReadAt = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, c_u64, ctypes.c_void_p, ctypes.c_size_t)
        k.kernelForgivingLength.argtypes = [c_u64, self.ReadAt, ctypes.c_void_p]
        k.kernelForgivingLength.restype = c_u64
        k.ilbmRoutePage.argtypes = [ctypes.c_void_p, c_u32, ctypes.POINTER(PageRoute)]
        k.ilbmRoutePage.restype = c_i32
        # Colour choice: pixels and palettes as bytes, red, green, blue each.
        k.ilbmChoosePalette.argtypes = [ctypes.c_char_p, ctypes.c_size_t, c_u32, ctypes.c_void_p,
                                        ctypes.POINTER(c_u32)]
        k.ilbmChoosePalette.restype = c_i32
        k.ilbmChooseHamPalette.argtypes = [ctypes.c_char_p, ctypes.c_size_t, c_u32, c_u32, ctypes.c_void_p]
        k.ilbmChooseHamPalette.restype = c_i32
        k.ilbmMapToPalette.argtypes = [ctypes.c_char_p, ctypes.c_size_t, c_u32, ctypes.c_char_p, c_u32, c_i32,
                                       ctypes.c_void_p]
        k.ilbmMapToPalette.restype = c_i32
        self.ilbm = IlbmModule()
        st = k.ilbmModuleOpen(None, ctypes.byref(self.ilbm))
        if st != STATUS_OK:
            raise OSError("the ILBM module next to %s could not be loaded: %s" % (self.path, self.status_name(st)))
        self._family = None
        self._family_status = None

    def family(self):
        if self._family_status is None:
            buf = ctypes.create_string_buffer(4096)
            st = self.kernel.ilbmFamilyModuleDefaultPath(buf, len(buf))
            module = IlbmModule()
            if st == STATUS_OK:
                st = self.kernel.ilbmModuleOpen(buf.value, ctypes.byref(module))
            self._family_status = st
            if st == STATUS_OK:
                self._family = module
        return self._family

    def status_name(self, status):
        return self.kernel.ilbmStatusName(status).decode()

    def status_message(self, status):
        return self.kernel.ilbmStatusMessage(status).decode()


_native = None


def native():
    global _native
    if _native is None:
        _native = Native()
    return _native
