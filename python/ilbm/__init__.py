# SPDX-License-Identifier: MIT
"""ILBM pictures from Python through the ilbm kernel library and filter modules (ctypes only)."""
from ._core import IlbmError, Picture, add, delete, encode, info, join, load, pages, save

__all__ = ["IlbmError", "Picture", "add", "delete", "encode", "info", "join", "load", "pages", "save"]
__version__ = "0.1.0"

try:
    from . import pillow as _pillow  # registers the plugin with Pillow when Pillow is there
except ImportError:
    _pillow = None
