// Transfer map sampling and lookup.
#include "base/color/transfer_map.h"

#include "base/core/unique_id.h"

namespace corvane {

// Fills 256-entry fraction tables from a procedure and reads them back by rounding or by
// interpolation. A new identity map gets its header, closure and id first and its procedure and
// entries last. load_transfer_map resamples whatever procedure the map holds, so values[] keeps
// the old curve until it is called after a change.
const kq_struct_type_t st_transfer_map = kq_make_struct_type<kx_transfer_map>("kx_transfer_map");

float kq_identity_transfer(double value, const kx_transfer_map*) { return static_cast<float>(value); }

float kq_mapped_transfer(double value, const kx_transfer_map* map) {
    double v = value * 255 + 0.5;
    int i = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v);
    return static_cast<float>(map->values[i] / static_cast<double>(frac_1));
}

void kx_set_identity_transfer(kx_transfer_map* map) {
    map->proc = kq_identity_transfer;
    for (int i = 0; i < transfer_map_size; ++i) map->values[i] = kx_byte_to_frac(i);
}

namespace {
// The integer part of (v + 1/65520) * 32760.
frac float_to_frac_trunc(float v) {
    return static_cast<frac>(static_cast<int>((v + 1.0f / 65520) * frac_1));
}
}  // namespace

void load_transfer_map(const kq_imager_state*, kx_transfer_map* map, float minimum) {
    for (int i = 0; i < transfer_map_size; ++i) {
        const float x = static_cast<float>(i) / 255.0f;
        float v;
        if (map->proc)
            v = map->proc(x, map);
        else if (map->closure.proc)
            v = map->closure.proc(x, map, map->closure.data);
        else
            v = x;
        // A value that is not a number counts as the least one.
        if (!(v >= minimum))
            map->values[i] = float_to_frac_trunc(minimum);
        else if (v >= 1.0f)
            map->values[i] = frac_1;
        else
            map->values[i] = float_to_frac_trunc(v);
    }
}

frac kx_color_frac_map(frac f, const frac* values) {
    // The two shifts squeeze 0 ... 32760 onto the uneven spacing of the entries. For f = 16380, c
    // goes to 16383 and then 16320, so i = 127 with fraction 16316, and the remaining 64 of 128
    // lands halfway to entry 128. At 32760 i is 255, which returns early because there is no entry
    // 256.
    int c = f + (f >> 12);
    c -= c >> 8;
    int i = c >> 7;
    if (i < 0) i = 0;
    if (i > 255) i = 255;
    const int fi = kx_byte_to_frac(i);
    if (f == fi || i == 255) return values[i];
    return static_cast<frac>(values[i] + (((values[i + 1] - values[i]) * (f - fi)) >> 7));
}

kx_transfer_map* kx_transfer_map_new_identity(kq_memory_t* memory, const char* cname) {
    auto* map = kq_alloc_struct_object<kx_transfer_map>(memory, &st_transfer_map, cname);
    if (!map) return nullptr;
    rc_init(map, memory, 1);
    map->closure.proc = nullptr;
    map->closure.data = nullptr;
    map->id = kq_next_ids(memory, 1);
    kx_set_identity_transfer(map);
    return map;
}

}  // namespace corvane
