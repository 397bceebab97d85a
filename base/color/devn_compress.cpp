// Compressed colour encoding for devices with many colorants.
#include "base/color/devn_compress.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/core/diag.h"
#include "base/device/device.h"

namespace corvane {

// Packs a colour of up to 64 components into one 64-bit index and unpacks it again. The low bits
// hold the component values as equal fields; the high bytes hold a path to a colorant map, which
// tells which components the fields belong to and which are solid. The maps live in a tree of
// lists that grows as encoding meets new combinations, so an index can be decoded only with the
// tree that produced it. Encoding classifies the components, finds or adds a map, then packs;
// decoding follows the path and reads the fields in the same order.
const kq_struct_type_t st_compressed_color_list =
    kq_make_struct_type<compressed_color_list>("encode color list");

// Field width by number of packed fields. No entry needs more than 56 bits (7 fields of 8, 8 of 7,
// 14 of 4), which leaves the top byte for a path.
const int num_comp_bits[16] = {8, 8, 8, 8, 8, 8, 8, 8, 7, 6, 5, 5, 4, 4, 4, 0};
// Scales a field to 24 bits so that a full field gives full intensity: 255 * 65793 = 16777215, and
// shifted right by 8 that is 65535. A 4-bit 15 * 1118481 gives the same.
const int comp_bit_factor[16] = {65793,  65793,  65793,   65793,   65793,   65793,   65793,   65793,
                                 132104, 266305, 541200,  541200,  1118481, 1118481, 1118481, 0};

namespace {

// The lists of all devices share one lock: encoding may extend a list while
// band-rendering threads encode and decode colours of the same device.
std::mutex& list_lock() {
    static std::mutex lock;
    return lock;
}

constexpr int max_comps = 64;
constexpr int min_packed = 5;   // added maps carry at least this many fields

int bits_for(int n) { return n >= 0 && n < 16 ? num_comp_bits[n] : 0; }
int factor_for(int n) { return n >= 0 && n < 16 ? comp_bit_factor[n] : 0; }

bool has(std::uint64_t set, int i) { return (set >> i) & 1u; }

int device_comps(const kx_device* dev) { return std::min(dev->color_info.num_components, max_comps); }

// Seven neighbouring components, all packed and none solid: first 4 gives the set 0x7F0.
colorant_map seed_map(int first) {
    colorant_map m{};
    m.comp_count = 7;
    m.packed_count = 7;
    m.shared_solid = 0;
    for (int i = first; i < first + 7; ++i) m.colorant_set |= std::uint64_t{1} << i;
    return m;
}

// Finds a map that can carry the wanted colour, even if made for another one. Neither output is
// written when it returns false.
bool search_level(compressed_color_list* list, const colorant_map* want, colorant_map** found,
                  kx_color_index* path) {
    for (int slot = kx_compressed_slots - 1; slot >= list->first_map; --slot) {
        colorant_map* m = &list->slots[slot].map;
        if (m->shared_solid != want->shared_solid) continue;
        if ((m->colorant_set & want->colorant_set) != want->colorant_set) continue;
        // A solid of the map has no field of its own, so it must be solid in the colour too. The
        // reverse is allowed: a wanted solid may be packed as an ordinary value.
        if ((m->solid_set & want->solid_set) != m->solid_set) continue;
        // Fields narrower than the colour's own count would give end the search of this list: 7
        // components deserve 8 bits, a map of 9 offers 6.
        if (bits_for(want->comp_count) > bits_for(m->comp_count)) break;
        *found = m;
        *path = static_cast<kx_color_index>(slot) << 56;
        return true;
    }
    // A fitting map packs at least as many fields as the colour, and lists further down hold maps
    // with fewer fields than this level, so a larger count cannot be met there.
    if (list->level > want->packed_count) {
        for (int j = 0; j < list->sub_level_count; ++j) {
            kx_color_index sub_path = 0;
            if (search_level(list->slots[j].sub_level, want, found, &sub_path)) {
                *path = (static_cast<kx_color_index>(j) << 56) | (sub_path >> 8);
                return true;
            }
        }
    }
    return false;
}

// Reads field k of b bits.
std::uint32_t field_at(kx_color_index index, int k, int b) {
    if (b == 0) return 0;
    return static_cast<std::uint32_t>((index >> (k * b)) & ((kx_color_index{1} << b) - 1));
}

}  // namespace

// ---- The tree ---------------------------------------------------------------------

compressed_color_list* alloc_compressed_color_list_elem(kq_memory_t* mem, int num_comps) {
    auto* list = kq_alloc_struct_object<compressed_color_list>(mem, &st_compressed_color_list,
                                                               "alloc_compressed_color_list");
    if (!list) return nullptr;
    std::memset(static_cast<void*>(list), 0, sizeof *list);
    list->level = num_comps;
    list->sub_level_count = 0;
    // Sub-lists fill the slots from 0 upwards and maps from the top downwards; first_map one past
    // the end means no maps yet.
    list->first_map = kx_compressed_slots;
    return list;
}

void free_compressed_color_list(kq_memory_t* mem, compressed_color_list* pcomp_list) {
    if (!pcomp_list) return;
    for (int j = 0; j < pcomp_list->sub_level_count; ++j)
        free_compressed_color_list(mem, pcomp_list->slots[j].sub_level);
    kq_free_object(mem, pcomp_list, "free_compressed_color_list");
}

bool search_compressed_color_list(int, compressed_color_list* pcomp_list, const colorant_map* pnew_comp_bit_map,
                                  colorant_map** plist_comp_bit_map, kx_color_index* plist_index) {
    return search_level(pcomp_list, pnew_comp_bit_map, plist_comp_bit_map, plist_index);
}

// Goes down until the level is no higher than the packed count, so below the root a map sits at
// the level equal to its count. Each step down costs one more path byte, but its maps need one
// field fewer. False means no room or no memory.
bool sub_level_add_compressed_color_list(kq_memory_t* mem, const colorant_map* pnew_comp_bit_map,
                                         compressed_color_list* pcomp_list, kx_color_index* plist_index) {
    compressed_color_list* list = pcomp_list;
    if (pnew_comp_bit_map->packed_count < list->level) {
        for (int j = 0; j < list->sub_level_count; ++j) {
            kx_color_index sub_path = 0;
            if (sub_level_add_compressed_color_list(mem, pnew_comp_bit_map, list->slots[j].sub_level, &sub_path)) {
                *plist_index = (static_cast<kx_color_index>(j) << 56) | (sub_path >> 8);
                return true;
            }
        }
        if (list->sub_level_count >= list->first_map) return false;
        compressed_color_list* sub = alloc_compressed_color_list_elem(mem, list->level - 1);
        if (!sub) return false;
        const int j = list->sub_level_count;
        // Linked before the recursion, so that a failure further down still leaves the new list
        // owned by the tree and freed with it.
        list->slots[j].sub_level = sub;
        list->sub_level_count = j + 1;
        kx_color_index sub_path = 0;
        if (!sub_level_add_compressed_color_list(mem, pnew_comp_bit_map, sub, &sub_path)) return false;
        *plist_index = (static_cast<kx_color_index>(j) << 56) | (sub_path >> 8);
        return true;
    }
    // Demands two free slots, so one stays open for a sub-list after the map is stored.
    if (list->sub_level_count >= list->first_map - 1) return false;
    const int slot = list->first_map - 1;
    list->slots[slot].map = *pnew_comp_bit_map;
    list->first_map = slot;
    *plist_index = static_cast<kx_color_index>(slot) << 56;
    return true;
}

bool add_compressed_color_list(kq_memory_t* mem, colorant_map* m, compressed_color_list* pcomp_list,
                               kx_color_index* plist_index) {
    // Widens the caller's map in place, so it also serves later colours and sits no deeper than
    // level 5. With 2 packed and 1 solid, the solid makes 3 and two absent components make 5.
    if (m->packed_count <= 4) {
        // Solids become packed colorants, lowest first, then absent
        // components join with the value 0, until 5 fields are packed.
        for (int i = 0; i < max_comps && m->packed_count < min_packed && m->solid_set; ++i) {
            if (!has(m->solid_set, i)) continue;
            m->solid_set &= ~(std::uint64_t{1} << i);
            ++m->packed_count;
        }
        if (m->packed_count < min_packed && m->comp_count <= 4) {
            for (int i = 0; i < max_comps && m->comp_count < min_packed; ++i) {
                if (has(m->colorant_set, i)) continue;
                m->colorant_set |= std::uint64_t{1} << i;
                ++m->comp_count;
                ++m->packed_count;
            }
        }
    }
    return sub_level_add_compressed_color_list(mem, m, pcomp_list, plist_index);
}

// A byte below sub_level_count names a sub-list, any other a map slot. With 3 sub-lists in the
// root, a path starting 0x02, 0xFA means sub-list 2, then slot 250. Old indices keep their meaning
// as the tree grows, because sub_level_count does not pass first_map.
colorant_map* find_bit_map(kx_color_index index, compressed_color_list* pcolor_list) {
    compressed_color_list* list = pcolor_list;
    int top = static_cast<int>(index >> 56);
    while (list && top < list->sub_level_count) {
        list = list->slots[top].sub_level;
        index <<= 8;
        top = static_cast<int>(index >> 56);
    }
    return list ? &list->slots[top].map : nullptr;
}

// ---- Encoding and decoding ------------------------------------------------------------

kx_color_index devn_encode_compressed_color(kx_device* pdev, const kx_color_value colors[],
                                            kx_devn_params* pdevn_params) {
    const int n = device_comps(pdev);
    colorant_map cm{};
    int solid_count = 0;
    for (int i = 0; i < n; ++i) {
        // Below 256 the high byte is 0 and the component counts as absent, decoding to 0. Above
        // 65280 it is solid, decodes to 65535 and takes no field.
        if (colors[i] < 256) continue;
        cm.colorant_set |= std::uint64_t{1} << i;
        ++cm.comp_count;
        if (colors[i] > 65280) {
            cm.solid_set |= std::uint64_t{1} << i;
            ++solid_count;
        }
    }
    cm.packed_count = static_cast<std::uint16_t>(cm.comp_count - solid_count);
    int shared = 0;
    // With more than 7 fields precision drops, so components with the commonest high byte may
    // share one field. Of 12 components with 2 solid and 6 at 0x80, 10 fields of 5 bits become 12
    // - 6 + 1 = 7 fields of 8.
    if (cm.packed_count > 7 && solid_count < cm.comp_count / 2) {
        int counts[256] = {};
        int best = 0, best_count = 0;
        for (int i = 0; i < n; ++i) {
            if (!has(cm.colorant_set, i)) continue;
            const int hb = colors[i] >> 8;
            if (++counts[hb] > best_count) {
                best_count = counts[hb];
                best = hb;
            }
        }
        if (solid_count + 1 < best_count && cm.comp_count - best_count <= 13) {
            // From here solid_set marks the sharing group; full components outside it are packed
            // like the others.
            cm.solid_set = 0;
            for (int i = 0; i < n; ++i)
                if (has(cm.colorant_set, i) && (colors[i] >> 8) == best) cm.solid_set |= std::uint64_t{1} << i;
            cm.shared_solid = 1;
            cm.packed_count = static_cast<std::uint16_t>(cm.comp_count - best_count + 1);
            shared = best;
        }
    }
    if (cm.packed_count > 14) return kx_compressed_not_encoded;

    colorant_map* map = nullptr;
    kx_color_index path = 0;
    {
        // Creation, search and extension form one step under the lock, so two threads cannot both
        // create the root or add the same map. The map found is read after release: lists do not
        // move and stored maps are not rewritten.
        std::lock_guard<std::mutex> hold(list_lock());
        if (!pdevn_params->color_list) {
            kq_memory_t* mem = kq_memory_stable(pdev->memory);
            compressed_color_list* root = alloc_compressed_color_list_elem(mem, kx_compressed_root_level);
            if (!root) return kx_compressed_not_encoded;
            kx_color_index seed_path;
            // The two seeds cover components 0 to 6 and 4 to 10, so colours within either range
            // need no new map.
            colorant_map seed = seed_map(0);
            sub_level_add_compressed_color_list(mem, &seed, root, &seed_path);
            seed = seed_map(4);
            sub_level_add_compressed_color_list(mem, &seed, root, &seed_path);
            pdevn_params->color_list = root;
        }
        if (!search_compressed_color_list(n, pdevn_params->color_list, &cm, &map, &path)) {
            if (!add_compressed_color_list(kq_memory_stable(pdev->memory), &cm, pdevn_params->color_list, &path))
                return kx_compressed_not_encoded;
            map = find_bit_map(path, pdevn_params->color_list);
        }
    }
    // Width and field order follow the map found, not the colour: components the map has but the
    // colour lacks get a field of 0.
    const int b = bits_for(map->packed_count);
    kx_color_index index = 0;
    int k = 0;
    if (b > 0) {
        // The shared value takes field 0, ahead of the components; decode_into relies on this
        // order.
        if (map->shared_solid) index |= static_cast<kx_color_index>(shared >> (8 - b)) << (k++ * b);
        for (int i = 0; i < n; ++i) {
            if (!has(map->colorant_set, i) || has(map->solid_set, i)) continue;
            index |= static_cast<kx_color_index>(colors[i] >> (16 - b)) << (k++ * b);
        }
    }
    index |= path;
    // These two values are reserved as markers, so a colour that happens to pack to one of them is
    // moved to the alias.
    if (index == kx_compressed_no_color || index == kx_compressed_not_encoded) index = kx_compressed_all_ones_alias;
    return index;
}

namespace {

// Decodes into 16-bit values (shift 8) or bytes (shift 16).
void decode_into(const colorant_map* map, kx_color_index index, int n, int shift, std::uint32_t solid_full,
                 std::uint32_t* out) {
    const int b = bits_for(map->packed_count);
    const std::uint64_t f = static_cast<std::uint64_t>(factor_for(map->packed_count));
    int k = 0;
    // Solids are full unless the map shares a value, which then comes from field 0. An 8-bit field
    // 0x80 gives 128 * 65793 = 8421504: 32896 with shift 8, 128 with shift 16.
    std::uint32_t shared_value = solid_full;
    if (map->shared_solid) shared_value = static_cast<std::uint32_t>((f * field_at(index, k++, b)) >> shift);
    for (int i = 0; i < n; ++i) {
        if (!has(map->colorant_set, i))
            out[i] = 0;
        else if (has(map->solid_set, i))
            out[i] = shared_value;
        else
            out[i] = static_cast<std::uint32_t>((f * field_at(index, k++, b)) >> shift);
    }
}

}  // namespace

int devn_decode_compressed_color(kx_device* dev, kx_color_index color, kx_color_value out[],
                                 kx_devn_params* pdevn_params) {
    const int n = device_comps(dev);
    // Without a usable index every component reads as full, and the call still succeeds.
    if (color == kx_compressed_not_encoded || !pdevn_params->color_list) {
        for (int i = 0; i < n; ++i) out[i] = 65535;
        return 0;
    }
    std::uint32_t values[max_comps];
    {
        std::lock_guard<std::mutex> hold(list_lock());
        const colorant_map* map = find_bit_map(color, pdevn_params->color_list);
        decode_into(map, color, n, 8, 65535, values);
    }
    for (int i = 0; i < n; ++i) out[i] = static_cast<kx_color_value>(values[i]);
    return 0;
}

int devn_unpack_row(kx_device* dev, int num_comp, kx_devn_params* pdevn_params, int width, const std::uint8_t* in,
                    std::uint8_t* out) {
    num_comp = std::min(num_comp, max_comps);
    // With no list the pixels are not compressed: the first num_comp bytes of each are copied, so
    // a pixel must have at least that many.
    if (!pdevn_params->color_list) {
        const int bytes = dev->color_info.depth / 8;
        for (int x = 0; x < width; ++x, in += bytes, out += num_comp) std::memcpy(out, in, static_cast<std::size_t>(num_comp));
        return 0;
    }
    int missing = 0;
    std::uint32_t values[max_comps];
    // Held for the whole row instead of being taken again for each pixel.
    std::lock_guard<std::mutex> hold(list_lock());
    for (int x = 0; x < width; ++x, in += 8, out += num_comp) {
        kx_color_index index = 0;
        // The index is stored high byte first.
        for (int j = 0; j < 8; ++j) index = (index << 8) | in[j];
        // Such pixels come out as zeros and are counted; the count is the return value.
        if (index == kx_compressed_not_encoded) {
            std::memset(out, 0, static_cast<std::size_t>(num_comp));
            ++missing;
            continue;
        }
        decode_into(find_bit_map(index, pdevn_params->color_list), index, num_comp, 16, 255, values);
        for (int i = 0; i < num_comp; ++i) out[i] = static_cast<std::uint8_t>(values[i]);
    }
    return missing;
}

// ---- Diagnostic dump ------------------------------------------------------------------

namespace {
void print_set(std::uint64_t set, int num_comp) {
    // Highest component first, with a space after each multiple of eight: 10 components print as 2
    // digits, then 8.
    for (int i = num_comp - 1; i >= 0; --i) {
        errprintf_nomem("%d", static_cast<int>((set >> i) & 1u));
        if (i % 8 == 0) errprintf_nomem(" ");
    }
}
void indent(int level) {
    for (int l = level; l < kx_compressed_root_level; ++l) errprintf_nomem("    ");
}
}  // namespace

void print_compressed_color_list(const compressed_color_list* pcomp_list, int num_comp) {
    if (!pcomp_list) return;
    num_comp = std::min(num_comp, max_comps);
    const int level = pcomp_list->level;
    dprintf_file_and_line("base/kdevdevn", __LINE__);
    indent(level);
    errprintf_nomem("List level = %d\n", level);
    // Prints this list's maps, oldest first, before going down into its sub-lists.
    for (int slot = kx_compressed_slots - 1; slot >= pcomp_list->first_map; --slot) {
        const colorant_map& m = pcomp_list->slots[slot].map;
        dprintf_file_and_line("base/kdevdevn", __LINE__);
        indent(level);
        errprintf_nomem("%3d%4d%4d %d ", slot, m.comp_count, m.packed_count, m.shared_solid);
        print_set(m.colorant_set, num_comp);
        errprintf_nomem("    ");
        print_set(m.solid_set, num_comp);
        errprintf_nomem("\n");
    }
    for (int j = 0; j < pcomp_list->sub_level_count; ++j)
        print_compressed_color_list(pcomp_list->slots[j].sub_level, num_comp);
}

}  // namespace corvane
