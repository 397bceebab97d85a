// The HP-GL/2 state: a block of the PCL state, created, reset, saved and
// restored with it.
#pragma once

namespace corvane {

struct hpgl_state_t {
    // 0 = lost mode entered (a point fell outside the coordinate range),
    // 1 = cleared.  A plot starts outside lost mode, so the commands that are
    // skipped in lost mode run from the start.
    int lost_mode = 1;
    int polygon_mode = 0;
};

}  // namespace corvane
