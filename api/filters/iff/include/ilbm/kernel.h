// SPDX-License-Identifier: MIT
/* Services of the imaging kernel that the filter module relies on for every file access and allocation. */
#ifndef ILBM_KERNEL_H
#define ILBM_KERNEL_H

#include "ilbm/filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes and the host's permission flags (not POSIX mode bits). */
enum {
    KernelModeRead = 0,          /* read an existing file */
    KernelModeReadWrite = 2,     /* read and write an existing file */
    KernelModeCreate = 0x102,    /* read and write, created when missing, emptied */
    KernelModeCreateNew = 0x402, /* read and write a file created here; fails when the name exists */
    KernelPermRead = 0x100,
    KernelPermWrite = 0x80
};

enum { KernelSeekSet = 0, KernelSeekCur = 1, KernelSeekEnd = 2 };

/* A handle, or -1. */
int32_t kernelOpen(const char *name, int32_t mode, int32_t permission);
int32_t kernelClose(int32_t handle);
/* Bytes read; 0 at end of file; -1 on error. */
int32_t kernelRead(int32_t handle, void *buffer, int32_t count);
/* Bytes written, or -1. A count of 0 truncates the file at the current position. */
int32_t kernelWrite(int32_t handle, const void *buffer, int32_t count);
/* Moves by the 64-bit offset (*offsetHigh:offsetLow) from origin; returns the low half of the new
   position and stores its high half in *offsetHigh; 0xFFFFFFFF with *offsetHigh = -1 on failure.
   A null offsetHigh takes offsetLow as a signed 32-bit offset. */
uint32_t kernelSeek(int32_t handle, uint32_t offsetLow, int32_t *offsetHigh, int32_t origin);

/* A block of count x size bytes (a valid block for 0 bytes), or null. */
void *kernelAlloc(uint32_t count, uint32_t size, int32_t line, const IlbmChar16 *sourceFile);
void kernelFree(void *block, int32_t line, const IlbmChar16 *sourceFile);

/* Copies count palette entries (blue, green, red, 0) into the bitmap; StatusOk. */
int32_t kernelSetBitmapPalette(BitmapDesc *bitmap, const void *palette, uint32_t count);
/* A new palette of 2^bits entries (a grey ramp), owned by the caller, freed with kernelFree. */
void *kernelMakeDefaultPalette(uint32_t bits);

/* Runs task(context, i) once for every i below count, spread over the processors the process may use, and
   returns when every one has run. The tasks run side by side in no set order, so each must touch only
   what is its own; with one processor, or when no worker can be started, they run here in order. */
typedef void (*KernelTask)(void *context, uint32_t index);
void kernelRunTasks(uint32_t count, KernelTask task, void *context);

/* Called by the module-load export with an address inside the module; the status comes back unchanged. */
int32_t kernelModuleLoad(const void *address);

#ifdef __cplusplus
}
#endif

#endif
