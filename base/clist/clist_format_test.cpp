// Band-list operand forms: byte-exact cases and encoder → decoder round trips
// over the edge values of each form.
#include "base/clist/clist_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "base/core/errors.h"

namespace corvane {
namespace {

using fmt_bytes = std::vector<std::uint8_t>;

// Returns exactly the bytes written: cmd_put_w answers the position after its last byte, and the
// vector spans buf up to there. Eight bytes are ample, since 32 bits at seven bits a byte take at
// most five.
fmt_bytes fmt_w(std::uint32_t v) {
    std::uint8_t buf[8];
    return fmt_bytes(buf, cmd_put_w(v, buf));
}

// The number form stores seven bits a byte, lowest group first, with 0x80 set on each byte that
// has a successor. 300 is 2 * 128 + 44, so it becomes 0x2c | 0x80 = 0xac and then 0x02.
TEST(ClistFormat, VariableLengthNumbers) {
    EXPECT_EQ(fmt_w(0), (fmt_bytes{0x00}));
    EXPECT_EQ(fmt_w(127), (fmt_bytes{0x7f}));
    EXPECT_EQ(fmt_w(128), (fmt_bytes{0x80, 0x01}));
    EXPECT_EQ(fmt_w(300), (fmt_bytes{0xac, 0x02}));
    // Four full groups take 28 of the 32 bits, which leaves four ones for the fifth byte: 0x0f
    // with no continuation bit.
    EXPECT_EQ(fmt_w(static_cast<std::uint32_t>(-1)), (fmt_bytes{0xff, 0xff, 0xff, 0xff, 0x0f}));
    // These values sit on both sides of the points where the length grows: 127 takes one byte and
    // 128 two, 16383 two and 16384 three. The last three need all five bytes.
    for (std::uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        const fmt_bytes b = fmt_w(v);
        EXPECT_EQ(static_cast<int>(b.size()), cmd_size_w(v));
        std::uint32_t back = 0;
        // The reader answers the position after the number, so equality with the end shows that it
        // consumed neither more nor less than was written.
        EXPECT_EQ(cmd_get_w(b.data(), b.data() + b.size(), &back), b.data() + b.size());
        EXPECT_EQ(back, v);
        // Cut short, it is refused.
        EXPECT_EQ(cmd_get_w(b.data(), b.data() + b.size() - 1, &back), nullptr);
    }
}

// Here the highest bits go first, seven to a byte, and bit 0 of a byte says that another follows.
// Trailing zero bits therefore cost nothing: 0x40000000 is one byte, while bit 23 lies in the
// second group (bits 24 to 18) and gives 0x01, 0x40. Four bytes reach down to bit 4, so the value
// 1 needs a fifth, where bit 0 lands at 0x10.
TEST(ClistFormat, Frac31) {
    struct {
        std::int32_t v;
        fmt_bytes bytes;
    } const exact[] = {
        {0, {0x00}},
        {INT32_MIN, {0x80}},                       // -1.0
        {0x40000000, {0x40}},                      // 0.5
        {0x00800000, {0x01, 0x40}},                // needs a second byte (bit 23)
        {1, {0x01, 0x01, 0x01, 0x01, 0x10}},       // the lowest bit: all 5 bytes
    };
    for (const auto& c : exact) {
        std::uint8_t buf[8];
        const fmt_bytes got(buf, cmd_put_frac31(c.v, buf));
        EXPECT_EQ(got, c.bytes) << c.v;
        // The size function is computed apart from the writer, so the two have to agree for each
        // value; code that reserves room by the size depends on that.
        EXPECT_EQ(cmd_size_frac31(c.v), static_cast<int>(c.bytes.size()));
    }
    // A fixed seed makes the sequence the same on each run, so a failing value can be reproduced.
    std::mt19937 rng(1);
    // Bit 25 is the lowest bit the first byte can hold. 0x02000000 therefore fits one byte,
    // 0x01ffffff leaves the first byte with only its continuation bit, and 0x7f000000 spills bit
    // 24 into a second byte.
    std::vector<std::int32_t> values = {INT32_MAX, INT32_MIN, -1, 0x01ffffff, 0x02000000, 0x7f000000};
    for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::int32_t>(rng()));
    for (std::int32_t v : values) {
        std::uint8_t buf[8];
        std::uint8_t* end = cmd_put_frac31(v, buf);
        ASSERT_LE(end - buf, cmd_max_frac31_size);
        std::int32_t back = 0;
        ASSERT_EQ(cmd_get_frac31(buf, end, &back), end) << v;
        EXPECT_EQ(back, v);
    }
}

TEST(ClistFormat, ColorFullAndDeltaForms) {
    std::uint8_t buf[cmd_max_color_size];
    // 0x00ff0000 on a 32-bit device, nothing remembered: two low zero bytes.
    int n = cmd_encode_color(buf, band_op_color0, band_op_delta_color0, 0x00ff0000, kx_no_color_index, 4);
    // The low four bits of the op count the low zero bytes left out. Two are dropped from
    // 0x00ff0000, so the op is 0x10 + 2 and the bytes 0x00, 0xff follow, highest first.
    EXPECT_EQ(fmt_bytes(buf, buf + n), (fmt_bytes{0x12, 0x00, 0xff}));
    // 0x123456 after 0x123455 on a 24-bit device: the 2-byte delta.
    n = cmd_encode_color(buf, band_op_color0, band_op_delta_color0, 0x123456, 0x123455, 3);
    // Three bytes are the op and a two-byte delta. The full form would take four here, because
    // 0x123456 has no low zero byte to drop.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(buf[0], band_op_delta_color0);
    // The delta reader changes the colour in place, so c must hold the same previous colour that
    // the encoder was given.
    kx_color_index c = 0x123455;
    EXPECT_EQ(cmd_get_color_delta(buf + 1, buf + n, 3, &c), buf + n);
    EXPECT_EQ(c, 0x123456u);
    // No colour; colour 0 on 32 bits is the op alone.
    EXPECT_EQ(cmd_encode_color(buf, band_op_color1, band_op_delta_color1, kx_no_color_index, 5, 3), 1);
    // A low nibble of 15 stands for no colour; the previous colour 5 plays no part. Below, colour
    // 0 on four bytes drops all four, which gives a low nibble of 4 and no bytes after the op.
    EXPECT_EQ(buf[0], 0x2f);
    EXPECT_EQ(cmd_encode_color(buf, band_op_color1, band_op_delta_color1, 0, kx_no_color_index, 4), 1);
    EXPECT_EQ(buf[0], 0x24);

    // Round trips: every byte count, random colours, small and large
    // changes of either sign; the reader applies what the writer chose.
    std::mt19937_64 rng(9);
    for (int bytes = 1; bytes <= 8; ++bytes) {
        // Shifting a 64-bit value by 64 is undefined, so eight bytes need their own case. For
        // three bytes the mask is (1 << 24) - 1 = 0xffffff.
        const std::uint64_t top = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
        for (int i = 0; i < 400; ++i) {
            const kx_color_index prev = rng() & top;
            kx_color_index next;
            switch (i % 4) {
            case 0: next = rng() & top; break;
            // The remainder 0 to 14 less 7 gives a change of -7 to +7. The arithmetic is unsigned
            // and may wrap below zero or past the top; the mask brings the result back into the
            // device's range.
            case 1: next = (prev + (rng() % 15) - 7) & top; break;          // one byte moves a little
            // The factor lowers each of the three low bytes by the same 0 to 7, for example by
            // 0x030303, with borrows wherever a byte is smaller than that.
            case 2: next = (prev - 0x010101 * (rng() % 8)) & top; break;   // several bytes down
            default: next = (prev & ~0xffull) & top; break;               // a low zero byte
            }
            // This value has its own one-byte form, tested above, and cannot be round-tripped as
            // an ordinary colour.
            if (next == kx_no_color_index) continue;
            n = cmd_encode_color(buf, band_op_color0, band_op_delta_color0, next, prev, bytes);
            ASSERT_EQ(n, cmd_size_color(next, prev, bytes));
            // Starting from the previous colour gives the delta reader its base, just as a band's
            // remembered colour would.
            kx_color_index back = prev;
            if (buf[0] == band_op_delta_color0) {
                ASSERT_EQ(cmd_get_color_delta(buf + 1, buf + n, bytes, &back), buf + n);
                // The full form never takes more than the op and all colour bytes, 1 + bytes. A
                // delta as long as that would save nothing.
                EXPECT_LT(n, 1 + bytes) << "delta form only when shorter";
            } else {
                // The high nibble names the command and the low nibble is the count of dropped
                // bytes, which the reader has to be handed because it starts after the op.
                ASSERT_EQ(buf[0] & 0xf0, band_op_color0);
                ASSERT_EQ(cmd_get_color(buf + 1, buf + n, buf[0] & 0x0f, bytes, &back), buf + n);
            }
            ASSERT_EQ(back, next) << bytes << " " << std::hex << prev << " -> " << next;
        }
    }
}

TEST(ClistFormat, RectangleForms) {
    const cmd_rect base{100, 200, 50, 10};
    // Sizes follow from the distance to base. The second case is dx -7, dy +7, dw -3 with the
    // height unchanged; the fourth is dx -128, dy -128, dw +127, dh +127, one byte each after the
    // op. In the full form the lengths are those of the numbers: 100000 and 70000 take three bytes
    // each, 5 and 3 one each, so 1 + 3 + 1 + 3 + 1 = 9.
    struct {
        cmd_rect r;
        int size;
        std::uint8_t op_class;
    } const cases[] = {
        {{150, 200, 52, 10}, 1, band_op_fill_rect_tiny},     // x += width
        {{93, 207, 47, 10}, 2, band_op_fill_rect_tiny},      // dx -7, dy +7, dw -3
        {{227, 200, 20, 3}, 3, band_op_fill_rect_short},     // dy 0, dh -7
        {{-28, 72, 177, 137}, 5, band_op_fill_rect_short},   // all four by -128..127
        {{1000, 199, 3000, 11}, 5, band_op_fill_rect},       // y -1, height +1, x and width in full
        {{100000, 5, 70000, 3}, 9, band_op_fill_rect},       // everything in full
        {{-5, -6, -7, -8}, 21, band_op_fill_rect},           // negative: 5 bytes each
    };
    for (const auto& c : cases) {
        // Fill and tile rectangles share one layout. Their op classes lie a constant distance
        // apart, which is what the op check below adds to the fill class.
        for (std::uint8_t family : {band_op_fill_rect, band_op_tile_rect}) {
            std::uint8_t buf[32];
            const int n = cmd_encode_rect(buf, family, base, c.r);
            ASSERT_EQ(n, c.size) << c.r.x;
            EXPECT_EQ(buf[0] & 0xf0, c.op_class + (family - band_op_fill_rect));
            // Relative forms are applied to what the output already holds, so it must start as the
            // rectangle the encoder measured from.
            cmd_rect back = base;
            // Starting from true makes sure that the reader itself clears the flag for an ordinary
            // rectangle.
            bool fillpage = true;
            ASSERT_EQ(cmd_get_rect(buf + 1, buf + n, buf[0], &back, &fillpage), buf + n);
            EXPECT_EQ(back, c.r);
            EXPECT_FALSE(fillpage);
        }
    }
    // A rectangle of zeros: near the last one, a short or tiny form that is
    // not a page fill; far from it, refused.  The page fill is its own form.
    std::uint8_t buf[32];
    // From the last rectangle the changes are dx -1, dy -1, dw -2, dh 0, all small enough for a
    // relative form, so no full form with four zeros is needed.
    int n = cmd_encode_rect(buf, band_op_fill_rect, cmd_rect{1, 1, 2, 0}, cmd_rect{0, 0, 0, 0});
    ASSERT_GT(n, 0);
    cmd_rect back{1, 1, 2, 0};
    bool fillpage = true;
    ASSERT_EQ(cmd_get_rect(buf + 1, buf + n, buf[0], &back, &fillpage), buf + n);
    EXPECT_EQ(back, (cmd_rect{0, 0, 0, 0}));
    EXPECT_FALSE(fillpage);
    // The width changes by -1000, which no one-byte difference can hold, so only the full form is
    // left. Four zeros in that form mean the whole page, and the encoder refuses instead of
    // writing a command with another meaning.
    EXPECT_EQ(cmd_encode_rect(buf, band_op_fill_rect, cmd_rect{0, 1, 1000, 1}, cmd_rect{0, 0, 0, 0}),
              kq_error_rangecheck);
    n = cmd_encode_fillpage(buf, band_op_tile_rect);
    // The page fill is the full-form op of the family followed by four zero numbers.
    EXPECT_EQ(fmt_bytes(buf, buf + n), (fmt_bytes{0x60, 0, 0, 0, 0}));
    back = base;
    ASSERT_EQ(cmd_get_rect(buf + 1, buf + n, buf[0], &back, &fillpage), buf + n);
    EXPECT_TRUE(fillpage);
    // The relative full form reaching all zeros is a page fill too.
    const std::uint8_t rel[] = {0x30 | (1 << 2) | 1, 0, 0};   // y -1, height -1
    // The op says that y and height are one less than before, so only x and width follow. Both are
    // 0, and 1 - 1 = 0 for the other two, which completes a rectangle of zeros in the full form.
    back = cmd_rect{7, 1, 9, 1};
    ASSERT_EQ(cmd_get_rect(rel + 1, rel + 3, rel[0], &back, &fillpage), rel + 3);
    EXPECT_TRUE(fillpage);
}

// Relative rectangle forms applied to hostile values wrap at 32 bits.
TEST(ClistFormat, RelativeRectanglesWrap) {
    // Each difference in the short form is stored with 128 added, so 255 means +127 and 0 means
    // -128. x goes from 0x7fffffff to 0x8000007e, and y from the lowest value down to 0x7fffff80.
    cmd_rect r{0x7fffffff, -0x7fffffff - 1, 0x7ffffff0, 5};
    bool fillpage = true;
    const std::uint8_t short_form[] = {127 + 128, 0, 127 + 128, 128};   // dx 127, dy -128, dw 127, dh 0
    ASSERT_NE(cmd_get_rect(short_form, short_form + 4, band_op_fill_rect_short, &r, &fillpage), nullptr);
    EXPECT_EQ(r.x, static_cast<std::int32_t>(0x8000007eu));
    EXPECT_EQ(r.y, 0x7fffff80);
    EXPECT_EQ(r.width, static_cast<std::int32_t>(0x8000006fu));
    const std::uint8_t none[1] = {0};
    // This form has no bytes after the op, hence the empty range. The 8 asks for x += width, and
    // the low three bits hold the width change plus 4, so 7 means +3. x takes the old width:
    // 0x8000007e + 0x8000006f wraps to 0xed, and only then does the width become 0x80000072.
    ASSERT_NE(cmd_get_rect(none, none, static_cast<std::uint8_t>(band_op_fill_rect_tiny | 8 | 7), &r, &fillpage), nullptr);
    EXPECT_EQ(r.x, 0xed);   // x + width
    EXPECT_EQ(r.width, static_cast<std::int32_t>(0x80000072u));
    EXPECT_FALSE(fillpage);
}

TEST(ClistFormat, TileIndexAndTileSize) {
    // One byte covers changes of -8 to +7: 10 to 2 and 10 to 17 just fit, while 10 to 18 is +8 and
    // needs the second byte.
    struct {
        std::uint32_t prev, index;
        int size;
    } const idx[] = {{10, 10, 1}, {10, 2, 1}, {10, 17, 1}, {10, 18, 2}, {4000, 0, 2}, {0, 4095, 2}};
    for (const auto& c : idx) {
        std::uint8_t buf[4];
        const int n = cmd_encode_tile_index(buf, c.prev, c.index);
        ASSERT_EQ(n, c.size);
        // The one-byte form is relative, so the reader has to start from the index the writer
        // started from.
        std::uint32_t back = c.prev;
        ASSERT_EQ(cmd_get_tile_index(buf + 1, buf + n, buf[0], &back), buf + n);
        EXPECT_EQ(back, c.index);
    }
    std::uint8_t buf[40];
    // 4095 is the highest index the two-byte form holds, so one more is refused.
    EXPECT_EQ(cmd_encode_tile_index(buf, 0, 4096), kq_error_rangecheck);

    const cmd_tile_size sizes[] = {
        {1, false, 0, 32, 32, 1, 1, 0},
        {8, true, 77777, 16, 1, 4, 1, 3},
        {24, false, 0, 5, 7, 1, 300, 0},
        {32, true, 1, 1, 1, 2, 2, 1},
    };
    for (const cmd_tile_size& t : sizes) {
        // The buffer is reused for each entry. After the loop it still holds the last one, whose
        // first byte is checked below.
        const int n = cmd_encode_tile_size(buf, t);
        ASSERT_GT(n, 0);
        cmd_tile_size back{};
        // Whether an id is present is passed in by the caller. For the entries without one, the
        // zero from the cleared output must survive.
        ASSERT_EQ(cmd_get_tile_size(buf, buf + n, t.has_id, &back), buf + n);
        EXPECT_EQ(back.depth, t.depth);
        EXPECT_EQ(back.id, t.id);
        EXPECT_EQ(back.rep_width, t.rep_width);
        EXPECT_EQ(back.rep_height, t.rep_height);
        EXPECT_EQ(back.x_reps, t.x_reps);
        EXPECT_EQ(back.y_reps, t.y_reps);
        EXPECT_EQ(back.rep_shift, t.rep_shift);
    }
    EXPECT_EQ(buf[0], 0xf4);   // depth 32 as 4 x 8, both reps and the shift present
    // The other fields are plain, valid values, so the depth alone causes the refusal.
    EXPECT_EQ(cmd_encode_tile_size(buf, cmd_tile_size{17, false, 0, 1, 1, 1, 1, 0}), kq_error_rangecheck);
}

TEST(ClistFormat, CoordinateForms) {
    // Two bytes hold multiples of 64 with factors -4096 to 4095, so -(1 << 18) fits and 1 << 18
    // does not. Three bytes hold any signed 22-bit value, four any signed 30-bit value, and five
    // the rest. That is why each limit appears together with its neighbour on the other side.
    struct {
        std::int32_t v;
        int size;
    } const edges[] = {
        {0, 2},           {64, 2},           {64 * 4095, 2},  {-64 * 4096, 2},  {64 * 4096, 3},
        {1, 3},           {-1, 3},           {63, 3},         {(1 << 18), 3},   {-(1 << 18), 2},
        {(1 << 18) + 1, 3}, {-(1 << 18) - 1, 3},
        {(1 << 21) - 1, 3}, {-(1 << 21), 3}, {1 << 21, 4},    {-(1 << 21) - 1, 4},
        {(1 << 29) - 1, 4}, {-(1 << 29), 4}, {1 << 29, 5},    {-(1 << 29) - 1, 5},
        {INT32_MAX, 5},   {INT32_MIN, 5},
    };
    for (const auto& e : edges) {
        std::uint8_t buf[8];
        std::uint8_t* end = cmd_put_coord(e.v, buf);
        EXPECT_EQ(end - buf, e.size) << e.v;
        std::int32_t back = 0;
        ASSERT_EQ(cmd_get_coords(buf, end, 1, &back), end) << e.v;
        EXPECT_EQ(back, e.v);
    }
    // The pair form: 19-bit limits both ways.
    const std::int32_t pairs[][2] = {{(1 << 18) - 1, -(1 << 18)}, {-1, 1}, {-(1 << 18), (1 << 18) - 1}, {0, 5}};
    for (const auto& pr : pairs) {
        ASSERT_TRUE(cmd_coord_pair_fits(pr[0], pr[1]));
        std::uint8_t buf[8];
        // The buffer stands between the two operands in the argument list, which is easy to
        // misread.
        std::uint8_t* end = cmd_put_coord_pair(pr[0], buf, pr[1]);
        ASSERT_EQ(end - buf, 5);
        // Two 19-bit values take 38 of the 40 bits. The two left over are the top bits of the
        // first byte and are zero in this form, which keeps that byte below 0x40.
        EXPECT_LT(buf[0], 0x40);
        std::int32_t back[2];
        ASSERT_EQ(cmd_get_coords(buf, end, 2, back), end);
        EXPECT_EQ(back[0], pr[0]);
        EXPECT_EQ(back[1], pr[1]);
    }
    EXPECT_FALSE(cmd_coord_pair_fits(1 << 18, 0));

    // Operand lists of every path command's length with mixed magnitudes.
    std::mt19937 rng(4);
    for (int round = 0; round < 300; ++round) {
        // The table is indexed by the low nibble of a path op. Some entries are 0, so an empty
        // list, with nothing written or read, is part of the test.
        const int count = op_num_operands[round % 16];
        std::int32_t v[6];
        for (int i = 0; i < count; ++i) {
            const int kind = static_cast<int>(rng() % 5);
            const std::int32_t r = static_cast<std::int32_t>(rng());
            // Apart from the raw 32-bit value, the kinds aim at the shorter forms: within 19 bits,
            // multiples of 64, -2 to 2, and within 22 bits. A remainder keeps the sign of r, so
            // both signs occur.
            v[i] = kind == 0 ? r : kind == 1 ? r % (1 << 18) : kind == 2 ? (r % 4096) * 64 : kind == 3 ? r % 3 : r % (1 << 21);
        }
        std::uint8_t buf[40];
        std::uint8_t* end = cmd_put_coords(v, count, buf);
        // The size has to foresee the same choices as the writer, including where two neighbours
        // go into one pair form.
        ASSERT_EQ(end - buf, cmd_size_coords(v, count));
        std::int32_t back[6];
        ASSERT_EQ(cmd_get_coords(buf, end, count, back), end);
        for (int i = 0; i < count; ++i) EXPECT_EQ(back[i], v[i]);
    }
    // A pair form where only one operand is left is malformed, as is a cut.
    std::uint8_t buf[8];
    cmd_put_coord_pair(1, buf, 1);
    std::int32_t one;
    // The pair form carries two values and cannot be split, so a caller that wants only one more
    // operand gets null.
    EXPECT_EQ(cmd_get_coords(buf, buf + 5, 1, &one), nullptr);
    EXPECT_EQ(cmd_get_coords(buf, buf + 4, 2, &one), nullptr);
}

TEST(ClistFormat, Misc2DashAndFillAdjust) {
    // The values differ from field to field, so two fields read in the wrong order would show. The
    // last one is negative to exercise its sign.
    const cmd_misc2_fields f{0x1a, 0x07, 0.25f, 3.5f, 10.0f, 0x2b, 0x15, 0.5f, 0.75f, -300};
    // The mask says which fields follow it. 0x155 and 0x2aa pick alternate bits, so together they
    // take each of the ten fields once, each time with its neighbours absent.
    for (std::uint32_t mask : {0u, band_misc2_all, band_misc2_line_width | band_misc2_alpha, 0x155u, 0x2aau}) {
        std::uint8_t buf[64];
        std::uint8_t* end = cmd_put_misc2(mask, f, buf);
        ASSERT_EQ(end - buf, cmd_size_misc2(mask));
        std::uint32_t back_mask = 0;
        cmd_misc2_fields g{};
        ASSERT_EQ(cmd_get_misc2(buf, end, &back_mask, &g), end);
        EXPECT_EQ(back_mask, mask);
        if (mask & band_misc2_cap_join) { EXPECT_EQ(g.cap_join, f.cap_join); }
        if (mask & band_misc2_curve_join) { EXPECT_EQ(g.curve_join, f.curve_join); }
        if (mask & band_misc2_flatness) { EXPECT_EQ(g.flatness, f.flatness); }
        if (mask & band_misc2_line_width) { EXPECT_EQ(g.line_width, f.line_width); }
        if (mask & band_misc2_miter_limit) { EXPECT_EQ(g.miter_limit, f.miter_limit); }
        if (mask & band_misc2_op_bm_tk) { EXPECT_EQ(g.op_bm_tk, f.op_bm_tk); }
        if (mask & band_misc2_segment_notes) { EXPECT_EQ(g.segment_notes, f.segment_notes); }
        if (mask & band_misc2_opacity_alpha) { EXPECT_EQ(g.opacity_alpha, f.opacity_alpha); }
        if (mask & band_misc2_shape_alpha) { EXPECT_EQ(g.shape_alpha, f.shape_alpha); }
        if (mask & band_misc2_alpha) { EXPECT_EQ(g.alpha, f.alpha); }
        // A record of one byte has no field after the mask that could be cut, so the check is left
        // out there.
        if (end > buf + 1) { EXPECT_EQ(cmd_get_misc2(buf, end - 1, &back_mask, &g), nullptr); }
    }

    cmd_dash d{true, false, false, 11, 1.5f, -2.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    std::uint8_t buf[64];
    int n = cmd_encode_dash(buf, d);
    // One byte holds the flags and the count, two floats give the dot length and the offset, and
    // eleven floats of four bytes each are the pattern.
    ASSERT_EQ(n, 1 + 8 + 44);
    EXPECT_EQ(buf[0], 0x80 | 11);
    cmd_dash back{};
    ASSERT_EQ(cmd_get_dash(buf, buf + n, &back), buf + n);
    EXPECT_TRUE(back.adapt);
    EXPECT_FALSE(back.dot_along_y);
    EXPECT_EQ(back.count, 11);
    // The flags share the first byte with the count, each apart.
    const struct {
        bool adapt, absolute, along_y;
        int count;
        std::uint8_t first;
    } flag_cases[] = {
        {false, false, true, 11, 0x20 | 11},
        {false, true, true, 0, 0x60},
        {true, true, false, 3, 0xc3},
        {true, true, true, 1, 0xe1},
    };
    for (const auto& c : flag_cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        cmd_dash f{c.adapt, c.absolute, c.along_y, c.count, 0.25f, 0.0f, {}};
        ASSERT_EQ(cmd_encode_dash(buf, f), 1 + 8 + 4 * c.count);
        EXPECT_EQ(buf[0], c.first);
        cmd_dash g{};
        // The reader gets the whole buffer, not the record's end, and must stop where the count
        // tells it to.
        ASSERT_EQ(cmd_get_dash(buf, buf + 64, &g), buf + 1 + 8 + 4 * c.count);
        EXPECT_EQ(g.adapt, c.adapt);
        EXPECT_EQ(g.dot_length_absolute, c.absolute);
        EXPECT_EQ(g.dot_along_y, c.along_y);
        EXPECT_EQ(g.count, c.count);
        EXPECT_EQ(g.dot_length, 0.25f);
    }
    // back still holds the first dash, although buf has since been overwritten by the flag cases:
    // the fields are copies.
    EXPECT_EQ(back.offset, -2.0f);
    EXPECT_EQ(back.pattern[10], 11.0f);
    // Eleven elements are the most a dash may have, and writer and reader both enforce it.
    d.count = 12;
    EXPECT_EQ(cmd_encode_dash(buf, d), kq_error_rangecheck);
    buf[0] = 12;   // a count over 11 is not read
    EXPECT_EQ(cmd_get_dash(buf, buf + 64, &back), nullptr);

    std::int32_t x, y;
    // The -1 checks that the second value comes back with its sign.
    std::uint8_t* end = cmd_put_fill_adjust(128, -1, buf);
    ASSERT_EQ(cmd_get_fill_adjust(buf, end, &x, &y), end);
    EXPECT_EQ(x, 128);
    EXPECT_EQ(y, -1);
}

TEST(ClistFormat, ColorSpaceRecords) {
    std::uint8_t buf[256];
    // A device space: flags, then 16 zero bytes.
    cmd_color_space_record gray{cmd_cspace_gray, false, false, 0x1234, 3, 1, 0, 0, nullptr};
    int n = cmd_encode_color_space(buf, gray);
    // The hash given in the record is not written for a space that is not ICC; its place is filled
    // with zeros so that the layout stays the same.
    ASSERT_EQ(n, 17);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(fmt_bytes(buf + 1, buf + 17), fmt_bytes(16, 0));
    cmd_color_space_record back{};
    ASSERT_EQ(cmd_get_color_space(buf, buf + n, &back), buf + n);
    // The written record left this at 0, so the 1 is the reader's own answer for a gray base.
    EXPECT_EQ(back.base_components, 1);

    // Indexed over RGB with a byte table, and over ICC with floats.
    const std::uint8_t table[6] = {1, 2, 3, 4, 5, 6};
    cmd_color_space_record idx{cmd_cspace_rgb, true, false, 0, 0, 0, 1, 3, table};
    n = cmd_encode_color_space(buf, idx);
    // A hival of 1 means two entries, and with three components each the table has (1 + 1) * 3 = 6
    // bytes.
    ASSERT_EQ(n, static_cast<int>(cmd_size_color_space(idx)));
    EXPECT_EQ(buf[0], 0x18);
    ASSERT_EQ(cmd_get_color_space(buf, buf + n, &back), buf + n);
    EXPECT_TRUE(back.indexed);
    EXPECT_EQ(back.hival, 1u);
    EXPECT_EQ(std::memcmp(back.lookup, table, 6), 0);

    const float ftable[4] = {0.f, 0.25f, 0.5f, 1.f};
    cmd_color_space_record icc{cmd_cspace_icc, true, true, 0xfedcba9876543210ull, 1, 0, 3, 1,
                               reinterpret_cast<const std::uint8_t*>(ftable)};
    n = cmd_encode_color_space(buf, icc);
    // The flags take one byte, the ICC fields sixteen and the hival one. The table has (3 + 1)
    // entries of one component, four bytes each as floats, which makes 16.
    ASSERT_EQ(n, 1 + 16 + 1 + 16);
    EXPECT_EQ(buf[0], 0xcc);
    ASSERT_EQ(cmd_get_color_space(buf, buf + n, &back), buf + n);
    EXPECT_EQ(back.icc_hash, icc.icc_hash);
    EXPECT_EQ(back.icc_components, 1);
    EXPECT_EQ(cmd_get_color_space(buf, buf + n - 1, &back), nullptr);
    icc.base = 7;
    EXPECT_EQ(cmd_encode_color_space(buf, icc), kq_error_rangecheck);
}

TEST(ClistFormat, ExtendedRecordsAndLimits) {
    std::vector<std::uint8_t> rec(418, 0x5a);
    std::vector<std::uint8_t> buf(600);
    // The three bytes before the data are the extended op, its sub-code and the compositor type.
    // 417 data bytes are the most that is accepted.
    EXPECT_EQ(cmd_encode_compositor(buf.data(), 2, rec.data(), 417), 3 + 417);
    EXPECT_EQ(fmt_bytes(buf.begin(), buf.begin() + 3), (fmt_bytes{0xdf, 0x01, 0x02}));
    EXPECT_EQ(cmd_encode_compositor(buf.data(), 2, rec.data(), 418), kq_error_rangecheck);
    EXPECT_EQ(cmd_check_compositor_size(418), kq_error_rangecheck);
    EXPECT_EQ(cmd_check_compositor_size(417), 0);

    // Two op bytes come first, then the size as a variable-length number: 4064 needs two bytes,
    // while 100 below needs only one.
    EXPECT_EQ(cmd_encode_halftone_segment_header(buf.data(), 4064), 4);   // the size takes 2 bytes
    std::uint32_t seg = 0;
    // Reading starts after the two op bytes, which the caller is expected to have consumed.
    EXPECT_EQ(cmd_get_halftone_segment(buf.data() + 2, buf.data() + 4, &seg), buf.data() + 4);
    EXPECT_EQ(seg, 4064u);
    EXPECT_EQ(cmd_encode_halftone_segment_header(buf.data(), 4065), kq_error_rangecheck);
    EXPECT_EQ(cmd_encode_halftone_segment_header(buf.data(), 100), 3);
    EXPECT_EQ(cmd_encode_halftone_size(buf.data(), 300), 4);

    std::uint8_t* end = cmd_put_params_header(600, buf.data());
    // The size is a fixed four-byte field, lowest byte first: 600 is 0x258, hence 0x58, 0x02, 0,
    // 0. As a variable-length number it would have been 0xd8, 0x04.
    EXPECT_EQ(fmt_bytes(buf.data(), end), (fmt_bytes{0xdf, 0x00, 0x58, 0x02, 0x00, 0x00}));

    for (std::uint32_t offset : {0u, 8u, 300u}) {
        const int n = cmd_encode_drawing_color_header(buf.data(), 3, offset, 17);
        int type = -1;
        // off starts at a value that none of the cases uses, so a reader that left it untouched
        // for offset 0 would be noticed.
        std::uint32_t off = 99, size = 0;
        ASSERT_EQ(cmd_get_drawing_color_header(buf.data() + 2, buf.data() + n, &type, &off, &size), buf.data() + n);
        EXPECT_EQ(type, 3);
        EXPECT_EQ(off, offset);
        EXPECT_EQ(size, 17u);
    }
}

TEST(ClistFormat, TrapezoidRecords) {
    cmd_trapezoid t{};
    t.left_start_x = 10;
    t.left_start_y = -20;
    t.left_end_x = 3000000;
    t.left_end_y = 40;
    t.right_start_x = 50;
    t.right_start_y = 60;
    t.right_end_x = 70;
    t.right_end_y = 80;
    t.options = 0;
    t.ybot = 5;
    t.ytop = 500;
    t.num_components = 3;
    for (std::uint32_t options : {0u, cmd_trap_swap_axes, cmd_trap_linear_color, cmd_trap_linear_color | cmd_trap_triangle}) {
        t.options = options;
        t.clip_px = 1, t.clip_py = 2, t.clip_qx = 3000, t.clip_qy = 4000;
        // Each bit stands for one corner's colour. 7 takes the first three; 0xb is binary 1011 and
        // leaves out corner 2, so a gap in the middle is read back as well.
        t.color_mask = options & cmd_trap_triangle ? 7 : 0xb;
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 3; ++c) t.colors[k][c] = static_cast<std::int32_t>(0x10000000u * (k + 1) + c * 12345);
        std::uint8_t buf[256];
        std::uint8_t* end = cmd_put_trapezoid(t, buf);
        ASSERT_EQ(end - buf, cmd_size_trapezoid(t));
        cmd_trapezoid back{};
        // The number of components is set before the read, because the reader needs it to know how
        // many colour values belong to each corner.
        back.num_components = 3;
        ASSERT_EQ(cmd_get_trapezoid(buf, end, &back), end);
        EXPECT_EQ(back.left_end_x, t.left_end_x);
        EXPECT_EQ(back.left_start_y, t.left_start_y);
        EXPECT_EQ(back.options, options);
        // ytop is compared only for records without the triangle option.
        if (!(options & cmd_trap_triangle)) { EXPECT_EQ(back.ytop, 500); }
        if (options & cmd_trap_linear_color) {
            EXPECT_EQ(back.clip_qy, 4000);
            EXPECT_EQ(back.color_mask, t.color_mask);
            // Corner 1 is in both masks used above, so its colour can be compared in either case.
            EXPECT_EQ(back.colors[1][2], t.colors[1][2]);
        }
        EXPECT_EQ(cmd_get_trapezoid(buf, end - 1, &back), nullptr);
    }
}

TEST(ClistFormat, BitmapLayout) {
    // 40 pixels of depth 1: short width 5 (<= 6): every row short.
    EXPECT_EQ(cmd_bitmap_raster(40, 1), 8u);
    // The raster is rounded up to a multiple of 8, the short width only to whole bytes: 40 pixels
    // give 8 and 5. With every row short, ten rows take 10 * 5 = 50 bytes instead of 80.
    EXPECT_EQ(cmd_bitmap_short_width(40, 1), 5u);
    EXPECT_TRUE(cmd_bitmap_all_short(40, 1, 10, false));
    EXPECT_EQ(cmd_bitmap_stored_size(40, 1, 10, false), 50u);
    // 100 pixels: raster 16, short 13: full rows and a short last row, unless
    // one row high or replicated.
    EXPECT_EQ(cmd_bitmap_stored_size(100, 1, 4, false), 3u * 16 + 13);
    EXPECT_EQ(cmd_bitmap_stored_size(100, 1, 1, false), 13u);
    EXPECT_EQ(cmd_bitmap_stored_size(100, 1, 4, true), 4u * 13);
    // Three pixels of 24 bits are 9 bytes, with a raster of 16. The first row is stored in full
    // and the last one short.
    EXPECT_EQ(cmd_bitmap_stored_size(3, 24, 2, false), 16u + 9);

    for (const bool replicated : {false, true}) {
        const std::uint32_t w = 100, h = 5, raster = 16;
        std::vector<std::uint8_t> rows(raster * h);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37 + 1);
        // Byte 12 holds pixels 96 to 103, of which only the first four exist. The padding after it
        // is cleared too: short rows are stored without it, so other values there could not come
        // back.
        for (std::uint32_t y = 0; y < h; ++y) rows[y * raster + 12] &= 0xf0;   // bits past 100 are zero
        for (std::uint32_t y = 0; y < h; ++y) std::memset(&rows[y * raster + 13], 0, 3);
        // Without replication this is 4 * 16 + 13 = 77 bytes; with it all five rows are short, 5 *
        // 13 = 65.
        std::vector<std::uint8_t> packed(cmd_bitmap_stored_size(w, 1, h, replicated));
        cmd_pack_bitmap(packed.data(), rows.data(), raster, w, 1, h, replicated);
        std::vector<std::uint8_t> back(raster * h, 0);
        cmd_unpack_bitmap(back.data(), raster, packed.data(), w, 1, h, replicated);
        EXPECT_EQ(back, rows);
    }
    // Compression has to save at least half: 50 of 100 bytes is the limit.
    EXPECT_TRUE(cmd_compression_pays(50, 100));
    EXPECT_FALSE(cmd_compression_pays(51, 100));
}

TEST(ClistFormat, MiscSubCommands) {
    std::vector<std::uint8_t> map(band_map_sampled_size);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i);
    // Both lengths of the data_x form are covered, 31 and 1000, as are a map without data and one
    // whose samples follow it.
    const cmd_misc_op ops[] = {
        {band_misc_lop, 0xcc, 0, 0, 0, 0, nullptr, 0},
        {band_misc_lop, 0x3ff, 0, 0, 0, 0, nullptr, 0},
        {band_misc_data_x, 0, 31, 0, 0, 0, nullptr, 0},
        {band_misc_data_x, 0, 1000, 0, 0, 0, nullptr, 0},
        {band_misc_map, 0, 0, band_map_identity, band_map_transfer_green, 2, nullptr, 0},
        {band_misc_map, 0, 0, band_map_sampled, band_map_black_generation, 0, map.data(), 0},
        {band_misc_halftone, 0, 0, 0, 0, 0, nullptr, 4},
    };
    for (const cmd_misc_op& m : ops) {
        std::vector<std::uint8_t> buf(600);
        const int n = cmd_encode_misc(buf.data(), m);
        ASSERT_GT(n, 0);
        cmd_misc_op back{};
        ASSERT_EQ(cmd_get_misc(buf.data(), buf.data() + n, &back), buf.data() + n);
        EXPECT_EQ(back.kind, m.kind);
        EXPECT_EQ(back.lop, m.lop);
        EXPECT_EQ(back.data_x, m.data_x);
        EXPECT_EQ(back.map_type, m.map_type);
        EXPECT_EQ(back.map_index, m.map_index);
        EXPECT_EQ(back.num_comp, m.num_comp);
        if (m.map_data) { EXPECT_EQ(std::memcmp(back.map_data, map.data(), map.size()), 0); }
    }
    std::uint8_t buf[8];
    EXPECT_EQ(cmd_encode_misc(buf, ops[0]), 2);
    // 0xcc is binary 11 001100: the low six bits give 0x0c, and the bits above them, 3, go into
    // the next byte.
    EXPECT_EQ(buf[0], 0x0c);   // the low six bits of 0xcc, then 3
    EXPECT_EQ(buf[1], 0x03);
    EXPECT_EQ(cmd_encode_misc(buf, ops[2]), 1);   // data_x below 32 needs no number
    // The low five bits of the command carry the value itself, 31 being 0x1f.
    EXPECT_EQ(buf[0], 0x5f);
}

TEST(ClistFormat, BitmapAndImageHeaders) {
    std::uint8_t buf[64];
    const cmd_bits_header bits{24, cmd_compress_rle, 300, 2, 17, 40000};
    int n = cmd_encode_bits(buf, bits);
    EXPECT_EQ(buf[0], band_op_bits);
    // Depth and compression share a byte as depth * 4 + compression.
    EXPECT_EQ(buf[1], 24 * 4 + 1);
    cmd_bits_header back{};
    ASSERT_EQ(cmd_get_bits(buf + 1, buf + n, &back), buf + n);
    EXPECT_EQ(back.depth, 24);
    EXPECT_EQ(back.compression, cmd_compress_rle);
    EXPECT_EQ(back.width, 300u);
    EXPECT_EQ(back.slot_offset, 40000u);
    // 64 * 4 = 256 does not fit the byte shared with the compression.
    EXPECT_EQ(cmd_encode_bits(buf, cmd_bits_header{64, 0, 1, 1, 0, 0}), kq_error_rangecheck);
    n = cmd_encode_tile_bits(buf, bits);
    ASSERT_EQ(cmd_get_tile_bits(buf + 1, buf + n, &back), buf + n);
    EXPECT_EQ(back.slot_index, 17u);

    const cmd_copy_header copies[] = {
        {band_op_copy_mono, cmd_compress_cfe, false, false, false, 0, -3, 40, 100, 8},
        {band_op_copy_mono, 0, true, true, false, 0, 5, 6, 0, 0},
        {band_op_copy_color_alpha, 0, false, false, true, 4, 7, 8, 9, 10},
        {band_op_copy_color_alpha, cmd_compress_rle, false, false, false, 0, 1, 2, 3, 4},
    };
    for (const cmd_copy_header& h : copies) {
        n = cmd_encode_copy(buf, h);
        ASSERT_GT(n, 0);
        cmd_copy_header c{};
        // The reader is told from outside whether an alpha depth follows.
        ASSERT_EQ(cmd_get_copy(buf + 1, buf + n, buf[0], h.alpha, &c), buf + n);
        EXPECT_EQ(c.op, h.op);
        EXPECT_EQ(c.use_tile, h.use_tile);
        EXPECT_EQ(c.mask_fill, h.mask_fill);
        EXPECT_EQ(c.compression, h.compression);
        EXPECT_EQ(c.alpha_depth, h.alpha_depth);
        EXPECT_EQ(c.x, h.x);
        EXPECT_EQ(c.y, h.y);
        EXPECT_EQ(c.width, h.width);
        EXPECT_EQ(c.height, h.height);
    }
    // buf still holds the last header of the loop, a colour copy with run-length compression in
    // the low bits.
    EXPECT_EQ(buf[0], 0xa1);
    cmd_encode_copy(buf, copies[1]);
    EXPECT_EQ(buf[0], 0x9c);   // the tile, a mask fill

    const cmd_image_rect rect{1, 2, 300, 4};
    std::uint8_t* end = cmd_put_image_rect(rect, buf);
    cmd_image_rect rb{};
    ASSERT_EQ(cmd_get_image_rect(buf, end, &rb), end);
    EXPECT_EQ(rb.width_minus_x1, 300u);
    n = cmd_encode_image_data(buf, 3, 200);
    std::uint32_t h = 0, raster = 0;
    ASSERT_EQ(cmd_get_image_data(buf + 1, buf + n, &h, &raster), buf + n);
    EXPECT_EQ(h, 3u);
    EXPECT_EQ(raster, 200u);
    // The raster is left out when the height is 0, so the op and the zero are the whole command.
    EXPECT_EQ(cmd_encode_image_data(buf, 0, 200), 2);   // height 0 ends the image

    // Plane data: planes 0 and 2 given, plane 1 repeats plane 0.
    const std::uint8_t planes[] = {4, 0x05, 10, 3, 20, 0};
    // The bytes are the height 4, then a mask of the planes given, 0x05 for planes 0 and 2, then a
    // raster and a data_x for each of those: 10 and 3, 20 and 0.
    cmd_image_planes pl{};
    ASSERT_EQ(cmd_get_image_plane_data(planes, planes + sizeof planes, 3, &pl), planes + sizeof planes);
    EXPECT_EQ(pl.height, 4u);
    EXPECT_EQ(pl.raster[1], 10u);
    EXPECT_EQ(pl.data_x[1], 3u);
    EXPECT_EQ(pl.raster[2], 20u);
    const std::uint8_t no_first[] = {4, 0x02, 10, 0};
    // The mask 0x02 leaves out plane 0, and an absent plane takes its values from the one before
    // it. Plane 0 has none, so the data is refused.
    EXPECT_EQ(cmd_get_image_plane_data(no_first, no_first + sizeof no_first, 2, &pl), nullptr);
}

TEST(ClistFormat, BlockRecordsAndCommandBytes) {
    const band_block_record r{3, 3, 0x123456789aLL, {1, 0}};
    std::uint8_t buf[band_block_record_size];
    cmd_put_block_record(r, buf);
    EXPECT_EQ(buf[0], 3);
    // The position starts at byte 8, lowest byte first, so 0x9a is what stands there; the colour
    // flag of the complexity follows at byte 16.
    EXPECT_EQ(buf[8], 0x9a);
    EXPECT_EQ(buf[16], 1);
    band_block_record back{};
    cmd_get_block_record(buf, &back);
    EXPECT_EQ(back.band_min, 3);
    EXPECT_EQ(back.position, r.position);
    EXPECT_EQ(back.complexity.color_flag, 1);

    const cmd_icc_table_entry entries[2] = {{0x1122334455667788ull, 100, 216 + 3144}, {7, 3460, 216 + 500}};
    // Four bytes hold the count, and each entry takes 24.
    std::uint8_t table[4 + 2 * 24];
    ASSERT_EQ(cmd_put_icc_table(entries, 2, table), table + sizeof table);
    EXPECT_EQ(cmd_get_icc_table_count(table, table + sizeof table), 2);
    // The count is checked against the bytes that are there: two entries need all 52, and 51 are
    // refused.
    EXPECT_EQ(cmd_get_icc_table_count(table, table + sizeof table - 1), kq_error_rangecheck);
    cmd_icc_table_entry e{};
    cmd_get_icc_table_entry(table, 1, &e);
    EXPECT_EQ(e.hash, 7u);
    EXPECT_EQ(e.position, 3460);
    EXPECT_EQ(e.size, 716);

    int invalid = 0;
    for (int op = 0; op < 256; ++op) invalid += cmd_opcode_is_valid(static_cast<std::uint8_t>(op)) ? 0 : 1;
    // This pins down the set of assigned commands: adding or removing an op changes the number,
    // and the test has to change with it.
    EXPECT_EQ(invalid, 15);
    EXPECT_FALSE(cmd_opcode_is_valid(0xd1));
    EXPECT_TRUE(cmd_opcode_is_valid(band_op_fill_trapezoid));
    // Only the low nibble of a path op indexes the table, which has one entry for each of the
    // sixteen codes.
    EXPECT_EQ(op_num_operands[band_op_rmoveto_3lineto & 0x0f], 6);
    EXPECT_EQ(op_num_operands[band_op_mirror_curveto & 0x0f], 0);
}

}  // namespace
}  // namespace corvane
