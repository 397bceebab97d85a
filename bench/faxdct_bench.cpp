// Fax and DCT filter benchmarks.
//
// CCITT Group 4: coding and decoding an A4 page at 300 dpi (2480 x 3508) of
// text-like 1-bit content.  DCT: coding and decoding a 1024 x 1024 RGB image
// through our filters and through libjpeg called directly on the same image
// with the same settings; the ratios of the two are printed at the end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include "bench/bench_support.h"

#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/param/c_param_list.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"

using namespace corvane;

namespace {

using bytes = std::vector<std::uint8_t>;

// One chunk allocator over a malloc heap, built on the first call and shared by the filter states
// here. It is kept for the life of the process, and a failure to build it aborts, so callers do
// not check for null.
kq_memory_t* bench_memory() {
    static kq_memory_t* mem = [] {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* chunk = nullptr;
        if (!heap || kq_memory_chunk_wrap(&chunk, heap) < 0) std::abort();
        return chunk;
    }();
    return mem;
}

// Runs a filter's process step over all of `in` into a large output buffer.
bytes run(stream_state* st, const bytes& in, std::size_t out_capacity) {
    bytes out(out_capacity);
    // Stream cursors point one byte before the next byte to read or write, and their limit is the
    // last usable byte itself. Hence the -1 on both ends here and the +1 when the produced count
    // is worked out.
    stream_cursor_read r{in.data() - 1, in.data() + in.size() - 1};
    std::size_t produced = 0;
    for (;;) {
        // The write cursor is rebuilt on each pass from the produced count, because the resize
        // below may move the buffer. The read cursor lives outside the loop, so input already
        // consumed is not read twice.
        stream_cursor_write w{out.data() + produced - 1, out.data() + out.size() - 1};
        // The last argument is true since the whole input is present from the first call.
        const int status = st->filter_class->process(st, &r, &w, true);
        produced = static_cast<std::size_t>(w.ptr + 1 - out.data());
        // A negative status is the only way out of the loop, and it is not passed on to the
        // caller. The decoding benchmarks therefore judge success by comparing the bytes returned.
        if (status < 0) break;
        // Status 1 is taken as a full output buffer: a capacity of 1 << 20 grows to 1 << 21 and
        // the filter goes on after the bytes already produced. The capacity a caller gives is thus
        // only a starting size.
        if (status == 1) out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
}

// ---- CCITT Group 4 ------------------------------------------------------------------------

constexpr int page_w = 2480, page_h = 3508;

// Text-like page (0 bits black): lines of glyph-sized blobs, rules and margins.
const bytes& page() {
    // Drawn once from a fixed seed, so every run codes the same page. A row takes (2480 + 7) / 8 =
    // 310 bytes, which makes 310 * 3508 = 1,087,480 bytes, all white at first.
    static const bytes img = [] {
        const std::size_t raster = (page_w + 7) / 8;
        bytes v(raster * page_h, 0xFF);
        std::mt19937 rng(1);
        // Clears one bit, the leftmost pixel being the high bit of its byte. For (250, 200) that
        // is byte 200 * 310 + 31 = 62,031 with mask 0x80 >> 2 = 0x20. There is no bounds check;
        // the margins in the loops below keep x and y on the page.
        auto black = [&](int x, int y) { v[static_cast<std::size_t>(y) * raster + static_cast<std::size_t>(x) / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8))); };
        for (int line = 300; line + 40 < page_h - 300; line += 50)
            for (int x = 250; x < page_w - 250;) {
                // Widths run from 12 to 29 pixels. A blob begins left of 2230 and leaves its last
                // three columns white as a gap, so it ends well inside the 2480-pixel row.
                const int gw = 12 + static_cast<int>(rng() % 18);
                if (rng() % 6 == 0) {
                    x += gw;   // a space
                    continue;
                }
                // The top edge varies by up to 7 rows per blob while the bottom stays at line +
                // 29, which gives the uneven run lengths of letters standing on a common baseline.
                for (int y = line + static_cast<int>(rng() % 8); y < line + 30; ++y)
                    for (int xx = x; xx < x + gw - 3; ++xx)
                        if (((xx * 7 + y * 3) % 11) < 6 || y % 9 == 0) black(xx, y);
                x += gw;
            }
        for (int x = 250; x < page_w - 250; ++x) black(x, 200), black(x, 201);
        return v;
    }();
    return img;
}

// Returns a ready state that the caller must hand to release(). The parameters are set between the
// defaults and the init call: earlier, the defaults could overwrite them, and later, init would
// not see them.
stream_CFE_state* fax_encoder() {
    kq_memory_t* mem = bench_memory();
    auto* ss = static_cast<stream_CFE_state*>(s_alloc_state(mem, &st_CFE_state, "bench"));
    s_init_state(ss, &s_CFE_template, mem);
    s_CFE_set_defaults(ss);
    ss->params.Columns = page_w;
    ss->params.K = -1;
    // A negative K selects pure two-dimensional coding, which is Group 4. The decoder has to be
    // given the same K and Columns, or it would misread the rows.
    s_CFE_init(ss);
    return ss;
}

stream_CFD_state* fax_decoder() {
    kq_memory_t* mem = bench_memory();
    auto* ss = static_cast<stream_CFD_state*>(s_alloc_state(mem, &st_CFD_state, "bench"));
    s_init_state(ss, &s_CFD_template, mem);
    s_CFD_set_defaults(ss);
    ss->params.Columns = page_w;
    ss->params.K = -1;
    s_CFD_init(ss);
    return ss;
}

// The filter's own release runs first, while the state it works on still exists; then the state
// goes back to the allocator recorded in it.
void release(stream_state* st) {
    st->filter_class->release(st);
    kq_free_object(st->memory, st, "bench");
}

// The page coded once by our own encoder. The G4 decoding benchmarks all read these bytes, and
// their comparison with page() checks the round trip.
const bytes& g4_page() {
    static const bytes coded = [] {
        stream_CFE_state* ss = fax_encoder();
        bytes out = run(ss, page(), 1 << 20);
        release(ss);
        return out;
    }();
    return coded;
}

void BM_G4Encode(benchmark::State& state) {
    for (auto _ : state) {
        stream_CFE_state* ss = fax_encoder();
        benchmark::DoNotOptimize(run(ss, page(), 1 << 20));
        release(ss);
    }
    // Throughput is counted in uncoded page bytes for coding and decoding alike, so the two rates
    // can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page().size()));
    state.counters["coded_bytes"] = static_cast<double>(g4_page().size());
}
BENCHMARK(BM_G4Encode)->Unit(benchmark::kMillisecond);

void BM_G4Decode(benchmark::State& state) {
    const bytes& coded = g4_page();
    for (auto _ : state) {
        stream_CFD_state* ss = fax_decoder();
        // The 16 bytes beyond the page size leave the decoder some room after the last row, so
        // that an exactly filled buffer need not cause a doubling.
        const bytes out = run(ss, coded, page().size() + 16);
        if (out != page()) state.SkipWithError("decoded page differs");
        release(ss);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page().size()));
}
BENCHMARK(BM_G4Decode)->Unit(benchmark::kMillisecond);

// Our G4 decoder against libtiff decoding the same coded page as the one
// strip of a TIFF file, through its public API (the file is read from the
// page cache; the strip is decoded whole each round).  libtiff gives the
// coded bits as they are (1 = black); our filter's default gives 0 = black.
void BM_G4DecodeVsLibtiff(benchmark::State& state) {
    const bytes& coded = g4_page();
    char path[] = "/tmp/faxdct_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    // Only the unique name is needed, as libtiff opens the path itself.
    close(fd);
    {
        TIFF* out = TIFFOpen(path, "w");
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, page_w);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, page_h);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
        // With all 3508 rows in one strip, strip 0 holds the entire Group 4 stream, which cannot
        // be cut at arbitrary rows because each row is coded against the one above.
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, page_h);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The raw call stores the coded bytes as they are, without running libtiff's encoder, so
        // both decoders get identical input.
        TIFFWriteRawStrip(out, 0, const_cast<std::uint8_t*>(coded.data()), static_cast<tmsize_t>(coded.size()));
        TIFFClose(out);
    }
    TIFF* in = TIFFOpen(path, "r");
    bytes ours, theirs(page().size());
    for (auto _ : state) {
        state.counters["peer_over_ours"] = corvane::bench::side_by_side(
            "CCITT G4 decode A4 300 dpi vs libtiff",
            [&] {
                stream_CFD_state* ss = fax_decoder();
                ours = run(ss, coded, page().size() + 16);
                release(ss);
            },
            [&] { benchmark::DoNotOptimize(TIFFReadEncodedStrip(in, 0, theirs.data(), static_cast<tmsize_t>(theirs.size()))); },
            9);
    }
    TIFFClose(in);
    std::remove(path);
    // Done after the timed rounds so that it does not count against libtiff. Whole bytes can be
    // inverted and compared because 2480 is a multiple of 8 and the rows have no padding bits.
    for (auto& b : theirs) b = static_cast<std::uint8_t>(~b);
    if (ours != page() || theirs != page()) state.SkipWithError("decoded pages differ");
}
// A single iteration is enough because side_by_side repeats the two calls in rounds of its own.
BENCHMARK(BM_G4DecodeVsLibtiff)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- DCT ------------------------------------------------------------------------------------

constexpr int img_w = 1024, img_h = 1024;

// An RGB image of 3,145,728 interleaved bytes: a sine wave whose horizontal frequency differs per
// channel, plus noise of -10 to 10. Samples stay between 28 and 228, since 128 + 90 + 10 = 228,
// and the fixed seed makes every run the same.
const bytes& photo() {
    static const bytes img = [] {
        bytes v(static_cast<std::size_t>(img_w) * img_h * 3);
        std::mt19937 rng(2);
        for (int y = 0; y < img_h; ++y)
            for (int x = 0; x < img_w; ++x)
                for (int c = 0; c < 3; ++c)
                    v[(static_cast<std::size_t>(y) * img_w + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] =
                        static_cast<std::uint8_t>(
                            std::clamp(128 + 90 * std::sin(x * 0.013 * (c + 1) + y * 0.021) + (rng() % 21) - 10.0, 0.0, 255.0));
        return v;
    }();
    return img;
}

// Our encoder with libjpeg's default settings: 2x1x1 sampling, YCbCr.
stream_DCT_state* dct_encoder() {
    kq_memory_t* mem = bench_memory();
    auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(mem, &st_DCT_state, "bench"));
    s_init_state(ss, &s_DCTE_template, mem);
    s_DCTE_set_defaults(ss);
    s_DCTE_alloc_glue(ss);
    kq_c_param_list list;
    kq_c_param_list_write(&list, mem);
    const int w = img_w, h = img_h, colors = 3;
    param_write_int(&list, "Columns", &w);
    param_write_int(&list, "Rows", &h);
    param_write_int(&list, "Colors", &colors);
    // The same three factors serve for both directions: luma is 2x2 against 1x1 for each chroma
    // component, so the chroma planes of this image are 512 x 512.
    static const std::uint8_t samples[3] = {2, 1, 1};
    const kq_param_string s{samples, 3, 1};
    param_write_string(&list, "HSamples", &s);
    param_write_string(&list, "VSamples", &s);
    // The list is filled in write mode and has to be switched to reading before s_DCTE_put_params
    // can fetch the values from it.
    kq_c_param_list_read(&list);
    if (s_DCTE_put_params(&list, ss) < 0) std::abort();
    kq_c_param_list_release(&list);
    s_DCTE_init(ss);
    return ss;
}

// No size or colour count is set, unlike in the encoder, because a JPEG stream carries them in its
// own headers.
stream_DCT_state* dct_decoder() {
    kq_memory_t* mem = bench_memory();
    auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(mem, &st_DCT_state, "bench"));
    s_init_state(ss, &s_DCTD_template, mem);
    s_DCTD_set_defaults(ss);
    s_DCTD_alloc_glue(ss);
    s_DCTD_init(ss);
    return ss;
}

bytes libjpeg_encode(const bytes& img) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be in place before the create call, which may already report through
    // it. The standard one ends the process on a fatal error, so no return codes are checked here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null pointer and zero size make libjpeg allocate the output buffer and enlarge it as
    // needed. Destroying the compressor does not free it, hence the copy and the std::free at the
    // end.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = img_w;
    c.image_height = img_h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. The JFIF flag is cleared
    // afterwards because this call turns it on for YCbCr output.
    jpeg_set_defaults(&c);
    c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row: row
    // 2 starts at byte 2 * 1024 * 3 = 6144.
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(img.data() + static_cast<std::size_t>(c.next_scanline) * img_w * 3);
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes v(out, out + size);
    std::free(out);
    return v;
}

bytes libjpeg_decode(const bytes& data) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // The output dimensions are read only after jpeg_start_decompress, which settles them.
    const std::size_t row = static_cast<std::size_t>(d.output_width) * static_cast<std::size_t>(d.output_components);
    bytes out(row * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.data() + row * d.output_scanline;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Coded by libjpeg rather than by our encoder, so the decoding benchmarks do not depend on our
// encoder being right.
const bytes& jpeg_photo() {
    static const bytes data = libjpeg_encode(photo());
    return data;
}

void BM_DctEncodeFilter(benchmark::State& state) {
    for (auto _ : state) {
        // Setting up and releasing the state is timed too, which matches libjpeg_encode, where the
        // compressor is created and destroyed on each call.
        stream_DCT_state* ss = dct_encoder();
        benchmark::DoNotOptimize(run(ss, photo(), 1 << 20));
        release(ss);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(photo().size()));
}
BENCHMARK(BM_DctEncodeFilter)->Unit(benchmark::kMillisecond);

void BM_DctEncodeLibjpeg(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(libjpeg_encode(photo()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(photo().size()));
}
BENCHMARK(BM_DctEncodeLibjpeg)->Unit(benchmark::kMillisecond);

void BM_DctDecodeFilter(benchmark::State& state) {
    // The filter is held to libjpeg's decoded bytes and not to photo(), because JPEG is lossy and
    // neither decoder gives the original samples back.
    const bytes reference = libjpeg_decode(jpeg_photo());
    for (auto _ : state) {
        stream_DCT_state* ss = dct_decoder();
        const bytes out = run(ss, jpeg_photo(), photo().size());
        if (out != reference) state.SkipWithError("filter output differs from libjpeg's");
        release(ss);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(photo().size()));
}
BENCHMARK(BM_DctDecodeFilter)->Unit(benchmark::kMillisecond);

void BM_DctDecodeLibjpeg(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(libjpeg_decode(jpeg_photo()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(photo().size()));
}
BENCHMARK(BM_DctDecodeLibjpeg)->Unit(benchmark::kMillisecond);

// The filter and libjpeg decoding the same file, side by side.
void BM_DctDecodeVsLibjpeg(benchmark::State& state) {
    bytes ours, theirs;
    for (auto _ : state) {
        // Both lambdas leave their last result in the outer vectors, so the outputs can be
        // compared after the timing without adding to it.
        state.counters["peer_over_ours"] = corvane::bench::side_by_side(
            "DCT decode 1024x1024 RGB vs libjpeg",
            [&] {
                stream_DCT_state* ss = dct_decoder();
                ours = run(ss, jpeg_photo(), photo().size());
                release(ss);
            },
            [&] { theirs = libjpeg_decode(jpeg_photo()); }, 9);
    }
    if (ours != theirs) state.SkipWithError("filter output differs from libjpeg's");
}
BENCHMARK(BM_DctDecodeVsLibjpeg)->Unit(benchmark::kMillisecond)->Iterations(1);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // This ratio has our filter first, so a value above 1 means the filter is slower, the reverse
    // of the peer_over_ours counters. The names must match the registered benchmarks exactly.
    reporter.print_ratio("DCT encode", "BM_DctEncodeFilter", "BM_DctEncodeLibjpeg", "filter / libjpeg direct");
    reporter.print_ratio("DCT decode", "BM_DctDecodeFilter", "BM_DctDecodeLibjpeg", "filter / libjpeg direct");
    benchmark::Shutdown();
    return 0;
}
