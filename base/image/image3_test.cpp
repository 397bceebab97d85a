// Tests of masked images: an RGB image with a 1-bit mask given chunky, by
// scan lines and as separate sources paints exactly the masked pixels (and
// what cairo paints through the same A1 mask); misplaced masks are refused;
// a failing pixel row leaves the mask rows already drawn to be skipped.
// ImageType 3x draws unmasked with the default makers, its soft masks going
// to their own devices, short masks never fed past their end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/image/image3.h"
#include "base/image/image_enum.h"
#include "base/image/image_test_support.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

// The background byte is the same in each of the three channels, so an unpainted pixel reads 77,
// 77, 77 whatever the channel order.
constexpr int im3_page_w = 40, im3_page_h = 30, im3_background = 77;
constexpr int im3_w = 6, im3_h = 4;
// With the 6 x 4 image this covers device columns 5 to 22 and rows 2 to 17, an 18 x 16 box well
// inside the 40 x 30 page, so stray painting on any side shows up in the comparison.
const kq_matrix im3_ctm{3, 0, 0, 4, 5, 2};   // image pixel: 3 x 4 device pixels

// An open 24-bit memory device whose life is that of the object. An image begun on it must be
// ended before the page goes out of scope.
struct im3_rgb_page {
    kx_device_memory md{};
    explicit im3_rgb_page(kq_memory_t* mem) {
        kq_make_mem_device(&md, &mem_true24_device, mem, -1, nullptr);
        // Size and allocator are set before open_device, because the rows reached through
        // line_ptrs after the open have to match them.
        md.width = im3_page_w;
        md.height = im3_page_h;
        md.bitmap_allocator = mem;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // open is only recorded here and the fill below still runs.
        EXPECT_EQ(md.procs.open_device(&md), 0);
        for (int y = 0; y < im3_page_h; ++y)
            std::memset(md.line_ptrs[y], im3_background, 3 * im3_page_w);
    }
    ~im3_rgb_page() {
        // The page gives up its reference to the profile and clears the pointer first, so that
        // close_device never sees a profile already released.
        rc_decrement(md.icc_profile, "test");
        md.icc_profile = nullptr;
        md.procs.close_device(&md);
    }
    // Copies 3 * 40 = 120 bytes from each of the 30 rows, 3600 in all. Going through line_ptrs row
    // by row keeps any padding at the row ends out of the comparisons.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> v;
        for (int y = 0; y < im3_page_h; ++y) v.insert(v.end(), md.line_ptrs[y], md.line_ptrs[y] + 3 * im3_page_w);
        return v;
    }
};

// Rows of each plane the enumerator may ask for; the feeder honours
// planes_wanted and the rows each call used, as the client side does.
struct im3_feed {
    // Rows are separate vectors, so they may differ in length, as the mask rows (1 byte) and pixel
    // rows (18 bytes) of one scan-line stream do.
    std::vector<std::vector<std::vector<std::uint8_t>>> planes;   // plane -> rows
    int calls = 0;
};

// Feeds rows until a call returns something other than 0 and passes that on: 1 when the image is
// complete, negative for an error. Fatal means that the enumerator asked for a row past the end of
// a plane, or was not done after 1000 calls. The cursors are local, so a second run on the same
// enumerator starts again at row 0 of the feed it is given.
int im3_run(kx_image_enum_common_t* info, im3_feed& feed, int rows_per_call = 1) {
    std::vector<std::size_t> cursor(feed.planes.size(), 0);
    for (int guard = 0; guard < 1000; ++guard) {
        std::uint8_t wanted[kq_image_max_planes] = {};
        kx_image_planes_wanted(info, wanted);
        // Planes not wanted stay zeroed, with a null data pointer.
        kx_image_plane planes[kq_image_max_planes] = {};
        int h = rows_per_call;
        for (std::size_t i = 0; i < feed.planes.size(); ++i) {
            // This test comes before the end check, so a plane that has run out is no error as
            // long as nobody asks for it.
            if (!wanted[i]) continue;
            if (cursor[i] >= feed.planes[i].size()) return kq_error_Fatal;   // asked past the end
            const auto& row = feed.planes[i][cursor[i]];
            planes[i] = {row.data(), 0, static_cast<std::uint32_t>(row.size())};
            // The height offered is never more than the rows left in the shortest wanted plane.
            h = std::min<int>(h, static_cast<int>(feed.planes[i].size() - cursor[i]));
        }
        // Several rows at once only from contiguous storage: the test gives
        // one row per call unless the plane is a single packed block.
        int used = 0;
        ++feed.calls;
        const int code = kx_image_plane_data_rows(info, planes, h, &used);
        // Cursors move by the rows the call reports as used, not by the rows offered, and only for
        // planes that were wanted. This is done before the code is looked at, so a failing call is
        // counted too.
        for (std::size_t i = 0; i < feed.planes.size(); ++i)
            if (wanted[i]) cursor[i] += static_cast<std::size_t>(used);
        if (code != 0) return code;
    }
    return kq_error_Fatal;
}

struct MaskedImage : testing::env_fixture {
    kq_state* pgs = nullptr;
    void SetUp() override {
        // The fatal checks stop SetUp at the first failure. TearDown still runs then, which is why
        // it tests pgs for null.
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the state goes first, then the iodev table, and
        // the environment that supplies the memory goes last.
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kq_memory_t* mem() { return env.mem(); }
};

// A linear congruential generator in unsigned arithmetic, where overflow wraps, so a seed gives
// the same bytes on every run. The byte is taken from bits 16 to 23 because the low bits of such a
// generator repeat after short periods.
std::vector<std::uint8_t> im3_random(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

// A 6 x 4 RGB image and an 6 x mh mask (bit per sample, rows of one byte).
struct im3_source {
    // The seed is fixed, so every source has the same pixels and differs from the others only in
    // its mask.
    std::vector<std::uint8_t> rgb = im3_random(3 * im3_w * im3_h, 11);
    std::vector<std::vector<int>> mask;   // mh rows of im3_w bits
    // With doubled set, each odd mask row repeats the even row above it, which gives an 8-row mask
    // the look of a 4-row one.
    explicit im3_source(int mh, bool doubled) {
        auto bits = im3_random(static_cast<std::size_t>(mh) * im3_w, 5);
        for (int r = 0; r < mh; ++r) {
            std::vector<int> row;
            // Rounds down to an even row: rows 0 and 1 read row 0, rows 2 and 3 read row 2.
            const int src = doubled ? r / 2 * 2 : r;
            for (int x = 0; x < im3_w; ++x) row.push_back(bits[static_cast<std::size_t>(src) * im3_w + x] & 1);
            mask.push_back(row);
        }
    }
    // Packs a row with the leftmost sample in the top bit. Samples 1 0 1 1 0 0 give 0x80 + 0x20 +
    // 0x10 = 0xb0, and the two lowest bits stay 0 as padding.
    std::vector<std::uint8_t> mask_row(int r) const {
        std::uint8_t b = 0;
        for (int x = 0; x < im3_w; ++x)
            if (mask[static_cast<std::size_t>(r)][static_cast<std::size_t>(x)]) b |= static_cast<std::uint8_t>(0x80 >> x);
        return {b};
    }
    // Row r is the 18 bytes starting at 18 * r.
    std::vector<std::uint8_t> pixel_row(int r) const {
        return {rgb.begin() + 3 * im3_w * r, rgb.begin() + 3 * im3_w * (r + 1)};
    }
};

// Begins an ImageType 3 image of the source on the page.
int im3_begin(MaskedImage& t, kx_device* dev, kq_color_space* rgb, int interleave, int mh,
              kx_image_enum_common_t** pinfo, float mask_tx = 0.0f,
              kx_image3_make_mcde_proc_t mcde = make_mcde_default, int bps = 8) {
    kq_image3_t im;
    kq_image3_t_init(&im, rgb, interleave);
    im.Width = im3_w;
    im.Height = im3_h;
    im.BitsPerComponent = bps;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    im.mask_dict.Width = im3_w;
    im.mask_dict.Height = mh;
    // In a chunky stream the mask sample sits among the colour samples and has their depth;
    // otherwise the mask is 1 bit deep.
    im.mask_dict.BitsPerComponent = interleave == interleave_chunky ? bps : 1;
    // Scaling y by mh / 4 makes the mask cover the same area as the pixels whatever its height:
    // with 8 rows the factor is 2, so image row 4 maps to mask row 8. mask_tx moves the mask
    // sideways, counted in mask samples.
    im.mask_dict.ImageMatrix = kq_matrix{1, 0, 0, static_cast<float>(mh) / im3_h, mask_tx, 0};
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    return kx_begin_image3_generic(dev, t.pgs, &im3_ctm, &im, nullptr, &black, nullptr, t.mem(),
                                   make_mid_default, mcde, pinfo);
}

// Planes of each interleave for the source.
im3_feed im3_planes(const im3_source& s, int interleave) {
    im3_feed f;
    const int mh = static_cast<int>(s.mask.size());
    if (interleave == interleave_chunky) {
        f.planes.resize(1);
        for (int r = 0; r < im3_h; ++r) {
            std::vector<std::uint8_t> row;
            for (int x = 0; x < im3_w; ++x) {
                // Each pixel becomes 4 bytes, mask first, so a row is 24 bytes. A set sample is
                // 200 and not 255, so a nonzero value below the maximum must also count as paint.
                row.push_back(s.mask[static_cast<std::size_t>(r)][static_cast<std::size_t>(x)] ? 200 : 0);
                for (int c = 0; c < 3; ++c) row.push_back(s.rgb[static_cast<std::size_t>(3 * (r * im3_w + x) + c)]);
            }
            f.planes[0].push_back(row);
        }
    } else if (interleave == interleave_scan_lines) {
        // mh / h mask rows, then one pixel row.
        f.planes.resize(1);
        // Needs mh to be a multiple of the image height: 8 / 4 = 2 mask rows before each pixel
        // row. A mask with fewer than 4 rows would give 0 and put no mask rows in the stream.
        const int per = mh / im3_h;
        for (int r = 0; r < im3_h; ++r) {
            for (int k = 0; k < per; ++k) f.planes[0].push_back(s.mask_row(r * per + k));
            f.planes[0].push_back(s.pixel_row(r));
        }
    } else {
        // Plane 0 is the mask and plane 1 the pixels. They hold different numbers of rows when mh
        // is not 4, so the feeder keeps a cursor for each.
        f.planes.resize(2);
        for (int r = 0; r < mh; ++r) f.planes[0].push_back(s.mask_row(r));
        for (int r = 0; r < im3_h; ++r) f.planes[1].push_back(s.pixel_row(r));
    }
    return f;
}

// The page expected: the image pixel where the mask (mh rows) is set.
std::vector<std::uint8_t> im3_expected(const im3_source& s) {
    // Works backwards from each device pixel to the image and mask samples covering it, in
    // integers and without the library's own matrix code, so the result is an independent
    // reference.
    const int mh = static_cast<int>(s.mask.size());
    std::vector<std::uint8_t> v(static_cast<std::size_t>(3 * im3_page_w * im3_page_h), im3_background);
    for (int y = 0; y < im3_page_h; ++y)
        for (int x = 0; x < im3_page_w; ++x) {
            // Division truncates towards zero, so x = 3 would give u = 0. The next line therefore
            // tests x < 5 itself instead of relying on a negative u.
            const int u = (x - 5) / 3, vy = y - 2;
            if (x < 5 || vy < 0 || u >= im3_w || vy >= 4 * im3_h) continue;
            // Image rows are 4 device rows high, mask rows 16 / mh. For vy = 7 and mh = 8 the
            // pixel row is 1 and the mask row 56 / 16 = 3. Multiplying before dividing keeps this
            // exact for each mask height used.
            const int pr = vy / 4, mr = vy * mh / (4 * im3_h);
            if (!s.mask[static_cast<std::size_t>(mr)][static_cast<std::size_t>(u)]) continue;
            for (int c = 0; c < 3; ++c)
                v[static_cast<std::size_t>(3 * (y * im3_page_w + x) + c)] =
                    s.rgb[static_cast<std::size_t>(3 * (pr * im3_w + u) + c)];
        }
    return v;
}

#ifdef CORVANE_HAVE_CAIRO
// cairo draws the same image through the same A1 mask, nearest filter.
std::vector<std::uint8_t> im3_cairo(const im3_source& s) {
    const int mh = static_cast<int>(s.mask.size());
    cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, im3_page_w, im3_page_h);
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, im3_w, im3_h);
    cairo_surface_t* msk = cairo_image_surface_create(CAIRO_FORMAT_A1, im3_w, mh);
    // cairo requires a flush before the surface memory is touched directly and mark_dirty
    // afterwards, or it may go on using stale contents.
    cairo_surface_flush(img);
    for (int y = 0; y < im3_h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(img) +
                                                    y * cairo_image_surface_get_stride(img));
        for (int x = 0; x < im3_w; ++x) {
            const std::uint8_t* p = &s.rgb[static_cast<std::size_t>(3 * (y * im3_w + x))];
            // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23, so
            // it is built by shifts and not byte by byte.
            row[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    cairo_surface_mark_dirty(img);
    cairo_surface_flush(msk);
    for (int y = 0; y < mh; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(msk) +
                                                    y * cairo_image_surface_get_stride(msk));
        row[0] = 0;
        // On a little-endian machine an A1 word keeps pixel x in bit x, the mirror image of the
        // bytes made by mask_row. Six samples fit in the first word of the row.
        for (int x = 0; x < im3_w; ++x)
            if (s.mask[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]) row[0] |= 1u << x;
    }
    cairo_surface_mark_dirty(msk);
    cairo_t* cr = cairo_create(page);
    cairo_set_source_rgb(cr, im3_background / 255.0, im3_background / 255.0, im3_background / 255.0);
    cairo_paint(cr);
    cairo_pattern_t* src = cairo_pattern_create_for_surface(img);
    cairo_pattern_t* mpat = cairo_pattern_create_for_surface(msk);
    cairo_matrix_t m;
    // Pattern matrices map user (device) space to pattern space.
    cairo_matrix_init(&m, 1.0 / 3, 0, 0, 1.0 / 4, -5.0 / 3, -2.0 / 4);
    cairo_pattern_set_matrix(src, &m);
    // The same mapping with mask rows as the unit. For mh = 8 the scale is 0.5 and the offset -1,
    // so device row 2 maps to 0 and device row 18 to 8, the full height of the mask.
    cairo_matrix_init(&m, 1.0 / 3, 0, 0, mh / (4.0 * im3_h), -5.0 / 3, -2.0 * mh / (4.0 * im3_h));
    cairo_pattern_set_matrix(mpat, &m);
    // Nearest sampling keeps each device pixel equal to one source sample; a smoothing filter
    // would blend neighbours and spoil the exact comparison.
    cairo_pattern_set_filter(src, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_filter(mpat, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, src);
    // Surface patterns are transparent beyond their edges by default, so the page outside the 18 x
    // 16 box keeps its background.
    cairo_mask(cr, mpat);
    cairo_surface_flush(page);
    std::vector<std::uint8_t> v;
    for (int y = 0; y < im3_page_h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(page) +
                                                                y * cairo_image_surface_get_stride(page));
        for (int x = 0; x < im3_page_w; ++x) {
            // Unpacked as red, green, blue to match the byte order of im3_expected; the unused top
            // byte is dropped.
            v.push_back(static_cast<std::uint8_t>(row[x] >> 16));
            v.push_back(static_cast<std::uint8_t>(row[x] >> 8));
            v.push_back(static_cast<std::uint8_t>(row[x]));
        }
    }
    cairo_pattern_destroy(src);
    cairo_pattern_destroy(mpat);
    cairo_destroy(cr);
    cairo_surface_destroy(msk);
    cairo_surface_destroy(img);
    cairo_surface_destroy(page);
    return v;
}
#endif

TEST_F(MaskedImage, ThreeInterleavesPaintExactlyTheMaskedPixels) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    struct im3_case {
        int interleave, mh;
        bool doubled;   // mask rows in equal pairs: the same picture as a mask of the image's height
    } cases[] = {
        {interleave_chunky, im3_h, false},
        {interleave_scan_lines, 2 * im3_h, true},
        {interleave_separate_source, 2 * im3_h, true},
        {interleave_scan_lines, 2 * im3_h, false},
        {interleave_separate_source, 2 * im3_h, false},
        {interleave_separate_source, im3_h, false},
    };
    // The page of the first case, the chunky one, kept as the reference for the doubled masks.
    std::vector<std::uint8_t> first;
    for (const im3_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "interleave " << c.interleave << " mask rows " << c.mh
                                        << (c.doubled ? " doubled" : ""));
        im3_source s(c.mh, c.doubled);
        // A plain 4-row source would take different random bits from a doubled 8-row one. The
        // chunky mask is therefore built from rows 0, 2, 4 and 6 of the doubled mask, so that both
        // describe the same picture.
        if (c.interleave == interleave_chunky) s = [] {
            im3_source d(2 * im3_h, true);
            im3_source out(im3_h, false);
            out.rgb = d.rgb;
            for (int r = 0; r < im3_h; ++r) out.mask[static_cast<std::size_t>(r)] = d.mask[static_cast<std::size_t>(2 * r)];
            return out;
        }();
        // Each case gets a fresh page, so pixels left by an earlier case cannot hide one that was
        // missed.
        im3_rgb_page page(mem());
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(im3_begin(*this, &page.md, rgb.pcs, c.interleave, c.mh, &info), 0) << env.err();
        im3_feed feed = im3_planes(s, c.interleave);
        const int code = im3_run(info, feed);
        EXPECT_EQ(code, 1);
        // The image is ended with draw_last set before the page is read, so the comparison sees
        // the finished drawing.
        EXPECT_EQ(kx_image_end(info, true), 0);
        const std::vector<std::uint8_t> got = page.bytes();
        EXPECT_EQ(got, im3_expected(s));
        // The doubled mask is the picture of the chunky one.
        if (c.doubled || c.interleave == interleave_chunky) {
            if (first.empty()) first = got;
            else EXPECT_EQ(got, first);
        }
#ifdef CORVANE_HAVE_CAIRO
        EXPECT_EQ(got, im3_cairo(s));
#endif
    }
}

TEST_F(MaskedImage, ScanLinesAlternateTwoMaskRowsAndOnePixelRow) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    im3_rgb_page page(mem());
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(im3_begin(*this, &page.md, rgb.pcs, interleave_scan_lines, 2 * im3_h, &info), 0);
    im3_source s(2 * im3_h, false);
    std::vector<std::pair<int, int>> layout;   // (samples, bits) before each row
    for (int r = 0; r < im3_h; ++r)
        for (int k = 0; k < 3; ++k) {
            // Recorded before the call because the enumerator changes the plane's width and depth
            // to suit the row it expects next.
            layout.emplace_back(info->plane_samples[0], info->plane_bits[0]);
            // For r = 1 the stream carries mask rows 2 and 3, then pixel row 1.
            const auto row = k < 2 ? s.mask_row(2 * r + k) : s.pixel_row(r);
            const kx_image_plane plane{row.data(), 0, static_cast<std::uint32_t>(row.size())};
            int used = 0;
            const int code = kx_image_plane_data_rows(info, &plane, 1, &used);
            EXPECT_EQ(used, 1);
            // Only the twelfth and last row, the pixel row of r = 3, may report completion; each
            // earlier one must return 0.
            EXPECT_EQ(code, r == im3_h - 1 && k == 2 ? 1 : 0);
        }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        // Every third row is a pixel row of three 8-bit samples, 24 bits; the two before it are
        // 1-bit mask rows.
        const bool mask = i % 3 != 2;
        EXPECT_EQ(layout[i], std::make_pair(im3_w, mask ? 1 : 24)) << "row " << i;
    }
    EXPECT_EQ(kx_image_end(info, true), 0);
    EXPECT_EQ(page.bytes(), im3_expected(s));
}

TEST_F(MaskedImage, RefusesMisplacedOrInconsistentMasks) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    im3_rgb_page page(mem());
    // tx is the sideways shift in mask samples. The cases put the tolerance between 0.4 and 0.6 of
    // a sample.
    struct refuse_case {
        int interleave, mh;
        float tx;
        int want;
    } cases[] = {
        {interleave_separate_source, 8, 0.6f, kq_error_rangecheck},
        {interleave_separate_source, 8, -0.6f, kq_error_rangecheck},
        {interleave_separate_source, 8, 0.4f, 0},
        {interleave_scan_lines, 6, 0.0f, kq_error_rangecheck},   // neither height divides the other
        {interleave_scan_lines, 12, 0.0f, 0},
        {interleave_chunky, 8, 0.0f, kq_error_rangecheck},       // chunky masks match the image
        {4, 4, 0.0f, kq_error_rangecheck},
    };
    for (const refuse_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "interleave " << c.interleave << " mh " << c.mh << " tx " << c.tx);
        kx_image_enum_common_t* info = nullptr;
        EXPECT_EQ(im3_begin(*this, &page.md, rgb.pcs, c.interleave, c.mh, &info, c.tx), c.want);
        // An image that did begin has to be ended even though no data was sent, or its enumerator
        // and devices would be left behind.
        if (c.want == 0 && info) {
            EXPECT_EQ(kx_image_end(info, false), 0);
        }
    }
    // Chunky splitting takes depths 1, 2, 4, 8 and 12; 16 is refused.
    kx_image_enum_common_t* info = nullptr;
    // The begin accepts 16-bit chunky data; the refusal comes only with the first row, when the
    // samples have to be split.
    ASSERT_EQ(im3_begin(*this, &page.md, rgb.pcs, interleave_chunky, im3_h, &info, 0.0f,
                        make_mcde_default, 16), 0);
    // Four samples of 2 bytes for each of 6 pixels make 8 * 6 = 48 bytes, a full row, so the error
    // cannot come from short data.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(8 * im3_w), 0);
    const kx_image_plane plane{row.data(), 0, static_cast<std::uint32_t>(row.size())};
    int used = 0;
    EXPECT_EQ(kx_image_plane_data_rows(info, &plane, 1, &used), kq_error_rangecheck);
    EXPECT_EQ(kx_image_end(info, false), 0);
}

// A pixel enumerator whose first data call fails after the mask rows went
// through; counts the mask rows drawn.
const kx_image_procs_table* im3_real_pixel_procs = nullptr;
const kx_image_procs_table* im3_real_mask_procs = nullptr;
// The hooks are plain function pointers with no context argument, so their counters are globals
// that the test sets before feeding data.
int im3_pixel_failures = 0, im3_mask_rows_drawn = 0;
// Each failure uses up one count and reports no rows used. Once the count is 0, calls go through
// to the real procedure, so the same enumerator can be retried.
int im3_failing_pixel_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int h, int* used) {
    if (im3_pixel_failures > 0) {
        --im3_pixel_failures;
        *used = 0;
        return kq_error_ioerror;
    }
    return im3_real_pixel_procs->plane_data(info, planes, h, used);
}
// Counts the rows the real procedure reports as used, so it shows what reached the mask device and
// not what the client offered.
int im3_counting_mask_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int h, int* used) {
    const int code = im3_real_mask_procs->plane_data(info, planes, h, used);
    im3_mask_rows_drawn += *used;
    return code;
}
// The enumerators keep pointers to these tables after the maker has returned, so the tables need
// static storage.
kx_image_procs_table im3_failing_procs, im3_counting_procs;
int im3_failing_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                     const kq_image_common_t* pic, const kq_int_rect* prect,
                     const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                     kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev,
                     kx_image_enum_common_t* pminfo, const kq_int_point* origin) {
    const int code = make_mcde_default(dev, pis, pmat, pic, prect, pdcolor, pcpath, mem, pinfo,
                                       pmcdev, midev, pminfo, origin);
    // On failure there may be no pixel enumerator to patch, so nothing is touched.
    if (code < 0) return code;
    im3_real_pixel_procs = (*pinfo)->procedures;
    // The real table is const and may serve other enumerators, so a copy is changed and only this
    // enumerator is pointed at it.
    im3_failing_procs = *im3_real_pixel_procs;
    im3_failing_procs.plane_data = im3_failing_pixel_data;
    (*pinfo)->procedures = &im3_failing_procs;
    im3_real_mask_procs = pminfo->procedures;
    im3_counting_procs = *im3_real_mask_procs;
    im3_counting_procs.plane_data = im3_counting_mask_data;
    pminfo->procedures = &im3_counting_procs;
    return 0;
}

TEST_F(MaskedImage, FailedPixelRowKeepsMaskRowsToSkip) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    im3_source s(2 * im3_h, false);
    im3_rgb_page page(mem());
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(im3_begin(*this, &page.md, rgb.pcs, interleave_separate_source, 2 * im3_h, &info,
                        0.0f, im3_failing_mcde), 0);
    // One failure only: the first pixel row is refused and the retry goes through.
    im3_pixel_failures = 1;
    im3_mask_rows_drawn = 0;
    auto* penum = static_cast<kx_image3_enum_t*>(info);
    im3_feed feed = im3_planes(s, interleave_separate_source);
    // First call: mask row 0 only; the second brings mask row 1 and pixel row 0, which fails.
    EXPECT_EQ(im3_run(info, feed), kq_error_ioerror);
    // Mask row 1 was drawn before its pixel row failed. It is remembered as one row to skip, while
    // mask_row stays at 1, so the position still matches what the client believes was taken.
    EXPECT_EQ(penum->mask_rows_to_skip, 1);
    EXPECT_EQ(penum->mask_row, 1);
    EXPECT_EQ(penum->pixel_row, 0);
    EXPECT_EQ(im3_mask_rows_drawn, 2);
    // The client gives the same rows again: the mask row is not drawn twice.
    std::uint8_t wanted[3] = {};
    kx_image_planes_wanted(info, wanted);
    EXPECT_TRUE(wanted[0] && wanted[1]);
    im3_feed rest;
    rest.planes.resize(2);
    // The new feed starts at mask row 1 and pixel row 0, the rows of the failed call, because
    // im3_run begins again at the front of its feed.
    for (int r = 1; r < 2 * im3_h; ++r) rest.planes[0].push_back(s.mask_row(r));
    for (int r = 0; r < im3_h; ++r) rest.planes[1].push_back(s.pixel_row(r));
    EXPECT_EQ(im3_run(info, rest), 1);
    // Two rows before the failure and rows 2 to 7 after it make 8. Drawing row 1 again would give
    // 9.
    EXPECT_EQ(im3_mask_rows_drawn, 2 * im3_h);
    EXPECT_EQ(kx_image_end(info, true), 0);
    EXPECT_EQ(page.bytes(), im3_expected(s));
}

TEST_F(MaskedImage, MaskDeviceSizeIsCheckedBeforeAllocating) {
    kx_device* mdev = nullptr;
    // The product of these sides does not fit in 32 bits, so the size must be refused before it is
    // used, leaving the caller's pointer null.
    EXPECT_EQ(make_mid_default(&mdev, nullptr, 0x7fffffff, 0x7fffffff, mem()), kq_error_vmerror);
    EXPECT_EQ(mdev, nullptr);
    // 17 one-bit samples need 3 bytes with 7 bits over. The loop below checks each row over its
    // whole raster, so the padding must start cleared as well.
    ASSERT_EQ(make_mid_default(&mdev, nullptr, 17, 3, mem()), 0);
    auto* md = static_cast<kx_device_memory*>(mdev);
    for (int y = 0; y < 3; ++y)
        for (std::uint32_t i = 0; i < md->raster; ++i) EXPECT_EQ(md->line_ptrs[y][i], 0);
    // The test called the maker directly, so it owns the device and must close it before freeing
    // it.
    kq_closedevice(mdev);
    kq_free_object(mem(), mdev, "test");
}

// ---- ImageType 3x ----------------------------------------------------------

// The mask devices and enumerators the default pixel maker was given.
kx_device* im3x_seen_mask_dev = nullptr;
int im3x_mask_rows_fed = 0;
const kx_image_procs_table* im3x_real_mask_procs = nullptr;
kx_image_procs_table im3x_counting_procs;
int im3x_counting_mask_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int h, int* used) {
    const int code = im3x_real_mask_procs->plane_data(info, planes, h, used);
    im3x_mask_rows_fed += *used;
    return code;
}
int im3x_watching_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                       const kq_image_common_t* pic, const kq_int_rect* prect,
                       const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                       kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev[2],
                       kx_image_enum_common_t* pminfo[2], const kq_int_point origin[2],
                       const kq_image3x_t* pim) {
    im3x_seen_mask_dev = midev[0];
    // Without a first mask there is no mask enumerator to hook, as in the test that begins with
    // depth 0.
    if (pminfo[0]) {
        // The mask enumerator exists before the pixel maker runs, so it can be hooked ahead of the
        // default maker; im3_failing_mcde has to wait for its pixel enumerator to be made.
        im3x_real_mask_procs = pminfo[0]->procedures;
        im3x_counting_procs = *im3x_real_mask_procs;
        im3x_counting_procs.plane_data = im3x_counting_mask_data;
        pminfo[0]->procedures = &im3x_counting_procs;
    }
    return make_mcdex_default(dev, pis, pmat, pic, prect, pdcolor, pcpath, mem, pinfo, pmcdev, midev,
                              pminfo, origin, pim);
}

int im3x_begin(MaskedImage& t, kx_device* dev, kq_color_space* rgb, int depth, int mh,
               kx_image_enum_common_t** pinfo) {
    kq_image3x_t im;
    kq_image3x_t_init(&im, rgb);
    im.Width = im3_w;
    im.Height = im3_h;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    // Depth 0 leaves both masks as the init function set them. Otherwise only masks[0] is filled
    // in, as a separate source.
    if (depth) {
        kq_image3x_mask_t& m = im.masks[0];
        m.interleave_type = interleave_separate_source;
        m.mask_dict.Width = im3_w;
        m.mask_dict.Height = mh;
        m.mask_dict.BitsPerComponent = depth;
        m.mask_dict.ImageMatrix = kq_matrix{1, 0, 0, static_cast<float>(mh) / im3_h, 0, 0};
        // Samples are device pixel values of the mask device.
        m.mask_dict.Decode[1] = static_cast<float>((1 << depth) - 1);
    }
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    // Cleared on each begin, so a value left by an earlier test cannot pass for one from this
    // image.
    im3x_seen_mask_dev = nullptr;
    im3x_mask_rows_fed = 0;
    return kx_begin_image3x_generic(dev, t.pgs, &im3_ctm, &im, nullptr, &black, nullptr, t.mem(),
                                    make_midx_default, im3x_watching_mcde, pinfo);
}

// The same pixels as a plain ImageType 1 image.
std::vector<std::uint8_t> im3x_plain(MaskedImage& t, kq_color_space* rgb, const im3_source& s) {
    im3_rgb_page page(t.mem());
    kq_image1_t im;
    kq_image_t_init(&im, rgb);
    im.Width = im3_w;
    im.Height = im3_h;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    kx_image_enum_common_t* info = nullptr;
    EXPECT_EQ(kx_begin_image1(&page.md, t.pgs, &im3_ctm, &im, nullptr, &black, nullptr, t.mem(), &info), 0);
    // The pixel rows lie end to end in rgb, so all four go in one call with a raster of 18 bytes.
    const std::uint8_t* planes[1] = {s.rgb.data()};
    EXPECT_EQ(kx_image_data(info, planes, 0, 3 * im3_w, im3_h), 1);
    EXPECT_EQ(kx_image_end(info, true), 0);
    return page.bytes();
}

TEST_F(MaskedImage, Type3xWithoutMasksDrawsLikeThePixelImage) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    EXPECT_EQ(kx_image_type_table[0], &kq_image_type_3);
    EXPECT_EQ(kx_image_type_table[2], &kq_image_type_3x);
    im3_source s(im3_h, false);
    im3_rgb_page page(mem());
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(im3x_begin(*this, &page.md, rgb.pcs, 0, 0, &info), 0) << env.err();
    // With no masks, the pixels are plane 0 of a single plane, and one wanted flag is enough.
    EXPECT_EQ(info->plane_count, 1);
    EXPECT_EQ(info->plane_bits[0], 24);
    std::uint8_t wanted[1] = {};
    EXPECT_EQ(kx_image_planes_wanted(info, wanted), 1);
    const std::uint8_t* planes[1] = {s.rgb.data()};
    EXPECT_EQ(kx_image_data(info, planes, 0, 3 * im3_w, im3_h), 1);
    EXPECT_EQ(kx_image_end(info, true), 0);
    EXPECT_EQ(page.bytes(), im3x_plain(*this, rgb.pcs, s));
    // The band list cannot record either type.
    kq_image3x_t im;
    kq_image3x_t_init(&im, rgb.pcs);
    kq_color_space* pcs = nullptr;
    // The stream may be null here because the call is expected to refuse the image.
    EXPECT_EQ(kq_image_type_3x.sput(&im, nullptr, &pcs), kq_error_rangecheck);
    EXPECT_EQ(kq_image_type_3x.index, 103);
}

TEST_F(MaskedImage, Type3xSoftMaskGoesToItsOwnDeviceAndDrawsUnmasked) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    // Depth 12 is not a DevicePixel depth: refused, nothing kept.
    {
        im3_rgb_page page(mem());
        kx_image_enum_common_t* info = nullptr;
        EXPECT_EQ(im3x_begin(*this, &page.md, rgb.pcs, 12, 2 * im3_h, &info), kq_error_rangecheck);
    }
    // Only the pixels of this source are used; the soft mask is made separately, as one byte per
    // sample.
    im3_source s(im3_h, false);
    const std::vector<std::uint8_t> soft = im3_random(static_cast<std::size_t>(2 * im3_h * im3_w), 23);
    im3_rgb_page page(mem());
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(im3x_begin(*this, &page.md, rgb.pcs, 8, 2 * im3_h, &info), 0) << env.err();
    ASSERT_EQ(info->plane_count, 2);
    // A mask present takes plane 0 and moves the pixels to plane 1.
    EXPECT_EQ(info->plane_bits[0], 8);
    EXPECT_EQ(info->plane_bits[1], 24);
    ASSERT_NE(im3x_seen_mask_dev, nullptr);
    im3_feed feed;
    feed.planes.resize(2);
    for (int r = 0; r < 2 * im3_h; ++r)
        feed.planes[0].emplace_back(soft.begin() + r * im3_w, soft.begin() + (r + 1) * im3_w);
    for (int r = 0; r < im3_h; ++r) feed.planes[1].push_back(s.pixel_row(r));
    EXPECT_EQ(im3_run(info, feed), 1);
    EXPECT_EQ(im3x_mask_rows_fed, 2 * im3_h);
    // The mask device holds the mask samples over the mask's device box
    // (18 x 16 at 5, 2: each sample 3 x 2 pixels).
    const auto* md = static_cast<const kx_device_memory*>(im3x_seen_mask_dev);
    // 6 samples of 3 pixels and 8 rows of 2. These checks are fatal so that the loop below cannot
    // read outside the device.
    ASSERT_EQ(md->width, 18);
    ASSERT_EQ(md->height, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 18; ++x)
            ASSERT_EQ(md->line_ptrs[y][x], soft[static_cast<std::size_t>(y / 2 * im3_w + x / 3)]) << x << "," << y;
    EXPECT_EQ(kx_image_end(info, true), 0);
    // The default pixel maker does not apply the soft mask, so the page must equal the plain image
    // even though the mask was drawn.
    EXPECT_EQ(page.bytes(), im3x_plain(*this, rgb.pcs, s));
}

TEST_F(MaskedImage, Type3xShortMaskIsNeverFedPastItsEnd) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    im3_source s(im3_h, false);
    im3_rgb_page page(mem());
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(im3x_begin(*this, &page.md, rgb.pcs, 1, im3_h / 2, &info), 0) << env.err();
    // The client offers mask rows with every pixel row, past the mask's two rows.
    std::vector<std::uint8_t> mask_row = {0xfc};
    int result = 0;
    // Unlike im3_run, this loop ignores planes_wanted and offers a mask row on all four calls.
    for (int r = 0; r < im3_h && result == 0; ++r) {
        const auto row = s.pixel_row(r);
        const kx_image_plane planes[2] = {{mask_row.data(), 0, 1}, {row.data(), 0, static_cast<std::uint32_t>(row.size())}};
        int used = 0;
        result = kx_image_plane_data_rows(info, planes, 1, &used);
        // A pixel row still counts as used after the mask has run out.
        EXPECT_EQ(used, 1);
    }
    EXPECT_EQ(result, 1);
    // Only the first two of the four mask rows offered may reach the mask enumerator.
    EXPECT_EQ(im3x_mask_rows_fed, im3_h / 2);
    EXPECT_EQ(kx_image_end(info, true), 0);
}

}  // namespace
}  // namespace corvane
