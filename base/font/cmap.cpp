// CMaps: the common record, the four kinds, their decoding and their
// enumerations.  Decoding never reads past the string: a code cut short at
// its end gives no glyph (2 when nothing is left, else -1).  The TrueType
// kind reads its font's cmap through the font's data procedures, and every
// array it reads is checked against the table's length first.
#include "base/font/cmap.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/truetype/type42.h"

namespace corvane {

// Turns the bytes of a shown string into character codes and glyphs, and lists the same mappings
// for callers that need the whole map. Each kind of CMap supplies a table of procedures, and the
// generic functions do no more than call through it. An enumeration keeps its position in the
// caller's enumerator: it is set up first, then each lookup is fetched, and that lookup's entries
// are fetched until the result is 1. A result of 0 means an item was delivered and a negative one
// is an error. Every kind is built on one common allocator and released by one function that tells
// the kinds apart by their structure type.
const kq_struct_type_t st_cid_system_info = kq_make_struct_type<kq_cid_system_info_t>("kq_cid_system_info_t");
const kq_struct_type_t st_cid_system_info_element =
    kq_make_struct_type<kq_cid_system_info_t>("kq_cid_system_info_t[]");

namespace {
// These arrays are static because the two constant records below point into them, and CMaps made
// from those records take over the pointers.
const std::uint8_t str_none[] = "none";
const std::uint8_t str_adobe[] = "Adobe";
const std::uint8_t str_identity[] = "Identity";
}  // namespace

// The sizes leave out the terminating zero byte of the literals: "none" counts 4, "Adobe" 5 and
// "Identity" 8.
const kq_cid_system_info_t kq_cid_system_info_none = {{str_none, 4}, {str_none, 4}, 0};
const kq_cid_system_info_t kq_cid_system_info_identity = {{str_adobe, 5}, {str_identity, 8}, 0};

// These descriptors do two jobs. Their ssize tells kq_cmap_alloc how much to clear, and their
// addresses tell kq_cmap_free which kind it has been given, so a kind must be allocated with its
// own descriptor.
const kq_struct_type_t st_cmap = kq_make_struct_type<kq_cmap_t>("kq_cmap_t");
const kq_struct_type_t st_cmap_identity = kq_make_struct_type<kq_cmap_identity_t>("kq_cmap_identity_t");
const kq_struct_type_t st_cmap_ToUnicode = kq_make_struct_type<kq_cmap_ToUnicode_t>("kq_cmap_ToUnicode_t");
const kq_struct_type_t st_cmap_tt_16bit_format4 =
    kq_make_struct_type<kq_cmap_tt_16bit_format4_t>("kq_cmap_tt_16bit_format4_t");
const kq_struct_type_t st_cmap_adobe1 = kq_make_struct_type<kq_cmap_adobe1_t>("kq_cmap_adobe1_t");
const kq_struct_type_t st_cmap_lookup_range = kq_make_struct_type<kx_cmap_lookup_range_t>("kx_cmap_lookup_range_t");
const kq_struct_type_t st_code_space_range_element =
    kq_make_struct_type<kx_code_space_range_t>("kx_code_space_range_t[]");
const kq_struct_type_t st_cmap_lookup_range_element =
    kq_make_struct_type<kx_cmap_lookup_range_t>("kx_cmap_lookup_range_t[]");

namespace {

// Reads n bytes as a big-endian number: 01 02 gives 0x0102, or 258. With n of 0 the result is 0,
// and n must not exceed 8 or the leading bytes are shifted out.
std::uint64_t bytes_value(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The no-glyph result of a code cut short by the end of the string.
int cut_short(const kq_const_string* pstr, std::uint32_t index, kq_glyph* pglyph) {
    *pglyph = kq_no_glyph;
    return index >= pstr->size ? 2 : -1;
}

// Since 1 marks the end of an enumeration, a loop that runs while the result is 0 stops before its
// first pass.
int no_next_lookup(kq_cmap_lookups_enum_t*) { return 1; }
int no_next_entry(kq_cmap_lookups_enum_t*) { return 1; }

}  // namespace

// Serves the kinds that have no notdef mappings: they hand it out whenever `which` is not 0, so
// callers need no special case.
const kq_cmap_lookups_enum_procs_t kq_cmap_no_lookups_procs = {no_next_lookup, no_next_entry};

// ---- Generic ---------------------------------------------------------------------------

int kq_cmap_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                        std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph) {
    return pcmap->procs->decode_next(pcmap, pstr, pindex, pfidx, pchr, pglyph);
}
int kq_cmap_is_identity(const kq_cmap_t* pcmap, int font_index) { return pcmap->procs->is_identity(pcmap, font_index); }
// Must come before the first kq_cmap_enum_next_range on the enumerator, since it is the kind's
// enum_ranges that fills in the procedures called there.
void kq_cmap_ranges_enum_init(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum) {
    pcmap->procs->enum_ranges(pcmap, penum);
}
void kq_cmap_lookups_enum_init(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum) {
    pcmap->procs->enum_lookups(pcmap, which, penum);
}
int kq_cmap_enum_next_range(kq_cmap_ranges_enum_t* penum) { return penum->procs->next_range(penum); }
// Moves to the next lookup and rewinds its entries. Key size, value type and font index are valid
// after this call, but the keys and the value only after kq_cmap_enum_next_entry.
int kq_cmap_enum_next_lookup(kq_cmap_lookups_enum_t* penum) { return penum->procs->next_lookup(penum); }
int kq_cmap_enum_next_entry(kq_cmap_lookups_enum_t* penum) { return penum->procs->next_entry(penum); }

// Called back by the kinds from their enum_ranges. The enumerator keeps a plain pointer to the
// CMap, which must therefore outlive it.
void kq_cmap_ranges_enum_setup(kq_cmap_ranges_enum_t* penum, const kq_cmap_t* pcmap,
                               const kq_cmap_ranges_enum_procs_t* procs) {
    penum->cmap = pcmap;
    penum->procs = procs;
    penum->index = 0;
}
// Resets both positions, the lookup in index[0] and the entry in index[1]. It leaves entry and
// temp_value as they were, so a kind that keeps state there must set it afterwards.
void kq_cmap_lookups_enum_setup(kq_cmap_lookups_enum_t* penum, const kq_cmap_t* pcmap,
                                const kq_cmap_lookups_enum_procs_t* procs) {
    penum->cmap = pcmap;
    penum->procs = procs;
    penum->index[0] = penum->index[1] = 0;
}

// Clears only the common record, not the fields a kind adds behind it; kq_cmap_alloc clears those.
// It also wipes anything set earlier in the common part, so it has to run before the other
// assignments.
void kq_cmap_init(const kq_memory_t* mem, kq_cmap_t* pcmap, int num_fonts) {
    std::memset(static_cast<void*>(pcmap), 0, sizeof(kq_cmap_t));
    // Reserves one id for each font, and still one when there are no fonts, so that the CMap has
    // an id of its own.
    pcmap->id = kq_next_ids(mem, static_cast<std::uint32_t>(num_fonts > 0 ? num_fonts : 1));
    pcmap->num_fonts = num_fonts;
    pcmap->uid = kq_uid{kq_cmap_no_unique_id, nullptr};
}

// Makes all the allocations first and fills the record only when every one has succeeded. On
// failure it frees what it got, returns kq_error_vmerror and leaves *ppcmap untouched. The caller
// owns the result and releases it with kq_cmap_free.
int kq_cmap_alloc(kq_cmap_t** ppcmap, const kq_struct_type_t* pstype, int wmode, const std::uint8_t* map_name,
                  std::uint32_t name_size, const kq_cid_system_info_t* pcidsi, int num_fonts,
                  const kq_cmap_procs_t* procs, kq_memory_t* mem) {
    auto* pcmap = static_cast<kq_cmap_t*>(kq_alloc_struct(mem, pstype, "kq_cmap_alloc(CMap)"));
    kq_cid_system_info_t* pcidsi_new = nullptr;
    // Clears the whole of the kind's structure, not just the common part. kq_cmap_free relies on
    // this: a kind whose own arrays were never allocated must show null pointers there.
    if (pcmap) std::memset(static_cast<void*>(pcmap), 0, pstype->ssize);
    if (num_fonts > 0 && pcmap) {
        pcidsi_new = kq_alloc_struct_array_object<kq_cid_system_info_t>(
            mem, static_cast<std::uint32_t>(num_fonts), &st_cid_system_info_element, "kq_cmap_alloc(CIDSystemInfo)");
    }
    // The CMap owns a copy of its name: the caller's bytes may go first.
    std::uint8_t* name_copy = nullptr;
    // The name is copied only if the earlier allocations worked. A null name or a size of 0 is
    // allowed and leaves the CMap without a name.
    if (name_size > 0 && map_name && pcmap && (num_fonts <= 0 || pcidsi_new)) {
        name_copy = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, name_size, "kq_cmap_alloc(CMapName)"));
        if (name_copy) std::memcpy(name_copy, map_name, name_size);
    }
    // Each term tests for something that was wanted and not obtained, so a missing name or a font
    // count of 0 does not count as a failure.
    if (!pcmap || (num_fonts > 0 && !pcidsi_new) || (name_size > 0 && map_name && !name_copy)) {
        if (name_copy) kq_free_object(mem, name_copy, "kq_cmap_alloc(CMapName)");
        if (pcidsi_new) kq_free_object(mem, pcidsi_new, "kq_cmap_alloc(CIDSystemInfo)");
        if (pcmap) kq_free_object(mem, pcmap, "kq_cmap_alloc(CMap)");
        return kq_error_vmerror;
    }
    kq_cmap_init(mem, pcmap, num_fonts);
    pcmap->CMapType = 1;
    pcmap->CMapName = {name_copy, name_copy ? name_size : 0};
    // A given pcidsi must have num_fonts elements; a null one leaves every element empty. The
    // elements are copied, but their Registry and Ordering still point to the caller's bytes,
    // which must outlive the CMap.
    for (int i = 0; i < num_fonts; ++i) pcidsi_new[i] = pcidsi ? pcidsi[i] : kq_cid_system_info_t{};
    pcmap->CIDSystemInfo = pcidsi_new;
    pcmap->CMapVersion = 1.0f;
    pcmap->WMode = wmode;
    pcmap->procs = procs;
    pcmap->memory = mem;
    *ppcmap = pcmap;
    return 0;
}

// Accepts null, and also a CMap that is only partly built, which is how the allocators below undo
// their work when a later allocation fails.
void kq_cmap_free(kq_cmap_t* pcmap) {
    if (!pcmap) return;
    kq_memory_t* mem = pcmap->memory;
    // The type and the allocator have to be read before the object itself is freed at the end.
    const kq_struct_type_t* type = kq_object_type(mem, pcmap);
    if (type == &st_cmap_ToUnicode && pcmap->kind_data) kq_free_object(mem, pcmap->kind_data, "kq_cmap_free");
    // Only the two storage blocks are freed for keys and values. The keys and values of the single
    // lookups are treated as views and are not freed one by one.
    if (type == &st_cmap_adobe1) {
        auto* a = static_cast<kq_cmap_adobe1_t*>(pcmap);
        if (a->keys_storage) kq_free_object(mem, a->keys_storage, "kq_cmap_free(keys)");
        if (a->values_storage) kq_free_object(mem, a->values_storage, "kq_cmap_free(values)");
        if (a->def_lookups) kq_free_object(mem, a->def_lookups, "kq_cmap_free(lookup ranges)");
        if (a->notdef_lookups) kq_free_object(mem, a->notdef_lookups, "kq_cmap_free(lookup ranges)");
        if (a->code_space_ranges) kq_free_object(mem, a->code_space_ranges, "kq_cmap_free(code space ranges)");
    }
    // Frees the array of records but not the strings they point to, since those were never copied.
    if (pcmap->CIDSystemInfo) kq_free_object(mem, pcmap->CIDSystemInfo, "kq_cmap_free(CIDSystemInfo)");
    if (pcmap->CMapName.data)
        kq_free_object(mem, const_cast<std::uint8_t*>(pcmap->CMapName.data), "kq_cmap_free(CMapName)");
    kq_free_object(mem, pcmap, "kq_cmap_free");
}

// Returns 1 if every entry maps a code to the same bytes, 0 if some entry does not, and a negative
// code if the enumeration fails. A negative font_index asks about the whole CMap, otherwise only
// the lookups of that font count. Notdef lookups are not consulted, and a CMap with no entries at
// all counts as an identity.
int kq_cmap_compute_identity(const kq_cmap_t* pcmap, int font_index) {
    if (pcmap->num_fonts > 0 && pcmap->CIDSystemInfo) {
        // This one Registry is answered with 0 straight away, whatever its mappings are; only the
        // first font's record is looked at.
        const kq_const_string& r = pcmap->CIDSystemInfo[0].Registry;
        if (r.size == 7 && r.data && std::memcmp(r.data, "Brellan", 7) == 0) return 0;
    }
    kq_cmap_lookups_enum_t lenum;
    kq_cmap_lookups_enum_init(pcmap, 0, &lenum);
    int code;
    while ((code = kq_cmap_enum_next_lookup(&lenum)) == 0) {
        // For the whole CMap, a lookup that selects any font above 0 already rules out an
        // identity, because the font number would be lost.
        if (font_index < 0) {
            if (lenum.entry.font_index > 0) return 0;
        } else if (lenum.entry.font_index != font_index) {
            continue;
        }
        while ((code = kq_cmap_enum_next_entry(&lenum)) == 0) {
            // Only single codes are compared, so any range gives 0, even one that maps to itself.
            // A two-byte key 00 41 passes only with the two-byte value 00 41; the value 41 alone
            // fails on its size.
            if (lenum.entry.key_is_range) return 0;
            if (lenum.entry.value.size != static_cast<std::uint32_t>(lenum.entry.key_size)) return 0;
            if (std::memcmp(lenum.entry.key[0], lenum.entry.value.data, lenum.entry.value.size) != 0) return 0;
        }
        // The inner loop ends with 1 at the end of a lookup, which just leads on to the next
        // lookup; only a negative code stops the check.
        if (code < 0) return code;
    }
    return code < 0 ? code : 1;
}

// ---- Identity ----------------------------------------------------------------------------

namespace {

// Takes num_bytes bytes as one big-endian number and uses it as both the character and the CID.
// The bytes 01 02 give character 258 and glyph kq_min_cid_glyph + 258.
int identity_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                         std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph) {
    const auto* p = static_cast<const kq_cmap_identity_t*>(pcmap);
    const int n = p->num_bytes;
    // The first test must come first: the subtraction is unsigned and would wrap to a huge count
    // if the index were past the end. On a short string the index stays where it is.
    if (*pindex >= pstr->size || pstr->size - *pindex < static_cast<std::uint32_t>(n))
        return cut_short(pstr, *pindex, pglyph);
    const std::uint64_t value = bytes_value(pstr->data + *pindex, n);
    *pchr = value;
    *pglyph = kq_min_cid_glyph + value;
    *pindex += static_cast<std::uint32_t>(n);
    *pfidx = 0;
    // The result is 0 for the CID form and the number of value bytes for the character form, as
    // chosen when the CMap was made.
    return p->code;
}

// Gives a single range from all zero bytes to all 0xff bytes, then 1. Only the first `size` bytes
// of the keys are meaningful.
int identity_next_range(kq_cmap_ranges_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_identity_t*>(penum->cmap);
    if (penum->index != 0) return 1;
    std::memset(penum->range.first, 0, sizeof penum->range.first);
    std::memset(penum->range.last, 0xff, sizeof penum->range.last);
    penum->range.size = p->num_bytes;
    penum->index = 1;
    return 0;
}
const kq_cmap_ranges_enum_procs_t identity_range_procs = {identity_next_range};

void identity_enum_ranges(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum) {
    kq_cmap_ranges_enum_setup(penum, pcmap, &identity_range_procs);
}

int identity_next_lookup(kq_cmap_lookups_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_identity_t*>(penum->cmap);
    if (penum->index[0]) return 1;
    const int n = p->num_bytes;
    // The leading `fixed` bytes are the same throughout one entry, and the last varying_bytes run
    // from 00 to ff. With two bytes of which one varies, the first upper key is 00 ff; with both
    // varying it is ff ff.
    const int fixed = n - p->varying_bytes;
    std::memset(penum->entry.key, 0, sizeof penum->entry.key);
    for (int i = fixed; i < n; ++i) penum->entry.key[1][i] = 0xff;
    penum->entry.key_size = n;
    penum->entry.key_is_range = 1;
    penum->entry.value_type = p->code ? CODE_VALUE_CHARS : CODE_VALUE_CID;
    // The value points into the enumerator itself, so the next entry overwrites it, and a copied
    // enumerator still points at the original's buffer.
    penum->entry.value = {penum->temp_value, static_cast<std::uint32_t>(n)};
    penum->entry.font_index = 0;
    penum->index[0] = 1;
    penum->index[1] = 0;
    return 0;
}

// Yields one block at a time. With one varying byte out of two there are 256 blocks: 0000-00ff,
// 0100-01ff and so on up to ff00-ffff. With no fixed bytes there is just one, 0000-ffff.
int identity_next_entry(kq_cmap_lookups_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_identity_t*>(penum->cmap);
    const int n = p->num_bytes;
    const int fixed = n - p->varying_bytes;
    if (penum->index[1]) {
        // The next block: the leading bytes of the upper key, plus one; the
        // end when they wrap to zero or there are none.
        int i = fixed - 1;
        // Adds one to the fixed bytes as a big-endian counter: a byte that wraps to 0 carries into
        // the one before it. Falling off the front means that all blocks have been given.
        for (; i >= 0; --i)
            if (++penum->entry.key[1][i] != 0) break;
        if (i < 0) return 1;
    }
    penum->index[1] = 1;
    // Only the fixed bytes are copied, so the varying bytes of the lower key keep the zeros from
    // identity_next_lookup. The value then equals the lower key, which is what makes the mapping
    // an identity.
    std::memcpy(penum->entry.key[0], penum->entry.key[1], static_cast<std::size_t>(fixed));
    std::memcpy(penum->temp_value, penum->entry.key[0], static_cast<std::size_t>(n));
    return 0;
}
const kq_cmap_lookups_enum_procs_t identity_lookup_procs = {identity_next_lookup, identity_next_entry};

void identity_enum_lookups(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum) {
    kq_cmap_lookups_enum_setup(penum, pcmap, which ? &kq_cmap_no_lookups_procs : &identity_lookup_procs);
}

// Answers for every font index without enumerating. The general check would say 0 here, as the
// entries are ranges.
int identity_is_identity(const kq_cmap_t*, int) { return 1; }

const kq_cmap_procs_t identity_procs = {identity_decode_next, identity_enum_ranges, identity_enum_lookups,
                                        identity_is_identity};

}  // namespace

// Only two-byte codes are accepted. cmap_name must be a zero-terminated string, since it is
// measured here; the CMap keeps its own copy.
int kq_cmap_identity_alloc(kq_cmap_t** ppcmap, int num_bytes, int varying_bytes, int return_code,
                           const char* cmap_name, int wmode, kq_memory_t* mem) {
    if (num_bytes != 2) return kq_error_rangecheck;
    kq_cmap_t* pcmap = nullptr;
    const int code = kq_cmap_alloc(&pcmap, &st_cmap_identity, wmode, reinterpret_cast<const std::uint8_t*>(cmap_name),
                                   static_cast<std::uint32_t>(std::strlen(cmap_name)), &kq_cid_system_info_identity, 1,
                                   &identity_procs, mem);
    if (code < 0) return code;
    auto* p = static_cast<kq_cmap_identity_t*>(pcmap);
    p->num_bytes = num_bytes;
    p->varying_bytes = varying_bytes;
    p->code = return_code;
    *ppcmap = pcmap;
    return 0;
}

// All bytes vary and the return code is 0, so the mapping is listed as one range of CIDs.
int kq_cmap_create_identity(kq_cmap_t** ppcmap, int num_bytes, int wmode, kq_memory_t* mem) {
    return kq_cmap_identity_alloc(ppcmap, num_bytes, num_bytes, 0, wmode ? "Identity-V" : "Identity-H", wmode, mem);
}

// Only the last byte varies and the return code is num_bytes. This makes the entries character
// values, split into blocks that share their leading byte.
int kq_cmap_create_char_identity(kq_cmap_t** ppcmap, int num_bytes, int wmode, kq_memory_t* mem) {
    return kq_cmap_identity_alloc(ppcmap, num_bytes, 1, num_bytes, wmode ? "Identity-BF-V" : "Identity-BF-H", wmode,
                                  mem);
}

// ---- ToUnicode ---------------------------------------------------------------------------

namespace {

// This kind is not for decoding strings. It is filled by kq_cmap_ToUnicode_add_pair and read back
// by enumeration.
int ToUnicode_decode_next(const kq_cmap_t*, const kq_const_string*, std::uint32_t*, std::uint32_t*, kq_char*,
                          kq_glyph*) {
    return kq_error_unregistered;
}

int ToUnicode_next_range(kq_cmap_ranges_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_ToUnicode_t*>(penum->cmap);
    if (penum->index != 0) return 1;
    std::memset(penum->range.first, 0, sizeof penum->range.first);
    std::memset(penum->range.last, 0xff, sizeof penum->range.last);
    // key_size is stored as the caller gave it, so it is brought into the range 1 to
    // MAX_CMAP_CODE_SIZE here, before it can be used to index the fixed key arrays.
    penum->range.size = std::clamp(p->key_size, 1, MAX_CMAP_CODE_SIZE);
    penum->index = 1;
    return 0;
}
const kq_cmap_ranges_enum_procs_t ToUnicode_range_procs = {ToUnicode_next_range};

void ToUnicode_enum_ranges(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum) {
    kq_cmap_ranges_enum_setup(penum, pcmap, &ToUnicode_range_procs);
}

int ToUnicode_next_lookup(kq_cmap_lookups_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_ToUnicode_t*>(penum->cmap);
    if (penum->index[0]) return 1;
    penum->entry.key_size = std::clamp(p->key_size, 1, MAX_CMAP_CODE_SIZE);
    penum->entry.key_is_range = 1;
    penum->entry.value_type = CODE_VALUE_CHARS;
    penum->entry.value = {penum->temp_value, 2};
    penum->entry.font_index = 0;
    penum->index[0] = 1;
    // index[1] holds the next code to look at in the table.
    penum->index[1] = 0;
    return 0;
}

// Writes the code big-endian and drops what does not fit: 0x0141 becomes 01 41 in two bytes.
void put_key(std::uint8_t* key, int key_size, std::uint32_t code) {
    for (int i = key_size - 1; i >= 0; --i, code >>= 8) key[i] = static_cast<std::uint8_t>(code);
}

// Walks the table from index[1] and joins neighbouring codes into one range. Codes 0x41 to 0x43
// with values 0x61 to 0x63 become one entry, 41-43 with value 00 61, and the next call starts at
// 0x44. The lookup must have been fetched first, because the key size is taken from it.
int ToUnicode_next_entry(kq_cmap_lookups_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_ToUnicode_t*>(penum->cmap);
    const auto* table = static_cast<const std::uint8_t*>(p->kind_data);
    const auto num = static_cast<std::uint32_t>(p->num_codes);
    // Each code has two bytes, high byte first. The lambda does no bounds check, so it must be
    // called only with c below num.
    auto value = [&](std::uint32_t c) { return (std::uint32_t{table[2 * c]} << 8) | table[2 * c + 1]; };
    std::uint32_t code = penum->index[1];
    while (code < num && value(code) == 0) ++code;
    // A value of 0 means that the code has no mapping, so such codes are passed over rather than
    // listed.
    if (code >= num) return 1;
    const std::uint32_t first = code;
    std::uint32_t v = value(code);
    // A range stops before the low byte of the code or of the value would carry, so only the last
    // byte changes within it. Values 0x00ff and 0x0100 for neighbouring codes therefore make two
    // entries.
    while (code + 1 < num && ((code + 1) & 0xff) != 0 && (v & 0xff) != 0xff && value(code + 1) == v + 1) {
        ++code;
        v = value(code);
    }
    const int ks = penum->entry.key_size;
    put_key(penum->entry.key[0], ks, first);
    put_key(penum->entry.key[1], ks, code);
    // Only the first code's value is given; the values of the rest follow by counting up.
    penum->temp_value[0] = table[2 * first];
    penum->temp_value[1] = table[2 * first + 1];
    penum->entry.value = {penum->temp_value, 2};
    penum->index[1] = code + 1;
    return 0;
}
const kq_cmap_lookups_enum_procs_t ToUnicode_lookup_procs = {ToUnicode_next_lookup, ToUnicode_next_entry};

void ToUnicode_enum_lookups(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum) {
    kq_cmap_lookups_enum_setup(penum, pcmap, which ? &kq_cmap_no_lookups_procs : &ToUnicode_lookup_procs);
}

// Reads the flag kept by kq_cmap_ToUnicode_add_pair and ignores the font index. The generic check
// would not do, because the entries here are listed as ranges.
int ToUnicode_is_identity(const kq_cmap_t* pcmap, int) {
    return static_cast<const kq_cmap_ToUnicode_t*>(pcmap)->is_identity;
}

const kq_cmap_procs_t ToUnicode_procs = {ToUnicode_decode_next, ToUnicode_enum_ranges, ToUnicode_enum_lookups,
                                         ToUnicode_is_identity};

}  // namespace

// Makes an empty map for codes 0 to num_codes - 1, with two bytes for each. It starts as an
// identity and stays one until a pair that differs is added.
int kq_cmap_ToUnicode_alloc(kq_memory_t* mem, int id, int num_codes, int key_size, kq_cmap_t** ppcmap) {
    if (num_codes < 0) return kq_error_rangecheck;
    kq_cmap_t* pcmap = nullptr;
    // Asks for no fonts, so no CIDSystemInfo array is allocated; num_fonts is set to 1 further
    // down while CIDSystemInfo stays null. Code that reads CIDSystemInfo has to test the pointer
    // as well as the count.
    int code = kq_cmap_alloc(&pcmap, &st_cmap_ToUnicode, 0, nullptr, 0, nullptr, 0, &ToUnicode_procs, mem);
    if (code < 0) return code;
    const std::uint32_t n = 2 * static_cast<std::uint32_t>(num_codes);
    // At least one byte is requested, so that a null result means only that memory ran out, even
    // for a map with no codes.
    auto* table = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n ? n : 1, "kq_cmap_ToUnicode_alloc"));
    if (!table) {
        kq_cmap_free(pcmap);
        return kq_error_vmerror;
    }
    // Zero is the mark for an unmapped code, so the table must be cleared before any pair is
    // added.
    std::memset(table, 0, n ? n : 1);
    auto* p = static_cast<kq_cmap_ToUnicode_t*>(pcmap);
    p->kind_data = table;
    p->CMapType = 2;
    p->num_fonts = 1;
    // Replaces the id that kq_cmap_init assigned with the caller's own.
    p->id = static_cast<std::uint64_t>(id);
    p->is_ToUnicode = 1;
    p->num_codes = num_codes;
    p->key_size = key_size;
    p->is_identity = 1;
    *ppcmap = pcmap;
    return 0;
}

// Stores the low 16 bits of the value, overwriting any earlier one for the code. Codes outside the
// table are ignored without an error. Adding 0x41 for code 0x41 keeps the identity flag, while
// adding 0x61 clears it.
void kq_cmap_ToUnicode_add_pair(kq_cmap_t* pcmap, int code, unsigned unicode) {
    auto* p = static_cast<kq_cmap_ToUnicode_t*>(pcmap);
    if (code < 0 || code >= p->num_codes) return;
    auto* table = static_cast<std::uint8_t*>(p->kind_data);
    table[2 * code] = static_cast<std::uint8_t>(unicode >> 8);
    table[2 * code + 1] = static_cast<std::uint8_t>(unicode);
    // The flag is only ever cleared here, so replacing a differing pair by an equal one later does
    // not bring the identity back.
    if (static_cast<unsigned>(code) != (unicode & 0xffff)) p->is_identity = 0;
}

// ---- TrueType format 4 -------------------------------------------------------------------

namespace {

// A 16-bit value of the font at `offset`, checked against the table end.
int read_u16(const kq_cmap_tt_16bit_format4_t* p, std::uint64_t offset, std::uint32_t* pv) {
    // The sum is done in 64 bits, so an offset near the top of the 32-bit range cannot wrap and
    // pass the test.
    if (offset + 2 > p->table_end) return kq_error_invalidfont;
    std::uint8_t b[2];
    const int code = kq_type42_read_data(p->font, offset, 2, b);
    if (code < 0) return code;
    *pv = (std::uint32_t{b[0]} << 8) | b[1];
    return 0;
}

// The glyph index of `chr` in segment s (byte offset), or an error.
int segment_glyph(const kq_cmap_tt_16bit_format4_t* p, std::uint32_t s, std::uint32_t start, std::uint32_t chr,
                  std::uint32_t* pgi) {
    std::uint32_t delta, ro;
    int code = read_u16(p, p->idDelta + s, &delta);
    if (code >= 0) code = read_u16(p, p->idRangeOffset + s, &ro);
    if (code < 0) return code;
    // With no range offset the glyph is the code plus delta, modulo 65536, which lets delta act as
    // a negative number. Code 0x41 with delta 0xffe0 gives 0x10021, cut to glyph 0x21.
    if (ro == 0) {
        *pgi = (chr + delta) & 0xffff;
        return 0;
    }
    std::uint32_t g;
    // The range offset counts bytes from its own slot in the idRangeOffset array, and each glyph
    // index takes two bytes. With an offset of 4 and a code two past the start, the index is read
    // 8 bytes after the slot. Callers must make sure that chr is not below start. An index of 0
    // stays 0, without delta, as it stands for the missing glyph.
    code = read_u16(p, p->idRangeOffset + s + ro + 2 * std::uint64_t{chr - start}, &g);
    if (code < 0) return code;
    *pgi = g ? (g + delta) & 0xffff : 0;
    return 0;
}

// Reads one two-byte code and uses the first segment that contains it. A code in no segment still
// decodes, to CID 0, and uses up its two bytes. If reading the font fails, the error is returned
// and the index has not moved.
int tt_16bit_format4_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                                 std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph) {
    const auto* p = static_cast<const kq_cmap_tt_16bit_format4_t*>(pcmap);
    if (*pindex >= pstr->size || pstr->size - *pindex < 2) return cut_short(pstr, *pindex, pglyph);
    const std::uint32_t chr = (std::uint32_t{pstr->data[*pindex]} << 8) | pstr->data[*pindex + 1];
    std::uint32_t gi = 0;
    // s is a byte offset into the parallel segment arrays, so it moves by 2 and is compared with
    // twice the segment count.
    for (std::uint32_t s = 0; s < p->segCountX2; s += 2) {
        std::uint32_t end, start;
        int code = read_u16(p, p->endCount + s, &end);
        if (code < 0) return code;
        if (end < chr) continue;
        code = read_u16(p, p->startCount + s, &start);
        if (code < 0) return code;
        // The search goes on instead of stopping here, so it does not depend on the segments being
        // sorted.
        if (start > chr) continue;
        code = segment_glyph(p, s, start, chr, &gi);
        if (code < 0) return code;
        break;
    }
    *pchr = chr;
    *pglyph = kq_min_cid_glyph + gi;
    *pfidx = 0;
    *pindex += 2;
    return 0;
}

int tt_16bit_format4_next_range(kq_cmap_ranges_enum_t* penum) {
    if (penum->index != 0) return 1;
    std::memset(penum->range.first, 0, sizeof penum->range.first);
    std::memset(penum->range.last, 0xff, sizeof penum->range.last);
    penum->range.size = 2;
    penum->index = 1;
    return 0;
}
const kq_cmap_ranges_enum_procs_t tt_16bit_format4_range_procs = {tt_16bit_format4_next_range};

void tt_16bit_format4_enum_ranges(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum) {
    kq_cmap_ranges_enum_setup(penum, pcmap, &tt_16bit_format4_range_procs);
}

int tt_16bit_format4_next_lookup(kq_cmap_lookups_enum_t* penum) {
    if (penum->index[0]) return 1;
    penum->entry.key_size = 2;
    penum->entry.key_is_range = 1;
    // The values are glyph indices, the CIDs of the font's CIDFontType 2
    // form (as decoding gives them): a CMap used as a Type 0 font's
    // encoding maps codes to CIDs.
    penum->entry.value_type = CODE_VALUE_CID;
    penum->entry.value = {penum->temp_value, 2};
    penum->entry.font_index = 0;
    penum->index[0] = 1;
    penum->index[1] = 0;   // segment offset << 16 | next code; 0xffffffff when done
    return 0;
}

// Resumes at the segment and code packed into index[1] and gives one entry per call. After a
// segment 0x41-0x5a at offset 0, the state is 0x5b; that lies past the segment's end, so the next
// call moves on to the following one. On a read error the state is left unchanged.
int tt_16bit_format4_next_entry(kq_cmap_lookups_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_tt_16bit_format4_t*>(penum->cmap);
    if (penum->index[1] == 0xffffffffu) return 1;
    std::uint32_t s = penum->index[1] >> 16;
    std::uint32_t chr = penum->index[1] & 0xffff;
    for (; s < p->segCountX2; s += 2) {
        std::uint32_t end, start;
        int code = read_u16(p, p->endCount + s, &end);
        if (code < 0) return code;
        if (end < chr) continue;
        code = read_u16(p, p->startCount + s, &start);
        if (code < 0) return code;
        if (start > end) continue;   // an empty segment
        // Skips the gap before the segment. If the segment starts lower, chr is kept, so codes
        // already passed are not listed again.
        if (chr < start) chr = start;
        std::uint32_t ro;
        code = read_u16(p, p->idRangeOffset + s, &ro);
        if (code < 0) return code;
        std::uint32_t gi;
        code = segment_glyph(p, s, start, chr, &gi);
        if (code < 0) return code;
        // A range's values count up from the first: it ends where the
        // glyph index would wrap past 0xFFFF.
        std::uint32_t last = chr;
        // Only a segment without a range offset has glyphs sure to count up, so the others are
        // listed one code at a time. A run also stops at the end of its 256-code block: 0x41 to
        // 0x15a becomes 0041-00ff and 0100-015a. The last term allows 0xffff - gi more codes, so a
        // first glyph of 0xfffe leaves room for one more.
        if (ro == 0) last = std::min({end, chr | 0xff, chr + (0xffff - gi)});
        penum->entry.key[0][0] = static_cast<std::uint8_t>(chr >> 8);
        penum->entry.key[0][1] = static_cast<std::uint8_t>(chr);
        penum->entry.key[1][0] = static_cast<std::uint8_t>(last >> 8);
        penum->entry.key[1][1] = static_cast<std::uint8_t>(last);
        penum->temp_value[0] = static_cast<std::uint8_t>(gi >> 8);
        penum->temp_value[1] = static_cast<std::uint8_t>(gi);
        penum->entry.value = {penum->temp_value, 2};
        // Past code 0xffff the next code would be 0x10000 and spill into the segment half of the
        // state, so the enumeration is marked as finished instead. The mark cannot be a real
        // state, because segment offsets are even.
        penum->index[1] = last >= 0xffff ? 0xffffffffu : (s << 16) | (last + 1);
        return 0;
    }
    penum->index[1] = 0xffffffffu;
    return 1;
}
const kq_cmap_lookups_enum_procs_t tt_16bit_format4_lookup_procs = {tt_16bit_format4_next_lookup,
                                                                     tt_16bit_format4_next_entry};

void tt_16bit_format4_enum_lookups(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum) {
    kq_cmap_lookups_enum_setup(penum, pcmap, which ? &kq_cmap_no_lookups_procs : &tt_16bit_format4_lookup_procs);
}

// The identity question goes to the general check. As every entry here is marked as a range, its
// answer is 0 as soon as the table yields one entry.
const kq_cmap_procs_t tt_16bit_format4_procs = {tt_16bit_format4_decode_next, tt_16bit_format4_enum_ranges,
                                                tt_16bit_format4_enum_lookups, kq_cmap_compute_identity};

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The length of the font's 'cmap' table, from the table directory that
// lists it at the font's cmap offset; 0 when none does.
int cmap_table_length(kq_font_type42* pfont, std::uint32_t* plength) {
    *plength = 0;
    std::uint8_t hdr[12];
    int code = kq_type42_read_data(pfont, 0, 12, hdr);
    if (code < 0) return code;
    std::uint32_t fonts = 1;
    const bool collection = std::memcmp(hdr, "ttcf", 4) == 0;
    // A collection holds its font count in bytes 8 to 11. The cap of 256 bounds the work for a
    // very large count; directories beyond it are not searched.
    if (collection) fonts = std::min<std::uint32_t>(be32(hdr + 8), 256);
    for (std::uint32_t f = 0; f < fonts; ++f) {
        // A single font has its directory at offset 0. In a collection, each font's directory
        // offset is read from the four-byte list that starts at byte 12.
        std::uint64_t dir = 0;
        if (collection) {
            std::uint8_t off[4];
            code = kq_type42_read_data(pfont, 12 + 4 * std::uint64_t{f}, 4, off);
            if (code < 0) return code;
            dir = be32(off);
        }
        std::uint8_t t[12];
        code = kq_type42_read_data(pfont, dir, 12, t);
        if (code < 0) return code;
        const std::uint32_t n = (std::uint32_t{t[4]} << 8) | t[5];
        for (std::uint32_t i = 0; i < n; ++i) {
            // A directory record is 16 bytes: tag, checksum, offset at 8 and length at 12.
            std::uint8_t e[16];
            code = kq_type42_read_data(pfont, dir + 12 + 16 * std::uint64_t{i}, 16, e);
            if (code < 0) return code;
            // The offset must match as well as the tag, because a collection can hold several cmap
            // tables and only the length of this font's own one is wanted.
            if (std::memcmp(e, "cmap", 4) == 0 && be32(e + 8) == pfont->cmap) {
                *plength = be32(e + 12);
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

// Finds the first usable format 4 subtable and records where its arrays lie; no segment is read
// until decoding or enumeration. The CMap keeps a pointer to the font and kq_cmap_free does not
// release it, so the font must live at least as long as the CMap.
int kq_cmap_from_type42_cmap(kq_cmap_t** ppcmap, kq_font_type42* pfont, int wmode, kq_memory_t* mem) {
    const std::uint64_t origin = pfont->cmap;
    if (origin == 0) return kq_error_invalidfont;
    std::uint32_t length;
    int code = cmap_table_length(pfont, &length);
    if (code < 0) return code;
    // A length of 0 also lands here, which is how a table that no directory lists is refused. The
    // four bytes needed are the version and the subtable count.
    if (length < 4) return kq_error_invalidfont;
    const std::uint64_t table_end = origin + length;
    // The table must be in the font before anything relies on it.
    std::uint8_t last;
    code = kq_type42_read_data(pfont, table_end - 1, 1, &last);
    if (code < 0) return code;
    std::uint8_t b[8];
    code = kq_type42_read_data(pfont, origin, 4, b);
    if (code < 0) return code;
    const std::uint32_t num_tables = (std::uint32_t{b[2]} << 8) | b[3];
    std::uint64_t subtable = 0;
    std::uint32_t segCountX2 = 0;
    for (std::uint32_t i = 0; i < num_tables; ++i) {
        const std::uint64_t rec = origin + 4 + 8 * std::uint64_t{i};
        // A record outside the table fails the whole call, whereas an unsuitable subtable below is
        // just passed over in favour of a later record.
        if (rec + 8 > table_end) return kq_error_invalidfont;
        code = kq_type42_read_data(pfont, rec, 8, b);
        if (code < 0) return code;
        // Platform 3 with encoding 1 is the Windows Unicode encoding, so the codes of the finished
        // CMap are 16-bit Unicode values.
        if (((std::uint32_t{b[0]} << 8) | b[1]) != 3 || ((std::uint32_t{b[2]} << 8) | b[3]) != 1) continue;
        const std::uint64_t sub = origin + be32(b + 4);
        // The offset in the record counts from the start of the cmap table. Fourteen bytes cover
        // the fixed fields ahead of the first segment array.
        if (sub + 14 > table_end) continue;
        std::uint8_t h[8];
        code = kq_type42_read_data(pfont, sub, 8, h);
        if (code < 0) return code;
        if (((std::uint32_t{h[0]} << 8) | h[1]) != 4) continue;
        const std::uint32_t segx2 = (std::uint32_t{h[6]} << 8) | h[7];
        // Every segment array must be in the table.
        if (segx2 == 0 || (segx2 & 1) || sub + 16 + 4 * std::uint64_t{segx2} > table_end) continue;
        subtable = sub;
        segCountX2 = segx2;
        break;
    }
    // Zero can stand for "not found" because origin is not 0, so a subtable that was found never
    // has offset 0.
    if (!subtable) return kq_error_invalidfont;
    static const std::uint8_t none[] = "none";
    kq_cmap_t* pcmap = nullptr;
    code = kq_cmap_alloc(&pcmap, &st_cmap_tt_16bit_format4, wmode, none, 4, &kq_cid_system_info_none, 1,
                         &tt_16bit_format4_procs, mem);
    if (code < 0) return code;
    auto* p = static_cast<kq_cmap_tt_16bit_format4_t*>(pcmap);
    p->from_Unicode = 1;
    p->font = pfont;
    p->segCountX2 = segCountX2;
    p->endCount = subtable + 14;
    // The extra 2 skips the padding between endCount and startCount. For a subtable at 1000 with
    // segCountX2 of 4, endCount is at 1014, startCount at 1020, idDelta at 1024 and idRangeOffset
    // at 1028.
    p->startCount = p->endCount + segCountX2 + 2;
    p->idDelta = p->startCount + segCountX2;
    p->idRangeOffset = p->idDelta + segCountX2;
    p->glyphIdArray = p->idRangeOffset + segCountX2;
    p->table_end = table_end;
    *ppcmap = pcmap;
    return 0;
}

// ---- General CMaps -----------------------------------------------------------------------

int code_map_decode_next_multidim_regime(const kx_cmap_lookup_range_t* lookups, int num_lookups,
                                         const kq_const_string* pstr, std::uint32_t* pindex, std::uint32_t* pfidx,
                                         kq_char* pchr, kq_glyph* pglyph) {
    // Looks for the code at *pindex in one list of ranges. A full match sets the glyph and moves
    // the index past the code. Otherwise the glyph is kq_no_glyph with result 0, and the index
    // moves only if some range matched in part, by the length of that range's codes. Callers tell
    // these cases apart by comparing the index with the one they passed.
    const std::uint8_t* str = pstr->data + *pindex;
    const std::uint32_t ssize = *pindex < pstr->size ? pstr->size - *pindex : 0;
    // Holds the length of the best partial match so far. A candidate sets it to the range's full
    // code length, not to the bytes that matched, so a later range displaces it only by matching
    // more bytes than that.
    int best = 0;
    bool have_candidate = false;
    kq_char cand_chr = 0;
    std::uint32_t cand_end = *pindex, cand_fidx = *pfidx;
    *pglyph = kq_no_glyph;
    // Goes from the last range to the first, so where ranges overlap the later one wins.
    for (int i = num_lookups - 1; i >= 0; --i) {
        const kx_cmap_lookup_range_t* pclr = &lookups[i];
        const int pre_size = pclr->key_prefix_size;
        const int key_size = pclr->key_size;
        const int chr_size = pre_size + key_size;
        // Passes over ranges whose sizes do not fit the key arrays. A total size of 0 has to go
        // too, as it would match without using up any input.
        if (pre_size < 0 || key_size < 0 || pre_size > MAX_CMAP_CODE_SIZE || chr_size > MAX_CMAP_CODE_SIZE ||
            chr_size == 0)
            continue;
        // Ranges longer than what is left of the string are not tried, which keeps all the reads
        // from str below within the string.
        if (static_cast<std::uint32_t>(chr_size) > ssize) continue;
        auto candidate = [&]() {
            have_candidate = true;
            cand_chr = bytes_value(str, chr_size);
            cand_end = *pindex + static_cast<std::uint32_t>(chr_size);
            cand_fidx = static_cast<std::uint32_t>(pclr->font_index);
            best = chr_size;
        };
        if (pre_size > 0) {
            if (str[0] != pclr->key_prefix[0]) continue;
            int j = 1;
            while (j < pre_size && str[j] == pclr->key_prefix[j]) ++j;
            // Part of the prefix matched, at least its first byte. The range may still decide how
            // many bytes an undefined code takes up.
            if (j < pre_size) {
                if (j > best) candidate();
                continue;
            }
        }
        const std::uint32_t step = static_cast<std::uint32_t>(key_size) * (pclr->key_is_range ? 2 : 1);
        // The sums are in 64 bits and cover all the entries at once, so the loop below can index
        // keys and values without further checks. More than 8 value bytes would not fit the 64-bit
        // value.
        if (pclr->num_entries < 0 || std::uint64_t{step} * static_cast<std::uint32_t>(pclr->num_entries) > pclr->keys.size ||
            std::uint64_t{static_cast<std::uint32_t>(pclr->value_size)} * static_cast<std::uint32_t>(pclr->num_entries) >
                pclr->values.size ||
            pclr->value_size < 0 || pclr->value_size > 8)
            return kq_error_rangecheck;
        for (int k = 0; k < pclr->num_entries; ++k) {
            const std::uint8_t* lower = pclr->keys.data + step * static_cast<std::uint32_t>(k);
            // A range entry stores its lower key and then its upper key; a single code acts as a
            // range of one.
            const std::uint8_t* upper = pclr->key_is_range ? lower + key_size : lower;
            const std::uint8_t* s = str + pre_size;
            int m = 0;
            while (m < key_size && s[m] >= lower[m] && s[m] <= upper[m]) ++m;
            // Each byte is compared with its own bounds, not the code as one number. For 8140-9ffc
            // the code 8220 lies between the two numerically, but its second byte is below 40: one
            // byte matched, so it becomes a two-byte candidate.
            if (pre_size + m > best) candidate();
            if (m < key_size) continue;
            // A full match.
            *pchr = bytes_value(str, chr_size);
            *pindex += static_cast<std::uint32_t>(chr_size);
            *pfidx = static_cast<std::uint32_t>(pclr->font_index);
            const std::uint64_t value =
                bytes_value(pclr->values.data + static_cast<std::uint32_t>(pclr->value_size) * static_cast<std::uint32_t>(k),
                            pclr->value_size);
            switch (pclr->value_type) {
                case CODE_VALUE_CID: {
                    std::uint64_t offset = 0;
                    // Counts the position within the range with each byte as a digit of its own
                    // base. For 8140-827e the second byte has 63 values, so the code 8241 is at 1
                    // x 63 + 1 = 64, and its CID is the entry's value plus 64.
                    for (int b = 0; b < key_size; ++b)
                        offset = offset * (std::uint64_t{upper[b]} - lower[b] + 1) + (s[b] - lower[b]);
                    *pglyph = kq_min_cid_glyph + value + offset;
                    return 0;
                }
                // The value is used as it stands, the same glyph for every code of the range and
                // without kq_min_cid_glyph added.
                case CODE_VALUE_GLYPH:
                    *pglyph = value;
                    return 0;
                // Here the codes count as plain numbers: with lower key 00 41 and value 00 61, the
                // code 00 43 gives 0x63. The positive result is the number of bytes in the
                // character value, which tells the caller that this is not a glyph.
                case CODE_VALUE_CHARS:
                    *pglyph = value + bytes_value(s, key_size) - bytes_value(lower, key_size);
                    return pclr->value_size;
                // All the codes of a notdef range share one CID, so the position in the range is
                // not added.
                case CODE_VALUE_NOTDEF:
                    *pglyph = kq_min_cid_glyph + value;
                    return 0;
                default:
                    return kq_error_rangecheck;
            }
        }
    }
    // Moves past the undefined code as the best candidate measured it. Without a candidate the
    // character, index and font are left as the caller had them.
    if (have_candidate) {
        *pchr = cand_chr;
        *pindex = cand_end;
        *pfidx = cand_fidx;
    }
    *pglyph = kq_no_glyph;
    return 0;
}

// Tries the defined ranges first and then the notdef ranges from the same position. If neither has
// the code it yields CID 0 and character 0, and still moves forward, so that a string with
// undefined codes can be shown to its end.
int kq_cmap_adobe1_decode_next(const kq_cmap_t* pcmap, const kq_const_string* pstr, std::uint32_t* pindex,
                               std::uint32_t* pfidx, kq_char* pchr, kq_glyph* pglyph) {
    const auto* p = static_cast<const kq_cmap_adobe1_t*>(pcmap);
    if (*pindex >= pstr->size) return cut_short(pstr, *pindex, pglyph);
    const std::uint32_t save_index = *pindex;
    int code = code_map_decode_next_multidim_regime(p->def_lookups, p->num_def_lookups, pstr, pindex, pfidx, pchr,
                                                    pglyph);
    // A result other than 0 is an error or the size of a character value. With 0, the glyph alone
    // tells whether anything was found.
    if (code != 0 || *pglyph != kq_no_glyph) return code;
    // The partial match of the defined ranges is kept, because the notdef search starts over from
    // save_index and may set the index and font itself.
    const std::uint32_t def_index = *pindex;
    const std::uint32_t def_fidx = *pfidx;
    *pindex = save_index;
    code = code_map_decode_next_multidim_regime(p->notdef_lookups, p->num_notdef_lookups, pstr, pindex, pfidx, pchr,
                                                pglyph);
    if (code != 0 || *pglyph != kq_no_glyph) return code;
    // An unmoved index means that no defined range matched even one byte of the code.
    if (def_index == save_index) {
        // Nothing matched: skip the shortest code of the defined ranges.
        int length = MAX_CMAP_CODE_SIZE;
        int fidx = 0;
        bool first = true;
        // Ties go to the first range of the shortest length, whose font is used. With one-byte and
        // two-byte ranges, one byte is skipped; with no ranges at all, MAX_CMAP_CODE_SIZE bytes
        // are asked for.
        for (int i = 0; i < p->num_def_lookups; ++i) {
            const int l = p->def_lookups[i].key_prefix_size + p->def_lookups[i].key_size;
            if (first || l < length) {
                length = l;
                fidx = p->def_lookups[i].font_index;
                first = false;
            }
        }
        if (length <= 0) length = 1;
        *pfidx = static_cast<std::uint32_t>(fidx);
        // With only two-byte ranges and one byte left, the index goes to the end of the string and
        // the result is -1, so a further call finds nothing left and returns 2.
        if (pstr->size - save_index < static_cast<std::uint32_t>(length)) {
            // A code cut short by the end of the string.
            *pindex = pstr->size;
            *pglyph = kq_no_glyph;
            return -1;
        }
        *pglyph = kq_min_cid_glyph;
        *pchr = 0;
        *pindex = save_index + static_cast<std::uint32_t>(length);
        return 0;
    }
    *pglyph = kq_min_cid_glyph;
    *pchr = 0;
    *pindex = def_index;
    *pfidx = def_fidx;
    return 0;
}

namespace {

// Gives the code space ranges in stored order. The position moves before the size check, so a
// range that is refused with an error is not met again by the next call.
int adobe1_next_range(kq_cmap_ranges_enum_t* penum) {
    const auto* p = static_cast<const kq_cmap_adobe1_t*>(penum->cmap);
    if (penum->index >= static_cast<std::uint32_t>(p->num_code_ranges)) return 1;
    const kx_code_space_range_t& r = p->code_space_ranges[penum->index++];
    std::memcpy(penum->range.first, r.first, sizeof r.first);
    std::memcpy(penum->range.last, r.last, sizeof r.last);
    penum->range.size = r.size;
    if (r.size < 1 || r.size > MAX_CMAP_CODE_SIZE) return kq_error_rangecheck;
    return 0;
}
const kq_cmap_ranges_enum_procs_t adobe1_range_procs = {adobe1_next_range};

void adobe1_enum_ranges(const kq_cmap_t* pcmap, kq_cmap_ranges_enum_t* penum) {
    kq_cmap_ranges_enum_setup(penum, pcmap, &adobe1_range_procs);
}

const kx_cmap_lookup_range_t* adobe1_lookups(const kq_cmap_lookups_enum_t* penum, int* pcount) {
    const auto* p = static_cast<const kq_cmap_adobe1_t*>(penum->cmap);
    // The enumeration of notdef lookups is told by its procedures' state:
    // temp_value[7] holds `which`.
    if (penum->temp_value[7]) {
        *pcount = p->num_notdef_lookups;
        return p->notdef_lookups;
    }
    *pcount = p->num_def_lookups;
    return p->def_lookups;
}

// Leaves index[0] one past the current lookup, which is why adobe1_next_entry subtracts 1. The
// value has its size but no data until an entry is fetched.
int adobe1_next_lookup(kq_cmap_lookups_enum_t* penum) {
    int count;
    const kx_cmap_lookup_range_t* lookups = adobe1_lookups(penum, &count);
    if (penum->index[0] >= static_cast<std::uint32_t>(count)) return 1;
    const kx_cmap_lookup_range_t& l = lookups[penum->index[0]++];
    penum->entry.key_size = l.key_prefix_size + l.key_size;
    penum->entry.key_is_range = l.key_is_range;
    penum->entry.value_type = l.value_type;
    penum->entry.value = {nullptr, static_cast<std::uint32_t>(l.value_size)};
    penum->entry.font_index = l.font_index;
    penum->index[1] = 0;
    return 0;
}

int adobe1_next_entry(kq_cmap_lookups_enum_t* penum) {
    int count;
    const kx_cmap_lookup_range_t* lookups = adobe1_lookups(penum, &count);
    // An index[0] of 0 means that no lookup has been fetched yet; this is answered like the end of
    // the entries.
    if (penum->index[0] == 0 || penum->index[0] > static_cast<std::uint32_t>(count)) return 1;
    const kx_cmap_lookup_range_t& l = lookups[penum->index[0] - 1];
    if (penum->index[1] >= static_cast<std::uint32_t>(l.num_entries)) return 1;
    if (l.key_prefix_size < 0 || l.key_size < 0 || l.key_prefix_size + l.key_size > MAX_CMAP_CODE_SIZE)
        return kq_error_rangecheck;
    const std::uint32_t step = static_cast<std::uint32_t>(l.key_size) * (l.key_is_range ? 2 : 1);
    const std::uint32_t k = penum->index[1]++;
    // Checks the end of entry k, hence k + 1, in both blocks before either is read.
    if (std::uint64_t{step} * (k + 1) > l.keys.size ||
        std::uint64_t{static_cast<std::uint32_t>(l.value_size)} * (k + 1) > l.values.size)
        return kq_error_rangecheck;
    const std::uint8_t* key = l.keys.data + step * k;
    const auto pre = static_cast<std::size_t>(l.key_prefix_size);
    const auto ks = static_cast<std::size_t>(l.key_size);
    // Puts the shared prefix in front of both keys, so callers see whole codes: prefix 81 with
    // keys 40 and 7e gives 8140 and 817e. For a single code both keys are equal.
    std::memcpy(penum->entry.key[0], l.key_prefix, pre);
    std::memcpy(penum->entry.key[0] + pre, key, ks);
    std::memcpy(penum->entry.key[1], l.key_prefix, pre);
    std::memcpy(penum->entry.key[1] + pre, l.key_is_range ? key + ks : key, ks);
    // The value points into the CMap's own table rather than into temp_value, so it stays readable
    // after the next entry is fetched.
    penum->entry.value = {l.values.data + static_cast<std::uint32_t>(l.value_size) * k,
                          static_cast<std::uint32_t>(l.value_size)};
    return 0;
}
const kq_cmap_lookups_enum_procs_t adobe1_lookup_procs = {adobe1_next_lookup, adobe1_next_entry};

void adobe1_enum_lookups(const kq_cmap_t* pcmap, int which, kq_cmap_lookups_enum_t* penum) {
    // The setup leaves temp_value alone, so it has to be cleared and marked here; adobe1_lookups
    // reads the mark on each call. It must not be overwritten during the enumeration.
    kq_cmap_lookups_enum_setup(penum, pcmap, &adobe1_lookup_procs);
    std::memset(penum->temp_value, 0, sizeof penum->temp_value);
    penum->temp_value[7] = which ? 1 : 0;
}

const kq_cmap_procs_t adobe1_procs = {kq_cmap_adobe1_decode_next, adobe1_enum_ranges, adobe1_enum_lookups,
                                      kq_cmap_compute_identity};

}  // namespace

// Makes the arrays and storage for a CMap that the caller then fills with ranges, keys and values.
// The notdef lookups are left empty, with a null pointer and a count of 0.
int kq_cmap_adobe1_alloc(kq_cmap_t** ppcmap, int wmode, const std::uint8_t* map_name, std::uint32_t name_size,
                         int num_fonts, int num_ranges, int num_lookups, std::uint32_t keys_size,
                         std::uint32_t values_size, const kq_cid_system_info_t* pcidsi, kq_memory_t* mem) {
    if (num_ranges < 0 || num_lookups < 0) return kq_error_rangecheck;
    kq_cmap_t* pcmap = nullptr;
    int code = kq_cmap_alloc(&pcmap, &st_cmap_adobe1, wmode, map_name, name_size, pcidsi, num_fonts, &adobe1_procs, mem);
    if (code < 0) return code;
    auto* p = static_cast<kq_cmap_adobe1_t*>(pcmap);
    // Each allocation runs only if those before it succeeded. After a failure the remaining
    // pointers are still null from kq_cmap_alloc, so kq_cmap_free releases just what was obtained.
    bool ok = true;
    if (num_ranges > 0) {
        p->code_space_ranges = kq_alloc_struct_array_object<kx_code_space_range_t>(
            mem, static_cast<std::uint32_t>(num_ranges), &st_code_space_range_element, "kq_cmap_alloc(code space ranges)");
        ok = p->code_space_ranges != nullptr;
    }
    if (ok && num_lookups > 0) {
        p->def_lookups = kq_alloc_struct_array_object<kx_cmap_lookup_range_t>(
            mem, static_cast<std::uint32_t>(num_lookups), &st_cmap_lookup_range_element, "kq_cmap_alloc(lookup ranges)");
        ok = p->def_lookups != nullptr;
    }
    if (ok && keys_size) {
        p->keys_storage = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, keys_size, "kq_cmap_alloc(keys)"));
        ok = p->keys_storage != nullptr;
    }
    if (ok && values_size) {
        p->values_storage = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, values_size, "kq_cmap_alloc(values)"));
        ok = p->values_storage != nullptr;
    }
    if (!ok) {
        kq_cmap_free(pcmap);
        return kq_error_vmerror;
    }
    if (p->keys_storage) std::memset(p->keys_storage, 0, keys_size);
    if (p->values_storage) std::memset(p->values_storage, 0, values_size);
    p->num_code_ranges = num_ranges;
    p->num_def_lookups = num_lookups;
    for (int i = 0; i < num_lookups; ++i) p->def_lookups[i].cmap = pcmap;
    if (num_lookups > 0) {
        // The first lookup gets a view of all the storage. With several lookups, the caller has to
        // divide it: no keys or values are set here for the others, and decoding checks each
        // lookup against its own sizes.
        p->def_lookups[0].keys = {p->keys_storage, keys_size};
        p->def_lookups[0].values = {p->values_storage, values_size};
    }
    *ppcmap = pcmap;
    return 0;
}

}  // namespace corvane
