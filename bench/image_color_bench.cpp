// A 1000 x 1000 RGB image drawn at twice its size onto a 600-dpi RGB page
// (a 2000 x 2000 pixel square), plain and interpolated, side by side with
// cairo painting the same image on an RGB surface with the nearest filter
// and with its best (cubic convolution) filter.  The plain pages are
// compared before timing.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/device/device.h"
#include "base/image/image_enum.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane::bench {
namespace {

// The scaled image fills the page exactly, 2000 by 2000, so no background stays visible.
constexpr int img_w = 1000, img_h = 1000, scale = 2;
constexpr int out_w = img_w * scale, out_h = img_h * scale;

// A photograph-like image: smooth gradients with noise.
std::vector<std::uint8_t> make_rgb_image() {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(3 * img_w * img_h));
    std::mt19937 rng(3);
    for (int y = 0; y < img_h; ++y)
        for (int x = 0; x < img_w; ++x) {
            std::uint8_t* p = &v[static_cast<std::size_t>(3 * (y * img_w + x))];
            // One noise value from 0 to 15 is shared by the three channels of a pixel.
            const unsigned n = rng() & 15;
            // The sum wraps rather than saturating: at x = 999 the ramp gives 254, and noise of 15
            // makes 269, stored as 13. Bright edges therefore contain sharp jumps to dark values.
            p[0] = static_cast<std::uint8_t>((x * 255 / img_w + n) & 255);
            p[1] = static_cast<std::uint8_t>((y * 255 / img_h + n) & 255);
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / img_w + n) & 255);
        }
    return v;
}

// Our side: an RGB memory page with the default profiles and a graphics state.
struct our_side {
    kq_malloc_memory_t* mem = nullptr;
    kx_device_memory md{};
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
    our_side() {
        // The heap comes first because the graphics state, the colour space and the page bitmap
        // are all allocated from it.
        mem = kq_malloc_init();
        if (!mem || kq_iodev_init(mem) < 0) std::abort();
        pgs = kq_state_alloc(mem);
        if (!pgs) std::abort();
        rgb = kq_cspace_new_DeviceRGB(mem);
        kq_make_mem_device(&md, &mem_true24_device, mem, -1, nullptr);
        // Size, resolution and allocator are filled in before open_device; the row pointers and
        // raster are used only after it succeeds.
        md.width = out_w;
        md.height = out_h;
        md.HWResolution[0] = md.HWResolution[1] = 600;
        md.bitmap_allocator = mem;
        if (md.procs.open_device(&md) < 0) std::abort();
        // Starts the page white. Later draws go over the earlier result without clearing it again.
        for (int y = 0; y < out_h; ++y) std::memset(md.line_ptrs[y], 255, md.raster);
    }
    ~our_side() {
        // Teardown runs opposite to the setup: the device's profile reference is dropped and its
        // pointer cleared before the device closes, then the colour space and state go, and the
        // heap they came from is released last.
        rc_decrement(md.icc_profile, "bench");
        md.icc_profile = nullptr;
        md.procs.close_device(&md);
        rc_decrement(rgb, "bench");
        kq_state_free_chain(pgs);
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    // Draws the whole image once at the page origin. It drives the image enumerator directly, in
    // the order allocate, begin, data, end, and aborts if one of the first three steps does not
    // give the expected result.
    void draw(const std::vector<std::uint8_t>& data, bool interpolate) {
        kq_image1_t im;
        kq_image_t_init(&im, rgb);
        im.Width = img_w;
        im.Height = img_h;
        im.BitsPerComponent = 8;
        im.Interpolate = interpolate;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        // ImageMatrix is the identity, so this matrix alone sets the placement: each sample
        // becomes a 2 by 2 block, and sample (3, 5) starts at pixel (6, 10).
        const kq_matrix m{static_cast<float>(scale), 0, 0, static_cast<float>(scale), 0, 0};
        kx_image_enum* penum = nullptr;
        if (kx_image_enum_alloc(&im, nullptr, mem, &penum) < 0) std::abort();
        kx_device_color black;
        set_nonclient_dev_color(&black, 0);
        if (kx_image_enum_begin(&md, pgs, &m, &im, &black, nullptr, mem, penum) < 0) std::abort();
        const std::uint8_t* planes[1] = {data.data()};
        // Rows are packed at 3000 bytes without padding, and all 1000 are passed at once. A return
        // of 1 means the image is complete.
        if (kx_image_data(penum, planes, 0, 3 * img_w, img_h) != 1) std::abort();
        kx_image_end(penum, 1);
    }
};

#ifdef CORVANE_HAVE_CAIRO
struct cairo_rgb_side {
    cairo_surface_t* src = nullptr;
    cairo_surface_t* dst = nullptr;
    // Copies the packed bytes into cairo's layout of one 32-bit word per pixel, so this conversion
    // stays out of the timed draws.
    explicit cairo_rgb_side(const std::vector<std::uint8_t>& data) {
        src = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img_w, img_h);
        cairo_surface_flush(src);
        unsigned char* d = cairo_image_surface_get_data(src);
        const int stride = cairo_image_surface_get_stride(src);
        for (int y = 0; y < img_h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(d + static_cast<std::size_t>(y) * stride);
            for (int x = 0; x < img_w; ++x) {
                const std::uint8_t* p = &data[static_cast<std::size_t>(3 * (y * img_w + x))];
                // Red goes highest: bytes 0x10, 0x20, 0x30 become 0x102030. Building the value as
                // a word keeps it independent of the host's byte order.
                row[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            }
        }
        cairo_surface_mark_dirty(src);
        dst = cairo_image_surface_create(CAIRO_FORMAT_RGB24, out_w, out_h);
    }
    ~cairo_rgb_side() {
        cairo_surface_destroy(src);
        cairo_surface_destroy(dst);
    }
    // Only the filter differs between the plain and the smooth case. It is set after the source
    // because it is a property of the source pattern, and the scale is set before it so that the
    // pattern is enlarged.
    void draw(cairo_filter_t filter) {
        cairo_t* cr = cairo_create(dst);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), filter);
        cairo_paint(cr);
        cairo_destroy(cr);
        // Completes pending drawing so that pixel() can read the surface memory directly.
        cairo_surface_flush(dst);
    }
    std::uint32_t pixel(int x, int y) const {
        const unsigned char* d = cairo_image_surface_get_data(dst);
        const int stride = cairo_image_surface_get_stride(dst);
        // RGB24 leaves the top byte unused, so it is masked off before comparing.
        return reinterpret_cast<const std::uint32_t*>(d + static_cast<std::size_t>(y) * stride)[x] & 0xffffff;
    }
};
#endif

// Built on the first call and kept until the program ends, so both sides read the same pixels and
// may hold the reference freely.
const std::vector<std::uint8_t>& image_data() {
    static const std::vector<std::uint8_t> data = make_rgb_image();
    return data;
}

void BM_rgb_image_ours(benchmark::State& state) {
    our_side ours;
    // Argument 0 is the plain image and 1 the interpolated one; the cairo benchmark uses the same
    // numbering, which pairs the rows by suffix.
    const bool interpolate = state.range(0) != 0;
    ours.draw(image_data(), interpolate);   // links and caches made before timing
    for (auto _ : state) {
        ours.draw(image_data(), interpolate);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rgb_image_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_rgb_image_cairo(benchmark::State& state) {
    cairo_rgb_side c(image_data());
    // The two smooth filters need not give equal pixels, so only the nearest output is checked
    // against ours.
    const cairo_filter_t filter = state.range(0) ? CAIRO_FILTER_BEST : CAIRO_FILTER_NEAREST;
    for (auto _ : state) {
        c.draw(filter);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rgb_image_cairo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// The plain pages must agree before their times mean anything.
bool plain_outputs_agree() {
#ifdef CORVANE_HAVE_CAIRO
    our_side ours;
    ours.draw(image_data(), false);
    cairo_rgb_side c(image_data());
    c.draw(CAIRO_FILTER_NEAREST);
    long diff = 0;
    for (int y = 0; y < out_h; ++y)
        for (int x = 0; x < out_w; ++x) {
            // Our page stores three bytes per pixel, red first. They are packed into the same
            // 0xRRGGBB form that pixel() returns, so a pixel with several wrong channels counts
            // once.
            const std::uint8_t* p = ours.md.line_ptrs[y] + 3 * x;
            const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            diff += v != c.pixel(x, y);
        }
    if (diff) {
        std::fprintf(stderr, "plain image: %ld pixels differ\n", diff);
        return false;
    }
#endif
    return true;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
    using namespace corvane::bench;
    // A mismatch ends the program with status 1 before a benchmark runs.
    if (!plain_outputs_agree()) return 1;
    std::printf("plain pages agree\n");
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Rows are looked up by benchmark name and argument, so renaming a benchmark or changing its
    // arguments means changing these strings too.
    reporter.print_ratio("RGB image x2, plain (nearest)", "BM_rgb_image_cairo/0", "BM_rgb_image_ours/0",
                         "cairo / ours");
    reporter.print_ratio("RGB image x2, interpolated (cubic)", "BM_rgb_image_cairo/1", "BM_rgb_image_ours/1",
                         "cairo / ours");
    return 0;
}
