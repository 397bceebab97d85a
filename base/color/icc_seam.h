// What the colour-space code needs of the ICC manager beyond its counted
// records: loading the default profiles.  Until the colour-management code
// supplies its own, a stand-in (icc_stand_in.cpp, weak definitions) makes
// empty default profiles that carry only their component counts, and the
// ICC space maps colours straight through the device's colour model.
#pragma once

namespace corvane {

struct kq_state;
struct kqicc_manager;

// Loads the default gray, RGB, CMYK and Lab profiles into the state's ICC
// manager (those it lacks).  0 or a negative code.
int kqicc_init_iccmanager(kq_state* pgs);

}  // namespace corvane
