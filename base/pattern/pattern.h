// Patterns: what every pattern type shares.  A template describes a pattern
// apart from any graphics state; instantiating it against a state and a
// pattern matrix gives a counted instance carrying its own copy of the
// state, in which one cell is later painted.  A client colour of the
// Pattern colour space (index 11) points to an instance; an uncoloured
// pattern takes its colour from the client colour's components in the
// Pattern space's base space.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/core/unique_id.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;
struct kx_device;
struct kx_device_color;
struct kq_pattern_template_t;
using kq_pattern_instance_t = kq_pattern_instance;

// One static record per pattern type.
struct kq_pattern_type {
    int PatternType;
    bool (*uses_base_space)(const kq_pattern_template_t* ptemp);
    int (*make_pattern)(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                        const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem);
    const kq_pattern_template_t* (*get_pattern)(const kq_pattern_instance_t* pinst);
    int (*remap_color)(const kq_client_color* pcc, const kq_color_space* pcs,
                       kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                       int select);
    int (*set_color)(const kq_client_color* pcc, kq_state* pgs);
};

// A unique id of none is the largest long with no extended values.
inline constexpr std::int64_t kq_no_uid = 9223372036854775807LL;

// The head of every template.
struct kq_pattern_template_t {
    const kq_pattern_type* type;
    int PatternType;
    kq_uid uid;
    void* client_data;   // the maker's own data
};
static_assert(std::is_trivially_copyable_v<kq_pattern_template_t>);
extern const kq_struct_type_t st_pattern_template;   // "kq_pattern_template_t"

// The head of every instance.
struct kq_pattern_instance {
    rc_header rc;
    const kq_pattern_type* type;
    kq_state* saved;             // owned: the state one cell is painted in
    std::uint64_t pattern_id;
};
static_assert(std::is_trivially_copyable_v<kq_pattern_instance>);
extern const kq_struct_type_t st_pattern_instance;   // "kq_pattern_instance_t"

extern const kq_color_space_type kq_color_space_type_Pattern;
extern const kq_struct_type_t st_color_space_Pattern;   // "kq_color_space_Pattern"

void kq_pattern_common_init(kq_pattern_template_t* ptemp, const kq_pattern_type* type);
int kq_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                    const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem);
// Allocates an instance with the type's descriptor, copies the state with
// the pattern matrix concatenated and stores it in the client colour.  0 or -25.
int kq_make_pattern_common(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                           const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem,
                           const kq_struct_type_t* pstype);
void rc_free_pattern_instance(kq_memory_t* mem, void* pinst, const char* cname);
// Adds delta to the count of the colour's instance; at 0 it is freed and
// the colour's reference cleared.
void kq_pattern_reference(kq_client_color* pcc, int delta);
const kq_pattern_template_t* kq_get_pattern(const kq_client_color* pcc);

// Makes the current space a Pattern space over it (never nested).  0, -21
// inside a cached glyph, -25.
int kq_setpatternspace(kq_state* pgs);
int kq_setpattern(kq_state* pgs, const kq_client_color* pcc);
// A Pattern space over the base (or none); -15 for a Pattern base, -25.
int kq_cspace_build_Pattern1(kq_color_space** ppcs, kq_color_space* pbase, kq_memory_t* mem);

// The slots of the Pattern space type.
int kx_num_components_Pattern(const kq_color_space* pcs);
void kx_init_Pattern(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_Pattern(kq_client_color* pcc, const kq_color_space* pcs);
int kx_remap_Pattern(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select);
int kx_install_Pattern(kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_Pattern(const kq_color_space* pcs, kq_state* pgs);
void kx_final_Pattern(kq_color_space* pcs);
void kx_adjust_color_Pattern(const kq_client_color* pcc, const kq_color_space* pcs, int delta);
int kx_serialize_Pattern(const kq_color_space* pcs, stream* s);

// The device colour that paints nothing: a pattern colour without a tile.
void kx_set_null_pattern_color(kx_device_color* pdc);

}  // namespace corvane
