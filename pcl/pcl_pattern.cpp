// PCL patterns: built-in and downloaded patterns, their dictionaries, the
// pattern commands, and the pattern sources behind the drawing colour.
#include "pcl/pcl_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/color/indexed_cspace.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/pattern/pattern.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_cmap.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/pcl_xfm.h"

namespace corvane {

namespace {

// A downloaded pattern larger than this many bytes of pixels is ignored.
constexpr std::uint64_t max_pattern_bytes = std::uint64_t{1} << 24;

const kq_struct_type_t st_pattern_t = kq_make_struct_type<pcl_pattern_t>("pcl pattern");
const kq_struct_type_t st_pattern_data_t = kq_make_struct_type<pcl_pattern_data_t>("pcl pattern data");
const kq_struct_type_t st_ccolor_t = kq_make_struct_type<pcl_ccolor_t>("pcl client color");

// The built-in shades (0-6) and cross-hatches (7-12), 16 × 16, top row first.
constexpr std::uint16_t bi_rows[13][16] = {
    {0x8080, 0, 0, 0, 0, 0, 0, 0, 0x0808, 0, 0, 0, 0, 0, 0, 0},
    {0x8080, 0, 0, 0, 0x0808, 0, 0, 0, 0x8080, 0, 0, 0, 0x0808, 0, 0, 0},
    {0xc0c0, 0xc0c0, 0, 0, 0x0c0c, 0x0c0c, 0, 0, 0xc0c0, 0xc0c0, 0, 0, 0x0c0c, 0x0c0c, 0, 0},
    {0xc1c1, 0xc1c1, 0x8080, 0x0808, 0x1c1c, 0x1c1c, 0x0808, 0x8080,
     0xc1c1, 0xc1c1, 0x8080, 0x0808, 0x1c1c, 0x1c1c, 0x0808, 0x8080},
    {0xc1c1, 0xebeb, 0xc1c1, 0x8888, 0x1c1c, 0xbebe, 0x1c1c, 0x8888,
     0xc1c1, 0xebeb, 0xc1c1, 0x8888, 0x1c1c, 0xbebe, 0x1c1c, 0x8888},
    {0xe3e3, 0xe3e3, 0xe3e3, 0xdddd, 0x3e3e, 0x3e3e, 0x3e3e, 0xdddd,
     0xe3e3, 0xe3e3, 0xe3e3, 0xdddd, 0x3e3e, 0x3e3e, 0x3e3e, 0xdddd},
    {0xf7f7, 0xe3e3, 0xf7f7, 0xffff, 0x7f7f, 0x3e3e, 0x7f7f, 0xffff,
     0xf7f7, 0xe3e3, 0xf7f7, 0xffff, 0x7f7f, 0x3e3e, 0x7f7f, 0xffff},
    {0, 0, 0, 0, 0, 0, 0, 0xffff, 0xffff, 0, 0, 0, 0, 0, 0, 0},
    {0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
     0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180},
    {0x8003, 0x0007, 0x000e, 0x001c, 0x0038, 0x0070, 0x00e0, 0x01c0,
     0x0380, 0x0700, 0x0e00, 0x1c00, 0x3800, 0x7000, 0xe000, 0xc001},
    {0xc001, 0xe000, 0x7000, 0x3800, 0x1c00, 0x0e00, 0x0700, 0x0380,
     0x01c0, 0x00e0, 0x0070, 0x0038, 0x001c, 0x000e, 0x0007, 0x8003},
    {0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0xffff,
     0xffff, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180},
    {0xc003, 0xe007, 0x700e, 0x381c, 0x1c38, 0x0e70, 0x07e0, 0x03c0,
     0x03c0, 0x07e0, 0x0e70, 0x1c38, 0x381c, 0x700e, 0xe007, 0xc003},
};

using bi_bytes_t = std::array<std::array<std::uint8_t, 32>, 13>;
constexpr bi_bytes_t make_bi_bytes()
{
    bi_bytes_t b{};
    for (int p = 0; p < 13; ++p)
        for (int r = 0; r < 16; ++r) {
            b[p][2 * r] = static_cast<std::uint8_t>(bi_rows[p][r] >> 8);
            b[p][2 * r + 1] = static_cast<std::uint8_t>(bi_rows[p][r] & 0xff);
        }
    return b;
}
const bi_bytes_t bi_data_array = make_bi_bytes();
const std::uint8_t solid_pattern_data[1] = {0xff};
const std::uint8_t unsolid_pattern_data[1] = {0x00};

void free_pattern_data(kq_memory_t* mem, void* object, const char* cname)
{
    auto* p = static_cast<pcl_pattern_data_t*>(object);
    if (p->storage != 4 && p->data)
        kq_free_object(mem, p->data, cname);
    kq_free_object(mem, p, cname);
}

void free_ccolor(kq_memory_t* mem, void* object, const char* cname)
{
    auto* p = static_cast<pcl_ccolor_t*>(object);
    kq_pattern_reference(&p->ccolor, -1);
    rc_decrement(p->ppat_data, "pcl_pattern_data_release");
    if (p->premap)
        kq_free_object(mem, p->premap, cname);
    kq_free_object(mem, p, cname);
}

void free_renderings(pcl_pattern_t* pptrn)
{
    rc_decrement(pptrn->pcol_ccolor, "pcl_ccolor_release");
    rc_decrement(pptrn->pmask_ccolor, "pcl_ccolor_release");
    pptrn->pcol_ccolor = pptrn->pmask_ccolor = nullptr;
}

// A pattern over data (copied unless `builtin`), of which only the first
// `stored_height` rows (all when negative) are held.
int build_pattern(pcl_pattern_t** ppptrn, const std::uint8_t* data, std::uint32_t raster, int width,
                  int height, int depth, bool colored, int xres, int yres, bool builtin, kq_memory_t* mem,
                  int stored_height = -1)
{
    *ppptrn = nullptr;
    if (stored_height < 0 || stored_height > height)
        stored_height = height;
    auto* pptrn = kq_alloc_struct_object<pcl_pattern_t>(mem, &st_pattern_t, "create PCL pattern");
    auto* pdata = kq_alloc_struct_object<pcl_pattern_data_t>(mem, &st_pattern_data_t, "allocate PCL pattern data");
    const std::uint64_t size = std::uint64_t{raster} * static_cast<std::uint64_t>(stored_height);
    const std::uint64_t full = std::uint64_t{raster} * static_cast<std::uint64_t>(height);
    std::uint8_t* bytes = nullptr;
    if (pptrn && pdata && !builtin && size > 0 && full <= max_pattern_bytes)
        bytes = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), "PCL pattern pixels"));
    if (!pptrn || !pdata || (!builtin && size > 0 && !bytes) || full == 0 || full > max_pattern_bytes) {
        if (bytes)
            kq_free_object(mem, bytes, "PCL pattern pixels");
        if (pptrn)
            kq_free_object(mem, pptrn, "create PCL pattern");
        if (pdata)
            kq_free_object(mem, pdata, "allocate PCL pattern data");
        return kq_error_vmerror;
    }
    if (builtin)
        pdata->data = const_cast<std::uint8_t*>(data);
    else {
        if (bytes)
            std::memcpy(bytes, data, static_cast<std::size_t>(size));
        pdata->data = bytes;
    }
    pdata->stored_height = stored_height;
    rc_init_free(pdata, mem, 1, free_pattern_data);
    pdata->storage = builtin ? 4 : 1;
    pdata->colored = colored ? 1 : 0;
    pdata->xres = xres;
    pdata->yres = yres;
    pdata->raster = raster;
    pdata->width = width;
    pdata->height = height;
    pdata->depth = depth;
    pptrn->ppat_data = pdata;
    pptrn->ref_pt[0] = pptrn->ref_pt[1] = -1.0;
    *ppptrn = pptrn;
    return 0;
}

void dict_key(int id, std::uint8_t key[2]) { pl_dict_id_key(id, key); }

pcl_pattern_t* dict_get(pl_dict_t* pdict, int id)
{
    std::uint8_t key[2];
    dict_key(id, key);
    void* value = nullptr;
    return pl_dict_lookup(pdict, key, 2, &value, false, nullptr) ? static_cast<pcl_pattern_t*>(value) : nullptr;
}

// Defines (or with none, deletes) the PCL pattern under id, keeping the
// lookup cache right.
int define_pcl_ptrn(pcl_state_t* pcs, int id, pcl_pattern_t* pptrn)
{
    std::uint8_t key[2];
    dict_key(id, key);
    if (pptrn) {
        if (pl_dict_put(&pcs->pcl_pattern_dict, key, 2, pptrn) < 0) {
            pcl_pattern_free_pattern(pcs->memory, pptrn, "define PCL pattern");
            return kq_error_vmerror;
        }
    } else {
        pl_dict_undef(&pcs->pcl_pattern_dict, key, 2);
    }
    if (pcs->last_pcl_uptrn_id == pl_dict_id16(id))
        pcs->plast_pcl_uptrn = pptrn;
    return 0;
}

// Deletes every pattern of both dictionaries (or only the temporary ones),
// freeing the renderings of those kept when asked.
void delete_all_pcl_ptrns(pcl_state_t* pcs, bool renderings, bool tmp_only)
{
    for (pl_dict_t* pdict : {&pcs->pcl_pattern_dict, &pcs->gl_patterns}) {
        std::vector<std::array<std::uint8_t, 2>> doomed;
        pl_dict_enum_t denum;
        pl_dict_enum_begin(pdict, &denum);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&denum, &key, &key_size, &value)) {
            auto* pptrn = static_cast<pcl_pattern_t*>(value);
            if (!tmp_only || pptrn->ppat_data->storage == 1)
                doomed.push_back({key[0], key[1]});
            else if (renderings)
                free_renderings(pptrn);
        }
        for (const auto& k : doomed)
            pl_dict_undef(pdict, k.data(), 2);
    }
    pcs->last_pcl_uptrn_id = pcs->last_gl2_RF_indx = -1;
    pcs->plast_pcl_uptrn = pcs->plast_gl2_uptrn = nullptr;
}

pcl_pattern_t* get_bi_pattern(pcl_state_t* pcs, int indx)
{
    if (!pcs->bi_pattern_array[indx]) {
        int xres, yres;
        pcl_get_pattern_resolution(pcs, &xres, &yres);
        pcl_pattern_t* p = nullptr;
        int code;
        if (indx < 13)
            code = build_pattern(&p, bi_data_array[indx].data(), 2, 16, 16, 1, false, xres, yres, true, pcs->memory);
        else
            code = build_pattern(&p, indx == 13 ? solid_pattern_data : unsolid_pattern_data, 1, 1, 1, 1, false,
                                 xres, yres, true, pcs->memory);
        if (code < 0)
            return nullptr;
        pcs->bi_pattern_array[indx] = p;
    }
    return pcs->bi_pattern_array[indx];
}

void clear_bi_patterns(pcl_state_t* pcs)
{
    for (pcl_pattern_t*& p : pcs->bi_pattern_array) {
        if (p)
            pcl_pattern_free_pattern(pcs->memory, p, "clear PCL built-in patterns");
        p = nullptr;
    }
}

// The pattern device-colour kinds must be linked in with the code that makes
// pattern colours.
[[maybe_unused]] void (*volatile link_pattern_kinds)(kx_device_color*) = kx_set_pattern_procs_standard;

// ---- Drawing colours ---------------------------------------------------------------

// The current palette, completed; none (with the error in *code) when it
// cannot be.
pcl_palette_t* complete_palette(pcl_state_t* pcs, int* code)
{
    *code = pcl_palette_check_complete(pcs);
    if (*code < 0)
        return nullptr;
    pcl_palette_t* ppalet = pcs->ppalet;
    if (!ppalet || !ppalet->pindexed) {
        *code = kq_error_undefined;
        return nullptr;
    }
    return ppalet;
}

int set_ht_from_palette(pcl_state_t* pcs, pcl_palette_t* ppalet, bool for_image = false)
{
    return pcl_ht_set_halftone(pcs, &ppalet->pht, ppalet->pindexed->pbase ? ppalet->pindexed->pbase->type : 0,
                               for_image);
}

int set_ht_from_foreground(pcl_state_t* pcs, bool for_image = false)
{
    const pcl_frgrnd_t* pfrgrnd = pcs->pfrgrnd;
    if (!pfrgrnd)
        return 0;
    pcl_ht_t* pht = pfrgrnd->pht;
    return pcl_ht_set_halftone(pcs, &pht, pfrgrnd->pbase ? pfrgrnd->pbase->type : 0, for_image);
}

// Images are rendered with the palette's halftone and colour rendering; when
// the foreground was taken under others, what images paint in the
// foreground goes through a pattern rendering.
bool palette_rendering_differs(const pcl_state_t* pcs)
{
    const pcl_frgrnd_t* pfrgrnd = pcs->pfrgrnd;
    const pcl_palette_t* ppalet = pcs->ppalet;
    return pfrgrnd && ppalet && (ppalet->pht != pfrgrnd->pht || ppalet->pcrd != pfrgrnd->pcrd);
}

// The palette's colour space was asked for as CMY (configured so, or made
// colorimetric from CMY), as the foreground records it.
bool palette_is_cmy(const pcl_state_t* pcs)
{
    const pcl_palette_t* ppalet = pcs->ppalet;
    const pcl_cs_indexed_t* p = ppalet ? ppalet->pindexed : nullptr;
    return p && (p->cid.cspace == pcl_cspace_CMY || p->original_cspace == pcl_cspace_CMY);
}

int set_frgrnd_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn, bool for_image);

int pattern_set_frgrnd(pcl_state_t* pcs, int, bool for_image)
{
    int code = set_ht_from_foreground(pcs, for_image);
    if (code < 0)
        return code;
    const pcl_frgrnd_t* pfrgrnd = pcs->pfrgrnd;
    if (!pfrgrnd)
        return kq_setgray(pcs->pgs, 0.0);
    if (for_image) {
        // An image is drawn in the palette.
        pcl_palette_t* ppalet = complete_palette(pcs, &code);
        if (!ppalet)
            return code;
        if (palette_rendering_differs(pcs)) {
            pcl_pattern_t* psolid = pcl_pattern_get_solid_pattern(pcs);
            if (!psolid)
                return kq_error_vmerror;
            if ((code = set_frgrnd_pattern(pcs, psolid, true)) < 0)
                return code;
            return set_ht_from_palette(pcs, ppalet, true);
        }
    }
    // An image under a palette whose colour space is of the other kind
    // (CMY or not) than the foreground's paints black.
    static const std::uint8_t black[3] = {0, 0, 0};
    const std::uint8_t* rgb = for_image && (pfrgrnd->is_cmy != 0) != palette_is_cmy(pcs) ? black : pfrgrnd->color;
    return kq_setrgbcolor(pcs->pgs, rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f);
}

int pattern_set_white(pcl_state_t* pcs, int, bool) { return kq_setgray(pcs->pgs, 1.0); }

bool same_placement(const pcl_state_t* pcs, const pcl_pattern_t* pptrn)
{
    return pptrn->ref_pt[0] == pcs->dev_pat_ref_pt[0] && pptrn->ref_pt[1] == pcs->dev_pat_ref_pt[1] &&
           ((pptrn->flags >> 1) & 3) == (pcs->pat_orient & 3);
}

// An image rendering is current when it was made at the state's reference
// point and orientation with the same transparency, colour and palette or
// foreground.
bool image_rendering_is_current(const pcl_state_t* pcs, const pcl_pattern_t* pptrn, const std::uint8_t rgb[3],
                                std::uint64_t cache_id)
{
    return pptrn->pcol_ccolor && same_placement(pcs, pptrn) &&
           (pptrn->flags & 1) == (pcs->pattern_transparent ? 1 : 0) && pptrn->cache_id == cache_id &&
           (!rgb || std::memcmp(pptrn->color, rgb, 3) == 0);
}

std::uint64_t renderings_made = 0;

// Drops the renderings of every user pattern but `keep` (they are made
// again when next used).
void drop_other_renderings(pcl_state_t* pcs, const pcl_pattern_t* keep)
{
    for (pl_dict_t* d : {&pcs->pcl_pattern_dict, &pcs->gl_patterns}) {
        if (!d->memory)
            continue;
        for (pl_dict_entry_t* e = d->entries; e; e = e->next)
            if (e->value != keep)
                free_renderings(static_cast<pcl_pattern_t*>(e->value));
    }
}

// Gives the rendering the pattern's pixels at full height, the rows not
// stored as 0.  The bytes count against the download budget; when they do
// not fit, the other patterns' renderings are dropped first.
int complete_pattern_pixels(pcl_state_t* pcs, const pcl_pattern_t* pptrn, pcl_ccolor_t* pcc)
{
    const pcl_pattern_data_t* pd = pptrn->ppat_data;
    const std::uint64_t full = std::uint64_t{pd->raster} * static_cast<std::uint32_t>(pd->height);
    const std::uint64_t stored = std::uint64_t{pd->raster} * static_cast<std::uint32_t>(pd->stored_height);
    if (pcl_download_reserve(pcs, full) < 0) {
        drop_other_renderings(pcs, pptrn);
        if (pcl_download_reserve(pcs, full) < 0)
            return kq_error_vmerror;
    }
    auto* bytes = static_cast<std::uint8_t*>(
        kq_alloc_bytes(pcs->memory, static_cast<std::uint32_t>(full), "complete PCL pattern"));
    if (!bytes)
        return kq_error_vmerror;
    if (stored)
        std::memcpy(bytes, pd->data, static_cast<std::size_t>(stored));
    std::memset(bytes + stored, 0, static_cast<std::size_t>(full - stored));
    pcc->premap = bytes;
    pcc->premap_size = full;
    return 0;
}

// Makes a rendering current.  A mask is painted through a Pattern space
// over DeviceRGB, which is set first unless it is already in force.
int install_rendering(pcl_state_t* pcs, const pcl_ccolor_t* pcc)
{
    if (pcc->kind == 1) {
        const kq_color_space* cur = pcs->pgs->color[0].color_space;
        const bool over_rgb = cur && kq_color_space_get_index(cur) == kq_color_space_index_Pattern &&
                              cur->base_space &&
                              kq_color_space_get_index(cur->base_space) == kq_color_space_index_DeviceRGB;
        if (!over_rgb) {
            const float* v = pcc->ccolor.paint.values;
            const int code = kq_setrgbcolor(pcs->pgs, v[0], v[1], v[2]);
            if (code < 0)
                return code;
        }
    }
    return kq_setpattern(pcs->pgs, &pcc->ccolor);
}

// Renders the pattern as a mask (kind 1, painted in `rgb`) or as an image
// (kind 2) over the Indexed space `pspace`, whose pixels equal to
// `white_index` are left unpainted.  With `pindexed` the pixels are first
// remapped for that palette: white entries to the first white one, values
// past the palette wrapped into it; the first white index then takes the
// place of `white_index` under pattern transparency.
int render_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn, int kind, kq_color_space* pspace,
                   std::uint32_t white_index, const pcl_cs_indexed_t* pindexed, const std::uint8_t rgb[3],
                   std::uint64_t cache_id)
{
    ++renderings_made;
    // Both renderings were made at the pattern's recorded placement.
    if (!same_placement(pcs, pptrn)) {
        pcl_ccolor_t*& other = kind == 1 ? pptrn->pcol_ccolor : pptrn->pmask_ccolor;
        rc_decrement(other, "pcl_ccolor_release");
        other = nullptr;
    }
    pcl_ccolor_t*& slot = kind == 1 ? pptrn->pmask_ccolor : pptrn->pcol_ccolor;
    rc_decrement(slot, "pcl_ccolor_release");
    slot = nullptr;
    auto* pcc = kq_alloc_struct_object<pcl_ccolor_t>(pcs->memory, &st_ccolor_t, "allocate PCL client color");
    if (!pcc)
        return kq_error_vmerror;
    rc_init_free(pcc, pcs->memory, 1, free_ccolor);
    pcc->kind = kind;
    // The library pattern reads the pixels while it lives.
    pcc->ppat_data = pptrn->ppat_data;
    rc_increment(pcc->ppat_data);
    kq_matrix mat;
    pcl_xfm_get_pat_xfm(pcs, pptrn, &mat);
    const pcl_pattern_data_t* pd = pptrn->ppat_data;
    pcl_cmap_pixmap_t pix{pd->data, pd->raster, static_cast<std::uint32_t>(pd->width),
                          static_cast<std::uint32_t>(pd->height), pd->depth};
    int code = 0;
    if (pd->stored_height < pd->height) {
        // A pattern stored short is completed with rows of 0 for as long as
        // the rendering lives.
        code = complete_pattern_pixels(pcs, pptrn, pcc);
        if (code < 0) {
            rc_decrement(pcc, "render pattern");
            return code;
        }
        pix.data = pcc->premap;
    }
    if (pindexed) {
        pcl_cmap_pixmap_t out;
        int white = 0;
        code = pcl_cmap_map_raster(pindexed, &white, &pix, &out, true, pcs->memory);
        if (code < 0) {
            rc_decrement(pcc, "render pattern");
            return code;
        }
        if (out.data != pix.data) {
            if (pcc->premap)
                kq_free_object(pcs->memory, pcc->premap, "render pattern");
            pcc->premap = out.data;
            pcc->premap_size = std::uint64_t{out.raster} * out.height;
        }
        pix = out;
        white_index = pcs->pattern_transparent ? static_cast<std::uint32_t>(white)
                                               : static_cast<std::uint32_t>(pindexed->num_entries);
    }
    kq_depth_bitmap bm{};
    bm.data = pix.data;
    bm.raster = pix.raster;
    bm.size.x = static_cast<int>(pix.width);
    bm.size.y = static_cast<int>(pix.height);
    bm.id = kx_no_bitmap_id;
    bm.pix_depth = static_cast<std::uint8_t>(pix.depth);
    bm.num_comps = 1;
    kq_matrix ctm;
    kq_currentmatrix(pcs->pgs, &ctm);
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    code = kq_setmatrix(pcs->pgs, &ident);
    if (code >= 0)
        code = kq_makepixmappattern(&pcc->ccolor, &bm, kind == 1, &mat, kq_no_uid, kind == 1 ? nullptr : pspace,
                                    white_index, pcs->pgs, pcs->memory);
    const int code2 = kq_setmatrix(pcs->pgs, &ctm);
    if (code >= 0)
        code = code2;
    if (code < 0) {
        rc_decrement(pcc, "render pattern");
        return code;
    }
    slot = pcc;
    if (kind == 1) {
        for (int i = 0; i < 3; ++i)
            pcc->ccolor.paint.values[i] = rgb[i] / 255.0f;
    } else {
        pptrn->flags = static_cast<std::uint16_t>((pptrn->flags & ~1u) | (pcs->pattern_transparent ? 1u : 0u));
        pptrn->cache_id = cache_id;
        if (rgb)
            std::memcpy(pptrn->color, rgb, 3);
    }
    return 0;
}

// An uncoloured pattern painted in one colour.  Under pattern transparency
// it is a mask: its 1 bits take the colour, its 0 bits are left alone; the
// mask is rendered once per placement and re-coloured in place.  Otherwise
// (or when `want_image`) it is an image over an Indexed space {white,
// colour}: 0 bits unpainted under transparency, else white.
int set_uncolored_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn, const std::uint8_t rgb[3], std::uint64_t id,
                          bool want_image)
{
    int code;
    if (pcs->pattern_transparent && !want_image) {
        pcl_ccolor_t* pcc = pptrn->pmask_ccolor;
        if (pcc && same_placement(pcs, pptrn)) {
            float* v = pcc->ccolor.paint.values;
            for (int i = 0; i < 3; ++i)
                v[i] = rgb[i] / 255.0f;
        } else if ((code = render_pattern(pcs, pptrn, 1, nullptr, 0, nullptr, rgb, id)) < 0) {
            return code;
        }
        return install_rendering(pcs, pptrn->pmask_ccolor);
    }
    if (!image_rendering_is_current(pcs, pptrn, rgb, id)) {
        kq_color_space* prgb = kq_cspace_new_DeviceRGB(pcs->memory);
        if (!prgb)
            return kq_error_vmerror;
        kq_color_space* pspace = nullptr;
        code = kq_cspace_build_Indexed(&pspace, prgb, 2, nullptr, 0, pcs->memory);
        rc_decrement(prgb, "uncoloured pattern");
        if (code < 0)
            return code;
        float* v = kq_cspace_indexed_value_array(pspace);
        v[0] = v[1] = v[2] = 1.0f;
        for (int i = 0; i < 3; ++i)
            v[3 + i] = rgb[i] / 255.0f;
        code = render_pattern(pcs, pptrn, 2, pspace, pcs->pattern_transparent ? 0 : 2, nullptr, rgb, id);
        rc_decrement(pspace, "uncoloured pattern");
        if (code < 0)
            return code;
    }
    return install_rendering(pcs, pptrn->pcol_ccolor);
}

// An uncoloured pattern in the foreground colour.  An image painted with
// it under another halftone or colour rendering than the foreground's
// takes the image form.
int set_frgrnd_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn, bool for_image)
{
    int code = set_ht_from_foreground(pcs, for_image);
    if (code < 0)
        return code;
    static const std::uint8_t black[3] = {0, 0, 0};
    const pcl_frgrnd_t* pfrgrnd = pcs->pfrgrnd;
    return set_uncolored_pattern(pcs, pptrn, pfrgrnd ? pfrgrnd->color : black, pfrgrnd ? pfrgrnd->id : 0,
                                 for_image && palette_rendering_differs(pcs));
}

// A coloured pattern: its pixels are indices into the current palette,
// remapped so that every white entry shares the one transparent index.
int set_colored_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn)
{
    int code;
    pcl_palette_t* ppalet = complete_palette(pcs, &code);
    if (!ppalet)
        return code;
    if ((code = set_ht_from_palette(pcs, ppalet)) < 0)
        return code;
    if (!image_rendering_is_current(pcs, pptrn, nullptr, ppalet->id)) {
        code = render_pattern(pcs, pptrn, 2, ppalet->pindexed->pcspace, 0, ppalet->pindexed, nullptr, ppalet->id);
        if (code < 0)
            return code;
    }
    return install_rendering(pcs, pptrn->pcol_ccolor);
}

// The built-in and user sources: for an image the palette's halftone is put
// back after an uncoloured pattern.
int frgrnd_pattern_source(pcl_state_t* pcs, pcl_pattern_t* pptrn, bool for_image)
{
    int code = set_frgrnd_pattern(pcs, pptrn, for_image);
    if (code >= 0 && for_image) {
        pcl_palette_t* ppalet = complete_palette(pcs, &code);
        if (ppalet)
            code = set_ht_from_palette(pcs, ppalet, true);
    }
    return code;
}

int pattern_set_shade_pcl(pcl_state_t* pcs, int percent, bool for_image)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_shade(pcs, percent);
    if (!pptrn)
        return percent > 0 ? pattern_set_frgrnd(pcs, 0, for_image) : pattern_set_white(pcs, 0, for_image);
    pcl_xfm_pcl_set_pat_ref_pt(pcs);
    return frgrnd_pattern_source(pcs, pptrn, for_image);
}

int pattern_set_hatch_pcl(pcl_state_t* pcs, int type, bool for_image)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_cross(pcs, type);
    if (!pptrn)
        return pattern_set_frgrnd(pcs, 0, for_image);
    pcl_xfm_pcl_set_pat_ref_pt(pcs);
    return frgrnd_pattern_source(pcs, pptrn, for_image);
}

int pattern_set_user_pcl(pcl_state_t* pcs, int id, bool for_image)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_pcl_uptrn(pcs, id);
    if (!pptrn)
        return pattern_set_frgrnd(pcs, 0, for_image);
    pcl_xfm_pcl_set_pat_ref_pt(pcs);
    return pptrn->ppat_data->colored ? set_colored_pattern(pcs, pptrn) : frgrnd_pattern_source(pcs, pptrn, for_image);
}

// A pen number brought into the palette's range: pens past it wrap to
// 1 ... n-1 (a one-entry palette and negative pens take entry 0).
int wrap_pen(int pen, int n)
{
    if (pen < 0 || n <= 1)
        return 0;
    if (pen >= n) {
        pen = pen % n + 1;
        if (pen == n)
            pen = 1;
    }
    return pen;
}

int pattern_set_shade_gl(pcl_state_t* pcs, int level, int pen);

// A palette pen as a solid colour.  Outside images a white pen paints
// through the empty pattern, so that transparency decides whether it shows.
int pattern_set_pen(pcl_state_t* pcs, int pen, bool for_image)
{
    int code;
    pcl_palette_t* ppalet = complete_palette(pcs, &code);
    if (!ppalet)
        return code;
    pen = wrap_pen(pen, ppalet->pindexed->num_entries);
    if (!for_image && pcl_cs_indexed_is_white(ppalet->pindexed, pen))
        return pattern_set_shade_gl(pcs, 1, pen);
    code = set_ht_from_palette(pcs, ppalet);
    if (code < 0 || (code = pcl_cs_indexed_install(&ppalet->pindexed, pcs)) < 0)
        return code;
    kq_client_color cc{};
    cc.paint.values[0] = static_cast<float>(pen);
    return kq_setcolor(pcs->pgs, &cc);
}

// ---- HP-GL/2 pattern sources -----------------------------------------------------

// An uncoloured pattern painted in a palette pen: its 1 bits in the pen's
// colour; its 0 bits unpainted under pattern transparency, else white.
int set_uncolored_palette_pattern(pcl_state_t* pcs, pcl_pattern_t* pptrn, int pen)
{
    int code;
    pcl_palette_t* ppalet = complete_palette(pcs, &code);
    if (!ppalet)
        return code;
    if ((code = set_ht_from_palette(pcs, ppalet)) < 0)
        return code;
    pen = wrap_pen(pen, ppalet->pindexed->num_entries);
    const std::uint8_t* rgb = pcl_cs_indexed_get_palette(ppalet->pindexed) + 3 * pen;
    return set_uncolored_pattern(pcs, pptrn, rgb, ppalet->id, false);
}

// True when the pen's palette entry is white.
bool pen_is_white(pcl_state_t* pcs, int pen)
{
    int code;
    pcl_palette_t* ppalet = complete_palette(pcs, &code);
    return ppalet && pcl_cs_indexed_is_white(ppalet->pindexed, wrap_pen(pen, ppalet->pindexed->num_entries));
}

int gl_set_pen(pcl_state_t* pcs, int pen, int) { return pattern_set_pen(pcs, pen, false); }

int pattern_set_shade_gl(pcl_state_t* pcs, int level, int pen)
{
    pcl_pattern_t* pptrn = pen_is_white(pcs, pen) ? pcl_pattern_get_unsolid_pattern(pcs)
                                                  : pcl_pattern_get_shade(pcs, level);
    if (!pptrn)
        return level <= 0 ? pattern_set_white(pcs, 0, false) : pattern_set_pen(pcs, pen, false);
    pcl_xfm_gl_set_pat_ref_pt(pcs);
    return set_uncolored_palette_pattern(pcs, pptrn, pen);
}

int pattern_set_hatch_gl(pcl_state_t* pcs, int type, int pen)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_cross(pcs, type);
    if (!pptrn)
        return pattern_set_pen(pcs, pen, false);
    if (pen_is_white(pcs, pen))
        pptrn = pcl_pattern_get_unsolid_pattern(pcs);
    if (!pptrn)
        return kq_error_vmerror;
    pcl_xfm_gl_set_pat_ref_pt(pcs);
    return set_uncolored_palette_pattern(pcs, pptrn, pen);
}

int pattern_set_user_gl(pcl_state_t* pcs, int id, int pen)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_pcl_uptrn(pcs, id);
    if (!pptrn)
        return pattern_set_pen(pcs, 0, false);
    pcl_xfm_gl_set_pat_ref_pt(pcs);
    if (pptrn->ppat_data->colored)
        return set_colored_pattern(pcs, pptrn);
    if (pen_is_white(pcs, pen) && !(pptrn = pcl_pattern_get_unsolid_pattern(pcs)))
        return kq_error_vmerror;
    return set_uncolored_palette_pattern(pcs, pptrn, pen);
}

// A raster-fill pattern: id negative for the mask of RF |id|; pen negative
// for "use the pen" (the mask painted in pen 1 when none is given).
int pattern_set_gl_RF(pcl_state_t* pcs, int id, int pen)
{
    pcl_pattern_t* pptrn = pcl_pattern_get_gl_uptrn(pcs, id);
    if (!pptrn)
        return pattern_set_pen(pcs, pen < 0 ? -pen : pen, false);
    pcl_xfm_gl_set_pat_ref_pt(pcs);
    if (pptrn->ppat_data->colored)
        return set_colored_pattern(pcs, pptrn);
    if (pen < 0)
        pen = 1;
    if (pen_is_white(pcs, pen) && !(pptrn = pcl_pattern_get_unsolid_pattern(pcs)))
        return kq_error_vmerror;
    return set_uncolored_palette_pattern(pcs, pptrn, pen);
}

// ---- Commands ---------------------------------------------------------------------

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

// ---- Entry points -------------------------------------------------------------------

int pcl_pattern_build_pattern(pcl_pattern_t** ppptrn, const std::uint8_t* data, std::uint32_t raster, int width,
                              int height, int depth, bool colored, int xres, int yres, kq_memory_t* mem)
{
    return build_pattern(ppptrn, data, raster, width, height, depth, colored, xres, yres, false, mem);
}

void pcl_pattern_free_pattern(kq_memory_t* mem, void* object, const char* cname)
{
    auto* pptrn = static_cast<pcl_pattern_t*>(object);
    free_renderings(pptrn);
    rc_decrement(pptrn->ppat_data, "pcl_pattern_data_release");
    kq_free_object(mem, pptrn, cname);
}

std::uint64_t pcl_pattern_renderings_made() { return renderings_made; }

pcl_pattern_t* pcl_pattern_get_pcl_uptrn(pcl_state_t* pcs, int id)
{
    // The cache is keyed like the dictionary: ids equal in their low 16
    // bits are one pattern.
    if (pcs->last_pcl_uptrn_id != pl_dict_id16(id)) {
        pcs->last_pcl_uptrn_id = pl_dict_id16(id);
        pcs->plast_pcl_uptrn = dict_get(&pcs->pcl_pattern_dict, id);
    }
    return pcs->plast_pcl_uptrn;
}

pcl_pattern_t* pcl_pattern_get_gl_uptrn(pcl_state_t* pcs, int id)
{
    if (pcs->last_gl2_RF_indx != pl_dict_id16(id)) {
        pcs->last_gl2_RF_indx = pl_dict_id16(id);
        pcs->plast_gl2_uptrn = dict_get(&pcs->gl_patterns, id);
    }
    return pcs->plast_gl2_uptrn;
}

pcl_pattern_t* pcl_pattern_get_shade(pcl_state_t* pcs, int percent)
{
    int indx;
    if (percent <= 0 || percent >= 100)
        return nullptr;
    if (percent <= 2)
        indx = 0;
    else if (percent <= 10)
        indx = 1;
    else if (percent <= 20)
        indx = 2;
    else if (percent <= 35)
        indx = 3;
    else if (percent <= 55)
        indx = 4;
    else if (percent <= 80)
        indx = 5;
    else
        indx = 6;
    return get_bi_pattern(pcs, indx);
}

pcl_pattern_t* pcl_pattern_get_cross(pcl_state_t* pcs, int n)
{
    return n >= 1 && n <= 6 ? get_bi_pattern(pcs, 6 + n) : nullptr;
}

pcl_pattern_t* pcl_pattern_get_solid_pattern(pcl_state_t* pcs) { return get_bi_pattern(pcs, 13); }
pcl_pattern_t* pcl_pattern_get_unsolid_pattern(pcl_state_t* pcs) { return get_bi_pattern(pcs, 14); }

void pcl_get_pattern_resolution(const pcl_state_t* pcs, int* xres, int* yres)
{
    *xres = *yres = 300;
    const kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
    if (dev && dev->HWResolution[0] < 300 && dev->HWResolution[1] < 300 && dev->HWResolution[0] > 0 &&
        dev->HWResolution[1] > 0) {
        *xres = static_cast<int>(dev->HWResolution[0]);
        *yres = static_cast<int>(dev->HWResolution[1]);
    }
}

pcl_pattern_set_proc_t pcl_pattern_get_proc_PCL(int kind)
{
    switch (kind) {
    case pcl_pattern_solid_frgrnd: return pattern_set_frgrnd;
    case pcl_pattern_solid_white: return pattern_set_white;
    case pcl_pattern_shading: return pattern_set_shade_pcl;
    case pcl_pattern_cross_hatch: return pattern_set_hatch_pcl;
    case pcl_pattern_user_defined: return pattern_set_user_pcl;
    case pcl_pattern_pen: return pattern_set_pen;
    default: return nullptr;
    }
}

pcl_gl_pattern_set_proc_t pcl_pattern_get_proc_FT(int fill_type)
{
    switch (fill_type) {
    case 1:
    case 2: return gl_set_pen;
    case 10: return pattern_set_shade_gl;
    case 11: return pattern_set_gl_RF;
    case 21: return pattern_set_hatch_gl;
    case 22: return pattern_set_user_gl;
    default: return nullptr;
    }
}

pcl_gl_pattern_set_proc_t pcl_pattern_get_proc_SV(int screen_type)
{
    switch (screen_type) {
    case 0: return gl_set_pen;
    case 1: return pattern_set_shade_gl;
    case 2: return pattern_set_gl_RF;
    case 21: return pattern_set_hatch_gl;
    case 22: return pattern_set_user_gl;
    default: return nullptr;
    }
}

int pcl_pattern_RF(int indx, const pcl_pattern_pixmap_t* ppixmap, pcl_state_t* pcs)
{
    std::uint8_t key[2];
    dict_key(indx, key);
    pcl_pattern_t* pptrn = nullptr;
    if (ppixmap) {
        int xres = 300, yres = 300;
        const kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
        if (dev && dev->HWResolution[0] > 0 && dev->HWResolution[1] > 0) {
            xres = static_cast<int>(dev->HWResolution[0]);
            yres = static_cast<int>(dev->HWResolution[1]);
        }
        int code = build_pattern(&pptrn, ppixmap->data, ppixmap->raster, ppixmap->width, ppixmap->height,
                                 ppixmap->depth, ppixmap->depth != 1, xres, yres, false, pcs->memory);
        if (code < 0)
            return code;
        if (pl_dict_put(&pcs->gl_patterns, key, 2, pptrn) < 0) {
            pcl_pattern_free_pattern(pcs->memory, pptrn, "create GL/2 RF pattern");
            return kq_error_vmerror;
        }
    } else {
        pl_dict_undef(&pcs->gl_patterns, key, 2);
    }
    if (pcs->last_gl2_RF_indx == pl_dict_id16(indx))
        pcs->plast_gl2_uptrn = pptrn;
    return 0;
}

// ---- Commands ---------------------------------------------------------------------

int download_pcl_pattern(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t count = uint_value(args);
    const std::uint8_t* data = args->data;
    if (count <= 7 || !data)
        return 0;
    const int format = data[0];
    const int bits = data[2] & 0xf;
    const int height = static_cast<int>(be16(data + 4));
    const int width = static_cast<int>(be16(data + 6));
    if (format == 0 || format == 20) {
        if (bits != 1)
            return 0;
    } else if (format == 1) {
        if ((bits != 1 && bits != 8) || width == 0 || height == 0)
            return 0;
    } else {
        return 0;
    }
    const std::uint64_t raster = (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 7) / 8;
    const std::uint64_t size = raster * static_cast<std::uint32_t>(height);
    if (size == 0 || size > max_pattern_bytes)
        return 0;
    const std::uint32_t hdr = format == 20 ? 12 : 8;
    int xres = 300, yres = 300;
    if (format == 20 && count >= 12) {
        xres = static_cast<int>(be16(data + 8));
        yres = static_cast<int>(be16(data + 10));
        if (xres == 0)
            xres = 300;
        if (yres == 0)
            yres = 300;
    }
    // Only the rows that arrived are kept (a short last row completed with
    // 0); the pattern's other rows are 0 when it is rendered.
    const std::uint64_t arrived = count > hdr ? std::min<std::uint64_t>(size, count - hdr) : 0;
    const std::uint64_t stored_rows = (arrived + raster - 1) / raster;
    const std::uint64_t stored = stored_rows * raster;
    // Past the download budget nothing is stored and the job goes on.
    if (pcl_download_reserve(pcs, stored + sizeof(pcl_pattern_t) + sizeof(pcl_pattern_data_t)) < 0)
        return 0;
    std::uint8_t* pixels = nullptr;
    if (stored) {
        pixels = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, static_cast<std::uint32_t>(stored),
                                                           "download PCL pattern"));
        if (!pixels)
            return kq_error_vmerror;
        std::memset(pixels + arrived, 0, static_cast<std::size_t>(stored - arrived));
        std::memcpy(pixels, data + hdr, static_cast<std::size_t>(arrived));
    }
    pcl_pattern_t* pptrn = nullptr;
    const int code = build_pattern(&pptrn, pixels, static_cast<std::uint32_t>(raster), width, height, bits,
                                   format == 1, xres, yres, false, pcs->memory, static_cast<int>(stored_rows));
    if (pixels)
        kq_free_object(pcs->memory, pixels, "download PCL pattern");
    if (code < 0)
        return code;
    return define_pcl_ptrn(pcs, pcs->current_pattern_id, pptrn);
}

int pattern_control(pcl_args_t* args, pcl_state_t* pcs)
{
    switch (int_value(args)) {
    case 0:
        delete_all_pcl_ptrns(pcs, false, false);
        break;
    case 1:
        delete_all_pcl_ptrns(pcs, false, true);
        break;
    case 2:
        define_pcl_ptrn(pcs, pcs->current_pattern_id, nullptr);
        break;
    case 4:
    case 5:
        if (pcl_pattern_t* pptrn = pcl_pattern_get_pcl_uptrn(pcs, pcs->current_pattern_id))
            pptrn->ppat_data->storage = int_value(args) == 4 ? 1 : 2;
        break;
    default:
        break;
    }
    return 0;
}

int set_pattern_id(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->current_pattern_id = int_value(args);
    return 0;
}

int set_source_transparency_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (v > 1)
        return 0;
    const int code = pcs->underline_enabled ? pcl_do_underline(pcs) : 0;
    pcs->source_transparent = v == 0;
    return code < 0 ? code : 0;
}

int set_pattern_transparency_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (v > 1)
        return 0;
    const int code = pcs->underline_enabled ? pcl_do_underline(pcs) : 0;
    pcs->pcl_pattern_transparent = v == 0;
    return code < 0 ? code : 0;
}

int select_current_pattern(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (v > 4)
        return 0;
    const int code = pcs->underline_enabled ? pcl_do_underline(pcs) : 0;
    pcs->pattern_type = static_cast<int>(v);
    pcs->pattern_id = pcs->current_pattern_id;
    return code < 0 ? code : 0;
}

// Driver configuration: 3 bytes (device id 6-8, function 0 or 1, a signed
// lightness from -100 to 100 that becomes the palette's gamma).
int set_driver_configuration(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->personality == pcl5e || uint_value(args) != 3 || !args->data)
        return 0;
    const std::uint8_t* data = args->data;
    if (data[0] < 6 || data[0] > 8) {
        errprintf(pcs->memory, "unknown device id %d\n", data[0]);
        return 0;
    }
    if (data[1] > 1)
        return 0;
    const int b = static_cast<std::int8_t>(data[2]);
    if (b < -100 || b > 100)
        return 0;
    const int code = pcl_palette_set_gamma(pcs, static_cast<float>((b + 100) / 200.0 + 0.05));
    return code < 0 ? code : 0;
}

void upattern_do_reset(pcl_state_t* pcs, int type)
{
    if (type & pcl_reset_initial) {
        pl_dict_init(&pcs->pcl_pattern_dict, pcs->memory, pcl_pattern_free_pattern);
        pl_dict_init(&pcs->gl_patterns, pcs->memory, pcl_pattern_free_pattern);
        pcs->last_pcl_uptrn_id = pcs->last_gl2_RF_indx = -1;
        pcs->plast_pcl_uptrn = pcs->plast_gl2_uptrn = nullptr;
        for (pcl_pattern_t*& p : pcs->bi_pattern_array)
            p = nullptr;
    } else if (type & (pcl_reset_cold | pcl_reset_printer | pcl_reset_permanent)) {
        delete_all_pcl_ptrns(pcs, true, !(type & pcl_reset_permanent));
        clear_bi_patterns(pcs);
    }
}

namespace {

// The saved state's own dictionary of the raster-fill patterns: a pattern
// record per entry sharing the pixels (counted) without the renderings.
// False, with the saved state still sharing the running dictionary, when
// memory is short.
bool keep_gl_patterns(pcl_state_t* psaved)
{
    pl_dict_t own;
    pl_dict_init(&own, psaved->gl_patterns.memory, pcl_pattern_free_pattern);
    pl_dict_enum_t e;
    pl_dict_enum_begin(&psaved->gl_patterns, &e);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &size, &value)) {
        auto* copy = kq_alloc_struct_object<pcl_pattern_t>(own.memory, &st_pattern_t, "keep GL/2 RF pattern");
        if (!copy) {
            pl_dict_release(&own);
            return false;
        }
        *copy = pcl_pattern_t{};
        copy->ppat_data = static_cast<const pcl_pattern_t*>(value)->ppat_data;
        rc_increment(copy->ppat_data);
        copy->ref_pt[0] = copy->ref_pt[1] = -1.0;
        if (pl_dict_put(&own, key, size, copy) < 0) {
            pcl_pattern_free_pattern(own.memory, copy, "keep GL/2 RF pattern");
            pl_dict_release(&own);
            return false;
        }
    }
    psaved->gl_patterns = own;
    psaved->last_gl2_RF_indx = -1;
    psaved->plast_gl2_uptrn = nullptr;
    return true;
}

}  // namespace

int upattern_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    // The raster-fill patterns belong to the plot's state, which a call or
    // the overlay puts back (an IN or RF inside one defaults them): the
    // saved state keeps its own, and the macro's go with it.
    if (type & (pcl_copy_before_call | pcl_copy_before_overlay))
        psaved->gl_patterns_kept = pcs->gl_patterns.memory && keep_gl_patterns(psaved);
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay)) {
        // Downloaded patterns stay as the macro left them.
        std::memcpy(psaved->bi_pattern_array, pcs->bi_pattern_array, sizeof psaved->bi_pattern_array);
        psaved->pcl_pattern_dict = pcs->pcl_pattern_dict;
        psaved->last_pcl_uptrn_id = pcs->last_pcl_uptrn_id;
        psaved->plast_pcl_uptrn = pcs->plast_pcl_uptrn;
        if (psaved->gl_patterns_kept) {
            // The running state is about to be overwritten by the saved one.
            pl_dict_release(const_cast<pl_dict_t*>(&pcs->gl_patterns));
            psaved->gl_patterns_kept = false;
        } else {
            psaved->gl_patterns = pcs->gl_patterns;
            psaved->last_gl2_RF_indx = pcs->last_gl2_RF_indx;
            psaved->plast_gl2_uptrn = pcs->plast_gl2_uptrn;
        }
    }
    return 0;
}

void pattern_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer | pcl_reset_overlay)) {
        pcs->pattern_transparent = pcs->pcl_pattern_transparent = 1;
        pcs->source_transparent = 1;
        pcs->current_pattern_id = pcs->pattern_id = 0;
        pcs->pattern_type = pcl_pattern_solid_frgrnd;
    }
    // The painted tiles go with a printer or permanent reset; every level
    // of the graphics state shares the one cache.
    if ((type & (pcl_reset_printer | pcl_reset_permanent)) && pcs->pgs) {
        if (kx_pattern_cache* pcache = gstate_pattern_cache(pcs->pgs)) {
            kx_pattern_cache_free(pcache);
            for (kq_state* pgs = pcs->pgs; pgs; pgs = pgs->saved)
                if (gstate_pattern_cache(pgs) == pcache)
                    gstate_set_pattern_cache(pgs, nullptr);
        }
    }
}

}  // namespace corvane
