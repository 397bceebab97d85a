// Status readback: the responses of the inquiry, echo and memory commands,
// the listings of fonts, macros, patterns and symbol sets, the buffer's
// appending, compaction, overflow and fallback, and the responses reaching
// the error stream when the driver reports an error.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/stream/stream.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_status.h"
#include "pcl/testing/pcl_instance_fixture.h"

namespace corvane::testing {
namespace {

// Counts matches that do not overlap, since the search resumes just past the one it found. `what`
// must not be empty: its length is the step, so a length of zero would find the same place for
// ever.
int count_of(const std::string& s, const std::string& what)
{
    int n = 0;
    for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size())
        ++n;
    return n;
}

// Lets a test list fonts with chosen storage, technology and header without downloading them
// through a job. The parameters set here come back as the escape sequence in the SELECT line, so
// changing one changes the expected strings in the extended listing test.
class pcl_status_test : public pcl_instance_fixture {
protected:
    // A font record put straight into a font dictionary under the 2-byte id.
    pl_font_t* add_font(pl_dict_t* dict, unsigned id, int storage, int technology, bool proportional,
                        std::uint32_t header_size)
    {
        pl_font_t* f = pl_alloc_font(env.mem(), "test font");
        EXPECT_NE(f, nullptr);
        f->memory = env.mem();
        f->storage = storage;
        f->scaling_technology = technology;
        f->font_type = 1;   // bound to its symbol set
        // The number times 32 plus the letter's offset from '@': 8 * 32 + 85 - 64 = 277, which the
        // listings print as `8U`.
        f->params.symbol_set = 8 * 32 + 'U' - 64;
        f->params.proportional_spacing = proportional;
        // Pitch is passed in hundredths of a character per inch, so 1000 reads back as `10h`.
        pl_fp_set_pitch_per_inch_x100(&f->params, 1000);
        // Height is kept in quarter points: 50 / 4 = 12.5, shown as `12.5v` for the bitmap font.
        f->params.height_4ths = 50;
        f->params.style = 0;
        f->params.stroke_weight = 0;
        f->params.typeface_family = 4148;
        if (header_size) {
            f->header = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), header_size, "test header"));
            f->header_size = header_size;
            std::memset(f->header, 'x', header_size);
            // The name occupies the 16 bytes from offset 48, so it fits only in a header of at
            // least 64 bytes. A 40-byte header stays all 'x', and its listing has no NAME line.
            if (header_size >= 64)
                std::memcpy(f->header + 48, "Test Sans Bold  ", 16);
        }
        // The id goes high byte first: 300 is 0x012C, giving the key {0x01, 0x2C}. The listing
        // turns the key back into the number in `(300X` and in DEFID.
        const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        EXPECT_EQ(pl_dict_put(dict, key, 2, f), 0);
        return f;
    }
};

TEST_F(pcl_status_test, ResponsesToSimpleInquiries)
{
    struct Case {
        const char* job;
        const char* response;
    };
    // Lower-case letters chain parameters within one sequence: `*s4t3u1I` sets location type 4 and
    // unit 3, then inquires about entity 1. ERROR=NONE answers a valid location that holds nothing
    // to list, while a bad type or unit gives INVALID LOCATION. An unknown entity such as 5 gets
    // no response at all.
    const Case cases[] = {
        {"\033*s1X", "PCL\r\nECHO 1\r\n\f"},
        {"\033*s-7X", "PCL\r\nECHO -7\r\n\f"},
        {"\033*s5I", ""},
        {"\033*s0I", "PCL\r\nINFO FONTS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s4t3u1I", "PCL\r\nINFO MACROS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s2t0u1I", "PCL\r\nINFO MACROS\r\nERROR=NONE\r\n\f"},
        {"\033*s3t1u3I", "PCL\r\nINFO SYMBOLSETS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s5t9u2I", "PCL\r\nINFO PATTERNS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s6t9u0I", "PCL\r\nINFO FONTS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s7t0u4I", "PCL\r\nINFO FONTS EXTENDED\r\nERROR=INVALID ENTITY\r\n\f"},
        {"\033*s6t8u0I", "PCL\r\nINFO FONTS\r\nERROR=NONE\r\n\f"},
        {"\033*s1t0u1I", "PCL\r\nINFO MACROS\r\nERROR=NONE\r\n\f"},
        {"\033*s2t0u2I", "PCL\r\nINFO PATTERNS\r\nERROR=NONE\r\n\f"},
        {"\033*s4t0u3I", "PCL\r\nINFO SYMBOLSETS\r\nERROR=NONE\r\n\f"},
        // A printer reset forgets the location.
        {"\033*s2t\033E\033*s1I", "PCL\r\nINFO MACROS\r\nERROR=INVALID LOCATION\r\n\f"},
        {"\033*s3M", "PCL\r\nINFO MEMORY\r\nERROR=INVALID UNIT\r\n\f"},
    };
    // The reset before each job clears the location set by the previous case, so the order of the
    // cases does not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        EXPECT_EQ(answer(std::string("\033E") + c.job), c.response);
    }
}

TEST_F(pcl_status_test, FreeMemoryReportsTotalAndAQuarterOfIt)
{
    const std::string r = answer("\033*s1M");
    long total = -1, largest = -1;
    // Whitespace in a scanf format matches any run of whitespace, and the result is already 2 once
    // both numbers are read. The closing form feed therefore needs its own check below.
    ASSERT_EQ(std::sscanf(r.c_str(), "PCL\r\nINFO MEMORY\r\nTOTAL=%ld\r\nLARGEST=%ld\r\n\f", &total, &largest), 2) << r;
    kq_memory_status_t st{};
    kq_memory_status(env.mem(), &st);
    EXPECT_GT(total, 0);
    EXPECT_LE(total, st.allocated);
    EXPECT_EQ(largest, total >> 2);
    EXPECT_EQ(r.back(), '\f');
}

TEST_F(pcl_status_test, ResponsesAppendAndAPartialReadMovesTheRestToTheFront)
{
    // Each echo response is 14 bytes: 5 for the `PCL` line, 8 for the `ECHO` line and 1 for the
    // form feed. Reading 5 bytes stops after the first line, leaving 23 unread for the next
    // response to move.
    ASSERT_GE(run("\033*s1X\033*s2X"), 0);
    std::uint8_t head[5];
    ASSERT_EQ(pcl_status_read(head, 5, pcs), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 5), "PCL\r\n");
    ASSERT_GE(run("\033*s3X"), 0);
    EXPECT_EQ(pcs->status_read_pos, 0u) << "the unread rest was moved to the front";
    EXPECT_EQ(drain(7), "ECHO 1\r\n\fPCL\r\nECHO 2\r\n\fPCL\r\nECHO 3\r\n\f");
    EXPECT_EQ(pcs->status_buffer, nullptr) << "freed once everything was read";
    EXPECT_EQ(drain(), "");
}

TEST_F(pcl_status_test, ResponseWrittenInsideACalledMacroSurvivesTheRestore)
{
    // The echo inside the definition is stored, not answered. The two responses come from calling
    // the macro (3) and executing it (2), and the first must outlast the restore of the state
    // after the call.
    EXPECT_EQ(answer("\033E\033&f1Y\033&f0X\033*s9X\033&f1X\033&f3X\033&f1y2X"),
              "PCL\r\nECHO 9\r\n\fPCL\r\nECHO 9\r\n\f");
}

TEST_F(pcl_status_test, MacroListingByStorage)
{
    // Macros 5 (temporary) and 300 (made permanent), newest first.
    const std::string defs = "\033E\033&f5y0X\033*s1X\033&f1X\033&f300y0Xab\033&f1X\033&f10X";
    // Type 4 lists downloaded macros; unit 0 takes both kinds, 1 the temporary and 2 the permanent
    // ones. The later inquiries send no reset, which would delete temporary macro 5 before it
    // could be listed.
    EXPECT_EQ(answer(defs + "\033*s4t0u1I"), "PCL\r\nINFO MACROS\r\nIDLIST=\"300,5\"\r\n\f");
    EXPECT_EQ(answer("\033*s4t2u1I"), "PCL\r\nINFO MACROS\r\nIDLIST=\"300\"\r\n\f");
    EXPECT_EQ(answer("\033*s4t1u1I"), "PCL\r\nINFO MACROS\r\nIDLIST=\"5\"\r\n\f");
    EXPECT_EQ(answer("\033*s3t0u1I"), "PCL\r\nINFO MACROS\r\nERROR=NONE\r\n\f");
}

TEST_F(pcl_status_test, PatternListing)
{
    // An 8 x 8 one-bit pattern with id 7, then selected as the current one.
    std::string pat = "\033E\033*c7G\033*c16W";
    // One bit per pixel, then height 8 and width 8 as big-endian 16-bit values. With 8 rows of one
    // byte the data is 8 + 8 = 16 bytes, the count announced by `*c16W`.
    const char header[8] = {0, 0, 1, 0, 0, 8, 0, 8};
    // The length is passed explicitly because the header starts with a zero byte, at which a C
    // string append would stop.
    pat.append(header, 8);
    pat.append(8, '\x55');
    EXPECT_EQ(answer(pat + "\033*s2t0u2I"), "PCL\r\nINFO PATTERNS\r\nIDLIST=\"7\"\r\n\f");
    EXPECT_EQ(answer("\033*s1t0u2I"), "PCL\r\nINFO PATTERNS\r\nERROR=NONE\r\n\f") << "not the current pattern";
    // Pattern type 4 makes the user pattern with the current id the selected one. A listing of the
    // current item (type 1) then also tells where it is stored: LOCTYPE and LOCUNIT.
    EXPECT_EQ(answer("\033*v4T\033*s1t0u2I"),
              "PCL\r\nINFO PATTERNS\r\nIDLIST=\"7\"\r\nLOCTYPE=1\r\nLOCUNIT=0\r\n\f");
}

TEST_F(pcl_status_test, SymbolSetsOfTheResidentFonts)
{
    const std::string r = answer("\033*s3t0u3I");
    ASSERT_EQ(r.rfind("PCL\r\nINFO SYMBOLSETS\r\nIDLIST=\"", 0), 0u) << r;
    EXPECT_NE(r.find("19U"), std::string::npos) << r;
    EXPECT_NE(r.find("8U"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 4), "\"\r\n\f");
    // Three line ends are the `PCL`, `INFO` and `IDLIST` lines, so the ids all stand in a single
    // list.
    EXPECT_EQ(count_of(r, "\r\n"), 3);
}

TEST_F(pcl_status_test, AddingSymbolSetIdsKeepsTheSmallestFirst)
{
    std::uint16_t list[8] = {};
    int n = 0;
    // The list grows as 300; 300,500; unchanged; 100,300,500; unchanged; 100,300,500,500. A new
    // smallest id moves the others up, while the final 500 is added although it is already there.
    for (std::uint16_t id : {300, 500, 300, 100, 100, 500})
        n = status_add_symbol_id(list, n, id);
    // Only a repeat of the first entry is dropped.
    ASSERT_EQ(n, 4);
    const std::uint16_t want[] = {100, 300, 500, 500};
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(list[i], want[i]) << i;
}

TEST_F(pcl_status_test, CurrentFontUnderThePrimaryAndSecondarySelection)
{
    std::string r = answer("\033E\033*s1t0u0I");
    ASSERT_NE(pcs->font, nullptr);
    ASSERT_GE(pcs->font->font_type, 10) << "resident fonts are unbound";
    EXPECT_EQ(r, "PCL\r\nINFO FONTS\r\nSELECT=\"<Esc>(s0p__h0s0b4099T\"\r\nLOCTYPE=1\r\nLOCUNIT=0\r\n\f");

    // The secondary request: proportional, 14 points, 8U, shifted out.
    r = answer("\033)8U\033)s1p14v0s3b4148T\016\033*s1t0u0I");
    // Shift out (\016) makes the secondary font current, so the answer uses `)` instead of `(`.
    // Style, weight and typeface are taken from the font that was selected, not from the request,
    // because the match may differ in them.
    const pl_font_t* f = pcs->font;
    ASSERT_NE(f, nullptr);
    char want[200];
    std::snprintf(want, sizeof want, "SELECT=\"<Esc>)8U<Esc>)s1p14v%ds%db%uT\"\r\n", static_cast<int>(f->params.style),
                  f->params.stroke_weight, f->params.typeface_family);
    EXPECT_EQ(r, std::string("PCL\r\nINFO FONTS\r\n") + want + "LOCTYPE=1\r\nLOCUNIT=0\r\n\f");
    // A fixed-pitch secondary request gives its pitch.
    r = answer("\033)s0p12h3T\033*s1t0u0I");
    // No reset came in between, so the secondary font is still shifted in. Only the start is
    // compared, as the rest depends on which resident font matches.
    EXPECT_NE(r.find("<Esc>)s0p12h"), std::string::npos) << r;
}

TEST_F(pcl_status_test, ExtendedListingOfDownloadedAndCartridgeFonts)
{
    add_font(&pcs->soft_fonts, 300, pcl_storage_temporary, plfst_bitmap, false, 64);
    add_font(&pcs->soft_fonts, 301, pcl_storage_permanent, plfst_TrueType, true, 40);   // short header
    add_font(&pcs->cartridge_fonts, 302, 0x20, plfst_TrueType, false, 0);
    // The newest font comes first. The scalable 301 leaves its height open as `__`, the bitmap 300
    // gives real pitch and height, and being temporary it has DEFID=NONE.
    EXPECT_EQ(answer("\033*s4t0u4I"),
              "PCL\r\nINFO FONTS EXTENDED\r\n"
              "SELECT=\"<Esc>(8U<Esc>(s1p__v0s0b4148T<Esc>(301X\"\r\nDEFID=\"S 301\"\r\n"
              "SELECT=\"<Esc>(8U<Esc>(s0p10h12.5v0s0b4148T<Esc>(300X\"\r\nDEFID=NONE\r\n"
              "NAME=\"Test Sans Bold  \"\r\n\f");
    EXPECT_EQ(answer("\033*s4t1u0I"),
              "PCL\r\nINFO FONTS\r\nSELECT=\"<Esc>(8U<Esc>(s0p10h12.5v0s0b4148T<Esc>(300X\"\r\n\f");
    // The storage value 0x20 answers to unit 3 and is labelled `C2`; unit 2 finds nothing below.
    EXPECT_EQ(answer("\033*s5t3u4I"),
              "PCL\r\nINFO FONTS EXTENDED\r\nSELECT=\"<Esc>(8U<Esc>(s0p__h0s0b4148T\"\r\nDEFID=\"C2 302\"\r\n\f");
    EXPECT_EQ(answer("\033*s5t2u4I"), "PCL\r\nINFO FONTS EXTENDED\r\nERROR=NONE\r\n\f");
    // Every resident font is internal.
    const std::string r = answer("\033*s3t0u4I");
    EXPECT_EQ(count_of(r, "SELECT="), 90);
    EXPECT_EQ(count_of(r, "DEFID=\"I "), 90);
    EXPECT_EQ(count_of(r, "NAME="), 0);
}

TEST_F(pcl_status_test, NumbersUseAsFewDecimalsAsTheyNeed)
{
    struct Case {
        double v;
        const char* text;
    };
    // Values are rounded to two decimals before trailing zeros go: 10.004 becomes 10.00 and prints
    // as `10`.
    const Case cases[] = {{12, "12"}, {12.5, "12.5"}, {16.666, "16.67"}, {10.004, "10"}, {0.25, "0.25"}, {7.995, "8"}};
    for (const Case& c : cases) {
        std::uint8_t buf[32] = {};
        stream s;
        swrite_string(&s, buf, sizeof buf);
        status_put_floating(&s, c.v);
        // The stream position gives the number of characters written, so the text needs no
        // terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(stell(&s))), c.text) << c.v;
    }
}

TEST_F(pcl_status_test, OverflowEndsTheResponseWithAnInternalError)
{
    // Echoes fill most of the buffer; the listing of every resident font
    // then runs past its end.
    const std::size_t whole = answer("\033*s3t0u4I").size();
    // Leaves room for about half the listing after the 14-byte echoes. With a listing of 6000
    // bytes, (10000 - 3000) / 14 = 500 echoes take 7000 bytes, and 3000 remain.
    const int echoes = static_cast<int>((pcl_status_buffer_size - whole / 2) / 14);
    std::string fill;
    for (int i = 0; i < echoes; ++i)
        fill += "\033*s1X";
    const std::string r = answer(fill + "\033*s3t0u4I");
    ASSERT_LE(r.size(), pcl_status_buffer_size);
    EXPECT_EQ(count_of(r, "PCL\r\nECHO 1\r\n\f"), echoes) << "earlier responses untouched";
    // The leading line end belongs to the last line kept, which proves that the cut fell between
    // lines.
    const std::string tail = "\r\nERROR=INTERNAL ERROR\r\n\f";
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    EXPECT_GT(r.size(), pcl_status_buffer_size - 40) << "cut at the last line that leaves room";
    const std::size_t listing = r.rfind("INFO FONTS EXTENDED\r\n");
    ASSERT_NE(listing, std::string::npos);
    EXPECT_GT(count_of(r.substr(listing), "SELECT="), 0);
    EXPECT_LT(count_of(r.substr(listing), "SELECT="), 90);
    // A full buffer takes no more: the next response is dropped whole.
    const std::string more = answer(fill + fill + fill);
    EXPECT_LE(more.size(), pcl_status_buffer_size);
    EXPECT_EQ(more.back(), '\f');
}

TEST_F(pcl_status_test, FlushAllPagesEndsAMarkedPageAndHomesTheCursor)
{
    ASSERT_GE(run("\033E"), 0);
    // The home position is taken right after the reset, before the job moves the cursor and fills
    // a 30 by 30 rectangle to mark the page.
    const std::int32_t home_x = pcs->cap_x, home_y = pcs->cap_y;
    ASSERT_GE(run("\033*p300x900Y\033*c30a30b0P\033&r2F"), 0);
    EXPECT_TRUE(pcs->have_page) << "only value 1 flushes";
    ASSERT_GE(run("\033&r1F"), 0);
    EXPECT_FALSE(pcs->have_page);
    EXPECT_EQ(pcs->cap_x, home_x);
    EXPECT_EQ(pcs->cap_y, home_y);
    EXPECT_EQ(answer("\033&r1F"), "") << "no response";
}

// A memory manager that cannot allocate: the responses go to the small
// buffer inside the state.
void* no_bytes(kq_memory_t*, std::uint32_t, const char*) { return nullptr; }

TEST_F(pcl_status_test, WithoutMemoryTheInternalBufferIsUsed)
{
    // A copy, so the fixture's own memory manager keeps working. It is declared before the state
    // that points to it and so outlives it.
    kq_memory_t failing = *env.mem();
    failing.procs.alloc_bytes = no_bytes;
    auto state = std::make_unique<pcl_state_t>();
    pcl_state_t* s = state.get();
    s->memory = &failing;
    pcl_args_t args{};
    args.value.i = 42;
    ASSERT_EQ(pcl_echo(&args, s), 0);
    EXPECT_TRUE(s->status_use_internal);
    // Eleven responses of 15 bytes need 165 bytes, more than the 80 available. At most five whole
    // ones fit, in 75 bytes.
    for (int i = 0; i < 10; ++i)
        pcl_echo(&args, s);
    std::uint8_t out[200];
    const std::uint32_t n = pcl_status_read(out, sizeof out, s);
    const std::string r(reinterpret_cast<char*>(out), n);
    EXPECT_LE(n, pcl_status_internal_size);
    EXPECT_EQ(r.rfind("PCL\r\nECHO 42\r\n\f", 0), 0u);
    EXPECT_EQ(count_of(r, "\f"), static_cast<int>(n / 15)) << "whole responses only: " << r;
    EXPECT_FALSE(s->status_use_internal) << "back to the allocated buffer once read";
    EXPECT_EQ(s->status_write_pos, 0u);
}

// ---- Through the job driver ------------------------------------------------------

int fail(pcl_args_t*, pcl_state_t*) { return -15; }
const pcl_command_definition_t fail_def = {fail, 0x00};
// Registers `ESC & y # F` as a command that always fails with -15, giving the driver tests an
// error at a chosen point in a job.
int fail_register(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_define_class_command('&', 'y', 'F', &fail_def, pst); }
const pcl_init_t fail_module = {fail_register, nullptr, nullptr};

class pcl_status_driver_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        // Must follow the base SetUp, which prepares the driver that the module is added to.
        use_modules_with(&fail_module);
    }
};

TEST_F(pcl_status_driver_test, ResponsesReachTheErrorStreamWhenAnErrorIsReported)
{
    // Both responses are waiting when the command fails. The driver then skips `rest` up to the
    // end-of-job sequence, and the responses follow its warning on the error stream.
    EXPECT_EQ(run_job("\033E\033*s1X\033*s2t0u1I\033&y1Frest\033%-12345X"), pl_main_output_lost);
    EXPECT_EQ(env.err(),
              "Warning interpreter exited with error code -15\nFlushing to end of job\n"
              "PCL\r\nECHO 1\r\n\fPCL\r\nINFO MACROS\r\nERROR=NONE\r\n\f");
}

TEST_F(pcl_status_driver_test, WithoutAnErrorTheResponsesStayUnreported)
{
    EXPECT_EQ(run_job("\033E\033*s1X\033%-12345X"), 0);
    EXPECT_EQ(env.err(), "");
}

}  // namespace
}  // namespace corvane::testing
