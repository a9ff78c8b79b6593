// SPDX-License-Identifier: MIT
// The vectorised ByteRun1 decoder and encoder and the table-driven HAM row decoder against plain
// byte-by-byte references on random data: every run and literal length, rows ending right after a run,
// corrupt and truncated streams. Inputs and outputs sit in buffers of their exact size, so a read or a
// write past either end is caught by the address sanitizer; outputs are compared whole, so a stray store
// within the buffer is caught too.
#include <algorithm>
#include <random>
#include <vector>

#include "ilbm_internal.h"
#include "support/kernel_tables.h"
#include "support/oracle.h"
#include "testutil.h"

namespace {

using Buffer = std::vector<uint8_t>;

// ------------------------------------------------------------------------------------------------
// References

// The oracle's forms (tests/support/oracle.h) over this file's buffers.
ilbm::Status referenceDecode(const Buffer &in, Buffer &out, size_t *consumed) {
    return oracle::decodeByteRun1(in.data(), in.size(), out, consumed);
}

Buffer referenceEncode(const Buffer &src) {
    return oracle::encodeByteRun1(src);
}

// ------------------------------------------------------------------------------------------------
// Test data

// Literal stretches: no two neighbours equal, nor equal to the byte before the stretch.
void appendLiteral(Buffer &row, size_t count, std::mt19937 &rng) {
    for (size_t j = 0; j < count; ++j) {
        uint8_t b = uint8_t(rng());
        if (!row.empty() && b == row.back())
            b = uint8_t(b + 1 + rng() % 255);
        row.push_back(b);
    }
}
void appendRun(Buffer &row, size_t count, std::mt19937 &rng) {
    uint8_t b = uint8_t(rng());
    if (!row.empty() && b == row.back())
        ++b;
    row.insert(row.end(), count, b);
}

enum class Kind { Random, TwoValues, ShortRuns, LongRuns, LongLiterals };

Buffer randomRow(Kind kind, size_t n, std::mt19937 &rng) {
    Buffer row;
    while (row.size() < n) {
        switch (kind) {
        case Kind::Random:
            row.push_back(uint8_t(rng()));
            break;
        case Kind::TwoValues:
            row.push_back(uint8_t(rng() & 1));
            break;
        case Kind::ShortRuns: // runs of 1 to 40 between literals of 1 to 20
            appendRun(row, 1 + rng() % 40, rng);
            appendLiteral(row, 1 + rng() % 20, rng);
            break;
        case Kind::LongRuns: // runs of 1 to 300, around the 128-byte limit and its multiples
            appendRun(row, 1 + rng() % 300, rng);
            break;
        case Kind::LongLiterals: // literal stretches of 129 to 300 between short runs
            appendLiteral(row, 129 + rng() % 172, rng);
            appendRun(row, 1 + rng() % 4, rng);
            break;
        }
    }
    row.resize(n);
    return row;
}

// Encodes src with the module into a buffer of exactly the bound, its unused tail left as filled.
Buffer moduleEncode(const Buffer &src) {
    Buffer chosen;
    for (const ilbm::PixelKernels *table : testkernels::runnable()) {
        Buffer out(ilbm::byteRun1Bound(src.size()), 0xA5);
        const size_t length = table->encodeByteRun1(src.data(), src.size(), out.data());
        EXPECT_LE(length, out.size());
        for (size_t j = length; j < out.size(); ++j) {
            EXPECT_EQ(out[j], 0xA5) << table->name << " store behind the output at " << j;
            if (out[j] != 0xA5)
                break;
        }
        out.resize(length);
        if (table == testkernels::runnable().front())
            chosen = out;
        else
            EXPECT_EQ(out, chosen) << table->name << " and " << testkernels::runnable().front()->name;
    }
    return chosen;
}

// Decodes in (exactly sized) into length bytes with the module and with the reference; everything must
// agree: status, bytes consumed, and the whole output including what a failure left untouched.
void expectDecodeAgrees(const Buffer &in, size_t length) {
    Buffer want(length, 0x5C), got(length, 0x5C);
    size_t wantConsumed = 0, gotConsumed = 0;
    const ilbm::Status wantStatus = referenceDecode(in, want, &wantConsumed);
    const Buffer exact(in); // exactly in.size() bytes on the heap
    for (const ilbm::PixelKernels *table : testkernels::runnable()) {
        SCOPED_TRACE(table->name);
        std::fill(got.begin(), got.end(), uint8_t(0x5C));
        gotConsumed = 0;
        const ilbm::Status gotStatus =
            table->decodeByteRun1(exact.empty() ? nullptr : exact.data(), exact.size(),
                                  got.empty() ? nullptr : got.data(), length, &gotConsumed);
        ASSERT_EQ(gotStatus, wantStatus) << "stream of " << in.size() << " into " << length;
        ASSERT_EQ(gotConsumed, wantConsumed) << "stream of " << in.size() << " into " << length;
        ASSERT_EQ(got, want) << "stream of " << in.size() << " into " << length;
    }
}

// ------------------------------------------------------------------------------------------------
// Encoder

using CodecFastEncodeEnds = testutil::KernelTest;
using CodecFastDecode = testutil::KernelTest;

class CodecFastEncode : public testutil::KernelTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(CodecFastEncode, SameOperationsAsReferenceAtEveryLength) {
    std::mt19937 rng(unsigned(GetParam()) * 7919 + 3);
    for (size_t n = 0; n <= 700; ++n) {
        for (int round = 0; round < 3; ++round) {
            const Buffer src = randomRow(GetParam(), n, rng);
            const Buffer enc = moduleEncode(src);
            ASSERT_EQ(enc, referenceEncode(src)) << "length " << n << " round " << round;
            Buffer back(n, 0);
            size_t consumed = 0;
            ASSERT_EQ(ilbm::decodeByteRun1Span(enc.data(), enc.size(), back.data(), n, &consumed), StatusOk);
            ASSERT_EQ(back, src);
            ASSERT_EQ(consumed, enc.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CodecFastEncode,
                         ::testing::Values(Kind::Random, Kind::TwoValues, Kind::ShortRuns, Kind::LongRuns,
                                           Kind::LongLiterals));

// Rows that end right after a run of every length from 1 to 300, behind a literal, a different run or
// nothing, and with one odd byte behind the run.
TEST_F(CodecFastEncodeEnds, RowsEndingRightAfterARun) {
    std::mt19937 rng(11);
    for (size_t lead : {0, 1, 2, 15, 16, 17, 127, 128, 129, 200}) {
        for (size_t run = 1; run <= 300; ++run) {
            for (int shape = 0; shape < 3; ++shape) {
                Buffer src;
                if (shape == 1)
                    appendRun(src, lead, rng);
                else
                    appendLiteral(src, lead, rng);
                appendRun(src, run, rng);
                if (shape == 2)
                    appendLiteral(src, 1, rng);
                ASSERT_EQ(moduleEncode(src), referenceEncode(src))
                    << "lead " << lead << " run " << run << " shape " << shape;
            }
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Decoder

// A stream of random operations: literals and runs of every count from 1 (2 for runs) to 128, and no-ops.
Buffer randomStream(size_t operations, std::mt19937 &rng, size_t *decoded) {
    Buffer s;
    *decoded = 0;
    for (size_t op = 0; op < operations; ++op) {
        const unsigned pick = rng() % 16;
        if (pick == 0) {
            s.push_back(0x80);
        } else if (pick < 8) {
            const size_t count = 1 + rng() % 128;
            s.push_back(uint8_t(count - 1));
            for (size_t j = 0; j < count; ++j)
                s.push_back(uint8_t(rng()));
            *decoded += count;
        } else {
            const size_t count = 2 + rng() % 127;
            s.push_back(uint8_t(1 - int(count)));
            s.push_back(uint8_t(rng()));
            *decoded += count;
        }
    }
    return s;
}

TEST_F(CodecFastDecode, EveryOperationCountAndOutputLength) {
    // Each count alone, filling the output exactly, one short of it and with one to spare.
    for (size_t count = 1; count <= 128; ++count) {
        Buffer literal{uint8_t(count - 1)};
        for (size_t j = 0; j < count; ++j)
            literal.push_back(uint8_t(j * 37 + 1));
        const Buffer run{uint8_t(1 - int(count)), 0x42};
        for (const Buffer &s : {literal, run})
            for (size_t length : {count - 1, count, count + 1})
                expectDecodeAgrees(s, length);
    }
}

TEST_F(CodecFastDecode, RandomStreamsWholeShortAndLong) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        size_t decoded = 0;
        const Buffer s = randomStream(1 + rng() % 40, rng, &decoded);
        for (size_t length : {decoded, decoded - decoded / 3, decoded + 1, size_t(rng() % (decoded + 200))})
            expectDecodeAgrees(s, length);
        // Trailing bytes behind the row are left unconsumed.
        Buffer longer(s);
        longer.insert(longer.end(), 1 + rng() % 200, uint8_t(rng()));
        expectDecodeAgrees(longer, decoded);
    }
}

TEST_F(CodecFastDecode, TruncatedAtEveryByte) {
    std::mt19937 rng(8);
    for (int round = 0; round < 6; ++round) {
        size_t decoded = 0;
        const Buffer s = randomStream(30, rng, &decoded);
        for (size_t cut = 0; cut <= s.size(); ++cut)
            expectDecodeAgrees(Buffer(s.begin(), s.begin() + std::ptrdiff_t(cut)), decoded);
    }
}

TEST_F(CodecFastDecode, RandomBytesAsStream) {
    std::mt19937 rng(9);
    for (int round = 0; round < 3000; ++round) {
        Buffer s(rng() % 400);
        for (auto &b : s)
            b = uint8_t(rng());
        expectDecodeAgrees(s, rng() % 1000);
    }
}

// Long rows of operations of up to 16 bytes (with a longer one now and then), which fail on the first
// operation after the part of the row where no bound can be reached (128 bytes or more of output left): one
// that runs past the output, or a literal whose bytes are not there. Over every row length across a few
// thousand bytes, so that the failure comes right behind operations of every count and at every offset; a
// decoder that stores more than an operation's bytes on the way would leave them behind here.
TEST_F(CodecFastDecode, ShortOperationsFailingRightAfterTheFastPart) {
    std::mt19937 rng(12);
    for (int round = 0; round < 12; ++round) {
        Buffer s;
        std::vector<size_t> outEnd, inEnd; // output and input after each operation
        size_t out = 0;
        while (out < 3000) {
            const bool longer = rng() % 10 == 0;
            const size_t count = longer ? 17 + rng() % 40 : 1 + rng() % 16;
            if (count >= 2 && rng() % 2) {
                s.push_back(uint8_t(1 - int(count)));
                s.push_back(uint8_t(rng()));
            } else {
                s.push_back(uint8_t(count - 1));
                for (size_t j = 0; j < count; ++j)
                    s.push_back(uint8_t(rng()));
            }
            out += count;
            outEnd.push_back(out);
            inEnd.push_back(s.size());
        }
        for (size_t length = 1000; length <= 2400; ++length) {
            size_t i = 0;
            while (outEnd[i] < length - 127)
                ++i;
            const Buffer head(s.begin(), s.begin() + std::ptrdiff_t(inEnd[i]));
            Buffer pastEnd(head);
            pastEnd.insert(pastEnd.end(), {0x81, 0x42}); // 128 copies: more than the 127 bytes left at most
            pastEnd.insert(pastEnd.end(), 200, 0x11);
            expectDecodeAgrees(pastEnd, length);
            Buffer cut(head);
            cut.push_back(0x7F); // a literal of 128 bytes with 120 behind it
            cut.insert(cut.end(), 120, 0x22);
            expectDecodeAgrees(cut, length);
        }
    }
}

TEST_F(CodecFastDecode, EncodedRowsOfEveryLength) {
    std::mt19937 rng(10);
    for (Kind kind : {Kind::Random, Kind::ShortRuns, Kind::LongRuns, Kind::LongLiterals})
        for (size_t n = 0; n <= 600; ++n)
            expectDecodeAgrees(referenceEncode(randomRow(kind, n, rng)), n);
}

// ------------------------------------------------------------------------------------------------
// Hold-And-Modify

void referenceHam(uint32_t planes, const Buffer &palette, const Buffer &codes, uint32_t width,
                  const std::vector<uint8_t *> &pixels) {
    oracle::hamRow(planes, palette, codes.data(), width, pixels.data());
}

struct HamCase {
    uint32_t planes;
    uint32_t paletteCount;
};

class CodecFastHam : public testutil::KernelTest, public ::testing::WithParamInterface<HamCase> {};

// Pixels reached through pointers in a shuffled order with gaps between them, so that every pixel must be
// stored where its own pointer says and nowhere else.
TEST_P(CodecFastHam, MatchesReferenceOnShuffledPixels) {
    const HamCase &c = GetParam();
    std::mt19937 rng(c.planes * 100 + c.paletteCount);
    Buffer palette(4 * size_t(c.paletteCount)); // exactly sized
    for (auto &b : palette)
        b = uint8_t(rng());
    ilbm::IlbmReadState state{};
    state.header.bytes[8] = uint8_t(c.planes);
    state.palette = palette.empty() ? nullptr : palette.data();
    state.paletteCount = c.paletteCount;
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 1000u, 4099u}) {
        Buffer codes((size_t(c.planes) * width + 7) / 8); // exactly the bytes of width codes
        for (auto &b : codes)
            b = uint8_t(rng());
        std::vector<size_t> order(width);
        for (size_t i = 0; i < width; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        Buffer want(4 * size_t(width), 0xEE), got(4 * size_t(width), 0xEE);
        std::vector<uint8_t *> wantPixels(width), gotPixels(width);
        for (size_t i = 0; i < width; ++i) {
            wantPixels[i] = want.data() + 4 * order[i];
            gotPixels[i] = got.data() + 4 * order[i];
        }
        FilterImage image{};
        image.width = width;
        image.bitsPerPixel = 24;
        image.formatState = &state;
        referenceHam(c.planes, palette, codes, width, wantPixels);
        for (const ilbm::PixelKernels *table : testkernels::runnable()) {
            state.kernels = table;
            std::fill(got.begin(), got.end(), uint8_t(0xEE));
            ASSERT_EQ(ilbm::decodeHamRow(&image, codes.empty() ? nullptr : codes.data(), gotPixels.data()),
                      StatusOk);
            ASSERT_EQ(got, want) << table->name << " width " << width;
        }
    }
}

std::vector<HamCase> hamCases() {
    std::vector<HamCase> cases;
    for (uint32_t planes = 1; planes <= 12; ++planes)
        for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 256u})
            cases.push_back({planes, count});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Depths, CodecFastHam, ::testing::ValuesIn(hamCases()), [](const auto &info) {
    return "Planes" + std::to_string(info.param.planes) + "Palette" + std::to_string(info.param.paletteCount);
});

} // namespace
