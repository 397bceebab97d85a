// The PJL interpreter record and the services it offers the language
// interpreters.
#include "pl/pjl_interp.h"

#include <cstdio>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/memory/memory.h"
#include "pl/pjl_fs.h"
#include "pl/pjl_parser.h"

namespace corvane {

// Wraps the PJL parser and its file services in the slot table that interpreters share. The driver
// allocates an interpreter, then an instance holding the parser state, starts a job, feeds input
// through the process slot, and frees the instance before the interpreter. Most of the slot
// functions only unwrap the state and forward to the parser or file functions. The pjl_proc_*
// functions go the other way: they take an instance, find its table through its interpreter and
// call the matching slot, so other interpreters need not know the parser state.
static_assert(std::is_trivially_copyable_v<pjl_interp_t>);
// Both records must remain trivially copyable; adding a member such as std::string would stop the
// build here.
static_assert(std::is_trivially_copyable_v<pjl_interp_instance_t>);

const kq_struct_type_t st_pjl_interp_t = kq_make_struct_type<pjl_interp_t>("pjl_interp_t");
const kq_struct_type_t st_pjl_interp_instance_t =
    kq_make_struct_type<pjl_interp_instance_t>("pjl_interp_instance_t");

namespace {

// The cast is unchecked, so the instance must be one made by pjl_impl_allocate_interp_instance.
// The result is passed on as it is, null included.
pjl_state* state_of(pl_interp_instance_t* instance)
{
    return static_cast<pjl_interp_instance_t*>(instance)->state;
}

const pl_characteristics_t* pjl_impl_characteristics(const pl_interp_procs_t*)
{
    // The version text is the product revision, written once.
    static char version[32];
    // Static storage starts zeroed, so an empty first byte means the text has not been written
    // yet. The buffer has to be static because the record below keeps a pointer to it.
    if (version[0] == '\0') {
        const long revision = kq_revision_number();
        // The last two digits become the part after the point, padded with a zero: 1003 gives
        // "10.03" and 951 gives "9.51".
        std::snprintf(version, sizeof version, "%ld.%02ld", revision / 100, revision % 100);
    }
    static const pl_characteristics_t characteristics = {
        "PJL",                    // language
        "",                       // auto_sense_string
        "Brellan",                // manufacturer
        version,                  // version
        __DATE__ " " __TIME__,    // build_date
        17,                       // min_input_size
    };
    return &characteristics;
}

int pjl_impl_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory)
{
    pjl_interp_t* pi = kq_alloc_struct_object<pjl_interp_t>(memory, &st_pjl_interp_t,
                                                             "pjl_impl_allocate_interp(pjl_interp_t)");
    if (!pi)
        return kq_error_vmerror;
    // This is the table that pjl_record later reads to dispatch every pjl_proc_* call, so it must
    // outlive the interpreter.
    pi->implementation = record;
    // Kept because pjl_impl_deallocate_interp is given no allocator and must return the record to
    // this one.
    pi->memory = memory;
    *interp = pi;
    return 0;
}

int pjl_impl_allocate_interp_instance(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory)
{
    pjl_interp_instance_t* pi = kq_alloc_struct_object<pjl_interp_instance_t>(
        memory, &st_pjl_interp_instance_t, "pjl_impl_allocate_interp_instance(pjl_interp_instance_t)");
    if (!pi)
        return kq_error_vmerror;
    // The instance only borrows the interpreter, which must therefore stay allocated as long as
    // the instance is used.
    pi->interp = interp;
    pi->memory = memory;
    pi->state = pjl_process_init(memory);
    // Without a parser state the half-built instance is released here. The caller's pointer is
    // written only on success, so nothing is left for the caller to free after an error.
    if (!pi->state) {
        kq_free_object(memory, pi, "pjl_impl_allocate_interp_instance(pjl_interp_instance_t)");
        return kq_error_vmerror;
    }
    *instance = pi;
    return 0;
}

// Any client is accepted and ignored, as PJL keeps no reference to other interpreters.
int pjl_impl_set_client_instance(pl_interp_instance_t*, pl_interp_instance_t*, int) { return 0; }
// Fills both the pre-page and the post-page slot. PJL takes neither page actions nor a device, so
// these calls report an error instead of silently accepting.
int pjl_impl_set_page_action(pl_interp_instance_t*, pl_page_action_t, void*) { return kq_error_undefined; }
int pjl_impl_set_device(pl_interp_instance_t*, kx_device*) { return kq_error_undefined; }

int pjl_impl_init_job(pl_interp_instance_t* instance)
{
    pjl_state* state = state_of(instance);
    if (!state)
        return kq_error_vmerror;
    // A download still in progress never reaches into the new job.
    pjl_end_download(state);
    // Variable texts handed out earlier by pjl_proc_get_envvar are valid only up to this point, so
    // callers must copy what they need across jobs.
    pjl_set_init_from_defaults(state);
    return 0;
}

int pjl_impl_process(pl_interp_instance_t* instance, pl_read_window_t* cursor)
{
    const int code = pjl_process(state_of(instance), cursor);
    // The parser's code 1 is turned into the interpreter interface's exit code, which tells the
    // driver that PJL has finished its part; other codes, errors included, pass through unchanged.
    return code == 1 ? kq_error_InterpreterExit : code;
}

int pjl_impl_flush_to_eoj(pl_interp_instance_t*, pl_read_window_t* cursor)
{
    // Works on the cursor alone and leaves the parser state untouched. The result is 1 once the
    // skip reports success and 0 when it does not, in which case the caller has to supply more
    // input.
    return pjl_skip_to_uel(cursor) ? 1 : 0;
}

// The end of an input file: a download or a line still in progress ends
// with it.
int pjl_impl_process_eof(pl_interp_instance_t* instance)
{
    // A missing state is tolerated, and the end of input is reported as success in either case.
    if (pjl_state* state = state_of(instance))
        pjl_end_of_input(state);
    return 0;
}
// Neither reporting errors nor ending a job needs work here, so both slots succeed, which lets the
// driver call them without a special case for PJL.
int pjl_impl_report_errors(pl_interp_instance_t*, int, long, bool) { return 0; }
int pjl_impl_dnit_job(pl_interp_instance_t*) { return 0; }
int pjl_impl_remove_device(pl_interp_instance_t*) { return kq_error_undefined; }

int pjl_impl_deallocate_interp_instance(pl_interp_instance_t* instance)
{
    pjl_interp_instance_t* pi = static_cast<pjl_interp_instance_t*>(instance);
    // Read out first because the last step frees the record that holds it. The state goes before
    // the instance for the same reason: pi->state is the only pointer to it here.
    kq_memory_t* memory = pi->memory;
    pjl_process_destroy(pi->state, memory);
    kq_free_object(memory, pi, "pjl_impl_deallocate_interp_instance(pjl_interp_instance_t)");
    return 0;
}

int pjl_impl_deallocate_interp(pl_interp_t* interp)
{
    // The allocator is fetched as an argument before the record is released. Free the instances
    // first, since pjl_record reaches the table through this record.
    kq_free_object(interp->memory, interp, "pjl_impl_deallocte_interp(pjl_interp_t)");
    return 0;
}

int pjl_impl_get_device_memory(pl_interp_instance_t*, kq_memory_t**) { return 0; }

char* pjl_impl_get_envvar(pl_interp_instance_t* pjl, const char* name)
{
    // The returned text is the parser's own storage, not a copy, so the caller must not free it.
    return pjl_get_envvar(state_of(pjl), name);
}

// Comparison, symbol-set mapping and the two number conversions depend only on their arguments,
// which is why these slots ignore the instance.
int pjl_impl_compare(pl_interp_instance_t*, const char* a, const char* b) { return pjl_compare(a, b); }

int pjl_impl_map_pjl_sym_to_pcl_sym(pl_interp_instance_t*, const char* name)
{
    return pjl_map_pjl_sym_to_pcl_sym(name);
}

int pjl_impl_vartoi(pl_interp_instance_t*, const char* text) { return pjl_vartoi(text); }
double pjl_impl_vartof(pl_interp_instance_t*, const char* text) { return pjl_vartof(text); }

char* pjl_impl_fontsource_to_path(pl_interp_instance_t* pjl, const char* designator)
{
    // The path is also borrowed storage, belonging to the font-source table.
    return pjl_fontsource_to_path(state_of(pjl), designator);
}

int pjl_impl_set_next_fontsource(pl_interp_instance_t* pjl)
{
    return pjl_set_next_fontsource(state_of(pjl));
}

int pjl_impl_register_permanent_soft_font_deletion(pl_interp_instance_t* pjl, int number)
{
    // The result matters to the caller: 1 asks it to re-establish its font environment.
    return pjl_register_permanent_soft_font_deletion(state_of(pjl), number);
}

int pjl_impl_register_permanent_soft_font_addition(pl_interp_instance_t* pjl)
{
    // A result of 256 lies just outside the valid numbers 0-255 and means that none was free, so
    // test for it before using the number.
    return pjl_register_permanent_soft_font_addition(state_of(pjl));
}

long pjl_impl_get_named_resource_size(pl_interp_instance_t* pjl, const char* name)
{
    // Callers ask for the size first, to allocate a buffer and to learn whether the resource
    // exists at all.
    return pjl_get_named_resource_size(state_of(pjl), name);
}

int pjl_impl_get_named_resource(pl_interp_instance_t* pjl, const char* name, std::uint8_t* buffer, long size)
{
    // An absent resource also yields 0, so success alone does not prove that the buffer was
    // filled; a nonzero size from the previous slot does show that the file was there.
    return pjl_get_named_resource(state_of(pjl), name, buffer, size);
}

}  // namespace

// The initializers must follow the order in which the slots are declared, and the trailing numbers
// give each position. The process_file slot is null, so a caller must test it before use and feed
// PJL through the process slot instead.
const pl_interp_procs_t pjl_implementation = {
    .characteristics = pjl_impl_characteristics,                          // 0
    .allocate_interp = pjl_impl_allocate_interp,                          // 1
    .allocate_interp_instance = pjl_impl_allocate_interp_instance,        // 2
    .set_client_instance = pjl_impl_set_client_instance,                  // 3
    .set_pre_page_action = pjl_impl_set_page_action,                      // 4
    .set_post_page_action = pjl_impl_set_page_action,                     // 5
    .set_device = pjl_impl_set_device,                                    // 6
    .init_job = pjl_impl_init_job,                                        // 7
    .process_file = nullptr,                                              // 8
    .process = pjl_impl_process,                                          // 9
    .flush_to_eoj = pjl_impl_flush_to_eoj,                                // 10
    .process_eof = pjl_impl_process_eof,                                  // 11
    .report_errors = pjl_impl_report_errors,                              // 12
    .dnit_job = pjl_impl_dnit_job,                                        // 13
    .remove_device = pjl_impl_remove_device,                              // 14
    .deallocate_interp_instance = pjl_impl_deallocate_interp_instance,    // 15
    .deallocate_interp = pjl_impl_deallocate_interp,                      // 16
    .get_device_memory = pjl_impl_get_device_memory,                      // 17
    .get_envvar = pjl_impl_get_envvar,                                    // 18
    .compare = pjl_impl_compare,                                          // 19
    .map_pjl_sym_to_pcl_sym = pjl_impl_map_pjl_sym_to_pcl_sym,            // 20
    .vartoi = pjl_impl_vartoi,                                            // 21
    .vartof = pjl_impl_vartof,                                            // 22
    .fontsource_to_path = pjl_impl_fontsource_to_path,                    // 23
    .set_next_fontsource = pjl_impl_set_next_fontsource,                  // 24
    .register_permanent_soft_font_deletion = pjl_impl_register_permanent_soft_font_deletion,   // 25
    .register_permanent_soft_font_addition = pjl_impl_register_permanent_soft_font_addition,   // 26
    .get_named_resource_size = pjl_impl_get_named_resource_size,          // 27
    .get_named_resource = pjl_impl_get_named_resource,                    // 28
};

// ---- Services ---------------------------------------------------------------

static const pl_interp_procs_t* pjl_record(pl_interp_instance_t* pjl)
{
    // Needs an instance whose interpreter is still allocated; neither pointer is checked. The
    // table is the one given when the interpreter was allocated, not necessarily
    // pjl_implementation.
    return pjl->interp->implementation;
}

char* pjl_proc_get_envvar(pl_interp_instance_t* pjl, const char* name)
{
    // The instance serves twice, here and in the wrappers below: once to find the table and once
    // as the slot's own argument, from which the slot recovers its state.
    return pjl_record(pjl)->get_envvar(pjl, name);
}

int pjl_proc_compare(pl_interp_instance_t* pjl, const char* a, const char* b)
{
    // A result of 0 means equal, as with strcmp, but the nonzero result carries no ordering.
    return pjl_record(pjl)->compare(pjl, a, b);
}

int pjl_proc_map_pjl_sym_to_pcl_sym(pl_interp_instance_t* pjl, const char* name)
{
    // Test for -1 before using the result as a symbol-set id.
    return pjl_record(pjl)->map_pjl_sym_to_pcl_sym(pjl, name);
}

int pjl_proc_vartoi(pl_interp_instance_t* pjl, const char* text)
{
    return pjl_record(pjl)->vartoi(pjl, text);
}

double pjl_proc_vartof(pl_interp_instance_t* pjl, const char* text)
{
    return pjl_record(pjl)->vartof(pjl, text);
}

char* pjl_proc_fontsource_to_path(pl_interp_instance_t* pjl, const char* designator)
{
    // A null result is an ordinary answer, meaning that the source is unknown or holds no fonts,
    // so check it before use.
    return pjl_record(pjl)->fontsource_to_path(pjl, designator);
}

int pjl_proc_set_next_fontsource(pl_interp_instance_t* pjl)
{
    return pjl_record(pjl)->set_next_fontsource(pjl);
}

int pjl_proc_register_permanent_soft_font_addition(pl_interp_instance_t* pjl)
{
    // The number is already marked as taken on return; give it back through the deletion call
    // below when it is no longer needed.
    return pjl_record(pjl)->register_permanent_soft_font_addition(pjl);
}

int pjl_proc_register_permanent_soft_font_deletion(pl_interp_instance_t* pjl, int number)
{
    return pjl_record(pjl)->register_permanent_soft_font_deletion(pjl, number);
}

long pjl_proc_get_named_resource_size(pl_interp_instance_t* pjl, const char* name)
{
    return pjl_record(pjl)->get_named_resource_size(pjl, name);
}

int pjl_proc_get_named_resource(pl_interp_instance_t* pjl, const char* name, std::uint8_t* buffer,
                                long buffer_size)
{
    // buffer_size must be the true capacity of buffer, since it is the only bound passed on; a
    // file that does not fit gives -1.
    return pjl_record(pjl)->get_named_resource(pjl, name, buffer, buffer_size);
}

}  // namespace corvane
