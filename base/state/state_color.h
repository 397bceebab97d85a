// The colour side of a graphics state: its two colour sets, setting colour
// spaces and colours (with the device-space shortcuts), the transfer,
// black-generation and undercolour-removal operators, the overprint update
// and the count adjustments that state copies make.
#pragma once

#include <type_traits>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/transfer_map.h"
#include "base/device/device_types.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;

// One colour set of a graphics state.  The state owns the two records; the
// colour space is counted.
struct kq_state_color {
    kq_color_space* color_space;
    kq_client_color* client_color;
    kx_device_color* device_color;
};
static_assert(std::is_trivially_copyable_v<kq_state_color>);

// ---- Colour spaces and colours --------------------------------------------------

// Installs the space as the current one (nothing when it has the current
// space's id); -21 inside a cached character.  On failure the previous space
// stays current.
int kq_setcolorspace_only(kq_state* pgs, kq_color_space* pcs);
// kq_setcolorspace_only, then the client data, the space's initial colour
// and an unset device colour.
int kq_setcolorspace(kq_state* pgs, kq_color_space* pcs);
kq_color_space* kq_currentcolorspace(const kq_state* pgs);
const kq_client_color* kq_currentcolor(const kq_state* pgs);
const kx_device_color* kq_currentdevicecolor(const kq_state* pgs);
// Stores the colour clamped by the space; -21 inside a cached character.
int kq_setcolor(kq_state* pgs, const kq_client_color* pcc);
// Hands the current space to the device's include_color_space.
int kq_includecolorspace(kq_state* pgs, const std::uint8_t* res_name, int name_length);

// New device space set with kq_setcolorspace, components clamped to [0, 1].
int kq_setgray(kq_state* pgs, double gray);
int kq_setrgbcolor(kq_state* pgs, double r, double g, double b);
int kq_setcmykcolor(kq_state* pgs, double c, double m, double y, double k);
// Gray 0 with a null device colour (draws nothing); -21 inside a cached
// character.
int kq_setnullcolor(kq_state* pgs);
// Overprint off, a new DeviceGray, the pure device colour 1, raster
// operation 252.
int kx_set_device_color_1(kq_state* pgs);

// ---- Transfer, black generation, undercolour removal ---------------------------------

int kq_settransfer(kq_state* pgs, kq_mapping_proc proc);
int kq_settransfer_remap(kq_state* pgs, kq_mapping_proc proc, bool remap);
kq_mapping_proc kq_currenttransfer(const kq_state* pgs);
int kq_setblackgeneration(kq_state* pgs, kq_mapping_proc proc);
int kq_setblackgeneration_remap(kq_state* pgs, kq_mapping_proc proc, bool remap);
kq_mapping_proc kq_currentblackgeneration(const kq_state* pgs);
int kq_setundercolorremoval(kq_state* pgs, kq_mapping_proc proc);
int kq_setundercolorremoval_remap(kq_state* pgs, kq_mapping_proc proc, bool remap);
kq_mapping_proc kq_currentundercolorremoval(const kq_state* pgs);
int kq_setcolortransfer(kq_state* pgs, kq_mapping_proc red, kq_mapping_proc green,
                        kq_mapping_proc blue, kq_mapping_proc gray);
int kq_setcolortransfer_remap(kq_state* pgs, kq_mapping_proc red, kq_mapping_proc green,
                              kq_mapping_proc blue, kq_mapping_proc gray, bool remap);
// Red, green, blue, gray.
void kq_currentcolortransfer(const kq_state* pgs, kq_mapping_proc procs[4]);
// Recomputes the effective map of every device component: the gray map
// everywhere, a colour map at its component, then the installed halftone's
// component orders' own maps.
void kx_set_effective_transfer(kq_imager_state* pis);

// ---- Overprint and counts ---------------------------------------------------------------

// Installs the overprint compositor the parameters ask for on the state's
// device: the device made for it becomes the state's device; an overprint
// device already there is changed in place.  Off or idle on a plain device
// installs nothing.
int kq_state_update_overprint(kq_state* pgs, const kq_overprint_params_t* params);
// Adds delta to the counts of the current colour set: the space's profile,
// what the client colour references, the space.
void cs_adjust_counts_icc(kq_state* pgs, int delta);

}  // namespace corvane
