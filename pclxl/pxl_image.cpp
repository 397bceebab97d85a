// PCL XL raster data: the colour space of a bitmap, raster patterns (their
// records, dictionaries and cached tiles), images drawn at the current
// point, raster patterns defined by id, and scan lines filled with the
// brush.  Image and pattern rows share one row decoder (uncompressed,
// run-length, JPEG and delta-row blocks).
#include <cstring>

#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_types.h"
#include "base/memory/memory.h"
#include "base/pattern/pattern_cache.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_operators.h"
#include "pl/pl_services.h"

namespace corvane {

const kq_struct_type_t st_px_pattern = kq_make_struct_type<px_pattern_t>("px_pattern_t");

// ---- Bitmap colour spaces -------------------------------------------------------------

int px_image_color_space(kq_image1_t* image, const px_bitmap_params_t* params, const std::uint8_t* palette,
                         std::uint32_t palette_size, kq_state* pgs) {
    kq_memory_t* mem = kq_state_memory(pgs);
    kq_color_space* base = nullptr;
    switch (params->color_space) {
    case 1: base = kq_cspace_new_DeviceGray(mem); break;
    case 2: base = kq_cspace_new_DeviceRGB(mem); break;
    case 5:
    case 6:
        if (pl_cspace_init_SRGB(&base, pgs) < 0) return errorInsufficientMemory;
        break;
    default: return errorIllegalAttributeValue;
    }
    if (!base) return errorInsufficientMemory;
    kq_color_space* pcs = base;
    if (params->indexed) {
        auto* table = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, palette_size, "px_image_color_space(palette)"));
        if (!table) {
            rc_decrement_cs(base, "px_image_color_space");
            return errorInsufficientMemory;
        }
        if (palette_size) std::memcpy(table, palette, palette_size);
        const int code = kq_cspace_build_Indexed(&pcs, base, 1 << params->depth, table, palette_size, mem);
        rc_decrement_cs(base, "px_image_color_space");
        if (code < 0) {
            kq_free_object(mem, table, "px_image_color_space(palette)");
            return code == kq_error_vmerror ? errorInsufficientMemory : errorImagePaletteMismatch;
        }
    }
    kq_image_t_init_adjust(image, pcs, true);
    image->BitsPerComponent = params->depth;
    if (params->indexed) {
        image->Decode[0] = 0;
        image->Decode[1] = static_cast<float>((1 << params->depth) - 1);
    }
    // An sRGB image starts from sRGB black when the current colour has
    // components (the colour an image combines with).
    if ((params->color_space == 5 || params->color_space == 6) && pgs->color[0].color_space &&
        kq_color_space_num_components(pgs->color[0].color_space) > 0)
        pl_setSRGBcolor(pgs, 0, 0, 0);
    return 0;
}

// ---- Raster pattern records -----------------------------------------------------------

void rc_free_px_pattern(kq_memory_t* memory, void* object, const char*) {
    auto* pattern = static_cast<px_pattern_t*>(object);
    if (pattern->palette) kq_free_object(memory, pattern->palette, "rc_free_px_pattern(palette)");
    if (pattern->data) kq_free_object(memory, pattern->data, "rc_free_px_pattern(data)");
    kq_free_object(memory, pattern, "rc_free_px_pattern");
}

void px_free_pattern(kq_memory_t*, void* object, const char* client_name) {
    auto* pattern = static_cast<px_pattern_t*>(object);
    rc_decrement(pattern, client_name);
}

void px_pattern_key(std::int32_t id, std::uint8_t key[4]) {
    const auto u = static_cast<std::uint32_t>(id);
    key[0] = static_cast<std::uint8_t>(u >> 24);
    key[1] = static_cast<std::uint8_t>(u >> 16);
    key[2] = static_cast<std::uint8_t>(u >> 8);
    key[3] = static_cast<std::uint8_t>(u);
}

namespace {

bool px_pattern_purge_proc(const kx_color_tile* ctile, void* data) {
    const int level = *static_cast<const int*>(data);
    return static_cast<std::uint64_t>(ctile->uid.id) % 3 <= static_cast<std::uint64_t>(level);
}

}  // namespace

void px_purge_pattern_cache(px_state_t* pxs, int level) {
    if (!pxs->pgs) return;
    if (kx_pattern_cache* cache = pxs->pgs->pattern_cache) kx_pattern_cache_winnow(cache, px_pattern_purge_proc, &level);
}

void px_image_cleanup(px_state_t* pxs) {
    if (pxs->download_dither) {
        kq_free_object(pxs->memory, pxs->download_dither, "px_image_cleanup(dither matrix)");
        pxs->download_dither = nullptr;
        pxs->download_dither_size = 0;
    }
}

}  // namespace corvane
