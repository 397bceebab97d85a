// Pattern fills: a letter page at 600 dpi, 8 bits per pixel, filled with a
// cached 8 x 8 and a 37 x 23 coloured tile through the pattern colour's
// fill, side by side with cairo painting the same tile as a repeating
// pattern (A8 surfaces, no antialiasing, SOURCE operator).  The pages are
// compared byte for byte before timing.  Then a large coloured tile filled
// from memory and from a band list, the band list's time as a ratio.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/device/device.h"
#include "base/clip/clip_ops.h"
#include "base/device/device_mgmt.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

struct tile_data {
    int w, h;
    std::uint32_t raster;
    std::vector<std::uint8_t> bytes;
    tile_data(int tw, int th, unsigned seed) : w(tw), h(th), raster((tw + 7) / 8 * 8) {
        std::mt19937 rng(seed);
        bytes.resize(std::size_t{raster} * h);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    }
};

// A pattern colour whose cached tile is the data: simple, at the origin.
struct pattern_color {
    kx_color_tile tile{};
    kx_device_color dc{};
    explicit pattern_color(tile_data& t) {
        tile.id = 1;
        tile.depth = 8;
        tile.step_matrix = kq_matrix{static_cast<float>(t.w), 0, 0, static_cast<float>(t.h), 0, 0};
        tile.bbox = kq_rect{{0, 0}, {1, 1}};
        tile.is_simple = 1;
        tile.tbits.data = t.bytes.data();
        tile.tbits.raster = t.raster;
        tile.tbits.size.x = t.w;
        tile.tbits.size.y = t.h;
        tile.tbits.rep_width = static_cast<std::uint16_t>(t.w);
        tile.tbits.rep_height = static_cast<std::uint16_t>(t.h);
        tile.tbits.id = 7;
        kx_set_pattern_procs_standard(&dc);   // (links the pattern kinds in)
        dc.colors.pattern.p_tile = &tile;
        dc.mask.id = 1;
    }
};

int ours(bench::page& pg, pattern_color& pc) {
    return pc.dc.type->fill_rectangle(&pc.dc, 0, 0, bench::page_w, bench::page_h, &pg.md,
                                      lop_default, nullptr);
}

void run(const char* what, tile_data& t) {
    bench::page pg(8, 0x55);
    kx_device_fill_in_procs(&pg.md);
    pattern_color pc(t);
    if (ours(pg, pc) < 0) {
        std::printf("%s: fill failed\n", what);
        return;
    }
#ifdef CORVANE_HAVE_CAIRO
    cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_A8, t.w, t.h);
    cairo_surface_flush(src);
    const int sstride = cairo_image_surface_get_stride(src);
    for (int y = 0; y < t.h; ++y)
        std::memcpy(cairo_image_surface_get_data(src) + std::size_t(y) * sstride,
                    t.bytes.data() + std::size_t(y) * t.raster, static_cast<std::size_t>(t.w));
    cairo_surface_mark_dirty(src);
    cairo_surface_t* dst =
        cairo_image_surface_create(CAIRO_FORMAT_A8, bench::page_w, bench::page_h);
    cairo_t* cr = cairo_create(dst);
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(src);
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source(cr, pat);
    auto peer = [&] {
        cairo_rectangle(cr, 0, 0, bench::page_w, bench::page_h);
        cairo_fill(cr);
        cairo_surface_flush(dst);
    };
    peer();
    const int dstride = cairo_image_surface_get_stride(dst);
    long differ = 0;
    for (int y = 0; y < bench::page_h; ++y) {
        const std::uint8_t* a = pg.md.line_ptrs[y];
        const std::uint8_t* b = cairo_image_surface_get_data(dst) + std::size_t(y) * dstride;
        for (int x = 0; x < bench::page_w; ++x) differ += a[x] != b[x];
    }
    std::printf("%s: %ld of %ld pixels differ from cairo's\n", what, differ,
                long{bench::page_w} * bench::page_h);
    bench::side_by_side(what, [&] { ours(pg, pc); }, peer);
    cairo_pattern_destroy(pat);
    cairo_destroy(cr);
    cairo_surface_destroy(dst);
    cairo_surface_destroy(src);
#else
    std::printf("%s: cairo not available, no peer\n", what);
#endif
}

// ---- A large coloured tile from memory and from a band list -------------------------

// 300 gray rectangles in a 512 x 384 cell.
int big_tile_proc(const kq_client_color*, kq_state* pgs) {
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        const double x = rng() % 480, y = rng() % 360;
        const kq_rect r{{x, y}, {x + 4 + rng() % 60, y + 4 + rng() % 40}};
        int code = kq_setgray(pgs, (rng() % 256) / 255.0);
        if (code >= 0) code = kq_rectfill(pgs, &r, 1);
        if (code < 0) return code;
    }
    return 0;
}

// A letter page at 600 dpi, 8 bits, filled with the tile kept in memory or
// (MaxPatternBitmap 1) as a band list played back copy by copy.
struct big_tile_fill {
    bench::page pg{8, 0x55};
    kq_state* pgs = nullptr;
    kq_client_color cc{};
    kx_device_color* pdc = nullptr;
    explicit big_tile_fill(bool band_list) {
        // The page device lives in this record: counted so that the band
        // list that targets it never frees it.
        rc_increment(static_cast<kx_device*>(&pg.md));
        kx_device_fill_in_procs(&pg.md);
        pg.md.MaxPatternBitmap = band_list ? 1 : 0;
        if (kq_iodev_init(pg.mem) < 0) std::abort();
        pgs = kq_state_alloc(pg.mem);
        if (!pgs) std::abort();
        kx_set_device_only(pgs, &pg.md);
        kq_state_update_device(pgs);
        kq_matrix id;
        kq_make_identity(&id);
        if (kq_initclip(pgs) < 0 || kq_setmatrix(pgs, &id) < 0) std::abort();
        kq_pattern1_template_t t{};
        kq_pattern1_init(&t);
        t.PaintType = 1;
        t.TilingType = 1;
        t.BBox = kq_rect{{0, 0}, {512, 384}};
        t.XStep = 512;
        t.YStep = 384;
        t.PaintProc = big_tile_proc;
        if (kq_makepattern(&cc, &t, &id, pgs, nullptr) < 0 || kq_setpattern(pgs, &cc) < 0 ||
            paint_remap_color(pgs) < 0)
            std::abort();
        pdc = pgs->color[0].device_color;
        if (pdc->type->load(pdc, pgs, &pg.md, 0) < 0) std::abort();
        if (kx_dc_is_pattern1_color_clist_based(pdc) != band_list) std::abort();
    }
    ~big_tile_fill() {
        kq_pattern_reference(&cc, -1);
        if (kx_pattern_cache* pc = pgs->pattern_cache) {
            pgs->pattern_cache = nullptr;
            kx_pattern_cache_free(pc);
        }
        kq_state_free_chain(pgs);
        kq_iodev_finit(pg.mem);
    }
    int fill() { return pdc->type->fill_rectangle(pdc, 0, 0, bench::page_w, bench::page_h, &pg.md, lop_default, nullptr); }
};

void run_band_list_tile() {
    big_tile_fill memory(false), band_list(true);
    if (memory.fill() < 0 || band_list.fill() < 0) std::abort();
    long differ = 0;
    for (int y = 0; y < bench::page_h; ++y)
        differ += std::memcmp(memory.pg.md.line_ptrs[y], band_list.pg.md.line_ptrs[y], bench::page_w) != 0;
    std::printf("\nletter page, 512x384 coloured tile of 300 rectangles: %ld rows differ between the tile "
                "in memory and as a band list\n", differ);
    std::printf("(\"ours\" = the band list played back copy by copy, \"peer\" = the tile in memory; "
                "no bar: the band list exists to save memory)\n");
    bench::side_by_side("band-list tile against memory tile", [&] { band_list.fill(); }, [&] { memory.fill(); });
}

}  // namespace
}  // namespace corvane

int main() {
    corvane::tile_data t8(8, 8, 1), t37(37, 23, 2);
    corvane::run("letter page, 8x8 tile", t8);
    corvane::run("letter page, 37x23 tile", t37);
    corvane::run_band_list_tile();
    return 0;
}
