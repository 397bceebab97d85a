// The pattern device-colour kinds, their queries, and the band-list form of
// a pattern colour with its whole tile.
#include "base/pattern/pattern_dc.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/pattern/pattern1.h"
#include "base/state/imager_state.h"

namespace corvane {

// Gives the pattern colour kinds their procedure tables, answers questions about such colours, and
// converts a colour and its tile to and from a byte form that travels in pieces. The masked kinds
// borrow their base kind's procedures by handing them a retyped copy, and then load the tile as
// the coloured kinds do. The writer is asked for a size with null data, then for pieces by offset;
// it keeps no state and rebuilds the header and records on each call. The reader needs the piece
// at offset 0 first, because that piece obtains the cache tile which later pieces find through the
// same colour.
const kq_struct_type_t st_dc_pattern = kq_make_struct_type<kx_device_color>("dc_pattern");
const kq_struct_type_t st_dc_pure_masked = kq_make_struct_type<kx_device_color>("dc_pure_masked");
const kq_struct_type_t st_dc_binary_masked =
    kq_make_struct_type<kx_device_color>("dc_binary_masked");
const kq_struct_type_t st_dc_colored_masked =
    kq_make_struct_type<kx_device_color>("dc_colored_masked");

namespace {

// The plain kind a masked kind paints its mask in.
const kx_device_color_type* base_type(const kx_device_color_type* type) {
    // kx_dc_type_pure is already a pointer to its kind, while the halftone kinds are objects whose
    // address is taken. The null result for any other kind is what the masked procedures below
    // test before calling through it.
    if (type == &kx_dc_pure_masked) return kx_dc_type_pure;
    if (type == &kx_dc_binary_masked) return &kx_dc_type_data_ht_binary;
    if (type == &kx_dc_colored_masked) return &kx_dc_type_data_ht_colored;
    return nullptr;
}

// A copy of a masked colour typed as its base kind.
kx_device_color as_base(const kx_device_color* pdc) {
    // Working on a copy lets the base procedures see a kind they know while the caller's colour
    // keeps its masked type and its mask.
    kx_device_color c = *pdc;
    c.type = base_type(pdc->type);
    return c;
}

const kx_device_halftone* pure_masked_get_dev_halftone(const kx_device_color*) { return nullptr; }
const kx_device_halftone* binary_masked_get_dev_halftone(const kx_device_color* pdc) {
    // A masked colour keeps its paint in the base kind's member of colors, so the halftone is read
    // from there; the tile sits apart in mask.
    return pdc->colors.binary.b_ht;
}
const kx_device_halftone* colored_masked_get_dev_halftone(const kx_device_color* pdc) {
    return pdc->colors.colored.c_ht;
}
const kx_device_halftone* pattern_get_dev_halftone(const kx_device_color*) { return nullptr; }

int masked_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select) {
    const kx_device_color_type* bt = base_type(pdc->type);
    // The paint is loaded before the tile. The base loader may change the copy, so the copy is
    // given its masked type back and stored; without that the colour would lose its mask. On
    // failure the caller's colour is left as it was.
    if (bt && bt->load) {
        kx_device_color c = as_base(pdc);
        const int code = bt->load(&c, pis, dev, select);
        if (code < 0) return code;
        c.type = pdc->type;
        *pdc = c;
    }
    return kx_dc_pattern_load(pdc, pis, dev, select);
}

bool masked_equal(const kx_device_color* a, const kx_device_color* b) {
    // Kind and tile id are compared first because the base comparison below sees retyped copies
    // and is asked only about the paint.
    if (a->type != b->type || a->mask.id != b->mask.id) return false;
    const kx_device_color_type* bt = base_type(a->type);
    if (!bt || !bt->equal) return false;
    const kx_device_color ca = as_base(a), cb = as_base(b);
    return bt->equal(&ca, &cb);
}

int masked_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev,
                             kx_color_index* pcomp_bits) {
    const kx_device_color_type* bt = base_type(pdc->type);
    // A kind without a base, or a base without this query, gives an error and leaves *pcomp_bits
    // unset.
    if (!bt || !bt->get_nonzero_comps) return kq_error_unregistered;
    const kx_device_color c = as_base(pdc);
    return bt->get_nonzero_comps(&c, dev, pcomp_bits);
}

int pattern_get_nonzero_comps(const kx_device_color*, const kx_device*, kx_color_index*) {
    // Returns 1 without writing *pcomp_bits, so a caller must not read the bits after this result.
    return 1;
}

}  // namespace

// The two coloured kinds share a struct type and differ in their fill procedure and in their own
// address, which is what the type tests below compare.
#define KX_PATTERN_KIND(name, st, fill)                                                     \
    {                                                                                      \
        .stype = &st, .save_dc = kx_dc_pattern_save_dc,                                    \
        .get_dev_halftone = pattern_get_dev_halftone, .get_phase = kx_dc_ht_get_phase,     \
        .load = kx_dc_pattern_load, .fill_rectangle = fill,                                \
        .fill_masked = kx_dc_default_fill_masked, .equal = kx_dc_pattern_equal,            \
        .write = kx_dc_pattern_write, .read = kx_dc_pattern_read,                          \
        .get_nonzero_comps = pattern_get_nonzero_comps,                                    \
    }

const kx_device_color_type kx_dc_pattern =
    KX_PATTERN_KIND(kx_dc_pattern, st_dc_pattern, kx_dc_pattern_fill_rectangle);
const kx_device_color_type kx_dc_pattern_trans =
    KX_PATTERN_KIND(kx_dc_pattern_trans, st_dc_pattern, kx_dc_pat_trans_fill_rectangle);
#undef KX_PATTERN_KIND

// A pure paint has neither a halftone nor a phase. The component query goes straight to the pure
// procedure, without the retyped copy that the halftone kinds use. Like the other masked kinds,
// this one refuses the band-list form.
const kx_device_color_type kx_dc_pure_masked = {
    .stype = &st_dc_pure_masked,
    .save_dc = kx_dc_pattern_save_dc,
    .get_dev_halftone = pure_masked_get_dev_halftone,
    .get_phase = kx_dc_no_get_phase,
    .load = masked_load,
    .fill_rectangle = kx_dc_pure_masked_fill_rect,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = masked_equal,
    .write = kx_dc_cannot_write,
    .read = kx_dc_cannot_read,
    .get_nonzero_comps = kx_dc_pure_get_nonzero_comps,
};

// The paint is a halftone here, so the table supplies the halftone and its phase, and the
// component query passes through the base kind.
const kx_device_color_type kx_dc_binary_masked = {
    .stype = &st_dc_binary_masked,
    .save_dc = kx_dc_pattern_save_dc,
    .get_dev_halftone = binary_masked_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = masked_load,
    .fill_rectangle = kx_dc_binary_masked_fill_rect,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = masked_equal,
    .write = kx_dc_cannot_write,
    .read = kx_dc_cannot_read,
    .get_nonzero_comps = masked_get_nonzero_comps,
};

const kx_device_color_type kx_dc_colored_masked = {
    .stype = &st_dc_colored_masked,
    .save_dc = kx_dc_pattern_save_dc,
    .get_dev_halftone = colored_masked_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = masked_load,
    .fill_rectangle = kx_dc_colored_masked_fill_rect,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = masked_equal,
    .write = kx_dc_cannot_write,
    .read = kx_dc_cannot_read,
    .get_nonzero_comps = masked_get_nonzero_comps,
};

// ---- Queries --------------------------------------------------------------------------

bool kx_dc_is_pattern1_color(const kx_device_color* pdc) {
    return pdc->type == &kx_dc_pattern || pdc->type == &kx_dc_pattern_trans;
}

bool kx_dc_is_pattern1_color_clist_based(const kx_device_color* pdc) {
    // The kind is tested first because colors holds a pattern tile only for the two coloured
    // kinds; for a masked kind the same storage describes the paint.
    return kx_dc_is_pattern1_color(pdc) && pdc->colors.pattern.p_tile &&
           kx_pattern_tile_is_clist(pdc->colors.pattern.p_tile);
}

bool kx_dc_pattern_limits_drawing(const kx_device_color* pdc) {
    // Masked kinds are judged by mask.m_tile. With no tile loaded, or a tile without mask bits,
    // the answer is false.
    if (pdc->type == &kx_dc_pure_masked || pdc->type == &kx_dc_binary_masked ||
        pdc->type == &kx_dc_colored_masked)
        return pdc->mask.m_tile && pdc->mask.m_tile->tmask.data;
    if (!kx_dc_is_pattern1_color(pdc)) return false;
    const kx_color_tile* tile = pdc->colors.pattern.p_tile;
    // A loaded coloured tile with no mask, no transparency buffer and no band list covers its
    // whole area, so it does not limit drawing.
    return tile && (tile->tmask.data || tile->ttrans || kx_pattern_tile_is_clist(tile));
}

kx_bitmap_id kq_dc_get_pattern_id(const kx_device_color* pdc) {
    // Masked kinds also give 0 although they refer to a tile, so 0 does not mean that the colour
    // has no pattern.
    if (!kx_dc_is_pattern1_color(pdc) || !pdc->colors.pattern.p_tile) return 0;
    return pdc->colors.pattern.p_tile->id;
}

// Swaps only the kind, and with it the fill procedure; the tile, phase and id stay as they are.
void kx_set_pattern_procs_trans(kx_device_color* pdc) { pdc->type = &kx_dc_pattern_trans; }
void kx_set_pattern_procs_standard(kx_device_color* pdc) { pdc->type = &kx_dc_pattern; }
bool kx_pattern_procs_istrans(const kx_device_color* pdc) {
    return pdc->type == &kx_dc_pattern_trans;
}

kx_pattern_trans* kx_pattern1_get_transptr(const kx_device_color* pdc) {
    // Reads the pattern member without testing the kind, so the caller must pass a coloured
    // pattern colour.
    const kx_color_tile* ptile = pdc->colors.pattern.p_tile;
    return ptile ? ptile->ttrans : nullptr;
}

void kx_dc_pattern_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    psdc->type = pdc->type;
    // The saved id comes from the client's pattern instance, not from the tile, so it can be
    // recorded before a tile is loaded. kx_dc_pattern_write later compares it with the tile's id.
    if (pdc->client_color_valid && pdc->client_color.pattern) {
        psdc->colors.pattern.id = pdc->client_color.pattern->pattern_id;
        psdc->phase = pdc->phase;
    } else {
        // With no client pattern, id and phase are set to zero so that no stale values remain in
        // the saved colour.
        psdc->colors.pattern.id = 0;
        psdc->phase = kq_int_point{0, 0};
    }
}

bool kx_dc_pattern_equal(const kx_device_color* a, const kx_device_color* b) {
    // Tiles are compared by id and not by pointer, so a colour whose tile is not loaded yet can
    // equal one whose tile is.
    return a->type == b->type && a->phase.x == b->phase.x && a->phase.y == b->phase.y &&
           a->mask.id == b->mask.id;
}

int kx_dc_pattern_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                       int select) {
    int code = 0;
    // Loading only puts the tile in the cache; the following lookup is what ends the loop. A
    // negative code from the load stops it, and a tile found at once returns 0.
    while (!kx_pattern_cache_lookup(pdc, pis, dev, select)) {
        code = kx_pattern_load(pdc, pis, dev, select);
        if (code < 0) break;
    }
    return code;
}

// ---- The band-list form -------------------------------------------------------------------

namespace {

// The four helpers go through memcpy because a field may start at any address in the caller's
// buffer, where a direct 32-bit or 64-bit access could be misaligned.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A bitmap record: data pointer as 8 zero bytes, raster, width, height, 4
// reserved bytes, id, rep_width, rep_height, rep_shift, shift.
void encode_bitmap(const kx_strip_bitmap& b, std::uint8_t rec[40]) {
    // Clearing first gives the pointer slot and the reserved bytes fixed values, so the record
    // does not depend on where the bits lie in memory.
    std::memset(rec, 0, 40);
    put32(rec + 8, b.raster);
    put32(rec + 12, static_cast<std::uint32_t>(b.size.x));
    put32(rec + 16, static_cast<std::uint32_t>(b.size.y));
    put64(rec + 24, b.id);
    std::memcpy(rec + 32, &b.rep_width, 2);
    std::memcpy(rec + 34, &b.rep_height, 2);
    std::memcpy(rec + 36, &b.rep_shift, 2);
    std::memcpy(rec + 38, &b.shift, 2);
}

// Leaves b->data alone: the stream has only zeros in that slot, and the reader's buffer pointer
// must survive.
void decode_bitmap(const std::uint8_t rec[40], kx_strip_bitmap* b) {
    b->raster = get32(rec + 8);
    b->size.x = static_cast<int>(get32(rec + 12));
    b->size.y = static_cast<int>(get32(rec + 16));
    b->id = get64(rec + 24);
    std::memcpy(&b->rep_width, rec + 32, 2);
    std::memcpy(&b->rep_height, rec + 34, 2);
    std::memcpy(&b->rep_shift, rec + 36, 2);
    std::memcpy(&b->shift, rec + 38, 2);
}

// A received bitmap record must describe no more bits than were announced
// (and allocated), with repetitions inside the stored size.
bool bitmap_fits(const kx_strip_bitmap& b, int depth, std::uint32_t alloc) {
    if (b.size.x < 0 || b.size.y < 0 || depth < 1 || depth > 64) return false;
    // The product is taken in 64 bits, since a 32-bit raster times the height could wrap round and
    // pass as small.
    if (std::uint64_t{b.raster} * static_cast<std::uint64_t>(b.size.y) > alloc) return false;
    // Rounds a row up to whole bytes: 10 pixels at depth 24 are 240 bits, so the raster must be at
    // least 30.
    if ((static_cast<std::uint64_t>(b.size.x) * depth + 7) / 8 > b.raster) return false;
    if (b.rep_width > b.size.x || b.rep_height > b.size.y) return false;
    return true;
}

enum class form { raster, trans, clist };

form tile_form(const kx_color_tile* t) {
    // The band list is tested first, so a tile that also has a transparency buffer still counts as
    // a band-list tile.
    if (t->cdev) return form::clist;
    if (t->ttrans) return form::trans;
    return form::raster;
}

void encode_header(const kx_color_tile* t, std::uint32_t s1, std::uint32_t s2, std::uint32_t w,
                   std::uint32_t h, std::uint8_t hdr[88]) {
    std::memset(hdr, 0, 88);
    put64(hdr, t->id);
    put32(hdr + 8, s1);
    put32(hdr + 12, s2);
    put32(hdr + 16, w);
    put32(hdr + 20, h);
    // Six floats fill bytes 24 to 47 and four doubles bytes 48 to 79, which puts the flags at 80.
    // kx_dc_pattern_read picks the fields up at these same offsets, so both must change together.
    const float m[6] = {t->step_matrix.xx, t->step_matrix.xy, t->step_matrix.yx,
                        t->step_matrix.yy, t->step_matrix.tx, t->step_matrix.ty};
    std::memcpy(hdr + 24, m, 24);
    const double b[4] = {t->bbox.p.x, t->bbox.p.y, t->bbox.q.x, t->bbox.q.y};
    std::memcpy(hdr + 48, b, 32);
    hdr[80] = tile_form(t) == form::clist;
    hdr[81] = tile_form(t) == form::trans;
    hdr[82] = static_cast<std::uint8_t>(t->depth);
    hdr[83] = static_cast<std::uint8_t>(t->tiling_type);
    hdr[84] = t->is_simple;
    hdr[85] = t->tiles_overlap;
}

// Copies the part of region [start, start + len) of the form that the piece
// [offset, offset + size) covers, from src (region-relative) into the piece.
void copy_out(std::int64_t start, std::uint64_t len, const std::uint8_t* src, std::int64_t offset,
              std::uint8_t* data, std::uint32_t size) {
    // For a record at 88 of length 40 and a piece at 100 of size 50, lo is 100 and hi is 128: 28
    // bytes go from src + 12 to the start of the piece.
    const std::int64_t lo = std::max<std::int64_t>(start, offset);
    const std::int64_t hi = std::min<std::int64_t>(start + static_cast<std::int64_t>(len),
                                                   offset + size);
    if (hi <= lo) return;
    // A region without a source still takes up its place in the form, so it is written as zeros
    // and later offsets stay right.
    if (src)
        std::memcpy(data + (lo - offset), src + (lo - start), static_cast<std::size_t>(hi - lo));
    else
        std::memset(data + (lo - offset), 0, static_cast<std::size_t>(hi - lo));
}

// A record must not be split by the writer: a piece that holds its start
// holds all of it.
bool record_split(std::int64_t start, std::int64_t offset, std::uint32_t size) {
    // For a record at 88, a first piece of 100 bytes splits it, as 128 is past 100. A piece of 88
    // bytes does not, since it ends before the record starts.
    return start >= offset && start < offset + size && start + 40 > offset + size;
}

}  // namespace

int kx_dc_pattern_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                        const kx_device*, std::int64_t offset, std::uint8_t* data,
                        std::uint32_t* psize) {
    const kx_color_tile* t = pdc->colors.pattern.p_tile;
    if (!t) return 0;   // the null pattern colour: no data
    // Returns 1 and leaves *psize and data untouched when the saved colour has the same kind and
    // tile id.
    if (psdc && psdc->type == pdc->type && psdc->colors.pattern.id == t->id) return 1;
    // An eight-byte buffer at offset 0 asks for the id alone. This is tested before the size rules
    // below, which would refuse so short a first piece; the reader recognises the form by the same
    // length.
    if (offset == 0 && data && *psize == 8) {
        put64(data, t->id);
        return 0;
    }
    std::uint64_t total;
    std::uint32_t s1 = 0, s2 = 0;
    switch (tile_form(t)) {
        case form::clist:
            // A band-list tile is not carried by a band list: the band list
            // draws such fills through its default procedures, which play
            // the tile's own band list onto it.
            return kq_error_limitcheck;
        case form::trans: {
            const kx_pattern_trans* tr = t->ttrans;
            const std::int64_t S = std::int64_t{tr->planestride} * tr->n_chan;
            // The limit leaves room for the 88-byte header and the 36-byte record, so the total
            // still fits in 32 bits.
            if (S < 0 || S > UINT32_MAX - 124) return kq_error_rangecheck;
            s1 = static_cast<std::uint32_t>(S);
            total = 124 + std::uint64_t{s1};
            break;
        }
        default: {
            // Each region size includes its 40-byte record. A mask size of 0 therefore means no
            // mask, while a mask with no bits still counts 40.
            const std::uint64_t B =
                std::uint64_t{t->tbits.raster} * static_cast<std::uint32_t>(t->tbits.size.y) + 40;
            const std::uint64_t M =
                t->tmask.data ? std::uint64_t{t->tmask.raster} *
                                        static_cast<std::uint32_t>(t->tmask.size.y) + 40
                              : 0;
            if (B > UINT32_MAX || M > UINT32_MAX) return kq_error_rangecheck;
            s1 = static_cast<std::uint32_t>(B), s2 = static_cast<std::uint32_t>(M);
            // With 16 rows of raster 8 and a mask of 16 rows of raster 4, B is 168, M is 104 and
            // the total 360. The colour record is at 88, its bits at 128, the mask record at 256
            // and its bits at 296.
            total = 88 + B + M;
            break;
        }
    }
    // Null data is the size query: *psize receives the length of the whole form, whatever the
    // offset.
    if (!data) {
        if (total > UINT32_MAX) return kq_error_rangecheck;
        *psize = static_cast<std::uint32_t>(total);
        return 0;
    }
    const std::uint32_t size = *psize;
    if (offset < 0) return kq_error_rangecheck;
    // The first piece must hold the whole header, because the reader decodes it in one go and
    // keeps no part of it for later.
    if (offset == 0 && size < 88) return kq_error_unregistered;
    std::uint8_t hdr[88];
    encode_header(t, s1, s2, 0, 0, hdr);
    copy_out(0, 88, hdr, offset, data, size);
    if (tile_form(t) == form::trans) {
        const kx_pattern_trans* tr = t->ttrans;
        // A piece that enters the 36-byte record from its start or before must reach the end of it
        // at 124.
        if (offset <= 88 && 88 < offset + size && offset + size < 124)
            return kq_error_unregistered;
        std::uint8_t rec[36];
        const std::int32_t v[9] = {tr->rect.px,       tr->rect.py, tr->rect.qx,
                                   tr->rect.qy,       tr->rowstride, tr->planestride,
                                   tr->n_chan,        tr->width,   tr->height};
        std::memcpy(rec, v, 36);
        copy_out(88, 36, rec, offset, data, size);
        copy_out(124, s1, tr->transbytes, offset, data, size);
    } else {
        // Signed 64-bit copies let the region starts below be added to and compared with offsets
        // without wrapping.
        const std::int64_t B = s1, M = s2;
        std::uint8_t rec[40];
        if (record_split(88, offset, size)) return kq_error_unregistered;
        encode_bitmap(t->tbits, rec);
        copy_out(88, 40, rec, offset, data, size);
        copy_out(128, static_cast<std::uint64_t>(B - 40), t->tbits.data, offset, data, size);
        if (M) {
            if (record_split(88 + B, offset, size)) return kq_error_unregistered;
            encode_bitmap(t->tmask, rec);
            copy_out(88 + B, 40, rec, offset, data, size);
            copy_out(128 + B, static_cast<std::uint64_t>(M - 40), t->tmask.data, offset, data,
                     size);
        }
    }
    // The caller learns how much of its buffer was used. With a total of 360, a 100-byte buffer at
    // offset 300 reports 60, and one at offset 360 or beyond reports 0.
    const std::int64_t left = static_cast<std::int64_t>(total) - offset;
    *psize = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, size));
    return 0;
}

namespace {

// Copies the overlap of the piece with region [start, start + len) into dst
// (region-relative); the number of bytes copied.
std::uint32_t copy_in(std::int64_t start, std::uint64_t len, std::uint8_t* dst,
                      std::int64_t offset, const std::uint8_t* data, std::uint32_t size) {
    // The mirror of copy_out: the same overlap, copied from the piece into the region. The count
    // lets the reader report how many bytes it consumed.
    const std::int64_t lo = std::max<std::int64_t>(start, offset);
    const std::int64_t hi = std::min<std::int64_t>(start + static_cast<std::int64_t>(len),
                                                   offset + size);
    if (hi <= lo) return 0;
    if (dst) std::memcpy(dst + (lo - start), data + (lo - offset), static_cast<std::size_t>(hi - lo));
    return static_cast<std::uint32_t>(hi - lo);
}

// The overlap of the piece with a bitmap record, merged into the record's
// fields, which are checked against the bits allocated for them at once:
// the colour may be used before the rest of the record comes.  A field not
// yet (or only partly) arrived holds zero bytes, so it is never larger than
// its final value and a sound record passes at every cut.
int read_record(kx_strip_bitmap* b, int depth, std::uint32_t alloc, std::int64_t start,
                std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                std::uint32_t* pcount) {
    std::uint8_t rec[40];
    // Starts from the fields already received, so bytes brought by earlier pieces are kept when
    // this piece covers just part of the record.
    encode_bitmap(*b, rec);
    const std::uint32_t n = copy_in(start, 40, rec, offset, data, size);
    *pcount += n;
    // A piece that misses the record changes no field, so there is nothing new to check.
    if (!n) return 0;
    std::uint8_t* keep = b->data;
    decode_bitmap(rec, b);
    b->data = keep;
    if (!bitmap_fits(*b, depth, alloc)) return kq_error_rangecheck;
    return 0;
}

}  // namespace

int kx_dc_pattern_read_raster(kx_color_tile* t, const std::uint8_t* header, std::int64_t offset,
                              const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem) {
    std::uint32_t B, M;
    // A header marks the first piece, which sizes and allocates the buffers. Null means a later
    // piece, which recovers the sizes from the tile.
    if (header) {
        B = get32(header + 8);
        M = get32(header + 12);
        // Sizes below 40 would wrap round in the subtractions that follow, and the sum is held so
        // that the whole form stays within 32 bits.
        if (B < 40 || (M != 0 && M < 40) || std::uint64_t{B} + M > UINT32_MAX - 88)
            return kq_error_rangecheck;
        t->tbits = kx_strip_bitmap{};
        t->tmask = kx_strip_bitmap{};
        t->read_bits_size = B - 40;
        t->read_mask_size = M ? M - 40 : 0;
        // At least one byte is requested even for an empty region. For the mask this matters
        // later, as a non-null tmask.data is how further pieces know that a mask region exists.
        t->tbits.data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, std::max<std::uint32_t>(B - 40, 1), "kx_dc_pattern_read_raster"));
        if (!t->tbits.data) return kq_error_vmerror;
        if (M) {
            t->tmask.data = static_cast<std::uint8_t*>(kq_alloc_bytes(
                mem, std::max<std::uint32_t>(M - 40, 1), "kx_dc_pattern_read_raster"));
            if (!t->tmask.data) return kq_error_vmerror;
        }
        // Marks the tile as not a band list; kx_dc_pattern_read refuses later pieces for a tile
        // that has cdev set.
        t->cdev = nullptr;
    } else {
        B = t->read_bits_size + 40;
        M = t->tmask.data ? t->read_mask_size + 40 : 0;
    }
    std::uint32_t count = 0;
    // The record is read and checked before its bits are copied, and B - 40, the allocated size,
    // is the bound for both.
    int code = read_record(&t->tbits, t->depth, B - 40, 88, offset, data, size, &count);
    if (code < 0) return code;
    count += copy_in(128, B - 40, t->tbits.data, offset, data, size);
    if (M) {
        // The mask holds one bit per pixel, so its rows are checked at depth 1 and not at the
        // tile's depth.
        code = read_record(&t->tmask, 1, M - 40, 88 + std::int64_t{B}, offset, data, size, &count);
        if (code < 0) return code;
        count += copy_in(128 + std::int64_t{B}, M - 40, t->tmask.data, offset, data, size);
    }
    return static_cast<int>(count);
}

int kx_dc_pattern_read_trans_buff(kx_color_tile* t, std::int64_t offset, const std::uint8_t* data,
                                  std::uint32_t size, kq_memory_t* mem) {
    kx_pattern_trans* tr = t->ttrans;
    const std::int64_t S = std::int64_t{tr->planestride} * tr->n_chan;
    // Strides and channel count came from the stream, so they are checked before their product
    // sizes an allocation.
    if (tr->planestride < 0 || tr->n_chan < 0 || S > UINT32_MAX - 124) return kq_error_rangecheck;
    // The first piece allocates the buffer and later pieces add to it; at least one byte is
    // requested so that an empty buffer still has a pointer.
    if (!tr->transbytes) {
        tr->transbytes = static_cast<std::uint8_t*>(kq_alloc_bytes(
            mem, static_cast<std::uint32_t>(std::max<std::int64_t>(S, 1)),
            "kx_dc_pattern_read_raster"));
        if (!tr->transbytes) return kq_error_vmerror;
    }
    if (offset > 124 + S) return 0;
    return static_cast<int>(copy_in(124, static_cast<std::uint64_t>(S), tr->transbytes, offset,
                                    data, size));
}

int kx_dc_pattern_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color*,
                       const kx_device*, std::int64_t offset, const std::uint8_t* data,
                       std::uint32_t size, kq_memory_t* mem) {
    if (offset < 0) return kq_error_rangecheck;
    // Tile data belongs to the cache, which frees it with its own memory.
    if (const kx_pattern_cache* pcache = pis ? gstate_pattern_cache(pis) : nullptr)
        mem = pcache->memory;
    // Offset 0 starts a new colour, so the old mask id and tile are dropped. The length then
    // chooses the form: 0 for the null pattern, 8 for an id alone, 88 or more for a tile.
    if (offset == 0) {
        pdc->mask.id = 0;
        pdc->mask.m_tile = nullptr;
        if (size == 0) {
            pdc->type = &kx_dc_pattern;
            pdc->colors.pattern.p_tile = nullptr;
            return 0;
        }
        // The id is kept in mask.id and no tile is attached, so this form cannot be continued with
        // further pieces.
        if (size == 8) {
            pdc->type = &kx_dc_pattern;
            pdc->colors.pattern.p_tile = nullptr;
            pdc->mask.id = get64(data);
            return 8;
        }
        if (size < 88) return kq_error_unregistered;
        const kx_bitmap_id id = get64(data);
        kx_color_tile* t = nullptr;
        int code = kx_pattern_cache_get_entry(const_cast<kq_imager_state*>(pis), id, &t);
        if (code < 0) return code;
        mem = gstate_pattern_cache(pis)->memory;
        pdc->type = &kx_dc_pattern;
        pdc->colors.pattern.p_tile = t;
        pdc->mask.id = id;
        float m[6];
        std::memcpy(m, data + 24, 24);
        t->step_matrix = kq_matrix{m[0], m[1], m[2], m[3], m[4], m[5]};
        double b[4];
        std::memcpy(b, data + 48, 32);
        t->bbox = kq_rect{{b[0], b[1]}, {b[2], b[3]}};
        t->depth = data[82];
        t->tiling_type = data[83];
        t->is_simple = data[84];
        t->tiles_overlap = data[85];
        t->is_dummy = 0;
        // The depth takes part in the row check of bitmap_fits, so a value outside 1 to 64 is
        // refused before any bitmap is read.
        if (t->depth < 1 || t->depth > 64) return kq_error_rangecheck;
        if (data[80]) {
            // Band-list tiles need the band list to be played back.
            return kq_error_unregistered;
        }
        if (data[81]) {
            t->ttrans = new_pattern_trans_buff(mem);
            if (!t->ttrans) return kq_error_vmerror;
            // The header and the nine-integer record must arrive together, as 88 + 36 = 124,
            // because the buffer size depends on planestride and n_chan.
            if (size < 124) return kq_error_unregistered;
            std::int32_t v[9];
            std::memcpy(v, data + 88, 36);
            kx_pattern_trans* tr = t->ttrans;
            tr->rect = {v[0], v[1], v[2], v[3]};
            tr->rowstride = v[4];
            tr->planestride = v[5];
            tr->n_chan = v[6];
            tr->width = v[7];
            tr->height = v[8];
            tr->pdev14 = nullptr;
            // The header's region size must agree with the strides. Only the low 32 bits are
            // compared here; kx_dc_pattern_read_trans_buff then checks the full product.
            if (get32(data + 8) != static_cast<std::uint32_t>(std::int64_t{v[5]} * v[6]))
                return kq_error_rangecheck;
            pdc->type = &kx_dc_pattern_trans;
            code = kx_dc_pattern_read_trans_buff(t, 124, data + 124, size - 124, mem);
            return code < 0 ? code : 124 + code;
        }
        // The header is passed separately, and the rest of the piece is given with its true offset
        // of 88. A 200-byte piece that ends inside the colour bits yields 112 there and returns
        // 200.
        code = kx_dc_pattern_read_raster(t, data, 88, data + 88, size - 88, mem);
        return code < 0 ? code : 88 + code;
    }
    // Later pieces carry no form flag, so the tile left in the colour by the first piece decides
    // how they are read. The caller must pass the same colour each time.
    kx_color_tile* t = pdc->colors.pattern.p_tile;
    if (!t) return kq_error_unregistered;
    if (t->ttrans) return kx_dc_pattern_read_trans_buff(t, offset, data, size, mem);
    if (t->cdev) return kq_error_unregistered;
    return kx_dc_pattern_read_raster(t, nullptr, offset, data, size, mem);
}

}  // namespace corvane
