// Output of the compositor's page: blending over the background, the
// offers to a target's put_image, the image fallback and the per-pixel
// routes, checked against each other on memory pages.
#include "base/transparency/pdf14_output.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/devices/raw/bit_device.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/transparency/pdf14_color.h"

namespace corvane {
namespace {

// Checks how the compositor's page reaches a target, against values worked out here and against
// the results of other routes. The two blend tests compare the row form and the in-place form with
// fixed cases and with the written-out formula. The fixture tests open a compositor, fill its page
// buffer by hand, and look at what a recording target received or what a memory page holds. The
// recorders work through file-level pointers, which a test sets before it calls the output code.
// Output can blend the buffer in place, so expected blends are computed beforehand and the buffer
// is restored between routes.
TEST(Pdf14OutputBlend, PixelsOverTheBackground) {
    struct blend_case {
        int c, a, bg, want;
    } cases[] = {
        {0, 128, 255, 127}, {200, 128, 0, 100}, {77, 255, 0, 77}, {77, 0, 255, 255}, {77, 0, 0, 0}, {255, 1, 0, 1},
    };
    for (const blend_case& k : cases) {
        std::uint8_t planes[2] = {static_cast<std::uint8_t>(k.c), static_cast<std::uint8_t>(k.a)};
        std::uint8_t row = 0;
        // The row form only reads its source, so it runs first; the in-place form below then
        // overwrites planes[0]. For c 200 and alpha 128 over 0 both must give 100.
        kx_build_blended_image_row(planes, 1, 1, 1, static_cast<std::uint8_t>(k.bg), &row);
        EXPECT_EQ(row, k.want) << k.c << " " << k.a << " " << k.bg;
        kx_blend_image_buffer(planes, 1, 1, 1, 1, 1, static_cast<std::uint8_t>(k.bg));
        EXPECT_EQ(planes[0], k.want);
        EXPECT_EQ(planes[1], k.a);   // alpha untouched
    }
    // In place and row by row agree on a random 3-component buffer.
    std::mt19937 rng(5);
    // The stride is one byte wider than the row and a plane takes 24 bytes, so code that mistakes
    // width for stride reads the wrong samples.
    constexpr int w = 7, h = 3, stride = 8, ps = stride * h;
    std::vector<std::uint8_t> buf(4 * ps);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < h; ++y) {
        std::uint8_t line[3 * w];
        // These rows must be built before the in-place blend below, which destroys the colours
        // they are computed from.
        kx_build_blended_image_row(buf.data() + y * stride, ps, w, 3, 255, line);
        rows.insert(rows.end(), line, line + 3 * w);
    }
    kx_blend_image_buffer(buf.data(), w, h, stride, ps, 3, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(buf[k * ps + y * stride + x], rows[(y * w + x) * 3 + k]) << x << "," << y << " " << k;
}

// Every component value under every alpha, over white, over no ink and
// over another background, on rows long enough to span several chunks of
// the row code, against the arithmetic written out here.
TEST(Pdf14OutputBlend, EveryValueAndAlphaMatchTheFormula) {
    // For the last five pixels x >> 8 is 256, which is stored as alpha 0.
    constexpr int w = 65536 + 5;   // (c, a) = (x & 255, x >> 8), then a few more
    auto want_value = [](int c, int a, int bg) {
        // The two shortcuts agree with the general formula: at alpha 255, t is 128 and the shifts
        // leave nothing to add to c.
        if (a == 255) return c;
        if (a == 0) return bg;
        // t may be negative, and the shifts must round down. With c 200, a 128 and bg 0, t is
        // -25272, t >> 8 is -99, the sum shifted is -100 and the result is 100.
        const int t = (255 - a) * (bg - c) + 128;
        return c + ((t + (t >> 8)) >> 8);
    };
    for (int n : {1, 3, 4, 5}) {
        // Three spare bytes after each plane keep the plane stride different from the width.
        const std::size_t ps = w + 3;
        std::vector<std::uint8_t> planes(ps * static_cast<std::size_t>(n + 1));
        for (int x = 0; x < w; ++x) {
            // The multiplier 2k + 1 is odd, so each plane still runs through all 256 values under
            // every alpha, but in an order of its own. A mix-up of planes therefore shows.
            for (int k = 0; k < n; ++k)
                planes[static_cast<std::size_t>(k) * ps + x] = static_cast<std::uint8_t>((x & 255) * (2 * k + 1) + k);
            planes[static_cast<std::size_t>(n) * ps + x] = static_cast<std::uint8_t>(x >> 8);
        }
        for (int bg : {255, 0, 77}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " bg " << bg);
            std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * n);
            kx_build_blended_image_row(planes.data(), static_cast<int>(ps), w, n, static_cast<std::uint8_t>(bg), row.data());
            // The blend works on a copy because planes stays the reference for want_value and for
            // the alpha comparison below.
            std::vector<std::uint8_t> in_place = planes;
            kx_blend_image_buffer(in_place.data(), w, 1, static_cast<int>(ps), static_cast<int>(ps), n,
                                  static_cast<std::uint8_t>(bg));
            int wrong = 0;
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < n; ++k) {
                    const std::size_t at = static_cast<std::size_t>(k) * ps + x;
                    const int want = want_value(planes[at], planes[static_cast<std::size_t>(n) * ps + x], bg);
                    if (row[static_cast<std::size_t>(x) * n + k] != want || in_place[at] != want) {
                        // Only the first five mismatches are printed for each setting; the count
                        // still decides the result.
                        if (++wrong <= 5) {
                            ADD_FAILURE() << "x " << x << " k " << k << ": want " << want << ", row "
                                          << int{row[static_cast<std::size_t>(x) * n + k]} << ", in place "
                                          << int{in_place[at]};
                        }
                    }
                }
            EXPECT_EQ(wrong, 0);
            // The comparison covers the whole plane stride, so a write into the three spare bytes
            // after the alpha row fails too.
            EXPECT_EQ(std::memcmp(&in_place[static_cast<std::size_t>(n) * ps], &planes[static_cast<std::size_t>(n) * ps], ps),
                      0);   // alpha untouched
        }
    }
}

// ---- A compositor with a hand-filled page buffer ------------------------------------------

void p14out_make(pdf14_device* dev, kq_memory_t* mem, int n, int width, int height) {
    *dev = pdf14_device{};
    // The assignment above wipes the whole device, so a device used before has to be closed first,
    // as RoutesAgreeOnMemoryPages does.
    dev->memory = mem;
    dev->name = n == 3 ? "pdf14RGB" : "pdf14cmyk";
    dev->width = width;
    dev->height = height;
    dev->color_info.num_components = n;
    dev->color_info.max_components = n;
    // Three components mean additive. Other counts, such as the 2 and 5 used below, take the
    // subtractive branch here and the CMYK procedures further down.
    dev->color_info.polarity = n == 3 ? kx_cinfo_polarity_additive : kx_cinfo_polarity_subtractive;
    dev->color_info.depth = static_cast<std::uint8_t>(8 * n);
    dev->procs.get_color_mapping_procs =
        n == 3 ? kx_default_DevRGB_get_color_mapping_procs : kx_default_DevCMYK_get_color_mapping_procs;
    dev->procs.get_color_comp_index =
        n == 3 ? kx_default_DevRGB_get_color_comp_index : kx_default_DevCMYK_get_color_comp_index;
    dev->blend_procs = n == 3 ? &rgb_blending_procs : &cmyk_blending_procs;
}

// A test group: a 5 x 4 area at (2, 1) with alpha 0, 255 and values between.
void p14out_paint(pdf14_buf* buf) {
    // channels counts the colour planes plus alpha, so alpha is plane n. A tag plane, when there
    // is one, is not included.
    const int n = buf->channels - 1;
    for (int y = 1; y < 5; ++y)
        for (int x = 2; x < 7; ++x) {
            // Page coordinates index the buffer directly, which holds as long as the buffer starts
            // at the page origin.
            const std::size_t o = static_cast<std::size_t>(y * buf->row_stride + x);
            for (int k = 0; k < n; ++k)
                buf->data[static_cast<std::size_t>(k * buf->plane_stride) + o] = static_cast<std::uint8_t>(40 * k + 23 * x + 11 * y);
            // Alpha 0 and 255 come only from the two modulo cases. The last form wraps in a byte,
            // for example x 6, y 4 gives 364, stored as 108, and over this area it hits neither
            // extreme.
            const int a = (x + y) % 4 == 0 ? 0 : (x + y) % 4 == 1 ? 255 : 60 * x + y;
            buf->data[static_cast<std::size_t>(n * buf->plane_stride) + o] = static_cast<std::uint8_t>(a);
        }
    // The far corner is exclusive: columns 2 to 6 and rows 1 to 4, 20 pixels. An area left
    // unmarked here would not be output.
    buf->dirty = {{2, 1}, {7, 5}};
}

// What a target's put_image was offered.
struct p14out_offer {
    // An alpha_index or tag_index of 0 means that the offer has no such plane.
    int num_comp, x, y, width, height, alpha_index, tag_index;
    std::vector<std::uint8_t> pixels;   // the offered colour planes, row by row
};
// Sets how p14out_put_image answers and keeps a log of each offer in call order, refused ones
// included.
struct p14out_recorder {
    std::vector<p14out_offer> offers;
    int refuse_alpha = 1;   // answer 0 to offers with an alpha plane
    int rows_per_offer = 0; // 0: all
};
// The put_image signature has no room for a test's own data, so the recorder is reached through
// this pointer. It refers to a local of the running test.
p14out_recorder* p14out_rec = nullptr;

// Returns the number of rows taken, counted from the top of the offer, with 0 as a refusal. The
// caller is expected to come back with the remaining rows.
int p14out_put_image(kx_device*, const std::uint8_t** planes, int num_planes, int x, int y, int width, int height,
                     int row_stride, int, int alpha_plane_index, int tag_plane_index) {
    p14out_recorder& r = *p14out_rec;
    r.offers.push_back({num_planes, x, y, width, height, alpha_plane_index, tag_plane_index, {}});
    // The offer was logged above before this refusal, so it counts in offers.size() but keeps an
    // empty pixels list.
    if (alpha_plane_index != 0 && r.refuse_alpha) return 0;
    const int rows = r.rows_per_offer ? std::min(r.rows_per_offer, height) : height;
    // Only accepted rows are copied, plane after plane within a row, so sample (x, y, k) ends up
    // at (y * num_planes + k) * width + x.
    for (int row = 0; row < rows; ++row)
        for (int k = 0; k < num_planes; ++k)
            for (int col = 0; col < width; ++col) r.offers.back().pixels.push_back(planes[k][row * row_stride + col]);
    return rows;
}

// Holds one compositor, a graphics state and the memory pages made by page(). TearDown releases
// them before the environment they were allocated from goes away.
struct Pdf14Output : testing::env_fixture {
    pdf14_device dev{};
    kq_state* pgs = nullptr;
    std::vector<kx_device_memory*> pages;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        pdf14_close(&dev);
        for (kx_device_memory* md : pages) {
            // The page takes a profile when an image is drawn on it.
            rc_decrement(md->icc_profile, "test");
            // Cleared so that closing the page cannot reach the reference just given up.
            md->icc_profile = nullptr;
            md->procs.close_device(md);
            rc_decrement(static_cast<kx_device*>(md), "test");
        }
        // TearDown also runs when SetUp stopped early, and then there may be no state to free.
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        p14out_rec = nullptr;
        env_fixture::TearDown();
    }
    // The default 9 x 6 page leaves an unpainted border on all four sides of the test area, so
    // stray writes can be seen.
    void open(int n, int width = 9, int height = 6) {
        p14out_make(&dev, env.mem(), n, width, height);
        ASSERT_EQ(pdf14_open(&dev), 0);
    }
    // Valid only after open(). The tests push no group, so the top of the stack is the page buffer
    // itself.
    pdf14_buf* base() { return dev.ctx->stack; }
    // A white (RGB) or blank (CMYK) memory page of the compositor's size.
    kx_device_memory* page(int n) {
        kx_device_memory* md = nullptr;
        // The prototypes are indexed by bits per pixel. EXPECT is used because the ASSERT macros
        // cannot return from a function that yields a value.
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[n == 4 ? 32 : 24], env.mem(), -1, nullptr), 0);
        if (!md) return nullptr;
        if (n == 4) {
            // The 32-bit prototype becomes a CMYK page before it is opened: four subtractive
            // components of 8 bits, with matching encoding, decoding and component lookup.
            md->color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                                                "DeviceCMYK");
            md->procs.encode_color = cmyk_8bit_map_cmyk_color;
            md->procs.decode_color = cmyk_8bit_map_color_cmyk;
            md->procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
            md->procs.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        }
        md->width = dev.width;
        md->height = dev.height;
        md->bitmap_allocator = env.mem();
        EXPECT_EQ(md->procs.open_device(md), 0);
        // The fill equals the background used for blending, so pixels with alpha 0 look the same
        // as pixels never written.
        const std::uint8_t fill = n == 4 ? 0 : 255;
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], fill, static_cast<std::size_t>(n * md->width));
        // Registering the page hands it to TearDown; tests must not release it themselves.
        pages.push_back(md);
        return md;
    }
    // Takes n * width bytes from each row and so leaves out any padding at the row ends, whose
    // content is not defined by the test.
    static std::vector<std::uint8_t> bytes(kx_device_memory* md, int n) {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < md->height; ++y) out.insert(out.end(), md->line_ptrs[y], md->line_ptrs[y] + n * md->width);
        return out;
    }
};

// p14out_paint is not called, so nothing is marked and both forms return 0 before they make an
// offer.
TEST_F(Pdf14Output, UnmarkedPageWritesNothing) {
    open(3);
    p14out_recorder rec;
    p14out_rec = &rec;
    kx_device target{};
    target.procs.put_image = p14out_put_image;
    EXPECT_EQ(pdf14_put_image(&dev, pgs, &target), 0);   // no begin_typed_image either: nothing was tried
    EXPECT_TRUE(rec.offers.empty());
    EXPECT_EQ(pdf14_cmykspot_put_image(&dev, pgs, &target), 0);
}

TEST_F(Pdf14Output, RefusedAlphaGetsTheBlendedArea) {
    open(3);
    p14out_paint(base());
    // The page is narrower than the dirty area: x1 = min(rect, dirty, width).
    dev.width = 6;
    // The expected pixels are taken before the call, since the output code blends this same buffer
    // in place once the alpha offer is refused.
    std::vector<std::uint8_t> want;
    const pdf14_buf* b = base();
    for (int y = 1; y < 5; ++y) {
        std::uint8_t line[3 * 4];
        kx_build_blended_image_row(b->data + y * b->row_stride + 2, b->plane_stride, 4, 3, 255, line);
        // The row comes back pixel by pixel, while the recorder stores it plane by plane, hence
        // the swapped loops.
        for (int k = 0; k < 3; ++k)
            for (int x = 0; x < 4; ++x) want.push_back(line[x * 3 + k]);
    }
    p14out_recorder rec;
    p14out_rec = &rec;
    kx_device target{};
    target.procs.put_image = p14out_put_image;
    ASSERT_EQ(pdf14_put_image(&dev, pgs, &target), 0);
    // A fatal check, because the second offer is indexed below. The first carries alpha and is
    // refused, the second is already blended.
    ASSERT_EQ(rec.offers.size(), 2u);
    const p14out_offer& first = rec.offers[0];
    // The three colour planes come first, so alpha has index 3, and num_comp does not count it.
    EXPECT_EQ(first.alpha_index, 3);
    EXPECT_EQ(first.num_comp, 3);
    EXPECT_EQ(first.tag_index, 0);
    const p14out_offer& second = rec.offers[1];
    EXPECT_EQ(second.alpha_index, 0);
    EXPECT_EQ(second.x, 2);
    EXPECT_EQ(second.y, 1);
    EXPECT_EQ(second.width, 4);
    EXPECT_EQ(second.height, 4);
    // Plane by plane per row in the recorder: regroup the expectation.
    std::vector<std::uint8_t> got = second.pixels;
    // 4 rows of 4 pixels with 3 components make 48 bytes.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
}

TEST_F(Pdf14Output, PartialRowsAreOfferedAgain) {
    open(3);
    p14out_paint(base());
    p14out_recorder rec;
    rec.refuse_alpha = 0;
    // One row is accepted at a time, so the four marked rows take four offers: y goes 1, 2, 3, 4
    // while the height falls 4, 3, 2, 1.
    rec.rows_per_offer = 1;
    p14out_rec = &rec;
    kx_device target{};
    target.procs.put_image = p14out_put_image;
    ASSERT_EQ(pdf14_put_image(&dev, pgs, &target), 0);
    ASSERT_EQ(rec.offers.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.offers[i].y, 1 + i);
        EXPECT_EQ(rec.offers[i].height, 4 - i);
        EXPECT_EQ(rec.offers[i].alpha_index, 3);   // unblended throughout
        // Each offer starts at its own row of the buffer.
        EXPECT_EQ(rec.offers[i].pixels[0], base()->data[(1 + i) * base()->row_stride + 2]);
    }
}

// A CMYK+spot target: Cyan, Magenta, Yellow and the spot "Orange", no Black.
int p14out_spot_index(kx_device*, const char* name, int size, int) {
    // The name comes with a length and need not end in a zero byte; the "Orange" stored below has
    // none.
    const std::string s(name, static_cast<std::size_t>(size));
    if (s == "Cyan") return 0;
    if (s == "Magenta") return 1;
    if (s == "Yellow") return 2;
    if (s == "Orange") return 3;
    // Black ends up here as well, which tells the output code that this target has no place for K.
    return -1;
}
// Packs four 16-bit values with component 0 on top, so component 0 is read back with a shift of 48
// and component 3 from the low 16 bits.
kx_color_index p14out_spot_encode(kx_device*, const kx_color_value cv[]) {
    kx_color_index c = 0;
    for (int i = 0; i < 4; ++i) c = (c << 16) | cv[i];
    return c;
}
struct p14out_fill {
    int x, y, w, h;
    kx_color_index color;
};
// Plays the same part as p14out_rec, for the fill procedure: it points at a local list of the
// running test.
std::vector<p14out_fill>* p14out_fills = nullptr;
int p14out_record_fill(kx_device*, int x, int y, int w, int h, kx_color_index color) {
    p14out_fills->push_back({x, y, w, h, color});
    return 0;
}

TEST_F(Pdf14Output, CmykSpotWithoutBlackReceivesNoK) {
    // A CMYK+spot compositor of five planes: C, M, Y, K and Orange.
    p14out_make(&dev, env.mem(), 5, 9, 6);
    dev.name = "pdf14cmykspot";
    ASSERT_EQ(pdf14_open(&dev), 0);
    ASSERT_EQ(base()->channels, 6);
    p14out_paint(base());
    kq_memory_t* names = kq_memory_stable(env.mem());
    // Taken from the allocator that free_separation_names is given at the end of the test; the two
    // must match.
    auto* orange = static_cast<std::uint8_t*>(kq_alloc_bytes(names, 6, "test"));
    std::memcpy(orange, "Orange", 6);
    dev.spot_params.separations.names[0] = {6, orange};
    dev.spot_params.separations.num_separations = 1;
    std::vector<p14out_fill> fills;
    p14out_fills = &fills;
    kx_device target{};
    // Component lookup, encoding and filling are the only procedures set, so this route has to get
    // by without put_image or an image.
    target.procs.get_color_comp_index = p14out_spot_index;
    target.procs.encode_color = p14out_spot_encode;
    target.procs.fill_rectangle = p14out_record_fill;
    ASSERT_EQ(pdf14_cmykspot_put_image(&dev, pgs, &target), 0);
    // Every pixel of the area is covered exactly once, by runs within rows.
    int covered = 0;
    const pdf14_buf* b = base();
    for (const p14out_fill& f : fills) {
        EXPECT_EQ(f.h, 1);
        // Each pixel of a run is compared with its own source, so a run that joins pixels of
        // different colours fails.
        for (int x = f.x; x < f.x + f.w; ++x) {
            ++covered;
            const std::size_t o = static_cast<std::size_t>(f.y * b->row_stride + x);
            const int a = b->data[5 * b->plane_stride + o];
            // The expected 16-bit value over no ink. With c 200 and alpha 128, t is 25728 and the
            // result is 200 + 25728 + 100 = 26028.
            const auto value = [&](int plane) {
                const int c = b->data[plane * b->plane_stride + o];
                if (a == 0) return 0;
                // Multiplying by 257 stretches a byte over the full 16 bits: 255 becomes 65535.
                if (a == 255) return c * 257;
                const int t = c * a + 128;
                return c + t + (t >> 8);
            };
            // Component 3 of the target carries Orange (plane 4), never K (plane 3).
            EXPECT_EQ(static_cast<int>(f.color & 0xffff), value(4)) << x << "," << f.y;
            EXPECT_EQ(static_cast<int>((f.color >> 48) & 0xffff), value(0)) << x << "," << f.y;
        }
    }
    // The 5 x 4 painted pixels. Those with alpha 0 are filled too, with no ink.
    EXPECT_EQ(covered, 20);
    free_separation_names(names, &dev.spot_params.separations);
}

TEST_F(Pdf14Output, RoutesAgreeOnMemoryPages) {
    for (int n : {3, 4}) {
        SCOPED_TRACE(n);
        // On the second pass this closes the RGB compositor before open() overwrites the device
        // record.
        pdf14_close(&dev);
        open(n);
        p14out_paint(base());
        const std::vector<std::uint8_t> saved(base()->data, base()->data + base()->planes * base()->plane_stride);
        // Without this a later route would blend twice: colour 0 at alpha 128 over white gives
        // 127, and blending that again gives 191.
        auto restore = [&] { std::memcpy(base()->data, saved.data(), saved.size()); };
        // Through the image fallback (the page has no put_image).
        kx_device_memory* by_image = page(n);
        ASSERT_EQ(pdf14_put_image(&dev, pgs, by_image), 0) << env.err();
        // Through a put_image that writes the blended rows (the buffer is
        // blended in place on the way).
        restore();
        kx_device_memory* by_put = page(n);
        p14out_recorder rec;
        p14out_rec = &rec;
        // The recorder does not draw, so the loop below copies the pixels it was offered into the
        // page.
        by_put->procs.put_image = p14out_put_image;
        ASSERT_EQ(pdf14_put_image(&dev, pgs, by_put), 0);
        ASSERT_EQ(rec.offers.size(), 2u);
        // The first offer carried alpha and was refused; this is the blended one.
        const p14out_offer& o = rec.offers[1];
        for (int y = 0; y < o.height; ++y)
            for (int x = 0; x < o.width; ++x)
                for (int k = 0; k < n; ++k)
                    by_put->line_ptrs[o.y + y][(o.x + x) * n + k] =
                        o.pixels[static_cast<std::size_t>((y * n + k) * o.width + x)];
        EXPECT_EQ(bytes(by_image, n), bytes(by_put, n));
        // Per-pixel fills of the custom form give the same page.
        restore();
        kx_device_memory* by_fill = page(n);
        const pdf14_buf* b = base();
        // The source pointer is moved to pixel (2, 1), the first one of the area, and the
        // background is white for RGB and no ink for CMYK.
        ASSERT_EQ(kx_put_blended_image_custom(by_fill, b->data + 1 * b->row_stride + 2, b->plane_stride, b->row_stride,
                                              2, 1, 5, 4, n, n == 3 ? 255 : 0),
                  0);
        EXPECT_EQ(bytes(by_image, n), bytes(by_fill, n));
        if (n == 4) {
            // The CMYK+spot form rounds its 16-bit values differently between
            // alpha 0 and 255: equal there, within one step elsewhere.
            restore();
            kx_device_memory* by_spot = page(n);
            ASSERT_EQ(pdf14_cmykspot_put_image(&dev, pgs, by_spot), 0);
            const std::vector<std::uint8_t> a = bytes(by_image, n), s = bytes(by_spot, n);
            for (int y = 0; y < dev.height; ++y)
                for (int x = 0; x < dev.width; ++x) {
                    const std::size_t o4 = static_cast<std::size_t>(y * b->row_stride + x);
                    const int alpha = b->data[4 * b->plane_stride + o4];
                    const bool inside = x >= 2 && x < 7 && y >= 1 && y < 5;
                    for (int k = 0; k < 4; ++k) {
                        const std::size_t i = static_cast<std::size_t>((y * dev.width + x) * 4 + k);
                        // Outside the area both pages must still be blank, so equality is required
                        // there as well.
                        if (!inside || alpha == 0 || alpha == 255) {
                            EXPECT_EQ(a[i], s[i]) << x << "," << y;
                        } else {
                            EXPECT_NEAR(a[i], s[i], 1) << x << "," << y;
                        }
                    }
                }
        }
    }
}

TEST_F(Pdf14Output, TaggedRgbPageGoesStraightIntoTheTagDevice) {
    // The raw tag device refuses the unblended offer and takes the blended
    // one, tags included.
    kq_enable_object_tagging(env.mem());
    open(3);
    ASSERT_TRUE(base()->has_tags);
    p14out_paint(base());
    pdf14_buf* b = base();
    // The tag plane is the last one, behind the colours and alpha.
    std::uint8_t* tags = b->data + static_cast<std::size_t>(b->planes - 1) * static_cast<std::size_t>(b->plane_stride);
    // x + 10 * y differs for every pixel of the 9 x 6 page, so a tag taken from the wrong place is
    // noticed.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) tags[y * b->row_stride + x] = static_cast<std::uint8_t>(x + 10 * y);
    // What the area must become: each pixel blended over white.
    std::vector<std::uint8_t> want;
    for (int y = 1; y < 5; ++y) {
        std::uint8_t line[3 * 5];
        kx_build_blended_image_row(b->data + y * b->row_stride + 2, b->plane_stride, 5, 3, 255, line);
        want.insert(want.end(), line, line + 15);
    }
    kx_device* bit = nullptr;
    ASSERT_EQ(kq_copydevice(&bit, &kq_bitrgbtags_device, env.mem()), 0);
    kq_c_param_list size{};
    kq_c_param_list_write(&size, env.mem());
    // At 72 dpi a page of 9 by 6 points has 9 x 6 pixels, the size of the compositor.
    const float dpi[2] = {72, 72}, page[2] = {9, 6};
    ASSERT_GE(param_write_float_values(&size, "HWResolution", dpi, 2, 0), 0);
    ASSERT_GE(param_write_float_values(&size, "PageSize", page, 2, 0), 0);
    // The list is switched from writing to reading before the device takes its parameters from it.
    kq_c_param_list_read(&size);
    EXPECT_GE(bit->procs.put_params(bit, &size), 0);
    kq_c_param_list_release(&size);
    ASSERT_EQ(kq_opendevice(bit), 1);
    // The results are read straight from the page rows, so the printer must be keeping its page as
    // a memory device.
    kx_device_memory* md = prn_as_memory(prn_dev(bit));
    ASSERT_NE(md->line_ptrs, nullptr);
    // A marker of four bytes per pixel, which shows up wherever the output code does not write.
    for (int y = 0; y < 6; ++y) std::memset(md->line_ptrs[y], 0xEE, 4 * 9);
    EXPECT_EQ(pdf14_put_image(&dev, pgs, bit), 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) {
            const std::uint8_t* px = md->line_ptrs[y] + 4 * x;
            const bool inside = x >= 2 && x < 7 && y >= 1 && y < 5;
            if (!inside) {
                EXPECT_EQ(px[0], 0xEE) << x << "," << y;   // outside the marked area: untouched
                continue;
            }
            // The tag is the first byte of a pixel, ahead of R, G and B, and is copied without
            // blending.
            EXPECT_EQ(px[0], x + 10 * y) << x << "," << y;
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(px[1 + k], want[static_cast<std::size_t>(((y - 1) * 5 + (x - 2)) * 3 + k)]) << x << "," << y;
            }
        }
    // Closed first, then released, as in TearDown; this device is not in the pages list.
    kq_closedevice(bit);
    rc_decrement(bit, "test");
}

TEST_F(Pdf14Output, ImagePathNeedsOneThreeOrFourComponents) {
    p14out_make(&dev, env.mem(), 2, 9, 6);
    ASSERT_EQ(pdf14_open(&dev), 0);
    // Needed to reach the component check: an unmarked page would return 0 early.
    p14out_paint(base());
    kx_device_memory* target = page(3);
    // The page has no put_image, so output falls back to an image, and two components fit none of
    // the gray, RGB and CMYK forms.
    EXPECT_EQ(pdf14_put_image(&dev, pgs, target), kq_error_rangecheck);
}

}  // namespace
}  // namespace corvane
