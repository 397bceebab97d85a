// End-of-line wrap, display functions, driver configuration, AppleTalk
// configuration and negative motion, run as jobs through a real interpreter
// drawing into a 300-dpi 1-bit letter page in memory.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pcl/pcl_ht.h"
#include "pcl/pcl_misc.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class pcl_misc_test : public pcl_text_fixture {
protected:
    std::vector<std::uint8_t> snapshot() const
    {
        const int raster = (page_w + 7) / 8;
        std::vector<std::uint8_t> v;
        v.reserve(static_cast<std::size_t>(raster) * page_h);
        for (int y = 0; y < page_h; ++y)
            v.insert(v.end(), md->line_ptrs[y], md->line_ptrs[y] + raster);
        return v;
    }
    // The page a job leaves, from a clean page.
    std::vector<std::uint8_t> page_of(const std::string& job)
    {
        clear_page();
        EXPECT_GE(run(job), 0);
        return snapshot();
    }
    float gamma() const { return 1.0f / pcs->ppalet->pht->comps[0].inv_gamma; }
};

TEST_F(pcl_misc_test, EndOfLineWrapJob)
{
    const std::string x100(100, 'X');
    const std::string x80(80, 'X'), x20(20, 'X');
    // Courier at 10 characters per inch: 80 columns up to the right margin.
    ASSERT_GE(run("\033E"), 0);
    ASSERT_EQ(pcs->margins.right, 80 * 720);
    ASSERT_FALSE(pcs->end_of_line_wrap);

    // Wrap on: the 81st character starts the next line at the left margin,
    // exactly as if the line had been broken by hand.
    const auto wrapped = page_of("\033E\033&s0C" + x100);
    EXPECT_TRUE(pcs->end_of_line_wrap);
    const auto by_hand = page_of("\033E" + x80 + "\r\n" + x20);
    EXPECT_EQ(wrapped, by_hand);

    // Wrap off (the default, and ESC&s1C): the line stops at the margin.
    const auto cut = page_of("\033E" + x100);
    const auto first_line = page_of("\033E" + x80);
    EXPECT_EQ(cut, first_line);
    EXPECT_NE(cut, wrapped);
    EXPECT_EQ(page_of("\033E\033&s0C\033&s1C" + x100), first_line);

    // Other values leave the setting; a reset turns wrap off.
    ASSERT_GE(run("\033E\033&s0C\033&s2C\033&s-1C"), 0);
    EXPECT_TRUE(pcs->end_of_line_wrap);
    ASSERT_GE(run("\033E"), 0);
    EXPECT_FALSE(pcs->end_of_line_wrap);
}

TEST_F(pcl_misc_test, DisplayFunctionsPrintEscapesUntilEscZ)
{
    ASSERT_GE(run("\033E"), 0);
    // The wrap command inside display mode is printed, not obeyed.
    ASSERT_GE(run("\033Y\033&s0CAB"), 0);
    EXPECT_TRUE(pcs->display_functions);
    EXPECT_FALSE(pcs->end_of_line_wrap);
    EXPECT_GT(ink_in(0, 0, page_w, page_h), 0);
    ASSERT_GE(run("\033Z"), 0);
    EXPECT_FALSE(pcs->display_functions);
    // Resets of every kind that start a job or an overlay turn it off.
    for (const int type : {pcl_reset_printer, pcl_reset_overlay}) {
        pcs->display_functions = true;
        pcs->end_of_line_wrap = true;
        pcl_do_resets(pcs, type);
        EXPECT_FALSE(pcs->display_functions) << type;
        EXPECT_FALSE(pcs->end_of_line_wrap) << type;
    }
}

TEST_F(pcl_misc_test, DriverConfigurationSetsGamma)
{
    struct row {
        std::string data;
        float gamma;   // expected afterwards (reset each time: 1)
    };
    const std::vector<row> rows = {
        {std::string("\x06\x00\x00", 3), 0.55f},
        {std::string("\x07\x01\x64", 3), 1.05f},          // function 1, +100
        {std::string("\x08\x00\x9c", 3), 0.05f},          // -100
        {std::string("\x06\x02\x00", 3), 1.0f},           // unknown function
        {std::string("\x06\x00\x65", 3), 1.0f},           // +101
        {std::string("\x06\x00\x9b", 3), 1.0f},           // -101
        {std::string("\x06\x00\x00\x00", 4), 1.0f},       // not 3 bytes
        {std::string("\x06\x00", 2), 1.0f},
    };
    // A one-component page runs the monochrome personality, which ignores
    // the command: the colour one is needed here.
    ASSERT_EQ(pcs->personality, pcl5e);
    pcs->personality = pcl5c;
    for (const row& r : rows) {
        ASSERT_GE(run("\033E\033*o" + std::to_string(r.data.size()) + "W" + r.data), 0);
        EXPECT_FLOAT_EQ(gamma(), r.gamma) << ::testing::PrintToString(r.data);
    }
    // An unknown device id is reported and changes nothing.
    env.take_err();
    ASSERT_GE(run("\033E\033*o3W" + std::string("\x09\x00\x00", 3)), 0);
    EXPECT_THAT(env.err(), HasSubstr("unknown device id 9\n"));
    EXPECT_FLOAT_EQ(gamma(), 1.0f);
    env.take_err();
    ASSERT_GE(run("\033E\033*o3W" + std::string("\x05\x00\x00", 3)), 0);
    EXPECT_THAT(env.err(), HasSubstr("unknown device id 5\n"));
    // The monochrome personality ignores the command.
    ASSERT_GE(run("\033E"), 0);
    pcs->personality = pcl5e;
    env.take_err();
    ASSERT_GE(run("\033*o3W" + std::string("\x06\x00\x00", 3) + "\033*o3W" + std::string("\x09\x00\x00", 3)), 0);
    EXPECT_FLOAT_EQ(gamma(), 1.0f);
    EXPECT_THAT(env.err(), Not(HasSubstr("unknown device id")));
}

std::vector<std::string>& appletalk_calls()
{
    static std::vector<std::string> calls;
    return calls;
}

int record_appletalk(pcl_state_t*, const std::uint8_t* key, std::uint32_t key_size, const std::uint8_t* value,
                     std::uint32_t value_size)
{
    appletalk_calls().push_back(std::string(reinterpret_cast<const char*>(key), key_size) + "=" +
                                std::string(reinterpret_cast<const char*>(value), value_size));
    return 0;
}

TEST_F(pcl_misc_test, AppleTalkConfigurationSplitsAtTheFirstSpace)
{
    ASSERT_GE(run("\033E"), 0);
    // Nothing installs a hook: the command is accepted and changes nothing.
    EXPECT_EQ(pcs->appletalk_configure, nullptr);
    ASSERT_GE(run("\033&b9WJOB x y z"), 0);

    appletalk_calls().clear();
    pcs->appletalk_configure = record_appletalk;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"\033&b11WJOB my name", {"JOB=my name"}},
        {"\033&b4WABC ", {"ABC="}},
        {"\033&b3WA B", {"A=B"}},
        {"\033&b4WABCD", {}},          // no space
        {"\033&b5W ABCD", {}},         // starts with a space
        {"\033&b1WA", {}},
        {"\033&b0W", {}},
    };
    for (const auto& [job, want] : cases) {
        appletalk_calls().clear();
        ASSERT_GE(run(job), 0) << job;
        EXPECT_EQ(appletalk_calls(), want) << job;
    }
    // A printer reset tells the hook that a new job starts.
    appletalk_calls().clear();
    ASSERT_GE(run("\033E"), 0);
    EXPECT_EQ(appletalk_calls(), std::vector<std::string>{"JOB="});
    pcs->appletalk_configure = nullptr;
}

TEST_F(pcl_misc_test, NegativeMotionChangesNothing)
{
    ASSERT_GE(run("\033E\033*p300x400YAB"), 0);
    const auto before = snapshot();
    const auto x = pcs->cap_x, y = pcs->cap_y;
    ASSERT_GE(run("\033&a0N\033&a1N"), 0);
    EXPECT_EQ(pcs->cap_x, x);
    EXPECT_EQ(pcs->cap_y, y);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace corvane::testing
