// The in-memory parameter list (see c_param_list.h) and the small procedures
// device and filter code uses over any list.
#include "base/param/c_param_list.h"

#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// Descriptors handed to kq_alloc_struct_object with each list record and each entry this file
// allocates.
const kq_struct_type_t st_c_param_list = kq_make_struct_type<kq_c_param_list>("c_param_list");
const kq_struct_type_t st_c_param = kq_make_struct_type<kq_c_param>("kq_c_param");

// The three types whose value is a whole nested list record in value.d, not a plain value in
// value.v.
static bool is_collection(int type)
{
    return type == kq_param_type_dict || type == kq_param_type_dict_int_keys ||
           type == kq_param_type_array;
}

// Strings, names and the four array kinds: values that point at data.
static bool has_data(int type)
{
    // Relies on the type numbers running without a gap from string through name to the four array
    // kinds. An entry of type -1, a bare request, falls below the range and so owns no data.
    return type >= kq_param_type_string && type <= kq_param_type_name_array;
}

// Turns the collection kind kept in coll_type back into the value type stored in an entry. Any
// kind other than int-keyed or array is stored as a plain dictionary.
static int collection_value_type(int coll_type)
{
    return coll_type == kq_param_collection_dict_int_keys ? kq_param_type_dict_int_keys
           : coll_type == kq_param_collection_array       ? kq_param_type_array
                                                          : kq_param_type_dict;
}

// ---- Finding and adding entries ----------------------------------------

// The newest entry for key.  Request-only entries count only with any set.
static kq_c_param *c_param_find(const kq_c_param_list *list, const char *key, bool any)
{
    // The length is compared before the bytes, so a key that is only a prefix of another does not
    // match, and an empty key matches only an empty key without calling memcmp.
    std::size_t len = std::strlen(key);
    for (kq_c_param *p = list->head; p; p = p->next) {
        if (p->type == -1 && !any)
            continue; // a request only: absent for reading
        if (p->key.size == len && (len == 0 || std::memcmp(p->key.data, key, len) == 0))
            return p;
    }
    return nullptr;
}

// A new entry for key, not yet linked; none when memory runs out.
static kq_c_param *c_param_add(kq_c_param_list *list, const char *key)
{
    kq_memory_t *mem = list->memory;
    // A list without memory cannot hold entries; the callers report this as a memory error, like a
    // failed allocation.
    if (!mem)
        return nullptr;
    kq_c_param *p = kq_alloc_struct_object<kq_c_param>(mem, &st_c_param, "c_param_add entry");
    if (!p)
        return nullptr;
    // The length excludes the terminating zero, which is why the copy takes len + 1 bytes and is
    // later freed with size + 1.
    std::uint32_t len = static_cast<std::uint32_t>(std::strlen(key));
    // With persistent keys the entry keeps the caller's pointer, so that string must outlive the
    // entry. free_key records which case applied, because the list's flag may change between
    // writes.
    if (list->persistent_keys) {
        p->key.data = reinterpret_cast<const std::uint8_t *>(key);
        p->key.persistent = 1;
        p->free_key = 0;
    } else {
        // The copy keeps a terminating zero, so enumerated keys stay C strings.
        std::uint8_t *copy = kq_alloc_string(mem, len + 1, "c_param_add key");
        // The entry is not linked yet, so it has to be freed here or nothing would own it.
        if (!copy) {
            kq_free_object(mem, p, "c_param_add entry");
            return nullptr;
        }
        std::memcpy(copy, key, len + 1);
        p->key.data = copy;
        p->key.persistent = 0;
        p->free_key = 1;
    }
    p->key.size = len;
    // The type is left for the caller to set before linking: a value type in c_param_write, -1 in
    // c_param_request.
    p->alternate_data = nullptr;
    return p;
}

// Linking at the head is what makes the newest entry for a key win in c_param_find. An older entry
// with the same key stays in the chain until the list is released.
static void c_param_link(kq_c_param_list *list, kq_c_param *p)
{
    p->next = list->head;
    list->head = p;
}

// Frees one entry and everything it owns (not unlinked here).
static void c_param_free_entry(kq_memory_t *mem, kq_c_param *p)
{
    // Only copied data belongs to the entry. The elements of a copied string array sit in the same
    // block as the array, so one free covers them all.
    if (has_data(p->type)) {
        if (!p->value.v.s.persistent)
            kq_free_object(mem, const_cast<std::uint8_t *>(p->value.v.s.data),
                           "kq_c_param_list_release data");
    } else if (is_collection(p->type)) {
        // The nested record is part of the entry itself, so only its entries are released here;
        // the record goes with the entry below.
        kq_c_param_list_release(&p->value.d);
    }
    if (p->free_key)
        kq_free_string(mem, const_cast<std::uint8_t *>(p->key.data), p->key.size + 1,
                       "kq_c_param_list_release key");
    if (p->alternate_data)
        kq_free_object(mem, p->alternate_data, "kq_c_param_list_release alternate data");
    kq_free_object(mem, p, "kq_c_param_list_release entry");
}

// ---- Writing ------------------------------------------------------------

// Stores a value of a non-collection type (or a whole nested list record).
static int c_param_write(kq_c_param_list *list, const char *key, const void *pvalue, int type)
{
    // The type must already be a valid value type, since it indexes the size tables. The entry is
    // built completely before it is linked, so a failure leaves the list as it was.
    kq_memory_t *mem = list->memory;
    kq_c_param *p = c_param_add(list, key);
    if (!p)
        return_error(kq_error_vmerror);
    // Copies just the bytes this type uses: none for null, 16 for a string or array record, 56 for
    // a nested list record, which is the size the header asserts for kq_c_param_list.
    std::memcpy(&p->value, pvalue, kq_param_type_sizes[type]);
    p->type = type;
    if (has_data(type) && !p->value.v.s.persistent) {
        // Copy the data, and for string and name arrays every element string
        // that is not persistent, into one block; elements go behind the array.
        std::uint32_t count = p->value.v.s.size;
        // Computed in 64 bits so that a large count cannot wrap around. Two non-persistent strings
        // of 3 and 5 bytes in an array need 2 * 16 + 3 + 5 = 40 bytes.
        std::uint64_t total = std::uint64_t(count) * kq_param_type_base_sizes[type];
        bool is_string_array =
            type == kq_param_type_string_array || type == kq_param_type_name_array;
        if (is_string_array) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const kq_param_string &e = p->value.v.sa.data[i];
                if (!e.persistent)
                    total += e.size;
            }
        }
        // Stays null for empty data, which is stored as a null pointer with size 0 and is not an
        // error.
        std::uint8_t *copy = nullptr;
        if (total > UINT32_MAX) {
            // does not fit one allocation: treated as out of memory
        } else if (total != 0) {
            copy = static_cast<std::uint8_t *>(kq_alloc_bytes_immovable(
                mem, static_cast<std::uint32_t>(total), "c_param_write data"));
        }
        // Covers both an oversized total and a failed allocation. The key copy, if there is one,
        // and the entry are still unlinked, so they are freed here.
        if (total != 0 && !copy) {
            if (p->free_key)
                kq_free_string(mem, const_cast<std::uint8_t *>(p->key.data), p->key.size + 1,
                               "c_param_write key");
            kq_free_object(mem, p, "c_param_write entry");
            return_error(kq_error_vmerror);
        }
        // Length of the array part, where the element strings begin. It cannot overflow, because
        // it is at most total, which was found to fit 32 bits.
        std::uint32_t top = count * kq_param_type_base_sizes[type];
        if (top)
            std::memcpy(copy, p->value.v.s.data, top);
        if (is_string_array) {
            // The elements are changed in the copy, not in the caller's array, which keeps its own
            // pointers.
            kq_param_string *elts = reinterpret_cast<kq_param_string *>(copy);
            std::uint8_t *dest = copy + top;
            for (std::uint32_t i = 0; i < count; ++i) {
                // A persistent element keeps pointing at its original bytes and was not counted in
                // total.
                if (elts[i].persistent)
                    continue;
                if (elts[i].size)
                    std::memcpy(dest, elts[i].data, elts[i].size);
                // With the 3 and 5 byte strings above, top is 32, so the first lands at offset 32
                // and the second at 35, ending exactly at 40.
                elts[i].data = dest;
                dest += elts[i].size;
            }
        }
        p->value.v.s.data = copy;
    }
    // Linked last, once nothing can fail any more. A key written twice adds two entries and raises
    // count by two.
    c_param_link(list, p);
    list->count++;
    return 0;
}

// Gives the caller an empty list to write the members into. Nothing is stored in the parent until
// c_param_end_write_collection runs with the key, so each successful begin needs its end.
static int c_param_begin_write_collection(kq_param_list *plist, const char *, kq_param_collection *value,
                                          int collection_type)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    kq_c_param_list *dlist = kq_c_param_list_alloc(list->memory, "c_param_begin_write_collection");
    if (!dlist)
        return_error(kq_error_vmerror);
    kq_c_param_list_write(dlist, list->memory);
    // Must follow kq_c_param_list_write, which resets the kind to a plain dictionary. The end call
    // reads it to choose the entry's type.
    dlist->coll_type = collection_type;
    value->list = dlist;
    return 0;
}

// Stores the nested list by value under key; its record is no longer needed.
static int c_param_end_write_collection(kq_param_list *plist, const char *key,
                                        kq_param_collection *value)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    kq_c_param_list *dlist = static_cast<kq_c_param_list *>(value->list);
    // Copies the list record byte for byte, so on success the new entry takes over the nested
    // entries.
    int code = c_param_write(list, key, dlist, collection_value_type(dlist->coll_type));
    if (code < 0)
        kq_c_param_list_release(dlist); // not stored: its entries would be lost
    // Frees just the record. Releasing its entries here after a successful store would leave the
    // parent's copy pointing at freed memory.
    kq_free_object(list->memory, dlist, "c_param_end_write_collection");
    value->list = nullptr;
    return code;
}

// For a collection type this only begins the collection: value->value.d.list receives the nested
// list, and the caller fills it and ends it. Other types are stored at once.
static int c_param_write_typed(kq_param_list *plist, const char *key, kq_param_typed_value *value)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    int type = value->type;
    // The subtraction needs the collection kinds to be numbered in the same order as the three
    // collection types, starting from zero at the dictionary.
    if (is_collection(type))
        return c_param_begin_write_collection(plist, key, &value->value.d,
                                              type - kq_param_type_dict);
    // The type indexes the size tables in c_param_write, so an unknown one is refused before it
    // gets there.
    if (type < 0 || type >= kq_param_type_count)
        return_error(kq_error_rangecheck);
    return c_param_write(list, key, &value->value, type);
}

// Records interest in a key without giving it a value. An entry already present, written or
// requested, is enough, so asking twice adds nothing.
static int c_param_request(kq_param_list *plist, const char *key)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    list->any_requested = 1;
    if (c_param_find(list, key, true))
        return 0;
    kq_c_param *p = c_param_add(list, key);
    if (!p)
        return_error(kq_error_vmerror);
    // Type -1 hides the entry from c_param_find when it looks for values, so reading the key still
    // finds it absent.
    p->type = -1;
    c_param_link(list, p); // requests are not counted
    return 0;
}

static int c_param_requested(const kq_param_list *plist, const char *key)
{
    const kq_c_param_list *list = static_cast<const kq_c_param_list *>(plist);
    // Until a request is made here the target alone decides, and without a target the answer is
    // -1.
    if (!list->any_requested)
        return list->target ? param_requested(list->target, key) : -1;
    // The search includes written entries, so a key that already has a value counts as requested
    // as well.
    if (c_param_find(list, key, true))
        return 1;
    return list->target && param_requested(list->target, key) >= 0 ? 1 : 0;
}

// ---- Reading ------------------------------------------------------------

// Hands out a nested list for reading.
static void c_param_open_collection(kq_c_param *p, kq_param_collection *value)
{
    // The nested record was stored with the procedures used for writing, so it is switched to
    // reading each time it is opened. The caller gets a pointer into the entry, valid only until
    // the parent list is released.
    kq_c_param_list_read(&p->value.d);
    value->list = &p->value.d;
    value->size = p->value.d.count;
}

// Returns 0 with the value, 1 when the key is absent here and there is no target, or an error.
// Pointers in the value refer to the entry's data, so the caller must not free them.
static int c_param_read_typed(kq_param_list *plist, const char *key, kq_param_typed_value *value)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    int requested = value->type;
    kq_c_param *p = c_param_find(list, key, false);
    if (!p) {
        if (!list->target)
            return 1;
        // Asking for any type brings the target's value back as stored. When the read came through
        // param_read_requested_typed, that function then converts it to the type first requested.
        value->type = kq_param_type_any;
        return param_read_requested_typed(list->target, key, value);
    }
    if (is_collection(p->type)) {
        // A collection is handed out under its stored type. Whether that suits the request is
        // settled by the coercion in param_read_requested_typed.
        c_param_open_collection(p, &value->value.d);
        value->type = p->type;
        return 0;
    }
    std::memcpy(&value->value, &p->value.v, kq_param_type_sizes[p->type]);
    value->type = p->type;
    // Passing no memory makes the int to float array conversion fail with a typecheck instead of
    // allocating an array the caller would own. That one case is picked up below.
    int code = param_coerce_typed(value, requested, nullptr);
    if (code == kq_error_typecheck && requested == kq_param_type_float_array &&
        p->type == kq_param_type_int_array) {
        // The list keeps one float copy per entry and frees it on release.
        std::uint32_t n = p->value.v.ia.size;
        // Built on the first such read and reused afterwards, so repeated reads return the same
        // pointer and allocate nothing more.
        if (!p->alternate_data) {
            float *fv = static_cast<float *>(kq_alloc_byte_array_immovable(
                list->memory, n ? n : 1, sizeof(float), "kq_c_param_read alternate float array"));
            if (!fv)
                return_error(kq_error_vmerror);
            for (std::uint32_t i = 0; i < n; ++i)
                fv[i] = static_cast<float>(p->value.v.ia.data[i]);
            p->alternate_data = fv;
        }
        value->value.fa.data = static_cast<const float *>(p->alternate_data);
        value->value.fa.size = n;
        value->value.fa.persistent = 0;
        value->type = kq_param_type_float_array;
        return 0;
    }
    return code;
}

static int c_param_begin_read_collection(kq_param_list *plist, const char *key,
                                         kq_param_collection *value, int collection_type)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    kq_c_param *p = c_param_find(list, key, false);
    if (!p) {
        if (list->target)
            return param_begin_xmit_collection(list->target, key, value, collection_type);
        return 1;
    }
    // A plain dictionary opens only as a dictionary, an int-keyed one also as a plain dictionary,
    // and an array as any of the three kinds. Other values give a typecheck.
    switch (p->type) {
    case kq_param_type_dict:
        if (collection_type != kq_param_collection_dict)
            return_error(kq_error_typecheck);
        break;
    case kq_param_type_dict_int_keys:
        if (collection_type == kq_param_collection_array)
            return_error(kq_error_typecheck);
        break;
    case kq_param_type_array:
        break;
    default:
        return_error(kq_error_typecheck);
    }
    c_param_open_collection(p, value);
    return 0;
}

// Nothing to free: the list that was opened lives inside its entry.
static int c_param_end_read_collection(kq_param_list *, const char *, kq_param_collection *)
{
    return 0;
}

// The enumerator holds the entry returned last, null at the start, and keys come newest first. The
// entries must not be released while an enumeration is running.
static int c_param_get_next_key(kq_param_list *plist, kq_param_enumerator_t *enumerator,
                                kq_param_key_t *key)
{
    kq_c_param_list *list = static_cast<kq_c_param_list *>(plist);
    const kq_c_param *last = static_cast<const kq_c_param *>(enumerator->pvoid);
    const kq_c_param *p = last ? last->next : list->head;
    if (!p)
        return 1;
    enumerator->pvoid = p;
    *key = p->key;
    return 0;
}

static int c_param_read_get_policy(kq_param_list *, const char *)
{
    return 1;
}

// Hands the code back unchanged, so param_signal_error gives its caller the original error.
static int c_param_read_signal_error(kq_param_list *, const char *, int code)
{
    return code;
}

static int c_param_read_commit(kq_param_list *)
{
    return 0;
}

// The table while writing. It has no next_key, so a list must be switched with
// kq_c_param_list_read before it can be enumerated or be the source of param_list_copy.
const kq_param_list_procs c_write_procs = {
    .xmit_typed = c_param_write_typed,                        // xmit_typed
    .begin_xmit_collection = c_param_begin_write_collection,  // begin_xmit_collection
    .end_xmit_collection = c_param_end_write_collection,      // end_xmit_collection
    .next_key = nullptr,                                      // next_key
    .request = c_param_request,                               // request
    .requested = c_param_requested,                           // requested
    .get_policy = nullptr,                                    // get_policy
    .signal_error = nullptr,                                  // signal_error
    .commit = nullptr,                                        // commit
};

// The table while reading. It has no requested procedure, so param_requested answers -1 for a list
// in this state.
const kq_param_list_procs c_read_procs = {
    .xmit_typed = c_param_read_typed,                         // xmit_typed
    .begin_xmit_collection = c_param_begin_read_collection,   // begin_xmit_collection
    .end_xmit_collection = c_param_end_read_collection,       // end_xmit_collection
    .next_key = c_param_get_next_key,                         // next_key
    .request = nullptr,                                       // request
    .requested = nullptr,                                     // requested
    .get_policy = c_param_read_get_policy,                    // get_policy
    .signal_error = c_param_read_signal_error,                // signal_error
    .commit = c_param_read_commit,                            // commit
};

// ---- Life cycle ---------------------------------------------------------

kq_c_param_list *kq_c_param_list_alloc(kq_memory_t *memory, const char *cname)
{
    return kq_alloc_struct_object<kq_c_param_list>(memory, &st_c_param_list, cname);
}

// Overwrites head without freeing anything, so use it on a fresh record or after a release;
// entries still linked would be lost.
void kq_c_param_list_write(kq_c_param_list *list, kq_memory_t *memory)
{
    list->memory = memory;
    list->head = nullptr;
    list->target = nullptr;
    list->count = 0;
    list->any_requested = 0;
    // Keys are kept by pointer from the start. A caller with short-lived keys has to clear this
    // flag before its first write.
    list->persistent_keys = 1;
    kq_c_param_list_write_more(list);
}

// Also sets the kind back to a plain dictionary, which is why a nested list gets its kind
// afterwards.
void kq_c_param_list_write_more(kq_c_param_list *list)
{
    list->procs = &c_write_procs;
    list->coll_type = kq_param_collection_dict;
}

void kq_c_param_list_read(kq_c_param_list *list)
{
    list->procs = &c_read_procs;
}

// The target is only borrowed: release does not touch it, so it must stay alive as long as this
// list may consult it.
void kq_c_param_list_set_target(kq_c_param_list *list, kq_param_list *target)
{
    list->target = target;
}

// Walks siblings in a loop and recurses only into nested lists. The list ends up empty but keeps
// its memory and procedures, so the record can be freed or written again.
void kq_c_param_list_release(kq_c_param_list *list)
{
    kq_memory_t *mem = list->memory;
    while (kq_c_param *p = list->head) {
        list->head = p->next;
        if (p->type != -1)
            list->count--; // requests were never counted
        c_param_free_entry(mem, p);
    }
}

// ---- Copying --------------------------------------------------------------

static int param_list_copy_keys(kq_param_list *dest, kq_param_list *src)
{
    // Copies one nesting level and calls itself for each nested collection. The result is the 1
    // that next_key gives at the end of the keys, or the first error.
    kq_param_enumerator_t e;
    param_init_enumerator(&e);
    kq_param_key_t key;
    int code;
    // A key the source holds twice is copied once, with the value it answers.
    for (std::uint32_t index = 0; (code = src->procs->next_key(src, &e, &key)) == 0; ++index) {
        // index counts the skipped keys too, so it matches the position in the enumeration. For
        // the keys A, B, A the third, at index 2, is found at position 0 and skipped.
        if (param_key_enumerated_before(src, index, key))
            continue;
        // The limit leaves room for the terminator: a 255 byte key puts its zero in buf[255], the
        // last byte.
        if (key.size > 255)
            return_error(kq_error_rangecheck);
        char buf[256];
        std::memcpy(buf, key.data, key.size);
        buf[key.size] = 0;
        kq_param_typed_value tv;
        std::memset(&tv, 0, sizeof(tv));
        tv.type = kq_param_type_any;
        code = param_read_requested_typed(src, buf, &tv);
        if (code < 0)
            return code;
        // A key that was just enumerated but reads as absent would leave a gap in the copy, so it
        // ends the copy with an error.
        if (code > 0)
            return_error(kq_error_unknownerror);
        // A persistent key outlives the source, so the destination may keep
        // the source's own (terminated) key; any other key is copied from buf.
        dest->persistent_keys = key.persistent;
        const char *dkey = key.persistent ? reinterpret_cast<const char *>(key.data) : buf;
        // All the types that point at data share the layout of s, so clearing its mark works for
        // each. With different allocators the data is then copied by an in-memory destination;
        // with the same one, persistent data stays shared.
        if (has_data(tv.type)) {
            if (dest->memory != src->memory)
                tv.value.s.persistent = 0;
        }
        if (is_collection(tv.type)) {
            kq_param_collection copy = {nullptr, tv.value.d.size};
            code = param_begin_xmit_collection(dest, dkey, &copy, tv.type - kq_param_type_dict);
            if (code < 0)
                return code;
            // The recursion changes the flag on the nested list only, so dest->persistent_keys
            // still suits dkey when the collection is ended below.
            code = param_list_copy_keys(copy.list, tv.value.d.list);
            if (code < 0) {
                // Leave the destination consistent: store what was copied.
                param_end_xmit_collection(dest, dkey, &copy);
                return code;
            }
            code = param_end_xmit_collection(dest, dkey, &copy);
            if (code < 0)
                return code;
            code = param_end_xmit_collection(src, buf, &tv.value.d);
            if (code < 0)
                return code;
        } else {
            code = dest->procs->xmit_typed(dest, dkey, &tv);
            if (code < 0)
                return code;
        }
    }
    return code;
}

int param_list_copy(kq_param_list *destination, kq_param_list *source)
{
    // The destination's persistent-keys flag follows each key while copying;
    // the caller's setting is put back afterwards, so later writes of
    // short-lived keys are still copied.
    int saved = destination->persistent_keys;
    int code = param_list_copy_keys(destination, source);
    destination->persistent_keys = saved;
    return code;
}

// ---- Put helpers ----------------------------------------------------------

int param_put_bool(kq_param_list *list, const char *key, bool *out, int code)
{
    // An absent key leaves *out alone and passes code through, so calls can be chained with the
    // result so far. A new error replaces an earlier one.
    int c = param_read_bool(list, key, out);
    if (c == 0 || c == 1)
        return code;
    param_signal_error(list, key, c);
    return c;
}

int param_put_int(kq_param_list *list, const char *key, int *out, int code)
{
    // Follows the same rules as param_put_bool. A stored long is accepted if it fits an int and is
    // otherwise signalled as a rangecheck.
    int c = param_read_int(list, key, out);
    if (c == 0 || c == 1)
        return code;
    param_signal_error(list, key, c);
    return c;
}

int param_put_long(kq_param_list *list, const char *key, std::int64_t *out, int code)
{
    // Follows the same rules too; a stored int is widened.
    int c = param_read_long(list, key, out);
    if (c == 0 || c == 1)
        return code;
    param_signal_error(list, key, c);
    return c;
}

int param_put_enum(kq_param_list *list, const char *key, int *out, const char *const names[],
                   int code)
{
    kq_param_string name;
    int c = param_read_name(list, key, &name);
    if (c == 1)
        return code;
    // Names are tried in table order, so the first of two equal names gives the index. *out is
    // written only on a match, which returns 0 whatever code was.
    if (c == 0) {
        for (int i = 0; names[i]; ++i) {
            if (kq_param_string_eq(&name, names[i])) {
                *out = i;
                return 0;
            }
        }
        c = kq_note_error(kq_error_rangecheck);
    }
    param_signal_error(list, key, c);
    return c;
}

int kq_param_string_eq(const kq_param_string *pstr, const char *str)
{
    // The parameter string has a length and needs no terminator, so the sizes are compared first
    // and memcmp stays within both strings.
    std::size_t len = std::strlen(str);
    return pstr->size == len && (len == 0 || std::memcmp(pstr->data, str, len) == 0) ? 1 : 0;
}

} // namespace corvane
