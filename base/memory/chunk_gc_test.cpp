// Tests of the collectable chunk allocator over the test heap.
#include "base/memory/chunk_gc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr std::uint32_t chunk_size = 20000;   // large objects from 5001 bytes

class RefMemory : public corvane::testing::env_fixture {
protected:
    void SetUp() override {
        rm = ialloc_alloc_state(env.mem(), chunk_size);
        ASSERT_NE(rm, nullptr);
    }
    void TearDown() override {
        if (rm) kq_free_all(rm, FREE_ALL_EVERYTHING, "test");
        env_fixture::TearDown();
    }
    std::uint8_t* bytes(std::uint32_t n) {
        return static_cast<std::uint8_t*>(kq_alloc_bytes(rm, n, "test"));
    }
    void release(void* p) { kq_free_object(rm, p, "test"); }
    kq_memory_status_t status() {
        kq_memory_status_t st;
        kq_memory_status(rm, &st);
        return st;
    }
    int chunk_count() {
        int n = 0;
        for (kq_chunk_t* c = rm->cfirst; c; c = c->cnext) ++n;
        return n;
    }
    kq_ref_memory* rm = nullptr;
};

TEST_F(RefMemory, CreationAndAccounting) {
    EXPECT_EQ(rm->large_size, 5001u);
    EXPECT_EQ(rm->gc_status.vm_threshold, 60000);
    EXPECT_EQ(rm->gc_status.max_vm, 2147483647);
    EXPECT_EQ(rm->gc_status.enabled, 0);
    EXPECT_EQ(rm->non_gc_memory, env.mem());
    EXPECT_EQ(kq_memory_stable(rm), rm);
    const kq_memory_status_t start = status();
    EXPECT_EQ(start.allocated, 1536 + 184);
    EXPECT_EQ(start.used, start.allocated);
    EXPECT_EQ(start.is_thread_safe, 0);
    // The first object brings a chunk; only the object's bytes are used.
    std::uint8_t* p = bytes(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(kq_object_size(rm, p), 100u);
    EXPECT_EQ(kq_object_type(rm, p), &st_bytes);
    EXPECT_EQ(status().allocated, start.allocated + chunk_size + 184);
    EXPECT_EQ(status().used, start.used + 184 + 120);   // (100 + 23) & ~7
    release(p);
    EXPECT_EQ(status().used, start.used + 184);
}

TEST_F(RefMemory, FreeListsBySizeClass) {
    const struct {
        std::uint32_t freed, asked;
        bool reused;
    } cases[] = {
        {793, 800, true},    // the same 8-byte class
        {800, 800, true},
        {792, 800, false},   // one class below
        {801, 800, false},   // a large block is not taken for a small request
        {801, 801, true},    // exact fit on the large list
        {2000, 801, true},   // best fit, the rest split off
    };
    for (const auto& c : cases) {
        std::uint8_t* freed = bytes(c.freed);
        std::uint8_t* guard = bytes(8);   // keeps `freed` off the bottom edge
        release(freed);
        std::uint8_t* got = bytes(c.asked);
        EXPECT_EQ(got == freed, c.reused) << c.freed << " then " << c.asked;
        release(got);
        release(guard);
        kq_consolidate_free(rm);
    }
    // The rest of a split block serves the next request of its size.
    std::uint8_t* big = bytes(2000);
    std::uint8_t* guard = bytes(8);
    release(big);
    EXPECT_EQ(bytes(900), big);
    release(guard);
    const std::uint32_t rest = 2016 - 920 - 16;   // occupancies minus the new header
    EXPECT_EQ(bytes(rest), big + 920);
}

TEST_F(RefMemory, TheLastObjectGivesItsSpaceBack) {
    std::uint8_t* a = bytes(100);
    std::uint8_t* b = bytes(100);
    EXPECT_EQ(b, a + 120);
    release(b);
    for (auto* l : rm->freelists) EXPECT_EQ(l, nullptr);
    EXPECT_EQ(bytes(100), b);   // from the bottom again
    // Freeing a middle object fills a free list instead.
    release(a);
    EXPECT_NE(rm->freelists[13], nullptr);
    EXPECT_EQ(bytes(97), a);
}

TEST_F(RefMemory, LargeObjectsAndStringsGetTheirOwnChunks) {
    const int chunks = chunk_count();
    std::uint8_t* big = bytes(5001);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(chunk_count(), chunks + 1);
    std::uint8_t* pinned = static_cast<std::uint8_t*>(kq_alloc_bytes_immovable(rm, 10, "test"));
    EXPECT_EQ(chunk_count(), chunks + 2);
    release(big);
    release(pinned);
    EXPECT_EQ(chunk_count(), chunks);
    std::uint8_t* s = kq_alloc_string(rm, 6000, "test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(chunk_count(), chunks + 1);
    kq_free_string(rm, s, 6000, "test");
    EXPECT_EQ(chunk_count(), chunks);
    EXPECT_EQ(status().allocated, 1536 + 184);
}

TEST_F(RefMemory, StringsGrowDownFromTheTop) {
    std::uint8_t* s1 = kq_alloc_string(rm, 10, "test");
    std::uint8_t* s2 = kq_alloc_string(rm, 20, "test");
    EXPECT_EQ(s2, s1 - 20);
    std::memcpy(s2, "abcdefghijklmnopqrst", 20);
    // The top string grows and shrinks in place, keeping its bytes.
    std::uint8_t* r = kq_resize_string(rm, s2, 20, 30, "test");
    EXPECT_EQ(r, s1 - 30);
    EXPECT_EQ(std::memcmp(r, "abcdefghijklmnopqrst", 20), 0);
    r = kq_resize_string(rm, r, 30, 5, "test");
    EXPECT_EQ(r, s1 - 5);
    EXPECT_EQ(std::memcmp(r, "abcde", 5), 0);
    const std::int64_t used = status().used;
    // Another string shrinks without moving; the bytes are lost until reset.
    EXPECT_EQ(kq_resize_string(rm, s1, 10, 4, "test"), s1);
    EXPECT_EQ(status().used, used - 6);
    kq_free_string(rm, r, 5, "test");
    EXPECT_EQ(kq_alloc_string(rm, 5, "test"), r);   // the top was given back
}

int g_finalized = 0;
struct counted {
    int v;
};
const kq_struct_type_t st_counted =
    kq_make_struct_type<counted>("counted", [](kq_memory_t*, void*) { ++g_finalized; });

TEST_F(RefMemory, FinalizeEnableFreeAndResize) {
    g_finalized = 0;
    auto* c = kq_alloc_struct_object<counted>(rm, &st_counted, "test");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kq_object_type(rm, c), &st_counted);
    kq_enable_free(rm, 0);
    release(c);
    EXPECT_EQ(g_finalized, 0);
    kq_enable_free(rm, 1);
    release(c);
    EXPECT_EQ(g_finalized, 1);

    // An array at the bottom edge grows in place; elsewhere it moves once.
    auto* arr = static_cast<std::uint8_t*>(kq_alloc_byte_array(rm, 10, 4, "test"));
    std::memcpy(arr, "0123456789", 10);
    EXPECT_EQ(kq_resize_object(rm, arr, 60, "test"), arr);
    EXPECT_EQ(kq_object_size(rm, arr), 60u);
    std::uint8_t* after = bytes(8);
    auto* moved = static_cast<std::uint8_t*>(kq_resize_object(rm, arr, 100, "test"));
    EXPECT_NE(moved, arr);
    EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
    EXPECT_EQ(kq_alloc_byte_array(rm, 0x10000, 0x10000, "test"), nullptr);   // overflow
    release(moved);
    release(after);
}

// Freeing the newest object twice: the second free is refused (no second
// finalize, the chunk's bottom stays put) and the next two allocations get
// different addresses.
TEST_F(RefMemory, FreeingTheNewestObjectTwiceIsRefused) {
    g_finalized = 0;
    std::uint8_t* first = bytes(40);
    auto* c = kq_alloc_struct_object<counted>(rm, &st_counted, "test");
    ASSERT_NE(c, nullptr);
    release(c);
    EXPECT_EQ(g_finalized, 1);
    std::uint8_t* const bottom = rm->pcc->cbot;
    release(c);
    const std::string said = env.take_err();
    EXPECT_NE(said.find("not a live object"), std::string::npos) << said;
    EXPECT_EQ(g_finalized, 1);
    EXPECT_EQ(rm->pcc->cbot, bottom);
    std::uint8_t* x = bytes(sizeof(counted));
    std::uint8_t* y = bytes(sizeof(counted));
    EXPECT_NE(x, y);
    release(y);
    release(x);
    release(first);
}

TEST_F(RefMemory, ConsolidationReturnsTrailingFreeObjects) {
    std::uint8_t* a = bytes(100);
    std::uint8_t* b = bytes(200);
    std::uint8_t* c = bytes(300);
    std::uint8_t* d = bytes(3);
    release(b);
    release(c);
    release(d);   // the bottom edge drops below d only
    kq_chunk_t* chunk = rm->pcc;
    EXPECT_EQ(chunk->cbot, c + 304);
    kq_consolidate_free(rm);
    EXPECT_EQ(chunk->cbot, b - 16);
    for (auto* l : rm->freelists) EXPECT_EQ(l, nullptr);
    // With collection disabled an empty chunk goes back to the parent.
    release(a);
    kq_consolidate_free(rm);
    EXPECT_EQ(chunk_count(), 1);
    EXPECT_EQ(status().allocated, 1536 + 184);
}

TEST_F(RefMemory, RootsAreKeptAndFreed) {
    void* target = nullptr;
    kq_gc_root_t mine{};
    ASSERT_EQ(kq_register_root(rm, &mine, &ptr_struct_procs, &target, "test"), 0);
    ASSERT_EQ(kq_register_root(rm, nullptr, &ptr_struct_procs, &target, "test"), 0);
    ASSERT_NE(rm->roots, nullptr);
    kq_gc_root_t* made = rm->roots;
    EXPECT_TRUE(made->free_on_unregister);
    kq_unregister_root(rm, &mine, "test");
    EXPECT_EQ(rm->roots, made);
    // The made root is freed with the manager (the leak check would see it).
}

TEST_F(RefMemory, LimitSignalsAndRefusals) {
    int signal = 0;
    kq_memory_gc_status_t st;
    kq_memory_gc_status(rm, &st);
    st.psignal = &signal;
    st.signal_value = 7;
    st.enabled = 1;
    st.vm_threshold = 15000;   // a collection is due at the second chunk
    kq_memory_set_gc_status(rm, &st);
    EXPECT_EQ(rm->limit, rm->allocated + 15000);
    ASSERT_NE(bytes(4000), nullptr);   // first chunk: under the limit
    EXPECT_EQ(signal, 0);
    for (int i = 0; i < 5; ++i) ASSERT_NE(bytes(4000), nullptr);   // a second chunk
    EXPECT_EQ(signal, 7);
    EXPECT_GT(rm->gc_status.requested, 0u);

    // At the maximum no chunk is given: adjacent free objects are joined.
    std::uint8_t* x = bytes(2000);
    std::uint8_t* y = bytes(2000);
    st = rm->gc_status;
    st.max_vm = rm->allocated;
    kq_memory_set_gc_status(rm, &st);
    int filled = 0;
    while (bytes(8) && filled < 100000) ++filled;   // every chunk full
    ASSERT_LT(filled, 100000);
    release(x);
    release(y);
    EXPECT_EQ(bytes(3900), x);   // 2016 + 2016 bytes joined
    EXPECT_EQ(bytes(chunk_size), nullptr);
    // Without collection, the limit is the allocation plus a fixed allowance.
    kq_memory_set_vm_reclaim(rm, false);
    EXPECT_EQ(rm->limit, rm->gc_status.max_vm - rm->previous_allocated);
}

TEST_F(RefMemory, FreeAllKeepsTheManagerUntilAskedToo) {
    for (int i = 0; i < 30; ++i) ASSERT_NE(bytes(3000), nullptr);
    kq_alloc_string(rm, 100, "test");
    kq_free_all(rm, FREE_ALL_DATA, "test");
    EXPECT_EQ(chunk_count(), 1);
    EXPECT_EQ(status().allocated, 1536 + 184);
    ASSERT_NE(bytes(10), nullptr);   // still usable
    kq_free_all(rm, FREE_ALL_EVERYTHING, "test");
    rm = nullptr;
}

}  // namespace
}  // namespace corvane
