// The TrueType font writer on the resident fonts: each font written
// complete (generated metrics and name) and as a subset of 100 glyphs,
// beside FreeType loading the same font from memory and reading the same
// 100 unhinted outlines, in one run.  --dump=DIR writes the forms into
// DIR instead (to compare builds).  Our side starts from an open Type 42
// font (as the PDF writer has one) and writes twice, measuring and then
// into a buffer, as its callers do.  Prints each rate and, per font,
// FreeType's time over ours for the subset (the bar: at least 1), then the
// same comparison side by side (batches of each timed in turn, minimum and
// median over the rounds).
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/freetype_peer.h"

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/memory/heap.h"
#include "base/stream/stream.h"
#include "base/truetype/type42.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

using namespace corvane;

namespace {

const char* const resident_files[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct bench_font {
    std::string name;
    tt_testing::bytes data;
    kq_font_type42* font = nullptr;
    std::vector<kq_glyph> subset;   // 100 glyph indices spread over the font
};

kq_malloc_memory_t* g_heap = nullptr;

bool open_font(bench_font& b) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_heap);
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, nullptr, "bench font")));
    if (!f) return false;
    f->FontType = ft_TrueType;
    f->proc_data = &b.data;
    f->string_proc = tt_testing::bytes_string_proc;
    if (kq_type42_font_init(f, 0) < 0) return false;
    b.font = f;
    const std::uint32_t n = f->numGlyphs;
    for (std::uint32_t i = 0; i < 100 && i < n; ++i) b.subset.push_back(kq_min_glyph_index + (i * (n - 1)) / 99);
    return true;
}

// Measures, then writes into a buffer; returns the length.
std::size_t write_twice(bench_font& b, bool subset, std::vector<std::uint8_t>& out) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_heap);
    const int options = subset ? WRITE_TRUETYPE_HVMTX : WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX;
    const kq_glyph* list = subset ? b.subset.data() : nullptr;
    const auto count = static_cast<std::uint32_t>(subset ? b.subset.size() : 0);
    stream s;
    s_init(&s, mem);
    swrite_position_only(&s);
    if (psf_write_truetype_font(&s, b.font, options, list, count, nullptr) < 0) std::abort();
    out.resize(static_cast<std::size_t>(stell(&s)));
    stream t;
    s_init(&t, mem);
    swrite_string(&t, out.data(), static_cast<std::uint32_t>(out.size()));
    if (psf_write_truetype_font(&t, b.font, options, list, count, nullptr) < 0) std::abort();
    return out.size();
}

#ifdef CORVANE_HAVE_FREETYPE
constexpr int side_batch = 100;

// FreeType opening the font from memory and loading the subset's outlines,
// unscaled and unhinted (as the registered peer does); the points loaded.
long freetype_load_read(FT_Library lib, const bench_font& b) {
    FT_Face face;
    if (FT_New_Memory_Face(lib, b.data.data(), static_cast<FT_Long>(b.data.size()), 0, &face)) std::abort();
    long points = 0;
    for (kq_glyph g : b.subset) {
        if (FT_Load_Glyph(face, static_cast<FT_UInt>(g - kq_min_glyph_index), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING))
            std::abort();
        points += face->glyph->outline.n_points;
    }
    FT_Done_Face(face);
    return points;
}
#endif

// With --dump=DIR: each font written in several forms into DIR (to compare
// the bytes of two builds), and no timing.
int dump_forms(std::vector<bench_font>& fonts, const std::string& dir) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_heap);
    for (bench_font& b : fonts) {
        std::vector<std::uint8_t> bits(8192, 0);
        for (kq_glyph g : b.subset) {
            const std::uint32_t gi = g - kq_min_glyph_index;
            if (gi / 8 < bits.size()) bits[gi / 8] |= static_cast<std::uint8_t>(0x80 >> (gi & 7));
        }
        const auto count = static_cast<std::uint32_t>(b.subset.size());
        struct form {
            const char* name;
            std::function<int(stream*)> write;
        };
        const form forms[] = {
            {"complete", [&](stream* s) { return psf_write_truetype_font(s, b.font, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, nullptr, 0, nullptr); }},
            {"subset", [&](stream* s) { return psf_write_truetype_font(s, b.font, WRITE_TRUETYPE_HVMTX, b.subset.data(), count, nullptr); }},
            {"subset-cmap-post", [&](stream* s) {
                 return psf_write_truetype_font(s, b.font, WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_POST | WRITE_TRUETYPE_NAME,
                                                b.subset.data(), count, nullptr);
             }},
            {"stripped", [&](stream* s) { return psf_write_truetype_stripped(s, b.font); }},
            {"cid", [&](stream* s) { return psf_write_cid2_font(s, b.font, WRITE_TRUETYPE_HVMTX, bits.data(), 8 * 8192, nullptr); }},
            {"cid-stripped", [&](stream* s) { return psf_write_cid2_stripped(s, b.font); }},
        };
        for (const form& f : forms) {
            stream s;
            s_init(&s, mem);
            swrite_position_only(&s);
            if (f.write(&s) < 0) return 1;
            std::vector<std::uint8_t> out(static_cast<std::size_t>(stell(&s)));
            stream t;
            s_init(&t, mem);
            swrite_string(&t, out.data(), static_cast<std::uint32_t>(out.size()));
            if (f.write(&t) < 0 || stell(&t) != static_cast<std::int64_t>(out.size())) return 1;
            std::ofstream o(dir + "/" + b.name + "." + f.name, std::ios::binary);
            o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
            if (!o) return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_heap = kq_malloc_init();
    std::vector<bench_font> fonts;
    for (const char* path : resident_files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        bench_font b;
        b.name = std::string(path).substr(std::string(path).rfind('/') + 1);
        b.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fonts.push_back(std::move(b));
    }
    if (fonts.empty()) {
        std::printf("font_writer_bench: no resident font file is installed\n");
        return 0;
    }
    for (bench_font& b : fonts)
        if (!open_font(b)) {
            std::printf("font_writer_bench: %s did not open\n", b.name.c_str());
            return 1;
        }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--dump=", 7) == 0) {
            const int code = dump_forms(fonts, argv[i] + 7);
            for (bench_font& b : fonts) kq_free_object(reinterpret_cast<kq_memory_t*>(g_heap), b.font, "bench font");
            kq_malloc_release(g_heap);
            return code;
        }
#ifdef CORVANE_HAVE_FREETYPE
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return 1;
#endif
    for (bench_font& b : fonts) {
        benchmark::RegisterBenchmark(("complete/" + b.name).c_str(), [&b](benchmark::State& st) {
            std::vector<std::uint8_t> out;
            std::size_t bytes = 0;
            for (auto _ : st) bytes += write_twice(b, false, out);
            st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
        });
        benchmark::RegisterBenchmark(("subset100/" + b.name).c_str(), [&b](benchmark::State& st) {
            std::vector<std::uint8_t> out;
            for (auto _ : st) benchmark::DoNotOptimize(write_twice(b, true, out));
            st.SetItemsProcessed(st.iterations() * 100);
        });
#ifdef CORVANE_HAVE_FREETYPE
        benchmark::RegisterBenchmark(("freetype_load_read100/" + b.name).c_str(), [&b, lib](benchmark::State& st) {
            bench::freetype_load_glyphs(st, lib, b.data, b.subset);
        });
#endif
    }
    benchmark::Initialize(&argc, argv);
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef CORVANE_HAVE_FREETYPE
    for (bench_font& b : fonts)
        reporter.print_ratio(("subset of 100 glyphs, " + b.name).c_str(), "freetype_load_read100/" + b.name,
                             "subset100/" + b.name, "FreeType time / our time (bar: >= 1)");
    // The same two jobs again, side by side: rounds that time a batch of
    // each in turn, so that a change of load on the machine falls on both.
    std::printf("\nside by side, %d writes of the 100-glyph subset against %d FreeType loads and reads:\n",
                side_batch, side_batch);
    for (bench_font& b : fonts) {
        std::vector<std::uint8_t> out;
        bench::side_by_side(
            ("subset of 100 glyphs, " + b.name).c_str(),
            [&] {
                for (int i = 0; i < side_batch; ++i) benchmark::DoNotOptimize(write_twice(b, true, out));
            },
            [&] {
                for (int i = 0; i < side_batch; ++i) benchmark::DoNotOptimize(freetype_load_read(lib, b));
            },
            15);
    }
    FT_Done_FreeType(lib);
#endif
    benchmark::Shutdown();
    for (bench_font& b : fonts) kq_free_object(reinterpret_cast<kq_memory_t*>(g_heap), b.font, "bench font");
    kq_malloc_release(g_heap);
    return 0;
}
