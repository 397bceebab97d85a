// Transfer map record and the identity transfer procedure.
#include "base/color/transfer_map.h"

#include "base/core/unique_id.h"

namespace corvane {

const kq_struct_type_t st_transfer_map = kq_make_struct_type<kx_transfer_map>("kx_transfer_map");

float kq_identity_transfer(double value, const kx_transfer_map*) { return static_cast<float>(value); }

kx_transfer_map* kx_transfer_map_new_identity(kq_memory_t* memory, const char* cname) {
    auto* map = kq_alloc_struct_object<kx_transfer_map>(memory, &st_transfer_map, cname);
    if (!map) return nullptr;
    rc_init(map, memory, 1);
    map->proc = kq_identity_transfer;
    map->closure_data = nullptr;
    map->id = kq_next_ids(memory, 1);
    map->values[0] = 0;
    return map;
}

}  // namespace corvane
