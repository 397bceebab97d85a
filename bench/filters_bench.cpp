// Stream filter throughput: Flate encode and decode, LZW decode, ASCII85
// encode, hexadecimal decode and PNG predictor decode over a few MB, each
// through a real filter stream (write chain into a counting sink, or read
// chain from a string).  zlib's own compress and uncompress run on the same
// data beside the Flate cases; the "vs_zlib" counter is our time over
// zlib's for the same work.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "base/memory/heap.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// 4,194,304 bytes. This is not a whole number of the 3072-byte rows set in png_setup: 1365 rows
// leave 1024 bytes over, so the predictor round trip also covers a short last row.
constexpr std::size_t data_size = 4 << 20;

// Image-like data: smooth rows with noise and flat stretches.
const bytes& sample_data() {
    // Built on the first call and then shared. The fixed seed gives the same bytes on every run,
    // so timings and compressed sizes stay comparable; adding or reordering rng() draws changes
    // the data for all the benches that use it.
    static const bytes data = [] {
        bytes b(data_size);
        std::mt19937 rng(1);
        std::uint8_t v = 128;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (rng() % 64 == 0) v = static_cast<std::uint8_t>(rng());
            // The step is -2 to +2. The subtraction may wrap as unsigned, but the cast keeps the
            // value modulo 256, so 0 with a draw of 0 becomes 254.
            if (rng() % 4 == 0) v = static_cast<std::uint8_t>(v + rng() % 5 - 2);
            b[i] = v;
        }
        return b;
    }();
    return data;
}

// One allocator for the whole process, made on the first call. Streams and filter states are
// allocated from it and freed through it, so s_alloc and kq_free_object must both be given this
// same pointer.
kq_memory_t* bench_memory() {
    static kq_memory_t* mem = [] {
        kq_memory_t* heap = kq_malloc_memory_init();
        return heap;
    }();
    return mem;
}

// A state of class t with its defaults, parameters set by `setup`.
template <class Setup>
stream_state* make_state(const stream_template* t, Setup setup) {
    stream_state* st = s_alloc_state(bench_memory(), t->stype, "bench state");
    s_init_state(st, t, bench_memory());
    // A template may have no defaults hook. The order matters: setup runs last so that its values
    // replace the defaults instead of being overwritten by them.
    if (t->set_defaults) t->set_defaults(st);
    setup(st);
    return st;
}

// Writes `in` through a write filter into a buffer; returns the bytes out.
template <class Setup>
bytes write_filter(const stream_template* t, Setup setup, const bytes& in) {
    // Room for filters that expand their input: hexadecimal text alone needs two bytes for each
    // input byte. For the 4 MB sample this is 12,583,936 bytes. The sizes are passed on as 32-bit
    // values, so three times the input plus 1024 must stay below 4 GB.
    bytes out(in.size() * 3 + 1024);
    stream sink;
    s_init(&sink, bench_memory());
    swrite_string(&sink, out.data(), static_cast<std::uint32_t>(out.size()));
    stream* top = &sink;
    stream* s = s_add_filter(&top, t, make_state(t, setup), bench_memory());
    std::uint32_t n = 0;
    sputs(s, in.data(), static_cast<std::uint32_t>(in.size()), &n);
    // The filters must be closed before the length is taken from the sink, since an encoder can
    // hold back its last bytes and end marker until then. The resize afterwards cuts the oversized
    // buffer down to what was really written.
    s_close_filters(&top, &sink);
    out.resize(static_cast<std::size_t>(stell(&sink)));
    return out;
}

// Reads `in` through a read filter with a 4 KB buffer; returns the bytes read.
template <class Setup>
std::size_t read_filter(const stream_template* t, Setup setup, const bytes& in, bytes& out) {
    // The source and the buffer below are locals that the filter stream points into, so the stream
    // has to be closed before this function returns.
    stream src;
    s_init(&src, bench_memory());
    sread_string(&src, in.data(), static_cast<std::uint32_t>(in.size()));
    stream* s = s_alloc(bench_memory(), "bench read");
    std::vector<std::uint8_t> buf(4096);
    s_init_read_filter(s, make_state(t, setup), buf.data(), static_cast<std::uint32_t>(buf.size()), &src);
    s->close_at_end = 0;
    std::uint32_t got = 0;
    // The request is the full size of `out`, which callers set to the expected decoded length; a
    // smaller count therefore means that the data ended early. Callers reuse `out` between passes,
    // so its allocation is not part of the time.
    sgets(s, out.data(), static_cast<std::uint32_t>(out.size()), &got);
    sclose(s);
    kq_free_object(bench_memory(), s, "bench read");
    return got;
}

// A decode bench checks once that the whole input comes back.
bool decodes_fully(std::size_t got, const bytes& out, benchmark::State& state) {
    // The reference is always the 4 MB sample, so `out` must not be longer than it. Benches with
    // other data compare whole vectors themselves after their loop.
    if (got == out.size() && std::memcmp(out.data(), sample_data().data(), out.size()) == 0) return true;
    state.SkipWithError("decoded data differs from the input");
    return false;
}

// For filters that run with their template's defaults.
void no_setup(stream_state*) {}
// The cast is valid only for the predictor templates' state. The encoder and the decoder must both
// get this setup, because the row length comes from it: 1024 columns of 3 components at 8 bits
// make 3072 bytes.
void png_setup(stream_state* st) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    ss->Colors = 3;
    ss->BitsPerComponent = 8;
    ss->Columns = 1024;
    ss->Predictor = 14;
}

// zlib on its own, for the ratio.
double zlib_compress_seconds(const bytes& in, int reps) {
    // compressBound is the worst-case compressed size, so compress2 cannot run out of room. The
    // buffer is allocated before the clock starts.
    bytes out(compressBound(static_cast<uLong>(in.size())));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        // zlib reads this as the buffer's capacity and overwrites it with the compressed length,
        // so it has to be reset on each pass.
        uLongf size = out.size();
        compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(size);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}
// `size` must be the decoded length, which a zlib stream does not record; the caller knows it from
// the original data.
double zlib_uncompress_seconds(const bytes& packed, std::size_t size, int reps) {
    bytes out(size);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        uLongf n = out.size();
        uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
        benchmark::DoNotOptimize(n);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// Each pass goes through write_filter as a whole, so the time includes making the state and a
// fresh output buffer as well as the compression.
void BM_FlateEncode(benchmark::State& state) {
    const bytes& in = sample_data();
    for (auto _ : state) benchmark::DoNotOptimize(write_filter(&s_zlibE_template, no_setup, in));
    // The rate counts uncompressed bytes. The decode benches do the same with their output, so
    // encode and decode rates can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_ZlibCompress(benchmark::State& state) {
    const bytes& in = sample_data();
    bytes out(compressBound(static_cast<uLong>(in.size())));
    for (auto _ : state) {
        uLongf size = out.size();
        compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_FlateDecode(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes packed = write_filter(&s_zlibE_template, no_setup, data);
    bytes out(data.size());
    // The round trip is checked before the timed loop, so the comparison costs no measured time
    // and a wrong decoder gives an error instead of a rate.
    if (!decodes_fully(read_filter(&s_zlibD_template, no_setup, packed, out), out, state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(read_filter(&s_zlibD_template, no_setup, packed, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The input here is packed by zlib itself, while BM_FlateDecode reads what our encoder wrote; the
// two compressed streams need not be the same.
void BM_ZlibUncompress(benchmark::State& state) {
    const bytes& data = sample_data();
    bytes packed(compressBound(static_cast<uLong>(data.size())));
    uLongf psize = packed.size();
    compress2(packed.data(), &psize, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    // Trims the worst-case buffer to the real length, which is then passed on as the source size.
    packed.resize(psize);
    bytes out(data.size());
    for (auto _ : state) {
        uLongf n = out.size();
        uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_LzwDecode(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes packed = write_filter(&s_LZWE_template, no_setup, data);
    bytes out(data.size());
    if (!decodes_fully(read_filter(&s_LZWD_template, no_setup, packed, out), out, state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(read_filter(&s_LZWD_template, no_setup, packed, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Ascii85Encode(benchmark::State& state) {
    const bytes& data = sample_data();
    for (auto _ : state) benchmark::DoNotOptimize(write_filter(&s_A85E_template, no_setup, data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The rate counts decoded bytes, not the hexadecimal text, which is at least twice as long.
void BM_HexDecode(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes text = write_filter(&s_AXE_template, no_setup, data);
    bytes out(data.size());
    if (!decodes_fully(read_filter(&s_AXD_template, no_setup, text, out), out, state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(read_filter(&s_AXD_template, no_setup, text, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_PngPredictorDecode(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes rows = write_filter(&s_PNGPE_template, png_setup, data);
    bytes out(data.size());
    if (!decodes_fully(read_filter(&s_PNGPD_template, png_setup, rows, out), out, state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(read_filter(&s_PNGPD_template, png_setup, rows, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Our Flate through streams against zlib called directly, in one run: the
// counters are seconds per pass and our time over zlib's.
void BM_FlateVsZlib(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes packed = write_filter(&s_zlibE_template, no_setup, data);
    bytes out(data.size());
    // Sums over all passes, so the ratios below are of total times rather than a mean of per-pass
    // ratios.
    double ours_enc = 0, ours_dec = 0, peer_enc = 0, peer_dec = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(write_filter(&s_zlibE_template, no_setup, data));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_filter(&s_zlibD_template, no_setup, packed, out));
        auto t2 = std::chrono::steady_clock::now();
        ours_enc += std::chrono::duration<double>(t1 - t0).count();
        ours_dec += std::chrono::duration<double>(t2 - t1).count();
        peer_enc += zlib_compress_seconds(data, 1);
        // zlib unpacks the stream our encoder wrote, so both decoders are timed on identical
        // input.
        peer_dec += zlib_uncompress_seconds(packed, data.size(), 1);
        ++passes;
    }
    // Above 1 means ours took longer: 0.3 s against 0.2 s gives 1.5.
    state.counters["encode_vs_zlib"] = ours_enc / peer_enc;
    state.counters["decode_vs_zlib"] = ours_dec / peer_dec;
    state.counters["zlib_encode_s"] = peer_enc / passes;
    state.counters["zlib_decode_s"] = peer_dec / passes;
}

// A plain LZW decoder (codes most significant bit first, 9 to 12 bits,
// Clear 256, end 257, the code length growing one code early), the peer of
// our decoder: the string of each code is rebuilt into a stack and copied.
std::size_t plain_lzw_decode(const bytes& in, bytes& out) {
    // The tables are static, so calls must not overlap. Only entries 0 to 255 are set up on each
    // call; later ones are written as codes arrive.
    static std::uint16_t prefix[4096];
    static std::uint8_t suffix[4096], first[4096];
    static std::uint8_t stack[4096];
    for (int i = 0; i < 256; ++i) prefix[i] = 0, suffix[i] = first[i] = static_cast<std::uint8_t>(i);
    std::size_t o = 0, ip = 0;
    std::uint32_t buf = 0;
    int bits = 0, width = 9, next = 258, last = -1;
    for (;;) {
        while (bits < width) {
            if (ip == in.size()) return o;
            buf = (buf << 8) | in[ip++];
            bits += 8;
        }
        // Only the low `bits` bits of buf are still unread, and the code is the top `width` of
        // them. With bytes 0x80 0x0B and width 9, buf is 0x800B with 16 bits; shifting by 7 gives
        // 256, a Clear, and 7 bits remain.
        const int code = static_cast<int>((buf >> (bits - width)) & ((1u << width) - 1));
        bits -= width;
        // With last at -1, the first code after a Clear adds no table entry, as there is no
        // previous string to extend.
        if (code == 256) { width = 9; next = 258; last = -1; continue; }
        if (code == 257) return o;
        if (last >= 0 && next < 4096) {
            prefix[next] = static_cast<std::uint16_t>(last);
            first[next] = first[last];
            // A new entry is the previous string plus the first byte of the current one. When the
            // code is the very entry being made, that byte is the previous string's own first:
            // codes 97, 258 make entry 258 from 97 and 97, and "aaa" comes out.
            suffix[next] = first[code == next ? last : code];
            // The width grows when next reaches 511, 1023 and 2047, one code before the current
            // width is full. It stays at 12 after that, and entries stop at 4096.
            if (++next == (1 << width) - 1 && width < 12) ++width;
        }
        int sp = 0;
        // Following the prefixes yields the string last byte first, so it is stacked here and
        // popped in reverse into the output.
        for (int c = code; c >= 256; c = prefix[c]) stack[sp++] = suffix[c];
        stack[sp++] = first[code];
        // A string that does not fit is dropped whole, and the count so far is returned.
        if (o + sp > out.size()) return o;
        while (sp) out[o++] = stack[--sp];
        last = code;
    }
}

// Our LZW decoder through a read stream against the plain decoder, on about
// 50 MB of output; both outputs must equal the input.
void BM_LzwVsPlainDecoder(benchmark::State& state) {
    // Whole copies of the sample are appended until the limit is passed: 12 copies, or 50,331,648
    // bytes.
    bytes data;
    while (data.size() < 50u * 1000 * 1000) data.insert(data.end(), sample_data().begin(), sample_data().end());
    const bytes packed = write_filter(&s_LZWE_template, no_setup, data);
    bytes ours_out(data.size()), peer_out(data.size());
    for (auto _ : state) {
        const double ratio = bench::side_by_side(
            "LZW decode 50 MB",
            [&] { benchmark::DoNotOptimize(read_filter(&s_LZWD_template, no_setup, packed, ours_out)); },
            [&] { benchmark::DoNotOptimize(plain_lzw_decode(packed, peer_out)); }, 5);
        state.counters["peer_over_ours"] = ratio;
    }
    if (ours_out != data || peer_out != data) state.SkipWithError("decoded data differs from the input");
}
BENCHMARK(BM_LzwVsPlainDecoder)->Unit(benchmark::kMillisecond)->Iterations(1);

// Flate decode through a read stream against zlib's uncompress of the same
// data, side by side; both outputs must equal the input.
void BM_FlateDecodeVsZlib(benchmark::State& state) {
    const bytes& data = sample_data();
    const bytes packed = write_filter(&s_zlibE_template, no_setup, data);
    bytes ours_out(data.size()), peer_out(data.size());
    for (auto _ : state) {
        state.counters["peer_over_ours"] = bench::side_by_side(
            "Flate decode 4 MB vs zlib uncompress",
            [&] { benchmark::DoNotOptimize(read_filter(&s_zlibD_template, no_setup, packed, ours_out)); },
            [&] {
                uLongf n = peer_out.size();
                uncompress(peer_out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
                benchmark::DoNotOptimize(n);
            },
            9);
    }
    if (ours_out != data || peer_out != data) state.SkipWithError("decoded data differs from the input");
}
BENCHMARK(BM_FlateDecodeVsZlib)->Unit(benchmark::kMillisecond)->Iterations(1);

// Run-length data as an image gives it: rows of flat stretches (white
// margins, filled areas) between literal stretches of noisy samples.
const bytes& rle_source() {
    static const bytes data = [] {
        bytes b;
        b.reserve(24u << 20);
        std::mt19937 rng(7);
        // The size is tested only between groups of at most 62 flat and 40 literal bytes, so the
        // result can pass 24 MB by up to 101 bytes. Users must take the length from the vector.
        while (b.size() < (24u << 20)) {
            const std::size_t flat = 3 + rng() % 60;
            b.insert(b.end(), flat, static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 255));
            const std::size_t lit = 1 + rng() % 40;
            for (std::size_t i = 0; i < lit; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        }
        return b;
    }();
    return data;
}

// The peer: a plain C loop over the same run-length codes.
std::size_t plain_rle_decode(const bytes& in, bytes& out) {
    const std::uint8_t* p = in.data();
    const std::uint8_t* const end = p + in.size();
    std::uint8_t* q = out.data();
    std::uint8_t* const qend = q + out.size();
    while (p < end) {
        const int c = *p++;
        if (c == 128) break;
        // Codes 0 to 127 copy the next c + 1 bytes, so 2 copies three. Codes 129 to 255 repeat one
        // byte 257 - c times, so 254 repeats it three times. 128 ends the data.
        if (c < 128) {
            const std::size_t n = static_cast<std::size_t>(c) + 1;
            // Both limits are tested before the copy, so a run cut short in the input or too long
            // for the output writes nothing.
            if (n > static_cast<std::size_t>(end - p) || n > static_cast<std::size_t>(qend - q)) break;
            std::memcpy(q, p, n);
            p += n, q += n;
        } else {
            const std::size_t n = 257 - static_cast<std::size_t>(c);
            if (p == end || n > static_cast<std::size_t>(qend - q)) break;
            std::memset(q, *p++, n);
            q += n;
        }
    }
    return static_cast<std::size_t>(q - out.data());
}

void BM_RunLengthDecodeVsPlainLoop(benchmark::State& state) {
    const bytes& data = rle_source();
    const bytes packed = write_filter(&s_RLE_template, no_setup, data);
    bytes ours_out(data.size()), peer_out(data.size());
    for (auto _ : state) {
        state.counters["peer_over_ours"] = bench::side_by_side(
            "RunLength decode 24 MB vs plain loop",
            [&] { benchmark::DoNotOptimize(read_filter(&s_RLD_template, no_setup, packed, ours_out)); },
            [&] { benchmark::DoNotOptimize(plain_rle_decode(packed, peer_out)); }, 9);
    }
    if (ours_out != data || peer_out != data) state.SkipWithError("decoded data differs from the input");
}
BENCHMARK(BM_RunLengthDecodeVsPlainLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_FlateEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlateDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
// The pass count is fixed at five because every pass also runs zlib's encode and decode.
BENCHMARK(BM_FlateVsZlib)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LzwDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii85Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngPredictorDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

// Defines the global main, so it stands outside the namespaces. The registrations above are static
// objects and have run by the time it starts.
BENCHMARK_MAIN();
