// Memory managers, structure descriptors and reference counts.
//
// Every object is allocated from a memory manager the caller names, with a
// client name that only diagnostics use.  A manager is a record that begins
// with the common header `kq_memory_t`; its table of 23 operations is held
// by value in the record, and every call applies the manager's own operation
// to the manager itself:  mem->procs.alloc_bytes(mem, n, "name"), or the
// inline helpers kq_alloc_bytes(mem, n, "name") below.
//
// Structured objects are typed by a static descriptor `st_<type>` giving
// their size, a name and a finalize procedure that runs on every free.
// Descriptors are made with kq_make_struct_type<T>(...):
//
//     const kq_struct_type_t st_foo = kq_make_struct_type<foo>("foo");
//     const kq_struct_type_t st_bar = kq_make_struct_type<bar>("bar", bar_finalize);
//
// Objects live in manager storage: they are plain, trivially destructible
// records, constructed in place (kq_alloc_struct_object<T> does that); any
// cleanup belongs in the descriptor's finalize procedure.
//
// Shared objects embed an `rc_header` named `rc` and are counted with
// rc_init / rc_increment / rc_decrement.
//
// Storage returned by the managers is aligned to 8 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace corvane {

struct kq_memory_t;
struct kq_lib_ctx;
struct kq_struct_type_t;
struct kq_gc_root_t;
struct kq_gc_state_t;   // collector state: never defined, no collector runs

// ---- Pointer kinds (inert: kept for the descriptors' enumeration) -------

struct kq_ptr_procs_t {
    void (*unmark)(void* ptr, kq_gc_state_t* state);
    int (*mark)(const void* ptr, kq_gc_state_t* state);
    void* (*reloc)(const void* ptr, kq_gc_state_t* state);
};
using kq_ptr_type_t = const kq_ptr_procs_t*;
extern const kq_ptr_procs_t ptr_struct_procs;
extern const kq_ptr_procs_t ptr_string_procs;
extern const kq_ptr_procs_t ptr_const_string_procs;

// What an enumeration procedure stores: a pointer, and a size for strings.
struct enum_ptr_t {
    const void* ptr;
    std::uint32_t size;
};

// ---- Structure descriptors ------------------------------------------------

using struct_enum_ptrs_proc = kq_ptr_type_t (*)(const kq_memory_t* memory, const void* object,
                                                std::uint32_t size, int index, enum_ptr_t* out,
                                                const kq_struct_type_t* type, kq_gc_state_t* state);
using struct_reloc_ptrs_proc = void (*)(void* object, std::uint32_t size,
                                        const kq_struct_type_t* type, kq_gc_state_t* state);
// Runs on an object before any manager frees it.  `memory` is the manager
// doing the free.
using struct_finalize_proc = void (*)(kq_memory_t* memory, void* object);

struct kq_struct_type_t {
    std::uint32_t ssize;                // object size (one element for arrays)
    const char* sname;                  // name in diagnostics
    void (*clear_marks)();              // empty in every descriptor
    void (*shared_proc)();              // empty in every descriptor
    struct_enum_ptrs_proc enum_ptrs;
    struct_reloc_ptrs_proc reloc_ptrs;
    struct_finalize_proc finalize;      // or none
    const void* proc_data;              // generic descriptor data, or none
};

// Generic descriptor data read by basic_enum_ptrs / basic_reloc_ptrs.
enum : std::uint16_t {
    kq_ptr_kind_struct = 0,
    kq_ptr_kind_string = 1,
    kq_ptr_kind_const_string = 2,
};
struct gc_ptr_element_t {
    std::uint16_t type;     // kq_ptr_kind_*
    std::uint16_t offset;   // offset of the pointer (or string) in the object
};
struct gc_struct_data_t {
    std::uint16_t num_ptrs;
    std::uint16_t super_offset;            // offset of the base part
    const gc_struct_data_t* super_data;    // base descriptor data, or none
    const gc_ptr_element_t* ptrs;
};

kq_ptr_type_t kq_no_struct_enum_ptrs(const kq_memory_t*, const void*, std::uint32_t, int, enum_ptr_t*,
                                     const kq_struct_type_t*, kq_gc_state_t*);
void kq_no_struct_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*);
kq_ptr_type_t basic_enum_ptrs(const kq_memory_t*, const void*, std::uint32_t, int, enum_ptr_t*,
                              const kq_struct_type_t*, kq_gc_state_t*);
void basic_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*);

// A descriptor for T with no pointers (or with generic pointer data).
template <class T>
constexpr kq_struct_type_t kq_make_struct_type(const char* name, struct_finalize_proc finalize = nullptr,
                                               const gc_struct_data_t* ptr_data = nullptr) {
    return kq_struct_type_t{
        static_cast<std::uint32_t>(sizeof(T)),
        name,
        nullptr,
        nullptr,
        ptr_data ? basic_enum_ptrs : kq_no_struct_enum_ptrs,
        ptr_data ? basic_reloc_ptrs : kq_no_struct_reloc_ptrs,
        finalize,
        ptr_data,
    };
}
// A descriptor with explicit procedures (for shapes the generic data cannot say).
constexpr kq_struct_type_t kq_make_struct_type_procs(std::uint32_t size, const char* name,
                                                     struct_enum_ptrs_proc enum_ptrs,
                                                     struct_reloc_ptrs_proc reloc_ptrs,
                                                     struct_finalize_proc finalize = nullptr,
                                                     const void* proc_data = nullptr) {
    return kq_struct_type_t{size, name, nullptr, nullptr, enum_ptrs, reloc_ptrs, finalize, proc_data};
}

// The descriptors every manager knows.
extern const kq_struct_type_t st_bytes;                  // 1, "bytes"
extern const kq_struct_type_t st_free;                   // 1, "(free)"
extern const kq_struct_type_t st_gc_root_t;              // "kq_gc_root_t"
extern const kq_struct_type_t st_const_string;           // "kq_const_string"
extern const kq_struct_type_t st_const_string_element;   // "kq_const_string[]"

inline std::uint32_t kq_struct_type_size(const kq_struct_type_t* type) { return type->ssize; }
inline const char* kq_struct_type_name(const kq_struct_type_t* type) { return type->sname; }

// ---- Strings -------------------------------------------------------------

struct kq_const_string {
    const std::uint8_t* data;
    std::uint32_t size;
};
// Bytes with an optional owner: when `bytes` is set the data lives inside
// that object.
struct kq_bytestring {
    std::uint8_t* data;
    std::uint32_t size;
    void* bytes;
};
struct kq_const_bytestring {
    const std::uint8_t* data;
    std::uint32_t size;
    const void* bytes;
};

kq_ptr_type_t enum_bytestring(const kq_bytestring* pbs, enum_ptr_t* out);
kq_ptr_type_t enum_const_bytestring(const kq_const_bytestring* pbs, enum_ptr_t* out);
kq_ptr_type_t const_string_elt_enum_ptrs(const kq_memory_t*, const void*, std::uint32_t, int, enum_ptr_t*,
                                         const kq_struct_type_t*, kq_gc_state_t*);
void const_string_elt_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*);

// ---- Roots (kept for the interface; nothing collects) ----------------------

struct kq_gc_root_t {
    kq_gc_root_t* next;
    kq_ptr_type_t ptype;
    void** p;
    bool free_on_unregister;
};

// ---- The manager --------------------------------------------------------

struct kq_memory_status_t {
    std::int64_t allocated;   // bytes held or still obtainable
    std::int64_t used;        // bytes in use
    int is_thread_safe;       // 1 when calls may come from several threads
};

// free_all mask bits.
enum : std::uint32_t {
    FREE_ALL_DATA = 1,
    FREE_ALL_STRUCTURES = 2,
    FREE_ALL_ALLOCATOR = 4,
    FREE_ALL_EVERYTHING = 7,
};

// The 23 operations, in slot order.  Sizes and counts are 32-bit unsigned;
// "none" is a null pointer.
struct kq_memory_procs_t {
    void* (*alloc_bytes_immovable)(kq_memory_t* mem, std::uint32_t size, const char* cname);
    void* (*resize_object)(kq_memory_t* mem, void* obj, std::uint32_t new_num_elements, const char* cname);
    void (*free_object)(kq_memory_t* mem, void* obj, const char* cname);
    kq_memory_t* (*stable)(kq_memory_t* mem);
    void (*status)(kq_memory_t* mem, kq_memory_status_t* status);
    void (*free_all)(kq_memory_t* mem, std::uint32_t free_mask, const char* cname);
    void (*consolidate_free)(kq_memory_t* mem);
    void* (*alloc_bytes)(kq_memory_t* mem, std::uint32_t size, const char* cname);
    void* (*alloc_struct)(kq_memory_t* mem, const kq_struct_type_t* type, const char* cname);
    void* (*alloc_struct_immovable)(kq_memory_t* mem, const kq_struct_type_t* type, const char* cname);
    void* (*alloc_byte_array)(kq_memory_t* mem, std::uint32_t num_elements, std::uint32_t elt_size,
                              const char* cname);
    void* (*alloc_byte_array_immovable)(kq_memory_t* mem, std::uint32_t num_elements,
                                        std::uint32_t elt_size, const char* cname);
    void* (*alloc_struct_array)(kq_memory_t* mem, std::uint32_t num_elements,
                                const kq_struct_type_t* type, const char* cname);
    void* (*alloc_struct_array_immovable)(kq_memory_t* mem, std::uint32_t num_elements,
                                          const kq_struct_type_t* type, const char* cname);
    std::uint32_t (*object_size)(kq_memory_t* mem, const void* obj);
    const kq_struct_type_t* (*object_type)(kq_memory_t* mem, const void* obj);
    std::uint8_t* (*alloc_string)(kq_memory_t* mem, std::uint32_t nbytes, const char* cname);
    std::uint8_t* (*alloc_string_immovable)(kq_memory_t* mem, std::uint32_t nbytes, const char* cname);
    std::uint8_t* (*resize_string)(kq_memory_t* mem, std::uint8_t* data, std::uint32_t old_num,
                                   std::uint32_t new_num, const char* cname);
    void (*free_string)(kq_memory_t* mem, std::uint8_t* data, std::uint32_t nbytes, const char* cname);
    int (*register_root)(kq_memory_t* mem, kq_gc_root_t* root, kq_ptr_type_t ptype, void** pp,
                         const char* cname);
    void (*unregister_root)(kq_memory_t* mem, kq_gc_root_t* root, const char* cname);
    void (*enable_free)(kq_memory_t* mem, int enable);
};
static_assert(sizeof(kq_memory_procs_t) == 23 * sizeof(void (*)()), "23 memory operations");

// Common header of every memory manager; implementation fields follow in
// the derived records.
struct kq_memory_t {
    kq_memory_t* stable_memory;   // may be itself; none until first asked for
    kq_memory_procs_t procs;
    kq_lib_ctx* lib_ctx;          // shared by a family of managers
    kq_memory_t* non_gc_memory;   // every manager here points to itself
};
static_assert(std::is_trivially_copyable_v<kq_memory_t>);

// ---- Calls through the table --------------------------------------------

inline void* kq_alloc_bytes_immovable(kq_memory_t* m, std::uint32_t n, const char* c) { return m->procs.alloc_bytes_immovable(m, n, c); }
inline void* kq_resize_object(kq_memory_t* m, void* p, std::uint32_t n, const char* c) { return m->procs.resize_object(m, p, n, c); }
inline void kq_free_object(kq_memory_t* m, void* p, const char* c) { m->procs.free_object(m, p, c); }
inline kq_memory_t* kq_memory_stable(kq_memory_t* m) { return m->procs.stable(m); }
inline void kq_memory_status(kq_memory_t* m, kq_memory_status_t* s) { m->procs.status(m, s); }
inline void kq_free_all(kq_memory_t* m, std::uint32_t mask, const char* c) { m->procs.free_all(m, mask, c); }
inline void kq_consolidate_free(kq_memory_t* m) { m->procs.consolidate_free(m); }
inline void* kq_alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) { return m->procs.alloc_bytes(m, n, c); }
inline void* kq_alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) { return m->procs.alloc_struct(m, t, c); }
inline void* kq_alloc_struct_immovable(kq_memory_t* m, const kq_struct_type_t* t, const char* c) { return m->procs.alloc_struct_immovable(m, t, c); }
inline void* kq_alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) { return m->procs.alloc_byte_array(m, n, e, c); }
inline void* kq_alloc_byte_array_immovable(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) { return m->procs.alloc_byte_array_immovable(m, n, e, c); }
inline void* kq_alloc_struct_array(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) { return m->procs.alloc_struct_array(m, n, t, c); }
inline void* kq_alloc_struct_array_immovable(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) { return m->procs.alloc_struct_array_immovable(m, n, t, c); }
inline std::uint32_t kq_object_size(kq_memory_t* m, const void* p) { return m->procs.object_size(m, p); }
inline const kq_struct_type_t* kq_object_type(kq_memory_t* m, const void* p) { return m->procs.object_type(m, p); }
inline std::uint8_t* kq_alloc_string(kq_memory_t* m, std::uint32_t n, const char* c) { return m->procs.alloc_string(m, n, c); }
inline std::uint8_t* kq_alloc_string_immovable(kq_memory_t* m, std::uint32_t n, const char* c) { return m->procs.alloc_string_immovable(m, n, c); }
inline std::uint8_t* kq_resize_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t o, std::uint32_t n, const char* c) { return m->procs.resize_string(m, p, o, n, c); }
inline void kq_free_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t n, const char* c) { m->procs.free_string(m, p, n, c); }
inline int kq_register_root(kq_memory_t* m, kq_gc_root_t* r, kq_ptr_type_t t, void** pp, const char* c) { return m->procs.register_root(m, r, t, pp, c); }
inline void kq_unregister_root(kq_memory_t* m, kq_gc_root_t* r, const char* c) { m->procs.unregister_root(m, r, c); }
inline void kq_enable_free(kq_memory_t* m, int enable) { m->procs.enable_free(m, enable); }

// Procedures over the table.
void kq_free_const_object(kq_memory_t* memory, const void* object, const char* cname);
void kq_free_const_string(kq_memory_t* memory, const std::uint8_t* data, std::uint32_t size, const char* cname);
void kq_free_bytestring(kq_memory_t* memory, kq_bytestring* bs, const char* cname);
void kq_free_const_bytestring(kq_memory_t* memory, kq_const_bytestring* bs, const char* cname);
void* kq_resize_struct_array(kq_memory_t* memory, void* object, std::uint32_t num_elements,
                             const kq_struct_type_t* type, const char* cname);
void* kq_raw_alloc_struct_immovable(kq_memory_t* memory, const kq_struct_type_t* type, const char* cname);
int kq_register_struct_root(kq_memory_t* memory, kq_gc_root_t* root, void** pp, const char* cname);
void kq_alloc_memset(void* ptr, int fill, std::uint64_t count);

// Empty operations usable by any manager.
void kq_ignore_free_object(kq_memory_t* mem, void* obj, const char* cname);
void kq_ignore_free_string(kq_memory_t* mem, std::uint8_t* data, std::uint32_t nbytes, const char* cname);
void kq_ignore_consolidate_free(kq_memory_t* mem);

// Typed allocation: allocates with the descriptor and constructs T in place
// (value-initialised).  None on failure.
template <class T>
T* kq_alloc_struct_object(kq_memory_t* memory, const kq_struct_type_t* type, const char* cname) {
    static_assert(std::is_trivially_destructible_v<T>, "objects in manager storage are freed without a destructor");
    void* p = kq_alloc_struct(memory, type, cname);
    return p ? ::new (p) T{} : nullptr;
}
template <class T>
T* kq_alloc_struct_array_object(kq_memory_t* memory, std::uint32_t count, const kq_struct_type_t* type,
                                const char* cname) {
    static_assert(std::is_trivially_destructible_v<T>, "objects in manager storage are freed without a destructor");
    void* p = kq_alloc_struct_array(memory, count, type, cname);
    if (!p) return nullptr;
    T* first = static_cast<T*>(p);
    for (std::uint32_t i = 0; i < count; ++i) ::new (first + i) T{};
    return first;
}

// ---- Reference counts ------------------------------------------------------

// Frees a counted object whose count dropped to zero.
using rc_free_proc_t = void (*)(kq_memory_t* memory, void* object, const char* cname);

// The count is changed atomically: band-rendering threads take and drop
// references of objects they share (colour spaces, profiles, halftones,
// fonts), so every change of a count goes through the helpers below.  The
// header stays a plain record (objects holding it are copied as bytes);
// the operations view the count as an atomic object.
struct rc_header {
    alignas(8) std::int64_t ref_count;
    kq_memory_t* memory;    // the manager that allocated the object
    rc_free_proc_t free;
};

inline std::atomic_ref<std::int64_t> rc_count_ref(rc_header& rc) { return std::atomic_ref<std::int64_t>(rc.ref_count); }
inline std::int64_t rc_count_ref_load(const rc_header& rc) {
    return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(rc.ref_count)).load(std::memory_order_acquire);
}

// The default free procedure: free_object of the object when memory exists.
void rc_free_struct_only(kq_memory_t* memory, void* object, const char* cname);

// A counted object embeds `rc_header rc;`.  Initialisation comes before the
// object is shared, so it is a plain store.
template <class T>
inline void rc_init_free(T* object, kq_memory_t* memory, std::int64_t count, rc_free_proc_t proc) {
    object->rc.ref_count = count;
    object->rc.memory = memory;
    object->rc.free = proc;
}
template <class T>
inline void rc_init(T* object, kq_memory_t* memory, std::int64_t count) {
    rc_init_free(object, memory, count, rc_free_struct_only);
}
// The current count (a snapshot: another holder may change it at once).
template <class T>
inline std::int64_t rc_count(const T* object) {
    return rc_count_ref_load(object->rc);
}
// Takes a reference of a present object.
template <class T>
inline void rc_increment(T* object) {
    if (object) rc_count_ref(object->rc).fetch_add(1, std::memory_order_relaxed);
}
// Drops a reference of a present object; the last one calls the free
// procedure.  True when this call freed it (the caller's pointer is stale).
template <class T>
inline bool rc_decrement(T* object, const char* cname) {
    if (!object) return false;
    if (rc_count_ref(object->rc).fetch_sub(1, std::memory_order_acq_rel) > 1) return false;
    rc_count_ref(object->rc).store(0, std::memory_order_relaxed);
    object->rc.free(object->rc.memory, object, cname);
    return true;
}
// Drops a reference without ever freeing (the holder knows another remains,
// or hands the object on); the count does not go below zero.
template <class T>
inline void rc_drop_count(T* object) {
    if (!object) return;
    auto count = rc_count_ref(object->rc);
    std::int64_t n = count.load(std::memory_order_relaxed);
    while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}
// Adds delta (may be negative) and frees at zero; true when this call freed it.
template <class T>
inline bool rc_adjust(T* object, std::int64_t delta, const char* cname) {
    if (!object) return false;
    if (rc_count_ref(object->rc).fetch_add(delta, std::memory_order_acq_rel) + delta > 0) return false;
    rc_count_ref(object->rc).store(0, std::memory_order_relaxed);
    object->rc.free(object->rc.memory, object, cname);
    return true;
}
// to = from, counting the new reference before dropping the old one.
template <class T>
inline void rc_assign(T*& to, T* from, const char* cname) {
    if (to == from) return;
    rc_increment(from);
    rc_decrement(to, cname);
    to = from;
}
// Copy before write: when *object is shared, replaces it by a private copy
// with count 1 (allocated from `memory` with `type`), dropping one reference
// of the shared one.  The copy keeps the free procedure and shares whatever
// the object points to.  0, or -25 when the copy cannot be allocated.
template <class T>
inline int rc_unshare_struct(T*& object, const kq_struct_type_t* type, kq_memory_t* memory, const char* cname) {
    static_assert(std::is_trivially_copyable_v<T>, "shared records are copied as bytes");
    if (rc_count(object) <= 1) return 0;
    void* p = kq_alloc_struct(memory, type, cname);
    if (!p) return -25;
    std::memcpy(p, static_cast<const void*>(object), sizeof(T));
    T* copy = static_cast<T*>(p);
    rc_init_free(copy, memory, 1, object->rc.free);
    rc_count_ref(object->rc).fetch_sub(1, std::memory_order_acq_rel);
    object = copy;
    return 0;
}

}  // namespace corvane
