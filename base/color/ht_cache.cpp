// Halftone tile caches and the binary halftone colour.
#include "base/color/ht_cache.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/unique_id.h"
#include "base/device/bitmap_ops.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {

// ---- Rendering ------------------------------------------------------------------------

namespace {

// The tile byte of order byte offset `off` (rows are at the tile's raster).
std::uint8_t* tile_byte(kx_ht_tile* t, const kx_ht_order* o, std::uint32_t off) {
    // The order's offset counts bytes at the order's raster, but a widened tile has longer rows,
    // so it is split into row and byte and rebuilt. With an order raster of 8 and a tile raster of
    // 64, offset 20 is row 2, byte 4, and lands at 2 * 64 + 4 = 132.
    return t->tiles.data + (off / o->raster) * t->tiles.raster + off % o->raster;
}

// XOR undoes itself, so the same entries switch dots on when the level rises and off when it
// falls. This holds only while the bitmap really contains the first t->level entries of the order.
void flip_default(kx_ht_tile* t, const kx_ht_order* o, std::uint32_t from, std::uint32_t to) {
    const auto* bits = static_cast<const kx_ht_bit*>(o->bit_data);
    for (std::uint32_t j = from; j < to; ++j) {
        std::uint8_t* w = tile_byte(t, o, bits[j].offset);
        // The mask is stored in tile byte order: XOR byte by byte.
        const auto* m = reinterpret_cast<const std::uint8_t*>(&bits[j].mask);
        for (int k = 0; k < 4; ++k) w[k] ^= m[k];
    }
}

void flip_short(kx_ht_tile* t, const kx_ht_order* o, std::uint32_t from, std::uint32_t to) {
    // Here an entry is a bare bit position, counted at the order's raster. With raster 4 and width
    // 8, position 37 is row 1, x 5; the four copies are at x 5, 13, 21 and 29, each with mask 0x04
    // in its own byte.
    const auto* pos = static_cast<const std::uint16_t*>(o->bit_data);
    const std::uint32_t row_bits = std::uint32_t{o->raster} * 8;
    // A narrow cell is laid out several times across the tile: every copy
    // is drawn.
    const std::uint32_t copies = o->width <= 16 ? 32u / o->width : 1u;
    for (std::uint32_t j = from; j < to; ++j) {
        const std::uint32_t y = pos[j] / row_bits, x0 = pos[j] % row_bits;
        for (std::uint32_t c = 0; c < copies; ++c) {
            const std::uint32_t x = x0 + c * o->width;
            t->tiles.data[y * t->tiles.raster + x / 8] ^= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
}

}  // namespace

// Moves a tile from its present level to another by flipping just the entries between them. From 5
// to 9 flips entries 5, 6, 7 and 8; from 9 back to 5 flips the same four. A level equal to
// num_bits is valid and means all dots on, while anything above it would read past the order's
// bits.
int render_ht(kx_ht_tile* pbt, int level, const kx_ht_order* porder, kx_bitmap_id new_id) {
    if (level < 0 || static_cast<std::uint32_t>(level) > porder->num_bits) return kq_error_rangecheck;
    const std::uint32_t cur = static_cast<std::uint32_t>(pbt->level), n = static_cast<std::uint32_t>(level);
    const std::uint32_t lo = cur < n ? cur : n, hi = cur < n ? n : cur;
    if (porder->procs->element_size == 2)
        flip_short(pbt, porder, lo, hi);
    else
        flip_default(pbt, porder, lo, hi);
    // The stored level must follow the flips at once, because the next call takes it as its
    // starting point. The id changes with it, since the same bitmap memory now shows another
    // pattern.
    pbt->level = level;
    pbt->tiles.id = new_id;
    int code = 0;
    // The flips touched only the cell at the left of a widened tile. The copies to its right still
    // show the former level until the cell is spread over the row again.
    if (pbt->tiles.raster > porder->raster)
        code = bits_replicate_horizontally(pbt->tiles.data, pbt->tiles.rep_width, pbt->tiles.rep_height,
                                           static_cast<int>(pbt->tiles.raster), pbt->tiles.size.x,
                                           static_cast<int>(pbt->tiles.raster));
    // kx_ht_init_cache gives size.y and rep_height the same value, so its tiles skip this step. A
    // shifted tile is skipped too, as a straight vertical copy would ignore the shift.
    if (code >= 0 && pbt->tiles.size.y > pbt->tiles.rep_height && pbt->tiles.shift == 0)
        code = bits_replicate_vertically(pbt->tiles.data, pbt->tiles.rep_height,
                                         static_cast<int>(pbt->tiles.raster), pbt->tiles.size.y);
    return code;
}

// ---- The cache ------------------------------------------------------------------------

const kq_struct_type_t st_ht_cache = kq_make_struct_type<kx_ht_cache>("ht cache");

// A new cache has no order yet and num_cached is 0, so tile_for returns null until
// kx_ht_init_cache has run. The tile records are also left unset until then.
kx_ht_cache* kx_ht_alloc_cache(kq_memory_t* memory, std::uint32_t max_tiles, std::uint32_t max_bits) {
    auto* c = kq_alloc_struct_object<kx_ht_cache>(memory, &st_ht_cache, "alloc_ht_cache(struct)");
    auto* bits = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, max_bits, "alloc_ht_cache(bits)"));
    auto* tiles = static_cast<kx_ht_tile*>(
        kq_alloc_byte_array(memory, max_tiles, sizeof(kx_ht_tile), "alloc_ht_cache(ht_tiles)"));
    // The three allocations are tried before any is checked, so any mix of them may have failed;
    // each one that succeeded is given back.
    if (!c || !bits || !tiles) {
        if (tiles) kq_free_object(memory, tiles, "alloc_ht_cache(ht_tiles)");
        if (bits) kq_free_object(memory, bits, "alloc_ht_cache(bits)");
        if (c) kq_free_object(memory, c, "alloc_ht_cache(struct)");
        return nullptr;
    }
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->bits = bits;
    c->bits_size = max_bits;
    c->ht_tiles = tiles;
    c->num_tiles = max_tiles;
    c->tiles_fit = -1;
    c->render_ht = kx_render_ht_default;
    return c;
}

// The order inside the cache is a plain copy whose level and bit arrays are shared with the source
// order, so they are not freed here.
void kx_ht_free_cache(kq_memory_t* memory, kx_ht_cache* c) {
    kq_free_object(memory, c->ht_tiles, "free_ht_cache(ht_tiles)");
    kq_free_object(memory, c->bits, "free_ht_cache(bits)");
    kq_free_object(memory, c, "free_ht_cache(struct)");
}

// Divides the bit storage into tiles for one order and makes them blank. It can be called again on
// the same cache for another order, which discards the rendered tiles. The order's width must not
// be zero, since it is a divisor here.
void kx_ht_init_cache(kq_memory_t* memory, kx_ht_cache* c, const kx_ht_order* porder) {
    const std::uint32_t w = porder->width, h = porder->height ? porder->height : 1;
    // A narrow cell is repeated to fill up to 32 bits, matching the copies flip_short draws: width
    // 5 gives 6 copies and a tile 30 wide.
    std::uint32_t width = w <= 16 ? (32 / w) * w : w;
    std::uint32_t raster = porder->raster;
    std::uint32_t tile_bytes = raster * h;
    // One tile per possible count of dots, including none: an 8 by 8 cell with 64 bits needs 65.
    const std::uint32_t needed = (w * h > porder->num_bits ? w * h : porder->num_bits) + 1;
    std::uint32_t cached = tile_bytes ? c->bits_size / tile_bytes : 0;
    if (cached > needed) cached = needed;
    if (cached > c->num_tiles) cached = c->num_tiles;
    // When every count has its own tile and half the storage would stay unused, the tiles are
    // widened so that a device repeats them less often. For an 8 by 8 cell with raster 8 and
    // 1048576 bytes, 65 tiles get 16131 bytes each, m is 2016, the cap of 64 applies, and the tile
    // becomes 512 wide with raster 64.
    if (cached == needed && std::uint64_t{cached} * tile_bytes <= c->bits_size / 2) {
        const std::uint32_t m = ((c->bits_size / cached) / h) / 8 * 8 * 8 / w;
        width = (m < 64 ? m : 64) * w;
        raster = (width + 63) / 64 * 8;
        tile_bytes = raster * h;
    }
    // A block of ids is reserved so that base_id plus a level index differs for each level of this
    // order.
    c->base_id = kq_next_ids(memory, porder->num_levels + 1);
    c->order = *porder;
    // The copy took no reference to the transfer map, so it must not keep a pointer to it.
    c->order.transfer = nullptr;
    c->order.cache = c;
    c->num_cached = cached;
    // Rounded up, so that the highest count still falls inside the last tile. With 65 counts and
    // 20 tiles this is 4, and count 64 goes to tile 16.
    c->levels_per_tile = cached ? (needed + cached - 1) / cached : 0;
    c->tiles_fit = -1;
    // The storage must be zero because the tiles below start at level 0, and the first rendering
    // flips bits from that blank state.
    std::memset(c->bits, 0, c->bits_size);
    for (std::uint32_t i = 0; i < cached; ++i) {
        kx_ht_tile& t = c->ht_tiles[i];
        t.level = 0;
        t.index = i;
        t.tiles.data = c->bits + static_cast<std::size_t>(i) * tile_bytes;
        t.tiles.raster = raster;
        t.tiles.size.x = static_cast<int>(width);
        t.tiles.size.y = static_cast<int>(h);
        t.tiles.id = 0;
        t.tiles.rep_width = static_cast<std::uint16_t>(w);
        t.tiles.rep_height = static_cast<std::uint16_t>(h);
        t.tiles.rep_shift = t.tiles.shift = porder->shift;
    }
    c->render_ht = kx_render_ht_default;
}

namespace {
// Finds the tile for a level index and renders it if it holds another count. Returns null for an
// index outside the order, for a cache without tiles or when rendering fails.
kx_ht_tile* tile_for(kx_ht_cache* c, const kx_ht_order* o, int b_level) {
    if (b_level < 0 || static_cast<std::uint32_t>(b_level) >= o->num_levels || c->num_cached == 0) return nullptr;
    const std::uint32_t n = o->levels[b_level];
    // With fewer tiles than levels, neighbouring counts share a tile: at 4 counts per tile, counts
    // 8 to 11 use tile 2 and rerender it in turn, which costs few flips. Otherwise the level index
    // picks its own tile.
    const std::uint32_t i = c->num_cached < o->num_levels ? n / c->levels_per_tile : static_cast<std::uint32_t>(b_level);
    if (i >= c->num_cached) return nullptr;
    kx_ht_tile* t = &c->ht_tiles[i];
    if (static_cast<std::uint32_t>(t->level) != n &&
        render_ht(t, static_cast<int>(n), o, c->base_id + static_cast<std::uint32_t>(b_level)) < 0)
        return nullptr;
    return t;
}
}  // namespace

kx_ht_tile* kx_render_ht_default(kx_ht_cache* c, int b_level) { return tile_for(c, &c->order, b_level); }

int kx_check_tile_cache_current(const kq_imager_state*) { return 0; }
int kx_check_tile_cache(const kq_imager_state*) { return 0; }
int kx_check_tile_size() { return -1; }

// ---- The binary halftone colour --------------------------------------------------------

namespace {

const kq_struct_type_t st_dc_ht_binary = kq_make_struct_type<kx_device_color>("dc_ht_binary");

// A negative index means the default order. An index past the components gives null, which the
// callers turn into an error. The const is cast away because rendering writes to the order's
// cache.
kx_ht_order* order_of(const kx_device_color* pdc) {
    auto* ht = const_cast<kx_device_halftone*>(pdc->colors.binary.b_ht);
    if (!ht) return nullptr;
    const int i = pdc->colors.binary.b_index;
    if (i < 0) return &ht->order;
    if (static_cast<std::uint32_t>(i) >= ht->num_comp) return nullptr;
    return &ht->components[i].corder;
}

// Keeps what binary_write compares to find the changed fields. The halftone pointer is left out,
// as binary_read takes it from the imager state.
void binary_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc) {
    psdc->type = pdc->type;
    psdc->colors.binary.b_color[0] = pdc->colors.binary.color[0];
    psdc->colors.binary.b_color[1] = pdc->colors.binary.color[1];
    psdc->colors.binary.b_level = pdc->colors.binary.b_level;
    psdc->colors.binary.b_index = pdc->colors.binary.b_index;
    psdc->phase = pdc->phase;
}

const kx_device_halftone* binary_get_dev_halftone(const kx_device_color* pdc) {
    return pdc->colors.binary.b_ht;
}

int binary_load(kx_device_color* pdc, const kq_imager_state*, kx_device*, int) {
    kx_ht_order* o = order_of(pdc);
    if (!o || !o->cache) return kq_error_Fatal;
    // A cache may still hold tiles of another order. Different bit data means its tiles were drawn
    // from other entries, and flipping on from them would give a wrong pattern, so it is set up
    // again.
    if (o->cache->order.bit_data != o->bit_data) kx_ht_init_cache(o->data_memory, o->cache, o);
    // The tile is picked at fill time, because tiles can be shared by levels and one chosen now
    // could be redrawn before it is used.
    pdc->colors.binary.b_tile = nullptr;
    return 0;
}

int binary_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                          kq_logical_operation lop, const kx_rop_source* source) {
    auto* dc = const_cast<kx_device_color*>(pdc);
    int code = kx_dc_ht_binary_load_cache(dc);
    if (code < 0) return code;
    const kx_strip_bitmap* tile = &dc->colors.binary.b_tile->tiles;
    // On deeper devices this bit is cleared so that it does not keep a plain fill from the tiling
    // path. At depth 8, 0x2f0 becomes 0xf0 and passes the test below; at depth 1 it stays 0x2f0
    // and goes to the raster operation.
    if (dev->color_info.depth > 1) lop &= ~kq_logical_operation{0x200};
    const kx_color_index* colors = pdc->colors.binary.color;
    if (!source && (lop & 0x233) == 0x30)
        return dev->procs.strip_tile_rectangle(dev, tile, x, y, w, h, colors[0], colors[1], pdc->phase.x,
                                               pdc->phase.y);
    // A colour that is absent must leave its pixels alone. Its half of the operation table is
    // replaced by 1010, which yields the destination: 0xf0 without colour 0 becomes 0xfa.
    if (colors[0] == kx_no_color_index) lop = (lop & ~kq_logical_operation{0x0f}) | 0x0a;
    if (colors[1] == kx_no_color_index) lop = (lop & ~kq_logical_operation{0xf0}) | 0xa0;
    kx_rop_source no_source;
    // The call below reads through source, so a stand-alone record on this stack frame takes the
    // place of an absent one.
    if (!source) kx_set_rop_no_source(&source, &no_source, dev);
    return dev->procs.strip_copy_rop(dev, source->sdata, source->sourcex, source->sraster, source->id,
                                     source->use_scolors ? source->scolors : nullptr, tile, colors, x, y,
                                     w, h, pdc->phase.x, pdc->phase.y, lop);
}

int binary_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_device* dev,
                       kq_logical_operation lop, bool invert) {
    // A level that cannot be rendered fails here, before anything is painted.
    const int code = kx_dc_ht_binary_load_cache(const_cast<kx_device_color*>(pdc));
    if (code < 0) return code;
    return kx_dc_default_fill_masked(pdc, data, data_x, raster, id, x, y, w, h, dev, lop, invert);
}

bool binary_equal(const kx_device_color* a, const kx_device_color* b) {
    return a->type == b->type && a->phase.x == b->phase.x && a->phase.y == b->phase.y &&
           a->colors.binary.color[0] == b->colors.binary.color[0] &&
           a->colors.binary.color[1] == b->colors.binary.color[1] &&
           a->colors.binary.b_level == b->colors.binary.b_level;
}

// Counts seven bits per byte, with one byte for zero: 127 takes 1 and 300 takes 2. It must agree
// with the loop in binary_write that emits the level, as the buffer check relies on it.
std::uint32_t varint_size(std::uint32_t v) {
    std::uint32_t n = 1;
    while (v >= 128) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes a flag byte followed by the fields that differ from the saved colour, or by all four
// without a comparable one. Returns 1 with size 0 when nothing changed. If the buffer is too
// small, the needed size is stored and nothing is written, so the caller can retry.
int binary_write(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device* dev,
                 std::int64_t offset, std::uint8_t* data, std::uint32_t* psize) {
    if (offset != 0) return kq_error_unregistered;
    const auto& b = pdc->colors.binary;
    int flags = 15;
    if (psdc && psdc->type == pdc->type) {
        flags = 0;
        if (psdc->colors.binary.b_color[0] != b.color[0]) flags |= 1;
        if (psdc->colors.binary.b_color[1] != b.color[1]) flags |= 2;
        if (psdc->colors.binary.b_level != b.b_level) flags |= 4;
        if (psdc->colors.binary.b_index != b.b_index) flags |= 8;
        if (flags == 0) {
            *psize = 0;
            return 1;
        }
    }
    // These calls pass no buffer and serve to get the encoded lengths of the two colours.
    std::uint32_t s0 = 0, s1 = 0;
    kx_dc_write_color(b.color[0], dev, nullptr, &s0);
    kx_dc_write_color(b.color[1], dev, nullptr, &s1);
    const std::uint32_t level = static_cast<std::uint32_t>(b.b_level);
    const std::uint32_t need = 1 + ((flags & 1) ? s0 : 0) + ((flags & 2) ? s1 : 0) +
                               ((flags & 4) ? varint_size(level) : 0) + ((flags & 8) ? 1 : 0);
    if (*psize < need) {
        *psize = need;
        return kq_error_rangecheck;
    }
    std::uint8_t* p = data;
    *p++ = static_cast<std::uint8_t>(flags);
    if (flags & 1) {
        kx_dc_write_color(b.color[0], dev, p, &s0);
        p += s0;
    }
    if (flags & 2) {
        kx_dc_write_color(b.color[1], dev, p, &s1);
        p += s1;
    }
    // Low seven bits first, with the top bit set on all bytes but the last: 300 is written as
    // 0xac, 0x02. If only the level changed, the record is 3 bytes long.
    if (flags & 4) {
        std::uint32_t v = level;
        while (v >= 128) {
            *p++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    if (flags & 8) *p++ = static_cast<std::uint8_t>(b.b_index);
    *psize = static_cast<std::uint32_t>(p - data);
    return 0;
}

// Rebuilds a colour from the flagged fields, taking the others from the prior colour, or zero
// without one. The work is done on a local copy, so a failed read leaves *pdc untouched. Returns
// the number of bytes used.
int binary_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                const kx_device* dev, std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                kq_memory_t*) {
    if (offset != 0) return kq_error_unregistered;
    kx_device_color dc;
    if (prior && prior->type == kx_dc_type_ht_binary)
        dc = *prior;
    else
        std::memset(static_cast<void*>(&dc), 0, sizeof dc);
    dc.type = kx_dc_type_ht_binary;
    dc.colors.binary.b_ht = pis ? pis->device_halftone : nullptr;
    dc.colors.binary.b_tile = nullptr;
    // The empty record that binary_write produces for an unchanged colour cannot be decoded here;
    // the caller has to handle that case itself.
    if (size == 0) return kq_error_rangecheck;
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    const int flags = *p++;
    for (int i = 0; i < 2; ++i) {
        if (!(flags & (1 << i))) continue;
        const int code = kx_dc_read_color(&dc.colors.binary.color[i], dev, p, static_cast<std::uint32_t>(end - p));
        if (code < 0) return code;
        p += code;
    }
    if (flags & 4) {
        std::uint32_t v = 0;
        int shift = 0;
        for (;;) {
            // Shifts 0, 7, 14, 21 and 28 allow five bytes at most, so a longer run is refused
            // before the shift could exceed the word. The bytes 0xac, 0x02 give 44 + (2 << 7) =
            // 300.
            if (p >= end || shift > 28) return kq_error_rangecheck;
            const std::uint8_t byte = *p++;
            v |= std::uint32_t{byte & 0x7fu} << shift;
            shift += 7;
            if (!(byte & 0x80)) break;
        }
        if (v > 0x7fffffff) return kq_error_rangecheck;
        dc.colors.binary.b_level = static_cast<int>(v);
    }
    if (flags & 8) {
        if (p >= end) return kq_error_rangecheck;
        dc.colors.binary.b_index = *p++;
    }
    const kx_device_halftone* ht = dc.colors.binary.b_ht;
    // A null imager state also ends here, which is what makes the use of pis below valid.
    if (!ht) return kq_error_unregistered;
    // A component must name one of the device halftone's orders.
    if (dc.colors.binary.b_index >= 0 && static_cast<std::uint32_t>(dc.colors.binary.b_index) >= ht->num_comp &&
        ht->num_comp > 0)
        return kq_error_rangecheck;
    // The phase is not part of the record. It is derived again from the state's screen phase and
    // the halftone's common repeat.
    dc.phase.x = imod(-pis->screen_phase[0].x, static_cast<int>(ht->lcm_width));
    dc.phase.y = imod(-pis->screen_phase[0].y, static_cast<int>(ht->lcm_height));
    *pdc = dc;
    return static_cast<int>(p - data);
}

int binary_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev, kx_color_index* pcomp_bits) {
    kx_device* d = const_cast<kx_device*>(dev);
    kx_color_value c0[KX_DEVICE_COLOR_MAX_COMPONENTS] = {}, c1[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    int code = d->procs.decode_color(d, pdc->colors.binary.color[0], c0);
    if (code >= 0) code = d->procs.decode_color(d, pdc->colors.binary.color[1], c1);
    if (code < 0) return code;
    kx_color_index bits = 0;
    // A tile can show either colour, so a component counts when it is nonzero in one of them. If
    // colour 0 uses component 0 and colour 1 uses component 3, the result is 9.
    for (int i = 0; i < dev->color_info.num_components && i < 32; ++i)
        if (c0[i] || c1[i]) bits |= kx_color_index{1} << i;
    *pcomp_bits = bits;
    return 0;
}

}  // namespace

// The address of this table is the colour's type: it selects the methods, and binary_equal,
// binary_write and binary_read compare it to tell whether two colours are of the same kind.
const kx_device_color_type kx_dc_type_data_ht_binary = {
    .stype = &st_dc_ht_binary,
    .save_dc = binary_save_dc,
    .get_dev_halftone = binary_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = binary_load,
    .fill_rectangle = binary_fill_rectangle,
    .fill_masked = binary_fill_masked,
    .equal = binary_equal,
    .write = binary_write,
    .read = binary_read,
    .get_nonzero_comps = binary_get_nonzero_comps,
};

// The phase is left as it was, so the caller must set it separately. The halftone is held by a
// plain pointer without a reference and must outlive the colour.
void color_set_binary_halftone_component(kx_device_color* pdc, const kx_device_halftone* ht,
                                         kx_color_index color0, kx_color_index color1, int level,
                                         int comp_index) {
    pdc->type = kx_dc_type_ht_binary;
    pdc->colors.binary.b_ht = ht;
    pdc->colors.binary.color[0] = color0;
    pdc->colors.binary.color[1] = color1;
    pdc->colors.binary.b_level = level;
    pdc->colors.binary.b_index = comp_index;
    pdc->colors.binary.b_tile = nullptr;
}

// Expects the cache to be set up for this very order, which binary_load checks and this function
// does not. The tile stays valid until another level sharing it is rendered or the cache is set up
// again.
int kx_dc_ht_binary_load_cache(kx_device_color* pdc) {
    kx_ht_order* o = order_of(pdc);
    if (!o || !o->cache) return kq_error_Fatal;
    kx_ht_tile* t = tile_for(o->cache, o, pdc->colors.binary.b_level);
    if (!t) return kq_error_Fatal;
    pdc->colors.binary.b_tile = t;
    return 0;
}

}  // namespace corvane
