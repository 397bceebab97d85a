// PCL palettes: the store keyed by 2-byte ids, the current and default
// palettes, and the entry points that change the current palette (each
// unshares it first and gives it a new id).
#include "pcl/pcl_palette.h"

#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_color.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"

namespace corvane {

// Palettes here are reference-counted bundles of an indexed colour space, a CRD and a halftone.
// The store's references keep them alive, and pcs->ppalet merely points at the one under
// sel_palette_id. Push, palette copy and macro save share a palette by raising its count; the
// setters call pcl_palette_unshare first, which replaces a shared palette with a copy. A
// foreground is a snapshot taken from the current palette. Monochrome mode swaps a procedure in
// the device itself, so the change is kept in a table and undone by the state that made it. The
// initial reset has to run first, because it sets up the store.
const kq_struct_type_t st_palette_t = kq_make_struct_type<pcl_palette_t>("pcl palette object");
const kq_struct_type_t st_pstack_entry_t = kq_make_struct_type<pcl_pstack_entry_t>("palette stack entry");
const kq_struct_type_t st_frgrnd_t = kq_make_struct_type<pcl_frgrnd_t>("pcl foreground object");

namespace {

// Runs when the last reference goes, and is called directly for a palette that never reached the
// store. A part that another palette or a foreground also refers to lives on.
void free_palette(kq_memory_t* memory, void* object, const char* cname)
{
    auto* ppalet = static_cast<pcl_palette_t*>(object);
    rc_decrement(ppalet->pindexed, "pcl_cs_indexed_release");
    rc_decrement(ppalet->pcrd, "pcl_crd_release");
    rc_decrement(ppalet->pht, "pcl_ht_release");
    kq_free_object(memory, ppalet, cname);
}

// The store's value-free procedure: one reference less.
void dict_free_palette(kq_memory_t*, void* value, const char* cname)
{
    // A palette that is also on the palette stack, or is the default one, outlives its entry in
    // the store.
    rc_decrement(static_cast<pcl_palette_t*>(value), cname);
}

void id_key(int id, std::uint8_t key[2]) { pl_dict_id_key(id, key); }

// The count of 1 belongs to the caller, who hands it to the store or to pdflt_palette, or frees
// the palette on failure. The colour space, CRD and halftone are the caller's to fill in.
int alloc_palette(pcl_state_t* pcs, pcl_palette_t** pp)
{
    auto* p = kq_alloc_struct_object<pcl_palette_t>(pcs->memory, &st_palette_t, "allocate pcl palette object");
    if (!p)
        return kq_error_vmerror;
    rc_init_free(p, pcs->memory, 1, free_palette);
    p->id = pcl_next_id(pcs);
    *pp = p;
    return 0;
}

}  // namespace

namespace {

// Stores the palette under the id; the store takes over one reference (and
// drops it again when it already holds this palette there, since the
// dictionary frees no value it is given back).
int store_put(pl_dict_t* pstore, int id, pcl_palette_t* ppalet)
{
    std::uint8_t key[2];
    id_key(id, key);
    void* old = nullptr;
    if (pl_dict_lookup(pstore, key, 2, &old, false, nullptr) && old == ppalet) {
        rc_decrement(ppalet, "pcl_palette_release");
        return 0;
    }
    // On failure the reference is not taken over, so the caller still has to drop it.
    return pl_dict_put(pstore, key, 2, ppalet) < 0 ? kq_error_vmerror : 0;
}

}  // namespace

int pcl_palette_store_put(pcl_state_t* pcs, int id, pcl_palette_t* ppalet)
{
    return store_put(&pcs->palette_store, id, ppalet);
}

// The pointer is borrowed. A caller that keeps it across changes to the store must raise the
// count, as palette_do_copy does for palette 0.
pcl_palette_t* pcl_palette_store_get(pcl_state_t* pcs, int id)
{
    std::uint8_t key[2];
    id_key(id, key);
    void* value = nullptr;
    return pl_dict_lookup(&pcs->palette_store, key, 2, &value, false, nullptr) ? static_cast<pcl_palette_t*>(value)
                                                                               : nullptr;
}

// Not meant for the selected id, since pcs->ppalet could be left pointing at a freed palette;
// palette_control tests for that case before it calls here.
void pcl_palette_store_remove(pcl_state_t* pcs, int id)
{
    std::uint8_t key[2];
    id_key(id, key);
    pl_dict_undef(&pcs->palette_store, key, 2);
}

// The first call builds the default palette and keeps it in pdflt_palette with a reference of its
// own; later calls just store it again under sel_palette_id and make it current. That id must
// therefore be set beforehand, and a different palette found there loses the store's reference.
int pcl_palette_build_default(pcl_state_t* pcs)
{
    if (!pcs->pdflt_palette) {
        pcl_palette_t* p = nullptr;
        int code = alloc_palette(pcs, &p);
        if (code < 0)
            return code;
        if ((code = pcl_cs_indexed_build_default_cspace(pcs, &p->pindexed, pcs->memory)) >= 0 &&
            (code = pcl_crd_build_default_crd(pcs)) >= 0) {
            pcl_obj_copy_from(p->pcrd, pcs->pcl_default_crd, "pcl_crd_copy_from");
            code = pcl_ht_build_default_ht(pcs, &p->pht, pcs->memory);
        }
        if (code < 0) {
            // Nothing else refers to p yet, so it is freed outright and not through its count.
            free_palette(pcs->memory, p, "build default palette");
            return code;
        }
        pcs->pdflt_palette = p;
    }
    // The store's reference is a new one.
    rc_increment(pcs->pdflt_palette);
    if (pcl_palette_store_put(pcs, pcs->sel_palette_id, pcs->pdflt_palette) < 0) {
        rc_decrement(pcs->pdflt_palette, "build default palette");
        return kq_error_vmerror;
    }
    pcs->ppalet = pcs->pdflt_palette;
    return 0;
}

// The current palette with a count of 1 and a new id (keep_id: the old id).
int pcl_palette_unshare(pcl_state_t* pcs, bool keep_id)
{
    pcl_palette_t* pold = pcs->ppalet;
    // A count of 1 is the store's own reference, so no stack entry, other id or saved state can
    // see the change and the palette is edited in place. The default palette has at least 2 while
    // it is stored, one from pdflt_palette and one from the store, and so takes the copying path
    // below.
    if (pold && pold->rc.ref_count <= 1) {
        // The fresh id marks the contents as changed, so that renderings cached under the old id
        // are not taken for the new ones.
        if (!keep_id)
            pold->id = pcl_next_id(pcs);
        return 0;
    }
    if (!pold)
        return pcl_palette_build_default(pcs);
    pcl_palette_t* pnew = nullptr;
    const int code = alloc_palette(pcs, &pnew);
    if (code < 0)
        return code;
    if (keep_id)
        pnew->id = pold->id;
    // The copy starts out with the same three parts. The setters are given the address of a slot
    // in the palette, so they can put another part into the copy while the old palette's slot
    // stays as it is.
    pcl_obj_copy_from(pnew->pindexed, pold->pindexed, "pcl_cs_indexed_copy_from");
    pcl_obj_copy_from(pnew->pcrd, pold->pcrd, "pcl_crd_copy_from");
    pcl_obj_copy_from(pnew->pht, pold->pht, "pcl_ht_copy_from");
    // The store drops its reference to the old palette.
    if (pcl_palette_store_put(pcs, pcs->sel_palette_id, pnew) < 0) {
        free_palette(pcs->memory, pnew, "unshare palette");
        return kq_error_vmerror;
    }
    pcs->ppalet = pnew;
    return 0;
}

// On success the current palette has all three parts, which callers rely on when they use pindexed
// without a test. A complete palette comes back untouched, possibly still shared and with its old
// id, so a caller about to change it must unshare it as well.
int pcl_palette_check_complete(pcl_state_t* pcs)
{
    pcl_palette_t* p = pcs->ppalet;
    if (p && p->pindexed && p->pcrd && p->pht)
        return 0;
    int code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    p = pcs->ppalet;
    if (!p->pindexed && (code = pcl_cs_indexed_build_default_cspace(pcs, &p->pindexed, pcs->memory)) < 0)
        return code;
    if (!p->pcrd) {
        if ((code = pcl_crd_build_default_crd(pcs)) < 0)
            return code;
        pcl_obj_copy_from(p->pcrd, pcs->pcl_default_crd, "pcl_crd_copy_from");
    }
    if (!p->pht && (code = pcl_ht_build_default_ht(pcs, &p->pht, pcs->memory)) < 0)
        return code;
    return 0;
}

int pcl_palette_set_cid(pcl_state_t* pcs, const pcl_cid_data_t* pcid, bool fixed, bool gl2)
{
    int code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    pcl_palette_t* p = pcs->ppalet;
    // Read before the new space goes in, because the halftone update below needs both the old and
    // the new type. A palette without a colour space counts as RGB.
    const int old_type = p->pindexed ? static_cast<int>(p->pindexed->cid.cspace) : static_cast<int>(pcl_cspace_RGB);
    // Build into a local slot so that a failure leaves the palette as it was.
    pcl_cs_indexed_t* pindexed = nullptr;
    pcl_obj_copy_from(pindexed, p->pindexed, "pcl_cs_indexed_copy_from");
    code = pcl_cs_indexed_build_cspace(pcs, &pindexed, pcid, fixed, gl2, pcs->memory);
    if (code < 0) {
        pcl_obj_release(pindexed, "pcl_cs_indexed_release");
        return code;
    }
    pcl_obj_copy_from(p->pindexed, pindexed, "pcl_cs_indexed_copy_from");
    pcl_obj_release(pindexed, "pcl_cs_indexed_release");
    if (p->pht) {
        if ((code = pcl_ht_update_cspace(pcs, &p->pht, old_type, pcl_cid_get_cspace(pcid))) < 0)
            return code;
        code = pcl_ht_set_lookup_tbl(&p->pht, nullptr);
    }
    return code;
}

// A missing CRD is first filled in from the default, so that there is one to set the illuminant
// on. The colour space and halftone may still be missing afterwards, as pcl_palette_check_complete
// is not called.
int pcl_palette_set_view_illuminant(pcl_state_t* pcs, const float white[3])
{
    int code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    pcl_palette_t* p = pcs->ppalet;
    if (!p->pcrd) {
        if ((code = pcl_crd_build_default_crd(pcs)) < 0)
            return code;
        pcl_obj_copy_from(p->pcrd, pcs->pcl_default_crd, "pcl_crd_copy_from");
    }
    return pcl_crd_set_view_illuminant(pcs, &p->pcrd, white);
}

int pcl_palette_set_color(pcl_state_t* pcs, int indx, const float comps[3])
{
    const int code = pcl_palette_unshare(pcs, false);
    // Without a colour space there is no entry to set, and the call ends with the success code of
    // the unshare.
    if (code < 0 || !pcs->ppalet->pindexed)
        return code;
    return pcl_cs_indexed_set_palette_entry(&pcs->ppalet->pindexed, indx, comps);
}

int pcl_palette_set_default_color(pcl_state_t* pcs, int indx)
{
    const int code = pcl_palette_unshare(pcs, false);
    if (code < 0 || !pcs->ppalet->pindexed)
        return code;
    return pcl_cs_indexed_set_default_palette_entry(&pcs->ppalet->pindexed, indx);
}

// Both steps are needed: the entry count lives in the colour space, which the check provides, and
// the check may return a palette that is still shared. The unshare keeps a pushed or copied
// palette at its old size.
int pcl_palette_NP(pcl_state_t* pcs, int num)
{
    int code = pcl_palette_check_complete(pcs);
    if (code >= 0)
        code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    return pcl_cs_indexed_set_num_entries(&pcs->ppalet->pindexed, num, true);
}

// Prepares the palette as pcl_palette_NP does, then passes the six numbers on as two triples,
// white before black.
int pcl_palette_CR(pcl_state_t* pcs, double wht0, double wht1, double wht2, double blk0, double blk1, double blk2)
{
    int code = pcl_palette_check_complete(pcs);
    if (code >= 0)
        code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    const double wht[3] = {wht0, wht1, wht2}, blk[3] = {blk0, blk1, blk2};
    return pcl_cs_indexed_set_norm_and_Decode(&pcs->ppalet->pindexed, wht, blk);
}

int pcl_palette_PW(pcl_state_t* pcs, int pen, double width)
{
    int code = pcl_palette_check_complete(pcs);
    if (code < 0)
        return code;
    const pcl_cs_indexed_t* pindexed = pcs->ppalet->pindexed;
    // Setting the same width again makes no copy. The cast matters, since 0.35 rounded to float
    // does not equal the double 0.35. The range test guards the array read; a pen outside it is
    // left to pcl_cs_indexed_set_pen_width.
    if (pen >= 0 && pen < pindexed->num_entries && pindexed->pen_widths[pen] == static_cast<float>(width))
        return 0;
    // Widths do not change colours: cached renderings keep the id.
    if ((code = pcl_palette_unshare(pcs, true)) < 0)
        return code;
    return pcl_cs_indexed_set_pen_width(&pcs->ppalet->pindexed, pen, width);
}

// ---- Halftone entry points --------------------------------------------------------------

namespace {

// Unshares the palette and gives it the default halftone when it has none.
int palette_with_ht(pcl_state_t* pcs)
{
    int code = pcl_palette_unshare(pcs, false);
    // Tested after the unshare, because that may have made another palette current.
    if (code >= 0 && !pcs->ppalet->pht)
        code = pcl_ht_build_default_ht(pcs, &pcs->ppalet->pht, pcs->memory);
    return code;
}

}  // namespace

int pcl_palette_set_udither(pcl_state_t* pcs, pcl_udither_t* pdither)
{
    const int code = palette_with_ht(pcs);
    return code < 0 ? code : pcl_ht_set_udither(&pcs->ppalet->pht, pdither);
}

int pcl_palette_set_gamma(pcl_state_t* pcs, float gamma)
{
    const int code = palette_with_ht(pcs);
    return code < 0 ? code : pcl_ht_set_gamma(&pcs->ppalet->pht, gamma);
}

int pcl_palette_set_render_method(pcl_state_t* pcs, int method)
{
    int code = palette_with_ht(pcs);
    if (code >= 0)
        code = pcl_ht_set_render_method(pcs, &pcs->ppalet->pht, method);
    // Recorded after the halftone has taken the method, so a failure leaves last_render_method at
    // the earlier value.
    if (code >= 0)
        pcs->last_render_method = method;
    return code;
}

// The table's colour space decides where it goes: those up to pcl_cspace_CMY in enum order go to
// the halftone, the others to the indexed colour space. A null table is passed to both.
int pcl_palette_set_lookup_tbl(pcl_state_t* pcs, pcl_lookup_tbl_t* ptbl)
{
    int code = palette_with_ht(pcs);
    if (code < 0)
        return code;
    pcl_palette_t* p = pcs->ppalet;
    if (!p->pindexed && (code = pcl_cs_indexed_build_default_cspace(pcs, &p->pindexed, pcs->memory)) < 0)
        return code;
    if (ptbl && pcl_lookup_tbl_get_cspace(ptbl) <= pcl_cspace_CMY)
        return pcl_ht_set_lookup_tbl(&p->pht, ptbl);
    if (ptbl)
        return pcl_cs_indexed_update_lookup_tbl(&p->pindexed, ptbl);
    if ((code = pcl_ht_set_lookup_tbl(&p->pht, nullptr)) != 0)
        return code;
    return pcl_cs_indexed_update_lookup_tbl(&p->pindexed, nullptr);
}

// ---- Foreground -----------------------------------------------------------------------------

namespace {

// The foreground has references of its own to these parts, so it can outlive the palette it was
// made from.
void free_frgrnd(kq_memory_t* memory, void* object, const char* cname)
{
    auto* p = static_cast<pcl_frgrnd_t*>(object);
    rc_decrement(p->pbase, "pcl_cs_base_release");
    rc_decrement(p->pht, "pcl_ht_release");
    rc_decrement(p->pcrd, "pcl_crd_release");
    kq_free_object(memory, p, cname);
}

// An index brought into 0 ... n-1.  HP-GL/2 palettes wrap pens of n or more
// onto 1 ... n-1; everything else (negative HP-GL/2 pens too) wraps modulo n.
int wrap_index(int indx, int n, bool gl2)
{
    // Also keeps the divisors below from being 0: n - 1 for one entry, n for none.
    if (n <= 1)
        return 0;
    // With n = 8, pen 8 gives 7 % 7 + 1 = 1, pen 14 gives 13 % 7 + 1 = 7 and pen 15 gives 1 again,
    // so wrapping from above does not reach pen 0.
    if (gl2 && indx >= n)
        return static_cast<int>((static_cast<long long>(indx) - 1) % (n - 1)) + 1;
    // The remainder takes the sign of the index, so a negative one is moved up by n: with n = 8,
    // -1 becomes 7, -8 becomes 0, and 9 gives 1 directly.
    const int r = indx % n;
    return r < 0 ? r + n : r;
}

}  // namespace

// The colour bytes are copied, so a later change to the palette entry, or selecting another
// palette, does not alter the foreground until one is set again.
int pcl_frgrnd_set_foreground(pcl_state_t* pcs, int indx)
{
    int code = pcl_palette_check_complete(pcs);
    if (code < 0)
        return code;
    pcl_palette_t* ppalet = pcs->ppalet;
    const pcl_cs_indexed_t* pindexed = ppalet->pindexed;
    const int n = pindexed->num_entries;
    // Entry 1 of a fixed two-entry palette is the default foreground, built on the first request
    // and then reused with its id. The index is tested before wrapping: 3 also ends up at entry 1
    // outside HP-GL/2 but gets a new object.
    const bool is_default = pindexed->fixed && n == 2 && indx == 1;
    if (is_default && pcs->pdflt_frgrnd) {
        pcl_obj_copy_from(pcs->pfrgrnd, pcs->pdflt_frgrnd, "pcl_frgrnd_copy_from");
        return 0;
    }
    pcl_obj_release(pcs->pfrgrnd, "build pcl foreground");
    auto* p = kq_alloc_struct_object<pcl_frgrnd_t>(pcs->memory, &st_frgrnd_t, "allocate pcl foreground object");
    if (!p)
        return kq_error_vmerror;
    rc_init_free(p, pcs->memory, 1, free_frgrnd);
    p->id = pcl_next_id(pcs);
    const int i = wrap_index(indx, n, pindexed->is_GL != 0);
    // CMY as asked: configured so, or turned colorimetric under "useciecolor".
    p->is_cmy = pindexed->cid.cspace == pcl_cspace_CMY || pindexed->original_cspace == pcl_cspace_CMY;
    // An entry takes three bytes, so entry 2 starts at byte 6.
    std::memcpy(p->color, pindexed->palette + 3 * i, 3);
    pcl_obj_copy_from(p->pbase, pindexed->pbase, "pcl_cs_base_copy_from");
    pcl_obj_copy_from(p->pht, ppalet->pht, "pcl_ht_copy_from");
    pcl_obj_copy_from(p->pcrd, ppalet->pcrd, "pcl_crd_copy_from");
    pcs->pfrgrnd = p;
    // The default slot gets a reference of its own, so the object stays for the next request when
    // pfrgrnd is replaced.
    if (is_default)
        pcl_obj_copy_from(pcs->pdflt_frgrnd, p, "pcl_frgrnd_copy_from");
    return 0;
}

int pcl_frgrnd_set_default_foreground(pcl_state_t* pcs) { return pcl_frgrnd_set_foreground(pcs, 1); }

// White painted transparently leaves the page as it was, whether the pattern or the foreground is
// the white one. Opaque white covers what lies below, hence the early false. A state without a
// foreground counts as visible.
bool is_invisible_pattern(const pcl_state_t* pcs)
{
    if (!pcs->pattern_transparent)
        return false;
    if (pcs->pattern_type == pcl_pattern_solid_white)
        return true;
    const pcl_frgrnd_t* pfrgrnd = pcs->pfrgrnd;
    return pfrgrnd && pfrgrnd->color[0] == 255 && pfrgrnd->color[1] == 255 && pfrgrnd->color[2] == 255;
}

// ---- Monochrome print mode ---------------------------------------------------------------------

namespace {

// The devices whose colour mapping a monochrome PCL state replaced, with
// their own get_color_mapping_procs procedure.  Each state records the one
// device it patched and restores it itself.
struct mono_patch_t {
    // Null marks a free slot.
    const kx_device* dev;
    dev_proc_get_color_mapping_procs saved;
};
// The table serves all PCL states together. Once it is full, pcl_update_mono finds no slot and a
// further device keeps its colour mapping.
constexpr int max_mono_patches = 16;
mono_patch_t mono_patches[max_mono_patches];

// Goes through the saved procedure because dev->procs now returns pcl_mono_procs, and the mapping
// functions would call themselves without end. For a device not in the table the result is null
// and the callers leave out unwritten.
const kx_cm_color_map_procs* device_cm_procs(const kx_device* dev)
{
    for (const mono_patch_t& m : mono_patches)
        if (m.dev == dev)
            return m.saved(dev);
    return nullptr;
}

void pcl_gray_cs_to_cm(kx_device* dev, frac gray, frac out[])
{
    if (const kx_cm_color_map_procs* procs = device_cm_procs(dev))
        procs->map_gray(dev, gray, out);
}

void pcl_rgb_cs_to_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[])
{
    // The gray is passed as all three components, so the device's own RGB mapping still does the
    // work, but on a neutral colour.
    const frac gray = color_rgb_to_gray(r, g, b, pis);
    if (const kx_cm_color_map_procs* procs = device_cm_procs(dev))
        procs->map_rgb(dev, pis, gray, gray, gray, out);
}

// A CMYK request becomes one gray, handed to the device as black only.
void pcl_cmyk_cs_to_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[])
{
    // Black is the complement of gray: a gray of frac_1 (white) gives 0, a gray of 0 gives frac_1.
    const frac gray = color_cmyk_to_gray(c, m, y, k, nullptr);
    if (const kx_cm_color_map_procs* procs = device_cm_procs(dev))
        procs->map_cmyk(dev, 0, 0, 0, static_cast<frac>(frac_1 - gray), out);
}

const kx_cm_color_map_procs pcl_mono_procs = {pcl_gray_cs_to_cm, pcl_rgb_cs_to_cm, pcl_cmyk_cs_to_cm};

// Its address also marks a device as patched, which pcl_update_mono tests for.
const kx_cm_color_map_procs* pcl_mono_color_mapping_procs(const kx_device*) { return &pcl_mono_procs; }

// mono_dev must not be null here, since null would match a free slot; both callers test it first.
// Clearing the entry frees the slot for another device.
void unpatch_mono(pcl_state_t* pcs)
{
    kx_device* dev = pcs->mono_dev;
    pcs->mono_dev = nullptr;
    for (mono_patch_t& m : mono_patches) {
        if (m.dev == dev) {
            dev->procs.get_color_mapping_procs = m.saved;
            m = mono_patch_t{};
            return;
        }
    }
}

}  // namespace

void pcl_update_mono(pcl_state_t* pcs)
{
    kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
    // A device that another state has patched is left alone: the procedure saved for it would be
    // the monochrome one, not the device's own. As mono_dev then stays null, this state will not
    // undo the other's patch either. With mono_dev set, repeated calls do not patch twice.
    if (pcs->monochrome_mode && !pcs->mono_dev && dev && dev->procs.get_color_mapping_procs &&
        dev->procs.get_color_mapping_procs != pcl_mono_color_mapping_procs) {
        for (mono_patch_t& m : mono_patches) {
            if (!m.dev) {
                m = mono_patch_t{dev, dev->procs.get_color_mapping_procs};
                dev->procs.get_color_mapping_procs = pcl_mono_color_mapping_procs;
                pcs->mono_dev = dev;
                break;
            }
        }
    } else if (!pcs->monochrome_mode && pcs->mono_dev) {
        // Restores the device that was patched, which need not be the current one.
        unpatch_mono(pcs);
    }
    // The current colour may have been mapped by the former procedures, so it is cleared to be
    // worked out again.
    if (pcs->pgs && pcs->pgs->color[0].device_color)
        color_set_null(pcs->pgs->color[0].device_color);
}

// ---- Commands ---------------------------------------------------------------------------------

namespace {

// The palette commands do nothing in the pcl5e personality or in raster graphics mode; they still
// return 0, so the job goes on.
bool is_ignored(const pcl_state_t* pcs)
{
    return pcs->personality == pcl5e || pcs->raster_state.graphics_mode;
}

int palette_id(pcl_args_t* args) { return pl_dict_id16(int_value(args)); }

void clear_palette_stack(pcl_state_t* pcs)
{
    while (pcl_pstack_entry_t* e = pcs->palette_stack) {
        pcs->palette_stack = e->pnext;
        rc_decrement(e->ppalet, "pcl_frgrnd_release");
        kq_free_object(pcs->memory, e, "clear palette stack");
    }
}

// Every stored palette but the selected one goes; the selected one becomes
// the default palette.
int clear_palette_store(pcl_state_t* pcs)
{
    std::uint8_t sel[2];
    id_key(pcs->sel_palette_id, sel);
    pl_dict_enum_t e;
    pl_dict_enum_begin(&pcs->palette_store, &e);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    // Entries are removed while the enumeration runs, so this relies on it continuing past a
    // removed entry.
    while (pl_dict_enum_next(&e, &key, &size, &value)) {
        // Removing the selected palette here could leave pcs->ppalet dangling; the build below
        // replaces it under the same id instead.
        if (size == 2 && key[0] == sel[0] && key[1] == sel[1])
            continue;
        // Copied so that the removal does not read the key out of the entry it is deleting.
        const std::uint8_t k[2] = {key[0], key[1]};
        pl_dict_undef(&pcs->palette_store, k, 2);
    }
    if (pcs->ppalet && pcs->ppalet == pcs->pdflt_palette)
        return 0;
    return pcl_palette_build_default(pcs);
}

}  // namespace

// An id that is not in the store leaves the selection as it was. The foreground is not rebuilt, so
// it keeps its colour from the earlier palette.
int set_sel_palette_id(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    const int id = palette_id(args);
    if (pcl_palette_t* p = pcl_palette_store_get(pcs, id)) {
        pcs->ppalet = p;
        pcs->sel_palette_id = id;
    }
    return 0;
}

// The id need not be in the store yet: control code 6 can create a palette under it.
int set_ctrl_palette_id(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!is_ignored(pcs))
        pcs->ctrl_palette_id = palette_id(args);
    return 0;
}

int palette_control(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    switch (int_value(args)) {
    case 0:
        return clear_palette_store(pcs);
    case 1:
        clear_palette_stack(pcs);
        return 0;
    case 2:
        // Deleting the selected palette would leave none current, so the default takes its place
        // under that id.
        if (pcs->ctrl_palette_id == pcs->sel_palette_id)
            return pcs->ppalet == pcs->pdflt_palette ? 0 : pcl_palette_build_default(pcs);
        pcl_palette_store_remove(pcs, pcs->ctrl_palette_id);
        return 0;
    // The copy is made by sharing. With 0 selected and 5 as the control id, both name one object
    // until the next change, when pcl_palette_unshare gives 0 a new palette and 5 keeps the old
    // contents.
    case 6:
        if (pcs->ctrl_palette_id == pcs->sel_palette_id)
            return 0;
        if (!pcs->ppalet) {
            const int code = pcl_palette_build_default(pcs);
            if (code < 0)
                return code;
        }
        rc_increment(pcs->ppalet);
        if (pcl_palette_store_put(pcs, pcs->ctrl_palette_id, pcs->ppalet) < 0) {
            rc_decrement(pcs->ppalet, "palette control");
            return kq_error_vmerror;
        }
        return 0;
    default:
        return 0;
    }
}

int push_pop_palette(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    const int v = int_value(args);
    if (v == 0) {
        if (!pcs->ppalet) {
            const int code = pcl_palette_build_default(pcs);
            if (code < 0)
                return code;
        }
        auto* e = kq_alloc_struct_object<pcl_pstack_entry_t>(pcs->memory, &st_pstack_entry_t, "push pcl palette");
        if (!e)
            return kq_error_vmerror;
        e->ppalet = pcs->ppalet;
        // The extra reference makes the next change to the current palette work on a copy, so the
        // entry keeps the contents as they were at the push.
        rc_increment(e->ppalet);
        e->pnext = pcs->palette_stack;
        pcs->palette_stack = e;
        return 0;
    }
    // The palette goes under the id selected now, not the one at the push: pushed from 3 and
    // popped with 5 selected, it replaces number 5. Popping an empty stack does nothing.
    if (v == 1 && pcs->palette_stack) {
        pcl_pstack_entry_t* e = pcs->palette_stack;
        // The entry's reference passes to the store.
        if (pcl_palette_store_put(pcs, pcs->sel_palette_id, e->ppalet) < 0)
            return kq_error_vmerror;
        // Reached after the put has succeeded; a failed put leaves the entry on the stack with its
        // reference.
        pcs->ppalet = e->ppalet;
        pcs->palette_stack = e->pnext;
        kq_free_object(pcs->memory, e, "pop pcl palette");
    }
    return 0;
}

int set_print_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    // Once the page has marks the mode stays, so that colour and gray mapping do not mix on one
    // page.
    if (is_ignored(pcs) || pcs->have_page || (v != 0 && v != 1))
        return 0;
    pcs->monochrome_mode = v == 1;
    pcl_update_mono(pcs);
    return 0;
}

int set_render_algorithm(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    return pcl_palette_set_render_method(pcs, int_value(args));
}

int set_foreground(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    return pcl_frgrnd_set_foreground(pcs, int_value(args));
}

// ---- Resets and macro copies ----------------------------------------------------------------------

void palette_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer | pcl_reset_overlay | pcl_reset_permanent)))
        return;
    // An overlay reset takes neither branch: the stack and the palettes under other ids stay, and
    // the default palette goes under id 0.
    if (type & pcl_reset_initial) {
        // This branch overwrites the store and the pointers without releasing anything, so it is
        // for a state that holds no palettes yet.
        pl_dict_init(&pcs->palette_store, pcs->memory, dict_free_palette);
        pcs->ppalet = nullptr;
        pcs->pfrgrnd = nullptr;
        pcl_ht_init_render_methods(pcs, pcs->memory);
    } else if (type & (pcl_reset_cold | pcl_reset_printer | pcl_reset_permanent)) {
        // Cleared before the call, because pcl_update_mono takes the patch off when it finds the
        // mode off and mono_dev set.
        pcs->monochrome_mode = false;
        pcl_update_mono(pcs);
        clear_palette_stack(pcs);
        if (!(type & pcl_reset_permanent))
            clear_palette_store(pcs);
    }
    if (type & pcl_reset_permanent) {
        // The store's references go here; ppalet has none of its own and is cleared with them. No
        // default palette is built after a permanent reset.
        pl_dict_release(&pcs->palette_store);
        pcs->ppalet = nullptr;
        pcs->sel_palette_id = pcs->ctrl_palette_id = 0;
        return;
    }
    // The ids come first, since the default palette is stored under the selected id, and the
    // foreground last, since it is made from the current palette.
    pcs->sel_palette_id = pcs->ctrl_palette_id = 0;
    pcl_palette_build_default(pcs);
    pcl_frgrnd_set_default_foreground(pcs);
}

int palette_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    if (type & (pcl_copy_before_call | pcl_copy_before_overlay)) {
        // With this reference besides the store's, a palette command in the macro meets a count of
        // at least 2 and changes a copy, so the saved palette is intact on return.
        rc_increment(psaved->ppalet);
        rc_increment(psaved->pfrgrnd);
        // The overlay's reset puts its default palette under id 0: the
        // job's palette 0 is held to go back there afterwards.
        if (type & pcl_copy_before_overlay) {
            psaved->overlay_palette0 = pcl_palette_store_get(psaved, 0);
            rc_increment(psaved->overlay_palette0);
        }
    } else if (type & (pcl_copy_after_call | pcl_copy_after_overlay)) {
        // The store and stack live on: the saved state takes the live ones,
        // and its palette goes back into the store under its id (the saved
        // reference passes to the store).
        psaved->palette_store = pcs->palette_store;
        psaved->palette_stack = pcs->palette_stack;
        // The device's gray mapping is shared: it follows the running
        // state, then the print mode put back.
        psaved->mono_dev = pcs->mono_dev;
        pcl_update_mono(psaved);
        // Palette 0 still the default the overlay's reset put there (the
        // overlay did not change it) is the job's again; the held
        // reference passes to the store or goes.
        if (pcl_palette_t* p0 = psaved->overlay_palette0) {
            psaved->overlay_palette0 = nullptr;
            if (pcl_palette_store_get(psaved, 0) != pcs->pdflt_palette || store_put(&psaved->palette_store, 0, p0) < 0)
                rc_decrement(p0, "pcl_palette_release");
        }
        // The macro's foreground is given up; the one counted before the call carries on in the
        // saved state.
        rc_decrement(pcs->pfrgrnd, "pcl_frgrnd_release");
        if (psaved->ppalet) {
            // If palette 0 was selected before an overlay, this put settles id 0: the saved
            // palette returns there even when the overlay changed it. When the store already has
            // that palette under the id, store_put just drops the surplus reference.
            if (store_put(&psaved->palette_store, psaved->sel_palette_id, psaved->ppalet) < 0) {
                rc_decrement(psaved->ppalet, "pcl_palette_release");
                psaved->ppalet = nullptr;
                return kq_error_vmerror;
            }
        }
    }
    return 0;
}

// After a printer, cold or overlay reset the foreground is set again by palette_do_reset, and
// pdflt_frgrnd is kept for reuse; both go at a permanent reset.
void frgrnd_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & pcl_reset_permanent))
        return;
    pcl_obj_release(pcs->pfrgrnd, "foreground reset pfrgrnd");
    pcl_obj_release(pcs->pdflt_frgrnd, "foreground reset pdflt_frgrnd");
    pcl_obj_release(pcs->pwhite_cs, "foreground reset p_white_cs");
}

// The device gets its own colour mapping back first. Parts released here stay alive for as long as
// a palette still in the store refers to them.
void pcl_free_default_objects(kq_memory_t*, pcl_state_t* pcs)
{
    if (pcs->mono_dev)
        unpatch_mono(pcs);
    clear_palette_stack(pcs);
    pcl_obj_release(pcs->pfrgrnd, "foreground reset pfrgrnd");
    pcl_obj_release(pcs->pdflt_frgrnd, "foreground reset pdflt_frgrnd");
    pcl_ht_free_render_methods(pcs);
    pcl_obj_release(pcs->pdflt_cs_indexed, "free_default_palette(pdflt_cs_indexed)");
    // This gives up the default's own reference; if it is also stored, the palette goes when the
    // store is released below.
    if (pcl_palette_t* p = pcs->pdflt_palette) {
        pcs->pdflt_palette = nullptr;
        rc_decrement(p, "free_default_palette ppalette free");
    }
    pcl_obj_release(pcs->pdflt_ht, "free_default_palette pdflt_ht release");
    pcl_obj_release(pcs->pcl_default_crd, "free_default_palette pcl_default_crd free");
    pcl_obj_release(pcs->pwhite_cs, "foreground reset p_white_cs");
    if (pcs->palette_store.memory)
        pl_dict_release(&pcs->palette_store);
    pcs->ppalet = nullptr;
}

}  // namespace corvane
