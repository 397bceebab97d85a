// 1-bit images onto a 1-bit page: a page-sized image at scale 1 and a
// quarter-sized one at scale 4, drawn through the device image procedures,
// side by side with cairo painting the same A1 image with nearest filtering
// onto an A1 surface.  The two pages are compared before timing.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/device/device.h"
#include "base/image/image_types.h"
#include "base/color/icc_manager_cspace.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane::bench {
namespace {

// Text-like bits: runs of white with short black strokes, some empty rows.
struct bits_image {
    int w, h;
    // Bytes per row, rounded up: 1275 pixels take 160 bytes, the last 5 bits being padding.
    std::uint32_t raster;
    std::vector<std::uint8_t> data;
    // The zeroed buffer leaves skipped rows white, and the fixed seed gives the same bits for the
    // same size, so the benchmarks and the comparison draw identical images.
    bits_image(int w_, int h_) : w(w_), h(h_), raster((w_ + 7) / 8) {
        data.assign(static_cast<std::size_t>(raster) * h, 0);
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y) {
            if ((y / 40) % 3 == 2) continue;   // line spacing
            std::uint8_t* row = data.data() + static_cast<std::size_t>(y) * raster;
            for (std::uint32_t i = 0; i < raster; ++i) {
                // Values 0 to 8 give a white byte, 9 and 10 a black one, 11 to 15 a random byte
                // from a second draw.
                const unsigned r = rng() & 15;
                row[i] = r < 9 ? 0 : r < 11 ? 0xff : static_cast<std::uint8_t>(rng());
            }
            // Clears the padding bits. With w & 7 equal to 3, the low byte of 0xff00 >> 3 is 0xe0,
            // which keeps the three leading pixels. A width divisible by 8 must skip this: a shift
            // of 0 gives a zero mask that would wipe eight real pixels.
            if (w & 7) row[raster - 1] &= static_cast<std::uint8_t>(0xff00 >> (w & 7));
        }
    }
};

// Draws the image at `scale` on our page: sample 1 black (device 1).
void draw_ours(page& pg, const bits_image& im, int scale, kq_color_space* gray) {
    kq_image1_t rec;
    kq_image_t_init(&rec, gray);
    rec.Width = im.w;
    rec.Height = im.h;
    rec.BitsPerComponent = 1;
    // The reversed range maps sample 1 to gray 0, so set bits in the image become set bits on the
    // page, directly comparable with cairo's A1 bits.
    rec.Decode[0] = 1;
    rec.Decode[1] = 0;
    rec.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    // No flip and no offset: at scale 4, sample (2, 1) covers x 8 to 11 and y 4 to 7.
    const kq_matrix m{static_cast<float>(scale), 0, 0, static_cast<float>(scale), 0, 0};
    kx_image_enum_common_t* info = nullptr;
    if (pg.md.procs.begin_typed_image(&pg.md, nullptr, &m, &rec, nullptr, nullptr, nullptr,
                                      pg.mem, &info) < 0)
        std::abort();
    const std::uint8_t* planes[1] = {im.data.data()};
    // All rows go over in one call, which must report the image complete with 1; any other result
    // aborts, so a partial drawing is never timed.
    if (pg.md.procs.image_data(&pg.md, info, planes, 0, im.raster, im.h) != 1) std::abort();
    pg.md.procs.end_image(&pg.md, info, 1);
}

// The leftmost pixel is the high bit of its byte: x = 10 is byte 1, shifted right by 5.
int our_bit(const page& pg, int x, int y) { return (pg.md.line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }

#ifdef CORVANE_HAVE_CAIRO
struct cairo_side {
    cairo_surface_t* src = nullptr;
    cairo_surface_t* dst = nullptr;
    cairo_side(const bits_image& im) {
        src = cairo_image_surface_create(CAIRO_FORMAT_A1, im.w, im.h);
        unsigned char* d = cairo_image_surface_get_data(src);
        // Cairo picks the stride, which may be wider than im.raster, so source and destination
        // rows are stepped separately.
        const int stride = cairo_image_surface_get_stride(src);
        cairo_surface_flush(src);
        for (int y = 0; y < im.h; ++y) {
            // A1 pixels sit in 32-bit words, here with the leftmost in the low bit as on a
            // little-endian host, the reverse of our order within a byte. Pixel 37 goes to bit 5
            // of word 1.
            auto* words = reinterpret_cast<std::uint32_t*>(d + static_cast<std::size_t>(y) * stride);
            std::fill(words, words + stride / 4, 0u);
            const std::uint8_t* row = im.data.data() + static_cast<std::size_t>(y) * im.raster;
            for (int x = 0; x < im.w; ++x)
                if ((row[x >> 3] >> (7 - (x & 7))) & 1) words[x >> 5] |= 1u << (x & 31);
        }
        // Cairo has to be told that its pixels were changed behind its back before the surface is
        // used as a source.
        cairo_surface_mark_dirty(src);
        dst = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
    }
    ~cairo_side() {
        cairo_surface_destroy(src);
        cairo_surface_destroy(dst);
    }
    void draw(int scale) {
        cairo_t* cr = cairo_create(dst);
        // SOURCE also writes the clear pixels, so repeated draws over the same surface do not pile
        // up.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        // The scale must be set before the source, whose pattern is fixed to the transform in
        // force at that moment; the filter must come after, since it belongs to that pattern.
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(dst);
    }
    int bit(int x, int y) const {
        const unsigned char* d = cairo_image_surface_get_data(dst);
        const int stride = cairo_image_surface_get_stride(dst);
        const auto* words = reinterpret_cast<const std::uint32_t*>(d + static_cast<std::size_t>(y) * stride);
        return (words[x >> 5] >> (x & 31)) & 1;
    }
};
#endif

// Benchmarks take an index into this table, so the "/1" row is scale 4, not scale 1.
const int scales[2] = {1, 4};

void BM_image_ours(benchmark::State& state) {
    const int scale = scales[state.range(0)];
    const bits_image im(page_w / scale, page_h / scale);
    page pg(1);
    kq_color_space* gray = kq_cspace_new_DeviceGray(pg.mem);
    for (auto _ : state) {
        draw_ours(pg, im, scale, gray);
        benchmark::ClobberMemory();
    }
    // The colour space came from the page's allocator, so it is released while pg still exists.
    rc_decrement(gray, "bench");
}
BENCHMARK(BM_image_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_image_cairo(benchmark::State& state) {
    const int scale = scales[state.range(0)];
    const bits_image im(page_w / scale, page_h / scale);
    // The bits are repacked here, outside the timed loop.
    cairo_side c(im);
    for (auto _ : state) {
        c.draw(scale);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_image_cairo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// Both sides must paint the same page before their times mean anything.
bool outputs_agree() {
#ifdef CORVANE_HAVE_CAIRO
    for (int scale : scales) {
        const bits_image im(page_w / scale, page_h / scale);
        page pg(1);
        kq_color_space* gray = kq_cspace_new_DeviceGray(pg.mem);
        draw_ours(pg, im, scale, gray);
        rc_decrement(gray, "bench");
        cairo_side c(im);
        c.draw(scale);
        long diff = 0;
        // Every page pixel is compared, including those right of or below an image whose size was
        // rounded down by the division by scale.
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x) diff += our_bit(pg, x, y) != c.bit(x, y);
        if (diff) {
            std::fprintf(stderr, "scale %d: %ld pixels differ\n", scale, diff);
            return false;
        }
    }
#endif
    return true;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
    using namespace corvane::bench;
    if (!outputs_agree()) return 1;
    std::printf("outputs agree at scales 1 and 4\n");
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("1-bit page image, scale 1", "BM_image_cairo/0", "BM_image_ours/0",
                         "cairo / ours");
    reporter.print_ratio("1-bit page image, scale 4", "BM_image_cairo/1", "BM_image_ours/1",
                         "cairo / ours");
    return 0;
}
