// Span writers of the memory devices: the same pixels as the device's own
// fill_rectangle for one row, and no writer for any device that must keep
// its fill_rectangle calls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/device/mem_spans.h"
#include "base/device/trapezoid_fill.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

class MemSpansTest : public testing::env_fixture {
protected:
    // A depth-d memory device of w x h pixels holding random bytes.
    void open(kx_device_memory& md, int depth, int w, int h, unsigned seed) {
        kq_make_mem_device(&md, mem_devices[depth], env.mem(), -1, nullptr);
        md.width = w;
        md.height = h;
        md.bitmap_allocator = env.mem();
        ASSERT_EQ(md.procs.open_device(&md), 0);
        std::mt19937 rng(seed);
        for (int y = 0; y < h; ++y)
            for (std::uint32_t i = 0; i < md.raster; ++i) md.line_ptrs[y][i] = static_cast<std::uint8_t>(rng());
    }
    static std::vector<std::uint8_t> bytes(const kx_device_memory& md) {
        std::vector<std::uint8_t> v;
        for (int y = 0; y < md.height; ++y) v.insert(v.end(), md.line_ptrs[y], md.line_ptrs[y] + md.raster);
        return v;
    }
};

int not_the_memory_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return mem_mapped8_fill_rectangle(dev, x, y, w, h, color);
}

// The byte filler writes exactly its w bytes whatever the length and the
// alignment: not one before or after (short spans are overlapping stores).
TEST(MemFillBytes, WritesExactlyTheSpan) {
    for (int offset = 0; offset < 16; ++offset)
        for (int w = 1; w <= 80; ++w) {
            std::uint8_t buf[128];
            std::memset(buf, 0x3c, sizeof buf);
            mem_fill_bytes(buf + 8 + offset, 0xc5, w);
            for (int i = 0; i < int(sizeof buf); ++i) {
                const bool inside = i >= 8 + offset && i < 8 + offset + w;
                ASSERT_EQ(buf[i], inside ? 0xc5 : 0x3c) << "offset " << offset << " width " << w << " byte " << i;
            }
        }
}

// Spans of one row written by the writer and by fill_rectangle (height 1)
// into two devices with the same random contents: every byte of both
// rasters, padding included, must agree.  The spans start at every bit and
// byte phase, cross 32- and 64-bit words, touch or pass both page edges,
// are one pixel wide, empty, reversed or wholly off the page, and rows lie
// on and off the page.
TEST_F(MemSpansTest, SpansPaintWhatFillRectangleDoes) {
    const int W = 133, H = 4;
    struct span_case {
        int x0, x1;
    };
    std::vector<span_case> spans = {{0, 1},    {W - 1, W}, {0, W},     {-5, 3},   {-40, W + 9},
                                    {W - 3, W + 70}, {-9, 0}, {W, W + 4}, {W + 3, W + 9},
                                    {-20, -2}, {7, 7},     {9, 4},     {0, 0},    {W, W},
                                    {-1, 2},   {W - 1, W + 1}};
    for (int x0 = 0; x0 < 72; x0 += 5)
        for (int w = 1; w <= 70; w += (w < 18 ? 1 : 7)) spans.push_back({x0, x0 + w});
    for (int depth : {1, 8}) {
        const std::vector<kx_color_index> colours =
            depth == 1 ? std::vector<kx_color_index>{0, 1} : std::vector<kx_color_index>{0, 0xa5, 0xff};
        for (kx_color_index colour : colours) {
            kx_device_memory written{}, filled{};
            open(written, depth, W, H, 5);
            open(filled, depth, W, H, 5);
            const mem_row_spans spans_of = mem_row_spans_for(&written, colour);
            ASSERT_TRUE(spans_of) << "depth " << depth;
            unsigned n = 0;
            for (const span_case& c : spans) {
                for (int y : {-1, 0, 2, H - 1, H}) {
                    const std::string what = "depth " + std::to_string(depth) + " colour " +
                                             std::to_string(colour) + " span [" + std::to_string(c.x0) +
                                             ", " + std::to_string(c.x1) + ") row " + std::to_string(y);
                    // A new colour pattern every time, so that each span
                    // lands on bits that differ from what it paints.
                    for (kx_device_memory* md : {&written, &filled})
                        for (int yy = 0; yy < H; ++yy)
                            for (std::uint32_t i = 0; i < md->raster; ++i)
                                md->line_ptrs[yy][i] = static_cast<std::uint8_t>((i * 37 + yy * 11 + n) * 0x9d);
                    ++n;
                    if (std::uint8_t* line = spans_of.line(y)) spans_of.span(line, c.x0, c.x1);
                    else EXPECT_TRUE(y < 0 || y >= H) << what << ": row on the page has no line";
                    ASSERT_EQ(filled.procs.fill_rectangle(&filled, c.x0, y, c.x1 - c.x0, 1, colour), 0);
                    ASSERT_EQ(bytes(written), bytes(filled)) << what;
                }
            }
            // Handed back clear: a later test may get this memory for a
            // page it expects blank.
            for (kx_device_memory* md : {&written, &filled}) {
                for (int y = 0; y < H; ++y) std::memset(md->line_ptrs[y], 0, md->raster);
                md->procs.close_device(md);
            }
        }
    }
}

// A writer only where fill_rectangle is the chunky 1- or 8-bit memory
// device's own: other depths, the word-oriented family and a device whose
// fill_rectangle was replaced (as a forwarding or recording one) keep their
// calls.
TEST_F(MemSpansTest, OnlyPlainOneAndEightBitDevicesHaveAWriter) {
    struct proto_case {
        const char* name;
        const kx_device_memory* proto;
        bool writer;
    };
    const proto_case cases[] = {
        {"1-bit", mem_devices[1], true},
        {"8-bit", mem_devices[8], true},
        {"2-bit", mem_devices[2], false},
        {"4-bit", mem_devices[4], false},
        {"24-bit", mem_devices[24], false},
        {"8-bit word", &mem_mapped8_word_device, false},
        {"1-bit word", &mem_mono_word_device, false},
    };
    for (const proto_case& c : cases) {
        ASSERT_NE(c.proto, nullptr) << c.name;
        kx_device_memory md{};
        kq_make_mem_device(&md, c.proto, env.mem(), -1, nullptr);
        const mem_row_spans w = mem_row_spans_for(&md, 1);
        EXPECT_EQ(static_cast<bool>(w), c.writer) << c.name;

    }
    kx_device_memory replaced{};
    kq_make_mem_device(&replaced, mem_devices[8], env.mem(), -1, nullptr);
    replaced.procs.fill_rectangle = not_the_memory_fill;
    EXPECT_FALSE(mem_row_spans_for(&replaced, 1));
}

// Trapezoids written row by row through a writer paint what the device's
// own trapezoid fills paint (the plain fill and the contiguous one), into
// 1- and 8-bit devices of the same random contents: slanted and upright,
// a pixel or a few words wide, running off every side of the page.
TEST_F(MemSpansTest, TrapezoidsThroughAWriterPaintWhatTheDeviceFillsPaint) {
    const int W = 150, H = 40;
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> xs(-30 * 256, (W + 30) * 256), ys(-20 * 256, (H + 20) * 256),
        width(0, 90 * 256), lean(-60 * 256, 60 * 256), thin(0, 3);
    for (int depth : {1, 8}) {
        for (kx_color_index colour : {kx_color_index{0}, kx_color_index{1}}) {
            kx_device_memory written{}, filled{};
            open(written, depth, W, H, 9);
            open(filled, depth, W, H, 9);
            const mem_row_spans spans = mem_row_spans_for(&written, colour);
            ASSERT_TRUE(spans);
            kx_device_color dc{};
            set_nonclient_dev_color(&dc, colour);
            for (int iter = 0; iter < 400; ++iter) {
                fixed y0 = ys(rng), y1 = ys(rng);
                if (y1 < y0) std::swap(y0, y1);
                const fixed x0 = xs(rng), d = thin(rng) == 0 ? 300 : width(rng);
                const fixed dx = thin(rng) == 0 ? 0 : lean(rng);
                const kq_fixed_edge l{{x0, y0}, {x0 + dx, y1}}, r{{x0 + d, y0}, {x0 + d + dx, y1}};
                // New contents each time, so that no part of the page is
                // all of the colour already.
                for (kx_device_memory* md : {&written, &filled})
                    for (int y = 0; y < H; ++y)
                        for (std::uint32_t i = 0; i < md->raster; ++i)
                            md->line_ptrs[y][i] = static_cast<std::uint8_t>((i * 29 + y * 13 + iter) * 0x9d);
                const bool contig = iter % 2 != 0;
                const int flags = iter % 4 == 1 ? ftf_peak_bottom : 0;
                if (contig) {
                    ASSERT_EQ(kx_fill_trapezoid_cf_spans(spans, &l, &r, y0, y1, flags), 0);
                    ASSERT_EQ(kx_fill_trapezoid_cf_fd(&filled, &l, &r, y0, y1, flags, &dc, lop_default), 0);
                } else {
                    ASSERT_EQ(kx_fill_trapezoid_spans(spans, &l, &r, y0, y1), 0);
                    ASSERT_EQ(kx_default_fill_trapezoid(&filled, &l, &r, y0, y1, 0, &dc, lop_default), 0);
                }
                ASSERT_EQ(bytes(written), bytes(filled))
                    << "depth " << depth << " colour " << colour << " iter " << iter << (contig ? " contiguous" : "");
            }
            for (kx_device_memory* md : {&written, &filled}) {
                for (int y = 0; y < H; ++y) std::memset(md->line_ptrs[y], 0, md->raster);
                md->procs.close_device(md);
            }
        }
    }
}

}  // namespace
}  // namespace corvane
