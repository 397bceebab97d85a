// Rendering device components into halftone levels; the coloured halftone
// device colour, its painters and its band-list form.
#include "base/color/ht_render.h"

#include <bit>
#include <cstring>

#include "base/color/halftone.h"
#include "base/color/ht_cache.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {

// ---- Level values -----------------------------------------------------------------

namespace {
// Turns device colour fractions into a base level and a halftone level per component, then paints
// and serializes the result. Rendering settles on a pure colour, a binary halftone when one plane
// lies between levels, or a coloured halftone when several do; well-tempered screens keep the
// fractions instead. Filling a coloured halftone first gathers a tile per plane and the colours
// for their bits, then paints a whole repeat or successive chunks into a stack buffer for the
// device. The band-list form leaves out the halftone and phase, which the reader takes from the
// imager state, so that state must be set up first.
const std::uint16_t q0[] = {0};
const std::uint16_t q1[] = {0, 65535};
const std::uint16_t q2[] = {0, 32768, 65535};
const std::uint16_t q3[] = {0, 21845, 43690, 65535};
const std::uint16_t q4[] = {0, 16384, 32768, 49151, 65535};
const std::uint16_t q5[] = {0, 13107, 26214, 39321, 52428, 65535};
const std::uint16_t q6[] = {0, 10923, 21845, 32768, 43690, 54613, 65535};
const std::uint16_t q7[] = {0, 9362, 18724, 28086, 37449, 46811, 56173, 65535};
}  // namespace

// Indexed by the largest level m, then by the level k. The entries equal k * 65535 / m rounded to
// nearest, halves upward, so they agree with the formula used for larger m.
const std::uint16_t* const fc_color_quo[8] = {q0, q1, q2, q3, q4, q5, q6, q7};

// Scales level k of 0..m to 0..65535. A k above m is clamped, which lets callers ask for base + 1
// without checking that the base is already the top level.
kx_color_value kx_ht_level_value(std::uint32_t k, std::uint32_t m) {
    if (m == 0) return 0;
    if (k > m) k = m;
    if (m <= 7) return fc_color_quo[m][k];
    // Adding m before dividing by 2m rounds to nearest: k = 4, m = 8 gives (524280 + 8) / 16 =
    // 32768. The 64-bit product keeps a large k from overflowing.
    return static_cast<kx_color_value>((std::uint64_t{k} * 131070 + m) / (2 * std::uint64_t{m}));
}

namespace {

constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;

// Bounds the count to the fixed per-component arrays used throughout, so loops up to n stay inside
// them.
int device_comps(const kx_device* dev) {
    const int n = dev->color_info.num_components;
    return n < 0 ? 0 : n > max_comps ? max_comps : n;
}

// The largest level of component i when fractions are rendered.
std::uint32_t render_max(const kx_device* dev, int i) {
    const kx_device_color_info& ci = dev->color_info;
    // The gray component has its own number of levels. A count of 2 gives a largest level of 1,
    // and a count of 0 gives 0 rather than wrapping around.
    const std::uint32_t count = ci.gray_index == i ? ci.dither_grays : ci.dither_colors;
    return count ? count - 1 : 0;
}

// The order of component i (the default order when there are no components).
kx_ht_order* order_of(const kx_device_halftone* ht, int i) {
    if (!ht) return nullptr;
    // The const is cast away because fetching a tile updates the cache that hangs off the order.
    auto* h = const_cast<kx_device_halftone*>(ht);
    if (h->components && static_cast<std::uint32_t>(i) < h->num_comp) return &h->components[i].corder;
    return &h->order;
}

int popcount64(kx_color_index v) { return std::popcount(static_cast<std::uint64_t>(v)); }

}  // namespace

// ---- Rendering fractions -------------------------------------------------------------

int kx_render_device_DeviceN(const frac* pcolor, kx_device_color* pdevc, kx_device* dev,
                             const kx_device_halftone* pdht, const kq_int_point* ht_phase) {
    const int n = device_comps(dev);
    if (pdht && pdht->components && pdht->num_comp > 0 && pdht->components[0].corder.wts_screen) {
        // Well-tempered screens: the levels are the fractions themselves.
        kx_dc_wts w{};
        // The colour keeps a pointer to the halftone, not a copy, so pdht must outlive it.
        w.w_ht = pdht;
        w.num_components = static_cast<std::uint16_t>(n);
        for (int i = 0; i < n; ++i) {
            frac f = pcolor[i];
            if (f < 0) f = 0;
            if (f > frac_1) f = frac_1;
            w.levels[i] = static_cast<std::uint16_t>(f);
        }
        kx_color_value cv[max_comps] = {};
        // This colour of all zeros stays in slot 1 only when there are fewer than two components;
        // otherwise the loop below overwrites it.
        if (dev->color_info.separable_and_linear != kx_cinfo_sep_lin) w.plane_vector[1] = dev->procs.encode_color(dev, cv);
        // Encodes each of the first four components at full strength with the others at zero, one
        // colour per plane.
        for (int i = 0; i < n && i < 4; ++i) {
            cv[i] = 65535;
            w.plane_vector[i] = dev->procs.encode_color(dev, cv);
            cv[i] = 0;
        }
        kx_dc_wts_set(pdevc, w);
        // The screens start at the screen phase.
        pdevc->phase = ht_phase ? *ht_phase : kq_int_point{0, 0};
        return 0;
    }
    std::uint8_t base[max_comps] = {};
    std::uint32_t level[max_comps] = {};
    bool halftoned = false;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t m = render_max(dev, i);
        const kx_ht_order* o = order_of(pdht, i);
        // Without an order there is a single level, so the remainder below is 0 and the component
        // is never halftoned. That is also why pdht cannot be null once halftoned is set.
        const std::uint32_t L = o && o->num_levels ? o->num_levels : 1;
        frac f = pcolor[i];
        if (f < 0) f = 0;
        if (f > frac_1) f = frac_1;
        // Splits the range into m * L steps; the quotient by L is the base level and the remainder
        // the halftone level. With m = 1 and L = 16, f = 16380 gives q = 8, so base 0 and level 8,
        // while f = 32760 gives q = 16, so base 1 and level 0.
        const std::uint64_t q = (std::uint64_t{m} * L + 1) * static_cast<std::uint64_t>(f) / 32761;
        std::uint64_t b = q / L;
        if (b > 255) b = 255;
        base[i] = static_cast<std::uint8_t>(b);
        level[i] = static_cast<std::uint32_t>(q % L);
        // With more than 31 device levels the remainder alone does not call for halftoning. If no
        // other component does, the colour becomes pure at the base levels.
        if (m <= 30 && level[i] != 0) halftoned = true;
    }
    if (halftoned) {
        pdevc->type = kx_dc_type_ht_colored;
        kx_dc_colored& c = pdevc->colors.colored;
        c.c_ht = pdht;
        c.num_components = static_cast<std::uint16_t>(n);
        c.alpha = 65535;
        c.plane_mask = 0;
        for (int i = 0; i < n; ++i) {
            c.c_base[i] = base[i];
            c.c_level[i] = level[i];
            // Keeps the rule that bit i of plane_mask is set exactly when level i is not zero;
            // reducing, painting and comparing rely on it.
            if (level[i]) c.plane_mask |= kx_color_index{1} << i;
        }
        const kq_int_point phase = ht_phase ? *ht_phase : kq_int_point{0, 0};
        const int lw = pdht->lcm_width ? static_cast<int>(pdht->lcm_width) : 1;
        const int lh = pdht->lcm_height ? static_cast<int>(pdht->lcm_height) : 1;
        // Painting adds this phase to the device position, so it holds the negated screen phase.
        // The pixel at the screen phase then falls on column 0 of the repeat.
        pdevc->phase.x = imod(-phase.x, lw);
        pdevc->phase.y = imod(-phase.y, lh);
        // At least one plane is set here, so this means exactly one. Two colours are then enough
        // and the cheaper binary halftone serves.
        if (popcount64(c.plane_mask) <= 1) return kx_devn_reduce_colored_halftone(pdevc, dev);
        return 1;
    }
    kx_color_value cv[max_comps] = {};
    for (int i = 0; i < n; ++i) cv[i] = kx_ht_level_value(base[i], render_max(dev, i));
    const kx_color_index color = dev->procs.encode_color(dev, cv);
    // A device that refuses its own levels cannot show the colour at all.
    if (color == kx_no_color_index) return kq_error_rangecheck;
    color_set_pure(pdevc, color);
    return 0;
}

// Returns 0 for a pure colour and 1 for a binary halftone. It handles at most one halftoned plane:
// with more, only the lowest set bit of plane_mask would be looked at.
int kx_devn_reduce_colored_halftone(kx_device_color* pdc, kx_device* dev) {
    // Taken by value because the setters below overwrite the same colour record.
    const kx_dc_colored c = pdc->colors.colored;
    const int n = c.num_components < device_comps(dev) ? c.num_components : device_comps(dev);
    kx_color_value cv[max_comps] = {};
    for (int i = 0; i < n; ++i) cv[i] = kx_ht_level_value(c.c_base[i], render_max(dev, i));
    const kx_color_index c0 = dev->procs.encode_color(dev, cv);
    if (c.plane_mask == 0) {
        color_set_pure(pdc, c0);
        return 0;
    }
    const int i = std::countr_zero(static_cast<std::uint64_t>(c.plane_mask));
    if (i >= n) return kq_error_rangecheck;
    cv[i] = kx_ht_level_value(c.c_base[i] + 1u, render_max(dev, i));
    const kx_color_index c1 = dev->procs.encode_color(dev, cv);
    const kx_ht_order* o = order_of(c.c_ht, i);
    // -1 names the default order, matching the order that order_of falls back to.
    const int comp = c.c_ht && c.c_ht->components && static_cast<std::uint32_t>(i) < c.c_ht->num_comp ? i : -1;
    const kq_int_point phase = pdc->phase;
    if (dev->color_info.polarity == kx_cinfo_polarity_subtractive) {
        // For subtractive devices the colours trade places and the level is complemented, as in
        // make_setup. Level 5 of 16 becomes 11 with the lighter colour second, so the share of ink
        // stays the same.
        const int lv = o ? static_cast<int>(o->num_levels - c.c_level[i]) : 0;
        color_set_binary_halftone_component(pdc, c.c_ht, c1, c0, lv, comp);
    } else {
        color_set_binary_halftone_component(pdc, c.c_ht, c0, c1, static_cast<int>(c.c_level[i]), comp);
    }
    // The phase was saved before the setter ran and is put back, so the reduced colour lines up as
    // the coloured one did.
    pdc->phase = phase;
    return 1;
}

// ---- Painting ------------------------------------------------------------------------

namespace {

// How a pixel's colour comes from its plane bits: by looking up the combination, by joining one
// colour per component, or by writing the bits directly as a CMYK nibble.
enum class paint_mode { le_4, gt_4, cmyk_1bit };

// Everything paint needs for one fill. The tiles point into the order caches and are not owned.
// Only the table belonging to the mode is filled in; the others stay uninitialized.
struct ht_setup {
    paint_mode mode;
    int n;
    const kx_strip_bitmap* tiles[max_comps];   // none for constant planes
    kx_color_index combined[16];               // at most four: colour of each plane-bit combination
    kx_color_index per_comp[2 * max_comps];    // more than four: colour 2i and 2i + 1
    std::uint32_t cmyk_on;                     // 1-bit CMYK: nibble bits of constant-on components
    kx_color_index plane_mask;
};

const kx_strip_bitmap* tile_of(const kx_device_halftone* ht, int i, int lv) {
    kx_ht_order* o = order_of(ht, i);
    if (!o || !o->cache) return nullptr;
    kx_ht_cache* cache = o->cache;
    // A cache whose bitmap pointer differs was set up for another order, and its tiles would show
    // the wrong pattern, so it is set up again for this one first.
    if (cache->order.bit_data != o->bit_data) kx_ht_init_cache(o->data_memory, cache, o);
    kx_ht_tile* t = cache->render_ht(cache, lv);
    return t ? &t->tiles : nullptr;
}

// Fetches the tile and the two colour values of every halftoned plane, then encodes the colours
// for the chosen mode. A negative result leaves the setup partly filled and unfit for painting.
int make_setup(const kx_device_color* pdc, kx_device* dev, ht_setup* s) {
    const kx_dc_colored& c = pdc->colors.colored;
    const int n = c.num_components < device_comps(dev) ? c.num_components : device_comps(dev);
    const kx_device_color_info& ci = dev->color_info;
    const std::uint32_t m = ci.dither_colors ? ci.dither_colors - 1 : 0;
    const bool subtractive = ci.polarity == kx_cinfo_polarity_subtractive;
    s->n = n;
    s->plane_mask = c.plane_mask;
    // With the default encoder and one bit for each of four components, the pixel can be built
    // without calling the device.
    if (dev->procs.encode_color == kx_default_encode_color && ci.depth == 4 && n == 4)
        s->mode = paint_mode::cmyk_1bit;
    else
        s->mode = n <= 4 ? paint_mode::le_4 : paint_mode::gt_4;
    if (s->mode == paint_mode::le_4 && (c.plane_mask >> 4) != 0) s->mode = paint_mode::gt_4;
    kx_color_value v[max_comps][2] = {};
    s->cmyk_on = 0;
    for (int i = 0; i < n; ++i) {
        s->tiles[i] = nullptr;
        const std::uint32_t lv = c.c_level[i];
        const kx_color_value vb = kx_ht_level_value(c.c_base[i], m);
        if (lv == 0) {
            // A constant plane gets the same value for both bits, and its null tile reads as bit
            // 0.
            v[i][0] = v[i][1] = vb;
            // Component 0 is the high bit of the nibble: i = 0 gives 8 and i = 3 gives 1.
            if (s->mode == paint_mode::cmyk_1bit && c.c_base[i] != 0) s->cmyk_on |= 8u >> i;
            continue;
        }
        const kx_color_value vn = kx_ht_level_value(c.c_base[i] + 1u, m);
        const kx_ht_order* o = order_of(c.c_ht, i);
        // Levels run below num_levels. Rendering ensures this through its remainder, but levels
        // read from the band list are first compared with the order here.
        if (!o || lv >= o->num_levels) return kq_error_rangecheck;
        const bool down = subtractive || s->mode == paint_mode::cmyk_1bit;
        // Where ink is painted on clear bits, the tile is taken at the complement. Level 5 of 16
        // uses the tile for 11, leaving the clear bits to stand for level 5.
        s->tiles[i] = tile_of(c.c_ht, i, static_cast<int>(down ? o->num_levels - lv : lv));
        if (!s->tiles[i]) return kq_error_Fatal;
        // Index 0 is the colour for a clear tile bit and index 1 for a set one. Subtractive
        // devices therefore take the next level up on clear bits.
        v[i][0] = subtractive ? vn : vb;
        v[i][1] = subtractive ? vb : vn;
    }
    if (s->mode == paint_mode::cmyk_1bit) return 0;
    kx_color_value cv[max_comps];
    if (s->mode == paint_mode::le_4) {
        for (int k = 0; k < (1 << n); ++k) {
            // Bit i of k is the tile bit of plane i, in the order paint assembles it. For n = 3, k
            // = 5 takes the set-bit values of planes 0 and 2 and the clear-bit value of plane 1.
            for (int i = 0; i < n; ++i) cv[i] = v[i][(k >> i) & 1];
            s->combined[k] = n == 3 && c.alpha != 65535 && dev->procs.map_rgb_alpha_color
                                 ? dev->procs.map_rgb_alpha_color(dev, cv[0], cv[1], cv[2], c.alpha)
                                 : dev->procs.encode_color(dev, cv);
        }
        return 0;
    }
    // Each component is encoded alone with the others at zero and paint ORs the results, so this
    // mode depends on the device keeping components in separate bits.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) cv[j] = 0;
        cv[i] = v[i][0];
        s->per_comp[2 * i] = dev->procs.encode_color(dev, cv);
        cv[i] = v[i][1];
        s->per_comp[2 * i + 1] = dev->procs.encode_color(dev, cv);
    }
    return 0;
}

// The bit of a tile at painting position (X, Y); each band of tile rows is
// moved along by the tile's shift.
inline int tile_bit(const kx_strip_bitmap* t, std::int64_t X, std::int64_t Y) {
    const std::int64_t h = t->size.y, w = t->size.x;
    std::int64_t band = Y / h, yy = Y % h;
    // Division truncates toward zero, so negative positions need moving into range. For h = 4, Y =
    // -1 becomes row 3 of band -1, not row -1 of band 0.
    if (yy < 0) {
        yy += h;
        --band;
    }
    std::int64_t xx = (X + std::int64_t{t->shift} * band) % w;
    if (xx < 0) xx += w;
    // Tile bits are stored with the leftmost pixel in the high bit of each byte.
    return (t->data[static_cast<std::size_t>(yy) * t->raster + static_cast<std::size_t>(xx >> 3)] >> (7 - (xx & 7))) & 1;
}

inline void store_pixel(std::uint8_t* row, int x, int depth, kx_color_index color) {
    switch (depth) {
    case 1:
    case 2:
    case 4: {
        const int bit = x * depth;
        // Pixels fill a byte from the high end. At depth 2, x = 5 starts at bit 10, so it lies in
        // byte 1 with a shift of 4 and mask 0x30; the neighbouring pixels are kept.
        const int sh = 8 - depth - (bit & 7);
        const auto mask = static_cast<std::uint8_t>(((1u << depth) - 1) << sh);
        row[bit >> 3] = static_cast<std::uint8_t>((row[bit >> 3] & ~mask) | ((color << sh) & mask));
        break;
    }
    case 8:
    case 16:
    case 24:
    case 32: {
        const int bytes = depth / 8;
        std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
        // The most significant byte goes first: at depth 16, 0x1234 is stored as 0x12, 0x34.
        for (int b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(color >> (8 * (bytes - 1 - b)));
        break;
    }
    default: break;   // deeper devices never get halftone colours
    }
}

// Paints w x h pixels into buf (rows of `raster` bytes) for painting
// position (px, py) of the top left pixel.
void paint(const ht_setup& s, std::uint8_t* buf, std::uint32_t raster, int w, int h, int depth, std::int64_t px,
           std::int64_t py) {
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = buf + static_cast<std::size_t>(y) * raster;
        const std::int64_t Y = py + y;
        for (int x = 0; x < w; ++x) {
            const std::int64_t X = px + x;
            kx_color_index color = 0;
            if (s.mode == paint_mode::le_4) {
                int k = 0;
                for (int i = 0; i < s.n; ++i)
                    if (s.tiles[i]) k |= tile_bit(s.tiles[i], X, Y) << i;
                color = s.combined[k];
            } else if (s.mode == paint_mode::cmyk_1bit) {
                // Starts from the components that are on everywhere and adds those whose tile bit
                // is clear, since make_setup took these tiles at the complemented level.
                std::uint32_t nib = s.cmyk_on;
                for (int i = 0; i < 4; ++i)
                    if (s.tiles[i] && !tile_bit(s.tiles[i], X, Y)) nib |= 8u >> i;
                color = nib;
            } else {
                for (int i = 0; i < s.n; ++i)
                    color |= s.per_comp[2 * i + (s.tiles[i] ? tile_bit(s.tiles[i], X, Y) : 0)];
            }
            store_pixel(row, x, depth, color);
        }
    }
}

constexpr std::uint32_t buffer_size = 2048;

// Rounds rows up to whole groups of eight bytes: 10 pixels of 24 bits are 240 bits, which take 32
// bytes.
std::uint32_t row_bytes(int depth, int w) {
    return static_cast<std::uint32_t>((std::uint64_t{static_cast<std::uint32_t>(depth)} * static_cast<std::uint32_t>(w) + 63) / 64 * 8);
}

// Cuts the rectangle to the device, or returns false with it untouched when nothing is left. For x
// = -5 and w = 20, x becomes 0 and w 15. The far edges are summed in 64 bits so that they cannot
// overflow.
bool clip_to_device(const kx_device* dev, int* x, int* y, int* w, int* h) {
    int x0 = *x < 0 ? 0 : *x, y0 = *y < 0 ? 0 : *y;
    std::int64_t x1 = std::int64_t{*x} + *w, y1 = std::int64_t{*y} + *h;
    if (x1 > dev->width) x1 = dev->width;
    if (y1 > dev->height) y1 = dev->height;
    if (x1 <= x0 || y1 <= y0) return false;
    *x = x0;
    *y = y0;
    *w = static_cast<int>(x1 - x0);
    *h = static_cast<int>(y1 - y0);
    return true;
}

}  // namespace

int kx_dc_ht_colored_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                                    kq_logical_operation lop, const kx_rop_source* source) {
    if (w <= 0 || h <= 0) return 0;
    if ((w > 15 || h > 15) && !clip_to_device(dev, &x, &y, &w, &h)) return 0;
    // Cleared up front, so this bit neither rules out copy mode nor reaches strip_copy_rop.
    lop &= ~kq_logical_operation{0x200};
    const bool copy_mode = !source && (lop & 0x233) == 0x30;
    ht_setup s;
    int code = make_setup(pdc, dev, &s);
    if (code < 0) return code;
    const int depth = dev->color_info.depth;
    alignas(8) std::uint8_t buf[buffer_size];
    kx_rop_source no_source;
    // Gives send a source to read from when the caller passed none. In copy mode source stays null
    // and send returns before using it.
    if (!copy_mode && !source) kx_set_rop_no_source(&source, &no_source, dev);
    // Hands painted pixels to the device, either as a repeating tile or, when tile is null, as the
    // chunk now in buf. The captures are by reference, so it sees the substituted source.
    auto send = [&](int cx, int cy, int cw, int ch, std::uint32_t raster, const kx_strip_bitmap* tile,
                    int tpx, int tpy) -> int {
        if (copy_mode) {
            if (tile)
                return dev->procs.strip_tile_rectangle(dev, tile, cx, cy, cw, ch, kx_no_color_index,
                                                       kx_no_color_index, tpx, tpy);
            return dev->procs.copy_color(dev, buf, 0, static_cast<int>(raster), kx_no_bitmap_id, cx, cy, cw, ch);
        }
        kx_strip_bitmap chunk{};
        if (!tile) {
            chunk.data = buf;
            chunk.raster = raster;
            chunk.size.x = cw;
            chunk.size.y = ch;
            chunk.rep_width = static_cast<std::uint16_t>(cw);
            chunk.rep_height = static_cast<std::uint16_t>(ch);
            tile = &chunk;
            // The chunk lines up with the rectangle it was painted for.
            tpx = imod(-cx, cw);
            // Cancels the chunk's position: for cy = 10 and ch = 8 the phase is 6, and row 10 + 6
            // falls on row 0 of the chunk.
            tpy = imod(-cy, ch);
        }
        return dev->procs.strip_copy_rop(dev, source->sdata, source->sourcex, source->sraster, source->id,
                                         source->use_scolors ? source->scolors : nullptr, tile, nullptr, cx, cy, cw,
                                         ch, tpx, tpy, lop);
    };
    const kx_device_halftone* ht = pdc->colors.colored.c_ht;
    const int lw = ht && ht->lcm_width ? static_cast<int>(ht->lcm_width) : 1;
    const int lh = ht && ht->lcm_height ? static_cast<int>(ht->lcm_height) : 1;
    // A repeat is worth painting only if the fill extends past it and all its rows fit in the
    // buffer. It relies on lcm_width and lcm_height covering a full period of every plane.
    if ((w > lw || h > lh) && std::uint64_t{row_bytes(depth, lw)} * static_cast<std::uint32_t>(lh) <= buffer_size) {
        if (!clip_to_device(dev, &x, &y, &w, &h)) return 0;
        // Clipping may have shrunk the fill to within one repeat; it then goes to the chunk code
        // below.
        if (w > lw || h > lh) {
            // One tile of the whole repeat, replicated by the device.
            const std::uint32_t raster = row_bytes(depth, lw);
            // Painted from the origin without the phase, which goes to the device with the tile
            // instead. Applying it in both places would shift the pattern twice.
            paint(s, buf, raster, lw, lh, depth, 0, 0);
            kx_strip_bitmap tile{};
            tile.data = buf;
            tile.raster = raster;
            tile.size.x = lw;
            tile.size.y = lh;
            // The buffer holds new contents on every fill, so the tile gets a fresh id rather than
            // sharing one with earlier pixels.
            tile.id = kq_next_ids(dev->memory, 1);
            tile.rep_width = static_cast<std::uint16_t>(lw);
            tile.rep_height = static_cast<std::uint16_t>(lh);
            return send(x, y, w, h, raster, &tile, pdc->phase.x, pdc->phase.y);
        }
    }
    std::uint32_t raster = row_bytes(depth, w);
    int cw = w, ch;
    if (raster > buffer_size) {
        if (!clip_to_device(dev, &x, &y, &w, &h)) return 0;
        raster = row_bytes(depth, w);
    }
    if (raster > buffer_size) {
        // The buffer's 16384 bits set the widest chunk when even a clipped row does not fit: at
        // depth 24 that is 682 pixels, whose padded row takes exactly 2048 bytes.
        cw = static_cast<int>(16384 / static_cast<std::uint32_t>(depth > 0 ? depth : 1));
        raster = row_bytes(depth, cw);
        ch = 1;
    } else {
        cw = w;
        // As many rows as fit at once: 100 pixels of 8 bits take 104 bytes a row, so 19 rows.
        ch = static_cast<int>(buffer_size / (raster ? raster : 1));
        if (ch > h) ch = h;
    }
    for (int xs = 0; xs < w; xs += cw) {
        const int ww = w - xs < cw ? w - xs : cw;
        for (int ys = 0; ys < h; ys += ch) {
            const int hh = h - ys < ch ? h - ys : ch;
            // Positions are absolute device positions plus the phase, so neighbouring chunks join
            // without a break in the pattern. The buffer is reused for each chunk, so the device
            // has to finish with it before returning.
            paint(s, buf, raster, ww, hh, depth, std::int64_t{x} + xs + pdc->phase.x,
                  std::int64_t{y} + ys + pdc->phase.y);
            code = send(x + xs, y + ys, ww, hh, raster, nullptr, 0, 0);
            if (code < 0) return code;
        }
    }
    return 0;
}

// ---- Comparing, saving and the band list ------------------------------------------------

namespace {

const kq_struct_type_t st_dc_ht_colored = kq_make_struct_type<kx_device_color>("dc_ht_colored");

void colored_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    const kx_dc_colored& c = pdc->colors.colored;
    psdc->type = pdc->type;
    // Stores the halftone's id rather than its pointer, so the saved colour does not depend on the
    // halftone staying alive.
    psdc->colors.colored.c_ht_id = c.c_ht ? c.c_ht->id : 0;
    std::memcpy(psdc->colors.colored.c_base, c.c_base, sizeof c.c_base);
    std::memcpy(psdc->colors.colored.c_level, c.c_level, sizeof c.c_level);
    psdc->colors.colored.alpha = c.alpha;
    psdc->phase = pdc->phase;
}

const kx_device_halftone* colored_get_dev_halftone(const kx_device_color* pdc) { return pdc->colors.colored.c_ht; }

// Nothing to prepare: make_setup fetches the tiles anew for each fill.
int colored_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

int colored_get_nonzero_comps(const kx_device_color* pdc, const kx_device*, kx_color_index* pcomp_bits) {
    const kx_dc_colored& c = pdc->colors.colored;
    // A component counts as nonzero if it has a base level or is halftoned above base 0.
    kx_color_index bits = c.plane_mask;
    for (int i = 0; i < c.num_components && i < max_comps; ++i)
        if (c.c_base[i]) bits |= kx_color_index{1} << i;
    *pcomp_bits = bits;
    return 0;
}

// Must agree with put_varint, since the writer checks the space with this before storing anything.
std::uint32_t varint_size(std::uint32_t v) {
    std::uint32_t n = 1;
    while (v >= 128) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Stores seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC, 0x02.
std::uint8_t* put_varint(std::uint8_t* p, std::uint32_t v) {
    while (v >= 128) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

// 0 or -15 when the bytes end first.
int get_varint(const std::uint8_t** pp, const std::uint8_t* end, std::uint32_t* pv) {
    std::uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        // Five bytes cover 32 bits, so a sixth is refused too. On failure *pv is left alone,
        // though *pp may have advanced.
        if (*pp >= end || shift > 28) return kq_error_rangecheck;
        const std::uint8_t b = *(*pp)++;
        v |= std::uint32_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) break;
    }
    *pv = v;
    return 0;
}

}  // namespace

bool kx_dc_ht_colored_equal(const kx_device_color* a, const kx_device_color* b) {
    if (a->type != b->type) return false;
    const kx_dc_colored &x = a->colors.colored, &y = b->colors.colored;
    // Halftones are compared by pointer. The plane mask is not compared, as it follows from the
    // levels.
    if (x.c_ht != y.c_ht || x.alpha != y.alpha || a->phase.x != b->phase.x || a->phase.y != b->phase.y ||
        x.num_components != y.num_components)
        return false;
    for (int i = 0; i < x.num_components && i < max_comps; ++i)
        if (x.c_base[i] != y.c_base[i] || x.c_level[i] != y.c_level[i]) return false;
    return true;
}

// Writes only what differs from psdc, behind a flag byte: 1 for bases, 2 for levels, 4 for an
// alpha value, 8 for full alpha, which takes no more bytes. Returns 0 when written and 1 with size
// 0 when nothing changed.
int kx_dc_ht_colored_write(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device* dev,
                           std::int64_t offset, std::uint8_t* data, std::uint32_t* psize) {
    const kx_dc_colored& c = pdc->colors.colored;
    const int n = c.num_components;
    if (offset != 0 || n != dev->color_info.num_components || n > max_comps) return kq_error_unregistered;
    int flags = 0;
    const int alpha_flag = c.alpha == 65535 ? 8 : 4;
    if (!psdc || psdc->type != pdc->type) {
        flags = 3 | alpha_flag;
    } else {
        for (int i = 0; i < n; ++i) {
            if (psdc->colors.colored.c_base[i] != c.c_base[i]) flags |= 1;
            if (psdc->colors.colored.c_level[i] != c.c_level[i]) flags |= 2;
        }
        if (psdc->colors.colored.alpha != c.alpha) flags |= alpha_flag;
        if (flags == 0) {
            *psize = 0;
            return 1;
        }
    }
    // With as many bits as components, each has a single bit and its base is 0 or 1, so eight
    // bases fit in a byte. The reader makes the same test and must keep agreeing.
    const bool packed_bases = n == dev->color_info.depth;
    kx_color_index mask = 0;
    for (int i = 0; i < n; ++i)
        if (c.c_level[i]) mask |= kx_color_index{1} << i;
    // The size is worked out before any byte is stored, so a short buffer is left untouched and
    // the caller learns the size it needs. Four 1-bit components, all new, with one level of 5 and
    // full alpha need 4 bytes: flags, bases, mask and level.
    std::uint32_t need = 1;
    if (flags & 1) need += packed_bases ? static_cast<std::uint32_t>((n + 7) / 8) : static_cast<std::uint32_t>(n);
    if (flags & 2) {
        need += varint_size(static_cast<std::uint32_t>(mask));
        if (n > 32) need += varint_size(static_cast<std::uint32_t>(mask >> 32));
        for (int i = 0; i < n; ++i)
            if (c.c_level[i]) need += varint_size(c.c_level[i]);
    }
    if (flags & 4) need += varint_size(c.alpha);
    if (*psize < need) {
        *psize = need;
        return kq_error_rangecheck;
    }
    std::uint8_t* p = data;
    *p++ = static_cast<std::uint8_t>(flags);
    if (flags & 1) {
        if (packed_bases) {
            const int bytes = (n + 7) / 8;
            std::memset(p, 0, static_cast<std::size_t>(bytes));
            // Component i goes to bit i % 8, lowest first: bases 1, 0, 1, 1 give 0x0D.
            for (int i = 0; i < n; ++i)
                if (c.c_base[i]) p[i / 8] = static_cast<std::uint8_t>(p[i / 8] | (1u << (i % 8)));
            p += bytes;
        } else {
            for (int i = 0; i < n; ++i) *p++ = c.c_base[i];
        }
    }
    if (flags & 2) {
        p = put_varint(p, static_cast<std::uint32_t>(mask));
        if (n > 32) p = put_varint(p, static_cast<std::uint32_t>(mask >> 32));
        for (int i = 0; i < n; ++i)
            if (c.c_level[i]) p = put_varint(p, c.c_level[i]);
    }
    if (flags & 4) p = put_varint(p, c.alpha);
    *psize = static_cast<std::uint32_t>(p - data);
    return 0;
}

int kx_dc_ht_colored_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                          const kx_device* dev, std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                          kq_memory_t*) {
    // The colour is built in a local copy and stored only at the end, so a failed read leaves *pdc
    // as it was, even if prior points to it.
    if (offset != 0) return kq_error_unregistered;
    kx_device_color dc;
    // Parts whose flags are absent keep the prior colour's values, so prior has to match the
    // colour the writer compared against.
    if (prior && prior->type == kx_dc_type_ht_colored)
        dc = *prior;
    else
        std::memset(static_cast<void*>(&dc), 0, sizeof dc);
    const int n = dev->color_info.num_components;
    if (n <= 0 || n > max_comps) return kq_error_rangecheck;
    dc.type = kx_dc_type_ht_colored;
    dc.colors.colored.num_components = static_cast<std::uint16_t>(n);
    const kx_device_halftone* ht = pis ? pis->device_halftone : nullptr;
    if (!ht) return kq_error_unregistered;
    dc.colors.colored.c_ht = ht;
    // The writer yields no bytes for an unchanged colour, so that case must be settled without
    // calling this.
    if (size == 0) return kq_error_rangecheck;
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    const int flags = *p++;
    if (flags & 1) {
        const bool packed = n == dev->color_info.depth;
        const std::uint32_t bytes = packed ? static_cast<std::uint32_t>((n + 7) / 8) : static_cast<std::uint32_t>(n);
        if (static_cast<std::uint32_t>(end - p) < bytes) return kq_error_rangecheck;
        for (int i = 0; i < n; ++i)
            dc.colors.colored.c_base[i] = packed ? static_cast<std::uint8_t>((p[i / 8] >> (i % 8)) & 1) : p[i];
        p += bytes;
    }
    if (flags & 2) {
        std::uint32_t lo = 0, hi = 0;
        if (get_varint(&p, end, &lo) < 0) return kq_error_rangecheck;
        if (n > 32 && get_varint(&p, end, &hi) < 0) return kq_error_rangecheck;
        kx_color_index mask = kx_color_index{lo} | (n > 32 ? kx_color_index{hi} << 32 : 0);
        // Drops bits beyond the device's components. The test for 64 avoids a shift by the full
        // width of the type.
        if (n < 64) mask &= (kx_color_index{1} << n) - 1;
        for (int i = 0; i < n; ++i) {
            std::uint32_t v = 0;
            if ((mask >> i) & 1) {
                if (get_varint(&p, end, &v) < 0) return kq_error_rangecheck;
            }
            // A component missing from the mask gets level 0, replacing any level inherited from
            // prior, so that levels and mask stay in step.
            dc.colors.colored.c_level[i] = v;
        }
        dc.colors.colored.plane_mask = mask;
    }
    if (flags & 8) dc.colors.colored.alpha = 65535;
    if (flags & 4) {
        std::uint32_t a = 0;
        if (get_varint(&p, end, &a) < 0 || a > 65535) return kq_error_rangecheck;
        dc.colors.colored.alpha = static_cast<std::uint16_t>(a);
    }
    // Neither phase nor halftone is in the bytes. The phase is derived from the state with the
    // same negation as in rendering, so played-back fills line up with direct ones.
    dc.phase.x = imod(-pis->screen_phase[0].x, ht->lcm_width ? static_cast<int>(ht->lcm_width) : 1);
    dc.phase.y = imod(-pis->screen_phase[0].y, ht->lcm_height ? static_cast<int>(ht->lcm_height) : 1);
    *pdc = dc;
    // The number of bytes used, which tells the caller where the next item begins.
    return static_cast<int>(p - data);
}

const kx_device_color_type kx_dc_type_data_ht_colored = {
    .stype = &st_dc_ht_colored,
    .save_dc = colored_save_dc,
    .get_dev_halftone = colored_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = colored_load,
    .fill_rectangle = kx_dc_ht_colored_fill_rectangle,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = kx_dc_ht_colored_equal,
    .write = kx_dc_ht_colored_write,
    .read = kx_dc_ht_colored_read,
    .get_nonzero_comps = colored_get_nonzero_comps,
};

}  // namespace corvane
