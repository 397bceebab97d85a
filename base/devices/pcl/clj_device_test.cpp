// Tests of the Colour LaserJet 5 drivers: paper and resolution checks and
// the turned page of cljet5pr (a table of requests), the initial matrices,
// and the PCL they write (white pages, planes of primary colours decoded
// back, mode-3 rows of cljet5c).
#include "base/devices/pcl/clj_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/pcl/pcl_drivers.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {
namespace {

// Runs the drivers end to end on real files and checks what they report and write. A test starts
// with make, which sets dev from a prototype, then sends resolution and page size through
// put_params. After that it either queries the device for raster size, matrix or parameters, or
// opens it, paints it white, draws, prints and compares the bytes that finish returns. dev is the
// state all the helpers share, so make has to come first, and a size is set before kq_opendevice.
// Expected PCL is written out by hand; mode 2 planes are decoded before they are compared.
class CljDevice : public testing::file_device_fixture {
protected:
    // Both keys go in one list, so the driver judges the resolution and the size together; the
    // result is the put_params code, negative for a refusal.
    int put_page(float w, float h, float xres = 300, float yres = 300) {
        return plist(env.mem()).floats("HWResolution", xres, yres).floats("PageSize", w, h).put(dev);
    }
    // A failed ASSERT in here leaves just this helper: the calling test goes on and has to catch
    // the damage in its own checks.
    void page_white() {
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height,
                                            dev->procs.map_rgb_color(dev, white_cv)), 0);
    }
    // Writes the device's parameters to a list, turns the same list round for reading and looks up
    // PageSize. The values are copied out before the list is released. If a step fails the result
    // stays {-1, -1}, which no request in the table uses.
    std::array<float, 2> reported_page_size() {
        kq_c_param_list out;
        kq_c_param_list_write(&out, env.mem());
        std::array<float, 2> size{-1, -1};
        if (dev->procs.get_params(dev, &out) == 0) {
            kq_c_param_list_read(&out);
            kq_param_float_array fa{};
            if (param_read_float_array(&out, "PageSize", &fa) == 0 && fa.size == 2)
                size = {fa.data[0], fa.data[1]};
        }
        kq_c_param_list_release(&out);
        return size;
    }
    static constexpr kx_color_value white_cv[3] = {0xffff, 0xffff, 0xffff};
};

// The length test comes first because the subtraction is unsigned: with a shorter s it would wrap
// to a huge offset.
bool clj_ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The search resumes one character after each hit, so overlapping matches would count too. The PCL
// commands looked for start with an escape and hold no second one, so they cannot overlap.
int clj_count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// ---- Parameters -----------------------------------------------------------------------------

TEST_F(CljDevice, PaperAndResolutionRequests) {
    // One request on a fresh device and the state expected afterwards. In a refused row, rotated,
    // width and height are the values the prototype started with.
    struct request_case {
        const char* what;
        const kx_device* proto;
        float w, h, xres, yres;
        int code;
        bool rotated;            // after an accepted request
        int width, height;       // the raster after it
    };
    // A turned page swaps the edges before scaling by dpi / 72: portrait letter gives 792 * 300 /
    // 72 = 3300 by 612 * 300 / 72 = 2550. Results are rounded to the nearest pixel: the short edge
    // of executive at 150 dpi is 1087.5 and becomes 1088, while 842 points of A4 at 300 dpi are
    // 3508.3 and become 3508.
    const request_case cases[] = {
        {"cljet5pr: portrait letter is turned", &kq_cljet5pr_device, 612, 792, 300, 300, 0, true, 3300, 2550},
        {"cljet5pr: landscape letter is not", &kq_cljet5pr_device, 792, 612, 300, 300, 0, false, 3300, 2550},
        {"cljet5pr: portrait A4", &kq_cljet5pr_device, 595, 842, 300, 300, 0, true, 3508, 2479},
        {"cljet5pr: executive at 150 dpi", &kq_cljet5pr_device, 522, 756, 150, 150, 0, true, 1575, 1088},
        {"cljet5pr: A5", &kq_cljet5pr_device, 420, 595, 300, 300, kq_error_rangecheck, true, 3300, 2550},
        {"cljet5pr: legal", &kq_cljet5pr_device, 612, 1008, 300, 300, kq_error_rangecheck, true, 3300, 2550},
        {"cljet5pr: 600 dpi", &kq_cljet5pr_device, 612, 792, 600, 600, kq_error_rangecheck, true, 3300, 2550},
        {"cljet5pr: 300 x 150 dpi", &kq_cljet5pr_device, 612, 792, 300, 150, kq_error_rangecheck, true, 3300, 2550},
        {"cljet5: portrait letter is refused", &kq_cljet5_device, 612, 792, 300, 300, kq_error_rangecheck, false, 3300, 2550},
        {"cljet5: landscape letter", &kq_cljet5_device, 792, 612, 100, 100, 0, false, 1100, 850},
    };
    for (const request_case& c : cases) {
        make(*c.proto, path("x.prn"));
        // The cast down holds because both prototypes in the table are clj_printer; cljet5c is a
        // plain kx_device_printer and has no rotated field, so it cannot join this table.
        auto* cdev = static_cast<clj_printer*>(static_cast<kx_device_printer*>(dev));
        kq_matrix before{};
        dev->procs.get_initial_matrix(dev, &before);
        // Copied by value, since the request works on the same device and would change the numbers
        // under a pointer.
        const float media_before[2] = {dev->MediaSize[0], dev->MediaSize[1]};
        EXPECT_EQ(put_page(c.w, c.h, c.xres, c.yres), c.code) << c.what;
        EXPECT_EQ(cdev->rotated, c.rotated) << c.what;
        EXPECT_EQ(dev->width, c.width) << c.what;
        EXPECT_EQ(dev->height, c.height) << c.what;
        // A refused request must leave nothing behind: the matrix has to match byte for byte and
        // the media size exactly.
        if (c.code < 0) {
            kq_matrix after{};
            dev->procs.get_initial_matrix(dev, &after);
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.what;
            EXPECT_EQ(dev->MediaSize[0], media_before[0]) << c.what;
            EXPECT_EQ(dev->MediaSize[1], media_before[1]) << c.what;
        } else if (c.proto == &kq_cljet5pr_device) {
            // Callers see the page as they asked for it.
            const std::array<float, 2> seen = reported_page_size();
            // A portrait request reads back as 612 x 792 even though the raster under it is 3300
            // pixels wide, so the turn stays hidden from the caller.
            EXPECT_NEAR(seen[0], c.w, 0.5) << c.what;
            EXPECT_NEAR(seen[1], c.h, 0.5) << c.what;
        }
    }
    // 150 dpi alone is accepted.
    make(kq_cljet5pr_device, path("x.prn"));
    // With no PageSize in the list the prototype's letter page stays and just the scale changes:
    // 792 * 150 / 72 = 1650.
    EXPECT_EQ(plist(env.mem()).floats("HWResolution", 150, 150).put(dev), 0);
    EXPECT_EQ(dev->width, 1650);
}

TEST_F(CljDevice, Cljet5ListsItsPapers) {
    // The papers come out as a collection with integer keys "0" to "2", in table order. Each entry
    // is a dictionary of its own whose PageSize is the row's width and height, long edge first.
    make(kq_cljet5_device, path("x.prn"));
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    kq_param_collection in{};
    ASSERT_EQ(out.procs->begin_xmit_collection(&out, "InputAttributes", &in,
                                               kq_param_collection_dict_int_keys), 0);
    for (int i = 0; i < clj_paper_size_count; ++i) {
        const std::string key = std::to_string(i);
        kq_param_collection tray{};
        ASSERT_EQ(in.list->procs->begin_xmit_collection(in.list, key.c_str(), &tray, kq_param_collection_dict), 0);
        kq_param_float_array ps{};
        ASSERT_EQ(param_read_float_array(tray.list, "PageSize", &ps), 0);
        ASSERT_EQ(ps.size, 2u);
        EXPECT_FLOAT_EQ(ps.data[0], clj_paper_sizes[i].width);
        EXPECT_FLOAT_EQ(ps.data[1], clj_paper_sizes[i].height);
        // Collections nest, so each tray is closed before the next is opened, and the outer one
        // after the last tray.
        in.list->procs->end_xmit_collection(in.list, key.c_str(), &tray);
    }
    out.procs->end_xmit_collection(&out, "InputAttributes", &in);
    kq_c_param_list_release(&out);
}

TEST_F(CljDevice, InitialMatrices) {
    make(kq_cljet5pr_device, path("x.prn"));
    ASSERT_EQ(put_page(612, 792), 0);
    // 300 / 72 is about 4.167 pixels a point, and the 14.4 point offset is then 60 pixels. Turned,
    // the page's y runs along the raster's x, so the two scales sit in xy and yx. Unturned, yy is
    // negative and ty is the raster height of 2550, which puts the page's origin at the bottom.
    const float f = 300.0f / 72;
    kq_matrix m{};
    dev->procs.get_initial_matrix(dev, &m);
    EXPECT_FLOAT_EQ(m.xx, 0);
    EXPECT_FLOAT_EQ(m.xy, f);
    EXPECT_FLOAT_EQ(m.yx, f);
    EXPECT_FLOAT_EQ(m.yy, 0);
    EXPECT_FLOAT_EQ(m.tx, -14.4f * f);
    EXPECT_FLOAT_EQ(m.ty, 0);
    ASSERT_EQ(put_page(792, 612), 0);
    dev->procs.get_initial_matrix(dev, &m);
    EXPECT_FLOAT_EQ(m.xx, f);
    EXPECT_FLOAT_EQ(m.yy, -f);
    EXPECT_FLOAT_EQ(m.tx, -14.4f * f);
    EXPECT_FLOAT_EQ(m.ty, 2550);
    // A size outside the table (set behind put_params' back): upright.
    dev->MediaSize[0] = 500;
    dev->MediaSize[1] = 400;
    dev->procs.get_initial_matrix(dev, &m);
    EXPECT_FLOAT_EQ(m.xx, f);
    EXPECT_FLOAT_EQ(m.tx, 0);
    // ty follows the media size, 400 * 300 / 72 or about 1667, and not the raster height, which is
    // still 2550.
    EXPECT_FLOAT_EQ(m.ty, 400 * f);
}

// ---- Pages ------------------------------------------------------------------------------------

const char* const clj_header_75dpi_turned =
    "\033E\033&u300D\033&l2a1x1O\033*p0x0y+50x-100Y\033*t75R\033*r-3U\033*r0f795s638t1A\033*b2M";

TEST_F(CljDevice, WhitePageIsTheHeaderAndTheEnd) {
    make(kq_cljet5pr_device, path("x.prn"));
    ASSERT_EQ(put_page(612, 792, 75, 75), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    page_white();
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // At 75 dpi the 14.4 point offset is 15 pixels, so the header's raster width is 825 - 2 * 15 =
    // 795. White rows at the end of a page are dropped, so on a blank page the end follows the
    // header directly, without even a skip command.
    EXPECT_EQ(finish(path("x.prn")), std::string(clj_header_75dpi_turned) + "\033*rC\f");
}

// Mode 2 decoded (the plane's bytes, zero-filled to `n`).
std::vector<std::uint8_t> clj_unmode2(const std::string& in, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k < in.size();) {
        // Read as unsigned, because a plain char may be signed and the control values from 128 up
        // would turn negative. Below 128, c + 1 literal bytes follow; above 128, the next byte is
        // repeated 257 - c times, so 0xFE gives three copies; 128 itself does nothing.
        const unsigned c = static_cast<std::uint8_t>(in[k++]);
        if (c < 128) {
            for (unsigned i = 0; i <= c && k < in.size(); ++i) out.push_back(static_cast<std::uint8_t>(in[k++]));
        } else if (c > 128 && k < in.size()) {
            out.insert(out.end(), 257 - c, static_cast<std::uint8_t>(in[k++]));
        }
    }
    // The driver may drop zero bytes at the end of a plane; padding to n lets a shortened plane
    // compare equal to a full one.
    out.resize(n, 0);
    return out;
}

TEST_F(CljDevice, PrimaryStripesBecomeInkPlanes) {
    // Unturned, 75 dpi: rows 825 pixels wide, 607 of the 637 rows (less two
    // 15-pixel offsets).
    make(kq_cljet5_device, path("x.prn"));
    ASSERT_EQ(put_page(792, 612, 75, 75), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    page_white();
    // Takes 0 or 1 for each component and scales it to the full 16-bit range, so just the eight
    // primary colours can come out.
    auto colour = [&](int r, int g, int b) {
        const kx_color_value cv[3] = {static_cast<kx_color_value>(r * 0xffff), static_cast<kx_color_value>(g * 0xffff),
                                      static_cast<kx_color_value>(b * 0xffff)};
        return dev->procs.map_rgb_color(dev, cv);
    };
    // Rows 3 and 4: red, green, blue and black stripes of 200 pixels.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 3, 200, 2, colour(1, 0, 0)), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 200, 3, 200, 2, colour(0, 1, 0)), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 400, 3, 200, 2, colour(0, 0, 1)), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 600, 3, 200, 2, colour(0, 0, 0)), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string out = finish(path("x.prn"));
    // The command that closes the header skips the three white rows 0 to 2, which brings the
    // raster to the first painted row.
    const std::string head =
        "\033E\033&u300D\033&l2a1x0O\033*p0x0y+50x-100Y\033*t75R\033*r-3U\033*r0f825s608t1A\033*b2M"
        "\033*b3Y";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(clj_ends_with(out, "\033*rC\f"));
    // Two rows of three planes each: cyan is printed under green, blue and
    // black; magenta under red, blue, black; yellow under red, green, black.
    std::size_t at = head.size();
    const std::size_t n = (825 + 7) / 8;
    // Builds a plane with the leftmost pixel in the top bit of each byte. x / 200 picks the
    // stripe, and pixels 800 to 824 stay clear because no stripe covers them.
    auto stripes = [&](bool s0, bool s1, bool s2, bool s3) {
        std::vector<std::uint8_t> p(n, 0);
        const bool on[4] = {s0, s1, s2, s3};
        for (int x = 0; x < 800; ++x)
            if (on[x / 200]) p[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        return p;
    };
    const std::vector<std::uint8_t> want[3] = {stripes(false, true, true, true), stripes(true, false, true, true),
                                               stripes(true, true, false, true)};
    // Each row is three transfers, the first two ending in V and the last in W. The count before
    // the letter says how far to jump, so a data byte that looks like a V, a W or an escape is not
    // taken for a command.
    for (int row = 0; row < 2; ++row) {
        for (int p = 0; p < 3; ++p) {
            const char end = p == 2 ? 'W' : 'V';
            ASSERT_EQ(out.compare(at, 3, "\033*b"), 0) << row << " " << p;
            const std::size_t letter = out.find(end, at + 3);
            ASSERT_NE(letter, std::string::npos);
            const std::size_t len = std::stoul(out.substr(at + 3, letter - at - 3));
            EXPECT_EQ(clj_unmode2(out.substr(letter + 1, len), n), want[p]) << "row " << row << " plane " << p;
            at = letter + 1 + len;
        }
    }
    // The walk must land exactly on the end of the page, which shows that no row follows the two
    // painted ones.
    EXPECT_EQ(out.substr(at), "\033*rC\f");
}

TEST_F(CljDevice, WorstCaseRowsFitThePlaneBuffers) {
    // cljet5 unturned: the imageable width is the whole row, and a plane
    // with no word of equal bytes compresses to n + n/127 bytes.
    make(kq_cljet5_device, path("x.prn"));
    ASSERT_EQ(put_page(792, 612, 300, 300), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    page_white();
    // A fixed seed gives the same noise on every run; the unsigned arithmetic wraps by design.
    // Three bits of the state serve directly as a colour index from 0 to 7, without going through
    // map_rgb_color.
    std::uint32_t state = 12345;
    for (int x = 0; x < dev->width; ++x) {
        state = state * 1103515245u + 12345u;
        ASSERT_EQ(dev->procs.fill_rectangle(dev, x, 0, 1, 1, (state >> 16) & 7), 0);
    }
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string out = finish(path("x.prn"));
    // The width is the full 3300 pixels, 413 bytes a plane; the rows are 2550 less two offsets of
    // 60.
    EXPECT_NE(out.find("\033*r0f3300s2430t1A"), std::string::npos);
    EXPECT_TRUE(clj_ends_with(out, "\033*rC\f"));
}

TEST_F(CljDevice, UnknownPaperIsAnInternalError) {
    make(kq_cljet5pr_device, path("x.prn"));
    // The size is changed after the open, so put_params never sees it. The page routine then has
    // to find out by itself that no paper matches, and it is called directly to get its own code.
    ASSERT_EQ(kq_opendevice(dev), 1);
    dev->MediaSize[0] = 500;
    std::FILE* f = std::fopen(path("y.prn").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(clj_print_page(dev, f), kq_error_unregistered);
    std::fclose(f);
}

TEST_F(CljDevice, Cljet5cRepeatsRowsForNothing) {
    make(kq_cljet5c_device, path("x.prn"));
    ASSERT_EQ(plist(env.mem()).floats("HWResolution", 75, 75).floats("PageSize", 612, 792).put(dev), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    page_white();
    // Rows 10 and 11 red on the left.
    const kx_color_value red[3] = {0xffff, 0, 0};
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 10, 4, 2, dev->procs.map_rgb_color(dev, red)), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string out = finish(path("x.prn"));
    // The six bytes after *v6W are built with an explicit length, because a string made from the
    // bare literal would stop at its first zero byte.
    const std::string head = std::string("\033E\033&u300D\033&l2A\033*v1N\033*v1O\033*t4J\033*t75R\033*v6W") +
                             std::string("\0\3\0\10\10\10", 6) + "\033&l0e-180u36Z\033*p0x0Y\033*r1A\033*b3M";
    // rfind from position 0 can match at the start alone, so this is a starts-with test. In the
    // count that follows, 2154 is the 1914 data bytes plus one command byte for each of the 240
    // groups.
    ASSERT_EQ(out.rfind(head, 0), 0u);
    // The first white row is sent whole against the zero seed: 1914 bytes
    // (638 pixels) of 255 in commands of 8: 240 commands.
    EXPECT_EQ(out.substr(head.size(), 8), "\033*b2154W");
    // Every other row equal to the one above is a zero-length row: all but
    // rows 0, 10 and 12 of 825.
    EXPECT_EQ(clj_count(out, "\033*b0W"), 825 - 3);
    // Row 10: the first 4 pixels turn red, their green and blue bytes go to
    // 0 (two changed bytes after one unchanged); row 12 turns them back.
    std::string red_row = "\033*b12W", white_row = "\033*b12W";
    // 0x21 holds the number of replaced bytes less one in its top three bits and the bytes to skip
    // in the low five: skip one, replace two. Four pixels at 3 bytes make the 12 of the row
    // header. The length of 3 keeps the zero bytes.
    for (int i = 0; i < 4; ++i) {
        red_row += std::string("\x21\0\0", 3);
        white_row += "\x21\xff\xff";
    }
    // The zero-length rows around the two deltas pin the order: row 9, red row 10, row 11 the same
    // as 10, row 12 white again, row 13.
    EXPECT_NE(out.find("\033*b0W" + red_row + "\033*b0W" + white_row + "\033*b0W"), std::string::npos);
    EXPECT_TRUE(clj_ends_with(out, "\033*rC\f"));
}

}  // namespace
}  // namespace corvane
