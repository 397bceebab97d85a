// Font control 6 inside a called macro: the current font named under the
// current font id stays named after the call restores the environment,
// also when the font is a resident one (named in the resident dictionary)
// and when the name replaces one made before the call.
#include <gtest/gtest.h>

#include <string>

#include "pcl/pcl_font.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_dict.h"

namespace corvane::testing {
namespace {

class pcl_macro_font_control_test : public pcl_text_fixture {
protected:
    // The font the resident dictionary names under font id `id`, or none.
    void* resident_named(int id)
    {
        const char k[2] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        void* v = nullptr;
        if (!pl_dict_lookup(&pcs->built_in_fonts, k, 2, &v, false, nullptr))
            return nullptr;
        return v;
    }
    // Macro 1 holding font control 6, then called.
    static std::string call_copying_macro() { return "\033&f1Y\033&f0X\033*c6F\033&f1X\033&f1Y\033&f3X"; }
};

TEST_F(pcl_macro_font_control_test, a_resident_font_named_in_a_called_macro_stays_named)
{
    // A first name made in a call.
    ASSERT_EQ(run("\033*c5D"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    void* courier = pcs->font;
    ASSERT_NE(courier, nullptr);
    ASSERT_EQ(run(call_copying_macro()), 0);
    EXPECT_EQ(resident_named(5), courier);

    // A name made outside any macro, replaced in a call by the name of
    // another resident font: the new name stands for good.
    ASSERT_EQ(run("\033*c6D\033*c6F"), 0);
    EXPECT_EQ(resident_named(6), courier);
    ASSERT_EQ(run("\033(s1p12v0s0b16602T"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    void* other = pcs->font;
    ASSERT_NE(other, courier);
    ASSERT_EQ(run(call_copying_macro()), 0);
    EXPECT_EQ(resident_named(6), other);
    EXPECT_EQ(resident_named(5), courier);
    ASSERT_EQ(run("\033(6X"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(static_cast<void*>(pcs->font), other) << "selected by its id";
}

}  // namespace
}  // namespace corvane::testing
