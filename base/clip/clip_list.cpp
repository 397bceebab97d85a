// Clip rectangle lists: making lists empty, freeing their rectangles and the
// counted list records.
#include "base/clip/clip_list.h"

#include <climits>

#include "base/core/errors.h"

namespace corvane {

// Every path that drops rectangles ends in kx_clip_list_free, which leaves the list empty and
// reusable. Counted records start there too, and their free procedure decides whether the record
// itself goes with its rectangles.
const kq_struct_type_t st_clip_rect = kq_make_struct_type<clip_rect>("clip_rect");
const kq_struct_type_t st_clip_list = kq_make_struct_type<clip_list>("clip_list");
const kq_struct_type_t st_clip_rect_list = kq_make_struct_type<kx_clip_rect_list>("kx_clip_rect_list");

// Extreme coordinates make these sort before and after any real rectangle.
const clip_rect clip_head_rect = {nullptr, nullptr, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0};
const clip_rect clip_tail_rect = {nullptr, nullptr, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0};

void kx_clip_list_init(clip_list* list) {
    list->single = clip_rect{nullptr, nullptr, INT_MIN, INT_MAX, 0, 0, 0};
    list->head = nullptr;
    list->tail = nullptr;
    list->xmin = list->xmax = 0;
    list->count = 0;
}

// Walks backwards from the tail, so a null tail frees nothing. Resetting the header afterwards
// makes a second call harmless.
void kx_clip_list_free(clip_list* list, kq_memory_t* memory) {
    clip_rect* r = list->tail;
    while (r) {
        // Read the link before its rectangle is freed.
        clip_rect* prev = r->prev;
        kq_free_object(memory, r, "kx_clip_list_free");
        r = prev;
    }
    kx_clip_list_init(list);
}

int cpath_alloc_list(kx_clip_rect_list** out, kq_memory_t* memory, const char* cname) {
    auto* rlist = kq_alloc_struct_object<kx_clip_rect_list>(memory, &st_clip_rect_list, cname);
    if (!rlist) return kq_error_vmerror;
    // The caller holds the first reference; releasing the last runs rc_free_cpath_list.
    rc_init_free(rlist, memory, 1, rc_free_cpath_list);
    kx_clip_list_init(&rlist->list);
    *out = rlist;
    return 0;
}

void rc_free_cpath_list(kq_memory_t* memory, void* vlist, const char* cname) {
    auto* rlist = static_cast<kx_clip_rect_list*>(vlist);
    if (!memory) return;
    kx_clip_list_free(&rlist->list, memory);
    kq_free_object(memory, rlist, cname);
}

// Frees the rectangles but not the record, for records that were not allocated separately.
void rc_free_cpath_list_local(kq_memory_t* memory, void* vlist, const char*) {
    auto* rlist = static_cast<kx_clip_rect_list*>(vlist);
    if (memory) kx_clip_list_free(&rlist->list, memory);
}

}  // namespace corvane
