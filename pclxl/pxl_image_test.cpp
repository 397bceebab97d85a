// PCL XL raster data on a 1-bit page in memory: images in every
// compression (checked pixel by pixel against the source bits), row
// padding, delta-row offsets and repeats, run-length padding, the errors of
// images and scan lines, raster patterns by persistence and as brushes, and
// scan-line spans.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "base/state/gstate.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;
using bytes = std::vector<std::uint8_t>;

// PackBits: literal runs and repeats of up to 128 bytes.
bytes pxi_packbits(const bytes& in) {
    bytes out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        std::size_t lit = 1;
        while (i + lit < in.size() && lit < 128 && !(i + lit + 1 < in.size() && in[i + lit] == in[i + lit + 1])) ++lit;
        out.push_back(static_cast<std::uint8_t>(lit - 1));
        out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + lit));
        i += lit;
    }
    return out;
}

// Delta-row data of `rows` (each row against the one before, the first
// against zeros): one command per changed byte run of up to 8.
bytes pxi_delta(const std::vector<bytes>& rows) {
    bytes out;
    bytes seed(rows[0].size(), 0);
    for (const bytes& row : rows) {
        bytes cmds;
        std::size_t last = 0;
        for (std::size_t i = 0; i < row.size();) {
            if (row[i] == seed[i]) {
                ++i;
                continue;
            }
            std::size_t n = 1;
            while (i + n < row.size() && n < 8 && row[i + n] != seed[i + n]) ++n;
            std::size_t offset = i - last;
            cmds.push_back(static_cast<std::uint8_t>(((n - 1) << 5) | std::min<std::size_t>(offset, 31)));
            if (offset >= 31) {
                offset -= 31;
                while (offset >= 255) cmds.push_back(255), offset -= 255;
                cmds.push_back(static_cast<std::uint8_t>(offset));
            }
            cmds.insert(cmds.end(), row.begin() + static_cast<long>(i), row.begin() + static_cast<long>(i + n));
            i += n;
            last = i;
        }
        out.push_back(static_cast<std::uint8_t>(cmds.size() & 0xff));
        out.push_back(static_cast<std::uint8_t>(cmds.size() >> 8));
        out.insert(out.end(), cmds.begin(), cmds.end());
        seed = row;
    }
    return out;
}

class PxlImages : public testing::pxl_instance_fixture {
protected:
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        begin();
    }
    void begin() {
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    }
    void restart() {
        pl_dnit_job(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        begin();
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], 0, (md->width + 7) / 8);
    }
    int run(const pxl_job& j) { return feed(j.data()).back(); }
    // Feeds the job in two buffers cut at `cut` (0: whole), as the driver
    // does (the bytes the interpreter leaves in the first come again before
    // the second); the last result.
    int feed_cut(const bytes& s, std::size_t cut) {
        if (cut == 0) return feed(s).back();
        pl_read_window_t win;
        const bytes first(s.begin(), s.begin() + static_cast<long>(cut));
        pl_read_window_set(&win, first.data(), static_cast<std::uint32_t>(first.size()));
        const int code = pl_process(inst, &win);
        if (code != 0) return code;
        const bytes second(s.begin() + static_cast<long>(cut - pl_read_window_avail(&win)), s.end());
        pl_read_window_set(&win, second.data(), static_cast<std::uint32_t>(second.size()));
        return pl_process(inst, &win);
    }
    bytes page() const {
        bytes bits;
        for (int y = 0; y < md->height; ++y)
            bits.insert(bits.end(), md->line_ptrs[y], md->line_ptrs[y] + (md->width + 7) / 8);
        return bits;
    }
    bool black(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
    long differing(int x0, int y0, int x1, int y1, const std::function<bool(int, int)>& model) const {
        long bad = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) bad += black(x, y) != model(x, y);
        return bad;
    }
    long ink() const { return differing(0, 0, md->width, md->height, [](int, int) { return false; }); }

    // A gray image at the cursor (300, 300), one source pixel per device
    // pixel (2 units at 600 per inch on 300 dpi).
    static pxl_job& begin_image(pxl_job& j, int depth, int w, int h, bool indexed = false) {
        j.ssp(300, 300).attr(pxaPoint).op(pxtSetCursor);
        j.ub(indexed ? eIndexedPixel : eDirectPixel).attr(pxaColorMapping);
        j.ub(static_cast<std::uint8_t>(depth)).attr(pxaColorDepth);
        j.us(static_cast<std::uint16_t>(w)).attr(pxaSourceWidth).us(static_cast<std::uint16_t>(h)).attr(pxaSourceHeight);
        j.usp(static_cast<std::uint16_t>(2 * w), static_cast<std::uint16_t>(2 * h)).attr(pxaDestinationSize);
        return j.op(pxtBeginImage);
    }
    static pxl_job& read_image(pxl_job& j, int start, int rows, int method, const bytes& data, int pad = -1) {
        j.us(static_cast<std::uint16_t>(start)).attr(pxaStartLine).us(static_cast<std::uint16_t>(rows)).attr(pxaBlockHeight);
        j.ub(static_cast<std::uint8_t>(method)).attr(pxaCompressMode);
        if (pad >= 0) j.ub(static_cast<std::uint8_t>(pad)).attr(pxaPadBytesMultiple);
        return j.op(pxtReadImage).data(data, data.size() > 255);
    }
};

pxl_job& pxi_gray_space(pxl_job& j) { return j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace); }

// A 1-bit 64 x 64 picture: source bit 1 is white, 0 black.
bool pxi_bit(int x, int y) { return ((x * 5 + y * 3) / 7 + (x ^ y)) % 3 != 0; }
bytes pxi_row_1bit(int y, int w, int padded) {
    bytes row(static_cast<std::size_t>(padded), 0);
    for (int x = 0; x < w; ++x)
        if (pxi_bit(x, y)) row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return row;
}

TEST_F(PxlImages, EveryCompressionPrintsTheSamePicture) {
    const int w = 64, h = 64;
    auto model = [](int x, int y) { return !pxi_bit(x - 150, y - 150); };
    struct method_case {
        const char* name;
        int method;
    };
    for (const method_case& c : {method_case{"uncompressed", eNoCompression}, method_case{"run-length", eRLECompression},
                                 method_case{"delta row", eDeltaRowCompression}}) {
        restart();
        std::vector<bytes> rows;
        for (int y = 0; y < h; ++y) rows.push_back(pxi_row_1bit(y, w, 8));
        pxl_job j;
        begin_image(pxi_gray_space(j), e1Bit, w, h);
        // Two blocks of 32 rows.
        for (int block = 0; block < 2; ++block) {
            const std::vector<bytes> part(rows.begin() + block * 32, rows.begin() + (block + 1) * 32);
            bytes data;
            if (c.method == eDeltaRowCompression) {
                data = pxi_delta(block == 0 ? part : std::vector<bytes>(rows.begin() + 31, rows.begin() + 64));
                if (block == 1) {
                    // The second block continues from the first's last row:
                    // drop the encoding of that row.
                    const std::size_t first = 2u + (data[0] | (data[1] << 8));
                    data.erase(data.begin(), data.begin() + static_cast<long>(first));
                }
            } else {
                for (const bytes& r : part) data.insert(data.end(), r.begin(), r.end());
                if (c.method == eRLECompression) data = pxi_packbits(data);
            }
            read_image(j, block * 32, 32, c.method, data);
        }
        j.op(pxtEndImage);
        ASSERT_EQ(run(j), 0) << c.name;
        EXPECT_EQ(differing(140, 140, 230, 230, [&](int x, int y) {
                      return x >= 150 && y >= 150 && x < 150 + w && y < 150 + h && model(x, y);
                  }),
                  0)
            << c.name;
    }
}

TEST_F(PxlImages, RowsArePaddedAsAsked) {
    // 10 pixels of 1 bit: 2 bytes, padded to 4, or to 2 with a multiple of 1.
    for (int pad : {-1, 1}) {
        restart();
        const int padded = pad == 1 ? 2 : 4;
        bytes data;
        for (int y = 0; y < 6; ++y) {
            bytes row = pxi_row_1bit(y, 10, padded);
            for (int k = 2; k < padded; ++k) row[static_cast<std::size_t>(k)] = 0x5A;   // padding is skipped
            data.insert(data.end(), row.begin(), row.end());
        }
        pxl_job j;
        begin_image(pxi_gray_space(j), e1Bit, 10, 6);
        read_image(j, 0, 6, eNoCompression, data, pad).op(pxtEndImage);
        ASSERT_EQ(run(j), 0) << pad;
        EXPECT_EQ(differing(145, 145, 170, 160, [](int x, int y) {
                      return x >= 150 && y >= 150 && x < 160 && y < 156 && !pxi_bit(x - 150, y - 150);
                  }),
                  0)
            << pad;
    }
}

TEST_F(PxlImages, DeltaRowOffsetsAndRepeats) {
    // 300 gray pixels: row 0 replaces bytes 289 and 290 (offset 31 + 255 + 3)
    // with white in a black row; row 1 (count 0) repeats it.
    const bytes data = {5, 0, 0x3F, 255, 3, 255, 255, 0, 0};
    pxl_job j;
    begin_image(pxi_gray_space(j), e8Bit, 300, 2);
    read_image(j, 0, 2, eDeltaRowCompression, data).op(pxtEndImage);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(differing(150, 150, 450, 152, [](int x, int) { return x != 150 + 289 && x != 150 + 290; }), 0);
    // A replacement past the row's end is an error.
    restart();
    const bytes past = {4, 0, 0x3F, 255, 20, 1};
    pxl_job k;
    begin_image(pxi_gray_space(k), e8Bit, 300, 1);
    read_image(k, 0, 1, eDeltaRowCompression, past);
    EXPECT_EQ(run(k), -1);
}

TEST_F(PxlImages, RunLengthIntoThePaddingIsDropped) {
    // 10 pixels of 1 bit, padded to 4 bytes: a run of four 0xFF bytes fills
    // row 0 (white) and its padding; row 1 is a literal of black and white.
    const bytes data = {static_cast<std::uint8_t>(257 - 4), 0xFF, 3, 0x00, 0xC0, 0x77, 0x77};
    pxl_job j;
    begin_image(pxi_gray_space(j), e1Bit, 10, 2);
    read_image(j, 0, 2, eRLECompression, data).op(pxtEndImage);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(differing(148, 148, 165, 155, [](int x, int y) {
                  return y == 151 && x >= 150 && x < 158;   // row 1: 8 black, then 2 white
              }),
              0);
}

// A run-length block ends with its image's last row however the job's bytes
// arrive: what follows that row in the block (a run's code alone, with its
// byte, or a no-op code) is surplus data, whether the block comes whole or
// cut anywhere near its end; a run that goes on past the last row is part of
// the block.
TEST_F(PxlImages, RunLengthBlockEndsAlikeHoweverItsBytesArrive) {
    // 16 pixels of 8 bits, 4 rows: two runs of 32 bytes each.
    const int w = 16, h = 4;
    const bytes rows = {static_cast<std::uint8_t>(257 - 32), 0x40, static_cast<std::uint8_t>(257 - 32), 0xC0};
    auto with = [&](std::initializer_list<std::uint8_t> tail) {
        bytes b = rows;
        b.insert(b.end(), tail);
        return b;
    };
    bytes past_the_end = rows;
    past_the_end.back() = 0xC0;
    past_the_end[2] = static_cast<std::uint8_t>(257 - 40);   // 8 bytes more than the rows hold
    struct block_case {
        const char* name;
        bytes data;
        int code;
    };
    const block_case cases[] = {
        {"the rows alone", rows, 0},
        {"a run past the last row", past_the_end, 0},
        {"a repeat code after the last row", with({0xFF}), errorExtraData},
        {"a repeat code and its byte", with({0xFF, 0x00}), errorExtraData},
        {"a literal code", with({0x00}), errorExtraData},
        {"a no-op code", with({0x80}), errorExtraData},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        pxl_job j;
        begin_image(pxi_gray_space(j), e8Bit, w, h);
        read_image(j, 0, h, eRLECompression, c.data).op(pxtEndImage);
        const bytes& s = j.data();
        const std::size_t block_end = s.size() - 1;   // EndImage follows the block
        restart();
        ASSERT_EQ(feed_cut(s, 0), c.code);
        const bytes whole = page();
        ASSERT_GT(std::count_if(whole.begin(), whole.end(), [](std::uint8_t b) { return b != 0; }), 0);
        for (std::size_t back : {1, 2, 3, 4, 5}) {
            restart();
            EXPECT_EQ(feed_cut(s, block_end - back), c.code) << "cut " << back << " bytes before the block's end";
            EXPECT_TRUE(page() == whole) << "cut " << back << " bytes before the block's end";
        }
    }
}

TEST_F(PxlImages, Errors) {
    struct error_case {
        const char* name;
        std::function<void(pxl_job&)> build;
        int code;
    };
    const error_case cases[] = {
        {"indexed without a palette",
         [](pxl_job& j) { begin_image(pxi_gray_space(j), e8Bit, 4, 4, true); }, errorMissingPalette},
        {"4-bit indexed with 2 entries",
         [](pxl_job& j) {
             j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
             j.string(std::string(6, '\x10')).attr(pxaPaletteData).op(pxtSetColorSpace);
             begin_image(j, e4Bit, 4, 4, true);
         },
         errorImagePaletteMismatch},
        {"no cursor",
         [](pxl_job& j) {
             j.op(pxtNewPath).ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
             j.us(4).attr(pxaSourceWidth).us(4).attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize);
             j.op(pxtBeginImage);
         },
         errorCurrentCursorUndefined},
        {"colour space 3", [](pxl_job& j) { begin_image(j.ub(3).attr(pxaColorSpace).op(pxtSetColorSpace), e8Bit, 4, 4); },
         errorIllegalAttributeValue},
        {"scan line pair type 1",
         [](pxl_job& j) { j.op(pxtBeginScan).op(pxtScanLineRel).data({3, 0, 0, 10, 0, 1, 0, 1, 5, 5}); },
         errorIllegalDataValue},
        {"a raster pattern of 65535 x 65535 RGB pixels",
         [](pxl_job& j) {
             j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(65535).attr(pxaSourceWidth);
             j.us(65535).attr(pxaSourceHeight).usp(100, 100).attr(pxaDestinationSize).ss(1).attr(pxaPatternDefineID);
             j.ub(1).attr(pxaPatternPersistence).op(pxtBeginRastPattern);
         },
         errorInsufficientMemory},
        {"scan data not starting with 3",
         [](pxl_job& j) { j.op(pxtBeginScan).op(pxtScanLineRel).data({2, 0, 0, 10, 0, 1, 0, 0, 5, 5}); },
         errorIllegalDataValue},
    };
    for (const error_case& c : cases) {
        restart();
        pxl_job j;
        c.build(j);
        EXPECT_EQ(run(j), c.code) << c.name;
    }
    // A 4-bit indexed RGB image with a 16-entry palette is accepted.
    restart();
    pxl_job ok;
    ok.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
    ok.string(std::string(48, '\x10')).attr(pxaPaletteData).op(pxtSetColorSpace);
    begin_image(ok, e4Bit, 4, 4, true);
    read_image(ok, 0, 4, eNoCompression, bytes(16, 0x12)).op(pxtEndImage);
    EXPECT_EQ(run(ok), 0);
}

TEST_F(PxlImages, ScanLinesFillSpans) {
    // Two lines at y 100 and 101 (device 50): spans from x 20 (+10, 6 wide)
    // and then (+4, 8 wide); uint16 pairs on the second line.
    pxl_job j;
    pxi_gray_space(j).ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
    j.op(pxtBeginScan).us(2).attr(pxaNumberOfScanLines).op(pxtScanLineRel);
    j.data({3, 20, 0, 100, 0, 2, 0, 0, 10, 6, 4, 8, 40, 0, 102, 0, 1, 0, 2, 0, 0, 20, 0});
    j.op(pxtEndScan);
    ASSERT_EQ(run(j), 0);
    // Device pixels are 2 units: x 30-36 and 40-48 units on line y 100.
    EXPECT_GT(ink(), 0);
    EXPECT_TRUE(black(16, 50));
    EXPECT_TRUE(black(21, 50));
    EXPECT_FALSE(black(12, 50));
    EXPECT_FALSE(black(30, 50));
    EXPECT_TRUE(black(25, 51));
    EXPECT_FALSE(black(35, 51));
}

// Raster pattern definitions: by id and persistence, the second definition
// of an id replacing the first, and a brush tiling a rectangle.
TEST_F(PxlImages, RasterPatterns) {
    auto define = [](pxl_job& j, int id, int persistence, const bytes& rows) {
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
        j.us(4).attr(pxaSourceWidth).us(4).attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize);
        j.ss(static_cast<std::int16_t>(id)).attr(pxaPatternDefineID).ub(static_cast<std::uint8_t>(persistence));
        j.attr(pxaPatternPersistence).op(pxtBeginRastPattern);
        j.us(0).attr(pxaStartLine).us(4).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.op(pxtReadRastPattern).data(rows).op(pxtEndRastPattern);
    };
    const bytes first(16, 0);   // all black
    const bytes second = {0, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255, 0, 255, 255, 0, 0};
    pxl_job j;
    pxi_gray_space(j);
    define(j, 5, 1, first);
    define(j, 5, 1, second);
    define(j, 6, 2, second);
    j.ss(5).attr(pxaPatternSelectID).op(pxtSetBrushSource).ub(0).attr(pxaNullPen).op(pxtSetPenSource);
    j.box(pxt_uint16_box, {0, 0, 200, 160}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(differing(0, 0, 110, 90,
                        [&](int x, int y) { return x < 100 && y < 80 && second[static_cast<std::size_t>((y % 4) * 4 + x % 4)] == 0; }),
              0);
    // After the page the session's pattern remains and the page's is gone.
    pxl_job k;
    k.op(pxtEndPage).ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    pxi_gray_space(k).ss(6).attr(pxaPatternSelectID).op(pxtSetBrushSource);
    ASSERT_EQ(run(k), 0);
    pxl_job gone;
    gone.ss(5).attr(pxaPatternSelectID).op(pxtSetBrushSource);
    EXPECT_EQ(run(gone), errorRasterPatternUndefined);
}

// Raster patterns are stored at their declared size whatever data come:
// the patterns held stay within the instance's budget.  A 65535 x 65535
// one-bit pattern (512 MB from one short row) is refused; under a small
// budget the definitions that would pass it are refused until patterns
// are released, and the count of bytes held falls back with them.
TEST_F(PxlImages, RasterPatternBudget) {
    auto define = [](pxl_job& j, int id, int persistence, int side, int depth) -> pxl_job& {
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(static_cast<std::uint8_t>(depth)).attr(pxaColorDepth);
        j.us(static_cast<std::uint16_t>(side)).attr(pxaSourceWidth).us(static_cast<std::uint16_t>(side));
        j.attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize);
        j.ss(static_cast<std::int16_t>(id)).attr(pxaPatternDefineID).ub(static_cast<std::uint8_t>(persistence));
        j.attr(pxaPatternPersistence).op(pxtBeginRastPattern);
        j.us(0).attr(pxaStartLine).us(1).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.op(pxtReadRastPattern).data(bytes(static_cast<std::size_t>(depth == e1Bit ? (side + 31) / 32 * 4 : (side + 3) / 4 * 4), 0));
        j.op(pxtEndRastPattern);
        return j;
    };
    {
        pxl_job j;
        EXPECT_EQ(run(define(pxi_gray_space(j), 1, 1, 65535, e1Bit)), errorInsufficientMemory);
        EXPECT_EQ(pxs->raster_pattern_bytes, 0u);
    }
    // Under a budget of two 40 x 40 gray patterns: a page pattern and a
    // session pattern are held; a third definition is refused, and so is
    // replacing one (both are held until the new one is complete).
    const auto gray40 = [&](pxl_job& j, int id, int persistence) -> pxl_job& {
        return define(pxi_gray_space(j), id, persistence, 40, e8Bit);
    };
    for (const int refused : {3, 1}) {
        restart();
        EXPECT_EQ(pxs->raster_pattern_bytes, 0u);
        pxs->raster_pattern_budget = 4000;
        pxl_job two;
        gray40(gray40(two, 1, 1), 2, 2);
        EXPECT_EQ(run(two), 0);
        EXPECT_EQ(pxs->raster_pattern_bytes, 3200u);
        pxl_job third;
        EXPECT_EQ(run(gray40(third, refused, 1)), errorInsufficientMemory) << refused;
        EXPECT_EQ(pxs->raster_pattern_bytes, 3200u) << refused;
    }
    // The page's pattern goes with the page, which makes room for another.
    restart();
    pxs->raster_pattern_budget = 4000;
    pxl_job j;
    gray40(gray40(j, 1, 1), 2, 2).op(pxtEndPage).ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(pxs->raster_pattern_bytes, 1600u);
    pxl_job again;
    EXPECT_EQ(run(gray40(again, 3, 1)), 0);
    EXPECT_EQ(pxs->raster_pattern_bytes, 3200u);
}

// JPEG blocks: a gray picture compressed by cjpeg prints as djpeg's
// decoding of the same data sent uncompressed; a JPEG whose rows do not
// match the image is refused before any row.
TEST_F(PxlImages, JpegBlocksPrintAsTheirDecoding) {
    if (std::system("command -v cjpeg djpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg/djpeg are not installed";
    const int w = 64, h = 64;
    const std::string base = ::testing::TempDir() + "pxl_image_test_" + std::to_string(::getpid());
    {
        std::ofstream f(base + ".pgm", std::ios::binary);
        f << "P5\n" << w << " " << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f.put(static_cast<char>((x * 4 + y * 2) & 0xff));
    }
    ASSERT_EQ(std::system(("cjpeg -grayscale -quality 80 " + base + ".pgm > " + base + ".jpg").c_str()), 0);
    ASSERT_EQ(std::system(("djpeg -pnm " + base + ".jpg > " + base + ".out.pgm").c_str()), 0);
    auto slurp = [](const std::string& name) {
        std::ifstream f(name, std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    const bytes jpeg = slurp(base + ".jpg");
    bytes decoded = slurp(base + ".out.pgm");
    std::remove((base + ".pgm").c_str());
    std::remove((base + ".jpg").c_str());
    std::remove((base + ".out.pgm").c_str());
    ASSERT_GT(decoded.size(), static_cast<std::size_t>(w * h));
    decoded.erase(decoded.begin(), decoded.end() - w * h);   // the samples after the header
    pxl_job j;
    begin_image(pxi_gray_space(j), e8Bit, w, h);
    read_image(j, 0, h, eJPEGCompression, jpeg).op(pxtEndImage);
    ASSERT_EQ(run(j), 0);
    std::vector<bool> from_jpeg;
    for (int y = 140; y < 230; ++y)
        for (int x = 140; x < 230; ++x) from_jpeg.push_back(black(x, y));
    restart();
    pxl_job k;
    begin_image(pxi_gray_space(k), e8Bit, w, h);
    read_image(k, 0, h, eNoCompression, decoded).op(pxtEndImage);
    ASSERT_EQ(run(k), 0);
    long ink_count = 0;
    std::size_t i = 0;
    long bad = 0;
    for (int y = 140; y < 230; ++y)
        for (int x = 140; x < 230; ++x, ++i) {
            bad += black(x, y) != from_jpeg[i];
            ink_count += black(x, y);
        }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(ink_count, 0);
    // The same data for an image 32 pixels wide: the decoder's 64-byte rows
    // do not fit the image's 32.
    restart();
    pxl_job m;
    begin_image(pxi_gray_space(m), e8Bit, 32, h);
    read_image(m, 0, h, eJPEGCompression, jpeg);
    EXPECT_EQ(run(m), errorIllegalDataValue);
    // The same data with a frame header claiming more rows: the decoder
    // would make up the rows past the data.  Eight more (less than an MCU
    // row of 16) still print; 65000 more are refused at the end of the data.
    const std::uint8_t sof_marker[] = {0xff, 0xc0};
    const auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(sof_marker), std::end(sof_marker));
    ASSERT_NE(sof, jpeg.end());
    for (const int rows : {h + 8, 65000}) {
        restart();
        bytes taller = jpeg;
        const auto at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;
        taller[at] = static_cast<std::uint8_t>(rows >> 8);
        taller[at + 1] = static_cast<std::uint8_t>(rows & 0xff);
        pxl_job t;
        begin_image(pxi_gray_space(t), e8Bit, w, rows);
        read_image(t, 0, rows, eJPEGCompression, taller).op(pxtEndImage);
        EXPECT_EQ(run(t), rows == 65000 ? errorIllegalDataValue : 0) << rows;
    }
}

// An 8-bit gray and a 4-bit indexed RGB picture print the same in every
// compression: uncompressed, run-length and delta row give one page, and a
// JPEG block prints as djpeg's decoding of the same data sent uncompressed
// (for the indexed picture the JPEG holds the packed index bytes).
TEST_F(PxlImages, GrayAndIndexedPicturesPrintTheSameInEveryCompression) {
    const int w = 64, h = 64;
    const bool have_jpeg = std::system("command -v cjpeg djpeg >/dev/null 2>&1") == 0;
    struct picture_case {
        const char* name;
        bool indexed;
    };
    for (const picture_case& pc : {picture_case{"8-bit gray", false}, picture_case{"4-bit indexed RGB", true}}) {
        SCOPED_TRACE(pc.name);
        const int row_bytes = pc.indexed ? w / 2 : w;
        std::vector<bytes> rows;
        for (int y = 0; y < h; ++y) {
            bytes row(static_cast<std::size_t>(row_bytes));
            for (int x = 0; x < row_bytes; ++x)
                row[static_cast<std::size_t>(x)] =
                    pc.indexed ? static_cast<std::uint8_t>((((x + y / 4) & 15) << 4) | ((x * 3 + y / 8) & 15))
                               : static_cast<std::uint8_t>((x * 4 + y * 3 + (x ^ y)) & 0xff);
            rows.push_back(row);
        }
        auto space = [&](pxl_job& j) -> pxl_job& {
            if (!pc.indexed) return pxi_gray_space(j);
            std::string palette;
            for (int k = 0; k < 16; ++k) {
                palette += static_cast<char>(k * 17);
                palette += static_cast<char>(255 - k * 13);
                palette += static_cast<char>((k * 71) & 0xff);
            }
            j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
            return j.string(palette).attr(pxaPaletteData).op(pxtSetColorSpace);
        };
        auto print = [&](int method, const bytes& data) {
            restart();
            pxl_job j;
            begin_image(space(j), pc.indexed ? e4Bit : e8Bit, w, h, pc.indexed);
            read_image(j, 0, h, method, data).op(pxtEndImage);
            EXPECT_EQ(run(j), 0) << method;
            std::vector<bool> page;
            for (int y = 140; y < 230; ++y)
                for (int x = 140; x < 230; ++x) page.push_back(black(x, y));
            return page;
        };
        auto padded = [&](const std::vector<bytes>& rs) {   // rows padded to 4 bytes
            bytes data;
            for (const bytes& r : rs) {
                data.insert(data.end(), r.begin(), r.end());
                data.resize((data.size() + 3) / 4 * 4, 0);
            }
            return data;
        };
        const std::vector<bool> plain = print(eNoCompression, padded(rows));
        EXPECT_GT(std::count(plain.begin(), plain.end(), true), 0);
        EXPECT_LT(std::count(plain.begin(), plain.end(), true), static_cast<long>(plain.size()));
        EXPECT_EQ(print(eRLECompression, pxi_packbits(padded(rows))), plain);
        EXPECT_EQ(print(eDeltaRowCompression, pxi_delta(rows)), plain);
        if (!have_jpeg) continue;
        // The JPEG: the row bytes as a gray picture row_bytes wide.
        const std::string base = ::testing::TempDir() + "pxl_image_test_pic_" + std::to_string(::getpid());
        {
            std::ofstream f(base + ".pgm", std::ios::binary);
            f << "P5\n" << row_bytes << " " << h << "\n255\n";
            for (const bytes& r : rows) f.write(reinterpret_cast<const char*>(r.data()), static_cast<long>(r.size()));
        }
        ASSERT_EQ(std::system(("cjpeg -grayscale -quality 90 " + base + ".pgm > " + base + ".jpg").c_str()), 0);
        ASSERT_EQ(std::system(("djpeg -pnm " + base + ".jpg > " + base + ".out.pgm").c_str()), 0);
        auto slurp = [](const std::string& name) {
            std::ifstream f(name, std::ios::binary);
            return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        };
        const bytes jpeg = slurp(base + ".jpg");
        bytes decoded = slurp(base + ".out.pgm");
        for (const char* ext : {".pgm", ".jpg", ".out.pgm"}) std::remove((base + ext).c_str());
        ASSERT_GT(decoded.size(), static_cast<std::size_t>(row_bytes * h));
        decoded.erase(decoded.begin(), decoded.end() - row_bytes * h);
        std::vector<bytes> decoded_rows;
        for (int y = 0; y < h; ++y)
            decoded_rows.emplace_back(decoded.begin() + y * row_bytes, decoded.begin() + (y + 1) * row_bytes);
        EXPECT_NE(decoded_rows, rows);   // lossy: the comparison below is not the plain page again
        EXPECT_EQ(print(eJPEGCompression, jpeg), print(eNoCompression, padded(decoded_rows)));
    }
}

// A JPEG block is taken alike however the job's bytes arrive: the job is
// fed as the driver feeds it, in two buffers cut near the block's end (the
// bytes the interpreter leaves in the first come again before the second),
// and must end and print as when fed whole.  After the image's last row the
// decoder reads on to the end marker, which may come in the later buffer;
// data without one (bytes the decoder skips instead) ends with the block,
// bytes after the marker are surplus data either way, and a failure at the
// end of the image comes after the last row is drawn.
TEST_F(PxlImages, JpegBlockTakenAlikeHoweverItsBytesArrive) {
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg is not installed";
    const int w = 64, h = 64;
    const std::string base = ::testing::TempDir() + "pxl_image_cut_" + std::to_string(::getpid());
    {
        std::ofstream f(base + ".pgm", std::ios::binary);
        f << "P5\n" << w << " " << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f.put(static_cast<char>((x * 4 + y * 2) & 0xff));
    }
    ASSERT_EQ(std::system(("cjpeg -grayscale -quality 80 " + base + ".pgm > " + base + ".jpg").c_str()), 0);
    std::ifstream in(base + ".jpg", std::ios::binary);
    const bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".pgm").c_str());
    std::remove((base + ".jpg").c_str());
    ASSERT_GT(jpeg.size(), 100u);
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);


    bytes unended(jpeg.begin(), jpeg.end() - 2);
    unended.insert(unended.end(), {0x12, 0x34, 0x56, 0x78});
    bytes surplus = jpeg;
    surplus.insert(surplus.end(), {0x12, 0x34, 0x56});
    // A second frame header where the end marker belongs: the decoder fails
    // at the end of the image, after the last row.
    bytes second_frame(jpeg.begin(), jpeg.end() - 2);
    second_frame.insert(second_frame.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x40, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00});
    struct block_case {
        const char* name;
        bytes data;
        int code;
    };
    const block_case cases[] = {
        {"a whole JPEG", jpeg, 0},
        {"no end marker, bytes after the last row", unended, 0},
        {"bytes after the end marker", surplus, errorExtraData},
        {"a second frame header after the last row", second_frame, errorIllegalDataValue},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        pxl_job j;
        begin_image(pxi_gray_space(j), e8Bit, w, h);
        read_image(j, 0, h, eJPEGCompression, c.data).op(pxtEndImage);
        const bytes& s = j.data();
        // The block ends just before EndImage.
        const std::size_t block_end = s.size() - 1;
        restart();
        ASSERT_EQ(feed_cut(s, 0), c.code);
        const bytes whole = page();
        ASSERT_GT(std::count_if(whole.begin(), whole.end(), [](std::uint8_t b) { return b != 0; }), 0);
        for (std::size_t back : {1, 2, 3, 4, 5, 6, 8, 13, 40, 300}) {
            restart();
            EXPECT_EQ(feed_cut(s, block_end - back), c.code) << "cut " << back << " bytes before the block's end";
            EXPECT_TRUE(page() == whole) << "cut " << back << " bytes before the block's end";
        }
    }
}

}  // namespace
}  // namespace corvane
