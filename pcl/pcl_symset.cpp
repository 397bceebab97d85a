// Symbol sets (see pcl_symset.h).
#include "pcl/pcl_symset.h"

#include <cstring>
#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_modules.h"

namespace corvane {

namespace {

// Keeps symbol maps in two dictionaries keyed by a two-byte identifier, and finds the map a font
// needs. The identifier command stores the current id and its key; the download and control
// commands then act on that key, so it has to be set before them. The initial reset sets up both
// dictionaries and fills the built-in one, while the commands change only the downloaded one. Font
// selections can hold pointers to maps, so steps that free downloaded maps during a job also make
// the fonts be chosen again.
const kq_struct_type_t st_pcl_symbol_set_entry =
    kq_make_struct_type<pcl_symbol_set_entry_t>("pcl_symbol_set_entry_t");
const kq_struct_type_t st_pl_symbol_map = kq_make_struct_type<pl_symbol_map_t>("pl_symbol_map_t");

// Size of the header of a downloaded symbol set; the codes follow it.
constexpr std::uint32_t symset_header_size = 18;

// The bytes go high first: id 277 is 0x0115 and gives the key {0x01, 0x15}.
void make_key(std::uint32_t id, std::uint8_t key[2]) { pl_dict_id_key(id, key); }

pcl_symbol_set_entry_t* lookup_entry(const pl_dict_t* dict, const std::uint8_t key[2])
{
    // A dictionary without memory is not set up and counts as empty, so lookups work before the
    // initial reset. The cast is there only because pl_dict_lookup takes a non-const dictionary.
    void* value = nullptr;
    if (!dict->memory || !pl_dict_lookup(const_cast<pl_dict_t*>(dict), key, 2, &value, false, nullptr))
        return nullptr;
    return static_cast<pcl_symbol_set_entry_t*>(value);
}

// Removes every downloaded entry whose storage is `storage` (all of them when 0).
void remove_downloaded(pcl_state_t* pcs, int storage)
{
    pl_dict_t* dict = &pcs->soft_symbol_sets;
    if (!dict->memory)
        return;
    pl_dict_enum_t e;
    pl_dict_enum_begin(dict, &e);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    // Entries are removed while the enumeration runs, which relies on the enumerator having moved
    // past the entry it just returned.
    while (pl_dict_enum_next(&e, &key, &size, &value)) {
        if (storage != 0 && static_cast<pcl_symbol_set_entry_t*>(value)->storage != storage)
            continue;
        // The key lives in the entry that is about to go.
        std::uint8_t k[2] = {0, 0};
        std::memcpy(k, key, size < 2 ? size : 2);
        pl_dict_undef(dict, k, size < 2 ? size : 2);
        ++pcs->font_removals;
    }
}

}  // namespace

// The result points into a dictionary, so it lasts only until that set is removed or the
// dictionary is released.
const pcl_symbol_set_entry_t* pcl_find_symbol_set(const pcl_state_t* pcs, std::uint32_t id)
{
    std::uint8_t key[2];
    make_key(id, key);
    const pcl_symbol_set_entry_t* entry = lookup_entry(&pcs->soft_symbol_sets, key);
    return entry ? entry : lookup_entry(&pcs->built_in_symbol_sets, key);
}

const pl_symbol_map_t* pcl_symbol_set_map(const pcl_symbol_set_entry_t* entry, bool want_unicode, bool wide)
{
    if (!entry || wide)
        return nullptr;
    // An exact flavour match wins whatever its mapping_type; that field is read only for the
    // fallbacks below.
    const pl_symbol_map_t* map = entry->maps[want_unicode ? 1 : 0];
    if (map)
        return map;
    if (want_unicode) {
        // A Unicode-valued request takes no MSL-valued map.
        const pl_symbol_map_t* other = entry->maps[0];
        // Downloads in slot 0 carry mapping_type 3, so for a Unicode request they give no map
        // here; only a slot 0 map marked 1 would pass.
        return other && other->mapping_type == 1 ? other : nullptr;
    }
    // An MSL-valued request falls back to a Unicode-valued map.
    const pl_symbol_map_t* other = entry->maps[1];
    return other && other->mapping_type == 2 ? other : nullptr;
}

const pl_symbol_map_t* pcl_find_symbol_map(const pcl_state_t* pcs, std::uint32_t id, bool want_unicode, bool wide)
{
    return pcl_symbol_set_map(pcl_find_symbol_set(pcs, id), want_unicode, wide);
}

// Works on the bits in both arrays at once. A requirement of 0x01 against a complement byte of
// 0xFF leaves 0x01, so the font lacks the collection; 0x80 against 0x00 leaves 0 and passes. In
// the last byte 0x08 & 0x08 fails, but 0x07 & 0x07 is shifted away and passes.
bool pcl_check_symbol_support(const std::uint8_t* requirements, const std::uint8_t* complement)
{
    // A complement bit of 0 means the font has that collection; a
    // requirement bit of 1 means the set needs it.
    for (int i = 0; i < 7; ++i)
        if (requirements[i] & complement[i])
            return false;
    // The low three bits of the last byte say how the codes are valued.
    return ((requirements[7] & complement[7]) >> 3) == 0;
}

// Accepts an id for which no set exists: a download needs to name its id before the set is there.
int pcl_symbol_set_id_code(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->symbol_set_id = uint_value(args);
    make_key(pcs->symbol_set_id, pcs->symbol_set_key);
    return 0;
}

// A malformed download is dropped with a return of 0 and changes nothing, so the job continues;
// only a failed allocation or dictionary insertion returns an error. The null and length tests
// come first because the later ones read header bytes.
int pcl_define_symbol_set(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t n = uint_value(args);
    const std::uint8_t* p = args->data;
    if (!p || n < symset_header_size || pl_get_uint16(p) < symset_header_size ||
        p[2] != pcs->symbol_set_key[0] || p[3] != pcs->symbol_set_key[1] || p[5] > 2)
        return 0;
    int slot;
    std::uint8_t marker;
    if (p[4] == pl_symbol_map_format_msl) {
        slot = 0;
        // The marker is what pcl_symbol_set_map checks when a request falls back to the other
        // flavour: 2 lets an MSL request use this map, 3 keeps a Unicode request from using it.
        marker = 3;
    } else if (p[4] == pl_symbol_map_format_unicode) {
        slot = 1;
        marker = 2;
    } else {
        return 0;
    }
    const std::uint32_t first = pl_get_uint16(p + 6);
    const std::uint32_t last = pl_get_uint16(p + 8);
    if (last < first || last > 255)
        return 0;
    // Both ends are included: codes 32 to 127 make 96 codes, so the download must be exactly 18 +
    // 192 = 210 bytes. The limit of 255 above keeps count at 256 or less.
    const std::uint32_t count = last + 1 - first;
    if (n != symset_header_size + 2 * count)
        return 0;

    // Past the download budget the set is not stored; the job goes on.
    if (pcl_download_reserve(pcs, sizeof(pl_symbol_map_t) + sizeof(pcl_symbol_set_entry_t)) < 0)
        return 0;
    // The new map is complete before the old one is touched, so running out of memory leaves an
    // earlier download usable.
    pl_symbol_map_t* map = kq_alloc_struct_object<pl_symbol_map_t>(pcs->memory, &st_pl_symbol_map,
                                                                   "pcl_font_header(header)");
    if (!map)
        return kq_error_vmerror;
    std::memcpy(map, p, symset_header_size);
    map->mapping_type = marker;
    // Codes are stored from index 0, not from the first code: in a set starting at 32, codes[0]
    // belongs to code 32. Offsets use the fixed header size even when the download states a larger
    // one.
    for (std::uint32_t i = 0; i < count; ++i)
        map->codes[i] = static_cast<std::uint16_t>(pl_get_uint16(p + symset_header_size + 2 * i));

    // Only downloaded sets are searched, so a download under a built-in id gets an entry of its
    // own and the built-in one stays unchanged beneath it.
    pcl_symbol_set_entry_t* entry = lookup_entry(&pcs->soft_symbol_sets, pcs->symbol_set_key);
    bool replaced = false;
    if (entry) {
        if (entry->maps[slot]) {
            kq_free_object(pcs->memory, entry->maps[slot], "symset map");
            ++pcs->font_removals;
            replaced = true;
        }
    } else {
        // The slot not being filled is never assigned here, so the allocation has to deliver it as
        // null; lookups and the free procedure both read it.
        entry = kq_alloc_struct_object<pcl_symbol_set_entry_t>(pcs->memory, &st_pcl_symbol_set_entry,
                                                               "symset dict value");
        if (!entry) {
            kq_free_object(pcs->memory, map, "symset map");
            return kq_error_vmerror;
        }
        entry->storage = pcl_symset_temporary;
        // The map is not yet attached to the entry, so on failure the two are freed separately.
        if (pl_dict_put(&pcs->soft_symbol_sets, pcs->symbol_set_key, 2, entry) < 0) {
            kq_free_object(pcs->memory, entry, "symset dict value");
            kq_free_object(pcs->memory, map, "symset map");
            return kq_error_vmerror;
        }
    }
    entry->maps[slot] = map;
    // A selection may hold the map just replaced: both requests choose
    // again, as after symbol-set control.
    if (replaced)
        pcl_decache_font(pcs, -1);
    return 0;
}

int pcl_symbol_set_control(pcl_args_t* args, pcl_state_t* pcs)
{
    switch (int_value(args)) {
    // Removes all downloaded sets, permanent ones too. No pl_dict_init follows, so the released
    // dictionary must still accept later downloads.
    case 0:
        if (pcs->soft_symbol_sets.memory)
            pl_dict_release(&pcs->soft_symbol_sets);
        ++pcs->font_removals;
        pcl_decache_font(pcs, -1);
        break;
    case 1:
        remove_downloaded(pcs, pcl_symset_temporary);
        pcl_decache_font(pcs, -1);
        break;
    // Removes the set of the current id only; a built-in set with the same id becomes visible
    // again.
    case 2:
        if (pcs->soft_symbol_sets.memory)
            pl_dict_undef(&pcs->soft_symbol_sets, pcs->symbol_set_key, 2);
        ++pcs->font_removals;
        pcl_decache_font(pcs, -1);
        break;
    // Only the lifetime changes and the maps stay where they are, so no font has to be chosen
    // again. Built-in entries are out of reach, as the lookup sees downloaded sets only.
    case 4:
    case 5:
        if (pcl_symbol_set_entry_t* entry = lookup_entry(&pcs->soft_symbol_sets, pcs->symbol_set_key))
            entry->storage = int_value(args) == 4 ? pcl_symset_temporary : pcl_symset_permanent;
        break;
    default:   // 3 and anything else: nothing
        break;
    }
    return 0;
}

void pcsymbol_dict_value_free(kq_memory_t* memory, void* value, const char* client_name)
{
    auto* entry = static_cast<pcl_symbol_set_entry_t*>(value);
    // The maps of a built-in entry are static data, so only the entry itself came from the
    // allocator.
    if (entry->storage != pcl_symset_built_in)
        for (pl_symbol_map_t* map : entry->maps)
            if (map)
                kq_free_object(memory, map, client_name);
    kq_free_object(memory, entry, client_name);
}

void pcsymbol_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        pcs->symbol_set_id = 0;
        pcs->symbol_set_key[0] = pcs->symbol_set_key[1] = 0;
    }
    // Any dictionary left from an earlier start is released before it is set up again, which
    // requires a new state to begin with null memory fields.
    if (type & pcl_reset_initial) {
        for (pl_dict_t* dict : {&pcs->soft_symbol_sets, &pcs->built_in_symbol_sets}) {
            if (dict->memory)
                pl_dict_release(dict);
            pl_dict_init(dict, pcs->memory, pcsymbol_dict_value_free);
        }
        for (int i = 0; i < pl_built_in_symbol_map_count; ++i) {
            // The built-in maps are static data that no entry frees.
            auto* map = const_cast<pl_symbol_map_t*>(&pl_built_in_symbol_maps[i]);
            pcl_symbol_set_entry_t* entry = lookup_entry(&pcs->built_in_symbol_sets, map->id);
            if (!entry) {
                entry = kq_alloc_struct_object<pcl_symbol_set_entry_t>(pcs->memory, &st_pcl_symbol_set_entry,
                                                                       "symset init dict value");
                if (entry) {
                    entry->storage = pcl_symset_built_in;
                    if (pl_dict_put(&pcs->built_in_symbol_sets, map->id, 2, entry) < 0) {
                        kq_free_object(pcs->memory, entry, "symset init dict value");
                        entry = nullptr;
                    }
                }
                // A reset has no return value, so a failure is only reported; the maps entered
                // before it stay available.
                if (!entry) {
                    errprintf(pcs->memory, "Internal error, no symbol sets found");
                    break;
                }
            }
            // The value 1 in the low three bits marks a Unicode-valued map and selects slot 1; any
            // other value selects slot 0. Two maps with one id but different flavours thus share
            // an entry.
            entry->maps[(map->character_requirements[7] & 7) == 1 ? 1 : 0] = map;
        }
    } else if (type & pcl_reset_printer) {
        // Permanent sets survive a printer reset. Fonts are chosen again because a selection may
        // point at a map just freed.
        remove_downloaded(pcs, pcl_symset_temporary);
        pcl_decache_font(pcs, -1);
    }
    if (type & pcl_reset_permanent) {
        for (pl_dict_t* dict : {&pcs->soft_symbol_sets, &pcs->built_in_symbol_sets})
            if (dict->memory)
                pl_dict_release(dict);
    }
}

// The saved state takes over the downloaded dictionary as it now stands; otherwise the restore
// would bring back the earlier one, which may refer to freed entries. The built-in dictionary
// needs no copy, since no command here alters it.
int pcsymbol_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    // Symbol sets downloaded or removed inside a macro or an overlay stay so.
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay))
        psaved->soft_symbol_sets = pcs->soft_symbol_sets;
    return 0;
}

namespace {

const pcl_command_row_t pcsymbol_rows[] = {
    {pcl_row_class, '*', 'c', 'R', {pcl_symbol_set_id_code, 0x05}},
    {pcl_row_class, '(', 'f', 'W', {pcl_define_symbol_set, 0x11}},
    {pcl_row_class, '*', 'c', 'S', {pcl_symbol_set_control, 0x0A}},
};

}  // namespace

int pcsymbol_do_registration(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_register_rows(pcsymbol_rows, pst);
}

const pcl_init_t pcsymbol_init = {pcsymbol_do_registration, pcsymbol_do_reset, pcsymbol_do_copy};

}  // namespace corvane
