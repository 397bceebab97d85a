// Chunk sub-allocator: block and chunk sizes, chunks returning to the target,
// merging of free blocks, bad frees, resize and status.
#include "base/memory/chunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/memory/heap.h"
#include "base/testing/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
#define CHUNK_TEST_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHUNK_TEST_POISONING 1
#endif
#endif
#ifdef CHUNK_TEST_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::env_fixture;

class chunk_test : public env_fixture {
protected:
    kq_memory_chunk_t* cmem() { return static_cast<kq_memory_chunk_t*>(env.mem()); }
    int count(chunk_mem_node_t* list) {
        int n = 0;
        for (; list; list = list->next) ++n;
        return n;
    }
    std::uint8_t* header_of(void* p) { return static_cast<std::uint8_t*>(p) - sizeof(chunk_obj_node_t); }
};

TEST(chunk_sizes, BlockSizesFollowTheGranule) {
    struct {
        std::uint32_t request, block;
    } const cases[] = {{0, 24}, {1, 48}, {24, 48}, {25, 72}, {32736, 32760}, {32737, 32784}};
    for (const auto& c : cases) EXPECT_EQ(chunk_block_size(c.request), c.block) << c.request;
}

TEST_F(chunk_test, SharedAndSingleObjectChunks) {
    const std::int64_t heap_base = env.heap_used();
    void* a = kq_alloc_bytes(env.mem(), 1, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count(cmem()->head_mo_chunk), 1);
    EXPECT_EQ(cmem()->head_mo_chunk->size, chunk_shared_size);
    EXPECT_EQ(cmem()->used, chunk_shared_size);
    EXPECT_EQ(env.heap_used(), heap_base + chunk_shared_size + 48);

    // 32736 bytes need a 32760-byte block and stay in a shared chunk.
    void* big_shared = kq_alloc_bytes(env.mem(), 32736, "stays shared");
    EXPECT_EQ(count(cmem()->head_so_chunk), 0);
    EXPECT_EQ(count(cmem()->head_mo_chunk), 1);
    // 32737 bytes need 32784 and get a single-object chunk of 32824 bytes.
    void* single = kq_alloc_bytes(env.mem(), 32737, "single");
    ASSERT_EQ(count(cmem()->head_so_chunk), 1);
    EXPECT_EQ(cmem()->head_so_chunk->size, 32824u);
    EXPECT_EQ(cmem()->used, chunk_shared_size + 32824u);
    EXPECT_EQ(kq_object_size(env.mem(), single), 32737u);

    kq_free_object(env.mem(), single, "single");
    EXPECT_EQ(count(cmem()->head_so_chunk), 0);
    kq_free_object(env.mem(), big_shared, "big");
    kq_free_object(env.mem(), a, "a");
    // The last object of the shared chunk took the chunk back to the heap.
    EXPECT_EQ(count(cmem()->head_mo_chunk), 0);
    EXPECT_EQ(cmem()->used, 0u);
    EXPECT_EQ(env.heap_used(), heap_base);
    EXPECT_EQ(env.err(), "");
}

TEST_F(chunk_test, AFullChunkIsSkippedAndANewOneMade) {
    // 2731 blocks of 24 bytes fill one shared chunk exactly.
    std::vector<void*> objs;
    for (int i = 0; i < 2731; ++i) objs.push_back(kq_alloc_bytes(env.mem(), 0, "tiny"));
    ASSERT_EQ(count(cmem()->head_mo_chunk), 1);
    EXPECT_EQ(cmem()->head_mo_chunk->largest_free, 0u);
    EXPECT_EQ(cmem()->head_mo_chunk->freelist, nullptr);
    objs.push_back(kq_alloc_bytes(env.mem(), 0, "tiny"));
    EXPECT_EQ(count(cmem()->head_mo_chunk), 2);
    for (void* p : objs) kq_free_object(env.mem(), p, "tiny");
    EXPECT_EQ(count(cmem()->head_mo_chunk), 0);
    EXPECT_EQ(env.err(), "");
}

// Allocation tries the newest chunk, then the older ones first fit; the older
// ones are passed over when none can have room.  Room that an older chunk
// kept when a new one was made, or got back from a free, is still found.
TEST_F(chunk_test, RoomLeftInOlderChunksIsStillFound) {
    kq_memory_t* m = env.mem();
    auto alloc = [&](std::uint32_t n) {
        void* p = kq_alloc_bytes(m, n, "obj");
        EXPECT_NE(p, nullptr);
        return p;
    };
    std::vector<void*> objs;
    // Chunk X: blocks of 32760 and 31776 leave 1008 bytes.
    objs.push_back(alloc(32736));
    void* x_second = alloc(31752);
    objs.push_back(x_second);
    ASSERT_EQ(cmem()->head_mo_chunk->largest_free, 1008u);
    // A block of 1032 does not fit: chunk Y, which then fills up.
    objs.push_back(alloc(1008));
    objs.push_back(alloc(32736));
    objs.push_back(alloc(31728));
    ASSERT_EQ(count(cmem()->head_mo_chunk), 2);
    ASSERT_EQ(cmem()->head_mo_chunk->largest_free, 0u);
    // A block of 1008 goes into X's leftover room, right after its second block.
    void* leftover = alloc(984);
    EXPECT_EQ(header_of(leftover), header_of(x_second) + 31776);
    EXPECT_EQ(count(cmem()->head_mo_chunk), 2);
    objs.push_back(leftover);

    // A block of 32760 fits nowhere: chunk Z, filled with two of them.
    objs.push_back(alloc(32736));
    objs.push_back(alloc(32736));
    ASSERT_EQ(count(cmem()->head_mo_chunk), 3);
    // Freeing X's first block gives X room again; the next block goes there.
    void* x_first = objs[0];
    kq_free_object(m, x_first, "x first");
    objs.erase(objs.begin());
    void* again = alloc(32736);
    EXPECT_EQ(again, x_first);
    EXPECT_EQ(count(cmem()->head_mo_chunk), 3);
    objs.push_back(again);
    // Now all three are full: a new chunk.
    objs.push_back(alloc(32736));
    EXPECT_EQ(count(cmem()->head_mo_chunk), 4);

    for (void* p : objs) kq_free_object(m, p, "obj");
    EXPECT_EQ(count(cmem()->head_mo_chunk), 0);
    EXPECT_EQ(cmem()->used, 0u);
    EXPECT_EQ(env.err(), "");
}

TEST_F(chunk_test, AdjacentFreesMergeAndTheJointSizeFitsInPlace) {
    void* keep = kq_alloc_bytes(env.mem(), 8, "keep");   // keeps the chunk alive
    void* a = kq_alloc_bytes(env.mem(), 100, "a");        // block 144
    void* b = kq_alloc_bytes(env.mem(), 200, "b");        // block 240
    void* after = kq_alloc_bytes(env.mem(), 8, "after");
    ASSERT_EQ(header_of(b), header_of(a) + 144);
    kq_free_object(env.mem(), a, "a");
    kq_free_object(env.mem(), b, "b");
    chunk_mem_node_t* c = cmem()->head_mo_chunk;
    ASSERT_NE(c->freelist, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(c->freelist), header_of(a));
    EXPECT_EQ(c->freelist->size, 144u + 240u);
    // 384 bytes of block: 360 bytes of data fit exactly where a and b were.
    void* joint = kq_alloc_bytes(env.mem(), 360, "joint");
    EXPECT_EQ(joint, a);
    for (void* p : {keep, after, joint}) kq_free_object(env.mem(), p, "rest");
    EXPECT_EQ(cmem()->used, 0u);
    EXPECT_EQ(env.err(), "");
}

TEST_F(chunk_test, FreeingTwiceIsReportedAndChangesNothing) {
    void* keep = kq_alloc_bytes(env.mem(), 8, "keep");
    void* p = kq_alloc_bytes(env.mem(), 40, "p");
    void* behind = kq_alloc_bytes(env.mem(), 8, "behind");   // keeps p's block from merging
    kq_free_object(env.mem(), p, "p");
    kq_memory_status_t before{};
    kq_memory_status(env.mem(), &before);
    chunk_mem_node_t* c = cmem()->head_mo_chunk;
    const std::uint32_t largest = c->largest_free;
    const std::uint64_t refused = kq_memory_chunk_refused_frees();
    kq_free_object(env.mem(), p, "p again");
    EXPECT_EQ(kq_memory_chunk_refused_frees(), refused + 1);
    char expected[200];
    std::snprintf(expected, sizeof expected, "chunk_free_obj failed, object 0x%lx not in chunk at 0x%lx, size = %d\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(header_of(p))),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(c)), static_cast<int>(c->size));
    EXPECT_EQ(env.take_err(), expected);
    kq_memory_status_t after{};
    kq_memory_status(env.mem(), &after);
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(c->largest_free, largest);

    // A freed block merged into the large tail looks like a big object: the
    // lookup notes the list it was found on, then refuses the same way.
    kq_free_object(env.mem(), behind, "behind");
    kq_free_object(env.mem(), behind, "behind again");
    const std::string err = env.take_err();
    EXPECT_THAT(err, HasSubstr("chunk_free_obj: OOPS! found it on the multiple_object list, size="));
    EXPECT_THAT(err, HasSubstr("not in chunk at"));
    EXPECT_EQ(kq_memory_chunk_refused_frees(), refused + 2);
    EXPECT_EQ(count(cmem()->head_mo_chunk), 1);
    kq_free_object(env.mem(), keep, "keep");
    EXPECT_EQ(count(cmem()->head_mo_chunk), 0);
}

// Frees find an object's neighbours on the object list from its header:
// thousands of objects freed in allocation order, in reverse and at random
// leave every other object freeable and every chunk returned; a pointer
// inside a live object (on a block boundary) is refused and changes nothing.
TEST_F(chunk_test, FreesInAnyOrderKeepTheObjectListWhole) {
    std::mt19937 rng(31);
    for (int order = 0; order < 3; ++order) {
        std::vector<void*> objs;
        for (int i = 0; i < 6000; ++i) {
            objs.push_back(kq_alloc_bytes(env.mem(), 8 + static_cast<std::uint32_t>(rng() % 90), "obj"));
            ASSERT_NE(objs.back(), nullptr);
        }
        // A pointer 48 bytes into a 90-byte object lies on a block boundary.
        void* big = kq_alloc_bytes(env.mem(), 90, "big");
        kq_free_object(env.mem(), static_cast<std::uint8_t*>(big) + 48, "inside");
        EXPECT_THAT(env.take_err(), HasSubstr("not in chunk at"));
        if (order == 1) std::reverse(objs.begin(), objs.end());
        if (order == 2) std::shuffle(objs.begin(), objs.end(), rng);
        // Every other one first, then the rest.
        for (std::size_t i = 0; i < objs.size(); i += 2) kq_free_object(env.mem(), objs[i], "obj");
        for (std::size_t i = 1; i < objs.size(); i += 2) kq_free_object(env.mem(), objs[i], "obj");
        EXPECT_EQ(env.take_err(), "");
        EXPECT_EQ(count(cmem()->head_mo_chunk), 1);   // only big's chunk is left
        kq_free_object(env.mem(), big, "big");
        EXPECT_EQ(count(cmem()->head_mo_chunk), 0);
        EXPECT_EQ(cmem()->used, 0u);
    }
}

TEST_F(chunk_test, FreeOfAPointerOutsideEveryChunkIsReported) {
    void* foreign = kq_alloc_bytes(env.heap(), 64, "foreign");
    kq_free_object(env.mem(), foreign, "foreign");
    EXPECT_THAT(env.take_err(), HasSubstr("not in any chunk"));
    // A single-object chunk freed twice is gone: reported the same way.
    void* big = kq_alloc_bytes(env.mem(), 40000, "big");
    kq_free_object(env.mem(), big, "big");
    kq_free_object(env.mem(), big, "big");
    EXPECT_THAT(env.take_err(), HasSubstr("not in any chunk"));
    kq_free_object(env.heap(), foreign, "foreign");
}

// Under AddressSanitizer the free space of a chunk and the padding after an
// object are unaddressable, and an object's own bytes addressable, so that a
// read of a freed small object is caught; headers stay readable.
TEST_F(chunk_test, FreedAndUnusedSpaceIsMarkedUnderTheSanitizer) {
#ifndef CHUNK_TEST_POISONING
    GTEST_SKIP() << "only marked in a build with AddressSanitizer";
#else
    auto marked = [](const void* p) { return __asan_address_is_poisoned(p) != 0; };
    auto* keep = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 8, "keep"));
    auto* a = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 20, "a"));   // block 48: 4 bytes of padding
    auto* b = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 100, "b"));
    auto* behind = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 8, "behind"));
    ASSERT_TRUE(keep && a && b && behind);
    EXPECT_EQ(__asan_region_is_poisoned(a, 20), nullptr);
    EXPECT_TRUE(marked(a + 20));   // padding
    EXPECT_FALSE(marked(header_of(b)));
    // The free space after the last object.
    EXPECT_TRUE(marked(behind + 8 + 2 * chunk_granule));

    kq_free_object(env.mem(), b, "b");
    EXPECT_TRUE(marked(b));
    EXPECT_TRUE(marked(b + 99));
    EXPECT_FALSE(marked(header_of(b)));
    // Merged with its neighbour, a's header becomes free space too.
    kq_free_object(env.mem(), a, "a");
    EXPECT_TRUE(marked(a));
    EXPECT_TRUE(marked(header_of(b)));
    // A repeated free of the merged block is refused without a report.
    kq_free_object(env.mem(), b, "b again");
    EXPECT_THAT(env.take_err(), HasSubstr("not in chunk at"));

    // Reused space is addressable again as far as the new object goes.
    auto* c = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 130, "c"));
    ASSERT_EQ(c, a);
    EXPECT_EQ(__asan_region_is_poisoned(c, 130), nullptr);
    EXPECT_TRUE(marked(c + 130 + 2));
    for (void* p : {static_cast<void*>(keep), static_cast<void*>(c), static_cast<void*>(behind)})
        kq_free_object(env.mem(), p, "rest");
    EXPECT_EQ(cmem()->used, 0u);
    EXPECT_EQ(env.err(), "");
#endif
}

struct fin_obj {
    int* finalized;
    int pad[3];
};
void fin(kq_memory_t*, void* p) { ++*static_cast<fin_obj*>(p)->finalized; }
const kq_struct_type_t st_fin_obj = kq_make_struct_type<fin_obj>("fin_obj", fin);

TEST_F(chunk_test, FinalizeRunsOncePerLiveFree) {
    int finalized = 0;
    auto* keep = kq_alloc_struct_object<fin_obj>(env.mem(), &st_fin_obj, "keep");
    auto* o = kq_alloc_struct_object<fin_obj>(env.mem(), &st_fin_obj, "o");
    keep->finalized = o->finalized = &finalized;
    kq_free_object(env.mem(), o, "o");
    EXPECT_EQ(finalized, 1);
    kq_free_object(env.mem(), o, "o twice");
    EXPECT_EQ(finalized, 1);
    env.clear_output();
    kq_free_object(env.mem(), keep, "keep");
    EXPECT_EQ(finalized, 2);
}

TEST_F(chunk_test, ResizeCopiesKeepsDescriptorAndSamePointerForSameCount) {
    auto* s = kq_alloc_string(env.mem(), 10, "s");
    std::memcpy(s, "0123456789", 10);
    EXPECT_EQ(kq_resize_string(env.mem(), s, 10, 10, "same"), s);
    auto* grown = kq_resize_string(env.mem(), s, 10, 5000, "grow");
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    EXPECT_EQ(kq_object_size(env.mem(), grown), 5000u);
    auto* shrunk = kq_resize_string(env.mem(), grown, 5000, 3, "shrink");
    EXPECT_EQ(std::memcmp(shrunk, "012", 3), 0);
    EXPECT_EQ(kq_object_type(env.mem(), shrunk), &st_bytes);
    kq_free_string(env.mem(), shrunk, 3, "s");
    EXPECT_EQ(cmem()->used, 0u);
}

TEST_F(chunk_test, StatusCountsFreeSpaceOfSharedChunks) {
    void* p = kq_alloc_bytes(env.mem(), 100, "p");   // block 144
    kq_memory_status_t st{};
    kq_memory_status(env.mem(), &st);
    EXPECT_EQ(st.allocated, chunk_shared_size);
    EXPECT_EQ(st.used, 40 + 144);
    EXPECT_EQ(st.is_thread_safe, 0);
    kq_free_object(env.mem(), p, "p");
    kq_memory_status(env.mem(), &st);
    EXPECT_EQ(st.allocated, 0);
    EXPECT_EQ(st.used, 0);
}

TEST_F(chunk_test, RefusedChunkGivesNoneAndWrapNeedsATarget) {
    env.heap_record()->limit = env.heap_used() + 1000;
    EXPECT_EQ(kq_alloc_bytes(env.mem(), 10, "refused"), nullptr);
    EXPECT_EQ(cmem()->used, 0u);
    env.heap_record()->limit = INT64_MAX;
    kq_memory_t* wrapped = reinterpret_cast<kq_memory_t*>(1);
    EXPECT_EQ(kq_memory_chunk_wrap(&wrapped, nullptr), -25);
    EXPECT_EQ(wrapped, nullptr);
    EXPECT_EQ(kq_memory_chunk_target(env.mem()), env.heap());
    EXPECT_EQ(kq_memory_stable(env.mem()), env.mem());
    EXPECT_EQ(env.mem()->lib_ctx, env.ctx());
}

TEST_F(chunk_test, AFailedChunkReleaseKeepsTheCount) {
    void* p = kq_alloc_bytes(env.mem(), 10, "p");
    const std::uint64_t used = cmem()->used;
    chunk_mem_node_t stray{};
    stray.size = 1000;
    stray.is_multiple_object_chunk = 1;
    EXPECT_EQ(chunk_mem_node_remove(cmem(), &stray), -1);
    char expected[120];
    std::snprintf(expected, sizeof expected, "FAIL freeing wild pointer freed address 0x%lx not found\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&stray)));
    EXPECT_EQ(env.take_err(), expected);
    EXPECT_EQ(cmem()->used, used);
    stray.is_multiple_object_chunk = 0;   // the single-object list is empty
    EXPECT_EQ(chunk_mem_node_remove(cmem(), &stray), -1);
    EXPECT_EQ(env.take_err(), "FAIL - no nodes to be removed\n");
    EXPECT_EQ(cmem()->used, used);
    kq_free_object(env.mem(), p, "p");
}

TEST_F(chunk_test, ReleaseWithObjectsLeftReturnsEveryChunk) {
    kq_memory_t* second = nullptr;
    ASSERT_EQ(kq_memory_chunk_wrap(&second, env.heap()), 0);
    kq_alloc_bytes(second, 10, "left");
    kq_alloc_bytes(second, 50000, "left big");
    kq_memory_chunk_release(second);
    // The oracle of the fixture checks that the heap holds nothing more.
}

}  // namespace
}  // namespace corvane
