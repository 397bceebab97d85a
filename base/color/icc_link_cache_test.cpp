// The ICC link cache: sharing, keys, the 50-link limit with its waiting and
// eviction, and threads building and waiting on links.
#include "base/color/icc_link_cache.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cmm_lcms.h"
#include "base/core/sync.h"
#include "base/device/device.h"
#include "base/memory/locked.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

struct link_fixture : testing::env_fixture {
    kq_state* pgs = nullptr;
    kx_device dev{};   // a gray device: links end in the gray default
    // Drawing threads share memory through a locked wrapper; the cache's
    // links come from it.
    kq_memory_locked_t locked{};

    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kq_memory_locked_init(&locked, env.mem()), 0);
        rc_decrement(pgs->icc_link_cache, "test");
        pgs->icc_link_cache = kqicc_cache_new(&locked);
        ASSERT_NE(pgs->icc_link_cache, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
        dev.color_info.num_components = 1;
        ASSERT_EQ(kqicc_init_device_profile(pgs, &dev), 0);
    }
    void TearDown() override {
        rc_decrement(dev.icc_profile, "test");
        if (pgs) kq_state_free_chain(pgs);
        kq_memory_locked_release(&locked);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kqicc_profile* rgb() { return pgs->icc_manager->rgb_default; }
    kqiccmanage_link* get(kqicc_profile* in, kqicc_rendering_param params) {
        return kqicc_get_link_profile(pgs, &dev, in, nullptr, &params, env.mem(), 0);
    }
    kqiccmanage_linkcache* cache() { return pgs->icc_link_cache; }
    int use_count(kqiccmanage_link* link) {
        kx_monitor_enter(cache()->lock);
        const int n = link->use_count;
        kx_monitor_leave(cache()->lock);
        return n;
    }
    int full_waiters() {
        kx_monitor_enter(cache()->lock);
        const int n = cache()->full_waiters;
        kx_monitor_leave(cache()->lock);
        return n;
    }
};

TEST_F(link_fixture, SameRequestSameLinkOtherParametersOtherLinks) {
    kqiccmanage_link* a = get(rgb(), {1, 8, 0});
    kqiccmanage_link* b = get(rgb(), {1, 8, 0});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->use_count, 2);
    EXPECT_EQ(a->valid, 1);
    EXPECT_EQ(a->is_identity, 0);
    EXPECT_EQ(a->link_hash.rend_hash, 1u * 256 + 8u * 65536);
    kqiccmanage_link* c = get(rgb(), {1, 4, 0});
    kqiccmanage_link* d = get(rgb(), {1, 8, 1});
    EXPECT_NE(c, a);
    EXPECT_NE(d, a);
    EXPECT_NE(c, d);
    EXPECT_EQ(cache()->num_links, 3);
    for (kqiccmanage_link* l : {a, b, c, d}) kqicc_release_link(l);
    EXPECT_EQ(a->use_count, 0);
    // Idle links stay cached: the same request finds the same link.
    EXPECT_EQ(get(rgb(), {1, 8, 0}), a);
    kqicc_release_link(a);
    // Equal profiles: an identity link.
    kqiccmanage_link* id = get(dev.icc_profile, {1, 8, 0});
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->is_identity, 1);
    kqicc_release_link(id);
}

TEST_F(link_fixture, ReleasedLinksFollowTheLinksInUse) {
    kqiccmanage_link* a = get(rgb(), {1, 8, 0});
    kqiccmanage_link* b = get(rgb(), {1, 4, 0});
    kqiccmanage_link* c = get(rgb(), {0, 8, 0});
    // Head first: c, b, a.  Releasing b puts it after the links in use.
    kqicc_release_link(b);
    std::vector<kqiccmanage_link*> order;
    for (kqiccmanage_link* l = cache()->head; l; l = l->next) order.push_back(l);
    EXPECT_EQ(order, (std::vector<kqiccmanage_link*>{c, a, b}));
    kqicc_release_link(a);
    order.clear();
    for (kqiccmanage_link* l = cache()->head; l; l = l->next) order.push_back(l);
    EXPECT_EQ(order, (std::vector<kqiccmanage_link*>{c, a, b}));   // a, the latest released, first
    kqicc_release_link(c);
}

TEST_F(link_fixture, FiftyLinksInUseMakeTheNextRequestWait) {
    std::vector<kqiccmanage_link*> held;
    for (int k = 0; k < KQICC_CACHE_MAXLINKS; ++k) {
        held.push_back(get(rgb(), {1, 100 + k, 0}));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(cache()->num_links, 50);

    std::atomic<kqiccmanage_link*> got{nullptr};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        got = get(rgb(), {1, 8, 0});
        done = true;
    });
    // The request waits for a place.
    for (int i = 0; i < 2000 && full_waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(full_waiters(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // One release: that link is evicted and the new one takes its place.
    kqiccmanage_link* released = held[17];
    const std::uint64_t released_key = released->link_hash.link_key;
    kqicc_release_link(released);
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(cache()->num_links, 50);
    EXPECT_EQ(cache()->head, got.load());
    // (the new link may reuse the evicted one's storage: compare keys)
    for (kqiccmanage_link* l = cache()->head; l; l = l->next) EXPECT_NE(l->link_hash.link_key, released_key);
    held.erase(held.begin() + 17);
    for (kqiccmanage_link* l : held) kqicc_release_link(l);
    kqicc_release_link(got.load());
}

TEST_F(link_fixture, AnIdleLinkIsEvictedWithoutWaiting) {
    std::vector<kqiccmanage_link*> held;
    for (int k = 0; k < KQICC_CACHE_MAXLINKS; ++k) held.push_back(get(rgb(), {1, 100 + k, 0}));
    kqiccmanage_link* idle = held[5];
    const std::uint64_t idle_key = idle->link_hash.link_key;
    kqicc_release_link(idle);
    held.erase(held.begin() + 5);
    kqiccmanage_link* fresh = get(rgb(), {1, 8, 0});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(cache()->head, fresh);
    EXPECT_EQ(cache()->num_links, 50);
    int count = 0;
    for (kqiccmanage_link* l = cache()->head; l; l = l->next) {
        EXPECT_NE(l->link_hash.link_key, idle_key);
        ++count;
    }
    EXPECT_EQ(count, 50);
    for (kqiccmanage_link* l : held) kqicc_release_link(l);
    kqicc_release_link(fresh);
}

// Threads asking for the same links at once: each key is built once, every
// requester gets it, and the counts come back to zero.
TEST_F(link_fixture, ThreadsBuildingAndWaitingShareOneLinkPerKey) {
    constexpr int threads = 8, keys = 3, rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        // New keys each round, so every round builds.
        std::vector<kqiccmanage_link*> got(threads * keys, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ++ready;
                while (ready.load() < threads) std::this_thread::yield();
                for (int k = 0; k < keys; ++k) {
                    const int key = (k + t) % keys;
                    kqiccmanage_link* l = get(rgb(), {round % 4, 10 + round * keys + key, 0});
                    got[t * keys + key] = l;
                    if (!l || !l->valid) continue;
                    std::uint16_t white[3] = {65535, 65535, 65535}, g = 0;
                    kqcms_transform_color(l->cmm_link, white, &g, 2, nullptr);
                    EXPECT_GE(g, 65000);
                }
            });
        for (auto& th : pool) th.join();
        for (int key = 0; key < keys; ++key) {
            kqiccmanage_link* first = got[key];
            ASSERT_NE(first, nullptr);
            for (int t = 0; t < threads; ++t) EXPECT_EQ(got[t * keys + key], first);
            EXPECT_EQ(use_count(first), threads);
        }
        for (kqiccmanage_link* l : got) kqicc_release_link(l);
        for (int key = 0; key < keys; ++key) EXPECT_EQ(use_count(got[key]), 0);
    }
    EXPECT_EQ(cache()->num_links, rounds * keys);
}

// A build that fails leaves nothing cached, and requesters waiting for it
// come back empty-handed instead of waiting for ever.
TEST_F(link_fixture, FailedBuildsLeaveNothingAndReleaseTheirWaiters) {
    kqicc_profile* broken = kqicc_profile_new(nullptr, env.mem(), "broken", 6);
    ASSERT_NE(broken, nullptr);
    broken->data = static_cast<std::uint8_t*>(kq_alloc_bytes(broken->memory, 200, "test"));
    std::memset(broken->data, 0x5A, 200);
    broken->data_size = 200;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> pool;
        std::atomic<int> answered{0};
        for (int t = 0; t < 6; ++t)
            pool.emplace_back([&] {
                if (get(broken, {1, 8, 0}) == nullptr) ++answered;
            });
        for (auto& th : pool) th.join();
        EXPECT_EQ(answered.load(), 6);
        EXPECT_EQ(cache()->num_links, 0);
        EXPECT_EQ(cache()->head, nullptr);
    }
    rc_decrement(broken, "test");
    // A profile with neither data nor a band list cannot be linked either.
    kqicc_profile* empty = kqicc_profile_new(nullptr, env.mem(), nullptr, 0);
    EXPECT_EQ(get(empty, {1, 8, 0}), nullptr);
    EXPECT_EQ(cache()->num_links, 0);
    rc_decrement(empty, "test");
}

TEST_F(link_fixture, KeysCombineTheHashesAndTheParameters) {
    kqiccmanage_link_hash h;
    const kqicc_rendering_param p{3, 4, 1};
    kqicc_compute_linkhash(0x1111, 0x2222, &p, &h);
    EXPECT_EQ(h.rend_hash, 3u * 256 + 4u * 65536 + 1);
    EXPECT_EQ(h.link_key, 0x1111u ^ 0x2222u ^ h.rend_hash);
    EXPECT_EQ(kqicc_findcachelink(&h, cache(), 0), nullptr);
}

}  // namespace
}  // namespace corvane
