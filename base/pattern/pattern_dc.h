// Pattern device colours: five device-colour kinds that refer to a cached
// tile (by pointer and by its 64-bit id).  Coloured tiles are painted with
// their own colours (`kx_dc_pattern`, `kx_dc_pattern_trans`); uncoloured
// tiles paint a plain base colour (pure, binary or coloured halftone)
// through the tile's mask.  Pattern colours with their whole tile are
// written into band lists and read back into the reader's own cache.
//
// The band-list form, all multi-byte fields in the machine's byte order:
// an 88-byte header (tile id, two region sizes, band-list tile size, step
// matrix as six floats, tile box as four doubles, form flags, depth, tiling
// type, simple and overlap flags, 2 reserved bytes), then by form: the
// raster form (a 40-byte bitmap record and the colour bits, then the same
// for the mask when there is one), the transparent form (nine int32 and the
// buffer bytes) or the band-list form (block file then command file).
#pragma once

#include <cstdint>

#include "base/color/dc_pure.h"
#include "base/pattern/pattern_cache.h"

namespace corvane {

extern const kx_device_color_type kx_dc_pattern;   // defined here (weakly named in dc_pure.h)
extern const kx_device_color_type kx_dc_pattern_trans;
extern const kx_device_color_type kx_dc_pure_masked;
extern const kx_device_color_type kx_dc_binary_masked;
extern const kx_device_color_type kx_dc_colored_masked;
inline constexpr const kx_device_color_type* kx_dc_type_pattern = &kx_dc_pattern;
extern const kq_struct_type_t st_dc_pattern;           // "dc_pattern"
extern const kq_struct_type_t st_dc_pure_masked;       // "dc_pure_masked"
extern const kq_struct_type_t st_dc_binary_masked;     // "dc_binary_masked"
extern const kq_struct_type_t st_dc_colored_masked;    // "dc_colored_masked"

inline constexpr std::uint32_t kx_pattern_header_size = 88;
inline constexpr std::uint32_t kx_pattern_bitmap_record_size = 40;
inline constexpr std::uint32_t kx_pattern_trans_record_size = 36;

bool kx_dc_is_pattern1_color(const kx_device_color* pdc);
bool kx_dc_is_pattern1_color_clist_based(const kx_device_color* pdc);
// True when the colour paints only where its pattern tile does: an uncoloured
// tile with a mask, a coloured tile with a mask of painted pixels, a
// transparency buffer or a band list.  Such a colour limits what is drawn
// with it even under a raster operation that ignores the texture.
bool kx_dc_pattern_limits_drawing(const kx_device_color* pdc);
kx_bitmap_id kq_dc_get_pattern_id(const kx_device_color* pdc);
void kx_set_pattern_procs_trans(kx_device_color* pdc);
void kx_set_pattern_procs_standard(kx_device_color* pdc);
bool kx_pattern_procs_istrans(const kx_device_color* pdc);
// The transparency buffer of the colour's tile, or none.
kx_pattern_trans* kx_pattern1_get_transptr(const kx_device_color* pdc);

void kx_dc_pattern_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc);
int kx_dc_pattern_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                       int select);
bool kx_dc_pattern_equal(const kx_device_color* a, const kx_device_color* b);
int kx_dc_pattern_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                        const kx_device* dev, std::int64_t offset, std::uint8_t* data,
                        std::uint32_t* psize);
int kx_dc_pattern_read(kx_device_color* pdc, const kq_imager_state* pis,
                       const kx_device_color* prior, const kx_device* dev, std::int64_t offset,
                       const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem);
int kx_dc_pattern_read_raster(kx_color_tile* ptile, const std::uint8_t* header,
                              std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                              kq_memory_t* mem);
int kx_dc_pattern_read_trans_buff(kx_color_tile* ptile, std::int64_t offset,
                                  const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem);

// ---- Tiling fills (the kinds' fill_rectangle) --------------------------------------------

int kx_dc_pattern_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h,
                                 kx_device* dev, kq_logical_operation lop,
                                 const kx_rop_source* source);
int kx_dc_pat_trans_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h,
                                   kx_device* dev, kq_logical_operation lop,
                                   const kx_rop_source* source);
int kx_dc_pure_masked_fill_rect(const kx_device_color* pdc, int x, int y, int w, int h,
                                kx_device* dev, kq_logical_operation lop,
                                const kx_rop_source* source);
int kx_dc_binary_masked_fill_rect(const kx_device_color* pdc, int x, int y, int w, int h,
                                  kx_device* dev, kq_logical_operation lop,
                                  const kx_rop_source* source);
int kx_dc_colored_masked_fill_rect(const kx_device_color* pdc, int x, int y, int w, int h,
                                   kx_device* dev, kq_logical_operation lop,
                                   const kx_rop_source* source);
int kx_trans_pattern_fill_rect(int xmin, int ymin, int xmax, int ymax, kx_color_tile* ptile,
                               kx_pattern_trans* fill_trans_buffer, kq_int_point phase);
int tile_rect_trans_simple(int xmin, int ymin, int xmax, int ymax, int px, int py,
                           const kx_color_tile* ptile, kx_pattern_trans* fill_trans_buffer);
int tile_rect_trans_blend(int xmin, int ymin, int xmax, int ymax, int px, int py,
                          const kx_color_tile* ptile, kx_pattern_trans* fill_trans_buffer);

// ---- Tile loading ----------------------------------------------------------------------

// Paints the colour's tile when the cache lacks it and inserts it; 0 when
// the tile is present afterwards.
int kx_pattern_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select);

}  // namespace corvane
