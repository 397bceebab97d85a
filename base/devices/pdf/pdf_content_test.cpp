// Tests of the PDF writer's content contexts, indirect objects, value
// encoding, data-stream filters and functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/shading/function.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream_test_support.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// Each test opens a PDF device, drives the writer's internal calls directly and compares the exact
// bytes that reach the output, the asides file or the xref file. Most take a mark, the output's
// size so far, just before a call and read what the call appended with since(mark), so a mark has
// to be renewed after each step that writes. Objects are checked by number, which works because a
// new device numbers them in a fixed order. Device fields changed for one case are put back before
// the test ends, and files are flushed before they are read by name.
class PdfContent : public pdf_device_fixture {
protected:
    // A device writing uncompressed contents straight to its file.
    kx_device_pdf* open_plain(const char* name = "c.pdf") {
        return open_device(path(name), [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
        });
    }
    // The output written since `from`.
    std::string since(std::size_t from) { return output_so_far().substr(from); }
};

// The second line is a PDF comment whose four bytes all lie above 127, the customary sign to
// transfer tools that the file is binary. The header is 15 bytes long, and a page's contents
// follow it directly.
const std::string pdfc_header = "%PDF-1.4\n%\307\354\217\242\n";

// One page is walked through the contexts in order, so each expected string depends on the state
// the step before left. The page starts with a scale of 0.1 and each text level multiplies by 10,
// which brings text back to a scale of 1.
TEST_F(PdfContent, EachTransitionWritesItsOperators) {
    open_plain();
    // Objects 1-3 are the catalog, the information and the page tree; the
    // first page takes 4, its contents 5 and their length 6.
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STRING), 0);
    EXPECT_EQ(pdev->context, PDF_IN_STRING);
    EXPECT_EQ(output_so_far(), pdfc_header +
                                   "5 0 obj\n<</Length 6 0 R>>\nstream\n"
                                   "q 0.1 0 0 0.1 0 0 cm\n"
                                   "q\n10 0 0 10 0 0 cm BT\n");
    EXPECT_EQ(pdev->procsets & Text, Text);
    // Two q operators have been written, yet the depth is 1: the page's own outer q is not
    // counted. That is why the depth is 0 again after the text level closes, while one more Q
    // still comes before endstream.
    EXPECT_EQ(pdev->viewer_depth, 1);
    std::size_t mark = output_so_far().size();

    // string -> text writes nothing of its own, text -> stream ends the
    // text object and its level.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
    EXPECT_EQ(since(mark), "ET\nQ\n");
    EXPECT_EQ(pdev->viewer_depth, 0);
    mark = output_so_far().size();
    // stream -> text -> stream again.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_TEXT), 0);
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
    EXPECT_EQ(since(mark), "q\n10 0 0 10 0 0 cm BT\nET\nQ\n");
    mark = output_so_far().size();

    // string -> none closes every level and writes the Length object.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STRING), 0);
    ASSERT_EQ(pdf_close_contents(pdev, true), 0);
    EXPECT_EQ(pdev->context, PDF_IN_NONE);
    // The whole stream is rebuilt here, because the Length must cover the parts checked before the
    // last mark as well: 21 bytes of page scale, three text levels of 27 bytes each and the final
    // Q line of 2 make 104. The newline before endstream belongs to that Q line and is counted.
    const std::string stream_data = "q 0.1 0 0 0.1 0 0 cm\nq\n10 0 0 10 0 0 cm BT\nET\nQ\n"
                                    "q\n10 0 0 10 0 0 cm BT\nET\nQ\nq\n10 0 0 10 0 0 cm BT\nET\nQ\nQ\n";
    EXPECT_EQ(since(mark), "q\n10 0 0 10 0 0 cm BT\nET\nQ\nQ\nendstream\nendobj\n6 0 obj\n" +
                               std::to_string(stream_data.size()) + "\nendobj\n");
    // Opening the same page's contents twice is a fault.
    pdev->contents_id = 5;
    // With the context at none but a contents number still set, the device looks like one whose
    // page contents were already written and closed. The number is cleared afterwards so that this
    // forged state does not outlive the check.
    pdev->context = PDF_IN_NONE;
    EXPECT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), kq_error_Fatal);
    pdev->contents_id = 0;
}

TEST_F(PdfContent, ARenderingIntentFollowsThePageScale) {
    open_device(path("ri.pdf"), [](kx_device_pdf* d) {
        d->compute_document_digest = 0;
        d->params.CompressPages = 0;
        d->params.DefaultRenderingIntent = ri_Saturation;
    });
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    // The scale and the intent are searched for as one string, so this checks that the intent
    // comes directly after the scale and not merely somewhere in the page.
    EXPECT_NE(output_so_far().find("q 0.1 0 0 0.1 0 0 cm\n/Saturation ri\n"), std::string::npos);
}

// ---- Values ---------------------------------------------------------------------------

struct pdfc_value_case {
    const char* name;
    // A std::string carries its own length, which the cases with zero bytes need: a plain C string
    // would end at the first of them.
    std::string value;
    int ForOPDFRead, ProduceDSC;
    std::string expected;
};

TEST_F(PdfContent, StoredValuesAreWrittenInTheirOutputForm) {
    open_plain();
    // The expected break falls after 252 bytes: the bracket, 62 groups of four bytes and the
    // digits of the 63rd number. The line is thus cut between numbers, and the remaining 50 bytes
    // begin with the blank.
    const std::string long_array = [] {
        std::string a = "[";
        for (int i = 0; i < 75; ++i) a += "123 ";
        return a + "]";   // 302 bytes
    }();
    // In names a special character becomes # and two hex digits, and # itself becomes #23 because
    // it would otherwise be read as the start of an escape. A zero byte cannot be written that way
    // in a PDF name and gets a substitute text. The hexadecimal cases show that escapes are
    // resolved first: A, an escaped parenthesis and octal 101 give 41, 28 and 41.
    const pdfc_value_case cases[] = {
        {"a name with a blank", "/A B", 0, 0, "/A#20B"},
        {"a zero byte in a name", std::string("/A\0B", 4), 0, 0, "/ABnZrB"},
        {"delimiters in a name", "/a(b)#", 0, 0, "/a#28b#29#23"},
        {"the binary name form", std::string("\0\0/N x\0", 7), 0, 0, "/N#20x"},
        {"a hexadecimal string", "<414243>", 0, 0, "<414243>"},
        {"a literal string", "(A\\101)", 0, 0, "(A\\101)"},
        {"a literal string for the PostScript reader", "(A\\101)", 1, 0, "<4141>"},
        {"the same in DSC mode", "(A\\(\\101)", 1, 1, "\n<412841>\n"},
        {"a dictionary", "<</A 1>>", 0, 0, "<</A 1>>"},
        {"a short composite in DSC mode", "[1 2]", 1, 1, "\n[1 2]"},
        {"a long composite in DSC mode", long_array, 1, 1,
         "\n" + long_array.substr(0, 252) + "\n" + long_array.substr(252) + "\n"},
    };
    for (const pdfc_value_case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one device, so both flags are set for every case; otherwise a case would
        // inherit the mode of the one before it.
        pdev->ForOPDFRead = c.ForOPDFRead;
        pdev->ProduceDSC = c.ProduceDSC;
        const std::size_t mark = output_so_far().size();
        EXPECT_EQ(pdf_write_value(pdev, reinterpret_cast<const std::uint8_t*>(c.value.data()),
                                  static_cast<std::uint32_t>(c.value.size()), -1),
                  0);
        EXPECT_EQ(since(mark), c.expected);
    }
    pdev->ForOPDFRead = 0;
}

// Stands in for the device's key set-up. The key is 5 bytes, matching the 40-bit KeyLength, and
// its last byte is the low byte of the object number, so a string's cipher depends on the object
// it belongs to. Numbers 256 apart would get the same key.
int pdfc_test_key(kx_device_pdf*, std::int64_t object_number, stream_arcfour_state* st) {
    const std::uint8_t key[5] = {'t', 'e', 's', 't', static_cast<std::uint8_t>(object_number)};
    return s_arcfour_set_key(st, key, 5);
}

TEST_F(PdfContent, StringsOfEncryptedObjectsAreEncipheredAndNeverWrittenInTheClear) {
    open_plain();
    pdev->KeyLength = 40;
    // The escaped parenthesis lies in the middle of the string on purpose. A scanner that took it
    // for the closing one would treat the rest as plain text, and "cret" would show up in the
    // output.
    const std::string value = "[(se\\)cret) <41> 7]";
    const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
    std::size_t mark = output_so_far().size();
    // No way to encipher: refused, nothing of the string written.
    EXPECT_EQ(pdf_write_value(pdev, v, static_cast<std::uint32_t>(value.size()), 9),
              kq_error_Fatal);
    EXPECT_EQ(since(mark).find("cret"), std::string::npos);
    pdev->encrypt_init = pdfc_test_key;
    mark = output_so_far().size();
    ASSERT_EQ(pdf_write_value(pdev, v, static_cast<std::uint32_t>(value.size()), 9), 0);
    const std::string got = since(mark);
    EXPECT_EQ(got.substr(0, 2), "[(");
    EXPECT_EQ(got.substr(got.size() - 3), " 7]");   // the number unchanged
    EXPECT_EQ(got.find("cret"), std::string::npos);
    // The hex string is enciphered too, with its own fresh key stream.
    stream_arcfour_state rc4;
    // The expected byte is computed from a newly keyed state, so 0x41 meets the first byte of the
    // key stream. Had the writer carried on from the literal string, whose 7 bytes come first, the
    // eighth byte would have been used and the result would normally differ.
    ASSERT_EQ(pdfc_test_key(pdev, 9, &rc4), 0);
    std::uint8_t b = 0x41;
    s_arcfour_process_buffer(&rc4, &b, 1);
    char hex[8];
    std::snprintf(hex, sizeof hex, " <%02x> ", b);
    EXPECT_NE(got.find(hex), std::string::npos) << got;
    pdev->KeyLength = 0;
}

TEST_F(PdfContent, MatricesAndFontBoxes) {
    open_plain();
    const std::size_t mark = output_so_far().size();
    const kq_matrix m = {1, 0, 0, -1, 10.5, 20};
    pdf_put_matrix(pdev, "q ", &m, "cm\n");
    // The box has no height, its bottom and top both being 5. The writer gives it a height of
    // 1000, so the top becomes 1005, while the width of 100 is kept.
    const kq_int_rect flat = {{0, 5}, {100, 5}};
    pdf_write_font_bbox(pdev, &flat);
    EXPECT_EQ(since(mark), "q 1 0 0 -1 10.5 20 cm\n/FontBBox[0 5 100 1005]");
}

// ---- Indirect objects and positions ---------------------------------------------------

TEST_F(PdfContent, PositionsAreRecordedAndAsidesCarryTheTopBit) {
    open_plain();
    const std::int64_t a = pdf_begin_obj(pdev, rt_other);
    write("1\n");
    pdf_end_obj(pdev, rt_other);
    // Between the begin and end calls the device's output stream is switched to the asides file,
    // so the same write helper and pdf_stell act on that file. The test checks both the switch and
    // the switch back.
    const std::int64_t b = pdf_begin_separate(pdev, rt_other);
    EXPECT_EQ(pdev->output_stream, pdev->asides_file.strm);
    // The position is compared as unsigned because the mark is the top bit, which makes the signed
    // value negative.
    EXPECT_NE(static_cast<std::uint64_t>(pdf_stell(pdev)) & pdf_aside_bit, 0u);
    write("2\n");
    pdf_end_separate(pdev, rt_other);
    EXPECT_NE(pdev->output_stream, pdev->asides_file.strm);
    const std::int64_t c = pdf_obj_forward_ref(pdev);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    // Two flushes are needed: the first moves entries still held in the device to the xref file,
    // the second empties the C library's buffer so that reading the file by name finds them.
    pdf_xref_flush(pdev);
    std::fflush(pdev->xref_file.file);
    const std::string xref = pdft_slurp(pdev->xref_file.file_name);
    // The xref file is a plain array of 8-byte positions starting at FirstObjectNumber, so the
    // entry of object n is at 8 * (n - FirstObjectNumber). Reserving a number is enough to give it
    // an entry.
    ASSERT_EQ(xref.size(), static_cast<std::size_t>(8 * (c - pdev->FirstObjectNumber + 1)));
    std::int64_t entries[3];
    std::memcpy(entries, xref.data() + 8 * (a - pdev->FirstObjectNumber), sizeof entries);
    EXPECT_EQ(entries[0], static_cast<std::int64_t>(output_so_far().find(std::to_string(a) + " 0 obj")));
    EXPECT_EQ(static_cast<std::uint64_t>(entries[1]), pdf_aside_bit);   // the asides file's start
    EXPECT_EQ(entries[2], 0);                                          // reserved only
}

// Numbers reserved ahead and written after many other objects, one early
// enough that its entry has gone to the xref file, one still kept in the
// device: every entry holds the position its object was begun at.
TEST_F(PdfContent, ReservedNumbersGetTheirPositionsAfterManyObjects) {
    open_plain();
    std::map<std::int64_t, std::int64_t> begun;   // number -> output position
    // Passing 0 asks for a new number and anything else uses a reserved one, so the number is
    // taken from the return value. The position is read before the object is opened, since the
    // entry must point at the object's header and not its body.
    auto begin = [&](std::int64_t id) {
        const std::int64_t pos = pdf_stell(pdev);
        id = pdf_open_obj(pdev, id, rt_other);
        begun[id] = pos;
        write("0\n");
        pdf_end_obj(pdev, rt_other);
    };
    const std::int64_t early = pdf_obj_forward_ref(pdev);
    // With a window of W entries and early at number e, this loop uses e + 1 to e + 2W + 7. The
    // next reservation, late, is therefore e + 2W + 8, more than two windows away from early.
    for (int i = 0; i < 2 * pdf_xref_window_size + 7; ++i) begin(0);
    const std::int64_t late = pdf_obj_forward_ref(pdev);
    begin(0);
    const std::int64_t never = pdf_obj_forward_ref(pdev);
    begin(late);
    begin(early);

    pdf_xref_flush(pdev);
    std::fflush(pdev->xref_file.file);
    const std::string xref = pdft_slurp(pdev->xref_file.file_name);
    ASSERT_EQ(xref.size(), static_cast<std::size_t>(8 * (pdev->next_id - pdev->FirstObjectNumber)));
    auto entry = [&](std::int64_t id) {
        std::int64_t e;
        std::memcpy(&e, xref.data() + 8 * (id - pdev->FirstObjectNumber), sizeof e);
        return e;
    };
    for (const auto& [id, pos] : begun) EXPECT_EQ(entry(id), pos) << "object " << id;
    EXPECT_EQ(entry(never), 0);
    // The object numbered never - 1 was begun just before late, and early was begun last.
    // Positions thus run against the numbers here, which shows that an entry follows the time of
    // writing and not the order of numbering.
    EXPECT_GT(entry(late), entry(never - 1));
    EXPECT_GT(entry(early), entry(late));
}

TEST_F(PdfContent, DscModeLabelsEachObjectKind) {
    open_plain();
    pdev->ForOPDFRead = 1;
    pdev->ProduceDSC = 1;
    const std::size_t mark = output_so_far().size();
    const std::int64_t id = pdf_begin_obj(pdev, rt_font);
    pdf_end_obj(pdev, rt_font);
    // A page object gets no resource label even in DSC mode, so only its plain object lines are
    // expected. Its number is one above the font's because it was reserved directly after it.
    pdf_open_obj(pdev, pdf_obj_forward_ref(pdev), rt_page);
    pdf_end_obj(pdev, rt_page);
    const std::string n = std::to_string(id);
    EXPECT_EQ(since(mark), "%%BeginResource: font (PDF Font obj_" + n + ")\n" + n +
                               " 0 obj\nendobj\n%%EndResource\n" + std::to_string(id + 1) +
                               " 0 obj\nendobj\n");
    pdev->ForOPDFRead = pdev->ProduceDSC = 0;
}

// ---- Data streams and their filters ------------------------------------------------------

// Writes a COS stream dictionary's elements as text.
std::string pdfc_dict_text(kx_device_pdf* pdev, cos_dict_t* pcd) {
    std::uint8_t buf[1024];
    stream s;
    s_init(&s, nullptr);
    swrite_string(&s, buf, sizeof buf);
    stream* save = pdev->output_stream;
    // cos_write is given only the device, so its text is caught by pointing the device at a memory
    // stream for the call. The old stream must be put back before returning, as this one and its
    // buffer are local. The text has to fit in the 1024 bytes.
    pdev->output_stream = &s;
    cos_write(pcd, pdev, 0);
    pdev->output_stream = save;
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(stell(&s)));
}

TEST_F(PdfContent, AFilterChainIsDeclaredInTheOrderItIsDecoded) {
    open_plain();
    kq_memory_t* mem = pdev->output_memory;
    std::uint8_t sink_buf[4096];
    stream sink;
    s_init(&sink, nullptr);
    swrite_string(&sink, sink_buf, sizeof sink_buf);

    // Encoded in the order predictor, Flate, run-length, LZW, ASCII85:
    // decoded the other way round, the predictor's parameters with Flate.
    stream* top = &sink;
    // Each added filter sits on top of the previous ones and data enters at the top, so the filter
    // added first encodes last and is decoded first. That is why ASCII85 heads the expected list.
    ASSERT_EQ(encode(&top, &s_A85E_template, mem), 0);
    ASSERT_EQ(encode(&top, &s_LZWE_template, mem), 0);
    ASSERT_EQ(encode(&top, &s_RLE_template, mem), 0);
    ASSERT_EQ(encode(&top, &s_zlibE_template, mem), 0);
    auto* pp = static_cast<stream_PNGP_state*>(s_alloc_state(mem, &st_PNGP_state, "test"));
    s_init_state(pp, &s_PNGPE_template, mem);
    s_PNGP_set_defaults(pp);
    pp->Colors = 3;
    pp->BitsPerComponent = 4;
    pp->Columns = 100;
    pp->Predictor = 15;
    // The PNG predictor is not a filter of its own in PDF but a parameter of Flate, so five
    // encoders give four names. The parameter array needs an entry for each name, hence the three
    // nulls ahead of Flate's dictionary.
    ASSERT_NE(s_add_filter(&top, &s_PNGPE_template, pp, mem), nullptr);

    cos_dict_t* d = cos_dict_alloc(pdev, "test");
    ASSERT_EQ(pdf_put_filters(d, pdev, top, &pdf_filter_names), 0);
    EXPECT_EQ(pdfc_dict_text(pdev, d),
              "<</Filter[/ASCII85Decode\n/LZWDecode\n/RunLengthDecode\n/FlateDecode]\n"
              "/DecodeParms[null\nnull\nnull\n<</Predictor 15\n/Columns 100\n/Colors 3\n/BitsPerComponent 4>>]>>");
    cos_free(d, "test");
    ASSERT_EQ(s_close_filters(&top, &sink), 0);

    // One filter with parameters: no arrays; CCITT declares only what
    // differs from its defaults (and no Rows with an end-of-block code).
    top = &sink;
    auto* cf = static_cast<stream_CFE_state*>(s_alloc_state(mem, s_CFE_template.stype, "test"));
    s_init_state(cf, &s_CFE_template, mem);
    s_CFE_set_defaults(cf);
    cf->params.K = -1;
    cf->params.Columns = 2000;
    cf->params.Rows = 40;
    cf->params.EndOfBlock = 1;
    ASSERT_NE(s_add_filter(&top, &s_CFE_template, cf, mem), nullptr);
    d = cos_dict_alloc(pdev, "test");
    ASSERT_EQ(pdf_put_filters(d, pdev, top, &pdf_filter_names), 0);
    EXPECT_EQ(pdfc_dict_text(pdev, d), "<</Filter/CCITTFaxDecode\n/DecodeParms<</K -1\n/Columns 2000>>>>");
    cos_free(d, "test");
    ASSERT_EQ(s_close_filters(&top, &sink), 0);

    // ASCII85 alone; and no filter at all.
    top = &sink;
    ASSERT_EQ(encode(&top, &s_A85E_template, mem), 0);
    d = cos_dict_alloc(pdev, "test");
    ASSERT_EQ(pdf_put_filters(d, pdev, top, &pdf_filter_names), 0);
    EXPECT_EQ(pdfc_dict_text(pdev, d), "<</Filter/ASCII85Decode>>");
    cos_free(d, "test");
    ASSERT_EQ(s_close_filters(&top, &sink), 0);
    d = cos_dict_alloc(pdev, "test");
    ASSERT_EQ(pdf_put_filters(d, pdev, &sink, &pdf_filter_names), 0);
    EXPECT_EQ(pdfc_dict_text(pdev, d), "<<>>");
    cos_free(d, "test");
}

TEST_F(PdfContent, ADataStreamIsWrittenAsideCompressedAndReadsBack) {
    open_plain();
    pdf_data_writer_t writer{};
    ASSERT_EQ(pdf_begin_data(pdev, &writer), 0);
    EXPECT_NE(pdev->output_stream, pdev->asides_file.strm);
    std::string data;
    // The text repeats every 7 bytes, so Flate can shrink its 2000 bytes far below the 200 tested
    // later. Uncompressed data would fail that check.
    for (int i = 0; i < 2000; ++i) data += static_cast<char>('a' + i % 7);
    std::uint32_t written = 0;
    sputs(writer.binary.strm, reinterpret_cast<const std::uint8_t*>(data.data()),
          static_cast<std::uint32_t>(data.size()), &written);
    stream* before = writer.binary.target;
    ASSERT_EQ(pdf_end_data(&writer), 0);
    EXPECT_EQ(pdev->output_stream, before);
    EXPECT_EQ(cos_stream_length(writer.pres->object) < 200, true);   // compressed
    std::fflush(pdev->asides_file.file);
    sflush(pdev->asides_file.strm);
    const std::string aside = pdft_slurp(pdev->asides_file.file_name);
    const std::string n = std::to_string(writer.pres->object->object_number);
    // A backward search from position 0 can match only at the very start, so this demands that the
    // object be the first thing in the asides file.
    EXPECT_EQ(aside.rfind(n + " 0 obj\n<<", 0), 0u) << aside.substr(0, 60);
    EXPECT_NE(aside.find("/Filter/FlateDecode"), std::string::npos) << aside.substr(0, 60);
}

// ---- Functions ------------------------------------------------------------------------------

kq_function_t* pdfc_exponential(kq_memory_t* mem, float c1) {
    // The function outlives this call, so its arrays come from the same allocator that the tests
    // later hand to the function's free procedure, not from the stack.
    auto floats = [mem](std::initializer_list<float> v) {
        auto* p = static_cast<float*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(v.size() * sizeof(float)), "test"));
        std::copy(v.begin(), v.end(), p);
        return static_cast<const float*>(p);
    };
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 1;
    p.Domain = floats({0, 1});
    p.C0 = floats({0});
    p.C1 = floats({c1});
    // With an exponent of 1 and a start value of 0 the function is a straight line, c1 times x.
    // For c1 = 0.5 an input of 1 gives 0.5, so c1 alone tells two of these functions apart.
    p.N = 1;
    kq_function_t* f = nullptr;
    EXPECT_EQ(kq_function_ElIn_init(&f, &p, mem), 0);
    return f;
}

TEST_F(PdfContent, EqualFunctionsShareOneObject) {
    open_plain();
    kq_memory_t* mem = env.mem();
    kq_function_t* f1 = pdfc_exponential(mem, 1);
    // A separate function with the same parameters as f1, so a shared object number can come only
    // from comparing contents, not pointers.
    kq_function_t* f2 = pdfc_exponential(mem, 1);
    kq_function_t* f3 = pdfc_exponential(mem, 0.5f);
    std::int64_t id1 = 0, id2 = 0, id3 = 0;
    ASSERT_EQ(pdf_write_function(pdev, f1, &id1), 0);
    ASSERT_EQ(pdf_write_function(pdev, f2, &id2), 0);
    ASSERT_EQ(pdf_write_function(pdev, f3, &id3), 0);
    EXPECT_GT(id1, 0);
    EXPECT_EQ(id1, id2);
    EXPECT_NE(id1, id3);
    int count = 0;
    // Resources of a kind are spread over several linked chains, so all chains are walked. Three
    // functions were written but two records are expected, the equal pair sharing one.
    for (pdf_resource_t* head : pdev->resources[rt_function]) {
        for (pdf_resource_t* r = head; r; r = r->next) ++count;
    }
    EXPECT_EQ(count, 2);
    // Written with the page; the dictionary holds the function's parameters.
    ASSERT_EQ(pdf_write_resource_objects(pdev, rt_function), 0);
    // The objects may still be in the stream's buffer, and the file is read by name just below.
    sflush(pdev->asides_file.strm);
    const std::string aside = pdft_slurp(pdev->asides_file.file_name);
    const std::string n = std::to_string(id1);
    const std::size_t at = aside.find(n + " 0 obj\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(aside.find("/FunctionType 2", at), std::string::npos);
    EXPECT_NE(aside.find("/N 1", at), std::string::npos);
    for (kq_function_t* f : {f1, f2, f3}) f->head.free(f, true, mem);
}

TEST_F(PdfContent, AScaledFunctionMapsItsRangeOntoZeroToOne) {
    open_plain();
    kq_memory_t* mem = env.mem();
    kq_function_t* f = pdfc_exponential(mem, 1);
    // Outputs in [0.5, 1] become [0, 1]: C0 0 -> -1, C1 1 -> 1.
    const kq_range_t range = {0.5f, 1.0f};
    cos_value_t v;
    // Each end value c becomes (c - 0.5) / (1 - 0.5), so 0 gives -1. The numbers involved are
    // exact in binary, so the text can be compared without allowing for rounding.
    ASSERT_EQ(pdf_function_scaled(pdev, f, &range, &v), 0);
    ASSERT_EQ(v.kind, COS_VALUE_OBJECT);
    const cos_value_t* c0 = cos_dict_find_c_key(v.contents.object, "/C0");
    ASSERT_NE(c0, nullptr);
    ASSERT_EQ(c0->kind, COS_VALUE_OBJECT);
    EXPECT_EQ(pdfc_dict_text(pdev, c0->contents.object), "[-1]");
    // Without ranges: the function itself.
    cos_value_t w;
    ASSERT_EQ(pdf_function_scaled(pdev, f, nullptr, &w), 0);
    EXPECT_NE(w.contents.object, v.contents.object);
    f->head.free(f, true, mem);
}

// ---- A content stream checked by qpdf ---------------------------------------------------------

TEST_F(PdfContent, AFlateContentStreamPassesQpdfAndKeepsItsOperators) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const std::string file = path("flate.pdf");
    open_device(file);   // CompressPages on: Flate
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    write("0 0 1 rg\n100 200 300 400 re f\n");
    // The page is left inside a text object on purpose: closing the device has to end the text,
    // its level and the page's own level, as the last three operators of the expected stream show.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_TEXT), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find("/Filter /FlateDecode"), std::string::npos);
    const auto check = pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    // Object 5 is the first page's contents, because a new device uses 1 to 3 for the document and
    // 4 for the page. qpdf undoes the Flate filter, so the operators are compared as plain text.
    const auto content = pdft_run("qpdf --show-object=5 --filtered-stream-data '" + file + "'");
    EXPECT_EQ(content.second,
              "q 0.1 0 0 0.1 0 0 cm\n0 0 1 rg\n100 200 300 400 re f\n"
              "q\n10 0 0 10 0 0 cm BT\nET\nQ\nQ\n");
}

}  // namespace
}  // namespace corvane
