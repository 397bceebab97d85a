// Bit retrieval: the default get_bits and get_bits_rectangle, and the
// helpers that answer a request with pointers into stored rows or with
// converted copies of them.
#include "base/device/get_bits.h"

#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/bitmap_ops.h"

namespace corvane {

namespace {

// Reads nbits (at most 64) starting at bit `pos` of a row, most significant
// bit first.
std::uint64_t get_px(const std::uint8_t* row, std::uint64_t pos, int nbits) {
    // Each pass takes as many bits as remain in the current byte. For pos 6 and nbits 4, the first
    // pass takes the low two bits of byte 0 with shift 0, the second the top two bits of byte 1
    // with shift 6, and v joins them with the earlier bits highest.
    std::uint64_t v = 0;
    while (nbits > 0) {
        const int bit = static_cast<int>(pos & 7);
        const int take = nbits < 8 - bit ? nbits : 8 - bit;
        const unsigned byte = row[pos >> 3];
        v = (v << take) | ((byte >> (8 - bit - take)) & ((1u << take) - 1));
        pos += static_cast<std::uint64_t>(take);
        nbits -= take;
    }
    return v;
}

// Writes the low nbits of v at bit `pos`, leaving the other bits alone.
void put_px(std::uint8_t* row, std::uint64_t pos, int nbits, std::uint64_t v) {
    // The mirror of get_px, highest bits of v first. Writing binary 1011 at pos 6 puts 10 into the
    // low two bits of byte 0 and 11 into the top two of byte 1. The mask keeps neighbouring pixels
    // that share a byte, so pixels narrower than a byte can be written one by one.
    while (nbits > 0) {
        const int bit = static_cast<int>(pos & 7);
        const int take = nbits < 8 - bit ? nbits : 8 - bit;
        const unsigned part = static_cast<unsigned>(v >> (nbits - take)) & ((1u << take) - 1);
        const int shift = 8 - bit - take;
        const auto mask = static_cast<std::uint8_t>(((1u << take) - 1) << shift);
        std::uint8_t& b = row[pos >> 3];
        b = static_cast<std::uint8_t>((b & ~mask) | (part << shift));
        pos += static_cast<std::uint64_t>(take);
        nbits -= take;
    }
}

// Copies nbits from bit src_bit of src to bit dst_bit of dst.
void copy_bits(std::uint8_t* dst, std::uint64_t dst_bit, const std::uint8_t* src,
               std::uint64_t src_bit, std::uint64_t nbits) {
    // Works in pieces of at most 32 bits, so 70 bits go as 32, 32 and 6. The two bit positions
    // need not agree within a byte, because get_px and put_px each handle their own alignment. A
    // count of 0 writes nothing.
    while (nbits > 0) {
        const int n = nbits > 32 ? 32 : static_cast<int>(nbits);
        put_px(dst, dst_bit, n, get_px(src, src_bit, n));
        dst_bit += static_cast<std::uint64_t>(n);
        src_bit += static_cast<std::uint64_t>(n);
        nbits -= static_cast<std::uint64_t>(n);
    }
}

// Bits per component named by the largest depth option, 0 for none.
int largest_depth(std::uint64_t options) {
    // The table runs from deep to shallow, so the first hit is the largest. default_rectangle
    // sizes its row buffer with it and so has to allow for the deepest form that may come back.
    static const struct {
        std::uint64_t bit;
        int depth;
    } depths[] = {{GETBITS_DEPTH_16, 16}, {GETBITS_DEPTH_12, 12}, {GETBITS_DEPTH_8, 8},
                  {GETBITS_DEPTH_4, 4},   {GETBITS_DEPTH_2, 2},   {GETBITS_DEPTH_1, 1}};
    for (const auto& d : depths)
        if (options & d.bit) return d.depth;
    return 0;
}

// The smallest depth named, for a stored format (which names one).
int stored_depth(std::uint64_t options) {
    // The same table in the opposite order. The 0 for no depth bit matters to standard_to_native,
    // which refuses it before using the depth as a shift count and a divisor.
    static const struct {
        std::uint64_t bit;
        int depth;
    } depths[] = {{GETBITS_DEPTH_1, 1}, {GETBITS_DEPTH_2, 2},   {GETBITS_DEPTH_4, 4},
                  {GETBITS_DEPTH_8, 8}, {GETBITS_DEPTH_12, 12}, {GETBITS_DEPTH_16, 16}};
    for (const auto& d : depths)
        if (options & d.bit) return d.depth;
    return 0;
}

// Euclid's algorithm. For 24 and 64 the pairs run (64, 24), (24, 16), (16, 8), (8, 0), giving 8.
// kx_get_bits_return_pointer uses it to get a least common multiple.
int gcd(int a, int b) {
    while (b) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reported alignment, offset and raster bits for a copy.
std::uint64_t layout_options(bool align_std, int offset, std::uint32_t raster,
                             std::uint32_t standard) {
    // The answer describes the layout reached, not the option that led to it: a raster the caller
    // specified is still reported as standard when it equals the standard one.
    return (align_std ? GETBITS_ALIGN_STANDARD : GETBITS_ALIGN_ANY) |
           (offset ? GETBITS_OFFSET_SPECIFIED : GETBITS_OFFSET_0) |
           (raster == standard ? GETBITS_RASTER_STANDARD : GETBITS_RASTER_SPECIFIED);
}

// The destination raster: the specified one, or the standard one.  -15 in
// *code when a specified raster is too short for more than one row.
std::uint32_t dest_raster(const kx_get_bits_params* params, int offset, int w, int h, int depth,
                          bool align_std, int* code) {
    // The result must be used only after *code has been tested, since the raster is returned even
    // when it is refused.
    const std::uint32_t standard = kx_get_bits_standard_raster(offset, w, depth, align_std);
    *code = 0;
    if (!(params->options & GETBITS_RASTER_SPECIFIED)) return standard;
    // The minimum is rounded up to whole bytes only, even if the caller asked for standard
    // alignment, so a specified raster need not be a multiple of 8. With h of 1 it isn't tested,
    // as nothing here steps to a second row.
    const std::uint32_t minimum = kx_get_bits_standard_raster(offset, w, depth, false);
    if (h > 1 && params->raster < minimum) *code = kq_error_rangecheck;
    return params->raster;
}

}  // namespace

std::uint32_t kx_get_bits_standard_raster(int x0, int width, int depth, bool align_standard) {
    // The skipped pixels before x0 count as part of the row. For x0 3, width 10 and depth 4 there
    // are 13 * 4 = 52 bits, which is 8 bytes aligned to 64 bits or 7 bytes unaligned.
    const std::uint64_t bits = static_cast<std::uint64_t>(x0 + width) * static_cast<std::uint64_t>(depth);
    return static_cast<std::uint32_t>(align_standard ? (bits + 63) / 64 * 8 : (bits + 7) / 8);
}

// Also serves as a stopper: kx_default_get_bits installs it in the device while it runs, so a
// nested call ends here with an error instead of recursing.
int kx_no_get_bits(kx_device*, int, std::uint8_t*, std::uint8_t**) {
    return kq_error_unknownerror;
}

// The counterpart stopper, installed by kx_default_get_bits_rectangle for the length of its own
// call.
int kx_no_get_bits_rectangle(kx_device*, const kq_int_rect*, kx_get_bits_params*, kq_int_rect**) {
    return kq_error_unknownerror;
}

// ---- get_bits ---------------------------------------------------------------

int kx_default_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data) {
    // get_bits_rectangle may fall back on get_bits: answer -1 meanwhile.
    const dev_proc_get_bits save = dev->procs.get_bits;
    // The device itself is changed, so the old entry has to go back before returning. No return
    // may be added between here and the restore below.
    dev->procs.get_bits = kx_no_get_bits;
    kq_int_rect rect = {{0, y}, {dev->width, y + 1}};
    kx_get_bits_params params;
    // The request accepts exactly one layout, a whole chunky native row from offset 0 at the
    // standard raster. A pointer is accepted only when actual_data gives a place to report it;
    // otherwise the row has to land in data.
    kx_get_bits_params_clear(params, GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                                         GETBITS_RETURN_COPY | (actual_data ? GETBITS_RETURN_POINTER : 0) |
                                         GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD);
    params.data[0] = data;
    params.raster = kx_device_raster(dev, true);
    const int code = dev->procs.get_bits_rectangle
                         ? dev->procs.get_bits_rectangle(dev, &rect, &params, nullptr)
                         : kq_error_unknownerror;
    dev->procs.get_bits = save;
    // With actual_data the caller must read through it: it may be its own buffer or the device's
    // memory. It is set to null on failure, so an old pointer is not left behind.
    if (actual_data) *actual_data = code < 0 ? nullptr : params.data[0];
    return code;
}

// ---- get_bits_rectangle -----------------------------------------------------

namespace {

// Does the work while the device's get_bits_rectangle entry is blocked. One row of native pixels
// goes straight to get_bits; anything else is read row by row through `saved` and passed to
// kx_get_bits_copy. It may return from many places because the caller restores the entry.
int default_rectangle(kx_device* dev, dev_proc_get_bits_rectangle saved, const kq_int_rect* prect,
                      kx_get_bits_params* params, kq_int_rect** unread) {
    const int x0 = prect->p.x, y0 = prect->p.y, x1 = prect->q.x, y1 = prect->q.y;
    if (x0 < 0 || y0 < 0 || x1 > dev->width || y1 > dev->height || x0 > x1 || y0 > y1)
        return_error(kq_error_rangecheck);
    const int w = x1 - x0, h = y1 - y0;
    const int depth = dev->color_info.depth;
    const std::uint64_t options = params->options;
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(w) * depth + 7) / 8;
    const std::uint32_t padded = kx_device_raster(dev, true);
    // Tested after the range check, so an empty rectangle outside the device still fails. An empty
    // one inside succeeds with the request left untouched, so its options don't describe a
    // delivered format.
    if (h == 0 || w == 0) return 0;

    const std::uint64_t copy_native =
        GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY;
    // These conditions mean that a row as get_bits delivers it already suits the request. They
    // also end the recursion: the one-row requests made by the general path below meet them all,
    // so the default called for such a row goes to get_bits.
    const bool fast =
        h == 1 && (options & copy_native) == copy_native && (options & GETBITS_ALIGN_ALL) &&
        ((options & (GETBITS_OFFSET_0 | GETBITS_OFFSET_ANY)) ||
         ((options & GETBITS_OFFSET_SPECIFIED) && params->x_offset == 0)) &&
        ((options & (GETBITS_RASTER_STANDARD | GETBITS_RASTER_ANY)) ||
         ((options & GETBITS_RASTER_SPECIFIED) && params->raster >= row_bytes)) &&
        unread == nullptr;

    if (fast) {
        std::uint8_t* caller = params->data[0];
        // get_bits delivers whole rows, so the caller's buffer, which need only hold w pixels, can
        // be written directly only when the rectangle spans the device. Otherwise the row goes to
        // a temporary buffer first.
        const bool whole_row = x0 == 0 && w == dev->width;
        std::uint8_t* buf = nullptr;
        std::uint8_t* row = caller;
        if (!whole_row) {
            buf = static_cast<std::uint8_t*>(
                kq_alloc_bytes(dev->memory, padded, "kx_default_get_bits_rectangle"));
            if (!buf) return_error(kq_error_vmerror);
            row = buf;
        }
        const bool pointer_ok = (options & GETBITS_RETURN_POINTER) != 0;
        // Starts out equal to row, so a get_bits that leaves it alone is read as having filled the
        // buffer it was given.
        std::uint8_t* ptr = row;
        const int code = dev->procs.get_bits(dev, y0, row, pointer_ok ? &ptr : nullptr);
        if (code >= 0) {
            const std::uint8_t* from = pointer_ok ? ptr : row;
            // A partial row is copied out in three cases: it starts right of 0, while the answer
            // promises offset 0; the data is in buf, which is freed below; or the caller did not
            // accept a pointer. What remains is a row starting at 0 that lies elsewhere, whose
            // pointer can be handed on as it is.
            if (buf && (x0 > 0 || ptr == row || !pointer_ok)) {
                copy_bits(caller, 0, from, static_cast<std::uint64_t>(x0) * depth,
                          static_cast<std::uint64_t>(w) * depth);
                params->data[0] = caller;
            } else {
                params->data[0] = const_cast<std::uint8_t*>(from);
            }
            // Comparing with the caller's buffer tells the two outcomes apart, since a whole row
            // may come back either way.
            params->options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                              GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD |
                              (params->data[0] == caller ? GETBITS_RETURN_COPY
                                                         : GETBITS_RETURN_POINTER);
        }
        if (buf) kq_free_object(dev->memory, buf, "kx_default_get_bits_rectangle");
        return code < 0 ? code : 0;
    }

    // General path: each row in any native form, then copied or converted.
    int bits = depth;
    if (options & GETBITS_COLORS_STANDARD_ALL) {
        // The device may answer in any standard form the request names, so the buffer must fit the
        // widest. RGB with alpha at 8 bits needs (1 + 3) * 8 = 32 bits a pixel, even on a 1-bit
        // device.
        const int alpha = options & (GETBITS_ALPHA_FIRST | GETBITS_ALPHA_LAST) ? 1 : 0;
        const int ncomp = options & GETBITS_COLORS_CMYK ? 4 : options & GETBITS_COLORS_RGB ? 3 : 1;
        const int needed = (alpha + ncomp) * largest_depth(options);
        if (needed > bits) bits = needed;
    }
    std::uint64_t buf_size = (static_cast<std::uint64_t>(bits) * dev->width + 7) / 8;
    if (buf_size < padded) buf_size = padded;  // a whole row is read into it
    // The allocator is given a 32-bit size. Without this test the cast below would cut a larger
    // size down and the buffer would be too short.
    if (buf_size > 0xffffffffu) return_error(kq_error_limitcheck);
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(
        dev->memory, static_cast<std::uint32_t>(buf_size), "kx_default_get_bits_rectangle"));
    if (!buf) return_error(kq_error_vmerror);

    std::uint8_t* saved_data[KX_GET_BITS_MAX_PLANES];
    std::memcpy(saved_data, params->data, sizeof saved_data);
    int code = 0;
    std::uint64_t reported = 0;
    std::uint32_t raster = 0;
    std::uint64_t advance = 0;
    for (int y = y0; y < y1; ++y) {
        kx_get_bits_params row;
        // The row request is wider than the caller's: native is always acceptable, as are pointers
        // and any offset. The source can then answer in its cheapest way, and the copy below
        // brings the result into the caller's form.
        kx_get_bits_params_clear(row, GETBITS_COLORS_NATIVE |
                                          (options & (GETBITS_COLORS_STANDARD_ALL | GETBITS_DEPTH_ALL)) |
                                          GETBITS_ALPHA_ALL | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                                          GETBITS_RETURN_POINTER | GETBITS_ALIGN_ALL | GETBITS_OFFSET_0 |
                                          GETBITS_OFFSET_ANY | GETBITS_RASTER_STANDARD | GETBITS_RASTER_ANY);
        row.data[0] = buf;
        const kq_int_rect one = {{x0, y}, {x1, y + 1}};
        code = saved(dev, &one, &row, nullptr);
        if (code < 0) break;
        // With a pointer answer the row may start some pixels into the data, so the copy has to
        // begin at the reported offset.
        const int src_x = row.options & GETBITS_OFFSET_0 ? 0 : row.x_offset;
        // Each row starts from the caller's full request. kx_get_bits_copy overwrites options with
        // the format it delivered, and reusing that block would narrow what the next row may
        // choose.
        kx_get_bits_params out = *params;
        // Planes that are null stay null, because a null entry marks a plane that isn't wanted and
        // must not turn into a real address after the first row.
        for (int i = 0; i < KX_GET_BITS_MAX_PLANES; ++i)
            if (saved_data[i]) out.data[i] = saved_data[i] + advance;
        code = kx_get_bits_copy(dev, src_x, w, 1, &out, &row, row.data[0], padded);
        if (code < 0) break;
        // Every row lands at the raster the copy chose.
        reported = out.options;
        raster = out.raster;
        // With a raster of 8 the rows land at byte 0, 8, 16 and so on from the caller's pointers.
        advance += raster;
    }
    kq_free_object(dev->memory, buf, "kx_default_get_bits_rectangle");
    std::memcpy(params->data, saved_data, sizeof saved_data);
    // On failure the caller's options and raster stay as they were, though rows copied before the
    // error remain in its buffers.
    if (code < 0) return code;
    params->options = reported;
    params->raster = raster;
    return 0;
}

}  // namespace

int kx_default_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread) {
    // Blocking the entry stops a get_bits that is itself built on get_bits_rectangle from coming
    // back here forever. The real entry travels on as `saved`, so the general path can still call
    // it for single rows, and it is put back here whatever the outcome. A device without an entry
    // gets this default in its place.
    const dev_proc_get_bits_rectangle saved = dev->procs.get_bits_rectangle;
    dev->procs.get_bits_rectangle = kx_no_get_bits_rectangle;
    const int code = default_rectangle(dev, saved ? saved : kx_default_get_bits_rectangle, prect,
                                       params, unread);
    dev->procs.get_bits_rectangle = saved;
    return code;
}

// ---- Matching formats ---------------------------------------------------------

bool requested_includes_stored(const kx_device* dev, const kx_get_bits_params* requested,
                               const kx_get_bits_params* stored) {
    // Only bits set on both sides count. Native colours need no further match, while standard
    // colours must also agree on an alpha form and a depth, since those decide the size and order
    // of the components.
    const std::uint64_t both = requested->options & stored->options;
    if (!(both & GETBITS_PACKING_ALL)) return false;
    if (!(stored->options & GETBITS_SELECT_PLANES))
        return (both & GETBITS_COLORS_NATIVE) ||
               ((both & GETBITS_COLORS_STANDARD_ALL) && (both & GETBITS_ALPHA_ALL) &&
                (both & GETBITS_DEPTH_ALL));
    // The stored data may lack some planes, so the caller must have chosen planes too, and in
    // native form; a request for the full set could not be met.
    if (!(requested->options & GETBITS_SELECT_PLANES) || !(both & GETBITS_COLORS_NATIVE))
        return false;
    int n = both & GETBITS_PACKING_BIT_PLANAR ? dev->color_info.depth
                                              : dev->color_info.num_components;
    if (n > KX_GET_BITS_MAX_PLANES) n = KX_GET_BITS_MAX_PLANES;
    // A plane that is stored but not wanted does no harm; one that is wanted but not stored rules
    // the format out.
    for (int i = 0; i < n; ++i)
        if (requested->data[i] && !stored->data[i]) return false;
    return true;
}

// ---- Pointers -------------------------------------------------------------------

int kx_get_bits_return_pointer(kx_device* dev, int x, int h, kx_get_bits_params* params,
                               const kx_get_bits_params* stored, std::uint8_t* stored_base) {
    // Nothing is written to params until every test has passed, so after a -1 the caller can hand
    // the same request to kx_get_bits_copy.
    const std::uint64_t options = params->options;
    if (!(options & GETBITS_RETURN_POINTER) || !requested_includes_stored(dev, params, stored))
        return -1;
    const std::uint64_t stored_options = stored->options;
    const int depth = dev->color_info.depth;
    const int ncomp = dev->color_info.num_components;
    // The raster is that of the stored rows. For a width of 100, planes of 8 bits take 104 bytes a
    // row and single-bit planes 16, both rounded up to 8 bytes.
    std::uint32_t raster;
    if (stored_options & GETBITS_PACKING_PLANAR)
        raster = kx_get_bits_standard_raster(0, dev->width, depth / ncomp, true);
    else if (stored_options & GETBITS_PACKING_BIT_PLANAR)
        raster = kx_get_bits_standard_raster(0, dev->width, 1, true);
    else
        raster = kx_device_raster(dev, true);
    // Stored rows can't be respaced without copying, so with several rows a specified raster must
    // equal the stored one exactly. With one row the raster is never stepped over and doesn't
    // matter.
    if (!(options & (GETBITS_RASTER_STANDARD | GETBITS_RASTER_ANY)) && h > 1 &&
        (!(options & GETBITS_RASTER_SPECIFIED) || params->raster != raster))
        return -1;

    std::uint8_t* base = stored_base;
    int x_offset = x;
    // When any offset will do, the base stays put and x itself is reported as the offset.
    // Otherwise the base is moved so that pixel x appears at the offset wanted.
    if (!(options & GETBITS_OFFSET_ANY)) {
        const int wanted = options & GETBITS_OFFSET_0 ? 0 : params->x_offset;
        if (!(options & (GETBITS_OFFSET_0 | GETBITS_OFFSET_SPECIFIED)) || wanted < 0) return -1;
        x_offset = wanted;
        if (x != wanted) {
            // Move the start into the pointer, in whole alignment units.
            const int align_mod = options & GETBITS_ALIGN_ANY ? 8 : 64;
            // For depth 24, x 8 and wanted offset 0 this gives 192 bits, a multiple of 64, so the
            // base moves 24 bytes. With x 1 it gives 24 bits: refused for standard alignment, but
            // a move of 3 bytes when any alignment will do.
            const std::int64_t bit_offset = static_cast<std::int64_t>(x - wanted) * depth;
            if (bit_offset % align_mod != 0) return -1;
            // The least common multiple of depth and alignment, so that a move covers whole pixels
            // and whole alignment units. As bit_offset is a multiple of both by now, it divides
            // evenly and the offset comes out as the wanted one.
            const std::int64_t step = static_cast<std::int64_t>(depth) / gcd(depth, align_mod) *
                                      align_mod;
            // Floor division: the start may lie left of the wanted offset.
            std::int64_t units = bit_offset / step;
            if (bit_offset % step != 0 && bit_offset < 0) --units;
            const std::int64_t bytes_bits = units * step;
            base += bytes_bits / 8;
            x_offset = wanted + static_cast<int>((bit_offset - bytes_bits) / depth);
        }
    }
    // Colour form, packing, alpha and depth come from the stored data; the bits for return,
    // alignment, offset and raster are cleared first so that only the choice made here remains.
    params->options =
        (stored_options & ~(GETBITS_RETURN_ALL | GETBITS_ALIGN_ALL | GETBITS_OFFSET_ALL |
                            GETBITS_RASTER_ALL)) |
        GETBITS_RETURN_POINTER | GETBITS_ALIGN_STANDARD | GETBITS_RASTER_STANDARD |
        (x_offset ? GETBITS_OFFSET_SPECIFIED : GETBITS_OFFSET_0);
    params->x_offset = x_offset;
    params->raster = raster;
    if (stored_options & GETBITS_PACKING_CHUNKY) {
        params->data[0] = base;
    } else {
        int n = stored_options & GETBITS_PACKING_BIT_PLANAR ? depth : ncomp;
        if (n > KX_GET_BITS_MAX_PLANES) n = KX_GET_BITS_MAX_PLANES;
        // Planes lie one after another, each the full device height, so the same row of the next
        // plane is plane_size further on. With raster 104 and height 50, plane 2 starts 10400
        // bytes after plane 0.
        const std::uint64_t plane_size = static_cast<std::uint64_t>(raster) * dev->height;
        for (int i = 0; i < n; ++i) {
            const bool present = !(stored_options & GETBITS_SELECT_PLANES) || stored->data[i];
            params->data[i] = present ? base + static_cast<std::uint64_t>(i) * plane_size : nullptr;
        }
    }
    return 0;
}

// ---- Copies and conversions --------------------------------------------------------

namespace {

// What kx_get_bits_copy has already checked and worked out, passed to the two converters. x counts
// pixels into the source rows and offset pixels into the destination rows; params is both the
// request and the place for the answer. The job owns none of its pointers.
struct copy_job {
    kx_device* dev;
    int x, w, h;
    kx_get_bits_params* params;
    std::uint64_t stored_options;
    const std::uint8_t* src;
    std::uint32_t src_raster;
    int offset;
    bool align_std;
};

// Standard colours stored (gray, RGB or CMYK, with optional alpha) to
// device colour indices.
int standard_to_native(const copy_job& j) {
    kx_device* dev = j.dev;
    const std::uint64_t so = j.stored_options;
    const int ncomp = so & GETBITS_COLORS_GRAY ? 1 : so & GETBITS_COLORS_RGB ? 3
                                                   : so & GETBITS_COLORS_CMYK ? 4 : 0;
    if (ncomp == 0) return_error(kq_error_rangecheck);
    const int bpc = stored_depth(so);
    if (bpc == 0) return_error(kq_error_rangecheck);
    const bool alpha_first = (so & GETBITS_ALPHA_FIRST) != 0;
    const bool alpha_last = !alpha_first && (so & GETBITS_ALPHA_LAST);
    const bool has_alpha = alpha_first || alpha_last;
    // Alpha is handled through map_rgb_alpha_color, which takes three colour values, so CMYK with
    // alpha has no route.
    if (has_alpha && ncomp == 4) return_error(kq_error_rangecheck);
    if (!dev->procs.get_color_mapping_procs || !dev->procs.encode_color ||
        (has_alpha && !dev->procs.map_rgb_alpha_color))
        return_error(kq_error_rangecheck);
    const int depth = dev->color_info.depth;
    int code;
    const std::uint32_t raster = dest_raster(j.params, j.offset, j.w, j.h, depth, j.align_std, &code);
    if (code < 0) return code;
    // Samples are scaled by the largest value of their depth, so full stays full: at 4 bits a
    // stored alpha of 8 becomes 8 * 65535 / 15 = 34952, and 15 becomes 65535.
    const std::uint32_t maxv = (1u << bpc) - 1;
    const int pixel_bits = (ncomp + (has_alpha ? 1 : 0)) * bpc;
    const kx_cm_color_map_procs* cm = dev->procs.get_color_mapping_procs(dev);
    for (int yy = 0; yy < j.h; ++yy) {
        const std::uint8_t* srow = j.src + static_cast<std::uint64_t>(yy) * j.src_raster;
        std::uint8_t* drow = j.params->data[0] + static_cast<std::uint64_t>(yy) * raster;
        for (int i = 0; i < j.w; ++i) {
            std::uint64_t pos = static_cast<std::uint64_t>(j.x + i) * pixel_bits;
            std::uint32_t alpha = 65535;
            const auto read = [&]() {
                const auto v = static_cast<std::uint32_t>(get_px(srow, pos, bpc));
                pos += static_cast<std::uint64_t>(bpc);
                return v;
            };
            // read() moves pos along, so the order of these reads is the order of the components
            // in the row: leading alpha, colours, then trailing alpha.
            if (alpha_first) alpha = read() * 65535u / maxv;
            frac f[4];
            for (int c = 0; c < ncomp; ++c) f[c] = static_cast<frac>(read() * frac_1 / maxv);
            if (alpha_last) alpha = read() * 65535u / maxv;
            const auto to_cv = [](frac v) {
                return static_cast<kx_color_value>(v * 2 + v / 2048);
            };
            kx_color_index index;
            // With alpha the device maps the colour in one call, gray being repeated as r, g and
            // b. Without it the colour goes through the device's own mapping procedures into its
            // components, and encode_color packs those into an index.
            if (has_alpha) {
                const kx_color_value r = to_cv(f[0]);
                const kx_color_value g = ncomp == 3 ? to_cv(f[1]) : r;
                const kx_color_value b = ncomp == 3 ? to_cv(f[2]) : r;
                index = dev->procs.map_rgb_alpha_color(dev, r, g, b,
                                                       static_cast<kx_color_value>(alpha));
            } else {
                frac out[KX_DEVICE_COLOR_MAX_COMPONENTS];
                if (ncomp == 1)
                    cm->map_gray(dev, f[0], out);
                else if (ncomp == 3)
                    cm->map_rgb(dev, nullptr, f[0], f[1], f[2], out);
                else
                    cm->map_cmyk(dev, f[0], f[1], f[2], f[3], out);
                kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS];
                for (int c = 0; c < dev->color_info.num_components; ++c) cv[c] = to_cv(out[c]);
                index = dev->procs.encode_color(dev, cv);
            }
            put_px(drow, static_cast<std::uint64_t>(j.offset + i) * depth, depth, index);
        }
    }
    const std::uint64_t po = j.params->options;
    j.params->options = (po & GETBITS_COLORS_NATIVE) | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                        GETBITS_RETURN_COPY |
                        layout_options(j.align_std, j.offset, raster,
                                       kx_get_bits_standard_raster(j.offset, j.w, depth, j.align_std));
    j.params->raster = raster;
    j.params->x_offset = j.offset;
    return 0;
}

// Device colour indices to standard colours at 8 bits per component.
int native_to_standard(const copy_job& j) {
    kx_device* dev = j.dev;
    const std::uint64_t po = j.params->options;
    // This is the only depth produced; a request that doesn't accept it fails before anything is
    // written.
    if (!(po & GETBITS_DEPTH_8)) return_error(kq_error_rangecheck);
    // A request may name several models, and exactly one is delivered: RGB first, then CMYK, then
    // gray. Likewise no alpha wins over leading alpha, and leading over trailing.
    const std::uint64_t model = po & GETBITS_COLORS_RGB    ? GETBITS_COLORS_RGB
                                : po & GETBITS_COLORS_CMYK ? GETBITS_COLORS_CMYK
                                                           : GETBITS_COLORS_GRAY;
    const int ncomp = model == GETBITS_COLORS_RGB ? 3 : model == GETBITS_COLORS_CMYK ? 4 : 1;
    std::uint64_t alpha = GETBITS_ALPHA_NONE;
    if (!(po & GETBITS_ALPHA_NONE)) {
        if (po & GETBITS_ALPHA_FIRST)
            alpha = GETBITS_ALPHA_FIRST;
        else if (po & GETBITS_ALPHA_LAST)
            alpha = GETBITS_ALPHA_LAST;
    }
    const int nout = ncomp + (alpha != GETBITS_ALPHA_NONE ? 1 : 0);
    const int depth = dev->color_info.depth;
    int code;
    const std::uint32_t raster =
        dest_raster(j.params, j.offset, j.w, j.h, nout * 8, j.align_std, &code);
    if (code < 0) return code;
    dev_proc_map_color_rgb_alpha to_rgba = dev->procs.map_color_rgb_alpha;
    // The default is only put in place when map_color_rgb is there; a device with neither can't
    // have its indices read as colours.
    if (!to_rgba) {
        if (!dev->procs.map_color_rgb) return_error(kq_error_rangecheck);
        to_rgba = kx_default_map_color_rgb_alpha;
    }
    // A 1-bit CMYK device read as RGB: each pixel's bits give the answer.
    const bool cmyk_direct = dev->procs.map_cmyk_color == cmyk_1bit_map_cmyk_color &&
                             depth == 4 && model == GETBITS_COLORS_RGB &&
                             alpha == GETBITS_ALPHA_NONE;
    // Output bytes of the small indices, remembered during the call.
    std::uint8_t cache[16][5];
    bool cached[16] = {};
    for (int yy = 0; yy < j.h; ++yy) {
        const std::uint8_t* srow = j.src + static_cast<std::uint64_t>(yy) * j.src_raster;
        std::uint8_t* drow = j.params->data[0] + static_cast<std::uint64_t>(yy) * raster +
                             static_cast<std::uint64_t>(j.offset) * nout;
        for (int i = 0; i < j.w; ++i, drow += nout) {
            const kx_color_index index =
                get_px(srow, static_cast<std::uint64_t>(j.x + i) * depth, depth);
            if (cmyk_direct) {
                // The lowest bit makes the pixel black whatever the others say. Otherwise each
                // higher bit clears one output: index 8 gives 0, 255, 255 and index 6 gives 255,
                // 0, 0.
                if (index & 1) {
                    drow[0] = drow[1] = drow[2] = 0;
                } else {
                    drow[0] = index & 8 ? 0 : 255;
                    drow[1] = index & 4 ? 0 : 255;
                    drow[2] = index & 2 ? 0 : 255;
                }
                continue;
            }
            if (index < 16 && cached[index]) {
                std::memcpy(drow, cache[index], static_cast<std::size_t>(nout));
                continue;
            }
            kx_color_value rgba[4] = {0, 0, 0, kx_max_color_value};
            code = to_rgba(dev, index, rgba);
            // Stops at once with options, raster and offset of the request unchanged; pixels
            // already converted stay in the buffer.
            if (code < 0) return code;
            std::uint8_t* p = drow;
            if (alpha == GETBITS_ALPHA_FIRST) *p++ = static_cast<std::uint8_t>(rgba[3] >> 8);
            const std::uint32_t r = rgba[0], g = rgba[1], b = rgba[2];
            // The weights add up to 100 and the division by 25600 also drops the low 8 bits, so
            // full white gives (6553500 + 50) / 25600 = 255 and can't overflow the byte.
            if (model == GETBITS_COLORS_GRAY) {
                *p++ = static_cast<std::uint8_t>((30 * r + 59 * g + 11 * b + 50) / 25600);
            } else if (model == GETBITS_COLORS_RGB) {
                *p++ = static_cast<std::uint8_t>(r >> 8);
                *p++ = static_cast<std::uint8_t>(g >> 8);
                *p++ = static_cast<std::uint8_t>(b >> 8);
            } else {
                // The largest of r, g and b sets the black part, and the other parts are measured
                // from it. For 65535, 32768, 0 the result is 0, 127, 255 with black 0.
                const std::uint32_t white = r > g ? (r > b ? r : b) : (g > b ? g : b);
                *p++ = static_cast<std::uint8_t>((white - r) >> 8);
                *p++ = static_cast<std::uint8_t>((white - g) >> 8);
                *p++ = static_cast<std::uint8_t>((white - b) >> 8);
                *p++ = static_cast<std::uint8_t>((65535 - white) >> 8);
            }
            if (alpha == GETBITS_ALPHA_LAST) *p++ = static_cast<std::uint8_t>(rgba[3] >> 8);
            if (index < 16) {
                std::memcpy(cache[index], drow, static_cast<std::size_t>(nout));
                cached[index] = true;
            }
        }
    }
    j.params->options = model | alpha | GETBITS_DEPTH_8 | GETBITS_PACKING_CHUNKY |
                        GETBITS_RETURN_COPY |
                        layout_options(j.align_std, j.offset, raster,
                                       kx_get_bits_standard_raster(j.offset, j.w, nout * 8,
                                                                   j.align_std));
    j.params->raster = raster;
    j.params->x_offset = j.offset;
    return 0;
}

}  // namespace

int kx_get_bits_copy(kx_device* dev, int x, int w, int h, kx_get_bits_params* params,
                     const kx_get_bits_params* stored, const std::uint8_t* src_base,
                     std::uint32_t dev_raster) {
    const std::uint64_t options = params->options;
    // Offset and raster must be 0, standard or specified: a request that only says "any" isn't
    // settled here, so callers of this function have to name one.
    if (!(options & GETBITS_RETURN_COPY) ||
        !(options & (GETBITS_OFFSET_0 | GETBITS_OFFSET_SPECIFIED)) ||
        !(options & (GETBITS_RASTER_STANDARD | GETBITS_RASTER_SPECIFIED)))
        return_error(kq_error_rangecheck);
    const int offset = options & GETBITS_OFFSET_0 ? 0 : params->x_offset;
    if (offset < 0 || x < 0 || w < 0 || h < 0) return_error(kq_error_rangecheck);
    const bool align_std = (options & GETBITS_ALIGN_STANDARD) != 0;
    const std::uint64_t so = stored->options;
    const int depth = dev->color_info.depth;
    const int ncomp = dev->color_info.num_components;
    const copy_job job{dev, x, w, h, params, so, src_base, dev_raster, offset, align_std};
    int code;

    // Planar output is tried only when chunky isn't acceptable, so a request naming both gets
    // chunky.
    if (!(options & GETBITS_PACKING_CHUNKY)) {
        // One plane of chunky native data.
        if (!(options & GETBITS_PACKING_PLANAR) || !(options & GETBITS_SELECT_PLANES) ||
            !align_std || !(options & GETBITS_COLORS_NATIVE) || !(so & GETBITS_COLORS_NATIVE) ||
            !(so & GETBITS_PACKING_CHUNKY) || ncomp < 1 || ncomp > KX_GET_BITS_MAX_PLANES)
            return_error(kq_error_rangecheck);
        int index = -1;
        // The one non-null entry of data both chooses the component and says where it goes. None,
        // or more than one, is refused.
        for (int i = 0; i < ncomp; ++i) {
            if (!params->data[i]) continue;
            if (index >= 0) return_error(kq_error_rangecheck);  // one plane at a time
            index = i;
        }
        if (index < 0) return_error(kq_error_rangecheck);
        const int plane_depth = depth / ncomp;
        const std::uint32_t raster = dest_raster(params, offset, w, h, plane_depth, true, &code);
        if (code < 0) return code;
        const bits_plane dest = {params->data[index], static_cast<int>(raster), plane_depth, offset};
        const bits_plane source = {const_cast<std::uint8_t*>(src_base),
                                   static_cast<int>(dev_raster), depth, x};
        // The shift is the number of bits below the wanted component, component 0 being highest.
        // At depth 32 with 4 components, index 1 gives 8 * (4 - 1 - 1) = 16.
        code = bits_extract_plane(&dest, &source, plane_depth * (ncomp - index - 1), w, h);
        if (code < 0) return code;
        params->options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR |
                          GETBITS_SELECT_PLANES | GETBITS_RETURN_COPY |
                          layout_options(true, offset, raster,
                                         kx_get_bits_standard_raster(offset, w, plane_depth, true));
        params->raster = raster;
        params->x_offset = offset;
        return 0;
    }

    if ((so & GETBITS_PACKING_CHUNKY) && requested_includes_stored(dev, params, stored)) {
        // The same format: bytes, or bits when the start positions differ.
        const std::uint32_t raster = dest_raster(params, offset, w, h, depth, align_std, &code);
        if (code < 0) return code;
        const std::uint64_t src_bit = static_cast<std::uint64_t>(x) * depth;
        const std::uint64_t dst_bit = static_cast<std::uint64_t>(offset) * depth;
        const std::uint64_t nbits = static_cast<std::uint64_t>(w) * depth;
        // Equal positions within the byte let whole bytes be copied. For depth 4, x 1, w 3 and an
        // odd offset, (4 + 12 + 7) >> 3 gives 2 bytes. The edge bytes travel whole, including bits
        // beside the run; the bitwise route writes only the run itself.
        if ((src_bit & 7) == (dst_bit & 7)) {
            const auto width_bytes = static_cast<int>(((src_bit & 7) + nbits + 7) >> 3);
            bytes_copy_rectangle(params->data[0] + (dst_bit >> 3), static_cast<int>(raster),
                                 src_base + (src_bit >> 3), static_cast<int>(dev_raster),
                                 width_bytes, h);
        } else {
            for (int yy = 0; yy < h; ++yy)
                copy_bits(params->data[0] + static_cast<std::uint64_t>(yy) * raster, dst_bit,
                          src_base + static_cast<std::uint64_t>(yy) * dev_raster, src_bit, nbits);
        }
        // The request may accept several forms, so the answer keeps only those the stored data
        // also has.
        const std::uint64_t form =
            options & so & (GETBITS_COLORS_ALL | GETBITS_ALPHA_ALL | GETBITS_DEPTH_ALL);
        params->options = form | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                          layout_options(align_std, offset, raster,
                                         kx_get_bits_standard_raster(offset, w, depth, align_std));
        params->raster = raster;
        params->x_offset = offset;
        return 0;
    }

    // Reached once the stored form itself didn't fit. Stored standard colours become native when
    // the request accepts native, and native becomes a standard form; going from one standard form
    // to another is refused below.
    if ((options & GETBITS_COLORS_NATIVE) && (so & GETBITS_COLORS_STANDARD_ALL))
        return standard_to_native(job);
    if ((options & GETBITS_COLORS_STANDARD_ALL) && (so & GETBITS_COLORS_NATIVE))
        return native_to_standard(job);
    return_error(kq_error_rangecheck);
}

}  // namespace corvane
