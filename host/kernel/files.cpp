// SPDX-License-Identifier: MIT
// Kernel file services: handles over POSIX files, memory files and corrected file views.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"

namespace {

// A registered virtual file, found by the address of its name.
struct Virtual {
    enum class Kind { Memory, View } kind;
    std::string name;
    std::mutex mutex;          // guards data
    std::vector<uint8_t> data; // Memory
    int fd = -1;               // View: the real file, open from registration until the last handle goes
    uint64_t offset = 0;       // View: where in the file its first byte lies
    uint64_t length = 0;       // View: bytes presented

    Virtual() = default;
    Virtual(const Virtual &) = delete;
    Virtual &operator=(const Virtual &) = delete;
    ~Virtual() {
        if (fd >= 0)
            ::close(fd);
    }
};

// How many bytes each buffer of a real file holds. The ByteRun1 decoder reads about two rows ahead and
// seeks back by what it did not use, and the writer stores tags, sizes and rows in small pieces: with a
// buffer these become one system call per 64 KiB instead of several per row.
constexpr size_t BufferSize = 64 * 1024;
// A refill that continues the buffer keeps the bytes of the current request that came from it (at
// least KeepBehind, at most half the buffer), so that the decoder's step back after reading ahead
// across the buffer's end still lands inside. A refill after a jump reads only a little more than
// asked, so that walking the chunk headers of a large file reads no more than it needs.
constexpr size_t KeepBehind = 16 * 1024;
constexpr size_t JumpFill = 4 * 1024;

// Repeats one system call until count bytes have moved or the end is met; the bytes moved, or -1 when an
// error came before any byte moved.
template <typename Step> int64_t transferAll(size_t count, Step step) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done ? int64_t(done) : -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

// Whole transfers at an offset.
int64_t preadAll(int fd, uint8_t *buffer, size_t count, uint64_t offset) {
    return transferAll(
        count, [&](size_t done) { return ::pread(fd, buffer + done, count - done, off_t(offset + done)); });
}

int64_t pwriteAll(int fd, const uint8_t *buffer, size_t count, uint64_t offset) {
    return transferAll(
        count, [&](size_t done) { return ::pwrite(fd, buffer + done, count - done, off_t(offset + done)); });
}

// A regular file read and written at an explicit position through a read buffer and a write buffer.
// The read buffer always holds what the file holds once the write buffer is flushed: writes patch it,
// truncation trims it, and a failed flush drops it. The write buffer holds one run of appended bytes,
// written out as far as each multiple of BufferSize it reaches, and flushed whole before any read,
// truncation, close or seek away from its end. Writes inside the file
// (the size patches, the page mover) go straight through, so their failures are reported by the call
// that made them, and only appends can fail late (at the next call that flushes, or at close).
class BufferedFile {
  public:
    BufferedFile(int fd, uint64_t length) : fd_(fd), diskEnd_(length) {}

    uint64_t position() const { return position_; }
    void setPosition(uint64_t position) { position_ = position; }

    int64_t read(uint8_t *out, size_t count) {
        if (!flush())
            return -1;
        size_t done = 0;
        while (done < count) {
            if (readLength_ && position_ >= readStart_ && position_ - readStart_ < readLength_) {
                size_t at = size_t(position_ - readStart_);
                size_t n = std::min(count - done, readLength_ - at);
                std::memcpy(out + done, readBuffer_.get() + at, n);
                done += n;
                position_ += n;
                continue;
            }
            if (count - done >= BufferSize) {
                // Large reads go straight into the caller's buffer.
                int64_t n = preadAll(fd_, out + done, count - done, position_);
                if (n < 0)
                    return done ? int64_t(done) : -1;
                done += size_t(n);
                position_ += uint64_t(n);
                break;
            }
            int64_t n = fill(count);
            if (n < 0)
                return done ? int64_t(done) : -1;
            if (n == 0)
                break;
        }
        return int64_t(done);
    }

    int64_t write(const uint8_t *in, size_t count) {
        if (count > uint64_t(INT64_MAX) - position_)
            return -1; // no file reaches past the largest signed 64-bit position
        if (writeLength_ && position_ == writeStart_ + writeLength_ && count < BufferSize) {
            std::memcpy(writeBuffer_.get() + writeLength_, in, count);
            writeLength_ += count;
            if (!flushFullBlocks())
                return -1;
        } else {
            if (!flush())
                return -1;
            if (count < BufferSize && position_ >= diskEnd_) {
                if (!writeBuffer_)
                    writeBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(2 * BufferSize);
                std::memcpy(writeBuffer_.get(), in, count);
                writeStart_ = position_;
                writeLength_ = count;
                if (!flushFullBlocks())
                    return -1;
            } else {
                int64_t n = pwriteAll(fd_, in, count, position_);
                if (n <= 0)
                    return -1;
                count = size_t(n);
                diskEnd_ = std::max(diskEnd_, position_ + count);
            }
        }
        patchReadBuffer(in, count);
        position_ += count;
        return int64_t(count);
    }

    // A write of nothing: the file ends at the position.
    bool truncate() {
        if (!flush() || ::ftruncate(fd_, off_t(position_)) != 0)
            return false;
        diskEnd_ = position_;
        if (readLength_ && readStart_ + readLength_ > position_)
            readLength_ = position_ > readStart_ ? size_t(position_ - readStart_) : 0;
        return true;
    }

    // The new position, or -1 (the position unchanged).
    int64_t seek(int64_t offset, int32_t origin) {
        int64_t base = origin == KernelSeekSet ? 0 : int64_t(position_);
        if (origin == KernelSeekEnd) {
            struct stat st;
            if (!flush() || ::fstat(fd_, &st) != 0)
                return -1;
            diskEnd_ = uint64_t(st.st_size);
            base = int64_t(st.st_size);
        }
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
            return -1;
        const uint64_t target = uint64_t(base + offset);
        if (writeLength_ && target != writeStart_ + writeLength_ && !flush())
            return -1;
        position_ = target;
        return int64_t(target);
    }

    // Writes the part of the buffered run that ends at the last multiple of BufferSize it reaches, and keeps
    // the rest (less than BufferSize) to go on: appends then reach the file as writes that start and end
    // at those multiples, which the page cache takes in whole large pages, where writes that start inside
    // a page cost it two to four times as much. On failure, as for flush.
    bool flushFullBlocks() {
        const uint64_t cut = (writeStart_ + writeLength_) / BufferSize * BufferSize;
        return cut <= writeStart_ || writeRunHead(size_t(cut - writeStart_));
    }

    // Writes the buffered run; on failure the run is dropped and the call that flushed fails.
    bool flush() { return !writeLength_ || writeRunHead(writeLength_); }

    // Drops the buffered run unwritten, as a flush that failed does.
    void discard() {
        writeLength_ = 0;
        readLength_ = 0;
    }

  private:
    // Writes the first count bytes of the buffered run and takes them off it. On failure the whole run is
    // dropped, and the read buffer with it (it may hold bytes that never reached the file).
    bool writeRunHead(size_t count) {
        int64_t n = pwriteAll(fd_, writeBuffer_.get(), count, writeStart_);
        if (n > 0)
            diskEnd_ = std::max(diskEnd_, writeStart_ + uint64_t(n));
        if (n != int64_t(count)) {
            writeLength_ = 0;
            readLength_ = 0;
            return false;
        }
        std::memmove(writeBuffer_.get(), writeBuffer_.get() + count, writeLength_ - count);
        writeStart_ += count;
        writeLength_ -= count;
        return true;
    }

    // Refills the read buffer at the position for a request of count bytes (less than the buffer);
    // bytes read, 0 at end of file, -1 on error.
    int64_t fill(size_t count) {
        if (!readBuffer_)
            readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(BufferSize);
        const bool continues = readLength_ && position_ == readStart_ + readLength_;
        size_t keep = continues ? std::min({readLength_, std::max(KeepBehind, count), BufferSize / 2}) : 0;
        size_t want = continues ? BufferSize - keep : std::min(BufferSize, std::max(count, JumpFill));
        std::memmove(readBuffer_.get(), readBuffer_.get() + readLength_ - keep, keep);
        readStart_ = position_ - keep;
        readLength_ = keep;
        int64_t n = preadAll(fd_, readBuffer_.get() + keep, want, position_);
        if (n > 0)
            readLength_ += size_t(n);
        return n;
    }

    // Keeps the read buffer equal to the file for the bytes just written at the position.
    void patchReadBuffer(const uint8_t *in, size_t count) {
        if (!readLength_)
            return;
        const uint64_t from = std::max(position_, readStart_);
        const uint64_t to = std::min(position_ + count, readStart_ + readLength_);
        if (from < to)
            std::memcpy(readBuffer_.get() + (from - readStart_), in + (from - position_), size_t(to - from));
    }

    int fd_;
    uint64_t position_ = 0;
    // The file's length as this handle last saw it; it only chooses between buffering a write and
    // writing it through, never what a call returns.
    uint64_t diskEnd_;
    std::unique_ptr<uint8_t[]> readBuffer_;
    uint64_t readStart_ = 0;
    size_t readLength_ = 0;
    std::unique_ptr<uint8_t[]> writeBuffer_;
    uint64_t writeStart_ = 0;
    size_t writeLength_ = 0;
};

struct Handle {
    std::mutex mutex;                   // one call at a time on a handle; never held with the table's lock
    bool closed = false;                // set by kernelClose while another thread may still hold the handle
    int fd = -1;                        // a real file opened by this handle
    std::shared_ptr<Virtual> virt;      // a memory file or a view
    std::unique_ptr<BufferedFile> file; // a regular file, or the file under a view
    uint64_t position = 0;              // memory files only
    bool writable = false;
};

// Handles live in shards chosen by their number, so that threads working on different files (every
// read, write and seek looks its handle up) do not queue on one lock.
constexpr uint32_t HandleShards = 64;

struct HandleShard {
    std::mutex mutex;
    std::unordered_map<int32_t, std::shared_ptr<Handle>> handles;
};

struct Table {
    std::array<HandleShard, HandleShards> shards;
    std::atomic<uint32_t> next{1};
    std::mutex mutex; // guards virtuals and serial
    std::unordered_map<const char *, std::shared_ptr<Virtual>> virtuals;
    uint64_t serial = 0;
};

Table &table() {
    static Table instance;
    return instance;
}

HandleShard &shardOf(int32_t handle) {
    return table().shards[uint32_t(handle) % HandleShards];
}

std::shared_ptr<Handle> find(int32_t handle) {
    HandleShard &s = shardOf(handle);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.handles.find(handle);
    return it == s.handles.end() ? nullptr : it->second;
}

int32_t add(std::shared_ptr<Handle> h) {
    Table &t = table();
    for (;;) {
        // Numbers run from 1 to 2^31-1 and wrap, skipping those still open.
        int32_t id = int32_t(t.next.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu);
        if (id < 1)
            continue;
        HandleShard &s = shardOf(id);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.handles.emplace(id, h).second)
            return id;
    }
}

std::shared_ptr<Virtual> findVirtual(const char *name) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.virtuals.find(name);
    return it == t.virtuals.end() ? nullptr : it->second;
}

// How many bytes a transfer of count moves under the thread's fault plan; -1 for a failure.
int64_t plannedCount(KernelFaultKind kind, int32_t count) {
    switch (kernel::nextCall(kind)) {
    case kernel::Fault::Fail:
        return -1;
    case kernel::Fault::Short:
        return count > 0 ? count / 2 : 0;
    default:
        return count;
    }
}

int64_t readFd(int fd, void *buffer, size_t count) {
    auto *p = static_cast<uint8_t *>(buffer);
    return transferAll(count, [&](size_t done) { return ::read(fd, p + done, count - done); });
}

int64_t writeFd(int fd, const void *buffer, size_t count) {
    auto *p = static_cast<const uint8_t *>(buffer);
    return transferAll(count, [&](size_t done) { return ::write(fd, p + done, count - done); });
}

int64_t readVirtual(Handle &h, void *buffer, size_t count) {
    Virtual &v = *h.virt;
    if (v.kind == Virtual::Kind::Memory) {
        std::lock_guard<std::mutex> lock(v.mutex);
        if (h.position >= v.data.size())
            return 0;
        size_t n = std::min<uint64_t>(count, v.data.size() - h.position);
        std::memcpy(buffer, v.data.data() + h.position, n);
        h.position += n;
        return int64_t(n);
    }
    // A view: length bytes of the file from its offset on, with the outer size field corrected. The
    // handle's file position counts from the start of the real file.
    const uint64_t at = h.file->position() - v.offset;
    if (at >= v.length)
        return 0;
    size_t n = std::min<uint64_t>(count, v.length - at);
    auto *p = static_cast<uint8_t *>(buffer);
    int64_t done = h.file->read(p, n);
    if (done <= 0)
        return -1; // the file under the view has become shorter, or failed
    const uint8_t field[4] = {uint8_t((v.length - 8) >> 24), uint8_t((v.length - 8) >> 16),
                              uint8_t((v.length - 8) >> 8), uint8_t(v.length - 8)};
    for (uint64_t i = at < 4 ? 4 - at : 0; i < uint64_t(done) && at + i < 8; ++i)
        p[i] = field[at + i - 4];
    return done;
}

int64_t writeVirtual(Handle &h, const void *buffer, size_t count) {
    Virtual &v = *h.virt;
    if (v.kind != Virtual::Kind::Memory || !h.writable)
        return -1;
    std::lock_guard<std::mutex> lock(v.mutex);
    if (count == 0) {
        v.data.resize(h.position);
        return 0;
    }
    if (h.position + count > v.data.size())
        v.data.resize(h.position + count);
    std::memcpy(v.data.data() + h.position, buffer, count);
    h.position += count;
    return int64_t(count);
}

} // namespace

extern "C" {

int32_t kernelOpen(const char *name, int32_t mode, int32_t permission) {
    (void)permission; // the host's read/write flags, not POSIX mode bits
    if (!name || kernel::nextCall(KernelFaultOpen) != kernel::Fault::None)
        return -1;
    int access = mode & 3;
    bool create = (mode & 0x100) != 0;
    bool createNew = mode == KernelModeCreateNew;
    auto h = std::make_shared<Handle>();
    h->writable = access != 0 || create;
    if (auto v = findVirtual(name)) {
        if (createNew)
            return -1; // a registered name always exists
        h->virt = v;
        if (v->kind == Virtual::Kind::View) {
            if (h->writable)
                return -1;
            // Handles share the view's descriptor (they read at explicit positions); h->fd stays -1.
            h->file = std::make_unique<BufferedFile>(v->fd, v->offset + v->length);
            h->file->setPosition(v->offset);
        } else if (create) {
            std::lock_guard<std::mutex> lock(v->mutex);
            v->data.clear();
        }
        return add(std::move(h));
    }
    int flags = (access == 0 && !create) ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    // Created files are cut to 0 bytes only when they hold something: truncating an empty file (a
    // temporary name made just before, say) makes ext4 start writing the whole file back at close.
    if (create)
        flags |= O_CREAT;
    if (createNew)
        flags = O_RDWR | O_CREAT | O_EXCL;
    // New files get the ordinary 0666 less the umask.
    h->fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (h->fd < 0)
        return -1;
    struct stat st;
    if (::fstat(h->fd, &st) != 0 || S_ISDIR(st.st_mode) ||
        (create && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(h->fd, 0) != 0)) {
        ::close(h->fd);
        return -1;
    }
    if (create && S_ISREG(st.st_mode))
        st.st_size = 0; // empty now, whether it was cut or was so already
    // Pipes and devices keep plain unbuffered calls at the descriptor's own position.
    if (S_ISREG(st.st_mode))
        h->file = std::make_unique<BufferedFile>(h->fd, uint64_t(st.st_size));
    return add(std::move(h));
}

int32_t kernelClose(int32_t handle) {
    std::shared_ptr<Handle> h;
    {
        HandleShard &s = shardOf(handle);
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.handles.find(handle);
        if (it == s.handles.end())
            return -1;
        h = std::move(it->second);
        s.handles.erase(it);
    }
    const bool fault = kernel::nextCall(KernelFaultClose) != kernel::Fault::None;
    std::lock_guard<std::mutex> lock(h->mutex);
    h->closed = true;
    if (fault && h->file)
        h->file->discard();
    // Appended bytes still buffered reach the file here; a failure is this call's result.
    bool ok = !fault && (!h->file || h->file->flush());
    if (h->fd >= 0 && ::close(h->fd) != 0)
        ok = false;
    h->fd = -1;
    return ok ? 0 : -1;
}

int32_t kernelRead(int32_t handle, void *buffer, int32_t count) {
    auto h = find(handle);
    if (!h || count < 0 || (!buffer && count > 0))
        return -1;
    int64_t want = plannedCount(KernelFaultRead, count);
    if (want < 0)
        return -1;
    if (want == 0)
        return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->closed)
        return -1;
    int64_t n = h->virt   ? readVirtual(*h, buffer, size_t(want))
                : h->file ? h->file->read(static_cast<uint8_t *>(buffer), size_t(want))
                          : readFd(h->fd, buffer, size_t(want));
    return int32_t(n);
}

int32_t kernelWrite(int32_t handle, const void *buffer, int32_t count) {
    auto h = find(handle);
    if (!h || count < 0 || (!buffer && count > 0) || !h->writable)
        return -1;
    int64_t want = plannedCount(KernelFaultWrite, count);
    if (want < 0)
        return -1;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->closed)
        return -1;
    if (count == 0) {
        // A write of nothing cuts the file at the current position.
        if (h->virt)
            return int32_t(writeVirtual(*h, buffer, 0));
        if (h->file)
            return h->file->truncate() ? 0 : -1;
        off_t at = ::lseek(h->fd, 0, SEEK_CUR);
        return (at < 0 || ::ftruncate(h->fd, at) != 0) ? -1 : 0;
    }
    if (want == 0)
        return 0;
    int64_t n = h->virt   ? writeVirtual(*h, buffer, size_t(want))
                : h->file ? h->file->write(static_cast<const uint8_t *>(buffer), size_t(want))
                          : writeFd(h->fd, buffer, size_t(want));
    return int32_t(n);
}

uint32_t kernelSeek(int32_t handle, uint32_t offsetLow, int32_t *offsetHigh, int32_t origin) {
    int64_t offset = offsetHigh ? int64_t((uint64_t(uint32_t(*offsetHigh)) << 32) | offsetLow)
                                : int64_t(int32_t(offsetLow));
    auto fail = [&]() {
        if (offsetHigh)
            *offsetHigh = -1;
        return 0xFFFFFFFFu;
    };
    auto h = find(handle);
    if (!h || origin < 0 || origin > 2 || kernel::nextCall(KernelFaultSeek) != kernel::Fault::None)
        return fail();
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->closed)
        return fail();
    int64_t result;
    if (h->virt) {
        uint64_t length;
        if (h->virt->kind == Virtual::Kind::Memory) {
            std::lock_guard<std::mutex> dataLock(h->virt->mutex);
            length = h->virt->data.size();
        } else {
            length = h->virt->length;
        }
        const uint64_t start = h->file ? h->virt->offset : 0;
        const uint64_t position = h->file ? h->file->position() - start : h->position;
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(position) : int64_t(length);
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0 ||
            uint64_t(base + offset) > uint64_t(INT64_MAX) - start)
            return fail();
        result = base + offset;
        if (h->file)
            h->file->setPosition(start + uint64_t(result));
        else
            h->position = uint64_t(result);
    } else if (h->file) {
        result = h->file->seek(offset, origin);
        if (result < 0)
            return fail();
    } else {
        off_t r = ::lseek(h->fd, off_t(offset), origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
        if (r < 0)
            return fail();
        result = r;
    }
    if (offsetHigh)
        *offsetHigh = int32_t(uint64_t(result) >> 32);
    return uint32_t(uint64_t(result));
}

size_t kernelOpenHandles(void) {
    size_t n = 0;
    for (HandleShard &s : table().shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += s.handles.size();
    }
    return n;
}

static const char *registerVirtual(std::shared_ptr<Virtual> v, const char *label) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    v->name = std::string("<") + label + ":" + std::to_string(++t.serial) + ">";
    const char *key = v->name.c_str();
    t.virtuals.emplace(key, std::move(v));
    return key;
}

const char *kernelRegisterMemory(const void *data, size_t size) {
    auto v = std::make_shared<Virtual>();
    v->kind = Virtual::Kind::Memory;
    if (size)
        v->data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    return registerVirtual(std::move(v), "memory");
}

const char *kernelRegisterViewAt(const char *path, uint64_t offset, uint64_t length) {
    if (!path || length < 8 || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset)
        return nullptr;
    auto v = std::make_shared<Virtual>();
    v->kind = Virtual::Kind::View;
    // Opened once here: every handle reads the file that was there when the view was made, and a view
    // of each page of a large file costs no more than one open.
    v->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (v->fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(v->fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < offset + length)
        return nullptr;
    v->offset = offset;
    v->length = length;
    return registerVirtual(std::move(v), "view");
}

const char *kernelRegisterView(const char *path, uint64_t length) {
    return kernelRegisterViewAt(path, 0, length);
}

int32_t kernelMemoryContents(const char *name, const void **data, size_t *size) {
    auto v = findVirtual(name);
    if (!v || v->kind != Virtual::Kind::Memory)
        return StatusBadFormat;
    std::lock_guard<std::mutex> lock(v->mutex);
    if (data)
        *data = v->data.data();
    if (size)
        *size = v->data.size();
    return StatusOk;
}

void kernelUnregister(const char *name) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.virtuals.erase(name);
}

} // extern "C"
