// Placeholder until the readfunc routines land.
#include "ilbm_internal.h"
namespace ilbm {
Status IlbmReadHandler(int32_t message, int32_t file, void *argument) { return DefaultHandler(message, file, argument); }
void swapWordBytes(void *, uint32_t) {}
Status scanIlbmContainer(int32_t, FilterImage *) { return StatusUnsupported; }
Status parseIlbmHeader(int32_t, FilterImage *) { return StatusUnsupported; }
Status readIlbmRow(int32_t, FilterImage *, uint8_t *, uint8_t *) { return StatusUnsupported; }
void gatherPlanes(uint8_t *const *, uint32_t, uint32_t, uint8_t *, uint32_t) {}
} // namespace ilbm
