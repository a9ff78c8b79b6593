// The header of a netpbm file (PBM, PGM, PPM plain or raw, and PAM), read by one parser for every kind
// with the checks made before any sample is read.
#ifndef ILBM_CLI_PNM_HEADER_H
#define ILBM_CLI_PNM_HEADER_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "image_io.h"

namespace cli {

// The bytes of a file from its start, one at a time, counted.
class ByteReader {
  public:
    explicit ByteReader(std::FILE *file) : file_(file) {}
    // The next byte, or EOF at the end.
    int peek() {
        if (!held_) {
            c_ = getc_unlocked(file_);
            held_ = true;
        }
        return c_;
    }
    void advance() {
        if (peek() != EOF)
            ++offset_;
        held_ = false;
    }
    bool atEnd() { return peek() == EOF; }
    // Reads on from offset; false when the file cannot be sought.
    bool seek(uint64_t offset) {
        held_ = false;
        offset_ = offset;
        return std::fseek(file_, long(offset), SEEK_SET) == 0;
    }
    uint64_t offset() const { return offset_; }

  private:
    std::FILE *file_;
    int c_ = EOF;
    bool held_ = false;
    uint64_t offset_ = 0;
};

// Skips white space and '#' comments (a comment runs to the end of its line).
void skipSpaceAndComments(ByteReader &in);

enum class NumberResult { Ok, End, NotNumber, TooLarge };
// A decimal number of at most limit, after white space and comments (a larger one is read to its end).
NumberResult readNumber(ByteReader &in, uint64_t limit, uint64_t &value);

struct NetpbmHeader {
    int format = 0; // the magic number's digit, 1 to 7
    uint32_t width = 0, height = 0;
    uint32_t maxval = 1;
    SamplePick pick; // samples a pixel in the file, and what the pixels given are
    Image::Kind kind = Image::Kind::Grey;
    bool plain = false; // P1, P2, P3: samples as text
    bool bits = false;  // P1, P4: a bit a pixel, 1 black
    bool bilevel = false;
    uint64_t dataStart = 0; // the offset of the first sample
};

// Reads the header of a file of fileBytes bytes from in (at its start), and checks its sizes against the
// file's length and the memory limit; false with the message to give.
bool readNetpbmHeader(ByteReader &in, uint64_t fileBytes, bool keepAlpha, NetpbmHeader &h,
                      std::string &error);

} // namespace cli

#endif
