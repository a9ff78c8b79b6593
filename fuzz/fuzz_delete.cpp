// SPDX-License-Identifier: MIT
// Fuzz target: fltDeletePage on a memory file. A refusal leaves the bytes identical; a success leaves
// exactly the file without the named page, container size patched; a well-formed multi-page file with
// a valid page number is never refused; and nothing is left behind.
#include "harness.h"

namespace {

using namespace fuzz;

bool deleteStatusDocumented(int32_t st) {
    switch (st) {
    case StatusOk:
    case StatusBadFormat:
    case StatusBadPageNumber:
    case StatusOnlyPage:
    case StatusReadFailed:
    case StatusSeekFailed:
    case StatusOutOfRange:
        return true;
    default:
        return false;
    }
}

// The file after deleting page n as the multi-page tools do it, or an empty result when the model
// finds no page to remove.
Bytes expectedAfterDelete(const Bytes &file, const CatWalk &walk, int32_t n) {
    int64_t start = 0, end = 0;
    if (locate(walk, n, start, end) < 1 || !pageInside(start, end, file.size()))
        return {};
    Bytes out(file.begin(), file.begin() + start);
    out.insert(out.end(), file.begin() + end + 1, file.end());
    patchSize(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Options options;
    const Bytes file = splitInput(data, size, options);
    const CatWalk walk = walkCat(file);
    const bool isCat = isId(file, 0, "CAT ");
    const int32_t count = int32_t(walk.pages.size());
    KernelBalance balance;
    {
        MemoryFile memory(file);
        DeletePageRequest request{memory.name(), options.page};
        const int32_t st = fltDeletePage(&request);
        const Bytes after = contentsOf(memory);
        FUZZ_CHECK(deleteStatusDocumented(st));
        if (st != StatusOk) {
            FUZZ_CHECK(after == file);
        } else {
            FUZZ_CHECK(isCat && count >= 2);
            const Bytes expected = expectedAfterDelete(file, walk, options.page);
            FUZZ_CHECK(!expected.empty());
            FUZZ_CHECK(after == expected);
        }
        // A well-formed multi-page file: the refusals are exactly those of the page number.
        if (isCat && walk.clean) {
            const int32_t page = options.page;
            if (page > count || page == 0)
                FUZZ_CHECK(st == StatusBadPageNumber);
            else if (count == 1)
                FUZZ_CHECK(st == StatusOnlyPage);
            else if (count >= 2)
                FUZZ_CHECK(st == StatusOk);
            else // a negative page number in a file without pages: nothing to remove
                FUZZ_CHECK(st != StatusOk);
        }
        if (st == StatusOk) {
            // The reader counts the pages of a well-formed result as page location does.
            const CatWalk now = walkCat(after);
            FileInfoRecord record;
            if (now.clean && infoOf(memory.name(), 1, record) == StatusOk) {
                FUZZ_CHECK(record.format == FormatIlbmCat);
                FUZZ_CHECK(record.pageCount == now.pages.size());
            }
        }
    }
    balance.check();
    return 0;
}
