// Tests of image records, their band-list forms and the device image
// enumerator's set-up: matrix, thin-image centring, RasterOp rewrites,
// decode classes, clip flags, buffers and the refusals.
#include "base/image/image_enum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/clip/clip_device.h"
#include "base/clip/clip_test_support.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/rop_texture.h"
#include "base/image/image_data.h"
#include "base/image/image_test_support.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using image_testing::gray_device;
using image_testing::space;

struct ImageEnum : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }

    // Writes the record with its type's sput; the bytes written.
    std::vector<std::uint8_t> put(const kq_image1_t& im, int* code) {
        std::uint8_t buf[512];
        stream s;
        s_init(&s, mem());
        swrite_string(&s, buf, sizeof buf);
        kq_color_space* pcs = nullptr;
        *code = im.type->sput(&im, &s, &pcs);
        return std::vector<std::uint8_t>(buf, buf + stell(&s));
    }
    int get(const std::vector<std::uint8_t>& bytes, const kq_image_type_record* type,
            kq_image1_t* out, kq_color_space* pcs) {
        stream s;
        s_init(&s, mem());
        sread_string(&s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return type->sget(out, &s, pcs);
    }

    // Begins an image with the recording renderer class.
    int begin(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
              const kq_image1_t& im, const kx_device_color* pdc, const clip_path* pcpath,
              kx_image_enum** out) {
        kx_image_enum* penum = nullptr;
        int code = kx_image_enum_alloc(&im, nullptr, mem(), &penum);
        if (code < 0) return code;
        penum->alpha = im.Alpha;
        penum->is_mask = im.ImageMask != 0;
        penum->adjust = 0;
        code = kx_image_enum_begin_classes(dev, pis, pmat, &im, pdc, pcpath, mem(), penum,
                                           image_testing::k_recording_classes, 1);
        if (code >= 0) *out = penum;
        return code;
    }
};

TEST_F(ImageEnum, RecordsEncodeCompactly) {
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = 300;
    im.Height = 5;
    im.BitsPerComponent = 8;
    kx_image_matrix_set_default(&im);
    int code = 0;
    EXPECT_EQ(put(im, &code), (std::vector<std::uint8_t>{0x0e, 0xac, 0x02, 0x05}));
    EXPECT_EQ(code, 0);

    // A non-default decode: code 2 and the high value.
    im.Decode[1] = 0.5f;
    const std::vector<std::uint8_t> bytes = put(im, &code);
    ASSERT_EQ(bytes.size(), 5u + 1 + 4);
    EXPECT_EQ(bytes[0], 0x8e);
    EXPECT_EQ(bytes[1], 0x01);   // the control word takes two bytes now
    EXPECT_EQ(bytes[5], 0x80);
    kq_image1_t back{};
    ASSERT_EQ(get(bytes, &kq_image_type_1, &back, gray.pcs), 0);
    EXPECT_EQ(back.Width, 300);
    EXPECT_EQ(back.BitsPerComponent, 8);
    EXPECT_EQ(back.Decode[0], 0.0f);
    EXPECT_EQ(back.Decode[1], 0.5f);
    EXPECT_TRUE(kx_image_matrix_is_default(&back));

    // 16 bits are not recorded, but they can be begun.
    im.BitsPerComponent = 16;
    put(im, &code);
    EXPECT_EQ(code, kq_error_rangecheck);
    gray_device d(mem(), 8, 4, 4);
    kq_matrix ident;
    kq_make_identity(&ident);
    im.Width = im.Height = 2;
    kx_image_matrix_set_default(&im);
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->sample_bytes_log2, 1);
    kx_image_enum_free_all(penum);
}

TEST_F(ImageEnum, SixComponentDecodeGroups) {
    kq_color_space six{};
    six.type = &image_testing::k_six_type;
    kq_image1_t im;
    kq_image_t_init(&im, &six);
    im.Width = im.Height = 1;
    im.BitsPerComponent = 8;
    kx_image_matrix_set_default(&im);
    // Codes: [1 0] -> 1, [0 0.25] -> 2, [0.5 0.75] -> 3, [0 1] -> 0.
    const float decode[12] = {1, 0, 0, 0.25f, 0.5f, 0.75f, 0, 1, 0, 0.25f, 1, 0};
    std::memcpy(im.Decode, decode, sizeof decode);
    int code = 0;
    const std::vector<std::uint8_t> bytes = put(im, &code);
    ASSERT_EQ(code, 0);
    // control (2 bytes), width, height, group 1: code byte + 3 floats, group 2: byte + 1 float.
    ASSERT_EQ(bytes.size(), 4u + 1 + 12 + 1 + 4);
    EXPECT_EQ(bytes[4], 0x6c);        // 01 10 11 00
    EXPECT_EQ(bytes[4 + 13], 0x90);   // 10 01, low bits zero
    kq_image1_t back{};
    ASSERT_EQ(get(bytes, &kq_image_type_1, &back, &six), 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(back.Decode[i], decode[i]) << i;
    // A stream cut inside the floats is a read error.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 10);
    EXPECT_EQ(get(cut, &kq_image_type_1, &back, &six), kq_error_ioerror);
}

TEST_F(ImageEnum, MaskDecodeRoundTrips) {
    for (bool write_1s : {true, false}) {
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, write_1s, false);
        EXPECT_EQ(im.type, &kq_image_type_mask1);
        im.Width = 7;
        im.Height = 3;
        kx_image_matrix_set_default(&im);
        int code = 0;
        const std::vector<std::uint8_t> bytes = put(im, &code);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(bytes[0], write_1s ? 0x02 : 0x00);
        kq_image1_t back{};
        ASSERT_EQ(get(bytes, &kq_image_type_mask1, &back, nullptr), 0);
        EXPECT_TRUE(back.ImageMask);
        EXPECT_EQ(back.Decode[0], write_1s ? 1.0f : 0.0f);
        EXPECT_EQ(back.Decode[1], write_1s ? 0.0f : 1.0f);
        EXPECT_EQ(back.adjust, 0);
        EXPECT_EQ(back.Width, 7);
    }
}

TEST_F(ImageEnum, VariableUintsAndPlanesWanted) {
    std::uint8_t buf[16];
    stream s;
    s_init(&s, mem());
    swrite_string(&s, buf, sizeof buf);
    sput_variable_uint(&s, 0xffffffffu);
    ASSERT_EQ(stell(&s), 5);
    stream r;
    s_init(&r, mem());
    sread_string(&r, buf, 5);
    std::uint32_t v = 0;
    EXPECT_EQ(sget_variable_uint(&r, &v), 0);
    EXPECT_EQ(v, 0xffffffffu);
    sread_string(&r, buf, 3);   // cut short
    EXPECT_EQ(sget_variable_uint(&r, &v), kq_error_ioerror);

    kx_image_enum_common_t info{};
    static const kx_image_procs_table procs{kx_no_plane_data, kx_ignore_end_image, nullptr,
                                           nullptr};
    info.procedures = &procs;
    info.plane_count = 3;
    std::uint8_t wanted[4] = {0, 0, 0, 0};
    EXPECT_EQ(kx_image_planes_wanted(&info, wanted), 1);
    EXPECT_EQ(wanted[2], 0xff);
    EXPECT_EQ(wanted[3], 0);
    EXPECT_EQ(kx_image_flush(&info), 0);
    EXPECT_EQ(kx_image_plane_data(&info, nullptr, 1), kq_error_Fatal);
}

TEST_F(ImageEnum, MatrixOriginAndThinImages) {
    gray_device d(mem(), 8, 20, 20);
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = 4;
    im.Height = 2;
    im.BitsPerComponent = 8;
    // ImageMatrix with the CTM's linear part, even a singular one: a translation.
    kq_imager_state pis{};
    pis.log_op = lop_default;
    static_cast<kq_matrix&>(pis.ctm) = kq_matrix{0, 0, 0, 0, 5.5f, 7.25f};
    im.ImageMatrix = kq_matrix{0, 0, 0, 0, 1.5f, 0.25f};
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(begin(&d.md, &pis, nullptr, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->matrix.xx, 1.0f);
    EXPECT_EQ(penum->matrix.yy, 1.0f);
    EXPECT_EQ(penum->matrix.xy, 0.0f);
    EXPECT_EQ(penum->matrix.tx, 4.0f);
    EXPECT_EQ(penum->matrix.ty, 7.0f);
    EXPECT_EQ(penum->current_origin.x, 4 * 256);
    EXPECT_EQ(penum->orientation, kx_image_portrait);
    kx_image_enum_free_all(penum);

    // A 1x1 image a fifth of a pixel wide at (3.1, 2.75): centred on pixel (3, 2).
    im.Width = im.Height = 1;
    kx_image_matrix_set_default(&im);
    const kq_matrix small{0.2f, 0, 0, 0.2f, 3.1f, 2.75f};
    ASSERT_EQ(begin(&d.md, nullptr, &small, im, nullptr, nullptr, &penum), 0);
    const fixed ext = penum->full_width_fixed;
    EXPECT_EQ(ext, 51);
    EXPECT_EQ(penum->column_extent.y, -51);   // the default ImageMatrix flips y
    EXPECT_EQ(penum->current_origin.x + (ext >> 1), 3 * 256 + 128);
    EXPECT_EQ(penum->current_origin.y + (penum->column_extent.y >> 1), 2 * 256 + 128);
    kx_image_enum_free_all(penum);

    // At the ends of the fixed range: a one-sample image whose width is held
    // at the negative end (too wide to centre), and a thin one whose origin
    // is held at the positive end (centred as far as the range goes).
    struct end_case {
        kq_matrix m;
        fixed origin_x;
    } ends[] = {{{-1e10f, 0, 0, 1, 3, 0}, 3 * 256}, {{0.5f, 0, 0, 1, 1e9f, 0}, max_fixed}};
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    for (const end_case& c : ends) {
        ASSERT_EQ(begin(&d.md, nullptr, &c.m, im, nullptr, nullptr, &penum), 0);
        EXPECT_EQ(penum->orientation, kx_image_portrait);
        EXPECT_EQ(penum->current_origin.x, c.origin_x);
        kx_image_enum_free_all(penum);
    }

    // A singular ImageMatrix that differs from the CTM: -23.
    im.ImageMatrix = kq_matrix{0, 0, 0, 0, 0, 0};
    EXPECT_EQ(begin(&d.md, nullptr, &small, im, nullptr, nullptr, &penum),
              kq_error_undefinedresult);
}

TEST_F(ImageEnum, BlackAndWhiteRasterOpsBecomeMasks) {
    gray_device d(mem(), 8, 8, 8);
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = im.Height = 8;
    im.BitsPerComponent = 1;
    kx_image_matrix_set_default(&im);
    // A full state for the colour remapping; its device is not used.
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    kq_imager_state& pis = *pgs;
    static_cast<kq_matrix&>(pis.ctm) = kq_matrix{1, 0, 0, -1, 0, 8};
    struct row {
        bool white_first;   // Decode [1 0]: sample 0 is white
        kq_logical_operation lop;
        const std::uint8_t* table;   // the mask table, or none when not a mask
        kx_color_index color1;       // the mask's colour
    };
    const row rows[] = {
        {false, 0x88, lookup4x1to32_inverted, 0},     // D and S: black where 0
        {false, 0x22, lookup4x1to32_identity, 0},     // D and not S: black where 1
        {false, 0xee, lookup4x1to32_identity, 255},   // D or S: white where 1
        {false, 0xbb, lookup4x1to32_inverted, 255},   // D or not S: white where 0
        {true, 0xee, lookup4x1to32_inverted, 255},    // white where 0 (Decode [1 0])
        {true, 0x88, lookup4x1to32_identity, 0},      // black where 1
        {false, 0xcc, nullptr, 0},                    // plain source: left alone
        {false, 0x66, nullptr, 0},                    // xor: a RasterOp device does it
    };
    for (const row& r : rows) {
        im.Decode[0] = r.white_first ? 1.0f : 0.0f;
        im.Decode[1] = r.white_first ? 0.0f : 1.0f;
        pis.log_op = r.lop;
        kx_image_enum* penum = nullptr;
        ASSERT_EQ(begin(&d.md, &pis, nullptr, im, nullptr, nullptr, &penum), 0) << r.lop;
        EXPECT_EQ(penum->is_mask != 0, r.table != nullptr) << r.lop;
        if (r.table) {
            EXPECT_EQ(std::memcmp(penum->maps[0].table, r.table, 64), 0) << r.lop;
            EXPECT_EQ(penum->color0->colors.pure.color, kx_no_color_index);
            EXPECT_EQ(penum->color1->colors.pure.color, r.color1) << r.lop;
            EXPECT_EQ(penum->maps[0].decode_kind, kx_decode_none);
        }
        const bool rop = r.lop == 0x66;
        EXPECT_EQ(penum->needs_rop != 0, rop) << r.lop;
        EXPECT_EQ(penum->rop_device != nullptr, rop) << r.lop;
        kx_image_enum_free_all(penum);
    }
    kq_state_free_chain(pgs);
}

TEST_F(ImageEnum, DecodeKindsAndMaskChecks) {
    gray_device d(mem(), 8, 8, 8);
    space rgb(kq_cspace_new_DeviceRGB(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, rgb.pcs);
    im.Width = im.Height = 4;
    im.BitsPerComponent = 8;
    kx_image_matrix_set_default(&im);
    kq_matrix ident;
    kq_make_identity(&ident);
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->maps[2].decode_kind, kx_decode_none);
    EXPECT_EQ(penum->device_color, 1);
    EXPECT_EQ(penum->unpack, kx_image_unpack_proc(0, 3));
    kx_image_enum_free_all(penum);
    // Only the third pair inverted: mixed, decoded by computation.
    im.Decode[4] = 1;
    im.Decode[5] = 0;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->maps[2].decode_kind, kx_decode_compute);
    EXPECT_EQ(penum->maps[2].decode_steps[0], 1.0f);
    EXPECT_EQ(penum->device_color, 0);
    EXPECT_EQ(penum->unpack, kx_image_unpack_proc(1, 3));   // interleaved maps
    kx_image_enum_free_all(penum);
    // All inverted at 4 bits: no decode, the table inverts.
    for (int i = 0; i < 3; ++i) im.Decode[2 * i] = 1, im.Decode[2 * i + 1] = 0;
    im.BitsPerComponent = 4;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->maps[0].decode_kind, kx_decode_none);
    EXPECT_EQ(penum->maps[0].inverted, 1);
    EXPECT_EQ(penum->maps[0].table[0], 255);
    EXPECT_EQ(penum->maps[0].table[15], 0);
    kx_image_enum_free_all(penum);

    // Decode values that are not finite are refused; far ones are computed.
    {
        space gray(kq_cspace_new_DeviceGray(mem()));
        kq_image1_t g;
        kq_image_t_init(&g, gray.pcs);
        g.Width = g.Height = 4;
        g.BitsPerComponent = 8;
        kx_image_matrix_set_default(&g);
        const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        struct decode_case {
            float d0, d1;
            int code;
        } decodes[] = {{nan, 1, kq_error_rangecheck}, {0, inf, kq_error_rangecheck}, {-1e30f, 1e30f, 0}, {1e30f, -1e30f, 0}};
        for (const decode_case& c : decodes) {
            SCOPED_TRACE(std::to_string(c.d0) + " " + std::to_string(c.d1));
            g.Decode[0] = c.d0;
            g.Decode[1] = c.d1;
            ASSERT_EQ(begin(&d.md, nullptr, &ident, g, nullptr, nullptr, &penum), c.code);
            if (c.code == 0) {
                EXPECT_EQ(penum->maps[0].decode_kind, kx_decode_compute);
                EXPECT_EQ(penum->maps[0].decode_steps[0], c.d0);
                kx_image_enum_free_all(penum);
            }
        }
    }

    // Masks: equal Decode values, more than 1 bit, or a colour space: -15.
    kq_image1_t mask;
    kq_image_t_init_mask_adjust(&mask, false, false);
    mask.Width = mask.Height = 4;
    kx_image_matrix_set_default(&mask);
    mask.Decode[1] = 0;
    EXPECT_EQ(begin(&d.md, nullptr, &ident, mask, nullptr, nullptr, &penum), kq_error_rangecheck);
    mask.Decode[1] = 1;
    mask.BitsPerComponent = 2;
    EXPECT_EQ(begin(&d.md, nullptr, &ident, mask, nullptr, nullptr, &penum), kq_error_rangecheck);
    mask.BitsPerComponent = 1;
    mask.Decode[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(begin(&d.md, nullptr, &ident, mask, nullptr, nullptr, &penum), kq_error_rangecheck);
    mask.Decode[0] = 0;
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    ASSERT_EQ(begin(&d.md, nullptr, &ident, mask, &black, nullptr, &penum), 0);
    EXPECT_EQ(std::memcmp(penum->maps[0].table, lookup4x1to32_inverted, 64), 0);   // 0s paint
    EXPECT_EQ(penum->color1->colors.pure.color, 0u);
    kx_image_enum_free_all(penum);
}

TEST_F(ImageEnum, ClipFlagsAndClippingDevice) {
    using clip_testing::hand_clip;
    gray_device d(mem(), 8, 40, 40);
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = 4;
    im.Height = 4;
    im.BitsPerComponent = 8;
    kx_image_matrix_set_default(&im);
    hand_clip clip(mem(), {{10, 10, 30, 30}});
    clip.cp.inner_box = clip.cp.outer_box =
        kq_fixed_rect{{10 * 256, 10 * 256}, {30 * 256, 30 * 256}};
    kx_image_enum* penum = nullptr;
    const kq_matrix inside{1, 0, 0, 1, 12, 12};
    ASSERT_EQ(begin(&d.md, nullptr, &inside, im, nullptr, &clip.cp, &penum), 0);
    EXPECT_EQ(penum->clip_flags, 0);
    EXPECT_EQ(penum->clip_device, nullptr);
    kx_image_enum_free_all(penum);
    const kq_matrix across{1, 0, 0, 1, 8, 12};
    ASSERT_EQ(begin(&d.md, nullptr, &across, im, nullptr, &clip.cp, &penum), 0);
    EXPECT_EQ(penum->clip_flags, 1);
    ASSERT_NE(penum->clip_device, nullptr);
    EXPECT_EQ(setup_image_device(penum), static_cast<kx_device*>(penum->clip_device));
    kx_image_enum_free_all(penum);
}

TEST_F(ImageEnum, BuffersPlanesAndLateFailures) {
    gray_device d(mem(), 8, 8, 8);
    space gray(kq_cspace_new_DeviceGray(mem()));
    space rgb(kq_cspace_new_DeviceRGB(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.Width = 10;
    im.Height = 2;
    im.BitsPerComponent = 12;
    kx_image_matrix_set_default(&im);
    kq_matrix ident;
    kq_make_identity(&ident);
    kx_image_enum* penum = nullptr;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, im, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->buffer_size, 2u * 10 + 15);
    EXPECT_EQ(penum->unpack, kx_image_unpack_proc(0, 4));
    kx_image_enum_free_all(penum);

    // Bit-planar 8-bit RGB would need 24 planes: refused.
    kq_image1_t planar;
    kq_image_t_init(&planar, rgb.pcs);
    planar.Width = planar.Height = 2;
    planar.BitsPerComponent = 8;
    planar.format = kq_image_format_bit_planar;
    kx_image_matrix_set_default(&planar);
    EXPECT_EQ(begin(&d.md, nullptr, &ident, planar, nullptr, nullptr, &penum), kq_error_rangecheck);
    // 4-bit RGB as 12 bit planes is fine.
    planar.BitsPerComponent = 4;
    ASSERT_EQ(begin(&d.md, nullptr, &ident, planar, nullptr, nullptr, &penum), 0);
    EXPECT_EQ(penum->plane_count, 12);
    kx_image_enum_free_all(penum);

    // A buffer beyond 32 bits is refused, and nothing is left behind.
    im.Width = 0x7fffffff;
    im.Height = 1;
    im.BitsPerComponent = 16;
    kx_image_matrix_set_default(&im);
    const kq_matrix tiny{1e-6f, 0, 0, 1, 0, 0};
    EXPECT_EQ(begin(&d.md, nullptr, &tiny, im, nullptr, nullptr, &penum), kq_error_limitcheck);

    // No renderer class: -15, enumerator and buffer freed (the fixture's
    // leak check sees the rest).
    im.Width = 4;
    im.BitsPerComponent = 8;
    kx_image_matrix_set_default(&im);
    ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
    EXPECT_EQ(kx_image_enum_begin_classes(&d.md, nullptr, &ident, &im, nullptr, nullptr, mem(),
                                          penum, nullptr, 0),
              kq_error_rangecheck);
    // Bad sizes and rectangles before allocation.
    im.Width = -1;
    EXPECT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), kq_error_rangecheck);
    im.Width = 4;
    const kq_int_rect outside{{0, 0}, {5, 1}};
    EXPECT_EQ(kx_image_enum_alloc(&im, &outside, mem(), &penum), kq_error_rangecheck);
    im.BitsPerComponent = 3;
    EXPECT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), kq_error_rangecheck);
}

// The row buffer holds the samples of the rectangle drawn, and is taken
// when rows arrive: a mask millions of samples wide of which 40 are drawn
// paints as the 40-sample mask does with a small heap, and a width that is
// only claimed (no rows ever come) takes no row buffer at all.
TEST_F(ImageEnum, RowBufferFollowsTheRectangleDrawnAndTheRowsGiven) {
    kq_malloc_memory_t* heap = env.heap_record();
    kx_device_color black;
    color_set_pure(&black, 1);
    constexpr int k_rows = 6, k_drawn = 40, k_first = 3'000'017;
    // Rows of the 40 samples drawn, 5 bytes each.
    std::vector<std::uint8_t> data(5 * k_rows);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x5a ^ (i * 29));
    auto draw = [&](gray_device& page, int width, int first, std::int64_t* peak) {
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = width;
        im.Height = k_rows;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        // Sample `first` lands on pixel 4 of row 1.
        const kq_matrix place{1, 0, 0, 1, static_cast<float>(4 - first), 1};
        const kq_int_rect rect{{first, 0}, {first + k_drawn, k_rows}};
        const std::int64_t before = heap->used;
        heap->max_used = before;
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(kx_default_begin_typed_image(&page.md, nullptr, &place, &im, &rect, &black, nullptr, mem(),
                                               &info),
                  0);
        const kx_image_plane plane{data.data(), 0, 5};
        EXPECT_EQ(kx_image_plane_data(info, &plane, k_rows), 1);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        *peak = heap->max_used - before;
    };
    gray_device wide(mem(), 1, 48, 8), narrow(mem(), 1, 48, 8);
    std::int64_t wide_peak = 0, narrow_peak = 0;
    draw(wide, 4'000'000, k_first, &wide_peak);
    draw(narrow, k_drawn, 0, &narrow_peak);
    EXPECT_EQ(wide.pixels(), narrow.pixels());
    int inked = 0;
    for (const int v : narrow.pixels()) inked += v;
    EXPECT_GT(inked, 40);
    EXPECT_LT(wide_peak, narrow_peak + 4096) << "narrow image: " << narrow_peak;

    // A claimed width of 2^28 - 1 begun and ended with no rows.
    kq_image1_t im;
    kq_image_t_init_mask_adjust(&im, true, false);
    im.Width = 0x0fffffff;
    im.Height = 3967;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const kq_matrix place{0.0001f, 0, 0, 0.001f, 0, 0};
    const std::int64_t before = heap->used;
    heap->max_used = before;
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(kx_default_begin_typed_image(&wide.md, nullptr, &place, &im, nullptr, &black, nullptr, mem(), &info),
              0);
    EXPECT_EQ(kx_image_end(info, 1), 0);
    EXPECT_LT(heap->max_used - before, narrow_peak + 16 * 1024) << "narrow image: " << narrow_peak;
}

// An interpolated image takes its prepared-input line, its filter's input
// row and its horizontal weights (each as wide as the image) when rows
// arrive: begun with a claimed width of 2^24 16-bit samples reduced to 40
// pixels and ended with no rows, it takes next to nothing, through the
// general filter (8-bit gray page) and the reduction of 1-bit pages.
TEST_F(ImageEnum, InterpolationTakesItsRowBuffersWithTheRows) {
    kq_malloc_memory_t* heap = env.heap_record();
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    for (const int depth : {8, 1}) {
        SCOPED_TRACE(depth);
        gray_device d(mem(), depth, 64, 16);
        kq_image1_t im;
        kq_image_t_init(&im, gray.pcs);
        im.Width = 1 << 24;
        im.Height = 4;
        im.BitsPerComponent = 16;
        im.Interpolate = 1;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        const kq_matrix ctm{40.0f / (1 << 24), 0, 0, depth == 8 ? 3.0f : 0.5f, 2, 2};
        const std::int64_t before = heap->used;
        heap->max_used = before;
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(kx_default_begin_typed_image(&d.md, pgs, &ctm, &im, nullptr, nullptr, nullptr, mem(), &info), 0);
        EXPECT_NE(static_cast<kx_image_enum*>(info)->scaler, nullptr) << "the image is not interpolated";
        EXPECT_EQ(kx_image_end(info, 1), 0);
        EXPECT_LT(heap->max_used - before, 1 << 20);
    }
    kq_state_free_chain(pgs);
}

// The interpolation's ring holds the rows one output row reaches over, and
// grows with the rows that come: an image claiming a million rows drawn 10
// rows tall (the ring would be 200,000 rows) given 3 rows takes little.
// Claims of 2^31 - 1 rows drawn 32 rows or one row tall (each output row
// reaching over 2^27 rows or more) are not interpolated: drawn one pixel
// wide, the first took its gigabyte of weights and seconds to compute them.
TEST_F(ImageEnum, InterpolationRingGrowsWithTheRowsGiven) {
    kq_malloc_memory_t* heap = env.heap_record();
    space gray(kq_cspace_new_DeviceGray(mem()));
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    struct tall_case {
        int width, height;
        float xx, yy;
        bool interpolated;
    } cases[] = {{1000, 1'000'000, 0.05f, 1e-5f, true},
                 {1, 0x7fffffff, 1, 32.0f / 2147483648.0f, false},
                 {1000, 0x7fffffff, 0.05f, 1.0f / 2147483648.0f, false}};
    const std::vector<std::uint8_t> rows(3 * 1000, 0x80);
    for (const tall_case& c : cases) {
        SCOPED_TRACE(c.height);
        gray_device d(mem(), 8, 64, 16);
        kq_image1_t im;
        kq_image_t_init(&im, gray.pcs);
        im.Width = c.width;
        im.Height = c.height;
        im.BitsPerComponent = 8;
        im.Interpolate = 1;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        const kq_matrix ctm{c.xx, 0, 0, c.yy, 2, 2};
        const std::int64_t before = heap->used;
        heap->max_used = before;
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(kx_default_begin_typed_image(&d.md, pgs, &ctm, &im, nullptr, nullptr, nullptr, mem(), &info), 0);
        EXPECT_EQ(static_cast<kx_image_enum*>(info)->scaler != nullptr, c.interpolated);
        const kx_image_plane plane{rows.data(), 0, 1000};
        EXPECT_EQ(kx_image_plane_data(info, &plane, 3), 0);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        EXPECT_LT(heap->max_used - before, 4 << 20);
    }
    kq_state_free_chain(pgs);
}

TEST(ImageSteppers, ExactOverAnyLength) {
    // n steps over D land exactly on start + D, each step floor or ceil of D/n.
    for (int d : {0, 7, -7, 1000, -1000, 255, -256}) {
        for (std::uint32_t n : {1u, 3u, 7u, 100u}) {
            kx_fixed_stepper s;
            kx_stepper_init(&s, 100, d, n);
            for (std::uint32_t i = 0; i < n; ++i) kx_stepper_step(&s);
            EXPECT_EQ(s.value, 100 + d) << d << "/" << n;
            kx_fixed_stepper t;
            kx_stepper_init(&t, 100, d, n);
            kx_stepper_advance(&t, n);
            EXPECT_EQ(t.value, 100 + d);
            kx_stepper_step_back(&t);
            kx_stepper_step(&t);
            EXPECT_EQ(t.value, 100 + d);
        }
    }
    // Distances at both ends of the fixed range (extents are held there).
    for (const int d : {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        for (std::uint32_t n : {1u, 2u, 3u, 7u}) {
            kx_fixed_stepper s;
            kx_stepper_init(&s, 0, d, n);
            for (std::uint32_t i = 0; i < n; ++i) kx_stepper_step(&s);
            EXPECT_EQ(s.value, d) << d << "/" << n;
        }
    }
    // Advancing k steps at once leaves the same value and phase as k single
    // steps, from any starting phase and across many wraps.
    for (int d : {0, 1, 255, 256, 257, 1000, -1, -257, -1000, 65536 * 3 + 5}) {
        for (std::uint32_t n : {1u, 2u, 3u, 7u, 256u, 4801u}) {
            for (std::uint32_t first : {0u, 1u, 5u}) {
                for (std::uint32_t k : {0u, 1u, 2u, 3u, 6u, 255u, 10000u}) {
                    kx_fixed_stepper a, b;
                    kx_stepper_init(&a, -300, d, n);
                    for (std::uint32_t i = 0; i < first; ++i) kx_stepper_step(&a);
                    b = a;
                    for (std::uint32_t i = 0; i < k; ++i) kx_stepper_step(&a);
                    kx_stepper_advance(&b, k);
                    EXPECT_EQ(b.value, a.value) << d << "/" << n << " +" << first << " by " << k;
                    EXPECT_EQ(b.remainder, a.remainder) << d << "/" << n << " +" << first << " by " << k;
                }
            }
        }
    }
    EXPECT_EQ(kx_image_round_origin(-128), 0);
    EXPECT_EQ(kx_image_round_origin(128), 0);
    EXPECT_EQ(kx_image_round_origin(129), 1);
    EXPECT_EQ(kx_image_round_origin(-129), -1);
}

}  // namespace
}  // namespace corvane
