// Counted ICC records: constructors and free procedures.
#include "base/color/icc_manager.h"

namespace corvane {

const kq_struct_type_t st_icc_profile = kq_make_struct_type<kqicc_profile>("kqicc_profile");
const kq_struct_type_t st_icc_manager = kq_make_struct_type<kqicc_manager>("kqicc_manager");
const kq_struct_type_t st_icc_linkcache = kq_make_struct_type<kqiccmanage_linkcache>("kqiccmanage_linkcache");
const kq_struct_type_t st_icc_profilecache = kq_make_struct_type<kqicc_profile_cache>("kqicc_profile_cache");

static void icc_profile_free(kq_memory_t* memory, void* object, const char* cname) {
    auto* p = static_cast<kqicc_profile*>(object);
    if (!memory) return;
    if (p->buffer) kq_free_object(memory, p->buffer, cname);
    kq_free_object(memory, p, cname);
}

kqicc_profile* kqicc_profile_new(kq_memory_t* memory, const char* cname) {
    auto* p = kq_alloc_struct_object<kqicc_profile>(memory, &st_icc_profile, cname);
    if (p) rc_init_free(p, memory, 1, icc_profile_free);
    return p;
}

static void icc_manager_free(kq_memory_t* memory, void* object, const char* cname) {
    auto* m = static_cast<kqicc_manager*>(object);
    rc_decrement(m->default_gray, cname);
    rc_decrement(m->default_rgb, cname);
    rc_decrement(m->default_cmyk, cname);
    rc_decrement(m->lab_profile, cname);
    if (memory) kq_free_object(memory, m, cname);
}

kqicc_manager* kqicc_manager_new(kq_memory_t* memory) {
    auto* m = kq_alloc_struct_object<kqicc_manager>(memory, &st_icc_manager, "kqicc_manager_new");
    if (!m) return nullptr;
    rc_init_free(m, memory, 1, icc_manager_free);
    m->memory = memory;
    return m;
}

// Links and profile entries are added by the colour code, which frees them
// before the cache goes; an empty cache frees only itself.
kqiccmanage_linkcache* kqicc_cache_new(kq_memory_t* memory) {
    auto* c = kq_alloc_struct_object<kqiccmanage_linkcache>(memory, &st_icc_linkcache, "kqicc_cache_new");
    if (!c) return nullptr;
    rc_init(c, memory, 1);
    c->memory = memory;
    return c;
}

kqicc_profile_cache* kqicc_profilecache_new(kq_memory_t* memory) {
    auto* c = kq_alloc_struct_object<kqicc_profile_cache>(memory, &st_icc_profilecache,
                                                          "kqicc_profilecache_new");
    if (!c) return nullptr;
    rc_init(c, memory, 1);
    c->memory = memory;
    return c;
}

}  // namespace corvane
