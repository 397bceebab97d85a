// The band-list writer's bitmap and tile cache.
#include "base/clist/clist_tile.h"

#include <algorithm>
#include <cstring>

#include "base/color/transfer_map.h"
#include "base/core/errors.h"

namespace corvane {

// Caches bitmaps on the writing side of a band list, so that a band receives a bitmap's bits once
// and later just its index. A change call looks the id up in a hash table, adds the bitmap on a
// miss, evicting older slots if needed, then uses the slot's band mask to choose between a short
// index op and the full bits. Band masks and band states mirror what has been written, so a band
// is marked as holding something after the write has succeeded. Transfer maps go to all bands, and
// are skipped when their id matches the last one written.
dev_proc_open_device clist_pattern_open_procedure = nullptr;

namespace {

// Rounds up to a multiple of 8: 41 becomes 48, and 48 stays 48.
constexpr std::uint32_t round8(std::uint64_t v) { return static_cast<std::uint32_t>((v + 7) & ~std::uint64_t{7}); }

// Table entries are byte offsets from cdev->data, not pointers. An entry of 0 means empty, so
// callers test for it before converting.
tile_slot* slot_at(const kx_device_clist* cdev, std::uint64_t entry) {
    return reinterpret_cast<tile_slot*>(cdev->data + entry);
}

// The band number is the position in writer.states, so pcls must point into that array and must
// not be null.
int band_of(const kx_device_clist* cdev, const band_state* pcls) {
    return static_cast<int>(pcls - cdev->writer.states);
}

bool slot_has_band(kx_device_clist* cdev, tile_slot* slot, int band) {
    // A band outside the mask has no bit of its own; it counts as holding the slot just when the
    // slot went to all bands.
    if (cdev->tile_band_mask_size == 0 || static_cast<std::uint32_t>(band >> 3) >= cdev->tile_band_mask_size)
        return slot->num_bands == clist_all_bands_count;
    // Band 10, for example, is bit 2 of mask byte 1.
    return (ts_mask(slot)[band >> 3] >> (band & 7)) & 1;
}

void slot_add_band(kx_device_clist* cdev, tile_slot* slot, int band) {
    if (static_cast<std::uint32_t>(band >> 3) < cdev->tile_band_mask_size)
        ts_mask(slot)[band >> 3] |= static_cast<std::uint8_t>(1u << (band & 7));
    // The all-bands count is a marker, not a tally, so it must not be incremented.
    if (slot->num_bands != clist_all_bands_count) ++slot->num_bands;
}

// Gives back the last `diff` bytes of the list's last block.
void cmd_shorten_op(clist_writer* w, cmd_list* list, std::uint32_t diff) {
    // The block size and the writer's free position must move back together. This works just for
    // the op written last to this list: with another op after it, the bytes cut off would belong
    // to that one.
    list->tail->size -= diff;
    w->cnext -= diff;
}

std::uint8_t* put_op(kx_device_clist* cdev, band_state* pcls, std::uint32_t size) {
    return pcls ? cmd_put_op(&cdev->writer, pcls, size) : cmd_put_all_op(&cdev->writer, size);
}
// Must choose the same list as put_op does for the same pcls, otherwise cmd_shorten_op would trim
// a block in the wrong list.
cmd_list* list_of(kx_device_clist* cdev, band_state* pcls) {
    return pcls ? &pcls->list : &cdev->writer.band_range_list;
}

}  // namespace

// Gives the stored size of a bitmap, its stored row length and its 8-byte aligned raster. For 100
// bits by 10 rows the aligned row is 16 bytes and the short one 13: plain storage takes 9 * 16 +
// 13 = 157 bytes, spread storage 10 * 13 = 130, and a compression mask gives 160.
std::uint32_t clist_bitmap_bytes(std::uint32_t width_bits, std::uint32_t height, int compression_mask,
                                 std::uint32_t* width_bytes, std::uint32_t* raster) {
    const std::uint32_t full = ((width_bits + 63) >> 6) << 3;
    const std::uint32_t short_width = (width_bits + 7) >> 3;
    std::uint32_t row, last;
    if (compression_mask & (decompress_rle | decompress_cfe)) {
        row = last = full;
    } else {
        // Rows of at most 6 bytes, single rows and spread bitmaps are stored without padding. In
        // the other plain cases the padding stays between rows and is dropped after the last one.
        row = short_width <= 6 || height < 2 || (compression_mask & decompress_spread) ? short_width : full;
        last = short_width;
    }
    *width_bytes = row;
    *raster = full;
    return height == 0 ? 0 : (height - 1) * row + last;
}

bool clist_tile_area_holds(const kx_device_clist* cdev, std::uint64_t offset, std::uint64_t bytes) {
    // Subtracting after the first test avoids the overflow that offset + bytes could have.
    return offset <= cdev->chunk.size && bytes <= cdev->chunk.size - offset;
}

// Starts at the low bits of the id (0x1234 with mask 0xff starts at 0x34) and steps until it meets
// the id or an empty entry. On a miss loc->tile is null and loc->index is where probing stopped,
// which clist_add_tile uses as the insertion point; the table therefore needs a free entry.
int clist_find_bits(kx_device_clist* cdev, std::uint64_t id, tile_loc* loc) {
    const auto mask = static_cast<std::uint32_t>(cdev->tile_hash_mask);
    std::uint32_t index = static_cast<std::uint32_t>(id) & mask;
    for (std::uint32_t probes = 0; probes <= mask; ++probes) {
        const std::uint64_t entry = cdev->tile_table[index];
        if (entry == 0) break;
        tile_slot* slot = slot_at(cdev, entry);
        if (slot->id == id) {
            *loc = {index, slot};
            return 1;
        }
        index = (index + clist_tile_probe_step) & mask;
    }
    *loc = {index, nullptr};
    return 0;
}

void clist_delete_tile(kx_device_clist* cdev, tile_slot* slot) {
    const auto mask = static_cast<std::uint32_t>(cdev->tile_hash_mask);
    // Read before the free, since the slot's memory goes back to the cache there.
    std::uint32_t index = slot->index;
    kx_bits_cache_free(&cdev->bits, reinterpret_cast<kx_cached_bits_head*>(slot), &cdev->chunk);
    cdev->tile_table[index] = 0;
    // Later slots of the probe chain that can no longer be found go too.
    for (;;) {
        index = (index + clist_tile_probe_step) & mask;
        const std::uint64_t entry = cdev->tile_table[index];
        if (entry == 0) break;
        tile_slot* next = slot_at(cdev, entry);
        tile_loc loc{};
        // If B was pushed past A's entry by a collision, clearing A makes a lookup of B stop at
        // the gap, so B is freed too. A slot that is still reachable stays. Slots are not moved
        // into the gap, because slot->index is part of the commands already written.
        if (!clist_find_bits(cdev, next->id, &loc)) {
            kx_bits_cache_free(&cdev->bits, reinterpret_cast<kx_cached_bits_head*>(next), &cdev->chunk);
            cdev->tile_table[index] = 0;
        }
    }
}

// Works out how often a small tile is repeated, so that the replicated tile stays within a byte
// budget. A 4x4 tile of depth 1 with the full budget of 256 gets 256 bits across (64 repeats), a
// raster of 32 and 256 / (32 * 4) = 2 repeats down, giving 256x8.
void clist_new_tile_params(kx_strip_bitmap* new_tile, const kx_strip_bitmap* tiles, int depth,
                           const kx_device_clist* cdev) {
    *new_tile = *tiles;
    const std::uint64_t rep_bits = std::uint64_t{tiles->rep_width} * static_cast<std::uint32_t>(depth);
    const std::uint32_t rep_height = tiles->rep_height;
    // An empty tile stays a plain copy; the divisions below need nonzero values.
    if (rep_bits == 0 || rep_height == 0) return;
    std::uint64_t max = cdev->chunk.size / (rep_bits * rep_height);
    // The subtraction is capped at max so that the unsigned value ends at 0 instead of wrapping. A
    // zero budget still yields one repeat each way.
    max -= std::min<std::uint64_t>(max, cdev->tile_band_mask_size + sizeof(tile_slot));
    max = std::min<std::uint64_t>(max, 256);
    const std::uint64_t bits_x = std::min<std::uint64_t>(max * 8 / rep_height, 256);
    // Just a one-bit-wide replica can give 256 repeats here; the loop halves that to 128.
    std::uint64_t reps_x = bits_x / rep_bits;
    while (reps_x > 255) reps_x >>= 1;
    new_tile->size.x = static_cast<int>(std::max<std::uint64_t>(reps_x, 1) * tiles->rep_width);
    new_tile->raster = ((static_cast<std::uint32_t>(new_tile->size.x) * depth + 63) >> 6) << 3;
    std::uint64_t reps_y;
    // With a shift, each repeat down would start at a different horizontal offset, so one plain
    // copy below another would be wrong.
    if (tiles->shift != 0 || tiles->rep_shift != 0) {
        reps_y = 1;
    } else {
        reps_y = max / (std::uint64_t{new_tile->raster} * rep_height);
        reps_y = std::clamp<std::uint64_t>(reps_y, 1, 4);
    }
    new_tile->size.y = static_cast<int>(reps_y * rep_height);
}

// Copies one replica into a new slot and enters it in the hash table. The id must not be in the
// table yet, and pointers to other slots may be stale afterwards because of evictions. sraster is
// the row distance in the source, tiles->raster the one in the slot.
int clist_add_tile(kx_device_clist* cdev, const kx_strip_bitmap* tiles, std::uint32_t sraster, int depth) {
    const std::uint64_t bits_bytes = std::uint64_t{tiles->raster} * static_cast<std::uint32_t>(std::max(tiles->size.y, 0));
    const std::uint64_t row_bytes = (std::uint64_t{tiles->rep_width} * static_cast<std::uint32_t>(depth) + 7) >> 3;
    const std::uint64_t slot_size64 = round8(sizeof(tile_slot) + cdev->tile_band_mask_size + bits_bytes);
    // A tile larger than the whole area, or rows that do not fit their raster, never fit.
    if (depth <= 0 || tiles->rep_height > tiles->size.y || row_bytes > tiles->raster || tiles->raster > 0xffff ||
        !clist_tile_area_holds(cdev, 0, slot_size64) || slot_size64 + 8 > cdev->chunk.size)
        return kq_error_limitcheck;
    const auto slot_size = static_cast<std::uint32_t>(slot_size64);
    kx_cached_bits_head* cbh = nullptr;

    // At the tile limit the slot at the allocation position goes first.
    if (static_cast<std::int64_t>(cdev->bits.block_count) >= cdev->tile_max_count) {
        // Asking for the whole area serves to learn which block lies at the allocation position:
        // the failing call hands it back in cbh. With no block there, the position wraps to the
        // start and the question is repeated.
        if (kx_bits_cache_alloc(&cdev->bits, cdev->chunk.size, &cbh) < 0 && !cbh) {
            cdev->bits.next_offset = 0;
            kx_bits_cache_alloc(&cdev->bits, cdev->chunk.size, &cbh);
        }
        // A head with depth 0 holds no tile, so there is nothing to take out of the table.
        if (cbh && cbh->depth != 0) clist_delete_tile(cdev, reinterpret_cast<tile_slot*>(cbh));
    }
    for (;;) {
        cbh = nullptr;
        if (kx_bits_cache_alloc(&cdev->bits, slot_size, &cbh) >= 0) break;
        // A block in the way is evicted and the allocation retried, so neighbouring slots go one
        // after another until the freed space is large enough.
        if (cbh) {
            clist_delete_tile(cdev, reinterpret_cast<tile_slot*>(cbh));
            continue;
        }
        // No block and no room means the end of the area was reached. It restarts from the
        // beginning once; failing there at offset 0 means the tile cannot be placed.
        if (cdev->bits.next_offset == 0) return kq_error_limitcheck;
        cdev->bits.next_offset = 0;
    }
    auto* slot = reinterpret_cast<tile_slot*>(cbh);
    const std::uint32_t offset = ts_offset(cdev, slot);
    if (!clist_tile_area_holds(cdev, offset, slot_size)) {
        kx_bits_cache_free(&cdev->bits, cbh, &cdev->chunk);
        return kq_error_limitcheck;
    }
    slot->depth = static_cast<std::uint32_t>(depth);
    slot->width = tiles->rep_width;
    slot->height = tiles->rep_height;
    slot->shift = slot->rep_shift = tiles->rep_shift;
    slot->raster = static_cast<std::uint16_t>(tiles->raster);
    slot->id = tiles->id;
    slot->x_reps = slot->y_reps = 1;
    slot->num_bands = 0;
    // Clears the band mask and the bits behind it in one go. Row padding beyond row_bytes is not
    // written by the copy below, so it stays zero.
    std::memset(ts_mask(slot), 0, cdev->tile_band_mask_size + bits_bytes);
    std::uint8_t* dest = ts_bits(cdev, slot);
    for (std::uint32_t y = 0; y < tiles->rep_height; ++y)
        std::memcpy(dest + std::uint64_t{y} * tiles->raster, tiles->data + std::uint64_t{y} * sraster, row_bytes);
    tile_loc loc{};
    // Looked up after the evictions, which can have emptied entries earlier in this id's chain.
    // The expected miss supplies the free index.
    clist_find_bits(cdev, tiles->id, &loc);
    cdev->tile_table[loc.index] = static_cast<std::uint64_t>(reinterpret_cast<std::uint8_t*>(slot) - cdev->data);
    // clist_delete_tile starts from this index, so it has to match the table position and fit in
    // 16 bits.
    slot->index = static_cast<std::uint16_t>(loc.index);
    return 0;
}

// Reserves an op of op_size header bytes plus the bitmap, and fills in the bitmap part. Returns a
// negative error, 0 for raw rows or the compression method used; the caller then writes the header
// at *pdp. Compression is tried first on larger bitmaps, with raw rows as the fallback.
int cmd_put_bits(kx_device_clist* cdev, band_state* pcls, const std::uint8_t* data, std::uint32_t width_bits,
                 std::uint32_t height, std::uint32_t raster, std::uint32_t op_size, int compression_mask,
                 std::uint8_t** pdp, std::uint32_t* psize) {
    std::uint32_t width_bytes = 0, full_raster = 0, c_width = 0;
    const std::uint32_t uncompressed_bytes =
        clist_bitmap_bytes(width_bits, height, compression_mask & ~(decompress_rle | decompress_cfe), &width_bytes,
                           &full_raster);
    const std::uint32_t compressed_bytes = clist_bitmap_bytes(width_bits, height, compression_mask, &c_width, &full_raster);
    if (op_size >= static_cast<std::uint32_t>(cmd_max_bitmap_command)) return kq_error_limitcheck;
    const std::uint32_t max_size = cmd_max_bitmap_command - op_size;
    std::uint8_t* dp = nullptr;
    std::uint32_t reserved = 0;
    int compress = 0;
    if (uncompressed_bytes > 49 && (compression_mask & (decompress_rle | decompress_cfe))) {
        // A bitmap bound for the cache may still be tried when its full size is too large, since
        // the compressed result can fit. Others fail before anything is reserved.
        if (compressed_bytes > max_size && !(compression_mask & decompress_into_cache)) return kq_error_limitcheck;
        reserved = std::min(compressed_bytes, max_size);
        dp = put_op(cdev, pcls, op_size + reserved);
        if (!dp) return cdev->writer.error_code;
        *dp = 0;
        const int method = (compression_mask & decompress_cfe) ? cmd_compress_cfe : cmd_compress_rle;
        // Compression must at least halve the data to be used: 157 raw bytes allow a result of at
        // most 78.
        const std::uint32_t limit = std::min(uncompressed_bytes / 2, reserved);
        const int n = limit ? cmd_compress_bitmap(cdev->memory, method, data, raster, width_bits, 1, height,
                                                  dp + op_size, limit)
                            : 0;
        if (n > 0) {
            // Returns the unused tail of the reservation: with 160 bytes reserved and 40 produced,
            // 120 go back. Nothing else may be written between the reservation and this call.
            cmd_shorten_op(&cdev->writer, list_of(cdev, pcls), reserved - static_cast<std::uint32_t>(n));
            *pdp = dp;
            *psize = op_size + static_cast<std::uint32_t>(n);
            return method;
        }
        // A range error is treated like a result of 0 and falls through to raw rows. Other errors
        // withdraw the whole op, header included, before returning.
        if (n < 0 && n != kq_error_rangecheck) {
            cmd_shorten_op(&cdev->writer, list_of(cdev, pcls), op_size + reserved);
            return n;
        }
        if (compressed_bytes > max_size) {
            cmd_shorten_op(&cdev->writer, list_of(cdev, pcls), op_size + reserved);
            return kq_error_limitcheck;
        }
        // The raw form can be shorter, as it leaves out padding: 160 reserved bytes shrink to 157.
        if (reserved != uncompressed_bytes) {
            cmd_shorten_op(&cdev->writer, list_of(cdev, pcls), reserved - uncompressed_bytes);
            reserved = uncompressed_bytes;
        }
    }
    // dp is still null when compression was not tried, so the raw size is reserved here.
    if (!dp) {
        if (uncompressed_bytes > max_size) return kq_error_limitcheck;
        reserved = uncompressed_bytes;
        dp = put_op(cdev, pcls, op_size + reserved);
        if (!dp) return cdev->writer.error_code;
        *dp = 0;
    }
    // The rows at their stored length, the last one as counted.
    std::uint8_t* p = dp + op_size;
    // What remains after the full rows: 157 - 9 * 16 = 13 bytes. Copying a full row length here
    // would run past the reservation.
    const std::uint32_t last = height ? uncompressed_bytes - (height - 1) * width_bytes : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t n = y + 1 < height ? width_bytes : last;
        std::memcpy(p, data + std::uint64_t{y} * raster, n);
        p += n;
    }
    *pdp = dp;
    *psize = op_size + reserved;
    return compress;
}

namespace {

// Writes the bits of a cached slot to one band (or all bands without a
// state), after a prefix of prefix_size bytes filled by `fill`.
template <class Fill>
int put_slot_bits(kx_device_clist* cdev, band_state* pcls, tile_slot* slot, std::uint32_t prefix_size,
                  std::uint32_t width_bits, std::uint32_t height, int mask, bool tile_bits, Fill fill) {
    cmd_bits_header h{};
    h.depth = static_cast<int>(slot->depth);
    h.width = slot->width;
    h.height = slot->height;
    h.slot_index = slot->index;
    h.slot_offset = ts_offset(cdev, slot);
    std::uint8_t scratch[64];
    // Encoded once into scratch to learn the header length, which must be known before the op is
    // reserved. The compression field is still 0 at this point.
    const int header_size = tile_bits ? cmd_encode_tile_bits(scratch, h) : cmd_encode_bits(scratch, h);
    if (header_size < 0) return header_size;
    std::uint8_t* dp = nullptr;
    std::uint32_t size = 0;
    const std::uint32_t op_size = prefix_size + static_cast<std::uint32_t>(header_size);
    const int compression = cmd_put_bits(cdev, pcls, ts_bits(cdev, slot), width_bits, height, slot->raster, op_size,
                                         mask, &dp, &size);
    if (compression < 0) return compression;
    // The prefix is filled in before the header because both lie in front of the bits that
    // cmd_put_bits has already placed.
    fill(dp);
    h.compression = compression;
    const int again = tile_bits ? cmd_encode_tile_bits(dp + prefix_size, h) : cmd_encode_bits(dp + prefix_size, h);
    // The bits sit directly behind a header of the first length, so the final encoding must not
    // change that length.
    return again == header_size ? 0 : kq_error_rangecheck;
}

}  // namespace

// Makes a tile current for one band. The tile goes into the cache if needed; the band then gets
// nothing if it is already current, an index op if it holds the bits, or the bits themselves,
// preceded by the tile parameters if it lacks those.
int clist_change_tile(kx_device_clist* cdev, band_state* pcls, const kx_strip_bitmap* tiles, int depth) {
    tile_loc loc{};
    if (!clist_find_bits(cdev, tiles->id, &loc)) {
        kx_strip_bitmap new_tile;
        if (tiles->rep_width == cdev->tile.rep_width && tiles->rep_height == cdev->tile.rep_height &&
            tiles->rep_shift == cdev->tile.rep_shift && depth == cdev->tile_depth) {
            // Same replica geometry as the current tile, so its computed repeats and raster are
            // reused, with just the id and data replaced.
            new_tile = cdev->tile;
            new_tile.id = tiles->id;
            new_tile.data = tiles->data;
        } else {
            clist_new_tile_params(&new_tile, tiles, depth, cdev);
        }
        const int code = clist_add_tile(cdev, &new_tile, tiles->raster, depth);
        if (code < 0) return code;
        if (!clist_find_bits(cdev, tiles->id, &loc)) return kq_error_limitcheck;
    }
    const int band = band_of(cdev, pcls);
    tile_slot* slot = loc.tile;
    if (slot_has_band(cdev, slot, band)) {
        if (pcls->tile_index != loc.index) {
            std::uint8_t bytes[2];
            const int n = cmd_encode_tile_index(bytes, pcls->tile_index, loc.index);
            std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(n));
            if (!dp) return cdev->writer.error_code;
            std::memcpy(dp, bytes, static_cast<std::size_t>(n));
        }
    } else {
        const bool pattern_list = clist_holds_pattern_tile(cdev);
        // A pattern list refreshes the parameters even when they are equal, since its size op also
        // carries the tile id.
        if (tiles->rep_width != cdev->tile.rep_width || tiles->rep_height != cdev->tile.rep_height ||
            tiles->rep_shift != cdev->tile.rep_shift || depth != cdev->tile_depth || pattern_list) {
            clist_new_tile_params(&cdev->tile, tiles, depth, cdev);
            cdev->tile_depth = depth;
            // Bands that were told the old parameters must get the new ones before their next
            // bits. The flag is set just within this range, which is then reset to empty: with 10
            // bands, min 10 and max -1, so that sending to band 3 makes both 3.
            for (int b = cdev->tile_known_min; b <= cdev->tile_known_max; ++b)
                cdev->writer.states[b].known &= ~known_tile_params;
            cdev->tile_known_min = cdev->nbands;
            cdev->tile_known_max = -1;
        }
        std::uint8_t prefix[48];
        std::uint32_t prefix_size = 0;
        // The size op shares one reservation with the bits, so the two reach the band together or
        // not at all.
        if (!(pcls->known & known_tile_params)) {
            cmd_tile_size ts{};
            ts.depth = depth;
            ts.has_id = pattern_list;
            ts.id = static_cast<std::uint32_t>(tiles->id);
            ts.rep_width = cdev->tile.rep_width;
            ts.rep_height = cdev->tile.rep_height;
            ts.x_reps = cdev->tile.rep_width ? static_cast<std::uint32_t>(cdev->tile.size.x) / cdev->tile.rep_width : 1;
            ts.y_reps = cdev->tile.rep_height ? static_cast<std::uint32_t>(cdev->tile.size.y) / cdev->tile.rep_height : 1;
            ts.rep_shift = cdev->tile.rep_shift;
            prefix[0] = band_op_tile_size;
            const int n = cmd_encode_tile_size(prefix + 1, ts);
            if (n < 0) return n;
            prefix_size = 1 + static_cast<std::uint32_t>(n);
        }
        // Neither mask asks for compression, so tile bits go out raw. When the tile repeats
        // across, spread drops the row padding.
        const int mask = cdev->tile.size.x > cdev->tile.rep_width ? decompress_into_cache | decompress_spread
                                                                  : decompress_into_cache;
        const int code = put_slot_bits(cdev, pcls, slot, prefix_size, slot->width * slot->depth, slot->height, mask,
                                       true, [&](std::uint8_t* dp) { std::memcpy(dp, prefix, prefix_size); });
        if (code < 0) return code;
        if (prefix_size) {
            // Marked after the write succeeded; on an earlier error the band is still seen as
            // lacking the parameters and gets them next time.
            pcls->known |= known_tile_params;
            cdev->tile_known_min = std::min(cdev->tile_known_min, band);
            cdev->tile_known_max = std::max(cdev->tile_known_max, band);
        }
        slot_add_band(cdev, slot, band);
    }
    pcls->tile_index = loc.index;
    pcls->tile_id = slot->id;
    return 0;
}

// Like clist_change_tile, but for a single replica with no tile parameters, and with compression
// allowed. A null pcls addresses all bands at once.
int clist_change_bits(kx_device_clist* cdev, band_state* pcls, const kx_strip_bitmap* tiles, int depth) {
    tile_loc loc{};
    if (!clist_find_bits(cdev, tiles->id, &loc)) {
        kx_strip_bitmap own = *tiles;
        // The slot copy uses 8-byte aligned rows regardless of the source raster: 100 bits give 16
        // bytes.
        own.raster = ((std::uint32_t{tiles->rep_width} * static_cast<std::uint32_t>(depth) + 63) >> 6) << 3;
        own.size.x = tiles->rep_width;
        own.size.y = tiles->rep_height;
        const int code = clist_add_tile(cdev, &own, tiles->raster, depth);
        if (code < 0) return code;
        if (!clist_find_bits(cdev, tiles->id, &loc)) return kq_error_limitcheck;
    }
    tile_slot* slot = loc.tile;
    if (!pcls) {
        // To every band at once.
        if (slot->num_bands != clist_all_bands_count) {
            const int code = put_slot_bits(cdev, nullptr, slot, 0, slot->width * slot->depth, slot->height,
                                           decompress_into_cache | decompress_cfe, false, [](std::uint8_t*) {});
            if (code < 0) return code;
            // Setting both the mask and the marker makes slot_has_band true for each band, inside
            // or outside the mask, so later calls with a state send at most an index.
            std::memset(ts_mask(slot), 0xff, cdev->tile_band_mask_size);
            slot->num_bands = clist_all_bands_count;
        }
        for (int b = 0; b < cdev->nbands; ++b) {
            cdev->writer.states[b].tile_index = loc.index;
            cdev->writer.states[b].tile_id = slot->id;
        }
        return 0;
    }
    const int band = band_of(cdev, pcls);
    if (slot_has_band(cdev, slot, band)) {
        if (pcls->tile_index != loc.index) {
            std::uint8_t bytes[2];
            const int n = cmd_encode_tile_index(bytes, pcls->tile_index, loc.index);
            std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(n));
            if (!dp) return cdev->writer.error_code;
            std::memcpy(dp, bytes, static_cast<std::size_t>(n));
        }
    } else {
        const int code = put_slot_bits(cdev, pcls, slot, 0, slot->width * slot->depth, slot->height,
                                       decompress_into_cache | decompress_cfe, false, [](std::uint8_t*) {});
        if (code < 0) return code;
        slot_add_band(cdev, slot, band);
    }
    pcls->tile_index = loc.index;
    pcls->tile_id = slot->id;
    return 0;
}

// Writes a transfer map, or its absence, to all bands. pid remembers the id last written, with 0
// standing for no map; a null pid turns that check off, so the op is written each time.
int cmd_put_color_map(kx_device_clist* cdev, int map_index, int comp_num, const kx_transfer_map* map,
                      std::uint64_t* pid) {
    cmd_misc_op m{};
    m.kind = band_misc_map;
    m.map_index = static_cast<std::uint8_t>(map_index);
    m.component = static_cast<std::uint8_t>(comp_num);
    std::uint8_t values[band_map_sampled_size];
    if (map) {
        if (pid && *pid == map->id) return 0;
        // The identity map is sent as a type alone, without its sampled values.
        if (map->proc == kq_identity_transfer) {
            m.map_type = band_map_identity;
        } else {
            m.map_type = band_map_sampled;
            std::memcpy(values, map->values, sizeof values);
            // m points into this local array, so the op has to be encoded before the function
            // returns.
            m.map_data = values;
        }
    } else {
        if (pid && *pid == 0) return 0;
        m.map_type = band_map_none;
    }
    std::uint8_t scratch[3 + band_map_sampled_size];
    scratch[0] = band_op_misc;
    const int n = cmd_encode_misc(scratch + 1, m);
    if (n < 0) return n;
    // One byte more than the encoder's count, for the op code placed in scratch[0].
    std::uint8_t* dp = cmd_put_all_op(&cdev->writer, static_cast<std::uint32_t>(n + 1));
    if (!dp) return cdev->writer.error_code;
    std::memcpy(dp, scratch, static_cast<std::size_t>(n + 1));
    // Updated last, so a failed write leaves the old id and the next call tries again.
    if (pid) *pid = map ? map->id : 0;
    return 0;
}

}  // namespace corvane
