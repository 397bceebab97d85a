// Page-transformation helpers, the pattern reference point and the pattern
// matrix, and the drawing colour.
#include <gtest/gtest.h>

#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_rop.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

void expect_matrix(const kq_matrix& m, std::initializer_list<float> v)
{
    const float* e = v.begin();
    EXPECT_FLOAT_EQ(m.xx, e[0]);
    EXPECT_FLOAT_EQ(m.xy, e[1]);
    EXPECT_FLOAT_EQ(m.yx, e[2]);
    EXPECT_FLOAT_EQ(m.yy, e[3]);
    EXPECT_FLOAT_EQ(m.tx, e[4]);
    EXPECT_FLOAT_EQ(m.ty, e[5]);
}

TEST(pcl_xfm, RotationsStayInThePositiveQuadrant)
{
    kq_matrix m;
    pcl_make_rotation(0, 100, 200, &m);
    expect_matrix(m, {1, 0, 0, 1, 0, 0});
    pcl_make_rotation(1, 100, 200, &m);
    expect_matrix(m, {0, -1, 1, 0, 0, 200});
    pcl_make_rotation(2, 100, 200, &m);
    expect_matrix(m, {-1, 0, 0, -1, 100, 200});
    pcl_make_rotation(3, 100, 200, &m);
    expect_matrix(m, {0, 1, -1, 0, 100, 0});
    pcl_make_rotation(5, 100, 200, &m);   // only the low two bits count
    expect_matrix(m, {0, -1, 1, 0, 0, 200});
}

// Each rotation composed with its inverse gives the identity; a rectangle
// goes through with its corners ordered.
TEST(pcl_xfm, InverseAndRectangles)
{
    for (int rot = 0; rot < 4; ++rot) {
        SCOPED_TRACE(rot);
        kq_matrix m, inv, prod;
        pcl_make_rotation(rot, 300, 500, &m);
        m.xx *= 2, m.xy *= 2, m.yx *= 2, m.yy *= 2, m.tx += 7;
        pcl_invert_mtx(&m, &inv);
        kq_matrix_multiply(&m, &inv, &prod);
        expect_matrix(prod, {1, 0, 0, 1, 0, 0});
    }
    kq_matrix m;
    pcl_make_rotation(1, 100, 200, &m);
    const kq_rect r = {{10, 20}, {30, 50}};
    kq_rect out;
    pcl_transform_rect(&r, &out, &m);
    EXPECT_DOUBLE_EQ(out.p.x, 20);
    EXPECT_DOUBLE_EQ(out.p.y, 170);
    EXPECT_DOUBLE_EQ(out.q.x, 50);
    EXPECT_DOUBLE_EQ(out.q.y, 190);
}

pcl_args_t args_of(int v)
{
    pcl_args_t a{};
    a.value.type = pcv_int;
    a.value.i = static_cast<std::uint32_t>(v);
    return a;
}

TEST(pcl_xfm, PatternReferencePoint)
{
    pcl_state_t pcs{};
    pcs.cap_x = 100;
    pcs.cap_y = 40;
    pcl_make_rotation(1, 1000, 2000, &pcs.xfm_state.pd2lp_mtx);
    pcl_xfm_reset_pcl_pat_ref_pt(&pcs);
    pcl_args_t a = args_of(1);
    EXPECT_EQ(set_pat_ref_pt(&a, &pcs), 0);
    EXPECT_DOUBLE_EQ(pcs.pcl_pat_ref_pt[0], 40);
    EXPECT_DOUBLE_EQ(pcs.pcl_pat_ref_pt[1], 1900);
    EXPECT_EQ(pcs.rotate_patterns, 0);
    pcs.cap_x = 0;
    a = args_of(2);   // ignored
    EXPECT_EQ(set_pat_ref_pt(&a, &pcs), 0);
    EXPECT_DOUBLE_EQ(pcs.pcl_pat_ref_pt[0], 40);
    EXPECT_EQ(pcs.rotate_patterns, 0);

    // Device point and orientation: rotation with the print direction only
    // while the rotate flag is set.
    kq_make_scaling(0.5, 0.5, &pcs.xfm_state.lp2dev_mtx);
    pcs.xfm_state.lp_orient = 1;
    pcs.xfm_state.print_dir = 1;
    pcl_xfm_pcl_set_pat_ref_pt(&pcs);
    EXPECT_DOUBLE_EQ(pcs.dev_pat_ref_pt[0], 20);
    EXPECT_DOUBLE_EQ(pcs.dev_pat_ref_pt[1], 950);
    EXPECT_EQ(pcs.pat_orient, 1);
    a = args_of(0);
    set_pat_ref_pt(&a, &pcs);
    pcl_xfm_pcl_set_pat_ref_pt(&pcs);
    EXPECT_EQ(pcs.pat_orient, 2);
}

TEST(pcl_xfm, PatternMatrixSnapsAndScales)
{
    pcl_state_t pcs{};
    pcs.dev_pat_ref_pt[0] = 11;
    pcs.dev_pat_ref_pt[1] = 13;
    pcs.pat_orient = 0;
    pcl_pattern_data_t data{};
    data.xres = data.yres = 300;   // 24 centipoints per pixel
    pcl_pattern_t pat{};
    pat.ppat_data = &data;
    pat.flags = 1;
    pcs.xfm_state.lp2dev_mtx = {0.9995f / 24, 0, 0, 0.998f / 24, 5, 6};
    kq_matrix m;
    pcl_xfm_get_pat_xfm(&pcs, &pat, &m);
    EXPECT_FLOAT_EQ(m.xx, 1.0f);
    EXPECT_NEAR(m.yy, 0.998f, 1e-6);
    EXPECT_FLOAT_EQ(m.tx, 11);
    EXPECT_FLOAT_EQ(m.ty, 13);
    EXPECT_DOUBLE_EQ(pat.ref_pt[0], 11);
    EXPECT_EQ(pat.flags, 1);

    // A pattern orientation away from the page's turns the tile and is
    // recorded in bits 1-2; a resolution of 0 counts as 300.
    pcs.pat_orient = 1;
    data.xres = 0;
    data.yres = 150;
    pcs.xfm_state.lp2dev_mtx = {1, 0, 0, 1, 0, 0};
    pcl_xfm_get_pat_xfm(&pcs, &pat, &m);
    expect_matrix(m, {0, -24, 48, 0, 11, 13});
    EXPECT_EQ(pat.flags, 1 | (1 << 1));
}

// An instance built from the recording modules.
class pcl_drawing_color_test : public pcl_rec_instance_fixture {
protected:
    pcl_drawing_color_test() { modules = pcl_rec_init_table; }
};

TEST_F(pcl_drawing_color_test, SolidAndWhite)
{
    pcs->logical_op = 0x88;
    kq_setrasterop(pcs->pgs, 252);
    EXPECT_EQ(pcl_set_drawing_color(pcs, pcl_pattern_solid_white, 0, false), 0);
    EXPECT_FLOAT_EQ(pcs->pgs->color[0].client_color->paint.values[0], 1.0f);
    EXPECT_EQ(kq_currentrasterop(pcs->pgs), 0x88);
    EXPECT_EQ(pcl_set_drawing_color(pcs, pcl_pattern_solid_frgrnd, 0, false), 0);
    EXPECT_FLOAT_EQ(pcs->pgs->color[0].client_color->paint.values[0], 0.0f);
    // A kind without a source (the current pattern is resolved by the
    // caller) is refused and changes nothing.
    pcs->logical_op = 0x66;
    EXPECT_LT(pcl_set_drawing_color(pcs, pcl_pattern_current_pattern, 1, false), 0);
    EXPECT_EQ(kq_currentrasterop(pcs->pgs), 0x88);

    // The page transformations go into the CTM.
    kq_make_scaling(0.01, 0.02, &pcs->xfm_state.pd2dev_mtx);
    kq_make_translation(3, 4, &pcs->xfm_state.lp2dev_mtx);
    kq_matrix ctm;
    EXPECT_EQ(pcl_set_graphics_state(pcs), 0);
    kq_currentmatrix(pcs->pgs, &ctm);
    expect_matrix(ctm, {0.01f, 0, 0, 0.02f, 0, 0});
    EXPECT_EQ(pcl_set_ctm(pcs, false), 0);
    kq_currentmatrix(pcs->pgs, &ctm);
    expect_matrix(ctm, {1, 0, 0, 1, 3, 4});
}

}  // namespace
}  // namespace corvane::testing
