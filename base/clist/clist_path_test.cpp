// Paths in the band list: the bytes of the segment commands, the segments
// dropped outside a band's rows, the curve forms and the mirror test, read
// back by a decoder that rebuilds the path as the command format defines it.
#include "base/clist/clist_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clist/clist_state.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/path/path.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using pathtest_bytes = std::vector<std::uint8_t>;

int pathtest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_pathtest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pathtestmono", 800, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(pathtest_print_nothing));

pathtest_bytes pathtest_list(const cmd_list& list) {
    pathtest_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// One element of a path rebuilt from the segment commands.
struct pathtest_elt {
    char kind;              // 'm' move, 'l' line, 'c' curve, 'z' close, 'p' paint
    kq_fixed_point pt[3];   // the points (a curve: both controls and the end)
    int notes;              // notes in force (lines and curves)
    bool operator==(const pathtest_elt& o) const {
        if (kind != o.kind || notes != o.notes) return false;
        const int n = kind == 'c' ? 3 : (kind == 'm' || kind == 'l') ? 1 : 0;
        for (int i = 0; i < n; ++i)
            if (pt[i].x != o.pt[i].x || pt[i].y != o.pt[i].y) return false;
        return true;
    }
};
using pathtest_path = std::vector<pathtest_elt>;

std::ostream& operator<<(std::ostream& os, const pathtest_elt& e) {
    os << e.kind;
    const int n = e.kind == 'c' ? 3 : (e.kind == 'm' || e.kind == 'l') ? 1 : 0;
    for (int i = 0; i < n; ++i) os << " (" << e.pt[i].x << "," << e.pt[i].y << ")";
    return os << " n" << e.notes;
}

// Rebuilds the path commands of a band (from the point (x0, y0) in pixels)
// up to and including the paint command, as the command format defines
// them; misc2 commands set the notes, other commands fail the decoding.
bool pathtest_decode(const pathtest_bytes& b, int x0, int y0, pathtest_path* out) {
    fixed cx = x0 * 256, cy = y0 * 256, sx = cx, sy = cy;
    fixed prev[6] = {};   // c1, c2, end of the last curve, relative to its start
    int notes = 0;
    const std::uint8_t* p = b.data();
    const std::uint8_t* end = p + b.size();
    auto move = [&](fixed dx, fixed dy) {
        cx += dx, cy += dy;
        sx = cx, sy = cy;
        out->push_back({'m', {{cx, cy}}, 0});
    };
    auto line = [&](fixed dx, fixed dy) {
        cx += dx, cy += dy;
        out->push_back({'l', {{cx, cy}}, notes});
    };
    auto curve = [&](fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3) {
        prev[0] = x1, prev[1] = y1, prev[2] = x2, prev[3] = y2, prev[4] = x3, prev[5] = y3;
        out->push_back({'c', {{cx + x1, cy + y1}, {cx + x2, cy + y2}, {cx + x3, cy + y3}}, notes});
        cx += x3, cy += y3;
    };
    auto curve_d = [&](fixed a, fixed b2, fixed c, fixed d, fixed e, fixed f) {
        curve(a, b2, a + c, b2 + d, a + c + e, b2 + d + f);
    };
    while (p < end) {
        const std::uint8_t op = *p++;
        if (op == band_op_misc2) {
            std::uint32_t mask = 0;
            cmd_misc2_fields f{};
            p = cmd_get_misc2(p, end, &mask, &f);
            if (!p) return false;
            if (mask & band_misc2_segment_notes) notes = f.segment_notes;
            continue;
        }
        if (op >= 0xf0) {
            out->push_back({'p', {}, op});
            return p == end;
        }
        if (op < 0xe0) return false;
        std::int32_t v[6] = {};
        p = cmd_get_coords(p, end, op_num_operands[op & 15], v);
        if (!p) return false;
        const auto sgn = [](fixed a, fixed b2) { return ((a ^ b2) < 0) ? -1 : 1; };
        switch (op) {
            case band_op_rmoveto: move(v[0], v[1]); break;
            case band_op_rlineto: line(v[0], v[1]); break;
            case band_op_hlineto: line(v[0], 0); break;
            case band_op_vlineto: line(0, v[0]); break;
            case band_op_rmoveto_lineto: move(v[0], v[1]), line(v[2], v[3]); break;
            case band_op_rmoveto_2lineto: move(v[0], v[1]), line(v[2], v[3]), line(v[4], v[5]); break;
            case band_op_rmoveto_3lineto:
                move(v[0], v[1]), line(v[2], v[3]), line(v[4], v[5]), line(-v[2], -v[3]);
                break;
            case band_op_rrcurveto: curve_d(v[0], v[1], v[2], v[3], v[4], v[5]); break;
            case band_op_hvcurveto: curve_d(v[0], 0, v[1], v[2], 0, v[3]); break;
            case band_op_vhcurveto: curve_d(0, v[0], v[1], v[2], v[3], 0); break;
            case band_op_curveto_from_start: curve_d(0, 0, v[0], v[1], v[2], v[3]); break;
            case band_op_curveto_to_end: curve_d(v[0], v[1], v[2], v[3], 0, 0); break;
            case band_op_vquarter_curveto: {
                const int s = sgn(v[0], v[1]);
                curve_d(0, v[0], v[1], s * v[1], s * v[0], 0);
                break;
            }
            case band_op_hquarter_curveto: {
                const int s = sgn(v[0], v[1]);
                curve_d(v[0], 0, s * v[1], v[1], 0, s * v[0]);
                break;
            }
            case band_op_mirror_curveto: {
                const fixed x1 = prev[0], y1 = prev[1], x2 = prev[2], y2 = prev[3], x3 = prev[4], y3 = prev[5];
                if (x1 == 0)
                    curve(x3 - x2, y2 - y3, x3, y1 - y3, x3, -y3);
                else
                    curve(x2 - x3, y3 - y2, x1 - x3, y3 - y1, -x3, y3);
                break;
            }
            case band_op_closepath:
                out->push_back({'z', {}, 0});
                cx = sx, cy = sy;
                break;
            default: return false;
        }
    }
    return false;
}

// A printer banded in bands of 64 rows.
class ClistPath : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_pathtest_mono, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        ASSERT_EQ(cdev->page_info.band_params.BandHeight, 64);
        ASSERT_EQ(kx_path_init_local(&pth, env.mem()), 0);
        color_set_pure(&black, 1);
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
    pathtest_bytes list(int b) { return pathtest_list(band(b)->list); }
    static fixed px(double v) { return static_cast<fixed>(v * 256); }
    void move(double x, double y) { ASSERT_EQ(kx_path_add_point(&pth, px(x), px(y)), 0); }
    void line(double x, double y) { ASSERT_EQ(kx_path_add_line(&pth, px(x), px(y)), 0); }
    // The path put to band 0 with rows [ymin, ymax) (pixels).
    pathtest_bytes put(double ymin, double ymax, std::uint8_t op = band_op_fill, bool close = true) {
        clist_reset_states(&cdev->writer);
        EXPECT_EQ(cmd_put_path(cdev, band(0), &pth, px(ymin), px(ymax), op, close, cmd_keep_notes_all), 0);
        return list(0);
    }
    pathtest_path decode(const pathtest_bytes& b) {
        pathtest_path out;
        EXPECT_TRUE(pathtest_decode(b, 0, 0, &out));
        return out;
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    path pth;
    kx_device_color black;
};

pathtest_elt M(double x, double y) { return {'m', {{fixed(x * 256), fixed(y * 256)}}, 0}; }
pathtest_elt L(double x, double y, int n = 0) { return {'l', {{fixed(x * 256), fixed(y * 256)}}, n}; }
pathtest_elt Z() { return {'z', {}, 0}; }
pathtest_elt P(int op) { return {'p', {}, op}; }

TEST_F(ClistPath, ParallelogramAndRectangleForms) {
    // A slanted parallelogram: the four sides in one command.
    move(10, 10);
    line(30, 14);
    line(35, 30);
    line(15, 26);
    pathtest_bytes b = put(0, 64);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], band_op_rmoveto_3lineto);
    EXPECT_EQ(b[b.size() - 2], band_op_closepath);
    EXPECT_EQ(b.back(), band_op_fill);
    EXPECT_EQ(decode(b), (pathtest_path{M(10, 10), L(30, 14), L(35, 30), L(15, 26), Z(), P(band_op_fill)}));
    // The band's position is the last point written.
    EXPECT_EQ(band(0)->rect.x, 10);
    EXPECT_EQ(band(0)->rect.y, 10);

    // An axis-aligned rectangle: horizontal and vertical lines, never merged.
    kx_path_new(&pth);
    move(2, 3);
    line(12, 3);
    line(12, 7);
    line(2, 7);
    b = put(0, 64);
    const pathtest_bytes rect = {band_op_rmoveto, 0xc0, 0x08, 0xc0, 0x0c,   // (2, 3) in quarter pixels
                                 band_op_hlineto, 0xc0, 0x28,               // +10
                                 band_op_vlineto, 0xc0, 0x10,               // +4
                                 band_op_hlineto, 0xdf, 0xd8,               // -10
                                 band_op_closepath, band_op_fill};
    EXPECT_EQ(b, rect);

    // The parallelogram drawing procedure records the same shape.
    clist_reset_states(&cdev->writer);
    ASSERT_EQ(clist_fill_parallelogram(dev, px(10), px(10), px(20), px(4), px(5), px(16), &black, 252), 0);
    b = list(0);
    const auto at = std::find(b.begin(), b.end(), band_op_rmoveto_3lineto);
    ASSERT_NE(at, b.end());
    pathtest_path shape;
    ASSERT_TRUE(pathtest_decode(pathtest_bytes(at, b.end()), 0, 0, &shape));
    EXPECT_EQ(shape, (pathtest_path{M(10, 10), L(30, 14), L(35, 30), L(15, 26), Z(), P(band_op_polyfill)}));
    // An axis-aligned one is a rectangle fill.
    clist_reset_states(&cdev->writer);
    ASSERT_EQ(clist_fill_parallelogram(dev, px(40), px(20), px(10), 0, 0, px(5), &black, 252), 0);
    EXPECT_EQ(band(0)->rect, (cmd_rect{40, 20, 10, 5}));
}

TEST_F(ClistPath, SegmentsOutsideTheRowsAreDroppedAndCaughtUp) {
    // From inside the band down below it, along below it, and back: the
    // point where the path comes back is reached by a line, not skipped.
    move(10, 10);
    line(20, 100);
    line(30, 120);
    line(50, 130);
    line(40, 20);
    const pathtest_bytes b = put(0, 64, band_op_stroke, false);
    EXPECT_EQ(decode(b), (pathtest_path{M(10, 10), L(20, 100), L(50, 130), L(40, 20), P(band_op_stroke)}));

    // A subpath that starts below the band: the move goes to the last
    // dropped point; closing comes back through the start.
    kx_path_new(&pth);
    move(5, 90);
    line(25, 80);
    line(25, 40);
    line(5, 40);
    ASSERT_EQ(kx_path_close_subpath(&pth), 0);
    EXPECT_EQ(decode(put(0, 64)),
              (pathtest_path{M(25, 80), L(25, 40), L(5, 40), L(5, 90), Z(), P(band_op_fill)}));

    // Wholly below: only the paint command.
    kx_path_new(&pth);
    move(5, 90);
    line(25, 80);
    line(25, 70);
    EXPECT_EQ(put(0, 64), (pathtest_bytes{band_op_fill}));
}

TEST_F(ClistPath, OperandForms) {
    struct operand_case {
        double dx;             // a horizontal line's delta in pixels
        pathtest_bytes form;   // its operand bytes
    };
    const operand_case cases[] = {
        {4095.0 * 64 / 256, {0xcf, 0xff}},               // 64 * 4095: the 2-byte form
        {262144.0 / 256, {0x44, 0x00, 0x00}},            // 2^18: not 19 bits, 3 bytes
        {-262144.0 / 256, {0xd0, 0x00}},                 // -2^18: a quarter-pixel multiple
        {1.0 / 256, {0x40, 0x00, 0x01}},                 // alone: 22 bits
        {(1 << 22) / 256.0, {0x80, 0x40, 0x00, 0x00}},   // 30 bits
        {(1 << 30) / 256.0, {0xe0, 0x40, 0x00, 0x00, 0x00}},
    };
    for (const operand_case& c : cases) {
        SCOPED_TRACE(c.dx);
        kx_path_new(&pth);
        move(0, 0);
        line(c.dx, 0);
        pathtest_bytes want = {band_op_rmoveto, 0xc0, 0x00, 0xc0, 0x00, band_op_hlineto};
        want.insert(want.end(), c.form.begin(), c.form.end());
        want.push_back(band_op_stroke);
        EXPECT_EQ(put(-100000, 100000, band_op_stroke, false), want);
    }
    // Two neighbours of 19 bits share 5 bytes when the first is not a
    // quarter-pixel multiple, whatever the second.
    kx_path_new(&pth);
    move(1.0 / 256, 64.0 / 256);
    EXPECT_EQ(put(-100, 100, band_op_stroke, false),
              (pathtest_bytes{band_op_rmoveto, 0x00, 0x00, 0x08, 0x00, 0x40, band_op_stroke}));
}

TEST_F(ClistPath, CurvesOutsideTheRowsAndAtTheirEdge) {
    // Above ymax by more than 0 everywhere, after a start also above: dropped.
    move(0, 70);
    ASSERT_EQ(kx_path_add_curve(&pth, px(10), px(65), px(20), px(66), px(30), px(70)), 0);
    EXPECT_EQ(put(0, 64), (pathtest_bytes{band_op_fill}));
    // A control point exactly at ymax: written.
    kx_path_new(&pth);
    move(0, 70);
    ASSERT_EQ(kx_path_add_curve(&pth, px(10), px(64), px(20), px(66), px(30), px(70)), 0);
    const pathtest_path got = decode(put(0, 64));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], M(0, 70));
    EXPECT_EQ(got[1].kind, 'c');
    EXPECT_EQ(got[1].pt[0].y, px(64));
    EXPECT_EQ(got[1].pt[2].x, px(30));
}

// Curves given by their six deltas (pixels) from the start.
struct pathtest_curve {
    double d[6];
};

TEST_F(ClistPath, CurveFormsAndTheMirrorFollowTheGeometry) {
    // First curves of each form, each followed by its true mirror and by
    // curves that differ from it in one delta only, where a test on the
    // operand slots of the first curve's form would see a mirror.
    const pathtest_curve firsts[] = {
        {{8, 0, 4, 6, 0, 5}},     // hvcurveto
        {{8, 0, 6, 6, 0, 8}},     // hquarter_curveto
        {{8, 0, 6, -6, 0, -8}},   // hquarter_curveto, dx1 and dy2 of opposite signs
        {{0, 7, 3, 2, 9, 0}},     // vhcurveto
        {{0, 7, 5, 5, 7, 0}},     // vquarter_curveto
        {{0, 0, 3, 4, 5, 6}},     // curveto_from_start
        {{3, 4, 5, 6, 0, 0}},     // curveto_to_end
        {{1, 2, 3, 4, 5, 6}},     // rrcurveto
        {{0, 2, 3, 4, 5, 6}},     // rrcurveto with dx1 = 0
    };
    const std::uint8_t first_ops[] = {band_op_hvcurveto,          band_op_hquarter_curveto, band_op_hquarter_curveto,
                                      band_op_vhcurveto,          band_op_vquarter_curveto, band_op_curveto_from_start,
                                      band_op_curveto_to_end,     band_op_rrcurveto,        band_op_rrcurveto};
    int index = 0;
    for (const pathtest_curve& f : firsts) {
        SCOPED_TRACE(index);
        const double* p = f.d;
        pathtest_curve mirror;
        if (p[0] != 0)
            mirror = {{-p[4], p[5], -p[2], p[3], -p[0], p[1]}};
        else
            mirror = {{p[4], -p[5], p[2], -p[3], 0, -p[1]}};
        // The first curve's command alone.
        kx_path_new(&pth);
        move(20, 20);
        ASSERT_EQ(kx_path_add_curve(&pth, px(20 + p[0]), px(20 + p[1]), px(20 + p[0] + p[2]), px(20 + p[1] + p[3]),
                                    px(20 + p[0] + p[2] + p[4]), px(20 + p[1] + p[3] + p[5])),
                  0);
        const std::size_t move_size = 1 + 2 + 2;
        const std::size_t first_size = put(-1000, 1000, band_op_stroke, false).size() - move_size - 1;
        // change -1: the mirror; 0-5: one delta changed; 6: dx1 as a test
        // reading dx3 from the slot that holds dy3 would expect it.
        for (int change = -1; change < 7; ++change) {
            SCOPED_TRACE(change);
            pathtest_curve second = mirror;
            if (change >= 0 && change < 6) second.d[change] += 1;
            if (change == 6) {
                if (p[5] == 0 || mirror.d[0] == -p[5]) continue;
                second.d[0] = -p[5];
            }
            kx_path_new(&pth);
            move(20, 20);
            double x = 20, y = 20;
            pathtest_path want{M(20, 20)};
            for (const pathtest_curve* c : {static_cast<const pathtest_curve*>(&f), static_cast<const pathtest_curve*>(&second)}) {
                const double x1 = x + c->d[0], y1 = y + c->d[1];
                const double x2 = x1 + c->d[2], y2 = y1 + c->d[3];
                x = x2 + c->d[4], y = y2 + c->d[5];
                ASSERT_EQ(kx_path_add_curve(&pth, px(x1), px(y1), px(x2), px(y2), px(x), px(y)), 0);
                want.push_back({'c', {{px(x1), px(y1)}, {px(x2), px(y2)}, {px(x), px(y)}}, 0});
            }
            want.push_back(P(band_op_stroke));
            const pathtest_bytes b = put(-1000, 1000, band_op_stroke, false);
            EXPECT_EQ(decode(b), want);
            ASSERT_GT(b.size(), move_size + first_size);
            EXPECT_EQ(b[move_size], first_ops[index]);
            const bool mirrored = b.size() == move_size + first_size + 2 && b[b.size() - 2] == band_op_mirror_curveto;
            EXPECT_EQ(mirrored, change < 0);
        }
        ++index;
    }
}

TEST_F(ClistPath, NotesAreSentWhenTheyChange) {
    move(0, 0);
    ASSERT_EQ(kx_path_add_line_notes(&pth, px(4), px(4), sn_not_first), 0);
    ASSERT_EQ(kx_path_add_line_notes(&pth, px(8), px(0), sn_not_first), 0);
    ASSERT_EQ(kx_path_add_line_notes(&pth, px(8), px(8), sn_none), 0);
    // Strokes keep every note.
    EXPECT_EQ(decode(put(-100, 100, band_op_stroke, false)),
              (pathtest_path{M(0, 0), L(4, 4, 1), L(8, 0, 1), L(8, 8, 0), P(band_op_stroke)}));
    // Fills keep none: no notes command at all.
    clist_reset_states(&cdev->writer);
    ASSERT_EQ(cmd_put_path(cdev, band(0), &pth, px(-100), px(100), band_op_fill, true, cmd_keep_notes_none), 0);
    const pathtest_bytes b = list(0);
    EXPECT_EQ(std::count(b.begin(), b.end(), band_op_misc2), 0);
}

}  // namespace
}  // namespace corvane
