// Pattern fills: a letter page at 600 dpi, 8 bits per pixel, filled with a
// cached 8 x 8 and a 37 x 23 coloured tile through the pattern colour's
// fill, side by side with cairo painting the same tile as a repeating
// pattern (A8 surfaces, no antialiasing, SOURCE operator).  The pages are
// compared byte for byte before timing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/device/device.h"
#include "base/pattern/pattern_dc.h"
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

}  // namespace
}  // namespace corvane

int main() {
    corvane::tile_data t8(8, 8, 1), t37(37, 23, 2);
    corvane::run("letter page, 8x8 tile", t8);
    corvane::run("letter page, 37x23 tile", t37);
    return 0;
}
