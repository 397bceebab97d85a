// The pattern cache: creation, lookup, insertion with round-robin
// replacement, and freeing.
#include "base/pattern/pattern_cache.h"

#include <cstring>

#include "base/clist/clist_device.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/mem_device.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_accum.h"
#include "base/pattern/pattern_dc.h"

namespace corvane {

// Keeps painted pattern tiles in a table where the tile's id picks the slot, so that a fill can
// reuse a tile already painted. An accumulator hands over its bits, mask, transparency record or
// band list through kx_pattern_cache_add_entry, which empties the slot and then frees further
// entries until the byte budget fits. kx_pattern_cache_lookup later points a device colour at that
// slot. Memory held by a tile is released in kx_pattern_cache_free_entry, which also adjusts the
// shared totals tiles_used and bits_used. A pointer to a slot stands for its tile only until the
// slot is freed or refilled.
const kq_struct_type_t st_pattern_trans = kq_make_struct_type<kx_pattern_trans>("kx_pattern_trans");
const kq_struct_type_t st_color_tile = kq_make_struct_type<kx_color_tile>("kx_color_tile");
const kq_struct_type_t st_color_tile_element = kq_make_struct_type<kx_color_tile>("kx_color_tile[]");
const kq_struct_type_t st_pattern_cache = kq_make_struct_type<kx_pattern_cache>("kx_pattern_cache");

std::uint32_t kx_pat_cache_default_tiles() { return 50; }
// Counted in bytes despite the name: the sums compared with it come from mem_data_size.
std::uint64_t kx_pat_cache_default_bits() { return 100000; }

kx_pattern_cache* kx_pattern_alloc_cache(kq_memory_t* mem, std::uint32_t num_tiles,
                                         std::uint64_t max_bits) {
    // Slots are found by id % num_tiles, so an empty table would mean a division by zero.
    if (num_tiles == 0) return nullptr;
    auto* pcache = kq_alloc_struct_object<kx_pattern_cache>(mem, &st_pattern_cache,
                                                            "kx_pattern_alloc_cache(struct)");
    auto* tiles = kq_alloc_struct_array_object<kx_color_tile>(
        mem, num_tiles, &st_color_tile_element, "kx_pattern_alloc_cache(tiles)");
    // Either allocation may have failed on its own, so whichever one succeeded is given back
    // before reporting failure.
    if (!pcache || !tiles) {
        if (tiles) kq_free_object(mem, tiles, "kx_pattern_alloc_cache(tiles)");
        if (pcache) kq_free_object(mem, pcache, "kx_pattern_alloc_cache(struct)");
        return nullptr;
    }
    pcache->memory = mem;
    pcache->tiles = tiles;
    pcache->num_tiles = num_tiles;
    pcache->tiles_used = 0;
    pcache->next = 0;
    pcache->bits_used = 0;
    pcache->max_bits = max_bits;
    pcache->free_all = pattern_cache_free_all;
    for (std::uint32_t i = 0; i < num_tiles; ++i) {
        // Id 0 marks the slot free, which keeps kx_pattern_cache_free_entry and the winnow loop
        // from acting on fields that have not been filled in yet.
        tiles[i].id = 0;
        tiles[i].uid = kq_uid{kq_no_uid, nullptr};
        tiles[i].index = static_cast<int>(i);
    }
    return pcache;
}

// Only stores the pointer: a cache the state already had is not freed here.
void gstate_set_pattern_cache(kq_imager_state* pis, kx_pattern_cache* pcache) {
    pis->pattern_cache = pcache;
}

int ensure_pattern_cache(kq_imager_state* pis) {
    // An existing cache is kept, so the insertion functions can call this every time.
    if (pis->pattern_cache) return 0;
    kx_pattern_cache* pcache = kx_pattern_alloc_cache(pis->memory, kx_pat_cache_default_tiles(),
                                                      kx_pat_cache_default_bits());
    if (!pcache) return kq_error_vmerror;
    pis->pattern_cache = pcache;
    return 0;
}

// Returns true on a hit and false when the tile must be loaded first. On a miss the colour is left
// untouched, since each failing test comes before the first write to pdc.
bool kx_pattern_cache_lookup(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                             int select) {
    const kx_bitmap_id id = pdc->mask.id;
    // Id 0 stands for a pattern without a tile: it counts as a hit, with both tile pointers
    // cleared.
    if (id == 0) {
        pdc->mask.m_tile = nullptr;
        pdc->colors.pattern.p_tile = nullptr;
        pdc->type = &kx_dc_pattern;
        return true;
    }
    const kx_pattern_cache* pcache = pis->pattern_cache;
    if (!pcache) return false;
    bool want_dummy = false;
    if (pis->client_pattern_streams) {
        // A negative answer is treated as a miss, zero asks for a real tile, and a positive one
        // asks for the placeholder made by kx_pattern_cache_add_dummy_entry.
        const int answer = dev->procs.pattern_manage(dev, id, nullptr, 3);
        if (answer < 0) return false;
        want_dummy = answer != 0;
    }
    // Different ids can share a slot: with 50 entries, ids 53 and 103 both give slot 3. Hence the
    // full id is compared before the entry is used.
    kx_color_tile* ctile = &pcache->tiles[id % pcache->num_tiles];
    if (ctile->id != id || (ctile->is_dummy != 0) != want_dummy) return false;
    const kq_int_point phase = pis->screen_phase[select & 1];
    // Only colours that paint from the tile's own bits need a matching depth. An uncoloured
    // pattern takes just the mask below, which is 1 bit deep on any device.
    if (pdc->type == &kx_dc_pattern || pdc->type == &kx_dc_pattern_trans) {
        if (ctile->depth != dev->color_info.depth) return false;
        pdc->colors.pattern.p_tile = ctile;
        pdc->phase = kq_int_point{-phase.x, -phase.y};
    }
    // Without a mask the tile pointer stays null, meaning that no pixel of the tile has to be left
    // out.
    pdc->mask.m_tile = ctile->tmask.data ? ctile : nullptr;
    pdc->mask.m_phase.x = static_cast<std::int16_t>(-phase.x);
    pdc->mask.m_phase.y = static_cast<std::int16_t>(-phase.y);
    return true;
}

namespace {

// True when every row of the 1-bit mask is all ones over its width.
bool mask_is_all_ones(const kx_device_memory* mask) {
    const int w = mask->width;
    if (mask->height <= 0) return true;
    for (int y = 0; y < mask->height; ++y) {
        const std::uint8_t* row = mask->line_ptrs[y];
        int left = w;
        // Whole bytes are compared while more than 8 pixels remain, which leaves 1 to 8 for the
        // test below. A width of 19 takes two full bytes and leaves 3.
        for (; left > 8; left -= 8, ++row)
            if (*row != 0xff) return false;
        if (left > 0) {
            // Selects the leftmost pixels of the last byte, so padding bits have no say: with left
            // = 3, 0xff00 >> 3 is 0x1fe0, cut to 0xe0.
            const std::uint8_t want = static_cast<std::uint8_t>(0xff00 >> left);
            if ((*row & want) != want) return false;
        }
    }
    return true;
}

std::uint64_t mem_data_size(const kx_device_memory* proto, int w, int h) {
    std::uint64_t size = 0;
    // A missing prototype or a failed size computation counts as 0 bytes.
    if (!proto || kdev_mem_data_size(proto, w, h, &size) < 0) return 0;
    return size;
}

}  // namespace

// Moves the finished drawing from the accumulator into the cache. pctile may be null if the caller
// does not need the entry.
int kx_pattern_cache_add_entry(kq_imager_state* pis, kx_device* adev, kx_color_tile** pctile) {
    int code = ensure_pattern_cache(pis);
    if (code < 0) return code;
    kx_pattern_cache* pcache = pis->pattern_cache;
    kx_device_memory* mbits = nullptr;
    kx_device_memory* mmask = nullptr;
    const kq_pattern1_instance_t* pinst;
    kx_pattern_trans* trans = nullptr;
    kx_device_clist* band_list = nullptr;
    if (kx_device_is_pattern_clist(adev)) {
        // The tile's band list: its page ends here; it counts no bytes.
        band_list = clist_dev(adev);
        // A failure here returns before any slot is emptied or any ownership moves.
        if ((code = clist_end_page(band_list)) < 0) return code;
        pinst = band_list->pinst;
    } else {
        auto* padev = static_cast<kx_device_pattern_accum*>(adev);
        mbits = padev->bits;
        mmask = padev->mask;
        pinst = padev->instance;
        trans = padev->trans_record;
    }
    // A mask with no rows or with every pixel painted says nothing, except
    // for an uncoloured tile that is stepped: its fills are stepped only
    // through the mask, and without it the gaps would be painted.
    if (mmask && mask_is_all_ones(mmask) && (mbits || pinst->simple_step)) mmask = nullptr;
    // The sum must follow the same rules as in kx_pattern_cache_free_entry, or bits_used would
    // drift. A mask dropped above is not counted and stays with the accumulator.
    std::uint64_t used = 0;
    if (mbits) used += mem_data_size(mbits, mbits->width, mbits->height);
    if (mmask) used += mem_data_size(mmask, mmask->width, mmask->height);
    if (trans)
        used += static_cast<std::uint64_t>(static_cast<std::int64_t>(trans->planestride) *
                                           trans->n_chan);
    const kx_bitmap_id id = pinst->tile_id;
    kx_color_tile* ctile = &pcache->tiles[id % pcache->num_tiles];
    // The slot's old tile goes first, so its bytes are already off bits_used when the budget is
    // tested.
    kx_pattern_cache_free_entry(pcache, ctile);
    // With max_bits 100000, 80000 in use and 30000 to add, entries are freed until at most 70000
    // remain. A tile larger than the whole budget still goes in: the loop stops once bits_used is
    // 0.
    while (pcache->bits_used + used > pcache->max_bits && pcache->bits_used != 0) {
        // The cursor moves before it is used and persists between insertions, so each search goes
        // on from the slot after the last one visited.
        pcache->next = (pcache->next + 1) % pcache->num_tiles;
        kx_pattern_cache_free_entry(pcache, &pcache->tiles[pcache->next]);
    }
    ctile->id = id;
    // Needed twice later: lookup compares it with the target device, and freeing uses it to work
    // out the size of the bits.
    ctile->depth = adev->color_info.depth;
    ctile->uid = pinst->pattern_template.uid;
    ctile->tiling_type = pinst->pattern_template.TilingType;
    ctile->step_matrix = pinst->step_matrix;
    ctile->bbox = pinst->tile_box;
    ctile->is_simple = static_cast<std::uint8_t>(pinst->simple_step);
    ctile->tiles_overlap = static_cast<std::uint8_t>(pinst->tiles_overlap);
    ctile->is_dummy = 0;
    ctile->read_bits_size = ctile->read_mask_size = 0;
    if (mbits) {
        // The colour bits get a fresh id of their own, while the mask below carries the tile id.
        make_bitmap(&ctile->tbits, mbits, kq_next_ids(pis->memory, 1));
        mbits->bitmap_is_external = 1;   // the entry owns the bits now
    } else {
        ctile->tbits = kx_strip_bitmap{};
    }
    if (mmask) {
        make_bitmap(&ctile->tmask, mmask, id);
        mmask->bitmap_is_external = 1;
    } else {
        ctile->tmask = kx_strip_bitmap{};
    }
    ctile->ttrans = trans;
    ctile->cdev = band_list;
    // The entry owns the band list now: closing it keeps its files.
    if (band_list) band_list->do_not_open_or_close_bandfiles = 1;
    pcache->bits_used += used;
    pcache->tiles_used++;
    if (pctile) *pctile = ctile;
    return 0;
}

// Empties the slot for the id and claims it. The caller fills in the remaining fields; neither
// tiles_used nor bits_used is raised here. Unlike in kx_pattern_cache_add_entry, pctile must not
// be null.
int kx_pattern_cache_get_entry(kq_imager_state* pis, kx_bitmap_id id, kx_color_tile** pctile) {
    const int code = ensure_pattern_cache(pis);
    if (code < 0) return code;
    kx_pattern_cache* pcache = pis->pattern_cache;
    kx_color_tile* ctile = &pcache->tiles[id % pcache->num_tiles];
    kx_pattern_cache_free_entry(pcache, ctile);
    ctile->id = id;
    *pctile = ctile;
    return 0;
}

int kx_pattern_cache_add_dummy_entry(kq_imager_state* pis, const kq_pattern1_instance_t* pinst,
                                     int depth) {
    const int code = ensure_pattern_cache(pis);
    if (code < 0) return code;
    kx_pattern_cache* pcache = pis->pattern_cache;
    kx_color_tile* ctile = &pcache->tiles[pinst->tile_id % pcache->num_tiles];
    kx_pattern_cache_free_entry(pcache, ctile);
    ctile->id = pinst->tile_id;
    ctile->depth = depth;
    ctile->uid = pinst->pattern_template.uid;
    ctile->tiling_type = pinst->pattern_template.TilingType;
    ctile->step_matrix = pinst->step_matrix;
    ctile->bbox = pinst->tile_box;
    ctile->is_simple = static_cast<std::uint8_t>(pinst->simple_step);
    ctile->tiles_overlap = static_cast<std::uint8_t>(pinst->tiles_overlap);
    ctile->is_dummy = 1;
    ctile->tbits = kx_strip_bitmap{};
    // The size is recorded although data stays null, so the tile's extent can be read from the
    // placeholder.
    ctile->tbits.size.x = pinst->tile_extent.x;
    ctile->tbits.size.y = pinst->tile_extent.y;
    ctile->tmask = kx_strip_bitmap{};
    ctile->ttrans = nullptr;
    ctile->cdev = nullptr;
    pcache->tiles_used++;
    return 0;
}

void kx_pattern_cache_free_entry(kx_pattern_cache* pcache, kx_color_tile* ctile) {
    if (ctile->id == 0 || ctile->is_dummy) return;
    kq_memory_t* mem = pcache->memory;
    std::uint64_t used = 0;
    if (ctile->tmask.data) {
        // Sizes are worked out again from the stored dimensions, since the entry keeps no byte
        // count of what it added.
        used += mem_data_size(kdev_mem_device_for_bits(1), ctile->tmask.size.x, ctile->tmask.size.y);
        kq_free_object(mem, ctile->tmask.data, "free_pattern_cache_entry(mask data)");
        ctile->tmask.data = nullptr;
    }
    if (ctile->tbits.data) {
        used += mem_data_size(kdev_mem_device_for_bits(ctile->depth), ctile->tbits.size.x,
                              ctile->tbits.size.y);
        kq_free_object(mem, ctile->tbits.data, "free_pattern_cache_entry(bits data)");
        ctile->tbits.data = nullptr;
    }
    // A band-list tile: its band list goes (it counted no bytes).
    if (ctile->cdev) kx_pattern_clist_free(ctile->cdev, "free_pattern_cache_entry(band list)");
    ctile->cdev = nullptr;
    if (kx_pattern_trans* tr = ctile->ttrans) {
        if (tr->transbytes) kq_free_object(mem, tr->transbytes, "free_pattern_cache_entry(transbytes)");
        if (tr->fill_trans_buffer)
            kq_free_object(mem, tr->fill_trans_buffer, "free_pattern_cache_entry(fill_trans_buffer)");
        // Widened before multiplying: a planestride of 500000000 with 5 planes gives 2500000000,
        // too large for a 32-bit int.
        used += static_cast<std::uint64_t>(static_cast<std::int64_t>(tr->planestride) * tr->n_chan);
        kq_free_object(mem, tr, "free_pattern_cache_entry(ttrans)");
        ctile->ttrans = nullptr;
    }
    // Entries filled by the band-list reader were never counted in: keep
    // the totals from wrapping below zero.
    if (pcache->tiles_used) pcache->tiles_used--;
    // Stops at zero: with 500 bytes on record and 800 released, the unsigned subtraction would
    // wrap to a huge total and make later insertions evict needlessly.
    pcache->bits_used = used > pcache->bits_used ? 0 : pcache->bits_used - used;
    ctile->id = 0;
}

// Offers each entry in use to proc and frees those for which it returns true. A null cache is
// accepted.
void kx_pattern_cache_winnow(kx_pattern_cache* pcache,
                             bool (*proc)(const kx_color_tile* ctile, void* data), void* data) {
    if (!pcache) return;
    for (std::uint32_t i = 0; i < pcache->num_tiles; ++i) {
        kx_color_tile* ctile = &pcache->tiles[i];
        if (ctile->id != 0 && proc(ctile, data)) kx_pattern_cache_free_entry(pcache, ctile);
    }
}

namespace {
bool pattern_cache_choose_all(const kx_color_tile*, void*) { return true; }
}  // namespace

void pattern_cache_free_all(kx_pattern_cache* pcache) {
    kx_pattern_cache_winnow(pcache, pattern_cache_choose_all, nullptr);
}

void kx_pattern_cache_free(kx_pattern_cache* pcache) {
    if (!pcache) return;
    // Tiles are released while the table still exists, then the table, and last the struct, which
    // holds the memory pointer the other steps need.
    pattern_cache_free_all(pcache);
    kq_free_object(pcache->memory, pcache->tiles, "kx_pattern_cache_free");
    kq_free_object(pcache->memory, pcache, "kx_pattern_cache_free");
}

bool kx_pattern_tile_is_clist(const kx_color_tile* ctile) { return ctile && ctile->cdev; }

kx_pattern_trans* new_pattern_trans_buff(kq_memory_t* mem) {
    return kq_alloc_struct_object<kx_pattern_trans>(mem, &st_pattern_trans,
                                                    "new_pattern_trans_buff");
}

void make_bitmap(kx_strip_bitmap* pbm, const kx_device_memory* mdev, kx_bitmap_id id) {
    // The pixels are shared, not copied. The caller therefore has to mark the device's bitmap as
    // external, as kx_pattern_cache_add_entry does.
    pbm->data = mdev->bitmap;
    pbm->raster = mdev->raster;
    pbm->size.x = mdev->width;
    pbm->size.y = mdev->height;
    // The repeating unit is the whole bitmap, with no sideways shift from one repeat to the next.
    pbm->rep_width = static_cast<std::uint16_t>(mdev->width);
    pbm->rep_height = static_cast<std::uint16_t>(mdev->height);
    pbm->id = id;
    pbm->rep_shift = pbm->shift = 0;
}

}  // namespace corvane
