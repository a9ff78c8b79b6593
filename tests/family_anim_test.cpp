// FORM ANIM through the family module: a page a frame, deltas of operations 5, 7 and 8 (short and long
// words) applied double-buffered, against the frames as plain pictures and against ffmpeg's frames;
// damaged deltas refused.
#include "family_fixtures.h"

namespace {

using namespace familytest;

const uint16_t W = 64, H = 10;
const uint8_t Planes = 3;
const uint32_t Prb = ilbm::planeRowBytesFor(W);

// Frame k (from 1): the top rows stay, the rest change with k.
uint32_t pixelOf(uint32_t x, uint32_t y, uint32_t k) {
    return y < 3 ? (x / 8) & 7 : (x * k + y + (x / 16) * 3) & 7;
}
// Every plane of frame k whole, plane after plane.
Bytes framePlanes(uint32_t k) {
    const std::vector<Bytes> rows =
        planarRows(W, H, Planes, [k](uint32_t x, uint32_t y) { return pixelOf(x, y, k); });
    Bytes planes;
    for (uint32_t p = 0; p < Planes; ++p)
        for (uint32_t y = 0; y < H; ++y)
            planes += rows[y].substr(p * Prb, Prb);
    return planes;
}

// value as a big-endian number of size bytes.
Bytes numberOf(uint32_t value, uint32_t size) {
    return size == 1 ? Bytes(1, char(value)) : size == 2 ? be16(uint16_t(value)) : be32(value);
}

// The vertical delta of one plane from old to now in columns of unit bytes: skips over rows that stay,
// repeats of 3 rows or more, copies otherwise. Counts and operations are opSize bytes; they go to ops,
// values to data, or (operations 5 and 8) after their operation when data is null.
void columnDelta(const Bytes &old, const Bytes &now, uint32_t unit, uint32_t opSize, Bytes &ops,
                 Bytes *dataList) {
    const uint32_t top = 1u << (8 * opSize - 1);
    for (uint32_t c = 0; c + unit <= Prb; c += unit) {
        auto value = [&](const Bytes &plane, uint32_t y) { return plane.substr(y * Prb + c, unit); };
        Bytes list;
        Bytes &data = dataList ? *dataList : list;
        uint32_t count = 0;
        for (uint32_t y = 0; y < H;) {
            uint32_t same = 0;
            while (y + same < H && value(old, y + same) == value(now, y + same))
                ++same;
            if (same) {
                list += numberOf(same, opSize);
                ++count;
                y += same;
                continue;
            }
            uint32_t run = 1;
            while (y + run < H && value(now, y + run) == value(now, y) &&
                   value(old, y + run) != value(now, y + run))
                ++run;
            if (run >= 3) {
                list += numberOf(0, opSize) + numberOf(run, opSize);
                data += value(now, y);
                ++count;
                y += run;
                continue;
            }
            uint32_t n = 0;
            while (y + n < H && value(old, y + n) != value(now, y + n) && n < 127)
                ++n;
            list += numberOf(top | n, opSize);
            for (uint32_t k = 0; k < n; ++k)
                data += value(now, y + k);
            ++count;
            y += n;
        }
        ops += numberOf(count, opSize) + list;
    }
}

// The DLTA of frame k against frame k - 2 (frame 1 for frames 2 and 3).
Bytes dlta(uint32_t k, uint8_t operation, bool longWords) {
    const Bytes old = framePlanes(k >= 4 ? k - 2 : 1), now = framePlanes(k);
    Bytes pointers;
    std::vector<uint32_t> opsAt(16, 0), dataAt(8, 0);
    Bytes body;
    for (uint32_t p = 0; p < Planes; ++p) {
        const Bytes a = old.substr(p * Prb * H, Prb * H), b = now.substr(p * Prb * H, Prb * H);
        if (operation == 5) {
            Bytes ops;
            columnDelta(a, b, 1, 1, ops, nullptr);
            opsAt[p] = 64 + uint32_t(body.size());
            body += ops;
        } else if (operation == 8) {
            Bytes ops;
            columnDelta(a, b, longWords ? 4 : 2, longWords ? 4 : 2, ops, nullptr);
            opsAt[p] = 64 + uint32_t(body.size());
            body += ops;
        } else {
            Bytes ops, data;
            columnDelta(a, b, longWords ? 4 : 2, 1, ops, &data);
            opsAt[p] = 64 + uint32_t(body.size());
            body += ops;
            dataAt[p] = 64 + uint32_t(body.size());
            body += data;
        }
    }
    for (uint32_t i = 0; i < 16; ++i)
        pointers += be32(operation != 7 ? opsAt[i] : i < 8 ? opsAt[i] : dataAt[i - 8]);
    return chunk("DLTA", pointers + body);
}

Bytes anhd(uint8_t operation, bool longWords) {
    return chunk("ANHD", Bytes{char(operation), '\0'} + be16(W) + be16(H) + be32(0) + be32(0) + be32(1) +
                             Bytes{'\0', '\0'} + be32(longWords ? 1 : 0) + Bytes(16, '\0'));
}

Bytes animation(uint8_t operation, bool longWords, uint32_t frames) {
    const Bytes cmap = cmapOf(coloursOf(8));
    const std::vector<Bytes> rows =
        planarRows(W, H, Planes, [](uint32_t x, uint32_t y) { return pixelOf(x, y, 1); });
    Bytes members = form(bmhd(W, H, Planes) + cmap + chunk("BODY", joined(rows)));
    for (uint32_t k = 2; k <= frames; ++k)
        members += form(anhd(operation, longWords) + dlta(k, operation, longWords));
    return form(members, "ANIM");
}

class FamilyAnim : public KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(FamilyAnim, EveryFrameAPage) {
    const uint32_t frames = 5;
    const Bytes cmap = cmapOf(coloursOf(8));
    struct Case {
        uint8_t operation;
        bool longWords;
    };
    for (const Case &c : {Case{5, false}, Case{7, false}, Case{7, true}, Case{8, false}, Case{8, true}}) {
        SCOPED_TRACE(std::to_string(c.operation) + (c.longWords ? " long" : ""));
        const Bytes file = animation(c.operation, c.longWords, frames);
        for (uint32_t k = 1; k <= frames + 1; ++k) {
            SCOPED_TRACE(k);
            FileInfoRecord record{};
            ASSERT_EQ(infoBytes(file, record, k), StatusOk);
            EXPECT_EQ(record.format, FormatFamilyAnim);
            EXPECT_EQ(record.pageCount, frames);
            EXPECT_EQ(record.page, std::min(k, frames));
            const uint32_t shown = std::min(k, frames);
            const Loaded got = loadBytes(file, k);
            ASSERT_EQ(got.status, StatusOk);
            const std::vector<Bytes> rows =
                planarRows(W, H, Planes, [shown](uint32_t x, uint32_t y) { return pixelOf(x, y, shown); });
            const Loaded want = loadBytes(form(bmhd(W, H, Planes) + cmap + chunk("BODY", joined(rows))));
            EXPECT_EQ(got.rows, want.rows);
        }
        if (!haveCommand("ffmpeg"))
            continue;
        const std::string path = put(dir_, "a.anim", file);
        const std::string raw = dir_.file("a.raw");
        const std::string command = "ffmpeg -v error -y -i '" + path +
                                    "' -vsync passthrough -f rawvideo -pix_fmt rgba '" + raw +
                                    "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bytes all = readFile(raw);
        const size_t frameBytes = size_t(W) * H * 4;
        ASSERT_EQ(all.size(), frameBytes * frames);
        for (uint32_t k = 1; k <= frames; ++k) {
            Rgba peer;
            peer.width = W;
            peer.height = H;
            peer.px.assign(all.begin() + long(frameBytes * (k - 1)), all.begin() + long(frameBytes * k));
            EXPECT_EQ(firstDifference(toRgba(loadBytes(file, k)), peer), "") << "frame " << k;
        }
    }
}

TEST_F(FamilyAnim, DamagedDeltasAreRefused) {
    const Bytes good = animation(5, false, 2);
    // The last member is frame 2's FORM: its DLTA's first plane pointer moved past the DLTA.
    Bytes pastEnd = good;
    const size_t dltaAt = pastEnd.rfind("DLTA");
    ASSERT_NE(dltaAt, Bytes::npos);
    ilbmtest::putBe32(reinterpret_cast<uint8_t *>(pastEnd.data()) + dltaAt + 8, 0x00FFFFFF);
    EXPECT_EQ(loadBytes(pastEnd, 2).status, StatusBadFormat);
    // A copy of 127 rows down a column of a 10-row frame.
    Bytes rows = good;
    const uint32_t first = ilbmtest::readBe32(reinterpret_cast<const uint8_t *>(rows.data()) + dltaAt + 8);
    rows[dltaAt + 8 + first] = '\1';
    rows[dltaAt + 8 + first + 1] = char(0xFF);
    EXPECT_EQ(loadBytes(rows, 2).status, StatusBadFormat);
    EXPECT_EQ(loadBytes(rows, 1).status, StatusOk);
    // Operations other than 5, 7 and 8, and a frame without its ANHD.
    Bytes other = good;
    other[good.rfind("ANHD") + 8] = 74; // J
    EXPECT_EQ(loadBytes(other, 2).status, StatusUnsupported);
    Bytes noHeader = good;
    noHeader.replace(good.rfind("ANHD"), 4, "XXXX");
    EXPECT_EQ(loadBytes(noHeader, 2).status, StatusBadFormat);
}

} // namespace
