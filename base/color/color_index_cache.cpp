// The colour-index cache.
#include "base/color/color_index_cache.h"

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

// Remembers which device colour index a set of client colour values maps to, so that repeated
// colours skip the colour space's remap call. Slots live in one fixed array and belong to two
// circular lists linked by slot number: a chain per hash bucket, used for lookup, and a recency
// list, used to choose the slot to reuse. Slot 0 is never handed out, because 0 stands for an
// empty list. A lookup hashes the values and walks one chain; a miss takes a slot, maps the colour
// and withdraws the entry if mapping fails.
const kq_struct_type_t st_color_index_cache =
    kq_make_struct_type<kq_color_index_cache_t>("kq_color_index_cache_t");

namespace {
constexpr const char* cic_cname = "kq_color_index_cache_create";
constexpr int n_slots = kq_color_index_cache_size;

// Folds the values into one float and then mixes its four bytes, giving a bucket from 0 to 15.
// Collisions are harmless because the lookup compares the full values.
int hash_colors(const float* values, int n) {
    float h = 0;
    for (int i = 0; i < n; ++i) h = h * 79 + values[i];
    std::uint8_t b[4];
    std::memcpy(b, &h, 4);
    const std::uint32_t k = ((static_cast<std::uint32_t>(b[0]) * 79 + b[1]) * 79 + b[2]) * 79 + b[3];
    return static_cast<int>(k & 15);
}

// Links i between the tail and the head of a circular list, which makes it the new tail. Callers
// turn it into the head simply by storing its number as the list start. Slot numbers are kept in 8
// bits, so they must stay below 256.
void insert_before(kq_color_index_cache_elem_t* buf, int head, int i, bool recency) {
    if (recency) {
        const int tail = buf[head].glprev;
        buf[i].glnext = static_cast<std::uint8_t>(head);
        buf[i].glprev = static_cast<std::uint8_t>(tail);
        buf[tail].glnext = static_cast<std::uint8_t>(i);
        buf[head].glprev = static_cast<std::uint8_t>(i);
    } else {
        const int tail = buf[head].prev;
        buf[i].next = static_cast<std::uint8_t>(head);
        buf[i].prev = static_cast<std::uint8_t>(tail);
        buf[tail].next = static_cast<std::uint8_t>(i);
        buf[head].prev = static_cast<std::uint8_t>(i);
    }
}

// Closes the gap around i and leaves i linked to itself. It knows nothing of list heads, so a
// caller removing a head must move the head first.
void unlink(kq_color_index_cache_elem_t* buf, int i, bool recency) {
    if (recency) {
        buf[buf[i].glprev].glnext = buf[i].glnext;
        buf[buf[i].glnext].glprev = buf[i].glprev;
        buf[i].glprev = buf[i].glnext = static_cast<std::uint8_t>(i);
    } else {
        buf[buf[i].prev].next = buf[i].next;
        buf[buf[i].next].prev = buf[i].prev;
        buf[i].prev = buf[i].next = static_cast<std::uint8_t>(i);
    }
}

// Makes i the head of the recency list.
void touch(kq_color_index_cache_t* c, int i) {
    if (c->recent_touch == i) return;
    if (c->recent_touch == 0) {
        c->buf[i].glprev = c->buf[i].glnext = static_cast<std::uint8_t>(i);
    } else {
        // A slot fresh from the cleared array has both links at 0 and is in no list yet, so there
        // is nothing to unlink.
        if (c->buf[i].glnext != 0 || c->buf[i].glprev != 0) unlink(c->buf, i, true);
        insert_before(c->buf, c->recent_touch, i, true);
    }
    c->recent_touch = static_cast<std::uint8_t>(i);
}

// Makes i the head of bucket b's chain.
void to_bucket_head(kq_color_index_cache_t* c, int b, int i) {
    // Apart from this case, i must already be off every chain, because its old links are
    // overwritten without being closed.
    if (c->chains[b] == i) return;
    if (c->chains[b] == 0) {
        c->buf[i].prev = c->buf[i].next = static_cast<std::uint8_t>(i);
    } else {
        insert_before(c->buf, c->chains[b], i, false);
    }
    c->chains[b] = static_cast<std::uint8_t>(i);
}

void remove_from_bucket(kq_color_index_cache_t* c, int i) {
    const int b = static_cast<int>(c->buf[i].chain);
    // The head moves on before unlinking, while next is still valid. A slot that is its own
    // successor was the last one, so the bucket becomes empty.
    if (c->chains[b] == i) c->chains[b] = c->buf[i].next == i ? 0 : c->buf[i].next;
    unlink(c->buf, i, false);
}

void fill_fracs(kq_color_index_cache_t* c, int i) {
    const kx_device_color_info& ci = c->trans_dev->color_info;
    std::int32_t* out = c->frac_values + static_cast<std::size_t>(i) * c->device_num_components;
    for (int k = 0; k < c->device_num_components; ++k) {
        const int bits = ci.comp_bits[k];
        if (bits <= 0 || bits > 31) {
            out[k] = 0;
            continue;
        }
        // Cuts the field out of the index and moves it to the top of a 31-bit fraction: an 8-bit
        // 0x80 becomes 0x80 << 23 = 0x40000000. Fields wider than 31 bits were set to 0 above,
        // since the shift would turn negative.
        const kx_color_index v = (c->buf[i].cindex >> ci.comp_shift[k]) & ((kx_color_index{1} << bits) - 1);
        out[k] = static_cast<std::int32_t>(v << (31 - bits));
    }
    c->buf[i].frac_values_done = true;
}

}  // namespace

kq_color_index_cache_t* kq_color_index_cache_create(kq_memory_t* memory,
                                                    const kq_color_space* direct_space,
                                                    kx_device* dev, const kq_imager_state* pis,
                                                    bool need_frac, kx_device* trans_dev) {
    const int n = kq_color_space_num_components(direct_space);
    const int m = trans_dev->color_info.num_components;
    if (n < 1 || n > kq_client_color_max_components || m < 1 || m > KX_DEVICE_COLOR_MAX_COMPONENTS)
        return nullptr;
    auto* buf = static_cast<kq_color_index_cache_elem_t*>(
        kq_alloc_byte_array(memory, n_slots, sizeof(kq_color_index_cache_elem_t), cic_cname));
    auto* paint = static_cast<float*>(kq_alloc_byte_array(memory, n_slots, sizeof(float) * n, cic_cname));
    std::int32_t* fracs = need_frac ? static_cast<std::int32_t*>(kq_alloc_byte_array(
                                          memory, n_slots, sizeof(std::int32_t) * m, cic_cname))
                                    : nullptr;
    auto* c = kq_alloc_struct_object<kq_color_index_cache_t>(memory, &st_color_index_cache, cic_cname);
    // The allocations are checked together, so whichever succeeded are released before null is
    // returned.
    if (!buf || !paint || (need_frac && !fracs) || !c) {
        if (c) kq_free_object(memory, c, cic_cname);
        if (fracs) kq_free_object(memory, fracs, cic_cname);
        if (paint) kq_free_object(memory, paint, cic_cname);
        if (buf) kq_free_object(memory, buf, cic_cname);
        return nullptr;
    }
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    std::memset(static_cast<void*>(buf), 0, sizeof(kq_color_index_cache_elem_t) * n_slots);
    // The colour space, state and devices are only referenced; destroying the cache does not free
    // them, so they must outlive it.
    c->direct_space = direct_space;
    c->pis = pis;
    c->dev = dev;
    c->trans_dev = trans_dev;
    c->client_num_components = n;
    c->device_num_components = m;
    c->memory = memory;
    // Starts at 1 to keep slot 0 out of use; the cleared chains and recent_touch then read as
    // empty.
    c->used = 1;
    c->buf = buf;
    c->paint_values = paint;
    c->frac_values = fracs;
    return c;
}

void kq_color_index_cache_destroy(kq_color_index_cache_t* c) {
    // Copied first because c itself is freed last.
    kq_memory_t* memory = c->memory;
    kq_free_object(memory, c->buf, cic_cname);
    kq_free_object(memory, c->paint_values, cic_cname);
    if (c->frac_values) kq_free_object(memory, c->frac_values, cic_cname);
    kq_free_object(memory, c, cic_cname);
}

// Returns 0 on success, the negative code of a failed remap, or 2 when the colour is not pure and
// so has no single index to cache.
int kq_cached_color_index(kq_color_index_cache_t* c, const float* values, kx_device_color* pdevc,
                          std::int32_t* frac_values) {
    const int n = c->client_num_components;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    const int b = hash_colors(values, n);
    int i = c->chains[b];
    bool hit = false;
    // Stops when the chain returns to its head. The count also limits the walk to 17 entries; a
    // colour deeper in the chain is treated as a miss and mapped again.
    for (int k = 0; i != 0 && k <= 16; ++k) {
        if (std::memcmp(c->paint_values + static_cast<std::size_t>(i) * n, values, bytes) == 0) {
            hit = true;
            break;
        }
        i = c->buf[i].next;
        if (i == c->chains[b]) break;
    }
    if (hit) {
        // The entry has to leave its chain before it is put at the front, since to_bucket_head
        // does not unlink it.
        remove_from_bucket(c, i);
        to_bucket_head(c, b, i);
        touch(c, i);
        if (pdevc) {
            color_set_pure(pdevc, c->buf[i].cindex);
            for (int k = 0; k < n; ++k) pdevc->client_color.paint.values[k] = values[k];
            pdevc->client_color_valid = 1;
        }
    } else {
        if (c->used < n_slots) {
            i = c->used++;
            touch(c, i);
        } else {
            // The least recently used colour makes room.
            i = c->buf[c->recent_touch].glprev;
            remove_from_bucket(c, i);
            touch(c, i);
        }
        c->buf[i].chain = static_cast<std::uint32_t>(b);
        to_bucket_head(c, b, i);
        float* slot = c->paint_values + static_cast<std::size_t>(i) * n;
        std::memcpy(slot, values, bytes);
        c->buf[i].frac_values_done = false;
        kx_device_color scratch{};
        // A caller that wants only fractions may pass no device colour, but the remap still needs
        // somewhere to write.
        kx_device_color* pdc = pdevc ? pdevc : &scratch;
        // Clears the previous type so that a leftover pure colour cannot pass the test after the
        // remap.
        pdc->type = kx_dc_type_none;
        kq_client_color cc{};
        std::memcpy(cc.paint.values, values, bytes);
        const int code = c->direct_space->type->remap_color(&cc, c->direct_space, pdc, c->pis, c->dev, 0);
        if (code < 0 || !color_is_pure(pdc)) {
            // Leave no colour a later lookup could find.
            remove_from_bucket(c, i);
            // The slot now links to itself and heads no bucket, so removing it again when it is
            // reused changes no other chain.
            c->buf[i].chain = 0;
            std::memset(slot, 0xff, bytes);
            return code < 0 ? code : 2;
        }
        c->buf[i].cindex = pdc->colors.pure.color;
    }
    // Fractions are worked out on first request and kept until the slot is reused. A cache created
    // without them leaves the caller's array untouched and still returns 0.
    if (frac_values && c->frac_values) {
        if (!c->buf[i].frac_values_done) fill_fracs(c, i);
        std::memcpy(frac_values, c->frac_values + static_cast<std::size_t>(i) * c->device_num_components,
                    sizeof(std::int32_t) * static_cast<std::size_t>(c->device_num_components));
    }
    return 0;
}

}  // namespace corvane
