// Test fixture for the PCL5 interpreter: the real interpreter run through the
// job driver (or fed window by window as the driver does) with recording
// output devices, recording command definitions and a text observer.
//
// Every recording command appends "<name> <int value>" (plus "+data" with the
// data bytes for data commands) to one log; pages reach the log as
// "page <copies>" from the device's output_page; text goes to its own string.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/color/color_encode.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/stream/iodev.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_misc.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_text.h"
#include "pl/testing/driver_fixture.h"

namespace corvane::testing {

inline std::string& pcl_log()
{
    static std::string log;
    return log;
}
inline std::string& pcl_text_log()
{
    static std::string text;
    return text;
}
inline void pcl_log_event(const std::string& event)
{
    std::string& log = pcl_log();
    if (!log.empty())
        log += "; ";
    log += event;
}

// The last event of a log that starts with `what`, or the whole log when
// none does.
inline std::string last_event(const std::string& log, const std::string& what)
{
    const std::size_t p = log.rfind(what);
    if (p == std::string::npos)
        return log;
    const std::size_t q = log.find(';', p);
    return log.substr(p, q == std::string::npos ? std::string::npos : q - p);
}

// ---- Recording devices ----------------------------------------------------------

inline int pcl_rec_fill(kx_device*, int, int, int, int, kx_color_index) { return 0; }
inline int pcl_rec_output_page(kx_device*, int num_copies, int)
{
    pcl_log_event("page " + std::to_string(num_copies));
    return 0;
}
inline kx_device make_pcl_rec_device(const char* name, int ncomp)
{
    kx_device_procs procs{};
    procs.fill_rectangle = pcl_rec_fill;
    procs.output_page = pcl_rec_output_page;
    // An RGB device encodes its colours as the RGB printers do (a page
    // erased in white needs it).
    if (ncomp == 3)
        procs.map_rgb_color = kx_default_rgb_map_rgb_color;
    const kx_device_color_info ci =
        ncomp == 1 ? kx_color_info_gray(1)
                   : kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, 255, 255, 255, 256, 256,
                                        "DeviceRGB");
    // Letter at 72 dpi.
    return kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), name, 612, 792, 72, 72, ci, procs);
}
inline const kx_device pcl_gray_proto = make_pcl_rec_device("gray", 1);
inline const kx_device pcl_rgb_proto = make_pcl_rec_device("rgb", 3);
inline const kx_device* const pcl_device_list[] = {&pcl_gray_proto, &pcl_rgb_proto, nullptr};

inline const pl_interp_procs_t* const pcl_pdl_list[] = {&pcl_implementation, nullptr};

// ---- Recording commands ---------------------------------------------------------

inline std::string pcl_value_text(const pcl_args_t* args)
{
    std::string s = std::to_string(int_value(args));
    if (args->value.type & pcv_float)
        s += "~" + std::to_string(double_value(args)).substr(0, 6);
    return s;
}

template <char N1, char N2>
int pcl_rec_command(pcl_args_t* args, pcl_state_t*)
{
    std::string e = std::string{N1, N2} + " " + pcl_value_text(args);
    pcl_log_event(e);
    return 0;
}
inline int pcl_rec_data(pcl_args_t* args, pcl_state_t*)
{
    const std::uint32_t n = uint_value(args);
    pcl_log_event("data " + std::to_string(n) + " " +
                  std::string(reinterpret_cast<const char*>(args->data), args->data ? n : 0) +
                  (args->data_on_heap ? " heap" : ""));
    return 0;
}
inline int pcl_rec_personality(pcl_args_t*, pcl_state_t* pcs)
{
    static const char* const names[] = {"PCL5C", "PCL5E", "RTL"};
    pcl_log_event(std::string("personality ") + names[pcs->personality]);
    return 0;
}
inline int pcl_rec_mark(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->have_page = true;
    return 0;
}
inline int pcl_rec_ff(pcl_args_t*, pcl_state_t* pcs)
{
    const int code = pcl_end_page_always(pcs);
    return code < 0 ? code : 0;
}
// ESC&f0X starts recording a macro, ESC&f1X stops and logs what was recorded.
inline int pcl_rec_macro(pcl_args_t* args, pcl_state_t* pcs)
{
    if (int_value(args) == 0 && !pcs->defining_macro) {
        pcs->macro_definition = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, 1, "test macro"));
        if (!pcs->macro_definition)
            return -25;
        pcs->macro_definition[0] = '[';
        pcs->defining_macro = true;
    } else if (int_value(args) == 1 && pcs->defining_macro) {
        const std::uint32_t n = kq_object_size(pcs->memory, pcs->macro_definition);
        pcl_log_event("macro " + std::string(reinterpret_cast<const char*>(pcs->macro_definition), n));
        kq_free_object(pcs->memory, pcs->macro_definition, "test macro");
        pcs->macro_definition = nullptr;
        pcs->defining_macro = false;
    }
    return 0;
}
inline int pcl_rec_fail(pcl_args_t*, pcl_state_t*) { return -15; }

inline const pcl_command_definition_t rec_l_O = {pcl_rec_command<'l', 'O'>, 0x0B};
inline const pcl_command_definition_t rec_l_A = {pcl_rec_command<'l', 'A'>, 0x0B};
inline const pcl_command_definition_t rec_l_H = {pcl_rec_command<'l', 'H'>, 0x0B};
inline const pcl_command_definition_t rec_l_S = {pcl_rec_command<'l', 'S'>, 0x04};
inline const pcl_command_definition_t rec_k_H = {pcl_rec_command<'k', 'H'>, 0x03};
inline const pcl_command_definition_t rec_a_C = {pcl_rec_command<'a', 'C'>, 0x0F};
inline const pcl_command_definition_t rec_p_X = {pcl_rec_command<'p', 'X'>, 0x8F};
inline const pcl_command_definition_t rec_b_W = {pcl_rec_data, 0xBD};
inline const pcl_command_definition_t rec_pers = {pcl_rec_personality, 0x00};
inline const pcl_command_definition_t rec_mark = {pcl_rec_mark, 0x00};
inline const pcl_command_definition_t rec_ff = {pcl_rec_ff, 0x00};
inline const pcl_command_definition_t rec_macro = {pcl_rec_macro, 0x45};
inline const pcl_command_definition_t rec_fail = {pcl_rec_fail, 0x00};
inline const pcl_command_definition_t rec_plain = {pcl_plain_char, 0x00};
inline const pcl_command_definition_t rec_disp_on = {pcl_enable_display_functions, 0x40};
inline const pcl_command_definition_t rec_disp_off = {pcl_disable_display_functions, 0x40};


// Defines a test's own commands ESC&y<final>; the first failure is returned.
using pcl_test_command = std::pair<char, const pcl_command_definition_t*>;
inline int pcl_define_test_commands(pcl_parser_state_t* pst,
                                    std::initializer_list<pcl_test_command> commands)
{
    for (const auto& [final_char, definition] : commands) {
        const int code = pcl_define_class_command('&', 'y', final_char, definition, pst);
        if (code < 0)
            return code;
    }
    return 0;
}

inline int pcl_rec_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    int code = 0;
    auto ok = [&](int c) { if (code >= 0) code = c; };
    ok(pcl_define_class_command('&', 'l', 'O', &rec_l_O, pst));
    ok(pcl_define_class_command('&', 'l', 'A', &rec_l_A, pst));
    ok(pcl_define_class_command('&', 'l', 'H', &rec_l_H, pst));
    ok(pcl_define_class_command('&', 'k', 'H', &rec_k_H, pst));
    ok(pcl_define_class_command('&', 'l', 'S', &rec_l_S, pst));
    ok(pcl_define_class_command('&', 'a', 'C', &rec_a_C, pst));
    ok(pcl_define_class_command('*', 'p', 'X', &rec_p_X, pst));
    ok(pcl_define_class_command('*', 'b', 'W', &rec_b_W, pst));
    ok(pcl_define_class_command('&', 'y', 'P', &rec_pers, pst));
    ok(pcl_define_class_command('*', 'c', 'P', &rec_mark, pst));
    ok(pcl_define_class_command('&', 'y', 'F', &rec_fail, pst));
    ok(pcl_define_class_command('&', 'f', 'X', &rec_macro, pst));
    ok(pcl_define_control_command(0, &rec_plain, pst));
    ok(pcl_define_control_command(1, &rec_plain, pst));
    ok(pcl_define_control_command('\f', &rec_ff, pst));
    ok(pcl_define_escape_command('Y', &rec_disp_on, pst));
    ok(pcl_define_escape_command('Z', &rec_disp_off, pst));
    return code;
}
inline const pcl_init_t pcl_rec_module = {pcl_rec_register, nullptr, nullptr};
inline const pcl_init_t* const pcl_rec_init_table[] = {&pcparse_init, &pcl_rec_module, nullptr};

inline void pcl_rec_text(pcl_state_t*, const std::uint8_t* str, std::uint32_t size, bool literal)
{
    pcl_text_log() += (literal ? "{" : "") + std::string(reinterpret_cast<const char*>(str), size) +
                      (literal ? "}" : "");
}

// Runs the PCL interpreter alone through the driver with the recording
// devices; `table` is the module list the instance is built from.
class pcl_driver_fixture : public driver_fixture {
protected:
    void SetUp() override
    {
        driver_fixture::SetUp();
        // The read-only file system holds the colour profiles.
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pcl_log().clear();
        pcl_text_log().clear();
        pcl_text_observer = pcl_rec_text;
        pcl_active_init_table = pcl_rec_init_table;
    }
    void TearDown() override
    {
        pcl_text_observer = nullptr;
        pcl_active_init_table = pcl_init_table;
        kq_iodev_finit(env.mem());
        driver_fixture::TearDown();
    }
    // Instances are built from the interpreter's own modules with `extra` (a
    // test's observing module), when given, appended.
    void use_modules_with(const pcl_init_t* extra)
    {
        module_table.clear();
        for (const pcl_init_t* const* p = pcl_init_table; *p; ++p)
            module_table.push_back(*p);
        if (extra)
            module_table.push_back(extra);
        module_table.push_back(nullptr);
        pcl_active_init_table = module_table.data();
    }
    std::vector<const pcl_init_t*> module_table;
    int run_pcl(std::vector<std::string> args)
    {
        args.insert(args.begin(), "corvane");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pl_main_setup_t setup = {pcl_pdl_list, devices, env.mem()};
        return pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
    }
    // The device list runs take their device from.
    const kx_device* const* devices = pcl_device_list;

    // One job from a file.
    int run_job(const std::string& data, std::vector<std::string> options = {})
    {
        options.push_back("-dNOPAUSE");
        options.push_back(file("job", data));
        return run_pcl(options);
    }
    // The log of one job from a file, which must run without an error.
    std::string log_of(const std::string& data, std::vector<std::string> options = {})
    {
        pcl_log().clear();
        EXPECT_EQ(run_job(data, std::move(options)), 0);
        return pcl_log();
    }
};

// One interpreter instance built from `modules` on the device `open_device`
// makes (a copy of the recording device `proto` unless a test says
// otherwise), fed directly without the job driver.
class pcl_rec_instance_fixture : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        pcl_active_init_table = modules;
        ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_NO_FATAL_FAILURE(open_device());
        ASSERT_EQ(pl_set_device(inst, dev), 0);
        pcs = pcl_get_gstate(inst);
    }
    // Sets `dev` to a retained, open device.
    virtual void open_device()
    {
        ASSERT_EQ(kq_copydevice(&dev, proto, env.mem()), 0);
        kx_device_retain(dev, true);
    }
    void TearDown() override
    {
        if (inst) {
            pl_remove_device(inst);
            pl_deallocate_interp_instance(inst);
        }
        if (interp)
            pl_deallocate_interp(interp);
        if (dev)
            kx_device_retain(dev, false);
        pcl_driver_fixture::TearDown();
    }
    // Feeds bytes to the interpreter as the job driver would.
    int feed(const std::string& bytes)
    {
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
        return pl_process(inst, &w);
    }
    // HP-GL/2 run in HP-GL/2 mode entered from PCL (and left again).
    int gl(const std::string& plot) { return feed("\033%0B" + plot + "\033%0A"); }

    // Set before SetUp: the module table and the device the instance uses.
    const pcl_init_t* const* modules = pcl_init_table;
    const kx_device* proto = &pcl_gray_proto;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device* dev = nullptr;
    pcl_state_t* pcs = nullptr;
};

}  // namespace corvane::testing
