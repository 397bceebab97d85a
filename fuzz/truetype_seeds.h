// Seeds of the TrueType targets: small synthetic fonts made by the test
// font builder (simple and composite glyphs, control values, font and
// control-value programs, glyph programs), small fonts cut from the
// resident fonts (every kind of glyph they hold, with their programs), and
// generated composite chains (doubling chains, cycles, deep chains of
// components that give their glyph its metrics).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/truetype/ttf_test_support.h"

namespace corvane::fuzz {

// ---- Reading and cutting fonts ---------------------------------------------------------

using font_bytes = std::vector<std::uint8_t>;

struct sfnt_view {
    const font_bytes* f = nullptr;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> tables;   // tag -> offset, length
    std::uint32_t u16(std::size_t at) const { return at + 2 <= f->size() ? ((*f)[at] << 8) | (*f)[at + 1] : 0; }
    std::uint32_t u32(std::size_t at) const { return (u16(at) << 16) | u16(at + 2); }
    bool read(const font_bytes& bytes) {
        f = &bytes;
        if (bytes.size() < 12) return false;
        const std::uint32_t n = u16(4);
        for (std::uint32_t i = 0; i < n; i++) {
            const std::size_t rec = 12 + 16 * i;
            if (rec + 16 > bytes.size()) return false;
            const std::string tag(bytes.begin() + static_cast<long>(rec), bytes.begin() + static_cast<long>(rec) + 4);
            const std::uint32_t off = u32(rec + 8), len = u32(rec + 12);
            if (std::uint64_t{off} + len > bytes.size()) return false;
            tables[tag] = {off, len};
        }
        return tables.count("glyf") && tables.count("loca") && tables.count("head") && tables.count("maxp") &&
               tables.count("hhea") && tables.count("hmtx");
    }
    font_bytes table(const std::string& tag) const {
        auto t = tables.find(tag);
        if (t == tables.end()) return {};
        return font_bytes(f->begin() + t->second.first, f->begin() + t->second.first + t->second.second);
    }
    std::uint32_t glyph_count() const { return u16(tables.at("maxp").first + 4); }
    font_bytes glyph(std::uint32_t gi) const {
        const bool long_loca = u16(tables.at("head").first + 50) != 0;
        const std::uint32_t loca = tables.at("loca").first, glyf = tables.at("glyf").first;
        const std::uint32_t glyf_len = tables.at("glyf").second;
        const std::uint32_t a = long_loca ? u32(loca + 4 * gi) : 2 * u16(loca + 2 * gi);
        const std::uint32_t b = long_loca ? u32(loca + 4 * gi + 4) : 2 * u16(loca + 2 * gi + 2);
        if (b <= a || b > glyf_len) return {};
        return font_bytes(f->begin() + glyf + a, f->begin() + glyf + b);
    }
    std::pair<int, int> metrics(std::uint32_t gi) const {
        const std::uint32_t n = u16(tables.at("hhea").first + 34), hmtx = tables.at("hmtx").first;
        if (n == 0) return {0, 0};
        const std::uint32_t adv = u16(hmtx + 4 * std::min(gi, n - 1));
        const std::uint32_t lsb = gi < n ? u16(hmtx + 4 * gi + 2) : u16(hmtx + 4 * n + 2 * (gi - n));
        return {static_cast<int>(adv), static_cast<std::int16_t>(lsb)};
    }
};

// The components of a composite glyph: (flags offset in the glyph, glyph index).
inline std::vector<std::pair<std::size_t, std::uint32_t>> components_of(const font_bytes& g) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    if (g.size() < 10 || g[0] != 0xFF || g[1] != 0xFF) return out;
    std::size_t p = 10;
    for (;;) {
        if (p + 4 > g.size()) break;
        const unsigned flags = (g[p] << 8) | g[p + 1];
        out.push_back({p, static_cast<std::uint32_t>((g[p + 2] << 8) | g[p + 3])});
        p += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (!(flags & 0x20)) break;
    }
    return out;
}

// A font of the glyphs `wanted` of a larger one and the components they use,
// renumbered in that order (glyph 0 first); metrics, 'maxp' and the glyph
// tables are rebuilt, and the programs and control values kept when
// `programs` is set and they fit.
inline font_bytes cut_font(const sfnt_view& v, std::vector<std::uint32_t> wanted, bool programs) {
    std::vector<std::uint32_t> order;
    std::map<std::uint32_t, std::uint32_t> index;
    wanted.insert(wanted.begin(), 0);
    for (std::size_t i = 0; i < wanted.size(); i++) {
        const std::uint32_t gi = wanted[i];
        if (gi >= v.glyph_count() || index.count(gi)) continue;
        index[gi] = static_cast<std::uint32_t>(order.size());
        order.push_back(gi);
        for (auto [at, c] : components_of(v.glyph(gi))) wanted.push_back(c);
    }
    std::map<std::string, ttf_testing::byte_writer> t;
    auto& glyf = t["glyf"];
    auto& loca = t["loca"];
    auto& hmtx = t["hmtx"];
    for (std::uint32_t gi : order) {
        font_bytes g = v.glyph(gi);
        for (auto [at, c] : components_of(g)) {
            const std::uint32_t to = index.count(c) ? index[c] : 0;
            g[at + 2] = static_cast<std::uint8_t>(to >> 8);
            g[at + 3] = static_cast<std::uint8_t>(to);
        }
        loca.u32(static_cast<std::uint32_t>(glyf.b.size()));
        glyf.bytes(g);
        while (glyf.b.size() & 3) glyf.u8(0);
        const auto [adv, lsb] = v.metrics(gi);
        hmtx.u16(static_cast<unsigned>(adv));
        hmtx.s16(lsb);
    }
    loca.u32(static_cast<std::uint32_t>(glyf.b.size()));
    font_bytes head = v.table("head"), hhea = v.table("hhea"), maxp = v.table("maxp");
    if (head.size() < 54 || hhea.size() < 36 || maxp.size() < 6) return {};
    head[50] = 0, head[51] = 1;   // long 'loca'
    hhea[34] = static_cast<std::uint8_t>(order.size() >> 8), hhea[35] = static_cast<std::uint8_t>(order.size());
    maxp[4] = static_cast<std::uint8_t>(order.size() >> 8), maxp[5] = static_cast<std::uint8_t>(order.size());
    t["head"].bytes(head);
    t["hhea"].bytes(hhea);
    t["maxp"].bytes(maxp);
    if (programs)
        for (const char* tag : {"cvt ", "fpgm", "prep"}) {
            const font_bytes p = v.table(tag);
            if (!p.empty() && p.size() < 12000) t[tag].bytes(p);
        }
    std::map<std::string, tt_testing::bytes> tables;
    for (auto& [tag, w] : t) tables[tag] = w.b;
    return tt_testing::font_builder::sfnt(tables, 0);
}

// A few glyphs of every kind a font holds: composites whose component gives
// the glyph its metrics, with instructions, with scales, with point
// matching, nested composites; simple glyphs with and without instructions;
// empty glyphs.  At most `per_kind` of each.
inline std::vector<std::uint32_t> glyphs_of_every_kind(const sfnt_view& v, int per_kind) {
    std::map<int, int> taken;
    std::vector<std::uint32_t> out;
    const std::uint32_t n = v.glyph_count();
    for (std::uint32_t gi = 1; gi < n; gi++) {
        const font_bytes g = v.glyph(gi);
        std::vector<int> kinds;
        if (g.empty()) {
            kinds.push_back(0);
        } else if (g.size() >= 10 && g[0] == 0xFF && g[1] == 0xFF) {
            unsigned flags = 0;
            bool nested = false;
            for (auto [at, c] : components_of(g)) {
                flags |= (g[at] << 8) | g[at + 1];
                const font_bytes cg = v.glyph(c);
                nested |= cg.size() >= 2 && cg[0] == 0xFF && cg[1] == 0xFF;
            }
            if (flags & 0x0200) kinds.push_back(1);
            if (flags & 0x0100) kinds.push_back(2);
            if (flags & 0x00C8) kinds.push_back(3);
            if (!(flags & 0x0002)) kinds.push_back(4);
            if (nested) kinds.push_back(5);
            if (kinds.empty()) kinds.push_back(6);
        } else if (g.size() >= 12) {
            const std::uint32_t contours = (g[0] << 8) | g[1];
            const std::size_t ins_at = 10 + 2 * contours;
            const bool hinted = ins_at + 2 <= g.size() && ((g[ins_at] << 8) | g[ins_at + 1]) != 0;
            kinds.push_back(hinted ? 7 : 8);
        }
        bool want = false;
        for (int k : kinds)
            if (taken[k] < per_kind) {
                taken[k]++;
                want = true;
            }
        if (want) out.push_back(gi);
    }
    return out;
}

// A composite glyph of the components (glyph, flags); offsets 0, the more
// components flag set on all but the last.
inline font_bytes composite_of(const std::vector<std::pair<int, unsigned>>& comps) {
    ttf_testing::byte_writer w;
    w.s16(-1);
    for (int v : {0, 0, 500, 700}) w.s16(v);
    for (std::size_t i = 0; i < comps.size(); i++) {
        w.u16((comps[i].second | 0x0002) | (i + 1 < comps.size() ? 0x0020 : 0));
        w.u16(static_cast<unsigned>(comps[i].first));
        w.u8(0), w.u8(0);
    }
    return w.b;
}

// Fonts of composite chains and cycles, each with one good glyph (1) first.
inline std::vector<std::pair<std::string, font_bytes>> composite_chain_fonts() {
    using namespace corvane::ttf_testing;
    std::vector<std::pair<std::string, font_bytes>> out;
    auto base = [] {
        synth_font sf;
        sf.glyphs.push_back({});
        sf.glyphs.push_back(simple_glyph({{{50, 0, true}, {50, 700, true}, {450, 700, true}, {450, 0, true}}}));
        sf.maxComponentElements = 64;
        return sf;
    };
    {
        // Glyph k made of glyph k + 1 twice, down to an empty glyph: 2^18
        // loads from the first (the outliner stops at 4,096).
        synth_font sf = base();
        const int first = static_cast<int>(sf.glyphs.size()), depth = 17;
        for (int k = 0; k < depth; k++) sf.glyphs.push_back(composite_of({{first + k + 1, 0}, {first + k + 1, 0}}));
        sf.glyphs.push_back({});
        out.push_back({"chain-doubling", sf.build()});
    }
    {
        // A glyph that is its own component, with and without its metrics.
        synth_font sf = base();
        sf.glyphs.push_back(composite_of({{1, 0}, {2, 0}}));
        sf.glyphs.push_back(composite_of({{3, 0x0200}}));
        out.push_back({"self-cycles", sf.build()});
    }
    {
        // 2 -> 3 -> 2 through components that give their glyph its metrics.
        synth_font sf = base();
        sf.glyphs.push_back(composite_of({{1, 0}, {3, 0x0200}}));
        sf.glyphs.push_back(composite_of({{2, 0x0200}, {1, 0}}));
        out.push_back({"metrics-cycle", sf.build()});
    }
    {
        // Forty composites, each the next one's metrics, down to glyph 1.
        synth_font sf = base();
        const int first = static_cast<int>(sf.glyphs.size()), depth = 40;
        for (int k = 0; k < depth; k++)
            sf.glyphs.push_back(composite_of({{k + 1 < depth ? first + k + 1 : 1, 0x0200}}));
        out.push_back({"metrics-chain", sf.build()});
    }
    return out;
}

// Small fonts cut from the resident fonts (`read` gives a font file's
// bytes by its name in the read-only file system, empty when absent).
template <class Read>
std::vector<std::pair<std::string, font_bytes>> resident_cut_fonts(Read read) {
    static const char* const files[] = {
        "LiberationSans",      "LiberationSans-Bold",      "LiberationSans-Italic",     "LiberationSans-BoldItalic",
        "LiberationSerif",     "LiberationSerif-Bold",     "LiberationSerif-Italic",    "LiberationSerif-BoldItalic",
        "LiberationMono",      "LiberationMono-Bold",      "LiberationMono-Italic",     "LiberationMono-BoldItalic",
        "LiberationSansNarrow", "LiberationSansNarrow-Bold", "LiberationSansNarrow-Italic",
        "LiberationSansNarrow-BoldItalic", "DejaVuSans"};
    std::vector<std::pair<std::string, font_bytes>> out;
    for (const char* name : files) {
        const font_bytes file = read(std::string("ttfonts/") + name + ".ttf");
        sfnt_view v;
        if (file.empty() || !v.read(file)) continue;
        const std::vector<std::uint32_t> glyphs = glyphs_of_every_kind(v, 2);
        // With the font's programs, and (a second, smaller seed) without.
        font_bytes cut = cut_font(v, glyphs, true);
        if (!cut.empty() && cut.size() < 60000) out.push_back({std::string("resident-") + name, cut});
        font_bytes plain = cut_font(v, std::vector<std::uint32_t>(glyphs.begin(), glyphs.begin() + std::min<std::size_t>(glyphs.size(), 8)), false);
        if (!plain.empty()) out.push_back({std::string("resident-") + name + "-unhinted", plain});
    }
    return out;
}

// The global tables of a font (all but 'glyf' and 'loca'), as a download's
// "GT" segment carries them, and its glyphs.
inline font_bytes global_tables_of(const font_bytes& font) {
    sfnt_view v;
    if (!v.read(font)) return {};
    std::map<std::string, tt_testing::bytes> tables;
    for (auto& [tag, at] : v.tables)
        if (tag != "glyf" && tag != "loca") tables[tag] = v.table(tag);
    return tt_testing::font_builder::sfnt(tables, 0);
}
inline std::vector<font_bytes> glyphs_of(const font_bytes& font) {
    sfnt_view v;
    std::vector<font_bytes> out;
    if (!v.read(font)) return out;
    for (std::uint32_t gi = 0; gi < v.glyph_count(); gi++) out.push_back(v.glyph(gi));
    return out;
}

// The seeds of the TrueType targets.  `fonts` are the cut resident fonts
// and the composite chains, written to every font target.
template <class Write>
void truetype_seeds(Write write_seed, const std::vector<std::pair<std::string, font_bytes>>& fonts) {
    using namespace corvane::ttf_testing;
    for (const auto& [name, font] : fonts) write_seed("truetype", name, font);
    auto square = [](int x0, int y0, int x1, int y1) {
        return std::vector<synth_point>{{x0, y0, true}, {x0, y1, true}, {x1, y1, true}, {x1, y0, true}};
    };
    synth_font plain;
    plain.glyphs.push_back(simple_glyph({square(50, 0, 450, 700), {{100, 100, false}, {100, 300, true}, {300, 300, false}}}));
    plain.glyphs.push_back(simple_glyph({{{0, 0, false}, {0, 400, false}, {400, 400, false}, {400, 0, false}}}));
    plain.glyphs.push_back(composite_glyph({{0, 0, 0, true}, {1, 500, 0, true, 0.5}, {1, 0, 0, false}}, 0, 0, 700, 700));
    plain.glyphs.push_back({});
    write_seed("truetype", "plain", plain.build());

    synth_font hinted = plain;
    hinted.cvt = {0, 700, 400, 60, -20};
    // fpgm: FDEF 0 { MDAP[1] } ENDF; prep: SVTCA[x], push 70, SCVTCI, push 1 2, WCVTP.
    hinted.fpgm = {0xB0, 0x00, 0x2C, 0x2F, 0x2D};
    hinted.prep = {0x01, 0xB0, 70, 0x1D, 0xB1, 0x01, 0x80, 0x44};
    // Glyph programs: push 0, CALL; SVTCA y, push 1 1, MIRP; IUP x and y.
    hinted.glyphs[0] = simple_glyph({square(50, 0, 450, 700)}, {0xB0, 0x00, 0x2B, 0x00, 0xB1, 0x02, 0x01, 0xE0, 0x30, 0x31});
    hinted.glyphs[2] = composite_glyph({{0, 0, 0, true}, {1, 500, 0, true}}, 0, 0, 700, 700, {0xB0, 0x03, 0x2E, 0x30, 0x31});
    write_seed("truetype", "hinted", hinted.build());

    // Programs: shape bytes, control values, stack values, points, then
    // font, control-value and glyph programs.
    auto programs = [&](const std::string& name, std::vector<std::uint8_t> fpgm, std::vector<std::uint8_t> prep,
                        std::vector<std::uint8_t> glyph, const std::vector<std::uint8_t>& cvt) {
        byte_writer w;
        const unsigned ncvt = static_cast<unsigned>(std::min<std::size_t>(cvt.size() / 2, 1023));
        w.u8(4), w.u8(fpgm.size() > 100 ? 40 : 4), w.u16(ncvt), w.u8(fpgm.size() > 100 ? 64 : 8);
        w.u16(fpgm.size() > 100 ? 800 : 64), w.u8(12), w.u8(0), w.u8(2);
        w.bytes(std::vector<std::uint8_t>(cvt.begin(), cvt.begin() + 2 * ncvt));   // control values
        for (int v : {1, 2}) w.s16(v);            // stack values
        for (int v : {0, 0, 400, 1, 400, 801, 1, 800}) w.s16(v);   // four points
        for (auto* p : {&fpgm, &prep, &glyph}) {
            w.u16(static_cast<unsigned>(p->size()));
            w.bytes(*p);
        }
        write_seed("truetype_programs", name, w.b);
    };
    const std::vector<std::uint8_t> small_cvt = {2, 128, 5, 0, 0, 64};   // 640, 1280, 64
    programs("empty", {}, {}, {}, small_cvt);
    programs("functions", {0xB0, 0x00, 0x2C, 0xB0, 0x01, 0x2E, 0x2D},
             {0xB0, 0x44, 0x1D, 0xB1, 0x01, 0x80, 0x44},
             {0xB0, 0x00, 0x2B, 0x00, 0xB2, 0x02, 0x01, 0x00, 0xE4, 0x01, 0x30, 0x31}, small_cvt);
    programs("moves", {}, {0x4B, 0xB0, 0x0C, 0x54, 0x58, 0xB0, 0x38, 0x76, 0x59},
             {0x01, 0xB1, 0x00, 0x02, 0x11, 0x12, 0xB0, 0x03, 0x39, 0xB0, 0x01, 0xC4, 0xB1, 0x01, 0x02,
              0x27, 0xB3, 0x01, 0x00, 0x02, 0x03, 0x0F, 0x31, 0x30}, small_cvt);
    programs("loops", {0xB0, 0x00, 0x2C, 0xB0, 0x01, 0x2D}, {0xB1, 0x05, 0x00, 0x2A},
             {0xB0, 0x03, 0x17, 0xB3, 0x00, 0x01, 0x02, 0x03, 0x00, 0x32, 0xB8, 0xFF, 0xFD, 0x1C}, small_cvt);
    programs("diagonal", {}, {}, {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0B, 0xB0, 0x01, 0x2F, 0xB9, 0x2D, 0x41, 0x2D,
                                  0x41, 0x0A, 0xB0, 0x01, 0x2F}, small_cvt);
    // The resident fonts' own programs: font program, control-value
    // program and each hinted glyph's program.
    for (const auto& [name, font] : fonts) {
        sfnt_view v;
        if (!v.read(font) || !v.tables.count("fpgm")) continue;
        const font_bytes fpgm = v.table("fpgm"), prep = v.table("prep");
        int k = 0;
        for (std::uint32_t gi = 0; gi < v.glyph_count() && k < 3; gi++) {
            const font_bytes g = v.glyph(gi);
            if (g.size() < 12 || g[0] == 0xFF) continue;
            const std::size_t at = 10 + 2 * ((g[0] << 8) | g[1]);
            if (at + 2 > g.size()) continue;
            const std::size_t len = (g[at] << 8) | g[at + 1];
            if (len == 0 || at + 2 + len > g.size()) continue;
            programs(name + "-glyph" + std::to_string(gi), fpgm, prep,
                     std::vector<std::uint8_t>(g.begin() + static_cast<long>(at) + 2,
                                               g.begin() + static_cast<long>(at + 2 + len)),
                     v.table("cvt "));
            k++;
        }
    }
}

}  // namespace corvane::fuzz
