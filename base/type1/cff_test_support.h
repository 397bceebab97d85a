// Test support: a small compact (CFF) font file made from named Type 2
// charstrings, local and global subroutines and the two Private widths, for
// loading in an independent reader.  Glyph names found among the standard
// strings get their standard string id (so that accented characters find
// their pieces through the standard encoding); the others are stored in
// the String INDEX.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/font/known_encodings.h"

namespace corvane::testing {

struct cff_builder {
    using bytes = std::vector<std::uint8_t>;
    std::string name = "TestCFF";
    std::vector<std::pair<std::string, bytes>> glyphs;   // the first is .notdef
    std::vector<bytes> subrs, gsubrs;
    int defaultWidthX = 0, nominalWidthX = 0;

    static void put16(bytes& b, std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    static bytes index(const std::vector<bytes>& items) {
        bytes b;
        put16(b, static_cast<std::uint32_t>(items.size()));
        if (items.empty()) return b;
        b.push_back(4);
        std::uint32_t off = 1;
        auto put32 = [&b](std::uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
        };
        put32(off);
        for (const bytes& i : items) put32(off += static_cast<std::uint32_t>(i.size()));
        for (const bytes& i : items) b.insert(b.end(), i.begin(), i.end());
        return b;
    }
    // A DICT integer in its 5-byte form (so offsets can be patched in place).
    static void dict_int(bytes& b, std::int32_t v) {
        b.push_back(29);
        const auto u = static_cast<std::uint32_t>(v);
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(u >> s));
    }
    // The standard string id of a name, or -1.
    static int standard_sid(const std::string& n) {
        for (int sid = 0; sid < 379; ++sid) {
            const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(sid), 10);
            kq_const_string_name str{nullptr, 0};
            if (g == kq_no_glyph || kq_c_glyph_name(g, &str) < 0) continue;
            if (str.size == n.size() && std::memcmp(str.data, n.data(), n.size()) == 0) return sid;
        }
        return -1;
    }

    bytes build() const {
        std::vector<bytes> strings;
        bytes charset{0};
        for (std::size_t i = 1; i < glyphs.size(); ++i) {
            int sid = standard_sid(glyphs[i].first);
            if (sid < 0) {
                sid = 391 + static_cast<int>(strings.size());
                strings.emplace_back(glyphs[i].first.begin(), glyphs[i].first.end());
            }
            put16(charset, static_cast<std::uint32_t>(sid));
        }
        std::vector<bytes> charstrings;
        for (const auto& g : glyphs) charstrings.push_back(g.second);
        const bytes cs_index = index(charstrings);
        const bytes local = index(subrs);

        bytes priv;
        dict_int(priv, defaultWidthX);
        priv.push_back(20);
        dict_int(priv, nominalWidthX);
        priv.push_back(21);
        const std::size_t subrs_at = priv.size();
        if (!subrs.empty()) {
            dict_int(priv, 0);
            priv.push_back(19);
        }

        // Top DICT with fixed-size offsets, patched below.
        auto top_dict = [&](std::int32_t charset_off, std::int32_t cs_off, std::int32_t priv_off) {
            bytes t;
            dict_int(t, charset_off);
            t.push_back(15);
            dict_int(t, cs_off);
            t.push_back(17);
            dict_int(t, static_cast<std::int32_t>(priv.size()));
            dict_int(t, priv_off);
            t.push_back(18);
            return t;
        };
        const bytes header{1, 0, 4, 4};
        const bytes name_index = index({bytes(name.begin(), name.end())});
        const std::size_t top_size = index({top_dict(0, 0, 0)}).size();
        const bytes string_index = index(strings);
        const bytes gsubr_index = index(gsubrs);
        const std::size_t charset_off = header.size() + name_index.size() + top_size + string_index.size() +
                                        gsubr_index.size();
        const std::size_t cs_off = charset_off + charset.size();
        const std::size_t priv_off = cs_off + cs_index.size();
        bytes p = priv;
        if (!subrs.empty()) {
            bytes off;
            dict_int(off, static_cast<std::int32_t>(priv.size()));
            std::memcpy(p.data() + subrs_at, off.data(), off.size());
        }
        bytes out = header;
        out.insert(out.end(), name_index.begin(), name_index.end());
        const bytes top = index({top_dict(static_cast<std::int32_t>(charset_off), static_cast<std::int32_t>(cs_off),
                                          static_cast<std::int32_t>(priv_off))});
        for (const bytes* part : std::initializer_list<const bytes*>{&top, &string_index, &gsubr_index, &charset, &cs_index, &p, &local})
            out.insert(out.end(), part->begin(), part->end());
        return out;
    }
};

}  // namespace corvane::testing
