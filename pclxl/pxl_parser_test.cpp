// The PCL XL stream parser: values of every kind in both byte orders,
// operator dispatch with attribute checks, embedded data, buffer cuts at
// every position, the error codes of malformed streams, and the flush after
// an error wherever the input was cut.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/memory/heap.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_parser_fixture.h"

namespace corvane::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

class pxl_parser_test : public pxl_parser_fixture {};

// ---- Values ------------------------------------------------------------------

// One value bound to an (undefined, so always accepted) attribute id and no
// operator after it: the value stays on the stack to be looked at.
struct value_case {
    const char* name;
    // A plain function pointer is enough because the table's lambdas capture nothing; a row whose
    // lambda captured a local would not convert to it.
    void (*write)(pxl_job& j);
    // Shape and element bits only. The test masks the parsed type with pxd_type_mask first, since
    // an array may also carry pxd_big_endian (0x400) and pxd_on_heap (0x800).
    std::uint32_t type;
    // A double holds every 32-bit integer and every float exactly, so one vector type serves all
    // the rows and they can be compared with plain equality.
    std::vector<double> expect;   // elements, as the value reads them
};

// One row for each pairing of the four shapes with the six element types, then an empty array and
// a further array case. Real expectations that a float cannot hold exactly are rounded to float
// first: the stream carries 32 bits, so 0.1f comes back as double(0.1f), which is not equal to
// 0.1. The uint32 rows use numbers above 2147483647 so that a sign mistake shows.
const value_case value_cases[] = {
    {"ubyte", [](pxl_job& j) { j.ub(200); }, pxd_scalar | pxd_ubyte, {200}},
    {"uint16", [](pxl_job& j) { j.us(0xBEEF); }, pxd_scalar | pxd_uint16, {0xBEEF}},
    {"uint32", [](pxl_job& j) { j.ul(0xDEADBEEFu); }, pxd_scalar | pxd_uint32, {0xDEADBEEFu}},
    {"sint16", [](pxl_job& j) { j.ss(-1234); }, pxd_scalar | pxd_sint16, {-1234}},
    {"sint32", [](pxl_job& j) { j.sl(-70000); }, pxd_scalar | pxd_sint32, {-70000}},
    {"real32", [](pxl_job& j) { j.real(-2.75f); }, pxd_scalar | pxd_real32, {-2.75}},
    {"ubyte_xy", [](pxl_job& j) { j.xy(pxt_ubyte_xy, {1, 255}); }, pxd_xy | pxd_ubyte, {1, 255}},
    {"uint16_xy", [](pxl_job& j) { j.usp(600, 65535); }, pxd_xy | pxd_uint16, {600, 65535}},
    {"uint32_xy", [](pxl_job& j) { j.xy(pxt_uint32_xy, {4000000000.0, 7}); }, pxd_xy | pxd_uint32, {4000000000.0, 7}},
    {"sint16_xy", [](pxl_job& j) { j.ssp(-32768, 32767); }, pxd_xy | pxd_sint16, {-32768, 32767}},
    {"sint32_xy", [](pxl_job& j) { j.xy(pxt_sint32_xy, {-2147483648.0, 5}); }, pxd_xy | pxd_sint32, {-2147483648.0, 5}},
    {"real32_xy", [](pxl_job& j) { j.rp(0.1f, 1e30f); }, pxd_xy | pxd_real32, {double(0.1f), double(1e30f)}},
    {"ubyte_box", [](pxl_job& j) { j.box(pxt_ubyte_box, {1, 2, 3, 4}); }, pxd_box | pxd_ubyte, {1, 2, 3, 4}},
    {"uint16_box", [](pxl_job& j) { j.box(pxt_uint16_box, {0, 1, 300, 65535}); }, pxd_box | pxd_uint16, {0, 1, 300, 65535}},
    {"uint32_box", [](pxl_job& j) { j.box(pxt_uint32_box, {1, 70000, 4294967295.0, 0}); }, pxd_box | pxd_uint32,
     {1, 70000, 4294967295.0, 0}},
    {"sint16_box", [](pxl_job& j) { j.box(pxt_sint16_box, {-1, -2, 3, 4}); }, pxd_box | pxd_sint16, {-1, -2, 3, 4}},
    {"sint32_box", [](pxl_job& j) { j.box(pxt_sint32_box, {-100000, 2, 3, 100000}); }, pxd_box | pxd_sint32,
     {-100000, 2, 3, 100000}},
    {"real32_box", [](pxl_job& j) { j.box(pxt_real32_box, {-0.5, 0.25, 3.5, 1e-3}); }, pxd_box | pxd_real32,
     {-0.5, 0.25, 3.5, double(1e-3f)}},
    {"ubyte_array", [](pxl_job& j) { j.string("Corvane"); }, pxd_array | pxd_ubyte, {'C', 'o', 'r', 'v', 'a', 'n', 'e'}},
    {"uint16_array", [](pxl_job& j) { j.array(pxt_uint16_array, {1, 65535, 256}); }, pxd_array | pxd_uint16,
     {1, 65535, 256}},
    {"uint32_array", [](pxl_job& j) { j.array(pxt_uint32_array, {3000000000.0, 1}); }, pxd_array | pxd_uint32,
     {3000000000.0, 1}},
    {"sint16_array", [](pxl_job& j) { j.array(pxt_sint16_array, {-5, 5, -32768}); }, pxd_array | pxd_sint16,
     {-5, 5, -32768}},
    {"sint32_array", [](pxl_job& j) { j.array(pxt_sint32_array, {-70000, 70000}); }, pxd_array | pxd_sint32,
     {-70000, 70000}},
    {"real32_array", [](pxl_job& j) { j.array(pxt_real32_array, {0.5, -1.25, 1e-7}); }, pxd_array | pxd_real32,
     {0.5, -1.25, double(1e-7f)}},
    {"empty_array", [](pxl_job& j) { j.array(pxt_ubyte_array, {}); }, pxd_array | pxd_ubyte, {}},
    {"array_uint16_length", [](pxl_job& j) { j.array(pxt_sint16_array, {7, -7}, true); }, pxd_array | pxd_sint16,
     {7, -7}},
};

// Reads a value back the way an operator would. Array elements are still raw stream bytes and go
// through integer_elt or real_elt, which apply the value's byte order flag; the other shapes were
// converted during parsing and are read straight from the union.
std::vector<double> elements(const px_value_t* v) {
    std::vector<double> out;
    // Unsigned 32-bit elements are held by their bit pattern in a signed integer, so 3000000000
    // comes back as -1294967296 and has to be cast to unsigned before it is widened to double.
    const bool u32 = (v->type & pxd_uint32) != 0;
    // The array shape has to be handled first: in the union its count and pointer share storage
    // with ia and ra, so reading those for an array would give meaningless numbers.
    if (v->type & pxd_array) {
        for (std::uint32_t i = 0; i < v->value.array.size; ++i)
            out.push_back((v->type & pxd_real32) ? double(real_elt(v, i))
                          : u32                  ? double(static_cast<std::uint32_t>(integer_elt(v, i)))
                                                 : double(integer_elt(v, i)));
        return out;
    }
    // The same counts the parser uses when it fills the value: four numbers for a box, two for a
    // pair, one for a scalar.
    const int n = (v->type & pxd_box) ? 4 : (v->type & pxd_xy) ? 2 : 1;
    for (int i = 0; i < n; ++i)
        out.push_back((v->type & pxd_real32) ? double(v->value.ra[i])
                      : u32                  ? double(static_cast<std::uint32_t>(v->value.ia[i]))
                                             : double(v->value.ia[i]));
    return out;
}

// Binds one value and stops without an operator, because running an operator would pop the stack
// and leave nothing to inspect. A result of 0 therefore means that the parser consumed what it
// could and is waiting for more input.
TEST_F(pxl_parser_test, EveryValueKindReadsBackInBothByteOrders) {
    for (const bool big : {false, true}) {
        for (const value_case& c : value_cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
            pxl_job j(big);
            c.write(j);
            j.attr(7);   // an undefined id: accepted by the tag, listed by no operator
            // One buffer, and then one byte per buffer (the value completed
            // once its bytes are all in the window, an array from the heap).
            for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
                // In one-byte pieces an array is allocated at full size once its header is
                // complete, and later bytes are placed by what is still due: with 4 of 6 bytes
                // outstanding, the next one goes to offset 6 - 4 = 2.
                const px_run r = feed(j, {piece});
                ASSERT_EQ(r.code, 0);
                // Entry 0 of the stack is unused, so the first value is at index 1. The check is
                // fatal because the lines below read that entry.
                ASSERT_EQ(st->stack_count, 1);
                const px_value_t* v = &st->stack[1];
                EXPECT_EQ(v->attribute, 7u);
                EXPECT_EQ(v->type & pxd_type_mask, c.type);
                // Only arrays keep a byte order flag. Scalars, pairs and boxes are converted to
                // native numbers while they are parsed, so there is nothing left to record for
                // them.
                if (c.type & pxd_array) {
                    EXPECT_EQ((v->type & pxd_big_endian) != 0, big);
                }
                EXPECT_EQ(elements(v), c.expect);
                // The value tag sets the bit that says an id is awaited and the attribute tag
                // toggles it off again, so a bound value leaves the state where it began.
                EXPECT_EQ(st->macro_state, 0);
            }
        }
    }
    reset(false);   // frees the last stacked array
}

TEST_F(pxl_parser_test, ByteReadersFollowTheByteOrder) {
    const std::uint8_t b[4] = {0x01, 0x80, 0x00, 0x3F};
    EXPECT_EQ(uint16at(b, true), 0x0180u);
    EXPECT_EQ(uint16at(b, false), 0x8001u);
    // Low byte first gives 0x8001, that is 32769, and as a signed 16-bit number 32769 - 65536 =
    // -32767. The other order gives 0x0180 = 384, with the sign bit clear.
    EXPECT_EQ(sint16at(b, false), -32767);
    EXPECT_EQ(sint16at(b, true), 384);
    EXPECT_EQ(uint32at(b, true), 0x0180003Fu);
    EXPECT_EQ(uint32at(b, false), 0x3F008001u);
    // 0x3F800000 is 1.0 in IEEE single precision; the two arrays hold its bytes in opposite
    // orders.
    const std::uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(real32at(one, false), 1.0f);
    const std::uint8_t one_be[4] = {0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(real32at(one_be, true), 1.0f);
}

// ---- Operators and their attributes ----------------------------------------------

// A job with operators of many attribute kinds, image data in short and
// long blocks, a font header and a character, and the exit sequence.
void write_sample(pxl_job& j) {
    // The helpers can stand for more than one operator: the tag list expected below has
    // BeginSession and OpenDataSource for the session's start, and CloseDataSource and EndSession
    // for its end. The open data source matters, since an operator that asks for embedded data
    // without one is refused.
    j.begin_session().begin_page();
    j.ub(eRGB).attr(pxaColorSpace).op(pxtSetColorSpace);
    j.array(pxt_real32_array, {0.25, 0.5, 1.0}).attr(pxaRGBColor).op(pxtSetBrushSource);
    j.box(pxt_sint16_box, {-10, 20, 300, 400}).attr(pxaBoundingBox).op(pxtRectangle);
    j.real(-45.5f).attr(pxaCharAngle).op(pxtSetCharAngle);
    // Two arrays are pending when Text runs. If a buffer ends between them or inside the second,
    // the first has to move to the heap before its window is reused, while the second is still
    // being completed.
    j.array(pxt_uint16_array, {0x41, 0x263A, 0x42}).attr(pxaTextData);
    j.array(pxt_sint16_array, {10, -20, 30}).attr(pxaXSpacingData).op(pxtText);
    j.ub(3).attr(pxaNumberOfPoints).ub(eSByte).attr(pxaPointType).op(pxtLineRelPath).data({1, 2, 0xFF, 0xFE, 3, 4});
    j.ul(0x01020304).attr(pxaVUExtension).op(pxtVendorUnique);
    j.string("Font0001").attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
    j.us(300).attr(pxaFontHeaderLength).op(pxtReadFontHeader);
    // The 300 bytes arrive as blocks of 100 and 200, so the operator has to ask for more when the
    // first block is used up. The parser then has data_left at 0 and looks for another block tag
    // instead of the next operator.
    bytes header(300);
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so bytes that are lost, doubled or
    // moved within the header change what is recorded.
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7);
    j.data(bytes(header.begin(), header.begin() + 100)).data(bytes(header.begin() + 100, header.end()), true);
    j.op(pxtEndFontHeader);
    // Image: two ReadImage blocks, one without a declared length.
    j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
    j.us(16).attr(pxaSourceWidth).us(4).attr(pxaSourceHeight).usp(16, 4).attr(pxaDestinationSize).op(pxtBeginImage);
    // 64 bytes, shared evenly by the two ReadImage operators below. They count down from 255, so
    // the second half differs from the first.
    bytes rows(64);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(255 - i);
    j.us(0).attr(pxaStartLine).us(2).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
    j.ul(32).attr(pxaBlockByteLength).op(pxtReadImage).data(bytes(rows.begin(), rows.begin() + 32), true);
    j.us(2).attr(pxaStartLine).us(2).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode).op(pxtReadImage);
    // White space is allowed between an operator and its data block, but here it means zero and
    // 0x09 to 0x0D only. A space in this place is an error, as one of the malformed cases below
    // shows.
    j.raw({0x00, 0x0A}).data(bytes(rows.begin() + 32, rows.end()));
    j.op(pxtEndImage);
    j.end_page().end_session().uel();
}

TEST_F(pxl_parser_test, OperatorsSeeTheirAttributesAndData) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        pxl_job j(big);
        write_sample(j);
        const px_run r = feed(j);
        EXPECT_EQ(r.code, px_end_of_language);
        // The exit sequence is consumed too: the cursor ends just past it, which here is the end
        // of the input.
        EXPECT_EQ(r.consumed, j.size());
        const std::vector<int> want = {pxtBeginSession, pxtOpenDataSource, pxtBeginPage,  pxtSetColorSpace,
                                       pxtSetBrushSource, pxtRectangle,     pxtSetCharAngle, pxtText,
                                       pxtLineRelPath,  pxtVendorUnique,   pxtBeginFontHeader, pxtReadFontHeader,
                                       pxtEndFontHeader, pxtBeginImage,    pxtReadImage,    pxtReadImage,
                                       pxtEndImage,     pxtEndPage,        pxtCloseDataSource, pxtEndSession};
        std::vector<int> tags;
        for (const px_call& c : r.calls) tags.push_back(c.tag);
        // Fatal on a mismatch, because the lines below index the calls up to 15.
        ASSERT_EQ(tags, want);
        EXPECT_EQ(r.calls[4].attributes, "11:208=0.25,0.5,1, ");
        EXPECT_EQ(r.calls[5].attributes, "66:084=-10,20,300,400, ");
        EXPECT_EQ(r.calls[6].attributes, "161:201=-45.5, ");
        EXPECT_EQ(r.calls[7].attributes, "171:028=65,9786,66, 175:088=10,-20,30, ");
        // 0x01020304 is 16909060 in decimal. Its type 041 is pxd_uint32 (0x40) with pxd_scalar
        // (0x01).
        EXPECT_EQ(r.calls[9].attributes, "145:041=16909060, ");
        // The data of both blocks, gathered under one call: block boundaries do not split an
        // operator.
        EXPECT_EQ(r.calls[11].data.size(), 300u);
        EXPECT_EQ(r.calls[11].data[299], static_cast<std::uint8_t>(299 * 7));
        EXPECT_EQ(r.calls[14].data.size(), 32u);
        EXPECT_EQ(r.calls[15].data.size(), 32u);
        // The second ReadImage gets rows[32] to rows[63], so its byte 31 is rows[63], which is 255
        // - 63 = 192.
        EXPECT_EQ(r.calls[15].data[31], 255 - 63);
        EXPECT_EQ(st->macro_state, 0);
        // One count for each tag in the list above. Only run_operator counts; feeding further data
        // to a waiting operator calls its procedure directly and adds nothing.
        EXPECT_EQ(st->operator_count, 20);
    }
}

TEST_F(pxl_parser_test, EveryCutGivesTheSameCalls) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        pxl_job j(big);
        write_sample(j);
        const px_run whole = feed(j);
        ASSERT_EQ(whole.code, px_end_of_language);
        // Splits the job in two at each position inside it, so tags, operands, array elements,
        // block lengths and the exit sequence are all cut somewhere. The size 0 stands for all the
        // rest of the input.
        for (std::size_t k = 1; k < j.size(); ++k) {
            const px_run cut = feed(j, {k, 0});
            ASSERT_EQ(cut.code, px_end_of_language) << "cut at " << k;
            ASSERT_EQ(cut.consumed, j.size()) << "cut at " << k;
            ASSERT_EQ(cut.calls, whole.calls) << "cut at " << k;
        }
        // A single size is repeated to the end of the input, so one token may be cut several times
        // and offered again after each cut, which the two-piece runs above cannot show.
        for (const std::size_t piece : {1, 2, 3, 5, 17}) {
            const px_run cut = feed(j, {piece});
            EXPECT_EQ(cut.code, px_end_of_language);
            EXPECT_EQ(cut.calls, whole.calls) << "pieces of " << piece;
        }
    }
}

// ---- The error codes of malformed streams -----------------------------------------

struct error_case {
    const char* name;
    void (*write)(pxl_job& j);   // after BeginSession, OpenDataSource and BeginPage
    int code;
};

// Where an operator has several faults, run_operator's order decides the code. The first bad value
// is kept, a missing required attribute replaces it, and an attribute the operator does not list
// replaces both, since that check comes after the whole list has been walked.
const error_case error_cases[] = {
    {"attribute id without a value", [](pxl_job& j) { j.attr(pxaColorSpace); }, errorIllegalOperatorSequence},
    {"two values without an id", [](pxl_job& j) { j.ub(1).ub(2); }, errorIllegalOperatorSequence},
    {"operator after a value without id", [](pxl_job& j) { j.ub(1).op(pxtNewPath); }, errorIllegalOperatorSequence},
    {"unlisted attribute beside the required one",
     [](pxl_job& j) { j.ub(eEvenOdd).attr(pxaFillMode).ub(1).attr(pxaColorSpace).op(pxtSetFillMode); },
     errorIllegalAttribute},
    {"missing required attribute", [](pxl_job& j) { j.op(pxtSetFillMode); }, errorMissingAttribute},
    {"missing required attribute outranks a bad value",
     [](pxl_job& j) { j.ss(1).attr(pxaStartPoint).box(pxt_ubyte_box, {0, 0, 9, 9}).attr(pxaBoundingBox).op(pxtArcPath); },
     errorMissingAttribute},
    {"ColorSpace 7 (limit 6)", [](pxl_job& j) { j.ub(7).attr(pxaColorSpace).op(pxtSetColorSpace); },
     errorIllegalAttributeDataType},
    {"NullBrush 1 (limit 0)", [](pxl_job& j) { j.ub(1).attr(pxaNullBrush).op(pxtSetBrushSource); },
     errorIllegalAttributeDataType},
    {"ColorSpace as a uint16", [](pxl_job& j) { j.us(1).attr(pxaColorSpace).op(pxtSetColorSpace); },
     errorIllegalAttributeDataType},
    {"RGBColor of four elements",
     [](pxl_job& j) { j.array(pxt_ubyte_array, {1, 2, 3, 4}).attr(pxaRGBColor).op(pxtSetBrushSource); },
     errorIllegalArraySize},
    {"RGBColor with a real 1.5",
     [](pxl_job& j) { j.array(pxt_real32_array, {0.5, 1.5, 0}).attr(pxaRGBColor).op(pxtSetBrushSource); },
     errorIllegalAttributeValue},
    {"GrayLevel real 1.5", [](pxl_job& j) { j.real(1.5f).attr(pxaGrayLevel).op(pxtSetPenSource); },
     errorIllegalAttributeValue},
    {"GrayLevel not a number",
     [](pxl_job& j) { j.real(std::numeric_limits<float>::quiet_NaN()).attr(pxaGrayLevel).op(pxtSetPenSource); },
     errorIllegalAttributeValue},
    {"CharAngle 361", [](pxl_job& j) { j.us(361).attr(pxaCharAngle).op(pxtSetCharAngle); }, errorIllegalAttributeValue},
    {"DitherMatrixSize with a second side of 0",
     [](pxl_job& j) { j.usp(16, 0).attr(pxaDitherMatrixSize).op(pxtSetHalftoneMethod); }, errorIllegalAttributeValue},
    {"DitherMatrixSize with a second side of 257",
     [](pxl_job& j) { j.usp(16, 257).attr(pxaDitherMatrixSize).op(pxtSetHalftoneMethod); },
     errorIllegalAttributeValue},
    {"twentieth pending value",
     [](pxl_job& j) {
         // The stack has 20 entries with entry 0 unused, so 19 values fit and the value meant for
         // id 20 is the one that fails. The ids must differ: a repeated id would reuse its earlier
         // slot and the stack would stop growing.
         for (int id = 1; id <= 20; ++id) j.ub(0).attr(static_cast<std::uint8_t>(id));
     },
     errorInternalOverflow},
    {"attribute id 178", [](pxl_job& j) { j.ub(0).attr(178); }, errorIllegalTag},
    {"non-empty data block between operators", [](pxl_job& j) { j.data({0x55}); }, errorIllegalTag},
    {"unassigned operator code", [](pxl_job& j) { j.op(0x4A).op(pxtNewPath); }, errorIllegalTag},
    {"unassigned byte", [](pxl_job& j) { j.raw({0x01}); }, errorIllegalTag},
    {"reserved value type", [](pxl_job& j) { j.raw({0xC6}); }, errorIllegalTag},
    {"bad array length tag", [](pxl_job& j) { j.raw({pxt_ubyte_array, pxt_uint32, 1, 0, 0, 0}); }, errorIllegalTag},
    {"ESC that is not the exit sequence", [](pxl_job& j) { j.text("\033E"); }, errorIllegalTag},
    {"space before the data of ReadImage",
     [](pxl_job& j) {
         j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(4).attr(pxaSourceWidth);
         j.us(1).attr(pxaSourceHeight).usp(4, 1).attr(pxaDestinationSize).op(pxtBeginImage);
         j.us(0).attr(pxaStartLine).us(1).attr(pxaBlockHeight).ub(0).attr(pxaCompressMode).op(pxtReadImage);
         // While an operator waits for a block, the parser accepts only data white space or one of
         // the two length tags. The space is neither, so it fails here although it would be
         // skipped between operators.
         j.raw({0x20}).data({1, 2, 3, 4});
     },
     errorMissingData},
    {"surplus bytes in ReadImage's block",
     [](pxl_job& j) {
         j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(4).attr(pxaSourceWidth);
         j.us(1).attr(pxaSourceHeight).usp(4, 1).attr(pxaDestinationSize).op(pxtBeginImage);
         j.us(0).attr(pxaStartLine).us(1).attr(pxaBlockHeight).ub(0).attr(pxaCompressMode);
         // The operator is done after the 4 bytes it declared, while the block holds 6. The parser
         // finds 6 - 4 = 2 bytes left in the block, drops the pending operator and reports them as
         // extra.
         j.ul(4).attr(pxaBlockByteLength).op(pxtReadImage).data({1, 2, 3, 4, 5, 6});
     },
     errorExtraData},
    {"EndPage inside an image",
     [](pxl_job& j) {
         j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(4).attr(pxaSourceWidth);
         j.us(1).attr(pxaSourceHeight).usp(4, 1).attr(pxaDestinationSize).op(pxtBeginImage).op(pxtEndPage);
     },
     errorIllegalOperatorSequence},
};

TEST_F(pxl_parser_test, MalformedStreamsGiveTheirCodes) {
    for (const bool big : {false, true}) {
        for (const error_case& c : error_cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
            pxl_job j(big);
            j.begin_session().begin_page();
            const std::size_t before = j.size();
            c.write(j);
            // Whole, and one byte per buffer: the same code and the same
            // failing tag either way.
            const px_run whole = feed(j);
            EXPECT_EQ(whole.code, c.code);
            // The failure has to lie inside the bytes the case wrote: not in the valid prologue,
            // and short of the end, since the failing tag or the surplus data stays unread.
            EXPECT_GE(whole.consumed, before);
            EXPECT_LT(whole.consumed, j.size());
            const px_run cut = feed(j, {1});
            EXPECT_EQ(cut.code, c.code);
            // The cursor can agree because an undecided token is left whole in the window. Once
            // enough bytes have arrived to reject it, the cursor still stands before its tag.
            EXPECT_EQ(cut.consumed, whole.consumed);
        }
    }
    // An operator that fails its checks returns before its values are popped, so the last streams
    // may leave values on the stack, some of them owning heap arrays.
    reset(false);
}

TEST_F(pxl_parser_test, AFailingTagLeavesTheStateAsItWas) {
    pxl_job j;
    j.begin_session();
    const std::size_t at = j.size();
    j.op(pxtEndPage);   // outside a page
    const px_run r = feed(j);
    EXPECT_EQ(r.code, errorIllegalOperatorSequence);
    EXPECT_EQ(r.consumed, at);   // the cursor before the failing tag
    EXPECT_EQ(st->macro_state, ptsInSession);
    // The tag is recorded although run_operator was not reached: the parser sets last_operator
    // itself when it refuses an operator for its place in the sequence.
    EXPECT_EQ(st->last_operator, pxtEndPage);

    // A failing operator keeps its values on the stack for the report.
    pxl_job k;
    k.begin_session().begin_page().ub(7).attr(pxaColorSpace);
    const std::size_t op_at = k.size();
    k.op(pxtSetColorSpace);
    const px_run r2 = feed(k);
    EXPECT_EQ(r2.code, errorIllegalAttributeDataType);
    EXPECT_EQ(r2.consumed, op_at);
    // The tag's state change is applied before the operator runs and toggled back when it fails,
    // so the state still describes the page before SetColorSpace.
    EXPECT_EQ(st->macro_state, ptsInSession | ptsInPage);
    EXPECT_EQ(st->stack_count, 1);
    // The failing operator is included because the count goes up before the attributes are
    // checked. An operator refused for its place in the sequence would not be counted.
    EXPECT_EQ(st->operator_count, 4);   // BeginSession, OpenDataSource, BeginPage, SetColorSpace
}

TEST_F(pxl_parser_test, DataWithoutAnOpenSourceIsRefused) {
    pxl_job j;
    // The session is opened by hand because begin_session would also open the data source. The
    // source is checked when a procedure first asks for data, so ReadStream is called once and the
    // refusal comes before its block is looked at.
    j.ub(eInch).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
    j.string("s").attr(pxaStreamName).op(pxtBeginStream);
    j.ul(4).attr(pxaStreamDataLength).op(pxtReadStream).data({1, 2, 3, 4});
    EXPECT_EQ(feed(j).code, errorDataSourceNotOpen);
}

TEST_F(pxl_parser_test, TheLaterOfTwoValuesForOneAttributeWins) {
    pxl_job j;
    j.begin_session().begin_page();
    // The second value is copied into the first one's slot and the stack shrinks by one. In
    // one-byte pieces both strings are on the heap by then: the old copy is freed, and ownership
    // of the new one moves with the copied entry.
    j.string("first").attr(pxaTextData).string("second").attr(pxaTextData).op(pxtText);
    j.ub(eEvenOdd).attr(pxaFillMode).ub(eNonZeroWinding).attr(pxaFillMode).op(pxtSetFillMode);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
        const px_run r = feed(j, {piece});
        EXPECT_EQ(r.code, 0);
        ASSERT_EQ(r.calls.size(), 5u);
        EXPECT_EQ(r.calls[3].attributes, "171:018=115,101,99,111,110,100, ");
        EXPECT_EQ(r.calls[4].attributes, "70:011=0, ");
        // Nothing is left behind by the replaced values: each pair ended as one entry, which its
        // operator popped.
        EXPECT_EQ(st->stack_count, 0);
    }
}

TEST_F(pxl_parser_test, AttributeLimitsApplyOnlyToScalarUbyteRows) {
    // MediaSize accepts a ubyte or an array: its limit is not applied.
    // Attributes reach the operator in its list's order, whatever the
    // stream's; the next operator sees only its own.
    pxl_job j;
    // The limit is compared only when an attribute's mask is exactly a scalar ubyte, so 200 passes
    // for MediaSize. ColorSpace, which has such a mask, is refused at 7 in the table above.
    j.begin_session().ub(200).attr(pxaMediaSize).ub(1).attr(pxaMediaSource).ub(0).attr(pxaOrientation);
    j.op(pxtBeginPage).ub(eEvenOdd).attr(pxaFillMode).op(pxtSetFillMode);
    const px_run r = feed(j);
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.calls.size(), 4u);
    // The stream gave ids 37, 38 and 40. The operator's list is walked instead, and each id is
    // looked up in attribute_indexes, which yields 40, 38, 37.
    EXPECT_EQ(r.calls[2].attributes, "40:011=0, 38:011=1, 37:011=200, ");
    EXPECT_EQ(r.calls[3].attributes, "70:011=1, ");
}

TEST_F(pxl_parser_test, EmptyDataBlocksAreSkipped) {
    pxl_job j;
    // Empty blocks with both forms of length tag, outside any operator. They are stepped over
    // there, whereas a block with even one byte is an illegal tag.
    j.begin_session().begin_page().data({}).data({}, true).op(pxtNewPath);
    // An empty block inside an operator's data opens nothing either.
    j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(2).attr(pxaSourceWidth);
    j.us(1).attr(pxaSourceHeight).usp(2, 1).attr(pxaDestinationSize).op(pxtBeginImage);
    j.us(0).attr(pxaStartLine).us(1).attr(pxaBlockHeight).ub(0).attr(pxaCompressMode).op(pxtReadImage);
    // A length of 0 leaves data_left at 0, so the parser goes on looking for a block tag and does
    // not call the operator. The two bytes of the next block are the first it sees.
    j.data({}).data({9, 8}).op(pxtEndImage);
    const px_run r = feed(j);
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.calls.size(), 7u);
    EXPECT_EQ(r.calls[3].tag, pxtNewPath);
    EXPECT_EQ(r.calls[5].data, (bytes{9, 8}));
}

// ---- The flush after an error -------------------------------------------------------

// Input offered the way the job driver offers it: a window that keeps what
// the last call left unread and takes the next bytes behind it (sizes as
// in `feed`), each window an exact copy of its bytes.
struct driver_window {
    driver_window(const bytes& in, const std::vector<std::size_t>& cuts) : input(in), sizes(cuts) {}

    // Held by reference, so the job's bytes must outlive the window. The sizes are copied, because
    // callers pass temporary lists.
    const bytes& input;
    std::vector<std::size_t> sizes;
    // Input bytes handed to the window so far, including those the parser has left unread.
    std::size_t at = 0;
    std::size_t turn = 0;
    bytes buffer;
    pl_read_window_t w{};

    // False once the input is used up.
    bool top_up() {
        if (at >= input.size()) return false;
        std::size_t n = input.size() - at;
        // The sizes are used in rotation and 0 means everything left: {k, 0} gives k bytes and
        // then the rest, {n} gives n bytes each time, and an empty list gives the whole input at
        // once.
        if (!sizes.empty() && sizes[turn % sizes.size()] != 0) n = std::min(n, sizes[turn % sizes.size()]);
        ++turn;
        const std::uint32_t left = pl_read_window_avail(&w);
        // The new contents are built in a second vector because the unread bytes still lie in the
        // old buffer, to which the window points.
        bytes next;
        next.reserve(left + n);
        // The window's ptr stands one before the next unread byte, hence the + 1 at both ends of
        // the range.
        if (left) next.insert(next.end(), w.ptr + 1, w.ptr + 1 + left);
        next.insert(next.end(), input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
        at += n;
        // The swap comes before the window is set, since the window must point into the storage
        // that stays. The old bytes are released on return.
        buffer.swap(next);
        pl_read_window_set(&w, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        return true;
    }
    // The input offset of the next unread byte.
    std::size_t offset() const { return at - pl_read_window_avail(&w); }
};

struct exit_outcome {
    int error = 0;                   // the first job's error
    std::size_t error_at = 0;        // where the cursor stood after it
    std::size_t exit_at = 0;         // where the flush stopped at an exit (0: none found)
    int next_code = 0;               // the next job's last result
    std::vector<px_call> next_calls;
    // Compares every member, the recorded calls included, so a run in pieces can be checked
    // against the whole run in one step.
    bool operator==(const exit_outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. It prints
// only the number of calls, so two outcomes that print alike may still differ in a call's tag,
// attributes or data.
void PrintTo(const exit_outcome& o, std::ostream* os) {
    *os << "error " << o.error << " at " << o.error_at << ", exit at " << o.exit_at << ", next job " << o.next_code
        << " after " << o.next_calls.size() << " operators";
}

// One erroring token with a universal exit starting among its bytes, in a
// page: `before`, the token's bytes up to the exit, the exit, the token's
// bytes after it, then the next job.
struct exit_case {
    const char* name;
    void (*before)(pxl_job& j);
    bytes head;
    // Fills the token to its full length where the exit does not. A sint32 box takes 1 + 4 * 4 =
    // 17 bytes: 4 of head, 9 of exit and these 4 spaces. They follow the exit, so the next job's
    // parser has to skip them.
    bytes tail;   // white space to the next job
    int code;
};

// Where the head is just a tag, the exit's first bytes are taken as its operand. ESC and % read as
// a 16-bit id give 0x1B25 or 0x251B, both past the attribute table; ESC as a byte length is 27, so
// the block is not empty; and as an array's length tag it is neither ubyte nor uint16.
const exit_case exit_cases[] = {
    {"sint32 box after a value waiting for its id", [](pxl_job& j) { j.ub(1); }, {pxt_sint32_box, 1, 2, 3},
     {' ', ' ', ' ', ' '}, errorIllegalOperatorSequence},
    {"uint16 after a value waiting for its id", [](pxl_job& j) { j.ub(1); }, {pxt_uint16}, {},
     errorIllegalOperatorSequence},
    {"attribute id without a value", [](pxl_job&) {}, {pxt_attr_ubyte}, {}, errorIllegalOperatorSequence},
    {"2-byte attribute id past the table", [](pxl_job& j) { j.ub(0); }, {pxt_attr_uint16}, {}, errorIllegalTag},
    {"non-empty uint32 data length between operators", [](pxl_job&) {}, {pxt_dataLength}, {}, errorIllegalTag},
    {"non-empty byte data length between operators", [](pxl_job&) {}, {pxt_dataLengthByte}, {}, errorIllegalTag},
    {"array length of a bad type", [](pxl_job&) {}, {pxt_ubyte_array}, {}, errorIllegalTag},
};

class pxl_parser_flush_test : public pxl_parser_fixture {
protected:
    // Runs the job up to its error, flushes with the interpreter's own
    // flush up to an exit, steps over the exit as job control does and runs
    // the rest as the next job in a fresh parser.
    exit_outcome run_through_exit(const pxl_job& j, const std::vector<std::size_t>& sizes) {
        exit_outcome out;
        driver_window win(j.data(), sizes);
        reset(j.big_endian());
        {
            // Scoped so that this recorder is gone before the one for the next job is created.
            px_recorder rec;
            // The error is tested before the window is topped up, so nothing is added to the
            // window once the job has failed.
            while (out.error == 0 && win.top_up()) {
                out.error = px_process(st, &pxs, &win.w);
                out.error_at = win.offset();
            }
        }
        if (out.error == 0) return out;
        // The flush first looks at the window as the parser left it, because the exit may already
        // be there behind the failing tag. Only a result of 0 asks for more input.
        int flushed = pxl_implementation.flush_to_eoj(nullptr, &win.w);
        while (flushed == 0 && win.top_up()) flushed = pxl_implementation.flush_to_eoj(nullptr, &win.w);
        // The input ran out without an exit; exit_at stays 0, which cannot match a run that found
        // one.
        if (flushed != 1) return out;
        out.exit_at = win.offset();
        // The flush stops before the exit, so its nine bytes are stepped over here. Otherwise the
        // fresh parser would read them and end at once.
        win.w.ptr += px_uel_length;
        reset(j.big_endian());
        px_recorder rec;
        // The parser runs before the window is topped up, because the window may already hold the
        // next job. With uncut input a top-up would fail at once and that job would not be parsed.
        do {
            out.next_code = px_process(st, &pxs, &win.w);
        } while (out.next_code == 0 && win.top_up());
        out.next_calls = rec.calls;
        reset(false);
        return out;
    }
};

TEST_F(pxl_parser_flush_test, AnExitInAFailingTokenIsFoundHoweverTheInputIsCut) {
    const std::vector<int> next_job = {pxtBeginSession, pxtOpenDataSource, pxtBeginPage,
                                       pxtEndPage,      pxtCloseDataSource, pxtEndSession};
    for (const bool big : {false, true}) {
        for (const exit_case& c : exit_cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
            pxl_job j(big);
            j.begin_session().begin_page();
            c.before(j);
            // Both positions are derived from this offset: the error must leave the cursor here,
            // before the failing tag, and the exit begins after the token's head bytes.
            const std::size_t token = j.size();
            j.raw(c.head).uel().raw(c.tail);
            j.begin_session().begin_page().end_page().end_session().uel();

            const exit_outcome whole = run_through_exit(j, {});
            EXPECT_EQ(whole.error, c.code);
            EXPECT_EQ(whole.error_at, token);
            EXPECT_EQ(whole.exit_at, token + c.head.size());
            EXPECT_EQ(whole.next_code, px_end_of_language);
            std::vector<int> tags;
            for (const px_call& call : whole.next_calls) tags.push_back(call.tag);
            EXPECT_EQ(tags, next_job);

            for (std::size_t k = 1; k < j.size(); ++k)
                ASSERT_EQ(run_through_exit(j, {k, 0}), whole) << "cut at " << k;
            // These sizes are all shorter than the nine-byte exit sequence, so no buffer brings it
            // whole and the flush has to recognise it across top-ups.
            for (std::size_t n = 1; n <= 8; ++n)
                ASSERT_EQ(run_through_exit(j, {n}), whole) << "buffers of " << n;
        }
    }
}

// ---- Buffer ends -------------------------------------------------------------------

TEST_F(pxl_parser_test, AValueCutByABufferEndIsLeftUnread) {
    pxl_job j;
    j.ul(0x04030201).attr(9);
    reset(false);
    // Tag and two bytes: nothing read, the state untouched.
    pl_read_window_t w;
    // Three of the token's five bytes. A value is pushed only when its whole token is in the
    // window, so no half-read entry can appear on the stack.
    const bytes a(j.data().begin(), j.data().begin() + 3);
    pl_read_window_set(&w, a.data(), 3);
    EXPECT_EQ(px_process(st, &pxs, &w), 0);
    EXPECT_EQ(w.ptr + 1, a.data());
    EXPECT_EQ(st->stack_count, 0);
    EXPECT_EQ(st->macro_state, 0);
    // Offered again with the rest behind it.
    pl_read_window_set(&w, j.data().data(), static_cast<std::uint32_t>(j.size()));
    EXPECT_EQ(px_process(st, &pxs, &w), 0);
    EXPECT_EQ(w.ptr, w.limit);
    ASSERT_EQ(st->stack_count, 1);
    EXPECT_EQ(static_cast<std::uint32_t>(st->stack[1].value.i), 0x04030201u);
    EXPECT_EQ(st->stack[1].attribute, 9u);
    reset(false);
}

TEST_F(pxl_parser_test, ACutExitSequenceIsLeftUnread) {
    const std::string s = "\033%-12345X@PJL";
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    reset(false);
    pl_read_window_t w;
    // Five of the nine bytes. They match the start of the sequence, so the parser waits; a byte
    // that differed would be an illegal tag at once.
    pl_read_window_set(&w, b, 5);
    EXPECT_EQ(px_process(st, &pxs, &w), 0);
    EXPECT_EQ(w.ptr + 1, b);
    pl_read_window_set(&w, b, static_cast<std::uint32_t>(s.size()));
    EXPECT_EQ(px_process(st, &pxs, &w), px_end_of_language);
    EXPECT_EQ(w.ptr, b + 8);   // the X consumed, "@PJL" left to the driver
}

TEST_F(pxl_parser_test, ArraysLongerThanTheUnreadLimitGoToTheHeap) {
    std::vector<double> e(5000);
    // 31 is odd and there are fewer than 65536 elements, so no two are equal and a piece copied to
    // the wrong place changes the result.
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<double>((i * 31) % 65536);
    pxl_job j;
    j.begin_session().begin_page().array(pxt_uint16_array, e).attr(pxaTextData).op(pxtText);
    const px_run whole = feed(j);
    ASSERT_EQ(whole.code, 0);
    // Sizes on both sides of px_max_unread_size, and odd ones that cut two-byte elements in half.
    // The 10000 bytes of the array do not count as unread input, because what has arrived is
    // copied to the heap and the cursor moves on.
    for (const std::size_t piece : {7, 100, 1023, 1024, 1025, 4096}) {
        const px_run cut = feed(j, {piece});
        EXPECT_EQ(cut.code, 0);
        EXPECT_EQ(cut.calls, whole.calls) << "pieces of " << piece;
    }
    // Under a heap that cannot hold the array: a clear error.
    pxl_job big;
    big.begin_session().begin_page().array(pxt_uint32_array, std::vector<double>(60000, 1.0)).attr(pxaTextData);
    kq_malloc_memory_t* heap = env.heap_record();
    const std::int64_t old_limit = heap->limit;
    // The limit is set relative to current use, which leaves 100000 bytes. The array needs 60000 *
    // 4 = 240000, and px_save_array asks for that full size at the first cut, not piece by piece.
    heap->limit = heap->used + 100000;
    const px_run r = feed(big, {4000});
    heap->limit = old_limit;
    EXPECT_EQ(r.code, errorInsufficientMemory);
    reset(false);
}

TEST_F(pxl_parser_test, AStuckDataOperatorOverflowsOnceItsRestPassesTheLimit) {
    // A data procedure that takes nothing while data is left waits for more
    // input; what it leaves stays unread, up to px_max_unread_size bytes.
    static int calls;
    // The counter is static because the procedure must convert to a plain function pointer and so
    // cannot capture a local. It is set here because a static keeps its value if the test is
    // repeated.
    calls = 0;
    const px_operator_proc_t greedy = [](px_args_t*, px_state_t*) -> int {
        ++calls;
        return pxNeedData;
    };
    reset(false);
    pxs.data_source_open = true;
    // Puts the parser by hand in the middle of an operator's block. The 5000 bytes due exceed both
    // windows below, so the whole window is offered to the procedure as block data.
    st->data_proc = greedy;
    st->data_left = 5000;
    bytes big(3000, 0x11);
    pl_read_window_t w;
    // Exactly at the limit, which is still allowed: only a rest larger than px_max_unread_size is
    // an overflow, as the window one byte longer shows.
    pl_read_window_set(&w, big.data(), px_max_unread_size);
    EXPECT_EQ(px_process(st, &pxs, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), static_cast<std::uint32_t>(px_max_unread_size));
    pl_read_window_set(&w, big.data(), px_max_unread_size + 1);
    EXPECT_EQ(px_process(st, &pxs, &w), errorInternalOverflow);
    EXPECT_EQ(w.ptr + 1, big.data());   // the flush looks through the stuck data
    // One call for each px_process. When the procedure leaves block bytes untaken the parser stops
    // and waits for input; calling it again with the same bytes would loop forever.
    EXPECT_EQ(calls, 2);
    reset(false);
}

}  // namespace
}  // namespace corvane::testing
