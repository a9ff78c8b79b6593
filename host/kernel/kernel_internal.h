// Pieces the kernel library's own source files share.
#ifndef ILBM_KERNEL_INTERNAL_H
#define ILBM_KERNEL_INTERNAL_H

#include <cstdint>

#include "ilbm/host.h"

namespace kernel {

// The outcome the calling thread's fault plan gives the next call of a kind.
enum class Fault { None, Fail, Short };
Fault nextCall(KernelFaultKind kind);

} // namespace kernel

#endif
