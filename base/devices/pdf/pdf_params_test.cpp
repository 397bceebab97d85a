// Tests of the PDF writer's parameters and its standard security handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/param/c_param_list.h"
#include "base/stream/filter_md5.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// A list written by the test and then read by put_params.
struct pdfpar_list {
    kq_c_param_list list{};
    explicit pdfpar_list(kq_memory_t* mem) { kq_c_param_list_write(&list, mem); }
    ~pdfpar_list() { kq_c_param_list_release(&list); }
    pdfpar_list& b(const char* key, bool v) {
        param_write_bool(&list, key, &v);
        return *this;
    }
    pdfpar_list& i(const char* key, int v) {
        param_write_int(&list, key, &v);
        return *this;
    }
    pdfpar_list& f(const char* key, float v) {
        param_write_float(&list, key, &v);
        return *this;
    }
    pdfpar_list& s(const char* key, const char* v) {
        // The size leaves out the terminating zero, so "" gives a string of size 0: the key is
        // present with an empty value, which is how the tests say that there is no password.
        kq_param_string str{reinterpret_cast<const std::uint8_t*>(v),
                            static_cast<std::uint32_t>(std::strlen(v)), 0};
        param_write_string(&list, key, &str);
        return *this;
    }
    pdfpar_list& n(const char* key, const char* v) {
        kq_param_string str{reinterpret_cast<const std::uint8_t*>(v),
                            static_cast<std::uint32_t>(std::strlen(v)), 0};
        param_write_name(&list, key, &str);
        return *this;
    }
    // Turns the list from writing to reading, so the values have to be in it before this call. The
    // pointer returned belongs to this object, which must outlive its use.
    kq_param_list* read() {
        kq_c_param_list_read(&list);
        return &list;
    }
};

class PdfParams : public pdf_device_fixture {
protected:
    void TearDown() override {
        close_pdf();
        pdf_device_fixture::TearDown();
    }
    // Closes the device, dropping the colour profile the device keeps.
    int close_pdf() {
        // Clearing the pointer after dropping the reference keeps a second call from dropping it
        // again: some tests close the device themselves and TearDown then closes it once more.
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
        return close_device();
    }
    // A closed pdfwrite device of the test's own.
    kx_device_pdf* make_closed() {
        close_pdf();
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s",
                      path("p.pdf").c_str());
        pdev->clock = testing::pdft_fixed_clock;
        return pdev;
    }
    int put(pdfpar_list& l) { return kdev_pdf_put_params(pdev, l.read()); }
};

TEST_F(PdfParams, CompatibilityLevelIsRoundedToALevelAndForcedByPdfxAndPdfa) {
    struct pdfpar_level {
        float asked;
        bool pdfx, pdfa;
        double expect;
    };
    // 1.44 and 1.45 lie on the two sides of a rounding step; 2.0 and 0.9 lie beyond the ends of
    // the range and are held at 1.7 and 1.1. In the last two rows the flag outweighs the level
    // asked for: PDFX turns 1.7 into 1.3, PDFA turns 1.2 into 1.4.
    const pdfpar_level cases[] = {
        {1.44f, false, false, 1.4}, {1.45f, false, false, 1.5}, {2.0f, false, false, 1.7},
        {0.9f, false, false, 1.1},  {1.7f, true, false, 1.3},   {1.2f, false, true, 1.4},
    };
    for (const pdfpar_level& c : cases) {
        make_closed();
        pdfpar_list l(env.mem());
        l.f("CompatibilityLevel", c.asked).b("PDFX", c.pdfx).b("PDFA", c.pdfa);
        ASSERT_EQ(put(l), 0) << c.asked;
        EXPECT_DOUBLE_EQ(pdev->CompatibilityLevel, c.expect) << c.asked;
        if (c.pdfa) {
            EXPECT_EQ(pdev->HaveTransparency, 0);
        }
    }
    // PDFX together with PDFA is refused.
    make_closed();
    pdfpar_list l(env.mem());
    l.b("PDFX", true).b("PDFA", true);
    EXPECT_EQ(put(l), kq_error_rangecheck);
    EXPECT_EQ(pdev->PDFX, 0);
    EXPECT_EQ(pdev->PDFA, 0);
}

TEST_F(PdfParams, APutWithOneBadValueChangesNothing) {
    make_closed();
    pdfpar_list l(env.mem());
    // Three good values come together with a colour model name that is not known. The put is
    // refused as a whole, so the good ones must not reach the device either.
    l.i("PDFEndPage", 5).i("KeyLength", 128).s("DocumentUUID", "uuid").n("ProcessColorModel",
                                                                          "DeviceBogus");
    EXPECT_EQ(put(l), kq_error_rangecheck);
    EXPECT_EQ(pdev->PDFEndPage, -1);
    EXPECT_EQ(pdev->KeyLength, 0u);
    EXPECT_EQ(pdev->DocumentUUID.size, 0u);
    EXPECT_EQ(pdev->process_color_model, kq_pdfwrite_device.process_color_model);
    // The same values without the bad one are taken.
    pdfpar_list ok(env.mem());
    ok.i("PDFEndPage", 5).s("DocumentUUID", "uuid").n("ProcessColorModel", "DeviceGray");
    ASSERT_EQ(put(ok), 0);
    EXPECT_EQ(pdev->PDFEndPage, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pdev->DocumentUUID.data),
                          pdev->DocumentUUID.size),
              "uuid");
    EXPECT_EQ(pdev->color_info.num_components, 1);
}

TEST_F(PdfParams, FirstObjectNumberOnlyInRangeAndBeforeObjectsAreNumbered) {
    // Both numbers lie outside the accepted range, 0 below it and 0x7FFF0001 above it; the number
    // in force stays at its default of 1.
    for (int bad : {0, 0x7FFF0001}) {
        make_closed();
        pdfpar_list l(env.mem());
        l.i("FirstObjectNumber", bad);
        EXPECT_EQ(put(l), kq_error_rangecheck) << bad;
        EXPECT_EQ(pdev->FirstObjectNumber, 1) << bad;
    }
    close_pdf();
    open_device(path("f.pdf"));
    {
        // Only Catalog, Info and Pages are numbered: the ids are made afresh.
        pdfpar_list l(env.mem());
        l.i("FirstObjectNumber", 100);
        ASSERT_EQ(put(l), 0);
        // The three objects take 100, 101 and 102, which leaves 103 as the next id.
        EXPECT_EQ(pdev->next_id, 103);
    }
    // Opening the page contents puts more object numbers into use. A new first number would no
    // longer fit them, so the next put is refused and 100 stays.
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    pdfpar_list l(env.mem());
    l.i("FirstObjectNumber", 200);
    EXPECT_EQ(put(l), kq_error_rangecheck);
    EXPECT_EQ(pdev->FirstObjectNumber, 100);
    // The file has to be finished before qpdf reads it. Without qpdf on the machine the check of
    // the renumbered file is left out.
    ASSERT_EQ(close_pdf(), 0);
    if (pdft_have("qpdf")) {
        const auto check = pdft_run("qpdf --check '" + path("f.pdf") + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

TEST_F(PdfParams, AWidePageLowersTheResolution) {
    make_closed();
    pdev->MediaSize[0] = 2000;   // points: 20000 pixels at 720 dpi
    kx_device_set_resolution(pdev, 720, 720);
    ASSERT_EQ(pdev->width, 20000);
    pdfpar_list l(env.mem());
    // The list is empty: the width is checked even when the put sets no size or resolution.
    ASSERT_EQ(put(l), 0);
    // On a page of 2000 points, 14670 pixels come to 14670 * 72 / 2000, or about 528 dpi.
    EXPECT_NEAR(pdev->width, 14670, 1);
    EXPECT_LT(pdev->HWResolution[0], 720.0f);
}

TEST_F(PdfParams, PasswordsAreNeverReported) {
    make_closed();
    pdfpar_list l(env.mem());
    l.s("OwnerPassword", "owner-secret").s("UserPassword", "user-secret");
    ASSERT_EQ(put(l), 0);
    // The 12 characters of the password did arrive in the device, so the empty strings read back
    // below come from get_params and not from a failed put.
    EXPECT_EQ(pdev->OwnerPassword.size, 12u);
    kq_c_param_list out{};
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(kdev_pdf_get_params(pdev, &out), 0);
    kq_c_param_list_read(&out);
    kq_param_string got{};
    ASSERT_EQ(param_read_string(&out, "OwnerPassword", &got), 0);
    EXPECT_EQ(got.size, 0u);
    ASSERT_EQ(param_read_string(&out, "UserPassword", &got), 0);
    EXPECT_EQ(got.size, 0u);
    kq_c_param_list_release(&out);
}

TEST_F(PdfParams, DscPairsSetOrientationsAndBoxes) {
    make_closed();
    const char* items[] = {"Orientation",     "4",  "PageOrientation", "1",
                           "PageBoundingBox", "[1 2 300 400]", "ViewingOrientation",
                           "[0 1 -1 0]",      "EPSF"};
    std::vector<kq_param_string> strs;
    for (const char* p : items)
        strs.push_back({reinterpret_cast<const std::uint8_t*>(p),
                        static_cast<std::uint32_t>(std::strlen(p)), 1});
    kq_param_string_array a{strs.data(), static_cast<std::uint32_t>(strs.size()), 0};
    pdfpar_list l(env.mem());
    // The builder has no setter for string arrays, so this one is written directly into its list.
    // Keys and values alternate: nine strings make four pairs and one key without a value.
    param_write_string_array(&l.list, "DSC", &a);
    ASSERT_EQ(put(l), 0);
    EXPECT_EQ(pdev->doc_dsc_info.orientation, -1);   // "4" is no orientation
    EXPECT_EQ(pdev->page_dsc_info.orientation, 1);
    EXPECT_EQ(pdev->page_dsc_info.bounding_box[2], 300);
    EXPECT_GT(pdev->doc_dsc_info.viewing_orientation, 0);   // a quarter turn
    EXPECT_EQ(pdev->is_eps, 0);   // the odd last string is ignored
}

TEST_F(PdfParams, ObjectKeysFollowTheStandardHashOfKeyAndNumber) {
    make_closed();
    pdev->KeyLength = 40;
    const std::uint8_t doc_key[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(pdev->encryption_key, doc_key, 5);
    // MD5 of the key and 67 45 23 00 00, the first 10 bytes.
    const std::uint8_t input[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x67, 0x45, 0x23, 0x00, 0x00};
    std::uint8_t expect[16];
    kq_md5_state md5;
    kq_md5_init(&md5);
    kq_md5_append(&md5, input, 10);
    kq_md5_finish(&md5, expect);
    std::uint8_t key[16];
    // Of 0x1234567 the low three bytes are hashed, lowest first, as 67 45 23; the top byte 01 is
    // dropped. Two zero bytes follow. The object key is 5 bytes longer than the 5-byte document
    // key, hence 10.
    ASSERT_EQ(pdf_object_key(pdev, 0x1234567, key), 10);
    EXPECT_EQ(std::memcmp(key, expect, 10), 0);
    // 128-bit keys use the whole digest.
    pdev->KeyLength = 128;
    // 16 + 5 would be 21 bytes, more than an MD5 digest holds, so the length stops at 16.
    EXPECT_EQ(pdf_object_key(pdev, 1, key), 16);
    pdev->KeyLength = 0;
}

TEST_F(PdfParams, KeyLengthsAndRevisionsAreChecked) {
    struct pdfpar_sec {
        const char* owner;
        const char* user;
        int key_length, r;
        int permissions;
        bool ok;
        std::uint32_t v;
    };
    // The last two columns tell whether the open succeeds and which encryption_V it then sets; a
    // refused row leaves the latter at 0, unused. A key length or revision of 0 asks for the
    // default. The permissions -4 have the two lowest bits clear, while -1 has them set.
    const pdfpar_sec cases[] = {
        {"o", "", 56, 2, -4, false, 0},   // long key with revision 2
        {"o", "", 56, 3, -4, true, 2},
        {"o", "u", 0, 0, -4, true, 1},     // 40 bits, revision 2
        {"", "u", 0, 0, -4, false, 0},     // a user password alone
        {"", "", 128, 3, -4, false, 0},    // a key length without passwords
        {"o", "", 32, 2, -4, false, 0},    // below 40 bits
        {"o", "", 40, 2, -1, false, 0},    // permissions revision 2 cannot express
        {"o", "", 40, 4, -4, false, 0},    // unknown revision
        {"o", "", 132, 3, -4, false, 0},   // too long
    };
    int n = 0;
    for (const pdfpar_sec& c : cases) {
        make_closed();
        pdfpar_list l(env.mem());
        l.s("OwnerPassword", c.owner).s("UserPassword", c.user).i("KeyLength", c.key_length);
        l.i("EncryptionR", c.r).i("Permissions", c.permissions);
        // The put accepts even the rows that are refused later: the security values are judged
        // together when the device is opened.
        ASSERT_EQ(put(l), 0);
        pdev->output_file_name[0] = 0;
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s",
                      path(("s" + std::to_string(n++) + ".pdf").c_str()).c_str());
        const int code = kq_opendevice(pdev);
        if (c.ok) {
            EXPECT_GE(code, 0) << c.key_length << " R" << c.r;
            EXPECT_EQ(pdev->encryption_V, c.v);
            EXPECT_NE(pdev->encrypt_init, nullptr);
        } else {
            EXPECT_EQ(code, kq_error_rangecheck) << c.key_length << " R" << c.r;
        }
    }
}

// Every page object encrypted: qpdf and poppler must open the file with
// either password and see the page as drawn.
TEST_F(PdfParams, EncryptedFilesOpenWithEitherPassword) {
    if (!pdft_have("qpdf") || !pdft_have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm missing";
    struct pdfpar_enc {
        int key_length, r;
    };
    for (const pdfpar_enc& e : {pdfpar_enc{128, 3}, pdfpar_enc{40, 2}}) {
        const std::string file = path(("e" + std::to_string(e.key_length) + ".pdf").c_str());
        make_closed();
        pdfpar_list l(env.mem());
        l.s("OwnerPassword", "o").s("UserPassword", "u").i("KeyLength", e.key_length);
        l.i("EncryptionR", e.r);
        ASSERT_EQ(put(l), 0);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        ASSERT_GE(kq_opendevice(pdev), 0);
        // A red square at 72 dpi: (100, 100) to (200, 200) points from the
        // page's bottom left.
        ASSERT_EQ(kdev_pdf_fill_rectangle(pdev, 1000, 1000, 1000, 1000, 0xff0000), 0);
        // A form drawn twice (its stream is written inside a substream).
        pdf_resource_t* form = nullptr;
        ASSERT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &form, true, false), 0);
        stream_puts(pdev->output_stream, "0 0 1 rg 0 0 100 100 re f\n");
        ASSERT_EQ(cos_dict_put_c_strings(cos_stream_dict(form->object), "/Type", "/XObject"), 0);
        ASSERT_EQ(cos_dict_put_c_strings(cos_stream_dict(form->object), "/Subtype", "/Form"), 0);
        ASSERT_EQ(cos_dict_put_c_strings(cos_stream_dict(form->object), "/BBox", "[0 0 100 100]"), 0);
        ASSERT_EQ(pdf_exit_substream(pdev), 0);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        // The Do operator is written by hand, so the form also has to be marked by hand as used on
        // this page.
        form->where_used |= pdev->used_mask;
        // Ten units make a point, as for the red square: the form lands at (300, 300) points and
        // covers 10 by 10 points, well away from the red one.
        pprintld1(pdev->output_stream, "q 1 0 0 1 3000 3000 cm /R%ld Do Q\n",
                  static_cast<long>(pdf_resource_id(form)));
        ASSERT_EQ(close_pdf(), 0);
        const std::string pdf = pdft_slurp(file);
        EXPECT_EQ(pdf.find("0 0 1 rg"), std::string::npos) << "form stream in the clear";
        EXPECT_EQ(pdf.find("re f"), std::string::npos) << "page stream in the clear";
        EXPECT_NE(pdf.find("/Encrypt "), std::string::npos);
        // 4294967292 is 2^32 - 4: the permissions -4 written as an unsigned 32-bit number. This
        // list does not set Permissions, so -4 is the default.
        EXPECT_NE(pdf.find("/P 4294967292 "), std::string::npos);
        for (const char* pw : {"u", "o"}) {
            const auto check = pdft_run("qpdf --check --password=" + std::string(pw) + " '" + file + "'");
            EXPECT_EQ(check.first, 0) << pw << "\n" << check.second;
            EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
        }
        ASSERT_EQ(pdft_run("pdftoppm -r 72 -upw u '" + file + "' '" + dir + "/pg'").first, 0);
        const std::string ppm = pdft_slurp(dir + "/pg-1.ppm");
        ASSERT_GT(ppm.size(), 15u);
        // Count red and blue pixels of the 612 x 792 page.
        const std::size_t data = ppm.size() - 612u * 792u * 3u;
        int red = 0, blue = 0;
        for (std::size_t p = data; p + 2 < ppm.size(); p += 3) {
            // Plain char may be signed; without the cast a byte of 255 would read as -1 and fail
            // the test for more than 200.
            const auto r = static_cast<unsigned char>(ppm[p]), g = static_cast<unsigned char>(ppm[p + 1]),
                       b = static_cast<unsigned char>(ppm[p + 2]);
            if (r > 200 && g < 50 && b < 50) ++red;
            if (b > 200 && r < 50 && g < 50) ++blue;
        }
        // At 72 dpi a point is a pixel, so 100 * 100 red and 10 * 10 blue pixels are expected. The
        // margins allow for the edges: 400 is one pixel along the four sides of the red square.
        EXPECT_NEAR(red, 10000, 400) << e.key_length;
        EXPECT_NEAR(blue, 100, 30) << e.key_length;
        // Removed so that the next round cannot read this image in place of its own.
        std::remove((dir + "/pg-1.ppm").c_str());
    }
}

}  // namespace
}  // namespace corvane
