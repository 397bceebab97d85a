// The character cache: rendered glyph bitmaps kept so that a glyph shown
// again at the same size is painted from memory.
//
// Three layers live in the font directory:
//   - font/matrix pairs: one per font (or UniqueID) and character-matrix key,
//     on a ring most recently used first, at most `max_pairs`;
//   - cached characters: a header and the bitmap in one block, found through
//     an open-addressing hash table probed upward from the home slot;
//   - the bits cache: a ring of chunks in which the blocks are allocated in
//     order and reused in allocation order once the byte limit is reached.
//
// The table never grows.  At least one slot always stays empty, so every
// probe ends; when only that slot is left a glyph is drawn without being
// cached.  Removal shifts the following entries back (linear probing's
// backward-shift deletion), so every entry stays reachable from its home slot.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/core/unique_id.h"
#include "base/device/device_types.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_font;
struct kq_font_dir;
struct kx_device;
struct kx_device_memory;
struct kq_show_enum;
struct kx_xfont;
struct kx_xfont_procs;

// ---- Bits cache ----------------------------------------------------------------

// The header every block of a chunk starts with.  depth 0 marks a free block.
struct kx_cached_bits_head {
    std::uint32_t size;    // bytes, header included; a multiple of 8
    std::uint32_t depth;
};

struct kx_bits_cache_chunk {
    kx_bits_cache_chunk* next;   // circular
    std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t allocated;
};

struct kx_bits_cache {
    kx_bits_cache_chunk* chunks;   // the current chunk
    std::uint32_t next_offset;     // where the next allocation starts
    std::uint32_t bytes_allocated;
    std::uint32_t block_count;
};

void kx_bits_cache_init(kx_bits_cache* bc, kx_bits_cache_chunk* chunk);
void kx_bits_cache_chunk_init(kx_bits_cache_chunk* chunk, std::uint8_t* data, std::uint32_t size);
// 0 with *pcbh the new block; -1 with *pcbh none (no room at the end of the
// chunk) or the block in use that stands in the way.
int kx_bits_cache_alloc(kx_bits_cache* bc, std::uint32_t size, kx_cached_bits_head** pcbh);
void kx_bits_cache_shorten(kx_bits_cache* bc, kx_cached_bits_head* cbh, std::uint32_t diff,
                           kx_bits_cache_chunk* chunk);
void kx_bits_cache_free(kx_bits_cache* bc, kx_cached_bits_head* cbh, kx_bits_cache_chunk* chunk);

// ---- Pairs ---------------------------------------------------------------------------

// The TrueType objects a pair of a TrueType font carries (opened by the
// interpreter bridge through kx_attach_tt_interpreter).
struct kx_ttfReader;
struct ttfFont;

struct cached_fm_pair {
    kq_font* font;              // none while kept for its UID only
    kq_uid UID;                 // no_UniqueID when none
    int FontType;
    std::uint32_t hash;         // 0..548
    float mxx, mxy, myx, myy;   // key matrix
    int num_chars;
    int device_font_tried;
    kx_xfont* device_font;
    kq_memory_t* memory;        // of the device font
    int index;                  // position in the pair array
    ttfFont* tt_font;
    kx_ttfReader* tt_reader;
    int on_design_grid;
    int prev, next;             // ring links (indices)
};
static_assert(std::is_trivially_copyable_v<cached_fm_pair>);
extern const kq_struct_type_t st_cached_fm_pair;           // "cached_fm_pair"
extern const kq_struct_type_t st_cached_fm_pair_element;   // "cached_fm_pair[]"

// The UniqueID value meaning "no UID".
inline constexpr std::int64_t no_UniqueID = 0x7fffffffffffffffLL;
inline bool uid_is_valid(const kq_uid* uid) { return uid->id != no_UniqueID; }
inline void uid_set_invalid(kq_uid* uid) {
    uid->id = no_UniqueID;
    uid->xvalues = nullptr;
}

// ---- Cached characters ----------------------------------------------------------------

struct cached_char {
    kx_cached_bits_head head;       // size and depth (1, 2, 3 meaning 2, or 4)
    std::uint16_t width, height;    // pixels
    std::uint16_t shift;            // 0
    std::uint16_t raster;           // bytes per row, rows padded to 8 bytes
    kx_bitmap_id id;                // 0 while the bitmap is not final
    cached_fm_pair* pair;
    int linked;                     // in the hash table
    std::uint64_t code;             // glyph
    std::uint8_t wmode;
    kx_bits_cache_chunk* chunk;
    std::uint32_t loc;              // offset in the chunk
    int pair_index;
    kq_int_point subpixel_origin;
    std::uint64_t device_glyph;     // all bits set when none
    kq_fixed_point glyph_width;
    kq_fixed_point offset;          // origin to the bitmap's lower-left corner, negated
};
static_assert(std::is_trivially_copyable_v<cached_char>);
static_assert(sizeof(cached_char) % 8 == 0);
extern const kq_struct_type_t st_cached_char_ptr;   // "cached_char *"

inline constexpr std::uint64_t kx_no_device_glyph = ~std::uint64_t{0};

// The bitmap, right after the header.
inline std::uint8_t* cc_bits(cached_char* cc) { return reinterpret_cast<std::uint8_t*>(cc + 1); }
inline const std::uint8_t* cc_const_bits(const cached_char* cc) {
    return reinterpret_cast<const std::uint8_t*>(cc + 1);
}
inline int cc_depth(const cached_char* cc) { return static_cast<int>(cc->head.depth); }
inline bool cc_has_bits(const cached_char* cc) { return cc->id != 0; }

// ---- Directory records --------------------------------------------------------------

struct kx_pair_cache {
    int pairs_used;
    int max_pairs;
    cached_fm_pair* pair_array;
    int used;          // most recently used pair; max_pairs or more: empty
    int free;          // head of the free list, same convention
    int next_unused;   // next never-used index
};

struct kx_char_cache {
    kx_bits_cache bits;
    kq_memory_t* bits_memory;
    kq_memory_t* struct_memory;
    cached_char** table;
    std::uint32_t table_mask;
    std::uint32_t table_count;      // entries in the table
    std::uint32_t max_bits;
    std::uint32_t max_chars;
    std::uint32_t bits_allocated;
    std::uint32_t lower, upper;
};

// ---- Directory set-up ---------------------------------------------------------------

int kx_char_cache_alloc(kq_memory_t* mem, kq_memory_t* bits_mem, kq_font_dir* dir,
                        std::uint32_t max_bits, int max_pairs, std::uint32_t max_chars,
                        std::uint32_t upper);
// 0, or -25 when the initial chunk record cannot be allocated.
int kx_char_cache_init(kq_font_dir* dir);
// Frees every chunk, the table and the pair array (directory tear-down).
void kx_char_cache_free(kq_font_dir* dir);
// The table mask for a character limit: (n + n/2) | 31 widened to 2^k - 1.
std::uint32_t kx_char_table_mask_for(std::uint32_t max_chars);

// ---- Pairs ---------------------------------------------------------------------------

int kx_lookup_fm_pair(kq_font* font, const kq_matrix* char_tm, const kq_int_point* log2_scale,
                      int on_design_grid, cached_fm_pair** ppair);
int kx_add_fm_pair(kq_font_dir* dir, kq_font* font, const kq_uid* puid, const kq_matrix* char_tm,
                   const kq_int_point* log2_scale, int on_design_grid, cached_fm_pair** ppair);
void kx_compute_char_matrix(const kq_matrix* char_tm, const kq_int_point* log2_scale, float* mxx,
                            float* mxy, float* myx, float* myy);
void kx_compute_ccache_key(const kq_font* font, const kq_matrix* char_tm,
                           const kq_int_point* log2_scale, int on_design_grid, float* mxx,
                           float* mxy, float* myx, float* myy);
int kx_touch_fm_pair(kq_font_dir* dir, cached_fm_pair* pair);
int kx_provide_fm_pair_attributes(kq_font_dir* dir, kq_font* font, cached_fm_pair* pair,
                                  const kq_matrix* char_tm, const kq_int_point* log2_scale,
                                  int on_design_grid);
int kq_purge_fm_pair(kq_font_dir* dir, cached_fm_pair* pair, int device_font_only);
int kq_clean_fm_pair(kq_font_dir* dir, cached_fm_pair* pair);

// A pair of a TrueType font (FontType 42 or 11) gets its reader and font
// object here, opened with the directory's interpreter at the character
// matrix (its translation dropped): 0, -25 when either cannot be made, or
// the error of opening the font.
int kx_attach_tt_interpreter(kq_font_dir* dir, kq_font* font, cached_fm_pair* pair,
                             const kq_matrix* char_tm, const kq_int_point* log2_scale,
                             int on_design_grid);

// ---- Characters ----------------------------------------------------------------------

cached_char* kx_lookup_cached_char(const kq_font* font, const cached_fm_pair* pair,
                                   std::uint64_t glyph, int wmode, int depth,
                                   const kq_int_point* subpixel_origin);
int kx_alloc_char_bits(kq_font_dir* dir, kx_device_memory* dev, std::uint16_t iwidth,
                       std::uint16_t iheight, const kq_int_point* log2_scale, int depth,
                       cached_char** pcc);
void kx_add_char_bits(kq_font_dir* dir, cached_char* cc, const kq_int_point* log2_scale);
// 0 (when the table has no free slot left, 0 with the character left
// unlinked: the caller paints it and frees it) or -10.
int kx_add_cached_char(kq_font_dir* dir, kx_device_memory* dev, cached_char* cc,
                       cached_fm_pair* pair, const kq_int_point* log2_scale);
void kx_free_cached_char(kq_font_dir* dir, cached_char* cc);
using kx_cc_select_proc = bool (*)(const kq_memory_t* memory, cached_char* cc, void* data);
int kx_purge_selected_cached_chars(kq_font_dir* dir, kx_cc_select_proc proc, void* data);
int kq_purge_font_from_char_caches(kq_font* font);
int kq_purge_font_from_char_caches_completely(kq_font* font);
int kq_purge_font_from_char_caches_forced(kq_font* font, bool force);
int kx_open_cache_device(kx_device_memory* dev, cached_char* cc);

// Hash-table primitives (exposed for the table's own tests).
std::uint32_t kx_chars_head_index(std::uint64_t glyph, const cached_fm_pair* pair);
// Inserts at the first empty slot from the home slot: 0, or 1 when only one
// empty slot is left (the character is not inserted).
int kx_char_table_insert(kq_font_dir* dir, cached_char* cc);
// Removes the character: 0, or -28 when it is not found.
int kx_char_table_remove(kq_font_dir* dir, cached_char* cc);

// Paints a cached character at the current point of the show enumerator's
// state: 0 painted or nothing to paint, 1 could not be painted from the
// cache, -14 no current point, or an error.
int kx_image_cached_char(kq_show_enum* penum, cached_char* cc);

// A one-bit copy of an alpha bitmap (a pixel is set when the highest bit of
// its alpha value is); rows padded to 8 bytes; none when memory is short.
std::uint8_t* compress_alpha_bits(const cached_char* cc, kq_memory_t* mem);

// ---- Device fonts --------------------------------------------------------------------

struct kq_state;
// Finds a device font for the pair through the current device's platform
// font procedures; the pair keeps it (or none).
void kx_lookup_xfont(kq_state* pgs, cached_fm_pair* pair, int encoding_index);
// Gives the pair's device font back (through its release procedure).
void kx_release_device_font(cached_fm_pair* pair);
// 1 found (*pcc set), 0 not found, or an error.
int kx_lookup_xfont_char(kq_state* pgs, cached_fm_pair* pair, std::uint64_t chr,
                         std::uint64_t glyph, int wmode, cached_char** pcc);

}  // namespace corvane
