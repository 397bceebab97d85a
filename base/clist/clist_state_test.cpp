// The band-list writer's lazy drawing state: what fills and strokes send
// before their paths, in which bands; the clip path in a band; the drawing
// colour as a whole, as a pattern id and in pieces; errors of path painting.
#include "base/clist/clist_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/clist/clist_draw.h"
#include "base/clist/clist_path.h"
#include "base/clist/clist_playback.h"
#include "base/color/halftone.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/path.h"
#include "base/path/stroke.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using statetest_bytes = std::vector<std::uint8_t>;

int statetest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_statetest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "statetestmono", 800, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(statetest_print_nothing));

statetest_bytes statetest_list(const cmd_list& list) {
    statetest_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

fixed statetest_px(double v) { return static_cast<fixed>(v * 256); }

// A printer banded in bands of 64 rows, a path, a stroke state and black.
class ClistState : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_statetest_mono, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        ASSERT_EQ(kx_path_init_local(&pth, env.mem()), 0);
        color_set_pure(&black, 1);
        pis = clist_imager_state_initial();
        pis.line_params.half_width = 2;   // about 8 pixels at 300/72
        fill_params = {kx_rule_winding_number, pis.fill_adjust, pis.flatness};
        stroke_params = {pis.flatness, 0};
    }
    void TearDown() override {
        kx_path_free(&pth, "test");
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    band_state* band(int b) { return &cdev->writer.states[b]; }
    statetest_bytes list(int b) { return statetest_list(band(b)->list); }
    void line_path(double x0, double y0, double x1, double y1) {
        kx_path_new(&pth);
        ASSERT_EQ(kx_path_add_point(&pth, statetest_px(x0), statetest_px(y0)), 0);
        ASSERT_EQ(kx_path_add_line(&pth, statetest_px(x1), statetest_px(y1)), 0);
    }
    int stroke(const clip_path* clip = nullptr) {
        return clist_stroke_path(dev, &pis, &pth, &stroke_params, &black, clip);
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    path pth;
    kx_device_color black;
    kq_imager_state pis;
    kx_fill_params fill_params;
    kx_stroke_params stroke_params;
};

TEST_F(ClistState, StateIsSentOnceAndOnlyWhereItChanged) {
    line_path(10, 600, 100, 640);
    // The bands the stroke covers, from the stroke's reach beyond the path.
    kq_fixed_point reach{};
    ASSERT_GE(kx_stroke_path_expansion(&pis, &pth, &reach), 0);
    const int adjust = fixed2int_var_ceiling(reach.y) + 1;
    const int lo = (600 - adjust) / 64, hi = (640 + adjust - 1) / 64;
    ASSERT_GT(lo, 0);
    ASSERT_LT(hi, cdev->nbands - 1);
    ASSERT_EQ(stroke(), 0);
    statetest_bytes first = list(lo);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], band_op_misc2);   // the line width
    EXPECT_TRUE(list(lo - 1).empty());
    EXPECT_TRUE(list(hi + 1).empty());
    // The same stroke again: only the path.
    std::vector<std::size_t> before(cdev->nbands);
    for (int b = 0; b < cdev->nbands; ++b) before[b] = list(b).size();
    ASSERT_EQ(stroke(), 0);
    statetest_bytes again = list(lo);
    ASSERT_GT(again.size(), before[lo]);
    EXPECT_GE(again[before[lo]], band_op_rmoveto);
    EXPECT_LE(again[before[lo]], band_op_closepath);
    EXPECT_EQ(again.back(), band_op_stroke);
    // A new flatness: misc2 with that item alone in the bands the stroke
    // touches, before the path; the other bands are not written and no
    // longer hold the item.
    for (int b = 0; b < cdev->nbands; ++b) before[b] = list(b).size();
    stroke_params.flatness = 0.5f;
    ASSERT_EQ(stroke(), 0);
    for (int b = 0; b < cdev->nbands; ++b) {
        SCOPED_TRACE(b);
        const statetest_bytes now = list(b);
        if (b >= lo && b <= hi) {
            ASSERT_GE(now.size(), before[b] + 7);
            const statetest_bytes flat = {band_op_misc2, 0x04, 0x00, 0x00, 0x00, 0x3f};   // 0.5
            EXPECT_EQ(statetest_bytes(now.begin() + static_cast<std::ptrdiff_t>(before[b]),
                                      now.begin() + static_cast<std::ptrdiff_t>(before[b] + 6)),
                      flat);
            EXPECT_GE(now[before[b] + 6], band_op_rmoveto);
            EXPECT_TRUE(band(b)->known & known_flatness);
        } else {
            EXPECT_EQ(now.size(), before[b]);
            EXPECT_FALSE(band(b)->known & known_flatness);
        }
    }
    // A fill after it needs no line parameters: with the same flatness only
    // its fill adjust, which differs from the initial one, then the path.
    for (int b = 0; b < cdev->nbands; ++b) before[b] = list(b).size();
    fill_params.flatness = 0.5f;
    fill_params.adjust = {0, 0};
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, nullptr), 0);
    const int fill_band = 599 / 64;
    const statetest_bytes fill = list(fill_band);
    ASSERT_GT(fill.size(), before[fill_band]);
    EXPECT_EQ(fill[before[fill_band]], band_op_fill_adjust);
    EXPECT_EQ(fill.back(), band_op_fill);
}

TEST_F(ClistState, DashAndMatrixGoWithStrokes) {
    line_path(10, 10, 100, 20);
    const float dashes[2] = {3, 1};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, dashes, 2, 0.5, env.mem()), 0);
    pis.ctm.xx = 2;
    ASSERT_EQ(stroke(), 0);
    const statetest_bytes b = list(0);
    const auto dash_at = std::find(b.begin(), b.end(), band_op_dash);
    ASSERT_NE(dash_at, b.end());
    cmd_dash d{};
    ASSERT_NE(cmd_get_dash(&*dash_at + 1, b.data() + b.size(), &d), nullptr);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.pattern[0], 3.0f);
    EXPECT_EQ(d.pattern[1], 1.0f);
    EXPECT_EQ(d.offset, 0.5f);
    const auto ctm_at = std::find(b.begin(), b.end(), band_op_ctm);
    ASSERT_NE(ctm_at, b.end());
    kq_matrix m{};
    statetest_bytes padded(ctm_at + 1, b.end());
    const std::size_t have = padded.size();
    padded.resize(have + cmd_max_ctm_size);
    ASSERT_LE(cmd_read_matrix(&m, padded.data()), padded.data() + have);
    EXPECT_EQ(m.xx, 2.0f);
    EXPECT_EQ(m.yy, pis.ctm.yy);
    // The copy's dash does not keep a pointer into the caller's state.
    EXPECT_EQ(cdev->imager_state.line_params.dash_params.pattern, nullptr);
    // A dash of 12 elements is stroked by the default procedure: nothing
    // is recorded as a path.
    const float many[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, many, 12, 0, env.mem()), 0);
    line_path(10, 300, 100, 300);
    ASSERT_EQ(stroke(), 0);
    const statetest_bytes b4 = list(4);
    EXPECT_EQ(std::count(b4.begin(), b4.end(), band_op_stroke), 0);
    EXPECT_FALSE(b4.empty());   // drawn as rectangles
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
}

// The commands between clip begin and clip end in a band's bytes.
statetest_bytes statetest_clip_body(const statetest_bytes& b) {
    const auto begin = std::find(b.begin(), b.end(), band_op_clip_begin);
    const auto end = std::find(begin, b.end(), band_op_clip_end);
    if (begin == b.end() || end == b.end()) return {0xff};
    return statetest_bytes(begin + 1, end);
}

TEST_F(ClistState, ClipPathsInABand) {
    line_path(5, 5, 60, 50);
    ASSERT_EQ(kx_path_add_line(&pth, statetest_px(5), statetest_px(50)), 0);
    // A rectangle of whole pixels: one fill-rectangle.
    clip_path rect_clip;
    ASSERT_EQ(kx_cpath_init_local(&rect_clip, env.mem()), 0);
    kq_fixed_rect box{{statetest_px(10), statetest_px(10)}, {statetest_px(50), statetest_px(40)}};
    ASSERT_EQ(kx_cpath_from_rectangle(&rect_clip, &box), 0);
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, &rect_clip), 0);
    statetest_bytes b = list(0);
    statetest_bytes body = statetest_clip_body(b);
    ASSERT_FALSE(body.empty());
    cmd_rect r = cmd_rect{0, 0, 0, 0};
    bool page = false;
    ASSERT_EQ(cmd_get_rect(body.data() + 1, body.data() + body.size(), body[0], &r, &page),
              body.data() + body.size());
    EXPECT_EQ(r, (cmd_rect{10, 10, 40, 30}));
    // The end of the clip switches clipping on; the band knows the clip.
    EXPECT_EQ(std::count(b.begin(), b.end(), band_op_clip_on), 0);
    EXPECT_EQ(band(0)->clip_state, 1);
    EXPECT_TRUE(band(0)->known & known_clip);
    // The same clip again: not written again; without a clip, clipping off.
    std::size_t before = b.size();
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, &rect_clip), 0);
    b = list(0);
    EXPECT_EQ(std::count(b.begin() + static_cast<std::ptrdiff_t>(before), b.end(), band_op_clip_begin), 0);
    before = b.size();
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, nullptr), 0);
    b = list(0);
    EXPECT_EQ(b[before], band_op_clip_off);
    EXPECT_EQ(band(0)->clip_state, 0);
    kx_cpath_free(&rect_clip, "test");

    // A triangle: written as the rectangles of its list (the pixels the
    // clip stands for) between begin and end, or as its outer box when
    // complex clipping is switched off.
    clip_path* tri = kx_cpath_alloc(env.mem(), "test");
    kq_fixed_rect page_box{{0, 0}, {statetest_px(200), statetest_px(200)}};
    ASSERT_GE(kx_cpath_from_rectangle(tri, &page_box), 0);
    path tri_path;
    ASSERT_EQ(kx_path_init_local(&tri_path, env.mem()), 0);
    ASSERT_EQ(kx_path_add_point(&tri_path, statetest_px(8), statetest_px(8)), 0);
    ASSERT_EQ(kx_path_add_line(&tri_path, statetest_px(40.5), statetest_px(12)), 0);
    ASSERT_EQ(kx_path_add_line(&tri_path, statetest_px(20), statetest_px(30.25)), 0);
    ASSERT_EQ(kx_path_close_subpath(&tri_path), 0);
    ASSERT_GE(kx_cpath_intersect(tri, &tri_path, kx_rule_winding_number, &pis), 0);
    kx_path_free(&tri_path, "test");
    before = list(0).size();
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, tri), 0);
    b = list(0);
    body = statetest_clip_body(statetest_bytes(b.begin() + static_cast<std::ptrdiff_t>(before), b.end()));
    ASSERT_FALSE(body.empty());
    // Rectangles only, one per row run of the triangle, no path segment.
    int rects = 0;
    for (const std::uint8_t* p = body.data(); p < body.data() + body.size();) {
        ASSERT_TRUE(*p >= band_op_fill_rect && *p < band_op_tile_rect) << "command " << int{*p};
        const std::uint8_t* next = cmd_get_rect(p + 1, body.data() + body.size(), *p, &r, &page);
        ASSERT_NE(next, nullptr);
        p = next;
        ++rects;
    }
    EXPECT_GT(rects, 5);
    cdev->disable_mask |= clist_disable_complex_clip;
    tri->id = 0x7e58;   // a new clip
    before = list(0).size();
    r = band(0)->rect;   // the base of the rectangle written
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, tri), 0);
    b = list(0);
    body = statetest_clip_body(statetest_bytes(b.begin() + static_cast<std::ptrdiff_t>(before), b.end()));
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(cmd_get_rect(body.data() + 1, body.data() + body.size(), body[0], &r, &page),
              body.data() + body.size());
    kq_fixed_rect outer{};
    kx_cpath_outer_box(tri, &outer);
    EXPECT_EQ(r, (cmd_rect{fixed2int_var(outer.p.x), fixed2int_var(outer.p.y),
                           fixed2int_var_ceiling(outer.q.x) - fixed2int_var(outer.p.x),
                           fixed2int_var_ceiling(outer.q.y) - fixed2int_var(outer.p.y)}));
    EXPECT_EQ(r.x, 8);
    EXPECT_EQ(r.y, 8);
    kx_cpath_free(tri, "test");
}

// A pattern colour over a tile of `rows` rows of `raster` bytes.
struct statetest_pattern {
    std::vector<std::uint8_t> bits;
    kx_color_tile tile{};
    kx_device_color color{};
    statetest_pattern(kx_bitmap_id id, std::uint32_t raster, int rows) : bits(std::size_t{raster} * rows) {
        for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(i * 7 + 3);
        tile.id = id;
        tile.depth = 1;
        tile.tiling_type = 1;
        kq_make_identity(&tile.step_matrix);
        tile.bbox = {{0, 0}, {static_cast<double>(raster * 8), static_cast<double>(rows)}};
        tile.tbits.data = bits.data();
        tile.tbits.raster = raster;
        tile.tbits.size = {static_cast<int>(raster * 8), rows};
        tile.tbits.rep_width = static_cast<std::uint16_t>(std::min<std::uint32_t>(raster * 8, 65535));
        tile.tbits.rep_height = static_cast<std::uint16_t>(rows);
        tile.tbits.id = id;
        tile.is_simple = 1;
        color.type = &kx_dc_pattern;
        color.colors.pattern.p_tile = &tile;
        color.mask.id = id;
    }
    // The colour's bytes as written whole.
    std::vector<std::uint8_t> written(const kx_device* dev) const {
        std::uint32_t size = 0;
        kx_dc_pattern.write(&color, nullptr, dev, 0, nullptr, &size);
        std::vector<std::uint8_t> out(size);
        kx_dc_pattern.write(&color, nullptr, dev, 0, out.data(), &size);
        return out;
    }
};

TEST_F(ClistState, DrawingColours) {
    statetest_pattern pat(0x1234, 8, 16);
    const int pattern_index = kx_get_dc_type_index(&pat.color);
    ASSERT_GT(pattern_index, 0);
    // In full the first time.
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &pat.color, 1), 0);
    statetest_bytes b = list(0);
    const std::vector<std::uint8_t> whole = pat.written(dev);
    ASSERT_GE(b.size(), 4 + whole.size());
    EXPECT_EQ(b[0], band_op_extended);
    EXPECT_EQ(b[1], band_ext_drawing_color);
    EXPECT_EQ(b[2], pattern_index);
    EXPECT_EQ(statetest_bytes(b.end() - static_cast<std::ptrdiff_t>(whole.size()), b.end()), whole);
    // Held: nothing.
    std::size_t before = b.size();
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &pat.color, 1), 0);
    EXPECT_EQ(list(0).size(), before);
    // Another colour, then the pattern again: its id only, 8 bytes.
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &black, 1), 0);
    before = list(0).size();
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &pat.color, 1), 0);
    b = list(0);
    ASSERT_EQ(b.size(), before + 4 + 8);
    EXPECT_EQ(b[before + 2], pattern_index);
    EXPECT_EQ(b[before + 3], 8);
    std::uint64_t id = 0;
    std::memcpy(&id, &b[before + 4], 8);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(band(0)->pattern_id, 0x1234u);
    EXPECT_NE(band(0)->complexity.color_flag, 0);
}

TEST_F(ClistState, LargeColoursGoInPieces) {
    // A colour larger than the command buffer: pieces, the later ones with
    // their offsets; together they are the colour.
    statetest_pattern pat(0x4321, 256, 64);   // 16 KB of bits
    const std::vector<std::uint8_t> whole = pat.written(dev);
    std::uint8_t* const saved_cend = cdev->writer.cend;
    cdev->writer.cend = cdev->writer.cbuf + 3000;
    const int code = cmd_put_drawing_color(cdev, band(0), &pat.color, 1);
    cdev->writer.cend = saved_cend;
    ASSERT_EQ(code, 0);
    ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0);
    // The command file holds band 0's runs in order, each ending in 0x00.
    const std::int64_t n = clist_data_size(cdev, 1);
    ASSERT_GT(n, 0);
    statetest_bytes file(static_cast<std::size_t>(n));
    ASSERT_EQ(clist_get_data(cdev, 1, 0, file.data(), n), n);
    std::vector<std::uint8_t> joined;
    int pieces = 0;
    const std::uint8_t* p = file.data();
    const std::uint8_t* end = p + file.size();
    while (p < end) {
        if (*p == band_op_end_run) {
            ++p;
            continue;
        }
        int type_index = 0;
        std::uint32_t offset = 0, size = 0;
        ASSERT_EQ(p[0], band_op_extended);
        ASSERT_EQ(p[1], band_ext_drawing_color);
        EXPECT_EQ((p[2] & 0x80) != 0, pieces > 0);
        const std::uint8_t* q = cmd_get_drawing_color_header(p + 2, end, &type_index, &offset, &size);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(offset, joined.size());
        ASSERT_LE(q + size, end);
        joined.insert(joined.end(), q, q + size);
        p = q + size;
        ++pieces;
    }
    EXPECT_GT(pieces, 4);
    EXPECT_EQ(joined, whole);
}

TEST_F(ClistState, PathPaintingErrorsAreReturned) {
    // A band file that cannot be written: the flush the path needs fails,
    // and the fill says so.
    line_path(10, 10, 100, 20);
    ASSERT_EQ(kx_path_add_line(&pth, statetest_px(10), statetest_px(30)), 0);
    ASSERT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, nullptr), 0);
    std::uint8_t* const saved_cend = cdev->writer.cend;
    const clist_file_ptr saved_cfile = cdev->writer.cfile;
    cdev->writer.cend = cdev->writer.cnext + 40;   // room for a few bytes only
    cdev->writer.cfile = nullptr;
    fill_params.flatness = 0.25f;   // state to send
    const int code = clist_fill_path(dev, &pis, &pth, &fill_params, &black, nullptr);
    cdev->writer.cfile = saved_cfile;
    cdev->writer.cend = saved_cend;
    EXPECT_EQ(code, kq_error_ioerror);
    // A permanent error fails every painting call at once.
    cdev->permanent_error = kq_error_vmerror;
    EXPECT_EQ(stroke(), kq_error_vmerror);
    EXPECT_EQ(clist_fill_path(dev, &pis, &pth, &fill_params, &black, nullptr), kq_error_vmerror);
    cdev->permanent_error = 0;
}

TEST_F(ClistState, ColoursSentToAllBandsAreWhole) {
    // A halftone colour is written relative to the colour the band holds;
    // sent to all bands it must not be, since other bands hold others.
    kx_device_halftone ht{};
    ht.id = 0x55;
    cdev->device_halftone_id = ht.id;
    kx_device_color a{};
    a.type = &kx_dc_type_data_ht_binary;
    a.colors.binary = {&ht, {0, 1}, 3, -1, nullptr};
    kx_device_color b = a;
    b.colors.binary.b_level = 4;   // differs from a in its level only
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &a, 1), 0);
    // To band 0 alone: only the level (flags 4).
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &b, 1), 0);
    statetest_bytes one = list(0);
    ASSERT_GE(one.size(), 5u);
    std::size_t second = one.size();
    for (std::size_t i = 0; i + 4 < one.size(); ++i)
        if (one[i] == band_op_extended && one[i + 1] == band_ext_drawing_color) second = i;
    ASSERT_LT(second, one.size());
    ASSERT_GT(second, 0u);
    EXPECT_EQ(one[second + 4], 4);
    // To all bands (no walk): every field (flags 15), and every band then
    // holds the colour.
    ASSERT_EQ(cmd_put_drawing_color(cdev, band(0), &a, 0), 0);
    // The colour's phase goes to all bands first.
    const statetest_bytes all = statetest_list(cdev->writer.band_range_list);
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], band_op_tile_phase);
    ASSERT_EQ(all[3], band_op_extended);
    ASSERT_EQ(all[4], band_ext_drawing_color);
    EXPECT_EQ(all[7], 15);
    for (int i = 0; i < cdev->nbands; ++i) EXPECT_EQ(band(i)->saved_color.colors.binary.b_level, 3) << i;
    // A colour whose halftone the band list has not received is refused
    // (the caller then draws through the default procedure).
    cdev->device_halftone_id = 0x56;
    EXPECT_EQ(cmd_put_drawing_color(cdev, band(1), &b, 1), kq_error_rangecheck);
}

TEST_F(ClistState, SlowRopsAndColoursUsed) {
    // Mono, subtractive: black is 1, white 0.
    struct rop_case {
        kq_logical_operation lop;
        int color;     // -1 none, else the pure colour
        bool slow;
    };
    const rop_case cases[] = {
        {0xcc, -1, false}, {0xf0, -1, false}, {0x00, -1, false}, {0xff, -1, false},
        {0x66, -1, true},  {0xf5, -1, true},  {0xf5, 1, true},     // black: texture 0, 0x55
        {0xf5, 0, false},                                          // white: texture 1, 0xff
        {0xc0, 1, false},                                          // black: 0x00
        {0x0c, 0, false},                                          // white: 0x00
    };
    for (const rop_case& c : cases) {
        SCOPED_TRACE(c.lop);
        SCOPED_TRACE(c.color);
        kx_device_color dc;
        color_set_pure(&dc, static_cast<kx_color_index>(c.color));
        EXPECT_EQ(cmd_slow_rop(dev, c.lop, c.color < 0 ? nullptr : &dc), c.slow);
    }
    // A fill's operation with the source taken as 0.
    EXPECT_EQ(cmd_lop_no_source(0xcc), 0x00u);
    EXPECT_EQ(cmd_lop_no_source(0xf0 | 0x100), 0xf0u | 0x100);
    kx_device_color dc;
    color_set_pure(&dc, 1);
    EXPECT_EQ(cmd_drawing_colors_used(cdev, &dc), 1u);
    statetest_pattern pat(9, 8, 8);
    EXPECT_EQ(cmd_drawing_colors_used(cdev, &pat.color), 1u);   // every colour of a 1-bit band list
}

}  // namespace
}  // namespace corvane
