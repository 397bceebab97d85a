// Filled rectangles of the PDF writer: each becomes "x y w h re f" in
// device pixels in the page's content stream, after its colour.
//
// Only rectangles are written as PDF operators so far: fills and strokes
// of paths reach the writer through the library's default procedures,
// which break them into rectangles; the clip path is not written yet.
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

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
