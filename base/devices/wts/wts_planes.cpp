// Screen files for the well-tempered-screening devices.
#include "base/devices/wts/wts_planes.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/color/wts.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

// Builds a threshold screen for each of four planes and writes it to a file. A screen enumerator
// hands out points, round_dot supplies the spot value for each, falling from 1 at the origin to 0
// at (1, 1), and the finished screen is flattened into a byte buffer and written out. Planes are
// handled in order, so a failure at a later plane leaves the earlier files in place.
double round_dot(double x, double y) { return 1 - (x * x + y * y) / 2; }

}  // namespace

int wts_write_plane_files(const char* dir, double dpi, double frequency, const double angles[4]) {
    // The negated comparisons also turn away NaN, which fails both tests.
    if (!(dpi > 0) || !(frequency >= 0.1) || !std::isfinite(dpi) || !std::isfinite(frequency))
        return kq_error_rangecheck;
    const kq_matrix m{static_cast<float>(dpi / 72), 0, 0, static_cast<float>(-dpi / 72), 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(angles[i])) return kq_error_rangecheck;
        kq_screen_params ph{static_cast<float>(frequency), static_cast<float>(angles[i]), nullptr, 0, 0};
        wts_screen_enum* e = kq_wts_screen_enum_new(wts_pick_cell_size(&ph, &m));
        if (!e) return kq_error_vmerror;
        kq_point pt;
        int code;
        while ((code = kq_wts_screen_enum_currentpoint(e, &pt)) == 0) {
            code = kq_wts_screen_enum_next(e, round_dot(pt.x, pt.y));
            if (code < 0) break;
        }
        // Code 1 marks the end of the points; a negative code skips the conversion and is returned
        // below, after the enumerator is freed.
        wts_screen* ws = code == 1 ? wts_screen_from_enum(e) : nullptr;
        kq_wts_free_enum(e);
        if (!ws) return code < 0 ? code : kq_error_vmerror;
        std::vector<std::uint8_t> buf(kq_wts_buf_size(ws));
        const bool made = kq_wts_to_buf(ws, buf.data(), buf.size()) == buf.size();
        kq_wts_free_screen(ws);
        if (!made) return kq_error_rangecheck;
        const std::string path = std::string(dir) + "/wts_plane_" + std::to_string(i);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return kq_error_ioerror;
        const bool written = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
        // The file is closed even after a short write, and a failing close counts too, since
        // buffered bytes may reach the disk only then.
        if (std::fclose(f) != 0 || !written) return kq_error_ioerror;
    }
    return 0;
}

}  // namespace corvane
