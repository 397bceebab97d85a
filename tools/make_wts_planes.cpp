// Writes the screen files of the well-tempered-screening devices:
//
//   make_wts_planes DIR DPI FREQUENCY [ANGLE_C ANGLE_M ANGLE_Y ANGLE_K]
//
// makes DIR/wts_plane_0 .. DIR/wts_plane_3 for a device of DPI dots per
// inch, FREQUENCY lines per inch and one angle per colorant (by default 15,
// 75, 0 and 45 degrees).
#include <cstdio>
#include <cstdlib>

#include "base/devices/wts/wts_planes.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 8) {
        std::fprintf(stderr, "usage: %s DIR DPI FREQUENCY [ANGLE_C ANGLE_M ANGLE_Y ANGLE_K]\n", argv[0]);
        return 2;
    }
    double angles[4] = {15, 75, 0, 45};
    if (argc == 8)
        for (int i = 0; i < 4; ++i) angles[i] = std::strtod(argv[4 + i], nullptr);
    const int code = corvane::wts_write_plane_files(argv[1], std::strtod(argv[2], nullptr),
                                                    std::strtod(argv[3], nullptr), angles);
    if (code < 0) {
        std::fprintf(stderr, "%s: the screen files could not be made (%d)\n", argv[0], code);
        return 1;
    }
    return 0;
}
