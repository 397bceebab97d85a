// Encoder then decoder over the fuzzer's data: what comes back must be what
// went in (DCT, being lossy, must give back an image of the right size).
//
// Input: a pair byte, 8 parameter bytes, 8 shape bytes for the encoder's
// chain, 8 for the decoder's, then the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/param/c_param_list.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/filter_rle.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

stream_state* new_state(kq_memory_t* mem, const stream_template* t) {
    stream_state* st = s_alloc_state(mem, t->stype, "fuzz filter state");
    if (!st) return nullptr;
    s_init_state(st, t, mem);
    if (t->set_defaults) t->set_defaults(st);
    return st;
}
template <class T>
T* make(kq_memory_t* mem, const stream_template* t) {
    return static_cast<T*>(new_state(mem, t));
}

struct pair_setup {
    stream_state* enc = nullptr;
    stream_state* dec = nullptr;
    bytes data;            // what is encoded
    bool exact = true;     // the decoder gives back exactly `data`
    std::size_t size = 0;  // else: the size expected back
};

// The data cut to whole rows of `row` bytes, at most `max_rows` of them.
bytes whole_rows(const bytes& data, std::size_t row, std::size_t max_rows) {
    const std::size_t rows = std::min(data.size() / row, max_rows);
    return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(rows * row));
}

// Whether the decoder may take the cipher text for hexadecimal (binary
// cipher text can look like it): its first eight characters hold nothing but
// hex digits and white space, NUL and form feed included, as the decoder
// counts them.
bool looks_hex(const bytes& cipher) {
    if (cipher.empty()) return true;
    auto white = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (white(cipher[0])) return true;
    for (std::size_t i = 0; i < std::min<std::size_t>(cipher.size(), 8); ++i)
        if (kq_hex_ctype[cipher[i]] == ctype_other) return false;
    return true;
}

bool setup_pair(kq_memory_t* mem, int pair, input_reader& p, const bytes& input, pair_setup* s) {
    s->data = input;
    switch (pair) {
    case 0: {   // LZW
        const int early = p.flag();
        auto* e = make<stream_LZW_state>(mem, &s_LZWE_template);
        auto* d = make<stream_LZW_state>(mem, &s_LZWD_template);
        if (e) e->early_change = early;
        if (d) d->early_change = early;
        s->enc = e, s->dec = d;
        break;
    }
    case 1: {   // Flate
        const int raw = p.flag();
        const int level = p.range(0, 9);
        auto* e = make<stream_zlib_state>(mem, &s_zlibE_template);
        auto* d = make<stream_zlib_state>(mem, &s_zlibD_template);
        if (e) e->no_wrapper = raw, e->level = level;
        if (d) d->no_wrapper = raw;
        s->enc = e, s->dec = d;
        break;
    }
    case 2: {   // run length
        auto* e = make<stream_RLE_state>(mem, &s_RLE_template);
        if (e) e->record_length = p.flag() ? static_cast<std::uint64_t>(p.range(1, 300)) : 0;
        s->enc = e, s->dec = make<stream_state>(mem, &s_RLD_template);
        break;
    }
    case 3: {   // CCITT fax: whole rows of a multiple of 8 columns
        const std::uint8_t b = p.byte();
        stream_CF_params cf{};
        s_CF_set_defaults_params(&cf);
        cf.K = p.range(-1, 3);
        cf.Columns = 8 * p.range(1, 200);
        cf.EndOfLine = b & 1;
        cf.EncodedByteAlign = (b >> 1) & 1;
        cf.EndOfBlock = (b >> 2) & 1;
        cf.BlackIs1 = (b >> 3) & 1;
        s->data = whole_rows(input, static_cast<std::size_t>(cf.Columns / 8), 200);
        auto* e = make<stream_CFE_state>(mem, &s_CFE_template);
        auto* d = make<stream_CFD_state>(mem, &s_CFD_template);
        if (e) e->params = cf;
        // Without an end-of-block code the decoder is told the row count.
        if (!cf.EndOfBlock) cf.Rows = static_cast<std::int32_t>(s->data.size() / static_cast<std::size_t>(cf.Columns / 8));
        if (d) d->params = cf;
        s->enc = e, s->dec = d;
        break;
    }
    case 4: {   // PNG predictors: whole rows
        static const int bpcs[] = {1, 2, 4, 8, 16};
        const int bpc = bpcs[p.byte() % 5];
        const int colors = p.range(1, 4);
        const int columns = p.range(1, 300);
        const int predictor = p.range(10, 15);
        const std::size_t row = (static_cast<std::size_t>(colors) * bpc * columns + 7) / 8;
        s->data = whole_rows(input, row, 200);
        auto* e = make<stream_PNGP_state>(mem, &s_PNGPE_template);
        auto* d = make<stream_PNGP_state>(mem, &s_PNGPD_template);
        for (stream_PNGP_state* x : {e, d}) {
            if (!x) continue;
            x->Colors = colors, x->BitsPerComponent = bpc, x->Columns = columns, x->Predictor = predictor;
        }
        s->enc = e, s->dec = d;
        break;
    }
    case 5:   // ASCIIHex
        s->enc = make<stream_state>(mem, &s_AXE_template);
        s->dec = make<stream_state>(mem, &s_AXD_template);
        break;
    case 6: {   // eexec: four bytes to drop first
        auto* e = make<stream_exE_state>(mem, &s_exE_template);
        if (e) e->key = 55665;
        s->enc = e, s->dec = make<stream_state>(mem, &s_exD_template);
        bytes plain = p.take(4);
        plain.resize(4);
        plain.insert(plain.end(), input.begin(), input.end());
        s->data = plain;
        break;
    }
    case 7:   // PostScript string bodies
        s->enc = make<stream_state>(mem, &s_PSSE_template);
        s->dec = make<stream_state>(mem, &s_PSSD_template);
        break;
    case 8: {   // byte translation through a permutation and its inverse
        auto* e = make<stream_BT_state>(mem, &s_BTE_template);
        auto* d = make<stream_BT_state>(mem, &s_BTD_template);
        const std::uint8_t mul = static_cast<std::uint8_t>(p.byte() | 1), add = p.byte();
        for (int i = 0; i < 256 && e && d; ++i) {
            const auto out = static_cast<std::uint8_t>(i * mul + add);
            e->map[i] = out;
            d->map[out] = static_cast<std::uint8_t>(i);
        }
        s->enc = e, s->dec = d;
        break;
    }
    default: {   // DCT: an image of the fuzzer's size and colours
        const int columns = p.range(1, 64), rows = p.range(1, 64);
        static const int colors_of[] = {1, 3, 4};
        const int colors = colors_of[p.byte() % 3];
        const float qfactor = 0.1f + static_cast<float>(p.byte()) / 50.0f;
        const std::size_t size = static_cast<std::size_t>(columns) * rows * colors;
        bytes img = input;
        img.resize(size);
        s->data = img;
        s->exact = false;
        s->size = size;
        auto* e = make<stream_DCT_state>(mem, &s_DCTE_template);
        auto* d = make<stream_DCT_state>(mem, &s_DCTD_template);
        s->enc = e, s->dec = d;
        if (!e || !d || s_DCTE_alloc_glue(e) < 0 || s_DCTD_alloc_glue(d) < 0) return false;
        kq_c_param_list list{};
        kq_c_param_list_write(&list, mem);
        param_write_int(&list, "Columns", &columns);
        param_write_int(&list, "Rows", &rows);
        param_write_int(&list, "Colors", &colors);
        param_write_float(&list, "QFactor", &qfactor);
        kq_c_param_list_read(&list);
        const int code = s_DCTE_put_params(&list, e);
        kq_c_param_list_release(&list);
        if (code < 0) fuzz_fail("roundtrip", "DCT parameters of a valid image refused");
        break;
    }
    }
    return s->enc && s->dec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 18)) return 0;   // keep each run short
    input_reader in(data, size);
    const int pair = in.byte() % 10;
    const bytes param_bytes = in.take(8);
    const bytes enc_shape_bytes = in.take(8);
    const bytes dec_shape_bytes = in.take(8);
    const bytes input(in.rest(), in.rest() + in.rest_size());
    input_reader params(param_bytes.data(), param_bytes.size());
    input_reader enc_shape(enc_shape_bytes.data(), enc_shape_bytes.size());
    input_reader dec_shape(dec_shape_bytes.data(), dec_shape_bytes.size());
    {
        fuzz_env env;
        pair_setup s;
        if (!setup_pair(env.mem(), pair, params, input, &s)) {
            free_state(env.mem(), s.enc);
            free_state(env.mem(), s.dec);
            env.finish("roundtrip");
            return 0;
        }
        int enc_status = 0;
        const bytes coded = write_chain(env.mem(), s.enc, s.data, enc_shape, &enc_status);
        if (enc_status == -4) {   // the encoder's init refused the parameters
            free_state(env.mem(), s.dec);
            env.finish("roundtrip");
            return 0;
        }
        if (enc_status < 0) fuzz_fail("roundtrip", "encoder " + std::to_string(pair) + " failed: " + std::to_string(enc_status));
        const bool compare = !(pair == 6 && looks_hex(coded));
        int dec_status = 0;
        const bytes back = read_chain(env.mem(), {s.dec}, coded, dec_shape, s.data.size() + 1024, &dec_status);
        if (compare) {
            if (dec_status != -1)
                fuzz_fail("roundtrip", "decoder " + std::to_string(pair) + " ended with " + std::to_string(dec_status));
            if (s.exact && back != (pair == 6 ? bytes(s.data.begin() + 4, s.data.end()) : s.data))
                fuzz_fail("roundtrip", "pair " + std::to_string(pair) + " gave back other bytes");
            if (!s.exact && back.size() != s.size)
                fuzz_fail("roundtrip", "DCT gave back " + std::to_string(back.size()) + " bytes, not " +
                                           std::to_string(s.size));
        }
        env.finish("roundtrip");
    }
    return 0;
}
