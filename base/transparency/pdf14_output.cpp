// Output of the transparency compositor's page buffer.
#include "base/transparency/pdf14_output.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_types.h"
#include "base/state/coord_ops.h"

namespace corvane {

namespace {

// Copies the dirty part of the transparency context's stack buffer to a target device. The three
// put_image functions that take a compositor device share find_area, which clips the region and
// picks the background. pdf14_put_image offers raw planes with alpha to the target, then planes
// blended in place, and sends rows still left as an 8-bit image. The cmykspot and custom paths
// instead blend, encode and fill pixel by pixel. The in-place blend keeps alpha as it was, so a
// buffer must not be blended twice; a flag carries that state to the image path.
constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;

// The cast is unchecked, so dev must really be a pdf14_device.
pdf14_device* p14(kx_device* dev) { return static_cast<pdf14_device*>(dev); }

// c over bg at alpha a, 8 bits.
std::uint8_t blend_over(int c, int a, int bg) {
    if (a == 255) return static_cast<std::uint8_t>(c);
    if (a == 0) return static_cast<std::uint8_t>(bg);
    // Adding 128 and folding in t >> 8 divides by 255 with rounding, without a division. For c =
    // 100, a = 128, bg = 255: t = 127 * 155 + 128 = 19813, t >> 8 = 77, and 19890 >> 8 = 77,
    // giving 177. When bg < c, t can be negative and the shifts round downwards.
    const int t = (255 - a) * (bg - c) + 128;
    return static_cast<std::uint8_t>(c + ((t + (t >> 8)) >> 8));
}

// The part of the page buffer that is written.
struct output_area {
    // Borrowed from the device's context; nothing here frees it.
    pdf14_buf* buf = nullptr;
    int x0 = 0, y0 = 0, width = 0, height = 0;
    std::uint8_t* data = nullptr;   // first pixel of plane 0
    int num_comp = 0;
    std::uint8_t bg = 0;
};

// False when nothing is to be written.
bool find_area(kx_device* dev, output_area* area) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    pdf14_buf* buf = ctx ? ctx->stack : nullptr;
    // A device without a context, a buffer or allocated data counts as an empty page, which the
    // callers report as success.
    if (!buf || !buf->data) return false;
    const int x0 = std::max(buf->rect.p.x, buf->dirty.p.x);
    const int y0 = std::max(buf->rect.p.y, buf->dirty.p.y);
    // The far edges are exclusive and are also held to the device size, since the buffer may reach
    // beyond the page.
    const int x1 = std::min({buf->rect.q.x, buf->dirty.q.x, dev->width});
    const int y1 = std::min({buf->rect.q.y, buf->dirty.q.y, dev->height});
    if (x0 >= x1 || y0 >= y1) return false;
    area->buf = buf;
    area->x0 = x0;
    area->y0 = y0;
    area->width = x1 - x0;
    area->height = y1 - y0;
    // Strides are in bytes and a sample is one byte. With rect.p = (10, 20), an area starting at
    // (12, 25) and a row stride of 64, the offset is 5 * 64 + 2 = 322. Adding k * plane_stride to
    // this pointer gives the same pixel in plane k.
    area->data = buf->data + static_cast<std::size_t>(y0 - buf->rect.p.y) * static_cast<std::size_t>(buf->row_stride) +
                 static_cast<std::size_t>(x0 - buf->rect.p.x);
    // Alpha is the last channel and so sits at plane index num_comp, right after the colours. The
    // blending code relies on that position.
    area->num_comp = buf->channels - 1;
    area->bg = ctx->additive ? 255 : 0;
    return true;
}

// Rows [first, first + count) of the area as an 8-bit ImageType 1 image.
int put_image_rows(pdf14_device* pdev, kq_imager_state* pis, kx_device* target, const output_area& area, int first,
                   int count, bool blended) {
    const int n = area.num_comp;
    const int width = area.width;
    const pdf14_buf* buf = area.buf;
    // This path needs an imager state for its allocator and matrix; the paths that use put_image
    // or fill_rectangle do not.
    if (!pis || !target->procs.begin_typed_image) return kq_error_undefined;
    kq_memory_t* mem = pis->memory;
    kq_color_space* pcs = nullptr;
    // Only these component counts have a device space to describe the samples, so a buffer with
    // spot colours ends here with a range error.
    switch (n) {
    case 1: pcs = kq_cspace_new_DeviceGray(mem); break;
    case 3: pcs = kq_cspace_new_DeviceRGB(mem); break;
    case 4: pcs = kq_cspace_new_DeviceCMYK(mem); break;
    default: return kq_error_rangecheck;
    }
    if (!pcs) return kq_error_vmerror;
    if (pdev->icc_profile) {
        rc_increment(pdev->icc_profile);
        kqicc_set_kqcs_profile(pcs, pdev->icc_profile, mem);
    }
    // The row buffer comes first: a width it cannot hold writes nothing.
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(width);
    std::uint8_t* row = nullptr;
    // The allocator takes a 32-bit size, so the product is formed in 64 bits and tested before
    // narrowing. Four components by 1073741824 pixels is 4294967296, one more than fits; row then
    // stays null and the call fails instead of allocating a wrapped size.
    if (row_bytes <= std::numeric_limits<std::uint32_t>::max())
        row = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(row_bytes), "pdf14_put_image"));
    if (!row) {
        rc_decrement_cs(pcs, "pdf14_put_image");
        return kq_error_vmerror;
    }
    kq_image1_t image;
    kq_image_t_init_adjust(&image, pcs, false);
    image.Width = width;
    image.Height = count;
    image.BitsPerComponent = 8;
    // ImageMatrix and the matrix below scale the unit square by the same width and count, so one
    // image sample lands on one device pixel. Both vertical scales are positive, so the first row
    // sent has the smallest y. The translation includes first, which places a partial image below
    // the rows already taken.
    image.ImageMatrix = {static_cast<float>(width), 0, 0, static_cast<float>(count), 0, 0};
    const kq_matrix ctm = {static_cast<float>(width), 0, 0, static_cast<float>(count), static_cast<float>(area.x0),
                           static_cast<float>(area.y0 + first)};
    kq_imager_setmatrix(pis, &ctm);
    kx_image_enum_common_t* info = nullptr;
    int code = target->procs.begin_typed_image(target, pis, nullptr, &image, nullptr, nullptr, nullptr, mem, &info);
    // No enumerator is open yet on this path, so only the row buffer and the colour space are
    // released and kx_image_end is not called.
    if (code < 0) {
        kq_free_object(mem, row, "pdf14_put_image");
        rc_decrement_cs(pcs, "pdf14_put_image");
        return code;
    }
    const std::size_t plane_stride = static_cast<std::size_t>(buf->plane_stride);
    for (int y = first; y < first + count; ++y) {
        const std::uint8_t* src = area.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(buf->row_stride);
        // Planes already blended in place are only interleaved; blending them here would apply the
        // unchanged alpha a second time. With n = 3, component 1 of pixel 2 goes to row[7].
        if (blended) {
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < n; ++k)
                    row[static_cast<std::size_t>(x) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)] =
                        src[static_cast<std::size_t>(k) * plane_stride + static_cast<std::size_t>(x)];
        } else {
            kx_build_blended_image_row(src, buf->plane_stride, width, n, area.bg, row);
        }
        const std::uint8_t* planes[1] = {row};
        const int data_code = kx_image_data(info, planes, 0, static_cast<std::uint32_t>(row_bytes), 1);
        // Only negative codes stop the loop. The error is kept in code so that the cleanup below
        // still runs.
        if (data_code < 0) {
            code = data_code;
            break;
        }
    }
    kq_free_object(mem, row, "pdf14_put_image");
    // The enumerator is closed even after a failed row, and the colour space is released only
    // afterwards. An error from the data calls takes precedence over one from closing.
    const int end_code = kx_image_end(info, 1);
    rc_decrement_cs(pcs, "pdf14_put_image");
    if (code < 0) return code;
    return end_code < 0 ? end_code : code;
}

}  // namespace

namespace {

#if defined(__GNUC__)
// Forced inlining puts the shared bodies inside the avx2 functions, where they are compiled for
// that instruction set. As ordinary calls they would be compiled for the baseline processor and
// the variants would gain nothing.
#define PDF14_OUT_INLINE inline __attribute__((always_inline))
#else
#define PDF14_OUT_INLINE inline
#endif

// One plane of m pixels blended over bg.  Over white and over no ink the
// arithmetic stays within 16 bits (so that it runs on vectors) and gives
// blend_over's value for every c and a.
PDF14_OUT_INLINE void plane_over(const std::uint8_t* c, const std::uint8_t* a, int m, std::uint8_t bg,
                                 std::uint8_t* out) {
    if (bg == 255) {
        for (int x = 0; x < m; ++x) {
            const auto ia = static_cast<std::uint16_t>(255 - a[x]);
            // The largest product is 255 * 255 = 65025; with 128 added it is 65153, and folding in
            // its high byte gives 65407, still below 65536.
            const auto p = static_cast<std::uint16_t>(ia * static_cast<std::uint16_t>(255 - c[x]) + 128);
            out[x] = static_cast<std::uint8_t>(c[x] + (static_cast<std::uint16_t>(p + (p >> 8)) >> 8));
        }
    } else if (bg == 0) {
        for (int x = 0; x < m; ++x) {
            const auto ia = static_cast<std::uint16_t>(255 - a[x]);
            // blend_over has a negative product here and its shifts round down. Subtracting a
            // positive amount gives the same result only with 127 in place of 128. For c = 200, a
            // = 100: q = 155 * 200 + 127 = 31127, (31127 + 121) >> 8 = 122, and the result is 78,
            // as in blend_over.
            const auto q = static_cast<std::uint16_t>(ia * static_cast<std::uint16_t>(c[x]) + 127);
            out[x] = static_cast<std::uint8_t>(c[x] - (static_cast<std::uint16_t>(q + (q >> 8)) >> 8));
        }
    } else {
        // Other backgrounds can make bg - c take either sign, so they use the general signed form.
        for (int x = 0; x < m; ++x) out[x] = blend_over(c[x], a[x], bg);
    }
}

// Pixels handled at a time; it bounds the stack buffers at 4 * 256 bytes whatever the row width.
constexpr int row_chunk = 256;

// A row blended plane by plane in chunks, then interleaved.
PDF14_OUT_INLINE void blended_row_body(const std::uint8_t* buf_ptr, std::size_t ps, int width, int num_comp,
                                       std::uint8_t bg, std::uint8_t* linebuf) {
    const std::uint8_t* alpha = buf_ptr + static_cast<std::size_t>(num_comp) * ps;
    const std::size_t n = static_cast<std::size_t>(num_comp);
    // A width of 600 gives chunks of 256, 256 and 88 pixels; with three components they start at
    // output bytes 0, 768 and 1536. A width of zero writes nothing.
    for (int x0 = 0; x0 < width; x0 += row_chunk) {
        const int m = std::min(row_chunk, width - x0);
        const std::size_t at = static_cast<std::size_t>(x0);
        std::uint8_t* out = linebuf + at * n;
        if (num_comp == 1) {
            // A single plane needs no interleaving, so it is blended straight into the output.
            plane_over(buf_ptr + at, alpha + at, m, bg, out);
        } else if (num_comp == 3 || num_comp == 4) {
            std::uint8_t tmp[4][row_chunk];
            for (std::size_t k = 0; k < n; ++k) plane_over(buf_ptr + k * ps + at, alpha + at, m, bg, tmp[k]);
            if (num_comp == 3) {
                // The constant step of 3, and of 4 below, lets the interleaving be done with byte
                // shuffles, which a step known only at run time would hinder.
                for (int x = 0; x < m; ++x) {
                    out[3 * x] = tmp[0][x];
                    out[3 * x + 1] = tmp[1][x];
                    out[3 * x + 2] = tmp[2][x];
                }
            } else {
                for (int x = 0; x < m; ++x) {
                    out[4 * x] = tmp[0][x];
                    out[4 * x + 1] = tmp[1][x];
                    out[4 * x + 2] = tmp[2][x];
                    out[4 * x + 3] = tmp[3][x];
                }
            }
        } else {
            // With other component counts one plane at a time is blended and scattered to every
            // n-th byte, so the scratch space does not grow with n.
            std::uint8_t tmp[row_chunk];
            for (std::size_t k = 0; k < n; ++k) {
                plane_over(buf_ptr + k * ps + at, alpha + at, m, bg, tmp);
                for (int x = 0; x < m; ++x) out[static_cast<std::size_t>(x) * n + k] = tmp[x];
            }
        }
    }
}

PDF14_OUT_INLINE void blend_buffer_body(std::uint8_t* buf_ptr, int width, int height, std::size_t rowstride,
                                        std::size_t ps, int num_comp, std::uint8_t bg) {
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buf_ptr + static_cast<std::size_t>(y) * rowstride;
        const std::uint8_t* alpha = row + static_cast<std::size_t>(num_comp) * ps;
        for (int k = 0; k < num_comp; ++k) {
            std::uint8_t* plane = row + static_cast<std::size_t>(k) * ps;
            // Source and output are the same plane, which works because each sample is read before
            // its own position is written. The alpha plane is never an output, so it holds the
            // same values for each colour plane.
            plane_over(plane, alpha, width, bg, plane);
        }
    }
}

using blended_row_fn = void (*)(const std::uint8_t*, std::size_t, int, int, std::uint8_t, std::uint8_t*);
using blend_buffer_fn = void (*)(std::uint8_t*, int, int, std::size_t, std::size_t, int, std::uint8_t);

void blended_row_plain(const std::uint8_t* b, std::size_t ps, int w, int n, std::uint8_t bg, std::uint8_t* out) {
    blended_row_body(b, ps, w, n, bg, out);
}
void blend_buffer_plain(std::uint8_t* b, int w, int h, std::size_t rs, std::size_t ps, int n, std::uint8_t bg) {
    blend_buffer_body(b, w, h, rs, ps, n, bg);
}

// Both functions come from the same choice, so row and buffer blending use the same instruction
// set.
struct blend_fns {
    blended_row_fn row;
    blend_buffer_fn buffer;
};

#if defined(__x86_64__) && defined(__GNUC__)
// The same code where the processor has wider vectors and byte shuffles.
__attribute__((target("avx2"))) void blended_row_avx2(const std::uint8_t* b, std::size_t ps, int w, int n,
                                                      std::uint8_t bg, std::uint8_t* out) {
    blended_row_body(b, ps, w, n, bg, out);
}
__attribute__((target("avx2"))) void blend_buffer_avx2(std::uint8_t* b, int w, int h, std::size_t rs,
                                                       std::size_t ps, int n, std::uint8_t bg) {
    blend_buffer_body(b, w, h, rs, ps, n, bg);
}
blend_fns pick_blend_fns() {
    // Needed before the feature test if this can run ahead of the program's constructors, for
    // instance from a static initialiser.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {blended_row_avx2, blend_buffer_avx2};
    return {blended_row_plain, blend_buffer_plain};
}
#else
blend_fns pick_blend_fns() { return {blended_row_plain, blend_buffer_plain}; }
#endif

const blend_fns& blend_functions() {
    // Initialised on the first call, once even with several threads, so the processor is not
    // queried for each row.
    static const blend_fns fns = pick_blend_fns();
    return fns;
}

}  // namespace

// Overwrites the colour planes in place and leaves alpha alone. A second call on the same pixels
// would blend them towards bg again.
void kx_blend_image_buffer(std::uint8_t* buf_ptr, int width, int height, int rowstride, int planestride,
                           int num_comp, std::uint8_t bg) {
    blend_functions().buffer(buf_ptr, width, height, static_cast<std::size_t>(rowstride),
                             static_cast<std::size_t>(planestride), num_comp, bg);
}

// Leaves the source planes untouched and writes width * num_comp interleaved bytes, which linebuf
// must be able to hold.
void kx_build_blended_image_row(const std::uint8_t* buf_ptr, int planestride, int width, int num_comp,
                                std::uint8_t bg, std::uint8_t* linebuf) {
    blend_functions().row(buf_ptr, static_cast<std::size_t>(planestride), width, num_comp, bg, linebuf);
}

// Zero covers an empty area as well as a completed transfer; negative values are errors.
int pdf14_put_image(kx_device* dev, kq_imager_state* pis, kx_device* target) {
    output_area area;
    if (!find_area(dev, &area)) return 0;
    pdf14_buf* buf = area.buf;
    const int n = area.num_comp;
    bool blended = false;
    int first = 0;   // rows before this one were taken by the target
    if (target->procs.put_image) {
        // Plane pointers of the area: colours, alpha, then the tag plane at
        // index channels (where the target looks for it).
        const std::uint8_t* planes[max_comps + 4] = {};
        const int tag_index = buf->has_tags ? buf->channels : 0;
        // Captures by reference, so each call sees the current value of first. The plane pointers,
        // the y position and the remaining height all move by it together; changing one alone
        // would shift or overrun the rows.
        auto offer = [&](int alpha_index) {
            const std::size_t skip = static_cast<std::size_t>(first) * static_cast<std::size_t>(buf->row_stride);
            for (int k = 0; k < buf->channels && k < max_comps + 1; ++k)
                planes[k] = area.data + static_cast<std::size_t>(k) * static_cast<std::size_t>(buf->plane_stride) + skip;
            // In the buffer the tags are the last plane, which need not directly follow alpha.
            // With 5 channels and 7 planes, entry 5 points at buffer plane 6.
            if (buf->has_tags && buf->channels < max_comps + 4)
                planes[buf->channels] = area.data +
                                        static_cast<std::size_t>(buf->planes - 1) * static_cast<std::size_t>(buf->plane_stride) +
                                        skip;
            return target->procs.put_image(target, planes, n, area.x0, area.y0 + first, area.width,
                                           area.height - first, buf->row_stride, buf->plane_stride, alpha_index,
                                           tag_index);
        };
        int alpha_index = n;
        int rows = offer(alpha_index);
        // Zero means the target took nothing in this form, so the buffer is blended and offered
        // again with alpha index 0 in place of n. A negative answer skips this step and leaves the
        // unblended rows to the image path.
        if (rows == 0) {
            kx_blend_image_buffer(area.data, area.width, area.height, buf->row_stride, buf->plane_stride, n, area.bg);
            blended = true;
            alpha_index = 0;
            rows = offer(alpha_index);
        }
        if (rows > 0) {
            // The count is capped at the area height so that first cannot pass the end. For 100
            // rows and answers of 40, 40 and 20, first becomes 40, 80 and 100. If the third answer
            // is 0, the last 20 rows go as an image starting at y0 + 80.
            first = std::min(rows, area.height);
            while (first < area.height) {
                rows = offer(alpha_index);
                if (rows < 0) return rows;   // a refusal part-way is not a success
                if (rows == 0) break;        // the rest goes as an image
                first += std::min(rows, area.height - first);
            }
            if (first >= area.height) return 0;
        }
    }
    // Also reached with first = 0 when the target has no put_image or took no rows. If blended is
    // still false, the rows are blended one by one into a separate buffer and the page buffer is
    // not changed.
    return put_image_rows(p14(dev), pis, target, area, first, area.height - first, blended);
}

namespace {

// Sends equal neighbouring pixels of a row as one rectangle; the same
// result as a fill per pixel.
struct run_filler {
    kx_device* target;
    int y = 0, start = 0, length = 0;
    kx_color_index color = 0;
    // The caller must flush once more after the last pixel, because add holds the current run
    // back. An empty run draws nothing.
    int flush() {
        if (length == 0) return 0;
        const int code = target->procs.fill_rectangle(target, start, y, length, 1, color);
        length = 0;
        return code;
    }
    int add(int x, int row_y, kx_color_index c) {
        // A run grows only within one row, with the same colour and no gap. Colours A A A B at x =
        // 5 to 8 give a rectangle at 5 of width 3, drawn when B arrives, and a new run at 8.
        if (length > 0 && row_y == y && c == color && x == start + length) {
            ++length;
            return 0;
        }
        // The code returned belongs to the previous run; the pixel just added has not been drawn
        // yet.
        const int code = flush();
        y = row_y;
        start = x;
        length = 1;
        color = c;
        return code;
    }
};

// Plane k of the area goes to target component map[k], when 0 .. 63.
int put_blended_mapped(kx_device* target, const std::uint8_t* buf_ptr, int planestride, int rowstride, int x0,
                       int y0, int width, int height, int num_comp, std::uint8_t bg, const int* map, bool sixteen_bit) {
    // Set to zero once and kept between pixels, so target components that no plane maps to stay at
    // 0 throughout.
    kx_color_value values[max_comps] = {};
    const std::size_t ps = static_cast<std::size_t>(planestride);
    run_filler fill{target};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = buf_ptr + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowstride);
        const std::uint8_t* alpha = row + static_cast<std::size_t>(num_comp) * ps;
        for (int x = 0; x < width; ++x) {
            const int a = alpha[x];
            for (int k = 0; k < num_comp; ++k) {
                const int out = map[k];
                if (out < 0 || out >= max_comps) continue;
                const int c = row[static_cast<std::size_t>(k) * ps + static_cast<std::size_t>(x)];
                if (a == 0) {
                    // Multiplying by 257 repeats the byte in both halves of 16 bits: 128 becomes
                    // 32896 and 255 becomes 65535, so full scale stays full scale.
                    values[out] = static_cast<kx_color_value>(bg * 257);
                } else if (a == 255) {
                    values[out] = static_cast<kx_color_value>(c * 257);
                } else if (sixteen_bit) {
                    const int t = (c - bg) * a + 128;
                    values[out] = static_cast<kx_color_value>(std::clamp(c + t + (t >> 8), 0, 65535));
                } else {
                    // The blend is rounded to 8 bits before widening: 100 at alpha 128 over 255
                    // gives 177, then 177 * 257 = 45489.
                    values[out] = static_cast<kx_color_value>(blend_over(c, a, bg) * 257);
                }
            }
            const kx_color_index color = target->procs.encode_color(target, values);
            const int code = fill.add(x0 + x, y0 + y, color);
            if (code < 0) return code;
        }
    }
    // Sends the final run, which no later pixel pushes out.
    const int code = fill.flush();
    return code < 0 ? code : 0;
}

}  // namespace

int kx_put_blended_image_cmykspot(kx_device* target, const std::uint8_t* buf_ptr, int planestride, int rowstride,
                                  int x0, int y0, int width, int height, int num_comp, std::uint8_t bg,
                                  const kx_separations* pseparations) {
    int map[max_comps];
    // An entry of -1 makes the pixel loop skip that plane, so a colourant the target does not know
    // is left out.
    std::fill(map, map + max_comps, -1);
    num_comp = std::min(num_comp, max_comps);
    for (int k = 0; k < 4 && k < num_comp; ++k) {
        const char* name = DeviceCMYKComponents[k];
        const int index = target->procs.get_color_comp_index(target, name, static_cast<int>(std::strlen(name)), 0);
        // An index past the component arrays is treated like an unknown name, which keeps writes
        // to values in bounds.
        if (index >= 0 && index < max_comps) map[k] = index;
    }
    // Separations follow the four process colours, so separation 2 is plane 6. A null list leaves
    // only the process colours mapped.
    for (int s = 0; pseparations && s < pseparations->num_separations && 4 + s < num_comp; ++s) {
        const devn_separation_name& name = pseparations->names[s];
        // The plane keeps its place even without a name, so later separations still match their
        // planes.
        if (!name.data) continue;
        const int index =
            target->procs.get_color_comp_index(target, reinterpret_cast<const char*>(name.data), name.size, 0);
        if (index >= 0 && index < max_comps) map[4 + s] = index;
    }
    return put_blended_mapped(target, buf_ptr, planestride, rowstride, x0, y0, width, height, num_comp, bg, map, true);
}

int kx_put_blended_image_custom(kx_device* target, const std::uint8_t* buf_ptr, int planestride, int rowstride,
                                int x0, int y0, int width, int height, int num_comp, std::uint8_t bg) {
    int map[max_comps];
    num_comp = std::min(num_comp, max_comps);
    // Plane k goes to target component k without a name lookup, so the target must use the same
    // component order as the buffer.
    for (int k = 0; k < max_comps; ++k) map[k] = k < num_comp ? k : -1;
    return put_blended_mapped(target, buf_ptr, planestride, rowstride, x0, y0, width, height, num_comp, bg, map,
                              false);
}

int pdf14_cmykspot_put_image(kx_device* dev, kq_imager_state*, kx_device* target) {
    output_area area;
    if (!find_area(dev, &area)) return 0;
    // The separation names come from the compositor device, since they describe its planes; the
    // target is only asked where each name belongs.
    return kx_put_blended_image_cmykspot(target, area.data, area.buf->plane_stride, area.buf->row_stride, area.x0,
                                         area.y0, area.width, area.height, area.num_comp, area.bg,
                                         &p14(dev)->spot_params.separations);
}

int pdf14_custom_put_image(kx_device* dev, kq_imager_state*, kx_device* target) {
    output_area area;
    if (!find_area(dev, &area)) return 0;
    return kx_put_blended_image_custom(target, area.data, area.buf->plane_stride, area.buf->row_stride, area.x0,
                                       area.y0, area.width, area.height, area.num_comp, area.bg);
}

}  // namespace corvane
