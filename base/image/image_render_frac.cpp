// The renderer of 12- and 16-bit images.  Samples arrive as 16-bit values:
// fractions (0 .. 32760) for the pixel-by-pixel route, which maps every new
// sample combination to a device colour and merges neighbours that land on
// the same colour; raw 16-bit values for the route through the colour
// engine, which converts whole rows at two bytes per channel.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/color/cie.h"
#include "base/color/cmm_lcms.h"
#include "base/color/color_remap.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_color.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_runs.h"
#include "base/image/image_unpack.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// Size of the sample arrays in image_render_frac. kq_image_class_2_fracs turns away any image with
// more samples per pixel, and that check is what keeps the per-pixel copy inside them.
constexpr int max_pixel_samples = 16;

// i counts samples, not bytes. The copy through memcpy lets row have any alignment.
std::uint16_t sample_at(const std::uint8_t* row, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return v;
}

// The client value of a fraction sample through its component's Decode.
float decode_frac(const kx_component_map& map, std::uint16_t v) {
    return static_cast<float>(v) * map.decode_scale + map.decode_steps[0];
}

bool key_bounds_hold(const kx_image_enum* penum, const std::uint16_t* samples, int n) {
    return mask_color12_matches(samples, penum, n) != 0;
}

}  // namespace

// Returns 1 only when all n samples lie within their inclusive low and high bounds, stored in
// pairs. With bounds 800 and 1600, a sample of 1600 matches and 1601 does not.
int mask_color12_matches(const std::uint16_t* samples, const kx_image_enum* penum, int n) {
    for (int i = n - 1; i >= 0; --i) {
        const auto v = static_cast<std::int16_t>(samples[i]);
        const auto lo = static_cast<std::int32_t>(penum->color_key.values[2 * i]);
        const auto hi = static_cast<std::int32_t>(penum->color_key.values[2 * i + 1]);
        if (v < lo || v > hi) return 0;
    }
    return 1;
}

// Applies each component's Decode to a row and spreads the result over 0 .. 65535. The length
// comes from dst_end alone, so src must hold as many samples, and the span must be a whole number
// of them.
void image_decode_row16(const kx_image_enum* penum, const std::uint8_t* src, int spp, std::uint8_t* dst,
                        const std::uint8_t* dst_end) {
    const auto* range = static_cast<const kq_range*>(penum->cie_range);
    int c = 0;
    for (std::size_t i = 0; dst + 2 * i < dst_end; ++i, c = c + 1 == spp ? 0 : c + 1) {
        const kx_component_map& map = penum->maps[c];
        const float d0 = map.decode_steps[0], d1 = map.decode_steps[15];
        const std::uint16_t v = sample_at(src, i);
        std::uint16_t out = v;
        // With no range and a Decode of [0 1] the sample passes through untouched, free of float
        // rounding. Otherwise a Decode of [1 0] turns 0 into 65535 and 65535 into 0.
        if (range || d0 != 0.0f || d1 != 1.0f) {
            // Raw samples span 0 .. 65535.
            float d = static_cast<float>(v) / 65535.0f * (d1 - d0) + d0;
            // Places the decoded value within its component's range: 0 in a range of -100 .. 100
            // becomes 0.5, which is stored as 32767 after truncation.
            if (range) d = (d - range[c].rmin) / (range[c].rmax - range[c].rmin);
            d *= 65535.0f;
            // The negated test also sends a NaN to 0, such as the one from an empty range, since
            // converting it to an integer is undefined.
            out = d > 65535.0f ? 65535 : !(d > 0.0f) ? 0 : static_cast<std::uint16_t>(d);
        }
        std::memcpy(dst + 2 * i, &out, 2);
    }
}

// Returns 1 once the row is painted, 0 when h is 0, or a negative code with the pixel to resume
// from in consumed.
int image_render_frac(kx_image_enum* penum, const std::uint8_t* buffer, int data_x, std::uint32_t w,
                      int h, kx_device* dev) {
    if (h == 0) return 0;
    const int spp = penum->samples_per_pixel;
    const std::uint8_t* row = buffer + 2 * static_cast<std::size_t>(data_x);
    // w counts samples over all components, so 10 samples at 3 per pixel give 3 pixels and the odd
    // one is ignored.
    const std::uint32_t pixels = w / static_cast<std::uint32_t>(spp);
    const kq_imager_state* pis = penum->imager_state;
    const kx_color_map_procs* cmap = pis ? kx_get_cmap_procs(pis, dev) : nullptr;
    const bool direct = penum->device_color && cmap;
    kq_imager_state* mpis = image_state_of(penum);
    const kq_color_space* pcs = penum->color_space;
    kq_client_color cc{};
    if (pcs->type->init_color) pcs->type->init_color(&cc, pcs);
    // One slot holds the colour of the pending run, the other receives the newly mapped one.
    // Swapping the pointers starts a run without copying a colour.
    kx_device_color slots[2];
    set_nonclient_dev_color(&slots[0], kx_no_color_index);
    set_nonclient_dev_color(&slots[1], kx_no_color_index);
    kx_device_color* current = &slots[0];
    kx_device_color* next = &slots[1];
    const auto lop = static_cast<kq_logical_operation>(penum->raster_op);
    kx_fixed_stepper xs = penum->pixel_step.x, ys = penum->pixel_step.y;
    kq_fixed_point start{xs.value, ys.value};
    int start_x = image_snapr(start.x);
    const kq_fixed_point row_vector{penum->row_step.x.value - penum->current_origin.x,
                                    penum->row_step.y.value - penum->current_origin.y};
    std::uint16_t run[max_pixel_samples] = {};
    std::uint16_t pixel[max_pixel_samples] = {};
    // The complement differs from the first sample whatever its value, so the first pixel is sure
    // to be mapped. A run left all zero would match a first pixel of zeros and skip its mapping.
    if (pixels) run[0] = static_cast<std::uint16_t>(~sample_at(row, 0));
    std::uint32_t run_index = 0;

    // Paints the run that ends at the current point with the current slot.
    auto paint = [&](kq_fixed_point at) -> int {
        if (penum->orientation == kx_image_portrait) {
            const int end = image_snapr(at.x);
            int lo = start_x, hi = end;
            if (hi < lo) std::swap(lo, hi);
            // A run whose two edges round to the same pixel edge draws nothing. Neighbouring runs
            // round their shared point alike, so they leave no gap and no overlap.
            if (hi == lo || !color_is_set(current)) return 0;
            return current->type->fill_rectangle(current, lo, penum->row_y, hi - lo, penum->row_h, dev, lop,
                                                 nullptr);
        }
        // The first pixel's paint call ends where the row starts, so it has nothing to draw.
        if ((at.x == start.x && at.y == start.y) || !color_is_set(current)) return 0;
        return dev->procs.fill_parallelogram(dev, start.x, start.y, at.x - start.x, at.y - start.y,
                                             row_vector.x, row_vector.y, current, lop);
    };

    for (std::uint32_t i = 0; i < pixels; ++i) {
        const kq_fixed_point at{xs.value, ys.value};
        for (int c = 0; c < spp; ++c) pixel[c] = sample_at(row, static_cast<std::size_t>(i) * spp + c);
        // Repeated samples skip the colour mapping, but both steppers must still advance or later
        // runs would be misplaced.
        if (std::memcmp(pixel, run, sizeof(std::uint16_t) * static_cast<std::size_t>(spp)) == 0) {
            kx_stepper_step(&xs);
            kx_stepper_step(&ys);
            continue;
        }
        int remap = 0;
        // The key is tested on the undecoded fractions, the units into which
        // kq_image_class_2_fracs has converted the bounds.
        if (penum->color_key_active && key_bounds_hold(penum, pixel, spp)) {
            next->type = kx_dc_type_null;
        } else if (direct && spp == 3) {
            cmap->map_rgb(static_cast<frac>(pixel[0]), static_cast<frac>(pixel[1]), static_cast<frac>(pixel[2]),
                          next, pis, dev, 1);
        } else if (direct && spp == 4) {
            cmap->map_cmyk(static_cast<frac>(pixel[0]), static_cast<frac>(pixel[1]), static_cast<frac>(pixel[2]),
                           static_cast<frac>(pixel[3]), next, pis, dev, 1);
        } else if (direct && spp == 1) {
            const auto v = static_cast<frac>(pixel[0]);
            cmap->map_rgb(v, v, v, next, pis, dev, 1);
        } else {
            for (int c = 0; c < spp && c < kq_client_color_max_components; ++c)
                cc.paint.values[c] = decode_frac(penum->maps[c], pixel[c]);
            remap = pis && pcs->type->remap_color
                        ? pcs->type->remap_color(&cc, pcs, next, mpis, dev, 1)
                        : image_remap_client_color(cc.paint.values, pcs, next, pis, dev);
        }
        // Different samples with the same device colour extend the run. Its start and run_index
        // stay, and only the samples to compare with change.
        if (remap >= 0 && kx_device_color_equal(next, current)) {
            std::memcpy(run, pixel, sizeof run);
            kx_stepper_step(&xs);
            kx_stepper_step(&ys);
            continue;
        }
        const int code = paint(at);
        if (code < 0 || remap < 0) {
            // A failed fill leaves the whole run undone, while a failed remap comes after that run
            // was painted. For a run begun at pixel 4 and a change at pixel 9, x is 4 or 9
            // respectively.
            penum->consumed = kq_int_point{static_cast<int>(code < 0 ? run_index : i), 0};
            return code < 0 ? code : remap;
        }
        std::swap(current, next);
        start = at;
        start_x = image_snapr(at.x);
        std::memcpy(run, pixel, sizeof run);
        run_index = i;
        kx_stepper_step(&xs);
        kx_stepper_step(&ys);
    }
    // No later colour change paints the last run, so it is done here, with the steppers now at the
    // end of the row.
    const int code = paint(kq_fixed_point{xs.value, ys.value});
    if (code < 0) {
        penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
        return code;
    }
    return 1;
}

int image_render_icc16(kx_image_enum* penum, const std::uint8_t* buffer, int data_x, std::uint32_t w,
                       int h, kx_device* dev) {
    if (h == 0) return 0;
    auto* link = static_cast<kqiccmanage_link*>(penum->icc_link);
    // The link must have been made when this renderer was chosen; there is no fallback to the
    // pixel route here.
    if (!link)
        return kq_throw_imp("image_render_icc16", "base/kxi12bit", 594, 1, -1, "%s",
                            "ICC Link not created during image render icc16");
    return image_render_row_through_link(penum, link, buffer + 2 * static_cast<std::size_t>(data_x), w, 2, dev,
                                         "image_render_icc16");
}

// Chooses the renderer, or returns null to decline the image. Call it once per image: it rescales
// the key bounds in place, and a second call would scale them again.
kx_image_render_proc kq_image_class_2_fracs(kx_image_enum* penum) {
    if (penum->bps <= 8) return nullptr;
    const int spp = penum->samples_per_pixel;
    if (spp < 1 || spp > max_pixel_samples) return nullptr;
    // Key bounds in the units of the unpacked samples.
    if (penum->color_key_active) {
        for (int i = 0; i < 2 * spp; ++i) {
            std::uint32_t& v = penum->color_key.values[i];
            // Both depths end at the same top: 4095 * 8 is 32760, and 65535 gives (32760 * 65536)
            // >> 16, also 32760.
            v = penum->bps == 12 ? v * 8 : static_cast<std::uint32_t>((32760ull * (v + 1ull)) >> 16);
        }
    }
    const kq_color_space* pcs = penum->color_space;
    if (!pcs) return nullptr;
    const int index = pcs->type->index;
    // A colour key needs the sample-by-sample test of image_render_frac, and its bounds are now in
    // fractions, which raw 16-bit samples would not fit.
    if ((index == kq_color_space_index_DeviceN && !pcs->icc_profile) || penum->color_key_active ||
        penum->bps != 16 || index == kq_color_space_index_DevicePixel)
        return image_render_frac;
    // Raw 16-bit samples decode on the way unless every Decode pair is [0 1].
    bool need_decode = false;
    for (int c = 0; c < spp; ++c)
        need_decode = need_decode || penum->maps[c].decode_steps[0] != 0.0f || penum->maps[c].decode_steps[15] != 1.0f;
    if (!image_color_link_setup(penum, need_decode)) return image_render_frac;
    // Switched only after the link setup succeeds, because image_render_frac, the fallback above,
    // still needs samples unpacked as fractions.
    penum->unpack = sample_unpackicc_16_proc;
    return image_render_icc16;
}

}  // namespace corvane
