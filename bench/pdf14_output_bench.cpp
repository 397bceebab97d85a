// Writing the transparency compositor's finished page: an RGB layer with
// alpha (a 300 dpi letter page, 2550 x 3300, runs of transparent, opaque and
// partly covered pixels) flattened over white and written into a 24-bit
// memory page through pdf14_put_image (the 8-bit image route a page device
// without put_image takes), side by side with cairo doing the same job the
// way a cairo program does it: paint the page white, then paint the layer
// (premultiplied ARGB32, cairo's form) OVER it.  A second line times only
// our blending of the rows (kx_build_blended_image_row into one chunky
// buffer), without the image route.  A third line takes the route of a
// device that has put_image (the raw tag device, "bitrgbtags", whose page
// is tag, R, G, B per pixel): the layer is blended in place and handed
// over; the in-place blend and the copy cost the same whatever the values,
// so later rounds work on the already blended planes (their result is
// checked on the first round only).  The pages are compared before any
// timing (within 2 levels a channel: cairo rounds premultiplied values).
// Prints peer time / our time.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/core/unique_id.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/devices/raw/bit_device.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/device/mem_device.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/transparency/pdf14_output.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

constexpr int pob_w = 2550, pob_h = 3300;

int pob_rounds() {
    const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

// The layer, R, G, B, alpha per pixel (not premultiplied): runs of 48
// pixels, 4 in 10 transparent, 3 opaque, 3 partly covered.
struct pob_layer {
    std::vector<std::uint8_t> px;
    pob_layer() : px(std::size_t{pob_w} * pob_h * 4) {
        std::uint32_t seed = 11;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (int y = 0; y < pob_h; ++y)
            for (int x0 = 0; x0 < pob_w; x0 += 48) {
                const std::uint32_t r = next();
                const int kind = static_cast<int>((r >> 8) % 10);
                const int a = kind < 4 ? 0 : kind < 7 ? 255 : 1 + static_cast<int>((r >> 16) % 254);
                for (int x = x0; x < pob_w && x < x0 + 48; ++x) {
                    std::uint8_t* p = &px[(std::size_t{static_cast<std::size_t>(y)} * pob_w + x) * 4];
                    const std::uint32_t c = next();
                    p[0] = static_cast<std::uint8_t>(c >> 24);
                    p[1] = static_cast<std::uint8_t>(c >> 16);
                    p[2] = static_cast<std::uint8_t>((x + y) & 255);
                    p[3] = static_cast<std::uint8_t>(a);
                }
            }
    }
};

// Our side: a compositor whose base buffer holds the layer, and the page.
struct pob_ours {
    kq_malloc_memory_t* mem = nullptr;
    pdf14_device dev{};
    kx_device_memory page{};
    kq_state* pgs = nullptr;
    kx_device* tags = nullptr;   // the raw tag device, with tagging on
    explicit pob_ours(const pob_layer& layer, bool tagged = false) {
        mem = kq_malloc_init();
        if (!mem || kq_iodev_init(mem) < 0) std::abort();
        if (tagged) kq_enable_object_tagging(mem);
        pgs = kq_state_alloc(mem);
        if (!pgs) std::abort();
        dev.memory = mem;
        dev.name = "pdf14RGB";
        dev.width = pob_w;
        dev.height = pob_h;
        dev.color_info.num_components = dev.color_info.max_components = 3;
        dev.color_info.polarity = kx_cinfo_polarity_additive;
        dev.color_info.depth = 24;
        dev.procs.get_color_mapping_procs = kx_default_DevRGB_get_color_mapping_procs;
        dev.procs.get_color_comp_index = kx_default_DevRGB_get_color_comp_index;
        dev.blend_procs = &rgb_blending_procs;
        if (pdf14_open(&dev) < 0) std::abort();
        pdf14_buf* b = dev.ctx->stack;
        for (int y = 0; y < pob_h; ++y)
            for (int x = 0; x < pob_w; ++x)
                for (int k = 0; k < 4; ++k)
                    b->data[static_cast<std::size_t>(k) * static_cast<std::size_t>(b->plane_stride) +
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(b->row_stride) +
                            static_cast<std::size_t>(x)] =
                        layer.px[(static_cast<std::size_t>(y) * pob_w + static_cast<std::size_t>(x)) * 4 +
                                 static_cast<std::size_t>(k)];
        b->dirty = {{0, 0}, {pob_w, pob_h}};
        kq_make_mem_device(&page, mem_devices[24], mem, -1, nullptr);
        page.width = pob_w;
        page.height = pob_h;
        page.bitmap_allocator = mem;
        if (page.procs.open_device(&page) < 0) std::abort();
        for (int y = 0; y < pob_h; ++y) std::memset(page.line_ptrs[y], 0x55, page.raster);
        if (!tagged) return;
        if (kq_copydevice(&tags, &kq_bitrgbtags_device, mem) < 0) std::abort();
        kq_c_param_list list{};
        kq_c_param_list_write(&list, mem);
        const float dpi[2] = {72, 72}, size[2] = {pob_w, pob_h};
        const std::int64_t max_bitmap = std::int64_t{1} << 30;   // one buffer, no bands
        param_write_float_values(&list, "HWResolution", dpi, 2, 0);
        param_write_float_values(&list, "PageSize", size, 2, 0);
        param_write_long(&list, "MaxBitmap", &max_bitmap);
        kq_c_param_list_read(&list);
        if (tags->procs.put_params(tags, &list) < 0) std::abort();
        kq_c_param_list_release(&list);
        if (kq_opendevice(tags) < 0) std::abort();
    }
    void run_tags() {
        if (pdf14_put_image(&dev, pgs, tags) < 0) std::abort();
        benchmark::ClobberMemory();
    }
    void run() {
        if (pdf14_put_image(&dev, pgs, &page) < 0) std::abort();
        benchmark::ClobberMemory();
    }
    // Only the blending, row by row, into one chunky buffer.
    void rows_only(std::vector<std::uint8_t>& out) {
        const pdf14_buf* b = dev.ctx->stack;
        for (int y = 0; y < pob_h; ++y)
            kx_build_blended_image_row(b->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(b->row_stride),
                                       b->plane_stride, pob_w, 3, 255,
                                       out.data() + static_cast<std::size_t>(y) * pob_w * 3);
        benchmark::DoNotOptimize(out.data());
    }
    ~pob_ours() {
        if (tags) {
            kq_closedevice(tags);
            rc_decrement(tags, "bench");
        }
        pdf14_close(&dev);
        page.procs.close_device(&page);
        kq_state_free_chain(pgs);
        kq_malloc_release(mem);
    }
};

#ifdef CORVANE_HAVE_CAIRO
struct pob_cairo {
    cairo_surface_t* layer = nullptr;
    cairo_surface_t* page = nullptr;
    explicit pob_cairo(const pob_layer& l) {
        layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pob_w, pob_h);
        page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pob_w, pob_h);
        cairo_surface_flush(layer);
        unsigned char* d = cairo_image_surface_get_data(layer);
        const int stride = cairo_image_surface_get_stride(layer);
        for (int y = 0; y < pob_h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(d + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride));
            for (int x = 0; x < pob_w; ++x) {
                const std::uint8_t* p = &l.px[(static_cast<std::size_t>(y) * pob_w + static_cast<std::size_t>(x)) * 4];
                const std::uint32_t a = p[3];
                auto pm = [&](int k) { return (p[k] * a + 127) / 255; };
                row[x] = a << 24 | pm(0) << 16 | pm(1) << 8 | pm(2);
            }
        }
        cairo_surface_mark_dirty(layer);
    }
    ~pob_cairo() {
        cairo_surface_destroy(layer);
        cairo_surface_destroy(page);
    }
    void run() {
        cairo_t* cr = cairo_create(page);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source_surface(cr, layer, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(page);
    }
    std::uint32_t pixel(int x, int y) const {
        const unsigned char* d = cairo_image_surface_get_data(page);
        const int stride = cairo_image_surface_get_stride(page);
        return reinterpret_cast<const std::uint32_t*>(d + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride))[x];
    }
};
#endif

void BM_pdf14_put_image_vs_cairo(benchmark::State& state) {
    for (auto _ : state) {
        const pob_layer layer;
        pob_ours ours(layer);
        ours.run();
        std::vector<std::uint8_t> rows(std::size_t{pob_w} * pob_h * 3);
        ours.rows_only(rows);
        // The image route and the plain rows give the same page.
        for (int y = 0; y < pob_h; ++y)
            if (std::memcmp(ours.page.line_ptrs[y], rows.data() + static_cast<std::size_t>(y) * pob_w * 3,
                            std::size_t{pob_w} * 3) != 0) {
                std::fprintf(stderr, "row %d: the image route differs from the blended rows\n", y);
                std::abort();
            }
#ifdef CORVANE_HAVE_CAIRO
        pob_cairo peer(layer);
        peer.run();
        int worst = 0;
        for (int y = 0; y < pob_h; ++y)
            for (int x = 0; x < pob_w; ++x) {
                const std::uint32_t theirs = peer.pixel(x, y);
                const std::uint8_t* mine = ours.page.line_ptrs[y] + 3 * x;
                const int d[3] = {mine[0] - static_cast<int>(theirs >> 16 & 255),
                                  mine[1] - static_cast<int>(theirs >> 8 & 255), mine[2] - static_cast<int>(theirs & 255)};
                for (int v : d) worst = std::max(worst, std::abs(v));
            }
        std::printf("largest difference from cairo's page: %d\n", worst);
        if (worst > 2) {
            std::fprintf(stderr, "pages differ from cairo's by more than 2 levels\n");
            std::abort();
        }
        bench::side_by_side("RGBA layer over white, 2550x3300 (cairo)", [&] { ours.run(); }, [&] { peer.run(); },
                            pob_rounds());
        bench::side_by_side("  rows blended only (cairo)", [&] { ours.rows_only(rows); }, [&] { peer.run(); },
                            pob_rounds());
        // The route of a device with put_image: the same page, tags beside.
        pob_ours tagged(layer, true);
        tagged.run_tags();
        kx_device_memory* tmd = prn_as_memory(prn_dev(tagged.tags));
        if (prn_is_banded(prn_dev(tagged.tags))) {
            std::fprintf(stderr, "the tag device's page is banded\n");
            std::abort();
        }
        // The tags are the compositor's own (the image route would write the
        // current object tag instead): the page came through put_image.
        const pdf14_buf* tb = tagged.dev.ctx->stack;
        const std::uint8_t* tag_plane = tb->data + static_cast<std::size_t>(tb->planes - 1) *
                                                       static_cast<std::size_t>(tb->plane_stride);
        std::printf("tag device: first tag byte %d, the compositor's %d\n", tmd->line_ptrs[0][0], tag_plane[0]);
        for (int y = 0; y < pob_h; ++y)
            for (int x = 0; x < pob_w; ++x)
                for (int k = 0; k < 3; ++k)
                    if (tmd->line_ptrs[y][4 * x] != tag_plane[static_cast<std::size_t>(y) * tb->row_stride + x] ||
                        tmd->line_ptrs[y][4 * x + 1 + k] != ours.page.line_ptrs[y][3 * x + k]) {
                        std::fprintf(stderr, "tag device pixel %d,%d differs from the image route's\n", x, y);
                        std::abort();
                    }
        bench::side_by_side("  through put_image, tag device (cairo)", [&] { tagged.run_tags(); },
                            [&] { peer.run(); }, pob_rounds());
#else
        ours.run();
#endif
    }
}
BENCHMARK(BM_pdf14_put_image_vs_cairo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
