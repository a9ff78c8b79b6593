// Image files a row at a time: PNG, PPM and PAM written through buffers that writer threads expand and
// write, PNG and raw PNM read row by row (raw PNM read ahead by reader threads).
#include "rows.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <tmmintrin.h>
#endif

#include "pixels.h"
#include "png_callbacks.h"

namespace cli {

namespace {

std::string systemText(const char *what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// Writes all n bytes at offset; 0 or the errno of the failure.
int writeAllAt(int fd, const uint8_t *data, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pwrite(fd, data + done, n - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return EIO;
        done += size_t(got);
    }
    return 0;
}

// Copies a row into a sink buffer. Large rows go with streaming stores: the buffer is read next by a
// writer thread on another core, so bringing its lines into this core's cache first would only cost the
// decoding thread a read of memory for every line it fills.
void copyToSink(uint8_t *dst, const uint8_t *src, size_t n) {
#if defined(__SSE2__)
    if (n >= 4096) {
        size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
        std::memcpy(dst, src, head);
        size_t k = head;
        for (; k + 64 <= n; k += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k + 48));
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + k), a);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + k + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + k + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + k + 48), d);
        }
        std::memcpy(dst + k, src + k, n - k);
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

// How the rows handed to a FileSink become the file's bytes, on the thread that writes them: the decoding
// thread then only copies rows as they come, the bytes that go from one processor core to another are the
// rows as handed over (one index a pixel, say), and the bytes a write copies are in the writing core's
// cache.
struct RowExpansion {
    size_t inBytes = 0;  // a row as handed over
    size_t outBytes = 0; // the row as written
    // Writes outBytes bytes to out, and may scribble on one byte more (null when verbatim).
    void (*expand)(const void *context, const uint8_t *in, uint8_t *out) = nullptr;
    const void *context = nullptr; // left untouched while the sink is open
    // Rows written as they were handed over (outBytes equal to inBytes): the writers write the buffers
    // themselves, with no copy in between.
    bool verbatim = false;
};

// A file written through large buffers. The first buffer grows with the file, so that small files stay
// cheap and are written by the calling thread at the end. Once a file outgrows one buffer, two writer
// threads take the full buffers (a few, in rotation) and write them, each at its place in the file, while
// the caller fills the next: the expansion and the copy into the page cache, the larger part of a decode's
// time, then run beside the decoding. The first failed write's errno is kept; the buffers after it are
// dropped unwritten. Memory is the few buffers whatever the file's size.
class FileSink {
  public:
    FileSink() = default;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;
    ~FileSink() {
        stopWriters(true);
        if (fd_ >= 0)
            ::close(fd_);
    }

    // expectedBytes, when known (0 otherwise), lets the writers reserve the file's blocks ahead of their
    // writes, which makes them cheaper; a reservation the file system refuses is no failure. With an
    // expansion, rows go in through putRow, after any bytes put as they are.
    bool open(const std::string &path, std::string &error, uint64_t expectedBytes = 0,
              const RowExpansion &rows = {}) {
        stopWriters(true);
        if (fd_ >= 0)
            ::close(fd_);
        // Cut to 0 bytes only when the file holds something: truncating an empty file (the temporary
        // name made just before) makes ext4 start writing the whole file back at close.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0 &&
            ::ftruncate(fd_, 0) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            error = systemText("cannot create file", errno);
            return false;
        }
        used_ = 0;
        prefix_ = 0;
        offset_ = 0;
        failed_ = 0;
        expected_ = expectedBytes;
        reserved_ = 0;
        rows_ = (rows.expand || rows.verbatim) && rows.inBytes && rows.outBytes ? rows : RowExpansion{};
        // A large file whose rows grow four times or more on the way out (packed rows of 1 or 4 bits)
        // goes to the writers from its first rows on, in buffers that double up to the full size: the
        // writes, then far slower than the decoding, start as soon as there is something to write, and
        // each buffer is full before the one before it is written. Where rows grow less, the decoding
        // is the slower part, and more buffers would only make the writers contend sooner.
        limit_ =
            rows_.outBytes >= 4 * rows_.inBytes && expectedBytes >= kEarlyBytes ? kFirstBytes : kBufferBytes;
        return true;
    }

    // Room for n bytes (plus `slack` that the caller may scribble on but does not keep).
    uint8_t *reserve(size_t n, size_t slack = 0) {
        if (used_ + n > limit_ && used_ != 0)
            handOver();
        if (used_ + n + slack > capacity_) {
            size_t want =
                std::max(used_ + n + slack, std::min(kBufferBytes, std::max(capacity_ * 2, kFirstBytes)));
            if (want > kBufferBytes) {
                handOver();
                want = std::max(n + slack, kBufferBytes);
            }
            if (want > capacity_) {
                auto grown = std::make_unique_for_overwrite<uint8_t[]>(want);
                if (used_)
                    std::memcpy(grown.get(), current_.get(), used_);
                current_ = std::move(grown);
                capacity_ = want;
            }
        }
        return current_.get() + used_;
    }
    void commit(size_t n) { used_ += n; }
    // Bytes as they are (with an expansion, only before the first row).
    void put(const uint8_t *data, size_t n) {
        std::memcpy(reserve(n), data, n);
        commit(n);
        if (rows_.inBytes)
            prefix_ = used_;
    }
    // A row of the expansion's inBytes.
    void putRow(const uint8_t *row) {
        copyToSink(reserve(rows_.inBytes), row, rows_.inBytes);
        commit(rows_.inBytes);
    }

    // False once any write failed (on whichever thread); the first failure's errno is kept.
    bool ok() const { return failed_.load(std::memory_order_relaxed) == 0; }
    int failure() const { return failed_.load(std::memory_order_relaxed); }

    bool finish(std::string &error) {
        handOver(true);
        stopWriters(false);
        int closeFailed = fd_ >= 0 && ::close(fd_) != 0 ? errno : 0;
        fd_ = -1;
        if (failed_ == 0 && closeFailed != 0)
            failed_ = closeFailed;
        if (failed_ != 0) {
            error = systemText("cannot write file", failed_);
            return false;
        }
        return true;
    }

  private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
        size_t used = 0;
        size_t prefix = 0;   // bytes before the rows, written as they are
        uint64_t offset = 0; // where the buffer's bytes go in the file
    };
    // A block a row expansion fills and a write copies, one for each writing thread.
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
    };

    // Bytes the buffer becomes in the file.
    size_t fileBytes(size_t used, size_t prefix) const {
        return rows_.inBytes ? prefix + (used - prefix) / rows_.inBytes * rows_.outBytes : used;
    }

    // Writes bytes at offset (any thread).
    void writeBytes(const uint8_t *data, size_t n, uint64_t offset) {
        if (n == 0 || failed_.load(std::memory_order_relaxed) != 0)
            return;
#ifdef __linux__
        // Blocks reserved a step ahead of the writes (never the whole of what a header promises at once).
        {
            std::lock_guard<std::mutex> lock(reserveMutex_);
            if (offset + n > reserved_ && reserved_ < expected_) {
                uint64_t to = std::min(expected_, std::max<uint64_t>(offset + n, reserved_ + kReserveStep));
                if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(reserved_), off_t(to - reserved_)) == 0)
                    reserved_ = to;
                else
                    expected_ = 0; // not to be had here: plain writes
            }
        }
#endif
        int code = writeAllAt(fd_, data, n, offset);
        if (code != 0) {
            int none = 0;
            failed_.compare_exchange_strong(none, code);
        }
    }

    // Writes n bytes at offset so that the page cache can take them in whole large pages: what lies before
    // the first multiple of kAlignBytes as a write of its own, the rest in one write from there. Writes
    // that start inside a page cost the file system two to four times as much.
    void writeAligned(const uint8_t *data, size_t n, uint64_t offset) {
        const size_t head = size_t(std::min<uint64_t>(n, (kAlignBytes - offset % kAlignBytes) % kAlignBytes));
        writeBytes(data, head, offset);
        writeBytes(data + head, n - head, offset + head);
    }

    // Writes a buffer: its prefix and its rows, expanded a few at a time into the thread's chunk, which
    // stays in the writing core's cache until the write has copied it; each write of the chunk ends at a
    // multiple of kAlignBytes, where the next one starts.
    void writeOut(const Buffer &b, Chunk &chunk) {
        if (!rows_.expand) { // rows as they are, or no rows
            writeAligned(b.data.get(), b.used, b.offset);
            return;
        }
        const size_t count = (b.used - b.prefix) / rows_.inBytes;
        const size_t need = std::max(b.prefix, kAlignBytes) + rows_.outBytes + 1;
        if (need > chunk.capacity) {
            chunk.data = std::make_unique_for_overwrite<uint8_t[]>(need);
            chunk.capacity = need;
        }
        uint8_t *out = chunk.data.get();
        std::memcpy(out, b.data.get(), b.prefix);
        size_t at = b.prefix;       // bytes in the chunk, for the file from offset on
        uint64_t offset = b.offset; // where the chunk's first byte goes
        const uint8_t *in = b.data.get() + b.prefix;
        for (size_t k = 0; k < count; ++k, in += rows_.inBytes) {
            rows_.expand(rows_.context, in, out + at);
            at += rows_.outBytes;
            // All that reaches the last boundary goes; the rest (less than kAlignBytes) moves up front.
            const uint64_t boundary = (offset + at) / kAlignBytes * kAlignBytes;
            if (boundary > offset) {
                const size_t n = size_t(boundary - offset);
                writeAligned(out, n, offset);
                std::memmove(out, out + n, at - n);
                at -= n;
                offset = boundary;
            }
        }
        writeAligned(out, at, offset);
    }

    // The current buffer goes to be written; the caller goes on with a free one. The last buffer of a
    // file that never needed the writers is written here.
    void handOver(bool last = false) {
        if (used_ == 0)
            return;
#if defined(__SSE2__)
        _mm_sfence(); // the streaming stores of copyToSink are seen before the buffer changes hands
#endif
        limit_ = std::min(kBufferBytes, 2 * limit_);
        Buffer full{std::move(current_), capacity_, used_, prefix_, offset_};
        offset_ += fileBytes(used_, prefix_);
        used_ = prefix_ = 0;
        if (!writers_[0].joinable() && !noThreads_ && !last) {
            try {
                for (std::thread &t : writers_)
                    t = std::thread([this] { writerLoop(); });
            } catch (const std::system_error &) {
                noThreads_ = true;
                stopWriters(false);
            }
        }
        if (!writers_[0].joinable()) {
            writeOut(full, callerChunk_);
            current_ = std::move(full.data);
            capacity_ = full.capacity;
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        queue_[(queueStart_ + queued_) % kBuffers] = std::move(full);
        ++queued_;
        work_.notify_one();
        if (spare_.empty() && made_ < kBuffers) {
            ++made_;
            lock.unlock();
            current_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
            capacity_ = kBufferBytes;
        } else {
            room_.wait(lock, [this] { return !spare_.empty(); });
            Buffer b = std::move(spare_.back());
            spare_.pop_back();
            current_ = std::move(b.data);
            capacity_ = b.capacity;
        }
    }

    void writerLoop() {
        Chunk chunk;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return queued_ != 0 || stopping_; });
            if (queued_ == 0)
                return;
            Buffer b = std::move(queue_[queueStart_]);
            queueStart_ = (queueStart_ + 1) % kBuffers;
            --queued_;
            const bool drop = abandoned_;
            lock.unlock();
            if (!drop)
                writeOut(b, chunk);
            lock.lock();
            spare_.push_back(std::move(b));
            room_.notify_one();
        }
    }

    // Waits for the writers to write what they were given (or, abandoning, to drop it) and end.
    void stopWriters(bool abandon) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            abandoned_ = abandon;
        }
        work_.notify_all();
        for (std::thread &t : writers_)
            if (t.joinable())
                t.join();
        stopping_ = abandoned_ = false; // the writers have taken every buffer queued before they ended
    }

    static constexpr size_t kBufferBytes = size_t(1) << 20;
    static constexpr size_t kFirstBytes = size_t(1) << 16;
    static constexpr uint64_t kEarlyBytes = uint64_t(8) << 20;
    static constexpr size_t kBuffers = 4; // the caller's and up to three queued or being written
    static constexpr size_t kAlignBytes = size_t(1) << 18;
    static constexpr uint64_t kReserveStep = uint64_t(16) << 20;

    int fd_ = -1;
    RowExpansion rows_;
    std::unique_ptr<uint8_t[]> current_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t limit_ = kBufferBytes; // bytes the current buffer takes before it goes to the writers
    size_t prefix_ = 0;
    uint64_t offset_ = 0; // where the current buffer goes in the file
    Chunk callerChunk_;
    std::atomic<int> failed_{0};
    std::mutex reserveMutex_;
    uint64_t expected_ = 0, reserved_ = 0; // under reserveMutex_ while writers run

    std::array<std::thread, 2> writers_;
    bool noThreads_ = false;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    // Under mutex_: the buffers waiting to be written, in order, and those written.
    std::array<Buffer, kBuffers> queue_;
    size_t queueStart_ = 0, queued_ = 0;
    std::vector<Buffer> spare_;
    size_t made_ = 1; // the caller's first buffer
    bool stopping_ = false, abandoned_ = false;
};

void rgbaToRgb(const uint8_t *rgba, uint32_t width, uint8_t *out) {
    for (uint32_t x = 0; x < width; ++x)
        std::memcpy(out + 3 * size_t(x), rgba + 4 * size_t(x), 4);
}

// PPM (always RGB) and PAM (RGB, or RGB_ALPHA for Rgba rows).
class NetpbmRowWriter final : public RowWriter {
  public:
    explicit NetpbmRowWriter(bool pam) : pam_(pam) {}

    bool begin(const std::string &path, const RowFormat &format, std::string &error) override {
        format_ = format;
        rows_ = 0;
        if (format.width == 0 || format.height == 0) {
            error = noPixelsText(format.width, format.height);
            return false;
        }
        if (format.kind == Image::Kind::Grey) {
            error = "grey rows are not streamed";
            return false;
        }
        table_ = makeRgbTable(format.palette);
        const bool indexed = format.kind == Image::Kind::Indexed;
        packedBits_ = indexed && (format.packedBits == 1 || format.packedBits == 4) ? format.packedBits : 0;
        // Up to 16 colours (or indices of at most 4 bits) go through the byte shuffle's lookups.
        small_ = indexed && (packedBits_ != 0 || format.palette.size() <= 16);
        shuffle_ = (format.bgr || small_) && cpuHasByteShuffle();
        if (small_)
            smallPalette_ = makeSmallPalette(table_);
        bool alpha = pam_ && format.kind == Image::Kind::Rgba;
        std::string header =
            pam_ ? "P7\nWIDTH " + std::to_string(format.width) + "\nHEIGHT " + std::to_string(format.height) +
                       "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                       (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n"
                 : "P6\n" + std::to_string(format.width) + " " + std::to_string(format.height) + "\n255\n";
        // Rows as they come are also copied by the writers (not by this thread) into the blocks they
        // write, so that the copy into the page cache reads from the writing core's cache.
        const size_t w = format.width, outBytes = w * (alpha ? 4 : 3);
        RowExpansion expansion{outBytes, outBytes, nullptr, nullptr, true};
        if (packedBits_ != 0)
            expansion = {(w * packedBits_ + 7) / 8, outBytes, expandPacked, this};
        else if (small_)
            expansion = {w, outBytes, expandSmall, this};
        else if (indexed)
            expansion = {w, outBytes, expandIndexed, this};
        else if (format.kind == Image::Kind::Rgb && format.bgr)
            expansion = {w * 3, outBytes, expandBgr, this};
        else if (format.kind == Image::Kind::Rgba && !pam_)
            expansion = {w * 4, outBytes, expandRgba, this};
        if (!sink_.open(path, error, header.size() + uint64_t(outBytes) * format.height, expansion))
            return false;
        sink_.put(reinterpret_cast<const uint8_t *>(header.data()), header.size());
        return true;
    }

    bool writeRow(const uint8_t *row, std::string &error) override {
        if (rows_ >= format_.height) {
            error = "more rows than the image's " + std::to_string(format_.height);
            return false;
        }
        sink_.putRow(row);
        ++rows_;
        if (!sink_.ok()) {
            error = systemText("cannot write file", sink_.failure());
            return false;
        }
        return true;
    }

    bool finish(std::string &error) override {
        if (rows_ != format_.height) {
            error =
                "image of " + std::to_string(format_.height) + " rows ended after " + std::to_string(rows_);
            return false;
        }
        return sink_.finish(error);
    }

  private:
    // The expansions, run by the sink's writer: they read only what begin set.
    static void expandIndexed(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        indexedToRgb(in, self.format_.width, self.table_, out);
    }
    static void expandSmall(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        smallIndexedToRgb(in, self.format_.width, self.smallPalette_, self.table_, out, self.shuffle_);
    }
    static void expandPacked(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        packedToRgb(in, self.packedBits_, self.format_.width, self.smallPalette_, self.table_, out,
                    self.shuffle_);
    }
    static void expandBgr(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        swapRedBlue(in, self.format_.width, out, self.shuffle_);
    }
    static void expandRgba(const void *context, const uint8_t *in, uint8_t *out) {
        rgbaToRgb(in, static_cast<const NetpbmRowWriter *>(context)->format_.width, out);
    }

    bool pam_;
    RowFormat format_;
    uint32_t rows_ = 0;
    RgbTable table_{};
    SmallPalette smallPalette_;
    unsigned packedBits_ = 0;
    bool small_ = false;
    bool shuffle_ = false;
    FileSink sink_; // last: its writer stops before the members it reads go
};

// libpng reports errors by longjmp: every call into it runs in a small guarded function whose frame
// holds no object with a destructor, and the writer's state lives in the writer.
struct PngState {
    FileSink sink;
    char message[256] = {};
};

void pngStreamData(png_structp png, png_bytep data, size_t length) {
    static_cast<PngState *>(png_get_io_ptr(png))->sink.put(data, length);
}

void pngStreamFlush(png_structp) {}

struct PngHeader {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    const png_color *palette;
    int paletteCount;
};

bool pngStart(png_structp png, png_infop info, const PngHeader &h) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, h.width, h.height, h.bitDepth, h.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (h.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, h.palette, h.paletteCount);
    png_write_info(png, info);
    if (h.bitDepth < 8)
        png_set_packing(png);
    return true;
}

bool pngRow(png_structp png, const uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool pngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

class PngRowWriter final : public RowWriter {
  public:
    ~PngRowWriter() override { destroy(); }

    bool begin(const std::string &path, const RowFormat &format, std::string &error) override {
        destroy();
        format_ = format;
        rows_ = 0;
        if (format.width == 0 || format.height == 0) {
            error = noPixelsText(format.width, format.height);
            return false;
        }
        PngHeader h{format.width, format.height, 8, PNG_COLOR_TYPE_GRAY, entries_, 0};
        switch (format.kind) {
        case Image::Kind::Indexed:
            h.colourType = PNG_COLOR_TYPE_PALETTE;
            h.bitDepth = format.indexBits == 0 ? 8 : format.indexBits;
            if ((h.bitDepth != 1 && h.bitDepth != 2 && h.bitDepth != 4 && h.bitDepth != 8) ||
                format.palette.empty() || format.palette.size() > (size_t(1) << h.bitDepth)) {
                error = "palette of " + std::to_string(format.palette.size()) + " entries at bit depth " +
                        std::to_string(h.bitDepth);
                return false;
            }
            for (size_t i = 0; i < format.palette.size(); ++i)
                entries_[i] = {format.palette[i][0], format.palette[i][1], format.palette[i][2]};
            h.paletteCount = int(format.palette.size());
            break;
        case Image::Kind::Grey:
            break;
        case Image::Kind::Rgb:
            h.colourType = PNG_COLOR_TYPE_RGB;
            break;
        case Image::Kind::Rgba:
            h.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        }
        if (!state_.sink.open(path, error))
            return false;
        shuffle_ = format.bgr && cpuHasByteShuffle();
        png_ =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngState>, pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            error = "out of memory for the PNG writer";
            return false;
        }
        png_set_write_fn(png_, &state_, pngStreamData, pngStreamFlush);
        if (!pngStart(png_, info_, h))
            return fail(error);
        return checkSink(error);
    }

    bool writeRow(const uint8_t *row, std::string &error) override {
        if (!png_ || rows_ >= format_.height) {
            error = "more rows than the image's " + std::to_string(format_.height);
            return false;
        }
        size_t n = size_t(format_.width) * (format_.kind == Image::Kind::Rgb    ? 3
                                            : format_.kind == Image::Kind::Rgba ? 4
                                                                                : 1);
        if (format_.kind == Image::Kind::Indexed && (format_.packedBits == 1 || format_.packedBits == 4)) {
            unpacked_.resize(n);
            unpackRowFast(row, (n * format_.packedBits + 7) / 8, format_.packedBits, format_.width,
                          unpacked_.data());
            row = unpacked_.data();
        }
        if (format_.kind == Image::Kind::Indexed)
            for (size_t x = 0; x < n; ++x)
                if (row[x] >= format_.palette.size()) {
                    error = "pixel index " + std::to_string(row[x]) + " beyond the palette of " +
                            std::to_string(format_.palette.size()) + " entries";
                    return false;
                }
        if (format_.bgr) {
            swapped_.resize(n);
            swapRedBlue(row, format_.width, swapped_.data(), shuffle_);
            row = swapped_.data();
        }
        if (!pngRow(png_, row))
            return fail(error);
        ++rows_;
        return checkSink(error);
    }

    bool finish(std::string &error) override {
        if (rows_ != format_.height) {
            error =
                "image of " + std::to_string(format_.height) + " rows ended after " + std::to_string(rows_);
            return false;
        }
        if (!png_ || !pngEnd(png_, info_))
            return fail(error);
        destroy();
        return state_.sink.finish(error);
    }

  private:
    bool fail(std::string &error) {
        error = std::string("cannot encode PNG: ") + state_.message;
        return false;
    }
    bool checkSink(std::string &error) {
        if (state_.sink.ok())
            return true;
        error = systemText("cannot write file", state_.sink.failure());
        return false;
    }
    void destroy() {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    RowFormat format_;
    uint32_t rows_ = 0;
    PngState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    png_color entries_[256] = {};
    std::vector<uint8_t> swapped_, unpacked_;
    bool shuffle_ = false;
};

// Eight bytes of values for each byte of a packed row, for 1, 2 and 4 bits a value.
template <unsigned Bits> struct UnpackTable {
    static constexpr unsigned kPerByte = 8 / Bits;
    std::array<std::array<uint8_t, 8>, 256> values{};
    constexpr UnpackTable() {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned k = 0; k < kPerByte; ++k)
                values[b][k] = uint8_t((b >> (8 - Bits * (k + 1))) & ((1u << Bits) - 1));
    }
};
constexpr UnpackTable<1> kUnpack1{};
constexpr UnpackTable<2> kUnpack2{};
constexpr UnpackTable<4> kUnpack4{};

template <unsigned Bits>
void unpackWithTable(const UnpackTable<Bits> &table, const uint8_t *row, uint32_t width, uint8_t *out) {
    constexpr unsigned perByte = UnpackTable<Bits>::kPerByte;
    const size_t whole = width / perByte;
    for (size_t i = 0; i < whole; ++i)
        std::memcpy(out + i * perByte, table.values[row[i]].data(), perByte);
    for (size_t x = whole * perByte, k = 0; x < width; ++x, ++k)
        out[x] = table.values[row[whole]][k];
}

// ---- Row sources ----

bool pnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Rows of a file read ahead of their consumer by other threads, a block of whole rows at a time, a few
// blocks in rotation, each row turned (on the reading thread) into what the consumer wants when a
// transform is given: by two threads, each with its blocks, when the transform allows it, else by one. A
// read of a few rows is done by the consumer itself, when it asks.
class RowReadAhead {
  public:
    RowReadAhead() = default;
    RowReadAhead(const RowReadAhead &) = delete;
    RowReadAhead &operator=(const RowReadAhead &) = delete;
    ~RowReadAhead() { stop(); }

    // Reads count rows of rowBytes from offset of fd (the caller's, left open while reading).
    void start(int fd, uint64_t offset, size_t rowBytes, uint64_t count, const RowTransform &transform) {
        stop();
        fd_ = fd;
        offset_ = offset;
        rowBytes_ = rowBytes;
        count_ = count;
        transform_ = transform.apply && transform.outBytes ? transform : RowTransform{};
        rowsPerBlock_ = std::max<size_t>(1, kBlockBytes / rowBytes);
        blocks_ = (count + rowsPerBlock_ - 1) / rowsPerBlock_;
        slots_ = blocks_ <= 1 ? 1 : rowBytes >= kBlockBytes ? 2 : kSlots;
        const size_t rows = size_t(std::min<uint64_t>(rowsPerBlock_, count));
        const size_t rawBytes = rows * rowBytes, outBytes = rows * transform_.outBytes;
        for (size_t i = 0; i < slots_; ++i) {
            Slot &s = slot_[i];
            if (s.rawCapacity < rawBytes) {
                s.raw = std::make_unique_for_overwrite<uint8_t[]>(rawBytes);
                s.rawCapacity = rawBytes;
            }
            if (outBytes != 0 && s.outCapacity < outBytes + 1) { // the transform's byte of slack
                s.out = std::make_unique_for_overwrite<uint8_t[]>(outBytes + 1);
                s.outCapacity = outBytes + 1;
            }
            s.ready = false;
        }

        taken_ = released_ = 0;
        ended_ = false;
        nextBlock_ = 0;
        current_ = nullptr;
        rowsLeft_ = 0;
        end_ = 0;
        stopping_ = false;
        // Scratch for the consumer, and for each reader there will be.
        const size_t threads = blocks_ <= 1                               ? 0
                               : transform_.apply && !transform_.parallel ? 1
                                                                          : readers_.size();
        for (size_t t = 0; t <= threads; ++t)
            scratch_[t].assign(transform_.scratchBytes, 0);
        if (threads != 0) {
            try {
                for (size_t t = 0; t < threads; ++t)
                    readers_[t] = std::thread([this, t] { readerLoop(scratch_[t + 1].data()); });
            } catch (const std::system_error &) {
                stop(); // read by the consumer, a block when it needs one
            }
        }
    }

    // The next row (as read, or transformed); valid until the next call. Null at a failure: err the errno of
    // a failed read, 0 when the file ended early, -1 when the transform refused the row.
    const uint8_t *next(int &err) {
        if (rowsLeft_ != 0) {
            --rowsLeft_;
            return current_ += step_;
        }
        if (current_) {
            current_ = nullptr;
            release();
        }
        // A block that ended short is the last one read.
        if (end_ == 0 && nextBlock_ < blocks_) {
            Slot &s = acquire();
            ++nextBlock_;
            end_ = s.end;
            if (s.rows != 0) {
                current_ = transform_.apply ? s.out.get() : s.raw.get();
                step_ = transform_.apply ? transform_.outBytes : rowBytes_;
                rowsLeft_ = s.rows - 1;
                return current_;
            }
        }
        err = end_ == kEnded ? 0 : end_;
        return nullptr;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread &t : readers_)
            if (t.joinable())
                t.join();
    }

  private:
    // A block's end: 0 when more may follow; else kEnded (the file ended early), kRefused (the transform
    // refused a row) or the errno of a failed read.
    static constexpr int kEnded = -1000;
    static constexpr int kRefused = -1;

    struct Slot {
        std::unique_ptr<uint8_t[]> raw, out;
        size_t rawCapacity = 0, outCapacity = 0;
        size_t rows = 0; // rows that are good
        int end = 0;
        bool ready = false; // under mutex_ while readers run
    };

    bool threaded() const { return readers_[0].joinable(); }

    // Reads block b into its slot, and transforms its rows (one thread at a time per slot).
    void fill(uint64_t b, uint8_t *scratch) {
        Slot &s = slot_[b % slots_];
        const size_t rows = size_t(std::min<uint64_t>(rowsPerBlock_, count_ - b * rowsPerBlock_));
        const size_t want = rows * rowBytes_;
        const uint64_t at = offset_ + b * rowsPerBlock_ * rowBytes_;
        size_t got = 0;
        s.end = 0;
        while (got < want) {
            ssize_t n = ::pread(fd_, s.raw.get() + got, want - got, off_t(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                s.end = n < 0 ? errno : kEnded;
                break;
            }
            got += size_t(n);
        }
        s.rows = got / rowBytes_;
        if (transform_.apply)
            for (size_t r = 0; r < s.rows; ++r)
                if (!transform_.apply(transform_.context, s.raw.get() + r * rowBytes_,
                                      s.out.get() + r * transform_.outBytes, scratch)) {
                    s.rows = r;
                    s.end = kRefused;
                    break;
                }
    }

    Slot &acquire() {
        Slot &s = slot_[nextBlock_ % slots_];
        if (!threaded()) {
            fill(nextBlock_, scratch_[0].data());
            return s;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!s.ready) {
            // The readers may be waiting for room that release() has not told them of.
            lock.unlock();
            room_.notify_all();
            lock.lock();
        }
        ready_.wait(lock, [&] { return s.ready; });
        return s;
    }

    // Frees the block just read. Readers that wait for room are woken only once half the slots are free,
    // so that each wake-up (which costs this thread a system call and the reader a while to run) gets a
    // few blocks read, not one.
    void release() {
        if (!threaded())
            return;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot_[(nextBlock_ - 1) % slots_].ready = false;
            ++released_;
            wake = taken_ - released_ <= slots_ / 2;
        }
        if (wake)
            room_.notify_all();
    }

    // Takes the next block whose slot is free, until every block is taken or one ended short.
    void readerLoop(uint8_t *scratch) {
        for (;;) {
            uint64_t b;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [&] {
                    return stopping_ || ended_ || taken_ == blocks_ || taken_ - released_ < slots_;
                });
                if (stopping_ || ended_ || taken_ == blocks_)
                    return;
                b = taken_++;
            }
            fill(b, scratch);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Slot &s = slot_[b % slots_];
                s.ready = true;
                ended_ = ended_ || s.end != 0;
            }
            ready_.notify_all();
        }
    }

    static constexpr size_t kBlockBytes = size_t(1) << 18;
    static constexpr size_t kSlots = 6;

    int fd_ = -1;
    uint64_t offset_ = 0;
    size_t rowBytes_ = 0;
    uint64_t count_ = 0;
    RowTransform transform_;
    size_t rowsPerBlock_ = 1;
    uint64_t blocks_ = 0;
    size_t slots_ = 1;
    std::array<Slot, kSlots> slot_;
    // The transform's scratch for the consumer and each reader.
    std::array<std::vector<uint8_t>, 3> scratch_;
    // The consumer's.
    uint64_t nextBlock_ = 0;
    const uint8_t *current_ = nullptr;
    size_t rowsLeft_ = 0, step_ = 0;
    int end_ = 0;
    // Shared, under mutex_.
    std::array<std::thread, 2> readers_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    uint64_t taken_ = 0, released_ = 0;
    bool ended_ = false, stopping_ = false;
};

// Raw PBM, PGM and PPM of maxval up to 255. The header is read through stdio, the rows through a
// read-ahead, started by the first row asked for after a rewind.
class PnmRowSource final : public RowSource {
  public:
    ~PnmRowSource() override {
        reader_.stop();
        if (file_)
            std::fclose(file_);
    }

    bool open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_)
            return false;
        int c0 = std::fgetc(file_), c1 = std::fgetc(file_);
        if (c0 != 'P' || (c1 != '4' && c1 != '5' && c1 != '6'))
            return false;
        format_ = c1 - '0';
        uint64_t width = 0, height = 0, maxval = 1;
        if (!number(width) || !number(height) || (format_ != 4 && !number(maxval)))
            return false;
        // Sizes the whole reader refuses are left to it to say so.
        std::string refused;
        if (width == 0 || height == 0 || maxval == 0 || maxval > 255 ||
            !checkImageSize(width, height, format_ == 6 ? 3 : 1, refused))
            return false;
        // Exactly one white space character ends the header (a comment here is left to the whole reader).
        if (!pnmSpace(std::fgetc(file_)))
            return false;
        long start = std::ftell(file_);
        channels_ = format_ == 6 ? 3 : 1;
        rowBytes_ = format_ == 4 ? size_t((width + 7) / 8) : size_t(width) * channels_;
        if (start < 0 || std::fseek(file_, 0, SEEK_END) != 0)
            return false;
        long end = std::ftell(file_);
        if (end < start || uint64_t(end - start) / rowBytes_ < height)
            return false;
        dataStart_ = start;
        header_.width = uint32_t(width);
        header_.height = uint32_t(height);
        header_.kind = format_ == 6 ? Image::Kind::Rgb : Image::Kind::Grey;
        header_.bilevel = format_ == 4;
        maxval_ = uint32_t(maxval);
        for (uint32_t v = 0; v <= maxval_; ++v)
            scale_[v] = uint8_t((2 * v * 255 + maxval_) / (2 * maxval_));
        row_.resize(size_t(width) * channels_);
        std::string error;
        return rewind(error);
    }

    bool rewind(std::string &) override {
        reader_.stop();
        transform_ = {};
        started_ = false;
        // A PBM's row is never null, so that pbmBits() tells what the source is before the first row.
        raw_ = format_ == 4 ? row_.data() : nullptr;
        return true;
    }

    // Rows of maxval 255 are handed over as they are read, so they can be transformed where they are read.
    bool transformsRows() const override { return format_ != 4 && maxval_ == 255; }

    bool rewindTransformed(const RowTransform &transform, std::string &error) override {
        if (!transformsRows())
            return RowSource::rewindTransformed(transform, error);
        rewind(error);
        transform_ = transform;
        return true;
    }

    bool next(std::string &error) override {
        if (!started_) {
            started_ = true;
            reader_.start(fileno(file_), uint64_t(dataStart_), rowBytes_, header_.height, transform_);
        }
        int code = 0;
        raw_ = reader_.next(code);
        if (!raw_) {
            error = code > 0    ? systemText("cannot read file", code)
                    : code == 0 ? "truncated PNM data"
                                : "a row was refused";
            return false;
        }
        if (format_ != 4 && maxval_ != 255)
            for (size_t i = 0; i < rowBytes_; ++i)
                if (raw_[i] > maxval_) {
                    error = "PNM sample exceeds maxval " + std::to_string(maxval_);
                    return false;
                }
        unpacked_ = false;
        return true;
    }

    const uint8_t *pixels() override {
        if (format_ != 4 && maxval_ == 255)
            return raw_;
        if (!unpacked_) {
            unpacked_ = true;
            const uint32_t w = header_.width;
            if (format_ == 4) {
                for (uint32_t x = 0; x < w; ++x)
                    row_[x] = (raw_[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
            } else {
                for (size_t i = 0; i < row_.size(); ++i)
                    row_[i] = scale_[raw_[i]];
            }
        }
        return row_.data();
    }

    const uint8_t *pbmBits() override { return format_ == 4 ? raw_ : nullptr; }
    unsigned levels() const override { return format_ == 4 ? 2 : maxval_ + 1; }

  private:
    bool number(uint64_t &value) {
        int c = std::fgetc(file_);
        for (;;) {
            if (pnmSpace(c)) {
                c = std::fgetc(file_);
            } else if (c == '#') {
                while (c != '\n' && c != EOF)
                    c = std::fgetc(file_);
            } else {
                break;
            }
        }
        if (c < '0' || c > '9')
            return false;
        value = 0;
        while (c >= '0' && c <= '9') {
            value = value * 10 + uint64_t(c - '0');
            if (value > UINT32_MAX)
                return false;
            c = std::fgetc(file_);
        }
        return c != EOF && std::ungetc(c, file_) != EOF;
    }

    std::FILE *file_ = nullptr;
    int format_ = 0;
    size_t channels_ = 1;
    size_t rowBytes_ = 0;
    long dataStart_ = 0;
    uint32_t maxval_ = 255;
    uint8_t scale_[256] = {};
    RowReadAhead reader_;
    RowTransform transform_;
    bool started_ = false;
    const uint8_t *raw_ = nullptr; // the row as read (or transformed)
    std::vector<uint8_t> row_;
    bool unpacked_ = false;
};

struct PngReadState {
    std::FILE *file = nullptr;
    PngProgress progress;
    char message[256] = {};
};

void pngSourceRead(png_structp png, png_bytep out, size_t length) {
    auto *state = static_cast<PngReadState *>(png_get_io_ptr(png));
    if (state->progress.stopBefore(png))
        png_longjmp(png, 1);
    if (std::fread(out, 1, length, state->file) != length)
        png_error(png, "truncated PNG data");
    state->progress.handed(png, out, length);
}

struct PngInfo {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0, channels = 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
};

// The chunks up to the first IDAT.
bool pngReadHeader(png_structp png, png_infop info, PngInfo &out) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    pngReadSettings(png);
    png_read_info(png, info);
    png_get_IHDR(png, info, &out.width, &out.height, &out.bitDepth, &out.colourType, &out.interlace, nullptr,
                 nullptr);
    out.channels = png_get_channels(png, info);
    if (out.colourType == PNG_COLOR_TYPE_PALETTE &&
        png_get_PLTE(png, info, &out.palette, &out.paletteCount) != PNG_INFO_PLTE)
        out.paletteCount = 0;
    return true;
}

// Ready to read rows, once the header's size is accepted: libpng makes its row buffers here.
bool pngStartRows(png_structp png, png_infop info, const PngInfo &h) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (h.bitDepth < 8)
        png_set_packing(png);
    png_read_update_info(png, info);
    return true;
}

// One row; false on an error, or when libpng was stopped after the last row (the row is in row then).
bool pngReadOneRow(png_structp png, uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, row, nullptr);
    return true;
}

class PngRowSource final : public RowSource {
  public:
    explicit PngRowSource(std::string path) : path_(std::move(path)) {}
    ~PngRowSource() override { close(); }

    bool open() {
        close();
        state_.progress = PngProgress{};
        state_.file = std::fopen(path_.c_str(), "rb");
        if (!state_.file)
            return false;
        std::setvbuf(state_.file, nullptr, _IOFBF, size_t(1) << 18);
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngReadState>,
                                      pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_)
            return false;
        png_set_read_fn(png_, &state_, pngSourceRead);
        PngInfo h;
        if (!pngReadHeader(png_, info_, h) || h.interlace != PNG_INTERLACE_NONE || h.bitDepth > 8)
            return false;
        bool indexed = h.colourType == PNG_COLOR_TYPE_PALETTE;
        bool colour = h.colourType == PNG_COLOR_TYPE_RGB || h.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
        if (indexed && h.paletteCount < 1)
            return false;
        // Sizes beyond the limits, or a file too short for its samples even at deflate's best ratio, are
        // left to the whole-image reader to say so.
        std::string refused;
        if (!checkImageSize(h.width, h.height, pngBytesPerPixel(h.colourType, h.bitDepth, false), refused))
            return false;
        struct stat st;
        if (fstat(fileno(state_.file), &st) != 0)
            return false;
        fileBytes_ = uint64_t(st.st_size);
        const uint64_t packedBits = uint64_t(h.width) * uint64_t(h.bitDepth) * uint64_t(h.channels);
        if (packedBits / 8 * h.height > 1032 * fileBytes_ + 1024 || !pngStartRows(png_, info_, h))
            return false;
        state_.progress.height = h.height;
        header_ = Image{};
        header_.width = h.width;
        header_.height = h.height;
        header_.kind = indexed ? Image::Kind::Indexed : colour ? Image::Kind::Rgb : Image::Kind::Grey;
        for (int i = 0; i < h.paletteCount; ++i)
            header_.palette.push_back({h.palette[i].red, h.palette[i].green, h.palette[i].blue});
        inChannels_ = size_t(h.channels);
        outChannels_ = colour ? 3 : 1;
        greyFactor_ = h.colourType == PNG_COLOR_TYPE_GRAY && h.bitDepth < 8
                          ? uint8_t(255 / ((1u << h.bitDepth) - 1))
                          : 0;
        raw_.resize(png_get_rowbytes(png_, info_));
        row_.resize(size_t(h.width) * outChannels_);
        rowsRead_ = 0;
        bitDepth_ = h.bitDepth;
        return true;
    }

    bool rewind(std::string &error) override {
        if (!open()) {
            error = "cannot read the PNG again";
            return false;
        }
        return true;
    }

    bool next(std::string &error) override {
        if (!pngReadOneRow(png_, raw_.data()) && !state_.progress.rowsDone) {
            error = std::string("bad PNG: ") + state_.message;
            return false;
        }
        if (++rowsRead_ == header_.height && !reachesIend()) {
            error = "truncated PNG data";
            return false;
        }
        const uint32_t w = header_.width;
        if (greyFactor_) {
            const uint8_t factor = greyFactor_, *in = raw_.data();
            uint8_t *out = row_.data();
            for (uint32_t x = 0; x < w; ++x)
                out[x] = uint8_t(in[x] * factor);
        } else if (inChannels_ == outChannels_) {
            std::memcpy(row_.data(), raw_.data(), row_.size());
        } else {
            for (uint32_t x = 0; x < w; ++x)
                for (size_t c = 0; c < outChannels_; ++c)
                    row_[x * outChannels_ + c] = raw_[x * inChannels_ + c];
        }
        return true;
    }

    const uint8_t *pixels() override { return row_.data(); }
    unsigned levels() const override { return 1u << std::min(bitDepth_, 8); }

  private:
    // Whether the chunks after the last row's run whole to the IEND, read without libpng.
    bool reachesIend() {
        return pngReachesIend(state_.progress.chunkEnd, fileBytes_, [this](uint64_t at, uint8_t *header) {
            return std::fseek(state_.file, long(at), SEEK_SET) == 0 &&
                   std::fread(header, 1, 8, state_.file) == 8;
        });
    }

    void close() {
        if (png_)
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (state_.file)
            std::fclose(state_.file);
        state_.file = nullptr;
    }
    std::string path_;
    PngReadState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    size_t inChannels_ = 1, outChannels_ = 1;
    uint8_t greyFactor_ = 0;
    uint32_t rowsRead_ = 0;
    uint64_t fileBytes_ = 0;
    int bitDepth_ = 8;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> row_;
};

} // namespace

std::unique_ptr<RowSource> openRowSource(const std::string &path) {
    if (sniffContent(path) == ContentKind::Png) {
        auto source = std::make_unique<PngRowSource>(path);
        return source->open() ? std::move(source) : nullptr;
    }
    auto source = std::make_unique<PnmRowSource>();
    return source->open(path) ? std::move(source) : nullptr;
}

bool cpuHasByteShuffle() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
#else
    return false;
#endif
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Five pixels (15 bytes) a shuffle; each 16-byte load and store lies wholly inside the row, the 16th byte
// stored being the next pixel's first, which the next step (or the tail) writes again. Returns the pixels
// done.
__attribute__((target("ssse3"))) uint32_t swapRedBlueShuffle(const uint8_t *in, uint32_t width,
                                                             uint8_t *out) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    const size_t bytes = size_t(width) * 3;
    size_t i = 0;
    for (; i + 31 <= bytes; i += 30) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 15));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_shuffle_epi8(a, order));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 15), _mm_shuffle_epi8(b, order));
    }
    for (; i + 16 <= bytes; i += 15) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_shuffle_epi8(a, order));
    }
    return uint32_t(i / 3);
}
#endif

} // namespace

void swapRedBlue(const uint8_t *in, uint32_t width, uint8_t *out, bool shuffle) {
    size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = swapRedBlueShuffle(in, width, out);
#else
    (void)shuffle;
#endif
    for (; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

RgbTable makeRgbTable(const std::vector<std::array<uint8_t, 3>> &palette) {
    RgbTable table{};
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        table[i] = {palette[i][0], palette[i][1], palette[i][2], 0};
    return table;
}

// Four pixels at a time become 12 bytes written as one 8-byte and one 4-byte store: the entries hold red,
// green, blue in their low three bytes (memory order), so the words assemble without shuffles (faster
// here than a 4-byte store a pixel). The tail stores a whole entry a pixel, hence the byte of slack.
void indexedToRgb(const uint8_t *indices, uint32_t width, const RgbTable &table, uint8_t *out) {
    auto colour = [&table](uint8_t index) {
        uint32_t v;
        std::memcpy(&v, table[index].data(), 4);
        return uint64_t(v & 0xFFFFFF);
    };
    uint32_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= width; x += 4, out += 12) {
            uint64_t a = colour(indices[x]), b = colour(indices[x + 1]);
            uint64_t c = colour(indices[x + 2]), d = colour(indices[x + 3]);
            uint64_t low = a | (b << 24) | (c << 48);
            uint32_t high = uint32_t((c >> 16) | (d << 8));
            std::memcpy(out, &low, 8);
            std::memcpy(out + 8, &high, 4);
        }
    }
    for (; x < width; ++x, out += 3)
        std::memcpy(out, table[indices[x]].data(), 4);
}

SmallPalette makeSmallPalette(const RgbTable &table) {
    SmallPalette small;
    for (size_t i = 0; i < 16; ++i) {
        small.red[i] = table[i][0];
        small.green[i] = table[i][1];
        small.blue[i] = table[i][2];
    }
    return small;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// For each of the three 16-byte blocks that 16 pixels make, and each component: the pixel whose component
// goes to each byte of the block, or 0x80 (a zero byte) where another component goes.
struct InterleaveMasks {
    uint8_t m[3][3][16] = {};
    constexpr InterleaveMasks() {
        for (unsigned k = 0; k < 3; ++k)
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned j = 0; j < 16; ++j) {
                    const unsigned at = 16 * k + j;
                    m[k][c][j] = uint8_t(at % 3 == c ? at / 3 : 0x80);
                }
    }
};
constexpr InterleaveMasks kInterleave{};

// 16 pixels of red, green, blue through the small palette's component tables, 48 bytes at out. `Next`
// gives the step's 16 indices (each below 16, or with the high bit set for black).
template <typename Next>
__attribute__((target("ssse3"), always_inline)) inline uint32_t
smallLookupLoop(uint32_t width, const SmallPalette &small, uint8_t *out, Next next) {
    const __m128i red = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.red.data()));
    const __m128i green = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.green.data()));
    const __m128i blue = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.blue.data()));
    __m128i m[3][3];
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned c = 0; c < 3; ++c)
            m[k][c] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kInterleave.m[k][c]));
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16, out += 48) {
        const __m128i index = next(x);
        const __m128i r = _mm_shuffle_epi8(red, index), g = _mm_shuffle_epi8(green, index),
                      b = _mm_shuffle_epi8(blue, index);
        for (unsigned k = 0; k < 3; ++k) {
            __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, m[k][0]), _mm_shuffle_epi8(g, m[k][1])),
                                     _mm_shuffle_epi8(b, m[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k), v);
        }
    }
    return x;
}

// Indices of any value: adding 0x70 with saturation keeps the low four bits of those below 16 and sets the
// high bit (a zero lookup) of all others, which are black in a table of up to 16 colours.
struct ByteIndices {
    const uint8_t *indices;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        return _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(indices + x)),
                             _mm_set1_epi8(0x70));
    }
};

// Two bytes a step: each byte spread over eight lanes, each lane testing its own bit, leftmost first.
struct Packed1Indices {
    const uint8_t *packed;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
        const __m128i bit =
            _mm_setr_epi8(char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1, char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1);
        uint16_t two;
        std::memcpy(&two, packed + x / 8, 2);
        const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(two), spread);
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, bit), bit), _mm_set1_epi8(1));
    }
};

// Eight bytes a step: the high nibbles and the low ones, interleaved high first.
struct Packed4Indices {
    const uint8_t *packed;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        const __m128i low = _mm_set1_epi8(0x0F);
        uint64_t eight;
        std::memcpy(&eight, packed + x / 2, 8);
        const __m128i v = _mm_set_epi64x(0, int64_t(eight));
        return _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), low), _mm_and_si128(v, low));
    }
};

__attribute__((target("ssse3"))) uint32_t smallIndexedShuffle(const uint8_t *indices, uint32_t width,
                                                              const SmallPalette &small, uint8_t *out) {
    return smallLookupLoop(width, small, out, ByteIndices{indices});
}

__attribute__((target("ssse3"))) uint32_t packedShuffle(const uint8_t *packed, unsigned bits, uint32_t width,
                                                        const SmallPalette &small, uint8_t *out) {
    return bits == 1 ? smallLookupLoop(width, small, out, Packed1Indices{packed})
                     : smallLookupLoop(width, small, out, Packed4Indices{packed});
}
#endif

} // namespace

void smallIndexedToRgb(const uint8_t *indices, uint32_t width, const SmallPalette &small,
                       const RgbTable &table, uint8_t *out, bool shuffle) {
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = smallIndexedShuffle(indices, width, small, out);
#else
    (void)small;
    (void)shuffle;
#endif
    indexedToRgb(indices + x, width - x, table, out + size_t(x) * 3);
}

void packedToRgb(const uint8_t *packed, unsigned bits, uint32_t width, const SmallPalette &small,
                 const RgbTable &table, uint8_t *out, bool shuffle) {
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = packedShuffle(packed, bits, width, small, out);
#else
    (void)small;
    (void)shuffle;
#endif
    for (; x < width; ++x) {
        const unsigned index =
            bits == 1 ? (packed[x >> 3] >> (7 - (x & 7))) & 1 : (packed[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        std::memcpy(out + size_t(x) * 3, table[index].data(), 3);
    }
}

std::unique_ptr<RowWriter> makeRowWriter(FileKind kind) {
    switch (kind) {
    case FileKind::Png:
        return std::make_unique<PngRowWriter>();
    case FileKind::Ppm:
        return std::make_unique<NetpbmRowWriter>(false);
    case FileKind::Pam:
        return std::make_unique<NetpbmRowWriter>(true);
    default:
        return nullptr;
    }
}

void unpackRowFast(const uint8_t *row, size_t rowBytes, unsigned bits, uint32_t width, uint8_t *out) {
    switch (bits) {
    case 1:
        unpackWithTable(kUnpack1, row, width, out);
        break;
    case 2:
        unpackWithTable(kUnpack2, row, width, out);
        break;
    case 4:
        unpackWithTable(kUnpack4, row, width, out);
        break;
    default:
        unpackRow(row, rowBytes, bits, width, out);
        break;
    }
}

} // namespace cli
