// SPDX-License-Identifier: MIT
// Tests of the GdkPixbuf loader: the tool's pixels for ILBM pages, the family module's for the other kinds,
// whole or in pieces; alpha; errors, not crashes; thumbnails.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "family_fixtures.h"
#include "outer_size.h"
#include "testutil.h"

namespace {

using testutil::bmhd;
using testutil::Bytes;
using testutil::camg;
using testutil::cat;
using testutil::chunk;
using testutil::form;
using testutil::TempDir;
namespace fs = std::filesystem;

// Run directly (not from CTest), the binary still finds the loader through the cache this build writes.
const bool cacheChosen = [] { return setenv("GDK_PIXBUF_MODULE_FILE", ILBM_PIXBUF_CACHE, 0) == 0; }();

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Shell {
    int status = -1;
    std::string errors; // standard error
};

Shell shell(const std::string &command) {
    Shell r;
    FILE *pipe = popen(("( " + command + " ) 2>&1 >/dev/null").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.errors.append(buffer, n);
    int st = pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const std::string tool = ILBM_TOOL;

struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned channels = 0;
    std::vector<uint8_t> pixels;
};

// A P6 PPM or a P7 PAM of maxval 255, as the tool writes them.
bool readNetpbm(const std::string &path, Raster &r) {
    Bytes data = testutil::readFile(path);
    std::istringstream in(data);
    std::string magic;
    in >> magic;
    unsigned maxval = 0;
    if (magic == "P6") {
        in >> r.width >> r.height >> maxval;
        r.channels = 3;
        in.get();
    } else if (magic == "P7") {
        std::string key;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH")
                in >> r.width;
            else if (key == "HEIGHT")
                in >> r.height;
            else if (key == "DEPTH")
                in >> r.channels;
            else if (key == "MAXVAL")
                in >> maxval;
            else
                in >> key;
        }
        in.get();
    } else {
        return false;
    }
    if (!in || maxval != 255)
        return false;
    size_t start = size_t(in.tellg());
    size_t need = size_t(r.width) * r.height * r.channels;
    if (data.size() - start != need)
        return false;
    r.pixels.assign(data.begin() + std::ptrdiff_t(start), data.end());
    return true;
}

// The tool's verdict on a file: its RGB pixels (PPM) and, for pictures with alpha, its RGBA pixels (PAM).
struct ToolDecode {
    bool ok = false;
    std::string error; // the error line without "ilbm: FILE: "
    Raster rgb;
};

ToolDecode toolDecode(const std::string &path, const std::string &output) {
    ToolDecode t;
    Shell r = shell(quote(tool) + " convert " + quote(path) + " " + quote(output));
    if (r.status != 0) {
        std::istringstream lines(r.errors);
        std::string line;
        const std::string prefix = "ilbm: " + path + ": ";
        while (std::getline(lines, line))
            if (line.rfind(prefix, 0) == 0 && line.find(": warning: ") == std::string::npos)
                t.error = line.substr(prefix.size());
        return t;
    }
    t.ok = readNetpbm(output, t.rgb);
    return t;
}

// The bytes start as the loader's signatures claim: a FORM of a picture type or an ANIM, or a CAT.
bool ilbmSignature(const Bytes &b) {
    if (b.size() >= 12 && b.compare(0, 4, "FORM") == 0)
        for (const char *type : {"ILBM", "PBM ", "ACBM", "RGB8", "RGBN", "DEEP", "ANIM"})
            if (b.compare(8, 4, type) == 0)
                return true;
    return b.size() >= 4 && b.compare(0, 4, "CAT ") == 0;
}

bool endsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

Raster fromPixbuf(GdkPixbuf *pixbuf) {
    Raster r;
    r.width = uint32_t(gdk_pixbuf_get_width(pixbuf));
    r.height = uint32_t(gdk_pixbuf_get_height(pixbuf));
    r.channels = unsigned(gdk_pixbuf_get_n_channels(pixbuf));
    const guchar *p = gdk_pixbuf_read_pixels(pixbuf);
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    for (uint32_t y = 0; y < r.height; ++y)
        r.pixels.insert(r.pixels.end(), p + y * stride, p + y * stride + size_t(r.width) * r.channels);
    return r;
}

Raster dropAlpha(const Raster &in) {
    if (in.channels != 4)
        return in;
    Raster out{in.width, in.height, 3, {}};
    for (size_t i = 0; i < in.pixels.size(); i += 4)
        out.pixels.insert(out.pixels.end(), in.pixels.begin() + std::ptrdiff_t(i),
                          in.pixels.begin() + std::ptrdiff_t(i + 3));
    return out;
}

// The first pixel where two rasters differ, or "" when they are the same.
std::string difference(const Raster &got, const Raster &want) {
    if (got.width != want.width || got.height != want.height || got.channels != want.channels)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + "x" +
               std::to_string(got.channels) + ", expected " + std::to_string(want.width) + "x" +
               std::to_string(want.height) + "x" + std::to_string(want.channels);
    for (size_t i = 0; i < got.pixels.size(); ++i)
        if (got.pixels[i] != want.pixels[i]) {
            size_t pixel = i / got.channels;
            return "pixel (" + std::to_string(pixel % got.width) + ", " + std::to_string(pixel / got.width) +
                   ") channel " + std::to_string(i % got.channels) + " is " + std::to_string(got.pixels[i]) +
                   ", expected " + std::to_string(want.pixels[i]);
        }
    return "";
}

// One load through gdk-pixbuf: the pixbuf or the error, the format that took the data, and the callbacks
// seen.
struct Loaded {
    GdkPixbuf *pixbuf = nullptr;
    GError *error = nullptr;
    std::string format;
    int prepared = 0;
    std::vector<std::pair<int, int>> sizesAnnounced; // by size-prepared
    std::vector<bool> rowsUpdated;
    int infoWidth = -1, infoHeight = -1; // from gdk_pixbuf_get_file_info
    Loaded() = default;
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded() {
        if (pixbuf)
            g_object_unref(pixbuf);
        g_clear_error(&error);
    }
    std::string message() const { return error ? error->message : "no error"; }
};

// gdk_pixbuf_new_from_file; the format is what gdk_pixbuf_get_file_info names, which it can only do for a
// file whose size a loader reported (so not for a refused one).
void loadWhole(const std::string &path, Loaded &out) {
    out.pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &out.error);
    int w = 0, h = 0;
    if (GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &w, &h)) {
        gchar *name = gdk_pixbuf_format_get_name(format);
        out.format = name;
        g_free(name);
        out.infoWidth = w;
        out.infoHeight = h;
    }
}

void onPrepared(GdkPixbufLoader *, gpointer data) {
    ++static_cast<Loaded *>(data)->prepared;
}

void onSizePrepared(GdkPixbufLoader *, gint width, gint height, gpointer data) {
    static_cast<Loaded *>(data)->sizesAnnounced.emplace_back(width, height);
}

void onUpdated(GdkPixbufLoader *, gint, gint y, gint, gint height, gpointer data) {
    auto &rows = static_cast<Loaded *>(data)->rowsUpdated;
    for (gint r = std::max(y, 0); r < y + height; ++r) {
        if (size_t(r) >= rows.size())
            rows.resize(size_t(r) + 1, false);
        rows[size_t(r)] = true;
    }
}

// The incremental path: a GdkPixbufLoader (the format found from the bytes, or the one named) fed in pieces;
// with a size, the host asks for the picture at that size when the loader announces its own.
void loadPieces(const Bytes &data, size_t piece, Loaded &out, const char *type = nullptr, int askedSide = 0) {
    GdkPixbufLoader *loader =
        type ? gdk_pixbuf_loader_new_with_type(type, &out.error) : gdk_pixbuf_loader_new();
    if (!loader)
        return;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &out);
    if (askedSide)
        gdk_pixbuf_loader_set_size(loader, askedSide, askedSide);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(onPrepared), &out);
    g_signal_connect(loader, "area-updated", G_CALLBACK(onUpdated), &out);
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(data.data() + at), n,
                                     &out.error);
    }
    ok = gdk_pixbuf_loader_close(loader, ok ? &out.error : nullptr) && ok;
    if (GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader)) {
        gchar *name = gdk_pixbuf_format_get_name(format);
        out.format = name;
        g_free(name);
    }
    if (ok && gdk_pixbuf_loader_get_pixbuf(loader))
        out.pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
}

// ---- Pictures to compare ----

// A PPM of width x height with at most `colours` distinct colours (more than 256: a smooth gradient).
void writePattern(const std::string &path, uint32_t width, uint32_t height, unsigned colours) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (colours > 256) {
                ppm += char(x * 255 / (width - 1));
                ppm += char(y * 255 / (height - 1));
                ppm += char((x + y) * 3);
            } else {
                unsigned i = (x * 5 + y * 3 + (x * y) / 7) % colours;
                ppm += char(i * 37);
                ppm += char(i * 91 + 17);
                ppm += char(255 - i * 13);
            }
        }
    testutil::writeFile(path, ppm);
}

enum class Variant { AsIs, TrailingJunk, OuterSizeShort, OuterSizeLong };

// A picture of the project's own (a sample, or one made here) or of the shared corpus, possibly altered.
struct Picture {
    std::string name;
    std::string path; // an existing file; empty for one made by `make`
    std::string (*make)(const TempDir &dir, int arg) = nullptr;
    int arg = 0;
    Variant variant = Variant::AsIs;
    bool toolDecodes = true; // false: files that may well be refused
};

std::ostream &operator<<(std::ostream &os, const Picture &p) {
    return os << p.name;
}

constexpr int rawFlag = 0x100;

// The tool's own ILBM of a pattern of the depth in arg (ByteRun1, or raw with rawFlag).
std::string makeWithTool(const TempDir &dir, int arg) {
    const int depth = arg & 0xFF;
    const std::string ppm = dir.file("pattern.ppm"), iff = dir.file("made.iff");
    writePattern(ppm, 37, 13, depth == 24 ? 1000u : 1u << depth);
    Shell r = shell(quote(tool) + " convert " + (arg & rawFlag ? "--raw " : "") + "--depth " +
                    std::to_string(depth) + " " + quote(ppm) + " " + quote(iff));
    return r.status == 0 ? iff : "";
}

// A multi-page file of two pages made by the tool; page 1 is a palette picture, page 2 a 24-bit one.
std::string makeCat(const TempDir &dir, int) {
    const std::string a = dir.file("a.ppm"), b = dir.file("b.ppm"), iff = dir.file("book.iff");
    writePattern(a, 29, 9, 12);
    writePattern(b, 17, 21, 1000);
    Shell r = shell(quote(tool) + " join " + quote(iff) + " " + quote(a) + " " + quote(b));
    return r.status == 0 ? iff : "";
}

// Pictures written by netpbm's ppmtoilbm, a peer writer: HAM6, HAM8 and 24 planes.
std::string makeNetpbm(const TempDir &dir, int kind) {
    if (!testutil::haveCommand("ppmtoilbm"))
        return "";
    static const char *const options[] = {"-ham6", "-ham8", "-24force"};
    const std::string ppm = dir.file("peer.ppm"), iff = dir.file("peer.iff");
    writePattern(ppm, 160, 96, 1000);
    Shell r = shell("ppmtoilbm " + std::string(options[kind]) + " " + quote(ppm) + " > " + quote(iff));
    return r.status == 0 ? iff : "";
}

// ---- Pictures of the other kinds, built here ----

Bytes repeat(const Bytes &s, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// A picture of w x h codes of planes bits: the pixel function the builders share.
uint32_t code(uint32_t x, uint32_t y, uint32_t planes) {
    return (x * 7 + y * 3 + x * y) & ((1u << planes) - 1);
}

// Plane rows (and the mask plane row: every third pixel transparent) of a picture of codes.
std::vector<Bytes> codeRows(uint32_t w, uint32_t h, uint32_t planes, bool mask = false) {
    return familytest::planarRows(
        w, h, planes, [planes](uint32_t x, uint32_t y) { return code(x, y, planes); },
        mask ? familytest::PixelFn([](uint32_t x, uint32_t y) { return (x + y) % 3 != 0; }) : nullptr);
}

Bytes palette(uint32_t colours) {
    return familytest::cmapOf(familytest::coloursOf(colours));
}

// An ILBM page: planes of codes, each plane row packed on its own when packed.
Bytes ilbmPage(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, bool packed, const Bytes &extra,
               uint32_t colours) {
    const std::vector<Bytes> rows = codeRows(w, h, planes, masking == 1);
    const Bytes body =
        packed ? familytest::packedRows(rows, ilbm::planeRowBytesFor(w)) : familytest::joined(rows);
    return form(familytest::bmhdWith(w, h, planes, masking, packed ? 1 : 0, 2) + palette(colours) + extra +
                chunk("BODY", body));
}

Bytes pbmPage(bool packed, uint16_t w = 21, uint16_t h = 6) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < (w + 1u) / 2 * 2; ++x) // rows of even length
            row.push_back(char(code(x, y, 8)));
        rows.push_back(row);
    }
    const Bytes body = packed ? familytest::packedRows(rows) : familytest::joined(rows);
    return form(familytest::bmhdWith(w, h, 8, 0, packed ? 1 : 0) + palette(256) + chunk("BODY", body),
                "PBM ");
}

Bytes acbmPage() {
    const uint16_t w = 20, h = 5;
    const uint8_t planes = 4;
    const uint32_t prb = ilbm::planeRowBytesFor(w);
    const std::vector<Bytes> rows = codeRows(w, h, planes);
    Bytes abit;
    for (uint32_t p = 0; p < planes; ++p)
        for (const Bytes &row : rows)
            abit += row.substr(size_t(p) * prb, prb);
    return form(familytest::bmhdWith(w, h, planes, 0, 0) + palette(16) + chunk("ABIT", abit), "ACBM");
}

// RGB8 (a record: red, green, blue, count) or RGBN (a word: 4 bits each, the count in the low 3 bits):
// runs of 1 to 7 pixels, across rows.
Bytes trueColourPage(bool rgb8) {
    const uint16_t w = 13, h = 5;
    const uint32_t total = uint32_t(w) * h;
    Bytes body;
    for (uint32_t at = 0, run = 1; at < total; run = run % 7 + 1) {
        const uint32_t n = std::min(run, total - at);
        const uint8_t r = uint8_t(at * 19), g = uint8_t(at * 7 + 40), b = uint8_t(255 - at * 3);
        if (rgb8)
            body += Bytes{char(r), char(g), char(b), char(n)};
        else
            body += testutil::be16(uint16_t((r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | n));
        at += n;
    }
    return form(bmhd(w, h, rgb8 ? 25 : 13, 0, 4) + chunk("BODY", body), rgb8 ? "RGB8" : "RGBN");
}

// DEEP of red, green, blue and alpha elements, raw.
Bytes deepPage() {
    const uint16_t w = 9, h = 4;
    Bytes dpel = testutil::be32(4);
    for (uint16_t type : {1, 2, 3, 4})
        dpel += testutil::be16(type) + testutil::be16(8);
    Bytes body;
    for (uint32_t i = 0; i < uint32_t(w) * h; ++i)
        body += Bytes{char(i * 5), char(i * 11), char(200 - i), char(i % 3 ? 255 : 0)};
    return form(chunk("DGBL", testutil::be16(w) + testutil::be16(h) + testutil::be16(0) + Bytes{'\1', '\1'}) +
                    chunk("DPEL", dpel) +
                    chunk("DLOC", testutil::be16(w) + testutil::be16(h) + testutil::be32(0)) +
                    chunk("DBOD", body),
                "DEEP");
}

// An ANIM: its first frame whole, then a frame whose delta (operation 5) changes nothing.
Bytes animFile() {
    const Bytes delta =
        form(chunk("ANHD", Bytes{'\5', '\0'} + Bytes(38, '\0')) + chunk("DLTA", Bytes(64, '\0')));
    return form(ilbmPage(24, 6, 4, 0, true, "", 16) + delta, "ANIM");
}

// Compression 2: every plane one VDAT of literal words down its one 16-pixel column.
Bytes verticalPage() {
    const uint16_t w = 16, h = 7;
    const uint8_t planes = 3;
    const std::vector<Bytes> rows = codeRows(w, h, planes);
    Bytes body;
    for (uint32_t p = 0; p < planes; ++p) {
        Bytes words;
        for (const Bytes &row : rows)
            words += row.substr(size_t(p) * 2, 2);
        body += chunk("VDAT", testutil::be16(3) + Bytes{char(-int(h))} + words);
    }
    return form(familytest::bmhdWith(w, h, planes, 0, 2) + palette(8) + chunk("BODY", body));
}

// A one-plane ILBM whose body is packed as one stream across rows, the first `kept` bytes of it.
Bytes streamPage(size_t kept) {
    const uint16_t w = 16, h = 4;
    const Bytes stream = familytest::packed(Bytes(4, '\xF0') + Bytes(4, '\x0F'));
    return form(bmhd(w, h, 1, 0, 1) + palette(2) + chunk("BODY", stream.substr(0, kept)));
}

// Alpha of pixel x, y of a picture built here.
using AlphaFn = uint8_t (*)(uint32_t x, uint32_t y);

// Rows 0 and 1 packed on their own, rows 2 and 3 in one run across them: the ILBM module delivers two rows
// before it fails, and the family module's second read fills the same pixbuf.
Bytes crossesAfterTwoRows() {
    const Bytes body = Bytes("\x01\x12\x34\x01\x56\x78\xFD\xAA", 8);
    return form(bmhd(16, 4, 1, 0, 1) + palette(2) + chunk("BODY", body));
}

struct FamilyKind {
    const char *name;
    Bytes (*bytes)();
    unsigned channels = 3;         // of the pixbuf
    AlphaFn alpha = nullptr;       // with 4 channels: the alpha of each pixel
    const char *missing = nullptr; // the pixbuf's ilbm::missing-rows option
};

uint8_t maskAlpha(uint32_t x, uint32_t y) {
    return (x + y) % 3 != 0 ? 255 : 0;
}
uint8_t transparentIndexAlpha(uint32_t x, uint32_t y) {
    return code(x, y, 3) == 2 ? 0 : 255;
}
uint8_t deepAlpha(uint32_t x, uint32_t y) {
    return (y * 9 + x) % 3 ? 255 : 0;
}

const FamilyKind familyKinds[] = {
    {"Pbm", [] { return pbmPage(false); }},
    {"PbmRle", [] { return pbmPage(true); }},
    {"Acbm", acbmPage},
    {"Rgb8", [] { return trueColourPage(true); }},
    {"Rgbn", [] { return trueColourPage(false); }},
    {"Deep", deepPage, 4, deepAlpha},
    {"Anim", animFile},
    {"Vertical", verticalPage},
    {"Ehb", [] { return ilbmPage(23, 5, 6, 0, true, camg(0x80), 32); }},
    {"Ham5", [] { return ilbmPage(19, 4, 5, 0, false, camg(0x800), 16); }},
    {"Ham7", [] { return ilbmPage(19, 4, 7, 0, true, camg(0x800), 64); }},
    {"MaskPlane", [] { return ilbmPage(22, 5, 3, 1, true, "", 8); }, 4, maskAlpha},
    {"TransparentColour", [] { return ilbmPage(22, 5, 3, 2, true, "", 8); }, 4, transparentIndexAlpha},
    {"RunsAcrossRows", [] { return streamPage(100); }},
    {"StreamEndsEarly", [] { return streamPage(2); }, 3, nullptr, "2-3"},
    {"CrossesAfterTwoRows", crossesAfterTwoRows},
    {"RunPastRowEnd",
     [] {
         // Each replicate run gives 17 bytes to rows of 2.
         return testutil::form(testutil::bmhd(16, 4, 1, 0, 1) + testutil::cmapRamp(2) +
                               testutil::chunk("BODY", repeat(Bytes("\xF0\x55", 2), 4)));
     }},
    {"CatPbmFirst", [] { return cat(pbmPage(true) + ilbmPage(16, 2, 1, 0, true, "", 2)); }},
    {"CatEhbSecond",
     [] { return cat(ilbmPage(16, 2, 1, 0, true, "", 2) + ilbmPage(23, 5, 6, 0, true, camg(0x80), 32)); }},
};

std::string makeFamily(const TempDir &dir, int kind) {
    const std::string path = dir.file("family.iff");
    testutil::writeFile(path, familyKinds[kind].bytes());
    return path;
}

bool startsAsIff(const std::string &path) {
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, 4);
    return in &&
           (!std::memcmp(head, "FORM", 4) || !std::memcmp(head, "CAT ", 4) || !std::memcmp(head, "LIST", 4));
}

std::string testName(std::string s) {
    for (char &c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

std::vector<Picture> ownPictures() {
    std::vector<Picture> list;
    for (const char *sample : {"testcard.iff", "gradient24.iff"})
        list.push_back(
            {std::string("Sample_") + testName(sample), std::string(ILBM_SAMPLES_DIR) + "/" + sample});
    for (int depth : {1, 2, 3, 4, 5, 6, 7, 8, 24})
        list.push_back({"Depth" + std::to_string(depth), "", makeWithTool, depth});
    list.push_back({"Depth5Raw", "", makeWithTool, 5 | rawFlag});
    list.push_back({"Depth24Raw", "", makeWithTool, 24 | rawFlag});
    list.push_back({"Cat", "", makeCat, 0});
    for (int kind = 0; kind < int(std::size(familyKinds)); ++kind)
        list.push_back(
            {std::string("Family") + familyKinds[kind].name, "", makeFamily, kind, Variant::AsIs, false});
    list.push_back({"NetpbmHam6", "", makeNetpbm, 0});
    list.push_back({"NetpbmHam8", "", makeNetpbm, 1});
    list.push_back({"Netpbm24", "", makeNetpbm, 2});
    // The forgiving read: bytes after the outer chunk, or an outer size that is off either way.
    const std::pair<Variant, const char *> variants[] = {{Variant::TrailingJunk, "TrailingJunk"},
                                                         {Variant::OuterSizeShort, "OuterSizeShort"},
                                                         {Variant::OuterSizeLong, "OuterSizeLong"}};
    for (auto [variant, label] : variants) {
        list.push_back({std::string("Sample_testcard_") + label,
                        std::string(ILBM_SAMPLES_DIR) + "/testcard.iff", nullptr, 0, variant});
        list.push_back({std::string("Depth3_") + label, "", makeWithTool, 3, variant});
        list.push_back({std::string("Cat_") + label, "", makeCat, 0, variant});
    }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(std::string(ILBM_TEST_DATA) + "/invalid", ec))
        if (entry.is_regular_file() && startsAsIff(entry.path().string()))
            list.push_back({"Invalid_" + testName(entry.path().filename().string()), entry.path().string(),
                            nullptr, 0, Variant::AsIs, false});
    return list;
}

std::vector<Picture> corpusPictures() {
    std::vector<Picture> list;
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(testutil::corpusDir(), ec))
        if (entry.is_regular_file() && startsAsIff(entry.path().string())) {
            fs::path rel = fs::relative(entry.path(), testutil::corpusDir());
            list.push_back({testName(rel.string()), entry.path().string(), nullptr, 0, Variant::AsIs, false});
        }
    std::sort(list.begin(), list.end(), [](const Picture &a, const Picture &b) { return a.name < b.name; });
    if (list.empty())
        list.push_back({"CorpusAbsent", ""}); // reported as skipped
    return list;
}

Bytes applyVariant(Bytes data, Variant variant) {
    auto addToOuterSize = [&](int32_t delta) {
        uint32_t size =
            ilbmpixbuf::readBe32(reinterpret_cast<const uint8_t *>(data.data()) + 4) + uint32_t(delta);
        data.replace(4, 4, testutil::be32(size));
    };
    switch (variant) {
    case Variant::AsIs:
        break;
    case Variant::TrailingJunk:
        data += std::string("\x01\x02\x03", 3);
        break;
    case Variant::OuterSizeShort:
        addToOuterSize(-4);
        break;
    case Variant::OuterSizeLong:
        addToOuterSize(6);
        break;
    }
    return data;
}

// The family module's load of page 1 as the loader shows it: alpha kept for 32-bit rows and for indices of
// which one is marked transparent.
struct FamilyDecode {
    int32_t status = 0;
    Raster pixels;
};

FamilyDecode familyDecode(const Bytes &bytes) {
    const ilbmtest::Loaded l = familytest::loadBytes(bytes);
    FamilyDecode d;
    d.status = l.status;
    if (l.status != StatusOk)
        return d;
    const uint32_t bits = uint32_t(l.bitmap.bitsPerPixel);
    bool alpha = bits == 32;
    for (uint32_t i = 0; bits <= 8 && i < l.bitmap.paletteCount && i < ILBM_BITMAP_PALETTE_ENTRIES; ++i)
        alpha |= l.bitmap.palette[i][3] == FAMILY_TRANSPARENT_MARK;
    const familytest::Rgba rgba = familytest::toRgba(l);
    d.pixels = Raster{rgba.width, rgba.height, alpha ? 4u : 3u, {}};
    for (size_t i = 0; i < rgba.px.size(); i += 4)
        d.pixels.pixels.insert(d.pixels.pixels.end(), rgba.px.begin() + std::ptrdiff_t(i),
                               rgba.px.begin() + std::ptrdiff_t(i + d.pixels.channels));
    return d;
}

// The family module's verdict when it is the one the loader shows: for a page routed to it, and for a
// ByteRun1 page the ILBM module describes but fails to load (the tool's info but not its convert) that the
// family module reads. path holds the bytes.
std::optional<FamilyDecode> familyVerdict(const Bytes &bytes, const std::string &path, bool toolDecodes) {
    IlbmPageRoute route;
    ilbmtest::MemoryFile file(bytes.data(), bytes.size());
    if (ilbmRoutePage(file.name(), 1, &route) != StatusOk)
        return std::nullopt;
    if (route.module == IlbmRouteFamily)
        return familyDecode(bytes);
    if (!toolDecodes && route.compression == 1 && shell(quote(tool) + " info " + quote(path)).status == 0) {
        FamilyDecode d = familyDecode(bytes);
        if (d.status == StatusOk)
            return d;
    }
    return std::nullopt;
}

class PixbufPictures : public testutil::KernelTest, public ::testing::WithParamInterface<Picture> {
  protected:
    TempDir dir;

    // The file to load: the picture itself, or the one made or altered in the test's folder.
    std::string materialise(const Picture &p) {
        std::string path = p.make ? p.make(dir, p.arg) : p.path;
        if (path.empty() || p.variant == Variant::AsIs)
            return path;
        std::string altered = dir.file("altered.iff");
        testutil::writeFile(altered, applyVariant(testutil::readFile(path), p.variant));
        return altered;
    }

    struct Way {
        const char *label;
        size_t piece; // 0: gdk_pixbuf_new_from_file
    };
    static constexpr Way ways[] = {
        {"whole file", 0}, {"pieces of 1", 1}, {"pieces of 7", 7}, {"pieces of 4096", 4096}};

    static void loadWay(Way way, const std::string &path, const Bytes &bytes, Loaded &got) {
        if (way.piece)
            loadPieces(bytes, way.piece, got);
        else
            loadWhole(path, got);
    }

    // The family module's verdict, given every way: its pixels, or a refusal naming its status.
    void compareWithFamily(const std::string &path, const Bytes &bytes, const FamilyDecode &want) {
        for (Way way : ways) {
            SCOPED_TRACE(way.label);
            Loaded got;
            loadWay(way, path, bytes, got);
            if (want.status != StatusOk) {
                EXPECT_EQ(got.pixbuf, nullptr);
                ASSERT_NE(got.error, nullptr) << "the family module says " << ilbmStatusName(want.status);
                EXPECT_NE(got.message().find(ilbmStatusName(want.status)), std::string::npos)
                    << got.message();
                continue;
            }
            ASSERT_NE(got.pixbuf, nullptr) << got.message();
            EXPECT_EQ(got.format, "ilbm");
            EXPECT_EQ(difference(fromPixbuf(got.pixbuf), want.pixels), "");
            if (way.piece) {
                EXPECT_EQ(got.prepared, 1);
                EXPECT_EQ(std::count(got.rowsUpdated.begin(), got.rowsUpdated.end(), true),
                          std::ptrdiff_t(want.pixels.height));
            }
        }
    }

    void compareWithTool(const std::string &path, bool toolDecodes) {
        ToolDecode want = toolDecode(path, dir.file("tool.ppm"));
        if (toolDecodes) {
            ASSERT_TRUE(want.ok) << "the tool refuses a picture it must read: " << want.error;
        }
        const Bytes bytes = testutil::readFile(path);
        if (const std::optional<FamilyDecode> family = familyVerdict(bytes, path, want.ok)) {
            compareWithFamily(path, bytes, *family);
            return;
        }
        for (Way way : ways) {
            SCOPED_TRACE(way.label);
            Loaded got;
            loadWay(way, path, bytes, got);
            if (!want.ok) {
                // The tool refuses it: so must gdk-pixbuf, with an error and no picture.
                EXPECT_EQ(got.pixbuf, nullptr);
                EXPECT_NE(got.error, nullptr) << "the tool says: " << want.error;
                // The same words as the tool when it names a status; gdk_pixbuf_new_from_file puts the
                // file's name before them.
                if (got.error && want.error.rfind("Status", 0) == 0) {
                    if (way.piece && got.format == "ilbm") {
                        EXPECT_EQ(got.message(), want.error);
                    } else if (!way.piece && ilbmSignature(bytes)) {
                        EXPECT_TRUE(endsWith(got.message(), ": " + want.error)) << got.message();
                    }
                }
                continue;
            }
            ASSERT_NE(got.pixbuf, nullptr) << got.message();
            EXPECT_EQ(got.format, "ilbm");
            EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(got.pixbuf), 8);
            EXPECT_EQ(gdk_pixbuf_get_colorspace(got.pixbuf), GDK_COLORSPACE_RGB);
            Raster pixels = fromPixbuf(got.pixbuf);
            EXPECT_EQ(difference(dropAlpha(pixels), want.rgb), "");
            if (pixels.channels == 4) {
                // Only 32-plane pictures carry alpha, and it is the tool's (its PAM keeps it).
                Raster pam;
                ASSERT_EQ(
                    shell(quote(tool) + " convert " + quote(path) + " " + quote(dir.file("tool.pam"))).status,
                    0);
                ASSERT_TRUE(readNetpbm(dir.file("tool.pam"), pam));
                EXPECT_EQ(difference(pixels, pam), "");
            }
            if (!way.piece) {
                EXPECT_EQ(got.infoWidth, int(want.rgb.width));
                EXPECT_EQ(got.infoHeight, int(want.rgb.height));
            } else {
                EXPECT_EQ(got.prepared, 1);
                EXPECT_EQ(std::count(got.rowsUpdated.begin(), got.rowsUpdated.end(), true),
                          std::ptrdiff_t(want.rgb.height))
                    << "every row is announced as updated";
            }
        }
    }
};

TEST_P(PixbufPictures, MatchToolPixels) {
    std::string path = materialise(GetParam());
    if (path.empty())
        GTEST_SKIP() << "could not make the picture (its maker is missing)";
    compareWithTool(path, GetParam().toolDecodes);
}

INSTANTIATE_TEST_SUITE_P(Own, PixbufPictures, ::testing::ValuesIn(ownPictures()),
                         [](const auto &info) { return info.param.name; });

class PixbufCorpus : public PixbufPictures {};

TEST_P(PixbufCorpus, MatchToolPixels) {
    if (!testutil::haveCorpus() || GetParam().path.empty())
        GTEST_SKIP() << "no corpus at ILBM_CORPUS_DIR (\"" << testutil::corpusDir() << "\")";
    compareWithTool(GetParam().path, false);
}

INSTANTIATE_TEST_SUITE_P(Corpus, PixbufCorpus, ::testing::ValuesIn(corpusPictures()),
                         [](const auto &info) { return info.param.name; });

// ---- The other kinds: each opens, with alpha where it has transparency ----

std::ostream &operator<<(std::ostream &os, const FamilyKind &k) {
    return os << k.name;
}

class PixbufFamilyKinds : public testutil::KernelTest, public ::testing::WithParamInterface<FamilyKind> {};

TEST_P(PixbufFamilyKinds, OpensWithItsAlpha) {
    const FamilyKind &kind = GetParam();
    const Bytes bytes = kind.bytes();
    const FamilyDecode family = familyDecode(bytes);
    ASSERT_EQ(family.status, StatusOk) << ilbmStatusName(family.status);
    Loaded got;
    loadPieces(bytes, 7, got);
    ASSERT_NE(got.pixbuf, nullptr) << got.message();
    EXPECT_EQ(got.format, "ilbm");
    const Raster pixels = fromPixbuf(got.pixbuf);
    ASSERT_EQ(pixels.channels, kind.channels);
    EXPECT_EQ(bool(gdk_pixbuf_get_has_alpha(got.pixbuf)), kind.channels == 4);
    for (uint32_t y = 0; kind.alpha && y < pixels.height; ++y)
        for (uint32_t x = 0; x < pixels.width; ++x) {
            ASSERT_EQ(int(pixels.pixels[(size_t(y) * pixels.width + x) * 4 + 3]), int(kind.alpha(x, y)))
                << "alpha of pixel " << x << ", " << y;
        }
    const gchar *missing = gdk_pixbuf_get_option(got.pixbuf, "ilbm::missing-rows");
    EXPECT_EQ(std::string(missing ? missing : "none"), std::string(kind.missing ? kind.missing : "none"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PixbufFamilyKinds, ::testing::ValuesIn(familyKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// A picture without the family features keeps its pixbuf: no alpha, no missing rows, the ILBM module's pixels
// as the tool gives them (the tool's comparison is in PixbufPictures); a 32-plane one keeps its alpha.
TEST(PixbufFamilyKinds, PlainPicturesKeepTheirPixbuf) {
    for (uint8_t planes : {1, 5, 8, 24, 32}) {
        SCOPED_TRACE(int(planes));
        Loaded got;
        loadPieces(testutil::simplePicture(21, 3, planes, planes <= 8), 7, got);
        ASSERT_NE(got.pixbuf, nullptr) << got.message();
        EXPECT_EQ(bool(gdk_pixbuf_get_has_alpha(got.pixbuf)), planes == 32);
        EXPECT_EQ(gdk_pixbuf_get_option(got.pixbuf, "ilbm::missing-rows"), nullptr);
    }
}

// ---- Hostile data ----

Bytes testcard() {
    return testutil::readFile(std::string(ILBM_SAMPLES_DIR) + "/testcard.iff");
}

struct Hostile {
    const char *name;
    Bytes (*bytes)();
    int code;                // the GdkPixbufError expected; -1: any
    const char *messagePart; // in the error message
    bool askTool;            // the tool must refuse it too, with the same words when it names a status
};

std::ostream &operator<<(std::ostream &os, const Hostile &h) {
    return os << h.name;
}

const Hostile hostileCases[] = {
    {"Empty", [] { return Bytes(); }, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "Status", true},
    {"HeaderOnly", [] { return Bytes("FORM") + testutil::be32(4) + "ILBM"; }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     "Status", true},
    {"Junk",
     [] {
         Bytes junk;
         uint32_t x = 12345;
         for (int i = 0; i < 3000; ++i) {
             x = x * 1103515245u + 12345u;
             junk.push_back(char(x >> 24));
         }
         return Bytes("FORM") + testutil::be32(uint32_t(junk.size() + 4)) + "ILBM" + junk;
     },
     -1, "Status", true},
    {"NoBody", [] { return testutil::form(testutil::bmhd(8, 2, 1) + testutil::cmapRamp(2)); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Status", true},
    {"CutInBody",
     [] {
         Bytes t = testcard();
         return t.substr(0, t.size() * 3 / 4);
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Status", true},
    {"CutInHeader", [] { return testcard().substr(0, 30); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Status", true},
    {"RunsEndEarly",
     [] {
         // A literal run of 128 bytes with 3 of them there.
         return testutil::form(testutil::bmhd(16, 4, 1, 0, 1) + testutil::cmapRamp(2) +
                               testutil::chunk("BODY", Bytes("\x7F\x01\x02\x03", 4)));
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Status", true},
    {"DeepPlanes", [] { return testutil::simplePicture(8, 2, 12, false); }, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
     "12 planes", true},
    {"FormOfOtherType",
     [] {
         return testutil::form(
             testutil::chunk("VHDR", Bytes(20, '\0')) + testutil::chunk("BODY", Bytes(16, '\0')), "8SVX");
     },
     GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "it is a FORM of type '8SVX'", true},
    {"EmptyCat", [] { return testutil::cat(""); }, -1, "Status", true},
    {"UnknownCompression",
     [] {
         return testutil::form(testutil::bmhd(16, 2, 2, 0, 3) + testutil::cmapRamp(4) +
                               testutil::chunk("BODY", Bytes(16, '\0')));
     },
     GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "compression 3 is not supported", true},
    {"PbmOfCompression2",
     [] {
         return testutil::form(testutil::bmhd(16, 2, 8, 0, 2) + testutil::cmapRamp(256) +
                                   testutil::chunk("BODY", Bytes(32, '\0')),
                               "PBM ");
     },
     GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "compression 2 is not supported", true},
    // Pages of the other kinds, read by the family module.
    {"PbmWithoutBody", [] { return form(bmhd(8, 2, 8) + palette(256), "PBM "); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "StatusBadFormat", false},
    {"AcbmPlanesCut",
     [] { return form(bmhd(16, 4, 4) + palette(16) + chunk("ABIT", Bytes(30, '\0')), "ACBM"); },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "StatusBadFormat", false},
    {"Rgb8Uncompressed", [] { return form(bmhd(4, 2, 25) + chunk("BODY", Bytes(32, '\0')), "RGB8"); },
     GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "StatusUnsupported", false},
    {"DeepWithoutElements",
     [] {
         return form(chunk("DGBL", testutil::be16(4) + testutil::be16(2) + Bytes(4, '\0')) +
                         chunk("DBOD", Bytes(24, '\0')),
                     "DEEP");
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "StatusBadFormat", false},
    {"AnimWithoutFrames", [] { return form(chunk("NAME", "x"), "ANIM"); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     "StatusNoPages", false},
    {"CatOfABrokenPbm", [] { return cat(form(bmhd(8, 2, 8), "PBM ")); }, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
     "StatusBadFormat", false},
    {"EhbCutInBody",
     [] {
         const Bytes ehb = ilbmPage(23, 5, 6, 0, true, camg(0x80), 32);
         return ehb.substr(0, ehb.size() - 20);
     },
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Status", false},
    {"HugeAndShort",
     [] {
         return testutil::form(testutil::bmhd(40000, 40000, 8, 0, 1) + testutil::cmapRamp(256) +
                               testutil::chunk("BODY", repeat(Bytes("\x81\x00", 2), 64)));
     },
     -1, "", false},
};

class PixbufHostile : public testutil::KernelTest, public ::testing::WithParamInterface<Hostile> {
  protected:
    TempDir dir;
};

TEST_P(PixbufHostile, GivesAnError) {
    const Hostile &h = GetParam();
    const Bytes bytes = h.bytes();
    const std::string path = dir.file("hostile.iff");
    testutil::writeFile(path, bytes);
    std::string toolSays;
    if (h.askTool) {
        ToolDecode t = toolDecode(path, dir.file("tool.ppm"));
        ASSERT_FALSE(t.ok) << "the tool decodes it";
        toolSays = t.error;
    }
    for (size_t piece : {size_t(7), size_t(0)}) {
        SCOPED_TRACE(piece ? "pieces of 7, format named" : "whole file");
        Loaded got;
        if (piece)
            loadPieces(bytes, piece, got, "ilbm");
        else
            loadWhole(path, got);
        EXPECT_EQ(got.pixbuf, nullptr);
        ASSERT_NE(got.error, nullptr);
        if (!piece && !ilbmSignature(bytes))
            continue; // not taken by the ILBM loader for sure: gdk-pixbuf answers for itself
        EXPECT_EQ(got.error->domain, GDK_PIXBUF_ERROR);
        if (h.code >= 0) {
            EXPECT_EQ(got.error->code, h.code) << got.message();
        }
        EXPECT_NE(got.message().find(h.messagePart), std::string::npos) << got.message();
        // gdk_pixbuf_new_from_file puts the file's name before the loader's words.
        if (toolSays.rfind("Status", 0) == 0) {
            if (piece) {
                EXPECT_EQ(got.message(), toolSays);
            } else {
                EXPECT_TRUE(endsWith(got.message(), ": " + toolSays)) << got.message();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufHostile, ::testing::ValuesIn(hostileCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pictures larger than a pixbuf may be ----

// ILBM_PIXBUF_MAX_MEMORY for one scope (unset when value is null), as it was before afterwards.
class ScopedLimit {
  public:
    explicit ScopedLimit(const char *value) {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedLimit() {
        if (old_)
            setenv(name, old_->c_str(), 1);
        else
            unsetenv(name);
    }
    ScopedLimit(const ScopedLimit &) = delete;
    ScopedLimit &operator=(const ScopedLimit &) = delete;

  private:
    static constexpr const char *name = "ILBM_PIXBUF_MAX_MEMORY";
    std::optional<std::string> old_;
};

// A picture of width x height and 24 planes whose body holds its first row (ByteRun1 runs of zeros), or
// only 4 bytes, of which no row can be had.
Bytes hugePicture(uint16_t width, uint16_t height, bool firstRow) {
    Bytes body("\x81\x00\x81\x00", 4);
    if (firstRow) {
        // Each plane's row of width / 8 bytes: runs of 128, then what is left.
        const size_t rowBytes = (width + 15) / 16 * 2;
        Bytes planeRow;
        for (size_t left = rowBytes; left > 0; left -= std::min<size_t>(left, 128))
            planeRow += Bytes{char(257 - std::min<size_t>(left, 128)), '\0'};
        body = repeat(planeRow, 24);
    }
    return testutil::form(testutil::bmhd(width, height, 24, 0, 1) + testutil::chunk("BODY", body));
}

struct Oversize {
    const char *name;
    Bytes (*bytes)();
    const char *limit;       // ILBM_PIXBUF_MAX_MEMORY, or null for the default
    const char *messagePart; // in the error
    int code;                // the GdkPixbufError expected
};

std::ostream &operator<<(std::ostream &os, const Oversize &o) {
    return os << o.name;
}

// The rowstride of a 24-bit row is its bytes rounded up to 4.
const Oversize oversizeCases[] = {
    // 192000 x 64000 bytes.
    {"Bomb64000", [] { return hugePicture(64000, 64000, true); }, nullptr,
     "the picture is 64000x64000 pixels: its pixbuf needs 11.4 GiB, more than the memory limit of 2.0 GiB "
     "(ILBM_PIXBUF_MAX_MEMORY)",
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    // Within a generous limit, but beyond GdkPixbuf's int offsets.
    {"Bomb64000WithinLimit", [] { return hugePicture(64000, 64000, true); }, "64G",
     "its pixbuf needs 11.4 GiB, more than a GdkPixbuf holds", GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    // No row decodes: the filter module's status, as the tool says it, before anything is weighed or made.
    {"Bomb64000ShortBody", [] { return hugePicture(64000, 64000, false); }, nullptr, "StatusBadFormat (-9)",
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
    {"ShortBodyWithinLimit", [] { return hugePicture(20000, 20000, false); }, nullptr, "StatusBadFormat (-9)",
     GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
    // 112 x 13 = 1456 bytes.
    {"OneByteOverLimit", [] { return testutil::simplePicture(37, 13, 24, false); }, "1455",
     "1.4 KiB (1456 bytes), more than the memory limit of 1.4 KiB (1455 bytes)",
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    {"LimitAsAWord", [] { return testutil::simplePicture(37, 13, 24, false); }, "1K",
     "memory limit of 1.0 KiB", GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    // The family module's pages are weighed the same way: a PBM whose body holds the first row.
    {"PbmBomb64000",
     [] {
         return form(bmhd(64000, 64000, 8, 0, 1) + chunk("BODY", repeat(Bytes("\x81\x00", 2), 500)), "PBM ");
     },
     nullptr, "the picture is 64000x64000 pixels: its pixbuf needs 11.4 GiB",
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    // A run across the end of the first row, then nothing: every row is zero-filled, and weighed first.
    {"StreamBomb64000",
     [] {
         return form(bmhd(64000, 64000, 1, 0, 1) + chunk("BODY", repeat(Bytes("\x81\x00", 2), 64)), "ILBM");
     },
     nullptr, "the picture is 64000x64000 pixels: its pixbuf needs 11.4 GiB",
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    {"AlphaOneByteOverLimit", [] { return ilbmPage(22, 5, 3, 1, true, "", 8); }, "439",
     "its pixbuf needs 440 bytes, more than the memory limit of 439 bytes",
     GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
};

class PixbufOversize : public testutil::KernelTest, public ::testing::WithParamInterface<Oversize> {
  protected:
    TempDir dir;
};

// Whole or in pieces with a smaller size asked for: an error, and the host never hears of a size nor gets a
// pixbuf.
TEST_P(PixbufOversize, RefusedWithoutAPixbuf) {
    const Oversize &o = GetParam();
    ScopedLimit limit(o.limit);
    const Bytes bytes = o.bytes();
    const std::string path = dir.file("big.iff");
    testutil::writeFile(path, bytes);
    for (size_t piece : {size_t(1), size_t(7), size_t(0)}) {
        SCOPED_TRACE(piece ? "pieces of " + std::to_string(piece) + ", 64 x 64 asked" : "whole file");
        Loaded got;
        if (piece)
            loadPieces(bytes, piece, got, nullptr, 64);
        else
            loadWhole(path, got);
        EXPECT_EQ(got.pixbuf, nullptr);
        ASSERT_NE(got.error, nullptr);
        EXPECT_NE(got.message().find(o.messagePart), std::string::npos) << got.message();
        EXPECT_EQ(got.error->code, o.code) << got.message();
        if (!piece)
            continue;
        EXPECT_EQ(got.format, "ilbm");
        EXPECT_EQ(got.prepared, 0) << "no pixbuf is announced";
        EXPECT_TRUE(got.sizesAnnounced.empty()) << "a size the loader does not hold is never announced";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufOversize, ::testing::ValuesIn(oversizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// At the limit, the picture loads as without one, in pieces and at the size asked.
TEST(PixbufLimit, PictureAtTheLimitLoads) {
    const Bytes bytes = testutil::simplePicture(37, 13, 24, false);
    for (const char *value : {"1456", "1456B", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(value ? value : "no limit set");
        ScopedLimit limit(value);
        Loaded whole, asked;
        loadPieces(bytes, 7, whole);
        loadPieces(bytes, 7, asked, nullptr, 20);
        ASSERT_NE(whole.pixbuf, nullptr) << whole.message();
        EXPECT_EQ(whole.prepared, 1);
        EXPECT_EQ(whole.sizesAnnounced, (std::vector<std::pair<int, int>>{{37, 13}}));
        EXPECT_EQ(gdk_pixbuf_get_width(whole.pixbuf), 37);
        ASSERT_NE(asked.pixbuf, nullptr) << asked.message();
        EXPECT_EQ(gdk_pixbuf_get_width(asked.pixbuf), 20);
        EXPECT_EQ(gdk_pixbuf_get_height(asked.pixbuf), 20);
    }
}

// Every prefix of a small picture: gdk-pixbuf decodes it exactly when the tool does, with the same pixels.
struct Sweep {
    const char *name;
    std::string (*make)(const TempDir &, int);
    int arg;
    size_t minimumDecoded; // prefixes that still hold a whole first picture
};

std::ostream &operator<<(std::ostream &os, const Sweep &s) {
    return os << s.name;
}

class PixbufTruncation : public testutil::KernelTest, public ::testing::WithParamInterface<Sweep> {
  protected:
    TempDir dir;
};

TEST_P(PixbufTruncation, AgreesWithToolOnEveryPrefix) {
    const std::string made = GetParam().make(dir, GetParam().arg);
    ASSERT_FALSE(made.empty());
    const Bytes whole = testutil::readFile(made);
    const std::string path = dir.file("prefix.iff");
    size_t decoded = 0;
    // Below 4 cores every other prefix, and every one of the first 64 and the last 16: a run each costs
    // two processes.
    const size_t stride = testutil::usableCores() >= 4 ? 1 : 2;
    for (size_t length = 0; length < whole.size(); ++length) {
        if (stride > 1 && length % stride && length >= 64 && length + 16 < whole.size())
            continue;
        SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
        const Bytes prefix = whole.substr(0, length);
        testutil::writeFile(path, prefix);
        ToolDecode want = toolDecode(path, dir.file("tool.ppm"));
        Loaded file, pieces;
        loadWhole(path, file);
        loadPieces(prefix, 7, pieces, "ilbm");
        ASSERT_EQ(pieces.pixbuf != nullptr, want.ok) << pieces.message() << " / the tool: " << want.error;
        if (!want.ok) {
            EXPECT_EQ(file.pixbuf, nullptr);
            EXPECT_NE(pieces.error, nullptr);
            continue;
        }
        ++decoded;
        ASSERT_NE(file.pixbuf, nullptr) << file.message();
        EXPECT_EQ(difference(fromPixbuf(file.pixbuf), want.rgb), "");
        EXPECT_EQ(difference(fromPixbuf(pieces.pixbuf), want.rgb), "");
    }
    EXPECT_GE(decoded, GetParam().minimumDecoded);
}

// A multi-page file cut right after its first page still shows that page.
const Sweep sweeps[] = {
    {"Depth3", makeWithTool, 3, 0}, {"Depth24Raw", makeWithTool, 24 | rawFlag, 0}, {"Cat", makeCat, 0, 1}};

INSTANTIATE_TEST_SUITE_P(Cases, PixbufTruncation, ::testing::ValuesIn(sweeps),
                         [](const auto &info) { return std::string(info.param.name); });

// A stride of prefixes of pictures of the other kinds: the loader shows one exactly when the family module
// reads it, with its pixels.
struct FamilySweep {
    const char *name;
    size_t kind;           // in familyKinds
    size_t minimumDecoded; // the whole file; more where a stream cut short still gives a picture
};

std::ostream &operator<<(std::ostream &os, const FamilySweep &s) {
    return os << s.name;
}

class PixbufFamilyTruncation : public testutil::KernelTest,
                               public ::testing::WithParamInterface<FamilySweep> {
  protected:
    TempDir dir;
};

TEST_P(PixbufFamilyTruncation, AgreesWithTheFamilyModuleOnAStrideOfPrefixes) {
    const Bytes whole = familyKinds[GetParam().kind].bytes();
    const std::string path = dir.file("prefix.iff");
    std::vector<size_t> lengths;
    for (size_t length = 0; length < whole.size(); length += 3)
        lengths.push_back(length);
    lengths.push_back(whole.size() - 1);
    lengths.push_back(whole.size());
    size_t decoded = 0;
    for (size_t length : lengths) {
        SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
        const Bytes prefix = whole.substr(0, length);
        testutil::writeFile(path, prefix);
        const std::optional<FamilyDecode> want = familyVerdict(prefix, path, false);
        const bool reads = want && want->status == StatusOk;
        Loaded file, pieces;
        loadWhole(path, file);
        loadPieces(prefix, 7, pieces, "ilbm");
        ASSERT_EQ(pieces.pixbuf != nullptr, reads) << pieces.message();
        ASSERT_EQ(file.pixbuf != nullptr, reads) << file.message();
        if (!reads) {
            EXPECT_NE(pieces.error, nullptr);
            continue;
        }
        ++decoded;
        EXPECT_EQ(difference(fromPixbuf(file.pixbuf), want->pixels), "");
        EXPECT_EQ(difference(fromPixbuf(pieces.pixbuf), want->pixels), "");
    }
    EXPECT_GE(decoded, GetParam().minimumDecoded);
}

size_t familyKind(const char *name) {
    for (size_t i = 0; i < std::size(familyKinds); ++i)
        if (std::string(familyKinds[i].name) == name)
            return i;
    return 0;
}

const FamilySweep familySweeps[] = {{"Rgb8", familyKind("Rgb8"), 5},
                                    {"MaskPlane", familyKind("MaskPlane"), 1},
                                    {"RunsAcrossRows", familyKind("RunsAcrossRows"), 1},
                                    {"CatPbmFirst", familyKind("CatPbmFirst"), 2}};

INSTANTIATE_TEST_SUITE_P(Kinds, PixbufFamilyTruncation, ::testing::ValuesIn(familySweeps),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The forgiving cut, on bytes ----

struct Cut {
    const char *name;
    Bytes (*bytes)();
    long expected; // -1: the whole data; otherwise the length kept (0: not helped)
};

std::ostream &operator<<(std::ostream &os, const Cut &c) {
    return os << c.name;
}

Bytes picture() {
    return testutil::simplePicture(16, 2, 1);
}
Bytes withOuterSize(Bytes data, uint32_t size) {
    return data.replace(4, 4, testutil::be32(size));
}

const Cut cuts[] = {
    {"SizeRight", [] { return picture(); }, 0},
    {"NonChunkBytesAfter", [] { return picture() + "\x01\x02\x03"; }, long(picture().size())},
    {"ChunkLikeJunkRunningPastTheEnd", [] { return picture() + "JUNK" + testutil::be32(1000) + "abc"; },
     long(picture().size())},
    {"WholeChunkAfter", [] { return picture() + testutil::chunk("ANNO", "hi"); }, -1},
    {"OuterSizeShort",
     [] {
         Bytes p = picture();
         return withOuterSize(p, uint32_t(p.size() - 12));
     },
     -1},
    {"OuterSizeLongButWhole",
     [] {
         Bytes p = picture();
         return withOuterSize(p, uint32_t(p.size() + 10));
     },
     -1},
    {"OddLastChunkWithoutPad",
     [] {
         Bytes p = testutil::form(testutil::bmhd(16, 2, 1) + testutil::cmapRamp(2) +
                                  testutil::chunk("BODY", Bytes(8, '\0')) + testutil::chunk("ANNO", "odd"));
         return p.substr(0, p.size() - 1);
     },
     -1},
    {"CutInsideBody",
     [] {
         Bytes p = picture();
         return p.substr(0, p.size() - 3);
     },
     0},
    {"CatSizeShort",
     [] {
         Bytes c = testutil::cat(picture() + picture());
         return withOuterSize(c, uint32_t(c.size() - 12));
     },
     -1},
    {"CatSecondMemberCut",
     [] {
         Bytes c = testutil::cat(picture() + picture());
         return c.substr(0, c.size() - 5);
     },
     0},
    {"FormOfOtherType", [] { return testutil::form(testutil::bmhd(16, 2, 1), "PBM ") + "xyz"; }, 0},
    {"List", [] { return testutil::group("LIST", "ILBM", picture()) + "xyz"; }, 0},
    {"ShorterThanHeader", [] { return Bytes("FORM\0\0", 6); }, 0},
    {"NoWholeChunk", [] { return Bytes("FORM") + testutil::be32(100) + "ILBM" + "\x01\x02"; }, 0},
};

class PixbufForgivingCut : public ::testing::TestWithParam<Cut> {};

TEST_P(PixbufForgivingCut, KeepsTheWholeChunks) {
    const Bytes data = GetParam().bytes();
    const long want = GetParam().expected < 0 ? long(data.size()) : GetParam().expected;
    EXPECT_EQ(long(ilbmpixbuf::forgivingLength(reinterpret_cast<const uint8_t *>(data.data()), data.size())),
              want);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufForgivingCut, ::testing::ValuesIn(cuts),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Registration and the thumbnailer ----

GdkPixbufFormat *ilbmFormat() {
    GSList *formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat *found = nullptr;
    for (GSList *f = formats; f; f = f->next) {
        gchar *name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat *>(f->data));
        if (std::string(name) == "ilbm")
            found = static_cast<GdkPixbufFormat *>(f->data);
        g_free(name);
    }
    g_slist_free(formats);
    return found;
}

std::vector<std::string> strv(gchar **list) {
    std::vector<std::string> out;
    for (gchar **p = list; p && *p; ++p)
        out.emplace_back(*p);
    g_strfreev(list);
    return out;
}

TEST(PixbufFormat, ClaimsWhatTheThumbnailerEntryPromises) {
    GdkPixbufFormat *format = ilbmFormat();
    ASSERT_NE(format, nullptr) << "no ilbm loader in " << g_getenv("GDK_PIXBUF_MODULE_FILE");
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(format));
    const std::vector<std::string> mimeTypes = strv(gdk_pixbuf_format_get_mime_types(format));
    const std::vector<std::string> extensions = strv(gdk_pixbuf_format_get_extensions(format));
    std::ifstream entry(std::string(ILBM_PIXBUF_SOURCE_DIR) + "/ilbm.thumbnailer");
    std::string line, promised;
    while (std::getline(entry, line))
        if (line.rfind("MimeType=", 0) == 0)
            promised = line.substr(9);
    ASSERT_FALSE(promised.empty());
    // The entry names every content type the loader reads (the other kinds are application/x-iff, an
    // animation video/x-anim), and none it does not.
    std::istringstream types(promised);
    std::string type;
    std::vector<std::string> listed;
    while (std::getline(types, type, ';'))
        if (!type.empty())
            listed.push_back(type);
    std::vector<std::string> loaded = mimeTypes;
    std::sort(listed.begin(), listed.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(listed, loaded);
    for (const char *ext : {"iff", "ilbm", "lbm", "ham"})
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), ext), extensions.end()) << ext;
}

TEST(PixbufFormat, DeclaresTheMitLicence) {
    GdkPixbufFormat *format = ilbmFormat();
    ASSERT_NE(format, nullptr) << "no ilbm loader in " << g_getenv("GDK_PIXBUF_MODULE_FILE");
    gchar *licence = gdk_pixbuf_format_get_license(format);
    EXPECT_STREQ(licence, "MIT");
    g_free(licence);
}

// The other kinds by name and content type; .pbm stays netpbm's (a FORM PBM is known by its bytes).
TEST(PixbufFormat, ClaimsTheOtherKinds) {
    GdkPixbufFormat *format = ilbmFormat();
    ASSERT_NE(format, nullptr);
    const std::vector<std::string> mimeTypes = strv(gdk_pixbuf_format_get_mime_types(format));
    const std::vector<std::string> extensions = strv(gdk_pixbuf_format_get_extensions(format));
    for (const char *ext : {"bbm", "acbm", "rgb8", "rgbn", "deep", "anim"})
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), ext), extensions.end()) << ext;
    EXPECT_EQ(std::find(extensions.begin(), extensions.end(), "pbm"), extensions.end());
    for (const char *type : {"application/x-iff", "video/x-anim"})
        EXPECT_NE(std::find(mimeTypes.begin(), mimeTypes.end(), type), mimeTypes.end()) << type;
}

struct Thumbnail {
    const char *name;
    std::string (*source)(const TempDir &);
    const char *environment; // extra variables for the thumbnailer
    bool works;
};

std::ostream &operator<<(std::ostream &os, const Thumbnail &t) {
    return os << t.name;
}

std::string corpusHam6(const TempDir &) {
    std::string path = testutil::corpusDir() + "/KDE__kimageformats/flag_ham6.iff";
    return testutil::fileExists(path) ? path : "";
}
std::string netpbmHam6(const TempDir &dir) {
    return makeNetpbm(dir, 0);
}

std::string builtPbm(const TempDir &dir) {
    const std::string path = dir.file("chunky.iff");
    testutil::writeFile(path, pbmPage(true, 96, 40));
    return path;
}

const Thumbnail thumbnails[] = {
    {"CorpusHam6", corpusHam6, "", true},
    {"NetpbmHam6", netpbmHam6, "", true},
    {"ModuleMissing", netpbmHam6, "ILBM_MODULE=/nonexistent/libilbmfilter.so ", false},
    {"Pbm", builtPbm, "", true},
    // Without the family module the ILBM pages still open; the other kinds do not.
    {"FamilyModuleMissingHam6", netpbmHam6, "ILBM_FAMILY_MODULE=/nonexistent/libilbmfamily.so ", true},
    {"FamilyModuleMissingPbm", builtPbm, "ILBM_FAMILY_MODULE=/nonexistent/libilbmfamily.so ", false},
};

class PixbufThumbnailer : public ::testing::TestWithParam<Thumbnail> {
  protected:
    TempDir dir;
};

TEST_P(PixbufThumbnailer, MakesAPngOfThePicture) {
    if (ILBM_PIXBUF_SANITIZED)
        GTEST_SKIP()
            << "sanitizer build: the uninstrumented gdk-pixbuf-thumbnailer cannot load the instrumented "
               "loader";
    const std::string thumbnailer = ILBM_PIXBUF_THUMBNAILER;
    if (thumbnailer.empty())
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not installed";
    const std::string source = GetParam().source(dir);
    if (source.empty())
        GTEST_SKIP() << "no picture: the shared corpus or netpbm's ppmtoilbm is absent";
    const std::string png = dir.file("thumb.png");
    Shell r = shell(std::string(GetParam().environment) +
                    "GDK_PIXBUF_MODULE_FILE=" + quote(ILBM_PIXBUF_CACHE) + " " + quote(thumbnailer) +
                    " -s 64 " + quote("file://" + fs::absolute(source).string()) + " " + quote(png));
    if (!GetParam().works) {
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(testutil::fileExists(png));
        return;
    }
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(testutil::readFile(png).substr(0, 8), Bytes("\x89PNG\r\n\x1a\n", 8));
    Loaded thumb, full;
    loadWhole(png, thumb);
    loadWhole(source, full);
    ASSERT_NE(thumb.pixbuf, nullptr) << thumb.message();
    ASSERT_NE(full.pixbuf, nullptr) << full.message();
    const int w = gdk_pixbuf_get_width(thumb.pixbuf), h = gdk_pixbuf_get_height(thumb.pixbuf);
    EXPECT_EQ(std::max(w, h), 64);
    // The thumbnail shows the picture: close to the full decode scaled to its size.
    GdkPixbuf *scaled = gdk_pixbuf_scale_simple(full.pixbuf, w, h, GDK_INTERP_BILINEAR);
    Raster a = dropAlpha(fromPixbuf(thumb.pixbuf)), b = dropAlpha(fromPixbuf(scaled));
    g_object_unref(scaled);
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    double total = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        total += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    EXPECT_LT(total / double(a.pixels.size()), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufThumbnailer, ::testing::ValuesIn(thumbnails),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
