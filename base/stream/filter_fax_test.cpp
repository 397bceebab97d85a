// Fax filters: the code tables, the exact codes of known rows, encode/decode
// round trips for every coding and option (cross-checked against libtiff's
// independent decoder), damaged-row recovery, row limits, parameters, the
// filters inside stream chains, and random input to the decoder.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "base/core/errors.h"
#include "base/param/c_param_list.h"
#include "base/stream/filter_fax.h"
#include "base/stream/stream.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// ---- A driver that feeds a filter through small windows --------------------------

struct run_result {
    bytes out;
    int status = 0;
    std::size_t consumed = 0;
};

// Runs the process step over `in`, offering at most in_chunk new bytes per
// call and out_chunk bytes of room, until it returns a negative status (or
// stalls, which fails the test).
run_result run_process(stream_state* st, const bytes& in, std::size_t in_chunk, std::size_t out_chunk) {
    run_result res;
    std::size_t pos = 0;
    std::size_t wend = std::min(in_chunk, in.size());
    bytes obuf(out_chunk);
    int idle = 0;
    for (int calls = 0; calls < 50'000'000; ++calls) {
        stream_cursor_read r{in.data() + pos - 1, in.data() + wend - 1};
        stream_cursor_write w{obuf.data() - 1, obuf.data() + out_chunk - 1};
        const bool last = wend == in.size();
        const int status = st->filter_class->process(st, &r, &w, last);
        const std::size_t now = static_cast<std::size_t>(r.ptr + 1 - in.data());
        const std::size_t produced = static_cast<std::size_t>(w.ptr + 1 - obuf.data());
        EXPECT_GE(now, pos);
        EXPECT_LE(now, wend);
        res.out.insert(res.out.end(), obuf.begin(), obuf.begin() + static_cast<std::ptrdiff_t>(produced));
        const bool progress = now != pos || produced != 0;
        pos = now;
        if (status < 0) {
            res.status = status;
            res.consumed = pos;
            return res;
        }
        if (status == 0) {
            if (wend < in.size()) {
                wend = std::min(wend + in_chunk, in.size());
                idle = 0;
                continue;
            }
        }
        idle = progress ? 0 : idle + 1;
        if (idle > 3) {
            ADD_FAILURE() << "the filter stalls (status " << status << ")";
            res.status = 99;
            return res;
        }
    }
    ADD_FAILURE() << "too many calls";
    res.status = 99;
    return res;
}

// A fax state with the given parameters, set up (init run).
template <class State>
State* make_state(kq_memory_t* mem, const stream_template& t, const stream_CF_params& p, int* init_code) {
    auto* ss = static_cast<State*>(s_alloc_state(mem, t.stype, "test fax state"));
    s_init_state(ss, &t, mem);
    t.set_defaults(ss);
    ss->params = p;
    *init_code = t.init(ss);
    return ss;
}

template <class State>
void free_state(kq_memory_t* mem, State* ss) {
    ss->filter_class->release(ss);
    kq_free_object(mem, ss, "test fax state");
}

stream_CF_params defaults() {
    stream_CF_params p;
    s_CF_set_defaults_params(&p);
    return p;
}

run_result encode(kq_memory_t* mem, const stream_CF_params& p, const bytes& in, std::size_t ic = 1 << 20,
                  std::size_t oc = 1 << 20) {
    int code = 0;
    auto* ss = make_state<stream_CFE_state>(mem, s_CFE_template, p, &code);
    EXPECT_EQ(code, 0);
    run_result r = code == 0 ? run_process(ss, in, ic, oc) : run_result{};
    free_state(mem, ss);
    return r;
}

run_result decode(kq_memory_t* mem, const stream_CF_params& p, const bytes& in, std::size_t ic = 1 << 20,
                  std::size_t oc = 1 << 20) {
    int code = 0;
    auto* ss = make_state<stream_CFD_state>(mem, s_CFD_template, p, &code);
    EXPECT_EQ(code, 0);
    run_result r = code == 0 ? run_process(ss, in, ic, oc) : run_result{};
    free_state(mem, ss);
    return r;
}

// ---- Bit strings -------------------------------------------------------------------

std::string bits_of(const bytes& b) {
    std::string s;
    for (auto c : b)
        for (int i = 7; i >= 0; --i) s += ((c >> i) & 1) ? '1' : '0';
    return s;
}

std::string code_string(cf_code c) {
    std::string s;
    for (int i = c.length - 1; i >= 0; --i) s += ((c.bits >> i) & 1) ? '1' : '0';
    return s;
}

// Packs a bit string, padding the last byte with zeros.
bytes pack(const std::string& s) {
    bytes b((s.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') b[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return b;
}

// ---- Test images -------------------------------------------------------------------

// Rows of `columns` pixels (1 = black), packed `raster` bytes per row with
// the given polarity: runs of many lengths (including ones past 2623), rows
// that shift the previous row's edges a little (vertical modes), single-pixel
// checkers (the worst case), and blank rows.
bytes make_image(std::mt19937& rng, int columns, int rows, bool black_is_1) {
    const std::size_t raster = (static_cast<std::size_t>(columns) + 7) / 8;
    std::vector<std::vector<int>> pix(static_cast<std::size_t>(rows), std::vector<int>(static_cast<std::size_t>(columns)));
    for (int y = 0; y < rows; ++y) {
        auto& row = pix[static_cast<std::size_t>(y)];
        const int kind = static_cast<int>(rng() % 6);
        if (kind == 0 && y > 0) {
            const auto& prev = pix[static_cast<std::size_t>(y - 1)];
            const int shift = static_cast<int>(rng() % 9) - 4;
            for (int x = 0; x < columns; ++x) {
                const int sx = std::clamp(x + shift, 0, columns - 1);
                row[static_cast<std::size_t>(x)] = prev[static_cast<std::size_t>(sx)];
            }
            if (rng() % 2) row[rng() % static_cast<unsigned>(columns)] ^= 1;
        } else if (kind == 1) {
            for (int x = 0; x < columns; ++x) row[static_cast<std::size_t>(x)] = (x + y) & 1;
        } else if (kind == 2) {
            const int c = static_cast<int>(rng() % 2);
            for (auto& v : row) v = c;
        } else {
            int x = 0, c = static_cast<int>(rng() % 2);
            while (x < columns) {
                int len = kind == 3 ? 1 + static_cast<int>(rng() % 8)
                                    : (kind == 4 ? 1 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 6000));
                for (int i = 0; i < len && x < columns; ++i, ++x) row[static_cast<std::size_t>(x)] = c;
                c ^= 1;
            }
        }
    }
    bytes out(raster * static_cast<std::size_t>(rows), 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            const int black = pix[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            // White pad bits after the last column.
            if (black == (black_is_1 ? 1 : 0))
                out[static_cast<std::size_t>(y) * raster + static_cast<std::size_t>(x) / 8] |=
                    static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    if (!black_is_1)
        for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y)
            for (int x = columns; x < static_cast<int>(raster * 8); ++x)
                out[y * raster + static_cast<std::size_t>(x) / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return out;
}

class FaxFilter : public testing::env_fixture {};

// ---- Code tables ---------------------------------------------------------------------

// Every code decodes to itself through the two-level tables, and no code of a
// table is a prefix of another (a mistyped code breaks one or the other).
TEST_F(FaxFilter, CodeTablesArePrefixFreeAndDecodeToThemselves) {
    struct table_case {
        const char* name;
        const cf_run_codes* codes;
        const cf_decode_table* table;
    };
    const table_case cases[] = {{"white", &cf_white_codes, &cf_white_decode()},
                                {"black", &cf_black_codes, &cf_black_decode()}};
    auto lookup = [](const cf_decode_table& t, cf_code c) {
        const std::uint32_t peek = static_cast<std::uint32_t>(c.bits) << (16 - c.length);
        cf_decode_entry e = t.entries[peek >> (16 - t.first_bits)];
        if (e.kind == cf_entry_link)
            e = t.entries[e.value + static_cast<int>((peek >> (16 - t.first_bits - e.length)) & ((1u << e.length) - 1))];
        return e;
    };
    for (const auto& tc : cases) {
        std::vector<std::string> all;
        for (int i = 0; i < 64; ++i) {
            const cf_decode_entry e = lookup(*tc.table, tc.codes->terminating[i]);
            EXPECT_EQ(e.kind, cf_entry_terminating) << tc.name << " " << i;
            EXPECT_EQ(e.value, i) << tc.name;
            EXPECT_EQ(e.length, tc.codes->terminating[i].length) << tc.name << " " << i;
            all.push_back(code_string(tc.codes->terminating[i]));
        }
        for (int i = 0; i < 40; ++i) {
            const cf_decode_entry e = lookup(*tc.table, tc.codes->makeup[i]);
            EXPECT_EQ(e.kind, cf_entry_makeup) << tc.name << " " << (i + 1) * 64;
            EXPECT_EQ(e.value, (i + 1) * 64) << tc.name;
            all.push_back(code_string(tc.codes->makeup[i]));
        }
        all.push_back(code_string(cf_eol_code));
        for (std::size_t i = 0; i < all.size(); ++i)
            for (std::size_t j = 0; j < all.size(); ++j)
                if (i != j) {
                    EXPECT_NE(all[j].rfind(all[i], 0), 0u) << tc.name << ": " << all[i] << " prefixes " << all[j];
                }
    }
    for (int m = 0; m < 9; ++m) {
        const cf_decode_entry e = lookup(cf_2d_decode(), cf_mode_codes[m]);
        EXPECT_EQ(e.kind, cf_entry_mode);
        EXPECT_EQ(e.value, m);
    }
}

// ---- Known codes ---------------------------------------------------------------------------

TEST_F(FaxFilter, KnownRowsCodeAsExpected) {
    auto w = [](int i) { return code_string(i < 64 ? cf_white_codes.terminating[i] : cf_white_codes.makeup[i / 64 - 1]); };
    const std::string eol = "000000000001";
    struct known {
        const char* what;
        int columns, k;
        bool eol, eob;
        int rows;
        std::string want;
    };
    const known cases[] = {
        // A white row of 1728: make-up 1728, then terminating 0.
        {"1728 white", 1728, 0, false, false, 1, "010011011" "00110101"},
        // 5000 white: make-up 2560, make-up 2432, terminating 8.
        {"5000 white", 5000, 0, false, false, 1, "000000011111" "000000011101" "10011"},
        // K 2 with EOLs: a 1-D row (tag 1: white 8), a 2-D row (tag 0: V0),
        // again, then RTC with tag bits 1.
        {"K=2 tags", 8, 2, true, true, 4,
         eol + "1" + "10011" + eol + "0" + "1" + eol + "1" + "10011" + eol + "0" + "1" +
             eol + "1" + eol + "1" + eol + "1" + eol + "1" + eol + "1" + eol + "1"},
        // Group 4: V0 per white row, then EOFB.
        {"G4 white", 8, -1, false, true, 3, "1" "1" "1" + eol + eol},
    };
    for (const auto& c : cases) {
        stream_CF_params p = defaults();
        p.Columns = c.columns;
        p.K = c.k;
        p.EndOfLine = c.eol;
        p.EndOfBlock = c.eob;
        const std::size_t raster = (static_cast<std::size_t>(c.columns) + 7) / 8;
        const bytes white(raster * static_cast<std::size_t>(c.rows), 0xFF);
        const run_result r = encode(env.mem(), p, white);
        EXPECT_EQ(r.status, status_eod) << c.what;
        EXPECT_EQ(r.out, pack(c.want)) << c.what << "\n got " << bits_of(r.out) << "\nwant " << c.want;
    }
    (void)w;
}

// A black pixel run past 2623 uses repeated 2560 make-up codes; a mixed row
// takes the white, black and vertical codes the row asks for.
TEST_F(FaxFilter, LongBlackRunAndTwoDimensionalModes) {
    stream_CF_params p = defaults();
    p.Columns = 6000;
    p.EndOfBlock = false;
    p.BlackIs1 = true;
    bytes row(750, 0xFF);   // all black
    run_result r = encode(env.mem(), p, row);
    const std::string b = [] {
        auto bm = [](int run) { return code_string(cf_black_codes.makeup[run / 64 - 1]); };
        return code_string(cf_white_codes.terminating[0]) + bm(2560) + bm(2560) + bm(832) +
               code_string(cf_black_codes.terminating[48]);
    }();
    EXPECT_EQ(r.out, pack(b)) << bits_of(r.out);

    // Group 4, two rows of 16: row 1 black at 4..7; row 2 black at 5..7 then 12..13.
    p = defaults();
    p.Columns = 16;
    p.K = -1;
    p.EndOfBlock = false;
    p.BlackIs1 = true;
    const bytes img = {0x0F, 0x00, 0x07, 0x0C};
    r = encode(env.mem(), p, img);
    auto m = [](cf_mode mode) { return code_string(cf_mode_codes[mode]); };
    // Row 1 against white: H(white 4, black 4), then V0 at 16.
    const std::string row1 = m(cf_mode_horizontal) + code_string(cf_white_codes.terminating[4]) +
                             code_string(cf_black_codes.terminating[4]) + m(cf_mode_v0);
    // Row 2: a1 = 5 vs b1 = 4 (VR1); a1 = 8 vs b1 = 8 (V0); a1 = 12, b2 = 16
    // is not before it, |12 - 16| > 3: H(white 4, black 2); then V0 at 16.
    const std::string row2 = m(cf_mode_vr1) + m(cf_mode_v0) + m(cf_mode_horizontal) +
                             code_string(cf_white_codes.terminating[4]) + code_string(cf_black_codes.terminating[2]) +
                             m(cf_mode_v0);
    EXPECT_EQ(bits_of(r.out).substr(0, row1.size() + row2.size()), row1 + row2);
    const run_result back = decode(env.mem(), p, r.out);
    EXPECT_EQ(back.status, status_eod);
    EXPECT_EQ(back.out, img);

    // Runs of length 0 (which other encoders write) change no colour: row 1
    // is H(white 2, black 0) then V0, all white; row 2 against it is one V0.
    p.Columns = 8;
    p.Rows = 2;
    const run_result zero = decode(env.mem(), p,
                                   pack(m(cf_mode_horizontal) + code_string(cf_white_codes.terminating[2]) +
                                        code_string(cf_black_codes.terminating[0]) + m(cf_mode_v0) + m(cf_mode_v0)));
    EXPECT_EQ(zero.status, status_eod);
    EXPECT_EQ(zero.out, (bytes{0x00, 0x00}));
}

// FirstBitLowOrder reverses each coded byte and changes nothing else.
TEST_F(FaxFilter, FirstBitLowOrderReversesEveryCodedByte) {
    std::mt19937 rng(3);
    const bytes img = make_image(rng, 200, 30, false);
    stream_CF_params p = defaults();
    p.Columns = 200;
    p.K = 4;
    p.EndOfLine = true;
    const run_result normal = encode(env.mem(), p, img);
    p.FirstBitLowOrder = true;
    const run_result low = encode(env.mem(), p, img);
    ASSERT_EQ(normal.out.size(), low.out.size());
    for (std::size_t i = 0; i < low.out.size(); ++i) {
        std::uint8_t rev = 0;
        for (int b = 0; b < 8; ++b)
            if (normal.out[i] & (1 << b)) rev |= static_cast<std::uint8_t>(0x80 >> b);
        ASSERT_EQ(low.out[i], rev) << i;
    }
}

// ---- Round trips -------------------------------------------------------------------------

struct trip_case {
    int k;
    bool eol, byte_align, black_is_1, low_order, eob;
    int columns;
};

// Every coding with every option, with whole buffers and with one-byte
// input and output windows (so both filters suspend everywhere).
TEST_F(FaxFilter, RoundTripsEveryCodingAndOption) {
    std::mt19937 rng(11);
    std::vector<trip_case> cases;
    for (int k : {-1, 0, 1, 3})
        for (int opts = 0; opts < 32; ++opts)
            cases.push_back({k, (opts & 1) != 0, (opts & 2) != 0, (opts & 4) != 0, (opts & 8) != 0, (opts & 16) != 0,
                             opts % 3 == 0 ? 1 : (opts % 3 == 1 ? 13 : 6100)});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << c.k << " eol " << c.eol << " align " << c.byte_align
                                          << " black1 " << c.black_is_1 << " low " << c.low_order << " eob "
                                          << c.eob << " columns " << c.columns);
        const int rows = c.columns > 1000 ? 12 : 40;
        const bytes img = make_image(rng, c.columns, rows, c.black_is_1);
        stream_CF_params p = defaults();
        p.K = c.k;
        p.EndOfLine = c.eol;
        p.EncodedByteAlign = c.byte_align;
        p.BlackIs1 = c.black_is_1;
        p.FirstBitLowOrder = c.low_order;
        p.EndOfBlock = c.eob;
        p.Columns = c.columns;
        if (!c.eob) p.Rows = rows;
        const run_result enc = encode(env.mem(), p, img);
        ASSERT_EQ(enc.status, status_eod);
        const run_result dec = decode(env.mem(), p, enc.out);
        EXPECT_EQ(dec.status, status_eod);
        EXPECT_EQ(dec.out, img);
        // Input and output cut at odd sizes: codes, rows and the bytes the
        // decoder has read ahead are split across calls.
        const run_result dec_cut = decode(env.mem(), p, enc.out, 9 + rng() % 40, 1 + rng() % 300);
        EXPECT_EQ(dec_cut.status, status_eod);
        EXPECT_EQ(dec_cut.out, img);
        if (c.columns == 13 || (c.columns == 6100 && c.k == -1)) {
            const run_result enc1 = encode(env.mem(), p, img, 1, 1);
            EXPECT_EQ(enc1.out, enc.out);
            const run_result dec1 = decode(env.mem(), p, enc.out, 1, 1);
            EXPECT_EQ(dec1.status, status_eod);
            EXPECT_EQ(dec1.out, img);
        }
    }
}

// Rows coded where the caller keeps them give the filter's bytes: each row in
// its own block of exactly its bytes (nothing past them may be read), stray
// bits after the last column, and runs of rows alike (coded as vertical 0s).
TEST_F(FaxFilter, RowsInCallerMemoryCodeAsTheFilterDoes) {
    std::mt19937 rng(21);
    for (const int k : {-1, 0, 4})
        for (const int columns : {1, 13, 64, 65, 1728, 6100})
            for (int opts = 0; opts < 8; ++opts) {
                stream_CF_params p = defaults();
                p.K = k;
                p.Columns = columns;
                p.BlackIs1 = true;
                p.EndOfLine = (opts & 1) != 0;
                p.EncodedByteAlign = (opts & 2) != 0;
                p.FirstBitLowOrder = (opts & 4) != 0;
                p.EndOfBlock = opts % 3 != 0;
                SCOPED_TRACE(::testing::Message() << "K " << k << " columns " << columns << " options " << opts);
                const int rows = columns > 2000 ? 10 : 30;
                bytes img = make_image(rng, columns, rows, true);
                const std::size_t raster = (static_cast<std::size_t>(columns) + 7) / 8;
                for (int y = 3; y < 8 && y < rows; ++y)   // rows alike, the first of them after a different one
                    std::copy_n(img.begin() + 2 * static_cast<std::ptrdiff_t>(raster), raster,
                                img.begin() + y * static_cast<std::ptrdiff_t>(raster));
                const run_result want = encode(env.mem(), p, img);
                ASSERT_EQ(want.status, status_eod);

                int code = 0;
                auto* ss = make_state<stream_CFE_state>(env.mem(), s_CFE_template, p, &code);
                ASSERT_EQ(code, 0);
                bytes out(static_cast<std::size_t>(ss->code_buf_size) * static_cast<std::size_t>(rows) +
                          s_CFE_end_size(ss));
                std::uint8_t* last = out.data() - 1;
                std::vector<std::unique_ptr<std::uint8_t[]>> held;
                const std::uint8_t* ref = nullptr;
                for (int y = 0; y < rows; ++y) {
                    held.push_back(std::make_unique<std::uint8_t[]>(raster));
                    std::uint8_t* row = held.back().get();
                    std::copy_n(img.begin() + y * static_cast<std::ptrdiff_t>(raster), raster, row);
                    if (columns % 8) row[raster - 1] |= static_cast<std::uint8_t>(0xFF >> (columns % 8));
                    last = s_CFE_code_row(ss, row, ref, last);
                    ref = row;
                }
                last = s_CFE_code_end(ss, last);
                out.resize(static_cast<std::size_t>(last + 1 - out.data()));
                free_state(env.mem(), ss);
                EXPECT_EQ(out, want.out);
            }
}

// Rows wider than the changing-element lists cover are coded by walking
// their bits: they still decode as the source.
TEST_F(FaxFilter, RowsTooWideForListsRoundTrip) {
    std::mt19937 rng(5);
    const int columns = cf_changes_max_columns + 9;
    for (const int k : {-1, 2}) {
        SCOPED_TRACE(::testing::Message() << "K " << k);
        bytes img = make_image(rng, columns, 6, true);
        const std::size_t raster = (static_cast<std::size_t>(columns) + 7) / 8;
        std::copy_n(img.begin(), raster, img.begin() + static_cast<std::ptrdiff_t>(raster));   // rows alike
        stream_CF_params p = defaults();
        p.K = k;
        p.Columns = columns;
        p.BlackIs1 = true;
        const run_result enc = encode(env.mem(), p, img);
        ASSERT_EQ(enc.status, status_eod);
        const run_result dec = decode(env.mem(), p, enc.out);
        EXPECT_EQ(dec.status, status_eod);
        EXPECT_TRUE(dec.out == img);
    }
}

// The decoder pads each row to DecodedByteAlign with white.
TEST_F(FaxFilter, DecodedRowsArePaddedToTheAlignment) {
    stream_CF_params p = defaults();
    p.Columns = 9;
    p.DecodedByteAlign = 4;
    EXPECT_EQ(cf_raster(&p), 4u);
    stream_CF_params pe = p;
    pe.DecodedByteAlign = 1;
    const bytes img = {0x00, 0x7F, 0xFF, 0xFF};   // row 1: pixels 0..8 black; row 2: white
    const run_result enc = encode(env.mem(), pe, img);
    const run_result dec = decode(env.mem(), p, enc.out);
    EXPECT_EQ(dec.status, status_eod);
    EXPECT_EQ(dec.out, (bytes{0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- An independent decoder ---------------------------------------------------------------

// Our coded data in a TIFF strip, read back by libtiff's fax decoder.
bytes decode_with_libtiff(const bytes& coded, int columns, int rows, int compression, std::uint32_t t4options,
                          bool low_order) {
    char name[] = "/tmp/corvane_fax_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(name, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, columns);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, low_order ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, t4options);
    TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(coded.data()), static_cast<tmsize_t>(coded.size()));
    TIFFClose(t);
    t = TIFFOpen(name, "r");
    bytes out(static_cast<std::size_t>((columns + 7) / 8) * static_cast<std::size_t>(rows));
    const tmsize_t n = TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(t);
    std::remove(name);
    if (n != static_cast<tmsize_t>(out.size())) return {};
    return out;
}

TEST_F(FaxFilter, AnotherDecoderReadsWhatWeEncode) {
    std::mt19937 rng(5);
    struct oracle_case {
        const char* what;
        int k;
        bool eol, align;
        int compression;
        std::uint32_t t4;
    };
    const oracle_case cases[] = {
        {"Group 4", -1, false, false, COMPRESSION_CCITTFAX4, 0},
        {"Group 3 1-D", 0, true, false, COMPRESSION_CCITTFAX3, 0},
        {"Group 3 1-D aligned EOLs", 0, true, true, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS},
        {"Group 3 2-D", 4, true, false, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
        {"Modified Huffman, byte-aligned rows", 0, false, true, COMPRESSION_CCITTRLE, 0},
    };
    for (const auto& c : cases) {
        for (bool low : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (low ? " low order" : ""));
            // libtiff's one-dimensional decoder keeps room for only `width`
            // runs when the width is a multiple of 32, one short of a
            // single-pixel checker row that starts black (white 0 first);
            // a width off that multiple keeps its run buffer large enough.
            const int columns = 1700, rows = 60;
            const bytes img = make_image(rng, columns, rows, true);
            stream_CF_params p = defaults();
            p.Columns = columns;
            p.K = c.k;
            p.EndOfLine = c.eol;
            p.EncodedByteAlign = c.align;
            p.BlackIs1 = true;   // TIFF min-is-white: 1 is black
            p.FirstBitLowOrder = low;
            p.EndOfBlock = c.compression != COMPRESSION_CCITTRLE;
            const run_result enc = encode(env.mem(), p, img);
            ASSERT_EQ(enc.status, status_eod);
            EXPECT_EQ(decode_with_libtiff(enc.out, columns, rows, c.compression, c.t4, low), img);
        }
    }
}

// Random pages through our encoder, then through our decoder with the input
// cut at random places and through libtiff: all three pages agree.  Rows
// wider than cf_changes_max_columns take the decoder's other reference-row
// walk; they are checked against the source page.
TEST_F(FaxFilter, RandomPagesDecodeAsTheSourceAndAsLibtiff) {
    std::mt19937 rng(93);
    struct diff_case {
        int k;
        bool eol;
        int compression;
        std::uint32_t t4;
        int columns, rows;
    };
    const diff_case cases[] = {
        {-1, false, COMPRESSION_CCITTFAX4, 0, 1728, 80},
        {-1, false, COMPRESSION_CCITTFAX4, 0, 2481, 50},
        {-1, false, COMPRESSION_CCITTFAX4, 0, 7, 60},
        {3, true, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 999, 60},
        {-1, false, 0, 0, cf_changes_max_columns + 9, 2},
        {2, true, 0, 0, cf_changes_max_columns + 9, 2},
    };
    for (const auto& c : cases) {
        const bool wide = c.columns > cf_changes_max_columns;
        for (int page = 0; page < (wide ? 1 : 2); ++page) {
            SCOPED_TRACE(::testing::Message() << "K " << c.k << " columns " << c.columns << " page " << page);
            const bytes img = make_image(rng, c.columns, c.rows, true);
            stream_CF_params p = defaults();
            p.Columns = c.columns;
            p.K = c.k;
            p.EndOfLine = c.eol;
            p.BlackIs1 = true;
            p.EndOfBlock = true;
            const run_result enc = encode(env.mem(), p, img);
            ASSERT_EQ(enc.status, status_eod);
            const std::size_t cut = wide ? std::size_t{1} << 20 : 1 + rng() % 97;
            const run_result dec = decode(env.mem(), p, enc.out, cut, wide ? std::size_t{1} << 20 : 1 + rng() % 4000);
            EXPECT_EQ(dec.status, status_eod);
            EXPECT_TRUE(dec.out == img);
            if (c.compression != 0) {
                EXPECT_TRUE(decode_with_libtiff(enc.out, c.columns, c.rows, c.compression, c.t4, false) == dec.out);
            }
        }
    }
}

// ---- Damaged data ------------------------------------------------------------------------

// Rows of 8 pixels, each after an EOL; "bad" rows run past the row's end
// after a black run at 2..4, which the recovered row keeps.
TEST_F(FaxFilter, DamagedRowsAreToleratedUpToTheLimit) {
    auto wt = [](int n) { return code_string(cf_white_codes.terminating[n]); };
    auto bt = [](int n) { return code_string(cf_black_codes.terminating[n]); };
    const std::string eol = code_string(cf_eol_code);
    const std::string good = eol + wt(8);
    const std::string bad = eol + wt(2) + bt(3) + wt(63);
    struct damage_case {
        const char* what;
        std::string data;
        bool eol;
        int k, tolerance;
        int status;
        bytes rows;   // BlackIs1 false: 0 bits black
    };
    const bytes g = {0xFF}, d = {0xC7};
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const damage_case cases[] = {
        {"one bad row tolerated", good + bad + good, true, 0, 1, status_eod, cat({g, d, g})},
        {"two bad rows, one tolerated", good + bad + good + bad + good, true, 0, 1, status_error, cat({g, d, g})},
        {"two bad rows, two tolerated", good + bad + good + bad + good, true, 0, 2, status_eod, cat({g, d, g, d, g})},
        {"no tolerance", good + bad + good, true, 0, 0, status_error, cat({g})},
        {"no EOLs: fatal", wt(8) + wt(2) + bt(3) + wt(63) + wt(8), false, 0, 5, status_error, cat({g})},
        {"missing EOL", good + wt(8) + good, true, 0, 1, status_eod, cat({g, g, g})},
        {"doubled EOL", good + eol + good + good, true, 0, 1, status_eod, cat({g, g, g})},
        // A one-dimensional row damaged after its first run (black from
        // pixel 3 on, never painted) is the white reference of the next
        // two-dimensional row: V0 finds no change on it.
        {"damaged row as a reference", eol + "1" + wt(8) + eol + "1" + wt(3) + bt(63) + eol + "0" + "1", true, 2, 1,
         status_eod, cat({g, g, g})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stream_CF_params p = defaults();
        p.Columns = 8;
        p.K = c.k;
        p.EndOfLine = c.eol;
        p.DamagedRowsBeforeError = c.tolerance;
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
            const run_result r = decode(env.mem(), p, pack(c.data), chunk, chunk);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.rows);
        }
    }
}

// Truncated data: a row cut short is an error unless it can be recovered;
// trailing zero fill after the last row is the end of the data.
TEST_F(FaxFilter, TruncatedDataEndsCleanly) {
    std::mt19937 rng(9);
    const bytes img = make_image(rng, 300, 20, false);
    for (int k : {-1, 0, 2}) {
        stream_CF_params p = defaults();
        p.Columns = 300;
        p.K = k;
        p.EndOfBlock = false;
        run_result enc = encode(env.mem(), p, img);
        bytes padded = enc.out;
        padded.insert(padded.end(), 3, 0);
        const run_result full = decode(env.mem(), p, padded);
        EXPECT_EQ(full.status, status_eod) << k;
        EXPECT_EQ(full.out, img) << k;
        for (std::size_t cut = 1; cut < enc.out.size(); cut += 7) {
            const bytes part(enc.out.begin(), enc.out.begin() + static_cast<std::ptrdiff_t>(cut));
            const run_result r = decode(env.mem(), p, part, 5, 3);
            EXPECT_TRUE(r.status == status_error || r.status == status_eod) << r.status;
            EXPECT_LE(r.out.size(), img.size());
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(r.out.size() / 38 * 38), img.begin()));
        }
    }
}

// With EndOfBlock false Rows limits the rows decoded; with it true the
// end-of-block codes end the data and Rows is ignored.
TEST_F(FaxFilter, RowsLimitOnlyWithoutEndOfBlock) {
    std::mt19937 rng(2);
    const bytes img = make_image(rng, 64, 12, false);
    stream_CF_params p = defaults();
    p.Columns = 64;
    p.K = -1;
    const run_result enc = encode(env.mem(), p, img);
    p.Rows = 10;
    p.EndOfBlock = false;
    run_result r = decode(env.mem(), p, enc.out);
    EXPECT_EQ(r.status, status_eod);
    EXPECT_EQ(r.out, bytes(img.begin(), img.begin() + 80));
    p.EndOfBlock = true;
    r = decode(env.mem(), p, enc.out);
    EXPECT_EQ(r.status, status_eod);
    EXPECT_EQ(r.out, img);
}

// Random data never crashes, loops or produces more rows than its bits
// could code (each row takes at least one bit).
TEST_F(FaxFilter, RandomInputToTheDecoderEndsWithAStatus) {
    std::mt19937 rng(77);
    for (int round = 0; round < 400; ++round) {
        bytes in(1 + rng() % 300);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 4 ? rng() : 0);
        stream_CF_params p = defaults();
        p.K = static_cast<int>(rng() % 5) - 2;
        p.Columns = 1 + static_cast<int>(rng() % 2000);
        p.EndOfLine = rng() % 2;
        p.EncodedByteAlign = rng() % 2;
        p.EndOfBlock = rng() % 2;
        p.Rows = static_cast<int>(rng() % 20);
        p.DamagedRowsBeforeError = static_cast<int>(rng() % 4);
        p.FirstBitLowOrder = rng() % 2;
        const std::size_t chunk = 1 + rng() % 64;
        const run_result r = decode(env.mem(), p, in, chunk, chunk);
        ASSERT_TRUE(r.status == status_eod || r.status == status_error) << r.status;
        const std::size_t raster = (static_cast<std::size_t>(p.Columns) + 7) / 8;
        EXPECT_LE(r.out.size() / raster, in.size() * 8 + 1);
    }
}

// ---- Parameters --------------------------------------------------------------------

class FaxParams : public testing::env_fixture {
protected:
    kq_c_param_list list{};
    void SetUp() override { kq_c_param_list_write(&list, env.mem()); }
    void TearDown() override {
        kq_c_param_list_release(&list);
        env_fixture::TearDown();
    }
};

TEST_F(FaxParams, ReadingChecksRangesAndStoresAllOrNothing) {
    stream_CFD_state ss{};
    s_CFD_set_defaults(&ss);
    struct range_case {
        const char* key;
        int value;
        int want;
    };
    const range_case cases[] = {
        {"K", -1000000, 0},          {"K", 1000001, kq_error_rangecheck},
        {"Columns", 54613333, 0},    {"Columns", 54613334, kq_error_rangecheck},
        {"Columns", -1, kq_error_rangecheck},
        {"Rows", 1000001, kq_error_rangecheck},
        {"DamagedRowsBeforeError", -1, kq_error_rangecheck},
        {"DecodedByteAlign", 16, 0}, {"DecodedByteAlign", 3, kq_error_rangecheck},
        {"DecodedByteAlign", 32, kq_error_rangecheck},
    };
    for (const auto& c : cases) {
        s_CFD_set_defaults(&ss);
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const int ks = 3;
        param_write_int(&l, "K", &ks);   // a valid key beside the one tested
        param_write_int(&l, c.key, &c.value);
        kq_c_param_list_read(&l);
        EXPECT_EQ(s_CF_put_params(&l, &ss), c.want) << c.key << " " << c.value;
        EXPECT_EQ(ss.params.K, c.want == 0 ? (std::string(c.key) == "K" ? c.value : 3) : 0) << c.key;
        kq_c_param_list_release(&l);
    }
}

TEST_F(FaxParams, WritingSkipsDefaultsUnlessAllAreAsked) {
    stream_CFE_state ss{};
    s_CFE_set_defaults(&ss);
    ASSERT_EQ(s_CF_get_params(&list, &ss, false), 0);
    EXPECT_EQ(list.count, 0u);
    ss.params.K = -1;
    ss.params.BlackIs1 = 1;
    ASSERT_EQ(s_CF_get_params(&list, &ss, false), 0);
    EXPECT_EQ(list.count, 2u);
    kq_c_param_list all;
    kq_c_param_list_write(&all, env.mem());
    ASSERT_EQ(s_CF_get_params(&all, &ss, true), 0);
    EXPECT_EQ(all.count, 11u);
    // What was written reads back into a fresh state.
    kq_c_param_list_read(&all);
    stream_CFD_state back{};
    s_CFD_set_defaults(&back);
    EXPECT_EQ(s_CF_put_params(&all, &back), 0);
    EXPECT_EQ(back.params.K, -1);
    EXPECT_EQ(back.params.BlackIs1, 1);
    EXPECT_EQ(back.params.Columns, 1728);
    kq_c_param_list_release(&all);
}

TEST_F(FaxParams, InitRejectsEmptyRows) {
    stream_CF_params p = defaults();
    p.Columns = 0;
    int code = 0;
    auto* e = make_state<stream_CFE_state>(env.mem(), s_CFE_template, p, &code);
    EXPECT_EQ(code, status_error);
    free_state(env.mem(), e);
    auto* d = make_state<stream_CFD_state>(env.mem(), s_CFD_template, p, &code);
    EXPECT_EQ(code, status_error);
    free_state(env.mem(), d);
}

// ---- In stream chains ----------------------------------------------------------------

// A write chain codes into a sink; a read chain over the coded string decodes
// it; both stages are released and leave nothing behind.
TEST_F(FaxFilter, WorksInsideStreamChains) {
    std::mt19937 rng(4);
    const bytes img = make_image(rng, 500, 25, false);
    bytes coded;
    bytes sinkbuf(64);
    testing::vector_sink sink;
    testing::sink_init(&sink, env.mem(), &coded, sinkbuf);
    {
        testing::chain_stages chain(env.mem());
        auto* ss = static_cast<stream_CFE_state*>(s_alloc_state(env.mem(), &st_CFE_state, "fax encode"));
        s_init_state(ss, &s_CFE_template, env.mem());
        s_CFE_set_defaults(ss);
        ss->params.Columns = 500;
        ss->params.K = -1;
        stream* s = chain.add(&sink, ss, 37, false);
        std::uint32_t n = 0;
        ASSERT_EQ(sputs(s, img.data(), static_cast<std::uint32_t>(img.size()), &n), 0);
        EXPECT_EQ(n, img.size());
        EXPECT_EQ(sclose(s), 0);
    }
    stream_CF_params p = defaults();
    p.Columns = 500;
    p.K = -1;
    EXPECT_EQ(coded, encode(env.mem(), p, img).out);

    stream src;
    s_init(&src, env.mem());
    sread_string(&src, coded.data(), static_cast<std::uint32_t>(coded.size()));
    testing::chain_stages chain(env.mem());
    auto* ds = static_cast<stream_CFD_state*>(s_alloc_state(env.mem(), &st_CFD_state, "fax decode"));
    s_init_state(ds, &s_CFD_template, env.mem());
    s_CFD_set_defaults(ds);
    ds->params = p;
    stream* s = chain.add(&src, ds, 29, true);
    bytes got(img.size() + 10);
    std::uint32_t n = 0;
    EXPECT_EQ(sgets(s, got.data(), static_cast<std::uint32_t>(got.size()), &n), status_eod);
    got.resize(n);
    EXPECT_EQ(got, img);
}

}  // namespace
}  // namespace corvane
