// Logical-operation operators on the graphics state.
#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/state/gstate.h"
#include "base/state/state_rop.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Checks that each setter changes its own bits only: the code survives flag changes, and the flags
// survive a new code.
TEST(StateRop, SetKeepsFlagsAndRefusesInCharacterCache) {
    testing::test_env env;
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    EXPECT_EQ(kq_current_logical_op(pgs), lop_default);
    ASSERT_EQ(kq_setsourcetransparent(pgs, true), 0);
    ASSERT_EQ(kq_setrasterop(pgs, 0x166), 0);   // only the low 8 bits are the code
    EXPECT_EQ(kq_currentrasterop(pgs), 0x66);
    EXPECT_TRUE(kq_currentsourcetransparent(pgs));
    EXPECT_FALSE(kq_currenttexturetransparent(pgs));
    ASSERT_EQ(kq_settexturetransparent(pgs, true), 0);
    ASSERT_EQ(kq_setsourcetransparent(pgs, false), 0);
    // The code 0x66 plus the texture flag 0x200; the source flag set earlier is gone again.
    EXPECT_EQ(kq_current_logical_op(pgs), 0x266u);

    // 2 is the lowest value the setters refuse. The word is read back afterwards to show that a
    // refused call changes nothing.
    pgs->in_cachedevice = 2;
    EXPECT_EQ(kq_setrasterop(pgs, 0xcc), kq_error_undefined);
    EXPECT_EQ(kq_setsourcetransparent(pgs, true), kq_error_undefined);
    EXPECT_EQ(kq_settexturetransparent(pgs, false), kq_error_undefined);
    EXPECT_EQ(kq_current_logical_op(pgs), 0x266u);
    EXPECT_EQ(kq_set_logical_op(pgs, 0xf0), 0);   // the whole word, no check
    EXPECT_EQ(kq_current_logical_op(pgs), 0xf0u);
    pgs->in_cachedevice = 0;
    kq_state_free(pgs);
}

}  // namespace
}  // namespace corvane
