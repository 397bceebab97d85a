// The colour operations a graphics state performs on its colour sets.
#include "base/state/state_color.h"

#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/state/gstate.h"

namespace corvane {

const kq_struct_type_t st_client_color = kq_make_struct_type<kq_client_color>("kq_client_color");
const kq_struct_type_t st_device_color = kq_make_struct_type<kx_device_color>("kx_device_color");

int kx_set_device_color_1(kq_state* pgs) {
    kq_color_space* gray = kq_cspace_new_DeviceGray(pgs->memory);
    if (!gray) return kq_error_vmerror;
    pgs->overprint = 0;
    pgs->overprint_mode = 0;
    pgs->effective_overprint_mode = 0;
    kq_state_color& set = pgs->color[0];
    rc_decrement(set.color_space, "kx_set_device_color_1");
    set.color_space = gray;   // the new space's creation reference
    set.client_color->pattern = nullptr;
    for (float& v : set.client_color->paint.values) v = 0.0f;
    set_nonclient_dev_color(set.device_color, 1);
    pgs->log_op = kq_lop_default;
    return 0;
}

int kq_settransfer(kq_state* pgs, kq_mapping_proc proc) {
    auto* map = kq_alloc_struct_object<kx_transfer_map>(pgs->memory, &st_transfer_map, "kq_settransfer");
    if (!map) return kq_error_vmerror;
    rc_init(map, pgs->memory, 1);
    map->proc = proc;
    map->closure_data = nullptr;
    map->id = kq_next_ids(pgs->memory, 1);
    // The sampled values are colour fractions: 32760 is 1.
    for (int i = 0; i < transfer_map_size; ++i) {
        double v = proc(i / static_cast<double>(transfer_map_size - 1), map);
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        map->values[i] = static_cast<std::int16_t>(v * 32760 + 0.5);
    }
    rc_decrement(pgs->transfer.gray.map, "kq_settransfer");
    pgs->transfer.gray.map = map;
    pgs->transfer.gray.comp = -1;
    for (kx_transfer_map*& e : pgs->effective_transfer) e = map;
    return 0;
}

void cs_adjust_counts_icc(kq_state* pgs, int delta) {
    // A space holds its own profile reference, so counting the space is
    // enough; the minimal client colours hold no counted members.
    rc_adjust(pgs->color[0].color_space, delta, "cs_adjust_counts_icc");
}

}  // namespace corvane
