// The imager state: everything rendering needs and nothing that only the
// client-side graphics operators need.  It opens every graphics state (which
// derives from it) and also stands alone in band-list playback and colour
// conversion.
//
// Counted members are shared between copies: a byte copy followed by
// kq_imager_state_copied makes a second owner, kq_imager_state_release gives
// the references up, kq_imager_state_pre_assign prepares a state to be
// overwritten by another's bytes.  Members whose records belong to other
// subsystems (colour rendering, joint caches) are counted through the
// rc_header that such records keep as their first member.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_remap.h"
#include "base/color/halftone.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/transfer_map.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/state/line_params.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kx_pattern_cache;         // pattern tiles, shared by all levels
struct kq_cie_render;            // colour-rendering dictionary; begins with rc_header
struct kx_cie_joint_caches;      // joint caches; begin with rc_header
struct kx_transparency_state;    // transparency group stack

using kq_logical_operation = std::uint32_t;
inline constexpr kq_logical_operation kq_lop_default = 252;   // source copy

using kx_get_cmap_procs_proc = const kx_color_map_procs* (*)(const kq_imager_state* pis,
                                                            const kx_device* dev);

inline constexpr int kx_max_components = 64;

// DeviceN component map of a colour set.
struct kx_devicen_color_map {
    int num_components;        // components of the source colour space
    int num_colorants;         // colorants of the device
    std::uint64_t cspace_id;   // colour space the map was made for
    int use_alt_cspace;
    int sep_type;
    int color_map[kx_max_components];
};

// One transfer function as set: the component it applies to and its map.
struct kx_transfer_colored {
    int comp;                  // component number, or -1 for all
    kx_transfer_map* map;      // counted
};

struct kx_transfer {
    kx_transfer_colored red, green, blue, gray;
};

struct kq_imager_state {
    int is_graphics_state;
    kq_memory_t* memory;
    void* client_data;
    corvane::line_params line_params;
    kq_matrix_fixed ctm;
    int current_point_valid;
    kq_point current_point;
    kq_point subpath_start;
    int limit_clamp;
    kq_logical_operation log_op;
    std::uint16_t alpha;
    int blend_mode;
    float opacity_alpha;
    float shape_alpha;
    std::int32_t transparency_flags[2];
    std::uint64_t soft_mask_id;
    int text_knockout;
    int text_rendering_mode;
    kx_transparency_state* transparency_stack;   // never shared between levels
    int transparency_in_use;
    kx_device* transparency_device;
    int overprint;
    int overprint_mode;
    int effective_overprint_mode;
    int overprint_alt;
    int overprint_mode_alt;
    int effective_overprint_mode_alt;
    float flatness;
    kq_fixed_point fill_adjust;
    int stroke_adjust;
    int accurate_curves;
    int client_pattern_streams;
    float smoothness;
    int rendering_intent;
    kqicc_manager* icc_manager;                   // counted
    kqiccmanage_linkcache* icc_link_cache;        // counted
    kqicc_profile_cache* icc_profile_cache;       // counted
    kx_get_cmap_procs_proc get_cmap_procs;
    kq_halftone* halftone;                        // counted
    kq_int_point screen_phase[2];
    kx_device_halftone* device_halftone;          // counted
    kq_cie_render* color_rendering;               // counted
    int cie_to_xyz;
    kx_transfer_map* black_generation;            // counted
    kx_transfer_map* undercolor_removal;          // counted
    kx_transfer transfer;                         // counted maps
    kx_transfer_map* effective_transfer[kx_max_components];   // not counted
    int object_tag;
    kx_cie_joint_caches* cie_joint_caches;        // counted
    const kx_color_map_procs* cmap_procs;
    kx_devicen_color_map component_map;
    kx_pattern_cache* pattern_cache;              // shared, not counted
    kq_color_space* device_rgb_space;             // counted
    kq_color_space* device_cmyk_space;            // counted
    kx_cie_joint_caches* cie_joint_caches_alt;    // counted
    kx_devicen_color_map component_map_alt;
};
static_assert(std::is_trivially_copyable_v<kq_imager_state>);
extern const kq_struct_type_t st_imager_state;   // "kq_imager_state"

// The template a graphics state's imager part starts from (the values the
// record takes before kq_imager_state_initialize): is_graphics_state 1, CTM
// 1, 0, 0, -1, 0, 0 with no valid fixed translation, raster operation 252,
// alpha 65535, blend mode 16, flatness 1, fill adjust 0.5 pixel, rendering
// intent 1, initial line parameters; every pointer none.
kq_imager_state kx_imager_state_template();

// Fills the members the state creates for itself: the gray transfer map, the
// device RGB and CMYK spaces and the three ICC records (see the .cpp).  0 or
// -25; on failure nothing stays allocated.
int kq_imager_state_initialize(kq_imager_state* pis, kq_memory_t* memory);
// A byte copy of the whole state with no transparency stack; no count
// changes.  None when the allocation fails.
kq_imager_state* kq_imager_state_copy(const kq_imager_state* pis, kq_memory_t* memory);
// After a byte copy: one more reference to every counted member that is set.
void kq_imager_state_copied(kq_imager_state* pis);
// Before `to` is overwritten by a byte copy of `from`: moves references for
// each counted member that differs.
void kq_imager_state_pre_assign(kq_imager_state* to, const kq_imager_state* from);
// Drops the references of the counted members, clearing the fields.
void kq_imager_state_release(kq_imager_state* pis);

// ---- Line-parameter and rendering operators ----------------------------------
// Each acts on the imager part of a graphics state.  Setters return 0 or -15.

int kq_setlinewidth(kq_imager_state* pis, double width);
float kq_currentlinewidth(const kq_imager_state* pis);
int kq_setlinecap(kq_imager_state* pis, int cap);
int kq_setlinestartcap(kq_imager_state* pis, int cap);
int kq_setlineendcap(kq_imager_state* pis, int cap);
int kq_setlinedashcap(kq_imager_state* pis, int cap);
int kq_currentlinecap(const kq_imager_state* pis);
int kq_setlinejoin(kq_imager_state* pis, int join);
int kq_currentlinejoin(const kq_imager_state* pis);
int kq_setcurvejoin(kq_imager_state* pis, int join);
int kq_currentcurvejoin(const kq_imager_state* pis);
int kq_setmiterlimit(kq_imager_state* pis, double limit);
float kq_currentmiterlimit(const kq_imager_state* pis);
int kq_setdash(kq_imager_state* pis, const float* pattern, std::uint32_t count, double offset);
std::uint32_t kq_currentdash_length(const kq_imager_state* pis);
const float* kq_currentdash_pattern(const kq_imager_state* pis);
float kq_currentdash_offset(const kq_imager_state* pis);
int kq_setdashadapt(kq_imager_state* pis, int adapt);
int kq_currentdashadapt(const kq_imager_state* pis);
int kq_imager_currentdashadapt(const kq_imager_state* pis);
int kq_setdotlength(kq_imager_state* pis, double length, int absolute);
float kq_currentdotlength(const kq_imager_state* pis);
int kq_currentdotlength_absolute(const kq_imager_state* pis);
// -15 unless the CTM is diagonal or anti-diagonal; else captures its six values.
int kq_setdotorientation(kq_imager_state* pis);
int kq_imager_setflat(kq_imager_state* pis, double flat);
int kq_setflat(kq_imager_state* pis, double flat);
float kq_currentflat(const kq_imager_state* pis);
int kq_setstrokeadjust(kq_imager_state* pis, int adjust);
int kq_currentstrokeadjust(const kq_imager_state* pis);
int kq_setaccuratecurves(kq_imager_state* pis, int accurate);
int kq_currentaccuratecurves(const kq_imager_state* pis);
int kq_imager_currentaccuratecurves(const kq_imager_state* pis);
const line_params* kq_currentlineparams(const kq_imager_state* pis);

}  // namespace corvane
