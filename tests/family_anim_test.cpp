// SPDX-License-Identifier: MIT
// FORM ANIM through the family module: a page a frame, deltas of operations 5, 7 and 8 (short and long
// words) and J, and whole frames (operation 0), applied double-buffered, against the frames as plain
// pictures and against ffmpeg's frames; damaged deltas and bodies refused.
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
// The stored rows of frame k.
std::vector<Bytes> frameRows(uint32_t k, uint32_t width = W) {
    return planarRows(width, H, Planes, [k](uint32_t x, uint32_t y) { return pixelOf(x, y, k); });
}
// Every plane of frame k whole, plane after plane.
Bytes framePlanes(uint32_t k, uint32_t width = W) {
    const uint32_t prb = ilbm::planeRowBytesFor(width);
    const std::vector<Bytes> rows = frameRows(k, width);
    Bytes planes;
    for (uint32_t p = 0; p < Planes; ++p)
        for (uint32_t y = 0; y < H; ++y)
            planes += rows[y].substr(p * prb, prb);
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

// The J delta of frame k against the frame it changes. Columns 0-4 go as vertical groups, a block each,
// the others as one block of horizontal groups of a row each (both of an odd count of values, so
// padded); exclusiveOr gives the values to combine with the old ones. Offsets count rows of 40 bytes
// for a picture narrower than 320 pixels, which lies in their middle.
Bytes deltaJ(uint32_t k, uint32_t width, bool exclusiveOr) {
    const uint32_t prb = ilbm::planeRowBytesFor(width);
    const Bytes old = framePlanes(k >= 4 ? k - 2 : 1, width), now = framePlanes(k, width);
    const uint32_t offsetRow = width < 320 ? 40 : (width + 7) / 8;
    const uint32_t shift = width < 320 ? (320 - width) / 16 : 0;
    auto at = [&](uint32_t p, uint32_t y, uint32_t c) { return size_t(p) * prb * H + size_t(y) * prb + c; };
    auto value = [&](uint32_t p, uint32_t y, uint32_t c) {
        return char(exclusiveOr ? old[at(p, y, c)] ^ now[at(p, y, c)] : now[at(p, y, c)]);
    };
    auto changed = [&](uint32_t y, uint32_t from, uint32_t to) {
        for (uint32_t p = 0; p < Planes; ++p)
            for (uint32_t c = from; c < to; ++c)
                if (old[at(p, y, c)] != now[at(p, y, c)])
                    return true;
        return false;
    };
    auto padded = [](Bytes values) { return values.size() & 1 ? values + '\0' : values; };
    const Bytes flag = be16(exclusiveOr ? 1 : 0);
    Bytes out;
    for (uint32_t c = 0; c < 5; ++c) {
        uint32_t first = H, last = 0;
        for (uint32_t y = 0; y < H; ++y)
            if (changed(y, c, c + 1))
                first = std::min(first, y), last = y;
        if (first == H)
            continue;
        Bytes values;
        for (uint32_t y = first; y <= last; ++y)
            for (uint32_t p = 0; p < Planes; ++p)
                values += value(p, y, c);
        out += be16(1) + flag + be16(uint16_t(last - first + 1)) + be16(1) +
               be16(uint16_t(first * offsetRow + shift + c)) + padded(values);
    }
    Bytes groups;
    uint16_t count = 0;
    for (uint32_t y = 0; y < H; ++y) {
        if (!changed(y, 5, prb))
            continue;
        Bytes values;
        for (uint32_t p = 0; p < Planes; ++p)
            for (uint32_t c = 5; c < prb; ++c)
                values += value(p, y, c);
        groups += be16(uint16_t(y * offsetRow + shift + 5)) + padded(values);
        ++count;
    }
    out += be16(2) + flag + be16(1) + be16(uint16_t(prb - 5)) + be16(count) + groups;
    return chunk("DLTA", out + be16(0));
}

Bytes anhd(uint8_t operation, bool longWords) {
    return chunk("ANHD", Bytes{char(operation), '\0'} + be16(W) + be16(H) + be32(0) + be32(0) + be32(1) +
                             Bytes{'\0', '\0'} + be32(longWords ? 1 : 0) + Bytes(16, '\0'));
}

// An animation of frames frames of the given width: frame 1 a picture, every later one member(k)'s
// chunks.
Bytes animationOf(uint32_t width, uint32_t frames, const std::function<Bytes(uint32_t)> &member,
                  bool packedFirst = false) {
    const std::vector<Bytes> first = frameRows(1, width);
    Bytes members =
        form(bmhd(uint16_t(width), H, Planes, 0, packedFirst ? 1 : 0) + cmapOf(coloursOf(8)) +
             chunk("BODY", packedFirst ? packedRows(first, ilbm::planeRowBytesFor(width)) : joined(first)));
    for (uint32_t k = 2; k <= frames; ++k)
        members += form(member(k));
    return form(members, "ANIM");
}

Bytes animation(uint8_t operation, bool longWords, uint32_t frames) {
    return animationOf(
        W, frames, [&](uint32_t k) { return anhd(operation, longWords) + dlta(k, operation, longWords); });
}

class FamilyAnim : public KernelTest {
  protected:
    TempDir dir_;

    // Every page of the file is frame k as a plain picture, its information saying so; the pages past
    // the last are the last.
    void expectFrames(const Bytes &file, uint32_t width, uint32_t frames) {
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
            const Loaded want = loadBytes(form(bmhd(uint16_t(width), H, Planes) + cmapOf(coloursOf(8)) +
                                               chunk("BODY", joined(frameRows(shown, width)))));
            EXPECT_EQ(got.rows, want.rows);
        }
    }
    // ffmpeg's frames of the file, the first compared ones the same as our pages.
    void expectPeerFrames(const Bytes &file, uint32_t width, uint32_t frames, uint32_t compared = 0) {
        const std::string path = put(dir_, "a.anim", file);
        const std::string raw = dir_.file("a.raw");
        const std::string command = "ffmpeg -v error -y -i '" + path +
                                    "' -vsync passthrough -f rawvideo -pix_fmt rgba '" + raw +
                                    "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bytes all = readFile(raw);
        const size_t frameBytes = size_t(width) * H * 4;
        ASSERT_EQ(all.size(), frameBytes * frames);
        for (uint32_t k = 1; k <= (compared ? compared : frames); ++k) {
            Rgba peer;
            peer.width = width;
            peer.height = H;
            peer.px.assign(all.begin() + long(frameBytes * (k - 1)), all.begin() + long(frameBytes * k));
            EXPECT_EQ(firstDifference(toRgba(loadBytes(file, k)), peer), "") << "frame " << k;
        }
    }
};

TEST_F(FamilyAnim, EveryFrameAPage) {
    const uint32_t frames = 5;
    struct Case {
        uint8_t operation;
        bool longWords;
    };
    for (const Case &c : {Case{5, false}, Case{7, false}, Case{7, true}, Case{8, false}, Case{8, true}}) {
        SCOPED_TRACE(std::to_string(c.operation) + (c.longWords ? " long" : ""));
        const Bytes file = animation(c.operation, c.longWords, frames);
        expectFrames(file, W, frames);
        if (!haveCommand("ffmpeg"))
            continue;
        expectPeerFrames(file, W, frames);
    }
}

// Operation J, narrower than 320 pixels (offsets into rows of 40 bytes) and wider, values written or
// combined by exclusive or.
TEST_F(FamilyAnim, DeltaJ) {
    const uint32_t frames = 5;
    for (const uint32_t width : {uint32_t(W), uint32_t(336)})
        for (const bool exclusiveOr : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (exclusiveOr ? " xor" : ""));
            const Bytes file = animationOf(
                width, frames, [&](uint32_t k) { return anhd(74, false) + deltaJ(k, width, exclusiveOr); });
            expectFrames(file, width, frames);
            if (haveCommand("ffmpeg"))
                expectPeerFrames(file, width, frames);
        }
    if (!haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed: frames compared with the plain pictures only";
}

// Operation 0: frames 3 and 4 each a whole BODY, ByteRun1 or raw as the member's BMHD or else the first
// frame's says; frames 5 and 6 change them as they would frames that deltas made. ffmpeg reads the
// whole frames with the first frame's compression only, and puts a whole frame into both of its
// buffers, so that the delta after it changes it and not the frame two back: it is compared up to the
// last whole frame, where the two readings agree.
TEST_F(FamilyAnim, WholeFrames) {
    const uint32_t frames = 6;
    struct Case {
        const char *name;
        bool packedFirst;
        int own; // the member's own BMHD compression; -1: none
        bool peerReads;
    };
    for (const Case &c :
         {Case{"raw", false, -1, true}, Case{"packed", true, -1, true},
          Case{"raw, own header", true, 0, false}, Case{"packed, own header", false, 1, false}}) {
        SCOPED_TRACE(c.name);
        const bool packed = c.own < 0 ? c.packedFirst : c.own == 1;
        const Bytes file = animationOf(
            W, frames,
            [&](uint32_t k) {
                if (k != 3 && k != 4)
                    return anhd(5, false) + dlta(k, 5, false);
                const std::vector<Bytes> rows = frameRows(k);
                const Bytes header = c.own < 0 ? Bytes() : bmhd(W, H, Planes, 0, uint8_t(c.own));
                return anhd(0, false) + header + chunk("BODY", packed ? packedRows(rows, Prb) : joined(rows));
            },
            c.packedFirst);
        expectFrames(file, W, frames);
        if (haveCommand("ffmpeg") && c.peerReads)
            expectPeerFrames(file, W, frames, 4);
    }
    if (!haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed: frames compared with the plain pictures only";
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
    // Operations the module does not know, and a frame without its ANHD.
    Bytes other = good;
    other[good.rfind("ANHD") + 8] = 6;
    EXPECT_EQ(loadBytes(other, 2).status, StatusUnsupported);
    Bytes noHeader = good;
    noHeader.replace(good.rfind("ANHD"), 4, "XXXX");
    EXPECT_EQ(loadBytes(noHeader, 2).status, StatusBadFormat);
}

// Operation J and whole frames, damaged: offsets past the frame or beside its rows, counts past the
// DLTA, kinds and sizes the module does not know; every cut of the frame's member a clean status.
TEST_F(FamilyAnim, DamagedJAndWholeFramesAreRefused) {
    const Bytes good = animationOf(W, 2, [](uint32_t k) { return anhd(74, false) + deltaJ(k, W, false); });
    ASSERT_EQ(loadBytes(good, 2).status, StatusOk);
    const size_t data = good.rfind("DLTA") + 8;
    // Vertical blocks of one group each (kind, flag, rows, groups, offset, values), then the horizontal
    // one (kind, flag, rows, bytes, groups, its groups).
    const auto *bytes = reinterpret_cast<const uint8_t *>(good.data());
    size_t horizontal = data;
    while (ilbm::readBe16(bytes + horizontal) == 1)
        horizontal += 10 + ((ilbm::readBe16(bytes + horizontal + 4) * Planes + 1) & ~1u);
    ASSERT_EQ(ilbm::readBe16(bytes + horizontal), 2);
    ASSERT_GT(horizontal, data);
    struct Case {
        const char *what;
        size_t at;
        uint16_t value;
        int32_t status;
    };
    const Case cases[] = {
        {"offset past the last row", data + 8, uint16_t(H * 40 + 16), StatusBadFormat},
        {"offset left of the picture's middle", data + 8, 3, StatusBadFormat},
        {"offset whose rows pass the last", data + 8, uint16_t((H - 1) * 40 + 16), StatusBadFormat},
        {"rows past the DLTA", data + 4, 0x7FFF, StatusBadFormat},
        {"groups past the DLTA", horizontal + 8, 0xFFFF, StatusBadFormat},
        {"bytes past the row", horizontal + 6, uint16_t(Prb), StatusBadFormat},
        {"no bytes", horizontal + 6, 0, StatusBadFormat},
        {"unknown kind", data, 3, StatusBadFormat},
        {"the end first", data, 0, StatusOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad.replace(c.at, 2, be16(c.value));
        EXPECT_EQ(loadBytes(bad, 2).status, c.status);
        EXPECT_EQ(loadBytes(bad, 1).status, StatusOk);
    }
    for (size_t cut = good.rfind("FORM"); cut < good.size(); ++cut) {
        const int32_t st = loadBytes(good.substr(0, cut), 2).status;
        EXPECT_TRUE(st == StatusOk || st == StatusBadFormat) << "cut at " << cut << ": " << st;
    }

    // Whole frames: no BODY, a BMHD of another size, a raw body or a ByteRun1 one cut short.
    auto whole = [](const Bytes &chunks) {
        return animationOf(W, 2, [&](uint32_t) { return anhd(0, false) + chunks; });
    };
    const std::vector<Bytes> rows = frameRows(2);
    EXPECT_EQ(loadBytes(whole(chunk("BODY", joined(rows))), 2).status, StatusOk);
    EXPECT_EQ(loadBytes(whole(chunk("DLTA", joined(rows))), 2).status, StatusBadFormat);
    EXPECT_EQ(loadBytes(whole(bmhd(W + 16, H, Planes) + chunk("BODY", joined(rows))), 2).status,
              StatusUnsupported);
    EXPECT_EQ(loadBytes(whole(bmhd(W, H, Planes, 0, 2) + chunk("BODY", joined(rows))), 2).status,
              StatusUnsupported);
    EXPECT_EQ(loadBytes(whole(chunk("BODY", joined(rows).substr(1))), 2).status, StatusBadFormat);
    const Bytes packedBody = packedRows(rows, Prb);
    EXPECT_EQ(
        loadBytes(
            whole(bmhd(W, H, Planes, 0, 1) + chunk("BODY", packedBody.substr(0, packedBody.size() / 2))), 2)
            .status,
        StatusCorruptRun);
}

} // namespace
