// Fixtures of the PDL font tests: downloaded characters in their byte forms
// and fonts of each kind bound to library fonts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/font/font.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/truetype/type42.h"
#include "pl/pl_font.h"

namespace corvane::pl_font_testing {

using tt_testing::bytes;
using tt_testing::put16;
using tt_testing::put32;

// A PCL5 bitmap character: rows given as strings of '#' and '.'.
inline bytes pcl_bitmap_char(int left, int top, const std::vector<const char*>& rows, int escapement_qdots) {
    const int height = static_cast<int>(rows.size());
    const int width = height ? static_cast<int>(std::strlen(rows[0])) : 0;
    bytes b = {4, 0, 14, 1, 0, 0};
    put16(b, static_cast<std::uint16_t>(left));
    put16(b, static_cast<std::uint16_t>(top));
    put16(b, static_cast<std::uint16_t>(width));
    put16(b, static_cast<std::uint16_t>(height));
    put16(b, static_cast<std::uint16_t>(escapement_qdots));
    const int raster = (width + 7) / 8;
    for (const char* r : rows) {
        bytes row(static_cast<std::size_t>(raster), 0);
        for (int x = 0; x < width; ++x)
            if (r[x] == '#')
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// A PCL XL bitmap character (first byte 0).
inline bytes pxl_bitmap_char(int left, int top, const std::vector<const char*>& rows) {
    bytes pcl = pcl_bitmap_char(left, top, rows, 0);
    bytes b = {0, 0};
    b.insert(b.end(), pcl.begin() + 6, pcl.begin() + 14);
    b.insert(b.end(), pcl.begin() + 16, pcl.end());
    return b;
}

// A PCL XL TrueType character of class 0, 1 or 2 with its outline.
inline bytes pxl_tt_char(std::uint32_t glyph_index, const bytes& outline, int cls = 0, int lsb = 0, int advance = 0) {
    bytes b = {1, static_cast<std::uint8_t>(cls)};
    const std::uint32_t extra = cls == 0 ? 0 : cls == 1 ? 4 : 6;
    put16(b, 4 + extra + static_cast<std::uint32_t>(outline.size()));
    if (cls >= 1) {
        put16(b, static_cast<std::uint16_t>(lsb));
        put16(b, static_cast<std::uint32_t>(advance));
    }
    if (cls == 2)
        put16(b, 0);
    put16(b, glyph_index);
    b.insert(b.end(), outline.begin(), outline.end());
    return b;
}

// Stores `data` as a downloaded character (copied into the font's memory).
inline int add_char(pl_font_t* plfont, kq_glyph key, const bytes& data) {
    auto* p = static_cast<std::uint8_t*>(kq_alloc_bytes(plfont->memory, static_cast<std::uint32_t>(data.size()), "char"));
    std::memcpy(p, data.data(), data.size());
    return pl_font_add_glyph(plfont, key, p, static_cast<std::uint32_t>(data.size()));
}

// A bitmap font (fixed or proportional) with a glyph table, bound to a base font.
inline pl_font_t* make_bitmap_font(kq_memory_t* mem, kq_font_dir* dir, bool proportional) {
    pl_font_t* plfont = pl_alloc_font(mem, "bitmap font");
    plfont->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 64, "header"));
    std::memset(plfont->header, 0, 64);
    plfont->header[13] = proportional ? 1 : 0;
    plfont->header_size = 64;
    plfont->scaling_technology = plfst_bitmap;
    plfont->storage = 1;
    kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, dir, "bitmap font");
    pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
    pl_fill_in_bitmap_font(pfont, kq_next_ids(mem, 1));
    EXPECT_EQ(pl_font_alloc_glyph_table(plfont, 8, mem, "glyphs"), 0);
    return plfont;
}

// An Intellifont font with a glyph table.
inline pl_font_t* make_intelli_font(kq_memory_t* mem, kq_font_dir* dir) {
    pl_font_t* plfont = pl_alloc_font(mem, "intellifont");
    plfont->scaling_technology = plfst_Intellifont;
    kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, dir, "intellifont");
    pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
    pl_fill_in_intelli_font(pfont, kq_next_ids(mem, 1));
    EXPECT_EQ(pl_font_alloc_glyph_table(plfont, 8, mem, "glyphs"), 0);
    return plfont;
}

// An Intellifont contour character: each contour a list of (x, y) points
// (no auxiliary data, so the last point is dropped: repeat the first one).
inline bytes intelli_contour_char(const std::vector<std::vector<std::pair<int, int>>>& contours,
                                  const int box[4], int escapement) {
    bytes b = {0, 0, 0, 3};
    put16(b, 0);    // 4: size (filled below)
    put16(b, 12);   // 6: metrics at base + 12 = 16
    put16(b, 0);    // 8
    put16(b, 28);   // 10: contour table at base + 28 = 32
    b.resize(16, 0);
    for (int k = 0; k < 4; ++k)
        put16(b, static_cast<std::uint16_t>(box[k]));
    put16(b, 0);                                        // +8
    put16(b, 0);
    put16(b, static_cast<std::uint16_t>(escapement));   // +12
    put16(b, 0);
    // contour table at 32
    put16(b, static_cast<std::uint32_t>(contours.size()));
    const std::size_t entries = b.size();
    b.resize(entries + 8 * contours.size(), 0);
    for (std::size_t c = 0; c < contours.size(); ++c) {
        tt_testing::set16(b, entries + 8 * c, static_cast<std::uint32_t>(b.size() - 4));
        put16(b, static_cast<std::uint32_t>(contours[c].size()));
        put16(b, 0xffff);
        for (auto [x, y] : contours[c])
            put16(b, static_cast<std::uint32_t>(x));
        for (auto [x, y] : contours[c])
            put16(b, static_cast<std::uint32_t>(y));
    }
    tt_testing::set16(b, 4, static_cast<std::uint32_t>(b.size() - 6));
    return b;
}

inline std::vector<std::pair<int, int>> square(int x0, int y0, int x1, int y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
}

// An Intellifont compound character of components {code, dx, dy}.
inline bytes intelli_compound_char(int escapement, const std::vector<std::array<int, 3>>& parts) {
    bytes b = {0, 0, 0, 4};
    put16(b, static_cast<std::uint16_t>(escapement));
    b.push_back(static_cast<std::uint8_t>(parts.size()));
    b.push_back(0);
    for (const auto& p : parts) {
        put16(b, static_cast<std::uint32_t>(p[0]));
        put16(b, static_cast<std::uint16_t>(p[1]));
        put16(b, static_cast<std::uint16_t>(p[2]));
    }
    return b;
}

// The global tables of a downloaded TrueType font ("GT" data): head, hhea,
// hmtx, maxp, and a cmap when given; no glyf or loca (glyphs are downloaded).
inline bytes gt_tables(int num_glyphs, const bytes* cmap = nullptr) {
    tt_testing::font_builder fb;
    for (int i = 0; i < num_glyphs; ++i)
        fb.hmetrics.push_back({500 + 10 * i, 20});
    std::map<std::string, bytes> t;
    fb.build_tables(t);
    t.erase("glyf");
    t.erase("loca");
    tt_testing::set16(t["maxp"], 4, static_cast<std::uint32_t>(num_glyphs));
    if (cmap)
        t["cmap"] = *cmap;
    return tt_testing::font_builder::sfnt(t, 0);
}

// A downloaded TrueType font: a header holding the "GT" segment (and a "GC"
// segment when given) with 4-byte segment sizes, scanned, bound to a Type 42
// library font, with both character tables.
inline pl_font_t* make_downloaded_tt_font(kq_memory_t* mem, kq_font_dir* dir, const bytes& gt,
                                          const bytes* gc = nullptr) {
    bytes h(8, 0);
    h[4] = 1;
    auto seg = [&h](std::uint32_t id, const bytes& d) {
        put16(h, id);
        put32(h, static_cast<std::uint32_t>(d.size()));
        h.insert(h.end(), d.begin(), d.end());
    };
    seg(0x4754, gt);
    if (gc)
        seg(0x4743, *gc);
    put16(h, 0xffff);
    put32(h, 0);
    pl_font_t* plfont = pl_alloc_font(mem, "tt font");
    plfont->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(h.size()), "header"));
    std::memcpy(plfont->header, h.data(), h.size());
    plfont->header_size = static_cast<std::uint32_t>(h.size());
    plfont->is_xl_format = true;
    EXPECT_EQ(pl_font_scan_segments(mem, plfont, 4, 8, static_cast<std::int64_t>(h.size()), true,
                                    &pl_font_offset_errors_pxl), 0);
    auto* pfont = static_cast<kq_font_type42*>(
        kq_font_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "tt font"));
    pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
    EXPECT_EQ(pl_fill_in_tt_font(pfont, nullptr, kq_next_ids(mem, 1)), 0);
    EXPECT_EQ(pl_font_alloc_glyph_table(plfont, 8, mem, "glyphs"), 0);
    EXPECT_EQ(pl_tt_alloc_char_glyphs(plfont, 8, mem, "char glyphs"), 0);
    return plfont;
}

// A resident TrueType font over `file` (6 reserved bytes, then the file).
inline pl_font_t* make_resident_tt_font(kq_memory_t* mem, kq_font_dir* dir, const bytes& file) {
    pl_font_t* plfont = pl_alloc_font(mem, "tt font");
    plfont->header_size = static_cast<std::uint32_t>(file.size() + 6);
    plfont->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, plfont->header_size, "header"));
    std::memset(plfont->header, 0, 6);
    std::memcpy(plfont->header + 6, file.data(), file.size());
    plfont->scaling_technology = plfst_TrueType;
    plfont->font_type = 11;
    plfont->large_sizes = true;
    plfont->offsets.GT = 0;
    auto* pfont = static_cast<kq_font_type42*>(
        kq_font_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "tt font"));
    pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
    EXPECT_EQ(pl_fill_in_tt_font(pfont, plfont->header, kq_next_ids(mem, 1)), 0);
    return plfont;
}

// A TrueType glyph of one square contour with on-curve corners.
inline bytes square_glyph(int x0, int y0, int x1, int y1) {
    bytes g;
    put16(g, 1);
    for (int v : {x0, y0, x1, y1})
        put16(g, static_cast<std::uint16_t>(v));
    put16(g, 3);   // end point of the contour
    put16(g, 0);   // no instructions
    for (int i = 0; i < 4; ++i)
        g.push_back(0x01);
    for (int v : {x0, x1 - x0, 0, x0 - x1})
        put16(g, static_cast<std::uint16_t>(v));
    for (int v : {y0, 0, y1 - y0, 0})
        put16(g, static_cast<std::uint16_t>(v));
    return g;
}

}  // namespace corvane::pl_font_testing
