// Tests of the bit tables and bitmap primitives, mostly against slow
// bit-by-bit models of the same operations.
#include "base/device/bitmap_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

int get_bit(const std::uint8_t* row, int p) { return (row[p >> 3] >> (7 - (p & 7))) & 1; }
void set_bit(std::uint8_t* row, int p, int v) {
    const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (p & 7));
    row[p >> 3] = static_cast<std::uint8_t>(v ? row[p >> 3] | m : row[p >> 3] & ~m);
}
// Bit of a chunk pattern at bitmap position p within the chunk.
int pattern_bit(std::uint32_t pat, int p) {
    const int byte = (pat >> (8 * ((p & 31) / 8))) & 0xff;
    return (byte >> (7 - (p & 7))) & 1;
}

TEST(BitTables, SpotValues) {
    EXPECT_EQ(mono_fill_masks[0], 0xffffffffu);
    EXPECT_EQ(mono_fill_masks[1], 0xffffff7fu);
    EXPECT_EQ(mono_fill_masks[8], 0xffffff00u);
    EXPECT_EQ(mono_fill_masks[9], 0xffff7f00u);
    EXPECT_EQ(mono_fill_masks[32], 0u);
    const std::uint16_t copy[17] = {0xffff, 0xff7f, 0xff3f, 0xff1f, 0xff0f, 0xff07,
                                    0xff03, 0xff01, 0xff00, 0x7f00, 0x3f00, 0x1f00,
                                    0x0f00, 0x0700, 0x0300, 0x0100, 0x0000};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(mono_copy_masks[i], copy[i]) << i;
    EXPECT_EQ(byte_bit_run_length_7[1], 9);
    EXPECT_EQ(byte_bit_run_length_3[31], 13);
    EXPECT_EQ(byte_bit_run_length_5[0x07], 11);
    EXPECT_EQ(byte_bit_run_length_0[0xe0], 3);   // run that stops before the end
    EXPECT_EQ(byte_bit_run_length_2[0xdf], 0);   // start bit clear
    EXPECT_EQ(byte_reverse_bits[0x01], 0x80);
    EXPECT_EQ(byte_reverse_bits[0x35], 0xac);
    EXPECT_EQ(byte_count_bits[0xff], 8);
    EXPECT_EQ(byte_count_bits[0x35], 4);
    EXPECT_EQ(byte_right_mask[3], 7);
    EXPECT_EQ(half_byte_1s[0xb], 3);
    EXPECT_EQ(bits5_trailing_1s[0x07], 2);  // bit 0 set, bits 1 and 2 above it
    EXPECT_EQ(bits5_trailing_1s[0x06], 0);  // bit 0 clear
    EXPECT_EQ(bits5_leading_1s[0x1c], 2);
    EXPECT_EQ(bits5_leading_1s[0x0f], 0);
    EXPECT_EQ(compress_tables[2].alpha[2], 1);   // 1-bit alpha, 2x2
    EXPECT_EQ(compress_tables[12].alpha[16], 15);
    EXPECT_EQ(compress_tables[12].alpha[9], 8);
    EXPECT_EQ(compress_tables[5].alpha, nullptr);
}

TEST(BitTables, GatherReordersInterleavedNibbleBits) {
    // Every byte: its bits a..h taken from input positions a c e g b d f h.
    for (int b = 0; b < 256; ++b) {
        const int order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
        int expect = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (0x80 >> order[i])) expect |= 0x80 >> i;
        ASSERT_EQ(byte_acegbdfh_to_abcdefgh[b], expect) << b;
    }
}

TEST(BitsFill, FiveBitsAtBitThree) {
    bytes buf(8 * 3, 0);
    bits_fill_rectangle(buf.data(), 3, 8, ~0u, 5, 3);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(buf[y * 8], 0x1f);
        for (int i = 1; i < 8; ++i) EXPECT_EQ(buf[y * 8 + i], 0) << y << "," << i;
    }
}

// Random spans and patterns against a bit-by-bit model, unmasked and masked.
TEST(BitsFill, MatchesBitModel) {
    std::mt19937 rng(7);
    const int raster = 24, rows = 3;
    const std::uint32_t patterns[] = {0u, ~0u, 0x5a5a5a5au, 0x81818181u};
    for (int iter = 0; iter < 3000; ++iter) {
        bytes buf(raster * rows);
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        bytes model = buf;
        const int db = static_cast<int>(rng() % 100);
        const int w = 1 + static_cast<int>(rng() % (raster * 8 - db - 1));
        std::uint32_t pat = patterns[rng() % 4];
        // Spans of fewer than four chunks take any pattern word as it is.
        if ((db % 32 + w + 31) / 32 < 4 && rng() % 2) pat = 0x12345678u;
        const bool masked = iter & 1;
        const std::uint32_t keep = masked ? static_cast<std::uint32_t>(rng()) : 0;
        if (masked)
            bits_fill_rectangle_masked(buf.data(), db, raster, pat, keep, w, rows);
        else
            bits_fill_rectangle(buf.data(), db, raster, pat, w, rows);
        for (int y = 0; y < rows; ++y)
            for (int p = db; p < db + w; ++p)
                if (!pattern_bit(keep, p)) set_bit(&model[y * raster], p, pattern_bit(pat, p));
        ASSERT_EQ(buf, model) << "bit " << db << " width " << w << " masked " << masked;
    }
}

// Every span shape of the unmasked fill against the bit model: widths
// around the byte, chunk and word edges up to several words, every start
// bit within two words, one to three rows.  Rows lie `raster` apart
// (bits_fill_rectangle) or anywhere (bits_fill_lines: each row its own
// buffer of just the chunks up to the span's last one, so a read or write
// past them is caught by the address checker).  The pattern word needs not
// repeat every byte: it repeats every chunk.
TEST(BitsFill, EverySpanShapeMatchesBitModel) {
    std::mt19937 rng(31);
    const std::uint32_t patterns[] = {~0u, 0u, 0x5a5a5a5au, 0x12345678u};
    int widths[70], nw = 0;
    for (int w = 1; w <= 20; ++w) widths[nw++] = w;
    for (int w : {23, 24, 25, 31, 32, 33, 39, 40, 41, 47, 48, 49, 55, 56, 57, 63, 64, 65, 71,
                  72, 73, 95, 96, 97, 100, 127, 128, 129, 130, 150, 159, 160, 161, 191, 192, 193,
                  200, 223, 224, 225, 255, 256, 257, 300, 1000})
        widths[nw++] = w;
    for (int i = 0; i < nw; ++i) {
        const int w = widths[i];
        for (int db = 0; db < 64; ++db) {
            for (int rows = 1; rows <= 3; ++rows) {
                const std::uint32_t pat = patterns[(i + db + rows) % 4];
                const int row_bytes = (db + w + 31) / 32 * 4;
                // Rows `raster` apart with spare bytes between them.
                const int raster = row_bytes + 8;
                bytes buf(static_cast<std::size_t>(raster) * rows);
                for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
                bytes model = buf;
                bits_fill_rectangle(buf.data(), db, raster, pat, w, rows);
                for (int y = 0; y < rows; ++y)
                    for (int p = db; p < db + w; ++p)
                        set_bit(&model[static_cast<std::size_t>(y) * raster], p, pattern_bit(pat, p));
                ASSERT_EQ(buf, model) << "rectangle bit " << db << " width " << w << " rows "
                                      << rows << " pattern " << std::hex << pat;
                // Separate rows, the line table in reverse address order.
                std::vector<bytes> lines(rows), expect(rows);
                std::vector<std::uint8_t*> table(rows);
                for (int y = 0; y < rows; ++y) {
                    lines[y].resize(row_bytes);
                    for (auto& b : lines[y]) b = static_cast<std::uint8_t>(rng());
                    expect[y] = lines[y];
                    for (int p = db; p < db + w; ++p) set_bit(expect[y].data(), p, pattern_bit(pat, p));
                    table[rows - 1 - y] = lines[y].data();
                }
                bits_fill_lines(table.data(), db, pat, w, rows);
                for (int y = 0; y < rows; ++y)
                    ASSERT_EQ(lines[y], expect[y]) << "lines bit " << db << " width " << w
                                                   << " row " << y << " pattern " << std::hex << pat;
            }
        }
    }
    // Nothing to fill: nothing is touched.
    bytes buf(16, 0xa5);
    bits_fill_rectangle(buf.data(), 3, 8, ~0u, 0, 2);
    bits_fill_rectangle(buf.data(), 3, 8, ~0u, 5, 0);
    bits_fill_lines(nullptr, 3, ~0u, 5, 0);
    EXPECT_EQ(buf, bytes(16, 0xa5));
}

TEST(BytesRectangles, CopyZeroPaddingBothDirections) {
    const bytes src = {1, 2, 3, 4, 5, 6};
    bytes dest(4 * 3, 0xee);
    bytes_copy_rectangle_zero_padding(dest.data(), 4, src.data(), 2, 2, 3);
    EXPECT_EQ(dest, (bytes{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}));
    // Negative raster: rows go upward from the last row.
    bytes up(4 * 3, 0xee);
    bytes_copy_rectangle_zero_padding(up.data() + 8, -4, src.data(), 2, 2, 3);
    EXPECT_EQ(up, (bytes{5, 6, 0, 0, 3, 4, 0, 0, 1, 2, 0, 0}));
    // Width equal to the raster: nothing beyond is touched.
    bytes exact(5, 0xee);
    bytes_copy_rectangle_zero_padding(exact.data(), 2, src.data(), 2, 2, 2);
    EXPECT_EQ(exact, (bytes{1, 2, 3, 4, 0xee}));

    bytes fill(3 * 4, 0);
    bytes_fill_rectangle(fill.data() + 1, 4, 0x7c, 2, 3);
    EXPECT_EQ(fill, (bytes{0, 0x7c, 0x7c, 0, 0, 0x7c, 0x7c, 0, 0, 0x7c, 0x7c, 0}));
    bytes copy(3 * 4, 0);
    bytes_copy_rectangle(copy.data(), 4, src.data(), 2, 2, 3);
    EXPECT_EQ(copy, (bytes{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}));
}

// Horizontal replication in place against a model, for widths that take the
// byte path and each of the 1-, 2- and 4-bit piece paths.
TEST(BitsReplicate, HorizontallyMatchesModel) {
    std::mt19937 rng(11);
    struct Case { int width, height, raster, reps, rraster; };
    const Case cases[] = {
        {8, 3, 1, 5, 5},  {16, 4, 2, 3, 8},   {24, 2, 8, 7, 24}, {3, 4, 1, 8, 3},
        {6, 3, 1, 4, 3},  {12, 5, 2, 5, 8},   {5, 2, 1, 1, 1},   {7, 3, 8, 9, 8},
        {20, 3, 4, 2, 8}, {8, 2, 1, 1, 4},
    };
    for (const Case& c : cases) {
        const int rw = c.width * c.reps;
        bytes buf(static_cast<std::size_t>(c.rraster) * c.height + 8);
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        bytes orig = buf;
        ASSERT_EQ(bits_replicate_horizontally(buf.data(), c.width, c.height, c.raster, rw,
                                              c.rraster), 0);
        for (int y = 0; y < c.height; ++y)
            for (int p = 0; p < rw; ++p)
                ASSERT_EQ(get_bit(&buf[y * c.rraster], p),
                          get_bit(&orig[y * c.raster], p % c.width))
                    << "width " << c.width << " row " << y << " bit " << p;
    }
    bytes buf(16);
    EXPECT_EQ(bits_replicate_horizontally(buf.data(), 3, 1, 1, 8, 2), -15);  // not a multiple
    EXPECT_EQ(bits_replicate_horizontally(buf.data(), 8, 1, 1, 32, 2), -15); // row too short
}

TEST(BitsReplicate, VerticallyCopiesWholeTiles) {
    bytes buf(9 * 2, 0);
    for (int i = 0; i < 6; ++i) buf[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(bits_replicate_vertically(buf.data(), 3, 2, 9), 0);
    for (int y = 0; y < 9; ++y) {
        EXPECT_EQ(buf[y * 2], buf[(y % 3) * 2]) << y;
        EXPECT_EQ(buf[y * 2 + 1], buf[(y % 3) * 2 + 1]) << y;
    }
    EXPECT_EQ(buf[16], 5);
    EXPECT_EQ(bits_replicate_vertically(buf.data(), 3, 2, 8), -15);
}

TEST(BitsBoundingBox, SpotValuesAndModel) {
    const int raster = 24, height = 7;
    bytes bm(raster * height, 0);
    bits_box box{1, 1, 1, 1};
    bits_bounding_box(bm.data(), height, raster, &box);
    EXPECT_EQ(box.x0, 0); EXPECT_EQ(box.y0, 0); EXPECT_EQ(box.x1, 0); EXPECT_EQ(box.y1, 0);

    set_bit(&bm[3 * raster], 70, 1);
    bits_bounding_box(bm.data(), height, raster, &box);
    EXPECT_EQ(box.x0, 70); EXPECT_EQ(box.y0, 3); EXPECT_EQ(box.x1, 71); EXPECT_EQ(box.y1, 4);

    // Random sparse bitmaps: extremes spread over different rows and words.
    std::mt19937 rng(3);
    for (int iter = 0; iter < 500; ++iter) {
        std::fill(bm.begin(), bm.end(), 0);
        int x0 = 1 << 30, y0 = 1 << 30, x1 = 0, y1 = 0;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            const int x = static_cast<int>(rng() % (raster * 8)), y = static_cast<int>(rng() % height);
            set_bit(&bm[y * raster], x, 1);
            x0 = std::min(x0, x); x1 = std::max(x1, x + 1);
            y0 = std::min(y0, y); y1 = std::max(y1, y + 1);
        }
        bits_bounding_box(bm.data(), height, raster, &box);
        ASSERT_EQ(box.x0, x0); ASSERT_EQ(box.x1, x1);
        ASSERT_EQ(box.y0, y0); ASSERT_EQ(box.y1, y1);
    }
}

std::uint64_t model_pixel(const bytes& row, int depth, int i) {
    std::uint64_t v = 0;
    for (int b = 0; b < depth; ++b) v = (v << 1) | get_bit(row.data(), i * depth + b);
    return v;
}
void model_put(bytes& row, int depth, int i, std::uint64_t v) {
    for (int b = 0; b < depth; ++b) set_bit(row.data(), i * depth + b, (v >> (depth - 1 - b)) & 1);
}

TEST(BitsPlanes, ExtractByteFromThirtyTwoBitPixel) {
    bytes src = {0x11, 0x22, 0x33, 0x44};
    bytes dst = {0};
    bits_plane d{dst.data(), 1, 8, 0}, s{src.data(), 4, 32, 0};
    ASSERT_EQ(bits_extract_plane(&d, &s, 8, 1, 1), 0);
    EXPECT_EQ(dst[0], 0x33);
}

// Every depth pair, shifts and offsets (including the fast cases), against
// the model; bits outside the written pixels must survive.
TEST(BitsPlanes, ExtractAndExpandMatchModel) {
    std::mt19937 rng(5);
    const int src_depths[] = {1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 56, 64};
    const int small[] = {1, 2, 4, 8};
    for (int sd : src_depths)
        for (int dd : small)
            for (int trial = 0; trial < 12; ++trial) {
                const int width = 1 + static_cast<int>(rng() % 37), height = 2;
                const int sx = trial % 3 == 0 ? 0 : static_cast<int>(rng() % 9);
                const int dx = trial % 3 == 0 ? 0 : static_cast<int>(rng() % 9);
                const int shift = trial % 4 == 0 ? (sd == 4 ? 1 : (sd >= 32 ? 8 : 0))
                                                 : static_cast<int>(rng() % sd);
                const int sr = ((sx + width) * sd + 7) / 8 + 4, dr = ((dx + width) * 64 + 7) / 8;
                // Extraction: sd -> dd.
                bytes src(sr * height), dst(dr * height);
                for (auto& b : src) b = static_cast<std::uint8_t>(rng());
                for (auto& b : dst) b = static_cast<std::uint8_t>(rng());
                bytes model = dst;
                bits_plane d{dst.data(), dr, dd, dx}, s{src.data(), sr, sd, sx};
                ASSERT_EQ(bits_extract_plane(&d, &s, shift, width, height), 0);
                for (int y = 0; y < height; ++y) {
                    bytes srow(src.begin() + y * sr, src.begin() + (y + 1) * sr);
                    bytes mrow(model.begin() + y * dr, model.begin() + (y + 1) * dr);
                    for (int i = 0; i < width; ++i)
                        model_put(mrow, dd, dx + i,
                                  (model_pixel(srow, sd, sx + i) >> shift) & ((1u << dd) - 1));
                    ASSERT_TRUE(std::equal(mrow.begin(), mrow.end(), dst.begin() + y * dr))
                        << "extract " << sd << "->" << dd << " shift " << shift << " sx " << sx
                        << " dx " << dx << " width " << width;
                }
                // Expansion: dd -> sd, other bits of each written pixel zero.
                const int eshift = sd > dd ? static_cast<int>(rng() % (sd - dd + 1)) : 0;
                bytes edst(sr * height);
                for (auto& b : edst) b = static_cast<std::uint8_t>(rng());
                bytes emodel = edst;
                bits_plane ed{edst.data(), sr, sd, sx}, es{dst.data(), dr, dd, dx};
                ASSERT_EQ(bits_expand_plane(&ed, &es, eshift, width, height), 0);
                for (int y = 0; y < height; ++y) {
                    bytes vrow(dst.begin() + y * dr, dst.begin() + (y + 1) * dr);
                    bytes mrow(emodel.begin() + y * sr, emodel.begin() + (y + 1) * sr);
                    for (int i = 0; i < width; ++i) {
                        std::uint64_t v = model_pixel(vrow, dd, dx + i) << eshift;
                        if (sd < 64) v &= (std::uint64_t{1} << sd) - 1;
                        model_put(mrow, sd, sx + i, v);
                    }
                    ASSERT_TRUE(std::equal(mrow.begin(), mrow.end(), edst.begin() + y * sr))
                        << "expand " << dd << "->" << sd << " shift " << eshift;
                }
            }
}

TEST(BitsPlanes, UnsupportedDepthsAreRangeErrors) {
    bytes a(16), b(16);
    bits_plane d{a.data(), 8, 3, 0}, s{b.data(), 8, 8, 0};
    EXPECT_EQ(bits_extract_plane(&d, &s, 0, 1, 1), -15);
    d.depth = 16;  // extraction writes at most 8 bits
    EXPECT_EQ(bits_extract_plane(&d, &s, 0, 1, 1), -15);
    d.depth = 8; s.depth = 20;
    EXPECT_EQ(bits_extract_plane(&d, &s, 0, 1, 1), -15);
    bits_plane ed{a.data(), 8, 10, 0}, es{b.data(), 8, 8, 0};
    EXPECT_EQ(bits_expand_plane(&ed, &es, 0, 1, 1), -15);
    ed.depth = 16; es.depth = 12;
    EXPECT_EQ(bits_expand_plane(&ed, &es, 0, 1, 1), -15);
}

// Alpha reduction, 2x2 cells to 1-bit alpha.
TEST(BitsCompress, DropoutKeepingAcrossCellBorder) {
    // Row 0: bits 1 and 2 set: the right bit of cell 0, the left bit of cell 1.
    bytes src = {0x60, 0x00};  // two rows, raster 1
    bytes dst = {0xff};
    ASSERT_EQ(bits_compress_scaled(src.data(), 0, 8, 2, 1, dst.data(), 1, 1, 1, 0), 0);
    // Samples: cell 0 -> 1, cell 1 -> 0, cells 2 and 3 empty; padding zero.
    EXPECT_EQ(dst[0], 0x80);

    bytes lone = {0x20, 0x00};  // one bit, no neighbours
    ASSERT_EQ(bits_compress_scaled(lone.data(), 0, 8, 2, 1, dst.data(), 1, 1, 1, 0), 0);
    EXPECT_EQ(dst[0], 0x00);
}

TEST(BitsCompress, CountsAndUniformBytes) {
    // 4x4 cells to 4-bit alpha: count c -> compress_4_4[c].  Rows of 16 bits:
    // cell 0 full (fast path when aligned), cell 1 with 9 bits, cells 2, 3 empty.
    bytes src(4 * 2, 0);
    for (int y = 0; y < 4; ++y) src[y * 2] = 0xf0;                      // cell 0 full
    src[1] = 0xf0; src[3] = 0xf0; src[5] = 0x80;                         // cell 2: 9 bits
    bytes dst(3, 0xaa);
    ASSERT_EQ(bits_compress_scaled(src.data(), 0, 16, 4, 2, dst.data(), 3, 2, 2, 2), 0);
    EXPECT_EQ(dst[0], 0xf0);  // 15, then cell 1 empty
    EXPECT_EQ(dst[1], 0x80);  // count 9 -> 8, then empty
    EXPECT_EQ(dst[2], 0x00);  // padding
    // Whole uniform bytes at 2x1, 1-bit alpha, with an odd source offset.
    bytes ones = {0xff, 0xff, 0x00};
    bytes out(2, 0x55);
    ASSERT_EQ(bits_compress_scaled(ones.data(), 0, 16, 1, 3, out.data(), 2, 1, 0, 0), 0);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0x00);
    // From bit 4: twelve set bits then four clear ones.
    ASSERT_EQ(bits_compress_scaled(ones.data(), 4, 16, 1, 3, out.data(), 2, 1, 0, 0), 0);
    EXPECT_EQ(out[0], 0xfc);
    EXPECT_EQ(out[1], 0x00);
    ASSERT_EQ(bits_compress_scaled(ones.data(), 12, 8, 1, 3, out.data(), 2, 1, 0, 0), 0);
    EXPECT_EQ(out[0], 0xc0);  // 1111 then 0000: two full cells, two empty
}

TEST(BitsCompress, RejectsMissingTablesAndPartialCells) {
    bytes src(8, 0), dst(8, 0);
    EXPECT_EQ(bits_compress_scaled(src.data(), 0, 8, 2, 1, dst.data(), 1, 1, 0, 1), -15);
    EXPECT_EQ(bits_compress_scaled(src.data(), 0, 8, 2, 1, dst.data(), 1, 0, 0, 0), -15);
    EXPECT_EQ(bits_compress_scaled(src.data(), 0, 7, 2, 1, dst.data(), 1, 1, 1, 0), -15);
    EXPECT_EQ(bits_compress_scaled(src.data(), 0, 8, 3, 1, dst.data(), 1, 1, 1, 0), -15);
}

}  // namespace
}  // namespace corvane
