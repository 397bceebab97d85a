// Parameter lists: the generic procedures over any list kind (typed reads
// with coercion, typed writes, item tables).
#include "base/param/param_list.h"

#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// Collections are stored as a whole in-memory list record (56 bytes).
const std::uint8_t kq_param_type_sizes[kq_param_type_count] = {
    0, 4, 4, 8, 4, 16, 16, 16, 16, 16, 16, 56, 56, 56,
};
// Size of one element of the data a value points at: 1 for string and name bytes, 4 for ints and
// floats, 16 for the string records of the last two array kinds. c_param_write multiplies it by
// the element count, so 3 floats take 12 bytes.
const std::uint8_t kq_param_type_base_sizes[kq_param_type_count] = {
    0, 4, 4, 8, 4, 1, 1, 4, 4, 16, 16, 0, 0, 0,
};
// Bytes moved between a record field and a value by the item procedures. It matches
// kq_param_type_sizes except that collections move nothing. A bool counts as 4 bytes, so the
// record field must be that wide.
const std::uint8_t xfer_item_sizes[kq_param_type_count] = {
    0, 4, 4, 8, 4, 16, 16, 16, 16, 16, 16, 0, 0, 0,
};

// Checked before a type from an item table is used as an index into the size tables.
static bool valid_type(int type)
{
    return type >= 0 && type < kq_param_type_count;
}

// Sets the fields shared by every list kind. Keys start out persistent, so a caller with temporary
// key strings must change that before writing.
void kq_param_list_init(kq_param_list *list, const kq_param_list_procs *procs, kq_memory_t *memory)
{
    list->procs = procs;
    list->memory = memory;
    list->persistent_keys = 1;
}

// Affects only keys written afterwards: an in-memory entry remembers for itself whether its key
// was copied.
void kq_param_list_set_persist_keys(kq_param_list *list, int persistent)
{
    list->persistent_keys = persistent;
}

// Converts the value in place. The type is changed only at the end, after a successful conversion,
// so on an error both the value and its type are still as stored.
int param_coerce_typed(kq_param_typed_value *value, int requested_type, kq_memory_t *memory)
{
    int stored = value->type;
    if (requested_type == kq_param_type_any || requested_type == stored)
        return 0;
    // The members share storage, so each case reads the old member in full before it writes the
    // new one.
    kq_param_value &v = value->value;
    switch (stored) {
    case kq_param_type_int:
        if (requested_type == kq_param_type_long) {
            v.l = v.i;
            break;
        }
        if (requested_type == kq_param_type_float) {
            // A float holds 24 significant bits, so large ints are rounded: 16777217 becomes
            // 16777216. No error is given for this.
            v.f = static_cast<float>(v.i);
            break;
        }
        return_error(kq_error_typecheck);
    case kq_param_type_long:
        if (requested_type == kq_param_type_int) {
            // A value outside the int range is refused, not cut off: 2147483648 gives a
            // rangecheck, while 2147483647 passes.
            if (v.l < INT32_MIN || v.l > INT32_MAX)
                return_error(kq_error_rangecheck);
            v.i = static_cast<int>(v.l);
            break;
        }
        if (requested_type == kq_param_type_float) {
            v.f = static_cast<float>(v.l);
            break;
        }
        return_error(kq_error_typecheck);
    case kq_param_type_string:
        if (requested_type == kq_param_type_name)
            break; // same layout: a relabelling
        return_error(kq_error_typecheck);
    case kq_param_type_name:
        if (requested_type == kq_param_type_string)
            break;
        return_error(kq_error_typecheck);
    case kq_param_type_int_array: {
        if (requested_type != kq_param_type_float_array)
            return_error(kq_error_typecheck);
        // Without memory there is nowhere to put the floats. c_param_read_typed depends on this
        // typecheck to supply its own copy, which the list frees.
        if (!memory)
            return_error(kq_error_typecheck);
        // Taken before the union is overwritten below. An empty array still allocates one element,
        // so the result has a real pointer.
        std::uint32_t n = v.ia.size;
        // The caller owns the new array (it comes from the list's memory).
        float *fv = static_cast<float *>(
            kq_alloc_byte_array(memory, n ? n : 1, sizeof(float), "int array => float array"));
        if (!fv)
            return_error(kq_error_vmerror);
        for (std::uint32_t i = 0; i < n; ++i)
            fv[i] = static_cast<float>(v.ia.data[i]);
        v.fa.data = fv;
        v.fa.size = n;
        v.fa.persistent = 0;
        break;
    }
    // String and name arrays have the same layout, so only the type label changes, in either
    // direction.
    case kq_param_type_string_array:
        if (requested_type == kq_param_type_name_array)
            break;
        return_error(kq_error_typecheck);
    case kq_param_type_name_array:
        if (requested_type == kq_param_type_string_array)
            break;
        return_error(kq_error_typecheck);
    case kq_param_type_array:
        // An empty array collection is an empty array of any kind.
        if (v.d.size == 0 &&
            (requested_type == kq_param_type_int_array ||
             requested_type == kq_param_type_float_array ||
             requested_type == kq_param_type_string_array ||
             requested_type == kq_param_type_name_array)) {
            // Replaces the collection with a null, zero-length array, which fits all four kinds
            // because they share one layout. Any list pointer in the value is dropped.
            v.ia.data = nullptr;
            v.ia.size = 0;
            v.ia.persistent = 0;
            break;
        }
        return_error(kq_error_typecheck);
    // Null, bool, float, float array and the two dictionary kinds can be read only as themselves
    // or as any type.
    default:
        return_error(kq_error_typecheck);
    }
    value->type = requested_type;
    return 0;
}

// On entry value->type is the type wanted; on success it is the type delivered. A result of 1 for
// an absent key, or an error, is returned without coercion.
int param_read_requested_typed(kq_param_list *list, const char *key, kq_param_typed_value *value)
{
    // Saved first, because xmit_typed overwrites the type with the one it found.
    int requested = value->type;
    int code = list->procs->xmit_typed(list, key, value);
    if (code != 0)
        return code;
    // Does nothing when the list already delivered the requested type. If an int array becomes a
    // float array at this point, the new array comes from list->memory and belongs to the caller.
    return param_coerce_typed(value, requested, list->memory);
}

// Reads key as type and, on success, hands the value to the caller.
template <class Out, class Take>
static int read_as(kq_param_list *list, const char *key, int type, Out *out, Take take)
{
    kq_param_typed_value tv;
    std::memset(&tv, 0, sizeof(tv));
    tv.type = type;
    int code = param_read_requested_typed(list, key, &tv);
    // *out is written only on success, so a caller can set a default first and keep it when the
    // key is absent (1) or the read fails.
    if (code == 0)
        *out = take(tv.value);
    return code;
}

// Succeeds only when the stored value is itself null; any other stored type gives a typecheck, and
// an absent key gives 1.
int param_read_null(kq_param_list *list, const char *key)
{
    kq_param_typed_value tv;
    std::memset(&tv, 0, sizeof(tv));
    tv.type = kq_param_type_null;
    return param_read_requested_typed(list, key, &tv);
}

// No other type converts to bool, so a stored int gives a typecheck here.
int param_read_bool(kq_param_list *list, const char *key, bool *out)
{
    return read_as(list, key, kq_param_type_bool, out,
                   [](const kq_param_value &v) { return v.b != 0; });
}

// Accepts a stored long that fits an int; a larger one is a rangecheck and leaves *out unchanged.
int param_read_int(kq_param_list *list, const char *key, int *out)
{
    return read_as(list, key, kq_param_type_int, out, [](const kq_param_value &v) { return v.i; });
}

// Accepts a stored int as well, which always fits.
int param_read_long(kq_param_list *list, const char *key, std::int64_t *out)
{
    return read_as(list, key, kq_param_type_long, out, [](const kq_param_value &v) { return v.l; });
}

// Accepts int and long too, rounded to float precision where needed.
int param_read_float(kq_param_list *list, const char *key, float *out)
{
    return read_as(list, key, kq_param_type_float, out, [](const kq_param_value &v) { return v.f; });
}

// Returns the pointer and size without copying the bytes. For an in-memory list they are the
// entry's own data, gone once the list is released, and no terminating zero is promised.
int param_read_string(kq_param_list *list, const char *key, kq_param_string *out)
{
    return read_as(list, key, kq_param_type_string, out,
                   [](const kq_param_value &v) { return v.s; });
}

// A name is asked for as a string, which a stored name satisfies too.
int param_read_name(kq_param_list *list, const char *key, kq_param_string *out)
{
    return read_as(list, key, kq_param_type_string, out,
                   [](const kq_param_value &v) { return v.s; });
}

// A float array is not converted and gives a typecheck, while an empty array collection is read as
// an empty array.
int param_read_int_array(kq_param_list *list, const char *key, kq_param_int_array *out)
{
    return read_as(list, key, kq_param_type_int_array, out,
                   [](const kq_param_value &v) { return v.ia; });
}

// Also accepts an int array. When the in-memory list holds it itself, the floats are the copy kept
// in the entry, which the list frees.
int param_read_float_array(kq_param_list *list, const char *key, kq_param_float_array *out)
{
    return read_as(list, key, kq_param_type_float_array, out,
                   [](const kq_param_value &v) { return v.fa; });
}

// Also accepts a name array. The elements are pointer and size records, so both they and their
// bytes may belong to the list.
int param_read_string_array(kq_param_list *list, const char *key, kq_param_string_array *out)
{
    return read_as(list, key, kq_param_type_string_array, out,
                   [](const kq_param_value &v) { return v.sa; });
}

int param_read_name_array(kq_param_list *list, const char *key, kq_param_string_array *out)
{
    return read_as(list, key, kq_param_type_name_array, out,
                   [](const kq_param_value &v) { return v.na; });
}

// Reading and writing share the xmit_typed slot; the table the list currently uses decides which
// one happens. The list must therefore be in its writing state here.
static int write_typed(kq_param_list *list, const char *key, kq_param_typed_value *tv)
{
    return list->procs->xmit_typed(list, key, tv);
}

// Writes key as type with the value `set` fills in (the rest of it zero).
template <class Set>
static int write_as(kq_param_list *list, const char *key, int type, Set set)
{
    kq_param_typed_value tv;
    // Clears the whole value, so members that `set` does not fill, such as padding or a longer
    // union member, hold zero.
    std::memset(&tv, 0, sizeof(tv));
    set(tv.value);
    tv.type = type;
    return write_typed(list, key, &tv);
}

// The list kind decides whether this reads or writes. When writing, value->list receives the list
// for the members; when reading, it receives the stored one. A kind without collections gives a
// typecheck.
int param_begin_xmit_collection(kq_param_list *list, const char *key, kq_param_collection *value,
                                int collection_type)
{
    if (!list->procs->begin_xmit_collection)
        return_error(kq_error_typecheck);
    return list->procs->begin_xmit_collection(list, key, value, collection_type);
}

// Must be called with the same list, key and value as the matching begin. For an in-memory list
// being written, this is the step that stores the collection.
int param_end_xmit_collection(kq_param_list *list, const char *key, kq_param_collection *value)
{
    if (!list->procs->end_xmit_collection)
        return_error(kq_error_typecheck);
    return list->procs->end_xmit_collection(list, key, value);
}

int param_write_null(kq_param_list *list, const char *key)
{
    return write_as(list, key, kq_param_type_null, [](kq_param_value &) {});
}

// Stored as exactly 0 or 1 in the int-sized member, so byte comparisons of stored bools are
// reliable.
int param_write_bool(kq_param_list *list, const char *key, const bool *value)
{
    return write_as(list, key, kq_param_type_bool,
                    [&](kq_param_value &v) { v.b = *value ? 1 : 0; });
}

int param_write_int(kq_param_list *list, const char *key, const int *value)
{
    return write_as(list, key, kq_param_type_int, [&](kq_param_value &v) { v.i = *value; });
}

int param_write_long(kq_param_list *list, const char *key, const std::int64_t *value)
{
    return write_as(list, key, kq_param_type_long, [&](kq_param_value &v) { v.l = *value; });
}

int param_write_float(kq_param_list *list, const char *key, const float *value)
{
    return write_as(list, key, kq_param_type_float, [&](kq_param_value &v) { v.f = *value; });
}

// The persistent mark in *value travels with it: an in-memory list copies the bytes when it is
// clear and keeps the caller's pointer when it is set.
int param_write_string(kq_param_list *list, const char *key, const kq_param_string *value)
{
    return write_as(list, key, kq_param_type_string, [&](kq_param_value &v) { v.s = *value; });
}

int param_write_name(kq_param_list *list, const char *key, const kq_param_string *value)
{
    return write_as(list, key, kq_param_type_name, [&](kq_param_value &v) { v.n = *value; });
}

int param_write_int_array(kq_param_list *list, const char *key, const kq_param_int_array *value)
{
    return write_as(list, key, kq_param_type_int_array, [&](kq_param_value &v) { v.ia = *value; });
}

int param_write_float_array(kq_param_list *list, const char *key, const kq_param_float_array *value)
{
    return write_as(list, key, kq_param_type_float_array,
                    [&](kq_param_value &v) { v.fa = *value; });
}

// The array's mark and each element's mark are separate. When the array is copied, only its
// non-persistent elements have their bytes copied with it.
int param_write_string_array(kq_param_list *list, const char *key,
                             const kq_param_string_array *value)
{
    return write_as(list, key, kq_param_type_string_array,
                    [&](kq_param_value &v) { v.sa = *value; });
}

int param_write_name_array(kq_param_list *list, const char *key, const kq_param_string_array *value)
{
    return write_as(list, key, kq_param_type_name_array, [&](kq_param_value &v) { v.na = *value; });
}

// Wraps a bare array in the record that param_write_int_array takes. The record may live on the
// stack because its fields are copied; the values must outlive the list only if persistent is
// nonzero.
int param_write_int_values(kq_param_list *list, const char *key, const int *values,
                           std::uint32_t count, int persistent)
{
    kq_param_int_array a = {values, count, persistent};
    return param_write_int_array(list, key, &a);
}

int param_write_float_values(kq_param_list *list, const char *key, const float *values,
                             std::uint32_t count, int persistent)
{
    kq_param_float_array a = {values, count, persistent};
    return param_write_float_array(list, key, &a);
}

// A list kind without this procedure answers -1, the same as kq_param_requested_default.
int param_requested(const kq_param_list *list, const char *key)
{
    return list->procs->requested ? list->procs->requested(list, key) : -1;
}

// Without a procedure of its own, the list simply passes the code back, so the caller can return
// the result either way.
int param_signal_error(kq_param_list *list, const char *key, int code)
{
    return list->procs->signal_error ? list->procs->signal_error(list, key, code) : code;
}

// For list kinds that keep no record of requests: the request is accepted and ignored.
int kq_param_request_default(kq_param_list *, const char *)
{
    return 0;
}

int kq_param_requested_default(const kq_param_list *, const char *)
{
    return -1;
}

// Null means before the first key; next_key procedures take it as the start and store their
// position there.
void param_init_enumerator(kq_param_enumerator_t *enumerator)
{
    enumerator->pvoid = nullptr;
}

// Walks the first index keys with an enumerator of its own, so the caller's position is not
// disturbed. Calling it for each key makes the total work grow with the square of the number of
// keys.
bool param_key_enumerated_before(kq_param_list *list, std::uint32_t index, const kq_param_key_t &key)
{
    kq_param_enumerator_t e;
    param_init_enumerator(&e);
    kq_param_key_t k;
    for (std::uint32_t i = 0; i < index && list->procs->next_key(list, &e, &k) == 0; ++i) {
        if (k.size == key.size && (key.size == 0 || std::memcmp(k.data, key.data, key.size) == 0))
            return true;
    }
    return false;
}

// Goes through the whole table, up to the item with a null key, even after an error. The result is
// 0, or the error of the last item that failed.
int kq_param_write_items(kq_param_list *list, const void *record, const void *defaults,
                         const kq_param_item *items)
{
    const std::uint8_t *rec = static_cast<const std::uint8_t *>(record);
    const std::uint8_t *def = static_cast<const std::uint8_t *>(defaults);
    int result = 0;
    for (const kq_param_item *item = items; item->key; ++item) {
        if (!valid_type(item->type)) {
            result = kq_note_error(kq_error_rangecheck);
            continue;
        }
        std::uint32_t size = xfer_item_sizes[item->type];
        const std::uint8_t *field = rec + item->offset;
        // Compares raw bytes, so a string field equals its default only with the same pointer,
        // size and mark; the same text at another address is written. Without defaults every valid
        // item is written.
        if (def && std::memcmp(field, def + item->offset, size) == 0)
            continue;
        kq_param_typed_value tv;
        std::memset(&tv, 0, sizeof(tv));
        std::memcpy(&tv.value, field, size);
        tv.type = item->type;
        int code = list->procs->xmit_typed(list, item->key, &tv);
        if (code < 0)
            result = code;
    }
    return result;
}

// Fills a record from the list. Fields whose key is absent or fails to read keep their old
// contents, so the record should hold its defaults beforehand, and items after a failure are still
// read.
int kq_param_read_items(kq_param_list *list, void *record, const kq_param_item *items)
{
    std::uint8_t *rec = static_cast<std::uint8_t *>(record);
    int result = 0;
    for (const kq_param_item *item = items; item->key; ++item) {
        if (!valid_type(item->type)) {
            result = kq_note_error(kq_error_rangecheck);
            continue;
        }
        kq_param_typed_value tv;
        std::memset(&tv, 0, sizeof(tv));
        tv.type = item->type;
        // Coerces to the item's type, so a stored int can fill a long or float field.
        int code = param_read_requested_typed(list, item->key, &tv);
        if (code == 1)
            continue;
        if (code < 0) {
            result = code;
            continue;
        }
        // The copy below takes its size from item->type, so the value must really have that type
        // before it is written into the record.
        if (tv.type != item->type) {
            result = kq_note_error(kq_error_typecheck);
            continue;
        }
        // Strings and arrays are copied as pointer records, so the field refers to the data that
        // was read and not to a copy.
        std::memcpy(rec + item->offset, &tv.value, xfer_item_sizes[item->type]);
    }
    return result;
}

// Reports the one data pointer a typed value can hold, at index 0; any other index returns null.
// Plain numbers have nothing to report.
kq_ptr_type_t kq_param_typed_value_enum_ptrs(const kq_memory_t *, const void *object,
                                             std::uint32_t, int index, enum_ptr_t *out,
                                             const kq_struct_type_t *, kq_gc_state_t *)
{
    if (index != 0)
        return nullptr;
    const kq_param_typed_value *tv = static_cast<const kq_param_typed_value *>(object);
    switch (tv->type) {
    case kq_param_type_string:
    case kq_param_type_name:
        out->ptr = tv->value.s.data;
        // String and name data is plain bytes, so its length goes along with the pointer.
        out->size = tv->value.s.size;
        return &ptr_string_procs;
    case kq_param_type_int_array:
    case kq_param_type_float_array:
    case kq_param_type_string_array:
    case kq_param_type_name_array:
        // The four array kinds share a layout, so ia reads the pointer for each of them. It is
        // reported as a separate object, with no size.
        out->ptr = tv->value.ia.data;
        out->size = 0;
        return &ptr_struct_procs;
    default:
        return nullptr;
    }
}

void kq_param_typed_value_reloc_ptrs(void *, std::uint32_t, const kq_struct_type_t *,
                                     kq_gc_state_t *)
{
    // Nothing moves objects in this system.
}

} // namespace corvane
