// Enumerating a path's segments in order, as the band-list writer, the
// vector writers, clip paths and the glyph grid fitter read them.  A path
// that ends in a moveto reports that moveto last, once; an enumeration can
// be backed up by one element and read again.
#pragma once

#include <type_traits>

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/path/path.h"
#include "base/path/segment.h"

namespace corvane {

// What kx_path_enum_next reports.
enum : int {
    kx_pe_end = 0,
    kx_pe_moveto = 1,      // one point
    kx_pe_lineto = 2,      // one point
    kx_pe_curveto = 3,     // p1, p2, end point
    kx_pe_closepath = 4,   // one point: the subpath start
};

struct kq_path_enum {
    kq_memory_t* memory;              // of a user-space enumeration; none otherwise
    kq_matrix matrix;                 // CTM saved by a user-space enumeration
    const segment* next_segment;      // next to report; none at the end
    const corvane::path* path;        // the path enumerated
    corvane::path* owned_copy;        // heap copy owned by the enumerator, or none
    int moveto_reported;              // the trailing moveto has been reported
    int notes;                        // notes of the element last reported
};
static_assert(std::is_trivially_copyable_v<kq_path_enum>);
extern const kq_struct_type_t st_path_enum;   // "kq_path_enum"

kq_path_enum* kq_path_enum_alloc(kq_memory_t* memory, const char* cname);
int kx_path_enum_init(kq_path_enum* penum, const path* ppath);
// Reports the next element: its points go to ppts (room for 3); returns one
// of the codes above, or -100 for a segment kind that cannot be enumerated.
int kx_path_enum_next(kq_path_enum* penum, kq_fixed_point ppts[3]);
int kx_path_enum_notes(const kq_path_enum* penum);
// Steps back one element: 1 when it did, 0 at the beginning.
int kx_path_enum_backup(kq_path_enum* penum);

}  // namespace corvane
