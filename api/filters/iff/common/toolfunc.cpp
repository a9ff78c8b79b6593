// Placeholder until the toolfunc routines land.
#include "ilbm_internal.h"
namespace ilbm {
Status decodeByteRun1Span(const uint8_t *, size_t, uint8_t *, size_t, size_t *) { return StatusUnsupported; }
Status decodeByteRun1Row(FilterImage *, int32_t, uint8_t *, int32_t) { return StatusUnsupported; }
size_t encodeByteRun1Span(const uint8_t *, size_t, uint8_t *) { return 0; }
Status encodeByteRun1Row(int32_t, const uint8_t *, uint32_t, uint32_t) { return StatusUnsupported; }
Status decodeHamRow(FilterImage *, const uint8_t *, uint8_t *const *) { return StatusUnsupported; }
int32_t locatePage(int32_t, int32_t, int32_t *, int32_t *) { return StatusUnsupported; }
Status moveRegion(int32_t, int32_t, int32_t) { return StatusUnsupported; }
Status patchContainerSize(int32_t) { return StatusUnsupported; }
} // namespace ilbm
