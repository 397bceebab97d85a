// Tests of the PDF writer's images from bitmaps: the form each bitmap call
// takes (image mask, grey or Indexed image, XObject or inline image, tiling
// pattern, or the library's default), the image writer's dictionaries,
// encodings and corrections, and the pages read back by qpdf and poppler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/psdf/image_streams.h"
#include "base/devices/psdf/psdf_image.h"
#include "base/image/image_types.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_flate.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The search resumes one character after each hit, not after the whole match, so overlapping
// occurrences count separately: "aa" is found twice in "aaa".
std::size_t pdfiw_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// 8 rows of 8 bits: a frame with one diagonal pixel per row.
const std::uint8_t pdfiw_rows8[8] = {0xFF, 0xC1, 0xA1, 0x91, 0x89, 0x85, 0x83, 0xFF};

// Builds the sample bytes expected in the output. The XOR with 0xFF gives the complement of each
// row, so 0xC1 becomes 0x3E. Bytes are appended one at a time and the string keeps its length, so
// a zero byte (0xFF inverted) does not cut it short.
std::string pdfiw_bytes(const std::uint8_t* p, std::size_t n, std::uint8_t x = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(p[i] ^ x);
    return s;
}

// Fixture for one document at a time: open_page() starts it, mark() and since() isolate what a
// call wrote, and finish() closes the device and returns the file as text.
class PdfImages : public pdf_device_fixture {
protected:
    // A test stopped by a failed assertion still has its device open, so it is closed here before
    // the base fixture goes. After finish() this is a second close, which close_device() has to
    // accept.
    void TearDown() override {
        close_device();
        pdf_device_fixture::TearDown();
    }
    // An open page on an uncompressed document; `setup` changes the device
    // before it opens.
    void open_page(const std::function<void(kx_device_pdf*)>& setup = {}) {
        // Every document of a test goes to this same path. A test that opens several must take the
        // text of one with finish() before it opens the next.
        file = path("i.pdf");
        // The defaults are set first so that `setup` can override them. With CompressPages at 0
        // the page contents stay plain text, which the string searches in these tests depend on.
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            if (setup) setup(d);
        });
        // The page is put in stream context here, so whatever opening it writes lies before a
        // later mark() and does not show up in since().
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }
    // A position is the number of bytes output so far. It belongs to the currently open document,
    // so take a new one after each open_page().
    std::size_t mark() { return output_so_far().size(); }
    std::string since(std::size_t from) { return output_so_far().substr(from); }
    // The whole file after close.
    std::string finish() {
        // The close has to come before the read, because the resources, image objects and page
        // dictionary that the tests look for are complete only in the closed file.
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    std::string file;
};

// ---- copy_mono ---------------------------------------------------------------------------------

TEST_F(PdfImages, CopyMonoChoosesTheImageFormByItsColours) {
    // As a colour argument this value means that pixels of that bit are transparent. One
    // transparent colour turns the bitmap into an image mask, and two leave nothing to draw.
    const kx_color_index none = kx_no_color_index;
    struct pdfiw_mono_case {
        const char* what;
        kx_color_index zero, one;
        std::string expect;   // empty: nothing written at all
    };
    // The image is placed at x 10, y 20 with size 8 by 8. PDF puts the first row at the top of the
    // unit square, so the height is negative and the origin is 20 + 8 = 28. The first row then
    // lands at 28 - 8 = 20, the y that was passed in.
    const std::string matrix = "q 8 0 0 -8 10 28 cm\n";
    const std::string plain = pdfiw_bytes(pdfiw_rows8, 8);
    // Two cases need complemented samples. A mask with the default Decode paints its 0-bits, so
    // painting the 1-bits means inverting the data. In DeviceGray 0 is black, so a bitmap whose
    // 0-bits are white is inverted as well.
    const std::string inverted = pdfiw_bytes(pdfiw_rows8, 8, 0xFF);
    const std::string mask_keys = "BI\n/IM true\n/W 8\n/H 8\n/BPC 1\nID ";
    // The black mask expects no colour operator because black is already the current fill colour
    // on a new page, while red has to be set first with "1 0 0 rg". The two grey cases use the
    // same keys and differ only in the polarity of the samples.
    const pdfiw_mono_case cases[] = {
        {"both transparent", none, none, ""},
        {"1-bits paint black (the colour already written)", none, 0x000000,
         matrix + mask_keys + inverted + "\nEI Q\n"},
        {"0-bits paint red", 0xFF0000, none,
         "1 0 0 rg\n" + matrix + mask_keys + plain + "\nEI Q\n"},
        {"black and white", 0x000000, 0xFFFFFF,
         matrix + "BI\n/CS/G\n/W 8\n/H 8\n/BPC 1\nID " + plain + "\nEI Q\n"},
        {"white and black", 0xFFFFFF, 0x000000,
         matrix + "BI\n/CS/G\n/W 8\n/H 8\n/BPC 1\nID " + inverted + "\nEI Q\n"},
    };
    for (const pdfiw_mono_case& c : cases) {
        // Each case gets its own document, since the fill colour set by one case would otherwise
        // decide whether the next one writes a colour operator.
        open_page();
        const std::size_t m = mark();
        ASSERT_EQ(kdev_pdf_copy_mono(pdev, pdfiw_rows8, 0, 1, kx_no_bitmap_id, 10, 20, 8, 8, c.zero,
                                     c.one),
                  0)
            << c.what;
        EXPECT_EQ(since(m), c.expect) << c.what;
        const std::string pdf = finish();
        // A grey image needs the ImageB procedure set on its page. The page resources are written
        // after the content, so this is checked in the closed file and not in since().
        if (c.expect.find("/CS/G") != std::string::npos) {
            EXPECT_NE(pdf.find("/ProcSet[/PDF /ImageB]"), std::string::npos) << c.what;
        }
    }
}

TEST_F(PdfImages, CopyMonoInOtherColoursIsATwoEntryIndexedImage) {
    open_page();
    const std::size_t m = mark();
    // The 0-bits are red and the 1-bits blue, so neither the mask form nor the grey form can
    // express the bitmap.
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, pdfiw_rows8, 0, 1, kx_no_bitmap_id, 0, 0, 8, 8, 0xFF0000,
                                 0x0000FF),
              0);
    const std::string out = since(m);
    // The palette is a ColorSpace resource named in the inline image.
    EXPECT_NE(out.find("BI\n/CS/R"), std::string::npos) << out;
    // The bits go out uninverted because they are palette indexes: 0 selects the `zero` colour and
    // 1 the `one` colour.
    EXPECT_NE(out.find("/W 8\n/H 8\n/BPC 1\nID " + pdfiw_bytes(pdfiw_rows8, 8) + "\nEI Q\n"),
              std::string::npos)
        << out;
    // The search covers any key starting with "/D", so it also shows that there are no decode
    // parameters and that the base space is not spelled out in the content.
    EXPECT_EQ(out.find("/D"), std::string::npos) << "Decode [0 1] is the default of 1-bit Indexed";
    const std::string pdf = finish();
    // The highest index is 1, and the table holds three bytes per entry in octal: \377\000\000 is
    // 0xFF0000 for 0-bits and \000\000\377 is 0x0000FF for 1-bits.
    EXPECT_NE(pdf.find("[/Indexed\n/DeviceRGB\n1\n(\\377\\000\\000\\000\\000\\377)]"),
              std::string::npos)
        << pdf;
}

TEST_F(PdfImages, InlineBelowMaxInlineImageSizeThenAnXObjectSharedWhenEqual) {
    open_page();
    // 64 pixels wide: 8 bytes a row; 499 rows are 3992 bytes, 500 rows 4000.
    std::vector<std::uint8_t> bits(8 * 500);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(i * 7);
    std::size_t m = mark();
    // At 499 * 8 = 3992 bytes the samples are still below the inline limit. The next call adds a
    // single row, reaches 4000 bytes and has to switch to an XObject, so the two calls pin the
    // boundary from both sides.
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, bits.data(), 0, 8, kx_no_bitmap_id, 0, 0, 64, 499,
                                 kx_no_color_index, 0),
              0);
    EXPECT_NE(since(m).find("BI\n"), std::string::npos);
    m = mark();
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, bits.data(), 0, 8, kx_no_bitmap_id, 0, 0, 64, 500,
                                 kx_no_color_index, 0),
              0);
    std::string out = since(m);
    EXPECT_EQ(out.find("BI"), std::string::npos);
    EXPECT_NE(out.find("q 64 0 0 -500 0 500 cm\n/R"), std::string::npos) << out;
    EXPECT_NE(out.find(" Do\nQ\n"), std::string::npos) << out;
    // The same bits again elsewhere: the equal XObject is shared.
    m = mark();
    // No bitmap id is passed, so the sharing can come only from comparing the finished objects.
    // Just the x origin differs, and that is part of the matrix in the content, not of the image.
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, bits.data(), 0, 8, kx_no_bitmap_id, 100, 0, 64, 500,
                                 kx_no_color_index, 0),
              0);
    const std::string again = since(m);
    // Cuts the resource name out of the content: from the first "/R" up to the next space, so "/R7
    // Do" gives "/R7".
    const auto name = [](const std::string& s) {
        const std::size_t at = s.find("/R");
        return s.substr(at, s.find(' ', at) - at);
    };
    EXPECT_EQ(name(again), name(out));
    const std::string pdf = finish();
    // The count is 1 for three drawings: the inline image has no /Subtype key, and the two large
    // ones refer to a single object.
    EXPECT_EQ(pdfiw_count(pdf, "/Subtype/Image"), 1u);
    EXPECT_NE(pdf.find("/ImageMask true"), std::string::npos);
    // Listed in the page's XObject resources.
    EXPECT_NE(pdf.find(name(out) + "\n" + name(out).substr(2) + " 0 R"), std::string::npos);
    // The external checkers are optional. Where qpdf is not installed the text checks above still
    // decide the result.
    if (pdft_have("qpdf")) {
        EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0);
    }
}

TEST_F(PdfImages, ACopyColorBitmapIsWrittenOnceAndReusedById) {
    open_page();
    // 40 x 40 RGB: 4800 bytes, an XObject.
    std::vector<std::uint8_t> rgb(40 * 40 * 3);
    // The byte pattern repeats every 251 bytes, which does not line up with the 120-byte rows, so
    // the image is not uniform from row to row.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i % 251);
    std::size_t m = mark();
    // The id 77 is what links the two calls. The second passes the same id at x 300 and must refer
    // to the image already written.
    ASSERT_EQ(kdev_pdf_copy_color(pdev, rgb.data(), 0, 120, 77, 10, 10, 40, 40), 0);
    const std::string first = since(m);
    m = mark();
    ASSERT_EQ(kdev_pdf_copy_color(pdev, rgb.data(), 0, 120, 77, 300, 10, 40, 40), 0);
    const std::string second = since(m);
    // Rebuilding the string from the matrix and the tail shows that nothing else, such as a colour
    // operator, comes before "/R". The vertical origin is 10 + 40 = 50.
    EXPECT_EQ(first, "q 40 0 0 -40 10 50 cm\n" + first.substr(first.find("/R")));
    EXPECT_EQ(second.substr(second.find("/R")), first.substr(first.find("/R")));
    EXPECT_NE(second.find("q 40 0 0 -40 300 50 cm\n"), std::string::npos);
    // A small one is inline with the short names.
    m = mark();
    // The samples amount to 4 * 3 * 2 = 24 bytes, well under the inline limit. The raster is still
    // 120, so the second row is taken from offset 120 and not from offset 12.
    ASSERT_EQ(kdev_pdf_copy_color(pdev, rgb.data(), 0, 120, 78, 0, 0, 4, 2), 0);
    EXPECT_NE(since(m).find("BI\n/CS/RGB\n/W 4\n/H 2\n/BPC 8\n"), std::string::npos) << since(m);
    const std::string pdf = finish();
    EXPECT_EQ(pdfiw_count(pdf, "/Subtype/Image"), 1u);
    EXPECT_NE(pdf.find("/ColorSpace/DeviceRGB"), std::string::npos);
    // CompressPages is 0 in this document, so the setting for page contents does not keep image
    // data from being compressed.
    EXPECT_NE(pdf.find("/Filter/FlateDecode"), std::string::npos);
}

// ---- fill_mask ------------------------------------------------------------------------------------

TEST_F(PdfImages, FillMaskPaintsPureColoursAndLeavesAlphaMasksToTheLibrary) {
    open_page();
    kx_device_color red;
    set_nonclient_dev_color(&red, 0xFF0000);
    std::size_t m = mark();
    // With a pure colour, depth 1 and no clip path the call comes down to a one-colour mask: the
    // colour is set, then the bitmap is written as an inline image mask.
    ASSERT_EQ(kdev_pdf_fill_mask(pdev, pdfiw_rows8, 0, 1, kx_no_bitmap_id, 0, 0, 8, 8, &red, 1,
                                 kq_logical_operation(0xFC), nullptr),
              0);
    std::string out = since(m);
    EXPECT_NE(out.find("1 0 0 rg\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BI\n/IM true"), std::string::npos) << out;
    // Two bits a pixel: an alpha mask, drawn by the default procedure.
    const std::uint8_t alpha[4] = {0xFF, 0x55, 0xAA, 0x0F};
    m = mark();
    // (The library's procedure reads back, which the writer cannot do: its
    // error is the caller's cue to draw the glyph another way.)
    (void)kdev_pdf_fill_mask(pdev, alpha, 0, 2, kx_no_bitmap_id, 0, 0, 8, 2, &red, 2,
                             kq_logical_operation(0xFC), nullptr);
    out = since(m);
    EXPECT_EQ(out.find("BI"), std::string::npos) << out;
    EXPECT_EQ(out.find("Do"), std::string::npos) << out;
}

// ---- Tiles -------------------------------------------------------------------------------------------

kx_strip_bitmap pdfiw_tile(std::uint8_t* data, int w, int h, std::uint32_t raster,
                           kx_bitmap_id id) {
    // The fields not set below stay zero. The tile points at the caller's data without copying it,
    // so the buffer must outlive its use. The repeat size equals the full size, so the bitmap
    // holds exactly one cell.
    kx_strip_bitmap t{};
    t.data = data;
    t.raster = raster;
    t.size.x = w;
    t.size.y = h;
    t.id = id;
    t.rep_width = static_cast<std::uint16_t>(w);
    t.rep_height = static_cast<std::uint16_t>(h);
    return t;
}

TEST_F(PdfImages, AnUncolouredTileBecomesOnePatternUsedByEachFill) {
    open_page();
    std::uint8_t cell[8];
    // The tile takes a pointer to non-const data, so the constant rows are copied into a local
    // cell first.
    std::memcpy(cell, pdfiw_rows8, 8);
    const kx_strip_bitmap tile = pdfiw_tile(cell, 8, 8, 1, 5);
    std::size_t m = mark();
    // With `zero` transparent and only `one` given, the tile is a stencil whose colour is supplied
    // at each fill and not stored in the pattern.
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 10, 20, 100, 100, kx_no_color_index,
                                            0xFF0000, 0, 0),
              0);
    const std::string out = since(m);
    // The pattern space and the pattern are resources named in the content.
    EXPECT_EQ(out.substr(0, 19), "q 10 0 0 10 0 0 cm\n") << out;
    // The colour components come before the pattern name, as an uncoloured pattern requires. The
    // rectangle is written under a scale of 10, so 10, 20, 100, 100 in device pixels becomes 1 2
    // 10 10.
    EXPECT_NE(out.find(" cs 1 0 0/R"), std::string::npos) << out;
    EXPECT_NE(out.find(" scn 1 2 10 10 re f Q\n"), std::string::npos) << out;
    // Again: the same pattern, nothing new made.
    m = mark();
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 200, 20, 50, 8, kx_no_color_index,
                                            0xFF0000, 0, 0),
              0);
    const std::string again = since(m);
    // Returns the name that stands just before " scn" by searching backwards from it, since the
    // colour space named earlier also starts with "/R". It gives an empty string when no pattern
    // is set.
    const auto scn = [](const std::string& t) {
        const std::size_t e = t.find(" scn");
        const std::size_t b = t.rfind("/R", e);
        return e == std::string::npos || b == std::string::npos ? std::string() : t.substr(b, e - b);
    };
    // Without this check, two outputs that both lack a pattern would compare equal as empty
    // strings and the next test would pass for the wrong reason.
    EXPECT_FALSE(scn(out).empty());
    EXPECT_EQ(scn(again), scn(out));
    EXPECT_NE(again.find(" scn 20 2 5 0.8 re f Q\n"), std::string::npos) << again;
    // A rectangle smaller than the tile both ways is the library's.
    m = mark();
    // At 5 by 5 against a tile of 8 by 8 the fill makes no use of the pattern, but the call must
    // still succeed. The earlier 50 by 8 fill is as high as the tile and does use it.
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 300, 20, 5, 5, kx_no_color_index,
                                            0xFF0000, 0, 0),
              0);
    EXPECT_EQ(since(m).find("scn"), std::string::npos);
    const std::string pdf = finish();
    EXPECT_EQ(pdfiw_count(pdf, "/PatternType 1"), 1u);
    // PaintType 2 marks the cell as uncoloured. The cell is a unit square, and the matrix scales
    // it to 8 pixels of 0.1 point, which is 0.8.
    EXPECT_NE(pdf.find("/PatternType 1/PaintType 2/TilingType 1/Resources<<\n/ProcSet[/PDF/ImageB]>>\n"
                       "/Matrix[0.8 0 0 0.8 0 0]/BBox[0 0 1 1]/XStep 1/YStep 1/Length "),
              std::string::npos)
        << pdf;
    // The underlying space gives the number and meaning of the components before scn, here three
    // for an RGB device.
    EXPECT_NE(pdf.find("[/Pattern /DeviceRGB]"), std::string::npos);
    if (pdft_have("qpdf")) {
        EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0);
    }
}

TEST_F(PdfImages, TileColoursPhasesAndLimits) {
    // On a grey device the uncoloured tile's colour is one grey component.
    open_page([](kx_device_pdf* d) { pdf_set_process_color_model(d, 0); });
    std::uint8_t cell[8];
    std::memcpy(cell, pdfiw_rows8, 8);
    kx_strip_bitmap tile = pdfiw_tile(cell, 8, 8, 1, 6);
    std::size_t m = mark();
    // The grey value 0x80 is written as 128 / 255 = 0.501961. The phase of 10 is larger than the
    // 8-pixel cell on purpose, to show that it is reduced.
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 0, 0, 16, 16, kx_no_color_index, 0x80, 3,
                                            10),
              0);
    EXPECT_NE(since(m).find(" cs 0.501961/R"), std::string::npos) << since(m);
    // Another phase of the same tile is another pattern, its cell moved
    // by the phase: (3 mod 8, 10 mod 8) pixels.
    m = mark();
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 0, 0, 16, 16, kx_no_color_index, 0x80, 0,
                                            0),
              0);
    std::string pdf = finish();
    EXPECT_EQ(pdfiw_count(pdf, "/PatternType 1"), 2u);
    // The phase moves the origin backwards in points: 3 mod 8 = 3 pixels gives -0.3, and 10 mod 8
    // = 2 pixels gives -0.2.
    EXPECT_NE(pdf.find("/Matrix[0.8 0 0 0.8 -0.3 -0.2]"), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("[/Pattern /DeviceGray]"), std::string::npos);

    // A coloured cell at least MaxInlineImageSize bytes is an image
    // XObject drawn by the cell; over 65500 bytes the library draws it.
    open_page([](kx_device_pdf* d) { d->PDFA = 1; });
    // One buffer serves both tiles. The small one reads 40 * 3 = 120 bytes of each 450-byte row,
    // 4800 bytes in all, which is over the inline limit. The large one uses all 150 * 450 = 67500
    // bytes and so exceeds 65500.
    std::vector<std::uint8_t> rgb(150 * 150 * 3, 0x40);
    kx_strip_bitmap big = pdfiw_tile(rgb.data(), 40, 40, 450, 7);
    m = mark();
    // Both colours are kx_no_color_index, which marks the tile as coloured: its samples are RGB
    // pixels and not bits.
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &big, 0, 0, 80, 80, kx_no_color_index,
                                            kx_no_color_index, 0, 0),
              0);
    EXPECT_NE(since(m).find("scn"), std::string::npos);
    kx_strip_bitmap huge = pdfiw_tile(rgb.data(), 150, 150, 450, 8);
    m = mark();
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &huge, 0, 0, 300, 300, kx_no_color_index,
                                            kx_no_color_index, 0, 0),
              0);
    EXPECT_EQ(since(m).find("scn"), std::string::npos);
    pdf = finish();
    // The new document contains the pattern of the 40 by 40 tile alone, because the oversized tile
    // made none.
    EXPECT_EQ(pdfiw_count(pdf, "/PatternType 1"), 1u);
    // PDF/A: a newline before "endstream" of the cell that invokes the XObject.
    EXPECT_NE(pdf.find("/PaintType 1/TilingType 1/Resources<<\n/XObject<</R"), std::string::npos);
    EXPECT_NE(pdf.find(" Do\n\nendstream\n"), std::string::npos) << pdf;
}

// ---- The image writer ------------------------------------------------------------------------

TEST_F(PdfImages, AnInlineFaxMaskIsWrittenKeyByKey) {
    open_page();
    pdf_image_writer w;
    pdf_image_writer_init(&w);
    kq_image1_t mask;
    kq_image_t_init_mask_adjust(&mask, false, true);
    mask.Width = mask.Height = 8;
    mask.BitsPerComponent = 1;
    const std::size_t m = mark();
    // From here the calls follow the writer's fixed order: begin the image, add the encoder, write
    // the dictionary, send the rows, close the encoder and emit the result. The encoder has to be
    // in place before pdf_begin_image_data so that its filter and parameters get into the
    // dictionary.
    ASSERT_EQ(pdf_begin_write_image(pdev, &w, kx_no_bitmap_id, 8, 8, nullptr, true), 0);
    ASSERT_EQ(psdf_CFE_binary(&w.binary[0], 8, 8, false), 0);
    ASSERT_EQ(pdf_begin_image_data(pdev, &w, &mask, nullptr, 0), 0);
    ASSERT_EQ(pdf_copy_mask_bits(w.binary[0].strm, pdfiw_rows8, 0, 1, 8, 8, 0), 0);
    ASSERT_EQ(pdf_end_image_binary(pdev, &w, 8), 0);
    kq_matrix mat;
    pdf_make_bitmap_matrix(&mat, 0, 0, 8, 8, 8);
    // The matrix can be written this late because the encoded bytes are still held in the writer.
    // Nothing of the image reaches the page before pdf_end_write_image, so the matrix comes out
    // ahead of "BI".
    pdf_put_image_matrix(pdev, &mat, 1.0);
    ASSERT_EQ(pdf_end_write_image(pdev, &w), 1);
    const std::string out = since(m);
    const std::string head =
        "q 8 0 0 -8 0 8 cm\nBI\n/IM true\n/W 8\n/H 8\n/BPC 1\n/F/CCF\n/DP<</K -1\n/Columns 8\n"
        "/BlackIs1 true>>\nID ";
    // Only the text around the samples is compared here. The fax bytes in between are checked by
    // decoding them with poppler below.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "\nEI Q\n") << out;
    const std::string pdf = finish();
    // poppler decodes the fax data back to the rows; the mask (Decode
    // [0 1]) paints their 0-bits: the inside of the frame off the diagonal.
    if (pdft_have("pdftoppm")) {
        // At 720 dpi one output pixel is one device pixel. The page is 792 points or 7920 pixels
        // high, so the bottom eight rows start at 7912.
        const auto r = pdft_run("pdftoppm -r 720 -gray -x 0 -y 7912 -W 8 -H 8 '" + file + "' '" +
                                dir + "/fax'");
        ASSERT_EQ(r.first, 0) << r.second;
        const std::string pgm = pdft_slurp(dir + "/fax-1.pgm");
        // The 8 by 8 grey image is the last 64 bytes of the file, so taking them from the end
        // avoids parsing the header.
        const std::string px = pgm.substr(pgm.size() - 64);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // The leftmost pixel is the highest bit of the byte, hence 7 - x.
                const bool zero = ((pdfiw_rows8[y] >> (7 - x)) & 1) == 0;
                // Row 0 is at the image's bottom edge (device y 0).
                EXPECT_EQ(static_cast<unsigned char>(px[(7 - y) * 8 + x]) < 128, zero)
                    << x << "," << y;
            }
        }
    }
}

TEST_F(PdfImages, DecodeIsWrittenOnlyWhenItDiffersFromTheDefault) {
    open_page([](kx_device_pdf* d) { d->PDFA = 1; });
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    // The table holds 16 entries of 3 bytes, one for each value of a 4-bit sample.
    std::uint8_t* table = kq_alloc_string(env.mem(), 48, "test palette");
    std::memset(table, 0x80, 48);
    kq_color_space* indexed = nullptr;
    ASSERT_EQ(kq_cspace_build_Indexed(&indexed, rgb, 16, table, 48, env.mem()), 0);
    rc_decrement_cs(rgb, "test");
    struct pdfiw_decode_case {
        const char* what;
        bool mask;
        float d0, d1;
        bool interpolate;
        const char* expect;
    };
    // For a 4-bit Indexed image the default Decode is [0 15], since 2^4 - 1 = 15, and it is
    // omitted; the reverse is written. A mask's Decode is reduced to its direction, so [2 0] comes
    // out as [1 0]. Interpolate is requested in the last case and must be missing, as PDF/A
    // forbids it.
    const pdfiw_decode_case cases[] = {
        {"Indexed [0 15]", false, 0, 15, false, "/W 2\n/H 1\n/BPC 4\n"},
        {"Indexed [15 0]", false, 15, 0, false, "/W 2\n/H 1\n/BPC 4\n/D[15\n0]\n\n"},
        {"mask [1 0]", true, 1, 0, false, "/IM true\n/W 2\n/H 1\n/BPC 1\n/D[1\n0]\n\n"},
        {"mask [2 0]", true, 2, 0, false, "/IM true\n/W 2\n/H 1\n/BPC 1\n/D[1\n0]\n\n"},
        {"mask [0 1], Interpolate under PDF/A", true, 0, 1, true, "/IM true\n/W 2\n/H 1\n/BPC 1\n"},
    };
    for (const pdfiw_decode_case& c : cases) {
        kq_image1_t im;
        if (c.mask) {
            kq_image_t_init_mask_adjust(&im, false, true);
            im.BitsPerComponent = 1;
        } else {
            kq_image_t_init(&im, indexed);
            im.BitsPerComponent = 4;
        }
        im.Width = 2;
        im.Height = 1;
        im.Decode[0] = c.d0;
        im.Decode[1] = c.d1;
        im.Interpolate = c.interpolate;
        // The stream serves only as a holder for a dictionary. Its entries are printed into the
        // page contents to be compared and it is freed afterwards, without becoming an object of
        // the file.
        cos_stream_t* pcs = cos_stream_alloc(pdev, "test");
        ASSERT_NE(pcs, nullptr);
        // No colour-space value is passed, which is why the expected text of the Indexed cases has
        // no /CS key.
        ASSERT_EQ(pdf_put_image_values(cos_stream_dict(pcs), pdev, &im, &pdf_image_names_short,
                                       nullptr),
                  0)
            << c.what;
        const std::size_t m = mark();
        ASSERT_GE(cos_stream_elements_write(pcs, pdev), 0);
        EXPECT_EQ(since(m), c.expect) << c.what;
        cos_free(pcs, "test");
    }
    rc_decrement_cs(indexed, "test");
}

// Two encodings of the same image, fed without a verdict from the chooser:
// the size rules keep the smaller one when one is over 1 MiB and the other
// below a third of it, and at the end the first wins when nothing decides.
TEST_F(PdfImages, TheSizeRulesChooseBetweenTwoEncodings) {
    struct pdfiw_choice_case {
        const char* what;
        std::size_t main_bytes, alt_bytes;
        bool at_end;
        int kept;   // 0, 1, or -1 when undecided
    };
    // The threshold for 2 MiB is about 683 KiB, so 500 KiB wins early. For 1500 KiB it is 500 KiB,
    // so 1200 KiB decides nothing, and at the end the first encoding is kept although the second
    // is smaller.
    const pdfiw_choice_case cases[] = {
        {"2 MiB against 500 KiB", 2u << 20, 500u << 10, false, 1},
        {"500 KiB against 2 MiB", 500u << 10, 2u << 20, false, 0},
        {"close sizes undecided", 1500u << 10, 1200u << 10, false, -1},
        {"close sizes at the end: the first", 1500u << 10, 1200u << 10, true, 0},
        {"equal sizes at the end", 3000, 3000, true, 0},
    };
    std::vector<std::uint8_t> noise(2u << 20);
    // A fixed seed gives the same bytes in every run. The multiplication relies on unsigned
    // wrap-around, and the buffer is as long as the largest case.
    std::uint32_t v = 1;
    for (std::uint8_t& b : noise) {
        v = v * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(v >> 16);
    }
    for (const pdfiw_choice_case& c : cases) {
        open_page();
        pdf_image_writer w;
        pdf_image_writer_init(&w);
        ASSERT_EQ(pdf_begin_write_image(pdev, &w, kx_no_bitmap_id, 100, 100, nullptr, false), 0);
        ASSERT_EQ(pdf_make_alt_stream(pdev, &w.binary[1]), 0);
        ASSERT_EQ(psdf_setup_compression_chooser(&w.binary[2], pdev, 100, 100, 3, 8), 0);
        // The count is raised by hand once all three writers are set up: the main encoding, the
        // alternate and the chooser.
        w.alt_writer_count = 3;
        cos_stream_t* s0 = cos_stream_from_pipeline(w.binary[0].strm);
        cos_stream_t* s1 = cos_stream_from_pipeline(w.binary[1].strm);
        // The number is noted before the choice because the survivor must carry it. If the
        // alternate wins, it takes over the number of the main stream, so references to the image
        // stay valid.
        const std::int64_t number = s0->object_number;
        std::uint32_t n;
        sputs(w.binary[0].strm, noise.data(), static_cast<std::uint32_t>(c.main_bytes), &n);
        sputs(w.binary[1].strm, noise.data(), static_cast<std::uint32_t>(c.alt_bytes), &n);
        ASSERT_EQ(pdf_choose_compression(&w, c.at_end), 0) << c.what;
        if (c.kept < 0) {
            EXPECT_EQ(w.alt_writer_count, 3) << c.what;
            // An undecided writer still owns three open chains and their streams, so it is dropped
            // as a whole before the next document.
            pdf_image_writer_abort(pdev, &w);
            continue;
        }
        EXPECT_EQ(w.alt_writer_count, 1) << c.what;
        cos_stream_t* kept = c.kept == 0 ? s0 : s1;
        EXPECT_EQ(w.data, kept) << c.what;
        EXPECT_EQ(w.pres->object, kept) << c.what;
        EXPECT_EQ(kept->object_number, number) << c.what;
        // After an early choice the winner is still open for more rows and has moved to binary[0],
        // even if it began in binary[1], so it has to be ended here. After a choice at the end its
        // length is already final.
        if (!c.at_end) {
            EXPECT_EQ(cos_stream_from_pipeline(w.binary[0].strm), kept) << c.what;
            ASSERT_EQ(pdf_end_image_binary(pdev, &w, 100), 0);
        }
        // No filter was added to either writer, so the stream length equals the number of bytes
        // sent.
        EXPECT_EQ(cos_stream_length(kept),
                  static_cast<std::int64_t>(c.kept == 0 ? c.main_bytes : c.alt_bytes))
            << c.what;
        ASSERT_EQ(pdf_end_write_image(pdev, &w), 0);
    }
}

// An image declared with 20 rows that ends after 10.
TEST_F(PdfImages, AnImageCutShortGetsFillerRowsOnlyWhenItsEncoderNeedsThem) {
    for (const bool dct : {true, false}) {
        open_page([&](kx_device_pdf* d) {
            if (dct) {
                d->params.ColorImage.Filter = "DCTEncode";
                d->params.ColorImage.filter_class = &s_DCTE_template;
            } else {
                d->params.ColorImage.Filter = "FlateEncode";
                d->params.ColorImage.filter_class = &s_zlibE_template;
            }
        });
        // Flate: an Indexed image, whose chain has no predictor; DCT: RGB.
        kq_image1_t im;
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
        kq_color_space* space = rgb;
        if (!dct) {
            std::uint8_t* table = kq_alloc_string(env.mem(), 768, "test palette");
            for (int i = 0; i < 768; ++i) table[i] = static_cast<std::uint8_t>(i);
            ASSERT_EQ(kq_cspace_build_Indexed(&space, rgb, 256, table, 768, env.mem()), 0);
        }
        kq_image_t_init(&im, space);
        im.Width = 16;
        im.Height = 20;
        im.BitsPerComponent = 8;
        // A row of 16 pixels takes 16 * 3 = 48 bytes in RGB and 16 bytes as palette indexes. The
        // row buffer below has the larger size and is used for both.
        const int row_bytes = dct ? 48 : 16;
        pdf_image_writer w;
        pdf_image_writer_init(&w);
        ASSERT_EQ(pdf_begin_write_image(pdev, &w, kx_no_bitmap_id, 16, 20, nullptr, false), 0);
        ASSERT_EQ(psdf_setup_image_filters(pdev, &w.binary[0], &im, nullptr, nullptr, true), 0);
        ASSERT_EQ(pdf_begin_image_data(pdev, &w, &im, nullptr, 0), 0);
        std::vector<std::uint8_t> row(48);
        for (int y = 0; y < 10; ++y) {
            for (int i = 0; i < 48; ++i) row[i] = static_cast<std::uint8_t>(y * 20 + i);
            std::uint32_t n;
            sputs(w.binary[0].strm, row.data(), static_cast<std::uint32_t>(row_bytes), &n);
        }
        // The padding must come before pdf_end_image_binary, because the filler rows pass through
        // the encoder while it is still open.
        ASSERT_EQ(pdf_complete_image_data(pdev, &w, 10, 16, dct ? 24 : 8), 0);
        ASSERT_EQ(pdf_end_image_binary(pdev, &w, 10), 0);
        ASSERT_EQ(pdf_end_write_image(pdev, &w), 0);
        const std::size_t m = mark();
        kq_matrix mat;
        pdf_make_bitmap_matrix(&mat, 0, 0, 16, 20, 20);
        // The matrix is built for the declared 20 rows. Recording 10 rows in the resource makes
        // pdf_do_image shrink it: -20 becomes -10 and the origin 20 becomes 10, so the first row
        // stays at y 0.
        static_cast<pdf_x_object_t*>(w.pres)->data_height = 10;
        ASSERT_EQ(pdf_do_image(pdev, w.pres, &mat, true), 0);
        // Scaled by 10/20 and moved up by half: the 10 rows keep their place.
        EXPECT_EQ(since(m).substr(0, 22), "q 16 0 0 -10 0 10 cm\n/") << since(m);
        // The object number is read while the device is open, as the resource is not to be used
        // after finish().
        const long number = static_cast<long>(pdf_resource_id(w.pres));
        // In the DCT pass both pointers name the same space, so the test prevents a second release
        // of it.
        if (space != rgb) rc_decrement_cs(space, "test");
        rc_decrement_cs(rgb, "test");
        const std::string pdf = finish();
        EXPECT_NE(pdf.find("/Height 10"), std::string::npos) << (dct ? "DCT" : "Flate");
        if (!pdft_have("qpdf")) continue;
        // The JPEG data is fetched undecoded so that djpeg can read it, while the Flate data is
        // fetched decoded so that its rows can be counted.
        const auto raw = pdft_run("qpdf --show-object=" + std::to_string(number) +
                                  (dct ? " --raw-stream-data '" : " --filtered-stream-data '") +
                                  file + "'");
        ASSERT_EQ(raw.first, 0);
        if (!dct) {
            // Flate: only the 10 rows written.
            EXPECT_EQ(raw.second.size(), 160u);
            continue;
        }
        // DCT: the encoder completed all 20 rows.
        if (!pdft_have("djpeg")) continue;
        std::ofstream(dir + "/cut.jpg", std::ios::binary) << raw.second;
        // The first 15 bytes are enough for the 13-byte header "P6", "16 20", "255". They show 20
        // rows in the JPEG data even though the dictionary says /Height 10.
        const auto dj = pdft_run("djpeg -pnm '" + dir + "/cut.jpg' | head -c 15");
        EXPECT_NE(dj.second.find("16 20"), std::string::npos) << dj.second;
    }
}

// ---- Pages read back ------------------------------------------------------------------------

// Every bitmap form on one page, drawn by poppler: each colour lands where
// the device put it.
TEST_F(PdfImages, BitmapsDrawWhereAndInTheColoursTheyWereGiven) {
    if (!pdft_have("pdftoppm") || !pdft_have("qpdf")) GTEST_SKIP() << "poppler or qpdf missing";
    open_page();
    // 80 x 80 pixel blocks (8 points) made of 1-bit rows of all ones.
    std::vector<std::uint8_t> ones(10 * 80, 0xFF);
    // Device pixels are a tenth of a point, so y 7040 and height 80 put the block between 704 and
    // 712 points from the bottom of the page.
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, ones.data(), 0, 10, kx_no_bitmap_id, 0, 7040, 80, 80,
                                 kx_no_color_index, 0xFF0000),
              0);   // red mask
    ASSERT_EQ(kdev_pdf_copy_mono(pdev, ones.data(), 0, 10, kx_no_bitmap_id, 800, 7040, 80, 80,
                                 0xFFFFFF, 0x0000FF),
              0);   // Indexed: blue ones
    std::vector<std::uint8_t> rgb(80 * 80 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 0;
        rgb[i + 1] = 0xC0;
        rgb[i + 2] = 0;
    }
    ASSERT_EQ(kdev_pdf_copy_color(pdev, rgb.data(), 0, 240, 91, 1600, 7040, 80, 80), 0);   // green
    std::uint8_t cell[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const kx_strip_bitmap tile = pdfiw_tile(cell, 8, 8, 1, 12);
    // The rectangle holds ten by ten cells, and all bits of the cell are set, so the pattern must
    // appear as a solid block without gaps.
    ASSERT_EQ(kdev_pdf_strip_tile_rectangle(pdev, &tile, 2400, 7040, 80, 80, kx_no_color_index,
                                            0xFFC000, 0, 0),
              0);   // orange pattern
    finish();
    EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0);
    // At 72 dpi one pixel is one point, giving 612 by 792 pixels. Anti-aliasing is off so that
    // edges do not blend with the background.
    ASSERT_EQ(pdft_run("pdftoppm -r 72 -aa no -aaVector no '" + file + "' '" + dir + "/pg'").first, 0);
    const std::string ppm = pdft_slurp(dir + "/pg-1.ppm");
    // The pixel data is located from the end of the file, which makes the length of the header
    // irrelevant.
    const std::size_t data = ppm.size() - 612 * 792 * 3;
    // Block centres at (4 + 80k, 792 - 704 - 4) points from the top left.
    const auto pixel = [&](int x, int y) {
        const std::size_t at = data + (static_cast<std::size_t>(y) * 612 + x) * 3;
        return (static_cast<unsigned>(static_cast<unsigned char>(ppm[at])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(ppm[at + 1])) << 8) |
               static_cast<unsigned char>(ppm[at + 2]);
    };
    // poppler's colour transform may move a channel by a level or two.
    const auto near = [](unsigned got, unsigned want) {
        // Compares the three channels one by one, because a difference taken on the packed value
        // would mix a small change in one channel with the others.
        for (int shift = 0; shift < 24; shift += 8) {
            const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
            if (a - b > 2 || b - a > 2) return false;
        }
        return true;
    };
    EXPECT_TRUE(near(pixel(4, 84), 0xFF0000u)) << std::hex << pixel(4, 84);
    EXPECT_TRUE(near(pixel(84, 84), 0x0000FFu)) << std::hex << pixel(84, 84);
    EXPECT_TRUE(near(pixel(164, 84), 0x00C000u)) << std::hex << pixel(164, 84);
    EXPECT_TRUE(near(pixel(244, 84), 0xFFC000u)) << std::hex << pixel(244, 84);
    // This point lies in the gap between the blocks at 80 to 88 and 160 to 168, so it must still
    // be white paper. It would catch a block drawn too wide.
    EXPECT_TRUE(near(pixel(124, 84), 0xFFFFFFu)) << std::hex << pixel(124, 84);
}

}  // namespace
}  // namespace corvane
