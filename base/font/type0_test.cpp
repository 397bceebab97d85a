// Composite fonts: decoding strings into descendant fonts and codes for
// every FMapType, escapes and shifts, the depth limit and bad indices from
// the string; CID font records; the Type 0 wrappers of CID fonts and their
// allocation failures.
#include "base/font/type0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Runs strings through small hand-built composite fonts and compares every step with the expected
// result code, character code and font, then checks the wrappers around CID fonts. The decode
// helper sets up a text enumerator and calls the root's next_char_glyph until it gives 2 or an
// error, leaving the final font stack in last_stack. The type0_decoding fixture keeps the fonts
// and the arrays they point into until the test ends. The type0_wrappers fixture holds one
// three-glyph TrueType font, and a memory that refuses one named allocation drives the failure
// paths.
struct t0_step {
    int code;
    kq_char chr;
    kq_glyph glyph;
    const kq_font* font;
};

class type0_decoding : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    std::vector<kq_font*> fonts;
    // The fonts point into these vectors and into fdeps, so both have to live until the fonts have
    // been freed.
    std::vector<std::unique_ptr<std::vector<std::uint32_t>>> encodings;
    std::vector<std::unique_ptr<std::vector<kq_font*>>> fdeps;
    std::vector<kq_cmap_t*> cmaps;
    // Written only when decode gets past the set-up; after a failed init it still holds the stack
    // of an earlier string.
    kq_font_stack_t last_stack{};

    void SetUp() override {
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override {
        // Fonts go first, while the directory they were allocated with still exists. The base
        // TearDown comes last, so that its leak check sees everything freed.
        for (kq_font* f : fonts) kq_free_object(env.mem(), f, "t0 test font");
        for (kq_cmap_t* c : cmaps) kq_cmap_free(c);
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    // The default type is neither of the CID types, so the decoder stops at such a font without
    // looking for a subfont or a bounding box.
    kq_font* leaf(int font_type = ft_user_defined) {
        kq_font* f = kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, dir, "t0 test font");
        f->FontType = font_type;
        fonts.push_back(f);
        return f;
    }
    // Each leaf is a separate object, so a test can tell by the pointer which descendant was
    // selected.
    std::vector<kq_font*> leaves(int n) {
        std::vector<kq_font*> v;
        for (int i = 0; i < n; ++i) v.push_back(leaf());
        return v;
    }
    // A composite font whose Encoding maps index i to descendant i, unless
    // an Encoding is given.
    kq_font_type0* composite(int fmap_type, const std::vector<kq_font*>& desc,
                             std::vector<std::uint32_t> encoding = {}) {
        kq_font_procs procs = kq_font_procs_default;
        procs.init_fstack = kq_type0_init_fstack;
        procs.next_char_glyph = kq_type0_next_char_glyph;
        kq_font* f = kq_font_alloc(env.mem(), &st_kq_font_type0, &procs, dir, "t0 test font");
        fonts.push_back(f);
        auto* t0 = static_cast<kq_font_type0*>(f);
        t0->FontType = ft_composite;
        t0->FMapType = fmap_type;
        // Nested fonts get the same escape byte, though the decoder takes it from the root alone.
        // Test strings write these values out as ff, 0f and 0e.
        t0->EscChar = 0xff;
        t0->ShiftIn = 0x0f;
        t0->ShiftOut = 0x0e;
        // An empty list means the default mapping, so this helper cannot build a font that has
        // descendants but an empty Encoding.
        if (encoding.empty())
            for (std::uint32_t i = 0; i < desc.size(); ++i) encoding.push_back(i);
        // The arguments are often temporaries, so the font is given pointers into copies that the
        // fixture keeps.
        encodings.push_back(std::make_unique<std::vector<std::uint32_t>>(encoding));
        fdeps.push_back(std::make_unique<std::vector<kq_font*>>(desc));
        t0->Encoding = encodings.back()->data();
        t0->encoding_size = static_cast<std::uint32_t>(encodings.back()->size());
        t0->FDepVector = fdeps.back()->data();
        t0->fdep_size = static_cast<std::uint32_t>(fdeps.back()->size());
        return t0;
    }
    // Runs the decoder over the string: every result until 2 or an error.
    std::vector<t0_step> decode(kq_font* root, const std::vector<std::uint8_t>& s, int* init_code = nullptr) {
        // Starting from zero leaves no descendant on the stack. The first code of an 8/8 font
        // therefore gives 1, while an escape font already has descendant 0 stacked by the init and
        // can give 0.
        kq_text_enum_t te{};
        te.text.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
        te.text.data.bytes = s.data();
        te.text.size = static_cast<std::uint32_t>(s.size());
        std::vector<t0_step> out;
        const int code = kq_text_enum_init_dynamic(&te, root);
        if (init_code) *init_code = code;
        if (code < 0) return out;
        // The limit ends the test if the decoder stops moving forward. A string must therefore
        // need fewer than 64 steps to be decoded to its end.
        for (int guard = 0; guard < 64; ++guard) {
            t0_step st{0, 0, kq_no_glyph, nullptr};
            // Called through the font's procedure record, so the test also covers that composite
            // fonts are wired to the decoder.
            st.code = root->procs.next_char_glyph(&te, &st.chr, &st.glyph);
            // The innermost stack entry is the font of the character. It is read only after a
            // character was returned, and stays null for 2 and errors.
            if (st.code == 0 || st.code == 1) st.font = te.font_stack.items[te.font_stack.depth].font;
            // Stored before the loop is left, so the 2 or the error is the last step of the list
            // and the expected lists must include it.
            out.push_back(st);
            if (st.code < 0 || st.code == 2) break;
        }
        last_stack = te.font_stack;
        return out;
    }
};

// Expected steps: {code, chr, font} (font none for 2 and errors).
struct t0_expect {
    int code;
    kq_char chr;
    const kq_font* font;
};

void expect_steps(const std::vector<t0_step>& got, const std::vector<t0_expect>& want, const std::string& what) {
    SCOPED_TRACE(what);
    // A fatal failure here leaves only this helper; the calling test goes on with its next string.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(got[i].code, want[i].code);
        // For 2 and errors just the code is compared, so the zero and nullptr in those rows are
        // fillers.
        if (want[i].code == 0 || want[i].code == 1) {
            EXPECT_EQ(got[i].chr, want[i].chr);
            EXPECT_EQ(got[i].font, want[i].font);
        }
    }
}

TEST_F(type0_decoding, mapping_types_give_fonts_and_codes) {
    // Eight fonts, so that index 7 of the 9/7 case is the last valid one and index 8 the first
    // that is refused.
    const std::vector<kq_font*> d = leaves(8);
    kq_font_type0* f88 = composite(fmap_8_8, d);
    kq_font_type0* f17 = composite(fmap_1_7, d);
    kq_font_type0* f97 = composite(fmap_9_7, d);
    kq_font_type0* fesc = composite(fmap_escape, d);
    // 8/8: pairs; an odd byte at the end is cut off.
    expect_steps(decode(f88, {0x01, 0x41, 0x02, 0x42, 0x03}),
                 {{1, 0x41, d[1]}, {1, 0x42, d[2]}, {kq_error_rangecheck, 0, nullptr}}, "8/8 odd length");
    // The second pair selects the same descendant again, so the step gives 0 and the caller can
    // keep its font.
    expect_steps(decode(f88, {0x01, 0x41, 0x01, 0x42}), {{1, 0x41, d[1]}, {0, 0x42, d[1]}, {2, 0, nullptr}},
                 "8/8 same font");
    // 85 hex has its top bit set and gives font 1, code 5; 05 has it clear and gives font 0 with
    // the same code.
    expect_steps(decode(f17, {0x85, 0x05}), {{1, 5, d[1]}, {1, 5, d[0]}, {2, 0, nullptr}}, "1/7");
    // 03 85 makes 2 * 3 + 1 = 7, with the low seven bits of 85 as code 5.
    expect_steps(decode(f97, {0x03, 0x85}), {{1, 5, d[7]}, {2, 0, nullptr}}, "9/7");
    // Escape: the leading sequence selects font 1, then two codes of it.
    expect_steps(decode(fesc, {0xff, 0x01, 0x41, 0x42}), {{1, 0x41, d[1]}, {0, 0x42, d[1]}, {2, 0, nullptr}},
                 "escape");
    // The init has already stacked descendant 0, so the first plain byte gives 0. Each of the two
    // escapes then changes the font and gives 1.
    expect_steps(decode(fesc, {0x41, 0xff, 0x02, 0x42, 0xff, 0x00, 0x43}),
                 {{0, 0x41, d[0]}, {1, 0x42, d[2]}, {1, 0x43, d[0]}, {2, 0, nullptr}}, "escape inside");
    // An escape with nothing after it, and a selection ending the string.
    expect_steps(decode(fesc, {0x41, 0xff}), {{0, 0x41, d[0]}, {kq_error_rangecheck, 0, nullptr}}, "cut escape");
    // Index 3 would be valid, but with no code after it the decoder reports the end of the string.
    expect_steps(decode(fesc, {0x41, 0xff, 0x03}), {{0, 0x41, d[0]}, {2, 0, nullptr}}, "escape at end");
    // A font index past the Encoding.
    expect_steps(decode(fesc, {0xff, 0x09, 0x41}), {{kq_error_rangecheck, 0, nullptr}}, "escape index");
    // 8 equals encoding_size, the smallest index that must be refused.
    expect_steps(decode(f88, {0x08, 0x41}), {{kq_error_rangecheck, 0, nullptr}}, "8/8 index");
}

TEST_F(type0_decoding, shifts_double_escapes_and_subs_vectors) {
    const std::vector<kq_font*> d = leaves(3);
    kq_font_type0* shift = composite(fmap_shift, d);
    // 0e is ShiftOut and selects entry 1, 0f is ShiftIn and returns to entry 0. The last 0e has no
    // code after it, so the string simply ends.
    expect_steps(decode(shift, {0x41, 0x0e, 0x42, 0x0f, 0x43, 0x0e}),
                 {{0, 0x41, d[0]}, {1, 0x42, d[1]}, {1, 0x43, d[0]}, {2, 0, nullptr}}, "shift");
    // Double escape: Esc n, and Esc Esc n for the indices from 256.
    std::vector<std::uint32_t> enc(260, 0);
    // Entry 2 is reached by ff 02 and entry 258 by ff ff 02. They name different fonts, so mixing
    // up the two forms would show.
    enc[2] = 1;
    enc[258] = 2;
    kq_font_type0* dbl = composite(fmap_double_escape, d, enc);
    // The three-byte form stands at the start of the string and the two-byte form inside it, so
    // both places that read selections are used.
    expect_steps(decode(dbl, {0xff, 0xff, 0x02, 0x41, 0xff, 0x02, 0x42}),
                 {{1, 0x41, d[2]}, {1, 0x42, d[1]}, {2, 0, nullptr}}, "double escape");
    // The second escape promises one more byte, and its absence is an error rather than the end of
    // the string.
    expect_steps(decode(dbl, {0x41, 0xff, 0xff}), {{0, 0x41, d[0]}, {kq_error_rangecheck, 0, nullptr}},
                 "cut double escape");
    // SubsVector: ranges of 0x40 and 0x40 codes in one byte, two-byte codes.
    kq_font_type0* subs = composite(fmap_SubsVector, d);
    // The font keeps a pointer to these bytes, so they must not go away before the last decode.
    static const std::uint8_t ranges1[] = {0x40, 0x40};
    subs->SubsVector = {ranges1, 2};
    subs->subs_size = 2;
    subs->subs_width = 1;
    // 10 is below 40 and stays in font 0. 45 less 40 is 5 in font 1, and 7f less 40 is 3f, the
    // last code of the second range.
    expect_steps(decode(subs, {0x10, 0x45, 0x7f}), {{1, 0x10, d[0]}, {1, 0x05, d[1]}, {0, 0x3f, d[1]}, {2, 0, nullptr}},
                 "subs width 1");
    // A code past the ranges the vector holds is refused, never read past it.
    expect_steps(decode(subs, {0x90}), {{kq_error_invalidfont, 0, nullptr}}, "subs past vector");
    // Two big-endian ranges, 0100 and 1000 hex. 0105 less 0100 leaves 5 in font 1, 0007 lies in
    // the first range, and the final lone 01 cannot make up a two-byte code.
    static const std::uint8_t ranges2[] = {0x01, 0x00, 0x10, 0x00};
    subs->SubsVector = {ranges2, 4};
    // subs_size stays at 2, since it counts ranges and not bytes.
    subs->subs_width = 2;
    expect_steps(decode(subs, {0x01, 0x05, 0x00, 0x07, 0x01}),
                 {{1, 0x05, d[1]}, {1, 0x07, d[0]}, {kq_error_rangecheck, 0, nullptr}}, "subs width 2");
    // The width is checked before more bytes are read, so even this one-byte string gives
    // invalidfont and not rangecheck.
    subs->subs_width = 5;
    expect_steps(decode(subs, {0x01}), {{kq_error_invalidfont, 0, nullptr}}, "subs width 5");
}

TEST_F(type0_decoding, nesting_depth_limit_and_bad_descendants) {
    const std::vector<kq_font*> d = leaves(2);
    // Five nested escape fonts are accepted, the sixth is one too many.
    for (int n : {5, 6}) {
        kq_font* inner = d[0];
        // Built from the inside out: each new font has the previous one as entry 0, the entry that
        // the init follows.
        for (int i = 0; i < n; ++i) inner = composite(fmap_escape, {inner, d[1]});
        int init = 0;
        // Escape fonts are stacked by the init, so with six levels it fails there and no step is
        // ever run.
        const auto steps = decode(inner, {0x41}, &init);
        if (n == 5) {
            EXPECT_EQ(init, 0);
            expect_steps(steps, {{0, 0x41, d[0]}, {2, 0, nullptr}}, "five levels");
            // Depth 5 means five composite fonts in entries 0 to 4 and the leaf in entry 5.
            EXPECT_EQ(last_stack.depth, 5);
        } else {
            EXPECT_EQ(init, kq_error_invalidfont);
        }
    }
    // Nested 8/8 fonts: each level takes one more byte; six composite
    // levels are one too many.
    kq_font* inner = d[0];
    // 8/8 fonts are not modal, so the init leaves the root alone on the stack and the limit is met
    // only while decoding.
    for (int i = 0; i < 5; ++i) inner = composite(fmap_8_8, {inner});
    // The first byte goes to the root as its index, and each of the five levels then reads one
    // more: six bytes for one character.
    expect_steps(decode(inner, {0, 0, 0, 0, 0, 0x41}), {{1, 0x41, d[0]}, {2, 0, nullptr}}, "five 8/8 levels");
    EXPECT_EQ(last_stack.depth, 5);
    inner = composite(fmap_8_8, {inner});
    // Seven bytes are enough for six levels, so the error comes from the depth limit and not from
    // the length of the string.
    expect_steps(decode(inner, {0, 0, 0, 0, 0, 0, 0x41}), {{kq_error_invalidfont, 0, nullptr}}, "six 8/8 levels");
    // An Encoding entry naming no descendant.
    kq_font_type0* bad = composite(fmap_8_8, d, {0, 5});
    expect_steps(decode(bad, {0x00, 0x41, 0x01, 0x42}), {{1, 0x41, d[0]}, {kq_error_invalidfont, 0, nullptr}},
                 "Encoding past FDepVector");
    // Strings only.
    kq_text_enum_t te{};
    te.text.operation = TEXT_FROM_GLYPHS;
    // Called directly on the enumerator, as the refusal comes before the stack is touched.
    EXPECT_EQ(kq_type0_init_fstack(&te, bad), kq_error_invalidfont);
}

TEST_F(type0_decoding, escape_levels_and_nested_codes) {
    const std::vector<kq_font*> d = leaves(4);
    // root (escape) -> {X (escape) -> {d0, d1}, d2}
    kq_font_type0* x = composite(fmap_escape, {d[0], d[1]});
    // Both levels are escape fonts, so the init stacks root, x and d[0], and the first plain byte
    // comes back with 0.
    kq_font_type0* root = composite(fmap_escape, {x, d[2]});
    kq_text_enum_t te{};
    // The root entry is all that root_esc_char reads, so nothing else is set up.
    te.font_stack.items[0].font = root;
    root->EscChar = 0xfe;
    EXPECT_EQ(root_esc_char(&te), 0xfe);
    // Put back because the strings below use ff as their escape.
    root->EscChar = 0xff;
    // Esc n selects at the innermost escape level, Esc Esc n one level out;
    // with the root's base descendant current, Esc n selects at the root
    // and an escape font selected there starts at its descendant 0.
    expect_steps(decode(root, {0x41, 0xff, 0x01, 0x42, 0xff, 0xff, 0x01, 0x43, 0xff, 0x00, 0x44}),
                 {{0, 0x41, d[0]}, {1, 0x42, d[1]}, {1, 0x43, d[2]}, {1, 0x44, d[0]}, {2, 0, nullptr}}, "levels");
    // At the root Esc Esc has no level further out: the second escape is
    // the index.
    expect_steps(decode(root, {0xff, 0x01, 0x43, 0xff, 0xff, 0x44}),
                 {{1, 0x43, d[2]}, {kq_error_rangecheck, 0, nullptr}}, "Esc Esc at the root");
    // 8/8 under 1/7: the parent's code is the child's first byte, the
    // child reads its second byte from the string.
    kq_font_type0* lo = composite(fmap_8_8, {d[0], d[1]});
    // 01 gives index 0 and code 1 at the outer font. The inner one takes that 1 as its index and
    // reads 41 as the code. 85 goes straight to d[2], and the last 00 leaves the inner font
    // without its second byte.
    kq_font_type0* hi = composite(fmap_1_7, {lo, d[2]});
    expect_steps(decode(hi, {0x01, 0x41, 0x85, 0x00}), {{1, 0x41, d[1]}, {1, 0x05, d[2]}, {kq_error_rangecheck, 0, nullptr}},
                 "8/8 under 1/7");
}

TEST_F(type0_decoding, current_char_combines_code_and_font_index) {
    const std::vector<kq_font*> d = leaves(2);
    struct row {
        int fmap_type;
        kq_char chr;
        int cmap_char_code;
        std::uint32_t want;
    };
    // The expected value is the code plus the font index 3 times 256, or times 128 for the two
    // types with seven-bit codes. The 8/8 row shows that only the low byte of 141 hex counts: 41
    // hex + 768. For a CMap font the index is added only when cmap_char_code is not 0.
    const row rows[] = {
        {fmap_8_8, 0x141, 0, 0x41 + 256 * 3},  {fmap_1_7, 0x05, 0, 5 + 128 * 3},
        {fmap_9_7, 0x05, 0, 5 + 128 * 3},      {fmap_escape, 0x41, 0, 0x41 + 256 * 3},
        {fmap_CMap, 0x1234, 1, 0x1234 + 256 * 3}, {fmap_CMap, 0x1234, 0, 0x1234},
    };
    for (const row& r : rows) {
        kq_text_enum_t te{};
        te.font_stack.depth = 1;
        // The stack is filled by hand and no string is decoded, so index 3 need not exist among
        // the two descendants.
        te.font_stack.items[0] = {composite(r.fmap_type, d), 3};
        te.font_stack.items[1] = {d[0], 0};
        te.returned.current_char = r.chr;
        te.cmap_char_code = r.cmap_char_code;
        EXPECT_EQ(kx_current_char(&te), r.want) << "FMapType " << r.fmap_type;
    }
}

TEST_F(type0_decoding, cmap_codes_give_cids) {
    kq_font* cid = leaf(ft_CID_TrueType);
    // The decoder reads the bounding box of fonts of this type, so it has to hold real values.
    static_cast<kq_font_base*>(cid)->FontBBox = {{0, -0.2}, {1, 0.8}};
    kq_cmap_t* identity = nullptr;
    ASSERT_EQ(kq_cmap_create_identity(&identity, 2, 0, env.mem()), 0);
    cmaps.push_back(identity);
    kq_font_type0* root = composite(fmap_CMap, {cid});
    // The helper leaves CMap unset, and without one the decoder refuses the font.
    root->CMap = identity;
    // Two complete codes, 0005 and 0102, and a single byte that cannot form a third.
    const auto steps = decode(root, {0x00, 0x05, 0x01, 0x02, 0x30});
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].glyph, kq_min_cid_glyph + 5);
    EXPECT_EQ(steps[0].font, cid);
    // Font and subfont index are the same as for the code before, so a different CID alone is not
    // a change.
    EXPECT_EQ(steps[1].code, 0);
    EXPECT_EQ(steps[1].glyph, kq_min_cid_glyph + 0x102);
    EXPECT_LT(steps[2].code, 0) << "a lone byte is no code";
    // The code of a parent level goes through the CMap with the next bytes.
    kq_font_type0* outer = composite(fmap_1_7, {leaf(), root});
    const auto nested = decode(outer, {0x80, 0x07});
    ASSERT_GE(nested.size(), 1u);
    EXPECT_EQ(nested[0].code, 1);
    EXPECT_EQ(nested[0].glyph, kq_min_cid_glyph + 7);
    EXPECT_EQ(nested[0].font, cid);
}

// A CIDFontType 0 font whose glyph data names an FDArray index per CID:
// CID n -> index n % 4, CID 0 -> index 0, and no data for CIDs from 100.
int t0_test_cid0_glyph_data(kq_font_base*, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
    static const std::uint8_t bytes3[3] = {1, 2, 3};
    // CID glyph numbers start at kq_min_cid_glyph, so the CID is the distance from it.
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    // The test asks for CID 150 later, to reach the path for glyphs without data.
    if (cid >= 100) return kq_error_rangecheck;
    // Ten of the CIDs below 100 are empty: 3, 13 and so on up to 93. They still report a subfont
    // index.
    if (cid % 10 == 3) {
        kq_glyph_data_from_null(pgd);   // an empty glyph
    } else {
        kq_glyph_data_from_string(pgd, bytes3, 3, nullptr);
    }
    *pfidx = static_cast<int>(cid % 4);
    return 0;
}

TEST_F(type0_decoding, cid0_subfont_index_from_glyph_data) {
    auto* cid0 = static_cast<kq_font_cid0*>(static_cast<kq_font*>(kq_font_base_alloc(
        env.mem(), &st_kq_font_cid0, &kq_font_procs_default, dir, "t0 test font")));
    fonts.push_back(cid0);
    cid0->FontType = ft_CID_encrypted;
    // Larger than the 100 CIDs that have data, so the enumeration also meets CIDs whose callback
    // fails.
    cid0->cidata.CIDCount = 120;
    cid0->cidata.glyph_data = t0_test_cid0_glyph_data;
    // The entries can stay null: choosing a subfont depends on its index and the array size, and
    // the decoding below succeeds for 5 and 4 without them.
    std::vector<kq_font_type1*> fd(2, nullptr);
    cid0->cidata.FDArray = fd.data();
    cid0->cidata.FDArray_size = 2;
    kq_cmap_t* identity = nullptr;
    ASSERT_EQ(kq_cmap_create_identity(&identity, 2, 0, env.mem()), 0);
    cmaps.push_back(identity);
    kq_font_type0* root = composite(fmap_CMap, {cid0});
    root->CMap = identity;
    // CID 5 -> subfont 1; CID 4 -> subfont 0; CID 6 -> subfont 2, past FDArray.
    const auto steps = decode(root, {0x00, 0x05, 0x00, 0x04, 0x00, 0x06});
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].code, 1);
    EXPECT_EQ(steps[1].code, 1) << "another subfont is a change of fonts";
    EXPECT_EQ(steps[2].code, kq_error_invalidfont);
    // CID 150 has no data: CID 0's subfont is used.
    decode(root, {0x00, 150});
    EXPECT_EQ(last_stack.items[last_stack.depth].index, 0);

    // Enumeration skips CIDs without data and empty glyphs.
    int index = 0;
    std::vector<kq_glyph> seen;
    kq_glyph g = kq_no_glyph;
    // The guard stops an enumeration that would never set the index back to 0, which is its sign
    // for the end.
    for (int guard = 0; guard < 200; ++guard) {
        ASSERT_EQ(kq_font_cid0_enumerate_glyph(cid0, &index, GLYPH_SPACE_INDEX, &g), 0);
        if (index == 0) break;
        seen.push_back(g - kq_min_cid_glyph);
    }
    // 100 CIDs have data and ten of them are empty, which leaves 90.
    EXPECT_EQ(seen.size(), 90u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 99u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kq_glyph{13}), 0);

    // Index 1 is within the array but its entry is null, so null is the stored value and not a
    // refusal.
    EXPECT_EQ(kq_cid0_indexed_font(cid0, 1), nullptr);
    EXPECT_FALSE(kq_cid0_has_type2(cid0));
    // Cleared so that the search for the message finds only what the next calls print.
    env.clear_output();
    kq_font* other = leaf(ft_TrueType);
    EXPECT_EQ(kq_cid0_indexed_font(other, 0), nullptr);
    EXPECT_FALSE(kq_cid0_has_type2(other));
    EXPECT_NE(env.err().find("Unexpected font type: 42\n"), std::string::npos) << env.err();
}

TEST(cid_system_info, compatibility_ignores_the_supplement) {
    // The record points at the characters without copying them, which works because string
    // literals last for the whole program.
    const auto si = [](const char* r, const char* o, int s) {
        return kq_cid_system_info_t{{reinterpret_cast<const std::uint8_t*>(r), static_cast<std::uint32_t>(std::strlen(r))},
                                    {reinterpret_cast<const std::uint8_t*>(o), static_cast<std::uint32_t>(std::strlen(o))},
                                    s};
    };
    const kq_cid_system_info_t j2 = si("Adobe", "Japan1", 2), j6 = si("Adobe", "Japan1", 6);
    // One ordering is longer than Japan1 and one registry shorter than Adobe, so comparing only a
    // common prefix would accept them wrongly.
    const kq_cid_system_info_t gb = si("Adobe", "GB1", 2), j1x = si("Adobe", "Japan1x", 2), ad = si("Adob", "Japan1", 2);
    EXPECT_TRUE(kq_is_CIDSystemInfo_compatible(&j2, &j6));
    EXPECT_FALSE(kq_is_CIDSystemInfo_compatible(&j2, &gb));
    EXPECT_FALSE(kq_is_CIDSystemInfo_compatible(&j2, &j1x));
    EXPECT_FALSE(kq_is_CIDSystemInfo_compatible(&j2, &ad));
    EXPECT_FALSE(kq_is_CIDSystemInfo_compatible(&j2, nullptr));
    // The change is made to a copy, so that j2 can still serve as the record that is not null.
    kq_cid_system_info_t n = j2;
    cid_system_info_set_null(&n);
    EXPECT_TRUE(cid_system_info_is_null(&n));
    EXPECT_FALSE(cid_system_info_is_null(&j2));
}

// ---- CIDFontType 2 and the wrappers ----------------------------------------------------

// A memory that refuses the allocation of one client name and passes
// everything else to its target.
struct t0_refusing_memory : kq_memory_t {
    // The procedures are plain function pointers and cannot capture anything, so what they need is
    // kept in the memory object itself.
    kq_memory_t* target;
    const char* refuse;
};
// Valid only for a memory prepared by t0_refusing_init, as the cast is not checked.
t0_refusing_memory* t0_refusing(kq_memory_t* m) { return static_cast<t0_refusing_memory*>(m); }
bool t0_refused(kq_memory_t* m, const char* c) {
    const char* r = t0_refusing(m)->refuse;
    // The whole name has to match, and a null on either side refuses nothing.
    return r && c && std::strcmp(r, c) == 0;
}
void t0_refusing_init(t0_refusing_memory* r, kq_memory_t* target, const char* refuse) {
    // Copies the target's state and procedures first; the assignments below then replace the ones
    // that must be filtered or forwarded.
    static_cast<kq_memory_t&>(*r) = *target;
    r->target = target;
    r->refuse = refuse;
    // The copied value would still lead to the target's memory, and allocations made through it
    // would not be refused.
    r->non_gc_memory = r;
    r->procs.alloc_struct = [](kq_memory_t* m, const kq_struct_type_t* t, const char* c) -> void* {
        return t0_refused(m, c) ? nullptr : kq_alloc_struct(t0_refusing(m)->target, t, c);
    };
    r->procs.alloc_struct_array = [](kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                                     const char* c) -> void* {
        return t0_refused(m, c) ? nullptr : kq_alloc_struct_array(t0_refusing(m)->target, n, t, c);
    };
    r->procs.alloc_byte_array = [](kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) -> void* {
        return t0_refused(m, c) ? nullptr : kq_alloc_byte_array(t0_refusing(m)->target, n, e, c);
    };
    r->procs.alloc_bytes = [](kq_memory_t* m, std::uint32_t n, const char* c) -> void* {
        return t0_refused(m, c) ? nullptr : kq_alloc_bytes(t0_refusing(m)->target, n, c);
    };
    // Blocks really come from the target, so they go back to it. Freeing is never refused, because
    // the clean-up under test depends on it.
    r->procs.free_object = [](kq_memory_t* m, void* p, const char* c) {
        kq_free_object(t0_refusing(m)->target, p, c);
    };
    r->procs.stable = [](kq_memory_t* m) { return kq_memory_stable(t0_refusing(m)->target); };
}

class type0_wrappers : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    // The font reads its tables out of these bytes through proc_data, so they must outlive it.
    tt_testing::bytes data;
    kq_font_type42* tt = nullptr;

    void SetUp() override {
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        // Three glyphs with advance widths of 600, 500 and 520 units; the tests below rely on the
        // count and on the second width.
        tt_testing::font_builder b;
        b.glyphs = {tt_testing::simple_glyph(0, 0, 500, 700), tt_testing::simple_glyph(0, 0, 400, 600),
                    tt_testing::simple_glyph(10, -20, 300, 400)};
        b.hmetrics = {{600, 0}, {500, 0}, {520, 10}};
        data = b.build();
        tt = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, dir, "t0 test font")));
        ASSERT_NE(tt, nullptr);
        tt->FontType = ft_TrueType;
        // Eight bytes include the terminating zero, while the size set next counts only the seven
        // letters.
        std::memcpy(tt->key_name.chars, "KeyName", 8);
        tt->key_name.size = 7;
        std::memcpy(tt->font_name.chars, "FontName", 9);
        tt->font_name.size = 8;
        tt->proc_data = &data;
        tt->string_proc = tt_testing::bytes_string_proc;
        // Comes after the data and its reader are set, because the init needs them to get at the
        // font's tables.
        ASSERT_EQ(kq_type42_font_init(tt, 0), 0);
    }
    void TearDown() override {
        kq_free_object(env.mem(), tt, "t0 test font");
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    void free_wrapper(kq_font_type0* w, kq_memory_t* mem) {
        // The CMap and both arrays are reached through the wrapper, so they go before it. The
        // descendant is not freed here, as the wrapper only refers to it.
        kq_cmap_free(const_cast<kq_cmap_t*>(w->CMap));
        kq_free_object(mem, w->Encoding, "test");
        kq_free_object(mem, w->FDepVector, "test");
        kq_free_object(mem, w, "test");
    }
};

TEST_F(type0_wrappers, cid2_from_type42_has_an_identity_map) {
    kq_font_cid2* cid = nullptr;
    ASSERT_EQ(kq_font_cid2_from_type42(&cid, tt, 1, env.mem()), 0);
    EXPECT_EQ(cid->FontType, ft_CID_TrueType);
    EXPECT_EQ(cid->WMode, 1);
    // The new font must be its own base and not keep the pointer of the font it was made from.
    EXPECT_EQ(cid->base, cid);
    EXPECT_NE(cid->id, tt->id);
    EXPECT_EQ(cid->cidata.CIDCount, 3);
    EXPECT_EQ(cid->cidata.GDBytes, 2);
    EXPECT_TRUE(cid_system_info_is_null(kq_font_cid_system_info(cid)));
    EXPECT_EQ(kq_font_cid_system_info(tt), nullptr);
    EXPECT_EQ(cid->numGlyphs, tt->numGlyphs);
    // CID 2 is the last of the three glyphs, and CID 3 is the first to be refused.
    EXPECT_EQ(cid->cidata.CIDMap_proc(cid, kq_min_cid_glyph + 2), 2);
    EXPECT_EQ(cid->cidata.CIDMap_proc(cid, kq_min_cid_glyph + 3), kq_error_rangecheck);
    // Raised past the real glyph count to show that the identity map checks CIDCount and nothing
    // else.
    cid->cidata.CIDCount = 100;
    EXPECT_EQ(identity_CIDMap_proc(cid, kq_min_cid_glyph + 99), 99);
    EXPECT_EQ(identity_CIDMap_proc(cid, kq_min_cid_glyph + 100), kq_error_rangecheck);
    // The copy reads the Type 42 font's glyphs.
    float sbw[8] = {};
    EXPECT_EQ(kq_type42_default_get_metrics(cid, 1, 0, sbw), 0);
    // The second glyph is 500 units wide, which comes out as 0.5 of the em.
    EXPECT_FLOAT_EQ(sbw[2], 0.5f);
    kq_free_object(env.mem(), cid, "test");
}

TEST_F(type0_wrappers, identity_wrapper_keeps_wmode_and_copies_names) {
    for (int wmode : {0, 1}) {
        kq_font_type0* w = nullptr;
        // The TrueType font stands in for a CID font, since building the wrapper needs only its
        // directory and names.
        ASSERT_EQ(kq_font_type0_from_cidfont(&w, tt, wmode, nullptr, env.mem()), 0);
        EXPECT_EQ(w->FontType, ft_composite);
        EXPECT_EQ(w->FMapType, fmap_CMap);
        EXPECT_EQ(w->WMode, wmode);
        ASSERT_NE(w->CMap, nullptr);
        EXPECT_EQ(w->CMap->WMode, wmode);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->CMap->CMapName.data), w->CMap->CMapName.size),
                  wmode ? "Identity-V" : "Identity-H");
        EXPECT_EQ(w->encoding_size, 1u);
        EXPECT_EQ(w->Encoding[0], 0u);
        EXPECT_EQ(w->fdep_size, 1u);
        EXPECT_EQ(w->FDepVector[0], tt);
        EXPECT_EQ(w->dir, dir);
        EXPECT_EQ(dir->orig, w) << "defined in the CID font's directory";
        // No matrix was passed, so the wrapper takes the identity.
        EXPECT_EQ(w->FontMatrix.xx, 1);
        EXPECT_EQ(w->procs.next_char_glyph, kq_type0_next_char_glyph);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->key_name.chars), w->key_name.size), "KeyName");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->font_name.chars), w->font_name.size), "FontName");
        // Freed in each round, as the next one stores a new wrapper in a new variable.
        free_wrapper(w, env.mem());
    }
    // Names are copies: renaming the CID font leaves the wrapper's.
    kq_font_type0* w = nullptr;
    // Different scales in x and y, so that the value checked below can only come from this matrix.
    const kq_matrix m{2, 0, 0, 3, 0, 0};
    ASSERT_EQ(kq_font_type0_from_cidfont(&w, tt, 0, &m, env.mem()), 0);
    tt->key_name.chars[0] = 'X';
    EXPECT_EQ(w->key_name.chars[0], 'K');
    EXPECT_EQ(w->FontMatrix.yy, 3);
    free_wrapper(w, env.mem());
}

TEST_F(type0_wrappers, allocation_failures_leave_nothing_allocated) {
    const std::int64_t before = env.leaked_bytes();
    for (const char* name : {"kq_type0_from_cidfont(font)", "kq_type0_from_cidfont(Encoding)",
                             "kq_type0_from_cidfont(FDepVector)"}) {
        SCOPED_TRACE(name);
        t0_refusing_memory rm{};
        // A fresh memory for each name, so exactly one of the three allocations fails in a round
        // while the other two have to be given back.
        t0_refusing_init(&rm, env.mem(), name);
        kq_font_type0* w = nullptr;
        // The CMap is created inside this call, so the call also has to free it when the wrapper
        // fails.
        EXPECT_EQ(kq_font_type0_from_cidfont(&w, tt, 0, nullptr, &rm), kq_error_vmerror);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(env.leaked_bytes(), before);
        kq_cmap_t* cmap = nullptr;
        // Here the CMap belongs to the test. The failing call must leave it alone, or the free
        // below would be the second one.
        ASSERT_EQ(kq_cmap_create_identity(&cmap, 2, 0, env.mem()), 0);
        EXPECT_EQ(type0_from_cidfont_cmap(&w, tt, cmap, 0, nullptr, &rm), kq_error_vmerror);
        kq_cmap_free(cmap);
        EXPECT_EQ(env.leaked_bytes(), before);
        // One object more to undo: the CID font made first has to go as well as the CMap.
        EXPECT_EQ(kq_font_type0_from_type42(&w, tt, 0, false, &rm), kq_error_vmerror);
        EXPECT_EQ(env.leaked_bytes(), before);
    }
    t0_refusing_memory rm{};
    // Refuses the very first allocation of the Type 42 path, before there is a CMap or a wrapper.
    t0_refusing_init(&rm, env.mem(), "kq_font_cid2_from_type42");
    kq_font_type0* w = nullptr;
    EXPECT_EQ(kq_font_type0_from_type42(&w, tt, 0, false, &rm), kq_error_vmerror);
    EXPECT_EQ(env.leaked_bytes(), before);
    // Without failures the Type 42 wrapper holds a CIDFontType 2 font.
    ASSERT_EQ(kq_font_type0_from_type42(&w, tt, 1, false, env.mem()), 0);
    // Fetched before the wrapper is freed, because its FDepVector is the only place that holds the
    // pointer.
    kq_font* cid = w->FDepVector[0];
    EXPECT_EQ(cid->FontType, ft_CID_TrueType);
    EXPECT_EQ(cid->WMode, 1);
    EXPECT_EQ(w->CMap->WMode, 1);
    free_wrapper(w, env.mem());
    kq_free_object(env.mem(), cid, "test");
    // The Unicode subtable is asked for: the test font has none.
    EXPECT_EQ(kq_font_type0_from_type42(&w, tt, 0, true, env.mem()), kq_error_invalidfont);
    EXPECT_EQ(env.leaked_bytes(), before);
}

TEST_F(type0_wrappers, subst_records_free_their_arrays) {
    auto* s = kq_alloc_struct_object<kq_subst_CID_on_WMode>(env.mem(), &st_subst_CID_on_WMode, "test");
    ASSERT_NE(s, nullptr);
    // The count starts at 1, so the single decrement at the end brings it to zero and triggers the
    // release.
    rc_init(s, env.mem(), 1);
    s->memory = env.mem();
    for (int i = 0; i < 2; ++i) {
        // Both writing modes get an array, so freeing just one of them would show up as a leak.
        s->data[i] = static_cast<int*>(kq_alloc_byte_array(env.mem(), 4, sizeof(int), "test"));
        s->size[i] = 4;
    }
    rc_decrement(s, "test");   // the fixture's leak check sees the arrays freed
}

TEST_F(type0_wrappers, makefont_gives_composite_descendants_their_own_copies) {
    kq_font_type0* inner = nullptr;
    ASSERT_EQ(kq_font_type0_from_cidfont(&inner, tt, 0, nullptr, env.mem()), 0);
    kq_font_type0* outer = nullptr;
    ASSERT_EQ(kq_font_type0_from_cidfont(&outer, tt, 0, nullptr, env.mem()), 0);
    // outer: {tt, inner}
    auto** vec = kq_alloc_struct_array_object<kq_font*>(env.mem(), 2, &st_kq_font_ptr_element, "test");
    vec[0] = tt;
    vec[1] = inner;
    // Kept so that it can be put back before free_wrapper, which frees whatever vector the font
    // holds at that time.
    kq_font** old_vec = outer->FDepVector;
    outer->FDepVector = vec;
    outer->fdep_size = 2;
    const kq_matrix m{2, 0, 0, 2, 0, 0};
    ASSERT_EQ(kq_type0_adjust_matrix(dir, outer, &m), 0);
    // A new vector is expected; the old one must stay as it was, since it may be in use elsewhere.
    ASSERT_NE(outer->FDepVector, vec);
    EXPECT_EQ(outer->FDepVector[0], tt) << "base descendants are shared";
    kq_font* made = outer->FDepVector[1];
    EXPECT_NE(made, inner);
    // The inner wrapper has the identity matrix, so scaling by 2 gives exactly 2.
    EXPECT_EQ(made->FontMatrix.xx, 2);
    EXPECT_EQ(made->FontType, ft_composite);
    // Identity matrices define nothing new.
    EXPECT_EQ(kq_type0_define_font(dir, inner), 0);
    // The made font and the new vector are freed first, while outer still leads to them; then the
    // old vector returns so that the wrapper can be freed as it was built.
    kq_free_object(env.mem(), made, "test");
    kq_free_object(env.mem(), outer->FDepVector, "test");
    outer->FDepVector = old_vec;
    kq_free_object(env.mem(), vec, "test");
    free_wrapper(outer, env.mem());
    free_wrapper(inner, env.mem());
}

}  // namespace
}  // namespace corvane
