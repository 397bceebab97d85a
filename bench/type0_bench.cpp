// Composite-font decoding: a 64 KiB string decoded character by character
// through kq_type0_next_char_glyph, as the show loop does, for three forms:
// 8/8 codes over four descendants, two-byte codes through an Identity-H
// CMap to a CID font, and an escape font over an 8/8 font with an escape
// every 16 bytes.  No peer decodes these strings; figures are bytes of
// string per second.
#include <cstdint>
#include <vector>

#include "bench/bench_support.h"

#include "base/font/cmap.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/font/type0.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

// Each generator appends whole codes until this size is reached. All three strings end at exactly
// 65536 bytes, so none stops in the middle of a code.
constexpr std::size_t string_size = 64 * 1024;

// Owns what one benchmark needs. The members initialise in declaration order: the directory needs
// the memory, and the memory needs the heap. Composite fonts keep raw pointers into the buffers of
// `encodings` and `fdeps`, so an inner vector must not change once its font is built.
struct t0_bench_fonts {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = heap;
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    std::vector<kq_font*> fonts;
    std::vector<std::vector<std::uint32_t>> encodings;
    std::vector<std::vector<kq_font*>> fdeps;
    kq_cmap_t* cmap = nullptr;

    t0_bench_fonts() {
        encodings.reserve(8);
        fdeps.reserve(8);
    }
    // The heap goes last because everything else was allocated from it. Fonts are freed before
    // their directory, while the arrays they point to still exist.
    ~t0_bench_fonts() {
        if (cmap) kq_cmap_free(cmap);
        for (kq_font* f : fonts) kq_free_object(mem, f, "bench font");
        kq_font_dir_free(dir);
        kq_malloc_release(heap);
    }
    kq_font* leaf(int font_type) {
        kq_font* f = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, dir, "bench font");
        f->FontType = font_type;
        fonts.push_back(f);
        return f;
    }
    // Encoding maps i to i, so a font number in the string selects the descendant at the same
    // place in `desc`.
    kq_font_type0* composite(int fmap_type, const std::vector<kq_font*>& desc) {
        kq_font_procs procs = kq_font_procs_default;
        procs.init_fstack = kq_type0_init_fstack;
        procs.next_char_glyph = kq_type0_next_char_glyph;
        auto* t0 = static_cast<kq_font_type0*>(kq_font_alloc(mem, &st_kq_font_type0, &procs, dir, "bench font"));
        fonts.push_back(t0);
        t0->FontType = ft_composite;
        t0->FMapType = fmap_type;
        // Must match the escape byte that the escape benchmark puts into its string.
        t0->EscChar = 0xff;
        encodings.emplace_back();
        for (std::uint32_t i = 0; i < desc.size(); ++i) encodings.back().push_back(i);
        // Copied because callers may pass a temporary list, while the font keeps a pointer to the
        // elements.
        fdeps.push_back(desc);
        // Taken only after the last push_back, which could have moved the buffer.
        t0->Encoding = encodings.back().data();
        t0->encoding_size = static_cast<std::uint32_t>(desc.size());
        t0->FDepVector = fdeps.back().data();
        t0->fdep_size = static_cast<std::uint32_t>(desc.size());
        return t0;
    }
};

// Decodes the whole string once; the characters are summed so that the
// work cannot be dropped.
std::uint64_t t0_bench_decode(kq_font* root, const std::vector<std::uint8_t>& s) {
    kq_text_enum_t te{};
    te.text.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
    te.text.data.bytes = s.data();
    te.text.size = static_cast<std::uint32_t>(s.size());
    if (kq_text_enum_init_dynamic(&te, root) < 0) std::abort();
    std::uint64_t sum = 0;
    for (;;) {
        kq_char chr = 0;
        kq_glyph glyph = kq_no_glyph;
        const int code = kq_type0_next_char_glyph(&te, &chr, &glyph);
        // Code 2 marks the end of the string. Other non-negative codes count as a decoded
        // character.
        if (code == 2) break;
        if (code < 0) std::abort();
        sum += chr + glyph;
    }
    return sum;
}

void t0_bench_run(benchmark::State& state, kq_font* root, const std::vector<std::uint8_t>& s) {
    // Each iteration sets up a new enumerator and decodes from the start. Fonts and string are
    // built beforehand and are not timed.
    for (auto _ : state) benchmark::DoNotOptimize(t0_bench_decode(root, s));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size()));
}

void BM_type0_8_8(benchmark::State& state) {
    t0_bench_fonts f;
    std::vector<kq_font*> leaves;
    for (int i = 0; i < 4; ++i) leaves.push_back(f.leaf(ft_user_defined));
    kq_font_type0* root = f.composite(fmap_8_8, leaves);
    std::vector<std::uint8_t> s;
    for (std::size_t i = 0; s.size() < string_size; ++i) {
        // The font byte changes every 8 characters: i = 7 gives 0, i = 8 gives 1, i = 32 gives 0
        // again.
        s.push_back(static_cast<std::uint8_t>((i / 8) % 4));
        s.push_back(static_cast<std::uint8_t>(0x20 + i % 90));
    }
    t0_bench_run(state, root, s);
}

void BM_type0_identity_cmap(benchmark::State& state) {
    t0_bench_fonts f;
    kq_font_type0* root = f.composite(fmap_CMap, {f.leaf(ft_CID_user_defined)});
    // Stored in the fixture so that its destructor frees the map.
    if (kq_cmap_create_identity(&f.cmap, 2, 0, f.mem) < 0) std::abort();
    root->CMap = f.cmap;
    std::vector<std::uint8_t> s;
    for (std::size_t i = 0; s.size() < string_size; ++i) {
        // High byte first: i = 0x1234 gives 0x12, 0x34. The string holds each code from 0 to
        // 0x7fff once.
        s.push_back(static_cast<std::uint8_t>(i >> 8));
        s.push_back(static_cast<std::uint8_t>(i));
    }
    t0_bench_run(state, root, s);
}

void BM_type0_escape_over_8_8(benchmark::State& state) {
    t0_bench_fonts f;
    std::vector<kq_font*> leaves;
    for (int i = 0; i < 4; ++i) leaves.push_back(f.leaf(ft_user_defined));
    kq_font_type0* inner0 = f.composite(fmap_8_8, leaves);
    // Both inner fonts share the same four leaves. Each leaf is registered once, so it is freed
    // once.
    kq_font_type0* inner1 = f.composite(fmap_8_8, leaves);
    kq_font_type0* root = f.composite(fmap_escape, {inner0, inner1});
    std::vector<std::uint8_t> s;
    for (std::size_t i = 0; s.size() < string_size; ++i) {
        // Here i counts characters, not bytes: eight two-byte characters follow each escape pair,
        // 18 bytes in all. At i = 8 the pair is 0xff, 1, which selects inner1.
        if (i % 8 == 0) {
            s.push_back(0xff);
            s.push_back(static_cast<std::uint8_t>((i / 8) % 2));
        }
        s.push_back(static_cast<std::uint8_t>(i % 4));
        s.push_back(static_cast<std::uint8_t>(0x20 + i % 90));
    }
    t0_bench_run(state, root, s);
}

}  // namespace

BENCHMARK(BM_type0_8_8);
BENCHMARK(BM_type0_identity_cmap);
BENCHMARK(BM_type0_escape_over_8_8);
BENCHMARK_MAIN();
