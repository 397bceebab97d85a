// Device colours: a colour already reduced to what the device can paint.
// Every device colour begins with its type, whose operations save, load,
// paint, compare, write into and read from a band list.  This file defines
// the record, the type, the three simplest kinds (none: not set yet; null:
// draws nothing; pure: one colour index), the table of kinds a band list can
// carry, the byte form of a colour index, the device's cached black and
// white, the RasterOp source of fills that have none, and the high-level
// saved colour of vector devices.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/device/device_types.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kx_device_color;
struct kx_device_halftone;
struct kx_device_color_saved;
struct kx_ht_tile;
struct kx_color_tile;

struct kx_device_color_type {
    const kq_struct_type_t* stype = nullptr;
    void (*save_dc)(const kx_device_color* pdc, kx_device_color_saved* psdc) = nullptr;
    const kx_device_halftone* (*get_dev_halftone)(const kx_device_color* pdc) = nullptr;
    int (*get_phase)(const kx_device_color* pdc, kq_int_point* pphase) = nullptr;
    // Prepares the colour for painting after it changed; 0 or an error.
    int (*load)(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select) = nullptr;
    // Paints a rectangle of whole pixels under a logical operation, with an
    // optional source operand.
    int (*fill_rectangle)(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                          kq_logical_operation lop, const kx_rop_source* source) = nullptr;
    // Paints the set bits of a 1-bit mask (the clear bits when invert).
    int (*fill_masked)(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                       int raster, kx_bitmap_id id, int x, int y, int w, int h, kx_device* dev,
                       kq_logical_operation lop, bool invert) = nullptr;
    bool (*equal)(const kx_device_color* a, const kx_device_color* b) = nullptr;
    // 0 written, 1 unchanged from the saved colour, negative on error; with
    // a size too small -15 and *psize the size needed.
    int (*write)(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device* dev,
                 std::int64_t offset, std::uint8_t* data, std::uint32_t* psize) = nullptr;
    // Bytes consumed or a negative error.
    int (*read)(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                const kx_device* dev, std::int64_t offset, const std::uint8_t* data,
                std::uint32_t size, kq_memory_t* memory) = nullptr;
    int (*get_nonzero_comps)(const kx_device_color* pdc, const kx_device* dev,
                             kx_color_index* pcomp_bits) = nullptr;
};

// Binary halftone: two colours and a level of one order.
struct kx_dc_binary {
    const kx_device_halftone* b_ht;
    kx_color_index color[2];          // pixels off, pixels on
    int b_level;
    int b_index;                      // component of the order, -1 the default
    kx_ht_tile* b_tile;               // the tile of the level, once loaded
};

// Coloured halftone: base and level per component.
struct kx_dc_colored {
    const kx_device_halftone* c_ht;
    std::uint16_t num_components;
    std::uint8_t c_base[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint32_t c_level[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint16_t alpha;
    kx_color_index plane_mask;
};

struct kx_device_color {
    const kx_device_color_type* type;
    union {
        struct {
            kx_color_index color;
        } pure;
        kx_dc_binary binary;
        kx_dc_colored colored;
        struct {
            kx_color_tile* p_tile;    // the cached tile, or none
        } pattern;                    // coloured pattern kinds
    } colors;
    kq_int_point phase;               // halftone phase the colour was made with
    int client_color_valid;           // client_color holds the source colour
    kq_client_color client_color;
    struct {
        std::uint64_t id;             // tile id of a pattern, 0 for none
        kx_color_tile* m_tile;        // the tile whose mask clips fills, or none
        struct {
            std::int16_t x, y;
        } m_phase;                    // negated screen phase for the mask
    } mask;                           // pattern kinds
};
static_assert(std::is_trivially_copyable_v<kx_device_color>);
extern const kq_struct_type_t st_device_color;   // "kx_device_color"

// What save_dc keeps: the type and the kind's data.
struct kx_device_color_saved {
    const kx_device_color_type* type;
    union {
        kx_color_index pure;
        struct {
            kx_color_index b_color[2];
            int b_level;
            int b_index;
        } binary;
        struct {
            std::uint64_t c_ht_id;
            std::uint8_t c_base[KX_DEVICE_COLOR_MAX_COMPONENTS];
            std::uint32_t c_level[KX_DEVICE_COLOR_MAX_COMPONENTS];
            std::uint16_t alpha;
        } colored;
        struct {
            std::uint64_t id;        // pattern (or tile) id
        } pattern;
    } colors;
    kq_int_point phase;
};
static_assert(std::is_trivially_copyable_v<kx_device_color_saved>);

extern const kx_device_color_type kx_dc_type_data_none;
extern const kx_device_color_type kx_dc_type_data_null;
extern const kx_device_color_type kx_dc_type_data_pure;
inline constexpr const kx_device_color_type* kx_dc_type_none = &kx_dc_type_data_none;
inline constexpr const kx_device_color_type* kx_dc_type_null = &kx_dc_type_data_null;
inline constexpr const kx_device_color_type* kx_dc_type_pure = &kx_dc_type_data_pure;

inline void set_nonclient_dev_color(kx_device_color* pdc, kx_color_index color) {
    pdc->type = kx_dc_type_pure;
    pdc->colors.pure.color = color;
    pdc->client_color_valid = 0;
}
inline void color_set_pure(kx_device_color* pdc, kx_color_index color) {
    pdc->type = kx_dc_type_pure;
    pdc->colors.pure.color = color;
}
inline void color_set_null(kx_device_color* pdc) { pdc->type = kx_dc_type_none; }
inline void color_set_null_pattern(kx_device_color* pdc) { pdc->type = kx_dc_type_null; }
inline bool color_is_pure(const kx_device_color* pdc) { return pdc->type == kx_dc_type_pure; }
inline bool color_is_null(const kx_device_color* pdc) { return pdc->type == kx_dc_type_null; }
inline bool color_is_set(const kx_device_color* pdc) { return pdc->type != kx_dc_type_none; }

// ---- The kinds table --------------------------------------------------------------

inline constexpr int kx_dc_type_table_size = 7;
// By band-list index: 0 none, 1 null, 2 pure, 3 pattern, 4 binary halftone,
// 5 coloured halftone, 6 well-tempered screen.  Kinds whose code is not
// linked into the program are absent (none).
extern const kx_device_color_type* const dc_color_type_table[kx_dc_type_table_size];
// The kinds of other files, referenced weakly so that the table links
// before they exist.
extern const kx_device_color_type kx_dc_pattern __attribute__((weak));
extern const kx_device_color_type kx_dc_type_data_ht_binary __attribute__((weak));
extern const kx_device_color_type kx_dc_type_data_ht_colored __attribute__((weak));
extern const kx_device_color_type kx_dc_type_data_wts __attribute__((weak));
int kx_get_dc_type_index(const kx_device_color* pdc);           // -1 when not in the table
const kx_device_color_type* kx_get_dc_type_from_index(int index);   // none outside 0-6
bool kx_device_color_equal(const kx_device_color* a, const kx_device_color* b);

// ---- Colour indices in a band list ------------------------------------------------

int kx_dc_write_color(kx_color_index color, const kx_device* dev, std::uint8_t* data,
                      std::uint32_t* psize);
int kx_dc_read_color(kx_color_index* pcolor, const kx_device* dev, const std::uint8_t* data,
                     std::uint32_t size);

// ---- Procedures the kinds share ------------------------------------------------------

void kx_dc_no_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc);
void kx_dc_pure_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc);
const kx_device_halftone* kx_dc_no_get_dev_halftone(const kx_device_color* pdc);
int kx_dc_no_get_phase(const kx_device_color* pdc, kq_int_point* pphase);
int kx_dc_ht_get_phase(const kx_device_color* pdc, kq_int_point* pphase);
int kx_dc_no_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select);
int kx_dc_pure_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h,
                              kx_device* dev, kq_logical_operation lop, const kx_rop_source* source);
int kx_dc_pure_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                           int raster, kx_bitmap_id id, int x, int y, int w, int h, kx_device* dev,
                           kq_logical_operation lop, bool invert);
// Paints each run of set bits (clear bits when invert) of each mask row
// with the colour's fill_rectangle, one row high; the first error wins.
int kx_dc_default_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                              int raster, kx_bitmap_id id, int x, int y, int w, int h,
                              kx_device* dev, kq_logical_operation lop, bool invert);
int kx_dc_no_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                   const kx_device* dev, std::int64_t offset, std::uint8_t* data,
                   std::uint32_t* psize);
int kx_dc_pure_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                     const kx_device* dev, std::int64_t offset, std::uint8_t* data,
                     std::uint32_t* psize);
int kx_dc_pure_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                    const kx_device* dev, std::int64_t offset, const std::uint8_t* data,
                    std::uint32_t size, kq_memory_t* memory);
int kx_dc_cannot_write(const kx_device_color* pdc, const kx_device_color_saved* psdc,
                       const kx_device* dev, std::int64_t offset, std::uint8_t* data,
                       std::uint32_t* psize);
int kx_dc_cannot_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                      const kx_device* dev, std::int64_t offset, const std::uint8_t* data,
                      std::uint32_t size, kq_memory_t* memory);
int kx_dc_no_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev,
                               kx_color_index* pcomp_bits);
int kx_dc_pure_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev,
                                 kx_color_index* pcomp_bits);

// ---- The device's black and white ----------------------------------------------------

kx_color_index kx_device_black(kx_device* dev);
kx_color_index kx_device_white(kx_device* dev);
void kx_device_decache_colors(kx_device* dev);
// Constant-colour sources of black index 0 and 1.
extern const kx_rop_source kx_rop_no_source_0;
extern const kx_rop_source kx_rop_no_source_1;
// The source of a fill that has none: the device's black as a constant.
void kx_set_rop_no_source(const kx_rop_source** psource, kx_rop_source* pno_source, kx_device* dev);

// ---- High-level saved colours (vector devices) ----------------------------------------

struct kx_hl_saved_color {
    std::uint64_t color_space_id;
    std::uint64_t pattern_id;
    int ccolor_valid;                 // always 0 as saved here
    kq_client_color ccolor;
    kx_device_color_saved saved_dev_color;
};
static_assert(std::is_trivially_copyable_v<kx_hl_saved_color>);

struct kq_state;
kq_state* kx_hld_get_gstate_ptr(const kq_imager_state* pis);
bool kx_hld_is_hl_color_available(const kq_imager_state* pis, const kx_device_color* pdc);
int kx_hld_get_color_space_and_ccolor(const kq_imager_state* pis, const kx_device_color* pdc,
                                      const kq_color_space** ppcs, const kq_client_color** ppcc);
int kx_hld_get_number_color_components(const kq_imager_state* pis);
int kx_hld_get_color_component(const kq_imager_state* pis, const kx_device_color* pdc, int comp,
                               float* val);
int kx_hld_save_color(const kq_imager_state* pis, const kx_device_color* pdc,
                      kx_hl_saved_color* psc);
void kx_hld_saved_color_init(kx_hl_saved_color* psc);
bool kx_hld_saved_color_equal(const kx_hl_saved_color* a, const kx_hl_saved_color* b);
bool kx_hld_saved_color_same_cspace(const kx_hl_saved_color* a, const kx_hl_saved_color* b);

}  // namespace corvane
