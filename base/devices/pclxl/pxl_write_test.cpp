// The PCL XL output primitives: the exact bytes of each encoding, the real32
// truncation, media matching and the file header's PJL lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/device/device.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

// The tests run the writers against an in-memory stream and compare the result byte by byte, so a
// change to an encoding shows up here even if writer and tag list still agree with one another.
class pxl_write_test : public ::testing::Test {
protected:
    test_env env;
    // The bytes `write` puts on a stream.
    bytes written(const std::function<void(stream*)>& write) {
        bytes out;
        // The long string case writes 260 bytes, more than this buffer holds, so the helper also
        // covers output that does not fit in one buffer.
        std::vector<std::uint8_t> buffer(64);
        vector_sink sink;
        sink_init(&sink, env.mem(), &out, buffer);
        write(&sink);
        // Without the flush, bytes still waiting in the buffer would be missing from the result.
        sflush(&sink);
        return out;
    }
    // The fields set here are the ones the writers read; the rest stay zero. A writer that starts
    // to use another device field needs it added here.
    static kx_device device(int width, int height, float xdpi, float ydpi, int components) {
        kx_device d{};
        d.width = width;
        d.height = height;
        d.HWResolution[0] = xdpi;
        d.HWResolution[1] = ydpi;
        d.color_info.num_components = components;
        return d;
    }
};

// One row of the encoding table: the name appears in the failure message, and write may be a
// lambda that captures local data of the test.
struct byte_case {
    const char* name;
    std::function<void(stream*)> write;
    bytes expect;
};

TEST_F(pxl_write_test, EncodingsWriteTheirBytes) {
    const bytes data255(255, 0xAB), data256(256, 0xCD);
    const std::uint8_t text[] = {'A', 'b', 'c'};
    // Attributes and operators are mostly given as plain numbers, so the expected bytes do not
    // lean on the enumerators. The "np" row, for instance, reads as ubyte 5 for attribute 0x4D
    // (77, NumberOfPoints), then ubyte 3 for attribute 0x50 (80, PointType).
    const byte_case cases[] = {
        {"data length 255", [](stream* s) { px_put_data_length(s, 255); }, {0xFB, 0xFF}},
        {"data length 256", [](stream* s) { px_put_data_length(s, 256); }, {0xFA, 0x00, 0x01, 0x00, 0x00}},
        {"data length 0", [](stream* s) { px_put_data_length(s, 0); }, {0xFB, 0x00}},
        {"u 255", [](stream* s) { px_put_u(s, 255); }, {0xC0, 0xFF}},
        {"u 256", [](stream* s) { px_put_u(s, 256); }, {0xC1, 0x00, 0x01}},
        {"ss -1", [](stream* s) { px_put_ss(s, -1); }, {0xC3, 0xFF, 0xFF}},
        {"ss 300", [](stream* s) { px_put_ss(s, 300); }, {0xC3, 0x2C, 0x01}},
        {"ss -300", [](stream* s) { px_put_ss(s, -300); }, {0xC3, 0xD4, 0xFE}},
        {"us 0xBEEF", [](stream* s) { px_put_us(s, 0xBEEF); }, {0xC1, 0xEF, 0xBE}},
        {"us big-endian", [](stream* s) { px_put_us_be(s, 0x1234); }, {0x12, 0x34}},
        {"l", [](stream* s) { px_put_l(s, 0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
        {"real 1.0", [](stream* s) { px_put_r(s, 1.0); }, {0x00, 0x00, 0x80, 0x3F}},
        {"real 0.5", [](stream* s) { px_put_r(s, 0.5); }, {0x00, 0x00, 0x00, 0x3F}},
        {"real -1.0", [](stream* s) { px_put_r(s, -1.0); }, {0x00, 0x00, 0x80, 0xBF}},
        {"real 0.0", [](stream* s) { px_put_r(s, 0.0); }, {0x00, 0x00, 0x00, 0x00}},
        // Truncated, not rounded to nearest (which would end in CD).
        {"real 0.1", [](stream* s) { px_put_r(s, 0.1); }, {0xCC, 0xCC, 0xCC, 0x3D}},
        {"real below the smallest exponent", [](stream* s) { px_put_r(s, 1e-39); }, {0, 0, 0, 0}},
        {"real beyond the largest exponent", [](stream* s) { px_put_r(s, -1e39); }, {0x00, 0x00, 0x80, 0xFF}},
        {"rl", [](stream* s) { px_put_rl(s, 2.0); }, {0xC5, 0x00, 0x00, 0x00, 0x40}},
        {"usp", [](stream* s) { px_put_usp(s, 600, 300); }, {0xD1, 0x58, 0x02, 0x2C, 0x01}},
        {"ssp", [](stream* s) { px_put_ssp(s, -2, 3); }, {0xD3, 0xFE, 0xFF, 0x03, 0x00}},
        {"rp", [](stream* s) { px_put_rp(s, 1.0, -1.0); }, {0xD5, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF}},
        {"usq in whole pixels", [](stream* s) { px_put_usq_fixed(s, 0x100, 0x2FF, 0x1000, 0x10000); },
         {0xE1, 0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x01}},
        {"ac", [](stream* s) { px_put_ac(s, 70, 0x6E); }, {0xF8, 0x46, 0x6E}},
        {"uba", [](stream* s) { px_put_uba(s, 1, 3); }, {0xC0, 0x01, 0xF8, 0x03}},
        {"usa", [](stream* s) { px_put_usa(s, 256, 49); }, {0xC1, 0x00, 0x01, 0xF8, 0x31}},
        {"rpa", [](stream* s) { px_put_rpa(s, 43, 0.5, 0.5); }, {0xD5, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0xF8, 0x2B}},
        {"np", [](stream* s) { px_put_np(s, 5, eSInt16); }, {0xC0, 0x05, 0xF8, 0x4D, 0xC0, 0x03, 0xF8, 0x50}},
        {"string", [&](stream* s) { px_put_string(s, text, 3, false); }, {0xC8, 0xC0, 0x03, 'A', 'b', 'c'}},
        {"wide string", [&](stream* s) { px_put_string(s, text, 1, true); }, {0xC9, 0xC0, 0x01, 'A', 'b'}},
    };
    for (const byte_case& c : cases) EXPECT_EQ(written(c.write), c.expect) << c.name;
    // Long forms around the size limits.
    const bytes big = written([&](stream* s) { px_put_string(s, data256.data(), 256, false); });
    // Four bytes precede the data: the array tag, the uint16 tag and the two length bytes. This
    // has to be an ASSERT, because the next line reads four bytes from the start of the vector.
    ASSERT_EQ(big.size(), 4u + 256u);
    EXPECT_EQ(bytes(big.begin(), big.begin() + 4), (bytes{0xC8, 0xC1, 0x00, 0x01}));
}

TEST_F(pxl_write_test, Real32TruncatesTheSignificand) {
    // Exact floats come out as themselves.
    for (const float f : {1.0f, -2.5f, 0.1f, 3.14159f, 1e-30f, 1e30f, -123456.789f}) {
        // The float widens to double without change and has no more than 24 significant bits, so
        // truncation has nothing to cut off and the round trip must be exact.
        const std::uint32_t bits = px_real32_bits(f);
        float back;
        // memcpy reads the 32 bits as a float without breaking the aliasing rules.
        std::memcpy(&back, &bits, sizeof back);
        EXPECT_EQ(back, f);
    }
    // Anything between two floats goes to the one nearer zero.
    for (const double x : {0.1, 1.0 / 3.0, -2.0 / 3.0, 1e10 + 0.3, 8.33333333}) {
        const std::uint32_t bits = px_real32_bits(x);
        float back;
        std::memcpy(&back, &bits, sizeof back);
        // This check and the next leave a single possible result: the float may not lie further
        // from zero than x, but its neighbour away from zero must. For 1e10 + 0.3, where floats
        // are 1024 apart, that is 1e10 itself.
        EXPECT_LE(std::fabs(double(back)), std::fabs(x)) << x;
        // nextafter steps towards the limit with the sign of back, so the step leads away from
        // zero for negative values too.
        EXPECT_GT(std::fabs(double(std::nextafter(back, back < 0 ? -1e38f : 1e38f))), std::fabs(x)) << x;
    }
}

TEST_F(pxl_write_test, MediaIsMatchedFromTheEndOfTheTable) {
    struct media_case {
        int width, height;
        float xdpi, ydpi;
        int code;
    };
    // The last two rows bracket the tolerance: 5125 pixels are 8.542 inches, 0.042 from letter's
    // width, and 6625 are 11.042, equally close. With 6631 the height is 11.052 inches, 0.052 off,
    // and the page becomes custom.
    const media_case cases[] = {
        {5100, 6600, 600, 600, 0},      // letter
        {2550, 4200, 300, 300, 1},      // legal
        {4961, 7016, 600, 600, 2},      // a4
        {4300, 6070, 600, 600, 13},     // JIS B5 size: the later row (b5paper) wins
        {5000, 5000, 600, 600, 96},     // custom
        {5100, 3300, 600, 300, 0},      // letter at 600 by 300
        {5125, 6625, 600, 600, 0},      // within 0.05 inch
        {5125, 6631, 600, 600, 96},     // not quite
    };
    for (const media_case& c : cases) {
        const kx_device d = device(c.width, c.height, c.xdpi, c.ydpi, 1);
        // No row of the table has code -1, so a call that failed to store its result would be
        // noticed.
        int code = -1;
        const bytes out = written([&](stream* s) { px_write_select_media(s, &d, &code, nullptr, 1, false, false); });
        EXPECT_EQ(code, c.code) << c.width << "x" << c.height;
    }
    // The bytes of a custom size: real32 pair in inches, units, source, simplex.
    const kx_device d = device(5000, 5000, 600, 600, 1);
    // Here the pointer for the media code is null, which the function accepts; the bytes are then
    // the whole result.
    const bytes out = written([&](stream* s) { px_write_select_media(s, &d, nullptr, nullptr, 1, false, false); });
    // The same float division as in the writer, so the bits can be compared exactly. One value
    // serves both axes because the page is square and the two resolutions are equal.
    const std::uint32_t w = px_real32_bits(5000.0f / 600.0f);
    const std::uint8_t w0 = w & 0xFF, w1 = (w >> 8) & 0xFF, w2 = (w >> 16) & 0xFF, w3 = w >> 24;
    EXPECT_EQ(out, (bytes{0xD5, w0, w1, w2, w3, w0, w1, w2, w3, 0xF8, 47, 0xC0, 0, 0xF8, 48, 0xC0, 1, 0xF8, 38,
                          0xC0, 0, 0xF8, 52}));
    EXPECT_NEAR(5000.0f / 600.0f, 8.3333f, 1e-4);
    // Duplex: the binding by tumble, the side by page parity; a given source.
    const kx_device letter = device(5100, 6600, 600, 600, 1);
    // A source number other than the default 1, to show that the caller's value is written
    // unchanged.
    const std::uint8_t tray = 4;
    // Page 2 is even, so the side is 1 (back); without tumble the binding is 1 (vertical). The
    // matched size takes the short form, one ubyte for attribute 37, with no units after it.
    EXPECT_EQ(written([&](stream* s) { px_write_select_media(s, &letter, nullptr, &tray, 2, true, false); }),
              (bytes{0xC0, 0, 0xF8, 37, 0xC0, 4, 0xF8, 38, 0xC0, 1, 0xF8, 53, 0xC0, 1, 0xF8, 54}));
    // Page 3 with tumble gives the opposite of both: binding 0 (horizontal) and side 0 (front).
    // The null source falls back to 1.
    EXPECT_EQ(written([&](stream* s) { px_write_select_media(s, &letter, nullptr, nullptr, 3, true, true); }),
              (bytes{0xC0, 0, 0xF8, 37, 0xC0, 1, 0xF8, 38, 0xC0, 0, 0xF8, 53, 0xC0, 0, 0xF8, 54}));
}

TEST_F(pxl_write_test, FileHeaderNamesModeAndResolution) {
    struct header_case {
        float xdpi, ydpi;
        int components;
        const char* pjl;
    };
    // The 72 and 720 dpi rows cover the fallback to 600, and 1199.6 by 1200 covers rounding: both
    // axes become 1200 before they are compared, so no "x" part is written.
    const header_case cases[] = {
        {600, 600, 1, "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=600\n"},
        {600, 300, 3, "@PJL SET RENDERMODE=COLOR\n@PJL SET RESOLUTION=600x300\n"},
        {300, 150, 1, "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=300x150\n"},
        {72, 72, 1, "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=600\n"},
        {720, 720, 3, "@PJL SET RENDERMODE=COLOR\n@PJL SET RESOLUTION=600\n"},
        {1199.6f, 1200, 1, "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=1200\n"},
        {2400, 2400, 1, "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=2400\n"},
    };
    for (const header_case& c : cases) {
        const kx_device d = device(100, 100, c.xdpi, c.ydpi, c.components);
        const bytes out = written([&](stream* s) { px_write_file_header(s, &d); });
        // Built from a range, the string keeps the NUL inside the header line; building it from a
        // char pointer would stop there.
        const std::string text(out.begin(), out.end());
        // The expected start ends after the third semicolon, so the wording of the comment that
        // follows can change without failing this test.
        const std::string head = std::string("\033%-12345X") + c.pjl + "@PJL ENTER LANGUAGE = PCLXL\n) HP-PCL XL;1;1;";
        ASSERT_EQ(text.substr(0, head.size()), head) << c.xdpi << "x" << c.ydpi;
        // The header line ends in NUL and line feed; then the units and the session start.
        const std::size_t nl = text.find('\n', head.size());
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(text[nl - 1], '\0');
        const bytes tail(out.begin() + static_cast<long>(nl + 1), out.end());
        // These are the device's real resolutions, rounded as the writer does it. In the 72 dpi
        // row the bytes must be 48 00 although the PJL text says 600.
        const unsigned x = static_cast<unsigned>(c.xdpi + 0.5f), y = static_cast<unsigned>(c.ydpi + 0.5f);
        // After the resolution pair come UnitsPerMeasure (0x89), Measure (0x86) and ErrorReport
        // (0x8F) with BeginSession (0x41), then SourceType (0x88) and DataOrg (0x82) with
        // OpenDataSource (0x48). Attributes must precede the operator they belong to.
        const bytes expect = {0xD1, std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(y), std::uint8_t(y >> 8),
                              0xF8, 0x89, 0xC0, 0x00, 0xF8, 0x86, 0xC0, 0x03, 0xF8, 0x8F, 0x41,
                              0xC0, 0x00, 0xF8, 0x88, 0xC0, 0x01, 0xF8, 0x82, 0x48};
        EXPECT_EQ(tail, expect);
    }
    // The null device is deliberate: the page header is the same for all devices and does not look
    // at the argument.
    EXPECT_EQ(written([](stream* s) { px_write_page_header(s, nullptr); }), (bytes{0xC0, 0x00, 0xF8, 0x28}));
}

TEST_F(pxl_write_test, TrailerGoesToTheFile) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(px_write_file_trailer(f), 0);
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also goes back to the first byte.
    std::rewind(f);
    // Larger than the 11 bytes expected, so surplus output would be read as well and fail the
    // comparison.
    std::uint8_t buf[32];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(bytes(buf, buf + n), (bytes{0x49, 0x42, 0x1B, '%', '-', '1', '2', '3', '4', '5', 'X'}));
}

}  // namespace
}  // namespace corvane::testing
