// Parameter lists: typed key/value lists through which devices, filters and
// the job driver exchange settings.
//
// A list is a header (`kq_param_list`) with a table of 9 procedures; a list
// kind fills in the slots its direction uses.  A writing list stores what
// xmit_typed hands it (a device's get_params writes into one); a reading list
// looks the key up and fills the value in (put_params reads from one).  Keys
// are C strings.  Reads name the type they want and the value is coerced to
// it where the conversion table allows (int to long or float, long to int when
// it fits, string and name alike, int array to float array, ...).
//
// Item tables describe a C record's fields by key, type and offset, so a whole
// record can be written or read in one call.  In such records booleans are
// 4-byte ints (the transfer size of a bool is 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct kq_param_list;

// Value type codes.
enum kq_param_type : int {
    kq_param_type_any = -1, // in a request: accept whatever is stored
    kq_param_type_null = 0,
    kq_param_type_bool = 1,
    kq_param_type_int = 2,
    kq_param_type_long = 3,
    kq_param_type_float = 4,
    kq_param_type_string = 5,
    kq_param_type_name = 6,
    kq_param_type_int_array = 7,
    kq_param_type_float_array = 8,
    kq_param_type_string_array = 9,
    kq_param_type_name_array = 10,
    kq_param_type_dict = 11,
    kq_param_type_dict_int_keys = 12,
    kq_param_type_array = 13,
};
inline constexpr int kq_param_type_count = 14;

// Collection kinds (begin_xmit_collection).
enum kq_param_collection_type : int {
    kq_param_collection_dict = 0,
    kq_param_collection_dict_int_keys = 1,
    kq_param_collection_array = 2,
};

// A string or name.  persistent is 1 when the bytes outlive the list, so a
// list may keep a pointer to them instead of a copy.
struct kq_param_string {
    const std::uint8_t *data;
    std::uint32_t size;
    int persistent;
};
struct kq_param_int_array {
    const int *data;
    std::uint32_t size;
    int persistent;
};
struct kq_param_float_array {
    const float *data;
    std::uint32_t size;
    int persistent;
};
// String and name arrays: arrays of kq_param_string.
struct kq_param_string_array {
    const kq_param_string *data;
    std::uint32_t size;
    int persistent;
};
// A nested list and its number of entries.
struct kq_param_collection {
    kq_param_list *list;
    std::uint32_t size;
};

union kq_param_value {
    int b; // bool: 0 or 1
    int i;
    std::int64_t l;
    float f;
    kq_param_string s;
    kq_param_string n;
    kq_param_int_array ia;
    kq_param_float_array fa;
    kq_param_string_array sa;
    kq_param_string_array na;
    kq_param_collection d;
};

struct kq_param_typed_value {
    kq_param_value value;
    int type; // kq_param_type
};

static_assert(sizeof(kq_param_string) == 16 && sizeof(kq_param_value) == 16);
static_assert(std::is_trivially_copyable_v<kq_param_typed_value>);

// Size of the value as stored, of one element, and of the bytes an item
// table moves between a record field and a value; indexed by type code.
extern const std::uint8_t kq_param_type_sizes[kq_param_type_count];
extern const std::uint8_t kq_param_type_base_sizes[kq_param_type_count];
extern const std::uint8_t xfer_item_sizes[kq_param_type_count];

// Key enumeration state: none before the first next_key.
union kq_param_enumerator_t {
    const void *pvoid;
    std::intptr_t intval;
};
// A key as enumerated.  A persistent key's data is a C string (terminated)
// that outlives the list; any other key's data is valid until the list changes.
using kq_param_key_t = kq_param_string;

// The 9 list operations, in slot order.
struct kq_param_list_procs {
    // Reads the key into *value (reading lists) or stores *value under it
    // (writing lists): 0, 1 (absent) or negative.
    int (*xmit_typed)(kq_param_list *list, const char *key, kq_param_typed_value *value);
    // Opens a nested list (collection type 0, 1 or 2): 0, 1 (absent) or negative.
    int (*begin_xmit_collection)(kq_param_list *list, const char *key, kq_param_collection *value,
                                 int collection_type);
    int (*end_xmit_collection)(kq_param_list *list, const char *key, kq_param_collection *value);
    // 0 with the next key, 1 at the end.
    int (*next_key)(kq_param_list *list, kq_param_enumerator_t *enumerator, kq_param_key_t *key);
    // Marks the key as wanted by a later get_params.
    int (*request)(kq_param_list *list, const char *key);
    // 1 requested, 0 not, -1 unknown (write everything).
    int (*requested)(const kq_param_list *list, const char *key);
    int (*get_policy)(kq_param_list *list, const char *key);
    // The code to return for an error on the key.
    int (*signal_error)(kq_param_list *list, const char *key, int code);
    // Ends a reading pass.
    int (*commit)(kq_param_list *list);
};
static_assert(sizeof(kq_param_list_procs) == 9 * sizeof(void (*)()), "9 list operations");

// Header every list kind begins with.
struct kq_param_list {
    const kq_param_list_procs *procs;
    kq_memory_t *memory;  // for copies the list must make, or none
    int persistent_keys;  // 1: the caller's key strings outlive the list
};
static_assert(std::is_trivially_copyable_v<kq_param_list>);

// A row of an item table: a row with no key ends the table.
struct kq_param_item {
    const char *key;
    std::uint8_t type;
    std::int16_t offset; // of the field in the record
};
// A row for field `member` of record type `rec`.
#define kq_param_item_for(rec, member, key, type)                                                  \
    ::corvane::kq_param_item{(key), static_cast<std::uint8_t>(type),                               \
                             static_cast<std::int16_t>(offsetof(rec, member))}
#define kq_param_item_end ::corvane::kq_param_item{nullptr, 0, 0}

void kq_param_list_init(kq_param_list *list, const kq_param_list_procs *procs, kq_memory_t *memory);
void kq_param_list_set_persist_keys(kq_param_list *list, int persistent);

// Coerces *value (as read) to requested_type by the conversion table; memory
// is needed only for int array to float array.  0, -15, -20 or -25.
int param_coerce_typed(kq_param_typed_value *value, int requested_type, kq_memory_t *memory);

// Reads key with the type in value->type (any: -1), then coerces.
int param_read_requested_typed(kq_param_list *list, const char *key, kq_param_typed_value *value);

// Typed readers: 0 found (out set), 1 absent, negative error (out unchanged
// unless 0).  Booleans are read into bool.
int param_read_null(kq_param_list *list, const char *key);
int param_read_bool(kq_param_list *list, const char *key, bool *out);
int param_read_int(kq_param_list *list, const char *key, int *out);
int param_read_long(kq_param_list *list, const char *key, std::int64_t *out);
int param_read_float(kq_param_list *list, const char *key, float *out);
int param_read_string(kq_param_list *list, const char *key, kq_param_string *out);
int param_read_name(kq_param_list *list, const char *key, kq_param_string *out);
int param_read_int_array(kq_param_list *list, const char *key, kq_param_int_array *out);
int param_read_float_array(kq_param_list *list, const char *key, kq_param_float_array *out);
int param_read_string_array(kq_param_list *list, const char *key, kq_param_string_array *out);
int param_read_name_array(kq_param_list *list, const char *key, kq_param_string_array *out);

// Opens or closes a nested list through the list's collection slots; -20
// (typecheck) when the list kind has no such slot (the parameter printer).
int param_begin_xmit_collection(kq_param_list *list, const char *key, kq_param_collection *value,
                                int collection_type);
int param_end_xmit_collection(kq_param_list *list, const char *key, kq_param_collection *value);

// Typed writers: the result of xmit_typed.
int param_write_null(kq_param_list *list, const char *key);
int param_write_bool(kq_param_list *list, const char *key, const bool *value);
int param_write_int(kq_param_list *list, const char *key, const int *value);
int param_write_long(kq_param_list *list, const char *key, const std::int64_t *value);
int param_write_float(kq_param_list *list, const char *key, const float *value);
int param_write_string(kq_param_list *list, const char *key, const kq_param_string *value);
int param_write_name(kq_param_list *list, const char *key, const kq_param_string *value);
int param_write_int_array(kq_param_list *list, const char *key, const kq_param_int_array *value);
int param_write_float_array(kq_param_list *list, const char *key, const kq_param_float_array *value);
int param_write_string_array(kq_param_list *list, const char *key,
                             const kq_param_string_array *value);
int param_write_name_array(kq_param_list *list, const char *key, const kq_param_string_array *value);
int param_write_int_values(kq_param_list *list, const char *key, const int *values,
                           std::uint32_t count, int persistent);
int param_write_float_values(kq_param_list *list, const char *key, const float *values,
                             std::uint32_t count, int persistent);

// Slot wrappers for the optional operations.
// requested: -1 (unknown) when the list has no requested procedure.
int param_requested(const kq_param_list *list, const char *key);
// signal_error: the code itself when the list has no signal_error procedure.
int param_signal_error(kq_param_list *list, const char *key, int code);

// request / requested procedures of lists that track no requests.
int kq_param_request_default(kq_param_list *list, const char *key);
int kq_param_requested_default(const kq_param_list *list, const char *key);

void param_init_enumerator(kq_param_enumerator_t *enumerator);
// Whether key is among the first `index` keys the list enumerates.  A list
// may hold a key more than once (the newest answers for it) and enumerates
// every entry, so code that reads each enumerated key uses this to take
// such a key once.
bool param_key_enumerated_before(kq_param_list *list, std::uint32_t index, const kq_param_key_t &key);

// Writes each row's field (skipping fields equal to the defaults record's,
// when one is given); 0 or the last negative result, after the whole table.
int kq_param_write_items(kq_param_list *list, const void *record, const void *defaults,
                         const kq_param_item *items);
// Reads each row's key into its field; absent keys leave the field alone.
// 0 or the last error, after the whole table.
int kq_param_read_items(kq_param_list *list, void *record, const kq_param_item *items);

// Descriptor procedures of a typed value (inert: nothing collects).
kq_ptr_type_t kq_param_typed_value_enum_ptrs(const kq_memory_t *memory, const void *object,
                                             std::uint32_t size, int index, enum_ptr_t *out,
                                             const kq_struct_type_t *type, kq_gc_state_t *state);
void kq_param_typed_value_reloc_ptrs(void *object, std::uint32_t size, const kq_struct_type_t *type,
                                     kq_gc_state_t *state);

} // namespace corvane
