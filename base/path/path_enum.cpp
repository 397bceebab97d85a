// Path enumeration.
#include "base/path/path_enum.h"

#include "base/core/diag.h"
#include "base/core/errors.h"

namespace corvane {

// Walks a path's linked segment chain one element at a time, turning each segment into an element
// code plus its points. Init must come first: it puts the cursor on the first subpath, and next
// and backup then move that cursor along the next and prev links. A trailing moveto has no
// segment, so it is produced from the path's own position and tracked by a flag.
const kq_struct_type_t st_path_enum = kq_make_struct_type<kq_path_enum>("kq_path_enum");

namespace {
// Source position of this module in diagnostics.
const char* const path_util_source = "base/kxpath2";

inline bool ends_in_moveto(const path* p) {
    // Exact equality is needed because drawing keeps the earlier bits: the flags are 3 after a
    // moveto and 7 after a line.
    return (p->state_flags & ~psf_position_out_of_range) == psf_last_moveto;
}
}  // namespace

kq_path_enum* kq_path_enum_alloc(kq_memory_t* memory, const char* cname) {
    return static_cast<kq_path_enum*>(kq_alloc_struct(memory, &st_path_enum, cname));
}

int kx_path_enum_init(kq_path_enum* penum, const path* ppath) {
    penum->memory = nullptr;
    penum->matrix = kq_matrix{};
    // Borrowed pointers into the path, so it must outlive the enumeration.
    penum->next_segment = kx_path_first_subpath(ppath);
    penum->path = ppath;
    penum->owned_copy = nullptr;
    penum->moveto_reported = 0;
    penum->notes = sn_none;
    return 0;
}

int kx_path_enum_next(kq_path_enum* penum, kq_fixed_point ppts[3]) {
    const segment* s = penum->next_segment;
    if (!s) {
        // After the last segment: a trailing moveto, reported once.
        const path* p = penum->path;
        if (ends_in_moveto(p) && !penum->moveto_reported) {
            ppts[0] = p->position;
            penum->moveto_reported = 1;
            penum->notes = sn_none;
            return kx_pe_moveto;
        }
        return kx_pe_end;
    }
    // Advances before the type check, so after a fatal return the next call resumes past the bad
    // segment.
    penum->next_segment = s->next;
    penum->notes = s->notes;
    switch (s->type) {
        case s_start:
            ppts[0] = s->point;
            return kx_pe_moveto;
        case s_line:
            ppts[0] = s->point;
            return kx_pe_lineto;
        case s_line_close:
            ppts[0] = s->point;
            return kx_pe_closepath;
        case s_curve: {
            const curve* c = static_cast<const curve*>(s);
            ppts[0] = c->p1;
            ppts[1] = c->p2;
            ppts[2] = c->point;
            return kx_pe_curveto;
        }
        default:
            emprintf_fault(penum->path->memory, path_util_source, __LINE__, "bad type %x in kx_path_enum_next!\n",
                           static_cast<unsigned>(static_cast<std::uint16_t>(s->type)));
            return kq_error_Fatal;
    }
}

int kx_path_enum_notes(const kq_path_enum* penum) { return penum->notes; }

int kx_path_enum_backup(kq_path_enum* penum) {
    const segment* s = penum->next_segment;
    if (s) {
        if (!s->prev) return 0;
        penum->next_segment = s->prev;
        return 1;
    }
    // At the end.
    if (penum->moveto_reported) {
        // The cursor is already null here, so clearing the flag makes next report the moveto
        // again.
        penum->moveto_reported = 0;
        return 1;
    }
    const subpath* sp = kx_path_current_subpath(penum->path);
    if (!sp) return 0;
    // No cursor is left to follow back, so the last segment comes from the current subpath.
    penum->next_segment = sp->last_segment;
    return 1;
}

}  // namespace corvane
