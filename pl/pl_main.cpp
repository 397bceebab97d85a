// The job driver: start-up, the universe of interpreters, the loop over the
// input files with PJL mode and language selection, the error flush, the
// output device, the page actions and tear-down.
#include "pl/pl_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/lib_seams.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/param/param_list.h"
#include "base/platform/kp_unix.h"
#include "base/stream/iodev.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

#include <sys/stat.h>

namespace corvane {

// A run given no interpreter list has none: every language job then stops
// with "No language interpreter is available.".  The program's entry passes
// the records of the language libraries it is built with.
const pl_interp_procs_t* const* pl_main_pdl_implementation()
{
    static const pl_interp_procs_t* const none[] = {nullptr};
    return none;
}

namespace {

constexpr const char* device_root_cname = "pl_top_create_device";

void set_text(char* text, std::uint32_t size, const char* format, const char* arg = nullptr)
{
    if (text && size > 0)
        std::snprintf(text, size, format, arg);
}

void unregister_device_root(pl_main_instance_t* pmi)
{
    if (pmi->device_root_registered)
        kq_unregister_root(pmi->memory, &pmi->device_root, device_root_cname);
    pmi->device_root_registered = false;
}

int list_index(const pl_interp_procs_t* const* list, const pl_interp_procs_t* record)
{
    for (int i = 0; list[i]; ++i)
        if (list[i] == record)
            return i;
    return -1;
}

int close_job(pl_main_universe_t* universe)
{
    return pl_dnit_job(universe->current_instance);
}

// Puts the collected command-line parameters into the device.  The list is
// passed marked as the command line's: only there may "OutputFile" name a
// command.  A device that the parameters closed is opened again.
int put_params(kx_device* device, kq_param_list* params)
{
    int code = kq_putdeviceparams_command_line(device, params);
    if (code == 1)
        code = kq_opendevice(device);
    return code < 0 ? code : 0;
}

// Sets the resolution pages are drawn at.  An open device takes it as a
// parameter, so that its page memory follows: a page buffer reallocated at
// one resolution must not be drawn at another.  A device the change closed
// is opened again.
int set_device_resolution(kx_device* dev, float xres, float yres)
{
    if (!dev->is_open) {
        kx_device_set_resolution(dev, xres, yres);
        return 0;
    }
    if (dev->HWResolution[0] == xres && dev->HWResolution[1] == yres)
        return 0;
    kq_c_param_list list{};
    kq_c_param_list_write(&list, dev->memory);
    const float res[2] = {xres, yres};
    int code = param_write_float_values(&list, "HWResolution", res, 2, 0);
    if (code >= 0) {
        kq_c_param_list_read(&list);
        code = kq_putdeviceparams(dev, &list);
    }
    kq_c_param_list_release(&list);
    if (code >= 0 && !dev->is_open)
        code = kq_opendevice(dev);
    return code < 0 ? code : 0;
}

// The heap a memory allocates from: the memory itself or the target of a
// chunk sub-allocator; none when it is neither.
kq_malloc_memory_t* heap_under(kq_memory_t* memory)
{
    if (memory && memory->procs.alloc_bytes == chunk_procs.alloc_bytes)
        memory = kq_memory_chunk_target(memory);
    if (memory && memory->procs.alloc_bytes == kq_malloc_memory_procs.alloc_bytes)
        return kq_malloc_memory(memory);
    return nullptr;
}

}  // namespace

// ---- Settings --------------------------------------------------------------

void pl_main_init_instance(pl_main_instance_t* pmi, kq_memory_t* memory)
{
    *pmi = pl_main_instance_t{};
    pmi->memory = memory;
    pmi->device_memory = memory;
    pmi->error_report = -1;
    pmi->pause = true;
    pmi->first_page = 1;
    pmi->last_page = 2147483647;
    pmi->device = nullptr;
    pmi->implementation = nullptr;
    pmi->page_count = 0;
    pmi->resolution_saved = false;
    pmi->viewer = false;
    std::strcpy(pmi->pcl_personality, "PCL");
    pmi->interpolate = false;
    kp_get_usertime(pmi->base_time);
}

void pl_print_usage(const pl_main_instance_t* pmi, const char* text)
{
    long now[2];
    kp_get_usertime(now);
    const double seconds = static_cast<double>(now[0] - pmi->base_time[0]) +
                           static_cast<double>(now[1] - pmi->base_time[1]) / 1e9;
    errprintf(pmi->memory, "%% %s time = %g, pages = %d\n", text, seconds, pmi->page_count);
}

namespace {

// The usage text through `put` (one piece of text at a time).  The "-L"
// choices are the languages the program is built with; the default device
// is the first of the device list.
template <typename Put>
void write_usage(const pl_main_instance_t* pmi, const char* program_name, const pl_interp_procs_t* const* pdl,
                 Put put)
{
    char line[512];
    std::snprintf(line, sizeof line, "Usage: %s [option* file]+...\n", program_name);
    put(line);
    std::string languages;
    for (int i = 0; pdl && pdl[i]; ++i) {
        if (i > 0)
            languages += '|';
        languages += pl_characteristics(pdl[i])->language;
    }
    std::snprintf(line, sizeof line, "Options: -dNOPAUSE -E[#] -h -L<%s> -K<maxK> -l<PCL5C|PCL5E|RTL> -Z...\n",
                  languages.c_str());
    put(line);
    put("         -sDEVICE=<dev> -g<W>x<H> -r<X>[x<Y>] -d{First|Last}Page=<#>\n");
    put("         -sOutputFile=<file> (-s<option>=<string> | -d<option>[=<value>])*\n");
    put("         -J<PJL commands> -sPAPERSIZE=<paper> --help --version\n");
    const pl_characteristics_t* pjl = pl_characteristics(&pjl_implementation);
    if (pjl->version) {
        std::snprintf(line, sizeof line, "Version: %s\n", pjl->version);
        put(line);
    }
    if (pjl->build_date) {
        std::snprintf(line, sizeof line, "Build date: %s\n", pjl->build_date);
        put(line);
    }
    put("Devices:");
    for (int i = 0; pmi->device_list && pmi->device_list[i]; ++i) {
        if (i % 9 == 8)
            put("\n");
        std::snprintf(line, sizeof line, " %s", kq_devicename(pmi->device_list[i]));
        put(line);
    }
    put("\n");
    if (pmi->device_list && pmi->device_list[0]) {
        std::snprintf(line, sizeof line, "Default device (without -sDEVICE): %s\n",
                      kq_devicename(pmi->device_list[0]));
        put(line);
    }
}

}  // namespace

int pl_usage(const pl_main_instance_t* pmi, const char* program_name)
{
    kq_memory_t* mem = pmi->memory;
    write_usage(pmi, program_name, pmi->languages, [mem](const char* text) { errprintf(mem, "%s", text); });
    return -1;
}

void pl_usage_to(const pl_main_instance_t* pmi, const char* program_name, std::FILE* out)
{
    write_usage(pmi, program_name, pmi->languages, [out](const char* text) { std::fputs(text, out); });
    std::fflush(out);
}

// ---- The device ----------------------------------------------------------------

int pl_top_create_device(pl_main_instance_t* pmi, int index, bool is_default)
{
    if (index < 0)
        return -1;
    if (is_default && pmi->device)
        return 0;
    int count = 0;
    while (pmi->device_list && pmi->device_list[count])
        ++count;
    if (index >= count)
        return -1;
    if (pmi->device) {
        // A device that was installed is closed and freed by the next
        // selection; one that never was has no other owner.
        unregister_device_root(pmi);
        if (!pmi->device_selected)
            kx_device_retain(pmi->device, false);
        pmi->device = nullptr;
    }
    const int code = kq_copydevice(&pmi->device, pmi->device_list[index], pmi->device_memory);
    pmi->device_selected = false;
    if (pmi->device) {
        if (kq_register_struct_root(pmi->memory, &pmi->device_root, reinterpret_cast<void**>(&pmi->device),
                                    device_root_cname) >= 0)
            pmi->device_root_registered = true;
    }
    return code;
}

// ---- The universe ------------------------------------------------------------

int pl_main_universe_init(pl_main_universe_t* universe, char* text, std::uint32_t text_size, kq_memory_t* memory,
                          const pl_interp_procs_t* const* list, pl_interp_instance_t* pjl_instance,
                          pl_main_instance_t* pmi, pl_page_action_t pre_page, pl_page_action_t post_page)
{
    *universe = pl_main_universe_t{};
    universe->memory = memory;
    universe->pdl_implementation = list;
    universe->main_instance = pmi;
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory))
        ctx->top_of_system = universe;
    pmi->device_memory = memory;

    for (int i = 0; list[i]; ++i) {
        const char* language = pl_characteristics(list[i])->language;
        if (i == pl_main_max_interpreters) {
            set_text(text, text_size, "Unable to create %s interpreter.\n", language);
            pl_main_universe_dnit(universe, nullptr, 0);
            return -1;
        }
        if (pl_allocate_interp(&universe->pdl_interp_array[i], list[i], memory) < 0 ||
            pl_allocate_interp_instance(&universe->current_instance, universe->pdl_interp_array[i], memory) < 0) {
            set_text(text, text_size, "Unable to create %s interpreter.\n", language);
            universe->current_instance = nullptr;
            pl_main_universe_dnit(universe, nullptr, 0);
            return -1;
        }
        pl_interp_instance_t* instance = universe->current_instance;
        universe->pdl_instance_array[i] = instance;
        if (pl_set_client_instance(instance, pjl_instance, PJL_CLIENT) < 0 ||
            pl_set_client_instance(instance, universe->pdl_instance_array[0], PCL_CLIENT) != 0 ||
            pl_set_pre_page_action(instance, pre_page, pmi) < 0 ||
            pl_set_post_page_action(instance, post_page, pmi) < 0 ||
            pl_get_device_memory(instance, &pmi->device_memory) < 0) {
            set_text(text, text_size, "Unable to init %s interpreter.\n", language);
            universe->current_instance = nullptr;
            pl_main_universe_dnit(universe, nullptr, 0);
            return -1;
        }
    }
    // No language is current until the first selection.
    universe->current_instance = nullptr;
    return 0;
}

pl_interp_instance_t* pl_main_universe_select(pl_main_universe_t* universe, char* text, std::uint32_t text_size,
                                              pl_interp_instance_t* pjl_instance,
                                              const pl_interp_procs_t* implementation, pl_main_instance_t* pmi,
                                              kq_param_list* params)
{
    kx_device* device = pmi->device;
    if (!device) {
        set_text(text, text_size, "No output device is available.\n");
        return nullptr;
    }
    const int index = list_index(universe->pdl_implementation, implementation);
    if (index < 0) {
        set_text(text, text_size, "Unable to create %s interpreter.\n", pl_characteristics(implementation)->language);
        return nullptr;
    }

    // 1. Take the device out of the interpreter that has it, and close a
    //    device the command line has replaced.
    if ((universe->current_implementation && universe->current_implementation != implementation) ||
        (universe->current_device && universe->current_device != device)) {
        if (universe->current_instance && universe->current_device &&
            pl_remove_device(universe->current_instance) < 0) {
            set_text(text, text_size, "Unable to deselect device from interp instance.\n");
            return nullptr;
        }
        if (universe->current_device && universe->current_device != device) {
            kx_device* old = universe->current_device;
            if (kq_closedevice(old) < 0) {
                set_text(text, text_size, "Unable to close device.\n");
                return nullptr;
            }
            universe->current_device = nullptr;
            kx_device_retain(old, false);
        }
    }

    // 2. Make the implementation current.
    bool newly_opened = false;
    bool install;
    if (!universe->current_implementation || universe->current_implementation != implementation) {
        universe->current_instance = universe->pdl_instance_array[index];
        universe->current_implementation = implementation;
        install = true;
    } else {
        install = universe->current_device == nullptr;
    }

    // 3. A device not yet installed gets the parameters and is opened.
    if (!universe->current_device) {
        if (kq_putdeviceparams_command_line(device, params) < 0) {
            set_text(text, text_size, "Unable to set params into device.\n");
            return nullptr;
        }
        if (kq_opendevice(device) < 0) {
            set_text(text, text_size, "Unable to open new device.\n");
            return nullptr;
        }
        universe->current_device = device;
        pmi->device_selected = true;
        newly_opened = true;
    }

    if (install) {
        // 4. Install it in the instance.
        pl_interp_instance_t* instance = universe->current_instance;
        std::memcpy(instance->pcl_personality, pmi->pcl_personality, sizeof instance->pcl_personality);
        instance->interpolate = pmi->interpolate;
        if (pl_set_device(instance, universe->current_device) < 0) {
            set_text(text, text_size, "Unable to install device into PDL interp.\n");
            return nullptr;
        }
        // 5. Pages before the first one to print are drawn at a substitute
        //    resolution: 10 dpi for a viewer, else the device's own.
        kx_device* dev = universe->current_device;
        if (static_cast<long long>(pmi->page_count) + 1 < pmi->first_page && !pmi->resolution_saved) {
            pmi->resolution_saved = true;
            pmi->saved_x_resolution = dev->HWResolution[0];
            pmi->saved_y_resolution = dev->HWResolution[1];
            const char* viewer = pjl_proc_get_envvar(pjl_instance, "viewer");
            pmi->viewer = viewer && pjl_proc_compare(pjl_instance, viewer, "on") == 0;
            if (pmi->viewer)
                set_device_resolution(dev, 10, 10);
            else
                set_device_resolution(dev, pmi->saved_x_resolution, pmi->saved_y_resolution);
        }
        if (newly_opened)
            return universe->current_instance;
    }

    // 6. The parameters once more.
    if (put_params(universe->current_device, params) < 0) {
        set_text(text, text_size, "Unable to set params into device.\n");
        return nullptr;
    }
    return universe->current_instance;
}

int pl_main_universe_dnit(pl_main_universe_t* universe, char* text, std::uint32_t text_size)
{
    if (universe->current_instance && universe->current_device &&
        pl_remove_device(universe->current_instance) < 0) {
        set_text(text, text_size, "Unable to close out PDL instance.\n");
        return -1;
    }
    for (int i = 0; universe->pdl_implementation && universe->pdl_implementation[i] &&
                    i < pl_main_max_interpreters;
         ++i) {
        const char* language = pl_characteristics(universe->pdl_implementation[i])->language;
        if (universe->pdl_instance_array[i]) {
            const int code = pl_deallocate_interp_instance(universe->pdl_instance_array[i]);
            universe->pdl_instance_array[i] = nullptr;
            if (code < 0) {
                set_text(text, text_size, "Unable to close out %s instance.\n", language);
                return -1;
            }
        }
        if (universe->pdl_interp_array[i]) {
            const int code = pl_deallocate_interp(universe->pdl_interp_array[i]);
            universe->pdl_interp_array[i] = nullptr;
            if (code < 0) {
                set_text(text, text_size, "Unable to close out %s instance.\n", language);
                return -1;
            }
        }
    }
    universe->current_instance = nullptr;
    universe->current_implementation = nullptr;
    if (kx_device* dev = universe->current_device) {
        universe->current_device = nullptr;
        // Closed here, not silently by the release: a file that cannot be
        // finished loses its last pages.
        universe->device_close_code = kq_closedevice(dev);
        pl_main_instance_t* pmi = universe->main_instance;
        if (pmi && pmi->device == dev) {
            unregister_device_root(pmi);
            pmi->device = nullptr;
        }
        kx_device_retain(dev, false);
    }
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(universe->memory); ctx && ctx->top_of_system == universe)
        ctx->top_of_system = nullptr;
    return 0;
}

pl_interp_instance_t* get_interpreter_from_memory(const kq_memory_t* memory)
{
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory);
    const auto* universe = ctx ? static_cast<const pl_main_universe_t*>(ctx->top_of_system) : nullptr;
    return universe ? universe->current_instance : nullptr;
}

// ---- Input --------------------------------------------------------------------

int pl_main_cursor_open(kq_memory_t* memory, pl_top_cursor_t* cursor, const char* name, std::uint8_t* buffer,
                        std::uint32_t size)
{
    std::FILE* file;
    if (std::strcmp(name, "-") == 0) {
        const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory);
        file = ctx ? ctx->fstdin : stdin;
    } else {
        file = std::fopen(name, "rb");
    }
    if (!file)
        return kq_error_ioerror;
    // A directory opens, but reading it fails: it is no input.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (std::strcmp(name, "-") != 0)
            std::fclose(file);
        errno = EISDIR;
        return kq_error_ioerror;
    }
    pl_top_cursor_init(cursor, file, buffer, size);
    return 0;
}

void pl_main_cursor_close(kq_memory_t* memory, pl_top_cursor_t* cursor)
{
    // Standard input stays open: the pause prompt and a later "-" read it.
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory);
    std::FILE* fstdin = ctx ? ctx->fstdin : stdin;
    if (cursor->file && cursor->file != fstdin)
        std::fclose(cursor->file);
    cursor->file = nullptr;
}

long pl_main_cursor_position(const pl_top_cursor_t* cursor)
{
    const long position = cursor->file ? std::ftell(cursor->file) : -1;
    if (position < 0)
        return -1;
    return position - static_cast<long>(pl_read_window_avail(&cursor->cursor));
}

std::FILE* pl_main_arg_fopen(const char* fname, void*)
{
    return std::fopen(fname, "r");
}

// ---- Page actions ---------------------------------------------------------------

int pl_pre_finish_page(pl_interp_instance_t*, void* closure)
{
    auto* pmi = static_cast<pl_main_instance_t*>(closure);
    kx_device* dev = pmi->device;
    const long long n = ++pmi->page_count;
    const long long first = pmi->first_page;
    const long long last = pmi->last_page;

    if (n + 1 >= first && n + 1 <= last && pmi->resolution_saved) {
        // The next page is printed: back to the real resolution.
        pmi->resolution_saved = false;
        if (dev)
            set_device_resolution(dev, pmi->saved_x_resolution, pmi->saved_y_resolution);
    }
    if (n > last) {
        // Past the range: the interpreter stops the job.  That is the end
        // the user asked for, not an error; the driver knows it by this flag.
        pmi->past_last_page = true;
        return -1;
    }
    if (n < first) {
        if (n + 1 < first && !pmi->resolution_saved && dev) {
            pmi->saved_x_resolution = dev->HWResolution[0];
            pmi->saved_y_resolution = dev->HWResolution[1];
            pmi->resolution_saved = true;
            if (pmi->viewer)
                set_device_resolution(dev, 10, 10);
            else
                set_device_resolution(dev, pmi->saved_x_resolution, pmi->saved_y_resolution);
        }
        return 1;
    }
    return 0;
}

int pl_post_finish_page(pl_interp_instance_t*, void* closure)
{
    auto* pmi = static_cast<pl_main_instance_t*>(closure);
    if (pmi->pause) {
        char prompt[256];
        std::snprintf(prompt, sizeof prompt, "End of page %d, press <enter> to continue.\n", pmi->page_count);
        errwrite(pmi->memory, prompt, static_cast<int>(std::strlen(prompt)));
        // A key read from the job's own input would take a byte of the job.
        const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(pmi->memory);
        std::FILE* in = ctx ? ctx->fstdin : stdin;
        if (in && !pmi->input_is_stdin)
            std::getc(in);
    } else if (kq_debug_c(':')) {
        pl_print_usage(pmi, " done :");
    }
    return 0;
}

// ---- Platform ---------------------------------------------------------------------

kq_memory_t* pl_alloc_init()
{
    kq_malloc_memory_t* heap = kq_malloc_init();
    if (!heap)
        return nullptr;
    kq_memory_t* chunk = nullptr;
    if (kq_memory_chunk_wrap(&chunk, heap) < 0) {
        kq_malloc_release(heap);
        return nullptr;
    }
    return chunk;
}

void pl_platform_init()
{
    kp_init();
    kq_debug_clear_all();
}

void pl_platform_dnit(int)
{
    kp_exit();
}

void pl_exit(int status)
{
    kp_do_exit(status);
}

// ---- The run ------------------------------------------------------------------------

namespace {

// Everything a run holds, so that every way out releases what was made.
struct pl_run {
    kq_memory_t* memory = nullptr;
    bool own_memory = false;
    kq_memory_t* saved_err_memory = nullptr;
    bool own_iodev = false;
    kq_c_param_list params{};
    bool params_open = false;
    pl_main_instance_t inst{};
    arg_list args{};
    bool args_open = false;
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl_instance = nullptr;
    pl_main_universe_t universe{};
    bool universe_open = false;
    pl_top_cursor_t cursor{};
    // The input buffer, with one byte in front so that the window's position
    // before the first byte stays inside the array.
    std::uint8_t buffer_storage[1 + pl_main_buffer_size];
    std::uint8_t* const buffer = buffer_storage + 1;
    char text[256] = {};
    bool output_lost = false;        // a job stopped with an error: the status is 1
    bool device_notice_given = false;

    ~pl_run() { release(); }

    void release()
    {
        if (cursor.file)
            pl_main_cursor_close(memory, &cursor);
        if (universe_open)
            pl_main_universe_dnit(&universe, nullptr, 0);
        universe_open = false;
        if (inst.device) {
            // A device the universe never took.
            unregister_device_root(&inst);
            kx_device_retain(inst.device, false);
            inst.device = nullptr;
        }
        if (pjl_instance)
            pl_deallocate_interp_instance(pjl_instance);
        pjl_instance = nullptr;
        if (pjl_interp)
            pl_deallocate_interp(pjl_interp);
        pjl_interp = nullptr;
        if (params_open)
            kq_c_param_list_release(&params);
        params_open = false;
        if (args_open)
            arg_finit(&args);
        args_open = false;
        pl_install_resident_font_probe(nullptr);
        if (own_iodev)
            kq_iodev_finit(memory);
        own_iodev = false;
        if (own_memory && memory) {
            kq_malloc_memory_t* heap = heap_under(memory);
            kq_memory_chunk_release(memory);
            if (heap)
                kq_malloc_release(heap);
            mem_err_print = saved_err_memory;
        }
        memory = nullptr;
    }

    // Writes a message (with at most one text argument) and gives -1.
    int fail(const char* format, const char* arg = nullptr)
    {
        char message[1024];
        std::snprintf(message, sizeof message, format, arg);
        errprintf(memory, "%s", message);
        return -1;
    }

    int run(int argc, char** argv, const pl_main_setup_t* setup);
    bool note_default_device();
};

// Whether the device has an "OutputFile" among its parameters.
bool device_takes_output_file(kx_device* dev)
{
    kq_c_param_list list{};
    kq_c_param_list_write(&list, dev->memory);
    bool takes = false;
    if (kq_getdeviceparams(dev, &list) >= 0) {
        kq_c_param_list_read(&list);
        kq_param_string name{};
        takes = param_read_string(&list, "OutputFile", &name) == 0;
    }
    kq_c_param_list_release(&list);
    return takes;
}

int pl_run::run(int argc, char** argv, const pl_main_setup_t* setup)
{
    saved_err_memory = mem_err_print;
    if (setup && setup->memory) {
        memory = setup->memory;
    } else {
        memory = pl_alloc_init();
        own_memory = memory != nullptr;
    }
    if (!memory) {
        std::fputs("Unable to create the memory manager.\n", stderr);
        return -1;
    }
    const pl_interp_procs_t* const* pdl_list =
        setup && setup->pdl_list ? setup->pdl_list : pl_main_pdl_implementation();

    // Start-up.
    pl_platform_init();
    if (kq_lib_init1(memory) < 0)
        return fail("Unable to initialise the library.\n");
    kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory);
    if (ctx && !ctx->io_device_table) {
        if (kq_iodev_init(memory) < 0)
            return fail("Unable to initialise the I/O devices.\n");
        own_iodev = true;
    }
    // PJL's font sources look into %rom%ttfonts/ through this probe.
    pl_install_resident_font_probe(memory);
    kq_c_param_list_write(&params, memory);
    kq_param_list_set_persist_keys(&params, 0);
    params_open = true;
    pl_main_init_instance(&inst, memory);
    inst.heap = heap_under(memory);
    if (setup && setup->device_list) {
        inst.device_list = setup->device_list;
    } else {
        const kx_device* const* list = nullptr;
        kq_lib_device_list(&list, nullptr);
        inst.device_list = list;
    }
    inst.languages = pdl_list;
    arg_init(&args, argv, argc, pl_main_arg_fopen, nullptr);
    args_open = true;

    if (pl_allocate_interp(&pjl_interp, &pjl_implementation, memory) < 0 ||
        pl_allocate_interp_instance(&pjl_instance, pjl_interp, memory) < 0) {
        pjl_instance = nullptr;
        return fail("Unable to create PJL interpreter.");
    }
    if (pl_main_universe_init(&universe, text, sizeof text, memory, pdl_list, pjl_instance, &inst,
                              pl_pre_finish_page, pl_post_finish_page) < 0)
        return fail("%s", text);
    universe_open = true;

    pl_interp_instance_t* instance = nullptr;   // stays current from file to file
    for (;;) {
        // 1-3: a PJL job begins; the options before the next file.
        if (pl_init_job(pjl_instance) < 0)
            return fail("Unable to init PJL job.\n");
        if (argc == 1)
            return pl_usage(&inst, argv[0]);
        const char* filename = nullptr;
        const int options = pl_main_process_options(&inst, &args, &params, pjl_instance, pdl_list, &filename);
        if (options < 0) {
            // The argument reader has said what went wrong; any other
            // option error shows the usage text.
            if (options != kq_error_Fatal)
                pl_usage(&inst, argv[0]);
            return -1;
        }
        if (options == pl_main_options_help || options == pl_main_options_version) {
            std::FILE* out = ctx && ctx->fstdout ? ctx->fstdout : stdout;
            if (options == pl_main_options_help)
                pl_usage_to(&inst, argv[0], out);
            else
                std::fprintf(out, "%s %s\n", kq_program_name(), pl_characteristics(&pjl_implementation)->version);
            std::fflush(out);
            return 0;
        }
        if (!filename)
            break;
        if (!note_default_device())
            return -1;

        // 4: open the input.
        errno = 0;
        if (pl_main_cursor_open(memory, &cursor, filename, buffer, pl_main_buffer_size) < 0) {
            const int reason = errno;
            char message[512];
            std::snprintf(message, sizeof message, "Unable to open %s for reading: %s.\n", filename,
                          reason ? std::strerror(reason) : "unknown error");
            return fail("%s", message);
        }
        inst.input_is_stdin = cursor.file == (ctx ? ctx->fstdin : stdin);

        enum step_t { pjl_mode, fetch, to_pjl, after_pjl, process, select, end_of_file, next_file };
        bool in_pjl_mode = true;
        bool new_job = false;
        step_t step = pjl_mode;
        while (step != next_file) {
            switch (step) {
            case pjl_mode:   // 5
                in_pjl_mode = true;
                new_job = false;
                step = fetch;
                break;
            case fetch:      // 6
                step = pl_top_cursor_next(&cursor) > 0 ? to_pjl : end_of_file;
                break;
            case to_pjl:     // 7
                step = after_pjl;
                if (in_pjl_mode && pl_process(pjl_instance, &cursor.cursor) == kq_error_InterpreterExit) {
                    in_pjl_mode = false;
                    step = select;
                }
                break;
            case after_pjl:  // 8
                // After an error flush a language job starts only once PJL
                // hands the input over: input that ends in PJL (a universal
                // exit language sequence at its very end) starts none.
                step = new_job ? fetch : instance ? process : fetch;
                break;
            case process: {  // 9
                if (instance->interp->implementation->process_file && cursor.file != ctx->fstdin) {
                    const int code = pl_process_file(instance, filename);
                    if (code < 0)
                        errprintf(memory, "Warning interpreter exited with error code %d\n", code);
                    if (close_job(&universe) < 0)
                        return fail("Unable to deinit PJL.\n");
                    step = next_file;
                    break;
                }
                const int code = pl_process(instance, &cursor.cursor);
                if (code == kq_error_InterpreterExit) {
                    if (close_job(&universe) < 0)
                        return fail("Unable to deinit PDL job.\n");
                    if (pl_init_job(pjl_instance) < 0)
                        return fail("Unable to init PJL job.\n");
                    pl_renew_cursor_status(&cursor);
                    step = pjl_mode;
                    break;
                }
                new_job = false;
                if (code >= 0) {
                    step = fetch;
                    break;
                }
                // An interpreter error: skip to the next universal exit
                // language sequence and give the input back to PJL.  A job
                // stopped at LastPage is skipped the same way, quietly: the
                // pages asked for are out.
                const bool range_end = inst.past_last_page;
                inst.past_last_page = false;
                if (!range_end) {
                    errprintf(memory, "Warning interpreter exited with error code %d\n", code);
                    errprintf(memory, "Flushing to end of job\n");
                    output_lost = true;
                }
                int flushed = pl_flush_to_eoj(instance, &cursor.cursor);
                while (flushed == 0 && pl_top_cursor_next(&cursor) > 0)
                    flushed = pl_flush_to_eoj(instance, &cursor.cursor);
                if (!range_end)
                    pl_report_errors(instance, code, pl_main_cursor_position(&cursor), inst.error_report > 0);
                if (close_job(&universe) < 0)
                    return fail("Unable to deinit PJL.\n");
                in_pjl_mode = true;
                new_job = true;
                step = pl_top_cursor_next(&cursor) > 0 ? to_pjl : end_of_file;
                break;
            }
            case select: {   // 10-11
                if (ctx && ctx->kq_next_id > 0xFF000000u)
                    return fail("Once a year reset the kq_next_id.\n");
                const pl_interp_procs_t* chosen = inst.implementation;
                if (!chosen) {
                    const char* language = pjl_proc_get_envvar(pjl_instance, "language");
                    for (int i = 0; language && pdl_list[i]; ++i) {
                        if (std::strcmp(pl_characteristics(pdl_list[i])->language, language) == 0) {
                            chosen = pdl_list[i];
                            break;
                        }
                    }
                }
                if (!chosen) {
                    const std::uint32_t avail = pl_read_window_avail(&cursor.cursor);
                    for (int i = 0; pdl_list[i]; ++i) {
                        const char* sense = pl_characteristics(pdl_list[i])->auto_sense_string;
                        const std::size_t len = sense ? std::strlen(sense) : 0;
                        if (sense && len <= avail && std::memcmp(cursor.cursor.ptr + 1, sense, len) == 0) {
                            chosen = pdl_list[i];
                            break;
                        }
                    }
                }
                if (!chosen)
                    chosen = pdl_list[0];
                if (!chosen)
                    return fail("No language interpreter is available.\n");
                instance = pl_main_universe_select(&universe, text, sizeof text, pjl_instance, chosen, &inst,
                                                   &params);
                if (!instance)
                    return fail("%s", text);
                if (pl_init_job(instance) < 0)
                    return fail("Unable to init PDL job.\n");
                step = process;
                break;
            }
            case end_of_file:   // 12
                if (cursor.status < 0 || (cursor.file && std::ferror(cursor.file))) {
                    // Not the end of the file: the rest of it is lost.
                    errprintf(memory, "Error reading %s: the rest of it is not processed.\n", filename);
                    output_lost = true;
                }
                if (!in_pjl_mode) {
                    // The end of the data can end a page: its errors count.
                    const int code = pl_process_eof(instance);
                    if (code < 0 && !inst.past_last_page) {
                        errprintf(memory, "Warning interpreter exited with error code %d\n", code);
                        output_lost = true;
                    }
                    inst.past_last_page = false;
                    if (close_job(&universe) < 0)
                        return fail("Unable to deinit PDL job.\n");
                }
                step = next_file;
                break;
            case next_file:
                break;
            }
        }
        // Whatever PJL still had in progress (a download, a line) ends with
        // the file, so that the next file reaches its interpreter intact.
        pl_process_eof(pjl_instance);
        pl_main_cursor_close(memory, &cursor);
    }

    // End of the run.
    universe_open = false;
    if (pl_main_universe_dnit(&universe, text, sizeof text) < 0)
        return fail("%s", text);
    if (universe.device_close_code < 0) {
        errprintf(memory, "Unable to finish the output file: error code %d (%s).\n", universe.device_close_code,
                  kq_errstr(universe.device_close_code));
        output_lost = true;
    }
    const int code_instance = pl_deallocate_interp_instance(pjl_instance);
    pjl_instance = nullptr;
    const int code_interp = pl_deallocate_interp(pjl_interp);
    pjl_interp = nullptr;
    if (code_instance < 0 || code_interp < 0)
        return fail("Unable to close out PJL instance.\n");
    if (kq_debug_c('A'))
        pl_print_usage(&inst, "Final time");
    pl_platform_dnit(0);
    return output_lost ? pl_main_output_lost : 0;
}

// Without "-sDEVICE=" the pages go to the first device of the list; when an
// output file is named and that device writes none, say so once.  The
// display device needs a display: without one the run stops here (false)
// with one line saying how to name a file device.
bool pl_run::note_default_device()
{
    if (inst.device_named || !inst.device)
        return true;
    const char* name = kq_devicename(inst.device);
    const char* display = std::getenv("DISPLAY");
    if ((std::strcmp(name, "x11") == 0 || std::strcmp(name, "x11alpha") == 0) && (!display || !*display)) {
        errprintf(memory, "No -sDEVICE given and no X display (DISPLAY is not set) for the default device %s: "
                          "name a file device, for example -sDEVICE=ppmraw -sOutputFile=page%%d.ppm.\n",
                  name);
        return false;
    }
    if (device_notice_given || !inst.output_file_named)
        return true;
    device_notice_given = true;
    if (device_takes_output_file(inst.device))
        return true;
    errprintf(memory, "No -sDEVICE given: the default device %s writes no file, OutputFile is not used.\n",
              kq_devicename(inst.device));
    return true;
}

}  // namespace

int pl_main_run(int argc, char** argv, const pl_main_setup_t* setup)
{
    pl_run run;
    return run.run(argc, argv, setup);
}

int pl_main(int argc, char** argv, const pl_interp_procs_t* const* pdl_implementation)
{
    pl_main_setup_t setup{};
    setup.pdl_list = pdl_implementation;
    return pl_main_run(argc, argv, &setup);
}

}  // namespace corvane
