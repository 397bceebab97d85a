// PCL palettes: the store keyed by 2-byte ids, the current and default
// palettes, and the entry points that change the current palette (each
// unshares it first and gives it a new id).
#include "pcl/pcl_palette.h"

#include <cstring>

#include "base/core/errors.h"
#include "pcl/pcl_color.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_state.h"

namespace corvane {

const kq_struct_type_t st_palette_t = kq_make_struct_type<pcl_palette_t>("pcl palette object");

namespace {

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
    rc_decrement(static_cast<pcl_palette_t*>(value), cname);
}

void id_key(int id, std::uint8_t key[2])
{
    key[0] = static_cast<std::uint8_t>((id >> 8) & 0xff);
    key[1] = static_cast<std::uint8_t>(id & 0xff);
}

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

// Stores the palette under the id (the store takes over one reference).
int pcl_palette_store_put(pcl_state_t* pcs, int id, pcl_palette_t* ppalet)
{
    std::uint8_t key[2];
    id_key(id, key);
    return pl_dict_put(&pcs->palette_store, key, 2, ppalet) < 0 ? kq_error_vmerror : 0;
}

pcl_palette_t* pcl_palette_store_get(pcl_state_t* pcs, int id)
{
    std::uint8_t key[2];
    id_key(id, key);
    void* value = nullptr;
    return pl_dict_lookup(&pcs->palette_store, key, 2, &value, false, nullptr) ? static_cast<pcl_palette_t*>(value)
                                                                               : nullptr;
}

void pcl_palette_store_remove(pcl_state_t* pcs, int id)
{
    std::uint8_t key[2];
    id_key(id, key);
    pl_dict_undef(&pcs->palette_store, key, 2);
}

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
    if (pold && pold->rc.ref_count <= 1) {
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

int pcl_palette_NP(pcl_state_t* pcs, int num)
{
    int code = pcl_palette_check_complete(pcs);
    if (code >= 0)
        code = pcl_palette_unshare(pcs, false);
    if (code < 0)
        return code;
    return pcl_cs_indexed_set_num_entries(&pcs->ppalet->pindexed, num, true);
}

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
    if (pen >= 0 && pen < pindexed->num_entries && pindexed->pen_widths[pen] == static_cast<float>(width))
        return 0;
    // Widths do not change colours: cached renderings keep the id.
    if ((code = pcl_palette_unshare(pcs, true)) < 0)
        return code;
    return pcl_cs_indexed_set_pen_width(&pcs->ppalet->pindexed, pen, width);
}

void pcl_free_default_objects(kq_memory_t*, pcl_state_t* pcs)
{
    pcl_obj_release(pcs->pdflt_cs_indexed, "free_default_palette(pdflt_cs_indexed)");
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

void palette_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer | pcl_reset_overlay | pcl_reset_permanent)))
        return;
    if (type & pcl_reset_initial) {
        pl_dict_init(&pcs->palette_store, pcs->memory, dict_free_palette);
        pcs->ppalet = nullptr;
        pcs->pfrgrnd = nullptr;
    } else if (type & (pcl_reset_cold | pcl_reset_printer | pcl_reset_permanent)) {
        // Every palette but the selected one goes; the selected one becomes the default.
        pl_dict_release(&pcs->palette_store);
        pcs->ppalet = nullptr;
    }
    if (type & pcl_reset_permanent) {
        pl_dict_release(&pcs->palette_store);
        pcs->ppalet = nullptr;
        pcs->sel_palette_id = pcs->ctrl_palette_id = 0;
        return;
    }
    pcs->sel_palette_id = pcs->ctrl_palette_id = 0;
    pcl_palette_build_default(pcs);
}

int palette_do_copy(pcl_state_t*, const pcl_state_t*, int) { return 0; }

}  // namespace corvane
