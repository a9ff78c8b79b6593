// Kernel file services: handles over POSIX files, memory files and corrected file views.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    std::mutex mutex;             // guards data
    std::vector<uint8_t> data;    // Memory
    std::string path;             // View: the real file
    uint64_t length = 0;          // View: bytes presented
};

struct Handle {
    int fd = -1;                      // a real file, or the file under a view
    std::shared_ptr<Virtual> virt;    // a memory file or a view
    uint64_t position = 0;            // virtual files only
    bool writable = false;
};

struct Table {
    std::mutex mutex;
    int32_t next = 1;
    std::unordered_map<int32_t, std::shared_ptr<Handle>> handles;
    std::unordered_map<const char *, std::shared_ptr<Virtual>> virtuals;
    uint64_t serial = 0;
};

Table &table() {
    static Table instance;
    return instance;
}

std::shared_ptr<Handle> find(int32_t handle) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(handle);
    return it == t.handles.end() ? nullptr : it->second;
}

int32_t add(std::shared_ptr<Handle> h) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    while (t.handles.count(t.next) || t.next < 1)
        t.next = t.next < 1 ? 1 : t.next + 1;
    int32_t id = t.next++;
    t.handles.emplace(id, std::move(h));
    return id;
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
    size_t done = 0;
    auto *p = static_cast<uint8_t *>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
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

int64_t writeFd(int fd, const void *buffer, size_t count) {
    size_t done = 0;
    auto *p = static_cast<const uint8_t *>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done ? int64_t(done) : -1;
        }
        done += size_t(n);
    }
    return int64_t(done);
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
    // A view: the first length bytes of the file, with the outer size field corrected.
    if (h.position >= v.length)
        return 0;
    size_t n = std::min<uint64_t>(count, v.length - h.position);
    size_t done = 0;
    auto *p = static_cast<uint8_t *>(buffer);
    while (done < n) {
        ssize_t r = ::pread(h.fd, p + done, n - done, off_t(h.position + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += size_t(r);
    }
    uint8_t field[4] = {uint8_t((v.length - 8) >> 24), uint8_t((v.length - 8) >> 16), uint8_t((v.length - 8) >> 8),
                        uint8_t(v.length - 8)};
    for (size_t i = 0; i < done; ++i) {
        uint64_t at = h.position + i;
        if (at >= 4 && at < 8)
            p[i] = field[at - 4];
    }
    h.position += done;
    return done ? int64_t(done) : (n ? -1 : 0);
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
    auto h = std::make_shared<Handle>();
    h->writable = access != 0 || create;
    if (auto v = findVirtual(name)) {
        h->virt = v;
        if (v->kind == Virtual::Kind::View) {
            if (h->writable)
                return -1;
            h->fd = ::open(v->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (h->fd < 0)
                return -1;
        } else if (create) {
            std::lock_guard<std::mutex> lock(v->mutex);
            v->data.clear();
        }
        return add(std::move(h));
    }
    int flags = (access == 0 && !create) ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if (create)
        flags |= O_CREAT | O_TRUNC;
    // New files get the ordinary 0666 less the umask.
    h->fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (h->fd < 0)
        return -1;
    struct stat st;
    if (::fstat(h->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(h->fd);
        return -1;
    }
    return add(std::move(h));
}

int32_t kernelClose(int32_t handle) {
    std::shared_ptr<Handle> h;
    {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.handles.find(handle);
        if (it == t.handles.end())
            return -1;
        h = std::move(it->second);
        t.handles.erase(it);
    }
    if (h->fd >= 0)
        ::close(h->fd);
    return 0;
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
    int64_t n = h->virt ? readVirtual(*h, buffer, size_t(want)) : readFd(h->fd, buffer, size_t(want));
    return int32_t(n);
}

int32_t kernelWrite(int32_t handle, const void *buffer, int32_t count) {
    auto h = find(handle);
    if (!h || count < 0 || (!buffer && count > 0) || !h->writable)
        return -1;
    int64_t want = plannedCount(KernelFaultWrite, count);
    if (want < 0)
        return -1;
    if (count == 0) {
        // A write of nothing cuts the file at the current position.
        if (h->virt)
            return int32_t(writeVirtual(*h, buffer, 0));
        off_t at = ::lseek(h->fd, 0, SEEK_CUR);
        return (at < 0 || ::ftruncate(h->fd, at) != 0) ? -1 : 0;
    }
    if (want == 0)
        return 0;
    int64_t n = h->virt ? writeVirtual(*h, buffer, size_t(want)) : writeFd(h->fd, buffer, size_t(want));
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
    int64_t result;
    if (h->virt) {
        uint64_t length;
        if (h->virt->kind == Virtual::Kind::Memory) {
            std::lock_guard<std::mutex> lock(h->virt->mutex);
            length = h->virt->data.size();
        } else {
            length = h->virt->length;
        }
        int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(h->position) : int64_t(length);
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
            return fail();
        result = base + offset;
        h->position = uint64_t(result);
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
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.handles.size();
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

const char *kernelRegisterView(const char *path, uint64_t length) {
    if (!path || length < 8 || length > uint64_t(INT64_MAX))
        return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= length;
    ::close(fd);
    if (!ok)
        return nullptr;
    auto v = std::make_shared<Virtual>();
    v->kind = Virtual::Kind::View;
    v->path = path;
    v->length = length;
    return registerVirtual(std::move(v), "view");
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
