// Test helpers for the TrueType bridge: a Type 42 font over bytes in memory
// in a font directory, its glyph outlines through a pair of the character
// cache, and a page on which glyphs are shown through the character cache
// by a build procedure that appends the outline the way PDL glyph builders
// do (setcachedevice, kq_type42_append, fill).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/char_cache.h"
#include "base/font/font_test_support.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/paint_ops.h"
#include "base/testing/test_env.h"
#include "base/truetype/ttf_bridge.h"
#include "base/truetype/type42.h"

namespace corvane::bridge_testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline int t42_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char, kq_glyph glyph) {
    auto* f = static_cast<kq_font_type42*>(font);
    const std::uint32_t gi = static_cast<std::uint32_t>(glyph - kq_min_glyph_index);
    float sbw[8] = {};
    int code = kq_type42_get_metrics(f, gi, sbw);
    if (code < 0) return code;
    const kq_rect& b = f->FontBBox;
    const float w[6] = {sbw[2], 0, static_cast<float>(b.p.x), static_cast<float>(b.p.y), static_cast<float>(b.q.x),
                        static_cast<float>(b.q.y)};
    code = kq_setcachedevice_float(pte, pgs, w);
    if (code < 0) return code;
    code = kq_type42_append(gi, pgs, pgs->path, static_cast<kq_show_enum*>(pte), font, false);
    return code < 0 ? code : kq_fill(pgs);
}

// A Type 42 font over bytes in memory, in a directory of its own.
struct t42_font {
    tt_testing::bytes data;
    kq_font_dir* dir = nullptr;
    kq_font_type42* font = nullptr;
    kq_memory_t* mem = nullptr;

    int make(kq_memory_t* m, std::vector<std::uint8_t> bytes, const char* name = "TestFont") {
        mem = m;
        data = std::move(bytes);
        dir = kq_font_dir_alloc2(mem, mem);
        if (!dir) return -25;
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = t42_build_char;
        font = static_cast<kq_font_type42*>(
            static_cast<kq_font*>(kq_font_base_alloc(mem, &st_kq_font_type42, &procs, dir, "test font")));
        if (!font) return -25;
        font->FontType = ft_TrueType;
        font->FontMatrix = {1, 0, 0, 1, 0, 0};
        font->proc_data = &data;
        font->string_proc = tt_testing::bytes_string_proc;
        std::snprintf(reinterpret_cast<char*>(font->font_name.chars), sizeof font->font_name.chars, "%s", name);
        font->font_name.size = static_cast<std::uint32_t>(std::strlen(name));
        return kq_type42_font_init(font, 0);
    }
    void release() {
        if (font) {
            kq_purge_font_from_char_caches_completely(font);
            kq_free_object(mem, font, "test font");
        }
        if (dir) kq_font_dir_free(dir);
        font = nullptr;
        dir = nullptr;
    }

    // The glyph's outline through a pair of the directory (as the show
    // machinery gets it): 0 or an error; the path in device fixed.
    int outline(int gi, const kq_matrix& m, path* p, bool design_grid = false, kq_int_point log2 = {0, 0}) {
        cached_fm_pair* pair = nullptr;
        int code = kx_lookup_fm_pair(font, &m, &log2, design_grid ? 1 : 0, &pair);
        if (code < 0) return code;
        kx_ttfReader__set_font(pair->tt_reader, font);
        code = kx_ttf_outline(pair->tt_font, pair->tt_reader, font, gi, &m, &log2, p, design_grid);
        kx_ttfReader__set_font(pair->tt_reader, nullptr);
        return code;
    }
};

// Points of a path: (type, x, y) per segment, curves with their control points.
struct seg_rec {
    int type;
    fixed v[6];
    bool operator==(const seg_rec& o) const {
        return type == o.type && std::memcmp(v, o.v, sizeof v) == 0;
    }
};
inline std::vector<seg_rec> segments_of(const path* p) {
    std::vector<seg_rec> out;
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        seg_rec r{s->type, {s->point.x, s->point.y, 0, 0, 0, 0}};
        if (s->type == s_curve) {
            const auto* c = static_cast<const curve*>(s);
            r.v[2] = c->p1.x, r.v[3] = c->p1.y, r.v[4] = c->p2.x, r.v[5] = c->p2.y;
        }
        out.push_back(r);
    }
    return out;
}

// Shows single glyphs through the character cache on a 1-bit page (y down).
struct glyph_page {
    font_testing::mem_page page;
    void make(kq_memory_t* mem, int w, int h) {
        page.make(mem, w, h, 1);
        page.set_color(1);
    }
    void clear() { std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height); }
    // Glyph gi at (x, y) with the character matrix [s 0 0 -s] (upright on the page).
    int show(kq_font_type42* f, std::uint32_t gi, double x, double y, double s, kq_memory_t* mem) {
        f->FontMatrix = {static_cast<float>(s), 0, 0, static_cast<float>(-s), 0, 0};
        int code = kq_setfont(page.pgs, f);
        if (code < 0) return code;
        code = kq_moveto(page.pgs, x, y);
        if (code < 0) return code;
        kq_text_params_t t{};
        t.operation = TEXT_FROM_SINGLE_GLYPH | TEXT_DO_DRAW;
        t.data.d_glyph = kq_min_glyph_index + gi;
        t.size = 1;
        kq_text_enum_t* pte = nullptr;
        code = kq_text_begin(page.pgs, &t, mem, &pte);
        if (code < 0) return code;
        for (int guard = 0; guard < 10; ++guard) {
            code = kq_text_process(pte);
            if (code != 2) break;
        }
        kq_text_release(pte, "test");
        return code;
    }
    void release() { page.release(); }
};

}  // namespace corvane::bridge_testing
