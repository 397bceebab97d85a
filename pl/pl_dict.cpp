// The keyed store of the page-description interpreters (see pl_dict.h).

#include "pl/pl_dict.h"

#include <cstddef>
#include <cstring>

namespace corvane {

namespace {

// Pointer fields of the dictionary header that the memory manager's type descriptor lists. The
// count in the descriptor below must equal the number of rows here, so adding a pointer field
// means changing both.
const gc_ptr_element_t dict_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_dict_t, entries))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_dict_t, parent))},
};
const gc_struct_data_t dict_ptr_data = {2, 0, nullptr, dict_ptrs};

// The key is described as a string because it is allocated with kq_alloc_string, unlike the other
// three pointers. The inline short_key bytes need no row.
const gc_ptr_element_t dict_entry_ptrs[] = {
    {kq_ptr_kind_string, static_cast<std::uint16_t>(offsetof(pl_dict_entry_t, key))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_dict_entry_t, value))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_dict_entry_t, next))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_dict_entry_t, link))},
};
const gc_struct_data_t dict_entry_ptr_data = {4, 0, nullptr, dict_entry_ptrs};

const char* const entry_cname = "pl_dict_put(entry)";
const char* const key_cname = "pl_dict_put(key)";

// The key size alone tells where the bytes live, so it must be tested the same way wherever a key
// is stored, compared or freed. The result points into the entry's own storage and lasts only as
// long as the entry.
const std::uint8_t* entry_key(const pl_dict_entry_t* e) {
    return e->key_size > pl_dict_short_key_size ? e->key : e->short_key;
}

bool key_matches(const pl_dict_entry_t* e, const void* key, std::uint32_t size) {
    // Sizes must agree exactly, so a key that is a prefix of another never matches. It also means
    // the size passed in selects the right storage for the entry as well.
    if (e->key_size != size)
        return false;
    if (size > pl_dict_short_key_size)
        return std::memcmp(e->key, key, size) == 0;
    // Short keys (the 2-byte ids of most lookups) are compared here: a
    // library call per entry costs more than the comparison.
    const auto* k = static_cast<const std::uint8_t*>(key);
    for (std::uint32_t i = 0; i < size; ++i)
        if (e->short_key[i] != k[i])
            return false;
    return true;
}

// Finds the key in one dictionary: the link that points to its entry (so
// the entry can be unlinked), or none.
pl_dict_entry_t** pl_dict_lookup_entry(pl_dict_t* pdict, const void* key, std::uint32_t size) {
    // Walking links instead of entries lets removal at the head and in the middle work alike. The
    // returned link goes stale once an entry is inserted in front or the entry holding the link is
    // freed.
    for (pl_dict_entry_t** pp = &pdict->entries; *pp != nullptr; pp = &(*pp)->next)
        if (key_matches(*pp, key, size))
            return pp;
    return nullptr;
}

// Allocates an entry for the key and puts it in front; none when memory is
// short (nothing changed).
pl_dict_entry_t* pl_dict_build_new_entry(pl_dict_t* pdict, const void* key, std::uint32_t size,
                                         void* value, pl_dict_entry_t* link) {
    kq_memory_t* mem = pdict->memory;
    auto* e = static_cast<pl_dict_entry_t*>(kq_alloc_struct(mem, &st_pl_dict_entry, entry_cname));
    if (e == nullptr)
        return nullptr;
    // Zeroing leaves the key pointer null for entries that keep their key inline.
    std::memset(e, 0, sizeof(*e));
    if (size > pl_dict_short_key_size) {
        e->key = kq_alloc_string(mem, size, key_cname);
        if (e->key == nullptr) {
            // The entry is not yet in the list, so freeing it is the whole rollback. The value is
            // untouched and remains the caller's.
            kq_free_object(mem, e, entry_cname);
            return nullptr;
        }
        std::memcpy(e->key, key, size);
    } else if (size != 0) {
        std::memcpy(e->short_key, key, size);
    }
    e->key_size = size;
    e->value = value;
    e->link = link;
    // New entries go to the head, so the list runs from newest to oldest; pl_dict_undef relies on
    // this to find the most recent synonym.
    e->next = pdict->entries;
    pdict->entries = e;
    ++pdict->entry_count;
    return e;
}

// Unlinks the entry *pp and frees it, with its value unless it is a synonym.
void pl_dict_free(pl_dict_t* pdict, pl_dict_entry_t** pp, const char* cname) {
    kq_memory_t* mem = pdict->memory;
    pl_dict_entry_t* e = *pp;
    *pp = e->next;
    // A null link marks the entry that owns the value. Only the null test is made and the link is
    // never followed, so an owner and its synonyms can be freed in either order.
    if (e->link == nullptr && e->value != nullptr)
        pdict->free_proc(mem, e->value, cname);
    if (e->key_size > pl_dict_short_key_size)
        kq_free_string(mem, e->key, e->key_size, key_cname);
    kq_free_object(mem, e, entry_cname);
    --pdict->entry_count;
}

// Removes every synonym linked to `owner` (their shared value stays).
void remove_synonyms_of(pl_dict_t* pdict, const pl_dict_entry_t* owner, const char* cname) {
    pl_dict_entry_t** pp = &pdict->entries;
    while (*pp != nullptr) {
        // After a removal pp stays where it is, because *pp already holds the following entry;
        // advancing as well would skip one.
        if ((*pp)->link == owner)
            pl_dict_free(pdict, pp, cname);
        else
            pp = &(*pp)->next;
    }
}

}  // namespace

const kq_struct_type_t st_pl_dict =
    kq_make_struct_type<pl_dict_t>("pl_dict_t", nullptr, &dict_ptr_data);
const kq_struct_type_t st_pl_dict_entry =
    kq_make_struct_type<pl_dict_entry_t>("pl_dict_entry_t", nullptr, &dict_entry_ptr_data);

void pl_dict_value_free(kq_memory_t* memory, void* value, const char* client_name) {
    kq_free_object(memory, value, client_name);
}

void pl_dict_init(pl_dict_t* pdict, kq_memory_t* memory, pl_dict_value_free_proc_t free_proc) {
    pdict->entries = nullptr;
    pdict->entry_count = 0;
    // Without a procedure from the caller, values are released as plain objects of the
    // dictionary's allocator.
    pdict->free_proc = free_proc != nullptr ? free_proc : pl_dict_value_free;
    pdict->parent = nullptr;
    pdict->memory = memory;
}

// Returns 0 for a new key, 1 for a replaced value and -1 when memory is short, in which case the
// value is not freed. Only this dictionary is searched, so a key in a parent is shadowed, not
// replaced.
int pl_dict_put(pl_dict_t* pdict, const void* key, std::uint32_t size, void* value) {
    pl_dict_entry_t** pp = pl_dict_lookup_entry(pdict, key, size);
    if (pp == nullptr)
        return pl_dict_build_new_entry(pdict, key, size, value, nullptr) != nullptr ? 0 : -1;
    pl_dict_entry_t* e = *pp;
    if (e->link != nullptr) {
        // A synonym: the owner keeps the shared value; this key stops sharing it.
        e->link = nullptr;
        e->value = value;
        return 1;
    }
    // Synonyms of this key would be left pointing at the freed value.
    remove_synonyms_of(pdict, e, "pl_dict_put(old value)");
    // Storing the same pointer again must not free it, since it is about to be kept.
    if (e->value != nullptr && e->value != value)
        pdict->free_proc(pdict->memory, e->value, "pl_dict_put(old value)");
    e->value = value;
    return 1;
}

int pl_dict_put_synonym(pl_dict_t* pdict, const void* old_key, std::uint32_t old_size,
                        const void* new_key, std::uint32_t new_size) {
    pl_dict_entry_t** pold = pl_dict_lookup_entry(pdict, old_key, old_size);
    if (pold == nullptr || pl_dict_lookup_entry(pdict, new_key, new_size) != nullptr)
        return -1;
    // Links always lead straight to the owner: if B is a synonym of A, making C a synonym of B
    // links C to A. Removal code therefore needs to look only one link deep.
    pl_dict_entry_t* owner = (*pold)->link != nullptr ? (*pold)->link : *pold;
    return pl_dict_build_new_entry(pdict, new_key, new_size, owner->value, owner) != nullptr ? 0
                                                                                            : -1;
}

int pl_dict_lookup(pl_dict_t* pdict, const void* key, std::uint32_t size, void** pvalue,
                   bool with_parents, pl_dict_t** pdict_found) {
    // The nearest dictionary wins, so a child's entry hides a parent's entry with the same key.
    // When nothing is found, the output arguments are left unset.
    for (pl_dict_t* d = pdict; d != nullptr; d = with_parents ? d->parent : nullptr) {
        pl_dict_entry_t** pp = pl_dict_lookup_entry(d, key, size);
        if (pp != nullptr) {
            if (pvalue != nullptr)
                *pvalue = (*pp)->value;
            if (pdict_found != nullptr)
                *pdict_found = d;
            return 1;
        }
    }
    return 0;
}

int pl_dict_undef(pl_dict_t* pdict, const void* key, std::uint32_t size) {
    pl_dict_entry_t** pp = pl_dict_lookup_entry(pdict, key, size);
    if (pp == nullptr)
        return 0;
    pl_dict_entry_t* e = *pp;
    if (e->link == nullptr) {
        // Hand the value to the most recent synonym, if any, so that no key
        // is left referring to a freed value.
        pl_dict_entry_t* heir = nullptr;
        // With the list C, B, A, where B and C are synonyms of A, removing A makes C the owner,
        // relinks B to C, and frees A's entry without the value.
        for (pl_dict_entry_t* s = pdict->entries; s != nullptr; s = s->next) {
            if (s->link != e)
                continue;
            if (heir == nullptr) {
                heir = s;
                s->link = nullptr;
            } else {
                s->link = heir;
            }
        }
        if (heir != nullptr)
            e->link = heir;   // freed below as a synonym: the value stays
    }
    pl_dict_free(pdict, pp, "pl_dict_undef");
    return 1;
}

int pl_dict_undef_purge_synonyms(pl_dict_t* pdict, const void* key, std::uint32_t size) {
    pl_dict_entry_t** pp = pl_dict_lookup_entry(pdict, key, size);
    if (pp == nullptr)
        return 0;
    pl_dict_entry_t* owner = (*pp)->link != nullptr ? (*pp)->link : *pp;
    remove_synonyms_of(pdict, owner, "pl_dict_undef_purge_synonyms");
    // The owner is searched for again because removing synonyms may have freed the entry that pp
    // pointed to or the one that held the link.
    for (pl_dict_entry_t** po = &pdict->entries; *po != nullptr; po = &(*po)->next) {
        if (*po == owner) {
            pl_dict_free(pdict, po, "pl_dict_undef_purge_synonyms");
            break;
        }
    }
    return 0;
}

int pl_dict_length(const pl_dict_t* pdict, bool with_parents) {
    int count = 0;
    // A key present in both a child and its parent counts twice, as do synonyms, which have
    // entries of their own.
    for (const pl_dict_t* d = pdict; d != nullptr; d = with_parents ? d->parent : nullptr)
        count += d->entry_count;
    return count;
}

void pl_dict_enum_stack_begin(const pl_dict_t* pdict, pl_dict_enum_t* penum, bool with_parents) {
    penum->pdict = pdict;
    penum->next = nullptr;
    // Reading the entry list is put off until the first call of pl_dict_enum_next, so entries
    // added before then are still seen.
    penum->first = true;
    penum->next_dict = with_parents ? pdict->parent : nullptr;
}

int pl_dict_enum_next(pl_dict_enum_t* penum, const std::uint8_t** pkey, std::uint32_t* pkey_size,
                      void** pvalue) {
    for (;;) {
        if (penum->first) {
            penum->next = penum->pdict->entries;
            penum->first = false;
        }
        pl_dict_entry_t* e = penum->next;
        if (e != nullptr) {
            // The successor is saved before returning, so the caller may remove the entry just
            // returned, but not the one after it.
            penum->next = e->next;
            *pkey = entry_key(e);
            *pkey_size = e->key_size;
            *pvalue = e->value;
            return 1;
        }
        if (penum->next_dict == nullptr)
            return 0;
        penum->pdict = penum->next_dict;
        penum->next_dict = penum->pdict->parent;
        // Restarting the loop rather than returning lets empty dictionaries in the parent chain be
        // passed over.
        penum->first = true;
    }
}

// Frees entries and owned values but not the header, whose parent, allocator and free procedure
// stay set, leaving an empty dictionary.
void pl_dict_release(pl_dict_t* pdict) {
    while (pdict->entries != nullptr)
        pl_dict_free(pdict, &pdict->entries, "pl_dict_release");
}

}  // namespace corvane
