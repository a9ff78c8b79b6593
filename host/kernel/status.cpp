// SPDX-License-Identifier: MIT
// The one table that turns status codes into names and one-line explanations for hosts.
#include "ilbm/host.h"

namespace {

// The strings are literals, so pointers handed out from a row stay valid for the whole run and are
// not the caller's to free.
struct StatusText {
    int32_t code;
    const char *name;
    const char *message;
};

// Rows are found by their code, not their position, so their order is free; if two rows shared a
// code, the first would win. A new status needs its own row here, or both lookups below answer
// with their fallback text.
constexpr StatusText statusTexts[] = {
    {StatusOk, "StatusOk", "success"},
    {StatusNoMemory, "StatusNoMemory", "not enough memory for the picture's state, rows or palette"},
    {StatusNoBufferMemory, "StatusNoBufferMemory", "not enough memory for a working buffer"},
    {StatusSeekFailed, "StatusSeekFailed", "the file position could not be set or told"},
    {StatusWriteFailed, "StatusWriteFailed", "the file could not be written (disk full or write error)"},
    {StatusReadFailed, "StatusReadFailed", "the file could not be read, or it ends inside a chunk header"},
    {StatusNoFileName, "StatusNoFileName", "no file name was given"},
    {StatusBadFormat, "StatusBadFormat", "not an ILBM picture or a CAT of ILBM pictures"},
    {StatusOpenReadFailed, "StatusOpenReadFailed", "the file could not be opened for reading"},
    {StatusOutOfRange, "StatusOutOfRange", "the picture or file is larger than the format allows"},
    {StatusOpenWriteFailed, "StatusOpenWriteFailed", "the file could not be opened or created for writing"},
    {StatusEndOfFile, "StatusEndOfFile", "the file ends before the picture's data does"},
    {StatusUnsupported, "StatusUnsupported",
     "a kind of IFF file or picture depth this filter does not handle"},
    {StatusBadBitDepth, "StatusBadBitDepth", "the bit depth is not 1 to 8 or 24"},
    {StatusCorruptRun, "StatusCorruptRun", "the compressed picture data is damaged"},
    {StatusNoPages, "StatusNoPages", "the multi-page file holds no ILBM picture"},
    {StatusBadPageNumber, "StatusBadPageNumber", "there is no page with that number"},
    {StatusOnlyPage, "StatusOnlyPage", "the only page of a multi-page file cannot be deleted"},
};

const StatusText *lookup(int32_t status) {
    for (const auto &t : statusTexts)
        if (t.code == status)
            return &t;
    // Null marks a code with no row; both callers test for it before they read a field.
    return nullptr;
}

} // namespace

extern "C" {

// Gives a string for any number, so the result can go straight into a %s: StatusOk gives
// "StatusOk", a code with no row gives "StatusUnknown".
const char *ilbmStatusName(int32_t status) {
    const StatusText *t = lookup(status);
    return t ? t->name : "StatusUnknown";
}

// Falls back like ilbmStatusName, so it does not return null either.
const char *ilbmStatusMessage(int32_t status) {
    const StatusText *t = lookup(status);
    return t ? t->message : "an unknown status";
}

} // extern "C"
