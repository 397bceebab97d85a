// Tests of the overprint compositor: its band-list bytes, its equality, the
// device it interposes (or not), and the fills that keep the retained
// colorants of separable, non-separable and 1-bit targets.
#include "base/color/overprint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Value-initialises the whole record first, so a field not named here is zero. The idle argument
// sets the flag inside the parameters, which is separate from the compositor's own flag of the
// same name.
kq_overprint_params_t ovp_params(int any, int spot, std::uint64_t drawn, int idle = 0) {
    kq_overprint_params_t p{};
    p.retain_any_comps = any;
    p.retain_spot_comps = spot;
    p.drawn_comps = drawn;
    p.idle = idle;
    return p;
}

// Supplies the allocator and compositors made from parameters. Each result of make carries one
// reference, which the test drops with rc_decrement. A failed creation is reported but still
// returns, so a caller that dereferences the result checks it for null.
struct Overprint : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
    kq_composite_t* make(const kq_overprint_params_t& p) {
        kq_composite_t* pct = nullptr;
        EXPECT_EQ(kq_create_overprint(&pct, &p, mem()), 0);
        return pct;
    }
};

// The first byte holds the flags: 1 for retaining any component, 2 for spot. The drawn mask
// follows only when the flags are exactly 1, seven bits to a byte, lowest first, with the high bit
// meaning more follows. So mask 0x80 becomes 0x80 (low seven bits zero, continued) and then 0x01.
TEST_F(Overprint, BandListBytes) {
    struct write_case {
        kq_overprint_params_t p;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {ovp_params(0, 0, 0xff), {0x00}},
        {ovp_params(1, 1, 0x0f), {0x03}},
        {ovp_params(1, 0, 0x0f), {0x01, 0x0f}},
        {ovp_params(1, 0, 0x80), {0x01, 0x80, 0x01}},
        {ovp_params(1, 0, 0), {0x01, 0x00}},
    };
    for (const write_case& c : cases) {
        kq_composite_t* pct = make(c.p);
        ASSERT_NE(pct, nullptr);
        std::uint32_t size = 0;
        // A zero size with no buffer is the way to ask for the length: the call fails with a range
        // error yet leaves the number of bytes needed in size.
        EXPECT_EQ(c_overprint_write(pct, nullptr, &size, nullptr), kq_error_rangecheck);
        EXPECT_EQ(size, c.bytes.size());
        std::uint8_t buf[16] = {};
        // The size goes in as the buffer's capacity and comes out as the bytes written, so it has
        // to be reset after the query above.
        size = sizeof buf;
        EXPECT_EQ(kq_composite_overprint_type.procs.write(pct, buf, &size, nullptr), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + size), c.bytes);
        // Read back: the same parameters (never idle), all bytes consumed.
        kq_composite_t* back = nullptr;
        EXPECT_EQ(c_overprint_read(&back, buf, size, mem()), static_cast<int>(size));
        ASSERT_NE(back, nullptr);
        // Equality holds even for the first two cases, whose masks 0xff and 0x0f are not in the
        // bytes, because the mask does not count when nothing is retained or when spot colorants
        // are.
        EXPECT_TRUE(c_overprint_equal(pct, back));
        EXPECT_EQ(static_cast<kq_overprint_t*>(back)->params.idle, 0);
        rc_decrement(back, "test");
        rc_decrement(pct, "test");
    }
    // A form must hold a flag byte and, for flags 1, a mask whose last byte has its high bit
    // clear. Nine mask bytes carry 63 bits, so the tenth may add only bit 63: 0x01 there completes
    // the all-ones mask, while 0x02 would be bit 64. An eleventh mask byte is refused even when
    // all the bits are zero.
    struct read_case {
        std::vector<std::uint8_t> bytes;
        int result;
        std::uint64_t mask;
    } reads[] = {
        {{}, kq_error_rangecheck, 0},
        {{0x01}, kq_error_rangecheck, 0},
        {{0x01, 0x80}, kq_error_rangecheck, 0},
        {{0x01, 0x80, 0x01}, 3, 0x80},
        {{0x01, 0x80, 0x01, 0x55}, 3, 0x80},   // what follows is not read
        {{0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 11, ~std::uint64_t{0}},
        // Bits beyond 64 and forms longer than 10 mask bytes.
        {{0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, kq_error_rangecheck, 0},
        {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, kq_error_rangecheck, 0},
    };
    for (const read_case& r : reads) {
        SCOPED_TRACE(::testing::Message() << r.bytes.size() << " bytes");
        kq_composite_t* back = nullptr;
        EXPECT_EQ(c_overprint_read(&back, r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size()), mem()),
                  r.result);
        // Only a positive count means a compositor was made and has to be released; the failing
        // forms return a negative code.
        if (r.result > 0) {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(static_cast<kq_overprint_t*>(back)->params.drawn_comps, r.mask);
            rc_decrement(back, "test");
        }
    }
}

// What is compared depends on the flags. Two compositors that retain nothing are equal whatever
// their spot flag and mask, two that retain spot colorants are equal whatever their mask, and
// otherwise the drawn masks must match.
TEST_F(Overprint, EqualityAndClosing) {
    kq_composite_t* off1 = make(ovp_params(0, 0, 1));
    kq_composite_t* off2 = make(ovp_params(0, 1, 7));
    kq_composite_t* on = make(ovp_params(1, 0, 1));
    kq_composite_t* on2 = make(ovp_params(1, 0, 2));
    kq_composite_t* spot = make(ovp_params(1, 1, 1));
    kq_composite_t* spot2 = make(ovp_params(1, 1, 9));
    EXPECT_TRUE(c_overprint_equal(off1, off2));
    EXPECT_FALSE(c_overprint_equal(off1, on));
    EXPECT_FALSE(c_overprint_equal(on, off1));
    EXPECT_FALSE(c_overprint_equal(on, on2));
    EXPECT_TRUE(c_overprint_equal(spot, spot2));
    EXPECT_FALSE(c_overprint_equal(spot, on));
    EXPECT_EQ(kq_is_overprint_compositor(on), 1);
    // A type with identifier 3 and no procedures stands for some other compositor. It lives on the
    // stack, so it is left out of the releases at the end.
    kq_composite_type other{3, {}};
    kq_composite_t foreign{&other, 1, {}};
    EXPECT_EQ(kq_is_overprint_compositor(&foreign), 0);
    EXPECT_FALSE(c_overprint_equal(on, &foreign));
    kq_composite_t* pending = nullptr;
    EXPECT_EQ(c_overprint_is_closing(on, &pending, nullptr), 3);
    // An overprint compositor that is off still counts as one here: the answer follows the type of
    // the pending compositor, not its parameters.
    pending = off1;
    EXPECT_EQ(c_overprint_is_closing(on, &pending, nullptr), 3);
    pending = &foreign;
    EXPECT_EQ(c_overprint_is_closing(on, &pending, nullptr), 0);
    for (kq_composite_t* p : {off1, off2, on, on2, spot, spot2}) rc_decrement(p, "test");
}

// An open memory page: 32-bit CMYK (separable or, forced, not), 1-bit or 12-bit gray.
struct ovp_page {
    kx_device_memory md{};
    ovp_page(kq_memory_t* mem, int depth, int w, int h, bool separable = true) {
        kq_make_mem_device(&md, mem_devices[depth], mem, -1, nullptr);
        if (depth == 32) {
            // Four components of 8 bits in a 32-bit pixel. The encode, decode and mapping
            // procedures set below have to agree with this layout, since the fills and the
            // parameter update work through them.
            md.color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 255, 255, 255, 256, 256,
                                               "DeviceCMYK");
            md.procs.encode_color = cmyk_8bit_map_cmyk_color;
            md.procs.decode_color = cmyk_8bit_map_color_cmyk;
            md.procs.map_cmyk_color = cmyk_8bit_map_cmyk_color;
            md.procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
            md.procs.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        }
        md.width = w;
        md.height = h;
        md.bitmap_allocator = mem;
        EXPECT_GE(kq_opendevice(&md), 0);
        // Cleared only after the device is open, and only in this page's own colour information.
        // This flag is what makes the overprint device choose the generic fill instead of the
        // separable one.
        if (!separable) md.color_info.separable_and_linear = 0;
    }
    // The profile reference is dropped and the pointer cleared before closing, so that closing
    // cannot reach a released profile. An overprint device made over this page must be released
    // earlier, because it forwards to md.
    ~ovp_page() {
        rc_decrement(md.icc_profile, "test");
        md.icc_profile = nullptr;
        kq_closedevice(&md);
    }
    // Writes raster bytes directly, in the order cyan, magenta, yellow, black. Four bytes are
    // assumed per pixel, so this and at() fit only the 32-bit pages.
    void paint(std::array<std::uint8_t, 4> cmyk) {
        for (int y = 0; y < md.height; ++y)
            for (int x = 0; x < md.width; ++x) std::memcpy(md.line_ptrs[y] + 4 * x, cmyk.data(), 4);
    }
    std::array<std::uint8_t, 4> at(int x, int y) const {
        std::array<std::uint8_t, 4> v;
        std::memcpy(v.data(), md.line_ptrs[y] + 4 * x, 4);
        return v;
    }
};

kx_color_index ovp_cmyk_index(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
    // Cyan takes the top byte although it is component 0, bit 0 of a drawn mask: (200, 0, 0, 0)
    // gives 0xc8000000. Each value is widened before its shift, because a byte of 128 or more
    // shifted by 24 would overflow an int.
    return (kx_color_index{c} << 24) | (kx_color_index{m} << 16) | (kx_color_index{y} << 8) | k;
}

TEST_F(Overprint, OffOrIdleInterposesNothing) {
    ovp_page page(mem(), 32, 4, 4);
    // The first pass is off but not idle, the second would retain components but is idle. Either
    // condition alone must hand back the target itself.
    for (const bool idle : {false, true}) {
        kq_composite_t* pct = make(idle ? ovp_params(1, 0, 1, 0) : ovp_params(0, 0, 1, 0));
        // The compositor's own idle flag counts, not the parameters'.
        static_cast<kq_overprint_t*>(pct)->idle = idle;
        kx_device* out = nullptr;
        EXPECT_EQ(kx_default_create_compositor(&page.md, &out, pct, nullptr, mem(), nullptr), 0);
        EXPECT_EQ(out, &page.md);
        rc_decrement(pct, "test");
    }
    // Pixels the fills cannot take apart are refused.
    ovp_page twelve(mem(), 8, 4, 4);
    // The page is opened at 8 bits and only its stated depth is altered, which is enough for the
    // creation to refuse it.
    twelve.md.color_info.depth = 12;
    kq_composite_t* pct = make(ovp_params(1, 0, 0));
    // Starts as a real pointer so that the null checked below shows that the failing call cleared
    // it.
    kx_device* out = &twelve.md;
    EXPECT_EQ(c_overprint_create_default_compositor(pct, &out, &twelve.md, nullptr, mem()), kq_error_rangecheck);
    EXPECT_EQ(out, nullptr);
    rc_decrement(pct, "test");
    // The depth the page was opened with is put back before its destructor closes the device.
    twelve.md.color_info.depth = 8;
}

// Makes the overprint device over the page with the parameters (counted once).
kx_device* ovp_device(Overprint& t, kx_device* target, const kq_overprint_params_t& p) {
    kq_composite_t* pct = t.make(p);
    kx_device* out = nullptr;
    EXPECT_EQ(c_overprint_create_default_compositor(pct, &out, target, nullptr, t.mem()), 0);
    // The compositor can go at once: the device keeps working from the components and procedures
    // chosen at creation.
    rc_decrement(pct, "test");
    // Only a newly made device gains a reference, which the caller later drops. When nothing was
    // interposed the result is the target, and its count is left alone.
    if (out && out != target) rc_increment(out);
    return out;
}

TEST_F(Overprint, CyanOnlyFillKeepsTheOtherInksSeparableAndGeneric) {
    for (const bool separable : {true, false}) {
        SCOPED_TRACE(separable ? "separable" : "generic");
        ovp_page page(mem(), 32, 8, 6, separable);
        page.paint({10, 20, 30, 40});
        // Mask 0x1 draws component 0 alone, which is cyan.
        kx_device* dev = ovp_device(*this, &page.md, ovp_params(1, 0, 0x1));
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(dev, &page.md);
        auto* opdev = static_cast<overprint_device_t*>(dev);
        EXPECT_EQ(dev->procs.fill_rectangle,
                  separable ? overprint_sep_fill_rectangle : overprint_generic_fill_rectangle);
        if (separable) {
            // Before reordering, the mask has zeros in cyan's top byte and ones over the other
            // three inks. On a host that stores the low byte first it becomes 0xffffff00.
            EXPECT_EQ(opdev->retain_mask, swap_color_index(32, 0x00ffffff));
        }
        // Partly outside the page: clipped; wholly outside: nothing.
        EXPECT_EQ(dev->procs.fill_rectangle(dev, -2, 1, 5, 3, ovp_cmyk_index(200, 0, 0, 0)), 0);
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 20, 1, 5, 3, ovp_cmyk_index(200, 0, 0, 0)), 0);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool in = x < 3 && y >= 1 && y < 4;
                const std::array<std::uint8_t, 4> want =
                    in ? std::array<std::uint8_t, 4>{200, 20, 30, 40} : std::array<std::uint8_t, 4>{10, 20, 30, 40};
                ASSERT_EQ(page.at(x, y), want) << x << "," << y;
            }
        rc_decrement(dev, "test");
    }
}

TEST_F(Overprint, EveryComponentDrawnForwardsAndReapplyingChangesInPlace) {
    ovp_page page(mem(), 32, 4, 4);
    page.paint({10, 20, 30, 40});
    kx_device* dev = ovp_device(*this, &page.md, ovp_params(1, 0, 0xf));
    ASSERT_NE(dev, &page.md);
    // With all four components drawn there is nothing to keep, so the fill goes straight to the
    // target without reading its pixels back.
    EXPECT_EQ(dev->procs.fill_rectangle, kx_forward_fill_rectangle);
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 1, 1, ovp_cmyk_index(1, 2, 3, 4)), 0);
    EXPECT_EQ(page.at(0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // Another overprint compositor on the overprint device: the same device, new procedures.
    kq_composite_t* pct = make(ovp_params(1, 0, 0x8));
    kx_device* out = nullptr;
    // The call goes through the overprint device's own procedure, which updates it in place. The
    // returned pointer brings no further reference, so the single release at the end is enough
    // despite the repeated calls.
    EXPECT_EQ(dev->procs.create_compositor(dev, &out, pct, nullptr, mem(), nullptr), 0);
    rc_decrement(pct, "test");
    EXPECT_EQ(out, dev);
    EXPECT_EQ(dev->procs.fill_rectangle, overprint_sep_fill_rectangle);
    // Mask 0x8 is component 3, black. The zeros given for the other inks must not reach the page.
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 1, 0, 1, 1, ovp_cmyk_index(0, 0, 0, 99)), 0);
    EXPECT_EQ(page.at(1, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 99}));
    // Retaining spot colorants on CMYK: the process inks are drawn, nothing retained.
    pct = make(ovp_params(1, 1, 0));
    EXPECT_EQ(dev->procs.create_compositor(dev, &out, pct, nullptr, mem(), nullptr), 0);
    rc_decrement(pct, "test");
    // The mask passed in was 0. When spot colorants are retained the drawn components are worked
    // out from the colour model instead, giving all four process inks.
    EXPECT_EQ(static_cast<overprint_device_t*>(dev)->drawn_comps, 0xfu);
    EXPECT_EQ(dev->procs.fill_rectangle, kx_forward_fill_rectangle);
    // Off: forwarding again.
    pct = make(ovp_params(0, 0, 0));
    EXPECT_EQ(dev->procs.create_compositor(dev, &out, pct, nullptr, mem(), nullptr), 0);
    rc_decrement(pct, "test");
    EXPECT_EQ(dev->procs.fill_rectangle, kx_forward_fill_rectangle);
    rc_decrement(dev, "test");
}

TEST_F(Overprint, OneBitRetainedComponentIsUnchanged) {
    ovp_page page(mem(), 1, 16, 2);
    // Both bytes mix ones and zeros, so painting 1 across all 16 columns would alter them if the
    // retained component were not masked out.
    for (int y = 0; y < 2; ++y) page.md.line_ptrs[y][0] = 0xa5, page.md.line_ptrs[y][1] = 0x3c;
    kx_device* dev = ovp_device(*this, &page.md, ovp_params(1, 0, 0));
    ASSERT_NE(dev, &page.md);
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 16, 2, 1), 0);
    EXPECT_EQ(page.md.line_ptrs[0][0], 0xa5);
    EXPECT_EQ(page.md.line_ptrs[1][1], 0x3c);
    rc_decrement(dev, "test");
}

// A pixel value the target cannot decode.
int ovp_picky_decode(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    // Refuses just the one pixel whose four bytes are all 66, so a test can place the failure
    // exactly where it wants it.
    if (color == ovp_cmyk_index(66, 66, 66, 66)) return kq_error_rangecheck;
    return cmyk_8bit_map_color_cmyk(dev, color, out);
}

TEST_F(Overprint, GenericFillWritesNothingOfARowItCannotDecode) {
    ovp_page page(mem(), 32, 4, 2, false);
    page.paint({10, 20, 30, 40});
    // The bad pixel sits at column 2 of the second row, after two that decode properly. Those two
    // show whether a row is written before all of it has been decoded.
    std::memset(page.md.line_ptrs[1] + 4 * 2, 66, 4);
    page.md.procs.decode_color = ovp_picky_decode;
    // Called directly on the target rather than through an overprint device. The first failing row
    // ends the fill with its code, and rows already written are not undone.
    EXPECT_EQ(kx_overprint_generic_fill_rectangle(&page.md, 0x1, 0, 0, 4, 2, ovp_cmyk_index(200, 0, 0, 0), mem()),
              kq_error_rangecheck);
    EXPECT_EQ(page.at(3, 0), (std::array<std::uint8_t, 4>{200, 20, 30, 40}));   // the first row went through
    EXPECT_EQ(page.at(0, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 40}));    // none of the second
    EXPECT_EQ(page.at(2, 1), (std::array<std::uint8_t, 4>{66, 66, 66, 66}));
}

TEST_F(Overprint, StateUpdateInstallsTheDeviceOnlyWhenOn) {
    kq_state* pgs = kq_state_alloc(mem());
    ASSERT_NE(pgs, nullptr);
    kx_device_memory* md = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[32], mem(), -1, nullptr), 0);
    md->color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 255, 255, 255, 256, 256, "DeviceCMYK");
    md->procs.encode_color = cmyk_8bit_map_cmyk_color;
    md->procs.decode_color = cmyk_8bit_map_color_cmyk;
    md->width = md->height = 4;
    md->bitmap_allocator = mem();
    ASSERT_EQ(kq_opendevice(md), 1);
    // The state must take its reference before the next line gives up the one from creation; in
    // the other order the device's last reference would be gone. Freeing the state then releases
    // the device.
    kx_set_device_only(pgs, md);
    kx_device_retain(md, false);   // the state's reference is the only one
    const kq_overprint_params_t off = ovp_params(0, 0, 0), on = ovp_params(1, 0, 0x1);
    // With an ordinary device and parameters that are off, the state keeps its device unchanged.
    EXPECT_EQ(kq_state_update_overprint(pgs, &off), 0);
    EXPECT_EQ(pgs->device, md);
    EXPECT_EQ(kq_state_update_overprint(pgs, &on), 0);
    // Borrowed from the state, which holds the reference, so the test never releases it itself.
    kx_device* opdev = pgs->device;
    ASSERT_NE(opdev, md);
    EXPECT_EQ(static_cast<kx_device_forward*>(opdev)->target, md);
    EXPECT_EQ(opdev->procs.fill_rectangle, overprint_sep_fill_rectangle);
    // Off again: the overprint device stays and forwards.
    EXPECT_EQ(kq_state_update_overprint(pgs, &off), 0);
    EXPECT_EQ(pgs->device, opdev);
    EXPECT_EQ(opdev->procs.fill_rectangle, kx_forward_fill_rectangle);
    // A device that takes no compositor: "off" has nothing to undo, "on" is
    // refused.
    const auto saved = opdev->procs.create_compositor;
    opdev->procs.create_compositor = kx_no_create_compositor;
    EXPECT_EQ(kq_state_update_overprint(pgs, &off), 0);
    EXPECT_EQ(kq_state_update_overprint(pgs, &on), kq_error_unknownerror);
    opdev->procs.create_compositor = saved;
    kq_state_free_chain(pgs);
}

}  // namespace
}  // namespace corvane
