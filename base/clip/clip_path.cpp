// Clip paths: making, sharing, assigning and freeing them, their boxes and
// visibility tests, intersection (the rectangle road here, the scan
// conversion through the accumulator), and scaling by powers of two.
#include "base/clip/clip_path.h"

#include <climits>
#include <cstring>
#include <utility>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_outline.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/path/flatten.h"
#include "base/path/path_util.h"
#include "base/state/gstate.h"

namespace corvane {

const kq_struct_type_t st_cpath_path_list = kq_make_struct_type<kq_cpath_list>("kq_cpath_list");
const kq_struct_type_t st_clip_path = kq_make_struct_type<clip_path>("clip_path");

namespace {

// Source position of this module in diagnostics.
const char* const cpath_source = "base/kxcpath";
constexpr int cpath_share_line_local = 205;
constexpr int cpath_share_line_contained = 150;

int report_local_share(const clip_path* shared, int line) {
    emprintf_fault(shared->path.memory, cpath_source, line,
                   "Attempt to share (local) segments of clip path 0x%lx!\n",
                   static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(shared)));
    return kq_error_Fatal;
}

// Segments or rectangles kept inside the record itself cannot be shared
// with another clip path.
bool keeps_local_storage(const clip_path* pcpath) {
    return pcpath->path.segment_list == &pcpath->path.own_segments ||
           pcpath->rect_list == &pcpath->local_list;
}

void init_local_list(clip_path* pcpath, kq_memory_t* memory) {
    rc_init_free(&pcpath->local_list, memory, 1, rc_free_cpath_list_local);
    kx_clip_list_init(&pcpath->local_list.list);
}

inline std::uint64_t new_id(const clip_path* pcpath) { return kq_next_ids(pcpath->path.memory, 1); }

// Sets the list (already emptied and private) to the one rectangle of a
// normalised box, and the boxes and id to match.
void set_rectangle(clip_path* pcpath, const kq_fixed_rect& box) {
    clip_list* list = &pcpath->rect_list->list;
    kx_clip_list_init(list);
    clip_rect& r = list->single;
    r.xmin = fixed2int_var(box.p.x);
    r.ymin = fixed2int_var(box.p.y);
    r.xmax = box.q.x != box.p.x ? fixed2int_var_ceiling(box.q.x) : r.xmin;
    r.ymax = box.q.y != box.p.y ? fixed2int_var_ceiling(box.q.y) : r.ymin;
    list->xmin = r.xmin;
    list->xmax = r.xmax;
    list->count = 1;
    pcpath->inner_box = box;
    pcpath->path_valid = 0;
    pcpath->path.bbox = box;
    kx_cpath_set_outer_box(pcpath);
    pcpath->id = new_id(pcpath);
}

inline void normalise(kq_fixed_rect* box) {
    if (box->p.x > box->q.x) std::swap(box->p.x, box->q.x);
    if (box->p.y > box->q.y) std::swap(box->p.y, box->q.y);
}

// The region becomes one rectangle and the outline is emptied.  Everything
// that can fail is done before anything changes.
int cpath_set_rectangle(clip_path* pcpath, kq_fixed_rect* box, const char* cname) {
    kx_clip_rect_list* fresh = nullptr;
    if (pcpath->rect_list->rc.ref_count > 1) {
        int code = cpath_alloc_list(&fresh, pcpath->path.memory, cname);
        if (code < 0) return code;
    }
    int code = kx_path_new(&pcpath->path);
    if (code < 0) {
        if (fresh) rc_decrement(fresh, cname);
        return code;
    }
    if (fresh) {
        rc_decrement(pcpath->rect_list, cname);
        pcpath->rect_list = fresh;
    } else {
        kx_clip_list_free(&pcpath->rect_list->list, pcpath->rect_list->rc.memory);
    }
    normalise(box);
    set_rectangle(pcpath, *box);
    return 0;
}

// Empty contents of a new clip path: the empty box at 0, 0, no outline.
void set_empty_contents(clip_path* pcpath) {
    pcpath->rule = 0;
    pcpath->path_list = nullptr;
    set_rectangle(pcpath, kq_fixed_rect{{0, 0}, {0, 0}});
}

// Rectangle coordinates keep the ends of the int32 range (sentinels and the
// unbounded y of an empty list).
inline std::int32_t scale_exp2_pixel(std::int32_t v, int s) {
    if (v == INT_MAX || v == INT_MIN) return v;
    return s >= 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << s) : v >> -s;
}
void scale_exp2_rect_list(clip_list* list, int sx, int sy) {
    auto scale = [sx, sy](clip_rect* r) {
        r->xmin = scale_exp2_pixel(r->xmin, sx);
        r->xmax = scale_exp2_pixel(r->xmax, sx);
        r->ymin = scale_exp2_pixel(r->ymin, sy);
        r->ymax = scale_exp2_pixel(r->ymax, sy);
    };
    if (list->count <= 1) {
        scale(&list->single);
    } else {
        for (clip_rect* r = list->head->next; r && r != list->tail; r = r->next) scale(r);
    }
    list->xmin = scale_exp2_pixel(list->xmin, sx);
    list->xmax = scale_exp2_pixel(list->xmax, sx);
}

// Pixel rounding of a fixed value moved by an offset, back in fixed; the sum
// is taken in 64 bits and the result kept inside the fixed range.
inline fixed adjusted_pixround(fixed v, std::int64_t offset) {
    std::int64_t t = static_cast<std::int64_t>(v) + offset;
    t = ((t + (fixed_half - 1)) >> fixed_shift) << fixed_shift;
    const std::int64_t lo = min_fixed, hi = static_cast<std::int64_t>(max_fixed) & ~0xff;
    return static_cast<fixed>(t < lo ? lo : t > hi ? hi : t);
}

// The CTM translation in fixed, truncated, kept inside the fixed range.
inline fixed translation_to_fixed(float t) {
    if (t != t) return 0;
    if (t >= 8388608.0f) return max_fixed;
    if (t < -8388608.0f) return min_fixed;
    return float2fixed(t);
}

}  // namespace

// ---- Making and releasing ---------------------------------------------------------

int kx_cpath_init_local_shared(clip_path* pcpath, const clip_path* shared, kq_memory_t* memory) {
    if (shared) {
        if (keeps_local_storage(shared)) return report_local_share(shared, cpath_share_line_local);
        int code = kx_path_init_local_shared(&pcpath->path, &shared->path, memory);
        if (code < 0) return code;
        init_local_list(pcpath, memory);
        pcpath->rect_list = shared->rect_list;
        rc_increment(pcpath->rect_list);
        pcpath->path_list = shared->path_list;
        rc_increment(pcpath->path_list);
        pcpath->inner_box = shared->inner_box;
        pcpath->outer_box = shared->outer_box;
        pcpath->path_valid = shared->path_valid;
        pcpath->id = shared->id;
        pcpath->rule = shared->rule;
        return 0;
    }
    kx_path_init_local(&pcpath->path, memory);
    init_local_list(pcpath, memory);
    pcpath->rect_list = &pcpath->local_list;
    set_empty_contents(pcpath);
    return 0;
}

int kx_cpath_init_contained_shared(clip_path* pcpath, const clip_path* shared, kq_memory_t* memory,
                                   const char* cname) {
    if (shared) {
        if (keeps_local_storage(shared)) return report_local_share(shared, cpath_share_line_contained);
        std::memcpy(static_cast<void*>(pcpath), shared, sizeof *pcpath);
        int code = kx_path_init_contained_shared(&pcpath->path, &shared->path, memory, cname);
        if (code < 0) return code;
        init_local_list(pcpath, memory);
        rc_increment(pcpath->rect_list);
        rc_increment(pcpath->path_list);
        return 0;
    }
    kx_clip_rect_list* rlist;
    int code = cpath_alloc_list(&rlist, memory, cname);
    if (code < 0) return code;
    if ((code = kx_path_init_contained_shared(&pcpath->path, nullptr, memory, cname)) < 0) {
        kq_free_object(memory, rlist, cname);
        return code;
    }
    init_local_list(pcpath, memory);
    pcpath->rect_list = rlist;
    set_empty_contents(pcpath);
    return 0;
}

clip_path* kx_cpath_alloc_shared(const clip_path* shared, kq_memory_t* memory, const char* cname) {
    auto* pcpath = static_cast<clip_path*>(kq_alloc_struct(memory, &st_clip_path, cname));
    if (!pcpath) return nullptr;
    if (kx_cpath_init_contained_shared(pcpath, shared, memory, cname) < 0) {
        kq_free_object(memory, pcpath, cname);
        return nullptr;
    }
    pcpath->path.storage_kind = path_allocated_on_heap;
    return pcpath;
}

void kx_cpath_free(clip_path* pcpath, const char* cname) {
    rc_decrement(pcpath->rect_list, cname);
    pcpath->rect_list = nullptr;
    rc_decrement(pcpath->path_list, cname);
    pcpath->path_list = nullptr;
    if (pcpath->path.storage_kind == path_allocated_on_heap) {
        // Freeing the path must not free the record under us.
        kq_memory_t* memory = pcpath->path.memory;
        pcpath->path.storage_kind = path_allocated_contained;
        kx_path_free(&pcpath->path, cname);
        kq_free_object(memory, pcpath, cname);
    } else {
        kx_path_free(&pcpath->path, cname);
    }
}

int kx_cpath_assign_preserve(clip_path* to, clip_path* from) {
    if (to == from) return 0;
    kx_clip_rect_list* tolist = to->rect_list;
    kx_clip_rect_list* fromlist = from->rect_list;
    const bool from_local = fromlist == &from->local_list;
    // A local list cannot be shared: its rectangles move into a heap list,
    // to's own one when nobody else holds it, else a new one.  Allocate it
    // before anything changes.
    kx_clip_rect_list* fresh = nullptr;
    if (from_local && (tolist == &to->local_list || tolist->rc.ref_count > 1)) {
        int code = cpath_alloc_list(&fresh, to->path.memory, "kx_cpath_assign");
        if (code < 0) return code;
    }
    int code = kx_path_assign_preserve(&to->path, &from->path);
    if (code < 0) {
        if (fresh) rc_decrement(fresh, "kx_cpath_assign");
        return code;
    }
    kx_clip_rect_list* newlist;
    if (from_local) {
        if (fresh) {
            rc_decrement(tolist, "kx_cpath_assign");
            newlist = fresh;
        } else {
            kx_clip_list_free(&tolist->list, tolist->rc.memory);
            newlist = tolist;
        }
        newlist->list = fromlist->list;
        kx_clip_list_init(&fromlist->list);   // the rectangles now belong to newlist
        from->rect_list = newlist;
        rc_increment(newlist);                // held by both
    } else {
        newlist = fromlist;
        rc_increment(fromlist);
        rc_decrement(tolist, "kx_cpath_assign");
    }
    rc_increment(from->path_list);
    rc_decrement(to->path_list, "kx_cpath_assign");
    to->rect_list = newlist;
    to->path_list = from->path_list;
    to->rule = from->rule;
    to->inner_box = from->inner_box;
    to->outer_box = from->outer_box;
    to->path_valid = from->path_valid;
    to->id = from->id;
    return 0;
}

int kx_cpath_assign_free(clip_path* to, clip_path* from) {
    int code = kx_cpath_assign_preserve(to, from);
    if (code < 0) return code;
    kx_cpath_free(from, "kx_cpath_assign_free");
    return 0;
}

int kx_cpath_reset(clip_path* pcpath) {
    kq_fixed_rect empty{{0, 0}, {0, 0}};
    return kx_cpath_from_rectangle(pcpath, &empty);
}

int kx_cpath_from_rectangle(clip_path* pcpath, kq_fixed_rect* box) {
    int code = cpath_set_rectangle(pcpath, box, "kx_cpath_from_rectangle");
    if (code < 0) return code;
    // The clip is now just the rectangle: the paths it was made from no
    // longer describe it.
    rc_decrement(pcpath->path_list, "kx_cpath_from_rectangle");
    pcpath->path_list = nullptr;
    return 0;
}

int kx_cpath_to_path(clip_path* pcpath, path* ppath) {
    if (!pcpath->path_valid) {
        int code = kx_cpath_synthesise_outline(pcpath);
        if (code < 0) return code;
    }
    return kx_path_assign_preserve(ppath, &pcpath->path);
}

// ---- Queries -----------------------------------------------------------------------

int kx_cpath_inner_box(const clip_path* pcpath, kq_fixed_rect* pbox) {
    *pbox = pcpath->inner_box;
    return pcpath->rect_list->list.count <= 1;
}

int kx_cpath_outer_box(const clip_path* pcpath, kq_fixed_rect* pbox) {
    *pbox = pcpath->outer_box;
    return pcpath->rect_list->list.count <= 1;
}

const kq_fixed_rect* cpath_is_rectangle(const clip_path* pcpath) {
    const kq_fixed_rect& a = pcpath->inner_box;
    const kq_fixed_rect& b = pcpath->path.bbox;
    if (!pcpath->path_valid && a.p.x == b.p.x && a.p.y == b.p.y && a.q.x == b.q.x && a.q.y == b.q.y)
        return &pcpath->inner_box;
    return nullptr;
}

int kx_cpath_includes_rectangle(const clip_path* pcpath, fixed x0, fixed y0, fixed x1, fixed y1) {
    const kq_fixed_rect& ib = pcpath->inner_box;
    const bool xs = x0 <= x1 ? (ib.p.x <= x0 && x1 <= ib.q.x) : (ib.p.x <= x1 && x0 <= ib.q.x);
    const bool ys = y0 <= y1 ? (ib.p.y <= y0 && y1 <= ib.q.y) : (ib.p.y <= y1 && y0 <= ib.q.y);
    return xs && ys;
}

int kx_cpath_rect_visible(const clip_path* pcpath, const kq_int_rect* prect) {
    const clip_list* list = &pcpath->rect_list->list;
    auto touches = [prect](const clip_rect* r) {
        return r->xmin <= prect->q.x && r->xmax >= prect->p.x && r->ymin <= prect->q.y &&
               r->ymax >= prect->p.y;
    };
    if (list->count == 0) return 0;
    if (list->count == 1) return touches(&list->single);
    // The sentinels span the whole range on one side and are not part of
    // the region.
    for (const clip_rect* r = list->head->next; r && r != list->tail; r = r->next)
        if (touches(r)) return 1;
    return 0;
}

void kx_cpath_set_outer_box(clip_path* pcpath) {
    const kq_fixed_rect& b = pcpath->path.bbox;
    kq_fixed_rect& o = pcpath->outer_box;
    o.p.x = fixed_floor(b.p.x);
    o.p.y = fixed_floor(b.p.y);
    // A box reaching the top of the fixed range cannot be rounded up further.
    o.q.x = b.q.x > max_fixed - fixed_fraction_bits ? max_fixed : fixed_ceiling(b.q.x);
    o.q.y = b.q.y > max_fixed - fixed_fraction_bits ? max_fixed : fixed_ceiling(b.q.y);
}

// ---- Intersection --------------------------------------------------------------------

namespace {

// The rectangle road: the clip is at most one rectangle and the path is a
// rectangle or has no subpaths.  1 when the clip changed, 0 when the
// rectangle covers the clip already.
int intersect_rectangle(clip_path* pcpath, path* ppath, const kq_fixed_rect& old_box,
                        kq_imager_state* pis, const kx_fill_params* params) {
    kq_fixed_rect new_box;
    int changed = 0;
    if (!kx_path_first_subpath(ppath)) {
        kq_fixed_point pt;
        if (kx_path_current_point(ppath, &pt) < 0)
            pt = pis ? kq_fixed_point{translation_to_fixed(pis->ctm.tx), translation_to_fixed(pis->ctm.ty)}
                     : kq_fixed_point{0, 0};
        new_box.p = new_box.q = pt;
        changed = 1;
    } else {
        kx_path_is_rectangular(ppath, &new_box);
        if (params) {
            fixed ax = params->adjust.x, ay = params->adjust.y;
            if (ax == -1) ax = ay = 0;   // glyph outlines are not widened
            const fixed low_x = ax == fixed_half ? fixed_half - 1 : ax;
            const fixed low_y = ay == fixed_half ? fixed_half - 1 : ay;
            new_box.p.x = adjusted_pixround(new_box.p.x, -static_cast<std::int64_t>(low_x));
            new_box.p.y = adjusted_pixround(new_box.p.y, -static_cast<std::int64_t>(low_y));
            new_box.q.x = adjusted_pixround(new_box.q.x, ax);
            new_box.q.y = adjusted_pixround(new_box.q.y, ay);
        }
        if (new_box.p.x < old_box.p.x) new_box.p.x = old_box.p.x, ++changed;
        if (new_box.p.y < old_box.p.y) new_box.p.y = old_box.p.y, ++changed;
        if (new_box.q.x > old_box.q.x) new_box.q.x = old_box.q.x, ++changed;
        if (new_box.q.y > old_box.q.y) new_box.q.y = old_box.q.y, ++changed;
        if (new_box.p.x > new_box.q.x || new_box.p.y > new_box.q.y) {
            new_box.p = new_box.q;
            changed = 1;
        }
        // Clipped on every side: the rectangle covers the clip already.
        if (changed == 4) return 0;
    }
    int code = cpath_set_rectangle(pcpath, &new_box, "kx_cpath_from_rectangle");
    if (code < 0) return code;
    rc_decrement(pcpath->path_list, "kx_cpath_clip");
    pcpath->path_list = nullptr;
    if (changed == 0) {
        // The rectangle lies inside the clip: it is the outline itself.  The
        // caller's path keeps its own box; the clip's box is the new one.
        if ((code = kx_path_assign_preserve(&pcpath->path, ppath)) < 0) return code;
        pcpath->path.bbox = new_box;
        pcpath->path_valid = 1;
    }
    return 1;
}

// The slow road: the new region comes from scan conversion.
int intersect_path(clip_path* pcpath, path* ppath, path* pflat, int rule, kq_imager_state* pis,
                   const kx_fill_params* params) {
    kq_memory_t* const memory = pcpath->path.memory;
    kq_fixed_rect inner, pbox;
    // The path becomes the outline when it lies within the one rectangle.
    const bool valid = kx_cpath_inner_box(pcpath, &inner) && kx_path_bbox(ppath, &pbox) >= 0 &&
                       kx_cpath_includes_rectangle(pcpath, pbox.p.x, pbox.p.y, pbox.q.x, pbox.q.y);
    int code;
    if (!valid && !pcpath->path_list) {
        // Record the clip's present outline as the first path of the list.
        kq_cpath_list* first;
        code = kx_cpath_path_list_new(memory, pcpath, pcpath->rule, &pcpath->path, nullptr, &first);
        if (code < 0) return code;
        pcpath->path_list = first;
    }
    // The scan conversion replaces the clip's contents, path list included:
    // hold on to the list meanwhile.
    kq_cpath_list* held = pcpath->path_list;
    rc_increment(held);
    code = kx_cpath_intersect_path_slow(pcpath, params ? ppath : pflat, rule, pis, params);
    if (code < 0) {
        rc_decrement(held, "kx_cpath_clip");
        return code;
    }
    if (valid) {
        rc_decrement(held, "kx_cpath_clip");
        const kq_fixed_rect box = pcpath->path.bbox;
        if ((code = kx_path_assign_preserve(&pcpath->path, ppath)) < 0) return code;
        pcpath->path.bbox = box;
        pcpath->path_valid = 1;
        pcpath->rule = rule;
        return 0;
    }
    kq_cpath_list* elem;
    code = kx_cpath_path_list_new(memory, nullptr, rule, ppath, held, &elem);
    if (code < 0) {
        rc_decrement(held, "kx_cpath_clip");
        return code;
    }
    rc_decrement(pcpath->path_list, "kx_cpath_clip");
    pcpath->path_list = elem;
    return 0;
}

}  // namespace

int kx_cpath_intersect_with_params(clip_path* pcpath, path* ppath, int rule, kq_imager_state* pis,
                                   const kx_fill_params* params) {
    // Without a state the fill runs with the defaults of a fresh one.
    kq_imager_state defaults;
    if (!pis) {
        defaults = kx_imager_state_template();
        pis = &defaults;
    }
    path flat;
    path* pflat = ppath;
    int code = 0;
    if (kx_path_has_curves(ppath)) {
        kx_path_init_local(&flat, ppath->memory);
        const fixed fixed_flat = static_cast<fixed>(pis->flatness * fixed_scale);
        code = kx_path_copy_reducing(ppath, &flat, fixed_flat, nullptr,
                                     pis->accurate_curves ? int{pco_accurate} : 0);
        if (code < 0) {
            kx_path_free(&flat, "kx_cpath_clip");
            return code;
        }
        pflat = &flat;
    }
    kq_fixed_rect old_box, rbox;
    if (kx_cpath_inner_box(pcpath, &old_box) &&
        (!kx_path_first_subpath(pflat) || kx_path_is_rectangular(pflat, &rbox) != prt_none))
        code = intersect_rectangle(pcpath, pflat, old_box, pis, params);
    else
        code = intersect_path(pcpath, ppath, pflat, rule, pis, params);
    if (pflat != ppath) kx_path_free(&flat, "kx_cpath_clip");
    return code;
}

int kx_cpath_intersect(clip_path* pcpath, path* ppath, int rule, kq_imager_state* pis) {
    return kx_cpath_intersect_with_params(pcpath, ppath, rule, pis, nullptr);
}

int kx_cpath_clip(kq_state* pgs, clip_path* pcpath, path* ppath, int rule) {
    return kx_cpath_intersect(pcpath, ppath, rule, pgs);
}

// ---- Scaling ---------------------------------------------------------------------------

int kx_cpath_scale_exp2_shared(clip_path* pcpath, int log2_scale_x, int log2_scale_y,
                               bool list_shared, bool segments_shared) {
    if (pcpath->path_valid)
        kx_path_scale_exp2_shared(&pcpath->path, log2_scale_x, log2_scale_y, segments_shared);
    kx_rect_scale_exp2(&pcpath->inner_box, log2_scale_x, log2_scale_y);
    kx_rect_scale_exp2(&pcpath->outer_box, log2_scale_x, log2_scale_y);
    if (!list_shared) scale_exp2_rect_list(&pcpath->rect_list->list, log2_scale_x, log2_scale_y);
    pcpath->id = new_id(pcpath);
    return 0;
}

// ---- Path list ---------------------------------------------------------------------------

void rc_free_cpath_path_list(kq_memory_t* memory, void* vlist, const char* cname) {
    auto* plist = static_cast<kq_cpath_list*>(vlist);
    rc_decrement(plist->next, cname);
    kx_path_free(&plist->path, cname);
    if (memory) kq_free_object(memory, plist, cname);
}

int kx_cpath_path_list_new(kq_memory_t* memory, clip_path* pcpath, int rule, path* ppath,
                           kq_cpath_list* next, kq_cpath_list** pnew) {
    const char* const cname = "kx_cpath_path_list_new";
    auto* plist = static_cast<kq_cpath_list*>(kq_alloc_struct(memory, &st_cpath_path_list, cname));
    if (!plist) return kq_error_vmerror;
    rc_init_free(plist, memory, 1, rc_free_cpath_path_list);
    // The element's path shares the segments; a path keeping them in its own
    // record hands them over to a shared list first.
    int code = kx_path_init_contained_shared(&plist->path, nullptr, memory, cname);
    if (code >= 0) {
        code = !pcpath || pcpath->path_valid ? kx_path_assign_preserve(&plist->path, ppath)
                                             : kx_cpath_to_path(pcpath, &plist->path);
        if (code < 0) kx_path_free(&plist->path, cname);
    }
    if (code < 0) {
        kq_free_object(memory, plist, cname);
        return code;
    }
    plist->next = next;
    plist->rule = rule;
    *pnew = plist;
    return 0;
}

}  // namespace corvane
