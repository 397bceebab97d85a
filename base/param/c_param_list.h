// The in-memory parameter list.
//
// Written first (entries are chained newest first, so a key written twice is
// found at its newer value), then switched to reading.  While reading, keys it
// does not hold may be looked up in a target list.  Nested dictionaries and
// arrays are whole in-memory lists held by value inside their entry.  Strings
// and arrays are copied unless marked persistent; keys are copied unless the
// list's persistent-keys flag says the caller's key strings outlive it.
//
// kq_c_param_list_release frees every entry and everything the list copied;
// the list record itself belongs to whoever allocated it.
#pragma once

#include <type_traits>

#include "base/param/param_list.h"

namespace corvane {

struct kq_c_param;

struct kq_c_param_list : kq_param_list {
    kq_c_param *head;      // newest entry
    kq_param_list *target; // consulted for keys this list does not hold, or none
    std::uint32_t count;   // entries written (requests are not counted)
    int any_requested;     // 1 once request has been called
    int coll_type;         // kq_param_collection_type of a nested list
};
static_assert(sizeof(kq_c_param_list) == 56, "collections are stored as 56-byte list records");
static_assert(std::is_trivially_copyable_v<kq_c_param_list>);

// One entry.
struct kq_c_param {
    kq_c_param *next; // next older entry
    kq_param_string key;
    int free_key; // 1: the key bytes were copied by the list
    union {
        kq_param_value v;
        kq_c_param_list d; // a nested collection, by value
    } value;
    int type;             // kq_param_type, or -1 for an entry that only records a request
    void *alternate_data; // float copy of an int array read as a float array, or none
};
static_assert(std::is_trivially_copyable_v<kq_c_param>);

extern const kq_struct_type_t st_c_param_list; // "c_param_list"
extern const kq_struct_type_t st_c_param;      // "kq_c_param"
extern const kq_param_list_procs c_write_procs;
extern const kq_param_list_procs c_read_procs;

// A list record from memory (not yet initialised for writing), or none.
kq_c_param_list *kq_c_param_list_alloc(kq_memory_t *memory, const char *cname);
// Starts an empty list for writing on memory.
void kq_c_param_list_write(kq_c_param_list *list, kq_memory_t *memory);
// Switches to writing, keeping the entries.
void kq_c_param_list_write_more(kq_c_param_list *list);
// Switches to reading.
void kq_c_param_list_read(kq_c_param_list *list);
void kq_c_param_list_set_target(kq_c_param_list *list, kq_param_list *target);
// Frees every entry (nested lists, copied data and keys included).
void kq_c_param_list_release(kq_c_param_list *list);

// Copies every key of source (which must be readable and enumerable) into
// destination (writing): 1 when all were copied, negative on error.
int param_list_copy(kq_param_list *destination, kq_param_list *source);

// Read a value; 0 or 1 (read or absent) give code; an error goes through
// signal_error and is returned.
int param_put_bool(kq_param_list *list, const char *key, bool *out, int code);
int param_put_int(kq_param_list *list, const char *key, int *out, int code);
int param_put_long(kq_param_list *list, const char *key, std::int64_t *out, int code);
// Reads a name and looks it up in the null-ended table: 0 with its index in
// *out; -15 when it is not there; code when absent.  Errors (the -15 too) go
// through signal_error and are returned.
int param_put_enum(kq_param_list *list, const char *key, int *out, const char *const names[],
                   int code);

// 1 when the parameter string equals the C string, else 0.
int kq_param_string_eq(const kq_param_string *pstr, const char *str);

} // namespace corvane
