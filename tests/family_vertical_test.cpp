// SPDX-License-Identifier: MIT
// BMHD compression 2 through the family module: one VDAT a plane, vertical word runs of every command,
// against the same planes stored raw and against ffmpeg; a VDAT shorter than its plane is refused.
#include "family_fixtures.h"

namespace {

using namespace familytest;

// The words of a plane column by column (each column 16 pixels wide, top to bottom), as VDAT commands:
// repeats of 3 words or more (command n, or 1 with a count past 127), literals otherwise (command -n, or
// 0 with a count past 128).
Bytes vdat(const std::vector<Bytes> &rows, uint32_t plane, uint32_t prb, bool longForms) {
    std::vector<uint16_t> words;
    for (uint32_t c = 0; c < prb / 2; ++c)
        for (const Bytes &row : rows)
            words.push_back(
                uint16_t(uint8_t(row[plane * prb + 2 * c]) << 8 | uint8_t(row[plane * prb + 2 * c + 1])));
    Bytes commands, data;
    for (size_t i = 0; i < words.size();) {
        size_t same = 1;
        while (i + same < words.size() && words[i + same] == words[i])
            ++same;
        if (same >= 3) {
            const size_t n = std::min<size_t>(same, longForms ? 65535 : 127);
            commands.push_back(char(n > 127 || longForms ? 1 : n));
            if (n > 127 || longForms)
                data += be16(uint16_t(n));
            data += be16(words[i]);
            i += n;
            continue;
        }
        size_t n = 0;
        while (i + n < words.size() && n < (longForms ? 65535u : 128u)) {
            if (i + n + 2 < words.size() && words[i + n] == words[i + n + 1] &&
                words[i + n] == words[i + n + 2])
                break;
            ++n;
        }
        if (longForms) {
            commands.push_back('\0');
            data += be16(uint16_t(n));
        } else {
            commands.push_back(char(-int(n)));
        }
        for (size_t k = 0; k < n; ++k)
            data += be16(words[i + k]);
        i += n;
    }
    return chunk("VDAT", be16(uint16_t(commands.size() + 2)) + commands + data);
}

class FamilyVertical : public KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(FamilyVertical, WordRunsDownTheColumns) {
    const uint16_t w = 70, h = 150;
    const uint8_t planes = 4;
    const uint32_t prb = ilbm::planeRowBytesFor(w);
    const std::vector<Bytes> rows = planarRows(
        w, h, planes, [](uint32_t x, uint32_t y) { return y < 60 ? (x / 16) & 15 : (x * 3 + y * y) & 15; });
    const Bytes cmap = cmapOf(coloursOf(16));
    const Loaded raw = loadBytes(form(bmhd(w, h, planes) + cmap + chunk("BODY", joined(rows))));
    ASSERT_EQ(raw.status, StatusOk);
    for (bool longForms : {false, true}) {
        SCOPED_TRACE(longForms);
        Bytes body;
        for (uint32_t p = 0; p < planes; ++p)
            body += vdat(rows, p, prb, longForms);
        const Bytes file = form(bmhd(w, h, planes, 0, 2) + cmap + chunk("BODY", body));
        FileInfoRecord record{};
        ASSERT_EQ(infoBytes(file, record), StatusOk);
        EXPECT_EQ(ilbmtest::narrow(record.compressionName), "Vertical Run Length");
        const Loaded l = loadBytes(file);
        ASSERT_EQ(l.status, StatusOk);
        EXPECT_EQ(l.rows, raw.rows);

        // Each VDAT a word short of its plane.
        Bytes cut;
        for (uint32_t p = 0; p < planes; ++p) {
            Bytes one = vdat(rows, p, prb, longForms);
            cut += chunk("VDAT", one.substr(8, one.size() - 8 - (one.size() & 1) - 2));
        }
        EXPECT_EQ(loadBytes(form(bmhd(w, h, planes, 0, 2) + cmap + chunk("BODY", cut))).status,
                  StatusCorruptRun);

        if (!haveCommand("ffmpeg"))
            continue;
        Rgba peer;
        ASSERT_TRUE(ffmpegRgba(put(dir_, "v.iff", file), dir_.file("v.raw"), w, h, peer));
        EXPECT_EQ(firstDifference(toRgba(l), peer), "");
    }
    EXPECT_EQ(loadBytes(form(bmhd(w, h, planes, 0, 2) + cmap + chunk("BODY", chunk("ABCD", "xx")))).status,
              StatusCorruptRun);
}

} // namespace
