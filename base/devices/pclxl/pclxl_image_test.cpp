// Images, masks, bitmaps and downloaded characters of the PCL XL writer:
// the ReadImage block forms (decoded here by independent decoders), the
// route an image takes, page turns around turned images, gray from RGB,
// the raster operations and palettes of masks and bitmaps, and the cache
// of downloaded characters (codes, eviction, size limits, Text forms).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/image/image_types.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Builds an expected byte sequence from tag constants, attribute ids and plain numbers. Each value
// is cut to its low 8 bits and appended as one byte, so zero bytes in the middle of a sequence
// survive. The tests compare the device's output with such strings or search it for them.
std::string pxli_b(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += static_cast<char>(static_cast<std::uint8_t>(c));
    return s;
}

// Used on both sides of a comparison so that a mismatch prints as readable bytes. The loop
// variable is unsigned because a negative char would be widened with its sign and print as more
// than two digits; two digits, a space and the terminator fill the 4-byte buffer exactly.
std::string pxli_hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Searches raw bytes without parsing operators, so a needle has to be long enough not to turn up
// inside image or glyph data. The search resumes one byte after each hit, so overlapping matches
// count: "AA" occurs twice in "AAA".
std::size_t pxli_count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// One ReadImage block as written: its compression and the decoded rows
// (each padded row for run-length and uncompressed data).
struct pxli_block {
    // The -1 values mark a block that no successful parse has filled in.
    int start_line = -1, height = -1, mode = -1;
    // The payload as it stands in the stream, still compressed; pxli_decode turns it into rows.
    std::string data;
};

// Reads a little-endian 16-bit value: the bytes 10 27 give 0x2710 = 10000. Both at and at + 1 must
// lie inside the string.
unsigned pxli_u16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

// Parses "C1 sl F8 6D C1 bh F8 63 C0 m F8 65 B1 <data>" at `at`.
bool pxli_parse_block(const std::string& s, std::size_t at, pxli_block* b) {
    // Goes through unsigned char so that bytes of 0x80 and above compare equal to the tag
    // constants and shift without a sign.
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The fixed header takes 15 bytes, at + 0 to at + 14, with the start line at + 1, the height
    // at + 6 and the mode at + 11. When at + 14 equals the size, the read yields the string's
    // terminating zero, which is not the ReadImage tag, so the block is rejected.
    if (at + 14 > s.size() || u8(at) != pxt_uint16 || u8(at + 3) != 0xF8 ||
        u8(at + 4) != pxaStartLine || u8(at + 5) != pxt_uint16 || u8(at + 9) != pxaBlockHeight ||
        u8(at + 10) != pxt_ubyte || u8(at + 12) != 0xF8 || u8(at + 13) != pxaCompressMode ||
        u8(at + 14) != pxtReadImage)
        return false;
    b->start_line = static_cast<int>(pxli_u16(s, at + 1));
    b->height = static_cast<int>(pxli_u16(s, at + 6));
    b->mode = u8(at + 11);
    std::size_t p = at + 15;
    std::uint32_t len;
    // The length comes in two forms: one byte after the short tag, otherwise four bytes, low byte
    // first. The payload starts after 2 or 5 bytes accordingly.
    if (u8(p) == pxt_dataLengthByte) {
        len = u8(p + 1);
        p += 2;
    } else {
        // The top byte is widened to 32 unsigned bits before the shift, because shifting it by 24
        // as an int could reach the sign bit.
        len = u8(p + 1) | u8(p + 2) << 8 | u8(p + 3) << 16 | static_cast<std::uint32_t>(u8(p + 4)) << 24;
        p += 5;
    }
    b->data = s.substr(p, len);
    // substr stops at the end of the stream, so a payload cut short shows up here as a size
    // smaller than the announced length.
    return b->data.size() == len;
}

// The rows of a block, decoded: `row_bytes` per row, padded to 4 for
// run-length and uncompressed data.
std::string pxli_decode(const pxli_block& b, std::uint32_t row_bytes) {
    const std::string& d = b.data;
    std::string out;
    // Uncompressed data is returned with its row padding still in place, so the caller has to
    // include the padding in what it expects.
    if (b.mode == 0) return d;
    // A control byte n below 128 is followed by n + 1 literal bytes, and one above 128 by a single
    // byte repeated 257 - n times: FE 00 gives 257 - 254 = 3 zero bytes. The value 128 matches
    // neither branch and is passed over.
    if (b.mode == 1) {   // PackBits
        for (std::size_t i = 0; i < d.size();) {
            const int n = static_cast<unsigned char>(d[i++]);
            if (n < 128) {
                out += d.substr(i, static_cast<std::size_t>(n) + 1);
                i += static_cast<std::size_t>(n) + 1;
            } else if (n > 128) {
                out.append(static_cast<std::size_t>(257 - n), d[i++]);
            }
        }
        return out;
    }
    // Delta row: each row a 2-byte count, then commands against the seed.
    std::string seed(row_bytes, '\0');
    std::size_t i = 0;
    // Stops early when the data runs out, which leaves the output short and makes the caller's
    // comparison fail. A row whose count is 0 has no commands and comes out as a copy of the row
    // above.
    for (int r = 0; r < b.height && i + 2 <= d.size(); ++r) {
        const std::size_t count = pxli_u16(d, i);
        i += 2;
        const std::size_t end = i + count;
        std::size_t pos = 0;
        while (i < end) {
            const int cmd = static_cast<unsigned char>(d[i++]);
            // The top three bits hold the number of replaced bytes less one (1 to 8), the low five
            // bits how many bytes to leave unchanged first. The offset counts from the end of the
            // previous replacement, not from the start of the row.
            std::size_t n = static_cast<std::size_t>(cmd >> 5) + 1;
            std::size_t off = static_cast<std::size_t>(cmd & 31);
            // An offset field of 31 means that more offset bytes follow, each added to the sum, up
            // to and including the first that is not 255. The command 5F followed by 0A replaces 3
            // bytes after skipping 31 + 10 = 41; an offset of exactly 31 needs a following 00.
            if (off == 31) {
                int more;
                do {
                    more = static_cast<unsigned char>(d[i++]);
                    off += static_cast<std::size_t>(more);
                } while (more == 255);
            }
            pos += off;
            // The checked at() throws if a command runs past the end of the row, so a bad offset
            // fails the test instead of writing outside the seed.
            for (; n > 0; --n) seed.at(pos++) = d[i++];
        }
        out += seed;
    }
    return out;
}

// Collects the ReadImage blocks of a stream in order. The uint16 tag that opens a block also
// introduces other attributes, such as a source width, so each candidate position has to pass the
// full header check of pxli_parse_block.
std::vector<pxli_block> pxli_blocks(const std::string& s) {
    std::vector<pxli_block> v;
    for (std::size_t p = 0; p < s.size(); ++p) {
        pxli_block b;
        if (static_cast<unsigned char>(s[p]) == pxt_uint16 && pxli_parse_block(s, p, &b)) {
            v.push_back(b);
            p += 15 + b.data.size() - 1;
        }
    }
    return v;
}

// The raster operation codes in these tests follow the usual three-operand tables with texture F0,
// source CC and destination AA. Combining those constants bitwise shows what a code does: CC
// copies the source, F0 copies the texture, and 88 is CC & AA, source AND destination.
std::string pxli_rop(int rop) { return pxli_b({pxt_ubyte, rop, 0xF8, pxaROP3, pxtSetROP}); }
// Expects the palette inside the colour space setting, with 8 bits per component. The array length
// is written as one byte, so the palette must stay below 256 bytes; the tests use 2 for two grays
// and 6 for two RGB colours.
std::string pxli_palette(std::initializer_list<int> bytes, int space) {
    std::string s = pxli_b({pxt_ubyte, space, 0xF8, pxaColorSpace, pxt_ubyte, e8Bit, 0xF8,
                            pxaPaletteDepth, pxt_ubyte_array, pxt_ubyte,
                            static_cast<int>(bytes.size())});
    s += pxli_b(bytes);
    return s + pxli_b({0xF8, pxaPaletteData, pxtSetColorSpace});
}
// The angle is a signed 16-bit value, low byte first, and negative turns are in two's complement:
// 90 becomes 5A 00 and -90 becomes A6 FF.
std::string pxli_rotation(int angle) {
    return pxli_b({pxt_sint16, angle & 0xff, (angle >> 8) & 0xff, 0xF8, pxaPageAngle,
                   pxtSetPageRotation});
}
// The operator is matched together with the attribute written just before it, since a lone
// operator byte could also occur in glyph data. Counting this string counts character downloads.
const std::string pxli_begin_char = pxli_b({0xF8, pxaFontName, pxtBeginChar});
// Anchored on the destination size attribute for the same reason; counting it counts images, which
// may each hold several ReadImage blocks.
const std::string pxli_begin_image = pxli_b({0xF8, pxaDestinationSize, pxtBeginImage});

// Drives one device at a time into a file in a scratch directory and hands the tests the bytes
// written since they last asked. The usual order is open(), some drawing, then take(); a test that
// opens another device calls close() first, because open() overwrites dev.
class PclxlImageWriter : public testing::env_fixture {
protected:
    kx_device_pclxl* dev = nullptr;
    std::string dir;         // this test's own scratch directory, removed at the end
    std::string file_name;
    int opened = 0;
    // How many bytes of the current output file take() has already handed out. It is not reset by
    // open() directly but by the take() at its end.
    std::size_t taken = 0;
    kq_imager_state pis{};
    kq_color_space* rgb = nullptr;
    kq_color_space* gray = nullptr;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer. dir is set
        // only after it succeeds, which is what lets TearDown tell that there is a directory to
        // remove.
        std::string pattern = ::testing::TempDir() + "pclxl_image_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pis = kx_imager_state_template();
        pis.is_graphics_state = 0;
        pis.memory = env.mem();
        // With unit scale an image sample covers one device pixel, so a 2 x 1 image has a
        // destination size of 2 x 1. Tests that scale or turn images change this matrix for
        // themselves.
        pis.ctm.xx = 1;
        pis.ctm.yy = 1;
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        gray = kq_cspace_new_DeviceGray(env.mem());
    }
    void TearDown() override {
        // The device is closed while the I/O devices, the environment's memory and the output
        // directory still exist. If the test has already closed it, this does nothing.
        close();
        // googletest runs TearDown even after a fatal failure in SetUp, so both colour spaces may
        // still be null here.
        if (rgb) rc_decrement(rgb, "test");
        if (gray) rc_decrement(gray, "test");
        kq_iodev_finit(env.mem());
        // Every output file of the test (a test may open several) goes
        // with the directory.
        if (!dir.empty()) {
            // With an error code remove_all reports a failure instead of throwing, so a cleanup
            // problem cannot end the test run.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        env_fixture::TearDown();
    }
    // Copies the prototype so that a test can change fields such as CompressMode without touching
    // the shared device. Each call writes to a new file (out0.pxl, out1.pxl and so on), so a
    // second device in one test does not overwrite the first one's output.
    void open(const kx_device_pclxl& proto = kq_pxlmono_device) {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = static_cast<kx_device_pclxl*>(d);
        file_name = dir + "/out" + std::to_string(opened++) + ".pxl";
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s", file_name.c_str());
        ASSERT_GE(kq_opendevice(dev), 0);
        // The stream is requested here so that whatever this call writes falls into the bytes
        // dropped below, and a test's first take() holds just the output of its own drawing.
        kdev_vector_stream(dev);
        // Besides dropping the opening bytes, this sets taken to the size of the new file; until
        // then it still holds the position in the previous one.
        take();
    }
    void close() {
        if (!dev) return;
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
    // Returns what was written since the last call, or an empty string if nothing was. The
    // device's stream is buffered, so it has to be flushed before the file is read back.
    std::string take() {
        sflush(dev->output_stream);
        std::ifstream in(file_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        // Right after a second open() the old position can lie beyond the end of the new file,
        // where substr would throw; the minimum turns that into an empty result.
        const std::string out = all.substr(std::min(taken, all.size()));
        taken = all.size();
        return out;
    }
    // Begins `im` on the device; the enumerator (ours or the default's).
    kx_image_enum_common_t* begin(const kq_image1_t& im, const kx_device_color* pdc = nullptr,
                                  const kq_int_rect* prect = nullptr) {
        // On failure the expectation is recorded and null is returned, so callers must test the
        // result. On success the caller owes the enumerator a kx_image_end.
        kx_image_enum_common_t* info = nullptr;
        const int code = dev->procs.begin_image(dev, &pis, &im, static_cast<kq_image_format_t>(im.format),
                                                prect, pdc, nullptr, env.mem(), &info);
        EXPECT_GE(code, 0);
        return code < 0 ? nullptr : info;
    }
    // Runs the image with `rows` (height rows of `raster` bytes).
    std::string run(const kq_image1_t& im, const std::vector<std::uint8_t>& rows, int raster,
                    const kx_device_color* pdc = nullptr, bool* own = nullptr) {
        kx_image_enum_common_t* info = begin(im, pdc);
        if (!info) return "";
        // The procedure table tells who handles the image: this writer, or the default
        // implementation that it hands other images to.
        if (own) *own = info->procedures == &pclxl_image_enum_procs;
        const std::uint8_t* planes[1] = {rows.data()};
        EXPECT_GE(kx_image_data(info, planes, 0, static_cast<std::uint32_t>(raster), im.Height), 0);
        EXPECT_GE(kx_image_end(info, 1), 0);
        return take();
    }
    // Leaves the image matrix as initialised, so size and position on the page come from pis.ctm
    // alone.
    kq_image1_t rgb_image(int w, int h) {
        kq_image1_t im;
        kq_image_t_init_adjust(&im, rgb, false);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = 8;
        return im;
    }
    kq_image1_t mask_image(int w, int h, bool decode_0_paints) {
        kq_image1_t im;
        // The initialiser's flag has the opposite sense, hence the negation: with decode_0_paints
        // true, the 0 samples put down colour and the 1 samples leave the page as it is.
        kq_image_t_init_mask_adjust(&im, !decode_0_paints, false);
        im.Width = w;
        im.Height = h;
        return im;
    }
};

kx_device_color pxli_pure(kx_color_index c) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, c);
    return dc;
}

// ---- ReadImage blocks ------------------------------------------------------------------------

TEST_F(PclxlImageWriter, BlocksDecodeToTheirRowsInEveryForm) {
    open();
    // The fixed seed gives the same noise on each run, so the cases that depend on data not
    // shrinking are repeatable.
    std::mt19937 rng(7);
    struct Case {
        const char* what;
        int compress_mode, rows, row_bytes;
        bool noisy;
        int mode;   // expected form
    };
    // Two things decide the form: the requested mode together with the row count, and the padded
    // size. Rows of 3 bytes pad to 4, so two of them make 8 bytes and are compressed, while a
    // single 4-byte row is left alone. Noise that run-length coding cannot shrink falls back to
    // uncompressed.
    const Case cases[] = {
        {"one row is never delta row", 3, 1, 40, false, 1},
        {"two rows under mode 3 are delta row", 3, 2, 40, false, 3},
        {"many noisy rows, delta row", 3, 50, 33, true, 3},
        {"long rows, offsets beyond 31", 3, 4, 700, false, 3},
        {"run-length when not mode 3", 0, 30, 21, false, 1},
        {"7 bytes (padded to 8) are compressed", 1, 1, 7, false, 1},
        {"4 bytes stay uncompressed", 1, 1, 4, false, 0},
        {"two short rows, 8 bytes", 0, 2, 3, false, 1},
        {"noise does not shrink: uncompressed", 0, 6, 40, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev->CompressMode = c.compress_mode;
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(c.rows) * c.row_bytes);
        // The quiet pattern is made of zero runs broken by stretches holding the row number. In
        // the 700-byte case row 0 is all zero and row 1 first differs at index 739 (739 % 97 =
        // 60), which is byte 39 of the row. That offset exceeds 31 and needs the extended form.
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = c.noisy ? static_cast<std::uint8_t>(rng())
                              : static_cast<std::uint8_t>(i % 97 < 60 ? 0 : i / c.row_bytes);
        // The width is given in bits, and the start line of 5 has to come back unchanged from the
        // block header.
        pclxl_write_image_data(dev, rows.data(), 0, static_cast<std::uint32_t>(c.row_bytes),
                               static_cast<std::uint32_t>(c.row_bytes * 8), 5, c.rows);
        const std::string out = take();
        pxli_block b;
        ASSERT_TRUE(pxli_parse_block(out, 0, &b)) << pxli_hex(out.substr(0, 40));
        EXPECT_EQ(b.start_line, 5);
        EXPECT_EQ(b.height, c.rows);
        EXPECT_EQ(b.mode, c.mode);
        // Delta rows are sent at their exact length, while the other two forms pad each row with
        // zeros to a multiple of 4: 21 bytes become (21 + 3) & ~3 = 24.
        const std::uint32_t stride =
            b.mode == 3 ? static_cast<std::uint32_t>(c.row_bytes)
                        : (static_cast<std::uint32_t>(c.row_bytes) + 3) & ~3u;
        std::string want;
        for (int r = 0; r < c.rows; ++r) {
            want.append(reinterpret_cast<const char*>(rows.data()) + r * c.row_bytes,
                        static_cast<std::size_t>(c.row_bytes));
            want.append(stride - static_cast<std::uint32_t>(c.row_bytes), '\0');
        }
        EXPECT_EQ(pxli_decode(b, static_cast<std::uint32_t>(c.row_bytes)), want);
        // Accounts for every byte of output: 15 of header, 2 or 5 of length, then the payload. It
        // also requires the one-byte length form whenever the payload is shorter than 256 bytes.
        EXPECT_EQ(b.data.size() + 15 + (b.data.size() < 256 ? 2 : 5), out.size());
    }
}

TEST_F(PclxlImageWriter, ABlockStartsAtItsFirstBitAndRaster) {
    open();
    // Rows of 2 bytes taken from byte 1 of 5-byte rows.
    const std::uint8_t rows[] = {9, 0xA1, 0xA2, 9, 9, 9, 0xB1, 0xB2, 9, 9};
    // A bit offset of 8 skips byte 0 and a width of 16 bits takes two bytes; the raster of 5 puts
    // the second row's first byte at index 6, which is 0xB1. Any 9 in the result would show a
    // wrong offset, width or raster.
    pclxl_write_image_data(dev, rows, 8, 5, 16, 0, 2);
    pxli_block b;
    const std::string out = take();
    ASSERT_TRUE(pxli_parse_block(out, 0, &b));
    EXPECT_EQ(b.mode, 0);   // 8 bytes without runs do not shrink
    EXPECT_EQ(pxli_hex(pxli_decode(b, 2)), pxli_hex(pxli_b({0xA1, 0xA2, 0, 0, 0xB1, 0xB2, 0, 0})));
}

// ---- Images ----------------------------------------------------------------------------------

TEST_F(PclxlImageWriter, RgbPixelsBecomeGrayOnPxlmonoAndStayRgbOnPxlcolor) {
    for (const bool mono : {true, false}) {
        SCOPED_TRACE(mono ? "pxlmono" : "pxlcolor");
        open(mono ? kq_pxlmono_device : kq_pxlcolor_device);
        const kq_image1_t im = rgb_image(2, 1);
        bool own = false;
        const std::string out = run(im, {200, 100, 50, 0, 255, 10}, 6, nullptr, &own);
        EXPECT_TRUE(own);
        // Source copy (the texture half taken from the no-texture half), the
        // device space, a direct 8-bit image of 2 x 1 at the origin.
        std::string want = pxli_rop(0xCC);
        if (mono) {
            want += pxli_b({pxt_ubyte, eGray, 0xF8, pxaColorSpace, pxtSetColorSpace});
        } else {
            want += pxli_b({pxt_ubyte, eRGB, 0xF8, pxaColorSpace, pxtSetColorSpace});
        }
        want += pxli_b({pxt_sint16_xy, 0, 0, 0, 0, 0xF8, pxaPoint, pxtSetCursor});
        want += pxli_b({pxt_ubyte, e8Bit, 0xF8, pxaColorDepth, pxt_ubyte, eDirectPixel, 0xF8,
                        pxaColorMapping});
        want += pxli_b({pxt_uint16, 2, 0, 0xF8, pxaSourceWidth, pxt_uint16, 1, 0, 0xF8,
                        pxaSourceHeight, pxt_uint16_xy, 2, 0, 1, 0, 0xF8, pxaDestinationSize,
                        pxtBeginImage});
        want += pxli_b({pxt_uint16, 0, 0, 0xF8, pxaStartLine, pxt_uint16, 1, 0, 0xF8,
                        pxaBlockHeight});
        if (mono) {
            // (30 R + 59 G + 11 B + 50) / 100: 125 and 152; 4 bytes stay raw.
            want += pxli_b({pxt_ubyte, 0, 0xF8, pxaCompressMode, pxtReadImage,
                            pxt_dataLengthByte, 4, 125, 152, 0, 0});
        } else {
            // 8 bytes without runs: raw.
            want += pxli_b({pxt_ubyte, 0, 0xF8, pxaCompressMode, pxtReadImage,
                            pxt_dataLengthByte, 8, 200, 100, 50, 0, 255, 10, 0, 0});
        }
        want += pxli_b({pxtEndImage});
        // Comparing the whole output, not searching in it, fixes the order of the operators and
        // shows that nothing else is written.
        EXPECT_EQ(pxli_hex(out), pxli_hex(want));
        close();
    }
}

TEST_F(PclxlImageWriter, ImagesTakeTheirOwnRouteOnlyWhenUprightAndPlain) {
    open();
    struct Case {
        const char* what;
        float xx, xy, yx, yy;
        int bits;
        bool interpolate, rect;
        bool own;
    };
    // The matrices that take the writer's own route map the image axes onto the page axes with a
    // positive determinant xx * yy - xy * yx: the quarter turn gives 0 - 1 * -1 = 1. Mirrored
    // images give -1 and fall to the default, as rotating the page cannot mirror it. The skew
    // fails although its determinant is 1, because xy is not zero.
    const Case cases[] = {
        {"upright 8-bit gray", 1, 0, 0, 1, 8, false, false, true},
        {"scaled 4-bit gray", 3, 0, 0, 2, 4, false, false, true},
        {"upside down", -1, 0, 0, -1, 8, false, false, true},
        {"quarter turn", 0, 1, -1, 0, 1, false, false, true},
        {"mirrored", -1, 0, 0, 1, 8, false, false, false},
        {"mirrored quarter turn", 0, 1, 1, 0, 8, false, false, false},
        {"skewed", 1, 0.5f, 0, 1, 8, false, false, false},
        {"2 bits", 1, 0, 0, 1, 2, false, false, false},
        {"interpolated", 1, 0, 0, 1, 8, true, false, false},
        {"a source rectangle", 1, 0, 0, 1, 8, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pis.ctm.xx = c.xx;
        pis.ctm.xy = c.xy;
        pis.ctm.yx = c.yx;
        pis.ctm.yy = c.yy;
        // Moves the origin into the page so that images running left or up from it still have
        // positive coordinates.
        pis.ctm.tx = pis.ctm.ty = 300;
        kq_image1_t im;
        kq_image_t_init_adjust(&im, gray, false);
        im.Width = 8;
        im.Height = 4;
        im.BitsPerComponent = c.bits;
        im.Interpolate = c.interpolate;
        const kq_int_rect part{{0, 0}, {8, 2}};
        kx_image_enum_common_t* info = begin(im, nullptr, c.rect ? &part : nullptr);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->procedures == &pclxl_image_enum_procs, c.own);
        // No rows were sent. Ending the image is still needed, since it releases the enumerator
        // and undoes a page turn made when the image began.
        kx_image_end(info, 0);
        take();
    }
    // A mask combined with the colour, or of a colour that is not pure.
    const kx_device_color black = pxli_pure(0);
    kq_image1_t mask = mask_image(8, 2, false);
    // Clears the translation left over from the cases above and returns to unit scale.
    pis.ctm = {};
    pis.ctm.xx = pis.ctm.yy = 1;
    kx_image_enum_common_t* info = begin(mask, &black);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->procedures, &pclxl_image_enum_procs);
    kx_image_end(info, 0);
    // The mask and the colour are those just accepted, so the change of route comes from this flag
    // alone.
    mask.combine_with_color = 1;
    info = begin(mask, &black);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->procedures, &pclxl_image_enum_procs);
    kx_image_end(info, 0);
}

TEST_F(PclxlImageWriter, TurnedImagesAreWrittenOnATurnedPageAndTheTurnUndone) {
    open();
    struct Case {
        const char* what;
        float xx, xy, yx, yy;
        int turn, state;
        int x, y, w, h;   // cursor and destination size on the turned page
    };
    // A 4 x 2 image with the CTM's translation at (100, 200).
    const Case cases[] = {
        {"upside down", -1, 0, 0, -1, 180, 2, -100, -200, 4, 2},
        {"xy > 0: -90", 0, 1, -1, 0, -90, -1, 200, -100, 4, 2},
        {"xy < 0: +90", 0, -1, 1, 0, 90, 1, -200, 100, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pis.ctm.xx = c.xx;
        pis.ctm.xy = c.xy;
        pis.ctm.yx = c.yx;
        pis.ctm.yy = c.yy;
        pis.ctm.tx = 100;
        pis.ctm.ty = 200;
        kq_image1_t im;
        kq_image_t_init_adjust(&im, gray, false);
        im.Width = 4;
        im.Height = 2;
        im.BitsPerComponent = 8;
        kx_image_enum_common_t* info = begin(im);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->procedures, &pclxl_image_enum_procs);
        // The page is already turned when begin_image returns, before any row arrives; ending the
        // image has to bring the state back to 0.
        EXPECT_EQ(dev->state_rotated, c.state);
        const std::uint8_t rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const std::uint8_t* planes[1] = {rows};
        // The result 1 reports that all rows of the image have been received; 0 would mean that
        // more are expected.
        EXPECT_EQ(kx_image_data(info, planes, 0, 4, 2), 1);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        EXPECT_EQ(dev->state_rotated, 0);
        const std::string out = take();
        const std::size_t turn = out.find(pxli_rotation(c.turn));
        const std::size_t image = out.find(pxli_begin_image);
        const std::size_t back = out.find(pxli_rotation(-c.turn));
        ASSERT_NE(turn, std::string::npos) << pxli_hex(out);
        ASSERT_NE(back, std::string::npos) << pxli_hex(out);
        EXPECT_LT(turn, image);
        EXPECT_LT(image, back);
        // Nothing else turns the page in between.
        EXPECT_EQ(out.find(pxli_b({0xF8, pxaPageAngle}), turn + pxli_rotation(c.turn).size()), back + 3);
        // Negative cursor positions are written in two's complement, low byte first: -100 is
        // 0xFF9C, sent as 9C FF.
        EXPECT_NE(out.find(pxli_b({pxt_sint16_xy, c.x & 0xff, (c.x >> 8) & 0xff, c.y & 0xff,
                                   (c.y >> 8) & 0xff, 0xF8, pxaPoint, pxtSetCursor})),
                  std::string::npos)
            << pxli_hex(out);
        EXPECT_NE(out.find(pxli_b({pxt_uint16_xy, c.w, 0, c.h, 0}) + pxli_begin_image),
                  std::string::npos);
    }
}

TEST_F(PclxlImageWriter, RowsAreSentOneBufferOfAtMost500000BytesAtATime) {
    open();
    // 10000-byte gray rows: 50 rows per buffer; 120 rows make 3 images.
    kq_image1_t im;
    kq_image_t_init_adjust(&im, gray, false);
    im.Width = 10000;
    im.Height = 120;
    im.BitsPerComponent = 8;
    pis.ctm.yy = 2;   // each row two device rows
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(im.Width) * im.Height);
    // Each row is filled with its own index, 0 to 119, so a row that is lost, repeated or out of
    // place changes the decoded result.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i / 10000);
    const std::string out = run(im, rows, im.Width);
    EXPECT_EQ(pxli_count(out, pxli_begin_image), 3u);
    // The third image: 20 rows at device row 200, 40 device rows high.
    EXPECT_NE(out.find(pxli_b({pxt_sint16_xy, 0, 0, 200, 0, 0xF8, pxaPoint, pxtSetCursor})),
              std::string::npos);
    EXPECT_NE(out.find(pxli_b({pxt_uint16, 20, 0, 0xF8, pxaSourceHeight, pxt_uint16_xy, 0x10, 0x27,
                               40, 0}) + pxli_begin_image),
              std::string::npos);
    std::string decoded;
    // A row of 10000 bytes is already a multiple of 4, so no form adds padding and the decoded
    // blocks can be joined directly.
    for (const pxli_block& b : pxli_blocks(out)) decoded += pxli_decode(b, 10000);
    EXPECT_EQ(decoded, std::string(rows.begin(), rows.end()));
}

TEST_F(PclxlImageWriter, MisalignedPlaneDataIsARangeError) {
    open();
    kq_image1_t im;
    kq_image_t_init_adjust(&im, gray, false);
    im.Width = 4;
    im.Height = 1;
    im.BitsPerComponent = 1;
    kx_image_enum_common_t* info = begin(im);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->procedures, &pclxl_image_enum_procs);
    const std::uint8_t row[2] = {0xF0, 0};
    // At one bit per sample a data offset of 3 starts in the middle of a byte, which the writer
    // refuses instead of shifting the row.
    const kx_image_plane plane{row, 3, 2};
    int used = 0;
    EXPECT_EQ(info->procedures->plane_data(info, &plane, 1, &used), kq_error_rangecheck);
    // The enumerator outlives the failed call and still has to be ended.
    kx_image_end(info, 0);
}

TEST_F(PclxlImageWriter, MasksPaintWithTheirColourThroughTheRasterOperation) {
    struct Case {
        const char* what;
        bool color;
        kx_color_index c;
        bool decode_0_paints;
        int rop;
        std::initializer_list<int> palette;
    };
    // In each palette the painting sample maps to 00 and the other to FF. With BB (destination OR
    // NOT source) a source of 00 gives white and FF keeps the page; with 88 (source AND
    // destination) 00 gives black and FF keeps the page. FC is texture OR source, so 00 lets the
    // brush colour through and the white part is suppressed by the transparent source.
    const Case cases[] = {
        {"white", false, 0xFF, true, 0xBB, {0x00, 0xFF}},
        {"black", false, 0x00, true, 0x88, {0x00, 0xFF}},
        {"gray: the texture through the source", false, 0x80, false, 0xFC, {0xFF, 0x00}},
        {"colour on pxlcolor", true, 0x102030, true, 0xFC, {0x00, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.color ? kq_pxlcolor_device : kq_pxlmono_device);
        const kx_device_color dc = pxli_pure(c.c);
        const kq_image1_t im = mask_image(16, 2, c.decode_0_paints);
        bool own = false;
        const std::string out = run(im, {0xF0, 0x0F, 0x0F, 0xF0}, 2, &dc, &own);
        EXPECT_TRUE(own);
        if (c.rop != 0xFC) {   // 0xFC is the operation already in force
            EXPECT_NE(out.find(pxli_rop(c.rop)), std::string::npos) << pxli_hex(out);
        } else {   // the source made transparent
            EXPECT_NE(out.find(pxli_b({pxt_ubyte, eTransparent, 0xF8, pxaTxMode,
                                       pxtSetSourceTxMode})),
                      std::string::npos);
        }
        // The palette is gray on the colour device too, because it serves to separate painted from
        // unpainted samples; the colour itself comes from the brush.
        EXPECT_NE(out.find(pxli_palette(c.palette, eGray)), std::string::npos) << pxli_hex(out);
        EXPECT_NE(out.find(pxli_b({pxt_ubyte, e1Bit, 0xF8, pxaColorDepth, pxt_ubyte,
                                   eIndexedPixel})),
                  std::string::npos);
        close();
    }
}

// ---- Bitmaps ---------------------------------------------------------------------------------

TEST_F(PclxlImageWriter, MonoBitmapsChooseRopAndPaletteByTheirColours) {
    constexpr kx_color_index none = kx_no_color_index;
    struct Case {
        bool color;
        kx_color_index zero, one;
        int rop;
        std::initializer_list<int> palette;
        int space;
    };
    // A transparent side gets the palette value that leaves the page alone. White painting uses EE
    // (source OR destination) with 00 for the transparent side, black painting uses 88 (source AND
    // destination) with FF. Other colours use a plain copy, with white standing for the
    // transparent side. Two gray values on the colour device need a single byte each; otherwise
    // both entries are RGB.
    const Case cases[] = {
        {false, none, 0xFF, 0xEE, {0x00, 0xFF}, eGray},
        {false, none, 0x00, 0x88, {0xFF, 0x00}, eGray},
        {false, none, 0x40, 0xCC, {0xFF, 0x40}, eGray},   // 0x1CC: source transparent
        {false, 0x10, 0x20, 0xCC, {0x10, 0x20}, eGray},
        {false, 0xFF, none, 0xEE, {0xFF, 0x00}, eGray},
        {false, 0x00, none, 0x88, {0x00, 0xFF}, eGray},
        {false, 0x33, none, 0xCC, {0x33, 0xFF}, eGray},
        {true, 0x404040, 0x808080, 0xCC, {0x40, 0x80}, eGray},   // both gray
        {true, none, 0x102030, 0xCC, {0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30}, eRGB},
    };
    const std::uint8_t bits[4] = {0xF0, 0x0F, 0x3C, 0xC3};
    for (const Case& c : cases) {
        SCOPED_TRACE(pxli_hex(pxli_b(c.palette)));
        open(c.color ? kq_pxlcolor_device : kq_pxlmono_device);
        // Passing no bitmap id keeps the bitmap out of the character cache, so it has to be
        // written as an image.
        ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 2, kx_no_bitmap_id, 10, 20, 16, 2, c.zero,
                                       c.one),
                  0);
        const std::string out = take();
        EXPECT_NE(out.find(pxli_rop(c.rop)), std::string::npos) << pxli_hex(out);
        EXPECT_NE(out.find(pxli_palette(c.palette, c.space)), std::string::npos) << pxli_hex(out);
        EXPECT_EQ(pxli_count(out, pxli_begin_image), 1u);
        const std::vector<pxli_block> blocks = pxli_blocks(out);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(pxli_hex(pxli_decode(blocks[0], 2)),
                  pxli_hex(pxli_b({0xF0, 0x0F, 0, 0, 0x3C, 0xC3, 0, 0})));
        close();
    }
    // Both transparent: nothing; a one-pixel-high strip: the default's fills.
    open();
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 2, kx_no_bitmap_id, 10, 20, 16, 2, none, none), 0);
    EXPECT_EQ(pxli_count(take(), pxli_begin_image), 0u);
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 2, kx_no_bitmap_id, 10, 20, 16, 1, none, 0), 0);
    EXPECT_EQ(pxli_count(take(), pxli_begin_image), 0u);
}

TEST_F(PclxlImageWriter, BitmapsAreClippedToThePage) {
    open();
    // 16 x 4 at (-8, -2): 8 x 2 at the origin from byte 1 of row 2.
    const std::uint8_t bits[8] = {1, 2, 3, 4, 5, 0xA5, 7, 0x5A};
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 2, kx_no_bitmap_id, -8, -2, 16, 4, 0, 0xFF), 0);
    const std::string out = take();
    EXPECT_NE(out.find(pxli_b({pxt_sint16_xy, 0, 0, 0, 0, 0xF8, pxaPoint, pxtSetCursor})),
              std::string::npos);
    const std::vector<pxli_block> blocks = pxli_blocks(out);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(pxli_hex(pxli_decode(blocks[0], 1)), pxli_hex(pxli_b({0xA5, 0, 0, 0, 0x5A, 0, 0, 0})));
    // Wholly off the page: nothing.
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 2, kx_no_bitmap_id, 5100, 0, 16, 4, 0, 0xFF), 0);
    // Not even a raster operation or palette is written, so an empty result has to be detected
    // before any state is set.
    EXPECT_EQ(take(), "");
}

TEST_F(PclxlImageWriter, ColourBitmapsAreDirectImages) {
    open(kq_pxlcolor_device);
    // Two 3-pixel rows taken from pixel 1 of 4-pixel rows.
    std::vector<std::uint8_t> px(24);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 10);
    // The source offset counts pixels, not bytes: 1 pixel skips 3 bytes. With a raster of 12 the
    // rows start at bytes 3 and 15, and each 9-byte row is padded to 12.
    ASSERT_EQ(dev->procs.copy_color(dev, px.data(), 1, 12, kx_no_bitmap_id, 7, 9, 3, 2), 0);
    const std::string out = take();
    EXPECT_NE(out.find(pxli_rop(0xCC)), std::string::npos);
    EXPECT_NE(out.find(pxli_b({pxt_ubyte, eRGB, 0xF8, pxaColorSpace, pxtSetColorSpace})),
              std::string::npos);
    EXPECT_NE(out.find(pxli_b({pxt_ubyte, e8Bit, 0xF8, pxaColorDepth, pxt_ubyte, eDirectPixel})),
              std::string::npos);
    const std::vector<pxli_block> blocks = pxli_blocks(out);
    ASSERT_EQ(blocks.size(), 1u);
    std::string want(px.begin() + 3, px.begin() + 12);
    want += std::string(3, '\0');
    want += std::string(px.begin() + 15, px.begin() + 24);
    want += std::string(3, '\0');
    EXPECT_EQ(pxli_hex(pxli_decode(blocks[0], 9)), pxli_hex(want));
}

// ---- Downloaded characters -------------------------------------------------------------------

std::string pxli_text(int code) {
    if (code < 256) return pxli_b({pxt_ubyte_array, pxt_ubyte, 1, code, 0xF8, pxaTextData, pxtText});
    return pxli_b({pxt_uint16_array, pxt_ubyte, 1, code & 0xff, code >> 8, 0xF8, pxaTextData, pxtText});
}
std::string pxli_char_code(int code) {
    // The trailing operator is cut off again, so both forms end at the CharCode attribute and can
    // be found in front of whatever follows it.
    if (code < 256) return pxli_b({pxt_ubyte, code, 0xF8, pxaCharCode, pxtReadChar}).substr(0, 4);
    return pxli_b({pxt_uint16, code & 0xff, code >> 8, 0xF8, pxaCharCode});
}

TEST_F(PclxlImageWriter, AGlyphIsDownloadedOnceAndPrintedWithText) {
    open();
    // Each 10-pixel row takes two bytes, so the glyph has 3 * 2 = 6 bytes of bitmap.
    const std::uint8_t glyph[6] = {0x81, 0x80, 0x42, 0x40, 0x3C, 0x00};   // 10 x 3, raster 2
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 2, 77, 10, 3), 0);
    const std::string font = "@";
    std::string want = pxli_b({pxt_ubyte_array, pxt_ubyte, 1, '@', 0xF8, pxaFontName, 0xC0, 0x00,
                               0xF8, pxaFontFormat, pxtBeginFontHeader, 0xC1, 0x18, 0x00, 0xF8,
                               pxaFontHeaderLength, pxtReadFontHeader, 0xFB, 0x18, 0, 0, 0, 0,
                               0xFE, 0, 2, 0, 'B', 'R', 0, 0, 0, 4, 0x02, 0x58, 0x02, 0x58,
                               0xFF, 0xFF, 0, 0, 0, 0, pxtEndFontHeader});
    // BeginChar, CharCode 2, CharDataSize 10 + 6, the character.
    want += pxli_b({pxt_ubyte_array, pxt_ubyte, 1, '@', 0xF8, pxaFontName, pxtBeginChar,
                    pxt_ubyte, 2, 0xF8, pxaCharCode, pxt_uint16, 16, 0, 0xF8, pxaCharDataSize,
                    pxtReadChar, 0xFB, 16, 0, 0, 0, 0, 0, 0, 0, 10, 0, 3, 0x81, 0x80, 0x42,
                    0x40, 0x3C, 0x00, pxtEndChar});
    // SetFont, then the code.
    want += pxli_b({pxt_ubyte_array, pxt_ubyte, 1, '@', 0xF8, pxaFontName, 0xC0, 0x01, 0xF8,
                    pxaCharSize, 0xC1, 0, 0, 0xF8, pxaSymbolSet, pxtSetFont});
    want += pxli_text(2);
    EXPECT_EQ(pxli_hex(take()), pxli_hex(want));
    // The same glyph again: only Text; on the next page SetFont again.
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 2, 77, 10, 3), 0);
    EXPECT_EQ(pxli_hex(take()), pxli_hex(pxli_text(2)));
    // Ends the page, then drains first its closing bytes and then those of the new stream start,
    // so that next holds just what the glyph causes. The downloaded character outlives the page,
    // but the font selection does not.
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    take();
    kdev_vector_stream(dev);
    take();
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 2, 77, 10, 3), 0);
    const std::string next = take();
    EXPECT_EQ(pxli_count(next, pxli_begin_char), 0u);
    EXPECT_EQ(pxli_count(next, pxli_b({pxtSetFont})), 1u);
}

TEST_F(PclxlImageWriter, The399thGlyphEvictsTheFirstAndReusesItsCode) {
    open();
    // All ids share one bitmap, so any download is caused by a new id and not by different pixels.
    const std::uint8_t glyph[2] = {0xFF, 0xFF};
    // Codes are handed out from 2 upwards in order of download, so id n gets code n + 1 and the
    // 398 glyphs use the codes 2 to 399.
    for (int id = 1; id <= 398; ++id) ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 1, id, 8, 2), 0);
    const std::string all = take();
    EXPECT_EQ(pxli_count(all, pxli_begin_char), 398u);
    EXPECT_EQ(dev->chars.count, 398);
    // Codes 256 and up are uint16 arrays.
    EXPECT_NE(all.find(pxli_char_code(256)), std::string::npos);
    EXPECT_NE(all.find(pxli_text(256)), std::string::npos);
    EXPECT_NE(all.find(pxli_text(399)), std::string::npos);
    EXPECT_NE(all.find(pxli_text(255)), std::string::npos);

    // The cache is full, so id 1 is dropped and its code 2 is downloaded again with the new glyph;
    // the count stays at 398.
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 1, 399, 8, 2), 0);
    std::string out = take();
    EXPECT_EQ(pxli_count(out, pxli_begin_char), 1u);
    EXPECT_NE(out.find(pxli_char_code(2)), std::string::npos) << pxli_hex(out);
    EXPECT_NE(out.find(pxli_text(2)), std::string::npos);
    EXPECT_EQ(dev->chars.count, 398);
    // Glyph 2 is still there; glyph 1 comes back under code 3 (glyph 2's
    // code is taken next).
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 1, 2, 8, 2), 0);
    EXPECT_EQ(pxli_hex(take()), pxli_hex(pxli_text(3)));
    // Glyph 2 was printed just before this and is still the one evicted, so characters leave in
    // the order they were downloaded, not by how recently they were used.
    ASSERT_EQ(pclxl_copy_text_char(dev, glyph, 1, 1, 8, 2), 0);
    out = take();
    EXPECT_NE(out.find(pxli_char_code(3)), std::string::npos);
    EXPECT_NE(out.find(pxli_text(3)), std::string::npos);
}

TEST_F(PclxlImageWriter, GlyphsUpTo5000BytesAreDownloadedAndTheBytesCapped) {
    open();
    std::vector<std::uint8_t> big(5001, 0x55);
    // 5000 bytes: downloaded; 5001: refused with nothing written.
    ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, 1, 400, 100), 0);
    const std::string first = take();
    EXPECT_EQ(pxli_count(first, pxli_begin_char), 1u);
    EXPECT_NE(first.find(pxli_b({pxt_uint16, 0x92, 0x13, 0xF8, pxaCharDataSize, pxtReadChar,
                                 pxt_dataLength, 0x92, 0x13, 0, 0})),
              std::string::npos);   // 5010
    // The refusal must leave the cache as it was: no code is spent, so id 601 below still gets
    // code 3.
    EXPECT_EQ(pclxl_copy_text_char(dev, big.data(), 1, 2, 8, 5001), -1);
    EXPECT_EQ(take(), "");
    // Ids 1 and 601 share a start slot; 100 glyphs of 5000 bytes fill the
    // 500000 bytes, the next evicts id 1 and id 601 is still found.
    ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, 601, 400, 100), 0);
    // These 98 glyphs and the two before make 100 * 5000 = 500000 bytes. The total counts bitmap
    // bytes without the 10-byte character header, and it is reached long before the limit of 398
    // characters.
    for (int id = 1000; id < 1098; ++id)
        ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, id, 400, 100), 0);
    EXPECT_EQ(dev->chars.used, 500000u);
    take();
    ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, 5000, 400, 100), 0);
    EXPECT_EQ(pxli_count(take(), pxli_begin_char), 1u);
    EXPECT_EQ(dev->chars.used, 500000u);
    EXPECT_EQ(dev->chars.count, 100);
    // Id 601 was stored behind id 1 because of their common start slot, so removing id 1 must not
    // break the search that leads to 601. The answer has to be a bare Text with code 3.
    ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, 601, 400, 100), 0);
    EXPECT_EQ(pxli_hex(take()), pxli_hex(pxli_text(3)));
    // Id 1 is gone: downloaded anew.
    ASSERT_EQ(pclxl_copy_text_char(dev, big.data(), 50, 1, 400, 100), 0);
    EXPECT_EQ(pxli_count(take(), pxli_begin_char), 1u);
}

TEST_F(PclxlImageWriter, CachedCharactersReachTextThroughFillMaskAndCopyMono) {
    open();
    const kx_device_color black = pxli_pure(0);
    const std::uint8_t glyph[4] = {0xF0, 0x0F, 0xFF, 0x00};
    // The nonzero id 42 makes this mask a candidate for the cache, so it is downloaded, the cursor
    // is set to (100, 200) and the character is printed with Text instead of as an image.
    ASSERT_EQ(dev->procs.fill_mask(dev, glyph, 0, 2, 42, 100, 200, 16, 2, &black, 1, 0xFC,
                                   nullptr),
              0);
    std::string out = take();
    EXPECT_EQ(pxli_count(out, pxli_begin_char), 1u);
    EXPECT_NE(out.find(pxli_b({pxt_sint16_xy, 100, 0, 200, 0, 0xF8, pxaPoint, pxtSetCursor})),
              std::string::npos);
    EXPECT_NE(out.find(pxli_text(2)), std::string::npos);
    EXPECT_EQ(pxli_count(out, pxli_begin_image), 0u);
    // Through copy_mono (zero transparent): texture copy, texture transparent.
    ASSERT_EQ(dev->procs.copy_mono(dev, glyph, 0, 2, 42, 10, 20, 16, 2, kx_no_color_index, 0x40),
              0);
    out = take();
    EXPECT_NE(out.find(pxli_rop(0xF0)), std::string::npos) << pxli_hex(out);
    EXPECT_NE(out.find(pxli_b({pxt_ubyte, eTransparent, 0xF8, pxaTxMode, pxtSetPaintTxMode})),
              std::string::npos);
    EXPECT_NE(out.find(pxli_b({pxt_ubyte, 0x40, 0xF8, pxaGrayLevel, pxtSetBrushSource})),
              std::string::npos);
    // Text has to come last, because the raster operation, the brush and the cursor apply only to
    // operators that follow them.
    EXPECT_EQ(pxli_hex(out.substr(out.size() - pxli_text(2).size())), pxli_hex(pxli_text(2)));
    // A glyph over 5000 bytes through fill_mask: an image.
    std::vector<std::uint8_t> big(5008, 0x81);
    // 626 rows of 8 bytes make 5008, just over the 5000-byte limit. The glyph has an id, but the
    // cache refuses it and the mask is written as an ordinary image.
    ASSERT_EQ(dev->procs.fill_mask(dev, big.data(), 0, 8, 43, 0, 0, 64, 626, &black, 1, 0xF0,
                                   nullptr),
              0);
    out = take();
    EXPECT_EQ(pxli_count(out, pxli_begin_char), 0u);
    EXPECT_EQ(pxli_count(out, pxli_begin_image), 1u);
}

}  // namespace
}  // namespace corvane
