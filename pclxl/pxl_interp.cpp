// The PCL XL interpreter record and its instance (see pxl_interp.h).
#include "pclxl/pxl_interp.h"

#include <cstring>

#include "base/color/icc_manager.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/font/font.h"
#include "base/memory/memory.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "pclxl/pxl_error.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"

namespace corvane {

// Turns PCL XL byte streams into pages for the job driver, which calls in through a table of
// procedures. Allocation ties together a graphics state, a parser and a PCL XL state, and the last
// of these points back to the instance. The processing call reads the stream header itself, starts
// an implicit session in the byte order it names, and then passes the buffers on to the parser.
// Finished pages come back through the state's end-page hook, where the driver's page actions run
// around the output. A device must be set and the job initialised before bytes are fed, and an
// ended job takes no more input until the next initialisation.
const pl_characteristics_t pxl_characteristics = {
    "PCLXL",          // language
    ") HP-PCL XL",    // auto-sense string
    "Brellan",        // manufacturer
    nullptr,          // version
    nullptr,          // build date
    1024,             // minimum input size
};

namespace {

constexpr const char* instance_cname = "pxl_allocate_interp_instance(pxl_interp_instance_t)";
const kq_struct_type_t st_pxl_interp_instance = kq_make_struct_type<pxl_interp_instance_t>("pxl_interp_instance_t");

// The one interpreter record of the process.
pl_interp_t pxl_interp;

// The cast is unchecked, so the pointer must come from pxl_impl_allocate_interp_instance.
pxl_interp_instance_t* pxl_instance(pl_interp_instance_t* instance) {
    return static_cast<pxl_interp_instance_t*>(instance);
}

const pl_characteristics_t* pxl_impl_characteristics(const pl_interp_procs_t*) { return &pxl_characteristics; }

// Hands out the same static record on each call, so a later call overwrites the memory and the
// table stored by an earlier one.
int pxl_impl_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory) {
    pxl_interp.implementation = record;
    pxl_interp.memory = memory;
    *interp = &pxl_interp;
    return 0;
}

// Allocates all four parts before testing any of them, so the one failure branch has to free
// whichever succeeded. The output pointer is written only on success.
int pxl_impl_allocate_interp_instance(pl_interp_instance_t** out, pl_interp_t* interp, kq_memory_t* memory) {
    auto* pxli = kq_alloc_struct_object<pxl_interp_instance_t>(memory, &st_pxl_interp_instance, instance_cname);
    kq_state* pgs = kq_state_alloc(memory);
    px_parser_state_t* st = px_process_alloc(memory);
    px_state_t* pxs = px_state_alloc(memory);
    if (!pxli || !pgs || !st || !pxs) {
        if (pxs) px_state_release(pxs);
        if (st) px_process_release(st);
        if (pgs) kq_state_free(pgs);
        if (pxli) kq_free_object(memory, pxli, instance_cname);
        return kq_error_vmerror;
    }
    kqicc_init_iccmanager(pgs);   // the default profiles; colour falls back without them
    pxli->interp = interp;
    std::strcpy(pxli->pcl_personality, "PCL");
    pxli->interpolate = false;
    pxli->memory = memory;
    pxli->pgs = pgs;
    pxli->pxs = pxs;
    pxli->st = st;
    // The header pointers are second names for the same parser and state, not owned copies.
    // Deallocation releases st and pxs alone; releasing these too would free them twice.
    pxli->header_st = st;
    pxli->header_pxs = pxs;
    pxli->pre_page_action = nullptr;
    pxli->pre_page_closure = nullptr;
    pxli->post_page_action = nullptr;
    pxli->post_page_closure = nullptr;
    pxli->process_state = 0;
    pxli->header_state = 0;
    px_state_init(pxs, pgs);
    // The way back from the state to its instance: pxl_end_page_top receives only a px_state_t and
    // casts client_data to find the graphics state and the page actions.
    pxs->client_data = pxli;
    pxs->end_page = pxl_end_page_top;
    *out = pxli;
    return 0;
}

// A client of a kind other than PCL or PJL is ignored, and the call still returns 0.
int pxl_impl_set_client_instance(pl_interp_instance_t* instance, pl_interp_instance_t* client, int kind) {
    px_state_t* pxs = pxl_instance(instance)->pxs;
    if (kind == PCL_CLIENT)
        pxs->pcls = client;
    else if (kind == PJL_CLIENT)
        pxs->pjls = client;
    return 0;
}

int pxl_impl_set_pre_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure) {
    pxl_instance(instance)->pre_page_action = action;
    pxl_instance(instance)->pre_page_closure = closure;
    return 0;
}

int pxl_impl_set_post_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure) {
    pxl_instance(instance)->post_page_action = action;
    pxl_instance(instance)->post_page_closure = closure;
    return 0;
}

int pxl_impl_set_device(pl_interp_instance_t* instance, kx_device* device) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    kq_state* pgs = pxli->pgs;
    kq_opendevice(device);   // a device that cannot open fails at its first page
    // The instance's setting reaches the PCL XL state here, so a change to it has to be made
    // before the device is set.
    pxli->pxs->interpolate = pxli->interpolate;
    int code = kq_setdevice_no_erase(pgs, device);
    if (code < 0) return code;
    code = kqicc_init_device_profile(pgs, device);
    if (code < 0) return code;
    code = px_initgraphics(pxli->pxs);
    if (code < 0) {
        // The device is already installed at this point, so a failed setup swaps in the null
        // device rather than leave the graphics state drawing on it.
        kq_nulldevice(pgs);
        return code;
    }
    kq_setaccuratecurves(pgs, 1);
    // TrueType glyphs are not grid-fitted at printer resolutions.
    if (device->HWResolution[0] >= 300 && pxli->pxs->font_dir) kq_setgridfittt(pxli->pxs->font_dir, 0);
    // This saved level is the one pxl_impl_remove_device takes off with kq_grestore_only. The two
    // calls must stay paired.
    code = kq_gsave(pgs);
    if (code < 0) {
        kq_nulldevice(pgs);
        return code;
    }
    return 0;
}

// Must run before the first bytes of each job. It is the only way out of process state 2, and
// without it a second job's header would go to the parser as operators.
int pxl_impl_init_job(pl_interp_instance_t* instance) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    px_reset_errors(pxli->pxs);
    // Big-endian is provisional: px_top_init initialises the parser again once the binding byte
    // has been read.
    px_process_init(pxli->st, true);
    pxli->process_state = 0;
    pxli->header_state = 0;
    return 0;
}

// The library's error codes as PCL XL reports them.
int px_map_library_error(int code) {
    // Codes not listed pass through unchanged, among them 0 and the codes that are already PCL
    // XL's own.
    switch (code) {
    case kq_error_vmerror: return errorInsufficientMemory;
    case kq_error_rangecheck: return errorIllegalAttributeValue;
    case kq_error_nocurrentpoint: return errorCurrentCursorUndefined;
    case kq_error_limitcheck: return errorInternalOverflow;
    case kq_error_invalidfont: return errorIllegalFontData;
    default: return code;
    }
}

// Returns 0 when it wants more input, px_end_of_language once the job has ended, or an error.
// Position in the header is kept in the instance, so the header may be split at any byte.
int pxl_impl_process(pl_interp_instance_t* instance, pl_read_window_t* cursor) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    if (pxli->process_state == 2) return px_end_of_language;
    if (pxli->process_state == 0) {
        for (;;) {
            // The cursor rests on the last byte consumed and limit on the last byte available, so
            // equal pointers mean an empty buffer and reads increment first.
            if (cursor->ptr >= cursor->limit) return 0;
            if (pxli->header_state == 0) {
                const std::uint8_t b = *++cursor->ptr;
                pxli->header_state = 1;
                // The implicit session starts whatever the byte; a session
                // that cannot start fails again at the stream's own
                // BeginSession.
                px_top_init(pxli->header_st, pxli->header_pxs, b != ')');
                // An opening parenthesis means big-endian and a closing one little-endian. With
                // '@', the session above has been started as big-endian, then state 2 is set here
                // and later calls return before reading a byte.
                if (b != '(' && b != ')') {
                    pxli->process_state = 2;
                    return errorUnsupportedBinding;
                }
            } else if (pxli->header_state == 1) {
                // The rest of the header line is skipped up to the line feed without being
                // compared with anything. Bytes after it in the same buffer go to px_process in
                // this same call.
                if (*++cursor->ptr == '\n') {
                    pxli->header_state = 2;
                    pxli->process_state = 1;
                    break;
                }
            } else {
                pxli->process_state = 2;
                return errorIllegalStreamHeader;
            }
        }
    }
    const int code = px_process(pxli->st, pxli->pxs, cursor);
    // The call that meets the end of the language reports success; the next one returns
    // px_end_of_language from the test at the top. Bytes behind the exit sequence stay in the
    // window for the next reader.
    if (code == px_end_of_language) {
        pxli->process_state = 2;
        return 0;
    }
    // The cursor moves past one further byte, unless the buffer is used up, so that the next call
    // does not resume at the same place.
    if (code == errorWarningsReported) {
        if (cursor->ptr < cursor->limit) ++cursor->ptr;
        return code;
    }
    return px_map_library_error(code);
}

// Looks for the nine-byte exit sequence and leaves the cursor just before its ESC, so the sequence
// itself is still there to be read. Returns 1 when it is complete and 0 when more input is needed.
int pxl_impl_flush_to_eoj(pl_interp_instance_t*, pl_read_window_t* cursor) {
    static const std::uint8_t uel[] = "\033%-12345X";
    constexpr std::uint32_t uel_length = 9;
    const std::uint8_t* p = cursor->ptr;
    const std::uint8_t* rlimit = cursor->limit;
    while (p < rlimit) {
        // Reading p[1] stays in the buffer because limit is the last byte itself and p is still
        // below it.
        if (p[1] == 0x1b) {
            const auto avail = static_cast<std::uint32_t>(rlimit - p);
            // At the end of a buffer only the bytes present are compared. For "abc", ESC and
            // "%-12", p stops on the c with 5 bytes left; all 5 match, so the result is 0 and
            // those 5 are kept for the next buffer.
            const std::uint32_t n = avail < uel_length ? avail : uel_length;
            if (std::memcmp(p + 1, uel, n) == 0) {
                cursor->ptr = p;
                return n == uel_length ? 1 : 0;
            }
        }
        ++p;
    }
    cursor->ptr = p;
    return 0;
}

// Cleans up the PCL XL state only. The parser and the two header states keep their values until
// pxl_impl_init_job.
int pxl_impl_process_eof(pl_interp_instance_t* instance) {
    px_state_cleanup(pxl_instance(instance)->pxs);
    return 0;
}

// Returns the code it was given, so the caller can pass it on. Codes of 0 or more are not errors
// and leave the recorded warnings alone.
int pxl_impl_report_errors(pl_interp_instance_t* instance, int code, long file_position, bool force) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    px_state_t* pxs = pxli->pxs;
    if (code >= 0) return code;
    // The interpreter's own codes come from the kernel, the rest from the
    // graphics library.
    const char* subsystem = code <= errorWarningsReported + 1 ? "KERNEL" : "GRAPHICS";
    const int report = pxs->error_report;
    const bool page = (report & eErrorPage) != 0;
    int y = page ? px_begin_error_page(pxs) : 0;
    char line[px_error_line_size];
    // The index for the next line comes back negative with the last one. It is tested only after
    // the line has been written, so the last line is not lost.
    for (int index = 0; index >= 0;) {
        index = px_error_message_line(line, index, subsystem, code, pxli->st, pxs);
        if ((report & eBackChannel) || force) errprintf(pxli->memory, "%s", line);
        // A line that failed to draw leaves its code as the position: the
        // rest are still tried (off the page).
        if (page) y = px_error_page_show(line, y, pxs);
    }
    // A position of -1 means none is known and suppresses this line, unless the report is forced.
    if (((report & 7) && file_position != -1L) || force)
        errprintf(pxli->memory, "file position of error = %ld\n", file_position);
    // The error page is closed by calling the EndPage operator directly, as if the stream had sent
    // it.
    if (page) {
        px_args_t args{};
        args.parser = pxli->st;
        args.pv_count = 1;
        pxEndPage(&args, pxs);
    }
    // Comes last because the lines above are built from the recorded errors; the next report then
    // starts empty.
    px_reset_errors(pxs);
    return code;
}

int pxl_impl_dnit_job(pl_interp_instance_t* instance) {
    px_state_cleanup(pxl_instance(instance)->pxs);
    return 0;
}

// Undoes pxl_impl_set_device: drops the saved level, then puts the null device in place. Failures
// are only logged and 0 is returned, so that teardown carries on.
int pxl_impl_remove_device(pl_interp_instance_t* instance) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    int code = kq_grestore_only(pxli->pgs);
    if (code < 0) errprintf_nomem("error code %d destroying gstate, continuing\n", code);
    code = kq_nulldevice(pxli->pgs);
    if (code < 0) errprintf_nomem("error code %d installing nulldevice, continuing\n", code);
    return 0;
}

// The order matters: what hangs on the PCL XL state goes first, then the graphics states, the
// parser and the state, and last the instance that holds the pointers to them.
int pxl_impl_deallocate_interp_instance(pl_interp_instance_t* instance) {
    pxl_interp_instance_t* pxli = pxl_instance(instance);
    kq_memory_t* memory = pxli->memory;
    px_state_t* pxs = pxli->pxs;
    // The passthrough's PCL5 state while the graphics state still exists.
    pxpcl_release(pxs);
    pl_dict_release(&pxs->font_dict);
    pl_dict_release(&pxs->builtin_font_dict);
    // The graphics state's records go with it; the bottom one is the state's.
    kq_state_free_chain(pxli->pgs);
    px_process_release(pxli->st);
    px_state_release(pxs);
    kq_free_object(memory, pxli, "pxl_impl_deallocate_interp_instance(pxl_interp_instance_t)");
    return 0;
}

int pxl_impl_deallocate_interp(pl_interp_t*) { return 0; }

// No memory of its own for the device: the driver's choice stands.
int pxl_impl_get_device_memory(pl_interp_instance_t*, kq_memory_t**) { return 0; }

}  // namespace

int px_top_init(px_parser_state_t* st, px_state_t* pxs, bool big_endian) {
    px_process_init(st, big_endian);
    // Builds by hand the arguments that a BeginSession in the stream would have delivered. They
    // live on the stack and are valid only for the call below.
    px_value_t v[3] = {};
    v[0].type = pxd_scalar | pxd_ubyte;
    v[0].attribute = pxaMeasure;
    v[0].value.i = eInch;
    v[1].type = pxd_xy | pxd_uint16;
    v[1].attribute = pxaUnitsPerMeasure;
    v[1].value.ia[0] = v[1].value.ia[1] = 100;
    v[2].type = pxd_scalar | pxd_ubyte;
    v[2].attribute = pxaErrorReport;
    v[2].value.i = eErrorPage;
    px_args_t args{};
    args.parser = st;
    args.pv[0] = &v[0];
    args.pv[1] = &v[1];
    args.pv[2] = &v[2];
    args.pv_count = 3;
    const int code = pxBeginSession(&args, pxs);
    // Positive results count as success, so callers need only test for a negative value.
    return code > 0 ? 0 : code;
}

// A negative result from either action or from the output stops the page and goes back to the
// operator. A positive one from the pre-page action drops the page, skipping output and post-page
// action, yet counts as success.
int pxl_end_page_top(px_state_t* pxs, int num_copies, int flush) {
    auto* pxli = static_cast<pxl_interp_instance_t*>(pxs->client_data);
    if (pxli->pre_page_action) {
        const int code = pxli->pre_page_action(pxli, pxli->pre_page_closure);
        if (code < 0) return code;
        if (code > 0) return 0;
    }
    int code = kq_output_page(pxli->pgs, num_copies, flush);
    if (code < 0) return code;
    if (pxli->post_page_action) {
        code = pxli->post_page_action(pxli, pxli->post_page_closure);
        if (code < 0) return code;
    }
    return 0;
}

// The entries are positional and must keep the order of the fields in pl_interp_procs_t. A null
// entry is a procedure this interpreter does not supply.
const pl_interp_procs_t pxl_implementation = {
    pxl_impl_characteristics,               // characteristics
    pxl_impl_allocate_interp,               // allocate_interp
    pxl_impl_allocate_interp_instance,      // allocate_interp_instance
    pxl_impl_set_client_instance,           // set_client_instance
    pxl_impl_set_pre_page_action,           // set_pre_page_action
    pxl_impl_set_post_page_action,          // set_post_page_action
    pxl_impl_set_device,                    // set_device
    pxl_impl_init_job,                      // init_job
    nullptr,                                // process_file
    pxl_impl_process,                       // process
    pxl_impl_flush_to_eoj,                  // flush_to_eoj
    pxl_impl_process_eof,                   // process_eof
    pxl_impl_report_errors,                 // report_errors
    pxl_impl_dnit_job,                      // dnit_job
    pxl_impl_remove_device,                 // remove_device
    pxl_impl_deallocate_interp_instance,    // deallocate_interp_instance
    pxl_impl_deallocate_interp,             // deallocate_interp
    pxl_impl_get_device_memory,             // get_device_memory
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace corvane
