// The ILBM source: a file described and loaded through the module, read again through a kernel view
// when its outer size is off; and the outer-size check that edits make first.
#include "ilbm_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "module.h"
#include "report.h"

namespace cli {

std::string fourCcText(uint32_t id) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((id >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

namespace {
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
} // namespace

OuterCheck inspectOuter(uint64_t length, const ReadAt &read) {
    OuterCheck check;
    check.length = length;
    uint8_t head[12];
    if (length < 12 || !read(0, head, 12))
        return check;
    uint32_t id = be32(head);
    if (id == fourCc("FORM"))
        check.kind = OuterKind::Form;
    else if (id == fourCc("CAT "))
        check.kind = OuterKind::Cat;
    else if (id == fourCc("LIST"))
        check.kind = OuterKind::List;
    else
        return check;
    check.storedSize = be32(head + 4);
    check.type = be32(head + 8);
    check.sizeMatches = uint64_t(check.storedSize) == length - 8;
    bool helpable =
        check.kind == OuterKind::Cat || (check.kind == OuterKind::Form && check.type == fourCc("ILBM"));
    if (check.sizeMatches || !helpable)
        return check;

    struct Reader {
        const ReadAt &read;
    } reader{read};
    auto readAt = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
        return static_cast<Reader *>(context)->read(offset, buffer, n) ? 1 : 0;
    };
    check.interrupted = check.kind == OuterKind::Cat && check.storedSize == KERNEL_OUTER_SIZE_EDITING;
    check.viewLength = check.interrupted ? kernelInterruptedLength(length, readAt, &reader)
                                         : kernelForgivingLength(length, readAt, &reader);
    return check;
}

namespace {

// Reads a file at offsets through one block, for walks that read small headers front to back.
class BlockReader {
  public:
    explicit BlockReader(int fd) : fd_(fd), block_(64 * 1024) {}
    bool read(uint64_t offset, uint8_t *buffer, size_t n) {
        if (offset < start_ || offset - start_ + n > filled_) {
            if (n > block_.size())
                return pread(fd_, buffer, n, off_t(offset)) == ssize_t(n);
            ssize_t got = pread(fd_, block_.data(), block_.size(), off_t(offset));
            start_ = offset;
            filled_ = got > 0 ? size_t(got) : 0;
            if (n > filled_)
                return false;
        }
        std::memcpy(buffer, block_.data() + (offset - start_), n);
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> block_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

} // namespace

bool inspectOuterFile(const std::string &path, OuterCheck &check) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    check = inspectOuter(uint64_t(st.st_size), [fd](uint64_t offset, uint8_t *buffer, size_t n) {
        return pread(fd, buffer, n, off_t(offset)) == ssize_t(n);
    });
    close(fd);
    return true;
}

bool catPages(uint64_t length, uint32_t outerSize, const ReadAt &read, std::vector<PageSpan> &pages) {
    pages.clear();
    // The module reads 12 bytes a member (id, size, group type) and ends at the end of the file, or where
    // a member ends at the outer size made even (8 bytes short of the container's end).
    const uint64_t stopMark = uint64_t(outerSize) + (outerSize & 1);
    uint64_t p = 12;
    while (p < length) {
        uint8_t header[12];
        if (length - p < 12 || !read(p, header, 12))
            return false;
        const uint32_t size = be32(header + 4);
        if (be32(header) == fourCc("FORM") && be32(header + 8) == fourCc("ILBM"))
            pages.push_back({p, 8 + uint64_t(size)});
        p += 8 + uint64_t(size) + (size & 1);
        if (p == stopMark)
            break;
    }
    return true;
}

IlbmSource::~IlbmSource() {
    dropRoute();
    if (window_)
        kernelUnregister(window_);
    if (view_)
        kernelUnregister(view_);
}

const IlbmModule *IlbmSource::module() const {
    return family_ ? familyModule() : filterModule();
}

const char *IlbmSource::moduleName() const {
    return routedName_ ? routedName_ : window_ ? window_ : wholeName();
}

uint32_t IlbmSource::modulePage(uint32_t page) const {
    return routedName_ ? routedPage_ : window_ ? 1 : page;
}

void IlbmSource::dropRoute() {
    if (routeWindow_)
        kernelUnregister(routeWindow_);
    routeWindow_ = nullptr;
    routedName_ = nullptr;
    routedPage_ = 1;
    family_ = false;
    form_ = fourCc("ILBM");
}

int32_t IlbmSource::describeWith(const IlbmModule *module, const char *name, uint32_t page,
                                 FileInfoRecord &info) {
    if (!module)
        return StatusUnsupported;
    int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    LoadOptions options{page};
    InfoRequest request{handle, &info, &options};
    int32_t status = module->info(&request);
    kernelClose(handle);
    return status;
}

int32_t IlbmSource::describeNamed(const char *name, uint32_t page, FileInfoRecord &info) {
    dropRoute();
    IlbmPageRoute route{};
    if (ilbmRoutePage(name, page, &route) != StatusOk)
        return describeWith(filterModule(), name, page, info);
    form_ = route.form;
    if (route.module == IlbmRouteFamily) {
        family_ = true;
        return describeRouted(name, route, familyModule(), info);
    }
    const int32_t status = describeWith(filterModule(), name, page, info);
    // In a CAT that also holds pages of other kinds the ILBM module counts only its own; the page is read
    // through a window of its FORM.
    if (status == StatusOk && route.container == fourCc("CAT ") && info.pageCount != route.pageCount)
        return describeRouted(name, route, filterModule(), info);
    return status;
}

int32_t IlbmSource::describeRouted(const char *name, const IlbmPageRoute &route, const IlbmModule *module,
                                   FileInfoRecord &info) {
    const bool inCat = route.container == fourCc("CAT ");
    routedName_ = name;
    routedPage_ = route.page;
    if (inCat) {
        // A view of the forgiving read starts where the file does: the offsets are the file's.
        routeWindow_ = kernelRegisterViewAt(path_.c_str(), route.offset, route.length);
        if (!routeWindow_)
            return StatusNoMemory;
        routedName_ = routeWindow_;
        routedPage_ = 1;
    }
    const int32_t status = describeWith(module, routedName_, routedPage_, info);
    if (status == StatusOk) {
        info.format = inCat ? FormatIlbmCat : FormatIlbm;
        info.page = route.page;
        info.pageCount = route.pageCount;
    }
    return status;
}

bool IlbmSource::readWithFamily(FileInfoRecord &info) {
    if (family_ || !familyModule())
        return false;
    const char *name = moduleName();
    uint32_t page = modulePage(info.page);
    IlbmPageRoute route{};
    // Only ByteRun1 bodies: the family module reads their runs as one stream across rows.
    if (ilbmRoutePage(name, page, &route) != StatusOk || route.compression != 1)
        return false;
    if (!routedName_) {
        if (route.container == fourCc("CAT ")) {
            routeWindow_ = kernelRegisterViewAt(path_.c_str(), route.offset, route.length);
            if (!routeWindow_)
                return false;
            name = routeWindow_;
            page = 1;
        }
        routedName_ = name;
        routedPage_ = page;
    }
    family_ = true;
    FileInfoRecord again{};
    if (describeWith(familyModule(), name, page, again) != StatusOk) {
        family_ = false;
        return false;
    }
    again.format = info.format;
    again.page = info.page;
    again.pageCount = info.pageCount;
    info = again;
    return true;
}

int32_t IlbmSource::describe(uint32_t page, FileInfoRecord &info) {
    if (!pages_.empty())
        return describeWalked(page, info);
    if (decided_)
        return describeNamed(wholeName(), page, info);
    decided_ = true;
    firstStatus_ = describeFirst(page, info);
    firstInfo_ = info;
    return firstStatus_;
}

int32_t IlbmSource::describeFirst(uint32_t page, FileInfoRecord &info) {
    int32_t status = describeNamed(path_.c_str(), page, info);
    OuterCheck check;
    // The family module reads a page without looking at the outer size, which the ILBM module's pages
    // (and the warning) need all the same.
    if ((status != StatusBadFormat && !family_) || !inspectOuterFile(path_, check) || check.sizeMatches)
        return status;
    if (check.interrupted) {
        interrupted_ = true;
        reportWarning(path_,
                      "an edit was interrupted (the outer size is still 0xFFFFFFFF); reading the whole "
                      "pages that are left, pages may be lost");
    }
    if (!check.viewLength)
        return status;
    view_ = kernelRegisterView(path_.c_str(), check.viewLength);
    if (!view_)
        return status;
    viewLength_ = check.viewLength;
    if (!check.interrupted) {
        int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
        reportWarning(path_, "outer size does not match the file (" +
                                 std::to_string(check.length - check.viewLength) +
                                 " bytes after the last chunk, outer size off by " + std::to_string(off) +
                                 "); reading the chunks that are there");
    }
    return describeNamed(view_, page, info);
}

bool IlbmSource::walkPages() {
    if (walkTried_)
        return !pages_.empty();
    walkTried_ = true;
    if (!decided_ || (firstStatus_ != StatusOk && !(interrupted_ && view_)))
        return false;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::vector<PageSpan> pages;
    bool walked = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The module reads a view's outer size as its length - 8.
        const uint64_t end = view_ ? viewLength_ : uint64_t(st.st_size);
        BlockReader reader(fd);
        uint8_t head[12];
        if (uint64_t(st.st_size) >= end && end >= 12 && reader.read(0, head, 12) &&
            be32(head) == fourCc("CAT "))
            walked = catPages(
                end, view_ ? uint32_t(end - 8) : be32(head + 4),
                [&reader](uint64_t offset, uint8_t *buffer, size_t n) {
                    return reader.read(offset, buffer, n);
                },
                pages);
        // A last page that runs past the end has no window; it is asked for by number.
        for (PageSpan &page : pages)
            if (page.start + page.length > end)
                page.length = 0;
    }
    close(fd);
    if (!walked || pages.empty() ||
        (firstStatus_ == StatusOk &&
         (firstInfo_.format != FormatIlbmCat || firstInfo_.pageCount != pages.size())))
        return false;
    pages_ = std::move(pages);
    return true;
}

bool IlbmSource::describeOrReport(uint32_t page, FileInfoRecord &info, bool walk) {
    if (!filterModule())
        return false;
    int32_t status = describe(page, info);
    const bool walked = walk && walkPages();
    if (status == StatusOk || walked)
        return true;
    reportFailure(status);
    return false;
}

void IlbmSource::closeWindow() {
    dropRoute();
    if (window_)
        kernelUnregister(window_);
    window_ = nullptr;
}

bool IlbmSource::leaveWindow() {
    if (!window_)
        return false;
    const bool family = family_;
    closeWindow();
    // The family module is asked for the page by the route of the whole file.
    IlbmPageRoute route{};
    if (family && ilbmRoutePage(wholeName(), windowPage_, &route) == StatusOk &&
        route.module == IlbmRouteFamily) {
        FileInfoRecord info{};
        family_ = true;
        form_ = route.form;
        (void)describeRouted(wholeName(), route, familyModule(), info);
    }
    return true;
}

int32_t IlbmSource::describeWalked(uint32_t page, FileInfoRecord &info) {
    const uint32_t count = pageCount();
    const uint32_t p = page == 0 ? 1 : std::min(page, count);
    if (p != windowPage_) {
        closeWindow();
        windowPage_ = p;
        const PageSpan &span = pages_[p - 1];
        if (span.length)
            window_ = kernelRegisterViewAt(path_.c_str(), span.start, span.length);
    }
    if (window_) {
        int32_t status = describeNamed(window_, 1, info);
        if (status == StatusOk) {
            // The window reads as a single picture; the page is the walk's.
            info.format = FormatIlbmCat;
            info.page = p;
            info.pageCount = count;
            return status;
        }
        // Its chunks may go on past its FORM, where the module reads them when asked by number.
        closeWindow();
    }
    return describeNamed(wholeName(), page, info);
}

void IlbmSource::reportFailure(int32_t status, const std::string &extra) const {
    std::string hint;
    OuterCheck check;
    if (interrupted_ && !view_) {
        hint = "no whole page is left";
    } else if (status == StatusBadFormat && !view_ && inspectOuterFile(path_, check)) {
        if (check.kind == OuterKind::Form && check.type != fourCc("ILBM"))
            hint = "it is a FORM of type '" + fourCcText(check.type) + "'";
        else if ((check.kind == OuterKind::Form || check.kind == OuterKind::Cat) &&
                 uint64_t(check.storedSize) + 8 > check.length) {
            uint64_t missing = uint64_t(check.storedSize) + 8 - check.length;
            hint = "the file is cut short: its outer size asks for " + std::to_string(missing) +
                   (missing == 1 ? " byte" : " bytes") + " more than there are";
        }
    }
    reportStatus(path_, status, hint.empty() ? extra : extra.empty() ? hint : hint + "; " + extra);
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isIffFile(const std::string &path) {
    OuterCheck check;
    return inspectOuterFile(path, check) && check.kind != OuterKind::NotIff;
}

bool checkEditable(const std::string &path) {
    OuterCheck check;
    if (!inspectOuterFile(path, check) || check.kind == OuterKind::NotIff || check.sizeMatches)
        return true;
    if (check.interrupted) {
        reportError(path, "an edit of this file was interrupted (the outer size is still 0xFFFFFFFF), and "
                          "pages may be lost; extract the whole pages that are left and join them into a new "
                          "file instead");
        return false;
    }
    int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
    reportError(path, "outer size does not match the file (outer size off by " + std::to_string(off) +
                          "); editing it in place would pull the stray bytes into the container. Extract its "
                          "pages and join them into a new file instead");
    return false;
}

} // namespace cli
