// Clip paths: the region drawing is limited to.
//
// The region is always kept as a rectangle list (base/clip/clip_list.h) and,
// when known, as an outline path with its fill rule.  Rectangle lists,
// outlines and the list of paths a clip was produced from are shared between
// clip paths by reference counts, so that saving a graphics-state level
// copies nothing until one of the levels changes its clip.
//
// Where a clip path lives is told by the storage kind of its path: local
// (caller storage), contained (inside another record) or heap (a record of
// its own, freed with the clip path).  A clip path in caller storage may use
// the list embedded in it (`local_list`); that list is never shared.
//
// Intersecting with a rectangle, or with a path that has no subpaths, while
// the clip is itself at most one rectangle, works on the boxes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/clip/clip_list.h"
#include "base/clip/fill_params.h"
#include "base/geom/fixed.h"
#include "base/memory/memory.h"
#include "base/path/path.h"

namespace corvane {

struct kq_imager_state;
struct kq_state;

// One element of the chain of paths whose intersection a clip path is.
struct kq_cpath_list {
    corvane::path path;
    rc_header rc;            // rc_free_cpath_path_list
    int rule;                // -1 nonzero winding, 1 even-odd
    kq_cpath_list* next;     // counted
};
static_assert(std::is_trivially_copyable_v<kq_cpath_list>);
extern const kq_struct_type_t st_cpath_path_list;   // "kq_cpath_list"

struct clip_path {
    // The outline, meaningful only while path_valid; its bounding box is the
    // clip's bounding box in fixed.  Must stay the first member: a heap clip
    // path is freed through its path.
    corvane::path path;
    kx_clip_rect_list local_list;   // used by clip paths in caller storage
    int rule;                       // -1 nonzero, 1 even-odd, 0 inactive (view clip)
    // The one rectangle in fixed (before rounding to pixels) while the list
    // has at most one rectangle; otherwise 0, 0, 0, 0.
    kq_fixed_rect inner_box;
    kq_fixed_rect outer_box;        // path box widened to whole pixels
    kx_clip_rect_list* rect_list;   // counted: local_list or a heap list
    int path_valid;
    kq_cpath_list* path_list;       // counted, or none
    std::uint64_t id;               // new whenever the region changes
};
static_assert(std::is_trivially_copyable_v<clip_path>);
static_assert(offsetof(clip_path, path) == 0);
extern const kq_struct_type_t st_clip_path;   // "clip_path"

// ---- Making and releasing -----------------------------------------------------

// In caller storage: empty, or sharing `shared`'s outline, list and path
// list.  0, or -100 when `shared` keeps its segments or rectangles in its
// own record (they cannot be shared).
int kx_cpath_init_local_shared(clip_path* pcpath, const clip_path* shared, kq_memory_t* memory);
inline int kx_cpath_init_local(clip_path* pcpath, kq_memory_t* memory) {
    return kx_cpath_init_local_shared(pcpath, nullptr, memory);
}
// Inside another record: sharing `shared`, or empty with a new heap list.
// 0, -25, or -100 as above.
int kx_cpath_init_contained_shared(clip_path* pcpath, const clip_path* shared,
                                   kq_memory_t* memory, const char* cname);
// A heap clip path sharing `shared` (or empty); none on failure.
clip_path* kx_cpath_alloc_shared(const clip_path* shared, kq_memory_t* memory, const char* cname);
inline clip_path* kx_cpath_alloc(kq_memory_t* memory, const char* cname) {
    return kx_cpath_alloc_shared(nullptr, memory, cname);
}
// Drops the list and path list, frees the path, and the record itself when
// it is on the heap.
void kx_cpath_free(clip_path* pcpath, const char* cname);
// `to` takes `from`'s region and keeps its own path record.  0 or -25; on
// failure `to` is unchanged.
int kx_cpath_assign_preserve(clip_path* to, clip_path* from);
// The same, then frees `from` (unless the assignment failed).
int kx_cpath_assign_free(clip_path* to, clip_path* from);
// The empty rectangle at 0, 0.
int kx_cpath_reset(clip_path* pcpath);
// Makes the clip the one rectangle `box` (normalised in place so that p <= q).
// 0 or -25 (the clip then keeps its previous region).
int kx_cpath_from_rectangle(clip_path* pcpath, kq_fixed_rect* box);
// Makes the outline valid and shares it into `ppath`.
int kx_cpath_to_path(clip_path* pcpath, path* ppath);

// ---- Queries ---------------------------------------------------------------------

inline const clip_list* kx_cpath_list(const clip_path* pcpath) { return &pcpath->rect_list->list; }
// Copy the box; 1 when the list has at most one rectangle, else 0.
int kx_cpath_inner_box(const clip_path* pcpath, kq_fixed_rect* pbox);
int kx_cpath_outer_box(const clip_path* pcpath, kq_fixed_rect* pbox);
// The inner box when the clip is exactly that rectangle (outline not kept
// and the box equals the path's box), else none.
const kq_fixed_rect* cpath_is_rectangle(const clip_path* pcpath);
// 1 when the fixed rectangle (corners in either order) lies inside the
// inner box, edges included.
int kx_cpath_includes_rectangle(const clip_path* pcpath, fixed x0, fixed y0, fixed x1, fixed y1);
// 1 when some rectangle of the list touches the integer rectangle.
int kx_cpath_rect_visible(const clip_path* pcpath, const kq_int_rect* prect);
// Recomputes outer_box from the path's box.
void kx_cpath_set_outer_box(clip_path* pcpath);

// ---- Intersection -------------------------------------------------------------------

// Intersects the clip with a path under a fill rule.  Negative on error;
// otherwise 1 when the clip changed through the rectangle road and 0 in
// every other case.  On error the clip keeps a valid region.
int kx_cpath_intersect_with_params(clip_path* pcpath, path* ppath, int rule,
                                   kq_imager_state* pis, const kx_fill_params* params);
int kx_cpath_intersect(clip_path* pcpath, path* ppath, int rule, kq_imager_state* pis);
int kx_cpath_clip(kq_state* pgs, clip_path* pcpath, path* ppath, int rule);

// ---- Scaling -------------------------------------------------------------------------

// Scales by 2^log2_x, 2^log2_y.  A list or outline that is shared with a clip
// scaled in the same pass is left alone (the flags say so).
int kx_cpath_scale_exp2_shared(clip_path* pcpath, int log2_scale_x, int log2_scale_y,
                               bool list_shared, bool segments_shared);

// ---- Path list ---------------------------------------------------------------------

// A new path-list element holding `ppath` (or the clip's outline) and rule,
// in front of `next` (whose reference it takes over).  0 or an error.
int kx_cpath_path_list_new(kq_memory_t* memory, clip_path* pcpath, int rule, path* ppath,
                           kq_cpath_list* next, kq_cpath_list** pnew);
void rc_free_cpath_path_list(kq_memory_t* memory, void* plist, const char* cname);

}  // namespace corvane
