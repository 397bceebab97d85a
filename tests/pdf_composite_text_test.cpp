// Composite-font text through the library's text interface, end to end: a
// Type 0 font whose CMap maps UTF-16 codes to the glyph indices of the
// resident Liberation Sans of the read-only file system, loaded as the
// PCL interpreters load it (glyph indices read from its Unicode subtable), over that font
// as a CIDFontType 2 font, shows a few lines on
// "pdfwrite" and on "ppmraw" at 150 dpi.  The PDF must pass qpdf --check,
// list a Type 0 font over an embedded, subset CID TrueType font with a
// ToUnicode map (pdffonts), give the text back (pdftotext), and draw at
// 150 dpi (pdftoppm) as the raster device drew the same page.  Horizontal
// and vertical writing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/devices/printer.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/font/type0.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"
#include "pdf_compare.h"
#include "pl/pl_font.h"

namespace corvane {
namespace {

const char* const cpt_font_file = "%rom%ttfonts/LiberationSans.ttf";

struct cpt_run_result {
    int status = -1;
    std::string out;
};

cpt_run_result cpt_run(const std::string& cmd) {
    cpt_run_result r;
    std::FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The lines of the page: text and where it starts (points from the lower left).
struct cpt_line {
    const char* text;
    double x, y;
};

class composite_text_pages : public testing::env_fixture {
protected:
    void SetUp() override {
        for (const char* tool : {"qpdf", "pdffonts", "pdftotext", "pdftoppm"}) {
            if (cpt_run(std::string("command -v ") + tool).status != 0) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        char tmpl[] = "/tmp/corvane_composite_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TMPDIR", dir.c_str(), 1);
        font_dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(font_dir, nullptr);
        // The resident font as the PCL interpreters load it: its glyphs are
        // drawn by the font loader's glyph procedure.
        stream* in = sfopen(cpt_font_file, "r", env.mem());
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(pl_load_tt_font(in, font_dir, env.mem(), 1, &plfont, "LiberationSans"), 0);
        tt = static_cast<kq_font_type42*>(plfont->pfont);
        ASSERT_NE(tt, nullptr);
    }
    void TearDown() override {
        release_font();
        if (plfont) pl_free_font(env.mem(), plfont, "test");
        if (font_dir) kq_font_dir_free(font_dir);
        if (!dir.empty()) {
            unsetenv("TMPDIR");
            kq_iodev_finit(env.mem());
            // CORVANE_KEEP_TEST_FILES keeps the pages for a look.
            if (!std::getenv("CORVANE_KEEP_TEST_FILES")) std::filesystem::remove_all(dir);
        }
        testing::env_fixture::TearDown();
    }

    // The Type 0 font of the writing mode at `size` points; with
    // `font_cmap` its CMap is the one made from the font's own Unicode
    // subtable.
    void make_font(int wmode, double size, bool font_cmap = false) {
        release_font();
        ASSERT_EQ(kq_font_cid2_from_type42(&cid, tt, wmode, env.mem()), 0);
        const kq_matrix scale{static_cast<float>(size), 0, 0, static_cast<float>(size), 0, 0};
        if (font_cmap) {
            kq_cmap_t* own = nullptr;
            ASSERT_EQ(kq_cmap_from_type42_cmap(&own, tt, wmode, env.mem()), 0);
            const int code = type0_from_cidfont_cmap(&root, cid, own, wmode, &scale, env.mem());
            if (code < 0) kq_cmap_free(own);
            ASSERT_EQ(code, 0);
            return;
        }
        // The CMap: UTF-16 codes of the printable ASCII characters to their
        // glyph indices (the CIDs of the CIDFont), read from the font's own
        // Unicode subtable.
        kq_cmap_t* unicode = nullptr;
        ASSERT_EQ(kq_cmap_from_type42_cmap(&unicode, tt, 0, env.mem()), 0);
        constexpr int first = 0x20, count = 0x7f - 0x20;
        const char* name = wmode ? "Corvane-UTF16-V" : "Corvane-UTF16-H";
        kq_cmap_t* cmap = nullptr;
        const int code = kq_cmap_adobe1_alloc(&cmap, wmode, reinterpret_cast<const std::uint8_t*>(name),
                                              15, 1, 1, 1, 2 * count, 2 * count,
                                              &kq_cid_system_info_identity, env.mem());
        if (code < 0) kq_cmap_free(unicode);
        ASSERT_EQ(code, 0);
        auto* a = static_cast<kq_cmap_adobe1_t*>(cmap);
        a->from_Unicode = 1;
        a->code_space_ranges[0] = {{0, 0}, {0xff, 0xff}, 2};
        for (int i = 0; i < count; ++i) {
            const std::uint8_t key[2] = {0, static_cast<std::uint8_t>(first + i)};
            const kq_const_string str{key, 2};
            std::uint32_t index = 0, fidx = 0;
            kq_char chr = 0;
            kq_glyph glyph = kq_no_glyph;
            EXPECT_EQ(kq_cmap_decode_next(unicode, &str, &index, &fidx, &chr, &glyph), 0);
            const unsigned gid = static_cast<unsigned>(glyph - kq_min_cid_glyph);
            a->keys_storage[2 * i] = key[0];
            a->keys_storage[2 * i + 1] = key[1];
            a->values_storage[2 * i] = static_cast<std::uint8_t>(gid >> 8);
            a->values_storage[2 * i + 1] = static_cast<std::uint8_t>(gid);
        }
        kq_cmap_free(unicode);
        kx_cmap_lookup_range_t& l = a->def_lookups[0];
        l.num_entries = count;
        l.key_size = 2;
        l.key_is_range = 0;
        l.value_type = CODE_VALUE_CID;
        l.value_size = 2;
        ASSERT_EQ(type0_from_cidfont_cmap(&root, cid, cmap, wmode, &scale, env.mem()), 0);
    }
    void release_font() {
        if (root) {
            kq_cmap_free(const_cast<kq_cmap_t*>(root->CMap));
            kq_free_object(env.mem(), root->Encoding, "test");
            kq_free_object(env.mem(), root->FDepVector, "test");
            kq_free_object(env.mem(), root, "test");
            root = nullptr;
        }
        if (cid) kq_free_object(env.mem(), cid, "test");
        cid = nullptr;
    }

    // Draws the lines on a new device of the prototype at `res` dpi
    // writing `file`.
    void draw(const kx_device& prototype, float res, const std::string& file, const std::vector<cpt_line>& lines) {
        kx_device* dev = nullptr;
        ASSERT_EQ(kq_copydevice(&dev, &prototype, env.mem()), 0);
        if (&prototype == &kq_pdfwrite_device) {
            auto* pdev = static_cast<kx_device_pdf*>(dev);
            std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
            pdev->compute_document_digest = 0;
        } else {
            kx_device_printer* prn = prn_dev(dev);
            std::snprintf(prn->fname, sizeof prn->fname, "%s", file.c_str());
        }
        kx_device_set_resolution(dev, res, res);
        ASSERT_GE(kq_opendevice(dev), 0);
        kq_state* pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice(pgs, dev), 0);
        if (&prototype != &kq_pdfwrite_device) {
            // A white page to draw on.
            ASSERT_EQ(kq_setgray(pgs, 1), 0);
            ASSERT_EQ(kq_fillpage(pgs), 0);
            ASSERT_EQ(kq_setgray(pgs, 0), 0);
        }
        ASSERT_EQ(kq_setfont(pgs, root), 0);
        for (const cpt_line& l : lines) {
            SCOPED_TRACE(l.text);
            ASSERT_EQ(kq_moveto(pgs, l.x, l.y), 0);
            std::vector<std::uint8_t> utf16;
            for (const char* p = l.text; *p; ++p) {
                utf16.push_back(0);
                utf16.push_back(static_cast<std::uint8_t>(*p));
            }
            kq_text_params_t t{};
            t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
            t.data.bytes = utf16.data();
            t.size = static_cast<std::uint32_t>(utf16.size());
            kq_text_enum_t* pte = nullptr;
            ASSERT_EQ(kq_text_begin(pgs, &t, env.mem(), &pte), 0);
            int code = 0;
            for (int guard = 0; guard < 1000; ++guard) {
                code = kq_text_process(pte);
                if (code == 0 || code < 0) break;
            }
            kq_text_release(pte, "test");
            ASSERT_EQ(code, 0);
        }
        ASSERT_EQ(kq_output_page(pgs, 1, 1), 0);
        kq_state_free_chain(pgs);
        ASSERT_EQ(kq_closedevice(dev), 0);
        rc_decrement(dev, "test");
    }

    void check(int wmode, bool font_cmap = false) {
        const std::vector<cpt_line> lines =
            wmode ? std::vector<cpt_line>{{"Vertical", 150, 700}, {"CID text", 300, 700}, {"wmode 1", 450, 600}}
                  : std::vector<cpt_line>{{"Hello, composite world", 72, 700},
                                          {"The quick brown fox jumps over the lazy dog", 72, 600},
                                          {"AVAWAY 0123456789", 100, 400}};
        make_font(wmode, wmode ? 36 : 24, font_cmap);
        if (HasFatalFailure()) return;
        const std::string stem = dir + "/wmode" + std::to_string(wmode) + (font_cmap ? "-fontcmap" : "");
        const std::string pdf = stem + ".pdf", ppm = stem + ".ppm";
        draw(kq_pdfwrite_device, 720, pdf, lines);
        draw(kq_ppmraw_device, 150, ppm, lines);
        if (HasFatalFailure()) return;

        cpt_run_result r = cpt_run("qpdf --check '" + pdf + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

        // name type encoding emb sub uni object ID
        r = cpt_run("pdffonts '" + pdf + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string type0_line;
        {
            std::istringstream in(r.out);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("CID TrueType") != std::string::npos) type0_line = line;
            }
        }
        ASSERT_FALSE(type0_line.empty()) << r.out;
        // One font for every line.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
        EXPECT_NE(type0_line.find("+LiberationSans"), std::string::npos) << type0_line;
        EXPECT_TRUE(std::regex_search(type0_line, std::regex("CID TrueType +\\S+ +yes +yes +yes"))) << type0_line;

        r = cpt_run("pdftotext -raw '" + pdf + "' -");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string got;
        for (char c : r.out) {
            if (!std::isspace(static_cast<unsigned char>(c))) got += c;
        }
        for (const cpt_line& l : lines) {
            std::string want;
            for (const char* p = l.text; *p; ++p) {
                if (!std::isspace(static_cast<unsigned char>(*p))) want += *p;
            }
            EXPECT_NE(got.find(want), std::string::npos) << "\"" << l.text << "\" in " << r.out;
        }

        r = cpt_run("pdftoppm -r 150 -aa no -aaVector no -singlefile '" + pdf + "' '" + stem + "-pdf'");
        ASSERT_EQ(r.status, 0) << r.out;
        corvane_tests::pdf_compare_image ours, theirs;
        ASSERT_TRUE(corvane_tests::pdf_compare_read_pnm(ppm, &ours));
        ASSERT_TRUE(corvane_tests::pdf_compare_read_pnm(stem + "-pdf.ppm", &theirs));
        // Something is drawn at all.
        std::size_t ink = 0;
        for (std::size_t i = 0; i < ours.rgb.size(); i += 3) ink += ours.rgb[i] < 128;
        EXPECT_GT(ink, 1000u);
        std::string summary;
        EXPECT_TRUE(corvane_tests::pdf_compare_pages(ours, theirs, 0.005, &summary)) << summary;
    }

    std::string dir;
    pl_font_t* plfont = nullptr;
    kq_font_dir* font_dir = nullptr;
    kq_font_type42* tt = nullptr;
    kq_font_cid2* cid = nullptr;
    kq_font_type0* root = nullptr;
};

TEST_F(composite_text_pages, horizontal) { check(0); }
TEST_F(composite_text_pages, vertical) { check(1); }
// The CMap made from the font's Unicode subtable, embedded as the Type 0
// font's encoding: its codes must reach the glyphs (not .notdef).
TEST_F(composite_text_pages, horizontal_with_the_fonts_own_cmap) { check(0, true); }
TEST_F(composite_text_pages, vertical_with_the_fonts_own_cmap) { check(1, true); }

}  // namespace
}  // namespace corvane
