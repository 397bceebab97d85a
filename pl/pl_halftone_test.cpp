// Installing an interpreter's threshold halftone.
#include "pl/pl_halftone.h"

#include <gtest/gtest.h>

#include "base/clip/clip_ops.h"
#include "base/color/halftone.h"
#include "base/core/errors.h"
#include "base/color/color_encode.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Checks pl_set_pcl_halftone on both sides of its 30-level limit, using memory devices whose
// pixels can be read back. The fixture puts a device into a fresh graphics state, and each test
// then makes the call and inspects that state. The second test also fills the page with one gray
// and compares every pixel with a prediction from the threshold table. This identity transfer
// keeps the gray unchanged, and its address shows which procedure was installed.
float same(double v, const kx_transfer_map*) { return static_cast<float>(v); }

class pl_halftone : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    // The null device takes the memory device's place before the state is freed. Only then is the
    // fixture's own reference dropped, and the environment that supplied the memory goes last.
    void TearDown() override {
        if (pgs) {
            EXPECT_EQ(kq_nulldevice(pgs), 0);
            kq_state_free_chain(pgs);
        }
        if (mdev) kx_device_retain(mdev, false);
        env_fixture::TearDown();
    }
    // A memory device of the prototype, 16 x 8, its largest value changed.
    void use(const kx_device_memory* proto, std::uint32_t largest) {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&mdev, proto, env.mem(), -1, nullptr), 0);
        mdev->width = 16;
        mdev->height = 8;
        mdev->bitmap_allocator = env.mem();
        // Zero keeps the prototype's own colour layout.
        if (largest) {
            // Gray levels 0 ... largest, encoded in the low bits of a byte.
            mdev->color_info.num_components = mdev->color_info.max_components = 1;
            mdev->color_info.gray_index = 0;
            mdev->color_info.polarity = kx_cinfo_polarity_additive;
            mdev->color_info.max_gray = mdev->color_info.max_color = largest;
            // Levels are counted from 0, so a largest value of 30 gives 31 dither levels.
            mdev->color_info.dither_grays = mdev->color_info.dither_colors = largest + 1;
            set_linear_color_bits_mask_shift(mdev);
            mdev->procs.encode_color = kx_default_encode_color;
        }
        ASSERT_EQ(kq_setdevice(pgs, mdev), 0);
    }
    kq_state* pgs = nullptr;
    kx_device_memory* mdev = nullptr;
};

const std::uint8_t k_thresholds[16] = {1, 129, 33, 161, 193, 65, 225, 97, 49, 177, 17, 145, 241, 113, 209, 81};

TEST_F(pl_halftone, DevicesOfManyLevelsAreLeftAlone) {
    // The pointers are saved before the call, so equality afterwards shows that nothing was
    // replaced.
    use(&mem_true24_device, 0);
    const kq_halftone* ht = pgs->halftone;
    const int type = ht->type;
    const kx_transfer_map* map = pgs->transfer.gray.map;
    const kx_device_halftone* dht = pgs->device_halftone;
    EXPECT_EQ(pl_set_pcl_halftone(pgs, same, 4, 4, k_thresholds, 16, 1, 2), 0);
    EXPECT_EQ(pgs->halftone, ht);
    EXPECT_EQ(pgs->halftone->type, type);
    EXPECT_EQ(pgs->transfer.gray.map, map);
    EXPECT_EQ(pgs->transfer.gray.map->proc, map->proc);
    EXPECT_EQ(pgs->device_halftone, dht);
    EXPECT_EQ(pgs->screen_phase[0].x, 0);
}

TEST_F(pl_halftone, ThirtyLevelsInstallThresholdsTransferAndPhase) {
    // 30 is the highest value still halftoned, since only values above it are left alone.
    use(&mem_mapped8_device, 30);
    ASSERT_EQ(pl_set_pcl_halftone(pgs, same, 4, 4, k_thresholds, 16, 1, 2), 0);
    EXPECT_EQ(pgs->halftone->type, kq_ht_type_threshold);
    EXPECT_EQ(pgs->transfer.gray.map->proc, same);
    EXPECT_EQ(pgs->screen_phase[0].x, 1);
    EXPECT_EQ(pgs->screen_phase[1].y, 2);
    // A short threshold string is refused.
    EXPECT_EQ(pl_set_pcl_halftone(pgs, same, 4, 4, k_thresholds, 15, 0, 0), kq_error_rangecheck);
    // Gray 0.45 is 14742: q = floor(7681 * 14742 / 32761) = 3456, level 13
    // of 30 with 128 of 256 pixels at level 14.
    const kq_matrix m{1, 0, 0, 1, 0, 0};
    // With the identity matrix, path coordinates are device pixels. The refused call above asked
    // for phase (0, 0), yet the fill below expects (1, 2), so a refusal must leave the earlier
    // setup in force.
    ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
    // Fixed coordinates have 256 units to a pixel.
    kq_fixed_rect box{{0, 0}, {16 * 256, 8 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    ASSERT_EQ(kq_setgray(pgs, 0.45), 0);
    ASSERT_EQ(kq_moveto(pgs, 0, 0), 0);
    ASSERT_EQ(kq_lineto(pgs, 16, 0), 0);
    ASSERT_EQ(kq_lineto(pgs, 16, 8), 0);
    ASSERT_EQ(kq_lineto(pgs, 0, 8), 0);
    ASSERT_EQ(kq_fill(pgs), 0);
    // Rounds 13 * 65535 / 30 = 28398.5 up to 28399, the 16-bit value of level 13.
    kx_color_value v13[KX_DEVICE_COLOR_MAX_COMPONENTS] = {static_cast<kx_color_value>((13 * 131070 + 30) / 60)};
    kx_color_value v14[KX_DEVICE_COLOR_MAX_COMPONENTS] = {static_cast<kx_color_value>((14 * 131070 + 30) / 60)};
    const kx_color_index c13 = mdev->procs.encode_color(mdev, v13), c14 = mdev->procs.encode_color(mdev, v14);
    // Equal codes would make the pixel check below meaningless.
    ASSERT_NE(c13, c14);
    // The phase moves the tile: pixel (x, y) shows cell pixel (x + 3, y + 2).
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // Adding 3 and 2 equals subtracting the phase (1, 2) modulo 4. Pixel (0, 0) reads
            // entry 11, which is 145, and stays at level 13; pixel (1, 2) reads entry 0, which is
            // 1, and rises to 14.
            const bool up = k_thresholds[((y + 2) % 4) * 4 + (x + 3) % 4] <= 128;
            ASSERT_EQ(mdev->line_ptrs[y][x], up ? c14 : c13) << x << "," << y;
        }
}

}  // namespace
}  // namespace corvane
