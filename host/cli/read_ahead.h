// SPDX-License-Identifier: MIT
// The read-ahead: rows of a file read by other threads, a block at a time, ahead of their consumer.
// Kept whole in a header: its readers and its slot rotation are one piece, read together.
#ifndef ILBM_CLI_READ_AHEAD_H
#define ILBM_CLI_READ_AHEAD_H

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "rows.h"
#include "threads.h"

namespace cli {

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
        if (threads != 0 && threadsAllowed()) {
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

} // namespace cli

#endif
