// Device colour spaces as the imager state keeps them for conversions: a
// counted record that names its kind.  The colour code supplies the full
// colour-space types (concretisation, remapping, overprint); what is fixed
// here is the record's header, its counting and the three device kinds with
// their fixed identifiers (DeviceGray 1, DeviceRGB 3, DeviceCMYK 4).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct kq_color_space;
struct kqicc_profile;

enum kq_color_space_index : int {
    kq_color_space_index_DeviceGray = 0,
    kq_color_space_index_DeviceRGB = 1,
    kq_color_space_index_DeviceCMYK = 2,
};

struct kq_color_space_type {
    int index;   // kq_color_space_index
    // Number of components; negative for pattern spaces.
    int (*num_components)(const kq_color_space* pcs);
};

struct kq_color_space {
    rc_header rc;
    const kq_color_space_type* type;
    std::uint64_t id;
    kqicc_profile* icc_profile;   // counted, or none
};
static_assert(std::is_trivially_copyable_v<kq_color_space>);
extern const kq_struct_type_t st_color_space;   // "kq_color_space"

extern const kq_color_space_type kq_color_space_type_DeviceGray;
extern const kq_color_space_type kq_color_space_type_DeviceRGB;
extern const kq_color_space_type kq_color_space_type_DeviceCMYK;

// New counted spaces (count 1, identifiers 1, 3 and 4); none when the
// allocation fails.
kq_color_space* kq_cspace_new_DeviceGray(kq_memory_t* memory);
kq_color_space* kq_cspace_new_DeviceRGB(kq_memory_t* memory);
kq_color_space* kq_cspace_new_DeviceCMYK(kq_memory_t* memory);

inline int kq_color_space_num_components(const kq_color_space* pcs) {
    return pcs->type->num_components(pcs);
}

}  // namespace corvane
