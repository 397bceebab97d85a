// Server fonts of the X11 display device.  The font maps and the code maps
// need no server; everything else runs on a virtual server whose font path
// is a folder of small BDF fonts the test writes itself, with the X calls
// of the font code watched through a counting wrapper.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/x11/x11_device.h"
#include "base/devices/x11/x11_fonts.h"
#include "base/font/char_cache.h"
#include "base/font/known_encodings.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/testing/test_env.h"
#include "base/testing/xvfb_fixture.h"

namespace corvane {
namespace {

// ---- Font maps (no server) -------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> x11ft_map_entries(x11fontmap* list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (x11fontmap* e = list; e; e = e->next) out.emplace_back(e->ps_name, e->x11_name);
    return out;
}

TEST(X11FontMaps, ScanFontResourceCases) {
    using entries = std::vector<std::pair<std::string, std::string>>;
    struct scan_case {
        const char* text;
        entries expect;   // in list order (the reverse of the text)
    };
    const scan_case cases[] = {
        {"Courier: -Adobe-Courier-Medium-R-Normal--\n"
         "Times-Roman: -Adobe-Times-Medium-R-Normal--\n",
         {{"Times-Roman", "-Adobe-Times-Medium-R-Normal-"},
          {"Courier", "-Adobe-Courier-Medium-R-Normal-"}}},
        // Leading blanks, a tab as separator, the rest after the seventh '-'
        // dropped, spaces before the colon.
        {"  \n\t Symbol\t-Adobe-Symbol-Medium-R-Normal--12-120-75-75-P-0-Adobe-fontspecific\n"
         "Dings   :   -Adobe-ITC Zapf Dingbats-Medium-R-Normal--*\n",
         {{"Dings", "-Adobe-ITC Zapf Dingbats-Medium-R-Normal-"},
          {"Symbol", "-Adobe-Symbol-Medium-R-Normal-"}}},
        // A line that ends before the seventh '-' and a name with no X name
        // are dropped; the next lines are still read.
        {"Short: -Adobe-Short-Medium-R\nLonely\nOk: -a-b-c-d-e--\n", {{"Ok", "-a-b-c-d-e-"}}},
        // A ':' where a line should begin ends the scan.
        {"A: -a-b-c-d-e--\n: -x-y-z-w-v--\nB: -f-g-h-i-j--\n", {{"A", "-a-b-c-d-e-"}}},
        // The last line needs no newline; a name at the end of the text is dropped.
        {"A: -a-b-c-d-e--", {{"A", "-a-b-c-d-e-"}}},
        {"A", {}},
        {"", {}},
    };
    testing::test_env env;
    for (const scan_case& c : cases) {
        x11fontmap* list = nullptr;
        scan_font_resource(c.text, &list, env.mem());
        EXPECT_EQ(x11ft_map_entries(list), c.expect) << c.text;
        for (x11fontmap* e = list; e; e = e->next) {
            EXPECT_EQ(e->std.count, -1);
            EXPECT_EQ(e->iso.count, -1);
        }
        free_x_fontmaps(&list, env.mem());
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(env.leaked_bytes(), 0);
}

TEST(X11FontMaps, FindFontmapMatchesTheWholeName) {
    testing::test_env env;
    x11fontmap* list = nullptr;
    scan_font_resource("Courier: -a-b-c-d-e--\nCourier-Bold: -a-B-c-d-e--\n", &list, env.mem());
    const auto find = [&](const char* name) {
        return find_fontmap(list, reinterpret_cast<const std::uint8_t*>(name),
                            static_cast<std::uint32_t>(std::strlen(name)));
    };
    ASSERT_NE(find("Courier"), nullptr);
    EXPECT_STREQ(find("Courier")->x11_name, "-a-b-c-d-e-");
    EXPECT_STREQ(find("Courier-Bold")->x11_name, "-a-B-c-d-e-");
    EXPECT_EQ(find("Cour"), nullptr);
    EXPECT_EQ(find("Courier-Bol"), nullptr);
    EXPECT_EQ(find(""), nullptr);
    // Only the bytes given count: "Courier" inside a longer buffer.
    EXPECT_EQ(find_fontmap(list, reinterpret_cast<const std::uint8_t*>("Courier-Bold"), 7),
              find("Courier"));
    free_x_fontmaps(&list, env.mem());
    EXPECT_EQ(env.leaked_bytes(), 0);
}

TEST(X11FontMaps, StandardAndIsoCodeMaps) {
    struct map_case {
        int std_code, iso_code;   // the same glyph in both, or 0 where absent
        const char* glyph;
    };
    const map_case both_ways[] = {
        {0x41, 0x41, "A"},
        {0xE1, 0xC6, "AE"},
        {0xF1, 0xE6, "ae"},
        {0xC1, 0x91, "grave"},
        {0x60, 0x60, "quoteleft"},
        {0xA7, 0xA7, "section"},
        {0xFB, 0xDF, "germandbls"},
    };
    for (const map_case& c : both_ways) {
        EXPECT_EQ(kq_map_std_to_iso.code[c.std_code], c.iso_code) << c.glyph;
        EXPECT_EQ(kq_map_iso_to_std.code[c.iso_code], c.std_code) << c.glyph;
    }
    // Absent in the other encoding: fraction and fi are not in ISO Latin-1,
    // eacute and copyright not in the standard encoding; unused codes map to 0.
    EXPECT_EQ(kq_map_std_to_iso.code[0xA4], 0) << "fraction";
    EXPECT_EQ(kq_map_std_to_iso.code[0xAE], 0) << "fi";
    EXPECT_EQ(kq_map_iso_to_std.code[0xE9], 0) << "eacute";
    EXPECT_EQ(kq_map_iso_to_std.code[0xA9], 0) << "copyright";
    EXPECT_EQ(kq_map_std_to_iso.code[0x80], 0);
    EXPECT_EQ(kq_map_std_to_iso.code[0], 0);
    // Every mapped code maps back to a code of the same glyph.
    for (int c = 1; c < 256; ++c) {
        const int iso = kq_map_std_to_iso.code[c];
        if (iso) {
            EXPECT_NE(kq_map_iso_to_std.code[iso], 0) << c;
        }
    }
}

// ---- Test fonts ------------------------------------------------------------------------

struct x11ft_glyph {
    int code;
    int dwidth;
    int w, h, xoff, yoff;     // BDF BBX
    std::vector<unsigned> rows;   // w <= 8: one byte per row, high bit first
};

// 'A' 5 x 7, 'B' 4 x 3 raised by 2, a blank space, and one more glyph at
// the code the font is asked to hold (AE: 0xE1 standard, 0xC6 ISO).
std::vector<x11ft_glyph> x11ft_glyphs(int ae_code) {
    return {
        {0x20, 7, 0, 0, 0, 0, {}},
        {0x41, 7, 5, 7, 1, 0, {0x20, 0x50, 0x88, 0xF8, 0x88, 0x88, 0x88}},
        {0x42, 7, 4, 3, 1, 2, {0xF0, 0x90, 0xF0}},
        {ae_code, 7, 6, 7, 0, -2, {0x7C, 0x90, 0x90, 0xFC, 0x90, 0x90, 0x9C}},
    };
}

std::string x11ft_bdf(const std::string& xlfd, const std::vector<x11ft_glyph>& glyphs) {
    std::string s = "STARTFONT 2.1\nFONT " + xlfd + "\nSIZE 12 75 75\nFONTBOUNDINGBOX 7 12 0 -3\n"
                    "STARTPROPERTIES 2\nFONT_ASCENT 9\nFONT_DESCENT 3\nENDPROPERTIES\n";
    s += "CHARS " + std::to_string(glyphs.size()) + "\n";
    char line[64];
    for (const x11ft_glyph& g : glyphs) {
        std::snprintf(line, sizeof line, "STARTCHAR c%d\nENCODING %d\n", g.code, g.code);
        s += line;
        std::snprintf(line, sizeof line, "SWIDTH 583 0\nDWIDTH %d 0\nBBX %d %d %d %d\nBITMAP\n",
                      g.dwidth, g.w, g.h, g.xoff, g.yoff);
        s += line;
        for (unsigned r : g.rows) {
            std::snprintf(line, sizeof line, "%02X\n", r);
            s += line;
        }
        s += "ENDCHAR\n";
    }
    return s + "ENDFONT\n";
}

// Whether the glyph drawn with its origin at (ox, oy) covers pixel (x, y).
bool x11ft_glyph_pixel(const x11ft_glyph& g, int ox, int oy, int x, int y) {
    const int col = x - (ox + g.xoff);
    const int row = y - (oy - (g.h + g.yoff));
    if (col < 0 || col >= g.w || row < 0 || row >= g.h) return false;
    return (g.rows[static_cast<std::size_t>(row)] >> (7 - col) & 1) != 0;
}

const char* const x11ft_courier_fs = "-Adobe-Courier-Medium-R-Normal--12-120-75-75-M-70-Adobe-fontspecific";
const char* const x11ft_helvetica_iso = "-Adobe-Helvetica-Medium-R-Normal--12-120-75-75-P-70-ISO8859-1";
const char* const x11ft_symbol_fs = "-Adobe-Symbol-Medium-R-Normal--12-120-75-75-P-70-Adobe-fontspecific";
const char* const x11ft_times_iso = "-Adobe-Times-Medium-R-Normal--12-120-75-75-P-70-ISO8859-1";

// The resources the tests give the device (on the server's RESOURCE_MANAGER).
const char* const x11ft_resources =
    "Talvery*regularFonts: Courier: -Adobe-Courier-Medium-R-Normal--\\n"
    "Helvetica: -Adobe-Helvetica-Medium-R-Normal--\\n"
    "Times-Roman: -Adobe-Times-Medium-R-Normal--\n"
    "Talvery*symbolFonts: Symbol: -Adobe-Symbol-Medium-R-Normal--\n"
    "Talvery*dingbatFonts: Dings: -Adobe-Dings-Medium-R-Normal--\n";

// ---- Watching the X calls ----------------------------------------------------------------

struct x11ft_watch {
    std::vector<std::string> patterns;     // XListFonts
    std::vector<std::string> loaded;       // XLoadQueryFont, asked for
    std::vector<std::vector<int>> texts;   // XDrawText: characters per item
    std::vector<std::vector<int>> deltas;
    int frees = 0;
    // A list to answer instead of the server's, when set.
    std::vector<std::string> fake_list;
    bool use_fake_list = false;
};
x11ft_watch* x11ft_watching = nullptr;

char** x11ft_list_fonts(Display* dpy, const char* pattern, int maxnames, int* count) {
    x11ft_watching->patterns.push_back(pattern);
    EXPECT_EQ(maxnames, 32);
    if (!x11ft_watching->use_fake_list) return XListFonts(dpy, pattern, maxnames, count);
    // Shaped like Xlib's answer, so that the ordinary free works on it:
    // the real one, for a pattern that lists nothing, is replaced below.
    *count = static_cast<int>(x11ft_watching->fake_list.size());
    auto** names = static_cast<char**>(std::calloc(x11ft_watching->fake_list.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < x11ft_watching->fake_list.size(); ++i)
        names[i] = strdup(x11ft_watching->fake_list[i].c_str());
    return names;
}
int x11ft_free_font_names(char** names) {
    if (!x11ft_watching->use_fake_list) return XFreeFontNames(names);
    for (char** p = names; *p; ++p) std::free(*p);
    std::free(names);
    return 1;
}
XFontStruct* x11ft_load_query_font(Display* dpy, const char* name) {
    x11ft_watching->loaded.push_back(name);
    return XLoadQueryFont(dpy, name);
}
int x11ft_free_font(Display* dpy, XFontStruct* font) {
    x11ft_watching->frees++;
    return XFreeFont(dpy, font);
}
int x11ft_draw_text(Display* dpy, Drawable d, GC gc, int x, int y, XTextItem* items, int n) {
    std::vector<int> chars, deltas;
    for (int i = 0; i < n; ++i) {
        chars.push_back(items[i].nchars);
        deltas.push_back(items[i].delta);
    }
    x11ft_watching->texts.push_back(chars);
    x11ft_watching->deltas.push_back(deltas);
    return XDrawText(dpy, d, gc, x, y, items, n);
}
const x11_font_calls x11ft_calls = {
    .list_fonts = x11ft_list_fonts,
    .free_font_names = x11ft_free_font_names,
    .load_query_font = x11ft_load_query_font,
    .free_font = x11ft_free_font,
    .draw_text = x11ft_draw_text,
};

// ---- The server and the device ------------------------------------------------------------

class X11Fonts : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "640x480x24"; }
    std::vector<std::string> server_args() const override { return {"-fp", dir_}; }

    void SetUp() override {
        char tmpl[] = "/tmp/corvane-x11fonts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Times holds a character above 255: a two-byte font.
        std::vector<x11ft_glyph> times = x11ft_glyphs(0xC6);
        times.push_back({0x141, 7, 5, 7, 1, 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xF8}});
        const std::pair<const char*, std::string> fonts[] = {
            {x11ft_courier_fs, x11ft_bdf(x11ft_courier_fs, x11ft_glyphs(0xE1))},
            {x11ft_helvetica_iso, x11ft_bdf(x11ft_helvetica_iso, x11ft_glyphs(0xC6))},
            {x11ft_symbol_fs, x11ft_bdf(x11ft_symbol_fs, x11ft_glyphs(0xE1))},
            {x11ft_times_iso, x11ft_bdf(x11ft_times_iso, times)},
        };
        std::ofstream dirfile(dir_ + "/fonts.dir");
        dirfile << std::size(fonts) << "\n";
        int n = 0;
        for (const auto& f : fonts) {
            const std::string file = "f" + std::to_string(n++) + ".bdf";
            std::ofstream(dir_ + "/" + file) << f.second;
            dirfile << file << " " << f.first << "\n";
        }
        dirfile.close();
        testing::xvfb_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The device reads its resources from the server.
        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(x11ft_resources),
                        static_cast<int>(std::strlen(x11ft_resources)));
        XCloseDisplay(dpy);
        x11ft_watching = &watch;
        previous_calls_ = x11_set_font_calls(&x11ft_calls);
    }

    void TearDown() override {
        close_device();
        EXPECT_EQ(env.leaked_bytes(), 0) << "heap bytes still held at the end of the test";
        x11_set_font_calls(previous_calls_);
        x11ft_watching = nullptr;
        testing::xvfb_fixture::TearDown();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    kx_device_X* open_device() {
        kx_device* dev = nullptr;
        if (kq_copydevice(&dev, &kq_x11_device, env.mem()) < 0) return nullptr;
        xdev = x11_dev(dev);
        if (kq_opendevice(dev) < 0) return nullptr;
        return xdev;
    }
    void close_device() {
        if (!xdev) return;
        kq_closedevice(xdev);
        kx_device_retain(xdev, false);
        xdev = nullptr;
    }

    kx_xfont* lookup(const char* name, int encoding, const kq_matrix& m) {
        return x_lookup_font(xdev, reinterpret_cast<const std::uint8_t*>(name),
                             static_cast<std::uint32_t>(std::strlen(name)), encoding, nullptr, &m,
                             env.mem());
    }
    void release(kx_xfont* xf) {
        if (xf) x_release(&xf, env.mem());
    }
    kx_color_index black() {
        const kx_color_value cv[3] = {0, 0, 0};
        return kdev_x_map_rgb_color(xdev, cv);
    }

    testing::test_env env;
    x11ft_watch watch;
    kx_device_X* xdev = nullptr;
    std::string dir_;
    const x11_font_calls* previous_calls_ = nullptr;
};

std::string x11ft_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(X11Fonts, ResourcesBecomeFontMaps) {
    ASSERT_NE(open_device(), nullptr);
    using entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(x11ft_map_entries(xdev->regular_fonts),
              (entries{{"Times-Roman", "-Adobe-Times-Medium-R-Normal-"},
                       {"Helvetica", "-Adobe-Helvetica-Medium-R-Normal-"},
                       {"Courier", "-Adobe-Courier-Medium-R-Normal-"}}));
    EXPECT_EQ(x11ft_map_entries(xdev->symbol_fonts),
              (entries{{"Symbol", "-Adobe-Symbol-Medium-R-Normal-"}}));
    EXPECT_EQ(x11ft_map_entries(xdev->dingbat_fonts),
              (entries{{"Dings", "-Adobe-Dings-Medium-R-Normal-"}}));
    EXPECT_EQ(xdev->procs.get_xfont_procs(xdev), &x_xfont_procs);
    // Nothing is listed before a font is asked for.
    EXPECT_TRUE(watch.patterns.empty());
}

TEST_F(X11Fonts, LookupCases) {
    ASSERT_NE(open_device(), nullptr);
    const std::string fs_pattern = "-Adobe-Courier-Medium-R-Normal--*-*-*-*-*-*-Adobe-fontspecific";
    struct lookup_case {
        const char* what;
        const char* name;
        int encoding;
        kq_matrix m;
        bool extensions, scalable;
        const char* loads;   // the name asked of the server, "" for none asked
        bool found;
        int x_encoding;
    };
    const kq_matrix pt12{0.012f, 0, 0, -0.012f, 0, 0};
    const lookup_case cases[] = {
        {"12 pt at 72 dpi: the listed 12-pixel font, unscaled", "Courier", 0, pt12, true, true,
         "-adobe-courier-medium-r-normal--12-120-75-75-m-70-adobe-fontspecific", true, 0},
        {"40 pixels", "Courier", 0, {0.040f, 0, 0, -0.040f, 0, 0}, true, true, "", false, 0},
        {"5 pixels", "Courier", 0, {0.005f, 0, 0, -0.005f, 0, 0}, true, true, "", false, 0},
        {"35 pixels: scaled", "Courier", 0, {0.035f, 0, 0, -0.035f, 0, 0}, true, true,
         "-Adobe-Courier-Medium-R-Normal--35-0-0-0-*-0-Adobe-fontspecific", true, 0},
        {"20 pixels without scalable fonts", "Courier", 0, {0.020f, 0, 0, -0.020f, 0, 0}, true,
         false, "", false, 0},
        {"rotated, extensions off", "Courier", 0, {0, 0.012f, 0.012f, 0, 0, 0}, false, true, "",
         false, 0},
        {"rotated 270, extensions on", "Courier", 0, {0, 0.012f, 0.012f, 0, 0, 0}, true, true,
         "-Adobe-Courier-Medium-R-Normal-+17280-12+12-0-0-0-*-0-Adobe-fontspecific", false, 0},
        {"mirrored 90", "Courier", 0, {0, 0.012f, -0.012f, 0, 0, 0}, true, true,
         "-Adobe-Courier-Medium-R-Normal-+My+5760-12+12-0-0-0-*-0-Adobe-fontspecific", false, 0},
        {"wider than high", "Courier", 0, {0.016f, 0, 0, -0.012f, 0, 0}, true, true,
         "-Adobe-Courier-Medium-R-Normal-+0-12+16-0-0-0-*-0-Adobe-fontspecific", false, 0},
        {"skewed", "Courier", 0, {0.012f, 0.002f, 0, -0.012f, 0, 0}, true, true, "", false, 0},
        {"ISO asked, only fontspecific listed", "Courier", 1, pt12, true, true,
         "-adobe-courier-medium-r-normal--12-120-75-75-m-70-adobe-fontspecific", true, 0},
        {"standard asked, only ISO listed", "Helvetica", 0, pt12, true, true,
         "-adobe-helvetica-medium-r-normal--12-120-75-75-p-70-iso8859-1", true, 1},
        {"symbol", "Symbol", 2, pt12, true, true,
         "-adobe-symbol-medium-r-normal--12-120-75-75-p-70-adobe-fontspecific", true, 2},
        {"symbol is not a regular font", "Symbol", 0, pt12, true, true, "", false, 0},
        {"dingbats listed but not on the server", "Dings", 3, pt12, true, true, "", false, 0},
        {"unmapped name", "Palatino", 0, pt12, true, true, "", false, 0},
        {"other encodings", "Courier", 4, pt12, true, true, "", false, 0},
        {"two-byte font refused", "Times-Roman", 1, pt12, true, true,
         "-adobe-times-medium-r-normal--12-120-75-75-p-70-iso8859-1", false, 0},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.what);
        xdev->res.useFontExtensions = c.extensions;
        xdev->res.useScalableFonts = c.scalable;
        watch.loaded.clear();
        kx_xfont* xf = lookup(c.name, c.encoding, c.m);
        if (*c.loads) {
            ASSERT_EQ(watch.loaded.size(), 1u);
            EXPECT_EQ(x11ft_lower(watch.loaded[0]), x11ft_lower(c.loads));
        } else {
            EXPECT_TRUE(watch.loaded.empty()) << watch.loaded[0];
        }
        EXPECT_EQ(xf != nullptr, c.found);
        if (xf) {
            auto* x = static_cast<x_xfont*>(xf);
            EXPECT_EQ(x->encoding_index, c.x_encoding);
            EXPECT_EQ(x->My, 1);
            EXPECT_EQ(x->angle, 0);
            EXPECT_EQ(xf->procs, &x_xfont_procs);
        }
        release(xf);
    }
    // Each stem and encoding was listed once, with the Part's pattern.
    int courier_fs = 0;
    for (const std::string& p : watch.patterns) courier_fs += p == fs_pattern;
    EXPECT_EQ(courier_fs, 1);
    EXPECT_EQ(xdev->xfonts_live, nullptr) << "every record released";
}

TEST_F(X11Fonts, LogsTheFontsItUses) {
    ASSERT_NE(open_device(), nullptr);
    xdev->res.logExternalFonts = True;
    env.clear_output();
    kx_xfont* xf = lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0});
    ASSERT_NE(xf, nullptr);
    EXPECT_EQ(env.err(),
              "Using -adobe-courier-medium-r-normal--12-120-75-75-m-70-adobe-fontspecific\n"
              "  for Courier at 12 pixels.\n");
    release(xf);
}

TEST_F(X11Fonts, OverlongServerNamesAreSkipped) {
    ASSERT_NE(open_device(), nullptr);
    // A name of the right size but longer than the device's names, then a
    // shorter one of another size: neither is the 12-pixel font.
    const std::string stem = "-Adobe-Courier-Medium-R-Normal-";
    watch.use_fake_list = true;
    watch.fake_list = {stem + "-12-120-75-75-m-70-" + std::string(300, 'x') + "-fontspecific",
                       stem + "-14-140-75-75-m-70-adobe-fontspecific"};
    xdev->res.useScalableFonts = True;
    EXPECT_EQ(lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0}), nullptr);
    EXPECT_TRUE(watch.loaded.empty());
    // The 14-pixel one is found from the same list.
    kx_xfont* xf = lookup("Courier", 0, {0.014f, 0, 0, -0.014f, 0, 0});
    ASSERT_EQ(watch.loaded.size(), 1u);
    EXPECT_EQ(watch.loaded[0], stem + "-14-140-75-75-m-70-adobe-fontspecific");
    release(xf);
    close_device();   // the fake lists are freed with the maps
}

TEST_F(X11Fonts, GlyphsAndMetrics) {
    ASSERT_NE(open_device(), nullptr);
    const kq_matrix pt12{0.012f, 0, 0, -0.012f, 0, 0};
    kx_xfont* fs = lookup("Courier", 1, pt12);     // ISO asked, fontspecific held
    kx_xfont* iso = lookup("Helvetica", 0, pt12);  // standard asked, ISO held
    kx_xfont* sym = lookup("Symbol", 2, pt12);
    ASSERT_TRUE(fs && iso && sym);
    struct glyph_case {
        kx_xfont* xf;
        kq_char chr;
        int encoding;
        kx_xglyph expect;
    };
    const glyph_case cases[] = {
        {fs, 0x41, 0, 0x41},          // same encoding: the code itself
        {fs, 0x41, 1, 0x41},          // ISO A -> standard A
        {fs, 0xC6, 1, 0xE1},          // ISO AE -> standard AE
        {fs, 0xE9, 1, kx_no_xglyph},  // eacute: not in the standard encoding
        {fs, 0x43, 0, kx_no_xglyph},  // C: not in the font
        {fs, 0x20, 0, kx_no_xglyph},  // space: all metrics 0
        {fs, 0x41, 2, kx_no_xglyph},  // symbol codes cannot be mapped
        {fs, kq_no_char, 0, kx_no_xglyph},
        {fs, 0x1C6, 1, kx_no_xglyph},
        {iso, 0xE1, 0, 0xC6},         // standard AE -> ISO AE
        {iso, 0xA4, 0, kx_no_xglyph}, // fraction: not in ISO Latin-1
        {sym, 0x41, 2, 0x41},
    };
    for (const glyph_case& c : cases)
        EXPECT_EQ(c.xf->procs->char_xglyph(c.xf, c.chr, c.encoding, kq_no_glyph, nullptr), c.expect)
            << std::hex << c.chr << " in " << std::dec << c.encoding;

    kq_point wv;
    kq_int_rect box;
    ASSERT_EQ(x_char_metrics(fs, 0x41, 0, &wv, &box), 0);
    EXPECT_EQ(wv.x, 7);
    EXPECT_EQ(wv.y, 0);
    EXPECT_EQ(box.p.x, 1);
    EXPECT_EQ(box.p.y, -7);
    EXPECT_EQ(box.q.x, 6);
    EXPECT_EQ(box.q.y, 0);
    ASSERT_EQ(x_char_metrics(fs, 0xE1, 0, &wv, &box), 0);
    EXPECT_EQ(box.p.y, -5);
    EXPECT_EQ(box.q.y, 2);
    EXPECT_EQ(x_char_metrics(fs, 0x41, 1, &wv, &box), -21) << "vertical writing";
    // The width vector turns with the font.
    auto* x = static_cast<x_xfont*>(fs);
    const struct {
        int angle, My;
        double wx, wy;
    } turns[] = {{180, 1, -7, 0}, {90, 1, 0, -7}, {90, -1, 0, 7}, {270, 1, 0, 7}, {270, -1, 0, -7}};
    for (const auto& t : turns) {
        x->angle = t.angle;
        x->My = t.My;
        ASSERT_EQ(x_char_metrics(fs, 0x41, 0, &wv, &box), 0);
        EXPECT_EQ(wv.x, t.wx) << t.angle << " " << t.My;
        EXPECT_EQ(wv.y, t.wy) << t.angle << " " << t.My;
    }
    x->angle = 0;
    x->My = 1;
    release(fs);
    release(iso);
    release(sym);
}

TEST_F(X11Fonts, RenderCharIntoAMemoryDeviceGivesTheBdfBitmap) {
    ASSERT_NE(open_device(), nullptr);
    kx_xfont* xf = lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0});
    ASSERT_NE(xf, nullptr);
    kx_device_memory md;
    kq_make_mem_mono_device(&md, env.mem(), nullptr);
    md.width = 40;
    md.height = 30;
    md.bitmap_allocator = env.mem();
    ASSERT_EQ(md.procs.open_device(&md), 0);
    md.is_open = 1;
    std::memset(md.bitmap, 0, md.raster * 30);
    EXPECT_EQ(x_render_char(xf, 0x41, &md, 10, 20, 1, 0), -1) << "not required: not drawn";
    EXPECT_EQ(x_render_char(xf, 0x41, &md, 10, 20, 1, 1), 0);
    EXPECT_EQ(x_render_char(xf, 0xE1, &md, 25, 20, 1, 1), 0);   // reaches below the baseline
    const std::vector<x11ft_glyph> g = x11ft_glyphs(0xE1);
    int bad = 0, set = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool got = (md.line_ptrs[y][x >> 3] >> (7 - (x & 7)) & 1) != 0;
            const bool want = x11ft_glyph_pixel(g[1], 10, 20, x, y) || x11ft_glyph_pixel(g[3], 25, 20, x, y);
            bad += got != want;
            set += got;
        }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(set, 16 + 23);
    md.procs.close_device(&md);
    release(xf);
}

TEST_F(X11Fonts, PendingTextIsBatchedIntoDrawTextRequests) {
    ASSERT_NE(open_device(), nullptr);
    ASSERT_EQ(xdev->is_buffered, 0);
    kx_xfont* xf = lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0});
    ASSERT_NE(xf, nullptr);
    const kx_color_index ink = black();
    // 26 characters on one line in one colour: 25, then 1.
    for (int i = 0; i < 26; ++i) ASSERT_EQ(x_render_char(xf, 0x41, xdev, 10 + 7 * i, 30, ink, 0), 0);
    ASSERT_EQ(watch.texts.size(), 1u);
    EXPECT_EQ(watch.texts[0], std::vector<int>{25});
    x_sync(xdev);
    ASSERT_EQ(watch.texts.size(), 2u);
    EXPECT_EQ(watch.texts[1], std::vector<int>{1});

    // A gap starts a new item carrying the distance; a new line, another
    // colour or another drawing operation sends what is pending.
    watch.texts.clear();
    watch.deltas.clear();
    ASSERT_EQ(x_render_char(xf, 0x41, xdev, 20, 60, ink, 0), 0);
    ASSERT_EQ(x_render_char(xf, 0x42, xdev, 27, 60, ink, 0), 0);
    ASSERT_EQ(x_render_char(xf, 0x41, xdev, 44, 60, ink, 0), 0);   // 10 past the next x
    ASSERT_EQ(x_render_char(xf, 0xE1, xdev, 20, 80, ink, 0), 0);   // another line
    const kx_color_value red_cv[3] = {0xFFFF, 0, 0};
    const kx_color_index red = kdev_x_map_rgb_color(xdev, red_cv);
    ASSERT_EQ(x_render_char(xf, 0x41, xdev, 27, 80, red, 0), 0);   // another colour
    ASSERT_EQ(xdev->procs.fill_rectangle(xdev, 300, 300, 5, 5, ink), 0);
    ASSERT_EQ(watch.texts.size(), 3u);
    EXPECT_EQ(watch.texts[0], (std::vector<int>{2, 1}));
    EXPECT_EQ(watch.deltas[0], (std::vector<int>{0, 10}));
    EXPECT_EQ(watch.texts[1], std::vector<int>{1});
    EXPECT_EQ(watch.texts[2], std::vector<int>{1});

    // On the window: the glyphs at their places, in their colours.
    x_sync(xdev);
    XImage* im = XGetImage(xdev->dpy, xdev->win, 0, 50, 60, 40, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    const std::vector<x11ft_glyph> g = x11ft_glyphs(0xE1);
    const unsigned long white = xdev->res.background;
    int bad = 0;
    for (int y = 50; y < 90; ++y)
        for (int x = 0; x < 60; ++x) {
            unsigned long want = white;
            if (x11ft_glyph_pixel(g[1], 20, 60, x, y) || x11ft_glyph_pixel(g[2], 27, 60, x, y) ||
                x11ft_glyph_pixel(g[1], 44, 60, x, y) || x11ft_glyph_pixel(g[3], 20, 80, x, y))
                want = ink;
            if (x11ft_glyph_pixel(g[1], 27, 80, x, y)) want = red;
            bad += XGetPixel(im, x, y - 50) != want;
        }
    XDestroyImage(im);
    EXPECT_EQ(bad, 0);
    release(xf);
}

TEST_F(X11Fonts, OtherTargetsGetTheGlyphThroughCopyMono) {
    ASSERT_NE(open_device(), nullptr);
    kx_xfont* xf = lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0});
    ASSERT_NE(xf, nullptr);
    // A buffered device draws into its page buffer, not with XDrawText.
    xdev->MaxBitmap = 50000000;
    ASSERT_EQ(kdev_x_clear_window(xdev), 0);
    ASSERT_EQ(xdev->is_buffered, 1);
    EXPECT_EQ(x_render_char(xf, 0x41, xdev, 30, 40, black(), 0), -1);
    EXPECT_EQ(x_render_char(xf, 0x41, xdev, 30, 40, black(), 1), 0);
    EXPECT_TRUE(watch.texts.empty());
    x_sync(xdev);
    XImage* im = XGetImage(xdev->dpy, xdev->win, 20, 20, 30, 30, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    const std::vector<x11ft_glyph> g = x11ft_glyphs(0xE1);
    int bad = 0;
    for (int y = 20; y < 50; ++y)
        for (int x = 20; x < 50; ++x)
            bad += XGetPixel(im, x - 20, y - 20) !=
                   (x11ft_glyph_pixel(g[1], 30, 40, x, y) ? black() : xdev->res.background);
    XDestroyImage(im);
    EXPECT_EQ(bad, 0);
    release(xf);
}

TEST_F(X11Fonts, ClosingTheDeviceLeavesRecordsInert) {
    ASSERT_NE(open_device(), nullptr);
    kx_xfont* xf = lookup("Courier", 0, {0.012f, 0, 0, -0.012f, 0, 0});
    ASSERT_NE(xf, nullptr);
    ASSERT_EQ(x_render_char(xf, 0x41, xdev, 10, 30, black(), 0), 0);
    kq_closedevice(xdev);
    EXPECT_EQ(watch.frees, 1) << "the X font freed at close";
    // The record outlives the device's connection without touching it.
    EXPECT_EQ(x_char_xglyph(xf, 0x41, 0, kq_no_glyph, nullptr), kx_no_xglyph);
    kq_point wv;
    kq_int_rect box;
    EXPECT_LT(x_char_metrics(xf, 0x41, 0, &wv, &box), 0);
    EXPECT_EQ(x_render_char(xf, 0x41, xdev, 10, 30, 0, 0), -1);
    EXPECT_LT(x_render_char(xf, 0x41, xdev, 10, 30, 0, 1), 0);
    release(xf);
    EXPECT_EQ(watch.frees, 1);
}

// ---- Through the text machinery ----------------------------------------------------------

int x11ft_builds = 0;

kq_glyph x11ft_encode(kq_font*, kq_char chr, kq_glyph_space_t) {
    return kq_c_known_encode(chr, ENCODING_INDEX_STANDARD);
}
int x11ft_glyph_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    return kq_c_glyph_name(glyph, pstr);
}
// The library's own glyphs: a bar 3 x 6 pixels above the baseline.
int x11ft_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph) {
    ++x11ft_builds;
    const float w[6] = {600, 0, 0, 0, 500, 600};
    int code = kq_setcachedevice_float(pte, pgs, w);
    if (code < 0) return code;
    const kq_rect r{{0, 0}, {250, 500}};
    code = kq_rectappend(pgs, &r, 1);
    return code < 0 ? code : kq_fill(pgs);
}

TEST_F(X11Fonts, TextOfAMappedFontIsDrawnByTheServer) {
    ASSERT_NE(open_device(), nullptr);
    kq_font_dir* dir = kq_font_dir_alloc2(env.mem(), env.mem());
    ASSERT_NE(dir, nullptr);
    kq_font_procs procs = kq_font_procs_default;
    procs.build_char = x11ft_build_char;
    procs.encode_char = x11ft_encode;
    procs.glyph_name = x11ft_glyph_name;
    kq_font_base* font = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, dir, "x11ft font");
    ASSERT_NE(font, nullptr);
    font->FontType = ft_user_defined;
    font->FontMatrix = font->orig_FontMatrix = {0.012f, 0, 0, -0.012f, 0, 0};
    font->FontBBox = {{0, -200}, {700, 800}};
    font->ExactSize = 1;
    font->BitmapWidths = 1;
    font->PaintType = 0;
    font->encoding_index = font->nearest_encoding_index = ENCODING_INDEX_STANDARD;
    std::memcpy(font->key_name.chars, "Courier", 8);
    font->key_name.size = 7;
    font->font_name = font->key_name;

    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, xdev), 0);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
    kq_fixed_rect page{{0, 0}, {xdev->width * 256, xdev->height * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &page), 0);
    const kx_color_index ink = black();
    set_nonclient_dev_color(pgs->color[0].device_color, ink);
    ASSERT_EQ(kq_setfont(pgs, font), 0);
    const auto show = [&](const char* s, double x, double y) {
        EXPECT_EQ(kq_moveto(pgs, x, y), 0);
        kq_text_enum_t* pte = nullptr;
        int code = kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>(s),
                                 static_cast<std::uint32_t>(std::strlen(s)), env.mem(), &pte);
        if (code < 0) return code;
        code = kq_text_process(pte);
        kq_text_release(pte, "x11ft show");
        return code;
    };
    x11ft_builds = 0;
    env.clear_output();

    // A and B come from the X font; C is not in it and is built.
    ASSERT_EQ(show("ABC", 20, 40), 0);
    EXPECT_EQ(x11ft_builds, 1);
    EXPECT_NE(env.err().find("Warning: the Xfonts feature is deprecated and will be removed in a "
                             "future release.\n"),
              std::string::npos)
        << env.err();
    kq_point cp{};
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    // The server's widths, then the built glyph's (kept in fixed point).
    EXPECT_NEAR(cp.x, 20 + 7 + 7 + 7.2, 1.0 / 256);
    // Shown again: all three from the cache, the server's still unrendered.
    ASSERT_EQ(show("ABC", 20, 70), 0);
    EXPECT_EQ(x11ft_builds, 1);
    x_sync(xdev);
    ASSERT_EQ(watch.texts.size(), 2u) << "one request per line";
    EXPECT_EQ(watch.texts[0], std::vector<int>{2});

    // Crossing the clip: the glyph's bits are made through the server and
    // painted through the clip (rows from y 37 down are cut off).
    kq_fixed_rect top{{0, 0}, {xdev->width * 256, 37 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &top), 0);
    ASSERT_EQ(show("A", 60, 40), 0);
    EXPECT_EQ(x11ft_builds, 1);
    x_sync(xdev);
    EXPECT_EQ(watch.texts.size(), 2u) << "not drawn as text";

    XImage* im = XGetImage(xdev->dpy, xdev->win, 0, 0, 80, 80, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    const std::vector<x11ft_glyph> g = x11ft_glyphs(0xE1);
    int bad = 0, inked = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) {
            if (x >= 34 && x < 45) continue;   // the built C
            const bool want = x11ft_glyph_pixel(g[1], 20, 40, x, y) || x11ft_glyph_pixel(g[2], 27, 40, x, y) ||
                              x11ft_glyph_pixel(g[1], 20, 70, x, y) || x11ft_glyph_pixel(g[2], 27, 70, x, y) ||
                              (y < 37 && x11ft_glyph_pixel(g[1], 60, 40, x, y));
            const bool got = XGetPixel(im, x, y) == ink;
            bad += want != got;
            inked += got;
        }
    XDestroyImage(im);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(inked, 2 * (16 + 10) + (1 + 2 + 2 + 5));   // two lines of A and B, the top of an A

    kq_state_free_chain(pgs);
    kq_free_object(env.mem(), font, "x11ft font");
    kq_font_dir_free(dir);
    EXPECT_EQ(xdev->xfonts_live, nullptr) << "the pair gave its font back";
}

}  // namespace
}  // namespace corvane
