// Transfer maps: counted 256-entry tables of colour fractions sampled from a
// procedure, used for transfer functions, black generation and undercolour
// removal.  Entry i holds the procedure's value at i / 255.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_transfer_map;
struct kq_imager_state;

// Maps a value in [0, 1] to [0, 1].
using kq_mapping_proc = float (*)(double value, const kx_transfer_map* map);
// The same with client data.
using kq_mapping_closure_proc = float (*)(double value, const kx_transfer_map* map, const void* data);

inline constexpr int transfer_map_size = 256;

struct kx_transfer_map {
    rc_header rc;
    kq_mapping_proc proc;           // or none: then the closure samples
    struct {
        kq_mapping_closure_proc proc;
        void* data;
    } closure;
    std::uint64_t id;               // new whenever the procedure changes
    frac values[transfer_map_size];
};
static_assert(std::is_trivially_copyable_v<kx_transfer_map>);

extern const kq_struct_type_t st_transfer_map;   // "kx_transfer_map"

// Returns its input unchanged.
float kq_identity_transfer(double value, const kx_transfer_map* map);
// Entry int(value * 255 + 0.5) of the map, as a value in [0, 1].
float kq_mapped_transfer(double value, const kx_transfer_map* map);
// Procedure identity and the entries of i / 255.
void kx_set_identity_transfer(kx_transfer_map* map);
// Samples the map's procedure (or closure) at i / 255; results below
// `minimum` (0, or -1 for undercolour removal) are bounded by it.
void load_transfer_map(const kq_imager_state* pis, kx_transfer_map* map, float minimum);
// Looks a fraction (0 ... 32760) up with linear interpolation.
frac kx_color_frac_map(frac f, const frac* values);
inline frac kx_map_color_frac(const kx_transfer_map* map, frac f) {
    return kx_color_frac_map(f, map->values);
}
// The frac of entry i: 128 i + (i >> 1) - (i >> 5).
constexpr frac kx_byte_to_frac(int i) { return static_cast<frac>(128 * i + (i >> 1) - (i >> 5)); }

// A new identity map with count 1, the given memory and rc_free_struct_only
// and a new identifier; none when the allocation fails.
kx_transfer_map* kx_transfer_map_new_identity(kq_memory_t* memory, const char* cname);

}  // namespace corvane
