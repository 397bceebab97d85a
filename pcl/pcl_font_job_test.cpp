// Font selection in a whole interpreter: the resident fonts loaded from the
// read-only file system, the PJL factory defaults, and the font and
// symbol-set commands through the parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/device/mem_device.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_symset.h"
#include "pcl/testing/pcl_instance_fixture.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {
namespace {

// Runs PCL command streams through a whole interpreter and checks which resident font comes out.
// The `run` helper pushes a string through `pl_process`; font commands in it only edit a request,
// so a test calls `pcl_recompute_font` afterwards and compares `pcs->font` with the table row
// returned by `resident`. State carries over between `run` calls within one test, so the order of
// the commands matters.
class pcl_font_job_test : public pcl_instance_fixture {
protected:
    // As the fixture's run, and every byte is read.
    int run(const std::string& s)
    {
        pl_read_window_t w;
        // The appended command is a relative vertical move of zero units, so the stream ends in a
        // complete command and the position stays the same.
        const std::string all = s + "\033*p+0Y";
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(all.data()),
                           static_cast<std::uint32_t>(all.size()));
        const int code = pl_process(inst, &w);
        EXPECT_EQ(pl_read_window_avail(&w), 0u) << "left unread";
        return code;
    }
    // The resident font of a table row (keyed {0, 0, row}).
    pl_font_t* resident(int row)
    {
        const std::uint8_t key[3] = {0, 0, static_cast<std::uint8_t>(row)};
        void* v = nullptr;
        if (!pl_dict_lookup(&pcs->built_in_fonts, key, 3, &v, false, nullptr))
            return nullptr;
        return static_cast<pl_font_t*>(v);
    }
};

TEST_F(pcl_font_job_test, factory_default_font_is_courier_10_pitch_12_point)
{
    ASSERT_NE(resident(0), nullptr) << "resident fonts loaded";
    EXPECT_EQ(pl_dict_length(&pcs->built_in_fonts, false), 90);
    EXPECT_EQ(pcs->font_dir->grid_fit_mode, 0) << "300 dpi: no grid fitting";
    const pcl_font_selection_t& p = pcs->font_selection[0];
    // A set id is number * 32 + letter - 64, so 10U is 320 + 85 - 64 = 341.
    EXPECT_EQ(p.params.symbol_set, 10u * 32 + 'U' - 64) << "PJL symset PC8";
    EXPECT_EQ(p.params.pitch.cp, 720);
    EXPECT_EQ(p.params.height_4ths, 48u);
    EXPECT_EQ(p.params.typeface_family, 4099u);
    EXPECT_EQ(pcs->default_symbol_set_value, p.params.symbol_set);

    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->font, resident(0));
    EXPECT_EQ(pcs->map, pcl_find_symbol_map(pcs, p.params.symbol_set, true, false));
    EXPECT_NE(pcs->font->header, nullptr) << "its data reloaded from the file";
    double scale[2] = {0, 0};
    pcl_font_scale(pcs, scale);
    // 12 points are 1200 centipoints; y is negative because the glyphs point up while page y grows
    // downward.
    EXPECT_DOUBLE_EQ(scale[0], 1200);
    EXPECT_DOUBLE_EQ(scale[1], -1200);
    pcs->hmi_cp = -1;
    EXPECT_EQ(pcl_updated_hmi(pcs), 720);
}

TEST_F(pcl_font_job_test, univers_medium_by_attributes)
{
    // Lower-case letters chain commands that share the `ESC(s` prefix, and the upper-case T ends
    // the chain.
    ASSERT_EQ(run("\033(8U\033(s1p12v0s0b4148T"), 0);
    EXPECT_EQ(pcs->font, nullptr) << "lazy: nothing chosen yet";
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_NE(resident(11), nullptr);
    EXPECT_EQ(pcs->font, resident(11));
    double scale[2] = {0, 0};
    pcl_font_scale(pcs, scale);
    EXPECT_DOUBLE_EQ(scale[0], 1200);

    // Bold by weight, italic by style.
    ASSERT_EQ(run("\033(s3B"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->font, resident(12));
    // The weight goes back to 0 here, otherwise the request would ask for bold and italic
    // together.
    ASSERT_EQ(run("\033(s0b1S"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->font, resident(13));

    // The secondary request is untouched until SO makes it current.
    ASSERT_EQ(run("\016"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->font, resident(0));
    ASSERT_EQ(run("\017\033(3@"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    // The default font command stores typeface 3 while the resident Courier is 4099, so only the
    // low 11 bits agree: 4099 & 0x7FF = 3.
    EXPECT_EQ(pcs->font->params.typeface_family & 0x7FF, 3u) << "the default font request: Courier";
}

TEST_F(pcl_font_job_test, symbol_set_commands_through_the_parser)
{
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_NE(pcs->font, nullptr);
    // 3Q (113): codes 65 and 66.
    std::string data(18, '\0');
    // Two-byte fields are high byte first: header size 18, set id 113, first code 65 and last code
    // 66. Two codes need 4 more bytes, which makes the 22 in `ESC(f22W`.
    data[1] = 18;
    data[3] = 113;
    data[4] = 3;
    data[5] = 1;
    data[7] = 65;
    data[9] = 66;
    data[17] = 1;
    // The explicit length keeps the zero bytes. The two entries are swapped (65 gives 0x42), so an
    // identity mapping cannot pass the check below.
    data += std::string("\x00\x42\x00\x41", 4);
    ASSERT_EQ(run("\033*c113R\033(f22W" + data), 0);
    const pl_symbol_map_t* map = pcl_find_symbol_map(pcs, 113, true, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(pl_map_symbol(map, 65, true, false, false), 0x42u);
    ASSERT_NE(pcs->font, nullptr);
    ASSERT_EQ(run("\033*c3S"), 0);
    EXPECT_NE(pcs->font, nullptr) << "control 3 does not decache";
    ASSERT_EQ(run("\033*c2S"), 0);
    EXPECT_EQ(pcs->font, nullptr);
    EXPECT_EQ(pcl_find_symbol_map(pcs, 113, true, false), nullptr);

    // The font prints 3Q through the map once it is selected.
    ASSERT_EQ(run("\033(f22W" + data + "\033(3Q"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->map, pcl_find_symbol_map(pcs, 113, true, false));
    // A printer reset removes the temporary set.
    ASSERT_EQ(run("\033E"), 0);
    EXPECT_EQ(pcl_find_symbol_map(pcs, 113, true, false), nullptr);
}

}  // namespace
}  // namespace corvane::testing
