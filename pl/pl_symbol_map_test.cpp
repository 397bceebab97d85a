// Symbol maps: mapping a character code through a map (or none), the
// MSL/Unicode conversions, the built-in maps and the big-endian readers.
#include "pl/pl_symbol_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvane {
namespace {

// A map of codes first..last; code c maps to `base` + c.
pl_symbol_map_t make_map(bool unicode, std::uint32_t first, std::uint32_t last, std::uint32_t base) {
    pl_symbol_map_t m;
    std::memset(&m, 0, sizeof m);
    m.header_size[1] = 18;
    m.id[1] = 21;
    m.format = unicode ? pl_symbol_map_format_unicode : pl_symbol_map_format_msl;
    m.type = 1;
    m.first_code[0] = static_cast<std::uint8_t>(first >> 8);
    m.first_code[1] = static_cast<std::uint8_t>(first);
    m.last_code[0] = static_cast<std::uint8_t>(last >> 8);
    m.last_code[1] = static_cast<std::uint8_t>(last);
    m.character_requirements[7] = unicode ? 1 : 0;
    m.mapping_type = unicode ? 2 : 3;
    for (auto& c : m.codes)
        c = 0xFFFF;
    for (std::uint32_t c = first; c <= last && c - first < 256; ++c)
        m.codes[c - first] = static_cast<std::uint16_t>(base + c);
    return m;
}

TEST(pl_symbol_map, without_a_map_resident_fonts_get_the_private_use_range) {
    EXPECT_EQ(pl_map_symbol(nullptr, 65, true, false, false), 0xF041u);
    EXPECT_EQ(pl_map_symbol(nullptr, 65, true, true, false), 0xF041u);
    EXPECT_EQ(pl_map_symbol(nullptr, 65, true, false, true), 65u);   // Unicode symbol set
    EXPECT_EQ(pl_map_symbol(nullptr, 65, false, false, false), 65u); // downloaded font
}

TEST(pl_symbol_map, codes_outside_the_range_of_a_map) {
    pl_symbol_map_t m = make_map(true, 32, 127, 0);
    m.codes[65 - 32] = 0xFFFF;   // no character at 65
    struct { std::uint32_t code; std::uint32_t want; } cases[] = {
        {31, 0xFFFF},    // below the first code
        {32, 32},
        {66, 66},
        {65, 0xFFFF},    // in range but no character
        {128, 0xFFFF},   // above the last code, at most 255
        {200, 0xFFFF},
        {255, 0xFFFF},
        {256, 256},      // above 255 passes through a map ending at or below 255
        {300, 300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pl_map_symbol(&m, c.code, false, false, false), c.want) << c.code;

    // A map running past 255 passes nothing through.
    pl_symbol_map_t wide = make_map(true, 100, 355, 0);
    EXPECT_EQ(pl_map_symbol(&wide, 300, false, false, false), 300u);
    EXPECT_EQ(pl_map_symbol(&wide, 400, false, false, false), 0xFFFFu);
    EXPECT_EQ(pl_map_symbol(&wide, 99, false, false, false), 0xFFFFu);
}

TEST(pl_symbol_map, converts_between_the_map_kind_and_the_font_kind) {
    const pl_symbol_map_t uni = make_map(true, 32, 127, 0);   // code c -> Unicode c
    const pl_symbol_map_t msl = make_map(false, 32, 127, -32u); // code c -> MSL c - 32
    // Unicode map, MSL font: Unicode 33 is MSL 1.
    EXPECT_EQ(pl_map_symbol(&uni, 33, false, true, false), 1u);
    // Unicode map, Unicode font: unchanged.
    EXPECT_EQ(pl_map_symbol(&uni, 33, false, false, false), 33u);
    // MSL map, Unicode font: MSL 2 is Unicode 34.
    EXPECT_EQ(pl_map_symbol(&msl, 34, false, false, false), 34u);
    EXPECT_EQ(pl_map_symbol(&msl, 32, false, false, false), 0u);   // MSL 0
    // MSL map, MSL font: unchanged.
    EXPECT_EQ(pl_map_symbol(&msl, 34, false, true, false), 2u);
    // A code with no character is not converted (0xFFFF would become MSL 32).
    EXPECT_EQ(pl_map_symbol(&uni, 200, false, true, false), 0xFFFFu);
    // A code passed through above 255 is converted like a mapped one.
    EXPECT_EQ(pl_map_symbol(&uni, 300, false, true, false), pl_map_Unicode_to_MSL(300, 0));
}

TEST(pl_symbol_map, msl_unicode_conversions) {
    struct { std::uint32_t in; std::uint32_t want; } u2m[] = {
        {0xFFFF, 32}, {31, 0xFFFF}, {0, 0xFFFF}, {32, 0}, {34, 2},
        {64260, 1044}, {64261, 0xFFFF}, {0x10000, 0xFFFF},
    };
    for (const auto& c : u2m)
        EXPECT_EQ(pl_map_Unicode_to_MSL(c.in, 277), c.want) << c.in;
    struct { std::uint32_t in; std::uint32_t want; } m2u[] = {
        {0, 0}, {1, 33}, {3812, 61440}, {3490, 62662}, {3813, 0xFFFF}, {0xFFFF, 0xFFFF},
    };
    for (const auto& c : m2u)
        EXPECT_EQ(pl_map_MSL_to_Unicode(c.in, 277), c.want) << c.in;
}

TEST(pl_symbol_map, tables_are_sorted_with_their_first_and_last_rows) {
    ASSERT_GE(pl_map_u2m_count, 5);
    ASSERT_GE(pl_map_m2u_count, 5);
    for (int i = 1; i < pl_map_u2m_count; ++i)
        EXPECT_LT(pl_map_u2m[i - 1].from, pl_map_u2m[i].from) << i;
    for (int i = 1; i < pl_map_m2u_count; ++i)
        EXPECT_LT(pl_map_m2u[i - 1].from, pl_map_m2u[i].from) << i;
    const pl_map_pair_t* u = pl_map_u2m;
    const int nu = pl_map_u2m_count;
    EXPECT_EQ(u[0].from, 32); EXPECT_EQ(u[0].to, 0);
    EXPECT_EQ(u[1].from, 33); EXPECT_EQ(u[1].to, 1);
    EXPECT_EQ(u[2].from, 34); EXPECT_EQ(u[2].to, 2);
    EXPECT_EQ(u[nu - 2].from, 64259); EXPECT_EQ(u[nu - 2].to, 1043);
    EXPECT_EQ(u[nu - 1].from, 64260); EXPECT_EQ(u[nu - 1].to, 1044);
    const pl_map_pair_t* m = pl_map_m2u;
    const int nm = pl_map_m2u_count;
    EXPECT_EQ(m[0].from, 0); EXPECT_EQ(m[0].to, 0);
    EXPECT_EQ(m[1].from, 1); EXPECT_EQ(m[1].to, 33);
    EXPECT_EQ(m[2].from, 2); EXPECT_EQ(m[2].to, 34);
    EXPECT_EQ(m[nm - 2].from, 3490); EXPECT_EQ(m[nm - 2].to, 62662);
    EXPECT_EQ(m[nm - 1].from, 3812); EXPECT_EQ(m[nm - 1].to, 61440);
}

std::uint32_t symbol_set_value(const std::string& id) {
    return static_cast<std::uint32_t>(std::stoi(id)) * 32 + static_cast<std::uint32_t>(id.back()) - 64;
}

TEST(pl_symbol_map, built_in_maps_in_their_order_with_their_types_and_headers) {
    const char* const order[] = {
        "0U", "1E", "1F", "1G", "0I", "0S", "2S", "0D", "8U", "7J", "19U", "0N", "10U", "12U",
        "10J", "12J", "11U", "1U", "9U", "6J", "17U", "9T", "2N", "9E", "5N", "5T", "8M", "15U",
        "5M", "19M", "579L", "10L", "11L", "12L", "13L", "0E", "9J", "1O", "13J", "14J", "6M",
        "13U", "19L", "6N", "9N", "4U", "26U", "14L",
    };
    const std::string type2 = " 19U 10U 12U 12J 11U 9U 6J 17U 9T 9E 5T 579L 13U 14L ";
    const std::string msl = " 10L 11L 12L 13L ";
    ASSERT_EQ(pl_built_in_symbol_map_count, 48);
    for (int i = 0; i < 48; ++i) {
        const std::string id = order[i];
        const pl_symbol_map_t* m = &pl_built_in_symbol_maps[i];
        SCOPED_TRACE(id);
        EXPECT_EQ(pl_symbol_map_id(m), symbol_set_value(id));
        const int want_type = type2.find(" " + id + " ") != std::string::npos ? 2 : id == "0E" ? 0 : 1;
        EXPECT_EQ(m->type, want_type);
        const bool is_msl = msl.find(" " + id + " ") != std::string::npos;
        EXPECT_EQ(m->format, is_msl ? 1 : 3);
        EXPECT_EQ(pl_symbol_map_holds_unicode(m), !is_msl);
        EXPECT_EQ(m->mapping_type, is_msl ? 3 : 2);
        EXPECT_EQ(pl_get_uint16(m->header_size), 18u);
        EXPECT_EQ(pl_symbol_map_first_code(m), 0u);
        EXPECT_EQ(pl_symbol_map_last_code(m), 255u);
        EXPECT_EQ(pl_find_built_in_symbol_map(symbol_set_value(id)), m);
    }
    EXPECT_EQ(symbol_set_value("8U"), 277u);
    EXPECT_EQ(symbol_set_value("579L"), 18540u);
    EXPECT_EQ(pl_find_built_in_symbol_map(1), nullptr);   // 0A is not built in
}

TEST(pl_symbol_map, well_known_characters_of_the_sourced_maps) {
    struct { const char* id; std::uint32_t code; std::uint32_t want; } cases[] = {
        {"0U", 'A', 'A'},      {"0U", 0x7F, 0xFFFF},  {"0U", 0xC0, 0xFFFF}, {"0U", 0x0D, 0xFFFF},
        {"1E", 0x23, 0x00A3},  // pound sign
        {"1G", 0x5B, 0x00C4},  {"1G", 0x7E, 0x00DF},  // A umlaut, sharp s
        {"8U", 0xA1, 0x00C0},  {"8U", 0xFC, 0x25A0},  // A grave, black square
        {"19U", 0x80, 0x20AC}, {"19U", 0x81, 0xFFFF}, // euro; unassigned
        {"0N", 0xE9, 0x00E9},  {"0N", 0x85, 0xFFFF},  // e acute; C1 control
        {"10U", 0x80, 0x00C7}, {"10U", 0xDB, 0x2588}, // C cedilla, full block
        {"12U", 0xD5, 0x0131}, {"9N", 0xA4, 0x20AC},  // dotless i; euro
        {"2N", 0xA3, 0x0141},  {"5N", 0xFD, 0x0131},  // L stroke; dotless i
        {"10J", 0x27, 0x2019}, {"10J", 0xA0, 0xFFFF}, // right quote; no character
        {"19M", 0x61, 0x03B1}, {"19M", 0xF0, 0xFFFF}, // alpha; no character
        {"14L", 0x48, 0x2605}, {"14L", 0x8E, 0xFFFF}, // black star; no character
    };
    for (const auto& c : cases) {
        const pl_symbol_map_t* m = pl_find_built_in_symbol_map(symbol_set_value(c.id));
        ASSERT_NE(m, nullptr) << c.id;
        EXPECT_EQ(pl_map_symbol(m, c.code, true, false, false), c.want) << c.id << " " << c.code;
    }
}

TEST(pl_symbol_map, big_endian_readers) {
    const std::uint8_t b[] = {0x80, 0x01, 0xFF, 0xFE};
    const std::uint8_t m1[] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(pl_get_uint16(b), 0x8001u);
    EXPECT_EQ(pl_get_int16(b), -32767);
    EXPECT_EQ(pl_get_int16(b + 2), -2);
    EXPECT_EQ(pl_get_uint32(b), 0x8001FFFEu);
    EXPECT_EQ(pl_get_int32(m1), -2);
    EXPECT_EQ(pl_get_int32(b), static_cast<std::int32_t>(0x8001FFFEu));
}

}  // namespace
}  // namespace corvane
