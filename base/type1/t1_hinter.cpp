// The Type 1 hinter's record, coordinate mapping, font data and the import
// operations a client calls between the set-up of a glyph and its end.
//
// Pass-through mode maps every segment at once onto the output path;
// accumulating mode stores the outline as poles with hint ranges, dropping
// zero-length segments and smoothing flexes that a font drew with ordinary
// curves, for the fitting done when the glyph ends (t1_hinter_fit.cpp).
#include "base/type1/t1_hinter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/core/errors.h"
#include "base/path/path.h"

namespace corvane {

namespace {

const char* const cname_pole = "t1_hinter pole array";
const char* const cname_hint = "t1_hinter hint array";
const char* const cname_zone = "t1_hinter zone array";
const char* const cname_contour = "t1_hinter contour array";
const char* const cname_subglyph = "t1_hinter subglyph array";
const char* const cname_range = "t1_hinter hint_range array";
const char* const cname_applying = "t1_hinter hint_applying array";
const char* const cname_stem_snap = "t1_hinter stem_snap array";
const char* const cname_vote = "t1_hinter stem_snap_vote array";

// Double to int32 by truncation, saturating (the casts of out-of-range values
// would be undefined).
std::int32_t trunc_to_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 0x7fffffff;
    if (v <= -2147483648.0) return -0x7fffffff - 1;
    return static_cast<std::int32_t>(v);
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Arithmetic shift right by n; a negative n shifts left (saturating).
std::int64_t shift_right(std::int64_t v, int n) {
    if (n >= 63) return v < 0 ? -1 : 0;
    if (n >= 0) return v >> n;
    if (n <= -32) return v == 0 ? 0 : (v < 0 ? INT32_MIN : INT32_MAX);
    return v * (std::int64_t{1} << -n);   // callers pass values below 2^32
}

// Grows an array by 2 * increment elements, copying the used ones.  The old
// block is freed unless it is the one embedded in the record.
template <typename T>
int grow_array(t1_hinter* h, T** arr, std::int32_t* max_count, const T* embedded, std::int32_t used,
               int increment, const char* cname) {
    if (h->memory == nullptr) return kq_error_vmerror;
    const std::int64_t new_max = std::int64_t{*max_count} + 2 * std::int64_t{increment};
    if (new_max > t1_array_limit) return kq_error_vmerror;
    T* block = static_cast<T*>(kq_alloc_byte_array(h->memory, static_cast<std::uint32_t>(new_max),
                                                   sizeof(T), cname));
    if (block == nullptr) return kq_error_vmerror;
    if (used > 0) std::memcpy(block, *arr, sizeof(T) * static_cast<std::size_t>(used));
    if (*arr != embedded) kq_free_object(h->memory, *arr, cname);
    *arr = block;
    *max_count = static_cast<std::int32_t>(new_max);
    return 0;
}

int ensure_poles(t1_hinter* h, int extra) {
    while (h->pole_count + extra > h->max_pole_count) {
        const int code = grow_array(h, &h->pole, &h->max_pole_count, h->pole0, h->pole_count,
                                    t1_pole_increment, cname_pole);
        if (code < 0) return code;
    }
    return 0;
}

int ensure_hints(t1_hinter* h) {
    if (h->hint_count < h->max_hint_count) return 0;
    return grow_array(h, &h->hint, &h->max_hint_count, h->hint0, h->hint_count, t1_hint_increment,
                      cname_hint);
}

int ensure_ranges(t1_hinter* h) {
    if (h->hint_range_count < h->max_hint_range_count) return 0;
    return grow_array(h, &h->hint_range, &h->max_hint_range_count, h->hint_range0, h->hint_range_count,
                      t1_range_increment, cname_range);
}

// The contour array holds contour_count + 1 entries.
int ensure_contours(t1_hinter* h) {
    if (h->contour_count + 1 < h->max_contour_count) return 0;
    return grow_array(h, &h->contour, &h->max_contour_count, h->contour0, h->contour_count + 1,
                      t1_contour_increment, cname_contour);
}

int ensure_subglyphs(t1_hinter* h) {
    if (h->subglyph_count + 1 < h->max_subglyph_count) return 0;
    return grow_array(h, &h->subglyph, &h->max_subglyph_count, h->subglyph0, h->subglyph_count + 1,
                      t1_subglyph_increment, cname_subglyph);
}

int add_int(std::int32_t* a, std::int32_t d) {
    const std::int64_t s = std::int64_t{*a} + d;
    if (s < INT32_MIN || s > INT32_MAX) return kq_error_rangecheck;
    *a = static_cast<std::int32_t>(s);
    return 0;
}

// Moves the current point by (dx, dy); -15 when it would leave 32 bits.
int advance(t1_hinter* h, std::int32_t dx, std::int32_t dy) {
    std::int32_t x = h->current_x, y = h->current_y;
    if (add_int(&x, dx) < 0 || add_int(&y, dy) < 0) return kq_error_rangecheck;
    h->current_x = x;
    h->current_y = y;
    return 0;
}

int add_pole(t1_hinter* h, std::int32_t x, std::int32_t y, std::int32_t kind) {
    const int code = ensure_poles(h, 1);
    if (code < 0) return code;
    t1_hinter_pole* p = &h->pole[h->pole_count++];
    *p = {};
    p->glyph_x = p->fit_x = x;
    p->glyph_y = p->fit_y = y;
    p->kind = kind;
    p->contour = h->contour_count;
    return 0;
}

bool same_fit(const t1_hinter_pole& a, const t1_hinter_pole& b) {
    return a.fit_x == b.fit_x && a.fit_y == b.fit_y;
}

int path_point(t1_hinter* h, std::int32_t x, std::int32_t y) {
    fixed dx, dy;
    t1_hinter__glyph_to_device(h, x, y, &dx, &dy);
    return kx_path_add_point(h->out_path, dx, dy);
}

int path_line(t1_hinter* h, std::int32_t x, std::int32_t y) {
    fixed dx, dy;
    t1_hinter__glyph_to_device(h, x, y, &dx, &dy);
    return kx_path_add_line_notes(h->out_path, dx, dy, sn_none);
}

int path_curve(t1_hinter* h, const t1_hinter_pole* a, const t1_hinter_pole* b, const t1_hinter_pole* c) {
    fixed x1, y1, x2, y2, x3, y3;
    t1_hinter__glyph_to_device(h, a->glyph_x, a->glyph_y, &x1, &y1);
    t1_hinter__glyph_to_device(h, b->glyph_x, b->glyph_y, &x2, &y2);
    t1_hinter__glyph_to_device(h, c->glyph_x, c->glyph_y, &x3, &y3);
    return kx_path_add_curve_notes(h->out_path, x1, y1, x2, y2, x3, y3, sn_none);
}

}  // namespace

// ---- Fraction matrices --------------------------------------------------------

void fraction_matrix__set(fraction_matrix* m, double xx, double xy, double yx, double yy) {
    const double s = std::max(std::fabs(xx) + std::fabs(xy), std::fabs(yx) + std::fabs(yy));
    int e = 0;
    std::frexp(s, &e);
    const int bitshift = 19 - e;
    m->bitshift = bitshift;
    if (bitshift < 0 || bitshift > 31 || !(s == s) || std::isinf(s)) {
        m->xx = m->xy = m->yx = m->yy = 0;
        m->denominator = 0;
        return;
    }
    const double d = std::ldexp(1.0, bitshift);
    m->denominator = static_cast<std::int32_t>(std::uint32_t{1} << bitshift);
    // Rounded to nearest on both sides of zero (truncating v + 0.5 would
    // bias every negative entry by one unit).
    m->xx = trunc_to_int(std::floor(xx * d + 0.5));
    m->xy = trunc_to_int(std::floor(xy * d + 0.5));
    m->yx = trunc_to_int(std::floor(yx * d + 0.5));
    m->yy = trunc_to_int(std::floor(yy * d + 0.5));
    const std::int64_t largest = std::max({std::llabs(m->xx), std::llabs(m->xy), std::llabs(m->yx),
                                           std::llabs(m->yy)});
    int p = 0;
    std::frexp(static_cast<double>(largest), &p);
    if (p > 19) fraction_matrix__drop_bits(m, p - 19);
}

void fraction_matrix__drop_bits(fraction_matrix* m, int n) {
    if (n <= 0) return;
    auto drop = [n](std::int32_t v) {
        return static_cast<std::int32_t>(((std::int64_t{v} >> std::min(n - 1, 62)) + 1) >> 1);
    };
    m->xx = drop(m->xx);
    m->xy = drop(m->xy);
    m->yx = drop(m->yx);
    m->yy = drop(m->yy);
    m->denominator = n >= 31 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(m->denominator) >> n);
    m->bitshift -= n;
}

void fraction_matrix__apply(const fraction_matrix* m, std::int32_t x, std::int32_t y, std::int32_t* ox,
                            std::int32_t* oy) {
    *ox = clamp32(std::int64_t{fraction_mul(x, m->xx)} + fraction_mul(y, m->yx));
    *oy = clamp32(std::int64_t{fraction_mul(x, m->xy)} + fraction_mul(y, m->yy));
}

// ---- Mapping helpers -----------------------------------------------------------

void t1_hinter__compute_rat_transform_coef(t1_hinter* h) {
    auto scaled = [](double den, double c) { return trunc_to_int(den * c + 0.5); };
    auto inverse = [](double den, double c) { return c == 0 ? 0 : trunc_to_int(den / c + 0.5); };
    h->height_coefficient_scaled = scaled(h->forward.denominator, h->height_coefficient);
    h->width_coefficient_scaled = scaled(h->forward.denominator, h->width_coefficient);
    h->height_coefficient_inverse = inverse(h->inverse.denominator, h->height_coefficient);
    h->width_coefficient_inverse = inverse(h->inverse.denominator, h->width_coefficient);
}

void t1_hinter__adjust_matrix_precision(t1_hinter* h, std::int32_t xx, std::int32_t yy) {
    const std::uint64_t c = std::max(static_cast<std::uint64_t>(std::llabs(xx)),
                                     static_cast<std::uint64_t>(std::llabs(yy)));
    while (c >= h->import_limit) {
        h->import_limit *= 2;
        fraction_matrix__drop_bits(&h->forward, 1);
        fraction_matrix__drop_bits(&h->inverse, 1);
        h->outline_fraction_bits--;
        h->outline_pixel /= 2;
        t1_hinter__compute_rat_transform_coef(h);
    }
    if (h->forward.denominator == 0) h->forward.denominator = 1;
}

void t1_hinter__glyph_to_device(const t1_hinter* h, std::int32_t gx, std::int32_t gy, fixed* dx, fixed* dy) {
    const int b = h->outline_fraction_bits;
    std::int64_t ox, oy;
    if (b < 0) {
        // Matrices of 2^15 pixels per unit or more: the outline space has no
        // fraction bits left, so the device point is formed from the exact
        // products (each entry is m * 2^bitshift).
        const int s = std::max(h->forward.bitshift, 0);
        const std::int64_t rx = std::int64_t{gx} * h->forward.xx + std::int64_t{gy} * h->forward.yx;
        const std::int64_t ry = std::int64_t{gx} * h->forward.xy + std::int64_t{gy} * h->forward.yy;
        ox = s == 0 ? rx : ((rx >> (s - 1)) + 1) >> 1;
        oy = s == 0 ? ry : ((ry >> (s - 1)) + 1) >> 1;
    } else {
        std::int32_t x, y;
        fraction_matrix__apply(&h->forward, gx, gy, &x, &y);
        ox = x;
        oy = y;
        if (b >= 9) {
            ox = ((ox >> (b - 9)) + 1) >> 1;
            oy = ((oy >> (b - 9)) + 1) >> 1;
        } else if (b < 8) {
            ox *= std::int64_t{1} << (8 - b);
            oy *= std::int64_t{1} << (8 - b);
        }
    }
    *dx = clamp32(ox + h->device_origin_x);
    *dy = clamp32(oy + h->device_origin_y);
}

// ---- Set-up ---------------------------------------------------------------------

int t1_hinter__init(t1_hinter* h, path* output_path) {
    std::memset(static_cast<void*>(h), 0, sizeof(*h));
    h->max_pole_count = t1_max_poles;
    h->max_hint_count = t1_max_hints;
    h->max_zone_count = t1_max_zones;
    h->max_contour_count = t1_max_contours;
    h->max_subglyph_count = t1_max_subglyphs;
    h->max_hint_range_count = t1_max_hint_ranges;
    h->max_hint_applying_count = t1_max_hint_applyings;
    h->max_stem_snap_count[0] = h->max_stem_snap_count[1] = t1_max_stem_snaps;
    h->max_stem_snap_vote_count = t1_max_stem_snaps;
    h->pole = h->pole0;
    h->hint = h->hint0;
    h->zone = h->zone0;
    h->contour = h->contour0;
    h->subglyph = h->subglyph0;
    h->hint_range = h->hint_range0;
    h->hint_applying = h->hint_applying0;
    h->stem_snap[0] = h->stem_snap0[0];
    h->stem_snap[1] = h->stem_snap0[1];
    h->stem_snap_vote = h->stem_snap_vote0;
    h->FontType = 1;
    h->contour[0] = 0;
    h->subglyph[0] = 0;
    h->first_range_count = -1;
    h->fit_x_axis = h->fit_y_axis = 1;
    h->out_path = output_path;
    h->memory = output_path != nullptr ? output_path->memory : nullptr;
    h->hinting_off = h->direct_output = h->memory == nullptr;
    h->import_limit = std::uint64_t{1} << 24;
    return 0;
}

int t1_hinter__set_mapping(t1_hinter* h, const kq_matrix_fixed* char_matrix, const kq_matrix* /*FontMatrix*/,
                           const kq_matrix* /*baseFontMatrix*/, int log2_pixels_x, int log2_pixels_y,
                           int log2_subpixels_x, int log2_subpixels_y, fixed origin_x, fixed origin_y,
                           bool align_to_pixels) {
    const float xx = char_matrix->xx, xy = char_matrix->xy, yx = char_matrix->yx, yy = char_matrix->yy;
    const float scale = std::max(std::fabs(xx) + std::fabs(xy), std::fabs(yx) + std::fabs(yy));
    if (!(scale >= 1.0f / 1024) || scale > 4) h->hinting_off = 1;
    h->direct_output |= h->hinting_off;
    h->pixel_shift_x = log2_pixels_x;
    h->pixel_shift_y = log2_pixels_y;
    h->subpixel_shift_x = log2_subpixels_x;
    h->subpixel_shift_y = log2_subpixels_y;

    fraction_matrix__set(&h->forward, xx, xy, yx, yy);
    // Compared signed: a bitshift below 4 leaves a negative count of outline
    // fraction bits (hinting is off for such matrices), not a huge one.
    h->outline_fraction_bits = h->forward.bitshift - 4;
    if (h->outline_fraction_bits > 24) {
        fraction_matrix__drop_bits(&h->forward, h->forward.bitshift - 28);
        h->outline_fraction_bits = 24;
    }
    if (h->forward.denominator != 0) {
        const double den = h->forward.denominator;
        const double mxx = h->forward.xx / den, mxy = h->forward.xy / den, myx = h->forward.yx / den,
                     myy = h->forward.yy / den;
        const double det = mxx * myy - mxy * myx;
        if (std::fabs(mxx) + std::fabs(mxy) + std::fabs(myx) + std::fabs(myy) >= std::fabs(det) * 1000000.0) {
            h->forward.denominator = 0;
        } else {
            fraction_matrix__set(&h->inverse, myy / det, -mxy / det, -myx / det, mxx / det);
            h->outline_pixel = h->outline_fraction_bits >= 0 && h->outline_fraction_bits < 31
                                   ? std::int32_t{1} << h->outline_fraction_bits
                                   : 0;
        }
    }
    if (h->forward.denominator == 0 || h->inverse.denominator == 0) {
        h->hinting_off = 1;
        h->direct_output = 1;
        h->forward.denominator = 1;
    }
    h->axes_swapped = 10 * std::int64_t{std::abs(h->forward.xy)} > std::abs(h->forward.xx);
    {
        const double den = h->forward.denominator;
        const double mxx = h->forward.xx / den, mxy = h->forward.xy / den, myx = h->forward.yx / den,
                     myy = h->forward.yy / den;
        const double vp = std::fabs(mxx * myy - mxy * myx);
        const double sp = std::fabs(mxy * myy + mxx * myx);
        const double dx = std::hypot(mxx, myx), dy = std::hypot(mxy, myy);
        if (vp != 0 && dx != 0 && dy != 0) {
            h->height_coefficient = vp / dx;
            h->width_coefficient = vp / dy;
            if (h->axes_swapped) std::swap(h->height_coefficient, h->width_coefficient);
            t1_hinter__compute_rat_transform_coef(h);
            h->snap_stem_widths = sp <= vp / 3;
        }
    }
    const std::int64_t fxx = std::abs(h->forward.xx), fxy = std::abs(h->forward.xy),
                       fyx = std::abs(h->forward.yx), fyy = std::abs(h->forward.yy);
    h->fit_y_axis = 10 * fxy < fxx || 10 * fxx < fxy;
    h->fit_x_axis = 10 * fyx < fyy || 10 * fyy < fyx;

    h->whole_pixels = align_to_pixels;
    const int shift_x = align_to_pixels ? log2_pixels_x : log2_subpixels_x;
    const int shift_y = align_to_pixels ? log2_pixels_y : log2_subpixels_y;
    auto grid_round = [](fixed origin, int shift) {
        const std::int64_t unit = std::max<std::int64_t>(1, shift_right(256, -shift));
        const std::int64_t v = std::int64_t{origin} + unit / 2;
        const std::int64_t q = v >= 0 ? v / unit : -((-v + unit - 1) / unit);
        return clamp32(q * unit);
    };
    h->device_origin_x = grid_round(origin_x, shift_x);
    h->device_origin_y = grid_round(origin_y, shift_y);
    t1_hinter__adjust_matrix_precision(h, h->device_origin_x, h->device_origin_y);
    // Only residues modulo grid sizes (powers of two) are ever taken of
    // outline coordinates with the origin added, so the origin may wrap.
    auto to_outline = [h](fixed v) {
        const int n = h->outline_fraction_bits - 8;
        if (n >= 0) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << std::min(n, 31));
        return static_cast<std::int32_t>(v >> std::min(-n, 31));
    };
    h->outline_origin_x = to_outline(h->device_origin_x);
    h->outline_origin_y = to_outline(h->device_origin_y);

    h->pixel_outline_x = clamp32(shift_right(h->outline_pixel, -shift_x));
    const std::int32_t pixel_outline_y = clamp32(shift_right(h->outline_pixel, -shift_y));
    const int s = h->inverse.bitshift + h->outline_fraction_bits - 21;
    auto glyph_size = [s](std::int32_t coef_inverse, std::int32_t unit) {
        const std::int64_t v = (std::int64_t{coef_inverse} * unit) >> 12;
        return clamp32(std::llabs((shift_right(v, s) + 1) >> 1));
    };
    h->pixel_glyph_height = glyph_size(h->height_coefficient_inverse, h->pixel_outline_x);
    h->pixel_glyph_width = glyph_size(h->width_coefficient_inverse, pixel_outline_y);
    return 0;
}

// ---- Font data --------------------------------------------------------------------

namespace {

void reset_outline(t1_hinter* h, int FontType) {
    h->contour_count = 0;
    h->pole_count = 0;
    h->contour[0] = 0;
    h->hint_count = 0;
    h->first_range_count = -1;
    h->flatten_overshoots = 0;
    h->subpath_open = 0;
    h->FontType = FontType;
}

void set_overshoot_rules(t1_hinter* h, double BlueScale) {
    const double grid = std::ldexp(1.0, h->pixel_shift_y);
    h->flatten_overshoots = BlueScale > h->height_coefficient / grid - 0.00020417;
    h->overshoot_limit = h->height_coefficient == 0 ? 0 : trunc_to_int(grid * 128 / h->height_coefficient);
}

t1_hinter_zone make_zone(t1_hinter* h, float v0, float v1, int kind) {
    const std::int32_t a = trunc_to_int(static_cast<double>(v0) * 256), b = trunc_to_int(static_cast<double>(v1) * 256);
    const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
    t1_hinter_zone z;
    z.kind = kind;
    z.low = clamp32(std::int64_t{lo} - h->zone_fuzz);
    z.high = clamp32(std::int64_t{hi} + h->zone_fuzz);
    z.flat = kind == t1_botzone ? hi : lo;
    z.overshoot = kind == t1_botzone ? lo : hi;
    t1_hinter__adjust_matrix_precision(h, z.low, z.high);
    return z;
}

int set_alignment_zones(t1_hinter* h, const float* values, int count, int kind, bool family) {
    if (count <= 0) return 0;
    const int pairs = count / 2;
    if (!family) {
        if (pairs + h->zone_count >= h->max_zone_count) {
            const int code = grow_array(h, &h->zone, &h->max_zone_count, h->zone0, h->zone_count,
                                        std::max(t1_max_zones, count), cname_zone);
            if (code < 0) return code;
        }
        for (int i = 0; i < pairs; i++) h->zone[h->zone_count++] = make_zone(h, values[2 * i], values[2 * i + 1], kind);
        return 0;
    }
    for (int i = 0; i < pairs; i++) {
        const t1_hinter_zone z = make_zone(h, values[2 * i], values[2 * i + 1], kind);
        for (int j = 0; j < h->zone_count; j++) {
            t1_hinter_zone* zj = &h->zone[j];
            if (std::fabs(static_cast<double>(z.flat) - zj->flat) * h->height_coefficient <= 1 &&
                std::fabs(static_cast<double>(z.overshoot) - zj->overshoot) * h->height_coefficient <= 1)
                *zj = z;
        }
    }
    return 0;
}

int set_stem_snap(t1_hinter* h, const float* values, int count, int hv) {
    const std::int32_t pixel = hv == 0 ? h->pixel_glyph_height : h->pixel_glyph_width;
    if (pixel == 0 || count <= 0) return 0;
    if (h->stem_snap_count[hv] + count >= h->max_stem_snap_count[hv]) {
        const int code = grow_array(h, &h->stem_snap[hv], &h->max_stem_snap_count[hv], h->stem_snap0[hv],
                                    h->stem_snap_count[hv], std::max(12, count), cname_stem_snap);
        if (code < 0) return code;
    }
    if (h->stem_snap_count[hv] + count >= h->max_stem_snap_vote_count) {
        const int code = grow_array(h, &h->stem_snap_vote, &h->max_stem_snap_vote_count, h->stem_snap_vote0,
                                    h->stem_snap_vote_count, std::max(12, count), cname_vote);
        if (code < 0) return code;
    }
    if (count == 1 || trunc_to_int((static_cast<double>(values[count - 1]) - values[0]) * 256) > pixel) {
        std::int32_t* snap = h->stem_snap[hv];
        for (int i = 0; i < count; i++) snap[i] = trunc_to_int(static_cast<double>(values[i]) * 256);
        std::sort(snap, snap + count);
        h->stem_snap_count[hv] = static_cast<std::int32_t>(std::unique(snap, snap + count) - snap);
    }
    return 0;
}

}  // namespace

int t1_hinter__set_font_data(t1_hinter* h, int FontType, const t1_hinter_font_values* v, bool no_grid_fitting,
                             bool is_resource) {
    reset_outline(h, FontType);
    h->zone_fuzz = trunc_to_int(static_cast<double>(v->BlueFuzz) * 256);
    set_overshoot_rules(h, v->BlueScale);
    h->hinting_off |= no_grid_fitting;
    h->direct_output |= no_grid_fitting;
    if (is_resource) {
        h->orient_contours = 0;
        if (h->direct_output) return 0;
    } else {
        h->orient_contours = h->memory != nullptr;
        if (h->memory != nullptr)
            h->direct_output = 0;
        else if (h->direct_output)
            return 0;
    }
    auto n = [](std::int32_t count, int limit) { return std::clamp(count, 0, limit); };
    const int blues = n(v->BlueValues.count, 14), family = n(v->FamilyBlues.count, 14);
    int code;
    if ((code = set_alignment_zones(h, v->OtherBlues.values, n(v->OtherBlues.count, 10), t1_botzone, false)) < 0 ||
        (code = set_alignment_zones(h, v->BlueValues.values, std::min(blues, 2), t1_botzone, false)) < 0 ||
        (code = set_alignment_zones(h, v->BlueValues.values + 2, blues - 2, t1_topzone, false)) < 0 ||
        (code = set_alignment_zones(h, v->FamilyOtherBlues.values, n(v->FamilyOtherBlues.count, 10), t1_botzone,
                                    true)) < 0 ||
        (code = set_alignment_zones(h, v->FamilyBlues.values, std::min(family, 2), t1_botzone, true)) < 0 ||
        (code = set_alignment_zones(h, v->FamilyBlues.values + 2, family - 2, t1_topzone, true)) < 0)
        return code;
    if ((code = set_stem_snap(h, v->StdHW.values, n(v->StdHW.count, 1), 0)) < 0 ||
        (code = set_stem_snap(h, v->StdVW.values, n(v->StdVW.count, 1), 1)) < 0 ||
        (code = set_stem_snap(h, v->StemSnapH.values, n(v->StemSnapH.count, 12), 0)) < 0 ||
        (code = set_stem_snap(h, v->StemSnapV.values, n(v->StemSnapV.count, 12), 1)) < 0)
        return code;
    return 0;
}

int t1_hinter__set_font42_data(t1_hinter* h, int FontType, const void* /*font_data*/, bool no_grid_fitting) {
    reset_outline(h, FontType);
    h->zone_fuzz = 1;
    set_overshoot_rules(h, 0.039625);
    h->direct_output |= no_grid_fitting;
    h->auto_stems = 1;
    return 0;
}

// ---- Side bearing, width, current point ---------------------------------------------

int t1_hinter__sbw(t1_hinter* h, fixed sbx, fixed sby, fixed wx, fixed wy) {
    h->origin_x = h->subglyph_origin_x = h->current_x = sbx;
    h->origin_y = h->subglyph_origin_y = h->current_y = sby;
    h->width_x = wx;
    h->width_y = wy;
    return 0;
}

int t1_hinter__sbw_seac(t1_hinter* h, fixed dx, fixed dy) {
    t1_hinter__adjust_matrix_precision(h, dx, dy);
    std::int32_t x = h->origin_x, y = h->origin_y;
    if (add_int(&x, dx) < 0 || add_int(&y, dy) < 0) return kq_error_rangecheck;
    h->subglyph_origin_x = h->current_x = x;
    h->subglyph_origin_y = h->current_y = y;
    return 0;
}

int t1_hinter__setcurrentpoint(t1_hinter* h, fixed x, fixed y) {
    t1_hinter__adjust_matrix_precision(h, x, y);
    h->current_x = x;
    h->current_y = y;
    return 0;
}

// ---- Hints ------------------------------------------------------------------------

namespace {

int add_range(t1_hinter* h, int hint_index) {
    const int code = ensure_ranges(h);
    if (code < 0) return code;
    t1_hinter_hint* hint = &h->hint[hint_index];
    t1_hinter_range* r = &h->hint_range[h->hint_range_count];
    r->first_pole = h->pole_count;
    r->last_pole = -1;
    r->next = hint->first_range;
    hint->first_range = h->hint_range_count++;
    return 0;
}

int find_or_add_hint(t1_hinter* h, int kind, std::int32_t e0, std::int32_t e1, int side_mask) {
    for (int i = 0; i < h->hint_count; i++) {
        const t1_hinter_hint& t = h->hint[i];
        if (t.kind == kind && t.edge0 == e0 && t.edge1 == e1 && t.real_sides == side_mask) return i;
    }
    const int code = ensure_hints(h);
    if (code < 0) return code;
    t1_hinter_hint* t = &h->hint[h->hint_count];
    *t = {};
    t->kind = kind;
    t->edge0 = t->fit_edge0 = e0;
    t->edge1 = t->fit_edge1 = e1;
    t->quality0 = t->quality1 = t1_quality_none;
    t->first_range = -1;
    t->real_sides = side_mask;
    t->snap_first = t->snap_last = 0;
    return h->hint_count++;
}

int stem(t1_hinter* h, int kind, fixed pos, fixed width, int side_mask) {
    if (h->hinting_off) return 0;
    std::int32_t e0 = kind == t1_hstem ? h->subglyph_origin_y : h->subglyph_origin_x;
    if (add_int(&e0, pos) < 0) return kq_error_rangecheck;
    std::int32_t e1 = e0;
    if (add_int(&e1, width) < 0) return kq_error_rangecheck;
    t1_hinter__adjust_matrix_precision(h, (side_mask & 1) ? e0 : 0, (side_mask & 2) ? e1 : 0);
    const int i = find_or_add_hint(h, kind, e0, e1, side_mask);
    if (i < 0) return i;
    return add_range(h, i);
}

// Closes the newest range of hint i at the current pole count when it is open.
void close_hint(t1_hinter* h, int i) {
    const int r = h->hint[i].first_range;
    if (r >= 0 && h->hint_range[r].last_pole == -1) h->hint_range[r].last_pole = h->pole_count;
}

}  // namespace

int t1_hinter__hstem(t1_hinter* h, fixed y, fixed dy) { return stem(h, t1_hstem, y, dy, 3); }
int t1_hinter__vstem(t1_hinter* h, fixed x, fixed dx) { return stem(h, t1_vstem, x, dx, 3); }
int t1_hinter__overall_hstem(t1_hinter* h, fixed y, fixed dy, int side_mask) {
    return stem(h, t1_hstem, y, dy, side_mask);
}

int t1_hinter__hstem3(t1_hinter* h, fixed y0, fixed dy0, fixed y1, fixed dy1, fixed y2, fixed dy2) {
    int code;
    if ((code = stem(h, t1_hstem, y0, dy0, 3)) < 0 || (code = stem(h, t1_hstem, y1, dy1, 3)) < 0) return code;
    return stem(h, t1_hstem, y2, dy2, 3);
}

int t1_hinter__vstem3(t1_hinter* h, fixed x0, fixed dx0, fixed x1, fixed dx1, fixed x2, fixed dx2) {
    int code;
    if ((code = stem(h, t1_vstem, x0, dx0, 3)) < 0 || (code = stem(h, t1_vstem, x1, dx1, 3)) < 0) return code;
    return stem(h, t1_vstem, x2, dx2, 3);
}

int t1_hinter__dotsection(t1_hinter* h) {
    if (h->pole_count == 0 || h->pole[h->pole_count - 1].kind != t1_moveto || h->hinting_off) return 0;
    const int i = find_or_add_hint(h, t1_dot, h->subglyph_origin_x, h->subglyph_origin_x, 0);
    if (i < 0) return i;
    return add_range(h, i);
}

int t1_hinter__hint_mask(t1_hinter* h, const std::uint8_t* mask, int mask_bytes) {
    if (h->hinting_off) return 0;
    for (int i = 0; i < h->hint_count; i++) {
        const bool on = mask != nullptr && i / 8 < mask_bytes && (mask[i / 8] & (0x80 >> (i % 8))) != 0;
        if (!on) {
            close_hint(h, i);
            continue;
        }
        const int r = h->hint[i].first_range;
        if (r < 0 || (h->hint_range[r].last_pole != -1 && h->hint_range[r].last_pole != h->pole_count)) {
            const int code = add_range(h, i);
            if (code < 0) return code;
        } else {
            h->hint_range[r].last_pole = -1;
        }
    }
    return 0;
}

int t1_hinter__drop_hints(t1_hinter* h) {
    if (h->hinting_off) return 0;
    if (h->first_range_count == -1) h->first_range_count = h->hint_range_count;
    return t1_hinter__hint_mask(h, nullptr, 0);
}

// ---- Missed-flex repair ------------------------------------------------------------

namespace {

// Removes `count` poles from index `from`, shifting hint ranges, the contour
// end, the pole count and the caller's scan position.
void remove_poles(t1_hinter* h, int from, int count, int* scan) {
    if (count <= 0) return;
    std::memmove(&h->pole[from], &h->pole[from + count],
                 sizeof(t1_hinter_pole) * static_cast<std::size_t>(h->pole_count - from - count));
    auto shift = [from, count](std::int32_t* idx) {
        if (*idx >= from + count)
            *idx -= count;
        else if (*idx >= from)
            *idx = from;
    };
    for (int i = 0; i < h->hint_range_count; i++) {
        shift(&h->hint_range[i].first_pole);
        if (h->hint_range[i].last_pole != -1) shift(&h->hint_range[i].last_pole);
    }
    h->contour[h->contour_count] -= count;
    h->pole_count -= count;
    if (scan != nullptr) shift(scan);
}

struct flex_axis {
    bool x;   // c = glyph x, d = glyph y
    std::int32_t c(const t1_hinter_pole& p) const { return x ? p.glyph_x : p.glyph_y; }
    std::int32_t d(const t1_hinter_pole& p) const { return x ? p.glyph_y : p.glyph_x; }
};

// What a walk off the line c = cs gathers step by step: how far it reaches
// and where, on which sides of the line, how often it turns, and the area
// it sweeps against the line (d measured from ds).
struct dip_tally {
    std::int64_t max_dev = 0;
    std::int32_t deepest;
    int reversals = 0, dir = 0;
    bool below = false, above = false;
    double area = 0;
    // The terms of the last step's area.
    double pc = 0, qc = 0, qd = 0;
    explicit dip_tally(std::int32_t cs) : deepest(cs) {}
    void step(const flex_axis& ax, const t1_hinter_pole& P, const t1_hinter_pole& Q, std::int32_t cs,
              std::int32_t ds) {
        const std::int64_t dev = std::llabs(std::int64_t{ax.c(Q)} - cs);
        if (dev > max_dev) {
            max_dev = dev;
            deepest = ax.c(Q);
        }
        if (ax.c(Q) < cs) below = true;
        if (ax.c(Q) > cs) above = true;
        const int turn = ax.c(Q) > ax.c(P) ? 1 : ax.c(Q) < ax.c(P) ? -1 : 0;
        if (turn != 0) {
            if (dir != 0 && turn != dir) reversals++;
            dir = turn;
        }
        pc = static_cast<double>(ax.c(P)) - cs;
        const double pd = static_cast<double>(ax.d(P)) - ds;
        qc = static_cast<double>(ax.c(Q)) - ax.c(P);
        qd = static_cast<double>(ax.d(Q)) - ax.d(P);
        area += pc * qd - pd * qc;
    }
};

}  // namespace

std::int64_t t1_hinter_flex_repair_budget = std::int64_t{1} << 24;

namespace {

// One contour and direction under repair: poles b .. e - 1 form a ring (e
// is the closing pole), c runs across the line the dips leave, d along it.
struct dip_ring {
    t1_hinter* h;
    flex_axis ax;
    bool on_x;
    std::int32_t p;   // a pixel in glyph units
    std::int64_t f;   // half a pixel
    int b, e;

    int len() const { return e - b; }
    int ring(int i) const {
        const int n = len();
        return b + ((i - b) % n + n) % n;
    }
    const t1_hinter_pole& at(int i) const { return h->pole[ring(i)]; }
    std::int32_t c(int i) const { return ax.c(at(i)); }
    std::int32_t d(int i) const { return ax.d(at(i)); }
    bool outside(int i, std::int32_t ref) const {
        return at(i).kind != t1_offcurve && std::llabs(std::int64_t{ax.c(at(i))} - ref) > f;
    }
    // The tests a dip from s to t must pass beside those of the walk between
    // them: its ends on one line, its end an on-curve pole at least four
    // pixels along from the start, an area small for its length and depth, and
    // the poles beyond both ends on the rim's side.
    bool ends_pass(int s, int t, bool below, std::int64_t max_dev, double area) const {
        const t1_hinter_pole& ps = at(s);
        const t1_hinter_pole& pt = at(t);
        const std::int32_t cs = ax.c(ps);
        if (pt.kind == t1_offcurve || std::llabs(std::int64_t{ax.d(pt)} - ax.d(ps)) < 4 * std::int64_t{p} ||
            ax.c(pt) != cs)
            return false;
        const double along = std::fabs(static_cast<double>(ax.d(pt)) - ax.d(ps));
        if (std::fabs(area) / 2 > 0.75 * along * static_cast<double>(max_dev)) return false;
        const std::int32_t cp = c(s - 1), cn = c(t + 1);
        return below ? cs >= cp && cs >= cn : cs <= cp && cs <= cn;
    }
};

// Takes the dip from s to t: stems of this direction whose edge lies within
// it move to its rim, and the poles between s and t go.  Returns the new
// index of s.
int take_dip(dip_ring* r, int s, int t, std::int32_t deepest) {
    t1_hinter* h = r->h;
    const std::int32_t cs = r->ax.c(h->pole[s]);
    const int kind = r->on_x ? t1_vstem : t1_hstem;
    const std::int32_t lo = std::min(cs, deepest), hi = std::max(cs, deepest);
    for (int k = 0; k < h->hint_count; k++) {
        t1_hinter_hint* hk = &h->hint[k];
        if (hk->kind != kind) continue;
        if (hk->edge0 >= lo && hk->edge0 <= hi) hk->edge0 = hk->fit_edge0 = cs;
        if (hk->edge1 >= lo && hk->edge1 <= hi) hk->edge1 = hk->fit_edge1 = cs;
    }
    const int b = r->b;
    int pos = s;
    if (s < t) {
        remove_poles(h, s + 1, t - s - 1, &pos);
    } else {
        // Around the contour's end: the dip holds the first pole, so the
        // contour now starts at t and closes back to it.
        const std::int32_t first_kind = h->pole[b].kind;
        remove_poles(h, s + 1, r->e - s - 1, &pos);
        remove_poles(h, b, t - b, &pos);
        h->pole[b].kind = first_kind;
        const int close = h->contour[h->contour_count] - 1;
        h->pole[close].glyph_x = h->pole[close].fit_x = h->pole[b].glyph_x;
        h->pole[close].glyph_y = h->pole[close].fit_y = h->pole[b].glyph_y;
    }
    r->e = h->contour[h->contour_count] - 1;
    return pos;
}

// The repair as its rules are written: from each scan position, every
// candidate end of the run is walked to from the start.  The visits grow as
// the cube of the run's length.
void repair_missed_flex_axis_plain(dip_ring* r) {
    t1_hinter* h = r->h;
    const flex_axis ax = r->ax;
    const std::int64_t f = r->f;
    const int b = r->b;
    if (r->e <= b + 8) return;
    // Starting point.
    const std::int32_t cb = ax.c(h->pole[b]);
    int scan = b + 1;
    for (int i = r->e - 1; i > b; i--) {
        if (r->outside(i, cb)) {
            scan = i == r->e - 1 ? b : i + 1;
            break;
        }
    }
    std::int64_t visits_left = t1_hinter_flex_repair_budget;
    int steps = r->e - b;
    while (steps-- > 0) {
        const int len = r->len();
        if (len <= 8) return;
        int s = r->ring(scan);
        const std::int32_t cs0 = ax.c(h->pole[s]);
        int n = 0;
        for (int k = 1; k < len; k++) {
            if (r->outside(s + k, cs0)) break;
            n++;
        }
        visits_left -= n + 1;
        if (visits_left < 0) return;
        int candidates = n - 5;
        const int run_end = r->ring(s + n);
        if (n >= 6) {
            while (h->pole[s].kind == t1_offcurve && candidates > 0) {
                s = r->ring(s + 1);
                candidates--;
            }
        }
        for (int ci = 0; n >= 6 && ci < candidates; ci++) {
            const int t = r->ring(run_end - ci);
            const t1_hinter_pole& ps = h->pole[s];
            const t1_hinter_pole& pt = h->pole[t];
            const std::int32_t cs = ax.c(ps);
            if (pt.kind == t1_offcurve || std::llabs(std::int64_t{ax.d(pt)} - ax.d(ps)) < 4 * std::int64_t{r->p} ||
                ax.c(pt) != cs)
                continue;
            dip_tally w(cs);
            const int count = (t - s + len) % len;
            visits_left -= count;
            if (visits_left < 0) return;
            for (int k = 0; k < count; k++) w.step(ax, r->at(s + k), r->at(s + k + 1), cs, ax.d(ps));
            if (w.reversals > 1 || w.max_dev > f || w.below == w.above) continue;
            if (!r->ends_pass(s, t, w.below, w.max_dev, w.area)) continue;
            scan = take_dip(r, s, t, w.deepest);
            break;
        }
        scan = scan + 1;
        if (scan >= r->e) scan = b;
    }
}

// What the walk from a start pole meets.  Only an end on the start's line
// can close a dip, and the walk stays acceptable only while it keeps within
// half a pixel of that line, on one side, turning at most once; so past the
// poles on the line that follow the start (the leading flat) it either fails
// or comes back to the line exactly, and then can go on only along it (the
// trailing flat): every acceptable end lies in the trailing flat, where the
// deviation, the side and the area no longer change.
struct dip_walk {
    bool valid = false;
    int start = 0;            // ring index of the start pole
    std::int32_t cs = 0;      // its place across the line
    int cap = 0;              // the walk went at most this many poles
    bool stopped_by_cap = false;
    bool rim_fails = false;   // the pole before the start lies on the dip's side
    bool back = false;        // came back to the line
    int flat_end = 0;         // offset of the first pole off the line
    int back_at = 0, last = 0;   // offsets of the first and the last pole of the trailing flat
    bool below = false;
    std::int64_t max_dev = 0;
    std::int32_t deepest = 0;
    double area = 0;          // twice the signed area swept from the start, as the plain walk sums it
    bool area_exact = false;  // ... which every term and partial sum of it held exactly
    // Bounds on the terms of the area's sum, to tell whether it is exact from
    // another start on the leading flat.
    double max_pc = 0, max_qc = 0, max_qd = 0;
    std::int32_t pd_lo = 0, pd_hi = 0;
    int dip_steps = 0;
    // Extent along the line of the on-curve poles of the trailing flat.
    bool trail_oncurve = false;
    std::int32_t td_lo = 0, td_hi = 0;

    // Whether the sum of the area's terms from a start at `ds` along the line
    // is exact in doubles: then it equals the exact area, which is the same
    // from every start on the leading flat (the terms that depend on the
    // start sum to the start's distance times the net change across the
    // line, which is nought from the line back to it).
    bool exact_from(std::int32_t ds) const {
        const double pd =
            std::max(std::fabs(static_cast<double>(pd_hi) - ds), std::fabs(static_cast<double>(pd_lo) - ds));
        return dip_steps * (max_pc * max_qd + pd * max_qc) < 4503599627370496.0;   // 2^52
    }
};

// A stretch of the ring along which the poles never move back across the
// line: `count` steps from ring index `from`, each one nought or `dir`.
struct mono_stretch {
    bool valid = false;
    int from = 0, count = 0;
};

// What becomes of a walk, found without taking it step by step.
enum class walk_end { unknown, fails, reaches_cap };

// The walk from start s left its line at offset `first` moving `dir` (1 or
// -1) across it.  Until the contour turns, it goes on away from the line and
// fails where it first leaves the half pixel; after the turn it comes back
// towards the line and fails where it crosses the line or turns again, or
// comes back to it exactly.  Those places are looked up in the stretches
// moving down and up (`mono`), kept between walks: the starts on a slope or
// in a bowl share them, each extending them only past where the walks
// before it looked.  Unknown when the walk comes back to the line (then
// its area is needed, summed step by step) or could go round the ring.
walk_end walk_outcome(const dip_ring& r, int s, int first, int cap, int dir, mono_stretch* mono,
                      std::int64_t* visits) {
    const int len = r.len();
    const std::int32_t cs = r.c(s);
    // Enters stretch m at the pole of walk offset k: its offset there (m
    // starts afresh from that pole when it does not hold it), and the
    // stretch offset of the walk's cap.
    auto enter = [&](mono_stretch* m, int k, int* o, int* want) {
        const int p = r.ring(s + k);
        *o = m->valid ? (p - m->from + len) % len : -1;
        if (*o < 0 || *o > m->count) {
            *m = mono_stretch{true, p, 0};
            *o = 0;
        }
        *want = *o + cap - k;
    };
    auto away = [&](const mono_stretch* m, int o) { return dir * (std::int64_t{r.c(m->from + o)} - cs); };
    // Extends m moving `d` while `more` holds at its end, up to `limit`.
    auto extend = [&](mono_stretch* m, int d, int limit, auto more) {
        while (m->count < limit && more(m->count)) {
            const std::int64_t step = std::int64_t{r.c(m->from + m->count + 1)} - r.c(m->from + m->count);
            if (step * d < 0) break;
            m->count++;
            *visits += 1;
        }
    };
    // The first offset from lo to hi where `past` holds, given it holds at hi.
    auto first_past = [&](int lo, int hi, auto past) {
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            *visits += 1;
            if (past(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        return hi;
    };
    // Away from the line.
    mono_stretch* m = &mono[dir > 0];
    int o0, want;
    enter(m, first - 1, &o0, &want);
    int limit = std::min(want, len - 1);
    extend(m, dir, limit, [&](int o) { return away(m, o) <= r.f; });
    int hi = std::min(m->count, limit);
    if (hi > o0 && away(m, hi) > r.f) return walk_end::fails;
    if (hi == limit) return limit == want ? walk_end::reaches_cap : walk_end::unknown;
    // Turned at walk offset kt: back towards the line.
    const int kt = first - 1 + (hi - o0);
    mono_stretch* m2 = &mono[dir < 0];
    enter(m2, kt, &o0, &want);
    limit = std::min(want, len - 1);
    extend(m2, -dir, limit, [&](int o) { return away(m2, o) > 0; });
    hi = std::min(m2->count, limit);
    if (hi > o0 && away(m2, hi) <= 0) {
        const int o = first_past(o0 + 1, hi, [&](int q) { return away(m2, q) <= 0; });
        return away(m2, o) == 0 ? walk_end::unknown : walk_end::fails;
    }
    if (hi == limit) return limit == want ? walk_end::reaches_cap : walk_end::unknown;
    return walk_end::fails;   // turns again
}

// Walks from start s at most `cap` poles (see dip_walk).  A dip must leave
// its rim on the side away from the pole before the start: when the walk
// leaves the line towards it, it stops there.
void walk_dip(const dip_ring& r, int s, int cap, dip_walk* w, mono_stretch* mono, std::int64_t* visits) {
    const flex_axis ax = r.ax;
    const std::int32_t cs = r.c(s), ds = r.d(s);
    *w = dip_walk{};
    w->valid = true;
    w->start = s;
    w->cs = cs;
    w->cap = cap;
    int k = 1;
    while (k <= cap && r.c(s + k) == cs) k++;
    *visits += k;
    w->flat_end = k;
    if (k > cap) {
        w->stopped_by_cap = true;
        return;
    }
    // The leading flat's terms of the area are all nought.
    dip_tally t(cs);
    w->pd_lo = w->pd_hi = r.d(s + k - 1);
    const int first = k;
    for (; k <= cap; k++) {
        const t1_hinter_pole& P = r.at(s + k - 1);
        const t1_hinter_pole& Q = r.at(s + k);
        t.step(ax, P, Q, cs, ds);
        w->max_pc = std::max(w->max_pc, std::fabs(t.pc));
        w->max_qc = std::max(w->max_qc, std::fabs(t.qc));
        w->max_qd = std::max(w->max_qd, std::fabs(t.qd));
        w->pd_lo = std::min(w->pd_lo, ax.d(P));
        w->pd_hi = std::max(w->pd_hi, ax.d(P));
        if (k == first && (t.below ? cs < r.c(s - 1) : cs > r.c(s - 1))) {
            w->rim_fails = true;
            break;
        }
        // Turning twice, leaving half a pixel or crossing the line fails
        // every longer walk too.
        if (t.reversals > 1 || t.max_dev > r.f || (t.below && t.above)) break;
        if (ax.c(Q) == cs) {
            w->back = true;
            break;
        }
        if (k == first) {
            const walk_end end = walk_outcome(r, s, first, cap, t.dir, mono, visits);
            if (end != walk_end::unknown) {
                w->stopped_by_cap = end == walk_end::reaches_cap;
                return;
            }
        }
    }
    *visits += k - first + 1;
    if (!w->back) {
        w->stopped_by_cap = k > cap;
        return;
    }
    w->back_at = w->last = k;
    w->dip_steps = k - first + 1;
    w->below = t.below;
    w->max_dev = t.max_dev;
    w->deepest = t.deepest;
    w->area = t.area;
    w->area_exact = w->exact_from(ds);
    auto note = [&](int i) {
        if (r.at(s + i).kind == t1_offcurve) return;
        const std::int32_t d = r.d(s + i);
        if (!w->trail_oncurve) w->td_lo = w->td_hi = d;
        w->td_lo = std::min(w->td_lo, d);
        w->td_hi = std::max(w->td_hi, d);
        w->trail_oncurve = true;
    };
    note(w->last);
    while (w->last < cap && r.c(s + w->last + 1) == cs) note(++w->last);
    *visits += w->last - w->back_at;
    w->stopped_by_cap = w->last == cap;
}

// The dip the plain walks accept from scan position s0, if any: its start
// and end, and the deepest place across the line.  The walk from a start
// is kept in `memo` for the next starts on its leading flat, which meet the
// same dip.
bool find_dip(const dip_ring& r, int s0, dip_walk* memo, mono_stretch* mono, std::int64_t* visits, int* start,
              int* end, std::int32_t* deepest) {
    const int len = r.len();
    const std::int32_t cs0 = r.c(s0);
    *visits += 1;
    // The run: the poles after s0 within half a pixel of its line, seen as
    // far as needed.
    int known = 0;
    bool run_ended = false;
    auto run_at_least = [&](int k) {
        while (known < k && known < len - 1 && !run_ended) {
            *visits += 1;
            if (r.outside(s0 + known + 1, cs0))
                run_ended = true;
            else
                known++;
        }
        return known >= k;
    };
    if (!run_at_least(6)) return false;
    int s = s0, a = 0;
    while (r.at(s).kind == t1_offcurve && run_at_least(6 + a)) {
        s = r.ring(s + 1);
        a++;
    }
    if (!run_at_least(6 + a)) return false;
    const std::int32_t cs = r.c(s), ds = r.d(s);
    // An end lies on the start's line and within the run.
    if (std::llabs(std::int64_t{cs} - cs0) > r.f) return false;
    const int cap = len - 1 - a;
    int j = memo->valid && memo->cs == cs ? (s - memo->start + len) % len : -1;
    // The walk from an earlier start on this start's leading flat serves if
    // it saw all this start's walk sees: it stopped short of its cap, or its
    // cap covers this one's, or the whole ring lies on the line.
    const bool ring_on_line = memo->flat_end > memo->cap && memo->cap == len - 1;
    const bool reuse = j >= 0 && j < memo->flat_end &&
                       (!memo->stopped_by_cap || j + cap <= memo->cap || ring_on_line) &&
                       (!memo->back || (memo->area_exact && memo->exact_from(ds)));
    if (!reuse) {
        walk_dip(r, s, cap, memo, mono, visits);
        j = 0;
    }
    const dip_walk& w = *memo;
    if (w.rim_fails) {
        // Not the walk of the next start on the line, whose rim holds.
        memo->valid = false;
        return false;
    }
    if (!w.back) return false;
    // (A walk reused from an earlier start has the line before s too, so
    // the rim holds there as well.)
    int lo = std::max(w.back_at - j, 6), hi = std::min(w.last - j, cap);
    if (lo > hi || !w.trail_oncurve) return false;
    // The farthest any end lies along the line from the start.
    const std::int64_t far =
        std::max(std::llabs(std::int64_t{w.td_hi} - ds), std::llabs(std::int64_t{w.td_lo} - ds));
    if (far < 4 * std::int64_t{r.p} ||
        std::fabs(w.area) / 2 > 0.75 * static_cast<double>(far) * static_cast<double>(w.max_dev))
        return false;
    if (cs != cs0) {
        // Poles of the walk may leave the run the start was scanned from.
        if (!run_at_least(hi + a)) hi = std::min(hi, known - a);
    }
    for (int m = hi; m >= lo; m--) {
        *visits += 1;
        if (r.ends_pass(s, s + m, w.below, w.max_dev, w.area)) {
            *start = s;
            *end = r.ring(s + m);
            *deepest = w.deepest;
            return true;
        }
    }
    return false;
}

// The repair in time linear in the contour's length on the contours fonts
// draw and on long runs of poles along one line: each start is walked only
// as far as the walk can still be accepted, the walk past a leading flat
// serves every start on it, and where a walk off the line fails is looked
// up in the stretches shared between starts.
void repair_missed_flex_axis_fast(dip_ring* r) {
    const int b = r->b;
    if (r->e <= b + 8) return;
    const std::int32_t cb = r->c(b);
    int scan = b + 1;
    for (int i = r->e - 1; i > b; i--) {
        if (r->outside(i, cb)) {
            scan = i == r->e - 1 ? b : i + 1;
            break;
        }
    }
    // A safety net: contours shaped against the sharing above still cost a
    // walk per start, each as long as the dip it meets: a bowl that comes
    // back exactly to the line of each of thousands of starts and is refused
    // from each of them, a line doubling back on itself so that the ends of
    // a trailing flat are refused one by one, or coordinates so large that
    // a walk's area is not exact and cannot be shared.
    std::int64_t visits = 0;
    dip_walk memo;
    mono_stretch mono[2];   // moving down, up
    int steps = r->e - b;
    while (steps-- > 0) {
        if (r->len() <= 8) return;
        int s, t;
        std::int32_t deepest;
        const bool found = find_dip(*r, r->ring(scan), &memo, mono, &visits, &s, &t, &deepest);
        if (visits > t1_hinter_flex_repair_budget) return;
        if (found) {
            scan = take_dip(r, s, t, deepest);
            memo.valid = false;
            mono[0].valid = mono[1].valid = false;
        }
        scan = scan + 1;
        if (scan >= r->e) scan = b;
    }
}

void repair_missed_flex_axis(t1_hinter* h, bool on_x) {
    dip_ring r{h, flex_axis{on_x}, on_x, 0, 0, h->contour[h->contour_count - 1], h->contour[h->contour_count] - 1};
    r.p = on_x ? h->pixel_glyph_width : h->pixel_glyph_height;
    r.f = r.p / 2;
    if (t1_hinter_plain_walks)
        repair_missed_flex_axis_plain(&r);
    else
        repair_missed_flex_axis_fast(&r);
}

}  // namespace

// ---- Path operations ------------------------------------------------------------

int t1_hinter__closepath(t1_hinter* h) {
    if (h->direct_output) {
        h->subpath_open = 0;
        return kx_path_close_subpath_notes(h->out_path, sn_none);
    }
    if (h->contour[h->contour_count] == h->pole_count) return 0;
    if (h->current_x == h->contour_start_x && h->current_y == h->contour_start_y) {
        h->pole[h->pole_count - 1].kind = t1_closepath;
    } else {
        const int code = add_pole(h, h->contour_start_x, h->contour_start_y, t1_closepath);
        if (code < 0) return code;
    }
    const int code = ensure_contours(h);
    if (code < 0) return code;
    h->contour_count++;
    h->contour[h->contour_count] = h->pole_count;
    return 0;
}

int t1_hinter__rmoveto(t1_hinter* h, fixed dx, fixed dy) {
    t1_hinter__adjust_matrix_precision(h, dx, dy);
    int code;
    if (h->flex_points == 0 && h->direct_output) {
        if ((code = advance(h, dx, dy)) < 0) return code;
        if (h->subpath_open) {
            h->subpath_open = 0;
            if ((code = kx_path_close_subpath_notes(h->out_path, sn_none)) < 0) return code;
        }
        if ((code = path_point(h, h->current_x, h->current_y)) < 0) return code;
    } else {
        if (h->flex_points == 0) {
            if (h->pole_count > 0 && h->pole[h->pole_count - 1].kind == t1_moveto) h->pole_count--;
            if (h->pole_count > 0 && h->pole[h->pole_count - 1].kind != t1_closepath) {
                if ((code = t1_hinter__closepath(h)) < 0) return code;
            }
            if (!h->flex_used && h->contour_count > 0) {
                repair_missed_flex_axis(h, true);
                repair_missed_flex_axis(h, false);
            }
        }
        std::int32_t x = h->current_x, y = h->current_y;
        if (add_int(&x, dx) < 0 || add_int(&y, dy) < 0) return kq_error_rangecheck;
        if ((code = add_pole(h, x, y, t1_moveto)) < 0) return code;
        h->current_x = x;
        h->current_y = y;
    }
    if (h->flex_points == 0) {
        h->contour_start_x = h->current_x;
        h->contour_start_y = h->current_y;
    }
    return 0;
}

int t1_hinter__rlineto(t1_hinter* h, fixed dx, fixed dy) {
    t1_hinter__adjust_matrix_precision(h, dx, dy);
    int code = advance(h, dx, dy);
    if (code < 0) return code;
    if (h->direct_output) {
        h->subpath_open = 1;
        return path_line(h, h->current_x, h->current_y);
    }
    if ((code = add_pole(h, h->current_x, h->current_y, t1_oncurve)) < 0) return code;
    const int i = h->pole_count - 1;
    if (i > h->contour[h->contour_count] && same_fit(h->pole[i - 1], h->pole[i])) h->pole_count--;
    return 0;
}

int t1_hinter__rcurveto(t1_hinter* h, fixed dx1, fixed dy1, fixed dx2, fixed dy2, fixed dx3, fixed dy3) {
    t1_hinter__adjust_matrix_precision(h, dx1, dy1);
    t1_hinter__adjust_matrix_precision(h, dx2, dy2);
    t1_hinter__adjust_matrix_precision(h, dx3, dy3);
    std::int32_t x1 = h->current_x, y1 = h->current_y;
    if (add_int(&x1, dx1) < 0 || add_int(&y1, dy1) < 0) return kq_error_rangecheck;
    std::int32_t x2 = x1, y2 = y1;
    if (add_int(&x2, dx2) < 0 || add_int(&y2, dy2) < 0) return kq_error_rangecheck;
    std::int32_t x3 = x2, y3 = y2;
    if (add_int(&x3, dx3) < 0 || add_int(&y3, dy3) < 0) return kq_error_rangecheck;
    int code;
    if (h->direct_output) {
        h->current_x = x3;
        h->current_y = y3;
        h->subpath_open = 1;
        fixed a, b, c, d, e, f;
        t1_hinter__glyph_to_device(h, x1, y1, &a, &b);
        t1_hinter__glyph_to_device(h, x2, y2, &c, &d);
        t1_hinter__glyph_to_device(h, x3, y3, &e, &f);
        return kx_path_add_curve_notes(h->out_path, a, b, c, d, e, f, sn_none);
    }
    if ((code = ensure_poles(h, 3)) < 0) return code;
    add_pole(h, x1, y1, t1_offcurve);
    add_pole(h, x2, y2, t1_offcurve);
    add_pole(h, x3, y3, t1_oncurve);
    h->current_x = x3;
    h->current_y = y3;
    const int i = h->pole_count - 3;
    if (i > h->contour[h->contour_count] && same_fit(h->pole[i - 1], h->pole[i]) &&
        same_fit(h->pole[i - 1], h->pole[i + 1]) && same_fit(h->pole[i - 1], h->pole[i + 2]))
        h->pole_count -= 3;
    return 0;
}

int t1_hinter__end_subglyph(t1_hinter* h) {
    if (h->direct_output) return 0;
    const int code = ensure_subglyphs(h);
    if (code < 0) return code;
    h->subglyph_count++;
    h->subglyph[h->subglyph_count] = h->contour_count;
    return 0;
}

// ---- Flex ----------------------------------------------------------------------------

int t1_hinter__flex_beg(t1_hinter* h) {
    if (h->flex_points != 0) return kq_error_invalidfont;
    h->flex_points = 1;
    h->flex_used = 1;
    if (h->direct_output) return add_pole(h, h->current_x, h->current_y, t1_moveto);
    return 0;
}

int t1_hinter__flex_point(t1_hinter* h) {
    if (h->flex_points == 0) return kq_error_invalidfont;
    h->flex_points++;
    return 0;
}

int t1_hinter__flex_end(t1_hinter* h, fixed flex_height) {
    if (h->flex_points != 8) return kq_error_invalidfont;
    const int n = h->pole_count;
    if (n < 7) return kq_error_invalidfont;
    h->flex_points = 0;
    const t1_hinter_pole& ref = h->pole[n - 7];
    const t1_hinter_pole& joint = h->pole[n - 4];
    std::int32_t ox, oy;
    fraction_matrix__apply(&h->forward, clamp32(std::int64_t{joint.glyph_x} - ref.glyph_x),
                           clamp32(std::int64_t{joint.glyph_y} - ref.glyph_y), &ox, &oy);
    const std::int64_t px = shift_right(h->outline_pixel, -h->pixel_shift_x);
    const std::int64_t py = shift_right(h->outline_pixel, -h->pixel_shift_y);
    // |o| <= pixel * h / 256 / 100, compared without division.
    const bool flat = std::llabs(ox) * 25600 <= px * flex_height && std::llabs(oy) * 25600 <= py * flex_height;
    int code = 0;
    if (h->direct_output) {
        h->subpath_open = 1;
        if (flat) {
            code = path_line(h, h->pole[n - 1].glyph_x, h->pole[n - 1].glyph_y);
        } else {
            code = path_curve(h, &h->pole[n - 6], &h->pole[n - 5], &h->pole[n - 4]);
            if (code >= 0) code = path_curve(h, &h->pole[n - 3], &h->pole[n - 2], &h->pole[n - 1]);
        }
        h->pole_count = 0;
        return code;
    }
    if (flat) {
        h->pole[n - 7] = h->pole[n - 1];
        h->pole[n - 7].kind = t1_oncurve;
        h->pole_count = n - 6;
    } else {
        static const std::int32_t kinds[6] = {t1_offcurve, t1_offcurve, t1_oncurve,
                                              t1_offcurve, t1_offcurve, t1_oncurve};
        for (int i = 0; i < 6; i++) {
            h->pole[n - 7 + i] = h->pole[n - 6 + i];
            h->pole[n - 7 + i].kind = kinds[i];
        }
        h->pole_count = n - 1;
    }
    return 0;
}

// ---- Small operations -------------------------------------------------------------------

int t1_hinter__is_x_fitting(const t1_hinter* h) { return h->fit_x_axis; }
int t1_hinter__paint_glyph(t1_hinter*, bool) { return 0; }
void enable_draw_import() {}

void t1_hinter__free_arrays(t1_hinter* h) {
    kq_memory_t* mem = h->memory;
    auto release = [mem](void* arr, const void* embedded, const char* cname) {
        if (arr != nullptr && arr != embedded && mem != nullptr) kq_free_object(mem, arr, cname);
    };
    release(h->pole, h->pole0, cname_pole);
    release(h->hint, h->hint0, cname_hint);
    release(h->zone, h->zone0, cname_zone);
    release(h->contour, h->contour0, cname_contour);
    release(h->subglyph, h->subglyph0, cname_subglyph);
    release(h->hint_range, h->hint_range0, cname_range);
    release(h->hint_applying, h->hint_applying0, cname_applying);
    release(h->stem_snap[0], h->stem_snap0[0], cname_stem_snap);
    release(h->stem_snap[1], h->stem_snap0[1], cname_stem_snap);
    release(h->stem_snap_vote, h->stem_snap_vote0, cname_vote);
    h->pole = nullptr;
    h->hint = nullptr;
    h->zone = nullptr;
    h->contour = nullptr;
    h->subglyph = nullptr;
    h->hint_range = nullptr;
    h->hint_applying = nullptr;
    h->stem_snap[0] = h->stem_snap[1] = nullptr;
    h->stem_snap_vote = nullptr;
}

int t1_hinter__grow_applying(t1_hinter* h) {
    return grow_array(h, &h->hint_applying, &h->max_hint_applying_count, h->hint_applying0,
                      h->hint_applying_count, t1_applying_increment, cname_applying);
}

}  // namespace corvane
