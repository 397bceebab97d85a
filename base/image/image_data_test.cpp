// Tests of the image data path, the sample unpackers, the client enumerator
// and the monochrome renderer: rows fed in pieces of any size at several
// transformations against a pixel-centre reference sampler, resumption after
// errors, plane cycling and buffering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/core/errors.h"
#include "base/device/mem_device.h"
#include "base/image/image_client.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_test_support.h"
#include "base/image/image_unpack.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using image_testing::gray_device;

// A graphics state drawing on a memory device; the state's own device is
// put back before it is freed.
struct state_on {
    kq_state* pgs;
    kx_device* saved;
    state_on(kq_memory_t* mem, kx_device* dev, const kq_matrix& ctm) {
        pgs = kq_state_alloc(mem);
        saved = pgs->device;
        pgs->device = dev;
        EXPECT_EQ(kq_initclip(pgs), 0);
        kq_fixed_rect box{{0, 0}, {dev->width * 256, dev->height * 256}};
        EXPECT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        EXPECT_EQ(kq_setmatrix(pgs, &ctm), 0);
    }
    ~state_on() {
        pgs->device = saved;
        kq_state_free_chain(pgs);
    }
};

// Feeds the whole image in pieces of `piece` bytes (0: whole rows at once).
int feed(kq_image_enum* ie, const std::vector<std::uint8_t>& data, std::uint32_t piece) {
    std::uint32_t off = 0;
    int code = 0;
    while (off < data.size() && code == 0) {
        const std::uint32_t n = piece ? std::min<std::uint32_t>(piece, data.size() - off)
                                      : static_cast<std::uint32_t>(data.size() - off);
        std::uint32_t used = 0;
        code = kq_image_next(ie, data.data() + off, n, &used);
        off += used;
    }
    return code;
}

struct ImageData : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
};

struct reference_case {
    const char* name;
    kq_matrix ctm;
};

TEST_F(ImageData, RowsInAnyPiecesMatchTheReferenceSampler) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    // A 16x16 8-bit ramp and a 100x10 1-bit pattern.
    struct image_case {
        int w, h, bps;
        std::vector<std::uint8_t> data;
        std::vector<int> samples;   // as 8-bit gray levels
    };
    image_case ramp{16, 16, 8, {}, {}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int v = (x * 16 + y * 7) & 255;
            ramp.data.push_back(static_cast<std::uint8_t>(v));
            ramp.samples.push_back(v);
        }
    image_case bits{100, 10, 1, {}, {}};
    for (int y = 0; y < 10; ++y) {
        std::vector<std::uint8_t> row(13, 0);
        for (int x = 0; x < 100; ++x) {
            const bool on = ((x / 3 + y) % 4) == 0 || x == 99 || (x * y) % 11 == 1;
            if (on) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            bits.samples.push_back(on ? 255 : 0);
        }
        bits.data.insert(bits.data.end(), row.begin(), row.end());
    }
    const reference_case ctms[] = {
        {"scale 1", {1, 0, 0, 1, 3, 2}},
        {"scale 3", {3, 0, 0, 3, 1, 4}},
        {"turned 90", {0, 1, -1, 0, 40, 1}},
        {"mirrored", {-1, 0, 0, 1, 110, 0}},
    };
    for (const image_case* ic : {&ramp, &bits}) {
        for (const reference_case& rc : ctms) {
            for (int depth : {8, 1}) {
                for (std::uint32_t piece : {1u, 7u, 0u}) {
                    SCOPED_TRACE(::testing::Message() << rc.name << " depth " << depth << " piece "
                                                      << piece << " bps " << ic->bps);
                    gray_device d(mem(), depth, 320, 60);
                    state_on st(mem(), &d.md, rc.ctm);
                    kq_image1_t im;
                    kq_image_t_init(&im, gray.pcs);
                    im.Width = ic->w;
                    im.Height = ic->h;
                    im.BitsPerComponent = ic->bps;
                    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
                    kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
                    ASSERT_EQ(kq_image_init(ie, &im, false, st.pgs), 0);
                    EXPECT_EQ(feed(ie, ic->data, piece), 1);
                    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, st.pgs), 0);
                    // The expected pixel: the reference sample's gray level
                    // through the device's own colour mapping.
                    int mismatches = 0;
                    for (int y = 0; y < 60; ++y)
                        for (int x = 0; x < 320; ++x) {
                            const int s = image_testing::reference_sample(rc.ctm, ic->w, ic->h,
                                                                          ic->samples, x, y);
                            int want = depth == 8 ? 255 : 0;
                            if (s >= 0) {
                                const kx_color_value v = static_cast<kx_color_value>(s * 257);
                                const kx_color_value cv[3] = {v, v, v};
                                want = static_cast<int>(d.md.procs.map_rgb_color(&d.md, cv));
                            }
                            if (d.get(x, y) != want && ++mismatches <= 3)
                                ADD_FAILURE() << "pixel " << x << "," << y << " is " << d.get(x, y)
                                              << " want " << want;
                        }
                    EXPECT_EQ(mismatches, 0);
                }
            }
        }
    }
}

TEST_F(ImageData, BitPlanesEqualChunkyAndMissingPlanesReadZero) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    const int w = 21, h = 3;
    std::vector<std::uint8_t> chunky, hi, lo;
    for (int y = 0; y < h; ++y) {
        std::vector<std::uint8_t> c(6, 0), ph(3, 0), pl(3, 0);
        for (int x = 0; x < w; ++x) {
            const int v = (x + 2 * y) & 3;
            c[x >> 2] |= static_cast<std::uint8_t>(v << (6 - 2 * (x & 3)));
            if (v & 2) ph[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            if (v & 1) pl[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
        chunky.insert(chunky.end(), c.begin(), c.end());
        hi.insert(hi.end(), ph.begin(), ph.end());
        lo.insert(lo.end(), pl.begin(), pl.end());
    }
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    auto draw = [&](int format, const std::uint8_t* p0, const std::uint8_t* p1) {
        auto d = std::make_unique<gray_device>(mem(), 8, 24, 4);
        kq_image1_t im;
        kq_image_t_init(&im, gray.pcs);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = 2;
        im.format = format;
        im.ImageMatrix = ident;
        kx_image_enum_common_t* info = nullptr;
        EXPECT_EQ(kx_default_begin_typed_image(&d->md, nullptr, &ident, &im, nullptr, nullptr,
                                               nullptr, mem(), &info),
                  0);
        const std::uint8_t* planes[2] = {p0, p1};
        EXPECT_EQ(kx_image_data(info, planes, 0, format == 0 ? 6 : 3, h), 1);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        return d->pixels();
    };
    const std::vector<int> want = draw(0, chunky.data(), nullptr);
    EXPECT_EQ(draw(2, hi.data(), lo.data()), want);
    // Without the high plane only the low bit counts: 0 -> 0, 1 -> 85.
    std::vector<std::uint8_t> low_only;
    for (std::size_t i = 0; i < chunky.size(); ++i) {
        std::uint8_t b = chunky[i];
        low_only.push_back(static_cast<std::uint8_t>(b & 0x55));
    }
    EXPECT_EQ(draw(2, nullptr, lo.data()), draw(0, low_only.data(), nullptr));
}

// Drives an 8-bit 1-plane (or n-plane) image with the recording class.
struct recorded : ImageData {
    std::vector<image_testing::recorded_row> rows;
    gray_device* d = nullptr;
    kx_image_enum* begin(int w, int h, int format = 0, kq_color_space* pcs = nullptr,
                         const kq_matrix& m = kq_matrix{1, 0, 0, 1, 0, 0}) {
        image_testing::g_recorded = &rows;
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = 8;
        im.format = format;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_image_enum* penum = nullptr;
        EXPECT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
        EXPECT_EQ(kx_image_enum_begin_classes(&d->md, nullptr, &m, &im, nullptr, nullptr, mem(),
                                              penum, image_testing::k_recording_classes, 1),
                  0);
        return penum;
    }
    void TearDown() override {
        image_testing::g_recorded = nullptr;
        image_testing::g_fail_row = -1;
        ImageData::TearDown();
    }
};

TEST_F(recorded, RowCountsCutsAndResumption) {
    gray_device dev(mem(), 8, 20, 20);
    d = &dev;
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    kx_image_enum* penum = begin(4, 8, 0, gray.pcs);
    std::vector<std::uint8_t> data(4 * 10);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    kx_image_plane plane{data.data(), 0, 4};
    int used = -1;
    EXPECT_EQ(kx_image1_plane_data(penum, &plane, 0, &used), 0);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(rows.empty());
    // Row 5 fails once: 5 rows used, the next call starts with row 5.
    image_testing::g_fail_row = 5;
    EXPECT_EQ(kx_image1_plane_data(penum, &plane, 7, &used), -13);
    EXPECT_EQ(used, 5);
    EXPECT_EQ(penum->next_y, 5);
    ASSERT_EQ(rows.size(), 5u);
    const fixed row5_y = 5 * 256;
    plane.data = data.data() + 5 * 4;
    // More rows than remain: cut, flushed (h 0 call), 1 returned.
    EXPECT_EQ(kx_image1_plane_data(penum, &plane, 10, &used), 1);
    EXPECT_EQ(used, 3);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[5].origin_y, row5_y);
    EXPECT_EQ(rows[5].samples, (std::vector<std::uint8_t>{20, 21, 22, 23}));
    EXPECT_EQ(rows[8].h, 0);
    EXPECT_EQ(kx_image1_end_image(penum, 0), 0);
}

TEST_F(recorded, RowsAboveTheClipAreConsumedUnpainted) {
    gray_device dev(mem(), 8, 20, 20);
    d = &dev;
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    kx_image_enum* penum = begin(4, 4, 0, gray.pcs, kq_matrix{1, 0, 0, 1, 0, -10});
    std::vector<std::uint8_t> data(16, 7);
    kx_image_plane plane{data.data(), 0, 4};
    int used = 0;
    EXPECT_EQ(kx_image1_plane_data(penum, &plane, 4, &used), 1);
    EXPECT_EQ(used, 4);
    ASSERT_EQ(rows.size(), 1u);   // the flush only
    EXPECT_EQ(rows[0].h, 0);
    EXPECT_EQ(kx_image1_end_image(penum, 0), 0);
}

TEST_F(ImageData, ClientEnumeratorCyclesPlanesAndBuffersRows) {
    std::vector<image_testing::recorded_row> rows;
    image_testing::g_recorded = &rows;
    gray_device dev(mem(), 8, 20, 20);
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, rgb.pcs);
    im.Width = 10;
    im.Height = 4;
    im.BitsPerComponent = 8;
    im.format = kq_image_format_component_planar;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
    ASSERT_EQ(kx_image_enum_begin_classes(&dev.md, nullptr, &ident, &im, nullptr, nullptr, mem(),
                                          penum, image_testing::k_recording_classes, 1),
              0);
    kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
    ASSERT_EQ(kq_image_common_init(ie, penum, &im, &dev.md), 0);
    EXPECT_EQ(ie->plane_count, 3);
    std::vector<std::uint8_t> row(10, 1);
    std::vector<int> order;
    std::vector<std::uint32_t> taken;
    std::uint32_t used = 0;
    for (int i = 0; i < 4; ++i) {
        order.push_back(ie->plane_index);
        EXPECT_EQ(kq_image_next(ie, row.data(), 10, &used), 0);
        taken.push_back(used);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0}));
    // A plane's data stays pending (not yet taken) until the row is complete.
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 0, 10, 0}));
    EXPECT_EQ(rows.size(), 1u);   // one row after its third plane
    // Feeding the current plane while it still holds data: -15.
    ie->planes[ie->plane_index].source = row.data();
    ie->planes[ie->plane_index].source_size = 3;
    EXPECT_EQ(kq_image_next(ie, row.data(), 10, &used), kq_error_rangecheck);
    ie->planes[ie->plane_index].source_size = 0;
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, nullptr), 0);
    image_testing::g_recorded = nullptr;

    // One plane of 10-byte rows: 25 bytes draw two rows and keep 5; 4 + 6
    // bytes assemble a row.
    rows.clear();
    image_testing::g_recorded = &rows;
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image_t_init(&im, gray.pcs);
    im.Width = 10;
    im.Height = 4;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
    ASSERT_EQ(kx_image_enum_begin_classes(&dev.md, nullptr, &ident, &im, nullptr, nullptr, mem(),
                                          penum, image_testing::k_recording_classes, 1),
              0);
    ie = kq_image_enum_alloc(mem(), "test");
    ASSERT_EQ(kq_image_common_init(ie, penum, &im, &dev.md), 0);
    std::vector<std::uint8_t> data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(kq_image_next(ie, data.data(), 25, &used), 0);
    EXPECT_EQ(used, 25u);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(ie->planes[0].pos, 5u);
    EXPECT_EQ(kq_image_next(ie, data.data() + 25, 4, &used), 0);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(kq_image_next(ie, data.data() + 29, 11, &used), 1);
    ASSERT_EQ(rows.size(), 5u);   // four rows and the flush
    EXPECT_EQ(rows[2].samples[0], 20);
    EXPECT_EQ(rows[3].samples[9], 39);
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, nullptr), 0);
    image_testing::g_recorded = nullptr;

    // Height 0: ended at once, binding returns 1.
    im.Height = 0;
    ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
    ASSERT_EQ(kx_image_enum_begin_classes(&dev.md, nullptr, &ident, &im, nullptr, nullptr, mem(),
                                          penum, image_testing::k_recording_classes, 1),
              0);
    ie = kq_image_enum_alloc(mem(), "test");
    EXPECT_EQ(kq_image_common_init(ie, penum, &im, &dev.md), 1);
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, nullptr), 0);
}

TEST(ImageUnpack, Depths) {
    kx_component_map ident{};
    for (int i = 0; i < 256; ++i) ident.table[i] = static_cast<std::uint8_t>(i);
    std::uint8_t buf[64] = {};
    const std::uint8_t data[4] = {1, 2, 3, 4};
    int dx = -1;
    // Identity 8-bit, spacing 1: a pointer into the input, buffer untouched.
    EXPECT_EQ(sample_unpack_8(buf, &dx, data, 1, 4, &ident, 1, 1), data + 1);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(buf[0], 0);
    // Spacing 3: copied.
    EXPECT_EQ(sample_unpack_8(buf, &dx, data, 0, 4, &ident, 3, 1), buf);
    EXPECT_EQ(buf[3], 2);
    EXPECT_EQ(buf[9], 4);
    // 1-bit from sample 11: byte 1, offset 3, 8 bytes per input byte.
    kx_component_map one{};
    std::memcpy(one.table, lookup4x1to32_identity, 64);
    const std::uint8_t bits[3] = {0x00, 0x15, 0xff};
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(sample_unpack_1(buf, &dx, bits, 11, 3, &one, 1, 1), buf);
    EXPECT_EQ(dx, 3);
    const std::uint8_t want[16] = {0, 0, 0, 255, 0, 255, 0, 255,
                                   255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(std::memcmp(buf, want, 16), 0);
    EXPECT_EQ(buf[16], 0xee);
    // 12-bit odd tails.
    const std::uint8_t twelve[3] = {0xab, 0xcd, 0xef};
    std::uint16_t out[4] = {0xffff, 0xffff, 0xffff, 0xffff};
    sample_unpack_12(reinterpret_cast<std::uint8_t*>(out), &dx, twelve, 1, 1,
                     &ident, 2, 1);
    EXPECT_EQ(out[0], 0xffff);   // nothing
    sample_unpack_12(reinterpret_cast<std::uint8_t*>(out), &dx, twelve, 1, 2, &ident, 2, 1);
    EXPECT_EQ(out[0], 0xd * 2184);
    EXPECT_EQ(out[1], 0xffff);
    sample_unpack_12(reinterpret_cast<std::uint8_t*>(out), &dx, twelve, 0, 3, &ident, 2, 1);
    EXPECT_EQ(out[0], 0xabc * 8);
    EXPECT_EQ(out[1], 0xdef * 8);
    // 16-bit: 0xffff -> 32760, 0 -> 0; the raw form keeps the value.
    const std::uint8_t sixteen[4] = {0xff, 0xff, 0x00, 0x00};
    sample_unpack_16(reinterpret_cast<std::uint8_t*>(out), &dx, sixteen, 0, 4, &ident, 2, 1);
    EXPECT_EQ(out[0], 32760);
    EXPECT_EQ(out[1], 0);
    sample_unpackicc_16(reinterpret_cast<std::uint8_t*>(out), &dx, sixteen, 0, 2, &ident, 2, 1);
    EXPECT_EQ(out[0], 65535);
    // Interleaved: component k of each pixel through map k.
    kx_component_map maps[2]{};
    for (int i = 0; i < 256; ++i) {
        maps[0].table[i] = static_cast<std::uint8_t>(i);
        maps[1].table[i] = static_cast<std::uint8_t>(255 - i);
    }
    sample_unpack_8_interleaved(buf, &dx, data, 0, 4, maps, 1, 2);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 253);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(buf[3], 251);
}

// A device colour that counts its fills and can fail on one of them.
int g_fills = 0;
int g_fail_at = -1;
std::vector<int> g_lefts;
int counting_fill(const kx_device_color*, int x, int, int, int, kx_device*, kq_logical_operation,
                  const kx_rop_source*) {
    if (g_fills++ == g_fail_at) return -13;
    g_lefts.push_back(x);
    return 0;
}
const kx_device_color_type k_counting_type = {.fill_rectangle = counting_fill};

TEST_F(ImageData, MonoRunsAndErrors) {
    gray_device dev(mem(), 8, 40, 4);
    kx_device_color counting{};
    counting.type = &k_counting_type;
    kq_image1_t mask;
    kq_image_t_init_mask_adjust(&mask, true, false);
    mask.Width = 32;
    mask.Height = 1;
    mask.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    auto run = [&](const std::vector<std::uint8_t>& row) {
        kx_image_enum* info = nullptr;
        EXPECT_EQ(kx_image_enum_alloc(&mask, nullptr, mem(), &info), 0);
        info->is_mask = 1;
        const kx_image_class_proc mono[1] = {kq_image_class_3_mono};
        EXPECT_EQ(kx_image_enum_begin_classes(&dev.md, nullptr, &ident, &mask, &counting, nullptr,
                                              mem(), info, mono, 1),
                  0);
        EXPECT_EQ(info->render, image_render_mono);
        const std::uint8_t* planes[1] = {row.data()};
        const int code = kx_image_data(info, planes, 0, 4, 1);
        const int consumed = static_cast<kx_image_enum*>(info)->consumed.x;
        kx_image_end(info, 0);
        return std::make_pair(code, consumed);
    };
    // A row of equal set samples: one fill through the colour's own procedure.
    g_fills = 0;
    g_lefts.clear();
    EXPECT_EQ(run({0xff, 0xff, 0xff, 0xff}).first, 1);
    EXPECT_EQ(g_fills, 1);
    // Runs at 0-3, 8-11, 16-19, 24-27: the third fill fails and the row
    // records the start of the third run.
    g_fills = 0;
    g_fail_at = 2;
    const auto [code, consumed] = run({0xf0, 0xf0, 0xf0, 0xf0});
    EXPECT_EQ(code, -13);
    EXPECT_EQ(consumed, 16);
    g_fail_at = -1;
    // All-zero mask row: nothing at all.
    g_fills = 0;
    EXPECT_EQ(run({0, 0, 0, 0}).first, 1);
    EXPECT_EQ(g_fills, 0);
}

// Images whose rows reach past the end of the fixed range, drawn with the
// pixel adjustment: the rows' edges and the origin after the last row sit at
// the ends of the range, and the adjustment is added to them in 64 bits.
// Each draws its first row's pixels on the device and ends cleanly.
TEST_F(ImageData, RowsAtTheEndsOfTheFixedRange) {
    const struct {
        const char* what;
        kq_matrix ctm;
        int x, y;   // a pixel the first row paints
    } cases[] = {
        {"downwards", {2, 0, 0, 1e7f, 0, 0}, 1, 5},
        {"upwards", {2, 0, 0, -1e7f, 0, 10}, 1, 5},
        {"turned, rightwards", {0, 2, 1e7f, 0, 0, 0}, 5, 1},
        {"turned, leftwards", {0, 2, -1e7f, 0, 10, 0}, 5, 1},
    };
    const std::uint8_t rows[2] = {0x00, 0xff};   // 1 x 2: the first row black
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gray_device dev(mem(), 8, 12, 12, 0x80);
        image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
        kq_image1_t im;
        kq_image_t_init(&im, gray.pcs);   // adjusted
        im.Width = 1;
        im.Height = 2;
        im.BitsPerComponent = 8;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        state_on st(mem(), &dev.md, c.ctm);
        kx_image_enum* penum = nullptr;
        ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
        kx_device_color black;
        set_nonclient_dev_color(&black, 0);
        ASSERT_EQ(kx_image_enum_begin(&dev.md, st.pgs, &c.ctm, &im, &black, nullptr, mem(), penum), 0);
        const std::uint8_t* planes[1] = {rows};
        EXPECT_EQ(kx_image_data(penum, planes, 0, 1, 2), 1);
        EXPECT_EQ(kx_image_end(penum, 1), 0);
        EXPECT_EQ(dev.get(c.x, c.y), 0);
    }
}

// A thin image (a row under half a pixel high) far beyond the fixed range:
// its origin, centred on its pixel, is held at the range's end, and the step
// after its row stays there instead of passing it.  Nothing is painted.
TEST_F(ImageData, ThinImageHeldAtTheEndOfTheFixedRange) {
    gray_device dev(mem(), 8, 12, 12, 0x80);
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = 1;
    im.Height = 1;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const kq_matrix ctm{2, 0, 0, 0.4f, 0, 1e9f};
    state_on st(mem(), &dev.md, ctm);
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    ASSERT_EQ(kx_image_enum_begin(&dev.md, st.pgs, &ctm, &im, &black, nullptr, mem(), penum), 0);
    EXPECT_EQ(penum->current_origin.y, max_fixed);
    const std::uint8_t row[1] = {0x00};
    const std::uint8_t* planes[1] = {row};
    EXPECT_EQ(kx_image_data(penum, planes, 0, 1, 1), 1);
    EXPECT_EQ(penum->row_step.y.value, max_fixed);
    EXPECT_EQ(kx_image_end(penum, 1), 0);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(dev.get(x, y), 0x80) << x << "," << y;
}

// Long rows at one and two device pixels per sample on 8- and 24-bit memory
// devices: noise, runs just under, at and over the lengths the renderer
// treats differently, a run longer than a whole row of pixels, rows ending
// in a short run of 0 or of 255, and the image inside the device or cut at
// both ends, and twice as large.  Every pixel is the reference sample's
// colour, nothing is painted beyond the image.
TEST_F(ImageData, LongRowsOfRunsAndNoiseMatchTheReferenceSampler) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    const int w = 4300, h = 7;
    std::vector<std::uint8_t> data;
    unsigned seed = 5;
    auto noise = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    for (int y = 0; y < h; ++y) {
        std::vector<std::uint8_t> row(w);
        int x = 0;
        int len_index = 0;
        const int lengths[] = {1, 7, 8, 9, 31, 32, 33, 2, 64};
        for (std::uint8_t v = 17; x < w; v = static_cast<std::uint8_t>(v + 61)) {
            const int len = y == 0 ? 1 : y == 3 ? w : lengths[len_index++ % 9];
            for (int k = 0; k < len && x < w; ++k, ++x)
                row[static_cast<std::size_t>(x)] = y == 0 || (y >= 4 && x % 3 == 0) ? noise() : v;
        }
        if (y == 2 || y == 4) std::fill(row.end() - 5, row.end(), std::uint8_t{0});
        if (y == 5) std::fill(row.end() - 3, row.end(), std::uint8_t{255});
        if (y == 6) row.back() = 0;
        data.insert(data.end(), row.begin(), row.end());
    }
    std::vector<int> samples(data.begin(), data.end());
    struct placement {
        const char* name;
        int device_width;
        double tx;
        float scale;
    };
    // At scale 2 the runs take the general loop, with short runs gathered
    // the same way.
    for (const placement& p : {placement{"inside", 4400, 3, 1}, placement{"cut at both ends", 4200, -5, 1},
                               placement{"scale 2", 8700, 7, 2}}) {
        for (int depth : {8, 24}) {
            SCOPED_TRACE(::testing::Message() << p.name << " depth " << depth);
            kx_device_memory md{};
            std::uint8_t palette[768];
            kq_make_mem_device(&md, mem_devices[depth], mem(), -1, nullptr);
            if (depth == 8) {
                for (int i = 0; i < 256; ++i)
                    palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<std::uint8_t>(i);
                md.palette = kq_const_string{palette, 768};
                md.color_info.num_components = 1;
            }
            md.width = p.device_width;
            md.height = static_cast<int>(p.scale) * h + 2;
            md.bitmap_allocator = mem();
            ASSERT_EQ(md.procs.open_device(&md), 0);
            const kx_color_value white[3] = {65535, 65535, 65535};
            ASSERT_EQ(md.procs.fill_rectangle(&md, 0, 0, md.width, md.height, md.procs.map_rgb_color(&md, white)), 0);
            const kq_matrix ctm{p.scale, 0, 0, p.scale, static_cast<float>(p.tx), 1};
            {
                state_on st(mem(), &md, ctm);
                kq_image1_t im;
                kq_image_t_init(&im, gray.pcs);
                im.Width = w;
                im.Height = h;
                im.BitsPerComponent = 8;
                im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
                kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
                ASSERT_EQ(kq_image_init(ie, &im, false, st.pgs), 0);
                EXPECT_EQ(feed(ie, data, 0), 1);
                EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, st.pgs), 0);
            }
            const int bytes = depth / 8;
            int mismatches = 0;
            for (int y = 0; y < md.height; ++y)
                for (int x = 0; x < md.width; ++x) {
                    const int s = image_testing::reference_sample(ctm, w, h, samples, x, y);
                    const auto v = static_cast<kx_color_value>(s >= 0 ? s * 257 : 65535);
                    const kx_color_value cv[3] = {v, v, v};
                    const kx_color_index want = md.procs.map_rgb_color(&md, cv);
                    kx_color_index got = 0;
                    for (int k = 0; k < bytes; ++k)
                        got = got << 8 | md.line_ptrs[y][static_cast<std::size_t>(x) * bytes + k];
                    if (got != want && ++mismatches <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << " is " << got << " want " << want;
                }
            EXPECT_EQ(mismatches, 0);
            md.procs.close_device(&md);
        }
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The simple 1-bit renderer against the monochrome renderer: same pixels
// for images, masks and mirrored rows at several scales.
TEST_F(ImageData, SimpleRendererMatchesTheMonochromeRenderer) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    const int w = 100, h = 10;
    std::vector<std::uint8_t> data;
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < 13; ++i)
            data.push_back(static_cast<std::uint8_t>(
                i == 3 ? 0x00 : i == 5 ? 0xff : (i * 37 + y * 11) ^ (y & 1 ? 0x5a : 0xc3)));
    const kq_matrix ctms[] = {{1, 0, 0, 1, 3, 2},       {2, 0, 0, 2, 1.5f, 0},
                              {4, 0, 0, 3, 0, 1},       {0.37f, 0, 0, 1.3f, 5.2f, 0.4f},
                              {-2.5f, 0, 0, 1, 300, 3}, {1.7f, 0, 0, -1, 2, 12},
                              // Quarter turns: rows run along device y.
                              {0, 0.37f, 1, 0, 5, 1},   {0, -0.3f, -2, 0, 300, 35},
                              {0, 0.4f, 3, 0, 100.5f, 0.2f},
                              // Columns grouped by eights from an unaligned start, both ways.
                              {0, 0.35f, -1, 0, 57.6f, 2},   {0, -0.38f, 1.5f, 0, 13.2f, 39}};
    for (const kq_matrix& m : ctms) {
        for (int mask = 0; mask < 2; ++mask) {
            SCOPED_TRACE(::testing::Message() << "xx " << m.xx << " mask " << mask);
            std::vector<int> results[2];
            for (int use_simple = 0; use_simple < 2; ++use_simple) {
                gray_device d(mem(), 1, 420, 40);
                // A patterned background: pixels beside the image keep their values.
                for (int y = 0; y < 40; ++y)
                    for (int x = 0; x < 420; ++x) d.set(x, y, (x * 7 + y) % 3 == 0);
                kq_image1_t im;
                if (mask)
                    kq_image_t_init_mask_adjust(&im, true, false);
                else
                    kq_image_t_init(&im, gray.pcs);
                im.Width = w;
                im.Height = h;
                im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
                kx_device_color black;
                set_nonclient_dev_color(&black, 1);
                kx_image_enum* penum = nullptr;
                ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
                penum->is_mask = mask;
                const kx_image_class_proc classes[1] = {use_simple ? kq_image_class_1_simple
                                                                   : kq_image_class_3_mono};
                ASSERT_EQ(kx_image_enum_begin_classes(&d.md, nullptr, &m, &im, &black, nullptr,
                                                      mem(), penum, classes, 1),
                          0);
                if (use_simple && m.xx == 0) {
                    EXPECT_EQ(penum->render, image_render_landscape);
                } else if (use_simple) {
                    EXPECT_EQ(penum->render, image_render_simple);
                    EXPECT_EQ(penum->line == nullptr, m.xx == 1.0f);   // unscaled: no line
                }
                const std::uint8_t* planes[1] = {data.data()};
                EXPECT_EQ(kx_image_data(penum, planes, 0, 13, h), 1);
                EXPECT_EQ(kx_image_end(penum, 1), 0);
                results[use_simple] = d.pixels();
            }
            EXPECT_EQ(results[0], results[1]);
            int marked = 0;
            for (int v : results[1]) marked += v;
            EXPECT_GT(marked, 50);
        }
    }
}

TEST(ImageSimpleExpand, RunsAndWholeRows) {
    std::uint8_t line[24];
    // All 1s: the whole line from the start byte is the complement of zero.
    const std::uint8_t ones[2] = {0xff, 0xff};
    std::memset(line, 0x33, sizeof line);
    image_simple_expand(line, 3, 16, ones, 0, 16, 0, 40 * 256, 0);
    EXPECT_EQ(line[0], 0x1f);                  // bits 3.. of the first byte
    EXPECT_EQ(line[5], 0xe0);                  // 40 bits: 3 .. 42
    EXPECT_EQ(line[6], 0x00);
    // A long run (block fill) and a short one at scale 8.
    const std::uint8_t row[2] = {0xfe, 0x80};  // 7 ones, a zero, then a one
    std::memset(line, 0, sizeof line);
    image_simple_expand(line, 0, 24, row, 0, 9, 0, 9 * 8 * 256, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(line[i], 0xff) << i;
    EXPECT_EQ(line[7], 0x00);
    EXPECT_EQ(line[8], 0xff);
    // Mirrored: the same bits, right to left.
    std::memset(line, 0, sizeof line);
    image_simple_expand(line, 0, 24, row, 0, 9, 9 * 8 * 256, -9 * 8 * 256, 0);
    EXPECT_EQ(line[0], 0xff);
    EXPECT_EQ(line[1], 0x00);
    for (int i = 2; i < 9; ++i) EXPECT_EQ(line[i], 0xff) << i;
}


// Rows whose extent reaches the end of the fixed range: the edges are
// stepped in 64 bits (start plus extent does not fit a fixed value).  Two
// samples, the first one set, each over about 4,194,304 pixels.
TEST(ImageSimpleExpand, ExtentsAtTheEndOfTheFixedRange) {
    struct extent_case {
        int line_x;
        fixed xcur, extent;
        std::uint32_t set_from, set_to;   // the bits of the first sample
    } cases[] = {
        {63, 128, 0x7ffffff5, 63, 4194367},
        {0, 0x7ffffff5, -0x7ffffff5, 4194304, 8388608},   // mirrored: the first sample on the right
    };
    const std::uint8_t row[1] = {0x80};
    std::vector<std::uint8_t> line((8388671 + 7) / 8 + 8);
    auto bit = [&](std::uint32_t b) { return (line[b >> 3] >> (7 - (b & 7))) & 1; };
    for (const extent_case& c : cases) {
        SCOPED_TRACE(c.extent);
        std::fill(line.begin(), line.end(), 0x55);
        image_simple_expand(line.data(), c.line_x, static_cast<std::uint32_t>(line.size()), row, 0, 2, c.xcur,
                            c.extent, 0);
        std::uint32_t set = 0, first = 0, last = 0;
        for (std::uint32_t b = static_cast<std::uint32_t>(c.line_x); b < 8 * line.size(); ++b)
            if (bit(b)) {
                if (set++ == 0) first = b;
                last = b;
            }
        EXPECT_EQ(first, c.set_from);
        EXPECT_EQ(last + 1, c.set_to);
        EXPECT_EQ(set, c.set_to - c.set_from);
    }
}

}  // namespace
}  // namespace corvane
