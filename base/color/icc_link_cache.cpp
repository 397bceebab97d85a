// The ICC link cache and named-colour conversion.
#include "base/color/icc_link_cache.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/color/cmm_lcms.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/sync.h"
#include "base/memory/chunk.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {

const kq_struct_type_t st_icc_linkcache = kq_make_struct_type<kqiccmanage_linkcache>("kqiccmanage_linkcache");
static const kq_struct_type_t st_icc_link = kq_make_struct_type<kqiccmanage_link>("kqiccmanage_link");

namespace {

struct lock_guard {
    kx_monitor* m;
    explicit lock_guard(kx_monitor* monitor) : m(monitor) { kx_monitor_enter(m); }
    ~lock_guard() { kx_monitor_leave(m); }
};

// Frees a link that is in no list: its transform, semaphore and record.
void free_link(kqiccmanage_link* link, kq_memory_t* stable) {
    kqcms_release_link(link->cmm_link);
    kx_semaphore_free(link->wait);
    kq_free_object(stable, link, "kqicc_remove_link");
}

// Takes a link out of the cache's list; false when it is not in it.  Lock held.
bool unlink_link(kqiccmanage_linkcache* cache, kqiccmanage_link* link) {
    for (kqiccmanage_link** pp = &cache->head; *pp; pp = &(*pp)->next) {
        if (*pp == link) {
            *pp = link->next;
            link->next = nullptr;
            return true;
        }
    }
    return false;
}

// Moves a link to the head.  Lock held.
void move_to_head(kqiccmanage_linkcache* cache, kqiccmanage_link* link) {
    if (cache->head == link) return;
    unlink_link(cache, link);
    link->next = cache->head;
    cache->head = link;
}

// Wakes every requester waiting for a free place.  Lock held.
void wake_full_waiters(kqiccmanage_linkcache* cache) {
    for (; cache->full_waiters > 0; --cache->full_waiters) kx_semaphore_signal(cache->full_wait);
}

// A waiter of a link whose build failed gives its use back; the last one out
// frees the link (it is no longer in the list).  Lock held; answers whether
// the caller must free it after leaving the lock.
bool drop_failed_use(kqiccmanage_link* link) { return --link->use_count == 0; }

}  // namespace

static void rc_kqicc_link_cache_free(kq_memory_t*, void* object, const char* cname) {
    auto* cache = static_cast<kqiccmanage_linkcache*>(object);
    kq_memory_t* stable = cache->memory;
    while (kqiccmanage_link* link = cache->head) {
        cache->head = link->next;
        free_link(link, stable);
        --cache->num_links;
    }
    kx_monitor_free(cache->lock);
    kx_semaphore_free(cache->full_wait);
    kq_free_object(stable, cache, cname);
}

kqiccmanage_linkcache* kqicc_cache_new(kq_memory_t* memory) {
    // Threads share a cache (a band list's render workers do) and take its
    // lock around every allocation from its memory, but the owner of the
    // memory given may go on using it without that lock: the cache draws
    // from the first thread-safe memory under it when there is one.
    kq_memory_t* stable = kq_memory_stable(memory);
    if (kq_memory_t* safe = kq_memory_thread_safe_under(stable)) stable = safe;
    auto* cache = kq_alloc_struct_object<kqiccmanage_linkcache>(stable, &st_icc_linkcache, "kqicc_cache_new");
    if (!cache) return nullptr;
    rc_init_free(cache, stable, 1, rc_kqicc_link_cache_free);
    cache->memory = stable;
    cache->lock = kx_monitor_alloc(stable);
    cache->full_wait = kx_semaphore_alloc(stable);
    if (!cache->lock || !cache->full_wait) {
        rc_decrement(cache, "kqicc_cache_new");
        return nullptr;
    }
    for (kqicc_corner_table& t : cache->corners) t.valid = 0;
    cache->next_corner = 0;
    return cache;
}

void kqicc_compute_linkhash(std::uint64_t src_hash, std::uint64_t dst_hash, const kqicc_rendering_param* params,
                            kqiccmanage_link_hash* out) {
    const std::uint32_t rend = std::uint32_t(params->rendering_intent) * 256u +
                               std::uint32_t(params->object_class) * 65536u + std::uint32_t(params->mask_end);
    out->src_hash = src_hash;
    out->dst_hash = dst_hash;
    out->rend_hash = rend;
    out->link_key = src_hash ^ dst_hash ^ out->rend_hash;
}

int kqicc_get_cspace_hash(kqicc_manager*, kx_device* dev, kqicc_profile* profile, std::uint64_t* hash) {
    if (!profile) profile = dev ? dev->icc_profile : nullptr;
    if (!profile) return -1;
    *hash = kqicc_profile_hash(profile);
    return 0;
}

// The same link: the key alone is symmetric in the two profiles (a link
// and its reverse share it), so the profiles are compared too.
static bool same_link(const kqiccmanage_link_hash& a, const kqiccmanage_link_hash& b) {
    return a.link_key == b.link_key && a.src_hash == b.src_hash && a.dst_hash == b.dst_hash &&
           a.rend_hash == b.rend_hash;
}

// Lookup with the lock held on entry; leaves it released.  A found link has
// one more use; a link that failed while we waited is given back and none
// answered.
static kqiccmanage_link* find_locked(const kqiccmanage_link_hash* hash, kqiccmanage_linkcache* cache,
                                     int softproof) {
    kqiccmanage_link* link = cache->head;
    while (link && (!same_link(link->link_hash, *hash) || link->softproof != softproof)) link = link->next;
    if (!link) {
        kx_monitor_leave(cache->lock);
        return nullptr;
    }
    move_to_head(cache, link);
    ++link->use_count;
    while (!link->valid && !link->failed) {
        ++link->waiters;
        kx_monitor_leave(cache->lock);
        kx_semaphore_wait(link->wait);
        kx_monitor_enter(cache->lock);
    }
    if (link->failed) {
        // Freed under the lock: the cache's memory serves every thread
        // through this lock.
        if (drop_failed_use(link)) free_link(link, cache->memory);
        kx_monitor_leave(cache->lock);
        return nullptr;
    }
    kx_monitor_leave(cache->lock);
    return link;
}

kqiccmanage_link* kqicc_findcachelink(const kqiccmanage_link_hash* hash, kqiccmanage_linkcache* cache,
                                      int softproof) {
    kx_monitor_enter(cache->lock);
    return find_locked(hash, cache, softproof);
}

void kqicc_remove_link(kqiccmanage_link* link, kq_memory_t* memory) {
    kqiccmanage_linkcache* cache = link->cache;
    if (cache) {
        lock_guard g(cache->lock);
        unlink_link(cache, link);
        free_link(link, kq_memory_stable(memory));
        return;
    }
    free_link(link, kq_memory_stable(memory));
}

void kqicc_release_link(kqiccmanage_link* link) {
    if (!link) return;
    kqiccmanage_linkcache* cache = link->cache;
    lock_guard g(cache->lock);
    if (--link->use_count > 0) return;
    // Idle links follow the ones in use, the most recently released first.
    unlink_link(cache, link);
    kqiccmanage_link** pp = &cache->head;
    while (*pp && (*pp)->use_count > 0) pp = &(*pp)->next;
    link->next = *pp;
    *pp = link;
    wake_full_waiters(cache);
}

// A link's build failed: it leaves the list, its waiters are woken and leave
// without it, and the last user frees it.
static void fail_link(kqiccmanage_linkcache* cache, kqiccmanage_link* link) {
    lock_guard g(cache->lock);
    if (unlink_link(cache, link)) --cache->num_links;
    link->failed = 1;
    for (; link->waiters > 0; --link->waiters) kx_semaphore_signal(link->wait);
    wake_full_waiters(cache);
    if (drop_failed_use(link)) free_link(link, cache->memory);
}

kqiccmanage_link* kqicc_get_link_profile(const kq_imager_state* pis, kx_device* dev, kqicc_profile* input,
                                         kqicc_profile* output, const kqicc_rendering_param* params,
                                         kq_memory_t*, int softproof) {
    if (!pis || !params || !input) return nullptr;
    kqiccmanage_linkcache* cache = pis->icc_link_cache;
    kqicc_manager* manager = pis->icc_manager;
    if (!cache) return nullptr;
    if (!output) output = dev ? dev->icc_profile : nullptr;
    if (!output) return nullptr;
    std::uint64_t src_hash, dst_hash;
    if (kqicc_get_cspace_hash(manager, dev, input, &src_hash) < 0 ||
        kqicc_get_cspace_hash(manager, dev, output, &dst_hash) < 0)
        return nullptr;
    kqiccmanage_link_hash hash;
    kqicc_compute_linkhash(src_hash, dst_hash, params, &hash);
    if (kqiccmanage_link* found = kqicc_findcachelink(&hash, cache, softproof)) return found;

    kx_monitor_enter(cache->lock);
    while (cache->num_links >= KQICC_CACHE_MAXLINKS) {
        // The first idle link from the head (the most recently released).
        kqiccmanage_link* idle = cache->head;
        while (idle && idle->use_count > 0) idle = idle->next;
        if (!idle) {
            // All in use: wait for a release, then look the key up again
            // (another thread may have built it meanwhile).
            ++cache->full_waiters;
            kx_monitor_leave(cache->lock);
            kx_semaphore_wait(cache->full_wait);
            kx_monitor_enter(cache->lock);
            if (kqiccmanage_link* found = find_locked(&hash, cache, softproof)) return found;
            kx_monitor_enter(cache->lock);
            continue;
        }
        idle->use_count = 1;   // nobody else takes it
        unlink_link(cache, idle);
        free_link(idle, cache->memory);
        --cache->num_links;
    }
    // Another requester may have added the key while we waited for a place.
    {
        kqiccmanage_link* l = cache->head;
        while (l && (!same_link(l->link_hash, hash) || l->softproof != softproof)) l = l->next;
        if (l) return find_locked(&hash, cache, softproof);
    }
    auto* link = kq_alloc_struct_object<kqiccmanage_link>(cache->memory, &st_icc_link, "kqicc_get_link");
    kx_semaphore* wait = link ? kx_semaphore_alloc(cache->memory) : nullptr;
    if (!link || !wait) {
        if (link) kq_free_object(cache->memory, link, "kqicc_get_link");
        kx_monitor_leave(cache->lock);
        return nullptr;
    }
    link->link_hash = hash;
    link->cache = cache;
    link->use_count = 1;
    link->wait = wait;
    link->softproof = softproof;
    link->next = cache->head;
    cache->head = link;
    ++cache->num_links;
    kx_monitor_leave(cache->lock);

    // Built without the lock: requesters of this key wait on the link,
    // requesters of other keys go on.
    void* src = kqicc_profile_cmm_handle(input);
    void* dst = kqicc_profile_cmm_handle(output);
    kqcms_link* cmm = src && dst ? kqcms_get_link(src, dst, params) : nullptr;
    if (!cmm) {
        fail_link(cache, link);
        return nullptr;
    }
    lock_guard g(cache->lock);
    link->cmm_link = cmm;
    link->link_hash = hash;
    link->softproof = 0;
    link->is_identity = src_hash == dst_hash;
    link->valid = 1;
    for (; link->waiters > 0; --link->waiters) kx_semaphore_signal(link->wait);
    return link;
}

int kqicc_transform_corner(const kq_imager_state* pis, kx_device* dev, kqicc_profile* input,
                           const kqicc_rendering_param* params, const std::uint16_t* in, std::uint16_t* out) {
    if (!pis || !params || !input || !dev || !dev->icc_profile || !pis->icc_link_cache) return 0;
    kqicc_profile* output = dev->icc_profile;
    const int n = input->channels_in;
    if (n < 1 || n > 4) return 0;
    int corner = 0;
    for (int i = 0; i < n; ++i) {
        if (in[i] == 0xffff)
            corner |= 1 << i;
        else if (in[i] != 0)
            return 0;
    }
    // Only profiles whose links were checked to agree at every corner.
    if (!kqicc_is_own_profile(input) || !kqicc_is_own_profile(output)) return 0;
    const std::uint64_t src_hash = kqicc_profile_hash(input), dst_hash = kqicc_profile_hash(output);
    if (src_hash == dst_hash) {
        for (int i = 0; i < KQICC_MAX_CHAN; ++i) out[i] = in[i];
        return 1;
    }
    kqiccmanage_link_hash key;
    kqicc_compute_linkhash(src_hash, dst_hash, params, &key);
    kqiccmanage_linkcache* cache = pis->icc_link_cache;
    auto found = [&]() {
        for (const kqicc_corner_table& t : cache->corners)
            if (t.valid && t.src_hash == key.src_hash && t.dst_hash == key.dst_hash && t.rend_hash == key.rend_hash) {
                std::memcpy(out, t.out[corner], sizeof t.out[corner]);
                return true;
            }
        return false;
    };
    {
        lock_guard g(cache->lock);
        if (found()) return 1;
    }
    // Computed without the lock; a thread racing for the same key stores
    // the same values.
    std::uint16_t table[16][KQICC_MAX_CHAN];
    void* src = kqicc_profile_cmm_handle(input);
    void* dst = kqicc_profile_cmm_handle(output);
    if (!src || !dst || kqcms_corner_colors(src, dst, params, &table[0][0], KQICC_MAX_CHAN) != n) return 0;
    lock_guard g(cache->lock);
    if (!found()) {
        kqicc_corner_table& t = cache->corners[cache->next_corner];
        cache->next_corner = (cache->next_corner + 1) % int(sizeof cache->corners / sizeof cache->corners[0]);
        t.src_hash = key.src_hash;
        t.dst_hash = key.dst_hash;
        t.rend_hash = key.rend_hash;
        std::memcpy(t.out, table, sizeof table);
        t.valid = 1;
        std::memcpy(out, t.out[corner], sizeof t.out[corner]);
    }
    return 1;
}

kqiccmanage_link* kqicc_get_link(const kq_imager_state* pis, kx_device* dev, kq_color_space* input_space,
                                 kq_color_space* output_space, const kqicc_rendering_param* params,
                                 kq_memory_t* memory, int softproof) {
    if (!pis || !input_space) return nullptr;
    kqicc_profile* in = kqicc_get_kqcs_profile(input_space, pis->icc_manager);
    kqicc_profile* out = output_space ? kqicc_get_kqcs_profile(output_space, pis->icc_manager) : nullptr;
    if (!in || (output_space && !out)) return nullptr;
    return kqicc_get_link_profile(pis, dev, in, out, params, memory, softproof);
}

// ---- Named colours ------------------------------------------------------------------

namespace {

struct named_entry {
    char* name;
    int name_len;
    std::uint16_t lab[3];
};
struct named_table {
    int count;
    named_entry* entries;
};

const kq_struct_type_t st_named_table = kq_make_struct_type<named_table>("kqicc_namedcolortable");

// The next token separated by ',' or ';' within [*pos, end); leading line
// ends skipped.  False at the end of the data.
bool next_token(const char* data, size_t end, size_t* pos, size_t* start, size_t* len) {
    size_t p = *pos;
    while (p < end && (data[p] == '\r' || data[p] == '\n')) ++p;
    if (p >= end) return false;
    const size_t s = p;
    while (p < end && data[p] != ',' && data[p] != ';') ++p;
    *start = s;
    *len = p - s;
    *pos = p < end ? p + 1 : p;
    return true;
}

bool parse_number(const char* data, size_t start, size_t len, float* out) {
    char buf[64];
    if (len == 0 || len >= sizeof buf) return false;
    std::memcpy(buf, data + start, len);
    buf[len] = 0;
    return std::sscanf(buf, "%f", out) == 1 && std::isfinite(*out);
}

std::uint16_t encode_clamped(double v) {
    if (!(v > 0)) return 0;
    if (v >= 65535) return 65535;
    return static_cast<std::uint16_t>(v);
}

named_table* parse_named_table(const std::uint8_t* bytes, int size, kq_memory_t* mem) {
    if (!bytes || size <= 0) return nullptr;
    const char* data = reinterpret_cast<const char*>(bytes);
    const size_t end = size_t(size);
    // The count: a decimal number at the start of the data.
    char head[32];
    const size_t hn = end < sizeof head - 1 ? end : sizeof head - 1;
    std::memcpy(head, data, hn);
    head[hn] = 0;
    int count = 0;
    if (std::sscanf(head, "%d", &count) != 1 || count <= 0) return nullptr;
    const void* semi = std::memchr(data, ';', end);
    if (!semi) return nullptr;
    size_t pos = size_t(static_cast<const char*>(semi) - data) + 1;
    // Each entry takes at least four bytes of data: a count beyond that is a lie.
    if (size_t(count) > (end - pos) / 4 + 1) return nullptr;
    auto* table = kq_alloc_struct_object<named_table>(mem, &st_named_table, "kqicc_transform_named_color");
    if (!table) return nullptr;
    table->entries = static_cast<named_entry*>(
        kq_alloc_byte_array(mem, uint32_t(count), sizeof(named_entry), "kqicc_transform_named_color"));
    if (!table->entries) {
        kq_free_object(mem, table, "kqicc_transform_named_color");
        return nullptr;
    }
    std::memset(table->entries, 0, sizeof(named_entry) * size_t(count));
    for (int i = 0; i < count; ++i) {
        named_entry& e = table->entries[i];
        size_t s, n;
        float v[3];
        bool ok = next_token(data, end, &pos, &s, &n);
        if (ok) {
            e.name = static_cast<char*>(kq_alloc_bytes(mem, uint32_t(n + 1), "kqicc_transform_named_color"));
            ok = e.name != nullptr;
            if (ok) {
                std::memcpy(e.name, data + s, n);
                e.name[n] = 0;
                e.name_len = int(n);
            }
        }
        for (int k = 0; ok && k < 3; ++k) {
            size_t ts, tn;
            ok = next_token(data, end, &pos, &ts, &tn) && parse_number(data, ts, tn, &v[k]);
        }
        if (!ok) {
            // Data that does not parse is refused as a whole.
            table->count = i + 1;
            kqicc_named_table_free(table, mem);
            return nullptr;
        }
        e.lab[0] = encode_clamped(double(v[0]) * 65535.0 / 100.0);
        e.lab[1] = encode_clamped((double(v[1]) + 128.0) * 65535.0 / 255.0);
        e.lab[2] = encode_clamped((double(v[2]) + 128.0) * 65535.0 / 255.0);
    }
    table->count = count;
    return table;
}

}  // namespace

void kqicc_named_table_free(void* t, kq_memory_t* mem) {
    auto* table = static_cast<named_table*>(t);
    if (!table) return;
    for (int i = 0; i < table->count; ++i)
        if (table->entries[i].name) kq_free_object(mem, table->entries[i].name, "kqicc_named_table_free");
    kq_free_object(mem, table->entries, "kqicc_named_table_free");
    kq_free_object(mem, table, "kqicc_named_table_free");
}

int kqicc_transform_named_color(float tint, const char* name, int name_len, std::uint16_t* device_values,
                                const kq_imager_state* pis, kx_device* dev, kqicc_profile* output_profile,
                                const kqicc_rendering_param* params) {
    kqicc_manager* m = pis ? pis->icc_manager : nullptr;
    if (!m || !m->named_color_profile || !name || name_len < 0) return -1;
    kqicc_profile* named = m->named_color_profile;
    // The table is parsed on first use and kept with the profile.  Drawing
    // threads may ask at once: the first table published stays, a table
    // parsed in vain is freed.
    auto* table = static_cast<named_table*>(__atomic_load_n(&named->cmm_handle, __ATOMIC_ACQUIRE));
    if (!table) {
        if (!named->data) return -1;
        named_table* parsed = parse_named_table(named->data, named->data_size, named->memory);
        if (!parsed) return -1;
        void* expected = nullptr;
        if (__atomic_compare_exchange_n(&named->cmm_handle, &expected, static_cast<void*>(parsed), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            table = parsed;
        } else {
            kqicc_named_table_free(parsed, named->memory);
            table = static_cast<named_table*>(expected);
        }
    }
    const named_entry* e = nullptr;
    for (int i = 0; i < table->count && !e; ++i)
        if (table->entries[i].name_len == name_len && std::memcmp(table->entries[i].name, name, size_t(name_len)) == 0)
            e = &table->entries[i];
    if (!e) return -1;
    const double white[3] = {65535, 32767, 32767};
    std::uint16_t lab[3], out[KQICC_MAX_CHAN] = {};
    for (int k = 0; k < 3; ++k)
        lab[k] = static_cast<std::uint16_t>(double(e->lab[k]) * tint + white[k] * (1.0 - tint));
    if (!m->lab_default) return -1;
    kqiccmanage_link* link = kqicc_get_link_profile(pis, dev, m->lab_default, output_profile, params, nullptr, 0);
    if (!link) return -1;
    kqicc_profile* dst = output_profile ? output_profile : dev->icc_profile;
    if (link->is_identity) {
        std::memcpy(out, lab, sizeof lab);
    } else if (kqcms_transform_color(link->cmm_link, lab, out, 2, nullptr) < 0) {
        kqicc_release_link(link);
        return -1;
    }
    kqicc_release_link(link);
    const int n = dst->channels_in < KQICC_MAX_CHAN ? dst->channels_in : KQICC_MAX_CHAN;
    for (int k = 0; k < n; ++k) device_values[k] = out[k];
    return 0;
}

}  // namespace corvane
