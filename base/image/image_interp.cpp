// The interpolating renderer: portrait images with Interpolate set are
// resampled through an image scaling filter instead of drawn as blocks of
// sample colour.  Each source row is turned into component values, pushed
// through the filter, and every device row the filter delivers becomes a
// row of colour indices handed to the device's copy_color (colours that are
// not pure are painted pixel by pixel between the copied spans).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/cmm_lcms.h"
#include "base/color/color_remap.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_runs.h"
#include "base/image/image_scale.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// Sets an image up for resampling and then turns its rows into device pixels.
// kq_image_class_0_interpolate makes the filter state, works out the visible output window and
// picks one of two render procedures; both go through render_interpolated and differ in the row
// renderer they hand it. A source row passes from prepare_row into the filter in scale_and_render,
// and each complete row that comes out goes to the row renderer and its row_writer. The steps
// share scaler, line, line_size, line_start and interp_origin in the enumerator, so the set-up
// must run before any row. A call with h of 0 drains the filter, and kx_image_scaler_free releases
// what was taken.
constexpr const char* scaler_cname = "image scale state";
constexpr const char* line_cname = "image scale src+dst line";

bool is_indexed(const kq_color_space* pcs) { return pcs->type->index == kq_color_space_index_Indexed; }

// The space the filter's values belong to: an Indexed space's base.
const kq_color_space* value_space(const kq_color_space* pcs) {
    return is_indexed(pcs) && pcs->base_space ? pcs->base_space : pcs;
}

// The filter delivers only the part of the output the clip box shows (its
// window); the device pixel of the window's first column is interp_origin.x,
// and line_start counts output rows from the output's first.

// The pieces of the line and the filter that every row needs.
struct interp_layout {
    int components;
    int in_bytes;            // 1 or 2
    std::uint32_t in_size;   // prepared-input bytes in front of the output area (0: the row itself)
    // Holds two things at once: the filter's 16-bit values lie at its end, and the packed device
    // pixels are written from its start.
    std::uint8_t* out_area;
    std::uint32_t out_area_size;
};

// Splits the line into its parts by undoing the line_size sum made in
// kq_image_class_0_interpolate, so both formulas must change together. With 3 components, a
// 40-column window and 304 prepared bytes, the line is 304 + 8 * 40 + 8 = 632 bytes, and taking
// 320 and 8 away gives 304 back. The line must already be allocated, since out_area points into
// it.
interp_layout layout_of(const kx_image_enum* penum) {
    const auto* st = static_cast<stream_state*>(penum->scaler);
    const kx_image_scale_params* p = kx_scale_params_of(const_cast<stream_state*>(st));
    interp_layout l{};
    l.components = p->components;
    l.in_bytes = p->in_bits / 8;
    // A column gets room for its 16-bit components or for a packed pixel of up to 64 bits,
    // whichever is larger. That lets a row be packed from the left while its values are still read
    // from the right end: packed column x ends before the values of column x + 1 begin.
    const std::uint32_t pixel_room = static_cast<std::uint32_t>(std::max(2 * p->components, 8));
    l.out_area_size = pixel_room * static_cast<std::uint32_t>(p->window_x1 - p->window_x0);
    l.in_size = penum->line_size - l.out_area_size - 8;
    l.out_area = penum->line + l.in_size;
    return l;
}

// The index counts 16-bit values, not bytes. Copying through memcpy allows any alignment of p and
// reads in the machine's own byte order, as put_u16 writes.
std::uint16_t u16_at(const std::uint8_t* p, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

void put_u16(std::uint8_t* p, std::size_t i, std::uint32_t v) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p + 2 * i, &w, 2);
}

// Clamps to 0..1 and truncates, so 0.5 becomes 127. The negated comparison also sends a NaN to 0,
// which keeps it away from the cast.
std::uint8_t unit_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(v * 255.0f);
}

// Takes a sample already widened to 8 bits. The lookup form uses its top four bits to pick one of
// 16 steps, so 0x7f reads step 7; the computed form scales by single steps of the 8-bit value.
float decode8(const kx_component_map& map, int v) {
    switch (map.decode_kind) {
        case kx_decode_lookup: return map.decode_steps[v >> 4];
        case kx_decode_compute: return v * map.decode_scale + map.decode_steps[0];
        default: return v * (1.0f / 255.0f);
    }
}

// Prepares the source row for the filter; the bytes to read.
const std::uint8_t* prepare_row(kx_image_enum* penum, const interp_layout& l, const std::uint8_t* buffer,
                                int data_x, std::uint32_t* size) {
    const kq_color_space* pcs = penum->color_space;
    const int spp = penum->samples_per_pixel;
    const int width = penum->rect.w;
    // A negative xx runs the image right to left on the page. Reading the source backwards gives
    // the filter its input in device order, which matches interp_origin.x being measured from the
    // left edge.
    const bool reverse = penum->matrix.xx < 0;
    const int nc = l.components;
    *size = static_cast<std::uint32_t>(width) * nc * l.in_bytes;
    std::uint8_t* out = penum->line;
    if (l.in_bytes == 1) {
        const std::uint8_t* row = buffer + data_x;
        if (is_indexed(pcs)) {
            const kx_component_map& map = penum->maps[0];
            // The larger end of the decoded index range: the start value when the scale is
            // negative, otherwise the value at sample 255. It serves only the default case below,
            // where hi = 15 turns sample 17 into index 1 and sample 255 into index 15.
            const float hi = map.decode_scale >= 0 ? map.decode_steps[0] + 255.0f * map.decode_scale
                                                   : map.decode_steps[0];
            for (int x = 0; x < width; ++x) {
                const int v = row[reverse ? width - 1 - x : x];
                float index;
                switch (map.decode_kind) {
                    case kx_decode_lookup: index = map.decode_steps[v >> 4]; break;
                    case kx_decode_compute: index = v * map.decode_scale + map.decode_steps[0]; break;
                    default: index = v * hi / 255.0f; break;
                }
                // The palette is applied before filtering, because a mean of two indices names an
                // unrelated entry while a mean of two base-space colours is a colour between them.
                kq_cspace_indexed_lookup_bytes(pcs, index, out + static_cast<std::size_t>(x) * nc);
            }
            return out;
        }
        // No copy is made here, so the filter reads the caller's buffer directly. The set-up
        // leaves in_size at 0 only for samples of at most 8 bits that are not indexed and not
        // reversed.
        if (l.in_size == 0) return row;   // device or CIE values, in order
        // For these spaces the bytes are copied undecoded; for the others each component goes
        // through its decode map and is clamped to a byte.
        const bool raw = penum->device_color || kq_color_space_is_CIE(pcs) || penum->icc_is_lab;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* px = row + static_cast<std::size_t>(reverse ? width - 1 - x : x) * spp;
            for (int c = 0; c < nc; ++c)
                out[static_cast<std::size_t>(x) * nc + c] = raw ? px[c] : unit_byte(decode8(penum->maps[c], px[c]));
        }
        return out;
    }
    // data_x counts samples, hence two bytes for each. The values written below are fractions in
    // which 32760 stands for 1.0, the in_max set for this input size.
    const std::uint8_t* row = buffer + 2 * static_cast<std::size_t>(data_x);
    for (int x = 0; x < width; ++x) {
        const std::size_t src = static_cast<std::size_t>(reverse ? width - 1 - x : x) * spp;
        if (is_indexed(pcs)) {
            const kx_component_map& map = penum->maps[0];
            frac fracs[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
            kq_cspace_indexed_lookup_frac(pcs, u16_at(row, src) * map.decode_scale + map.decode_steps[0], fracs);
            for (int c = 0; c < nc; ++c) put_u16(out, static_cast<std::size_t>(x) * nc + c, static_cast<std::uint16_t>(fracs[c]));
        } else {
            for (int c = 0; c < nc; ++c) {
                const kx_component_map& map = penum->maps[c];
                put_u16(out, static_cast<std::size_t>(x) * nc + c,
                        static_cast<std::uint16_t>(kx_unit_frac(u16_at(row, src + c) * map.decode_scale + map.decode_steps[0])));
            }
        }
    }
    return out;
}

// Packs a colour index at the device depth (most significant bits first).
void put_index(std::uint8_t* row, int x, int depth, kx_color_index index) {
    // Pixels narrower than a byte are merged into it, leaving the neighbours' bits alone. At depth
    // 2, pixel 5 starts at bit 10, so the shift is 4 and the mask 0x30 in byte 1.
    if (depth < 8) {
        const int bit = x * depth;
        const int shift = 8 - depth - (bit & 7);
        const auto mask = static_cast<std::uint8_t>(((1u << depth) - 1) << shift);
        std::uint8_t& b = row[bit >> 3];
        b = static_cast<std::uint8_t>((b & ~mask) | ((static_cast<unsigned>(index) << shift) & mask));
    } else if (depth == 12) {
        // Two pixels share three bytes. Pixel 3 starts in the low half of byte 4: index 0xabc puts
        // a there and bc in byte 5, while the high half of byte 4 keeps the end of pixel 2.
        std::uint8_t* p = row + (3 * x) / 2;
        const unsigned v = static_cast<unsigned>(index) & 0xfff;
        if ((x & 1) == 0) {
            p[0] = static_cast<std::uint8_t>(v >> 4);
            p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 15) << 4));
        } else {
            p[0] = static_cast<std::uint8_t>((p[0] & 0xf0) | (v >> 8));
            p[1] = static_cast<std::uint8_t>(v);
        }
    } else {
        const int bytes = depth / 8;
        std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
        // Filled from the last byte back, so the most significant byte comes first: 0x112233 at
        // depth 24 is stored as 11 22 33.
        for (int i = bytes - 1; i >= 0; --i) {
            p[i] = static_cast<std::uint8_t>(index);
            index >>= 8;
        }
    }
}

// A row of device colours: pure ones packed and copied in spans, others
// painted pixel by pixel.
struct row_writer {
    kx_image_enum* penum;
    kx_device* dev;
    std::uint8_t* packed;
    int y;
    int depth;
    // First window column not yet sent to the device; the columns from here up to the current one
    // are packed and waiting.
    int span_start = 0;
    int raster;

    // Sends columns span_start up to but not including end, as one copy a single row high. An
    // empty span sends nothing, which happens between two neighbouring colours that are not pure.
    // span_start is not moved here; that is the caller's part.
    int flush(int end) {
        if (end <= span_start) return 0;
        return dev->procs.copy_color(dev, packed, span_start, raster, kx_no_bitmap_id,
                                     penum->interp_origin.x + span_start, y, end - span_start, 1);
    }
    // A pure colour is only packed, and reaches the device with a later flush. Any other colour
    // first sends the waiting span, then paints its own pixel and starts a new span after it: with
    // columns 0 to 4 pure and 5 not, 0 to 4 are copied, 5 is filled and span_start becomes 6.
    int put(int x, const kx_device_color* pdc) {
        if (color_is_pure(pdc)) {
            put_index(packed, x, depth, pdc->colors.pure.color);
            return 0;
        }
        int code = flush(x);
        if (code < 0) return code;
        span_start = x + 1;
        return pdc->type->fill_rectangle(pdc, penum->interp_origin.x + x, y, 1, 1, dev,
                                         static_cast<kq_logical_operation>(penum->raster_op), nullptr);
    }
};

// Renders one delivered row of fractions through the colour space.
int render_row_fracs(kx_image_enum* penum, const interp_layout& l, const std::uint8_t* values, int y,
                     kx_device* dev) {
    const kq_color_space* pcs = penum->color_space;
    const kq_color_space* space = value_space(pcs);
    kq_imager_state* pis = image_state_of(penum);
    const int depth = dev->color_info.depth;
    // The output area reserves at least 8 bytes a column, so a deeper pixel could overrun values
    // not yet read.
    if (depth > 64) return kq_error_rangecheck;
    const kx_image_scale_params* p = kx_scale_params_of(static_cast<stream_state*>(penum->scaler));
    const int width = p->window_x1 - p->window_x0, nc = l.components;
    // The raster is rounded up to whole 64-bit units: 41 columns at depth 8 are 328 bits, which
    // take 6 units or 48 bytes.
    row_writer out{penum, dev, l.out_area, y, depth, 0, static_cast<int>(8 * ((static_cast<std::int64_t>(width) * depth + 63) / 64))};
    // True when a profile is attached or the space resolves to a different concrete space. The
    // values are then turned into floats and go through remap_color; otherwise they are already
    // fractions of a concrete space and skip that conversion.
    const bool through_space = pcs->icc_profile || space->icc_profile ||
                               (space->type->concrete_space && space->type->concrete_space(space, pis) != space);
    // An indexed image's map describes the index, which prepare_row has already replaced by
    // base-space components, so the map must not be applied to the filtered values.
    const bool plain = is_indexed(pcs) || penum->icc_is_lab;
    kx_device_color devc;
    color_set_null(&devc);
    for (int x = 0; x < width;) {
        const std::size_t at = static_cast<std::size_t>(x) * nc;
        int code;
        if (through_space) {
            kq_client_color cc{};
            for (int c = 0; c < nc && c < kq_client_color_max_components; ++c) {
                const int v = u16_at(values, at + c);
                const kx_component_map& map = penum->maps[c];
                float f;
                // Values run from 0 to 32760. For the lookup, adding v >> 12 stretches the top so
                // that it reaches the last step: 32760 + 7 = 32767, and shifted right by 11 that
                // is 15. The computed form goes back to the 0..255 scale first, because
                // decode_scale is counted in 8-bit steps.
                if (plain || map.decode_kind == kx_decode_none)
                    f = v / 32760.0f;
                else if (map.decode_kind == kx_decode_lookup)
                    f = map.decode_steps[((v + (v >> 12)) >> 11) & 15];
                else
                    f = map.decode_steps[0] + v / 32760.0f * 255.0f * map.decode_scale;
                cc.paint.values[c] = f;
            }
            code = space->type->remap_color(&cc, space, &devc, pis, dev, 1);
        } else {
            frac fr[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
            for (int c = 0; c < nc && c < KX_DEVICE_COLOR_MAX_COMPONENTS; ++c) fr[c] = static_cast<frac>(u16_at(values, at + c));
            code = space->type->remap_concrete_color(fr, space, &devc, pis, dev, 1);
        }
        if (code < 0) return code;
        code = out.put(x, &devc);
        if (code < 0) return code;
        int next = x + 1;
        // Equal neighbours take the same pure colour without a new conversion.
        if (color_is_pure(&devc) && (nc == 1 || nc == 3 || nc == 4)) {
            while (next < width && std::memcmp(values + 2 * at, values + 2 * static_cast<std::size_t>(next) * nc, 2 * nc) == 0) {
                put_index(l.out_area, next, depth, devc.colors.pure.color);
                ++next;
            }
        }
        x = next;
    }
    // The last pure span is still only in the buffer at this point and would be lost without this
    // call.
    return out.flush(width);
}

// Renders one delivered row of 16-bit values through the ICC link.
int render_row_icc(kx_image_enum* penum, const interp_layout& l, const std::uint8_t* values, int y,
                   kx_device* dev) {
    auto* link = static_cast<kqiccmanage_link*>(penum->icc_link);
    kq_imager_state* pis = image_state_of(penum);
    const int depth = dev->color_info.depth;
    if (depth > 64) return kq_error_rangecheck;
    const kx_image_scale_params* p = kx_scale_params_of(static_cast<stream_state*>(penum->scaler));
    const int width = p->window_x1 - p->window_x0;
    int n = l.components;
    std::uint8_t* converted = nullptr;
    // Unless the link is an identity, the whole row is converted into a separate buffer and n
    // changes from the image's component count to the device profile's. From then on all indexing
    // of values must use n.
    if (!link->is_identity) {
        n = dev->icc_profile->channels_in;
        converted = static_cast<std::uint8_t*>(kq_alloc_bytes(
            pis->memory, static_cast<std::uint32_t>(std::max(1, width * 2 * n)), "image_render_interpolate_icc"));
        if (!converted) return kq_error_vmerror;
        kqicc_bufferdesc in_desc, out_desc;
        kqicc_init_buffer(&in_desc, l.components, 2, 0, 0, 0, 0, width * l.components * 2, 1, width);
        kqicc_init_buffer(&out_desc, n, 2, 0, 0, 0, 0, width * n * 2, 1, width);
        const int code = kqcms_transform_color_buffer(link->cmm_link, &in_desc, &out_desc, values, converted);
        if (code < 0) {
            kq_free_object(pis->memory, converted, "image_render_interpolate_icc");
            return code;
        }
        values = converted;
    }
    row_writer out{penum, dev, l.out_area, y, depth, 0, static_cast<int>(8 * ((static_cast<std::int64_t>(width) * depth + 63) / 64))};
    kx_device_color devc;
    color_set_null(&devc);
    int code = 0;
    for (int x = 0; x < width && code >= 0;) {
        const std::size_t at = static_cast<std::size_t>(x) * n;
        kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        for (int c = 0; c < n && c < KX_DEVICE_COLOR_MAX_COMPONENTS; ++c) cv[c] = u16_at(values, at + c);
        if (penum->device_is_halftoned || penum->has_transfer) {
            cmap_transfer_halftone(cv, &devc, pis, dev, penum->has_transfer != 0, penum->device_is_halftoned != 0, 1);
        } else {
            const kx_color_index index = dev->procs.encode_color(dev, cv);
            // When the device cannot encode the values, devc keeps its former contents, so the
            // pixel repeats the last colour found in this row. The test below covers the pixels
            // before the first such colour.
            if (index != kx_no_color_index) color_set_pure(&devc, index);
        }
        if (!color_is_set(&devc)) {   // nothing encodable yet: the pixel stays unpainted
            code = out.flush(x);
            // Moving the span past this column keeps its unwritten packed pixel out of the next
            // copy.
            out.span_start = x + 1;
            ++x;
            continue;
        }
        code = out.put(x, &devc);
        int next = x + 1;
        if (code >= 0 && color_is_pure(&devc) && (n == 1 || n == 3 || n == 4)) {
            while (next < width && std::memcmp(values + 2 * at, values + 2 * static_cast<std::size_t>(next) * n, 2 * n) == 0) {
                put_index(l.out_area, next, depth, devc.colors.pure.color);
                ++next;
            }
        }
        x = next;
    }
    // Errors from the loop also arrive here, so the final copy is skipped but the converted row is
    // still freed.
    if (code >= 0) code = out.flush(width);
    if (converted) kq_free_object(pis->memory, converted, "image_render_interpolate_icc");
    return code;
}

using row_renderer = int (*)(kx_image_enum*, const interp_layout&, const std::uint8_t*, int, kx_device*);

// Feeds a prepared row (none for the flush) through the filter and renders
// every row it delivers.
int scale_and_render(kx_image_enum* penum, const std::uint8_t* input, std::uint32_t size, bool last,
                     kx_device* dev, row_renderer render) {
    const interp_layout l = layout_of(penum);
    auto* st = static_cast<stream_state*>(penum->scaler);
    const kx_image_scale_params* p = kx_scale_params_of(st);
    const int dy = penum->matrix.yy > 0 ? 1 : -1;
    // When rows run upward, the origin is the lower edge and the first row lies just above it:
    // origin 10 gives y0 = 9, and output row 2 lands on device row 7. The set-up computes its
    // window with the same formula, and the two must agree.
    const int y0 = penum->interp_origin.y - (dy < 0 ? 1 : 0);
    const std::uint32_t row_bytes = static_cast<std::uint32_t>(p->window_x1 - p->window_x0) * l.components * 2;
    std::uint8_t* window = l.out_area + l.out_area_size - row_bytes;
    // Both cursors point at the byte before the next one to handle, and their limits at the last
    // byte, hence the -1 on each end.
    stream_cursor_read r{input ? input - 1 : nullptr, input ? input + size - 1 : nullptr};
    stream_cursor_write w{window - 1, window + row_bytes - 1};
    for (;;) {
        const int status = st->filter_class->process(st, &r, &w, last);
        if (status < -1) return kq_error_ioerror;
        // Rendering waits for a full window row. The write cursor is local, so a partly filled row
        // is not carried over to the next call.
        if (w.ptr == w.limit) {
            const int code = render(penum, l, window, y0 + dy * penum->line_start, dev);
            if (code < 0) return code;
            // Kept in the enumerator, because one source row may yield several output rows or
            // none, and the next call has to carry on at the following device row.
            ++penum->line_start;
            w.ptr = window - 1;
        }
        if (status == -1 || (status == 0 && r.ptr == r.limit)) return 0;
    }
}

// Takes one source row per call and returns 1 once it is used; h of 0 marks the end of the data
// and lets the filter give out the rows it still holds.
int render_interpolated(kx_image_enum* penum, const std::uint8_t* buffer, int data_x, int h, kx_device* dev,
                        row_renderer render) {
    // No line size: the clip box shows none of the output, and the rows go
    // nowhere.
    if (penum->line_size == 0) return h == 0 ? 0 : 1;
    // Without a line no row has come, and the filter has nothing to give.
    if (h == 0) return penum->line ? scale_and_render(penum, nullptr, 0, true, dev, render) : 0;
    if (!penum->line) {
        penum->line = static_cast<std::uint8_t*>(kq_alloc_bytes(penum->memory, penum->line_size, line_cname));
        if (!penum->line) return kq_error_vmerror;
    }
    const interp_layout l = layout_of(penum);
    std::uint32_t size = 0;
    const std::uint8_t* input = prepare_row(penum, l, buffer, data_x, &size);
    const int code = scale_and_render(penum, input, size, false, dev, render);
    return code < 0 ? code : 1;
}

// The filter's own release must run before its state is freed. Clearing the pointers makes a
// second call harmless, and a line_size of 0 makes render_interpolated ignore rows that still
// come.
void drop_scaler(kx_image_enum* penum) {
    if (penum->scaler) {
        auto* st = static_cast<stream_state*>(penum->scaler);
        if (st->filter_class && st->filter_class->release) st->filter_class->release(st);
        kq_free_object(penum->memory, st, scaler_cname);
        penum->scaler = nullptr;
    }
    if (penum->line) kq_free_object(penum->memory, penum->line, line_cname);
    penum->line = nullptr;
    penum->line_size = 0;
}

}  // namespace

int image_render_interpolate(kx_image_enum* penum, const std::uint8_t* buffer, int data_x, std::uint32_t,
                             int h, kx_device* dev) {
    return render_interpolated(penum, buffer, data_x, h, dev, render_row_fracs);
}

int image_render_interpolate_icc(kx_image_enum* penum, const std::uint8_t* buffer, int data_x, std::uint32_t,
                                 int h, kx_device* dev) {
    if (!penum->icc_link)
        return kq_throw_imp("image_render_interpolate_icc", "base/kxiscale", 745, 1, -1, "%s",
                            "ICC Link not created duringkq_image_class_0_interpolate");
    return render_interpolated(penum, buffer, data_x, h, dev, render_row_icc);
}

void kx_image_scaler_free(kx_image_enum* penum) { drop_scaler(penum); }

// Returns the render procedure to use, or null to leave the image to another renderer. Each
// refusal clears interpolate, and a failed allocation or filter set-up counts as a refusal, not an
// error, so the image can still be drawn without smoothing.
kx_image_render_proc kq_image_class_0_interpolate(kx_image_enum* penum) {
    if (!penum->interpolate) return nullptr;
    auto give_up = [&]() -> kx_image_render_proc {
        penum->interpolate = 0;
        return nullptr;
    };
    // The filter works along device rows on plain colour components. It has no place for rotated
    // rows, stencil samples or an alpha channel, and blended samples could no longer be matched
    // against a colour key.
    if (penum->color_key_active || penum->orientation != kx_image_portrait || penum->is_mask || penum->alpha)
        return give_up();
    const kq_color_space* pcs = penum->color_space;
    const kq_imager_state* pis = penum->imager_state;
    kx_device* dev = penum->device;
    if (!pcs || !pis) return give_up();
    const kq_color_space* vspace = value_space(pcs);
    // 3, 4. ICC use and the output range.
    if (!dev->icc_profile && pis->icc_manager) kqicc_ensure_device_profile(pis->icc_manager, dev);
    kq_color_space* profile_space = const_cast<kq_color_space*>(vspace);
    const kqicc_profile* profile =
        pis->icc_manager ? kqicc_get_kqcs_profile(profile_space, pis->icc_manager) : nullptr;
    if (!profile && pcs->icc_profile) {
        profile_space = const_cast<kq_color_space*>(pcs);
        profile = pcs->icc_profile;
    }
    // The counts must match because the converted channels are passed to the device as its colour
    // components.
    bool use_icc = profile && dev->icc_profile && dev->icc_profile->channels_in == dev->color_info.num_components;
    int out_max;
    if (!kx_device_uses_std_cmap_procs(dev, pis)) {
        use_icc = false;
        out_max = 32760;
    } else {
        out_max = use_icc ? 65535 : 32760;
    }
    // 5. The device size of the patch.
    kq_point extent{};
    if (kq_distance_transform(penum->rect.w, penum->rect.h, &penum->matrix, &extent) < 0) return give_up();
    const double ow = std::ceil(std::fabs(extent.x));
    // Written as a negated test so that a NaN width is refused together with widths below one.
    if (!(ow >= 1.0) || ow > 1e6) return give_up();
    const int out_width = static_cast<int>(ow);
    const std::int64_t fh = penum->full_height_fixed;
    const int height = penum->height > 0 ? penum->height : 1;
    auto R = [](std::int64_t v) { return kx_image_round_origin(static_cast<fixed>(v)); };
    // Both edges are rounded from the full image height and then subtracted, so adjoining
    // rectangles meet without gaps. Three rows over 10 pixels have edges at 0, 3, 7 and 10, and
    // the middle row gets 4 pixels.
    const int top = R(fh * penum->rect.y / height);
    const int out_height = std::abs(R(fh * (penum->rect.y + penum->rect.h) / height) - top);
    if (out_height <= 0 || out_height > 1000000) return give_up();
    // 6, 7. Components and input.
    const int components = kq_color_space_num_components(vspace);
    if (components < 1 || components > KX_DEVICE_COLOR_MAX_COMPONENTS) return give_up();
    int in_bits, in_max;
    std::uint64_t in_size;
    const std::uint64_t row_values = static_cast<std::uint64_t>(components) * penum->rect.w;
    if (penum->bps > 8) {
        in_bits = 16;
        in_max = 32760;
        in_size = row_values * 2;
    } else {
        in_bits = 8;
        in_max = 255;
        if (is_indexed(pcs) || penum->matrix.xx < 0 || !(penum->device_color || kq_color_space_is_CIE(pcs)))
            in_size = row_values;
        else
            in_size = 0;
    }
    // Rounding up to 8 bytes, such as 300 to 304, keeps the output area behind the input aligned
    // for 16-bit values.
    in_size = (in_size + 7) & ~7ull;
    // 8. The filter.
    const kx_device_color_info& ci = dev->color_info;
    const bool few_levels = ci.num_components == 1 ? ci.max_gray <= 14 : ci.max_color <= 14;
    const stream_template* templat = &s_IScale_template;
    // With few device levels, smoothing is kept for enlargements of four times or more in either
    // direction, or for reduction in both. For a 100 by 100 rectangle, 40 by 40 takes the special
    // reduction, 150 by 150 gives up, and 400 by 100 uses the general filter.
    if (few_levels && out_width < 4 * penum->rect.w && out_height < 4 * penum->rect.h) {
        if (out_width < penum->rect.w && out_height < penum->rect.h && ci.polarity != kx_cinfo_polarity_unknown)
            templat = &s_ISpecialDownScale_template;
        else
            return give_up();
    }
    // The output window: the output pixels inside the clip box (and the
    // device's own box).  Output row k lands on device row y0 + dy k.
    kq_fixed_rect box = penum->outer_box;
    {
        kq_fixed_rect dbox{};
        dev->procs.get_clipping_box(dev, &dbox);
        box.p.x = std::max(box.p.x, dbox.p.x);
        box.p.y = std::max(box.p.y, dbox.p.y);
        box.q.x = std::min(box.q.x, dbox.q.x);
        box.q.y = std::min(box.q.y, dbox.q.y);
    }
    kx_fixed_stepper xs = penum->pixel_step.x;
    // In a mirrored image the first pixel lies at the right, so stepping across the whole
    // rectangle finds the left edge. xs is a copy, and the enumerator's own stepper stays where it
    // is.
    if (penum->matrix.xx < 0) kx_stepper_advance(&xs, static_cast<std::uint32_t>(penum->rect.w));
    const std::int64_t ox = (std::int64_t{xs.value} + 127) >> 8;
    const std::int64_t oy = std::int64_t{penum->origin_y} + top;
    const int dy = penum->matrix.yy > 0 ? 1 : -1;
    const std::int64_t y0 = oy - (dy < 0 ? 1 : 0);
    // Low edges round down and high edges up, so partly covered pixels count: a box from 10.5 to
    // 20.25 covers columns 10 to 20, with 21 as the exclusive end.
    const std::int64_t bx0 = box.p.x >> 8, bx1 = (std::int64_t{box.q.x} + 255) >> 8;
    const std::int64_t by0 = box.p.y >> 8, by1 = (std::int64_t{box.q.y} + 255) >> 8;
    const auto clamp_to = [](std::int64_t v, std::int64_t n) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, n)); };
    const int wx0 = clamp_to(bx0 - ox, out_width), wx1 = clamp_to(bx1 - ox, out_width);
    // For upward rows, output row k lands on y0 - k, so the ends of the box swap. With y0 = 19 and
    // device rows 5 to 11 visible, the window is 8 up to but not including 15.
    const int wy0 = clamp_to(dy > 0 ? by0 - y0 : y0 - by1 + 1, out_height);
    const int wy1 = clamp_to(dy > 0 ? by1 - y0 : y0 - by0 + 1, out_height);
    const bool shown = wx0 < wx1 && wy0 < wy1;
    // 9, 10. The line and the filter state.  The line (the prepared input
    // row, as wide as the image's rectangle, then the output area, as wide
    // as the window) is taken with the first row: the width is only a claim
    // until rows come.
    const std::uint64_t line_size =
        in_size + static_cast<std::uint64_t>(std::max(2 * components, 8)) * static_cast<std::uint32_t>(wx1 - wx0) + 8;
    if (line_size > 0x7fffffffu) return give_up();
    stream_state* st = s_alloc_state(penum->memory, templat->stype, scaler_cname);
    if (!st) return give_up();
    s_init_state(st, templat, penum->memory);
    if (templat->set_defaults) templat->set_defaults(st);
    kx_image_scale_params& sp = *kx_scale_params_of(st);
    sp.additive = ci.polarity == kx_cinfo_polarity_additive;
    sp.in_max = in_max;
    sp.in_bits = in_bits;
    sp.components = components;
    sp.full_height_out = static_cast<int>((std::llabs(fh) + 127) >> 8);
    sp.full_width_out = static_cast<int>((std::llabs(static_cast<std::int64_t>(penum->full_width_fixed)) + 127) >> 8);
    sp.full_height_in = penum->height;
    sp.full_width_in = penum->width;
    sp.top_margin = penum->rect.y;
    sp.in_height = penum->rect.h;
    sp.in_width = penum->rect.w;
    sp.out_height = out_height;
    sp.out_width = out_width;
    sp.out_max = out_max;
    sp.out_bits = 16;
    // Very small images round to nothing: an extent of 51 fixed units gives (51 + 127) >> 8 = 0,
    // which is raised to 1.
    if (sp.full_height_out <= 0) sp.full_height_out = 1;
    if (sp.full_width_out <= 0) sp.full_width_out = 1;
    if (shown) {
        sp.window_x0 = wx0;
        sp.window_x1 = wx1;
        sp.window_y0 = wy0;
        sp.window_y1 = wy1;
    }
    // The result is checked only after the state is stored in the enumerator, so that drop_scaler
    // can release whatever a failed init had taken.
    const int code = templat->init ? templat->init(st) : 0;
    penum->line = nullptr;
    // A window that shows nothing: no line, and rows are not filtered.
    penum->line_size = shown ? static_cast<std::uint32_t>(line_size) : 0;
    penum->scaler = st;
    if (code < 0) {
        drop_scaler(penum);
        return give_up();
    }
    // 11.
    penum->line_start = shown ? wy0 : 0;
    // The x origin moves to the window's first column, since row_writer counts columns from there.
    // The y origin stays at the full output's edge, because line_start already begins at wy0.
    penum->interp_origin.x = static_cast<int>(ox) + (shown ? wx0 : 0);
    penum->interp_origin.y = static_cast<int>(oy);
    if (!use_icc) return image_render_interpolate;
    kq_color_space* saved = penum->color_space;
    // The link is set up with the space that owns the profile, which for an indexed image can be
    // its base. The original must be restored, because prepare_row still needs the palette.
    penum->color_space = profile_space;
    const bool linked = image_color_link_setup(penum, false);
    penum->color_space = saved;
    if (!linked) return image_render_interpolate;
    // Tells render_row_icc to halftone when the device has fewer than 32 levels per component,
    // instead of encoding the values directly.
    penum->device_is_halftoned = (ci.num_components == 1 ? ci.max_gray : ci.max_color) < 31;
    return image_render_interpolate_icc;
}

}  // namespace corvane
