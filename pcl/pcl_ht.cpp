// PCL halftone objects and the state's default halftone.
#include "pcl/pcl_ht.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_params.h"
#include "base/param/c_param_list.h"
#include "base/state/gstate.h"
#include "pcl/pcl_color.h"
#include "pl/pl_halftone.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Manages counted halftone objects, the tables that map render methods to dithers, and the
// commands that download dither matrices, colour lookup tables and gamma. A setter takes the
// address of the caller's pointer and calls pcl_ht_unshare before writing, so a halftone that is
// also held elsewhere is replaced by a private copy and the pointer may change. The commands check
// their data, build a counted object and pass it to the palette functions.
// pcl_ht_init_render_methods has to run before the default halftone exists, because it does
// nothing afterwards.
const kq_struct_type_t st_ht_t = kq_make_struct_type<pcl_ht_t>("pcl halftone object");
const kq_struct_type_t st_udither_t = kq_make_struct_type<pcl_udither_t>("pcl user defined dither matrix");
const kq_struct_type_t st_lookup_tbl_t = kq_make_struct_type<pcl_lookup_tbl_t>("pcl color lookup table");
const kq_struct_type_t st_ht_builtin_dither_t =
    kq_make_struct_type<pcl_ht_builtin_dither_t>("pcl builtin dither object");

// ---- Built-in dithers and render methods ---------------------------------------------------

const std::uint8_t ordered_dither_data[16 * 16] = {
    142, 46,  174, 6,   134, 38,  166, 12,  140, 44,  172, 4,   132, 36,  164, 14,
    78,  238, 110, 198, 70,  230, 102, 204, 76,  236, 108, 196, 68,  228, 100, 206,
    190, 30,  158, 54,  182, 22,  150, 60,  188, 28,  156, 52,  180, 20,  148, 62,
    126, 222, 94,  246, 118, 214, 86,  252, 124, 220, 92,  244, 116, 212, 84,  254,
    129, 33,  161, 9,   137, 41,  169, 3,   131, 35,  163, 11,  139, 43,  171, 1,
    65,  225, 97,  201, 73,  233, 105, 195, 67,  227, 99,  203, 75,  235, 107, 193,
    177, 17,  145, 57,  185, 25,  153, 51,  179, 19,  147, 59,  187, 27,  155, 49,
    113, 209, 81,  249, 121, 217, 89,  243, 115, 211, 83,  251, 123, 219, 91,  241,
    141, 45,  173, 5,   133, 37,  165, 15,  143, 47,  175, 7,   135, 39,  167, 13,
    77,  237, 109, 197, 69,  229, 101, 207, 79,  239, 111, 199, 71,  231, 103, 205,
    189, 29,  157, 53,  181, 21,  149, 63,  191, 31,  159, 55,  183, 23,  151, 61,
    125, 221, 93,  245, 117, 213, 85,  255, 127, 223, 95,  247, 119, 215, 87,  253,
    130, 34,  162, 10,  138, 42,  170, 1,   128, 32,  160, 8,   136, 40,  168, 2,
    66,  226, 98,  202, 74,  234, 106, 192, 64,  224, 96,  200, 72,  232, 104, 194,
    178, 18,  146, 58,  186, 26,  154, 48,  176, 16,  144, 56,  184, 24,  152, 50,
    114, 210, 82,  250, 122, 218, 90,  240, 112, 208, 80,  248, 120, 216, 88,  242,
};

namespace {

// The clustered and noise dithers are carried in the render-method table
// but never reach the output; their first rows are the known ones and the
// rest is filled from them.
const std::uint8_t clustered_rows[32] = {
    228, 164, 40, 8,  24, 152, 199, 247, 231, 167, 43, 11, 27, 155, 196, 244,
    116, 52,  96, 176, 80, 64,  135, 215, 119, 55,  99, 179, 83, 67, 132, 212,
};
const std::uint8_t noise_start[16] = {112, 122, 183, 239, 27, 78, 115, 52, 204, 212, 6, 114, 72, 134, 205, 61};

// The 32 known bytes are two rows of 16, so the pattern repeats every second row: entry 40 (row 2,
// column 8) takes clustered_rows[8], which is 231.
const std::array<std::uint8_t, 256> clustered_dither_data = [] {
    std::array<std::uint8_t, 256> a{};
    for (int i = 0; i < 256; ++i)
        a[i] = clustered_rows[i % 32];
    return a;
}();
const std::array<std::uint8_t, 128 * 128> noise_dither_data = [] {
    std::array<std::uint8_t, 128 * 128> a{};
    std::uint32_t x = 0x2545f491u;
    for (std::size_t i = 0; i < a.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        // The generator steps from a fixed start, so the table is the same on each run. Taking the
        // top byte modulo 255 and adding 1 gives 1 to 255 and leaves out 0: top bytes 0 and 255
        // both give 1, and 254 gives 255.
        a[i] = i < 16 ? noise_start[i] : static_cast<std::uint8_t>(1 + (x >> 24) % 255);
    }
    return a;
}();

}  // namespace

// The fields are type, planes, height, width, levels, data and owned data. The last is null
// because these tables are static and must not be freed.
const pcl_ht_builtin_dither_t ordered_dither_thresh = {0, 1, 16, 16, 0, ordered_dither_data, nullptr};
const pcl_ht_builtin_dither_t clustered_dither_thresh = {0, 1, 16, 16, 0, clustered_dither_data.data(), nullptr};
const pcl_ht_builtin_dither_t noise_dither_thresh = {0, 1, 128, 128, 0, noise_dither_data.data(), nullptr};

// Maps a requested method to the one used: 4 becomes 3 and 6 becomes 5, while 7 to 14 stay as they
// are.
const std::uint8_t rendering_remap[pcl_num_render_methods] = {0, 1, 2,  3,  3,  5,  5, 7, 8, 9,
                                                               10, 11, 12, 13, 14, 3, 5, 5, 3, 5};
// Indexed by the result of the first mapping, not by the requested number.
const std::uint8_t monochrome_remap[pcl_num_render_methods] = {5,  5,  2,  5,  6,  5,  6,  8,  8,  10,
                                                                10, 12, 12, 14, 14, 17, 16, 17, 19, 19};

namespace {

// Each state works on its own copy, where a dither supplied by the device may replace the pointer.
// Code that reads pbidither must allow for the methods that have none.
const pcl_rend_info_t default_rendering_info[pcl_num_render_methods] = {
    {0, &ordered_dither_thresh},   // 0
    {5, &ordered_dither_thresh},   // 1
    {5, &ordered_dither_thresh},   // 2
    {0, &ordered_dither_thresh},   // 3
    {9, nullptr},                  // 4
    {0, &ordered_dither_thresh},   // 5
    {9, nullptr},                  // 6
    {1, &clustered_dither_thresh}, // 7
    {1, &clustered_dither_thresh}, // 8
    {7, nullptr},                  // 9
    {7, nullptr},                  // 10
    {7, &ordered_dither_thresh},   // 11
    {1, &ordered_dither_thresh},   // 12
    {0, &noise_dither_thresh},     // 13
    {0, &noise_dither_thresh},     // 14
    {0, &ordered_dither_thresh},   // 15
    {0, &ordered_dither_thresh},   // 16
    {0, &ordered_dither_thresh},   // 17
    {0, &ordered_dither_thresh},   // 18
    {0, &ordered_dither_thresh},   // 19
};

}  // namespace

namespace {

// Frees what a halftone built for the library (threshold storage).
void free_kq_hts(pcl_ht_t* pht)
{
    kq_memory_t* memory = pht->rc.memory;
    for (pcl_ht_thresh_t& t : pht->thresholds) {
        if (t.data)
            kq_free_object(memory, t.data, "free_kq_hts");
        // Clearing the record prevents a second free: pcl_ht_unshare runs this on an object that
        // lives on, and free_pcl_ht runs it again at the end.
        t = pcl_ht_thresh_t{};
    }
    pht->pfg_ht = pht->pim_ht = nullptr;
}

// Runs when the last reference goes. The object's own storage is freed last, since the attachments
// are reached through it.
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
    // The count of 1 belongs to the caller, which must store the pointer or release it.
    rc_init_free(pht, memory, 1, free_pcl_ht);
    for (int i = 0; i < 3; ++i)
        pht->comps[i] = pcl_ht_component_t{i, 1.0f, nullptr};
    pht->render_method = pht->orig_render_method = 3;
    *ppht = pht;
    return 0;
}

}  // namespace

// The default is created once and shared. The state keeps its own reference beside the one in
// *ppht, so the first setter used on *ppht makes a copy and the default stays unchanged.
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

// Makes *ppht ready to be modified. A sole holder keeps its object but loses the halftones built
// from it, which the coming change would make stale. Otherwise a copy is made that shares the
// dither and lookup tables by count and leaves the built halftones behind. On failure *ppht still
// points to the old object.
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
        // A table used by all three components gains three counts here, matching the three that
        // free_pcl_ht drops.
        rc_increment(pnew->comps[i].plktbl);
    }
    pnew->pdither = pold->pdither;
    rc_increment(pnew->pdither);
    pnew->render_method = pold->render_method;
    pnew->orig_render_method = pold->orig_render_method;
    pnew->is_gray_render_method = pold->is_gray_render_method;
    // The caller's reference moves to the copy. The old object had at least two, so it survives
    // for its other holders.
    rc_decrement(pold, "unshare pcl halftone object");
    *ppht = pnew;
    return 0;
}

// Passing null removes the table. With none installed there is nothing to remove, and returning
// early avoids a needless copy.
int pcl_ht_set_lookup_tbl(pcl_ht_t** ppht, pcl_lookup_tbl_t* plktbl)
{
    if (plktbl) {
        // A table for a colour space numbered above 1 is passed over with success, and the
        // halftone keeps the table it had.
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

int pcl_ht_update_cspace(pcl_state_t* pcs, pcl_ht_t** ppht, int old_type, int new_type)
{
    pcl_ht_t* pht = *ppht;
    // Built halftones that depend on the kind of colour space are dropped
    // when the palette moves between device and CIE spaces.
    if (!pht->pfg_ht && !pht->pim_ht)
        return 0;
    const int method = pht->render_method;
    // The range test must come first because the method indexes rendering_info.
    if (method < 0 || method >= pcl_num_render_methods ||
        !(pcs->rendering_info[method].flags & pcl_rm_cspace_dependent))
        return 0;
    // Two types on the same side of pcl_cspace_CMY give equal results, so only a move across that
    // boundary goes further.
    if ((old_type <= pcl_cspace_CMY) == (new_type <= pcl_cspace_CMY))
        return 0;
    // Nothing is edited afterwards; the call is made because either of its paths leaves *ppht
    // without the old built halftones.
    return pcl_ht_unshare(ppht);
}

int pcl_ht_set_udither(pcl_ht_t** ppht, pcl_udither_t* pdither)
{
    const int code = pcl_ht_unshare(ppht);
    if (code < 0)
        return code;
    // The halftone takes its own reference, so the caller still has to release the one it holds.
    pcl_obj_copy_from((*ppht)->pdither, pdither, "pcl_udither_copy_from");
    return 0;
}

// Stores the inverse, so gamma 2 becomes 0.5, and 0 is taken as the neutral 1. Gamma and a lookup
// table exclude each other here: setting gamma releases the table.
int pcl_ht_set_gamma(pcl_ht_t** ppht, float gamma)
{
    const float inv_gamma = gamma == 0 ? 1.0f : 1.0f / gamma;
    pcl_ht_t* pht = *ppht;
    // Looking at component 0 is enough because the setters write the same values to all three.
    // With a table present the work goes on even for an equal gamma, since the table must still be
    // dropped.
    if (pht->comps[0].inv_gamma == inv_gamma && !pht->comps[0].plktbl)
        return 0;
    const int code = pcl_ht_unshare(ppht);
    if (code < 0)
        return code;
    for (pcl_ht_component_t& c : (*ppht)->comps) {
        c.inv_gamma = inv_gamma;
        pcl_obj_release(c.plktbl, "pcl_lookup_tbl_release");
    }
    return 0;
}

// Numbers outside the table are ignored with success. The comparison uses the remapped number:
// with the built-in mapping, asking for 4 on a new halftone gives 3, which it already has, so no
// copy is made.
int pcl_ht_set_render_method(pcl_state_t* pcs, pcl_ht_t** ppht, int method)
{
    if (method < 0 || method >= pcl_num_render_methods)
        return 0;
    const int r = pcs->rendering_remap[method];
    if (r == (*ppht)->orig_render_method)
        return 0;
    const int code = pcl_ht_unshare(ppht);
    if (code < 0)
        return code;
    pcl_ht_t* pht = *ppht;
    pht->render_method = pht->orig_render_method = r;
    pht->is_gray_render_method = 0;
    return 0;
}

namespace {

// Installs the 16 × 16 ordered dither with the identity transfer and phase
// (0, 0) in the graphics state; devices of more than 30 levels per
// component are left alone by the service.
int install_ordered_dither(pcl_state_t* pcs)
{
    if (!pcs->pgs)
        return kq_error_undefined;
    return pl_set_pcl_halftone(pcs->pgs, kq_identity_transfer, 16, 16, ordered_dither_data,
                               sizeof ordered_dither_data, 0, 0);
}

}  // namespace

// Installs the dither once per state. The flag is set only on success, so a failed attempt is
// repeated at the next call; clearing the flag forces a new installation.
int pcl_ht_set_halftone(pcl_state_t* pcs, pcl_ht_t**, int, bool)
{
    if (pcs->halftone_set)
        return 0;
    const int code = install_ordered_dither(pcs);
    if (code >= 0)
        pcs->halftone_set = true;
    return code;
}

bool pcl_ht_is_all_gray_palette(pcl_state_t* pcs) { return pcs->monochrome_mode; }

int pcl_ht_remap_render_method(pcl_state_t*, pcl_ht_t**, bool) { return 0; }

// Rebuilds the active mapping from the default one, so switching back to colour loses nothing. In
// monochrome the two tables are chained: with the built-in mapping, request 4 gives 3 and then 5.
// A halftone that already exists keeps its method until pcl_ht_set_render_method is called for it.
void pcl_ht_set_print_mode(pcl_state_t* pcs, bool monochrome)
{
    for (int i = 0; i < pcl_num_render_methods; ++i) {
        const std::uint8_t m = pcs->dflt_rendering_remap[i];
        pcs->rendering_remap[i] = monochrome ? monochrome_remap[m] : m;
    }
}

namespace {

// A dither the device supplies as "Dither_%d": a dictionary with Type,
// Height, Width, Data, optional NumPlanes and, for type 1, NumLevels.
pcl_ht_builtin_dither_t* read_device_dither(kq_c_param_list* plist, const char* key, kq_memory_t* memory)
{
    kq_param_collection dict{};
    if (param_begin_xmit_collection(plist, key, &dict, kq_param_collection_dict) != 0)
        return nullptr;
    int type = -1, height = 0, width = 0, nplanes = 1, nlevels = 0;
    kq_param_string data{};
    pcl_ht_builtin_dither_t* pdither = nullptr;
    // A result of 0 means the key was found. NumPlanes is tested with >= 0 instead, so a missing
    // key passes and leaves the preset 1.
    if (param_read_int(dict.list, "Type", &type) == 0 && param_read_int(dict.list, "Height", &height) == 0 &&
        param_read_int(dict.list, "Width", &width) == 0 && param_read_string(dict.list, "Data", &data) == 0 &&
        param_read_int(dict.list, "NumPlanes", &nplanes) >= 0 && height > 0 && width > 0 && nplanes > 0 &&
        (type == 0 || (type == 1 && param_read_int(dict.list, "NumLevels", &nlevels) == 0 && nlevels > 0))) {
        // Type 0 takes one byte per cell, so 16 × 16 in one plane needs 256. Type 1 takes one bit
        // per cell with rows padded to whole bytes: width 20 gives 3 bytes, and with height 16, 4
        // levels and one plane that makes 192.
        const std::uint64_t need = type == 0 ? static_cast<std::uint64_t>(height) * width * nplanes
                                             : static_cast<std::uint64_t>((width + 7) / 8) * height * nlevels * nplanes;
        if (data.size >= need) {
            pdither = kq_alloc_struct_object<pcl_ht_builtin_dither_t>(memory, &st_ht_builtin_dither_t,
                                                                      "read device dither");
            if (pdither) {
                *pdither = pcl_ht_builtin_dither_t{type, nplanes, height, width, nlevels, data.data, nullptr};
                // Data that is not persistent may go away with the parameter list, which the
                // caller releases, so it is copied. The owned field records that the copy has to
                // be freed with the dither.
                if (!data.persistent) {
                    auto* copy = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, data.size, "read device dither"));
                    if (!copy) {
                        kq_free_object(memory, pdither, "read device dither");
                        pdither = nullptr;
                    } else {
                        std::memcpy(copy, data.data, data.size);
                        pdither->owned = copy;
                        pdither->pdata = copy;
                    }
                }
            }
        }
    }
    // Reached on success and on rejection alike, so the collection opened above is closed in both
    // cases.
    param_end_xmit_collection(plist, key, &dict);
    return pdither;
}

}  // namespace

// Fills the tables with the built-in values and then lets the device override them. Having no
// device, or one that cannot report its parameters, is no error: the built-in values stand.
int pcl_ht_init_render_methods(pcl_state_t* pcs, kq_memory_t* memory)
{
    if (pcs->pdflt_ht)
        return 0;
    std::memcpy(pcs->rendering_info, default_rendering_info, sizeof pcs->rendering_info);
    std::memcpy(pcs->dflt_rendering_remap, rendering_remap, sizeof pcs->dflt_rendering_remap);
    std::memcpy(pcs->rendering_remap, rendering_remap, sizeof pcs->rendering_remap);
    kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
    if (!dev)
        return 0;
    kq_c_param_list list;
    kq_c_param_list_write(&list, memory);
    if (kq_get_device_or_hw_params(dev, &list, false) < 0) {
        kq_c_param_list_release(&list);
        return 0;
    }
    // The device has written its parameters into the list; it must be switched to reading before
    // the lookups below.
    kq_c_param_list_read(&list);
    for (int i = 0; i < pcl_num_render_methods; ++i) {
        if (pcs->rendering_info[i].flags & pcl_rm_fixed)
            continue;
        char key[16];
        std::snprintf(key, sizeof key, "Dither_%d", i);
        pcl_ht_builtin_dither_t* pdither = read_device_dither(&list, key, memory);
        if (!pdither)
            continue;
        if (i == 0) {
            // Method 0 keeps the built-in dither.
            if (pdither->owned)
                kq_free_object(memory, pdither->owned, "read device dither");
            kq_free_object(memory, pdither, "read device dither");
            continue;
        }
        // device_dithers owns the record and is what pcl_ht_free_render_methods walks; the pointer
        // in rendering_info only borrows it.
        pcs->device_dithers[i] = pdither;
        pcs->rendering_info[i].pbidither = pdither;
    }
    kq_param_string remap{};
    if (param_read_string(&list, "RenderRemap", &remap) == 0 && remap.size >= pcl_num_render_methods) {
        bool ok = true;
        // The map is taken whole or not at all. Its entries later index rendering_info and
        // monochrome_remap, so a single number out of range rejects it.
        for (int i = 0; i < pcl_num_render_methods; ++i)
            ok = ok && remap.data[i] < pcl_num_render_methods;
        // Only the default mapping changes here; pcl_ht_set_print_mode carries it into the active
        // one.
        if (ok)
            std::memcpy(pcs->dflt_rendering_remap, remap.data, pcl_num_render_methods);
    }
    kq_c_param_list_release(&list);
    return 0;
}

void pcl_ht_free_render_methods(pcl_state_t* pcs)
{
    // Clearing each pointer makes a repeated call harmless. The borrowed pointers in
    // rendering_info must not be followed after this.
    for (pcl_ht_builtin_dither_t*& p : pcs->device_dithers) {
        if (!p)
            continue;
        if (p->owned)
            kq_free_object(pcs->memory, p->owned, "read device dither");
        kq_free_object(pcs->memory, p, "read device dither");
        p = nullptr;
    }
}

const std::uint8_t* pcl_udither_get_threshold(const pcl_udither_t* pdither, int plane)
{
    // The thresholds follow a 6-byte header. With three planes they lie one after another, so
    // plane 2 of an 8 × 4 matrix starts at 6 + 2 × 32 = 70. With one plane the argument has no
    // effect and all colours share the same cells.
    const std::uint8_t* p = pdither->data + 6;
    if (pdither->data[1] == 3)
        p += static_cast<std::size_t>(plane) * pdither->height * pdither->width;
    return p;
}

// ---- Commands --------------------------------------------------------------------------------

namespace {

void free_udither(kq_memory_t* memory, void* object, const char* cname)
{
    auto* p = static_cast<pcl_udither_t*>(object);
    kq_free_object(memory, p->data, cname);
    kq_free_object(memory, p, cname);
}

void free_lookup_tbl(kq_memory_t* memory, void* object, const char* cname)
{
    auto* p = static_cast<pcl_lookup_tbl_t*>(object);
    kq_free_object(memory, p->ptbl, cname);
    kq_free_object(memory, p, cname);
}

}  // namespace

// Ignored during raster graphics. Data that is too short or has impossible dimensions is also
// dropped with success, leaving the current matrix in force; only a failed allocation or the
// palette call can return an error.
int download_dither_matrix(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode || !args->data)
        return 0;
    const std::uint32_t n = uint_value(args);
    const std::uint8_t* data = args->data;
    // Six header bytes and at least one cell; this must hold before the header is read.
    if (n < 7)
        return 0;
    const int nplanes = data[1];
    // Height and width are stored high byte first, so bytes 1 and 0 mean 256.
    const std::uint32_t height = (static_cast<std::uint32_t>(data[2]) << 8) | data[3];
    const std::uint32_t width = (static_cast<std::uint32_t>(data[4]) << 8) | data[5];
    // 64-bit: 3 × 65535 × 65535 does not fit 32 bits.
    const std::uint64_t need = 6 + static_cast<std::uint64_t>(nplanes) * height * width;
    // Three planes of 2 × 4 need 6 + 24 = 30 bytes. Surplus bytes are accepted but not copied.
    if ((nplanes != 1 && nplanes != 3) || height == 0 || width == 0 || n < need)
        return 0;
    auto* pdither = kq_alloc_struct_object<pcl_udither_t>(pcs->memory, &st_udither_t, "download dither matrix");
    if (!pdither)
        return kq_error_vmerror;
    rc_init_free(pdither, pcs->memory, 1, free_udither);
    pdither->height = static_cast<std::uint16_t>(height);
    pdither->width = static_cast<std::uint16_t>(width);
    // The narrowing loses nothing: need is at most n here, and n has 32 bits.
    pdither->size = static_cast<std::uint32_t>(need);
    pdither->data = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, pdither->size, "donwload dither matrix"));
    if (!pdither->data) {
        kq_free_object(pcs->memory, pdither, "download dither matrix");
        return kq_error_vmerror;
    }
    std::memcpy(pdither->data, data, pdither->size);
    // Raises zero thresholds to 1, starting after the header so that its zero bytes are kept.
    for (std::uint32_t i = 6; i < pdither->size; ++i)
        if (pdither->data[i] == 0)
            pdither->data[i] = 1;
    const int code = pcl_palette_set_udither(pcs, pdither);
    // Drops the reference held by this function whether the palette call succeeded or not. If
    // nothing else took one, the matrix is freed here.
    rc_decrement(pdither, "pcl_udither_release");
    return code;
}

// A length of 0 removes the current table, and any other length than the full table size is
// ignored, as is the whole command in raster graphics or under pcl5e.
int set_lookup_tbl(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode || pcs->personality == pcl5e)
        return 0;
    const std::uint32_t n = uint_value(args);
    if (n == 0)
        return pcl_palette_set_lookup_tbl(pcs, nullptr);
    if (n != pcl_lookup_tbl_size || !args->data)
        return 0;
    auto* ptbl = kq_alloc_struct_object<pcl_lookup_tbl_t>(pcs->memory, &st_lookup_tbl_t, "set color lookup table");
    if (!ptbl)
        return kq_error_vmerror;
    rc_init_free(ptbl, pcs->memory, 1, free_lookup_tbl);
    ptbl->ptbl = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, pcl_lookup_tbl_size, "set color lookup table"));
    if (!ptbl->ptbl) {
        kq_free_object(pcs->memory, ptbl, "set color lookup table");
        return kq_error_vmerror;
    }
    std::memcpy(ptbl->ptbl, args->data, pcl_lookup_tbl_size);
    if (ptbl->ptbl[0] == pcl_cspace_CMY) {
        // A CMY table becomes its RGB form: each section reversed and complemented.
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* t = ptbl->ptbl + 2 + 256 * c;
            // Reads from the command's data, not from the copy: reversing in place would overwrite
            // entries still to be read. If old[245] is 200, t[10] becomes 55.
            const std::uint8_t* old = args->data + 2 + 256 * c;
            for (int i = 0; i < 256; ++i)
                t[i] = static_cast<std::uint8_t>(255 - old[255 - i]);
        }
        // The type byte must match the converted contents before the table is handed on.
        ptbl->ptbl[0] = pcl_cspace_RGB;
    }
    const int code = pcl_palette_set_lookup_tbl(pcs, ptbl);
    rc_decrement(ptbl, "pcl_lookup_tbl_release");
    return code;
}

int set_gamma_correction(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode || pcs->personality == pcl5e)
        return 0;
    const float gamma = float_value(args);
    // Values out of range leave the current gamma alone. 0 is let through, and pcl_ht_set_gamma
    // treats it as neutral.
    if (gamma < 0 || gamma > 32767)
        return 0;
    return pcl_palette_set_gamma(pcs, gamma);
}

}  // namespace corvane
