// Font records and the font directory.
//
// `kq_font` is the record every font kind starts with: its links in the
// directory's lists, matrices, type and painting settings and a table of 13
// procedures held by value.  `kq_font_base` adds the bounding box, the
// UniqueID and the encoding indices.  The directory `kq_font_dir` owns the
// list of defined fonts, the list of derived (scaled) fonts with its limit,
// the character cache (char_cache.h) and the shared TrueType objects.
//
// Glyph data (`kq_glyph_data_t`) is how font readers hand out a glyph's
// bytes; a small glyph-data cache serves fonts that read glyphs from
// elsewhere.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/core/notify.h"
#include "base/core/unique_id.h"
#include "base/font/char_cache.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_font;
struct kq_font_dir;
struct kq_state;
struct kq_text_enum_t;
struct path;

// Glyph values: 64-bit; CIDs are 0x80000000 + CID, TrueType indices
// 0xc0000000 + index.
using kq_glyph = std::uint64_t;
using kq_char = std::uint64_t;
inline constexpr kq_glyph kq_no_glyph = 0x7fffffff;
inline constexpr kq_char kq_no_char = ~std::uint64_t{0};
inline constexpr kq_glyph kq_min_cid_glyph = 0x80000000u;

enum kq_glyph_space_t : int {
    GLYPH_SPACE_NAME = 0,
    GLYPH_SPACE_INDEX = 1,
    GLYPH_SPACE_NOGEN = 2,
};

// A glyph name as font procedures return it.
struct kq_const_string_name {
    const std::uint8_t* data;
    std::uint32_t size;
};

// ---- Glyph and font information records ----------------------------------------------

enum : int {
    GLYPH_INFO_WIDTH0 = 1,
    GLYPH_INFO_WIDTH1 = 2,
    GLYPH_INFO_BBOX = 4,
    GLYPH_INFO_NUM_PIECES = 8,
    GLYPH_INFO_PIECES = 0x10,
    GLYPH_INFO_VVECTOR0 = 0x40,
    GLYPH_INFO_VVECTOR1 = 0x80,
    GLYPH_INFO_CDEVPROC = 0x100,   // the font has a procedure that changes glyph metrics
};

struct kq_glyph_info_t {
    int members;
    kq_point width[2];
    kq_point v;
    kq_rect bbox;
    int num_pieces;
    kq_glyph* pieces;
};

enum : int {
    FONT_INFO_FLAGS_FIXED = 2,   // also the member bit of the first width entry
    FONT_INFO_BBOX = 4,
    FONT_INFO_FLAGS = 0x20,
    FONT_INFO_AVG_WIDTH = 0x400,
    FONT_INFO_MISSING_WIDTH = 0x800,
    FONT_INFO_COPYRIGHT = 0x40,
    FONT_INFO_FAMILY_NAME = 0x1000,
    FONT_INFO_FULL_NAME = 0x2000,
    FONT_INFO_EMBEDDING_RIGHTS = 0x4000,
};
inline constexpr int FONT_IS_FIXED_WIDTH = 1;   // bit of Flags

struct kq_font_info_t {
    int members;
    kq_int_rect BBox;
    std::uint32_t Flags;
    std::uint32_t Flags_requested;
    std::uint32_t Flags_returned;
    int MaxWidth;        // returned with member bit 0x2 beside the fixed flag
    int AvgWidth;        // 0x400
    int MissingWidth;    // 0x800
    kq_const_string_name Copyright;    // 0x40, as stored in the font
    kq_const_string_name FamilyName;   // 0x1000
    kq_const_string_name FullName;     // 0x2000
    int EmbeddingRights;               // 0x4000
};

// ---- The font record -----------------------------------------------------------------

struct kq_font_procs {
    int (*define_font)(kq_font_dir* dir, kq_font* font);
    int (*make_font)(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat,
                     kq_font** ppfont);
    int (*font_info)(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info);
    int (*same_font)(const kq_font* font, const kq_font* ofont, int mask);
    kq_glyph (*encode_char)(kq_font* font, kq_char chr, kq_glyph_space_t glyph_space);
    kq_char (*decode_glyph)(kq_font* font, kq_glyph glyph, int ch);
    int (*enumerate_glyph)(kq_font* font, int* pindex, kq_glyph_space_t glyph_space,
                           kq_glyph* pglyph);
    int (*glyph_info)(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                      kq_glyph_info_t* info);
    int (*glyph_outline)(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat,
                         path* ppath, double sbw[4]);
    int (*glyph_name)(kq_font* font, kq_glyph glyph, kq_const_string_name* pstr);
    int (*init_fstack)(kq_text_enum_t* pte, kq_font* font);
    int (*next_char_glyph)(kq_text_enum_t* pte, kq_char* pchr, kq_glyph* pglyph);
    int (*build_char)(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char chr,
                      kq_glyph glyph);
};
static_assert(sizeof(kq_font_procs) == 13 * sizeof(void (*)()), "13 font procedures");

struct kq_font_name {
    std::uint8_t chars[48];   // 47 characters and a terminating byte
    std::uint32_t size;
};

enum : int {
    ft_composite = 0,
    ft_encrypted = 1,
    ft_encrypted2 = 2,
    ft_user_defined = 3,
    ft_CID_encrypted = 9,
    ft_CID_user_defined = 10,
    ft_CID_TrueType = 11,
    ft_TrueType = 42,
    ft_MicroType = 51,
};

struct kq_font {
    kq_font* next;
    kq_font* prev;
    kq_memory_t* memory;
    kq_font_dir* dir;
    int is_resource;
    kq_notify_list_t notify_list;
    std::uint64_t id;
    kq_font* base;
    void* client_data;
    kq_matrix FontMatrix;
    kq_matrix orig_FontMatrix;
    int FontType;
    int BitmapWidths;
    int ExactSize, InBetweenSize, TransformedChar;
    int WMode;
    int PaintType;
    float StrokeWidth;
    int is_cached;
    kq_font_procs procs;
    kq_font_name key_name, font_name;
};
static_assert(std::is_trivially_copyable_v<kq_font>);
extern const kq_struct_type_t st_kq_font;   // "kq_font"

struct kq_font_base : kq_font {
    kq_rect FontBBox;
    kq_uid UID;
    int encoding_index;
    int nearest_encoding_index;
};
static_assert(std::is_trivially_copyable_v<kq_font_base>);
extern const kq_struct_type_t st_kq_font_base;   // "kq_font_base"

// The UID of a font when it has one (base fonts), else none.
const kq_uid* kq_font_uid(const kq_font* font);

// ---- The directory -------------------------------------------------------------------

struct ttfInterpreter;
struct kx_ttfMemory;
struct kx_device_spot_analyzer;

struct kq_font_dir {
    kq_font* orig;
    kq_font* scaled;
    int scaled_count;
    int max_scaled;
    kx_pair_cache pair_cache;
    kx_char_cache char_cache;
    int (*mark_glyph)(const kq_memory_t* memory, kq_glyph glyph, void* data);
    std::uint32_t hash_seed;
    int align_to_pixels;
    kq_memory_t* memory;
    ttfInterpreter* tt_interpreter;
    kx_ttfMemory* tt_memory;
    int grid_fit_mode;
    kx_device_spot_analyzer* spot_analyzer;
    void* global_glyph_code;
};
static_assert(std::is_trivially_copyable_v<kq_font_dir>);
extern const kq_struct_type_t st_font_dir;   // "kq_font_dir"

int cc_no_mark_glyph(const kq_memory_t* memory, kq_glyph glyph, void* data);

kq_font_dir* kq_font_dir_alloc2(kq_memory_t* mem, kq_memory_t* tmem);
kq_font_dir* kq_font_dir_alloc2_limits(kq_memory_t* mem, kq_memory_t* tmem, int max_scaled,
                                       std::uint32_t max_bits, int max_pairs,
                                       std::uint32_t max_chars, std::uint32_t upper);
// Frees the character cache and the directory (the fonts are the owner's).
void kq_font_dir_free(kq_font_dir* dir);

int kq_setcachesize(kq_state* pgs, kq_font_dir* dir, std::uint32_t size);
std::uint32_t kq_currentcachesize(const kq_font_dir* dir);
int kq_setcachelower(kq_font_dir* dir, std::int64_t size);
int kq_setcacheupper(kq_font_dir* dir, std::int64_t size);
std::uint32_t kq_currentcachelower(const kq_font_dir* dir);
std::uint32_t kq_currentcacheupper(const kq_font_dir* dir);
void kq_cachestatus(const kq_font_dir* dir, std::uint32_t pstat[7]);
int kq_setaligntopixels(kq_font_dir* dir, int v);
int kq_currentaligntopixels(const kq_font_dir* dir);
int kq_setgridfittt(kq_font_dir* dir, int v);
int kq_currentgridfittt(const kq_font_dir* dir);

// ---- Fonts ---------------------------------------------------------------------------

extern const kq_font_procs kq_font_procs_default;

kq_font* kq_font_alloc(kq_memory_t* mem, const kq_struct_type_t* pstype, const kq_font_procs* procs,
                       kq_font_dir* dir, const char* client_name);
kq_font_base* kq_font_base_alloc(kq_memory_t* mem, const kq_struct_type_t* pstype,
                                 const kq_font_procs* procs, kq_font_dir* dir,
                                 const char* client_name);
int kq_definefont(kq_font_dir* dir, kq_font* font);
int kq_font_find_similar(const kq_font_dir* dir, const kq_font** ppfont,
                         int (*eq)(const kq_font*, const kq_font*));
kq_font* kq_find_font_by_id(kq_font_dir* dir, std::uint64_t id, const kq_matrix* matrix);
int kq_makefont(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat, kq_font** ppfont);
int kq_scalefont(kq_font_dir* dir, const kq_font* font, double sx, double sy, kq_font** ppfont);
int kq_purge_font(kq_font* font);
void kq_font_finalize(kq_memory_t* memory, void* vfont);
int kq_font_notify_register(kq_font* font, kq_notify_proc_t proc, void* data);
int kq_font_notify_unregister(kq_font* font, kq_notify_proc_t proc, void* data);
void kq_font_notify_init(kq_font* font);

int kq_setfont(kq_state* pgs, kq_font* font);
int kq_set_currentfont(kq_state* pgs, kq_font* font);
kq_font* kq_currentfont(const kq_state* pgs);
kq_font* kq_rootfont(const kq_state* pgs);

// Default procedures.
int kq_no_define_font(kq_font_dir* dir, kq_font* font);
int kq_no_make_font(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat, kq_font** ppfont);
int kq_base_make_font(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat,
                      kq_font** ppfont);
int kq_default_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info);
int kq_default_same_font(const kq_font* font, const kq_font* ofont, int mask);
int kq_base_same_font(const kq_font* font, const kq_font* ofont, int mask);
kq_glyph kq_no_encode_char(kq_font* font, kq_char chr, kq_glyph_space_t glyph_space);
kq_char kq_no_decode_glyph(kq_font* font, kq_glyph glyph, int ch);
int kq_no_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t glyph_space,
                          kq_glyph* pglyph);
int kq_default_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                          kq_glyph_info_t* info);
int kq_no_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat,
                        path* ppath, double sbw[4]);
int kq_no_glyph_name(kq_font* font, kq_glyph glyph, kq_const_string_name* pstr);
// Text defaults (the text code defines them).
int kq_default_init_fstack(kq_text_enum_t* pte, kq_font* font);
int kq_default_next_char_glyph(kq_text_enum_t* pte, kq_char* pchr, kq_glyph* pglyph);
int kq_no_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char chr,
                     kq_glyph glyph);

bool kq_font_glyph_is_notdef(kq_font* font, kq_glyph glyph);

// ---- Glyph data ----------------------------------------------------------------------

struct kq_glyph_data_t;
struct kq_glyph_data_procs_t {
    void (*free)(kq_glyph_data_t* pgd, const char* cname);
    int (*substring)(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size);
};
struct kq_glyph_data_t {
    kq_const_bytestring bits;
    const kq_glyph_data_procs_t* procs;
    kq_font* proc_data;
};
extern const kq_struct_type_t st_glyph_data;   // "kq_glyph_data_t"

void kq_glyph_data_from_string(kq_glyph_data_t* pgd, const std::uint8_t* data, std::uint32_t size,
                               kq_font* font);
void kq_glyph_data_from_bytes(kq_glyph_data_t* pgd, const std::uint8_t* block,
                              std::uint32_t offset, std::uint32_t size, kq_font* font);
void kq_glyph_data_from_null(kq_glyph_data_t* pgd);
int kq_glyph_data_substring(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size);
void kq_glyph_data_free(kq_glyph_data_t* pgd, const char* cname);

// The glyph-data cache of a font that reads glyphs from elsewhere.
struct kq_glyph_cache;
using kq_glyph_cache_reader = int (*)(kq_font* font, std::uint32_t glyph_index, void* data,
                                      kq_glyph_data_t* pgd);
kq_glyph_cache* kq_glyph_cache__alloc(kq_font* font, kq_glyph_cache_reader reader,
                                      void* reader_data);
int kq_get_glyph_data_cached(kq_font* font, kq_glyph_cache* cache, std::uint32_t glyph_index,
                             kq_glyph_data_t* pgd);
void kq_glyph_cache__release(kq_glyph_cache* cache);
// Bytes the cache holds (data plus element records).
std::uint32_t kq_glyph_cache_bytes(const kq_glyph_cache* cache);

}  // namespace corvane
