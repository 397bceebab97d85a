// Tests of the PDF writer's shading patterns: the keys of the shading
// dictionaries, the packed form of mesh data given as numbers, the pattern
// matrix, a mesh that fails, and shadings painted through the writer and
// drawn by pdftoppm against the same shadings painted on a memory device
// (as PatternType 2 and, at level 1.2, as images).
#include "base/devices/pdf/pdf_shading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/shading/function_test_support.h"
#include "base/shading/pattern2.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

constexpr int pdfsh_size = 64;          // the square the shadings fill, in points
constexpr int pdfsh_scale = 4;          // device pixels a point where renderings are compared
constexpr int pdfsh_px = pdfsh_size * pdfsh_scale;
constexpr std::uint8_t pdfsh_blank = 0x5a;

class PdfShadings : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        ASSERT_NE(rgb, nullptr);
        // Red to blue.
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = 3;
        p.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
        p.C0 = testing::fnt_array<float>(env.mem(), {1, 0, 0});
        p.C1 = testing::fnt_array<float>(env.mem(), {0, 0.25f, 1});
        p.N = 1;
        ASSERT_EQ(kq_function_ElIn_init(&fn1, &p, env.mem()), 0);
        // 2 x 2 samples, bilinear, for the function-based kind.
        samples = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
        kq_function_Sd_params_t fp{};
        fp.m = 2;
        fp.n = 3;
        fp.Domain = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1});
        fp.Range = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1, 0, 1});
        fp.Size = testing::fnt_array<int>(env.mem(), {2, 2});
        fp.Order = 1;
        fp.BitsPerSample = 8;
        data_source_init_bytes(&fp.DataSource, samples.data(),
                               static_cast<std::uint32_t>(samples.size()));
        ASSERT_EQ(kq_function_Sd_init(&fn2, &fp, env.mem()), 0);
    }
    void TearDown() override {
        free_state();
        close_device();
        for (kq_shading_t* psh : shadings) kq_shading_free(psh, env.mem());
        if (fn1) kq_function_free(fn1, true, env.mem());
        if (fn2) kq_function_free(fn2, true, env.mem());
        rc_decrement_cs(rgb, "test");
        pdf_device_fixture::TearDown();
    }

    // ---- Shadings -------------------------------------------------------------------------

    kq_shading_t* keep(int code, kq_shading_t* psh) {
        EXPECT_EQ(code, 0);
        if (psh) shadings.push_back(psh);
        return psh;
    }
    kq_shading_t* axial(float d0, float d1, bool e0, bool e1, kq_function_t* fn = nullptr) {
        kq_shading_A_params_t p;
        kq_shading_A_params_init(&p);
        p.ColorSpace = rgb;
        const float coords[4] = {12, 0, 52, 0};
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Domain[0] = d0;
        p.Domain[1] = d1;
        p.Extend[0] = e0;
        p.Extend[1] = e1;
        p.Function = fn ? fn : fn1;
        kq_shading_t* psh = nullptr;
        const int code = kq_shading_A_init(&psh, &p, env.mem());
        return keep(code, psh);
    }
    kq_shading_t* radial() {
        kq_shading_R_params_t p;
        kq_shading_R_params_init(&p);
        p.ColorSpace = rgb;
        const float coords[6] = {28, 30, 2, 34, 32, 26};
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Extend[0] = p.Extend[1] = true;
        p.Function = fn1;
        kq_shading_t* psh = nullptr;
        const int code = kq_shading_R_init(&psh, &p, env.mem());
        return keep(code, psh);
    }
    kq_shading_t* function_based() {
        kq_shading_Fb_params_t p;
        kq_shading_Fb_params_init(&p);
        p.ColorSpace = rgb;
        p.Matrix = kq_matrix{48, 0, 0, 48, 8, 8};
        p.Function = fn2;
        kq_shading_t* psh = nullptr;
        const int code = kq_shading_Fb_init(&psh, &p, env.mem());
        return keep(code, psh);
    }
    // A free-form mesh of the numbers (flag, x, y, r, g, b per vertex).
    kq_shading_t* mesh(const std::vector<float>& data) {
        mesh_data.push_back(data);
        const std::vector<float>& d = mesh_data.back();
        kq_shading_FfGt_params_t p;
        kq_shading_FfGt_params_init(&p);
        p.ColorSpace = rgb;
        data_source_init_floats(&p.DataSource, d.data(), static_cast<std::uint32_t>(d.size()));
        p.BitsPerFlag = 8;
        kq_shading_t* psh = nullptr;
        const int code = kq_shading_FfGt_init(&psh, &p, env.mem());
        return keep(code, psh);
    }
    // One Coons patch over the square from 6 to 58 with bulging sides.
    kq_shading_t* coons() {
        const float a = 6, b = 58, t1 = 23.3f, t2 = 40.7f;
        std::vector<float> d = {0,
                                a, a, a - 4, t1, a + 4, t2, a, b,         // left side, up
                                t1, b + 3, t2, b - 3, b, b,               // top, right
                                b + 2, t2, b - 2, t1, b, a,               // right side, down
                                t2, a - 3, t1, a + 3,                     // bottom, left
                                1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0};
        mesh_data.push_back(d);
        const std::vector<float>& m = mesh_data.back();
        kq_shading_Cp_params_t p;
        kq_shading_Cp_params_init(&p);
        p.ColorSpace = rgb;
        data_source_init_floats(&p.DataSource, m.data(), static_cast<std::uint32_t>(m.size()));
        p.BitsPerFlag = 8;
        kq_shading_t* psh = nullptr;
        const int code = kq_shading_Cp_init(&psh, &p, env.mem());
        return keep(code, psh);
    }

    // ---- The writer ------------------------------------------------------------------------

    void open_page(double level, double res = 72, const std::function<void(kx_device_pdf*)>& more = {}) {
        free_state();
        file = path("s.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            d->HWResolution[0] = d->HWResolution[1] = static_cast<float>(res);
            d->CompatibilityLevel = level;
            if (more) more(d);
        });
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        const float k = static_cast<float>(res / 72);
        pgs = state_on(pdev, kq_matrix{k, 0, 0, k, 0, 0}, static_cast<int>(pdfsh_size * k));
    }
    // A state on the device with the CTM, clipped to the device square of
    // `box` pixels from the origin.
    kq_state* state_on(kx_device* dev, const kq_matrix& ctm, int box_px) {
        kq_state* s = kq_state_alloc(env.mem());
        EXPECT_NE(s, nullptr);
        if (!s) return nullptr;
        EXPECT_GE(kq_setdevice_no_erase(s, dev), 0);
        EXPECT_EQ(kq_setmatrix(s, &ctm), 0);
        EXPECT_EQ(kq_setsmoothness(s, 0), 0);
        kq_fixed_rect box{{0, 0}, {int2fixed(box_px), int2fixed(box_px)}};
        EXPECT_EQ(kx_cpath_from_rectangle(s->clip_path, &box), 0);
        return s;
    }
    void free_state() {
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
    }
    // Selects the shading as the fill colour through the writer's colour
    // code; the result of that code.
    int select(const kq_shading_t* psh) {
        kq_pattern2_template_t ptemp;
        kq_pattern2_init(&ptemp);
        ptemp.Shading = psh;
        kq_client_color cc{};
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        EXPECT_EQ(kq_make_pattern(&cc, &ptemp, &identity, pgs, env.mem()), 0);
        kx_device_color dc{};
        EXPECT_EQ(kq_pattern2_remap_color(&cc, nullptr, &dc, pgs, pdev, 0), 0);
        const int code = pdf_set_drawing_color(pdev, pgs, &dc, &pdev->written_fill_colour,
                                               &pdev->fill_process_used,
                                               &psdf_set_fill_color_commands);
        kq_pattern_reference(&cc, -1);
        return code;
    }
    std::string finish() {
        free_state();
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    void expect_qpdf_clean() {
        if (!pdft_have("qpdf")) return;
        const auto r = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(r.first, 0) << r.second;
    }
    // The bytes of the first stream after `key` in the file.
    static std::string stream_after(const std::string& pdf, const std::string& key) {
        const std::size_t at = pdf.find(key);
        if (at == std::string::npos) return {};
        const std::size_t obj = pdf.rfind(" obj", at);
        const std::size_t s = pdf.find("stream\n", obj);
        const std::size_t e = pdf.find("endstream", s);
        if (s == std::string::npos || e == std::string::npos) return {};
        std::string body = pdf.substr(s + 7, e - s - 7);
        if (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }

    // ---- Comparing renderings ---------------------------------------------------------

    // The shading filled over the square on a 24-bit memory device, rows
    // top-down as pdftoppm gives them (blank where nothing was painted).
    // The device space is the writer's, y upwards: the rows are read back
    // last first.
    std::vector<std::uint8_t> reference(const kq_shading_t* psh) {
        kx_device_memory* mdev = nullptr;
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&mdev, mem_devices[24], env.mem(), 0, nullptr), 0);
        std::vector<std::uint8_t> out;
        if (!mdev) return out;
        mdev->width = mdev->height = pdfsh_px;
        mdev->bitmap_allocator = env.mem();
        EXPECT_GE(kq_opendevice(mdev), 0);
        for (int y = 0; y < pdfsh_px; ++y) std::memset(mdev->line_ptrs[y], pdfsh_blank, mdev->raster);
        kq_state* s = state_on(mdev, kq_matrix{pdfsh_scale, 0, 0, pdfsh_scale, 0, 0}, pdfsh_px);
        // The same shading over a DeviceRGB space of its own (a space takes
        // its profile from the first state that installs it), painted over
        // the device's box.
        union {
            kq_shading_Fb_t fb;
            kq_shading_A_t a;
            kq_shading_R_t r;
            kq_shading_FfGt_t ffgt;
            kq_shading_Cp_t cp;
        } copy;
        const std::size_t size = ShadingType(psh) == 1   ? sizeof copy.fb
                                 : ShadingType(psh) == 2 ? sizeof copy.a
                                 : ShadingType(psh) == 3 ? sizeof copy.r
                                 : ShadingType(psh) == 4 ? sizeof copy.ffgt
                                                         : sizeof copy.cp;
        std::memcpy(static_cast<void*>(&copy), psh, size);
        auto* own = reinterpret_cast<kq_shading_t*>(&copy);
        kq_color_space* space = kq_cspace_new_DeviceRGB(env.mem());
        own->params.ColorSpace = space;
        if (s) {
            EXPECT_EQ(kq_shading_do_fill_rectangle(own, nullptr, mdev, s, false), 0);
        }
        rc_decrement_cs(space, "test");
        if (s) kq_state_free_chain(s);
        for (int y = pdfsh_px - 1; y >= 0; --y)
            out.insert(out.end(), mdev->line_ptrs[y], mdev->line_ptrs[y] + 3 * pdfsh_px);
        kq_closedevice(mdev);
        rc_decrement(mdev, "test");
        return out;
    }
    // The square of the page drawn by pdftoppm at the comparison's
    // resolution, or empty.
    std::vector<std::uint8_t> rendered() {
        std::vector<std::uint8_t> out;
        if (!pdft_have("pdftoppm")) return out;
        const std::string ppm = path("s.ppm");
        if (pdft_run("pdftoppm -r " + std::to_string(72 * pdfsh_scale) + " -singlefile '" + file + "' > '" +
                     ppm + "'")
                .first != 0)
            return out;
        const std::string data = pdft_slurp(ppm);
        int w = 0, h = 0, maxval = 0, n = 0;
        if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &n) != 3) return out;
        const auto* px = reinterpret_cast<const std::uint8_t*>(data.data()) + n + 1;
        if (data.size() < static_cast<std::size_t>(n + 1) + static_cast<std::size_t>(w) * h * 3) return out;
        for (int y = h - pdfsh_px; y < h; ++y)
            out.insert(out.end(), px + static_cast<std::size_t>(y) * w * 3,
                       px + static_cast<std::size_t>(y) * w * 3 + 3 * pdfsh_px);
        return out;
    }
    struct pdfsh_diff {
        int over = 0;        // pixels off by more than 3 levels in a channel
        int max = 0;         // the largest difference of a channel
        double mean = 0;     // mean level difference over the compared channels
        int compared = 0;    // pixels compared
        int stray = 0;       // unpainted in the reference, not white in the file
        std::string worst;   // the worst pixel, for the failure message
    };
    // Pixels more than `margin` px from an edge of the painted area (and of
    // the square) are compared.
    static pdfsh_diff compare(const std::vector<std::uint8_t>& ref, const std::vector<std::uint8_t>& got,
                              int margin = 1) {
        pdfsh_diff d;
        const int n = pdfsh_px;
        auto painted = [&](int x, int y) {
            const std::uint8_t* p = &ref[(static_cast<std::size_t>(y) * n + x) * 3];
            return !(p[0] == pdfsh_blank && p[1] == pdfsh_blank && p[2] == pdfsh_blank);
        };
        long total = 0;
        int worst_seen = 0;
        for (int y = margin; y < n - margin; ++y)
            for (int x = margin; x < n - margin; ++x) {
                const bool here = painted(x, y);
                bool edge = false;
                for (int dy = -margin; dy <= margin; ++dy)
                    for (int dx = -margin; dx <= margin; ++dx) edge = edge || painted(x + dx, y + dy) != here;
                if (edge) continue;
                const std::uint8_t* r = &ref[(static_cast<std::size_t>(y) * n + x) * 3];
                const std::uint8_t* g = &got[(static_cast<std::size_t>(y) * n + x) * 3];
                if (!here) {
                    if (g[0] != 255 || g[1] != 255 || g[2] != 255) ++d.stray;
                    continue;
                }
                int worst = 0;
                for (int k = 0; k < 3; ++k) {
                    const int diff = std::abs(r[k] - g[k]);
                    worst = std::max(worst, diff);
                    total += diff;
                }
                if (worst > 3) ++d.over;
                d.max = std::max(d.max, worst);
                if (worst > worst_seen) {
                    worst_seen = worst;
                    char b[120];
                    std::snprintf(b, sizeof b, "(%d,%d) ours %d %d %d, viewer %d %d %d", x, y, r[0], r[1],
                                  r[2], g[0], g[1], g[2]);
                    d.worst = b;
                }
                ++d.compared;
            }
        d.mean = d.compared ? static_cast<double>(total) / (3.0 * d.compared) : 0;
        return d;
    }

    // The renderings compared, at 1.4 or below 1.3.
    void render_cases(bool below_13);

    kq_color_space* rgb = nullptr;
    kq_function_t* fn1 = nullptr;
    kq_function_t* fn2 = nullptr;
    std::vector<std::uint8_t> samples;
    std::vector<std::vector<float>> mesh_data;
    std::vector<kq_shading_t*> shadings;
    kq_state* pgs = nullptr;
    std::string file;
};

// Axial and radial dictionaries carry Domain and Extend only when they say
// something; the function-based one its Domain, Function and Matrix.
TEST_F(PdfShadings, ShadingDictionariesWriteOnlyTheKeysThatMatter) {
    struct pdfsh_dict_case {
        const char* what;
        int kind;   // 1 function-based, 2 axial, 3 radial
        float d0, d1;
        bool e0, e1;
        std::vector<const char*> present, absent;
    };
    const pdfsh_dict_case cases[] = {
        {"axial, Domain [0 1], no Extend", 2, 0, 1, false, false,
         {"/ShadingType 2", "/Coords [12 0 52 0]", "/Function ", "/ColorSpace/DeviceRGB"},
         {"/Domain", "/Extend", "/Background", "/AntiAlias"}},
        {"axial, Extend at the end only", 2, 0, 1, false, true, {"/Extend [false true]"}, {"/Domain"}},
        {"axial, another Domain", 2, 0.25f, 2, true, true, {"/Domain [0.25 2]", "/Extend [true true]"}, {}},
        {"radial", 3, 0, 1, true, true, {"/ShadingType 3", "/Coords [28 30 2 34 32 26]", "/Extend [true true]"},
         {"/Domain"}},
        {"function-based", 1, 0, 1, false, false,
         {"/ShadingType 1", "/Domain [0 1 0 1]", "/Matrix [48 0 0 48 8 8]", "/Function "}, {"/Coords"}},
    };
    for (const pdfsh_dict_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_page(1.4);
        const kq_shading_t* psh =
            c.kind == 2 ? axial(c.d0, c.d1, c.e0, c.e1) : c.kind == 3 ? radial() : function_based();
        ASSERT_NE(psh, nullptr);
        const std::size_t at = output_so_far().size();
        ASSERT_EQ(select(psh), 0);
        const std::string content = output_so_far().substr(at);
        EXPECT_NE(content.find(" cs/R"), std::string::npos) << content;
        EXPECT_NE(content.find(" scn\n"), std::string::npos) << content;
        std::string pdf = finish();
        // Arrays of other objects may break lines between their numbers.
        std::replace(pdf.begin(), pdf.end(), '\n', ' ');
        for (const char* key : c.present) {
            std::string k = key;
            std::replace(k.begin(), k.end(), '\n', ' ');
            EXPECT_NE(pdf.find(k), std::string::npos) << key << "\n" << pdf;
        }
        const std::size_t sh = pdf.find("/ShadingType");
        ASSERT_NE(sh, std::string::npos);
        const std::size_t obj = pdf.rfind(" obj", sh), end = pdf.find("endobj", sh);
        const std::string shading = pdf.substr(obj, end - obj);
        for (const char* key : c.absent) {
            EXPECT_EQ(shading.find(key), std::string::npos) << key << "\n" << shading;
        }
        EXPECT_NE(pdf.find("/PatternType 2"), std::string::npos);
        expect_qpdf_clean();
    }
}

// Each fill brings shading and function records of its own.  Once a page
// is written its shading patterns and shadings are freed (every later page
// would walk them again); a function equal to one written before, on this
// page or an earlier one, is that object again, one that differs in a
// single value is another; the file stays whole.
TEST_F(PdfShadings, WrittenShadingsAreFreedAndEqualFunctionsShared) {
    auto red_to = [&](float b) {
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = 3;
        p.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
        p.C0 = testing::fnt_array<float>(env.mem(), {1, 0, 0});
        p.C1 = testing::fnt_array<float>(env.mem(), {0, 0.25f, b});
        p.N = 1;
        kq_function_t* f = nullptr;
        EXPECT_EQ(kq_function_ElIn_init(&f, &p, env.mem()), 0);
        return f;
    };
    kq_function_t* same = red_to(1);       // fn1's values in a record of its own
    kq_function_t* other = red_to(0.5f);
    ASSERT_NE(same, nullptr);
    ASSERT_NE(other, nullptr);
    auto count = [&](int rtype) {
        int n = 0;
        for (pdf_resource_t* head : pdev->resources[rtype]) {
            for (pdf_resource_t* pres = head; pres; pres = pres->next) ++n;
        }
        return n;
    };
    open_page(1.4);
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        if (page > 0) {
            ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        }
        for (kq_function_t* f : {fn1, same, other}) {
            ASSERT_EQ(select(axial(0, 1, false, false, f)), 0);
        }
        EXPECT_EQ(count(rt_shading), 3);
        EXPECT_EQ(count(rt_pattern), 3);
        EXPECT_EQ(count(rt_function), 2);
        ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
        EXPECT_EQ(count(rt_shading), 0);
        EXPECT_EQ(count(rt_pattern), 0);
        EXPECT_EQ(count(rt_function), 2);
    }
    std::string pdf = finish();
    std::replace(pdf.begin(), pdf.end(), '\n', ' ');
    auto occurrences = [&](const char* what) {
        int n = 0;
        for (std::size_t at = pdf.find(what); at != std::string::npos; at = pdf.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("/FunctionType 2"), 2);
    EXPECT_EQ(occurrences("/ShadingType 2"), 9);
    EXPECT_EQ(occurrences("/PatternType 2"), 9);
    EXPECT_EQ(occurrences("/C1[0 0.25 0.5]"), 1) << pdf;
    expect_qpdf_clean();
    kq_function_free(same, true, env.mem());
    kq_function_free(other, true, env.mem());
}

// A mesh given as numbers is packed as records of flag, 3-byte coordinates
// and 2-byte colour values; values beyond the layout's range are held at
// its ends.
TEST_F(PdfShadings, MeshNumbersArePackedWithAFixedLayout) {
    open_page(1.4);
    const kq_shading_t* psh = mesh({0, 0, -16384, 1, 0, 0,                     //
                                    0, 16383.99609375f, 0, 0, 0.5f, 1,         //
                                    0, -20000, 20000, 1.5f, -0.5f, 0});
    ASSERT_NE(psh, nullptr);
    ASSERT_EQ(select(psh), 0);
    const std::string pdf = finish();
    const std::string data = stream_after(pdf, "/ShadingType 4");
    const std::uint8_t want[39] = {
        0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0,                    //
        0, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF,     //
        0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    ASSERT_EQ(data.size(), sizeof want) << pdf;
    for (std::size_t i = 0; i < sizeof want; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(data[i]), want[i]) << "byte " << i;
    }
    std::string flat = pdf;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_NE(flat.find("/Decode[-16384 16383.99609375 -16384 16383.99609375 0 1 0 1 0 1]"), std::string::npos) << flat;
    EXPECT_NE(flat.find("/BitsPerFlag 8"), std::string::npos);
    EXPECT_NE(flat.find("/BitsPerCoordinate 24"), std::string::npos);
    EXPECT_NE(flat.find("/BitsPerComponent 16"), std::string::npos);
    expect_qpdf_clean();
}

// A mesh whose numbers end inside a record leaves neither the shading nor
// its pattern in the output; the error comes back, and the next colour is
// written normally.
TEST_F(PdfShadings, AMeshEndingInsideARecordWritesNothing) {
    open_page(1.4);
    const kq_shading_t* bad = mesh({0, 1, 1, 1, 0, 0, 0, 5, 5});
    ASSERT_NE(bad, nullptr);
    const std::size_t at = output_so_far().size();
    EXPECT_EQ(select(bad), kq_error_rangecheck);
    EXPECT_EQ(output_so_far().size(), at);
    const kq_shading_t* good = mesh({0, 1, 1, 1, 0, 0, 0, 5, 5, 0, 1, 0, 0, 9, 1, 0, 0, 1});
    ASSERT_EQ(select(good), 0);
    const std::string pdf = finish();
    EXPECT_EQ(pdf.find("/ShadingType 4"), pdf.rfind("/ShadingType 4"));
    EXPECT_EQ(pdf.find("/PatternType 2"), pdf.rfind("/PatternType 2"));
    expect_qpdf_clean();
}

// Below 1.3 a shading whose raster cannot be had (here a MaxShadingBitmapSize
// that asks for a 25600-pixel square at full resolution) returns the error
// and leaves the page's q/Q levels as they were.
TEST_F(PdfShadings, AShadingImageThatCannotBeMadeLeavesTheLevelsBalanced) {
    open_page(1.2, 72 * 400, [](kx_device_pdf* d) { d->MaxShadingBitmapSize = std::int64_t{1} << 40; });
    const kq_shading_t* psh = axial(0, 1, true, true);
    ASSERT_NE(psh, nullptr);
    const std::size_t at = output_so_far().size();
    EXPECT_LT(kq_shfill(pgs, psh), 0);
    const std::string content = output_so_far().substr(at);
    int depth = 0, lowest = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const bool alone = (i == 0 || std::isspace(static_cast<unsigned char>(content[i - 1]))) &&
                           (i + 1 == content.size() || std::isspace(static_cast<unsigned char>(content[i + 1])));
        if (!alone) continue;
        if (content[i] == 'q') ++depth;
        if (content[i] == 'Q') lowest = std::min(lowest, --depth);
    }
    EXPECT_NE(content.find('q'), std::string::npos) << content;
    EXPECT_EQ(depth, 0) << content;
    EXPECT_EQ(lowest, 0) << content;
}

// The pattern matrix is the CTM in default user space, except inside two
// nested forms or groups, which have their own.
TEST_F(PdfShadings, PatternMatrixFollowsTheFormDepth) {
    struct pdfsh_matrix_case {
        int form_depth;
        const char* matrix;
    };
    const pdfsh_matrix_case cases[] = {
        {0, "/Matrix [1 0 0 1 5 6]"},
        {2, "/Matrix [10 0 0 10 50 60]"},
    };
    for (const pdfsh_matrix_case& c : cases) {
        SCOPED_TRACE(c.form_depth);
        open_page(1.4, 720);
        const kq_matrix ctm{10, 0, 0, 10, 50, 60};
        ASSERT_EQ(kq_setmatrix(pgs, &ctm), 0);
        const kq_shading_t* psh = axial(0, 1, false, false);
        const int saved = pdev->form_depth;
        pdev->form_depth = c.form_depth;
        ASSERT_EQ(select(psh), 0);
        pdev->form_depth = saved;
        std::string pdf = finish();
        std::replace(pdf.begin(), pdf.end(), '\n', ' ');
        const std::size_t pat = pdf.find("/PatternType 2");
        ASSERT_NE(pat, std::string::npos);
        const std::size_t obj = pdf.rfind(" obj", pat), end = pdf.find("endobj", pat);
        EXPECT_NE(pdf.substr(obj, end - obj).find(c.matrix), std::string::npos) << pdf.substr(obj, end - obj);
    }
}

// Each kind of shading, filled over a square through the writer, is drawn
// by pdftoppm as the library draws it on a memory device (at 4 pixels a
// point, where a pixel's worth of difference in where a colour is sampled
// stays within the tolerance): as a shading pattern at 1.4, as an image at
// 1.2.  Pixels more than 1 pixel from an edge of the painted area are
// compared.  The axial kind stays within 3 levels a channel with a mean
// under 1 level both ways, the function-based and radial ones as patterns.
// Gouraud triangles and patches are held to at most 10 levels and a mean
// under 1.5: against exact colours (barycentric, and the patch sampled
// finely) the library's own painting of them is within 1 and 2.3 levels,
// the viewer's within 4.8 and 6.7, and the viewer draws a mesh written by
// hand, with other bit widths, with the same errors as ours: the difference
// is the viewer's approximation, not the data written.
TEST_F(PdfShadings, ShadingPatternsDrawnByAViewerMatchOurOwnRendering) { render_cases(false); }

// At 1.2 the shadings become images, under a mask of the painted pixels
// for those that may paint a point twice (radial, patches); the fixture's
// leak check also shows that the converter's raster gives back what colour
// conversion into it took (its device profile).
TEST_F(PdfShadings, ShadingImagesDrawnByAViewerMatchOurOwnRendering) { render_cases(true); }

void PdfShadings::render_cases(bool below_13) {
    struct pdfsh_render_case {
        const char* what;
        int kind;            // 1 function, 2 axial, 3 radial, 4 mesh, 6 Coons
        bool close_pattern;  // held to 3 levels and a mean under 1 as a pattern
        bool close_image;    // and as an image
    };
    const pdfsh_render_case kinds[] = {
        // The radial pattern: our fill and the viewer are each within about
        // 2.5 levels of the exact colour, on opposite sides at places, so
        // they are held to the looser bound against each other.
        {"function-based", 1, true, false}, {"axial", 2, true, true},          {"radial", 3, false, false},
        {"free-form mesh", 4, false, false}, {"Coons patch", 6, false, false},
    };
    struct pdfsh_render_mode {
        const char* what;
        double level;
        bool pattern_imagemask;
    };
    const pdfsh_render_mode modes[] = {
        {" as a pattern", 1.4, false},
        {" as an image", 1.2, false},
        {" as an image with PatternImagemask", 1.2, true},
    };
    for (const pdfsh_render_mode& mode : modes) {
        if ((mode.level < 1.3) != below_13) continue;
        for (const pdfsh_render_case& c : kinds) {
            SCOPED_TRACE(std::string(c.what) + mode.what);
            open_page(mode.level, 72 * pdfsh_scale,
                      [&](kx_device_pdf* d) { d->PatternImagemask = mode.pattern_imagemask; });
            const kq_shading_t* psh = nullptr;
            switch (c.kind) {
            case 1: psh = function_based(); break;
            case 2: psh = axial(0, 1, true, false); break;
            case 3: psh = radial(); break;
            case 4:
                psh = mesh({0, 4, 4, 1, 0, 0,   0, 60, 10, 0, 1, 0,   0, 20, 60, 0, 0, 1,
                            1, 60, 60, 1, 1, 0});
                break;
            default: psh = coons(); break;
            }
            ASSERT_NE(psh, nullptr);
            ASSERT_EQ(kq_shfill(pgs, psh), 0);
            const std::string pdf = finish();
            if (mode.level > 1.3) {
                EXPECT_NE(pdf.find("/PatternType 2"), std::string::npos);
            } else {
                EXPECT_EQ(pdf.find("/PatternType 2"), std::string::npos);
                EXPECT_NE(pdf.find("/Subtype/Image"), std::string::npos);
            }
            expect_qpdf_clean();
            const std::vector<std::uint8_t> got = rendered();
            if (got.empty()) GTEST_SKIP() << "no pdftoppm";
            // A shading that may paint a point twice becomes an image under a
            // mask of the pixels it painted; the viewer draws that mask's edge
            // up to a pixel inside ours (measured on the patch's curved
            // sides), so one more pixel is left out there.
            const bool masked = mode.level < 1.3 && (c.kind == 3 || c.kind == 6);
            const pdfsh_diff d = compare(reference(psh), got, masked ? 2 : 1);
            EXPECT_GT(d.compared, 30000);
            EXPECT_EQ(d.stray, 0);
            if (mode.level > 1.3 ? c.close_pattern : c.close_image) {
                EXPECT_EQ(d.over, 0) << d.worst;
                EXPECT_LT(d.mean, 1.0) << d.worst;
            } else {
                EXPECT_LE(d.max, 10) << d.worst;
                EXPECT_LT(d.mean, 1.5) << d.worst;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
