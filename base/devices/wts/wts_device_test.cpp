// The well-tempered-screening devices: screen files and their lookup, the
// threshold cells, the four PBM planes of wtscmyk against the contone page
// thresholded independently, wtsimdi's colour conversion against Little CMS
// and its P6 preview, banded pages against full pages, and a well-tempered
// halftone set through a graphics state on a banded 1-bit page.
#include "base/devices/wts/wts_device.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/ht_screen.h"
#include "base/color/ht_set.h"
#include "base/color/icc_manager.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/devices/wts/wts_planes.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {
namespace {

using testing::run;
using testing::slurp;

// A screen file read back as a screen.
struct wtsd_screen {
    explicit wtsd_screen(const std::string& file) {
        const std::string b = slurp(file);
        ws = kq_wts_from_buf(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    }
    ~wtsd_screen() { kq_wts_free_screen(ws); }
    wtsd_screen(const wtsd_screen&) = delete;
    wtsd_screen& operator=(const wtsd_screen&) = delete;
    // The threshold of device pixel (x, y): the cell formula over the
    // screen's sample at the pixel's cell position.
    int threshold(int x, int y) const {
        int cx = 0, cy = 0, n = 0;
        EXPECT_EQ(wts_get_samples(ws, x, y, &cx, &cy, &n), 0);
        const std::uint32_t s = ws->samples[static_cast<std::size_t>(cy) * ws->cell_width + cx];
        return static_cast<int>((s * 254 + 32704) / 36848);
    }
    wts_screen* ws = nullptr;
};

// A P4 file: width, height and its rows.
struct wtsd_pbm {
    int w = 0, h = 0;
    std::string rows;
    bool bit(int x, int y) const {
        const std::size_t raster = static_cast<std::size_t>((w + 7) / 8);
        return (static_cast<std::uint8_t>(rows[y * raster + x / 8]) >> (7 - x % 8)) & 1;
    }
};
wtsd_pbm wtsd_read_pbm(const std::string& file) {
    const std::string s = slurp(file);
    std::istringstream in(s);
    // Header fields, with comment lines between them skipped.
    auto field = [&](std::string* out) {
        while (in >> std::ws && in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
        }
        in >> *out;
    };
    std::string magic, w, h;
    field(&magic);
    field(&w);
    field(&h);
    in.get();
    if (magic != "P4" || !in) return {};
    wtsd_pbm p;
    p.w = std::atoi(w.c_str());
    p.h = std::atoi(h.c_str());
    p.rows = s.substr(static_cast<std::size_t>(in.tellg()));
    return p;
}

class WtsDevice : public testing::file_device_fixture {
protected:
    void SetUp() override {
        file_device_fixture::SetUp();
        saved_folder = wts_screen_folder();
        screens = dir + "/screens";
        std::filesystem::create_directory(screens);
        wts_set_screen_folder((screens + "/").c_str());
        // A private persistent cache for the screen computations.
        if (const char* old = std::getenv("KQ_CACHE_DIR")) saved_cache = old, had_cache = true;
        std::filesystem::create_directory(dir + "/cache");
        setenv("KQ_CACHE_DIR", (dir + "/cache").c_str(), 1);
        std::ofstream(dir + "/cache/kq_cache", std::ios::binary) << "# index\n";
    }
    void TearDown() override {
        wts_set_screen_folder(saved_folder.c_str());
        if (had_cache)
            setenv("KQ_CACHE_DIR", saved_cache.c_str(), 1);
        else
            unsetenv("KQ_CACHE_DIR");
        file_device_fixture::TearDown();
    }
    void planes(double dpi, double freq, std::vector<double> angles, const std::string& where = "") {
        const double a[4] = {angles[0], angles[1], angles[2], angles[3]};
        ASSERT_EQ(wts_write_plane_files((where.empty() ? screens : where).c_str(), dpi, freq, a), 0);
    }
    kx_color_index cmyk(int c, int m, int y, int k) {
        const kx_color_value cv[4] = {static_cast<kx_color_value>(c * 257), static_cast<kx_color_value>(m * 257),
                                      static_cast<kx_color_value>(y * 257), static_cast<kx_color_value>(k * 257)};
        return dev->procs.encode_color(dev, cv);
    }
    int fill(int x, int y, int w, int h, kx_color_index c) { return dev->procs.fill_rectangle(dev, x, y, w, h, c); }
    std::string screens, saved_folder, saved_cache;
    bool had_cache = false;
};

TEST_F(WtsDevice, ScreenFilesComeFromHereOrTheSystemFolder) {
    planes(72, 12, {0, 45, 0, 45});
    make(kq_wtscmyk_device, path("s_c.pbm"));
    ASSERT_EQ(put_size(40, 30), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    auto* w = static_cast<wtscmyk_device*>(static_cast<kx_device*>(dev));
    // Only in the system folder: found there; each cell row is the formula
    // over the screen's samples, repeated into the 7 padding bytes.
    ASSERT_EQ(wts_init_halftones(dev, w->wcooked, 4), 0) << env.err();
    for (int i = 0; i < 4; ++i) {
        const wts_cooked_halftone& c = w->wcooked[i];
        wtsd_screen want(screens + "/wts_plane_" + std::to_string(i));
        ASSERT_NE(want.ws, nullptr);
        ASSERT_NE(c.wts, nullptr);
        ASSERT_EQ(c.cell_width, want.ws->cell_width);
        ASSERT_EQ(c.cell_height, want.ws->cell_height);
        ASSERT_EQ(c.width_padded, c.cell_width + 7);
        EXPECT_EQ(std::memcmp(c.wts->samples, want.ws->samples, 2 * std::size_t(c.cell_width) * c.cell_height), 0);
        for (int y = 0; y < c.cell_height; ++y)
            for (int x = 0; x < c.width_padded; ++x) {
                const std::uint32_t s = want.ws->samples[std::size_t(y) * c.cell_width + x % c.cell_width];
                ASSERT_EQ(c.cell[std::size_t(y) * c.width_padded + x], (s * 254 + 32704) / 36848) << x << "," << y;
            }
    }
    wts_free_halftones(dev, w->wcooked, 4);
    // A file in the current directory is taken before the system one.
    const std::string here = dir + "/here";
    std::filesystem::create_directory(here);
    planes(72, 9, {45, 0, 45, 0}, here);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);
    const int code = wts_init_halftones(dev, w->wcooked, 4);
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_EQ(code, 0);
    {
        wtsd_screen want(here + "/wts_plane_1");
        EXPECT_EQ(w->wcooked[1].cell_width, want.ws->cell_width);
        EXPECT_EQ(std::memcmp(w->wcooked[1].wts->samples, want.ws->samples,
                              2 * std::size_t(want.ws->cell_width) * want.ws->cell_height),
                  0);
    }
    wts_free_halftones(dev, w->wcooked, 4);
    // A damaged file (one byte short) is not a screen: -15, nothing loaded.
    const std::string p2 = screens + "/wts_plane_2";
    std::string bytes = slurp(p2);
    std::ofstream(p2, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size() - 1));
    env.clear_output();
    EXPECT_EQ(wts_init_halftones(dev, w->wcooked, 4), kq_error_rangecheck);
    EXPECT_EQ(w->wcooked[2].wts, nullptr);
    EXPECT_NE(env.err().find("wts_plane_2"), std::string::npos) << env.err();
    wts_free_halftones(dev, w->wcooked, 4);
    // Neither here nor there: -22 naming the system path; the page fails.
    std::filesystem::remove(screens + "/wts_plane_0");
    env.clear_output();
    EXPECT_EQ(wts_init_halftones(dev, w->wcooked, 4), kq_error_undefinedfilename);
    EXPECT_NE(env.err().find("could not open file '" + screens + "/wts_plane_0'"), std::string::npos) << env.err();
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_undefinedfilename);
}

// Four P4 files, each the matching colorant of the page thresholded against
// its screen's cell (computed here from the cell formula).
TEST_F(WtsDevice, CmykPlanesAreTheContoneThresholdedByTheirCells) {
    planes(72, 12, {0, 45, 45, 0});
    make(kq_wtscmyk_device, path("out_c.pbm"));
    constexpr int W = 150, H = 110;
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Colour of each pixel, as filled.
    std::vector<std::array<int, 4>> px(W * H, {0, 0, 0, 0});
    auto paint = [&](int x, int y, int w, int h, std::array<int, 4> v) {
        ASSERT_EQ(fill(x, y, w, h, cmyk(v[0], v[1], v[2], v[3])), 0);
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) px[j * W + i] = v;
    };
    paint(0, 0, W, H, {0, 0, 0, 0});
    paint(5, 5, 60, 50, {255, 128, 0, 30});
    paint(40, 30, 100, 70, {64, 200, 190, 100});
    paint(70, 0, 30, H, {10, 0, 250, 226});
    paint(0, 90, W, 10, {227, 1, 128, 255});
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    finish(path("out_c.pbm"));
    const char* names[4] = {"out_c.pbm", "out_m.pbm", "out_y.pbm", "out_k.pbm"};
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(names[c]);
        const auto [status, info] = run("pnmfile '" + path(names[c]) + "' 2>&1");
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("PBM raw, 150 by 110"), std::string::npos) << info;
        const wtsd_pbm p = wtsd_read_pbm(path(names[c]));
        ASSERT_EQ(p.w, W);
        ASSERT_EQ(p.h, H);
        ASSERT_EQ(p.rows.size(), std::size_t((W + 7) / 8 * H));
        wtsd_screen s(screens + "/wts_plane_" + std::to_string(c));
        ASSERT_NE(s.ws, nullptr);
        long ink = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool want = px[y * W + x][c] > s.threshold(x, y);
                ASSERT_EQ(p.bit(x, y), want) << x << "," << y;
                ink += want;
            }
        EXPECT_GT(ink, 0);
    }
}

TEST_F(WtsDevice, CmykRefusesOutputNamesItCannotDerive) {
    planes(72, 12, {0, 45, 0, 45});
    // A name of 257 bytes with the folder (the longest name a device holds
    // is 259).
    const std::size_t long_len = 257 - (dir.size() + 1);
    const struct {
        std::string name;
        const char* message;
    } cases[] = {
        {"page.pbm", "must end in \"c.pbm\""},
        {std::string(long_len - 5, 'x') + "c.pbm", "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        make(kq_wtscmyk_device, path(c.name.c_str()));
        ASSERT_EQ(put_size(16, 16), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(std::strlen(dev->fname), dir.size() + 1 + c.name.size());
        env.clear_output();
        // The page procedure itself (the output layer may refuse a long
        // name first): refused before any file is made.
        EXPECT_EQ(wtscmyk_print_page(dev, nullptr), kq_error_rangecheck);
        EXPECT_NE(env.err().find(c.message), std::string::npos) << env.err();
        drop();
    }
    // No colorant file was made beside the main files.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        for (const char* tail : {"m.pbm", "y.pbm", "k.pbm"})
            EXPECT_FALSE(n.size() >= 5 && n.compare(n.size() - 5, 5, tail) == 0) << n;
    }
}

// wtsimdi: a flat page transforms its colour once; each colour's CMYK is
// Little CMS's transform between the same two profiles; the preview is a P6
// whose pixels show the halftoned inks, black where K is set.
TEST_F(WtsDevice, ImdiConvertsThroughTheLinkOnceAndPreviewsTheInks) {
    planes(72, 12, {0, 45, 45, 0});
    make(kq_wtsimdi_device, path("p.ppm"));
    constexpr int W = 120, H = 90;
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1) << env.err();
    auto* idev = static_cast<wtsimdi_device*>(static_cast<kx_device*>(dev));
    ASSERT_NE(idev->link, nullptr);
    // One flat colour: transformed once over the whole page.
    ASSERT_EQ(fill(0, 0, W, H, rgb(200, 60, 10)), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    EXPECT_EQ(idev->transforms, 1u);
    // A page of several colours, black among them.
    const int colours[4][3] = {{0, 0, 0}, {255, 255, 255}, {30, 140, 220}, {250, 250, 20}};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(fill(i * 30, 0, 30, H, rgb(colours[i][0], colours[i][1], colours[i][2])), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    EXPECT_EQ(idev->transforms, 5u);
    // The reference transform from the same profile data.
    kqicc_profile* prgb = kqicc_get_profile_handle_file("default_rgb.icc", 15, env.mem());
    kqicc_profile* pcmyk = kqicc_get_profile_handle_file("default_cmyk.icc", 16, env.mem());
    ASSERT_NE(prgb, nullptr);
    ASSERT_NE(pcmyk, nullptr);
    cmsHPROFILE hr = cmsOpenProfileFromMem(prgb->data, static_cast<cmsUInt32Number>(prgb->data_size));
    cmsHPROFILE hc = cmsOpenProfileFromMem(pcmyk->data, static_cast<cmsUInt32Number>(pcmyk->data_size));
    kqicc_profile_reference(prgb, -1);
    kqicc_profile_reference(pcmyk, -1);
    cmsHTRANSFORM t = cmsCreateTransform(hr, TYPE_RGB_8, hc, TYPE_CMYK_8, INTENT_PERCEPTUAL,
                                         cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION);
    ASSERT_NE(t, nullptr);
    std::vector<std::array<std::uint8_t, 4>> want(4);
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t in[3] = {std::uint8_t(colours[i][0]), std::uint8_t(colours[i][1]),
                                    std::uint8_t(colours[i][2])};
        cmsDoTransform(t, in, want[i].data(), 1);
        const std::uint32_t key = std::uint32_t(colours[i][2]) << 16 | std::uint32_t(colours[i][1]) << 8 |
                                  std::uint32_t(colours[i][0]);
        const wtsimdi_cached_color& e = idev->color_cache[((key >> 4) ^ (key >> 8) ^ key) % 4096];
        ASSERT_EQ(e.color_key, static_cast<std::int32_t>(key)) << i;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(e.cmyk[k], want[i][k], 1) << i << " ink " << k;
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(hr);
    cmsCloseProfile(hc);
    EXPECT_GT(want[0][3], 200);   // black carries K
    const std::string ppm = finish(path("p.ppm"));
    const auto [status, info] = run("pnmfile '" + path("p.ppm") + "' 2>&1");
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("PPM raw, 120 by 90"), std::string::npos) << info;
    // Two pages: the second starts after the first one's bytes.
    const std::string header = std::string("P6\n120 90\n# Image generated by ") + kq_product;
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0);
    const std::size_t second = ppm.find("P6\n", 1);
    ASSERT_NE(second, std::string::npos);
    int w = 0, h = 0;
    std::istringstream in(ppm.substr(second));
    std::string magic, comment;
    int maxval = 0;
    in >> magic >> w >> h;
    in.get();
    std::getline(in, comment);
    in >> maxval;
    in.get();
    ASSERT_EQ(maxval, 255);
    const std::string pix = ppm.substr(second + static_cast<std::size_t>(in.tellg()));
    ASSERT_EQ(pix.size(), std::size_t(W * H * 3));
    // Each pixel from its column's CMYK halftoned by the same cells.
    wtsd_screen s[4] = {wtsd_screen(screens + "/wts_plane_0"), wtsd_screen(screens + "/wts_plane_1"),
                        wtsd_screen(screens + "/wts_plane_2"), wtsd_screen(screens + "/wts_plane_3")};
    long black = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto& v = want[x / 30];
            const bool ink[4] = {v[0] > s[0].threshold(x, y), v[1] > s[1].threshold(x, y),
                                 v[2] > s[2].threshold(x, y), v[3] > s[3].threshold(x, y)};
            const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(pix.data()) + 3 * (y * W + x);
            if (ink[3]) {
                ++black;
                ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << x << "," << y;
            } else {
                ASSERT_EQ(p[0], ink[0] ? 0 : 255) << x << "," << y;
                ASSERT_EQ(p[1], ink[1] ? 0 : 255) << x << "," << y;
                ASSERT_EQ(p[2], ink[2] ? 0 : 255) << x << "," << y;
            }
        }
    EXPECT_GT(black, 30 * H / 2);
}

// A 600-dpi page that bands under the default MaxBitmap gives the same four
// files as the same page held whole.
TEST_F(WtsDevice, CmykBandedEqualsFullPage) {
    planes(600, 60, {0, 45, 45, 0});
    std::string files[2][4];
    for (int run_no = 0; run_no < 2; ++run_no) {
        make(kq_wtscmyk_device, path("b_c.pbm"));
        ASSERT_EQ(put_size(1400, 2000, 600), 0);
        if (run_no == 1) {
            ASSERT_EQ(plist(env.mem()).i("MaxBitmap", 2000000000).put(dev), 0);
        }
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(prn_is_banded(dev), run_no == 0);
        ASSERT_EQ(fill(0, 0, 1400, 2000, cmyk(0, 0, 0, 0)), 0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(fill((i * 97) % 1300, (i * 389) % 1900, 50 + i * 7, 40 + i * 11,
                           cmyk((i * 37) % 256, (i * 91) % 256, (i * 53) % 256, (i * 17) % 256)),
                      0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
        finish(path("b_c.pbm"));
        const char* names[4] = {"b_c.pbm", "b_m.pbm", "b_y.pbm", "b_k.pbm"};
        for (int c = 0; c < 4; ++c) files[run_no][c] = slurp(path(names[c]));
    }
    for (int c = 0; c < 4; ++c) {
        EXPECT_GT(files[0][c].size(), 175u * 2000);
        EXPECT_TRUE(files[0][c] == files[1][c]) << c;
    }
}

// wtsimdi halftones each row as it is read: a 600-dpi page held as bands
// gives the same preview as the page held whole.
TEST_F(WtsDevice, ImdiBandedEqualsFullPage) {
    planes(600, 60, {15, 75, 0, 45});
    std::string out[2];
    for (int run_no = 0; run_no < 2; ++run_no) {
        make(kq_wtsimdi_device, path("i.ppm"));
        ASSERT_EQ(put_size(1400, 2000, 600), 0);
        ASSERT_EQ(plist(env.mem()).i("MaxBitmap", run_no == 0 ? 200000 : 2000000000).put(dev), 0);
        ASSERT_EQ(kq_opendevice(dev), 1) << env.err();
        EXPECT_EQ(prn_is_banded(dev), run_no == 0);
        ASSERT_EQ(fill(0, 0, 1400, 2000, rgb(255, 255, 255)), 0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(fill((i * 97) % 1300, (i * 389) % 1900, 50 + i * 7, 40 + i * 11,
                           rgb((i * 37) % 256, (i * 91) % 256, (i * 53) % 256)),
                      0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
        out[run_no] = finish(path("i.ppm"));
    }
    EXPECT_GT(out[0].size(), 1400u * 2000 * 3);
    EXPECT_TRUE(out[0] == out[1]);
    // Some inks were set: the preview is not all white.
    EXPECT_NE(out[0].find('\0', out[0].size() - 1400u * 2000 * 3), std::string::npos);
}

// A well-tempered halftone set through a graphics state on a 1-bit page:
// the banded page (its halftone record carries the screen) equals the full
// page, and the gray shows as the screen's dots.
TEST_F(WtsDevice, WellTemperedGrayPageBandedEqualsFullPage) {
    std::string out[2];
    for (int run_no = 0; run_no < 2; ++run_no) {
        make(kq_pbmraw_device, path("g.pbm"));
        ASSERT_EQ(put_size(2400, 3000, 600), 0);
        ASSERT_EQ(plist(env.mem()).i("MaxBitmap", run_no == 0 ? 200000 : 2000000000).put(dev), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(prn_is_banded(dev), run_no == 0);
        kq_state* pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
        ASSERT_EQ(kq_setdevice(pgs, dev), 0) << env.err();
        kq_setusewts(env.mem(), true);
        kq_halftone_component comp{};
        comp.comp_number = 64;
        comp.type = kq_ht_type_spot;
        comp.params.spot.screen = {60, 0, [](double x, double y) { return static_cast<float>(1 - (x * x + y * y) / 2); },
                                   0, 0};
        comp.params.spot.accurate_screens = 1;
        kq_halftone ht{};
        ht.type = kq_ht_type_multiple;
        ht.params.multiple = {&comp, 1};
        ASSERT_EQ(kq_sethalftone(pgs, &ht), 0) << env.err();
        kq_setusewts(env.mem(), false);
        ASSERT_NE(pgs->device_halftone->components[0].corder.wts_screen, nullptr);
        auto rect = [&](double x0, double y0, double x1, double y1) {
            ASSERT_EQ(kq_moveto(pgs, x0, y0), 0);
            ASSERT_EQ(kq_lineto(pgs, x1, y0), 0);
            ASSERT_EQ(kq_lineto(pgs, x1, y1), 0);
            ASSERT_EQ(kq_lineto(pgs, x0, y1), 0);
            ASSERT_EQ(kq_closepath(pgs), 0);
            ASSERT_EQ(kq_fill(pgs), 0) << env.err();
        };
        ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
        rect(0, 0, 288, 360);
        ASSERT_EQ(kq_setgray(pgs, 0.5), 0);
        rect(20, 20, 260, 200);
        ASSERT_EQ(kq_setgray(pgs, 0.8), 0);
        rect(50, 150, 200, 340);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
        ASSERT_EQ(kq_nulldevice(pgs), 0);
        kq_state_free_chain(pgs);
        rc_decrement(dev->icc_profile, "test");
        dev->icc_profile = nullptr;
        out[run_no] = finish(path("g.pbm"));
    }
    ASSERT_GT(out[0].size(), 300u * 3000);
    EXPECT_TRUE(out[0] == out[1]);
    // Inside the mid-gray rectangle only (x 210-255 pt, y 25-145 pt from
    // the bottom) about half the pixels are black.
    const wtsd_pbm p = wtsd_read_pbm(path("g.pbm"));
    ASSERT_EQ(p.w, 2400);
    long black = 0, n = 0;
    for (int y = 1800; y < 2780; ++y)
        for (int x = 1760; x < 2120; ++x, ++n) black += p.bit(x, y);
    EXPECT_NEAR(static_cast<double>(black) / n, 0.5, 0.05);
}

}  // namespace
}  // namespace corvane
