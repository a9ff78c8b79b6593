// SPDX-License-Identifier: MIT
// The header of a netpbm file (PBM, PGM, PPM plain or raw, and PAM), read by one parser for every kind
// with the checks made before any sample is read.
#ifndef ILBM_CLI_PNM_HEADER_H
#define ILBM_CLI_PNM_HEADER_H

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image_io.h"

namespace cli {

// The bytes of a file from its start, one at a time, counted; read a block at a time past stdio. A read
// that fails ends the bytes, as the end of the file does.
class ByteReader {
  public:
    explicit ByteReader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBlock)) {}
    // The next byte, or EOF at the end.
    int peek() { return pos_ < end_ ? buffer_[pos_] : refill(); }
    void advance() {
        if (peek() != EOF) {
            ++pos_;
            ++offset_;
        }
    }
    bool atEnd() { return peek() == EOF; }
    uint64_t offset() const { return offset_; }
    // Reads on from offset.
    void seek(uint64_t offset) {
        offset_ = offset;
        pos_ = end_ = 0;
    }

  private:
    static constexpr size_t kBlock = size_t(1) << 16;
    int refill() {
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.get(), kBlock, off_t(offset_));
            if (n < 0 && errno == EINTR)
                continue;
            pos_ = 0;
            end_ = n > 0 ? size_t(n) : 0;
            return end_ ? buffer_[0] : EOF;
        }
    }
    int fd_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t pos_ = 0, end_ = 0; // the bytes of buffer_ not yet taken
    uint64_t offset_ = 0;      // of buffer_[pos_] in the file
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
