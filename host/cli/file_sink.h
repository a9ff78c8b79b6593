// SPDX-License-Identifier: MIT
// The threaded sink: a file written through large buffers that writer threads expand and write.
// Kept whole in a header: its writers and its buffer rotation are one piece, read together.
#ifndef ILBM_CLI_FILE_SINK_H
#define ILBM_CLI_FILE_SINK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "report.h"
#include "threads.h"

namespace cli {

// Writes all n bytes at offset; 0 or the errno of the failure.
inline int writeAllAt(int fd, const uint8_t *data, size_t n, uint64_t offset) {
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
inline void copyToSink(uint8_t *dst, const uint8_t *src, size_t n) {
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
        if (!writers_[0].joinable() && !noThreads_ && !last && threadsAllowed()) {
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

} // namespace cli

#endif
