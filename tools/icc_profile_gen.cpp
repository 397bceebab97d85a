// icc_profile_gen: writes the ICC profiles the program carries in its
// read-only file system.  Every profile is computed here with Little CMS at
// build time; none is copied from anywhere.
//
//   icc_profile_gen OUTDIR
//
// writes into OUTDIR:
//   default_gray.icc, ps_gray.icc, sgray.icc   gray with the sRGB tone curve
//   default_rgb.icc, ps_rgb.icc, srgb.icc      sRGB
//   default_cmyk.icc, ps_cmyk.icc              a simple subtractive CMYK model
//   lab.icc                                    CIELAB (D50)
//
// The CMYK model: a colour's RGB (through sRGB) becomes ink as c = 1 - r,
// m = 1 - g, y = 1 - b; grey-component replacement then moves the common part
// into black, k = min(c, m, y), leaving c' = c - k and so on.  The forward
// direction inverts that: r = 1 - min(1, c' + k).  The Lab-to-CMYK table is laid out so that paper white (L 100,
// a 0, b 0) and black (L 0) fall exactly on table nodes, so white converts to
// no ink at all.
//
// The creation date in each header is cleared, so a build is reproducible.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "icc_profile_gen: %s\n", message.c_str());
    std::exit(1);
}

void set_text(cmsHPROFILE h, cmsTagSignature sig, const char* text) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    if (!mlu || !cmsMLUsetASCII(mlu, "en", "US", text) || !cmsWriteTag(h, sig, mlu))
        fail(std::string("cannot write text tag ") + text);
    cmsMLUfree(mlu);
}

void describe(cmsHPROFILE h, const char* description) {
    set_text(h, cmsSigProfileDescriptionTag, description);
    set_text(h, cmsSigCopyrightTag, "No copyright, use freely");
}

void save(cmsHPROFILE h, const std::string& dir, const char* name) {
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(h, nullptr, &size) || size < 128) fail(std::string(name) + ": cannot size");
    std::vector<unsigned char> data(size);
    if (!cmsSaveProfileToMem(h, data.data(), &size)) fail(std::string(name) + ": cannot save");
    std::fill(data.begin() + 24, data.begin() + 36, 0);   // creation date
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail(path + ": cannot create");
    const bool ok = std::fwrite(data.data(), 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) fail(path + ": write failed");
    cmsCloseProfile(h);
}

// The sRGB tone curve (IEC 61966-2-1) as a parametric curve of type 4.
cmsToneCurve* srgb_curve() {
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* c = cmsBuildParametricToneCurve(nullptr, 4, p);
    if (!c) fail("cannot build the sRGB curve");
    return c;
}

cmsHPROFILE make_gray(const char* description) {
    cmsToneCurve* curve = srgb_curve();
    cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    if (!h) fail("cannot build a gray profile");
    describe(h, description);
    return h;
}

cmsHPROFILE make_rgb(const char* description) {
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    if (!h) fail("cannot build the sRGB profile");
    describe(h, description);
    return h;
}

// ---- The CMYK model ------------------------------------------------------

// sRGB <-> Lab (D50) conversions used to fill the tables.
struct lab_converters {
    cmsHTRANSFORM rgb_to_lab;
    cmsHTRANSFORM lab_to_rgb;
};

// Table nodes along each Lab axis.  65535 = 17 x 3855, so with 18 nodes every
// node sits on an exact 16-bit value (node i at 3855 i) and the interpolation
// lands exactly on a node there.
constexpr int lab_nodes = 18;
constexpr int lab_step = 65535 / (lab_nodes - 1);   // 3855
// a = 0 and b = 0 are encoded as 0x8080 = 32896; the input curves map that
// exactly onto node 9 (34695).  The curves are piecewise linear through
// (0, 0), (32896, 34695) and (65535, 65535), tabulated at 256 entries so
// that 32896 (entry 128) is a table entry itself.
constexpr int ab_zero_in = 32896;
constexpr int ab_zero_node = 9;
constexpr int ab_zero_out = ab_zero_node * lab_step;   // 34695

double ab_curve(double x) {   // both in 0..65535
    if (x <= ab_zero_in) return x * ab_zero_out / ab_zero_in;
    return ab_zero_out + (x - ab_zero_in) * (65535.0 - ab_zero_out) / (65535.0 - ab_zero_in);
}
double ab_curve_inverse(double y) {
    if (y <= ab_zero_out) return y * ab_zero_in / ab_zero_out;
    return ab_zero_in + (y - ab_zero_out) * (65535.0 - ab_zero_in) / (65535.0 - ab_zero_out);
}

cmsToneCurve* ab_tone_curve() {
    std::vector<cmsUInt16Number> table(256);
    for (int i = 0; i < 256; ++i) {
        const double x = i * 257.0;   // exact entries at i * 65535 / 255
        table[i] = static_cast<cmsUInt16Number>(std::lround(ab_curve(x)));
    }
    cmsToneCurve* c = cmsBuildTabulatedToneCurve16(nullptr, 256, table.data());
    if (!c) fail("cannot build the Lab input curves");
    return c;
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// Lab (16-bit node values after the input curves) -> CMYK.
int lab_to_cmyk_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const auto* cv = static_cast<const lab_converters*>(cargo);
    cmsCIELab lab;
    lab.L = in[0] * 100.0 / 65535.0;
    lab.a = ab_curve_inverse(in[1]) / 257.0 - 128.0;
    lab.b = ab_curve_inverse(in[2]) / 257.0 - 128.0;
    double rgb[3];
    cmsDoTransform(cv->lab_to_rgb, &lab, rgb, 1);
    const double c = 1 - clamp01(rgb[0]), m = 1 - clamp01(rgb[1]), y = 1 - clamp01(rgb[2]);
    double k = std::min(c, std::min(m, y));
    double ink[4] = {c - k, m - k, y - k, k};
    // Paper white takes no ink, whatever rounding the conversions leave.
    if (in[0] == 65535 && in[1] == ab_zero_out && in[2] == ab_zero_out) ink[0] = ink[1] = ink[2] = ink[3] = 0;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<cmsUInt16Number>(std::lround(clamp01(ink[i]) * 65535));
    return 1;
}

// CMYK -> Lab (v4 16-bit encoding).
int cmyk_to_lab_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const auto* cv = static_cast<const lab_converters*>(cargo);
    const double k = in[3] / 65535.0;
    double rgb[3];
    for (int i = 0; i < 3; ++i) rgb[i] = 1 - std::min(1.0, in[i] / 65535.0 + k);
    cmsCIELab lab;
    cmsDoTransform(cv->rgb_to_lab, rgb, &lab, 1);
    if (in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 0) lab = {100, 0, 0};
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

cmsStage* identity_curves(int n) {
    cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
    std::vector<cmsToneCurve*> curves(n, lin);
    cmsStage* s = cmsStageAllocToneCurves(nullptr, n, curves.data());
    cmsFreeToneCurve(lin);
    if (!s) fail("cannot build identity curves");
    return s;
}

cmsPipeline* lab_to_cmyk_pipeline(lab_converters* cv) {
    cmsPipeline* p = cmsPipelineAlloc(nullptr, 3, 4);
    cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* ab = ab_tone_curve();
    cmsToneCurve* in_curves[3] = {lin, ab, ab};
    cmsStage* pre = cmsStageAllocToneCurves(nullptr, 3, in_curves);
    cmsFreeToneCurve(lin);
    cmsFreeToneCurve(ab);
    const cmsUInt32Number nodes[3] = {lab_nodes, lab_nodes, lab_nodes};
    cmsStage* clut = cmsStageAllocCLut16bitGranular(nullptr, nodes, 3, 4, nullptr);
    if (!p || !pre || !clut || !cmsStageSampleCLut16bit(clut, lab_to_cmyk_sampler, cv, 0))
        fail("cannot build the Lab to CMYK table");
    if (!cmsPipelineInsertStage(p, cmsAT_END, pre) || !cmsPipelineInsertStage(p, cmsAT_END, clut) ||
        !cmsPipelineInsertStage(p, cmsAT_END, identity_curves(4)))
        fail("cannot assemble the Lab to CMYK pipeline");
    return p;
}

cmsPipeline* cmyk_to_lab_pipeline(lab_converters* cv) {
    cmsPipeline* p = cmsPipelineAlloc(nullptr, 4, 3);
    const cmsUInt32Number nodes[4] = {11, 11, 11, 11};
    cmsStage* clut = cmsStageAllocCLut16bitGranular(nullptr, nodes, 4, 3, nullptr);
    if (!p || !clut || !cmsStageSampleCLut16bit(clut, cmyk_to_lab_sampler, cv, 0))
        fail("cannot build the CMYK to Lab table");
    if (!cmsPipelineInsertStage(p, cmsAT_END, identity_curves(4)) ||
        !cmsPipelineInsertStage(p, cmsAT_END, clut) ||
        !cmsPipelineInsertStage(p, cmsAT_END, identity_curves(3)))
        fail("cannot assemble the CMYK to Lab pipeline");
    return p;
}

void write_colorants(cmsHPROFILE h) {
    cmsNAMEDCOLORLIST* list = cmsAllocNamedColorList(nullptr, 4, 4, "", "");
    const char* names[4] = {"Cyan", "Magenta", "Yellow", "Black"};
    const cmsUInt16Number pcs[3] = {0, 0, 0};
    for (const char* n : names)
        if (!list || !cmsAppendNamedColor(list, n, const_cast<cmsUInt16Number*>(pcs), nullptr))
            fail("cannot build the colorant table");
    if (!cmsWriteTag(h, cmsSigColorantTableTag, list)) fail("cannot write the colorant table");
    cmsFreeNamedColorList(list);
}

cmsHPROFILE make_cmyk(const char* description) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    lab_converters cv;
    cv.rgb_to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cv.lab_to_rgb = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    if (!srgb || !lab || !cv.rgb_to_lab || !cv.lab_to_rgb) fail("cannot build the sRGB/Lab transforms");

    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    if (!h) fail("cannot create a profile");
    cmsSetProfileVersion(h, 4.3);
    cmsSetDeviceClass(h, cmsSigOutputClass);
    cmsSetColorSpace(h, cmsSigCmykData);
    cmsSetPCS(h, cmsSigLabData);
    cmsSetHeaderRenderingIntent(h, INTENT_RELATIVE_COLORIMETRIC);
    describe(h, description);
    if (!cmsWriteTag(h, cmsSigMediaWhitePointTag, const_cast<cmsCIEXYZ*>(cmsD50_XYZ())))
        fail("cannot write the white point");

    cmsPipeline* a2b = cmyk_to_lab_pipeline(&cv);
    cmsPipeline* b2a = lab_to_cmyk_pipeline(&cv);
    const cmsTagSignature a2b_tags[3] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag};
    const cmsTagSignature b2a_tags[3] = {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag};
    // One table per direction; the other intents share it.
    if (!cmsWriteTag(h, a2b_tags[0], a2b) || !cmsWriteTag(h, b2a_tags[0], b2a))
        fail("cannot write the CMYK tables");
    for (int i = 1; i < 3; ++i)
        if (!cmsLinkTag(h, a2b_tags[i], a2b_tags[0]) || !cmsLinkTag(h, b2a_tags[i], b2a_tags[0]))
            fail("cannot link the CMYK tables");
    write_colorants(h);
    cmsPipelineFree(a2b);
    cmsPipelineFree(b2a);
    cmsDeleteTransform(cv.rgb_to_lab);
    cmsDeleteTransform(cv.lab_to_rgb);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return h;
}

cmsHPROFILE make_lab() {
    cmsHPROFILE h = cmsCreateLab4Profile(nullptr);
    if (!h) fail("cannot build the Lab profile");
    describe(h, "Corvane CIELAB D50");
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: icc_profile_gen OUTDIR");
    const std::string dir = argv[1];
    save(make_gray("Corvane default gray"), dir, "default_gray.icc");
    save(make_gray("Corvane soft-mask gray"), dir, "ps_gray.icc");
    save(make_gray("Corvane sGray"), dir, "sgray.icc");
    save(make_rgb("Corvane default RGB (sRGB)"), dir, "default_rgb.icc");
    save(make_rgb("Corvane soft-mask RGB (sRGB)"), dir, "ps_rgb.icc");
    save(make_rgb("Corvane sRGB"), dir, "srgb.icc");
    save(make_cmyk("Corvane default CMYK"), dir, "default_cmyk.icc");
    save(make_cmyk("Corvane soft-mask CMYK"), dir, "ps_cmyk.icc");
    save(make_lab(), dir, "lab.icc");
    return 0;
}
