// Spot screens: the cell search, the order's tile, sampling the spot
// function and installing the screen.
#include "base/color/ht_screen.h"

#include <cmath>
#include <cstring>

#include "base/color/ht_install.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"
#include "base/state/gstate.h"

namespace corvane {

// ---- Settings ----------------------------------------------------------------------------

int kq_currentaccuratescreens(const kq_memory_t* mem) {
    // Without a context the setting reads as 0, so kq_screen_init and kq_setscreen run the quicker
    // search that stops at the first usable cell size.
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem);
    return ctx ? ctx->screen_accurate_screens : 0;
}
void kq_setaccuratescreens(kq_memory_t* mem, bool accurate) {
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem)) ctx->screen_accurate_screens = accurate ? 1 : 0;
}
int kq_currentusewts(const kq_memory_t* mem) {
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem);
    return ctx ? ctx->screen_use_wts : 0;
}
void kq_setusewts(kq_memory_t* mem, bool use) {
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem)) ctx->screen_use_wts = use ? 1 : 0;
}
int kq_currentminscreenlevels(const kq_memory_t* mem) {
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem);
    return ctx ? ctx->screen_min_screen_levels : 1;
}
// The count is kept as an int, so larger values are clamped to 0x7fffffff rather than turning
// negative. Zero can be stored; the cell search treats it as 1.
void kq_setminscreenlevels(kq_memory_t* mem, std::uint32_t levels) {
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(mem))
        ctx->screen_min_screen_levels = static_cast<int>(levels > 0x7fffffffu ? 0x7fffffffu : levels);
}

// ---- The cell search -----------------------------------------------------------------------

const kq_struct_type_t st_screen_enum = kq_make_struct_type<kq_screen_enum>("kq_screen_enum");

namespace {
constexpr double pi = 3.14159265358979323846;
}

// Tries cells built from f repeats of the requested screen vector, with f growing from the
// smallest useful size, and keeps the whole-pixel vector nearest to the ideal. Only an accepted
// cell changes the screen's actual frequency and angle, so a refused screen keeps its old values.
int kq_screen_order_init_memory(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                                kq_memory_t* mem) {
    const double F = phsp->frequency, A = phsp->angle;
    // The comparison is negated so that a NaN frequency is refused along with those below 0.1.
    if (!(F >= 0.1) || !std::isfinite(F) || !std::isfinite(A)) return kq_error_rangecheck;
    const std::uint64_t B = kx_ht_screen_max_bits_size;
    const int min_levels = kq_currentminscreenlevels(mem);
    const std::uint64_t L = min_levels > 0 ? static_cast<std::uint64_t>(min_levels) : 1;
    kq_matrix D{};
    kx_device* dev = pgs->device;
    if (dev && dev->procs.get_initial_matrix)
        dev->procs.get_initial_matrix(dev, &D);
    else
        return kq_error_rangecheck;
    const bool landscape = D.xy != 0 || D.yx != 0;
    // o is -1 when the matrix mirrors the axes, as with device y running downwards. It flips the
    // sense of the angle here and flips it back when the achieved angle is worked out.
    const int o = double{D.xy} * D.yx > double{D.xx} * D.yy ? -1 : 1;
    double r, q;
    if (landscape) {
        r = D.yx < 0 ? 90 : -90;
        // q is the ratio of horizontal to vertical resolution, 1 for square pixels. In landscape
        // the x scale is in yx and the y scale in xy, so the quotient uses those.
        q = std::fabs(double{D.yx} / D.xy);
    } else {
        r = D.xx < 0 ? 180 : 0;
        q = std::fabs(double{D.xx} / D.yy);
    }
    // A matrix with no pixel aspect has no cell.
    if (!std::isfinite(q) || q <= 0) return kq_error_rangecheck;
    const double rot = (A * o + r) * pi / 180;
    // Length of one cell in units of 1/72 inch. At 60 lines it is 1.2, which at 600 dpi and angle
    // 0 makes (ux, uy) the pixel vector (10, 0).
    const double d = 72 / F;
    const double vx = d * std::cos(rot), vy = d * std::sin(rot);
    const double ux = vx * D.xx + vy * D.yx, uy = vx * D.xy + vy * D.yy;
    if (ux == 0 && uy == 0) return kq_error_rangecheck;
    const double span = std::fabs(ux) + std::fabs(uy);
    if (!std::isfinite(span)) return kq_error_rangecheck;
    // The search never goes past 32767 cells a side, so a first size beyond
    // that (a frequency so high that the screen vector is a speck) has no
    // cell; it is refused before the count is made an integer, which it may
    // not fit.
    const double first = std::ceil(4 / span);
    if (!(first <= 32767)) return kq_error_rangecheck;
    long f0 = static_cast<long>(first);
    if (f0 < 1) f0 = 1;
    double e_best = 1000;
    double best_f = 0, best_a = 0;
    bool accepted = false;
    kx_ht_cell_params chosen{};
    for (long f = f0;; ++f) {
        // Cells beyond 16-bit vectors cannot be held: the search stops there.
        if (f * span + 2 > 32767 || f > 32767) break;
        bool found = false, done = false;
        // The small slack keeps a product that rounding left just under a whole number, such as
        // 9.99999, from dropping to the pixel below.
        const long base_m = static_cast<long>(std::floor(f * ux + 0.0001));
        const long base_n = static_cast<long>(std::floor(f * uy + 0.0001));
        // Tries the four whole-pixel points around the ideal end point, larger coordinates first.
        // For (10, 0) these are (11, 1), (11, 0), (10, 1) and (10, 0), the last of which fits
        // exactly.
        for (long M = base_m + 1; M >= base_m && !done; --M)
            for (long N = base_n + 1; N >= base_n && !done; --N) {
                kx_ht_cell_params cell{};
                cell.a_x = static_cast<std::int16_t>(M);
                cell.a_y = static_cast<std::int16_t>(N);
                cell.a_cells = static_cast<std::int16_t>(f);
                // The second side of the cell is the first turned a quarter and corrected for the
                // pixel aspect. Square pixels give b_y = M and b_negx = N; with q = 2, M = 10 and
                // N = 0 give b_y = 5, the same physical length in half as many rows.
                const double by = std::floor(M / q + 0.5), bx = std::floor(N * q + 0.5);
                if (std::fabs(by) > 32767 || std::fabs(bx) > 32767) continue;
                cell.b_y = static_cast<std::int16_t>(by);
                cell.b_negx = static_cast<std::int16_t>(bx);
                cell.b_cells = static_cast<std::int16_t>(f);
                kx_compute_cell_values(&cell);
                // Limits the brick's bitmap, with rows padded to 64 bits, to B bytes. Dividing B
                // instead of multiplying avoids overflow, and the zero height test must come first
                // to protect that division. A 14 by 7 brick needs 8 bytes a row against a limit of
                // 149796.
                if (cell.brick_width > 32766 || cell.brick_height == 0 ||
                    std::uint64_t{(cell.brick_width + 63) / 64 * 8} > B / static_cast<std::uint64_t>(cell.brick_height))
                    continue;
                double theta, fa;
                if (landscape) {
                    // The vector is taken back from pixels to default units before its angle is
                    // measured, so unequal resolutions do not skew the result. Dividing by M or N,
                    // whichever is not 0, then gives the inverse of its length: (7, 7) at 600 dpi
                    // yields 60.61 lines.
                    theta = std::atan2(double{static_cast<float>(M * D.xy)}, double{static_cast<float>(N * D.yx)});
                    fa = f * std::fabs(72 * (M != 0 ? std::sin(theta) * static_cast<float>(D.yx) / M
                                                    : std::cos(theta) * static_cast<float>(D.xy) / N));
                } else {
                    theta = std::atan2(double{static_cast<float>(N * D.xx)}, double{static_cast<float>(M * D.yy)});
                    fa = f * std::fabs(72 * (M != 0 ? std::cos(theta) * static_cast<float>(D.xx) / M
                                                    : std::sin(theta) * static_cast<float>(D.yy) / N));
                }
                const double t = (theta * 180 / pi - r) * o;
                // A screen repeats every 180 degrees, so the angle is reduced to that range and
                // then moved to the band of the requested one. For a request of 200, a measured 20
                // becomes 200 and compares as equal.
                const double aa = t - 180 * std::floor(t / 180) + 180 * std::floor(A / 180);
                const double dm = f * ux - M, dn = f * uy - N;
                // Distance between the ideal and the rounded vector, relative to the rounded one's
                // length, so that different sizes can be compared.
                const double e = std::sqrt((dn * dn + dm * dm) / (double(M) * M + double(N) * N));
                // Equality must pass. If an exact (10, 0) has too few levels, its double (20, 0)
                // has the same error and has to be able to replace it.
                if (e <= e_best) {
                    chosen = cell;
                    accepted = true;
                    // A close enough cell ends the search, once it has
                    // the minimum level count.
                    if (std::fabs(fa - F) / std::fabs(F) <= 0.01 && std::fabs(aa - A) <= 0.9 && cell.area >= L) {
                        best_f = fa;
                        best_a = aa;
                        done = true;
                    } else {
                        e_best = e;
                        best_f = fa;
                        best_a = aa;
                        found = true;
                    }
                }
            }
        if (done) break;
        // Too few levels force a larger size whatever the accuracy setting. With a minimum of 150,
        // the 100-pixel cell of 60 lines at 600 dpi is passed over for the 400-pixel one at f = 2.
        if (!accepted || chosen.area < L) continue;
        // A plain search settles for the first size with enough levels: 60.61 for 60 lines misses
        // the 1% test but is still taken. An accurate search goes on until a size brings no closer
        // cell.
        if (!found || !accurate) break;
    }
    // When the sizes run out, the best cell so far is used even if it is short of the minimum
    // level count; failure means that no cell was accepted at all.
    if (!accepted) return kq_error_rangecheck;
    phsp->actual_frequency = static_cast<float>(best_f);
    phsp->actual_angle = static_cast<float>(best_a);
    porder->cell = chosen;
    kx_compute_cell_values(&porder->cell);
    const float m[6] = {D.xx, D.xy, D.yx, D.yy, D.tx, D.ty};
    std::memcpy(porder->screen_matrix, m, sizeof m);
    // kq_screen_order_alloc measures the tile against this limit, so it is set before the call.
    porder->max_bits_size = B;
    return kq_screen_order_alloc(porder, mem);
}

// Chooses between a full unshifted tile, W by U, and a single brick, W by H, repeated with a
// shift. Either way there is one level for each pixel of the brick, and sampling sees only the
// brick.
int kq_screen_order_alloc(kx_ht_order* porder, kq_memory_t* mem) {
    const kx_ht_cell_params& c = porder->cell;
    const std::uint64_t W = c.brick_width, H = static_cast<std::uint64_t>(c.brick_height), S = c.brick_shift,
                        U = c.unshifted_height;
    if (W == 0 || H == 0 || W > 0xffff || H > 0xffff) return kq_error_rangecheck;
    // Bytes for the full tile: 8 for each of its pixels, 4 for each level, and its bitmap rows
    // padded to 64 bits. A 14 by 7 brick with a 14-row tile takes 1568 + 392 + 112 = 2072.
    const std::uint64_t full = W * U * 8 + W * H * 4 + (W + 63) / 64 * 8 * U;
    const kx_ht_order_procs* procs = &ht_order_procs_table[kx_ht_order_procs_default];
    if (full > porder->max_bits_size || U > 0xffff) {
        return kx_ht_alloc_ht_order(porder, static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H),
                                    static_cast<std::uint32_t>(W * H), static_cast<std::uint32_t>(W * H),
                                    static_cast<std::uint32_t>(S), procs, mem);
    }
    const int code = kx_ht_alloc_ht_order(porder, static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(U),
                                          static_cast<std::uint32_t>(W * H), static_cast<std::uint32_t>(W * U), 0,
                                          procs, mem);
    if (code < 0) return code;
    // Sampling covers one brick; building the order fills the whole tile.
    porder->height = porder->orig_height = static_cast<std::uint16_t>(H);
    // The tile was allocated with shift 0, but kx_ht_construct_spot_order needs the brick's shift
    // to place the copies.
    porder->shift = porder->orig_shift = static_cast<std::uint16_t>(S);
    return 0;
}

// ---- Sampling ------------------------------------------------------------------------------

kq_screen_enum* kq_screen_enum_alloc(kq_memory_t* mem, const char* cname) {
    auto* e = kq_alloc_struct_object<kq_screen_enum>(mem, &st_screen_enum, cname);
    if (e) std::memset(static_cast<void*>(e), 0, sizeof *e);
    return e;
}

int kq_screen_enum_init_memory(kq_screen_enum* penum, const kx_ht_order* porder, kq_state* pgs,
                               const kq_screen_params* phsp, kq_memory_t* mem) {
    // Callers here pass the enumerator's own order, already filled in, and then no copy is needed.
    if (&penum->order != porder) penum->order = *porder;
    std::memset(static_cast<void*>(&penum->halftone), 0, sizeof penum->halftone);
    penum->halftone.type = kq_ht_type_screen;
    penum->halftone.rc.memory = mem;
    penum->halftone.params.screen = *phsp;
    penum->state = pgs;
    penum->x = penum->y = 0;
    // A well-tempered order has no width, levels or cell; its own enumerator does the sampling, so
    // the set-up below would only refuse it.
    if (penum->order.wts_enum) return 0;
    const kx_ht_order& o = penum->order;
    if (o.width == 0) return kq_error_rangecheck;
    // Rows in one brick: 98 levels at width 14 give 7.
    penum->strip = static_cast<int>(o.num_levels / o.width);
    penum->shift = o.shift;
    const kx_ht_cell_params& c = o.cell;
    const double den = static_cast<double>(c.b_negx) * c.a_y + static_cast<double>(c.b_y) * c.a_x;
    if (den == 0) return kq_error_rangecheck;
    // Scales the matrix so that one cell spans 2 units of spot space, starting from -1. For the 10
    // by 10 cell den is 100 and each pixel advances 0.2, so pixel 10 lands on 1, where the next
    // cell begins.
    const double k = 2 / den;
    penum->mat = kq_matrix{static_cast<float>(c.a_cells * c.b_y * k), static_cast<float>(-c.b_cells * c.a_y * k),
                           static_cast<float>(c.a_cells * c.b_negx * k), static_cast<float>(c.a_x * c.b_cells * k),
                           -1.0f, -1.0f};
    return kq_matrix_invert(&penum->mat, &penum->mat_inv);
}

int kq_screen_init_memory(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                          kq_memory_t* mem) {
    // The order is cleared first so that fields the search does not set, wts_enum above all, start
    // as zero.
    std::memset(static_cast<void*>(&penum->order), 0, sizeof penum->order);
    int code = kq_screen_order_init_memory(&penum->order, pgs, phsp, accurate, mem);
    if (code < 0) return code;
    code = kq_screen_enum_init_memory(penum, &penum->order, pgs, phsp, mem);
    if (code < 0) kx_ht_order_release(&penum->order, mem, true);
    return code;
}

int kq_screen_init(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp) {
    return kq_screen_init_memory(penum, pgs, phsp, kq_currentaccuratescreens(pgs->memory) != 0, pgs->memory);
}

// Ranks the samples, then spreads each over all the bricks of the allocated tile, so that one
// level turns on one pixel in every brick. If only a brick was allocated, copies is 1 and the
// shift stays in force.
void kx_ht_construct_spot_order(kx_ht_order* porder) {
    const std::uint32_t width = porder->width, nl = porder->num_levels;
    auto* bits = static_cast<kx_ht_bit*>(porder->bit_data);
    const std::uint32_t per = width ? (nl / width) * width : 0;
    const std::uint32_t copies = per ? porder->num_bits / per : 0;
    kx_sort_ht_order(bits, nl);
    // Runs from the top down because the expansion is in place: sample i fills slots copies * i
    // onwards, which never reach the lower samples still to be read. With 98 samples and 2 copies,
    // sample 97 goes to slots 194 and 195.
    for (std::uint32_t i = nl; i-- > 0;) {
        porder->levels[i] = copies * i;
        const std::uint32_t n = bits[i].offset;
        std::uint32_t x = n % width, y0 = n - x;
        for (std::uint32_t c = 0; c < copies; ++c) {
            bits[copies * (i + 1) - 1 - c].offset = y0 + x;
            // Each further copy lies one brick lower and is moved left by the shift, wrapping at
            // the width. In the 14 by 7 brick with shift 7, offset 0 is repeated at 98 + 7 = 105,
            // row 7 and column 7.
            y0 += nl;
            x = (x + width - porder->orig_shift % width) % width;
        }
    }
    // The copies now fill the whole tile, so the order stops being a shifted brick and repeats
    // straight.
    if (porder->num_bits == porder->full_height * width) {
        porder->height = static_cast<std::uint16_t>(porder->full_height);
        porder->shift = 0;
    }
    kx_ht_construct_bits(porder);
}

// Alternates with kq_screen_next, which moves the position; calling this twice without it gives
// the same point. Do not call again after it returns 1, since the order would be rebuilt over bits
// already expanded.
int kq_screen_currentpoint(kq_screen_enum* penum, kq_point* ppt) {
    if (penum->order.wts_enum)
        return kq_wts_screen_enum_currentpoint(static_cast<wts_screen_enum*>(penum->order.wts_enum), ppt);
    if (penum->y >= penum->strip) {
        kx_ht_construct_spot_order(&penum->order);
        return 1;
    }
    kq_point p, c;
    int code = kq_point_transform(penum->x + 0.501, penum->y + 0.498, &penum->mat, &p);
    if (code < 0) return code;
    // Finds the corner, at even coordinates in spot space, of the cell holding this pixel and
    // takes it back to pixel space. Snapping it to a pixel centre makes the cells of a multi-cell
    // brick sample the spot function at matching offsets.
    code = kq_point_transform(2 * std::ceil(0.5 * p.x), 2 * std::ceil(0.5 * p.y), &penum->mat_inv, &c);
    if (code < 0) return code;
    c.x = std::floor(c.x) + 0.5;
    c.y = std::floor(c.y) + 0.5;
    code = kq_distance_transform(penum->x - c.x + 0.501, penum->y - c.y + 0.498, &penum->mat, &p);
    if (code < 0) return code;
    double v[2] = {p.x + 1, p.y + 1};
    // Spot space repeats every 2 units, so an even amount is added or taken away to come back
    // around 0: -2.3 becomes -0.3, 1.4 becomes -0.6 and 1 becomes -1.
    for (double& t : v) {
        if (t < -1)
            t += static_cast<double>((static_cast<long long>(-std::ceil(t)) + 1) & ~1LL);
        else if (t >= 1)
            t -= static_cast<double>((static_cast<long long>(t) + 1) & ~1LL);
    }
    ppt->x = v[0];
    ppt->y = v[1];
    return 0;
}

int kq_screen_next(kq_screen_enum* penum, double value) {
    if (penum->order.wts_enum) return kq_wts_screen_enum_next(static_cast<wts_screen_enum*>(penum->order.wts_enum), value);
    // Written so that NaN is refused too. A refused value stores nothing and leaves the position
    // where it was.
    if (!(value >= -1 && value <= 1)) return kq_error_rangecheck;
    const std::uint32_t idx = penum->order.width * static_cast<std::uint32_t>(penum->y) + static_cast<std::uint32_t>(penum->x);
    if (idx >= penum->order.num_levels) return kq_error_rangecheck;
    // Maps the range to 32 bits without overflow: -1 becomes 0, 0 becomes 2147483647 and 1 becomes
    // 4294967294.
    static_cast<kx_ht_bit*>(penum->order.bit_data)[idx].mask = static_cast<std::uint32_t>((value + 1) * 2147483647.0);
    if (++penum->x >= static_cast<int>(penum->order.width)) {
        penum->x = 0;
        ++penum->y;
    }
    return 0;
}

int kx_ht_process_screen_memory(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                                kq_memory_t* mem) {
    int code = kq_screen_init_memory(penum, pgs, phsp, accurate, mem);
    if (code < 0) return code;
    // By now the order has been allocated, so this refusal has to release it.
    if (!phsp->spot_function) {
        kx_ht_order_release(&penum->order, mem, true);
        return kq_error_rangecheck;
    }
    kq_point pt;
    while ((code = kq_screen_currentpoint(penum, &pt)) == 0) {
        code = kq_screen_next(penum, phsp->spot_function(pt.x, pt.y));
        if (code < 0) break;
    }
    // The normal end of the loop is code 1, with the order built; only negative codes are
    // failures.
    if (code < 0) {
        kx_ht_order_release(&penum->order, mem, true);
        return code;
    }
    return 0;
}

int kq_screen_order_init_wts(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp) {
    kx_device* dev = pgs ? pgs->device : nullptr;
    if (!dev || !dev->procs.get_initial_matrix) return kq_error_rangecheck;
    if (!(phsp->frequency >= 0.1f) || !std::isfinite(phsp->frequency) || !std::isfinite(phsp->angle))
        return kq_error_rangecheck;
    kq_matrix D{};
    dev->procs.get_initial_matrix(dev, &D);
    if (D.xx == 0 || D.yy == 0) return kq_error_rangecheck;
    wts_screen_params* params = wts_pick_cell_size(phsp, &D);
    if (!params) return kq_error_vmerror;
    wts_screen_enum* wse = kq_wts_screen_enum_new(params);   // takes params
    if (!wse) return kq_error_vmerror;
    // Nothing is written to the order until the enumerator exists. Setting wts_enum is what makes
    // the sampling calls pass to it.
    std::memset(static_cast<void*>(porder), 0, sizeof *porder);
    porder->procs = &wts_order_procs;
    porder->wts_enum = wse;
    return 0;
}

// Samples into a local enumerator and copies the order out only on success, so on failure the
// caller's order is untouched.
int kx_ht_process_wts_screen(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp, kq_memory_t* mem) {
    if (!phsp->spot_function) return kq_error_rangecheck;
    kq_screen_enum senum;
    std::memset(static_cast<void*>(&senum), 0, sizeof senum);
    int code = kq_screen_order_init_wts(&senum.order, pgs, phsp);
    if (code < 0) return code;
    code = kq_screen_enum_init_memory(&senum, &senum.order, pgs, phsp, mem);
    kq_point pt;
    // A failed set-up skips the loop and shares the release below with sampling errors.
    while (code >= 0 && (code = kq_screen_currentpoint(&senum, &pt)) == 0)
        code = kq_screen_next(&senum, phsp->spot_function(pt.x, pt.y));
    if (code < 0) {
        kx_ht_order_release(&senum.order, mem, true);
        return code;
    }
    *porder = senum.order;
    return 0;
}

// Moves the order out of the enumerator into a device halftone. The enumerator's order is empty
// afterwards whether or not the installation succeeds, so the caller must not expect to release or
// reuse it.
int kq_screen_install(kq_screen_enum* penum) {
    kq_state* pgs = penum->state;
    kx_device_halftone dht;
    std::memset(static_cast<void*>(&dht), 0, sizeof dht);
    rc_init(&dht, pgs->memory, 1);
    dht.order = penum->order;
    // The order's arrays now belong to the installation.
    std::memset(static_cast<void*>(&penum->order), 0, sizeof penum->order);
    const int code = kx_ht_install(pgs, &penum->halftone, &dht);
    // The enumerator has already given up the arrays, so a failed installation must free them
    // here.
    if (code < 0) kx_device_halftone_release(&dht, pgs->memory);
    return code;
}

// Samples and installs in one go. Neither failure path needs clean-up here: the sampling releases
// its own order, and the installation releases what it took over.
int kq_setscreen(kq_state* pgs, kq_screen_params* phsp) {
    kq_screen_enum senum;
    std::memset(static_cast<void*>(&senum), 0, sizeof senum);
    const int code = kx_ht_process_screen_memory(&senum, pgs, phsp, kq_currentaccuratescreens(pgs->memory) != 0,
                                                 pgs->memory);
    if (code < 0) return code;
    senum.halftone.params.screen = *phsp;
    return kq_screen_install(&senum);
}

}  // namespace corvane
