// Filled rectangles of the PDF writer: each becomes "x y w h re f" in
// device pixels in the page's content stream, after its colour.
//
// Only rectangles are written as PDF operators so far: fills and strokes
// of paths reach the writer through the library's default procedures,
// which break them into rectangles; the clip path is not written yet.  The
// writer's vector procedures are the distiller layer's operators, with
// pure colours only; no device procedure of the writer uses them yet.
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

int pdf_can_handle_hl_color(kx_device_vector*, const kq_imager_state*, const kx_device_color*) {
    return 0;
}
int pdf_setfillcolor(kx_device_vector* vdev, const kq_imager_state*, const kx_device_color* pdc) {
    return psdf_set_color(vdev, pdc, &psdf_set_fill_color_commands);
}
int pdf_setstrokecolor(kx_device_vector* vdev, const kq_imager_state*, const kx_device_color* pdc) {
    return psdf_set_color(vdev, pdc, &psdf_set_stroke_color_commands);
}
// The painting operator is written by the caller.
int pdf_endpath(kx_device_vector*, vector_path_type) { return 0; }

}  // namespace

const vector_procs pdf_vector_procs = {
    nullptr,                   // beginpage: the writer opens pages itself
    psdf_setlinewidth,         // setlinewidth
    psdf_setlinecap,           // setlinecap
    psdf_setlinejoin,          // setlinejoin
    psdf_setmiterlimit,        // setmiterlimit
    psdf_setdash,              // setdash
    psdf_setflat,              // setflat
    psdf_setlogop,             // setlogop
    pdf_can_handle_hl_color,   // can_handle_hl_color
    pdf_setfillcolor,          // setfillcolor
    pdf_setstrokecolor,        // setstrokecolor
    kdev_vector_dopath,        // dopath
    psdf_dorect,               // dorect
    psdf_beginpath,            // beginpath
    psdf_moveto,               // moveto
    psdf_lineto,               // lineto
    psdf_curveto,              // curveto
    psdf_closepath,            // closepath
    pdf_endpath,               // endpath
    nullptr,                   // pad
};

int kdev_pdf_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    kx_device_color dc;
    set_nonclient_dev_color(&dc, color);
    code = psdf_set_color(pdev, &dc, &psdf_set_fill_color_commands);
    if (code < 0) return code;
    pprintd4(pdev->output_stream, "%d %d %d %d re f\n", x, y, w, h);
    return 0;
}

}  // namespace corvane
