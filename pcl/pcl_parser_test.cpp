// The PCL5 parser through the job driver: sequences, values, data, text,
// display functions and buffer cuts at every byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pcl/pcl_gstate.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

using pcl_parser_test = pcl_driver_fixture;

TEST_F(pcl_parser_test, SequencesValuesAndText)
{
    struct Case {
        const char* what;
        std::string job;
        const char* log;
        const char* text;
    };
    const Case cases[] = {
        {"combined sequence", "\033&l1o2a3H", "lO 1; lA 2; lH 3", ""},
        {"spaces are skipped", "\033&l 1 0 O", "lO 10", ""},
        {"digits go on past a semicolon", "\033&k2147;83648H", "kH 32767", ""},
        {"clamped to 32767", "\033&k40000H", "kH 32767", ""},
        {"large value kept", "\033&a40000C", "aC 40000", ""},
        {"sign kept", "\033*p-5X", "pX -5", ""},
        {"sign dropped", "\033&l-5S", "lS 0", ""},
        {"fraction", "\033&l2.25O", "lO 2~2.2500", ""},
        {"sign after the digits", "\033*p5-X", "pX -5", ""},
        {"undefined two-character escape prints its byte", "\033q", "", "q"},
        {"unknown parameterised sequence is dropped", "\033&z5Qab", "", "ab"},
        {"abandoned sequence rescans the byte", "\033&l5\033&l6O", "lO 6", ""},
        {"text runs stop at control codes", "ab\x07" "cd\fef", "page 1", "ab\x07" "cdef"},
        {"bytes above 0x7f use control code 1", "\xe9x", "", "\xe9x"},
        {"data in place", "\033*b3Wxyzq", "data 3 xyz", "q"},
        {"data ending with the input still runs", "\033*b3Wxyz", "data 3 xyz heap", ""},
        {"data of zero bytes", "\033*b0Wq", "data 0 ", "q"},
        {"combined data command", "\033*b2wab1Wcd", "data 2 ab; data 1 c", "d"},
        {"display functions print escapes", "\033Y\033&l1Oab\033Zc",
         "", "{\033}{&}{l}{1}{O}{a}{b}{\033}{Z}c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pcl_log().clear();
        pcl_text_log().clear();
        EXPECT_EQ(run_job(c.job), 0);
        EXPECT_EQ(pcl_log(), c.log);
        EXPECT_EQ(pcl_text_log(), c.text);
    }
}

// While a macro is defined, commands without the macro action are recorded,
// not run; a definition started inside a combined sequence records the rest
// of the sequence under the macro-control group.
TEST_F(pcl_parser_test, MacroRecording)
{
    EXPECT_EQ(run_job("\033&f0Xab\033&l1O\033*b2Wxy\033&f1X\033&l2O"), 0);
    EXPECT_EQ(pcl_log(), "macro [ab\033&l1O\033*b2Wxy\033&f1X; lO 2");
    EXPECT_EQ(pcl_text_log(), "");
    pcl_log().clear();
    EXPECT_EQ(run_job("\033&f0x5Yab\033&f1X"), 0);
    EXPECT_EQ(pcl_log(), "macro [\033&f5Yab\033&f1X");
    // Recording goes on across buffers.
    pcl_log().clear();
    const std::string filler(8190, '.');
    EXPECT_EQ(run_job(filler + "\033&f0Xabcdef\033&f1X"), 0);
    EXPECT_EQ(pcl_log(), "macro [abcdef\033&f1X");
}

// Display mode: CR moves to the next line and prints nothing.
TEST_F(pcl_parser_test, DisplayModeCarriageReturn)
{
    EXPECT_EQ(run_job("\033Ya\rb\033Z"), 0);
    EXPECT_EQ(pcl_text_log(), "{a}{b}{\033}{Z}");
}

// Every job is cut by the driver's 8192-byte buffer at every offset of the
// interesting part: the outcome never depends on where the cut falls.
TEST_F(pcl_parser_test, BufferCutsAnywhereResume)
{
    const std::string body = "\033&l1o2a3H\033*b5Wvwxyz\033q\033*p-5X\033Yk\033Zm\033&a40000C";
    const std::string expected_log = "lO 1; lA 2; lH 3; data 5 vwxyz; pX -5; aC 40000";
    const std::string expected_text = "q{k}{\033}{Z}m";
    for (std::size_t k = 0; k <= body.size(); ++k) {
        SCOPED_TRACE("cut before byte " + std::to_string(k));
        pcl_log().clear();
        pcl_text_log().clear();
        // Filler text places byte k of the body at the start of the second buffer.
        const std::string filler(8192 - k, '.');
        ASSERT_EQ(run_job(filler + body), 0);
        std::string log = pcl_log();
        // Data cut by the buffer end arrives on the heap.
        const std::string heap = " heap";
        if (const auto pos = log.find(heap); pos != std::string::npos)
            log.erase(pos, heap.size());
        EXPECT_EQ(log, expected_log);
        EXPECT_EQ(pcl_text_log(), filler + expected_text);
    }
}

// Data that ends exactly at a buffer's last byte runs at the next call.
TEST_F(pcl_parser_test, DataEndingAtBufferEnd)
{
    const std::string head = "\033*b4W";
    const std::string filler(8192 - head.size() - 4, '.');
    EXPECT_EQ(run_job(filler + head + "abcd" + "\033&l7O"), 0);
    EXPECT_EQ(pcl_log(), "data 4 abcd heap; lO 7");
}

// A two-byte lead at the end of a buffer waits for its second byte.
TEST_F(pcl_parser_test, TwoByteLeadWaitsForItsPartner)
{
    pcl_parser_state_t pst{};
    pcl_state_t pcs;
    pcl_init_state(&pcs, env.mem());
    ASSERT_EQ(pcl_init_command_index(&pst, &pcs), 0);
    pcs.text_parsing_method = &pcl_tpm_31;
    const std::uint8_t part1[] = {'a', 0x81};
    pl_read_window_t w;
    pl_read_window_set(&w, part1, sizeof part1);
    EXPECT_EQ(pcl_process(&pst, &pcs, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), 1u);
    EXPECT_EQ(pcl_text_log(), "a");
    const std::uint8_t part2[] = {0x81, 0x40, 'b'};
    pl_read_window_set(&w, part2, sizeof part2);
    EXPECT_EQ(pcl_process(&pst, &pcs, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), 0u);
    EXPECT_EQ(pcl_text_log(), "a\x81\x40" "b");
    pcl_parser_shutdown(&pst, env.mem());
    pcl_free_gstate_stk(&pcs);
}

TEST_F(pcl_parser_test, CommandErrorStopsTheJob)
{
    EXPECT_EQ(run_job("\033&l1O\033&y0F\033&l2O"), pl_main_output_lost);
    EXPECT_EQ(pcl_log(), "lO 1");
    EXPECT_THAT(env.err(), ::testing::HasSubstr("error code -15"));
}

// Counts: a negative one is refused, one above the limit skips its data
// without allocating for it, and a large legal one is collected as the bytes
// arrive.
TEST_F(pcl_parser_test, DataCounts)
{
    EXPECT_EQ(run_job("\033*b-3Wabc\033&l1O"), pl_main_output_lost);
    EXPECT_EQ(pcl_log(), "");
    EXPECT_THAT(env.take_err(), ::testing::HasSubstr("error code -15"));

    pcl_log().clear();
    const std::uint32_t over = pcl_max_command_data + 1;
    const std::string big(over, 'z');
    EXPECT_EQ(run_job("\033*b" + std::to_string(over) + "W" + big + "\033&l4O"), 0);
    EXPECT_EQ(pcl_log(), "lO 4");

    pcl_log().clear();
    const std::string legal(100000, 'y');
    EXPECT_EQ(run_job("\033*b100000W" + legal + "\033&l5O"), 0);
    EXPECT_EQ(pcl_log(), "data 100000 " + legal + " heap; lO 5");
}

// A command count far beyond the data present, at the end of the input,
// neither allocates for the count nor hangs.
TEST_F(pcl_parser_test, HugeCountAtEndOfInput)
{
    EXPECT_EQ(run_job("\033*b4000000000Wabc"), 0);
    EXPECT_EQ(pcl_log(), "");
}

}  // namespace
}  // namespace corvane::testing
