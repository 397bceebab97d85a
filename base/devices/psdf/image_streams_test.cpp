// Tests of the image-processing filters: documented vectors for each class,
// each run whole, byte by byte with the least output room, and through a
// real write chain; the downsamplers against a per-pixel model on random
// images; the compression chooser's votes; the indexed encoder's palette.
#include "base/devices/psdf/image_streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

class ImageStreams : public testing::env_fixture {};

// Only the row length is set here. bits_per_sample and left are not the caller's to fill: the
// class's init derives them, as DepthInitRefusesRowsThatDoNotFit shows, so this has to run before
// init.
void ims_set_rows(stream_state* st, int samples_per_row) {
    static_cast<stream_1248_state*>(st)->samples_per_row = samples_per_row;
}

// The cast goes to the common base, so one helper serves both downsamplers: the subsampler's state
// is an alias of it and the averager's derives from it. The averager's sums and the position x, y
// are not touched here. The two flags are stored as 0 or 1 in integer fields.
void ims_set_downsample(stream_state* st, int colors, int w, int h, int xf, int yf, bool pad_x, bool pad_y) {
    auto* ss = static_cast<stream_Downsample_state*>(st);
    ss->Colors = colors;
    ss->WidthIn = w;
    ss->HeightIn = h;
    ss->XFactor = xf;
    ss->YFactor = yf;
    ss->padX = pad_x;
    ss->padY = pad_y;
}

// A w x h image of one byte per pixel whose value is 10 * x + y.
bytes ims_coordinate_image(int w, int h) {
    // The value names the pixel it came from while y stays below 10, so expected outputs can be
    // read as coordinates: 31 is column 3, row 1. The 5x5 images used below peak at 44, well
    // inside a byte.
    bytes b;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) b.push_back(static_cast<std::uint8_t>(10 * x + y));
    }
    return b;
}

// One vector: setup fills the parameters of a fresh state before init and may be empty, as it is
// for CMYK to RGB, so callers test it before calling. The label what only serves the failure
// trace.
struct ims_case {
    const char* what;
    const stream_template* templat;
    std::function<void(stream_state*)> setup;
    bytes in;
    bytes out;
};

TEST_F(ImageStreams, VectorsAgreeWholeByteByByteAndThroughAChain) {
    // 4-bit indices allow 16 entries of 3 bytes; 3 more bytes hold the scratch entry and 1 the
    // count, 52 in all. The table lives outside the cases because the states only point to it and
    // its contents are checked after the loop, when the last run has rebuilt it.
    std::vector<std::uint8_t> ie_table(3 * 16 + 3 + 1);
    const std::uint32_t mask_10_20[2] = {10, 20};
    // Rows start on a byte boundary on the packed side. With 3 samples a row, 3C 5F gives 3, C, 5
    // and the F is skipped as padding. Widening 4 bits repeats the nibble (3 becomes 33), 12 bits
    // keep their top 8 (DEF becomes DE), and narrowing keeps the top bits. In "8 to 1", ten
    // samples fill A1 and then two bits of C0, the other six bits being zero.
    const ims_case cases[] = {
        {"4 to 8", &s_4_8_template, [](stream_state* st) { ims_set_rows(st, 2); }, {0x3C}, {0x33, 0xCC}},
        {"4 to 8, 3 samples a row", &s_4_8_template, [](stream_state* st) { ims_set_rows(st, 3); },
         {0x3C, 0x5F, 0x12, 0x30}, {0x33, 0xCC, 0x55, 0x11, 0x22, 0x33}},
        {"1 to 8, 10 samples a row", &s_1_8_template, [](stream_state* st) { ims_set_rows(st, 10); },
         {0xA5, 0xC0, 0x01, 0xFF},
         {255, 0, 255, 0, 0, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255}},
        {"2 to 8", &s_2_8_template, [](stream_state* st) { ims_set_rows(st, 4); }, {0x1B},
         {0, 85, 170, 255}},
        {"12 to 8", &s_12_8_template, [](stream_state* st) { ims_set_rows(st, 2); }, {0xAB, 0xCD, 0xEF},
         {0xAB, 0xDE}},
        {"12 to 8, odd rows", &s_12_8_template, [](stream_state* st) { ims_set_rows(st, 3); },
         {0xAB, 0xCD, 0xEF, 0x12, 0x30, 0x45, 0x67, 0x89, 0xAB, 0xC0},
         {0xAB, 0xDE, 0x12, 0x45, 0x78, 0xAB}},
        {"8 to 1, rows padded", &s_8_1_template, [](stream_state* st) { ims_set_rows(st, 10); },
         {0x80, 0x7F, 0xFF, 0, 0, 0, 0, 0x90, 0xFF, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x81},
         {0xA1, 0xC0, 0x80, 0x40}},
        {"8 to 2", &s_8_2_template, [](stream_state* st) { ims_set_rows(st, 3); },
         {0x00, 0x55, 0xAA, 0xFF, 0x40, 0xC0}, {0x18, 0xDC}},
        {"8 to 4", &s_8_4_template, [](stream_state* st) { ims_set_rows(st, 3); },
         {0x12, 0x34, 0x56, 0xF0, 0x0F, 0x88}, {0x13, 0x50, 0xF0, 0x80}},
        {"CMYK to RGB", &s_C2R_template, nullptr,
         {0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 255, 0},
         {255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 0, 0}},
        {"subsample 5x5 by 2", &s_Subsample_template,
         [](stream_state* st) { ims_set_downsample(st, 1, 5, 5, 2, 2, false, false); },
         ims_coordinate_image(5, 5), {11, 31, 13, 33}},
        {"subsample 5x5 by 2, padded", &s_Subsample_template,
         [](stream_state* st) { ims_set_downsample(st, 1, 5, 5, 2, 2, true, true); },
         ims_coordinate_image(5, 5), {11, 31, 41, 13, 33, 43, 14, 34, 44}},
        {"average 3x2 by 2", &s_Average_template,
         [](stream_state* st) { ims_set_downsample(st, 1, 3, 2, 2, 2, false, false); },
         {10, 20, 250, 31, 40, 250}, {25}},
        {"average 3x3 by 2, padded, partial cells by their own size", &s_Average_template,
         [](stream_state* st) { ims_set_downsample(st, 1, 3, 3, 2, 2, true, true); },
         {10, 20, 200, 31, 40, 100, 7, 9, 60}, {25, 150, 8, 60}},
        {"average 2 colours", &s_Average_template,
         [](stream_state* st) { ims_set_downsample(st, 2, 2, 2, 2, 2, false, false); },
         {0, 100, 10, 101, 20, 102, 31, 103}, {15, 101}},
        {"mask colours [10 20]", &s__image_colors_template,
         [&](stream_state* st) {
             // One component per pixel, and the bounds are inclusive: a sample inside 10..20 gives
             // bit 0 and one outside gives 1. The first row 15, 21, 21 becomes 011, padded to
             // 0x60; the second row 10, 20, 9 becomes 001, padded to 0x20.
             auto* ss = static_cast<stream_image_colors_state*>(st);
             s_image_colors_set_dimensions(ss, 3, 2, 1, 8);
             s_image_colors_set_mask_colors(ss, mask_10_20);
         },
         {15, 21, 21, 10, 20, 9}, {0x60, 0x20}},
        {"mask colours at 4 bits", &s__image_colors_template,
         [&](stream_state* st) {
             // One low/high pair per component, and a pixel is masked only if each component lies
             // in its own range. The second pair covers the whole 4-bit range, so the first
             // component decides: pixels (2,F), (4,0), (3,0) give bits 0, 1, 0, which is 0x40.
             // Being static, the array outlives this setup call.
             static const std::uint32_t mc[4] = {2, 3, 0, 15};
             auto* ss = static_cast<stream_image_colors_state*>(st);
             s_image_colors_set_dimensions(ss, 3, 1, 2, 4);
             s_image_colors_set_mask_colors(ss, mc);
         },
         {0x2F, 0x40, 0x30}, {0x40}},
        {"indexed, 4-bit indices", &s_IE_template,
         [&](stream_state* st) {
             // New colours get indices in order of first appearance. Row one has indices 0, 1, 0
             // and packs to 01 00 with a padding nibble; row two is black throughout, index 2, and
             // packs to 22 20. Decode is not set, so the samples reach the palette unchanged.
             auto* ss = static_cast<stream_IE_state*>(st);
             ss->BitsPerComponent = 8;
             ss->NumComponents = 3;
             ss->Width = 3;
             ss->BitsPerIndex = 4;
             ss->Table.data = ie_table.data();
             ss->Table.size = static_cast<std::uint32_t>(ie_table.size());
         },
         {1, 2, 3, 9, 9, 9, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x01, 0x00, 0x22, 0x20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto whole = testing::run_filter(env.mem(), c.templat, c.setup, c.in, false);
        EXPECT_EQ(whole.status, status_eod);
        EXPECT_EQ(whole.out, c.out);
        {
            // A fresh state for each way of running, so nothing carries over from the run before.
            // The order is setup, init, drive, since init works from the parameters that setup
            // stores.
            testing::filter_state fs(env.mem(), c.templat);
            if (c.setup) c.setup(fs.get());
            ASSERT_GE(fs.init(), 0);
            // One input byte at a time and only the output room that the class declares as its
            // minimum, so the filter has to stop and resume in the middle of samples, pixels and
            // rows without changing its output.
            const auto r = testing::drive(fs.get(), c.in, 1, c.templat->min_out_size, false);
            EXPECT_EQ(r.status, status_eod);
            EXPECT_EQ(r.out, c.out) << "byte by byte";
        }
        {
            // Here init is not called by the test: write_through receives the state with only its
            // parameters set. Besides the bytes, the result of closing the chain must be 0.
            testing::filter_state fs(env.mem(), c.templat);
            if (c.setup) c.setup(fs.get());
            int close = 0;
            EXPECT_EQ(testing::write_through(env.mem(), fs, c.in, &close), c.out) << "through a chain";
            EXPECT_EQ(close, 0);
        }
    }
    // The palette the indexed encoder built: three entries, count byte 2.
    EXPECT_EQ(bytes(ie_table.begin(), ie_table.begin() + 9), (bytes{1, 2, 3, 9, 9, 9, 0, 0, 0}));
    EXPECT_EQ(ie_table.back(), 2);
}

// ---- Downsamplers against a per-pixel model -------------------------------------------

// The model: output pixel (ox, oy) of each component is, for subsampling,
// the input pixel at the centre of its cell; for averaging, the mean of the
// cell's pixels (truncated).  A partial cell at the right or bottom exists
// only with padding; its centre is the centre of its own pixels.
bytes ims_downsample_model(const bytes& in, int colors, int w, int h, int f, bool pad_x, bool pad_y, bool average) {
    // Padding rounds the number of cells up, otherwise a partial cell is dropped: 5 pixels by 2
    // give 3 or 2. The model works this out itself instead of calling s_Downsample_size_out.
    const int ow = pad_x ? (w + f - 1) / f : w / f;
    const int oh = pad_y ? (h + f - 1) / f : h / f;
    bytes out;
    for (int oy = 0; oy < oh; ++oy) {
        // ch is the real height of the cell and falls below f only in a padded last row: with h 5
        // and f 2, the third cell starts at 4 and is 1 high. cw below does the same for the width.
        const int y0 = oy * f, ch = std::min(f, h - y0);
        for (int ox = 0; ox < ow; ++ox) {
            const int x0 = ox * f, cw = std::min(f, w - x0);
            for (int c = 0; c < colors; ++c) {
                if (!average) {
                    // Halving rounds down, so an even cell takes the pixel right of and below its
                    // middle: offset 1 for a width of 2, and offset 0 for a partial cell of width
                    // 1. That is why the padded 5x5 vector picks columns 1, 3 and 4.
                    const int x = x0 + cw / 2, y = y0 + ch / 2;
                    out.push_back(in[static_cast<std::size_t>((y * w + x) * colors + c)]);
                    continue;
                }
                unsigned sum = 0;
                for (int y = y0; y < y0 + ch; ++y) {
                    for (int x = x0; x < x0 + cw; ++x) sum += in[static_cast<std::size_t>((y * w + x) * colors + c)];
                }
                // The divisor is the number of pixels really in the cell, not f * f. In the padded
                // 3x3 vector the right-hand cell holds 200 and 100 and gives 300 / 2 = 150;
                // dividing by 4 would darken the edges.
                out.push_back(static_cast<std::uint8_t>(sum / static_cast<unsigned>(cw * ch)));
            }
        }
    }
    return out;
}

TEST_F(ImageStreams, DownsamplersMatchThePixelModel) {
    // A fixed seed gives the same sizes and images on each run, so a failing trace can be
    // reproduced.
    std::mt19937 rng(20261215);
    for (const bool average : {false, true}) {
        for (int f = 2; f <= 5; ++f) {
            for (int trial = 0; trial < 4; ++trial) {
                // The smallest size, 5, equals the largest factor, so there is at least one full
                // cell even without padding. Odd sizes leave a partial cell for factors 2 and 4 in
                // both directions.
                const int w = 2 * static_cast<int>(rng() % 12) + 5;   // odd, 5-27
                const int h = 2 * static_cast<int>(rng() % 12) + 5;
                const int colors = trial % 2 ? 3 : 1;
                // Over the four trials of one factor, these expressions go through all four
                // combinations of padding. The vertical flag is tied to the colour count within a
                // factor, but adding f swaps that pairing for the next factor.
                const bool pad_x = trial & 2, pad_y = (trial + f) & 1;
                const bytes in = testing::random_bytes(static_cast<std::size_t>(w * h * colors), rng());
                const stream_template* t = average ? &s_Average_template : &s_Subsample_template;
                auto setup = [&](stream_state* st) { ims_set_downsample(st, colors, w, h, f, f, pad_x, pad_y); };
                const bytes want = ims_downsample_model(in, colors, w, h, f, pad_x, pad_y, average);
                SCOPED_TRACE(std::string(average ? "average " : "subsample ") + std::to_string(w) + "x" +
                             std::to_string(h) + " colours " + std::to_string(colors) + " factor " +
                             std::to_string(f) + " pad " + std::to_string(pad_x) + std::to_string(pad_y));
                EXPECT_EQ(testing::run_filter(env.mem(), t, setup, in, false).out, want);
                testing::filter_state fs(env.mem(), t);
                setup(fs.get());
                ASSERT_EQ(fs.init(), 0);
                // Four bytes of room hold one 3-colour pixel and a part of the next, so output has
                // to be suspended within a row and picked up again with the sums and the position
                // intact.
                EXPECT_EQ(testing::drive(fs.get(), in, 3, 4, false).out, want) << "in small pieces";
            }
        }
    }
    EXPECT_EQ(s_Downsample_size_out(5, 2, false), 2);
    EXPECT_EQ(s_Downsample_size_out(5, 2, true), 3);
    // An exact division gains no extra cell from padding: (6 + 3 - 1) / 3 is still 2.
    EXPECT_EQ(s_Downsample_size_out(6, 3, true), 2);
}

// ---- Compression chooser -------------------------------------------------------------------

struct ims_chooser {
    // Holds a chooser ready for data. The constructor runs init first and then sets the
    // dimensions, which also allocates the row buffer, so feed must come after both. The votes
    // stay in the state and are read through get().
    testing::filter_state fs;
    ims_chooser(kq_memory_t* mem, int w, int h, int depth, int bps) : fs(mem, &s_compr_chooser_template) {
        EXPECT_EQ(fs.init(), 0);
        EXPECT_EQ(s_compr_chooser_set_dimensions(get(), w, h, depth, bps), 0);
    }
    stream_compr_chooser_state* get() { return fs.as<stream_compr_chooser_state>(); }
    // The chooser is a pure sink: it must take in all the data and produce no output, so its
    // verdict can be read only from the state. step is the size of the input pieces.
    void feed(const bytes& data, std::size_t step) {
        const auto r = testing::drive(fs.get(), data, step, 1, false);
        EXPECT_EQ(r.status, status_eod);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.consumed, data.size());
    }
};

TEST_F(ImageStreams, ChooserVotesForGradientsOrPlateaus) {
    {
        ims_chooser empty(env.mem(), 10, 10, 1, 8);
        // With no rows seen there are no votes: unforced the answer stays undecided, while a
        // forced guess falls to 2, the lossless side.
        EXPECT_EQ(s_compr_chooser__get_choice(empty.get(), false), 0);
        EXPECT_EQ(s_compr_chooser__get_choice(empty.get(), true), 2);
    }
    const int w = 600;
    // Smooth ramps: 100 rising samples, then a sharp drop.
    bytes ramps;
    // 30 rows of 600 give 18000 samples, enough to pass the 9999 gradients checked below. Each
    // ramp climbs from 0 to 200 in steps of 2 and then drops, so a row contains five sharp drops
    // that must not spoil the vote.
    const int ramp_rows = 30;
    for (int y = 0; y < ramp_rows; ++y) {
        for (int x = 0; x < w; ++x) ramps.push_back(static_cast<std::uint8_t>(2 * (x % 101)));
    }
    // Flat bands: 50 samples at 0, 50 at 200.
    bytes bands;
    // To pass 99999 in 2000 rows, each plateau count needs at least 50 a row on average. A row has
    // only six bands at each level, so the counts must grow with the samples inside a band, not
    // once per band.
    const int band_rows = 2000;
    for (int y = 0; y < band_rows; ++y) {
        for (int x = 0; x < w; ++x) bands.push_back((x / 50) % 2 ? 200 : 0);
    }
    // Single bytes and pieces longer than several 600-byte rows must lead to the same vote,
    // because the row being collected is kept in the state between calls.
    for (const std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
        ims_chooser smooth(env.mem(), w, ramp_rows, 1, 8);
        smooth.feed(ramps, step);
        EXPECT_EQ(s_compr_chooser__get_choice(smooth.get(), false), 1) << "step " << step;
        EXPECT_GT(smooth.get()->gradients, 9999u);

        ims_chooser flat(env.mem(), w, band_rows, 1, 8);
        flat.feed(bands, step);
        EXPECT_EQ(s_compr_chooser__get_choice(flat.get(), false), 2) << "step " << step;
        // The jumps between 0 and 200 at the band edges must not count as gradients.
        EXPECT_EQ(flat.get()->gradients, 0u);
        EXPECT_GT(std::min(flat.get()->upper_plateaus, flat.get()->lower_plateaus), 99999u);
    }
    // Too little of either for a vote; forced, the plateaus of a few bands win.
    ims_chooser few(env.mem(), w, 3, 1, 8);
    // The first three rows of the bands, in pieces of 7 bytes; 7 does not divide 600, so pieces
    // straddle the row ends.
    few.feed(bytes(bands.begin(), bands.begin() + 3 * w), 7);
    EXPECT_EQ(s_compr_chooser__get_choice(few.get(), false), 0);
    EXPECT_EQ(s_compr_chooser__get_choice(few.get(), true), 2);
    // Packed 4-bit samples of three components land in planes of 8 bits.
    ims_chooser packed(env.mem(), 3, 1, 3, 4);
    // Nine 4-bit samples take 36 bits, so the final nibble A is padding but is still consumed. The
    // pixels are (1,2,3), (4,5,6), (7,8,9), and the first plane collects 1, 4, 7. Each value sits
    // in the high nibble with zeros below, 0x10 for 1, unlike the depth converter, which repeats
    // the nibble.
    packed.feed({0x12, 0x34, 0x56, 0x78, 0x9A}, 1);
    EXPECT_EQ(bytes(packed.get()->sample, packed.get()->sample + 9),
              (bytes{0x10, 0x40, 0x70, 0x20, 0x50, 0x80, 0x30, 0x60, 0x90}));
    // Images of width 2 or less are only consumed.
    ims_chooser narrow(env.mem(), 2, 5000, 1, 8);
    // 5000 rows of identical samples would otherwise look like one large plateau. The forced
    // answer 2 is the same as for a chooser that saw nothing.
    narrow.feed(bytes(10000, 7), 100);
    EXPECT_EQ(s_compr_chooser__get_choice(narrow.get(), true), 2);
}

// ---- Indexed encoder ---------------------------------------------------------------------

TEST_F(ImageStreams, IndexedEncoderBuildsAPaletteAndStopsWhenFull) {
    // 8-bit indices of random colours from a set of 40, read back through the palette.
    std::vector<std::uint8_t> table(3 * 256 + 3 + 1);
    std::mt19937 rng(5);
    bytes colours;
    for (int i = 0; i < 40 * 3; ++i) colours.push_back(static_cast<std::uint8_t>(rng()));
    const int w = 17, h = 9;
    bytes in;
    for (int i = 0; i < w * h; ++i) {
        const int k = static_cast<int>(rng() % 40);
        in.insert(in.end(), colours.begin() + 3 * k, colours.begin() + 3 * k + 3);
    }
    auto setup = [&](stream_state* st) {
        auto* ss = static_cast<stream_IE_state*>(st);
        ss->BitsPerComponent = 8;
        ss->NumComponents = 3;
        ss->Width = w;
        ss->BitsPerIndex = 8;
        ss->Table.data = table.data();
        ss->Table.size = static_cast<std::uint32_t>(table.size());
    };
    const auto r = testing::run_filter(env.mem(), &s_IE_template, setup, in, false);
    ASSERT_EQ(r.status, status_eod);
    // One 8-bit index per pixel fills whole bytes, so there is no row padding and output byte i
    // belongs to pixel i, which the loop below relies on.
    ASSERT_EQ(r.out.size(), static_cast<std::size_t>(w * h));
    for (int i = 0; i < w * h; ++i) {
        const std::uint8_t* entry = table.data() + 3 * r.out[static_cast<std::size_t>(i)];
        ASSERT_EQ(bytes(entry, entry + 3), bytes(in.begin() + 3 * i, in.begin() + 3 * i + 3)) << i;
    }
    // The last byte is the number of entries minus 1, hence 39 for 40 colours. It is only an upper
    // bound, since the random draw may leave a colour out or the set may contain a duplicate.
    EXPECT_LE(table.back(), 39);
    // Decode maps the samples before they are looked up: [1 0] inverts them.
    const float invert[6] = {1, 0, 1, 0, 1, 0};
    std::vector<std::uint8_t> small_table(3 * 2 + 3 + 1);
    const auto inv = testing::run_filter(
        env.mem(), &s_IE_template,
        [&](stream_state* st) {
            // The input 0xE0 is read as 111, 000 and two padding bits. Inverted, the first pixel
            // becomes 0,0,0 with index 0 and the second 255,255,255 with index 1, so the indices
            // 0, 1 pack to 0x40. The palette holds the decoded samples, scaled to 8 bits.
            auto* ss = static_cast<stream_IE_state*>(st);
            ss->BitsPerComponent = 1;
            ss->NumComponents = 3;
            ss->Width = 2;
            ss->BitsPerIndex = 1;
            ss->Decode = invert;
            ss->Table.data = small_table.data();
            ss->Table.size = static_cast<std::uint32_t>(small_table.size());
        },
        {0xE0}, false);   // pixels 111 and 000
    EXPECT_EQ(inv.out, (bytes{0x40}));
    EXPECT_EQ(bytes(small_table.begin(), small_table.begin() + 6), (bytes{0, 0, 0, 255, 255, 255}));
    // A third colour does not fit a 1-bit palette.
    const auto full = testing::run_filter(
        env.mem(), &s_IE_template,
        [&](stream_state* st) {
            // The table is larger than this needs: with one component, two entries, the scratch
            // entry and the count take 4 of its 10 bytes. The limit of two colours therefore has
            // to come from BitsPerIndex, not from running out of table.
            auto* ss = static_cast<stream_IE_state*>(st);
            ss->BitsPerComponent = 8;
            ss->NumComponents = 1;
            ss->Width = 3;
            ss->BitsPerIndex = 1;
            ss->Table.data = small_table.data();
            ss->Table.size = static_cast<std::uint32_t>(small_table.size());
        },
        {1, 2, 3}, false);
    EXPECT_EQ(full.status, status_error);
    // A table without room for its scratch entry and count is refused.
    std::vector<std::uint8_t> short_table(3 * 2);
    // The state is built by hand because init itself must fail here. Two entries of 3 bytes fill
    // the table completely, while the encoder needs 6 + 3 + 1 = 10 bytes.
    testing::filter_state fs(env.mem(), &s_IE_template);
    auto* ss = fs.as<stream_IE_state>();
    ss->BitsPerComponent = 8;
    ss->NumComponents = 3;
    ss->Width = 1;
    ss->BitsPerIndex = 1;
    ss->Table.data = short_table.data();
    ss->Table.size = static_cast<std::uint32_t>(short_table.size());
    EXPECT_EQ(fs.init(), status_error);
}

// Colours whose component sum is 315 all hash to slot 45 with a probe step
// of 155, which shares the factor 5 with 400, so their probes visit only 80
// of the 400 slots.  The 81st such colour finds those 80 full; it must
// still get an entry (the probe goes on slot by slot after a whole round),
// and every colour must find its own entry again.
TEST_F(ImageStreams, IndexedEncoderProbeEndsWhenItsCycleIsFull) {
    std::vector<std::uint8_t> table(3 * 256 + 3 + 1);
    bytes row;
    // a and b cancel out in the third component, so each sum is 60 + 60 + 195 = 315, while the 100
    // pairs keep the colours distinct. The 81st colour is a = 8, b = 0.
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            row.push_back(static_cast<std::uint8_t>(60 + a));
            row.push_back(static_cast<std::uint8_t>(60 + b));
            row.push_back(static_cast<std::uint8_t>(195 - a - b));
        }
    }
    bytes in = row;   // then the same colours in reverse order
    for (std::size_t i = row.size(); i > 0; i -= 3) in.insert(in.end(), row.begin() + (i - 3), row.begin() + i);
    const auto r = testing::run_filter(
        env.mem(), &s_IE_template,
        [&](stream_state* st) {
            // A width of 100 puts the colours in row one, which builds the palette, and their
            // reverse in row two, which should only look them up.
            auto* ss = static_cast<stream_IE_state*>(st);
            ss->BitsPerComponent = 8;
            ss->NumComponents = 3;
            ss->Width = 100;
            ss->BitsPerIndex = 8;
            ss->Table.data = table.data();
            ss->Table.size = static_cast<std::uint32_t>(table.size());
        },
        in, false);
    ASSERT_EQ(r.status, status_eod);
    ASSERT_EQ(r.out.size(), 200u);
    for (std::size_t i = 0; i < 200; ++i) {
        const std::uint8_t* entry = table.data() + 3 * r.out[i];
        EXPECT_EQ(bytes(entry, entry + 3), bytes(in.begin() + 3 * i, in.begin() + 3 * i + 3)) << i;
    }
    // Exactly 100 entries: a lookup in the second row that missed its colour would have added a
    // duplicate and raised this count, even though the colours read back would still match.
    EXPECT_EQ(table.back(), 99);
}

TEST_F(ImageStreams, DepthInitRefusesRowsThatDoNotFit) {
    testing::filter_state fs(env.mem(), &s_8_4_template);
    auto* ss = fs.as<stream_1248_state>();
    // 2^20 x 2^12 is 2^32, which a 32-bit product would wrap to 0, so the check has to come before
    // the multiplication is trusted to an int.
    EXPECT_EQ(s_1248_init(ss, 1 << 20, 1 << 12), kq_error_rangecheck);
    EXPECT_EQ(s_1248_init(ss, 0, 3), kq_error_rangecheck);
    // The same state is accepted after two refusals. A row is 7 x 3 = 21 samples, left starts at a
    // full row, and the 4 bits come from the class of the state, since the caller passes no depth.
    EXPECT_EQ(s_1248_init(ss, 7, 3), 0);
    EXPECT_EQ(ss->samples_per_row, 21);
    EXPECT_EQ(ss->left, 21);
    EXPECT_EQ(ss->bits_per_sample, 4);
}

}  // namespace
}  // namespace corvane
