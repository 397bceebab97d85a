// Tests of the PDF writer's shading patterns: the keys of the shading
// dictionaries, the packed form of mesh data given as numbers, the pattern
// matrix, a mesh that fails, and shadings painted through the writer and
// drawn by a PDF viewer against the same shadings painted on a memory
// device (as PatternType 2 and, at level 1.2, as images), both measured
// against the colours the shadings define.
#include "base/devices/pdf/pdf_shading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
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

#if CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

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

// The viewers that draw the written file: the reader's own rasteriser, or
// the same reader drawing through cairo, without anti-aliasing either way.
enum class pdfsh_viewer { pdftoppm, pdftocairo };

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
    // One Coons patch over the square from 6 to 58 with bulging sides: its
    // 12 points, anticlockwise from the lower left corner, and the colours
    // of the corners 0, 3, 6 and 9.
    static constexpr float coons_a = 6, coons_b = 58, coons_t1 = 23.3f, coons_t2 = 40.7f;
    static constexpr float coons_points[12][2] = {
        {coons_a, coons_a},      {coons_a - 4, coons_t1}, {coons_a + 4, coons_t2},   // left side, up
        {coons_a, coons_b},      {coons_t1, coons_b + 3}, {coons_t2, coons_b - 3},   // top, right
        {coons_b, coons_b},      {coons_b + 2, coons_t2}, {coons_b - 2, coons_t1},   // right side, down
        {coons_b, coons_a},      {coons_t2, coons_a - 3}, {coons_t1, coons_a + 3}};  // bottom, left
    static constexpr float coons_colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
    kq_shading_t* coons() {
        std::vector<float> d = {0};
        for (const auto& pt : coons_points) d.insert(d.end(), {pt[0], pt[1]});
        for (const auto& c : coons_colours) d.insert(d.end(), {c[0], c[1], c[2]});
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
    // The square of the page drawn by the viewer at the comparison's
    // resolution (the square alone is asked for), rows top-down, or empty
    // when the viewer cannot be run or read.
    std::vector<std::uint8_t> rendered(pdfsh_viewer viewer) {
        std::vector<std::uint8_t> out;
        // The square is at the lower left corner of the page.
        const std::string pdf = pdft_slurp(file);
        const std::size_t box = pdf.find("/MediaBox");
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (box == std::string::npos ||
            std::sscanf(pdf.c_str() + box, "/MediaBox [%lf %lf %lf %lf", &x0, &y0, &x1, &y1) != 4)
            return out;
        const long page_height_px = std::lround((y1 - y0) * pdfsh_scale);
        const std::string crop = " -r " + std::to_string(72 * pdfsh_scale) + " -x 0 -y " +
                                 std::to_string(page_height_px - pdfsh_px) + " -W " +
                                 std::to_string(pdfsh_px) + " -H " + std::to_string(pdfsh_px) +
                                 " -singlefile '" + file + "' ";
        if (viewer == pdfsh_viewer::pdftoppm) {
            if (!pdft_have("pdftoppm")) return out;
            const std::string ppm = path("s.ppm");
            if (pdft_run("pdftoppm -aa no -aaVector no" + crop + "> '" + ppm + "'").first != 0) return out;
            const std::string data = pdft_slurp(ppm);
            int w = 0, h = 0, maxval = 0, n = 0;
            if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &n) != 3) return out;
            if (w != pdfsh_px || h != pdfsh_px || maxval != 255) return out;
            if (data.size() < static_cast<std::size_t>(n + 1) + static_cast<std::size_t>(w) * h * 3) return out;
            const auto* px = reinterpret_cast<const std::uint8_t*>(data.data()) + n + 1;
            out.assign(px, px + static_cast<std::size_t>(w) * h * 3);
            return out;
        }
#if CORVANE_HAVE_CAIRO
        if (!pdft_have("pdftocairo")) return out;
        const std::string stem = path("s");
        if (pdft_run("pdftocairo -png -antialias none" + crop + "'" + stem + "'").first != 0) return out;
        cairo_surface_t* png = cairo_image_surface_create_from_png((stem + ".png").c_str());
        if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS &&
            cairo_image_surface_get_width(png) == pdfsh_px && cairo_image_surface_get_height(png) == pdfsh_px &&
            (cairo_image_surface_get_format(png) == CAIRO_FORMAT_RGB24 ||
             cairo_image_surface_get_format(png) == CAIRO_FORMAT_ARGB32)) {
            cairo_surface_flush(png);
            const int stride = cairo_image_surface_get_stride(png);
            const unsigned char* data = cairo_image_surface_get_data(png);
            for (int y = 0; y < pdfsh_px; ++y)
                for (int x = 0; x < pdfsh_px; ++x) {
                    std::uint32_t v;   // opaque: no alpha to undo
                    std::memcpy(&v, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
                    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v)});
                }
        }
        cairo_surface_destroy(png);
#endif
        return out;
    }

    // ---- The colours the shadings define ---------------------------------------------

    // The colour (0 to 255 a channel) the shading of the kind made above
    // gives at a point of user space, worked out from its definition
    // alone; false where it paints nothing.
    bool exact_colour(int kind, double x, double y, double c[3]) const {
        auto red_to_blue = [&](double t) {
            t = std::clamp(t, 0.0, 1.0);
            c[0] = 255 * (1 - t);
            c[1] = 255 * 0.25 * t;
            c[2] = 255 * t;
            return true;
        };
        switch (kind) {
        case 1: {   // the samples over [8 56] x [8 56], bilinear
            const double s = (x - 8) / 48, t = (y - 8) / 48;
            if (s < 0 || s > 1 || t < 0 || t > 1) return false;
            for (int k = 0; k < 3; ++k)
                c[k] = (1 - t) * ((1 - s) * samples[k] + s * samples[3 + k]) +
                       t * ((1 - s) * samples[6 + k] + s * samples[9 + k]);
            return true;
        }
        case 2:   // along x from 12 to 52, extended before
            return x <= 52 && red_to_blue((x - 12) / 40);
        case 3: {   // circles (28, 30) r 2 to (34, 32) r 26, extended both ways
            const double cx = 6, cy = 2, dr = 24, px = x - 28, py = y - 30, r0 = 2;
            // |p - s (cx, cy)| = r0 + s dr: a s^2 - 2 b s + e = 0; the
            // largest s whose radius is not negative.
            const double a = cx * cx + cy * cy - dr * dr, b = px * cx + py * cy + r0 * dr,
                         e = px * px + py * py - r0 * r0, disc = b * b - a * e;
            if (disc < 0) return false;
            const double s1 = (b + std::sqrt(disc)) / a, s2 = (b - std::sqrt(disc)) / a;
            for (double s : {std::max(s1, s2), std::min(s1, s2)}) {
                if (r0 + s * dr >= 0) return red_to_blue(s);
            }
            return false;
        }
        case 4: {   // triangles (4, 4) (60, 10) (20, 60) and (60, 10) (20, 60) (60, 60)
            static constexpr double v[4][5] = {
                {4, 4, 1, 0, 0}, {60, 10, 0, 1, 0}, {20, 60, 0, 0, 1}, {60, 60, 1, 1, 0}};
            for (const auto& tri : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{1, 2, 3}}) {
                const double* p = v[tri[0]];
                const double* q = v[tri[1]];
                const double* r = v[tri[2]];
                const double det = (q[1] - r[1]) * (p[0] - r[0]) + (r[0] - q[0]) * (p[1] - r[1]);
                const double l0 = ((q[1] - r[1]) * (x - r[0]) + (r[0] - q[0]) * (y - r[1])) / det;
                const double l1 = ((r[1] - p[1]) * (x - r[0]) + (p[0] - r[0]) * (y - r[1])) / det;
                const double l2 = 1 - l0 - l1;
                if (l0 < 0 || l1 < 0 || l2 < 0) continue;
                for (int k = 0; k < 3; ++k) c[k] = 255 * (l0 * p[2 + k] + l1 * q[2 + k] + l2 * r[2 + k]);
                return true;
            }
            return false;
        }
        default: {   // the Coons patch: (u, v) found by Newton's method
            double u = 0.5, w = 0.5;
            for (int i = 0; i < 30; ++i) {
                double sx, sy, ux, uy, wx, wy;
                coons_point(u, w, &sx, &sy);
                const double h = 1e-6;
                coons_point(u + h, w, &ux, &uy);
                coons_point(u, w + h, &wx, &wy);
                const double a = (ux - sx) / h, b = (wx - sx) / h, d = (uy - sy) / h, e = (wy - sy) / h;
                const double det = a * e - b * d, fx = x - sx, fy = y - sy;
                if (det == 0) return false;
                u += (e * fx - b * fy) / det;
                w += (a * fy - d * fx) / det;
                if (std::abs(fx) + std::abs(fy) < 1e-9) break;
            }
            double sx, sy;
            coons_point(u, w, &sx, &sy);
            if (std::abs(sx - x) + std::abs(sy - y) > 1e-6 || u < 0 || u > 1 || w < 0 || w > 1) return false;
            const double weight[4] = {(1 - u) * (1 - w), (1 - u) * w, u * w, u * (1 - w)};
            for (int k = 0; k < 3; ++k) {
                c[k] = 0;
                for (int j = 0; j < 4; ++j) c[k] += 255 * weight[j] * coons_colours[j][k];
            }
            return true;
        }
        }
    }
    // The point of the Coons patch at (u, v): the two pairs of opposite
    // sides blended, less the corners' bilinear surface.
    static void coons_point(double u, double v, double* x, double* y) {
        auto bezier = [](int i0, int i1, int i2, int i3, double t, int k) {
            const double s = 1 - t;
            return s * s * s * coons_points[i0][k] + 3 * s * s * t * coons_points[i1][k] +
                   3 * s * t * t * coons_points[i2][k] + t * t * t * coons_points[i3][k];
        };
        double out[2];
        for (int k = 0; k < 2; ++k) {
            const double bottom = bezier(0, 11, 10, 9, u, k), top = bezier(3, 4, 5, 6, u, k);
            const double left = bezier(0, 1, 2, 3, v, k), right = bezier(9, 8, 7, 6, v, k);
            out[k] = (1 - v) * bottom + v * top + (1 - u) * left + u * right -
                     ((1 - u) * (1 - v) * coons_points[0][k] + (1 - u) * v * coons_points[3][k] +
                      u * v * coons_points[6][k] + u * (1 - v) * coons_points[9][k]);
        }
        *x = out[0];
        *y = out[1];
    }

    // ---- Comparing renderings ---------------------------------------------------------

    // Which pixels of the square are compared: those more than `margin` px
    // from an edge of the area the reference painted (and of the square);
    // 1 painted, 2 unpainted, 0 left out.
    static std::vector<char> compared_pixels(const std::vector<std::uint8_t>& ref, int margin) {
        const int n = pdfsh_px;
        auto painted = [&](int x, int y) {
            const std::uint8_t* p = &ref[(static_cast<std::size_t>(y) * n + x) * 3];
            return !(p[0] == pdfsh_blank && p[1] == pdfsh_blank && p[2] == pdfsh_blank);
        };
        std::vector<char> which(static_cast<std::size_t>(n) * n, 0);
        for (int y = margin; y < n - margin; ++y)
            for (int x = margin; x < n - margin; ++x) {
                const bool here = painted(x, y);
                bool edge = false;
                for (int dy = -margin; dy <= margin; ++dy)
                    for (int dx = -margin; dx <= margin; ++dx) edge = edge || painted(x + dx, y + dy) != here;
                if (!edge) which[static_cast<std::size_t>(y) * n + x] = here ? 1 : 2;
            }
        return which;
    }
    struct pdfsh_diff {
        int over = 0;        // pixels off by more than 3 levels in a channel
        int max = 0;         // the largest difference of a channel
        double mean = 0;     // mean level difference over the compared channels
        int compared = 0;    // pixels compared
        int stray = 0;       // unpainted in the reference, not white in the file
        std::string worst;   // the worst pixel, for the failure message
    };
    static pdfsh_diff compare(const std::vector<std::uint8_t>& ref, const std::vector<std::uint8_t>& got,
                              const std::vector<char>& which) {
        pdfsh_diff d;
        long total = 0;
        for (std::size_t i = 0; i < which.size(); ++i) {
            if (!which[i]) continue;
            const std::uint8_t* r = &ref[i * 3];
            const std::uint8_t* g = &got[i * 3];
            if (which[i] == 2) {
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
            if (worst > d.max) {
                char b[120];
                std::snprintf(b, sizeof b, "(%d,%d) ours %d %d %d, viewer %d %d %d", static_cast<int>(i % pdfsh_px),
                              static_cast<int>(i / pdfsh_px), r[0], r[1], r[2], g[0], g[1], g[2]);
                d.worst = b;
            }
            d.max = std::max(d.max, worst);
            ++d.compared;
        }
        d.mean = d.compared ? static_cast<double>(total) / (3.0 * d.compared) : 0;
        return d;
    }
    // A rendering against the colours the shading defines at the centres
    // of the compared painted pixels.
    struct pdfsh_exact_diff {
        double max = 0;      // the largest difference of a channel, in levels
        double mean = 0;
        int outside = 0;     // painted pixels whose centre the shading leaves unpainted
        std::string text() const {
            char b[120];
            std::snprintf(b, sizeof b, "max %.2f, mean %.2f, %d outside", max, mean, outside);
            return b;
        }
    };
    pdfsh_exact_diff against_exact(int kind, const std::vector<std::uint8_t>& img,
                                   const std::vector<char>& which) const {
        pdfsh_exact_diff d;
        double total = 0;
        int compared = 0;
        for (std::size_t i = 0; i < which.size(); ++i) {
            if (which[i] != 1) continue;
            // Rows are top-down; device space is y upwards, pdfsh_scale
            // pixels a unit.
            const double x = (static_cast<double>(i % pdfsh_px) + 0.5) / pdfsh_scale;
            const double y = (pdfsh_px - static_cast<double>(i / pdfsh_px) - 0.5) / pdfsh_scale;
            double c[3];
            if (!exact_colour(kind, x, y, c)) {
                ++d.outside;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                const double diff = std::abs(img[i * 3 + k] - c[k]);
                d.max = std::max(d.max, diff);
                total += diff;
            }
            ++compared;
        }
        d.mean = compared ? total / (3.0 * compared) : 0;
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
// by a viewer as the library draws it on a memory device (at 4 pixels a
// point, where a pixel's worth of difference in where a colour is sampled
// stays within the tolerance): as a shading pattern at 1.4, as an image at
// 1.2.  Pixels more than 1 pixel from an edge of the painted area are
// compared: at most 3 levels a channel apart, a mean under 1 level.  The
// library's own drawing is also held to the colours the shading defines
// at the pixel centres (within 3 levels), and the failure messages give
// both renderings' distance from them, so that a difference says whose
// error it is.
TEST_F(PdfShadings, ShadingPatternsDrawnByAViewerMatchOurOwnRendering) { render_cases(false); }

// At 1.2 the shadings become images, under a mask of the painted pixels
// for those that may paint a point twice (radial, patches); the fixture's
// leak check also shows that the converter's raster gives back what colour
// conversion into it took (its device profile).
TEST_F(PdfShadings, ShadingImagesDrawnByAViewerMatchOurOwnRendering) { render_cases(true); }

void PdfShadings::render_cases(bool below_13) {
    struct pdfsh_render_case {
        const char* what;
        int kind;   // 1 function, 2 axial, 3 radial, 4 mesh, 6 Coons
        pdfsh_viewer viewer;
    };
    // Measured against the colours the shadings define, the reader's own
    // rasteriser draws Gouraud triangles up to 5.3 levels off, the Coons
    // patch 6.7, the radial shading 3.8 (where the library is within 2.3,
    // on the other side at places), and it does not draw the images at 1.2
    // as their samples are written (3.6 levels off on the function-based
    // image where the samples are within 2, 5.1 on the radial one).  Drawn
    // through cairo the patterns are within 2.2 levels and the images come
    // out as written; those kinds are drawn that way.  The axial kind is
    // within 2 levels either way and stays with the reader's own
    // rasteriser, a second independent drawing.
    const pdfsh_render_case kinds[] = {
        {"function-based", 1, pdfsh_viewer::pdftocairo}, {"axial", 2, pdfsh_viewer::pdftoppm},
        {"radial", 3, pdfsh_viewer::pdftocairo},         {"free-form mesh", 4, pdfsh_viewer::pdftocairo},
        {"Coons patch", 6, pdfsh_viewer::pdftocairo},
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
    bool no_viewer = false;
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
            // A shading that may paint a point twice becomes an image under a
            // mask of the pixels it painted; a viewer draws that mask's edge
            // up to a pixel inside ours (measured on the patch's curved
            // sides), so one more pixel is left out there.
            const bool masked = mode.level < 1.3 && (c.kind == 3 || c.kind == 6);
            const std::vector<std::uint8_t> ref = reference(psh);
            const std::vector<char> which = compared_pixels(ref, masked ? 2 : 1);
            const pdfsh_exact_diff ours = against_exact(c.kind, ref, which);
            EXPECT_LE(ours.max, 3.0) << ours.text();
            EXPECT_LT(ours.mean, 1.0) << ours.text();
            EXPECT_EQ(ours.outside, 0) << ours.text();
            const std::vector<std::uint8_t> got = rendered(c.viewer);
            if (got.empty()) {
                // The library's own drawing is still held to the exact colours.
                no_viewer = true;
                continue;
            }
            const pdfsh_diff d = compare(ref, got, which);
            const std::string whose =
                "; from the exact colours: ours " + ours.text() + ", viewer " + against_exact(c.kind, got, which).text();
            EXPECT_GT(d.compared, 30000);
            EXPECT_EQ(d.stray, 0);
            EXPECT_EQ(d.over, 0) << d.worst << whose;
            EXPECT_LT(d.mean, 1.0) << d.worst << whose;
        }
    }
    if (no_viewer) GTEST_SKIP() << "a viewer could not be run or read";
}

}  // namespace
}  // namespace corvane
