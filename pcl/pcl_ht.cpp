// PCL halftone objects and the state's default halftone.
#include "pcl/pcl_ht.h"

#include <cstring>

#include "base/core/errors.h"
#include "pcl/pcl_color.h"
#include "pcl/pcl_state.h"

namespace corvane {

const kq_struct_type_t st_ht_t = kq_make_struct_type<pcl_ht_t>("pcl halftone object");
const kq_struct_type_t st_udither_t = kq_make_struct_type<pcl_udither_t>("pcl user defined dither matrix");
const kq_struct_type_t st_lookup_tbl_t = kq_make_struct_type<pcl_lookup_tbl_t>("pcl color lookup table");

namespace {

// Frees what a halftone built for the library (threshold storage).
void free_kq_hts(pcl_ht_t* pht)
{
    kq_memory_t* memory = pht->rc.memory;
    for (pcl_ht_thresh_t& t : pht->thresholds) {
        if (t.data)
            kq_free_object(memory, t.data, "free_kq_hts");
        t = pcl_ht_thresh_t{};
    }
    pht->pfg_ht = pht->pim_ht = nullptr;
}

void free_pcl_ht(kq_memory_t* memory, void* object, const char* cname)
{
    auto* pht = static_cast<pcl_ht_t*>(object);
    // The lookup table is held once per component.
    for (pcl_ht_component_t& c : pht->comps)
        rc_decrement(c.plktbl, "pcl_lookup_tbl_release");
    rc_decrement(pht->pdither, "pcl_udither_release");
    free_kq_hts(pht);
    kq_free_object(memory, pht, cname);
}

int alloc_pcl_ht(pcl_ht_t** ppht, kq_memory_t* memory)
{
    auto* pht = kq_alloc_struct_object<pcl_ht_t>(memory, &st_ht_t, "allocate pcl halftone object");
    if (!pht)
        return kq_error_vmerror;
    rc_init_free(pht, memory, 1, free_pcl_ht);
    for (int i = 0; i < 3; ++i)
        pht->comps[i] = pcl_ht_component_t{i, 1.0f, nullptr};
    pht->render_method = pht->orig_render_method = 3;
    *ppht = pht;
    return 0;
}

}  // namespace

int pcl_ht_build_default_ht(pcl_state_t* pcs, pcl_ht_t** ppht, kq_memory_t* memory)
{
    if (!pcs->pdflt_ht) {
        const int code = alloc_pcl_ht(&pcs->pdflt_ht, memory);
        if (code < 0)
            return code;
    }
    pcl_obj_copy_from(*ppht, pcs->pdflt_ht, "pcl_ht_copy_from");
    return 0;
}

int pcl_ht_unshare(pcl_ht_t** ppht)
{
    pcl_ht_t* pold = *ppht;
    if (pold->rc.ref_count <= 1) {
        free_kq_hts(pold);
        return 0;
    }
    pcl_ht_t* pnew = nullptr;
    const int code = alloc_pcl_ht(&pnew, pold->rc.memory);
    if (code < 0)
        return code;
    for (int i = 0; i < 3; ++i) {
        pnew->comps[i] = pold->comps[i];
        rc_increment(pnew->comps[i].plktbl);
    }
    pnew->pdither = pold->pdither;
    rc_increment(pnew->pdither);
    pnew->render_method = pold->render_method;
    pnew->orig_render_method = pold->orig_render_method;
    pnew->is_gray_render_method = pold->is_gray_render_method;
    rc_decrement(pold, "unshare pcl halftone object");
    *ppht = pnew;
    return 0;
}

int pcl_ht_set_lookup_tbl(pcl_ht_t** ppht, pcl_lookup_tbl_t* plktbl)
{
    if (plktbl) {
        if (pcl_lookup_tbl_get_cspace(plktbl) > 1)
            return 0;
    } else if (!(*ppht)->comps[0].plktbl) {
        return 0;
    }
    const int code = pcl_ht_unshare(ppht);
    if (code < 0)
        return code;
    for (pcl_ht_component_t& c : (*ppht)->comps)
        pcl_obj_copy_from(c.plktbl, plktbl, "pcl_lookup_tbl_copy_from");
    return 0;
}

int pcl_ht_update_cspace(pcl_state_t*, pcl_ht_t** ppht, int old_type, int new_type)
{
    pcl_ht_t* pht = *ppht;
    // Only built halftones that depend on the kind of colour space are dropped.
    if (!pht->pfg_ht && !pht->pim_ht)
        return 0;
    if ((old_type <= 1) == (new_type <= 1))
        return 0;
    return pcl_ht_unshare(ppht);
}

}  // namespace corvane
