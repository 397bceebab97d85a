// A small TrueType writer for tests: tables from parts, 'loca' in either
// form, simple and composite glyph records, and collections, so that font
// tests need no third-party font file.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/truetype/type42.h"

namespace corvane::tt_testing {

using bytes = std::vector<std::uint8_t>;

inline void put16(bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
inline void set16(bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// A simple glyph: header (one contour, the box) and a few padding bytes.
inline bytes simple_glyph(int xmin, int ymin, int xmax, int ymax, int extra = 6) {
    bytes g;
    put16(g, 1);
    put16(g, static_cast<std::uint16_t>(xmin));
    put16(g, static_cast<std::uint16_t>(ymin));
    put16(g, static_cast<std::uint16_t>(xmax));
    put16(g, static_cast<std::uint16_t>(ymax));
    for (int i = 0; i < extra; ++i) g.push_back(0);
    while (g.size() % 2) g.push_back(0);
    return g;
}
// A composite glyph of the given components (flags per component; the
// more-components flag is set on all but the last).
inline bytes composite_glyph(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& comps) {
    bytes g;
    put16(g, 0xffff);
    for (int i = 0; i < 4; ++i) put16(g, 0);
    for (std::size_t i = 0; i < comps.size(); ++i) {
        std::uint32_t flags = comps[i].second | 0x0002;
        if (i + 1 < comps.size()) flags |= 0x0020;
        put16(g, flags);
        put16(g, comps[i].first);
        g.push_back(0);
        g.push_back(0);
    }
    return g;
}

struct font_builder {
    std::map<std::string, bytes> tables;   // extra or replaced tables
    std::vector<bytes> glyphs;
    std::vector<std::pair<int, int>> hmetrics;   // advance, lsb (long entries)
    std::vector<int> short_lsbs;                 // after the long entries
    int units_per_em = 1000;
    int loca_format = 0;
    int num_glyphs = -1;                          // maxp value; -1: glyph count
    int head_box[4] = {-100, -200, 900, 800};
    std::vector<std::uint32_t> loca_override;     // raw offsets, when set

    bytes build_tables(std::map<std::string, bytes>& out) const {
        bytes glyf, loca;
        std::vector<std::uint32_t> offs;
        for (const bytes& g : glyphs) {
            offs.push_back(static_cast<std::uint32_t>(glyf.size()));
            glyf.insert(glyf.end(), g.begin(), g.end());
        }
        offs.push_back(static_cast<std::uint32_t>(glyf.size()));
        if (!loca_override.empty()) offs = loca_override;
        for (std::uint32_t o : offs) {
            if (loca_format) put32(loca, o);
            else put16(loca, o / 2);
        }
        bytes head(54, 0);
        set16(head, 0, 1);
        set16(head, 18, static_cast<std::uint32_t>(units_per_em));
        for (int k = 0; k < 4; ++k) set16(head, 36 + 2 * k, static_cast<std::uint16_t>(head_box[k]));
        set16(head, 50, static_cast<std::uint32_t>(loca_format));
        bytes hhea(36, 0);
        set16(hhea, 34, static_cast<std::uint32_t>(hmetrics.size()));
        bytes hmtx;
        for (auto [a, l] : hmetrics) {
            put16(hmtx, static_cast<std::uint16_t>(a));
            put16(hmtx, static_cast<std::uint16_t>(l));
        }
        for (int l : short_lsbs) put16(hmtx, static_cast<std::uint16_t>(l));
        // Version 1.0 (the form glyph outlines need): the glyph count, then
        // limits large enough for the small glyphs written here.
        bytes maxp(32, 0);
        set16(maxp, 0, 1);
        set16(maxp, 4, static_cast<std::uint32_t>(num_glyphs >= 0 ? num_glyphs : static_cast<int>(glyphs.size())));
        const std::uint32_t limits[13] = {64, 8, 64, 8, 2, 4, 16, 16, 4, 64, 256, 4, 2};
        for (int k = 0; k < 13; ++k) set16(maxp, 6 + 2 * static_cast<std::size_t>(k), limits[k]);
        out["glyf"] = glyf;
        out["loca"] = loca;
        out["head"] = head;
        out["hhea"] = hhea;
        out["hmtx"] = hmtx;
        out["maxp"] = maxp;
        for (auto& [k, v] : tables) out[k] = v;
        return {};
    }
    // The font at `base` within a file (offsets are absolute).
    static bytes sfnt(const std::map<std::string, bytes>& t, std::uint32_t base) {
        bytes f;
        put32(f, 0x00010000);
        put16(f, static_cast<std::uint32_t>(t.size()));
        put16(f, 0);
        put16(f, 0);
        put16(f, 0);
        std::uint32_t off = base + 12 + 16 * static_cast<std::uint32_t>(t.size());
        bytes data;
        for (auto& [tag, v] : t) {
            std::string tg = tag;
            tg.resize(4, ' ');
            f.insert(f.end(), tg.begin(), tg.end());
            put32(f, 0);
            put32(f, off + static_cast<std::uint32_t>(data.size()));
            put32(f, static_cast<std::uint32_t>(v.size()));
            data.insert(data.end(), v.begin(), v.end());
            while (data.size() % 4) data.push_back(0);
        }
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
    bytes build() const {
        std::map<std::string, bytes> t;
        build_tables(t);
        return sfnt(t, 0);
    }
    // A collection holding this font `count` times.
    bytes collection(int count, std::uint32_t version = 0x00010000) const {
        std::map<std::string, bytes> t;
        build_tables(t);
        bytes c;
        c.insert(c.end(), {'t', 't', 'c', 'f'});
        put32(c, version);
        put32(c, static_cast<std::uint32_t>(count));
        const std::uint32_t header = 12 + 4 * static_cast<std::uint32_t>(count);
        std::vector<bytes> fonts;
        std::uint32_t at = header;
        for (int i = 0; i < count; ++i) {
            put32(c, at);
            fonts.push_back(sfnt(t, at));
            at += static_cast<std::uint32_t>(fonts.back().size());
        }
        for (auto& fo : fonts) c.insert(c.end(), fo.begin(), fo.end());
        return c;
    }
};

// A Type 42 font over bytes held by the test (proc_data points at them).
inline int bytes_string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length,
                             const std::uint8_t** pdata) {
    const auto* b = static_cast<const bytes*>(f->proc_data);
    if (offset > b->size() || length > b->size() - offset) return kq_error_rangecheck;
    *pdata = b->data() + offset;
    return 0;
}

}  // namespace corvane::tt_testing
