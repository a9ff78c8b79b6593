// SPDX-License-Identifier: MIT
// The ILBM source: a file described and loaded through the module, read again through a kernel view
// when its outer size is off; and the outer-size check that edits make first.
#include "ilbm_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "image.h"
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

// "N bytes after the last chunk, outer size M bytes too large" (or too small).
std::string outerMismatchText(const OuterCheck &check) {
    const uint64_t declared = uint64_t(check.storedSize) + 8;
    return countText(check.length - check.viewLength, "byte") + " after the last chunk, outer size " +
           (declared > check.length ? countText(declared - check.length, "byte") + " too large"
                                    : countText(check.length - declared, "byte") + " too small");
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
    // A FORM of another type is not read again through a view: bytes past the end are missing.
    if (!helpable && check.kind == OuterKind::Form && uint64_t(check.storedSize) + 8 > length)
        check.missing = uint64_t(check.storedSize) + 8 - length;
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
    // Bytes that are missing, when the forgiving read cannot help: the file is cut short.
    if (!check.viewLength && !check.interrupted && uint64_t(check.storedSize) + 8 > length)
        check.missing = uint64_t(check.storedSize) + 8 - length;
    if (!check.viewLength && !check.interrupted && check.kind == OuterKind::Cat) {
        check.viewLength = kernelCutShortLength(length, readAt, &reader);
        check.cutShort = check.viewLength != 0;
        uint8_t member[8];
        // What the cut member's own size asks for, when its header is there.
        if (check.cutShort && length - check.viewLength >= 8 && read(check.viewLength, member, 8))
            check.missing = check.viewLength + 8 + be32(member + 4) - length;
    }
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
    compression_ = -1;
    refused_ = false;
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
    compression_ = int(route.compression);
    if (route.module == IlbmRouteNone) {
        // Refused before either module sees it; the ILBM module alone would read it as ByteRun1.
        refused_ = true;
        refusedPage_ = route.container == fourCc("CAT ") ? route.page : 0;
        refusedForm_ = route.form;
        return StatusUnsupported;
    }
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

namespace {

// Whether a chunk of the FORM at the start of the file (length bytes) claims data past its end.
bool chunkRunsPastEnd(const std::string &path, uint64_t length) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool past = false;
    for (uint64_t p = 12; p + 8 <= length;) {
        uint8_t head[8];
        if (pread(fd, head, 8, off_t(p)) != 8)
            break;
        const uint64_t end = p + 8 + be32(head + 4);
        if (end > length) {
            past = true;
            break;
        }
        p = end + (end & 1);
    }
    close(fd);
    return past;
}

} // namespace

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
    // A single picture the family module would read with its rows past the end zero-filled is cut short
    // as any other, when a chunk of it runs past the end (an outer size merely too large is not).
    if (family_ && status == StatusOk && check.kind == OuterKind::Form && check.missing &&
        !check.viewLength && chunkRunsPastEnd(path_, check.length))
        return StatusBadFormat;
    if (!check.viewLength)
        return status;
    view_ = kernelRegisterView(path_.c_str(), check.viewLength);
    if (!view_)
        return status;
    viewLength_ = check.viewLength;
    if (!check.interrupted)
        reportWarning(path_, "outer size does not match the file (" + outerMismatchText(check) +
                                 "); reading the chunks that are there");
    if (check.cutShort) {
        // The pages of the view, as the router counts them: the cut one comes next.
        IlbmPageRoute whole{};
        const uint32_t before = ilbmRoutePage(view_, UINT32_MAX, &whole) == StatusOk ? whole.pageCount : 0;
        cutPage_ = before + 1;
        reportError(path_, "page " + std::to_string(cutPage_) + " is cut short (" +
                               countText(check.missing, "byte") + " missing) and is lost; reading the " +
                               (before == 1 ? std::string("whole page") : countText(before, "whole page")) +
                               " before it");
    }
    return describeNamed(view_, page, info);
}

bool IlbmSource::walkPages() {
    if (walkTried_)
        return !pages_.empty();
    walkTried_ = true;
    if (!decided_ || (firstStatus_ != StatusOk && !(pagesLost() && view_)))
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
    const int compression = compression_;
    closeWindow();
    compression_ = compression;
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
    if (refused_) {
        const bool pbm = refusedForm_ == fourCc("PBM ");
        reportError(path_, (refusedPage_ ? "page " + std::to_string(refusedPage_) + ": " : std::string()) +
                               "compression " + std::to_string(compression_) + " is not supported (" +
                               (pbm ? "a PBM picture is stored with compression 0 or 1"
                                    : "an ILBM picture is stored with compression 0, 1 or 2") +
                               ")");
        return;
    }
    std::string hint;
    OuterCheck check;
    if (interrupted_ && !view_) {
        hint = "no whole page is left";
    } else if (!view_ && status != StatusNoMemory) {
        const std::string plain = unreadableText(path_);
        if (!plain.empty()) {
            reportError(path_, extra.empty() ? plain : plain + "; " + extra);
            return;
        }
        if (status == StatusBadFormat && inspectOuterFile(path_, check) && check.kind == OuterKind::Form &&
            check.type != fourCc("ILBM"))
            hint = "it is a FORM of type '" + fourCcText(check.type) + "'";
    }
    reportStatus(path_, status, hint.empty() ? extra : extra.empty() ? hint : hint + "; " + extra);
}

std::string unreadableText(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode))
        return "is a directory, not a picture file";
    OuterCheck check;
    if (inspectOuterFile(path, check) && check.missing &&
        (check.kind == OuterKind::Form || check.kind == OuterKind::Cat))
        return "the file is cut short: " + countText(check.missing, "byte") +
               " missing (its outer size asks for " + countText(uint64_t(check.storedSize) + 8, "byte") +
               ", the file has " + std::to_string(check.length) + ")";
    uint8_t head[12] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : pread(fd, head, sizeof head, 0);
    if (fd >= 0)
        close(fd);
    // A group chunk that ends inside its own header.
    if (got >= 4 && got < 12 &&
        (be32(head) == fourCc("FORM") || be32(head) == fourCc("CAT ") || be32(head) == fourCc("LIST")))
        return "the file is cut short: it ends inside the IFF header, after " +
               countText(uint64_t(got), "byte");
    switch (sniffContent(path)) {
    case ContentKind::Png:
        return "a PNG picture, not an ILBM file";
    case ContentKind::Pnm:
        return std::string("a P") +
               (head[1] == '1' || head[1] == '4'   ? "BM"
                : head[1] == '2' || head[1] == '5' ? "GM"
                                                   : "PM") +
               " image, not an ILBM file";
    case ContentKind::Pam:
        return "a PAM image, not an ILBM file";
    default:
        return {};
    }
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isIffFile(const std::string &path) {
    OuterCheck check;
    return inspectOuterFile(path, check) && check.kind != OuterKind::NotIff;
}

bool checkEditable(const std::string &path, const std::string &given) {
    const std::string &shown = given.empty() ? path : given;
    OuterCheck check;
    if (!inspectOuterFile(path, check) || check.kind == OuterKind::NotIff || check.sizeMatches)
        return true;
    // The whole pages are read by extract, with the forgiving read, and join makes a file of them.
    const std::string rebuild = "'ilbm extract " + shown +
                                " DIR' writes its whole pages, and 'ilbm join NEW.iff " +
                                "DIR/page-*.png' makes a new file of them";
    if (check.interrupted) {
        reportError(shown, "an edit of this file was interrupted (the outer size is still 0xFFFFFFFF), and "
                           "pages may be lost; " +
                               rebuild);
        return false;
    }
    if (check.missing) {
        reportError(shown, "the file is cut short (" + countText(check.missing, "byte") + " missing)" +
                               (check.kind == OuterKind::Cat && check.viewLength
                                    ? "; " + rebuild
                                    : ", with no whole page to salvage"));
        return false;
    }
    const uint64_t declared = uint64_t(check.storedSize) + 8;
    const std::string off = declared > check.length
                                ? countText(declared - check.length, "byte") + " too large"
                                : countText(check.length - declared, "byte") + " too small";
    reportError(shown,
                "outer size does not match the file (outer size " + off +
                    "); editing it in place would pull the stray bytes into the container. " +
                    (check.kind == OuterKind::Cat
                         ? "Instead, " + rebuild
                         : "'ilbm convert " + shown + " NEW.iff' writes a copy with the outer size right"));
    return false;
}

} // namespace cli
