// Tiling patterns of the PDF writer: pattern colours whose cells come from
// the pattern cache's tiles (written as an image painted by a one-operator
// PatternType 1 stream) or were accumulated as content through the
// writer's pattern_manage.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/pdf/pdf_device.h"

namespace corvane {

struct kx_device_color;
struct kx_color_tile;
struct kx_strip_bitmap;
struct kq_color_space;
struct kq_pattern_instance;
struct psdf_set_color_commands_t;

// A Pattern resource: the common record and the equal pattern that stands
// for it in the output (an accumulated pattern found equal to an earlier
// one is not written; loading it loads the earlier one), or none.
struct pdf_pattern_t : pdf_resource_t {
    pdf_resource_t* substitute;
    bool of_shading;   // a PatternType 2 made for one fill, never looked up again
};
static_assert(std::is_trivially_copyable_v<pdf_pattern_t>);
extern const kq_struct_type_t st_pdf_pattern;   // "pdf_pattern_t"

// The resource that stands for a Pattern resource.
pdf_resource_t* pdf_substitute_pattern(pdf_resource_t* pres);

// Bytes of one repetition of the bitmap at `depth` bits a pixel.
std::int64_t tile_size(const kx_strip_bitmap* bm, int depth);
// False only below CompatibilityLevel 1.4 when the larger of the coloured
// tile (at its depth) and the mask (1 bit) exceeds 65500 bytes.
bool tile_size_ok(const kx_device_pdf* pdev, const kx_color_tile* p_tile,
                  const kx_color_tile* m_tile);

// Each writes the Pattern resource of a pattern colour and selects its
// colour space with the command set's colour-space operator; the caller
// writes the resource's name and "scn"/"SCN".  *ppres is null when an
// uncoloured pattern without a mask was written as a plain colour.
int pdf_put_colored_pattern(kx_device_pdf* pdev, const kx_device_color* pdc,
                            const kq_color_space* pcs, const psdf_set_color_commands_t* ppscc,
                            bool have_pattern_streams, pdf_resource_t** ppres);
int pdf_put_uncolored_pattern(kx_device_pdf* pdev, const kx_device_color* pdc,
                              const kq_color_space* pcs, const psdf_set_color_commands_t* ppscc,
                              bool have_pattern_streams, pdf_resource_t** ppres);

// A pattern's matrix from device space to the page's default user space
// (points), unless the pattern is drawn inside a form (form_depth 2 and up).
void pdf_pattern_matrix_to_points(const kx_device_pdf* pdev, kq_matrix* m);

// The mask tile as an image mask XObject; its object in *ppco.
int pdf_put_pattern_mask(kx_device_pdf* pdev, const kx_color_tile* m_tile, cos_object_t** ppco);
// The colour bits of one repetition (rows bottom-up, `depth` bits a pixel,
// whole bytes) as an image XObject in the writer's device space, with the
// mask tile's mask as its /Mask when given; its resource in *ppres.
int pdf_put_masked_bitmap(kx_device_pdf* pdev, const kx_strip_bitmap* bits, int depth,
                          const kx_color_tile* m_tile, pdf_resource_t** ppres);
// The PatternType 1 stream painting the image `pcs_image` once per cell.
int pdf_pattern(kx_device_pdf* pdev, const kx_device_color* pdc, const kx_color_tile* p_tile,
                const kx_color_tile* m_tile, cos_object_t* pcs_image, pdf_resource_t** ppres);
// The dictionary of a pattern accumulated as content (pattern_manage 1).
int pdf_store_pattern1_params(kx_device_pdf* pdev, pdf_resource_t* pres,
                              kq_pattern_instance* pinst);

// The writer's pattern_manage device procedure.
int kdev_pdf_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst,
                            int request);

// The resource key of a tile pattern: tile patterns and the cells of
// strip_tile_rectangle share the Pattern chains, so tile keys carry a tag.
inline constexpr std::uint64_t pdf_tile_pattern_key(std::uint64_t id) {
    return id ^ 0x8000000000000000ull;
}

}  // namespace corvane
