// The download budget: reservations against a running upper bound, and the
// count of what the dictionaries really hold.
#include "pcl/pcl_budget.h"

#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_symset.h"
#include "pl/pl_font.h"

namespace corvane {

namespace {

// Calls f(value) once per value of the dictionary itself (synonyms share
// their owner's value and are skipped).
template <typename F>
void each_value(const pl_dict_t& dict, F f)
{
    if (!dict.memory)
        return;
    for (const pl_dict_entry_t* e = dict.entries; e; e = e->next)
        if (!e->link)
            f(e->value);
}

std::uint64_t font_bytes(const pl_font_t* font)
{
    if (font->data_are_permanent)
        return 0;
    // Counted as a download reserves it: the header and the font record,
    // and each character's bytes with two slots of the character table.
    std::uint64_t n = std::uint64_t{font->header_size} + sizeof(pl_font_t);
    if (const pl_font_glyph_t* t = font->glyphs.table)
        for (std::uint32_t i = 0; i < font->glyphs.size; ++i)
            n += t[i].data ? t[i].data_size + 2 * sizeof(pl_font_glyph_t) : 0;
    return n;
}

std::uint64_t pattern_bytes(const pcl_pattern_t* p)
{
    std::uint64_t n = sizeof(pcl_pattern_t) + sizeof(pcl_pattern_data_t);
    if (p->ppat_data && p->ppat_data->storage != 4)
        n += std::uint64_t{p->ppat_data->raster} * static_cast<std::uint32_t>(p->ppat_data->stored_height);
    for (const pcl_ccolor_t* cc : {p->pcol_ccolor, p->pmask_ccolor})
        if (cc && cc->premap)
            n += cc->premap_size;
    return n;
}

}  // namespace

std::uint64_t pcl_download_bytes_held(const pcl_state_t* pcs)
{
    std::uint64_t n = 0;
    each_value(pcs->soft_fonts, [&](void* v) { n += font_bytes(static_cast<const pl_font_t*>(v)); });
    each_value(pcs->macro_dict, [&](void* v) { n += kq_object_size(pcs->memory, v); });
    if (pcs->macro_definition)
        n += kq_object_size(pcs->memory, pcs->macro_definition);
    each_value(pcs->soft_symbol_sets, [&](void* v) {
        for (const pl_symbol_map_t* m : static_cast<const pcl_symbol_set_entry_t*>(v)->maps)
            n += m ? sizeof(pl_symbol_map_t) + sizeof(pcl_symbol_set_entry_t) : 0;
    });
    for (const pl_dict_t* d : {&pcs->pcl_pattern_dict, &pcs->gl_patterns})
        each_value(*d, [&](void* v) { n += pattern_bytes(static_cast<const pcl_pattern_t*>(v)); });
    return n;
}

int pcl_download_reserve(pcl_state_t* pcs, std::uint64_t bytes)
{
    const std::uint64_t limit = pcs->download_budget;
    if (bytes <= limit && pcs->download_reserved <= limit - bytes) {
        pcs->download_reserved += bytes;
        pcs->download_refused = false;
        return 0;
    }
    pcs->download_reserved = pcl_download_bytes_held(pcs);
    if (bytes <= limit && pcs->download_reserved <= limit - bytes) {
        pcs->download_reserved += bytes;
        pcs->download_refused = false;
        return 0;
    }
    // One message for a run of refusals.
    if (pcs->download_refused)
        return kq_error_vmerror;
    pcs->download_refused = true;
    errprintf(pcs->memory, "download of %llu bytes refused: %llu of the %llu-byte download budget in use\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(pcs->download_reserved),
              static_cast<unsigned long long>(limit));
    return kq_error_vmerror;
}

void pcl_set_download_budget(pcl_state_t* pcs, std::uint64_t bytes) { pcs->download_budget = bytes; }

}  // namespace corvane
