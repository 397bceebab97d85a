// Showing cached glyphs: 10,000 glyphs (100 lines of 100) onto a US letter
// page at 600 dpi, one bit per pixel, every glyph a character-cache hit.
// Two ways of showing: one text operation per line (string show) and one
// per character (as the PCL interpreters do, chars with size 1).  Beside
// them, cairo paints the same 10,000 cached bitmaps as A1 masks at the same
// positions onto an A1 page; before timing, both pages must hold the same
// pixels.  Figures are per glyph; the ratio is peer time over ours.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/font/char_cache.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/memory/chunk.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

using namespace corvane;
using corvane::bench::page_h;
using corvane::bench::page_w;

namespace {

// Times two ways of showing the same text from a filled character cache, then sets each against
// cairo painting the same bitmaps. text_page holds the device, graphics state, font and text, and
// its first show_lines call fills the cache through build_glyph. main then fetches each cached
// bitmap with cached and has add_glyph convert it for cairo. Both pages are painted once and
// compared pixel by pixel, and the timings against cairo run only if they match.
constexpr int lines = 100, per_line = 100;
constexpr double advance = 48, line_gap = 66;   // the glyphs' width: 0.8 em of 60 pixels

// Glyphs 'A'..'Z': a stem of varying width and a bar, in a 0..1 em box.
int build_glyph(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph glyph) {
    // The advance (0.8, 0), then the bounding box from (0, 0) to (0.7, 0.95). At 60 pixels per em
    // the advance is 48 pixels, the value cairo_page::show steps by, so the two must change
    // together.
    const float w[6] = {0.8f, 0, 0, 0, 0.7f, 0.95f};
    int code = kq_setcachedevice_float(pte, pgs, w);
    if (code < 0) return code;
    const double k = static_cast<double>(glyph - 'A') / 26.0;
    // k goes from 0 for 'A' to 25/26 for 'Z', so each letter gets its own bitmap: the stem's right
    // edge moves from 0.15 to about 0.53 and the bar's top from 0.5 to about 0.79, both inside the
    // box declared above.
    const kq_rect r[2] = {{{0.05, 0.0}, {0.15 + 0.4 * k, 0.9}}, {{0.05, 0.4 + 0.3 * k}, {0.65, 0.5 + 0.3 * k}}};
    code = kq_rectappend(pgs, r, 2);
    return code < 0 ? code : kq_fill(pgs);
}
// The character code serves as the glyph number, which is why build_glyph can subtract 'A' and
// cached can be asked for a letter.
kq_glyph encode(kq_font*, kq_char chr, kq_glyph_space_t) { return chr; }

struct text_page {
    kq_memory_t* mem = nullptr;
    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_font_dir* dir = nullptr;
    kq_font_base* font = nullptr;
    char text[lines][per_line];

    text_page() {
        kq_malloc_memory_t* heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        if (kq_make_mem_device_with_copydevice(&dev, &mem_mono_device, mem, 0, nullptr) < 0) std::abort();
        dev->width = page_w;
        dev->height = page_h;
        dev->bitmap_allocator = mem;
        if (kq_opendevice(dev) < 0) std::abort();
        pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, dev) < 0) std::abort();
        // The graphics state now holds the device, so the reference from its creation is dropped;
        // dev stays usable as long as pgs keeps the device.
        rc_decrement(static_cast<kx_device*>(dev), "text_bench");
        const kq_matrix m{1, 0, 0, 1, 0, 0};
        kq_setmatrix(pgs, &m);
        kq_fixed_rect box{{0, 0}, {page_w * 256, page_h * 256}};
        kx_clip_to_rectangle(pgs, &box);
        kq_setfilladjust(pgs, 0, 0);
        set_nonclient_dev_color(pgs->color[0].device_color, 1);
        dir = kq_font_dir_alloc2(mem, mem);
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = build_glyph;
        procs.encode_char = encode;
        font = kq_font_base_alloc(mem, &st_kq_font_base, &procs, dir, "bench font");
        font->FontType = ft_user_defined;
        font->FontMatrix = {60, 0, 0, 60, 0, 0};   // 60-pixel em
        font->FontBBox = {{0, 0}, {1, 1}};
        kq_setfont(pgs, font);
        for (int l = 0; l < lines; ++l)
            for (int c = 0; c < per_line; ++c) text[l][c] = static_cast<char>('A' + (l * 7 + c * 3) % 26);
    }
    void clear() { std::memset(dev->bitmap, 0, static_cast<std::size_t>(dev->raster) * page_h); }
    void show_lines() {
        for (int l = 0; l < lines; ++l) {
            // The last line starts at y = 10 + 66 * 99 = 6544, and ink 0.9 * 60 = 54 pixels tall
            // ends at 6598, within the 6600 rows.
            kq_moveto(pgs, 20, 10 + line_gap * l);
            kq_text_enum_t* pte = nullptr;
            if (kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>(text[l]), per_line, mem, &pte) < 0 ||
                kq_text_process(pte) != 0)
                std::abort();
            kq_text_release(pte, "text_bench");
        }
    }
    void show_chars() {
        for (int l = 0; l < lines; ++l) {
            // Set once per line: each one-character operation starts where the one before it left
            // the current point.
            kq_moveto(pgs, 20, 10 + line_gap * l);
            for (int c = 0; c < per_line; ++c) {
                const kq_char ch = static_cast<std::uint8_t>(text[l][c]);
                kq_text_params_t t{};
                t.operation = 0x20404;
                t.data.chars = &ch;
                t.size = 1;
                kq_text_enum_t* pte = nullptr;
                if (kq_text_begin(pgs, &t, mem, &pte) < 0 || kq_text_process(pte) != 0) std::abort();
                kq_text_release(pte, "text_bench");
            }
        }
    }
    cached_char* cached(kq_glyph g) {
        const kq_int_point l0{0, 0};
        cached_fm_pair* pair = nullptr;
        // Brings char_matrix up to date before the lookup uses it. Font and matrix select the
        // pair, then pair and glyph select the bitmap; null tells the caller there is none.
        kq_currentcharmatrix(pgs, nullptr, 1);
        if (kx_lookup_fm_pair(font, &pgs->char_matrix, &l0, 0, &pair) < 0) return nullptr;
        return kx_lookup_cached_char(font, pair, g, 0, 1, &l0);
    }
};

#ifdef CORVANE_HAVE_CAIRO
struct cairo_page {
    cairo_surface_t* surf;
    cairo_t* cr;
    cairo_surface_t* glyphs[26] = {};
    int gx[26], gy[26];   // bitmap corner relative to the glyph origin
    cairo_page() {
        surf = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
        cr = cairo_create(surf);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
    }
    ~cairo_page() {
        for (auto* g : glyphs)
            if (g) cairo_surface_destroy(g);
        cairo_destroy(cr);
        cairo_surface_destroy(surf);
    }
    // The cached bitmap as an A1 surface (cairo keeps A1 pixels in native 32-bit words, low bit first here).
    void add_glyph(int i, const cached_char* cc) {
        cairo_surface_t* g = cairo_image_surface_create(CAIRO_FORMAT_A1, cc->width, cc->height);
        cairo_surface_flush(g);
        auto* data = cairo_image_surface_get_data(g);
        const int stride = cairo_image_surface_get_stride(g);
        std::memset(data, 0, static_cast<std::size_t>(stride) * cc->height);
        // Our rows keep the leftmost pixel in the high bit of each byte. For x = 35 the source is
        // byte 4 shifted right by 4, and the target is word 1, bit 3. Only set pixels are written,
        // so the surface must be zeroed first.
        for (int y = 0; y < cc->height; ++y)
            for (int x = 0; x < cc->width; ++x)
                if ((cc_const_bits(cc)[y * cc->raster + (x >> 3)] >> (7 - (x & 7))) & 1) {
                    auto* word = reinterpret_cast<std::uint32_t*>(data + y * stride) + (x >> 5);
                    *word |= std::uint32_t{1} << (x & 31);
                }
        // Pixels written directly need the flush before and this mark after, or cairo may go on
        // using older contents.
        cairo_surface_mark_dirty(g);
        glyphs[i] = g;
        // The offset is the glyph origin within the bitmap in 1/256 pixel, so the corner is its
        // negative: 768 gives -3.
        gx[i] = -(cc->offset.x >> 8);
        gy[i] = -(cc->offset.y >> 8);
    }
    void clear() {
        cairo_surface_flush(surf);
        std::memset(cairo_image_surface_get_data(surf), 0,
                    static_cast<std::size_t>(cairo_image_surface_get_stride(surf)) * page_h);
        cairo_surface_mark_dirty(surf);
    }
    void show(const char (&text)[lines][per_line]) {
        for (int l = 0; l < lines; ++l)
            for (int c = 0; c < per_line; ++c) {
                const int i = text[l][c] - 'A';
                // Recomputes the positions that our side reaches through moveto and the glyph
                // advance; the last origin is (4772, 6544). All positions are whole pixels, so the
                // masks are not resampled.
                const double ox = 20 + advance * c, oy = 10 + line_gap * l;
                cairo_mask_surface(cr, glyphs[i], ox + gx[i], oy + gy[i]);
            }
        cairo_surface_flush(surf);
    }
    int pixel(int x, int y) {
        const auto* row = cairo_image_surface_get_data(surf) + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(surf);
        return (reinterpret_cast<const std::uint32_t*>(row)[x >> 5] >> (x & 31)) & 1;
    }
};
#endif

}  // namespace

int main() {
    text_page ours;
    ours.show_lines();   // builds the 26 glyphs; everything after is a cache hit
    constexpr double glyphs = lines * per_line;
    // Clears once, then repeats fn until 1.5 seconds have passed, at least once; later passes
    // repaint the same pixels. 1500 ms over 300 runs gives 1.5e9 / 3,000,000 = 500 ns per glyph.
    auto per_glyph = [&](const char* what, auto&& fn) {
        ours.clear();
        const auto t0 = std::chrono::steady_clock::now();
        int reps = 0;
        do {
            fn();
            ++reps;
        } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-40s %8.1f ns per glyph (%d runs of 10,000)\n", what, ms * 1e6 / (reps * glyphs), reps);
    };
    per_glyph("show, one operation per line", [&] { ours.show_lines(); });
    per_glyph("show, one operation per character", [&] { ours.show_chars(); });
    std::printf("cached characters: %u\n", ours.dir->char_cache.table_count);
#ifdef CORVANE_HAVE_CAIRO
    cairo_page peer;
    for (int i = 0; i < 26; ++i) {
        const cached_char* cc = ours.cached(static_cast<kq_glyph>('A' + i));
        if (!cc) {
            std::printf("glyph %c not cached\n", 'A' + i);
            return 1;
        }
        peer.add_glyph(i, cc);

    }
    ours.clear();
    ours.show_lines();
    peer.clear();
    peer.show(ours.text);
    long diff = 0, ink = 0, peer_ink = 0;
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x) {
            const int a = (ours.dev->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            const int b = peer.pixel(x, y);
            ink += a;
            peer_ink += b;
            // diff grows only on a mismatch, and testing its old value prints just the first one
            // in row order.
            if (a != b && diff++ == 0) std::printf("first difference at %d,%d: ours %d cairo %d\n", x, y, a, b);
        }
    std::printf("cairo pixels set: %ld\n", peer_ink);

    std::printf("pixels set: %ld, differing from cairo: %ld\n", ink, diff);
    // Stops with a failing exit status, so no ratio is printed for pages that differ.
    if (diff) return 1;
    const double ratio = corvane::bench::side_by_side(
        "10,000 cached glyphs, string show vs cairo", [&] { ours.show_lines(); }, [&] { peer.show(ours.text); });
    (void)ratio;
    corvane::bench::side_by_side(
        "10,000 cached glyphs, per-char show vs cairo", [&] { ours.show_chars(); }, [&] { peer.show(ours.text); });
#endif
    return 0;
}
