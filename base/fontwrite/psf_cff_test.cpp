// The compact font writer: the DICT number encodings byte for byte, the
// string table, the structure of written fonts read back by an independent
// reader (Encoding with supplements, charset, Top and Private DICTs,
// FDSelect forms, the converted font's empty Subrs INDEX), errors, and the
// glyphs themselves: every written font (Type 1 converted, Type 2, CID-keyed;
// whole and subset) is loaded by FreeType and re-read by our own Type 2
// interpreter, and both must draw exactly what our interpreters draw from
// the source font.
#include "base/fontwrite/psf_cff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/font/cid_font.h"
#include "base/fontwrite/psf_cff_test_support.h"
#include "base/fontwrite/psf_t1_to_t2.h"
#include "base/fontwrite/psf_type1_test_support.h"
#include "base/type1/cff_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane::testing {
namespace {

using cffw_bytes = std::vector<std::uint8_t>;

// ---- DICT encodings --------------------------------------------------------------------------

template <class Put>
cffw_bytes cffw_encode(Put put) {
    // The 64-byte buffer leaves room to spare for one number or operator. The stream position
    // after the put is the count of bytes written, so the resize leaves exactly the encoding and
    // the comparisons also catch surplus bytes.
    std::vector<std::uint8_t> buf(64);
    stream s;
    s_init(&s, nullptr);
    swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
    put(&s);
    buf.resize(static_cast<std::size_t>(stell(&s)));
    return buf;
}

// A DICT integer has five lengths, and the rows sit on both sides of the limits between them.
// Operators are tested last, since they share the byte space with the numbers: values up to 21 are
// operators, and numbers begin at 28.
TEST(CffDict, IntegersAndRealsByteForByte) {
    struct int_row {
        std::int32_t v;
        cffw_bytes expect;
    };
    // One byte holds -107 to 107 as v + 139. Two bytes reach 1131 in size: 1131 - 108 = 1023 = 3 *
    // 256 + 255, so the lead is 247 + 3 = 250 and the second byte 255; negative values count from
    // 251. Lead 28 takes 16 bits (1132 = 4 * 256 + 108) and lead 29 takes 32 bits (40000 = 156 *
    // 256 + 64).
    const int_row ints[] = {
        {0, {139}},           {107, {246}},          {108, {247, 0}},          {-108, {251, 0}},
        {1131, {250, 255}},   {-1131, {254, 255}},   {32767, {28, 127, 255}}, {40000, {29, 0, 0, 156, 64}},
        {-107, {32}},         {1132, {28, 4, 108}},  {-32768, {28, 128, 0}},  {-40000, {29, 255, 255, 99, 192}},
    };
    for (const int_row& r : ints) EXPECT_EQ(cffw_encode([&](stream* s) { cff_put_int(s, r.v); }), r.expect) << r.v;

    struct real_row {
        double v;
        cffw_bytes expect;
    };
    // After the lead byte 30 come half-bytes: a digit stands for itself, a is the point, b is "E",
    // c is "E-", e is the minus and f ends the number. So -0.25 gives e 0 a 2 5 f in three bytes.
    // When the digits and the end mark fill an odd number of half-bytes, a second f completes the
    // byte: -2.5 gives e 2 a 5 f f. The whole -700 takes the integer form: 700 - 108 = 592 = 2 *
    // 256 + 80, lead 251 + 2.
    const real_row reals[] = {
        {0.5, {30, 0x0a, 0x5f}},
        {-0.25, {30, 0xe0, 0xa2, 0x5f}},
        {0.001, {30, 0x0a, 0x00, 0x1f}},
        {0.00001, {30, 0x1c, 0x05, 0xff}},
        {double(0.001f), {30, 0x0a, 0x00, 0x1f}},   // a float's value prints the same
        {1e20, {30, 0x1b, 0x20, 0xff}},             // "1e+20": the plus is skipped
        {-2.5, {30, 0xe2, 0xa5, 0xff}},
        {-700, {253, 80}},                           // whole: an integer
    };
    for (const real_row& r : reals) EXPECT_EQ(cffw_encode([&](stream* s) { cff_put_real(s, r.v); }), r.expect) << r.v;

    EXPECT_EQ(cffw_encode([](stream* s) { cff_put_op(s, 17); }), (cffw_bytes{17}));
    // A two-byte operator is passed as 32 plus its second byte and written as 12 followed by that
    // byte. The same numbering is used for the keys of the parsed DICTs in the tests below, so 32
    // + 7 there means the operator 12 7.
    EXPECT_EQ(cffw_encode([](stream* s) { cff_put_op(s, 32 + 30); }), (cffw_bytes{12, 30}));
}

// The table has exactly as many slots as there are words, so the test covers a miss in an empty
// table, filling the last slot, finding entries in a full table and refusing one more.
TEST(CffDict, StringTableFindsEntersAndFills) {
    std::vector<cff_string_item> items(5);
    cff_string_table t;
    cff_string_table_init(&t, items.data(), 5);
    const std::string words[] = {"alpha", "beta", "gamma", "aXa", "a_a"};   // the last two hash alike
    std::uint32_t index = 99;
    // With the enter flag false an unknown string is reported as undefined and not added. The
    // first word entered below still gets index 0, which shows that this miss used no slot.
    EXPECT_EQ(cff_string_index(&t, reinterpret_cast<const std::uint8_t*>("alpha"), 5, false, &index),
              kq_error_undefined);
    for (std::uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(cff_string_index(&t, reinterpret_cast<const std::uint8_t*>(words[i].data()),
                                   static_cast<std::uint32_t>(words[i].size()), true, &index), 0);
        EXPECT_EQ(index, i);
    }
    // The total is the sum of the string lengths without terminators: 5 + 4 + 5 + 3 + 3 = 20
    // bytes.
    EXPECT_EQ(t.total, 5u + 4 + 5 + 3 + 3);
    // The second pass only looks up. The two words with equal hashes must come back as 3 and 4, so
    // a match has to compare the bytes and not just the hash.
    for (std::uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(cff_string_index(&t, reinterpret_cast<const std::uint8_t*>(words[i].data()),
                                   static_cast<std::uint32_t>(words[i].size()), false, &index), 0);
        EXPECT_EQ(index, i) << words[i];
    }
    // A new word in a full table must fail with a limit error instead of searching on for a free
    // slot, and the count must stay at 5.
    EXPECT_EQ(cff_string_index(&t, reinterpret_cast<const std::uint8_t*>("delta"), 5, true, &index),
              kq_error_limitcheck);
    EXPECT_EQ(t.count, 5u);
}

// ---- Fonts -------------------------------------------------------------------------------------

struct cffw_point {
    // Coordinates are whole numbers of 1/256 unit, so equality is exact and needs no tolerance.
    // The flag `on` is false for the two control points of a curve.
    long x, y;
    bool on;
    bool operator==(const cffw_point& o) const { return x == o.x && y == o.y && on == o.on; }
    // This order has no geometric meaning. It exists so that vectors of points, and so whole
    // contours, can be sorted in cffw_normalize.
    bool operator<(const cffw_point& o) const { return std::tie(x, y, on) < std::tie(o.x, o.y, o.on); }
};
// The test framework uses this to print points when two outlines differ. Only control points are
// marked.
std::ostream& operator<<(std::ostream& os, const cffw_point& p) {
    return os << "(" << p.x << "," << p.y << (p.on ? "" : " off") << ")";
}
using cffw_contours = std::vector<std::vector<cffw_point>>;

// Closing points and empty contours dropped; contours in a fixed order (an
// accented character's pieces come in either order).
void cffw_normalize(cffw_contours& cs) {
    cffw_contours kept;
    for (auto& c : cs) {
        // The repeated closing point goes first and the size is tested afterwards. A contour that
        // starts and ends on the same point with nothing between is thus cut to one point and
        // dropped by the next line. The starting point is not normalized: two contours that trace
        // the same shape from different points still compare unequal.
        if (c.size() > 1 && c.back() == c.front()) c.pop_back();
        if (c.size() > 1) kept.push_back(c);
    }
    std::sort(kept.begin(), kept.end());
    cs = kept;
}

// A glyph drawn by our interpreter (unhinted, character units) in units of
// 1/256, and its advance.
struct cffw_drawing {
    // `code` is the result of the drawing call. It is kept beside the outline so that the caller
    // can report a failure with the glyph's name.
    int code = 0;
    cffw_contours contours;
    double advance = 0;
};

class CffWriter : public psf_type1_font_fixture {
protected:
    // The fonts made by make_cid_font were allocated from env.mem(), so they are released before
    // the base fixture takes its own state down.
    void TearDown() override {
        for (kq_font* f : extra_fonts) kq_free_object(env.mem(), f, "cffw font");
        psf_type1_font_fixture::TearDown();
    }

    // The fixture's font as a Type 2 font (set before adding glyphs).
    void make_type2() {
        // With a bias of 107 the operand -107 calls subroutine 0 and -106 calls subroutine 1. Type
        // 2 fonts use this bias while they have fewer than 1240 subroutines, so a test that adds
        // more would have to change it. The two widths are held in 1/256 units, and the DICT
        // entries read back are 500 and 100.
        font->FontType = ft_encrypted2;
        font->data.lenIV = -1;
        font->data.interpret = kq_type2_interpret_proc;
        font->data.subroutine_bias = 107;
        font->data.global_subroutine_bias = 107;
        font->data.defaultWidthX = 500 * 256;
        font->data.nominalWidthX = 100 * 256;
    }
    // Type 2 glyphs with local and global subroutines, hints, masks, every
    // curve form, flex and an accented character (endchar with 4 operands).
    void build_type2_font() {
        // The numbers passed to op are charstring operators: 21, 5, 6 and 8 are rmoveto, rlineto,
        // hlineto and rrcurveto, 1 and 3 the stem hints, 10 and 29 the local and global calls, 11
        // return and 14 endchar. A glyph's width is an extra operand before its first
        // stack-clearing operator and is added to the nominal 100. Without one the default 500
        // applies, as in .notdef.
        make_type2();
        subr(cs_asm().n(100).n(0).op(5).n(0).n(100).op(5).op(11));
        subr(cs_asm().n(-100).n(0).op(5).op(11));
        gsubrs.push_back(cs_asm().n(30).n(40).n(50).n(60).n(70).n(80).op(8).op(11).b);
        glyph(".notdef", cs_asm().op(14));
        // A lone operand before endchar is a width, so the advance is 100 + 150 = 250 with no
        // outline.
        glyph("space", cs_asm().n(150).op(14));
        // The hstem has five operands, an odd count, so the first is the width: 100 + 500 = 600.
        // The other four are two stems, 0 to 50 and, since the second start is relative to the end
        // of the first, 700 to 750.
        glyph("A", cs_asm().n(500).n(0).n(50).n(650).n(50).op(1).n(20).n(0).op(21).n(280).n(700).n(280).n(-700)
                       .op(5).n(-180).n(200).op(21).n(100).n(0).n(-50).n(125).op(5).op(14));
        glyph("acute", cs_asm().n(60).n(550).op(21).n(120).n(150).op(5).n(20).n(10).n(30).n(-10).n(10).n(-30)
                           .op(8).op(14));
        // Five operands before endchar: the width 100 + 520 = 620, then the accent's offset (200,
        // 100), then the base and accent as StandardEncoding codes, 65 for A and 194 for acute.
        // This reference by code is why a subset with Aacute must also carry those two glyphs.
        glyph("Aacute", cs_asm().n(520).n(200).n(100).n(65).n(194).op(14));
        // One horizontal and two vertical stems make three hints, so the mask after operator 19
        // takes one byte, and 0xe0 sets its top three bits. If a stem is added or removed the mask
        // must be changed with it; past eight stems it grows to two bytes.
        glyph("B", cs_asm().n(0).n(60).op(1).n(0).n(80).n(400).n(80).op(3).op(19).raw({0xe0}).n(50).n(0).op(21)
                       .n(300).n(150).n(0).n(120).n(150).op(31).n(150).n(-120).n(0).n(-150).op(30).n(-300).op(6)
                       .op(14));
        // The first of three rmoveto operands is the width, 100 + 40 = 140. The five operands of
        // operator 27 begin with an extra vertical step of 150 for a curve that would otherwise
        // start horizontally.
        glyph("C", cs_asm().n(40).n(300).n(0).op(21).n(150).n(250).n(100).n(250).n(350).op(27).n(250).n(-100)
                       .n(350).n(-250).op(30).n(-150).n(-300).n(-100).n(-350).op(31).op(14));
        // Calls local subroutine 0 (two lines), local subroutine 1 (one line) and global
        // subroutine 0 (one curve). The outline depends on both INDEXes being written in their
        // original order.
        glyph("D", cs_asm().n(0).n(0).op(21).n(-107).op(10).n(-106).op(10).n(-107).op(29).op(14));
        // Flex takes thirteen operands: six coordinate pairs for two curves and then the flex
        // depth, 50. Unhinted, it must draw as two plain curves.
        glyph("F", cs_asm().n(0).n(0).op(21).n(100).n(120).n(100).n(0).n(100).n(0).n(100).n(0).n(100).n(0).n(100)
                       .n(-120).n(50).esc(35).op(14));
        // The raw bytes force the longer number forms. 28 4 176 is 1200, which gives a width of
        // 1300, and 28 7 208 is 2000. The lead 255 starts a 16.16 number, here exactly 100.
        glyph("G", cs_asm().raw({28, 0x04, 0xb0}).n(0).n(0).op(21).raw({28, 0x07, 0xd0}).n(0).op(5).raw({255, 0, 100, 0, 0})
                       .n(300).op(5).op(14));
    }
    // Every glyph of the test font as a glyph list.
    std::vector<kq_glyph> glyph_list(std::initializer_list<const char*> list) {
        std::vector<kq_glyph> out;
        for (const char* n : list) out.push_back(glyph_of(n));
        return out;
    }

    written write2(int options, const std::vector<kq_glyph>* subset = nullptr, const kq_int_rect* bbox = nullptr,
                   const kq_const_string* alt = nullptr) {
        // A null subset pointer asks for the whole font, and the count passed is then 0. The
        // callback's second argument is not needed here.
        return write_to_memory([&](stream* s, int*) {
            return psf_write_type2_font(s, font, options, subset ? subset->data() : nullptr,
                                        subset ? static_cast<std::uint32_t>(subset->size()) : 0, alt, bbox);
        });
    }
    // A parse failure is recorded as a test failure with the reader's message, but the reader is
    // still returned. The tests therefore check the write's own code before they read.
    static cff_reader read(const written& w) {
        cff_reader r;
        EXPECT_TRUE(r.parse(reinterpret_cast<const std::uint8_t*>(w.bytes.data()), w.bytes.size())) << r.error;
        return r;
    }

    cffw_drawing draw(kq_font_type1* f, kq_glyph glyph) {
        cffw_drawing d;
        path* p = new_path();
        double sbw[4] = {0, 0, 0, 0};
        d.code = kq_type1_glyph_outline(f, 0, glyph, nullptr, p, sbw);
        // Segments arrive in drawing order, and lines and curves are appended to the latest
        // contour, so a start segment has to come before them. A closing segment adds no point;
        // cffw_normalize removes the closing point of paths that draw back to their start, so both
        // ways of closing compare equal.
        for (const seg_rec& s : segments_of(p)) {
            const auto u = [](fixed v) { return static_cast<long>(v); };
            if (s.type == s_start) d.contours.push_back({{u(s.pt.x), u(s.pt.y), true}});
            if (s.type == s_line) d.contours.back().push_back({u(s.pt.x), u(s.pt.y), true});
            if (s.type == s_curve) {
                d.contours.back().push_back({u(s.p1.x), u(s.p1.y), false});
                d.contours.back().push_back({u(s.p2.x), u(s.p2.y), false});
                d.contours.back().push_back({u(s.pt.x), u(s.pt.y), true});
            }
        }
        cffw_normalize(d.contours);
        // Only the horizontal component of the width is compared.
        d.advance = sbw[2];
        return d;
    }

    // Every glyph of a written (non-CID) font re-read by our Type 2
    // interpreter equals the source glyph of the same name; returns the names.
    std::set<std::string> compare_reread(const written& w) {
        // Glyphs are paired by name, because the writer puts them in an order of its own: the
        // written font is asked by index and the source by the glyph value of the name. The
        // returned set lets the caller check which glyphs are present, since this loop sees only
        // those that were written and cannot notice a lost one.
        std::set<std::string> seen;
        const cff_reader r = read(w);
        cff_read_font rf;
        // The index -1 selects the font's single Private DICT; compare_cid_reread passes an FD
        // number instead.
        EXPECT_TRUE(rf.make(env.mem(), &r, -1));
        for (std::size_t g = 0; g < r.charstrings.size(); ++g) {
            const std::string name = r.glyph_name(g);
            seen.insert(name);
            const cffw_drawing theirs = draw(rf.font, g);
            const cffw_drawing ours = draw(font, glyph_of(name));
            EXPECT_EQ(theirs.code, 0) << name;
            EXPECT_EQ(theirs.contours, ours.contours) << name;
            EXPECT_EQ(theirs.advance, ours.advance) << name;
        }
        rf.release();
        return seen;
    }
    std::set<std::string> all_names() const { return std::set<std::string>(names.begin(), names.end()); }

    // ---- A CIDFontType 0 font: CIDs with their charstrings and FDs ------------------------------
    struct cid_glyph {
        cs_bytes cs;
        // The index of the glyph's font in fd_fonts, and so also of its local subroutines in
        // fd_subrs.
        int fd;
    };
    // The map keeps the CIDs in ascending order. A CID may be absent, and the callbacks then
    // report it as undefined.
    std::map<std::uint32_t, cid_glyph> cid_glyphs;
    std::vector<std::vector<cs_bytes>> fd_subrs;
    // These pointers and `cid` do not own their fonts. Each font is also in extra_fonts, which
    // TearDown frees, so make_cid_font can run twice in one test without losing the first set.
    std::vector<kq_font_type1*> fd_fonts;
    kq_font_cid0* cid = nullptr;
    std::vector<kq_font*> extra_fonts;
    const char* registry = "Adobe";
    const char* ordering = "Identity";

    // The font callbacks are static functions, so they reach the test's data through client_data.
    // make_cid_font sets it on the CID font and on each FD font; a font without it cannot use
    // these callbacks.
    static CffWriter* cffw_me(kq_font* f) { return static_cast<CffWriter*>(f->client_data); }
    // Serves both as the CID font's glyph source and as the base of fd_glyph_data. A glyph value
    // below the CID range is a range error, while a CID that the map lacks is undefined. The
    // writer treats the second as a glyph without data: CidSubsetsAndRefusals expects an empty
    // charstring for it.
    static int cid_glyph_data(kq_font_base* f, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
        CffWriter* t = cffw_me(f);
        if (glyph < kq_min_cid_glyph) return kq_error_rangecheck;
        const auto it = t->cid_glyphs.find(static_cast<std::uint32_t>(glyph - kq_min_cid_glyph));
        if (it == t->cid_glyphs.end()) return kq_error_undefined;
        kq_glyph_data_from_string(pgd, it->second.cs.data(), static_cast<std::uint32_t>(it->second.cs.size()), nullptr);
        *pfidx = it->second.fd;
        return 0;
    }
    static int fd_glyph_data(kq_font_type1* f, kq_glyph glyph, kq_glyph_data_t* pgd) {
        // The FD index is looked up and thrown away. An FD font answers for any CID in the map,
        // even one that belongs to another FD, so callers have to choose the right font
        // themselves.
        int fidx;
        return cid_glyph_data(f, glyph, pgd, &fidx);
    }
    static int fd_subr_data(kq_font_type1* f, int index, bool global, kq_glyph_data_t* pgd) {
        CffWriter* t = cffw_me(f);
        // The FD number is found by the font's address. The loop has no end test, so f must be one
        // of fd_fonts.
        int fd = 0;
        while (t->fd_fonts[static_cast<std::size_t>(fd)] != f) ++fd;
        // Global subroutines come from the one list of the fixture, local ones from the list of
        // this FD. The index arrives with the bias already added, so operand -107 is entry 0 here.
        const std::vector<cs_bytes>& v = global ? t->gsubrs : t->fd_subrs[static_cast<std::size_t>(fd)];
        if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return kq_error_rangecheck;
        kq_glyph_data_from_string(pgd, v[index].data(), static_cast<std::uint32_t>(v[index].size()), nullptr);
        return 0;
    }
    static int cid_glyph_info(kq_font* f, kq_glyph glyph, const kq_matrix* pmat, int members, kq_glyph_info_t* info) {
        CffWriter* t = cffw_me(f);
        const auto it = t->cid_glyphs.find(static_cast<std::uint32_t>(glyph - kq_min_cid_glyph));
        // The lookup above runs before the glyph value is known to be a CID, so both conditions
        // are tested here before the iterator is used.
        if (glyph < kq_min_cid_glyph || it == t->cid_glyphs.end()) return kq_error_undefined;
        // The CID font has no widths or interpreter settings of its own in this fixture; the FD
        // font that holds the glyph's Private data answers for it.
        return kq_type1_glyph_info(t->fd_fonts[static_cast<std::size_t>(it->second.fd)], glyph, pmat, members, info);
    }
    void make_cid_font(int num_fds) {
        // Starts the FD lists afresh, so local subroutines have to be added after this call.
        // cid_glyphs and gsubrs are left alone, and a test that builds a second font clears its
        // glyphs itself.
        fd_fonts.clear();
        fd_subrs.assign(static_cast<std::size_t>(num_fds), {});
        for (int i = 0; i < num_fds; ++i) {
            auto* fd = static_cast<kq_font_type1*>(static_cast<kq_font*>(
                kq_font_base_alloc(env.mem(), &st_kq_font_type1, &kq_font_procs_default, nullptr, "cffw font")));
            ASSERT_NE(fd, nullptr);
            extra_fonts.push_back(fd);
            fd_fonts.push_back(fd);
            fd->FontType = ft_encrypted2;
            fd->client_data = this;
            fd->FontMatrix = {1, 0, 0, 1, 0, 0};   // the CID font's own matrix scales
            const std::string n = "FD" + std::to_string(i);
            // Copies the terminating zero as well, while the size set below leaves it out.
            std::memcpy(fd->font_name.chars, n.c_str(), n.size() + 1);
            fd->font_name.size = static_cast<std::uint32_t>(n.size());
            fd->data.lenIV = -1;
            fd->data.BlueScale = 0.039625f;
            fd->data.BlueFuzz = 1;
            fd->data.procs = {fd_glyph_data, fd_subr_data, nullptr, nullptr, nullptr};
            fd->data.interpret = kq_type2_interpret_proc;
            fd->data.subroutine_bias = 107;
            fd->data.global_subroutine_bias = 107;
            // The FDs get different default and nominal widths so that a glyph tied to the wrong
            // FD shows in its advance. A width operand of 50 means 50 in FD 0 but 350 in FD 1, and
            // no operand means 1000 or 500.
            fd->data.defaultWidthX = (i == 0 ? 1000 : 500) * 256;
            fd->data.nominalWidthX = (i == 0 ? 0 : 300) * 256;
            fd->data.parent = nullptr;
        }
        cid = static_cast<kq_font_cid0*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_cid0, &kq_font_procs_default, nullptr, "cffw font")));
        ASSERT_NE(cid, nullptr);
        extra_fonts.push_back(cid);
        cid->FontType = ft_CID_encrypted;
        cid->client_data = this;
        cid->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
        std::memcpy(cid->font_name.chars, "TestCID", 8);
        cid->font_name.size = 7;
        cid->procs.enumerate_glyph = kq_font_cid0_enumerate_glyph;
        cid->procs.glyph_info = cid_glyph_info;
        // The lengths are written out by hand: 5 for "Adobe" and 8 for "Identity". Changing either
        // string means changing its number.
        cid->cidata.CIDSystemInfo.Registry = {reinterpret_cast<const std::uint8_t*>(registry), 5};
        cid->cidata.CIDSystemInfo.Ordering = {reinterpret_cast<const std::uint8_t*>(ordering), 8};
        cid->cidata.CIDSystemInfo.Supplement = 0;
        cid->cidata.CIDCount = 300;
        cid->cidata.GDBytes = 2;
        cid->cidata.FDBytes = 1;
        // The CID font points straight into the vector's storage, so fd_fonts must not grow or be
        // cleared while this CID font is in use.
        cid->cidata.FDArray = fd_fonts.data();
        cid->cidata.FDArray_size = static_cast<std::uint32_t>(num_fds);
        cid->cidata.glyph_data = cid_glyph_data;
    }
    // A square of side `size` at x, with a width (nominal + first operand).
    static cs_bytes cid_square(int width_operand, int x, int size, bool call_subr = false) {
        cs_asm a;
        // Zero stands for "no operand" and gives the FD's default width, so a width equal to the
        // nominal one cannot be asked for. For example, cid_square(-100, 20, 300) in FD 1 has the
        // advance 300 - 100 = 200.
        if (width_operand != 0) a.n(width_operand);
        // Three sides are drawn and the fourth is left to the implicit close. An optional
        // subroutine call comes after them, so its lines become part of the same contour.
        a.n(x).n(0).op(21).n(size).op(6).n(size).op(7).n(-size).op(6);
        if (call_subr) a.n(-107).op(10);   // local subr 0
        return a.op(14).b;
    }
    written write_cid(int options, const std::vector<std::uint8_t>* bits = nullptr, std::uint32_t nbits = 0) {
        return write_to_memory([&](stream* s, int*) {
            // Null bits ask for the whole font; otherwise nbits says how many CIDs the vector
            // covers.
            return psf_write_cid0_font(s, cid, options, bits ? bits->data() : nullptr, nbits, nullptr);
        });
    }
    // A subset bit vector with the given CIDs set.
    static std::vector<std::uint8_t> cid_bits(std::initializer_list<std::uint32_t> cids, std::uint32_t nbits) {
        std::vector<std::uint8_t> b((nbits + 7) / 8, 0);
        // The highest bit of a byte is the lowest CID: CID 12 is byte 1 with mask 0x80 >> 4 =
        // 0x08. Each CID must be below nbits, because the vector has just enough bytes for that
        // many.
        for (std::uint32_t c : cids) b[c >> 3] |= static_cast<std::uint8_t>(0x80 >> (c & 7));
        return b;
    }
    // The CID glyphs of a written CID font re-read by our Type 2
    // interpreter equal the source's; returns the CIDs.
    std::set<std::uint32_t> compare_cid_reread(const written& w) {
        std::set<std::uint32_t> seen;
        const cff_reader r = read(w);
        std::vector<cff_read_font> fds(r.fd_privates.size());
        // Each FD has its own Private DICT with widths and local subroutines, so one readable font
        // is built per FD.
        for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(fds[i].make(env.mem(), &r, static_cast<int>(i)));
        for (std::size_t g = 0; g < r.charstrings.size(); ++g) {
            // In a CID-keyed font the charset holds CIDs instead of string numbers, which is how
            // glyph index g is tied back to the source.
            const std::uint32_t c = r.charset[g];
            seen.insert(c);
            const auto it = cid_glyphs.find(c);
            // A CID that the source has no data for still takes a place in the written font, with
            // an empty charstring. It cannot be drawn, so it is counted as seen and the comparison
            // skipped.
            if (it == cid_glyphs.end()) {
                EXPECT_TRUE(r.charstrings[g].empty()) << "CID " << c << " has no data in the source";
                continue;
            }
            // The FD numbers must be those of the source, in a subset too: FDs are not renumbered.
            EXPECT_EQ(r.fd_of_glyph[g], it->second.fd) << c;
            const cffw_drawing theirs = draw(fds[r.fd_of_glyph[g]].font, kq_min_cid_glyph + c);
            const cffw_drawing ours = draw(fd_fonts[static_cast<std::size_t>(it->second.fd)], kq_min_cid_glyph + c);
            EXPECT_EQ(theirs.code, 0) << c;
            EXPECT_EQ(theirs.contours, ours.contours) << c;
            EXPECT_EQ(theirs.advance, ours.advance) << c;
        }
        for (auto& f : fds) f.release();
        return seen;
    }
};

// ---- Structure ---------------------------------------------------------------------------------

TEST_F(CffWriter, TwoGlyphFont) {
    glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
    glyph("A", cs_asm().hsbw(20, 600).rmoveto(0, 0).rlineto(280, 700).rlineto(280, -700).closepath().endchar());
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    const cff_reader r = read(w);
    EXPECT_EQ(r.header_offsize, 2);
    EXPECT_EQ(std::string(r.names[0].begin(), r.names[0].end()), "TestType1");
    ASSERT_EQ(r.charstrings.size(), 2u);
    // Entry 0 is .notdef. It is implied in the file, so the charset there holds just the one
    // string number, 34.
    EXPECT_EQ(r.charset, (std::vector<std::uint16_t>{0, 34}));   // SID of "A"
    EXPECT_TRUE(r.strings.empty());
    EXPECT_EQ(r.encoding_format, 0);
    EXPECT_EQ(r.codes, (std::vector<std::uint8_t>{65}));
    EXPECT_TRUE(r.supplements.empty());
    // Format byte, count and one code. .notdef has no code and takes no space.
    EXPECT_EQ(r.encoding_size, 3u);
    // The charset follows the Encoding: "0 1 65", then format 0 and one SID.
    const std::size_t enc = static_cast<std::size_t>(r.top_value(16));
    EXPECT_EQ(static_cast<std::size_t>(r.top_value(15)), enc + 3);
    // The expected bytes begin with a zero, so the string is built with an explicit length;
    // without it the literal would end at once. 0x41 is code 65 and 0x0022 is string number 34,
    // high byte first.
    EXPECT_EQ(w.bytes.substr(enc, 6), std::string("\x00\x01\x41\x00\x00\x22", 6));
}

TEST_F(CffWriter, EncodingOrderAndSupplements) {
    build_test_font();
    // A at two codes (the lower in the table), B and C, and a glyph name
    // the standard strings lack.
    glyph("Zed.alt", cs_asm().hsbw(0, 300).endchar());
    // The entries are out of order on purpose. For a glyph with two codes, 65 goes into the main
    // table and 200 into a supplement, whichever is listed first.
    custom_encoding = {{200, "A"}, {65, "A"}, {66, "B"}, {99, "Zed.alt"}, {67, "C"}};
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    const cff_reader r = read(w);
    // Glyph order: .notdef, the encoded glyphs (by glyph value), the rest.
    std::vector<std::string> order;
    for (std::size_t g = 0; g < r.charstrings.size(); ++g) order.push_back(r.glyph_name(g));
    ASSERT_EQ(order.size(), names.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{".notdef", "A", "B", "C", "Zed.alt"}));
    std::vector<kq_glyph> rest;
    for (std::size_t g = 5; g < order.size(); ++g) rest.push_back(glyph_of(order[g]));
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
    // The high bit of the format byte says that supplements follow; the low bits give format 0.
    EXPECT_EQ(r.encoding_format, 0x80);
    EXPECT_EQ(r.codes, (std::vector<std::uint8_t>{65, 66, 67, 99}));
    ASSERT_EQ(r.supplements.size(), 1u);
    // A supplement names its glyph by string number, not by glyph index: 34 is "A".
    EXPECT_EQ(r.supplements[0], (std::pair<std::uint8_t, std::uint16_t>{200, 34}));
    // Four codes, two bytes for format and count, three for the supplement (one for the code, two
    // for the string number) and one for the supplement count: 10 bytes. The charset must start
    // right after them.
    EXPECT_EQ(r.encoding_size, 4u + 2 + 3 + 1);
    EXPECT_EQ(static_cast<std::size_t>(r.top_value(15)), static_cast<std::size_t>(r.top_value(16)) + r.encoding_size);
    // The one non-standard name is the only string.
    ASSERT_EQ(r.strings.size(), 1u);
    // The standard strings take the numbers 0 to 390, so a font's own strings start at 391.
    // Zed.alt is glyph 4, after the three encoded letters.
    EXPECT_EQ(r.charset[4], 391);
    EXPECT_EQ(r.sid_string(391), "Zed.alt");
}

// The font is written twice with different fields and options. The second half changes the font
// set up by the first, so the order of the two matters.
TEST_F(CffWriter, TopDictEntries) {
    build_test_font();
    full_name = "Test Regular";
    family_name = "Test";
    copyright = "Free";
    font->UID.id = 4000123;
    font->PaintType = 2;
    font->StrokeWidth = 20;
    const kq_int_rect bbox{{-100, -300}, {2200, 1000}};
    written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, nullptr, &bbox);
    ASSERT_EQ(w.code, 0);
    cff_reader r = read(w);
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.top_value(2))), "Test Regular");
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.top_value(3))), "Test");
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.top_value(32))), "Free");
    EXPECT_EQ(r.top.at(5), (std::vector<double>{-100, -300, 2200, 1000}));
    EXPECT_EQ(r.top_value(13), 4000123);
    EXPECT_EQ(r.top_value(32 + 5), 2);
    EXPECT_EQ(r.top_value(32 + 8), 20);
    // Entries that equal their CFF default are left out, so their absence is what is checked. A
    // reader fills in 0.001 for the matrix and 2 for the charstring type.
    EXPECT_EQ(r.top.count(32 + 7), 0u) << "the default FontMatrix is not written";
    EXPECT_EQ(r.top.count(32 + 6), 0u) << "CharstringType 2 is the default";
    // The strings come in the order they were entered, Top DICT first.
    EXPECT_EQ(r.sid_string(391), "Test Regular");

    // Reduced Top DICT: no Copyright, no PaintType; an XUID, another matrix.
    std::int64_t xvalues[2] = {7, 8};
    // An id of -2 marks two extended values at the pointer instead of a plain unique number. They
    // come back under operator 14, and operator 13 is absent.
    font->UID = {-2, xvalues};
    font->FontMatrix = {0.002f, 0, 0, 0.002f, 0, 0};
    w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS | WRITE_TYPE2_AR3);
    ASSERT_EQ(w.code, 0);
    r = read(w);
    EXPECT_EQ(r.top.count(32), 0u);
    EXPECT_EQ(r.top.count(32 + 5), 0u);
    EXPECT_EQ(r.top.count(5), 0u);
    EXPECT_EQ(r.top.count(13), 0u);
    EXPECT_EQ(r.top.at(14), (std::vector<double>{7, 8}));
    ASSERT_EQ(r.top.count(32 + 7), 1u);
    // The matrix went through decimal digits, so it is compared as a float, the precision it had
    // in the font.
    EXPECT_FLOAT_EQ(static_cast<float>(r.top.at(32 + 7)[0]), 0.002f);
    // xvalues is a local array. The font outlives this test body, so the pointer is removed before
    // the array goes away.
    font->UID = {0, nullptr};
}

// The same fixture font is written in three forms, and then a Type 2 font in two. The option bits
// decide the charstring type, whether Subrs are written and whether the Private DICT has a lenIV
// entry.
TEST_F(CffWriter, CharstringForms) {
    // Converted: Type 2 charstrings, no Subrs, an empty INDEX after the Private DICT.
    build_test_font();
    font->data.BlueValues.count = 4;
    const float blues[4] = {-10, 0, 700, 710};
    std::memcpy(font->data.BlueValues.values, blues, sizeof blues);
    font->data.StdVW.count = 1;
    font->data.StdVW.values[0] = 85.5f;
    font->data.BlueScale = 0.05f;
    written w = write2(WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    cff_reader r = read(w);
    EXPECT_EQ(r.top.count(32 + 6), 0u);
    EXPECT_EQ(r.priv.d.count(19), 0u);
    EXPECT_EQ(r.priv.d.count(32 + 16), 0u) << "no lenIV when converting";
    // Blue values are stored as differences from the one before: -10, 0 - (-10) = 10, 700 - 0 =
    // 700, 710 - 700 = 10.
    EXPECT_EQ(r.priv.d.at(6), (std::vector<double>{-10, 10, 700, 10}));
    EXPECT_EQ(r.priv.d.at(11), (std::vector<double>{85.5}));
    EXPECT_FLOAT_EQ(static_cast<float>(r.priv.d.at(32 + 9)[0]), 0.05f);
    EXPECT_EQ(r.priv.d.count(20) + r.priv.d.count(21), 0u) << "widths only for Type 2 sources";
    // An INDEX with no entries is only its two-byte count, so two zero bytes follow the Private
    // DICT although it has no Subrs operator.
    EXPECT_EQ(w.bytes.substr(r.priv.after), std::string("\0\0", 2));
    EXPECT_TRUE(r.gsubrs.empty());

    // Not converted, lenIV kept: Type 1 charstrings as stored, Subrs, lenIV 4.
    w = write2(0);
    ASSERT_EQ(w.code, 0);
    r = read(w);
    // Type 1 charstrings need this entry, since a reader would otherwise assume type 2.
    EXPECT_EQ(r.top_value(32 + 6), 1);
    EXPECT_EQ(r.priv.d.at(32 + 16), (std::vector<double>{4}));
    ASSERT_EQ(r.priv.subrs.size(), subrs.size());
    for (std::size_t i = 0; i < subrs.size(); ++i) EXPECT_EQ(r.priv.subrs[i], subrs[i]);
    const int b = r.glyph_of_name("B");
    ASSERT_GE(b, 0);
    // `glyphs` holds the charstrings as stored in the font, `plain_glyphs` the same ones before
    // encryption. This form must match the first, the next one the second.
    EXPECT_EQ(r.charstrings[static_cast<std::size_t>(b)], glyphs["B"]);

    // No lenIV: decrypted, the four lead-in bytes gone.
    w = write2(WRITE_TYPE2_NO_LENIV);
    ASSERT_EQ(w.code, 0);
    r = read(w);
    EXPECT_EQ(r.priv.d.count(32 + 16), 0u);
    for (const auto& [name, plain] : plain_glyphs) {
        const int g = r.glyph_of_name(name);
        ASSERT_GE(g, 0) << name;
        EXPECT_EQ(r.charstrings[static_cast<std::size_t>(g)], plain) << name;
    }
    EXPECT_EQ(r.priv.subrs[4], plain_subrs[4]);

    // Type 2 source: widths in the Private DICT, local and global
    // subroutines as they are (global ones dropped with option 8).
    glyphs.clear();
    names.clear();
    subrs.clear();
    plain_glyphs.clear();
    plain_subrs.clear();
    build_type2_font();
    w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    r = read(w);
    EXPECT_EQ(r.priv.d.at(20), (std::vector<double>{500}));
    EXPECT_EQ(r.priv.d.at(21), (std::vector<double>{100}));
    // The Subrs offset is counted from the start of the Private DICT. It equals the DICT's size
    // because the subroutines follow it directly, and that size includes the bytes of this very
    // entry.
    EXPECT_EQ(r.priv.d.at(19), (std::vector<double>{static_cast<double>(r.priv.size)}));
    EXPECT_EQ(r.priv.subrs, subrs);
    EXPECT_EQ(r.gsubrs, gsubrs);
    w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS | WRITE_TYPE2_NO_GSUBRS);
    ASSERT_EQ(w.code, 0);
    EXPECT_TRUE(read(w).gsubrs.empty());
}

// The Top DICT comes before the data it points to, and its offsets vary in length with their
// value. Longer offsets push the data further back, so the writer has to repeat until the sizes
// agree.
TEST_F(CffWriter, LargeFontSettlesWithLongOffsets) {
    // Enough bytes that the offsets need the longer integer forms and the
    // header gives offset size 3.
    build_test_font();
    for (int i = 0; i < 300; ++i) {
        cs_asm a;
        // Each added glyph has its own width, so a shift between charstrings and names would show
        // in the comparison below.
        a.hsbw(10, 500 + i).rmoveto(0, 0);
        // Forty curves in each of 300 glyphs take the font past 65535 bytes, where two-byte
        // offsets no longer reach.
        for (int k = 0; k < 40; ++k) a.rrcurveto(10 + k, 20, 30, 40 + i % 7, 50, -60);
        glyph("g" + std::to_string(i), a.closepath().endchar());
    }
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    ASSERT_GT(w.bytes.size(), 40000u);
    const cff_reader r = read(w);
    EXPECT_EQ(r.header_offsize, 3);
    // The Private DICT and the two-byte empty INDEX after it are the end of the file, so nothing
    // may follow.
    EXPECT_EQ(r.priv.offset + r.priv.size + 2, w.bytes.size());
    EXPECT_EQ(compare_reread(w), all_names());
}

TEST_F(CffWriter, Errors) {
    // No .notdef.
    glyph("A", cs_asm().hsbw(0, 500).endchar());
    EXPECT_EQ(write2(WRITE_TYPE2_CHARSTRINGS).code, kq_error_rangecheck);
    // A conversion error is passed up: the font is usable, one glyph is not.
    glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
    // Operator 2 is reserved in charstrings, so the conversion of this glyph must fail, while the
    // others stay usable.
    glyph("broken", cs_asm().hsbw(0, 500).rmoveto(0, 0).op(2).endchar());
    EXPECT_EQ(write2(WRITE_TYPE2_CHARSTRINGS).code, kq_error_invalidfont);
    // A subset of what works; then a stream too small for it.
    const std::vector<kq_glyph> subset = glyph_list({"A"});
    // Neither .notdef nor the broken glyph is in the list. .notdef is added by the writer, and the
    // broken one is never converted, so the write succeeds.
    EXPECT_EQ(write2(WRITE_TYPE2_CHARSTRINGS, &subset).code, 0);
    // Forty bytes cannot hold even this small font. The writer has to report that the stream ran
    // out.
    std::vector<std::uint8_t> small(40);
    stream s;
    s_init(&s, nullptr);
    swrite_string(&s, small.data(), static_cast<std::uint32_t>(small.size()));
    EXPECT_EQ(psf_write_type2_font(&s, font, WRITE_TYPE2_CHARSTRINGS, subset.data(), 1, nullptr, nullptr),
              kq_error_ioerror);
}

TEST_F(CffWriter, SubsetOfEveryGlyphWithAccentedCharacters) {
    // Every glyph asked for: the accent pieces join the list before its
    // duplicates go, and must still fit.
    build_test_font();
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, nullptr);
    std::vector<kq_glyph> every;
    // In this fixture a glyph value is the glyph's position in names, so counting upward lists
    // them all.
    for (std::size_t i = 0; i < names.size(); ++i) every.push_back(i);
    const written ws = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &every);
    ASSERT_EQ(w.code, 0);
    ASSERT_EQ(ws.code, 0);
    // The results must be equal byte for byte: asking for all glyphs may not change their order,
    // the encoding or the offsets.
    EXPECT_EQ(ws.bytes, w.bytes);
}

// A memory that refuses the n-th allocation made under one client name and
// passes everything else to its target.
struct cffw_refusing_memory : kq_memory_t {
    kq_memory_t* target;
    const char* name;
    int refuse_at;   // 1-based
    // Counts only the requests made under `name`. It goes on after the refusal, so exactly one
    // request fails in a run.
    int seen;
};
// The cast is valid only because the procedures that use it are installed on this type alone, by
// cffw_refusing_init.
cffw_refusing_memory* cffw_refusing(kq_memory_t* m) { return static_cast<cffw_refusing_memory*>(m); }
bool cffw_refused(kq_memory_t* m, const char* c) {
    cffw_refusing_memory* r = cffw_refusing(m);
    // The order of the conditions matters: the counter moves only once the name has matched, and a
    // null name is passed through uncounted.
    return c != nullptr && std::strcmp(c, r->name) == 0 && ++r->seen == r->refuse_at;
}
void cffw_refusing_init(cffw_refusing_memory* r, kq_memory_t* target, const char* name, int refuse_at) {
    // Copies the target's whole base part first, so fields and procedures not replaced below keep
    // its values. Done later, it would overwrite the replacements.
    static_cast<kq_memory_t&>(*r) = *target;
    r->target = target;
    r->name = name;
    r->refuse_at = refuse_at;
    r->seen = 0;
    // Points to itself, so a request made through the non-collected memory is counted as well.
    r->non_gc_memory = r;
    // The lambdas capture nothing, as they must to become plain function pointers. They find their
    // state through the memory pointer they are given.
    r->procs.alloc_struct = [](kq_memory_t* m, const kq_struct_type_t* t, const char* c) -> void* {
        return cffw_refused(m, c) ? nullptr : kq_alloc_struct(cffw_refusing(m)->target, t, c);
    };
    r->procs.alloc_struct_array = [](kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                                     const char* c) -> void* {
        return cffw_refused(m, c) ? nullptr : kq_alloc_struct_array(cffw_refusing(m)->target, n, t, c);
    };
    // Hands out the target's own stable memory, so requests made there are not counted or refused.
    r->procs.stable = [](kq_memory_t* m) { return kq_memory_stable(cffw_refusing(m)->target); };
    r->procs.alloc_byte_array = [](kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) -> void* {
        return cffw_refused(m, c) ? nullptr : kq_alloc_byte_array(cffw_refusing(m)->target, n, e, c);
    };
    r->procs.alloc_bytes = [](kq_memory_t* m, std::uint32_t n, const char* c) -> void* {
        return cffw_refused(m, c) ? nullptr : kq_alloc_bytes(cffw_refusing(m)->target, n, c);
    };
    r->procs.free_object = [](kq_memory_t* m, void* p, const char* c) {
        // The blocks came from the target, so they go back to it. Frees are passed on for all
        // names.
        kq_free_object(cffw_refusing(m)->target, p, c);
    };
}

TEST_F(CffWriter, AllocationFailuresWriteNothingAndHoldNothing) {
    build_test_font();
    make_cid_font(1);
    cid_glyphs[0] = {cid_square(0, 0, 100), 0};
    cid_glyphs[1] = {cid_square(0, 10, 100), 0};
    struct row {
        const char* name;
        int allocations;
    };
    // The numbers state how many allocations each writer makes under its own name. They must be
    // updated when a writer gains or loses one.
    for (const row& r : {row{"psf_write_type2_font", 3}, row{"psf_write_cid0_font", 6}}) {
        // Position 10 is the first letter after "psf_write_": 't' for the Type 2 writer and 'c'
        // for the CID writer.
        const bool cid_font = r.name[10] == 'c';
        // Each allocation is refused once. The extra round refuses number allocations + 1, which
        // should not occur; if the writer made more than stated, that round would fail.
        for (int k = 1; k <= r.allocations + 1; ++k) {
            cffw_refusing_memory refusing;
            cffw_refusing_init(&refusing, env.mem(), r.name, k);
            kq_font* f = cid_font ? static_cast<kq_font*>(cid) : static_cast<kq_font*>(font);
            // The refusing memory is in place only during the write. It is local to this round, so
            // the font gets its own memory back before the round ends.
            f->memory = &refusing;
            const written w = cid_font ? write_cid(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS)
                                       : write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
            f->memory = env.mem();
            if (k <= r.allocations) {
                EXPECT_EQ(w.code, kq_error_vmerror) << r.name << " " << k;
                // An empty output shows that all these allocations come before the first byte is
                // written.
                EXPECT_TRUE(w.bytes.empty()) << r.name << " " << k;
            } else {
                EXPECT_EQ(w.code, 0) << r.name << ": " << r.allocations << " allocations";
            }
        }
    }
}

// ---- Reading the glyphs back with our Type 2 interpreter ------------------------------------------

TEST_F(CffWriter, ConvertedType1GlyphsRereadEqualTheSource) {
    build_test_font();
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(compare_reread(w), all_names());
    const std::vector<kq_glyph> subset = glyph_list({"Aacute", "B", "F", "K", "Ccedilla"});
    const written ws = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &subset);
    ASSERT_EQ(ws.code, 0);
    // Five glyphs are asked for and ten come back: .notdef, plus A and acute for Aacute, and C and
    // cedilla for Ccedilla.
    EXPECT_EQ(compare_reread(ws), (std::set<std::string>{".notdef", "A", "Aacute", "B", "C", "Ccedilla", "F", "K",
                                                         "acute", "cedilla"}));
}

TEST_F(CffWriter, Type2GlyphsRereadEqualTheSource) {
    build_type2_font();
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(compare_reread(w), all_names());
    const std::vector<kq_glyph> subset = glyph_list({"Aacute", "D"});
    const written ws = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &subset);
    ASSERT_EQ(ws.code, 0);
    // The subset keeps all subroutines (it does not know which are used).
    EXPECT_EQ(compare_reread(ws), (std::set<std::string>{".notdef", "A", "Aacute", "D", "acute"}));
}

TEST_F(CffWriter, TestBuilderAgreesWithTheWriter) {
    // The same Type 2 font made by the tests' own builder and by the writer
    // reads back as the same glyphs, names, subroutines and widths.
    build_type2_font();
    cff_builder b;
    for (const auto& [name, plain] : plain_glyphs) b.glyphs.emplace_back(name, plain);
    b.subrs = subrs;
    b.gsubrs = gsubrs;
    // The builder takes widths in whole units, while the fixture's font holds the same values
    // times 256.
    b.defaultWidthX = 500;
    b.nominalWidthX = 100;
    const cs_bytes built = b.build();
    cff_reader from_builder;
    ASSERT_TRUE(from_builder.parse(built.data(), built.size())) << from_builder.error;
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    const cff_reader from_writer = read(w);
    ASSERT_EQ(from_writer.charstrings.size(), from_builder.charstrings.size());
    // Glyphs are matched by name, so the two fonts may order them differently. The charstrings
    // themselves must be the same bytes, since a Type 2 source needs no conversion.
    for (std::size_t g = 0; g < from_builder.charstrings.size(); ++g) {
        const std::string name = from_builder.glyph_name(g);
        const int wg = from_writer.glyph_of_name(name);
        ASSERT_GE(wg, 0) << name;
        EXPECT_EQ(from_writer.charstrings[static_cast<std::size_t>(wg)], from_builder.charstrings[g]) << name;
    }
    EXPECT_EQ(from_writer.priv.subrs, from_builder.priv.subrs);
    EXPECT_EQ(from_writer.gsubrs, from_builder.gsubrs);
    EXPECT_EQ(from_writer.priv.d.at(20), from_builder.priv.d.at(20));
    EXPECT_EQ(from_writer.priv.d.at(21), from_builder.priv.d.at(21));
}

// ---- CID-keyed fonts ---------------------------------------------------------------------------

TEST_F(CffWriter, CidFontStructure) {
    make_cid_font(2);
    fd_subrs[0].push_back(cs_asm().n(-50).n(50).op(5).op(11).b);
    cid_glyphs[0] = {cid_square(0, 0, 100), 0};
    cid_glyphs[3] = {cid_square(50, 10, 200, true), 0};
    cid_glyphs[7] = {cid_square(-100, 20, 300), 1};
    const written w = write_cid(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    const cff_reader r = read(w);
    ASSERT_TRUE(r.is_cid());
    // Operator 12 30 holds registry, ordering and supplement. The first two are string numbers,
    // the third a plain number.
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.top.at(32 + 30)[0])), "Adobe");
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.top.at(32 + 30)[1])), "Identity");
    EXPECT_EQ(r.top.at(32 + 30)[2], 0);
    EXPECT_GE(r.top.at(32 + 30)[0], 391) << "no standard strings in a CID font";
    EXPECT_EQ(r.top.at(32 + 7), (std::vector<double>{0.001, 0, 0, 0.001, 0, 0})) << "always a FontMatrix";
    EXPECT_EQ(r.top_value(32 + 34), 300);
    EXPECT_EQ(r.charset, (std::vector<std::uint16_t>{0, 3, 7}));
    EXPECT_EQ(r.fdselect_format, 0);
    // FDSelect is indexed by glyph, not by CID: the third glyph, CID 7, is the one in FD 1.
    EXPECT_EQ(r.fd_of_glyph, (std::vector<std::uint8_t>{0, 0, 1}));
    ASSERT_EQ(r.fd_dicts.size(), 2u);
    EXPECT_EQ(r.fd_dicts[0].at(32 + 7), (std::vector<double>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(r.sid_string(static_cast<std::uint32_t>(r.fd_dicts[1].at(32 + 38)[0])), "FD1");
    EXPECT_EQ(r.fd_privates[0].subrs, fd_subrs[0]);
    EXPECT_TRUE(r.fd_privates[1].subrs.empty());
    EXPECT_EQ(r.fd_privates[1].d.at(21), (std::vector<double>{300}));
    EXPECT_EQ(compare_cid_reread(w), (std::set<std::uint32_t>{0, 3, 7}));

    // CIDCount 8720 is the default.
    cid->cidata.CIDCount = 8720;
    EXPECT_EQ(read(write_cid(WRITE_TYPE2_NO_LENIV)).top.count(32 + 34), 0u);
}

TEST_F(CffWriter, CidFdSelectForms) {
    // All glyphs in FD 0: format 0 below 8 glyphs, one range of format 3 from 8.
    // (The 7-glyph font also settles only after its Top DICT offsets have
    // dropped below 108 one after another, a pass each.)
    make_cid_font(1);
    struct row {
        int glyphs;
        int format;
        std::size_t size;
    };
    // Format 0 takes one byte plus one per glyph: 8 for 7 glyphs and 9 for 8. Format 3 with a
    // single range takes 1 + 2 + 3 + 2 = 8 bytes for any number of glyphs. At 7 glyphs the two are
    // equal and format 0 is chosen.
    const row rows[] = {{7, 0, 8}, {8, 3, 8}, {12, 3, 8}};
    for (const row& rw : rows) {
        cid_glyphs.clear();
        // Only even CIDs are used, so the sizes must follow from the number of glyphs and not from
        // the highest CID.
        for (int i = 0; i < rw.glyphs; ++i) cid_glyphs[static_cast<std::uint32_t>(i * 2)] = {cid_square(0, i, 50), 0};
        const written w = write_cid(WRITE_TYPE2_NO_LENIV);
        ASSERT_EQ(w.code, 0);
        const cff_reader r = read(w);
        EXPECT_EQ(r.fdselect_format, rw.format) << rw.glyphs;
        EXPECT_EQ(r.fdselect_size, rw.size) << rw.glyphs;
        // The CharStrings offset minus the FDSelect offset gives the size a second time, from the
        // Top DICT alone. It relies on the one following the other directly.
        EXPECT_EQ(static_cast<std::size_t>(r.top_value(17) - r.top_value(32 + 37)), rw.size) << rw.glyphs;
    }
    // Alternating FDs: format 0 is smaller.
    make_cid_font(2);
    cid_glyphs.clear();
    for (int i = 0; i < 10; ++i) cid_glyphs[static_cast<std::uint32_t>(i)] = {cid_square(0, i, 50), i % 2};
    const cff_reader r = read(write_cid(WRITE_TYPE2_NO_LENIV));
    // Ten glyphs with changing FDs would need ten ranges, 5 + 10 * 3 = 35 bytes, against 11 in
    // format 0.
    EXPECT_EQ(r.fdselect_format, 0);
    EXPECT_EQ(r.fd_of_glyph, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST_F(CffWriter, CidSubsetsAndRefusals) {
    make_cid_font(2);
    // CIDs 0 to 9 are in FD 0 and 10 to 19 in FD 1. Each third CID has no width operand, so the
    // subset below mixes default and explicit widths: CID 12 gets FD 1's default of 500 and CID 5
    // the sum 0 + 40.
    for (std::uint32_t c = 0; c < 20; ++c) cid_glyphs[c] = {cid_square(c % 3 == 0 ? 0 : 40, static_cast<int>(c), 60), c < 10 ? 0 : 1};
    // CIDs 0, 5, 12 and 17 (17 without data in the source: an empty charstring).
    cid_glyphs.erase(17);
    const std::vector<std::uint8_t> bits = cid_bits({0, 5, 12, 17}, 24);
    const written w = write_cid(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &bits, 24);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(compare_cid_reread(w), (std::set<std::uint32_t>{0, 5, 12, 17}));

    // CID 0 plays the part of .notdef, so a subset without it is refused.
    const std::vector<std::uint8_t> no_zero = cid_bits({5, 12}, 24);
    EXPECT_EQ(write_cid(WRITE_TYPE2_NO_LENIV, &no_zero, 24).code, kq_error_rangecheck);
    cid->cidata.FDArray_size = 0;
    EXPECT_EQ(write_cid(WRITE_TYPE2_NO_LENIV).code, kq_error_rangecheck);
    // FDSelect stores an FD number in one byte, so 256 is the most a font can have. Only the count
    // is changed here and fd_fonts still has two entries, so the refusal has to come before the
    // array is read.
    cid->cidata.FDArray_size = 257;
    EXPECT_EQ(write_cid(WRITE_TYPE2_NO_LENIV).code, kq_error_rangecheck);
    // Restores the count, so the last refusal can only come from the missing CID 0.
    cid->cidata.FDArray_size = 2;
    cid_glyphs.erase(0);   // the whole font must start at CID 0
    EXPECT_EQ(write_cid(WRITE_TYPE2_NO_LENIV).code, kq_error_rangecheck);
}

// ---- FreeType reads what we write ---------------------------------------------------------------

#ifdef CORVANE_HAVE_FREETYPE

class CffWriterFreeType : public CffWriter {
protected:
    void SetUp() override {
        CffWriter::SetUp();
        ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    }
    void TearDown() override {
        FT_Done_FreeType(lib);
        CffWriter::TearDown();
    }
    // FreeType's unhinted outline (font units, in 1/256) and advance.
    cffw_drawing freetype_glyph(FT_Face face, FT_UInt index) {
        cffw_drawing d;
        // Without scaling FreeType returns whole font units, which are multiplied by 256 below to
        // match our drawings. The test glyphs therefore need whole coordinates to compare equal.
        d.code = FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
        if (d.code != 0) return d;
        const FT_Outline& o = face->glyph->outline;
        int first = 0;
        for (int c = 0; c < o.n_contours; ++c) {
            std::vector<cffw_point> contour;
            // contours[c] is the index of the contour's last point, so the loop includes it and
            // the next contour starts one later.
            for (int k = first; k <= o.contours[c]; ++k)
                contour.push_back({o.points[k].x * 256, o.points[k].y * 256, FT_CURVE_TAG(o.tags[k]) == FT_CURVE_TAG_ON});
            first = o.contours[c] + 1;
            // The points are copied out because the face's glyph slot is reused by the next load.
            d.contours.push_back(contour);
        }
        cffw_normalize(d.contours);
        d.advance = static_cast<double>(face->glyph->metrics.horiAdvance);
        return d;
    }
    // Every glyph FreeType finds in a written bare CFF equals our drawing of
    // the source glyph of its name; returns the names.
    std::set<std::string> compare_freetype(const written& w) {
        std::set<std::string> seen;
        FT_Face face = nullptr;
        // FreeType reads from this buffer without copying it, so the written bytes must stay alive
        // until FT_Done_Face.
        const FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(w.bytes.data()),
                                                static_cast<FT_Long>(w.bytes.size()), 0, &face);
        EXPECT_EQ(err, 0);
        if (err != 0) return seen;
        for (FT_Long i = 0; i < face->num_glyphs; ++i) {
            char name[64] = {0};
            EXPECT_EQ(FT_Get_Glyph_Name(face, static_cast<FT_UInt>(i), name, sizeof name), 0);
            seen.insert(name);
            const cffw_drawing theirs = freetype_glyph(face, static_cast<FT_UInt>(i));
            const cffw_drawing ours = draw(font, glyph_of(name));
            EXPECT_EQ(theirs.code, 0) << name;
            EXPECT_EQ(ours.contours, theirs.contours) << name;
            EXPECT_EQ(ours.advance, theirs.advance) << name;
        }
        FT_Done_Face(face);
        return seen;
    }
    FT_Library lib = nullptr;
};

TEST_F(CffWriterFreeType, ConvertedType1FontWholeAndSubset) {
    build_test_font();
    const int pdf_options = WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS | WRITE_TYPE2_AR3;
    const written w = write2(pdf_options);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(compare_freetype(w), all_names());
    const std::vector<kq_glyph> subset = glyph_list({"Agrave", "D", "E", "G", "J", "H"});
    const written ws = write2(pdf_options, &subset);
    ASSERT_EQ(ws.code, 0);
    // Agrave brings in A and grave, which were not asked for.
    EXPECT_EQ(compare_freetype(ws), (std::set<std::string>{".notdef", "A", "Agrave", "D", "E", "G", "H", "J", "grave"}));
}

TEST_F(CffWriterFreeType, Type2FontWholeAndSubset) {
    build_type2_font();
    const written w = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(compare_freetype(w), all_names());
    const std::vector<kq_glyph> subset = glyph_list({"Aacute", "B", "F", "G"});
    const written ws = write2(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &subset);
    ASSERT_EQ(ws.code, 0);
    EXPECT_EQ(compare_freetype(ws), (std::set<std::string>{".notdef", "A", "Aacute", "B", "F", "G", "acute"}));
}

TEST_F(CffWriterFreeType, CidKeyedFontWholeAndSubset) {
    make_cid_font(2);
    fd_subrs[0].push_back(cs_asm().n(-50).n(50).op(5).op(11).b);
    gsubrs.push_back(cs_asm().n(30).n(40).n(50).n(60).n(70).n(80).op(8).op(11).b);
    // Fourteen CIDs from 0 to 39. Those below 20 are in FD 0 and call its local subroutine; FD 1
    // has none. Odd CIDs carry a width operand: CID 21 has the advance 300 + 210 = 510. CIDs 0,
    // 12, 24 and 36 also call the global subroutine, so it is used from both FDs.
    for (std::uint32_t c = 0; c < 40; c += 3) {
        cs_asm a;
        if (c % 2 == 1) a.n(static_cast<int>(c) * 10);
        a.n(static_cast<int>(c)).n(0).op(21).n(100).op(6).n(200).op(7);
        if (c < 20) a.n(-107).op(10);
        if (c % 4 == 0) a.n(-107).op(29);
        cid_glyphs[c] = {a.op(14).b, c < 20 ? 0 : 1};
    }
    // FreeType finds exactly the CIDs given, each as our interpreter draws it.
    const auto check = [&](const written& w, const std::set<std::uint32_t>& cids) {
        FT_Face face = nullptr;
        const FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(w.bytes.data()),
                                                static_cast<FT_Long>(w.bytes.size()), 0, &face);
        ASSERT_EQ(err, 0);
        EXPECT_TRUE(FT_IS_CID_KEYED(face));
        for (std::uint32_t c : cids) {
            // For a bare CID-keyed CFF, FreeType takes the glyph index as a CID, so c is passed
            // unchanged even in a subset, where the glyph positions differ.
            const cffw_drawing theirs = freetype_glyph(face, c);
            const int fd = cid_glyphs.at(c).fd;
            const cffw_drawing ours = draw(fd_fonts[static_cast<std::size_t>(fd)], kq_min_cid_glyph + c);
            EXPECT_EQ(theirs.code, 0) << c;
            EXPECT_EQ(ours.contours, theirs.contours) << c;
            EXPECT_EQ(ours.advance, theirs.advance) << c;
        }
        FT_Done_Face(face);
    };
    std::set<std::uint32_t> all;
    for (const auto& [c, g] : cid_glyphs) all.insert(c);
    const written w = write_cid(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS);
    ASSERT_EQ(w.code, 0);
    check(w, all);
    EXPECT_EQ(compare_cid_reread(w), all);
    // The four CIDs cover both FDs, default and explicit widths, and local and global calls. Forty
    // bits are enough for the highest CID, 39.
    const std::vector<std::uint8_t> bits = cid_bits({0, 9, 21, 36}, 40);
    const written ws = write_cid(WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS, &bits, 40);
    ASSERT_EQ(ws.code, 0);
    check(ws, {0, 9, 21, 36});
    EXPECT_EQ(compare_cid_reread(ws), (std::set<std::uint32_t>{0, 9, 21, 36}));
}

#endif  // CORVANE_HAVE_FREETYPE

}  // namespace
}  // namespace corvane::testing
