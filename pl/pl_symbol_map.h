// Symbol maps: how a character code of a PCL symbol set becomes the code a
// font understands (MSL or Unicode), the tables converting between MSL and
// Unicode, and the big-endian readers of font and symbol-set data.
//
// A symbol map is a byte record: the 18-byte header of a PCL symbol-set
// definition (big-endian fields), a kind byte and a spare byte, then 256
// codes in host byte order indexed by (character code - first code).
// 0xFFFF marks a code with no character.
#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane {

inline constexpr std::uint32_t pl_no_character = 0xFFFF;

// Header formats (what the codes of a map are).
enum : std::uint8_t {
    pl_symbol_map_format_msl = 1,
    pl_symbol_map_format_unicode = 3,
};

struct pl_symbol_map_t {
    std::uint8_t header_size[2];
    std::uint8_t id[2];                      // number x 32 + letter - 64
    std::uint8_t format;                     // 1 MSL, 3 Unicode
    std::uint8_t type;                       // 0, 1, 2
    std::uint8_t first_code[2];
    std::uint8_t last_code[2];
    std::uint8_t character_requirements[8];  // low 3 bits of the last: 0 MSL, 1 Unicode
    std::uint8_t mapping_type;               // 2, plus 1 for an MSL map
    std::uint8_t reserved;
    std::uint16_t codes[256];
};
static_assert(sizeof(pl_symbol_map_t) == 20 + 2 * 256);
static_assert(std::is_trivially_copyable_v<pl_symbol_map_t>);

// One row of the MSL/Unicode tables.
struct pl_map_pair_t {
    std::uint16_t from;
    std::uint16_t to;
};

// The built-in maps, all covering codes 0-255, in their fixed order.
extern const pl_symbol_map_t pl_built_in_symbol_maps[];
extern const int pl_built_in_symbol_map_count;

// {Unicode, MSL} sorted by Unicode and {MSL, Unicode} sorted by MSL.
extern const pl_map_pair_t pl_map_u2m[];
extern const int pl_map_u2m_count;
extern const pl_map_pair_t pl_map_m2u[];
extern const int pl_map_m2u_count;

// Big-endian readers.
inline std::int32_t pl_get_int16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}
inline std::uint32_t pl_get_uint16(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}
inline std::uint32_t pl_get_uint32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::int32_t pl_get_int32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(pl_get_uint32(p));
}

// What the header says of a map.
inline std::uint32_t pl_symbol_map_id(const pl_symbol_map_t* map) { return pl_get_uint16(map->id); }
inline std::uint32_t pl_symbol_map_first_code(const pl_symbol_map_t* map) {
    return pl_get_uint16(map->first_code);
}
inline std::uint32_t pl_symbol_map_last_code(const pl_symbol_map_t* map) {
    return pl_get_uint16(map->last_code);
}
// True when the map's codes are Unicode, false when they are MSL.
inline bool pl_symbol_map_holds_unicode(const pl_symbol_map_t* map) {
    return (map->character_requirements[7] & 7) == 1;
}

// The built-in map with the given symbol-set value (number x 32 + letter - 64), or none.
const pl_symbol_map_t* pl_find_built_in_symbol_map(std::uint32_t id);

// MSL <-> Unicode.  Unicode 0xFFFF gives MSL 32; codes below 32 or above the
// table's last give 0xFFFF, as does a code the table lacks.  `symbol_set`
// takes no part.
std::uint32_t pl_map_Unicode_to_MSL(std::uint32_t code, std::uint32_t symbol_set);
std::uint32_t pl_map_MSL_to_Unicode(std::uint32_t code, std::uint32_t symbol_set);

// The code to give the font for `code` of the current symbol set.
// Without a map a resident font under a non-Unicode symbol set is given
// code + 0xF000, anything else the code unchanged.  With a map the code is
// looked up (0xFFFF outside the map's range, except that codes above 255
// pass unchanged through a map ending at or below 255), then converted to
// MSL (`to_msl`, for a font indexed by MSL codes) when the map is Unicode,
// or to Unicode when the map is MSL and `to_msl` is not set.
std::uint32_t pl_map_symbol(const pl_symbol_map_t* map, std::uint32_t code, bool resident_font,
                            bool to_msl, bool unicode_symbol_set);

}  // namespace corvane
