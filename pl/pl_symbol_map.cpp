// Symbol maps and the MSL/Unicode conversions (see pl_symbol_map.h).  The
// tables themselves are generated into pl_symbol_map_data.cpp.

#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// Binary search of a table sorted by `from`: the `to` of the row, or 0xFFFF.
std::uint32_t search(const pl_map_pair_t* table, int count, std::uint32_t code) {
    // Needs rows in ascending order of `from`. The indices are signed because hi reaches -1 when
    // count is 0 or the code lies below the first row, and that ends the loop.
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (table[mid].from == code)
            return table[mid].to;
        if (table[mid].from < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return pl_no_character;
}

// The largest Unicode code the Unicode-to-MSL table converts.
constexpr std::uint32_t last_unicode_for_msl = 64260;

}  // namespace

const pl_symbol_map_t* pl_find_built_in_symbol_map(std::uint32_t id) {
    for (int i = 0; i < pl_built_in_symbol_map_count; ++i)
        if (pl_symbol_map_id(&pl_built_in_symbol_maps[i]) == id)
            return &pl_built_in_symbol_maps[i];
    return nullptr;
}

std::uint32_t pl_map_Unicode_to_MSL(std::uint32_t code, std::uint32_t /*symbol_set*/) {
    // Must precede the range test, which would reject 0xFFFF as above 64260.
    if (code == 0xFFFF)
        return 32;
    if (code < 32 || code > last_unicode_for_msl)
        return pl_no_character;
    return search(pl_map_u2m, pl_map_u2m_count, code);
}

std::uint32_t pl_map_MSL_to_Unicode(std::uint32_t code, std::uint32_t /*symbol_set*/) {
    return search(pl_map_m2u, pl_map_m2u_count, code);
}

std::uint32_t pl_map_symbol(const pl_symbol_map_t* map, std::uint32_t code, bool resident_font,
                            bool to_msl, bool unicode_symbol_set) {
    // to_msl has no effect on this path, and the code is not range-checked.
    if (map == nullptr)
        return resident_font && !unicode_symbol_set ? code + 0xF000 : code;

    const std::uint32_t first = pl_symbol_map_first_code(map);
    const std::uint32_t last = pl_symbol_map_last_code(map);
    std::uint32_t mapped;
    // code >= first keeps the unsigned subtraction from wrapping, and the last test keeps the
    // index inside codes[256] even if the header claims a wider range: with first 100 and last
    // 400, code 356 gives index 256 and is refused.
    if (code >= first && code <= last && code - first < 256)
        mapped = map->codes[code - first];
    else if (last <= 255 && code > 255)
        mapped = code;
    else
        return pl_no_character;
    // Leaves before the conversion, which would turn 0xFFFF into MSL 32.
    if (mapped == pl_no_character)
        return mapped;

    const bool unicode_map = pl_symbol_map_holds_unicode(map);
    // A code passed through above 255 is also taken to be of the map's kind, so 300 through an MSL
    // map is looked up as MSL 300 when Unicode is wanted.
    if (to_msl)
        return unicode_map ? pl_map_Unicode_to_MSL(mapped, pl_symbol_map_id(map)) : mapped;
    return unicode_map ? mapped : pl_map_MSL_to_Unicode(mapped, pl_symbol_map_id(map));
}

}  // namespace corvane
