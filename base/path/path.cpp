// Path storage: segment lists with copy on write, the storing and
// bounding-box path procedures, and the queries on a path.
//
// Appending is hot: a line is carved from the list's current storage block (a
// block allocation from the stable memory now and then), a flag test and a
// link; sharing is checked by a single count comparison.  A segment taken out
// of the chain keeps its place in its block until the list is freed or
// emptied.
#include "base/path/path.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"

namespace corvane {

// Builds, shares, copies and measures paths, each kept as one doubly linked chain of segments
// running through all its subpaths. A moveto only records a position; the first drawing call after
// it opens the subpath, and later calls append at the chain's end. Lists are reference counted, so
// a change first passes through make_private, which replays the segments into a new list when
// another path holds the same one. Segment storage comes from blocks that belong to the list, not
// to single segments. A second set of procedures keeps no segments and only grows a box.
const kq_struct_type_t st_segment = kq_make_struct_type<segment>("segment");
const kq_struct_type_t st_subpath = kq_make_struct_type<subpath>("subpath");
const kq_struct_type_t st_line = kq_make_struct_type<line>("line");
const kq_struct_type_t st_line_close = kq_make_struct_type<line_close>("close");
const kq_struct_type_t st_curve = kq_make_struct_type<curve>("curve");
const kq_struct_type_t st_dash = kq_make_struct_type<dash>("dash");
// Only lists and path records are allocated one by one through these descriptors; the segments are
// carved out of raw blocks instead.
const kq_struct_type_t st_path_segments = kq_make_struct_type<path_segments>("path segments");
const kq_struct_type_t st_path = kq_make_struct_type<path>("path");

// The storing procedures, installed by every initialiser here except the accumulator's. The
// entries are positional, so their order must follow the fields of kx_path_procs.
const kx_path_procs default_path_procs = {
    kz_path_add_point,             // add_point
    kz_path_add_line_notes,        // add_line
    kz_path_add_curve_notes,       // add_curve
    kz_path_close_subpath_notes,   // close_subpath
    kz_path_state_flags,           // state_flags
};

// The box-only procedures. A path that uses them has a null segment_list, which is how the
// functions below recognise it. The state flag entry is shared with the storing table.
const kx_path_procs path_bbox_procs = {
    kz_path_bbox_add_point,             // add_point
    kz_path_bbox_add_line_notes,        // add_line
    kz_path_bbox_add_curve_notes,       // add_curve
    kz_path_bbox_close_subpath_notes,   // close_subpath
    kz_path_state_flags,                // state_flags
};

namespace {

// Source position of this module in diagnostics.
const char* const path_source = "base/kxpath";

// Leaves the box inside out, lower corner at the maximum and upper corner at the minimum, so that
// the first point given to bbox_add becomes both corners.
inline void bbox_clear(kq_fixed_rect* r) {
    r->p = {max_fixed, max_fixed};
    r->q = {min_fixed, min_fixed};
}

// Tests a point against the imposed box, which counts only while bbox_set is nonzero. The edges
// belong to the box: with x from 0 to 100, x = 100 is accepted and x = 101 is outside.
inline bool outside_bbox(const path* p, fixed x, fixed y) {
    return p->bbox_set &&
           (x < p->bbox.p.x || x > p->bbox.q.x || y < p->bbox.p.y || y > p->bbox.q.y);
}

// Uses four separate tests, not else branches, because on an inside-out box one point has to move
// both corners.
inline void bbox_add(kq_fixed_rect* r, kq_fixed_point pt) {
    if (pt.x < r->p.x) r->p.x = pt.x;
    if (pt.x > r->q.x) r->q.x = pt.x;
    if (pt.y < r->p.y) r->p.y = pt.y;
    if (pt.y > r->q.y) r->q.y = pt.y;
}

}  // namespace

// A block of segment storage: the header, then `size` bytes of which the
// first `used` hold segments.
struct segment_block {
    // Links from the newest block to older ones. Only the head of the chain is carved from.
    segment_block* next;
    // Kept per block because kx_path_add_path can move blocks into a list whose own memory is a
    // different one.
    kq_memory_t* memory;   // the block goes back here
    std::uint32_t size;
    std::uint32_t used;
};

namespace {

// Segment data begin directly after the header, so a header that is a multiple of 8 keeps the
// first segment aligned; carve_segment rounds every size to 8 to keep the following ones aligned.
static_assert(sizeof(segment_block) % 8 == 0);   // segments after it stay aligned
// Block sizes double from the first up to the largest.  Block data are
// multiples of 24 bytes, and a largest block with its headers (4080 bytes)
// fills a 64 KB allocator chunk sixteen times with little left over.
constexpr std::uint32_t first_block_size = 480;    // a glyph or a few rectangles
// With the default start the blocks run 480, 960, 1920, 3840, and then 4032 each time, since 7680
// is cut back to this limit.
constexpr std::uint32_t largest_block_size = 4032;

inline std::byte* block_data(segment_block* b) { return reinterpret_cast<std::byte*>(b + 1); }

// Storage for one segment of `size` bytes in the list's newest block, or in a
// new block (twice the size of the previous one, up to a limit) allocated from
// the stable memory of `memory` (asked for only then).  None when the memory
// is exhausted.
[[gnu::noinline]] void* carve_segment_in_new_block(path_segments* list, kq_memory_t* memory, std::uint32_t size,
                                                   const char* cname) {
    // The space left at the end of the previous block is given up, because carving only ever looks
    // at the head block.
    segment_block* b = list->blocks;
    kq_memory_t* smem = kq_memory_stable(memory);
    std::uint32_t bsize = b ? b->size * 2 : first_block_size;
    if (bsize > largest_block_size) bsize = largest_block_size;
    // Must come after the cap, so that a request larger than the limit still gets a block that
    // holds it. This also keeps used from exceeding size.
    if (bsize < size) bsize = size;
    auto* nb = static_cast<segment_block*>(
        kq_alloc_bytes(smem, static_cast<std::uint32_t>(sizeof(segment_block)) + bsize, cname));
    // Nothing in the list has changed yet, so a failed allocation leaves it as it was.
    if (!nb) return nullptr;
    nb->next = b;
    nb->memory = smem;
    nb->size = bsize;
    nb->used = size;
    list->blocks = nb;
    return block_data(nb);
}

// Returns uninitialised storage, or null when a new block is needed and cannot be had. The caller
// has to fill in every field before linking the segment.
inline void* carve_segment(path_segments* list, kq_memory_t* memory, std::uint32_t size, const char* cname) {
    // Rounds up to a multiple of 8: 41 becomes 48, and 48 stays 48.
    size = (size + 7u) & ~7u;
    segment_block* b = list->blocks;
    // The unsigned subtraction cannot wrap, because used never grows past size.
    if (b && b->size - b->used >= size) [[likely]] {
        void* s = block_data(b) + b->used;
        b->used += size;
        return s;
    }
    return carve_segment_in_new_block(list, memory, size, cname);
}

// The newest block for a list that has none yet, of at least `bytes` bytes
// (the hint of kx_path_reserve_segments); later blocks double from it.
void reserve_first_block(path_segments* list, kq_memory_t* memory, std::uint32_t bytes, const char* cname) {
    bytes = (bytes + 7u) & ~7u;
    // A list that already has storage is left alone, and a hint of 480 bytes or less gains nothing
    // over the ordinary first block.
    if (list->blocks || bytes <= first_block_size) return;
    kq_memory_t* smem = kq_memory_stable(memory);
    auto* nb = static_cast<segment_block*>(
        kq_alloc_bytes(smem, static_cast<std::uint32_t>(sizeof(segment_block)) + bytes, cname));
    // Failure is silent since this is only a hint; the next carve tries again and reports
    // exhaustion itself.
    if (!nb) return;
    nb->next = nullptr;
    nb->memory = smem;
    nb->size = bytes;
    // Unlike a block made while carving, this one starts with nothing taken.
    nb->used = 0;
    list->blocks = nb;
}

template <class T>
inline T* new_segment(path* p, const char* cname) {
    // Blocks are freed without running destructors and segments are filled field by field, so only
    // trivially copyable types may live in them. Alignment above 8 could not be honoured by
    // carve_segment.
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
    return static_cast<T*>(carve_segment(p->segment_list, p->memory, sizeof(T), cname));
}

// Frees every segment of a list (its storage blocks) and empties it.
void free_segments(path_segments* list, kq_memory_t*, const char* cname) {
    segment_block* b = list->blocks;
    while (b) {
        // Has to be read before the block is freed.
        segment_block* next = b->next;
        kq_free_object(b->memory, b, cname);
        b = next;
    }
    list->blocks = nullptr;
    list->first_subpath_start = nullptr;
    list->current_subpath_start = nullptr;
}

// Moves the segments and their storage of `from` to the empty list `to`.
void take_segments(path_segments* to, path_segments* from) {
    to->first_subpath_start = from->first_subpath_start;
    to->current_subpath_start = from->current_subpath_start;
    to->blocks = from->blocks;
    from->first_subpath_start = nullptr;
    from->current_subpath_start = nullptr;
    from->blocks = nullptr;
}

// Sets up the list embedded in the path record with one reference and a free procedure that
// releases blocks but not the list. It is also needed after a record has been copied with memcpy,
// since the embedded list would otherwise still hold the other path's pointers. It frees nothing.
void init_local_list(path* p, kq_memory_t* memory) {
    rc_init_free(&p->own_segments, memory, 1, rc_free_path_segments_local);
    p->own_segments.first_subpath_start = nullptr;
    p->own_segments.current_subpath_start = nullptr;
    p->own_segments.blocks = nullptr;
}

// Clears what a new path holds (not its list).
void clear_contents(path* p) {
    if (p->segment_list) {
        p->segment_list->first_subpath_start = nullptr;
        p->segment_list->current_subpath_start = nullptr;
    }
    p->subpath_count = 0;
    p->curve_count = 0;
    p->state_flags = 0;
    p->bbox_set = 0;
    p->bbox_exact = 0;
    p->bbox_last_segment = nullptr;
    bbox_clear(&p->bbox);
}

// Must run before any change to the chain. When it copies, the path gets another list, so list and
// segment pointers fetched earlier have to be read again afterwards.
inline int make_private(path* p) {
    // A bounding-box accumulator has no segment list: nothing to unshare.
    if (!p->segment_list) return 0;
    return p->segment_list->rc.ref_count > 1 ? path_alloc_copy(p) : 0;
}

// Links a new segment at the end of the current subpath.
inline void link_last(path_segments* list, segment* s) {
    subpath* sp = list->current_subpath_start;
    segment* last = sp->last_segment;
    s->prev = last;
    s->next = nullptr;
    last->next = s;
    sp->last_segment = s;
}

// The lazy subpath start of a drawing operation: needs a current point.
inline int start_drawing(path* p) {
    if (p->state_flags & psf_is_drawing) return 0;
    if (!(p->state_flags & psf_position_valid)) return kq_error_nocurrentpoint;
    return kx_path_new_subpath(p);
}

// A local list lives inside its path record and disappears with it, so a second path must not
// refer to it. The attempt is reported and refused as a fatal error.
int report_local_share(const path* shared) {
    emprintf_fault(shared->memory, path_source, __LINE__,
                   "Attempt to share (local) segments of path 0x%lx!\n",
                   static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(shared)));
    return kq_error_Fatal;
}

}  // namespace

// ---- lists ---------------------------------------------------------------------

void rc_free_path_segments_local(kq_memory_t* memory, void* vlist, const char* cname) {
    auto* list = static_cast<path_segments*>(vlist);
    if (memory) free_segments(list, memory, cname);
}

// For lists allocated on their own: the blocks go first, since they are reached through the list,
// and then the list.
void rc_free_path_segments(kq_memory_t* memory, void* vlist, const char* cname) {
    auto* list = static_cast<path_segments*>(vlist);
    if (!memory) return;
    free_segments(list, memory, cname);
    kq_free_object(memory, list, cname);
}

// Gives the caller an empty list holding one reference, taken from the stable memory. On failure
// `out` is not written.
int path_alloc_segments(path_segments** out, kq_memory_t* memory, const char* cname) {
    kq_memory_t* smem = kq_memory_stable(memory);
    auto* list = static_cast<path_segments*>(kq_alloc_struct(smem, &st_path_segments, cname));
    if (!list) return kq_error_vmerror;
    rc_init_free(list, smem, 1, rc_free_path_segments);
    list->first_subpath_start = nullptr;
    list->current_subpath_start = nullptr;
    list->blocks = nullptr;
    *out = list;
    return 0;
}

// ---- making and releasing ---------------------------------------------------------

int kx_path_init_local_shared(path* p, const path* shared, kq_memory_t* memory) {
    if (shared) {
        if (shared->segment_list == &shared->own_segments) return report_local_share(shared);
        // Takes over position, flags, box and list pointer in one copy. The list gains a reference
        // and stays common to both paths until one of them is changed. The embedded list copied
        // along with the rest is then set up afresh.
        std::memcpy(static_cast<void*>(p), shared, sizeof *p);
        rc_increment(p->segment_list);
        init_local_list(p, memory);
    } else {
        std::memset(static_cast<void*>(p), 0, sizeof *p);
        init_local_list(p, memory);
        // The path starts on its embedded list, so an empty local path needs no allocation.
        p->segment_list = &p->own_segments;
        clear_contents(p);
    }
    p->memory = memory;
    p->storage_kind = path_allocated_on_stack;
    p->procs = &default_path_procs;
    return 0;
}

// Differs from the local form in that an unshared path gets a list of its own from the allocator,
// which other paths can then share. If that allocation fails the record is left without a list.
int kx_path_init_contained_shared(path* p, const path* shared, kq_memory_t* memory, const char* cname) {
    if (shared) {
        if (shared->segment_list == &shared->own_segments) return report_local_share(shared);
        std::memcpy(static_cast<void*>(p), shared, sizeof *p);
        rc_increment(p->segment_list);
        init_local_list(p, memory);
    } else {
        std::memset(static_cast<void*>(p), 0, sizeof *p);
        init_local_list(p, memory);
        path_segments* list;
        int code = path_alloc_segments(&list, memory, cname);
        if (code < 0) return code;
        p->segment_list = list;
        clear_contents(p);
    }
    p->memory = memory;
    p->storage_kind = path_allocated_contained;
    p->procs = &default_path_procs;
    return 0;
}

path* kx_path_alloc_shared(const path* shared, kq_memory_t* memory, const char* cname) {
    auto* p = static_cast<path*>(kq_alloc_struct(memory, &st_path, cname));
    if (!p) return nullptr;
    if (kx_path_init_contained_shared(p, shared, memory, cname) < 0) {
        kq_free_object(memory, p, cname);
        return nullptr;
    }
    // Set after initialising, which marks the record as contained. This value is what makes
    // kx_path_free release the record too.
    p->storage_kind = path_allocated_on_heap;
    return p;
}

// No list is set up. The zeroed box does not count as a point at the origin: bbox_set is 0, so the
// first point added replaces it. With bbox_exact set, kx_path_bbox returns the box before it would
// look at segments.
void kx_path_init_bbox_accumulator(path* p) {
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->storage_kind = path_allocated_on_stack;
    p->bbox_exact = 1;
    p->procs = &path_bbox_procs;
}

// Drops one reference; the segments go only with the last one. The list must be released before
// the record, because a local list is inside it.
void kx_path_free(path* p, const char* cname) {
    rc_decrement(p->segment_list, cname);
    p->segment_list = nullptr;
    p->bbox_last_segment = nullptr;
    if (p->storage_kind == path_allocated_on_heap) kq_free_object(p->memory, p, cname);
}

// Copies from's record over to's, keeping to's memory, storage kind and (an
// empty) local list.
static void copy_record(path* to, const path* from) {
    kq_memory_t* memory = to->memory;
    const std::int32_t kind = to->storage_kind;
    std::memcpy(static_cast<void*>(to), from, sizeof *to);
    to->memory = memory;
    to->storage_kind = kind;
    init_local_list(to, memory);
}

// Afterwards both paths hold the same list. When `from` was local, its segments move to a heap
// list and `from` is switched to it as well, ending with two references, one for each path.
int kx_path_assign_preserve(path* to, path* from) {
    if (to == from) return 0;
    path_segments* list;
    if (from->segment_list == &from->own_segments) {
        // A local list cannot be shared: a heap list takes its segments over.
        path_segments* tolist = to->segment_list;
        // A heap list that only `to` holds is emptied and used again, which saves an allocation.
        if (tolist && tolist != &to->own_segments && tolist->rc.ref_count == 1) {
            free_segments(tolist, tolist->rc.memory, "kx_path_assign");
            list = tolist;
        } else {
            // Allocating before the old list is released means that a failure leaves both paths
            // unchanged.
            int code = path_alloc_segments(&list, to->memory, "kx_path_assign");
            if (code < 0) return code;
            rc_decrement(tolist, "kx_path_assign");
        }
        take_segments(list, &from->own_segments);
        from->segment_list = list;
        rc_increment(list);
    } else {
        list = from->segment_list;
        rc_increment(list);
        rc_decrement(to->segment_list, "kx_path_assign");
    }
    copy_record(to, from);
    to->segment_list = list;
    return 0;
}

// Leaves `to` with the contents and releases `from`, record included if it is on the heap. If the
// assignment fails, `from` is not released and remains the caller's.
int kx_path_assign_free(path* to, path* from) {
    if (to == from) return 0;
    if (from->segment_list == &from->own_segments && to->segment_list == &to->own_segments &&
        to->own_segments.rc.ref_count <= 1) {
        // Both local: move the segments straight across.
        free_segments(&to->own_segments, to->memory, "kx_path_assign_free");
        copy_record(to, from);
        // from no longer owns them.
        take_segments(&to->own_segments, &from->own_segments);
        // copy_record brought over a pointer to the list embedded in `from`, so it has to be
        // turned back to the one in `to`.
        to->segment_list = &to->own_segments;
        kx_path_free(from, "kx_path_assign_free");
        return 0;
    }
    int code = kx_path_assign_preserve(to, from);
    if (code < 0) return code;
    kx_path_free(from, "kx_path_assign_free");
    return 0;
}

void kx_path_reserve_segments(path* p, std::uint32_t bytes) {
    // More than a few tens of kilobytes at once is left to the doubling.
    constexpr std::uint32_t most = 65536;
    path_segments* list = p->segment_list;
    // Shared lists are skipped: the first change would move this path to another list, and the
    // reserved block would not follow.
    if (!list || list->rc.ref_count > 1) return;
    // Larger hints are cut down, not ignored: 100000 bytes reserves 65536.
    reserve_first_block(list, p->memory, std::min(bytes, most), "kx_path_reserve_segments");
}

// Empties the path but keeps its list if nobody else holds it. With a shared list the others keep
// their segments and this path gets a new one, allocated first so that a failure changes nothing.
int kx_path_new(path* p) {
    path_segments* list = p->segment_list;
    if (!list) {
        // A bounding-box accumulator starts over with an empty, exact box.
        clear_contents(p);
        p->bbox_exact = 1;
        return 0;
    }
    if (list->rc.ref_count > 1) {
        path_segments* fresh;
        int code = path_alloc_segments(&fresh, p->memory, "kx_path_new");
        if (code < 0) return code;
        rc_decrement(list, "kx_path_new");
        p->segment_list = fresh;
    } else {
        free_segments(list, list == &p->own_segments ? p->memory : list->rc.memory, "kx_path_new");
    }
    clear_contents(p);
    return 0;
}

int kx_path_unshare(path* p) { return make_private(p); }

// Replays the segments through the storing procedures into a local path, which rebuilds the links,
// closed marks and counts for the new storage. The original keeps its list until the final
// assignment, so an error on the way leaves it intact. Needs a path with a segment list.
int path_alloc_copy(path* p) {
    path copy;
    kx_path_init_local(&copy, p->memory);
    int code = 0;
    for (const segment* s = p->segment_list->first_subpath_start; s && code >= 0; s = s->next) {
        switch (s->type) {
            case s_start:
                // Only sets the position; the subpath is created when the next segment is
                // replayed. The copy has no imposed box yet, so no point can be refused.
                code = kz_path_add_point(&copy, s->point.x, s->point.y);
                break;
            case s_line:
                code = kz_path_add_line_notes(&copy, s->point.x, s->point.y, s->notes);
                break;
            case s_curve: {
                const curve* c = static_cast<const curve*>(s);
                code = kz_path_add_curve_notes(&copy, c->p1.x, c->p1.y, c->p2.x, c->p2.y, c->point.x,
                                               c->point.y, s->notes);
                break;
            }
            case s_line_close:
                code = kz_path_close_subpath_notes(&copy, s->notes);
                break;
            case s_dash: {
                const dash* d = static_cast<const dash*>(s);
                code = kx_path_add_dash_notes(&copy, d->point.x, d->point.y, d->tangent.x, d->tangent.y,
                                              s->notes);
                break;
            }
            default:
                code = kq_error_Fatal;
        }
    }
    if (code < 0) {
        kx_path_free(&copy, "path_alloc_copy error");
        return code;
    }
    // The copy carries the path's state: position, flags and imposed box.
    copy.position = p->position;
    // Replaying leaves flags that describe the last segment. The path may have had a moveto since
    // then, which exists only in its position and flags.
    copy.state_flags = p->state_flags;
    copy.bbox = p->bbox;
    copy.bbox_set = p->bbox_set;
    copy.bbox_exact = p->bbox_exact;
    // The cached pointer refers to the old list, so the next box query starts from the beginning.
    copy.bbox_last_segment = nullptr;
    // The list of p is shared here, so the segments move to a new heap list and p gives up one
    // reference to the old one. Freeing the copy leaves p as the sole holder.
    return kx_path_assign_free(p, &copy);
}

// ---- adding --------------------------------------------------------------------------

int kx_path_new_subpath(path* p) {
    int code = make_private(p);
    if (code < 0) return code;
    auto* sp = static_cast<subpath*>(new_segment<subpath>(p, "kx_path_new_subpath"));
    if (!sp) return kq_error_vmerror;
    sp->type = s_start;
    sp->notes = sn_none;
    // The subpath record is itself the first segment, so an empty subpath ends at itself and
    // link_last needs no special case.
    sp->last_segment = sp;
    sp->curve_count = 0;
    sp->closed = 0;
    sp->point = p->position;
    sp->next = nullptr;
    path_segments* list = p->segment_list;
    subpath* cur = list->current_subpath_start;
    if (cur) {
        // Subpaths have no separate links: a new start follows the last segment of the previous
        // subpath.
        sp->prev = cur->last_segment;
        cur->last_segment->next = sp;
    } else {
        sp->prev = nullptr;
        list->first_subpath_start = sp;
    }
    list->current_subpath_start = sp;
    p->subpath_count++;
    return 0;
}

// Stores no segment, so of several movetos in a row only the last has any effect.
int kz_path_add_point(path* p, fixed x, fixed y) {
    if (outside_bbox(p, x, y)) return kq_error_rangecheck;
    p->position = {x, y};
    p->state_flags = psf_last_moveto;
    return 0;
}

// The box test comes first, so a refused point does not open a subpath.
int kz_path_add_line_notes(path* p, fixed x, fixed y, segment_notes notes) {
    if (outside_bbox(p, x, y)) return kq_error_rangecheck;
    int code = start_drawing(p);
    if (code < 0) return code;
    // Still needed after start_drawing, which returns at once without unsharing when the subpath
    // is already open.
    if ((code = make_private(p)) < 0) return code;
    auto* ln = new_segment<line>(p, "kx_path_add_line");
    if (!ln) return kq_error_vmerror;
    ln->type = s_line;
    ln->notes = notes;
    ln->point = {x, y};
    link_last(p->segment_list, ln);
    p->position = {x, y};
    p->state_flags = psf_last_draw;
    return 0;
}

int kz_path_add_curve_notes(path* p, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3,
                            segment_notes notes) {
    // Control points must lie in the imposed box too, even if the curve itself would stay inside
    // without them.
    if (outside_bbox(p, x1, y1) || outside_bbox(p, x2, y2) || outside_bbox(p, x3, y3))
        return kq_error_rangecheck;
    int code = start_drawing(p);
    if (code < 0) return code;
    if ((code = make_private(p)) < 0) return code;
    auto* c = new_segment<curve>(p, "kx_path_add_curve");
    if (!c) return kq_error_vmerror;
    c->type = s_curve;
    c->notes = notes;
    c->p1 = {x1, y1};
    c->p2 = {x2, y2};
    c->point = {x3, y3};
    link_last(p->segment_list, c);
    // Both counts must follow each curve: a zero count in the subpath lets
    // kx_subpath_is_rectangular rule out curves without a walk.
    p->segment_list->current_subpath_start->curve_count++;
    p->curve_count++;
    p->position = {x3, y3};
    p->state_flags = psf_last_draw;
    return 0;
}

int kx_path_add_dash_notes(path* p, fixed x, fixed y, fixed dx, fixed dy, segment_notes notes) {
    if (outside_bbox(p, x, y)) return kq_error_rangecheck;
    int code = start_drawing(p);
    if (code < 0) return code;
    if ((code = make_private(p)) < 0) return code;
    auto* d = new_segment<dash>(p, "kx_dash_add_dash");
    if (!d) return kq_error_vmerror;
    d->type = s_dash;
    d->notes = notes;
    d->point = {x, y};
    d->tangent = {dx, dy};
    link_last(p->segment_list, d);
    p->position = {x, y};
    p->state_flags = psf_last_draw;
    return 0;
}

int kz_path_close_subpath_notes(path* p, segment_notes notes) {
    // Closing when no subpath is open is not an error and adds nothing.
    if (!(p->state_flags & psf_subpath_open)) return 0;
    int code;
    // The out-of-range bit is masked off so that it does not hide the plain moveto state.
    if ((p->state_flags & ~psf_position_out_of_range) == psf_last_moveto) {
        // A moveto with nothing drawn: the result is a closed one-point subpath.
        if ((code = kx_path_new_subpath(p)) < 0) return code;
    }
    if ((code = make_private(p)) < 0) return code;
    auto* lc = new_segment<line_close>(p, "kx_path_close_subpath");
    if (!lc) return kq_error_vmerror;
    // Read only after make_private, which may have replaced the list and with it the subpath
    // record.
    subpath* sp = p->segment_list->current_subpath_start;
    lc->type = s_line_close;
    // The stored close never carries sn_fill_close, whatever the caller passed.
    lc->notes = notes & ~sn_fill_close;
    lc->point = sp->point;
    lc->closed_subpath = sp;
    link_last(p->segment_list, lc);
    sp->closed = 1;
    // The current point returns to the start of the subpath, as the line_close segment does.
    p->position = sp->point;
    p->state_flags = psf_last_closepath;
    return 0;
}

std::uint8_t kz_path_state_flags(path* p, std::uint8_t flags) {
    const std::uint8_t old = p->state_flags;
    p->state_flags = flags;
    return old;
}

// The procedure table has only an exchange, so the flags are read by swapping in 0 and then
// putting the old value back. They are 0 for a moment, and the path cannot be const.
std::uint8_t kx_path_get_state_flags(path* p) {
    const std::uint8_t old = p->procs->state_flags(p, 0);
    p->procs->state_flags(p, old);
    return old;
}

void kx_path_set_state_flags(path* p, std::uint8_t flags) { p->procs->state_flags(p, flags); }

// Moves relative to the current point. Without a valid position the result is
// kq_error_nocurrentpoint; with one that is flagged out of range it is kq_error_limitcheck, as it
// is when the sum would overflow.
int kx_path_add_relative_point(path* p, fixed dx, fixed dy) {
    if ((p->state_flags & (psf_position_valid | psf_position_out_of_range)) != psf_position_valid)
        return (p->state_flags & psf_position_valid) ? kq_error_limitcheck : kq_error_nocurrentpoint;
    if (fixed_add_overflows(p->position.x, dx) || fixed_add_overflows(p->position.y, dy))
        return kq_error_limitcheck;
    const fixed x = p->position.x + dx, y = p->position.y + dy;
    if (outside_bbox(p, x, y)) return kq_error_rangecheck;
    p->position = {x, y};
    p->state_flags = psf_last_moveto;
    return 0;
}

// Adds many lines with one sharing test and one subpath start. If a point is refused or memory
// runs out, the lines before it stay in the path: a failure at the third point leaves two.
int kx_path_add_lines_notes(path* p, const kq_fixed_point* points, int count, segment_notes notes) {
    if (count < 1) return 0;
    if (!p->segment_list) {
        // A bounding-box accumulator keeps no segments: each line goes
        // through its own procedures.
        for (int i = 0; i < count; ++i) {
            int code = p->procs->add_line(p, points[i].x, points[i].y, notes);
            if (code < 0) return code;
        }
        return 0;
    }
    int code = make_private(p);
    if (code < 0) return code;
    if ((code = start_drawing(p)) < 0) return code;
    // Fetched after both calls above, since either step may give the path another list. Nothing in
    // the loop can do so.
    path_segments* list = p->segment_list;
    int added = 0;
    for (int i = 0; i < count; ++i) {
        const fixed x = points[i].x, y = points[i].y;
        if (outside_bbox(p, x, y)) {
            code = kq_error_rangecheck;
            break;
        }
        auto* ln = static_cast<line*>(carve_segment(list, p->memory, sizeof(line), "kx_path_add_lines"));
        if (!ln) {
            code = kq_error_vmerror;
            break;
        }
        ln->type = s_line;
        ln->notes = notes;
        ln->point = {x, y};
        link_last(list, ln);
        p->position = {x, y};
        ++added;
    }
    // Set once for the whole batch, also after an error, so that the flags agree with the lines
    // that were stored.
    if (added) p->state_flags = psf_last_draw;
    return code;
}

// Draws the arc from the current point to (x3, y3) as one curve, each control point lying
// `fraction` of the way from its end to (xt, yt). From (0, 0) to (1000, 1000) with tangent point
// (1000, 0) and fraction 0.5 they are (500, 0) and (1000, 500).
int kx_path_add_partial_arc_notes(path* p, fixed x3, fixed y3, fixed xt, fixed yt, double fraction,
                                  segment_notes notes) {
    // Each control point lies between its end and the tangent point, so it
    // fits the fixed range even where the step to it (ends at opposite
    // edges of the range) does not: the step is truncated in double.
    const double x0 = p->position.x, y0 = p->position.y;
    const fixed x1 = static_cast<fixed>(x0 + std::trunc((xt - x0) * fraction));
    const fixed y1 = static_cast<fixed>(y0 + std::trunc((yt - y0) * fraction));
    const fixed x2 = static_cast<fixed>(x3 + std::trunc((xt - static_cast<double>(x3)) * fraction));
    const fixed y2 = static_cast<fixed>(y3 + std::trunc((yt - static_cast<double>(y3)) * fraction));
    return kx_path_add_curve_notes(p, x1, y1, x2, y2, x3, y3, notes | sn_from_arc);
}

int kx_path_add_rectangle(path* p, fixed x0, fixed y0, fixed x1, fixed y1) {
    // Goes from (x0, y0) along y first, then x, then back in y; the close supplies the fourth
    // side. kx_subpath_is_rectangular recognises this order through its first pattern.
    const kq_fixed_point pts[3] = {{x0, y1}, {x1, y1}, {x1, y0}};
    int code;
    if ((code = kx_path_add_point(p, x0, y0)) < 0 || (code = kx_path_add_lines_notes(p, pts, 3, sn_none)) < 0 ||
        (code = kx_path_close_subpath_notes(p, sn_none)) < 0)
        return code;
    return 0;
}

// Moves the segments of `from` to the end of `to` without copying them, leaving `from` empty. Both
// must be different paths with segment lists.
int kx_path_add_path(path* to, path* from) {
    int code;
    // Both lists are altered, so each must belong to its path alone. This has to precede reading
    // the list pointers.
    if ((code = make_private(from)) < 0 || (code = make_private(to)) < 0) return code;
    path_segments* tl = to->segment_list;
    path_segments* fl = from->segment_list;
    if (fl->first_subpath_start) {
        subpath* cur = tl->current_subpath_start;
        if (cur) {
            cur->last_segment->next = fl->first_subpath_start;
            fl->first_subpath_start->prev = cur->last_segment;
        } else {
            tl->first_subpath_start = fl->first_subpath_start;
        }
        tl->current_subpath_start = fl->current_subpath_start;
        // The storage goes along (after to's newest block, which stays the
        // one new segments are carved from).
        if (segment_block* fb = fl->blocks) {
            // Puts the incoming blocks second. With T1, T2 in `to` and F1, F2 in `from`, the chain
            // becomes T1, F1, F2, T2.
            segment_block* tail = fb;
            while (tail->next) tail = tail->next;
            if (segment_block* tb = tl->blocks) {
                tail->next = tb->next;
                tb->next = fb;
            } else {
                tl->blocks = fb;
            }
            // Without this both lists would own the same blocks and free them twice.
            fl->blocks = nullptr;
        }
        to->subpath_count += from->subpath_count;
        to->curve_count += from->curve_count;
    }
    to->position = from->position;
    to->state_flags = from->state_flags;
    clear_contents(from);   // its segments now belong to `to`
    return 0;
}

// The mode decides what `to` receives: the current point, the outline itself, a line across the
// box from its lower to its upper corner, or the box as a rectangle. Other values add nothing and
// only empty `from`. An error returns before `from` is emptied.
int kx_path_add_char_path(path* to, path* from, int mode) {
    int code;
    kq_fixed_rect box;
    switch (mode) {
        case 1: {   // the glyph's current point as a moveto; from unchanged
            kq_fixed_point pt;
            if ((code = kx_path_current_point(from, &pt)) < 0) return code;
            return kx_path_add_point(to, pt.x, pt.y);
        }
        case 2:
        case 3:
            return kx_path_add_path(to, from);
        case 4:
            if ((code = kx_path_bbox(from, &box)) < 0 || (code = kx_path_add_point(to, box.p.x, box.p.y)) < 0 ||
                (code = kx_path_add_line(to, box.q.x, box.q.y)) < 0)
                return code;
            break;
        case 5:
            if ((code = kx_path_bbox(from, &box)) < 0 ||
                (code = kx_path_add_rectangle(to, box.p.x, box.p.y, box.q.x, box.q.y)) < 0)
                return code;
            break;
        default:
            break;
    }
    return kx_path_new(from);
}

// Replaces the final line of the current subpath by a close. Returns -1 and changes nothing when
// the last segment is not a line.
int kx_path_pop_close_notes(path* p, segment_notes notes) {
    subpath* sp = kx_path_current_subpath(p);
    if (!sp || sp->last_segment->type != s_line) return -1;
    int code = make_private(p);
    if (code < 0) return code;
    // Fetched again because make_private may have moved the path to a copied list.
    sp = p->segment_list->current_subpath_start;
    segment* last = sp->last_segment;
    sp->last_segment = last->prev;
    // The previous segment exists: a line always follows at least the record that starts its
    // subpath.
    last->prev->next = nullptr;
    // The cached box continues from this segment's next link, which no longer leads along the
    // chain, so the cache is dropped.
    if (p->bbox_last_segment == last) p->bbox_last_segment = nullptr;
    // The line's storage stays in its block until the list is freed.
    return kx_path_close_subpath_notes(p, notes);
}

// ---- bounding-box accumulator ------------------------------------------------------------

namespace {
inline void acc_add(path* p, fixed x, fixed y) {
    // The first point sets both corners, so whatever the box held before does not enter the
    // result.
    if (!p->bbox_set) {
        p->bbox.p = p->bbox.q = {x, y};
        p->bbox_set = 1;
    } else {
        bbox_add(&p->bbox, {x, y});
    }
}
}  // namespace

int kz_path_bbox_add_point(path* p, fixed x, fixed y) {
    p->position = {x, y};
    p->state_flags |= psf_position_valid;
    return 0;
}

int kz_path_bbox_add_line_notes(path* p, fixed x, fixed y, segment_notes) {
    acc_add(p, x, y);
    p->position = {x, y};
    p->state_flags |= psf_position_valid;
    return 0;
}

int kz_path_bbox_add_curve_notes(path* p, fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3,
                                 segment_notes) {
    // Both control points are counted, so the box encloses the curve but may be larger than it.
    acc_add(p, x1, y1);
    acc_add(p, x2, y2);
    acc_add(p, x3, y3);
    p->position = {x3, y3};
    p->state_flags |= psf_position_valid;
    return 0;
}

int kz_path_bbox_close_subpath_notes(path*, segment_notes) { return 0; }

// ---- queries ------------------------------------------------------------------------------

int kx_path_current_point(const path* p, kq_fixed_point* out) {
    if (!(p->state_flags & psf_position_valid)) return kq_error_nocurrentpoint;
    *out = p->position;
    return 0;
}

int kx_path_subpath_start_point(const path* p, kq_fixed_point* out) {
    const subpath* sp = kx_path_current_subpath(p);
    if (!sp) return kq_error_nocurrentpoint;
    *out = sp->point;
    return 0;
}

// Returns a box around the control points, so curves may not reach its edges. The result is cached
// with the last segment it covers, and since segments are appended at the end, a later call only
// visits those added since. A moveto after the last segment is not counted, as it is not in the
// chain.
int kx_path_bbox(path* p, kq_fixed_rect* out) {
    if (p->bbox_exact) {
        *out = p->bbox;
        return 0;
    }
    const subpath* first = kx_path_first_subpath(p);
    if (!first) {
        // With no segments, a valid current point gives a box of zero size; without one the box is
        // zero and an error is returned.
        if (p->state_flags & psf_position_valid) {
            out->p = out->q = p->position;
            return 0;
        }
        *out = kq_fixed_rect{{0, 0}, {0, 0}};
        return kq_error_nocurrentpoint;
    }
    segment* last = p->segment_list->current_subpath_start->last_segment;
    if (p->bbox_last_segment == last) {
        *out = p->bbox;
        return 0;
    }
    kq_fixed_rect r;
    const segment* s;
    if (p->bbox_last_segment) {
        r = p->bbox;
        // The cached box covers everything up to and including this segment, so the walk resumes
        // with the one after it.
        s = p->bbox_last_segment->next;
    } else {
        r.p = r.q = first->point;
        s = first->next;
    }
    for (; s; s = s->next) {
        // Only curves have points besides their end point. Subpath starts need no case, as their
        // point is added like the others.
        if (s->type == s_curve) {
            const curve* c = static_cast<const curve*>(s);
            bbox_add(&r, c->p1);
            bbox_add(&r, c->p2);
        }
        bbox_add(&r, s->point);
    }
    p->bbox = r;
    p->bbox_last_segment = last;
    *out = r;
    return 0;
}

// Prefers the box marked by bbox_set and computes one from the segments only when there is none.
int kx_path_bbox_set(path* p, kq_fixed_rect* out) {
    if (p->bbox_set) {
        *out = p->bbox;
        return 0;
    }
    return kx_path_bbox(p, out);
}

// Compares the start and the next three points with the two orders in which a rectangle can be
// drawn. `box` and `next_start` are written only when the answer is not prt_none, and `next_start`
// may be null.
int kx_subpath_is_rectangular(const subpath* start, kq_fixed_rect* box, const subpath** next_start) {
    if (start->curve_count != 0) return prt_none;
    const segment* s1 = start->next;
    if (!s1) return prt_none;
    const segment* s2 = s1->next;
    if (!s2) return prt_none;
    const segment* s3 = s2->next;
    if (!s3) return prt_none;
    const segment* s4 = s3->next;
    const kq_fixed_point p0 = start->point, p1 = s1->point, p2 = s2->point, p3 = s3->point;
    int kind;
    const segment* after;   // first segment at which the next subpath may start
    // Three segments and then the end or a new start: the fourth side is not drawn, so the
    // rectangle counts as open.
    if (!s4 || s4->type == s_start) {
        kind = prt_open;
        after = s4;
    } else if (s4->type == s_line) {
        // A fourth line must lead exactly back to the start. If nothing follows it, the outline is
        // closed in shape only (prt_fake_closed); a close after it gives prt_closed.
        if (s4->point.x != p0.x || s4->point.y != p0.y) return prt_none;
        const segment* s5 = s4->next;
        if (!s5 || s5->type == s_start)
            kind = prt_fake_closed;
        else if (s5->type == s_line)
            return prt_none;
        else
            kind = prt_closed;
        after = s5;
    } else {
        kind = prt_closed;   // close, curve or dash
        after = s4->next;
    }
    // The first pattern moves in y first, the second in x first. Points (10, 20), (10, 50), (40,
    // 50), (40, 20) fit the first. Four equal points fit both, so rectangles of zero size are
    // accepted.
    const bool a = p0.x == p1.x && p1.y == p2.y && p2.x == p3.x && p3.y == p0.y;
    const bool b = p0.x == p3.x && p3.y == p2.y && p2.x == p1.x && p1.y == p0.y;
    if (!a && !b) return prt_none;
    // The first and third points are opposite corners in either order; taking minimum and maximum
    // makes the direction irrelevant. The points above give (10, 20) and (40, 50).
    box->p = {p0.x < p2.x ? p0.x : p2.x, p0.y < p2.y ? p0.y : p2.y};
    box->q = {p0.x > p2.x ? p0.x : p2.x, p0.y > p2.y ? p0.y : p2.y};
    while (after && after->type != s_start) after = after->next;
    // Becomes null when no further subpath follows, which lets a caller step through the path.
    if (next_start) *next_start = static_cast<const subpath*>(after);
    return kind;
}

// Accepts only a path of exactly one subpath. A trailing moveto does not count as a second one,
// because it has not created a subpath yet.
int kx_path_is_rectangular(const path* p, kq_fixed_rect* box) {
    if (p->subpath_count != 1) return prt_none;
    const subpath* first = kx_path_first_subpath(p);
    if (!first) return prt_none;
    return kx_subpath_is_rectangular(first, box, nullptr);
}

}  // namespace corvane
