// Painting operators: what an interpreter calls to put the current path on
// the page (fill by either rule, stroke, stroke to a path, fill or erase the
// whole page).
//
// Before drawing they make the device colour current and set the object
// tag.  When the device asks for anti-aliasing and the colour is pure, the
// drawing goes through an alpha buffer: an oversampled 1-bit band device in
// front of the real device, with every path of the state (current path and
// clips) scaled up by a power of two for the length of the operation.
#pragma once

#include "base/geom/fixed.h"

namespace corvane {

struct kq_state;
struct path;
struct clip_path;
struct kx_device_color;

// Nonzero-winding and even-odd fills of the current path; the path is
// cleared on success.
int kq_fill(kq_state* pgs);
int kq_eofill(kq_state* pgs);
// Strokes the current path; cleared on success.
int kq_stroke(kq_state* pgs);
// Replaces the current path by the outline of its stroke (traditional
// stroking), and the same without the traditional flag.
int kq_strokepath(kq_state* pgs);
int kq_strokepath2(kq_state* pgs);
// Fills the whole page in the current colour through the device's fillpage.
int kq_fillpage(kq_state* pgs);
// Fills the page with white, leaving the state as it was.
int kq_erasepage(kq_state* pgs);

// The alpha bits to anti-alias with: 0 when the state already draws into an
// alpha buffer, else the device's answer for text (in the character cache)
// or graphics.
int alpha_buffer_bits(kq_state* pgs);


// Sets the object tag of what is being drawn when tagging is on.
void paint_set_object_tag(kq_state* pgs, int tag);

// Brings the state's device colour up to date when it is unset: > 0 means
// nothing need be drawn, < 0 an error.
int paint_remap_color(kq_state* pgs);

}  // namespace corvane
