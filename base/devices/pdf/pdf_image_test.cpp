// Tests of the PDF writer's image enumerators: which images become PDF
// images and which go to the library's default, the encodings and the
// inline choice, planar rows interleaved, images cut short, and samples of
// every depth and space read back exactly by poppler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_image.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/image/image4.h"
#include "base/image/image_client.h"
#include "base/param/c_param_list.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/gstate.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

class PdfImageEnum : public pdf_device_fixture {
protected:
    void TearDown() override {
        finish();
        pdf_device_fixture::TearDown();
    }
    void open_page(const std::function<void(kx_device_pdf*)>& setup = {}) {
        finish();
        file = path("e.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            if (setup) setup(d);
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
        set_nonclient_dev_color(&black, 0);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }
    std::string finish() {
        for (kq_color_space* pcs : spaces) rc_decrement_cs(pcs, "test");
        spaces.clear();
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
        if (!pdev) return {};
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    kq_color_space* keep(kq_color_space* pcs) {
        spaces.push_back(pcs);
        return pcs;
    }
    kq_color_space* gray() { return keep(kq_cspace_new_DeviceGray(env.mem())); }
    kq_color_space* rgb() { return keep(kq_cspace_new_DeviceRGB(env.mem())); }
    kq_color_space* cmyk() { return keep(kq_cspace_new_DeviceCMYK(env.mem())); }
    kq_color_space* indexed(int entries) {
        const auto size = static_cast<std::uint32_t>(entries * 3);
        std::uint8_t* table = kq_alloc_string(env.mem(), size, "test palette");
        for (std::uint32_t i = 0; i < size; ++i) table[i] = static_cast<std::uint8_t>(i * 37 + 11);
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_Indexed(&pcs, rgb(), entries, table, size, env.mem()), 0);
        return keep(pcs);
    }
    // An image of w x h samples, one point a sample, its top left at
    // (x, y + h) points.
    kq_image1_t image(kq_color_space* pcs, int w, int h, int bpc, double x = 0, double y = 0) {
        kq_image1_t im;
        if (pcs) {
            kq_image_t_init(&im, pcs);
            const int n = kq_color_space_num_components(pcs);
            if (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed) {
                im.Decode[0] = 0;
                im.Decode[1] = static_cast<float>((1 << bpc) - 1);
            }
            (void)n;
        } else {
            kq_image_t_init_mask_adjust(&im, false, true);
        }
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = bpc;
        im.ImageMatrix = {1, 0, 0, -1, static_cast<float>(-x), static_cast<float>(y + h)};
        return im;
    }
    // Begins the image; the enumerator (the writer's or the default's).
    kx_image_enum_common_t* begin(const kq_image_common_t* pic, int* pcode = nullptr) {
        kx_image_enum_common_t* info = nullptr;
        const int code = kdev_pdf_begin_typed_image(pdev, pgs, nullptr, pic, nullptr, &black,
                                                    nullptr, env.mem(), &info);
        if (pcode) {
            *pcode = code;
        } else {
            EXPECT_EQ(code, 0);
        }
        return info;
    }
    static bool ours(const kx_image_enum_common_t* info) {
        return info && info->procedures == &pdf_image_enum_procs;
    }
    // Sends `rows` rows of chunky data and ends the image.
    void send(kx_image_enum_common_t* info, const std::vector<std::uint8_t>& data, int raster,
              int rows) {
        const std::uint8_t* planes[1] = {data.data()};
        EXPECT_GE(kx_image_data(info, planes, 0, static_cast<std::uint32_t>(raster), rows), 0);
        EXPECT_GE(kx_image_end(info, 1), 0);
    }
    std::size_t mark() { return output_so_far().size(); }
    std::string since(std::size_t from) { return output_so_far().substr(from); }

    std::string file;
    kq_state* pgs = nullptr;
    kx_device_color black;
    std::vector<kq_color_space*> spaces;
};

TEST_F(PdfImageEnum, ImagesChooseOneOrTwoEncodings) {
    struct pdfie_enc_case {
        const char* what;
        int w, h;
        bool auto_filter, indexed_average, indexed;
        int writers;   // binary writers in use after the begin
    };
    const pdfie_enc_case cases[] = {
        {"64 x 64: one", 64, 64, true, false, false, 1},
        {"65 x 64: two and the chooser", 65, 64, true, false, false, 3},
        {"65 x 64 without a lossy filter: the alternate is dropped", 65, 64, false, false, false, 1},
        {"Indexed 65 x 64: no lossy filter for Indexed, one", 65, 64, true, false, true, 1},
        {"Indexed 65 x 64, averaged: one", 65, 64, true, true, true, 1},
    };
    for (const pdfie_enc_case& c : cases) {
        open_page([&](kx_device_pdf* d) { d->MaxInlineImageSize = 0; });
        pdev->params.ColorImage.AutoFilter = c.auto_filter;
        if (c.indexed_average) pdev->params.ColorImage.DownsampleType = ds_Average;
        const kq_image1_t im = image(c.indexed ? indexed(16) : rgb(), c.w, c.h, 8);
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info)) << c.what;
        EXPECT_EQ(static_cast<pdf_image_enum*>(info)->writer.alt_writer_count, c.writers) << c.what;
        const int row = c.w * (c.indexed ? 1 : 3);
        std::vector<std::uint8_t> data(static_cast<std::size_t>(row) * c.h);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 7);
        send(info, data, row, c.h);
        const std::string pdf = finish();
        EXPECT_EQ(testing::pdft_slurp(file).find("/Subtype/Image") != std::string::npos, true) << c.what;
        if (pdft_have("qpdf")) {
            EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0) << c.what;
        }
    }
}

TEST_F(PdfImageEnum, InlineImagesAndTheImagesThatNeverAre) {
    open_page();
    // A 100 x 100 mask is 1300 bytes: inline below MaxInlineImageSize 4000.
    kq_image1_t mask = image(nullptr, 100, 100, 1);
    kx_image_enum_common_t* info = begin(&mask);
    ASSERT_TRUE(ours(info));
    std::size_t m = mark();
    send(info, std::vector<std::uint8_t>(1300, 0x5A), 13, 100);
    std::string out = since(m);
    EXPECT_NE(out.find("BI\n/IM true\n/W 100\n/H 100\n/BPC 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nEI Q\n"), std::string::npos);

    // ImageType 4 (a colour key) at 1.4: an XObject with a /Mask array.
    kq_image4_t keyed;
    kq_image4_t_init(&keyed, gray());
    keyed.Width = 4;
    keyed.Height = 2;
    keyed.BitsPerComponent = 8;
    keyed.ImageMatrix = {1, 0, 0, -1, 0, 2};
    keyed.color_key_is_range = 0;
    keyed.color_key[0] = 200;
    info = begin(&keyed);
    ASSERT_TRUE(ours(info));
    m = mark();
    send(info, std::vector<std::uint8_t>(8, 200), 4, 2);
    out = since(m);
    EXPECT_EQ(out.find("BI"), std::string::npos);
    EXPECT_NE(out.find(" Do\nQ\n"), std::string::npos);

    // A named image: an XObject with the named object's number.
    cos_dict_t* named = cos_dict_alloc(pdev, "test");
    named->object_number = pdf_obj_ref(pdev);
    ASSERT_EQ(cos_dict_put_c_strings(named, "/Name", "/Photo"), 0);
    ASSERT_EQ(cos_array_add_object(pdev->ni_stack, named), 0);
    kq_image1_t small = image(gray(), 2, 2, 8);
    info = begin(&small);
    ASSERT_TRUE(ours(info));
    m = mark();
    send(info, std::vector<std::uint8_t>(4, 9), 2, 2);
    out = since(m);
    EXPECT_NE(out.find("/R" + std::to_string(named->object_number) + " Do"), std::string::npos) << out;
    const long number = static_cast<long>(named->object_number);
    // The named object is now the image stream; the named-object
    // dictionary keeps it.
    ASSERT_EQ(cos_dict_put_c_key_object(pdev->global_named_objects, "{Photo}", named), 0);
    const std::string pdf = finish();
    const std::size_t at = pdf.find("\n" + std::to_string(number) + " 0 obj\n");
    ASSERT_NE(at, std::string::npos) << pdf;
    const std::string object = pdf.substr(at, pdf.find("endobj", at) - at);
    EXPECT_NE(object.find("/Name/Photo"), std::string::npos) << object;
    EXPECT_NE(object.find("/Subtype/Image"), std::string::npos) << object;
    EXPECT_NE(pdf.find("/Mask[200\n200]"), std::string::npos) << pdf;
}

TEST_F(PdfImageEnum, ANamedImageFreedByItsNameLeavesItsResourceWhole) {
    // The image stream a named image becomes is owned by the namespace, and
    // its resource record refers to it: a namespace popped, or the name
    // bound to another object, must not leave the record with freed memory
    // that the next image, the page's resources and the close all read.
    auto pdfmark = [&](std::vector<std::string> words) {
        return testing::pdft_pdfmark(pdev, env.mem(), std::move(words), "[1 0 0 1 0 0]");
    };
    struct ending {
        const char* what;
        std::vector<std::vector<std::string>> before, after;
    };
    const std::vector<ending> endings = {
        {"namespace popped", {{"NamespacePush"}}, {{"NamespacePop"}}},
        {"name bound to a form", {}, {{"/_objdef", "{img}", "/DataSource", "(q)", "PS"}}},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.what);
        open_page([](kx_device_pdf* d) { d->MaxInlineImageSize = 0; });   // XObjects only
        for (const auto& r : e.before) ASSERT_EQ(pdfmark(r), 0);
        ASSERT_EQ(pdfmark({"/_objdef", "{img}", "NI"}), 0);
        const kq_param_string name{reinterpret_cast<const std::uint8_t*>("{img}"), 5, 0};
        cos_object_t* named = nullptr;
        ASSERT_EQ(pdf_find_named(pdev, &name, &named), 0);
        const std::string number = std::to_string(named->object_number);
        kq_image1_t im = image(gray(), 2, 2, 8);
        send(begin(&im), std::vector<std::uint8_t>(4, 9), 2, 2);
        for (const auto& r : e.after) ASSERT_EQ(pdfmark(r), 0);
        // The same samples again: the writer looks for an equal image among
        // the records.
        kq_image1_t again = image(gray(), 2, 2, 8, 10, 10);
        const std::size_t m = mark();
        send(begin(&again), std::vector<std::uint8_t>(4, 9), 2, 2);
        EXPECT_NE(since(m).find(" Do"), std::string::npos) << since(m);
        const std::string pdf = finish();
        const std::size_t at = pdf.find("\n" + number + " 0 obj\n");
        ASSERT_NE(at, std::string::npos) << pdf;
        EXPECT_NE(pdf.substr(at, pdf.find("endobj", at) - at).find("/Subtype/Image"),
                  std::string::npos);
        EXPECT_TRUE(std::regex_search(pdf, std::regex("/R" + number + "\\s+" + number + " 0 R")))
            << "the page's resources name the image";
        if (pdft_have("qpdf")) {
            const auto check = pdft_run("qpdf --check '" + file + "'");
            EXPECT_EQ(check.first, 0) << check.second;
            EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
        }
    }
}

TEST_F(PdfImageEnum, RequestsWhileANamedImageIsOpen) {
    // The image begun under a pending name writes into the named object at
    // its end: a request put meanwhile that would pop its namespace or bind
    // its name to another object is refused and changes nothing, and works
    // once the image has ended; every other request works as before.
    auto pdfmark = [&](std::vector<std::string> words) {
        return testing::pdft_pdfmark(pdev, env.mem(), std::move(words), "[1 0 0 1 0 0]");
    };
    using requests = std::vector<std::vector<std::string>>;
    struct open_case {
        const char* what;
        requests before;   // before the name is given (NamespacePush)
        requests given;    // after the name is given, before the image
        requests during;   // while the image is open; the last is the one refused
        bool refused;
        std::string in_image;   // a text the image's object shows in the end
    };
    const std::vector<open_case> cases = {
        {"namespace popped", {{"NamespacePush"}}, {}, {{"NamespacePop"}}, true, ""},
        {"name bound to a PostScript XObject", {}, {},
         {{"/_objdef", "{img}", "/DataSource", "(q)", "PS"}}, true, ""},
        {"name bound to a form at its end", {}, {{"/_objdef", "{img}", "/BBox", "[0 0 10 10]", "BP"}},
         {{"EP"}}, true, ""},
        {"keys put into the named image", {}, {}, {{"{img}", "/Extra", "(x)", ".PUTDICT"}}, false,
         "/Extra(x)"},
        {"an inner namespace pushed and popped", {}, {},
         {{"NamespacePush"}, {"/_objdef", "{img}", "/DataSource", "(q)", "PS"}, {"NamespacePop"}},
         false, ""},
        {"another name bound and popped", {{"NamespacePush"}, {"/_objdef", "{o}", "NI"}}, {},
         {{"/_objdef", "{o}", "/DataSource", "(q)", "PS"}, {"NamespacePop"}}, true, ""},
    };
    const kq_param_string name{reinterpret_cast<const std::uint8_t*>("{img}"), 5, 0};
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_page([](kx_device_pdf* d) { d->MaxInlineImageSize = 0; });
        for (const auto& r : c.before) ASSERT_EQ(pdfmark(r), 0) << r.back();
        ASSERT_EQ(pdfmark({"/_objdef", "{img}", "NI"}), 0);
        for (const auto& r : c.given) ASSERT_EQ(pdfmark(r), 0) << r.back();
        cos_object_t* named = nullptr;
        ASSERT_EQ(pdf_find_named(pdev, &name, &named), 0);
        const std::string number = std::to_string(named->object_number);
        kq_image1_t im = image(gray(), 2, 2, 8);
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info));
        for (std::size_t i = 0; i + 1 < c.during.size(); ++i)
            ASSERT_EQ(pdfmark(c.during[i]), 0) << c.during[i].back();
        const cos_dict_t* local = pdev->local_named_objects;
        const int depth = pdev->substream_stack_depth;
        const int code = pdfmark(c.during.back());
        cos_object_t* now = nullptr;
        if (c.refused) {
            EXPECT_EQ(code, kq_error_rangecheck);
            // Nothing changed: the same namespace, the name's object, the
            // form still open.
            EXPECT_EQ(pdev->local_named_objects, local);
            EXPECT_EQ(pdf_find_named(pdev, &name, &now), 0);
            EXPECT_EQ(now, named);
            EXPECT_EQ(pdev->substream_stack_depth, depth);
        } else {
            EXPECT_EQ(code, 0);
        }
        send(info, std::vector<std::uint8_t>(4, 9), 2, 2);
        // The image ended: the same request now works.
        if (c.refused) {
            EXPECT_EQ(pdfmark(c.during.back()), 0) << c.during.back().back();
        }
        const std::string pdf = finish();
        const std::string head = "\n" + number + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos) << pdf;
        EXPECT_EQ(pdf.find(head, at + 1), std::string::npos) << "one object " << number;
        const std::string object = pdf.substr(at, pdf.find("endobj", at) - at);
        EXPECT_NE(object.find("/Subtype/Image"), std::string::npos) << object;
        EXPECT_NE(object.find(c.in_image), std::string::npos) << object;
        if (pdft_have("qpdf")) {
            const auto check = pdft_run("qpdf --check '" + file + "'");
            EXPECT_EQ(check.first, 0) << check.second;
            EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
        }
    }
}

TEST_F(PdfImageEnum, ImagesTheWriterCannotExpressGoToTheLibrary) {
    open_page();
    struct pdfie_default_case {
        const char* what;
        float d0, d1;
        int bpc;
        bool ours;
    };
    const pdfie_default_case cases[] = {
        {"mask Decode [0 1]", 0, 1, 1, true},
        {"mask Decode [1 0]", 1, 0, 1, true},
        {"mask Decode [0 0.5]", 0, 0.5f, 1, false},
    };
    for (const pdfie_default_case& c : cases) {
        kq_image1_t mask = image(nullptr, 8, 8, c.bpc);
        mask.Decode[0] = c.d0;
        mask.Decode[1] = c.d1;
        kx_image_enum_common_t* info = begin(&mask);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(ours(info), c.ours) << c.what;
        send(info, std::vector<std::uint8_t>(8, 0xF0), 1, 8);
    }
    // 16 bits a sample, a partial source rectangle, a singular matrix.
    kq_image1_t deep = image(gray(), 4, 4, 16);
    kx_image_enum_common_t* info = begin(&deep);
    EXPECT_FALSE(ours(info));
    send(info, std::vector<std::uint8_t>(32, 0x80), 8, 4);
    kq_image1_t part = image(gray(), 4, 4, 8);
    const kq_int_rect rect{{0, 0}, {4, 2}};
    info = nullptr;
    ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &part, &rect, &black, nullptr,
                                         env.mem(), &info),
              0);
    EXPECT_FALSE(ours(info));
    send(info, std::vector<std::uint8_t>(8, 0x80), 4, 2);
    kq_image1_t flat = image(gray(), 4, 4, 8);
    const kq_matrix squash{1, 0, 0, 0, 0, 0};
    info = nullptr;
    const int code = kdev_pdf_begin_typed_image(pdev, pgs, &squash, &flat, nullptr, &black,
                                                nullptr, env.mem(), &info);
    if (code == 0) {
        EXPECT_FALSE(ours(info));
        send(info, std::vector<std::uint8_t>(16, 0x80), 4, 4);
    }
    // Samples combined with the drawing colour: written as a PDF image only
    // when the raster operation leaves the samples alone.
    struct pdfie_rop_case {
        const char* what;
        kx_color_index colour;
        bool combine;
        kq_logical_operation lop;
        bool keyed;   // ImageType 4
        bool ours;
    };
    const pdfie_rop_case rop_cases[] = {
        {"S|T, black texture", 0x000000, true, lop_default, false, true},
        {"S|T, red texture", 0xFF0000, true, lop_default, false, false},
        {"S|T, black texture, keyed", 0x000000, true, lop_default, true, true},
        {"S|T, red texture, keyed", 0xFF0000, true, lop_default, true, false},
        {"S|T, red texture, not combined", 0xFF0000, false, lop_default, false, true},
        {"source copy, red texture", 0xFF0000, true, 0xCC, false, true},
        {"S&T, white texture", 0xFFFFFF, true, 0xC0, false, true},
        {"S&T, black texture", 0x000000, true, 0xC0, false, false},
    };
    for (const pdfie_rop_case& c : rop_cases) {
        kx_device_color tex;
        set_nonclient_dev_color(&tex, c.colour);
        pgs->log_op = c.lop;
        kq_image1_t im1 = image(rgb(), 4, 4, 8);
        kq_image4_t im4;
        kq_image4_t_init(&im4, im1.ColorSpace);
        im4.Width = im4.Height = 4;
        im4.BitsPerComponent = 8;
        im4.ImageMatrix = im1.ImageMatrix;
        for (int k = 0; k < 3; ++k) im4.color_key[k] = 255;
        kq_pixel_image_t* pim = c.keyed ? static_cast<kq_pixel_image_t*>(&im4) : &im1;
        pim->combine_with_color = c.combine;
        info = nullptr;
        ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, pim, nullptr, &tex, nullptr,
                                             env.mem(), &info),
                  0)
            << c.what;
        EXPECT_EQ(ours(info), c.ours) << c.what;
        send(info, std::vector<std::uint8_t>(48, 0x80), 12, 4);
    }
    pgs->log_op = lop_default;
    // Width x height x components x bits beyond any memory: refused
    // before anything is allocated.
    kq_image1_t huge = image(rgb(), 1 << 20, 1 << 20, 8);
    int huge_code = 0;
    info = begin(&huge, &huge_code);
    EXPECT_EQ(huge_code, kq_error_rangecheck);
    EXPECT_EQ(info, nullptr);
}

TEST_F(PdfImageEnum, PlanesAreInterleavedIntoChunkyPixels) {
    struct pdfie_flip_case {
        const char* what;
        int planes, bits, bytes;
        std::vector<std::vector<std::uint8_t>> in;
        std::vector<std::uint8_t> out;
    };
    const pdfie_flip_case cases[] = {
        {"3 x 8, width 5", 3, 8, 5,
         {{1, 2, 3, 4, 5}, {11, 12, 13, 14, 15}, {21, 22, 23, 24, 25}},
         {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24, 5, 15, 25}},
        {"3 x 1", 3, 1, 1, {{0x80}, {0x00}, {0xFF}}, {0xA4, 0x92, 0x49}},
        {"3 x 4", 3, 4, 1, {{0x12}, {0x34}, {0x56}}, {0x13, 0x52, 0x46}},
        {"4 x 2", 4, 2, 1, {{0x1B}, {0xE4}, {0x00}, {0xFF}}, {0x33, 0x63, 0x93, 0xC3}},
        {"3 x 12", 3, 12, 3, {{0xAB, 0xCD, 0xEF}, {0x12, 0x34, 0x56}, {0x98, 0x76, 0x54}},
         {0xAB, 0xC1, 0x23, 0x98, 0x7D, 0xEF, 0x45, 0x66, 0x54}},
        {"2 x 1", 2, 1, 1, {{0xF0}, {0x0F}}, {0xAA, 0x55}},
    };
    for (const pdfie_flip_case& c : cases) {
        std::vector<const std::uint8_t*> planes;
        for (const auto& p : c.in) planes.push_back(p.data());
        std::vector<std::uint8_t> buf(c.out.size() + 4, 0);
        ASSERT_EQ(image_flip_planes(buf.data(), planes.data(), 0, c.bytes, c.planes, c.bits), 0)
            << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(c.out.size())),
                  c.out)
            << c.what;
    }
    const std::uint8_t one[1] = {0};
    const std::uint8_t* p3[3] = {one, one, one};
    std::uint8_t b[8];
    EXPECT_EQ(image_flip_planes(b, p3, 0, 1, 3, 3), -1);
    EXPECT_EQ(image_flip_planes(b, p3, 0, 1, 3, 16), -1);
    EXPECT_EQ(image_flip_planes(b, p3, 0, 1, -1, 8), -1);

    // Through the enumerator: a 2 x 2 planar RGB image (too small to
    // compress) is written inline as chunky pixels.
    open_page();
    kq_image1_t im = image(rgb(), 2, 2, 8);
    im.format = kq_image_format_component_planar;
    kx_image_enum_common_t* info = begin(&im);
    ASSERT_TRUE(ours(info));
    const std::uint8_t r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, bl[4] = {9, 10, 11, 12};
    const std::uint8_t* planes[3] = {r, g, bl};
    const std::size_t m = mark();
    ASSERT_EQ(kx_image_data(info, planes, 0, 2, 2), 1);
    ASSERT_EQ(kx_image_end(info, 1), 0);
    const std::string out = since(m);
    const std::string want = std::string("ID ") + "\x01\x05\x09\x02\x06\x0a\x03\x07\x0b\x04\x08\x0c" + "\nEI Q\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST_F(PdfImageEnum, AnImageCutShortKeepsItsRowsWhereTheyBelong) {
    open_page();
    // 20 rows declared, 10 sent, inline: Height 10 and the matrix halved.
    kq_image1_t im = image(gray(), 4, 20, 8);
    kx_image_enum_common_t* info = begin(&im);
    ASSERT_TRUE(ours(info));
    const std::size_t m = mark();
    send(info, std::vector<std::uint8_t>(40, 0x40), 4, 10);
    const std::string out = since(m);
    // The page's CTM is 10 device units a point, y upwards; the image's 20
    // rows span 0 to 200 units, its first 10 the upper half.
    EXPECT_NE(out.find("q 40 0 0 100 0 100 cm\nBI\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/H 10\n"), std::string::npos) << out;
    // None received: nothing at all.
    kq_image1_t none = image(gray(), 4, 20, 8);
    info = begin(&none);
    const std::size_t m2 = mark();
    EXPECT_EQ(kx_image_end(info, 1), 0);
    EXPECT_EQ(since(m2), "");
}

// Images of every depth in grey, RGB and Indexed, written losslessly and
// drawn by poppler at one pixel a sample: every sample comes back as the
// colour it stands for.
TEST_F(PdfImageEnum, SamplesOfEveryDepthAndSpaceReadBackExactly) {
    if (!pdft_have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    struct pdfie_sample_case {
        const char* what;
        int space;   // 0 gray, 1 RGB, 2 Indexed
        int bpc;
        bool in_line;
    };
    const pdfie_sample_case cases[] = {
        {"gray 1", 0, 1, false},    {"gray 2", 0, 2, true},      {"gray 4", 0, 4, false},
        {"gray 8", 0, 8, false},    {"RGB 1", 1, 1, false},      {"RGB 2", 1, 2, true},
        {"RGB 4", 1, 4, false},     {"RGB 8", 1, 8, false},      {"Indexed 1", 2, 1, false},
        {"Indexed 2", 2, 2, false}, {"Indexed 4", 2, 4, true},   {"Indexed 8", 2, 8, false},
    };
    const int w = 24, h = 12;
    for (const pdfie_sample_case& c : cases) {
        open_page([&](kx_device_pdf* d) {
            if (!c.in_line) d->MaxInlineImageSize = 0;
        });
        const int entries = 1 << c.bpc;
        kq_color_space* pcs = c.space == 0 ? gray() : c.space == 1 ? rgb() : indexed(entries);
        const int n = c.space == 1 ? 3 : 1;
        const int max = (1 << c.bpc) - 1;
        const int row = (w * n * c.bpc + 7) / 8;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(row) * h, 0);
        std::vector<int> samples(static_cast<std::size_t>(w) * h * n);
        for (int y = 0; y < h; ++y) {
            for (int i = 0; i < w * n; ++i) {
                const int v = (y * 5 + i * 3 + i / 7) % (max + 1);
                samples[static_cast<std::size_t>(y) * w * n + i] = v;
                const int bit = i * c.bpc;
                data[static_cast<std::size_t>(y) * row + bit / 8] |=
                    static_cast<std::uint8_t>(v << (8 - c.bpc - bit % 8));
            }
        }
        const kq_image1_t im = image(pcs, w, h, c.bpc, 0, 792 - h);
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info)) << c.what;
        send(info, data, row, h);
        finish();
        // Five pixels a sample, each sample read at its centre (drawn at
        // exactly one pixel a sample, poppler blends neighbouring samples).
        const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -x 0 -y 0 -W 120 -H 60 '" +
                                file + "' '" + dir + "/s'");
        ASSERT_EQ(r.first, 0) << c.what << r.second;
        const std::string ppm = pdft_slurp(dir + "/s-1.ppm");
        ASSERT_GE(ppm.size(), static_cast<std::size_t>(120 * 60 * 3)) << c.what;
        const std::string page = ppm.substr(ppm.size() - static_cast<std::size_t>(120 * 60 * 3));
        std::string px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px += page.substr((static_cast<std::size_t>(5 * y + 2) * 120 + 5 * x + 2) * 3, 3);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int want[3];
                const std::size_t s = (static_cast<std::size_t>(y) * w + x) * n;
                if (c.space == 2) {
                    const int index = samples[s];
                    for (int k = 0; k < 3; ++k) want[k] = ((index * 3 + k) * 37 + 11) & 0xFF;
                } else {
                    for (int k = 0; k < 3; ++k) {
                        const int v = samples[s + (n == 3 ? k : 0)];
                        want[k] = static_cast<int>(std::lround(v * 255.0 / max));
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    const int got = static_cast<unsigned char>(px[(static_cast<std::size_t>(y) * w + x) * 3 + k]);
                    if (got != want[k]) ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.what;
    }
}

// ColorConversionStrategy: an image outside the strategy's spaces is written
// in the process colour model, its samples converted on the way.
TEST_F(PdfImageEnum, ImagesOutsideTheStrategyAreConvertedToTheProcessModel) {
    struct pdfie_convert_case {
        const char* what;
        int model;      // process colour model
        int strategy;
        int source;     // 0 RGB, 1 CMYK
        std::vector<std::uint8_t> samples;   // two pixels
        const char* space;
        std::vector<int> want;               // converted samples, within 40 levels
    };
    const pdfie_convert_case cases[] = {
        {"CMYK white and black to RGB", 1, ccs_sRGB, 1, {0, 0, 0, 0, 0, 0, 0, 255}, "/CS/RGB",
         {255, 255, 255, 0, 0, 0}},
        {"RGB red and white to Gray", 0, ccs_Gray, 0, {255, 0, 0, 255, 255, 255}, "/CS/G", {76, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_page([&](kx_device_pdf* d) { d->params.ColorConversionStrategy = c.strategy; });
        // The model set on the open device, as a ProcessColorModel parameter
        // does: its colour information is made afresh.
        ASSERT_EQ(pdf_set_process_color_model(pdev, c.model), 0);
        kq_image1_t im = image(c.source ? cmyk() : rgb(), 2, 1, 8);
        const std::size_t from = mark();
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info));
        send(info, c.samples, static_cast<int>(c.samples.size()), 1);
        const std::string out = since(from);
        EXPECT_NE(out.find(c.space), std::string::npos) << out;
        EXPECT_NE(out.find("/BPC 8"), std::string::npos) << out;
        const std::size_t id = out.find("ID ");
        ASSERT_NE(id, std::string::npos) << out;
        ASSERT_GE(out.size(), id + 3 + c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const int got = static_cast<std::uint8_t>(out[id + 3 + i]);
            EXPECT_NEAR(got, c.want[i], 40) << "sample " << i;
        }
        EXPECT_EQ(out.compare(id + 3 + c.want.size(), 4, "\nEI "), 0) << out;
    }
}


// A CMYK image is written as CMYK samples (unencoded) and poppler's drawing
// of it stays within a stated tolerance of the test's own plain conversion
// (each channel (1 - ink)(1 - k)): for black ink alone and paper white,
// within 40 levels (poppler draws full black ink as a dark grey of about
// 35, not 0; seen) and strictly darker as k grows.  Coloured inks are
// blended differently by different viewers, so for them only what every
// conversion keeps is checked: the channel an ink covers is clearly the
// darkest of the three.
TEST_F(PdfImageEnum, CmykImagesDrawWithinToleranceOfTheirConversion) {
    if (!pdft_have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    open_page([](kx_device_pdf* d) {
        d->MaxInlineImageSize = 0;
        d->params.ColorImage.AutoFilter = false;
        d->params.ColorImage.Encode = false;
    });
    // 8 samples: white, a black ramp, then cyan, magenta and yellow.
    const int w = 8, h = 1;
    const std::vector<std::uint8_t> data = {0, 0, 0, 0,      0, 0, 0, 64,   0, 0, 0, 128,
                                            0, 0, 0, 192,    0, 0, 0, 255,  255, 0, 0, 0,
                                            0, 255, 0, 0,    0, 0, 255, 0};
    const kq_image1_t im = image(cmyk(), w, h, 8, 0, 792 - h);
    kx_image_enum_common_t* info = begin(&im);
    ASSERT_TRUE(ours(info));
    send(info, data, w * 4, h);
    const std::string pdf = finish();
    EXPECT_NE(pdf.find("/ColorSpace/DeviceCMYK"), std::string::npos);
    const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -x 0 -y 0 -W 40 -H 5 '" + file +
                            "' '" + dir + "/k'");
    ASSERT_EQ(r.first, 0) << r.second;
    const std::string ppm = pdft_slurp(dir + "/k-1.ppm");
    ASSERT_GE(ppm.size(), static_cast<std::size_t>(40 * 5 * 3));
    const std::string page = ppm.substr(ppm.size() - static_cast<std::size_t>(40 * 5 * 3));
    int previous_red = 256;
    for (int x = 0; x < w; ++x) {
        const std::uint8_t* s = &data[static_cast<std::size_t>(x) * 4];
        int got[3];
        for (int k = 0; k < 3; ++k)
            got[k] = static_cast<unsigned char>(page[(static_cast<std::size_t>(2) * 40 + 5 * x + 2) * 3 + k]);
        // The plain conversion: each channel (1 - ink) (1 - k).
        int want[3];
        for (int k = 0; k < 3; ++k) want[k] = static_cast<int>(std::lround((255 - s[k]) * (255 - s[3]) / 255.0));
        if (x < 5) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 40) << "sample " << x << " channel " << k;
            if (x > 0) {
                EXPECT_LT(got[0], previous_red) << "sample " << x;
            }
            previous_red = got[0];
        } else {
            const int inked = x - 5;
            for (int k = 0; k < 3; ++k) {
                if (k != inked) {
                    EXPECT_LT(got[inked] + 60, got[k]) << "sample " << x << " channel " << k;
                }
            }
        }
    }
}


// Below 1.3 with PatternImagemask a colour-key image is written as two
// images: the samples the key lets through as an image mask, and the data
// as the one cell of a pattern painted through it; also when the data has
// two encodings and a chooser (four writers).  Drawn by poppler, keyed
// samples show the page, the others their colour.
TEST_F(PdfImageEnum, ColourKeysBelow13BecomeAMaskOverAPattern) {
    if (!pdft_have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    struct pdfie_key_case {
        const char* what;
        int w, h;
        int writers;
        int tolerance;   // the chooser may take the lossy encoding
    };
    const pdfie_key_case cases[] = {
        {"24 x 12: one encoding and the mask", 24, 12, 2, 2},
        {"80 x 70: two encodings, the chooser and the mask", 80, 70, 4, 40},
    };
    for (const pdfie_key_case& c : cases) {
        open_page([&](kx_device_pdf* d) {
            d->CompatibilityLevel = 1.2;
            d->PatternImagemask = 1;
            d->MaxInlineImageSize = 0;
        });
        pdev->params.ColorImage.AutoFilter = true;
        // Keyed: yellow-ish samples (a range on every component), in
        // checkered 8 x 8 blocks.
        auto keyed = [](int x, int y) { return (x / 8 + y / 8) % 2 == 0; };
        auto colour = [](int x, int y, int k) {
            const int v[3] = {(x * 3) % 200, 40 + y * 2, 100};
            return v[k];
        };
        std::vector<std::uint8_t> data(static_cast<std::size_t>(c.w) * c.h * 3);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k)
                    data[(static_cast<std::size_t>(y) * c.w + x) * 3 + k] = static_cast<std::uint8_t>(
                        keyed(x, y) ? (k == 2 ? 2 + (x + y) % 3 : 252 + (x * y) % 4) : colour(x, y, k));
        kq_image4_t im;
        kq_image4_t_init(&im, rgb());
        im.Width = c.w;
        im.Height = c.h;
        im.BitsPerComponent = 8;
        im.ImageMatrix = {1, 0, 0, -1, 0, 792};
        im.color_key_is_range = 1;
        const std::uint32_t key[6] = {250, 255, 250, 255, 0, 5};
        std::memcpy(im.color_key, key, sizeof key);
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info)) << c.what;
        EXPECT_EQ(static_cast<pdf_image_enum*>(info)->writer.alt_writer_count, c.writers) << c.what;
        send(info, data, c.w * 3, c.h);
        const std::string pdf = finish();
        EXPECT_NE(pdf.find("/ImageMask true"), std::string::npos) << c.what;
        EXPECT_NE(pdf.find("/PatternType 1"), std::string::npos) << c.what;
        EXPECT_EQ(pdf.find("/Mask"), std::string::npos) << c.what;
        if (pdft_have("qpdf")) {
            EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0) << c.what;
        }
        const int pw = 5 * c.w, ph = 5 * c.h;
        const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -x 0 -y 0 -W " +
                                std::to_string(pw) + " -H " + std::to_string(ph) + " '" + file +
                                "' '" + dir + "/k'");
        ASSERT_EQ(r.first, 0) << c.what << r.second;
        const std::string ppm = pdft_slurp(dir + "/k-1.ppm");
        const std::size_t bytes = static_cast<std::size_t>(pw) * ph * 3;
        ASSERT_GE(ppm.size(), bytes) << c.what;
        const std::string page = ppm.substr(ppm.size() - bytes);
        int wrong = 0;
        std::string first_wrong;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                for (int k = 0; k < 3; ++k) {
                    const int want = keyed(x, y) ? 255 : colour(x, y, k);
                    const int got = static_cast<unsigned char>(
                        page[(static_cast<std::size_t>(5 * y + 2) * pw + 5 * x + 2) * 3 + k]);
                    // Keyed samples are exactly the page's white, whatever
                    // the encoding of the data.
                    if (keyed(x, y) ? got != 255 : std::abs(got - want) > c.tolerance) {
                        if (first_wrong.empty())
                            first_wrong = std::to_string(x) + "," + std::to_string(y) + ": got " +
                                          std::to_string(got) + " want " + std::to_string(want);
                        ++wrong;
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.what << " first " << first_wrong;
    }
}


// A 1-bit grey colour-key image that shows one known colour through the
// raster operation is written as an image mask in that colour: key 1 leaves
// the 0s (black) as a mask painting its 0s, key 0 leaves the 1s (white) as
// a mask painting its 1s; with a transparent source a white image does not
// fold and keeps its key.
TEST_F(PdfImageEnum, OneBitColourKeysFoldIntoImageMasks) {
    struct pdfie_fold_case {
        const char* what;
        std::uint32_t key;
        kq_logical_operation lop;
        bool folds;
        const char* decode;   // expected in the mask's dictionary, or none
        int painted;          // grey of the painted samples when drawn
    };
    const pdfie_fold_case cases[] = {
        {"key 1: black mask", 1, lop_default, true, nullptr, 0},
        {"key 0: white mask", 0, lop_default, true, "/Decode[1\n0]", 255},
        {"key 0, transparent source: no mask", 0, lop_default | lop_S_transparent, false, nullptr,
         255},
    };
    const int w = 16, h = 8;
    for (const pdfie_fold_case& c : cases) {
        open_page([&](kx_device_pdf* d) { d->MaxInlineImageSize = 0; });
        pgs->log_op = c.lop;
        kq_image4_t im;
        kq_image4_t_init(&im, gray());
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = 1;
        im.ImageMatrix = {1, 0, 0, -1, 0, 792};
        im.color_key[0] = c.key;
        // Left half 0s, right half 1s.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(2) * h);
        for (int y = 0; y < h; ++y) data[static_cast<std::size_t>(y) * 2 + 1] = 0xFF;
        // A grey page first (in device pixels), to tell a white mask from
        // the page.
        write("q 0.5 g 0 0 6120 7920 re f Q\n");
        kx_image_enum_common_t* info = begin(&im);
        ASSERT_TRUE(ours(info)) << c.what;
        send(info, data, 2, h);
        const std::string pdf = finish();
        EXPECT_EQ(pdf.find("/ImageMask true") != std::string::npos, c.folds) << c.what;
        EXPECT_EQ(pdf.find("/Mask[") != std::string::npos, !c.folds) << c.what;
        if (c.decode) {
            EXPECT_NE(pdf.find(c.decode), std::string::npos) << c.what;
        } else if (c.folds) {
            EXPECT_EQ(pdf.find("/Decode"), std::string::npos) << c.what;
        }
        if (!pdft_have("pdftoppm")) continue;
        const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -gray -x 0 -y 0 -W 80 -H 40 '" +
                                file + "' '" + dir + "/f'");
        ASSERT_EQ(r.first, 0) << c.what << r.second;
        const std::string pgm = pdft_slurp(dir + "/f-1.pgm");
        ASSERT_GE(pgm.size(), static_cast<std::size_t>(80 * 40)) << c.what;
        const std::string page = pgm.substr(pgm.size() - static_cast<std::size_t>(80 * 40));
        for (int x = 0; x < w; ++x) {
            const bool shown = (x < 8) == (c.key == 1);
            const int got = static_cast<unsigned char>(page[static_cast<std::size_t>(2 * 5 + 2) * 80 + 5 * x + 2]);
            if (shown) {
                EXPECT_EQ(got, c.painted) << c.what << " x " << x;
            } else {
                EXPECT_NEAR(got, 128, 2) << c.what << " x " << x;
            }
        }
    }
}

// A keyed image below 1.3 without pattern masks is drawn into a converter
// device made for it alone, which its end frees: begun and ended through
// the client's image enumerator (as the languages draw images), the
// cleanup must not look at that device once the image has ended (a
// sanitizer build sees the read), and the raster is written.
TEST_F(PdfImageEnum, AConvertedKeyedImageEndsThroughTheClientAfterItsConverterIsFreed) {
    open_page([](kx_device_pdf* d) {
        d->CompatibilityLevel = 1.2;
        d->PatternImagemask = 0;
        d->MaxInlineImageSize = 0;
    });
    const int w = 8, h = 4;
    kq_image4_t im;
    kq_image4_t_init(&im, rgb());
    im.Width = w;
    im.Height = h;
    im.BitsPerComponent = 8;
    im.ImageMatrix = {1, 0, 0, -1, 0, 792};
    const std::uint32_t key[6] = {250, 255, 250, 255, 250, 255};
    std::memcpy(im.color_key, key, sizeof key);
    // The left half keyed out (white), the right half a dark grey.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i / 3) % w < 4 ? 255 : 40;
    kx_image_enum_common_t* pie = nullptr;
    ASSERT_GE(kq_image_begin_typed(&im, pgs, true, &pie), 0);
    ASSERT_NE(pie, nullptr);
    ASSERT_FALSE(ours(pie)) << "the image should go through a converter";
    kq_image_enum* penum = kq_image_enum_alloc(env.mem(), "test image");
    ASSERT_NE(penum, nullptr);
    ASSERT_GE(kq_image_enum_init(penum, pie, &im, pgs), 0);
    std::uint32_t used = 0;
    EXPECT_GE(kq_image_next(penum, data.data(), static_cast<std::uint32_t>(data.size()), &used), 0);
    EXPECT_EQ(used, data.size());
    EXPECT_GE(kq_image_cleanup_and_free_enum(penum, pgs), 0);
    const std::string pdf = finish();
    EXPECT_NE(pdf.find("/Subtype/Image"), std::string::npos);
    if (pdft_have("qpdf")) {
        EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0);
    }
}

// Two image masks open at once in different colours, as an opaque raster
// paints its 1s and its 0s: each is painted in the colour it was begun
// with, though the second begin set the content stream's colour (and the
// state's colour space) before the first mask ends.
TEST_F(PdfImageEnum, OverlappingMasksKeepTheirOwnColours) {
    if (!pdft_have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    const int w = 16, h = 8;
    // An Indexed colour (entry 1: 122 159 196) and a grey (64).
    const int want_left[3] = {122, 159, 196}, want_right[3] = {64, 64, 64};
    for (const bool in_line : {false, true}) {
        const char* what = in_line ? "inline" : "XObject";
        open_page([&](kx_device_pdf* d) {
            if (!in_line) d->MaxInlineImageSize = 0;
        });
        kq_color_space* pal = indexed(4);
        kq_color_space* grey = gray();
        // Each colour remapped in its space, with its client colour.
        auto colour = [&](kq_color_space* pcs, float v) {
            kq_client_color cc;
            std::memset(static_cast<void*>(&cc), 0, sizeof cc);
            cc.paint.values[0] = v;
            kx_device_color dc;
            std::memset(static_cast<void*>(&dc), 0, sizeof dc);
            EXPECT_GE(pcs->type->remap_color(&cc, pcs, &dc, pgs, pdev, 1), 0);
            dc.client_color = cc;
            dc.client_color_valid = 1;
            return dc;
        };
        // The masks paint their 0s: the left half, then the right half.
        const kq_image1_t im = image(nullptr, w, h, 1, 0, 792 - h);
        std::vector<std::uint8_t> left(static_cast<std::size_t>(2) * h), right(left.size());
        for (int y = 0; y < h; ++y) {
            left[static_cast<std::size_t>(y) * 2 + 1] = 0xFF;
            right[static_cast<std::size_t>(y) * 2] = 0xFF;
        }
        ASSERT_GE(kq_setcolorspace(pgs, pal), 0);
        const kx_device_color first = colour(pal, 1);
        kx_image_enum_common_t* a = nullptr;
        ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &im, nullptr, &first, nullptr,
                                             env.mem(), &a),
                  0);
        ASSERT_TRUE(ours(a)) << what;
        ASSERT_GE(kq_setcolorspace(pgs, grey), 0);
        const kx_device_color second = colour(grey, 0.25f);
        kx_image_enum_common_t* b = nullptr;
        ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &im, nullptr, &second, nullptr,
                                             env.mem(), &b),
                  0);
        ASSERT_TRUE(ours(b)) << what;
        send(a, left, 2, h);
        send(b, right, 2, h);
        finish();
        const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -x 0 -y 0 -W 80 -H 40 '" +
                                file + "' '" + dir + "/m'");
        ASSERT_EQ(r.first, 0) << what << r.second;
        const std::string ppm = pdft_slurp(dir + "/m-1.ppm");
        ASSERT_GE(ppm.size(), static_cast<std::size_t>(80 * 40 * 3)) << what;
        const std::string page = ppm.substr(ppm.size() - static_cast<std::size_t>(80 * 40 * 3));
        for (int x = 0; x < w; ++x) {
            const int* want = x < 8 ? want_left : want_right;
            for (int k = 0; k < 3; ++k) {
                const int got = static_cast<unsigned char>(
                    page[(static_cast<std::size_t>(4 * 5 + 2) * 80 + 5 * x + 2) * 3 + k]);
                EXPECT_NEAR(got, want[k], 1) << what << " x " << x << " component " << k;
            }
        }
    }
}

// Two masks open at once, one painted with an uncoloured pattern (red
// stripes four points wide every eight points) and one grey, begun in
// either order: each mask is painted in its own colour, the pattern's
// stripes included.  Drawn by pdftocairo (pdftoppm fills a stencil mask
// painted with a pattern as if the pattern were solid).
TEST_F(PdfImageEnum, OverlappingMasksKeepTheirPatternColours) {
    if (!pdft_have("pdftocairo") || !pdft_have("pngtopnm")) GTEST_SKIP() << "pdftocairo or pngtopnm missing";
    const int w = 32, h = 8;
    // An 8 x 8 tile whose left four columns are set.
    std::vector<std::uint8_t> bits(8, 0xF0);
    kx_color_tile tile{};
    tile.id = 4242;
    tile.depth = 1;
    tile.tiling_type = 1;
    tile.step_matrix = kq_matrix{8, 0, 0, 8, 0, 0};
    tile.tmask.data = bits.data();
    tile.tmask.raster = 1;
    tile.tmask.size.x = tile.tmask.size.y = 8;
    tile.tmask.id = tile.id;
    tile.tmask.rep_width = tile.tmask.rep_height = 8;
    const struct {
        bool pattern_first, in_line;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.pattern_first ? "pattern first" : "pattern second") +
                                 (c.in_line ? ", inline" : ", XObject");
        open_page([&](kx_device_pdf* d) {
            d->HWResolution[0] = d->HWResolution[1] = 72;
            if (!c.in_line) d->MaxInlineImageSize = 0;
        });
        kx_device_color striped{};
        striped.type = &kx_dc_pure_masked;
        striped.colors.pure.color = 0xFF0000;
        striped.mask.id = tile.id;
        striped.mask.m_tile = &tile;
        kq_color_space* grey = gray();
        ASSERT_GE(kq_setcolorspace(pgs, grey), 0);
        kq_client_color cc;
        std::memset(static_cast<void*>(&cc), 0, sizeof cc);
        cc.paint.values[0] = 0.25f;
        kx_device_color second{};
        EXPECT_GE(grey->type->remap_color(&cc, grey, &second, pgs, pdev, 1), 0);
        second.client_color = cc;
        second.client_color_valid = 1;
        // The masks paint their 0s: the left half (pattern), the right half
        // (grey).
        const kq_image1_t im = image(nullptr, w, h, 1, 0, 792 - h);
        std::vector<std::uint8_t> left(static_cast<std::size_t>(4) * h, 0xFF), right(left.size(), 0xFF);
        for (int y = 0; y < h; ++y) {
            left[static_cast<std::size_t>(y) * 4] = left[static_cast<std::size_t>(y) * 4 + 1] = 0;
            right[static_cast<std::size_t>(y) * 4 + 2] = right[static_cast<std::size_t>(y) * 4 + 3] = 0;
        }
        const kx_device_color* colours[2] = {&striped, &second};
        const std::vector<std::uint8_t>* data[2] = {&left, &right};
        if (!c.pattern_first) {
            std::swap(colours[0], colours[1]);
            std::swap(data[0], data[1]);
        }
        kx_image_enum_common_t* a = nullptr;
        ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &im, nullptr, colours[0], nullptr, env.mem(), &a), 0)
            << what;
        ASSERT_TRUE(ours(a)) << what;
        kx_image_enum_common_t* b = nullptr;
        ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &im, nullptr, colours[1], nullptr, env.mem(), &b), 0)
            << what;
        ASSERT_TRUE(ours(b)) << what;
        send(a, *data[0], 4, h);
        send(b, *data[1], 4, h);
        finish();
        const std::string png = dir + "/m-1.png";
        const auto r = pdft_run("pdftocairo -png -antialias none -r 360 -x 0 -y 0 -W 160 -H 40 '" + file + "' '" +
                                dir + "/m' && pngtopnm '" + png + "' > '" + dir + "/m.ppm'");
        ASSERT_EQ(r.first, 0) << what << r.second;
        const std::string ppm = pdft_slurp(dir + "/m.ppm");
        ASSERT_GE(ppm.size(), static_cast<std::size_t>(160 * 40 * 3)) << what;
        const std::string page = ppm.substr(ppm.size() - static_cast<std::size_t>(160 * 40 * 3));
        for (int x = 0; x < w; ++x) {
            const int red[3] = {255, 0, 0}, white[3] = {255, 255, 255}, dark[3] = {64, 64, 64};
            const int* want = x >= 16 ? dark : x % 8 < 4 ? red : white;
            for (int k = 0; k < 3; ++k) {
                const int got = static_cast<unsigned char>(
                    page[(static_cast<std::size_t>(4 * 5 + 2) * 160 + 5 * x + 2) * 3 + k]);
                EXPECT_NEAR(got, want[k], 1) << what << " x " << x << " component " << k;
            }
        }
    }
}

// Which images combined with a drawing colour the library must draw into
// rasters: a pattern texture (even one the operation leaves out paints
// only through a transparent pattern's mask), with an operation that does
// not read the destination, at a level that writes images with masks.
TEST_F(PdfImageEnum, ImagesInAPatternAreDrawnIntoRastersUnlessTheOperationReadsThePage) {
    open_page();
    std::vector<std::uint8_t> bits(8, 0xF0), rgb(8 * 8 * 3, 0x80);
    kx_color_tile tile{};
    tile.id = 77;
    tile.depth = 24;
    tile.tiling_type = 1;
    tile.tmask.data = bits.data();
    tile.tmask.raster = 1;
    tile.tmask.rep_width = tile.tmask.rep_height = 8;
    tile.tbits.data = rgb.data();
    tile.tbits.raster = 24;
    tile.tbits.rep_width = tile.tbits.rep_height = 8;
    kx_device_color uncoloured{};
    uncoloured.type = &kx_dc_pure_masked;
    uncoloured.mask.id = tile.id;
    uncoloured.mask.m_tile = &tile;
    kx_device_color coloured{};
    coloured.type = &kx_dc_pattern;
    coloured.colors.pattern.p_tile = &tile;
    coloured.mask.id = tile.id;
    kx_device_color coloured_masked = coloured;
    coloured_masked.mask.m_tile = &tile;
    const struct {
        const char* what;
        const kx_device_color* colour;
        kq_logical_operation lop;
        bool combine;
        double level;
        bool rasters;
    } cases[] = {
        {"TSo, uncoloured pattern", &uncoloured, 0xFC, true, 1.4, true},
        {"S, uncoloured pattern", &uncoloured, 0xCC, true, 1.4, true},
        {"TSo, coloured tile", &coloured, 0xFC, true, 1.4, true},
        {"S, coloured tile with a mask", &coloured_masked, 0xCC, true, 1.4, true},
        {"T alone (0xF0)", &coloured, 0xF0, true, 1.4, true},
        {"DSo reads the page", &uncoloured, 0xEE, true, 1.4, false},
        {"TSa (0xC0) does not", &uncoloured, 0xC0, true, 1.4, true},
        {"not combined with the colour", &uncoloured, 0xFC, false, 1.4, false},
        {"a solid colour", &black, 0xFC, true, 1.4, false},
        {"below 1.3 no image carries a mask", &uncoloured, 0xFC, true, 1.2, false},
    };
    for (const auto& c : cases) {
        pdev->CompatibilityLevel = c.level;
        pgs->log_op = c.lop;
        EXPECT_EQ(pdf_image_needs_rop_raster(pdev, pgs, c.colour, c.combine), c.rasters) << c.what;
    }
}

}  // namespace
}  // namespace corvane
