// Moving line pieces onto the pixel grid: thin pens, snapping of
// axis-aligned pieces so that a stroke of a given width always covers the
// same number of whole pixels, and abutting of parallel neighbours through
// the device's stroke-adjustment memory.
#pragma once

#include "base/path/stroke.h"

namespace corvane {

// Corners and start cap delta from the end points, the width and the end
// cap delta.
void compute_caps(line_piece* plp);

// Gives a thin piece a pen exactly one pixel wide across its major axis.
void set_thin_widths(line_piece* plp);

// Snaps the piece (and lengthwise, when adjust_longitudinal, a piece at most
// one pixel long); with stroke adjustment on, abuts it to the device's
// remembered piece and remembers it.  flags are the piece's note flags (the
// dash marks choose its caps).
void adjust_stroke(kx_device* dev, line_piece* plp, const kq_imager_state* pis, bool thin,
                   bool adjust_longitudinal, int flags);

}  // namespace corvane
