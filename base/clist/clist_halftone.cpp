// The device halftone and the colour maps in a band list.
#include "base/clist/clist_halftone.h"

#include <algorithm>
#include <cstring>

#include "base/clist/clist_cmd.h"
#include "base/clist/clist_format.h"
#include "base/clist/clist_tile.h"
#include "base/color/ht_install.h"
#include "base/color/transfer_map.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// The copy through memcpy allows any alignment, which the bytes of a record need. The value is
// taken in the machine's own byte order.
std::int32_t load_i32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The procedure set's index in ht_order_procs_table, or -1.
int procs_index(const kx_ht_order_procs* procs) {
    // The sets are told apart by address, so an order must point at the table entry itself, not at
    // a copy. The index is what the record stores, and read_component turns it back into the
    // pointer.
    for (int i = 0; i < 2; ++i)
        if (procs == &ht_order_procs_table[i]) return i;
    return -1;
}

// A missing map and the identity need only the kind byte. Any other map adds its samples at two
// bytes each.
std::uint32_t tf_size(const kx_transfer_map* map) {
    return !map || map->proc == kq_identity_transfer ? 1u : 1u + transfer_map_size * 2;
}

// The bytes of a well-tempered component's buffer form (the screen's own
// reader and writer, base/color/wts.h), from its first 12 bytes; 0 when they
// cannot start one.
std::uint64_t screen_buf_size(const std::uint8_t* p) {
    // The caller must have checked that 12 bytes are there.
    const std::int32_t type = load_i32(p), w = load_i32(p + 4), h = load_i32(p + 8);
    if ((type != wts_screen_j && type != wts_screen_h) || w <= 0 || h <= 0) return 0;
    // Each cell takes two bytes. Width and height are below 2^31, so twice their product stays
    // below 2^63 and cannot overflow the 64-bit sum; the caller compares that sum with the bytes
    // it has.
    return wts_buf_header_size + (type == wts_screen_j ? wts_buf_j_extra : wts_buf_h_extra) +
           2 * std::uint64_t(std::uint32_t(w)) * std::uint32_t(h);
}

// A size of 0 means that the screen cannot be written. An unknown procedure set still gets a size,
// with no bit data counted, and kx_ht_write_component refuses it afterwards.
std::uint64_t component_size(const kx_ht_order* o) {
    if (o->wts_screen) {
        const std::size_t n = kq_wts_buf_size(static_cast<const wts_screen*>(o->wts_screen));
        return n ? 1 + std::uint64_t{n} : 0;
    }
    const int pi = procs_index(o->procs);
    const std::uint32_t elt = pi < 0 ? 0 : o->procs->element_size;
    // For example, 8 by 8 with shift 0, 64 levels, 64 two-byte elements and no transfer map takes
    // 1 + 5 + 1 + 256 + 128 + 1 = 392 bytes.
    return 1 + std::uint64_t(cmd_size_w(o->width)) + cmd_size_w(o->height) + cmd_size_w(o->shift) +
           cmd_size_w(o->num_levels) + cmd_size_w(o->num_bits) + 1 + 4 * std::uint64_t{o->num_levels} +
           std::uint64_t{o->num_bits} * elt + tf_size(o->transfer);
}

// A bit-data element is inside the order's tile (rows of raster bytes,
// height rows), so that rendering the tile stays inside it.
bool bits_inside(const kx_ht_order* o) {
    // There are two kinds of element. A two-byte one is a bit position: with a raster of 4 a row
    // has 32 bits, so position 40 is row 1, column 8. The other kind has a byte offset and covers
    // four bytes from there, which must not run past the end of its row.
    const std::uint32_t raster = o->raster, height = o->height ? o->height : 1;
    if (o->procs->element_size == 2) {
        const auto* pos = static_cast<const std::uint16_t*>(o->bit_data);
        const std::uint32_t row_bits = raster * 8;
        for (std::uint32_t j = 0; j < o->num_bits; ++j)
            if (pos[j] / row_bits >= height || pos[j] % row_bits >= o->width) return false;
        return true;
    }
    const auto* bits = static_cast<const kx_ht_bit*>(o->bit_data);
    for (std::uint32_t j = 0; j < o->num_bits; ++j)
        if (bits[j].offset / raster >= height || bits[j].offset % raster + 4 > raster) return false;
    return true;
}

// The order's release frees its screen too (a read screen is the order's own).
void release_order(kx_ht_order* o, kq_memory_t* mem) { kx_ht_order_release(o, mem, false); }

// One component record at data[0 .. r).  The bytes read, or an error with
// the order holding nothing.
int read_component(const std::uint8_t* data, std::uint32_t r, kq_memory_t* mem, kx_ht_order* o) {
    *o = kx_ht_order{};
    // An empty rest is refused before the type byte is looked at. kx_ht_read gets here with r == 0
    // when the record names more components than it carries.
    if (r == 0) return kq_error_rangecheck;
    const std::uint8_t* const end = data + r;
    if (data[0] != ht_record_threshold) {
        // A well-tempered screen in its buffer form.
        const std::uint8_t* p = data + 1;
        if (end - p < 12) return kq_error_unknownerror;
        // The size comes from the record's own type, width and height, and has to fit in what is
        // left before the screen is built. Data that ends too early gives a different error from
        // data that is malformed.
        const std::uint64_t need = screen_buf_size(p);
        if (need == 0) return kq_error_rangecheck;
        if (need > std::uint64_t(end - p)) return kq_error_unknownerror;
        wts_screen* screen = kq_wts_from_buf(p, static_cast<std::size_t>(need));
        if (!screen) return kq_error_rangecheck;
        o->wts_screen = screen;
        o->procs = &wts_order_procs;
        return static_cast<int>(1 + need);
    }
    // The shortest threshold record has the type, five one-byte numbers, the procedure index and
    // the transfer kind: eight bytes.
    if (r < 8) return kq_error_rangecheck;
    std::uint32_t v[5];
    const std::uint8_t* p = data + 1;
    for (std::uint32_t& x : v) {
        p = cmd_get_w(p, end, &x);
        if (!p) return kq_error_rangecheck;
    }
    const std::uint32_t width = v[0], height = v[1], shift = v[2], levels = v[3], nbits = v[4];
    // The index is checked before it is used, because the table has only entries 0 and 1.
    if (p >= end || *p > 1) return kq_error_rangecheck;
    const kx_ht_order_procs* procs = &ht_order_procs_table[*p++];
    // Both products are taken in 64 bits: four times a 32-bit count can pass 32 bits, and a
    // wrapped size would slip through the comparison below.
    const std::uint64_t level_bytes = 4 * std::uint64_t{levels};
    const std::uint64_t bit_bytes = std::uint64_t{nbits} * procs->element_size;
    // Levels, bit data and at least the transfer kind must be there before
    // anything is allocated.
    if (level_bytes + bit_bytes + 1 > std::uint64_t(end - p)) return kq_error_rangecheck;
    if (width == 0 || height == 0 || width > 0xffff || height > 0xffff || shift > 0xffff) return kq_error_rangecheck;
    int code = kx_ht_alloc_ht_order(o, width, height, levels, nbits, shift, procs, mem);
    // The order is emptied when the allocation fails, so the caller finds nothing to release. From
    // the next step on, each failure has to release it instead.
    if (code < 0) {
        *o = kx_ht_order{};
        return code;
    }
    if (level_bytes) std::memcpy(o->levels, p, static_cast<std::size_t>(level_bytes));
    p += level_bytes;
    if (bit_bytes) std::memcpy(o->bit_data, p, static_cast<std::size_t>(bit_bytes));
    p += bit_bytes;
    // This has to follow the allocation, which sets up the raster and the bit data it uses. The
    // elements come straight from the record, so none may be used for rendering before this test.
    if (!bits_inside(o)) {
        kx_ht_order_release(o, mem, false);
        return kq_error_rangecheck;
    }
    // This byte is known to be there: the length test before the allocation counted one more than
    // the levels and the bit data.
    const std::uint8_t kind = *p++;
    if (kind == ht_record_tf_identity || kind == ht_record_tf_mapped) {
        if (kind == ht_record_tf_mapped && end - p < transfer_map_size * 2) {
            kx_ht_order_release(o, mem, false);
            return kq_error_rangecheck;
        }
        // The map is created as an identity in both cases; a mapped one then gets its procedure
        // and samples replaced. Once assigned to the order it goes with it.
        kx_transfer_map* map = kx_transfer_map_new_identity(mem, "kx_ht_read_tf");
        if (!map) {
            kx_ht_order_release(o, mem, false);
            return kq_error_vmerror;
        }
        if (kind == ht_record_tf_mapped) {
            map->proc = kq_mapped_transfer;
            for (int i = 0; i < transfer_map_size; ++i) map->values[i] = cmd_load_int16(p + 2 * i);
            p += transfer_map_size * 2;
        }
        o->transfer = map;
    } else if (kind != ht_record_tf_none) {
        kx_ht_order_release(o, mem, false);
        return kq_error_rangecheck;
    }
    return static_cast<int>(p - data);
}

// Takes back the command just reserved. It works only while that command is the last in the
// all-bands range, since the write position and the size of the list's tail are both moved back by
// the same amount.
void withdraw_range_command(clist_writer* w, std::uint32_t size) {
    w->cnext -= size;
    w->band_range_list.tail->size -= size;
}

}  // namespace

// ---- Writing the record ---------------------------------------------------------------

int kx_ht_write_tf(const kx_transfer_map* map, std::uint8_t* data, std::uint32_t* psize) {
    // With no buffer, or one that is too small, the needed size goes into *psize and the answer is
    // a range error. On success *psize becomes the bytes written.
    const std::uint32_t need = tf_size(map);
    if (!data || *psize < need) {
        *psize = need;
        return kq_error_rangecheck;
    }
    if (!map) {
        data[0] = ht_record_tf_none;
    } else if (map->proc == kq_identity_transfer) {
        data[0] = ht_record_tf_identity;
    } else {
        data[0] = ht_record_tf_mapped;
        for (int i = 0; i < transfer_map_size; ++i) {
            // Samples are written low byte first whatever the machine, so -2 becomes 0xfe, 0xff.
            // cmd_load_int16 reads them back.
            const auto v = static_cast<std::uint16_t>(map->values[i]);
            data[1 + 2 * i] = static_cast<std::uint8_t>(v);
            data[2 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    *psize = need;
    return 0;
}

int kx_ht_write_component(const kx_ht_order* porder, std::uint8_t* data, std::uint32_t* psize) {
    const std::uint64_t need = component_size(porder);
    // These refusals leave *psize untouched, while a buffer that is too small sets it. Both answer
    // with the same error, and kx_ht_write tells them apart by that.
    if (need == 0 || need > 0x7fffffff) return kq_error_rangecheck;
    if (!porder->wts_screen && procs_index(porder->procs) < 0) return kq_error_rangecheck;
    if (!data || *psize < need) {
        *psize = static_cast<std::uint32_t>(need);
        return kq_error_rangecheck;
    }
    std::uint8_t* p = data;
    if (porder->wts_screen) {
        *p++ = ht_record_screen;
        const std::size_t n = kq_wts_to_buf(static_cast<const wts_screen*>(porder->wts_screen), p,
                                            static_cast<std::size_t>(need - 1));
        // The screen writer has to fill exactly the size that was computed, since the reader works
        // the length out again from the screen's header.
        if (n != need - 1) return kq_error_rangecheck;
        p += n;
    } else {
        *p++ = ht_record_threshold;
        p = cmd_put_w(porder->width, p);
        p = cmd_put_w(porder->height, p);
        p = cmd_put_w(porder->shift, p);
        p = cmd_put_w(porder->num_levels, p);
        p = cmd_put_w(porder->num_bits, p);
        *p++ = static_cast<std::uint8_t>(procs_index(porder->procs));
        const std::size_t level_bytes = 4 * std::size_t{porder->num_levels};
        if (level_bytes) std::memcpy(p, porder->levels, level_bytes);
        p += level_bytes;
        const std::size_t bit_bytes = std::size_t{porder->num_bits} * porder->procs->element_size;
        if (bit_bytes) std::memcpy(p, porder->bit_data, bit_bytes);
        p += bit_bytes;
        // On entry this is the room left for the transfer map; kx_ht_write_tf replaces it with the
        // bytes used, which then move p.
        std::uint32_t left = static_cast<std::uint32_t>(need - static_cast<std::uint64_t>(p - data));
        const int code = kx_ht_write_tf(porder->transfer, p, &left);
        if (code < 0) return code;
        p += left;
    }
    *psize = static_cast<std::uint32_t>(p - data);
    return 0;
}

// The first pass adds up the component sizes, the second writes them. A call with no buffer, or
// one that is too small, sets *psize and returns 0, so the caller must compare the size to know
// whether anything was written.
int kx_ht_write(const kx_device_halftone* pdht, const kx_device*, std::uint8_t* data, std::uint32_t* psize) {
    if (!pdht || !pdht->components) return kq_error_unregistered;
    const std::uint32_t n = pdht->num_comp;
    if (n > ht_record_max_components) return kq_error_rangecheck;
    std::uint64_t need = 2;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The record does not store component numbers. The reader numbers components by their
        // position, so any other order could not be restored.
        if (pdht->components[i].comp_number != static_cast<int>(i)) return kq_error_unregistered;
        std::uint32_t s = 0;
        const int code = kx_ht_write_component(&pdht->components[i].corder, nullptr, &s);
        if (code < 0 && code != kq_error_rangecheck) return code;
        // A range error is the normal answer to a size query. s began at 0, and only a component
        // that cannot be written leaves it there.
        if (s == 0) return kq_error_rangecheck;
        need += s;
    }
    if (need > 0x7fffffff) return kq_error_rangecheck;
    if (!data || *psize < need) {
        *psize = static_cast<std::uint32_t>(need);
        return 0;
    }
    std::uint8_t* p = data;
    *p++ = static_cast<std::uint8_t>(pdht->type);
    *p++ = static_cast<std::uint8_t>(n);
    std::uint32_t left = static_cast<std::uint32_t>(need - 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t s = left;
        const int code = kx_ht_write_component(&pdht->components[i].corder, p, &s);
        // Sizes and contents passed in the first pass, so an error here means that the two passes
        // disagree.
        if (code < 0) return kq_error_unknownerror;
        p += s;
        left -= s;
    }
    *psize = static_cast<std::uint32_t>(p - data);
    return 0;
}

// ---- Reading the record ---------------------------------------------------------------

int kx_ht_read(const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem, kx_device_halftone* pdht) {
    *pdht = kx_device_halftone{};
    if (!data || size < 2) return kq_error_rangecheck;
    // The first byte is the type and the second the component count; the component records follow
    // without lengths of their own.
    const std::uint32_t n = data[1];
    if (n > ht_record_max_components) return kq_error_rangecheck;
    kx_ht_order_component* comps = nullptr;
    if (n) {
        comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, n, &st_ht_order_component,
                                                                    "kx_ht_read_and_install");
        if (!comps) return kq_error_vmerror;
        // The array is cleared so that no component holds stray pointers before its record is
        // read.
        std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * n);
    }
    std::uint32_t pos = 2;
    for (std::uint32_t i = 0; i < n; ++i) {
        comps[i].comp_number = static_cast<int>(i);
        // read_component answers the bytes it used, which is the only way to find where the next
        // component starts.
        const int code = read_component(data + pos, size - pos, mem, &comps[i].corder);
        if (code < 0) {
            // Only the components before this one are released: on an error read_component leaves
            // its own order empty.
            for (std::uint32_t k = 0; k < i; ++k) release_order(&comps[k].corder, mem);
            kq_free_object(mem, comps, "kx_ht_read_and_install");
            return code;
        }
        pos += static_cast<std::uint32_t>(code);
    }
    pdht->type = data[0];
    pdht->components = comps;
    pdht->num_comp = n;
    pdht->num_dev_comp = n;
    // The answer is the number of bytes used, which may be less than size; bytes after the last
    // component are not an error.
    return static_cast<int>(pos);
}

// The halftone is left empty, so a second call finds no components and does nothing.
void kx_ht_read_release(kx_device_halftone* pdht, kq_memory_t* mem) {
    for (std::uint32_t i = 0; i < pdht->num_comp; ++i) release_order(&pdht->components[i].corder, mem);
    if (pdht->components) kq_free_object(mem, pdht->components, "kx_ht_read_and_install");
    *pdht = kx_device_halftone{};
}

int kx_ht_read_and_install(kq_imager_state* pis, kx_device* dev, const std::uint8_t* data, std::uint32_t size,
                           kq_memory_t* mem) {
    kx_device_halftone dht{};
    const int read = kx_ht_read(data, size, mem, &dht);
    if (read < 0) return read;
    int code = 0;
    // Every device component needs its order: the record carries them all.
    const std::uint32_t ncomp = dev ? static_cast<std::uint32_t>(dev->color_info.num_components) : dht.num_comp;
    if (dht.num_comp != ncomp) code = kq_error_rangecheck;
    // A well-tempered component's order owns the screen it was read into;
    // the installation moves it with the order.
    if (code == 0) code = kx_imager_dev_ht_install(pis, &dht, dht.type);
    // The installation took the orders it moved; what is left is ours.
    kx_ht_read_release(&dht, mem);
    // Success answers the bytes read, not the installer's code.
    return code < 0 ? code : read;
}

// ---- Bands of one page reading the same record ------------------------------------------

namespace {

// Drops one holder of a device halftone; the last frees its orders first.
void drop_halftone(kx_device_halftone* dht, kq_memory_t* mem, const char* cname) {
    if (!dht) return;
    // The orders have to go while the structure still exists, since rc_decrement may free it when
    // the count reaches zero. The halftone's own allocator is preferred to the one passed in.
    if (rc_count(dht) == 1) kx_device_halftone_release(dht, dht->rc.memory ? dht->rc.memory : mem);
    rc_decrement(dht, cname);
}

// The kept halftone is what installing this record would give.
bool kept_fits(const kx_device_clist* cdev, const kx_device* dev, const std::uint8_t* data, std::uint32_t size,
               const kq_memory_t* mem) {
    // The same bytes are not enough: the halftone must come from the same allocator and have as
    // many components as the device. The comparison of the records comes last, after the sizes are
    // known to be equal.
    const kx_device_halftone* kept = cdev->kept_halftone;
    return kept && cdev->kept_halftone_memory == mem && cdev->kept_halftone_size == size &&
           (!dev || static_cast<std::uint32_t>(dev->color_info.num_components) == kept->num_comp) &&
           std::memcmp(cdev->kept_halftone_record, data, size) == 0;
}

}  // namespace

// Avoids building the same halftone again for each band. When the record matches the kept one, the
// state just shares it; otherwise it is installed, and the result is kept with a copy of its
// record for the next call.
int clist_install_band_halftone(kx_device_clist* cdev, kq_imager_state* pis, kx_device* dev, const std::uint8_t* data,
                                std::uint32_t size, kq_memory_t* mem, clist_halftone_installer install) {
    if (kept_fits(cdev, dev, data, size, mem)) {
        kx_device_halftone* kept = cdev->kept_halftone;
        // If the state already holds the kept halftone, its count stays as it is. Otherwise the
        // state gives up its old one and becomes one more holder; the writer's own hold keeps the
        // new one alive meanwhile.
        if (pis->device_halftone != kept) {
            drop_halftone(pis->device_halftone, pis->memory, "clist_install_band_halftone(replaced)");
            rc_increment(kept);
            pis->device_halftone = kept;
        }
        // As an installation does: the orders' transfer maps take effect.
        kx_imager_set_effective_xfer(pis);
        return 0;
    }
    const int code = install(pis, dev, data, size, mem);
    kx_device_halftone* got = pis->device_halftone;
    // After a failure, or when the state ends up with the halftone already kept, there is nothing
    // new to remember.
    if (code < 0 || !got || got == cdev->kept_halftone) return code;
    // Kept only when the record can be kept with it: without the copy the
    // band has its halftone all the same.
    auto* record = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size ? size : 1, "clist_install_band_halftone"));
    if (!record) return code;
    if (size) std::memcpy(record, data, size);
    // The old pair is let go only once the new copy exists, so a failed allocation leaves it
    // usable. The increment that follows is the hold of cdev, apart from the one the state has.
    clist_release_kept_halftone(cdev);
    rc_increment(got);
    cdev->kept_halftone = got;
    cdev->kept_halftone_record = record;
    cdev->kept_halftone_size = size;
    cdev->kept_halftone_memory = mem;
    return code;
}

// The allocator is read first because the fields are cleared at the end. With nothing kept this
// only clears them again.
void clist_release_kept_halftone(kx_device_clist* cdev) {
    kq_memory_t* mem = cdev->kept_halftone_memory;
    drop_halftone(cdev->kept_halftone, mem, "clist_release_kept_halftone");
    if (cdev->kept_halftone_record) kq_free_object(mem, cdev->kept_halftone_record, "clist_install_band_halftone");
    cdev->kept_halftone = nullptr;
    cdev->kept_halftone_record = nullptr;
    cdev->kept_halftone_size = 0;
    cdev->kept_halftone_memory = nullptr;
}

// ---- Writing to the band list ---------------------------------------------------------

int cmd_put_halftone(kx_device_clist* cdev, const kx_device_halftone* pdht) {
    clist_writer* w = &cdev->writer;
    std::uint32_t total = 0;
    // The size query answers 0; every error is the record's own.
    int code = kx_ht_write(pdht, cdev, nullptr, &total);
    if (code < 0) return code;
    std::uint8_t head[8];
    int n = cmd_encode_halftone_size(head, total);
    std::uint8_t* dp = cmd_put_all_op(w, static_cast<std::uint32_t>(n));
    if (!dp) return w->error_code;
    std::memcpy(dp, head, static_cast<std::size_t>(n));
    // A record that fits one segment is written straight into the reserved space, without a buffer
    // in between.
    if (total <= static_cast<std::uint32_t>(cmd_max_halftone_segment)) {
        n = cmd_encode_halftone_segment_header(head, total);
        if (n < 0) return n;
        const std::uint32_t size = static_cast<std::uint32_t>(n) + total;
        dp = cmd_put_all_op(w, size);
        if (!dp) return w->error_code;
        std::memcpy(dp, head, static_cast<std::size_t>(n));
        std::uint32_t written = total;
        code = kx_ht_write(pdht, cdev, dp + n, &written);
        // The header already promises total bytes, so a shorter or longer record would throw off
        // the reading of all commands after it.
        if (code >= 0 && written != total) code = kq_error_unknownerror;
        if (code < 0) {
            withdraw_range_command(w, size);
            return code;
        }
    } else {
        // A longer record is built whole in a temporary buffer first, because a segment may end in
        // the middle of a component.
        kq_memory_t* mem = cdev->bandlist_memory ? cdev->bandlist_memory : cdev->memory;
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, total, "cmd_put_halftone"));
        if (!buf) return kq_error_vmerror;
        std::uint32_t written = total;
        code = kx_ht_write(pdht, cdev, buf, &written);
        if (code >= 0 && written != total) code = kq_error_unknownerror;
        // With a limit of 4064, for example, 10000 bytes go out as 4064, 4064 and 1872. A write
        // that failed above keeps the loop from starting, so the buffer is freed in one place for
        // all outcomes.
        for (std::uint32_t off = 0; off < total && code >= 0;) {
            const std::uint32_t seg = std::min<std::uint32_t>(total - off, cmd_max_halftone_segment);
            n = cmd_encode_halftone_segment_header(head, seg);
            dp = cmd_put_all_op(w, static_cast<std::uint32_t>(n) + seg);
            if (!dp) {
                code = w->error_code;
                break;
            }
            std::memcpy(dp, head, static_cast<std::size_t>(n));
            std::memcpy(dp + n, buf + off, seg);
            off += seg;
        }
        kq_free_object(mem, buf, "cmd_put_halftone");
        if (code < 0) return code;
    }
    // The id is recorded only after the last segment. If anything failed before, it still differs,
    // and cmd_put_color_mapping tries again next time.
    cdev->device_halftone_id = pdht->id;
    // Colours a band holds were written against the earlier halftone.
    for (int i = 0; i < cdev->nbands; ++i) w->states[i].saved_color = cls_initial.saved_color;
    return 0;
}

// Writes only what differs from the ids remembered in cdev: the halftone, black generation,
// undercolor removal and then the transfer maps. An error ends it at once, and the ids of parts
// already written stay recorded.
int cmd_put_color_mapping(kx_device_clist* cdev, const kq_imager_state* pis) {
    const kx_device_halftone* dht = pis->device_halftone;
    int code;
    if (dht && dht->id != cdev->device_halftone_id) {
        code = cmd_put_halftone(cdev, dht);
        if (code < 0) return code;
    }
    code = cmd_put_color_map(cdev, band_map_black_generation, 0, pis->black_generation, &cdev->black_generation_id);
    if (code < 0) return code;
    code = cmd_put_color_map(cdev, band_map_undercolor_removal, 0, pis->undercolor_removal,
                             &cdev->undercolor_removal_id);
    if (code < 0) return code;
    const kx_transfer_map* gray = pis->transfer.gray.map;
    const std::uint64_t default_id = gray ? gray->id : 0;
    const kx_transfer_colored* comps[3] = {&pis->transfer.red, &pis->transfer.green, &pis->transfer.blue};
    // The first three entries are red, green and blue, the last is the default, the gray map. A
    // colour without a map of its own, or with a negative component, counts as using the default.
    std::uint64_t want[4];
    for (int i = 0; i < 3; ++i)
        want[i] = comps[i]->map && comps[i]->comp >= 0 ? comps[i]->map->id : default_id;
    want[3] = default_id;
    std::uint64_t* have = cdev->transfer_ids;
    if (std::equal(want, want + 4, have)) return 0;
    // The default has to be sent when it changed, and also when a colour goes back to it, since no
    // other command here takes an override away. With {5, 6, 5, 5} sent and 5 wanted for all,
    // green forces it.
    bool send_default = have[0] != default_id;
    for (int i = 0; i < 4; ++i)
        if (want[i] == default_id && have[i] != default_id) send_default = true;
    if (send_default) {
        code = cmd_put_color_map(cdev, band_map_transfer, 0, gray, nullptr);
        if (code < 0) return code;
        // The default command replaces the maps of all components, so the remembered ids follow.
        // Colours with their own map now differ again and are sent after it; in the other order
        // the default would wipe them out.
        std::fill(have, have + 4, default_id);
    }
    for (int i = 0; i < 3; ++i) {
        if (have[i] == want[i]) continue;
        // Adding i relies on the codes for red, green and blue being consecutive, in the order of
        // comps.
        code = cmd_put_color_map(cdev, band_map_transfer_red + i, comps[i]->comp, comps[i]->map, &have[i]);
        if (code < 0) return code;
    }
    return 0;
}

}  // namespace corvane
