// Tests of the PDF writer's colour spaces: names, shared resources, Indexed
// lookup strings, Separation alternates under PDF/X, CalGray, ICC streams,
// include_color_space, and fills in Indexed and Separation colours drawn
// back by pdftoppm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cie.h"
#include "base/color/cspace_devn.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_manager.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The body of object `num` of a finished, uncompressed file, its line
// breaks as spaces and the last one dropped.
std::string pdfcs_object(const std::string& pdf, std::int64_t num) {
    // The leading newline anchors the number at a line start: a search for "2 0 obj" alone would
    // also hit inside "12 0 obj".
    const std::string head = "\n" + std::to_string(num) + " 0 obj\n";
    const std::size_t at = pdf.find(head);
    // A missing object comes back as an empty string, which matches none of the texts the tests
    // expect, so it shows up as a failed check and not as a crash.
    if (at == std::string::npos) return "";
    // The first "endobj" after the header ends the body, so stream bytes that happened to hold
    // this word would cut it short. If there is none, the rest of the file is taken.
    const std::size_t end = pdf.find("endobj", at);
    std::string body = pdf.substr(at + head.size(), end == std::string::npos
                                                        ? std::string::npos
                                                        : end - at - head.size());
    if (!body.empty() && body.back() == '\n') body.pop_back();
    for (char& c : body) {
        if (c == '\n') c = ' ';
    }
    return body;
}

// Name callback for the Separation and DeviceN spaces of the tests. The number is taken modulo 3,
// so 0 gives "Spot", 1 gives "Gold" and 4 gives "Gold" again. The result points at a static
// literal that the caller must not free, and the length excludes the terminating zero.
int pdfcs_spot_name(kq_memory_t*, kq_separation_name name, const std::uint8_t** str,
                    std::uint32_t* len) {
    static const char* const names[] = {"Spot", "Gold", "Silver"};
    const char* n = names[name % 3];
    *str = reinterpret_cast<const std::uint8_t*>(n);
    *len = static_cast<std::uint32_t>(std::strlen(n));
    return 0;
}

// A pure power through 0 and 1, which is the shape that the CalGray test needs for its exponent to
// be recovered.
float pdfcs_gamma22(float v, const kq_cie_a*) { return std::pow(v, 2.2f); }

// Fixture that opens an uncompressed document, builds colour spaces and holds what must be
// released at the end. The lists own one reference to each kept space and the tint functions
// themselves; a test therefore does not release a space it got from keep() or from the helpers
// built on it.
class PdfColorSpace : public pdf_device_fixture {
protected:
    // The order follows who refers to whom: the graphics state holds current spaces, a space
    // points at its tint function, and the functions are freed through env.mem(), so the base
    // fixture comes last.
    void TearDown() override {
        drop_state();
        for (kq_color_space* pcs : spaces) rc_decrement_cs(pcs, "test");
        spaces.clear();
        // Tint transforms are the client's: the spaces do not free them.
        for (kq_function_t* fn : functions) fn->head.free(fn, true, env.mem());
        functions.clear();
        pdf_device_fixture::TearDown();
    }
    // Frees the graphics state and the colour profile it gave the device.
    void drop_state() {
        // Both steps test and then clear their pointer, because finished() runs this first and
        // TearDown runs it again.
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
    }
    // Sets the device up so that the file can be searched as text: with CompressPages at 0 the
    // strings looked for appear literally. The callback more runs last and can override these
    // settings. Each call uses the same path, so a test that opens a second document has to read
    // the first one before that.
    void open_plain(const std::function<void(kx_device_pdf*)>& more = {}) {
        file = path("cs.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            if (more) more(d);
        });
    }
    // The finished file (the device closed).
    std::string finished() {
        // The state was given this device by kq_setdevice_no_erase, so it is released while the
        // device is still open.
        drop_state();
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    // Takes over the caller's reference, which TearDown gives back. Null is passed through and not
    // recorded, so a failed constructor can be wrapped directly.
    kq_color_space* keep(kq_color_space* pcs) {
        if (pcs) spaces.push_back(pcs);
        return pcs;
    }
    kq_color_space* rgb() { return keep(kq_cspace_new_DeviceRGB(env.mem())); }
    // An Indexed space over `base` with the palette bytes.
    kq_color_space* indexed(kq_color_space* base, const std::vector<std::uint8_t>& palette) {
        // The entry count is the palette size divided by the components of the base: 9 bytes over
        // RGB are 3 entries, which the PDF array shows as the highest index, 2. The palette length
        // has to be a multiple of the component count, or the division drops the rest.
        const int m = kq_color_space_num_components(base);
        const auto size = static_cast<std::uint32_t>(palette.size());
        // The table is allocated from the same memory as the space and handed to it; nothing in
        // the fixture frees it separately.
        std::uint8_t* table = kq_alloc_string(env.mem(), size, "test palette");
        std::memcpy(table, palette.data(), size);
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_Indexed(&pcs, base, static_cast<int>(size) / m, table, size,
                                          env.mem()),
                  0);
        return keep(pcs);
    }
    // A Separation "Spot" over DeviceRGB going from white (tint 0) to red.
    kq_color_space* red_separation() {
        kq_color_space* pcs = nullptr;
        kq_color_space* alt = kq_cspace_new_DeviceRGB(env.mem());
        EXPECT_EQ(kq_cspace_new_Separation(&pcs, alt, env.mem()), 0);
        // Gives up the reference from the constructor; the Separation space keeps the alternate
        // alive from here on.
        rc_decrement_cs(alt, "test");
        if (!pcs) return nullptr;
        keep(pcs);
        // Number 0 is what pdfcs_spot_name turns into "Spot".
        pcs->params.separation.sep_name = 0;
        pcs->params.separation.sep_type = kq_separation_type_named;
        pcs->params.separation.get_colorname_string = pdfcs_spot_name;
        kq_function_ElIn_params_t p{};
        // One input and three outputs, so Domain needs one pair, Range three pairs, and C0 and C1
        // three values each. The outputs must match the components of the alternate space, here
        // DeviceRGB.
        p.m = 1;
        p.n = 3;
        p.Domain = float_array({0, 1});
        p.Range = float_array({0, 1, 0, 1, 0, 1});
        p.C0 = float_array({1, 1, 1});
        p.C1 = float_array({1, 0, 0});
        // Exponent 1 makes the function linear between C0 and C1: tint 0.5 gives 1 + 0.5 * (1 - 1)
        // = 1 for red and 1 + 0.5 * (0 - 1) = 0.5 for green and blue.
        p.N = 1;
        kq_function_t* fn = nullptr;
        EXPECT_EQ(kq_function_ElIn_init(&fn, &p, env.mem()), 0);
        // Recorded before it is attached, so TearDown frees it even if attaching fails.
        if (fn) functions.push_back(fn);
        EXPECT_EQ(kq_cspace_set_sepr_function(pcs, fn), 0);
        return pcs;
    }
    // Copies the values to allocated memory because an initializer list is gone after the full
    // expression, while the function parameters have to last as long as the function.
    const float* float_array(std::initializer_list<float> v) {
        auto* p = static_cast<float*>(kq_alloc_byte_array(
            env.mem(), static_cast<std::uint32_t>(v.size()), sizeof(float), "test floats"));
        std::memcpy(p, v.begin(), v.size() * sizeof(float));
        return p;
    }
    // The value as the content stream would carry it.
    std::string written(const cos_value_t& v) {
        // The device writes through pdev->output_stream, so it is pointed at a local buffer for
        // one call and then put back. The check in between is an EXPECT, which lets control reach
        // the restoring line even when the write fails. The buffer holds 512 bytes, ample for a
        // name or a reference.
        stream* save = pdev->output_stream;
        std::uint8_t buf[512];
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, buf, sizeof buf);
        pdev->output_stream = &s;
        EXPECT_EQ(cos_value_write(&v, pdev), 0);
        pdev->output_stream = save;
        return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(stell(&s)));
    }
    // Calls the function under test without asking for converted ranges and without a resource
    // name, the form most tests need.
    int named(const kq_color_space* pcs, cos_value_t* v,
              const pdf_color_space_names_t* names = &pdf_color_space_names, bool by_name = false) {
        return pdf_color_space_named(pdev, v, nullptr, pcs, names, by_name, nullptr, 0);
    }
    // The object number of an object value.
    static std::int64_t number_of(const cos_value_t& v) {
        // Gives -1 for a value that is not object-backed, such as the bare name "/DeviceRGB", so a
        // check for a number above 0 also proves that an object was made.
        return v.kind == COS_VALUE_OBJECT || v.kind == COS_VALUE_RESOURCE
                   ? v.contents.object->object_number
                   : -1;
    }
    int resources_of_type(int t) {
        int n = 0;
        // The resources of a type are spread over several chains, so each chain has to be walked
        // to get the total.
        for (pdf_resource_t* head : pdev->resources[t])
            for (pdf_resource_t* p = head; p; p = p->next) ++n;
        return n;
    }

    std::string file;
    std::vector<kq_color_space*> spaces;
    std::vector<kq_function_t*> functions;
    kq_state* pgs = nullptr;
};

// Device spaces and ICC spaces with the default profiles are bare names in
// either notation and make no resource.
TEST_F(PdfColorSpace, DeviceSpacesAreBareNamesInBothNotations) {
    open_plain();
    pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 0, 0), 0);
    // Installed: the ICC type carrying the default RGB profile.
    const kq_color_space* icc_rgb = pgs->color[0].color_space;
    ASSERT_EQ(kq_color_space_get_index(icc_rgb), kq_color_space_index_ICC);
    struct pdfcs_name_case {
        const kq_color_space* space;
        const char* full;
        const char* short_name;
    };
    const pdfcs_name_case cases[] = {
        {keep(kq_cspace_new_DeviceGray(env.mem())), "/DeviceGray", "/G"},
        {rgb(), "/DeviceRGB", "/RGB"},
        {keep(kq_cspace_new_DeviceCMYK(env.mem())), "/DeviceCMYK", "/CMYK"},
        {icc_rgb, "/DeviceRGB", "/RGB"},
    };
    for (const pdfcs_name_case& c : cases) {
        cos_value_t v;
        ASSERT_EQ(named(c.space, &v), 0) << c.full;
        EXPECT_EQ(written(v), c.full);
        ASSERT_EQ(named(c.space, &v, &pdf_color_space_names_short), 0) << c.full;
        EXPECT_EQ(written(v), c.short_name);
    }
    // Four spaces in two notations were asked for, and none may have left a resource behind.
    EXPECT_EQ(resources_of_type(rt_color_space), 0);
    // Under the Gray strategy an RGB Indexed space is refused.
    pdev->params.ColorConversionStrategy = ccs_Gray;
    cos_value_t v;
    // The refusal must also leave no half-made resource, which the count after it checks.
    EXPECT_EQ(named(indexed(rgb(), {0, 0, 0, 255, 0, 0}), &v), kq_error_rangecheck);
    EXPECT_EQ(resources_of_type(rt_color_space), 0);
}

// Two space records with the same content share one resource and one
// object; the same record is found again by its id.
TEST_F(PdfColorSpace, EqualSpacesShareOneObject) {
    open_plain();
    const std::vector<std::uint8_t> pal = {0, 0, 0, 255, 0, 0, 0, 0, 255};
    kq_color_space* a = indexed(rgb(), pal);
    kq_color_space* b = indexed(rgb(), pal);
    // With different ids the second space cannot be found by id, so the shared object below proves
    // the comparison by serialised bytes.
    ASSERT_NE(a->id, b->id);
    cos_value_t va, vb, va2;
    ASSERT_EQ(named(a, &va), 0);
    ASSERT_EQ(named(b, &vb), 0);
    // The same record again, now by name: the value is the same object as va but is written "/R12"
    // where va is written "12 0 R".
    ASSERT_EQ(named(a, &va2, &pdf_color_space_names, true), 0);
    EXPECT_GT(number_of(va), 0);
    EXPECT_EQ(number_of(va), number_of(vb));
    EXPECT_EQ(written(va), std::to_string(number_of(va)) + " 0 R");
    EXPECT_EQ(written(va2), "/R" + std::to_string(number_of(va)));
    EXPECT_EQ(resources_of_type(rt_color_space), 1);
    // A different palette is another object.
    cos_value_t vc;
    ASSERT_EQ(named(indexed(rgb(), {0, 0, 0, 0, 255, 0}), &vc), 0);
    EXPECT_NE(number_of(vc), number_of(va));
    // Read now because finished() closes the device, after which the object behind va must not be
    // touched.
    const std::int64_t n = number_of(va);
    const std::string pdf = finished();
    // Nine palette bytes over three components are entries 0 to 2, hence the 2. Bytes 0 and 255
    // are not printable and appear as octal \000 and \377.
    EXPECT_EQ(pdfcs_object(pdf, n), "[/Indexed /DeviceRGB 2 (\\000\\000\\000\\377\\000\\000\\000\\000\\377)]");
}

// The lookup string: gray RGB palettes are reduced to one byte an entry
// over DeviceGray, and bytes are escaped as PostScript strings.
TEST_F(PdfColorSpace, IndexedLookupStrings) {
    open_plain();
    struct pdfcs_indexed_case {
        const char* what;
        bool over_gray;
        std::vector<std::uint8_t> palette;
        const char* array;
    };
    // Traced: the gray palette 0, 40, 65 keeps one byte an entry, where 40 is "(" and needs a
    // backslash and 65 is a plain "A". In the second case 200 becomes octal \310 (3 * 64 + 8), and
    // six entries give the highest index 5. In the third the last byte 8 differs from its two
    // neighbours, so all six bytes stay, 8 written as \b.
    const pdfcs_indexed_case cases[] = {
        {"gray RGB palette", false, {0, 0, 0, 40, 40, 40, 65, 65, 65},
         "[/Indexed /DeviceGray 2 (\\000\\(A)]"},
        {"escapes over gray", true, {'(', ')', '\\', 200, '\n', 'z'},
         "[/Indexed /DeviceGray 5 (\\(\\)\\\\\\310\\nz)]"},
        {"one non-gray entry keeps RGB", false, {7, 7, 7, 7, 7, 8},
         "[/Indexed /DeviceRGB 1 (\\007\\007\\007\\007\\007\\b)]"},
    };
    // The numbers are collected while the device is open and the bodies compared after it is
    // closed, when the objects are in the file.
    std::vector<std::int64_t> nums;
    for (const pdfcs_indexed_case& c : cases) {
        kq_color_space* base = c.over_gray ? keep(kq_cspace_new_DeviceGray(env.mem())) : rgb();
        cos_value_t v;
        ASSERT_EQ(named(indexed(base, c.palette), &v), 0) << c.what;
        nums.push_back(number_of(v));
    }
    const std::string pdf = finished();
    for (std::size_t i = 0; i < nums.size(); ++i)
        EXPECT_EQ(pdfcs_object(pdf, nums[i]), cases[i].array) << cases[i].what;
}

// 256 entries are the most an Indexed space may have in the output; below
// 1.3 one over a Separation base is refused, over a device base it is not.
TEST_F(PdfColorSpace, IndexedLimits) {
    open_plain();
    cos_value_t v;
    // One byte an entry over DeviceGray, so the vector length is the entry count: 256 entries use
    // the indices 0 to 255, and the 257th on the next line is one too many.
    EXPECT_EQ(named(indexed(keep(kq_cspace_new_DeviceGray(env.mem())), std::vector<std::uint8_t>(256, 9)), &v), 0);
    EXPECT_EQ(named(indexed(keep(kq_cspace_new_DeviceGray(env.mem())), std::vector<std::uint8_t>(257, 9)), &v),
              kq_error_rangecheck);
    pdev->CompatibilityLevel = 1.2;
    EXPECT_EQ(named(indexed(rgb(), {1, 2, 3, 4, 5, 6}), &v), 0);
    kq_color_space* sep = red_separation();
    // The base has one component, so the two bytes are two entries, tint 0 and tint 1.
    EXPECT_EQ(named(indexed(sep, {0, 255}), &v), kq_error_rangecheck);
    // The file has to be complete before qpdf reads it. No graphics state was made in this test,
    // so the device is closed directly.
    EXPECT_GE(close_device(), 0);
    // The external check is left out where the tool is not installed; the checks above count
    // either way.
    if (pdft_have("qpdf")) {
        const auto [status, out] = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(status, 0) << out;
    }
}

// Separation over DeviceRGB: as it is normally; under PDF/X over DeviceCMYK
// with a FunctionType 2 from the tint transform's values at 0 and 1.
TEST_F(PdfColorSpace, SeparationAlternateUnderPdfx) {
    open_plain();
    kq_color_space* sep = red_separation();
    cos_value_t v;
    ASSERT_EQ(named(sep, &v), 0);
    const std::int64_t plain = number_of(v);
    float cmyk[4];
    const float red[3] = {1, 0, 0};
    pdf_SepRGB_ConvertToCMYK(red, cmyk);
    // Exact comparison works because these values have exact float forms.
    EXPECT_EQ(std::vector<float>(cmyk, cmyk + 4), (std::vector<float>{0, 1, 1, 0}));
    const float dark[4] = {0.5f, 0.25f, 0, 0.75f};
    float rgb_out[3];
    pdf_SepCMYK_ConvertToRGB(dark, rgb_out);
    // The expected values fit 1 - min(1, component + black): 0.5 + 0.75 and 0.25 + 0.75 reach 1
    // and give 0, while 0 + 0.75 leaves 0.25.
    EXPECT_EQ(std::vector<float>(rgb_out, rgb_out + 3), (std::vector<float>{0, 0, 0.25f}));
    pdev->PDFX = 1;
    kq_color_space* sep2 = red_separation();   // another id, the same bytes
    // Found by its content: the PDF/X form needs a space not seen before,
    // so the PDF/X device uses a fresh document.
    ASSERT_EQ(named(sep2, &v), 0);
    EXPECT_EQ(number_of(v), plain);
    // The first document is read into the string here, before open_plain below writes to the same
    // path again.
    std::string pdf = finished();
    EXPECT_NE(pdfcs_object(pdf, plain).find("[/Separation /Spot /DeviceRGB "), std::string::npos)
        << pdfcs_object(pdf, plain);

    open_plain([](kx_device_pdf* d) { d->PDFX = 1; });
    ASSERT_EQ(named(red_separation(), &v), 0);
    const std::int64_t x = number_of(v);
    pdf = finished();
    const std::string arr = pdfcs_object(pdf, x);
    // rfind with position 0 looks at the start of the string only, so it is a test for a prefix.
    ASSERT_EQ(arr.rfind("[/Separation /Spot /DeviceCMYK ", 0), 0u) << arr;
    // The text after the prefix is a reference such as "14 0 R"; stoll stops at the first blank
    // and returns the object number of the tint function.
    const std::int64_t fn = std::stoll(arr.substr(std::strlen("[/Separation /Spot /DeviceCMYK ")));
    const std::string fdict = pdfcs_object(pdf, fn);
    EXPECT_NE(fdict.find("/FunctionType 2"), std::string::npos) << fdict;
    // The ends of the original function converted to CMYK: tint 0 is white, 0 0 0 0, and tint 1 is
    // red, 0 1 1 0.
    EXPECT_NE(fdict.find("/C0[0 0 0 0]"), std::string::npos) << fdict;
    EXPECT_NE(fdict.find("/C1[0 1 1 0]"), std::string::npos) << fdict;
    EXPECT_NE(fdict.find("/N 1"), std::string::npos) << fdict;
}

// A CIEBasedA space decoding x^2.2 is CalGray with the exponent found from
// the samples; a zero BlackPoint is left out.
TEST_F(PdfColorSpace, CieBasedAIsCalGray) {
    open_plain();
    kq_color_space* pcs = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEA(&pcs, nullptr, env.mem()), 0);
    keep(pcs);
    kq_cie_a* a = kq_cie_a_params(pcs);
    a->DecodeA.proc = pdfcs_gamma22;
    a->common.WhitePoint = kq_vector3{0.9505f, 1, 1.089f};
    // The caches are filled by sampling the decoding procedure, so this has to follow the
    // assignments above. Both the exponent check below and the choice of CalGray work from the
    // samples, not from the procedure.
    ASSERT_EQ(kx_cie_load_caches(pcs), 0);
    float g = 0;
    ASSERT_TRUE(cie_vector_cache_is_exponential(&a->caches.DecodeA, &g));
    EXPECT_NEAR(g, 2.2, 0.01);
    cos_value_t v;
    ASSERT_EQ(named(pcs, &v), 0);
    const std::int64_t n = number_of(v);
    // A space whose decoding is not a power goes to an ICC-based space.
    kq_color_space* other = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEA(&other, nullptr, env.mem()), 0);
    keep(other);
    // This curve is 1 at input 0, and a power has to start at 0, so the sample check rejects it.
    kq_cie_a_params(other)->DecodeA.proc = [](float x, const kq_cie_a*) { return 1 - x; };
    ASSERT_EQ(kx_cie_load_caches(other), 0);
    ASSERT_EQ(named(other, &v), 0);
    const std::int64_t nother = number_of(v);
    const std::string pdf = finished();
    EXPECT_EQ(pdfcs_object(pdf, nother).rfind("[/ICCBased ", 0), 0u);
    const std::string arr = pdfcs_object(pdf, n);
    EXPECT_EQ(arr.rfind("[/CalGray <<", 0), 0u) << arr;
    const std::size_t at = arr.find("/Gamma ");
    ASSERT_NE(at, std::string::npos) << arr;
    // The 7 skips "/Gamma " with its blank. The exponent comes from samples, so it is compared
    // with a tolerance.
    EXPECT_NEAR(std::stod(arr.substr(at + 7)), 2.2, 0.01);
    EXPECT_NE(arr.find("/WhitePoint[0.9505 1 1.089]"), std::string::npos) << arr;
    EXPECT_EQ(arr.find("/BlackPoint"), std::string::npos) << arr;
}

float pdfcs_gamma18(float v, const kq_cie_abc*) { return std::pow(v, 1.8f); }
float pdfcs_lab_l(float v, const kq_cie_abc*) { return (v + 16) / 116; }
float pdfcs_lab_a(float v, const kq_cie_abc*) { return v / 500; }
float pdfcs_lab_b(float v, const kq_cie_abc*) { return v / 200; }
// The inverse of the CIE L*a*b* curve: a cube above 6/29 and a straight line below. The two meet
// at 6/29, where both give 216/24389, about 0.00886.
float pdfcs_lab_f(float t) { return t >= 6.0f / 29 ? t * t * t : (t - 4.0f / 29) * 108 / 841; }
// At full lightness with a and b at 0 the argument is 1, so the three functions return exactly the
// white point 0.9505, 1, 1.089 set in the space below.
float pdfcs_lab_x(float v, const kq_cie_common*) { return pdfcs_lab_f(v) * 0.9505f; }
float pdfcs_lab_y(float v, const kq_cie_common*) { return pdfcs_lab_f(v); }
float pdfcs_lab_z(float v, const kq_cie_common*) { return pdfcs_lab_f(v) * 1.089f; }

// CIEBasedABC: power curves and one matrix give CalRGB; the L*a*b*
// definition gives Lab with the a and b ranges.
TEST_F(PdfColorSpace, CieBasedAbcIsCalRgbOrLab) {
    open_plain();
    kq_color_space* cal = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEABC(&cal, nullptr, env.mem()), 0);
    keep(cal);
    kq_cie_abc* p = kq_cie_abc_params(cal);
    p->DecodeABC.procs[0] = p->DecodeABC.procs[1] = p->DecodeABC.procs[2] = pdfcs_gamma18;
    // The columns are given one after another, and /Matrix in the file lists the nine numbers in
    // the same order.
    p->MatrixABC = kq_matrix3{{0.4f, 0.2f, 0.02f}, {0.35f, 0.7f, 0.1f}, {0.2f, 0.1f, 0.95f}, 0};
    p->common.WhitePoint = kq_vector3{0.9505f, 1, 1.089f};
    // Not all zero, so unlike in the CalGray test the /BlackPoint entry has to appear.
    p->common.BlackPoint = kq_vector3{0.01f, 0.01f, 0.01f};
    ASSERT_EQ(kx_cie_load_caches(cal), 0);
    cos_value_t v;
    ASSERT_EQ(named(cal, &v), 0);
    const std::int64_t ncal = number_of(v);

    // The L*a*b* definition, or (wrong_b) one whose b decoding is another.
    const auto lab_space = [&](bool wrong_b) {
        // Builds a fresh space on each call. With wrong_b the third component is divided by 500
        // instead of 200 while ranges, matrix and white point stay the same, so the decoding alone
        // decides whether the space is recognised as Lab.
        kq_color_space* lab = nullptr;
        EXPECT_EQ(kq_cspace_build_CIEABC(&lab, nullptr, env.mem()), 0);
        keep(lab);
        kq_cie_abc* l = kq_cie_abc_params(lab);
        l->RangeABC = kq_range3{{{0, 100}, {-128, 127}, {-128, 127}}};
        l->DecodeABC.procs[0] = pdfcs_lab_l;
        l->DecodeABC.procs[1] = pdfcs_lab_a;
        l->DecodeABC.procs[2] = wrong_b ? pdfcs_lab_a : pdfcs_lab_b;
        // By columns, the decoded lightness goes into all three sums, a is added to the first and
        // b subtracted from the third: (l + a, l, l - b), the arguments that the three DecodeLMN
        // curves expect.
        l->MatrixABC = kq_matrix3{{1, 1, 1}, {1, 0, 0}, {0, 0, -1}, 0};
        l->common.DecodeLMN.procs[0] = pdfcs_lab_x;
        l->common.DecodeLMN.procs[1] = pdfcs_lab_y;
        l->common.DecodeLMN.procs[2] = pdfcs_lab_z;
        l->common.WhitePoint = kq_vector3{0.9505f, 1, 1.089f};
        EXPECT_EQ(kx_cie_load_caches(lab), 0);
        return lab;
    };
    ASSERT_EQ(named(lab_space(false), &v), 0);
    const std::int64_t nlab = number_of(v);
    // Neither CalRGB nor Lab: an ICC-based space.
    ASSERT_EQ(named(lab_space(true), &v), 0);
    const std::int64_t nicc = number_of(v);

    const std::string pdf = finished();
    EXPECT_EQ(pdfcs_object(pdf, nicc).rfind("[/ICCBased ", 0), 0u);
    const std::string c = pdfcs_object(pdf, ncal);
    EXPECT_EQ(c.rfind("[/CalRGB <<", 0), 0u) << c;
    EXPECT_NE(c.find("/Gamma[1.8 1.8 1.8]"), std::string::npos) << c;
    EXPECT_NE(c.find("/Matrix[0.4 0.2 0.02 0.35 0.7 0.1 0.2 0.1 0.95]"), std::string::npos) << c;
    EXPECT_NE(c.find("/BlackPoint[0.01 0.01 0.01]"), std::string::npos) << c;
    const std::string b = pdfcs_object(pdf, nlab);
    EXPECT_EQ(b.rfind("[/Lab <<", 0), 0u) << b;
    // The range of a and b only; the 0 to 100 of the lightness is not part of the entry.
    EXPECT_NE(b.find("/Range[-128 127 -128 127]"), std::string::npos) << b;
    EXPECT_NE(b.find("/WhitePoint[0.9505 1 1.089]"), std::string::npos) << b;
}

// DeviceN: names, alternate, tint transform and the /Colorants attributes
// (shared between equal spaces); refused below 1.3 and when not preserved.
TEST_F(PdfColorSpace, DeviceNWithColorants) {
    open_plain();
    kq_color_space* cmyk = kq_cspace_new_DeviceCMYK(env.mem());
    kq_color_space* pcs = nullptr;
    ASSERT_EQ(kq_cspace_new_DeviceN(&pcs, 1, cmyk, env.mem()), 0);
    // The DeviceN space keeps its alternate alive, so the constructor's reference is given back.
    rc_decrement_cs(cmyk, "test");
    keep(pcs);
    pcs->params.device_n.names[0] = 1;   // "Gold"
    pcs->params.device_n.get_colorname_string = pdfcs_spot_name;
    kq_function_ElIn_params_t fp{};
    fp.m = 1;
    // Four outputs to match the DeviceCMYK alternate; full tint gives 0, 0.2, 1, 0.
    fp.n = 4;
    fp.Domain = float_array({0, 1});
    fp.C0 = float_array({0, 0, 0, 0});
    fp.C1 = float_array({0, 0.2f, 1, 0});
    fp.N = 1;
    kq_function_t* fn = nullptr;
    ASSERT_EQ(kq_function_ElIn_init(&fn, &fp, env.mem()), 0);
    functions.push_back(fn);
    ASSERT_EQ(kq_cspace_set_devn_function(pcs, fn), 0);
    auto* attr = kq_alloc_struct_object<kq_device_n_attributes>(env.mem(), &st_device_n_attributes,
                                                                "test attributes");
    ASSERT_NE(attr, nullptr);
    // Clears the links and fields not set below. It must come before rc_init, or it would wipe the
    // reference count.
    std::memset(static_cast<void*>(attr), 0, sizeof *attr);
    rc_init(attr, env.mem(), 1);
    // Number 1 is "Gold", the key under /Colorants. The space under that key carries its own name,
    // "Spot", so the two can be told apart in the output.
    attr->colorant_name = 1;
    // The fixture's list already owns one reference to this space; the increment below adds a
    // second for the attributes, so each can let go on its own.
    attr->cspace = red_separation();   // any space: a Separation named "Spot"
    rc_increment_cs(attr->cspace);
    // The attributes' single reference passes to the space here, which is why the test does not
    // release them.
    pcs->params.device_n.colorants = attr;

    cos_value_t v;
    // The refusals come before the success: once the space has a resource, a later request could
    // find that one instead of reaching the checks.
    pdev->PreserveDeviceN = 0;
    EXPECT_EQ(named(pcs, &v), kq_error_rangecheck);
    pdev->PreserveDeviceN = 1;
    pdev->CompatibilityLevel = 1.2;
    EXPECT_EQ(named(pcs, &v), kq_error_rangecheck);
    pdev->CompatibilityLevel = 1.4;
    ASSERT_EQ(named(pcs, &v), 0);
    const std::int64_t n = number_of(v);
    const std::string pdf = finished();
    const std::string arr = pdfcs_object(pdf, n);
    ASSERT_EQ(arr.rfind("[/DeviceN [/Gold] /DeviceCMYK ", 0), 0u) << arr;
    // The attributes are the last element, so the array ends in a reference such as "15 0 R]". The
    // first search finds the blank after 15 and the second the blank before it, which leaves the
    // number for stoll.
    const std::size_t last = arr.rfind(" 0 R]");
    ASSERT_NE(last, std::string::npos) << arr;
    const std::size_t at = arr.rfind(' ', last - 1);
    const std::string attrs = pdfcs_object(pdf, std::stoll(arr.substr(at + 1)));
    const std::string head = "<</Colorants<</Gold ";
    ASSERT_EQ(attrs.rfind(head, 0), 0u) << attrs;
    const std::string sep = pdfcs_object(pdf, std::stoll(attrs.substr(head.size())));
    EXPECT_EQ(sep.rfind("[/Separation /Spot /DeviceRGB ", 0), 0u) << sep;
    if (pdft_have("qpdf")) {
        const auto [status, out] = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(status, 0) << out;
    }
}

// A tight viewer memory frees every resource object at a page's end, chain
// by chain: arrays that refer to other colour spaces (Indexed over a
// Separation) hold them by number only, so the order does not matter.
TEST_F(PdfColorSpace, ResourcesFreedAtPageEndInAnyOrder) {
    open_plain([](kx_device_pdf* d) { d->MaxViewerMemorySize = 1000; });
    std::vector<std::int64_t> nums;
    for (int i = 0; i < 6; ++i) {
        cos_value_t v;
        // The second tint byte runs 0, 40, ... 200, so the six palettes differ and six Indexed
        // arrays are made, while the Separations beneath them have equal content.
        ASSERT_EQ(named(indexed(red_separation(), {0, static_cast<std::uint8_t>(40 * i)}), &v), 0);
        // Only the number is kept: the objects behind the values may be freed when the page ends.
        nums.push_back(number_of(v));
    }
    // Ending the page triggers the freeing; the arrays must still be found complete in the
    // finished file below.
    ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    const std::string pdf = finished();
    for (const std::int64_t n : nums)
        EXPECT_EQ(pdfcs_object(pdf, n).rfind("[/Indexed ", 0), 0u) << pdfcs_object(pdf, n);
}

// Works on plain numbers and needs no device. The curve samples are given at the fixed inputs
// 170/511 and 341/511, between the ends 0 and 1.
TEST(PdfColorSpaceCie, ExponentialSamples) {
    float p = 0;
    const auto at = [](double x, double e) { return static_cast<float>(std::pow(x, e)); };
    EXPECT_TRUE(cie_values_are_exponential(0, at(170.0 / 511, 1.8), at(341.0 / 511, 1.8), 1, &p));
    EXPECT_NEAR(p, 1.8, 1e-4);
    EXPECT_FALSE(cie_values_are_exponential(0.01f, 0.3f, 0.6f, 1, &p));   // not through 0
    EXPECT_FALSE(cie_values_are_exponential(0, 0, 0.6f, 1, &p));          // flat at the start
    EXPECT_FALSE(cie_values_are_exponential(0, -0.3f, 0.6f, 1, &p));      // signs differ
    // Each sample alone implies a power, log(sample) / log(input): 0.3 at 170/511 gives about 1.09
    // and 0.9 at 341/511 about 0.26, so no one exponent fits both.
    EXPECT_FALSE(cie_values_are_exponential(0, 0.3f, 0.9f, 1, &p));       // not one power
    const kq_range ok[2] = {{0, 1}, {0, 1}};
    const kq_range wide[2] = {{0, 1}, {0, 2}};
    EXPECT_TRUE(cie_ranges_are_0_1(ok, 2));
    EXPECT_FALSE(cie_ranges_are_0_1(wide, 2));
    // With a count of 0 no range is looked at, and the answer is true even though the second range
    // is too wide.
    EXPECT_TRUE(cie_ranges_are_0_1(wide, 0));
}

// An ICC space with a profile that is not a default one: below 1.3
// include_color_space writes nothing; at 1.4 the profile is a stream.
TEST_F(PdfColorSpace, IccSpacesAndIncludeColorSpace) {
    open_plain([](kx_device_pdf* d) { d->CompatibilityLevel = 1.2; });
    kqicc_profile* profile = kqicc_get_profile_handle_file("srgb.icc", 8, env.mem());
    ASSERT_NE(profile, nullptr);
    kq_color_space* icc = nullptr;
    ASSERT_EQ(kq_cspace_build_ICC(&icc, nullptr, env.mem()), 0);
    keep(icc);
    ASSERT_EQ(kqicc_set_kqcs_profile(icc, profile, env.mem()), 0);
    // Object numbers come from next_id, so an unchanged value after the call shows that not even a
    // number was taken.
    const std::int64_t next = pdev->next_id;
    const auto* name = reinterpret_cast<const std::uint8_t*>("CS0");
    // The call reports success though it writes nothing.
    EXPECT_EQ(pdev->procs.include_color_space(pdev, icc, name, 3), 0);
    EXPECT_EQ(pdev->next_id, next);
    EXPECT_EQ(resources_of_type(rt_color_space), 0);
    // Without a resource name below 1.3: the device space of its components.
    cos_value_t v;
    ASSERT_EQ(named(icc, &v), 0);
    EXPECT_EQ(written(v), "/DeviceRGB");
    // The space and its profile are not tied to this document and are used again in the next one.
    EXPECT_GE(close_device(), 0);

    open_plain();
    EXPECT_EQ(pdev->procs.include_color_space(pdev, icc, name, 3), 0);
    ASSERT_EQ(resources_of_type(rt_color_space), 1);
    pdf_resource_t* pres = nullptr;
    // Resources sit in several chains, most of them empty here; as there is exactly one resource,
    // the one non-empty chain starts with it.
    for (pdf_resource_t* head : pdev->resources[rt_color_space])
        if (head) pres = head;
    EXPECT_STREQ(pres->rname, "CS0");
    const std::int64_t n = pres->object->object_number;
    const std::string pdf = finished();
    const std::string arr = pdfcs_object(pdf, n);
    ASSERT_EQ(arr.rfind("[/ICCBased ", 0), 0u) << arr;
    // The prefix "[/ICCBased " is 11 characters long; what follows is the reference to the profile
    // stream.
    const std::int64_t sn = std::stoll(arr.substr(11));
    const std::string stm = pdfcs_object(pdf, sn);
    EXPECT_NE(stm.find("/N 3"), std::string::npos) << stm.substr(0, 80);
    // The file signature that the header of an ICC profile carries. It can be found as text
    // because the stream is not compressed.
    EXPECT_NE(stm.find("acsp"), std::string::npos);
    if (pdft_have("qpdf")) {
        const auto [status, out] = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(status, 0) << out;
    }
}

// Covers two small helpers: the device space made for a component count, and the procedure sets an
// image in a space asks for.
TEST_F(PdfColorSpace, DeviceSpacesByCountAndProcedureSets) {
    open_plain();
    for (const int n : {1, 3, 4}) {
        kq_color_space* pcs = nullptr;
        ASSERT_EQ(pdf_cspace_init_Device(env.mem(), &pcs, n), 0);
        EXPECT_EQ(kq_color_space_num_components(pcs), n);
        rc_decrement_cs(pcs, "test");
    }
    kq_color_space* none = nullptr;
    // There is no device space of two components, so the count is refused.
    EXPECT_EQ(pdf_cspace_init_Device(env.mem(), &none, 2), kq_error_rangecheck);
    struct pdfcs_procset_case {
        kq_color_space* space;
        int bits;
    };
    // An Indexed space adds ImageI to what its base space needs, so gray and RGB bases give
    // different pairs.
    const pdfcs_procset_case cases[] = {
        {keep(kq_cspace_new_DeviceGray(env.mem())), ImageB},
        {rgb(), ImageC},
        {indexed(keep(kq_cspace_new_DeviceGray(env.mem())), {0, 255}), ImageI | ImageB},
        {indexed(rgb(), {0, 0, 0, 1, 2, 3}), ImageI | ImageC},
    };
    for (const pdfcs_procset_case& c : cases) {
        // The function only adds bits to the device's set, so it has to be cleared or the bits of
        // earlier cases would remain.
        pdev->procsets = 0;
        pdf_color_space_procsets(pdev, c.space);
        EXPECT_EQ(pdev->procsets, c.bits);
    }
}

// Pattern spaces: one resource per slot, its text written once.
TEST_F(PdfColorSpace, PatternSpacesOnePerSlot) {
    open_plain();
    cos_value_t a, b, c;
    ASSERT_EQ(pdf_cs_Pattern_colored(pdev, &a), 0);
    ASSERT_EQ(pdf_cs_Pattern_colored(pdev, &b), 0);
    ASSERT_EQ(pdf_cs_Pattern_uncolored(pdev, &c), 0);   // an RGB device: slot 3
    // Compares the object pointers: the second request has to return the very same object, not an
    // equal copy.
    EXPECT_EQ(a.contents.object, b.contents.object);
    EXPECT_NE(a.contents.object, c.contents.object);
    EXPECT_EQ(pdev->cs_Patterns[3]->object, c.contents.object);
    const std::int64_t na = number_of(a), nc = number_of(c);
    // The value is written as a resource name although no by_name was passed; the pattern
    // functions have no such argument.
    EXPECT_EQ(written(a), "/R" + std::to_string(na));
    const std::string pdf = finished();
    EXPECT_EQ(pdfcs_object(pdf, na), "[/Pattern]");
    EXPECT_EQ(pdfcs_object(pdf, nc), "[/Pattern /DeviceRGB]");
}

// Fills in an Indexed colour and in a Separation tint go through "cs" and
// "scn"; pdftoppm draws them in the expected colours.
TEST_F(PdfColorSpace, IndexedAndSeparationFillsDrawTheirColours) {
    if (!pdft_have("pdftoppm") || !pdft_have("qpdf")) GTEST_SKIP() << "pdftoppm or qpdf missing";
    open_plain();
    pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    // Fills a square of 100 points from (x, 100) to (x + 100, 200) in the current colour. A failed
    // ASSERT inside leaves only the lambda, so the test goes on with the failure recorded.
    const auto square = [&](double x) {
        ASSERT_EQ(kq_newpath(pgs), 0);
        ASSERT_EQ(kq_moveto(pgs, x, 100), 0);
        ASSERT_EQ(kq_lineto(pgs, x + 100, 100), 0);
        ASSERT_EQ(kq_lineto(pgs, x + 100, 200), 0);
        ASSERT_EQ(kq_lineto(pgs, x, 200), 0);
        ASSERT_EQ(kq_closepath(pgs), 0);
        ASSERT_EQ(kq_fill(pgs), 0);
    };
    kq_color_space* pal = indexed(rgb(), {0, 0, 0, 0, 128, 255, 255, 255, 0});
    ASSERT_EQ(kq_setcolorspace(pgs, pal), 0);
    kq_client_color cc{};
    // In an Indexed space the value is the entry number: entry 1 is bytes 3 to 5 of the palette,
    // 0, 128, 255.
    cc.paint.values[0] = 1;
    ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
    square(100);
    kq_color_space* sep = red_separation();
    ASSERT_EQ(kq_setcolorspace(pgs, sep), 0);
    cc.paint.values[0] = 0.5f;
    ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
    square(300);
    // Finishes the page, so both fills are in its content stream before the file is closed.
    ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    const std::string pdf = finished();
    // The operand of scn is the index or the tint as it was set, not a converted device colour.
    EXPECT_NE(pdf.find(" cs\n1 scn\n"), std::string::npos);
    EXPECT_NE(pdf.find(" cs\n0.5 scn\n"), std::string::npos);
    const auto [qs, qout] = pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(qs, 0) << qout;
    // 72 dpi: one pixel a point; y counts from the top of the 792-point page.
    const auto [ps, pout] = pdft_run("pdftoppm -r 72 -aa no -aaVector no '" + file + "' '" + dir + "/p'");
    ASSERT_EQ(ps, 0) << pout;
    const std::string ppm = pdft_slurp(dir + "/p-1.ppm");
    // Checks the size as well as the format: the offsets computed below hold for 612 pixels a row
    // and this exact header length.
    ASSERT_EQ(ppm.rfind("P6\n612 792\n255\n", 0), 0u);
    const std::size_t data = std::strlen("P6\n612 792\n255\n");
    const auto pixel = [&](int x, int y) {
        const std::size_t at = data + (static_cast<std::size_t>(y) * 612 + x) * 3;
        // The cast to an unsigned byte is needed because char may be signed, which would turn 255
        // into -1.
        return std::vector<int>{static_cast<std::uint8_t>(ppm[at]),
                                static_cast<std::uint8_t>(ppm[at + 1]),
                                static_cast<std::uint8_t>(ppm[at + 2])};
    };
    // The centre of the first square is at (150, 150) in page points; row 792 - 150 = 642 is the
    // same place counted from the top.
    EXPECT_EQ(pixel(150, 792 - 150), (std::vector<int>{0, 128, 255}));
    const std::vector<int> half = pixel(350, 792 - 150);
    EXPECT_EQ(half[0], 255);
    // Half tint gives 0.5 * 255 = 127.5, which a renderer may round either way.
    EXPECT_NEAR(half[1], 128, 1);
    EXPECT_NEAR(half[2], 128, 1);
    // The gap between the squares, which end at 200 and start at 300, must stay white.
    EXPECT_EQ(pixel(250, 792 - 150), (std::vector<int>{255, 255, 255}));
}

}  // namespace
}  // namespace corvane
