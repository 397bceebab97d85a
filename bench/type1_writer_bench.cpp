// The Type 1 font writer and the Type 1 to Type 2 charstring conversion on
// a generated font of 400 glyphs (stems, lines, curves, subroutine calls,
// hint replacement, flex), beside FreeType loading the written program from
// memory and reading every glyph's unhinted outline, in one run.  Our side
// writes twice, measuring into a counting stream and then into a buffer, as
// its callers do; the conversion does the same for every glyph.  Prints each
// rate and FreeType's time over ours (above 1: ours is faster).
//
// Also a 300-glyph subset written as a compact (CFF) font with converted
// charstrings, as the PDF writer embeds it, beside the same subset written
// as a Type 1 font by our Type 1 writer: both ours (no peer here writes
// CFF); prints the CFF writer's fonts per second and the Type 1 writer's
// time over the CFF writer's.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/fontwrite/psf_cff.h"
#include "base/fontwrite/psf_t1_to_t2.h"
#include "base/fontwrite/psf_type1.h"
#include "base/memory/heap.h"
#include "base/stream/stream.h"
#include "base/type1/t1_interp.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

using namespace corvane;

namespace {

using bytes = std::vector<std::uint8_t>;

// Must stay above 300, because the subset benchmarks ask for glyphs 1 to 300.
constexpr int glyph_count = 400;

// `names` and `glyphs` are parallel, indexed by glyph number, and `subrs` by subroutine number.
// The font callbacks hand out pointers into these vectors, so they must not change once the font
// is in use.
struct bench_font_data {
    std::vector<std::string> names;
    std::vector<bytes> glyphs, subrs;
};
bench_font_data g_data;
kq_malloc_memory_t* g_heap = nullptr;

// Type 1 charstring assembly.
struct cs1 {
    bytes b;
    // Appends an integer in the shortest Type 1 form that holds it. Operands go before their
    // operator, so calls chain in charstring order.
    cs1& n(int v) {
        if (v >= -107 && v <= 107) {
            // One byte: -107 becomes 32, 0 becomes 139, 107 becomes 246.
            b.push_back(static_cast<std::uint8_t>(v + 139));
        } else if (v >= 108 && v <= 1131) {
            // Two bytes: for 500, 392 is left after taking off 108, giving 248, 136.
            b.push_back(static_cast<std::uint8_t>((v - 108) / 256 + 247));
            b.push_back(static_cast<std::uint8_t>((v - 108) % 256));
        } else if (v <= -108 && v >= -1131) {
            // The same for negatives, on the magnitude: -400 leaves 292, giving 252, 36.
            b.push_back(static_cast<std::uint8_t>((-v - 108) / 256 + 251));
            b.push_back(static_cast<std::uint8_t>((-v - 108) % 256));
        } else {
            // Larger magnitudes take the marker 255 and four bytes, high byte first. The unsigned
            // copy keeps the two's complement bits of a negative value for the shifts.
            const auto u = static_cast<std::uint32_t>(v);
            b.insert(b.end(), {255, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
        }
        return *this;
    }
    cs1& op(int o) {
        b.push_back(static_cast<std::uint8_t>(o));
        return *this;
    }
    // Two-byte operators: the escape byte 12, then the operator's own number.
    cs1& esc(int e) {
        b.push_back(12);
        b.push_back(static_cast<std::uint8_t>(e));
        return *this;
    }
};

// Puts four lead bytes before the charstring and encrypts the whole, so the result is four bytes
// longer than the input. The count must equal the font's lenIV, or readers would drop the wrong
// number of bytes.
bytes encrypt4(const bytes& plain) {
    bytes in(4, 0);
    in.insert(in.end(), plain.begin(), plain.end());
    bytes out(in.size());
    // A fresh copy for each string, since the cipher advances the key as it goes and every
    // charstring starts from the same seed.
    std::uint16_t key = crypt_charstring_seed;
    kq_type1_encrypt(out.data(), in.data(), static_cast<std::uint32_t>(in.size()), &key);
    return out;
}

// Fills g_data once. A subroutine's number is its position here, and the glyphs call them by
// number, so the order matters: 0 to 2 serve flex, 3 only returns, 4 declares replacement stems
// and 5 draws two lines.
void build_font_data() {
    // Flex and hint-replacement subroutines, then a few drawing ones.
    g_data.subrs.push_back(encrypt4(cs1().n(3).n(0).esc(16).esc(17).esc(17).esc(33).op(11).b));
    g_data.subrs.push_back(encrypt4(cs1().n(0).n(1).esc(16).op(11).b));
    g_data.subrs.push_back(encrypt4(cs1().n(0).n(2).esc(16).op(11).b));
    g_data.subrs.push_back(encrypt4(cs1().op(11).b));
    g_data.subrs.push_back(encrypt4(cs1().n(40).n(60).op(1).n(300).n(50).op(3).op(11).b));
    g_data.subrs.push_back(encrypt4(cs1().n(100).n(0).op(5).n(0).n(100).op(5).op(11).b));
    for (int g = 0; g < glyph_count; ++g) {
        cs1 c;
        const int w = 400 + g % 300;
        // Side bearing and width (hsbw) must open a Type 1 charstring. Both vary with g, so the
        // glyphs differ: g = 45 gives 25 and 445.
        c.n(20 + g % 40).n(w).op(13);
        c.n(0).n(50).op(1).n(650).n(40).op(1).n(30 + g % 20).n(80).op(3);
        c.n(0).n(0).op(21);
        // Each round draws a horizontal line, a vertical line, a curve and a slanted line, with
        // lengths that shift with k and g.
        for (int k = 0; k < 6; ++k) {
            c.n(100 + k).op(6).n(50 + g % 7).op(7);
            c.n(30).n(0).n(60).n(40 + k).n(0).n(70).op(8);
            c.n(20).n(10 + k).op(5);
        }
        // Hint replacement: subroutine number 4 is passed to OtherSubr 3, and the number popped
        // back is called. An interpreter that does not replace hints gives back 3 instead, the
        // subroutine that only returns.
        if (g % 3 == 0) c.n(4).n(1).n(3).esc(16).esc(17).op(10);
        c.n(5).op(10);
        if (g % 4 == 0) {
            // Flex: subroutine 1 starts it, then each of seven moves is followed by subroutine 2,
            // which records the point. The first point is the reference point and the other six
            // define two curves. Subroutine 0 ends it, with 50 as the flex height.
            c.n(0).n(1).op(10);
            const int pts[7][2] = {{200, 0}, {-150, 0}, {50, 20}, {100, 0}, {100, 0}, {50, -20}, {50, 0}};
            for (const auto& p : pts) c.n(p[0]).n(p[1]).op(21).n(2).op(10);
            c.n(50).n(500).n(100).n(0).op(10);
        }
        // One last line, then closepath and endchar.
        c.n(-300).n(-400).op(5).op(9).op(14);
        g_data.glyphs.push_back(encrypt4(c.b));
        g_data.names.push_back(g == 0 ? std::string(".notdef") : std::string("g").append(std::to_string(g)));
    }
}

// Serves glyph data straight from g_data, still encrypted. The font argument is ignored because
// there is only one font.
int bench_glyph_data(kq_font_type1*, kq_glyph glyph, kq_glyph_data_t* pgd) {
    if (glyph >= g_data.glyphs.size()) return kq_error_undefined;
    kq_glyph_data_from_string(pgd, g_data.glyphs[glyph].data(), static_cast<std::uint32_t>(g_data.glyphs[glyph].size()),
                              nullptr);
    return 0;
}
int bench_subr_data(kq_font_type1*, int index, bool, kq_glyph_data_t* pgd) {
    if (index < 0 || static_cast<std::size_t>(index) >= g_data.subrs.size()) return kq_error_rangecheck;
    kq_glyph_data_from_string(pgd, g_data.subrs[index].data(), static_cast<std::uint32_t>(g_data.subrs[index].size()),
                              nullptr);
    return 0;
}
// No generated glyph is an accented composite (seac), so there are no parts to look up.
int bench_seac_data(kq_font_type1*, int, kq_glyph*, kq_glyph_data_t*) { return kq_error_undefined; }
int bench_glyph_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    if (glyph >= g_data.names.size()) return kq_error_rangecheck;
    pstr->data = reinterpret_cast<const std::uint8_t*>(g_data.names[glyph].data());
    pstr->size = static_cast<std::uint32_t>(g_data.names[glyph].size());
    return 0;
}
// Steps through the glyphs with *pindex as the cursor, starting from 0. Both outcomes return 0, so
// the caller tells the end by *pindex being 0 again: at 399 it yields glyph 399 and leaves 400,
// and the next call resets it and leaves *pglyph alone.
int bench_enumerate(kq_font*, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    if (*pindex < 0 || *pindex >= glyph_count) {
        *pindex = 0;
        return 0;
    }
    *pglyph = static_cast<kq_glyph>(*pindex);
    ++*pindex;
    return 0;
}

// Builds a font whose glyphs, subroutines and names all come from the callbacks above. It belongs
// to no font directory, and main frees it before the heap.
kq_font_type1* make_font() {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_heap);
    auto* font = static_cast<kq_font_type1*>(static_cast<kq_font*>(
        kq_font_base_alloc(mem, &st_kq_font_type1, &kq_font_procs_default, nullptr, "bench font")));
    font->FontType = ft_encrypted;
    // 1000 character space units to the em, as is usual for Type 1.
    font->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
    // The copy takes the terminating zero too; the size below leaves it out.
    std::memcpy(font->font_name.chars, "BenchType1", 11);
    font->font_name.size = 10;
    font->encoding_index = 0;
    font->procs.glyph_name = bench_glyph_name;
    font->procs.enumerate_glyph = bench_enumerate;
    font->procs.glyph_info = kq_type1_glyph_info;
    // Must equal the number of lead bytes that encrypt4 adds.
    font->data.lenIV = 4;
    font->data.BlueScale = 0.039625f;
    font->data.BlueFuzz = 1;
    font->data.procs = {bench_glyph_data, bench_subr_data, bench_seac_data, nullptr, nullptr};
    font->data.interpret = kq_type1_interpret;
    return font;
}

// FNV-1a, to see that a change leaves the written bytes as they were.
std::uint64_t fnv1a(const bytes& b, std::uint64_t h = 0xcbf29ce484222325ull) {
    // Passing an earlier result as `h` continues the hash over several buffers. An empty buffer
    // leaves it as it was.
    for (std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Measured, then written into `out` (sized to the measure).
template <class Write>
int measure_and_write(bytes& out, Write w) {
    kq_memory_t* mem = reinterpret_cast<kq_memory_t*>(g_heap);
    stream count;
    s_init(&count, mem);
    // The first pass stores nothing and only advances the position, which then gives the size.
    swrite_position_only(&count);
    int code = w(&count);
    if (code < 0) return code;
    // The buffer fits the first pass exactly, so `w` must produce the same number of bytes both
    // times. Capacity is kept between calls, so a reused `out` seldom allocates.
    out.resize(static_cast<std::size_t>(stell(&count)));
    stream s;
    s_init(&s, mem);
    swrite_string(&s, out.data(), static_cast<std::uint32_t>(out.size()));
    return w(&s);
}

}  // namespace

// The heap and glyph data must exist before the font is used. Each output is then written once and
// hashed, so a failure ends the run before any timing. Registered benchmarks run only later, in
// RunSpecifiedBenchmarks, so the font, program, subset and FreeType library must live until then.
int main(int argc, char** argv) {
    g_heap = kq_malloc_init();
    build_font_data();
    kq_font_type1* font = make_font();
    // FreeType reads the font from this buffer without copying it, so it must stay unchanged while
    // a face is open.
    bytes program;
    int lengths[3];
    // The benchmark lambdas read this without capturing it, which works only while it is a const
    // integer with a constant initialiser.
    const int options = WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD;
    if (measure_and_write(program, [&](stream* s) {
            return psf_write_type1_font(s, font, options, nullptr, 0, nullptr, lengths);
        }) < 0) {
        std::printf("type1_writer_bench: the font was not written\n");
        return 1;
    }
    std::printf("Type 1 font: %zu bytes, hash %016llx\n", program.size(),
                static_cast<unsigned long long>(fnv1a(program)));
    {
        // Every glyph converted, each glyph's length and bytes in one hash.
        std::uint64_t h = 0xcbf29ce484222325ull;
        std::size_t total = 0;
        for (kq_glyph g = 0; g < glyph_count; ++g) {
            kq_glyph_data_t gd;
            // The result needs no check, as g stays below the number of glyphs generated.
            bench_glyph_data(font, g, &gd);
            bytes out;
            if (measure_and_write(out, [&](stream* s) { return psf_convert_type1_to_type2(s, &gd, font); }) < 0) {
                std::printf("type1_writer_bench: glyph %u was not converted\n", static_cast<unsigned>(g));
                return 1;
            }
            // The length goes in first, high byte then low (300 gives 1, 44), so that bytes moving
            // from one glyph to the next change the hash even if their sequence does not.
            h = fnv1a(bytes{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())}, h);
            h = fnv1a(out, h);
            total += out.size();
        }
        std::printf("Type 2 charstrings of %d glyphs: %zu bytes, hash %016llx\n", glyph_count, total,
                    static_cast<unsigned long long>(h));
    }

    benchmark::RegisterBenchmark("write_type1_font", [font](benchmark::State& st) {
        // Declared outside the timed loop, so later iterations reuse its memory.
        bytes out;
        int l[3];
        for (auto _ : st) {
            measure_and_write(out, [&](stream* s) { return psf_write_type1_font(s, font, options, nullptr, 0, nullptr, l); });
            benchmark::DoNotOptimize(out.data());
        }
        st.SetItemsProcessed(st.iterations() * glyph_count);
    });
    benchmark::RegisterBenchmark("convert_type1_to_type2", [font](benchmark::State& st) {
        bytes out;
        for (auto _ : st) {
            // One iteration converts the whole font, so its time can be set against FreeType
            // reading all the glyphs.
            for (kq_glyph g = 0; g < glyph_count; ++g) {
                kq_glyph_data_t gd;
                bench_glyph_data(font, g, &gd);
                measure_and_write(out, [&](stream* s) { return psf_convert_type1_to_type2(s, &gd, font); });
                benchmark::DoNotOptimize(out.data());
            }
        }
        st.SetItemsProcessed(st.iterations() * glyph_count);
    });
    // A 300-glyph subset as CFF (the PDF writer's options) and as Type 1.
    std::vector<kq_glyph> subset;
    // Starts at 1, leaving out .notdef, which is glyph 0.
    for (kq_glyph g = 1; g <= 300; ++g) subset.push_back(g);
    const int cff_options = WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS | WRITE_TYPE2_AR3;
    {
        // An untimed trial write that also shows the size and hash.
        bytes cff;
        if (measure_and_write(cff, [&](stream* s) {
                return psf_write_type2_font(s, font, cff_options, subset.data(), 300, nullptr, nullptr);
            }) < 0) {
            std::printf("type1_writer_bench: the CFF subset was not written\n");
            return 1;
        }
        std::printf("CFF subset of 300 glyphs: %zu bytes, hash %016llx\n", cff.size(),
                    static_cast<unsigned long long>(fnv1a(cff)));
    }
    // Each written once into a buffer large enough (the CFF writer lays the
    // font out itself; the Type 1 writer needs no measure either when its
    // caller's stream grows).
    benchmark::RegisterBenchmark("write_cff_subset_300", [font, &subset](benchmark::State& st) {
        // One MiB, allocated and zeroed once, outside the timing.
        bytes out(1u << 20);
        for (auto _ : st) {
            // A new stream each time, so every write starts again at the front of the buffer.
            stream s;
            s_init(&s, reinterpret_cast<kq_memory_t*>(g_heap));
            swrite_string(&s, out.data(), static_cast<std::uint32_t>(out.size()));
            if (psf_write_type2_font(&s, font, cff_options, subset.data(), 300, nullptr, nullptr) < 0) {
                // SkipWithError does not leave the loop by itself, so the break has to follow.
                st.SkipWithError("the CFF subset was not written");
                break;
            }
            benchmark::DoNotOptimize(out.data());
        }
        // kIsRate divides the count by the elapsed time, giving fonts per second.
        st.counters["fonts/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    });
    benchmark::RegisterBenchmark("write_type1_subset_300", [font, &subset](benchmark::State& st) {
        bytes out(1u << 20);
        int l[3];
        for (auto _ : st) {
            stream s;
            s_init(&s, reinterpret_cast<kq_memory_t*>(g_heap));
            swrite_string(&s, out.data(), static_cast<std::uint32_t>(out.size()));
            // The same 300 glyphs as the CFF benchmark, so the two times can be compared.
            if (psf_write_type1_font(&s, font, WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD | WRITE_TYPE1_WITH_LENIV,
                                     subset.data(), 300, nullptr, l) < 0) {
                st.SkipWithError("the Type 1 subset was not written");
                break;
            }
            benchmark::DoNotOptimize(out.data());
        }
        st.counters["fonts/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    });
#ifdef CORVANE_HAVE_FREETYPE
    FT_Library lib = nullptr;
    // Must come before the registration below, which copies the value of `lib`. Starting the
    // library is not timed.
    FT_Init_FreeType(&lib);
    benchmark::RegisterBenchmark("freetype_load_read_all", [&program, lib](benchmark::State& st) {
        for (auto _ : st) {
            // The face is opened and closed in every iteration, so parsing and decrypting the
            // program count towards FreeType's time.
            FT_Face face = nullptr;
            if (FT_New_Memory_Face(lib, program.data(), static_cast<FT_Long>(program.size()), 0, &face) != 0) {
                st.SkipWithError("FreeType did not load the font");
                break;
            }
            // NO_SCALE keeps outlines in font units, so no size has to be set first.
            for (FT_Long g = 0; g < face->num_glyphs; ++g)
                FT_Load_Glyph(face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
            FT_Done_Face(face);
        }
        st.SetItemsProcessed(st.iterations() * glyph_count);
    });
#endif
    // Takes the benchmark library's own flags out of argv and must come before the run.
    benchmark::Initialize(&argc, argv);
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered ones exactly. The ratio is the first one's time over the
    // second's: 3 ms against 1.5 ms gives 2.
    reporter.print_ratio("writing the font beside FreeType reading it", "freetype_load_read_all", "write_type1_font",
                         "peer / ours");
    reporter.print_ratio("converting every glyph beside FreeType reading them", "freetype_load_read_all",
                         "convert_type1_to_type2", "peer / ours");
    reporter.print_ratio("the 300-glyph subset as Type 1 beside it as CFF (both ours)", "write_type1_subset_300",
                         "write_cff_subset_300", "Type 1 / CFF");
#ifdef CORVANE_HAVE_FREETYPE
    // Only after the run, since the FreeType benchmark uses the library in every iteration.
    FT_Done_FreeType(lib);
#endif
    // The font goes back to the heap before the heap itself is released.
    kq_free_object(reinterpret_cast<kq_memory_t*>(g_heap), font, "bench font");
    kq_malloc_release(g_heap);
    return 0;
}
