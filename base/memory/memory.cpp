// What all memory managers share: the common descriptors, the procedures
// over the operation table, the empty operations, reference-count freeing,
// and the (inert) pointer enumeration of the descriptors.
#include "base/memory/memory.h"

#include <cstddef>
#include <cstring>

namespace corvane {

// The pointer kinds carry no procedures: nothing marks or relocates.
const kq_ptr_procs_t ptr_struct_procs = {nullptr, nullptr, nullptr};
// The three tables hold identical nulls, so a kind is recognised by the table's address, not its
// contents. They must remain separate objects.
const kq_ptr_procs_t ptr_string_procs = {nullptr, nullptr, nullptr};
const kq_ptr_procs_t ptr_const_string_procs = {nullptr, nullptr, nullptr};

namespace {

// Turns the small number stored in a descriptor into the table address that callers compare;
// values other than the struct and string kinds count as const string.
kq_ptr_type_t kind_procs(std::uint16_t kind) {
    switch (kind) {
    case kq_ptr_kind_struct: return &ptr_struct_procs;
    case kq_ptr_kind_string: return &ptr_string_procs;
    default:                 return &ptr_const_string_procs;
    }
}

// Offsets are stored in 16 bits, so a described pointer must lie within the first 65535 bytes of
// its object.
const gc_ptr_element_t gc_root_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(kq_gc_root_t, p))},
};
// One pointer, base offset 0, no base descriptor, then the element list. The count must match the
// list, since enum_from_data has no other bound.
const gc_struct_data_t gc_root_data = {1, 0, nullptr, gc_root_ptrs};

// Offset 0 names the whole string record, so data and size are both read from there.
const gc_ptr_element_t const_string_ptrs[] = {
    {kq_ptr_kind_const_string, 0},
};
const gc_struct_data_t const_string_data = {1, 0, nullptr, const_string_ptrs};

}  // namespace

// With an element size of 1, an element count of this type is also a byte count. The descriptor
// builders are constexpr and get constant arguments, so these records are ready before any dynamic
// initialiser runs.
const kq_struct_type_t st_bytes = kq_make_struct_type_procs(1, "bytes", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_free = kq_make_struct_type_procs(1, "(free)", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs);
// Passing pointer data makes kq_make_struct_type select basic_enum_ptrs and keep the data in
// `proc_data`, where that procedure looks for it.
const kq_struct_type_t st_gc_root_t = kq_make_struct_type<kq_gc_root_t>("kq_gc_root_t", nullptr, &gc_root_data);
const kq_struct_type_t st_const_string = kq_make_struct_type<kq_const_string>("kq_const_string", nullptr, &const_string_data);
// An array's pointer count depends on its size at run time, which the fixed counts of
// gc_struct_data_t cannot express, hence the explicit procedures. The recorded size is that of one
// element.
const kq_struct_type_t st_const_string_element =
    kq_make_struct_type_procs(sizeof(kq_const_string), "kq_const_string[]", const_string_elt_enum_ptrs,
                              const_string_elt_reloc_ptrs);

// ---- Procedures over the table ---------------------------------------------

void kq_free_const_object(kq_memory_t* memory, const void* object, const char* cname) {
    memory->procs.free_object(memory, const_cast<void*>(object), cname);
}

void kq_free_const_string(kq_memory_t* memory, const std::uint8_t* data, std::uint32_t size, const char* cname) {
    memory->procs.free_string(memory, const_cast<std::uint8_t*>(data), size, cname);
}

// When `bytes` is set, `data` points inside that object and is no allocation of its own, so the
// owner is freed instead. Otherwise `data` is a string freed with its `size`. The record is not
// cleared, so its pointers are stale afterwards.
void kq_free_bytestring(kq_memory_t* memory, kq_bytestring* bs, const char* cname) {
    if (bs->bytes)
        memory->procs.free_object(memory, bs->bytes, cname);
    else
        memory->procs.free_string(memory, bs->data, bs->size, cname);
}

void kq_free_const_bytestring(kq_memory_t* memory, kq_const_bytestring* bs, const char* cname) {
    if (bs->bytes)
        kq_free_const_object(memory, bs->bytes, cname);
    else
        kq_free_const_string(memory, bs->data, bs->size, cname);
}

// A null object turns the resize into a first allocation. `type` matters on that path alone; an
// existing object is resized by element count and the type is not passed on.
void* kq_resize_struct_array(kq_memory_t* memory, void* object, std::uint32_t num_elements,
                             const kq_struct_type_t* type, const char* cname) {
    if (object) return memory->procs.resize_object(memory, object, num_elements, cname);
    return memory->procs.alloc_struct_array(memory, num_elements, type, cname);
}

// The manager receives just a byte count, so it never learns the type, and the descriptor's
// finalize procedure is not attached to the object.
void* kq_raw_alloc_struct_immovable(kq_memory_t* memory, const kq_struct_type_t* type, const char* cname) {
    return memory->procs.alloc_bytes_immovable(memory, type->ssize, cname);
}

int kq_register_struct_root(kq_memory_t* memory, kq_gc_root_t* root, void** pp, const char* cname) {
    return memory->procs.register_root(memory, root, &ptr_struct_procs, pp, cname);
}

// This is the procedure rc_init installs, reached when a count falls to zero. A null `memory`
// marks an object with no manager, and nothing is freed.
void rc_free_struct_only(kq_memory_t* memory, void* object, const char* cname) {
    if (memory) memory->procs.free_object(memory, object, cname);
}

void kq_ignore_free_object(kq_memory_t*, void*, const char*) {}
void kq_ignore_free_string(kq_memory_t*, std::uint8_t*, std::uint32_t, const char*) {}
void kq_ignore_consolidate_free(kq_memory_t*) {}

void kq_alloc_memset(void* ptr, int fill, std::uint64_t count) {
    // memset takes a size_t; pieces of at most 2^31 - 1 keep every call in range.
    auto* p = static_cast<std::uint8_t*>(ptr);
    // For example, a count of 5000000000 is filled in pieces of 2147483647, 2147483647 and
    // 705032706. A count of 0 never touches `ptr`.
    while (count > 0) {
        const std::uint64_t piece = count > 2147483647u ? 2147483647u : count;
        std::memset(p, fill, static_cast<std::size_t>(piece));
        p += piece;
        count -= piece;
    }
}

// ---- Pointer enumeration (descriptions only; nothing calls them) -----------

kq_ptr_type_t kq_no_struct_enum_ptrs(const kq_memory_t*, const void*, std::uint32_t, int, enum_ptr_t*,
                                     const kq_struct_type_t*, kq_gc_state_t*) {
    // A null kind tells the caller that there is no pointer at this index, which for this
    // procedure is the answer at every index.
    return nullptr;
}

void kq_no_struct_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*) {}

namespace {

// Finds the pointer numbered `index`, counting the object's own pointers first and then those of
// its base parts. `index` must not be negative. Returns null, with `out` untouched, once the chain
// runs out.
kq_ptr_type_t enum_from_data(const void* object, int index, enum_ptr_t* out, const gc_struct_data_t* data) {
    while (data) {
        if (index < data->num_ptrs) {
            const gc_ptr_element_t& e = data->ptrs[index];
            const auto* at = static_cast<const std::uint8_t*>(object) + e.offset;
            if (e.type == kq_ptr_kind_struct) {
                std::memcpy(&out->ptr, at, sizeof(void*));
                out->size = 0;
            } else {
                // Both string kinds are read this way, so a described field must begin with a data
                // pointer followed by a 32-bit size, laid out as in kq_const_string.
                kq_const_string s;
                std::memcpy(&s, at, sizeof s);
                out->ptr = s.data;
                out->size = s.size;
            }
            return kind_procs(e.type);
        }
        // Skips this level and renumbers for the base. With 1 own pointer and 2 in the base, index
        // 2 becomes 1 and selects the base's second pointer. `object` moves too, so each
        // `super_offset` is relative to the part just left, not to the whole object.
        index -= data->num_ptrs;
        object = static_cast<const std::uint8_t*>(object) + data->super_offset;
        data = data->super_data;
    }
    return nullptr;
}

}  // namespace

// `proc_data` must be null or point to a gc_struct_data_t, as kq_make_struct_type arranges; null
// data yields no pointers.
kq_ptr_type_t basic_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index, enum_ptr_t* out,
                              const kq_struct_type_t* type, kq_gc_state_t*) {
    return enum_from_data(object, index, out, static_cast<const gc_struct_data_t*>(type->proc_data));
}

// Relocation needs a collector; with none, every pointer stays where it is.
void basic_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*) {}

// Reports the owner when there is one, since keeping the owner keeps the data inside it; size 0
// goes with a struct pointer. Without an owner the string itself is reported with its length.
kq_ptr_type_t enum_bytestring(const kq_bytestring* pbs, enum_ptr_t* out) {
    if (pbs->bytes) {
        out->ptr = pbs->bytes;
        out->size = 0;
        return &ptr_struct_procs;
    }
    out->ptr = pbs->data;
    out->size = pbs->size;
    return &ptr_string_procs;
}

// Same choice as enum_bytestring, except that unowned data is reported as the const string kind.
kq_ptr_type_t enum_const_bytestring(const kq_const_bytestring* pbs, enum_ptr_t* out) {
    if (pbs->bytes) {
        out->ptr = pbs->bytes;
        out->size = 0;
        return &ptr_struct_procs;
    }
    out->ptr = pbs->data;
    out->size = pbs->size;
    return &ptr_const_string_procs;
}

kq_ptr_type_t const_string_elt_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t size, int index,
                                         enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    // An array of strings of `size` bytes: size / 16 elements, one pointer each.
    const std::uint32_t count = size / 16;
    // The zero test must come before the division and remainder below. A trailing partial element
    // does not count: 40 bytes give 2 elements.
    if (count == 0 || index < 0) return nullptr;
    const std::uint32_t element = static_cast<std::uint32_t>(index) % count;
    // Ends the enumeration past the last element. With 48 bytes the count is 3: index 2 gives
    // element 2 at byte 32, while index 4 gives 4 / 3 = 1 and returns null.
    if (static_cast<std::uint32_t>(index) / count >= 1) return nullptr;
    // The array index is already used up in the address, so the single-string description is asked
    // for its pointer 0.
    return enum_from_data(static_cast<const std::uint8_t*>(object) + element * 16u, 0, out, &const_string_data);
}

void const_string_elt_reloc_ptrs(void*, std::uint32_t, const kq_struct_type_t*, kq_gc_state_t*) {}

}  // namespace corvane
