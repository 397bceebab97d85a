// Clip rectangle lists: the region of a clip path as whole-pixel rectangles.
//
// A list with at most one rectangle keeps it inline in `single`.  A longer
// list is a doubly linked chain between two sentinel rectangles, `head` and
// `tail`, sorted in bands: every rectangle of a band has the same ymin and
// ymax, bands follow in increasing y without overlap, and the rectangles of
// a band are disjoint and sorted by x.  Rectangles are half-open,
// [xmin, xmax) x [ymin, ymax).
//
// Lists are shared between clip paths (and so between graphics-state
// levels) through the counted record `kx_clip_rect_list`.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct clip_rect {
    clip_rect* next;
    clip_rect* prev;
    std::int32_t ymin, ymax, xmin, xmax;
    std::uint8_t to_visit;   // used only while an outline is traced
};
static_assert(std::is_trivially_copyable_v<clip_rect>);
extern const kq_struct_type_t st_clip_rect;   // "clip_rect"

struct clip_list {
    clip_rect single;   // the one rectangle while count <= 1
    clip_rect* head;    // sentinels, present only while count >= 2
    clip_rect* tail;
    std::int32_t xmin, xmax;   // x extent of all rectangles
    std::int32_t count;        // rectangles, sentinels not counted
};
static_assert(std::is_trivially_copyable_v<clip_list>);
extern const kq_struct_type_t st_clip_list;   // "clip_list"

// The values the sentinels are copied from: every coordinate at the low
// (head) or high (tail) end of the int32 range.
extern const clip_rect clip_head_rect;
extern const clip_rect clip_tail_rect;

struct kx_clip_rect_list {
    rc_header rc;
    clip_list list;
};
static_assert(std::is_trivially_copyable_v<kx_clip_rect_list>);
extern const kq_struct_type_t st_clip_rect_list;   // "kx_clip_rect_list"

// Makes the list empty: `single` spans y over the whole range with zero
// width at x 0, no sentinels, count 0.  Frees nothing.
void kx_clip_list_init(clip_list* list);
// Frees every rectangle (from `tail` back through `prev`, sentinels
// included), then makes the list empty.
void kx_clip_list_free(clip_list* list, kq_memory_t* memory);

// A new heap list with count 1 and rc_free_cpath_list; -25 when it cannot
// be allocated.
int cpath_alloc_list(kx_clip_rect_list** out, kq_memory_t* memory, const char* cname);

// Free procedures: of a heap list (its rectangles, then the record), and of
// the list embedded in a clip path (its rectangles only).
void rc_free_cpath_list(kq_memory_t* memory, void* list, const char* cname);
void rc_free_cpath_list_local(kq_memory_t* memory, void* list, const char* cname);

}  // namespace corvane
