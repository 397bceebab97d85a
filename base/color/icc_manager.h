// ICC manager, link cache, profile cache and profile records as the imager
// state and devices hold them: reference-counted records that each imager
// state creates empty and shares between levels.  Profile loading and link
// building belong to the colour code and grow these records; the counting
// and the free procedures are fixed here.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

// An ICC profile: its bytes (owned), size and component count.  Devices share
// a profile by counting it; the free procedure releases the bytes too.
struct kqicc_profile {
    rc_header rc;
    std::uint8_t* buffer;        // profile bytes, or none
    std::uint32_t buffer_size;
    int num_comps;
    std::uint64_t hashcode;      // identifies the contents, 0 when not computed
};
extern const kq_struct_type_t st_icc_profile;   // "kqicc_profile"
// A new empty profile (count 1) or none.
kqicc_profile* kqicc_profile_new(kq_memory_t* memory, const char* cname);

struct kqicc_manager {
    rc_header rc;
    kq_memory_t* memory;
    kqicc_profile* default_gray;   // counted, none until the colour code loads them
    kqicc_profile* default_rgb;
    kqicc_profile* default_cmyk;
    kqicc_profile* lab_profile;
};
extern const kq_struct_type_t st_icc_manager;   // "kqicc_manager"

struct kqiccmanage_link;   // built by the colour code
struct kqiccmanage_linkcache {
    rc_header rc;
    kq_memory_t* memory;
    kqiccmanage_link* head;    // most recently used link, or none
    int num_links;
};
extern const kq_struct_type_t st_icc_linkcache;   // "kqiccmanage_linkcache"

struct kqicc_profile_entry;   // filled by the colour code
struct kqicc_profile_cache {
    rc_header rc;
    kq_memory_t* memory;
    kqicc_profile_entry* head;
    int num_entries;
};
extern const kq_struct_type_t st_icc_profilecache;   // "kqicc_profile_cache"

static_assert(std::is_trivially_copyable_v<kqicc_manager>);
static_assert(std::is_trivially_copyable_v<kqiccmanage_linkcache>);
static_assert(std::is_trivially_copyable_v<kqicc_profile_cache>);

// Empty, counted (count 1) records; none when the allocation fails.  Their
// free procedures drop what they hold and free the record.
kqicc_manager* kqicc_manager_new(kq_memory_t* memory);
kqiccmanage_linkcache* kqicc_cache_new(kq_memory_t* memory);
kqicc_profile_cache* kqicc_profilecache_new(kq_memory_t* memory);

}  // namespace corvane
