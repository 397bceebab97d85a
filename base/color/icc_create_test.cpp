// ICC profiles written for CIE spaces: their layout, and their conversions
// as an independent reader (lcms2) sees them against the space's own route
// to XYZ; the road of CIE colours through their ICC equivalents.
#include "base/color/icc_create.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cie.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_manager.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/device/mem_device.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Joins four bytes in big-endian order, the order of ICC numbers. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would reach the sign bit when shifted by 24.
// The caller must make sure that four bytes can be read at p.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// Packs a four-character signature as be32 reads it from a profile, so the two compare directly.
// The string needs four characters, which is why the colour space is spelt "XYZ " with its
// trailing blank.
std::uint32_t sig(const char* s) { return be32(reinterpret_cast<const std::uint8_t*>(s)); }

// One entry of the profile's tag table; offset counts from the start of the profile, not from the
// end of the table.
struct tag_row {
    std::uint32_t sig, offset, size;
};

class IccCreateTest : public testing::env_fixture {
protected:
    // The spaces and the profile buffers go back before the base fixture is torn down, since
    // releasing them still uses env.mem(). The buffers are freed through non_gc_memory because
    // that is where the writers allocate them.
    void TearDown() override {
        for (kq_color_space* s : spaces) rc_decrement_cs(s, "test");
        for (std::uint8_t* d : buffers) kq_free_object(env.mem()->non_gc_memory, d, "test");
        env_fixture::TearDown();
    }
    // Builds a space with default parameters and leaves its reference with the fixture. A test
    // that releases the space earlier must also take it out of spaces, or TearDown would release
    // it a second time.
    template <class Build>
    kq_color_space* space(Build build) {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(build(&pcs, nullptr, env.mem()), 0);
        spaces.push_back(pcs);
        return pcs;
    }
    // Writes the profile of a space through its family's writer.
    std::vector<std::uint8_t> profile(kq_color_space* pcs) {
        // The writers are handed the sampled decode caches, so these are loaded first. A test must
        // therefore set procedures, matrices and ranges before it calls profile(); a later change
        // would not be in the caches loaded here.
        EXPECT_EQ(kx_cie_load_caches(pcs), 0);
        std::uint8_t* data = nullptr;
        int size = 0;
        int code = 0;
        switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_CIEA: {
            const kq_cie_a* p = pcs->params.cie_a;
            code = kqicc_create_froma(pcs, &data, &size, env.mem(), &p->caches.DecodeA, p->common.caches.DecodeLMN);
            break;
        }
        case kq_color_space_index_CIEABC: {
            const kq_cie_abc* p = pcs->params.cie_abc;
            // The start value is neither 0 nor 1, so the check after the call shows that the
            // writer really stored 0 and did not leave the variable alone.
            int islab = 7;
            code = kqicc_create_fromabc(pcs, &data, &size, env.mem(), &p->caches.DecodeABC,
                                        p->common.caches.DecodeLMN, &islab);
            EXPECT_EQ(islab, 0);
            break;
        }
        case kq_color_space_index_CIEDEF: {
            const kq_cie_def* p = pcs->params.cie_def;
            code = kqicc_create_fromdef(pcs, &data, &size, env.mem(), &p->caches.DecodeABC,
                                        p->common.caches.DecodeLMN, p->caches_def.DecodeDEF);
            break;
        }
        // Whatever is not an A, ABC or DEF space is read as DEFG here, so only spaces of these
        // four families may be passed in.
        default: {
            const kq_cie_defg* p = pcs->params.cie_defg;
            code = kqicc_create_fromdefg(pcs, &data, &size, env.mem(), &p->caches.DecodeABC,
                                         p->common.caches.DecodeLMN, p->caches_defg.DecodeDEFG);
        }
        }
        EXPECT_EQ(code, 0);
        // A failed writer gives no buffer. The empty vector keeps the helper from reading through
        // a null pointer, but tests that index the result still need bytes in it.
        if (!data) return {};
        buffers.push_back(data);
        // The first four bytes of an ICC header hold the profile's whole size, which must agree
        // with the size handed back beside the buffer.
        EXPECT_EQ(int(be32(data)), size);
        return std::vector<std::uint8_t>(data, data + size);
    }
    static std::vector<tag_row> tags(const std::vector<std::uint8_t>& p) {
        std::vector<tag_row> out;
        // The tag count follows the 128-byte header, and 12-byte entries of signature, offset and
        // size start at 132. Entry 1, for example, has its signature at 144, its offset at 148 and
        // its size at 152.
        const std::uint32_t n = be32(&p[128]);
        for (std::uint32_t i = 0; i < n; ++i)
            out.push_back({be32(&p[132 + 12 * i]), be32(&p[136 + 12 * i]), be32(&p[140 + 12 * i])});
        return out;
    }
    // The result points into p, so the vector must outlive it. An absent tag gives null, which
    // callers here dereference without a check, so they ask for tags that the writers are expected
    // to produce.
    static const std::uint8_t* tag_data(const std::vector<std::uint8_t>& p, const char* s) {
        for (const tag_row& t : tags(p))
            if (t.sig == sig(s)) return &p[t.offset];
        return nullptr;
    }
    // The CLUT grid of the A2B0 tag (empty without a CLUT).
    static std::vector<int> clut_grid(const std::vector<std::uint8_t>& p) {
        const std::uint8_t* mab = tag_data(p, "A2B0");
        // Offsets inside the tag count from the start of the tag, and 0 marks an absent element.
        // Byte 8 is the number of input channels, and the CLUT begins with one grid byte per
        // input, so the first mab[8] bytes there are the grid.
        const std::uint32_t off = be32(mab + 24);
        std::vector<int> g;
        if (!off) return g;
        for (int i = 0; i < mab[8]; ++i) g.push_back(mab[off + i]);
        return g;
    }
    // XYZ of a colour as lcms2 converts it through the profile.
    static void lcms_xyz(const std::vector<std::uint8_t>& p, int n, const float* in, double* xyz) {
        cmsHPROFILE h = cmsOpenProfileFromMem(p.data(), cmsUInt32Number(p.size()));
        ASSERT_NE(h, nullptr);
        cmsHPROFILE x = cmsCreateXYZProfile();
        // The format names no colour space, which lcms2 accepts for any profile, so one expression
        // serves gray, three-channel and four-channel inputs alike. Each channel is a 4-byte
        // float.
        const cmsUInt32Number fmt = FLOAT_SH(1) | CHANNELS_SH(n) | BYTES_SH(4);
        cmsHTRANSFORM t = cmsCreateTransform(h, fmt, x, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        ASSERT_NE(t, nullptr);
        cmsCIEXYZ out;
        cmsDoTransform(t, in, &out, 1);
        xyz[0] = out.X, xyz[1] = out.Y, xyz[2] = out.Z;
        cmsDeleteTransform(t);
        cmsCloseProfile(x);
        cmsCloseProfile(h);
    }
    // XYZ through the space's own route (fractions of 1), with a state from kx_cie_to_xyz_alloc.
    static void own_xyz(const kq_color_space* pcs, kq_imager_state* pis, const float* in, double* xyz) {
        kq_client_color cc{};
        const int n = kq_color_space_num_components(pcs);
        for (int i = 0; i < n; ++i) cc.paint.values[i] = in[i];
        // Four entries are enough for every family, though the conversions are read back as three
        // XYZ values below. frac_1 stands for 1.0, so the division turns them into plain
        // fractions.
        frac f[4] = {};
        int code = 0;
        switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_CIEA: code = kx_psconcretize_CIEA(&cc, pcs, f, pis); break;
        case kq_color_space_index_CIEABC: code = kx_psconcretize_CIEABC(&cc, pcs, f, pis); break;
        case kq_color_space_index_CIEDEF: code = kx_psconcretize_CIEDEF(&cc, pcs, f, pis); break;
        default: code = kx_psconcretize_CIEDEFG(&cc, pcs, f, pis); break;
        }
        EXPECT_EQ(code, 0);
        for (int i = 0; i < 3; ++i) xyz[i] = f[i] / double(frac_1);
        // For an A space only the computed Y is kept; X and Z become the white point scaled by it,
        // to match a profile whose X and Z are multiples of D50. With Y = 0.5 and a D50 white, X
        // is 0.4821 and Z is 0.41245. The comparison holds only if the test sets the white point
        // to D50.
        if (kq_color_space_get_index(pcs) == kq_color_space_index_CIEA) {
            const kq_cie_common& c = pcs->params.cie_a->common;
            xyz[0] = xyz[1] * c.WhitePoint.u;
            xyz[2] = xyz[1] * c.WhitePoint.w;
        }
    }
    // Largest difference between the two readings over a grid of colours.
    double max_error(kq_color_space* pcs, const std::vector<std::uint8_t>& p) {
        const int n = kq_color_space_num_components(pcs);
        kq_imager_state* pis = nullptr;
        EXPECT_EQ(kx_cie_to_xyz_alloc(&pis, pcs, env.mem()), 0);
        // The huge value makes any EXPECT_LT on the result fail, so a missing state cannot pass
        // for a perfect match. A missing transform starts worst at the same value.
        if (!pis) return 1e9;
        cmsHPROFILE h = cmsOpenProfileFromMem(p.data(), cmsUInt32Number(p.size()));
        cmsHPROFILE x = cmsCreateXYZProfile();
        const cmsUInt32Number fmt = FLOAT_SH(1) | CHANNELS_SH(n) | BYTES_SH(4);
        cmsHTRANSFORM t = h ? cmsCreateTransform(h, fmt, x, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0) : nullptr;
        EXPECT_NE(t, nullptr);
        double worst = t ? 0 : 1e9;
        const int steps = 5;
        int total = 1;
        for (int i = 0; i < n; ++i) total *= steps;
        // k is read as a number in base 5 with one digit per input, which visits every grid colour
        // once: 625 colours for four inputs. For three inputs, k = 7 has the digits 2, 1, 0 and
        // gives (0.5, 0.25, 0). The inputs run over [0, 1], so a space with wider input ranges
        // would not be covered by this loop.
        for (int k = 0; k < total; ++k) {
            float in[4] = {};
            int rest = k;
            for (int i = 0; i < n; ++i, rest /= steps) in[i] = float(rest % steps) / float(steps - 1);
            double want[3];
            own_xyz(pcs, pis, in, want);
            cmsCIEXYZ got{};
            if (t) cmsDoTransform(t, in, &got, 1);
            const double g[3] = {got.X, got.Y, got.Z};
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(want[c] - g[c]));
        }
        if (t) cmsDeleteTransform(t);
        cmsCloseProfile(x);
        if (h) cmsCloseProfile(h);
        kx_cie_to_xyz_free(pis);
        return worst;
    }
    // Holds one reference per space, dropped in TearDown.
    std::vector<kq_color_space*> spaces;
    std::vector<std::uint8_t*> buffers;
};

const kq_vector3 D50{0.9642f, 1.0f, 0.8249f};

TEST_F(IccCreateTest, IdentityAProfileLayout) {
    kq_color_space* pcs = space(kq_cspace_build_CIEA);
    pcs->params.cie_a->common.WhitePoint = D50;
    pcs->params.cie_a->common.BlackPoint = {-0.1f, 0.02f, 0.0f};
    const auto p = profile(pcs);
    // 204 is the 128-byte header, the 4-byte tag count and six 12-byte table entries, so a larger
    // profile has at least some tag data. The assertion also guards the fixed header offsets read
    // next.
    ASSERT_GT(p.size(), 204u);
    EXPECT_EQ(be32(&p[8]), 0x04200000u);
    EXPECT_EQ(be32(&p[12]), sig("scnr"));
    EXPECT_EQ(be32(&p[16]), sig("GRAY"));
    EXPECT_EQ(be32(&p[20]), sig("XYZ "));
    EXPECT_EQ(be32(&p[36]), sig("acsp"));
    EXPECT_EQ(be32(&p[40]), sig("APPL"));
    // The illuminant is stored in 16.16 fixed point and cut off, not rounded: 0.9642 x 65536 is
    // 63189.8 and gives 63189, and 0.8249 x 65536 is 54060.6 and gives 54060.
    EXPECT_EQ(be32(&p[68]), 63189u);
    EXPECT_EQ(be32(&p[72]), 65536u);
    EXPECT_EQ(be32(&p[76]), 54060u);
    const auto t = tags(p);
    ASSERT_EQ(t.size(), 6u);
    const char* names[6] = {"desc", "cprt", "wtpt", "bkpt", "chad", "A2B0"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i].sig, sig(names[i])) << names[i];
    EXPECT_EQ(t[0].offset, 204u);
    // The text type needs 28 bytes before its characters, and the 24 characters take 2 bytes each:
    // 28 + 48 = 76, already a multiple of four, so no padding is added.
    EXPECT_EQ(t[0].size, 76u);
    // Tag sizes include their padding, so each tag must start exactly where the one before it
    // ends, and the last must end with the profile. A gap or an overlap shows up here.
    for (int i = 1; i < 6; ++i) EXPECT_EQ(t[i].offset, t[i - 1].offset + t[i - 1].size);
    EXPECT_EQ(t[5].offset + t[5].size, p.size());
    // "Talvery Internal Profile" as 16-bit characters.
    const std::uint8_t* desc = tag_data(p, "desc");
    EXPECT_EQ(be32(desc), sig("mluc"));
    EXPECT_EQ(desc[28], 0);
    EXPECT_EQ(desc[29], 'T');
    EXPECT_EQ(desc[28 + 2 * 23 + 1], 'e');
    // A negative black point component is written as 0.
    const std::uint8_t* bkpt = tag_data(p, "bkpt");
    EXPECT_EQ(be32(bkpt + 8), 0u);
    EXPECT_EQ(be32(bkpt + 12), double2XYZtype(0.02f));

    // 3 identity B curves, a matrix, 3 identity M curves, a 2-point CLUT and one identity A curve.
    const std::uint8_t* mab = tag_data(p, "A2B0");
    EXPECT_EQ(be32(mab), sig("mAB "));
    EXPECT_EQ(mab[8], 1);
    EXPECT_EQ(mab[9], 3);
    // The file order is B curves, matrix, M curves, CLUT, A curves, the reverse of the order in
    // which a colour passes them. The tag's own header takes 32 bytes: 8 for the type, 4 for the
    // channel counts and 5 offsets of 4 bytes. An identity curve takes 12.
    const std::uint32_t off_b = be32(mab + 12), off_mat = be32(mab + 16), off_m = be32(mab + 20),
                        off_clut = be32(mab + 24), off_a = be32(mab + 28);
    EXPECT_EQ(off_b, 32u);
    EXPECT_EQ(off_mat, 32u + 3 * 12);
    EXPECT_EQ(off_m, off_mat + 48);
    EXPECT_EQ(off_clut, off_m + 3 * 12);
    // A curve with a count of 0 is the identity and carries no samples, which is why the curves
    // lie only 12 bytes apart.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(be32(mab + off_b + 12 * i), sig("curv"));
        EXPECT_EQ(be32(mab + off_b + 12 * i + 8), 0u);
        EXPECT_EQ(be32(mab + off_m + 12 * i + 8), 0u);
    }
    EXPECT_EQ(mab[off_clut], 2);
    EXPECT_EQ(mab[off_clut + 1], 0);
    EXPECT_EQ(mab[off_clut + 16], 2);   // 16-bit entries
    // The CLUT header is 20 bytes: 16 grid bytes, the value width and 3 bytes of padding. Two
    // points with three 16-bit outputs add 12 more. Traced through, the elements start at 32, 68,
    // 116, 152 and 184, and the tag ends at 196.
    EXPECT_EQ(off_a, off_clut + 20 + 12);
    EXPECT_EQ(be32(mab + off_a + 8), 0u);
    EXPECT_EQ(t[5].size, off_a + 12);
    EXPECT_EQ(clut_grid(p), std::vector<int>{2});

    // lcms2 reads it: gray 0.5 gives D50 times 0.5.
    const float in = 0.5f;
    double xyz[3];
    lcms_xyz(p, 1, &in, xyz);
    EXPECT_NEAR(xyz[1], 0.5, 2e-3);
    EXPECT_NEAR(xyz[0], 0.5 * 0.9642, 2e-3);
    EXPECT_NEAR(xyz[2], 0.5 * 0.8249, 2e-3);
}

TEST_F(IccCreateTest, ClutGridsFollowTheRangesAndTables) {
    struct Case {
        int dim;
        int grid;
    };
    // A table of 17 points per side keeps its 17, while one of 4 points is sampled with 9.
    for (const Case c : {Case{17, 17}, Case{4, 9}}) {
        kq_color_space* pcs = space(kq_cspace_build_CIEDEF);
        // One string per value of the first index, each with dim x dim entries of three bytes. The
        // content is irrelevant here, as only the grid is checked, so all bytes are the same.
        std::vector<std::vector<std::uint8_t>> strings(std::size_t(c.dim),
                                                       std::vector<std::uint8_t>(std::size_t(c.dim * c.dim * 3), 128));
        std::vector<kq_const_string> table;
        for (auto& s : strings) table.push_back({s.data(), std::uint32_t(s.size())});
        const int dims[3] = {c.dim, c.dim, c.dim};
        ASSERT_EQ(kq_cie_defx_set_lookup_table(pcs, dims, table.data()), 0);
        const auto p = profile(pcs);
        EXPECT_EQ(be32(&p[16]), sig("3CLR"));
        EXPECT_EQ(clut_grid(p), (std::vector<int>{c.grid, c.grid, c.grid})) << c.dim;
        // The space is dropped while the strings behind its table are still in scope, and popped
        // so that TearDown does not release it again.
        rc_decrement_cs(spaces.back(), "test");
        spaces.pop_back();
    }
    kq_color_space* abc = space(kq_cspace_build_CIEABC);
    // An upper bound of 2 takes the inputs out of [0, 1], so the whole conversion is sampled on 9
    // points per input. The default space further down stays within [0, 1] and needs no CLUT at
    // all.
    abc->params.cie_abc->RangeABC.ranges[0].rmax = 2.0f;
    EXPECT_EQ(clut_grid(profile(abc)), (std::vector<int>{9, 9, 9}));
    kq_color_space* plain = space(kq_cspace_build_CIEABC);
    EXPECT_TRUE(clut_grid(profile(plain)).empty());
}

// A DEF(G) table whose entries are a linear function of the grid position.
struct linear_table {
    std::vector<std::vector<std::uint8_t>> strings;
    std::vector<kq_const_string> table;
    // n is the number of inputs, 3 or 4, and d the grid points of each. Four inputs need a string
    // for each pair of the first two indices, three inputs one for each first index; within a
    // string the last index runs fastest.
    linear_table(int n, int d) {
        const int count = n == 4 ? d * d : d;
        for (int s = 0; s < count; ++s) {
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < d; ++i)
                for (int j = 0; j < d; ++j) {
                    // With n = 4 and d = 3, string 5 belongs to a = 1 and b = 2, while i and j
                    // supply c and e. With n = 3 the string number is a itself, i and j are b and
                    // c, and e stays 0.
                    const int a = n == 4 ? s / d : s, b = n == 4 ? s % d : i, c = n == 4 ? i : j;
                    const int e = n == 4 ? j : 0;
                    const double t = 1.0 / (d - 1);
                    // The weights of an output add up to at most 1, so no entry passes 255. For a
                    // = 1, b = 2, e = 0 and d = 3 this byte is 255 x (0.25 + 0.3) = 140.25, stored
                    // as 140. Being linear, the table interpolates to the same function on any
                    // grid, apart from the rounding to bytes.
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.5 * a * t + 0.3 * b * t + 0.2 * e * t))));
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.2 * a * t + 0.6 * b * t + 0.2 * c * t))));
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.1 * b * t + 0.7 * c * t + 0.1 * e * t))));
                }
            strings.push_back(std::move(bytes));
        }
        // The views point into the strings of this same object, so it must stay alive while the
        // table is used, and a copy would still point at the original's strings.
        for (auto& s : strings) table.push_back({s.data(), std::uint32_t(s.size())});
    }
};

TEST_F(IccCreateTest, LcmsReadsTheProfilesAsTheSpacesConvert) {
    // Largest XYZ difference over a 5-step grid of each space's inputs:
    // sampled CLUTs within 0.01 of the space's own route, matrix-and-curve
    // profiles within 0.004.
    kq_color_space* a = space(kq_cspace_build_CIEA);
    a->params.cie_a->common.WhitePoint = D50;
    a->params.cie_a->DecodeA.proc = [](float v, const kq_cie_a*) { return v * v; };
    // Only the middle factor matters to the comparison, as own_xyz derives X and Z from Y: an
    // input of 0.5 decodes to 0.25 and gives Y = 0.25. The 0.9 and 0.8 must not show in the
    // profile's result either.
    a->params.cie_a->MatrixA = {0.9f, 1.0f, 0.8f};
    EXPECT_LT(max_error(a, profile(a)), 0.004) << "A";

    kq_color_space* a_ranged = space(kq_cspace_build_CIEA);
    a_ranged->params.cie_a->common.WhitePoint = D50;
    // The LMN range beyond 1 sends this space down the sampling path although its input is still
    // [0, 1], hence the wider tolerance.
    a_ranged->params.cie_a->common.RangeLMN.ranges[1].rmax = 2.0f;
    a_ranged->params.cie_a->DecodeA.proc = [](float v, const kq_cie_a*) { return std::sqrt(v); };
    EXPECT_LT(max_error(a_ranged, profile(a_ranged)), 0.01) << "A sampled";

    // PCL's colorimetric RGB: gamma decode and an RGB to XYZ matrix.
    kq_color_space* rgb = space(kq_cspace_build_CIEABC);
    kq_cie_abc* p = rgb->params.cie_abc;
    p->common.WhitePoint = D50;
    // The three triples add up to 0.9643, 1.0 and 0.8251, so the input (1, 1, 1) lands almost
    // exactly on the D50 white point and stays in range.
    p->MatrixABC = {{0.4361f, 0.2225f, 0.0139f}, {0.3851f, 0.7169f, 0.0971f}, {0.1431f, 0.0606f, 0.7141f}, 0};
    for (auto& f : p->DecodeABC.procs) f = [](float v, const kq_cie_abc*) { return std::pow(v, 2.2f); };
    EXPECT_LT(max_error(rgb, profile(rgb)), 0.004) << "ABC";

    kq_color_space* lmn_only = space(kq_cspace_build_CIEABC);
    lmn_only->params.cie_abc->common.WhitePoint = D50;
    lmn_only->params.cie_abc->common.MatrixLMN = {{0.5f, 0.2f, 0.1f}, {0.3f, 0.7f, 0.1f}, {0.1f, 0.1f, 0.6f}, 0};
    for (auto& f : lmn_only->params.cie_abc->common.DecodeLMN.procs)
        f = [](float v, const kq_cie_common*) { return v * v; };
    EXPECT_LT(max_error(lmn_only, profile(lmn_only)), 0.004) << "ABC, LMN procedures";

    kq_color_space* both = space(kq_cspace_build_CIEABC);
    both->params.cie_abc->common.WhitePoint = D50;
    both->params.cie_abc->MatrixABC = p->MatrixABC;
    for (auto& f : both->params.cie_abc->DecodeABC.procs) f = [](float v, const kq_cie_abc*) { return v * v; };
    // The square roots act after the matrix and the squares before it, so curves are needed on
    // both sides of the one matrix.
    for (auto& f : both->params.cie_abc->common.DecodeLMN.procs) f = [](float v, const kq_cie_common*) { return std::sqrt(v); };
    EXPECT_LT(max_error(both, profile(both)), 0.004) << "ABC and LMN procedures: B curves";
    kq_color_space* clut8 = space(kq_cspace_build_CIEABC);
    clut8->params.cie_abc->common.WhitePoint = D50;
    // The LMN procedures stand between two matrices, but a lutAtoB has just one matrix element, so
    // a CLUT carries the other. Two points per side suffice because interpolation reproduces a
    // linear map. The input (1, 1, 1) gives 0.9 for L, M and N, then 0.81, and finally XYZ =
    // (0.7695, 0.81, 0.7695).
    clut8->params.cie_abc->MatrixABC = {{0.6f, 0.2f, 0.1f}, {0.2f, 0.6f, 0.1f}, {0.1f, 0.1f, 0.7f}, 0};
    clut8->params.cie_abc->common.MatrixLMN = {{0.9f, 0.05f, 0}, {0.05f, 0.9f, 0.05f}, {0, 0.05f, 0.9f}, 0};
    for (auto& f : clut8->params.cie_abc->common.DecodeLMN.procs) f = [](float v, const kq_cie_common*) { return v * v; };
    EXPECT_LT(max_error(clut8, profile(clut8)), 0.004) << "two matrices and LMN procedures: 2x2x2 CLUT";
    kq_color_space* alm = space(kq_cspace_build_CIEA);
    alm->params.cie_a->common.WhitePoint = D50;
    for (auto& f : alm->params.cie_a->common.DecodeLMN.procs) f = [](float v, const kq_cie_common*) { return v * v; };
    // Its curves take half-scale values: half the resolution near 1.
    EXPECT_LT(max_error(alm, profile(alm)), 0.006) << "A with LMN procedures";

    kq_color_space* def = space(kq_cspace_build_CIEDEF);
    def->params.cie_def->common.WhitePoint = D50;
    linear_table t3(3, 5);
    const int d3[3] = {5, 5, 5};
    ASSERT_EQ(kq_cie_defx_set_lookup_table(def, d3, t3.table.data()), 0);
    // One squared input makes the axes differ, so a profile that left out the DEF decoding or
    // applied it to another channel would miss the tolerance.
    def->params.cie_def->DecodeDEF.procs[0] = [](float v, const kq_cie_def*) { return v * v; };
    EXPECT_LT(max_error(def, profile(def)), 0.01) << "DEF";

    kq_color_space* defg = space(kq_cspace_build_CIEDEFG);
    defg->params.cie_defg->common.WhitePoint = D50;
    linear_table t4(4, 3);
    const int d4[4] = {3, 3, 3, 3};
    ASSERT_EQ(kq_cie_defx_set_lookup_table(defg, d4, t4.table.data()), 0);
    EXPECT_LT(max_error(defg, profile(defg)), 0.01) << "DEFG";
}

// ---- The road through the ICC equivalent ----------------------------------------------

class CieRoadTest : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0);
        kq_make_mem_device(&md, mem_devices[24], env.mem(), -1, nullptr);
        // Nothing is drawn; the device only supplies a 24-bit RGB target for colour conversion, so
        // the smallest practical bitmap will do. The size and the allocator are set before
        // open_device, which is when the bitmap is set up.
        md.width = 4;
        md.height = 1;
        md.bitmap_allocator = env.mem();
        ASSERT_EQ(md.procs.open_device(&md), 0);
        ASSERT_EQ(kqicc_init_device_profile(pgs, &md), 0);
    }
    void TearDown() override {
        md.procs.close_device(&md);
        // The device is a member of the fixture and not a heap object, so its profile reference is
        // dropped by hand, and the pointer cleared so that nothing can release it twice.
        rc_decrement(md.icc_profile, "test");
        md.icc_profile = nullptr;
        for (kq_color_space* s : spaces) rc_decrement_cs(s, "test");
        kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // Returns a space that has not been installed and has no ICC equivalent yet. Tests may
    // therefore still change its ranges before the first remap builds the equivalent from them.
    kq_color_space* abc() {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_CIEABC(&pcs, nullptr, env.mem()), 0);
        kq_cie_abc* p = pcs->params.cie_abc;
        p->common.WhitePoint = D50;
        p->MatrixABC = {{0.4361f, 0.2225f, 0.0139f}, {0.3851f, 0.7169f, 0.0971f}, {0.1431f, 0.0606f, 0.7141f}, 0};
        spaces.push_back(pcs);
        return pcs;
    }
    kq_state* pgs = nullptr;
    kx_device_memory md{};
    std::vector<kq_color_space*> spaces;
};

TEST_F(CieRoadTest, RangesAreRescaledForTheEquivalent) {
    kq_color_space* pcs = abc();
    // Input 1.0 in the range [0, 2] becomes (1 - 0) / (2 - 0) = 0.5 before it reaches the
    // equivalent, whose inputs run from 0 to 1. The other two channels have the range [0, 1] and
    // pass unchanged.
    pcs->params.cie_abc->RangeABC.ranges[0] = {0.0f, 2.0f};
    kq_client_color cc{};
    cc.paint.values[0] = 1.0f;
    cc.paint.values[1] = 0.3f;
    cc.paint.values[2] = 0.6f;
    kx_device_color dc{};
    ASSERT_EQ(pcs->type->remap_color(&cc, pcs, &dc, pgs, &md, 0), 0) << env.err();
    kq_color_space* icc = pcs->icc_equivalent;
    ASSERT_NE(icc, nullptr);
    EXPECT_EQ(icc->type, &kq_color_space_type_ICC);
    EXPECT_EQ(icc->icc_profile->match_code, kqicc_match_cie_abc);
    EXPECT_EQ(dc.client_color_valid, 1);
    // The device colour remembers the client's own value, not the rescaled 0.5, so a later remap
    // from it starts from the right number.
    EXPECT_EQ(dc.client_color.paint.values[0], 1.0f);
    // The equivalent itself sees 0.5.
    kq_client_color half = cc;
    half.paint.values[0] = 0.5f;
    kx_device_color direct{};
    ASSERT_EQ(kx_remap_ICC(&half, icc, &direct, pgs, &md, 0), 0);
    EXPECT_EQ(direct.colors.pure.color, dc.colors.pure.color);
    // Both arrays start zeroed, so entries that a conversion does not write still compare equal in
    // the memcmp over all four.
    frac conc[4] = {}, conc_direct[4] = {};
    ASSERT_EQ(pcs->type->concretize_color(&cc, pcs, conc, pgs, &md), 0);
    ASSERT_EQ(kx_concretize_ICC(&half, icc, conc_direct, pgs, &md), 0);
    EXPECT_EQ(std::memcmp(conc, conc_direct, sizeof conc), 0);

    // Remapping again builds nothing new.
    kqicc_profile* prof = icc->icc_profile;
    // The equivalent is kept on the space. Comparing the pointers of both the space and its
    // profile would reveal a rebuild even if the colours came out the same.
    ASSERT_EQ(pcs->type->remap_color(&cc, pcs, &dc, pgs, &md, 0), 0);
    EXPECT_EQ(pcs->icc_equivalent, icc);
    EXPECT_EQ(icc->icc_profile, prof);

    // Restriction clamps to the ranges' ends.
    kq_client_color out{};
    out.paint.values[0] = 2.5f;
    out.paint.values[1] = -1.0f;
    out.paint.values[2] = 0.5f;
    pcs->type->restrict_color(&out, pcs);
    EXPECT_EQ(out.paint.values[0], 2.0f);
    EXPECT_EQ(out.paint.values[1], 0.0f);
    EXPECT_EQ(out.paint.values[2], 0.5f);
    kq_client_color init{};
    // The start value lies outside the range, so a result of 0 must come from init_color.
    init.paint.values[0] = 9;
    pcs->type->init_color(&init, pcs);
    EXPECT_EQ(init.paint.values[0], 0.0f);
}

TEST_F(CieRoadTest, EveryFamilyGetsItsKindAndFailuresReachTheCaller) {
    kq_color_space* a = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEA(&a, nullptr, env.mem()), 0);
    spaces.push_back(a);
    a->params.cie_a->common.WhitePoint = D50;
    int islab = 5;
    ASSERT_EQ(kq_colorspace_set_icc_equivalent(a, &islab, pgs->memory), 0);
    EXPECT_EQ(islab, 0);
    ASSERT_NE(a->icc_equivalent, nullptr);
    EXPECT_EQ(a->icc_equivalent->icc_profile->match_code, kqicc_match_cie_a);
    EXPECT_EQ(a->icc_equivalent->icc_profile->channels_in, 1);

    // A device space has no equivalent to build.
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    // Having nothing to build counts as success, so callers must look at icc_equivalent and not
    // only at the code.
    EXPECT_EQ(kq_colorspace_set_icc_equivalent(rgb, &islab, pgs->memory), 0);
    EXPECT_EQ(rgb->icc_equivalent, nullptr);
    rc_decrement(rgb, "test");

    // A zero-width range is refused, and nothing half-built is attached.
    kq_color_space* flat = abc();
    // Rescaling divides by the width of the range, here 0.5 - 0.5 = 0, so the remap must stop with
    // a range error. The direct call to rescale_input_color below checks the same rule without a
    // space around it.
    flat->params.cie_abc->RangeABC.ranges[2] = {0.5f, 0.5f};
    kq_client_color cc{};
    kx_device_color dc{};
    EXPECT_EQ(flat->type->remap_color(&cc, flat, &dc, pgs, &md, 0), kq_error_rangecheck);
    EXPECT_EQ(flat->icc_equivalent, nullptr);
    const kq_range ranges[1] = {{1.0f, 1.0f}};
    kq_client_color dst{};
    EXPECT_EQ(rescale_input_color(ranges, 1, &cc, &dst), kq_error_rangecheck);

    // DEF and DEFG spaces get kinds 17 and 18 and remap through their equivalents.
    linear_table t3(3, 4), t4(4, 3);
    const int d3[3] = {4, 4, 4}, d4[4] = {3, 3, 3, 3};
    struct Case {
        int (*build)(kq_color_space**, void*, kq_memory_t*);
        const int* dims;
        const kq_const_string* table;
        int kind;
        int channels;
    };
    // Each case uses its own builder and a table with the matching number of dimensions: 4 strings
    // for DEF with 4 points per side, and 3 x 3 = 9 strings for DEFG with 3. Inputs that are not
    // set stay 0.
    for (const Case& k : {Case{kq_cspace_build_CIEDEF, d3, t3.table.data(), kqicc_match_cie_def, 3},
                          Case{kq_cspace_build_CIEDEFG, d4, t4.table.data(), kqicc_match_cie_defg, 4}}) {
        kq_color_space* s = nullptr;
        ASSERT_EQ(k.build(&s, nullptr, env.mem()), 0);
        spaces.push_back(s);
        ASSERT_EQ(kq_cie_defx_set_lookup_table(s, k.dims, k.table), 0);
        kq_client_color c{};
        c.paint.values[0] = c.paint.values[1] = 0.5f;
        kx_device_color d{};
        ASSERT_EQ(s->type->remap_color(&c, s, &d, pgs, &md, 0), 0) << k.kind;
        ASSERT_NE(s->icc_equivalent, nullptr);
        EXPECT_EQ(s->icc_equivalent->icc_profile->match_code, k.kind);
        EXPECT_EQ(s->icc_equivalent->icc_profile->channels_in, k.channels);
        EXPECT_TRUE(color_is_pure(&d));
    }

    // A DEF space without a table cannot be described.
    kq_color_space* def = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEDEF(&def, nullptr, env.mem()), 0);
    spaces.push_back(def);
    EXPECT_EQ(kq_colorspace_set_icc_equivalent(def, &islab, pgs->memory), kq_error_rangecheck);
    EXPECT_EQ(def->icc_equivalent, nullptr);
}

TEST_F(CieRoadTest, IndexedSpaceOverACieBaseRemapsFirstTime) {
    kq_color_space* base = abc();
    std::uint8_t* palette = kq_alloc_string(env.mem(), 6, "test");   // the space takes it over
    const std::uint8_t entries[6] = {255, 255, 255, 0, 0, 0};
    std::memcpy(palette, entries, 6);
    kq_color_space* indexed = nullptr;
    ASSERT_EQ(kq_cspace_build_Indexed(&indexed, base, 2, palette, 6, env.mem()), 0);
    // Making the Indexed space current also prepares its base, so the base already has its
    // equivalent before any colour is remapped.
    ASSERT_EQ(kq_setcolorspace(pgs, indexed), 0) << env.err();
    EXPECT_NE(base->icc_equivalent, nullptr);
    kq_client_color cc{};
    cc.paint.values[0] = 1;
    kx_device_color dc{};
    ASSERT_EQ(indexed->type->remap_color(&cc, indexed, &dc, pgs, &md, 0), 0) << env.err();
    EXPECT_TRUE(color_is_pure(&dc));
    // Index 1 is (0, 0, 0): black on the RGB device.
    EXPECT_EQ(dc.colors.pure.color, 0u);
    // The Indexed space is not in spaces, so the test drops it here; the reference to the base
    // that abc() recorded goes in TearDown.
    rc_decrement_cs(indexed, "test");
}

// An Indexed space over a CIE base that was never made current (nothing
// installed either space): its first remap and concretisation build the
// base's equivalent and give the colour of the palette entry.
TEST_F(CieRoadTest, IndexedSpaceOverANeverInstalledCieBase) {
    const std::uint8_t entries[6] = {255, 255, 255, 0, 0, 0};
    // Both orders need a fresh base, because the equivalent stays on the base once built and a
    // second pass over the same one would not exercise the first-time path.
    for (const bool concretize_first : {false, true}) {
        SCOPED_TRACE(concretize_first ? "concretize first" : "remap first");
        kq_color_space* base = abc();
        std::uint8_t* palette = kq_alloc_string(env.mem(), 6, "test");
        std::memcpy(palette, entries, 6);
        kq_color_space* indexed = nullptr;
        ASSERT_EQ(kq_cspace_build_Indexed(&indexed, base, 2, palette, 6, env.mem()), 0);
        // States the precondition of the test: building the Indexed space alone must not create
        // the equivalent, or the calls below would prove nothing.
        ASSERT_EQ(base->icc_equivalent, nullptr);
        kq_client_color cc{};
        if (concretize_first) {
            const kq_color_space* conc = indexed->type->concrete_space(indexed, pgs);
            ASSERT_NE(conc, nullptr) << "the concrete space is built when asked for";
            EXPECT_EQ(conc, base->icc_equivalent);
            EXPECT_EQ(indexed->type->concrete_space(indexed, pgs), conc) << "and built once";
        }
        // Index 1 comes first, so in the remap-first pass it is the black entry that triggers the
        // build; index 0 then runs on the finished equivalent.
        for (const int index : {1, 0}) {
            cc.paint.values[0] = static_cast<float>(index);
            kx_device_color dc{};
            ASSERT_EQ(indexed->type->remap_color(&cc, indexed, &dc, pgs, &md, 0), 0) << index << env.err();
            ASSERT_TRUE(color_is_pure(&dc));
            // Entry 1 is black, entry 0 white on the RGB device.
            EXPECT_EQ(dc.colors.pure.color, index ? 0u : 0xffffffu) << index;
        }
        ASSERT_NE(base->icc_equivalent, nullptr);
        EXPECT_EQ(base->icc_equivalent->icc_profile->match_code, kqicc_match_cie_abc);
        rc_decrement_cs(indexed, "test");
    }
}

}  // namespace
}  // namespace corvane
