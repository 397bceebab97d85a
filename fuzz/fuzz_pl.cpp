// The stand-in languages, the device and the PJL sandbox of the job-driver
// targets.
#include "fuzz/fuzz_pl.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/core/errors.h"
#include "fuzz/fuzz_support.h"
#include "pl/pjl_host.h"

namespace corvane::fuzz {

namespace {

// The nine bytes that end a language's data: ESC and the eight characters "%-12345X". uel_length
// leaves out the terminating NUL, so the two must change together.
constexpr char uel[] = "\033%-12345X";
constexpr std::uint32_t uel_length = 9;

// Every instance handed out by allocate_instance has this type, which is what makes the unchecked
// downcast in si() valid. One closure serves both page actions, so the later of set_pre and
// set_post decides what both receive.
struct stand_in_instance : pl_interp_instance_t {
    kq_memory_t* memory;
    pl_page_action_t pre_page;
    pl_page_action_t post_page;
    void* closure;
    kx_device* device;
    bool job_open;   // between init_job and dnit_job
};
const kq_struct_type_t st_stand_in_instance = kq_make_struct_type<stand_in_instance>("stand_in_instance");
const kq_struct_type_t st_stand_in_interp = kq_make_struct_type<pl_interp_t>("stand_in_interp");

stand_in_instance* si(pl_interp_instance_t* i) { return static_cast<stand_in_instance*>(i); }

int allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory) {
    auto* p = kq_alloc_struct_object<pl_interp_t>(memory, &st_stand_in_interp, "stand_in_interp");
    if (!p) return kq_error_vmerror;
    p->implementation = record;
    p->memory = memory;
    *interp = p;
    return 0;
}
// Only interp, memory and job_open are assigned here. The page actions come from set_pre and
// set_post, which must both run before process meets a form feed, because it calls them without a
// null test.
int allocate_instance(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory) {
    auto* p = kq_alloc_struct_object<stand_in_instance>(memory, &st_stand_in_instance, "stand_in_instance");
    if (!p) return kq_error_vmerror;
    p->interp = interp;
    p->memory = memory;
    p->job_open = false;
    *instance = p;
    return 0;
}
int set_client(pl_interp_instance_t*, pl_interp_instance_t*, int) { return 0; }
int set_pre(pl_interp_instance_t* i, pl_page_action_t action, void* closure) {
    si(i)->pre_page = action;
    si(i)->closure = closure;
    return 0;
}
int set_post(pl_interp_instance_t* i, pl_page_action_t action, void* closure) {
    si(i)->post_page = action;
    si(i)->closure = closure;
    return 0;
}
int set_device(pl_interp_instance_t* i, kx_device* device) {
    si(i)->device = device;
    return 0;
}
// The driver must pair every job start with an end, and end every job
// before freeing the instance.
int init_job(pl_interp_instance_t* i) {
    if (si(i)->job_open) fuzz_fail("pl", "a language job was started while one was open");
    si(i)->job_open = true;
    return 0;
}

// Returns how many bytes at p agree with the start of the UEL, or 0 on the first mismatch. With
// "ESC%-" and avail 3 the result is 3, a possible UEL cut off by the buffer's end; 9 means a whole
// one.
std::uint32_t partial_uel(const std::uint8_t* p, std::uint32_t avail) {
    const std::uint32_t n = avail < uel_length ? avail : uel_length;
    return std::memcmp(p, uel, n) == 0 ? n : 0;
}

// The window's ptr rests on the last byte consumed and limit on the last byte available, so the
// next byte is ptr + 1 and limit - ptr bytes are unread. A form feed runs the page actions, '!'
// produces an error on demand, and other bytes are skipped.
int process(pl_interp_instance_t* i, pl_read_window_t* w) {
    while (w->ptr < w->limit) {
        const std::uint8_t* next = w->ptr + 1;
        const std::uint32_t avail = static_cast<std::uint32_t>(w->limit - w->ptr);
        if (*next == 0x1b && partial_uel(next, avail) > 0) {
            if (avail < uel_length) return 0;   // the rest comes with the next buffer
            // Moves ptr onto the final 'X', so the UEL counts as consumed when the exit code is
            // returned.
            w->ptr += uel_length;
            return kq_error_InterpreterExit;
        }
        // The byte is consumed before it is acted on, so an error return never leaves the same
        // form feed or '!' to be read again.
        ++w->ptr;
        if (*next == '\f') {
            const int action = si(i)->pre_page(i, si(i)->closure);
            // A negative result from the pre-page action stops processing before the post-page
            // action; the latter's own result is not used.
            if (action < 0) return action;
            si(i)->post_page(i, si(i)->closure);
        } else if (*next == '!') {
            return kq_error_rangecheck;
        }
    }
    return 0;
}
// Discards data up to a UEL but, unlike process, leaves the UEL unread. It returns 1 with a whole
// UEL next, and 0 when the data runs out or ends in a partial one, whose bytes stay in the window.
int flush_to_eoj(pl_interp_instance_t*, pl_read_window_t* w) {
    while (w->ptr < w->limit) {
        const std::uint8_t* next = w->ptr + 1;
        const std::uint32_t avail = static_cast<std::uint32_t>(w->limit - w->ptr);
        if (*next == 0x1b && partial_uel(next, avail) > 0) return avail < uel_length ? 0 : 1;
        ++w->ptr;
    }
    return 0;
}
int process_eof(pl_interp_instance_t*) { return 0; }
int report_errors(pl_interp_instance_t*, int code, long, bool) { return code; }
int dnit_job(pl_interp_instance_t* i) {
    si(i)->job_open = false;
    return 0;
}
// Forgets the pointer without releasing the device, which the instance does not own.
int remove_device(pl_interp_instance_t* i) {
    si(i)->device = nullptr;
    return 0;
}
int deallocate_instance(pl_interp_instance_t* i) {
    if (si(i)->job_open) fuzz_fail("pl", "a language instance was freed with its job open");
    kq_free_object(si(i)->memory, i, "stand_in_instance");
    return 0;
}
int deallocate_interp(pl_interp_t* interp) {
    kq_free_object(interp->memory, interp, "stand_in_interp");
    return 0;
}
// Reports success without writing to the output pointer, so the caller's initial value stands.
int get_device_memory(pl_interp_instance_t*, kq_memory_t**) { return 0; }

const pl_characteristics_t pcl_characteristics = {"PCL", "\033E", "fuzz", nullptr, nullptr, 17};
const pl_characteristics_t pxl_characteristics = {"PCLXL", ") HP-PCL XL", "fuzz", nullptr, nullptr, 1024};

// Both languages share every procedure and differ only in the characteristics function passed in.
// The lambdas given below capture nothing, so they convert to the plain function pointer needed
// here.
constexpr pl_interp_procs_t make_procs(const pl_characteristics_t* (*characteristics)(const pl_interp_procs_t*)) {
    pl_interp_procs_t p{};
    p.characteristics = characteristics;
    p.allocate_interp = allocate_interp;
    p.allocate_interp_instance = allocate_instance;
    p.set_client_instance = set_client;
    p.set_pre_page_action = set_pre;
    p.set_post_page_action = set_post;
    p.set_device = set_device;
    p.init_job = init_job;
    p.process_file = nullptr;
    p.process = process;
    p.flush_to_eoj = flush_to_eoj;
    p.process_eof = process_eof;
    p.report_errors = report_errors;
    p.dnit_job = dnit_job;
    p.remove_device = remove_device;
    p.deallocate_interp_instance = deallocate_instance;
    p.deallocate_interp = deallocate_interp;
    p.get_device_memory = get_device_memory;
    return p;
}

const pl_interp_procs_t pcl_stand_in = make_procs([](const pl_interp_procs_t*) { return &pcl_characteristics; });
const pl_interp_procs_t pxl_stand_in = make_procs([](const pl_interp_procs_t*) { return &pxl_characteristics; });

const kx_device null_device =
    kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), "fuzznull", 850, 1100, 100, 100,
                      kx_color_info_gray(1), kx_device_procs{});

// Kept at namespace scope because the exit handler captures nothing and still needs the path;
// pjl_sandbox fills it in.
std::filesystem::path sandbox_top;

}  // namespace

// A null pointer ends each of these two lists.
const pl_interp_procs_t* const stand_in_languages[] = {&pcl_stand_in, &pxl_stand_in, nullptr};
const kx_device* const stand_in_devices[] = {&null_device, nullptr};

// The size is fixed at 612 by 792 pixels whatever the resolution: 72 dpi gives 8.5 by 11 inches,
// 144 dpi half that each way. Fills and page output report success and do nothing.
kx_device make_quiet_device(const char* name, int dpi) {
    kx_device_procs procs{};
    procs.fill_rectangle = [](kx_device*, int, int, int, int, kx_color_index) { return 0; };
    procs.output_page = [](kx_device*, int, int) { return 0; };
    return kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), name, 612, 792, dpi, dpi,
                             kx_color_info_gray(1), procs);
}

// The initialiser of the static runs once, on the first call, so the folder tree and volume roots
// are set up once per process. Returns the innermost folder, which holds the volumes and the job
// files.
const std::string& pjl_sandbox() {
    static const std::string inner = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
        // call.
        if (!::mkdtemp(pattern.data())) fuzz_fail("cannot make the sandbox folder");
        sandbox_top = pattern;
        // The nesting lets the check see paths that climb out of a volume: from v0, one to four
        // ".." steps lead to c, b, a and sandbox_top, all inside the tree that is walked.
        const std::filesystem::path c = sandbox_top / "a" / "b" / "c";
        std::filesystem::create_directories(c);
        if (pjl_set_volume_root(0, (c / "v0").c_str()) != 0 || pjl_set_volume_root(1, (c / "v1").c_str()) != 0)
            fuzz_fail("cannot root the PJL volumes");
        // The sandbox goes when the process ends normally.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(sandbox_top, ec);
        });
        return c.string();
    }();
    return inner;
}

// Walks the whole tree and fails on any entry, folder or file, that is neither part of the fixed
// layout nor a job file, then deletes both volumes so the next run does not inherit their
// contents.
void check_and_clear_sandbox(const char* target) {
    namespace fs = std::filesystem;
    const fs::path c = fs::path(pjl_sandbox());
    const fs::path v0 = c / "v0", v1 = c / "v1";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sandbox_top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        if (p == v0 || p == v1) {
            // A folder is visited before its contents, so this keeps the walk out of the volumes,
            // where the job may write freely.
            it.disable_recursion_pending();
            continue;
        }
        if (p == sandbox_top / "a" || p == sandbox_top / "a" / "b" || p == c) continue;
        if (p.parent_path() == c && p.filename().string().rfind("in-", 0) == 0) continue;   // the harness's own
        fuzz_fail(target, "a file was written outside the PJL volumes: " + p.string());
    }
    // Through the error_code overload, a volume that was never created is not a failure.
    fs::remove_all(v0, ec);
    fs::remove_all(v1, ec);
}

// The name depends only on the target, so each run overwrites the previous job instead of adding a
// file. The "in-" prefix is what check_and_clear_sandbox accepts, and only directly in the
// innermost folder.
std::string write_job_file(const char* target, const char* data, std::size_t size) {
    const std::string job = pjl_sandbox() + "/in-" + target;
    std::ofstream out(job, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) fuzz_fail(target, "cannot write the job file");
    return job;
}

void run_job_in_sandbox(const char* target, const std::uint8_t* data, std::size_t size,
                        const pl_interp_procs_t* const* languages, const kx_device* const* devices) {
    // Writing the job first also calls pjl_sandbox, so the volumes are rooted before the driver
    // starts.
    const std::string job = write_job_file(target, reinterpret_cast<const char*>(data), size);
    run_driver(target, {}, job, languages, devices);
}

}  // namespace corvane::fuzz
