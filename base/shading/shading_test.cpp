// Shading constructors and their checks, smoothness, the box path and the
// shared fill set-up.
#include "base/shading/shading.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/clip/fill_params.h"
#include "base/color/halftone.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/path/path.h"
#include "base/shading/function_test_support.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Fixture that holds one reference to a DeviceRGB and one to a DeviceGray space. The tests lend
// these pointers to parameter records and leave the release to TearDown, so a test must not drop
// them itself.
class ShadingTest : public testing::env_fixture {
protected:
    void SetUp() override {
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        gray = kq_cspace_new_DeviceGray(env.mem());
        ASSERT_NE(rgb, nullptr);
        ASSERT_NE(gray, nullptr);
    }
    // Both spaces were made from env's memory, so they are given back before the base class does
    // its own tear-down.
    void TearDown() override {
        rc_decrement_cs(rgb, "test");
        rc_decrement_cs(gray, "test");
        env_fixture::TearDown();
    }
    kq_memory_t* mem() { return env.mem(); }
    kq_color_space* rgb = nullptr;
    kq_color_space* gray = nullptr;
};

// A one-input function of n outputs (n exponential pieces in an array).
kq_function_t* sht_function(kq_memory_t* mem, int n) {
    kq_function_AdOt_params_t p{};
    p.m = 1;
    p.n = n;
    kq_function_t** fns = nullptr;
    alloc_function_array(n, &fns, mem);
    // Each piece gets the same arguments, as the tests care about how many outputs the result has
    // and not about the values it yields.
    for (int i = 0; i < n; ++i) fns[i] = testing::fnt_exponential(mem, 0, 1, 1);
    p.Functions = fns;
    kq_function_t* f = nullptr;
    // Ownership depends on the outcome. On success the new function holds the array and its
    // pieces, and the caller releases the lot with kq_function_free(f, true, mem). On failure they
    // still belong to p, so they are freed here and the caller gets nullptr.
    if (kq_function_AdOt_init(&f, &p, mem) < 0) kq_function_AdOt_free_params(&p, mem);
    return f;
}

// Runs one table through both constructors. The two functions are shared by the rows, which works
// because freeing a shading leaves its Function alone, so they are released once, after the last
// row.
TEST_F(ShadingTest, AxialAndRadialChecks) {
    kq_function_t* f3 = sht_function(mem(), 3);
    kq_function_t* f2 = sht_function(mem(), 2);
    // In this table r0 and r1 reach just the radial rows (type 3) and bad_box just the axial ones
    // (type 2). The first two rows show that the kinds differ: an empty Domain [0 0] is accepted
    // for an axial shading but is a rangecheck for a radial one.
    const struct {
        const char* what;
        int type;
        float d0, d1, r0, r1;
        kq_function_t* fn;
        bool bad_box;
        int code;
    } cases[] = {
        {"axial with Domain [0 0]", 2, 0, 0, 0, 0, f3, false, 0},
        {"radial with Domain [0 0]", 3, 0, 0, 1, 2, f3, false, kq_error_rangecheck},
        {"radial with a negative first radius", 3, 0, 1, -1, 2, f3, false, kq_error_rangecheck},
        {"radial with a negative second radius", 3, 0, 1, 1, -0.5f, f3, false, kq_error_rangecheck},
        {"radial", 3, 0, 1, 0, 2, f3, false, 0},
        {"two outputs on DeviceRGB", 2, 0, 1, 0, 0, f2, false, kq_error_rangecheck},
        {"a BBox with p.x above q.x", 2, 0, 1, 0, 0, f3, true, kq_error_rangecheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null junk value, so the nullptr check after a failure proves that the
        // constructor cleared the result and did not merely leave it untouched.
        kq_shading_t* psh = reinterpret_cast<kq_shading_t*>(1);
        int code;
        if (c.type == 2) {
            kq_shading_A_params_t p;
            kq_shading_A_params_init(&p);
            // DeviceRGB has three components, so f3 with its three outputs fits and f2 with two is
            // refused.
            p.ColorSpace = rgb;
            p.Domain[0] = c.d0;
            p.Domain[1] = c.d1;
            p.Function = c.fn;
            p.have_BBox = c.bad_box;
            // The inverted box (p.x 5, q.x 1) is stored for every axial row. It must count only
            // when have_BBox is set, since the first row carries the same box and still expects 0.
            p.BBox = kq_rect{{5, 0}, {1, 1}};
            code = kq_shading_A_init(&psh, &p, mem());
        } else {
            kq_shading_R_params_t p;
            kq_shading_R_params_init(&p);
            p.ColorSpace = rgb;
            p.Domain[0] = c.d0;
            p.Domain[1] = c.d1;
            // Coords holds x, y and radius of the first circle and then of the second, so the
            // radii sit at 2 and 5. The centres keep the values set by the params init.
            p.Coords[2] = c.r0;
            p.Coords[5] = c.r1;
            p.Function = c.fn;
            code = kq_shading_R_init(&psh, &p, mem());
        }
        EXPECT_EQ(code, c.code);
        if (code < 0) {
            EXPECT_EQ(psh, nullptr);
        } else {
            ASSERT_NE(psh, nullptr);
            EXPECT_EQ(ShadingType(psh), c.type);
            EXPECT_EQ(psh->params.ColorSpace, rgb);
            kq_shading_free(psh, mem());
        }
    }
    kq_function_free(f3, true, mem());
    kq_function_free(f2, true, mem());
}

// Takes one parameter record through a good matrix, a singular one and a Function with the wrong
// number of inputs. Each step changes just what it needs, so the matrix has to be made regular
// again before the Function is tried.
TEST_F(ShadingTest, FunctionBasedNeedsAnInvertibleMatrix) {
    kq_shading_Fb_params_t p;
    kq_shading_Fb_params_init(&p);
    EXPECT_EQ(p.Domain[1], 1);
    EXPECT_EQ(p.Matrix.xx, 1);
    p.ColorSpace = gray;
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_Fb_init(&psh, &p, mem()), 0);
    kq_shading_free(psh, mem());
    // The determinant is 1*4 - 2*2 = 0. At this point psh still holds the pointer freed above, so
    // finding nullptr afterwards shows that the failing call reset it.
    p.Matrix = kq_matrix{1, 2, 2, 4, 0, 0};
    EXPECT_EQ(kq_shading_Fb_init(&psh, &p, mem()), kq_error_undefinedresult);
    EXPECT_EQ(psh, nullptr);
    // The Function takes two inputs here.
    p.Matrix = kq_matrix{1, 0, 0, 1, 0, 0};
    p.Function = testing::fnt_exponential(mem(), 0, 1, 1);
    EXPECT_EQ(kq_shading_Fb_init(&psh, &p, mem()), kq_error_rangecheck);
    // A refused shading does not take over its Function, so the test still owns it and frees it.
    kq_function_free(p.Function, true, mem());
}

// Drives the four mesh kinds from one table. A row fills the fields common to all meshes once, and
// these are then copied into the record of the kind under test.
TEST_F(ShadingTest, MeshChecks) {
    // Ten entries are what a mesh on DeviceRGB without a Function needs: two pairs for x and y and
    // three pairs for the components, 4 + 2*3 = 10. The row that passes 9 is therefore one short.
    std::vector<float> decode(10, 0.0f);
    const float numbers[4] = {0, 0, 0, 0};
    const std::uint8_t bytes[4] = {0, 0, 0, 0};
    const struct {
        const char* what;
        int type;           // 4, 5, 6 or 7
        bool array;         // an array of numbers, else packed bytes
        int bpc, bpcomp, bpf, vpr;
        int ndecode;        // -1: no Decode
        int code;
        // The BitsPerFlag expected in the finished shading. With an array source it becomes 2
        // whatever was given (1 and 3 in the first two rows), while packed data keeps its own,
        // such as 4. It is not looked at for lattices or failing rows.
        int stored_bpf;
    } cases[] = {
        {"numbers take any bit counts", 4, true, 3, 24, 1, 0, -1, 0, 2},
        {"numbers, patches", 6, true, 7, 5, 3, 0, -1, 0, 2},
        {"packed BitsPerComponent 24", 4, false, 8, 24, 8, 0, 10, kq_error_rangecheck, 0},
        {"packed BitsPerFlag 1", 7, false, 8, 8, 1, 0, 10, kq_error_rangecheck, 0},
        {"packed BitsPerCoordinate 3", 6, false, 3, 8, 8, 0, 10, kq_error_rangecheck, 0},
        {"packed", 4, false, 32, 16, 4, 0, 10, 0, 4},
        {"packed without Decode", 4, false, 8, 8, 8, 0, -1, kq_error_rangecheck, 0},
        {"packed with a short Decode", 6, false, 8, 8, 8, 0, 9, kq_error_rangecheck, 0},
        {"lattice with VerticesPerRow 1", 5, true, 8, 8, 0, 1, -1, kq_error_rangecheck, 0},
        {"lattice", 5, false, 8, 8, 0, 2, 10, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kq_shading_LfGt_params_t p;   // the widest kind's record: every kind's fields
        kq_shading_LfGt_params_init(&p);
        p.ColorSpace = rgb;
        if (c.array) {
            data_source_init_floats(&p.DataSource, numbers, 4);
        } else {
            data_source_init_bytes(&p.DataSource, bytes, 4);
        }
        p.BitsPerCoordinate = c.bpc;
        p.BitsPerComponent = c.bpcomp;
        // An ndecode of -1 gives a null Decode and a count of 0, because the count itself must not
        // go negative.
        p.Decode = c.ndecode >= 0 ? decode.data() : nullptr;
        p.num_Decode = std::max(c.ndecode, 0);
        p.VerticesPerRow = c.vpr;
        kq_shading_t* psh = nullptr;
        int code;
        if (c.type == 5) {
            code = kq_shading_LfGt_init(&psh, &p, mem());
        } else {
            kq_shading_FfGt_params_t q;
            // Assigning through the base type copies just the shared mesh part: colour space, data
            // source, bit counts and Decode. BitsPerFlag lies outside it and has to be set
            // separately.
            static_cast<kq_shading_mesh_params_t&>(q) = p;
            q.BitsPerFlag = c.bpf;
            if (c.type == 4) {
                code = kq_shading_FfGt_init(&psh, &q, mem());
            } else {
                kq_shading_Cp_params_t r;
                static_cast<kq_shading_mesh_params_t&>(r) = p;
                r.BitsPerFlag = c.bpf;
                code = c.type == 6 ? kq_shading_Cp_init(&psh, &r, mem())
                                   : kq_shading_Tpp_init(&psh, reinterpret_cast<kq_shading_Tpp_params_t*>(&r), mem());
            }
        }
        EXPECT_EQ(code, c.code);
        if (code >= 0) {
            ASSERT_NE(psh, nullptr);
            EXPECT_EQ(ShadingType(psh), c.type);
            // A lattice is laid out by VerticesPerRow and has no edge flags, so there is no stored
            // flag size to compare.
            if (c.type != 5) {
                EXPECT_EQ(reinterpret_cast<kq_shading_FfGt_t*>(psh)->params.BitsPerFlag, c.stored_bpf);
            }
            kq_shading_free(psh, mem());
        } else {
            EXPECT_EQ(psh, nullptr);
        }
    }
}

TEST_F(ShadingTest, SmoothnessIsClamped) {
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    const struct {
        double in;
        float out;
    } cases[] = {{1.5, 1}, {-0.1, 0}, {0.3, 0.3f}, {1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(kq_setsmoothness(pgs, c.in), 0);
        EXPECT_FLOAT_EQ(kq_currentsmoothness(pgs), c.out) << c.in;
    }
    kq_state_free_chain(pgs);
}

TEST_F(ShadingTest, BoxPathHasFourPointsInDeviceSpace) {
    path p;
    ASSERT_EQ(kx_path_init_local(&p, mem()), 0);
    kq_matrix_fixed fm;
    // Maps x to 2x + 10 and y to 2y + 20, so the box (1,2)-(3,5) lands on (12,24)-(16,30) in
    // device space.
    const kq_matrix m{2, 0, 0, 2, 10, 20};
    ASSERT_EQ(kq_matrix_fixed_from_matrix(&fm, &m), 0);
    const kq_rect box{{1, 2}, {3, 5}};
    ASSERT_EQ(kq_shading_path_add_box(&p, &box, &fm), 0);
    kq_fixed_rect bbox;
    ASSERT_EQ(kx_path_bbox(&p, &bbox), 0);
    // A fixed has 8 fraction bits, hence 256 units to the pixel.
    EXPECT_EQ(bbox.p.x, 12 * 256);
    EXPECT_EQ(bbox.p.y, 24 * 256);
    EXPECT_EQ(bbox.q.x, 16 * 256);
    EXPECT_EQ(bbox.q.y, 30 * 256);
    kq_fixed_point cp;
    ASSERT_EQ(kx_path_current_point(&p, &cp), 0);
    EXPECT_EQ(cp.x, 12 * 256);   // the last point is (p.x, q.y)
    EXPECT_EQ(cp.y, 30 * 256);
    // Coordinates beyond the fixed range.
    const kq_rect huge{{0, 0}, {1e12, 1}};
    EXPECT_EQ(kq_shading_path_add_box(&p, &huge, &fm), kq_error_limitcheck);
    kx_path_free(&p, "test");
}

// Checks the tolerance for a range of smoothness values on two shading kinds. The halftone, its
// component and the device are locals of the test, and the state borrows the halftone for as long
// as the loop runs.
TEST_F(ShadingTest, FillToleranceFromSmoothnessAndHalftoneLevels) {
    // A 1-bit gray device with a 16-level first halftone order.
    kx_device dev = kx_make_prototype(sizeof(kx_device), "onebit", 10, 10, 72, 72,
                                      kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 1, 2, 2, "gray"),
                                      {});
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    kx_device_halftone ht{};
    kx_ht_order_component comp{};
    comp.corder.num_levels = 16;
    ht.components = &comp;
    ht.num_comp = 1;
    // The state's own halftone is kept aside and put back before the state is freed, so that the
    // state does not try to release an object on the stack.
    kx_device_halftone* saved_ht = pgs->device_halftone;
    pgs->device_halftone = &ht;
    kq_shading_A_params_t ap;
    kq_shading_A_params_init(&ap);
    ap.ColorSpace = gray;
    kq_shading_Fb_params_t fp;
    kq_shading_Fb_params_init(&fp);
    fp.ColorSpace = gray;
    kq_shading_t* axial = nullptr;
    kq_shading_t* fb = nullptr;
    ASSERT_EQ(kq_shading_A_init(&axial, &ap, mem()), 0);
    ASSERT_EQ(kq_shading_Fb_init(&fb, &fp, mem()), 0);
    for (float s : {0.0f, 0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.5f, 1.0f}) {
        // Written straight into the state, as the values already lie within 0 to 1 and need no
        // clamping.
        pgs->smoothness = s;
        shading_fill_state fs{};
        shade_init_fill_state(&fs, fb, &dev, pgs);
        // Smoothness is capped at 0.2 and then raised to a floor of 1/32. For example 0.02 gives
        // 0.03125, 0.05 stays 0.05 and 1 gives 0.2.
        EXPECT_FLOAT_EQ(fs.component_tolerance[0], std::max(std::min(s, 0.2f), 1.0f / 32)) << s;
        EXPECT_EQ(fs.num_components, 1);
        EXPECT_EQ(fs.color_space, gray);
        EXPECT_EQ(fs.color_device, &dev);
        shade_init_fill_state(&fs, axial, &dev, pgs);
        // An axial shading gets a quarter of the capped value with a floor of 1/64. A smoothness
        // of 0.05 gives 0.0125, which is raised to 0.015625, while 0.1 gives 0.025. The same fs is
        // set up again here, so the earlier tolerance must be overwritten.
        EXPECT_FLOAT_EQ(fs.component_tolerance[0], std::max(std::min(s, 0.2f) / 4, 1.0f / 64)) << s;
    }
    kq_shading_free(axial, mem());
    kq_shading_free(fb, mem());
    pgs->device_halftone = saved_ht;
    kq_state_free_chain(pgs);
}

// The recording procedure is a plain function pointer with no room for test data, so what it sees
// goes into these globals.
kx_fill_params sht_seen_params;
int sht_seen_fills = 0;
int sht_record_fill_path(kx_device*, const kq_imager_state*, path*, const kx_fill_params* params,
                         const kx_device_color*, const clip_path* pcpath) {
    sht_seen_params = *params;
    // A call without a clip path counts 1 and one with a clip path counts 100, so a total of 1
    // proves both a single call and a null clip path.
    sht_seen_fills += pcpath == nullptr ? 1 : 100;
    return 0;
}

TEST_F(ShadingTest, FillPathUsesTheNonzeroRuleWithoutFlattening) {
    kx_device dev = kx_make_prototype(sizeof(kx_device), "rec", 10, 10, 72, 72,
                                      kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 8, 0, 255, 255, 256, 256, "g"),
                                      {});
    // Replaces the device's fill procedure, so nothing is painted and the parameters can be read
    // back afterwards.
    dev.procs.fill_path = sht_record_fill_path;
    shading_fill_state fs{};
    fs.device = &dev;
    path p;
    ASSERT_EQ(kx_path_init_local(&p, mem()), 0);
    // The two amounts differ (a quarter and an eighth of a pixel), so swapping x and y would show.
    const kq_fixed_point adjust{64, 32};
    // The counter is global and would otherwise carry over when the test is repeated in one
    // process.
    sht_seen_fills = 0;
    ASSERT_EQ(shade_fill_path(&fs, &p, nullptr, &adjust), 0);
    EXPECT_EQ(sht_seen_fills, 1);
    EXPECT_EQ(sht_seen_params.rule, -1);
    EXPECT_EQ(sht_seen_params.flatness, 0);
    EXPECT_EQ(sht_seen_params.adjust.x, 64);
    EXPECT_EQ(sht_seen_params.adjust.y, 32);
    kx_path_free(&p, "test");
}

}  // namespace
}  // namespace corvane
