// The ICC link cache: counted, shared links between two profiles for given
// rendering parameters, at most 50 per cache.
//
// The cache is where drawing threads meet.  Its lock guards the list, the
// link count, every link's use count, validity and waiters, and the full
// waiters, and every allocation from and free to the cache's memory (links
// and their semaphores: that memory serves all threads through this lock);
// it is never held while a link is being built or while a thread waits.  A requester of a link still being built waits on that link's
// semaphore; a requester that finds 50 links all in use waits on the cache's
// semaphore until one is released.
#pragma once

#include <cstdint>

#include "base/color/icc_manager.h"

namespace corvane {

struct kqcms_link;

struct kqiccmanage_link_hash {
    std::uint64_t link_key;
    std::uint64_t src_hash;
    std::uint64_t dst_hash;
    std::uint64_t rend_hash;
};

struct kqiccmanage_link {
    kqcms_link* cmm_link;            // the module's link; none until valid
    void* context;                   // always none
    kqiccmanage_link_hash link_hash;
    kqiccmanage_linkcache* cache;
    int use_count;
    kqiccmanage_link* next;
    kx_semaphore* wait;              // requesters of a link being built wait here
    int waiters;
    int softproof;
    int is_identity;                 // source and destination hashes equal
    int valid;
    int failed;                      // the build failed: waiters leave without it
};

// The link from the space's profile (or the profile the manager gives it) to
// the output space's profile, or to the device's output profile without an
// output space.  An imager state knows no device, so the caller gives it.
// None when the link cannot be built.
kqiccmanage_link* kqicc_get_link(const kq_imager_state* pis, kx_device* dev, kq_color_space* input_space,
                                 kq_color_space* output_space, const kqicc_rendering_param* params,
                                 kq_memory_t* memory, int softproof);
// The same for two profiles; an absent profile stands for the device's.
kqiccmanage_link* kqicc_get_link_profile(const kq_imager_state* pis, kx_device* dev, kqicc_profile* input,
                                         kqicc_profile* output, const kqicc_rendering_param* params,
                                         kq_memory_t* memory, int softproof);
// Converts a colour of `input` whose every 16-bit sample is 0 or 65535 to
// the device's output profile without the link, when both profiles are the
// program's own: the values the link would give (its table holds exactly the
// profiles' values at such a colour), computed from the profiles once per
// key and kept in the cache.  Equal profiles pass the colour through, as
// their link does.  1 when `out` (KQICC_MAX_CHAN samples) was written; 0
// when the caller must use the link.
int kqicc_transform_corner(const kq_imager_state* pis, kx_device* dev, kqicc_profile* input,
                           const kqicc_rendering_param* params, const std::uint16_t* in, std::uint16_t* out);
// Gives back one use; every requester that received a link calls it once.
void kqicc_release_link(kqiccmanage_link* link);
// Lookup only: the link with that key (waiting while it is built), or none.
kqiccmanage_link* kqicc_findcachelink(const kqiccmanage_link_hash* hash, kqiccmanage_linkcache* cache,
                                      int softproof);
// Takes a link out of the list (under the lock, when in it) and frees it;
// num_links is the caller's.
void kqicc_remove_link(kqiccmanage_link* link, kq_memory_t* memory);
// The profile's hash, or the device output profile's for none; 0 or -1.
int kqicc_get_cspace_hash(kqicc_manager* manager, kx_device* dev, kqicc_profile* profile, std::uint64_t* hash);
// The key of a request.
void kqicc_compute_linkhash(std::uint64_t src_hash, std::uint64_t dst_hash, const kqicc_rendering_param* params,
                            kqiccmanage_link_hash* out);

// Converts a named colour at a tint (0 paper white .. 1 full) to 16-bit
// device values through the manager's named-colour data and Lab profile.
// 0 or -1.
int kqicc_transform_named_color(float tint, const char* name, int name_len, std::uint16_t* device_values,
                                const kq_imager_state* pis, kx_device* dev, kqicc_profile* output_profile,
                                const kqicc_rendering_param* params);
// Frees a parsed named-colour table (kept in a profile's handle slot).
void kqicc_named_table_free(void* table, kq_memory_t* memory);

}  // namespace corvane
