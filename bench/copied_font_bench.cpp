// Copied fonts on the resident TrueType fonts: an empty copy made from an
// open Type 42 font (its stripped file written and read back, its
// information record taken), and 100 glyphs spread over the font added to a
// fresh copy by glyph index with their pieces, as the PDF writer does for a
// page of text; beside FreeType loading the same font from memory and
// reading the same 100 unhinted outlines.  Prints each rate and, per font,
// FreeType's time over ours for the 100 glyphs.  --dump=DIR writes each
// copy (through the TrueType writer) into DIR instead.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/freetype_peer.h"

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/copied_font.h"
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

const char* const copied_bench_files[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct copied_bench_font {
    std::string name;
    tt_testing::bytes data;
    kq_font_type42* font = nullptr;
    std::vector<kq_glyph> glyphs;   // 100 glyph indices spread over the font
};

kq_malloc_memory_t* g_copied_heap = nullptr;

bool open_copied_bench_font(copied_bench_font& b) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_copied_heap);
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, nullptr, "bench font")));
    if (!f) return false;
    f->FontType = ft_TrueType;
    f->proc_data = &b.data;
    f->string_proc = tt_testing::bytes_string_proc;
    if (kq_type42_font_init(f, 0) < 0) return false;
    b.font = f;
    const std::uint32_t n = f->numGlyphs;
    for (std::uint32_t i = 0; i < 100 && i < n; ++i) b.glyphs.push_back(kq_min_glyph_index + (i * (n - 1)) / 99);
    return true;
}

// An empty copy of the font (its stripped file, information record and
// .notdef), or aborts.
kq_font* make_copy(copied_bench_font& b) {
    kq_font* copy = nullptr;
    if (kq_copy_font(b.font, &b.font->FontMatrix, reinterpret_cast<kq_memory_t*>(g_copied_heap), &copy, -1) < 0)
        std::abort();
    return copy;
}

// Adds the 100 glyphs; returns the glyphs the copy holds.
std::uint32_t add_hundred(copied_bench_font& b, kq_font* copy) {
    for (kq_glyph g : b.glyphs)
        if (kq_copy_glyph_options(b.font, g, copy, COPY_GLYPH_BY_INDEX) < 0) std::abort();
    return kq_copied_font_data(copy)->num_glyphs;
}

// With --dump=DIR: each font's copy of the 100 glyphs written by the
// TrueType writer into DIR (to compare the copies of two builds).
int dump_copies(std::vector<copied_bench_font>& fonts, const std::string& dir) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_copied_heap);
    for (copied_bench_font& b : fonts) {
        kq_font* copy = make_copy(b);
        add_hundred(b, copy);
        auto* t42 = static_cast<kq_font_type42*>(copy);
        const auto count = static_cast<std::uint32_t>(b.glyphs.size());
        stream s;
        s_init(&s, mem);
        swrite_position_only(&s);
        int code = psf_write_truetype_font(&s, t42, WRITE_TRUETYPE_HVMTX, b.glyphs.data(), count, nullptr);
        std::vector<std::uint8_t> out(code < 0 ? 0 : static_cast<std::size_t>(stell(&s)));
        if (code >= 0) {
            stream t;
            s_init(&t, mem);
            swrite_string(&t, out.data(), static_cast<std::uint32_t>(out.size()));
            code = psf_write_truetype_font(&t, t42, WRITE_TRUETYPE_HVMTX, b.glyphs.data(), count, nullptr);
        }
        kq_free_object(mem, copy, "bench copy");
        if (code < 0) return 1;
        std::ofstream o(dir + "/" + b.name + ".copy", std::ios::binary);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (!o) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_copied_heap = kq_malloc_init();
    std::vector<copied_bench_font> fonts;
    for (const char* path : copied_bench_files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        copied_bench_font b;
        b.name = std::string(path).substr(std::string(path).rfind('/') + 1);
        b.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fonts.push_back(std::move(b));
    }
    if (fonts.empty()) {
        std::printf("copied_font_bench: no resident font file is installed\n");
        return 0;
    }
    for (copied_bench_font& b : fonts)
        if (!open_copied_bench_font(b)) {
            std::printf("copied_font_bench: %s did not open\n", b.name.c_str());
            return 1;
        }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--dump=", 7) == 0) {
            const int code = dump_copies(fonts, argv[i] + 7);
            for (copied_bench_font& b : fonts)
                kq_free_object(reinterpret_cast<kq_memory_t*>(g_copied_heap), b.font, "bench font");
            kq_malloc_release(g_copied_heap);
            return code;
        }
#ifdef CORVANE_HAVE_FREETYPE
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return 1;
#endif
    for (copied_bench_font& b : fonts) {
        benchmark::RegisterBenchmark(("copy_font/" + b.name).c_str(), [&b](benchmark::State& st) {
            kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_copied_heap);
            for (auto _ : st) kq_free_object(mem, make_copy(b), "bench copy");
        });
        benchmark::RegisterBenchmark(("add100/" + b.name).c_str(), [&b](benchmark::State& st) {
            kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_copied_heap);
            for (auto _ : st) {
                st.PauseTiming();
                kq_font* copy = make_copy(b);
                st.ResumeTiming();
                benchmark::DoNotOptimize(add_hundred(b, copy));
                st.PauseTiming();
                kq_free_object(mem, copy, "bench copy");
                st.ResumeTiming();
            }
            st.SetItemsProcessed(st.iterations() * 100);
        });
#ifdef CORVANE_HAVE_FREETYPE
        benchmark::RegisterBenchmark(("freetype_load_read100/" + b.name).c_str(), [&b, lib](benchmark::State& st) {
            bench::freetype_load_glyphs(st, lib, b.data, b.glyphs);
        });
#endif
    }
    benchmark::Initialize(&argc, argv);
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef CORVANE_HAVE_FREETYPE
    for (copied_bench_font& b : fonts)
        reporter.print_ratio(("100 glyphs added to a copy, " + b.name).c_str(), "freetype_load_read100/" + b.name,
                             "add100/" + b.name, "FreeType time / our time");
    FT_Done_FreeType(lib);
#endif
    benchmark::Shutdown();
    for (copied_bench_font& b : fonts) kq_free_object(reinterpret_cast<kq_memory_t*>(g_copied_heap), b.font, "bench font");
    kq_malloc_release(g_copied_heap);
    return 0;
}
