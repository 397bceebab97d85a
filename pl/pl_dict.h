// The keyed store of the page-description interpreters.
//
// Keys are byte strings of any length; values are pointers owned by the
// dictionary and freed through the procedure given at creation.  A key may
// be a synonym of another key, sharing its value; a dictionary may have a
// parent, so that lookups and enumerations can run through a chain (the
// temporary fonts stacked above the permanent and resident ones).
//
// Entries are kept in one list, most recent first.  Keys of up to 16 bytes
// are stored inside the entry; longer keys are allocated apart.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

// Frees a value: free_proc(memory, value, client_name).
using pl_dict_value_free_proc_t = void (*)(kq_memory_t* memory, void* value,
                                           const char* client_name);

inline constexpr std::uint32_t pl_dict_short_key_size = 16;

struct pl_dict_entry_t {
    std::uint8_t* key;             // the key bytes when longer than 16, else none
    std::uint32_t key_size;
    void* value;
    pl_dict_entry_t* next;
    pl_dict_entry_t* link;         // a synonym's owning entry, else none
    std::uint8_t short_key[pl_dict_short_key_size];
};
static_assert(std::is_trivially_copyable_v<pl_dict_entry_t>);

struct pl_dict_t {
    pl_dict_entry_t* entries;      // most recent first
    int entry_count;
    pl_dict_value_free_proc_t free_proc;
    pl_dict_t* parent;             // or none
    kq_memory_t* memory;
};
static_assert(std::is_trivially_copyable_v<pl_dict_t>);

extern const kq_struct_type_t st_pl_dict;         // "pl_dict_t"
extern const kq_struct_type_t st_pl_dict_entry;   // "pl_dict_entry_t"

// A walk over a dictionary and, when asked, its parents.  It holds the entry
// after the one last returned, so the caller may remove that entry.
struct pl_dict_enum_t {
    const pl_dict_t* pdict;        // the dictionary being walked
    pl_dict_entry_t* next;         // the next entry
    bool first;                    // the walk stands at the start of pdict
    const pl_dict_t* next_dict;    // the next dictionary of the chain, or none
};

// The key of a numeric id in the dictionaries of the PCL interpreters: the
// id's low 16 bits, high byte first.  Ids that agree in their low 16 bits
// (7, 65543, -65529) name one entry; every lookup cache keyed by id uses
// pl_dict_id16 so that it agrees with the dictionary.
inline std::uint16_t pl_dict_id16(std::int64_t id) { return static_cast<std::uint16_t>(id & 0xffff); }
inline void pl_dict_id_key(std::int64_t id, std::uint8_t key[2]) {
    key[0] = static_cast<std::uint8_t>((id >> 8) & 0xff);
    key[1] = static_cast<std::uint8_t>(id & 0xff);
}

// Frees a value as one object of `memory`.
void pl_dict_value_free(kq_memory_t* memory, void* value, const char* client_name);

// An empty dictionary without parent; a null free_proc means pl_dict_value_free.
void pl_dict_init(pl_dict_t* pdict, kq_memory_t* memory, pl_dict_value_free_proc_t free_proc);

inline void pl_dict_set_parent(pl_dict_t* pdict, pl_dict_t* parent) { pdict->parent = parent; }
inline pl_dict_t* pl_dict_parent(const pl_dict_t* pdict) { return pdict->parent; }

// Adds `value` under the key: 0 for a new key (-1 when memory is short, the
// dictionary unchanged).  For an existing key the old value is freed and
// replaced, 1.  When other keys share the old value: an owning key's
// synonyms are removed first; a synonym key stops sharing (the owner keeps
// the old value) and takes the new one.
int pl_dict_put(pl_dict_t* pdict, const void* key, std::uint32_t size, void* value);

// Adds new_key as a synonym of old_key: it shares the value of old_key's
// owning entry and is linked to that entry.  -1 unless old_key exists in the
// dictionary and new_key does not, or when memory is short; else 0.
int pl_dict_put_synonym(pl_dict_t* pdict, const void* old_key, std::uint32_t old_size,
                        const void* new_key, std::uint32_t new_size);

// 1 with the value (and, when `pdict_found` is given, the dictionary that
// holds it) when the key is in the dictionary or, with `with_parents`, in
// one of its parents, searched in chain order; else 0.
int pl_dict_lookup(pl_dict_t* pdict, const void* key, std::uint32_t size, void** pvalue,
                   bool with_parents, pl_dict_t** pdict_found);

// Removes the key, freeing its value unless it is a synonym: 1, or 0 when
// absent.  When an owning key with synonyms is removed, the most recent
// synonym becomes the owner of the value and the others are linked to it.
int pl_dict_undef(pl_dict_t* pdict, const void* key, std::uint32_t size);

// Removes the owning entry of the key's value (freeing the value once) and
// every synonym of it.  0, also when the key is absent.
int pl_dict_undef_purge_synonyms(pl_dict_t* pdict, const void* key, std::uint32_t size);

// entry_count, plus the counts of every parent when asked.
int pl_dict_length(const pl_dict_t* pdict, bool with_parents);

// Enumerates the entries (newest first), then with `with_parents` those of
// each parent in turn.  pl_dict_enum_next gives the key and value and
// returns 1, or 0 at the end.
void pl_dict_enum_stack_begin(const pl_dict_t* pdict, pl_dict_enum_t* penum, bool with_parents);
inline void pl_dict_enum_begin(const pl_dict_t* pdict, pl_dict_enum_t* penum) {
    pl_dict_enum_stack_begin(pdict, penum, false);
}
int pl_dict_enum_next(pl_dict_enum_t* penum, const std::uint8_t** pkey, std::uint32_t* pkey_size,
                      void** pvalue);

// Removes every entry; the dictionary stays usable.
void pl_dict_release(pl_dict_t* pdict);

}  // namespace corvane
