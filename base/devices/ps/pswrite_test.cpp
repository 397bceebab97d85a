// The PostScript writer devices: colours, path pieces and their operators,
// the image cache, bitmap data forms (ASCII85, hexadecimal, binary with
// %%BeginData, CCITT fax), images, the prolog by LanguageLevel, page and
// document structure (EPS, page sizes, the bounding box at the end or in a
// patched placeholder, one file per page, a job without pages), the held
// page fill, parameters and output errors.  Every file made is also read by
// the structure checker of ps_dsc_check.h.
#include "base/devices/ps/pswrite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/color/ht_cache.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/ps/ps_dsc_check.h"
#include "base/fill/paint_dispatch.h"
#include "base/image/image_types.h"
#include "base/param/c_param_list.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/stream/filter_fax.h"
#include "base/stream/stream.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Installed by make() in every device a test creates, so the creation date in a file does not
// depend on when the tests run. The writer still formats it in local time, so the header test
// accepts a range of digits and the exact text is checked by the one test that sets the time zone
// itself.
std::int64_t psw_test_clock() { return 1772366400; }   // 2026-03-01 12:00:00 UTC

// Opened in binary because the files can hold raw bitmap bytes, including zeros and carriage
// returns, that the tests compare one by one. A file that cannot be opened gives an empty string,
// so a missing file shows up as a failed comparison in the caller.
std::string psw_read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a pure device colour from a pixel value. The devices are 24 bits deep with red in the
// high byte, so 0x0a141e means red 10, green 20, blue 30.
kx_device_color psw_pure(kx_color_index c) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, c);
    return dc;
}

// Matches may overlap, because the search resumes one character after the last match: "aa" is
// found twice in "aaa". The strings counted in these tests cannot overlap themselves, so there the
// result is the plain number of uses.
int psw_count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

std::string psw_problems(const testing::psdsc_report& r) {
    std::string s;
    for (const std::string& p : r.problems) s += p + "\n";
    return s;
}

// ASCII85 text up to "~>" back to bytes.
std::string psw_a85_decode(const std::string& text) {
    // Collects characters five at a time into one 32-bit number in base 85 and puts it out as four
    // bytes. Text is taken to be well formed: a character outside the alphabet is not rejected but
    // simply changes the number, which then fails the caller's comparison.
    std::string out;
    std::uint32_t group = 0;
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '~') break;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        // "z" stands for four zero bytes, but only between groups; inside a group it falls through
        // and is counted as a digit. Bitmaps with blank areas would come out short without this
        // case.
        if (c == 'z' && n == 0) {
            out.append(4, '\0');
            continue;
        }
        group = group * 85 + static_cast<std::uint32_t>(c - '!');
        if (++n == 5) {
            // The high byte comes first, as ASCII85 defines it, so k runs downwards.
            for (int k = 3; k >= 0; --k) out += static_cast<char>((group >> (8 * k)) & 0xff);
            group = 0;
            n = 0;
        }
    }
    // A short last group of n characters carries n - 1 bytes, so a single left-over character
    // yields nothing. The missing digits are filled with 84, the highest, because the encoder
    // dropped low digits and the number must not fall below the original. The byte 0x3c is coded
    // "49", digits 19 and 24: filled with 84 this gives 1007164999, whose high byte is 0x3c, while
    // filling with zeros gives 1006550875 and the high byte 0x3b.
    if (n > 1) {
        for (int k = n; k < 5; ++k) group = group * 85 + 84;
        for (int k = 0; k < n - 1; ++k) out += static_cast<char>((group >> (8 * (3 - k))) & 0xff);
    }
    return out;
}

// The data after the line `lead` (which ends with a newline) up to the
// ASCII85 end, decoded; `rest` gets what follows the "~>".
std::string psw_a85_after(const std::string& out, const std::string& lead, std::string* rest = nullptr) {
    // A missing lead or end marker is returned as text in angle brackets instead of failing here,
    // so that the caller's EXPECT_EQ prints what was missing. In both cases `rest` keeps its old
    // value.
    const std::size_t at = out.find(lead);
    if (at == std::string::npos) return "<no " + lead + ">";
    const std::size_t start = at + lead.size();
    const std::size_t end = out.find("~>", start);
    if (end == std::string::npos) return "<no end>";
    if (rest) *rest = out.substr(end + 2);
    // The two characters of the end marker are passed along, since the decoder stops at "~".
    return psw_a85_decode(out.substr(start, end + 2 - start));
}

// CCITT fax data (K -1, black is 1) back to rows of `columns` bits.
std::string psw_fax_decode(kq_memory_t* mem, const std::string& coded, int columns, bool eob) {
    // Runs the library's own fax decoder over the coded string and collects what comes out. The
    // source stream reads directly from `coded`, which therefore has to stay alive until the chain
    // is released.
    stream src;
    s_init(&src, mem);
    sread_string(&src, reinterpret_cast<const std::uint8_t*>(coded.data()),
                 static_cast<std::uint32_t>(coded.size()));
    testing::chain_stages chain(mem);
    auto* ds = static_cast<stream_CFD_state*>(s_alloc_state(mem, &st_CFD_state, "fax decode"));
    s_init_state(ds, &s_CFD_template, mem);
    s_CFD_set_defaults(ds);
    ds->params.K = -1;
    ds->params.Columns = columns;
    ds->params.BlackIs1 = 1;
    // Tells the decoder whether to expect an end-of-block code after the last row. The masks
    // written here have none, so their test passes false and the data end with the string.
    ds->params.EndOfBlock = eob ? 1 : 0;
    stream* s = chain.add(&src, ds, 64, true);
    // A fixed ceiling for the decoded rows; longer output would be cut off. The one caller expects
    // 128 bytes, 32 rows of 4. `n` receives the number really read and the string is trimmed to
    // it, so data that decode short fail the comparison.
    std::string got(4096, '\0');
    std::uint32_t n = 0;
    sgets(s, reinterpret_cast<std::uint8_t*>(got.data()), static_cast<std::uint32_t>(got.size()), &n);
    got.resize(n);
    chain.release();
    return got;
}

// Fixture that owns one device at a time together with the files it writes. Tests go through
// make(), open() or open_in_page(), depending on how much must already have happened: device
// copied, file open, or page 1 begun. They then draw, look at the new output with take(), and
// usually end with finish(), which closes the device and runs the structure checker over the whole
// file.
class PswDevice : public testing::env_fixture {
protected:
    kx_device_pswrite* dev = nullptr;
    std::string file_name;
    std::vector<std::string> files;   // removed at the end
    // Length of the file when take() last looked at it. make() sets it back to 0, because the next
    // device writes another file.
    std::size_t taken = 0;

    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    // The order matters: the device must be closed while the file devices and the memory of `env`
    // still exist, and the files are removed after nothing writes to them any more. When the test
    // has closed the device itself, close() does nothing.
    void TearDown() override {
        close();
        kq_iodev_finit(env.mem());
        for (const std::string& f : files) std::remove(f.c_str());
        env_fixture::TearDown();
    }

    std::string temp_name(const char* suffix) {
        // The counter is shared by the tests of one process and the process id separates test
        // processes that run side by side, so no two devices get the same name. A name is listed
        // for removal before the file exists; removing a file that was never made does no harm.
        static int counter = 0;
        const std::string name = ::testing::TempDir() + "pswrite_test_" + std::to_string(::getpid()) +
                                 "_" + std::to_string(counter++) + suffix;
        files.push_back(name);
        return name;
    }
    // A copy of the prototype, not opened, writing to `name` (a new
    // temporary file when empty).
    void make(const kx_device_pswrite& proto = kq_pswrite_device, const std::string& name = "") {
        // Any earlier device must have been closed before this call, because `dev` is simply
        // overwritten. A name given by the caller is not put on the removal list: it may be a pipe
        // command, a page-number pattern or /dev/full, none of which TearDown may delete. Such
        // tests list their real files themselves.
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = static_cast<kx_device_pswrite*>(d);
        file_name = name.empty() ? temp_name(".ps") : name;
        taken = 0;
        // The name is passed as an argument and not as the format, so a "%d" in it reaches the
        // device unchanged. The test of one file per page depends on this.
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s", file_name.c_str());
        dev->pswrite_common.clock = psw_test_clock;
    }
    void open(const kx_device_pswrite& proto = kq_pswrite_device) {
        make(proto);
        // Opening the device opens the file but writes no header yet; that waits for the first use
        // of the page or for the close. The test of a job without pages therefore starts from here
        // and not from open_in_page().
        ASSERT_GE(kq_opendevice(dev), 0);
        ASSERT_NE(dev->output_stream, nullptr);
    }
    // Opens and starts page 1; `take` then returns only what follows.
    void open_in_page(const kx_device_pswrite& proto = kq_pswrite_device) {
        open(proto);
        // Called for its effect: asking for the stream makes the writer put out the header, the
        // prolog and the page setup. The take() after it throws that text away.
        kdev_vector_stream(dev);
        take();
    }
    int close() {
        // Makes a second call harmless, which TearDown relies on after a test that has already
        // closed its device.
        if (!dev) return 0;
        const int code = kq_closedevice(dev);
        // Gives back the reference obtained from kq_copydevice. The result of closing is saved
        // first, since `dev` may not be touched after this line.
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
        return code;
    }
    std::string contents() {
        // Without the flush the newest operators would still sit in the stream's buffer and be
        // absent from the file. This reads `file_name` as a path, so tests whose name is a pipe or
        // a pattern read their files directly.
        if (dev && dev->output_stream) sflush(dev->output_stream);
        return psw_read_file(file_name);
    }
    std::string take() {
        const std::string all = contents();
        // The std::min keeps substr from throwing should the file have become shorter than at the
        // last look; the result is then empty.
        const std::string out = all.substr(std::min(taken, all.size()));
        taken = all.size();
        return out;
    }
    // Closes and returns the whole file, which must pass the checker.
    std::string finish(testing::psdsc_report* report = nullptr) {
        // Uses EXPECT throughout because the ASSERT macros cannot be used in a function that
        // returns a value. A failure is recorded and the text is still returned, so the caller's
        // own checks add their details.
        EXPECT_EQ(close(), 0);
        const std::string all = psw_read_file(file_name);
        const testing::psdsc_report r = testing::psdsc_check(all);
        EXPECT_TRUE(r.problems.empty()) << psw_problems(r) << all.substr(0, 4000);
        if (report) *report = r;
        return all;
    }
    int put(const std::function<void(kq_param_list*)>& fill) {
        // Builds a parameter list the way a client would: open it for writing, let `fill` add the
        // values, turn it round for reading and hand it to the device. The device's answer is kept
        // until the list is released, so refused parameters leak nothing.
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        fill(&list);
        kq_c_param_list_read(&list);
        const int code = kq_putdeviceparams(dev, &list);
        kq_c_param_list_release(&list);
        return code;
    }
    int put_level(float level) {
        return put([level](kq_param_list* l) { param_write_float(l, "LanguageLevel", &level); });
    }
};

// ---- Prototypes and parameters -------------------------------------------------------

TEST_F(PswDevice, PrototypesAreLetterAt720DpiLevel2Ascii) {
    // At 720 dots per inch letter paper is 8.5 x 720 = 6120 by 11 x 720 = 7920 pixels, so one
    // pixel is a tenth of a point. Most expected numbers further down rest on this factor of ten.
    for (const kx_device_pswrite* p : {&kq_pswrite_device, &kq_epswrite_device}) {
        EXPECT_EQ(p->width, 6120);
        EXPECT_EQ(p->height, 7920);
        EXPECT_EQ(p->HWResolution[0], 720.0f);
        EXPECT_EQ(p->color_info.depth, 24);
        EXPECT_EQ(p->language_version, 2000);
        EXPECT_EQ(p->params.ASCII85EncodePages, 1);
        EXPECT_EQ(p->pswrite_common.LanguageLevel, 2.0f);
        EXPECT_EQ(p->pswrite_common.ProcSet, 1001);
    }
    EXPECT_STREQ(kq_pswrite_device.name, "pswrite");
    EXPECT_STREQ(kq_epswrite_device.name, "epswrite");
    EXPECT_EQ(kq_pswrite_device.pswrite_common.ProduceEPS, 0);
    EXPECT_EQ(kq_epswrite_device.pswrite_common.ProduceEPS, 1);
}

TEST_F(PswDevice, LanguageLevelSetsTheVersionAndRefusesOtherLevels) {
    make();
    struct level_case {
        float level;
        int code;
        int version;
        float stored;
    };
    // The rows run on one device and build on each other. 2.5 and 0 are refused and must leave the
    // 3.0 of the row before, whose version is 2000 like that of level 2. The last row goes back to
    // 2.0, the value that the check of a failing list expects to find afterwards.
    const level_case cases[] = {
        {1.5f, 0, 1100, 1.5f}, {1.0f, 0, 1000, 1.0f}, {3.0f, 0, 2000, 3.0f},
        {2.5f, kq_error_rangecheck, 2000, 3.0f}, {0.0f, kq_error_rangecheck, 2000, 3.0f},
        {2.0f, 0, 2000, 2.0f},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(put_level(c.level), c.code);
        EXPECT_EQ(dev->language_version, c.version);
        EXPECT_EQ(dev->pswrite_common.LanguageLevel, c.stored);
    }
    // A failing psdf parameter leaves level and version as they were.
    EXPECT_NE(put([](kq_param_list* l) {
                  // Level 1 would be accepted by itself, so finding 2.0 afterwards shows that the
                  // writer does not keep a new level when another value in the same list is
                  // refused.
                  const float level = 1.0f;
                  const int bad = 7;
                  param_write_float(l, "LanguageLevel", &level);
                  param_write_int(l, "ASCII85EncodePages", &bad);
              }),
              0);
    EXPECT_EQ(dev->language_version, 2000);
    EXPECT_EQ(dev->pswrite_common.LanguageLevel, 2.0f);
    // Reads the level back through the device's own parameter list as well, so that the published
    // value is checked and not just the field.
    kq_c_param_list list{};
    kq_c_param_list_write(&list, env.mem());
    ASSERT_EQ(kq_getdeviceparams(dev, &list), 0);
    kq_c_param_list_read(&list);
    float level = 0;
    EXPECT_EQ(param_read_float(&list, "LanguageLevel", &level), 0);
    EXPECT_EQ(level, 2.0f);
    kq_c_param_list_release(&list);
}

// ---- Colours --------------------------------------------------------------------------

TEST_F(PswDevice, ColoursUseTheShortestOperator) {
    // With two equal components the differing one is written first and the shared one once:
    // 0x0a0a14 has red and green 10 and blue 20, giving "20 10 r6". The digit tells which
    // component stands apart: 3 red, 5 green, 6 blue. Three equal components need one number, and
    // black not even that.
    open_in_page();
    const struct {
        kx_color_index color;
        const char* text;
    } cases[] = {
        {0xffffff, "255 G\n"},        {0x000000, "K\n"},        {0x808080, "128 G\n"},
        {0x0a0a14, "20 10 r6\n"},     {0x0a1414, "10 20 r3\n"}, {0x0a140a, "20 10 r5\n"},
        {0x0a141e, "10 20 30 rG\n"},
    };
    for (const auto& c : cases) {
        const kx_device_color dc = psw_pure(c.color);
        ASSERT_EQ(psw_setcolors(dev, nullptr, &dc), 0);
        EXPECT_EQ(take(), c.text);
    }
    // Not a pure colour: refused, so the base draws it another way.
    kx_device_color other = psw_pure(0);
    // Only the type is changed. The colour must be refused on the type alone, and before anything
    // is written, since a half-written operator could not be taken back.
    other.type = kx_dc_type_ht_binary;
    EXPECT_EQ(psw_setcolors(dev, nullptr, &other), kq_error_rangecheck);
    EXPECT_EQ(take(), "");
}

TEST_F(PswDevice, OneColourServesFillAndStroke) {
    open_in_page();
    const kx_device_color red = psw_pure(0xff0000);
    // PostScript has a single current colour that both fill and stroke use. A colour set for
    // filling must therefore also count as the stroke colour, or each change between the two would
    // write it again.
    ASSERT_EQ(kdev_vector_update_fill_color(dev, nullptr, &red), 0);
    EXPECT_EQ(take(), "255 0 r3\n");
    // The stroke colour is already the same: nothing more is written.
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, nullptr, nullptr, &red, 1.0), 0);
    EXPECT_EQ(take(), "");
}

// ---- Paths ------------------------------------------------------------------------------

TEST_F(PswDevice, LinesAreRelativeRoundedAndNegatedStepsUseCaret) {
    open_in_page();
    const int fill = kx_path_type_fill;
    ASSERT_EQ(psw_beginpath(dev, fill), 0);
    ASSERT_EQ(psw_moveto(dev, 0, 0, 100.004, 200.006, fill), 0);
    // Right 10, up 5, left 10: the third step negates the first.
    ASSERT_EQ(psw_lineto(dev, 100, 200, 110, 200, fill), 0);
    ASSERT_EQ(psw_lineto(dev, 110, 200, 110, 205, fill), 0);
    // This step is (-10, 0), the negation of (10, 0) two steps back, while the step just before it
    // was (0, 5). It needs no numbers at all in the output, just "^".
    ASSERT_EQ(psw_lineto(dev, 110, 205, 100, 205, fill), 0);
    // A step of no length is not written when filling.
    ASSERT_EQ(psw_lineto(dev, 100, 205, 100, 205, fill), 0);
    ASSERT_EQ(psw_endpath(dev, fill), 0);
    // Coordinates are rounded to two decimals: 100.004 becomes 100 and 200.006 becomes 200.01.
    // Only the first pair is a position; the others are steps from the point before. The fifth
    // step, of no length, has left no trace.
    EXPECT_EQ(take(), "100 200.01 10 0 0 5 ^ f\n");
    // Back and forth on one line: every step negates the one just before,
    // which is not what "^" repeats.
    ASSERT_EQ(psw_beginpath(dev, kx_path_type_stroke), 0);
    ASSERT_EQ(psw_moveto(dev, 0, 0, 0, 0, kx_path_type_stroke), 0);
    ASSERT_EQ(psw_lineto(dev, 0, 0, 10, 0, kx_path_type_stroke), 0);
    ASSERT_EQ(psw_lineto(dev, 10, 0, 0, 0, kx_path_type_stroke), 0);
    ASSERT_EQ(psw_lineto(dev, 0, 0, 10, 0, kx_path_type_stroke), 0);
    // A line of no length paints nothing when filled, but stroked with round caps it makes a dot,
    // so dropping it here could lose a mark.
    ASSERT_EQ(psw_lineto(dev, 10, 0, 10, 0, kx_path_type_stroke), 0);   // kept: a stroke
    ASSERT_EQ(psw_endpath(dev, kx_path_type_stroke), 0);
    EXPECT_EQ(take(), "0 0 10 0 -10 0 10 0 0 0 S\n");
}

TEST_F(PswDevice, LongPathsAreCutIntoPiecesOf240PointsWithLineBreaks) {
    open_in_page();
    const int fill = kx_path_type_fill;
    ASSERT_EQ(psw_beginpath(dev, fill), 0);
    ASSERT_EQ(psw_moveto(dev, 0, 0, 0, 0, fill), 0);
    // The steps run 1, 2, 1, 2 and stay positive, so "^" cannot stand in for any of them and each
    // point costs exactly two numbers. The counts of spaces below depend on that.
    double x = 0;
    for (int i = 0; i < 300; ++i) {
        // Steps of 1 and 2 alternate so that none repeats a negation.
        const double nx = x + 1 + (i % 2);
        ASSERT_EQ(psw_lineto(dev, x, 0, nx, 0, fill), 0);
        x = nx;
    }
    ASSERT_EQ(psw_endpath(dev, fill), 0);
    const std::string out = take();
    // The first piece: the moveto and 239 steps, then "P"; the rest: 61
    // steps ended by "p " before the fill.
    const std::size_t cut = out.find("P\n");
    ASSERT_NE(cut, std::string::npos);
    // The moveto is the first of the 240 points. Each point is followed by two spaces, one after
    // either number, so 480 are expected before the "P".
    EXPECT_EQ(psw_count(out.substr(0, cut), " "), 2 * 240);
    EXPECT_EQ(out.substr(out.size() - 5), " p f\n");
    // 300 - 239 = 61 steps are left, which makes 122 spaces; the one between "p" and "f" is the
    // extra one.
    EXPECT_EQ(psw_count(out.substr(cut + 2), " "), 2 * 61 + 1);
    // A line break after every 8 points.
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    // Eight points are sixteen numbers: the moveto and seven steps. The space after the last
    // number stays in front of the line break.
    EXPECT_EQ(line, "0 0 1 0 2 0 1 0 2 0 1 0 2 0 1 0 ");
    testing::psdsc_report r;
    finish(&r);
}

TEST_F(PswDevice, CurvesCloseAndPendingMovesUseTheirShortForms) {
    open_in_page();
    const int stroke = kx_path_type_stroke;
    struct curve_case {
        const char* name;
        std::function<void(kx_device_pswrite*)> draw;
        const char* expected;
    };
    const curve_case cases[] = {
        {"first control at the current point: v",
         [](kx_device_pswrite* d) {
             // Curve operands are relative to the current point, here (10, 10). The second control
             // point (20, 30) becomes 10 20 and the end (40, 10) becomes 30 0. The first control
             // point is the current point itself, so "v" leaves it out.
             psw_moveto(d, 0, 0, 10, 10, 2);
             psw_curveto(d, 10, 10, 10, 10, 20, 30, 40, 10, 2);
         },
         "10 10 m\n10 20 30 0 v\n"},
        {"second control at the end: y",
         [](kx_device_pswrite* d) {
             // The straight piece before the curve has to be ended first, hence "P". From (20, 10)
             // the first control point is 5 5 away and the end 10 0; the second control point
             // equals the end and is written once.
             psw_moveto(d, 0, 0, 10, 10, 2);
             psw_lineto(d, 10, 10, 20, 10, 2);
             psw_curveto(d, 20, 10, 25, 15, 30, 10, 30, 10, 2);
         },
         "10 10 10 0 P\n5 5 10 0 y\n"},
        {"general: c, then a closed straight piece",
         [](kx_device_pswrite* d) {
             // Here the moveto is followed by a curve and so becomes "m" on its own. The line
             // after the curve starts a piece without a moveto, which closes with "h"; the piece
             // in the last case begins with its moveto and closes with "H".
             psw_moveto(d, 0, 0, 0, 0, 2);
             psw_curveto(d, 0, 0, 1, 2, 3, 4, 5, 6, 2);
             psw_lineto(d, 5, 6, 5, 10, 2);
             psw_closepath(d, 5, 10, 0, 0, 2);
         },
         "0 0 m\n1 2 3 4 5 6 c\n0 4 h\n"},
        {"a moveto followed by a moveto is dropped",
         [](kx_device_pswrite* d) {
             // The numbers of a moveto are written as soon as it arrives, before it is known what
             // follows. When another moveto comes they are already in the file, so they can only
             // be removed from the operand stack, with "pop pop".
             psw_moveto(d, 0, 0, 1, 1, 2);
             psw_moveto(d, 1, 1, 2, 2, 2);
             psw_lineto(d, 2, 2, 3, 2, 2);
             psw_closepath(d, 3, 2, 2, 2, 2);
         },
         "1 1 pop pop\n2 2 1 0 H\n"},
    };
    for (const curve_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(psw_beginpath(dev, stroke), 0);
        c.draw(dev);
        ASSERT_EQ(psw_endpath(dev, stroke), 0);
        // After a curve or a closed piece no points are waiting, so ending the path adds the bare
        // "S".
        EXPECT_EQ(take(), std::string(c.expected) + "S\n");
    }
}

TEST_F(PswDevice, PaintingOperatorsByPathUse) {
    // The path uses are flags that can be combined. In PostScript painting uses up the current
    // path, so each painting that is not the last is wrapped in "q" and "Q". Even-odd changes the
    // fill and the clip to their starred forms but leaves the stroke alone. "Q q" comes before a
    // clip path because a PostScript clip can only shrink the present one; going back to the
    // page's state first lets it grow again.
    open_in_page();
    const int F = kx_path_type_fill, S = kx_path_type_stroke, C = kx_path_type_clip,
              E = kx_path_type_even_odd;
    const struct {
        int type;
        const char* expected;
    } cases[] = {
        {F, "0 0 5 0 0 5 f\n"},
        {F | E, "0 0 5 0 0 5 f*\n"},
        {S, "0 0 5 0 0 5 S\n"},
        {F | S, "0 0 5 0 0 5 q f Q S\n"},
        {C, "Q q\n0 0 5 0 0 5 Y\n"},
        {C | E, "Q q\n0 0 5 0 0 5 Y*\n"},
        {S | C, "Q q\n0 0 5 0 0 5 q S Q Y\n"},
        {F | S | C | E, "Q q\n0 0 5 0 0 5 q f* Q q S Q Y*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(psw_beginpath(dev, c.type), 0);
        ASSERT_EQ(psw_moveto(dev, 0, 0, 0, 0, c.type), 0);
        ASSERT_EQ(psw_lineto(dev, 0, 0, 5, 0, c.type), 0);
        ASSERT_EQ(psw_lineto(dev, 5, 0, 5, 5, c.type), 0);
        ASSERT_EQ(psw_endpath(dev, c.type), 0);
        EXPECT_EQ(take(), c.expected);
    }
    // A piece that does not begin with a moveto is ended with "p" first.
    ASSERT_EQ(psw_beginpath(dev, F), 0);
    ASSERT_EQ(psw_moveto(dev, 0, 0, 0, 0, F), 0);
    ASSERT_EQ(psw_curveto(dev, 0, 0, 1, 1, 2, 2, 3, 0, F), 0);
    ASSERT_EQ(psw_lineto(dev, 3, 0, 3, 3, F), 0);
    ASSERT_EQ(psw_endpath(dev, F), 0);
    EXPECT_EQ(take(), "0 0 m\n1 1 2 2 3 0 c\n0 3 p f\n");
    // Rectangles: a plain fill is "rf", anything else goes through "re".
    const fixed P = 256;
    // Fixed numbers here carry 8 fraction bits, so 25 * P + 128 is 25.5. The procedure gets two
    // opposite corners while the operator wants a size: 40 - 10 = 30 and 25.5 - 20 = 5.5.
    ASSERT_EQ(psw_dorect(dev, 10 * P, 20 * P, 40 * P, 25 * P + 128, F), 0);
    EXPECT_EQ(take(), "10 20 30 5.5 rf\n");
    ASSERT_EQ(psw_dorect(dev, 10 * P, 20 * P, 40 * P, 25 * P, S), 0);
    EXPECT_EQ(take(), "10 20 30 5 re\nS\n");
    // The clip forgot what was written: the colour is written again.
    const kx_device_color black = psw_pure(0);
    ASSERT_EQ(kdev_vector_update_fill_color(dev, nullptr, &black), 0);
    EXPECT_EQ(take(), "K\n");
    finish();
}

TEST_F(PswDevice, FillsAndStrokesThroughTheDeviceProcedures) {
    open();
    kq_imager_state pis = kx_imager_state_template();
    pis.is_graphics_state = 0;
    pis.memory = env.mem();
    pis.ctm.xx = 1;
    pis.ctm.yy = 1;
    path p;
    kx_path_init_local(&p, env.mem());
    const fixed P = 256;
    // A triangle in pixels. Filling writes it as the start 10 10 and the steps 40 0 and -20 30;
    // the closing line is left out, as PostScript closes a subpath by itself when it fills.
    ASSERT_GE(kx_path_add_point(&p, 10 * P, 10 * P), 0);
    ASSERT_GE(kx_path_add_line(&p, 50 * P, 10 * P), 0);
    ASSERT_GE(kx_path_add_line(&p, 30 * P, 40 * P), 0);
    ASSERT_GE(kx_path_close_subpath(&p), 0);
    const kx_fill_params fparams{kx_rule_winding_number, {0, 0}, 1.0f};
    const kx_device_color blue = psw_pure(0x0000ff);
    ASSERT_EQ(dev->procs.fill_path(dev, &pis, &p, &fparams, &blue, nullptr), 0);
    // A stroke in a CTM that scales unevenly gets its own matrix.
    pis.ctm.yy = 2;
    const kx_stroke_params sparams{1.0f, 0};
    // The axes now scale by 1 and 2, so the pen is no longer round and a line width alone cannot
    // describe it. The expected factors 0.666667 and 1.33333 are 1 and 2 divided by 1.5, which
    // keeps their ratio. "q" before and "Q" after confine the extra matrix to this stroke.
    ASSERT_EQ(dev->procs.stroke_path(dev, &pis, &p, &sparams, &blue, nullptr), 0);
    // An empty path draws nothing.
    path empty;
    kx_path_init_local(&empty, env.mem());
    ASSERT_EQ(dev->procs.fill_path(dev, &pis, &empty, &fparams, &blue, nullptr), 0);
    kx_path_free(&empty, "test");
    kx_path_free(&p, "test");
    testing::psdsc_report r;
    const std::string all = finish(&r);
    // ASSERT, because the next line takes a reference to the first page's body, which must exist.
    ASSERT_EQ(r.page_bodies.size(), 1u);
    const std::string& body = r.page_bodies[0];
    EXPECT_NE(body.find("255 0 r6\n"), std::string::npos) << body;
    EXPECT_NE(body.find("10 10 40 0 -20 30 f\n"), std::string::npos) << body;
    EXPECT_NE(body.find("q 0.666667 1.33333 scale\n"), std::string::npos) << body;
    EXPECT_NE(body.find("S\nQ\n"), std::string::npos) << body;
    // The marks reach the bounding box (in points: a tenth of a pixel).
    EXPECT_TRUE(std::regex_match(r.bbox_line, std::regex("%%BoundingBox: [01] [01] [56] [45]")))
        << r.bbox_line;
}

// ---- The image cache ---------------------------------------------------------------------

TEST_F(PswDevice, CachePlacesAlternateAndNamesCountInLetters) {
    // The device is never opened: the cache lives in the device record and needs no output.
    make();
    image_cache_reset(dev);
    // id 63: places 63 and 184; the first insertion takes the second place.
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 32, false), -1);
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 32, true), 184);
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 32, false), 184);
    // Another size of the same id is another bitmap; it goes to the first place.
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 16, true), 63);
    // Id, width and height must all match. The 32 x 16 entry now sits in place 63, so this lookup
    // has to pass over it and find its own size in the second place.
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 32, false), 184);
    // id 260 shares place 63 (260 mod 197) and, inserted second-place first,
    // takes 184, pushing the first bitmap out.
    EXPECT_EQ(image_cache_lookup(dev, 63 + 197, 8, 8, true), 184);
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 32, false), -1);
    // Bitmaps without an id cannot be recognised again, so they are not entered even when asked.
    EXPECT_EQ(image_cache_lookup(dev, kx_no_bitmap_id, 8, 8, true), -1);
    image_cache_reset(dev);
    EXPECT_EQ(image_cache_lookup(dev, 63, 32, 16, false), -1);
    const struct {
        int k;
        const char* name;
    } names[] = {{0, "0A"}, {25, "0Z"}, {26, "1A"}, {184, "7C"}, {196, "7O"}};
    // A name is the place divided by 26 followed by a letter for the remainder: 184 = 7 x 26 + 2
    // gives "7C", and the last place, 196 = 7 x 26 + 14, gives "7O".
    for (const auto& n : names) {
        char name[4];
        image_cache_name(n.k, name);
        EXPECT_STREQ(name, n.name);
    }
}

TEST_F(PswDevice, ARepeatedMaskIsWrittenOnceAndCalledByName) {
    open_in_page();
    std::vector<std::uint8_t> bits(4 * 32);
    // Neighbouring bytes and rows differ, so a row that was lost, swapped or shifted shows after
    // decoding. With 32 x 32 = 1024 bits the mask is under the caching limit of 8000.
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const kx_device_color black = psw_pure(0);
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, 63, 100, 200, 32, 32, &black, 1, 252, nullptr), 0);
    const std::string first = take();
    // Colour, position, size and the cache name; ASCII85 data read by "$C"
    // (CCITT fax under ASCII85 at level 2); then the operator.
    EXPECT_EQ(first.substr(0, 23), "K\n100 200 32 32 /7C\n$C\n") << first;
    std::string rest;
    const std::string coded = psw_a85_after(first, "/7C\n$C\n", &rest);
    EXPECT_EQ(rest, "\n,\n");
    // No end-of-block code is expected after the coded rows, which is why the last argument is
    // false.
    EXPECT_EQ(psw_fax_decode(env.mem(), coded, 32, false),
              std::string(bits.begin(), bits.end()));
    // Same id and size at another place on the page: the name alone brings back the data, so
    // neither size nor data are written again, and black is still the current colour.
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, 63, 300, 400, 32, 32, &black, 1, 252, nullptr), 0);
    EXPECT_EQ(take(), "300 400 7C ,\n");
    // A 200 x 200 bitmap (40000 bits) is never cached.
    std::vector<std::uint8_t> big(25 * 200, 0x5a);
    // Two rounds with one id: the second must look exactly like the first, data included. Had the
    // bitmap been entered in the cache, the second round would be a short call by name.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(dev->procs.fill_mask(dev, big.data(), 0, 25, 99, 0, 0, 200, 200, &black, 1, 252, nullptr), 0);
        const std::string out = take();
        EXPECT_EQ(out.substr(0, 17), "0 0 200 200 @C\n,\n") << out.substr(0, 40);
    }
    // Page end forgets the cache: the next page writes the data again.
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    take();
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, 63, 100, 200, 32, 32, &black, 1, 252, nullptr), 0);
    // Finding "7C" again also shows that the reset restores whose turn it is. Otherwise the mask
    // would go to its first place, 63, which is named "2L".
    EXPECT_NE(take().find("/7C\n$C"), std::string::npos);
    testing::psdsc_report r;
    finish(&r);
    EXPECT_EQ(r.pages, 2);
}

TEST_F(PswDevice, CopyMonoChoosesItsOperatorByTheColoursPresent) {
    open_in_page();
    const std::uint8_t bits[2] = {0xf0, 0x0f};
    const kx_color_index none = kx_no_color_index;
    struct mono_case {
        const char* name;
        kx_color_index zero, one;
        const char* expected;
    };
    // An absent colour means that those pixels stay as they are. The rows share one device, so the
    // colour text in each depends on the row before: black and white writes none, while each other
    // row needs a colour that is not current. With two colours and neither black nor white
    // pairing, the whole box is filled with the first and the ones are painted over it.
    const mono_case cases[] = {
        {"one absent: zeros paint", 0xff0000, none, "255 0 r3\n1 2 8 2 @X\nIf\n"},
        {"black and white", 0x000000, 0xffffff, "1 2 8 2 @X\n1 I\n"},
        {"zero absent: ones paint", none, 0x00ff00, "255 0 r5\n1 2 8 2 @X\n,\n"},
        {"both: a fill under the ones", 0x0000ff, 0x000000, "255 0 r6\n1 2 8 2 rf\nK\n1 2 8 2 @X\n,\n"},
    };
    for (const mono_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 1, 2, 8, 2, c.zero, c.one), 0);
        const std::string out = take();
        // The ASCII85 data follow the operator: the two rows of one byte.
        ASSERT_NE(out.find(c.expected), std::string::npos) << out;
        std::string rest;
        EXPECT_EQ(psw_a85_after(out, c.expected, &rest), "\xf0\x0f");
        EXPECT_EQ(rest, "\n");
    }
    // A bitmap of no width succeeds and must not even write its colour.
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 1, 2, 0, 2, 0, 1), 0);
    EXPECT_EQ(take(), "");
    finish();
}

// A bitmap drawn after the clip changed has its colour written after the
// "Q q" that goes back to the page's state, which drops a colour written
// before it.
TEST_F(PswDevice, ABitmapAfterAClipChangeHasItsColourAfterTheRestore) {
    open_in_page();
    const std::uint8_t bits[2] = {0xf0, 0x0f};
    // Pretends that the clip last written is some other one. The drawing below is unclipped, so
    // the writer has to go back to the page's state before the bitmap.
    dev->written_clip_id = dev->unclipped_id + 1000;   // some clip is in force
    ASSERT_EQ(dev->procs.copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 1, 2, 8, 2, kx_no_color_index,
                                   0x00ff00), 0);
    const std::string out = take();
    // The last "Q q" is compared with the first colour, so the test would also fail if the colour
    // were written on both sides of the restore.
    const std::size_t restore = out.rfind("Q q\n");
    const std::size_t colour = out.find("255 0 r5\n");
    ASSERT_NE(restore, std::string::npos) << out;
    ASSERT_NE(colour, std::string::npos) << out;
    EXPECT_LT(restore, colour) << out;
    EXPECT_LT(colour, out.find("1 2 8 2 @X\n,\n")) << out;
    finish();
}

TEST_F(PswDevice, RowsAtABitOffsetAreShiftedAndTheirTailCleared) {
    make();
    // Set before opening, because opening derives from it whether binary data are allowed.
    dev->params.ASCII85EncodePages = 0;   // binary: the bytes themselves
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    take();
    // 10 bits from bit 3 of each row.
    const std::uint8_t rows[4] = {0x1f, 0xff, 0xe3, 0x80};
    const kx_device_color black = psw_pure(0);
    // Bits 3 to 12 of the first row, 0x1f 0xff, are ten ones, which move up to 0xff 0xc0. Those of
    // the second row, 0xe3 0x80, are 0001110000, giving 0x1c 0x00. The six bits left over at the
    // end of each row are cleared, so neighbouring bits of the source do not reach the file.
    ASSERT_EQ(dev->procs.fill_mask(dev, rows, 3, 2, kx_no_bitmap_id, 0, 0, 10, 2, &black, 1, 252, nullptr), 0);
    const std::string out = take();
    // The count covers the operator line as well: 2 bytes for the comma and its newline and 4 of
    // data. The data are built with an explicit length because they end in a zero byte, which
    // would otherwise end the string early.
    const std::string data = std::string("K\n0 0 10 2 @\n%%BeginData: 6\n,\n") +
                             std::string("\xff\xc0\x1c\x00", 4) + "\n%%EndData\n";
    EXPECT_EQ(out, data);
    finish();
}

// ---- Data forms by LanguageLevel and binary output ----------------------------------------

TEST_F(PswDevice, Level1WritesHexadecimalReadByAtX) {
    make();
    // The level is set before opening so that the header and the procset chosen with it are those
    // of level 1.
    ASSERT_EQ(put_level(1.0f), 0);
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    const std::string header = take();
    EXPECT_NE(header.find("/|X{exch string readhexstring |=}!/$X{+ @ |X}!\n"), std::string::npos);
    EXPECT_NE(header.find("/@X{{currentfile ( ) readhexstring pop}}!\n"), std::string::npos);
    EXPECT_EQ(header.find("/Ic{"), std::string::npos);
    EXPECT_EQ(header.find("%%LanguageLevel"), std::string::npos);
    EXPECT_EQ(header.find("%%Extensions"), std::string::npos);
    EXPECT_NE(header.find("%%BeginResource: procset KQ_pswrite_1_0_1001 1.001 0\n"), std::string::npos);
    std::vector<std::uint8_t> bits(4 * 32, 0xa5);
    const kx_device_color black = psw_pure(0);
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, 5, 0, 0, 32, 32, &black, 1, 252, nullptr), 0);
    const std::string out = take();
    // No fax at level 1; hexadecimal without an end marker.
    EXPECT_EQ(out.substr(0, 21), "K\n0 0 32 32 /4W\n$X\na5") << out;
    EXPECT_EQ(out.find('>'), std::string::npos);
    // One pair of digits per byte, 32 rows of 4. The reader takes exactly this many, which is why
    // there is no end marker to look for.
    EXPECT_EQ(psw_count(out, "a5"), 128);
    // Without an id: the uncached form, hexadecimal read by "@X".
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, kx_no_bitmap_id, 8, 9, 32, 32, &black, 1, 252, nullptr), 0);
    const std::string uncached = take();
    EXPECT_EQ(uncached.substr(0, 21), "8 9 32 32 @X\n,\na5a5a5") << uncached.substr(0, 40);
    EXPECT_EQ(psw_count(uncached, "a5"), 128);
    EXPECT_EQ(uncached.find('>'), std::string::npos);
    // A colour bitmap has no colorimage at level 1: drawn as fills instead.
    const std::uint8_t rgb[6] = {255, 0, 0, 0, 255, 0};
    ASSERT_EQ(dev->procs.copy_color(dev, rgb, 0, 6, kx_no_bitmap_id, 0, 0, 2, 1), 0);
    const std::string colour = take();
    EXPECT_EQ(colour.find("Ic"), std::string::npos);
    EXPECT_NE(colour.find("rf"), std::string::npos) << colour;
    finish();
}

TEST_F(PswDevice, Level15HasCmykExtensionsAndIcButNoLevel2Filters) {
    make();
    ASSERT_EQ(put_level(1.5f), 0);
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    const std::string header = take();
    EXPECT_NE(header.find("%%Extensions: CMYK\n"), std::string::npos);
    EXPECT_NE(header.find("/Ic{exch Ix false 3 colorimage}!\n"), std::string::npos);
    EXPECT_EQ(header.find("/F{"), std::string::npos);
    EXPECT_EQ(header.find("/X{"), std::string::npos);
    EXPECT_NE(header.find("KQ_pswrite_1_5_1001"), std::string::npos);
    const std::uint8_t rgb[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3};
    // The second place wraps round the end of the table: 77 + 121 = 198, minus 197 is 1, named
    // "0B". The number after the name is the size of the data in bytes, 2 pixels of 3 bytes in 2
    // rows, and 8 is the bits per component.
    ASSERT_EQ(dev->procs.copy_color(dev, rgb, 0, 6, 77, 10, 20, 2, 2), 0);
    EXPECT_EQ(take(), "10 20 2 2 /0B 12\n$X\nff000000ff000000ff010203\n8 Ic\n");
    finish();
}

TEST_F(PswDevice, Level2PrologDefinesEverythingOnce) {
    open_in_page();
    const std::string all = contents();
    // The procset is put together from separate arrays for the different levels, so a definition
    // present in two of them would be written twice. Counting catches that where a plain search
    // would not.
    for (const char* def : {"/!{bind def}bind def", "/Ic{", "/F{", "/X{", "/IC{", "/~{", "/setpagesize{"}) {
        EXPECT_EQ(psw_count(all, def), 1) << def;
    }
    EXPECT_EQ(all.find("readhexstring"), std::string::npos);
    EXPECT_NE(all.find("%%LanguageLevel: 2\n"), std::string::npos);
    EXPECT_NE(all.find("%%DocumentData: Clean7Bit\n"), std::string::npos);
    EXPECT_NE(all.find("/KQ_pswrite_2_0_1001 80 dict dup begin\n/PageSize 2 array def"), std::string::npos);
    EXPECT_NE(all.find("end def\n%%EndResource\n/pagesave null def\n%%EndProlog\n"), std::string::npos);
    // Level 3 is written as level 2 (with its own procset name).
    close();
    make();
    ASSERT_EQ(put_level(3.0f), 0);
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    const std::string l3 = contents();
    EXPECT_NE(l3.find("%%LanguageLevel: 3\n"), std::string::npos);
    EXPECT_NE(l3.find("KQ_pswrite_3_0_1001"), std::string::npos);
    EXPECT_NE(l3.find("/IC{"), std::string::npos);
}

TEST_F(PswDevice, BinaryDataAreCountedInBeginData) {
    make();
    dev->params.ASCII85EncodePages = 0;
    ASSERT_GE(kq_opendevice(dev), 0);
    EXPECT_EQ(dev->binary_allowed, 1);
    kdev_vector_stream(dev);
    const std::string header = take();
    EXPECT_EQ(header.find("Clean7Bit"), std::string::npos);
    std::vector<std::uint8_t> bits(4 * 32, 0);
    // Mostly blank rows with a few solid bytes, which fax coding makes shorter. The length is
    // therefore not predicted but read from the file and checked against where the data end.
    for (std::size_t i = 0; i < bits.size(); i += 5) bits[i] = 0xff;
    const kx_device_color black = psw_pure(0);
    ASSERT_EQ(dev->procs.fill_mask(dev, bits.data(), 0, 4, 8, 0, 0, 32, 32, &black, 1, 252, nullptr), 0);
    const std::string out = take();
    const std::regex form("^K\n0 0 32 32 /4Z\n%%BeginData: ([0-9]+)\n\\$F\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, form)) << out.substr(0, 60);
    const std::size_t length = std::stoul(m[1].str());
    // The count starts at the line that holds the reading operator, not after it, so the three
    // characters of "$F" and its newline are taken back from the end of the match.
    const std::size_t data_start = m.position(0) + m.length(0) - 3;   // "$F\n" is counted
    // For a cached bitmap the painting operator follows the data section, since the data first
    // become a named procedure. An uncached one has its operator in front of the data and inside
    // the count.
    EXPECT_EQ(out.substr(data_start + length), "\n%%EndData\n,\n");
    finish();
}

// ---- Images ------------------------------------------------------------------------------

class PswImages : public PswDevice {
protected:
    // Adds an imager state with an identity matrix, so an image's own matrix gives its size in
    // pixels unless a test moves or scales it.
    kq_imager_state pis{};
    void SetUp() override {
        PswDevice::SetUp();
        pis = kx_imager_state_template();
        pis.is_graphics_state = 0;
        pis.memory = env.mem();
        pis.ctm.xx = 1;
        pis.ctm.yy = 1;
    }
    // Begins the image on the device, sends its rows and ends it.
    int draw(kq_image1_t& im, const std::vector<std::uint8_t>& data, std::uint32_t raster,
             bool* went_default = nullptr) {
        // Takes an image with a single plane through begin, data and end. Planar images have to
        // call the procedures themselves, as `planes` has just one entry here.
        kx_image_enum_common_t* info = nullptr;
        const kx_device_color black = psw_pure(0);
        int code = dev->procs.begin_image(dev, &pis, &im, static_cast<kq_image_format_t>(im.format),
                                          nullptr, &black, nullptr, env.mem(), &info);
        if (code < 0) return code;
        // The device's own enumerator is recognised by its procedure table; any other table means
        // that the image was passed on to the default code.
        if (went_default) *went_default = info->procedures != &psw_image_enum_procs;
        const std::uint8_t* planes[1] = {data.data()};
        code = kx_image_data(info, planes, 0, raster, im.Height);
        // The image is ended even when sending the rows failed, because that is what gives the
        // enumerator back. The first error is the one returned.
        const int end = kx_image_end(info, 1);
        return code < 0 ? code : end;
    }
};

TEST_F(PswImages, GrayImagesAndMasksAreWrittenWithTheirMatrices) {
    open_in_page();
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 4;
    im.Height = 2;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{4, 0, 0, 2, 0, 0};
    pis.ctm.tx = 100;
    pis.ctm.ty = 50;
    // Starts as true so that the check below passes only if draw() really set it.
    bool went_default = true;
    ASSERT_GE(draw(im, {0, 64, 128, 255, 1, 2, 3, 4}, 4, &went_default), 0);
    EXPECT_FALSE(went_default);
    std::string out = take(), rest;
    // rfind with position 0 tests whether the text starts with the string. The CTM goes into the
    // concat and the image's own matrix into its operands.
    EXPECT_EQ(out.rfind("q[1 0 0 1 100 50]concat\n4 2 8[4 0 0 2 0 0] @X\nimage\n", 0), 0u) << out;
    // The explicit length is needed because the first pixel is a zero byte.
    EXPECT_EQ(psw_a85_after(out, "image\n", &rest), std::string("\x00\x40\x80\xff\x01\x02\x03\x04", 8));
    EXPECT_EQ(rest, "\nQ\n");
    kq_image1_t mask;
    kq_image_t_init_mask_adjust(&mask, true, false);
    mask.Width = 8;
    mask.Height = 1;
    mask.ImageMatrix = kq_matrix{8, 0, 0, 1, 0, 0};
    ASSERT_GE(draw(mask, {0x81}, 1, &went_default), 0);
    EXPECT_FALSE(went_default);
    out = take();
    // The boolean is the polarity of imagemask: with a Decode starting at 0 the zeros are painted,
    // which PostScript writes as false. The expected text follows whichever sense the initialiser
    // chose.
    EXPECT_NE(out.find(mask.Decode[0] == 0 ? "8 1 false[8 0 0 1 0 0] @X\nimagemask\n"
                                           : "8 1 true[8 0 0 1 0 0] @X\nimagemask\n"),
              std::string::npos)
        << out;
    rc_decrement_cs(gray, "test");
    finish();
}

TEST_F(PswImages, IndexedImagesAtLevel2AndColourImagesNotAtLevel1) {
    open_in_page();
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    auto* palette = kq_alloc_string(env.mem(), 6, "test palette");
    const std::uint8_t entries[6] = {255, 255, 255, 0, 0, 0};
    std::memcpy(palette, entries, 6);
    kq_color_space* indexed = nullptr;
    ASSERT_GE(kq_cspace_build_Indexed(&indexed, rgb, 2, palette, 6, env.mem()), 0);
    kq_image1_t im;
    kq_image_t_init(&im, indexed);
    im.Width = 8;
    im.Height = 1;
    im.BitsPerComponent = 1;
    im.Decode[0] = 0;
    im.Decode[1] = 1;
    // Set on purpose: this two-colour indexed image is still written by the device, whereas the
    // RGB image in the next test goes to the default code once it is set.
    im.combine_with_color = 1;
    im.ImageMatrix = kq_matrix{8, 0, 0, 1, 0, 0};
    bool went_default = true;
    ASSERT_GE(draw(im, {0x3c}, 1, &went_default), 0);
    EXPECT_FALSE(went_default);
    const std::string out = take();
    // The palette goes into the file as hexadecimal, three bytes per entry, and the 1 before it is
    // the highest index, one less than the number of entries.
    const std::string head =
        "q[1 0 0 1 0 0]concat\n8 1 1[8 0 0 1 0 0][/Indexed /DeviceRGB 1\n<ffffff000000>\n]"
        "setcolorspace[0 1]false @X\nIC\n";
    EXPECT_NE(out.find(head), std::string::npos) << out;
    std::string rest;
    EXPECT_EQ(psw_a85_after(out, head, &rest), "\x3c");
    EXPECT_EQ(rest, "\nQ\n");
    rc_decrement_cs(indexed, "test");
    rc_decrement_cs(rgb, "test");
    finish();
}

TEST_F(PswImages, RgbImagesNeedLevel15AndUnsupportedImagesGoToTheDefault) {
    make();
    ASSERT_EQ(put_level(1.0f), 0);
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    take();
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, rgb);
    im.Width = 2;
    im.Height = 1;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{2, 0, 0, 1, 0, 0};
    bool went_default = false;
    ASSERT_GE(draw(im, {255, 0, 0, 0, 0, 255}, 6, &went_default), 0);
    EXPECT_TRUE(went_default);
    EXPECT_EQ(take().find("colorimage"), std::string::npos);
    // The same image and data are sent again on the open device, so the changed level alone
    // decides that it is now written directly.
    ASSERT_EQ(put_level(2.0f), 0);
    ASSERT_GE(draw(im, {255, 0, 0, 0, 0, 255}, 6, &went_default), 0);
    EXPECT_FALSE(went_default);
    EXPECT_NE(take().find("2 1 8[2 0 0 1 0 0] @X false 3\ncolorimage\n"), std::string::npos);
    // Combined with the colour: the default code draws it.
    im.combine_with_color = 1;
    ASSERT_GE(draw(im, {255, 0, 0, 0, 0, 255}, 6, &went_default), 0);
    EXPECT_TRUE(went_default);
    rc_decrement_cs(rgb, "test");
    finish();
}

TEST_F(PswImages, PlanarRgbRowsAreInterleavedPlaneByPlaneForB) {
    open_in_page();
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, rgb);
    im.Width = 2;
    im.Height = 2;
    im.BitsPerComponent = 8;
    im.format = kq_image_format_component_planar;
    im.ImageMatrix = kq_matrix{2, 0, 0, 2, 0, 0};
    kx_image_enum_common_t* info = nullptr;
    const kx_device_color black = psw_pure(0);
    ASSERT_GE(dev->procs.begin_image(dev, &pis, &im, kq_image_format_component_planar, nullptr,
                                     &black, nullptr, env.mem(), &info),
              0);
    // Each plane holds two rows of two samples. The file must carry the planes row by row, so the
    // first row comes out as 1 2, 5 6, 9 10 before the second row starts with 3 4.
    const std::uint8_t r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    const std::uint8_t* planes[3] = {r, g, b};
    ASSERT_GE(kx_image_data(info, planes, 0, 2, 2), 0);
    ASSERT_GE(kx_image_end(info, 1), 0);
    const std::string out = take();
    const std::string head = "q[1 0 0 1 0 0]concat\n2 2 8[2 0 0 2 0 0] @X 2 3 B 3\ncolorimage\n";
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    std::string rest;
    EXPECT_EQ(psw_a85_after(out, head, &rest), std::string("\x01\x02\x05\x06\x09\x0a\x03\x04\x07\x08\x0b\x0c", 12));
    EXPECT_EQ(rest, "\nQ\n");
    rc_decrement_cs(rgb, "test");
    finish();
}

// "B" reads each plane with readstring, which needs a file: below level 2
// the ASCII form "@X" is a procedure, so a planar image there is written
// only with binary data, and otherwise goes to the default image code.
TEST_F(PswImages, PlanarImagesBelowLevel2NeedBinaryData) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "ASCII");
        make();
        dev->params.ASCII85EncodePages = binary ? 0 : 1;
        ASSERT_EQ(put_level(1.5f), 0);
        ASSERT_GE(kq_opendevice(dev), 0);
        kdev_vector_stream(dev);
        take();
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
        kq_image1_t im;
        kq_image_t_init(&im, rgb);
        im.Width = 2;
        im.Height = 1;
        im.BitsPerComponent = 8;
        im.format = kq_image_format_component_planar;
        im.ImageMatrix = kq_matrix{2, 0, 0, 1, 0, 0};
        kx_image_enum_common_t* info = nullptr;
        const kx_device_color black = psw_pure(0);
        ASSERT_GE(dev->procs.begin_image(dev, &pis, &im, kq_image_format_component_planar, nullptr,
                                         &black, nullptr, env.mem(), &info),
                  0);
        // Tells which way the image went: the device's own table is expected with binary data and
        // must not be there with ASCII data.
        EXPECT_EQ(info->procedures == &psw_image_enum_procs, binary);
        const std::uint8_t r[2] = {200, 10}, g[2] = {20, 220}, b[2] = {90, 40};
        const std::uint8_t* planes[3] = {r, g, b};
        ASSERT_GE(kx_image_data(info, planes, 0, 2, 1), 0);
        ASSERT_GE(kx_image_end(info, 1), 0);
        const std::string out = take();
        if (binary) {
            // 17 is 11 for the operator name with its newline plus 6 bytes of data, two from each
            // of the three planes.
            EXPECT_NE(out.find("2 1 8[2 0 0 1 0 0] @ 2 3 B 3\n%%BeginData: 17\ncolorimage\n"), std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find(" B "), std::string::npos) << out;
        }
        rc_decrement_cs(rgb, "test");
        finish();
    }
}

TEST_F(PswImages, BinaryImagesAreBufferedAndCounted) {
    make();
    dev->params.ASCII85EncodePages = 0;
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    take();
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 3;
    im.Height = 2;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{3, 0, 0, 2, 0, 0};
    // Only one row arrives: the other is made up, so the data are complete.
    kx_image_enum_common_t* info = nullptr;
    const kx_device_color black = psw_pure(0);
    ASSERT_GE(dev->procs.begin_image(dev, &pis, &im, kq_image_format_chunky, nullptr, &black,
                                     nullptr, env.mem(), &info),
              0);
    const std::uint8_t row[3] = {1, 2, 3};
    const std::uint8_t* planes[1] = {row};
    ASSERT_GE(kx_image_data(info, planes, 0, 3, 1), 0);
    ASSERT_GE(kx_image_end(info, 1), 0);
    // The count is 6 for the operator line and 6 for two rows of three bytes. Without the made-up
    // row the interpreter would take the following text for pixels, since it reads as many bytes
    // as the image's size demands.
    EXPECT_EQ(take(), std::string("q[1 0 0 1 0 0]concat\n3 2 8[3 0 0 2 0 0] @\n%%BeginData: 12\nimage\n") +
                          "\x01\x02\x03\xff\xff\xff" + "\n%%EndData\nQ\n");
    rc_decrement_cs(gray, "test");
    finish();
}

// ---- Pages and documents ------------------------------------------------------------------

TEST_F(PswDevice, PageHeaderAndTrailerAreExact) {
    open_in_page();
    // Two copies, flushed. The page size 612 by 792 is the pixel size divided by ten, and the 0.1
    // scale lets later operators use pixels. The page dictionary has 197 entries, as many as the
    // image cache has places.
    ASSERT_EQ(dev->procs.output_page(dev, 2, 1), 0);
    const std::string all = contents();
    EXPECT_NE(all.find("%%Page: 1 1\n%%PageBoundingBox: 0 0 612 792\n%%BeginPageSetup\n"
                       "KQ_pswrite_2_0_1001 begin\n612 792 /letter setpagesize\n"
                       "/pagesave save store 197 dict begin\n0.1 0.1 scale\n%%EndPageSetup\n"
                       "gsave mark\n"
                       "cleartomark end end pagesave restore\nuserdict /#copies 2 put\n"
                       " showpage\n%%PageTrailer\n"),
              std::string::npos)
        << all;
    // A page that is not flushed ends with copypage.
    kdev_vector_stream(dev);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    // take() has not been called since page 1 began, so its result spans both pages. It also moves
    // the mark to the end of the file, which is why the next check goes back to contents().
    EXPECT_NE(take().find("%%Page: 2 2\n"), std::string::npos);
    EXPECT_NE(contents().find("pagesave restore\n copypage\n%%PageTrailer\n"), std::string::npos);
    testing::psdsc_report r;
    const std::string out = finish(&r);
    EXPECT_EQ(r.pages, 2);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<long>{1, 2}), r.ordinals);
    const std::string end = "%%Trailer\n%%Pages: 2\n%%EOF\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end);
}

TEST_F(PswDevice, HeaderCommentsAndThePlaceholderPatchedInAFile) {
    open();
    const kx_device_color red = psw_pure(0xff0000);
    kdev_vector_update_fill_color(dev, nullptr, &red);
    // The rectangle reaches from 100, 200 to 400, 600 in pixels, which is the box 10 20 40 60 in
    // points.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 100, 200, 300, 400, 0xff0000), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    testing::psdsc_report r;
    const std::string all = finish(&r);
    // The box of the marks, in points, where the placeholder was; the rest
    // of it a comment.
    const std::regex head(
        "^%!PS-Adobe-3\\.0\n%%Pages: \\(atend\\)\n%%BoundingBox: 10 20 40 60\n"
        "%%HiResBoundingBox: 10\\.000000 20\\.000000 40\\.000000 60\\.000000\n%\\.*\n"
        "%%Creator: Corvane [0-9]+ \\(pswrite\\)\n%%CreationDate: 2026/0[23]/[0-9]{2} [0-9:]{8}\n"
        "%%DocumentData: Clean7Bit\n%%LanguageLevel: 2\n%%EndComments\n%%BeginProlog\n");
    EXPECT_TRUE(std::regex_search(all, head)) << all.substr(0, 500);
    EXPECT_EQ(all.find("(atend)\n%%HiRes"), std::string::npos);
    EXPECT_EQ(r.trailer_pages, 1);
    EXPECT_NE(all.find("%%Trailer\n%%Pages: 1\n%%EOF\n"), std::string::npos);
}

TEST_F(PswDevice, ThroughAPipeTheBoxIsAtTheTrailer) {
    const std::string target = temp_name(".ps");
    // The file name is a shell command here, so finish() cannot read the result. The test closes
    // the device and checks the target itself.
    make(kq_pswrite_device, "|cat > " + target);
    dev->output_file_origin = kx_output_file_from_command_line;
    ASSERT_GE(kq_opendevice(dev), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 10, 10, 0), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    ASSERT_EQ(close(), 0);
    // Read after the close, since cat writes this file on its own and may still hold part of it
    // while the pipe is open. A pipe cannot be rewound to patch the header, so the box has to come
    // last.
    const std::string all = psw_read_file(target);
    const testing::psdsc_report r = testing::psdsc_check(all);
    EXPECT_TRUE(r.problems.empty()) << psw_problems(r);
    EXPECT_TRUE(r.bbox_at_end);
    EXPECT_NE(all.find("%%BoundingBox: (atend)\n%%HiResBoundingBox: (atend)\n%%Creator"), std::string::npos);
    EXPECT_NE(all.find("%%Trailer\n%%Pages: 1\n%%BoundingBox: 0 0 1 1\n%%HiResBoundingBox: 0.000000 0.000000 1.000000 1.000000\n%%EOF\n"),
              std::string::npos)
        << all.substr(all.size() - 200);
}

TEST_F(PswDevice, AJobWithoutPagesIsACompleteFile) {
    open();
    testing::psdsc_report r;
    const std::string all = finish(&r);
    EXPECT_EQ(r.pages, 0);
    EXPECT_EQ(r.trailer_pages, 0);
    // The box is known when the header is written at close.
    EXPECT_NE(all.find("%%Pages: (atend)\n%%BoundingBox: 0 0 0 0\n%%HiResBoundingBox: 0.000000 0.000000 0.000000 0.000000\n%%Creator"),
              std::string::npos)
        << all.substr(0, 300);
    EXPECT_NE(all.find("%%EndProlog\n%%Trailer\n%%Pages: 0\n%%EOF\n"), std::string::npos);
}

TEST_F(PswDevice, EpsHasNoPageSizeNoPagesAtendAndNoEof) {
    open(kq_epswrite_device);
    // The square spans 720 to 792 pixels, or 72 to 79.2 points. The box is written in whole points
    // and must cover the marks, so its upper corner is rounded up to 80.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 720, 720, 72, 72, 0), 0);
    testing::psdsc_report r;
    const std::string all = finish(&r);   // closing with the page open ends it
    EXPECT_TRUE(r.eps);
    EXPECT_EQ(all.rfind("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 72 72 80 80\n", 0), 0u) << all.substr(0, 200);
    EXPECT_EQ(all.find("%%Pages: (atend)"), std::string::npos);
    EXPECT_EQ(all.find("%%PageBoundingBox"), std::string::npos);
    // The newline makes this match a call in the page setup and not the definition in the prolog.
    EXPECT_EQ(all.find("setpagesize\n"), std::string::npos);
    EXPECT_EQ(all.find("%%EOF"), std::string::npos);
    EXPECT_NE(all.find("KQ_epswrite_2_0_1001"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 21), "%%Trailer\n%%Pages: 1\n");
}

TEST_F(PswDevice, PageSizesAreNamedWithin5Points) {
    const struct {
        int w, h;
        const char* name;
    } sizes[] = {{612, 792, "/letter"}, {600, 800, "null"}, {617, 797, "/letter"},
                 {618, 792, "null"},    {595, 842, "/a4"},  {1224, 792, "/ledger"},
                 {792, 1224, "/11x17"}, {842, 1191, "/a3"}, {612, 1008, "/legal"},
                 {501, 709, "/b5"}};
    // Both sides must be near enough: 617 by 797 is off by exactly 5 and still letter, 618 is off
    // by 6 and has no name. Orientation counts too, as 1224 by 792 and its turned form have
    // different names.
    for (const auto& s : sizes) EXPECT_STREQ(psw_page_size_name(s.w, s.h), s.name) << s.w << "x" << s.h;
    make();
    // The size is changed in pixels on the record before opening. At the unchanged 720 dots per
    // inch it gives 600 by 800 points.
    dev->width = 6000;
    dev->height = 8000;
    ASSERT_GE(kq_opendevice(dev), 0);
    kdev_vector_stream(dev);
    EXPECT_NE(take().find("%%PageBoundingBox: 0 0 600 800\n%%BeginPageSetup\nKQ_pswrite_2_0_1001 begin\n600 800 null setpagesize\n"),
              std::string::npos);
}

TEST_F(PswDevice, OneFilePerPageEachWithOnePageAndALastEmptyFile) {
    const std::string base = ::testing::TempDir() + "pswrite_test_" + std::to_string(::getpid()) + "_pp";
    for (int i = 1; i <= 3; ++i) files.push_back(base + std::to_string(i) + ".ps");
    make(kq_pswrite_device, base + "%d.ps");
    ASSERT_GE(kq_opendevice(dev), 0);
    for (int page = 0; page < 2; ++page) {
        // The second page is marked twice as wide as the first. The boxes 10 and 20 points wide
        // that are expected below show that each file has the box of its own page and not one
        // gathered over the job.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 100 * (page + 1), 100, 0), 0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    }
    ASSERT_EQ(close(), 0);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const std::string all = psw_read_file(base + std::to_string(i) + ".ps");
        const testing::psdsc_report r = testing::psdsc_check(all);
        EXPECT_TRUE(r.problems.empty()) << psw_problems(r);
        if (i < 3) {
            EXPECT_EQ(r.pages, 1);
            EXPECT_EQ((std::vector<long>{1}), r.ordinals);
            // The first number is the page's label and goes on counting through the job, while the
            // second is its place in its own file and stays 1.
            EXPECT_NE(all.find("%%Page: " + std::to_string(i) + " 1\n"), std::string::npos);
            EXPECT_NE(all.find("%%BoundingBox: 0 0 " + std::to_string(10 * i) + " 10\n"), std::string::npos);
        } else {
            // Opened after the last page, finished at close with no page.
            EXPECT_EQ(r.pages, 0);
            EXPECT_EQ(r.trailer_pages, 0);
        }
    }
}

TEST_F(PswDevice, TheErasingFillOfALaterPageIsHeldBack) {
    open();
    // Gets an empty first page out of the way, because the holding back is tested on later pages.
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // Page 2: a fill before anything else is held; a page with nothing else
    // drawn has no fill.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 6120, 7920, 0x00ff00), 0);
    // A held fill must not count as a mark, or page 2 would be treated as drawn on.
    EXPECT_EQ(dev->page_marked, 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // Page 3: held, then drawn ahead of the next mark.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 6120, 7920, 0x00ff00), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 5, 5, 10, 10, 0), 0);
    testing::psdsc_report r;
    finish(&r);
    ASSERT_EQ(r.pages, 3);
    EXPECT_EQ(r.page_bodies[1].find("rf"), std::string::npos) << r.page_bodies[1];
    // The held fill has to come out first and in its own colour, with the small square on top; in
    // the other order it would cover the square. The index is 2 because the bodies are counted
    // from 0.
    EXPECT_EQ(r.page_bodies[2].rfind("255 0 r5\n0 0 6120 7920 rf\nK\n5 5 10 10 rf\n", 0), 0u)
        << r.page_bodies[2];
}

TEST_F(PswDevice, OutputErrorsAreReported) {
    make(kq_pswrite_device, "/nonexistent-directory/x.ps");
    EXPECT_LT(kq_opendevice(dev), 0);
    // The device was never opened but still has to be released; what closing returns is of no
    // interest here.
    close();
    // /dev/full opens normally but fails every write for lack of space. Not every system has it,
    // and there this half of the test is left out.
    if (std::FILE* f = std::fopen("/dev/full", "wb")) {
        std::fclose(f);
        make(kq_pswrite_device, "/dev/full");
        ASSERT_GE(kq_opendevice(dev), 0);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
        // The error must be reported again at the close, so that a caller who looks only at the
        // last result still learns that the file is not complete.
        EXPECT_EQ(close(), kq_error_ioerror);
    }
}

TEST_F(PswDevice, DrawingWithoutAnOutputFailsInsteadOfWritingNowhere) {
    open();
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // As when the next file of one file per page cannot be opened.
    ASSERT_EQ(kdev_vector_close_file(dev), 0);
    // The output is already closed, so the next drawing call has to open this name and cannot.
    // Each call below must pass that failure on, and the stream must still be null afterwards.
    std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "/nonexistent-directory/x.ps");
    env.clear_output();
    const std::uint8_t bits[1] = {0xff};
    EXPECT_LT(dev->procs.copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 0, 0, 8, 1, 0, kx_no_color_index), 0);
    const kx_device_color black = psw_pure(0);
    EXPECT_LT(dev->procs.fill_mask(dev, bits, 0, 1, 3, 0, 0, 8, 1, &black, 1, 252, nullptr), 0);
    EXPECT_LT(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(dev->output_stream, nullptr);
    env.clear_output();
    close();
}

TEST_F(PswDevice, CreationDateIsLocalTimeOfTheClock) {
    const char* old = std::getenv("TZ");
    // Copied before the variable is changed, because setenv may overwrite the text that getenv
    // returned. After this `old` serves only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone before the date is formatted.
    tzset();
    char buf[64];
    psw_format_creation_date(buf, psw_test_clock());
    // EXPECT and not ASSERT: the test has to go on to restore the zone, or later tests in this
    // process would run with it changed.
    EXPECT_STREQ(buf, "2026/03/01 12:00:00");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace corvane
