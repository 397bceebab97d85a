// The common layer of the high-level writers: output file and stream, the
// record of what was written, paths broken into elements, and the device
// procedures that fall back to the rasterising defaults.
#include "base/devices/vector/vector_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clip/clip_list.h"
#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/unique_id.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/fill/paint_dispatch.h"
#include "base/param/param_list.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/stream/file_stream.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// The cast is unchecked: dev must really be the base part of a kx_device_vector, which holds for
// the device procedures below because they are installed on such devices.
kx_device_vector* vdev_of(kx_device* dev) { return static_cast<kx_device_vector*>(dev); }

const vector_procs& procs_of(const kx_device_vector* vdev) { return *vdev->vector_procedures; }

// ---- Structure descriptors ---------------------------------------------------------

kq_ptr_type_t vector_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index,
                               enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    // The cast goes through kx_device because the untyped address is that of the base part. Going
    // straight to the derived type would be wrong if the base did not sit at its very start.
    const auto* v = static_cast<const kx_device_vector*>(static_cast<const kx_device*>(object));
    out->size = 0;
    // The collector calls with a rising index until it gets nullptr. The extent device is listed
    // like the stream and its buffer, so a new field that points to collected memory needs a case
    // of its own here.
    switch (index) {
    case 0:
        out->ptr = v->output_stream;
        return &ptr_struct_procs;
    case 1:
        out->ptr = v->stream_buffer;
        // The buffer is reported as a string, so it needs its byte length. The other two pointers
        // are structures and leave the size at 0.
        out->size = v->stream_buffer_size;
        return &ptr_string_procs;
    case 2:
        out->ptr = v->extent_device;
        return &ptr_struct_procs;
    default:
        return nullptr;
    }
}

// Lists the two nested enumerations an image can hold. kdev_vector_begin_image sets both to null
// before it does anything that can fail, so the collector does not follow leftover values.
kq_ptr_type_t vector_image_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t,
                                     int index, enum_ptr_t* out, const kq_struct_type_t*,
                                     kq_gc_state_t*) {
    const auto* e = static_cast<const kdev_vector_image_enum_t*>(
        static_cast<const kx_image_enum_common_t*>(object));
    out->size = 0;
    switch (index) {
    case 0:
        out->ptr = e->fallback_enum;
        return &ptr_struct_procs;
    case 1:
        out->ptr = e->extent_enum;
        return &ptr_struct_procs;
    default:
        return nullptr;
    }
}

// ---- Small helpers -------------------------------------------------------------------

// A fixed value from a device integer, kept inside the fixed range.
fixed clamp_int2fixed(std::int64_t v) {
    // The product is formed in 64 bits, so a device integer, or the sum of two, cannot overflow
    // before it is compared with the limits. An input of 3 gives 768, as fixed values carry 8
    // fraction bits.
    const std::int64_t f = v * 256;
    if (f > max_fixed) return max_fixed;
    if (f < min_fixed) return min_fixed;
    return static_cast<fixed>(f);
}

// The comparison is exact. kdev_vector_dopath relies on this to hand a rectangle's fixed
// coordinates to dorect unchanged.
bool is_identity(const kq_matrix& m) {
    return m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && m.tx == 0 && m.ty == 0;
}

// m lies between a and b, ends included.
bool between(fixed a, fixed m, fixed b) { return (a <= m && m <= b) || (b <= m && m <= a); }

// x of an edge at y: start.x + floor(dx * (y - start.y) / dy).  A horizontal
// edge has no slope; its start stands for it.
fixed edge_x_at(const kq_fixed_edge* e, fixed y) {
    const fixed dy = e->end.y - e->start.y;
    if (dy == 0) return e->start.x;
    // For an edge from (256, 0) to (512, 1024), y = 512 gives 256 + 256 * 512 / 1024 = 384.
    // fixed_mult_quo takes the product and the quotient in one step, so the product is not cut
    // down to a fixed value first.
    return e->start.x + fixed_mult_quo(e->end.x - e->start.x, y - e->start.y, dy);
}

// Takes the pointer by reference so that the caller's field is cleared along with the release,
// which makes a second call harmless. The memory goes back to output_memory, where the open
// allocated it.
void free_extent_device(kx_device_vector* vdev, kx_device_bbox*& bbox) {
    if (!bbox) return;
    kq_free_object(vdev->output_memory, bbox, "vector_close(bbox_device)");
    bbox = nullptr;
}

// Writes a clip path (or, for none, the whole device as the clip).
int write_clip_path(kx_device_vector* vdev, const clip_path* pcpath) {
    const vector_procs& vp = procs_of(vdev);
    if (pcpath && pcpath->path_valid) {
        // A clip held as a path goes through the writer's own dopath, which opens and ends the
        // path itself. The two forms below have to call beginpath and endpath here instead.
        return vp.dopath(vdev, &pcpath->path,
                         pcpath->rule > 0 ? kx_path_type_clip | kx_path_type_even_odd
                                          : kx_path_type_clip,
                         nullptr);
    }
    int code = vp.beginpath(vdev, kx_path_type_clip);
    if (code < 0) return code;
    if (!pcpath) {
        // A device of 612 by 792 pixels is written as the fixed rectangle 0, 0 to 156672, 202752.
        // The rectangle writer is called with no path type of its own, so it adds to the clip path
        // opened above.
        code = kdev_vector_write_rectangle(vdev, 0, 0, clamp_int2fixed(vdev->width),
                                           clamp_int2fixed(vdev->height), false, 0);
    } else {
        const clip_list* list = kx_cpath_list(pcpath);
        // A list without a head keeps its one rectangle in the single member. All the rectangles
        // go into one clip path, so the clip is their union.
        for (const clip_rect* r = list->head ? list->head : &list->single; r && code >= 0;
             r = r->next) {
            // Empty rectangles are skipped. When every one is empty, the path is still begun and
            // ended with nothing in it.
            if (r->xmax > r->xmin && r->ymax > r->ymin)
                code = kdev_vector_write_rectangle(vdev, clamp_int2fixed(r->xmin),
                                                   clamp_int2fixed(r->ymin),
                                                   clamp_int2fixed(r->xmax),
                                                   clamp_int2fixed(r->ymax), false, 0);
        }
    }
    if (code < 0) return code;
    return vp.endpath(vdev, kx_path_type_clip);
}

// Whether a pen of this half width is thinner than a device pixel in every
// direction, so that its lines are drawn one pixel wide: the CTM's largest
// stretch times the half width is under half a pixel.
bool pen_is_thin(const kq_matrix_fixed& ctm, double half_width) {
    // The sign of the width does not matter, so its magnitude is used.
    const double xx = ctm.xx, xy = ctm.xy, yx = ctm.yx, yy = ctm.yy, w = std::fabs(half_width);
    // The squared largest stretch of a 2 by 2 matrix is half of the sum of its squared elements
    // plus this root, so only one square root is needed. For a CTM that scales by 2 and 3, the sum
    // is 13 and the root 5, giving 9, the square of 3.
    const double s = std::sqrt(((xy + yx) * (xy + yx) + (xx - yy) * (xx - yy)) *
                               ((xy - yx) * (xy - yx) + (xx + yy) * (xx + yy)));
    // Both sides are squared: 0.25 is half a pixel squared. With a largest stretch of 3, a half
    // width of 0.1 gives 0.09 and is thin, while 0.2 gives 0.36 and is not.
    return w * w * (xx * xx + xy * xy + yx * yx + yy * yy + s) * 0.5 < 0.25;
}

// One device pixel as a length in the units a stroke's dash pattern is
// written in: `scale` written units per user unit, over the CTM's mean
// scale (device pixels per user unit); 0 for a singular CTM.
double one_pixel(const kq_matrix_fixed& ctm, double scale) {
    // The determinant is the factor by which the CTM scales areas, so its root is the mean scale
    // of lengths. Scales of 2 and 8 give 16 and a mean of 4. With scale 4, a pixel is then 1
    // written unit long.
    const double det = std::fabs(static_cast<double>(ctm.xx) * ctm.yy - static_cast<double>(ctm.xy) * ctm.yx);
    return det > 0 ? scale / std::sqrt(det) : 0;
}

}  // namespace

// The finalizer is the one of the plain device. The stream, the buffer and the extent device are
// released by kdev_vector_close_file.
const kq_struct_type_t st_device_vector = kq_make_struct_type_procs(
    sizeof(kx_device_vector), "kx_device_vector", vector_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

const kq_struct_type_t st_vector_image_enum = kq_make_struct_type_procs(
    sizeof(kdev_vector_image_enum_t), "kdev_vector_image_enum_t", vector_image_enum_ptrs,
    kq_no_struct_reloc_ptrs);

// ---- Set-up -------------------------------------------------------------------------

void kdev_vector_reset(kx_device_vector* vdev) {
    // The state as the output holds it before anything is written: zero
    // width, butt caps, miter joins (curve join -1), miter limit 10, no dash,
    // raster operation 252, flatness 1, CTM [1 0 0 -1 0 0].
    vdev->written_state = kx_imager_state_template();
    // The template's flag is cleared because this copy only records values and is not part of a
    // graphics state.
    vdev->written_state.is_graphics_state = 0;
    std::memset(vdev->written_dash, 0, sizeof vdev->written_dash);
    // The saved colours go back to their initial form, so kdev_vector_update_color compares the
    // next colour with that and not with one from before the reset.
    kx_hld_saved_color_init(&vdev->written_fill_colour);
    kx_hld_saved_color_init(&vdev->written_stroke_colour);
    // No clipping counts as already written.
    vdev->unclipped_id = kq_next_ids(vdev->memory, 1);
    // Both identifiers are equal after a reset, so an update with no clip path writes nothing
    // until some clip path has been written.
    vdev->written_clip_id = vdev->unclipped_id;
}

void kdev_vector_init(kx_device_vector* vdev) {
    // The record of the output is reset first. The scale of 1 means that written units equal
    // device pixels unless a writer sets output_scale afterwards.
    kdev_vector_reset(vdev);
    vdev->output_scale.x = vdev->output_scale.y = 1.0;
    vdev->page_marked = 0;
    // The two indexes come from the device's own colour mapping, so that must be in place before
    // this call. kdev_vector_fill_rectangle compares against white_index to spot fills that leave
    // an empty page empty.
    vdev->black_index = kx_device_black(vdev);
    vdev->white_index = kx_device_white(vdev);
}

// Opens the file, allocates the stream and its buffer, and on request an extent device that is fed
// the same drawing. Returns 0, or a negative code with the file closed again and the output fields
// null.
int kdev_vector_open_file_options(kx_device_vector* vdev, std::uint32_t buffer_size, int options) {
    const bool binary = !(options & kx_vector_open_file_ascii);
    int code = kq_error_undefinedfilename;
    // A file that can be positioned is tried first unless the options ask for a sequential one.
    // When that fails, a second attempt without positioning is made only if the options allow it,
    // and otherwise the first error is returned.
    if (!(options & kx_vector_open_file_sequential))
        code = kx_device_open_output_file2(vdev, vdev->output_file_name, binary, true,
                                           &vdev->output_file, vdev->output_file_origin);
    if ((options & kx_vector_open_file_sequential) || code < 0) {
        if (!(options & (kx_vector_open_file_sequential | kx_vector_open_file_sequential_ok)))
            return code;
        code = kx_device_open_output_file2(vdev, vdev->output_file_name, binary, false,
                                           &vdev->output_file, vdev->output_file_origin);
        if (code < 0) return code;
    }

    kq_memory_t* mem = vdev->output_memory;
    // The three allocations are checked together below, so a failure of one releases the others
    // from a single place.
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, buffer_size, "vector_open(strmbuf)"));
    stream* strm = s_alloc(mem, "vector_open(strm)");
    kx_device_bbox* bbox = nullptr;
    if (options & kx_vector_open_file_bbox)
        bbox = static_cast<kx_device_bbox*>(
            kq_alloc_struct(mem, &st_device_bbox, "vector_open(bbox_device)"));
    if (!buf || !strm || ((options & kx_vector_open_file_bbox) && !bbox)) {
        // An extent device kept from an earlier open is released as well, so after a failure the
        // device holds no part of an older open.
        free_extent_device(vdev, vdev->extent_device);
        if (bbox) kq_free_object(mem, bbox, "vector_open(bbox_device)");
        if (strm) kq_free_object(mem, strm, "vector_open(strm)");
        if (buf) kq_free_object(mem, buf, "vector_open(strmbuf)");
        vdev->output_stream = nullptr;
        vdev->stream_buffer = nullptr;
        kx_device_close_output_file(vdev, vdev->output_file_name, vdev->output_file);
        // Clearing the field makes a later kdev_vector_close_file return early instead of closing
        // the same file twice.
        vdev->output_file = nullptr;
        return_error(kq_error_vmerror);
    }

    vdev->stream_buffer_size = buffer_size;
    vdev->stream_buffer = buf;
    vdev->output_stream = strm;
    swrite_file(strm, vdev->output_file, buf, buffer_size);
    // The options are kept because kdev_vector_put_params opens the next file with them when the
    // name changes.
    vdev->open_mode = options;
    // Closing the stream flushes it; the file stays open until close_file.
    strm->procs.close = strm->procs.flush;

    if (bbox) {
        // A device left from an earlier open is replaced, not leaked.
        free_extent_device(vdev, vdev->extent_device);
        kx_device_bbox_init(bbox, nullptr, mem);
        rc_increment(bbox);
        kx_device_set_resolution(bbox, vdev->HWResolution[0], vdev->HWResolution[1]);
        // With the same initial matrix and resolution, the extent device places coordinates as
        // this device does, so its box is in this device's pixels.
        bbox->procs.get_initial_matrix = vdev->procs.get_initial_matrix;
        // The field is set before the open, so that the close on failure finds the extent device
        // and releases it.
        vdev->extent_device = bbox;
        code = kq_opendevice(bbox);
        if (code < 0) {
            // Nothing of a failed open stays behind.
            kdev_vector_close_file(vdev);
            return code;
        }
        // It is fed this device's colour indexes: its white must be this
        // device's white, not the gray white of its own prototype (else an
        // RGB writer's white would extend the box and its blue 0x0000ff
        // would not).
        kx_device_bbox_use_colors_of(bbox, vdev);
    }
    return 0;
}

// Releases in the order the parts depend on each other: the stream is flushed while its buffer and
// file still exist, then both are freed, and only then is the file closed. Fields are cleared on
// the way, so a second call does nothing and returns 0.
int kdev_vector_close_file(kx_device_vector* vdev) {
    free_extent_device(vdev, vdev->extent_device);
    if (vdev->output_stream) {
        sclose(vdev->output_stream);
        kq_free_object(vdev->output_memory, vdev->output_stream, "vector_close(strm)");
        vdev->output_stream = nullptr;
        kq_free_object(vdev->output_memory, vdev->stream_buffer, "vector_close(strmbuf)");
        vdev->stream_buffer = nullptr;
    }
    std::FILE* f = vdev->output_file;
    vdev->output_file = nullptr;
    if (!f) return 0;
    // The error flag must be read before the file is closed, because the handle cannot be used
    // afterwards. It catches a write that failed earlier even when the close itself succeeds.
    const int err = std::ferror(f);
    const int code = kx_device_close_output_file(vdev, vdev->output_file_name, f);
    if (code < 0 || err) return_error(kq_error_ioerror);
    return 0;
}

// Writers get the stream through here so that the page's opening text comes before anything else.
// The first call on a page runs beginpage; later calls just return the stream.
stream* kdev_vector_stream(kx_device_vector* vdev) {
    if (!vdev->page_marked) {
        // page_marked is still 0 while beginpage runs, so beginpage must take output_stream
        // directly. Asking for it through kdev_vector_stream would call beginpage again without
        // end.
        if (procs_of(vdev).beginpage) procs_of(vdev).beginpage(vdev);
        vdev->page_marked = 1;
    }
    return vdev->output_stream;
}

// ---- Parameters -----------------------------------------------------------------------

int kdev_vector_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_vector* vdev = vdev_of(dev);
    int code = kx_default_get_params(dev, plist);
    if (code < 0) return code;
    // The parameter points straight at the device's own name buffer, and its length excludes the
    // terminating zero.
    const kq_param_string ofns{reinterpret_cast<const std::uint8_t*>(vdev->output_file_name),
                               static_cast<std::uint32_t>(std::strlen(vdev->output_file_name)), 0};
    return param_write_string(plist, "OutputFile", &ofns);
}

// Checks a new file name completely, then lets the default code take its parameters, and only then
// stores the name and switches files. An error in either of the first two steps leaves the name
// and the open file as they were.
int kdev_vector_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_vector* vdev = vdev_of(dev);
    const char* const key = "OutputFile";
    kq_param_string ofns{};
    bool new_name = false;
    kx_output_file_origin origin = vdev->output_file_origin;
    int ecode = 0;
    int code = param_read_string(plist, key, &ofns);
    // A positive code means that the list has no such key. It is not an error, and the remaining
    // parameters are still handled.
    if (code == 0) {
        const std::size_t cur = std::strlen(vdev->output_file_name);
        // The limit is tested with >= because the stored name also needs room for a terminating
        // zero. It comes first since it bounds the copy made further down.
        if (ofns.size >= kx_output_file_name_size) {
            // The order of these tests matters. An unchanged name is accepted before the lock and
            // the position are looked at, so a list that merely repeats the current name succeeds
            // on a locked device or halfway through a file.
            ecode = kq_error_limitcheck;
        } else if (ofns.size == cur &&
                   (cur == 0 || std::memcmp(ofns.data, vdev->output_file_name, cur) == 0)) {
            // The same name: nothing changes.
        } else if (dev->LockSafetyParams) {
            ecode = kq_error_invalidaccess;
        } else if (dev->is_open && vdev->output_stream && stell(vdev->output_stream) != 0) {
            ecode = kq_error_rangecheck;   // output has begun in the current file
        } else {
            // Commands ("|cmd") are accepted only from the command line.
            origin = kx_param_list_from_command_line(plist) ? kx_output_file_from_command_line
                                                            : kx_output_file_from_job;
            kq_parsed_file_name parsed;
            const char* fmt;
            ecode = kx_parse_output_file_name2(&parsed, &fmt,
                                               reinterpret_cast<const char*>(ofns.data),
                                               ofns.size, dev->memory, origin);
            // The name is stored as a C string, so a zero byte inside it would cut it short and
            // the file opened would not be the one that was checked.
            if (ecode >= 0 && ofns.size && std::memchr(ofns.data, 0, ofns.size))
                ecode = kq_error_undefinedfilename;
            if (ecode >= 0) {
                // The parser may return a positive code, which is brought down to 0 so that only
                // errors are negative from here on.
                ecode = 0;
                new_name = true;
            }
        }
    } else if (code < 0) {
        ecode = code;
    }
    if (ecode < 0) return param_signal_error(plist, key, ecode);

    const int is_open = dev->is_open;
    // The device looks closed while the default code stores its parameters. The flag is put back
    // before the result is tested, so it is restored on failure too.
    dev->is_open = 0;
    code = kx_default_put_params(dev, plist);
    dev->is_open = is_open;
    if (code < 0) return code;

    if (new_name) {
        if (ofns.size) std::memcpy(vdev->output_file_name, ofns.data, ofns.size);
        vdev->output_file_name[ofns.size] = 0;
        vdev->output_file_origin = origin;
        if (vdev->output_file) {
            // The extent device survives the change of file.
            kx_device_bbox* bbox = vdev->extent_device;
            // With the field empty, the close below does not release the extent device. Its box so
            // far is kept and the device is put back after the reopen.
            vdev->extent_device = nullptr;
            const int mode = vdev->open_mode;
            const int close_code = kdev_vector_close_file(vdev);
            // The buffer size outlives the close, which clears only the buffer. When an extent
            // device was set aside, the option for one is dropped so that no second one is made,
            // and the full mode is restored afterwards for the next change of name.
            code = kdev_vector_open_file_options(
                vdev, vdev->stream_buffer_size, bbox ? mode & ~kx_vector_open_file_bbox : mode);
            vdev->open_mode = mode;
            vdev->extent_device = bbox;
            // Data the old file could not take is an error even when the
            // new file opened.
            if (code >= 0 && close_code < 0) code = close_code;
            return code;
        }
    }
    return 0;
}

// ---- Drawing-state updates ---------------------------------------------------------------

int kdev_vector_update_log_op(kx_device_vector* vdev, kq_logical_operation lop) {
    // The exclusive or leaves just the bits that change, which the writer receives next to the new
    // value. From 252 to 240 it is 12.
    const kq_logical_operation diff = lop ^ vdev->written_state.log_op;
    if (diff == 0) return 0;
    const int code = procs_of(vdev).setlogop(vdev, lop, diff);
    if (code < 0) return code;
    // Recorded only after the writer succeeded, so a failed change is attempted again next time.
    // The other updates in this section follow the same rule.
    vdev->written_state.log_op = lop;
    return 0;
}

// Writes a colour only if it differs from the one in written, which is the fill or the stroke
// record, with setcolor as the matching writer procedure.
int kdev_vector_update_color(kx_device_vector* vdev, const kq_imager_state* pis,
                             const kx_device_color* pdc, kx_hl_saved_color* written,
                             int (*setcolor)(kx_device_vector*, const kq_imager_state*,
                                             const kx_device_color*)) {
    const bool hl = procs_of(vdev).can_handle_hl_color(vdev, pis, pdc) != 0;
    // A writer that cannot take the colour in high-level form gets no imager state, and the
    // comparison is made without it too. The same plain colour under two states therefore counts
    // as equal.
    const kq_imager_state* pis_used = hl ? pis : nullptr;
    kx_hl_saved_color temp;
    kx_hld_save_color(pis_used, pdc, &temp);
    // The comparison uses a temporary, so the record still describes the output if setcolor fails.
    if (kx_hld_saved_color_equal(&temp, written)) return 0;
    const int code = setcolor(vdev, pis_used, pdc);
    if (code < 0) return code;
    *written = temp;
    return 0;
}

int kdev_vector_update_fill_color(kx_device_vector* vdev, const kq_imager_state* pis,
                                  const kx_device_color* pdc) {
    return kdev_vector_update_color(vdev, pis, pdc, &vdev->written_fill_colour,
                                    procs_of(vdev).setfillcolor);
}

// Clip paths are compared by identifier and not by shape. A path whose contents change must
// therefore get a new id, or the output keeps the old clip.
int kdev_vector_update_clip_path(kx_device_vector* vdev, const clip_path* pcpath) {
    if (pcpath) {
        if (pcpath->id != vdev->written_clip_id) {
            const int code = write_clip_path(vdev, pcpath);
            if (code < 0) return code;
            vdev->written_clip_id = pcpath->id;
        }
    } else if (vdev->written_clip_id != vdev->unclipped_id) {
        const int code = write_clip_path(vdev, nullptr);
        if (code < 0) return code;
        vdev->written_clip_id = vdev->unclipped_id;
    }
    return 0;
}

// Finds one factor that turns user lengths such as line width into written lengths. It returns 0
// when the factor is enough, or 1 when the pen is distorted and the matrix in pmat is needed too;
// pmat is left untouched when the result is 0.
int kdev_vector_stroke_scaling(const kx_device_vector* vdev, const kq_imager_state* pis,
                               double* pscale, kq_matrix* pmat) {
    const double xx = pis->ctm.xx, xy = pis->ctm.xy, yx = pis->ctm.yx, yy = pis->ctm.yy;
    bool set_ctm = true;
    double scale = 1;
    // Axis-aligned CTMs, including those turned by 90 degrees, need no matrix if both axes stretch
    // equally. A CTM of [2 0 0 -2] gives scale 2 and result 0.
    if (xy == 0 && yx == 0) {
        scale = std::fabs(xx);
        set_ctm = std::fabs(yy) != scale;
    } else if (xx == 0 && yy == 0) {
        scale = std::fabs(xy);
        set_ctm = std::fabs(yx) != scale;
    } else if ((xx == yy && xy == -yx) || (xx == -yy && xy == yx)) {
        scale = std::hypot(xx, xy);
        set_ctm = false;
    }
    if (set_ctm) {
        const double mxx = xx / vdev->output_scale.x, mxy = xy / vdev->output_scale.y;
        const double myx = yx / vdev->output_scale.x, myy = yy / vdev->output_scale.y;
        // For [2 0 0 3] and an output scale of 1, this is 2.5 and the matrix becomes [0.8 0 0
        // 1.2]. The scale cannot be 0 here, since an all-zero CTM was settled by the first case,
        // so the divisions below are defined.
        scale = 0.5 * (std::fabs(mxx) + std::fabs(mxy) + std::fabs(myx) + std::fabs(myy));
        pmat->xx = static_cast<float>(mxx / scale);
        pmat->xy = static_cast<float>(mxy / scale);
        pmat->yx = static_cast<float>(myx / scale);
        pmat->yy = static_cast<float>(myy / scale);
        pmat->tx = pmat->ty = 0;
    }
    *pscale = scale;
    return set_ctm ? 1 : 0;
}

// Gives dashes of zero length the length of one pixel, changing pattern in place, and returns the
// new count. The array must have room for kx_vector_max_dash elements, because an odd pattern is
// doubled inside it. A pixel length that is zero, negative or not finite leaves everything alone.
std::uint32_t kdev_vector_widen_dots(float* pattern, std::uint32_t count, double pixel) {
    if (count == 0 || !(pixel > 0) || !std::isfinite(pixel)) return count;
    bool dots = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pattern[i] == 0) dots = true;
    }
    if (!dots) return count;
    // An odd pattern swaps dashes and gaps every other period: written twice
    // over, each element keeps one role.
    if (count % 2 != 0) {
        // If the doubled pattern would exceed the limit, it stays as it is and its dots keep zero
        // length.
        if (2 * count > static_cast<std::uint32_t>(kx_vector_max_dash)) return count;
        std::memcpy(pattern + count, pattern, count * sizeof(float));
        count *= 2;
    }
    const auto px = static_cast<float>(pixel);
    // Even positions are dashes and odd ones gaps, so zero gaps are left alone. With a pixel of 1,
    // [0 3] becomes [1 2], and [0 2 5] is doubled and becomes [1 1 5 0 2 5].
    for (std::uint32_t i = 0; i < count; i += 2) {
        if (pattern[i] != 0) continue;
        // The dot starts where it stood and the gap after it gives up the
        // pixel, so every later dash keeps its place.
        pattern[i] = px;
        pattern[i + 1] = std::max(0.0f, pattern[i + 1] - px);
    }
    return count;
}

// Brings the output's line state up to date by writing just what differs from the record. Each of
// pis, params and pdc may be null, which skips its group. scale is the factor from
// kdev_vector_stroke_scaling, and the lengths are recorded after scaling.
int kdev_vector_prepare_stroke(kx_device_vector* vdev, const kq_imager_state* pis,
                               const kx_stroke_params* params, const kx_device_color* pdc,
                               double scale) {
    const vector_procs& vp = procs_of(vdev);
    line_params& wlp = vdev->written_state.line_params;
    int code;
    if (pis) {
        const line_params& lp = pis->line_params;
        const kx_dash_params& dash = lp.dash_params;
        const std::uint32_t count = dash.pattern_size;
        // This guards the fixed-size array below, so it must stay ahead of the copying loop.
        if (count > static_cast<std::uint32_t>(kx_vector_max_dash))
            return_error(kq_error_limitcheck);
        // Only the elements that fit are read (the check above came first).
        float pattern[kx_vector_max_dash];
        const float offset = static_cast<float>(dash.offset * scale);
        for (std::uint32_t i = 0; i < count; ++i) pattern[i] = static_cast<float>(dash.pattern[i] * scale);
        // Dots are drawn a pixel long by a pen at least a pixel wide.
        const std::uint32_t written_count =
            lp.start_cap == kq_cap_butt && !pen_is_thin(pis->ctm, lp.half_width)
                ? kdev_vector_widen_dots(pattern, count, one_pixel(pis->ctm, scale))
                : count;
        // The comparison is with the pattern as written, after scaling and widening, so the same
        // dots do not cause a new dash command for each stroke.
        bool differ = offset != wlp.dash_params.offset || written_count != wlp.dash_params.pattern_size;
        for (std::uint32_t i = 0; i < written_count; ++i) {
            if (pattern[i] != vdev->written_dash[i]) differ = true;
        }
        if (differ) {
            code = vp.setdash(vdev, pattern, written_count, offset);
            if (code < 0) return code;
            if (written_count) std::memcpy(vdev->written_dash, pattern, written_count * sizeof(float));
            wlp.dash_params.pattern_size = written_count;
            wlp.dash_params.offset = offset;
        }
        const float half_width = static_cast<float>(lp.half_width * scale);
        if (half_width != wlp.half_width) {
            // The record holds the half width, while the writer is given the full width.
            code = vp.setlinewidth(vdev, 2.0 * half_width);
            if (code < 0) return code;
            wlp.half_width = half_width;
        }
        if (lp.miter_limit != wlp.miter_limit) {
            code = vp.setmiterlimit(vdev, lp.miter_limit);
            if (code < 0) return code;
            kx_set_miter_limit(&wlp, lp.miter_limit);
        }
        if (lp.start_cap != wlp.start_cap) {
            code = vp.setlinecap(vdev, static_cast<kq_line_cap>(lp.start_cap));
            if (code < 0) return code;
            // The single cap written applies to all three places, so the three records change
            // together.
            wlp.start_cap = wlp.end_cap = wlp.dash_cap = lp.start_cap;
        }
        if (lp.join != wlp.join) {
            code = vp.setlinejoin(vdev, static_cast<kq_line_join>(lp.join));
            if (code < 0) return code;
            wlp.join = lp.join;
        }
        code = kdev_vector_update_log_op(vdev, pis->log_op);
        if (code < 0) return code;
    }
    if (params && params->flatness != vdev->written_state.flatness) {
        code = vp.setflat(vdev, params->flatness);
        if (code < 0) return code;
        vdev->written_state.flatness = params->flatness;
    }
    if (pdc) {
        code = kdev_vector_update_color(vdev, pis, pdc, &vdev->written_stroke_colour,
                                        vp.setstrokecolor);
        if (code < 0) return code;
    }
    return 0;
}

// The counterpart for fills needs just flatness, colour and logical operation. As with strokes, a
// null argument leaves its part of the written state alone.
int kdev_vector_prepare_fill(kx_device_vector* vdev, const kq_imager_state* pis,
                             const kx_fill_params* params, const kx_device_color* pdc) {
    int code;
    if (params && params->flatness != vdev->written_state.flatness) {
        code = procs_of(vdev).setflat(vdev, params->flatness);
        if (code < 0) return code;
        vdev->written_state.flatness = params->flatness;
    }
    if (pdc) {
        code = kdev_vector_update_fill_color(vdev, pis, pdc);
        if (code < 0) return code;
    }
    if (pis) {
        code = kdev_vector_update_log_op(vdev, pis->log_op);
        if (code < 0) return code;
    }
    return 0;
}

// ---- Paths -------------------------------------------------------------------------------

void kdev_vector_dopath_init(kdev_vector_dopath_state_t* state, kx_device_vector* vdev,
                             vector_path_type type, const kq_matrix* pmat) {
    // Ties the state to one path. scale_mat is applied inversely to each point, so with no matrix
    // given a written coordinate is the device coordinate divided by output_scale.
    state->vdev = vdev;
    state->type = type;
    state->first = 1;
    if (pmat)
        kq_matrix_scale(pmat, 1.0 / vdev->output_scale.x, 1.0 / vdev->output_scale.y,
                        &state->scale_mat);
    else
        kq_make_scaling(vdev->output_scale.x, vdev->output_scale.y, &state->scale_mat);
    state->start = {0, 0};
    state->prev = {0, 0};
}

// Passes one path element to the writer in written units, together with the point it starts from.
// prev and start carry over between calls, so elements must come in path order and a moveto must
// come first.
int kdev_vector_dopath_segment(kdev_vector_dopath_state_t* state, int pe_op,
                               const kq_fixed_point* vs) {
    kx_device_vector* vdev = state->vdev;
    const vector_procs& vp = procs_of(vdev);
    kq_point vp0, vp1, vp2;
    int code;
    const auto point = [&](const kq_fixed_point& f, kq_point* out) {
        // With an output scale of 2 and no matrix, the fixed value 512 is 2 pixels and is written
        // as 1. A matrix that cannot be inverted gives a negative code, and the writer is then not
        // called.
        return kq_point_transform_inverse(f.x / 256.0, f.y / 256.0, &state->scale_mat, out);
    };
    switch (pe_op) {
    case kx_pe_moveto:
        if ((code = point(vs[0], &vp0)) < 0) return code;
        code = vp.moveto(vdev, 0, 0, vp0.x, vp0.y, state->type);
        // Each subpath's own start, so that its closepath returns there.
        state->start = vp0;
        state->first = 0;
        state->prev = vp0;
        return code;
    case kx_pe_lineto:
        if ((code = point(vs[0], &vp0)) < 0) return code;
        code = vp.lineto(vdev, state->prev.x, state->prev.y, vp0.x, vp0.y, state->type);
        state->prev = vp0;
        return code;
    case kx_pe_curveto:
        if ((code = point(vs[0], &vp0)) < 0 || (code = point(vs[1], &vp1)) < 0 ||
            (code = point(vs[2], &vp2)) < 0)
            return code;
        code = vp.curveto(vdev, state->prev.x, state->prev.y, vp0.x, vp0.y, vp1.x, vp1.y, vp2.x,
                          vp2.y, state->type);
        state->prev = vp2;
        return code;
    case kx_pe_closepath:
        // Both ends of the closing line are passed, so a writer without a close operator can draw
        // it. vs is not read, which kdev_vector_dopath uses when it has already fetched the
        // following element.
        code = vp.closepath(vdev, state->prev.x, state->prev.y, state->start.x, state->start.y,
                            state->type);
        state->prev = state->start;
        return code;
    default:
        return -1;
    }
}

// Walks the path once and holds back movetos of fills, and lines when optimizing, until the next
// element shows whether and how they must be written. Whatever is held is written before the
// element that ends the wait. Returns 0 or a negative code.
int kdev_vector_dopath(kx_device_vector* vdev, const path* ppath, vector_path_type type,
                       const kq_matrix* pmat) {
    const vector_procs& vp = procs_of(vdev);
    const bool do_close = (type & (kx_path_type_stroke | kx_path_type_always_close)) != 0;
    const bool optimize = (type & kx_path_type_optimize) != 0;
    kdev_vector_dopath_state_t state;
    kq_fixed_rect rbox;
    // Tested before anything is written, because a path that turns out to be one rectangle skips
    // the walk entirely.
    const int rect_kind = kx_path_is_rectangular(ppath, &rbox);
    kdev_vector_dopath_init(&state, vdev, type, pmat);

    // One axis-aligned rectangle, when nothing transforms it, goes to dorect.
    if (rect_kind != prt_none && (!(type & kx_path_type_stroke) || rect_kind == prt_closed) &&
        (!pmat || is_xxyy(pmat) || is_xyyx(pmat)) && is_identity(state.scale_mat)) {
        kq_point p, q;
        kq_point_transform_inverse(rbox.p.x, rbox.p.y, &state.scale_mat, &p);
        kq_point_transform_inverse(rbox.q.x, rbox.q.y, &state.scale_mat, &q);
        const int code = vp.dorect(vdev, static_cast<fixed>(p.x), static_cast<fixed>(p.y),
                                   static_cast<fixed>(q.x), static_cast<fixed>(q.y), type);
        // A refusal from dorect is not final: the same path is then written element by element
        // below.
        if (code >= 0) return code;
    }

    int code = vp.beginpath(vdev, type);
    if (code < 0) return code;

    kq_path_enum penum;
    kx_path_enum_init(&penum, ppath);
    kq_fixed_point vs[3];
    kq_fixed_point out{0, 0};          // the point last written (or pending move)
    kq_fixed_point sub_start{0, 0};    // where the current subpath began
    kq_fixed_point line_end{0, 0};
    bool line_pending = false, move_pending = false;

    int pe_op = kx_path_enum_next(&penum, vs);
    for (;;) {
        if (pe_op < 0) return pe_op;
        if (line_pending) {
            // Runs of collinear horizontal or vertical lines become one line.
            if (pe_op == kx_pe_lineto) {
                // With the last point at (0, 0) and a held line to (0, 10), a line to (0, 20) just
                // extends the held one. A line to (0, 5) turns back, fails the between test and
                // makes the held line be written first.
                if (vs[0].x == line_end.x) {
                    if (vs[0].x == out.x && between(out.y, line_end.y, vs[0].y)) {
                        line_end.y = vs[0].y;
                        pe_op = kx_path_enum_next(&penum, vs);
                        continue;
                    }
                } else if (vs[0].y == line_end.y) {
                    if (vs[0].y == out.y && between(out.x, line_end.x, vs[0].x)) {
                        line_end.x = vs[0].x;
                        pe_op = kx_path_enum_next(&penum, vs);
                        continue;
                    }
                }
            }
            // The held moveto must go out before the held line, since it sets the point from which
            // that line starts.
            if (move_pending) {
                move_pending = false;
                if ((code = kdev_vector_dopath_segment(&state, kx_pe_moveto, &out)) < 0)
                    return code;
            }
            if ((code = kdev_vector_dopath_segment(&state, kx_pe_lineto, &line_end)) < 0)
                return code;
            out = line_end;
            line_pending = false;
        }
        bool fetch = true;
        switch (pe_op) {
        case kx_pe_end:
            code = vp.endpath(vdev, type);
            return code > 0 ? 0 : code;
        case kx_pe_moveto:
            out = sub_start = vs[0];
            if ((type & (kx_path_type_fill | kx_path_type_stroke)) == kx_path_type_fill) {
                move_pending = true;   // an isolated moveto of a fill is never written
            } else {
                code = kdev_vector_dopath_segment(&state, kx_pe_moveto, vs);
            }
            break;
        case kx_pe_lineto:
            // The line is kept and not written, as the next element may extend it. out still names
            // the point before it, which the tests above need.
            if (optimize) {
                line_pending = true;
                line_end = vs[0];
                break;
            }
            if (move_pending) {
                move_pending = false;
                if ((code = kdev_vector_dopath_segment(&state, kx_pe_moveto, &out)) < 0)
                    return code;
            }
            out = vs[0];
            code = kdev_vector_dopath_segment(&state, kx_pe_lineto, vs);
            break;
        case kx_pe_curveto:
            if (move_pending) {
                move_pending = false;
                if ((code = kdev_vector_dopath_segment(&state, kx_pe_moveto, &out)) < 0)
                    return code;
            }
            out = vs[2];
            code = kdev_vector_dopath_segment(&state, kx_pe_curveto, vs);
            break;
        case kx_pe_closepath:
            if (move_pending) {
                move_pending = false;   // a subpath of one point: dropped
                break;
            }
            if (!do_close) {
                // A fill ends its last subpath without closepath.
                pe_op = kx_path_enum_next(&penum, vs);
                if (pe_op == kx_pe_end || pe_op < 0) continue;
                fetch = false;   // the segment just read is handled next
            }
            code = kdev_vector_dopath_segment(&state, kx_pe_closepath, vs);
            // The current point is back at the subpath's start.
            out = sub_start;
            break;
        default:
            break;
        }
        if (code < 0) return code;
        if (fetch) pe_op = kx_path_enum_next(&penum, vs);
    }
}

// Writes the points as one subpath in written units. With kx_path_type_none the caller has already
// begun the path and will end it, which lets several polygons share one path; any other type makes
// this a complete path. A count of 0 writes no points.
int kdev_vector_write_polygon(kx_device_vector* vdev, const kq_fixed_point* points,
                              std::uint32_t count, bool close, vector_path_type type) {
    const vector_procs& vp = procs_of(vdev);
    int code = 0;
    if (type != kx_path_type_none) {
        code = vp.beginpath(vdev, type);
        if (code < 0) return code;
    }
    if (count > 0) {
        const double sx = vdev->output_scale.x, sy = vdev->output_scale.y;
        // Fixed values become pixels on division by 256 and written units on division by the
        // output scale.
        const double x0 = points[0].x / 256.0 / sx, y0 = points[0].y / 256.0 / sy;
        double x = x0, y = y0;
        code = vp.moveto(vdev, 0, 0, x0, y0, type);
        for (std::uint32_t i = 1; i < count && code >= 0; ++i) {
            const double x1 = points[i].x / 256.0 / sx, y1 = points[i].y / 256.0 / sy;
            code = vp.lineto(vdev, x, y, x1, y1, type);
            x = x1;
            y = y1;
        }
        if (code >= 0 && close) code = vp.closepath(vdev, x, y, x0, y0, type);
    }
    if (code < 0) return code;
    return type != kx_path_type_none ? vp.endpath(vdev, type) : code;
}

// Corners 0 and 2 are fixed, and direction chooses which axis is walked first. Direction 0 visits
// (x0, y0), (x1, y0), (x1, y1), (x0, y1); any other value goes round the opposite way, which
// reverses the winding.
int kdev_vector_write_rectangle(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                                bool close, int direction) {
    kq_fixed_point points[4];
    points[0] = {x0, y0};
    points[2] = {x1, y1};
    if (direction == 0) {
        points[1] = {x1, y0};
        points[3] = {x0, y1};
    } else {
        points[1] = {x0, y1};
        points[3] = {x1, y0};
    }
    return kdev_vector_write_polygon(vdev, points, 4, close, kx_path_type_none);
}

int kdev_vector_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                       vector_path_type type) {
    const vector_procs& vp = procs_of(vdev);
    int code = vp.beginpath(vdev, type);
    if (code < 0) return code;
    // Only a stroke needs the explicit close, for its fourth side and last join. A fill closes the
    // shape by itself.
    code = kdev_vector_write_rectangle(vdev, x0, y0, x1, y1, (type & kx_path_type_stroke) != 0, 0);
    if (code < 0) return code;
    return vp.endpath(vdev, type);
}

// For writers with no notion of flatness. The 0 makes the callers record the value as written, so
// this is not called again until the flatness changes.
int kdev_vector_setflat(kx_device_vector*, double) { return 0; }

// ---- Device procedures ---------------------------------------------------------------------

int kdev_vector_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_vector* vdev = vdev_of(dev);
    // White before anything was started on the page is the empty page.
    if (!vdev->page_marked && color == vdev->white_index) return 0;
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, color);
    int code;
    // Rectangle fills come without a clip path, so any clip left in the output by an earlier path
    // has to be lifted before the rectangle is written.
    if ((code = kdev_vector_update_clip_path(vdev, nullptr)) < 0 ||
        (code = kdev_vector_update_fill_color(vdev, nullptr, &dc)) < 0 ||
        (code = kdev_vector_update_log_op(vdev, 240)) < 0)
        return code;
    if (vdev->extent_device) {
        kx_device* bbox = vdev->extent_device;
        code = bbox->procs.fill_rectangle(bbox, x, y, w, h, color);
        if (code < 0) return code;
    }
    return procs_of(vdev).dorect(vdev, clamp_int2fixed(x), clamp_int2fixed(y),
                                 clamp_int2fixed(std::int64_t{x} + w),
                                 clamp_int2fixed(std::int64_t{y} + h), kx_path_type_fill);
}

// Tries to write the fill as a path: clip, then drawing state, then the extent device, then the
// path itself. The first step that fails stops the chain and the default procedure draws from the
// same arguments.
int kdev_vector_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                          const kx_fill_params* params, const kx_device_color* pdcolor,
                          const clip_path* pcpath) {
    kx_device_vector* vdev = vdev_of(dev);
    const vector_path_type type =
        (params->rule > 0 ? kx_path_type_fill | kx_path_type_even_odd : kx_path_type_fill) |
        vdev->fill_type_bits;
    int code;
    if ((code = kdev_vector_update_clip_path(vdev, pcpath)) < 0 ||
        (code = kdev_vector_prepare_fill(vdev, pis, params, pdcolor)) < 0 ||
        (vdev->extent_device &&
         (code = vdev->extent_device->procs.fill_path(vdev->extent_device, pis, ppath, params,
                                                      pdcolor, pcpath)) < 0) ||
        (code = procs_of(vdev).dopath(vdev, ppath, type, nullptr)) < 0)
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    return code;
}

// Works like the path fill, with one more reason to fall back: a CTM that distorts the pen.
// Scaling is settled before the state is prepared because the line width and dashes depend on it.
int kdev_vector_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                            const kx_stroke_params* params, const kx_device_color* pdcolor,
                            const clip_path* pcpath) {
    kx_device_vector* vdev = vdev_of(dev);
    double scale;
    kq_matrix mat;
    int code;
    if ((code = kdev_vector_update_clip_path(vdev, pcpath)) < 0 ||
        kdev_vector_stroke_scaling(vdev, pis, &scale, &mat) != 0 ||
        (code = kdev_vector_prepare_stroke(vdev, pis, params, pdcolor, scale)) < 0 ||
        (vdev->extent_device &&
         (code = vdev->extent_device->procs.stroke_path(vdev->extent_device, pis, ppath, params,
                                                        pdcolor, pcpath)) < 0) ||
        (code = procs_of(vdev).dopath(vdev, ppath, kx_path_type_stroke | vdev->stroke_type_bits,
                                      nullptr)) < 0)
        return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    return code;
}

namespace {

// The first steps of the trapezoid, parallelogram and triangle fills: the
// colour and operation (1 when they cannot be written: the default
// procedure draws instead), then no clipping (an error is returned).
int prepare_polygon_fill(kx_device_vector* vdev, const kx_device_color* pdcolor,
                         kq_logical_operation lop) {
    // The imager state is not available here, so the colour is written in plain form. A return of
    // 0 means that the caller may go on and write its polygon.
    if (kdev_vector_update_fill_color(vdev, nullptr, pdcolor) < 0 ||
        kdev_vector_update_log_op(vdev, lop) < 0)
        return 1;
    return kdev_vector_update_clip_path(vdev, nullptr);
}

// The closed polygon; 1 when the writer failed (the default draws instead).
int write_closed_polygon(kx_device_vector* vdev, const kq_fixed_point* points,
                         std::uint32_t count) {
    // An error is turned into 1 so that the callers below treat it like a colour that could not be
    // written, and draw with the default procedure.
    return kdev_vector_write_polygon(vdev, points, count, true, kx_path_type_fill) < 0 ? 1 : 0;
}

}  // namespace

// Cuts both edges at ybot and ytop and writes the four points as a polygon. A code of 1 stands for
// falling back to the default procedure, while a negative code from lifting the clip is returned
// to the caller.
int kdev_vector_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                               const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                               const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device_vector* vdev = vdev_of(dev);
    const fixed x0l = edge_x_at(left, ybot), x1l = edge_x_at(left, ytop);
    const fixed x0r = edge_x_at(right, ybot), x1r = edge_x_at(right, ytop);
    // The points run along the bottom from left to right and back along the top, so the outline
    // does not cross itself.
    kq_fixed_point points[4] = {{x0l, ybot}, {x0r, ybot}, {x1r, ytop}, {x1l, ytop}};
    // Only the written points are swapped. The extent device and the default procedure get the
    // original edges and apply swap_axes themselves.
    if (swap_axes)
        for (kq_fixed_point& p : points) std::swap(p.x, p.y);
    int code = prepare_polygon_fill(vdev, pdcolor, lop);
    kx_device* bbox = vdev->extent_device;
    if (code == 0 && bbox &&
        bbox->procs.fill_trapezoid(bbox, left, right, ybot, ytop, swap_axes, pdcolor, lop) < 0)
        code = 1;
    if (code == 0) code = write_closed_polygon(vdev, points, 4);
    if (code == 1)
        return kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor, lop);
    return code;
}

int kdev_vector_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                   fixed bx, fixed by, const kx_device_color* pdcolor,
                                   kq_logical_operation lop) {
    kx_device_vector* vdev = vdev_of(dev);
    const kq_fixed_point points[4] = {
        {px, py}, {px + ax, py + ay}, {px + ax + bx, py + ay + by}, {px + bx, py + by}};
    int code = prepare_polygon_fill(vdev, pdcolor, lop);
    kx_device* bbox = vdev->extent_device;
    if (code == 0 && bbox &&
        bbox->procs.fill_parallelogram(bbox, px, py, ax, ay, bx, by, pdcolor, lop) < 0)
        code = 1;
    if (code == 0) code = write_closed_polygon(vdev, points, 4);
    if (code == 1) return kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop);
    return code;
}

int kdev_vector_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                              fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device_vector* vdev = vdev_of(dev);
    // As with the parallelogram, a and b are offsets from p; together with p itself they give the
    // three corners.
    const kq_fixed_point points[3] = {{px, py}, {px + ax, py + ay}, {px + bx, py + by}};
    int code = prepare_polygon_fill(vdev, pdcolor, lop);
    kx_device* bbox = vdev->extent_device;
    if (code == 0 && bbox &&
        bbox->procs.fill_triangle(bbox, px, py, ax, ay, bx, by, pdcolor, lop) < 0)
        code = 1;
    if (code == 0) code = write_closed_polygon(vdev, points, 3);
    if (code == 1) return kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop);
    return code;
}

// ---- Images ---------------------------------------------------------------------------------

int kdev_vector_begin_image(kx_device_vector* vdev, const kq_imager_state* pis,
                            const kq_image1_t* pim, kq_image_format_t format,
                            const kq_int_rect* prect, const kx_device_color* pdcolor,
                            const clip_path* pcpath, kq_memory_t* memory,
                            const kx_image_procs_table* pprocs, kdev_vector_image_enum_t* pie) {
    int num_components, bits_per_component;
    // A mask has one bit per pixel and no colour space to ask, so its colour space is not touched.
    if (pim->ImageMask) {
        num_components = bits_per_component = 1;
    } else {
        num_components = kq_color_space_num_components(pim->ColorSpace);
        bits_per_component = pim->BitsPerComponent;
    }
    int code = kx_image_enum_common_init(pie, pim, pprocs, vdev, num_components, format);
    if (code < 0) return code;
    // These are the bits of one pixel within one plane: three components of 8 bits give 24 when
    // they share a plane and 8 when each has its own. plane_count is filled in by the common
    // initialisation above.
    pie->pixel_bits = bits_per_component * num_components / pie->plane_count;
    pie->fallback_enum = nullptr;
    pie->extent_enum = nullptr;
    const kq_logical_operation lop = pis->log_op;
    if ((code = kdev_vector_update_log_op(vdev, lop)) < 0 ||
        (code = kdev_vector_update_clip_path(vdev, pcpath)) < 0)
        return code;
    // The texture is used when the operation's result depends on it.
    const bool uses_texture = (((lop >> 4) ^ lop) & 0xf) != 0;
    if (pim->ImageMask || (pim->combine_with_color && uses_texture)) {
        code = kdev_vector_update_fill_color(vdev, pis, pdcolor);
        if (code < 0) return code;
    }
    if (vdev->extent_device) {
        // The extent device runs an image enumeration of its own beside the writer's. It is kept
        // in extent_enum, which kdev_vector_end_image closes.
        kx_device* bbox = vdev->extent_device;
        code = bbox->procs.begin_image(bbox, pis, pim, format, prect, pdcolor, pcpath, memory,
                                       &pie->extent_enum);
        if (code < 0) return code;
    }
    pie->memory = memory;
    // With a rectangle given, only that part of the image is delivered, so row counts and row
    // sizes follow it and not the full image.
    if (prect) {
        pie->width = prect->q.x - prect->p.x;
        pie->height = prect->q.y - prect->p.y;
    } else {
        pie->width = pim->Width;
        pie->height = pim->Height;
    }
    pie->row_bits = pie->width * pie->pixel_bits;
    pie->rows_done = 0;
    return 0;
}

// Finishes an image, padding rows that never arrived if pad is a colour. Returns 1 when rows were
// padded, 0 otherwise, or a negative code. The enumeration is released at the end and must not be
// used afterwards.
int kdev_vector_end_image(kx_device_vector* vdev, kdev_vector_image_enum_t* pie, int draw_last,
                          kx_color_index pad) {
    int code = 0;
    if (pie->fallback_enum) {
        code = kx_default_end_image(vdev, pie->fallback_enum, draw_last);
        // A positive result of the default procedure becomes 0, so that 1 keeps its meaning of
        // rows having been padded here.
        if (code > 0) code = 0;
    } else if (pie->rows_done < pie->height && pad != kx_no_color_index) {
        // Rounded up to whole bytes: 10 pixels of 1 bit need 2 bytes. Rows of no width still
        // allocate one byte below, so a null result can only mean lack of memory.
        const std::uint32_t bytes = (static_cast<std::uint32_t>(pie->row_bits) + 7) / 8;
        auto* row = static_cast<std::uint8_t*>(
            kq_alloc_bytes(pie->memory, bytes ? bytes : 1, "kdev_vector_end_image(fill)"));
        if (!row) return_error(kq_error_vmerror);
        // Every byte is set to the low 8 bits of pad, whatever the depth of a pixel.
        std::memset(row, static_cast<int>(pad & 0xff), bytes);
        // The missing rows are counted here, whatever the writer counts.
        const int missing = pie->height - pie->rows_done;
        const std::uint8_t* planes[1] = {row};
        for (int i = 0; i < missing && code >= 0; ++i) {
            // The row goes through the normal data entry, so the writer handles padding like real
            // data. With a height of 100 and 97 rows done, this runs three times unless a call
            // fails.
            const int c = kx_image_data(pie, planes, 0, bytes, 1);
            if (c < 0) code = c;
        }
        pie->rows_done = pie->height;
        kq_free_object(pie->memory, row, "kdev_vector_end_image(fill)");
        if (code >= 0) code = 1;
    }
    // The nested enumeration is ended even if padding failed, since nothing else would end it. An
    // error from it replaces the earlier code.
    if (vdev->extent_device && pie->extent_enum) {
        const int c = kx_image_end(pie->extent_enum, draw_last);
        pie->extent_enum = nullptr;
        if (c < 0) code = c;
    }
    kx_image_enum_common_t* info = pie;
    kx_image_free_enum(&info);
    return code;
}

}  // namespace corvane
