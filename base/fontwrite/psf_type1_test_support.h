// Fixtures of the Type 1 writer and conversion tests: a Type 1 font record
// over test-held charstrings (base/type1/t1_interp_test_support.h) given the
// font procedures a writer walks (names, encoding, enumeration, glyph
// information, FontInfo), a set of glyphs that exercises every charstring
// feature, and a writer into memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/font/known_encodings.h"
#include "base/stream/stream.h"
#include "base/type1/t1_interp_test_support.h"

namespace corvane::testing {

// Presents a Type 1 font held in test memory through the procedures a writer calls, and captures
// what the writer emits. The static procedures receive just the font, so they get back to the
// fixture through client_data and answer from its vectors and strings. Glyph and subroutine
// numbers are positions in those containers, which makes the order of adding them part of the
// font's definition. A test fills the font, sets any encoding or name strings it needs, then
// passes a writer callable to write_to_memory.
class psf_type1_font_fixture : public type1_font_fixture {
protected:
    void SetUp() override {
        // Runs first so that the assignments after it win over whatever the base puts in the same
        // fields.
        type1_font_fixture::SetUp();
        font->procs.font_info = font_info_proc;
        font->procs.encode_char = encode_char_proc;
        font->procs.enumerate_glyph = enumerate_glyph_proc;
        font->procs.glyph_info = kq_type1_glyph_info;
        font->procs.glyph_outline = kq_type1_glyph_outline;
        font->procs.glyph_name = glyph_name_proc;
        font->data.procs.subr_data = subrs_proc;
        font->encoding_index = 0;
        font->FontBBox = {{-100, -300}, {2200, 1000}};
        font->PaintType = 0;
    }
    // The cast is unchecked: client_data has to hold the address of this fixture, or the
    // procedures would read an unrelated object.
    static psf_type1_font_fixture* me(kq_font* f) { return static_cast<psf_type1_font_fixture*>(f->client_data); }

    // Plain charstrings as written, kept beside the font's (encrypted) ones.
    std::vector<std::pair<std::string, cs_bytes>> plain_glyphs;
    std::vector<cs_bytes> plain_subrs;
    // A custom encoding (code -> glyph name); empty: the known encoding of
    // the font's encoding index.
    std::map<int, std::string> custom_encoding;
    std::string full_name, family_name, copyright;

    // Stores the same bytes twice, so a test can compare what comes back from a written font with
    // the plain form. Going straight to add_glyph would leave plain_glyphs without the entry.
    void glyph(const std::string& name, const cs_asm& a) {
        plain_glyphs.emplace_back(name, a.b);
        add_glyph(name, a.b);
    }
    void subr(const cs_asm& a) {
        plain_subrs.push_back(a.b);
        add_subr(a.b);
    }
    // Searches linearly, so with a duplicated name the first entry wins. An absent name gives
    // kq_no_glyph, which encode_char_proc passes on as its own answer.
    kq_glyph glyph_of(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return kq_no_glyph;
    }

    // Past the last subroutine: rangecheck, as fonts answer it.
    static int subrs_proc(kq_font_type1* f, int index, bool global, kq_glyph_data_t* pgd) {
        psf_type1_font_fixture* t = me(f);
        const std::vector<cs_bytes>& v = global ? t->gsubrs : t->subrs;
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned value. With the seven subroutines of build_test_font, 0 to 6 pass and 7 is
        // refused.
        if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return kq_error_rangecheck;
        kq_glyph_data_from_string(pgd, v[index].data(), static_cast<std::uint32_t>(v[index].size()), nullptr);
        return 0;
    }
    static int glyph_name_proc(kq_font* f, kq_glyph glyph, kq_const_string_name* pstr) {
        psf_type1_font_fixture* t = me(f);
        if (glyph >= t->names.size()) return kq_error_rangecheck;
        // Lends a pointer into names instead of a copy, so the result holds only while that entry
        // stays in place; adding glyphs may move it.
        pstr->data = reinterpret_cast<const std::uint8_t*>(t->names[glyph].data());
        pstr->size = static_cast<std::uint32_t>(t->names[glyph].size());
        return 0;
    }
    static int enumerate_glyph_proc(kq_font* f, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
        psf_type1_font_fixture* t = me(f);
        // The end is signalled by *pindex going back to 0, not by the return code, and *pglyph is
        // left untouched then. With three glyphs the calls leave 1, 2, 3 and then 0.
        if (*pindex < 0 || static_cast<std::size_t>(*pindex) >= t->names.size()) {
            *pindex = 0;
            return 0;
        }
        *pglyph = static_cast<kq_glyph>(*pindex);
        ++*pindex;
        return 0;
    }
    static kq_glyph encode_char_proc(kq_font* f, kq_char chr, kq_glyph_space_t) {
        psf_type1_font_fixture* t = me(f);
        std::string name;
        if (!t->custom_encoding.empty()) {
            const auto it = t->custom_encoding.find(static_cast<int>(chr));
            // A custom encoding replaces the known one entirely: a code it lacks has no glyph,
            // with no fallback.
            if (it == t->custom_encoding.end()) return kq_no_glyph;
            name = it->second;
        } else {
            // The known encoding answers with a glyph number of its own numbering, not an index
            // into names, so it is turned into a name and looked up again in this font.
            const kq_glyph known = kq_c_known_encode(chr, static_cast<kq_font_base*>(f)->encoding_index);
            kq_const_string_name str{nullptr, 0};
            if (known == kq_no_glyph || kq_c_glyph_name(known, &str) < 0) return kq_no_glyph;
            name.assign(reinterpret_cast<const char*>(str.data), str.size);
        }
        return t->glyph_of(name);
    }
    static int font_info_proc(kq_font* f, const kq_point*, int members, kq_font_info_t* info) {
        psf_type1_font_fixture* t = me(f);
        info->members = 0;
        const auto put = [&](int bit, const std::string& value, kq_const_string_name* out) {
            if (!(members & bit) || value.empty()) return;
            out->data = reinterpret_cast<const std::uint8_t*>(value.data());
            out->size = static_cast<std::uint32_t>(value.size());
            info->members |= bit;
        };
        put(FONT_INFO_COPYRIGHT, t->copyright, &info->Copyright);
        put(FONT_INFO_FAMILY_NAME, t->family_name, &info->FamilyName);
        put(FONT_INFO_FULL_NAME, t->full_name, &info->FullName);
        return 0;
    }

    // The font of the tests: lines, curves, moves of every kind, nested
    // subroutines, flex, hint replacement, stem triples, dot sections, div,
    // sbw and accented characters.
    void build_test_font() {
        // Charstrings call these by number, so they must be added in this order to a font that has
        // no subroutines yet. This one passes three operands to othersubr 0, then pops the end
        // point back for setcurrentpoint.
        subr(cs_asm().n(3).n(0).esc(16).esc(17).esc(17).esc(33).op(11));   // 0: flex end
        subr(cs_asm().n(0).n(1).esc(16).op(11));                          // 1: flex start
        subr(cs_asm().n(0).n(2).esc(16).op(11));                          // 2: flex point
        // Only returns: it is the harmless choice for an interpreter that does not replace hints
        // (see glyph E).
        subr(cs_asm().op(11));                                            // 3
        subr(cs_asm().n(40).n(60).op(1).n(300).n(50).op(3).op(11));       // 4: new hints
        subr(cs_asm().rlineto(100, 0).rlineto(0, 100).op(11));            // 5: two lines
        subr(cs_asm().callsubr(5).rlineto(-50, 50).op(11));               // 6: nested

        glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
        glyph("space", cs_asm().hsbw(0, 250).endchar());
        glyph("A", cs_asm().hsbw(20, 600).rmoveto(0, 0).rlineto(280, 700).rlineto(280, -700).closepath()
                       .rmoveto(180, 200).rlineto(100, 250).rlineto(100, -250).closepath().endchar());
        glyph("acute", cs_asm().hsbw(60, 300).rmoveto(0, 550).rlineto(120, 150).rrcurveto(20, 10, 30, -10, 10, -30)
                           .closepath().endchar());
        // seac operands: accent side bearing 60, offset 200, 100, then the standard codes of A
        // (65) and acute (194). The 60 matches acute's own hsbw, so the accent is shifted by 20 +
        // 200 - 60 = 160 across and 100 up. It ends the glyph, so no endchar follows.
        glyph("Aacute", cs_asm().hsbw(20, 600).n(60).n(200).n(100).n(65).n(194).esc(6));
        glyph("grave", cs_asm().hsbw(40, 300).rmoveto(10, 560).rlineto(100, 140).rlineto(60, -20).closepath()
                           .endchar());
        glyph("Agrave", cs_asm().hsbw(20, 600).n(10).n(150).n(120).n(65).n(193).esc(6));
        glyph("B", cs_asm().hsbw(50, 620).n(0).n(50).op(1).n(650).n(50).op(1).n(0).n(80).op(3).rmoveto(0, 0)
                       .hlineto(300).n(150).n(0).n(120).n(150).op(31).n(150).n(-120).n(0).n(-150).op(30)
                       .hlineto(-300).closepath().endchar());
        glyph("C", cs_asm().hsbw(40, 640).rmoveto(300, 0).rrcurveto(150, 0, 250, 100, 250, 350)
                       .rrcurveto(0, 250, -100, 350, -250, 350).rrcurveto(-150, 0, -300, -100, -300, -350)
                       .rrcurveto(0, -250, 150, -350, 300, -350).closepath().endchar());
        // The triples are position and width pairs with even spacing: 0, 330, 660 for hstem3 and
        // 0, 250, 500 for vstem3. The two dotsection operators bracket the outline.
        glyph("D", cs_asm().hsbw(30, 660).n(0).n(40).n(330).n(40).n(660).n(40).esc(2).n(0).n(60).n(250).n(60)
                       .n(500).n(60).esc(1).esc(0).rmoveto(0, 0).hlineto(560).vlineto(700).hlineto(-560)
                       .closepath().esc(0).endchar());
        // Hint replacement happens mid-path: 4 is passed to othersubr 3, and the number popped
        // back is the subroutine called. That is 4 for new hints, or 3 where replacement is
        // unsupported.
        glyph("E", cs_asm().hsbw(60, 560).n(0).n(50).op(1).rmoveto(0, 0).hlineto(400).vlineto(50).n(4).n(1).n(3)
                       .esc(16).esc(17).op(10).hlineto(-340).vlineto(600).n(340).op(6).vlineto(50).hlineto(-400)
                       .closepath().endchar());
        cs_asm flex;
        flex.hsbw(0, 700).rmoveto(100, 100).callsubr(1);
        // Relative moves, the first to the flex reference point. From (100, 100) they reach (300,
        // 100), then (150, 100), (200, 120), (300, 120) for one curve and (400, 120), (450, 100),
        // (500, 100) for the other.
        const int pts[7][2] = {{200, 0}, {-150, 0}, {50, 20}, {100, 0}, {100, 0}, {50, -20}, {50, 0}};
        for (const auto& p : pts) flex.rmoveto(p[0], p[1]).callsubr(2);
        // Flex height 50, then the absolute end point (500, 100). It must equal the sum of the
        // moves above, so change both together.
        flex.n(50).n(500).n(100).callsubr(0).rlineto(0, 300).rlineto(-400, 0).closepath().endchar();
        glyph("F", flex);
        glyph("G", cs_asm().hsbw(10, 400).rmoveto(100, 100).callsubr(6).closepath().rmoveto(200, 0).callsubr(5)
                       .closepath().endchar());
        // div builds the operands: 1000 / 10 gives a line of 100 and 3000 / 10 one of 300.
        glyph("H", cs_asm().hsbw(0, 500).rmoveto(50, 0).n(1000).n(10).esc(12).n(0).op(5).n(3000).n(10).esc(12)
                       .op(7).n(-100).op(6).closepath().endchar());
        // Lengths beyond 1131 in size do not fit the short charstring number forms and take the
        // five-byte one.
        glyph("I", cs_asm().hsbw(0, 2200).rmoveto(0, 0).n(2000).op(6).n(-1500).op(7).hlineto(-2000).closepath()
                       .endchar());
        // sbw sets a vertical side bearing too, so the zero move starts the path at (30, 10).
        glyph("J", cs_asm().n(30).n(10).n(700).n(0).esc(7).rmoveto(0, 0).hlineto(300).vlineto(300).closepath()
                       .endchar());
        // closepath leaves the current point alone: the first contour ends at (200, 300), so the
        // vertical move of 50 starts the second at (200, 350).
        glyph("K", cs_asm().hsbw(0, 600).n(100).op(22).n(200).op(4).hlineto(100).vlineto(100).closepath()
                       .n(50).op(4).hlineto(100).vlineto(100).closepath().endchar());
        glyph("L", cs_asm().hsbw(0, 600).rmoveto(100, 0).rrcurveto(100, 0, 200, 100, 200, 200)
                       .rrcurveto(0, 100, -100, 200, -200, 200).rrcurveto(-100, -100, -100, -300, 0, -400)
                       .closepath().endchar());
        glyph("cedilla", cs_asm().hsbw(100, 300).rmoveto(0, -200).rlineto(50, 150).rlineto(50, -150).closepath()
                             .endchar());
        glyph("Ccedilla", cs_asm().hsbw(40, 640).n(100).n(200).n(0).n(67).n(203).esc(6));
    }

    // What the writer wrote (into a 1 MB buffer).
    struct written {
        int code;
        std::string bytes;
        int lengths[3];
    };
    // Write is called with the stream and the three-element lengths array, and its result becomes
    // code. Nothing here checks it, so the test must look at code before relying on bytes.
    template <class Write>
    written write_to_memory(Write w) {
        std::vector<std::uint8_t> buf(1u << 20);
        stream s;
        s_init(&s, nullptr);
        swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
        // Zeroed first, so lengths that the writer never sets read as 0.
        written out{};
        out.code = w(&s, out.lengths);
        sflush(&s);
        // Copies by the stream position, not up to a zero byte, because font data may contain
        // zeros; buf itself is gone on return.
        out.bytes.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(stell(&s)));
        return out;
    }
};

}  // namespace corvane::testing
