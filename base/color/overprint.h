// The overprint compositor: painting that changes only some colorants of
// the page.  The compositor record carries the overprint parameters; applied
// to an ordinary device it interposes a forwarding device that turns every
// fill into a read-modify-write of the target's pixels replacing only the
// drawn colorants.  Off or idle, nothing is interposed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/device/compositor.h"
#include "base/device/device.h"
#include "base/device/forward_device.h"

namespace corvane {

struct kq_overprint_t : kq_composite_t {
    std::int32_t idle;   // the compositor's own idle flag: the one that counts
    kq_overprint_params_t params;
};
static_assert(std::is_trivially_copyable_v<kq_overprint_t>);
extern const kq_struct_type_t st_overprint;   // "kq_overprint_t"

extern const kq_composite_type kq_composite_overprint_type;   // identifier 2

// 0, or -25.
int kq_create_overprint(kq_composite_t** ppct, const kq_overprint_params_t* params,
                        kq_memory_t* mem);
int kq_is_overprint_compositor(const kq_composite_t* pct);

bool c_overprint_equal(const kq_composite_t* pct0, const kq_composite_t* pct1);
int c_overprint_write(const kq_composite_t* pct, std::uint8_t* data, std::uint32_t* psize,
                      kx_device* cdev);
// The bytes consumed, or -15 for a truncated or oversized form.
int c_overprint_read(kq_composite_t** ppct, const std::uint8_t* data, std::uint32_t size,
                     kq_memory_t* mem);
// 3 when no compositor is pending or the last one is an overprint one, else 0.
int c_overprint_is_closing(const kq_composite_t* pct, kq_composite_t** ppcte, kx_device* dev);
int c_overprint_create_default_compositor(const kq_composite_t* pct, kx_device** popdev,
                                          kx_device* tdev, kq_imager_state* pis,
                                          kq_memory_t* mem);

// ---- The interposed device -----------------------------------------------------

struct overprint_device_t : kx_device_forward {
    std::uint64_t drawn_comps;          // components painted
    kx_color_index retain_mask;         // separable targets: bits kept, raster byte order
    kx_device_procs generic_overprint_procs;
    kx_device_procs no_overprint_procs;
    kx_device_procs sep_overprint_procs;
};
static_assert(std::is_trivially_copyable_v<overprint_device_t>);
extern const kq_struct_type_t st_overprint_device_t;   // "overprint_device_t"
extern const overprint_device_t kq_overprint_device;  // "overprint_device"

int overprint_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pct,
                                kq_imager_state* pis, kq_memory_t* mem, kx_device* cdev);
int overprint_open_device(kx_device* dev);
int overprint_put_params(kx_device* dev, kq_param_list* plist);
kx_device* overprint_get_page_device(kx_device* dev);
int overprint_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                   int component_type);
int overprint_generic_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                     kx_color_index color);
int overprint_sep_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color);

// Applies parameters to an overprint device: chooses its procedure set and
// its drawn and retained components.  0, or -1 when spot colorants are to be
// retained and the device lacks a complete colour-model mapping.
int update_overprint_params(overprint_device_t* opdev, const kq_overprint_params_t* params);
// The components among the first n whose output is non-zero, as bits.
std::uint64_t check_drawn_comps(int ncomps, const frac* out);
// A colour index of a depth above 8 in the raster's byte order (byte-reversed
// within its depth / 8 low bytes on hosts storing the least significant byte first).
kx_color_index swap_color_index(int depth, kx_color_index index);

// The raster fills: the target, the mask (drawn components for the generic
// fill, the retain mask for the separable ones), the rectangle, the colour
// and the memory for scratch rows.  0 or the first negative code.
int kx_overprint_generic_fill_rectangle(kx_device* tdev, std::uint64_t drawn_comps, int x, int y,
                                        int w, int h, kx_color_index color, kq_memory_t* mem);
int kx_overprint_sep_fill_rectangle_1(kx_device* tdev, kx_color_index retain_mask, int x, int y,
                                      int w, int h, kx_color_index color, kq_memory_t* mem);
int kx_overprint_sep_fill_rectangle_2(kx_device* tdev, kx_color_index retain_mask, int x, int y,
                                      int w, int h, kx_color_index color, kq_memory_t* mem);

}  // namespace corvane
