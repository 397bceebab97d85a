// Transfer maps: the per-component transfer functions an imager state holds.
//
// A map carries its procedure and a cache of 256 sampled values.  Maps are
// shared between graphics-state levels by reference count.  This is the part
// the imager state needs: the record, its descriptor and the identity
// procedure; sampling and installation of client procedures come with the
// colour code.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct kx_transfer_map;

// Maps a value in [0, 1] to [0, 1].
using kq_mapping_proc = float (*)(double value, const kx_transfer_map* map);

inline constexpr int transfer_map_size = 256;

struct kx_transfer_map {
    rc_header rc;
    kq_mapping_proc proc;       // the transfer procedure
    void* closure_data;         // data for a client procedure, or none
    std::uint64_t id;           // identifies the contents for caches
    std::int16_t values[transfer_map_size];  // sampled results as colour fractions (32760 is 1)
};
static_assert(std::is_trivially_copyable_v<kx_transfer_map>);

extern const kq_struct_type_t st_transfer_map;   // "kx_transfer_map"

// Returns its input unchanged.
float kq_identity_transfer(double value, const kx_transfer_map* map);

// A new identity map with count 1, the given memory and rc_free_struct_only,
// a new identifier from the memory's context and values[0] = 0; none when the
// allocation fails.
kx_transfer_map* kx_transfer_map_new_identity(kq_memory_t* memory, const char* cname);

}  // namespace corvane
