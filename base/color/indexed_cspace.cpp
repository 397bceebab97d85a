// The Indexed colour space.
#include "base/color/indexed_cspace.h"

#include <cstring>

#include "base/color/cie.h"
#include "base/color/color_remap.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/state/gstate.h"
#include "base/stream/stream.h"

namespace corvane {

// Builds palette spaces over a base space and turns an index into base-space values, bytes or
// fracs. The palette takes one of two forms, a byte string or a counted map of floats, and
// use_proc tells which one p.lookup holds, so it has to be checked before either is touched. To
// convert a colour, index_of limits the index, kq_cspace_indexed_lookup fetches the entry, and the
// base space's own procedure does the rest. A space built without bytes starts with a zeroed map,
// which the caller fills through kq_cspace_indexed_value_array or serves with its own lookup
// procedure.
const kq_struct_type_t st_indexed_map = kq_make_struct_type<kq_indexed_map>("kq_indexed_map");

namespace {

// Fractions are cut off, not rounded: with hival 15, 3.9 gives 3 while 15 and 200 give 15. The
// upper limit is tested before the cast because converting a float beyond int's range is
// undefined.
int index_of(float v, int hival) {
    if (!(v > 0)) return 0;   // negative or NaN
    if (v >= static_cast<float>(hival)) return hival;
    return static_cast<int>(v);
}

// Entries lie back to back in the map, so entry 2 of a 3-component base occupies values 6 to 8.
int copy_entry(const kq_color_space* pcs, int index, float* values, int n) {
    const kq_indexed_map* map = pcs->params.indexed.lookup.map;
    const std::uint32_t at = static_cast<std::uint32_t>(index) * static_cast<std::uint32_t>(n);
    // The whole entry must fit: with 9 values and n of 3, index 2 ends exactly at 9 and passes,
    // while index 3 is refused.
    if (!map->values || at + static_cast<std::uint32_t>(n) > map->num_values) return kq_error_rangecheck;
    for (int i = 0; i < n; ++i) values[i] = map->values[at + static_cast<std::uint32_t>(i)];
    return 0;
}

const kq_color_space* concrete_space_Indexed(const kq_color_space* pcs, const kq_imager_state* pis) {
    kq_color_space* base = pcs->base_space;
    // PostScript CIE bases concretise through their ICC equivalent.  A base
    // that was never installed (an Indexed space set up over it without the
    // base being current) has none yet: it is built here, in the state's
    // memory, so that the first colour of the space converts like the rest.
    if (kq_color_space_is_PSCIE(base)) {
        // Without an imager state there is no memory to build in, so the result is null if the
        // base has no equivalent yet. A failed build gives null as well.
        if (!base->icc_equivalent && pis) {
            int islab = 0;
            if (kq_colorspace_set_icc_equivalent(base, &islab, pis->memory) < 0) return nullptr;
        }
        return base->icc_equivalent;
    }
    return base->type->concrete_space(base, pis);
}

int concretize_Indexed(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                       const kq_imager_state* pis, kx_device* dev) {
    // Zeroed first, so components that the lookup does not write reach the base as 0.
    kq_client_color cc{};
    const int code = kq_indexed_limit_and_lookup(pcc, pcs, &cc);
    if (code < 0) return code;
    const kq_color_space* base = pcs->base_space;
    return base->type->concretize_color(&cc, base, pconc, pis, dev);
}

// The palette needs no installing; only the base has something to prepare.
int install_Indexed(kq_color_space* pcs, kq_state* pgs) {
    kq_color_space* base = pcs->base_space;
    return base->type->install_cspace(base, pgs);
}

// Palette entries are base-space colours, so the base decides which colorants are drawn.
int set_overprint_Indexed(const kq_color_space* pcs, kq_state* pgs) {
    const kq_color_space* base = pcs->base_space;
    return base->type->set_overprint(base, pgs);
}

// Lets go of the palette in whichever form it has. A map is counted and may outlive the space,
// whereas a byte string belongs to this space alone and is freed with its full recorded size. The
// base space is not released here.
void final_Indexed(kq_color_space* pcs) {
    kq_indexed_params& p = pcs->params.indexed;
    if (p.use_proc) {
        rc_decrement(p.lookup.map, "kx_adjust_Indexed");
        p.lookup.map = nullptr;
    } else if (p.lookup.table) {
        kq_free_string(pcs->rc.memory, const_cast<std::uint8_t*>(p.lookup.table), p.table_size,
                       "kx_final_Indexed");
        p.lookup.table = nullptr;
    }
}

// Turns a short write into an ioerror, since sputs reports the number of bytes written apart from
// its return code.
int put(stream* s, const void* data, std::uint32_t n) {
    std::uint32_t written = 0;
    const int code = sputs(s, static_cast<const std::uint8_t*>(data), n, &written);
    if (code < 0) return code;
    return written == n ? 0 : kq_error_ioerror;
}

// Writes the type, the base space, hival, use_proc and then the palette. Numbers go out in the
// machine's own byte order.
int serialize_Indexed(const kq_color_space* pcs, stream* s) {
    const kq_indexed_params& p = pcs->params.indexed;
    int code;
    if ((code = kx_serialize_cspace_type(pcs, s)) < 0) return code;
    if ((code = pcs->base_space->type->serialize(pcs->base_space, s)) < 0) return code;
    // Copied to 32-bit variables so that the 4-byte writes do not depend on the types of the
    // fields.
    const std::int32_t hival = p.hival, use_proc = p.use_proc;
    if ((code = put(s, &hival, 4)) < 0 || (code = put(s, &use_proc, 4)) < 0) return code;
    if (p.use_proc) {
        // The count written for a map is in floats, not bytes: 6 values give the number 6 followed
        // by 24 bytes. The byte form below writes its length in bytes.
        const std::uint32_t n = p.lookup.map->num_values;
        if ((code = put(s, &n, 4)) < 0) return code;
        return n ? put(s, p.lookup.map->values, n * 4) : 0;
    }
    if ((code = put(s, &p.table_size, 4)) < 0) return code;
    return put(s, p.lookup.table, p.table_size);
}

}  // namespace

// can_be_base_space is 0, which makes kq_cspace_build_Indexed refuse one Indexed space over
// another. remap_concrete_color is null because concrete values belong to the space
// concrete_space_Indexed returns, not to this one.
const kq_color_space_type kq_color_space_type_Indexed = {
    .index = kq_color_space_index_Indexed,
    .can_be_base_space = 0,
    .can_be_alt_space = 0,
    .stype = &st_color_space,
    .num_components = kx_num_components_1,
    .init_color = kx_init_paint_1,
    .restrict_color = kx_restrict_Indexed,
    .concrete_space = concrete_space_Indexed,
    .concretize_color = concretize_Indexed,
    .remap_concrete_color = nullptr,
    .remap_color = kx_default_remap_color,
    .install_cspace = install_Indexed,
    .set_overprint = set_overprint_Indexed,
    .final = final_Indexed,
    .adjust_color_count = kx_no_adjust_color_count,
    .serialize = serialize_Indexed,
    .is_linear = kx_cspace_is_linear_default,
};

// Installed as the map's free procedure by alloc_indexed_map. The values go first, as their
// pointer is stored in the map; with no memory given, nothing is freed.
void free_indexed_map(kq_memory_t* memory, void* object, const char* cname) {
    auto* map = static_cast<kq_indexed_map*>(object);
    if (!memory) return;
    if (map->values) kq_free_object(memory, map->values, cname);
    kq_free_object(memory, map, cname);
}

// The new map has a count of 1, held by the caller. A num_values of 0 or less gives a map with no
// array, and *ppmap is written only on success.
int alloc_indexed_map(kq_indexed_map** ppmap, int num_values, kq_memory_t* memory, const char* cname) {
    auto* map = kq_alloc_struct_object<kq_indexed_map>(memory, &st_indexed_map, cname);
    if (!map) return kq_error_vmerror;
    rc_init_free(map, memory, 1, free_indexed_map);
    map->proc = nullptr;
    map->proc_data = nullptr;
    map->values = nullptr;
    map->num_values = 0;
    if (num_values > 0) {
        map->values = static_cast<float*>(kq_alloc_byte_array(memory, static_cast<std::uint32_t>(num_values),
                                                              sizeof(float), cname));
        if (!map->values) {
            // Freed directly, not through the count: nobody else holds the map yet and it has no
            // values array.
            kq_free_object(memory, map, cname);
            return kq_error_vmerror;
        }
        std::memset(map->values, 0, static_cast<std::size_t>(num_values) * sizeof(float));
        map->num_values = static_cast<std::uint32_t>(num_values);
    }
    *ppmap = map;
    return 0;
}

// On failure the caller still owns the table and *ppcs is unchanged.
int kq_cspace_build_Indexed(kq_color_space** ppcs, kq_color_space* base, int num_entries,
                            std::uint8_t* table, std::uint32_t table_size, kq_memory_t* memory) {
    if (!base || !base->type->can_be_base_space) return kq_error_rangecheck;
    const int n = kq_color_space_num_components(base);
    if (n < 1 || n > kq_client_color_max_components) return kq_error_rangecheck;
    // Counts from a job are bounded: a palette of at most 65536 entries,
    // and palette bytes for every entry.
    if (num_entries < 1 || num_entries > 65536) return kq_error_rangecheck;
    // Counts components, not entries: 256 entries over a 3-component base need 768. A longer table
    // is accepted and its real size is kept, because final_Indexed frees the string by that size.
    const std::uint32_t need = static_cast<std::uint32_t>(num_entries) * static_cast<std::uint32_t>(n);
    if (table && table_size < need) return kq_error_rangecheck;
    kq_color_space* pcs = kq_cspace_alloc(memory, &kq_color_space_type_Indexed);
    if (!pcs) return kq_error_vmerror;
    kq_indexed_params& p = pcs->params.indexed;
    if (table) {
        p.lookup.table = table;
        p.table_size = table_size;
        p.use_proc = 0;
    } else {
        kq_indexed_map* map = nullptr;
        if (alloc_indexed_map(&map, static_cast<int>(need), memory, "alloc_indexed_palette") < 0) {
            kq_free_object(memory, pcs, "kq_cspace_build_Indexed");
            return kq_error_vmerror;
        }
        // map_palette_entry_n asks the base for its count at each lookup, so it works only once
        // base_space is set below.
        map->proc = n == 1 ? map_palette_entry_1
                  : n == 3 ? map_palette_entry_3
                  : n == 4 ? map_palette_entry_4
                           : map_palette_entry_n;
        p.lookup.map = map;
        p.use_proc = 1;
    }
    // The reference to the base is taken after the last step that can fail, so the error paths
    // above have none to give back.
    rc_increment_cs(base);
    pcs->base_space = base;
    // The last valid index, not the count: 256 entries give 255.
    p.hival = num_entries - 1;
    p.n_comps = n;
    *ppcs = pcs;
    return 0;
}

// The size the entries need, which can be less than the stored table_size when the palette came
// with extra bytes.
std::uint32_t indexed_table_size(const kq_color_space* pcs) {
    const kq_indexed_params& p = pcs->params.indexed;
    return static_cast<std::uint32_t>(p.hival + 1) * static_cast<std::uint32_t>(p.n_comps);
}

int map_palette_entry_1(const kq_color_space* pcs, int index, float* values) { return copy_entry(pcs, index, values, 1); }
int map_palette_entry_3(const kq_color_space* pcs, int index, float* values) { return copy_entry(pcs, index, values, 3); }
int map_palette_entry_4(const kq_color_space* pcs, int index, float* values) { return copy_entry(pcs, index, values, 4); }
int map_palette_entry_n(const kq_color_space* pcs, int index, float* values) {
    return copy_entry(pcs, index, values, kq_color_space_num_components(pcs->base_space));
}
// Reads the stored floats directly and does not go through the map's procedure, so one set by
// kq_cspace_indexed_set_proc has no effect here.
int lookup_indexed_map(const kq_color_space* pcs, int index, float* values) {
    return copy_entry(pcs, index, values, kq_color_space_num_components(pcs->base_space));
}

// An index out of range is an error here, not clamped; kq_indexed_limit_and_lookup limits it
// first.
int kq_cspace_indexed_lookup(const kq_color_space* pcs, int index, kq_client_color* pcc) {
    const kq_indexed_params& p = pcs->params.indexed;
    if (index < 0 || index > p.hival) return kq_error_rangecheck;
    if (p.use_proc) return p.lookup.map->proc(pcs, index, pcc->paint.values);
    const std::uint8_t* entry = p.lookup.table + static_cast<std::size_t>(index) * p.n_comps;
    for (int i = 0; i < p.n_comps; ++i) pcc->paint.values[i] = entry[i] * (1.0f / 255);
    return 0;
}

int kq_indexed_limit_and_lookup(const kq_client_color* pindex, const kq_color_space* pcs,
                                kq_client_color* pcc) {
    return kq_cspace_indexed_lookup(pcs, index_of(pindex->paint.values[0], pcs->params.indexed.hival), pcc);
}

// Palette bytes are copied unchanged. Floats are limited to 0 ... 1 and truncated, so 0.5 gives
// 127.
int kq_cspace_indexed_lookup_bytes(const kq_color_space* pcs, float index_float, std::uint8_t* bytes) {
    const kq_indexed_params& p = pcs->params.indexed;
    const int index = index_of(index_float, p.hival);
    if (!p.use_proc) {
        std::memcpy(bytes, p.lookup.table + static_cast<std::size_t>(index) * p.n_comps,
                    static_cast<std::size_t>(p.n_comps));
        return 0;
    }
    float v[kq_client_color_max_components];
    const int code = p.lookup.map->proc(pcs, index, v);
    if (code < 0) return code;
    for (int i = 0; i < p.n_comps; ++i)
        bytes[i] = v[i] <= 0 ? 0 : v[i] >= 1 ? 255 : static_cast<std::uint8_t>(v[i] * 255);
    return 0;
}

int kq_cspace_indexed_lookup_frac(const kq_color_space* pcs, float index_float, frac* fracs) {
    const kq_indexed_params& p = pcs->params.indexed;
    const int index = index_of(index_float, p.hival);
    if (!p.use_proc) {
        const std::uint8_t* entry = p.lookup.table + static_cast<std::size_t>(index) * p.n_comps;
        for (int i = 0; i < p.n_comps; ++i) fracs[i] = kx_byte_to_frac(entry[i]);
        return 0;
    }
    float v[kq_client_color_max_components];
    const int code = p.lookup.map->proc(pcs, index, v);
    if (code < 0) return code;
    // The small offset goes in before the cast truncates, so a value that float rounding left just
    // under a step still reaches it.
    for (int i = 0; i < p.n_comps; ++i)
        fracs[i] = static_cast<frac>(static_cast<int>((v[i] + 1.0f / 65520) * frac_1));
    return 0;
}

// Gives 0 for a space of another type, so it can be asked of any space.
int kq_cspace_indexed_num_entries(const kq_color_space* pcs) {
    return pcs->type == &kq_color_space_type_Indexed ? pcs->params.indexed.hival + 1 : 0;
}

// The procedure is kept in the counted map, so whoever shares that map gets the change too.
int kq_cspace_indexed_set_proc(kq_color_space* pcs, kq_indexed_lookup_proc proc) {
    if (pcs->type != &kq_color_space_type_Indexed || !pcs->params.indexed.use_proc)
        return kq_error_rangecheck;
    pcs->params.indexed.lookup.map->proc = proc;
    return 0;
}

// The array stays the map's property and must not be used after the map is gone. It holds n_comps
// floats per entry, in index order.
float* kq_cspace_indexed_value_array(const kq_color_space* pcs) {
    if (pcs->type != &kq_color_space_type_Indexed || !pcs->params.indexed.use_proc) return nullptr;
    return pcs->params.indexed.lookup.map->values;
}

// Limits the value but keeps its fraction: 2.7 stays 2.7, and index_of cuts it to 2 at lookup.
void kx_restrict_Indexed(kq_client_color* pcc, const kq_color_space* pcs) {
    float& v = pcc->paint.values[0];
    const int hival = pcs->params.indexed.hival;
    if (!(v > 0))
        v = 0;   // negative (or NaN)
    else if (v >= static_cast<float>(hival))
        v = static_cast<float>(hival);
}

}  // namespace corvane
