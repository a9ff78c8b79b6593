// Placeholder until the writefun routines land.
#include "ilbm_internal.h"
namespace ilbm {
Status IlbmWriteHandler(int32_t message, int32_t file, void *argument) { return DefaultHandler(message, file, argument); }
void reduceAspect(uint32_t *, uint32_t *) {}
Status encodeIlbmRow(int32_t, FilterImage *, const uint8_t *, uint8_t *) { return StatusUnsupported; }
void scatterPlanes(const uint8_t *, uint32_t, uint32_t, uint32_t, uint8_t *) {}
} // namespace ilbm
