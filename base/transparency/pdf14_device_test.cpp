// The transparency compositor device: buffer geometry, the group and mask
// stacks, composition against the pixel arithmetic done on plain arrays,
// the colour-model stack, allocation failures and the soft-mask colour
// switch.  Marking comes later, so the tests write into the buffers' planes
// themselves.
#include "base/transparency/pdf14_device.h"

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clist/clist_device.h"
#include "base/color/cmap_procs.h"
#include "base/color/color_remap.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/transparency/pdf14_color.h"

namespace corvane {
namespace {

// A selector of the test's own, to see the imager state's one restored.
const kx_color_map_procs* p14dev_test_selector(const kq_imager_state* pis, const kx_device* dev) {
    // Forwarding to the default selector keeps colour mapping ordinary. What matters is that this
    // function has an address of its own, so a test can tell whether pis.get_cmap_procs was
    // replaced during a group and put back afterwards.
    return kx_default_get_cmap_procs(pis, dev);
}

// Any n other than 1 or 3 gets the four-component subtractive record. The spot colour test relies
// on this: it passes 4 and then raises the component counts itself.
kx_device_color_info p14dev_color_info(int n) {
    if (n == 1) return kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 8, 0, 255, 0, 256, 0, "DeviceGray");
    if (n == 3)
        return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256,
                                  "DeviceRGB");
    return kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256, "DeviceCMYK");
}

// Fills a pdf14 device of n components over width x height; not opened.
void p14dev_make(pdf14_device* dev, kq_memory_t* mem, int n, int width, int height) {
    *dev = pdf14_device{};
    // The assignment above overwrites dev->ctx without freeing it, so an open device must be
    // closed before it is filled again. The tests that open in a loop therefore close at the end
    // of each round.
    dev->memory = mem;
    dev->name = n == 1 ? "pdf14gray" : n == 3 ? "pdf14RGB" : "pdf14cmyk";
    dev->width = width;
    dev->height = height;
    // The whole record is assigned here, so it has to come before the loop that sets comp_bits and
    // comp_shift inside it.
    dev->color_info = p14dev_color_info(n);
    for (int i = 0; i < n; ++i) {
        dev->color_info.comp_bits[i] = 8;
        // The first component takes the highest byte. For n = 3 the shifts are 16, 8 and 0, and
        // for n = 1 the single shift is 0.
        dev->color_info.comp_shift[i] = static_cast<std::uint8_t>(8 * (n - 1 - i));
    }
    // The mapping procedures, the component lookup and the blending procedures are set as one
    // group for each n. They are also among the fields p14dev_take records, so a group that
    // switches them must restore all three.
    if (n == 1) {
        dev->procs.get_color_mapping_procs = kx_default_DevGray_get_color_mapping_procs;
        dev->procs.get_color_comp_index = kx_default_DevGray_get_color_comp_index;
        dev->blend_procs = &gray_blending_procs;
    } else if (n == 3) {
        dev->procs.get_color_mapping_procs = kx_default_DevRGB_get_color_mapping_procs;
        dev->procs.get_color_comp_index = kx_default_DevRGB_get_color_comp_index;
        dev->blend_procs = &rgb_blending_procs;
    } else {
        dev->procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
        dev->procs.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        dev->blend_procs = &cmyk_blending_procs;
    }
}

// With an identity matrix a box given in user space has the same numbers as its device rectangle,
// so the tests can write page pixels directly. Opacity and shape of 1 leave the group alpha at
// 255. A test that needs other values changes pis after open(), which rebuilds it.
kq_imager_state p14dev_imager(kq_memory_t* mem) {
    kq_imager_state pis = kx_imager_state_template();
    pis.memory = mem;
    pis.ctm.xx = 1;
    pis.ctm.xy = 0;
    pis.ctm.yx = 0;
    pis.ctm.yy = 1;
    pis.ctm.tx = 0;
    pis.ctm.ty = 0;
    pis.opacity_alpha = 1;
    pis.shape_alpha = 1;
    pis.blend_mode = 0;
    pis.get_cmap_procs = p14dev_test_selector;
    return pis;
}

// The tests treat p as the lower corner, included, and q as the upper corner, excluded: a box of
// 0, 0, 4, 2 covers four columns and two rows.
kq_rect p14dev_box(double x0, double y0, double x1, double y1) {
    kq_rect r;
    r.p = {x0, y0};
    r.q = {x1, y1};
    return r;
}

// Planes lie one after another, plane_stride bytes apart. There is no range check: the buffer must
// have data, and k must be below buf->planes.
std::uint8_t* p14dev_plane(pdf14_buf* buf, int k) {
    return buf->data + static_cast<std::size_t>(k) * static_cast<std::size_t>(buf->plane_stride);
}
// Takes page coordinates, not offsets into the buffer, so the same x and y name the same page
// pixel in a parent and its child. For a buffer over (4, 4)-(12, 12) with a row stride of 8, pixel
// (5, 6) is byte 2 * 8 + 1 = 17 of its plane. It returns a reference, so callers both read and
// write through it.
std::uint8_t& p14dev_at(pdf14_buf* buf, int k, int x, int y) {
    return p14dev_plane(buf, k)[static_cast<std::size_t>(y - buf->rect.p.y) * static_cast<std::size_t>(buf->row_stride) +
                                static_cast<std::size_t>(x - buf->rect.p.x)];
}

// Writes random bytes into every pixel of planes [k0, k1) of buf.
void p14dev_randomize(pdf14_buf* buf, int k0, int k1, std::mt19937& rng) {
    // Bytes that pad a row up to row_stride are left as they were. The planes are filled in a
    // fixed order from the caller's generator, so a fixed seed gives the same contents on each
    // run, and a second call goes on with new values.
    for (int k = k0; k < k1; ++k)
        for (int y = buf->rect.p.y; y < buf->rect.q.y; ++y)
            for (int x = buf->rect.p.x; x < buf->rect.q.x; ++x) p14dev_at(buf, k, x, y) = static_cast<std::uint8_t>(rng());
}

// Copies whole planes, row padding included, so a comparison of two results also notices a write
// outside the pixels. A buffer without data gives an empty vector.
std::vector<std::uint8_t> p14dev_bytes(const pdf14_buf* buf) {
    if (!buf->data) return {};
    return std::vector<std::uint8_t>(buf->data, buf->data + static_cast<std::size_t>(buf->plane_stride) *
                                                                 static_cast<std::size_t>(buf->planes));
}

// The remaining fields are value-initialised. Tests that use PDF14_GROUP_ICC must set icc_profile
// and icc_hash themselves.
kx_transparency_group_params p14dev_group(int color, bool isolated = false, bool knockout = false) {
    kx_transparency_group_params g{};
    g.group_color = color;
    g.isolated = isolated;
    g.knockout = knockout;
    return g;
}

// In the tests below subtype 0 takes the mask from the alpha plane and subtype 1 from the
// luminosity of the colours. No background is set here, so a mask starts with background_count 0
// unless the test changes it.
kx_transparency_mask_params p14dev_mask(int subtype, int color) {
    kx_transparency_mask_params m{};
    m.subtype = subtype;
    m.group_color = color;
    // An identity table lets mask values through unchanged, so a test that alters one entry can
    // see the effect of exactly that entry.
    for (int i = 0; i < 256; ++i) m.transfer_table[i] = static_cast<std::uint8_t>(i);
    return m;
}

// Holds one device and one imager state by value. The device's context and buffers are made by
// open() and must be gone before the base fixture's teardown, where the heap is checked.
struct Pdf14Device : testing::env_fixture {
    pdf14_device dev{};
    kq_imager_state pis{};

    // Returns void because ASSERT_EQ leaves the function with a plain return. A null mem means the
    // environment's allocator; the allocation tests pass the heap instead so that its byte limit
    // applies. The imager state takes env.mem() in either case.
    void open(int n, int width, int height, kq_memory_t* mem = nullptr) {
        p14dev_make(&dev, mem ? mem : env.mem(), n, width, height);
        pis = p14dev_imager(env.mem());
        ASSERT_EQ(pdf14_open(&dev), 0);
    }
    // The device is closed before the base teardown so that its buffers do not count as leaked. A
    // test that has already closed it loses nothing, since closing again does nothing. The object
    // tag lives in the library context, not in the device, so it is reset separately for the tests
    // that set it to 1.
    void TearDown() override {
        pdf14_close(&dev);
        env.ctx()->kq_object_tag = 0;
        env_fixture::TearDown();
    }
    // Valid only between open and close: pdf14_close leaves dev.ctx null, and top() reads through
    // it.
    pdf14_ctx* ctx() { return dev.ctx; }
    // Reads the stack afresh at each call. After a begin it gives the new group's buffer, and
    // after the matching end it gives the parent again, so tests keep a pointer whenever they need
    // a buffer across such a call.
    pdf14_buf* top() { return dev.ctx->stack; }
};

// ---- Buffers ------------------------------------------------------------------------

TEST_F(Pdf14Device, BufferGeometryPlanesAndInitialContents) {
    struct row {
        kq_int_rect rect;
        bool tags, group_alpha, shape;
        int channels;
        int row_stride, plane_stride, planes;
        bool has_data;
    };
    // The row stride is the width rounded up to a multiple of 4, and the plane stride is that
    // times the height: 5 x 3 gives 8 and 24. The plane count is the channels plus one each for
    // shape, group alpha and tags, so the second row has 4 + 3 = 7. An empty rectangle still gets
    // its strides and plane count, but no data.
    const row rows[] = {
        {{{0, 0}, {5, 3}}, false, false, false, 2, 8, 24, 2, true},
        {{{2, 1}, {6, 2}}, true, true, true, 4, 4, 4, 7, true},
        {{{0, 0}, {1, 1}}, false, true, false, 4, 4, 4, 5, true},
        {{{3, 3}, {10, 3}}, true, false, false, 2, 8, 0, 3, false},   // no rows: no data
        {{{3, 3}, {3, 9}}, false, false, false, 2, 0, 0, 2, false},   // no columns: no data
    };
    for (const row& r : rows) {
        pdf14_buf* buf = pdf14_buf_new(&r.rect, r.tags, r.group_alpha, r.shape, false, r.channels, env.mem());
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf->row_stride, r.row_stride);
        EXPECT_EQ(buf->plane_stride, r.plane_stride);
        EXPECT_EQ(buf->planes, r.planes);
        EXPECT_EQ(buf->data != nullptr, r.has_data);
        // The dirty box starts inside out, with its lower corner at the rectangle's upper one and
        // the reverse. Taking minimums and maximums with the first marked area then gives that
        // area itself.
        EXPECT_EQ(buf->dirty.p.x, r.rect.q.x);
        EXPECT_EQ(buf->dirty.q.y, r.rect.p.y);
        // The colour record exists from the start, but a null mapping procedure shows that no
        // colour model has been saved in it. Later tests read the same field to see that a refused
        // switch saved nothing.
        EXPECT_FALSE(buf->parent_color->get_color_mapping_procs);
        if (buf->data && r.tags) {
            // Tags are in the last plane, whatever other optional planes the buffer has.
            const std::uint8_t* tag = p14dev_plane(buf, buf->planes - 1);
            for (int i = 0; i < buf->plane_stride; ++i) ASSERT_EQ(tag[i], 0x10);
        }
        if (buf->data && r.group_alpha) {
            // Group alpha follows the shape plane if there is one, and the channels otherwise.
            // With 4 channels and a shape plane it is plane 5; without the shape plane it is plane
            // 4.
            const std::uint8_t* ga = p14dev_plane(buf, buf->channels + buf->has_shape);
            for (int i = 0; i < buf->plane_stride; ++i) ASSERT_EQ(ga[i], 0);
        }
        pdf14_buf_free(buf);
    }
}

TEST_F(Pdf14Device, OversizedBufferIsRefusedWithNothingChanged) {
    open(3, 8, 8);
    // 65536 x 16384 x 4 planes is 4294967296 bytes: one above the limit.
    const kq_int_rect huge{{0, 0}, {65536, 16384}};
    // Comparing the bytes in use shows that the refusal leaves no buffer record behind, which the
    // null return alone would not tell.
    const std::int64_t before = env.heap_used();
    EXPECT_EQ(pdf14_buf_new(&huge, false, false, false, false, 4, env.mem()), nullptr);
    EXPECT_EQ(env.heap_used(), before);
    pdf14_buf* base = top();
    pdf_mask* mask = ctx()->mask_stack;
    // Three colorants and alpha make the same four planes as above: an isolated group has no group
    // alpha plane, and no tag plane is added while the object tag is 0. The size is therefore over
    // the limit here too.
    EXPECT_EQ(pdf14_push_transparency_group(ctx(), &huge, true, false, 255, 255, 0, false, 0, 3), kq_error_vmerror);
    EXPECT_EQ(top(), base);
    // A push that succeeds moves the mask stack into the new buffer. One that fails must leave it
    // in the context, or the current soft mask would be lost.
    EXPECT_EQ(ctx()->mask_stack, mask);
}

TEST_F(Pdf14Device, OpenMakesAClearedBaseBufferAndCloseFreesEverything) {
    // The tag must be set before the device is opened, because the base buffer's planes are laid
    // out at that moment.
    env.ctx()->kq_object_tag = 1;
    open(4, 7, 3);
    ASSERT_NE(ctx(), nullptr);
    // Four subtractive inks make the context non-additive, so later composition has to work on
    // complemented values.
    EXPECT_EQ(ctx()->additive, 0);
    EXPECT_EQ(ctx()->n_chan, 4);
    // Channels count the four inks and alpha. The tag plane comes on top of them as plane 5.
    EXPECT_EQ(top()->channels, 5);
    EXPECT_TRUE(top()->has_tags);
    EXPECT_EQ(top()->row_stride, 8);
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < top()->plane_stride; ++i) ASSERT_EQ(p14dev_plane(top(), k)[i], 0);
    EXPECT_EQ(p14dev_plane(top(), 5)[0], 0x10);
    ASSERT_NE(ctx()->mask_stack, nullptr);
    // After opening there is a current mask element whose mask buffer is null. That is a different
    // state from having no element at all, which is what the inside of a group sees.
    EXPECT_EQ(ctx()->mask_stack->rc_mask->mask_buf, nullptr);
    // Opening again replaces the context (the old one is freed: the fixture
    // checks the heap at the end).
    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &top()->rect, true, false, 255, 255, 0, false, 0, 4), 0);
    // The group pushed above is still open, so opening again has two buffers to free, not just the
    // base.
    ASSERT_EQ(pdf14_open(&dev), 0);
    EXPECT_EQ(top()->saved, nullptr);
    EXPECT_EQ(pdf14_close(&dev), 0);
    EXPECT_EQ(dev.ctx, nullptr);
    EXPECT_EQ(pdf14_close(&dev), 0);   // closing again does nothing
}

// ---- Groups ------------------------------------------------------------------------------

TEST_F(Pdf14Device, EmptyGroupComposesNothingAndRestoresTheMaskStack) {
    open(3, 8, 8);
    std::mt19937 rng(7);
    p14dev_randomize(top(), 0, 4, rng);
    const auto before = p14dev_bytes(top());
    pdf_mask* mask = ctx()->mask_stack;
    ASSERT_NE(mask, nullptr);
    auto g = p14dev_group(PDF14_GROUP_RGB, true);
    // The box lies wholly outside the 8 x 8 page, so after clipping the group has no pixels.
    const kq_rect off_page = p14dev_box(20, 20, 30, 30);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &off_page, &pis, env.mem()), 0);
    ASSERT_NE(top()->saved, nullptr);
    // The buffer is still pushed although it has no data, so that each begin has a matching end.
    EXPECT_EQ(top()->data, nullptr);
    // The current mask is put aside while the group is open, so it does not act on what is
    // composed inside. It is kept in the group's buffer and comes back at the end.
    EXPECT_EQ(ctx()->mask_stack, nullptr);
    EXPECT_EQ(top()->saved_mask, mask);
    EXPECT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    EXPECT_EQ(top()->saved, nullptr);
    EXPECT_EQ(ctx()->mask_stack, mask);
    // The base was filled with random bytes, so a single composed pixel would almost surely show
    // here.
    EXPECT_EQ(p14dev_bytes(top()), before);
    // Nothing left to pop.
    EXPECT_EQ(pdf14_end_transparency_group(&dev, &pis), kq_error_rangecheck);
}

TEST_F(Pdf14Device, GroupRectangleFollowsTheCtmAndThePage) {
    open(3, 20, 10);
    // With these values x becomes 2x + 1.5 while y stays as it is, so scaling and offset are both
    // seen in x and rounding can be told from an exact fit.
    pis.ctm.xx = 2;
    pis.ctm.tx = 1.5f;
    pdf14_ctx* c = ctx();
    struct row {
        kq_rect box;
        kq_int_rect want;
    };
    // The transformed box is rounded outward and then clipped to the page. In the last row x runs
    // from 101.5 to 121.5, and both ends are held at the page width of 20. The result is empty,
    // yet its lower corner does not pass its upper one, so a width taken from it is 0 and not
    // negative.
    const row rows[] = {
        {p14dev_box(0, 0, 3, 4), {{1, 0}, {8, 4}}},          // x: 1.5 .. 7.5 → 1 .. 8
        {p14dev_box(-5, -5, 100, 100), {{0, 0}, {20, 10}}},  // clipped to the page
        {p14dev_box(50, 2, 60, 3), {{20, 2}, {20, 3}}},      // off the page: empty, well formed
    };
    for (const row& r : rows) {
        kq_int_rect got;
        ASSERT_EQ(compute_group_device_int_rect(&dev, &got, &r.box, &pis), 0);
        EXPECT_EQ(got.p.x, r.want.p.x);
        EXPECT_EQ(got.p.y, r.want.p.y);
        EXPECT_EQ(got.q.x, r.want.q.x);
        EXPECT_EQ(got.q.y, r.want.q.y);
    }
    (void)c;
}

TEST_F(Pdf14Device, NonIsolatedGroupCopiesOnlyTheOverlapOfItsParent) {
    open(3, 16, 16);
    std::mt19937 rng(11);
    // Parent over (0, 0)-(8, 8), child over (4, 4)-(12, 12).
    const kq_int_rect prect{{0, 0}, {8, 8}}, crect{{4, 4}, {12, 12}};
    // Pushing straight onto the context takes device rectangles, so the test can give parent and
    // child any overlap without a box and a matrix.
    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &prect, true, false, 255, 255, 0, false, 0, 3), 0);
    pdf14_buf* parent = top();
    p14dev_randomize(parent, 0, 4, rng);
    // The child is not isolated, so it starts from a copy of its parent's pixels and needs a group
    // alpha plane to keep its own coverage apart from that copy.
    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &crect, false, false, 255, 255, 0, false, 0, 3), 0);
    pdf14_buf* child = top();
    ASSERT_TRUE(child->has_group_alpha);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) {
            // The overlap is (4, 4)-(8, 8), 16 of the child's 64 pixels. The rest lies outside the
            // parent, where there is nothing to copy, and must read 0.
            const bool inside = x < 8 && y < 8;
            for (int k = 0; k < 4; ++k) {
                const int want = inside ? p14dev_at(parent, k, x, y) : 0;
                ASSERT_EQ(p14dev_at(child, k, x, y), want) << k << " " << x << "," << y;
            }
            ASSERT_EQ(p14dev_at(child, 4, x, y), 0);   // group alpha starts at 0
        }
}

TEST_F(Pdf14Device, BackdropCarriesTagsBetweenDifferentPlaneLayouts) {
    env.ctx()->kq_object_tag = 1;
    open(3, 8, 8);
    std::mt19937 rng(12);
    // A knockout parent without a shape plane: its child has a shape plane
    // (and a group alpha plane), so the tag plane sits at another position.
    const kq_int_rect prect{{0, 0}, {8, 8}}, crect{{2, 2}, {6, 6}};
    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &prect, true, true, 255, 255, 0, false, 0, 3), 0);
    pdf14_buf* parent = top();
    // The parent is a knockout group, but the base under it is not, and so it has no shape plane.
    // Its five planes are three colours, alpha and tags.
    ASSERT_FALSE(parent->has_shape);
    ASSERT_EQ(parent->planes, 5);
    // The tag plane is made random as well. If planes were copied by equal index, the parent's
    // plane 4 would end up in the child's shape plane and be noticed.
    p14dev_randomize(parent, 0, 5, rng);
    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &crect, false, false, 255, 255, 0, false, 0, 3), 0);
    pdf14_buf* child = top();
    // It is the knockout parent that gives the child a shape plane. The seven planes are four
    // channels, shape, group alpha and tags.
    ASSERT_TRUE(child->has_shape);
    ASSERT_EQ(child->planes, 7);
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 6; ++x) {
            for (int k = 0; k < 4; ++k) ASSERT_EQ(p14dev_at(child, k, x, y), p14dev_at(parent, k, x, y));
            EXPECT_EQ(p14dev_at(child, 4, x, y), 0);                           // shape cleared
            EXPECT_EQ(p14dev_at(child, 5, x, y), 0);                           // group alpha
            EXPECT_EQ(p14dev_at(child, 6, x, y), p14dev_at(parent, 4, x, y));  // tag from the tag plane
        }
}

// The composition of a group into its parent equals the pixel arithmetic
// applied to copies of the two buffers.
TEST_F(Pdf14Device, GroupCompositionMatchesThePixelArithmetic) {
    const int modes[] = {BLEND_MODE_Normal, BLEND_MODE_Multiply, BLEND_MODE_Difference, BLEND_MODE_Hue};
    const float opacities[] = {0.5f, 1.0f};
    std::mt19937 rng(1234);
    for (int isolated = 0; isolated < 2; ++isolated)
        for (int knockout = 0; knockout < 2; ++knockout)
            for (int mode : modes)
                for (float opacity : opacities) {
                    // The four loops run 32 combinations through the same assertions, so a failure
                    // has to name the one it came from.
                    SCOPED_TRACE(::testing::Message() << "isolated " << isolated << " knockout " << knockout
                                                      << " mode " << mode << " opacity " << opacity);
                    open(3, 8, 6);
                    // Parent: a knockout group, or a non-isolated one (with a
                    // group alpha plane).
                    const kq_int_rect prect{{0, 0}, {8, 6}};
                    // For knockout the parent is both isolated and knockout, and otherwise
                    // neither, so its plane 4 exists as group alpha only in the second case.
                    ASSERT_EQ(pdf14_push_transparency_group(ctx(), &prect, knockout != 0, knockout != 0, 255, 255, 0,
                                                            false, 0, 3),
                              0);
                    pdf14_buf* nos = top();
                    p14dev_randomize(nos, 0, nos->planes, rng);
                    // Opacity and blend mode are set after open(), which replaces pis with a fresh
                    // state.
                    pis.opacity_alpha = opacity;
                    pis.blend_mode = mode;
                    // The group has the page's own colour model. A different one would force the
                    // group to be isolated, and the non-isolated branch would not be tested.
                    auto g = p14dev_group(PDF14_GROUP_RGB, isolated != 0);
                    // The group starts at (2, 1) inside its parent, so using one buffer's offsets
                    // for the other gives wrong pixels instead of passing by chance.
                    const kq_rect box = p14dev_box(2, 1, 7, 6);
                    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
                    pdf14_buf* tos = top();
                    ASSERT_EQ(tos->isolated, isolated);
                    p14dev_randomize(tos, 0, tos->planes, rng);
                    // Writing bytes into the planes marks nothing, so the dirty box is set by
                    // hand. When the group ends it is merged into the parent's box, which is read
                    // at the end of the round.
                    tos->dirty = tos->rect;
                    const auto nos_before = p14dev_bytes(nos);

                    // The expected parent, pixel by pixel on the test's arrays.
                    std::vector<std::uint8_t> want = nos_before;
                    // This rounds to the nearest byte: an opacity of 0.5 gives 127.5 + 0.5 = 128,
                    // and 1.0 gives 255.
                    const int alpha = static_cast<int>(std::floor(255.0 * opacity + 0.5));
                    const std::size_t nps = static_cast<std::size_t>(nos->plane_stride);
                    for (int y = 1; y < 6; ++y)
                        for (int x = 2; x < 7; ++x) {
                            // The parent starts at (0, 0), so page coordinates index its copy
                            // without subtracting an origin.
                            const std::size_t ni = static_cast<std::size_t>(y) * nos->row_stride + x;
                            std::uint8_t dst[4], src[4];
                            for (int k = 0; k < 4; ++k) {
                                dst[k] = want[k * nps + ni];
                                src[k] = p14dev_at(tos, k, x, y);
                            }
                            // The parent's knockout decides first: under a knockout parent the
                            // expected arithmetic is the same whether the child is isolated or
                            // not. Plane 4 of the child is then its shape, even if group alpha
                            // follows it in plane 5.
                            if (knockout) {
                                const std::uint8_t tos_shape = p14dev_at(tos, 4, x, y);
                                art_pdf_composite_knockout_isolated_8(dst, nullptr, nullptr, src, 3, tos_shape, 0x10,
                                                                      alpha, 255);
                            } else if (isolated) {
                                // The parent's group alpha is updated in place inside want, so the
                                // final comparison covers that plane too and not just the four
                                // channels copied back below.
                                art_pdf_composite_group_8(dst, &want[4 * nps + ni], src, 3, alpha, mode,
                                                          &rgb_blending_procs);
                            } else {
                                // Under a parent without knockout the child has no shape plane, so
                                // plane 4 is its group alpha. The recomposition needs it because
                                // the child's colours already contain the backdrop copied in at
                                // the start.
                                const int tos_ag = p14dev_at(tos, 4, x, y);
                                art_pdf_recomposite_group_8(dst, &want[4 * nps + ni], src, tos_ag, 3, alpha, mode,
                                                            &rgb_blending_procs);
                            }
                            for (int k = 0; k < 4; ++k) want[k * nps + ni] = dst[k];
                        }
                    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
                    ASSERT_EQ(top(), nos);
                    // All bytes of the parent are compared, so pixels outside the group's box must
                    // be unchanged as well.
                    EXPECT_EQ(p14dev_bytes(nos), want);
                    // The parent's dirty box was still empty, so after the merge its left edge is
                    // the group's 2 and its bottom edge the group's 6.
                    EXPECT_EQ(nos->dirty.p.x, 2);
                    EXPECT_EQ(nos->dirty.q.y, 6);
                    pdf14_close(&dev);
                }
}

TEST_F(Pdf14Device, SubtractiveGroupsAreComposedOnComplementedColours) {
    open(4, 4, 2);
    pdf14_buf* base = top();
    // Backdrop: 50% cyan ink, opaque.  Group: full magenta ink at alpha 255,
    // Multiply, opacity 1.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // Only cyan and alpha are written; the other inks keep the zeros from opening. With
            // 128 and not 0 or 255 the complement 127 shows in the result.
            p14dev_at(base, 0, x, y) = 128;
            p14dev_at(base, 4, x, y) = 255;
        }
    pis.blend_mode = BLEND_MODE_Multiply;
    auto g = p14dev_group(PDF14_GROUP_CMYK, true);
    const kq_rect box = p14dev_box(0, 0, 4, 2);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // Full magenta alone, with alpha in plane 4 after the four inks. The remaining ink
            // planes of the isolated group are still 0.
            p14dev_at(top(), 1, x, y) = 255;
            p14dev_at(top(), 4, x, y) = 255;
        }
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    // In additive terms: (127, 255, 255, 255) x (255, 0, 255, 255) = (127, 0, 255, 255),
    // so the inks are (128, 255, 0, 0).
    EXPECT_EQ(p14dev_at(base, 0, 1, 1), 128);
    // Multiplying the ink values as stored would give 128 x 0 = 0 for cyan and 0 x 255 = 0 for
    // magenta, which is blank paper. The values expected here come out only if both sides are
    // complemented first.
    EXPECT_EQ(p14dev_at(base, 1, 1, 1), 255);
    EXPECT_EQ(p14dev_at(base, 2, 1, 1), 0);
    EXPECT_EQ(p14dev_at(base, 3, 1, 1), 0);
    EXPECT_EQ(p14dev_at(base, 4, 1, 1), 255);
}

TEST_F(Pdf14Device, GrayGroupInAnRgbPageIsConvertedBeforeComposing) {
    open(3, 4, 4);
    std::mt19937 rng(5);
    p14dev_randomize(top(), 0, 4, rng);
    pdf14_buf* base = top();
    auto g = p14dev_group(PDF14_GROUP_GRAY);   // differs from the page: made isolated
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    pdf14_buf* tos = top();
    EXPECT_TRUE(tos->isolated);
    // One gray channel and alpha, so only planes 0 and 1 are filled below.
    EXPECT_EQ(tos->channels, 2);
    // While the group is open the device itself reports the group's colour model; ending the group
    // brings back the three components.
    EXPECT_EQ(dev.color_info.num_components, 1);
    p14dev_randomize(tos, 0, 2, rng);
    // The expected result starts from the page as it is before the group ends, since the
    // composition writes into the same buffer.
    std::vector<std::uint8_t> want = p14dev_bytes(base);
    const std::size_t nps = static_cast<std::size_t>(base->plane_stride);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t gray = p14dev_at(tos, 0, x, y), a = p14dev_at(tos, 1, x, y);
            std::uint8_t rgb[3];
            // Each pixel is expected to be converted to the page's colours first and blended
            // afterwards, with the RGB blending procedures and not the gray ones.
            gray_to_rgb(&gray, rgb);
            std::uint8_t src[4] = {rgb[0], rgb[1], rgb[2], a};
            if (a == 0) {
                // Pixels of alpha 0 are not converted: their first plane keeps the gray.
                src[0] = gray;
                src[1] = src[2] = 0;
            }
            const std::size_t i = static_cast<std::size_t>(y) * base->row_stride + x;
            std::uint8_t dst[4] = {want[i], want[nps + i], want[2 * nps + i], want[3 * nps + i]};
            // The base buffer has no group alpha plane, hence the null pointer. The arguments 255
            // and 0 are the default opacity and blend mode of pis.
            art_pdf_composite_group_8(dst, nullptr, src, 3, 255, 0, &rgb_blending_procs);
            for (int k = 0; k < 4; ++k) want[k * nps + i] = dst[k];
        }
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    EXPECT_EQ(p14dev_bytes(base), want);
    EXPECT_EQ(dev.color_info.num_components, 3);
}

// ---- Masks -----------------------------------------------------------------------------

TEST_F(Pdf14Device, MaskWithoutDataAndOpaqueBackgroundLeavesNoSoftMask) {
    open(3, 8, 8);
    auto m = p14dev_mask(1, PDF14_GROUP_GRAY);
    const kq_rect off_page = p14dev_box(30, 30, 40, 40);
    // No background is given, so the area outside the mask counts as fully opaque and the buffer's
    // alpha is 255. Together with the missing data this makes a mask that would change nothing.
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &off_page, &pis, env.mem()), 0);
    EXPECT_EQ(ctx()->mask_depth, 1);
    EXPECT_EQ(top()->data, nullptr);
    EXPECT_EQ(top()->alpha, 255);
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
    EXPECT_EQ(ctx()->mask_depth, 0);
    EXPECT_EQ(top()->saved, nullptr);
    // Either no element or an element without a buffer means that no soft mask is in force, so
    // both are accepted.
    EXPECT_TRUE(ctx()->mask_stack == nullptr || ctx()->mask_stack->rc_mask->mask_buf == nullptr);
    EXPECT_EQ(dev.color_info.num_components, 3);
}

TEST_F(Pdf14Device, MaskWithoutDataAndPartialBackgroundScalesTheGroupAlpha) {
    open(1, 2, 1);
    auto m = p14dev_mask(1, PDF14_GROUP_GRAY);
    m.background_count = 1;
    // 0.5 x 255 + 0.5 is 128, which is why entry 128 of the transfer table is the one changed
    // next.
    m.gray_background = 0.5f;   // background alpha 128
    m.transfer_table[128] = 64;
    const kq_rect off_page = p14dev_box(30, 30, 40, 40);
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &off_page, &pis, env.mem()), 0);
    EXPECT_EQ(top()->alpha, 128);
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
    ASSERT_NE(ctx()->mask_stack, nullptr);
    // A buffer is kept here although it has no pixels, because its alpha of 128 still has an
    // effect. With a background of 255 it would have been dropped, as in the test before.
    ASSERT_NE(ctx()->mask_stack->rc_mask->mask_buf, nullptr);
    // A white opaque group over a black opaque page is painted at alpha 64.
    pdf14_buf* base = top();
    p14dev_at(base, 0, 0, 0) = 0;
    p14dev_at(base, 1, 0, 0) = 255;
    auto g = p14dev_group(PDF14_GROUP_GRAY, true);
    const kq_rect box = p14dev_box(0, 0, 1, 1);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    // The mask covers no pixel of the page, so the whole group takes the mask's background: 128,
    // which the transfer table turns into 64.
    p14dev_at(top(), 0, 0, 0) = 255;
    p14dev_at(top(), 1, 0, 0) = 255;
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    std::uint8_t dst[2] = {0, 255};
    const std::uint8_t src[2] = {255, 255};
    art_pdf_composite_group_8(dst, nullptr, src, 1, 64, 0, &gray_blending_procs);
    EXPECT_EQ(p14dev_at(base, 0, 0, 0), dst[0]);
    // White over black at alpha 64 of 255 gives 64. The literal is checked besides the arithmetic
    // so that a mistake shared by both sides would show.
    EXPECT_EQ(p14dev_at(base, 0, 0, 0), 64);
}

TEST_F(Pdf14Device, MaskContentsBecomeTheSoftMaskByKind) {
    // c0 goes into the first colour plane and alpha into the last channel of the mask's buffer;
    // the other colour planes are set to 0.
    struct row {
        int device_n, subtype, color;
        std::uint8_t c0, alpha;
        int want;   // mask value
    };
    // The first row comes to about 100, which is 200 scaled by 128 / 255. The last row has an
    // alpha of 1 on purpose: if RGB luminosity were scaled by alpha as gray is, the value would be
    // close to 0 and not 76. The alpha rows use colours that differ from their alpha, so a mix-up
    // of planes shows.
    const row rows[] = {
        // Gray luminosity: composed over black with its own alpha first.
        {1, 1, PDF14_GROUP_GRAY, 200, 128, mul8(200, 128)},
        {3, 1, PDF14_GROUP_GRAY, 200, 255, 200},
        // Alpha masks take the alpha plane, also in RGB.
        {3, 0, PDF14_GROUP_RGB, 10, 77, 77},
        {1, 0, PDF14_GROUP_GRAY, 10, 99, 99},
        // RGB luminosity without profiles: the luminosity where alpha is not 0.
        {3, 1, PDF14_GROUP_RGB, 255, 1, 76},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        open(r.device_n, 3, 2);
        auto m = p14dev_mask(r.subtype, r.color);
        const kq_rect box = p14dev_box(0, 0, 3, 2);
        ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.mem()), 0);
        pdf14_buf* mb = top();
        ASSERT_NE(mb->data, nullptr);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // The number of colour planes follows the mask's colour model and not the
                // device's, so the loop is bounded by the buffer's own channel count.
                for (int k = 0; k < mb->channels - 1; ++k) p14dev_at(mb, k, x, y) = k == 0 ? r.c0 : 0;
                p14dev_at(mb, mb->channels - 1, x, y) = r.alpha;
            }
        ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
        ASSERT_NE(ctx()->mask_stack, nullptr);
        pdf14_buf* mask = ctx()->mask_stack->rc_mask->mask_buf;
        // The buffer record taken off the group stack becomes the mask itself, cut down to a
        // single plane. The pointer read before the end therefore stays good.
        ASSERT_EQ(mask, mb);
        EXPECT_EQ(mask->channels, 1);
        EXPECT_EQ(mask->planes, 1);
        // Pixel (2, 1) is the last one of the 3 x 2 mask, in the second row, so a wrong row stride
        // would show as well.
        EXPECT_EQ(p14dev_at(mask, 0, 2, 1), r.want);
        EXPECT_EQ(dev.color_info.num_components, r.device_n);
        // The next round fills dev anew, which would lose a context that is still open.
        pdf14_close(&dev);
    }
}

TEST_F(Pdf14Device, MaskBackgroundFillsTheInitialPlanes) {
    open(3, 2, 2);
    auto m = p14dev_mask(1, PDF14_GROUP_RGB);
    m.background_count = 3;
    // 0.25 x 255 is 63.75. The buffer's alpha is rounded and becomes 64, while the first plane
    // holds the truncated value 63, so the two checks below differ by one.
    m.gray_background = 0.25f;
    const kq_rect box = p14dev_box(0, 0, 2, 2);
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.mem()), 0);
    EXPECT_EQ(top()->alpha, 64);
    EXPECT_EQ(p14dev_at(top(), 0, 1, 1), 63);
    // The planes after the first, alpha among them, start at 255.
    EXPECT_EQ(p14dev_at(top(), 1, 1, 1), 255);
    EXPECT_EQ(p14dev_at(top(), 3, 1, 1), 255);
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
}

TEST_F(Pdf14Device, SoftMaskAppliesPerPixelThroughItsTransferTable) {
    open(1, 4, 1);
    auto m = p14dev_mask(0, PDF14_GROUP_GRAY);
    m.transfer_table[200] = 100;   // everything else identity
    // The mask leaves out column 0 of the page, so one pixel of the group lies outside it and
    // shows what the background does.
    const kq_rect mbox = p14dev_box(1, 0, 4, 1);
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &mbox, &pis, env.mem()), 0);
    // Subtype 0 reads alpha, so the mask values go into plane 1. The three pixels carry 0, the
    // altered entry 200, and 255.
    p14dev_at(top(), 1, 1, 0) = 0;
    p14dev_at(top(), 1, 2, 0) = 200;
    p14dev_at(top(), 1, 3, 0) = 255;
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
    pdf14_buf* base = top();
    for (int x = 0; x < 4; ++x) p14dev_at(base, 1, x, 0) = 255;   // black, opaque
    auto g = p14dev_group(PDF14_GROUP_GRAY, true);
    const kq_rect gbox = p14dev_box(0, 0, 4, 1);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &gbox, &pis, env.mem()), 0);
    // The mask waits in the group's buffer while the group is filled and acts once, when the group
    // is composed.
    EXPECT_EQ(ctx()->mask_stack, nullptr);
    for (int x = 0; x < 4; ++x) {
        p14dev_at(top(), 0, x, 0) = 255;
        p14dev_at(top(), 1, x, 0) = 255;
    }
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    // Column 0 lies outside the mask: not composed.  Then mask values 0,
    // 200 and 255 give group alphas 0, 100 and 255.
    const int alphas[] = {0, 100, 255};
    EXPECT_EQ(p14dev_at(base, 0, 0, 0), 0);
    // Column x uses alphas[x - 1], since the mask's first column is page column 1.
    for (int x = 1; x < 4; ++x) {
        std::uint8_t dst[2] = {0, 255};
        const std::uint8_t src[2] = {255, 255};
        art_pdf_composite_group_8(dst, nullptr, src, 1, alphas[x - 1], 0, &gray_blending_procs);
        EXPECT_EQ(p14dev_at(base, 0, x, 0), dst[0]) << x;
    }
    // White over black makes the gray result equal to the group alpha: 200 goes through the table
    // to 100, and 100 is what is painted.
    EXPECT_EQ(p14dev_at(base, 0, 2, 0), 100);
    EXPECT_EQ(p14dev_at(base, 0, 3, 0), 255);
    // The soft mask is still current after the group.
    ASSERT_NE(ctx()->mask_stack, nullptr);
    EXPECT_NE(ctx()->mask_stack->rc_mask->mask_buf, nullptr);
}

TEST_F(Pdf14Device, TransparencyStateSavesAndRestoresTheSoftMask) {
    open(1, 2, 1);
    const kq_rect box = p14dev_box(0, 0, 2, 1);
    auto m = p14dev_mask(0, PDF14_GROUP_GRAY);
    // No pixels are written to either mask in this test; what it follows is which buffer each
    // stack element holds.
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.mem()), 0);
    pdf14_buf* first = top();
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
    ASSERT_EQ(ctx()->mask_stack->rc_mask->mask_buf, first);
    ASSERT_EQ(pdf14_push_transparency_state(&dev, &pis), 0);
    // The push adds an element that shares the counted mask and copies no pixels, so the count
    // rises to 2.
    EXPECT_EQ(ctx()->mask_stack->rc_mask->rc.ref_count, 2);
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.mem()), 0);
    pdf14_buf* second = top();
    ASSERT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0);
    // Setting a new mask replaces it only in the current element. That element gives up its share
    // of the first mask, which brings its count back to 1.
    EXPECT_EQ(ctx()->mask_stack->rc_mask->mask_buf, second);
    // The first mask lives on in the saved state.
    ASSERT_NE(ctx()->mask_stack->previous, nullptr);
    EXPECT_EQ(ctx()->mask_stack->previous->rc_mask->mask_buf, first);
    EXPECT_EQ(ctx()->mask_stack->previous->rc_mask->rc.ref_count, 1);
    // The pop drops the current element together with the second mask and makes the saved one
    // current again.
    ASSERT_EQ(pdf14_pop_transparency_state(&dev, &pis), 0);
    ASSERT_NE(ctx()->mask_stack, nullptr);
    EXPECT_EQ(ctx()->mask_stack->rc_mask->mask_buf, first);
    EXPECT_EQ(ctx()->mask_stack->previous, nullptr);
    // Without a current element push and pop do nothing.
    ASSERT_EQ(pdf14_pop_transparency_state(&dev, &pis), 0);
    // The last element has nothing below it, so popping it leaves the stack empty and no soft mask
    // in force.
    EXPECT_EQ(ctx()->mask_stack, nullptr);
    EXPECT_EQ(pdf14_push_transparency_state(&dev, &pis), 0);
    EXPECT_EQ(pdf14_pop_transparency_state(&dev, &pis), 0);
    EXPECT_EQ(ctx()->mask_stack, nullptr);
}

// ---- Colour models ------------------------------------------------------------------------

struct p14dev_model_snapshot {
    // A plain copy of what a group's colour switch may touch in the device, the imager state and
    // the context. The pointers are copied without taking references, so a snapshot is good for
    // comparing only while the profile is held elsewhere.
    kx_device_color_info ci;
    dev_proc_get_color_mapping_procs mapping;
    dev_proc_get_color_comp_index comp_index;
    const pdf14_nonseparable_blending_procs_t* blend;
    const pdf14_procs_t* pixel;
    kqicc_profile* profile;
    kx_get_cmap_procs_proc selector;
    int additive;
};

// Reads the additive flag through dev.ctx, so the device must be open.
p14dev_model_snapshot p14dev_take(const pdf14_device& dev, const kq_imager_state& pis) {
    return {dev.color_info, dev.procs.get_color_mapping_procs, dev.procs.get_color_comp_index, dev.blend_procs,
            dev.pixel_procs, dev.icc_profile, pis.get_cmap_procs, dev.ctx->additive};
}

void p14dev_expect_same(const p14dev_model_snapshot& a, const p14dev_model_snapshot& b) {
    // The whole record is compared byte by byte, so a restore must bring back the component bits
    // and shifts as well as the counts and the polarity.
    EXPECT_EQ(std::memcmp(&a.ci, &b.ci, sizeof a.ci), 0);
    EXPECT_EQ(a.mapping, b.mapping);
    EXPECT_EQ(a.comp_index, b.comp_index);
    EXPECT_EQ(a.blend, b.blend);
    EXPECT_EQ(a.pixel, b.pixel);
    EXPECT_EQ(a.profile, b.profile);
    EXPECT_EQ(a.selector, b.selector);
    EXPECT_EQ(a.additive, b.additive);
}

TEST_F(Pdf14Device, NestedGroupsRestoreEachColourModel) {
    open(3, 4, 4);
    // Each group's model differs from the one around it, so each begin has to save and switch.
    const int codes[] = {PDF14_GROUP_GRAY, PDF14_GROUP_RGB, PDF14_GROUP_CMYK};
    const int counts[] = {1, 3, 4};
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    std::vector<p14dev_model_snapshot> before;
    for (int i = 0; i < 3; ++i) {
        // Taken before the begin, so before[i] is the model outside group i: before[0] is the
        // page's, and before[2] is that of the RGB group.
        before.push_back(p14dev_take(dev, pis));
        auto g = p14dev_group(codes[i]);
        ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
        EXPECT_EQ(dev.color_info.num_components, counts[i]);
        EXPECT_EQ(top()->channels, counts[i] + 1);
        EXPECT_EQ(ctx()->additive, counts[i] != 4);
        EXPECT_EQ(dev.blend_procs, counts[i] == 1 ? &gray_blending_procs
                                   : counts[i] == 3 ? &rgb_blending_procs
                                                    : &cmyk_blending_procs);
        // The imager state is switched along with the device, or colours would still be mapped by
        // the page's selector.
        EXPECT_NE(pis.get_cmap_procs, p14dev_test_selector);
        EXPECT_EQ(dev.color_info.depth, 8 * counts[i]);
    }
    // Groups end in the reverse of the order they were begun. Checking after each end shows that
    // every level was saved separately, and not just the outermost.
    for (int i = 2; i >= 0; --i) {
        ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
        p14dev_expect_same(p14dev_take(dev, pis), before[i]);
    }
    EXPECT_EQ(pis.get_cmap_procs, p14dev_test_selector);
}

// A target that paints every colorant name it is asked for, at component 2.
int p14dev_spot_target_index(kx_device*, const char*, int, int) { return 2; }

TEST_F(Pdf14Device, CmykGroupOnASpotCompositorTakesTheSpotModel) {
    // A band-list CMYK+spot compositor of six components (it changes colour
    // model for groups, unlike the direct one).
    p14dev_make(&dev, env.mem(), 4, 4, 4);
    dev.name = "pdf14clistcmykspot";
    // The counts are raised to six only after p14dev_make has set up four components. The
    // fixture's open() would overwrite this, so the device is filled, changed and opened by hand.
    dev.color_info.num_components = dev.color_info.max_components = 6;
    // The process names come first in the lookup: Magenta is the second of the four and gives 1,
    // while spot names are numbered from 4 upward.
    dev.spot_params.process_names = DeviceCMYKComponents;
    dev.spot_params.process_count = 4;
    kx_device target{};
    // The target answers 2 for any name, so a result of 2 for a spot below would mean that the
    // target's number had been passed through.
    target.procs.get_color_comp_index = p14dev_spot_target_index;
    dev.target = &target;
    pis = p14dev_imager(env.mem());
    ASSERT_EQ(pdf14_open(&dev), 0);
    const auto before = p14dev_take(dev, pis);
    // The procedure is read from the device at each call, so the same lambda tests the plain
    // lookup now and the spot lookup once the group is open.
    auto lookup = [&](const std::string& name) {
        return dev.procs.get_color_comp_index(&dev, name.c_str(), static_cast<int>(name.size()), 1);
    };
    EXPECT_EQ(lookup("Spot0"), -1);   // the plain CMYK lookup knows no spots
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    auto g = p14dev_group(PDF14_GROUP_CMYK);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    ASSERT_EQ(dev.color_info.num_components, 4);
    EXPECT_EQ(dev.pixel_procs, &cmykspot_pdf14_procs);
    // Colours map with the spots cleared, K taking gray.
    ASSERT_EQ(dev.procs.get_color_mapping_procs(&dev), &pdf14_DeviceCMYKspot_procs);
    // Filling with 9 makes an output that is not written stand out from one cleared to 0.
    frac out[4] = {9, 9, 9, 9};
    dev.procs.get_color_mapping_procs(&dev)->map_gray(&dev, frac_1 / 4, out);
    // The expected K is written as frac_1 minus the very quotient passed in, so the rounding of
    // the division cannot cause a difference.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 0, frac_1 - frac_1 / 4}));
    // Names are looked up in the spot parameters and added there; with the
    // four components of the group none has a component of its own (64).
    EXPECT_EQ(lookup("Magenta"), 1);
    // Each name is new, so it is added to the list before 64 is returned. The count after the loop
    // proves the adding, which the return value does not show.
    for (int k = 0; k < 63; ++k) ASSERT_EQ(lookup("Spot" + std::to_string(k)), 64) << k;
    EXPECT_EQ(dev.spot_params.separations.num_separations, 63);
    // A name already in the list gives the four process inks plus its position: 4 + 7 = 11.
    EXPECT_EQ(lookup("Spot7"), 4 + 7);   // known
    EXPECT_EQ(lookup("Spot63"), 64);     // no room: not added
    EXPECT_EQ(lookup("Spot64"), 64);
    // The two refused names left the list unchanged at 63.
    EXPECT_EQ(dev.spot_params.separations.num_separations, 63);
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    p14dev_expect_same(p14dev_take(dev, pis), before);
    // The lookups allocated the names, and the test must return them itself before the heap is
    // checked.
    free_separation_names(kq_memory_stable(env.mem()), &dev.spot_params.separations);
}

TEST_F(Pdf14Device, UnsupportedGroupColoursAreRefusedWithNothingChanged) {
    open(3, 4, 4);
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    const auto before = p14dev_take(dev, pis);
    pdf14_buf* base = top();
    auto g = p14dev_group(PDF14_GROUP_NCOMP);
    EXPECT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), kq_error_rangecheck);
    // The enumerators are converted to int so that the braced list has one element type, which the
    // loop needs.
    for (int code : {int{PDF14_GROUP_NCOMP}, int{PDF14_GROUP_INHERIT}, 7, -1}) {
        EXPECT_EQ(pdf14_update_device_color_procs(&dev, code, 0, &pis, nullptr), kq_error_rangecheck) << code;
    }
    EXPECT_EQ(top(), base);
    // The colour record in the base buffer must still be empty. A model saved before the refusal
    // would otherwise be restored later by mistake.
    EXPECT_FALSE(base->parent_color->get_color_mapping_procs);
    p14dev_expect_same(p14dev_take(dev, pis), before);
    // A profile with 2 or 5 components has no colour model here.
    for (int channels : {2, 5}) {
        kqicc_profile* odd = kqicc_profile_new(nullptr, env.mem(), "odd", 3);
        ASSERT_NE(odd, nullptr);
        odd->channels_in = static_cast<std::uint8_t>(channels);
        // The hash is set by hand and marked valid, so this profile, which has been given no data,
        // can be matched with the group's icc_hash.
        odd->hash = 1234;
        odd->hash_valid = 1;
        auto gi = p14dev_group(PDF14_GROUP_ICC);
        gi.icc_profile = odd;
        gi.icc_hash = 1234;
        EXPECT_EQ(pdf14_begin_transparency_group(&dev, &gi, &box, &pis, env.mem()), kq_error_rangecheck);
        EXPECT_EQ(top(), base);
        p14dev_expect_same(p14dev_take(dev, pis), before);
        // A refused begin must give back any reference it took. The one left belongs to the test,
        // which releases it next.
        EXPECT_EQ(odd->rc.ref_count, 1);
        rc_decrement(odd, "test");
    }
    // Without a buffer there is nothing to save the model in.
    pdf14_close(&dev);
    // An empty context on the stack: the update finds no buffer and must answer with an error of
    // its own, distinct from that for a bad colour.
    pdf14_ctx empty{};
    dev.ctx = &empty;
    EXPECT_EQ(pdf14_update_device_color_procs(&dev, PDF14_GROUP_GRAY, 0, &pis, nullptr), kq_error_undefined);
    // The context belongs to this function and not to the heap, so it must be detached before
    // TearDown closes the device.
    dev.ctx = nullptr;
}

// Groups with profiles: the device takes each group's profile and gets its
// own back, with every reference returned.
struct Pdf14DeviceIcc : Pdf14Device {
    kq_state* pgs = nullptr;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
    }
    // Closing the device comes first, while the profiles and caches that its groups may use still
    // exist. Then the reference taken in open_icc is returned, the graphics state is freed and the
    // I/O devices are shut down. The base teardown, which looks at the heap, has to be last.
    void TearDown() override {
        pdf14_close(&dev);
        rc_decrement(dev.icc_profile, "test");
        dev.icc_profile = nullptr;
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        Pdf14Device::TearDown();
    }
    void open_icc(int n, int width, int height) {
        open(n, width, height);
        kq_imager_state* mine = pgs;
        // The fixture's imager state with the manager and caches of pgs.
        pis.icc_manager = mine->icc_manager;
        pis.icc_link_cache = mine->icc_link_cache;
        pis.icc_profile_cache = mine->icc_profile_cache;
        kqicc_manager* m = pgs->icc_manager;
        dev.icc_profile = n == 1 ? m->gray_default : n == 3 ? m->rgb_default : m->cmyk_default;
        // The device now holds the profile as well. Without this reference the decrement in
        // TearDown would release one that belongs to the manager.
        rc_increment(dev.icc_profile);
    }
};

TEST_F(Pdf14DeviceIcc, NestedProfileGroupsRestoreModelAndProfile) {
    open_icc(3, 4, 4);
    kqicc_manager* m = pgs->icc_manager;
    kqicc_profile* profiles[] = {m->gray_default, m->rgb_default, m->cmyk_default};
    std::int64_t counts_before[3];
    // Counted after open_icc, so the device's own reference to the RGB default is part of the
    // starting value.
    for (int i = 0; i < 3; ++i) counts_before[i] = profiles[i]->rc.ref_count;
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    std::vector<p14dev_model_snapshot> before;
    for (kqicc_profile* p : profiles) {
        before.push_back(p14dev_take(dev, pis));
        auto g = p14dev_group(PDF14_GROUP_ICC);
        g.icc_profile = p;
        // The group carries both the profile and its hash, as the tests with a hash alone take
        // another path, through the band list.
        g.icc_hash = kqicc_profile_hash(p);
        ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
        EXPECT_EQ(dev.icc_profile, p);
        EXPECT_EQ(dev.color_info.num_components, p->channels_in);
    }
    // The RGB group inside the gray one is isolated (other profile).
    EXPECT_TRUE(top()->saved->isolated);
    for (int i = 2; i >= 0; --i) {
        ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
        p14dev_expect_same(p14dev_take(dev, pis), before[i]);
    }
    // Three switches and three restores must cancel out for each profile. A count too high is a
    // leak, and one too low would free a default still in use.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(profiles[i]->rc.ref_count, counts_before[i]);
}

TEST_F(Pdf14DeviceIcc, InheritedGroupKeepsTheModelAndIsNotForcedIsolated) {
    open_icc(3, 4, 4);
    const auto before = p14dev_take(dev, pis);
    auto g = p14dev_group(PDF14_GROUP_INHERIT);
    const kq_rect box = p14dev_box(0, 0, 4, 4);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    // The group takes over the model around it, so there is no change of colour that would force
    // it to be isolated.
    EXPECT_FALSE(top()->isolated);
    EXPECT_EQ(dev.icc_profile, before.profile);
    EXPECT_EQ(dev.color_info.num_components, 3);
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
    p14dev_expect_same(p14dev_take(dev, pis), before);
}

TEST_F(Pdf14DeviceIcc, GrayProfileGroupIsConvertedThroughALinkToNeutralRgb) {
    open_icc(3, 4, 1);
    pdf14_buf* base = top();
    auto g = p14dev_group(PDF14_GROUP_ICC);
    g.icc_profile = pgs->icc_manager->gray_default;
    g.icc_hash = kqicc_profile_hash(g.icc_profile);
    const kq_rect box = p14dev_box(0, 0, 4, 1);
    ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.mem()), 0);
    const std::uint8_t grays[4] = {0, 60, 180, 255};
    for (int x = 0; x < 4; ++x) {
        p14dev_at(top(), 0, x, 0) = grays[x];
        // The pixels are opaque, so composing replaces the empty page and the result shows the
        // colour conversion alone.
        p14dev_at(top(), 1, x, 0) = 255;
    }
    ASSERT_EQ(pdf14_end_transparency_group(&dev, &pis), 0) << env.err();
    // Starting at -1 lets the first gray pass the strict comparison even if it converts to exactly
    // 0.
    int last = -1;
    for (int x = 0; x < 4; ++x) {
        const int r = p14dev_at(base, 0, x, 0), gg = p14dev_at(base, 1, x, 0), b = p14dev_at(base, 2, x, 0);
        // The conversion goes through real profiles, so the channels may differ a little by
        // rounding. Neutral is taken to mean within 3 of green.
        EXPECT_NEAR(r, gg, 3);
        EXPECT_NEAR(b, gg, 3);
        EXPECT_GT(gg, last);   // darker grays stay darker
        last = gg;
        EXPECT_EQ(p14dev_at(base, 3, x, 0), 255);
    }
    // Black and white may each be off by at most 3: up to 3 at the dark end and down to 252 at the
    // light end.
    EXPECT_LE(p14dev_at(base, 1, 0, 0), 3);
    EXPECT_GE(p14dev_at(base, 1, 3, 0), 252);
}

TEST_F(Pdf14DeviceIcc, SoftMaskColourSwapsTheDefaultsWhileCounted) {
    open_icc(3, 2, 2);
    kqicc_manager* m = pgs->icc_manager;
    kqicc_profile* gray = m->gray_default;
    kqicc_profile* rgb = m->rgb_default;
    kqicc_profile* cmyk = m->cmyk_default;
    const std::int64_t gray_count = gray->rc.ref_count;
    // The first call makes the soft-mask profile set and puts its three profiles in place of the
    // manager's defaults.
    ASSERT_EQ(pdf14_increment_smask_color(&pis, &dev), 0) << env.err();
    ASSERT_NE(m->softmask_set, nullptr);
    EXPECT_EQ(m->gray_default, m->softmask_set->smask_gray);
    EXPECT_EQ(m->rgb_default, m->softmask_set->smask_rgb);
    EXPECT_EQ(m->cmyk_default, m->softmask_set->smask_cmyk);
    ASSERT_EQ(pdf14_increment_smask_color(&pis, &dev), 0);
    // A nested call only raises the count; the defaults were swapped already. Swapping twice would
    // record the soft-mask profiles as the originals.
    EXPECT_EQ(dev.smask_color->ref_count, 2);
    ASSERT_EQ(pdf14_decrement_smask_color(&pis, &dev), 0);
    // One use is still open, so the soft-mask profiles must stay in place until the last
    // decrement.
    EXPECT_EQ(m->gray_default, m->softmask_set->smask_gray);
    ASSERT_EQ(pdf14_decrement_smask_color(&pis, &dev), 0);
    EXPECT_EQ(dev.smask_color, nullptr);
    // The very same profile objects return, and the counts below show that the swap and its
    // reversal left no reference over.
    EXPECT_EQ(m->gray_default, gray);
    EXPECT_EQ(m->rgb_default, rgb);
    EXPECT_EQ(m->cmyk_default, cmyk);
    EXPECT_EQ(gray->rc.ref_count, gray_count);
    // The set stays with the manager after the last use, holding its profiles by one reference
    // each as seen here for gray.
    EXPECT_EQ(m->softmask_set->smask_gray->rc.ref_count, 1);
}

int p14dev_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// A small banded printer: the band list the device reads profiles back from.
const kx_device_printer k_p14dev_band = kx_make_prn_prototype(
    sizeof(kx_device_printer), "p14devband", 64, 64, 72, 72,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(p14dev_print_nothing));

TEST_F(Pdf14DeviceIcc, ProfileMissingFromTheBandListIsReported) {
    open_icc(3, 4, 4);
    // The seam is global to the process, so it has to be put back at the end of the test or later
    // tests would open banded printers too.
    kx_prn_banding_seam = {nullptr, clist_open_band_list};
    kx_device* band = nullptr;
    ASSERT_EQ(kq_copydevice(&band, &k_p14dev_band, env.mem()), 0);
    kx_device_printer* prn = prn_dev(band);
    // Banding is forced, because a page this small could otherwise be kept in memory without a
    // band list to search.
    prn->space_params.banding_type = kx_banding_always;
    ASSERT_EQ(kq_opendevice(band), 1);
    dev.clist_device = band;
    const auto before = p14dev_take(dev, pis);
    // Emptying the captured output makes sure that the message looked for below comes from the
    // next call.
    env.clear_output();
    // The hash 0x1234 belongs to no profile written to this band list. The search fails, and the
    // model must not have been touched by then.
    EXPECT_EQ(pdf14_update_device_color_procs(&dev, PDF14_GROUP_ICC, 0x1234, &pis, nullptr), kq_error_unknownerror);
    EXPECT_NE(env.err().find("ICC data not found in clist"), std::string::npos) << env.err();
    p14dev_expect_same(p14dev_take(dev, pis), before);
    EXPECT_FALSE(top()->parent_color->get_color_mapping_procs);
    // Without a band list and without a profile there is nothing to switch to.
    dev.clist_device = nullptr;
    // The error differs from the one above: with nowhere to look the request itself is invalid,
    // while before a lookup was made and failed.
    EXPECT_EQ(pdf14_update_device_color_procs(&dev, PDF14_GROUP_ICC, 0x1234, &pis, nullptr), kq_error_rangecheck);
    clist_close(band);
    kq_closedevice(band);
    rc_decrement(band, "test");
    kx_prn_banding_seam = {nullptr, nullptr};
}

// ---- Allocation failures ----------------------------------------------------------------

struct Pdf14DeviceAlloc : Pdf14Device {
    // Runs `op` with the heap's byte limit at every size from what is in use up
    // to what the operation needs; each refusal must give -25 and leave the
    // stacks and the colour model as they were.  Returns the number of refusals.
    template <class Op, class Undo>
    int fail_each_allocation(Op op, Undo undo) {
        // The limit sits on the heap itself, so the device under test must have been opened with
        // env.heap().
        kq_malloc_memory_t* heap = env.heap_record();
        int refusals = 0;
        // The limit grows one byte at a time, so each allocation the operation makes is refused at
        // some point, and so is each later one after the earlier ones have succeeded. The upper
        // bound ends the loop if the operation keeps failing.
        for (std::int64_t extra = 0; extra < 100000; ++extra) {
            // The state is read anew in each round, because a refused call has to return to
            // exactly the state it started from.
            pdf14_buf* top = dev.ctx->stack;
            pdf_mask* mask = dev.ctx->mask_stack;
            const int depth = dev.ctx->mask_depth;
            const auto model = p14dev_take(dev, pis);
            const std::int64_t used = heap->used;
            heap->limit = used + extra;
            const int code = op();
            // The limit is lifted before anything else runs, so neither the checks nor undo() can
            // be refused memory.
            heap->limit = std::numeric_limits<std::int64_t>::max();
            if (code == 0) {
                undo();
                return refusals;
            }
            ++refusals;
            EXPECT_EQ(code, kq_error_vmerror);
            EXPECT_EQ(dev.ctx->stack, top);
            EXPECT_EQ(dev.ctx->mask_stack, mask);
            EXPECT_EQ(dev.ctx->mask_depth, depth);
            // Equal use means that whatever was allocated before the refusal has been freed again.
            EXPECT_EQ(heap->used, used);
            p14dev_expect_same(p14dev_take(dev, pis), model);
            // Stopping at the first failure avoids repeating the same message for thousands of
            // byte sizes.
            if (::testing::Test::HasFailure()) return refusals;
        }
        ADD_FAILURE() << "never succeeded";
        return refusals;
    }
};

TEST_F(Pdf14DeviceAlloc, BeginGroupAndMaskChangeNothingWhenRefused) {
    // The device allocates from the heap itself so that its limit applies.
    open(3, 6, 4, env.heap());
    const kq_rect box = p14dev_box(1, 1, 5, 4);
    // The RGB group keeps the page's model and the gray one replaces it, so the second round also
    // tests that a refusal undoes a colour switch.
    for (int code : {PDF14_GROUP_RGB, PDF14_GROUP_GRAY}) {
        auto g = p14dev_group(code);
        const int refusals = fail_each_allocation(
            [&] { return pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.heap()); },
            [&] { EXPECT_EQ(pdf14_end_transparency_group(&dev, &pis), 0); });
        // With the limit rising by single bytes, the number of refusals equals the smallest number
        // of extra bytes with which the begin succeeds. A count of 100 or less would mean that the
        // limit did not reach its allocations.
        EXPECT_GT(refusals, 100);   // buffer record, colour record and data each refused
    }
    // A mask, at top level (sharing the current mask) and inside a group.
    for (int inside = 0; inside < 2; ++inside) {
        auto g = p14dev_group(PDF14_GROUP_RGB);
        if (inside) {
            // This begin runs without a limit. It only prepares the state in which the mask is
            // then refused.
            ASSERT_EQ(pdf14_begin_transparency_group(&dev, &g, &box, &pis, env.heap()), 0);
        }
        auto m = p14dev_mask(1, PDF14_GROUP_GRAY);
        const int refusals = fail_each_allocation(
            [&] { return pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.heap()); },
            [&] { EXPECT_EQ(pdf14_end_transparency_mask(&dev, &pis), 0); });
        EXPECT_GT(refusals, 256);
        if (inside) {
            // The mask has been ended by undo() by now, so the group is on top again and is the
            // one that this call ends.
            EXPECT_EQ(pdf14_end_transparency_group(&dev, &pis), 0);
        }
    }
}

TEST_F(Pdf14DeviceAlloc, RefusedEndMaskLeavesTheMaskOnTheStack) {
    open(3, 6, 4, env.heap());
    const kq_rect box = p14dev_box(1, 1, 5, 4);
    auto m = p14dev_mask(1, PDF14_GROUP_GRAY);
    ASSERT_EQ(pdf14_begin_transparency_mask(&dev, &m, &box, &pis, env.heap()), 0);
    // Kept because ending the mask turns this same record into the soft mask, which is checked
    // below.
    pdf14_buf* mask = top();
    // The new mask plane and the element that will hold it are refused in turn.
    const int refusals = fail_each_allocation([&] { return pdf14_end_transparency_mask(&dev, &pis); }, [] {});
    EXPECT_GT(refusals, 50);
    EXPECT_EQ(ctx()->mask_depth, 0);
    ASSERT_NE(ctx()->mask_stack, nullptr);
    EXPECT_EQ(ctx()->mask_stack->rc_mask->mask_buf, mask);
    // The page's model comes back only with the end that succeeds; after each refusal the helper
    // expected the mask's own.
    EXPECT_EQ(dev.color_info.num_components, 3);
}

}  // namespace
}  // namespace corvane
