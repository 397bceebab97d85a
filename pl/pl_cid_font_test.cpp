// A resident TrueType font behind a Type 0 wrapper (a CIDFontType 2 font
// with the identity CID map under an Identity CMap), shown on the ppmraw
// device by the PDL TrueType glyph builder: two-byte codes give the same
// page as the same glyphs shown by index through the plain font, CIDs go
// through the font's CID map, and writing mode 1 moves the current point
// down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/font/cid_font.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/font/type0.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/truetype/type42.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {
namespace {

// A CID map that is not the identity: CID n is glyph n + 1.
int cid_test_shifted_map(kq_font_cid2* font, kq_glyph glyph) {
    const int gid = identity_CIDMap_proc(font, glyph);
    return gid < 0 ? gid : gid + 1;
}

class cid_resident_font : public testing::file_device_fixture {
protected:
    kq_font_dir* fdir = nullptr;
    pl_dict_t dict{};
    kq_font_type42* tt = nullptr;

    void SetUp() override {
        testing::file_device_fixture::SetUp();
        fdir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(fdir, nullptr);
        kq_setgridfittt(fdir, 0);   // outlines as the PDL interpreters draw them
        pl_dict_init(&dict, env.mem(), pl_free_font);
        ASSERT_EQ(pl_load_built_in_fonts("%rom%ttfonts/", env.mem(), &dict, fdir, 1, true), 1);
        std::uint8_t key[pl_resident_xl_key_size];
        const std::uint32_t size = pl_resident_font_key(0, true, key);
        void* value = nullptr;
        ASSERT_TRUE(pl_dict_lookup(&dict, key, size, &value, false, nullptr));
        // Resident fonts drop their data until first used.
        ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), static_cast<pl_font_t*>(value)), 0);
        kq_font* f = static_cast<pl_font_t*>(value)->pfont;
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->FontType, ft_TrueType);
        tt = static_cast<kq_font_type42*>(f);
    }
    void TearDown() override {
        pl_dict_release(&dict);
        kq_font_dir_free(fdir);
        testing::file_device_fixture::TearDown();
    }

    struct shown {
        std::string page;   // the ppm file's bytes
        kq_point start{}, end{};
        int code = 0;
    };
    // Shows `text` (bytes, or glyphs when `glyphs` is given) with `font`
    // at 40 pixels to the em on a 240 x 120 page at 72 dpi (user space in
    // ems).
    shown show(kq_font* font, const std::vector<std::uint8_t>& bytes, const std::vector<kq_glyph>& glyphs,
               const char* name) {
        shown out;
        make(kq_ppmraw_device, path(name));
        EXPECT_EQ(put_size(240, 120), 0);
        kq_state* pgs = kq_state_alloc(env.mem());
        EXPECT_NE(pgs, nullptr);
        EXPECT_GE(kq_opendevice(dev), 0);
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, rgb(255, 255, 255)), 0);
        EXPECT_EQ(kq_setdevice_no_erase(pgs, dev), 0);
        set_nonclient_dev_color(pgs->color[0].device_color, rgb(0, 0, 0));
        EXPECT_EQ(kq_setfont(pgs, font), 0);
        EXPECT_EQ(kq_translate(pgs, 20, 70), 0);
        EXPECT_EQ(kq_scale(pgs, 40, 40), 0);
        EXPECT_EQ(kq_moveto(pgs, 0, 0), 0);
        kq_currentpoint(pgs, &out.start);
        kq_text_params_t t{};
        if (glyphs.empty()) {
            t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
            t.data.bytes = bytes.data();
            t.size = static_cast<std::uint32_t>(bytes.size());
        } else {
            t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
            t.data.glyphs = glyphs.data();
            t.size = static_cast<std::uint32_t>(glyphs.size());
        }
        kq_text_enum_t* pte = nullptr;
        out.code = kq_text_begin(pgs, &t, env.mem(), &pte);
        if (out.code >= 0) {
            out.code = kq_text_process(pte);
            kq_text_release(pte, "test");
        }
        kq_currentpoint(pgs, &out.end);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        kq_state_free_chain(pgs);
        out.page = finish(path(name));
        return out;
    }
    static void free_wrapper(kq_font_type0* w, kq_memory_t* mem) {
        kq_font* cid = w->FDepVector[0];
        kq_cmap_free(const_cast<kq_cmap_t*>(w->CMap));
        kq_free_object(mem, w->Encoding, "test");
        kq_free_object(mem, w->FDepVector, "test");
        kq_free_object(mem, w, "test");
        kq_free_object(mem, cid, "test");
    }
};

// Counts the page's non-white bytes after the header.
std::size_t cid_test_ink(const std::string& page) {
    std::size_t header_end = 0;
    for (int lines = 0; lines < 3 && header_end < page.size(); ++header_end)
        if (page[header_end] == '\n') ++lines;
    std::size_t ink = 0;
    for (std::size_t i = header_end; i < page.size(); ++i)
        if (static_cast<std::uint8_t>(page[i]) != 0xff) ++ink;
    return ink;
}

// The ink's bounding box on the page, in pixels: x0, y0, x1, y1 (x1 and
// y1 past the last inked column and row); all zero without ink.
struct cid_test_box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const cid_test_box&) const = default;
};
cid_test_box cid_test_ink_box(const std::string& page, int width, int height) {
    std::size_t header_end = 0;
    for (int lines = 0; lines < 3 && header_end < page.size(); ++header_end)
        if (page[header_end] == '\n') ++lines;
    cid_test_box b{width, height, 0, 0};
    bool any = false;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t at = header_end + 3 * (static_cast<std::size_t>(y) * width + x);
            if (at + 2 >= page.size()) continue;
            if (static_cast<std::uint8_t>(page[at]) == 0xff && static_cast<std::uint8_t>(page[at + 1]) == 0xff &&
                static_cast<std::uint8_t>(page[at + 2]) == 0xff)
                continue;
            any = true;
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x + 1);
            b.y1 = std::max(b.y1, y + 1);
        }
    return any ? b : cid_test_box{};
}

std::vector<std::uint8_t> cid_test_codes(const std::vector<std::uint32_t>& cids) {
    std::vector<std::uint8_t> codes;
    for (std::uint32_t c : cids) {
        codes.push_back(static_cast<std::uint8_t>(c >> 8));
        codes.push_back(static_cast<std::uint8_t>(c));
    }
    return codes;
}

// The wrapper's CID font keeps the PDL TrueType glyph builder it copied:
// no client builder is involved.
TEST_F(cid_resident_font, two_byte_codes_draw_the_glyphs_of_the_plain_font) {
    const std::vector<std::uint32_t> gids = {36, 37, 68, 41};
    std::vector<kq_glyph> glyphs;
    for (std::uint32_t g : gids) glyphs.push_back(kq_min_glyph_index + g);
    const shown plain = show(tt, {}, glyphs, "plain.ppm");
    ASSERT_EQ(plain.code, 0);
    ASSERT_GT(cid_test_ink(plain.page), 100u) << "the glyphs draw something";
    const cid_test_box plain_box = cid_test_ink_box(plain.page, 240, 120);
    EXPECT_GT(plain_box.x1 - plain_box.x0, 40) << "four glyphs are wider than one em";

    kq_font_type0* w = nullptr;
    ASSERT_EQ(kq_font_type0_from_type42(&w, tt, 0, false, env.mem()), 0);
    ASSERT_EQ(w->FDepVector[0]->procs.build_char, pl_tt_build_char);
    const shown composite = show(w, cid_test_codes(gids), {}, "type0.ppm");
    ASSERT_EQ(composite.code, 0);
    EXPECT_EQ(cid_test_ink_box(composite.page, 240, 120), plain_box);
    ASSERT_EQ(composite.page.size(), plain.page.size());
    EXPECT_TRUE(composite.page == plain.page) << "the Type 0 page differs from the plain font's";
    EXPECT_DOUBLE_EQ(composite.end.x, plain.end.x);
    EXPECT_DOUBLE_EQ(composite.end.y, plain.end.y);
    EXPECT_GT(plain.end.x, plain.start.x);

    // One glyph alone: the box of glyph 37 shown by CID equals that by index.
    const shown one_plain = show(tt, {}, {kq_min_glyph_index + 37}, "one_plain.ppm");
    const shown one_cid = show(w, {0, 37}, {}, "one_cid.ppm");
    ASSERT_EQ(one_cid.code, 0);
    EXPECT_EQ(cid_test_ink_box(one_cid.page, 240, 120), cid_test_ink_box(one_plain.page, 240, 120));
    EXPECT_FALSE(cid_test_ink_box(one_cid.page, 240, 120) == plain_box);

    // A CID past the font's glyphs is refused by the CID map.
    const std::uint32_t past = tt->trueNumGlyphs;
    const shown bad = show(w, {static_cast<std::uint8_t>(past >> 8), static_cast<std::uint8_t>(past)}, {}, "bad.ppm");
    EXPECT_EQ(bad.code, kq_error_rangecheck);
    free_wrapper(w, env.mem());
}

// The builder asks the font's CID map for the glyph: with a map that
// shifts by one, CIDs 35, 36, 67, 40 draw glyphs 36, 37, 68, 41.
TEST_F(cid_resident_font, cids_go_through_the_fonts_cid_map) {
    const std::vector<std::uint32_t> gids = {36, 37, 68, 41};
    std::vector<kq_glyph> glyphs;
    for (std::uint32_t g : gids) glyphs.push_back(kq_min_glyph_index + g);
    const shown plain = show(tt, {}, glyphs, "plain.ppm");
    ASSERT_EQ(plain.code, 0);

    kq_font_type0* w = nullptr;
    ASSERT_EQ(kq_font_type0_from_type42(&w, tt, 0, false, env.mem()), 0);
    static_cast<kq_font_cid2*>(w->FDepVector[0])->cidata.CIDMap_proc = cid_test_shifted_map;
    const shown shifted = show(w, cid_test_codes({35, 36, 67, 40}), {}, "shifted.ppm");
    ASSERT_EQ(shifted.code, 0);
    EXPECT_TRUE(shifted.page == plain.page) << "the CIDs were not mapped through the CID map";
    const shown unshifted = show(w, cid_test_codes(gids), {}, "unshifted.ppm");
    ASSERT_EQ(unshifted.code, 0);
    EXPECT_FALSE(unshifted.page == plain.page);
    free_wrapper(w, env.mem());
}

// The resident fonts carry no vertical metrics: in writing mode 1 the PDL
// builder advances each glyph down by the top of the font's box, the
// vertical metrics a CID font takes from its FontBBox.
TEST_F(cid_resident_font, vertical_writing_moves_the_current_point_down) {
    ASSERT_EQ(tt->metrics[1].length, 0u) << "the fixture font was meant to have no vertical metrics";
    const double top = tt->FontBBox.q.y;
    ASSERT_GT(top, 0.5);
    kq_font_type0* w = nullptr;
    ASSERT_EQ(kq_font_type0_from_type42(&w, tt, 1, false, env.mem()), 0);
    ASSERT_EQ(w->WMode, 1);
    ASSERT_EQ(w->FDepVector[0]->procs.build_char, pl_tt_build_char);
    const shown one = show(w, {0, 36}, {}, "vertical_one.ppm");
    ASSERT_EQ(one.code, 0);
    const shown v = show(w, {0, 36, 0, 37}, {}, "vertical.ppm");
    ASSERT_EQ(v.code, 0);
    EXPECT_GT(cid_test_ink(v.page), 100u);
    EXPECT_NEAR(v.end.x, v.start.x, 1e-3);
    EXPECT_NEAR(v.end.y, v.start.y - 2 * top, 1e-3) << "two glyphs, each down by the box's top";
    // The second glyph is drawn below the first: the ink reaches further
    // down the page (larger y in device rows) by the advance, 40 pixels an em.
    const cid_test_box b1 = cid_test_ink_box(one.page, 240, 120);
    const cid_test_box b2 = cid_test_ink_box(v.page, 240, 120);
    EXPECT_EQ(b2.y0, b1.y0);
    EXPECT_GT(b2.y1 - b1.y1, static_cast<int>(40 * top) - 12);

    // Writing mode 0 through the same font still advances to the right.
    kq_font_type0* h = nullptr;
    ASSERT_EQ(kq_font_type0_from_type42(&h, tt, 0, false, env.mem()), 0);
    const shown across = show(h, {0, 36, 0, 37}, {}, "horizontal.ppm");
    ASSERT_EQ(across.code, 0);
    EXPECT_GT(across.end.x, across.start.x + 0.5);
    EXPECT_NEAR(across.end.y, across.start.y, 1e-6);
    const cid_test_box bh = cid_test_ink_box(across.page, 240, 120);
    EXPECT_LT(b2.x1 - b2.x0, bh.x1 - bh.x0) << "the vertical glyphs are stacked, not side by side";
    EXPECT_LT(bh.y1 - bh.y0, b2.y1 - b2.y0);
    free_wrapper(h, env.mem());
    free_wrapper(w, env.mem());
}

// Glyph information of a CID font made from a PDL TrueType font (what the
// font writers ask for) goes through the CID map too: with the shifted map
// CID 35 answers for glyph 36; an unmapped CID has no information.
TEST_F(cid_resident_font, glyph_information_maps_cids_through_the_cid_map) {
    kq_font_cid2* cid = nullptr;
    ASSERT_EQ(kq_font_cid2_from_type42(&cid, tt, 0, env.mem()), 0);
    const int members = GLYPH_INFO_WIDTH0 | GLYPH_INFO_BBOX;
    auto info_of = [&](kq_font* f, kq_glyph g, kq_glyph_info_t* out) {
        *out = kq_glyph_info_t{};
        return f->procs.glyph_info(f, g, nullptr, members, out);
    };
    kq_glyph_info_t by_index36{}, by_index37{}, by_cid{};
    ASSERT_EQ(info_of(tt, kq_min_glyph_index + 36, &by_index36), 0);
    ASSERT_EQ(info_of(tt, kq_min_glyph_index + 37, &by_index37), 0);
    ASSERT_NE(by_index36.bbox.q.x, by_index37.bbox.q.x) << "the fixture glyphs must differ";

    cid->cidata.CIDMap_proc = cid_test_shifted_map;
    struct row {
        std::uint32_t cid;
        const kq_glyph_info_t* expected;
    };
    for (const row& r : {row{35, &by_index36}, row{36, &by_index37}}) {
        SCOPED_TRACE(r.cid);
        ASSERT_EQ(info_of(cid, kq_min_cid_glyph + r.cid, &by_cid), 0);
        EXPECT_DOUBLE_EQ(by_cid.width[0].x, r.expected->width[0].x);
        EXPECT_DOUBLE_EQ(by_cid.bbox.p.x, r.expected->bbox.p.x);
        EXPECT_DOUBLE_EQ(by_cid.bbox.p.y, r.expected->bbox.p.y);
        EXPECT_DOUBLE_EQ(by_cid.bbox.q.x, r.expected->bbox.q.x);
        EXPECT_DOUBLE_EQ(by_cid.bbox.q.y, r.expected->bbox.q.y);
    }
    // The glyph index procedure itself, and a CID the map refuses.
    EXPECT_EQ(cid->get_glyph_index(cid, kq_min_cid_glyph + 67), 68u);
    cid->cidata.CIDMap_proc = identity_CIDMap_proc;
    const std::uint32_t past = tt->trueNumGlyphs;
    EXPECT_EQ(cid->get_glyph_index(cid, kq_min_cid_glyph + past), static_cast<std::uint32_t>(kq_no_glyph));
    EXPECT_LT(info_of(cid, kq_min_cid_glyph + past, &by_cid), 0);
    // Glyph-index glyphs are not mapped.
    EXPECT_EQ(cid->get_glyph_index(cid, 41), 41u);
    kq_free_object(env.mem(), cid, "test");
}

}  // namespace
}  // namespace corvane
