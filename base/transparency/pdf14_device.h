// The transparency compositor device: keeps the page (or a pattern tile) as
// 8-bit planar buffers with an alpha plane and composes transparency groups
// and soft masks into each other on a stack.
//
// This file holds the device record, its context, the buffers and the
// three stacks (group buffers, soft masks, and the colour models saved by
// groups), with the operations that push and pop them: begin and end group,
// begin and end mask, push and pop of the transparency state, the switch of
// the device's colour model for a group and its restore, and the soft-mask
// colour switch of the ICC manager.  Marking into the top buffer, colour
// packing and the final output to the target live with the later code that
// fills pixel_procs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/devn_params.h"
#include "base/device/forward_device.h"
#include "base/state/imager_state.h"
#include "base/transparency/blend.h"
#include "base/transparency/trans_ops.h"

namespace corvane {

struct pdf14_device;
struct pdf14_buf;
struct pdf_mask;
struct kqicc_smask_set;

// What the device procedures receive: the client's descriptions of a group
// and of a soft mask.
struct kx_transparency_group_params : kq_trans_group_params_t {};
struct kx_transparency_mask_params : kx_trans_mask_params_t {};

// Per-colour-model pixel procedures: unpacking a colour index into 8-bit
// additive components for marking, and writing the page to a target.
using pdf14_unpack_color_proc = void (*)(int num_comp, kx_color_index color, pdf14_device* p14dev,
                                         std::uint8_t* out);
using pdf14_put_image_proc = int (*)(kx_device* dev, kq_imager_state* pis, kx_device* target);
struct pdf14_procs_t {
    pdf14_unpack_color_proc unpack_color;
    pdf14_put_image_proc put_image;
};
// Supplied by the colour-mapping and output code; none until it is linked.
extern const pdf14_procs_t gray_pdf14_procs __attribute__((weak));
extern const pdf14_procs_t rgb_pdf14_procs __attribute__((weak));
extern const pdf14_procs_t cmyk_pdf14_procs __attribute__((weak));
extern const pdf14_procs_t cmykspot_pdf14_procs __attribute__((weak));
// The imager state's colour-mapping selector while a group has changed the
// colour model (from the colour-mapping code; the library default without it).
const kx_color_map_procs* pdf14_get_cmap_procs_group(const kq_imager_state* pis, const kx_device* dev)
    __attribute__((weak));

// A saved colour model; "in use" while get_color_mapping_procs or
// get_color_comp_index is set.
struct pdf14_clr {
    int num_components;
    int additive;
    int polarity;
    std::uint8_t comp_shift[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint8_t comp_bits[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint8_t depth;
    std::uint32_t max_gray;
    std::uint32_t max_color;
    kx_get_cmap_procs_proc get_cmap_procs;   // the imager state's selector
    dev_proc_get_color_mapping_procs get_color_mapping_procs;
    dev_proc_get_color_comp_index get_color_comp_index;
    const pdf14_procs_t* pixel_procs;
    const pdf14_nonseparable_blending_procs_t* blend_procs;
    kqicc_profile* icc_profile;   // counted, or none
    pdf14_clr* previous;
    kq_memory_t* memory;
};
static_assert(std::is_trivially_copyable_v<pdf14_clr>);
extern const kq_struct_type_t st_pdf14_clr;   // "pdf14_clr"

// A counted soft-mask buffer holder.
struct pdf_rcmask {
    pdf14_buf* mask_buf;   // none while unset
    rc_header rc;          // freed with rc_pdf14_maskbuf_free
    kq_memory_t* memory;
};
extern const kq_struct_type_t st_pdf14_rcmask;   // "pdf_rcmask"

// One element of the soft-mask stack.
struct pdf_mask {
    pdf_rcmask* rc_mask;   // one reference
    pdf_mask* previous;    // saved by push of the transparency state
    kq_memory_t* memory;
};
extern const kq_struct_type_t st_pdf14_mask;   // "pdf_mask"

// One group or mask buffer.  Planes: colours 0 .. channels - 2, alpha at
// channels - 1, then shape, group alpha and tag when present (tag last).
struct pdf14_buf {
    pdf14_buf* saved;          // next buffer down the stack
    int isolated;
    int knockout;
    std::uint8_t alpha;        // group alpha; a mask's background alpha
    std::uint8_t shape;
    int blend_mode;
    int has_group_alpha;
    int has_shape;
    int has_tags;
    kq_int_rect rect;          // device space
    int row_stride;            // (width + 3) & ~3
    int plane_stride;          // row_stride * height, 0 when empty
    int channels;              // colours + alpha
    int planes;
    std::uint8_t* data;        // planes * plane_stride bytes, none when empty
    std::uint8_t* transfer_table;   // 256 bytes for masks
    kq_int_rect dirty;         // what has been marked; starts inverted
    pdf_mask* saved_mask;      // owned element: the mask current at the push
    int idle;
    int mask_subtype;          // 0 Alpha, 1 Luminosity
    unsigned mask_id;
    pdf14_clr* parent_color;   // the model to restore when a group above ends
    kq_memory_t* memory;
};
static_assert(std::is_trivially_copyable_v<pdf14_buf>);
extern const kq_struct_type_t st_pdf14_buf;   // "pdf14_buf"

struct pdf14_ctx {
    pdf14_buf* stack;          // top buffer
    pdf_mask* mask_stack;      // current mask element, or none
    kq_memory_t* memory;
    kq_int_rect rect;          // the page
    int additive;
    int n_chan;                // component count at open
    int mask_depth;            // open soft-mask buffers
};
static_assert(std::is_trivially_copyable_v<pdf14_ctx>);
extern const kq_struct_type_t st_pdf14_ctx;   // "pdf14_ctx"

// The ICC manager's default profiles saved while the soft-mask profiles
// stand in for them.
struct pdf14_smaskcolor {
    kqicc_smask_set* profiles;   // holds the saved defaults (their references)
    int ref_count;
};
extern const kq_struct_type_t st_pdf14_smaskcolor;   // "pdf14_smaskcolor"

struct pdf14_device : kx_device_forward {
    kx_devn_params spot_params;
    const pdf14_procs_t* pixel_procs;
    const pdf14_nonseparable_blending_procs_t* blend_procs;
    pdf14_ctx* ctx;                      // none while not open
    pdf14_smaskcolor* smask_color;
    float opacity, shape, alpha;         // marking parameters
    int blend_mode, text_knockout, overprint, overprint_mode;
    std::uint64_t drawn_comps;
    kx_device* clist_device;             // band-list device worked with, or none
    kx_get_cmap_procs_proc saved_cmap_procs;
    // Band-list variant only.
    kx_device_color_info saved_target_color_info;
    dev_proc_encode_color saved_target_encode;
    dev_proc_decode_color saved_target_decode;
    dev_proc_get_color_mapping_procs saved_target_mapping_procs;
    dev_proc_get_color_comp_index saved_target_comp_index;
    dev_proc_encode_color own_encode;
    dev_proc_decode_color own_decode;
    dev_proc_get_color_mapping_procs own_mapping_procs;
    dev_proc_get_color_comp_index own_comp_index;
    pdf14_clr* parent_colors;
};
static_assert(std::is_trivially_copyable_v<pdf14_device>);
extern const kq_struct_type_t st_pdf14_device;   // "pdf14_device"

// ---- Buffers, masks, context ------------------------------------------------------

// A buffer over rect (no data when the height is below 1); none when it
// would pass 4294967295 bytes or memory fails.
pdf14_buf* pdf14_buf_new(const kq_int_rect* rect, bool has_tags, bool has_group_alpha, bool has_shape, bool idle,
                         int n_chan, kq_memory_t* memory);
void pdf14_buf_free(pdf14_buf* buf);
// An element with a fresh empty counted holder (count 1); none on failure.
pdf_mask* pdf14_mask_element_new(kq_memory_t* memory);
// Frees an element, its reference and the elements saved below it.
void pdf14_mask_element_free(pdf_mask* mask, const char* cname);
void rc_pdf14_maskbuf_free(kq_memory_t* memory, void* object, const char* cname);

// open_device and close_device of the compositor.
int pdf14_open(kx_device* dev);
int pdf14_close(kx_device* dev);

// ---- Groups ----------------------------------------------------------------------------

int pdf14_push_transparency_group(pdf14_ctx* ctx, const kq_int_rect* rect, bool isolated, bool knockout,
                                  std::uint8_t alpha, std::uint8_t shape, int blend_mode, bool idle,
                                  unsigned mask_id, int numcomps);
// Pops and composes the top group; 0, -15 without a parent, -25.  The
// profile is the group's (none for a model without one).  pis may be none.
int pdf14_pop_transparency_group(kq_imager_state* pis, pdf14_ctx* ctx,
                                 const pdf14_nonseparable_blending_procs_t* pblend_procs, int curr_num_color_comp,
                                 kqicc_profile* curr_icc_profile, kx_device* dev);
// tos over nos in [x0, x1) x [y0, y1); n_chan is nos's channels.
void pdf14_compose_group(pdf14_buf* tos, pdf14_buf* nos, const pdf14_buf* maskbuf, int x0, int x1, int y0, int y1,
                         int n_chan, bool additive, const pdf14_nonseparable_blending_procs_t* pblend_procs);
// Copies the backdrop's planes over the overlap of the two buffers.
void pdf14_preserve_backdrop(pdf14_buf* buf, const pdf14_buf* tos);
// The bbox through the CTM in whole device pixels, clipped to the page.
int compute_group_device_int_rect(pdf14_device* pdev, kq_int_rect* rect, const kq_rect* pbbox,
                                  const kq_imager_state* pis);

// ---- Colour models -----------------------------------------------------------------------

// Switches the device to a group's colour model (codes 0, 1/3, 2, 5),
// saving the current one in the top buffer's parent_color; 1 or negative.
int pdf14_update_device_color_procs(kx_device* dev, int group_color, std::uint64_t icc_hash, kq_imager_state* pis,
                                    kqicc_profile* iccprofile);
// Restores the model saved in the top buffer's parent_color when in use.
void pdf14_restore_device_color_procs(pdf14_device* pdev, kq_imager_state* pis);
int pdf14_increment_smask_color(kq_imager_state* pis, kx_device* dev);
int pdf14_decrement_smask_color(kq_imager_state* pis, kx_device* dev);

// ---- The device procedures -------------------------------------------------------------

int pdf14_begin_transparency_group(kx_device* dev, const kx_transparency_group_params* ptgp, const kq_rect* pbbox,
                                   kq_imager_state* pis, kq_memory_t* mem);
int pdf14_end_transparency_group(kx_device* dev, kq_imager_state* pis);
int pdf14_begin_transparency_mask(kx_device* dev, const kx_transparency_mask_params* ptmp, const kq_rect* pbbox,
                                  kq_imager_state* pis, kq_memory_t* mem);
int pdf14_end_transparency_mask(kx_device* dev, kq_imager_state* pis);
int pdf14_push_transparency_state(kx_device* dev, kq_imager_state* pis);
int pdf14_pop_transparency_state(kx_device* dev, kq_imager_state* pis);

}  // namespace corvane
