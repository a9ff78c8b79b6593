// SPDX-License-Identifier: MIT
// Routing a page to the ILBM module or the family module by what its chunks show.
#include <vector>

#include "testutil.h"

namespace {

using testutil::be32;
using testutil::bmhd;
using testutil::Bytes;
using testutil::camg;
using testutil::cat;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;
using testutil::KernelTest;

// Checks how ilbmRoutePage picks a module for a page and how ilbmPageChunks lists a page's chunks.
// The tests build IFF files in memory, from single FORMs to CAT and ANIM containers, and pass them
// under a registered name, mostly through the fixture's route(). They then compare the chosen
// module, the feature bits behind the choice and the place of the page in the file. Pictures carry
// just enough structure for the chunk walk, as no test here decodes pixels. Four-letter codes are
// packed with the first letter in the highest byte, matching IFF's big-endian order.
constexpr uint32_t code(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A FORM ILBM of 16 x 2 pixels with the given header fields, extra chunks and an all-zero body.
Bytes picture(uint8_t planes, uint8_t masking = 0, uint8_t compression = 0, const Bytes &extra = {}) {
    // Two rows of two bytes per plane, since 16 pixels fill 2 bytes. Only masking 1 stores a plane
    // of its own: 4 planes give 16 bytes, or 20 with the mask. Compression does not change the
    // size, so a picture marked as compressed is only fit for routing.
    const size_t body = 2 * 2 * (planes + (masking == 1 ? 1 : 0));
    // The palette stops at 256 colours from 8 planes up. Without the limit, 24 planes would ask
    // for 1 << 24, or 16777216, entries.
    return form(bmhd(16, 2, planes, masking, compression) + cmapRamp(planes < 8 ? 1u << planes : 256) +
                extra + chunk("BODY", Bytes(body, '\0')));
}

struct RouteCase {
    const char *name;
    Bytes data;
    int32_t module;
    // The exact set of IlbmFeature bits expected, compared as a whole, so an extra bit fails the
    // case as surely as a missing one.
    uint32_t features;
    // The FORM type as a number: code("ILBM") is 0x494C424D. Shorter types need their trailing
    // space, as in "PBM ".
    uint32_t form;
};

class KernelRoute : public KernelTest {
  protected:
    // Registers the bytes, routes the page and drops the name before returning, so that a failed
    // assertion in the caller cannot leave a registration behind. The status is returned and the
    // details go to out.
    int32_t route(const Bytes &data, uint32_t page, IlbmPageRoute &out) {
        const char *name = kernelRegisterMemory(data.data(), data.size());
        const int32_t status = ilbmRoutePage(name, page, &out);
        kernelUnregister(name);
        return status;
    }
};

TEST_F(KernelRoute, EachFeatureSendsThePageToTheFamilyModule) {
    // The rows pair near misses with real features. Camg 0x80 means EHB only with 6 planes and
    // without the HAM bit 0x800, so 0x880 stays with the ILBM module. HAM at 5 or 7 planes goes to
    // the family module, at 6 or 8 it does not. Compression 2 is a known feature in an ILBM but
    // unknown in a PBM, which therefore carries two bits and gets no module. An unknown
    // compression outranks the other form: the family module is not chosen for it.
    const std::vector<RouteCase> cases = {
        {"plain 5 planes", picture(5), IlbmRouteIlbm, 0, code("ILBM")},
        {"HAM6", picture(6, 0, 0, camg(0x800)), IlbmRouteIlbm, 0, code("ILBM")},
        {"HAM8", picture(8, 0, 1, camg(0x800)), IlbmRouteIlbm, 0, code("ILBM")},
        {"lasso mask draws like none", picture(4, 3), IlbmRouteIlbm, 0, code("ILBM")},
        {"24 planes", picture(24), IlbmRouteIlbm, 0, code("ILBM")},
        {"EHB bit on 5 planes is not EHB", picture(5, 0, 0, camg(0x80)), IlbmRouteIlbm, 0, code("ILBM")},
        {"compression 3: no module reads it", picture(4, 0, 3), IlbmRouteNone, IlbmFeatureUnknownCompression,
         code("ILBM")},
        {"compression 255: no module reads it", picture(4, 0, 255), IlbmRouteNone,
         IlbmFeatureUnknownCompression, code("ILBM")},
        {"EHB", picture(6, 0, 0, camg(0x80)), IlbmRouteFamily, IlbmFeatureExtraHalfBrite, code("ILBM")},
        {"HAM with the EHB bit is HAM", picture(6, 0, 0, camg(0x880)), IlbmRouteIlbm, 0, code("ILBM")},
        {"HAM5", picture(5, 0, 0, camg(0x800)), IlbmRouteFamily, IlbmFeatureHamOddPlanes, code("ILBM")},
        {"HAM7", picture(7, 0, 1, camg(0x804)), IlbmRouteFamily, IlbmFeatureHamOddPlanes, code("ILBM")},
        {"mask plane", picture(4, 1), IlbmRouteFamily, IlbmFeatureMaskPlane, code("ILBM")},
        {"transparent colour", picture(4, 2), IlbmRouteFamily, IlbmFeatureTransparentColour, code("ILBM")},
        {"vertical runs", picture(4, 0, 2), IlbmRouteFamily, IlbmFeatureVerticalRuns, code("ILBM")},
        {"PCHG", picture(4, 0, 0, chunk("PCHG", Bytes(20, '\0'))), IlbmRouteFamily, IlbmFeatureLinePalettes,
         code("ILBM")},
        {"SHAM", picture(4, 0, 0, chunk("SHAM", Bytes(66, '\0'))), IlbmRouteFamily, IlbmFeatureLinePalettes,
         code("ILBM")},
        {"two features", picture(6, 2, 0, camg(0x80)), IlbmRouteFamily,
         IlbmFeatureExtraHalfBrite | IlbmFeatureTransparentColour, code("ILBM")},
        {"PBM", form(bmhd(16, 2, 8) + cmapRamp(256) + chunk("BODY", Bytes(32, '\0')), "PBM "),
         IlbmRouteFamily, IlbmFeatureOtherForm, code("PBM ")},
        {"PBM in ByteRun1", form(bmhd(16, 2, 8, 0, 1) + chunk("BODY", Bytes(34, '\0')), "PBM "),
         IlbmRouteFamily, IlbmFeatureOtherForm, code("PBM ")},
        {"PBM of compression 2: no module reads it",
         form(bmhd(16, 2, 8, 0, 2) + chunk("BODY", Bytes(32, '\0')), "PBM "), IlbmRouteNone,
         IlbmFeatureOtherForm | IlbmFeatureUnknownCompression, code("PBM ")},
        {"ACBM", form(bmhd(16, 2, 4) + chunk("ABIT", Bytes(16, '\0')), "ACBM"), IlbmRouteFamily,
         IlbmFeatureOtherForm, code("ACBM")},
        {"RGB8", form(bmhd(16, 2, 25) + chunk("BODY", Bytes(4, '\0')), "RGB8"), IlbmRouteFamily,
         IlbmFeatureOtherForm, code("RGB8")},
        {"a FORM that is no picture",
         form(chunk("VHDR", Bytes(20, '\0')) + chunk("BODY", Bytes(4, '\0')), "8SVX"), IlbmRouteIlbm, 0,
         code("8SVX")},
    };
    for (const RouteCase &c : cases) {
        IlbmPageRoute r;
        ASSERT_EQ(route(c.data, 1, r), StatusOk) << c.name;
        EXPECT_EQ(r.module, c.module) << c.name;
        EXPECT_EQ(r.features, c.features) << c.name;
        EXPECT_EQ(r.form, c.form) << c.name;
        // A lone FORM has no container, so this is 0, and the page spans the file from offset 0 to
        // its full length. The container cases have tests of their own below.
        EXPECT_EQ(r.container, 0u) << c.name;
        EXPECT_EQ(r.page, 1u) << c.name;
        EXPECT_EQ(r.pageCount, 1u) << c.name;
        EXPECT_EQ(r.offset, 0u) << c.name;
        EXPECT_EQ(r.length, c.data.size()) << c.name;
    }
}

TEST_F(KernelRoute, ALinePaletteChunkAfterTheBodyCounts) {
    // Some writers put their per-line colours after BODY: the walk reads the whole FORM.
    IlbmPageRoute r;
    ASSERT_EQ(route(form(bmhd(16, 2, 4) + cmapRamp(16) + chunk("BODY", Bytes(16, '\0')) +
                         chunk("CTBL", Bytes(64, '\0'))),
                    1, r),
              StatusOk);
    // No other feature is present in the header, so this bit can only come from the CTBL chunk
    // behind the body.
    EXPECT_EQ(r.features, uint32_t(IlbmFeatureLinePalettes));
    EXPECT_EQ(r.module, IlbmRouteFamily);
}

TEST_F(KernelRoute, HeaderFieldsAreReported) {
    IlbmPageRoute r;
    // The body has only 2 bytes for a 320 x 200 picture: the fields come from BMHD and CAMG,
    // without checking that the body fits them. Each value differs from the others so that swapped
    // fields show.
    const Bytes data = form(bmhd(320, 200, 5, 2, 1) + camg(0x8004) + chunk("BODY", Bytes(2, '\0')));
    ASSERT_EQ(route(data, 0, r), StatusOk);
    EXPECT_EQ(r.width, 320u);
    EXPECT_EQ(r.height, 200u);
    EXPECT_EQ(r.planes, 5u);
    EXPECT_EQ(r.masking, 2u);
    EXPECT_EQ(r.compression, 1u);
    EXPECT_EQ(r.displayMode, 0x8004u);
}

TEST_F(KernelRoute, EachPageOfACatIsRoutedOnItsOwn) {
    const Bytes plain = picture(4);
    const Bytes ehb = picture(6, 0, 0, camg(0x80));
    const Bytes pbm = form(bmhd(16, 2, 8) + chunk("BODY", Bytes(32, '\0')), "PBM ");
    // A member that is no picture is not a page.
    const Bytes text = form(chunk("NAME", "x"), "FTXT");
    const Bytes file = cat(plain + text + ehb + pbm);
    struct Want {
        // The number passed in and the number reported back. They differ where the request lies
        // outside the pages.
        uint32_t asked, page;
        int32_t module;
        uint32_t form;
        uint64_t offset, length;
    };
    // The second page starts after the 12-byte CAT header, the first picture and the FTXT member.
    // The text is not counted as a page, but its bytes still shift the offsets.
    const uint64_t second = 12 + plain.size() + text.size();
    // Page 0 is answered with page 1, and 9 with the last page, 3, instead of an error. Offsets
    // are counted from the start of the whole file.
    const std::vector<Want> wants = {
        {0, 1, IlbmRouteIlbm, code("ILBM"), 12, plain.size()},
        {1, 1, IlbmRouteIlbm, code("ILBM"), 12, plain.size()},
        {2, 2, IlbmRouteFamily, code("ILBM"), second, ehb.size()},
        {3, 3, IlbmRouteFamily, code("PBM "), second + ehb.size(), pbm.size()},
        {9, 3, IlbmRouteFamily, code("PBM "), second + ehb.size(), pbm.size()},
    };
    for (const Want &w : wants) {
        IlbmPageRoute r;
        ASSERT_EQ(route(file, w.asked, r), StatusOk) << w.asked;
        EXPECT_EQ(r.container, code("CAT ")) << w.asked;
        EXPECT_EQ(r.pageCount, 3u) << w.asked;
        EXPECT_EQ(r.page, w.page) << w.asked;
        EXPECT_EQ(r.module, w.module) << w.asked;
        EXPECT_EQ(r.form, w.form) << w.asked;
        EXPECT_EQ(r.offset, w.offset) << w.asked;
        EXPECT_EQ(r.length, w.length) << w.asked;
    }
}

TEST_F(KernelRoute, AnAnimationsFramesArePages) {
    const Bytes first = picture(4);
    const Bytes delta = form(chunk("ANHD", Bytes(40, '\0')) + chunk("DLTA", Bytes(64, '\0')));
    // One full picture and two deltas make 3 pages. Unlike a CAT member, a frame is not handed out
    // alone: the route covers the whole ANIM from offset 0, since a delta needs the frames before
    // it.
    const Bytes anim = form(first + delta + delta, "ANIM");
    IlbmPageRoute r;
    ASSERT_EQ(route(anim, 2, r), StatusOk);
    EXPECT_EQ(r.module, IlbmRouteFamily);
    EXPECT_EQ(r.container, code("ANIM"));
    EXPECT_EQ(r.form, code("ANIM"));
    EXPECT_EQ(r.pageCount, 3u);
    EXPECT_EQ(r.page, 2u);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.length, anim.size());
    EXPECT_EQ(r.width, 16u); // the first frame's header
    EXPECT_EQ(r.planes, 4u);
}

TEST_F(KernelRoute, FilesThatHoldNoPageAreRefused) {
    IlbmPageRoute r;
    EXPECT_EQ(route("not an IFF file at all", 1, r), StatusBadFormat);
    EXPECT_EQ(route("FORM", 1, r), StatusBadFormat);
    // A container without a picture gives StatusNoPages, whereas a lone FORM of a foreign type,
    // such as the 8SVX case above, is still routed.
    EXPECT_EQ(route(cat(form(chunk("NAME", "x"), "FTXT")), 1, r), StatusNoPages);
    EXPECT_EQ(route(form(chunk("NAME", "x"), "ANIM"), 1, r), StatusNoPages);
    // These two bypass route(), which always registers valid memory and so cannot produce a
    // missing file or a null name.
    EXPECT_EQ(ilbmRoutePage("/no/such/file.iff", 1, &r), StatusOpenReadFailed);
    EXPECT_EQ(ilbmRoutePage(nullptr, 1, &r), StatusNoFileName);
}

TEST_F(KernelRoute, ChunkSizesPastTheEndStopTheWalk) {
    // A BMHD claiming more bytes than the file has, and a chunk size of 0xFFFFFFFF: the walk ends there.
    Bytes data = form(bmhd(16, 2, 4) + chunk("SHAM", Bytes(8, '\0')));
    // The FORM header takes 12 bytes and the BMHD chunk 28, so SHAM's id is at 40 and its size at
    // 44. The chunk still counts as a feature although its claimed size passes the end.
    data.replace(12 + 28 + 4, 4, be32(0xFFFFFFFFu));
    IlbmPageRoute r;
    ASSERT_EQ(route(data, 1, r), StatusOk);
    EXPECT_EQ(r.planes, 4u);
    EXPECT_EQ(r.features, uint32_t(IlbmFeatureLinePalettes));
    // Cut inside the BMHD: no header fields, and the ILBM module gets to say what is wrong.
    ASSERT_EQ(route(data.substr(0, 30), 1, r), StatusOk);
    EXPECT_EQ(r.planes, 0u);
    EXPECT_EQ(r.module, IlbmRouteIlbm);
}

TEST_F(KernelRoute, PageChunksAreListedInFileOrder) {
    const Bytes anno = chunk("ANNO", "odd"); // 3 bytes and a pad byte
    const Bytes second = picture(4, 0, 0, camg(0x8004) + anno);
    const Bytes file = cat(picture(1) + second);
    const char *name = kernelRegisterMemory(file.data(), file.size());
    size_t count = 0;
    // A null array is accepted with capacity 0, which asks only for the count. The second call
    // then fills an array of that size.
    ASSERT_EQ(ilbmPageChunks(name, 2, nullptr, 0, &count), StatusOk);
    ASSERT_EQ(count, 5u);
    std::vector<IlbmChunkInfo> chunks(count);
    ASSERT_EQ(ilbmPageChunks(name, 2, chunks.data(), chunks.size(), &count), StatusOk);
    // The two 12s are the CAT header and the second FORM's header, with the first picture in
    // between.
    const uint64_t start = 12 + picture(1).size() + 12; // the page's first chunk header
    const uint32_t ids[] = {code("BMHD"), code("CMAP"), code("CAMG"), code("ANNO"), code("BODY")};
    uint64_t at = start;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(chunks[i].id, ids[i]) << i;
        // An offset points at the chunk's data, 8 bytes past its id.
        EXPECT_EQ(chunks[i].offset, at + 8) << i;
        // The size leaves out the pad byte, so the step adds it for odd sizes: ANNO with 3 bytes
        // moves on by 8 + 3 + 1 = 12.
        at += 8 + chunks[i].size + (chunks[i].size & 1);
    }
    EXPECT_EQ(chunks[3].size, 3u);
    EXPECT_EQ(file.substr(size_t(chunks[3].offset), 3), "odd");
    // A capacity below the count fills what fits and still counts them all.
    IlbmChunkInfo one{};
    ASSERT_EQ(ilbmPageChunks(name, 2, &one, 1, &count), StatusOk);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(one.id, code("BMHD"));
    kernelUnregister(name);
}

TEST_F(KernelRoute, PageChunksEndAtAChunkThatRunsPastThePage) {
    Bytes data = form(bmhd(16, 2, 4) + chunk("NAME", "ab") + chunk("BODY", Bytes(16, '\0')));
    // BMHD takes 28 bytes and NAME 8 + 2 = 10, which puts BODY's id at 50 and its size at 54.
    data.replace(12 + 28 + 10 + 4, 4, be32(0xFFFFFFF0u)); // BODY's size
    const char *name = kernelRegisterMemory(data.data(), data.size());
    size_t count = 0;
    IlbmChunkInfo chunks[4];
    ASSERT_EQ(ilbmPageChunks(name, 1, chunks, 4, &count), StatusOk);
    // BMHD and NAME only. The overlong BODY is left out of the list, unlike in routing, where an
    // overlong SHAM still counts.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ilbmPageChunks("/no/such/file.iff", 1, chunks, 4, &count), StatusOpenReadFailed);
    // With a capacity above 0 a null array is refused, and the status is the one used for a
    // missing file name.
    EXPECT_EQ(ilbmPageChunks(name, 1, nullptr, 4, &count), StatusNoFileName);
    kernelUnregister(name);
}

} // namespace
