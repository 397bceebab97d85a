// CMaps: byte codes of a string to CIDs, glyphs or character codes.
//
// A CMap decodes one code at a time (decode_next) and describes itself by
// two enumerations, of its code-space ranges and of its lookup ranges with
// their entries, so that writers can put it out.  Four kinds exist: the
// identity CMaps (Identity-H/V, and the character-identity "BF" kind), the
// ToUnicode CMaps that writers build code by code, CMaps over a TrueType
// font's Windows Unicode format 4 subtable (read through the font's data
// procedures, every offset checked against the table), and general CMaps
// of code-space and lookup ranges decoded in several dimensions.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/core/unique_id.h"
#include "base/font/cid_system_info.h"
#include "base/font/font.h"

namespace corvane {

struct kq_cmap_t;
struct kq_font_type42;
struct kq_cmap_ranges_enum_t;
struct kq_cmap_lookups_enum_t;

// Value types of lookups.
enum : int {
    CODE_VALUE_CID = 0,
    CODE_VALUE_GLYPH = 1,
    CODE_VALUE_CHARS = 2,
    CODE_VALUE_NOTDEF = 3,
};
inline constexpr int MAX_CMAP_CODE_SIZE = 4;
// The UID id of a CMap without one.
inline constexpr std::int64_t kq_cmap_no_unique_id = 0x7fffffff;

struct kq_cmap_procs_t {
    int (*decode_next)(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                       std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph);
    void (*enum_ranges)(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum);
    void (*enum_lookups)(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum);
    int (*is_identity)(const kq_cmap_t* pcmap, int font_index);
};

// The name of a glyph value, for writers of glyph lookups.
using kq_cmap_glyph_name_proc = int (*)(kq_glyph glyph, kq_const_string* pstr, void* data);

struct kq_cmap_t {
    int CMapType;                       // 1 for CMaps made here, 2 for ToUnicode
    std::uint64_t id;                   // the first of num_fonts ids
    kq_const_string CMapName;
    kq_cid_system_info_t* CIDSystemInfo;   // num_fonts entries
    int num_fonts;
    float CMapVersion;
    kq_uid uid;
    std::int64_t UIDOffset;
    int WMode;
    int from_Unicode;
    int is_ToUnicode;
    void* kind_data;                    // the ToUnicode table
    const kq_cmap_procs_t* procs;
    kq_memory_t* memory;
    kq_cmap_glyph_name_proc glyph_name;
    void* glyph_name_data;
};
static_assert(std::is_trivially_copyable_v<kq_cmap_t>);
extern const kq_struct_type_t st_cmap;   // "kq_cmap_t"

// ---- Enumerators -------------------------------------------------------------------

struct kq_cmap_ranges_enum_procs_t {
    int (*next_range)(kq_cmap_ranges_enum_t* penum);
};
struct kq_cmap_ranges_enum_t {
    struct {
        std::uint8_t first[MAX_CMAP_CODE_SIZE];
        std::uint8_t last[MAX_CMAP_CODE_SIZE];
        int size;
    } range;
    const kq_cmap_t* cmap;
    const kq_cmap_ranges_enum_procs_t* procs;
    std::uint32_t index;
};

struct kq_cmap_lookups_enum_procs_t {
    int (*next_lookup)(kq_cmap_lookups_enum_t* penum);
    int (*next_entry)(kq_cmap_lookups_enum_t* penum);
};
struct kq_cmap_lookups_enum_t {
    struct {
        std::uint8_t key[2][MAX_CMAP_CODE_SIZE];
        int key_size;
        int key_is_range;
        int value_type;
        kq_const_string value;
        int font_index;
    } entry;
    const kq_cmap_t* cmap;
    const kq_cmap_lookups_enum_procs_t* procs;
    std::uint32_t index[2];
    std::uint8_t temp_value[8];
};

// ---- Generic operations --------------------------------------------------------------

// 0 (or, for character values, a positive number) with a code decoded; when
// fewer bytes remain than a code needs: glyph none and 2 when none is left,
// else -1; or an error.
int kq_cmap_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                        std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph);
int kq_cmap_is_identity(const kq_cmap_t* pcmap, int font_index);
void kq_cmap_ranges_enum_init(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum);
void kq_cmap_lookups_enum_init(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum);
// 0 a new item, 1 the end, or an error.
int kq_cmap_enum_next_range(kq_cmap_ranges_enum_t* penum);
int kq_cmap_enum_next_lookup(kq_cmap_lookups_enum_t* penum);
int kq_cmap_enum_next_entry(kq_cmap_lookups_enum_t* penum);
void kq_cmap_ranges_enum_setup(kq_cmap_ranges_enum_t* penum, const kq_cmap_t* pcmap,
                               const kq_cmap_ranges_enum_procs_t* procs);
void kq_cmap_lookups_enum_setup(kq_cmap_lookups_enum_t* penum, const kq_cmap_t* pcmap,
                                const kq_cmap_lookups_enum_procs_t* procs);
extern const kq_cmap_lookups_enum_procs_t kq_cmap_no_lookups_procs;

void kq_cmap_init(const kq_memory_t* mem, kq_cmap_t* pcmap, int num_fonts);
// 0 or -25.  The CMap keeps a copy of the name (freed by kq_cmap_free).
int kq_cmap_alloc(kq_cmap_t** ppcmap, const kq_struct_type_t* pstype, int wmode, const std::uint8_t* map_name,
                  std::uint32_t name_size, const kq_cid_system_info_t* pcidsi, int num_fonts,
                  const kq_cmap_procs_t* procs, kq_memory_t* mem);
// Frees a CMap of any kind made here with everything it owns.
void kq_cmap_free(kq_cmap_t* pcmap);

// 1 when every defined lookup (of the font index, or of all fonts when it
// is negative) maps single keys to themselves; never for the "Brellan"
// registry.
int kq_cmap_compute_identity(const kq_cmap_t* pcmap, int font_index);

// ---- Identity CMaps ------------------------------------------------------------------

struct kq_cmap_identity_t : kq_cmap_t {
    int num_bytes;
    int varying_bytes;
    int code;   // nonzero: the values are character codes
};
extern const kq_struct_type_t st_cmap_identity;   // "kq_cmap_identity_t"

int kq_cmap_identity_alloc(kq_cmap_t** ppcmap, int num_bytes, int varying_bytes, int return_code,
                           const char* cmap_name, int wmode, kq_memory_t* mem);
int kq_cmap_create_identity(kq_cmap_t** ppcmap, int num_bytes, int wmode, kq_memory_t* mem);
int kq_cmap_create_char_identity(kq_cmap_t** ppcmap, int num_bytes, int wmode, kq_memory_t* mem);

// ---- ToUnicode CMaps -----------------------------------------------------------------

struct kq_cmap_ToUnicode_t : kq_cmap_t {
    int num_codes;
    int key_size;
    int is_identity;
};
extern const kq_struct_type_t st_cmap_ToUnicode;   // "kq_cmap_ToUnicode_t"

int kq_cmap_ToUnicode_alloc(kq_memory_t* mem, int id, int num_codes, int key_size, kq_cmap_t** ppcmap);
void kq_cmap_ToUnicode_add_pair(kq_cmap_t* pcmap, int code, unsigned unicode);

// ---- TrueType format 4 CMaps ---------------------------------------------------------

struct kq_cmap_tt_16bit_format4_t : kq_cmap_t {
    kq_font_type42* font;
    std::uint32_t segCountX2;
    std::uint64_t endCount, startCount, idDelta, idRangeOffset, glyphIdArray;
    std::uint64_t table_end;   // one past the subtable (every read is checked against it)
};
extern const kq_struct_type_t st_cmap_tt_16bit_format4;   // "kq_cmap_tt_16bit_format4_t"

// 0, -10 when the font has no usable (3,1) format 4 subtable, or a read error.
int kq_cmap_from_type42_cmap(kq_cmap_t** ppcmap, kq_font_type42* pfont, int wmode, kq_memory_t* mem);

// ---- General CMaps -------------------------------------------------------------------

struct kx_cmap_lookup_range_t {
    kq_cmap_t* cmap;
    int num_entries;
    std::uint8_t key_prefix[MAX_CMAP_CODE_SIZE];
    int key_prefix_size;
    int key_size;
    int key_is_range;
    kq_const_string keys;     // num_entries keys, two per entry for ranges
    int value_type;
    int value_size;
    kq_const_string values;   // num_entries values
    int font_index;
};
extern const kq_struct_type_t st_cmap_lookup_range;           // "kx_cmap_lookup_range_t"
extern const kq_struct_type_t st_cmap_lookup_range_element;   // "kx_cmap_lookup_range_t[]"

struct kx_code_space_range_t {
    std::uint8_t first[MAX_CMAP_CODE_SIZE];
    std::uint8_t last[MAX_CMAP_CODE_SIZE];
    int size;
};

struct kq_cmap_adobe1_t : kq_cmap_t {
    kx_code_space_range_t* code_space_ranges;
    int num_code_ranges;
    kx_cmap_lookup_range_t* def_lookups;
    int num_def_lookups;
    kx_cmap_lookup_range_t* notdef_lookups;
    int num_notdef_lookups;
    int (*mark_glyph)(const kq_memory_t* mem, kq_glyph glyph, void* data);
    void* mark_glyph_data;
    std::uint8_t* keys_storage;     // owned by the CMap
    std::uint8_t* values_storage;
};
extern const kq_struct_type_t st_cmap_adobe1;   // "kq_cmap_adobe1_t"

// The CMap with num_ranges code-space ranges and num_lookups defined lookup
// ranges, the first holding key and value storage of the given sizes.
int kq_cmap_adobe1_alloc(kq_cmap_t** ppcmap, int wmode, const std::uint8_t* map_name, std::uint32_t name_size,
                         int num_fonts, int num_ranges, int num_lookups, std::uint32_t keys_size,
                         std::uint32_t values_size, const kq_cid_system_info_t* pcidsi, kq_memory_t* mem);
int kq_cmap_adobe1_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                               std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph);
int code_map_decode_next_multidim_regime(const kx_cmap_lookup_range_t* lookups, int num_lookups,
                                         const kq_const_string* pstr, std::uint32_t* pindex, std::uint32_t* pfidx,
                                         kq_char* pchr, kq_glyph* pglyph);

}  // namespace corvane
