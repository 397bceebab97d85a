// Screen files for the well-tempered-screening devices: "wts_plane_0" ..
// "wts_plane_3", each one screen in the well-tempered screen's buffer form,
// made for a device resolution, a frequency and one angle per plane with a
// round-dot spot function.
#pragma once

namespace corvane {

// Writes the four files into dir (which must exist).  0, -15 for a
// frequency or resolution the screens cannot be made for, -25 when memory
// runs out, -12 when a file cannot be written.
int wts_write_plane_files(const char* dir, double dpi, double frequency, const double angles[4]);

}  // namespace corvane
