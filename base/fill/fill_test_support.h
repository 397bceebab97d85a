// Test helpers for the fill engine: a raster device that counts how often
// each pixel is painted and records every call it gets, and a slow,
// obviously-correct reference rasteriser working from the polygon itself.
//
// Reference rule without fill adjust: pixel (ix, iy) is inside when its
// centre (256 ix + 128, 256 iy + 128) is inside the polygon by the fill rule,
// an edge counting over [ymin, ymax) and a centre exactly on an edge taken
// as right of it (so left edges and bottoms are included, right edges and
// tops are not).  With fill adjust a pixel is inside when the closed box
// [cx - right, cx + left] x [cy - above, cy + below] around its centre meets
// the filled area: the area grown by the adjust.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane::fill_testing {

// One call that reached the device.
struct rect_call {
    int x, y, w, h;
};
struct trap_call {
    kq_fixed_edge left, right;
    fixed ybot, ytop;
};

struct counting_device : kx_device {
    std::vector<int>* counts;          // width * height, bottom row first
    std::vector<rect_call>* rects;
    std::vector<trap_call>* traps;
    int fail_after;                    // -1: never fail; else fail the n-th call
    int calls;
};

inline int counting_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index) {
    auto* d = static_cast<counting_device*>(dev);
    if (d->fail_after >= 0 && d->calls++ >= d->fail_after) return -13;
    d->rects->push_back({x, y, w, h});
    for (int j = std::max(y, 0); j < std::min(y + h, d->height); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, d->width); ++i)
            (*d->counts)[static_cast<std::size_t>(j) * d->width + i] += 1;
    return 0;
}

inline int recording_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                                    const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap,
                                    const kx_device_color* pdc, kq_logical_operation lop) {
    auto* d = static_cast<counting_device*>(dev);
    d->traps->push_back({*left, *right, ybot, ytop});
    return kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap, pdc, lop);
}

// A width x height device that paints into counts.
struct test_target {
    counting_device dev{};
    std::vector<int> counts;
    std::vector<rect_call> rects;
    std::vector<trap_call> traps;

    test_target(int width, int height, int max_fill_band = 0) {
        kx_device_procs procs{};
        procs.fill_rectangle = counting_fill_rectangle;
        procs.fill_trapezoid = recording_fill_trapezoid;
        static_cast<kx_device&>(dev) = kx_make_prototype(
            sizeof(counting_device), "fill test", width, height, 72, 72, kx_color_info_gray(1),
            procs);
        kx_device_fill_in_procs(&dev);
        dev.is_open = 1;
        dev.max_fill_band = max_fill_band;
        counts.assign(static_cast<std::size_t>(width) * height, 0);
        dev.counts = &counts;
        dev.rects = &rects;
        dev.traps = &traps;
        dev.fail_after = -1;
        dev.calls = 0;
    }
    int at(int x, int y) const { return counts[static_cast<std::size_t>(y) * dev.width + x]; }
    void clear() {
        std::fill(counts.begin(), counts.end(), 0);
        rects.clear();
        traps.clear();
    }
};

// A polygon: contours of fixed points, each closed implicitly.
using contour = std::vector<kq_fixed_point>;
using polygon = std::vector<contour>;

// Builds the path of a polygon (each contour closed when close is set).
inline int polygon_to_path(path* p, const polygon& poly, bool close = true) {
    for (const contour& c : poly) {
        int code = kx_path_add_point(p, c[0].x, c[0].y);
        for (std::size_t i = 1; code >= 0 && i < c.size(); ++i)
            code = kx_path_add_line(p, c[i].x, c[i].y);
        if (code >= 0 && close) code = kx_path_close_subpath(p);
        if (code < 0) return code;
    }
    return 0;
}

// Winding number of the polygon around (px, py): edges over [ymin, ymax)
// at or left of the point count.
inline int winding_at(const polygon& poly, std::int64_t px, std::int64_t py) {
    int w = 0;
    for (const contour& c : poly) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            const kq_fixed_point a = c[i], b = c[(i + 1) % c.size()];
            if (a.y == b.y) continue;
            const bool up = a.y < b.y;
            const kq_fixed_point lo = up ? a : b, hi = up ? b : a;
            if (!(lo.y <= py && py < hi.y)) continue;
            // Edge x at py <= px  <=>  lo.x*(hi.y-lo.y) + (py-lo.y)*(hi.x-lo.x) <= px*(hi.y-lo.y)
            const std::int64_t dy = std::int64_t{hi.y} - lo.y;
            const __int128 lhs = static_cast<__int128>(lo.x) * dy +
                                 static_cast<__int128>(py - lo.y) * (std::int64_t{hi.x} - lo.x);
            if (lhs <= static_cast<__int128>(px) * dy) w += up ? 1 : -1;
        }
    }
    return w;
}

inline bool inside_by_rule(int w, int rule) { return (w & rule) != 0; }

// Whether the closed segment a-b meets the closed box [x0, x1] x [y0, y1].
inline bool segment_meets_box(kq_fixed_point a, kq_fixed_point b, double x0, double x1, double y0,
                              double y1) {
    // Liang-Barsky clipping in doubles: coordinates are below 2^31, so the
    // products stay exact enough for the boxes used here.
    double t0 = 0, t1 = 1;
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    auto clip = [&](double p, double q) {
        if (p == 0) return q >= 0;
        const double r = q / p;
        if (p < 0) {
            if (r > t1) return false;
            if (r > t0) t0 = r;
        } else {
            if (r < t0) return false;
            if (r < t1) t1 = r;
        }
        return true;
    };
    return clip(-dx, a.x - x0) && clip(dx, x1 - a.x) && clip(-dy, a.y - y0) && clip(dy, y1 - a.y);
}

// The reference rasteriser.  grow widens the adjust box by that many fixed
// units on every side (negative shrinks it), to bracket exact ties.
inline std::vector<int> reference_raster(const polygon& poly, int width, int height, int rule,
                                         fixed adjust_x, fixed adjust_y, int grow = 0) {
    std::vector<int> out(static_cast<std::size_t>(width) * height, 0);
    const fixed al = adjust_x == 128 ? 127 : adjust_x, ar = adjust_x;
    const fixed ab = adjust_y == 128 ? 127 : adjust_y, aa = adjust_y;
    for (int iy = 0; iy < height; ++iy) {
        for (int ix = 0; ix < width; ++ix) {
            const std::int64_t cx = std::int64_t{ix} * 256 + 128, cy = std::int64_t{iy} * 256 + 128;
            bool in;
            if (adjust_x == 0 && adjust_y == 0 && grow == 0) {
                in = inside_by_rule(winding_at(poly, cx, cy), rule);
            } else {
                const double x0 = double(cx - ar - grow), x1 = double(cx + al + grow);
                const double y0 = double(cy - aa - grow), y1 = double(cy + ab + grow);
                in = x0 <= x1 && y0 <= y1 &&
                     inside_by_rule(winding_at(poly, (cx - ar + cx + al) / 2, (cy - aa + cy + ab) / 2), rule);
                for (const contour& c : poly) {
                    for (std::size_t i = 0; !in && x0 <= x1 && y0 <= y1 && i < c.size(); ++i)
                        in = segment_meets_box(c[i], c[(i + 1) % c.size()], x0, x1, y0, y1);
                    if (in) break;
                }
            }
            out[static_cast<std::size_t>(iy) * width + ix] = in ? 1 : 0;
        }
    }
    return out;
}

// The imager state (default operation) and the black device colour the
// fill tests paint with.
class fill_fixture : public testing::env_fixture {
protected:
    void SetUp() override {
        pis = kx_imager_state_template();
        pis.log_op = lop_default;
        set_nonclient_dev_color(&black, 1);
    }
    kq_imager_state pis;
    kx_device_color black;
};

inline kx_fill_params fill_params(int rule, fixed adjust_x, fixed adjust_y, float flatness = 1.0f) {
    kx_fill_params p{};
    p.rule = rule;
    p.adjust = {adjust_x, adjust_y};
    p.flatness = flatness;
    return p;
}

}  // namespace corvane::fill_testing
