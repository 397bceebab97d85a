// Heap: exact accounting, limits, checked frees, resize, enable_free, status,
// structure descriptors with finalize, and reference counts.
#include "base/memory/heap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/core/lib_ctx.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::env_fixture;

// An object whose descriptor has a finalize. The `finalized` pointer must be set before the object
// is freed, because `counted_finalize` follows it without a null check and the heap does not clear
// new blocks.
struct counted_obj {
    int value;
    int* finalized;   // counts finalize calls
};

// Runs from `heap_free_object`, outside the monitor and while the block is still on the list. It
// is called once per block, not per element: for an array, `object` is element 0, so only that
// element's counter moves.
void counted_finalize(kq_memory_t*, void* object) { ++*static_cast<counted_obj*>(object)->finalized; }

const kq_struct_type_t st_counted_obj = kq_make_struct_type<counted_obj>("counted_obj", counted_finalize);

class heap_test : public env_fixture {
protected:
    // The tests compare `used` with a value read at their start, not with zero, since the
    // environment's heap may already hold blocks.
    kq_malloc_memory_t* heap() { return env.heap_record(); }
};

TEST_F(heap_test, AccountingCountsEachBlockAsSizePlus48) {
    const std::int64_t base = heap()->used;
    void* zero = kq_alloc_bytes(heap(), 0, "zero");
    ASSERT_NE(zero, nullptr);
    // A request for no bytes still gets a block of its own, so the header alone is charged.
    EXPECT_EQ(heap()->used, base + 48);
    void* ten = kq_alloc_bytes(heap(), 10, "ten");
    void* arr = kq_alloc_byte_array(heap(), 7, 3, "arr");
    std::uint8_t* str = kq_alloc_string(heap(), 5, "str");
    // The four terms are 0 + 48, 10 + 48, 7 * 3 + 48 and 5 + 48, together 228 over the base.
    EXPECT_EQ(heap()->used, base + 48 + 58 + 69 + 53);
    EXPECT_EQ(kq_object_size(heap(), arr), 21u);
    EXPECT_EQ(kq_object_type(heap(), str), &st_bytes);
    const std::int64_t peak = heap()->used;
    kq_free_object(heap(), ten, "ten");
    kq_free_object(heap(), zero, "zero");
    kq_free_string(heap(), str, 5, "str");
    kq_free_object(heap(), arr, "arr");
    EXPECT_EQ(heap()->used, base);
    // The mark stays at the peak after the frees. The equality also relies on nothing before this
    // test having pushed `max_used` above the base plus 228.
    EXPECT_EQ(heap()->max_used, peak);
}

TEST_F(heap_test, LimitEdges) {
    // With limit L, exactly L - 48 - used bytes fit and one more does not;
    // a size above L - 48 fails whatever used is.
    const std::int64_t used = heap()->used;
    heap()->limit = used + 1000;
    // Gives 1000 - 48 = 952. That block's total of 1000 leaves limit - total equal to `used`,
    // which passes; 953 bytes leave it one below `used` and are refused.
    const std::uint32_t fits = static_cast<std::uint32_t>(heap()->limit - 48 - used);
    EXPECT_EQ(kq_alloc_bytes(heap(), fits + 1, "over"), nullptr);
    EXPECT_EQ(heap()->used, used);
    void* p = kq_alloc_bytes(heap(), fits, "exact");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap()->used, heap()->limit);
    // Even an empty block needs 48 bytes for its header, and `used` has already reached the limit.
    EXPECT_EQ(kq_alloc_bytes(heap(), 0, "full"), nullptr);
    kq_free_object(heap(), p, "exact");

    heap()->limit = 100;   // below what is already used
    // With a limit of 100 the largest size that could pass is 52, so 53 fails the first comparison
    // in `heap_alloc`, the one that does not look at `used`.
    EXPECT_EQ(kq_alloc_bytes(heap(), 53, "above L-48"), nullptr);
    // Size 0 passes the first comparison and is refused by the second: 100 - 48 = 52 is less than
    // `used`.
    EXPECT_EQ(kq_alloc_bytes(heap(), 0, "used above L"), nullptr);
    // The limit is lifted so that the refusals below come from the 32-bit check and not from the
    // byte limit.
    heap()->limit = INT64_MAX;
    // A request whose block would not fit in 32 bits fails at once.
    EXPECT_EQ(kq_alloc_bytes(heap(), UINT32_MAX - 47, "huge"), nullptr);
    // The product is 2^32, formed in 64 bits. In 32 bits it would wrap to 0 and the call would
    // return an empty block.
    EXPECT_EQ(kq_alloc_byte_array(heap(), 65536, 65536, "product overflows"), nullptr);
    EXPECT_EQ(heap()->used, used);
}

TEST_F(heap_test, FreeingNoneDoesNothingAndDoubleFreeIsReportedWithoutFinalize) {
    int finalized = 0;
    auto* obj = kq_alloc_struct_object<counted_obj>(heap(), &st_counted_obj, "counted");
    ASSERT_NE(obj, nullptr);
    obj->finalized = &finalized;
    const std::int64_t used = heap()->used;
    // A null object returns before the list is consulted, so there is no "not found" message
    // either.
    kq_free_object(heap(), nullptr, "none");
    EXPECT_EQ(heap()->used, used);
    EXPECT_EQ(env.err(), "");

    kq_free_object(heap(), obj, "counted");
    EXPECT_EQ(finalized, 1);
    const std::int64_t after = heap()->used;
    EXPECT_EQ(after, used - 48 - static_cast<std::int64_t>(sizeof(counted_obj)));
    // Nothing is allocated from the heap between the two frees. A new block could be given the
    // same address, and the second free would then find it on the list and release it.
    kq_free_object(heap(), obj, "twice");
    EXPECT_EQ(finalized, 1) << "finalize must not run on an object freed twice";
    EXPECT_EQ(heap()->used, after);
    char expected[200];
    // The 365 is `heap_line_free`, a fixed number in the heap's source, so moving code there does
    // not change this text.
    std::snprintf(expected, sizeof expected, "Corvane 0.10: base/kqmalloc(365): twice: free 0x%lx not found!\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(obj)));
    EXPECT_EQ(env.take_err(), expected);
}

TEST_F(heap_test, FreeUnlinksFromAnyPositionOfTheList) {
    // Oldest, middle and newest blocks leave the list cleanly.
    void* p[5];
    for (int i = 0; i < 5; ++i) p[i] = kq_alloc_bytes(heap(), 16 + i, "block");
    // Both neighbours are present here, so `unlink_block` has to join p[3] and p[1] in both
    // directions; the later frees of those two depend on these links.
    kq_free_object(heap(), p[2], "middle");
    kq_free_object(heap(), p[0], "oldest");
    // The newest block is the list head: `allocated` must move to p[3], whose `prev` becomes null.
    // A stale `prev` would mislead a later resize, which takes a null `prev` to mean the head.
    kq_free_object(heap(), p[4], "newest");
    kq_free_object(heap(), p[1], "b1");
    kq_free_object(heap(), p[3], "b3");
    EXPECT_EQ(env.err(), "");
    // Walks the real list from the head; the data of a block starts 48 bytes after its header,
    // hence the offset in the comparison.
    for (kq_malloc_block_t* b = heap()->allocated; b; b = b->next)
        for (void* q : p) EXPECT_NE(reinterpret_cast<std::uint8_t*>(b) + 48, q);
}

TEST_F(heap_test, ManyBlocksFreedInAnyOrderAreAllFoundAndDoubleFreesStillReported) {
    // Thousands of live blocks, some moved by resizing, freed in a scrambled
    // order: every live block is found, every second free is reported, and
    // the accounting returns to where it began.
    const std::int64_t base = heap()->used;
    constexpr int count = 5000;
    std::vector<void*> blocks(count);
    for (int i = 0; i < count; ++i) {
        // Sizes run from 8 to 104 bytes. With 5000 live blocks the index, kept at most half full,
        // has doubled from 64 slots to at least 16384, so rehashing is exercised too.
        blocks[i] = kq_alloc_bytes(heap(), 8 + i % 97, "many");
        ASSERT_NE(blocks[i], nullptr);
    }
    for (int i = 0; i < count; i += 7) {
        // The count is in elements of the block's type, which is one byte here. When realloc moves
        // the block, the index must drop the old address and take the new one, or the free below
        // would not find it.
        void* grown = kq_resize_object(heap(), blocks[i], 4000 + i, "grow");
        ASSERT_NE(grown, nullptr);
        blocks[i] = grown;
    }
    std::uint32_t state = 12345;
    // A Fisher-Yates shuffle from a fixed seed, so a failing order can be repeated. The shift by 8
    // skips the low bits of the generator, which have short periods.
    for (int i = count - 1; i > 0; --i) {
        state = state * 1103515245u + 12345u;
        std::swap(blocks[i], blocks[(state >> 8) % static_cast<std::uint32_t>(i + 1)]);
    }
    for (int i = 0; i < count; ++i) {
        kq_free_object(heap(), blocks[i], "many");
        if (i % 500 == 0) {
            // The second free follows at once, before an allocation can reuse the address. Taking
            // the error text here also empties it, so the check after the loop sees only
            // unexpected reports.
            kq_free_object(heap(), blocks[i], "again");
            EXPECT_THAT(env.take_err(), HasSubstr("again: free 0x")) << i;
        }
        // Half-way, fresh blocks go in and out between the frees.
        if (i == count / 2) {
            // At i = 2500 the double free above has also just run; allocating after it keeps the
            // fresh block from taking the address while that check still needs it unused.
            void* fresh = kq_alloc_bytes(heap(), 24, "fresh");
            kq_free_object(heap(), fresh, "fresh");
        }
    }
    EXPECT_EQ(env.err(), "");
    EXPECT_EQ(heap()->used, base);
    std::uint64_t on_list = 0;
    for (kq_malloc_block_t* b = heap()->allocated; b; b = b->next) ++on_list;
    // The list and the index are updated separately, so their counts are compared; blocks of the
    // environment are in both.
    EXPECT_EQ(heap()->live_count, on_list);
}

TEST_F(heap_test, ResizeKeepsContentsDescriptorAndAccounting) {
    const std::int64_t base = heap()->used;
    auto* arr = static_cast<counted_obj*>(kq_alloc_struct_array(heap(), 2, &st_counted_obj, "arr"));
    ASSERT_NE(arr, nullptr);
    arr[0].value = 11;
    arr[1].value = 22;
    // An unchanged size returns the same pointer before taking the lock or calling realloc.
    EXPECT_EQ(kq_resize_object(heap(), arr, 2, "same"), arr);
    auto* grown = static_cast<counted_obj*>(kq_resize_object(heap(), arr, 50, "grow"));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0].value, 11);
    EXPECT_EQ(grown[1].value, 22);
    EXPECT_EQ(kq_object_type(heap(), grown), &st_counted_obj);
    EXPECT_EQ(kq_object_size(heap(), grown), 50 * sizeof(counted_obj));
    EXPECT_EQ(heap()->used, base + 48 + static_cast<std::int64_t>(50 * sizeof(counted_obj)));
    EXPECT_EQ(heap()->max_used, heap()->used);

    // Growth beyond the limit fails and leaves the object valid.
    heap()->limit = heap()->used + 10;
    // Ten more elements need far more than the 10 bytes left. The refusal comes before realloc, so
    // `grown` is still the valid pointer.
    EXPECT_EQ(kq_resize_object(heap(), grown, 60, "too big"), nullptr);
    EXPECT_EQ(grown[1].value, 22);
    heap()->limit = INT64_MAX;
    // Shrinking is not held to the limit, but realloc may still move the block, so only the
    // returned pointer may be used from here on.
    auto* shrunk = static_cast<counted_obj*>(kq_resize_object(heap(), grown, 1, "shrink"));
    EXPECT_EQ(shrunk[0].value, 11);
    EXPECT_EQ(heap()->used, base + 48 + static_cast<std::int64_t>(sizeof(counted_obj)));
    int finalized = 0;
    // Set only now, and only in element 0, because finalize sees just the start of the block.
    shrunk[0].finalized = &finalized;
    kq_free_object(heap(), shrunk, "arr");
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(heap()->used, base);
}

TEST_F(heap_test, ResizeStringOfANonStringIsReportedAndDone) {
    int finalized = 0;
    auto* obj = kq_alloc_struct_object<counted_obj>(heap(), &st_counted_obj, "obj");
    obj->finalized = &finalized;
    auto* data = reinterpret_cast<std::uint8_t*>(obj);
    // The mismatch is reported but the resize goes ahead, with the new count taken as bytes. The
    // block keeps its struct descriptor, so the last free in this test still runs finalize through
    // the preserved pointer.
    auto* moved = kq_resize_string(heap(), data, sizeof(counted_obj), 2 * sizeof(counted_obj), "rs");
    ASSERT_NE(moved, nullptr);
    char expected[200];
    std::snprintf(expected, sizeof expected, "Corvane 0.10: base/kqmalloc(380): rs: resizing non-string 0x%lx!\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)));
    EXPECT_EQ(env.take_err(), expected);
    std::uint8_t* s = kq_alloc_string(heap(), 4, "s");
    std::memcpy(s, "abcd", 4);
    s = kq_resize_string(heap(), s, 4, 8, "s");
    EXPECT_EQ(std::memcmp(s, "abcd", 4), 0);
    EXPECT_EQ(env.err(), "");
    kq_free_string(heap(), s, 8, "s");
    kq_free_object(heap(), moved, "obj");
}

TEST_F(heap_test, EnableFreeZeroIgnoresFrees) {
    void* p = kq_alloc_bytes(heap(), 100, "p");
    const std::int64_t used = heap()->used;
    // Replaces the heap's two free procedures with ones that ignore the call; allocation is
    // unaffected. They must be put back before `p` can really be released.
    kq_enable_free(heap(), 0);
    kq_free_object(heap(), p, "ignored");
    kq_free_string(heap(), static_cast<std::uint8_t*>(p), 100, "ignored");
    EXPECT_EQ(heap()->used, used);
    kq_enable_free(heap(), 1);
    kq_free_object(heap(), p, "p");
    EXPECT_EQ(heap()->used, used - 148);
}

TEST_F(heap_test, StatusIsThreadSafeAndBoundedByLimit) {
    kq_memory_status_t st{};
    kq_memory_status(heap(), &st);
    EXPECT_EQ(st.used, heap()->used);
    EXPECT_EQ(st.is_thread_safe, 1);
    EXPECT_GT(st.allocated, st.used);
    // The status probe takes at most 20 blocks of 64000 bytes, which is 1280000.
    EXPECT_LE(st.allocated, st.used + 1280000);
    heap()->limit = heap()->used + 5000;
    kq_memory_status(heap(), &st);
    // One probe block already exceeds the 5000 bytes of room, so the surplus is cut to 5000 and
    // the sum lands exactly on the limit.
    EXPECT_EQ(st.allocated, heap()->limit);
    heap()->limit = INT64_MAX;
}

TEST(heap_lifecycle, InitReleaseAndStable) {
    // `mem_err_print` is global and creating a full heap changes it, so the old value is kept and
    // put back at the end for other tests.
    kq_memory_t* previous = mem_err_print;
    kq_malloc_memory_t* bare = kq_malloc_memory_init();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->stable_memory, nullptr);
    EXPECT_EQ(bare->lib_ctx, nullptr);
    EXPECT_NE(bare->monitor, nullptr);
    EXPECT_EQ(bare->non_gc_memory, bare);
    // The stable procedure returns the heap itself, even though the `stable_memory` field of a
    // bare heap is null.
    EXPECT_EQ(kq_memory_stable(bare), bare);
    kq_malloc_release(bare);

    kq_malloc_memory_t* heap = kq_malloc_init();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->stable_memory, heap);
    ASSERT_NE(heap->lib_ctx, nullptr);
    EXPECT_EQ(mem_err_print, heap);
    // Blocks still held at release go back with it (ASan checks the rest).
    kq_alloc_bytes(heap, 1000, "left over");
    // Releases the left-over block and the library context along with the record, so neither
    // `heap` nor its context may be touched afterwards.
    kq_malloc_release(heap);
    EXPECT_EQ(mem_err_print, nullptr) << "the released heap must not stay the error memory";
    mem_err_print = previous;
}

// ---- Reference counts ------------------------------------------------------

struct shared_obj {
    rc_header rc;
    int value;
};
const kq_struct_type_t st_shared_obj = kq_make_struct_type<shared_obj>("shared_obj");

// A global because the free procedure's signature has no room for a counter; the test resets it
// before use.
int custom_frees = 0;
void count_and_free(kq_memory_t* memory, void* object, const char* cname) {
    ++custom_frees;
    // Still has to release the object, since the count reaching zero calls this procedure in place
    // of the default one.
    rc_free_struct_only(memory, object, cname);
}

TEST_F(heap_test, ReferenceCountsFreeOnceAtTheLastReference) {
    kq_memory_t* mem = env.mem();
    auto* obj = kq_alloc_struct_object<shared_obj>(mem, &st_shared_obj, "shared");
    ASSERT_NE(obj, nullptr);
    custom_frees = 0;
    rc_init_free(obj, mem, 1, count_and_free);
    rc_increment(obj);
    rc_increment(obj);
    EXPECT_EQ(obj->rc.ref_count, 3);
    rc_decrement(obj, "drop");
    rc_decrement(obj, "drop");
    EXPECT_EQ(custom_frees, 0);
    // The count went 1, 3, then 1 after two drops; this one takes it to 0 and frees.
    rc_decrement(obj, "last");
    EXPECT_EQ(custom_frees, 1);
    shared_obj* none = nullptr;
    rc_increment(none);
    rc_decrement(none, "none");
    EXPECT_EQ(custom_frees, 1);
}

TEST_F(heap_test, CopyBeforeWriteGivesThePrivateCopyCountOne) {
    kq_memory_t* mem = env.mem();
    auto* shared = kq_alloc_struct_object<shared_obj>(mem, &st_shared_obj, "shared");
    rc_init(shared, mem, 1);
    shared->value = 7;
    shared_obj* mine = shared;
    EXPECT_EQ(rc_unshare_struct(mine, &st_shared_obj, mem, "unshare"), 0);
    EXPECT_EQ(mine, shared) << "an unshared object is written in place";
    rc_increment(shared);   // now shared by two holders
    // With a count of 2 the call makes a copy, moves `mine` to it and gives up one reference on
    // the original, leaving each object with a count of 1.
    EXPECT_EQ(rc_unshare_struct(mine, &st_shared_obj, mem, "unshare"), 0);
    ASSERT_NE(mine, shared);
    EXPECT_EQ(mine->value, 7);
    EXPECT_EQ(mine->rc.ref_count, 1);
    EXPECT_EQ(shared->rc.ref_count, 1);
    shared_obj* other = nullptr;
    rc_assign(other, shared, "assign");
    EXPECT_EQ(shared->rc.ref_count, 2);
    // The three drops balance the counts: `shared` goes from 2 to 0 and `mine` from 1 to 0.
    rc_decrement(other, "drop");
    rc_decrement(shared, "drop");
    rc_decrement(mine, "drop");
}

// ---- Descriptors and helpers -------------------------------------------------

TEST(descriptors, CommonDescriptorsAndGenericEnumeration) {
    EXPECT_EQ(kq_struct_type_size(&st_bytes), 1u);
    EXPECT_STREQ(kq_struct_type_name(&st_bytes), "bytes");
    EXPECT_STREQ(kq_struct_type_name(&st_free), "(free)");
    EXPECT_STREQ(kq_struct_type_name(&st_gc_root_t), "kq_gc_root_t");
    EXPECT_STREQ(kq_struct_type_name(&st_const_string), "kq_const_string");
    EXPECT_STREQ(kq_struct_type_name(&st_const_string_element), "kq_const_string[]");

    int target = 0;
    void* p = &target;
    kq_gc_root_t root{nullptr, &ptr_struct_procs, &p, false};
    enum_ptr_t out{};
    EXPECT_EQ(st_gc_root_t.enum_ptrs(nullptr, &root, sizeof root, 0, &out, &st_gc_root_t, nullptr), &ptr_struct_procs);
    // The root yields the address of the pointer variable, not the object it points to; index 1
    // then ends the enumeration.
    EXPECT_EQ(out.ptr, &p);
    EXPECT_EQ(st_gc_root_t.enum_ptrs(nullptr, &root, sizeof root, 1, &out, &st_gc_root_t, nullptr), nullptr);

    const std::uint8_t text[] = "abc";
    kq_const_string strings[2] = {{text, 3}, {text + 1, 2}};
    const auto* e = &st_const_string_element;
    EXPECT_EQ(e->enum_ptrs(nullptr, strings, sizeof strings, 1, &out, e, nullptr), &ptr_const_string_procs);
    EXPECT_EQ(out.ptr, text + 1);
    EXPECT_EQ(out.size, 2u);
    EXPECT_EQ(e->enum_ptrs(nullptr, strings, sizeof strings, 2, &out, e, nullptr), nullptr);
    // Fifteen bytes hold no whole element, so even index 0 is past the end.
    EXPECT_EQ(e->enum_ptrs(nullptr, strings, 15, 0, &out, e, nullptr), nullptr);

    kq_bytestring owned{nullptr, 0, &target};
    // A bytestring with an owner is enumerated through that owner; without one, its data is
    // enumerated as a string with its size.
    EXPECT_EQ(enum_bytestring(&owned, &out), &ptr_struct_procs);
    kq_bytestring loose{const_cast<std::uint8_t*>(text), 3, nullptr};
    EXPECT_EQ(enum_bytestring(&loose, &out), &ptr_string_procs);
    EXPECT_EQ(out.size, 3u);
}

TEST_F(heap_test, TableHelpers) {
    kq_memory_t* mem = env.mem();
    auto* arr = static_cast<counted_obj*>(kq_resize_struct_array(mem, nullptr, 3, &st_counted_obj, "new"));
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(kq_object_size(mem, arr), 3 * sizeof(counted_obj));
    int finalized = 0;
    for (int i = 0; i < 3; ++i) arr[i].finalized = &finalized;
    // Elements 1 and 2 are dropped without finalize, as a resize only reallocates the block.
    arr = static_cast<counted_obj*>(kq_resize_struct_array(mem, arr, 1, &st_counted_obj, "shrink"));
    EXPECT_EQ(finalized, 0) << "a moved object is not finalized";
    kq_free_const_object(mem, arr, "arr");
    EXPECT_EQ(finalized, 1);

    std::uint8_t* owner = kq_alloc_string(mem, 10, "owner");
    // The data starts inside the owner's block, so the free must go to `owner`: 48 bytes before
    // `owner + 2` there is no block header, and the heap would report it as not found.
    kq_bytestring inside{owner + 2, 4, owner};
    kq_free_bytestring(mem, &inside, "inside");
    std::uint8_t* loose = kq_alloc_string(mem, 6, "loose");
    kq_const_bytestring c{loose, 6, nullptr};
    kq_free_const_bytestring(mem, &c, "loose");

    std::uint8_t buf[100];
    kq_alloc_memset(buf, 0xab, sizeof buf);
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0xab);
    kq_gc_root_t root{};
    void* pp = nullptr;
    // The heap's root procedures do nothing; registering reports success and keeps no reference to
    // `root` or `pp`.
    EXPECT_EQ(kq_register_struct_root(mem, &root, &pp, "root"), 0);
    kq_unregister_root(mem, &root, "root");
}

}  // namespace
}  // namespace corvane
