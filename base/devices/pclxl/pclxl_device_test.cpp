// The PCL XL writer devices byte by byte: the file header, pages (blank ones
// too), colours and the null brush and pen, line attributes, raster
// operations, path point packing (relative byte forms and the absolute
// form), page origin and scale around far points, rectangles, paint and
// clip rules, parameters, closing and output errors.
#include "base/devices/pclxl/pclxl_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/color/ht_cache.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/param/c_param_list.h"
#include "base/path/path.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Bytes as a string, for readable comparisons.
std::string pxld_b(std::initializer_list<int> v) {
    // The cast keeps the low byte of an int, so a list may hold 0xF6 for -10 or 0xC0 for a tag
    // without a narrowing error.
    std::string s;
    for (int c : v) s += static_cast<char>(static_cast<std::uint8_t>(c));
    return s;
}
// The four real32 bytes of x.
std::string pxld_r(double x) {
    // The bytes go low byte first, so a bit pattern of 0x3F800000 becomes 00 00 80 3F.
    const std::uint32_t bits = px_real32_bits(x);
    return pxld_b({static_cast<int>(bits & 0xff), static_cast<int>((bits >> 8) & 0xff),
                   static_cast<int>((bits >> 16) & 0xff), static_cast<int>(bits >> 24)});
}
// A real32_xy page scale and SetPageScale.
std::string pxld_scale(double x, double y) {
    // Both factors go in one operand, so a test that scales one axis passes 1.0 for the other. The
    // factor must come from the same double arithmetic as the device's, because the comparison is
    // bit for bit.
    return pxld_b({pxt_real32_xy}) + pxld_r(x) + pxld_r(y) +
           pxld_b({pxt_attr_ubyte, pxaPageScale, pxtSetPageScale});
}
// A signed 16-bit pair, low byte first and without an attribute, so the caller appends its own.
// Negative values come out in two's complement: -200 gives 38 FF.
std::string pxld_sxy(int x, int y) {
    return pxld_b({pxt_sint16_xy, x & 0xff, (x >> 8) & 0xff, y & 0xff, (y >> 8) & 0xff});
}
// Tests compare the hex text rather than the raw strings, so that a mismatch prints readable bytes
// even where they are control codes or zeros.
std::string pxld_hex(const std::string& s) {
    std::string out;
    // Room for two digits, the space and the terminating zero.
    char buf[4];
    // Read as unsigned char: a signed char above 0x7F would be widened to a negative int and print
    // as FFFFFF.. instead of two digits.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string pxld_read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A pure colour from a raw device index: 0x80 is a mid gray on the 8-bit device, 0x102030 is red
// 0x10, green 0x20, blue 0x30 on the 24-bit one.
kx_device_color pxld_pure(kx_color_index c) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, c);
    return dc;
}
// The colour that stands for no painting; the device writes it as a null brush or a null pen,
// depending on the setter called.
kx_device_color pxld_unset() {
    kx_device_color dc{};
    color_set_null(&dc);
    return dc;
}

// What a page starts with while duplex is off and no media position has been given. The string
// ends with the BeginPage operator, so a prefix match also shows that nothing was written ahead of
// the page or between its attributes.
const std::string pxld_page_start_letter =
    // Orientation, MediaSize letter, MediaSource auto, SimplexPageMode, BeginPage.
    pxld_b({0xC0, 0x00, 0xF8, 0x28, 0xC0, 0x00, 0xF8, 0x25, 0xC0, 0x01, 0xF8, 0x26, 0xC0, 0x00,
            0xF8, 0x34, 0x43});

// Fixture around one device that writes to a real file. A test calls open or open_in_page, drives
// the device through its functions, and reads back what was added with take; close may come from
// the test or from TearDown. To use a second device in one test, close the first before make
// replaces the pointer.
class PclxlDevice : public testing::env_fixture {
protected:
    // Owned by the fixture through the reference that kq_copydevice hands out; null before make
    // and again after close.
    kx_device_pclxl* dev = nullptr;
    // Empty while the device writes to a name the test supplied, in which case contents has no
    // file to read.
    std::string file_name;
    std::vector<std::string> files;   // removed at the end
    // Offset in the file up to which take has returned bytes. It survives close, so a test can use
    // it to cut out the trailer.
    std::size_t taken = 0;

    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    // The order matters: the device closes its output before the io devices go, and the files are
    // removed once nothing writes to them.
    void TearDown() override {
        close();
        kq_iodev_finit(env.mem());
        for (const std::string& f : files) std::remove(f.c_str());
        env_fixture::TearDown();
    }

    // A copy of the prototype named `proto`, not yet opened, writing to `name`
    // (a new temporary file when empty).
    void make(const kx_device_pclxl& proto, const std::string& name = "") {
        kx_device* d = nullptr;
        // The test works on a copy, so fields changed here do not leak into the shared prototype
        // that other tests open.
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = static_cast<kx_device_pclxl*>(d);
        if (name.empty()) {
            // The process id separates test binaries running at the same time, and the counter
            // separates the files of one process, so two devices do not share an output.
            static int counter = 0;
            file_name = ::testing::TempDir() + "pclxl_device_test_" + std::to_string(::getpid()) +
                        "_" + std::to_string(counter++) + ".pxl";
            files.push_back(file_name);
        } else {
            // A name given by the caller is not added to the files to remove; TearDown must not
            // try to delete something like /dev/full.
            file_name.clear();
        }
        // A new device starts a new file, so an offset left from the previous one would skip its
        // first bytes.
        taken = 0;
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s",
                      name.empty() ? file_name.c_str() : name.c_str());
    }
    void open(const kx_device_pclxl& proto = kq_pxlmono_device) {
        make(proto);
        ASSERT_GE(kq_opendevice(dev), 0);
        ASSERT_NE(dev->output_stream, nullptr);
    }
    // Opens and starts page 1; `take` then returns only what follows.
    void open_in_page(const kx_device_pclxl& proto = kq_pxlmono_device) {
        open(proto);
        // Called for its side effect: asking for the stream begins the page if none is open, and
        // the take that follows discards the file header and the page start.
        kdev_vector_stream(dev);
        take();
    }
    // May be called twice: with no device it returns 0, which lets TearDown call it after a test
    // has closed the device itself.
    int close() {
        if (!dev) return 0;
        // The result is saved before the reference is dropped, since the device may no longer
        // exist afterwards.
        const int code = kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
        return code;
    }
    // The whole file so far.
    std::string contents() {
        // Bytes still in the stream's buffer are not in the file yet; without the flush the tests
        // would see short output.
        if (dev && dev->output_stream) sflush(dev->output_stream);
        return pxld_read_file(file_name);
    }
    // What was written since the last take.
    std::string take() {
        const std::string all = contents();
        // substr throws when its start lies beyond the end, so the offset is limited to the size
        // of the file.
        const std::string out = all.substr(std::min(taken, all.size()));
        taken = all.size();
        return out;
    }
};

TEST_F(PclxlDevice, PrototypesAreLetterAt600Dpi) {
    // Letter paper is 8.5 by 11 inches: 8.5 x 600 = 5100 and 11 x 600 = 6600 pixels.
    for (const kx_device_pclxl* p : {&kq_pxlmono_device, &kq_pxlcolor_device}) {
        EXPECT_EQ(p->width, 5100);
        EXPECT_EQ(p->height, 6600);
        EXPECT_EQ(p->HWResolution[0], 600.0f);
        EXPECT_EQ(p->HWResolution[1], 600.0f);
    }
    EXPECT_STREQ(kq_pxlmono_device.name, "pxlmono");
    EXPECT_EQ(kq_pxlmono_device.color_info.num_components, 1);
    EXPECT_EQ(kq_pxlmono_device.color_info.depth, 8);
    EXPECT_STREQ(kq_pxlcolor_device.name, "pxlcolor");
    EXPECT_EQ(kq_pxlcolor_device.color_info.num_components, 3);
    EXPECT_EQ(kq_pxlcolor_device.color_info.depth, 24);
    // Comparing the function addresses ties the colour model to its mapping: one 8-bit gray
    // component here, three 8-bit components packed into 24 bits below.
    EXPECT_EQ(kq_pxlmono_device.procs.map_rgb_color, &kx_default_gray_map_rgb_color);
    EXPECT_EQ(kq_pxlcolor_device.procs.map_rgb_color, &kx_default_rgb_map_rgb_color);
    EXPECT_EQ(kq_pxlcolor_device.procs.map_color_rgb, &kx_default_rgb_map_color_rgb);
}

TEST_F(PclxlDevice, TheFileStartsWithThePjlHeaderForItsColourModel) {
    open(kq_pxlmono_device);
    // rfind with start position 0 can match nowhere but at the beginning, so a result of 0 means
    // that the file starts with this text.
    EXPECT_EQ(contents().rfind("\033%-12345X@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET RESOLUTION=600\n", 0),
              0u);
    // The value before a page has begun. The next test sees it become 0 once a letter page is
    // started.
    EXPECT_EQ(dev->media_code, 97);
    EXPECT_EQ(dev->chars.next_in, 2);
    EXPECT_EQ(dev->chars.next_out, 2);
    // The first device must be closed before open makes another, because make overwrites the
    // pointer.
    close();
    open(kq_pxlcolor_device);
    EXPECT_EQ(contents().rfind("\033%-12345X@PJL SET RENDERMODE=COLOR\n@PJL SET RESOLUTION=600\n", 0),
              0u);
}

TEST_F(PclxlDevice, EveryPageGetsItsHeaderMediaAndCopiesEvenWhenBlank) {
    open();
    take();
    const kx_device_color black = pxld_pure(0);
    // Setting a colour is enough to begin the page, so the output below starts with the page
    // header and not with the colour.
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &black), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    const std::string first = take();
    // A prefix test, because the colour and the end of the page follow the header.
    EXPECT_EQ(first.substr(0, pxld_page_start_letter.size()), pxld_page_start_letter);
    EXPECT_EQ(dev->media_code, 0);
    // A second page that draws nothing, with two copies.
    ASSERT_EQ(dev->procs.output_page(dev, 2, 0), 0);
    // The blank page consists of its header, the copy count 2 as a 16-bit value (C1 02 00) with
    // its attribute, and the end of the page (44).
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_page_start_letter + pxld_b({0xC1, 0x02, 0x00, 0xF8, 0x31, 0x44})));
    EXPECT_EQ(dev->page, 2);
    // Copies are counted here: one from the first page plus two from the second make 3, while the
    // page number above is 2.
    EXPECT_EQ(dev->PageCount, 3);
    EXPECT_EQ(dev->page_marked, 0);
}

TEST_F(PclxlDevice, ClosingWithAPageOpenEndsItWithoutCopiesThenEndsTheSession) {
    open();
    const kx_device_color black = pxld_pure(0);
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &black), 0);
    // Moves the offset to the end of what is written so far, so that the comparison after closing
    // covers what close adds and nothing before it.
    take();
    const std::string name = file_name;
    ASSERT_EQ(close(), 0);
    // 44 ends the page, 49 and 42 end the data source and the session, and the escape sequence
    // leaves the language. No copy count stands before 44, unlike the end that output_page writes.
    EXPECT_EQ(pxld_hex(pxld_read_file(name).substr(taken)),
              pxld_hex(pxld_b({0x44, 0x49, 0x42}) + "\033%-12345X"));
}

TEST_F(PclxlDevice, ClosingBetweenPagesWritesOnlyTheTrailer) {
    open();
    // This ends the page, so closing has none to end and the 44 of the previous test must be
    // absent.
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    take();
    const std::string name = file_name;
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(pxld_hex(pxld_read_file(name).substr(taken)),
              pxld_hex(pxld_b({0x49, 0x42}) + "\033%-12345X"));
}

TEST_F(PclxlDevice, AnUnwritableOutputIsAnErrorNeverASilentSuccess) {
    make(kq_pxlmono_device, "/nonexistent-directory/x.pxl");
    EXPECT_LT(kq_opendevice(dev), 0);
    // The copy exists although opening failed, and close still has to release it; its result is of
    // no interest here.
    close();
    // A file that refuses the data: the page reports ioerror.
    if (std::FILE* f = std::fopen("/dev/full", "wb")) {
        std::fclose(f);
        make(kq_pxlmono_device, "/dev/full");
        // Opening succeeds because the failure shows up when buffered data reaches the file, which
        // is why the error is expected from the page and not from here.
        ASSERT_GE(kq_opendevice(dev), 0);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 0), kq_error_ioerror);
        // The failed stream is reported by closing as well, so a caller that looks at the last
        // result still learns of it.
        EXPECT_EQ(close(), kq_error_ioerror);
    }
}

// ---- Colours ---------------------------------------------------------------------

TEST_F(PclxlDevice, GraysAreWrittenEachTimeButNullsOnce) {
    open_in_page();
    const kx_device_color gray = pxld_pure(0x80);
    const kx_device_color none = pxld_unset();
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &gray), 0);
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &gray), 0);
    // The gray level as a byte operand with its attribute, then 63, which sets the brush. Pens end
    // in 79 instead.
    const std::string gray_bytes = pxld_b({0xC0, 0x80, 0xF8, 0x09, 0x63});
    // The gray colour space is sent before the first colour and not before the second, while the
    // brush itself is written both times.
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0xC0, 0x01, 0xF8, 0x03, 0x6A}) + gray_bytes + gray_bytes));
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &none), 0);
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &none), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x04, 0x63})));
    // The null pen is remembered apart from the null brush: it is written once here although a
    // null brush was set just before.
    ASSERT_EQ(pclxl_setstrokecolor(dev, nullptr, &none), 0);
    ASSERT_EQ(pclxl_setstrokecolor(dev, nullptr, &none), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x05, 0x79})));
    // A real colour clears the cache: the next null is written again.
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &gray), 0);
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &none), 0);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(gray_bytes + pxld_b({0xC0, 0x00, 0xF8, 0x04, 0x63})));
}

// On a colour device 0x808080 has three equal components and goes out as one gray byte in the gray
// space. 0x102030 needs the RGB space and an array of three bytes, so the colour space is switched
// between the two calls and not repeated for the second RGB brush.
TEST_F(PclxlDevice, RgbDevicesWriteEqualComponentsAsGray) {
    open_in_page(kq_pxlcolor_device);
    const kx_device_color mid = pxld_pure(0x808080);
    const kx_device_color rgb = pxld_pure(0x102030);
    ASSERT_EQ(pclxl_setstrokecolor(dev, nullptr, &mid), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x01, 0xF8, 0x03, 0x6A, 0xC0, 0x80, 0xF8,
                                                 0x09, 0x79})));
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &rgb), 0);
    ASSERT_EQ(pclxl_setfillcolor(dev, nullptr, &rgb), 0);
    const std::string rgb_bytes =
        pxld_b({0xC8, 0xC0, 0x03, 0x10, 0x20, 0x30, 0xF8, 0x0B, 0x63});
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0xC0, 0x02, 0xF8, 0x03, 0x6A}) + rgb_bytes + rgb_bytes));
}

TEST_F(PclxlDevice, OtherColourKindsAreLeftToTheDefaultDrawing) {
    open_in_page();
    // The null colour is a null brush; only other kinds are refused.
    kx_device_color null_colour = pxld_pure(0);
    null_colour.type = kx_dc_type_null;
    EXPECT_EQ(pclxl_setfillcolor(dev, nullptr, &null_colour), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x04, 0x63})));
    kx_device_color pattern_like = pxld_pure(0);
    // Changing the type alone is enough for the refusal, since the device decides by the kind of
    // colour before it uses the rest.
    pattern_like.type = kx_dc_type_ht_binary;
    EXPECT_EQ(pclxl_setfillcolor(dev, nullptr, &pattern_like), kq_error_rangecheck);
    EXPECT_EQ(pclxl_setstrokecolor(dev, nullptr, &pattern_like), kq_error_rangecheck);
    // A refused colour must leave no bytes behind, because the caller goes on to draw the shape in
    // another way.
    EXPECT_EQ(take(), "");
}

TEST_F(PclxlDevice, PalettesAreSentOnlyWhenTheyChange) {
    open_in_page(kq_pxlcolor_device);
    // Two RGB entries, black and white, of one byte per component; the length passed below counts
    // bytes, not entries.
    const std::uint8_t pal[6] = {0, 0, 0, 255, 255, 255};
    pclxl_set_color_palette(dev, eRGB, pal, 6);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0xC0, 0x02, 0xF8, 0x03, 0xC0, 0x02, 0xF8, 0x02, 0xC8, 0xC0, 0x06,
                               0, 0, 0, 255, 255, 255, 0xF8, 0x06, 0x6A})));
    // Same space, same bytes, same length: the device compares with the palette in force and
    // writes nothing.
    pclxl_set_color_palette(dev, eRGB, pal, 6);
    EXPECT_EQ(take(), "");
    // A plain colour space forgets the palette.
    pclxl_set_color_space(dev, eGray);
    // The first two bytes of the array, both 0, now serve as two gray entries. The expected output
    // starts with the plain gray space set by the call above, then has the palette with its own
    // colour space attribute.
    pclxl_set_color_palette(dev, eGray, pal, 2);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0xC0, 0x01, 0xF8, 0x03, 0x6A, 0xC0, 0x01, 0xF8, 0x03, 0xC0, 0x02,
                               0xF8, 0x02, 0xC8, 0xC0, 0x02, 0, 0, 0xF8, 0x06, 0x6A})));
}

// ---- Line attributes and raster operations -------------------------------------------

TEST_F(PclxlDevice, LineAttributesAndRasterOperations) {
    open_in_page();
    struct attr_case {
        const char* name;
        std::function<int(kx_device_pclxl*)> call;
        std::string expected;
    };
    // The cases run in order on one device. The width 2.6 rounds to 3, the miter limit 0.2 is
    // raised to 1, and 299.6 rounds to 300 (2C 01), which needs two bytes. For raster operations
    // the last argument selects what is written: 0x100 the source transparency, 0x2FF the texture
    // transparency and the operation itself.
    const std::vector<attr_case> cases = {
        {"width rounded", [](kx_device_pclxl* d) { return pclxl_setlinewidth(d, 2.6); },
         pxld_b({0xC1, 0x03, 0x00, 0xF8, 0x4B, 0x7A})},
        {"round cap", [](kx_device_pclxl* d) { return pclxl_setlinecap(d, kq_cap_round); },
         pxld_b({0xC0, 0x01, 0xF8, 0x47, 0x71})},
        {"bevel join", [](kx_device_pclxl* d) { return pclxl_setlinejoin(d, kq_join_bevel); },
         pxld_b({0xC0, 0x02, 0xF8, 0x48, 0x72})},
        {"unknown join writes nothing",
         [](kx_device_pclxl* d) { return pclxl_setlinejoin(d, static_cast<kq_line_join>(7)); },
         ""},
        {"miter limit at least 1", [](kx_device_pclxl* d) { return pclxl_setmiterlimit(d, 0.2); },
         pxld_b({0xC0, 0x01, 0xF8, 0x49, 0x73})},
        {"large miter limit as uint16",
         [](kx_device_pclxl* d) { return pclxl_setmiterlimit(d, 299.6); },
         pxld_b({0xC1, 0x2C, 0x01, 0xF8, 0x49, 0x73})},
        {"solid line", [](kx_device_pclxl* d) { return pclxl_setdash(d, nullptr, 0, 0); },
         pxld_b({0xC0, 0x00, 0xF8, 0x4E, 0x70})},
        {"dash with offset",
         [](kx_device_pclxl* d) {
             // Dash lengths and offset are cut to whole units, not rounded like the line width:
             // 3.9 gives 3, 300 gives 2C 01 and the offset 2.7 gives 2.
             static const float pattern[2] = {3.9f, 300.0f};
             return pclxl_setdash(d, pattern, 2, 2.7);
         },
         pxld_b({0xC9, 0xC0, 0x02, 0x03, 0x00, 0x2C, 0x01, 0xF8, 0x4A, 0xC1, 0x02, 0x00, 0xF8,
                 0x43, 0x70})},
        {"source transparency only",
         [](kx_device_pclxl* d) { return pclxl_setlogop(d, 0x1F0, 0x100); },
         pxld_b({0xC0, 0x01, 0xF8, 0x2D, 0x7C})},
        {"texture transparency and ROP",
         [](kx_device_pclxl* d) { return pclxl_setlogop(d, 0x0CC, 0x2FF); },
         pxld_b({0xC0, 0x00, 0xF8, 0x2D, 0x78, 0xC0, 0xCC, 0xF8, 0x2C, 0x7B})},
    };
    for (const attr_case& c : cases) {
        // Adds the case name to a failure message, as the loop would otherwise report the same
        // source line for whichever case failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(dev), 0);
        // take also empties the record for the next case, so bytes of one case are not mistaken
        // for those of another.
        EXPECT_EQ(pxld_hex(take()), pxld_hex(c.expected));
    }
}

TEST_F(PclxlDevice, DashesOf255ElementsAreWrittenAnd256Refused) {
    open_in_page();
    std::vector<float> pattern(256, 1.0f);
    // The element count is written in a single byte, so 255 is the largest pattern; 256 is refused
    // before anything is written.
    EXPECT_EQ(pclxl_setdash(dev, pattern.data(), 256, 0), kq_error_limitcheck);
    EXPECT_EQ(take(), "");
    ASSERT_EQ(pclxl_setdash(dev, pattern.data(), 255, 0), 0);
    const std::string out = take();
    // Three bytes of array tag and count, 255 elements of two bytes each (510), then three bytes
    // of attribute and operator. The offset is 0 and adds no operand.
    ASSERT_EQ(out.size(), 3u + 510u + 3u);
    EXPECT_EQ(pxld_hex(out.substr(0, 5)), pxld_hex(pxld_b({0xC9, 0xC0, 0xFF, 0x01, 0x00})));
    EXPECT_EQ(pxld_hex(out.substr(out.size() - 3)), pxld_hex(pxld_b({0xF8, 0x4A, 0x70})));
}

// ---- Paths -----------------------------------------------------------------------

struct pxld_path_case {
    const char* name;
    std::vector<std::pair<int, int>> points;   // lineto ends after a moveto to (100, 100)
    std::string expected;                      // after NewPath and the cursor
};

TEST_F(PclxlDevice, LinePointsUseTheSmallestForm) {
    // The three headers announce four points and differ in the point type: 0 for unsigned bytes, 1
    // for signed bytes, 3 for signed 16-bit values.
    const std::string np4u = pxld_b({0xC0, 0x04, 0xF8, 0x4D, 0xC0, 0x00, 0xF8, 0x50});
    const std::string np4s = pxld_b({0xC0, 0x04, 0xF8, 0x4D, 0xC0, 0x01, 0xF8, 0x50});
    const std::string np4a = pxld_b({0xC0, 0x04, 0xF8, 0x4D, 0xC0, 0x03, 0xF8, 0x50});
    // A buffered run takes one form, so a single large step makes the whole run absolute: 300 does
    // not fit a byte, and 410 is written as 9A 01. The byte after FB is the length of the data, 8
    // for four points of two bytes and 16 for four points of four bytes. In the byte forms a step
    // of -10 is F6.
    const std::vector<pxld_path_case> cases = {
        {"steps of +10: unsigned bytes",
         {{110, 100}, {120, 100}, {130, 110}, {140, 120}},
         np4u + pxld_b({0x9D, 0xFB, 8, 10, 0, 10, 0, 10, 10, 10, 10})},
        {"one step of -10: signed bytes",
         {{110, 100}, {100, 100}, {110, 110}, {120, 120}},
         np4s + pxld_b({0x9D, 0xFB, 8, 10, 0, 0xF6, 0, 10, 10, 10, 10})},
        {"a step of 300: absolute sint16",
         {{110, 100}, {410, 100}, {420, 100}, {430, 100}},
         np4a + pxld_b({0x9B, 0xFB, 16, 110, 0, 100, 0, 0x9A, 0x01, 100, 0, 0xA4, 0x01, 100, 0,
                        0xAE, 0x01, 100, 0})},
        {"two points: EndPoint each",
         {{110, 100}, {5, 100}},
         pxld_sxy(110, 100) + pxld_b({0xF8, 0x45, 0x9B}) + pxld_sxy(5, 100) +
             pxld_b({0xF8, 0x45, 0x9B})},
    };
    open_in_page();
    for (const pxld_path_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pclxl_beginpath(dev, kx_path_type_fill), 0);
        ASSERT_EQ(pclxl_moveto(dev, 0, 0, 100, 100, kx_path_type_fill), 0);
        EXPECT_EQ(pxld_hex(take()),
                  pxld_hex(pxld_b({0x85}) + pxld_sxy(100, 100) + pxld_b({0xF8, 0x4C, 0x6B})));
        // lineto takes both ends of the segment, so the loop carries the end of one line over as
        // the start of the next.
        std::pair<int, int> prev{100, 100};
        for (const auto& p : c.points) {
            ASSERT_EQ(pclxl_lineto(dev, prev.first, prev.second, p.first, p.second,
                                   kx_path_type_fill),
                      0);
            prev = p;
        }
        EXPECT_EQ(take(), "");   // buffered
        // Ending the path writes out the waiting points, after which the device adds paint rules
        // and the paint operator. That is why a prefix is compared below.
        ASSERT_EQ(pclxl_endpath(dev, kx_path_type_fill), 0);
        const std::string out = take();
        EXPECT_EQ(pxld_hex(out.substr(0, c.expected.size())), pxld_hex(c.expected));
    }
}

// The three points of a curve are offsets from the curve's start, not from one another. The second
// curve starts at (40, 40), so (40, 50), (30, 60), (20, 60) become (0, 10), (-10, 20), (-20, 20),
// with -10 as F6 and -20 as EC. The line drawn last is still buffered and is missing from the
// expected bytes.
TEST_F(PclxlDevice, CurvesAreRelativeToEachSegmentsStart) {
    open_in_page();
    ASSERT_EQ(pclxl_beginpath(dev, kx_path_type_stroke), 0);
    ASSERT_EQ(pclxl_moveto(dev, 0, 0, 10, 10, kx_path_type_stroke), 0);
    take();
    ASSERT_EQ(pclxl_curveto(dev, 10, 10, 20, 10, 30, 20, 40, 40, kx_path_type_stroke), 0);
    ASSERT_EQ(pclxl_curveto(dev, 40, 40, 40, 50, 30, 60, 20, 60, kx_path_type_stroke), 0);
    // A line after curves flushes them.
    ASSERT_EQ(pclxl_lineto(dev, 20, 60, 20, 100, kx_path_type_stroke), 0);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0xC0, 0x06, 0xF8, 0x4D, 0xC0, 0x01, 0xF8, 0x50, 0x95, 0xFB, 12,
                               10, 0, 20, 10, 30, 30, 0, 10, 0xF6, 20, 0xEC, 20})));
}

TEST_F(PclxlDevice, FortyPointsFillTheBufferAndTheNextStartsAnother) {
    open_in_page();
    ASSERT_EQ(pclxl_beginpath(dev, kx_path_type_fill), 0);
    ASSERT_EQ(pclxl_moveto(dev, 0, 0, 0, 0, kx_path_type_fill), 0);
    take();
    // Steps of one unit to the right: points 1 to 40 fill the buffer, and adding point 41 writes
    // them out first.
    for (int i = 1; i <= 41; ++i) ASSERT_EQ(pclxl_lineto(dev, i - 1, 0, i, 0, kx_path_type_fill), 0);
    const std::string first = take();
    EXPECT_EQ(pxld_hex(first.substr(0, 12)),
              pxld_hex(pxld_b({0xC0, 40, 0xF8, 0x4D, 0xC0, 0x00, 0xF8, 0x50, 0x9D, 0xFB, 80, 1})));
    // Point 41 is waiting alone, and the current point is the end of the run already written, from
    // which its offset will be measured.
    EXPECT_EQ(dev->points.count, 1);
    EXPECT_EQ(dev->points.current.x, 40);
}

TEST_F(PclxlDevice, AFarPointMovesTheOriginAndScalesAroundThePathData) {
    open_in_page();
    ASSERT_EQ(pclxl_beginpath(dev, kx_path_type_fill), 0);
    ASSERT_EQ(pclxl_moveto(dev, 0, 0, 100, 100, kx_path_type_fill), 0);
    take();
    ASSERT_EQ(pclxl_lineto(dev, 100, 100, 200, 100, kx_path_type_fill), 0);
    ASSERT_EQ(pclxl_lineto(dev, 200, 100, 40000, 100, kx_path_type_fill), 0);
    ASSERT_EQ(pclxl_lineto(dev, 40000, 100, 200, 200, kx_path_type_fill), 0);
    ASSERT_EQ(pclxl_endpath(dev, kx_path_type_fill), 0);
    const std::string out = take();
    // The origin moves to the last in-range point, (200, 200).
    const double xs = (40000.0 - 200.0) / 32767.0;
    // The position the device should write: relative to the origin, divided by the scale, rounded
    // for these non-negative values. 200 becomes 0 and 40000 becomes 32767.
    const auto sx = [&](int x) { return static_cast<int>((x - 200) / xs + 0.5); };
    const std::string expected =
        pxld_sxy(200, 200) + pxld_b({0xF8, 0x2A, 0x75}) + pxld_scale(xs, 1.0) +
        pxld_b({0xC0, 0x03, 0xF8, 0x4D, 0xC0, 0x03, 0xF8, 0x50, 0x9B, 0xFB, 12}) +
        // y - 200 = -100, plus 0.5 and truncated toward zero: -99.
        pxld_b({sx(200) & 0xff, (sx(200) >> 8) & 0xff, 0x9D, 0xFF}) +
        pxld_b({sx(40000) & 0xff, (sx(40000) >> 8) & 0xff, 0x9D, 0xFF}) +
        pxld_b({0, 0, 0, 0}) + pxld_scale(1.0 / xs, 1.0) + pxld_sxy(-200, -200) +
        pxld_b({0xF8, 0x2A, 0x75});
    // After the point data the inverse scale and a move by (-200, -200) restore the page, so later
    // drawing uses plain coordinates again.
    EXPECT_EQ(pxld_hex(out.substr(0, expected.size())), pxld_hex(expected));
    EXPECT_EQ(sx(40000), 32767);
    EXPECT_EQ(dev->scaled, 0);
    EXPECT_EQ(dev->x_scale, 1.0);
}

TEST_F(PclxlDevice, AFarCursorIsClampedUnderAPageScale) {
    open_in_page();
    ASSERT_EQ(pclxl_moveto(dev, 0, 0, 70000, 10, kx_path_type_fill), 0);
    // The scale is just large enough to bring 70000 down to 32767, about 2.136. It applies to the
    // axis that is out of range, and the inverse follows right after the cursor.
    const double xs = 70000.0 / 32767.0;
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_scale(xs, 1.0) + pxld_sxy(32767, 10) + pxld_b({0xF8, 0x4C, 0x6B}) +
                       pxld_scale(1.0 / xs, 1.0)));
    // -40000 plus 0.5, truncated toward zero, is -39999.
    ASSERT_EQ(pclxl_moveto(dev, 0, 0, 5, -40000, kx_path_type_fill), 0);
    const double ys = 39999.0 / 32767.0;
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_scale(1.0, ys) + pxld_sxy(5, -32767) + pxld_b({0xF8, 0x4C, 0x6B}) +
                       pxld_scale(1.0, 1.0 / ys)));
}

TEST_F(PclxlDevice, PaintAndClipRulesAreSentWhenTheyChange) {
    open_in_page();
    const int even_odd_fill = kx_path_type_fill | kx_path_type_even_odd;
    ASSERT_EQ(pclxl_beginpath(dev, even_odd_fill), 0);
    // Closing a subpath makes its start point, here (3, 4), the current point, which is checked
    // below.
    ASSERT_EQ(pclxl_closepath(dev, 0, 0, 3, 4, even_odd_fill), 0);
    ASSERT_EQ(pclxl_endpath(dev, even_odd_fill), 0);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(pxld_b({0x85, 0x84, 0xC0, 0x01, 0xF8, 0x46, 0x6E,   // FillMode even-odd
                               0xC0, 0x00, 0xF8, 0x05, 0x79,               // no pen: null pen
                               0x86})));
    EXPECT_EQ(dev->points.current.x, 3);
    // The same rule again: no SetFillMode, the null pen is still in force.
    ASSERT_EQ(pclxl_endpath(dev, even_odd_fill), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0x86})));
    // A stroke: back to winding, null brush.
    ASSERT_EQ(pclxl_endpath(dev, kx_path_type_stroke), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x46, 0x6E, 0xC0, 0x00, 0xF8,
                                                 0x04, 0x63, 0x86})));
    // Clipping.
    ASSERT_EQ(pclxl_endpath(dev, kx_path_type_clip), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x53, 0x62})));
    ASSERT_EQ(pclxl_endpath(dev, kx_path_type_clip | kx_path_type_even_odd), 0);
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x01, 0xF8, 0x54, 0x7F, 0xC0, 0x00, 0xF8,
                                                 0x53, 0x62})));
}

TEST_F(PclxlDevice, RectanglesWithinRangeAreWrittenOthersRefused) {
    open_in_page();
    // One pixel in fixed coordinates, which have eight fraction bits.
    const fixed P = 256;
    // Refused although it is a mere 1/256 of a pixel to the left of the page, because the box is
    // written in unsigned 16-bit values.
    EXPECT_EQ(pclxl_dorect(dev, -1, 0, 10 * P, 10 * P, kx_path_type_fill), kq_error_rangecheck);
    // 0x1000000 is pixel 65536, one more than 16 bits can hold. 0xFFFFFF below is 65535 and a
    // fraction, which is cut off, so it is the largest accepted value.
    EXPECT_EQ(pclxl_dorect(dev, 0, 0, 0x1000000, 10 * P, kx_path_type_fill), kq_error_rangecheck);
    EXPECT_EQ(take(), "");
    ASSERT_EQ(pclxl_dorect(dev, 10 * P, 20 * P, 300 * P, 0xFFFFFF, kx_path_type_fill), 0);
    const std::string box = pxld_b({0xE1, 10, 0, 20, 0, 0x2C, 0x01, 0xFF, 0xFF});
    EXPECT_EQ(pxld_hex(take()), pxld_hex(pxld_b({0xC0, 0x00, 0xF8, 0x05, 0x79}) + box +
                                         pxld_b({0xF8, 0x42, 0xA0})));
    // A clipping rectangle paints nothing, so no null pen is sent; the same box is followed by the
    // clip operator in place of the paint operator.
    ASSERT_EQ(pclxl_dorect(dev, 10 * P, 20 * P, 300 * P, 0xFFFFFF, kx_path_type_clip), 0);
    EXPECT_EQ(pxld_hex(take()),
              pxld_hex(box + pxld_b({0xF8, 0x42, 0xC0, 0x00, 0xF8, 0x53, 0x68})));
}

TEST_F(PclxlDevice, AFillThroughTheBaseBecomesARectangle) {
    open();
    kq_imager_state pis = kx_imager_state_template();
    pis.is_graphics_state = 0;
    pis.memory = env.mem();
    pis.ctm.xx = 1;
    pis.ctm.yy = 1;
    // A closed rectangle from (10, 10) to (50, 30) in pixels, given as four points so that the
    // base has to recognise the shape by itself.
    path p;
    kx_path_init_local(&p, env.mem());
    const fixed P = 256;
    ASSERT_GE(kx_path_add_point(&p, 10 * P, 10 * P), 0);
    ASSERT_GE(kx_path_add_line(&p, 50 * P, 10 * P), 0);
    ASSERT_GE(kx_path_add_line(&p, 50 * P, 30 * P), 0);
    ASSERT_GE(kx_path_add_line(&p, 10 * P, 30 * P), 0);
    ASSERT_GE(kx_path_close_subpath(&p), 0);
    kx_fill_params params{kx_rule_winding_number, {0, 0}, 1.0f};
    const kx_device_color black = pxld_pure(0);
    const int code = dev->procs.fill_path(dev, &pis, &p, &params, &black, nullptr);
    // Freed before the result is asserted, because a failing ASSERT leaves the test at once and
    // would skip this call.
    kx_path_free(&p, "test");
    ASSERT_EQ(code, 0);
    const std::string out = contents();
    const std::string rect = pxld_b({0xE1, 10, 0, 10, 0, 50, 0, 30, 0, 0xF8, 0x42, 0xA0});
    // The pieces are searched for separately, as the base may write other state between the page
    // start, the black brush and the rectangle.
    EXPECT_NE(out.find(pxld_page_start_letter), std::string::npos);
    EXPECT_NE(out.find(pxld_b({0xC0, 0x00, 0xF8, 0x09, 0x63})), std::string::npos);
    EXPECT_NE(out.find(rect), std::string::npos) << pxld_hex(out);
}

// ---- Parameters ------------------------------------------------------------------

class PclxlParams : public PclxlDevice {
protected:
    // Builds a parameter list, switches it from writing to reading and hands it to the device. The
    // result is returned rather than asserted, so the list is released on failure too and callers
    // can expect an error.
    int put(const std::function<void(kq_param_list*)>& fill) {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        fill(&list);
        kq_c_param_list_read(&list);
        const int code = kq_putdeviceparams(dev, &list);
        kq_c_param_list_release(&list);
        return code;
    }
};

TEST_F(PclxlParams, DuplexTumbleMediaPositionAndCompressMode) {
    open();
    ASSERT_EQ(put([](kq_param_list* l) {
                  const bool t = true;
                  const int pos = 3, mode = 3;
                  param_write_bool(l, "Duplex", &t);
                  param_write_int(l, "MediaPosition", &pos);
                  param_write_bool(l, "Tumble", &t);
                  param_write_int(l, "CompressMode", &mode);
              }),
              0);
    EXPECT_EQ(dev->duplex, 1);
    EXPECT_EQ(dev->tumble, 1);
    EXPECT_EQ(dev->media_position, 3);
    // Records that a position was given explicitly, apart from its value.
    EXPECT_EQ(dev->media_position_set, 1);
    EXPECT_EQ(dev->CompressMode, 3);

    // What the device reports.
    {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        ASSERT_EQ(kq_getdeviceparams(dev, &list), 0);
        kq_c_param_list_read(&list);
        // The starting values differ from the expected ones, so a parameter that was reported but
        // not filled in would be noticed.
        bool duplex = false, tumble = false;
        int pos = 0, mode = 0;
        EXPECT_EQ(param_read_bool(&list, "Duplex", &duplex), 0);
        EXPECT_EQ(param_read_bool(&list, "Tumble", &tumble), 0);
        EXPECT_EQ(param_read_int(&list, "MediaPosition", &pos), 0);
        EXPECT_EQ(param_read_int(&list, "CompressMode", &mode), 0);
        EXPECT_TRUE(duplex && tumble);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(mode, 3);
        kq_c_param_list_release(&list);
    }

    // Two pages in duplex with tumble: front then back side, tray 3.
    take();
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    // With duplex on, the simplex mode attribute 34 gives way to 35, and a side attribute 36
    // follows. The string stops after the tag of the side value, so the comparisons can add 00 for
    // the front and 01 for the back.
    const std::string media = pxld_b({0xC0, 0x00, 0xF8, 0x28, 0xC0, 0x00, 0xF8, 0x25, 0xC0, 0x03,
                                      0xF8, 0x26, 0xC0, 0x00, 0xF8, 0x35, 0xC0});
    const std::string pages = take();
    EXPECT_EQ(pxld_hex(pages.substr(0, media.size() + 4)),
              pxld_hex(media + pxld_b({0x00, 0xF8, 0x36, 0x43})));
    // The two pages differ in one byte value and are equally long, so the second starts at half of
    // the output.
    EXPECT_EQ(pxld_hex(pages.substr(pages.size() / 2, media.size() + 4)),
              pxld_hex(media + pxld_b({0x01, 0xF8, 0x36, 0x43})));

    // Duplex given as null turns it off.
    ASSERT_EQ(put([](kq_param_list* l) { param_write_null(l, "Duplex"); }), 0);
    EXPECT_EQ(dev->duplex, 0);
    // A wrong type is an error and leaves the value.
    EXPECT_LT(put([](kq_param_list* l) {
                  const int one = 1;
                  param_write_int(l, "Tumble", &one);
              }),
              0);
    EXPECT_EQ(dev->tumble, 1);
}

}  // namespace
}  // namespace corvane
