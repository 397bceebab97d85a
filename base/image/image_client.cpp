// The client image enumerator.
#include "base/image/image_client.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/rop_procs.h"
#include "base/image/image_enum.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"

namespace corvane {

// Feeds client image data to the device's image enumerator and tracks how much of each plane has
// been consumed. kq_image_init settles the colour space, kq_image_begin_typed starts the device
// side, and kq_image_common_init sets up the plane state. kq_image_next or kq_image_next_planes is
// then called until it returns nonzero. kq_image_cleanup comes last: it ends the device image,
// paints a mask collected as a clip area and frees the row buffers. The cached wanted flags decide
// which planes take part in each step.
const kq_struct_type_t st_kq_image_enum = kq_make_struct_type<kq_image_enum>("kq_image_enum");

// The null info and zero plane_count let kq_image_cleanup run even if no image was begun: there is
// then nothing to end and no row buffer to visit.
kq_image_enum* kq_image_enum_alloc(kq_memory_t* mem, const char* cname) {
    auto* penum = kq_alloc_struct_object<kq_image_enum>(mem, &st_kq_image_enum, cname);
    if (!penum) return nullptr;
    penum->memory = mem;
    penum->info = nullptr;
    penum->device = nullptr;
    penum->plane_index = 0;
    penum->plane_count = 0;
    penum->gray_space = nullptr;
    return penum;
}

// Rounds up to whole bytes, so 10 samples of 1 bit take 2. A size past 32 bits is held at
// 0xffffffff instead of wrapping to a small one.
std::uint32_t kq_image_bytes_per_plane_row(const kq_image_enum* penum, int plane) {
    const kx_image_enum_common_t* info = penum->info;
    // Computed in 64 bits: a job's sample count times bits can pass 2^32.
    const std::uint64_t bits = static_cast<std::uint64_t>(info->plane_bits[plane]) *
                               static_cast<std::uint64_t>(info->plane_samples[plane]);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((bits + 7) / 8, 0xffffffffu));
}

namespace {

// Once kx_image_planes_wanted returns true, the wanted set is taken as final and not asked for
// again. Row sizes are still recomputed on each call.
void cache_wanted(kq_image_enum* penum) {
    if (penum->wanted_varies)
        penum->wanted_varies = !kx_image_planes_wanted(penum->info, penum->wanted);
    for (int i = 0; i < penum->plane_count; ++i) {
        if (penum->wanted[i])
            penum->device_planes[i].raster = kq_image_bytes_per_plane_row(penum, i);
        else
            penum->device_planes[i].data = nullptr;
    }
}

// Goes round the planes, passing over unwanted ones: with 0 and 2 of three wanted, 0 leads to 2
// and 2 back to 0. At least one plane must be wanted, or the loop would not end.
void next_plane(kq_image_enum* penum) {
    int px = penum->plane_index;
    do {
        if (++px == penum->plane_count) px = 0;
    } while (!penum->wanted[px]);
    penum->plane_index = px;
}

void free_row_buffers(kq_image_enum* penum, int count, const char* cname) {
    for (int i = count - 1; i >= 0; --i) {
        if (penum->planes[i].row) kq_free_object(penum->memory, penum->planes[i].row, cname);
        penum->planes[i].row = nullptr;
        penum->planes[i].row_size = 0;
    }
}

}  // namespace

// Reports a plane only while its buffered and unconsumed bytes fall short of one row: with 10-byte
// rows, 4 and 3 still ask for data, 4 and 6 do not. The result points into the enumerator and is
// overwritten by the next call.
const std::uint8_t* kq_image_planes_wanted(kq_image_enum* penum) {
    for (int i = 0; i < penum->plane_count; ++i)
        penum->client_wanted[i] =
            penum->wanted[i] && static_cast<std::uint64_t>(penum->planes[i].pos) +
                                        penum->planes[i].source_size <
                                    kq_image_bytes_per_plane_row(penum, i);
    return penum->client_wanted;
}

// Takes over pie: after 0 it belongs to penum until cleanup, after 1 it has already been ended and
// penum->info is left as it was.
int kq_image_common_init(kq_image_enum* penum, kx_image_enum_common_t* pie,
                         const kq_data_image_t* pim, kx_device* dev) {
    if (pim->Width == 0 || pim->Height == 0) {
        // Nothing is drawn: an accumulator begun in front of the device for
        // this image mask is dropped with it (cleanup will not see it).
        kx_device* idev = pie->device;
        const bool accumulated = kx_image_is_fill_accumulator(idev);
        kx_image_end(pie, false);
        if (accumulated) {
            kx_cpath_accum_discard(static_cast<kx_device_cpath_accum*>(idev));
            kx_device_retain(idev, false);
        }
        return 1;
    }
    penum->device = dev;
    penum->info = pie;
    penum->plane_count = pie->plane_count;
    penum->height = pim->Height;
    for (int i = 0; i < penum->plane_count; ++i) {
        penum->planes[i] = kq_image_plane_state{};
        penum->device_planes[i].data_x = 0;
    }
    penum->rows_done = 0;
    penum->error = 0;
    penum->wanted_varies = 1;
    cache_wanted(penum);
    // Starting from -1 makes next_plane land on the first wanted plane; it reads the flags that
    // cache_wanted has just filled.
    penum->plane_index = -1;
    next_plane(penum);
    return 0;
}

int kq_image_enum_init(kq_image_enum* penum, kx_image_enum_common_t* pie,
                       const kq_data_image_t* pim, kq_state* pgs) {
    // Building a character path: the data are consumed without drawing.
    kx_device* dev = pgs->in_charpath ? nullptr : pgs->device;
    return kq_image_common_init(penum, pie, pim, dev);
}

// Loads the current colour if the image paints with it, picks the device to draw on, begins the
// image there, and for ImageType 1 tests whether the result can be seen. On success the caller has
// to end *ppie.
int kq_image_begin_typed(const kq_image_common_t* pic, kq_state* pgs, bool uses_color,
                         kx_image_enum_common_t** ppie) {
    kx_device* dev = pgs->device;
    clip_path* pcpath = nullptr;
    int code = kx_effective_clip_path(pgs, &pcpath);
    if (code < 0) return code;
    paint_set_object_tag(pgs, 4);
    kx_device_color* pdc = pgs->color[0].device_color;
    if (uses_color) {
        if (!color_is_set(pdc) && (code = paint_remap_color(pgs)) != 0) return code;
        if (pdc->type->load && (code = pdc->type->load(pdc, pgs, dev, 0)) < 0) return code;
    }
    // A mask whose colour cannot paint a mask directly is drawn in colour 1
    // onto a clip-list accumulator; cleanup paints the colour through it.
    kx_device_color accum_color;
    if (pic->type->begin_typed_image == kx_begin_image1 &&
        static_cast<const kq_image1_t*>(pic)->ImageMask) {
        kx_device* cdev = nullptr;
        code = kx_image_fill_masked_start(dev, pdc, pcpath, pgs->memory, &cdev);
        if (code < 0) return code;
        if (cdev != dev) {
            set_nonclient_dev_color(&accum_color, 1);
            dev = cdev;
            pdc = &accum_color;
        }
    }
    if (kx_image_is_fill_accumulator(dev)) {
        // The accumulator collects the mask's area, whatever the raster
        // operation: one that reads the destination would ask it for pixels
        // it does not have.  The mask copies its colour there (no raster
        // operation device in between); the real colour is painted through
        // the area at cleanup, as kx_image_fill_masked does.
        const kq_logical_operation saved_lop = pgs->log_op;
        pgs->log_op = rop3_T;
        code = dev->procs.begin_typed_image(dev, pgs, nullptr, pic, nullptr, pdc, pcpath,
                                            pgs->memory, ppie);
        // Restored before the result is looked at, so a failed begin does not leave the
        // substituted operation in the graphics state.
        pgs->log_op = saved_lop;
    } else {
        code = dev->procs.begin_typed_image(dev, pgs, nullptr, pic, nullptr, pdc, pcpath,
                                            pgs->memory, ppie);
    }
    if (code < 0) {
        // No enumerator exists to carry the accumulator to cleanup, so it is released here.
        if (kx_image_is_fill_accumulator(dev)) {
            kx_cpath_accum_discard(static_cast<kx_device_cpath_accum*>(dev));
            kx_device_retain(dev, false);
        }
        return code;
    }
    if (pic->type->begin_typed_image == kx_begin_image1) {
        const auto* pim = static_cast<const kq_image1_t*>(pic);
        const kq_matrix& ctm = pgs->ctm;
        const kq_matrix& im = pim->ImageMatrix;
        kq_matrix_double mat;
        // With equal linear parts the inverse image matrix times the CTM is a pure shift, so
        // inversion and its rounding are skipped. A CTM offset of 10, 20 and an image offset of 0,
        // 5 give a shift of 10, 15.
        if (im.xx == ctm.xx && im.xy == ctm.xy && im.yx == ctm.yx && im.yy == ctm.yy) {
            mat = kq_matrix_double{1, 0, 0, 1, static_cast<double>(ctm.tx) - im.tx,
                                   static_cast<double>(ctm.ty) - im.ty};
        } else {
            kq_matrix_double inv;
            if ((code = kq_matrix_invert_to_double(&im, &inv)) < 0 ||
                (code = kq_matrix_multiply_double(&inv, &ctm, &mat)) < 0) {
                kx_image_end(*ppie, false);
                return code;
            }
        }
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        // Bit 0 of c selects the far side in x, bit 1 in y. All four corners are needed because
        // under rotation or skew any of them can be an extreme.
        for (int c = 0; c < 4; ++c) {
            const double u = (c & 1) ? pim->Width : 0, v = (c & 2) ? pim->Height : 0;
            const double x = u * mat.xx + v * mat.yx + mat.tx, y = u * mat.xy + v * mat.yy + mat.ty;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        // Converting a double outside the int range is undefined, so the value is limited first.
        auto clampi = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
        const kq_int_rect box{{clampi(std::floor(x0)), clampi(std::floor(y0))},
                              {clampi(std::ceil(x1)), clampi(std::ceil(y1))}};
        // The image stays begun, but kq_image_next_planes then only counts its rows and does not
        // send them to the device.
        if (pcpath && !kx_cpath_rect_visible(pcpath, &box)) (*ppie)->skip_data = 1;
    }
    return 0;
}

// Works on a copy, so the changes to ColorSpace and adjust do not reach the caller's record.
int kq_image_init(kq_image_enum* penum, const kq_image1_t* pim, bool, kq_state* pgs) {
    kq_image1_t image = *pim;
    if (image.ImageMask) {
        image.ColorSpace = nullptr;
        if (pgs->in_cachedevice <= 1) image.adjust = 0;
    } else {
        if (pgs->in_cachedevice) return kq_error_undefined;
        if (!image.ColorSpace) {
            // A new DeviceGray space, held by the enumerator for the image's
            // lifetime.
            image.ColorSpace = kq_cspace_new_DeviceGray(pgs->memory);
            if (!image.ColorSpace) return kq_error_vmerror;
            penum->gray_space = image.ColorSpace;
        }
    }
    kx_image_enum_common_t* pie = nullptr;
    const int code =
        kq_image_begin_typed(&image, pgs, image.ImageMask || image.combine_with_color, &pie);
    if (code < 0) {
        // No image will use the space now. Clearing the pointer keeps a later kq_image_cleanup
        // from releasing it again.
        if (penum->gray_space) rc_decrement_only_cs(penum->gray_space, "kq_image_init");
        penum->gray_space = nullptr;
        return code;
    }
    return kq_image_enum_init(penum, pie, &image, pgs);
}

// Each pass finds how many rows are ready in all wanted planes, hands them on and consumes them.
// For one plane with 10-byte rows, 25 bytes pass two rows directly and leave 5 in the buffer; 7
// more complete the third row and leave 2 buffered. On return plane_data describes what is still
// unconsumed.
int kq_image_next_planes(kq_image_enum* penum, kq_const_bytes* plane_data, std::uint32_t* used) {
    const int n = penum->plane_count;
    for (int i = 0; i < n; ++i) {
        used[i] = 0;
        // An empty piece leaves the plane's earlier source in place, so the client's memory must
        // stay valid until its data are consumed.
        if (penum->wanted[i] && plane_data[i].size != 0) {
            penum->planes[i].source = plane_data[i].data;
            penum->planes[i].source_size = plane_data[i].size;
        }
    }
    int code = 0;
    while (code == 0) {
        // While the wanted set may still change, rows go one at a time so that it can be refreshed
        // between them.
        int h = penum->wanted_varies ? 1 : INT_MAX;
        for (int i = 0; i < n; ++i) {
            if (!penum->wanted[i]) continue;
            kq_image_plane_state& ps = penum->planes[i];
            const std::uint32_t r = kq_image_bytes_per_plane_row(penum, i);
            // Copies only when a partial row is already waiting or less than a whole row is left.
            if (ps.source_size > 0 && ps.pos < r && (ps.pos > 0 || ps.source_size < r)) {
                if (ps.row_size < r) {
                    auto* row = static_cast<std::uint8_t*>(
                        kq_alloc_bytes(penum->memory, r, "kq_image_next(row)"));
                    if (!row) {
                        free_row_buffers(penum, i, "kq_image_next(row)");
                        code = kq_error_vmerror;
                        break;
                    }
                    // The row has outgrown its buffer; the bytes gathered so far move to the new
                    // one.
                    if (ps.row) {
                        std::memcpy(row, ps.row, ps.pos);
                        kq_free_object(penum->memory, ps.row, "kq_image_next(row)");
                    }
                    ps.row = row;
                    ps.row_size = r;
                }
                const std::uint32_t copy = std::min(ps.source_size, r - ps.pos);
                std::memcpy(ps.row + ps.pos, ps.source, copy);
                ps.source += copy;
                ps.source_size -= copy;
                ps.pos += copy;
                used[i] += copy;
            }
            // An earlier plane has no row ready. The loop still goes on, so that later planes
            // buffer their partial rows too.
            if (h == 0) continue;
            if (ps.pos == r) {
                h = std::min(h, 1);
                penum->device_planes[i].data = ps.row;
            } else if (ps.pos > 0) {
                h = 0;
            } else if (r == 0 || ps.source_size < r) {
                h = r == 0 ? std::min(h, 1) : 0;
                if (r == 0) penum->device_planes[i].data = ps.source;
            } else {
                // h ends up as the smallest count among the wanted planes: 3 whole rows in one and
                // 2 in another give 2.
                h = static_cast<int>(std::min<std::uint64_t>(h, ps.source_size / r));
                penum->device_planes[i].data = ps.source;
            }
        }
        if (h == 0 || code < 0) break;
        if (penum->device && !penum->info->skip_data) {
            int rows_used = 0;
            // The device may take fewer than h rows, and only rows_used are consumed below. A
            // failure is kept in error for kq_image_cleanup, which passes it on to kx_image_end.
            code = kx_image_plane_data_rows(penum->info, penum->device_planes, h, &rows_used);
            penum->error = code < 0;
            h = rows_used;
        } else if (static_cast<std::int64_t>(penum->rows_done) + h >= penum->height) {
            // Without drawing, the end is found by counting: height 10 with 8 rows done and 5
            // ready counts 2 more and returns 1.
            h = penum->height - penum->rows_done;
            code = 1;
        }
        penum->rows_done += h;
        // No progress was made, so another pass would only repeat this one.
        if (h == 0) break;
        for (int i = 0; i < n; ++i) {
            if (!penum->wanted[i]) continue;
            kq_image_plane_state& ps = penum->planes[i];
            // Bytes of a buffered row were added to used when they were copied, so only pos is
            // reset; rows taken from the source are counted here.
            if (ps.pos != 0) {
                ps.pos = 0;
            } else {
                const std::uint32_t r = kq_image_bytes_per_plane_row(penum, i);
                const std::uint32_t take = static_cast<std::uint32_t>(h) * r;
                ps.source += take;
                ps.source_size -= take;
                used[i] += take;
            }
        }
        cache_wanted(penum);
    }
    for (int i = 0; i < n; ++i) {
        plane_data[i].data = penum->planes[i].source;
        plane_data[i].size = penum->planes[i].source_size;
    }
    return code;
}

// Takes one plane per call, in turn. Data left over from a plane's last turn are refused: with
// 10-byte rows, 20 bytes for plane 0 and 10 for plane 1 draw one row, and the next call for plane
// 0 returns a range check.
int kq_image_next(kq_image_enum* penum, const std::uint8_t* data, std::uint32_t size,
                  std::uint32_t* pused) {
    const int px = penum->plane_index;
    if (penum->planes[px].source_size > 0) return kq_error_rangecheck;
    kq_const_bytes planes[kq_image_max_planes] = {};
    std::uint32_t used[kq_image_max_planes] = {};
    planes[px] = kq_const_bytes{data, size};
    penum->error = 0;
    const int code = kq_image_next_planes(penum, planes, used);
    *pused = used[px];
    if (code >= 0) next_plane(penum);
    return code;
}

int kq_image_cleanup(kq_image_enum* penum, kq_state* pgs) {
    free_row_buffers(penum, penum->plane_count, "kq_image_cleanup(row)");
    int code = 0;
    if (penum->info) {
        kx_image_enum_common_t* info = penum->info;
        kx_device* dev = info->device;
        // Ending the image may free the device it drew on (a device made
        // for that image alone), so what it is is asked first.
        const bool accumulated = kx_image_is_fill_accumulator(dev);
        // Cleared first, so that a second cleanup does not end the image again.
        penum->info = nullptr;
        code = kx_image_end(info, !penum->error);
        // A masked fill through an accumulator is painted now.
        if (accumulated) {
            // Paints with the device and colour that pgs holds now, so they must still be those
            // the image was begun with.
            const int fcode = kx_image_fill_masked_end(dev, pgs->device,
                                                       pgs->color[0].device_color);
            if (code >= 0) code = fcode;
        }
    }
    // Released only after kx_image_end, since the image may use the space until then.
    if (penum->gray_space) {
        rc_decrement_only_cs(penum->gray_space, "kq_image_cleanup");
        penum->gray_space = nullptr;
    }
    return code;
}

// Frees the enumerator even when cleanup fails, and returns the cleanup's code.
int kq_image_cleanup_and_free_enum(kq_image_enum* penum, kq_state* pgs) {
    if (!penum) return 0;
    const int code = kq_image_cleanup(penum, pgs);
    kq_free_object(penum->memory, penum, "kq_image_cleanup_and_free_enum");
    return code;
}

}  // namespace corvane
