// The peer the font benchmarks time: FreeType opening a font held in memory
// and loading the same glyphs' outlines, unscaled and unhinted.
#pragma once

#ifdef CORVANE_HAVE_FREETYPE

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/truetype/type42.h"

namespace corvane::bench {

// One face opened and its glyphs' outlines loaded per iteration; the items
// counted are the glyphs loaded.
inline void freetype_load_glyphs(benchmark::State& st, FT_Library lib, const std::vector<std::uint8_t>& data,
                                 const std::vector<kq_glyph>& glyphs) {
    for (auto _ : st) {
        FT_Face face;
        if (FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face)) std::abort();
        long points = 0;
        for (kq_glyph g : glyphs) {
            if (FT_Load_Glyph(face, static_cast<FT_UInt>(g - kq_min_glyph_index), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING))
                std::abort();
            points += face->glyph->outline.n_points;
        }
        benchmark::DoNotOptimize(points);
        FT_Done_Face(face);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(glyphs.size()));
}

}  // namespace corvane::bench

#endif
