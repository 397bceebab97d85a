// Setting client halftones and building them piece by piece.
#include "base/color/ht_set.h"

#include <cstring>

#include "base/color/ht_cache.h"
#include "base/color/ht_install.h"
#include "base/color/ht_screen.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Euclid's algorithm: the pair (a, b) becomes (b, a % b) until b is zero. ugcd(6, 4) goes through
// (4, 2) and (2, 0) and returns 2. With b zero on entry, a comes back unchanged.
std::uint32_t ugcd(std::uint32_t a, std::uint32_t b) {
    while (b) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The array itself stays allocated: callers free it right after, once the orders inside it have
// been released.
void release_orders(kx_ht_order_component* comps, std::uint32_t count, kq_memory_t* mem) {
    for (std::uint32_t i = 0; i < count; ++i) kx_ht_order_release(&comps[i].corder, mem, true);
}

// The device halftone takes the built orders: the first is its own order;
// a single one needs no component array.
void adopt_orders(kx_device_halftone* pdht, kx_ht_order_component* comps, std::uint32_t n, kq_memory_t* mem,
                  const char* cname) {
    // A plain struct copy: with more than one component, pdht->order and components[0].corder hold
    // the same pointers. They are one order reached by two paths, so a change to what one points
    // to shows in the other.
    pdht->order = comps[0].corder;
    if (n == 1) {
        // What the order points to lives on through pdht->order, so the copy above has to come
        // before the array is freed.
        kq_free_object(mem, comps, cname);
        pdht->components = nullptr;
        pdht->num_comp = 0;
    } else {
        pdht->components = comps;
        pdht->num_comp = n;
    }
}

}  // namespace

// ---- Orders from parameters ---------------------------------------------------------

int process_transfer(kx_ht_order* porder, kq_state* pgs, kq_mapping_proc proc, const kq_ht_transfer_closure* pmc,
                     kq_memory_t* mem) {
    // With neither a direct procedure nor a closure procedure the order gets a null transfer,
    // which is success and allocates nothing.
    if (!proc && (!pmc || !pmc->proc)) {
        porder->transfer = nullptr;
        return 0;
    }
    kx_transfer_map* map = kx_transfer_map_new_identity(mem, "process_transfer");
    if (!map) return kq_error_vmerror;
    // proc may be null here; the closure then supplies the function. Both are stored before
    // load_transfer_map runs, since that call is given just the map to work from.
    map->proc = proc;
    map->closure.proc = pmc ? pmc->proc : nullptr;
    map->closure.data = pmc ? const_cast<void*>(pmc->data) : nullptr;
    map->id = kq_next_ids(mem, 1);
    porder->transfer = map;
    // For kq_mapped_transfer the loading is skipped, so the map keeps the identity values it was
    // created with. kq_ht_install relies on no such loading and fills the values of its own maps
    // itself.
    if (proc != kq_mapped_transfer) load_transfer_map(pgs, map, 0.0f);
    return 0;
}

int process_threshold(kx_ht_order* porder, kq_state* pgs, const kq_threshold_params* ptp, kq_memory_t* mem) {
    // Widened to 64 bits before multiplying, because two 32-bit sides can overflow 32 bits and a
    // wrapped product would let a short threshold string pass the size test.
    const std::uint64_t size = std::uint64_t{ptp->width} * ptp->height;
    if (size == 0 || !ptp->thresholds.data || ptp->thresholds.size < size) return kq_error_rangecheck;
    int code = kx_ht_alloc_threshold_order(porder, ptp->width, ptp->height, 256, mem);
    if (code < 0) return code;
    code = kx_ht_construct_threshold_order(porder, ptp->thresholds.data);
    if (code >= 0) code = process_transfer(porder, pgs, ptp->transfer, &ptp->transfer_closure, mem);
    // Reached when construction or the transfer map fails after the allocation succeeded. The
    // order is released here, so a caller that gets a negative code has nothing to free.
    if (code < 0) kx_ht_order_release(porder, mem, true);
    return code;
}

// Two rectangles, w1 x h1 and w2 x h2, together tile the plane. They are recast as one strip of W
// x d samples whose copies are offset by a shift. For 3 x 4 and 2 x 2: n = 12 + 4 = 16, d = gcd(4,
// 2) = 2, W = 16 / 2 = 8.
int process_threshold2(kx_ht_order* porder, kq_state* pgs, const kq_threshold2_params* ptp, kq_memory_t* mem) {
    const std::uint32_t w1 = ptp->width, h1 = ptp->height;
    // A second rectangle with no area is no second rectangle.
    const bool second = ptp->width2 != 0 && ptp->height2 != 0;
    // Both sides are zeroed together, so the sums below drop the second rectangle and h2 == 0
    // alone can stand for "one rectangle".
    const std::uint32_t w2 = second ? ptp->width2 : 0, h2 = second ? ptp->height2 : 0;
    const int bps = ptp->bytes_per_sample;
    if (w1 == 0 || h1 == 0 || (bps != 1 && bps != 2) || w1 > 0xffff || h1 > 0xffff || w2 > 0xffff || h2 > 0xffff)
        return kq_error_rangecheck;
    // The sides were limited to 16 bits just above, so neither product nor their sum can overflow
    // 64 bits.
    const std::uint64_t n = std::uint64_t{w1} * h1 + std::uint64_t{w2} * h2;
    if (n > 0xffffffffu / 8 || !ptp->thresholds.data || ptp->thresholds.size < n * static_cast<std::uint64_t>(bps))
        return kq_error_rangecheck;
    // With one rectangle the strip is the rectangle itself: d = h1 and W = w1. The division by d
    // is exact, since d divides both heights.
    const std::uint32_t d = h2 == 0 ? h1 : ugcd(h1, h2);
    const std::uint64_t W = n / d;
    if (W > 0xffff) return kq_error_rangecheck;
    const std::uint8_t* src = ptp->thresholds.data;
    // Two-byte samples are read high byte first: bytes 1 and 2 give 1 * 256 + 2 = 258. The index
    // counts samples, not bytes, and runs through the first rectangle and then the second.
    auto sample = [&](std::uint64_t i) -> std::uint32_t {
        return bps == 1 ? src[i] : (std::uint32_t{src[2 * i]} << 8 | src[2 * i + 1]);
    };
    // o collects the bits used by the samples and m their maximum; together they decide how far
    // the samples can be shifted down.
    std::uint32_t o = 0, m = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t v = sample(i);
        o |= v;
        if (v > m) m = v;
    }
    // s drops low bits that are zero in the whole set, then more if the maximum would still exceed
    // 16384. Samples 16, 32 and 48 give o = 48, s = 4 and 48 >> 4 = 3, so 4 levels. A maximum of
    // 65535 with o = 65535 stops at s = 2, giving 16384 levels. If the samples are all zero, s
    // stays 0 with 2 levels, and the loop is skipped because it would find no set bit.
    std::uint32_t s = 0, num_levels = 2;
    if (o != 0) {
        while (!((o >> s) & 1) || (m >> s) > 16384) ++s;
        num_levels = (m >> s) + 1;
    }
    // The brick shift: how far along the next copy of the tile starts.
    std::uint64_t t = 0;
    std::uint32_t y = 0;
    std::uint64_t guard = 0;
    // Steps from rectangle to rectangle, adding widths to t and tracking the height y, until y is
    // down to d or less. For 3 x 4 and 2 x 2 the first step gives t = 3, y = 2 = d, so the shift
    // is 3. With a single rectangle y stays 0 after one step and the shift is 0.
    do {
        if (y < h1) {
            t += w1;
            y += h2;
        } else {
            t += w2;
            y -= h1;
        }
        // An upper bound on the steps, so the walk ends with an error instead of running on.
        if (++guard > n + 2) return kq_error_rangecheck;
    } while (y > d);
    const std::uint32_t shift = y != 0 ? static_cast<std::uint32_t>(t % W) : 0;
    // Work goes on in a local copy; if the allocation fails, *porder is left as it was.
    kx_ht_order order = *porder;
    order.cell = {};
    order.cell.a_x = static_cast<std::int16_t>(W);
    order.cell.a_y = static_cast<std::int16_t>(d);
    order.cell.a_cells = 1;
    order.cell.b_y = static_cast<std::int16_t>(d);
    order.cell.b_negx = static_cast<std::int16_t>(W);
    order.cell.b_cells = 1;
    int code = kx_ht_alloc_order(&order, static_cast<std::uint32_t>(W), d, shift, num_levels, mem);
    if (code < 0) return code;
    // kx_ht_alloc_order has to succeed first, as it provides the W * d entries that the loop below
    // fills through this pointer.
    auto* bits = static_cast<kx_ht_bit*>(order.bit_data);
    // Row r of the tile continues through the rows of both rectangles.
    for (std::uint32_t r = 0; r < d; ++r) {
        std::uint64_t filled = 0;
        std::uint64_t tr = r;
        // Moving by h2 or back by h1 visits the rows that match r modulo d, h1/d from the first
        // rectangle and h2/d from the second, which adds up to W samples. For 3 x 4 and 2 x 2, row
        // 0 takes samples 0-2, 6-8 and 12-13: 3 + 3 + 2 = 8.
        while (filled < W) {
            std::uint64_t from, count;
            if (tr < h1) {
                from = tr * w1;
                count = w1;
                tr += h2;
            } else {
                // Rows numbered h1 and up belong to the second rectangle, whose samples start
                // after the w1 * h1 of the first.
                from = std::uint64_t{w1} * h1 + (tr - h1) * w2;
                count = w2;
                tr -= h1;
            }
            // Keeps the copy inside row r of the strip, so it cannot spill into the next row.
            if (count > W - filled) count = W - filled;
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::uint32_t v = sample(from + k) >> s;
                // The mask field holds the threshold for now. Zero is raised to 1, so with s = 4 a
                // sample of 48 stores 3 and a sample of 0 stores 1.
                bits[r * W + filled + k].mask = v < 1 ? 1 : v;
            }
            filled += count;
        }
    }
    // Runs after the last threshold is stored, since it works from the values left in the mask
    // fields.
    kx_ht_complete_threshold_order(&order);
    *porder = order;
    // No direct procedure is passed, so an order without a closure procedure ends up with a null
    // transfer.
    code = process_transfer(porder, pgs, nullptr, &ptp->transfer_closure, mem);
    if (code < 0) kx_ht_order_release(porder, mem, true);
    return code;
}

int process_client_order(kx_ht_order* porder, kq_state* pgs, const kq_client_order_params* pcop,
                         kq_memory_t* mem) {
    if (!pcop->procs || !pcop->procs->create_order) return kq_error_rangecheck;
    int code = pcop->procs->create_order(porder, pgs, pcop, mem);
    // Nothing is released on this path: a create_order procedure must free what it allocated
    // before it returns an error. create_mask_order meets this by making its checks ahead of its
    // one allocation.
    if (code < 0) return code;
    code = process_transfer(porder, pgs, nullptr, &pcop->transfer_closure, mem);
    if (code < 0) kx_ht_order_release(porder, mem, true);
    return code;
}

int process_spot(kx_ht_order* porder, kq_state* pgs, kq_spot_params* psp, kq_memory_t* mem) {
    kq_screen_enum senum;
    // The enumerator starts from zero bytes because it is a stack object. Its finished order is
    // then copied out to *porder, and the enumerator itself is dropped on return.
    std::memset(static_cast<void*>(&senum), 0, sizeof senum);
    int code = kx_ht_process_screen_memory(&senum, pgs, &psp->screen, psp->accurate_screens != 0, mem);
    if (code < 0) return code;
    *porder = senum.order;
    code = process_transfer(porder, pgs, psp->transfer, &psp->transfer_closure, mem);
    if (code < 0) kx_ht_order_release(porder, mem, true);
    return code;
}

namespace {

// A sampled screen into an order whose transfer map the caller keeps.
int sample_spot_screen(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp, int accurate, kq_memory_t* mem) {
    // On success the whole of *porder is replaced, its transfer pointer included. A caller that
    // has already attached a map must save it and put it back, as kq_ht_install does.
    kq_screen_enum senum;
    std::memset(static_cast<void*>(&senum), 0, sizeof senum);
    const int code = kx_ht_process_screen_memory(&senum, pgs, phsp, accurate != 0, mem);
    if (code < 0) return code;
    *porder = senum.order;
    return 0;
}

// Builds four orders into one array, with gray in slot 0 and red, green and blue in slots 1 to 3.
// No transfer maps are made here, unlike process_spot.
int prepare_colorscreen(kq_state* pgs, kq_halftone* pht, kx_device_halftone* pdht, kq_memory_t* mem) {
    auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, 4, &st_ht_order_component, "kq_sethalftone");
    if (!comps) return kq_error_vmerror;
    std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * 4);
    // Indexed in the same order as the names below, so that one index j picks a screen together
    // with its name.
    kq_screen_params* screens[4] = {&pht->params.colorscreen.red, &pht->params.colorscreen.green,
                                    &pht->params.colorscreen.blue, &pht->params.colorscreen.gray};
    static const char* const names[4] = {"Red", "Green", "Blue", "Gray"};
    static const int order[4] = {3, 0, 1, 2};   // gray first: it is also the default
    const bool accurate = kq_currentaccuratescreens(mem) != 0;
    for (int i = 0; i < 4; ++i) {
        // i is the slot and j the screen: i = 0 takes screen 3 (gray), i = 1 takes screen 0 (red).
        const int j = order[i];
        const int code = sample_spot_screen(&comps[i].corder, pgs, screens[j], accurate, mem);
        if (code < 0) {
            // Slots 0 to i - 1 hold finished orders. Slot i was not assigned, because
            // sample_spot_screen writes its result just on success.
            release_orders(comps, static_cast<std::uint32_t>(i), mem);
            kq_free_object(mem, comps, "kq_sethalftone");
            return code;
        }
        // The device decides which component number goes with a colour name, and its answer is
        // stored as it comes.
        comps[i].comp_number = kq_color_name_component_number(pgs->device, names[j],
                                                              static_cast<int>(std::strlen(names[j])),
                                                              kq_ht_type_colorscreen);
        comps[i].cname = 0;
    }
    pdht->order = comps[0].corder;
    pdht->components = comps;
    pdht->num_comp = 4;
    return 0;
}

}  // namespace

// ---- Mask orders ----------------------------------------------------------------------

namespace {

// Calls f(x, y) for each pixel whose bit differs between two masks.
template <class F>
void create_mask_bits(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width, std::uint32_t height,
                      F&& f) {
    // Rows are padded to whole bytes: a width of 10 takes 2 bytes.
    const std::uint32_t raster = (width + 7) / 8;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t i = y * raster + x / 8;
            // The leftmost pixel is the high bit of its byte. For x = 10 that is byte 1 of the row
            // and bit 0x80 >> 2 = 0x20.
            if ((a[i] ^ b[i]) & (0x80u >> (x % 8))) f(x, y);
        }
}

}  // namespace

// Two passes over the same pairs of masks: the first counts the differing pixels so the order can
// be allocated at its exact size, the second records them. Both must visit the same pairs, or the
// entries would not fit the allocation.
int create_mask_order(kx_ht_order* porder, kq_state*, const kq_client_order_params* params, kq_memory_t* mem) {
    const std::uint32_t w = params->width, h = params->height, L = params->num_levels;
    if (w == 0 || h == 0 || L == 0 || w > 0xffff || h > 0xffff || !params->client_data) return kq_error_rangecheck;
    const auto* masks = static_cast<const std::uint8_t*>(params->client_data);
    const std::size_t mask_size = std::size_t{(w + 7) / 8} * h;
    std::uint64_t total = 0;
    // L masks have L - 1 neighbouring pairs; with L = 1 the loop does not run and the order has no
    // bits. Written as k + 1 < L so nothing is subtracted from an unsigned value.
    for (std::uint32_t k = 0; k + 1 < L; ++k)
        create_mask_bits(masks + k * mask_size, masks + (k + 1) * mask_size, w, h,
                         [&](std::uint32_t, std::uint32_t) { ++total; });
    // Holds the count low enough that eight times it still fits in 32 bits, and makes the cast in
    // the next call lossless.
    if (total > 0xffffffffu / 8) return kq_error_limitcheck;
    int code = kx_ht_alloc_client_order(porder, w, h, L, static_cast<std::uint32_t>(total), mem);
    if (code < 0) return code;
    auto* bits = static_cast<kx_ht_bit*>(porder->bit_data);
    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k + 1 < L; ++k) {
        // levels[k] is the number of bits recorded before pair k. If the pairs differ in 2 and
        // then 3 pixels, levels becomes 0, 2, 5, the last value being set after the loop.
        porder->levels[k] = n;
        create_mask_bits(masks + k * mask_size, masks + (k + 1) * mask_size, w, h,
                         [&](std::uint32_t x, std::uint32_t y) {
                             // A pixel is recorded once for each pair in which it changes, so one
                             // that turns on and later off takes two entries.
                             kx_ht_construct_bit(&bits[n++], static_cast<int>(w), static_cast<int>(y * w + x));
                         });
    }
    porder->levels[L - 1] = n;
    return 0;
}

// A const object at namespace scope is local to its source file by default; the extern declaration
// in the header is what lets other files link to this one.
const kq_client_order_ht_procs mask_order_procs = {create_mask_order};

// ---- Preparing and installing ------------------------------------------------------------

namespace {

// Kinds outside these four are refused, so a component cannot itself be a multiple halftone or a
// colour screen.
int process_component(kx_ht_order* porder, kq_state* pgs, kq_halftone_component* pc, kq_memory_t* mem) {
    switch (pc->type) {
    case kq_ht_type_spot: return process_spot(porder, pgs, &pc->params.spot, mem);
    case kq_ht_type_threshold: return process_threshold(porder, pgs, &pc->params.threshold, mem);
    case kq_ht_type_threshold2: return process_threshold2(porder, pgs, &pc->params.threshold2, mem);
    case kq_ht_type_client_order: return process_client_order(porder, pgs, &pc->params.client_order, mem);
    default: return kq_error_rangecheck;
    }
}

int prepare_multiple(kq_state* pgs, kq_halftone* pht, kx_device_halftone* pdht, kq_memory_t* mem) {
    const std::uint32_t n = pht->params.multiple.num_comp;
    kq_halftone_component* src = pht->params.multiple.components;
    // A halftone with no components is accepted and gives a zeroed order and no array.
    if (n == 0) {
        std::memset(static_cast<void*>(&pdht->order), 0, sizeof pdht->order);
        pdht->components = nullptr;
        pdht->num_comp = 0;
        return 0;
    }
    // 65 is also the size of built below, so the two limits must change together.
    if (!src || n > 65) return kq_error_rangecheck;
    auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, n, &st_ht_order_component, "kq_sethalftone");
    if (!comps) return kq_error_vmerror;
    std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * n);
    // Slots are not filled in index order, so a plain count could not tell which ones hold an
    // order. A slot is marked after success; a component that fails has cleaned up after itself.
    bool built[65] = {};
    bool have_default = false;
    // Slot 0 is kept for the default component, numbered 64, because adopt_orders makes slot 0 the
    // device halftone's own order. The others take slots from 1 in the order they come: numbers 0,
    // 64, 1 land in slots 1, 0, 2.
    std::uint32_t next = 1;
    int code = 0;
    for (std::uint32_t i = 0; i < n && code >= 0; ++i) {
        kq_halftone_component& c = src[i];
        std::uint32_t slot;
        if (c.comp_number == 64) {
            if (have_default) {
                code = kq_error_rangecheck;
                break;
            }
            have_default = true;
            slot = 0;
        } else {
            // The last component is refused if no default has appeared. This also keeps next
            // inside the array: without a default the first n - 1 components use up slots 1 to n -
            // 1.
            if (!have_default && i + 1 == n) {
                code = kq_error_rangecheck;
                break;
            }
            slot = next++;
        }
        comps[slot].comp_number = c.comp_number;
        comps[slot].cname = c.cname;
        code = process_component(&comps[slot].corder, pgs, &c, mem);
        if (code >= 0) built[slot] = true;
    }
    if (code < 0) {
        for (std::uint32_t i = 0; i < n; ++i)
            if (built[i]) kx_ht_order_release(&comps[i].corder, mem, true);
        kq_free_object(mem, comps, "kq_sethalftone");
        return code;
    }
    adopt_orders(pdht, comps, n, mem, "kq_sethalftone");
    return 0;
}

}  // namespace

namespace {

// Whether a halftone may be well-tempered on this device: a bi-level device
// (or a one-component halftone on a device whose colours are not
// separable), every component a spot with accurate screens.
bool wts_applies(const kq_state* pgs, const kq_halftone* pht) {
    const kx_device* dev = pgs->device;
    // Without a device the answer is no, and the caller goes on to the ordinary preparation.
    if (!dev) return false;
    const kx_device_color_info& ci = dev->color_info;
    const std::uint32_t n = pht->params.multiple.num_comp;
    if (ci.separable_and_linear != kx_cinfo_sep_lin && n > 1) return false;
    const int nc = ci.num_components, depth = ci.depth;
    // Either there is at most one bit per component (4 components in depth 4), or fewer than two
    // bits per component and the gray and colour maxima do not exceed 1 where a gray index exists.
    // Depth 8 with 4 components fails, since 8 is not below 2 * 4.
    const bool bilevel =
        nc >= depth || (depth < 2 * nc && (ci.gray_index == kx_cinfo_no_gray_index ||
                                           (ci.max_gray <= 1 && (nc == 1 || ci.max_color <= 1))));
    if (!bilevel) return false;
    const kq_halftone_component* comps = pht->params.multiple.components;
    // A missing array is not reported here; prepare_multiple returns the range error for it.
    if (n && !comps) return false;
    for (std::uint32_t i = 0; i < n; ++i)
        if (comps[i].type != kq_ht_type_spot || !comps[i].params.spot.accurate_screens) return false;
    return true;
}

// The well-tempered preparation of a multiple halftone: each order carries
// its sampled enumerator (the screens are made when the halftone is
// installed).  1 when the attempt is abandoned (the caller prepares the
// halftone as usual), 0 or an error otherwise.
int prepare_multiple_wts(kq_state* pgs, kq_halftone* pht, kx_device_halftone* pdht, kq_memory_t* mem) {
    const std::uint32_t n = pht->params.multiple.num_comp;
    if (n == 0) {
        std::memset(static_cast<void*>(&pdht->order), 0, sizeof pdht->order);
        pdht->components = nullptr;
        pdht->num_comp = 0;
        return 0;
    }
    // Too many components, a second default or no default give 1, not an error. The caller then
    // runs prepare_multiple, which makes the same tests and reports the failure.
    if (n > 65) return 1;
    kq_halftone_component* src = pht->params.multiple.components;
    auto* comps =
        kq_alloc_struct_array_object<kx_ht_order_component>(mem, n, &st_ht_order_component, "kq_sethalftone_try_wts");
    if (!comps) return kq_error_vmerror;
    // The failure path below releases the full array, including slots that were not reached, so
    // those must hold zero bytes from the start.
    std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * n);
    bool have_default = false;
    std::uint32_t next = 1;
    int code = 0;
    for (std::uint32_t i = 0; i < n && code == 0; ++i) {
        kq_halftone_component& c = src[i];
        std::uint32_t slot;
        if (c.comp_number == 64) {
            if (have_default) {
                code = 1;
                break;
            }
            have_default = true;
            slot = 0;
        } else {
            if (!have_default && i + 1 == n) {
                code = 1;
                break;
            }
            slot = next++;
        }
        comps[slot].comp_number = c.comp_number;
        comps[slot].cname = c.cname;
        kq_spot_params& sp = c.params.spot;
        code = kx_ht_process_wts_screen(&comps[slot].corder, pgs, &sp.screen, mem);
        // A negative code from the screen is passed on as a real error, unlike one from the
        // transfer map, which is turned into 1.
        if (code < 0) break;
        code = process_transfer(&comps[slot].corder, pgs, sp.transfer, &sp.transfer_closure, mem);
        if (code < 0) code = 1;   // a failing transfer map abandons the attempt
    }
    if (code != 0) {
        release_orders(comps, n, mem);
        kq_free_object(mem, comps, "kq_sethalftone_try_wts");
        return code;
    }
    adopt_orders(pdht, comps, n, mem, "kq_sethalftone_try_wts");
    return 0;
}

}  // namespace

int kq_sethalftone_prepare(kq_state* pgs, kq_halftone* pht, kx_device_halftone* pdht) {
    // The orders come from the halftone's own allocator if it has one, else from the state's.
    kq_memory_t* mem = pht->rc.memory ? pht->rc.memory : pgs->memory;
    if (kq_currentusewts(mem) && pht->type == kq_ht_type_multiple && wts_applies(pgs, pht)) {
        const int code = prepare_multiple_wts(pgs, pht, pdht, mem);
        // Zero means done and a negative code is final; 1 falls through to the switch, where the
        // halftone is prepared afresh.
        if (code <= 0) return code;
    }
    // The single-order kinds write just pdht->order. components and num_comp keep the zeros the
    // caller put there, which is why pdht must be cleared beforehand.
    switch (pht->type) {
    case kq_ht_type_colorscreen: return prepare_colorscreen(pgs, pht, pdht, mem);
    case kq_ht_type_spot: return process_spot(&pdht->order, pgs, &pht->params.spot, mem);
    case kq_ht_type_threshold: return process_threshold(&pdht->order, pgs, &pht->params.threshold, mem);
    case kq_ht_type_threshold2: return process_threshold2(&pdht->order, pgs, &pht->params.threshold2, mem);
    case kq_ht_type_client_order:
        return process_client_order(&pdht->order, pgs, &pht->params.client_order, mem);
    case kq_ht_type_multiple:
    // Both kinds keep their components in params.multiple, so they share one routine.
    case kq_ht_type_multiple_colorscreen: return prepare_multiple(pgs, pht, pdht, mem);
    default: return kq_error_rangecheck;
    }
}

int kq_sethalftone_allocated(kq_state* pgs, kq_halftone* pht) {
    kx_device_halftone dev_ht;
    std::memset(static_cast<void*>(&dev_ht), 0, sizeof dev_ht);
    // Follows the memset, which would otherwise wipe out the reference count.
    rc_init(&dev_ht, pgs->memory, 1);
    int code = kq_sethalftone_prepare(pgs, pht, &dev_ht);
    // No release here: a failed preparation has already freed the orders it built. Once
    // preparation has succeeded, a failed install leaves them to be released below.
    if (code < 0) return code;
    code = kx_ht_install(pgs, pht, &dev_ht);
    if (code < 0) kx_device_halftone_release(&dev_ht, pgs->memory);
    return code;
}

int kq_sethalftone(kq_state* pgs, kq_halftone* pht) {
    // Just the top record is duplicated; the component array of a multiple halftone is still the
    // caller's.
    kq_halftone copy = *pht;
    // Makes kq_sethalftone_prepare allocate from the state's memory, whatever allocator the
    // caller's record names.
    copy.rc.memory = pgs->memory;
    return kq_sethalftone_allocated(pgs, &copy);
}

int kq_setcolorscreen(kq_state* pgs, kq_colorscreen_params* pcscreen) {
    kq_halftone ht;
    std::memset(static_cast<void*>(&ht), 0, sizeof ht);
    ht.type = kq_ht_type_colorscreen;
    ht.params.colorscreen = *pcscreen;
    return kq_sethalftone(pgs, &ht);
}

int kq_currentcolorscreen(kq_state* pgs, kq_colorscreen_params* pcscreen) {
    if (pgs->halftone && pgs->halftone->type == kq_ht_type_colorscreen) {
        *pcscreen = pgs->halftone->params.colorscreen;
        return 0;
    }
    kq_screen_params screen{};
    const int code = kq_currentscreen(pgs, &screen);
    if (code < 0) return code;
    // When the current halftone is not a colour screen, the one current screen is reported for the
    // four colours alike.
    pcscreen->red = pcscreen->green = pcscreen->blue = pcscreen->gray = screen;
    return 0;
}

// ---- Building halftones piece by piece ------------------------------------------------

namespace {

// Passed to rc_init_free as the way to dispose of a built halftone. The array is freed first,
// since its address is read from the record. Threshold strings, masks and client data are not
// freed and stay the caller's.
void free_comps(kq_memory_t* memory, void* object, const char* cname) {
    auto* pht = static_cast<kq_halftone*>(object);
    if (!memory) return;
    if (pht->params.multiple.components) kq_free_object(memory, pht->params.multiple.components, cname);
    kq_free_object(memory, pht, cname);
}

// The component to set, or none with the error in *pcode.
kq_halftone_component* settable(kq_halftone* pht, int comp, int* pcode) {
    if (!pht || pht->type != kq_ht_type_multiple || comp < 0 ||
        static_cast<std::uint32_t>(comp) >= pht->params.multiple.num_comp) {
        *pcode = kq_error_rangecheck;
        return nullptr;
    }
    kq_halftone_component* pc = &pht->params.multiple.components[comp];
    // Type 0 marks a component not yet set. The setters store a type, so a second call for the
    // same index gets invalidaccess and leaves the first setting alone.
    if (pc->type != 0) {
        *pcode = kq_error_invalidaccess;
        return nullptr;
    }
    return pc;
}

// A null transfer is replaced by null_closure_transfer, so a component made by the setters has a
// closure procedure that can be called without a test.
kq_ht_transfer_closure closure_of(kq_mapping_closure_proc transfer, const void* client_data) {
    return {transfer ? transfer : null_closure_transfer, client_data};
}

}  // namespace

int kq_ht_build(kq_halftone** ppht, std::uint32_t num_comps, kq_memory_t* mem) {
    if (num_comps == 0 || num_comps > 65) return kq_error_rangecheck;
    auto* pht = kq_alloc_struct_object<kq_halftone>(mem, &st_halftone, "kq_ht_build");
    if (!pht) return kq_error_vmerror;
    auto* comps = kq_alloc_struct_array_object<kq_halftone_component>(mem, num_comps, &st_halftone_component,
                                                                      "kq_ht_build");
    if (!comps) {
        kq_free_object(mem, pht, "kq_ht_build");
        return kq_error_vmerror;
    }
    // Clearing has to come before rc_init_free, or it would erase the count and the free
    // procedure.
    std::memset(static_cast<void*>(pht), 0, sizeof *pht);
    std::memset(static_cast<void*>(comps), 0, sizeof(kq_halftone_component) * num_comps);
    rc_init_free(pht, mem, 1, free_comps);
    pht->type = kq_ht_type_multiple;
    pht->params.multiple.components = comps;
    pht->params.multiple.num_comp = num_comps;
    // Numbers follow the array position. With the full 65 components the last gets 64, the number
    // prepare_multiple takes as the default.
    for (std::uint32_t i = 0; i < num_comps; ++i) comps[i].comp_number = static_cast<int>(i);
    *ppht = pht;
    return 0;
}

int kq_ht_set_spot_comp(kq_halftone* pht, int comp, double freq, double angle, kq_spot_proc spot_func,
                        bool accurate, kq_mapping_closure_proc transfer, const void* client_data) {
    int code = 0;
    kq_halftone_component* pc = settable(pht, comp, &code);
    if (!pc) return code;
    pc->type = kq_ht_type_spot;
    kq_spot_params& sp = pc->params.spot;
    sp.screen = {static_cast<float>(freq), static_cast<float>(angle), spot_func, 0.0f, 0.0f};
    sp.accurate_screens = accurate ? 1 : 0;
    // process_transfer loads no values for this procedure; kq_ht_install samples the closure into
    // the map instead.
    sp.transfer = kq_mapped_transfer;
    sp.transfer_closure = closure_of(transfer, client_data);
    return 0;
}

int kq_ht_set_threshold_comp(kq_halftone* pht, int comp, int width, int height, const kq_ht_bytes* thresholds,
                             kq_mapping_closure_proc transfer, const void* client_data) {
    int code = 0;
    kq_halftone_component* pc = settable(pht, comp, &code);
    if (!pc) return code;
    // Tested before the type is stored, so a refused call leaves the component unset and it can be
    // tried again.
    if (width <= 0 || height <= 0 || !thresholds) return kq_error_rangecheck;
    pc->type = kq_ht_type_threshold;
    kq_threshold_params& tp = pc->params.threshold;
    tp.width = static_cast<std::uint32_t>(width);
    tp.height = static_cast<std::uint32_t>(height);
    // The byte count is not compared with width * height here; that test is made when the order is
    // built.
    tp.thresholds = *thresholds;
    tp.transfer = kq_mapped_transfer;
    tp.transfer_closure = closure_of(transfer, client_data);
    return 0;
}

int kq_ht_set_mask_comp(kq_halftone* pht, int comp, int width, int height, int num_levels,
                        const std::uint8_t* masks, kq_mapping_closure_proc transfer, const void* client_data) {
    int code = 0;
    kq_halftone_component* pc = settable(pht, comp, &code);
    if (!pc) return code;
    if (width <= 0 || height <= 0 || num_levels <= 0) return kq_error_rangecheck;
    pc->type = kq_ht_type_client_order;
    kq_client_order_params& cp = pc->params.client_order;
    cp.width = static_cast<std::uint32_t>(width);
    cp.height = static_cast<std::uint32_t>(height);
    cp.num_levels = static_cast<std::uint32_t>(num_levels);
    // process_client_order reaches create_mask_order through this table. kq_ht_install refuses
    // this kind of component.
    cp.procs = &mask_order_procs;
    // The pointer is kept and the bitmaps are not copied, so they must stay valid until the orders
    // have been built. A null pointer is turned down in create_mask_order.
    cp.client_data = masks;
    cp.transfer_closure = closure_of(transfer, client_data);
    return 0;
}

void kq_ht_reference(kq_halftone* pht) { rc_increment(pht); }

void kq_ht_release(kq_halftone* pht) { rc_decrement(pht, "kq_ht_release"); }

// Works in three steps: an identity map for each component, then an order and filled map for each,
// then the install. No component numbered 64 is asked for; the order of component 0 becomes the
// device halftone's own.
int kq_ht_install(kq_state* pgs, kq_halftone* pht) {
    if (!pht || pht->type != kq_ht_type_multiple) return kq_error_unregistered;
    const std::uint32_t n = pht->params.multiple.num_comp;
    kq_halftone_component* src = pht->params.multiple.components;
    if (n == 0 || !src) return kq_error_unregistered;
    for (std::uint32_t i = 0; i < n; ++i)
        if (src[i].type != kq_ht_type_spot && src[i].type != kq_ht_type_threshold) return kq_error_unregistered;
    kq_memory_t* mem = pgs->memory;
    auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, n, &st_ht_order_component, "alloc_ht_order");
    if (!comps) return kq_error_vmerror;
    std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        kx_transfer_map* map = kx_transfer_map_new_identity(mem, "alloc_ht_order");
        if (!map) {
            // Just the maps made before this one exist at this point, so they are dropped one by
            // one before the array.
            for (std::uint32_t j = 0; j < i; ++j) rc_decrement(comps[j].corder.transfer, "alloc_ht_order");
            kq_free_object(mem, comps, "alloc_ht_order");
            return kq_error_vmerror;
        }
        map->proc = kq_mapped_transfer;
        comps[i].corder.transfer = map;
        comps[i].comp_number = src[i].comp_number;
        comps[i].cname = src[i].cname;
    }
    int code = 0;
    std::uint32_t made = 0;   // orders built so far
    for (std::uint32_t i = 0; i < n && code >= 0; ++i) {
        kx_ht_order& o = comps[i].corder;
        // The map is held aside because building a spot order overwrites the record it hangs from.
        kx_transfer_map* map = o.transfer;
        const kq_ht_transfer_closure* closure;
        if (src[i].type == kq_ht_type_spot) {
            closure = &src[i].params.spot.transfer_closure;
            code = sample_spot_screen(&o, pgs, &src[i].params.spot.screen, src[i].params.spot.accurate_screens, mem);
        } else {
            const kq_threshold_params& tp = src[i].params.threshold;
            closure = &tp.transfer_closure;
            const std::uint64_t size = std::uint64_t{tp.width} * tp.height;
            code = size == 0 || !tp.thresholds.data || tp.thresholds.size < size
                       ? kq_error_rangecheck
                       : kx_ht_alloc_threshold_order(&o, tp.width, tp.height, 256, mem);
            if (code >= 0) {
                code = kx_ht_construct_threshold_order(&o, tp.thresholds.data);
                if (code < 0) kx_ht_order_release(&o, mem, true);
            }
        }
        // Put back before the code is tested, so that the cleanup below finds the map in the order
        // even after a failure.
        o.transfer = map;
        if (code < 0) break;
        // Counted before the cache is made: if the cache fails, this order is already complete and
        // is released with the others in full.
        ++made;
        for (int k = 0; k < transfer_map_size; ++k) {
            // Entry k samples the closure at k / 255, so k = 51 asks for 0.2. A component without
            // a closure procedure gets that same value, a straight line.
            const float v = closure->proc ? closure->proc(k / 255.0, map, closure->data) : static_cast<float>(k / 255.0);
            // Results are clamped to 0 and frac_1; adding half a step before the cast rounds to
            // the nearest value instead of down.
            map->values[k] = !(v > 0) ? 0   // also not a number
                             : v >= 1   ? frac_1
                                      : static_cast<frac>((v + 0.5 / frac_1) * frac_1);
        }
        // Component 0 gets no cache here. The test of o.width also guards the division below.
        if (i > 0 && o.width) {
            // Room for four bitmaps of raster bytes by num_bits / width rows. With raster 8, width
            // 16 and 256 bits that is 8 * 4 * 16 = 512 bytes. A size of zero or one beyond 32 bits
            // is treated like a failed allocation.
            const std::uint64_t bytes = std::uint64_t{o.raster} * 4 * (o.num_bits / o.width);
            kx_ht_cache* c = bytes && bytes <= 0xffffffffu
                                 ? kx_ht_alloc_cache(mem, 4, static_cast<std::uint32_t>(bytes))
                                 : nullptr;
            if (!c) {
                code = kq_error_vmerror;
                break;
            }
            kx_ht_init_cache(mem, c, &o);
            o.cache = c;
        }
    }
    if (code < 0) {
        // Finished orders go with their maps, and slots from made onward give up their maps
        // separately, so the two ranges must not overlap.
        release_orders(comps, made, mem);
        // The failing order and those not reached hold only their maps.
        for (std::uint32_t j = made; j < n; ++j) rc_decrement(comps[j].corder.transfer, "alloc_ht_order");
        kq_free_object(mem, comps, "alloc_ht_order");
        return code;
    }
    kx_device_halftone dev_ht;
    std::memset(static_cast<void*>(&dev_ht), 0, sizeof dev_ht);
    rc_init(&dev_ht, mem, 1);
    dev_ht.order = comps[0].corder;
    if (n == 1) {
        // dev_ht was zeroed, so with a single component it keeps a null array and a count of 0.
        kq_free_object(mem, comps, "kq_ht_install");
    } else {
        dev_ht.components = comps;
        dev_ht.num_comp = n;
    }
    code = kx_ht_install(pgs, pht, &dev_ht);
    // From here on the orders belong to dev_ht, so a failed install releases them through it and
    // not through comps.
    if (code < 0) kx_device_halftone_release(&dev_ht, mem);
    return code;
}

}  // namespace corvane
