// PJL through the interpreter interface: creation and release through the
// dispatch operations, the job cycle, the language the driver reads, and
// the services the language interpreters call.
#include "pl/pjl_interp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/core/errors.h"
#include "pl/pjl_parser.h"
#include "pl/testing/pjl_fixture.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Exercises the PJL interpreter through the pl_ dispatch calls and the pjl_proc_ service calls,
// with one direct pjl_set on the parser state. SetUp builds an interpreter and an instance for
// each test, and TearDown releases them. process() feeds a whole string as one input window and
// can report how much of it stayed unread; envvar() then shows what the input did to the
// variables.
class pjl_interp : public env_fixture {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pl_allocate_interp(&interp, &pjl_implementation, env.mem()), 0);
        ASSERT_EQ(interp->implementation, &pjl_implementation);
        ASSERT_EQ(pl_allocate_interp_instance(&pjl, interp, env.mem()), 0);
        ASSERT_EQ(pjl->interp, interp);
    }
    void TearDown() override
    {
        // The instance refers to the interpreter, so it is released first; the base fixture is
        // torn down only after both are gone.
        EXPECT_EQ(pl_deallocate_interp_instance(pjl), 0);
        EXPECT_EQ(pl_deallocate_interp(interp), 0);
        env_fixture::TearDown();
    }
    int process(const std::string& data, std::size_t* unread = nullptr)
    {
        pl_read_window_t w;
        // The window points into the string, so data must outlive the pl_process call.
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(data.data()),
                           static_cast<std::uint32_t>(data.size()));
        const int code = pl_process(pjl, &w);
        if (unread)
            *unread = pl_read_window_avail(&w);
        return code;
    }
    std::string envvar(const char* name)
    {
        const char* v = pjl_proc_get_envvar(pjl, name);
        // A missing variable becomes visible text, so that a failed comparison prints it and no
        // std::string is built from a null pointer.
        return v ? v : "(none)";
    }
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
};

TEST_F(pjl_interp, characteristics)
{
    const pl_characteristics_t* c = pl_characteristics(&pjl_implementation);
    EXPECT_STREQ(c->language, "PJL");
    EXPECT_STREQ(c->auto_sense_string, "");
    EXPECT_STREQ(c->manufacturer, "Brellan");
    // Version and build date are only checked for presence, so a new release does not break the
    // test.
    ASSERT_NE(c->version, nullptr);
    EXPECT_NE(c->version[0], '\0');
    ASSERT_NE(c->build_date, nullptr);
    EXPECT_EQ(c->min_input_size, 17);
    EXPECT_EQ(pjl_implementation.process_file, nullptr);
}

TEST_F(pjl_interp, enter_language_ends_pjl_and_names_the_next_interpreter)
{
    std::size_t unread = 0;
    // JOB is no known command and is ignored. ENTER stores the language, and the line starting
    // with ")" is not PJL, so reading stops in front of it.
    const std::string job = "\033%-12345X@PJL JOB\n@PJL ENTER LANGUAGE = PCLXL\n) HP-PCL XL;2;0\n";
    EXPECT_EQ(process(job, &unread), kq_error_InterpreterExit);
    EXPECT_EQ(unread, std::strlen(") HP-PCL XL;2;0\n"));
    // The driver compares this value exactly with each interpreter's name.
    EXPECT_EQ(envvar("language"), "PCLXL");
    // Variable names are matched without regard to case.
    EXPECT_EQ(envvar("LANGUAGE"), "PCLXL");
    // Input that is all PJL is used up: 0.
    EXPECT_EQ(process("@PJL SET COPIES=2\n", &unread), 0);
    EXPECT_EQ(unread, 0u);
}

TEST_F(pjl_interp, each_job_starts_from_the_defaults)
{
    EXPECT_EQ(pl_init_job(pjl), 0);
    // SET changes only the current values, not the defaults. ENTER also changes language, which is
    // why both variables are checked after the next pl_init_job.
    process("@PJL SET COPIES=2\n@PJL ENTER LANGUAGE=PCL\n");
    EXPECT_EQ(envvar("copies"), "2");
    EXPECT_EQ(pl_dnit_job(pjl), 0);
    EXPECT_EQ(pl_init_job(pjl), 0);
    EXPECT_EQ(envvar("copies"), "1");
    EXPECT_EQ(envvar("language"), "auto");
    EXPECT_EQ(pjl_proc_get_envvar(pjl, "nosuchvar"), nullptr);
}

TEST_F(pjl_interp, device_and_page_slots_are_refused)
{
    EXPECT_EQ(pl_set_device(pjl, nullptr), kq_error_undefined);
    EXPECT_EQ(pl_remove_device(pjl), kq_error_undefined);
    EXPECT_EQ(pl_set_pre_page_action(pjl, nullptr, nullptr), kq_error_undefined);
    EXPECT_EQ(pl_set_post_page_action(pjl, nullptr, nullptr), kq_error_undefined);
    EXPECT_EQ(pl_process_file(pjl, "x"), kq_error_undefined);
    EXPECT_EQ(pl_set_client_instance(pjl, pjl, PJL_CLIENT), 0);
    kq_memory_t* memory = env.mem();
    EXPECT_EQ(pl_get_device_memory(pjl, &memory), 0);
    EXPECT_EQ(memory, env.mem());
    EXPECT_EQ(pl_dnit_job(nullptr), 0);
}

TEST_F(pjl_interp, flush_to_end_of_job)
{
    const std::string data = "garbage \033%-12345X@PJL\n";
    pl_read_window_t w;
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(pl_flush_to_eoj(pjl, &w), 1);
    // What remains is "@PJL" and its line feed, five bytes.
    EXPECT_EQ(pl_read_window_avail(&w), 5u);   // the sequence itself is consumed

    const std::string partial = "more garbage \033%-123";
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(partial.data()),
                       static_cast<std::uint32_t>(partial.size()));
    EXPECT_EQ(pl_flush_to_eoj(pjl, &w), 0);
    // The six bytes are the escape character and "%-123", which a further window could complete.
    EXPECT_EQ(pl_read_window_avail(&w), 6u);   // the possible start of a sequence stays
}

TEST_F(pjl_interp, services_pass_through)
{
    EXPECT_EQ(pjl_proc_compare(pjl, "Letter", "LETTER"), 0);
    EXPECT_EQ(pjl_proc_compare(pjl, "letter", "legal"), 1);
    // ROMAN8 has the designation 8U: 8 * 32 + ('U' - 64) = 256 + 21 = 277.
    EXPECT_EQ(pjl_proc_map_pjl_sym_to_pcl_sym(pjl, "roman8"), 277);
    EXPECT_EQ(pjl_proc_vartoi(pjl, "42"), 42);
    EXPECT_DOUBLE_EQ(pjl_proc_vartof(pjl, "10.50"), 10.5);
    EXPECT_EQ(pjl_proc_register_permanent_soft_font_addition(pjl), 0);
    EXPECT_EQ(pjl_proc_register_permanent_soft_font_addition(pjl), 1);
    // Number 0 is registered, but the current font source is "I" and not "S", so the deletion
    // reports 0.
    EXPECT_EQ(pjl_proc_register_permanent_soft_font_deletion(pjl, 0), 0);
    EXPECT_EQ(pjl_proc_fontsource_to_path(pjl, "nosuch"), nullptr);
    pjl_set(static_cast<pjl_interp_instance_t*>(pjl)->state, "fontsource", "C", true);
    // "C" is row 1 of the font sources. The search goes towards row 0, which is also the fallback,
    // so "I" is the result whether or not fonts were found there.
    EXPECT_EQ(pjl_proc_set_next_fontsource(pjl), 1);
    EXPECT_EQ(envvar("fontsource"), "I");
}

}  // namespace
}  // namespace corvane
