/*
 * Checks, on the allocators of a test environment, that ids come in consecutive blocks, that
 * object tagging keeps a tag already in use, and that a copied uid gets its own array and compares
 * by value.
 */
#include "base/core/unique_id.h"

#include <gtest/gtest.h>

#include "base/core/lib_ctx.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;
using UniqueId = env_fixture;

TEST_F(UniqueId, IdsAreConsecutiveFromTheContext)
{
    // Asking for 3 returns the first id of the block, so the next request starts at first + 3.
    std::uint64_t first = kq_next_ids(env.mem(), 3);
    EXPECT_GE(first, 5u);
    EXPECT_EQ(kq_next_ids(env.mem(), 1), first + 3);
    // The heap and the chunk allocator over it share one counter.
    EXPECT_EQ(kq_next_ids(env.heap(), 1), first + 4);
}

TEST_F(UniqueId, ObjectTagging)
{
    EXPECT_EQ(kq_current_object_tag(env.mem()), 0);
    kq_enable_object_tagging(env.mem());
    EXPECT_EQ(kq_current_object_tag(env.mem()), 1);
    env.ctx()->kq_object_tag = 7;
    kq_enable_object_tagging(env.mem()); // already on: unchanged
    EXPECT_EQ(kq_current_object_tag(env.mem()), 7);
}

TEST_F(UniqueId, CopyAndCompare)
{
    std::int64_t values[] = {10, 20, 30};
    kq_uid a{-3, values};
    kq_uid b = a;
    ASSERT_EQ(uid_copy(&b, env.mem(), "test uid"), 0);
    EXPECT_NE(b.xvalues, values);
    values[0] = 10; // the copy is independent of the original array
    EXPECT_EQ(uid_equal(&a, &b), 1);
    b.xvalues[2] = 31;
    EXPECT_EQ(uid_equal(&a, &b), 0);
    // The copy owns its array, so the test must free it.
    kq_free_object(env.mem(), b.xvalues, "test uid");

    kq_uid p{42, nullptr}, q{42, nullptr}, r{43, nullptr};
    EXPECT_EQ(uid_copy(&p, env.mem(), "test uid"), 0);
    EXPECT_EQ(p.xvalues, nullptr);
    EXPECT_EQ(uid_equal(&p, &q), 1);
    EXPECT_EQ(uid_equal(&p, &r), 0);
    // Same array pointer, but two components against three, so the ids differ.
    kq_uid shorter{-2, values};
    EXPECT_EQ(uid_equal(&a, &shorter), 0);
}

} // namespace
} // namespace corvane
