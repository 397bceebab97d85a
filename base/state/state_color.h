// The colour parts of a graphics state: its two colour sets and the few
// colour operations the state itself performs (installing the initial gray,
// the identity transfer, counting colour spaces, overprint).
//
// The colour subsystem owns the full client-colour record and the colour
// operators; what is here is the least a graphics state needs to be built,
// saved and restored.
#pragma once

#include <type_traits>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/transfer_map.h"
#include "base/device/device_types.h"

namespace corvane {

struct kq_state;
struct kq_pattern_instance;

// A colour as the client gave it: component values, or a pattern.
struct kq_client_color {
    kq_pattern_instance* pattern;   // none unless a pattern colour
    struct {
        float values[KX_DEVICE_COLOR_MAX_COMPONENTS];
    } paint;
};
static_assert(std::is_trivially_copyable_v<kq_client_color>);
extern const kq_struct_type_t st_client_color;   // "kq_client_color"
extern const kq_struct_type_t st_device_color;   // "kx_device_color"

// One colour set of a graphics state.  The state owns the two records; the
// colour space is counted.
struct kq_state_color {
    kq_color_space* color_space;
    kq_client_color* client_color;
    kx_device_color* device_color;
};
static_assert(std::is_trivially_copyable_v<kq_state_color>);

// Turns overprint off (mode 0), selects a new DeviceGray space, sets the
// device colour to the pure index 1 and leaves the client colour gray 0;
// the raster operation becomes 252.  0 or -25 (the colour set unchanged).
int kx_set_device_color_1(kq_state* pgs);
// Installs a gray transfer procedure: a new map (count 1, new identifier)
// replaces the gray map and every effective map.  0 or -25.
int kq_settransfer(kq_state* pgs, kq_mapping_proc proc);
// Adds delta to the counts of a colour set's space (and of its profile
// through the space); frees at zero.
void cs_adjust_counts_icc(kq_state* pgs, int delta);

}  // namespace corvane
