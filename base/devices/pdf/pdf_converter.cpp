// The masked-image converter: a memory raster at the writer's depth,
// placed at a mapped origin in writer pixels, with an optional 1-bit mask of
// the painted pixels.  What the library draws into it is later written as
// an image: whole (a background), clipped by the coverage paths recorded
// through fill_path, as an image mask painted with a pattern whose cell is
// the raster (PatternImagemask), or clipped piece by piece by rectangles
// made from the mask, each piece's clip path kept within MaxClipPathSize.
#include "base/devices/pdf/pdf_converter.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/forward_device.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/vector/vector_device.h"
#include "base/param/param_print.h"
#include "base/pattern/pattern1.h"
#include "base/state/gstate.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

const kq_struct_type_t st_pdf_lcvd_t = kq_make_struct_type_procs(
    sizeof(pdf_lcvd_t), "pdf_lcvd_t", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

namespace {

inline pdf_lcvd_t* lcvd_of(kx_device* dev) { return reinterpret_cast<pdf_lcvd_t*>(dev); }

// Pattern-management requests this file makes or answers.
enum : int {
    lcvd_pm_start_accum = 1,
    lcvd_pm_finish_accum = 2,
    lcvd_pm_load = 3,
    lcvd_pm_shading_area = 4,
};

// Closes a device made here and gives it back: a retained one loses its
// reference (freed at zero), another is freed.
void lcvd_release_device(kx_device* dev) {
    if (!dev) return;
    kq_closedevice(dev);
    if (dev->retained) {
        kx_device_retain(dev, false);
    } else {
        kq_free_object(dev->memory, dev, "pdf_remove_masked_image_converter");
    }
}

int lcvd_clear(kx_device_memory* mdev) {
    return mdev->procs.fill_rectangle(mdev, 0, 0, mdev->width, mdev->height, 0);
}

const std::uint8_t* lcvd_row(const kx_device_memory* mdev, int y) { return mdev->line_ptrs[y]; }

bool lcvd_bit(const std::uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Whether mask rows a and b hold the same pixels.  The bits after the last
// pixel of a row (to the end of its raster) are not the mask's: a clear
// sets the pixels only, so they hold what the allocator left there.
bool lcvd_rows_equal(const kx_device_memory* mask, int a, int b) {
    const std::uint8_t* ra = lcvd_row(mask, a);
    const std::uint8_t* rb = lcvd_row(mask, b);
    const auto whole = static_cast<std::size_t>(mask->width >> 3);
    if (std::memcmp(ra, rb, whole) != 0) return false;
    const int rest = mask->width & 7;
    return rest == 0 || ((ra[whole] ^ rb[whole]) & (0xff00 >> rest) & 0xff) == 0;
}

// Writes "Q\n" n times (closes what a failed dump left open).
void lcvd_put_q_closes(kx_device_pdf* pdev, int n) {
    for (int i = 0; i < n; ++i) stream_puts(pdev->output_stream, "Q\n");
}

// One piece of the mask as rectangles: rows [y0, y1), columns [x0, x1);
// equal consecutive rows share one rectangle when whole rows are written.
// Writes the clip and the raster under it, widened by one pixel.
int lcvd_write_piece(kx_device_pdf* pdev, pdf_lcvd_t* cvd, int x0, int y0, int x1, int y1,
                     bool* had_rectangles) {
    const kx_device_memory* mask = cvd->mask;
    const int w = cvd->mdev.width, h = cvd->mdev.height;
    stream* s = pdev->output_stream;
    *had_rectangles = false;
    for (int m = y0; m < y1;) {
        int j = m + 1;
        if (x0 == 0)
            while (j < y1 && lcvd_rows_equal(mask, j, m)) ++j;
        const std::uint8_t* row = lcvd_row(mask, m);
        for (int a = x0; a < x1;) {
            if (!lcvd_bit(row, a)) {
                ++a;
                continue;
            }
            int b = a + 1;
            while (b < x1 && lcvd_bit(row, b)) ++b;
            if (!*had_rectangles) stream_puts(s, "n\n");
            *had_rectangles = true;
            pprintld2(s, "%ld %ld m ", a, m);
            pprintld2(s, "%ld %ld l ", b, m);
            pprintld2(s, "%ld %ld l ", b, j);
            pprintld2(s, "%ld %ld l h\n", a, j);
            a = b;
        }
        m = j;
    }
    if (!*had_rectangles) return 0;
    stream_puts(s, "W n\n");
    const int cx0 = std::max(x0 - 1, 0), cx1 = std::min(x1 + 1, w);
    const int cy0 = std::max(y0 - 1, 0), cy1 = std::min(y1 + 1, h);
    kq_image1_t image;
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    const kx_device_memory* raster = &cvd->mdev;
    int code = pdf_copy_color_data(pdev, lcvd_row(raster, cy0), cx0, static_cast<int>(raster->raster),
                                   kx_no_bitmap_id, cx0, cy0, cx1 - cx0, cy1 - cy0, &image,
                                   &writer, 2);
    if (code == 0) code = pdf_do_image(pdev, writer.pres, nullptr, true);
    return code < 0 ? code : 0;
}

// The mask as clip pieces of at most a budget of edges each.
int lcvd_dump_pieces(kx_device_pdf* pdev, pdf_lcvd_t* cvd) {
    stream* s = pdev->output_stream;
    const kx_device_memory* mask = cvd->mask;
    const int w = cvd->mdev.width, h = cvd->mdev.height;
    const std::int64_t full_budget = std::max<std::int64_t>(pdev->MaxClipPathSize, 100) / 4;
    stream_puts(s, "q\n");
    const bool matrix_written = cvd->write_matrix;
    if (matrix_written) pdf_put_matrix(pdev, nullptr, &cvd->m, "cm q\n");
    int open_qs = matrix_written ? 2 : 1;
    int x0 = 0, y0 = 0;
    for (;;) {
        std::int64_t budget = full_budget;
        int x1 = w, y1 = h;
        if (x0 == 0) {
            int y = y0;
            bool cut = false;
            while (y < h && budget > 0) {
                int stop = 0;
                std::int64_t count = 0;
                max_subimage_width(w, lcvd_row(mask, y), 0, budget, &stop, &count);
                if (stop < w) {
                    if (y == y0) {
                        y1 = y0 + 1;
                        x1 = stop;
                    } else {
                        y1 = y;
                        x1 = w;
                    }
                    cut = true;
                    break;
                }
                int j = y + 1;
                while (j < h && lcvd_rows_equal(mask, j, y)) ++j;
                budget -= count;
                y = j;
            }
            if (!cut) {
                y1 = y;
                x1 = w;
            }
        } else {
            std::int64_t count = 0;
            y1 = y0 + 1;
            max_subimage_width(w, lcvd_row(mask, y0), x0, full_budget, &x1, &count);
        }
        bool had_rectangles = false;
        const int code = lcvd_write_piece(pdev, cvd, x0, y0, x1, y1, &had_rectangles);
        if (code < 0) {
            // Nothing is left open behind the failure.
            lcvd_put_q_closes(pdev, open_qs);
            return code;
        }
        if (x1 >= w && y1 >= h) {
            if (matrix_written) stream_puts(s, "Q\n");
            break;
        }
        if (had_rectangles) stream_puts(s, "Q q\n");
        if (x1 < w) {
            x0 = x1;
        } else {
            x0 = 0;
            y0 = y1;
        }
    }
    stream_puts(s, "Q\n");
    return 0;
}

// The mask as an image mask painted with a coloured pattern whose one cell
// is the raster.
int lcvd_dump_pattern_imagemask(kx_device_pdf* pdev, pdf_lcvd_t* cvd) {
    kx_device_memory* raster = &cvd->mdev;
    const int w = raster->width, h = raster->height;
    const kx_bitmap_id id = kq_next_ids(raster->memory, 1);
    kq_state state;
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    static_cast<kq_matrix&>(state.ctm) = cvd->m;
    kq_pattern1_instance_t inst;
    std::memset(static_cast<void*>(&inst), 0, sizeof inst);
    inst.type = &kq_pattern1_type;
    inst.saved = &state;
    inst.pattern_id = id;
    inst.pattern_template.PaintType = 1;
    inst.pattern_template.TilingType = 1;
    inst.pattern_template.BBox = kq_rect{{0, 0}, {static_cast<double>(w), static_cast<double>(h)}};
    inst.pattern_template.XStep = static_cast<float>(w);
    inst.pattern_template.YStep = static_cast<float>(h);
    cvd->mask_is_empty = true;

    int code = pdev->procs.pattern_manage(pdev, id, &inst, lcvd_pm_start_accum);
    if (code < 0) return code;
    code = write_image(pdev, raster, nullptr);
    pdf_resource_t* pres = pdev->accumulating_substream_resource;
    // The cell is finished even when its image failed, so the substream is
    // not left open; the first error wins.
    int code2 = pdev->procs.pattern_manage(pdev, id, &inst, lcvd_pm_finish_accum);
    if (code >= 0) code = code2;
    if (code < 0) return code;
    code = pdev->procs.pattern_manage(pdev, id, &inst, lcvd_pm_load);
    if (code < 0) return code;
    if (!pres) return_error(kq_error_unregistered);
    cos_value_t v;
    code = pdf_cs_Pattern_colored(pdev, &v);
    if (code < 0) return code;
    code = cos_value_write(&v, pdev);
    if (code < 0) return code;
    pprintld1(pdev->output_stream, " cs /R%ld scn ", static_cast<long>(pdf_resource_id(pres)));
    if (cvd->write_matrix) pdf_put_matrix(pdev, nullptr, &cvd->m, "cm\n");
    const std::uint64_t saved_clip = pdev->written_clip_id;
    const int saved_skip = pdev->skip_colours;
    pdev->written_clip_id = pdev->unclipped_id;
    pdev->skip_colours = 1;
    code = kdev_pdf_copy_mono(pdev, lcvd_row(cvd->mask, 0), 0, static_cast<int>(cvd->mask->raster),
                              kx_no_bitmap_id, 0, 0, w, h, kx_no_color_index, 0);
    pdev->written_clip_id = saved_clip;
    pdev->skip_colours = saved_skip;
    return code;
}

}  // namespace

// ---- Installed procedures -----------------------------------------------------------------

int lcvd_fill_rectangle_shifted(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    return cvd->std_fill_rectangle(dev, x - cvd->mapped_x, y - cvd->mapped_y, w, h, color);
}

int lcvd_fill_rectangle_shifted2(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    kx_device_memory* mask = cvd->mask;
    const int code =
        mask->procs.fill_rectangle(mask, x - cvd->mapped_x, y - cvd->mapped_y, w, h, 1);
    if (code < 0) return code;
    return cvd->std_fill_rectangle(dev, x - cvd->mapped_x, y - cvd->mapped_y, w, h, color);
}

int lcvd_copy_color_shifted(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    x -= cvd->mapped_x;
    y -= cvd->mapped_y;
    if (cvd->mask && dev->procs.fill_rectangle == lcvd_fill_rectangle_shifted2) {
        const int code = cvd->mask->procs.fill_rectangle(cvd->mask, x, y, w, h, 1);
        if (code < 0) return code;
    }
    return cvd->std_copy_color(dev, data, data_x, raster, id, x, y, w, h);
}

int lcvd_get_clipping_box_shifted_from_mdev(kx_device* dev, kq_fixed_rect* pbox) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    const int code = cvd->std_get_clipping_box(dev, pbox);
    if (code < 0) return code;
    const fixed dx = static_cast<fixed>(cvd->mapped_x) * fixed_1;
    const fixed dy = static_cast<fixed>(cvd->mapped_y) * fixed_1;
    pbox->p.x += dx;
    pbox->p.y += dy;
    pbox->q.x += dx;
    pbox->q.y += dy;
    return 0;
}

int lcvd_pattern_manage(kx_device*, kx_bitmap_id, kq_pattern_instance*, int query) {
    return query == lcvd_pm_shading_area ? 1 : 0;
}

int lcvd_handle_fill_path_as_shading_coverage(kx_device* dev, const kq_imager_state*, path* ppath,
                                              const kx_fill_params*, const kx_device_color*,
                                              const clip_path*) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    kx_device_pdf* pdev = cvd->pdev;
    if (cvd->has_background) return 0;
    int code;
    if (!ppath) {
        // From now on the coverage is the painted pixels.
        if (!cvd->path_is_empty) {
            code = pdf_dump_converted_image(pdev, cvd);
            if (code < 0) return code;
            stream_puts(pdev->output_stream, "Q q\n");
            cvd->mdev.procs.fill_rectangle = lcvd_fill_rectangle_shifted2;
        }
        if (!cvd->mask_is_clean || !cvd->path_is_empty) {
            if (!cvd->mask) return_error(kq_error_unregistered);
            code = lcvd_clear(cvd->mask);
            if (code < 0) return code;
            cvd->mask_is_clean = true;
        }
        cvd->path_is_empty = true;
        cvd->mask_is_empty = false;
        return 0;
    }
    if (!cvd->mask_is_empty) {
        code = pdf_dump_converted_image(pdev, cvd);
        if (code < 0) return code;
        stream_puts(pdev->output_stream, "Q q\n");
        cvd->mdev.procs.fill_rectangle = lcvd_fill_rectangle_shifted;
        cvd->mask_is_empty = true;
    }
    kq_matrix offset;
    kq_make_translation(cvd->path_offset.x, cvd->path_offset.y, &offset);
    code = kdev_vector_dopath(pdev, ppath, kx_path_type_fill | kx_path_type_optimize, &offset);
    if (code < 0) return code;
    stream_puts(pdev->output_stream, "h\n");
    cvd->path_is_empty = false;
    return 0;
}

int lcvd_close_device_with_writing(kx_device* dev) {
    pdf_lcvd_t* cvd = lcvd_of(dev);
    const int code = pdf_dump_converted_image(cvd->pdev, cvd);
    const int code1 = cvd->std_close_device(dev);
    return code < 0 ? code : code1;
}

// ---- Set-up and removal -------------------------------------------------------------------

int pdf_setup_masked_image_converter(kx_device_pdf* pdev, kq_memory_t* memory,
                                     const kq_matrix* m, pdf_lcvd_t** pcvd, bool need_mask,
                                     int x, int y, int w, int h, bool write_on_close) {
    const kx_device_memory* proto = kdev_mem_device_for_bits(pdev->color_info.depth);
    if (!proto || w <= 0 || h <= 0) return_error(kq_error_rangecheck);
    // The raster is the drawing's own size, held whole: refuse what cannot
    // be held before allocating anything.
    std::uint64_t bytes = 0, mask_bytes = 0;
    if (kdev_mem_data_size(proto, w, h, &bytes) < 0) return_error(kq_error_vmerror);
    if (need_mask && kdev_mem_data_size(&mem_mono_device, w, h, &mask_bytes) < 0)
        return_error(kq_error_vmerror);
    if (bytes > pdf_converter_max_bytes || mask_bytes > pdf_converter_max_bytes - bytes)
        return_error(kq_error_vmerror);

    pdf_lcvd_t* cvd = *pcvd;
    const bool allocated = !cvd;
    if (allocated) {
        cvd = static_cast<pdf_lcvd_t*>(
            kq_alloc_struct(memory, &st_pdf_lcvd_t, "pdf_setup_masked_image_converter"));
        if (!cvd) return_error(kq_error_vmerror);
    }
    std::memset(static_cast<void*>(cvd), 0, sizeof *cvd);
    kx_device_memory* mdev = &cvd->mdev;
    kq_make_mem_device(mdev, proto, memory, -1, pdev);
    cvd->pdev = pdev;
    mdev->width = w;
    mdev->height = h;
    cvd->mapped_x = x;
    cvd->mapped_y = y;
    mdev->bitmap_allocator = memory;
    mdev->color_info = pdev->color_info;
    cvd->mask_is_empty = true;
    cvd->path_is_empty = true;
    cvd->mask_is_clean = false;
    cvd->has_background = false;
    cvd->mask = nullptr;
    cvd->write_matrix = true;
    kx_device_fill_in_procs(mdev);
    // The writer's colour model leaves its component layout undecided; the
    // raster's is decided from its encoder, as a memory device's is when
    // made.  A raster that takes colours linearly is painted as the same
    // drawing on a memory device is (shadings fill it by interpolation
    // rather than in flat pieces).
    check_device_separable(mdev);

    auto fail = [&](int code) {
        if (cvd->mask) {
            lcvd_release_device(cvd->mask);
            cvd->mask = nullptr;
        }
        if (allocated) {
            kq_free_object(memory, cvd, "pdf_setup_masked_image_converter");
            *pcvd = nullptr;
        } else {
            kx_device_free_local(mdev);
        }
        return code;
    };
    int code = mdev->procs.open_device(mdev);
    if (code < 0) return fail(code);
    mdev->is_open = 1;
    code = lcvd_clear(mdev);
    if (code < 0) return fail(code);
    if (need_mask) {
        auto* mask = static_cast<kx_device_memory*>(
            kq_alloc_struct(memory, &st_device_memory, "pdf_setup_masked_image_converter"));
        if (!mask) return fail(kq_error_vmerror);
        kq_make_mem_mono_device(mask, memory, pdev);
        mask->width = w;
        mask->height = h;
        mask->bitmap_allocator = memory;
        kx_device_fill_in_procs(mask);
        cvd->mask = mask;
        code = mask->procs.open_device(mask);
        if (code < 0) return fail(code);
        mask->is_open = 1;
        // Cleared always: nothing may read the allocator's leftovers.
        code = lcvd_clear(mask);
        if (code < 0) return fail(code);
        cvd->mask_is_clean = true;
    }
    cvd->std_fill_rectangle = mdev->procs.fill_rectangle;
    cvd->std_close_device = mdev->procs.close_device;
    cvd->std_get_clipping_box = mdev->procs.get_clipping_box;
    cvd->std_copy_color = mdev->procs.copy_color;
    mdev->procs.copy_color = lcvd_copy_color_shifted;
    mdev->procs.get_clipping_box = lcvd_get_clipping_box_shifted_from_mdev;
    mdev->procs.pattern_manage = lcvd_pattern_manage;
    mdev->procs.fill_path = lcvd_handle_fill_path_as_shading_coverage;
    cvd->m = *m;
    mdev->procs.fill_rectangle = cvd->mask && !write_on_close ? lcvd_fill_rectangle_shifted2
                                                              : lcvd_fill_rectangle_shifted;
    if (write_on_close) mdev->procs.close_device = lcvd_close_device_with_writing;
    *pcvd = cvd;
    return 0;
}

void pdf_remove_masked_image_converter(kx_device_pdf*, pdf_lcvd_t* cvd, bool need_mask) {
    // Closed and its own references dropped: colour conversion into the
    // converter gives it a device profile, which nothing else releases.
    kx_device_free_local(&cvd->mdev);
    if (need_mask && cvd->mask) {
        lcvd_release_device(cvd->mask);
        cvd->mask = nullptr;
    }
}

// ---- Writing ----------------------------------------------------------------------------

void max_subimage_width(int width, const std::uint8_t* row, int x0, std::int64_t limit, int* x1,
                        std::int64_t* count) {
    std::int64_t c = 0;
    bool previous_set = false;
    for (int x = x0; x < width; ++x) {
        const bool set = lcvd_bit(row, x);
        if (set == previous_set) continue;
        if (c < limit - 1 || !set) {
            ++c;
        } else {
            // A run would start with the budget spent.
            *x1 = x;
            *count = c;
            return;
        }
        previous_set = set;
    }
    // A run reaching the row's end closes there.
    if (previous_set) ++c;
    *x1 = width;
    *count = c;
}

int write_image(kx_device_pdf* pdev, kx_device_memory* raster, const kq_matrix* m) {
    if (m) pdf_put_matrix(pdev, nullptr, m, "cm\n");
    kq_image1_t image;
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    const int code = pdf_copy_color_data(pdev, lcvd_row(raster, 0), 0,
                                         static_cast<int>(raster->raster), kx_no_bitmap_id, 0, 0,
                                         raster->width, raster->height, &image, &writer, 2);
    if (code == 1) return 0;
    if (code < 0) return code;
    return pdf_do_image(pdev, writer.pres, nullptr, true);
}

int pdf_dump_converted_image(kx_device_pdf* pdev, pdf_lcvd_t* cvd) {
    if (!cvd->path_is_empty || cvd->has_background) {
        if (!cvd->has_background) stream_puts(pdev->output_stream, "W n\n");
        const int code = write_image(pdev, &cvd->mdev, cvd->write_matrix ? &cvd->m : nullptr);
        cvd->path_is_empty = true;
        return code;
    }
    if (cvd->mask_is_empty || !cvd->mask) return 0;
    // The pattern form needs a writer that accumulates pattern cells.
    if (pdev->PatternImagemask && pdev->procs.pattern_manage &&
        pdev->procs.pattern_manage(pdev, kx_no_bitmap_id, nullptr, 0) > 0)
        return lcvd_dump_pattern_imagemask(pdev, cvd);
    return lcvd_dump_pieces(pdev, cvd);
}

}  // namespace corvane
