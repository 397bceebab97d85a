// Bitmap outlines.  Each outline is traced along pixel edges with the set
// pixels on its right (y grows downwards in bitmap space); straight steps
// are merged into one relative line, and every corner is cut a quarter
// pixel short on both sides.  Outlines start at the upper edge of a set pixel
// whose upper neighbour is clear, scanning rows from the last to the first
// and pixels from right to left; every outline, holes included, has such an
// edge, and an edge already traced never starts another.
#include "base/image/image_path.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"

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

// Edge bookkeeping: the upper edge of each pixel, traced once (one bit a
// pixel, from the state's memory).
struct tracer {
    const bitmap& bm;
    std::uint8_t* upper_done;   // bit per pixel, rows of (w + 7) / 8 bytes

    bool done(int x, int y) const { return (upper_done[y * bm.raster + (x >> 3)] >> (x & 7)) & 1; }
    void mark(int x, int y) { upper_done[y * bm.raster + (x >> 3)] |= static_cast<std::uint8_t>(1 << (x & 7)); }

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
    // The direction after corner (x, y) reached going d.
    int turn(int x, int y, int d) const {
        return ahead_left(x, y, d) ? (d + 3) & 3 : ahead_right(x, y, d) ? d : (d + 1) & 3;
    }

    // Traces the outline that runs along the upper edge of pixel (x0, y0):
    // first to its first corner, then once round from there, each corner
    // cut from a quarter before it to a quarter after it (in quarter
    // pixels), the straight runs between cuts single lines.
    int trace_from(kq_state* pgs, int x0, int y0) {
        int x = x0, y = y0, d = 0;
        // No outline has more edges than the bitmap has pixel sides.
        std::uint64_t guard = 4ull * (static_cast<std::uint64_t>(bm.w) + 1) *
                              (static_cast<std::uint64_t>(bm.h) + 1);
        for (;;) {
            if (guard-- == 0) return_error(kq_error_unregistered);
            x += kDx[d];
            y += kDy[d];
            const int nd = turn(x, y, d);
            if (nd != d) {
                d = nd;
                break;
            }
        }
        const int cx0 = x, cy0 = y, d0 = d;
        int qx = 4 * x + kDx[d], qy = 4 * y + kDy[d];   // a quarter after the corner
        int code = kq_moveto(pgs, qx / 4.0, qy / 4.0);
        do {
            if (guard-- == 0) return_error(kq_error_unregistered);
            if (d == 0) mark(x, y);
            x += kDx[d];
            y += kDy[d];
            const int nd = turn(x, y, d);
            if (nd == d) continue;
            const int ix = 4 * x - kDx[d], iy = 4 * y - kDy[d];
            if (code >= 0) code = kq_rlineto(pgs, (ix - qx) / 4.0, (iy - qy) / 4.0);
            d = nd;
            qx = 4 * x + kDx[d];
            qy = 4 * y + kDy[d];
            if (code >= 0 && !(x == cx0 && y == cy0 && d == d0))
                code = kq_rlineto(pgs, (qx - ix) / 4.0, (qy - iy) / 4.0);
        } while (!(x == cx0 && y == cy0 && d == d0) && code >= 0);
        if (code < 0) return code;
        return kq_closepath(pgs);
    }
};

}  // namespace

int kq_imagepath(kq_state* pgs, int width, int height, const std::uint8_t* data) {
    if (width <= 0 || height <= 0) return 0;
    if (!data) return_error(kq_error_rangecheck);
    const bitmap bm{width, height, (static_cast<std::int64_t>(width) + 7) / 8, data};
    const std::uint64_t size = static_cast<std::uint64_t>(bm.raster) * static_cast<std::uint64_t>(height);
    if (size > 0xffffffffu) return_error(kq_error_limitcheck);
    auto* marks = static_cast<std::uint8_t*>(
        kq_alloc_bytes(pgs->memory, static_cast<std::uint32_t>(size), "kq_imagepath"));
    if (!marks) return_error(kq_error_vmerror);
    std::memset(marks, 0, static_cast<std::size_t>(size));
    tracer t{bm, marks};
    int code = 0;
    for (int y = height - 1; y >= 0 && code >= 0; --y)
        for (int x = width - 1; x >= 0 && code >= 0; --x) {
            if (!bm.get_pixel(x, y) || bm.get_pixel(x, y - 1) || t.done(x, y)) continue;
            code = t.trace_from(pgs, x, y);
        }
    kq_free_object(pgs->memory, marks, "kq_imagepath");
    return code;
}

}  // namespace corvane
