// The library context, the process-wide error memory, start-up and the
// product identification.
#include "base/core/lib_ctx.h"

#include <cstring>
#include <ctime>

#include "base/core/diag.h"
#include "base/core/lib_seams.h"
#include "base/memory/heap.h"
#include "base/memory/memory.h"

namespace corvane {

const char* const kq_product = "Corvane";
// major * 100 + minor, from the project version the build gives.
#if !defined(CORVANE_VERSION_MAJOR) || !defined(CORVANE_VERSION_MINOR)
#error "the build passes the project version (CMakeLists.txt)"
#endif
// Version 3.7 gives 307. The two parts stay distinguishable only while the minor number is below
// 100, since 1.100 and 2.0 would both give 200.
const long kq_revision = CORVANE_VERSION_MAJOR * 100 + CORVANE_VERSION_MINOR;

kq_memory_t* mem_err_print = nullptr;

// Initialisation procedures, run in order by kq_lib_init1.
const kx_init_proc kx_init_table[] = {
    kq_kxclmem_init,
    kq_kqhtscr_init,
    nullptr,
};
// Leaves out the terminating null, which is what kq_lib_run_init_table stops at; a new entry must
// go before the null and raise this count.
const int kx_init_table_count = 2;

int kq_lib_ctx_init(kq_memory_t* memory) {
    if (!memory) return -1;
    // Set ahead of the early return below, so calling again with a memory that already has a
    // context still makes it the error memory.
    mem_err_print = memory;
    if (memory->lib_ctx) return 0;
    void* storage = kq_alloc_bytes_immovable(memory, sizeof(kq_lib_ctx), "kq_lib_ctx_init");
    if (!storage) return -1;
    std::memset(storage, 0, sizeof(kq_lib_ctx));
    // Fields not assigned below, such as the callbacks and the device table, start null or zero
    // from this empty initialiser.
    kq_lib_ctx* ctx = ::new (storage) kq_lib_ctx{};
    ctx->memory = memory;
    ctx->fstdin = stdin;
    ctx->fstdout = stdout;
    ctx->fstderr = stderr;
    ctx->fstdout2 = nullptr;
    ctx->stdout_is_redirected = 0;
    ctx->stdout_to_stderr = 0;
    ctx->stdin_is_interactive = 1;
    ctx->kq_next_id = 5;
    ctx->kq_object_tag = 0;
    std::timespec now{};
    // timespec_get returns its base on success; otherwise the start time stays at zero.
    if (std::timespec_get(&now, TIME_UTC) == TIME_UTC) {
        ctx->real_time_0[0] = static_cast<long>(now.tv_sec);
        ctx->real_time_0[1] = now.tv_nsec;
    }
    // Attached last, once the fields are filled in, because a non-null lib_ctx makes later calls
    // return early.
    memory->lib_ctx = ctx;
    return 0;
}

kq_lib_ctx* kq_lib_ctx_get_interp_instance(const kq_memory_t* memory) {
    return memory ? memory->lib_ctx : nullptr;
}

kq_memory_t* kq_lib_ctx_get_non_gc_memory_t() {
    return mem_err_print ? mem_err_print->non_gc_memory : nullptr;
}

kq_memory_t* kq_lib_init0() {
    kq_memory_t* memory = kq_malloc_init();
    kq_debug_clear_all();
    return memory;
}

// Stops at the first negative result without undoing earlier entries; positive results count as
// success.
int kq_lib_run_init_table(const kx_init_proc* table, kq_memory_t* memory) {
    for (const kx_init_proc* p = table; *p; ++p) {
        const int code = (*p)(memory);
        if (code < 0) return code;
    }
    return 0;
}

// kq_kqhtscr_init sets the screen fields only if the memory already has a context, and returns 0
// either way.
int kq_lib_init1(kq_memory_t* memory) { return kq_lib_run_init_table(kx_init_table, memory); }

int kq_lib_init() { return kq_lib_init1(kq_lib_init0()); }

void kq_lib_finit() { kp_exit(); }

const char* kq_program_name() { return kq_product; }
long kq_revision_number() { return kq_revision; }

}  // namespace corvane
