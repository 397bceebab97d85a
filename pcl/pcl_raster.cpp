// Raster rows into a sampled image.  Planes not sent for a row are
// decompressed from empty input (method 0 clears them, the delta methods
// keep them); several planes are combined into one byte per pixel.
#include "pcl/pcl_raster.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_client.h"
#include "base/image/image4.h"
#include "base/image/image_types.h"
#include "base/path/path_construct.h"
#include "base/state/state_rop.h"
#include "base/color/indexed_cspace.h"
#include "pcl/pcl_cmap.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "base/memory/memory.h"
#include "base/state/coord_ops.h"

namespace corvane {

namespace {

// The cap keeps later sums inside 32 bits: at 2^24 pixels of 24 bits a row takes 50,331,648 bytes,
// and width and height still fit the signed 32-bit fields of the image.
constexpr std::uint32_t max_raster_dim = 1u << 24;

// The bits of a packed row from bit `bit` on, most significant first.
unsigned get_bits(const std::uint8_t* row, std::uint64_t bit, int n)
{
    // Works one bit at a time, so a field may straddle bytes: with row[0] = 0x18, two bits from
    // bit 3 give 3. Only bytes holding requested bits are read.
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++bit)
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
}

// The drawing colour for mask rows: white, then back to the current pattern.
int mask_color(pcl_raster_t* prast, bool white)
{
    // pcl_raster_create_setup leaves pcs null. Without a PCL state the colour is left as it is and
    // the call succeeds.
    pcl_state_t* pcs = prast->pcs;
    if (!pcs)
        return 0;
    if (white)
        return pcl_set_drawing_color(pcs, pcl_pattern_solid_white, 0, true);
    return pcl_set_drawing_color(pcs, pcs->pattern_type, pcs->pattern_id, true);
}

// Opens the second image, which paints white pixels through the two-entry mask_cspace. Under
// transparency it is an ImageType 4 image keyed on sample 0, so only the set mask bits paint;
// otherwise both entries are drawn.
int create_mask_enumerator(pcl_raster_t* prast)
{
    union {
        kq_image1_t i1;
        kq_image4_t i4;
    } u;
    kq_pixel_image_t* pim;
    if (prast->flags & pcl_raster_transparent) {
        kq_image4_t_init(&u.i4, prast->mask_cspace);
        u.i4.color_key[0] = 0;
        pim = &u.i4;
    } else {
        kq_image_t_init_adjust(&u.i1, prast->mask_cspace, false);
        pim = &u.i1;
    }
    // src_height is what remains after close_image and filled runs, so an image opened partway
    // down the raster covers only the rows still to come.
    pim->Width = static_cast<std::int32_t>(prast->src_width);
    pim->Height = static_cast<std::int32_t>(prast->src_height);
    pim->BitsPerComponent = 1;
    pim->Decode[0] = 0;
    pim->Decode[1] = 1;
    pim->combine_with_color = !(prast->pcs && prast->pcs->personality == pcl5e);
    pim->ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kq_image_enum* pen = kq_image_enum_alloc(prast->memory, "Create image for PCL raster");
    if (!pen)
        return kq_error_vmerror;
    kx_image_enum_common_t* pie = nullptr;
    int code = kq_image_begin_typed(pim, prast->pgs, pim->combine_with_color != 0, &pie);
    if (code >= 0)
        code = kq_image_enum_init(pen, pie, pim, prast->pgs);
    // mask_pen is set only on success, so a failed start leaves it null and close_image has
    // nothing to end.
    if (code < 0) {
        kq_free_object(prast->memory, pen, "Create image for PCL raster");
        return code;
    }
    prast->mask_pen = pen;
    return 0;
}

// One row of the mask image: the generator's bits for the row just fed, or
// all ones (blank rows, drawn with the raster operation 255).
int process_mask_row(pcl_raster_t* prast, const std::uint8_t* const* rows, bool all_ones)
{
    // The buffer is allocated on first use and kept until free_raster, while mask_pen ends with
    // each close_image and is opened again by the next mask row.
    const std::uint32_t nbytes = (prast->src_width + 7) / 8;
    if (!prast->mask_buff) {
        prast->mask_buff = static_cast<std::uint8_t*>(kq_alloc_bytes(prast->memory, nbytes, "PCL raster mask buffer"));
        if (!prast->mask_buff)
            return kq_error_vmerror;
    }
    if (!prast->mask_pen) {
        const int code = create_mask_enumerator(prast);
        if (code < 0)
            return code;
    }
    int code = mask_color(prast, true);
    if (code < 0)
        return code;
    // The operation is saved here because only all-ones rows change it; it goes back right after
    // the row is fed, whether or not feeding succeeded.
    const int rop = kq_currentrasterop(prast->pgs);
    if (all_ones) {
        std::memset(prast->mask_buff, 0xFF, nbytes);
        kq_setrasterop(prast->pgs, 255);
    } else {
        const int bits = prast->mask_gen == pcl_mask_gen_1byte ? 8 : prast->bits;
        pcl_raster_gen_mask(prast->mask_gen, prast->mask_value, bits, rows, prast->src_width, prast->mask_buff);
    }
    std::uint32_t used = 0;
    code = kq_image_next(prast->mask_pen, prast->mask_buff, nbytes, &used);
    if (all_ones)
        kq_setrasterop(prast->pgs, rop);
    // The pattern colour is restored even when feeding failed, or later drawing would stay white.
    // The feeding error takes precedence over one from the restore.
    const int c2 = mask_color(prast, false);
    return code < 0 ? code : c2 < 0 ? c2 : 0;
}

int create_image_enumerator(pcl_raster_t* prast)
{
    const bool indexed = (prast->flags & pcl_raster_indexed) != 0;
    const int ncomps = indexed ? 1 : 3;
    // Consolidated planes are one byte per pixel. Otherwise the depth is per component: one
    // indexed plane of 4 bits gives 4, one packed direct plane of 24 bits gives 24 / 3 = 8, and
    // three direct planes of 8 bits give 24 / 3 = 8. The nplanes test matters because a single
    // remapped plane also has cons_buff but keeps its packed depth.
    const int bpc = prast->cons_buff && prast->nplanes > 1 ? 8 : prast->bits * prast->nplanes / ncomps;
    // A white index that no sample can hold turns keying off. pcl_raster_create passes 1 <<
    // nplanes for Indexed spaces, so with 3 planes the test is 8 < 8 and a plain image is used.
    // Interpolated rasters are not keyed either.
    const bool keyed = (prast->flags & pcl_raster_transparent) && !(prast->flags & pcl_raster_interpolate) &&
                       (!indexed || prast->wht_indx < (1u << std::min(prast->bits * prast->nplanes, 31)));
    union {
        kq_image1_t i1;
        kq_image4_t i4;
    } u;
    kq_pixel_image_t* pim;
    if (keyed) {
        kq_image4_t_init(&u.i4, prast->pindexed);
        pim = &u.i4;
    } else {
        kq_image_t_init_adjust(&u.i1, prast->pindexed, false);
        pim = &u.i1;
    }
    pim->Width = static_cast<std::int32_t>(prast->src_width);
    pim->Height = static_cast<std::int32_t>(prast->src_height);
    pim->BitsPerComponent = bpc;
    const std::uint32_t top = (1u << bpc) - 1;
    if (indexed && prast->pindexed->type->index != kq_color_space_index_Indexed) {
        // The white/black stand-in given as DeviceGray: sample 0 white, 1 black.
        pim->Decode[0] = 1;
        pim->Decode[1] = 0;
        if (keyed)
            u.i4.color_key[0] = 0;
    } else if (indexed) {
        // Decoding 0 to top leaves each sample equal to its palette index; with 4 bits, sample 15
        // decodes to 15.
        pim->Decode[0] = 0;
        pim->Decode[1] = static_cast<float>(top);
        if (keyed)
            u.i4.color_key[0] = prast->wht_indx;
    } else {
        // The key is a raw sample, taken before decoding. With 8 bits, a pair of 0 to 1 keys 255,
        // a pair of 1 to 0 keys 0, and any other pair keys 256, which no sample reaches.
        for (int c = 0; c < 3; ++c) {
            const float lo = prast->decode[2 * c], hi = prast->decode[2 * c + 1];
            pim->Decode[2 * c] = lo;
            pim->Decode[2 * c + 1] = hi;
            // The sample that gives white; none when neither end is white.
            if (keyed)
                u.i4.color_key[c] = lo == 1.0f ? 0 : hi == 1.0f ? top : top + 1;
        }
        // Must agree with feed_row, which hands over three separate planes through
        // kq_image_next_planes when nsrcs is 3.
        if (prast->nsrcs == 3)
            pim->format = kq_image_format_component_planar;
    }
    pim->Interpolate = (prast->flags & pcl_raster_interpolate) != 0;
    pim->combine_with_color = 1;
    // With the identity matrix one image row is one unit of raster space, which is why close_image
    // can translate by a plain row count.
    pim->ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kq_image_enum* pen = kq_image_enum_alloc(prast->memory, "Create image for PCL raster");
    if (!pen)
        return kq_error_vmerror;
    kx_image_enum_common_t* pie = nullptr;
    int code = kq_image_begin_typed(pim, prast->pgs, true, &pie);
    if (code >= 0)
        code = kq_image_enum_init(pen, pie, pim, prast->pgs);
    if (code < 0) {
        kq_free_object(prast->memory, pen, "Create image for PCL raster");
        return code;
    }
    prast->pen = pen;
    return 0;
}

// Ends the image, moves raster space down past its rows and starts the
// count again below them.
int close_image(pcl_raster_t* prast)
{
    // Every step runs even after a failure, so both enumerators are released and the counts stay
    // consistent; the first error is the one returned.
    int code = 0;
    if (prast->pen) {
        code = kq_image_cleanup_and_free_enum(prast->pen, prast->pgs);
        prast->pen = nullptr;
    }
    if (prast->mask_pen) {
        const int c1 = kq_image_cleanup_and_free_enum(prast->mask_pen, prast->pgs);
        prast->mask_pen = nullptr;
        if (code >= 0 && c1 < 0)
            code = c1;
    }
    if (prast->pgs && prast->rows_rendered > 0) {
        const int c2 = kq_translate(prast->pgs, 0, prast->rows_rendered);
        if (code >= 0 && c2 < 0)
            code = c2;
    }
    // src_height plus rows_closed stays equal to the original height. With 100 rows allowed and 30
    // rendered, this leaves 70 and 30 with rows_rendered at 0, so pcl_raster_rows_done still
    // reports 30. A second call with no new rows moves nothing.
    prast->src_height -= prast->rows_rendered;
    prast->rows_closed += prast->rows_rendered;
    prast->rows_rendered = 0;
    return code;
}

// Feeds the current row to the image: plane 0 (remapped into the
// consolidation buffer when the palette has a table), the consolidated
// planes, or three sources.
int feed_row(pcl_raster_t* prast)
{
    std::uint32_t used[3] = {0, 0, 0};
    if (prast->nsrcs == 3) {
        kq_const_bytes planes[3];
        for (int i = 0; i < 3; ++i)
            planes[i] = kq_const_bytes{prast->pseed_rows[i].pdata, prast->pseed_rows[i].size};
        const int code = kq_image_next_planes(prast->pen, planes, used);
        // The colour row is fed before its mask row, and a failure there skips the mask.
        if (code < 0 || !prast->mask_gen)
            return code < 0 ? code : 0;
        const std::uint8_t* rows[3] = {planes[0].data, planes[1].data, planes[2].data};
        return process_mask_row(prast, rows, false);
    }
    const std::uint8_t* row = prast->pseed_rows[0].pdata;
    std::uint32_t size = prast->pseed_rows[0].size;
    if (prast->nplanes > 1) {
        pcl_raster_consolidate_planes(prast->pseed_rows, prast->nplanes, prast->src_width, prast->cons_buff,
                                      prast->remap_ary);
        row = prast->cons_buff;
        size = prast->cons_size;
    } else if (prast->remap_ary) {
        // The seed row stays as sent: the delta methods build on it.
        std::memcpy(prast->cons_buff, row, size);
        // Remapping works in place on the packed copy, so the row keeps its size and depth.
        pcl_cmap_int_apply_ary(prast->remap_ary, prast->cons_buff, prast->bits, prast->src_width);
        row = prast->cons_buff;
    }
    const int code = kq_image_next(prast->pen, row, size, &used[0]);
    if (code < 0 || !prast->mask_gen)
        return code < 0 ? code : 0;
    // The mask generator sees the row after consolidation and remapping, so mask_value is compared
    // with the remapped indices, not with those sent.
    const std::uint8_t* rows[3] = {row, nullptr, nullptr};
    return process_mask_row(prast, rows, false);
}

// Finishes the planes not yet received, then counts and draws the row. plane_index is the first
// plane still missing on entry and 0 on leaving, except when the height is used up and the row is
// dropped untouched.
int process_row(pcl_raster_t* prast, int method)
{
    if (prast->rows_rendered >= prast->src_height)
        return 0;
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    for (std::uint32_t i = prast->plane_index; i < prast->nplanes; ++i)
        if (proc)
            proc(&prast->pseed_rows[i], nullptr, 0);
    prast->plane_index = 0;
    if (prast->clip_all) {
        ++prast->rows_rendered;
        return 0;
    }
    // Opened only when a row is really drawn, and again after close_image has ended the previous
    // image.
    if (!prast->pen) {
        const int code = create_image_enumerator(prast);
        if (code < 0)
            return code;
    }
    // Counted before feeding, so close_image moves past this row even if feeding it fails.
    ++prast->rows_rendered;
    return feed_row(prast);
}

// The previous row again, n times.
int repeat_row(pcl_raster_t* prast, std::uint32_t n)
{
    // The unsigned subtraction relies on rows_rendered never exceeding src_height, which the check
    // in process_row and the same cut in pcl_raster_zero_rows maintain.
    n = std::min(n, prast->src_height - prast->rows_rendered);
    int code = 0;
    for (std::uint32_t i = 0; i < n && code >= 0; ++i) {
        prast->plane_index = prast->nplanes;   // the planes stay as they are
        code = process_row(prast, 0);
    }
    return code;
}

// Walks the blocks of one adaptive transfer; pos carries the parser's place between calls. The
// first error ends the walk, and the blocks after it are not applied.
int add_adaptive(pcl_raster_t* prast, const std::uint8_t* data, std::size_t n)
{
    std::size_t pos = 0;
    pcl_adaptive_block_t blk;
    int code = 0;
    while (code >= 0 && pcl_adaptive_next_block(data, n, &pos, &blk)) {
        switch (blk.kind) {
        case pcl_adaptive_row:
            pcl_decomp_proc_for(blk.method)(&prast->pseed_rows[0], blk.data, blk.data_size);
            // Only plane 0 gets data from an adaptive row. Passing method 0 then clears the other
            // planes, if there are several.
            prast->plane_index = 1;
            code = process_row(prast, 0);
            break;
        case pcl_adaptive_blank:
            code = pcl_raster_zero_rows(prast, blk.count);
            break;
        case pcl_adaptive_repeat:
            code = repeat_row(prast, blk.count);
            break;
        }
    }
    return code;
}

// Also serves for half-built rasters: fields not yet filled are zero from the memset in
// pcl_raster_create_setup. It does not end pen or mask_pen, so a raster that has drawn must go
// through close_image first.
void free_raster(pcl_raster_t* prast)
{
    kq_memory_t* mem = prast->memory;
    if (prast->pseed_rows) {
        for (int i = 0; i < prast->nplanes; ++i)
            kq_free_object(mem, prast->pseed_rows[i].pdata, "Complete PCL raster");
        kq_free_object(mem, prast->pseed_rows, "Complete PCL raster");
    }
    kq_free_object(mem, prast->cons_buff, "PCL raster consolidation buff");
    kq_free_object(mem, prast->remap_ary, "Complete PCL raster");
    kq_free_object(mem, prast->mask_buff, "PCL raster mask buffer");
    if (prast->mask_cspace)
        rc_decrement(prast->mask_cspace, "pcl_cs_indexed_release");
    if (prast->pindexed)
        rc_decrement(prast->pindexed, "Complete PCL raster");
    kq_free_object(mem, prast, "Complete PCL raster");
}

}  // namespace

void pcl_raster_gen_mask(int gen, std::uint64_t value, int bits, const std::uint8_t* const* rows,
                         std::uint32_t width, std::uint8_t* out)
{
    // Clearing first means that only hits need writing, and the padding bits after the last pixel
    // stay 0.
    std::memset(out, 0, (width + 7) / 8);
    for (std::uint32_t x = 0; x < width; ++x) {
        bool hit = false;
        switch (gen) {
        case pcl_mask_gen_1byte:
            hit = rows[0][x] == static_cast<std::uint8_t>(value);
            break;
        // Masking keeps one copy of the index: with 4 bits, a value of 0x55 is compared as 5.
        case pcl_mask_gen_subbyte:
            // The value is the index repeated across a byte.
            hit = get_bits(rows[0], static_cast<std::uint64_t>(x) * bits, bits) ==
                  (static_cast<unsigned>(value) & ((1u << bits) - 1));
            break;
        case pcl_mask_gen_multibyte: {
            // bits covers the whole pixel here: at 3 bits each component has 1, and pixel 2 starts
            // at bit 6, so its third component lies in the next byte.
            const int cb = bits / 3;
            hit = true;
            for (int c = 0; c < 3 && hit; ++c) {
                // The shifts 16, 8 and 0 pick the r, g and b bytes. Each is treated as on or off:
                // any nonzero byte asks for a component of all ones, so 0xFF00FF with 8-bit
                // components wants 255, 0, 255.
                const unsigned want = (value >> (16 - 8 * c)) & 0xFF ? (1u << cb) - 1 : 0;
                hit = get_bits(rows[0], static_cast<std::uint64_t>(x) * bits + c * cb, cb) == want;
            }
            break;
        }
        case pcl_mask_gen_multisrc:
            // Every plane equal to its byte of the value.
            hit = true;
            for (int c = 0; c < 3 && hit; ++c) {
                const unsigned want = (value >> (16 - 8 * c)) & 0xFF ? (1u << bits) - 1 : 0;
                hit = get_bits(rows[c], static_cast<std::uint64_t>(x) * bits, bits) == want;
            }
            break;
        default:
            break;
        }
        // The leftmost pixel is the top bit: pixel 10 sets 0x20 in byte 1.
        if (hit)
            out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80u >> (x & 7)));
    }
}

namespace {

// Each byte value spread over eight bytes, one per bit, most significant
// bit first in memory: the pixels of a packed byte as 0/1 bytes.
struct bit_spread_table {
    std::uint64_t v[256];
    constexpr bit_spread_table() : v{}
    {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint8_t bytes[8] = {};
            for (int j = 0; j < 8; ++j)
                bytes[j] = static_cast<std::uint8_t>((b >> (7 - j)) & 1u);
            // bit_cast keeps the memory order, so 0xA0 becomes the bytes 1, 0, 1, 0, 0, 0, 0, 0 on
            // hosts of either byte order. The integer value differs between them, which matters to
            // code that shifts bytes out.
            v[b] = std::bit_cast<std::uint64_t>(bytes);
        }
    }
};
constexpr bit_spread_table bit_spread;

}  // namespace

// Gathers the planes that are not blank, keeping each one's bit number, so that a blank plane
// costs nothing per pixel. If all are blank, every pixel becomes 0, or table[0] with a table.
void pcl_raster_consolidate_planes(const pcl_seed_row_t* rows, int nplanes, std::uint32_t width, std::uint8_t* out,
                                   const std::uint8_t* table)
{
    // Eight pixels at a time: each plane's byte spread to one bit of eight
    // output bytes.
    const std::uint32_t whole = width / 8;
    const std::uint8_t* src[8];
    int shift[8];
    int n = 0;
    for (int i = 0; i < nplanes && i < 8; ++i) {
        if (rows[i].is_blank)
            continue;
        src[n] = rows[i].pdata;
        shift[n++] = i;
    }
    for (std::uint32_t k = 0; k < whole; ++k) {
        // Each spread byte is 0 or 1 and the shift is at most 7, so bits never cross into a
        // neighbouring pixel's byte. A pixel set in planes 0 and 2 becomes 1 | 4 = 5.
        std::uint64_t acc = 0;
        for (int j = 0; j < n; ++j)
            acc |= bit_spread.v[src[j][k]] << shift[j];
        std::uint8_t* o = out + 8 * static_cast<std::size_t>(k);
        if (table) {
            // The loop takes the low byte first, which is the leftmost pixel on a little-endian
            // host but the rightmost on a big-endian one, hence the mirrored index.
            for (int b = 0; b < 8; ++b, acc >>= 8)
                o[std::endian::native == std::endian::little ? b : 7 - b] = table[acc & 0xFF];
        } else {
            std::memcpy(o, &acc, 8);
        }
    }
    // The last width % 8 pixels go one by one: for a width of 20, two whole groups are done above
    // and pixels 16 to 19 here.
    for (std::uint32_t x = whole * 8; x < width; ++x) {
        std::uint8_t v = 0;
        for (int j = 0; j < n; ++j)
            if (src[j][x >> 3] & (0x80 >> (x & 7)))
                v = static_cast<std::uint8_t>(v | (1u << shift[j]));
        out[x] = table ? table[v] : v;
    }
}

// Takes over setup->remap from the moment it is called: every failure frees it, so the caller must
// not free it again. The colour space is shared instead, with a reference of its own.
int pcl_raster_create_setup(kq_memory_t* mem, kq_state* pgs, const pcl_raster_setup_t* setup, std::uint32_t width,
                            std::uint32_t height, bool clip_all, pcl_raster_t** pprast)
{
    *pprast = nullptr;
    const bool indexed = (setup->flags & pcl_raster_indexed) != 0;
    const int np = setup->nplanes, bits = setup->bits;
    bool ok = width != 0 && height != 0 && width <= max_raster_dim && height <= max_raster_dim && setup->pcspace;
    // An index must fit in one byte, so either several planes carry one bit each or a single plane
    // carries up to 8. Direct colour has a single source of packed triples or three sources, and
    // takes no remap table.
    if (indexed)
        ok = ok && setup->nsrcs == 1 && np >= 1 && np <= 8 && bits >= 1 && bits <= 8 && (np == 1 || bits == 1);
    else
        ok = ok && ((np == 1 && setup->nsrcs == 1 && bits % 3 == 0 && bits >= 3 && bits <= 24) ||
                    (np == 3 && setup->nsrcs == 3 && bits >= 1 && bits <= 8)) &&
             !setup->remap;
    // Each generator is admitted only for the row form that feed_row will hand it: packed indices,
    // whole index bytes, packed triples or three planes.
    switch (setup->mask_gen) {
    case pcl_mask_gen_none:
        break;
    case pcl_mask_gen_subbyte:
        ok = ok && indexed && np == 1 && bits < 8;
        break;
    case pcl_mask_gen_1byte:
        ok = ok && indexed && (np > 1 || bits == 8);
        break;
    case pcl_mask_gen_multibyte:
        ok = ok && !indexed && np == 1;
        break;
    case pcl_mask_gen_multisrc:
        ok = ok && !indexed && np == 3;
        break;
    default:
        ok = false;
    }
    if (!ok) {
        kq_free_object(mem, setup->remap, "Complete PCL raster");
        return kq_error_rangecheck;
    }
    auto* prast = static_cast<pcl_raster_t*>(kq_alloc_bytes(mem, sizeof(pcl_raster_t), "start PCL raster"));
    if (!prast) {
        kq_free_object(mem, setup->remap, "Complete PCL raster");
        return kq_error_vmerror;
    }
    // Zeroing everything lets each later failure path simply call free_raster, which now also owns
    // the remap table.
    std::memset(prast, 0, sizeof *prast);
    prast->memory = mem;
    prast->pgs = pgs;
    prast->nplanes = static_cast<std::uint8_t>(np);
    prast->bits = static_cast<std::uint8_t>(bits);
    prast->nsrcs = static_cast<std::uint8_t>(setup->nsrcs);
    prast->flags = setup->flags;
    prast->wht_indx = indexed ? setup->wht_indx : 1;
    prast->remap_ary = setup->remap;
    std::memcpy(prast->decode, setup->decode, sizeof prast->decode);
    prast->src_width = width;
    prast->src_height = height;
    prast->clip_all = clip_all;
    rc_increment(setup->pcspace);
    prast->pindexed = setup->pcspace;
    // Rounded up to whole bytes: 10 pixels of 3 bits are 30 bits, so 4 bytes.
    const std::uint32_t row_bytes =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) * static_cast<unsigned>(bits) + 7) / 8);
    prast->pseed_rows = static_cast<pcl_seed_row_t*>(
        kq_alloc_bytes(mem, sizeof(pcl_seed_row_t) * np, "start PCL raster"));
    if (!prast->pseed_rows) {
        free_raster(prast);
        return kq_error_vmerror;
    }
    // All entries are cleared before any row is allocated, because free_raster walks all np of
    // them even if the second loop stops early.
    for (int i = 0; i < np; ++i)
        prast->pseed_rows[i] = pcl_seed_row_t{};
    for (int i = 0; i < np; ++i) {
        auto* row = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, row_bytes, "start PCL raster"));
        if (!row) {
            free_raster(prast);
            return kq_error_vmerror;
        }
        std::memset(row, 0, row_bytes);
        prast->pseed_rows[i] = pcl_seed_row_t{row_bytes, true, row};
    }
    if (indexed && (np > 1 || prast->remap_ary)) {
        // Whole groups of 8 pixels, as the planes are spread a byte at a time.
        prast->cons_size = np > 1 ? width : row_bytes;
        const std::uint32_t alloc = np > 1 ? ((width + 7) / 8) * 8 : row_bytes;
        prast->cons_buff = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, alloc, "PCL raster consolidation buff"));
        if (!prast->cons_buff) {
            free_raster(prast);
            return kq_error_vmerror;
        }
    }
    if (setup->mask_gen != pcl_mask_gen_none) {
        // Entry 1 is the white of the raster's colours; entry 0 is keyed out.
        kq_color_space* base = indexed ? kq_cspace_base_space(setup->pcspace) : setup->pcspace;
        // The limit of 4 matches the white values filled in below.
        const int ncomps = base ? kq_color_space_num_components(base) : 0;
        int code = base && ncomps >= 1 && ncomps <= 4 ? 0 : kq_error_rangecheck;
        kq_client_color white{};
        for (int c = 0; c < 4; ++c)
            white.paint.values[c] = 1;
        // Direct colour keeps the all-ones white; an indexed raster takes the colour its palette
        // holds at wht_indx.
        if (code >= 0 && indexed)
            code = kq_cspace_indexed_lookup(setup->pcspace, static_cast<int>(setup->wht_indx), &white);
        if (code >= 0)
            code = kq_cspace_build_Indexed(&prast->mask_cspace, base, 2, nullptr, 0, mem);
        if (code < 0) {
            free_raster(prast);
            return code;
        }
        // Values are stored entry after entry: for three components, v[0..2] is entry 0 and
        // v[3..5] is the white.
        float* v = kq_cspace_indexed_value_array(prast->mask_cspace);
        for (int c = 0; c < ncomps; ++c) {
            v[c] = 0;
            v[ncomps + c] = white.paint.values[c];
        }
        // Set last, so a raster with a generator always has the mask space its mask image needs.
        prast->mask_gen = setup->mask_gen;
        prast->mask_value = setup->mask_value;
    }
    *pprast = prast;
    return 0;
}

int pcl_raster_create(kq_memory_t* mem, kq_state* pgs, kq_color_space* pindexed, int nplanes,
                      std::uint32_t width, std::uint32_t height, std::uint8_t flags, bool clip_all,
                      pcl_raster_t** pprast)
{
    *pprast = nullptr;
    if (!pindexed || nplanes < 1 || nplanes > 8)
        return kq_error_rangecheck;
    pcl_raster_setup_t setup{};
    setup.pcspace = pindexed;
    setup.nplanes = nplanes;
    setup.bits = 1;
    setup.nsrcs = 1;
    // One past the largest index, so no sample matches it: 3 planes give indices 0 to 7 and a
    // white index of 8.
    setup.wht_indx = 1u << nplanes;
    if (pindexed->type->index == kq_color_space_index_Indexed) {
        setup.flags = static_cast<std::uint8_t>(flags | pcl_raster_indexed);
    } else if (nplanes == 1 && pindexed->type->index == kq_color_space_index_DeviceGray) {
        // The white/black stand-in given as DeviceGray: sample 0 white, 1 black.
        setup.flags = static_cast<std::uint8_t>(flags | pcl_raster_indexed | pcl_raster_zero_white);
        setup.wht_indx = 0;
    } else {
        return kq_error_rangecheck;
    }
    return pcl_raster_create_setup(mem, pgs, &setup, width, height, clip_all, pprast);
}

// Each call fills the next seed row, and the call with is_row set outputs the row. With 3 planes,
// one plane call followed by a row call fills planes 0 and 1; process_row then runs the same
// method with empty input on plane 2.
int pcl_raster_add_plane(pcl_raster_t* prast, int method, const std::uint8_t* data, std::size_t n, bool is_row)
{
    // Adaptive data holds whole rows, so it bypasses plane_index, and each block is checked
    // against the height on its own.
    if (method == 5) {
        if (!is_row)
            return 0;
        return add_adaptive(prast, data, n);
    }
    if (prast->rows_rendered >= prast->src_height)
        return 0;
    // Planes beyond those the palette has are ignored, but a row that ends
    // with one is still printed (drivers send four planes, KCMY, whatever
    // the palette).
    if (prast->plane_index >= prast->nplanes)
        return is_row ? process_row(prast, 0) : 0;
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    if (!proc)
        return 0;
    proc(&prast->pseed_rows[prast->plane_index++], data, n);
    return is_row ? process_row(prast, method) : 0;
}

int pcl_raster_zero_rows(pcl_raster_t* prast, std::uint32_t n)
{
    const std::uint32_t asked = n;
    n = std::min(n, prast->src_height - prast->rows_rendered);
    // The seed rows are cleared even when no rows are left or n is 0, so a following delta row
    // builds on zeros. A row marked blank is taken to hold zeros already.
    for (int i = 0; i < prast->nplanes; ++i) {
        pcl_seed_row_t& s = prast->pseed_rows[i];
        if (!s.is_blank) {
            std::memset(s.pdata, 0, s.size);
            s.is_blank = true;
        }
    }
    prast->plane_index = 0;
    if (prast->clip_all) {
        prast->rows_rendered += n;
        return 0;
    }
    if (n == 0)
        return 0;
    // Computed in 64 bits because the product of rows, bytes and planes can pass 32. One plane of
    // 100 bytes stays in the image for 10 rows (1000) and passes the limit at 11 (1100). With no
    // image open, even a short run is filled, which avoids starting one.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * prast->pseed_rows[0].size * prast->nplanes;
    if ((bytes > 1024 || !prast->pen) && (prast->flags & (pcl_raster_zero_white | pcl_raster_zero_black))) {
        // A long run of white or black: the image ends here and starts again
        // below a filled rectangle.
        int code = close_image(prast);
        if (code < 0)
            return code;
        const bool white = (prast->flags & pcl_raster_zero_white) != 0;
        if (!(white && (prast->flags & pcl_raster_src_transparent)) && prast->pgs) {
            const int rop = kq_currentrasterop(prast->pgs);
            // Swaps the table bits for source 1 with those for source 0, which inverts the source
            // in the usual numbering of ternary operations: 0xCC (source) becomes 0x33, and 0xFC
            // (source or pattern) becomes 0xF3.
            if (white)
                kq_setrasterop(prast->pgs, ((rop & 0xCC) >> 2) | ((rop & 0x33) << 2));
            // The rectangle starts at the origin because close_image has just moved it below the
            // rows already drawn.
            const kq_rect r{{0, 0}, {static_cast<double>(prast->src_width), static_cast<double>(n)}};
            code = kq_rectfill(prast->pgs, &r, 1);
            if (white)
                kq_setrasterop(prast->pgs, rop);
            if (code < 0)
                return code;
        }
        prast->src_height -= n;
        prast->rows_closed += n;
        return prast->pgs ? kq_translate(prast->pgs, 0, asked) : 0;
    }
    if (!prast->pen) {
        const int code = create_image_enumerator(prast);
        if (code < 0)
            return code;
    }
    const int gen = prast->mask_gen;
    // Otherwise feed_row would run the generator on the zeroed row as well. The setting is put
    // back after the loop on errors too.
    prast->mask_gen = pcl_mask_gen_none;   // blank rows take all-ones mask rows
    int code = 0;
    for (std::uint32_t i = 0; i < n && code >= 0; ++i) {
        ++prast->rows_rendered;
        code = feed_row(prast);
        if (code >= 0 && gen)
            code = process_mask_row(prast, nullptr, true);
    }
    prast->mask_gen = gen;
    return code;
}

// The raster is freed whatever is returned, so the pointer must not be used afterwards. Padding
// comes first because it may still need the open image, and the image is closed even if padding
// failed; the earlier error is returned.
int pcl_raster_complete(pcl_raster_t* prast)
{
    int code = 0;
    if ((prast->flags & pcl_raster_pad) && prast->rows_rendered < prast->src_height)
        code = pcl_raster_zero_rows(prast, prast->src_height - prast->rows_rendered);
    const int c2 = close_image(prast);
    if (code >= 0 && c2 < 0)
        code = c2;
    free_raster(prast);
    return code;
}

}  // namespace corvane
