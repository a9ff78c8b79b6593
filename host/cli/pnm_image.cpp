// PNM (P1 to P6) and PAM images whole, defensive against hostile files.
#include <cstring>

#include "image_io.h"

namespace cli {

namespace {

// A view into bytes it does not own: the vector behind pos and end must outlive it. The parsers
// move pos forward as they consume input, and pos must not pass end, since left() turns the
// difference into an unsigned size.
struct Cursor {
    const uint8_t *pos;
    const uint8_t *end;
    bool atEnd() const { return pos == end; }
    size_t left() const { return size_t(end - pos); }
};

// Skips white space and '#' comments (a comment runs to the end of its line).
void skipSpaceAndComments(Cursor &in) {
    while (!in.atEnd()) {
        if (pnmSpace(*in.pos)) {
            ++in.pos;
        } else if (*in.pos == '#') {
            // Stops on the newline without taking it, leaving it to the outer loop. A comment cut
            // off by the end of the data ends the skipping too.
            while (!in.atEnd() && *in.pos != '\n')
                ++in.pos;
        } else {
            break;
        }
    }
}

// End means that no byte was left after the skipping, NotNumber that the next byte is not a digit.
// Callers turn these into different messages, a truncated file or a bad one.
enum class NumberResult { Ok, End, NotNumber, TooLarge };

// A decimal number of at most limit, after white space and comments.
NumberResult readNumber(Cursor &in, uint64_t limit, uint64_t &value) {
    skipSpaceAndComments(in);
    if (in.atEnd())
        return NumberResult::End;
    if (!pnmDigit(*in.pos))
        return NumberResult::NotNumber;
    // Set only once a digit is known to follow, so value is left as it was on End and NotNumber.
    value = 0;
    bool tooLarge = false;
    // Stops at the first byte that is not a digit and leaves it unread. The raw header depends on
    // this, as it checks that one byte itself.
    while (!in.atEnd() && pnmDigit(*in.pos)) {
        value = value * 10 + (*in.pos++ - '0');
        // Pinning value to limit + 1 keeps the next multiplication from overflowing however many
        // digits follow, and the result still counts as too large. With limit 255, "2561" goes 2,
        // 25, 256, then 2561, which is pinned back to 256.
        if (value > limit) {
            tooLarge = true;
            value = limit + 1;
        }
    }
    return tooLarge ? NumberResult::TooLarge : NumberResult::Ok;
}

// Wraps readNumber for header fields: each failure becomes a message, with name saying which field
// was being read where the number is bad or too large.
bool readHeaderNumber(Cursor &in, uint64_t limit, const char *name, uint64_t &value, std::string &error) {
    switch (readNumber(in, limit, value)) {
    case NumberResult::Ok:
        return true;
    case NumberResult::End:
        error = "truncated PNM header";
        return false;
    case NumberResult::NotNumber:
        error = std::string("bad PNM header: expected the ") + name;
        return false;
    case NumberResult::TooLarge:
        error = std::string("bad PNM header: ") + name + " too large";
        return false;
    }
    return false;
}

// Raw netpbm samples: one byte each up to maxval 255, two bytes big-endian above.
bool readRawSamples(Cursor &in, size_t count, uint32_t maxval, uint8_t *out, const char *format,
                    std::string &error) {
    size_t width = maxval < 256 ? 1 : 2;
    // Dividing the bytes left, rather than multiplying count, cannot overflow. An odd last byte
    // does not count as a sample: 5 bytes at width 2 hold 2 samples. This check also covers all
    // the unchecked reads below.
    if (in.left() / width < count) {
        error = std::string("truncated ") + format + " data";
        return false;
    }
    if (maxval == 255) {
        // Every byte is a sample as it stands.
        std::memcpy(out, in.pos, count);
        in.pos += count;
        return true;
    }
    std::vector<uint8_t> scale = scaleTable(maxval);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = width == 1 ? in.pos[i] : uint32_t(in.pos[2 * i]) << 8 | in.pos[2 * i + 1];
        // The check must come before the lookup, since v indexes a table made for maxval: at
        // maxval 100, a byte of 101 is refused. Samples already written to out stay there on
        // failure.
        if (v > maxval) {
            error = std::string(format) + " sample " + std::to_string(v) + " exceeds maxval " +
                    std::to_string(maxval);
            return false;
        }
        out[i] = scale[v];
    }
    in.pos += count * width;
    return true;
}

// Copies the range without the white space at either end; a range of nothing but white space gives
// an empty string.
std::string trim(const uint8_t *begin, const uint8_t *end) {
    while (begin < end && pnmSpace(*begin))
        ++begin;
    while (end > begin && pnmSpace(end[-1]))
        --end;
    return std::string(begin, end);
}

// Accepts digits only, with no sign or inner space. Ten characters are enough for UINT32_MAX
// (4294967295), and the largest ten-digit value, 9999999999, fits in 64 bits, so the sum cannot
// overflow. Leading zeros count towards the ten.
bool parseDecimal(const std::string &text, uint64_t limit, uint64_t &value) {
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (!pnmDigit(uint8_t(c)))
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return value <= limit;
}

// The tuple types read, with their depths; depth 3 and 4 are colour. GRAYSCALE starts the types
// a PAM without TUPLTYPE is taken as, in order of depth.
struct TupleType {
    const char *name;
    uint64_t depth;
};
// The order matters: readPam finds the default type by position, depth 1 to 4 being entries 2 to
// 5.
constexpr TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1}, {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2},
    {"RGB", 3},           {"RGB_ALPHA", 4},
};

} // namespace

// Needs at least two bytes in data, the second a digit from 1 to 6, as neither is checked here.
// The image is left untouched until the header and sizes have passed; a bad sample after that
// leaves it partly filled.
bool readPnm(const std::vector<uint8_t> &data, Image &image, std::string &error) {
    Cursor in{data.data() + 2, data.data() + data.size()};
    int format = data[1] - '0';
    bool bitmap = format == 1 || format == 4;
    bool colour = format == 3 || format == 6;
    bool plain = format <= 3;
    uint64_t width = 0, height = 0, maxval = 1;
    // The order is that of the file. A bitmap has no maxval field, so the short circuit skips it
    // and maxval stays 1.
    if (!readHeaderNumber(in, UINT32_MAX, "width", width, error) ||
        !readHeaderNumber(in, UINT32_MAX, "height", height, error) ||
        (!bitmap && !readHeaderNumber(in, 65535, "maxval", maxval, error)))
        return false;
    if (width == 0 || height == 0) {
        error = "bad PNM header: width and height must be at least 1";
        return false;
    }
    if (maxval == 0) {
        error = "bad PNM header: maxval must be at least 1";
        return false;
    }
    // Only one byte may be taken here, because the samples that follow are binary and may
    // themselves look like white space or '#'. Plain files need no such step, as their samples are
    // read with skipping.
    if (!plain) {
        // Exactly one white space character (or a comment through its newline) ends a raw header.
        if (in.atEnd()) {
            error = "truncated PNM header";
            return false;
        }
        if (*in.pos == '#') {
            while (!in.atEnd() && *in.pos != '\n')
                ++in.pos;
            if (in.atEnd()) {
                error = "truncated PNM header";
                return false;
            }
        } else if (!pnmSpace(*in.pos)) {
            error = "bad PNM header: no white space after the last number";
            return false;
        }
        // Takes the single white space byte, or the newline that ended the comment, so that pos is
        // at the first sample.
        ++in.pos;
    }
    size_t channels = colour ? 3 : 1;
    if (!checkImageSides(width, height, error))
        return false;
    // Formed only after the sides are checked: two sides near UINT32_MAX times 3 channels would
    // not fit in 64 bits.
    size_t count = size_t(width * height * channels);
    // The file must be long enough to hold every sample before the buffer is made: a file that cannot is
    // said to be cut short, before its size is weighed.
    uint64_t least = format == 4   ? (width + 7) / 8 * height
                     : format == 1 ? count
                     : plain       ? 2 * uint64_t(count) - 1
                                   : uint64_t(count) * (maxval < 256 ? 1 : 2);
    // A P4 of 10 by 3 needs 2 bytes a row, 6 in all. Four plain samples need at least 7 bytes, one
    // digit each and 3 separators. For plain files this is only a lower bound, so their loops
    // still test for the end.
    if (least > in.left()) {
        error = "truncated PNM data";
        return false;
    }
    if (!checkImageSize(width, height, channels, error))
        return false;
    image = Image();
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    image.bilevel = bitmap;
    image.pixels.assign(count, 0);
    uint8_t *out = image.pixels.data();

    if (format == 4) {
        // Rows of whole bytes, most significant bit first, 1 black.
        size_t rowBytes = size_t((width + 7) / 8);
        // Reads without bounds checks, relying on the length test above. Pixel 10 of a row is in
        // byte 1, shifted right by 5. Padding bits at the end of a row are ignored.
        for (size_t y = 0; y < height; ++y) {
            const uint8_t *row = in.pos + y * rowBytes;
            for (size_t x = 0; x < width; ++x)
                *out++ = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
        return true;
    }
    if (format == 1) {
        // Plain PBM digits need no separators.
        for (size_t i = 0; i < count; ++i) {
            // Called for each digit, so "0110" and "0 1 1 0" both give four pixels.
            skipSpaceAndComments(in);
            if (in.atEnd()) {
                error = "truncated PNM data";
                return false;
            }
            uint8_t c = *in.pos++;
            if (c != '0' && c != '1') {
                error = "bad plain PBM data: expected 0 or 1";
                return false;
            }
            out[i] = c == '1' ? 0 : 255;
        }
        return true;
    }
    if (plain) {
        std::vector<uint8_t> scale = scaleTable(uint32_t(maxval));
        for (size_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            switch (readNumber(in, maxval, v)) {
            case NumberResult::Ok:
                break;
            case NumberResult::End:
                error = "truncated PNM data";
                return false;
            case NumberResult::NotNumber:
                error = "bad plain PNM data: expected a number";
                return false;
            case NumberResult::TooLarge:
                error = "PNM sample exceeds maxval " + std::to_string(maxval);
                return false;
            }
            // v is at most maxval here, as readNumber reports anything larger as TooLarge.
            out[i] = scale[v];
        }
        return true;
    }
    return readRawSamples(in, count, uint32_t(maxval), out, "PNM", error);
}

// Reads header lines up to ENDHDR, settles the tuple type, then reads the samples and drops any
// alpha. Needs at least two bytes in data, which are skipped unchecked.
bool readPam(const std::vector<uint8_t> &data, Image &image, std::string &error) {
    Cursor in{data.data() + 2, data.data() + data.size()};
    // Indexed alike with seen and kFieldNames, so a name's position there is the slot its value
    // goes to.
    uint64_t fields[4] = {0, 0, 0, 0}; // WIDTH, HEIGHT, DEPTH, MAXVAL
    bool seen[4] = {false, false, false, false};
    static constexpr const char *kFieldNames[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string tupleType;
    bool first = true;
    for (;;) {
        // Every header line must end in a newline, ENDHDR included, so when the loop ends pos is
        // at the first sample byte.
        const uint8_t *newline = static_cast<const uint8_t *>(std::memchr(in.pos, '\n', in.left()));
        if (!newline) {
            error = "truncated PAM header";
            return false;
        }
        std::string line = trim(in.pos, newline);
        in.pos = newline + 1;
        if (first) {
            // The rest of the magic number's line.
            first = false;
            if (!line.empty()) {
                error = "bad PAM header: text after P7";
                return false;
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        size_t split = 0;
        while (split < line.size() && !pnmSpace(uint8_t(line[split])))
            ++split;
        std::string key = line.substr(0, split);
        std::string value = trim(reinterpret_cast<const uint8_t *>(line.data()) + split,
                                 reinterpret_cast<const uint8_t *>(line.data()) + line.size());
        if (key == "ENDHDR")
            break;
        if (key == "TUPLTYPE") {
            // Repeated TUPLTYPE lines join with a space.
            tupleType += (tupleType.empty() ? "" : " ") + value;
            continue;
        }
        size_t field = 0;
        while (field < 4 && key != kFieldNames[field])
            ++field;
        if (field == 4) {
            error = "bad PAM header: unknown line " + key;
            return false;
        }
        if (!parseDecimal(value, UINT32_MAX, fields[field])) {
            error = "bad PAM header: " + key + " is not a number that fits";
            return false;
        }
        // Separate from the value, so a field given as 0 is told from one that is absent. A
        // repeated field keeps its last value.
        seen[field] = true;
    }
    for (size_t field = 0; field < 4; ++field)
        if (!seen[field]) {
            error = std::string("bad PAM header: no ") + kFieldNames[field];
            return false;
        }
    uint64_t width = fields[0], height = fields[1], depth = fields[2], maxval = fields[3];
    if (width == 0 || height == 0) {
        error = "bad PAM header: WIDTH and HEIGHT must be at least 1";
        return false;
    }
    if (maxval == 0 || maxval > 65535) {
        error = "bad PAM header: MAXVAL must be 1 to 65535";
        return false;
    }
    if (tupleType.empty()) {
        // Without a tuple type, the depth tells: grey, grey and alpha, RGB, RGB and alpha.
        if (depth < 1 || depth > 4) {
            error = "PAM of depth " + std::to_string(depth) + " without a tuple type";
            return false;
        }
        // Depth 1 gives entry 2, GRAYSCALE, and depth 4 gives entry 5, RGB_ALPHA.
        tupleType = kTupleTypes[2 + (depth - 1)].name;
    }
    const TupleType *type = nullptr;
    for (const TupleType &t : kTupleTypes)
        if (tupleType == t.name)
            type = &t;
    if (!type) {
        error = "unsupported PAM tuple type " + tupleType;
        return false;
    }
    // The depth must match exactly, since the copying below takes the samples from type and depth
    // together.
    if (depth != type->depth) {
        error = "PAM depth " + std::to_string(depth) + " does not suit tuple type " + tupleType;
        return false;
    }
    bool colour = type->depth >= 3;
    const uint64_t keep = colour ? 3 : 1;
    if (!checkImageSides(width, height, error))
        return false;
    const uint64_t outBytes = width * height * keep, samples = width * height * depth;
    // Divides rather than doubling samples, as readRawSamples does, and comes before the buffer is
    // made so that a short file costs no allocation.
    if (in.left() / (maxval < 256 ? 1 : 2) < samples) {
        error = "truncated PAM data";
        return false;
    }
    // The tuples as read, and the pixels apart from them when alpha is dropped.
    if (!checkImageSize(width, height, depth + (depth == keep ? 0 : keep), error))
        return false;
    std::vector<uint8_t> tuples(static_cast<size_t>(samples));
    if (!readRawSamples(in, size_t(samples), uint32_t(maxval), tuples.data(), "PAM", error))
        return false;
    image = Image();
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    // The prefix test takes in BLACKANDWHITE_ALPHA as well; with a maxval above 1 either type is
    // treated as plain grey.
    image.bilevel = tupleType.rfind("BLACKANDWHITE", 0) == 0 && maxval == 1;
    if (depth == (colour ? 3u : 1u)) {
        image.pixels = std::move(tuples);
        return true;
    }
    // Drop the alpha sample of each tuple.
    image.pixels.resize(size_t(outBytes));
    // For RGB_ALPHA, pixel 2 takes tuple bytes 8 to 10 into pixel bytes 6 to 8, passing over the
    // alpha at 11.
    for (size_t i = 0, n = size_t(width * height); i < n; ++i)
        for (size_t c = 0; c < keep; ++c)
            image.pixels[i * keep + c] = tuples[i * depth + c];
    return true;
}

} // namespace cli
