// Forwarding devices: the counted target, one forwarding procedure per slot
// with its fallback when there is no target, the fill-in of forwarded slots
// and the colour-model mapping that asks the target.
#include "base/device/forward_device.h"

#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/compositor.h"
#include "base/device/device_mgmt.h"
#include "base/font/text_seam.h"

namespace corvane {

namespace {

// The cast is not checked, so dev must really be a kx_device_forward; for a plain kx_device the
// read would go past the end of the record. The result may be null, and it is a pointer to a
// non-const device even when dev itself is const.
kx_device* target_of(const kx_device* dev) {
    return static_cast<const kx_device_forward*>(dev)->target;
}

// The target's pointer is the one pointer the descriptor lists; it follows
// the base record directly.
const gc_ptr_element_t forward_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(sizeof(kx_device))},
};
// The leading 1 matches the single entry of forward_ptrs. A further pointer in the forwarding
// record needs its own entry there and a new count here.
const gc_struct_data_t forward_ptr_data = {1, 0, nullptr, forward_ptrs};

}  // namespace

// Guards the offset in forward_ptrs, where sizeof(kx_device) stands for the position of target.
// Padding or another field in kx_device_forward would break the sum and stop the build, and the
// table must then be reworked along with this check.
static_assert(sizeof(kx_device_forward) == sizeof(kx_device) + sizeof(kx_device*),
              "the target directly follows the base record");

// The type's finalizer is the general kx_device_finalize. The release of the target hangs on the
// finalize field of the single device, which kx_device_set_target fills.
const kq_struct_type_t st_device_forward = kq_make_struct_type<kx_device_forward>(
    "kx_device_forward", kx_device_finalize, &forward_ptr_data);

// ---- Target management ---------------------------------------------------------

void kx_device_set_target(kx_device_forward* fdev, kx_device* target) {
    // A null target skips this block, so a device that is being detached keeps its finalize hook
    // and the profile it took from its former target.
    if (target) {
        // A hook that is already set is kept. Such a hook has to give up the reference to the
        // target itself, as kx_device_forward_finalize does, or the target's count stays one too
        // high.
        if (!fdev->finalize) fdev->finalize = kx_device_forward_finalize;
        // Stands outside the test for a changed target, so setting the same target again still
        // picks up a profile that the target has changed since.
        if (target->icc_profile != fdev->icc_profile) {
            // Counted: the new profile gains a reference, the old one loses its.
            rc_assign(fdev->icc_profile, target->icc_profile, "kx_device_set_target(icc_profile)");
        }
    }
    // Setting the present target again leaves its count alone.
    if (target != fdev->target) {
        // The new target is counted before the old one is released, because the old one may hold
        // the last reference to it. Take a chain A to B to C, where A's target is now set to C: C
        // goes from 1 to 2, then B is released and its finalizer takes C back to 1. In the other
        // order C would reach 0 while A is about to use it.
        rc_increment(target);
        kx_device* old = fdev->target;
        // Stored before the release, so that whatever the release sets off no longer finds the old
        // target in fdev.
        fdev->target = target;
        rc_decrement(old, "kx_device_set_target");
    }
}

// The counterpart of the increment in kx_device_set_target, which installs this hook. dev must be
// a forwarding device, since the cast is not checked.
void kx_device_forward_finalize(kx_device* dev) {
    auto* fdev = static_cast<kx_device_forward*>(dev);
    kx_device* target = fdev->target;
    // Cleared before the count is dropped, so code run by the release finds no target here and the
    // same reference cannot be given up twice through this field.
    fdev->target = nullptr;
    rc_decrement(target, "kx_device_forward_finalize");
}

// Slots that already hold a procedure by the time they are tested are kept, so a device sets its
// own procedures first and gets forwarding for the rest. Seven slots have a forwarder below but
// are not filled with it here: close_device, fill_rectangle, tile_rectangle, copy_mono,
// copy_color, copy_alpha and strip_tile_rectangle. A device that wants those passed straight on
// must install the forwarders itself.
void kx_device_forward_fill_in_procs(kx_device_forward* dev) {
    // Has to come before the reads of procs below, as the tests for empty slots depend on the
    // state it leaves.
    kx_device_set_procs(dev);
    kx_device_procs& p = dev->procs;
// Pastes the slot name onto the prefix: FILL(get_bits) tests p.get_bits and, if it is empty,
// stores kx_forward_get_bits. A new forwarder must therefore carry exactly the name of its slot.
#define FILL(slot) \
    if (!p.slot) p.slot = kx_forward_##slot
    FILL(get_initial_matrix);
    FILL(sync_output);
    FILL(output_page);
    FILL(map_rgb_color);
    FILL(map_color_rgb);
    FILL(get_bits);
    FILL(get_params);
    FILL(put_params);
    FILL(map_cmyk_color);
    FILL(get_xfont_procs);
    FILL(get_xfont_device);
    FILL(map_rgb_alpha_color);
    FILL(get_page_device);
    FILL(get_band);
    FILL(copy_rop);
    FILL(fill_path);
    FILL(stroke_path);
    FILL(fill_mask);
    FILL(fill_trapezoid);
    FILL(fill_parallelogram);
    FILL(fill_triangle);
    FILL(draw_thin_line);
    FILL(begin_image);
    FILL(strip_copy_rop);
    FILL(get_clipping_box);
    FILL(begin_typed_image);
    FILL(get_bits_rectangle);
    FILL(map_color_rgb_alpha);
    FILL(get_hardware_params);
    FILL(text_begin);
    FILL(get_color_mapping_procs);
    FILL(get_color_comp_index);
    FILL(encode_color);
    FILL(decode_color);
    FILL(pattern_manage);
    FILL(fill_rectangle_hl_color);
    FILL(include_color_space);
    FILL(fill_linear_color_scanline);
    FILL(fill_linear_color_trapezoid);
    FILL(fill_linear_color_triangle);
    FILL(update_spot_equivalent_colors);
    FILL(ret_devn_params);
    FILL(fillpage);
#undef FILL
    // This slot gets no forwarder: the request goes to kx_no_create_compositor and not to the
    // target's slot.
    if (!p.create_compositor) p.create_compositor = kx_no_create_compositor;
    // Comes last so that it meets the forwarders already in place. Run earlier, it could occupy
    // slots that the tests above would then leave alone.
    kx_device_fill_in_procs(dev);
}

// Overwrites the slots without testing them, unlike kx_device_forward_fill_in_procs. The eight
// belong together: a colour index encoded by the target has to be decoded by the target too, so
// replacing just some of them could mix two encodings. map_color_rgb_alpha is not among them and
// stays as it was.
void kx_device_forward_color_procs(kx_device_forward* dev) {
    kx_device_procs& p = dev->procs;
    p.map_rgb_color = kx_forward_map_rgb_color;
    p.map_color_rgb = kx_forward_map_color_rgb;
    p.map_cmyk_color = kx_forward_map_cmyk_color;
    p.map_rgb_alpha_color = kx_forward_map_rgb_alpha_color;
    p.get_color_mapping_procs = kx_forward_get_color_mapping_procs;
    p.get_color_comp_index = kx_forward_get_color_comp_index;
    p.encode_color = kx_forward_encode_color;
    p.decode_color = kx_forward_decode_color;
}

// Recognises the forwarding table by its address, not its contents, so a copy of
// FwdDevice_cm_map_procs would not be found. An empty slot gives false, and so does a forwarding
// device without a usable target, which answers with DeviceGray_procs.
bool fwd_uses_fwd_cmap_procs(const kx_device* dev) {
    return dev->procs.get_color_mapping_procs &&
           dev->procs.get_color_mapping_procs(dev) == &FwdDevice_cm_map_procs;
}

// Finds the table of the first device down the chain that does not answer with the forwarding one.
// With A to B to C, where A and B forward, the walk starts at B, sees the forwarding table, steps
// to C and returns C's table. dev must itself be a forwarding device, and the chain must not loop
// back on itself. The caller gets the table without the device it belongs to.
const kx_cm_color_map_procs* fwd_get_target_cmap_procs(const kx_device* dev) {
    const kx_device* t = target_of(dev);
    // Only a forwarding device answers with the forwarding table, so each
    // step down the chain reads a target field that exists.
    while (t && fwd_uses_fwd_cmap_procs(t)) t = target_of(t);
    // Null covers both a chain that runs out and a last device whose slot is empty, so callers
    // must test the result.
    if (!t || !t->procs.get_color_mapping_procs) return nullptr;
    return t->procs.get_color_mapping_procs(t);
}

// ---- Colour-model mapping through the target ---------------------------------------

namespace {
// Goes down a single level, unlike fwd_get_target_cmap_procs. If the target forwards as well, this
// returns the forwarding table, and calling it with the target repeats the step from there, so
// every level hands on its own target.
const kx_cm_color_map_procs* target_cmap(kx_device* tdev) {
    if (!tdev || !tdev->procs.get_color_mapping_procs) return nullptr;
    return tdev->procs.get_color_mapping_procs(tdev);
}
}  // namespace

// The target's function decides how many entries of out are written, so out has to fit the
// target's colour model and not just one gray value.
void fwd_map_gray_cs(kx_device* dev, frac gray, frac out[]) {
    kx_device* t = target_of(dev);
    const kx_cm_color_map_procs* cm = target_cmap(t);
    // The table and the entry are tested apart, since a table may be there with this function left
    // empty. Either way the gray mapping then runs on dev itself.
    if (cm && cm->map_gray)
        cm->map_gray(t, gray, out);
    else
        gray_cs_to_gray_cm(dev, gray, out);
}

// pis goes to the target unchanged, while the device argument is exchanged. Without a usable
// function the result is laid out for an RGB model, unlike the gray layout of fwd_map_gray_cs.
void fwd_map_rgb_cs(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b,
                    frac out[]) {
    kx_device* t = target_of(dev);
    const kx_cm_color_map_procs* cm = target_cmap(t);
    if (cm && cm->map_rgb)
        cm->map_rgb(t, pis, r, g, b, out);
    else
        rgb_cs_to_rgb_cm(dev, pis, r, g, b, out);
}

// The fallback writes a CMYK layout. The three mappings thus fall back to three different models,
// and a caller cannot take one fixed layout for granted once the target's functions are gone.
void fwd_map_cmyk_cs(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]) {
    kx_device* t = target_of(dev);
    const kx_cm_color_map_procs* cm = target_cmap(t);
    if (cm && cm->map_cmyk)
        cm->map_cmyk(t, c, m, y, k, out);
    else
        cmyk_cs_to_cmyk_cm(dev, c, m, y, k, out);
}

// The entries are positional: gray, RGB, CMYK. Only forwarding devices may answer with this table,
// because its functions read a target field and fwd_get_target_cmap_procs follows that field on
// the strength of the table's address.
const kx_cm_color_map_procs FwdDevice_cm_map_procs = {fwd_map_gray_cs, fwd_map_rgb_cs,
                                                      fwd_map_cmyk_cs};

// ---- The forwarding procedures -------------------------------------------------------
//
// Each calls the same slot of the target with the target in place of the
// device.  A target whose slot is still empty is treated like no target.

#define TARGET_WITH(slot) \
    kx_device* tdev = target_of(dev); \
    if (tdev && !tdev->procs.slot) tdev = nullptr

// TARGET_WITH declares the local tdev and leaves it null both when there is no target and when the
// target's slot is empty. One test of tdev therefore covers both cases here and in the procedures
// below. The fallback gets dev, so it works from this device's own fields.
int kx_forward_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    TARGET_WITH(get_initial_matrix);
    return tdev ? tdev->procs.get_initial_matrix(tdev, pmat)
                : kx_default_get_initial_matrix(dev, pmat);
}

// Differs from kx_forward_get_initial_matrix in the fallback alone. The fill-in does not install
// it, so a device that wants the upright matrix without a target must set the slot itself.
int kx_forward_upright_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    TARGET_WITH(get_initial_matrix);
    return tdev ? tdev->procs.get_initial_matrix(tdev, pmat)
                : kx_upright_get_initial_matrix(dev, pmat);
}

int kx_forward_sync_output(kx_device* dev) {
    TARGET_WITH(sync_output);
    return tdev ? tdev->procs.sync_output(tdev) : kx_default_sync_output(dev);
}

// The page count is kept in step with the target by copying, not by counting here.
int kx_forward_output_page(kx_device* dev, int num_copies, int flush) {
    TARGET_WITH(output_page);
    if (!tdev) return kx_default_output_page(dev, num_copies, flush);
    const int code = tdev->procs.output_page(tdev, num_copies, flush);
    // Taken over after success alone. If the target goes from 4 to 5 pages, dev shows 5 too; if
    // the call fails, dev keeps its 4. A count that dev held before is overwritten, even if it was
    // higher.
    if (code >= 0) dev->PageCount = tdev->PageCount;
    return code;
}

// Without a target there is nothing to close and the result is 0; no default procedure is called.
int kx_forward_close_device(kx_device* dev) {
    TARGET_WITH(close_device);
    if (!tdev) return 0;
    const int code = tdev->procs.close_device(tdev);
    // Cleared even when the target reports an error, so the target counts as closed from here on.
    // The is_open field of dev is not touched.
    tdev->is_open = 0;
    return code;
}

// Without a target there is no encoding to use, so the answer is kx_no_color_index. Callers must
// check for it before they draw with the result.
kx_color_index kx_forward_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    TARGET_WITH(map_rgb_color);
    return tdev ? tdev->procs.map_rgb_color(tdev, cv) : kx_no_color_index;
}

// Without a target the index is read as black and white, although kx_forward_map_rgb_color gives
// no index at all in that case.
int kx_forward_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    TARGET_WITH(map_color_rgb);
    return tdev ? tdev->procs.map_color_rgb(tdev, color, rgb)
                : kx_default_w_b_map_color_rgb(dev, color, rgb);
}

// Coordinates and colour go on as they are. A device that shifts, clips or recolours must do so in
// its own procedure before it calls the target. There is no default to fall back on, so a missing
// target is kq_error_Fatal, as in copy_mono, copy_color and copy_alpha.
int kx_forward_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    TARGET_WITH(fill_rectangle);
    return tdev ? tdev->procs.fill_rectangle(tdev, x, y, w, h, color) : kq_error_Fatal;
}

// Unlike the plain fill, this has a default that runs on dev, so a missing target is not an error
// at this point.
int kx_forward_tile_rectangle(kx_device* dev, const kx_tile_bitmap* tile, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y) {
    TARGET_WITH(tile_rectangle);
    return tdev ? tdev->procs.tile_rectangle(tdev, tile, x, y, w, h, color0, color1, phase_x,
                                             phase_y)
                : kx_default_tile_rectangle(dev, tile, x, y, w, h, color0, color1, phase_x,
                                            phase_y);
}

int kx_forward_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1) {
    TARGET_WITH(copy_mono);
    return tdev ? tdev->procs.copy_mono(tdev, data, data_x, raster, id, x, y, w, h, color0,
                                        color1)
                : kq_error_Fatal;
}

int kx_forward_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h) {
    TARGET_WITH(copy_color);
    return tdev ? tdev->procs.copy_color(tdev, data, data_x, raster, id, x, y, w, h)
                : kq_error_Fatal;
}

int kx_forward_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data) {
    TARGET_WITH(get_bits);
    return tdev ? tdev->procs.get_bits(tdev, y, data, actual_data)
                : kx_default_get_bits(dev, y, data, actual_data);
}

int kx_forward_get_params(kx_device* dev, kq_param_list* plist) {
    TARGET_WITH(get_params);
    return tdev ? tdev->procs.get_params(tdev, plist) : kx_default_get_params(dev, plist);
}

// Passes the parameters to the target and then brings up to date what dev remembers about it. No
// other field of dev is refreshed here.
int kx_forward_put_params(kx_device* dev, kq_param_list* plist) {
    TARGET_WITH(put_params);
    if (!tdev) return kx_default_put_params(dev, plist);
    // Read before the call, because the target may close itself while it takes the parameters.
    const bool was_open = tdev->is_open != 0;
    int code = tdev->procs.put_params(tdev, plist);
    // Turns a plain success into 1 when the target was open before and is closed now, so the
    // caller can tell that it must be opened again. Errors and positive codes from the target are
    // kept. In a chain, the 1 made at an inner level passes through the outer ones unchanged.
    if (code == 0 && was_open && !tdev->is_open) code = 1;  // the target closed
    if (code >= 0) {
        // New parameters may change how the target encodes colours, so the remembered black and
        // white could be wrong pixel values. Setting them to kx_no_color_index marks them as
        // unknown. After an error they are kept.
        dev->cached_colors.black = kx_no_color_index;
        dev->cached_colors.white = kx_no_color_index;
    }
    return code;
}

// Unlike kx_forward_map_rgb_color, a missing target leads to a default mapping on dev and not
// straight to kx_no_color_index.
kx_color_index kx_forward_map_cmyk_color(kx_device* dev, const kx_color_value cv[]) {
    TARGET_WITH(map_cmyk_color);
    return tdev ? tdev->procs.map_cmyk_color(tdev, cv) : kx_default_map_cmyk_color(dev, cv);
}

const kx_xfont_procs* kx_forward_get_xfont_procs(kx_device* dev) {
    TARGET_WITH(get_xfont_procs);
    return tdev ? tdev->procs.get_xfont_procs(tdev) : kx_default_get_xfont_procs(dev);
}

// The device returned is the target's answer, so it need not be dev or a device that forwards.
kx_device* kx_forward_get_xfont_device(kx_device* dev) {
    TARGET_WITH(get_xfont_device);
    return tdev ? tdev->procs.get_xfont_device(tdev) : kx_default_get_xfont_device(dev);
}

kx_color_index kx_forward_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                              kx_color_value b, kx_color_value alpha) {
    TARGET_WITH(map_rgb_alpha_color);
    return tdev ? tdev->procs.map_rgb_alpha_color(tdev, r, g, b, alpha)
                : kx_default_map_rgb_alpha_color(dev, r, g, b, alpha);
}

// In a chain of forwarding devices each level asks the next, so the answer comes from the first
// device that does not forward this slot.
kx_device* kx_forward_get_page_device(kx_device* dev) {
    TARGET_WITH(get_page_device);
    return tdev ? tdev->procs.get_page_device(tdev) : kx_default_get_page_device(dev);
}

// kq_error_Fatal without a target. The fill-in does not install this procedure, so it takes effect
// only where a device sets it.
int kx_forward_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                          int depth) {
    TARGET_WITH(copy_alpha);
    return tdev ? tdev->procs.copy_alpha(tdev, data, data_x, raster, id, x, y, w, h, color,
                                         depth)
                : kq_error_Fatal;
}

int kx_forward_get_band(kx_device* dev, int y, int* band_start) {
    TARGET_WITH(get_band);
    return tdev ? tdev->procs.get_band(tdev, y, band_start)
                : kx_default_get_band(dev, y, band_start);
}

// Takes the texture as a plain tile; kx_forward_strip_copy_rop is the same operation for a strip
// tile with its shifts. They are separate slots, and each asks for its own slot in the target.
int kx_forward_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x, int y,
                        int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    TARGET_WITH(copy_rop);
    return tdev ? tdev->procs.copy_rop(tdev, sdata, sourcex, sraster, id, scolors, texture,
                                       tcolors, x, y, w, h, phase_x, phase_y, lop)
                : kx_default_copy_rop(dev, sdata, sourcex, sraster, id, scolors, texture,
                                      tcolors, x, y, w, h, phase_x, phase_y, lop);
}

// The whole path goes to the target, so dev's own fill_rectangle and other lower slots are not
// used for it. A device that changes what is drawn at that level must not leave this forwarder in
// place, or paths will pass it by. The same holds for the strokes, masks, trapezoids and images
// below.
int kx_forward_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath) {
    TARGET_WITH(fill_path);
    return tdev ? tdev->procs.fill_path(tdev, pis, ppath, params, pdcolor, pcpath)
                : kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
}

int kx_forward_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                           const kx_stroke_params* params, const kx_device_color* pdcolor,
                           const clip_path* pcpath) {
    TARGET_WITH(stroke_path);
    return tdev ? tdev->procs.stroke_path(tdev, pis, ppath, params, pdcolor, pcpath)
                : kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
}

int kx_forward_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                         const clip_path* pcpath) {
    TARGET_WITH(fill_mask);
    return tdev ? tdev->procs.fill_mask(tdev, data, data_x, raster, id, x, y, w, h, pdcolor,
                                        depth, lop, pcpath)
                : kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth,
                                       lop, pcpath);
}

int kx_forward_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                              const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                              const kx_device_color* pdcolor, kq_logical_operation lop) {
    TARGET_WITH(fill_trapezoid);
    return tdev ? tdev->procs.fill_trapezoid(tdev, left, right, ybot, ytop, swap_axes, pdcolor,
                                             lop)
                : kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor,
                                            lop);
}

int kx_forward_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                  fixed bx, fixed by, const kx_device_color* pdcolor,
                                  kq_logical_operation lop) {
    TARGET_WITH(fill_parallelogram);
    return tdev ? tdev->procs.fill_parallelogram(tdev, px, py, ax, ay, bx, by, pdcolor, lop)
                : kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

int kx_forward_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    TARGET_WITH(fill_triangle);
    return tdev ? tdev->procs.fill_triangle(tdev, px, py, ax, ay, bx, by, pdcolor, lop)
                : kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

int kx_forward_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                              const kx_device_color* pdcolor, kq_logical_operation lop,
                              fixed adjust_x, fixed adjust_y) {
    TARGET_WITH(draw_thin_line);
    return tdev ? tdev->procs.draw_thin_line(tdev, fx0, fy0, fx1, fy1, pdcolor, lop, adjust_x,
                                             adjust_y)
                : kx_default_draw_thin_line(dev, fx0, fy0, fx1, fy1, pdcolor, lop, adjust_x,
                                            adjust_y);
}

// With a target, the enumerator stored in pinfo is set up by the target's procedure for the
// target, not for dev.
int kx_forward_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                           kq_image_format_t format, const kq_int_rect* prect,
                           const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    TARGET_WITH(begin_image);
    return tdev ? tdev->procs.begin_image(tdev, pis, pim, format, prect, pdcolor, pcpath, memory,
                                          pinfo)
                : kx_default_begin_image(dev, pis, pim, format, prect, pdcolor, pcpath, memory,
                                         pinfo);
}

int kx_forward_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y) {
    TARGET_WITH(strip_tile_rectangle);
    return tdev ? tdev->procs.strip_tile_rectangle(tdev, tiles, x, y, w, h, color0, color1,
                                                   phase_x, phase_y)
                : kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, color0, color1,
                                                  phase_x, phase_y);
}

int kx_forward_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                              std::uint32_t sraster, kx_bitmap_id id,
                              const kx_color_index* scolors, const kx_strip_bitmap* textures,
                              const kx_color_index* tcolors, int x, int y, int w, int h,
                              int phase_x, int phase_y, kq_logical_operation lop) {
    TARGET_WITH(strip_copy_rop);
    return tdev ? tdev->procs.strip_copy_rop(tdev, sdata, sourcex, sraster, id, scolors, textures,
                                             tcolors, x, y, w, h, phase_x, phase_y, lop)
                : kx_default_strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors, textures,
                                            tcolors, x, y, w, h, phase_x, phase_y, lop);
}

// The box is the target's and is not adjusted, so a device that moves or narrows its drawing area
// needs its own procedure.
int kx_forward_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    TARGET_WITH(get_clipping_box);
    return tdev ? tdev->procs.get_clipping_box(tdev, pbox) : kx_default_get_clipping_box(dev, pbox);
}

int kx_forward_begin_typed_image(kx_device* dev, const kq_imager_state* pis,
                                 const kq_matrix* pmat, const kq_image_common_t* pic,
                                 const kq_int_rect* prect, const kx_device_color* pdcolor,
                                 const clip_path* pcpath, kq_memory_t* memory,
                                 kx_image_enum_common_t** pinfo) {
    TARGET_WITH(begin_typed_image);
    return tdev ? tdev->procs.begin_typed_image(tdev, pis, pmat, pic, prect, pdcolor, pcpath,
                                                memory, pinfo)
                : kx_default_begin_typed_image(dev, pis, pmat, pic, prect, pdcolor, pcpath,
                                               memory, pinfo);
}

int kx_forward_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread) {
    TARGET_WITH(get_bits_rectangle);
    return tdev ? tdev->procs.get_bits_rectangle(tdev, prect, params, unread)
                : kx_default_get_bits_rectangle(dev, prect, params, unread);
}

int kx_forward_map_color_rgb_alpha(kx_device* dev, kx_color_index color, kx_color_value rgba[4]) {
    TARGET_WITH(map_color_rgb_alpha);
    return tdev ? tdev->procs.map_color_rgb_alpha(tdev, color, rgba)
                : kx_default_map_color_rgb_alpha(dev, color, rgba);
}

int kx_forward_get_hardware_params(kx_device* dev, kq_param_list* plist) {
    TARGET_WITH(get_hardware_params);
    return tdev ? tdev->procs.get_hardware_params(tdev, plist)
                : kx_default_get_hardware_params(dev, plist);
}

// As with images, the text enumerator comes from the target, and the drawing it does is not led
// back through dev's slots by this procedure.
int kx_forward_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                          kq_font* font, path* ppath, const kx_device_color* pdcolor,
                          const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte) {
    TARGET_WITH(text_begin);
    return tdev ? tdev->procs.text_begin(tdev, pis, text, font, ppath, pdcolor, pcpath, memory,
                                         ppte)
                : kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory,
                                        ppte);
}

// Answers with the forwarding table and not the target's own, because the caller will pass dev to
// the functions it gets. The target's functions would then see the wrong device; those in
// FwdDevice_cm_map_procs exchange it first. Without a usable target the device counts as gray.
const kx_cm_color_map_procs* kx_forward_get_color_mapping_procs(const kx_device* dev) {
    const kx_device* tdev = target_of(dev);
    return tdev && tdev->procs.get_color_mapping_procs ? &FwdDevice_cm_map_procs
                                                       : &DeviceGray_procs;
}

// The -1 stands for no such component; 0 would be a valid component index.
int kx_forward_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                    int component_type) {
    TARGET_WITH(get_color_comp_index);
    return tdev ? tdev->procs.get_color_comp_index(tdev, name, name_size, component_type) : -1;
}

// Gives kx_no_color_index without a target, so the result has to be tested before use, as with
// kx_forward_map_rgb_color.
kx_color_index kx_forward_encode_color(kx_device* dev, const kx_color_value cv[]) {
    TARGET_WITH(encode_color);
    return tdev ? tdev->procs.encode_color(tdev, cv) : kx_no_color_index;
}

// Returns 0 in both cases, so the result tells a caller nothing about whether the target could
// decode the index.
int kx_forward_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    TARGET_WITH(decode_color);
    if (tdev) {
        tdev->procs.decode_color(tdev, color, out);  // its result is not passed on
    } else {
        // Clears all 64 entries, as no target is there to say how many are in use. out must have
        // room for that many even if the caller reads just three.
        for (int i = 0; i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i) out[i] = 0;
    }
    return 0;
}

// The answers depend on whether dev's fill_path is exactly kx_default_fill_path. The comparison is
// by address, so a wrapper around the default does not count, and neither does
// kx_forward_fill_path, which the fill-in puts into an empty slot.
int kx_forward_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst,
                              int query) {
    TARGET_WITH(pattern_manage);
    if (tdev) {
        // Query 7 concerns this device's own path filling.
        if (query == 7 && dev->procs.fill_path == kx_default_fill_path) return 0;
        // Reached for all queries but 7, and for 7 too when dev has another fill_path; the
        // target's answer is then returned unchanged.
        return tdev->procs.pattern_manage(tdev, id, pinst, query);
    }
    // Without a target, query 6 gives 1 if dev fills paths by the default and 0 if not. Any other
    // query gives 0.
    return query == 6 && dev->procs.fill_path == kx_default_fill_path ? 1 : 0;
}

// A missing target gives kq_error_rangecheck here, not the kq_error_Fatal of
// kx_forward_fill_rectangle, so a caller that looks for one code must not expect the other.
int kx_forward_fill_rectangle_hl_color(kx_device* dev, const kq_fixed_rect* rect,
                                       const kq_imager_state* pis, const kx_device_color* pdcolor,
                                       const clip_path*) {
    TARGET_WITH(fill_rectangle_hl_color);
    return tdev ? tdev->procs.fill_rectangle_hl_color(tdev, rect, pis, pdcolor, nullptr)
                : kq_error_rangecheck;
}

// The 0 without a target reads as success although nothing was included.
int kx_forward_include_color_space(kx_device* dev, kq_color_space* cspace,
                                   const std::uint8_t* res_name, int name_length) {
    TARGET_WITH(include_color_space);
    return tdev ? tdev->procs.include_color_space(tdev, cspace, res_name, name_length) : 0;
}

// The start colour, its fractions and the gradient go on untouched, as do i, j and w, so the
// target works out the same colours for the same pixels as it would for a direct call.
int kx_forward_fill_linear_color_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i,
                                          int j, int w, const frac31* c0,
                                          const std::int32_t* c0_f, const std::int32_t* cg_num,
                                          std::int32_t cg_den) {
    TARGET_WITH(fill_linear_color_scanline);
    return tdev ? tdev->procs.fill_linear_color_scanline(tdev, fa, i, j, w, c0, c0_f, cg_num,
                                                         cg_den)
                : kx_default_fill_linear_color_scanline(dev, fa, i, j, w, c0, c0_f, cg_num,
                                                        cg_den);
}

int kx_forward_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa,
                                           const kq_fixed_point* p0, const kq_fixed_point* p1,
                                           const kq_fixed_point* p2, const kq_fixed_point* p3,
                                           const frac31* c0, const frac31* c1, const frac31* c2,
                                           const frac31* c3) {
    TARGET_WITH(fill_linear_color_trapezoid);
    return tdev ? tdev->procs.fill_linear_color_trapezoid(tdev, fa, p0, p1, p2, p3, c0, c1, c2,
                                                          c3)
                : kx_default_fill_linear_color_trapezoid(dev, fa, p0, p1, p2, p3, c0, c1, c2,
                                                         c3);
}

int kx_forward_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa,
                                          const kq_fixed_point* p0, const kq_fixed_point* p1,
                                          const kq_fixed_point* p2, const frac31* c0,
                                          const frac31* c1, const frac31* c2) {
    TARGET_WITH(fill_linear_color_triangle);
    return tdev ? tdev->procs.fill_linear_color_triangle(tdev, fa, p0, p1, p2, c0, c1, c2)
                : kx_default_fill_linear_color_triangle(dev, fa, p0, p1, p2, c0, c1, c2);
}

// Having no target is not an error: there is nothing to update, and the result is 0.
int kx_forward_update_spot_equivalent_colors(kx_device* dev, const kq_state* pgs) {
    TARGET_WITH(update_spot_equivalent_colors);
    return tdev ? tdev->procs.update_spot_equivalent_colors(tdev, pgs) : 0;
}

// May be null, so callers must test it. A record that does come back was supplied by the target
// and is not a copy made for dev.
kx_devn_params* kx_forward_ret_devn_params(kx_device* dev) {
    TARGET_WITH(ret_devn_params);
    return tdev ? tdev->procs.ret_devn_params(tdev) : nullptr;
}

// The default runs on dev and so uses dev's own slots and size, while the forwarded call fills the
// page as the target sees it.
int kx_forward_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor) {
    TARGET_WITH(fillpage);
    return tdev ? tdev->procs.fillpage(tdev, pis, pdcolor) : kx_default_fillpage(dev, pis, pdcolor);
}

#undef TARGET_WITH

}  // namespace corvane
