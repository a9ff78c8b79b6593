// Entry points of the ILBM filter module, the default message handler and the module-load export.
#include "ilbm_internal.h"

namespace ilbm {

Status DefaultHandler(int32_t message, int32_t, void *argument) {
    switch (message) {
    case MsgReadHeader:
    case MsgInitWrite:
    case MsgWriteHeader:
    case MsgReadRow:
    case MsgWriteRow:
        return StatusBadFormat;
    case MsgReadPalette: {
        // A picture of more than 8 bits a pixel has no palette.
        auto *args = static_cast<HandlerArgs *>(argument);
        if (args->image->bitsPerPixel > 8) {
            args->data = nullptr;
            return StatusOk;
        }
        return StatusBadFormat;
    }
    case MsgQuery:
        *static_cast<int32_t *>(argument) = 1;
        return StatusOk;
    default:
        return StatusOk;
    }
}

} // namespace ilbm

ILBM_EXPORT int32_t fltInfo(InfoRequest *) { return StatusUnsupported; }
ILBM_EXPORT int32_t fltLoad(LoadRequest *) { return StatusUnsupported; }
ILBM_EXPORT int32_t fltSave(SaveRequest *) { return StatusUnsupported; }
ILBM_EXPORT int32_t fltDeletePage(DeletePageRequest *) { return StatusUnsupported; }

// The module-load export; in the shared library its name is _VOTH_Load@0.
ILBM_EXPORT int32_t ilbmModuleLoadExport(void) {
    return kernelModuleLoad(reinterpret_cast<const void *>(&ilbmModuleLoadExport));
}
#if defined(ILBM_SHARED_MODULE)
__asm__(".symver ilbmModuleLoadExport, _VOTH_Load@0");
#endif
