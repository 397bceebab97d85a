// A downloaded PDL font: its header's segments scanned with both error
// tables, then characters downloaded into a bitmap, Intellifont or TrueType
// font and asked for widths, metrics, encodings, names and decodings; every
// character is drawn on a small 1-bit page (upright, turned and emboldened;
// TrueType ones through the outline bridge at 40 pixels per em), TrueType
// outlines and metrics are read, the font is cloned and the copy draws them
// too, and after half the characters are removed the font draws again.  Every read must stay inside the stored bytes and nothing
// may loop or allocate without bound.
//
// Input: kind byte (0 bitmap, 1 Intellifont, 2 TrueType), flags byte (bit 0
// 4-byte segment sizes, bit 1 proportional, bits 2-3 orientation, bit 4
// emboldened, bit 5 PCL XL download: kind 1 is then bitmap), technology-byte
// offset, 2-byte header length and the header; then characters as 2-byte
// code, 2-byte length and the bytes.  A PCL XL download takes its header
// with the technology byte at 4, 4-byte segment sizes and the PCL XL table
// only, and its characters as 2-byte code, class byte, 2-byte length and the
// body, wrapped in the character header PCL XL downloads: a bitmap
// character (format 0, class 0) whose rows are made as many bytes as its
// width and height ask when that is a sane amount, or a TrueType character
// (format 1, class 0, 1 or 2) whose size field agrees with its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/font/font.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/truetype/type42.h"
#include "fuzz/fuzz_support.h"
#include "pl/pl_font.h"

using namespace corvane;

namespace {

// A 64 x 64 1-bit page with the font's characters drawn at its middle.
void draw_codes(kq_memory_t* mem, kq_font* pfont, const std::vector<std::uint8_t>& codes, float scale) {
    kx_device_memory* dev = nullptr;
    if (kq_make_mem_device_with_copydevice(&dev, &mem_mono_device, mem, 0, nullptr) < 0)
        return;
    dev->width = dev->height = 64;
    dev->bitmap_allocator = mem;
    if (kq_opendevice(dev) < 0) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    kq_state* pgs = kq_state_alloc(mem);
    if (pgs == nullptr) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    kq_setdevice_no_erase(pgs, dev);
    rc_decrement(dev, "fuzz page");
    const kq_matrix m{1, 0, 0, 1, 0, 0};
    kq_setmatrix(pgs, &m);
    kq_fixed_rect box{{0, 0}, {64 * 256, 64 * 256}};
    kx_clip_to_rectangle(pgs, &box);
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    kq_setfont(pgs, pfont);
    kq_moveto(pgs, 32, 32);
    if (scale != 1)
        kq_scale(pgs, scale, scale);
    kq_text_params_t t{};
    t.operation = 0x20401;
    t.data.bytes = codes.data();
    t.size = static_cast<std::uint32_t>(codes.size());
    kq_text_enum_t* pte = nullptr;
    if (!codes.empty() && kq_text_begin(pgs, &t, mem, &pte) >= 0) {
        for (int guard = 0; guard < 1000; ++guard)
            if (kq_text_process(pte) != 2)
                break;
        kq_text_release(pte, "fuzz");
    }
    kq_state_free_chain(pgs);
}

// The largest bitmap character the harness pads or cuts to its exact size.
constexpr std::uint64_t max_xl_bitmap_rows = 1u << 16;

// A character in the form PCL XL downloads it, around `body` (bitmap: left,
// top, width, height and rows; TrueType: class 1 left side bearing and
// advance, class 2 also top side bearing, then glyph index and glyph data).
std::vector<std::uint8_t> xl_char(int kind, int char_class, const fuzz::bytes& body) {
    std::vector<std::uint8_t> c;
    if (kind == 2) {
        const std::size_t size = std::min<std::size_t>(body.size() + 4, 0xFFFF);
        c = {1, static_cast<std::uint8_t>(char_class % 3), static_cast<std::uint8_t>((size - 2) >> 8),
             static_cast<std::uint8_t>((size - 2) & 0xFF)};
        c.insert(c.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size - 4));
        return c;
    }
    c = {0, 0};
    c.insert(c.end(), body.begin(), body.end());
    if (c.size() >= 10) {
        const std::uint64_t width = (std::uint32_t{c[6]} << 8) | c[7], height = (std::uint32_t{c[8]} << 8) | c[9];
        const std::uint64_t rows = (width + 7) / 8 * height;
        if (rows <= max_xl_bitmap_rows)
            c.resize(10 + rows, 0);
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5 || size > (std::size_t{1} << 20))
        return 0;
    fuzz::fuzz_env env;
    kq_memory_t* mem = env.mem();
    fuzz::input_reader in(data, size);
    int kind = in.byte() % 3;
    const std::uint8_t flags = in.byte();
    const bool xl = flags & 0x20;
    const int offset_byte = in.byte();
    const int technology_offset = xl ? 4 : offset_byte;
    if (xl && kind == 1)
        kind = 0;   // PCL XL downloads bitmap and TrueType fonts only
    const std::uint32_t header_length = in.u16();
    const fuzz::bytes header = in.take(header_length);
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    if (dir == nullptr)
        return 0;

    pl_font_t* plfont = pl_alloc_font(mem, "fuzz font");
    if (plfont == nullptr) {
        kq_font_dir_free(dir);
        return 0;
    }
    plfont->header_size = static_cast<std::uint32_t>(header.size());
    plfont->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, plfont->header_size + 1, "header"));
    if (!header.empty())
        std::memcpy(plfont->header, header.data(), header.size());
    const bool large = xl || (flags & 1);
    int scanned = -1;
    for (const pl_font_offset_errors_t* errors : {&pl_font_offset_errors_pcl, &pl_font_offset_errors_pxl}) {
        if (xl && errors == &pl_font_offset_errors_pcl)
            continue;
        scanned = pl_font_scan_segments(mem, plfont, technology_offset, 8, static_cast<std::int64_t>(header.size()),
                                        large, errors);
    }
    plfont->orientation = (flags >> 2) & 3;
    plfont->bold_fraction = (flags & 0x10) ? 0.1f : 0.0f;

    kq_font* pfont = nullptr;
    if (kind == 0 || kind == 1) {
        plfont->scaling_technology = kind == 0 ? plfst_bitmap : plfst_Intellifont;
        if (!xl && plfont->header_size > 13)
            plfont->header[13] = (flags & 2) ? 1 : 0;
        kq_font_base* b = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, dir, "fuzz font");
        if (b != nullptr) {
            pl_fill_in_font(b, plfont, dir, mem, "fuzz font");
            if (kind == 0)
                pl_fill_in_bitmap_font(b, 1);
            else
                pl_fill_in_intelli_font(b, 1);
            pfont = b;
        }
    } else if (scanned == 0 && plfont->scaling_technology == plfst_TrueType) {
        auto* t = static_cast<kq_font_type42*>(kq_font_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "fuzz font"));
        if (t != nullptr) {
            pl_fill_in_font(t, plfont, dir, mem, "fuzz font");
            // PCL XL marks the global data as TrueType version 1.0.
            if (xl && plfont->offsets.GT >= 0 &&
                static_cast<std::uint64_t>(plfont->offsets.GT) + 6 + 4 <= plfont->header_size) {
                std::uint8_t* v = plfont->header + plfont->offsets.GT + 6;
                v[0] = 0, v[1] = 1, v[2] = 0, v[3] = 0;
            }
            plfont->is_xl_format = xl;
            if (pl_fill_in_tt_font(t, nullptr, 1) >= 0)
                pfont = t;
            else
                plfont->pfont = t;   // freed with the font
        }
    }
    if (pfont != nullptr && pl_font_alloc_glyph_table(plfont, 4, mem, "glyphs") >= 0 &&
        (kind != 2 || pl_tt_alloc_char_glyphs(plfont, 4, mem, "char glyphs") >= 0)) {
        std::vector<std::uint8_t> codes;
        while (in.rest_size() >= 4 && codes.size() < 64) {
            const std::uint32_t code = in.u16();
            fuzz::bytes chr;
            if (xl) {
                const int char_class = in.byte();
                chr = xl_char(kind, char_class, in.take(in.u16()));
            } else {
                chr = in.take(in.u16());
            }
            auto* copy = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(chr.size()) + 1, "char"));
            if (copy == nullptr)
                break;
            if (!chr.empty())
                std::memcpy(copy, chr.data(), chr.size());
            pl_font_add_glyph(plfont, code, copy, static_cast<std::uint32_t>(chr.size()));
            codes.push_back(static_cast<std::uint8_t>(code));
        }
        for (std::uint8_t c : codes) {
            kq_point w;
            float m[4];
            pl_font_char_width(plfont, nullptr, c, &w);
            pl_font_char_metrics(plfont, nullptr, c, m);
            const kq_glyph g = pfont->procs.encode_char(pfont, c, GLYPH_SPACE_INDEX);
            pfont->procs.decode_glyph(pfont, g, -1);
            kq_const_string_name name;
            pl_glyph_name(pfont, g, &name);
            pl_font_vertical_glyph(g, plfont);
            if (kind == 2) {
                auto* t = static_cast<kq_font_type42*>(pfont);
                kq_glyph_data_t gd{};
                if (pl_tt_get_outline(t, static_cast<std::uint32_t>(g & 0xffff), &gd) >= 0)
                    kq_glyph_data_free(&gd, "fuzz");
                float sbw[8];
                pl_tt_get_metrics(t, static_cast<std::uint32_t>(g & 0xffff), 0, sbw);
                pl_tt_get_metrics(t, static_cast<std::uint32_t>(g & 0xffff), 1, sbw);
                pl_font_disable_composite_metrics(plfont, c);
            }
        }
        // TrueType characters at 40 pixels per em, through the outline
        // bridge (a broken glyph draws nothing and the text goes on).
        const float scale = kind == 2 ? 40.0f : 1.0f;
        draw_codes(mem, pfont, codes, scale);
        // The copy draws on its own bytes, and freeing it leaves nothing of
        // it in the character cache.
        if (pl_font_t* clone = pl_clone_font(plfont, mem, "fuzz clone")) {
            if (clone->pfont != nullptr)
                draw_codes(mem, clone->pfont, codes, scale);
            pl_free_font(mem, clone, "fuzz clone");
        }
        // Half the characters removed, the rest still draw.
        for (std::size_t i = 0; i < codes.size(); i += 2)
            pl_font_remove_glyph(plfont, codes[i]);
        draw_codes(mem, pfont, codes, scale);
    }
    pl_free_font(mem, plfont, "fuzz font");
    kq_font_dir_free(dir);
    env.finish("pl_font");
    return 0;
}
