// Start-up entries and configuration lookups that reach into subsystems
// above this one (band list, halftone screening, compositors).  Their records
// are referenced weakly: an entry whose owner is not linked in is skipped.
#include "base/core/lib_seams.h"

#include "base/core/lib_ctx.h"
#include "base/memory/memory.h"

namespace corvane {

const clist_io_procs_t* clist_io_procs_default = nullptr;

int kq_kxclmem_init(kq_memory_t*) {
    clist_io_procs_default = &clist_io_procs_memory;   // none while the band list is not linked in
    return 0;
}

int kq_kqhtscr_init(kq_memory_t* memory) {
    if (kq_lib_ctx* ctx = memory ? memory->lib_ctx : nullptr) {
        ctx->screen_accurate_screens = 0;
        ctx->screen_min_screen_levels = 1;
    }
    return 0;
}

const kq_composite_type* const kx_compositor_list[] = {
    &kq_composite_overprint_type,    // identifier 2
    &kq_composite_pdf14trans_type,   // identifier 3
};
const int kx_compositor_list_count = 2;

const kq_composite_type* kq_find_compositor_in(const kq_composite_type* const* list, int count, int comp_id) {
    for (int i = 0; i < count; ++i) {
        const kq_composite_type* type = list[i];
        // The identifier is the first byte of the class record.
        if (type && *reinterpret_cast<const unsigned char*>(type) == comp_id) return type;
    }
    return nullptr;
}

const kq_composite_type* kq_find_compositor(int comp_id) {
    return kq_find_compositor_in(kx_compositor_list, kx_compositor_list_count, comp_id);
}

int kq_count_list_entries(const void* const* list, int cap) {
    int count = 0;
    if (list)
        while (count < cap && list[count]) ++count;
    return count;
}

}  // namespace corvane
