// Unique ids from the library context, object tags, and the unique ids of
// fonts and similar objects (`kq_uid`).
#pragma once

#include <cstdint>

namespace corvane {

struct kq_memory_t;

// The first of count consecutive new ids from the memory's library context;
// the counter advances by count.  0 when the memory has no context.
std::uint64_t kq_next_ids(const kq_memory_t *memory, std::uint32_t count);

// Object tagging: the context's current tag (0 while tagging is off).
void kq_enable_object_tagging(kq_memory_t *memory);
int kq_current_object_tag(const kq_memory_t *memory);

// A unique id: id >= 0 is the whole id; id < 0 means -id 64-bit values in
// xvalues make up the id.
struct kq_uid {
    std::int64_t id;
    std::int64_t *xvalues;
};

inline bool uid_is_extended(const kq_uid *uid)
{
    return uid->id < 0;
}

// Gives an extended id its own copy of the values (from memory): 0 or -25.
int uid_copy(kq_uid *uid, kq_memory_t *memory, const char *cname);
// 1 when the ids are equal (for extended ids, also the values), else 0.
int uid_equal(const kq_uid *a, const kq_uid *b);

} // namespace corvane
