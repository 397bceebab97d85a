// Tests of the LaserJet and DeskJet drivers: whole output files compared
// byte for byte with the PCL they must hold (job and page set-up, blank-row
// skipping, the choice between modes 2 and 3, copies, the job end), the
// paper-source parameters, and failures (a row that cannot be read, a full
// disk).  Pages are small: 64 pixels wide, with the bottom margin's rows
// under the printed rows.
#include "base/devices/pcl/hp_jet.h"

#include <gtest/gtest.h>

#include <cstdint>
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

using hpjet_rows = std::vector<std::string>;   // 8 bytes a row, 1 = black

// Prints small bitmaps through the PCL drivers and checks the bytes that come out. A test runs in
// a fixed order: open_jet makes and whitens a device, draw inks rows, output_page writes a page,
// and output() hands back the whole job, its closing sequence included. The device, dev, is shared
// by the helpers and replaced by each open_jet, so one test can go through several models or
// parameter sets without settings carrying over. The expected strings are built from the two
// set-up constants plus raster commands written out by hand.
class HpJet : public testing::file_device_fixture {
protected:
    // A device of 64 x `height` pixels at `dpi`, opened.
    void open_jet(const kx_device& proto, float dpi, int height, const char* file = "x.prn") {
        make(proto, path(file));
        ASSERT_EQ(put_size(64, height, dpi), 0);
        // A failed ASSERT leaves only this helper, not the test that called it, so the first
        // failure reported is the one to look at; those after it may just follow from a device
        // that never opened.
        ASSERT_EQ(kq_opendevice(dev), 1);
        // A new page is white only once the interpreter erases it.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
    }
    // Draws the rows from the top of the page.
    void draw(const hpjet_rows& rows) {
        // A row that is not exactly 8 bytes long draws nothing and stays white, which is how ""
        // stands for a blank row. The high bit is the leftmost pixel: 0x81 inks x = 0 and x = 7 of
        // its byte.
        for (std::size_t y = 0; y < rows.size(); ++y)
            for (int x = 0; rows[y].size() == 8 && x < 64; ++x)
                if (static_cast<std::uint8_t>(rows[y][static_cast<std::size_t>(x / 8)]) & (0x80 >> (x % 8))) {
                    ASSERT_EQ(dev->procs.fill_rectangle(dev, x, static_cast<int>(y), 1, 1, 1), 0);
                }
    }
    // Reads "x.prn", the default file name of open_jet. A test that opens another name has to call
    // finish with that path itself.
    std::string output() { return finish(path("x.prn")); }
};

// Takes ints so that values above 0x7f, such as 249, can be listed without a narrowing error where
// char is signed. A zero byte is kept too, which a plain C string would end at.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int v : bytes) s += static_cast<char>(v);
    return s;
}

// The length is compared first because the sizes are unsigned: with s shorter than end, the
// subtraction would wrap to a huge position and compare would throw.
bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The search resumes one character after each hit, so overlapping matches would be counted as
// well.
int count_of(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Holds for the first page of a job with one copy and no paper source. Tests that change the
// copies or the source cannot compare with it whole, since "\033&l1X" and the place before it then
// differ.
const std::string ljet4_setup =
    "\033E\033&l80A"                                   // job: reset, paper
    "\033&l80A\033&l0o0l0E"                            // page: paper again, portrait
    "\033&l-180u36Z\033*r0F\033&u600D"                 // the model's string
    "\033&l1X\033*rB\033*p0x0Y\033*t600R";

const std::string djet500_setup =
    "\033E\033&l80A\033&l80A\033&l0o0l0E\033&k1W\033&l1X\033*rB\033*p0x0Y"
    "\033&k1W\033&l1X"                                 // again after the reset of "\033*rB"
    "\033*t300R";

TEST_F(HpJet, WhitePageIsTheSetUpAndTheEndOnly) {
    open_jet(kq_ljet4_device, 600, 120);
    // 0.167 inch at 600 dpi is about 100 of the 120 rows, which leaves rows 0 to 19 to print. Ink
    // drawn lower would not show up in the output.
    EXPECT_EQ(kdev_prn_print_scan_lines(dev), 20);   // 0.167 inch of bottom margin
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // Without ink the raster is not even started: no "\033*r1A" stands between the set-up and the
    // page end.
    EXPECT_EQ(output(), ljet4_setup + "\033*rB\f" + "\033E");
}

TEST_F(HpJet, Ljet4ChoosesTheShorterModeAndRepeatsRowsForNothing) {
    open_jet(kq_ljet4_device, 600, 120);
    const std::string a = b({0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81});
    std::string a2 = a;
    a2[3] = 0x7e;
    // Row by row: the first needs 9 bytes in either mode. The second takes 2 in mode 3 (0x03 is
    // one byte at offset 3) plus 5 for the switch "\033*b3M", still under 9. The third equals its
    // seed and needs none. The last is one run, 249 = 257 - 8, so 2 bytes and a 5-byte switch beat
    // the 9 of mode 3.
    draw({a, a2, a2, std::string(8, '\xff')});
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(output(),
              ljet4_setup + "\033*r1A" +
                  "\033*b2M\033*b9W" + b({7}) + a +           // a tie goes to mode 2
                  "\033*b3M\033*b2W" + b({0x03, 0x7e}) +       // one byte changed
                  "\033*b0W" +                                 // the same row again
                  "\033*b2M\033*b2W" + b({249, 0xff}) +         // a run: mode 2 again
                  "\033*rB\f\033E");
}

TEST_F(HpJet, Djet500SkipsBlankRowsByTheCurrentMode) {
    const std::string ink(8, '\xff');
    const std::string a = b({0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81});
    std::string a2 = a;
    a2[3] = 0x7e;
    // In mode 2: the seed is cleared with "\033*b1Y" (one row) and the
    // other two rows are empty transfers.
    open_jet(kq_djet500_device, 300, 170);
    draw({ink, "", "", "", ink});
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(output(), djet500_setup + "\033*r1A\033*b2M\033*b2W" + b({249, 0xff}) +
                            "\033*b1Y\033*bW\033*bW" + "\033*b2W" + b({249, 0xff}) +
                            "\033*rB\f\033E");
    // In mode 3: one skip of 3 rows; the row after it is sent whole against
    // a cleared seed although it equals the row before the gap.
    open_jet(kq_djet500_device, 300, 170);
    // The skip clears the seed, so a2 is a full change: 0xe0 means 8 bytes replaced at offset 0, 9
    // bytes in all. Mode 2 would need 9 as well and a switch on top, so the writer stays in mode
    // 3.
    draw({a, a2, "", "", "", a2});
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(output(), djet500_setup + "\033*r1A\033*b2M\033*b9W" + b({7}) + a +
                            "\033*b3M\033*b2W" + b({0x03, 0x7e}) + "\033*b3Y" + "\033*b9W" +
                            b({0xe0}) + a2 + "\033*rB\f\033E");
}

TEST_F(HpJet, BlankRowsAtTheTopAndLongGapsAreSkipped) {
    const std::string ink(8, '\xff');
    open_jet(kq_ljet4_device, 600, 120);
    // The 3 rows at the top are skipped by moving the cursor before the raster starts, the 8 rows
    // between the inked ones by a raster skip inside it, hence the two different commands.
    draw({"", "", "", ink, "", "", "", "", "", "", "", "", ink});
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(output(), ljet4_setup + "\033*p+3Y\033*r1A\033*b2M\033*b2W" + b({249, 0xff}) +
                            "\033*b8Y\033*b2W" + b({249, 0xff}) + "\033*rB\f\033E");
}

TEST_F(HpJet, CopiesByThePrinterOrPageByPage) {
    open_jet(kq_ljet4_device, 600, 120);
    ASSERT_EQ(dev->procs.output_page(dev, 3, 1), 0);
    std::string out = output();
    EXPECT_EQ(count_of(out, "\033&l3X"), 1);
    // The copy count is the only "X" in this job, so a second count command with any number would
    // be caught.
    EXPECT_EQ(count_of(out, "X"), 1);
    EXPECT_EQ(count_of(out, "\033*rB\f"), 1);

    open_jet(kq_djet500_device, 300, 170);
    ASSERT_EQ(dev->procs.output_page(dev, 3, 1), 0);
    EXPECT_EQ(dev->PageCount, 3);
    out = output();
    // Here the driver writes the page three times. The form feed is part of the pattern because
    // the set-up also holds a "\033*rB", which must not be counted.
    EXPECT_EQ(count_of(out, "\033*rB\f"), 3);
    EXPECT_EQ(count_of(out, "\033&l1X"), 6);   // twice a page: before and after the reset
    EXPECT_EQ(count_of(out, "\033&l3X"), 0);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(djet500_setup, 0), 0u);
    EXPECT_TRUE(ends_with(out, "\033*rB\f\033E"));
}

TEST_F(HpJet, PaperSourceEndsTheModelString) {
    struct source_case {
        const char* what;
        int manual;          // -1: not given
        int position;        // -2: not given, -3: null
        const char* suffix;
    };
    const source_case cases[] = {
        {"manual feed", 1, -2, "\033&l2H"},
        {"manual feed wins", 1, 3, "\033&l2H"},
        {"tray 3", 0, 3, "\033&l3H"},
        {"tray 3 alone", -1, 3, "\033&l3H"},
        {"no tray", -1, -1, ""},
        {"a null tray", -1, -3, ""},
        {"nothing", -1, -2, ""},
    };
    for (const source_case& c : cases) {
        open_jet(kq_ljet4_device, 600, 120);
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const bool manual = c.manual == 1;
        if (c.manual >= 0) param_write_bool(&l, "ManualFeed", &manual);
        // -1 is really put, as a tray value that chooses no source; only -2 and -3 keep the
        // integer out of the list.
        if (c.position >= -1) param_write_int(&l, "MediaPosition", &c.position);
        if (c.position == -3) param_write_null(&l, "MediaPosition");
        kq_c_param_list_read(&l);
        EXPECT_EQ(dev->procs.put_params(dev, &l), 0) << c.what;
        kq_c_param_list_release(&l);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const std::string out = output();
        // The text searched for runs from the end of the model string to the copies command, so a
        // source command in the wrong place or one too many breaks the match.
        EXPECT_NE(out.find(std::string("\033&u600D") + c.suffix + "\033&l1X"), std::string::npos)
            << c.what;
    }
}

TEST_F(HpJet, ParametersAreReportedAndKeptWhenAPutFails) {
    open_jet(kq_ljet4_device, 600, 120);
    auto* hp = static_cast<hpjet_printer*>(dev);
    {
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const bool t = true;
        const int pos = 4;
        param_write_bool(&l, "ManualFeed", &t);
        param_write_int(&l, "MediaPosition", &pos);
        param_write_bool(&l, "Tumble", &t);
        kq_c_param_list_read(&l);
        EXPECT_EQ(dev->procs.put_params(dev, &l), 0);
        kq_c_param_list_release(&l);
    }
    EXPECT_TRUE(hp->ManualFeed && hp->ManualFeed_set && hp->Tumble && hp->MediaPosition_set);
    EXPECT_EQ(hp->MediaPosition, 4);
    {
        kq_c_param_list out;
        kq_c_param_list_write(&out, env.mem());
        ASSERT_EQ(dev->procs.get_params(dev, &out), 0);
        kq_c_param_list_read(&out);
        bool manual = false, tumble = false;
        int pos = 0;
        EXPECT_EQ(param_read_bool(&out, "ManualFeed", &manual), 0);
        EXPECT_EQ(param_read_int(&out, "MediaPosition", &pos), 0);
        EXPECT_EQ(param_read_bool(&out, "Tumble", &tumble), 0);
        EXPECT_TRUE(manual && tumble);
        EXPECT_EQ(pos, 4);
        kq_c_param_list_release(&out);
    }
    // A key of the printer base that fails, or one of ours of the wrong
    // type: nothing of ours changes.
    for (int variant = 0; variant < 2; ++variant) {
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const bool f = false;
        // Both values differ from those put before (false against true, 7 against 4), so a put
        // that stored them before finding the bad key would show.
        const int pos = 7;
        param_write_bool(&l, "ManualFeed", &f);
        param_write_int(&l, "MediaPosition", &pos);
        if (variant == 0) {
            const std::int64_t bad = -1;
            param_write_long(&l, "MaxBitmap", &bad);
        } else {
            param_write_int(&l, "Tumble", &pos);
        }
        kq_c_param_list_read(&l);
        EXPECT_LT(dev->procs.put_params(dev, &l), 0) << variant;
        kq_c_param_list_release(&l);
        EXPECT_TRUE(hp->ManualFeed && hp->Tumble) << variant;
        EXPECT_EQ(hp->MediaPosition, 4) << variant;
    }
    // Tumble not given is false.
    EXPECT_EQ(plist(env.mem()).i("MediaPosition", 1).put(dev), 0);
    // It was true until this put, so a caller that wants it kept has to give Tumble again each
    // time.
    EXPECT_FALSE(hp->Tumble);
}

TEST_F(HpJet, JobEndsOnlyAfterAPage) {
    open_jet(kq_ljet4_device, 600, 120);
    EXPECT_EQ(output(), "");
    // The PJL model ends its job whatever was printed.
    open_jet(kq_ljet4pjl_device, 600, 120);
    EXPECT_EQ(output(), "\033%-12345X");
    open_jet(kq_ljet4pjl_device, 600, 120);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string out = output();
    EXPECT_EQ(out.rfind("\033%-12345X@PJL\r\n@PJL ENTER LANGUAGE = PCL\r\n\033E\033&l80A\033&l80A", 0), 0u);
    // The exit string follows the form feed directly: this model ends its job with it in place of
    // "\033E".
    EXPECT_TRUE(ends_with(out, "\033*rB\f\033%-12345X"));
}

TEST_F(HpJet, DuplexModelsTurnEveryOtherPage) {
    for (const bool tumble : {false, true}) {
        open_jet(kq_ljet4d_device, 600, 120);
        EXPECT_TRUE(dev->Duplex);
        EXPECT_EQ(dev->Duplex_set, 0);
        if (tumble) {
            kq_c_param_list l;
            kq_c_param_list_write(&l, env.mem());
            const bool t = true;
            param_write_bool(&l, "Tumble", &t);
            kq_c_param_list_read(&l);
            EXPECT_EQ(dev->procs.put_params(dev, &l), 0);
            kq_c_param_list_release(&l);
        }
        // Two pages are needed, as the first is a front side and only the second uses the
        // back-side string.
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const std::string out = output();
        EXPECT_EQ(out.rfind(std::string("\033E\033&l80A") + (tumble ? "\033&l2S" : "\033&l1S") +
                                "\033&l80A\033&l0o0l0E\033&l-180u36Z\033*r0F\033&u600D\033&l1X",
                            0),
                  0u);
        // The back side: its own string only.
        EXPECT_NE(out.find("\033*rB\f\033&l180u36Z\033*r0F\033&u600D\033&l1X"), std::string::npos);
        EXPECT_TRUE(ends_with(out, "\033*rB\f\033&l0H\033E"));
    }
}

TEST_F(HpJet, Oce9050WrapsThePageInAPlot) {
    open_jet(kq_oce9050_device, 400, 8);
    EXPECT_EQ(kdev_prn_print_scan_lines(dev), 8);   // no margins
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string out = output();
    EXPECT_EQ(out.rfind("\033%1BBPIN;\033%1A\033E\033&l80A\033&l80A\033&l0o0l0E\033*b0M\033&l1X", 0), 0u);
    // Of the two resets at the end, the first closes the plot and the second closes the job.
    EXPECT_TRUE(ends_with(out, "\033*rB\f\033%1BPUSP0PG;\033E\033E"));
}

TEST_F(HpJet, DeskJetMarginsFollowThePaper) {
    open_jet(kq_djet500_device, 300, 170);
    EXPECT_FLOAT_EQ(dev->HWMargins[0], 0.2f * 72);
    EXPECT_FLOAT_EQ(dev->HWMargins[3], 0.05f * 72);
    // HWMargins are in points and Margins in dots with the sign turned: 0.2 inch gives 14.4 points
    // and -60 dots at 300 dpi. Margins[1] goes with HWMargins[3]: 0.05 inch is 15 dots.
    EXPECT_FLOAT_EQ(dev->Margins[0], -60);
    EXPECT_FLOAT_EQ(dev->Margins[1], -15);
    make(kq_djet500_device, path("a4.prn"));
    // 2480 x 3508 dots at 300 dpi is A4, for which the left margin is 0.125 inch instead of 0.2.
    ASSERT_EQ(put_size(2480, 3508, 300), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_FLOAT_EQ(dev->HWMargins[1], 0.5f * 72);
    EXPECT_FLOAT_EQ(dev->Margins[0], -0.125f * 300);
    open_jet(kq_ljet4_device, 600, 120);
    EXPECT_FLOAT_EQ(dev->HWMargins[2], 0.167f * 72);
    // The LaserJet has hardware margins too, but its origin is not moved by them.
    EXPECT_FLOAT_EQ(dev->Margins[0], 0);
}

// ---- Failures -------------------------------------------------------------------------------

dev_proc_get_bits hpjet_saved_get_bits = nullptr;

// Lets rows 0 and 1 through and fails from row 2 on. The real procedure sits in a global because
// get_bits is a plain function pointer that cannot carry state.
int hpjet_get_bits_failing_at_2(kx_device* d, int y, std::uint8_t* data, std::uint8_t** actual) {
    if (y >= 2) return kq_error_ioerror;
    return hpjet_saved_get_bits(d, y, data, actual);
}

TEST_F(HpJet, AFailingRowEndsThePageAndIsReturned) {
    const std::string ink(8, '\xff');
    open_jet(kq_ljet4_device, 600, 120);
    draw({ink, ink, ink});
    hpjet_saved_get_bits = dev->procs.get_bits;
    dev->procs.get_bits = hpjet_get_bits_failing_at_2;
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
    EXPECT_EQ(dev->PageCount, 0);
    // The second row equals the first, yet stays in mode 2: its 2 bytes are cheaper than the
    // 5-byte switch to mode 3. The page is still closed and ejected, but no "\033E" follows since
    // PageCount is 0.
    EXPECT_EQ(output(), ljet4_setup + "\033*r1A\033*b2M\033*b2W" + b({249, 0xff}) + "\033*b2W" +
                            b({249, 0xff}) + "\033*rB\f");
    // The plot is not ended after a failed page.
    open_jet(kq_oce9050_device, 400, 8);
    hpjet_saved_get_bits = dev->procs.get_bits;
    dev->procs.get_bits = hpjet_get_bits_failing_at_2;
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
    const std::string out = output();
    EXPECT_TRUE(ends_with(out, "\033*rB\f\033%1B"));
}

TEST_F(HpJet, AFullDiskIsAnError) {
    // On Linux every write to /dev/full fails for lack of space. A page this short can sit in the
    // stdio buffer, so the error may surface only at a flush, and output_page itself has to report
    // it. The pixels do not matter here, so the page is not whitened.
    make(kq_ljet4_device, "/dev/full");
    ASSERT_EQ(put_size(64, 120, 600), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
}

}  // namespace
}  // namespace corvane
