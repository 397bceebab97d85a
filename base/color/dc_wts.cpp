// The well-tempered device colour: per-component levels painted through the
// components' well-tempered screens.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/halftone.h"
#include "base/color/wts.h"
#include "base/device/device.h"

namespace corvane {
namespace {

// Paints and keeps a device colour that has one level per component, each drawn through that
// component's screen. Its data is a kx_dc_wts copied bytewise in and out of the union of
// kx_device_color. A rectangle fill has wts_draw make a 1-bit tile per component: one component
// goes straight to copy_mono, two to four are merged into 4-bit pixels for copy_color. Masked
// fills reach the same code run by run through kx_dc_default_fill_masked.
const kq_struct_type_t st_dc_wts = kq_make_struct_type<kx_device_color>("dc_wts");

// Null when component k has no screen, which the fill turns into -1. The halftone's single order
// stands in for component 0 only.
wts_screen* component_screen(const kx_device_halftone* ht, int k) {
    if (!ht) return nullptr;
    if (ht->components && static_cast<std::uint32_t>(k) < ht->num_comp)
        return static_cast<wts_screen*>(ht->components[k].corder.wts_screen);
    return k == 0 ? static_cast<wts_screen*>(ht->order.wts_screen) : nullptr;
}

// The memcpy calls below write whole objects over these unions, so a kx_dc_wts that outgrows them
// must stop the build instead of overwriting the fields behind.
static_assert(sizeof(kx_dc_wts) <= sizeof(kx_device_color{}.colors));
static_assert(sizeof(kx_dc_wts{}.levels) <= sizeof(kx_device_color_saved{}.colors));
static_assert(std::is_trivially_copyable_v<kx_dc_wts>);

}  // namespace

// The type is not checked here, so the colour must already be of this kind.
kx_dc_wts kx_dc_wts_get(const kx_device_color* pdc) {
    kx_dc_wts d;
    std::memcpy(&d, &pdc->colors, sizeof d);
    return d;
}

// Type and data change, but the phase keeps its old value; the caller has to set the one the fill
// will use.
void kx_dc_wts_set(kx_device_color* pdc, const kx_dc_wts& data) {
    pdc->type = &kx_dc_type_data_wts;
    std::memcpy(&pdc->colors, &data, sizeof data);
}

void kx_dc_wts_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    psdc->type = pdc->type;
    const kx_dc_wts d = kx_dc_wts_get(pdc);
    // Only the levels are kept; halftone, component count and plane vector are not part of the
    // saved form.
    std::memcpy(&psdc->colors, d.levels, sizeof d.levels);
    psdc->phase = pdc->phase;
}

const kx_device_halftone* kx_dc_wts_get_dev_halftone(const kx_device_color* pdc) { return kx_dc_wts_get(pdc).w_ht; }

int kx_dc_wts_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

int kx_dc_wts_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                             kq_logical_operation lop, const kx_rop_source* source) {
    if (w <= 0 || h <= 0) return 0;
    if (dev->color_info.depth > 1) lop &= ~lop_T_transparent;
    if (source || (lop & 0x233) != 0x30) return 0;
    const kx_dc_wts c = kx_dc_wts_get(pdc);
    const int n = c.num_components;
    // Screen positions are relative to the phase: with phase.x 3, a fill at x 10 starts at screen
    // column 7, so neighbouring rectangles continue one pattern.
    const int px = x - pdc->phase.x, py = y - pdc->phase.y;
    if (n == 1) {
        wts_screen* ws = component_screen(c.w_ht, 0);
        if (!ws) return -1;
        const int raster = ((w + 31) & ~31) / 8;
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(raster) * h);
        if (wts_draw(ws, c.levels[0], tile.data(), raster, px, py, w, h) < 0) return -1;
        const kx_color_index zero = dev->color_info.separable_and_linear == kx_cinfo_sep_lin ? 0 : c.plane_vector[1];
        return dev->procs.copy_mono(dev, tile.data(), 0, raster, kx_no_bitmap_id, x, y, w, h, zero, c.plane_vector[0]);
    }
    if (n > 4) return -1;
    const int mono_raster = ((w + 31) & ~31) / 8;
    // Two pixels to a byte, padded to a multiple of eight pixels: w 9 gives 16 pixels, 8 bytes.
    const int raster = ((w + 7) & ~7) / 2;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(raster) * h, 0);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(mono_raster) * h);
    for (int k = 0; k < n; ++k) {
        wts_screen* ws = component_screen(c.w_ht, k);
        if (!ws) return -1;
        if (wts_draw(ws, c.levels[k], tile.data(), mono_raster, px, py, w, h) < 0) return -1;
        const auto nib = static_cast<std::uint8_t>(c.plane_vector[k] & 0xf);
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* src = tile.data() + static_cast<std::size_t>(r) * mono_raster;
            std::uint8_t* dst = out.data() + static_cast<std::size_t>(r) * raster;
            // Mask bits run from the high bit, and even pixels take the high nibble: pixel 5 tests
            // bit 2 of byte 0 and lands in the low nibble of dst[2]. The OR merges components, so
            // 8 and 2 on one pixel give 0xA.
            for (int i = 0; i < w; ++i)
                if ((src[i >> 3] >> (7 - (i & 7))) & 1) dst[i >> 1] |= static_cast<std::uint8_t>((i & 1) ? nib : nib << 4);
        }
    }
    return dev->procs.copy_color(dev, out.data(), 0, raster, kx_no_bitmap_id, x, y, w, h);
}

bool kx_dc_wts_equal(const kx_device_color* a, const kx_device_color* b) {
    if (a->type != b->type || a->phase.x != b->phase.x || a->phase.y != b->phase.y) return false;
    const kx_dc_wts p = kx_dc_wts_get(a), q = kx_dc_wts_get(b);
    if (p.num_components != q.num_components) return false;
    const std::size_t n = std::min<std::size_t>(p.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
    return std::memcmp(p.levels, q.levels, n * sizeof p.levels[0]) == 0;
}

// A well-tempered colour does not travel in a band list as a colour.
int kx_dc_wts_write(const kx_device_color*, const kx_device_color_saved*, const kx_device*, std::int64_t,
                    std::uint8_t*, std::uint32_t*) {
    return -1;
}
int kx_dc_wts_read(kx_device_color*, const kq_imager_state*, const kx_device_color*, const kx_device*,
                   std::int64_t, const std::uint8_t*, std::uint32_t, kq_memory_t*) {
    return -1;
}

int kx_dc_wts_get_nonzero_comps(const kx_device_color* pdc, const kx_device*, kx_color_index* pcomp_bits) {
    const kx_dc_wts c = kx_dc_wts_get(pdc);
    kx_color_index bits = 0;
    for (int i = 0; i < c.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
        if (c.levels[i]) bits |= kx_color_index{1} << i;
    *pcomp_bits = bits;
    return 0;
}

// The header's extern declaration gives this const object external linkage, which the weak
// reference there needs to find it.
const kx_device_color_type kx_dc_type_data_wts = {
    .stype = &st_dc_wts,
    .save_dc = kx_dc_wts_save_dc,
    .get_dev_halftone = kx_dc_wts_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = kx_dc_wts_load,
    .fill_rectangle = kx_dc_wts_fill_rectangle,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = kx_dc_wts_equal,
    .write = kx_dc_wts_write,
    .read = kx_dc_wts_read,
    .get_nonzero_comps = kx_dc_wts_get_nonzero_comps,
};

}  // namespace corvane
