// pxl_error_font: renders the PCL XL error page's bitmap font.
//
//   pxl_error_font OUTPUT.cpp          writes the table
//   pxl_error_font --check FILE.cpp    renders it twice and compares both
//                                      renderings with FILE (exit 1 when
//                                      either differs)
//
// The 72 characters of the error page (the double quote, ( ) - / 0-9 : ; ?
// A-Z _ a-z and the space) are drawn from the resident Courier face, which
// is Liberation Mono 2 Regular (fonts-liberation2, SIL Open Font License
// 1.1; tools/resident_fonts_credits.md), through this program's own
// TrueType path: the resident-font loader, the PDL font layer and the text
// machinery of the graphics library, at 24 points and 150 dpi (50 dots per
// em) on a 1-bit page in memory.  Each glyph's inked pixels are cut to
// their bounding box and written as a PCL bitmap character (format 4,
// class 1) whose offsets place the box at the drawing origin and whose
// delta x is the advance the text machinery moved the current point by,
// in quarter dots.  The space is a 0 x 0 character with its advance.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/memory/heap.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {
namespace {

constexpr char characters[] = "\"()-/0123456789:;?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz ";
constexpr int point_size = 24;
constexpr int resolution = 150;
constexpr double dots_per_em = point_size * resolution / 72.0;   // 50
constexpr int canvas = 160;   // the page: an em and a half each way of the origin
constexpr int origin_x = 50, origin_y = 110;

[[noreturn]] void fail(const char* what, int code = 0) {
    std::fprintf(stderr, "pxl_error_font: %s (%d)\n", what, code);
    std::exit(1);
}

struct glyph_t {
    int code;
    int left, top, width, height;
    int delta_x;   // quarter dots
    std::vector<std::uint8_t> rows;
};

// Renders every character; the glyphs in the order of `characters`.
std::vector<glyph_t> render() {
    kq_malloc_memory_t* heap = kq_malloc_init();
    if (!heap) fail("no heap");
    kq_memory_t* mem = heap;
    if (kq_iodev_init(mem) < 0) fail("no read-only file system");
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    pl_dict_t dict;
    pl_dict_init(&dict, mem, pl_free_font);
    if (pl_load_built_in_fonts("%rom%ttfonts/", mem, &dict, dir, 1, true) <= 0) fail("no resident fonts");
    // "Courier" padded to 16 characters, 16-bit, least significant byte first.
    std::uint8_t key[pl_resident_xl_key_size];
    const char name[] = "Courier         ";
    for (int i = 0; i < pl_resident_pcl_name_chars; ++i) {
        key[2 * i] = static_cast<std::uint8_t>(name[i]);
        key[2 * i + 1] = 0;
    }
    void* value = nullptr;
    if (!pl_dict_lookup(&dict, key, sizeof key, &value, false, nullptr)) fail("no resident Courier");
    auto* plfont = static_cast<pl_font_t*>(value);
    if (plfont->font_file && !plfont->font_file_loaded) {
        const int code = pl_load_resident_font_data_from_file(mem, plfont);
        if (code < 0) fail("cannot load Courier", code);
    }

    kx_device_memory* dev = nullptr;
    if (kq_make_mem_device_with_copydevice(&dev, &mem_mono_device, mem, 0, nullptr) < 0) fail("no device");
    dev->width = dev->height = canvas;
    dev->HWResolution[0] = dev->HWResolution[1] = resolution;
    dev->bitmap_allocator = mem;
    if (kq_opendevice(dev) < 0) fail("cannot open the device");
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs || kq_setdevice_no_erase(pgs, dev) < 0) fail("no graphics state");
    rc_decrement(dev, "pxl_error_font");
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    kq_setmatrix(pgs, &identity);
    kq_fixed_rect box{{0, 0}, {canvas * 256, canvas * 256}};
    kx_clip_to_rectangle(pgs, &box);
    set_nonclient_dev_color(pgs->color[0].device_color, 1);

    kq_font* pfont = plfont->pfont;
    if (kq_setfont(pgs, pfont) < 0) fail("cannot set the font");
    // Device space runs down the page; the glyphs' y runs up.
    kq_matrix size{static_cast<float>(dots_per_em), 0, 0, static_cast<float>(-dots_per_em), 0, 0};
    kq_matrix m;
    kq_matrix_multiply(&pfont->orig_FontMatrix, &size, &m);
    if (kq_setcharmatrix(pgs, &m) < 0) fail("cannot set the character matrix");
    kq_matrix_multiply(&size, &pfont->orig_FontMatrix, &pfont->FontMatrix);

    std::vector<glyph_t> glyphs;
    for (const char* c = characters; *c; ++c) {
        std::memset(dev->bitmap, 0, static_cast<std::size_t>(dev->raster) * canvas);
        kq_moveto(pgs, origin_x, origin_y);
        kq_text_params_t t{};
        t.operation = 0x20401u;   // from a string, draw, return the width
        t.data.bytes = reinterpret_cast<const std::uint8_t*>(c);
        t.size = 1;
        kq_text_enum_t* penum = nullptr;
        int code = kq_text_begin(pgs, &t, mem, &penum);
        if (code >= 0) {
            code = kq_text_process(penum);
            kq_text_release(penum, "pxl_error_font");
        }
        if (code != 0) fail("cannot draw a character", code);
        kq_point after{};
        kq_currentpoint(pgs, &after);
        glyph_t g{};
        g.code = static_cast<std::uint8_t>(*c);
        g.delta_x = static_cast<int>(std::lround((after.x - origin_x) * 4));
        int x0 = canvas, y0 = canvas, x1 = -1, y1 = -1;
        auto ink = [&](int x, int y) { return (dev->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; };
        for (int y = 0; y < canvas; ++y)
            for (int x = 0; x < canvas; ++x)
                if (ink(x, y)) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        if (x1 >= 0) {
            if (x0 == 0 || y0 == 0 || x1 == canvas - 1 || y1 == canvas - 1) fail("a glyph reaches the page edge");
            g.left = x0 - origin_x;
            g.top = origin_y - y0;
            g.width = x1 - x0 + 1;
            g.height = y1 - y0 + 1;
            const int raster = (g.width + 7) / 8;
            g.rows.assign(static_cast<std::size_t>(raster * g.height), 0);
            for (int y = 0; y < g.height; ++y)
                for (int x = 0; x < g.width; ++x)
                    if (ink(x0 + x, y0 + y))
                        g.rows[static_cast<std::size_t>(y * raster + x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        glyphs.push_back(std::move(g));
    }

    kq_setfont(pgs, nullptr);
    kq_state_free_chain(pgs);
    pl_dict_release(&dict);
    kq_font_dir_free(dir);
    kq_iodev_finit(mem);
    kq_malloc_release(heap);
    return glyphs;
}

void hex(std::string& out, const std::vector<std::uint8_t>& bytes, const char* indent) {
    for (std::size_t i = 0; i < bytes.size(); i += 12) {
        out += indent;
        for (std::size_t j = i; j < bytes.size() && j < i + 12; ++j) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02x,", bytes[j]);
            out += b;
            if (j + 1 < bytes.size() && j + 1 < i + 12) out += ' ';
        }
        out += '\n';
    }
}

void put16(std::vector<std::uint8_t>& b, int v) {
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

std::string table(const std::vector<glyph_t>& glyphs) {
    std::string out =
        "// The PCL XL error page's bitmap font.  Generated by tools/pxl_error_font.cpp\n"
        "// (do not edit): the resident Courier face, Liberation Mono 2 Regular\n"
        "// (fonts-liberation2, SIL Open Font License 1.1), drawn at 24 points and\n"
        "// 150 dpi through this program's own TrueType rendering.\n"
        "#include \"pclxl/pxl_error.h\"\n"
        "\n"
        "namespace corvane {\n"
        "\n"
        "// Format 0, orientation 0, symbol set 14, bitmap technology 254, variety\n"
        "// 0, 72 characters; a \"BR\" segment of 150 by 150 dpi; the null segment.\n"
        "const std::uint8_t px_bitmap_font_header[] = {\n";
    std::vector<std::uint8_t> h = {0, 0};
    put16(h, 14);
    h.push_back(254);
    h.push_back(0);
    put16(h, static_cast<int>(glyphs.size()));
    put16(h, 0x4252);   // "BR"
    put16(h, 0), put16(h, 4);
    put16(h, resolution), put16(h, resolution);
    put16(h, 0xffff);
    put16(h, 0), put16(h, 0);
    hex(out, h, "    ");
    out += "};\nconst std::uint32_t px_bitmap_font_header_size = sizeof px_bitmap_font_header;\n\n";
    out +=
        "// Each character: its code, a PCL bitmap character descriptor (format 4,\n"
        "// continuation 0, size 14, class 1, orientation 0, reserved, left offset,\n"
        "// top offset, width, height, delta x in quarter dots) and its rows.\n"
        "const std::uint8_t px_bitmap_font_char_data[] = {\n";
    for (const glyph_t& g : glyphs) {
        char comment[64];
        std::snprintf(comment, sizeof comment, "    // '%c' %dx%d at (%d, %d), advance %d\n", g.code, g.width,
                      g.height, g.left, g.top, g.delta_x);
        out += comment;
        std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(g.code), 4, 0, 14, 1, 0, 0};
        put16(d, g.left);
        put16(d, g.top);
        put16(d, g.width);
        put16(d, g.height);
        put16(d, g.delta_x);
        d.insert(d.end(), g.rows.begin(), g.rows.end());
        hex(out, d, "    ");
    }
    out += "    0x00,\n};\n\n}  // namespace corvane\n";
    return out;
}

std::string read_file(const char* path) {
    std::string s;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        const std::string first = table(render());
        const std::string second = table(render());
        if (first != second) {
            std::fprintf(stderr, "pxl_error_font: two renderings differ\n");
            return 1;
        }
        if (first != read_file(argv[2])) {
            std::fprintf(stderr, "pxl_error_font: %s is not what the generator writes now\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: pxl_error_font OUTPUT.cpp | --check FILE.cpp\n");
        return 2;
    }
    const std::string out = table(render());
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "pxl_error_font: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
