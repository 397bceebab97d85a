// Clipping operators on a graphics state: the device's default clip box,
// resetting the clip to a rectangle, clipping to the current path, giving
// the clip's outline back as the current path, the effective clip drawing
// uses, and the clip stack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_state;
struct path;
struct clip_path;

// One saved clip path of a clip stack.  Every graphics-state level holds one
// reference to each element of its chain.
struct kx_clip_stack_t {
    rc_header rc;              // rc_free_clip_stack
    corvane::clip_path* clip_path;   // a heap clip path owned by the element
    kx_clip_stack_t* next;     // the element below
};
static_assert(std::is_trivially_copyable_v<kx_clip_stack_t>);
extern const kq_struct_type_t st_clip_stack;   // "kx_clip_stack_t"

path* kx_current_path(const kq_state* pgs);

// The device's default clip box in device space, whole pixels in fixed.
// 0 or the error of the transform.
int kx_default_clip_box(const kq_state* pgs, kq_fixed_rect* pbox);
// The clip becomes the box (normalised in place), rule nonzero winding.
int kx_clip_to_rectangle(kq_state* pgs, kq_fixed_rect* pbox);
// The clip becomes the device's default clip box.
int kq_initclip(kq_state* pgs);
// Intersect the clip with the current path (nonzero winding or even-odd);
// on success the clip's rule becomes that rule.  The current path stays.
int kq_clip(kq_state* pgs);
int kq_eoclip(kq_state* pgs);
// The clip becomes the current path's bounding box, then is intersected
// with the path.
int kx_clip_to_path(kq_state* pgs);
// The current path becomes the clip's outline; the current point its end.
int kq_clippath(kq_state* pgs);
// The clip drawing uses: the clip path intersected with the active view
// clip, cached until either changes.  0 or an error.
int kx_effective_clip_path(kq_state* pgs, clip_path** ppcpath);

// Pushes a shared copy of the clip path; 0 or -25.
int kq_clipsave(kq_state* pgs);
// Pops the clip stack into the clip path; with an empty stack the clip comes
// from the saved level.  -15 at the bottom level with an empty stack: there
// is nothing to restore.
int kq_cliprestore(kq_state* pgs);
// Adds delta to the count of every element from `cs` down, freeing those
// that reach 0.
void clip_stack_rc_adjust(kx_clip_stack_t* cs, int delta, const char* cname);
void rc_free_clip_stack(kq_memory_t* memory, void* stack, const char* cname);

}  // namespace corvane
