// Choosing the span writer of a memory device (see mem_spans.h).
#include "base/device/mem_spans.h"

#include "base/device/bitmap_ops.h"

namespace corvane {

void mem_mono_fill_long_span(std::uint8_t* line, int x0, int x1, kx_color_index color) {
    // Only the low bit of the colour counts, as in the inline short-span path: 1 gives all ones, 2
    // gives 0.
    const mono_fill_chunk pattern = (color & 1) ? ~mono_fill_chunk{0} : 0;
    bits_fill_rectangle(line, x0, 0, pattern, x1 - x0, 1);
}

mem_row_spans mem_row_spans_for(kx_device* dev, kx_color_index color) {
    mem_row_spans w;
    const dev_proc_fill_rectangle fill = dev->procs.fill_rectangle;
    // Comparing procedure addresses means a device with a replaced fill falls through with depth
    // 0, which tests false.
    if (fill == &mem_mono_fill_rectangle)
        w.depth = 1;
    else if (fill == &mem_mapped8_fill_rectangle)
        w.depth = 8;
    else
        return w;
    w.width = dev->width;
    w.height = dev->height;
    // The cast relies on the match above. The line table is borrowed, so the writer must not
    // outlive it.
    w.lines = static_cast<const kx_device_memory*>(dev)->line_ptrs;
    w.color = color;
    return w;
}

}  // namespace corvane
