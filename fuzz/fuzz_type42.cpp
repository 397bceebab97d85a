// A downloaded TrueType font initialised as a Type 42 font, then asked for
// every glyph's data, metrics (both writing modes and the box), information
// (widths, pieces), vertical substitution, enumeration and the font's names;
// then the first glyphs are outlined through the interpreter bridge in a font
// directory, in grid-fit modes 0 to 3 at a small size and unhinted at a large
// one (font programs, glyph programs, the spot analyzer and the hinter).
// Reads must stay inside the font's bytes and nothing may loop or allocate
// without bound.
//
// Input: one byte subfont index, then the font's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/core/errors.h"
#include "base/font/char_cache.h"
#include "base/path/path.h"
#include "base/truetype/ttf_bridge.h"
#include "base/truetype/type42.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

struct held {
    const std::uint8_t* data;
    std::size_t size;
};

int string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* h = static_cast<const held*>(f->proc_data);
    if (offset > h->size || length > h->size - offset) return kq_error_rangecheck;
    *pdata = h->data + offset;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 20)) return 0;
    fuzz::fuzz_env env;
    // The font's bytes in a buffer of their own size, so that a read past
    // the end is caught.
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    held h{bytes.data(), bytes.size()};
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "fuzz font")));
    if (!f) return 0;
    f->FontType = ft_TrueType;
    f->proc_data = &h;
    f->string_proc = string_proc;
    if (kq_type42_font_init(f, data[0]) >= 0) {
        const std::uint32_t n = f->numGlyphs < 4096 ? f->numGlyphs : 4096;
        kq_glyph pieces[64];
        for (std::uint32_t gi = 0; gi < n; ++gi) {
            float sbw[8];
            for (int mode : {0, 1, 2, 4, 5}) (void)f->get_metrics(f, gi, mode, sbw);
            kq_glyph_info_t info{};
            // Pieces only into a buffer large enough for the glyph's count.
            (void)kq_type42_glyph_info(f, kq_min_glyph_index + gi, nullptr,
                                       GLYPH_INFO_WIDTH0 | GLYPH_INFO_WIDTH1 | GLYPH_INFO_NUM_PIECES, &info);
            if (info.num_pieces <= 64) {
                info.pieces = pieces;
                (void)kq_type42_glyph_info(f, kq_min_glyph_index + gi, nullptr, GLYPH_INFO_PIECES, &info);
            }
            (void)kq_type42_substitute_glyph_index_vertical(f, gi, 1, kq_min_cid_glyph + gi);
        }
        int index = 0;
        kq_glyph g;
        for (int i = 0; i < 100000 && f->procs.enumerate_glyph(f, &index, GLYPH_SPACE_INDEX, &g) == 0 && index != 0; ++i) {
        }
        kq_font_info_t fi{};
        (void)kq_type42_font_info(f, nullptr,
                                  FONT_INFO_COPYRIGHT | FONT_INFO_FAMILY_NAME | FONT_INFO_FULL_NAME |
                                      FONT_INFO_EMBEDDING_RIGHTS,
                                  &fi);
    }
    kq_free_object(env.mem(), f, "fuzz font");

    // Outlines through a directory and the bridge.
    kq_font_dir* dir = kq_font_dir_alloc2(env.mem(), env.mem());
    if (dir) {
        f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, dir, "fuzz font")));
        if (f) {
            f->FontType = ft_TrueType;
            f->proc_data = &h;
            f->string_proc = string_proc;
            if (kq_type42_font_init(f, data[0]) >= 0) {
                const std::uint32_t n = f->numGlyphs < 64 ? f->numGlyphs : 64;
                for (int mode = 0; mode < 4; ++mode) {
                    kq_setgridfittt(dir, mode);
                    for (const float size : {13.3f, 300.0f}) {
                        const kq_matrix m{size, 0, 0, size, 0.25f, 0.5f};
                        const kq_int_point l0{0, 0};
                        cached_fm_pair* pair = nullptr;
                        if (kx_lookup_fm_pair(f, &m, &l0, 0, &pair) < 0 || !pair->tt_font) continue;
                        for (std::uint32_t gi = 0; gi < n; ++gi) {
                            path p;
                            kx_path_init_local(&p, env.mem());
                            kx_ttfReader__set_font(pair->tt_reader, f);
                            (void)kx_ttf_outline(pair->tt_font, pair->tt_reader, f, static_cast<int>(gi), &m, &l0,
                                                 &p, false);
                            kx_ttfReader__set_font(pair->tt_reader, nullptr);
                            kx_path_free(&p, "fuzz");
                        }
                    }
                    kq_purge_font_from_char_caches_completely(f);
                }
            }
            kq_purge_font_from_char_caches_completely(f);
            kq_free_object(env.mem(), f, "fuzz font");
        }
        kq_font_dir_free(dir);
    }
    env.finish("type42");
    return 0;
}
