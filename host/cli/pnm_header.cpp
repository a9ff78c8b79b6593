// SPDX-License-Identifier: MIT
// The one netpbm header parser: P1 to P6 (numbers between white space and comments) and P7 (lines).
#include "pnm_header.h"

namespace cli {

// White space and comments may follow each other in any number. A comment is skipped up to its
// newline, which the next round takes as white space.
void skipSpaceAndComments(ByteReader &in) {
    for (;;) {
        const int c = in.peek();
        if (pnmSpace(c)) {
            in.advance();
        } else if (c == '#') {
            while (!in.atEnd() && in.peek() != '\n')
                in.advance();
        } else {
            return;
        }
    }
}

// Skips to the number, reads its digits and stops at the first character that is none, leaving it
// unread; a raw header needs that character. Without a digit, value is left as it was.
NumberResult readNumber(ByteReader &in, uint64_t limit, uint64_t &value) {
    skipSpaceAndComments(in);
    if (in.atEnd())
        return NumberResult::End;
    if (!pnmDigit(in.peek()))
        return NumberResult::NotNumber;
    value = 0;
    bool tooLarge = false;
    while (pnmDigit(in.peek())) {
        value = value * 10 + uint64_t(in.peek() - '0');
        in.advance();
        // Too large a value is held at limit + 1, so that more digits cannot overflow it, and the
        // rest of the number is still consumed. With a limit of 65535, 700000 goes 7, 70, 700,
        // 7000, then 70000 becomes 65536, and so does 655360. The limit has to be far enough below
        // the 64-bit range for one more step of ten.
        if (value > limit) {
            tooLarge = true;
            value = limit + 1;
        }
    }
    return tooLarge ? NumberResult::TooLarge : NumberResult::Ok;
}

namespace {

// Turns each result of readNumber() into an error text; name is the field the text speaks of.
bool readHeaderNumber(ByteReader &in, uint64_t limit, const char *name, uint64_t &value, std::string &error) {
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

// Reads width, height and maxval in that order. The bitmap formats 1 and 4 have no maxval in their
// header, and theirs stays 1.
bool readPnmHeader(ByteReader &in, uint64_t fileBytes, NetpbmHeader &h, std::string &error) {
    const bool colour = h.format == 3 || h.format == 6;
    uint64_t width = 0, height = 0, maxval = 1;
    if (!readHeaderNumber(in, UINT32_MAX, "width", width, error) ||
        !readHeaderNumber(in, UINT32_MAX, "height", height, error) ||
        (!h.bits && !readHeaderNumber(in, 65535, "maxval", maxval, error)))
        return false;
    if (width == 0 || height == 0) {
        error = "bad PNM header: width and height must be at least 1";
        return false;
    }
    if (maxval == 0) {
        error = "bad PNM header: maxval must be at least 1";
        return false;
    }
    if (!h.plain) {
        // Exactly one white space character (or a comment through its newline) ends a raw header.
        if (in.peek() == '#')
            while (!in.atEnd() && in.peek() != '\n')
                in.advance();
        if (in.atEnd()) {
            error = "truncated PNM header";
            return false;
        }
        if (!pnmSpace(in.peek())) {
            error = "bad PNM header: no white space after the last number";
            return false;
        }
        // Just one byte is taken: a following 10 or 32 is already a sample, even though it looks
        // like white space.
        in.advance();
    }
    // Comes before the sides are multiplied below.
    if (!checkImageSides(width, height, error))
        return false;
    // The least size for 10 by 2 pixels: format 4 packs a row into (10 + 7) / 8 = 2 bytes, so 4.
    // Format 1 needs 20, as its digits may touch. Format 2 needs 2 * 20 - 1 = 39, a digit a sample
    // and a separator between. Format 5 needs 20 up to a maxval of 255 and 40 above.
    const uint64_t channels = colour ? 3 : 1, count = width * height * channels;
    // The file must be long enough to hold every sample before anything is made: a file that cannot is
    // said to be cut short, before its size is weighed.
    const uint64_t least = h.format == 4   ? (width + 7) / 8 * height
                           : h.format == 1 ? count
                           : h.plain       ? 2 * count - 1
                                           : count * (maxval < 256 ? 1 : 2);
    if (least > fileBytes - in.offset()) {
        error = "truncated PNM data";
        return false;
    }
    if (!checkImageSize(width, height, channels, error))
        return false;
    h.width = uint32_t(width);
    h.height = uint32_t(height);
    h.maxval = uint32_t(maxval);
    // These formats hold no alpha, so there is none to keep.
    h.pick = samplePick(unsigned(channels), false, h.kind);
    h.bilevel = h.bits;
    return true;
}

// Text of nothing but white space comes back empty, as begin then meets end.
std::string trim(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && pnmSpace(uint8_t(text[begin])))
        ++begin;
    while (end > begin && pnmSpace(uint8_t(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool parseDecimal(const std::string &text, uint64_t limit, uint64_t &value) {
    // Ten digits are enough for the largest 32-bit number and cannot overflow 64 bits. Leading
    // zeros count, so a number padded to eleven digits is refused.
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
constexpr TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1}, {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2},
    {"RGB", 3},           {"RGB_ALPHA", 4},
};

// Reads line by line up to ENDHDR, with the fields in any order; a field given twice keeps its
// later value. The checks that need several fields wait until the header is complete.
bool readPamHeader(ByteReader &in, uint64_t fileBytes, bool keepAlpha, NetpbmHeader &h, std::string &error) {
    uint64_t fields[4] = {0, 0, 0, 0}; // WIDTH, HEIGHT, DEPTH, MAXVAL
    bool seen[4] = {false, false, false, false};
    static constexpr const char *kFieldNames[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string tupleType;
    for (bool first = true;; first = false) {
        std::string line;
        while (!in.atEnd() && in.peek() != '\n') {
            line.push_back(char(in.peek()));
            in.advance();
        }
        // Each header line has to end in a newline, ENDHDR too, so reaching the end of the file
        // here means it was cut short.
        if (in.atEnd()) {
            error = "truncated PAM header";
            return false;
        }
        in.advance();
        line = trim(line);
        if (first) {
            // The rest of the magic number's line.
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
        // The key runs to the first white space; the value is the rest of the line without white
        // space at its ends.
        const std::string key = line.substr(0, split), value = trim(line.substr(split));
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
        seen[field] = true;
    }
    // All four numbers are required; only TUPLTYPE may be left out.
    for (size_t field = 0; field < 4; ++field)
        if (!seen[field]) {
            error = std::string("bad PAM header: no ") + kFieldNames[field];
            return false;
        }
    const uint64_t width = fields[0], height = fields[1], depth = fields[2], maxval = fields[3];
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
        // Depth 3 gives index 2 + 2 = 4, which is RGB; depth 1 gives index 2, GRAYSCALE.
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
    if (depth != type->depth) {
        error = "PAM depth " + std::to_string(depth) + " does not suit tuple type " + tupleType;
        return false;
    }
    if (!checkImageSides(width, height, error))
        return false;
    // Compares samples, not bytes, with a leftover odd byte rounded away. For 10 by 2 at depth 4
    // and maxval 65535, 80 samples are needed: 160 bytes left give 80 and pass, 159 give 79 and
    // fail.
    if ((fileBytes - in.offset()) / (maxval < 256 ? 1 : 2) < width * height * depth) {
        error = "truncated PAM data";
        return false;
    }
    h.pick = samplePick(unsigned(depth), keepAlpha, h.kind);
    // The tuples as read, and the pixels apart from them when alpha is dropped.
    const uint64_t keep = h.pick.channels;
    // At depth 4, a pick that keeps 3 channels is weighed as 4 + 3 = 7 a pixel, and one that keeps
    // all 4 as just 4.
    if (!checkImageSize(width, height, depth + (depth == keep ? 0 : keep), error))
        return false;
    h.width = uint32_t(width);
    h.height = uint32_t(height);
    h.maxval = uint32_t(maxval);
    // A test for the start of the name, so BLACKANDWHITE_ALPHA counts as well.
    h.bilevel = tupleType.rfind("BLACKANDWHITE", 0) == 0 && maxval == 1;
    return true;
}

} // namespace

// Expects the reader at the P of a magic number the caller has already recognised; neither the
// letter nor the digit is checked here. dataStart is where the samples begin, and means this only
// when the result is true.
bool readNetpbmHeader(ByteReader &in, uint64_t fileBytes, bool keepAlpha, NetpbmHeader &h,
                      std::string &error) {
    h = NetpbmHeader{};
    in.advance(); // 'P', as the file's kind was told by it
    h.format = in.peek() - '0';
    in.advance();
    // Formats 1 to 3 hold their samples as text, the others as raw bytes.
    h.plain = h.format <= 3;
    h.bits = h.format == 1 || h.format == 4;
    const bool ok = h.format == 7 ? readPamHeader(in, fileBytes, keepAlpha, h, error)
                                  : readPnmHeader(in, fileBytes, h, error);
    h.dataStart = in.offset();
    return ok;
}

} // namespace cli
