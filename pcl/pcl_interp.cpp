// The PCL5 interpreter record and its instance.
#include "pcl/pcl_interp.h"

#include <cstring>

#include "base/color/icc_manager.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/paint_ops.h"
#include "base/state/state_rop.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_status.h"

namespace corvane {

const pl_characteristics_t pcl_characteristics = {
    "PCL",       // language
    "\033E",     // auto-sense string
    "Brellan",   // manufacturer
    nullptr,     // version
    nullptr,     // build date
    17,          // minimum input size
};

namespace {

constexpr const char* instance_cname = "pcl_allocate_interp_instance(pcl_interp_instance_t)";
const kq_struct_type_t st_pcl_interp_instance =
    kq_make_struct_type<pcl_interp_instance_t>("pcl_interp_instance_t");

// The one interpreter record of the process.
pl_interp_t pcl_interp;

pcl_interp_instance_t* pcl_instance(pl_interp_instance_t* instance)
{
    return static_cast<pcl_interp_instance_t*>(instance);
}

// PCL keeps no data per level of the library's gsave chain (it has its own
// stack): the client procedures hand out a token and copy nothing.
void* pcl_gstate_alloc(kq_memory_t*)
{
    static int token;
    return &token;
}
void pcl_gstate_free(void*, kq_memory_t*) {}
int pcl_gstate_copy_for(void*, const void*, kq_state_copy_reason) { return 0; }

const kq_state_client_procs pcl_gstate_procs = {
    pcl_gstate_alloc,      // alloc
    nullptr,               // copy
    pcl_gstate_free,       // free
    pcl_gstate_copy_for,   // copy_for
};

const pl_characteristics_t* pcl_impl_characteristics(const pl_interp_procs_t*)
{
    return &pcl_characteristics;
}

int pcl_impl_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory)
{
    pcl_interp.implementation = record;
    pcl_interp.memory = memory;
    *interp = &pcl_interp;
    return 0;
}

int pcl_impl_allocate_interp_instance(pl_interp_instance_t** out, pl_interp_t* interp, kq_memory_t* memory)
{
    auto* pcli = kq_alloc_struct_object<pcl_interp_instance_t>(memory, &st_pcl_interp_instance, instance_cname);
    kq_state* pgs = kq_state_alloc(memory);
    if (pgs)
        kqicc_init_iccmanager(pgs);   // the default profiles; colour falls back without them
    if (!pcli || !pgs) {
        if (pcli)
            kq_free_object(memory, pcli, instance_cname);
        if (pgs)
            kq_state_free(pgs);
        return kq_error_vmerror;
    }
    pcli->interp = interp;
    std::strcpy(pcli->pcl_personality, "PCL");
    pcli->interpolate = false;
    pcli->memory = memory;
    pcli->pre_page_action = nullptr;
    pcli->pre_page_closure = nullptr;
    pcli->post_page_action = nullptr;
    pcli->post_page_closure = nullptr;
    pcli->pst = pcl_parser_state_t{};
    pcli->pst.memory = memory;
    pcl_init_state(&pcli->pcs, memory);
    pcli->pcs.client_data = pcli;
    pcli->pcs.pgs = pgs;
    pcli->pcs.ppaper = nullptr;
    pcli->pcs.end_page = pcl_end_page_top;
    kq_state_set_client(pgs, &pcli->pcs, &pcl_gstate_procs, 0);
    const int code = pcl_do_registrations(&pcli->pcs, &pcli->pst);
    if (code < 0) {
        pcl_parser_shutdown(&pcli->pst, memory);
        pcl_free_gstate_stk(&pcli->pcs);
        kq_state_free(pgs);
        kq_free_object(memory, pcli, instance_cname);
        return code;
    }
    *out = pcli;
    return 0;
}

int pcl_impl_set_client_instance(pl_interp_instance_t* instance, pl_interp_instance_t* client, int kind)
{
    if (kind == PJL_CLIENT)
        pcl_instance(instance)->pcs.pjls = client;
    return 0;
}

int pcl_impl_set_pre_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    pcl_instance(instance)->pre_page_action = action;
    pcl_instance(instance)->pre_page_closure = closure;
    return 0;
}

int pcl_impl_set_post_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    pcl_instance(instance)->post_page_action = action;
    pcl_instance(instance)->post_page_closure = closure;
    return 0;
}

int pcl_impl_set_device(pl_interp_instance_t* instance, kx_device* device)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    pcl_state_t* pcs = &pcli->pcs;
    kq_state* pgs = pcs->pgs;

    if (std::strcmp(pcli->pcl_personality, "PCL5C") == 0)
        pcs->personality = pcl5c;
    else if (std::strcmp(pcli->pcl_personality, "PCL5E") == 0)
        pcs->personality = pcl5e;
    else if (std::strcmp(pcli->pcl_personality, "RTL") == 0)
        pcs->personality = rtl;
    else
        pcs->personality = device->color_info.num_components == 1 ? pcl5e : pcl5c;
    pcs->interpolate = pcli->interpolate;

    int code = kq_setdevice_no_erase(pgs, device);
    if (code < 0)
        return code;
    code = kqicc_init_device_profile(pgs, device);
    if (code < 0)
        return code;
    kq_setsourcetransparent(pgs, false);
    kq_settexturetransparent(pgs, false);
    kq_setaccuratecurves(pgs, 1);
    kq_setfilladjust(pgs, 0, 0);

    code = kq_gsave(pgs);
    if (code < 0) {
        kq_nulldevice(pgs);
        return code;
    }
    code = pcl_do_resets(pcs, pcl_reset_initial);
    if (code >= 0)
        code = pcl_gsave(pcs);
    // The device may still hold a page another language printed since this
    // interpreter last erased it (PCL erases after each page it prints):
    // start from a blank page.  Not when drawing into a page of a host
    // language (end_page is then not ours), whose marks are kept.
    if (code >= 0 && pcs->end_page == pcl_end_page_top && device->is_open) {
        code = kq_erasepage(pgs);
        pcs->have_page = false;
        // A device writing straight to its output cannot erase once that
        // output has failed (a full disk).  The device is still ours: the
        // job that follows meets the same error and reports it as its own,
        // and later files still run.
        if (code == kq_error_ioerror)
            code = 0;
    }
    if (code < 0) {
        kq_grestore_only(pgs);
        kq_nulldevice(pgs);
        return code;
    }
    return 0;
}

int pcl_impl_init_job(pl_interp_instance_t* instance)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    // Nothing of an earlier job (an HP-GL/2 command cut by its end) goes on.
    hpgl_end_job(&pcli->pcs, pcli->pst.hpgl_parser_state, false);
    return pcl_process_init(&pcli->pst);
}

int pcl_impl_process(pl_interp_instance_t* instance, pl_read_window_t* cursor)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    return pcl_process(&pcli->pst, &pcli->pcs, cursor);
}

int pcl_impl_flush_to_eoj(pl_interp_instance_t*, pl_read_window_t* cursor)
{
    static const std::uint8_t uel[] = "\033%-12345X";
    constexpr std::uint32_t uel_length = 9;
    const std::uint8_t* p = cursor->ptr;
    const std::uint8_t* rlimit = cursor->limit;
    while (p < rlimit) {
        if (p[1] == 0x1b) {
            const std::uint32_t avail = static_cast<std::uint32_t>(rlimit - p);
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

int pcl_impl_process_eof(pl_interp_instance_t* instance)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    int code = pcl_process_pending_data(&pcli->pst, &pcli->pcs);
    pcl_process_init(&pcli->pst);
    // HP-GL/2 mode ends with the input; a command it cut is dropped.
    const int gl_code = hpgl_end_job(&pcli->pcs, pcli->pst.hpgl_parser_state, code >= 0);
    if (code >= 0)
        code = gl_code;
    if (code < 0)
        return code;
    code = pcl_end_page(&pcli->pcs, pcl_print_if_marked);
    return code < 0 ? code : 0;
}

int pcl_impl_report_errors(pl_interp_instance_t* instance, int, long, bool)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    std::uint8_t buf[200];
    for (;;) {
        const std::uint32_t count = pcl_status_read(buf, sizeof buf, &pcli->pcs);
        if (count == 0)
            break;
        errwrite(pcli->memory, reinterpret_cast<const char*>(buf), static_cast<int>(count));
    }
    return 0;
}

int pcl_impl_dnit_job(pl_interp_instance_t*) { return 0; }

int pcl_impl_remove_device(pl_interp_instance_t* instance)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    pcl_state_t* pcs = &pcli->pcs;
    // A raster still open holds a PCL gsave level and an image on the device.
    if (pcs->raster_state.graphics_mode)
        pcl_end_graphics_mode(pcs);
    int code = pcl_grestore(pcs);
    if (code < 0)
        errprintf_nomem("error code %d restoring gstate, continuing\n", code);
    code = kq_grestore_only(pcs->pgs);
    if (code < 0)
        errprintf_nomem("error code %d destroying gstate, continuing\n", code);
    code = kq_nulldevice(pcs->pgs);
    if (code < 0)
        errprintf_nomem("error code %d installing nulldevice, continuing\n", code);
    return pcl_do_resets(pcs, pcl_reset_permanent);
}

int pcl_impl_deallocate_interp_instance(pl_interp_instance_t* instance)
{
    pcl_interp_instance_t* pcli = pcl_instance(instance);
    kq_memory_t* memory = pcli->memory;
    if (pcl_parser_shutdown(&pcli->pst, memory) < 0)
        errprintf_nomem("Undefined error shutting down parser, continuing\n");
    kq_state_free(pcli->pcs.pgs);
    pcl_free_gstate_stk(&pcli->pcs);
    pcl_free_default_objects(memory, &pcli->pcs);
    kq_free_object(memory, pcli, instance_cname);
    return 0;
}

int pcl_impl_deallocate_interp(pl_interp_t*) { return 0; }

// PCL has no memory of its own for the device: the driver's choice stands.
// (The driver's dispatch calls this slot unconditionally, so it is filled.)
int pcl_impl_get_device_memory(pl_interp_instance_t*, kq_memory_t**) { return 0; }

}  // namespace

pcl_state_t* pcl_get_gstate(pl_interp_instance_t* instance)
{
    return &pcl_instance(instance)->pcs;
}

int pcl_end_page_top(pcl_state_t* pcs, int num_copies, int flush)
{
    auto* pcli = static_cast<pcl_interp_instance_t*>(pcs->client_data);
    if (pcli->pre_page_action) {
        const int code = pcli->pre_page_action(pcli, pcli->pre_page_closure);
        if (code < 0)
            return code;
        if (code > 0)
            return 0;
    }
    int code = kq_output_page(pcs->pgs, num_copies, flush);
    if (code < 0)
        return code;
    if (pcli->post_page_action) {
        code = pcli->post_page_action(pcli, pcli->post_page_closure);
        return code <= 0 ? code : 0;
    }
    return 0;
}

const pl_interp_procs_t pcl_implementation = {
    pcl_impl_characteristics,               // characteristics
    pcl_impl_allocate_interp,               // allocate_interp
    pcl_impl_allocate_interp_instance,      // allocate_interp_instance
    pcl_impl_set_client_instance,           // set_client_instance
    pcl_impl_set_pre_page_action,           // set_pre_page_action
    pcl_impl_set_post_page_action,          // set_post_page_action
    pcl_impl_set_device,                    // set_device
    pcl_impl_init_job,                      // init_job
    nullptr,                                // process_file
    pcl_impl_process,                       // process
    pcl_impl_flush_to_eoj,                  // flush_to_eoj
    pcl_impl_process_eof,                   // process_eof
    pcl_impl_report_errors,                 // report_errors
    pcl_impl_dnit_job,                      // dnit_job
    pcl_impl_remove_device,                 // remove_device
    pcl_impl_deallocate_interp_instance,    // deallocate_interp_instance
    pcl_impl_deallocate_interp,             // deallocate_interp
    pcl_impl_get_device_memory,             // get_device_memory
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace corvane
