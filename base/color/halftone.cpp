// Halftone orders: cell geometry, allocation in default and short form,
// threshold orders, masks, move, copy and release; and the release of a
// device halftone's orders.
#include "base/color/halftone.h"

#include <algorithm>
#include <cstring>

#include "base/color/ht_cache.h"
#include "base/color/transfer_map.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/imath.h"

namespace corvane {

// Builds, copies and releases halftone orders, the tables that say in which sequence the pixels of
// a tile are turned on. An allocator works on a local copy of the order and stores it back on
// success, then kx_ht_construct_threshold_order fills it through the procedures chosen at
// allocation. The default form keeps a word offset and a 32-bit mask per sample, the short form a
// 16-bit bit position. In both, levels holds counts into that sorted sequence. An order owns its
// arrays through data_memory, and releasing a device halftone spares the storage its components
// share with the default order.
const kq_struct_type_t st_halftone = kq_make_struct_type<kq_halftone>("kq_halftone");
const kq_struct_type_t st_halftone_component =
    kq_make_struct_type<kq_halftone_component>("kq_halftone_component");
const kq_struct_type_t st_ht_order = kq_make_struct_type<kx_ht_order>("kx_ht_order");
const kq_struct_type_t st_device_halftone = kq_make_struct_type<kx_device_halftone>("kx_device_halftone");
const kq_struct_type_t st_ht_order_component =
    kq_make_struct_type<kx_ht_order_component>("kx_ht_order_component");

// The identity transfer: both the map and the closure data are ignored, so null is fine for
// either.
float null_closure_transfer(double value, const kx_transfer_map*, const void*) {
    return static_cast<float>(value);
}

namespace {

// Rows are padded to whole 64-bit units: width 60 and width 64 both give 64, while 65 gives 128.
std::uint32_t padded_width(std::uint32_t width) { return (width + 63) / 64 * 64; }

// Euclid's method. When b is 0 the result is a, and for 12 and 8 the pairs run (8, 4), (4, 0) and
// the answer is 4.
std::uint32_t ugcd(std::uint32_t a, std::uint32_t b) {
    while (b) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reads the bytes in a fixed order, so the result does not depend on the host. It undoes the
// store_be32 in kx_ht_construct_bit.
std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// ---- Default form ----

int construct_ht_order_default(kx_ht_order* porder, const std::uint8_t* thresholds) {
    auto* bits = static_cast<kx_ht_bit*>(porder->bit_data);
    // The mask field carries the threshold until the order is completed. Zero is raised to 1 so
    // that levels[0] comes out as 0 and the lowest level paints nothing.
    for (std::uint32_t i = 0; i < porder->num_bits; ++i) bits[i].mask = std::max<std::uint32_t>(thresholds[i], 1);
    kx_ht_complete_threshold_order(porder);
    return 0;
}

// Turns an entry back into the pixel it stands for. The leftmost set bit is the one that counts,
// since bits further right may be repeats of a narrow tile.
int ht_bit_index_default(const kx_ht_order* porder, std::uint32_t index, kq_int_point* ppt) {
    const auto* bit = static_cast<const kx_ht_bit*>(porder->bit_data) + index;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &bit->mask, 4);
    const std::uint32_t mask = load_be32(bytes);
    int b = 0;
    while (b < 32 && !(mask & (0x80000000u >> b))) ++b;
    // With a raster of 8 bytes, offset 12 and the top mask bit set, x is 4 * 8 + 0 = 32 and y is
    // 1. A zero mask would leave b at 32, one past the word.
    ppt->x = static_cast<int>((bit->offset % porder->raster) * 8 + static_cast<std::uint32_t>(b));
    ppt->y = static_cast<int>(bit->offset / porder->raster);
    return 0;
}

// ---- Short form ----

int construct_ht_order_short(kx_ht_order* porder, const std::uint8_t* thresholds) {
    // A counting sort in two passes over the thresholds. With four levels and thresholds 2, 1, 1,
    // 3 the samples come out in the order 1, 2, 0, 3 and levels ends as 0, 2, 3, 4.
    const std::uint32_t n = porder->num_levels;
    std::uint32_t* levels = porder->levels;
    auto* bits = static_cast<std::uint16_t*>(porder->bit_data);
    const std::uint32_t width = porder->width;
    const std::uint32_t pad = padded_width(width) - width;
    std::fill(levels, levels + n, 0u);
    for (std::uint32_t j = 0; j < porder->num_bits; ++j) {
        const std::uint32_t v = std::max<std::uint32_t>(thresholds[j], 1);
        // A value is counted one place higher, so that after the running sum levels[v] is the
        // number of samples below v, which is where the run of v starts.
        if (v + 1 < n) ++levels[v + 1];
    }
    for (std::uint32_t i = 2; i < n; ++i) levels[i] += levels[i - 1];
    // Going through the samples in index order keeps equal thresholds in raster order, the same
    // tie rule the default form gets from its sort.
    for (std::uint32_t j = 0; j < porder->num_bits; ++j) {
        const std::uint32_t v = std::max<std::uint32_t>(thresholds[j], 1);
        // Values at or above the last level come after every counted one.
        std::uint32_t& slot = v < n ? levels[v] : levels[n - 1];
        // The stored number is a bit position in padded rows. At width 60 the padding is 4, so
        // sample 61 becomes 61 + 4 = 65, the second pixel of row 1.
        if (slot < porder->num_bits)
            bits[slot] = static_cast<std::uint16_t>(j + (j / width) * pad);
        ++slot;
    }
    // Each slot was advanced past its value's run: levels[i] is now the
    // number of bytes <= i again.  (The built-in order list is empty in this
    // system, so there is nothing to share.)
    return 0;
}

// Undoes the padding of the constructor: with a raster of 8 bytes a row has 64 bits, so position
// 65 is x = 1, y = 1.
int ht_bit_index_short(const kx_ht_order* porder, std::uint32_t index, kq_int_point* ppt) {
    const std::uint32_t pos = static_cast<const std::uint16_t*>(porder->bit_data)[index];
    const std::uint32_t row_bits = std::uint32_t{porder->raster} * 8;
    ppt->x = static_cast<int>(pos % row_bits);
    ppt->y = static_cast<int>(pos / row_bits);
    return 0;
}

}  // namespace

// The allocators index this table with the kx_ht_order_procs constants, so the row order has to
// match them. The first number is the size of one bit_data element and drives both allocation and
// copying.
const kx_ht_order_procs ht_order_procs_table[2] = {
    {8, construct_ht_order_default, ht_bit_index_default, nullptr, nullptr},
    {2, construct_ht_order_short, ht_bit_index_short, nullptr, nullptr},
};
// There is no constructor here, and kx_ht_construct_threshold_order calls through the pointer
// without a test, so an order with these procedures must not be passed to it.
const kx_ht_order_procs wts_order_procs = {0, nullptr, nullptr, nullptr, nullptr};

// Derives the rectangular brick that tiles the plane in place of a slanted cell. For a_x = 3, a_y
// = 1, b_negx = 1, b_y = 3 the area is 1 * 1 + 3 * 3 = 10, the brick is 10 wide and 1 high, and
// the shift is 7.
void kx_compute_cell_values(kx_ht_cell_params* c) {
    const int ax = c->a_x < 0 ? -c->a_x : c->a_x, ay = c->a_y < 0 ? -c->a_y : c->a_y;
    const int by = c->b_y < 0 ? -c->b_y : c->b_y, bx = c->b_negx < 0 ? -c->b_negx : c->b_negx;
    c->area = static_cast<std::uint64_t>(ay) * static_cast<std::uint64_t>(bx) +
              static_cast<std::uint64_t>(ax) * static_cast<std::uint64_t>(by);
    c->brick_height = static_cast<std::int16_t>(igcd(by, ay));
    c->alt_height = static_cast<std::int16_t>(igcd(ax, bx));
    // The height is 0 when both y components are 0, so the test keeps the division from failing.
    // The next line does the same for the x components.
    c->brick_width = c->brick_height ? static_cast<std::uint32_t>(c->area / static_cast<std::uint32_t>(c->brick_height)) : 0;
    c->unshifted_height = c->alt_height ? static_cast<std::uint32_t>(c->area / static_cast<std::uint32_t>(c->alt_height)) : 0;
    // A cell with an axis-parallel side needs no shift. The early return also protects the loop
    // below, which would add 0 forever if a_y were 0.
    if (c->b_y == 0 || c->a_y == 0) {
        c->brick_shift = 0;
        return;
    }
    int s = 0, p = 0, q = 0;
    const int h = c->brick_height;
    // Looks for whole multiples of the two vectors whose combined height is one brick. Throughout,
    // s equals q * a_y - p * b_y, and since h is the common divisor of both heights the sum
    // reaches it.
    while (s != h) {
        if (h < s) {
            s -= by;
            p += c->b_y > 0 ? 1 : -1;
        } else {
            s += ay;
            q += c->a_y > 0 ? 1 : -1;
        }
    }
    const int w = static_cast<int>(c->brick_width);
    // The horizontal offset of that combination, negated and taken modulo the brick width. In the
    // example q = 1 and p = 0, so -3 modulo 10 gives 7. A width below 1 would make the modulo
    // meaningless.
    c->brick_shift = static_cast<std::uint32_t>(w < 1 ? 0 : imod(-(q * c->a_x + p * c->b_negx), w));
}

int kx_ht_alloc_ht_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                         std::uint32_t num_levels, std::uint32_t num_bits, std::uint32_t shift,
                         const kx_ht_order_procs* procs, kq_memory_t* memory) {
    // The sizes are stored in 16-bit fields, so larger ones are refused instead of being cut.
    // Width 0 would also break the divisions by width made later.
    if (width == 0 || width > 0xffff || height > 0xffff || shift > 0xffff) return kq_error_rangecheck;
    std::uint32_t* levels = nullptr;
    void* bits = nullptr;
    if (num_levels) {
        levels = static_cast<std::uint32_t*>(
            kq_alloc_byte_array(memory, num_levels, sizeof(std::uint32_t), "alloc_ht_order_data(levels)"));
        if (!levels) return kq_error_vmerror;
    }
    if (num_bits) {
        // The element size comes from the procedures, so procs has to be set whenever num_bits is
        // not 0. A count of 0 leaves the matching pointer null.
        bits = kq_alloc_byte_array(memory, num_bits, procs->element_size, "alloc_ht_order_data(bit_data)");
        if (!bits) {
            // The levels are given back when the second allocation fails. Until both arrays exist,
            // porder has not been touched.
            if (levels) kq_free_object(memory, levels, "alloc_ht_order_data(levels)");
            return kq_error_vmerror;
        }
    }
    porder->width = static_cast<std::uint16_t>(width);
    porder->height = static_cast<std::uint16_t>(height);
    porder->raster = static_cast<std::uint16_t>(padded_width(width) / 8);
    porder->shift = static_cast<std::uint16_t>(shift);
    porder->orig_height = porder->height;
    porder->orig_shift = porder->shift;
    // The number of rows after which the shifted tiles line up again. Width 12, shift 8 and height
    // 4 give 12 / 4 * 4 = 12 rows.
    porder->full_height = shift == 0 ? height : width / ugcd(width, shift) * height;
    porder->num_levels = num_levels;
    porder->num_bits = num_bits;
    porder->procs = procs;
    porder->data_memory = memory;
    // The previous pointers are overwritten and not freed, so the order passed in must not own any
    // storage at this point.
    porder->levels = levels;
    porder->bit_data = bits;
    porder->wts_enum = nullptr;
    porder->wts_screen = nullptr;
    porder->cache = nullptr;
    porder->transfer = nullptr;
    return 0;
}

int kx_ht_alloc_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                      std::uint32_t shift, std::uint32_t num_levels, kq_memory_t* memory) {
    // Working on a copy means a failure leaves the caller's order as it was, computed cell values
    // included. The cell's vectors have to be filled in beforehand, because the next line derives
    // the rest from them.
    kx_ht_order order = *porder;
    kx_compute_cell_values(&order.cell);
    // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the test
    // below.
    const std::uint64_t bits = std::uint64_t{width} * height;
    if (bits > 0xffffffffu) return kq_error_rangecheck;
    const int code = kx_ht_alloc_ht_order(&order, width, height, num_levels, static_cast<std::uint32_t>(bits),
                                          shift, &ht_order_procs_table[kx_ht_order_procs_default], memory);
    if (code < 0) return code;
    *porder = order;
    return 0;
}

int kx_ht_alloc_threshold_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                                std::uint32_t num_levels, kq_memory_t* memory) {
    kx_ht_order order = *porder;
    // A threshold tile is described as an upright cell with the vectors (width, 0) and (0,
    // height). The brick then comes out as the tile itself, with no shift.
    order.cell = {};
    order.cell.a_x = static_cast<std::int16_t>(width);
    order.cell.a_cells = 1;
    order.cell.b_y = static_cast<std::int16_t>(height);
    order.cell.b_cells = 1;
    kx_compute_cell_values(&order.cell);
    const std::uint64_t size = std::uint64_t{width} * height;
    if (size > 0xffffffffu) return kq_error_rangecheck;
    // Tiles of 2001 to 65535 samples take the short form, at 2 bytes an entry instead of 8. A 50
    // by 50 tile, 2500 samples, is short, while 40 by 50, 2000 samples, stays in the default form.
    const int form = size >= 2001 && size <= 65535 ? kx_ht_order_procs_short : kx_ht_order_procs_default;
    const int code = kx_ht_alloc_ht_order(&order, width, height, num_levels, static_cast<std::uint32_t>(size),
                                          0, &ht_order_procs_table[form], memory);
    if (code < 0) return code;
    *porder = order;
    return 0;
}

// The number of entries is given by the caller and need not equal width times height. The default
// form is used whatever the size.
int kx_ht_alloc_client_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                             std::uint32_t num_levels, std::uint32_t num_bits, kq_memory_t* memory) {
    kx_ht_order order = *porder;
    order.cell = {};
    order.cell.a_x = static_cast<std::int16_t>(width);
    order.cell.a_cells = 1;
    order.cell.b_y = static_cast<std::int16_t>(height);
    order.cell.b_cells = 1;
    kx_compute_cell_values(&order.cell);
    const int code = kx_ht_alloc_ht_order(&order, width, height, num_levels, num_bits, 0,
                                          &ht_order_procs_table[kx_ht_order_procs_default], memory);
    if (code < 0) return code;
    *porder = order;
    return 0;
}

// thresholds has to hold num_bits bytes, one per sample in row order without padding.
int kx_ht_construct_threshold_order(kx_ht_order* porder, const std::uint8_t* thresholds) {
    return porder->procs->construct_order(porder, thresholds);
}

void kx_sort_ht_order(kx_ht_bit* samples, std::uint32_t count) {
    // The offset field first takes the sample's index. It breaks ties, since std::sort does not
    // keep equal elements in order, and it tells kx_ht_construct_bits later where the sample lies.
    for (std::uint32_t i = 0; i < count; ++i) samples[i].offset = i;
    std::sort(samples, samples + count, [](const kx_ht_bit& a, const kx_ht_bit& b) {
        return a.mask != b.mask ? a.mask < b.mask : a.offset < b.offset;
    });
}

void kx_ht_complete_threshold_order(kx_ht_order* porder) {
    auto* samples = static_cast<kx_ht_bit*>(porder->bit_data);
    const std::uint32_t n = porder->num_bits;
    kx_sort_ht_order(samples, n);
    std::uint32_t i = 0;   // next level to set
    // levels[i] becomes the number of samples with a threshold of i or less. Sorted thresholds 1,
    // 1, 3 with four levels give 0, 2, 2, and the loop after this one fills in 3.
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t v = samples[j].mask;
        for (; i < v && i < porder->num_levels; ++i) porder->levels[i] = j;
    }
    for (; i < porder->num_levels; ++i) porder->levels[i] = n;
    // This has to come last, because it replaces the thresholds in the mask fields and the sample
    // indices in the offset fields.
    kx_ht_construct_bits(porder);
}

void kx_ht_construct_bit(kx_ht_bit* bit, int width, int position) {
    const std::uint32_t w = static_cast<std::uint32_t>(width);
    const std::uint32_t pad = padded_width(w) - w;
    const std::uint32_t n = static_cast<std::uint32_t>(position);
    // The bit position with row padding counted in: at width 60, position 61 is bit 65.
    const std::uint32_t P = n + pad * (n / w);
    // The offset is rounded down to a 4-byte word, and the mask then selects the bit inside that
    // word.
    bit->offset = P / 8 & ~3u;
    std::uint32_t mask = 0x80000000u >> (P % 32);
    // A tile of 16 pixels or fewer is repeated across the word. At width 8 the first pixel's mask
    // grows from 0x80000000 to 0x80808080. The width has to be positive or the loop would not end.
    for (int k = 2; 32 - k * width >= 0; ++k) mask |= mask >> width;
    std::uint8_t bytes[4];
    // The mask is stored so that its first byte in memory holds the leftmost pixels, whatever the
    // host's byte order.
    store_be32(bytes, mask);
    std::memcpy(&bit->mask, bytes, 4);
}

void kx_ht_construct_bits(kx_ht_order* porder) {
    auto* bits = static_cast<kx_ht_bit*>(porder->bit_data);
    // Reads the sample index from offset and overwrites it with a byte offset, so it may run just
    // once on an order.
    for (std::uint32_t i = 0; i < porder->num_bits; ++i)
        kx_ht_construct_bit(&bits[i], porder->width, static_cast<int>(bits[i].offset));
}

void kx_ht_move_ht_order(kx_ht_order* pdest, kx_ht_order* psrc) {
    pdest->cell = psrc->cell;
    pdest->wts_enum = psrc->wts_enum;
    // The screen moves with the order: the source is cleared by the caller.
    pdest->wts_screen = psrc->wts_screen;
    pdest->width = psrc->width;
    pdest->height = psrc->height;
    pdest->shift = psrc->shift;
    pdest->raster = static_cast<std::uint16_t>(padded_width(psrc->width) / 8);
    // A move makes the current height and shift the original ones, while kx_ht_copy_ht_order keeps
    // the source's recorded originals.
    pdest->orig_height = pdest->height;
    pdest->orig_shift = pdest->shift;
    pdest->full_height = pdest->shift == 0 ? pdest->height
                                           : pdest->width / ugcd(pdest->width, pdest->shift) * pdest->height;
    pdest->num_levels = psrc->num_levels;
    pdest->num_bits = psrc->num_bits;
    pdest->procs = psrc->procs;
    pdest->data_memory = psrc->data_memory;
    // Pointers are handed over without copying and without raising any reference count, so
    // afterwards just one of the two orders may be released.
    pdest->levels = psrc->levels;
    pdest->bit_data = psrc->bit_data;
    pdest->cache = psrc->cache;
    pdest->transfer = psrc->transfer;
}

int kx_ht_copy_ht_order(kx_ht_order* pdest, const kx_ht_order* psrc, kq_memory_t* memory) {
    kx_ht_order copy = *psrc;
    // This branch is needed because the allocator refuses width 0. All pointers taken over from
    // the source are cleared, so that a failure below cannot free the source's storage.
    if (!psrc->num_levels && !psrc->num_bits && (psrc->wts_enum || psrc->wts_screen)) {
        // A well-tempered order has no arrays (and no tile width) to allocate.
        copy.data_memory = memory;
        copy.levels = nullptr;
        copy.bit_data = nullptr;
        copy.wts_enum = nullptr;
        copy.wts_screen = nullptr;
        copy.cache = nullptr;
        copy.transfer = nullptr;
    } else {
        // The allocator also clears the enumerator, screen, cache and transfer of the copy, so
        // nothing of the source is left in it to be released by mistake.
        const int code = kx_ht_alloc_ht_order(&copy, psrc->width, psrc->height, psrc->num_levels,
                                              psrc->num_bits, psrc->shift, psrc->procs, memory);
        if (code < 0) return code;
    }
    copy.cell = psrc->cell;
    // The allocator set these from the current height and shift, so the source's own values have
    // to be put back.
    copy.orig_height = psrc->orig_height;
    copy.orig_shift = psrc->orig_shift;
    copy.full_height = psrc->full_height;
    // The copy's own enumerator and screen: a shared one would be freed
    // twice, once by each order's release.
    if (psrc->wts_enum) {
        copy.wts_enum = kq_wts_copy_enum(static_cast<const wts_screen_enum*>(psrc->wts_enum));
        if (!copy.wts_enum) {
            // Gives back the arrays allocated above. The copy's transfer is still null here, so
            // the source's reference count is not lowered.
            kx_ht_order_release(&copy, memory, false);
            return kq_error_vmerror;
        }
    }
    if (psrc->wts_screen) {
        copy.wts_screen = kq_wts_copy_screen(static_cast<const wts_screen*>(psrc->wts_screen));
        if (!copy.wts_screen) {
            kx_ht_order_release(&copy, memory, false);
            return kq_error_vmerror;
        }
        // Width 65535 marks a borrowed screen, which release leaves alone. The copy owns its
        // screen, so the mark has to go or the screen would not be freed.
        if (copy.width == 65535) copy.width = 0;
    }
    if (psrc->num_levels) std::memcpy(copy.levels, psrc->levels, std::size_t{psrc->num_levels} * 4);
    if (psrc->num_bits)
        std::memcpy(copy.bit_data, psrc->bit_data, std::size_t{psrc->num_bits} * psrc->procs->element_size);
    copy.transfer = psrc->transfer;
    // The transfer map is shared and counted. The count is raised after the last step that can
    // fail, so no error path has to lower it.
    rc_increment(copy.transfer);
    // The copy starts without a cache, so releasing it cannot free the source's. pdest is then
    // overwritten as it is, so whatever it owned has to be released before the call.
    copy.cache = nullptr;
    *pdest = copy;
    return 0;
}

void kx_ht_order_release(kx_ht_order* porder, kq_memory_t* memory, bool free_cache) {
    if (free_cache && porder->cache) {
        kx_ht_free_cache(memory, porder->cache);
    }
    // The pointer is dropped even when free_cache is false. In that case the caller has to have
    // another way to reach the cache.
    porder->cache = nullptr;
    kq_wts_free_enum(static_cast<wts_screen_enum*>(porder->wts_enum));
    porder->wts_enum = nullptr;
    if (porder->width != 65535) kq_wts_free_screen(static_cast<wts_screen*>(porder->wts_screen));
    porder->wts_screen = nullptr;
    rc_decrement(porder->transfer, "kx_ht_order_release(transfer)");
    porder->transfer = nullptr;
    // The arrays go back to the memory they came from, which may differ from the one passed in.
    // With no data_memory they are not owned and are merely forgotten.
    if (porder->data_memory) {
        if (porder->bit_data) kq_free_object(porder->data_memory, porder->bit_data, "kx_ht_order_release(bit_data)");
        if (porder->levels) kq_free_object(porder->data_memory, porder->levels, "kx_ht_order_release(levels)");
    }
    // Cleared pointers let a second release find no arrays to free again.
    porder->bit_data = nullptr;
    porder->levels = nullptr;
}

bool kx_ht_order_same_data(const kx_ht_order* a, const kx_ht_order* b) {
    // Arrays decide first, then the enumerator, then the screen. Two orders with no storage at all
    // count as different.
    if (a->bit_data || a->levels || b->bit_data || b->levels)
        return a->bit_data == b->bit_data && a->levels == b->levels;
    if (a->wts_enum || b->wts_enum) return a->wts_enum == b->wts_enum;
    // An order borrowing a screen (width 65535) is not its owner's storage.
    return a->wts_screen && a->wts_screen == b->wts_screen && a->width == b->width;
}

void kx_device_halftone_release(kx_device_halftone* pdht, kq_memory_t* memory) {
    if (pdht->components) {
        // The components have to go before the default order. Releasing that one first would clear
        // its pointers, the comparison would no longer match, and shared arrays would be freed
        // twice.
        for (std::uint32_t i = 0; i < pdht->num_comp; ++i) {
            kx_ht_order* o = &pdht->components[i].corder;
            // Components that use the default order's storage leave it to the
            // default order's release below.
            if (!kx_ht_order_same_data(o, &pdht->order)) kx_ht_order_release(o, memory, true);
        }
        kq_free_object(memory, pdht->components, "kx_device_halftone_release");
        pdht->components = nullptr;
        pdht->num_comp = 0;
    }
    kx_ht_order_release(&pdht->order, memory, true);
}

}  // namespace corvane
