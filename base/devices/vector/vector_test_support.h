// A recording writer for tests of the writers' common layer and of the
// writers built on it: every procedure of its `vector_procs` table logs one
// text line ("moveto 10 0", "setfillcolor 0", ...) into a std::string and,
// when the output is open, writes the same line to the output stream (so
// the first line of a page triggers beginpage as real writers do).  Any one
// procedure can be made to fail, and the colour questions answered.
//
// Numbers are printed with "%g"; coordinates in output units, dorect's in
// fixed device units divided by 256.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/color/color_encode.h"
#include "base/devices/vector/vector_device.h"
#include "base/stream/stream.h"

namespace corvane::testing {

struct vector_recorder {
    std::string log;                 // one line per call, each ending "\n"
    std::string fail;                // name of a procedure that fails ("" none)
    int fail_code = -12;
    int hl_color = 0;                // can_handle_hl_color's answer
    int open_options = 0;            // kdev_vector_open_file_options bits
    std::uint32_t buffer_size = 512;
    vector_path_type type_bits = 0;  // fill_type_bits and stroke_type_bits
    std::vector<std::vector<std::uint8_t>> image_rows;   // rows given to the image enumerator
};

struct vector_rec_device : kx_device_vector {
    vector_recorder* rec;
};

inline vector_recorder& vrec_of(kx_device_vector* vdev) {
    return *static_cast<vector_rec_device*>(vdev)->rec;
}

// Logs the line; the recorder's failure code when `name` is the failing one.
inline int vrec_log(kx_device_vector* vdev, const char* name, const char* fmt = "", ...) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%s", name);
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    std::string line(buf, static_cast<std::size_t>(n));
    line += '\n';
    vector_recorder& r = vrec_of(vdev);
    // Asking for the stream first lets beginpage log ahead of this line.
    stream* s = std::string(name) != "beginpage" ? kdev_vector_stream(vdev) : nullptr;
    r.log += line;
    if (s) {
        std::uint32_t written = 0;
        sputs(s, reinterpret_cast<const std::uint8_t*>(line.data()),
              static_cast<std::uint32_t>(line.size()), &written);
    }
    return r.fail == name ? r.fail_code : 0;
}

inline std::string vrec_color_text(const kx_device_color* pdc) {
    if (!pdc) return "none";
    if (color_is_pure(pdc)) return std::to_string(pdc->colors.pure.color);
    return "other";
}

inline int vrec_beginpage(kx_device_vector* v) { return vrec_log(v, "beginpage"); }
inline int vrec_setlinewidth(kx_device_vector* v, double w) {
    return vrec_log(v, "setlinewidth", " %g", w);
}
inline int vrec_setlinecap(kx_device_vector* v, kq_line_cap c) {
    return vrec_log(v, "setlinecap", " %d", static_cast<int>(c));
}
inline int vrec_setlinejoin(kx_device_vector* v, kq_line_join j) {
    return vrec_log(v, "setlinejoin", " %d", static_cast<int>(j));
}
inline int vrec_setmiterlimit(kx_device_vector* v, double m) {
    return vrec_log(v, "setmiterlimit", " %g", m);
}
inline int vrec_setdash(kx_device_vector* v, const float* pattern, std::uint32_t count,
                        double offset) {
    std::string p = "[";
    for (std::uint32_t i = 0; i < count; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, i ? " %g" : "%g", static_cast<double>(pattern[i]));
        p += b;
    }
    p += "]";
    return vrec_log(v, "setdash", " %s %g", p.c_str(), offset);
}
inline int vrec_setflat(kx_device_vector* v, double f) { return vrec_log(v, "setflat", " %g", f); }
inline int vrec_setlogop(kx_device_vector* v, kq_logical_operation lop,
                         kq_logical_operation diff) {
    return vrec_log(v, "setlogop", " %u %u", lop, diff);
}
inline int vrec_can_handle_hl_color(kx_device_vector* v, const kq_imager_state*,
                                    const kx_device_color*) {
    return vrec_of(v).hl_color;
}
inline int vrec_setfillcolor(kx_device_vector* v, const kq_imager_state*,
                             const kx_device_color* pdc) {
    return vrec_log(v, "setfillcolor", " %s", vrec_color_text(pdc).c_str());
}
inline int vrec_setstrokecolor(kx_device_vector* v, const kq_imager_state*,
                               const kx_device_color* pdc) {
    return vrec_log(v, "setstrokecolor", " %s", vrec_color_text(pdc).c_str());
}
inline int vrec_dorect(kx_device_vector* v, fixed x0, fixed y0, fixed x1, fixed y1,
                       vector_path_type type) {
    const int code = vrec_log(v, "dorect", " %g %g %g %g %d", x0 / 256.0, y0 / 256.0,
                              x1 / 256.0, y1 / 256.0, type);
    return code < 0 ? code : kdev_vector_dorect(v, x0, y0, x1, y1, type);
}
inline int vrec_beginpath(kx_device_vector* v, vector_path_type type) {
    return vrec_log(v, "beginpath", " %d", type);
}
inline int vrec_moveto(kx_device_vector* v, double, double, double x, double y,
                       vector_path_type) {
    return vrec_log(v, "moveto", " %g %g", x, y);
}
inline int vrec_lineto(kx_device_vector* v, double, double, double x, double y,
                       vector_path_type) {
    return vrec_log(v, "lineto", " %g %g", x, y);
}
inline int vrec_curveto(kx_device_vector* v, double, double, double x1, double y1, double x2,
                        double y2, double x3, double y3, vector_path_type) {
    return vrec_log(v, "curveto", " %g %g %g %g %g %g", x1, y1, x2, y2, x3, y3);
}
inline int vrec_closepath(kx_device_vector* v, double, double, double xs, double ys,
                          vector_path_type) {
    return vrec_log(v, "closepath", " %g %g", xs, ys);
}
inline int vrec_endpath(kx_device_vector* v, vector_path_type type) {
    return vrec_log(v, "endpath", " %d", type);
}

inline const vector_procs vrec_procs = {
    vrec_beginpage,            // beginpage
    vrec_setlinewidth,         // setlinewidth
    vrec_setlinecap,           // setlinecap
    vrec_setlinejoin,          // setlinejoin
    vrec_setmiterlimit,        // setmiterlimit
    vrec_setdash,              // setdash
    vrec_setflat,              // setflat
    vrec_setlogop,             // setlogop
    vrec_can_handle_hl_color,  // can_handle_hl_color
    vrec_setfillcolor,         // setfillcolor
    vrec_setstrokecolor,       // setstrokecolor
    kdev_vector_dopath,        // dopath
    vrec_dorect,               // dorect
    vrec_beginpath,            // beginpath
    vrec_moveto,               // moveto
    vrec_lineto,               // lineto
    vrec_curveto,              // curveto
    vrec_closepath,            // closepath
    vrec_endpath,              // endpath
    nullptr,                   // pad
};

inline int vrec_open_device(kx_device* dev) {
    auto* v = static_cast<vector_rec_device*>(dev);
    v->output_memory = dev->memory;
    v->vector_procedures = &vrec_procs;
    kdev_vector_init(v);
    v->fill_type_bits = v->stroke_type_bits = v->rec->type_bits;
    return kdev_vector_open_file_options(v, v->rec->buffer_size, v->rec->open_options);
}
inline int vrec_close_device(kx_device* dev) {
    return kdev_vector_close_file(static_cast<kx_device_vector*>(dev));
}

// The image enumerator's procedures: rows are kept whole (one plane).
inline int vrec_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                           int height, int* rows_used) {
    auto* pie = static_cast<kdev_vector_image_enum_t*>(info);
    vector_recorder& r = vrec_of(static_cast<kx_device_vector*>(info->device));
    const std::uint32_t bytes = (static_cast<std::uint32_t>(pie->row_bits) + 7) / 8;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = planes[0].data + static_cast<std::size_t>(y) * planes[0].raster;
        r.image_rows.emplace_back(row, row + bytes);
        ++pie->rows_done;
    }
    *rows_used = height;
    return pie->rows_done >= pie->height ? 1 : 0;
}
inline int vrec_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* pie = static_cast<kdev_vector_image_enum_t*>(info);
    return kdev_vector_end_image(static_cast<kx_device_vector*>(info->device), pie, draw_last,
                                 0xff);
}
inline const kx_image_procs_table vrec_image_procs = {vrec_plane_data, vrec_end_image, nullptr,
                                                      nullptr};

// A prototype: 100 x 100 pixels at 72 dpi, 8-bit gray (black 0, white 255),
// with the base's drawing procedures installed.
inline vector_rec_device make_vector_rec_prototype(vector_recorder* rec, int width = 100,
                                                   int height = 100) {
    vector_rec_device d{};
    static_cast<kx_device&>(d) = kx_make_prototype(
        sizeof(vector_rec_device), "vector recorder", width, height, 72, 72,
        kx_color_info_gray(8),
        {
            .open_device = vrec_open_device,                     // open_device
            .close_device = vrec_close_device,                   // close_device
            .map_rgb_color = kx_default_gray_map_rgb_color,      // map_rgb_color
            .map_color_rgb = kx_default_gray_map_color_rgb,      // map_color_rgb
            .fill_rectangle = kdev_vector_fill_rectangle,        // fill_rectangle
            .get_params = kdev_vector_get_params,                // get_params
            .put_params = kdev_vector_put_params,                // put_params
            .fill_path = kdev_vector_fill_path,                  // fill_path
            .stroke_path = kdev_vector_stroke_path,              // stroke_path
            .fill_trapezoid = kdev_vector_fill_trapezoid,        // fill_trapezoid
            .fill_parallelogram = kdev_vector_fill_parallelogram,  // fill_parallelogram
            .fill_triangle = kdev_vector_fill_triangle,          // fill_triangle
        });
    d.struct_type = &st_device_vector;
    d.rec = rec;
    return d;
}

}  // namespace corvane::testing
