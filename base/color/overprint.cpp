// The overprint compositor, its band-list form and the interposed device
// whose fills keep the retained colorants of the target's pixels.
#include "base/color/overprint.h"

#include <bit>
#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/bitmap_ops.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/font/text_seam.h"

namespace corvane {

// Keeps chosen colorants of a page intact while others are painted over them. An overprint record,
// made directly or read back from a band list, either puts an overprint device in front of the
// target or updates one already there. update_overprint_params turns the record into the device's
// state: a procedure set, the drawn components and a mask of retained bits. With retention on,
// drawing operations break down into the device's fill_rectangle, which reads each row from the
// target, merges the new colour into it and writes it back. The device's colour layout must be
// copied from the target before the parameters are worked out.
const kq_struct_type_t st_overprint = kq_make_struct_type<kq_overprint_t>("kq_overprint_t");
const kq_struct_type_t st_overprint_device_t =
    kq_make_struct_type<overprint_device_t>("overprint_device_t", kx_device_finalize);

const kq_composite_type kq_composite_overprint_type = {
    2,
    {
        .create_default_compositor = c_overprint_create_default_compositor,
        .clist_write_update = kx_default_composite_clist_write_update,
        .clist_read_update = kx_default_composite_clist_read_update,
        .adjust_ctm = kx_default_composite_adjust_ctm,
        .is_closing = c_overprint_is_closing,
        .is_friendly = kx_default_composite_is_friendly,
        .get_cropping = kx_default_composite_get_cropping,
        .equal = c_overprint_equal,
        .write = c_overprint_write,
        .read = c_overprint_read,
    },
};

namespace {

// ---- Procedure sets ---------------------------------------------------------------

constexpr kx_device_procs make_no_overprint_procs() {
    // The set used when nothing has to be retained: drawing passes straight to the target. Entries
    // left null are completed by fill_in_procs when a device is made.
    kx_device_procs p{};
    p.open_device = overprint_open_device;
    p.fill_rectangle = kx_forward_fill_rectangle;
    p.tile_rectangle = kx_forward_tile_rectangle;
    p.copy_mono = kx_forward_copy_mono;
    p.copy_color = kx_forward_copy_color;
    p.strip_tile_rectangle = kx_forward_strip_tile_rectangle;
    p.fillpage = kx_forward_fillpage;
    p.put_params = overprint_put_params;
    p.get_page_device = overprint_get_page_device;
    p.create_compositor = overprint_create_compositor;
    p.get_color_comp_index = overprint_get_color_comp_index;
    return p;
}

// Every drawing operation broken down into this device's fill_rectangle.
constexpr kx_device_procs make_overprint_procs(dev_proc_fill_rectangle fill) {
    kx_device_procs p{};
    p.open_device = overprint_open_device;
    // The one entry in which the generic and the separable sets differ.
    p.fill_rectangle = fill;
    p.tile_rectangle = kx_default_tile_rectangle;
    p.copy_mono = kx_default_copy_mono;
    p.copy_color = kx_default_copy_color;
    p.strip_tile_rectangle = kx_default_strip_tile_rectangle;
    p.draw_line = kx_default_draw_line;
    p.get_xfont_device = kx_default_get_xfont_device;
    p.copy_alpha = kx_default_copy_alpha;
    p.copy_rop = kx_default_copy_rop;
    p.fill_path = kx_default_fill_path;
    p.stroke_path = kx_default_stroke_path;
    p.fill_mask = kx_default_fill_mask;
    p.fill_trapezoid = kx_default_fill_trapezoid;
    p.fill_parallelogram = kx_default_fill_parallelogram;
    p.fill_triangle = kx_default_fill_triangle;
    p.draw_thin_line = kx_default_draw_thin_line;
    p.begin_image = kx_default_begin_image;
    p.strip_copy_rop = kx_default_strip_copy_rop;
    p.begin_typed_image = kx_default_begin_typed_image;
    p.text_begin = kx_default_text_begin;
    p.put_params = overprint_put_params;
    p.get_page_device = overprint_get_page_device;
    p.create_compositor = overprint_create_compositor;
    p.get_color_comp_index = overprint_get_color_comp_index;
    return p;
}

const kx_device_procs no_overprint_procs = make_no_overprint_procs();
const kx_device_procs generic_overprint_procs = make_overprint_procs(overprint_generic_fill_rectangle);
const kx_device_procs sep_overprint_procs = make_overprint_procs(overprint_sep_fill_rectangle);

// The size and the 1-bit gray layout are placeholders; c_overprint_create_default_compositor
// copies the target's parameters over before the layout is used.
constexpr overprint_device_t make_overprint_prototype() {
    overprint_device_t d{};
    kx_device_color_info ci = kx_color_info_gray(1);
    ci.separable_and_linear = kx_cinfo_unknown_sep_lin;
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(overprint_device_t), "overprint_device",
                                                   0, 0, 72, 72, ci, no_overprint_procs);
    d.struct_type = &st_overprint_device_t;
    return d;
}

// Completes a set the way a forwarding device is completed: forwarding
// procedures first, then the library defaults.
void fill_in_procs(kx_device_procs* procs) {
    // The library completes a device, not a bare procedure set, so the set is lent to a temporary
    // device on the stack and copied back afterwards.
    kx_device_forward scratch{};
    static_cast<kx_device&>(scratch) = static_cast<const kx_device&>(kq_overprint_device);
    scratch.color_info.separable_and_linear = 0;
    scratch.memory = nullptr;
    scratch.prototype_procs = nullptr;
    scratch.procs = *procs;
    scratch.target = nullptr;
    kx_device_forward_fill_in_procs(&scratch);
    *procs = scratch.procs;
}

overprint_device_t* opdev_of(kx_device* dev) { return static_cast<overprint_device_t*>(dev); }
// Null while no target is set; the device procedures below check for that before using it.
kx_device* target_of(kx_device* dev) { return static_cast<kx_device_forward*>(dev)->target; }

// Depths whose pixels the fills can take apart: 1, 2, 4 and whole bytes.
bool overprint_depth_ok(int depth) {
    return depth == 1 || depth == 2 || depth == 4 || (depth >= 8 && depth <= 64 && depth % 8 == 0);
}

// ---- Rows ---------------------------------------------------------------------------

constexpr std::uint64_t row_options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_DEPTH_ALL |
                                      GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                                      GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                      GETBITS_RASTER_STANDARD;
// Pins the combined options, so a changed flag definition stops the build.
static_assert(row_options == 0x11513f11);

// Reads one row, x up to but not including x + w. GETBITS_RETURN_COPY makes the pixels land in
// buf, which the fills then alter freely before writing back.
int read_row(kx_device* tdev, int x, int y, int w, std::uint8_t* buf, std::uint32_t raster) {
    kq_int_rect r{{x, y}, {x + w, y + 1}};
    kx_get_bits_params params{};
    params.options = row_options;
    params.data[0] = buf;
    params.x_offset = 0;
    params.raster = raster;
    return tdev->procs.get_bits_rectangle(tdev, &r, &params, nullptr);
}

// Source pixels start at bit 0, matching the zero offset read_row asks for. No bitmap id is given,
// since the buffer's contents change from row to row.
int write_row(kx_device* tdev, int x, int y, int w, const std::uint8_t* buf, std::uint32_t raster) {
    return tdev->procs.copy_color(tdev, buf, 0, static_cast<int>(raster), kx_no_bitmap_id, x, y, w,
                                  1);
}

// Clips the rectangle to the target; false when nothing is left.
bool clip_to_target(const kx_device* tdev, int& x, int& y, int& w, int& h) {
    // The left and top edges are moved first because the limits below depend on the new x and y.
    // With x -5, w 20 and a target 10 wide, w becomes 15 and then 10.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (w > tdev->width - x) w = tdev->width - x;
    if (h > tdev->height - y) h = tdev->height - y;
    return w > 0 && h > 0;
}

// The leftmost pixel sits in the high bits of a byte: at depth 2, pixel 1 is shifted down by 8 - 2
// * 2 = 4.
void unpack_scanline_lt8(kx_color_index* out, const std::uint8_t* row, int w, int depth) {
    const int per_byte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    for (int i = 0; i < w; ++i) {
        const int shift = 8 - depth * (i % per_byte + 1);
        out[i] = (row[i / per_byte] >> shift) & mask;
    }
}
// Replaces only the bits of each pixel, so spare bits after the last pixel keep what read_row put
// there.
void pack_scanline_lt8(const kx_color_index* in, std::uint8_t* row, int w, int depth) {
    const int per_byte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    for (int i = 0; i < w; ++i) {
        const int shift = 8 - depth * (i % per_byte + 1);
        std::uint8_t& b = row[i / per_byte];
        b = static_cast<std::uint8_t>((b & ~(mask << shift)) | ((in[i] & mask) << shift));
    }
}
// The first byte of a pixel is its most significant: bytes 12 34 56 in hex become 0x123456,
// whatever the machine's byte order.
void unpack_scanline_ge8(kx_color_index* out, const std::uint8_t* row, int w, int depth) {
    const int bytes = depth / 8;
    for (int i = 0; i < w; ++i) {
        kx_color_index v = 0;
        for (int k = 0; k < bytes; ++k) v = (v << 8) | row[i * bytes + k];
        out[i] = v;
    }
}
// The exact inverse of unpack_scanline_ge8, most significant byte first.
void pack_scanline_ge8(const kx_color_index* in, std::uint8_t* row, int w, int depth) {
    const int bytes = depth / 8;
    for (int i = 0; i < w; ++i)
        for (int k = 0; k < bytes; ++k)
            row[i * bytes + k] = static_cast<std::uint8_t>(in[i] >> (8 * (bytes - 1 - k)));
}

// 32-bit patterns of a colour at depths up to 32.
constexpr std::uint32_t fill_pat_2[4] = {0x00000000u, 0x55555555u, 0xaaaaaaaau, 0xffffffffu};
constexpr std::uint32_t fill_pat_4[16] = {
    0x00000000u, 0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u,
    0x66666666u, 0x77777777u, 0x88888888u, 0x99999999u, 0xaaaaaaaau, 0xbbbbbbbbu,
    0xccccccccu, 0xddddddddu, 0xeeeeeeeeu, 0xffffffffu};
// Repeats a pixel until it fills 32 bits; at depth 16, 0x1234 gives 0x12341234. The default case
// returns the value as it is, which fits depth 32 but no depth that does not divide 32, so callers
// must keep those away.
std::uint32_t replicate_color(int depth, kx_color_index color) {
    const auto c = static_cast<std::uint32_t>(color);
    switch (depth) {
        // Negating 0 or 1 gives all zeros or all ones.
        case 1: return static_cast<std::uint32_t>(-static_cast<std::int32_t>(c & 1));
        case 2: return fill_pat_2[c & 3];
        case 4: return fill_pat_4[c & 15];
        case 8: return (c & 0xff) * 0x01010101u;
        case 16: return (c & 0xffff) | ((c & 0xffff) << 16);
        default: return c;
    }
}

}  // namespace

const overprint_device_t kq_overprint_device = make_overprint_prototype();

// ---- The compositor record -------------------------------------------------------------

int kq_create_overprint(kq_composite_t** ppct, const kq_overprint_params_t* params,
                        kq_memory_t* mem) {
    auto* pct = kq_alloc_struct_object<kq_overprint_t>(mem, &st_overprint, "kq_create_overprint");
    if (!pct) return kq_error_vmerror;
    pct->type = &kq_composite_overprint_type;
    pct->id = kq_next_ids(mem, 1);
    // The single reference belongs to the caller.
    rc_init(pct, mem, 1);
    pct->params = *params;
    // This flag, not params.idle, is the one that counts: both compositor calls copy it over
    // params.idle before they apply the parameters.
    pct->idle = 0;
    *ppct = pct;
    return 0;
}

int kq_is_overprint_compositor(const kq_composite_t* pct) {
    return pct && pct->type == &kq_composite_overprint_type ? 1 : 0;
}

bool c_overprint_equal(const kq_composite_t* pct0, const kq_composite_t* pct1) {
    if (pct0->type != pct1->type) return false;
    const kq_overprint_params_t& a = static_cast<const kq_overprint_t*>(pct0)->params;
    const kq_overprint_params_t& b = static_cast<const kq_overprint_t*>(pct1)->params;
    // Two records that retain nothing are equal whatever their masks hold.
    if (!a.retain_any_comps) return !b.retain_any_comps;
    // Overprint on never equals overprint off, in either order.
    if (!b.retain_any_comps) return false;
    // With spot colorants retained the device works out the drawn components itself, so the stored
    // masks play no part.
    if (a.retain_spot_comps) return b.retain_spot_comps != 0;
    return a.drawn_comps == b.drawn_comps;
}

// Writes a flag byte and, if needed, drawn_comps in groups of 7 bits, lowest first, with the high
// bit set on all but the last. A mask of 0x12c gives the bytes 01 ac 02 in hex.
int c_overprint_write(const kq_composite_t* pct, std::uint8_t* data, std::uint32_t* psize,
                      kx_device*) {
    const kq_overprint_params_t& p = static_cast<const kq_overprint_t*>(pct)->params;
    // One flag byte plus at most ten groups, as 64 bits need ten groups of 7.
    std::uint8_t buf[11];
    std::uint32_t n = 1;
    buf[0] = 0;
    if (p.retain_any_comps) {
        // The mask is left out when spot colorants are retained, because the reading side derives
        // it from its own device.
        buf[0] = p.retain_spot_comps ? 0x03 : 0x01;
        if (!p.retain_spot_comps) {
            std::uint64_t m = p.drawn_comps;
            for (; m >= 0x80; m >>= 7) buf[n++] = static_cast<std::uint8_t>((m & 0x7f) | 0x80);
            buf[n++] = static_cast<std::uint8_t>(m);
        }
    }
    // The room is saved before *psize is overwritten with the size needed, so a caller refused for
    // lack of space learns how much to provide.
    const std::uint32_t room = *psize;
    *psize = n;
    if (n > room) return kq_error_rangecheck;
    std::memcpy(data, buf, n);
    return 0;
}

// Returns the number of bytes used, not 0, so the caller can step over the record. Truncated or
// overlong input is refused before anything is allocated.
int c_overprint_read(kq_composite_t** ppct, const std::uint8_t* data, std::uint32_t size,
                     kq_memory_t* mem) {
    if (size == 0) return kq_error_rangecheck;
    kq_overprint_params_t p{};
    const std::uint8_t flags = data[0];
    p.retain_any_comps = flags & 1;
    p.retain_spot_comps = (flags >> 1) & 1;
    p.idle = 0;
    std::uint32_t used = 1;
    if (p.retain_any_comps && !p.retain_spot_comps) {
        std::uint64_t mask = 0;
        int shift = 0;
        for (;;) {
            // At most 10 bytes, and nothing beyond bit 63.
            if (used >= size || used > 10) return kq_error_rangecheck;
            const std::uint8_t b = data[used++];
            const std::uint64_t bits = b & 0x7f;
            // Nine groups cover bits 0 to 62, so the tenth has room for a single bit.
            if (shift == 63 && bits > 1) return kq_error_rangecheck;
            mask |= bits << shift;
            if (!(b & 0x80)) break;
            shift += 7;
            // Reached when the tenth byte still announces another one: shift would then be 70.
            if (shift > 63) return kq_error_rangecheck;
        }
        p.drawn_comps = mask;
    }
    const int code = kq_create_overprint(ppct, &p, mem);
    return code < 0 ? code : static_cast<int>(used);
}

// Returns 3 when there is no earlier record or the earlier one is an overprint record too,
// otherwise 0. Types are compared by comp_id, not by address.
int c_overprint_is_closing(const kq_composite_t*, kq_composite_t** ppcte, kx_device*) {
    const kq_composite_t* last = ppcte ? *ppcte : nullptr;
    if (!last || (last->type && last->type->comp_id == kq_composite_overprint_type.comp_id))
        return 3;
    return 0;
}

int c_overprint_create_default_compositor(const kq_composite_t* pct, kx_device** popdev,
                                          kx_device* tdev, kq_imager_state*, kq_memory_t* mem) {
    const auto* ovp = static_cast<const kq_overprint_t*>(pct);
    // With nothing to retain no device is made, and the target itself is handed back.
    if (!ovp->params.retain_any_comps || ovp->idle) {
        *popdev = tdev;
        return 0;
    }
    *popdev = nullptr;
    // Pixels the fills cannot take apart are refused rather than merged wrongly.
    if (!overprint_depth_ok(tdev->color_info.depth)) return kq_error_rangecheck;
    auto* opdev = static_cast<overprint_device_t*>(
        kq_alloc_struct_immovable(mem, &st_overprint_device_t, "create overprint compositor"));
    if (!opdev) return kq_error_vmerror;
    kx_device_init(opdev, &kq_overprint_device, mem, true);
    // The constant sets are copied before fill_in_procs completes them, so each device has its own
    // full sets to switch between.
    opdev->no_overprint_procs = no_overprint_procs;
    opdev->generic_overprint_procs = generic_overprint_procs;
    opdev->sep_overprint_procs = sep_overprint_procs;
    fill_in_procs(&opdev->no_overprint_procs);
    fill_in_procs(&opdev->generic_overprint_procs);
    fill_in_procs(&opdev->sep_overprint_procs);
    opdev->procs = opdev->no_overprint_procs;
    opdev->target = nullptr;
    // Both steps must come before update_overprint_params, which reads the colour layout and, for
    // spot retention, calls colour mapping procedures that may be forwarded to the target.
    kx_device_copy_params(opdev, tdev);
    kx_device_set_target(opdev, tdev);
    opdev->drawn_comps = 0;
    opdev->retain_mask = 0;
    kq_overprint_params_t params = ovp->params;
    params.idle = ovp->idle;
    *popdev = opdev;
    return update_overprint_params(opdev, &params);
}

// ---- Device operations --------------------------------------------------------------

int overprint_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pct,
                                kq_imager_state* pis, kq_memory_t* mem, kx_device* cdev) {
    // A further overprint record changes this device in place, so overprint devices do not pile
    // up. Records of other kinds get the default treatment.
    if (!kq_is_overprint_compositor(pct))
        return kx_default_create_compositor(dev, pcdev, pct, pis, mem, cdev);
    const auto* ovp = static_cast<const kq_overprint_t*>(pct);
    kq_overprint_params_t params = ovp->params;
    params.idle = ovp->idle;
    // *pcdev is set only if the update succeeds.
    const int code = update_overprint_params(opdev_of(dev), &params);
    if (code >= 0) *pcdev = dev;
    return code;
}

int overprint_open_device(kx_device* dev) {
    kx_device* tdev = target_of(dev);
    if (!tdev) return -1;
    // The target is opened first, because opening may settle its size and colour layout, which are
    // then copied.
    const int code = kq_opendevice(tdev);
    if (code >= 0) kx_device_copy_params(dev, tdev);
    return code;
}

int overprint_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device* tdev = target_of(dev);
    if (!tdev) return 0;
    int code = tdev->procs.put_params(tdev, plist);
    if (code >= 0) {
        // Cached colours may no longer be right under the target's new parameters. If the change
        // left the target closed, this device is closed as well to stay in step.
        kx_device_decache_colors(dev);
        if (!tdev->is_open) code = kq_closedevice(dev);
    }
    return code;
}

// Passes on the target's answer, so the interposed device does not present itself as the page
// device.
kx_device* overprint_get_page_device(kx_device* dev) {
    kx_device* tdev = target_of(dev);
    return tdev ? tdev->procs.get_page_device(tdev) : nullptr;
}

int overprint_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                   int component_type) {
    kx_device* tdev = target_of(dev);
    if (!tdev) return kx_error_get_color_comp_index(dev, name, name_size, component_type);
    const int code = tdev->procs.get_color_comp_index(tdev, name, name_size, component_type);
    dev->color_info = tdev->color_info;   // the target may have added a separation
    return code;
}

// Serves colour models that are not separable and linear, where no bit mask can isolate a
// component and each pixel has to be decoded and encoded again.
int overprint_generic_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                     kx_color_index color) {
    kx_device* tdev = target_of(dev);
    if (!tdev) return 0;
    return kx_overprint_generic_fill_rectangle(tdev, opdev_of(dev)->drawn_comps, x, y, w, h, color,
                                               dev->memory);
}

int overprint_sep_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color) {
    kx_device* tdev = target_of(dev);
    if (!tdev) return 0;
    const int depth = tdev->color_info.depth;
    // The separable fills work on raw row bytes, so the colour is put into storage order.
    // update_overprint_params has already done the same to retain_mask, and the two must agree.
    if (depth > 8) color = swap_color_index(depth, color);
    const kx_color_index mask = opdev_of(dev)->retain_mask;
    // Depths 1, 2, 4, 8, 16 and 32 repeat evenly within a 32-bit pattern. Others, such as 24 or
    // 64, are merged byte by byte.
    if (depth <= 32 && std::has_single_bit(static_cast<unsigned>(depth)))
        return kx_overprint_sep_fill_rectangle_1(tdev, mask, x, y, w, h, color, dev->memory);
    return kx_overprint_sep_fill_rectangle_2(tdev, mask, x, y, w, h, color, dev->memory);
}

// Bit i is set when component i is nonzero: {0, 10920, 0, 5} gives binary 1010. Components from 64
// on have no bit and are not tracked.
std::uint64_t check_drawn_comps(int ncomps, const frac* out) {
    std::uint64_t drawn = 0;
    for (int i = 0; i < ncomps && i < 64; ++i)
        if (out[i] != 0) drawn |= std::uint64_t{1} << i;
    return drawn;
}

// Gives the value whose bytes in memory run from most to least significant. On a little-endian
// machine 0x123456 at depth 24 becomes 0x563412; on a big-endian one it is returned unchanged.
kx_color_index swap_color_index(int depth, kx_color_index index) {
    if constexpr (std::endian::native == std::endian::little) {
        const int bytes = depth / 8;
        if (depth <= 8 || bytes > 8) return index;
        kx_color_index out = 0;
        for (int k = 0; k < bytes; ++k) out |= ((index >> (8 * k)) & 0xff) << (8 * (bytes - 1 - k));
        // Bits above the depth stay where they were.
        const kx_color_index high = bytes >= 8 ? 0 : index & ~((kx_color_index{1} << (8 * bytes)) - 1);
        return out | high;
    }
    return index;
}

// Picks the procedure set and works out which components are drawn. It relies on color_info
// matching the target, on the three stored sets being complete and, for spot retention, on the
// colour mapping procedures.
int update_overprint_params(overprint_device_t* opdev, const kq_overprint_params_t* params) {
    const int ncomps = opdev->color_info.num_components;
    if (!params->retain_any_comps || params->idle) {
        // The whole set is copied only if the device is not forwarding its fills already.
        if (opdev->procs.fill_rectangle != kx_forward_fill_rectangle)
            opdev->procs = opdev->no_overprint_procs;
        return 0;
    }
    const bool sep = opdev->color_info.separable_and_linear == kx_cinfo_sep_lin;
    opdev->procs = sep ? opdev->sep_overprint_procs : opdev->generic_overprint_procs;
    std::uint64_t drawn = params->drawn_comps;
    // Any component that gray, RGB or CMYK can reach counts as drawn; what remains are the spot
    // colorants to keep. The mask in the record is ignored in this case.
    if (params->retain_spot_comps) {
        const kx_cm_color_map_procs* maps =
            opdev->procs.get_color_mapping_procs ? opdev->procs.get_color_mapping_procs(opdev) : nullptr;
        if (!maps || !maps->map_gray || !maps->map_rgb || !maps->map_cmyk) return -1;
        constexpr frac third = 10920;
        frac out[KX_DEVICE_COLOR_MAX_COMPONENTS];
        drawn = 0;
        // Collects the components the last mapping touched, then clears out so that its values
        // cannot be credited to the next one.
        const auto probe = [&] {
            drawn |= check_drawn_comps(ncomps, out);
            std::memset(out, 0, sizeof out);
        };
        std::memset(out, 0, sizeof out);
        // Gray and then each primary is mapped alone, so a component fed by just one of them is
        // still found.
        maps->map_gray(opdev, third, out);
        probe();
        maps->map_rgb(opdev, nullptr, third, 0, 0, out);
        probe();
        maps->map_rgb(opdev, nullptr, 0, third, 0, out);
        probe();
        maps->map_rgb(opdev, nullptr, 0, 0, third, out);
        probe();
        maps->map_cmyk(opdev, third, 0, 0, 0, out);
        probe();
        maps->map_cmyk(opdev, 0, third, 0, 0, out);
        probe();
        maps->map_cmyk(opdev, 0, 0, third, 0, out);
        probe();
        maps->map_cmyk(opdev, 0, 0, 0, third, out);
        probe();
    }
    opdev->drawn_comps = drawn;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. Four components give
    // 0xf.
    const std::uint64_t all = ncomps >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << ncomps) - 1;
    // If all components are drawn there is nothing to keep, and the cost of reading rows back is
    // avoided by forwarding.
    if ((drawn & all) == all) {
        opdev->procs = opdev->no_overprint_procs;
        return 0;
    }
    if (sep) {
        // Joins the bit fields of the components not drawn: with four components and drawn at
        // binary 0011, the masks of components 2 and 3. Only the separable fills use it; the
        // generic fill tests drawn_comps itself.
        kx_color_index mask = 0;
        for (int i = 0; i < ncomps && i < 64; ++i)
            if (!((drawn >> i) & 1)) mask |= opdev->color_info.comp_mask[i];
        if (opdev->color_info.depth > 8) mask = swap_color_index(opdev->color_info.depth, mask);
        opdev->retain_mask = mask;
    }
    return 0;
}

// ---- The fills ----------------------------------------------------------------------

int kx_overprint_generic_fill_rectangle(kx_device* tdev, std::uint64_t drawn_comps, int x, int y,
                                        int w, int h, kx_color_index color, kq_memory_t* mem) {
    // A rectangle wholly outside the target is a success with nothing to do.
    if (!clip_to_target(tdev, x, y, w, h)) return 0;
    const int depth = tdev->color_info.depth;
    if (!overprint_depth_ok(depth)) return kq_error_rangecheck;
    const int ncomps = tdev->color_info.num_components;
    kx_color_value src[KX_DEVICE_COLOR_MAX_COMPONENTS];
    kx_color_value dst[KX_DEVICE_COLOR_MAX_COMPONENTS];
    // The new colour is the same for all pixels, so it is decoded once, before any buffer is
    // allocated.
    int code = tdev->procs.decode_color(tdev, color, src);
    if (code < 0) return code;
    // Rounded up to whole 8-byte units, with the start's position within such a unit included. For
    // x 3, w 10 and depth 8 this is (24 + 80 + 63) / 64 = 2 units, or 16 bytes.
    const std::uint64_t row_bytes =
        ((static_cast<std::uint64_t>(x) * depth) % 64 + static_cast<std::uint64_t>(w) * depth + 63) / 64 * 8;
    const std::uint64_t index_bytes = static_cast<std::uint64_t>(w) * 8;
    // The allocator takes 32-bit sizes, so both are checked before they are narrowed.
    if (row_bytes > 0xffffffffu || index_bytes > 0xffffffffu) return kq_error_vmerror;
    auto* indices = static_cast<kx_color_index*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(index_bytes), "overprint generic fill rectangle"));
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(row_bytes), "overprint generic fill rectangle"));
    // Either allocation may have failed alone, so the one that succeeded is given back.
    if (!indices || !row) {
        if (indices) kq_free_object(mem, indices, "overprint generic fill rectangle");
        if (row) kq_free_object(mem, row, "overprint generic fill rectangle");
        return kq_error_vmerror;
    }
    const auto raster = static_cast<std::uint32_t>(row_bytes);
    for (int j = 0; j < h && code >= 0; ++j) {
        if ((code = read_row(tdev, x, y + j, w, row, raster)) < 0) break;
        if (depth < 8) unpack_scanline_lt8(indices, row, w, depth);
        else unpack_scanline_ge8(indices, row, w, depth);
        for (int i = 0; i < w; ++i) {
            // A pixel that cannot be decoded ends the fill: the row is not written.
            if ((code = tdev->procs.decode_color(tdev, indices[i], dst)) < 0) break;
            // dst holds the pixel already on the page; only drawn components are overwritten, and
            // encoding it again keeps the others.
            for (int c = 0; c < ncomps && c < 64; ++c)
                if ((drawn_comps >> c) & 1) dst[c] = src[c];
            indices[i] = tdev->procs.encode_color(tdev, dst);
        }
        // The break above leaves only the pixel loop; this one ends the fill. Rows written earlier
        // stay changed.
        if (code < 0) break;
        if (depth < 8) pack_scanline_lt8(indices, row, w, depth);
        else pack_scanline_ge8(indices, row, w, depth);
        code = write_row(tdev, x, y + j, w, row, raster);
    }
    kq_free_object(mem, row, "overprint generic fill rectangle");
    kq_free_object(mem, indices, "overprint generic fill rectangle");
    // Positive codes from the target's procedures are reported as plain success.
    return code < 0 ? code : 0;
}

// Merges whole rows with two 32-bit patterns, one for the colour and one for the bits to keep. The
// depth must divide 32, and both values must already be in storage order.
int kx_overprint_sep_fill_rectangle_1(kx_device* tdev, kx_color_index retain_mask, int x, int y,
                                      int w, int h, kx_color_index color, kq_memory_t* mem) {
    if (!clip_to_target(tdev, x, y, w, h)) return 0;
    const int depth = tdev->color_info.depth;
    const std::uint32_t pattern = replicate_color(depth, color);
    const std::uint32_t keep = replicate_color(depth, retain_mask);
    // Rounded up to a multiple of 8 bytes: 5 pixels at depth 4 are 20 bits and take 8 bytes.
    const std::uint64_t bytes = (static_cast<std::uint64_t>(w) * depth + 63) / 64 * 8;
    if (bytes > 0xffffffffu) return kq_error_vmerror;
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes), "overprint sep fill rectangle 1"));
    if (!row) return kq_error_vmerror;
    const auto raster = static_cast<std::uint32_t>(bytes);
    int code = 0;
    for (int j = 0; j < h; ++j) {
        if ((code = read_row(tdev, x, y + j, w, row, raster)) < 0) break;
        // Treats the row as one run of w * depth bits, which works because both patterns repeat at
        // every pixel.
        bits_fill_rectangle_masked(row, 0, static_cast<int>(raster), pattern, keep, w * depth, 1);
        if ((code = write_row(tdev, x, y + j, w, row, raster)) < 0) break;
    }
    kq_free_object(mem, row, "overprint sep fill rectangle 1");
    return code < 0 ? code : 0;
}

// Merges byte by byte for pixels of whole bytes whose size does not repeat evenly in 32 bits, such
// as 3 bytes.
int kx_overprint_sep_fill_rectangle_2(kx_device* tdev, kx_color_index retain_mask, int x, int y,
                                      int w, int h, kx_color_index color, kq_memory_t* mem) {
    if (!clip_to_target(tdev, x, y, w, h)) return 0;
    const int depth = tdev->color_info.depth;
    if (depth % 8 != 0 || depth > 64) return kq_error_rangecheck;
    const int b = depth / 8;
    const std::uint64_t bytes = (8ull * b * static_cast<std::uint64_t>(w) + 63) / 64 * 8;
    if (bytes > 0xffffffffu) return kq_error_vmerror;
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes), "overprint sep fill rectangle 2"));
    if (!row) return kq_error_vmerror;
    // Bytes of the mask and the colour in storage order.
    std::uint8_t keep[8], paint[8];
    // On a little-endian machine the values arrive already swapped, so their first b bytes in
    // memory are the pixel as the row stores it.
    std::memcpy(keep, &retain_mask, 8);
    std::memcpy(paint, &color, 8);
    if constexpr (std::endian::native == std::endian::big) {
        // Storage order of the low depth / 8 bytes.
        for (int k = 0; k < b; ++k) {
            keep[k] = static_cast<std::uint8_t>(retain_mask >> (8 * (b - 1 - k)));
            paint[k] = static_cast<std::uint8_t>(color >> (8 * (b - 1 - k)));
        }
    }
    const auto raster = static_cast<std::uint32_t>(bytes);
    int code = 0;
    for (int j = 0; j < h; ++j) {
        if ((code = read_row(tdev, x, y + j, w, row, raster)) < 0) break;
        // k follows the byte's place within the pixel and starts again after b bytes.
        for (int i = 0, k = 0; i < w * b; ++i) {
            // The colour is not masked, so its bits for retained components must be 0 or they
            // would be mixed into the kept ones. An old byte 0x40 with keep 0xff and paint 0 stays
            // 0x40; with keep 0 and paint 0x80 it becomes 0x80.
            row[i] = static_cast<std::uint8_t>((row[i] & keep[k]) | paint[k]);
            if (++k == b) k = 0;
        }
        if ((code = write_row(tdev, x, y + j, w, row, raster)) < 0) break;
    }
    kq_free_object(mem, row, "overprint sep fill rectangle 2");
    return code < 0 ? code : 0;
}

}  // namespace corvane
