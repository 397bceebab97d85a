// The path, line-state and colour operators of the distiller-family
// writers, in the shared PDF / PostScript operator names.
#include <cmath>

#include "base/color/dc_pure.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Turns a vector device's drawing calls into operators on its output stream: line state, path
// segments, and fill or stroke colours. Operands are printed first and the operator after them,
// and nothing is remembered between calls, so the caller must issue the calls in the order the
// output needs. The colour routine splits a packed colour index into 8-bit components and takes
// its operator names from the table it is handed, which lets one routine serve both tables below.
// Rectangles call back through the device's procedure table, so a device can put its own work
// around the path.
const psdf_set_color_commands_t psdf_set_fill_color_commands = {"g", "rg", "k", "cs", "sc", "scn"};
const psdf_set_color_commands_t psdf_set_stroke_color_commands = {"G", "RG", "K", "CS", "SC",
                                                                  "SCN"};

int psdf_setlinewidth(kx_device_vector* vdev, double width) {
    pprintg1(kdev_vector_stream(vdev), "%g w\n", width);
    return 0;
}

// An unknown cap is reported but does not fail the call: a value of 7 prints the message, then
// writes "0 J" and returns 0. Only 0, 1 and 2 ever reach the stream.
int psdf_setlinecap(kx_device_vector* vdev, kq_line_cap cap) {
    int c = static_cast<int>(cap);
    switch (c) {
    case 0: case 1: case 2: break;
    case 3: c = 1; break;   // triangle: round is the nearest
    default:
        emprintf_program_ident(vdev->memory, kq_program_name(), kq_revision_number());
        errprintf(vdev->memory, "Unknown line cap enumerator %d, substituting butt\n", c);
        c = 0;
    }
    pprintd1(kdev_vector_stream(vdev), "%d J\n", c);
    return 0;
}

// Works like psdf_setlinecap: values with no counterpart in the output are mapped to 0 or 2 before
// the operator is written, so 4 comes out as "0 j".
int psdf_setlinejoin(kx_device_vector* vdev, kq_line_join join) {
    int j = static_cast<int>(join);
    switch (j) {
    case 0: case 1: case 2: break;
    case 3: j = 2; break;   // none: bevel
    case 4: j = 0; break;   // triangle: miter
    default:
        emprintf_program_ident(vdev->memory, kq_program_name(), kq_revision_number());
        errprintf(vdev->memory, "Unknown line join enumerator %d, substituting miter\n", j);
        j = 0;
    }
    pprintd1(kdev_vector_stream(vdev), "%d j\n", j);
    return 0;
}

int psdf_setmiterlimit(kx_device_vector* vdev, double limit) {
    pprintg1(kdev_vector_stream(vdev), "%g M\n", limit);
    return 0;
}

// A pattern of 3 and 2 with offset 0 gives "[ 3 2 ] 0 d". A count of 0 gives "[ ] 0 d", which is a
// solid line.
int psdf_setdash(kx_device_vector* vdev, const float* pattern, std::uint32_t count, double offset) {
    stream* s = kdev_vector_stream(vdev);
    pputs_short(s, "[ ");
    for (std::uint32_t i = 0; i < count; ++i) pprintg1(s, "%g ", pattern[i]);
    pprintg1(s, "] %g d\n", offset);
    return 0;
}

int psdf_setflat(kx_device_vector* vdev, double flatness) {
    pprintg1(kdev_vector_stream(vdev), "%g i\n", flatness);
    return 0;
}

int psdf_setlogop(kx_device_vector*, kq_logical_operation, kq_logical_operation) { return 0; }

// Writes nothing, since a path in this syntax starts with its first m or re operator.
int psdf_beginpath(kx_device_vector*, vector_path_type) { return 0; }

int psdf_moveto(kx_device_vector* vdev, double, double, double x, double y, vector_path_type) {
    pprintg2(kdev_vector_stream(vdev), "%g %g m\n", x, y);
    return 0;
}

int psdf_lineto(kx_device_vector* vdev, double, double, double x, double y, vector_path_type) {
    pprintg2(kdev_vector_stream(vdev), "%g %g l\n", x, y);
    return 0;
}

int psdf_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                 double y2, double x3, double y3, vector_path_type) {
    stream* s = kdev_vector_stream(vdev);
    // The v form leaves out a first control point equal to the current point, and y leaves out a
    // second one equal to the end point. Both rely on x0, y0 being the point the stream is really
    // at. When both control points coincide with the ends, the curve is a straight line and l is
    // enough.
    if (x1 == x0 && y1 == y0) {
        if (x2 == x3 && y2 == y3) {
            pprintg2(s, "%g %g l\n", x3, y3);
        } else {
            pprintg4(s, "%g %g %g %g v\n", x2, y2, x3, y3);
        }
    } else if (x2 == x3 && y2 == y3) {
        pprintg4(s, "%g %g %g %g y\n", x1, y1, x2, y2);
    } else {
        pprintg6(s, "%g %g %g %g %g %g c\n", x1, y1, x2, y2, x3, y3);
    }
    return 0;
}

int psdf_closepath(kx_device_vector* vdev, double, double, double, double, vector_path_type) {
    pputs_short(kdev_vector_stream(vdev), "h\n");
    return 0;
}

int psdf_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                vector_path_type type) {
    // Called through the table rather than directly, so that a device's own beginpath and endpath
    // are used. If it fails, no rectangle is written and endpath is not called.
    int code = vdev->vector_procedures->beginpath(vdev, type);
    if (code < 0) return code;
    // Fixed values carry 8 fraction bits, so 640 prints as 2.5. The re operator takes a width and
    // height, not a second corner.
    pprintg4(kdev_vector_stream(vdev), "%g %g %g %g re\n", x0 / 256.0, y0 / 256.0, (x1 - x0) / 256.0,
             (y1 - y0) / 256.0);
    return vdev->vector_procedures->endpath(vdev, type);
}

// ---- Colours ----------------------------------------------------------------------

kx_color_index psdf_adjust_color_index(kx_device_vector*, kx_color_index color) {
    // Every bit but the lowest set is the no-colour index with its low bit lost.
    return color == (kx_no_color_index ^ 1) ? kx_no_color_index : color;
}

namespace {
// Scales one byte to 0..1, rounded to three decimals: 128 gives 501.96, rounds to 502 and returns
// 0.502. Steps of 1/255 are wider than 0.001, so different bytes stay different.
double psdf_component(kx_color_index color, int shift) {
    const unsigned v = static_cast<unsigned>((color >> shift) & 0xff);
    return std::floor(v * 1000.0 / 255 + 0.5) / 1000;
}
}  // namespace

int psdf_set_color(kx_device_vector* vdev, const kx_device_color* pdc,
                   const psdf_set_color_commands_t* ppscc) {
    if (!color_is_pure(pdc)) return kq_note_error(kq_error_rangecheck);
    stream* s = kdev_vector_stream(vdev);
    const kx_color_index color = psdf_adjust_color_index(vdev, pdc->colors.pure.color);
    const char* command = nullptr;
    switch (vdev->color_info.num_components) {
    case 1:
        command = ppscc->setgray;
        pprintg1(s, "%g", psdf_component(color, 0));
        break;
    case 3: {
        const double r = psdf_component(color, 16), g = psdf_component(color, 8),
                     b = psdf_component(color, 0);
        // Exact comparison works here because equal bytes go through the same arithmetic. A table
        // without a gray operator falls through to the RGB form.
        if (r == g && g == b && ppscc->setgray) {
            command = ppscc->setgray;
            pprintg1(s, "%g", r);
        } else {
            command = ppscc->setrgbcolor;
            pprintg3(s, "%g %g %g", r, g, b);
        }
        break;
    }
    case 4: {
        const double c = psdf_component(color, 24), m = psdf_component(color, 16),
                     y = psdf_component(color, 8), k = psdf_component(color, 0);
        // With black ink alone the colour is a gray, but gray counts light and k counts ink, hence
        // 1 - k: a k of 0.502 prints as 0.498.
        if (c == 0 && m == 0 && y == 0 && ppscc->setgray) {
            command = ppscc->setgray;
            pprintg1(s, "%g", 1 - k);
        } else {
            command = ppscc->setcmykcolor;
            pprintg4(s, "%g %g %g %g", c, m, y, k);
        }
        break;
    }
    default:
        return kq_note_error(kq_error_rangecheck);
    }
    if (command) pprints1(s, " %s\n", command);
    return 0;
}

// Scales up by radix until the value reaches precision, rounds to a whole number and scales back.
// With precision 100 and radix 10, 0.1234 becomes 123.4, then 123, then 0.123. Zero and negative
// values return early because multiplying would never bring them up to a positive precision. The
// radix must be greater than 1 for the loop to end.
double psdf_round(double value, int precision, int radix) {
    if (value <= 0) return value;
    double mul = 1;
    while (value < precision) {
        value *= radix;
        mul *= radix;
    }
    return static_cast<double>(static_cast<long long>(value + 0.5)) / mul;
}

}  // namespace corvane
