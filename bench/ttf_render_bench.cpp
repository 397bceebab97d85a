// TrueType glyphs from outline to pixels, uncached: every glyph of
// Liberation Sans outlined through the Type 42 bridge (grid-fit mode 0, the
// mode the PCL interpreters use at 300 dpi and above) and filled as a
// character into a 1-bit memory device, against FreeType loading the
// unhinted glyph and rendering it in one bit, at 20 and 100 pixels per em,
// side by side in one run.  The font and its pair are opened before timing
// on both sides.  Before timing, the pixels set by both over all glyphs are
// counted and must agree within 15 % (the glyph fill's rule for horizontal
// edges between pixel rows sets more pixels than FreeType's).  A hash of
// our pixels over all glyphs is printed with the counts, so that a change
// to the fill that moves any pixel shows.  A size given on the command
// line runs that size only (for profiling one of them).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/bench_support.h"

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/font/char_cache.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/truetype/ttf_bridge.h"
#include "base/truetype/type42.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

using namespace corvane;

int main(int argc, char** argv) {
#ifndef CORVANE_HAVE_FREETYPE
    (void)argc;
    (void)argv;
    std::printf("ttf_render_bench: FreeType is not installed; nothing to compare with\n");
    return 0;
#else
    const char* file = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::printf("ttf_render_bench: %s is not installed (fonts-liberation2)\n", file);
        return 0;
    }
    tt_testing::bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kq_malloc_memory_t* mem = kq_malloc_init();
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    auto* f = static_cast<kq_font_type42*>(
        static_cast<kq_font*>(kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "bench font")));
    f->FontType = ft_TrueType;
    f->FontMatrix = {1, 0, 0, 1, 0, 0};
    f->proc_data = &data;
    f->string_proc = tt_testing::bytes_string_proc;
    if (!dir || kq_type42_font_init(f, 0) < 0) {
        std::printf("ttf_render_bench: the font could not be opened\n");
        return 1;
    }
    kq_setgridfittt(dir, 0);
    const int glyphs = static_cast<int>(f->numGlyphs);

    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) || FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face)) {
        std::printf("ttf_render_bench: FreeType could not open the font\n");
        return 1;
    }
    const FT_Int32 ft_flags = FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO | FT_LOAD_RENDER | FT_LOAD_MONOCHROME;

    // A size on the command line runs that size only; options meant for
    // the benchmark library (tools/run-bench.sh passes them to every
    // program) are not sizes.
    std::vector<int> sizes{20, 100};
    const char* size_arg = nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) != 0) size_arg = argv[i];
    if (size_arg) sizes = {std::atoi(size_arg)};
    for (const int ppem : sizes) {
        if (ppem < 1 || ppem > 1000) {
            std::printf("ttf_render_bench: %s is not a size in pixels per em\n", size_arg);
            return 1;
        }
        // A device big enough for any glyph at this size, origin inside it.
        const int side = 4 * ppem;
        const double ox = ppem, oy = ppem;
        kx_device_memory md{};
        kq_make_mem_mono_device(&md, mem, nullptr);
        md.width = side;
        md.height = side;
        md.bitmap_allocator = mem;
        if (md.procs.open_device(&md) < 0) return 1;
        kq_imager_state is{};
        is.memory = mem;
        is.log_op = kq_lop_default;
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, 1);
        kx_fill_params params{};
        params.rule = -1;
        params.adjust = {-1, -1};   // a glyph: not widened
        params.flatness = 0.2f;
        const kq_matrix m{static_cast<float>(ppem), 0, 0, static_cast<float>(ppem), static_cast<float>(ox),
                          static_cast<float>(oy)};
        const kq_int_point l0{0, 0};
        cached_fm_pair* pair = nullptr;
        if (kx_lookup_fm_pair(f, &m, &l0, 0, &pair) < 0) return 1;
        kx_ttfReader__set_font(pair->tt_reader, f);
        // The rows the last glyph's outline spans (one more on each side for
        // the fill's any-part-of-pixel rule): clearing them leaves the device
        // blank, as a fresh bitmap of the glyph's box is for the peer.
        int dirty_y0 = 0, dirty_y1 = side;
        auto clear = [&] {
            for (int y = dirty_y0; y < dirty_y1; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
            dirty_y0 = dirty_y1 = 0;
        };
        auto ours_glyph = [&](int g) {
            path p;
            kx_path_init_local(&p, mem);
            int code = kx_ttf_outline(pair->tt_font, pair->tt_reader, f, g, &m, &l0, &p, false);
            kq_fixed_rect box{};
            if (code >= 0 && kx_path_bbox(&p, &box) >= 0) {
                dirty_y0 = std::max(0, fixed2int_var(box.p.y) - 1);
                dirty_y1 = std::min(side, fixed2int_var_ceiling(box.q.y) + 1);
            } else {
                dirty_y0 = 0;
                dirty_y1 = side;
            }
            if (code >= 0) code = md.procs.fill_path(&md, &is, &p, &params, &dc, nullptr);
            kx_path_free(&p, "bench");
            return code;
        };
        FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(ppem), static_cast<FT_UInt>(ppem));

        // Agreement: pixels set over all glyphs.
        long ours_ink = 0, peer_ink = 0;
        std::uint64_t ours_hash = 14695981039346656037ull;   // FNV-1a over every glyph's rows
        for (int g = 0; g < glyphs; ++g) {
            clear();
            if (ours_glyph(g) < 0) {
                std::printf("ttf_render_bench: glyph %d failed\n", g);
                return 1;
            }
            for (int y = 0; y < side; ++y)
                for (std::uint32_t b = 0; b < md.raster; ++b) {
                    ours_ink += __builtin_popcount(md.line_ptrs[y][b]);
                    ours_hash = (ours_hash ^ md.line_ptrs[y][b]) * 1099511628211ull;
                }
            if (FT_Load_Glyph(face, static_cast<FT_UInt>(g), ft_flags)) return 1;
            const FT_Bitmap& bm = face->glyph->bitmap;
            for (unsigned r = 0; r < bm.rows; ++r)
                for (int b = 0; b < bm.pitch; ++b) peer_ink += __builtin_popcount(bm.buffer[r * bm.pitch + b]);
        }
        std::printf("Liberation Sans, %d glyphs at %d ppem: %ld pixels set by us (hash %016llx), %ld by FreeType\n",
                    glyphs, ppem, ours_ink, static_cast<unsigned long long>(ours_hash), peer_ink);
        if (std::fabs(static_cast<double>(ours_ink - peer_ink)) > 0.15 * static_cast<double>(peer_ink)) {
            std::printf("ttf_render_bench: the outputs disagree; not timing\n");
            return 1;
        }

        long sink = 0;
        char what[80];
        std::snprintf(what, sizeof what, "outline + 1-bit fill, every glyph, %d ppem", ppem);
        corvane::bench::side_by_side(
            what,
            [&] {
                for (int g = 0; g < glyphs; ++g) {
                    clear();   // FreeType renders into a fresh bitmap each time
                    sink += ours_glyph(g);
                }
            },
            [&] {
                for (int g = 0; g < glyphs; ++g) {
                    sink += FT_Load_Glyph(face, static_cast<FT_UInt>(g), ft_flags);
                    sink += face->glyph->bitmap.rows;
                }
            });
        std::printf("(checksum %ld)\n", sink);
        kx_ttfReader__set_font(pair->tt_reader, nullptr);
        md.procs.close_device(&md);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    kq_purge_font_from_char_caches_completely(f);
    kq_free_object(mem, f, "bench font");
    kq_font_dir_free(dir);
    kq_malloc_release(mem);
    return 0;
#endif
}
