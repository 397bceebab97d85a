// Tests of the ICC profiles the PDF writer makes for CIE-based colour
// spaces: the exact byte layout of both forms, lcms2 as an independent
// reader of every profile (colours through the profile against the space's
// own conversion to XYZ), scaled inputs, refusals, and qpdf on the files.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cie.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// Reads four bytes most significant first, as ICC stores its numbers: 00 00 F6 D5 gives 0xF6D5.
// The inner cast to uint8_t stops a byte of 0x80 or more from sign-extending over the others where
// char is signed. The caller must ensure that at + 3 lies inside the string.
std::uint32_t pdficc_be32(const std::string& p, std::size_t at) {
    return (std::uint32_t(std::uint8_t(p[at])) << 24) | (std::uint32_t(std::uint8_t(p[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(p[at + 2])) << 8) | std::uint32_t(std::uint8_t(p[at + 3]));
}

// The dictionary and the data of stream object `num` in an uncompressed file.
bool pdficc_stream(const std::string& pdf, std::int64_t num, std::string* dict, std::string* data) {
    // The leading newline anchors the number, so looking for object 12 does not stop at "112 0
    // obj".
    const std::string head = "\n" + std::to_string(num) + " 0 obj\n";
    const std::size_t at = pdf.find(head);
    if (at == std::string::npos) return false;
    // This takes the first stream keyword after the object's header, so `num` must name an object
    // that is itself a stream.
    const std::size_t s = pdf.find("stream\n", at);
    if (s == std::string::npos) return false;
    *dict = pdf.substr(at + head.size(), s - at - head.size());
    // The length has to be a direct number in the dictionary: stoul reads the digits after the 8
    // characters of "/Length " and stops at the first other character. The data starts 7
    // characters after s, past "stream" and its newline.
    const std::size_t len = dict->find("/Length ");
    if (len == std::string::npos) return false;
    *data = pdf.substr(s + 7, std::stoul(dict->substr(len + 8)));
    return true;
}

// Maps 0 to 0 and 1 to 1, and 0.5 to 0.175 + 0.15 = 0.325. The sum of a square and a linear term
// cannot be stated as one gamma value, so a profile has to sample it.
float pdficc_abc_curve(float v, const kq_cie_abc*) { return 0.7f * v * v + 0.3f * v; }
// Takes the range 0..2 onto 0..1, with 1 going to 0.75, so the result stays in range only while
// RangeA is [0 2].
float pdficc_a_curve(float v, const kq_cie_a*) { return 1 - (1 - v / 2) * (1 - v / 2); }

// A DEF(G) table whose entries are a linear function of the grid position.
struct pdficc_table {
    // These vectors own the bytes that `table` points into, so a pdficc_table must outlive every
    // use of its pointers, and a copy's `table` would still point into the source object.
    std::vector<std::vector<std::uint8_t>> strings;
    std::vector<kq_const_string> table;
    pdficc_table(int n, int d) {
        // A DEF table has one string for each value of the first index, a DEFG table one for each
        // pair of the first two. With d = 3 that is 3 or 9 strings, each of 3 * 3 * 3 = 27 bytes.
        const int count = n == 4 ? d * d : d;
        // Grid step that brings the last index, d - 1, to 1; d must be at least 2.
        const double t = 1.0 / (d - 1);
        for (int s = 0; s < count; ++s) {
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < d; ++i) {
                for (int j = 0; j < d; ++j) {
                    // With four inputs, s packs two indices: s = 5 and d = 3 give a = 1, b = 2.
                    // With three, s is the first index alone and e stays 0.
                    const int a = n == 4 ? s / d : s, b = n == 4 ? s % d : i, c = n == 4 ? i : j;
                    const int e = n == 4 ? j : 0;
                    // In each of the three formulas the weights sum to 1, so the bytes stay within
                    // 0..255: a = 2, b = e = 0 with t = 0.5 gives 255 * 0.6 = 153. Linearity lets
                    // interpolation between grid points agree with the formula up to rounding.
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.6 * a * t + 0.2 * b * t + 0.2 * e * t))));
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.1 * a * t + 0.8 * b * t + 0.1 * c * t))));
                    bytes.push_back(std::uint8_t(std::lround(255 * (0.1 * b * t + 0.8 * c * t + 0.1 * e * t))));
                }
            }
            strings.push_back(std::move(bytes));
        }
        for (auto& str : strings) table.push_back({str.data(), std::uint32_t(str.size())});
    }
};

// Y is 1 and the white differs from D50, so the comparison also exercises the adaptation of X and
// Z.
constexpr kq_vector3 pdficc_white{0.95f, 1.0f, 0.92f};
// Columns summing to the white: XYZ stays within 0..1.
constexpr kq_matrix3 pdficc_matrix{{0.43f, 0.22f, 0.02f}, {0.38f, 0.71f, 0.10f}, {0.14f, 0.07f, 0.80f}, 0};

class PdfIcc : public pdf_device_fixture {
protected:
    // The spaces came from env.mem(), so their references are dropped before the base fixture
    // tears down.
    void TearDown() override {
        for (kq_color_space* pcs : spaces) rc_decrement_cs(pcs, "test");
        spaces.clear();
        pdf_device_fixture::TearDown();
    }
    // Compression is off so that the tests can find objects and profile bytes by plain text
    // search. Each call writes to the same path, so an earlier file must be read before the next
    // open.
    void open_plain(double level = 1.4) {
        file = path("icc.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            d->CompatibilityLevel = level;
        });
    }
    // Hands the caller's reference to TearDown and returns the pointer for chaining. A null is
    // passed through but not recorded.
    kq_color_space* keep(kq_color_space* pcs) {
        if (pcs) spaces.push_back(pcs);
        return pcs;
    }
    // CIEBasedABC decoding each component along one non-power curve, then
    // one matrix: three tone curves and the matrix.
    kq_color_space* abc_space() {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_CIEABC(&pcs, nullptr, env.mem()), 0);
        kq_cie_abc* p = kq_cie_abc_params(pcs);
        for (auto& proc : p->DecodeABC.procs) proc = pdficc_abc_curve;
        p->MatrixABC = pdficc_matrix;
        p->common.WhitePoint = pdficc_white;
        // The caches are loaded last, once the curves, matrix and white they depend on are set.
        EXPECT_EQ(kx_cie_load_caches(pcs), 0);
        return keep(pcs);
    }
    // CIEBasedDEF(G) through a linear table, then the curves and matrix of
    // the ABC stage.
    kq_color_space* defx_space(int n, pdficc_table& t) {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ((n == 3 ? kq_cspace_build_CIEDEF : kq_cspace_build_CIEDEFG)(&pcs, nullptr, env.mem()), 0);
        // The grid is fixed at 3 points a side, so `t` must have been built with d = 3 and the
        // same n.
        const int dims[4] = {3, 3, 3, 3};
        EXPECT_EQ(kq_cie_defx_set_lookup_table(pcs, dims, t.table.data()), 0);
        kq_cie_abc* p = kq_cie_abc_params(pcs);
        for (auto& proc : p->DecodeABC.procs) proc = pdficc_abc_curve;
        p->MatrixABC = pdficc_matrix;
        p->common.WhitePoint = pdficc_white;
        EXPECT_EQ(kx_cie_load_caches(pcs), 0);
        return keep(pcs);
    }
    // CIEBasedA over RangeA [0 2] with a curve that is not a power.
    kq_color_space* a_space() {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_CIEA(&pcs, nullptr, env.mem()), 0);
        kq_cie_a* a = kq_cie_a_params(pcs);
        a->RangeA = kq_range{0, 2};
        a->DecodeA.proc = pdficc_a_curve;
        a->common.WhitePoint = pdficc_white;
        EXPECT_EQ(kx_cie_load_caches(pcs), 0);
        return keep(pcs);
    }
    // The finished file (the device closed).
    std::string finished() {
        // Closing comes first because the file is complete only after it; the spaces remain usable
        // until TearDown.
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }

    std::string file;
    std::vector<kq_color_space*> spaces;
};

// XYZ of a colour by the space's own conversion, adapted to D50 by scaling.
void pdficc_own_xyz(const kq_color_space* pcs, const float* in, kq_memory_t* mem, double* xyz) {
    kq_imager_state* pis = nullptr;
    ASSERT_EQ(kx_cie_to_xyz_alloc(&pis, pcs, mem), 0);
    kq_client_color cc{};
    const int n = kq_color_space_num_components(pcs);
    for (int i = 0; i < n; ++i) cc.paint.values[i] = in[i];
    frac f[4] = {};
    const int kind = kq_color_space_get_index(pcs);
    switch (kind) {
    case kq_color_space_index_CIEA: ASSERT_EQ(kx_psconcretize_CIEA(&cc, pcs, f, pis), 0); break;
    case kq_color_space_index_CIEABC: ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, f, pis), 0); break;
    case kq_color_space_index_CIEDEF: ASSERT_EQ(kx_psconcretize_CIEDEF(&cc, pcs, f, pis), 0); break;
    default: ASSERT_EQ(kx_psconcretize_CIEDEFG(&cc, pcs, f, pis), 0); break;
    }
    kx_cie_to_xyz_free(pis);
    const kq_vector3 w = cie_cs_common_abc(pcs, nullptr)->WhitePoint;
    for (int k = 0; k < 3; ++k) xyz[k] = f[k] / double(frac_1);
    // For CIEBasedA only the Y result is used; X and Z follow from the white, which puts every
    // gray on the neutral axis.
    if (kind == kq_color_space_index_CIEA) {
        xyz[0] = xyz[1] * w.u;
        xyz[2] = xyz[1] * w.w;
    }
    // Y needs no factor because the white's Y is 1. The white itself goes from X = 0.95 to 0.9642.
    xyz[0] *= 0.9642 / w.u;
    xyz[2] *= 0.8249 / w.w;
}

// CIE L*a*b* relative to D50. Below 216/24389 the cube root gives way to a straight line; both
// give 6/29 at the join, and the line also copes with zero. The white yields L = 100, a = b = 0.
void pdficc_lab(const double* xyz, double* lab) {
    const double wn[3] = {0.9642, 1.0, 0.8249};
    double f[3];
    for (int k = 0; k < 3; ++k) {
        const double t = xyz[k] / wn[k];
        f[k] = t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    }
    lab[0] = 116 * f[1] - 16;
    lab[1] = 500 * (f[0] - f[1]);
    lab[2] = 200 * (f[1] - f[2]);
}

// The largest CIE76 difference between lcms2's reading of the profile and
// the space's own conversion over a grid of colours; the inputs of the
// profile are the colours scaled by `scale` from the space's.  -1 when
// lcms2 refuses the profile.
double pdficc_max_delta_e(const std::string& profile, const kq_color_space* pcs, float scale,
                          kq_memory_t* mem) {
    cmsHPROFILE h = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    if (!h) return -1;
    const int n = kq_color_space_num_components(pcs);
    cmsHPROFILE x = cmsCreateXYZProfile();
    // The input format names only the channel count and 16-bit samples, no colour space, so one
    // call serves gray, RGB and CMYK profiles. Relative colorimetric leaves the white at D50,
    // which is what pdficc_own_xyz adapts to.
    cmsHTRANSFORM t = cmsCreateTransform(h, CHANNELS_SH(n) | BYTES_SH(2), x, TYPE_XYZ_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, 0);
    if (!t) {
        cmsCloseProfile(x);
        cmsCloseProfile(h);
        return -1;
    }
    // Five levels per component give 5, 125 or 625 colours for one, three or four inputs. Levels
    // such as 0.77 fall between the grid points of the lookup tables and so test interpolation
    // too.
    const float steps[] = {0, 0.2f, 0.5f, 0.77f, 1};
    int total = 1;
    for (int i = 0; i < n; ++i) total *= 5;
    double worst = 0;
    for (int k = 0; k < total; ++k) {
        float in[4] = {};
        cmsUInt16Number in16[4] = {};
        // The digits of k in base 5 choose the levels: k = 7 has digits 2 and 1, so the first
        // component is 0.5, the second 0.2 and the rest 0.
        for (int i = 0, rest = k; i < n; ++i, rest /= 5) {
            // The profile always sees 0..1 spread over 16 bits, while the space gets its own
            // units: level 0.5 at scale 2 is 32768 for lcms2 and 1.0 for the space.
            in16[i] = cmsUInt16Number(std::lround(steps[rest % 5] * 65535));
            in[i] = steps[rest % 5] * scale;
        }
        cmsCIEXYZ got{};
        cmsDoTransform(t, in16, &got, 1);
        double want[3];
        pdficc_own_xyz(pcs, in, mem, want);
        const double g[3] = {got.X, got.Y, got.Z};
        double la[3], lb[3];
        pdficc_lab(g, la);
        pdficc_lab(want, lb);
        const double de = std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                                    (la[2] - lb[2]) * (la[2] - lb[2]));
        if (de > worst) worst = de;
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(x);
    cmsCloseProfile(h);
    return worst;
}

// Each kind of space that has no PDF form of its own becomes an ICCBased
// array whose profile has the exact layout of its form and reads, in an
// independent reader, as the space converts.
TEST_F(PdfIcc, ProfilesHaveTheirLayoutAndConvertAsTheSpace) {
    open_plain();
    pdficc_table t3(3, 3), t4(4, 3);
    struct Case {
        const char* what;
        kq_color_space* pcs;
        const char* sig;           // the profile's colour space
        std::vector<std::string> tags;
        // The tag table follows a 128-byte header and a 4-byte count, with 12 bytes a tag: 132 +
        // 12 * 9 = 240 for the curve form, 132 + 12 * 4 = 180 for the lookup form.
        std::uint32_t first;       // offset of the first tag
        std::uint32_t last_size;   // size of the last tag
        std::uint32_t total;
        int base;                  // grid points of the lookup form, or 0
        float scale;
        const char* range;         // the stream's /Range, or none
    };
    const std::vector<std::string> curves = {"desc", "wtpt", "cprt", "rTRC", "gTRC",
                                             "bTRC", "rXYZ", "gXYZ", "bXYZ"};
    const std::vector<std::string> lookup = {"desc", "wtpt", "cprt", "A2B0"};
    // The sizes follow from the layout. For DEF, 52 bytes of header, 12 each of input and output
    // tables and 13^3 * 6 = 13182 of grid make 13258; starting at 312 it ends at 13570, padded to
    // 13572. For ABC, three curves of 12 + 512 * 2 = 1036 bytes account for most of the 3540.
    const Case cases[] = {
        {"ABC", abc_space(), "RGB ", curves, 240, 20, 3540, 0, 1, nullptr},
        {"DEF", defx_space(3, t3), "RGB ", lookup, 180, 13258, 13572, 13, 1, nullptr},
        {"DEFG", defx_space(4, t4), "CMYK", lookup, 180, 14486, 14800, 7, 1, nullptr},
        {"A", a_space(), "GRAY", lookup, 180, 1598, 1912, 255, 2, nullptr},
    };
    // Object numbers are collected while the device is open and looked up in the text once it is
    // closed.
    std::vector<std::int64_t> arrays;
    for (const Case& c : cases) {
        cos_value_t v;
        const kq_range_t* ranges = nullptr;
        ASSERT_EQ(pdf_color_space_named(pdev, &v, &ranges, c.pcs, &pdf_color_space_names, false, nullptr, 0), 0)
            << c.what;
        ASSERT_EQ(v.kind, COS_VALUE_OBJECT);
        arrays.push_back(v.contents.object->object_number);
        // Only the scaled space hands back its ranges.
        if (c.scale != 1) {
            ASSERT_NE(ranges, nullptr) << c.what;
            EXPECT_EQ(ranges[0].rmin, 0);
            EXPECT_EQ(ranges[0].rmax, 2);
        } else {
            EXPECT_EQ(ranges, nullptr) << c.what;
        }
    }
    const std::string pdf = finished();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string head = "\n" + std::to_string(arrays[i]) + " 0 obj\n[/ICCBased";
        const std::size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos);
        // stoll skips the space after /ICCBased and stops after the object number of the profile
        // stream.
        const std::int64_t sn = std::stoll(pdf.substr(at + head.size()));
        std::string dict, p;
        ASSERT_TRUE(pdficc_stream(pdf, sn, &dict, &p));
        EXPECT_NE(dict.find("/N " + std::to_string(kq_color_space_num_components(c.pcs))), std::string::npos) << dict;
        EXPECT_EQ(dict.find("/Range"), std::string::npos) << dict;
        EXPECT_EQ(dict.find("/Alternate"), std::string::npos) << dict;

        ASSERT_EQ(p.size(), c.total);
        EXPECT_EQ(pdficc_be32(p, 0), c.total);
        EXPECT_EQ(pdficc_be32(p, 4), 0u);
        EXPECT_EQ(pdficc_be32(p, 8), 0x02200000u);
        EXPECT_EQ(p.substr(12, 4), "scnr");
        EXPECT_EQ(p.substr(16, 4), c.sig);
        EXPECT_EQ(p.substr(20, 4), "XYZ ");
        // A fixed creation time keeps the bytes equal from run to run. The explicit length is
        // needed because the literal contains zero bytes.
        EXPECT_EQ(p.substr(24, 12), std::string("\x07\xD2\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12));
        EXPECT_EQ(p.substr(36, 4), "acsp");
        EXPECT_EQ(pdficc_be32(p, 44), 3u);
        EXPECT_EQ(pdficc_be32(p, 64), 2u);
        // D50 in 16.16 fixed point, cut off rather than rounded: 0.9642 * 65536 = 63189.8 is
        // stored as 0xF6D5.
        const std::string d50("\x00\x00\xF6\xD5\x00\x01\x00\x00\x00\x00\xD3\x2C", 12);
        EXPECT_EQ(p.substr(68, 12), d50);
        EXPECT_EQ(p.substr(80, 48), std::string(48, '\0'));

        ASSERT_EQ(pdficc_be32(p, 128), c.tags.size());
        std::uint32_t expect_at = c.first;
        for (std::size_t k = 0; k < c.tags.size(); ++k) {
            const std::size_t e = 132 + 12 * k;
            EXPECT_EQ(p.substr(e, 4), c.tags[k]);
            EXPECT_EQ(pdficc_be32(p, e + 4), expect_at) << c.tags[k];
            const std::uint32_t size = pdficc_be32(p, e + 8);
            // Each tag must begin where the previous one ends, rounded up to a multiple of 4. This
            // checks the sizes of the earlier tags indirectly; only the last is compared with a
            // number.
            expect_at = (expect_at + size + 3) & ~3u;
            if (k + 1 == c.tags.size()) {
                EXPECT_EQ(size, c.last_size);
            }
        }
        EXPECT_EQ(expect_at, c.total);
        // Offsets sit 4 bytes into each 12-byte entry, so the first three are at 136, 148 and 160.
        const std::uint32_t desc = pdficc_be32(p, 136), wtpt = pdficc_be32(p, 148), cprt = pdficc_be32(p, 160);
        // The literal is split after \x06 because the a and d of "adhoc" would otherwise be read
        // as more hex digits. The count 6 includes the terminating zero.
        EXPECT_EQ(p.substr(desc, 96), std::string("desc\0\0\0\0\0\0\0\x06" "adhoc", 17) + std::string(79, '\0'));
        EXPECT_EQ(p.substr(wtpt, 20), std::string("XYZ \0\0\0\0", 8) + d50);
        EXPECT_EQ(p.substr(cprt, 13), std::string("text\0\0\0\0none", 13));
        if (c.base) {
            const std::uint32_t a2b0 = pdficc_be32(p, 172);
            EXPECT_EQ(a2b0, 312u);
            EXPECT_EQ(p.substr(a2b0, 4), "mft2");
            EXPECT_EQ(std::uint8_t(p[a2b0 + 8]), kq_color_space_num_components(c.pcs));
            EXPECT_EQ(std::uint8_t(p[a2b0 + 9]), 3);
            EXPECT_EQ(std::uint8_t(p[a2b0 + 10]), c.base);
            EXPECT_EQ(pdficc_be32(p, a2b0 + 12), 0x10000u);   // the identity's diagonal
            EXPECT_EQ(pdficc_be32(p, a2b0 + 16), 0u);
            EXPECT_EQ(pdficc_be32(p, a2b0 + 44), 0x10000u);
            // Two entries in each input and output table, the fewest a curve can have, so the
            // shape of the conversion has to lie in the grid.
            EXPECT_EQ(pdficc_be32(p, a2b0 + 48), 0x00020002u);
        } else {
            // The third column of the matrix, adapted to D50: 0.14 * 0.9642 / 0.95.
            const std::uint32_t bxyz = pdficc_be32(p, 232);
            // The value follows the 4-byte type and 4 reserved bytes. It is truncated: 0.14 *
            // 0.9642 / 0.95 * 65536 is about 9312.2, stored as 9312.
            EXPECT_EQ(pdficc_be32(p, bxyz + 8), std::uint32_t(0.14f * 0.9642f / 0.95f * 65536));
            const std::uint32_t rtrc = pdficc_be32(p, 172);
            // The last four bytes are the entry count, 0x200 = 512 samples of the curve.
            EXPECT_EQ(p.substr(rtrc, 12), std::string("curv\0\0\0\0\0\0\x02\x00", 12));
        }
        const double de = pdficc_max_delta_e(p, c.pcs, c.scale, env.mem());
        // This check has to accompany the next one, since the -1 of a refused profile would pass
        // as less than 1.
        EXPECT_GE(de, 0) << "lcms2 refused the profile";
        EXPECT_LT(de, 1.0);
    }
    if (pdft_have("qpdf")) {
        const auto [status, out] = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(status, 0) << out;
    }
}

// Ranges inside 0..1 that are not [0 1] are written as /Range and not
// scaled; a range of an existing ICC profile beyond 1 cannot be carried
// (-15); below 1.3 nothing is made.
TEST_F(PdfIcc, RangesAndRefusals) {
    open_plain();
    pdficc_table t3(3, 3);
    kq_color_space* narrow = defx_space(3, t3);
    // defx_space has already loaded the caches for the earlier range, so they are loaded again
    // after this change.
    kq_cie_def_params(narrow)->RangeDEF = kq_range3{{{0.25f, 0.75f}, {0, 1}, {0, 0.5f}}};
    ASSERT_EQ(kx_cie_load_caches(narrow), 0);
    cos_value_t v;
    const kq_range_t* ranges = nullptr;
    ASSERT_EQ(pdf_color_space_named(pdev, &v, &ranges, narrow, &pdf_color_space_names, false, nullptr, 0), 0);
    // No ranges come back because the inputs stay in their own units; compare the [0 2] space of
    // the other test, which is scaled.
    EXPECT_EQ(ranges, nullptr);
    const std::int64_t arr = v.contents.object->object_number;

    kqicc_profile* profile = kqicc_get_profile_handle_file("srgb.icc", 8, env.mem());
    ASSERT_NE(profile, nullptr);
    kq_color_space* icc = nullptr;
    ASSERT_EQ(kq_cspace_build_ICC(&icc, nullptr, env.mem()), 0);
    // Kept before the next assertion, so that a failure there still releases the space in
    // TearDown.
    keep(icc);
    ASSERT_EQ(kqicc_set_kqcs_profile(icc, profile, env.mem()), 0);
    // Changed on the profile after it is attached, so one component alone exceeds 1.
    icc->icc_profile->ranges[1].rmax = 2;
    const std::int64_t next = pdev->next_id;
    EXPECT_EQ(pdf_color_space_named(pdev, &v, nullptr, icc, &pdf_color_space_names, false, nullptr, 0),
              kq_error_rangecheck);
    // The refusal must come before any object number is taken, or the file would have an id with
    // no object behind it.
    EXPECT_EQ(pdev->next_id, next);

    // Read into memory now, because the second open_plain below writes to the same path.
    const std::string pdf = finished();
    const std::string head = "\n" + std::to_string(arr) + " 0 obj\n[/ICCBased";
    const std::size_t at = pdf.find(head);
    ASSERT_NE(at, std::string::npos);
    std::string dict, p;
    ASSERT_TRUE(pdficc_stream(pdf, std::stoll(pdf.substr(at + head.size())), &dict, &p));
    EXPECT_NE(dict.find("/Range[0.25\n0.75\n0\n1\n0\n0.5]"), std::string::npos) << dict;
    // The same size as the full-range DEF profile: the narrower range alters the samples, not the
    // layout.
    EXPECT_EQ(p.size(), 13572u);

    open_plain(1.2);
    kq_color_space* def = defx_space(3, t3);
    EXPECT_EQ(pdf_color_space_named(pdev, &v, nullptr, def, &pdf_color_space_names, false, nullptr, 0),
              kq_error_rangecheck);
    // Counts over every chain of the colour space table, so a resource left behind by the refused
    // call would show wherever it was linked.
    int count = 0;
    for (pdf_resource_t* h : pdev->resources[rt_color_space])
        for (pdf_resource_t* r = h; r; r = r->next) ++count;
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace corvane
