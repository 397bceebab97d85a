// Test helpers for the stroker: a raster device that counts how often each
// pixel is painted and which drawing procedures were called, and a slow
// reference model of a stroke's area built from its pieces.
//
// Reference model: a stroke of a polyline is the union of a rectangle per
// segment (lengthened by half the width at open ends with square caps), a
// disc at every vertex for round joins and at open ends for round caps, and
// at every join the bevel triangle on the outer side, plus the miter
// quadrilateral when the miter limit allows it.  classify() answers +1 when
// a point lies inside that area by more than a margin, -1 when it lies
// outside by more than the margin, 0 near the boundary.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/fill/fill_test_support.h"
#include "base/path/flatten.h"
#include "base/path/path.h"

namespace corvane::stroke_testing {

struct stroke_device : fill_testing::counting_device {
    int parallelograms, triangles, thin_lines, fill_paths, rops;
    int fail_triangles;   // fill_triangle answers this when nonzero
};

inline int rec_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdc, kq_logical_operation lop) {
    static_cast<stroke_device*>(dev)->parallelograms++;
    return kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdc, lop);
}
inline int rec_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                        fixed by, const kx_device_color* pdc, kq_logical_operation lop) {
    auto* d = static_cast<stroke_device*>(dev);
    d->triangles++;
    if (d->fail_triangles) return d->fail_triangles;
    return kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdc, lop);
}
inline int rec_thin_line(kx_device* dev, fixed x0, fixed y0, fixed x1, fixed y1,
                         const kx_device_color* pdc, kq_logical_operation lop, fixed ax, fixed ay) {
    static_cast<stroke_device*>(dev)->thin_lines++;
    return kx_default_draw_thin_line(dev, x0, y0, x1, y1, pdc, lop, ax, ay);
}
inline int rec_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdc,
                         const clip_path* pcpath) {
    static_cast<stroke_device*>(dev)->fill_paths++;
    if (!kx_path_has_curves(ppath)) return kx_default_fill_path(dev, pis, ppath, params, pdc, pcpath);
    // Round caps and joins: flattened finely here, so that the comparison
    // with the model is not blurred by the flatness.
    path flat;
    int code = kx_path_init_local(&flat, ppath->memory);
    if (code >= 0) code = kx_path_copy_reducing(ppath, &flat, 8, nullptr, 0);
    if (code >= 0) code = kx_default_fill_path(dev, pis, &flat, params, pdc, pcpath);
    kx_path_free(&flat, "test flattening");
    return code;
}
// RasterOp rectangles count like plain ones: the test looks at coverage.
inline int rec_copy_rop(kx_device* dev, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                        const kx_color_index*, const kx_tile_bitmap*, const kx_color_index*, int x,
                        int y, int w, int h, int, int, kq_logical_operation) {
    static_cast<stroke_device*>(dev)->rops++;
    return fill_testing::counting_fill_rectangle(dev, x, y, w, h, 1);
}

struct stroke_target {
    stroke_device dev{};
    std::vector<int> counts;
    std::vector<fill_testing::rect_call> rects;
    std::vector<fill_testing::trap_call> traps;

    stroke_target(int width, int height) {
        kx_device_procs procs{};
        procs.fill_rectangle = fill_testing::counting_fill_rectangle;
        procs.fill_parallelogram = rec_parallelogram;
        procs.fill_triangle = rec_triangle;
        procs.draw_thin_line = rec_thin_line;
        procs.fill_path = rec_fill_path;
        procs.copy_rop = rec_copy_rop;
        static_cast<kx_device&>(dev) = kx_make_prototype(sizeof(stroke_device), "stroke test",
                                                         width, height, 72, 72,
                                                         kx_color_info_gray(1), procs);
        kx_device_fill_in_procs(&dev);
        dev.is_open = 1;
        counts.assign(static_cast<std::size_t>(width) * height, 0);
        dev.counts = &counts;
        dev.rects = &rects;
        dev.traps = &traps;
        dev.fail_after = -1;
    }
    int at(int x, int y) const { return counts[static_cast<std::size_t>(y) * dev.width + x]; }
    int max_count() const { return *std::max_element(counts.begin(), counts.end()); }
    int painted() const {
        return static_cast<int>(std::count_if(counts.begin(), counts.end(), [](int c) { return c > 0; }));
    }
};

// ---- Reference model (pixel units, doubles) ------------------------------------

struct vec {
    double x, y;
};
inline vec operator+(vec a, vec b) { return {a.x + b.x, a.y + b.y}; }
inline vec operator-(vec a, vec b) { return {a.x - b.x, a.y - b.y}; }
inline vec operator*(vec a, double s) { return {a.x * s, a.y * s}; }
inline double dot(vec a, vec b) { return a.x * b.x + a.y * b.y; }
inline double cross(vec a, vec b) { return a.x * b.y - a.y * b.x; }
inline double len(vec a) { return std::hypot(a.x, a.y); }

struct stroke_model {
    std::vector<std::vector<vec>> polys;   // convex, any orientation
    std::vector<std::pair<vec, double>> discs;

    void add_poly(std::vector<vec> p) {
        // Orient counter-clockwise so that inward distances are positive.
        double area = 0;
        for (std::size_t i = 0; i < p.size(); ++i) area += cross(p[i], p[(i + 1) % p.size()]);
        if (area < 0) std::reverse(p.begin(), p.end());
        if (std::fabs(area) > 1e-12) polys.push_back(p);
    }

    // Signed distance-like value: positive inside by at least that much,
    // negative outside by at least that much.
    double depth(vec q) const {
        double best = -1e300;
        for (const auto& p : polys) {
            double d = 1e300;
            for (std::size_t i = 0; i < p.size(); ++i) {
                const vec a = p[i], b = p[(i + 1) % p.size()];
                const vec e = b - a;
                d = std::min(d, cross(e, q - a) / len(e));
            }
            best = std::max(best, d);
        }
        for (const auto& [c, r] : discs) best = std::max(best, r - len(q - c));
        return best;
    }
    int classify(vec q, double margin) const {
        const double d = depth(q);
        return d > margin ? 1 : d < -margin ? -1 : 0;
    }
};

// The model of a polyline stroke.  caps: 0 butt, 1 round, 2 square; joins:
// 0 miter, 1 round, 2 bevel.
inline stroke_model model_polyline(const std::vector<vec>& pts, bool closed, double hw, int cap,
                                   int join, double miter_limit) {
    stroke_model m;
    const std::size_t n = pts.size();
    const std::size_t nseg = closed ? n : n - 1;
    for (std::size_t i = 0; i < nseg; ++i) {
        vec a = pts[i], b = pts[(i + 1) % n];
        const vec d = (b - a) * (1.0 / len(b - a));
        const vec nrm{-d.y * hw, d.x * hw};
        if (!closed && cap == 2) {
            if (i == 0) a = a - d * hw;
            if (i == nseg - 1) b = b + d * hw;
        }
        m.add_poly({a + nrm, b + nrm, b - nrm, a - nrm});
    }
    if (!closed && cap == 1) {
        m.discs.push_back({pts.front(), hw});
        m.discs.push_back({pts.back(), hw});
    }
    // Joins at interior vertices (and all vertices when closed).
    for (std::size_t i = closed ? 0 : 1; i < (closed ? n : n - 1); ++i) {
        const vec v = pts[i], p = pts[(i + n - 1) % n], q = pts[(i + 1) % n];
        if (join == 1) {
            m.discs.push_back({v, hw});
            continue;
        }
        const vec d1 = (v - p) * (1.0 / len(v - p)), d2 = (q - v) * (1.0 / len(q - v));
        const double turn = cross(d1, d2);
        if (std::fabs(turn) < 1e-12) continue;
        // Outer side: right of the path for a left turn.
        const double s = turn > 0 ? -1 : 1;
        const vec n1{-d1.y * hw * s, d1.x * hw * s}, n2{-d2.y * hw * s, d2.x * hw * s};
        const vec a = v + n1, b = v + n2;
        m.add_poly({v, a, b});
        if (join == 0) {
            const double cos_theta = -dot(d1, d2);   // interior angle between the segments
            const double sin_half = std::sqrt(std::max(0.0, (1 - cos_theta) / 2));
            if (sin_half > 0 && 1 / sin_half <= miter_limit) {
                // Tip: where the outer edges meet.
                const double t = cross(b - a, d2) / cross(d1, d2);
                m.add_poly({v, a, a + d1 * t, b});
            }
        }
    }
    return m;
}

}  // namespace corvane::stroke_testing
