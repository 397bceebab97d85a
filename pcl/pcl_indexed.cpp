// PCL indexed colour spaces.  Every modifier unshares the space first; the
// palette bytes are owned by the library Indexed space built over the base,
// which reads them at lookup time.
#include "pcl/pcl_indexed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/state/state_color.h"
#include "pcl/pcl_color.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_state.h"

namespace corvane {

const kq_struct_type_t st_cs_indexed_t = kq_make_struct_type<pcl_cs_indexed_t>("pcl indexed color space");

namespace {

// The palette string has room for 256 entries whatever the entry count, so whole-palette copies
// and clears can use this size, and growing to 256 entries needs no new string.
constexpr std::uint32_t palette_bytes = 3 * 256;
constexpr float default_pen_width = 14.0f;

// The eight default colours: white, cyan, magenta, blue, yellow, green, red, black.
const std::uint8_t cmy_default[8][3] = {
    {255, 255, 255}, {0, 255, 255}, {255, 0, 255}, {0, 0, 255},
    {255, 255, 0},   {0, 255, 0},   {255, 0, 0},   {0, 0, 0},
};
const float colmet_default[8][3] = {
    {1, 1, 1}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0},
};
// L, a, b values of the same eight colours in the same order, so one colour number picks the
// matching row in each of the three tables.
const float lab_default[8][3] = {
    {100, 0, 0},           {91.1f, -43.4f, -14.1f}, {61.6f, 91, -59.2f},    {35.3f, 72, -100},
    {96.6f, -21.3f, 95.4f}, {87, -80.7f, 84},       {53.2f, 74.4f, 67.7f}, {0, 0, 0},
};

// Palette entry -> default colour, by bits per index (1, 2, 3 or more).
const std::uint8_t gl2_order[3][8] = {{0, 7}, {0, 7, 6, 5}, {0, 7, 6, 5, 4, 3, 2, 1}};
// With 3 bits this is 7 - index, so the index bits add up red, green and blue: entry 1 is red (6),
// entry 2 green (5), entry 3 yellow (4), entry 7 white (0).
const std::uint8_t rgb_order[3][8] = {{0, 7}, {7, 6, 5, 0}, {7, 6, 5, 4, 3, 2, 1, 0}};
// With 3 bits the index bits add up cyan, magenta and yellow: entry 3 is cyan plus magenta, which
// is blue (3). With 2 bits the last entry is black (7), not blue.
const std::uint8_t cmy_order[3][8] = {{0, 7}, {0, 1, 2, 7}, {0, 1, 2, 3, 4, 5, 6, 7}};

// A palette of one entry has 0 bits and shares the first row; 3 to 8 bits share the last, whose
// eight columns cover just the first eight entries.
int order_row(int bits) { return bits <= 1 ? 0 : bits == 2 ? 1 : 2; }

// The palette bytes are not freed here: they belong to the library space, and other holders of
// that space may still read them.
void free_indexed_cspace(kq_memory_t* memory, void* object, const char* cname)
{
    auto* p = static_cast<pcl_cs_indexed_t*>(object);
    rc_decrement(p->pbase, "pcl_cs_base_release");
    rc_decrement_cs(p->pcspace, "free_indexed_cspace");
    kq_free_object(memory, p, cname);
}

// The library Indexed space of `entries` entries over the base, owning `palette`.
int build_library_space(pcl_cs_indexed_t* p, std::uint8_t* palette, int entries, kq_memory_t* memory)
{
    kq_color_space* pcspace = nullptr;
    // On success the palette belongs to the new library space. On failure it is freed here, so a
    // caller must not free or use it after an error.
    const int code = kq_cspace_build_Indexed(&pcspace, p->pbase->pcspace, entries, palette, palette_bytes, memory);
    if (code < 0) {
        kq_free_string(memory, palette, palette_bytes, "allocate pcl indexed color space");
        return code;
    }
    p->pcspace = pcspace;
    p->palette = palette;
    return 0;
}

// A new space over the base (which gains a reference) with a zeroed palette
// of `entries` library entries.
int alloc_indexed_cspace(pcl_cs_indexed_t** pp, pcl_cs_base_t* pbase, int entries, kq_memory_t* memory)
{
    auto* p = kq_alloc_struct_object<pcl_cs_indexed_t>(memory, &st_cs_indexed_t, "allocate pcl indexed color space");
    if (!p)
        return kq_error_vmerror;
    rc_init_free(p, memory, 1, free_indexed_cspace);
    p->pbase = pbase;
    // The space takes its own reference, so a caller that created the base must still drop the one
    // it holds.
    rc_increment(pbase);
    std::uint8_t* palette = kq_alloc_string(memory, palette_bytes, "allocate pcl indexed color space");
    int code = kq_error_vmerror;
    if (palette) {
        std::memset(palette, 0, palette_bytes);
        code = build_library_space(p, palette, entries, memory);
    }
    if (code < 0) {
        // No one else has seen the object yet, so it is freed directly instead of through its
        // count; this also gives back the reference to the base.
        free_indexed_cspace(memory, p, "allocate pcl indexed color space");
        return code;
    }
    *pp = p;
    return 0;
}

// Makes *pp safe to write by swapping in a copy when others hold the space too. Callers must read
// *pp again afterwards, since an earlier pointer may still name the shared object. On failure *pp
// keeps the old space.
int unshare_indexed_cspace(pcl_cs_indexed_t** pp)
{
    pcl_cs_indexed_t* pold = *pp;
    if (pold->rc.ref_count <= 1)
        return 0;
    kq_memory_t* memory = pold->rc.memory;
    pcl_cs_indexed_t* pnew = nullptr;
    // The size comes from the library space, not from num_entries: a palette of 2 PCL entries may
    // sit in a library space of 256 and must keep that room to grow.
    const int code = alloc_indexed_cspace(&pnew, pold->pbase, kq_cspace_indexed_num_entries(pold->pcspace), memory);
    if (code < 0)
        return code;
    pnew->fixed = pold->fixed;
    pnew->cid = pold->cid;
    pnew->original_cspace = pold->original_cspace;
    pnew->num_entries = pold->num_entries;
    pnew->is_GL = pold->is_GL;
    std::memcpy(pnew->palette, pold->palette, palette_bytes);
    // Widths past num_entries are left out; set_default_entries fills them in if the palette
    // grows.
    std::copy_n(pold->pen_widths, pold->num_entries, pnew->pen_widths);
    std::memcpy(pnew->norm, pold->norm, sizeof pnew->norm);
    std::memcpy(pnew->Decode, pold->Decode, sizeof pnew->Decode);
    // The count was above 1, so this gives up one share and the other holders keep the old palette
    // unchanged.
    rc_decrement(pold, "pcl_cs_indexed_unshare");
    *pp = pnew;
    return 0;
}

// Maps min_val ... min_val + range to 0 ... 255, rounded to nearest and clamped. For v = -43.4,
// min_val = -100 and range = 200 that is 56.6 * 255 / 200 = 72.165, so 72. A zero range gives 0
// instead of a division by zero.
std::uint8_t cie_byte(double v, double min_val, double range)
{
    if (!(range != 0))
        return 0;
    const double b = std::floor((v - min_val) * 255 / range + 0.5);
    return static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
}

// Default colour `which` (0-7) in palette entry `indx`, through the colour
// space's conversion.
void set_default_entry(pcl_cs_indexed_t* p, int indx, int which)
{
    std::uint8_t* out = p->palette + 3 * indx;
    const pcl_cs_base_t* pbase = p->pbase;
    const pcl_cs_client_data_t& cd = pbase->client_data;
    switch (pbase->type) {
    case pcl_cspace_Colorimetric:
    case pcl_cspace_CIELab: {
        const float* v = pbase->type == pcl_cspace_CIELab ? lab_default[which] : colmet_default[which];
        for (int i = 0; i < 3; ++i)
            out[i] = cie_byte(v[i], cd.min_val[i], cd.range[i]);
        break;
    }
    case pcl_cspace_LumChrom: {
        // The colorimetric colour through the inverse of MatrixABC.
        pcl_mtx3_t m, inv;
        pcl_mtx3_convert_from_kq(&m, &pbase->cie.MatrixABC);
        pcl_vec3_t v{{colmet_default[which][0], colmet_default[which][1], colmet_default[which][2]}};
        // If the matrix has no inverse, the colorimetric values are encoded as they are.
        if (pcl_mtx3_invert(&m, &inv) >= 0)
            pcl_vec3_xform(&v, &v, &inv);
        for (int i = 0; i < 3; ++i)
            out[i] = cie_byte(v.va[i], cd.min_val[i], cd.range[i]);
        break;
    }
    default:
        // Palette bytes are normalised, with 255 at the white reference, so these bytes serve CMY
        // as well: its white and black references are swapped when the space is built.
        std::memcpy(out, cmy_default[which], 3);
        break;
    }
}

// Entries from `old_num` on take their default colours for a palette grown to `new_num`.
void set_default_entries(pcl_cs_indexed_t* p, int old_num, int new_num, bool gl2)
{
    const int cs = p->cid.cspace;
    const std::uint8_t(*order)[8] = gl2 ? gl2_order
                                    : (cs == pcl_cspace_CMY || cs == pcl_cspace_CIELab || cs == pcl_cspace_LumChrom ||
                                       p->original_cspace == pcl_cspace_CMY)
                                        ? cmy_order
                                        : rgb_order;
    const std::uint8_t* row = order[order_row(p->cid.bits_per_index)];
    // Growing 2 to 4 gives e = 4, and the limit below cuts the end from 6 to 4. Growing 4 to 16
    // gives e = 4 and ends at 8. Growing 16 to 32 gives e = -8, so the loop does not run.
    const int e = old_num + new_num <= 8 ? new_num : 8 - old_num;
    // Only entries inside the palette take a colour: the order tables of 1
    // and 2 bits per index have no more rows.
    const int end = std::min(old_num + e, new_num);
    for (int i = old_num; i < end; ++i)
        set_default_entry(p, i, row[i]);
    if (old_num + new_num > 8) {
        // Entries from 8 on have no default colour and become zero bytes. The clear starts at
        // old_num if that is higher, so growing 16 to 32 keeps entries 8 to 15.
        const int from = std::max(old_num, 8);
        std::memset(p->palette + 3 * from, 0, palette_bytes - 3 * from);
    }
    for (int i = old_num; i < new_num; ++i)
        p->pen_widths[i] = default_pen_width;
}

}  // namespace

// Rounds num up to a power of two between 1 and 256: 5 gives 3 bits and 8 entries, 300 gives 8
// bits and 256. A fixed space is left alone and reports success.
int pcl_cs_indexed_set_num_entries(pcl_cs_indexed_t** pp, int num, bool gl2)
{
    pcl_cs_indexed_t* p = *pp;
    if (p->fixed)
        return 0;
    int code;
    // The mode is recorded even when the entry count stays the same; in that case the existing
    // colours are not touched.
    if (p->is_GL != static_cast<int>(gl2)) {
        if ((code = unshare_indexed_cspace(pp)) < 0)
            return code;
        p = *pp;
        p->is_GL = gl2;
    }
    int bits = 0;
    while (bits < 8 && (1 << bits) < num)
        ++bits;
    const int new_num = 1 << bits;
    const int old_num = p->num_entries;
    if (new_num == old_num)
        return 0;
    // Unsharing waits until a change is certain, so a call with the current size makes no copy.
    if ((code = unshare_indexed_cspace(pp)) < 0)
        return code;
    p = *pp;
    p->num_entries = new_num;
    p->cid.bits_per_index = static_cast<std::uint8_t>(bits);
    if (p->cid.encoding < pcl_penc_direct_by_plane)
        p->Decode[1] = static_cast<float>(new_num - 1);
    // Shrinking leaves the bytes beyond the end in place, but they do not come back: going from 8
    // to 2 and again to 8 gives entries 2 to 7 their default colours and pen widths.
    if (new_num > old_num)
        set_default_entries(p, old_num, new_num, gl2);
    return 0;
}

// Sets how raw components become palette bytes, (v - blkref) * inv_range, and the matching image
// Decode ranges. White 255 and black 0 give a factor of 1; the swapped CMY pair gives -1, so 0
// maps to 255.
int pcl_cs_indexed_set_norm_and_Decode(pcl_cs_indexed_t** pp, const double wht_ref[3], const double blk_ref[3])
{
    if ((*pp)->fixed)
        return 0;
    const int code = unshare_indexed_cspace(pp);
    if (code < 0)
        return code;
    pcl_cs_indexed_t* p = *pp;
    for (int i = 0; i < 3; ++i) {
        const double w = wht_ref[i], b = blk_ref[i];
        p->norm[i].blkref = static_cast<float>(b);
        // Equal references would divide by zero; the 0 stored instead tells set_palette_entry to
        // compare against blkref rather than scale.
        p->norm[i].inv_range = w == b ? 0.0f : static_cast<float>(255.0 / (w - b));
    }
    if (p->cid.encoding < pcl_penc_direct_by_plane) {
        // Indexed data decodes to 0 ... entries - 1.
        p->Decode[0] = 0;
        p->Decode[1] = p->num_entries > 0 ? static_cast<float>(p->num_entries - 1) : 0.0f;
    } else {
        for (int i = 0; i < 3; ++i) {
            const double s = p->norm[i].inv_range != 0 ? p->norm[i].inv_range : 254.0;
            const double b = p->norm[i].blkref;
            const double top = (1 << p->cid.bits_per_primary[i]) - 1;
            // Decode holds what the lowest and highest sample turn into, on a scale of 0 to 1. For
            // 8 bits with white 255 and black 0 this is 0 and 1; for CMY, with s = -1 and b = 255,
            // it is 1 and 0.
            p->Decode[2 * i] = static_cast<float>(-b * s / 255);
            p->Decode[2 * i + 1] = static_cast<float>((top - b) * s / 255);
        }
    }
    return 0;
}

int pcl_cs_indexed_build_cspace(pcl_state_t* pcs, pcl_cs_indexed_t** pp, const pcl_cid_data_t* pcid, bool fixed,
                                bool gl2, kq_memory_t* memory)
{
    // Fixed spaces of one bit per index are kept in the state: the first build stores its result
    // there and later requests share it.
    const bool is_default = fixed && pcl_cid_get_bits_per_index(pcid) == 1;
    if (is_default && pcs->pdflt_cs_indexed) {
        pcl_obj_copy_from(*pp, pcs->pdflt_cs_indexed, "pcl_cs_indexed_copy_from");
        return 0;
    }
    // The slot's old space is given up before the build, so a failure further on does not bring it
    // back.
    pcl_obj_release(*pp, "build indexed color space");
    pcl_cs_base_t* pbase = nullptr;
    int code = pcl_cs_base_build_cspace(&pbase, pcid, memory);
    if (code < 0)
        return code;
    pcl_cs_indexed_t* p = nullptr;
    // The library space gets all 256 entries at once, so pcl_cs_indexed_set_num_entries can change
    // the PCL count later without rebuilding it.
    code = alloc_indexed_cspace(&p, pbase, 256, memory);
    // The new space holds its own reference by now. After a failed allocation that one is already
    // gone, so this drops the last one held here.
    rc_decrement(pbase, "build indexed color space");
    if (code < 0)
        return code;
    p->cid = pcid->u_hdr;
    p->original_cspace = pcid->original_cspace;
    const int cs = pcl_cid_get_cspace(pcid);
    double wht[3], blk[3];
    for (int i = 0; i < 3; ++i) {
        // Without references in the long form, white is the largest value of the component and
        // black is 0: 8 bits give 255 and 0. CMY swaps them because no ink is white.
        if (!pcl_cid_is_long(pcid) || cs > pcl_cspace_CMY) {
            wht[i] = (1 << pcl_cid_get_bits_per_primary(pcid, i)) - 1;
            blk[i] = 0;
            if (cs == pcl_cspace_CMY || pcid->original_cspace == pcl_cspace_CMY)
                std::swap(wht[i], blk[i]);
        } else {
            wht[i] = pcid->u.dev.white_ref[i];
            blk[i] = pcid->u.dev.black_ref[i];
        }
    }
    if ((code = pcl_cs_indexed_set_norm_and_Decode(&p, wht, blk)) >= 0)
        code = pcl_cs_indexed_set_num_entries(&p, 1 << pcl_cid_get_bits_per_index(pcid), gl2);
    if (code < 0) {
        rc_decrement(p, "build indexed color space");
        return code;
    }
    // Set only after both setters have run, since they do nothing on a fixed space.
    p->fixed = fixed;
    *pp = p;
    if (is_default)
        pcl_obj_copy_from(pcs->pdflt_cs_indexed, p, "pcl_cs_indexed_copy_from");
    return 0;
}

int pcl_cs_indexed_build_default_cspace(pcl_state_t* pcs, pcl_cs_indexed_t** pp, kq_memory_t* memory)
{
    if (!pcs->pdflt_cs_indexed) {
        pcl_cid_data_t& cid = pcs->dflt_cid_data;
        cid = pcl_cid_data_t{};
        cid.len = 6;
        cid.original_cspace = pcl_cspace_num;
        cid.u_hdr = pcl_cid_hdr_t{0, 0, 1, {1, 1, 1}};
        pcl_cs_indexed_t* p = nullptr;
        // One bit per index together with fixed = true makes the build store the space in
        // pdflt_cs_indexed, which the copy at the end relies on.
        const int code = pcl_cs_indexed_build_cspace(pcs, &p, &cid, true, false, memory);
        if (code < 0)
            return code;
        // The build made it the state's default too.
        rc_decrement(p, "pcl_cs_indexed_release");
    }
    pcl_obj_copy_from(*pp, pcs->pdflt_cs_indexed, "pcl_cs_indexed_copy_from");
    return 0;
}

int pcl_cs_indexed_build_special(pcl_cs_indexed_t** pp, pcl_cs_base_t* pbase, const std::uint8_t rgb[3],
                                 kq_memory_t* memory)
{
    pcl_obj_release(*pp, "pcl_cs_indexed_release");
    pcl_cs_indexed_t* p = nullptr;
    // The new space takes its own reference to pbase; the caller keeps the one it has.
    const int code = alloc_indexed_cspace(&p, pbase, 2, memory);
    if (code < 0)
        return code;
    p->cid = pcl_cid_hdr_t{0xff, 1, 1, {8, 8, 8}};
    p->original_cspace = pcl_cspace_num;
    p->num_entries = 2;
    // Black 0 and a factor of 1 let components of 0 to 255 pass into the palette unscaled.
    for (int i = 0; i < 3; ++i)
        p->norm[i] = pcl_cs_indexed_norm_t{0, 1.0f};
    p->Decode[0] = 0;
    p->Decode[1] = 1;
    std::memset(p->palette, 255, 3);
    std::memcpy(p->palette + 3, rgb, 3);
    p->pen_widths[0] = p->pen_widths[1] = default_pen_width;
    *pp = p;
    return 0;
}

int pcl_cs_indexed_install(pcl_cs_indexed_t** pp, pcl_state_t* pcs)
{
    if (!*pp) {
        const int code = pcl_cs_indexed_build_default_cspace(pcs, pp, pcs->memory);
        if (code < 0)
            return code;
    }
    // The graphics state gets the library space, not the PCL object, so a later call that replaces
    // pcspace needs another install to take effect.
    return kq_setcolorspace(pcs->pgs, (*pp)->pcspace);
}

// An index outside the palette or a fixed space is ignored and reports success, so callers cannot
// tell from the result that nothing was stored.
int pcl_cs_indexed_set_palette_entry(pcl_cs_indexed_t** pp, int indx, const float comps[3])
{
    if ((*pp)->fixed || indx < 0 || indx >= (*pp)->num_entries)
        return 0;
    const int code = unshare_indexed_cspace(pp);
    if (code < 0)
        return code;
    pcl_cs_indexed_t* p = *pp;
    for (int i = 0; i < 3; ++i) {
        const double r = p->norm[i].inv_range, b = p->norm[i].blkref, v = comps[i];
        std::uint8_t out;
        // The fraction is cut off, not rounded: with white 1 and black 0 the factor is 255, and
        // 0.5 gives 127.5, stored as 127. Values beyond the references are clamped.
        if (r != 0)
            out = static_cast<std::uint8_t>(std::clamp(std::trunc((v - b) * r), 0.0, 255.0));
        else
            out = v >= b ? 255 : 0;
        p->palette[3 * indx + i] = out;
    }
    return 0;
}

int pcl_cs_indexed_set_default_palette_entry(pcl_cs_indexed_t** pp, int indx)
{
    if (indx < 0 || indx >= (*pp)->num_entries)
        return 0;
    const int code = unshare_indexed_cspace(pp);
    if (code < 0)
        return code;
    pcl_cs_indexed_t* p = *pp;
    // The HP-GL/2 order is used whatever the colour space. An index below num_entries stays inside
    // its row: 2 entries use the first two columns, 4 the first four.
    if (indx < 8)
        set_default_entry(p, indx, gl2_order[order_row(p->cid.bits_per_index)][indx]);
    else
        std::memset(p->palette + 3 * indx, 0, 3);
    return 0;
}

// Unlike the colours, pen widths can be set on a fixed space too; if it is shared, the width goes
// into a private copy.
int pcl_cs_indexed_set_pen_width(pcl_cs_indexed_t** pp, int pen, double width)
{
    if (pen < 0 || pen >= (*pp)->num_entries)
        return 0;
    const int code = unshare_indexed_cspace(pp);
    if (code < 0)
        return code;
    (*pp)->pen_widths[pen] = static_cast<float>(width);
    return 0;
}

// Passes a colour table, or none, on to the base and rebuilds the library space if the base
// changed. Tables for device spaces are skipped here, as they belong to the halftone
// (pcl_ht_set_lookup_tbl), and so are tables for a higher colour space than the palette's own.
int pcl_cs_indexed_update_lookup_tbl(pcl_cs_indexed_t** pp, pcl_lookup_tbl_t* plktbl)
{
    if (plktbl) {
        const int b = pcl_lookup_tbl_get_cspace(plktbl);
        if (b > (*pp)->cid.cspace || b <= pcl_cspace_CMY)
            return 0;
    }
    int code = unshare_indexed_cspace(pp);
    if (code < 0)
        return code;
    pcl_cs_indexed_t* p = *pp;
    code = pcl_cs_base_update_lookup_tbl(&p->pbase, plktbl);
    // Zero means the base stayed as it was, so the present library space still fits.
    if (code <= 0)
        return code;
    // The base changed: a new library space over the new base's space.
    kq_memory_t* memory = p->rc.memory;
    // The old library space owns its bytes and may free them when released, so the new one needs a
    // copy of its own.
    std::uint8_t* palette = kq_alloc_string(memory, palette_bytes, "pcl_cs_indexed_update_lookup_tbl");
    if (!palette)
        return kq_error_vmerror;
    std::memcpy(palette, p->palette, palette_bytes);
    kq_color_space* pold = p->pcspace;
    const int entries = kq_cspace_indexed_num_entries(pold);
    if ((code = build_library_space(p, palette, entries, memory)) < 0) {
        p->pcspace = pold;
        return code;
    }
    // Released last, once the colours are copied and p->palette points at the new bytes.
    rc_decrement(pold, "free_indexed_cspace");
    return 0;
}

// No palette at all counts as white, and in pcl_cs_indexed_is_black as not black. An index out of
// range is neither. Both test the stored bytes, before the base space interprets them.
bool pcl_cs_indexed_is_white(const pcl_cs_indexed_t* p, int indx)
{
    if (!p)
        return true;
    if (indx < 0 || indx >= p->num_entries)
        return false;
    const std::uint8_t* e = p->palette + 3 * indx;
    return e[0] == 255 && e[1] == 255 && e[2] == 255;
}

bool pcl_cs_indexed_is_black(const pcl_cs_indexed_t* p, int indx)
{
    if (!p || indx < 0 || indx >= p->num_entries)
        return false;
    const std::uint8_t* e = p->palette + 3 * indx;
    return e[0] == 0 && e[1] == 0 && e[2] == 0;
}

// Just clears the pointer without releasing anything, so it belongs before the first build; the
// default space is then made on first use.
void pcl_cs_indexed_init(pcl_state_t* pcs) { pcs->pdflt_cs_indexed = nullptr; }

}  // namespace corvane
