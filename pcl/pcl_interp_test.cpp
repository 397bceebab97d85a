// The PCL5 interpreter record through the job driver: personality, pages,
// the end-of-job flush, the instance's life cycle and its registration
// limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/state/gstate.h"
#include "pcl/pcl_gstate.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using pcl_interp_test = pcl_driver_fixture;

TEST_F(pcl_interp_test, CharacteristicsAndSlots)
{
    const pl_characteristics_t* c = pl_characteristics(&pcl_implementation);
    EXPECT_STREQ(c->language, "PCL");
    EXPECT_STREQ(c->auto_sense_string, "\033E");
    EXPECT_STREQ(c->manufacturer, "Brellan");
    EXPECT_EQ(c->version, nullptr);
    EXPECT_EQ(c->min_input_size, 17);
    EXPECT_EQ(pcl_implementation.process_file, nullptr);
    kq_memory_t* mem = env.mem();
    EXPECT_EQ(pcl_implementation.get_device_memory(nullptr, &mem), 0);
    EXPECT_EQ(mem, env.mem());
}

TEST_F(pcl_interp_test, PersonalityFollowsTheDevice)
{
    struct Case {
        std::vector<std::string> options;
        const char* personality;
    };
    const Case cases[] = {
        {{}, "PCL5E"},
        {{"-sDEVICE=rgb"}, "PCL5C"},
        {{"-sDEVICE=rgb", "-lPCL5E"}, "PCL5E"},
        {{"-lPCL5C"}, "PCL5C"},
        {{"-lRTL"}, "RTL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.personality);
        pcl_log().clear();
        EXPECT_EQ(run_job("\033&y0P", c.options), 0);
        // Under RTL the command (without the RTL action) is skipped.
        EXPECT_EQ(pcl_log(), std::string(c.personality) == "RTL" ? "" : std::string("personality ") + c.personality);
    }
}

TEST_F(pcl_interp_test, PagesAndEndOfInput)
{
    // A form feed always outputs; end of input outputs only a marked page.
    EXPECT_EQ(run_job("a\fb"), 0);
    EXPECT_EQ(pcl_log(), "page 1");
    pcl_log().clear();
    EXPECT_EQ(run_job("\033*c0P"), 0);
    EXPECT_EQ(pcl_log(), "page 1");
    pcl_log().clear();
    EXPECT_EQ(run_job("\033*c0P\f"), 0);
    EXPECT_EQ(pcl_log(), "page 1");
}

TEST_F(pcl_interp_test, PrePageActionSuppressesThePage)
{
    EXPECT_EQ(run_job("\f\f\f", {"-dFirstPage=2", "-dLastPage=2"}), 0);
    EXPECT_EQ(pcl_log(), "page 1");
}

// The driver hands the rest of the job to flush_to_eoj after an error; a
// universal exit language sequence split over two buffers is found whole.
TEST_F(pcl_interp_test, FlushToEndOfJob)
{
    const std::string uel = "\033%-12345X";
    for (std::size_t k = 0; k <= uel.size(); ++k) {
        SCOPED_TRACE(k);
        pcl_log().clear();
        const std::string head = "\033&y0F";
        const std::string filler(8192 - head.size() - k, '.');
        EXPECT_EQ(run_job(head + filler + uel + "\033&l9O"), pl_main_output_lost);
        EXPECT_EQ(pcl_log(), "lO 9");
    }
}

TEST_F(pcl_interp_test, FlushToEojDirect)
{
    const pl_interp_procs_t& p = pcl_implementation;
    const std::string partial = "ab\033%-123";
    pl_read_window_t w;
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(partial.data()),
                       static_cast<std::uint32_t>(partial.size()));
    EXPECT_EQ(p.flush_to_eoj(nullptr, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), 6u);   // the partial sequence stays unread
    const std::string whole = "ab\033E\033%-12345Xcd";
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(whole.data()),
                       static_cast<std::uint32_t>(whole.size()));
    EXPECT_EQ(p.flush_to_eoj(nullptr, &w), 1);
    EXPECT_EQ(w.ptr + 1, reinterpret_cast<const std::uint8_t*>(whole.data()) + 4);
    const std::string none = "abc\033Edef";
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(none.data()),
                       static_cast<std::uint32_t>(none.size()));
    EXPECT_EQ(p.flush_to_eoj(nullptr, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), 0u);
}

// Registration: consecutive cells of one definition share a number, a
// 256th definition is refused, and a failing registration stops the
// instance with its message.
TEST_F(pcl_interp_test, CommandIndexLimits)
{
    pcl_parser_state_t pst{};
    pcl_state_t pcs;
    pcl_init_state(&pcs, env.mem());
    ASSERT_EQ(pcl_init_command_index(&pst, &pcs), 0);
    for (int f = 'A'; f <= '^'; ++f)
        ASSERT_EQ(pcl_define_class_command('(', 0, f, &rec_l_O, &pst), 0);
    EXPECT_EQ(pst.definitions->count, 1);
    EXPECT_EQ(pcl_get_command_definition(&pst, '(', 0, 'Q'), &rec_l_O);
    EXPECT_EQ(pcl_get_command_definition(&pst, '(', 0, '@'), nullptr);
    EXPECT_EQ(pcl_get_command_definition(&pst, '!', 0, 'A'), nullptr);
    std::vector<pcl_command_definition_t> defs(300, pcl_command_definition_t{pcl_rec_mark, 0});
    int last = 0;
    int n = 0;
    for (int g = 0x60; g <= 0x7e && last >= 0; ++g)
        for (int f = '@'; f <= '^' && last >= 0; ++f) {
            last = pcl_define_class_command('*', g, f, &defs[n], &pst);
            if (last >= 0)
                ++n;
        }
    EXPECT_EQ(n, 254);   // 255 numbers, one taken above
    EXPECT_EQ(last, -13);
    EXPECT_EQ(pst.definitions->count, 255);
    pcl_parser_shutdown(&pst, env.mem());
    pcl_free_gstate_stk(&pcs);
}

int failing_registration(pcl_parser_state_t*, kq_memory_t*) { return -13; }
const pcl_init_t failing_module = {failing_registration, nullptr, nullptr};
const pcl_init_t* const failing_table[] = {&pcparse_init, &failing_module, nullptr};

TEST_F(pcl_interp_test, FailingRegistrationStopsTheInstance)
{
    pcl_active_init_table = failing_table;
    EXPECT_EQ(run_job("abc"), -1);
    EXPECT_THAT(env.err(), HasSubstr("Error -13 during initialization!\n"));
}

// The instance keeps one PCL save level while it has a device and gives
// every byte back when it is freed (the fixture checks the heap).
TEST_F(pcl_interp_test, LifeCycleKeepsOneSaveLevel)
{
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
    ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &pcl_rgb_proto, env.mem()), 0);
    kx_device_retain(dev, true);
    ASSERT_EQ(pl_set_device(inst, dev), 0);
    pcl_state_t* pcs = pcl_get_gstate(inst);
    ASSERT_NE(pcs->pids, nullptr);
    EXPECT_NE(pcs->pids->prev, nullptr);
    EXPECT_EQ(pcs->personality, pcl5c);
    EXPECT_NE(dev->icc_profile, nullptr);   // the device got its output profile
    EXPECT_EQ(pl_process_eof(inst), 0);
    EXPECT_EQ(pcl_log(), "");
    EXPECT_EQ(pl_remove_device(inst), 0);
    EXPECT_EQ(pcs->pids->prev, nullptr);
    EXPECT_EQ(pl_deallocate_interp_instance(inst), 0);
    EXPECT_EQ(pl_deallocate_interp(interp), 0);
    kx_device_retain(dev, false);

}

}  // namespace
}  // namespace corvane::testing
