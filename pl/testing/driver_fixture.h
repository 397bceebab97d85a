// Test fixture for the job driver: two small recording interpreters (one
// that auto-senses "\033E" and one ") HP-PCL XL", named like the real
// languages), recording output devices, and a helper that runs the driver
// over job files in a temporary folder with all output captured.
//
// The recording interpreters understand a tiny language: the universal exit
// language sequence ends the job, a form feed ends a page (through the driver's
// page actions), '!' is an error (-15), anything else is data.  Every call
// the driver makes is appended to one log, "; "-separated, e.g.
// "PCL set_device rec res=100; PCL init_job; PCL data ab; PCL page 1 out @100".
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/testing/test_env.h"
#include "pl/pjl_host.h"
#include "pl/pjl_interp.h"
#include "pl/pl_main.h"

namespace corvane::testing {

// The shared log of the recording interpreters and devices.
inline std::string& driver_log()
{
    // One string serves every source file that includes this header and is built on first use.
    // Devices and interpreters append to it alike, so the order of events across both can be
    // checked.
    static std::string log;
    return log;
}
inline void log_event(const std::string& event)
{
    std::string& log = driver_log();
    if (!log.empty())
        log += "; ";
    log += event;
}

// ---- Recording device ------------------------------------------------------------

inline int rec_open(kx_device* dev)
{
    log_event(std::string("open ") + dev->name);
    return 0;
}
// What closing a recording device gives (a test sets a failure).
inline int rec_close_result = 0;
inline int rec_close(kx_device* dev)
{
    // The event is logged before the result goes back, so a close that a test makes fail still
    // shows in the log.
    log_event(std::string("close ") + dev->name);
    return rec_close_result;
}
// Notes where an "OutputFile" came from, then the standard parameters.
inline int rec_put_params(kx_device* dev, kq_param_list* plist)
{
    kq_param_string value;
    kx_output_file_origin origin;
    // Code 0 logs the value and its origin, and a negative code is returned before the standard
    // parameters are handled. A positive code logs nothing and goes on to them.
    const int code = kx_read_output_file_param(dev, plist, "OutputFile", "", &value, &origin);
    if (code == 0)
        log_event("OutputFile " + std::string(reinterpret_cast<const char*>(value.data), value.size) +
                  (origin == kx_output_file_from_command_line ? " from command line" : " from job"));
    else if (code < 0)
        return code;
    return kx_default_put_params(dev, plist);
}

inline kx_device make_rec_device(const char* name)
{
    // Value initialisation leaves the entries not set below null. The recorders keep no state in
    // the device itself, so the plain kx_device size is enough.
    kx_device_procs procs{};
    procs.open_device = rec_open;
    procs.close_device = rec_close;
    procs.put_params = rec_put_params;
    return kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), name, 850, 1100, 100, 100,
                             kx_color_info_gray(1), procs);
}

inline const kx_device rec_device_proto = make_rec_device("rec");
inline const kx_device other_device_proto = make_rec_device("other");
// The null entry marks the end, since run() passes the list without a count.
inline const kx_device* const rec_device_list[] = {&rec_device_proto, &other_device_proto, nullptr};

// ---- Recording interpreters -----------------------------------------------------

struct rec_instance : pl_interp_instance_t {
    // Kept so that rec_deallocate_instance can free the instance with the allocator it came from.
    kq_memory_t* memory;
    const char* language;
    pl_page_action_t pre_page;
    pl_page_action_t post_page;
    // Shared by both page actions: each setter overwrites it, so the closure set last is what both
    // receive.
    void* closure;
    // Null after rec_remove_device. rec_process reads its resolution at a form feed, so a device
    // must be set by then.
    kx_device* device;
};
inline const kq_struct_type_t st_rec_instance = kq_make_struct_type<rec_instance>("rec_instance");
inline const kq_struct_type_t st_rec_interp = kq_make_struct_type<pl_interp_t>("rec_interp");

inline constexpr char rec_uel[] = "\033%-12345X";
// Counts the escape byte and the eight characters after it, without the terminating null.
inline constexpr std::uint32_t rec_uel_length = 9;

inline rec_instance* rec(pl_interp_instance_t* instance) { return static_cast<rec_instance*>(instance); }

inline int rec_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory)
{
    auto* p = kq_alloc_struct_object<pl_interp_t>(memory, &st_rec_interp, "rec_interp");
    if (!p)
        return kq_error_vmerror;
    // Both languages share these functions; the record kept here is how rec_allocate_instance
    // finds which language it serves.
    p->implementation = record;
    p->memory = memory;
    *interp = p;
    return 0;
}
inline int rec_allocate_instance(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory)
{
    // The page actions, closure and device are not filled in here. Their setters must run before
    // rec_process meets a form feed.
    auto* p = kq_alloc_struct_object<rec_instance>(memory, &st_rec_instance, "rec_instance");
    if (!p)
        return kq_error_vmerror;
    p->interp = interp;
    p->memory = memory;
    p->language = pl_characteristics(interp->implementation)->language;
    *instance = p;
    return 0;
}
inline int rec_set_client(pl_interp_instance_t*, pl_interp_instance_t*, int) { return 0; }
inline int rec_set_pre(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    rec(instance)->pre_page = action;
    rec(instance)->closure = closure;
    return 0;
}
inline int rec_set_post(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    rec(instance)->post_page = action;
    rec(instance)->closure = closure;
    return 0;
}
inline int rec_set_device(pl_interp_instance_t* instance, kx_device* device)
{
    rec(instance)->device = device;
    log_event(std::string(rec(instance)->language) + " set_device " + device->name + " res=" +
              std::to_string(static_cast<int>(device->HWResolution[0])) + " personality=" +
              instance->pcl_personality);
    return 0;
}
inline int rec_init_job(pl_interp_instance_t* instance)
{
    log_event(std::string(rec(instance)->language) + " init_job");
    return 0;
}

// Length of a prefix of the sequence at the end of the window (0 when none).
inline std::uint32_t rec_partial_uel(const std::uint8_t* p, std::uint32_t avail)
{
    // With 9 or more bytes left only the full sequence matches, giving 9. With fewer, what is left
    // must match its start: "\033%-" gives 3, "\033E" gives 0.
    const std::uint32_t n = avail < rec_uel_length ? avail : rec_uel_length;
    return std::memcmp(p, rec_uel, n) == 0 ? n : 0;
}

// Turns the window into log events, gathering plain bytes until a page, an error, the exit
// sequence or the end of input. The window's ptr sits one byte before the next unread byte, so ptr
// equal to limit means empty. A result of 0 asks for more input, possibly with a partial exit
// sequence still unread.
inline int rec_process(pl_interp_instance_t* instance, pl_read_window_t* window)
{
    rec_instance* ri = rec(instance);
    const std::string lang = ri->language;
    std::string data;
    int code = 0;
    auto flush_data = [&] {
        if (!data.empty())
            log_event(lang + " data " + data);
        data.clear();
    };
    while (window->ptr < window->limit) {
        const std::uint8_t* next = window->ptr + 1;
        const std::uint32_t avail = static_cast<std::uint32_t>(window->limit - window->ptr);
        if (*next == 0x1b && rec_partial_uel(next, avail) > 0) {
            // The partial sequence stays unread so it can be matched whole later. For "ab\033%-"
            // the log gets "data ab" and three bytes remain in the window.
            if (avail < rec_uel_length)
                break;   // the rest comes with the next buffer
            window->ptr += rec_uel_length;
            code = kq_error_InterpreterExit;
            break;
        }
        // Consumed before it is acted on, so a form feed or '!' that stops the loop is not met
        // again on the next call.
        ++window->ptr;
        if (*next == '\f') {
            // Data before the form feed must reach the log ahead of the page event.
            flush_data();
            // Read before the page action runs, so the log shows the resolution the page was made
            // at even if the action changes the device.
            const int res = static_cast<int>(ri->device->HWResolution[0]);
            // A negative result ends processing with that code, with no page event and no
            // post-page call. 0 logs "out" and a positive value "skip"; the post-page action
            // follows in both cases.
            const int action = ri->pre_page(instance, ri->closure);
            if (action < 0) {
                code = action;
                break;
            }
            log_event(lang + " page " + (action == 0 ? "out" : "skip") + " @" + std::to_string(res));
            ri->post_page(instance, ri->closure);
        } else if (*next == '!') {
            code = kq_error_rangecheck;
            // An escape that does not start the exit sequence is dropped and the bytes after it
            // count as data, so "\033Eab" logs "data Eab".
            break;
        } else if (*next != 0x1b) {
            data += static_cast<char>(*next);
        }
    }
    // Covers every way out of the loop, so pending data is logged before the exit or error event.
    // Text split over two windows therefore gives two data events.
    flush_data();
    if (code == kq_error_InterpreterExit)
        log_event(lang + " exit");
    else if (code < 0)
        log_event(lang + " error " + std::to_string(code));
    return code;
}

// 1 with the window just before the next universal exit language sequence,
// else 0 with everything consumed but a possible start of one.
inline int rec_flush_to_eoj(pl_interp_instance_t*, pl_read_window_t* window)
{
    // Skipped bytes are not logged, and form feeds and '!' have no effect here. For "abc!"
    // followed by the full sequence, four bytes are consumed and nine stay for rec_process to read
    // as the exit.
    while (window->ptr < window->limit) {
        const std::uint8_t* next = window->ptr + 1;
        const std::uint32_t avail = static_cast<std::uint32_t>(window->limit - window->ptr);
        if (*next == 0x1b && rec_partial_uel(next, avail) > 0) {
            if (avail < rec_uel_length)
                return 0;
            return 1;
        }
        ++window->ptr;
    }
    return 0;
}
inline int rec_process_eof(pl_interp_instance_t* instance)
{
    log_event(std::string(rec(instance)->language) + " eof");
    return 0;
}
inline int rec_report_errors(pl_interp_instance_t* instance, int code, long position, bool force)
{
    log_event(std::string(rec(instance)->language) + " report " + std::to_string(code) + " at " +
              std::to_string(position) + (force ? " forced" : ""));
    // The code is handed back unchanged, so reporting an error does not clear it.
    return code;
}
inline int rec_dnit_job(pl_interp_instance_t* instance)
{
    log_event(std::string(rec(instance)->language) + " dnit_job");
    return 0;
}
inline int rec_remove_device(pl_interp_instance_t* instance)
{
    log_event(std::string(rec(instance)->language) + " remove_device");
    rec(instance)->device = nullptr;
    return 0;
}
inline int rec_deallocate_instance(pl_interp_instance_t* instance)
{
    // Frees the instance alone; the interpreter it points to is released separately by
    // rec_deallocate_interp.
    kq_free_object(rec(instance)->memory, instance, "rec_instance");
    return 0;
}
inline int rec_deallocate_interp(pl_interp_t* interp)
{
    kq_free_object(interp->memory, interp, "rec_interp");
    return 0;
}
// Reports success without writing the output pointer, so the caller's value stays as it was.
inline int rec_get_device_memory(pl_interp_instance_t*, kq_memory_t**) { return 0; }

inline const pl_characteristics_t rec_pcl_characteristics = {"PCL", "\033E", "test", nullptr, nullptr, 17};
inline const pl_characteristics_t rec_pxl_characteristics = {"PCLXL", ") HP-PCL XL", "test", nullptr, nullptr, 1024};

// Builds the table for one language. Only the characteristics function differs; the rest is shared
// and takes the language name from the instance.
inline constexpr pl_interp_procs_t make_rec_procs(const pl_characteristics_t* (*characteristics)(
    const pl_interp_procs_t*))
{
    pl_interp_procs_t p{};
    p.characteristics = characteristics;
    p.allocate_interp = rec_allocate_interp;
    p.allocate_interp_instance = rec_allocate_instance;
    p.set_client_instance = rec_set_client;
    p.set_pre_page_action = rec_set_pre;
    p.set_post_page_action = rec_set_post;
    p.set_device = rec_set_device;
    p.init_job = rec_init_job;
    // With no whole-file entry, job data has to come through process, window by window.
    p.process_file = nullptr;
    p.process = rec_process;
    p.flush_to_eoj = rec_flush_to_eoj;
    p.process_eof = rec_process_eof;
    p.report_errors = rec_report_errors;
    p.dnit_job = rec_dnit_job;
    p.remove_device = rec_remove_device;
    p.deallocate_interp_instance = rec_deallocate_instance;
    p.deallocate_interp = rec_deallocate_interp;
    p.get_device_memory = rec_get_device_memory;
    return p;
}

// A lambda without captures converts to the plain function pointer the table needs.
inline const pl_interp_procs_t rec_pcl_implementation =
    make_rec_procs([](const pl_interp_procs_t*) { return &rec_pcl_characteristics; });
inline const pl_interp_procs_t rec_pxl_implementation =
    make_rec_procs([](const pl_interp_procs_t*) { return &rec_pxl_characteristics; });
inline const pl_interp_procs_t* const rec_pdl_list[] = {&rec_pcl_implementation, &rec_pxl_implementation,
                                                        nullptr};

// ---- Fixture ------------------------------------------------------------------------

class driver_fixture : public env_fixture {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X characters, so this must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pl_driver_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(pjl_set_volume_root(0, (dir / "v0").c_str()), 0);
        ASSERT_EQ(pjl_set_volume_root(1, (dir / "v1").c_str()), 0);
        // The log outlives each test, so events left by an earlier one are dropped here.
        driver_log().clear();
    }
    void TearDown() override
    {
        // Closed here and not in set_stdin, because the library context reads from it while the
        // driver runs.
        if (stdin_file)
            std::fclose(stdin_file);
        pjl_set_volume_root(0, nullptr);
        pjl_set_volume_root(1, nullptr);
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, so the base teardown
        // still runs.
        std::filesystem::remove_all(dir, ec);
        env_fixture::TearDown();
    }

    // Writes a file in the test folder; returns its path.
    std::string file(const std::string& name, const std::string& contents)
    {
        const std::filesystem::path p = dir / name;
        // The temporary stream closes at the end of this statement, so the contents are written
        // out before the path is returned. Folders named in the path must already exist.
        std::ofstream(p, std::ios::binary) << contents;
        return p.string();
    }
    // Makes the library's standard input read `contents`.
    void set_stdin(const std::string& contents)
    {
        stdin_file = std::tmpfile();
        ASSERT_NE(stdin_file, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), stdin_file);
        // Writing leaves the position at the end; without this the driver would read an empty
        // input.
        std::rewind(stdin_file);
        env.ctx()->fstdin = stdin_file;
    }
    // Runs the driver with the recording interpreters and devices (the
    // library's devices with `devices` null).
    int run(std::vector<std::string> args,
            const pl_interp_procs_t* const* pdl_list = rec_pdl_list,
            const kx_device* const* devices = rec_device_list)
    {
        // Inserted before any pointers are taken, since growing the vector may move the strings.
        // Two arguments give a count of 3 and four argv entries, the last of them null and not
        // counted.
        args.insert(args.begin(), "corvane");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pl_main_setup_t setup = {pdl_list, devices, env.mem()};
        return pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
    }
    const std::string& log() const { return driver_log(); }

    std::filesystem::path dir;
    std::FILE* stdin_file = nullptr;
};

}  // namespace corvane::testing
