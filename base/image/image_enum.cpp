// Setting up a device image enumerator: parameter checks, the device
// matrix and extents, component maps and the colour cache, RasterOp
// rewrites, steppers, unpacker and renderer choice, and the clipping and
// RasterOp devices.
#include "base/image/image_enum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_device.h"
#include "base/clip/clip_path.h"
#include "base/color/cie.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/rop_texture.h"
#include "base/image/image_color.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_unpack.h"
#include "base/pattern/pattern_dc.h"
#include "base/shading/pattern2.h"
#include "base/state/imager_state.h"

namespace corvane {

// Turns an image description into an enumerator ready to unpack and draw rows. kx_image_enum_alloc
// checks sizes and records the rectangle; kx_image_enum_begin then works out placement, colours,
// raster operation, unpacker and renderer, in an order where later steps read the fields set by
// earlier ones. Between the two calls the caller has to settle is_mask and alpha, which the begin
// step reads. When begin fails it has already freed the enumerator through kx_image_enum_free_all.
// The masked-fill functions at the end are a separate path: they may collect a mask as a clip path
// first and then paint a colour through it.
const kq_struct_type_t st_kx_image_enum = kq_make_struct_type<kx_image_enum>("kx_image_enum");
namespace {
const kq_struct_type_t st_kx_clue_table =
    kq_make_struct_type<kx_clue_entry>("kx_clue_entry");

// Expands each 4-bit value into four bytes, highest bit first, so one lookup unpacks four 1-bit
// samples. Entry 5 (binary 0101) is 00 ff 00 ff, or ff 00 ff 00 when inverted.
constexpr auto make_lookup4(bool inverted) {
    struct table {
        std::uint8_t b[64];
    } t{};
    for (int j = 0; j < 16; ++j)
        for (int k = 0; k < 4; ++k) {
            const bool bit = (j >> (3 - k)) & 1;
            t.b[4 * j + k] = (bit != inverted) ? 0xff : 0;
        }
    return t;
}
constexpr auto k_identity = make_lookup4(false);
constexpr auto k_inverted = make_lookup4(true);
}  // namespace

// Aligned to four bytes so that an entry can also be fetched as one 32-bit word.
alignas(4) const std::uint8_t lookup4x1to32_identity[64] = {
#define E(j) k_identity.b[4 * j], k_identity.b[4 * j + 1], k_identity.b[4 * j + 2], k_identity.b[4 * j + 3]
    E(0), E(1), E(2), E(3), E(4), E(5), E(6), E(7), E(8), E(9), E(10), E(11), E(12), E(13), E(14), E(15),
#undef E
};
alignas(4) const std::uint8_t lookup4x1to32_inverted[64] = {
#define E(j) k_inverted.b[4 * j], k_inverted.b[4 * j + 1], k_inverted.b[4 * j + 2], k_inverted.b[4 * j + 3]
    E(0), E(1), E(2), E(3), E(4), E(5), E(6), E(7), E(8), E(9), E(10), E(11), E(12), E(13), E(14), E(15),
#undef E
};

// ---- Steppers --------------------------------------------------------------------

void kx_stepper_init(kx_fixed_stepper* s, fixed start, fixed distance, std::uint32_t n) {
    // Splits distance into n steps without accumulating rounding error. The rule kept is n * step
    // + step_remainder == distance with 0 <= step_remainder < n, so that after k steps the value
    // is start plus k * distance / n rounded down. A distance of 10 in 4 steps gives step 2 and
    // remainder 2, and the values 2, 5, 7, 10.
    s->value = start;
    if (n == 0) {
        s->step = 0;
        s->step_remainder = 0;
    } else if (distance >= 0) {
        s->step = static_cast<fixed>(static_cast<std::uint32_t>(distance) / n);
        s->step_remainder = static_cast<std::uint32_t>(distance) % n;
    } else {
        // In 64 bits: the distance can be the far end of the fixed range,
        // whose magnitude a fixed value does not hold.
        const std::uint32_t d = 0u - static_cast<std::uint32_t>(distance);
        s->step = static_cast<fixed>(-static_cast<std::int64_t>(d / n));
        s->step_remainder = d % n;
        if (s->step_remainder != 0) {
            // Division truncates toward zero, so a negative step with a remainder moves down by
            // one and the remainder is turned round to stay positive. For -7 in 4 steps, -1
            // remainder 3 becomes -2 remainder 1: four steps give -8, and the single wrap adds 1
            // to reach -7.
            --s->step;
            s->step_remainder = n - s->step_remainder;
        }
    }
    s->step_complement = n - s->step_remainder;
    // Starting at n rather than 0 means the first extra unit comes when the summed remainders
    // reach n, not on the first step.
    s->remainder = n;
}

// k steps at once.  The remainder stays in (0, n] and drops by
// step_remainder a step, wrapping up by n (with one more unit of value) when
// it would reach 0 or below: after k steps it has wrapped once for every n
// that k * step_remainder - remainder + 1 reaches, rounded up.
void kx_stepper_advance_general(kx_fixed_stepper* s, std::uint32_t k) {
    std::int64_t value = static_cast<std::int64_t>(s->value) + static_cast<std::int64_t>(k) * s->step;
    // n is not stored; it is the sum of these two fields, added in 64 bits so that it cannot wrap.
    const std::uint64_t n = std::uint64_t{s->step_remainder} + s->step_complement;
    if (n == 0 || s->remainder == 0 || s->remainder > n) {
        // Not a stepper made by kx_stepper_init: step by step.
        for (std::uint32_t i = 0; i < k; ++i) {
            if (s->remainder > s->step_remainder) {
                s->remainder -= s->step_remainder;
            } else {
                s->remainder += s->step_complement;
                value += 1;
            }
        }
        s->value = static_cast<fixed>(value);
        return;
    }
    const std::int64_t drop = static_cast<std::int64_t>(k) * s->step_remainder;
    const std::int64_t need = drop - s->remainder + 1;   // > -n
    // With the stepper for 10 in 4 steps and k = 4, drop is 8, need is 8 - 4 + 1 = 5 and wraps is
    // (5 + 3) / 4 = 2. The remainder returns to 4 and the value is 4 * 2 + 2 = 10. A need of 0 or
    // less is handled apart, because the rounding-up division expects a positive number.
    const std::int64_t wraps = need <= 0 ? 0 : (need + static_cast<std::int64_t>(n) - 1) / static_cast<std::int64_t>(n);
    s->remainder = static_cast<std::uint32_t>(s->remainder - drop + wraps * static_cast<std::int64_t>(n));
    s->value = static_cast<fixed>(value + wraps);
}

// Undoes one forward step exactly. After a step that did not wrap, remainder + step_remainder is
// the old remainder and so at most n; after one that wrapped, the sum exceeds n. That test alone
// tells whether the extra unit has to be taken back too.
void kx_stepper_step_back(kx_fixed_stepper* s) {
    const std::uint32_t n = s->step_remainder + s->step_complement;
    if (s->remainder + s->step_remainder <= n) {
        s->remainder += s->step_remainder;
        s->value -= s->step;
    } else {
        s->remainder -= s->step_complement;
        s->value -= s->step + 1;
    }
}

int kx_image_round_origin(fixed v) {
    // Rounds to the nearest pixel with halves going toward zero. The general line sends 128 (0.5)
    // to 0 but would send -128 to -1, so negative halves are caught here: -128 gives 0 and -384
    // (-1.5) gives -1. The sum below is made in 64 bits because v + 127 can pass the end of the
    // fixed range.
    if (v < 0 && (v & 255) == 128) return (v >> 8) + 1;
    return static_cast<int>((static_cast<std::int64_t>(v) + 127) >> 8);
}

// ---- Helpers ---------------------------------------------------------------------

void image_init_clues(kx_image_enum* penum, int bps, int spp) {
    // Clears the cache entries that unpacked samples of this depth can index. A 2-bit sample
    // unpacks to 0, 85, 170 or 255, a 4-bit one to a multiple of 17. For depths below 8 with one
    // sample per pixel, entries 0 and 255 are left alone, as they hold the two end colours.
    kx_clue_entry* clues = penum->clues;
    if (!clues) return;
    auto none = [&](int i) {
        color_set_null(&clues[i].dev_color);
        clues[i].key = 0;
    };
    if (spp > 1 || bps == 8) {
        for (int i = 0; i < 256; ++i) none(i);
        // A nonzero key here keeps a comparison with key 0 from matching an entry that has no
        // colour yet.
        clues[0].key = 1;
    } else if (bps == 4) {
        for (int k : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14}) none(17 * k);
        none(85);
        none(170);
    } else if (bps == 2) {
        none(85);
        none(170);
    }
}

void image_init_map(std::uint8_t* map, int map_size, const float* decode) {
    // map_size has to be at least 2, since both branches divide by map_size - 1.
    const float diff = decode[1] - decode[0];
    if (diff == 1.0f || diff == -1.0f) {
        std::int64_t v = static_cast<std::int64_t>(decode[0] * 65535.0f);
        // For 2, 4, 16 and 256 entries the division of 65535 is exact, so integer steps reach the
        // far end without drift. Four entries with decode [0 1] step by 21845 and give 0, 85, 170,
        // 255; decode [1 0] gives the same bytes in reverse.
        const std::int64_t step = static_cast<std::int64_t>((65535 / (map_size - 1)) * diff);
        for (int i = 0; i < map_size; ++i, v += step)
            map[i] = static_cast<std::uint8_t>((v >> 8) & 0xff);
        return;
    }
    for (int i = 0; i < map_size; ++i) {
        const float value =
            (static_cast<float>(i) * diff / static_cast<float>(map_size - 1) + decode[0]) * 255.0f;
        const int b = static_cast<int>(value);
        // A decode range may reach outside 0..1, so the value is clamped before it is narrowed to
        // a byte. In range, decode [0 0.5] with four entries ends at 127.5, which truncates to
        // 127.
        map[i] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    }
}

void kx_image_scale_mask_colors(kx_image_enum* penum, int component) {
    // Brings a colour-key range from raw sample units to those of the unpacked bytes, so bps and
    // the component maps must be set before this runs. At 4 bits the scale is 17 and a range of
    // 3..5 becomes 51..85.
    const std::uint32_t scale = 255u / ((1u << penum->bps) - 1u);
    std::uint32_t* values = &penum->color_key.values[2 * component];
    std::uint32_t lo = values[0] * scale, hi = values[1] * scale;
    const kx_component_map& m = penum->maps[component];
    // Here the table already inverted the samples, so the range is mirrored as well, and its ends
    // change places to keep low before high: 51..85 becomes 170..204.
    if (m.decode_kind == kx_decode_none && m.inverted) {
        const std::uint32_t t = 255 - hi;
        hi = 255 - lo;
        lo = t;
    }
    values[0] = lo;
    values[1] = hi;
}

bool kx_has_transfer(const kq_imager_state* pis, int num_comps) {
    // True when at least one of the first num_comps components has a transfer function other than
    // the identity. A missing map counts as identity, and a state that is not a full graphics
    // state reports none.
    if (!pis || !pis->is_graphics_state || num_comps <= 0) return false;
    for (int i = 0; i < num_comps && i < kx_max_components; ++i) {
        const kx_transfer_map* m = pis->effective_transfer[i];
        if (m && m->proc != kq_identity_transfer) return true;
    }
    return false;
}

int color_draws_b_w(kx_device* dev, const kx_device_color* pdcolor) {
    // Returns 0 for black, 1 for white and -1 for the rest, which includes a null colour, one that
    // is not pure and a failed mapping. The test is on what the device says the colour looks like,
    // so it holds for devices whose pixel values are not RGB.
    if (!pdcolor || !color_is_pure(pdcolor)) return -1;
    kx_color_value rgb[3];
    if (dev->procs.map_color_rgb(dev, pdcolor->colors.pure.color, rgb) < 0) return -1;
    if (rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) return 0;
    if (rgb[0] == 65535 && rgb[1] == 65535 && rgb[2] == 65535) return 1;
    return -1;
}

namespace {

const char* const k_begin_cname = "kx_default_begin_image";

void set_no_color(kx_device_color* pdc) { set_nonclient_dev_color(pdc, kx_no_color_index); }

// Fixed value of a device coordinate, rounded toward minus infinity; held
// at the ends of the fixed range beyond them (as the extents are).
fixed origin_to_fixed(double v) {
    // Written as a negated comparison so that a NaN also ends up here instead of reaching the
    // cast. The bound is 2^31 / 256, the reach of a 32-bit value with 8 fraction bits.
    if (!(v > -8388608.0)) return min_fixed;
    if (v >= 8388608.0) return max_fixed;
    if (v <= 0) {
        // Casting truncates toward zero, so a negative value is first lifted above zero by a whole
        // number k and lowered again afterwards. For -0.3, k is 1: 0.7 * 256 truncates to 179, and
        // 179 - 256 = -77, where direct truncation would give -76.
        const double k = std::trunc(-v) + 1;
        return static_cast<fixed>(std::trunc((v + k) * 256.0) - 256.0 * k);
    }
    return static_cast<fixed>(std::trunc(v * 256.0));
}

fixed extent_of(double n, double coeff) {
    // Extents are rounded to the nearest 1/256 pixel. A tiny coefficient can thus also yield 0,
    // and the orientation test, which looks at extents and not at coefficients, then treats the
    // image as unskewed.
    if (coeff == 0.0) return 0;
    const double v = std::floor(n * coeff * 256.0 + 0.5);
    return static_cast<fixed>(std::clamp(v, -2147483648.0, 2147483647.0));
}

void set_lookup4(kx_component_map* map, const std::uint8_t* table) {
    std::memcpy(map->table, table, 64);
}

int color_space_components(const kq_color_space* pcs) {
    return pcs ? kq_color_space_num_components(pcs) : -1;
}

}  // namespace

// Releases whatever the enumerator has acquired so far and then the enumerator itself, so it
// serves both a finished image and a start that failed half-way. The caller's pointer is dead
// afterwards.
void kx_image_enum_free_all(kx_image_enum* penum) {
    if (!penum) return;
    kq_memory_t* mem = penum->memory;
    // The RasterOp device goes first because it may draw into the clip device, which is released
    // next.
    if (penum->rop_device) {
        kx_device* d = penum->rop_device;
        penum->rop_device = nullptr;
        rc_decrement(d, "image RasterOp");
    }
    if (penum->clip_device) {
        kx_device_retain(penum->clip_device, false);
        penum->clip_device = nullptr;
    }
    if (penum->icc_link) {
        kqicc_release_link(static_cast<kqiccmanage_link*>(penum->icc_link));
        penum->icc_link = nullptr;
    }
    if (penum->scaler) kx_image_scaler_free(penum);
    if (penum->clues) kq_free_object(mem, penum->clues, "image clues");
    if (penum->line) kq_free_object(mem, penum->line, "image line");
    if (penum->buffer) kq_free_object(mem, penum->buffer, "image buffer");
    penum->clues = nullptr;
    penum->line = nullptr;
    penum->buffer = nullptr;
    kx_image_enum_common_t* info = penum;
    kx_image_free_enum(&info);
}

// ---- Allocation -------------------------------------------------------------------

int kx_image_enum_alloc(const kq_image1_t* pim, const kq_int_rect* prect, kq_memory_t* mem,
                        kx_image_enum** ppenum) {
    // Validates what can be judged without a device or colour space. *ppenum is written on success
    // alone, and an empty rectangle or a zero-sized image is accepted.
    const int width = pim->Width, height = pim->Height, bpc = pim->BitsPerComponent;
    if (width < 0 || height < 0) return kq_error_rangecheck;
    switch (pim->format) {
        case kq_image_format_chunky:
        case kq_image_format_component_planar:
            if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 12 && bpc != 16)
                return kq_error_rangecheck;
            break;
        case kq_image_format_bit_planar:
            // Each bit has a plane of its own in this format, so depths such as 3 or 5 are
            // possible here.
            if (bpc < 1 || bpc > 8) return kq_error_rangecheck;
            break;
        // Other format values pass this point and are refused when the enumerator is begun.
        default:
            break;
    }
    if (prect && (prect->p.x < 0 || prect->p.y < 0 || prect->q.x < prect->p.x ||
                  prect->q.y < prect->p.y || prect->q.x > width || prect->q.y > height))
        return kq_error_rangecheck;
    auto* penum = kq_alloc_struct_object<kx_image_enum>(mem, &st_kx_image_enum, k_begin_cname);
    if (!penum) return kq_error_vmerror;
    penum->memory = mem;
    if (prect)
        penum->rect = kx_image_rect{prect->p.x, prect->p.y, prect->q.x - prect->p.x,
                                    prect->q.y - prect->p.y};
    else
        penum->rect = kx_image_rect{0, 0, width, height};
    *ppenum = penum;
    return 0;
}

// ---- Begin ------------------------------------------------------------------------

int kx_image_enum_begin(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                        const kq_image1_t* pim, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* mem, kx_image_enum* penum) {
    // Uses the standard list of renderer classes; a caller with its own candidates goes to
    // kx_image_enum_begin_classes directly.
    return kx_image_enum_begin_classes(dev, pis, pmat, pim, pdcolor, pcpath, mem, penum,
                                       kx_image_class_table, kx_image_class_table_count);
}

int kx_image_enum_begin_classes(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                                const kq_image1_t* pim, const kx_device_color* pdcolor,
                                const clip_path* pcpath, kq_memory_t* mem, kx_image_enum* penum,
                                const kx_image_class_proc* classes, int class_count) {
    const int rx = penum->rect.x, ry = penum->rect.y;
    const int rw = penum->rect.w, rh = penum->rect.h;
    penum->memory = mem;
    // Failures after this point return through here. The enumerator is freed, so a caller that
    // gets a negative code must not free or touch it again.
    auto fail = [&](int code) {
        kx_image_enum_free_all(penum);
        return code;
    };

    // 1.
    kq_logical_operation lop = pis ? pis->log_op : lop_default;
    penum->clues = nullptr;
    penum->icc_link = nullptr;
    penum->scaler = nullptr;
    penum->use_cie_range_decode = penum->icc_is_lab = penum->device_is_halftoned =
        penum->has_transfer = 0;
    const int width = pim->Width, height = pim->Height;
    penum->width = width;
    penum->height = height;

    // 2. The image-to-device matrix.
    kq_matrix dmat;
    if (pmat)
        dmat = *pmat;
    else if (pis)
        dmat = pis->ctm;
    else
        return fail(kq_error_rangecheck);
    const kq_matrix& im = pim->ImageMatrix;
    kq_matrix_double mat;
    // With equal linear parts the product of the inverse and the device matrix is a pure
    // translation, so the inversion and its rounding are skipped. An ImageMatrix tx of 10 against
    // a device tx of 110 places the image at 100.
    if (im.xx == dmat.xx && im.xy == dmat.xy && im.yx == dmat.yx && im.yy == dmat.yy) {
        mat = kq_matrix_double{1, 0, 0, 1, static_cast<double>(dmat.tx) - im.tx,
                               static_cast<double>(dmat.ty) - im.ty};
    } else {
        // Sample space goes back through ImageMatrix to user space and on to the device. An
        // ImageMatrix scale of 100 under a device scale of 200 makes each sample two pixels wide.
        kq_matrix_double inv;
        int code = kq_matrix_invert_to_double(&im, &inv);
        if (code < 0) return fail(code);
        if ((code = kq_matrix_multiply_double(&inv, &dmat, &mat)) < 0) return fail(code);
    }
    // The stored matrix is narrowed to float, while the origin and extents below are computed from
    // the doubles in mat.
    penum->matrix = kq_matrix{static_cast<float>(mat.xx), static_cast<float>(mat.xy),
                              static_cast<float>(mat.yx), static_cast<float>(mat.yy),
                              static_cast<float>(mat.tx), static_cast<float>(mat.ty)};
    // A matrix that is not finite, or not in single precision (from a
    // damaged band list, say), places nothing anywhere.
    for (const float v : {penum->matrix.xx, penum->matrix.xy, penum->matrix.yx, penum->matrix.yy,
                          penum->matrix.tx, penum->matrix.ty})
        if (!std::isfinite(v)) return fail(kq_error_undefinedresult);

    // 3. Origin, 4. whole-image extents.
    kq_fixed_point origin{origin_to_fixed(mat.tx), origin_to_fixed(mat.ty)};
    // x_extent is the device displacement across the whole width and y_extent the one down the
    // whole height, each with an x and a y part to allow for rotation. A width of 100 at two
    // pixels a sample gives 51200 in fixed units.
    const kq_fixed_point x_extent{extent_of(width, mat.xx), extent_of(width, mat.xy)};
    const kq_fixed_point y_extent{extent_of(height, mat.yx), extent_of(height, mat.yy)};
    penum->full_width_fixed = x_extent.x;
    penum->full_height_fixed = y_extent.y;

    // 5. Samples per pixel.
    int spp;
    if (penum->is_mask) {
        spp = 1;
    } else {
        const int n = pim->ColorSpace ? color_space_components(pim->ColorSpace) : -1;
        if (n < 0) return fail(kq_error_rangecheck);
        spp = n + (penum->alpha ? 1 : 0);
    }
    // This limit has to be checked before the loop below, which indexes Decode by spp.
    if (spp > kq_image_max_components) return fail(kq_error_rangecheck);
    // Decode values that are not finite (from a damaged band list, say)
    // map samples to no colour.
    for (int i = 0; i < 2 * spp; ++i)
        if (!std::isfinite(pim->Decode[i])) return fail(kq_error_rangecheck);
    // A local copy, because the steps below replace it with a simpler equivalent layout while pim
    // stays as the caller gave it.
    int format = pim->format;
    // More planes than an enumerator holds (bit-planar: bits x components)
    // cannot be fed.
    if (kx_image_enum_common_init(penum, pim, &image1_enum_procs, dev, spp, format) < 0)
        return fail(kq_error_rangecheck);

    // 6. Rectangle extents.
    kq_fixed_point row_extent = x_extent, col_extent = y_extent;
    if (rw != width || rh != height) {
        row_extent = kq_fixed_point{extent_of(rw, mat.xx), extent_of(rw, mat.xy)};
        col_extent = kq_fixed_point{extent_of(rh, mat.yx), extent_of(rh, mat.yy)};
    }

    // 7. Depth class.
    const int bps = pim->BitsPerComponent;
    // Numbers the usual depths 1, 2, 4, 8, 12 and 16 as 0 to 5 for the choice of unpacker.
    const int depth_class = bps < 8 ? bps / 2 : bps / 4 + 1;

    int device_color = 1;
    if (penum->is_mask) {
        // 8. Masks.
        if (bps != 1 || pim->ColorSpace || penum->alpha || pim->Decode[0] == pim->Decode[1])
            return fail(kq_error_rangecheck);
        // A mask sample unpacks to 0 or 255, so the two colours live at those indexes of the
        // cache: 0 paints nothing and 255 paints the current colour.
        penum->clues = kq_alloc_struct_array_object<kx_clue_entry>(mem, 256, &st_kx_clue_table,
                                                                   "kx_image_enum_begin");
        if (!penum->clues) return fail(kq_error_vmerror);
        penum->color0 = &penum->clues[0].dev_color;
        penum->color1 = &penum->clues[255].dev_color;
        set_no_color(penum->color0);
        if (pdcolor)
            *penum->color1 = *pdcolor;
        else
            color_set_null(penum->color1);
        // Decode [0 1] means that 0 samples paint, so the inverted table turns them into 0xff;
        // with [1 0] the 1 samples paint and the identity table is used.
        set_lookup4(&penum->maps[0], pim->Decode[1] <= pim->Decode[0] ? lookup4x1to32_identity
                                                                      : lookup4x1to32_inverted);
        penum->maps[0].decode_kind = kx_decode_none;
        // Copies the half of the operation for source 0 over the half for source 1, which makes
        // the result independent of the source. For example 252 becomes 240, the value that step
        // 18 takes as plain painting of a mask.
        lop = (lop & ~0xccu) | ((lop & 0x33u) << 2);
    } else {
        // 9.
        const int ncomp = color_space_components(pim->ColorSpace);
        if (ncomp == 1) {
            penum->clues = kq_alloc_struct_array_object<kx_clue_entry>(
                mem, 256, &st_kx_clue_table, "kx_image_enum_begin");
            if (!penum->clues) return fail(kq_error_vmerror);
            penum->color0 = &penum->clues[0].dev_color;
            penum->color1 = &penum->clues[255].dev_color;
        } else {
            penum->color0 = &penum->inline_colors[0];
            penum->color1 = &penum->inline_colors[1];
        }
        // With one bit a sample, a bit plane is a component plane, and a single component plane is
        // the same as chunky data. The order matters: a one-bit, one-component bit-planar image
        // passes through both lines to become chunky.
        if (format == kq_image_format_bit_planar && bps < 2) format = kq_image_format_component_planar;
        if (format == kq_image_format_component_planar && spp == 1) format = kq_image_format_chunky;
        device_color = image_color_space_is_device(pim->ColorSpace, pis) ? 1 : 0;
        // Has to precede the loop that fills color0 and color1, since at 8 bits the clearing
        // covers entries 0 and 255 as well.
        if (spp == 1) image_init_clues(penum, bps, 1);

        // 10. Decode classification.
        int kind = 3;
        for (int c = 0; c < spp; ++c) {
            const float d0 = pim->Decode[2 * c], d1 = pim->Decode[2 * c + 1];
            if (d0 == 0.0f && d1 == 1.0f)
                kind &= 1;
            else if (d0 == 1.0f && d1 == 0.0f)
                kind &= 2;
            else
                kind = 0;
        }
        // 11. Maps.
        static const float k_default_pair[2] = {0.0f, 1.0f};
        for (int c = 0; c < spp; ++c) {
            kx_component_map& map = penum->maps[c];
            const float* d = &pim->Decode[2 * c];
            const float* dv = d;
            // tp is the range built into the lookup table and dv the range that remains to be
            // applied to the unpacked values. Inversion goes into the table for depths up to 8. An
            // arbitrary Decode, or an inversion of deeper samples that have no table, leaves the
            // table plain and stays in dv, so the samples no longer count as direct device colour.
            const float* tp = d;
            if (kind == 0 || (kind == 2 && bps > 8)) {
                tp = k_default_pair;
                device_color = 0;
            } else if (kind == 2) {
                dv = k_default_pair;
            }
            if ((bps == 1 || bps == 2) && format == kq_image_format_chunky) {
                std::uint8_t m[4];
                image_init_map(m, 1 << bps, tp);
                if (bps == 1) {
                    if (m[0] == 0 && m[1] == 255)
                        set_lookup4(&map, lookup4x1to32_identity);
                    else if (m[0] == 255 && m[1] == 0)
                        set_lookup4(&map, lookup4x1to32_inverted);
                    else
                        for (int j = 0; j < 16; ++j)
                            for (int k = 0; k < 4; ++k) map.table[4 * j + k] = m[(j >> (3 - k)) & 1];
                } else {
                    // The index is a nibble holding two 2-bit samples, high one first. With the
                    // plain range, nibble 6 (01 10) unpacks to 85 and 170.
                    for (int j = 0; j < 16; ++j) {
                        map.table[2 * j] = m[j >> 2];
                        map.table[2 * j + 1] = m[j & 3];
                    }
                }
            } else if (bps <= 8) {
                image_init_map(map.table, 1 << bps, tp);
            }
            map.decode_steps[0] = dv[0];
            map.decode_steps[15] = dv[1];
            // The divisor is the largest unpacked value: a byte for depths up to 8, a wider scale
            // above.
            map.decode_scale = (dv[1] - dv[0]) / (bps > 8 ? 32760.0f : 255.0f);
            if (kind == 0) {
                map.decode_kind = bps <= 4 ? kx_decode_lookup : kx_decode_compute;
                if (map.decode_kind == kx_decode_lookup) {
                    const int n = 1 << bps;
                    // Spreads the possible samples over the 16 slots. Two-bit samples use a step
                    // of 5, so slots 10 and 5 are filled here between the ends 15 and 0; slot 10
                    // gets the value two thirds along the range, 170 / 255. One-bit samples have
                    // just the ends and skip the loop.
                    const int step = 15 / (n - 1);
                    for (int k = 15 - step; k > 0; k -= step)
                        map.decode_steps[k] = dv[0] + 17.0f * static_cast<float>(k) * map.decode_scale;
                }
                map.inverted = 0;
            } else {
                map.decode_kind = kx_decode_none;
                map.inverted = tp[0] != 0.0f;
            }
            // The two colours belong to the unpacked values 0 and 255, not to raw samples. That is
            // why dv is [0 1] when the table inverts: converting the caller's [1 0] would invert a
            // second time.
            if (spp == 1) {
                int code = image_remap_client_value(dv[0], pim->ColorSpace, penum->color0, pis, dev);
                if (code >= 0)
                    code = image_remap_client_value(dv[1], pim->ColorSpace, penum->color1, pis, dev);
                if (code < 0) return fail(code);
            }
        }
        // 12. A CIE-based space converts through its ICC equivalent, built
        // now when the space never had one.  A space found to be a Lab space
        // converts through the manager's Lab profile instead.
        if (kq_color_space_is_PSCIE(pim->ColorSpace) && !pim->ColorSpace->icc_equivalent) {
            // The equivalent is stored in the caller's colour space itself, so unless it is
            // cleared again below, a later image in the same space finds it and skips this step.
            auto* pcs = const_cast<kq_color_space*>(pim->ColorSpace);
            int islab = 0;
            const int code = kq_colorspace_set_icc_equivalent(pcs, &islab, pis ? pis->memory : mem);
            if (code < 0) return fail(code);
            if (islab) {
                rc_decrement_cs(pcs->icc_equivalent, "kx_image_enum_begin");
                pcs->icc_equivalent = nullptr;
                kqicc_profile* lab = pis && pis->icc_manager ? pis->icc_manager->lab_default : nullptr;
                if (lab) {
                    rc_increment(lab);
                    kqicc_set_kqcs_profile(pcs, lab, mem);
                }
            }
        }

        // 13. RasterOp and combination.
        if (!pim->combine_with_color) {
            // When the current colour takes no part, the half of the operation for texture 0 is
            // copied over the half for texture 1. The operation 252 becomes 204, a plain copy of
            // the source.
            lop = (lop & ~0x2f0u) | ((lop & 0x0fu) << 4);
        } else if (((lop >> 4) & 0xf) != (lop & 0xf) && color_draws_b_w(dev, pdcolor) == 0) {
            // A black colour acts as texture 0 throughout, so just the low half of the operation
            // can apply and the same folding holds. This may let the image avoid the RasterOp
            // device or qualify for step 14.
            lop = (lop & ~0xf0u) | ((lop & 0x0fu) << 4);
        }
        // 14. Black-and-white simplification.
        if ((lop & 0x3ff) != 204 && ((lop >> 4) & 0xf) == (lop & 0xf) && bps == 1 && spp == 1) {
            // A one-bit image of black and white under these operations either forces a pixel to
            // one colour or leaves it as it was. That is what a mask does, so the image can be
            // drawn as a mask with no RasterOp.
            int b0 = color_draws_b_w(dev, penum->color0);
            int b1 = color_draws_b_w(dev, penum->color1);
            if (b0 >= 0 && b1 >= 0 && b0 != b1) {
                if (b0 == 1) {
                    std::swap(*penum->color0, *penum->color1);
                    // Exchanging the two colours inverts the source, so the halves of the
                    // operation for source 0 and 1 change places too: 0x88 (dest AND source)
                    // becomes 0x22 (dest AND NOT source). The cases below can then rely on color0
                    // being black and color1 white.
                    lop = (lop & ~0xffu) | ((lop & 0xcc) >> 2) | ((lop & 0x33) << 2);
                }
                const std::uint8_t* table = nullptr;
                switch (lop) {
                    // AND with the source blackens the pixels of 0 samples and keeps the others,
                    // so black is painted where the inverted table yields 0xff. 0x22 does the same
                    // for 1 samples. The two OR forms paint white instead, which color1 already
                    // holds. An operation with higher bits set matches no case.
                    case 0x88:
                        *penum->color1 = *penum->color0;
                        table = lookup4x1to32_inverted;
                        break;
                    case 0x22:
                        *penum->color1 = *penum->color0;
                        table = lookup4x1to32_identity;
                        break;
                    case 0xbb: table = lookup4x1to32_inverted; break;
                    case 0xee: table = lookup4x1to32_identity; break;
                    default: break;
                }
                if (table) {
                    // The tables above read samples as they decode; an
                    // inverting Decode ([1 0]) inverts them too.
                    if (penum->maps[0].inverted)
                        table = table == lookup4x1to32_identity ? lookup4x1to32_inverted
                                                                : lookup4x1to32_identity;
                    set_lookup4(&penum->maps[0], table);
                    penum->is_mask = 1;
                    // Comes after the switch, where two cases still copy the black of color0 into
                    // color1.
                    set_no_color(penum->color0);
                    penum->maps[0].decode_kind = kx_decode_none;
                    // The operation is now built into the mask, so what remains is plain painting
                    // and step 18 finds no RasterOp needed.
                    lop = 240;
                }
            }
        }
    }

    // 15. Buffer.  A row unpacks only the samples of the rectangle drawn
    // (plus those before the first one in its first byte), so the buffer is
    // sized by the rectangle's width, not the image's.  It is taken when the
    // first row arrives: an image's size is only a claim until its rows are
    // supplied (a damaged band list can claim any width), and the memory a
    // row takes is then in proportion to the bytes given for it.
    penum->device_color = static_cast<std::uint8_t>(device_color);
    {
        // Samples of more than 8 bits take two bytes each. A rectangle 100 samples wide with three
        // components needs 3 * 115 = 345 bytes at 8 bits and 3 * 215 = 645 at 12.
        const std::uint64_t per = bps > 8 ? 2ull * static_cast<std::uint64_t>(rw) + 15
                                          : static_cast<std::uint64_t>(rw) + 15;
        // Computed in 64 bits so that a huge width reaches the limit check instead of wrapping to
        // a small size.
        const std::uint64_t size = per * static_cast<std::uint64_t>(spp);
        if (size > std::numeric_limits<std::uint32_t>::max()) return fail(kq_error_limitcheck);
        penum->buffer = nullptr;
        penum->buffer_size = static_cast<std::uint32_t>(size);
    }

    // 16.
    penum->bps = penum->unpack_depth = static_cast<std::uint8_t>(bps);
    penum->sample_bytes_log2 = bps > 8 ? 1 : 0;
    penum->samples_per_pixel = static_cast<std::uint8_t>(spp);
    switch (format) {
        case kq_image_format_chunky:
            penum->plane_count = 1;
            penum->sample_spacing = static_cast<std::uint8_t>(1 << penum->sample_bytes_log2);
            break;
        case kq_image_format_component_planar:
            penum->plane_count = spp;
            // Planar rows end up interleaved by component in the buffer, so successive samples of
            // one plane lie spp samples apart: 3 bytes for 8-bit RGB, 6 for 16-bit.
            penum->sample_spacing = static_cast<std::uint8_t>(spp << penum->sample_bytes_log2);
            break;
        case kq_image_format_bit_planar:
            penum->plane_count = spp * bps;
            penum->sample_spacing = static_cast<std::uint8_t>(spp << penum->sample_bytes_log2);
            break;
        default:
            return fail(kq_error_Fatal);   // the enumerator is not left behind
    }
    // The planes as the data path sees them after the format adjustment.
    for (int i = 0; i < penum->plane_count; ++i) {
        // For 8-bit RGB this is one plane of 24 bits a pixel when chunky, three of 8 bits when
        // component planar and 24 of one bit when bit-planar.
        penum->plane_bits[i] = format == kq_image_format_chunky   ? bps * spp
                               : format == kq_image_format_bit_planar ? 1
                                                                      : bps;
        penum->plane_samples[i] = width;
    }
    penum->interpolate = pim->Interpolate != 0;
    penum->row_extent = row_extent;
    penum->column_extent = col_extent;

    // 17. Orientation.
    if (row_extent.y == 0 && col_extent.x == 0)
        penum->orientation = kx_image_portrait;
    else if (row_extent.x == 0 && col_extent.y == 0)
        penum->orientation = kx_image_landscape;
    else
        penum->orientation = kx_image_skewed;

    // 18.
    penum->imager_state = pis;
    penum->color_space = pim->ColorSpace;
    penum->line = nullptr;
    penum->line_size = 0;
    penum->icc_link = nullptr;
    penum->cie_range = nullptr;
    // 240 paints the current colour through a mask and 204 copies the source; both can go to the
    // device without a RasterOp step.
    penum->needs_rop = (lop & 0x3ff) != (penum->is_mask ? 240u : 204u);
    penum->slow_path = 0;

    // 19. Clip boxes.
    if (pcpath) {
        const int a = kx_cpath_outer_box(pcpath, &penum->outer_box);
        const int b = kx_cpath_inner_box(pcpath, &penum->inner_box);
        // The value 16 marks a path for which both box queries returned 0. Being nonzero, it makes
        // step 23 skip the edge comparison and leads to a clip device in step 27.
        penum->clip_flags = (!a && !b) ? 16 : 0;
    } else {
        kq_fixed_rect box{};
        dev->procs.get_clipping_box(dev, &box);
        penum->outer_box = penum->inner_box = box;
        penum->clip_flags = 0;
    }
    penum->raster_op = 240;
    penum->clip_device = nullptr;
    penum->rop_device = nullptr;
    penum->scaler = nullptr;

    // 20. Thin images are centred on the pixel holding their centre.
    if (penum->orientation != kx_image_skewed) {
        // In landscape orientation device x runs along the image's height, so the count that must
        // be 1 for an x adjustment is the height.
        const bool portrait = penum->orientation == kx_image_portrait;
        const int a = portrait ? width : height;
        const int b = portrait ? height : width;
        // In 64 bits: extents and origins reach the ends of the fixed range.
        auto span = [](std::int64_t p, std::int64_t q) {
            return std::max<std::int64_t>(0, p) + std::max<std::int64_t>(0, q) - std::min<std::int64_t>(0, p) -
                   std::min<std::int64_t>(0, q);
        };
        auto centre = [](fixed o, std::int64_t m) {
            // Finds the pixel holding the centre and moves the origin so that the centre falls on
            // that pixel's middle. With origin 100 and extent 50, m is 25 and the centre 125 lies
            // in pixel 0, so the origin becomes 128 - 25 = 103.
            const std::int64_t v = (((std::int64_t{o} + m) & ~std::int64_t{255}) | 128) - m;
            return static_cast<fixed>(std::clamp<std::int64_t>(v, min_fixed, max_fixed));
        };
        if (a == 1 && span(y_extent.x, x_extent.x) < fixed_1)
            origin.x = centre(origin.x, (std::int64_t{y_extent.x} + x_extent.x) >> 1);
        if (b == 1 && span(y_extent.y, x_extent.y) < fixed_1)
            origin.y = centre(origin.y, (std::int64_t{y_extent.y} + x_extent.y) >> 1);
    }

    // 21. Row stepping.
    kx_stepper_init(&penum->row_step.x, origin.x, y_extent.x, static_cast<std::uint32_t>(height));
    kx_stepper_init(&penum->row_step.y, origin.y, y_extent.y, static_cast<std::uint32_t>(height));
    // Taken from row 0, before the stepper is moved on to the rectangle's first row.
    penum->origin_y = kx_image_round_origin(penum->row_step.y.value);
    kx_stepper_advance(&penum->row_step.x, static_cast<std::uint32_t>(ry));
    kx_stepper_advance(&penum->row_step.y, static_cast<std::uint32_t>(ry));
    // The device position where the first drawn row begins; strip_step starts from it below and
    // then skips rx samples along the row.
    penum->current_origin = kq_fixed_point{penum->row_step.x.value, penum->row_step.y.value};
    penum->previous_origin = penum->current_origin;

    // 22. Strip stepping.
    kx_stepper_init(&penum->strip_step.x, penum->current_origin.x, x_extent.x,
                    static_cast<std::uint32_t>(width));
    kx_stepper_init(&penum->strip_step.y, penum->current_origin.y, x_extent.y,
                    static_cast<std::uint32_t>(width));
    kx_stepper_advance(&penum->strip_step.x, static_cast<std::uint32_t>(rx));
    kx_stepper_advance(&penum->strip_step.y, static_cast<std::uint32_t>(rx));

    // 23. Clip flags from the whole image's box.
    if (penum->clip_flags == 0) {
        // Rounds to a pixel boundary the way image edges are rounded, so the comparison is about
        // whole pixels: 300 becomes 256 and 385 becomes 512.
        auto r = [](std::int64_t v) { return static_cast<std::int64_t>((v + 127) & ~255ll); };
        const std::int64_t sx = penum->strip_step.x.value, sy = penum->strip_step.y.value;
        // The min and max with 0 let a flipped or rotated image, with negative extents, still give
        // an ordered box. The box starts at the first drawn sample but spans the whole image's
        // extents, so for a partial rectangle it is larger than the area drawn.
        const std::int64_t xmin = r(sx + std::min(0, y_extent.x) + std::min(0, x_extent.x));
        const std::int64_t xmax = r(sx + std::max(0, y_extent.x) + std::max(0, x_extent.x));
        const std::int64_t ymin = r(sy + std::min(0, y_extent.y) + std::min(0, x_extent.y));
        const std::int64_t ymax = r(sy + std::max(0, y_extent.y) + std::max(0, x_extent.y));
        const kq_fixed_rect& in = penum->inner_box;
        // One bit per side that may be crossed: 1 and 2 for low and high x, 4 and 8 for low and
        // high y. Zero means the image lies inside the inner box and needs no clip device.
        std::uint8_t f = 0;
        if (xmin < in.p.x) f |= 1;
        if (in.q.x <= xmax) f |= 2;
        if (ymin < in.p.y) f |= 4;
        if (in.q.y <= ymax) f |= 8;
        penum->clip_flags = f;
    }

    // 24.
    penum->next_y = 0;
    penum->consumed = kq_int_point{0, 0};

    // 25. Unpacker.
    bool interleaved = false;
    if (format == kq_image_format_chunky && spp > 1) {
        // Components with different Decode pairs, such as [0 1 0 1 1 0], need their own tables in
        // turn while a chunky row is unpacked. Planar rows hold one component each, so the
        // question does not arise there.
        for (int c = 1; c < spp; ++c)
            if (pim->Decode[2 * c] != pim->Decode[0] || pim->Decode[2 * c + 1] != pim->Decode[1])
                interleaved = true;
    }
    penum->unpack = kx_image_unpack_proc(interleaved ? 1 : 0, depth_class);
    if (!penum->unpack) return fail(kq_error_rangecheck);
    penum->pixel_step = penum->strip_step;

    // 26. Renderer.
    penum->render = nullptr;
    // The first class that returns a renderer wins, so the table runs in order of preference. The
    // classes see just the enumerator, which is why this waits until placement, clip flags and
    // unpacker are filled in. The clip and RasterOp devices do not exist yet at this point.
    for (int i = 0; i < class_count && !penum->render; ++i)
        if (classes[i]) penum->render = classes[i](penum);
    if (!penum->render) return fail(kq_error_rangecheck);

    // 27. Clipping device.
    if (penum->clip_flags != 0 && pcpath) {
        auto* cdev = static_cast<kx_device_clip*>(
            kq_alloc_struct(mem, &st_device_clip, "image clipper"));
        if (!cdev) return fail(kq_error_vmerror);
        kx_make_clip_device_in_heap(cdev, pcpath, dev, mem);
        penum->clip_device = cdev;
    }
    // 28. RasterOp device.
    if (penum->needs_rop) {
        kx_device_rop_texture* rdev = nullptr;
        const int code = kx_alloc_rop_texture_device(&rdev, mem, "image RasterOp");
        if (code < 0) return fail(code);
        kx_device_color texture;
        if (pdcolor)
            texture = *pdcolor;
        else
            set_nonclient_dev_color(&texture, 0);
        // Stacked on top of the clip device when there is one, so pixels are combined first and
        // the result is then clipped.
        kx_make_rop_texture_device(
            rdev, penum->clip_device ? static_cast<kx_device*>(penum->clip_device) : dev, lop,
            &texture);
        penum->rop_device = rdev;
    }
    return 0;
}

// ---- Masked fill -----------------------------------------------------------------

bool kx_image_is_fill_accumulator(const kx_device* dev) {
    // A device is recognised by its open procedure, which needs no type tag; a null device is
    // simply not an accumulator.
    return dev && dev->procs.open_device == accum_open_device;
}

// Chooses the device that the mask is to be drawn on. If *pcdev comes back equal to dev, the mask
// can be painted directly and kx_image_fill_masked_end must not be called. Otherwise it is an
// accumulator that the caller has to finish or discard.
int kx_image_fill_masked_start(kx_device* dev, const kx_device_color* pdc, const clip_path* pcpath,
                               kq_memory_t* memory, kx_device** pcdev) {
    // Shading colours and band-list pattern tiles cannot paint a mask
    // themselves: the mask's area is collected first.
    if ((kx_dc_is_pattern2_color(pdc) || kx_dc_is_pattern1_color_clist_based(pdc)) &&
        dev->procs.pattern_manage(dev, kx_no_bitmap_id, nullptr, 0) == 0) {
        auto* cdev = kq_alloc_struct_object<kx_device_cpath_accum>(memory, &st_device_cpath_accum,
                                                                    "kx_image_fill_masked_start");
        if (!cdev) return_error(kq_error_vmerror);
        kx_cpath_accum_begin(cdev, memory);
        // Bounds what is collected to the area that can show: the clip path's outer box, or the
        // whole device when there is no path.
        kq_fixed_rect cbox{};
        if (pcpath) {
            kx_cpath_outer_box(pcpath, &cbox);
        } else {
            cbox.q.x = int2fixed(dev->width);
            cbox.q.y = int2fixed(dev->height);
        }
        kx_cpath_accum_set_cbox(cdev, &cbox);
        cdev->width = dev->width;
        cdev->height = dev->height;
        // This hold is given up in kx_image_fill_masked_end, or in the error branch of
        // kx_image_fill_masked.
        kx_device_retain(cdev, true);
        *pcdev = cdev;
    } else {
        *pcdev = dev;
    }
    return 0;
}

int kx_image_fill_masked_end(kx_device* pcdev, kx_device* target, const kx_device_color* pdc) {
    // The cast is valid just for the accumulator made by kx_image_fill_masked_start. It is
    // released on success and failure alike, so the caller must not use it afterwards.
    auto* adev = static_cast<kx_device_cpath_accum*>(pcdev);
    clip_path cpath;
    int code = kx_cpath_init_local(&cpath, adev->memory);
    if (code >= 0) code = kx_cpath_accum_end(adev, &cpath);
    else kx_cpath_accum_discard(adev);
    // A shading's bounding box clips the collected area too.
    clip_path cpath_with_bbox;
    const clip_path* pcpath = &cpath;
    // May redirect pcpath to cpath_with_bbox; the comparison near the end uses this to decide
    // whether that second path has to be freed.
    if (code >= 0) code = kx_dc_pattern2_clip_with_bbox(pdc, target, &cpath_with_bbox, &pcpath);
    // An empty box means that no mask bit was set, so there is nothing to paint.
    if (code >= 0 && adev->bbox.p.x < adev->bbox.q.x) {
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, pcpath, target);
        const kq_int_rect& b = adev->bbox;
        // Fills the whole box but through a device clipped to the collected path, so the colour
        // appears just where the mask had bits.
        code = pdc->type->fill_rectangle(pdc, b.p.x, b.p.y, b.q.x - b.p.x, b.q.y - b.p.y, &cdev,
                                         kq_logical_operation{252}, nullptr);
    }
    if (pcpath != &cpath) kx_cpath_free(&cpath_with_bbox, "s_image_cleanup");
    kx_cpath_free(&cpath, "s_image_cleanup");
    kx_device_retain(adev, false);
    return code;
}

int kx_image_fill_masked(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdc, int depth, kq_logical_operation lop,
                         const clip_path* pcpath) {
    kx_device* cdev = nullptr;
    int code = kx_image_fill_masked_start(dev, pdc, pcpath, dev->memory, &cdev);
    if (code < 0) return code;
    // On an accumulator this call records the shape instead of painting it; the colour is applied
    // by kx_image_fill_masked_end.
    code = cdev->procs.fill_mask(cdev, data, data_x, raster, id, x, y, w, h, pdc, depth, lop,
                                 pcpath);
    if (code < 0) {
        if (cdev != dev) {
            // The unfinished path is dropped before the device that holds it is released.
            kx_cpath_accum_discard(static_cast<kx_device_cpath_accum*>(cdev));
            kx_device_retain(cdev, false);
        }
        return code;
    }
    if (cdev != dev) code = kx_image_fill_masked_end(cdev, dev, pdc);
    return code;
}

}  // namespace corvane
