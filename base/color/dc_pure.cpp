// The none, null and pure device-colour kinds, the kinds table, colour
// indices in band lists, the device's black and white, the RasterOp source
// of fills without one, and the high-level saved colours.
#include "base/color/dc_pure.h"

#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"

namespace corvane {

// Lets one colour interface serve paint kinds with different behaviour: a colour's type points to
// a table of functions, and fills, comparison, saving and band-list transfer are called through
// it. Pure fills go straight to the device when the operation just lays down the colour, and
// otherwise become a RasterOp with the colour as a constant texture. That RasterOp needs the
// device's black and white, which are computed on first use and kept in the device until decached.
// On the writing side a saved colour lets an unchanged one be sent as no bytes, and the high-level
// functions save the colour space and components beside it.
const kq_struct_type_t st_device_color = kq_make_struct_type<kx_device_color>("kx_device_color");

namespace {

const kq_struct_type_t st_dc_bytes = kq_make_struct_type<kx_device_color>("kx_device_color(bytes)");

// An operation that, with the source bits taken as 0, yields the texture
// whatever the destination, with texture transparency off.
bool lop_is_plain_texture(kq_logical_operation lop) { return (lop & 0x233) == 0x30; }

// The operation reads the texture (its high and low nibbles differ) or has
// texture transparency.
bool lop_uses_texture(kq_logical_operation lop) {
    // For example 0xaa has equal nibbles and ignores the texture, while 0xf0 differs and reads it;
    // adding 0x200 to either makes the answer true.
    return ((lop >> 4) & 0xf) != (lop & 0xf) || (lop & 0x200) != 0;
}

// ---- none ----

int dc_no_fill_rectangle(const kx_device_color*, int x, int y, int w, int h, kx_device* dev,
                         kq_logical_operation lop, const kx_rop_source* source) {
    // Tested before the operation, so an empty rectangle succeeds even where a real one would be
    // an error.
    if (w <= 0 || h <= 0) return 0;
    // There is no colour to supply as texture, so an operation that needs one cannot be carried
    // out.
    if (lop_uses_texture(lop)) return kq_error_Fatal;
    // The operation ignores the texture here, so index 0 is only a filler and cannot affect the
    // pixels. With equal nibbles the plain-texture shortcut cannot match either, so the pure fill
    // goes through RasterOp.
    kx_device_color black{};
    color_set_pure(&black, 0);
    return kx_dc_pure_fill_rectangle(&black, x, y, w, h, dev, lop, source);
}

// A mask fill paints with the colour itself, so with none set only an empty area can succeed; the
// operation is not looked at.
int dc_no_fill_masked(const kx_device_color*, const std::uint8_t*, int, int, kx_bitmap_id, int,
                      int, int w, int h, kx_device*, kq_logical_operation, bool) {
    return w <= 0 || h <= 0 ? 0 : kq_error_Fatal;
}

// Two unset colours do not match, nor does one match itself, so code that skips work on equal
// colours will not skip it here.
bool dc_no_equal(const kx_device_color*, const kx_device_color*) { return false; }

int dc_no_read(kx_device_color* pdc, const kq_imager_state*, const kx_device_color*,
               const kx_device*, std::int64_t, const std::uint8_t*, std::uint32_t, kq_memory_t*) {
    // The kind alone is the whole value, so no bytes are consumed and 0 is returned, matching the
    // zero size that kx_dc_no_write reports.
    pdc->type = kx_dc_type_none;
    return 0;
}

// ---- null ----

int dc_null_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }
int dc_null_fill_rectangle(const kx_device_color*, int, int, int, int, kx_device*,
                           kq_logical_operation, const kx_rop_source*) {
    return 0;
}
int dc_null_fill_masked(const kx_device_color*, const std::uint8_t*, int, int, kx_bitmap_id, int,
                        int, int, int, kx_device*, kq_logical_operation, bool) {
    return 0;
}
// Null colours carry no value, so sharing the type is enough, unlike the none kind.
bool dc_null_equal(const kx_device_color* a, const kx_device_color* b) { return a->type == b->type; }
int dc_null_read(kx_device_color* pdc, const kq_imager_state*, const kx_device_color*,
                 const kx_device*, std::int64_t, const std::uint8_t*, std::uint32_t, kq_memory_t*) {
    pdc->type = kx_dc_type_null;
    return 0;
}

// ---- pure ----

int dc_pure_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }
bool dc_pure_equal(const kx_device_color* a, const kx_device_color* b) {
    // The indices are compared only once the types match, since b may be of another kind and then
    // its pure index means nothing.
    return a->type == b->type && a->colors.pure.color == b->colors.pure.color;
}

}  // namespace

const kx_device_color_type kx_dc_type_data_none = {
    .stype = &st_dc_bytes,
    .save_dc = kx_dc_no_save_dc,
    .get_dev_halftone = kx_dc_no_get_dev_halftone,
    .get_phase = kx_dc_no_get_phase,
    .load = kx_dc_no_load,
    .fill_rectangle = dc_no_fill_rectangle,
    .fill_masked = dc_no_fill_masked,
    .equal = dc_no_equal,
    .write = kx_dc_no_write,
    .read = dc_no_read,
    .get_nonzero_comps = kx_dc_no_get_nonzero_comps,
};

// Unlike none, drawing with this kind succeeds and paints nothing, whatever the operation or area.
const kx_device_color_type kx_dc_type_data_null = {
    .stype = &st_dc_bytes,
    .save_dc = kx_dc_no_save_dc,
    .get_dev_halftone = kx_dc_no_get_dev_halftone,
    .get_phase = kx_dc_no_get_phase,
    .load = dc_null_load,
    .fill_rectangle = dc_null_fill_rectangle,
    .fill_masked = dc_null_fill_masked,
    .equal = dc_null_equal,
    .write = kx_dc_no_write,
    .read = dc_null_read,
    .get_nonzero_comps = kx_dc_no_get_nonzero_comps,
};

const kx_device_color_type kx_dc_type_data_pure = {
    .stype = &st_dc_bytes,
    .save_dc = kx_dc_pure_save_dc,
    .get_dev_halftone = kx_dc_no_get_dev_halftone,
    .get_phase = kx_dc_no_get_phase,
    .load = dc_pure_load,
    .fill_rectangle = kx_dc_pure_fill_rectangle,
    .fill_masked = kx_dc_pure_fill_masked,
    .equal = dc_pure_equal,
    .write = kx_dc_pure_write,
    .read = kx_dc_pure_read,
    .get_nonzero_comps = kx_dc_pure_get_nonzero_comps,
};

// A kind's position is its index, so none, null and pure are 0, 1 and 2. Both lookups below rely
// on this order; moving an entry changes the number that stands for its kind.
const kx_device_color_type* const dc_color_type_table[kx_dc_type_table_size] = {
    &kx_dc_type_data_none,      &kx_dc_type_data_null,       &kx_dc_type_data_pure,
    &kx_dc_pattern,             &kx_dc_type_data_ht_binary,  &kx_dc_type_data_ht_colored,
    &kx_dc_type_data_wts,
};

int kx_get_dc_type_index(const kx_device_color* pdc) {
    // Empty slots are skipped, so a colour with a null type gives -1 rather than matching one of
    // them.
    for (int i = 0; i < kx_dc_type_table_size; ++i)
        if (dc_color_type_table[i] && dc_color_type_table[i] == pdc->type) return i;
    return -1;
}

const kx_device_color_type* kx_get_dc_type_from_index(int index) {
    // The range test makes any integer acceptable, but callers must be ready for a null result.
    if (index < 0 || index >= kx_dc_type_table_size) return nullptr;
    return dc_color_type_table[index];
}

bool kx_device_color_equal(const kx_device_color* a, const kx_device_color* b) {
    // The first colour's kind decides how to compare, so its function must itself cope with b
    // being of another kind.
    return a->type->equal(a, b);
}

// ---- Colour indices in a band list ------------------------------------------------

int kx_dc_write_color(kx_color_index color, const kx_device*, std::uint8_t* data,
                      std::uint32_t* psize) {
    // The absent colour takes one marker byte; a real index takes a lead byte and eight bytes of
    // value.
    const std::uint32_t n = color == kx_no_color_index ? 1 : 9;
    // When the buffer is too small, the size needed is stored before failing, so the caller can
    // retry with enough room. Nothing is written to data.
    if (*psize < n) {
        *psize = n;
        return kq_error_rangecheck;
    }
    *psize = n;
    if (n == 1) {
        data[0] = 0xff;
        return 0;
    }
    data[0] = 0;
    // Highest byte first, so the form does not depend on the machine's byte order: index 0x0102 is
    // written as 0, six zero bytes, 1, 2. The reader shifts the bytes back in the same order.
    for (int i = 0; i < 8; ++i) data[1 + i] = static_cast<std::uint8_t>(color >> (8 * (7 - i)));
    return 0;
}

int kx_dc_read_color(kx_color_index* pcolor, const kx_device*, const std::uint8_t* data,
                     std::uint32_t size) {
    // On success the result is the number of bytes consumed, 1 or 9, so the caller can step past
    // the colour.
    if (size == 0 || !data) return kq_error_rangecheck;
    if (data[0] == 0xff) {
        *pcolor = kx_no_color_index;
        return 1;
    }
    // Checked only after the marker, because the one-byte form is complete without the other
    // eight.
    if (size < 9) return kq_error_rangecheck;
    kx_color_index c = 0;
    for (int i = 1; i <= 8; ++i) c = c << 8 | data[i];
    *pcolor = c;
    return 9;
}

// ---- Shared procedures ----------------------------------------------------------------

void kx_dc_no_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    // Only the type is stored; the rest of the saved colour keeps whatever it held before.
    psdc->type = pdc->type;
}

void kx_dc_pure_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    psdc->type = pdc->type;
    psdc->colors.pure = pdc->colors.pure.color;
}

const kx_device_halftone* kx_dc_no_get_dev_halftone(const kx_device_color*) { return nullptr; }
// The result 0 says there is no phase, and the point is left untouched; the halftone version below
// returns 1 after setting it.
int kx_dc_no_get_phase(const kx_device_color*, kq_int_point*) { return 0; }
int kx_dc_ht_get_phase(const kx_device_color* pdc, kq_int_point* pphase) {
    *pphase = pdc->phase;
    return 1;
}
int kx_dc_no_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

int kx_dc_pure_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h,
                              kx_device* dev, kq_logical_operation lop,
                              const kx_rop_source* source) {
    const kx_color_index color = pdc->colors.pure.color;
    // Without a source the operation is judged with S as 0. If that always gives the texture, a
    // plain fill has the same result and the RasterOp can be skipped. A given source rules this
    // out, since its 1 bits may select another result.
    if (!source && lop_is_plain_texture(lop)) return dev->procs.fill_rectangle(dev, x, y, w, h, color);
    // RasterOp with the colour as texture.  A fill has no pixels of its own
    // beyond its area: its source is the device's black, as for halftoned
    // and patterned fills, so one operation gives the same pixels whatever
    // kind of colour paints.
    kx_rop_source no_source;
    // The local structure may become the source itself, so it has to stay alive until copy_rop
    // returns.
    if (!source) kx_set_rop_no_source(&source, &no_source, dev);
    // Both entries are the same, so the texture is this one colour whichever entry is chosen.
    const kx_color_index tcolors[2] = {color, color};
    return dev->procs.copy_rop(dev, source->sdata, source->sourcex, source->sraster, source->id,
                               source->use_scolors ? source->scolors : nullptr, nullptr, tcolors,
                               x, y, w, h, 0, 0, lop);
}

int kx_dc_pure_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                           int raster, kx_bitmap_id id, int x, int y, int w, int h, kx_device* dev,
                           kq_logical_operation lop, bool invert) {
    const kx_color_index color = pdc->colors.pure.color;
    if (lop_is_plain_texture(lop)) {
        // The colour takes the place for 0 bits when inverted and for 1 bits otherwise;
        // kx_no_color_index in the other place leaves those pixels as they are.
        return invert ? dev->procs.copy_mono(dev, data, data_x, raster, id, x, y, w, h, color,
                                             kx_no_color_index)
                      : dev->procs.copy_mono(dev, data, data_x, raster, id, x, y, w, h,
                                             kx_no_color_index, color);
    }
    kx_color_index scolors[2];
    const kx_color_index black = kx_device_black(dev), white = kx_device_white(dev);
    if (lop == kq_lop_default) {
        scolors[0] = black;
        scolors[1] = white;
    } else {
        scolors[0] = white;
        scolors[1] = black;
    }
    const kx_color_index tcolors[2] = {color, color};
    // The mask is a source whose 1 bits are black and 0 bits white; where
    // it is white the destination stays.  That is written into the code
    // itself (S = 1 gives D) rather than left to the source-transparency
    // fold, which passes over codes that no longer read the source: OR-ing
    // 0xCC into an operation whose S = 0 half is all ones (0x33: not S)
    // would give the constant white and paint the whole mask box.
    const kq_logical_operation black_half = invert ? (lop & 0xcc) >> 2 : lop & 0x33;
    // Flags above the low byte are kept and 0x88 makes the S = 1 half return D. Uninverted, 0x5a
    // (T xor D) keeps 0x12 for S = 0, and the low byte becomes 0x9a: T xor D under the mask, D
    // elsewhere.
    const kq_logical_operation rop = (lop & ~kq_logical_operation{0xff}) | black_half | 0x188;
    return dev->procs.strip_copy_rop(dev, data, data_x, static_cast<std::uint32_t>(raster), id,
                                     scolors, nullptr, tcolors, x, y, w, h, 0, 0, rop);
}

// Paints a mask for kinds without a direct way to do it, by turning each row into runs of set bits
// and calling the kind's own fill_rectangle for each run. The kind's fill_rectangle must therefore
// not come back here.
int kx_dc_default_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                              int raster, kx_bitmap_id, int x, int y, int w, int h, kx_device* dev,
                              kq_logical_operation lop, bool invert) {
    const unsigned flip = invert ? 0xffu : 0u;
    for (int row = 0; row < h; ++row) {
        // Widened before multiplying, so a large mask does not overflow int.
        const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(raster) * row;
        int i = 0;
        // Bits count from the top of each byte. With data_x 3 and k 7, p is 10: byte 1, shifted
        // right by 5. The flip turns 0 bits into painted ones when inverting.
        auto bit = [&](int k) {
            const int p = data_x + k;
            return ((line[p >> 3] ^ flip) >> (7 - (p & 7))) & 1;
        };
        // Skips clear bits, then measures set ones: a row 01100001 gives a run of 2 at 1 and a run
        // of 1 at 7.
        while (i < w) {
            while (i < w && !bit(i)) ++i;
            const int start = i;
            while (i < w && bit(i)) ++i;
            // A row ending in clear bits leaves the second loop with nothing, and this avoids a
            // fill of zero width.
            if (i > start) {
                const int code =
                    pdc->type->fill_rectangle(pdc, x + start, y + row, i - start, 1, dev, lop, nullptr);
                // Stops at the first failure; runs painted before it stay on the device.
                if (code < 0) return code;
            }
        }
    }
    return 0;
}

int kx_dc_no_write(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device*,
                   std::int64_t, std::uint8_t*, std::uint32_t* psize) {
    *psize = 0;
    // The type is all there is to send, so the size is zero either way; 1 tells the caller that
    // the saved colour already matches, 0 that the kind has changed.
    return psdc && psdc->type == pdc->type ? 1 : 0;
}

int kx_dc_pure_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                     const kx_device* dev, std::int64_t, std::uint8_t* data, std::uint32_t* psize) {
    // With the same kind and index as last saved, nothing need be sent. A null psdc means no
    // earlier colour is known, which forces a full write.
    if (psdc && psdc->type == pdc->type && psdc->colors.pure == pdc->colors.pure.color) {
        *psize = 0;
        return 1;
    }
    return kx_dc_write_color(pdc->colors.pure.color, dev, data, psize);
}

int kx_dc_pure_read(kx_device_color* pdc, const kq_imager_state*, const kx_device_color*,
                    const kx_device* dev, std::int64_t, const std::uint8_t* data,
                    std::uint32_t size, kq_memory_t*) {
    pdc->type = kx_dc_type_pure;
    // The result is passed straight on: 1 or 9 bytes consumed, or an error.
    return kx_dc_read_color(&pdc->colors.pure.color, dev, data, size);
}

int kx_dc_cannot_write(const kx_device_color*, const kx_device_color_saved*, const kx_device*,
                       std::int64_t, std::uint8_t*, std::uint32_t*) {
    // For kinds that have no band-list form: every attempt fails instead of putting out something
    // the reader could not interpret.
    return kq_error_unknownerror;
}

int kx_dc_cannot_read(kx_device_color*, const kq_imager_state*, const kx_device_color*,
                      const kx_device*, std::int64_t, const std::uint8_t*, std::uint32_t,
                      kq_memory_t*) {
    return kq_error_unknownerror;
}

int kx_dc_no_get_nonzero_comps(const kx_device_color*, const kx_device*, kx_color_index*) {
    // The mask is not set on this path, so a caller must not rely on its value.
    return 0;
}

// Decodes the index into components and sets bit i for each nonzero component i: with only
// components 1 and 3 nonzero, the mask is 0xa.
int kx_dc_pure_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev,
                                 kx_color_index* pcomp_bits) {
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    // The device's procedures take a non-const device, though this function is handed a const one.
    kx_device* d = const_cast<kx_device*>(dev);
    const int code = d->procs.decode_color(d, pdc->colors.pure.color, cv);
    if (code < 0) return code;
    kx_color_index bits = 0;
    const int n = dev->color_info.num_components;
    // Bounded by the array as well as by the device's own count, so cv is not read past its end.
    for (int i = 0; i < n && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
        if (cv[i] != 0) bits |= kx_color_index{1} << i;
    *pcomp_bits = bits;
    return 0;
}

// ---- Black and white ----------------------------------------------------------------

namespace {
// Takes the gray through the device's own mapping and encoding, so black and white come out right
// whether its components add light or ink. Components the mapping leaves alone stay zero.
kx_color_index device_gray_index(kx_device* dev, frac gray) {
    frac cm[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    const kx_cm_color_map_procs* procs = dev->procs.get_color_mapping_procs(dev);
    procs->map_gray(dev, gray, cm);
    const int n = dev->color_info.num_components;
    for (int i = 0; i < n && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i) cv[i] = frac2cv(cm[i]);
    return dev->procs.encode_color(dev, cv);
}
}  // namespace

kx_color_index kx_device_black(kx_device* dev) {
    // kx_no_color_index marks an empty cache entry. A device whose cache was merely zero-filled
    // would seem to have 0 as its black, so kx_device_decache_colors has to run first.
    if (dev->cached_colors.black == kx_no_color_index)
        dev->cached_colors.black = device_gray_index(dev, frac_0);
    return dev->cached_colors.black;
}

kx_color_index kx_device_white(kx_device* dev) {
    if (dev->cached_colors.white == kx_no_color_index)
        dev->cached_colors.white = device_gray_index(dev, frac_1);
    return dev->cached_colors.white;
}

// Call this whenever the device's colour mapping or encoding changes; the cached values are not
// checked against it and would otherwise be returned stale.
void kx_device_decache_colors(kx_device* dev) {
    dev->cached_colors.black = kx_no_color_index;
    dev->cached_colors.white = kx_no_color_index;
}

// Both colours are equal, so the source is constant and no bitmap is needed to choose between
// them.
const kx_rop_source kx_rop_no_source_0 = {nullptr, 0, 0, 0, {0, 0}, 1};
const kx_rop_source kx_rop_no_source_1 = {nullptr, 0, 0, 0, {1, 1}, 1};

// Points *psource at a shared constant when black is 0 or 1, and otherwise at the caller's
// structure, filled in with black. The caller must keep that structure alive as long as *psource
// is used, and must not modify the result.
void kx_set_rop_no_source(const kx_rop_source** psource, kx_rop_source* pno_source, kx_device* dev) {
    const kx_color_index black = kx_device_black(dev);
    if (black == 0) {
        *psource = &kx_rop_no_source_0;
    } else if (black == 1) {
        *psource = &kx_rop_no_source_1;
    } else {
        *pno_source = kx_rop_no_source_0;
        pno_source->scolors[0] = pno_source->scolors[1] = black;
        *psource = pno_source;
    }
}

// ---- High-level saved colours ---------------------------------------------------------

kq_state* kx_hld_get_gstate_ptr(const kq_imager_state* pis) {
    // The flag has to be checked before the cast: an imager state that is not part of a full
    // graphics state has no kq_state around it.
    if (!pis || !pis->is_graphics_state) return nullptr;
    return static_cast<kq_state*>(const_cast<kq_imager_state*>(pis));
}

bool kx_hld_is_hl_color_available(const kq_imager_state* pis, const kx_device_color* pdc) {
    return kx_hld_get_gstate_ptr(pis) && pdc && pdc->client_color_valid;
}

namespace {
bool is_pattern_kind(const kx_device_color* pdc) {
    // The address can be null only when the pattern kind is a weak symbol with no definition;
    // without this test a colour with a null type would then count as a pattern.
    return &kx_dc_pattern != nullptr && pdc->type == &kx_dc_pattern;
}
}  // namespace

// Returns 0 for an ordinary colour, 1 for a pattern and 2 when no high-level colour is available,
// with both pointers then null. The pointers lead into the state and the device colour, so they
// last no longer than those do.
int kx_hld_get_color_space_and_ccolor(const kq_imager_state* pis, const kx_device_color* pdc,
                                      const kq_color_space** ppcs, const kq_client_color** ppcc) {
    if (!kx_hld_is_hl_color_available(pis, pdc)) {
        *ppcs = nullptr;
        *ppcc = nullptr;
        return 2;
    }
    *ppcs = kx_hld_get_gstate_ptr(pis)->color[0].color_space;
    *ppcc = &pdc->client_color;
    return is_pattern_kind(pdc) ? 1 : 0;
}

int kx_hld_get_number_color_components(const kq_imager_state* pis) {
    const kq_state* pgs = kx_hld_get_gstate_ptr(pis);
    if (!pgs || !pgs->color[0].color_space) return -1;
    const int n = kq_color_space_num_components(pgs->color[0].color_space);
    // A negative count is folded back to a usable one: -1 gives 0 and -4 gives 3. So -1 from this
    // function means only that there is no graphics state or colour space.
    return n >= 0 ? n : -n - 1;
}

// Returns 1 with the value stored, 2 when there is no usable high-level colour, and 3 when comp is
// out of range. For 2 and 3, *val is left unchanged.
int kx_hld_get_color_component(const kq_imager_state* pis, const kx_device_color* pdc, int comp,
                               float* val) {
    const int n = kx_hld_get_number_color_components(pis);
    if (!pdc || !pdc->client_color_valid || n < 0) return 2;
    if (comp < 0 || comp >= n || comp >= kq_client_color_max_components) return 3;
    *val = pdc->client_color.paint.values[comp];
    return 1;
}

void kx_hld_saved_color_init(kx_hl_saved_color* psc) {
    // Clears padding as well as fields, because kx_hld_saved_color_equal compares raw bytes.
    std::memset(static_cast<void*>(psc), 0, sizeof *psc);
    kx_device_color null_color;
    std::memset(static_cast<void*>(&null_color), 0, sizeof null_color);
    null_color.type = kx_dc_type_null;
    // Recorded through the kind's own function, so the fresh state holds the null kind rather than
    // a null type pointer.
    null_color.type->save_dc(&null_color, &psc->saved_dev_color);
}

int kx_hld_save_color(const kq_imager_state* pis, const kx_device_color* pdc,
                      kx_hl_saved_color* psc) {
    // Fields not set on a given path must hold zero, or two saves of the same colour could differ
    // in stale bytes.
    std::memset(static_cast<void*>(psc), 0, sizeof *psc);
    if (!pdc) {
        kx_hld_saved_color_init(psc);
        return 0;
    }
    const kq_state* pgs = kx_hld_get_gstate_ptr(pis);
    // Without a graphics state there is no colour space or component list to save, so only the
    // device colour is kept and 0 is returned instead of 1.
    if (!pgs) {
        pdc->type->save_dc(pdc, &psc->saved_dev_color);
        return 0;
    }
    // The id stands for the space, with 0 when there is none; no pointer to the space is kept.
    psc->color_space_id = pgs->color[0].color_space ? pgs->color[0].color_space->id : 0;
    pdc->type->save_dc(pdc, &psc->saved_dev_color);
    int n = kx_hld_get_number_color_components(pis);
    // Keeps the copy within the fixed array. A count of -1, for no colour space, makes the loop
    // run zero times.
    if (n > kq_client_color_max_components) n = kq_client_color_max_components;
    for (int i = 0; i < n; ++i) psc->ccolor.paint.values[i] = pdc->client_color.paint.values[i];
    // Pattern ids come with the pattern kinds; none is linked in yet.
    psc->pattern_id = 0;
    return 1;
}

// Works only on colours filled by kx_hld_saved_color_init or kx_hld_save_color, which zero the
// whole structure first.
bool kx_hld_saved_color_equal(const kx_hl_saved_color* a, const kx_hl_saved_color* b) {
    return std::memcmp(a, b, sizeof *a) == 0;
}

// Ignores the component values and the device colour, so two different colours in one space still
// match.
bool kx_hld_saved_color_same_cspace(const kx_hl_saved_color* a, const kx_hl_saved_color* b) {
    return a->color_space_id == b->color_space_id && a->pattern_id == b->pattern_id &&
           a->ccolor_valid == b->ccolor_valid;
}

}  // namespace corvane
