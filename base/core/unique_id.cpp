// Unique ids and object tags (see unique_id.h).
#include "base/core/unique_id.h"

#include <atomic>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/memory/memory.h"

namespace corvane {

std::uint64_t kq_next_ids(const kq_memory_t *memory, std::uint32_t count)
{
    kq_lib_ctx *ctx = kq_lib_ctx_get_interp_instance(memory);
    if (!ctx)
        return 0;
    // Band-rendering threads draw ids from the same context at once.
    return std::atomic_ref<std::uint64_t>(ctx->kq_next_id).fetch_add(count, std::memory_order_relaxed);
}

void kq_enable_object_tagging(kq_memory_t *memory)
{
    kq_lib_ctx *ctx = kq_lib_ctx_get_interp_instance(memory);
    if (ctx && ctx->kq_object_tag == 0)
        ctx->kq_object_tag = 1;
}

int kq_current_object_tag(const kq_memory_t *memory)
{
    kq_lib_ctx *ctx = kq_lib_ctx_get_interp_instance(memory);
    return ctx ? ctx->kq_object_tag : 0;
}

// Number of extended values; 0 for a plain id.  The magnitude of the most
// negative id does not fit an int64, so it is taken unsigned.
static std::uint64_t xvalue_count(const kq_uid *uid)
{
    return uid->id < 0 ? 0u - static_cast<std::uint64_t>(uid->id) : 0;
}

int uid_copy(kq_uid *uid, kq_memory_t *memory, const char *cname)
{
    std::uint64_t n = xvalue_count(uid);
    if (n == 0)
        return 0;
    if (n > UINT32_MAX)
        return_error(kq_error_vmerror);
    void *copy = kq_alloc_byte_array(memory, static_cast<std::uint32_t>(n), sizeof(std::int64_t), cname);
    if (!copy)
        return_error(kq_error_vmerror);
    std::memcpy(copy, uid->xvalues, n * sizeof(std::int64_t));
    uid->xvalues = static_cast<std::int64_t *>(copy);
    return 0;
}

int uid_equal(const kq_uid *a, const kq_uid *b)
{
    if (a->id != b->id)
        return 0;
    std::uint64_t n = xvalue_count(a);
    if (n == 0 || a->xvalues == b->xvalues)
        return 1;
    return std::memcmp(a->xvalues, b->xvalues, n * sizeof(std::int64_t)) == 0 ? 1 : 0;
}

} // namespace corvane
