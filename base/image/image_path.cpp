// Bitmap outlines.  Each outline is traced along pixel edges with the set
// pixels on its right (y grows downwards in bitmap space); straight steps
// are merged into one relative line, and every corner is cut a quarter
// pixel short on both sides.  Outlines start at the upper edge of a set pixel
// whose upper neighbour is clear, scanning rows from the last to the first
// and pixels from right to left; every outline, holes included, has such an
// edge, and an edge already traced never starts another.
#include "base/image/image_path.h"

#include <vector>

#include "base/core/errors.h"
#include "base/path/path_construct.h"

namespace corvane {

namespace {

struct bitmap {
    int w, h;
    std::int64_t raster;
    const std::uint8_t* data;
    bool get_pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        return (data[y * raster + (x >> 3)] >> (7 - (x & 7))) & 1;
    }
};

// Directions: 0 +x, 1 +y, 2 -x, 3 -y.
constexpr int kDx[4] = {1, 0, -1, 0};
constexpr int kDy[4] = {0, 1, 0, -1};

// Edge bookkeeping: the upper edge of each pixel, traced once.
struct tracer {
    const bitmap& bm;
    std::vector<std::uint8_t> upper_done;
    explicit tracer(const bitmap& b)
        : bm(b), upper_done(static_cast<std::size_t>(b.w) * static_cast<std::size_t>(b.h), 0) {}

    // The pixels ahead-left and ahead-right of corner (x, y) in direction d.
    bool ahead_left(int x, int y, int d) const {
        switch (d) {
            case 0: return bm.get_pixel(x, y - 1);
            case 1: return bm.get_pixel(x, y);
            case 2: return bm.get_pixel(x - 1, y);
            default: return bm.get_pixel(x - 1, y - 1);
        }
    }
    bool ahead_right(int x, int y, int d) const {
        switch (d) {
            case 0: return bm.get_pixel(x, y);
            case 1: return bm.get_pixel(x - 1, y);
            case 2: return bm.get_pixel(x - 1, y - 1);
            default: return bm.get_pixel(x, y - 1);
        }
    }

    struct corner {
        int x, y, din, dout;
    };

    // Traces the outline that runs along the upper edge of pixel (x0, y0).
    int trace_from(kq_state* pgs, int x0, int y0) {
        std::vector<corner> corners;
        int x = x0, y = y0, d = 0;
        std::uint64_t guard = 4ull * (static_cast<std::uint64_t>(bm.w) + 2) *
                              (static_cast<std::uint64_t>(bm.h) + 2);
        do {
            if (d == 0 && y < bm.h && x < bm.w) upper_done[static_cast<std::size_t>(y) * bm.w + x] = 1;
            x += kDx[d];
            y += kDy[d];
            const int nd = ahead_left(x, y, d) ? (d + 3) & 3 : ahead_right(x, y, d) ? d : (d + 1) & 3;
            if (nd != d) corners.push_back({x, y, d, nd});
            d = nd;
            if (guard-- == 0) return_error(kq_error_unregistered);
        } while (!(x == x0 && y == y0 && d == 0));
        // Corner k is cut from a quarter before it to a quarter after it, in
        // quarter pixels; straight runs between cuts are single lines.
        auto in_pt = [](const corner& c, int& qx, int& qy) {
            qx = 4 * c.x - kDx[c.din];
            qy = 4 * c.y - kDy[c.din];
        };
        auto out_pt = [](const corner& c, int& qx, int& qy) {
            qx = 4 * c.x + kDx[c.dout];
            qy = 4 * c.y + kDy[c.dout];
        };
        int cx, cy;
        out_pt(corners[0], cx, cy);
        int code = kq_moveto(pgs, cx / 4.0, cy / 4.0);
        const std::size_t n = corners.size();
        for (std::size_t k = 1; k <= n && code >= 0; ++k) {
            int ix, iy, ox, oy;
            in_pt(corners[k % n], ix, iy);
            out_pt(corners[k % n], ox, oy);
            code = kq_rlineto(pgs, (ix - cx) / 4.0, (iy - cy) / 4.0);
            if (code >= 0 && k < n) code = kq_rlineto(pgs, (ox - ix) / 4.0, (oy - iy) / 4.0);
            cx = ox, cy = oy;
        }
        if (code < 0) return code;
        return kq_closepath(pgs);
    }
};

}  // namespace

int kq_imagepath(kq_state* pgs, int width, int height, const std::uint8_t* data) {
    if (width <= 0 || height <= 0) return 0;
    if (!data) return_error(kq_error_rangecheck);
    const bitmap bm{width, height, (static_cast<std::int64_t>(width) + 7) / 8, data};
    tracer t(bm);
    for (int y = height - 1; y >= 0; --y)
        for (int x = width - 1; x >= 0; --x) {
            if (!bm.get_pixel(x, y) || bm.get_pixel(x, y - 1)) continue;
            if (t.upper_done[static_cast<std::size_t>(y) * width + x]) continue;
            const int code = t.trace_from(pgs, x, y);
            if (code < 0) return code;
        }
    return 0;
}

}  // namespace corvane
