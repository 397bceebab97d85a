// PCL5 passthrough: PCL5 text at the same pixels as the PCL5 interpreter
// alone prints it (at the PCL XL current point, or at (0, 2400) without
// one), snippet and full page modes, the orientation carried back, the
// character shear kept across runs, PCLSelectFont (also split across runs),
// missing data, and a PCL5 instance's permanent soft font and macro left
// alone by a passthrough that deletes fonts and macros.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/state/coord_ops.h"
#include "pcl/pcl_fontsel.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_state.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;
using pt_pixels = std::set<std::pair<int, int>>;

pxl_job& pt_passthrough(pxl_job& j, const std::string& pcl) {
    return j.op(pxtPassthrough).data(std::vector<std::uint8_t>(pcl.begin(), pcl.end()), pcl.size() > 255);
}

class PxlPassthrough : public testing::pxl_instance_fixture {
protected:
    pt_pixels page_ink() const {
        pt_pixels s;
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x)
                if ((md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1) s.insert({x, y});
        return s;
    }
    // A PCL XL job (session, one page with `body`); the last result.
    int run_xl(const std::function<void(pxl_job&)>& body) {
        pl_dnit_job(inst);
        pl_init_job(inst);
        pxl_job j;
        j.begin_session().begin_page();
        body(j);
        j.end_page().end_session();
        return feed(stream(j)).back();
    }
    // The page the PCL5 interpreter alone prints for `pcl` on this device.
    pt_pixels pcl5_alone(const std::string& pcl) {
        pl_interp_t* interp = nullptr;
        pl_interp_instance_t* pcl5 = nullptr;
        EXPECT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        EXPECT_EQ(pl_allocate_interp_instance(&pcl5, interp, env.mem()), 0);
        pl_set_client_instance(pcl5, pjl, PJL_CLIENT);
        pl_set_pre_page_action(pcl5, snapshot_page, this);
        EXPECT_EQ(pl_set_device(pcl5, md), 0);
        pl_init_job(pcl5);
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(pcl.data()), static_cast<std::uint32_t>(pcl.size()));
        EXPECT_GE(pl_process(pcl5, &w), 0);
        pl_process_eof(pcl5);
        pl_remove_device(pcl5);
        pl_deallocate_interp_instance(pcl5);
        return snapshot;
    }
    static int snapshot_page(pl_interp_instance_t*, void* closure) {
        auto* f = static_cast<PxlPassthrough*>(closure);
        f->snapshot = f->page_ink();
        return 1;   // not output
    }
    pcl_state_t* pt_pcs() const { return pxs->passthrough ? pxs->passthrough->pcs : nullptr; }

    pt_pixels snapshot;
};

TEST_F(PxlPassthrough, PclTextPrintsAsThePcl5InterpreterPrintsIt) {
    // The passthrough's unit is 600 per inch and its top margin a sixth of
    // an inch (one line at 6 lines an inch); PCL5 alone is told so.
    ASSERT_EQ(run_xl([](pxl_job& j) { pt_passthrough(j, "\033*p300x300Y\033(s3BHello"); }), 0) << pxs->error_line;
    const pt_pixels got = page_ink();
    EXPECT_GT(got.size(), 300u);
    EXPECT_EQ(got, pcl5_alone("\033E\033&u600D\033&l1E\033*p300x300Y\033(s3BHello\f"));
    EXPECT_EQ(pages, 1);

    // Without a current point the cursor is (0, 2400) centipoints: PCL5
    // alone gets there with no top margin and 200 units down.
    ASSERT_EQ(run_xl([](pxl_job& j) { pt_passthrough(j, "Hello"); }), 0);
    const pt_pixels at_2400 = page_ink();   // before PCL5 alone uses the device
    EXPECT_EQ(at_2400, pcl5_alone("\033E\033&u600D\033&l0E\033*p0x200YHello\f"));

    // With one, the cursor is the PCL XL current point: (1 inch, 1 inch)
    // of the paper is (0.75 inch, 1 inch) of the PCL5 logical page.
    ASSERT_EQ(run_xl([](pxl_job& j) {
                  j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
                  pt_passthrough(j, "Hello");
              }),
              0);
    const pt_pixels at_point = page_ink();
    EXPECT_GT(at_point.size(), 300u);
    EXPECT_EQ(at_point, pcl5_alone("\033E\033&u600D\033&l0E\033*p450x600YHello\f"));
}

TEST_F(PxlPassthrough, PagesEndAsTheModeSays) {
    // Snippet mode: PCL XL drew first, so a PCL5 form feed prints nothing.
    ASSERT_EQ(run_xl([](pxl_job& j) {
                  j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
                  j.ssp(300, 300).attr(pxaPoint).op(pxtSetCursor);
                  j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
                  j.us(4).attr(pxaSourceWidth).us(4).attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize);
                  j.op(pxtBeginImage);
                  j.us(0).attr(pxaStartLine).us(4).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
                  j.op(pxtReadImage).data(std::vector<std::uint8_t>(16, 0));
                  j.op(pxtEndImage);
                  pt_passthrough(j, "\033*p300x300YA\f");
              }),
              0);
    EXPECT_EQ(pages, 1);
    // The image is still there: starting PCL5 erased nothing.
    long image_ink = 0;
    for (const auto& [x, y] : page_ink()) image_ink += x >= 150 && x < 154 && y >= 150 && y < 154;
    EXPECT_EQ(image_ink, 16);
    // Full page mode: the form feed prints a page of its own.
    pages = 0;
    ASSERT_EQ(run_xl([](pxl_job& j) { pt_passthrough(j, "\033*p300x300YA\f"); }), 0);
    EXPECT_EQ(pages, 2);
    // A PCL5 landscape page goes on in landscape after the run.
    pl_dnit_job(inst);
    pl_init_job(inst);
    pxl_job k;
    k.begin_session().begin_page();
    ASSERT_EQ(feed(stream(k)).back(), 0);
    kq_matrix portrait{}, landscape{};
    kq_currentmatrix(pxs->pgs, &portrait);
    EXPECT_EQ(pxs->orientation, 0);
    pxl_job rest;
    pt_passthrough(rest, "\033&l1O\033*p100x100YA").op(pxtNewPath);
    ASSERT_EQ(feed(rest.data()).back(), 0);
    EXPECT_EQ(pxs->orientation, 1);
    kq_currentmatrix(pxs->pgs, &landscape);
    EXPECT_FLOAT_EQ(landscape.xx, 0.0f);
    EXPECT_NE(portrait.xx, 0.0f);
    EXPECT_TRUE(pxs->have_page);
}

TEST_F(PxlPassthrough, CharacterShearIsKeptAcrossRuns) {
    pl_dnit_job(inst);
    pl_init_job(inst);
    pxl_job j;
    j.begin_session().begin_page();
    j.rp(0.5f, 0).attr(pxaCharShear).op(pxtSetCharShear);
    pt_passthrough(j, "x").op(pxtNewPath);
    ASSERT_EQ(feed(stream(j)).back(), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(pxs->pxgs->char_shear[0]), 0.5f);
    // Set back to none before a later run, it comes back after it.
    pxl_job k;
    k.rp(0, 0).attr(pxaCharShear).op(pxtSetCharShear);
    pt_passthrough(k, "y").op(pxtNewPath);
    ASSERT_EQ(feed(k.data()).back(), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(pxs->pxgs->char_shear[0]), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(pxs->pxgs->char_shear[1]), 0.0f);
}

TEST_F(PxlPassthrough, PclSelectFontChoosesThroughPcl5AndMayBeContinued) {
    pl_dnit_job(inst);
    pl_init_job(inst);
    pxl_job j;
    j.begin_session().begin_page();
    // 12 points: 100 units at 600 per inch.  The typeface value (Times)
    // waits for its final character.
    j.string("\033(8U\033(s1p12v0s0b4101").attr(pxaPCLSelectFont).op(pxtSetFont);
    ASSERT_EQ(feed(stream(j)).back(), 0) << pxs->error_line;
    ASSERT_NE(pt_pcs(), nullptr);
    EXPECT_FLOAT_EQ(pxs->pxgs->char_size, 100.0f);
    EXPECT_EQ(pxs->pxgs->symbol_set, 277);
    EXPECT_EQ(pxs->pxgs->base_font, pt_pcs()->font);
    EXPECT_EQ(pxs->pxgs->base_font->storage, pcl_storage_internal);   // PCL5's own field, untouched
    EXPECT_NE(pt_pcs()->font_selection[0].params.typeface_family, 4101u);
    pxl_job k;
    pt_passthrough(k, "T").op(pxtNewPath);
    ASSERT_EQ(feed(k.data()).back(), 0);
    EXPECT_EQ(pt_pcs()->font_selection[0].params.typeface_family, 4101u);
    // Cut right after the escape: the rest comes with the next run.
    pxl_job m;
    m.string("\033(s0p10h12v0s0B\033").attr(pxaPCLSelectFont).op(pxtSetFont);
    pt_passthrough(m, "(s3B").op(pxtNewPath);
    ASSERT_EQ(feed(m.data()).back(), 0);
    EXPECT_EQ(pt_pcs()->font_selection[0].params.stroke_weight, 3);
    // Text in the font PCL5 chose.
    pxl_job t;
    t.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
    t.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    t.string("Hi").attr(pxaTextData).op(pxtText);
    ASSERT_EQ(feed(t.data()).back(), 0);
    EXPECT_GT(page_ink().size(), 50u);
}

TEST_F(PxlPassthrough, Pcl5TextAfterPclXlTextInTheSameFontIsUnchanged) {
    ASSERT_EQ(run_xl([](pxl_job& j) {
                  j.string("\033(s0p10h12v0s0b4099T").attr(pxaPCLSelectFont).op(pxtSetFont);
                  j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
                  j.ssp(600, 4000).attr(pxaPoint).op(pxtSetCursor);
                  j.string("Hi").attr(pxaTextData).op(pxtText);
                  pt_passthrough(j, "\033*p300x300YHello");
              }),
              0);
    pt_pixels hello, below;
    for (const auto& p : page_ink()) (p.second < 1000 ? hello : below).insert(p);
    EXPECT_GT(below.size(), 50u);   // PCL XL's text
    EXPECT_EQ(hello, pcl5_alone("\033E\033&u600D\033&l1E\033*p300x300YHello\f"));
}

TEST_F(PxlPassthrough, PassthroughWithoutDataIsMissingData) {
    EXPECT_EQ(run_xl([](pxl_job& j) { j.op(pxtPassthrough).op(pxtNewPath); }), errorMissingData);
    EXPECT_EQ(run_xl([](pxl_job& j) { j.op(pxtPassthrough).data({}).op(pxtNewPath); }), errorMissingData);
}

// ---- A PCL5 job's fonts and macros beside the passthrough's -----------------------------

std::string pt_cmd(const std::string& head, const std::string& data) {
    return head + std::to_string(data.size()) + "W" + data;
}
void pt_put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
// A permanent bitmap soft font 77 whose 'A' is a black 16 x 16 square, and a
// permanent macro 9 drawing a 60 x 60 dot box.
std::string pt_soft_font_and_macro() {
    std::string h(64, '\0');
    pt_put16(h, 0, 64);
    h[3] = 1;
    pt_put16(h, 14, 8 * 32 + 'U' - 64);
    pt_put16(h, 16, 120);
    pt_put16(h, 18, 200);
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    pt_put16(c, 8, 16);
    pt_put16(c, 10, 16);
    pt_put16(c, 12, 16);
    pt_put16(c, 14, 120);
    c += std::string(32, '\xff');
    return "\033*c77D" + pt_cmd("\033)s", h) + "\033*c65E" + pt_cmd("\033(s", c) + "\033*c5F" +
           "\033&f9Y\033&f0X\033*c60a60b0P\033&f1X\033&f10X";
}

// The Passthrough deletes every soft font and macro it can see; the PCL5
// interpreter's own permanent font and macro (the PCL XL instance's PCL5
// client) still print the same page afterwards.
TEST_F(PxlPassthrough, APcl5InstancesPermanentFontAndMacroAreNotThePassthroughs) {
    pl_interp_t* interp5 = nullptr;
    pl_interp_instance_t* pcl5 = nullptr;
    ASSERT_EQ(pl_allocate_interp(&interp5, &pcl_implementation, env.mem()), 0);
    ASSERT_EQ(pl_allocate_interp_instance(&pcl5, interp5, env.mem()), 0);
    pl_set_client_instance(pcl5, pjl, PJL_CLIENT);
    pl_set_pre_page_action(pcl5, snapshot_page, this);
    ASSERT_EQ(pl_set_device(pcl5, md), 0);
    pl_init_job(pcl5);
    pl_set_client_instance(inst, pcl5, PCL_CLIENT);
    auto run5 = [&](const std::string& pcl) {
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(pcl.data()), static_cast<std::uint32_t>(pcl.size()));
        EXPECT_GE(pl_process(pcl5, &w), 0);
    };
    const std::string page = "\033(77X\033*p100x100YAA\033*p300x300Y\033&f9y2X\f";
    run5("\033E" + pt_soft_font_and_macro());
    run5(page);
    const pt_pixels before = snapshot;
    ASSERT_EQ(run_xl([](pxl_job& j) { pt_passthrough(j, "\033*c0F\033&f6X\033(77X"); }), 0);
    snapshot.clear();
    run5(page);
    EXPECT_EQ(snapshot, before);
    // The page needs the font and the macro: without them it differs.
    run5("\033*c0F\033&f6X");
    snapshot.clear();
    run5(page);
    EXPECT_NE(snapshot, before);
    pl_set_client_instance(inst, nullptr, PCL_CLIENT);
    pl_remove_device(pcl5);
    pl_deallocate_interp_instance(pcl5);
}

// A font PCLSelectFont took from PCL5 and a later run of PCL5 freed: the
// levels holding it are left with no font (Text is refused) instead of
// drawing with the freed font; fonts PCL5 still holds stay selected.
TEST_F(PxlPassthrough, AFontPcl5FreesLeavesNoLevelHoldingIt) {
    std::string soft_font = pt_soft_font_and_macro();
    soft_font = soft_font.substr(0, soft_font.find("\033*c5F"));   // temporary, no macro
    std::string other_font = soft_font;
    other_font.replace(0, 6, "\033*c78D");
    struct font_case {
        const char* what;
        const char* select;
        std::string after;   // PCL5 run after the selection, between PushGS and PopGS
        int code;            // of Text on each level
    };
    const std::vector<font_case> cases = {
        {"soft font deleted by id", "\033(77X", "\033*c77D\033*c2F", errorNoCurrentFont},
        {"every soft font deleted", "\033(77X", "\033*c0F", errorNoCurrentFont},
        {"temporary soft fonts deleted", "\033(77X", "\033*c1F", errorNoCurrentFont},
        {"another soft font deleted", "\033(77X", other_font + "\033*c78D\033*c2F", 0},
        {"resident font, every soft font deleted", "\033(s0p10h12v0s0b4099T", "\033*c0F", 0},
    };
    for (const font_case& c : cases) {
        // Text on the level pushed after the selection, then on the one below.
        for (const bool pushed : {true, false}) {
            const int code = run_xl([&](pxl_job& j) {
                pt_passthrough(j, soft_font);
                j.string(c.select).attr(pxaPCLSelectFont).op(pxtSetFont);
                j.op(pxtPushGS);
                pt_passthrough(j, c.after);
                if (pushed) j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor).string("AA").attr(pxaTextData).op(pxtText);
                j.op(pxtPopGS);
                if (!pushed) j.ssp(600, 900).attr(pxaPoint).op(pxtSetCursor).string("AA").attr(pxaTextData).op(pxtText);
            });
            EXPECT_EQ(code, c.code) << c.what << (pushed ? ", pushed level" : ", level below");
            if (c.code == 0) {
                EXPECT_GT(page_ink().size(), 100u) << c.what;
            }
        }
    }
}

// PCLSelectFont leaves PCL5's storage of the font it takes as it was: a
// temporary soft font stays temporary (font control 1 deletes it; a font
// read as anything else would outlive it), a permanent one stays permanent
// (kept), and a resident font stays internal, not PCL5's temporary.
TEST_F(PxlPassthrough, PclSelectFontLeavesPcl5sStorageOfTheFont) {
    std::string soft_font = pt_soft_font_and_macro();
    soft_font = soft_font.substr(0, soft_font.find("\033*c5F"));   // temporary, no macro
    std::uint8_t key[2];
    pl_dict_id_key(77, key);
    for (const bool permanent : {false, true}) {
        SCOPED_TRACE(permanent ? "permanent" : "temporary");
        pl_dnit_job(inst);
        pl_init_job(inst);
        pxl_job j;
        j.begin_session().begin_page();
        pt_passthrough(j, soft_font + (permanent ? "\033*c5F" : ""));
        j.string("\033(77X").attr(pxaPCLSelectFont).op(pxtSetFont);
        pt_passthrough(j, "\033*c1F");
        ASSERT_EQ(feed(stream(j)).back(), 0);
        void* v = nullptr;
        EXPECT_EQ(pl_dict_lookup(&pt_pcs()->soft_fonts, key, 2, &v, false, nullptr), permanent);
    }
    pl_dnit_job(inst);
    pl_init_job(inst);
    pxl_job j;
    j.begin_session().begin_page();
    j.string("\033(8U\033(s0p10h12v0s0b4099T").attr(pxaPCLSelectFont).op(pxtSetFont);
    ASSERT_EQ(feed(stream(j)).back(), 0);
    ASSERT_NE(pxs->pxgs->base_font, nullptr);
    EXPECT_EQ(pxs->pxgs->base_font->storage, pcl_storage_internal);
}

// PCL5 turning the page resets the PCL XL graphics state of the level then
// current: a palette that level set goes (freed: the fixture's heap check
// sees it), one it shares with the level below stays that level's.
TEST_F(PxlPassthrough, APalettePcl5ResetsAwayIsFreedOnce) {
    for (const bool pushed : {false, true}) {
        pl_dnit_job(inst);
        pl_init_job(inst);
        pxl_job j;
        j.begin_session().begin_page();
        j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
        j.string(std::string(48, '\x11')).attr(pxaPaletteData).op(pxtSetColorSpace);
        if (pushed) j.op(pxtPushGS);
        pt_passthrough(j, "\033&l1O\033*p100x100YA").op(pxtNewPath);
        ASSERT_EQ(feed(stream(j)).back(), 0) << pushed;
        EXPECT_EQ(pxs->orientation, 1);
        EXPECT_EQ(pxs->pxgs->palette_data, nullptr);
        if (pushed) {
            pxl_job k;
            k.op(pxtPopGS);
            ASSERT_EQ(feed(k.data()).back(), 0);
            ASSERT_NE(pxs->pxgs->palette_data, nullptr);
            ASSERT_EQ(pxs->pxgs->palette_size, 48u);
            EXPECT_EQ(pxs->pxgs->palette_data[47], 0x11);
        }
        pxl_job end;
        end.end_page().end_session();
        ASSERT_EQ(feed(end.data()).back(), 0);
    }
}

// A stream whose last operator is a Passthrough prints as its operators
// written in its place: the run of PCL5 ends with the stream, and the
// landscape page PCL5 chose comes back to PCL XL before it draws again.
TEST_F(PxlPassthrough, AStreamEndingInAPassthroughPrintsAsItsOperatorsInline) {
    const std::string pcl = "\033&l1O\033*p100x100YA";
    std::vector<pt_pixels> printed;
    for (const bool in_stream : {false, true}) {
        pl_dnit_job(inst);
        pl_init_job(inst);
        pxl_job j;
        j.begin_session().begin_page();
        if (in_stream) {
            pxl_job body;
            pt_passthrough(body, pcl);
            const std::string header = ") HP-PCL XL;2;0\n";
            std::vector<std::uint8_t> s(header.begin(), header.end());
            s.insert(s.end(), body.data().begin(), body.data().end());
            j.string("P").attr(pxaStreamName).op(pxtBeginStream);
            j.ul(static_cast<std::uint32_t>(s.size())).attr(pxaStreamDataLength).op(pxtReadStream).data(s);
            j.op(pxtEndStream).string("P").attr(pxaStreamName).op(pxtExecStream);
        } else {
            pt_passthrough(j, pcl);
        }
        j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
        j.box(pxt_uint16_box, {600, 300, 1200, 500}).attr(pxaBoundingBox).op(pxtRectangle);
        ASSERT_EQ(feed(stream(j)).back(), 0) << in_stream;
        EXPECT_EQ(pxs->orientation, 1) << in_stream;
        printed.push_back(page_ink());
    }
    EXPECT_GT(printed[0].size(), 100u * 50u);
    EXPECT_EQ(printed[1], printed[0]);
}

}  // namespace
}  // namespace corvane
