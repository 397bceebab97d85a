// The Pattern colour space, counted pattern instances and the selection of
// pattern colours.
#include "base/pattern/pattern.h"

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/stream.h"

namespace corvane {

// No collector runs: the descriptors only name the records.
const kq_struct_type_t st_pattern_template =
    kq_make_struct_type<kq_pattern_template_t>("kq_pattern_template_t");
const kq_struct_type_t st_pattern_instance =
    kq_make_struct_type<kq_pattern_instance>("kq_pattern_instance_t");
const kq_struct_type_t st_color_space_Pattern =
    kq_make_struct_type<kq_color_space>("kq_color_space_Pattern");

// Fills only the common head. The uid starts as kq_no_uid without extended values and client_data
// as null, so a maker that wants an identity or data of its own must set them after this call.
void kq_pattern_common_init(kq_pattern_template_t* ptemp, const kq_pattern_type* type) {
    ptemp->type = type;
    ptemp->PatternType = type->PatternType;
    ptemp->uid = kq_uid{kq_no_uid, nullptr};
    ptemp->client_data = nullptr;
}

// Dispatches through the template's type, so an initializer that sets it, such as
// kq_pattern_common_init, must have run on the template first.
int kq_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                    const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem) {
    return ptemp->type->make_pattern(pcc, ptemp, pmat, pgs, mem);
}

// The free procedure that kq_make_pattern_common installs in the count header. The saved state
// goes first because it is reached through the record, which is released next.
void rc_free_pattern_instance(kq_memory_t* mem, void* vinst, const char* cname) {
    auto* pinst = static_cast<kq_pattern_instance*>(vinst);
    kq_state_free(pinst->saved);
    rc_free_struct_only(mem, pinst, cname);
}

int kq_make_pattern_common(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                           const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem,
                           const kq_struct_type_t* pstype) {
    // Without an allocator, the instance and its state copy both live in the state's own memory.
    if (!mem) mem = kq_state_memory(pgs);
    void* p = kq_alloc_struct(mem, pstype, "kq_make_pattern_common");
    if (!p) return kq_error_vmerror;
    // pstype may describe a record larger than the common head, as the tiling patterns do;
    // clearing ssize bytes zeroes those extra fields too. This has to precede rc_init_free, which
    // fills in the header.
    std::memset(p, 0, pstype->ssize);
    auto* pinst = static_cast<kq_pattern_instance*>(p);
    rc_init_free(pinst, mem, 1, rc_free_pattern_instance);
    pinst->type = ptemp->type;
    kq_state* saved = kq_state_copy(pgs, mem);
    if (!saved) {
        kq_free_object(mem, pinst, "kq_make_pattern_common");
        return kq_error_vmerror;
    }
    // The matrix is concatenated to the copy, so pgs keeps its own. The copied path is then
    // dropped, so that painting the cell does not start with the caller's path.
    int code = kq_concat(saved, pmat);
    if (code >= 0) code = kq_newpath(saved);
    if (code < 0) {
        kq_state_free(saved);
        kq_free_object(mem, pinst, "kq_make_pattern_common");
        return code;
    }
    // Nothing after this point can return an error, so on failure the client colour still holds
    // its previous pointer. The instance starts with a count of 1, which now belongs to pcc; the
    // count of a pattern it held before is not lowered here.
    pinst->saved = saved;
    pcc->pattern = pinst;
    pinst->pattern_id = kq_next_ids(mem, 1);
    return 0;
}

void kq_pattern_reference(kq_client_color* pcc, int delta) {
    kq_pattern_instance* pinst = pcc->pattern;
    if (!pinst) return;
    if (rc_adjust(pinst, delta, "kq_pattern_reference")) pcc->pattern = nullptr;
}

// Null for a colour without a pattern; kx_restrict_Pattern tests for this before it looks at the
// template.
const kq_pattern_template_t* kq_get_pattern(const kq_client_color* pcc) {
    const kq_pattern_instance* pinst = pcc->pattern;
    return pinst ? pinst->type->get_pattern(pinst) : nullptr;
}

// ---- The Pattern colour space ---------------------------------------------------------

int kx_num_components_Pattern(const kq_color_space* pcs) {
    // The sign marks a Pattern space: over a base of 3 components the result is -(3 + 1) = -4, and
    // without a base it is -1. kq_cspace_build_Pattern1 relies on the sign to refuse such a space
    // as a base.
    if (pcs->params.pattern.has_base_space && pcs->base_space)
        return -(kq_color_space_num_components(pcs->base_space) + 1);
    return -1;
}

// Initializes the colour through the base space and does not set the pattern pointer itself;
// kq_setpatternspace clears that before it calls this.
void kx_init_Pattern(kq_client_color* pcc, const kq_color_space* pcs) {
    if (pcs->params.pattern.has_base_space && pcs->base_space)
        pcs->base_space->type->init_color(pcc, pcs->base_space);
}

// The components matter just to a pattern that takes its colour from the base space. With a null
// pattern, a coloured one or no base, the colour is left as it is.
void kx_restrict_Pattern(kq_client_color* pcc, const kq_color_space* pcs) {
    const kq_pattern_template_t* ptemp = kq_get_pattern(pcc);
    if (ptemp && ptemp->type->uses_base_space(ptemp) && pcs->params.pattern.has_base_space &&
        pcs->base_space)
        pcs->base_space->type->restrict_color(pcc, pcs->base_space);
}

// Mask and tile fields are cleared along with the type change, so that no id or tile pointer of an
// earlier colour stays behind in the record.
void kx_set_null_pattern_color(kx_device_color* pdc) {
    pdc->client_color_valid = 0;
    pdc->client_color.pattern = nullptr;
    pdc->mask.id = 0;
    pdc->mask.m_tile = nullptr;
    pdc->colors.pattern.p_tile = nullptr;
    pdc->type = &kx_dc_pattern;
}

int kx_remap_Pattern(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select) {
    // The remap procedure is found through the instance, so the null pattern has to be handled
    // here.
    if (pcc->pattern) return pcc->pattern->type->remap_color(pcc, pcs, pdc, pis, dev, select);
    kx_set_null_pattern_color(pdc);
    return 0;
}

int kx_install_Pattern(kq_color_space* pcs, kq_state* pgs) {
    if (!pcs->params.pattern.has_base_space || !pcs->base_space) return 0;
    return pcs->base_space->type->install_cspace(pcs->base_space, pgs);
}

int kx_set_overprint_Pattern(const kq_color_space*, kq_state*) { return 0; }

void kx_final_Pattern(kq_color_space*) {}

// Moves the instance's count and the base space's colour counts by the same delta. The client
// colour is const, so unlike kq_pattern_reference this leaves the pointer in place when the count
// reaches 0; a caller that releases must not follow it afterwards.
void kx_adjust_color_Pattern(const kq_client_color* pcc, const kq_color_space* pcs, int delta) {
    if (kq_pattern_instance* pinst = pcc->pattern) {
        rc_adjust(pinst, delta, "kx_adjust_color_Pattern");
    }
    if (pcs && pcs->params.pattern.has_base_space && pcs->base_space)
        pcs->base_space->type->adjust_color_count(pcc, pcs->base_space, delta);
}

// Writes the space type, a 4-byte base flag and, if the flag is set, the base space through its
// own serializer. A short write counts as an I/O error even when sputs itself reports none.
int kx_serialize_Pattern(const kq_color_space* pcs, stream* s) {
    int code = kx_serialize_cspace_type(pcs, s);
    if (code < 0) return code;
    const std::int32_t has = pcs->params.pattern.has_base_space;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &has, 4);   // the machine's byte order
    std::uint32_t written = 0;
    code = sputs(s, bytes, 4, &written);
    if (code < 0) return code;
    if (written != 4) return kq_error_ioerror;
    if (!has) return 0;
    return pcs->base_space->type->serialize(pcs->base_space, s);
}

const kq_color_space_type kq_color_space_type_Pattern = {
    .index = kq_color_space_index_Pattern,
    .can_be_base_space = 0,
    .can_be_alt_space = 0,
    .stype = &st_color_space_Pattern,
    .num_components = kx_num_components_Pattern,
    .init_color = kx_init_Pattern,
    .restrict_color = kx_restrict_Pattern,
    .concrete_space = kx_no_concrete_space,
    .concretize_color = kx_no_concretize_color,
    .remap_concrete_color = nullptr,
    .remap_color = kx_remap_Pattern,
    .install_cspace = kx_install_Pattern,
    .set_overprint = kx_set_overprint_Pattern,
    .final = kx_final_Pattern,
    .adjust_color_count = kx_adjust_color_Pattern,
    .serialize = kx_serialize_Pattern,
    .is_linear = kx_cspace_no_linear,
};

// The base is optional, and *ppcs is written on success alone.
int kq_cspace_build_Pattern1(kq_color_space** ppcs, kq_color_space* pbase, kq_memory_t* mem) {
    if (pbase && kq_color_space_num_components(pbase) < 0) return kq_error_rangecheck;
    kq_color_space* pcs = kq_cspace_alloc(mem, &kq_color_space_type_Pattern);
    if (!pcs) return kq_error_vmerror;
    if (pbase) {
        pcs->params.pattern.has_base_space = 1;
        pcs->base_space = pbase;
        // The new space takes a reference of its own and the caller keeps its own, unlike
        // kq_setpatternspace, which moves the state's reference without counting.
        rc_increment_cs(pbase);
    } else {
        pcs->params.pattern.has_base_space = 0;
    }
    *ppcs = pcs;
    return 0;
}

int kq_setpatternspace(kq_state* pgs) {
    if (pgs->in_cachedevice) return kq_error_undefined;
    kq_color_space* cur = pgs->color[0].color_space;
    if (cur && kq_color_space_get_index(cur) == kq_color_space_index_Pattern) return 0;
    kq_color_space* pcs = kq_cspace_alloc(pgs->memory, &kq_color_space_type_Pattern);
    if (!pcs) return kq_error_vmerror;
    // The state's reference to the current space moves into the new one.
    pcs->base_space = cur;
    pcs->params.pattern.has_base_space = 1;
    pgs->color[0].color_space = pcs;
    kq_client_color* pcc = pgs->color[0].client_color;
    pcc->pattern = nullptr;
    pcs->type->init_color(pcc, pcs);
    // The device colour was computed for the previous space, so it is marked as having no type.
    pgs->color[0].device_color->type = kx_dc_type_none;
    return 0;
}

// The space is switched first because kq_setcolor works in the state's current space. If
// kq_setcolor then fails, the switch is not undone here.
int kq_setpattern(kq_state* pgs, const kq_client_color* pcc) {
    const int code = kq_setpatternspace(pgs);
    if (code < 0) return code;
    return kq_setcolor(pgs, pcc);
}

}  // namespace corvane
