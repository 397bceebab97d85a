// Path storage: a path is an outline in device space with fixed coordinates.
//
// Segments live in a reference-counted segment list that several paths may
// share; any change first gives the path a private copy (copy on write).  A
// path held in its own storage uses the list inside the record and never
// shares it; sharing always goes through a heap list.
//
// Points, lines, curves and closes go through the path's five procedures, so
// a path can instead be a bounding-box accumulator that stores nothing.  The
// state flags carry the current-point rules: moveto leaves 3, drawing 7,
// close 1, a new path 0.  A moveto makes no segment: the subpath start is
// made lazily by the first drawing operation.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/memory/memory.h"
#include "base/path/segment.h"

namespace corvane {

struct path;

// Segments are carved out of blocks owned by the list that holds them; the
// blocks go back to their memory when the list is freed or emptied.
struct segment_block;

struct path_segments {
    rc_header rc;
    subpath* first_subpath_start;     // none when the path has no segments
    subpath* current_subpath_start;   // the last subpath start
    segment_block* blocks;            // storage of the segments, newest first
};
extern const kq_struct_type_t st_path_segments;   // "path segments"

enum path_storage_kind : std::int32_t {
    path_allocated_on_stack = 0,      // caller storage
    path_allocated_contained = 1,     // inside another record
    path_allocated_on_heap = 2,       // freed with the path
};

// State flags (bits).
enum : std::uint8_t {
    psf_position_valid = 1,
    psf_subpath_open = 2,
    psf_is_drawing = 4,
    psf_position_out_of_range = 8,
    psf_last_moveto = psf_position_valid | psf_subpath_open,               // 3
    psf_last_draw = psf_position_valid | psf_subpath_open | psf_is_drawing,  // 7
    psf_last_closepath = psf_position_valid,                               // 1
};

struct kx_path_procs {
    int (*add_point)(path* ppath, fixed x, fixed y);
    int (*add_line)(path* ppath, fixed x, fixed y, segment_notes notes);
    int (*add_curve)(path* ppath, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3,
                     segment_notes notes);
    int (*close_subpath)(path* ppath, segment_notes notes);
    std::uint8_t (*state_flags)(path* ppath, std::uint8_t flags);   // stores, returns the old
};
static_assert(sizeof(kx_path_procs) == 5 * sizeof(void (*)()));

struct path {
    path_segments own_segments;   // used while the path is not shared
    kq_memory_t* memory;          // its stable memory supplies the segments
    std::int32_t storage_kind;    // path_storage_kind
    path_segments* segment_list;  // own_segments or a shared heap list; none in an accumulator
    kq_fixed_rect bbox;
    segment* bbox_last_segment;   // last segment merged into bbox, or none
    std::uint8_t state_flags;
    std::uint8_t bbox_set;        // storing path: imposed box; accumulator: holds a point
    std::uint8_t bbox_exact;      // bbox complete and exact (accumulators)
    std::int32_t subpath_count;
    std::int32_t curve_count;
    kq_fixed_point position;      // the current point
    const kx_path_procs* procs;
};
static_assert(std::is_trivially_copyable_v<path>);
extern const kq_struct_type_t st_path;   // "path"

extern const kx_path_procs default_path_procs;
extern const kx_path_procs path_bbox_procs;

// The storing procedures and the accumulator's.
int kz_path_add_point(path* ppath, fixed x, fixed y);
int kz_path_add_line_notes(path* ppath, fixed x, fixed y, segment_notes notes);
int kz_path_add_curve_notes(path* ppath, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3,
                            segment_notes notes);
int kz_path_close_subpath_notes(path* ppath, segment_notes notes);
std::uint8_t kz_path_state_flags(path* ppath, std::uint8_t flags);
int kz_path_bbox_add_point(path* ppath, fixed x, fixed y);
int kz_path_bbox_add_line_notes(path* ppath, fixed x, fixed y, segment_notes notes);
int kz_path_bbox_add_curve_notes(path* ppath, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3,
                                 fixed y3, segment_notes notes);
int kz_path_bbox_close_subpath_notes(path* ppath, segment_notes notes);

// ---- Making and releasing ---------------------------------------------------

int kx_path_init_local_shared(path* ppath, const path* shared, kq_memory_t* memory);
int kx_path_init_contained_shared(path* ppath, const path* shared, kq_memory_t* memory,
                                  const char* cname);
path* kx_path_alloc_shared(const path* shared, kq_memory_t* memory, const char* cname);
inline int kx_path_init_local(path* ppath, kq_memory_t* memory) {
    return kx_path_init_local_shared(ppath, nullptr, memory);
}
inline path* kx_path_alloc(kq_memory_t* memory, const char* cname) {
    return kx_path_alloc_shared(nullptr, memory, cname);
}
int path_alloc_segments(path_segments** out, kq_memory_t* memory, const char* cname);
void kx_path_init_bbox_accumulator(path* ppath);
void kx_path_free(path* ppath, const char* cname);
int kx_path_assign_preserve(path* to, path* from);
int kx_path_assign_free(path* to, path* from);
int kx_path_new(path* ppath);
// Room for about `bytes` of segments taken at once by a path that holds no
// storage yet (one that knows how much it will draw, such as a glyph's
// outline), so that its segments come from one block.  A hint: nothing is
// done for a path with storage, a shared one or a bounding-box accumulator,
// and a failure to allocate is left to the drawing that follows.
void kx_path_reserve_segments(path* ppath, std::uint32_t bytes);
int kx_path_unshare(path* ppath);
// Gives the path private copies of its segments (used when the list is shared).
int path_alloc_copy(path* ppath);

// Free procedures of the two kinds of list.
void rc_free_path_segments_local(kq_memory_t* memory, void* list, const char* cname);
void rc_free_path_segments(kq_memory_t* memory, void* list, const char* cname);

// ---- Adding -----------------------------------------------------------------

inline int kx_path_add_point(path* p, fixed x, fixed y) { return p->procs->add_point(p, x, y); }
inline int kx_path_add_line_notes(path* p, fixed x, fixed y, segment_notes notes) {
    return p->procs->add_line(p, x, y, notes);
}
inline int kx_path_add_line(path* p, fixed x, fixed y) { return kx_path_add_line_notes(p, x, y, sn_none); }
inline int kx_path_add_curve_notes(path* p, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3,
                                   segment_notes notes) {
    return p->procs->add_curve(p, x1, y1, x2, y2, x3, y3, notes);
}
inline int kx_path_add_curve(path* p, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3) {
    return kx_path_add_curve_notes(p, x1, y1, x2, y2, x3, y3, sn_none);
}
inline int kx_path_close_subpath_notes(path* p, segment_notes notes) {
    return p->procs->close_subpath(p, notes);
}
inline int kx_path_close_subpath(path* p) { return kx_path_close_subpath_notes(p, sn_none); }
std::uint8_t kx_path_get_state_flags(path* ppath);
void kx_path_set_state_flags(path* ppath, std::uint8_t flags);
inline bool kx_path_is_drawing(const path* p) { return (p->state_flags & psf_is_drawing) != 0; }

int kx_path_add_relative_point(path* ppath, fixed dx, fixed dy);
int kx_path_add_lines_notes(path* ppath, const kq_fixed_point* points, int count, segment_notes notes);
int kx_path_add_dash_notes(path* ppath, fixed x, fixed y, fixed dx, fixed dy, segment_notes notes);
int kx_path_add_partial_arc_notes(path* ppath, fixed x3, fixed y3, fixed xt, fixed yt, double fraction,
                                  segment_notes notes);
int kx_path_add_rectangle(path* ppath, fixed x0, fixed y0, fixed x1, fixed y1);
int kx_path_add_path(path* to, path* from);
int kx_path_add_char_path(path* to, path* from, int mode);
int kx_path_new_subpath(path* ppath);
int kx_path_pop_close_notes(path* ppath, segment_notes notes);

// ---- Queries -----------------------------------------------------------------

int kx_path_current_point(const path* ppath, kq_fixed_point* out);
int kx_path_subpath_start_point(const path* ppath, kq_fixed_point* out);
int kx_path_bbox(path* ppath, kq_fixed_rect* out);
int kx_path_bbox_set(path* ppath, kq_fixed_rect* out);
inline bool kx_path_has_curves(const path* p) { return p->curve_count != 0; }
inline bool kx_path_is_void(const path* p) {
    return p->segment_list && p->segment_list->first_subpath_start == nullptr;
}
inline bool kx_path_is_null(const path* p) {
    return kx_path_is_void(p) && !(p->state_flags & psf_position_valid);
}
inline subpath* kx_path_first_subpath(const path* p) {
    return p->segment_list ? p->segment_list->first_subpath_start : nullptr;
}
inline subpath* kx_path_current_subpath(const path* p) {
    return p->segment_list ? p->segment_list->current_subpath_start : nullptr;
}

// Rectangle kinds.
enum : int {
    prt_none = 0,
    prt_open = 1,          // three sides drawn
    prt_fake_closed = 2,   // four lines back to the start
    prt_closed = 3,        // closed by a close (or followed by a curve or dash)
};
int kx_subpath_is_rectangular(const subpath* start, kq_fixed_rect* box, const subpath** next_start);
int kx_path_is_rectangular(const path* ppath, kq_fixed_rect* box);

}  // namespace corvane
