// Axial and radial shadings against cairo's linear and radial gradients,
// an independent rasteriser: 30 generated cases each (long, short and
// degenerate axes, axes reaching far off the page; cones, nested, touching
// and far larger circles; two-stop exponential and stitched n-stop
// functions, with and without Extend) on a 24-bit memory page and an RGB24
// image surface.  Pixels within a pixel of the ends of the axis, or of an
// edge of the painted area, are not compared.
#include <gtest/gtest.h>

#if __has_include(<cairo/cairo.h>)

#include <cairo/cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/shading/function_test_support.h"
#include "base/shading/radial_test_support.h"
#include "base/shading/shade_fb_ar.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// The tests draw their cases from a seeded generator, paint them through the shading's own
// fill_rectangle procedure onto a blanked page, give cairo the same coordinates and stops, and
// compare the two pixel by pixel. The fixture uses an identity CTM, so shading units, device
// pixels and cairo's user space agree. sfc_function turns a stop list into a function that is
// linear between stops, as cairo's gradients are. Differences are gathered over the cases and
// judged after the loop, together with a minimum number of compared pixels, so that a run
// comparing almost nothing fails.
constexpr int sfc_size = 96;
// Fills the page before each case. A pixel counts as painted as soon as one of its three bytes
// differs from this value.
constexpr std::uint8_t sfc_blank = 0x5a;

// Offsets run from 0 to 1 in ascending order. The colour components are in 0..1, in the order red,
// green, blue.
struct sfc_stop {
    double offset;
    double rgb[3];
};

// An exponential function of one input, three outputs, from c0 to c1.
kq_function_t* sfc_segment(kq_memory_t* mem, const double* c0, const double* c1) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.C0 = testing::fnt_array<float>(
        mem, {static_cast<float>(c0[0]), static_cast<float>(c0[1]), static_cast<float>(c0[2])});
    p.C1 = testing::fnt_array<float>(
        mem, {static_cast<float>(c1[0]), static_cast<float>(c1[1]), static_cast<float>(c1[2])});
    // An exponent of 1 makes the function linear, c0 + x * (c1 - c0), which is what cairo computes
    // between two stops.
    p.N = 1;
    kq_function_t* f = nullptr;
    // When init fails the parameter arrays are still this function's to free, and the caller gets
    // the null f.
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

// Two stops: one exponential function; more: a stitching function of one
// segment between each pair of stops.
kq_function_t* sfc_function(kq_memory_t* mem, const std::vector<sfc_stop>& stops) {
    // The offsets are ignored on this path: the two stops are taken to lie at 0 and 1, the ends of
    // the Domain. The list must hold at least two stops.
    if (stops.size() == 2) return sfc_segment(mem, stops[0].rgb, stops[1].rgb);
    const int k = static_cast<int>(stops.size()) - 1;
    kq_function_t** parts = nullptr;
    if (alloc_function_array(k, &parts, mem) < 0) return nullptr;
    std::vector<float> bounds, encode;
    for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
        parts[i] = sfc_segment(mem, stops[i].rgb, stops[i + 1].rgb);
        // Bounds holds the inner offsets only, since the outer two are the ends of the Domain.
        // Four stops give k = 3 segments, Bounds {1/3, 2/3} and Encode {0, 1, 0, 1, 0, 1}.
        if (i > 0) bounds.push_back(static_cast<float>(stops[i].offset));
        // Maps the segment's stretch of the Domain back onto 0..1, the Domain sfc_segment gives
        // its function.
        encode.push_back(0);
        encode.push_back(1);
    }
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.k = k;
    p.Functions = parts;
    p.Bounds = testing::fnt_array<float>(mem, bounds);
    p.Encode = testing::fnt_array<float>(mem, encode);
    kq_function_t* f = nullptr;
    if (kq_function_1ItSg_init(&f, &p, mem) < 0) kq_function_1ItSg_free_params(&p, mem);
    return f;
}

class ShadeFbArCairoTest : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        // Size and allocator are set before the device is opened, because the page's memory and
        // line_ptrs depend on them.
        dev->width = dev->height = sfc_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        // With the identity matrix one shading unit is one pixel and row 0 is at y = 0, as on a
        // cairo image surface, so neither side needs a flip or a scale.
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        // Smoothness is a fraction of the colour range: 0.004 of 255 is about one level, well
        // within the 3 levels the tests allow.
        kq_setsmoothness(pgs, 0.004f);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
    }
    void TearDown() override {
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        // The base class comes last, because the objects released above were allocated from its
        // memory.
        env_fixture::TearDown();
    }

    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
};

// Runs 30 axes through both rasterisers. Six cases have coincident ends and are only checked for a
// blank page; the other 24 are compared by colour, with pixels outside the axis expected blank
// when there is no Extend.
TEST_F(ShadeFbArCairoTest, AxialMatchesCairoLinearGradients) {
    // A fixed seed repeats the same cases on each run, so the case number that SCOPED_TRACE
    // reports is enough to find a failure again.
    std::mt19937 rng(180);
    std::uniform_real_distribution<double> unit(0, 1), coord(-20, sfc_size + 20);
    int worst = 0, stray = 0;
    double sum = 0;
    long compared = 0;
    for (int n = 0; n < 30; ++n) {
        SCOPED_TRACE(n);
        double x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        if (n % 5 == 3) {   // a short axis, under 3 pixels
            // Each component ends up within 1.5 of zero, so the axis is at most about 2.1 pixels
            // long.
            x1 = x0 + 3 * unit(rng) - 1.5;
            y1 = y0 + 3 * unit(rng) - 1.5;
        } else if (n % 5 == 4) {   // an axis reaching far off the page
            x1 = x0 + (x1 - x0) * 12;
            y1 = y0 + (y1 - y0) * 12;
        }
        // Cases 1, 6, 11, 16, 21 and 26. They leave a remainder of 1 by 5, so they do not collide
        // with the short and long axes above, and they cover both settings of extend.
        const bool degenerate = n % 10 == 1 || n % 10 == 6;   // coincident ends
        if (degenerate) {
            x1 = x0;
            y1 = y0;
        }
        const bool extend = n % 2 == 0;
        std::vector<sfc_stop> stops(n % 3 == 0 ? 4 : 2);
        for (std::size_t i = 0; i < stops.size(); ++i) {
            // Evenly spaced: four stops lie at 0, 1/3, 2/3 and 1.
            stops[i].offset = static_cast<double>(i) / static_cast<double>(stops.size() - 1);
            for (double& c : stops[i].rgb) c = unit(rng);
        }
        kq_function_t* fn = sfc_function(env.mem(), stops);
        ASSERT_NE(fn, nullptr);
        for (int y = 0; y < sfc_size; ++y) std::memset(dev->line_ptrs[y], sfc_blank, dev->raster);
        kq_shading_A_params_t p;
        kq_shading_A_params_init(&p);
        p.ColorSpace = rgb;
        // The coordinates are rounded to float once, and cairo and the expected positions below
        // use these same values, so rounding cannot show up as a difference between the two sides.
        const float coords[4] = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
                                 static_cast<float>(y1)};
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Function = fn;
        // Both ends are switched together because a cairo pattern has one extend mode for the
        // whole gradient.
        p.Extend[0] = p.Extend[1] = extend;
        kq_shading_t* psh = nullptr;
        ASSERT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
        const kq_rect rect{{0, 0}, {sfc_size, sfc_size}};
        // The clip is in fixed units of 1/256 pixel, so 96 pixels become 24576.
        const kq_fixed_rect clip{{0, 0}, {sfc_size * 256, sfc_size * 256}};
        ASSERT_EQ(psh->head.procs.fill_rectangle(psh, &rect, &clip, dev, pgs), 0);
        // The shading goes first since it refers to the function; the function stays the test's
        // own to free.
        kq_shading_free(psh, env.mem());
        kq_function_free(fn, true, env.mem());

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sfc_size, sfc_size);
        cairo_t* cr = cairo_create(surface);
        cairo_pattern_t* lin = cairo_pattern_create_linear(coords[0], coords[1], coords[2], coords[3]);
        for (const auto& s : stops) cairo_pattern_add_color_stop_rgb(lin, s.offset, s.rgb[0], s.rgb[1], s.rgb[2]);
        // PAD continues the end colours outwards, as Extend does; NONE leaves the outside
        // unpainted.
        cairo_pattern_set_extend(lin, extend ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        cairo_set_source(cr, lin);
        cairo_paint(cr);
        // Cairo requires a flush before the pixel data is read directly, or pending drawing might
        // be missing.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const double dx = coords[2] - coords[0], dy = coords[3] - coords[1], len = std::hypot(dx, dy);
        // Coincident ends shade along no direction: we paint nothing (cairo
        // paints the stops' average with EXTEND_PAD, nothing without).
        for (int y = 0; y < sfc_size && degenerate; ++y)
            for (int x = 0; x < sfc_size; ++x) {
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                if (!(ours[0] == sfc_blank && ours[1] == sfc_blank && ours[2] == sfc_blank)) ++stray;
            }
        for (int y = 0; y < sfc_size && !degenerate; ++y)
            for (int x = 0; x < sfc_size; ++x) {
                // The pixel centre projected onto the axis, 0 at the first end and 1 at the
                // second. For an axis from (16, 0) to (48, 0), pixel x = 31 gives 15.5 * 32 / 1024
                // = 0.484. Degenerate cases must stay out of this loop, as len would be 0.
                const double w = ((x + 0.5 - coords[0]) * dx + (y + 0.5 - coords[1]) * dy) / (len * len);
                // Multiplying by len turns the parameter back into pixels along the axis. Within a
                // pixel of either end, coverage depends on each rasteriser's own rounding.
                if (std::fabs(w) * len < 1 || std::fabs(w - 1) * len < 1) continue;
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                const bool ours_painted = !(ours[0] == sfc_blank && ours[1] == sfc_blank && ours[2] == sfc_blank);
                // Without Extend the area beyond the ends must still be blank, and cairo's pixel
                // there is of no interest.
                if (!extend && (w < 0 || w > 1)) {
                    if (ours_painted) ++stray;
                    continue;
                }
                if (!ours_painted) {
                    ++stray;
                    continue;
                }
                std::uint32_t c;
                // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23
                // and blue lowest. Copying it whole and shifting works on either byte order, while
                // our page stores the bytes as red, green, blue.
                std::memcpy(&c, data + y * stride + 4 * x, 4);
                const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                       static_cast<int>(c & 0xff)};
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(ours[k] - theirs[k]);
                    worst = std::max(worst, d);
                    sum += d;
                }
                ++compared;
            }
        cairo_pattern_destroy(lin);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    const double mean = compared ? sum / (3.0 * static_cast<double>(compared)) : 0;
    std::printf("axial against cairo: %ld pixels, worst %d, mean %.3f\n", compared, worst, mean);
    EXPECT_EQ(stray, 0);
    // At least a quarter of the pixels of the 24 non-degenerate cases, 55296, must have been
    // compared.
    EXPECT_GT(compared, 24L * sfc_size * sfc_size / 4);
    EXPECT_LE(worst, 3);
    EXPECT_LT(mean, 1.0);
}

// Compares 30 circle pairs in two ways: strictly against cairo's colour at the pixel centre, and
// against the range of colours cairo gives within a third of a pixel. The exact parameter from the
// radial test support decides which pixels should be painted and checks cairo itself.
TEST_F(ShadeFbArCairoTest, RadialMatchesCairoRadialGradients) {
    // The arcs are flattened before they are filled: a fine flatness keeps
    // the positions, and so the colours, close to the circles.
    kq_setflat(pgs, 0.1);
    std::mt19937 rng(1803);
    std::uniform_real_distribution<double> unit(0, 1), coord(-10, sfc_size + 10);
    int worst = 0, stray = 0, strict_worst = 0, strict_over = 0;
    double sum = 0, cairo_off = 0;
    long compared = 0;
    for (int n = 0; n < 30; ++n) {
        SCOPED_TRACE(n);
        // Braced initialisers are evaluated left to right, so the random draws fall to the members
        // in a fixed order. Extend follows the parity of n, and so does n % 6: cases 1, 3 and 5
        // below run without Extend, cases 2, 4 and the default with it.
        testing::radial_case_geometry g{coord(rng), coord(rng), 40 * unit(rng), coord(rng), coord(rng),
                                        40 * unit(rng), n % 2 == 0, n % 2 == 0};
        switch (n % 6) {
            case 1: {   // a cone from a small circle
                g.r0 = 3 * unit(rng);
                g.r1 = 20 + 40 * unit(rng);
                break;
            }
            case 2: {   // circle 0 inside circle 1, or the other way round
                const double r = 5 + 30 * unit(rng);
                // The centres are at most 4 * sqrt(2), about 5.7, apart, while the radii below
                // differ by at least 6, so one circle lies strictly inside the other.
                g.x1 = g.x0 + 8 * unit(rng) - 4;
                g.y1 = g.y0 + 8 * unit(rng) - 4;
                // Within this case n is 2, 8, 14, 20 or 26, so the remainder by 4 alternates
                // between 2 and 0 and both nestings occur.
                g.r0 = n % 4 == 0 ? r + 6 : r * unit(rng);
                g.r1 = n % 4 == 0 ? r * unit(rng) : r + 6;
                break;
            }
            case 3: {   // internally tangent: whole numbers so that it is exact
                g.x0 = std::floor(g.x0);
                g.y0 = std::floor(g.y0);
                g.r0 = std::floor(5 + 20 * unit(rng));
                const double d = std::floor(2 + 20 * unit(rng));
                g.x1 = g.x0 + d;
                g.y1 = g.y0;
                // The radii differ by exactly the distance of the centres, so the circles touch at
                // (x0 - r0, y0). Small whole numbers survive the conversion to float below
                // unchanged.
                g.r1 = g.r0 + d;
                break;
            }
            case 4: {   // touching from outside
                g.x0 = std::floor(g.x0);
                g.y0 = std::floor(g.y0);
                g.r0 = std::floor(4 + 16 * unit(rng));
                g.r1 = std::floor(4 + 16 * unit(rng));
                g.x1 = g.x0;
                // The centres are r0 + r1 apart, which makes the circles touch at a single point
                // between them.
                g.y1 = g.y0 + g.r0 + g.r1;
                break;
            }
            case 5: {   // far larger than the page
                const double angle = 6.283185307179586 * unit(rng);
                const double far = 500 + 2500 * unit(rng);
                // The centre lies far pixels from the middle of the page (48, 48) and r0 is
                // between far - 20 and far + 40, so the edge of circle 0 passes within 40 pixels
                // of the middle and its arc crosses the page.
                g.x0 = 48 + far * std::cos(angle);
                g.y0 = 48 + far * std::sin(angle);
                g.r0 = far - 20 + 60 * unit(rng);
                g.x1 = g.x0 + 200 * unit(rng) - 100;
                g.y1 = g.y0 + 200 * unit(rng) - 100;
                g.r1 = g.r0 + 300 * unit(rng) - 100;
                break;
            }
            default:
                break;
        }
        const float coords[6] = {static_cast<float>(g.x0), static_cast<float>(g.y0), static_cast<float>(g.r0),
                                 static_cast<float>(g.x1), static_cast<float>(g.y1), static_cast<float>(g.r1)};
        // The exact geometry is the one both sides see.
        g = {coords[0], coords[1], coords[2], coords[3], coords[4], coords[5], g.extend0, g.extend1};
        std::vector<sfc_stop> stops(n % 3 == 0 ? 4 : 2);
        for (std::size_t i = 0; i < stops.size(); ++i) {
            stops[i].offset = static_cast<double>(i) / static_cast<double>(stops.size() - 1);
            for (double& c : stops[i].rgb) c = unit(rng);
        }
        kq_function_t* fn = sfc_function(env.mem(), stops);
        ASSERT_NE(fn, nullptr);
        for (int y = 0; y < sfc_size; ++y) std::memset(dev->line_ptrs[y], sfc_blank, dev->raster);
        kq_shading_R_params_t p;
        kq_shading_R_params_init(&p);
        p.ColorSpace = rgb;
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Function = fn;
        p.Extend[0] = g.extend0;
        p.Extend[1] = g.extend1;
        kq_shading_t* psh = nullptr;
        ASSERT_EQ(kq_shading_R_init(&psh, &p, env.mem()), 0);
        const kq_rect rect{{0, 0}, {sfc_size, sfc_size}};
        const kq_fixed_rect clip{{0, 0}, {sfc_size * 256, sfc_size * 256}};
        ASSERT_EQ(psh->head.procs.fill_rectangle(psh, &rect, &clip, dev, pgs), 0);
        kq_shading_free(psh, env.mem());
        kq_function_free(fn, true, env.mem());

        // cairo's page, and four more with the gradient moved a third of a
        // pixel left, right, up and down: the circles are flattened before
        // they are filled, so a colour from within a third of a pixel counts.
        cairo_pattern_t* rad =
            cairo_pattern_create_radial(coords[0], coords[1], coords[2], coords[3], coords[4], coords[5]);
        for (const auto& s : stops) cairo_pattern_add_color_stop_rgb(rad, s.offset, s.rgb[0], s.rgb[1], s.rgb[2]);
        // extend0 can stand for both ends because the two flags are set alike above.
        cairo_pattern_set_extend(rad, g.extend0 ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        const double shifts[5][2] = {{0, 0}, {0.34, 0}, {-0.34, 0}, {0, 0.34}, {0, -0.34}};
        cairo_surface_t* surface[5];
        for (int k = 0; k < 5; ++k) {
            surface[k] = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sfc_size, sfc_size);
            cairo_t* cr = cairo_create(surface[k]);
            // The translation must precede cairo_set_source, which fixes the pattern to the user
            // space in force at that moment.
            cairo_translate(cr, shifts[k][0], shifts[k][1]);
            cairo_set_source(cr, rad);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_flush(surface[k]);
        }
        const int stride = cairo_image_surface_get_stride(surface[0]);
        int case_worst = 0;
        for (int y = 0; y < sfc_size; ++y)
            for (int x = 0; x < sfc_size; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                // Holds the gradient parameter at the pixel centre, or no value where nothing
                // should be painted.
                const auto s = testing::radial_exact_s(g, cx, cy);
                if (testing::radial_near_edge(g, cx, cy)) continue;
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                const bool ours_painted = !(ours[0] == sfc_blank && ours[1] == sfc_blank && ours[2] == sfc_blank);
                // Counts both kinds of mismatch: paint where there should be none, and blank where
                // there should be paint.
                if (ours_painted != s.has_value()) ++stray;
                if (!ours_painted || !s) continue;
                // lo and hi start at the opposite extremes, so the first sample sets both. They
                // end up as the range over the five surfaces for each channel.
                int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0}, at_centre[3] = {0, 0, 0};
                for (int k = 0; k < 5; ++k) {
                    std::uint32_t c;
                    std::memcpy(&c, cairo_image_surface_get_data(surface[k]) + y * stride + 4 * x, 4);
                    const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                           static_cast<int>(c & 0xff)};
                    for (int ch = 0; ch < 3; ++ch) {
                        lo[ch] = std::min(lo[ch], theirs[ch]);
                        hi[ch] = std::max(hi[ch], theirs[ch]);
                        if (k == 0) at_centre[ch] = theirs[ch];
                    }
                }
                // cairo's own distance from the exact colour at the centre
                // (the stops interpolated at the exact parameter): it is the
                // reference only while it stays within a level of it.
                const double sc = std::clamp(*s, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
                // Without the upper bound, s = 1 with four stops would select segment 3 and read
                // past the last stop; with it, segment 2 is used with f = 1.
                const std::size_t seg = std::min(static_cast<std::size_t>(sc), stops.size() - 2);
                const double f = sc - static_cast<double>(seg);
                for (int ch = 0; ch < 3; ++ch) {
                    // The components go through float because the functions under test were built
                    // from float values.
                    const double a = static_cast<float>(stops[seg].rgb[ch]), b = static_cast<float>(stops[seg + 1].rgb[ch]);
                    cairo_off = std::max(cairo_off, std::fabs(at_centre[ch] - 255.0 * (a + f * (b - a))));
                }
                for (int ch = 0; ch < 3; ++ch) {
                    const int v = ours[ch];
                    const int d = std::abs(v - at_centre[ch]);
                    // The distance outside the range lo..hi, and 0 within it: for a range of 100
                    // to 110, v = 112 gives 2 and v = 105 gives 0.
                    const int e = v < lo[ch] ? lo[ch] - v : v > hi[ch] ? v - hi[ch] : 0;
                    case_worst = std::max(case_worst, e);
                    strict_worst = std::max(strict_worst, d);
                    if (d > 3) ++strict_over;
                    sum += d;
                }
                ++compared;
            }
        worst = std::max(worst, case_worst);
        cairo_pattern_destroy(rad);
        for (cairo_surface_t* sf : surface) cairo_surface_destroy(sf);
    }
    const double mean = compared ? sum / (3.0 * static_cast<double>(compared)) : 0;
    std::printf("radial against cairo: %ld pixels, worst %d within a third of a pixel; at the pixel centre worst %d, "
                "%d channel values over 3, mean %.3f; cairo within %.2f of the exact colour; %d pixels stray\n",
                compared, worst, strict_worst, strict_over, mean, cairo_off, stray);
    // Checks the reference first: if cairo were further than a level from the exact colour, the
    // comparisons below would say little about our own fill.
    EXPECT_LE(cairo_off, 1.0);
    // At the pixel centre itself, on gradients of up to a hundred levels a
    // pixel (next to the tangent points, where a stitched function bends):
    // the same bound as everywhere.
    EXPECT_EQ(stray, 0);
    // A fifth of the pixels of the 30 cases, again 55296. The share is lower because many pixels
    // lie outside the cones or near an edge.
    EXPECT_GT(compared, 30L * sfc_size * sfc_size / 5);
    EXPECT_LE(worst, 3);
    EXPECT_LE(strict_worst, 3);
    EXPECT_EQ(strict_over, 0);
    EXPECT_LT(mean, 1.0);
}

}  // namespace
}  // namespace corvane

#endif  // cairo
