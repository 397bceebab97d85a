// Lines thinner than a pixel.
//
// A thin line paints, for every pixel centre along its major axis within the
// half-open range of its ends, the one pixel across that contains the line
// there.  The body is a degenerate trapezoid one pixel wide (swapped when
// the line is mostly horizontal), so it shares the trapezoid fill's exact
// arithmetic; a line that stays in one row or column is a single rectangle.
// The end pixels whose centres fall outside the body's range are added when
// the end point lies inside the pixel's diamond, so that consecutive thin
// lines of a stroke meet.
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/device/trapezoid_fill.h"

namespace corvane {
namespace {

inline int frac(fixed v) { return v & 255; }

struct line_end {
    fixed major, minor;
};

// The end pixel beyond the body's half-open range, when the end point lies
// in its diamond (boundary included).
inline bool high_end_paints(const line_end& e) {
    return frac(e.major) <= 127 &&
           std::abs(128 - frac(e.minor)) + (128 - frac(e.major)) <= 128;
}
inline bool low_end_paints(const line_end& e) {
    return frac(e.major) >= 129 &&
           std::abs(128 - frac(e.minor)) + (frac(e.major) - 128) <= 128;
}

inline fixed less(fixed v, fixed d) {
    return static_cast<fixed>(static_cast<ufixed>(v) - static_cast<ufixed>(d));
}
inline int first_centre(std::int64_t v) { return static_cast<int>((v + 127) >> 8); }

}  // namespace

int kx_default_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                              const kx_device_color* pdcolor, kq_logical_operation lop,
                              fixed adjust_x, fixed adjust_y) {
    const fixed eps = adjust_x == 0 && adjust_y == 0 ? 1 : 0;
    const std::int64_t dx = std::int64_t{fx1} - fx0, dy = std::int64_t{fy1} - fy0;
    const bool x_major = (dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy);
    line_end a = x_major ? line_end{fx0, fy0} : line_end{fy0, fx0};
    line_end b = x_major ? line_end{fx1, fy1} : line_end{fy1, fx1};
    if (b.major < a.major) std::swap(a, b);  // a low, b high
    auto fill = [&](int major, int minor, int wmaj, int wmin) {
        return x_major ? pdcolor->type->fill_rectangle(pdcolor, major, minor, wmaj, wmin, dev,
                                                       lop, nullptr)
                       : pdcolor->type->fill_rectangle(pdcolor, minor, major, wmin, wmaj, dev,
                                                       lop, nullptr);
    };
    int code;
    if (high_end_paints(b) && (code = fill(b.major >> 8, b.minor >> 8, 1, 1)) < 0) return code;
    if (low_end_paints(a) && (code = fill(a.major >> 8, a.minor >> 8, 1, 1)) < 0) return code;

    const fixed lo = less(a.minor, eps), hi = less(b.minor, eps);
    if ((lo >> 8) == (hi >> 8)) {
        const int m0 = first_centre(a.major), m1 = first_centre(b.major);
        if (m1 <= m0) return 0;
        return fill(m0, hi >> 8, m1 - m0, 1);
    }
    // One pixel across: edges 127 left and 129 right of the line, so that
    // the pixel holding the line's position at each centre is the one painted.
    const kq_fixed_edge left{{less(lo, 127), a.major}, {less(hi, 127), b.major}};
    const kq_fixed_edge right{{less(lo, -129), a.major}, {less(hi, -129), b.major}};
    return dev->procs.fill_trapezoid(dev, &left, &right, a.major, b.major, x_major ? 1 : 0,
                                     pdcolor, lop);
}

}  // namespace corvane
