// SPDX-License-Identifier: MIT
// The ILBM source: a file described and loaded through the module, forgiving an outer size that is off.
#ifndef ILBM_CLI_ILBM_SOURCE_H
#define ILBM_CLI_ILBM_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"

namespace cli {

enum class OuterKind { NotIff, Form, Cat, List };

// What the first 12 bytes and the length of a file say about its outer chunk.
struct OuterCheck {
    OuterKind kind = OuterKind::NotIff;
    uint32_t type = 0;       // group type (bytes 8 to 11)
    uint32_t storedSize = 0; // bytes 4 to 7
    uint64_t length = 0;     // file length
    bool sizeMatches = false;
    // A CAT whose outer size is still the mark an in-place edit stores while it moves pages.
    bool interrupted = false;
    // A CAT cut short inside a member: the view holds the whole members before it.
    bool cutShort = false;
    // Bytes the outer size (or, for a CAT cut short, the cut member's own size) asks for beyond the end.
    uint64_t missing = 0;
    // The forgiving view: where the last chunk lying wholly inside the file ends; 0 when the file
    // cannot be helped (not FORM ILBM or CAT, a FORM cut short inside a chunk, or no whole chunk at all;
    // for an interrupted edit or a CAT cut short, no whole member).
    uint64_t viewLength = 0;
};

// Reads n bytes at offset into buffer; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, uint8_t *buffer, size_t n)>;

// Walks the chunks (of a FORM) or members (of a CAT) from offset 12. Pure apart from read.
OuterCheck inspectOuter(uint64_t length, const ReadAt &read);
// The same for a file on disk; false when it cannot be read at all.
bool inspectOuterFile(const std::string &path, OuterCheck &check);

// A page of a CAT: where its FORM starts, and its header and size (without a pad byte) in bytes.
struct PageSpan {
    uint64_t start = 0;
    uint64_t length = 0;
};
// The pages (FORM ILBM members) of a CAT of length bytes whose outer size reads as outerSize, found as
// the module's own walk over the members finds them; false where that walk fails.
bool catPages(uint64_t length, uint32_t outerSize, const ReadAt &read, std::vector<PageSpan> &pages);

constexpr uint32_t fourCc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
std::string fourCcText(uint32_t id);

// An ILBM file opened for describing and loading. When the module refuses a file whose outer size is
// off, or a CAT an edit left unfinished, the file is read again through a kernel view holding only the
// chunks that are there.
class IlbmSource {
  public:
    explicit IlbmSource(std::string path) : path_(std::move(path)) {}
    ~IlbmSource();
    IlbmSource(const IlbmSource &) = delete;
    IlbmSource &operator=(const IlbmSource &) = delete;

    // Describes a page (0 and 1 both mean page 1; beyond the count, the last page). The first call
    // decides on the view and prints its warning; failures come back as the module's status, not
    // reported. After walkPages, each page is read through its window.
    int32_t describe(uint32_t page, FileInfoRecord &info);
    // Walks the members of a CAT once, after the first describe, so that each page is then described and
    // loaded through a kernel window of its FORM's bytes: one pass over the members instead of a walk
    // from the start for each page. A page the module cannot read through its window (its chunks or rows
    // reach past its FORM) is asked for by number, so that every answer is the module's own. False
    // (every page is then asked for by number) for a single picture, a file the module refused, or a
    // walk that does not find the pages the module counted.
    bool walkPages();
    // Describes page into info and, with walk, walks the pages (walkPages). False, once the failure is
    // reported, when the module is not there, or the page cannot be described and no walk found the pages.
    bool describeOrReport(uint32_t page, FileInfoRecord &info, bool walk = false);
    // The pages: those walkPages found, or else the count info (page 1's description) gives.
    uint32_t pagesFound(const FileInfoRecord &info) const {
        return pages_.empty() ? info.pageCount : pageCount();
    }
    // Pages found by walkPages.
    uint32_t pageCount() const { return uint32_t(pages_.size()); }
    // The module, the name and the page number to hand to it for the page described last: the family
    // module when the page's route says so (a page of a CAT through a window of its FORM, as page 1; an
    // ANIM whole, with the frame as page), else the ILBM module.
    const IlbmModule *module() const;
    const char *moduleName() const;
    uint32_t modulePage(uint32_t page) const;
    // The FORM type of the page described last ('ANIM' for the frames of an animation).
    uint32_t form() const { return form_; }
    // Whether the family module reads the page described last.
    bool readByFamily() const { return family_; }
    // Stops reading the page described last through its window (a load that failed there is tried again
    // on the whole file); false when it was not read through one.
    bool leaveWindow();
    // Hands the page described last, a ByteRun1 body the ILBM module failed to load, to the family module
    // (which knows runs that cross row ends) and describes it there into info; false when the family
    // module already read it, the body is not ByteRun1, or the family module cannot describe it.
    bool readWithFamily(FileInfoRecord &info);
    const std::string &path() const { return path_; }
    // Set by the first describe for a CAT an edit left unfinished.
    bool interrupted() const { return interrupted_; }
    // Set by the first describe for a CAT an edit left unfinished or cut short inside a page: pages are
    // or may be lost, and the commands that read it exit with 1 once they have read what is left.
    bool pagesLost() const { return interrupted_ || cutPage_ != 0; }
    // The BMHD compression of the page described last; -1 when its chunks did not say.
    int compression() const { return compression_; }
    // Reports a failed describe or load: the status line, with a word on the cause when the file shows it
    // (a FORM of another type, a file cut short).
    void reportFailure(int32_t status, const std::string &extra = {}) const;

  private:
    int32_t describeNamed(const char *name, uint32_t page, FileInfoRecord &info);
    int32_t describeRouted(const char *name, const IlbmPageRoute &route, const IlbmModule *module,
                           FileInfoRecord &info);
    int32_t describeWith(const IlbmModule *module, const char *name, uint32_t page, FileInfoRecord &info);
    void dropRoute();
    void closeWindow();
    int32_t describeFirst(uint32_t page, FileInfoRecord &info);
    int32_t describeWalked(uint32_t page, FileInfoRecord &info);
    const char *wholeName() const { return view_ ? view_ : path_.c_str(); }
    std::string path_;
    const char *view_ = nullptr;
    uint64_t viewLength_ = 0;
    bool decided_ = false;
    bool interrupted_ = false;
    int32_t firstStatus_ = StatusOk; // what the first describe gave
    FileInfoRecord firstInfo_{};
    bool walkTried_ = false;
    std::vector<PageSpan> pages_;  // once walked
    const char *window_ = nullptr; // the window of windowPage_, while it is read through one
    uint32_t windowPage_ = 0;
    // The page described last, as its route gave it.
    uint32_t form_ = fourCc("ILBM");
    bool family_ = false;               // read by the family module
    const char *routedName_ = nullptr;  // the name it is read by when not the ILBM module's usual one
    const char *routeWindow_ = nullptr; // a window of its FORM in a CAT, registered for it
    uint32_t routedPage_ = 1;
    int compression_ = -1;
    // The page described last was refused by its route (a compression no module reads).
    bool refused_ = false;
    uint32_t refusedPage_ = 0; // its page in a CAT; 0 for a single picture
    uint32_t refusedForm_ = 0;
    uint32_t cutPage_ = 0; // the page a CAT is cut short in; 0 when it is not
};

// Refuses (reporting why) a file that an edit must not touch: an IFF file whose outer size is not its
// length - 8. Missing files and non-IFF files pass, for the module to judge. The messages name the file
// as given, when it is.
bool checkEditable(const std::string &path, const std::string &given = {});

// Why a file the tool cannot read as a picture is not one, when that is plain without the module: a
// directory, a file cut short, a picture of another format. Empty otherwise.
std::string unreadableText(const std::string &path);

// True when the file exists and is an IFF file (FORM, CAT or LIST).
bool isIffFile(const std::string &path);
bool fileExists(const std::string &path);

} // namespace cli

#endif
