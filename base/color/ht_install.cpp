// Device halftone installation, colorant names and screen phases.
#include "base/color/ht_install.h"

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/color/ht_cache.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"

namespace corvane {

namespace {

// Maps the device's answer of 64 to -1, so that callers see a single value for "no component".
// That also keeps 64 free for the name Default in kq_color_name_component_number.
int comp_index_of(kx_device* dev, const char* name, int size) {
    if (!dev || !dev->procs.get_color_comp_index) return -1;
    const int c = dev->procs.get_color_comp_index(dev, name, size, 0);
    return c == 64 ? -1 : c;
}

// The name comes with a length and need not be terminated, so the lengths are compared before the
// bytes. A negative size matches nothing.
bool same_name(const char* name, int size, const char* want) {
    const std::size_t n = std::strlen(want);
    return size >= 0 && static_cast<std::size_t>(size) == n && std::memcmp(name, want, n) == 0;
}

// Zero counts as absent and yields the other value. For 12 and 18 the loop finds the divisor 6,
// and 12 / 6 * 18 gives 36. The product is formed in 64 bits and capped at the largest int,
// because binary_read converts these multiples to int.
std::uint32_t lcm_capped(std::uint32_t a, std::uint32_t b) {
    if (a == 0 || b == 0) return a ? a : b;
    std::uint32_t x = a, y = b;
    while (y) {
        const std::uint32_t t = x % y;
        x = y;
        y = t;
    }
    const std::uint64_t l = std::uint64_t{a} / x * b;
    return l > 2147483647u ? 2147483647u : static_cast<std::uint32_t>(l);
}

// Sizes and builds the tile cache of an order.  false when memory runs out.
bool make_cache(kx_ht_order* o, kq_memory_t* memory) {
    // An order without cells needs no cache and is not an error, so o->cache may still be null
    // after success.
    if (o->width == 0 || o->height == 0) return true;
    // Bytes of one cell bitmap: its rows, taken as num_bits / width, times the raster.
    const std::uint64_t T = std::uint64_t{o->raster} * (o->num_bits / o->width);
    if (T == 0) return true;
    // Starts with just over a megabyte of tiles, then cuts down to what 64 cell copies per row
    // need, the limit kx_ht_init_cache applies. For an 8 by 8 cell with raster 8, T is 64, N is
    // 16385 and m is 2016; N drops to 521 and B to 33344. Divided among 65 tiles, that leaves 512
    // bytes each, exactly 64 copies per row.
    std::uint64_t N = 1048576 / T + 1;
    std::uint64_t B = N * T;
    const std::uint64_t m = ((B / o->height) / (std::uint64_t{o->width} * o->height + 1)) / 8 * 8 * 8 / o->width;
    if (m > 64 && N > (N * 64) / m + 1) {
        N = (N * 64) / m + 1;
        B = N * T;
    }
    // The allocator takes 32-bit counts, so larger values are refused instead of being cut short.
    if (N > 0xffffffffu || B > 0xffffffffu) return false;
    kx_ht_cache* c = kx_ht_alloc_cache(memory, static_cast<std::uint32_t>(N), static_cast<std::uint32_t>(B));
    if (!c) return false;
    // Setting the cache up at once records this order's bit data in it, so binary_load finds it
    // current.
    kx_ht_init_cache(memory, c, o);
    o->cache = c;
    return true;
}

}  // namespace

// The device's own names come first, then Default as 64. For the two colour screen types a name
// the device lacks is tried as its subtractive counterpart: Red on a device with only Cyan,
// Magenta, Yellow and Black gives the index of Cyan. Otherwise the result is -1.
int kq_color_name_component_number(kx_device* dev, const char* name, int size, int ht_type) {
    const int c = comp_index_of(dev, name, size);
    if (c >= 0) return c;
    if (same_name(name, size, "Default")) return 64;
    if (ht_type == kq_ht_type_colorscreen || ht_type == kq_ht_type_multiple_colorscreen) {
        static const char* const from[4] = {"Red", "Green", "Blue", "Gray"};
        static const char* const to[4] = {"Cyan", "Magenta", "Yellow", "Black"};
        for (int i = 0; i < 4; ++i)
            if (same_name(name, size, from[i]))
                return comp_index_of(dev, to[i], static_cast<int>(std::strlen(to[i])));
    }
    return c;
}

int kq_cname_to_colorant_number(kq_state* pgs, const char* name, int size, int ht_type) {
    return kq_color_name_component_number(pgs->device, name, size, ht_type);
}

// Later steps override earlier ones: the gray map fills all entries, the red, green and blue maps
// replace those of their components, and a map in a halftone order wins over both. The entries are
// borrowed pointers without references, so this must run again whenever one of the sources
// changes.
void kx_imager_set_effective_xfer(kq_imager_state* pis) {
    for (kx_transfer_map*& e : pis->effective_transfer) e = pis->transfer.gray.map;
    const kx_transfer_colored* colored[3] = {&pis->transfer.red, &pis->transfer.green, &pis->transfer.blue};
    for (const kx_transfer_colored* c : colored)
        if (c->map && c->comp >= 0 && c->comp < kx_max_components) pis->effective_transfer[c->comp] = c->map;
    const kx_device_halftone* dht = pis->device_halftone;
    if (dht && dht->components)
        for (std::uint32_t i = 0; i < dht->num_comp && i < kx_max_components; ++i)
            if (dht->components[i].corder.transfer) pis->effective_transfer[i] = dht->components[i].corder.transfer;
}

namespace {

// An order holds an enumerator before installation and a screen after it; either one marks it.
bool is_wts_order(const kx_ht_order& o) { return o.wts_enum || o.wts_screen; }

}  // namespace

// Builds a full set of component orders on the side and puts it into the state only when every
// step that can fail has succeeded. Until then the state's halftone is not changed. Orders are
// moved out of pdht where possible and copied otherwise, so pdht must not be used as a complete
// halftone after success.
int kx_imager_dev_ht_install(kq_imager_state* pis, kx_device_halftone* pdht, int type) {
    kq_memory_t* mem = pis->memory;
    const std::uint32_t n = pdht->num_dev_comp;
    // 64 is also the size of the tables below, which are indexed by component.
    if (n == 0 || n > 64) return kq_error_rangecheck;
    auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, n, &st_ht_order_component,
                                                                      "kx_imager_dev_ht_install(components)");
    if (!comps) return kq_error_vmerror;
    // Zeroed orders let the cleanup walk over slots that were not filled yet.
    std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * n);
    bool copied[64] = {};
    bool cache_made[64] = {};
    // The enumerator each slot's screen was made from here (that slot owns
    // the screen); slots given the same enumerator later borrow the screen.
    void* made_from[64] = {};
    // -1 marks an empty slot, which step 2 looks for.
    for (std::uint32_t j = 0; j < n; ++j) comps[j].comp_number = -1;
    // Arrays from another allocator cannot be handed over, since the state later releases its
    // orders with its own memory.
    const bool must_copy = pdht->order.data_memory && pdht->order.data_memory != mem;
    bool default_used = false;
    int default_slot = -1;   // the component the default order was moved into
    int code = 0;
    auto fill = [&](std::uint32_t j, kx_ht_order* src, bool copy) {
        if (copy && src->wts_enum) {
            // An order still being prepared: its enumerator is only read
            // below (each becomes one screen); the record and a reference
            // to its transfer map are the copy's.
            comps[j].corder = *src;
            comps[j].corder.cache = nullptr;
            rc_increment(comps[j].corder.transfer);
            copied[j] = true;
        } else if (copy) {
            // The slot is marked as copied only after success, so the cleanup does not release a
            // copy that failed.
            if (kx_ht_copy_ht_order(&comps[j].corder, src, mem) < 0) return false;
            copied[j] = true;
        } else {
            kx_ht_move_ht_order(&comps[j].corder, src);
            // A cache the source already has goes along with the order. Step 3 then makes none,
            // and the cleanup leaves this one to the caller.
            comps[j].corder.cache = src->cache;
        }
        comps[j].comp_number = static_cast<int>(j);
        return true;
    };
    // 1. The halftone's own components.
    for (std::uint32_t i = 0; i < pdht->num_comp && code == 0; ++i) {
        kx_ht_order_component& pc = pdht->components[i];
        if (pc.comp_number < 0 || pc.comp_number >= 64 || static_cast<std::uint32_t>(pc.comp_number) >= n) continue;
        // A component may share its arrays with the default order. Moving the default as well
        // would give the same arrays two owners, so from here on it is copied.
        if (kx_ht_order_same_data(&pc.corder, &pdht->order)) default_used = true;
        if (!fill(static_cast<std::uint32_t>(pc.comp_number), &pc.corder, must_copy)) code = kq_error_vmerror;
    }
    // 2. Missing components from the default order: moved once, then copied.
    for (std::uint32_t j = 0; j < n && code == 0; ++j) {
        if (comps[j].comp_number >= 0) continue;
        // With four device components and a halftone that sets only component 1 from its own data,
        // slot 0 receives the default order itself and slots 2 and 3 receive copies. The copies
        // can still be made after the move because pdht->order is not cleared before step 6.
        const bool copy = default_used || must_copy;
        if (!fill(j, &pdht->order, copy)) code = kq_error_vmerror;
        if (!copy) {
            default_used = true;
            default_slot = static_cast<int>(j);
        }
    }
    // 3. Well-tempered enumerators become screens (one per enumerator);
    //    other orders get their tile caches and the least common multiples.
    kx_device_halftone next{};
    // One is the neutral start for the multiples; well-tempered orders are passed over and do not
    // affect them.
    next.lcm_width = next.lcm_height = 1;
    for (std::uint32_t j = 0; j < n && code == 0; ++j) {
        kx_ht_order& o = comps[j].corder;
        if (o.wts_enum) {
            void* e = o.wts_enum;
            std::uint32_t k = 0;
            while (k < j && made_from[k] != e) ++k;
            // The width is used as a mark here: 65535 for a slot that borrows its screen, 0 for
            // the one that owns it. The cleanup relies on the borrower's mark to avoid touching
            // the screen twice.
            if (k < j) {
                o.wts_screen = comps[k].corder.wts_screen;
                o.width = 65535;
            } else {
                wts_screen* ws = wts_screen_from_enum(static_cast<const wts_screen_enum*>(e));
                if (!ws) {
                    code = kq_error_vmerror;
                    break;
                }
                o.wts_screen = ws;
                o.width = 0;
                made_from[j] = e;
            }
            o.wts_enum = nullptr;
            continue;
        }
        // An order that arrives with a finished screen needs neither a tile cache nor a share in
        // the multiples.
        if (is_wts_order(o)) continue;
        next.lcm_width = lcm_capped(next.lcm_width, o.width);
        next.lcm_height = lcm_capped(next.lcm_height, o.full_height);
        if (!o.cache) {
            // A moved order shares its source's arrays: the cache is ours.
            if (!make_cache(&o, mem)) code = kq_error_vmerror;
            else cache_made[j] = true;
        }
    }
    kx_device_halftone* dht = pis->device_halftone;
    kx_device_halftone* fresh = nullptr;
    // A record held elsewhere too must not change under its other holders, so a new one is needed.
    // It is allocated here because this is the last step that can fail.
    if (code == 0 && !(dht && rc_count(dht) == 1)) {
        fresh = kq_alloc_struct_object<kx_device_halftone>(mem, &st_device_halftone, "kx_imager_dev_ht_install");
        if (!fresh) code = kq_error_vmerror;
    }
    if (code < 0) {
        // Release what this installation made, once: screens made here,
        // copied orders whole, caches made for moved ones; moved arrays and
        // the enumerators stay with the caller.
        for (std::uint32_t j = 0; j < n; ++j) {
            kx_ht_order& o = comps[j].corder;
            if (made_from[j]) kq_wts_free_screen(static_cast<wts_screen*>(o.wts_screen));
            // Cleared before the release below, so that it cannot reach a screen that was just
            // freed or borrowed, or an enumerator that still belongs to the caller.
            if (made_from[j] || o.width == 65535 || o.wts_enum) {
                o.wts_screen = nullptr;
                o.wts_enum = nullptr;
            }
            if (copied[j]) {
                // Releasing a copied order includes its cache, hence the else: freeing cache_made
                // as well would free it twice. The test of o.cache covers orders for which
                // make_cache succeeded without making one.
                kx_ht_order_release(&o, mem, true);
            } else if (cache_made[j] && o.cache) {
                kx_ht_free_cache(mem, o.cache);
            }
        }
        kq_free_object(mem, comps, "kx_imager_dev_ht_install(components)");
        return code;
    }
    // 4. The state's record: reused when held once, else a new one.
    if (!fresh) {
        // When the state's own record is being installed again, its contents are the source of the
        // new orders and must not be released.
        if (dht != pdht) kx_device_halftone_release(dht, dht->rc.memory ? dht->rc.memory : mem);
    } else {
        std::memset(static_cast<void*>(fresh), 0, sizeof *fresh);
        rc_init(fresh, mem, 1);
        // A record that gets here has a count other than 1, as a sole reference is reused above.
        if (dht) rc_drop_count(dht);   // loses a reference, not freed
        pis->device_halftone = dht = fresh;
    }
    // 5. The enumerators that became screens are done with: freed once,
    //    and no longer held by the installed halftone.
    for (std::uint32_t j = 0; j < n; ++j) {
        void* e = made_from[j];
        if (!e) continue;
        for (std::uint32_t i = 0; i < pdht->num_comp; ++i)
            if (pdht->components[i].corder.wts_enum == e) pdht->components[i].corder.wts_enum = nullptr;
        if (pdht->order.wts_enum == e) pdht->order.wts_enum = nullptr;
        kq_wts_free_enum(static_cast<wts_screen_enum*>(e));
    }
    // 6. The installed halftone gives up what was moved.
    for (std::uint32_t i = 0; i < pdht->num_comp; ++i) {
        kx_ht_order_component& pc = pdht->components[i];
        if ((pc.comp_number >= 0 && pc.comp_number < 64 && !must_copy) ||
            (pc.comp_number == 64 && default_used && !must_copy)) {
            std::memset(static_cast<void*>(&pc.corder), 0, sizeof pc.corder);
        }
    }
    if (default_used && !must_copy) std::memset(static_cast<void*>(&pdht->order), 0, sizeof pdht->order);
    // 7. The new contents.
    const rc_header rc = dht->rc;
    // The reference header was saved just before and is put back, so the holders of the record are
    // still counted.
    std::memset(static_cast<void*>(dht), 0, sizeof *dht);
    dht->rc = rc;
    // A reused record keeps its address, so the new id is what tells the new contents from the
    // old.
    dht->id = kq_next_ids(mem, 1);
    dht->type = type;
    dht->components = comps;
    // Slot j describes device component j, with no gaps, so a component number can index this
    // array directly, as order_of does.
    dht->num_comp = n;
    dht->num_dev_comp = n;
    dht->lcm_width = next.lcm_width;
    dht->lcm_height = next.lcm_height;
    // The default order is the component it was moved into (which the
    // release then skips); without one there is none.
    if (default_slot >= 0) {
        dht->order = comps[default_slot].corder;
    }
    // Must come last, as it reads the transfer maps from the components just stored in the state.
    kx_imager_set_effective_xfer(pis);
    return 0;
}

// Installs both forms of a halftone: the device halftone and the client's description. The record
// for the description is secured first, so that running out of memory leaves the state as it was.
int kx_ht_install(kq_state* pgs, const kq_halftone* pht, kx_device_halftone* pdht) {
    pdht->num_dev_comp = static_cast<std::uint32_t>(pgs->device->color_info.num_components);
    kq_halftone* record = pgs->halftone;
    kq_halftone* fresh = nullptr;
    if (!record || record->rc.memory != pgs->memory || rc_count(record) != 1) {
        fresh = kq_alloc_struct_object<kq_halftone>(pgs->memory, &st_halftone, "kx_ht_install(new halftone)");
        if (!fresh) return kq_error_vmerror;
        rc_init(fresh, pgs->memory, 1);
    }
    const int code = kx_imager_dev_ht_install(pgs, pdht, pht->type);
    if (code < 0) {
        if (fresh) kq_free_object(pgs->memory, fresh, "kx_ht_install(new halftone)");
        return code;
    }
    // Frees what the installation left in pdht, such as source orders that were copied. The pdht
    // structure itself remains the caller's.
    kx_device_halftone_release(pdht, pdht->rc.memory ? pdht->rc.memory : pgs->memory);
    if (fresh) {
        rc_decrement(pgs->halftone, "kx_ht_install(old halftone)");
        record = fresh;
    }
    // The assignment overwrites the whole record, including the header with its count and
    // allocator, so the header is kept aside and restored.
    const rc_header rc = record->rc;
    *record = *pht;
    record->rc = rc;
    pgs->halftone = record;
    // A halftone colour may still point to the former device halftone or its tiles, so both
    // current colours are reset and have to be mapped again.
    color_set_null(pgs->color[0].device_color);
    color_set_null(pgs->color[1].device_color);
    return 0;
}

// Selector -1 sets both phases, while 0 and 1 set one. Colours already mapped keep their old
// phase; kq_setscreenphase takes care of that.
int kx_imager_setscreenphase(kq_imager_state* pis, int x, int y, int select) {
    if (select < -1 || select > 1) return kq_error_rangecheck;
    if (select == -1) {
        pis->screen_phase[0] = pis->screen_phase[1] = kq_int_point{x, y};
    } else {
        pis->screen_phase[select] = kq_int_point{x, y};
    }
    return 0;
}

int kq_setscreenphase(kq_state* pgs, int x, int y, int select) {
    const int code = kx_imager_setscreenphase(pgs, x, y, select);
    // Both -1 and 0 change phase 0, so the current colour is reset to be mapped with the new one.
    // Selector 1 leaves it valid.
    if (code >= 0 && select <= 0) color_set_null(pgs->color[0].device_color);
    return code;
}

int kq_currentscreenphase_pis(const kq_imager_state* pis, kq_int_point* pphase, int select) {
    // Unlike setting, reading does not accept -1, because the two phases may differ.
    if (select < 0 || select > 1) return kq_error_rangecheck;
    *pphase = pis->screen_phase[select];
    return 0;
}

int kq_currentscreenphase(const kq_state* pgs, kq_int_point* pphase, int select) {
    return kq_currentscreenphase_pis(pgs, pphase, select);
}

// A colour screen is reported by its gray screen. Other halftone types have no single screen to
// return and give an error.
int kq_currentscreen(const kq_state* pgs, kq_screen_params* phsp) {
    const kq_halftone* ht = pgs->halftone;
    if (ht && ht->type == kq_ht_type_screen) {
        *phsp = ht->params.screen;
        return 0;
    }
    if (ht && ht->type == kq_ht_type_colorscreen) {
        *phsp = ht->params.colorscreen.gray;
        return 0;
    }
    return kq_error_undefined;
}

int kq_currentscreenlevels(const kq_state* pgs) {
    const kx_device_halftone* dht = pgs->device_halftone;
    if (!dht) return 0;
    // Takes the gray component, or component 0 if the device has none. If that index has no
    // component order, the default order's level count is used; without a device halftone the
    // result is 0.
    int gi = 0;
    if (pgs->device && pgs->device->color_info.gray_index != kx_cinfo_no_gray_index)
        gi = pgs->device->color_info.gray_index;
    if (dht->components && static_cast<std::uint32_t>(gi) < dht->num_comp)
        return static_cast<int>(dht->components[gi].corder.num_levels);
    return static_cast<int>(dht->order.num_levels);
}

int kq_currenthalftone(const kq_state* pgs, kq_halftone* pht) {
    // Without a halftone *pht keeps its contents and 0 is still returned, so the caller should
    // initialise it. The copy is plain and takes no references.
    if (pgs->halftone) *pht = *pgs->halftone;
    return 0;
}

}  // namespace corvane
