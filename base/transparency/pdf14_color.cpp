// Colour mapping and pixel packing of the transparency compositor.
#include "base/transparency/pdf14_color.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/color/color_remap.h"
#include "base/color/cspace_devn.h"
#include "base/color/dc_pure.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/transparency/pdf14_output.h"

namespace corvane {

namespace {

// Size of the component arrays in this file. Component counts are held to it before such an array
// is indexed.
constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;

// An unchecked cast: the caller must know that dev is a pdf14_device.
pdf14_device* p14(kx_device* dev) { return static_cast<pdf14_device*>(dev); }

// Bounded so that the result can be used directly as a loop limit over arrays of max_comps
// entries.
int device_comps(const kx_device* dev) { return std::min(dev->color_info.num_components, max_comps); }

bool is_additive(const kx_device* dev) { return dev->color_info.polarity == kx_cinfo_polarity_additive; }

// The device the imager state composes into, else the given one.
kx_device* mapping_device(const kq_imager_state* pis, kx_device* dev) {
    return pis && pis->transparency_device ? pis->transparency_device : dev;
}

// Fractions to 16-bit values, encoded; a pure colour unless no colour.
void encode_fracs(const frac* cm, int n, kx_device_color* pdc, kx_device* dev) {
    // Starts at zero, so components from n on are encoded as 0. If the encoder answers
    // kx_no_color_index, pdc is left untouched.
    kx_color_value cv[max_comps] = {};
    for (int i = 0; i < n; ++i) cv[i] = frac2cv(cm[i]);
    const kx_color_index color = dev->procs.encode_color(dev, cv);
    if (color != kx_no_color_index) color_set_pure(pdc, color);
}

// The effective transfer of each component; an identity map is skipped.
void apply_transfer(frac* cm, const kq_imager_state* pis, const kx_device* dev) {
    if (!pis) return;
    const int n = device_comps(dev);
    for (int i = 0; i < n && i < kx_max_components; ++i) {
        const kx_transfer_map* map = pis->effective_transfer[i];
        if (!map || map->proc == kq_identity_transfer) continue;
        // Transfer maps work on additive values. A subtractive component is therefore
        // complemented, mapped and complemented back: with a map that halves its input, 0.4
        // becomes 0.6, then 0.3, and ends as 0.7.
        if (is_additive(dev))
            cm[i] = kx_map_color_frac(map, cm[i]);
        else
            cm[i] = static_cast<frac>(frac_1 - kx_map_color_frac(map, static_cast<frac>(frac_1 - cm[i])));
    }
}

// Packs the high byte of each value, component 0 on top.
kx_color_index pack_bytes(const kx_color_value colors[], int n, kx_color_index color) {
    // The start value passed in color is pushed up by 8 bits for each component, which is how the
    // tagged encoding gets its tag above the colour bytes.
    for (int i = 0; i < n; ++i) color = (color << 8) | (colors[i] >> 8);
    return color;
}

}  // namespace

// ---- Colour indices ---------------------------------------------------------------------

kx_color_index pdf14_encode_color(kx_device* dev, const kx_color_value colors[]) {
    const kx_color_index color = pack_bytes(colors, std::min(device_comps(dev), 8), 0);
    // A real colour may pack to the very value that means no colour, and encode_fracs would then
    // leave the device colour unset. Flipping the lowest bit avoids this at the cost of one step
    // in the last component.
    return color == kx_no_color_index ? color ^ 1 : color;
}

kx_color_index pdf14_encode_color_tag(kx_device* dev, const kx_color_value colors[]) {
    // One component fewer than in the untagged encoding, to leave a byte for the tag. With three
    // components the tag ends up in bits 24 to 31.
    const int n = std::min(device_comps(dev), 7);
    const auto tag = static_cast<kx_color_index>(kq_current_object_tag(dev->memory) & 0xff);
    const kx_color_index color = pack_bytes(colors, n, tag);
    return color == kx_no_color_index ? color ^ 1 : color;
}

int pdf14_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    // Runs from the last component to the first because the last one is in the lowest byte.
    for (int i = std::min(device_comps(dev), 8) - 1; i >= 0; --i) {
        // Multiplying by 257 repeats the byte in both halves, so 0xff becomes 0xffff and 0x80
        // becomes 0x8080; a plain shift would not reach full scale.
        out[i] = static_cast<kx_color_value>((color & 0xff) * 257);
        color >>= 8;
    }
    return 0;
}

namespace {
// Both compressed procedures go through this choice, so colours are decoded with the same
// parameters they were encoded with. The device's own record is preferred; spot_params serves when
// there is no procedure or it returns null.
kx_devn_params* devn_params_of(kx_device* dev) {
    kx_devn_params* params = dev->procs.ret_devn_params ? dev->procs.ret_devn_params(dev) : nullptr;
    return params ? params : &p14(dev)->spot_params;
}
}  // namespace

kx_color_index pdf14_compressed_encode_color(kx_device* dev, const kx_color_value colors[]) {
    return devn_encode_compressed_color(dev, colors, devn_params_of(dev));
}

int pdf14_compressed_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    return devn_decode_compressed_color(dev, color, out, devn_params_of(dev));
}

// Splits an index packed one byte per component, last component lowest, without changing the
// values. out must have room for num_comp bytes.
void pdf14_unpack_additive(int num_comp, kx_color_index color, pdf14_device*, std::uint8_t* out) {
    for (int i = num_comp - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(color & 0xff);
        color >>= 8;
    }
}

// Works like the additive version but complements each byte, so that no ink (0) becomes 0xff and
// full ink becomes 0.
void pdf14_unpack_subtractive(int num_comp, kx_color_index color, pdf14_device*, std::uint8_t* out) {
    for (int i = num_comp - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(0xff - (color & 0xff));
        color >>= 8;
    }
}

void pdf14_unpack_custom(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out) {
    kx_device* target = p14dev->target;
    // Zeroed first, so without a target or a decoder each component comes out as 0xff, the value
    // for no ink.
    kx_color_value values[max_comps] = {};
    // The index is in the target's own encoding, so the target has to decode it.
    if (target && target->procs.decode_color) target->procs.decode_color(target, color, values);
    num_comp = std::min(num_comp, max_comps);
    for (int i = 0; i < num_comp; ++i) out[i] = static_cast<std::uint8_t>(0xff - (values[i] >> 8));
}

void pdf14_unpack_compressed(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out) {
    compressed_color_list* list = p14dev->spot_params.color_list;
    // Without a colour list the index is taken as plainly packed, one byte per component.
    if (!list) {
        pdf14_unpack_subtractive(num_comp, color, p14dev, out);
        return;
    }
    const colorant_map* map = find_bit_map(color, list);
    // packed_count selects the field width and the scale factor from the two tables, so it is held
    // to 15 here, the same limit read_level puts on lists that come in as parameters.
    const int count = map->packed_count < 16 ? map->packed_count : 15;
    const int bits = num_comp_bits[count];
    const auto factor = static_cast<std::uint64_t>(comp_bit_factor[count]);
    const kx_color_index mask = (kx_color_index{1} << bits) - 1;
    // Takes the lowest field, scales it to 8 bits with a 16-bit fixed-point factor, complements it
    // and shifts it out. Each call moves on to the next field, so the calls must follow the
    // packing order.
    auto next_value = [&]() {
        const auto v = static_cast<std::uint8_t>(0xff - ((factor * (color & mask)) >> 16));
        color >>= bits;
        return v;
    };
    // Full ink after the complement. It stands unless the map stores a shared value for its solid
    // colorants, which is then the first field and must be taken before the loop.
    std::uint8_t solid = 0;
    if (map->shared_solid) solid = next_value();
    num_comp = std::min(num_comp, max_comps);
    for (int i = 0; i < num_comp; ++i) {
        // A component not in colorant_set gets 0xff, no ink, and uses up no field. Neither does a
        // solid one, so fields are taken just for components with a value of their own.
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(map->colorant_set & bit))
            out[i] = 0xff;
        else if (map->solid_set & bit)
            out[i] = solid;
        else
            out[i] = next_value();
    }
}

// ---- Colour-mapping sets ---------------------------------------------------------------------

void pdf14_cmap_gray_direct(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int) {
    kx_device* trans = mapping_device(pis, dev);
    frac cm[max_comps] = {};
    // The mapping comes from the device composed into, not from dev. With the CMYK+spot procedures
    // below, a gray of 0.25 arrives here as black 0.75 with the other components at 0.
    trans->procs.get_color_mapping_procs(trans)->map_gray(trans, gray, cm);
    encode_fracs(cm, device_comps(trans), pdc, trans);
}

void pdf14_cmap_rgb_direct(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                           kx_device* dev, int) {
    kx_device* trans = mapping_device(pis, dev);
    frac cm[max_comps] = {};
    // pis is passed along because the mapping may depend on it, as pdf14_rgb_cs_to_cmyk_cm does.
    trans->procs.get_color_mapping_procs(trans)->map_rgb(trans, pis, r, g, b, cm);
    encode_fracs(cm, device_comps(trans), pdc, trans);
}

void pdf14_cmap_cmyk_direct(frac c, frac m, frac y, frac k, kx_device_color* pdc, const kq_imager_state* pis,
                            kx_device* dev, int) {
    kx_device* trans = mapping_device(pis, dev);
    frac cm[max_comps] = {};
    trans->procs.get_color_mapping_procs(trans)->map_cmyk(trans, c, m, y, k, cm);
    encode_fracs(cm, device_comps(trans), pdc, trans);
}

void pdf14_cmap_rgb_alpha_direct(frac r, frac g, frac b, frac alpha, kx_device_color* pdc,
                                 const kq_imager_state* pis, kx_device* dev, int) {
    kx_device* trans = mapping_device(pis, dev);
    frac cm[max_comps] = {};
    trans->procs.get_color_mapping_procs(trans)->map_rgb(trans, pis, r, g, b, cm);
    const int n = device_comps(trans);
    // The components are multiplied by alpha after the mapping, so the factor acts on the device's
    // own values: at half alpha 0.6 becomes 0.3. The product is formed in 32 bits because it does
    // not fit a frac. Full alpha needs no scaling.
    if (alpha != frac_1)
        for (int i = 0; i < n; ++i) cm[i] = static_cast<frac>(static_cast<std::int32_t>(cm[i]) * alpha / frac_1);
    encode_fracs(cm, n, pdc, trans);
}

void pdf14_cmap_separation_direct(frac tint, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                                  int) {
    kx_device* trans = mapping_device(pis, dev);
    const int n = device_comps(trans);
    frac cm[max_comps] = {};
    if (pis && pis->component_map.sep_type == kq_separation_type_all) {
        // A separation for all colorants gives the same value to each component. A tint is an
        // amount of ink, so an additive device gets the complement: a tint of 0.3 becomes 0.7.
        const frac v = is_additive(trans) ? static_cast<frac>(frac_1 - tint) : tint;
        for (int i = 0; i < n; ++i) cm[i] = v;
    } else if (pis) {
        const int j = pis->component_map.color_map[0];
        // A colorant the device lacks has an index outside 0 .. n - 1 and is dropped, which leaves
        // the components at 0.
        if (j >= 0 && j < n) cm[j] = tint;
    }
    apply_transfer(cm, pis, trans);
    encode_fracs(cm, n, pdc, trans);
}

void pdf14_cmap_devicen_direct(const frac* pcc, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                               int) {
    kx_device* trans = mapping_device(pis, dev);
    const int n = device_comps(trans);
    frac cm[max_comps] = {};
    if (pis) {
        // Bounded because color_map is read with this index.
        const int inputs = std::min(pis->component_map.num_components, kx_max_components);
        for (int j = 0; j < inputs; ++j) {
            const int d = pis->component_map.color_map[j];
            // Components that no input maps to keep the 0 they started with. If two inputs map to
            // the same component, the later one wins.
            if (d >= 0 && d < n) cm[d] = pcc[j];
        }
    }
    apply_transfer(cm, pis, trans);
    encode_fracs(cm, n, pdc, trans);
}

// Colours are encoded at full depth by the procedures above, so none is reported as halftoned.
bool pdf14_cmap_is_halftoned(const kq_imager_state*, const kx_device*) { return false; }

// When the device has a single component, the gray value is encoded as it stands, past the
// device's mapping procedures. With another count it falls back to the ordinary mapping. The RGB
// and CMYK versions below follow the same scheme with three and four components.
void pdf14_cmap_gray_direct_group(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                                  int select) {
    kx_device* trans = mapping_device(pis, dev);
    if (device_comps(trans) != 1) {
        pdf14_cmap_gray_direct(gray, pdc, pis, dev, select);
        return;
    }
    encode_fracs(&gray, 1, pdc, trans);
}

void pdf14_cmap_rgb_direct_group(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                                 kx_device* dev, int select) {
    kx_device* trans = mapping_device(pis, dev);
    if (device_comps(trans) != 3) {
        pdf14_cmap_rgb_direct(r, g, b, pdc, pis, dev, select);
        return;
    }
    // Component order is r, g, b, with the first ending up in the highest byte under
    // pdf14_encode_color.
    const frac cm[3] = {r, g, b};
    encode_fracs(cm, 3, pdc, trans);
}

void pdf14_cmap_cmyk_direct_group(frac c, frac m, frac y, frac k, kx_device_color* pdc,
                                  const kq_imager_state* pis, kx_device* dev, int select) {
    kx_device* trans = mapping_device(pis, dev);
    if (device_comps(trans) != 4) {
        pdf14_cmap_cmyk_direct(c, m, y, k, pdc, pis, dev, select);
        return;
    }
    const frac cm[4] = {c, m, y, k};
    encode_fracs(cm, 4, pdc, trans);
}

const kx_color_map_procs pdf14_cmap_many = {
    pdf14_cmap_gray_direct,       pdf14_cmap_rgb_direct,     pdf14_cmap_cmyk_direct, pdf14_cmap_rgb_alpha_direct,
    pdf14_cmap_separation_direct, pdf14_cmap_devicen_direct, pdf14_cmap_is_halftoned,
};

// Differs from the set above in its gray, RGB and CMYK entries; the rest are shared. The entries
// are positional and must stay in the order of kx_color_map_procs.
const kx_color_map_procs pdf14_cmap_many_group = {
    pdf14_cmap_gray_direct_group, pdf14_cmap_rgb_direct_group, pdf14_cmap_cmyk_direct_group,
    pdf14_cmap_rgb_alpha_direct,  pdf14_cmap_separation_direct, pdf14_cmap_devicen_direct,
    pdf14_cmap_is_halftoned,
};

const kx_color_map_procs* pdf14_get_cmap_procs(const kq_imager_state*, const kx_device*) {
    return &pdf14_cmap_many;
}

const kx_color_map_procs* pdf14_get_cmap_procs_group(const kq_imager_state*, const kx_device*) {
    return &pdf14_cmap_many_group;
}

// ---- The CMYK+spot colour model ------------------------------------------------------------

namespace {
void clear_spots(const kx_device* dev, frac out[]) {
    // Process colours put nothing into the spot components, which start at index 4. Clearing them
    // here means a caller need not zero out first, but out must hold at least four entries even on
    // a smaller device.
    for (int i = 4; i < device_comps(dev); ++i) out[i] = 0;
}
}  // namespace

void pdf14_gray_cs_to_cmyk_cm(kx_device* dev, frac gray, frac out[]) {
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<frac>(frac_1 - gray);
    clear_spots(dev, out);
}

void pdf14_rgb_cs_to_cmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]) {
    // With an imager state the conversion is left to color_rgb_to_cmyk, which receives that state.
    // Without one, the part common to the three inks moves wholly to black: r, g, b = 0.8, 0.5,
    // 0.3 gives inks 0.2, 0.5, 0.7, so k = 0.2 and c, m, y = 0, 0.3, 0.5.
    if (pis) {
        color_rgb_to_cmyk(r, g, b, pis, out, dev->memory);
    } else {
        const frac c = static_cast<frac>(frac_1 - r);
        const frac m = static_cast<frac>(frac_1 - g);
        const frac y = static_cast<frac>(frac_1 - b);
        const frac k = std::min({c, m, y});
        out[0] = static_cast<frac>(c - k);
        out[1] = static_cast<frac>(m - k);
        out[2] = static_cast<frac>(y - k);
        out[3] = k;
    }
    clear_spots(dev, out);
}

void pdf14_cmyk_cs_to_cmyk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]) {
    out[0] = c;
    out[1] = m;
    out[2] = y;
    out[3] = k;
    clear_spots(dev, out);
}

const kx_cm_color_map_procs pdf14_DeviceCMYKspot_procs = {pdf14_gray_cs_to_cmyk_cm, pdf14_rgb_cs_to_cmyk_cm,
                                                          pdf14_cmyk_cs_to_cmyk_cm};

const kx_cm_color_map_procs* pdf14_cmykspot_get_color_mapping_procs(const kx_device*) {
    return &pdf14_DeviceCMYKspot_procs;
}

// Looks a colorant name up among the known names first and then asks the target. A name that just
// the target accepts is added to the separations of this device, so that it gets a component of
// its own.
int pdf14_cmykspot_get_color_comp_index(kx_device* dev, const char* pname, int name_size, int component_type) {
    pdf14_device* pdev = p14(dev);
    kx_device* target = pdev->target;
    dev_proc_get_color_comp_index target_proc = target ? target->procs.get_color_comp_index : nullptr;
    // The target may carry this same function as its procedure. Calling it would come back here,
    // so the saved procedure is used instead.
    if (target_proc == pdf14_cmykspot_get_color_comp_index) target_proc = pdev->saved_target_comp_index;
    if (component_type == 0) return target_proc ? target_proc(target, pname, name_size, component_type) : -1;
    kx_devn_params& params = pdev->spot_params;
    const int known = check_pcm_and_separation_names(dev, &params, pname, name_size, component_type);
    if (known >= 0) return known;
    const int answer = target_proc ? target_proc(target, pname, name_size, component_type) : -1;
    // An error or a not-painted answer from the target is handed on, and no separation is added.
    if (answer < 0 || answer == kx_devn_not_painted) return answer;
    kx_separations& seps = params.separations;
    if (seps.num_separations >= kx_max_separations - 1 || name_size < 0) return kx_devn_not_painted;
    kq_memory_t* mem = dev->memory ? kq_memory_stable(dev->memory) : nullptr;
    if (!mem) return kx_devn_not_painted;
    const auto size = static_cast<std::uint32_t>(name_size);
    // The name is copied because pname belongs to the caller. At least one byte is requested, so
    // an empty name does not ask for a zero-sized block.
    auto* copy = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size ? size : 1, "pdf14_cmykspot_get_color_comp_index"));
    if (!copy) return kx_devn_not_painted;
    if (size) std::memcpy(copy, pname, size);
    const int k = seps.num_separations;
    seps.names[k].size = name_size;
    seps.names[k].data = copy;
    seps.num_separations = k + 1;
    // Spots follow the four process components. On a device with six components the first two
    // spots get 4 and 5; a third would be 6, so its name is recorded but reported as not painted.
    const int index = 4 + k;
    if (index < dev->color_info.num_components) {
        params.order_map[index] = index;
        return index;
    }
    return kx_devn_not_painted;
}

// ---- Spot-colour parameters ------------------------------------------------------------------

namespace {

// Enough for the largest level: 4 bytes of header and 256 slots of at most 21 bytes make 5380.
constexpr std::uint32_t list_scratch_size = 6150;
constexpr char spot_count_key[] = "PDF14NumSpotColors";

// Writes the low byte first and moves the caller's pointer on, matching the order in which
// level_reader::take puts bytes together.
void put_u16(std::uint8_t*& p, unsigned v) {
    *p++ = static_cast<std::uint8_t>(v & 0xff);
    *p++ = static_cast<std::uint8_t>((v >> 8) & 0xff);
}
void put_u64(std::uint8_t*& p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

// Reads little-endian fields from a string, refusing to pass its end.
struct level_reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    // Stays false after the first short read, so a run of fields can be read and checked once at
    // its end.
    bool ok = true;
    std::uint64_t take(int bytes) {
        if (end - p < bytes) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        p += bytes;
        return v;
    }
};

// One level's bytes; the length written.
std::uint32_t format_level(const compressed_color_list* list, std::uint8_t* out) {
    std::uint8_t* p = out;
    put_u16(p, static_cast<unsigned>(list->sub_level_count));
    put_u16(p, static_cast<unsigned>(list->first_map));
    // Slots below first_map are not written, since the sub-levels sit there and are sent under
    // keys of their own.
    for (int slot = list->first_map; slot < kx_compressed_slots; ++slot) {
        const colorant_map& m = list->slots[slot].map;
        put_u16(p, m.comp_count);
        put_u16(p, m.packed_count);
        *p++ = static_cast<std::uint8_t>(m.shared_solid ? 1 : 0);
        put_u64(p, m.colorant_set);
        // The solid set is sent just when the two counts differ. read_level applies the same test
        // to know whether the field is there, so the two must change together.
        if (m.comp_count != m.packed_count) put_u64(p, m.solid_set);
    }
    return static_cast<std::uint32_t>(p - out);
}

// "key_j", kept on the caller's chain; none when memory fails.
char* derived_key(kq_memory_t* mem, const char* keyname, int j, keyname_link_list** pkeyname_list) {
    // Room for the underscore, the number and the terminator: j is a slot index of at most 255, so
    // five characters would do.
    const std::size_t len = std::strlen(keyname) + 10;
    auto* link = static_cast<keyname_link_list*>(
        kq_alloc_bytes(mem, sizeof(keyname_link_list), "get_param_compressed_color_list_elem"));
    if (!link) return nullptr;
    auto* name = static_cast<char*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(len), "get_param_compressed_color_list_elem"));
    if (!name) {
        // The link is not yet on the chain, so nobody else could release it.
        kq_free_object(mem, link, "get_param_compressed_color_list_elem");
        return nullptr;
    }
    std::snprintf(name, len, "%s_%d", keyname, j);
    link->key_name = name;
    link->next = *pkeyname_list;
    *pkeyname_list = link;
    return name;
}

// Reads the level stored under keyname and, by recursion, its sub-levels. It returns 1 if the key
// is absent, a negative code on failure, and 0 with the finished tree in out. A tree that fails
// halfway is freed here, so out is set on success alone. level drops by one per recursion, which
// bounds the depth.
int read_level(kx_device* pdev, kq_memory_t* mem, kq_param_list* plist, const char* keyname, int level,
               compressed_color_list** out) {
    kq_param_string str{};
    int code = param_read_string(plist, keyname, &str);
    if (code != 0) return code;   // 1: absent
    // The reader works directly on the parameter's bytes and checks their end, so a string that is
    // too short ends as a range error.
    level_reader r{str.data, str.data + str.size};
    const auto sub_count = static_cast<int>(r.take(2));
    const auto first = static_cast<int>(r.take(2));
    // A level that does not describe a well-formed tree is refused: the
    // sub-levels and maps must share the 256 slots without overlapping.
    if (!r.ok || first > kx_compressed_slots || sub_count > first || (sub_count > 0 && level <= 0))
        return kq_error_rangecheck;
    compressed_color_list* list = alloc_compressed_color_list_elem(mem, level);
    if (!list) return kq_error_vmerror;
    list->first_map = first;
    for (int slot = first; slot < kx_compressed_slots && r.ok; ++slot) {
        colorant_map& m = list->slots[slot].map;
        m.comp_count = static_cast<std::uint16_t>(r.take(2));
        m.packed_count = static_cast<std::uint16_t>(r.take(2));
        m.shared_solid = static_cast<int>(r.take(1));
        m.colorant_set = r.take(8);
        m.solid_set = m.comp_count != m.packed_count ? r.take(8) : 0;
        // pdf14_unpack_compressed looks up tables by this count and stops at 15, so a larger one
        // is refused before it can get into a list.
        if (m.packed_count > 15) r.ok = false;
    }
    if (!r.ok) {
        free_compressed_color_list(mem, list);
        return kq_error_rangecheck;
    }
    const std::size_t len = std::strlen(keyname) + 10;
    for (int j = 0; j < sub_count; ++j) {
        char sub_key[300];
        // A key that might not fit is refused; snprintf would cut it short and the lookup would go
        // to a different name.
        if (len > sizeof sub_key) {
            code = kq_error_rangecheck;
            break;
        }
        // Must build the same name as derived_key, or a list that was written could not be read
        // back: sub-level 3 of sub-level 0 ends in _0_3.
        std::snprintf(sub_key, sizeof sub_key, "%s_%d", keyname, j);
        compressed_color_list* sub = nullptr;
        code = read_level(pdev, mem, plist, sub_key, level - 1, &sub);
        if (code == 1) code = kq_error_rangecheck;   // the level names a sub-level that is missing
        if (code < 0) break;
        list->slots[j].sub_level = sub;
        // Raised one at a time after the sub-level is attached, so if a later one fails the list
        // being freed counts just those it really has.
        list->sub_level_count = j + 1;
    }
    if (code < 0) {
        free_compressed_color_list(mem, list);
        return code;
    }
    *out = list;
    return 0;
}

}  // namespace

void free_keyname_link_list(kq_memory_t* mem, keyname_link_list* list) {
    while (list) {
        // Fetched before the link is freed, as the link cannot be read afterwards.
        keyname_link_list* next = list->next;
        kq_free_object(mem, list->key_name, "free_temp_keyname_list");
        kq_free_object(mem, list, "free_temp_keyname_list");
        list = next;
    }
}

// Writes a level under keyname and then its sub-levels under derived keys. A null list writes
// nothing and succeeds. The derived keys stay on pkeyname_list even after an error, and the caller
// releases them with free_keyname_link_list and the device's memory.
int get_param_compressed_color_list_elem(kx_device* pdev, kq_param_list* plist,
                                         compressed_color_list** pcomp_list, const char* keyname,
                                         keyname_link_list** pkeyname_list) {
    const compressed_color_list* list = *pcomp_list;
    if (!list) return 0;
    kq_memory_t* mem = pdev->memory;
    auto* scratch = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, list_scratch_size, "convert_compressed_color_list_elem"));
    if (!scratch) return kq_error_vmerror;
    const std::uint32_t size = format_level(list, scratch);
    const kq_param_string str{scratch, size, 0};
    int code = param_write_string(plist, keyname, &str);
    // Released before the recursion, so nested levels do not each hold a scratch buffer.
    kq_free_object(mem, scratch, "convert_compressed_color_list_elem");
    for (int j = 0; code >= 0 && j < list->sub_level_count; ++j) {
        char* sub_key = derived_key(mem, keyname, j, pkeyname_list);
        if (!sub_key) return kq_error_vmerror;
        // A local copy of the pointer, since the callee takes the address of one; the list itself
        // is not changed.
        compressed_color_list* sub = list->slots[j].sub_level;
        code = get_param_compressed_color_list_elem(pdev, plist, &sub, sub_key, pkeyname_list);
    }
    return code < 0 ? code : 0;
}

int put_param_compressed_color_list_elem(kx_device* pdev, kq_param_list* plist,
                                         compressed_color_list** pret_comp_list, const char* keyname,
                                         int num_comps) {
    kq_memory_t* mem = kq_memory_stable(pdev->memory);
    compressed_color_list* list = nullptr;
    const int code = read_level(pdev, mem, plist, keyname, num_comps, &list);
    if (code < 0) {
        param_signal_error(plist, keyname, code);
        return code;
    }
    if (code == 1) return 0;   // absent: the current list stays
    // The old list is freed after the new one has been read completely, so a malformed parameter
    // leaves the device with the list it had. Both are handled with the stable allocator.
    free_compressed_color_list(mem, *pret_comp_list);
    *pret_comp_list = list;
    return 0;
}

int put_param_pdf14_spot_names(kx_device* pdev, kx_separations* pseparations, kq_param_list* plist) {
    int num_spot_colors = 0;
    int code = param_read_int(plist, spot_count_key, &num_spot_colors);
    // Without a count the names already held stay as they are.
    if (code == 1) return 0;
    if (code == 0 && (num_spot_colors < 1 || num_spot_colors > kx_max_separations)) code = kq_error_rangecheck;
    if (code < 0) {
        param_signal_error(plist, spot_count_key, code);
        return code;
    }
    kq_memory_t* mem = kq_memory_stable(pdev->memory);
    // Reached once the count is known to be in 1 .. kx_max_separations, so a bad count does not
    // cost the device its present names.
    free_separation_names(mem, pseparations);
    for (int i = 0; i < num_spot_colors; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "PDF14SpotName_%d", i);
        kq_param_string str{};
        const int read = param_read_string(plist, key, &str);
        if (read != 0) {
            if (read < 0) param_signal_error(plist, key, read);
            continue;
        }
        // The string belongs to the parameter list, so the separation keeps its own copy in stable
        // memory.
        auto* copy = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, str.size ? str.size : 1, "put_param_pdf14_spot_names"));
        if (!copy) {
            pseparations->num_separations = num_spot_colors;
            return kq_error_vmerror;
        }
        if (str.size) std::memcpy(copy, str.data, str.size);
        pseparations->names[i].data = copy;
        pseparations->names[i].size = static_cast<int>(str.size);
    }
    pseparations->num_separations = num_spot_colors;
    return 0;
}

int pdf14_put_devn_params(kx_device* pdev, kx_devn_params* pdevn_params, kq_param_list* plist) {
    const int code = put_param_compressed_color_list_elem(pdev, plist, &pdevn_params->pdf14_color_list,
                                                          "PDF14CompressedColorList", kx_compressed_root_level);
    // An error in the colour list ends the call before the spot names are touched.
    if (code < 0) return code;
    return put_param_pdf14_spot_names(pdev, &pdevn_params->pdf14_names, plist);
}

// ---- Pixel procedure records ------------------------------------------------------------

const pdf14_procs_t gray_pdf14_procs = {pdf14_unpack_additive, pdf14_put_image};
const pdf14_procs_t rgb_pdf14_procs = {pdf14_unpack_additive, pdf14_put_image};
// Differs from the RGB record in its unpacking: ink values are complemented on the way in, while
// the put_image procedure is the same.
const pdf14_procs_t cmyk_pdf14_procs = {pdf14_unpack_subtractive, pdf14_put_image};
// Compressed indices need the colour list to be unpacked, and the output goes through the
// procedure for CMYK with spots.
const pdf14_procs_t cmykspot_pdf14_procs = {pdf14_unpack_compressed, pdf14_cmykspot_put_image};
// Leaves decoding to the target device, whose encoding is not known here.
const pdf14_procs_t custom_pdf14_procs = {pdf14_unpack_custom, pdf14_custom_put_image};

}  // namespace corvane
