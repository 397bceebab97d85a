// TrueType PDL fonts: resident fonts (the whole file after 6 reserved
// bytes, or the file in place in the read-only file system's image) and
// downloaded fonts (global tables in the "GT" segment, glyphs in
// the glyph table).  Character codes become glyph indices through the cmap
// (formats 0, 4, 6) or, for fonts without one, the table of downloaded
// codes; galley substitutes and vertical substitutes come from the font
// header's segments.  Outlines are drawn through the Type 42 machinery.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/font/cid_font.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/geom/matrix.h"
#include "base/image/image_types.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/line_params.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/truetype/type42.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

pl_font_t* tt_plfont(kq_font_type42* pfont) { return pl_font_of(pfont); }

// The bytes the string procedure may hand out: [base, limit) of header.
bool tt_data_range(const pl_font_t* plfont, std::uint64_t* pbase, std::uint64_t* plimit) {
    if (plfont != nullptr && plfont->header != nullptr && plfont->header_in_image) {
        // A file in the image: all of it, from its first byte.
        *pbase = 0;
        *plimit = plfont->header_size;
        return true;
    }
    if (plfont == nullptr || plfont->header == nullptr || plfont->offsets.GT < 0)
        return false;
    const std::uint64_t gt = static_cast<std::uint64_t>(plfont->offsets.GT);
    const std::uint64_t hdr = plfont->large_sizes ? 6 : 4;
    std::uint64_t limit = plfont->header_size;
    if (gt + hdr > limit)
        return false;
    const std::uint8_t* seg = plfont->header + gt;
    if (pl_get_uint16(seg) == 0x4754) {   // a "GT" segment bounds the data by its size
        const std::uint64_t size = plfont->large_sizes ? pl_get_uint32(seg + 2) : pl_get_uint16(seg + 2);
        if (gt + hdr + size < limit)
            limit = gt + hdr + size;
    }
    *pbase = gt + hdr;
    *plimit = limit;
    return true;
}

kq_glyph pl_tt_dynamic_encode_char(const pl_font_t* plfont, kq_char chr) {
    const pl_tt_char_glyph_t* cg = pl_tt_lookup_char(plfont, chr);
    if (cg == nullptr || cg->chr == ~kq_char{0})
        return kq_no_glyph;
    return cg->glyph;
}

// The cmap subtable to use: the first record of platform 3, else the first.
bool tt_cmap_subtable(kq_font_type42* pfont, std::uint64_t cmap, std::uint32_t cmap_length,
                      const std::uint8_t** psub, std::uint32_t* psub_length) {
    const std::uint8_t* t = nullptr;
    if (cmap_length < 4 || pfont->string_proc(pfont, cmap, cmap_length, &t) != 0)
        return false;
    const std::uint32_t count = pl_get_uint16(t + 2);
    if (4 + 8ULL * count > cmap_length || count == 0)
        return false;
    std::uint32_t chosen = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        if (pl_get_uint16(t + 4 + 8 * i) == 3) {
            chosen = i;
            break;
        }
    const std::uint32_t offset = pl_get_uint32(t + 4 + 8 * chosen + 4);
    if (offset >= cmap_length)
        return false;
    *psub = t + offset;
    *psub_length = cmap_length - offset;
    return true;
}

kq_glyph pl_tt_cmap_encode_char(kq_font_type42* pfont, std::uint64_t cmap, std::uint32_t cmap_length, kq_char code) {
    const std::uint8_t* sub;
    std::uint32_t length;
    if (code > 0xffffffffULL || !tt_cmap_subtable(pfont, cmap, cmap_length, &sub, &length))
        return kq_no_glyph;
    std::uint32_t glyph;
    if (pl_cmap_lookup(static_cast<std::uint32_t>(code), sub, length, &glyph) < 0)
        return kq_no_glyph;
    return glyph;
}

// Step 1 of encoding: cmap, or the downloaded codes.
kq_glyph tt_encode_plain(kq_font_type42* pfont, const pl_font_t* plfont, kq_char chr) {
    std::uint32_t cmap_length = 0;
    const std::uint64_t cmap = tt_find_table(pfont, "cmap", &cmap_length);
    if (cmap != 0)
        return pl_tt_cmap_encode_char(pfont, cmap, cmap_length, chr);
    return pl_tt_dynamic_encode_char(plfont, chr);
}

bool glyph_has_data(const pl_font_t* plfont, kq_glyph glyph) {
    const std::uint8_t* data;
    std::uint32_t size;
    return pl_font_glyph_bytes(plfont, glyph, &data, &size);
}

}  // namespace

std::uint64_t tt_find_table(kq_font_type42* pfont, const char* tag, std::uint32_t* plength) {
    *plength = 0;
    const std::uint8_t* p = nullptr;
    if (pfont->string_proc(pfont, 0, 12, &p) != 0)
        return 0;
    const std::uint32_t count = pl_get_uint16(p + 4);
    const std::uint8_t* dir = nullptr;
    if (count == 0 || pfont->string_proc(pfont, 12, 16 * count, &dir) != 0)
        return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = dir + 16 * i;
        if (std::memcmp(e, tag, 4) == 0) {
            *plength = pl_get_uint32(e + 12);
            return pl_get_uint32(e + 8);
        }
    }
    return 0;
}

int pl_tt_string_proc(kq_font_type42* pfont, std::uint64_t offset, std::uint32_t length,
                      const std::uint8_t** pdata) {
    const pl_font_t* plfont = tt_plfont(pfont);
    std::uint64_t base, limit;
    if (!tt_data_range(plfont, &base, &limit))
        return kq_error_invalidfont;
    if (offset > limit - base || (length > 0 && offset == limit - base))
        return kq_error_invalidfont;
    *pdata = plfont->header + base + offset;
    const std::uint64_t available = limit - base - offset;
    return available >= length ? 0 : static_cast<int>(available);
}

int pl_cmap_lookup(std::uint32_t code, const std::uint8_t* t, std::uint32_t length, std::uint32_t* pglyph) {
    if (length < 4)
        return kq_error_invalidfont;
    const std::uint32_t format = pl_get_uint16(t);
    switch (format) {
    case 0:
        if (code > 255)
            return kq_error_undefined;
        if (6 + code >= length)
            return kq_error_invalidfont;
        *pglyph = t[6 + code];
        return 0;
    case 4: {
        if (length < 14)
            return kq_error_invalidfont;
        const std::uint32_t seg_x2 = pl_get_uint16(t + 6);
        const std::uint32_t seg_count = seg_x2 / 2;
        const std::uint64_t ends = 14, starts = 16 + seg_x2, deltas = starts + seg_x2, ranges = deltas + seg_x2;
        if (ranges + seg_x2 > length)
            return kq_error_invalidfont;
        for (std::uint32_t i = 0; i + 1 < seg_count; ++i) {
            const std::uint32_t end = pl_get_uint16(t + ends + 2 * i);
            if (end < code)
                continue;
            const std::uint32_t start = pl_get_uint16(t + starts + 2 * i);
            if (start > code)
                return kq_error_undefined;
            const std::uint32_t delta = pl_get_uint16(t + deltas + 2 * i);
            const std::uint32_t range = pl_get_uint16(t + ranges + 2 * i);
            if (range == 0) {
                *pglyph = (code + delta) & 0xffff;
                return 0;
            }
            const std::uint64_t at = ranges + 2ULL * i + range + 2ULL * (code - start);
            if (at + 2 > length)
                return kq_error_invalidfont;
            const std::uint32_t value = pl_get_uint16(t + at);
            *pglyph = value == 0 ? 0 : (value + delta) & 0xffff;
            return 0;
        }
        return kq_error_undefined;
    }
    case 6: {
        if (length < 10)
            return kq_error_invalidfont;
        const std::uint32_t first = pl_get_uint16(t + 6);
        const std::uint32_t count = pl_get_uint16(t + 8);
        if (code < first || code - first >= count)
            return kq_error_undefined;
        const std::uint64_t at = 10 + 2ULL * (code - first);
        if (at + 2 > length)
            return kq_error_invalidfont;
        *pglyph = pl_get_uint16(t + at);
        return 0;
    }
    default:
        return kq_error_invalidfont;
    }
}

kq_glyph pl_tt_encode_char(kq_font* font, kq_char chr, kq_glyph_space_t) {
    auto* pfont = static_cast<kq_font_type42*>(font);
    const pl_font_t* plfont = pl_font_of(font);
    kq_glyph glyph = tt_encode_plain(pfont, plfont, chr);
    // Galley substitution for characters the font does not hold.
    if (plfont->offsets.GC >= 0 && plfont->header != nullptr && !glyph_has_data(plfont, glyph)) {
        const std::uint64_t gc = static_cast<std::uint64_t>(plfont->offsets.GC);
        const std::uint64_t hdr = plfont->large_sizes ? 6 : 4;
        if (gc + hdr + 6 <= plfont->header_size) {
            const std::uint8_t* seg = plfont->header + gc;
            const std::uint64_t size = plfont->large_sizes ? pl_get_uint32(seg + 2) : pl_get_uint16(seg + 2);
            const std::uint8_t* d = seg + hdr;
            const std::uint32_t count = pl_get_uint16(d + 4);
            if (size == 6 + 6ULL * count && gc + hdr + size <= plfont->header_size) {
                const std::uint32_t hi = static_cast<std::uint32_t>((chr >> 8) & 0xff);
                const std::uint32_t lo = static_cast<std::uint32_t>(chr & 0xff);
                std::uint32_t substitute = pl_get_uint16(d + 2);   // the default character
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint8_t* r = d + 6 + 6 * i;
                    if (hi >= r[0] && hi <= r[1] && lo >= r[2] && lo <= r[3]) {
                        substitute = pl_get_uint16(r + 4);
                        break;
                    }
                }
                glyph = substitute == 0xffff ? 0 : tt_encode_plain(pfont, plfont, substitute);
            }
        }
    }
    return glyph;
}

kq_char pl_decode_glyph(kq_font* font, kq_glyph glyph, int) {
    if (font->FontType != ft_TrueType)
        return glyph == kq_no_glyph ? kq_no_char : glyph;
    if (glyph >= kq_min_glyph_index)
        glyph -= kq_min_glyph_index;
    const pl_font_t* plfont = pl_font_of(font);
    auto* pfont = static_cast<kq_font_type42*>(font);
    // The same road as encoding: the cmap when the font has one, else the
    // downloaded codes.
    std::uint32_t cmap_length = 0;
    const std::uint64_t cmap = tt_find_table(pfont, "cmap", &cmap_length);
    if (cmap == 0) {
        if (plfont->char_glyphs.table == nullptr)
            return kq_no_char;
        for (std::uint32_t i = 0; i < plfont->char_glyphs.size; ++i) {
            const pl_tt_char_glyph_t& e = plfont->char_glyphs.table[i];
            if (e.chr != ~kq_char{0} && e.glyph == glyph)
                return e.chr;
        }
        return kq_no_char;
    }
    const std::uint8_t* sub;
    std::uint32_t length;
    if (!tt_cmap_subtable(pfont, cmap, cmap_length, &sub, &length))
        return kq_no_char;
    for (std::uint32_t code = 0; code <= 0xffff; ++code) {
        std::uint32_t g;
        if (pl_cmap_lookup(code, sub, length, &g) == 0 && g == glyph)
            return code;
    }
    return kq_no_char;
}

kq_glyph pl_font_vertical_glyph(kq_glyph glyph, const pl_font_t* plfont) {
    if (plfont->offsets.VT < 0 || plfont->header == nullptr)
        return kq_no_glyph;
    const std::uint64_t vt = static_cast<std::uint64_t>(plfont->offsets.VT);
    const std::uint64_t hdr = plfont->large_sizes ? 6 : 4;
    if (vt + hdr > plfont->header_size)
        return kq_no_glyph;
    const std::uint8_t* seg = plfont->header + vt;
    std::uint64_t size = plfont->large_sizes ? pl_get_uint32(seg + 2) : pl_get_uint16(seg + 2);
    if (vt + hdr + size > plfont->header_size)
        size = plfont->header_size - vt - hdr;
    for (std::uint64_t i = 0; i + 4 <= size; i += 4) {
        const std::uint8_t* pair = seg + hdr + i;
        if (pl_get_uint16(pair) == glyph)
            return pl_get_uint16(pair + 2);
    }
    return kq_no_glyph;
}

std::uint32_t pl_tt_get_glyph_index(kq_font_type42* pfont, kq_glyph glyph) {
    if (pfont != nullptr && pfont->FontType == ft_CID_TrueType && glyph >= kq_min_cid_glyph &&
        glyph < kq_min_glyph_index) {
        // A CID of a CIDFontType 2 font made from this font: its CID map
        // gives the glyph index.  An unmapped CID has no glyph.
        auto* cid = static_cast<kq_font_cid2*>(pfont);
        const int mapped = cid->cidata.CIDMap_proc != nullptr ? cid->cidata.CIDMap_proc(cid, glyph) : -1;
        return mapped < 0 ? static_cast<std::uint32_t>(kq_no_glyph) : static_cast<std::uint32_t>(mapped);
    }
    return static_cast<std::uint32_t>(glyph);
}

int pl_tt_get_outline(kq_font_type42* pfont, std::uint32_t glyph_index, kq_glyph_data_t* pgd) {
    const pl_font_t* plfont = tt_plfont(pfont);
    const std::uint8_t* data;
    std::uint32_t size, off, len;
    if (plfont == nullptr || !pl_font_glyph_bytes(plfont, glyph_index, &data, &size) ||
        !pl_tt_char_data_outline(data, size, &off, &len)) {
        kq_glyph_data_from_null(pgd);
        return 0;
    }
    // The data stay the font's: no owner is named, so freeing the glyph data
    // leaves them alone.
    kq_glyph_data_from_bytes(pgd, data, off, len, nullptr);
    return 0;
}

int pl_tt_get_metrics(kq_font_type42* pfont, std::uint32_t glyph_index, int wmode, float sbw[8]) {
    const pl_font_t* plfont = tt_plfont(pfont);
    const std::uint8_t* data;
    std::uint32_t size;
    if (plfont != nullptr && pl_font_glyph_bytes(plfont, glyph_index, &data, &size) && size >= 8 &&
        data[0] == 1 && (data[1] == 1 || data[1] == 2)) {
        const double upem = pfont->unitsPerEm ? pfont->unitsPerEm : 1024;
        const float lsb = static_cast<float>(pl_get_int16(data + 4) / upem);
        const float width = static_cast<float>(pl_get_uint16(data + 6) / upem);
        if (wmode) {
            sbw[0] = 0;
            sbw[1] = -lsb;
            sbw[2] = 0;
            sbw[3] = -width;
        } else {
            sbw[0] = lsb;
            sbw[1] = 0;
            sbw[2] = width;
            sbw[3] = 0;
        }
        return 0;
    }
    if (plfont != nullptr && plfont->allow_vertical_substitutes) {
        const kq_glyph vertical = pl_font_vertical_glyph(glyph_index, plfont);
        if (vertical != kq_no_glyph)
            glyph_index = static_cast<std::uint32_t>(vertical);
    }
    int mode = 0;
    if (wmode && pfont->metrics[1].length != 0) {
        if (kq_debug_c('='))
            errprintf(pfont->memory, "Found vertical metrics\n");
        mode = 1;
    }
    return kq_type42_default_get_metrics(pfont, glyph_index, mode, sbw);
}

void pl_tt_finish_init(kq_font_type42* pfont, bool downloaded) {
    pfont->get_glyph_index = pl_tt_get_glyph_index;
    pfont->get_metrics = pl_tt_get_metrics;
    if (downloaded)
        pfont->get_outline = pl_tt_get_outline;
    std::uint32_t length = 0;
    const std::uint64_t head = tt_find_table(pfont, "head", &length);
    const std::uint8_t* h = nullptr;
    if (head != 0 && length >= 44 && pfont->string_proc(pfont, head, 44, &h) == 0) {
        const double upem = pfont->unitsPerEm ? pfont->unitsPerEm : 1024;
        pfont->FontBBox.p.x = static_cast<float>(pl_get_int16(h + 36) / upem);
        pfont->FontBBox.p.y = static_cast<float>(pl_get_int16(h + 38) / upem);
        pfont->FontBBox.q.x = static_cast<float>(pl_get_int16(h + 40) / upem);
        pfont->FontBBox.q.y = static_cast<float>(pl_get_int16(h + 42) / upem);
    }
}

// ---- Widths and metrics ----------------------------------------------------------------------

namespace {

// The glyph a character shows, with the vertical substitute in WMode 1.
kq_glyph tt_char_glyph(const pl_font_t* plfont, kq_char char_code) {
    kq_font* font = plfont->pfont;
    kq_glyph glyph = font->procs.encode_char(font, char_code, GLYPH_SPACE_INDEX);
    if (font->WMode == 1 && glyph != kq_no_glyph) {
        const kq_glyph vertical = pl_font_vertical_glyph(glyph, plfont);
        if (vertical != kq_no_glyph)
            glyph = vertical;
    }
    return glyph;
}

}  // namespace

int pl_tt_char_width(const pl_font_t* plfont, kq_state*, kq_char char_code, kq_point* pwidth) {
    pwidth->x = pwidth->y = 0;
    if (plfont->pfont == nullptr)
        return 1;
    const kq_glyph glyph = tt_char_glyph(plfont, char_code);
    if (glyph == 0xffff || glyph == kq_no_glyph)
        return 1;
    float sbw[8] = {};
    const int code = kq_type42_get_metrics(static_cast<kq_font_type42*>(plfont->pfont),
                                           static_cast<std::uint32_t>(glyph), sbw);
    if (code < 0)
        return code;
    pwidth->x = sbw[2];
    return 0;
}

int pl_tt_char_metrics(const pl_font_t* plfont, kq_state*, kq_char char_code, float metrics[4]) {
    metrics[0] = metrics[1] = metrics[2] = metrics[3] = 0;
    if (plfont->pfont == nullptr)
        return 1;
    const kq_glyph glyph = tt_char_glyph(plfont, char_code);
    if (glyph == 0xffff || glyph == kq_no_glyph)
        return 1;
    float sbw[8] = {};
    const int code = kq_type42_get_metrics(static_cast<kq_font_type42*>(plfont->pfont),
                                           static_cast<std::uint32_t>(glyph), sbw);
    if (code < 0)
        return code;
    for (int i = 0; i < 4; ++i)
        metrics[i] = sbw[i];
    return 0;
}

// ---- Building a character --------------------------------------------------------------------

namespace {

// Appends the outline and fills (or strokes) it without fill adjustment.
// A glyph whose data is broken (a component cycle, too many components, a
// failed program) is skipped with one warning per font: it draws nothing,
// keeps the width already declared, and the text goes on.  Its slot in the
// character cache stays, so that the glyph is cached as empty and not
// outlined again.
int tt_draw_outline(kq_state* pgs, kq_font_type42* pfont, std::uint32_t glyph_index, kq_show_enum* penum,
                    bool charpath) {
    int code = kq_type42_append_outline(glyph_index, pgs, pgs->path, penum, pfont, charpath);
    if (kq_type42_glyph_is_broken(code)) {
        kq_type42_warn_broken_glyph(pfont, glyph_index);
        return 0;
    }
    if (code < 0)
        return code;
    const kq_fixed_point saved = pgs->fill_adjust;
    kq_setfilladjust(pgs, -1, -1);
    code = pfont->PaintType ? kq_stroke(pgs) : kq_fill(pgs);
    pgs->fill_adjust = saved;
    return code;
}

// The part of an emboldened glyph's box (bw x bh pixels of the bitmap whose
// origin is the pixel (x0, y0) of the glyph scaled by `scale`) that must be
// drawn for what lands inside the clip's outer box: the bitmap pixels the
// box's corners map to, two pixels wider on each side for rounding, and
// `bold` more on the low sides, whose ink the dilation carries towards the
// high ones.  Never empty (at least one pixel, so that the outline is still
// read and drawn, with any error it gives); the whole box when the matrix
// cannot be inverted or the corners land beyond the integers.
kq_int_rect tt_bold_visible_part(const kq_state* pgs, double scale, int x0, int y0, int bw, int bh, int bold) {
    const kq_int_rect whole{{0, 0}, {bw, bh}};
    kq_fixed_rect clip;
    kq_matrix inverse;
    if (pgs->clip_path == nullptr || kx_cpath_outer_box(pgs->clip_path, &clip) < 0 ||
        kq_matrix_invert(&pgs->ctm, &inverse) < 0)
        return whole;
    double umin = HUGE_VAL, vmin = HUGE_VAL, umax = -HUGE_VAL, vmax = -HUGE_VAL;
    for (const fixed x : {clip.p.x, clip.q.x})
        for (const fixed y : {clip.p.y, clip.q.y}) {
            kq_point c;
            if (kq_point_transform(fixed2float(x), fixed2float(y), &inverse, &c) < 0)
                return whole;
            const double u = c.x * scale - x0, v = c.y * scale - y0;
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
    for (double d : {umin, umax, vmin, vmax})
        if (!(std::fabs(d) < 1e9))
            return whole;
    auto clamp_to = [](double d, int hi) { return static_cast<int>(std::clamp(d, 0.0, static_cast<double>(hi))); };
    kq_int_rect part{{clamp_to(std::floor(umin) - 2 - bold, bw), clamp_to(std::floor(vmin) - 2 - bold, bh)},
                     {clamp_to(std::ceil(umax) + 2, bw), clamp_to(std::ceil(vmax) + 2, bh)}};
    if (part.q.x <= part.p.x) {
        part.p.x = std::min(part.p.x, bw - 1);
        part.q.x = part.p.x + 1;
    }
    if (part.q.y <= part.p.y) {
        part.p.y = std::min(part.p.y, bh - 1);
        part.q.y = part.p.y + 1;
    }
    return part;
}

// Draws an emboldened glyph: the outline is drawn into a 1-bit memory
// device of the glyph's box, whose bits are then painted as a dilated mask.
int tt_build_bold(kq_text_enum_t* penum, kq_state* pgs, kq_font_type42* pfont, std::uint32_t glyph_index,
                  const float wbox[6], double emboldening) {
    // The outline comes through the show's font/matrix pair, as unemboldened.
    auto* show = static_cast<kq_show_enum*>(penum);
    kq_memory_t* mem = pgs->memory;
    const kq_matrix& ctm = pgs->ctm;
    const double scale = std::max(std::fabs(ctm.xx) + std::fabs(ctm.yx), std::fabs(ctm.xy) + std::fabs(ctm.yy));
    const double dx0 = std::floor(wbox[2] * scale), dy0 = std::floor(wbox[3] * scale);
    const double dx1 = std::ceil(wbox[4] * scale), dy1 = std::ceil(wbox[5] * scale);
    const double dbold = emboldening * scale * 2 + 0.5;
    for (double v : {dx0, dy0, dx1, dy1, dbold})
        if (!(std::fabs(v) < 1e6))
            return kq_error_limitcheck;
    const int x0 = static_cast<int>(dx0), y0 = static_cast<int>(dy0);
    const int x1 = static_cast<int>(dx1), y1 = static_cast<int>(dy1);
    int bold = static_cast<int>(dbold);
    if (bold < 1)
        bold = 1;
    const int bw = x1 - x0, bh = y1 - y0;
    if (bw <= 0 || bh <= 0)
        return kq_setcharwidth(penum, pgs, wbox[0], wbox[1]);
    // The device and the bold rows are sized by the box: a box too large
    // for them is an error, not an unbounded allocation.
    if (static_cast<std::uint64_t>(bw + bold) * static_cast<std::uint64_t>(bh) / 8 > max_bold_bytes ||
        static_cast<std::uint64_t>(bold_line_raster(bw, bold)) * (bold + 2) > max_bold_bytes ||
        bold_work_too_large(bw, bh, bold))
        return kq_error_limitcheck;
    // Only the columns and rows of the box whose ink can reach the clip are
    // drawn: a font box many times the page would otherwise be cleared,
    // filled and painted whole for every character.
    const kq_int_rect part = tt_bold_visible_part(pgs, scale, x0, y0, bw, bh, bold);
    kx_device_memory* dev = nullptr;
    int code = kq_make_mem_mono_device_with_copydevice(&dev, mem, pgs->device);
    if (code < 0)
        return code;
    dev->width = part.q.x - part.p.x + bold;
    dev->height = part.q.y - part.p.y;
    dev->bitmap_allocator = mem;
    code = kq_opendevice(dev);
    kq_matrix char_matrix;
    kq_make_scaling(scale, scale, &char_matrix);
    char_matrix.tx = static_cast<float>(-(x0 + part.p.x));
    char_matrix.ty = static_cast<float>(-(y0 + part.p.y));
    if (code >= 0) {
        code = kq_gsave(pgs);
        if (code >= 0) {
            code = kq_setdevice_no_erase(pgs, dev);
            kq_fixed_rect clip{{0, 0}, {dev->width * 256, dev->height * 256}};
            if (code >= 0)
                code = kx_clip_to_rectangle(pgs, &clip);
            if (code >= 0) {
                std::memset(dev->bitmap, 0, static_cast<std::size_t>(dev->raster) * dev->height);
                code = kq_setgray(pgs, 0);
            }
            if (code >= 0)
                code = kq_setmatrix(pgs, &char_matrix);
            if (code >= 0)
                code = kq_newpath(pgs);
            if (code >= 0)
                code = kq_moveto(pgs, 0, 0);
            if (code >= 0)
                code = tt_draw_outline(pgs, pfont, glyph_index, show, false);
            kq_grestore_only(pgs);
        }
    }
    if (code >= 0)
        code = kq_setcharwidth(penum, pgs, wbox[0], wbox[1]);
    std::uint8_t* bold_lines = nullptr;
    if (code >= 0) {
        bold_lines = alloc_bold_lines(mem, part.q.x - part.p.x, bold, "pl_tt_build_char(bold_lines)");
        if (bold_lines == nullptr)
            code = kq_error_vmerror;
    }
    if (code >= 0) {
        kq_image1_t image;
        kq_image_t_init_mask_adjust(&image, true, false);
        image.Width = dev->width;
        image.Height = dev->height + bold;
        image.ImageMatrix = char_matrix;
        code = image_bitmap_char(&image, dev->bitmap, dev->raster, bold, bold_lines, pgs);
    }
    if (bold_lines != nullptr)
        kq_free_object(mem, bold_lines, "pl_tt_build_char(bold_lines)");
    // The copied device comes retained: dropping that hold frees it with its
    // bitmap, its counted target and its colour profile.
    kq_closedevice(dev);
    kx_device_retain(dev, false);
    return code;
}

// The box a glyph is cached in: the glyph's own box from its outline
// header rather than the font's, so that text glyphs fit the cache's
// per-glyph limit at high resolutions; grown by two device pixels on every
// side for points that grid fitting moves out of the design box.  Only a
// box inside the font's (grown by the same margin) is taken; otherwise, or
// without a header, the box stays the font's.
void tt_glyph_cache_box(const kq_state* pgs, kq_font_type42* pfont, std::uint32_t glyph_index, float wbox[6]) {
    if (pfont->get_outline == nullptr || pfont->PaintType != 0)
        return;
    kq_glyph_data_t gd;
    if (pfont->get_outline(pfont, glyph_index, &gd) < 0)
        return;
    const std::uint8_t* g = gd.bits.data;
    const std::uint32_t size = gd.bits.size;
    float box[4] = {0, 0, 0, 0};
    const bool empty = size == 0;
    const bool has_header = size >= 10;
    if (has_header) {
        const double upem = pfont->unitsPerEm ? pfont->unitsPerEm : 1024;
        for (int k = 0; k < 4; ++k)
            box[k] = static_cast<float>(pl_get_int16(g + 2 + 2 * k) / upem);
    }
    kq_glyph_data_free(&gd, "tt_glyph_cache_box");
    if (!empty && !has_header)
        return;
    // Two device pixels in character space, along the shorter pixel side.
    const kq_matrix& m = pgs->ctm;
    const double sx = std::hypot(static_cast<double>(m.xx), static_cast<double>(m.xy));
    const double sy = std::hypot(static_cast<double>(m.yx), static_cast<double>(m.yy));
    const double scale = std::min(sx, sy);
    if (!(scale > 0) || !std::isfinite(scale))
        return;
    const float margin = static_cast<float>(2.0 / scale);
    if (empty) {
        // Nothing is drawn: an empty box caches the glyph as empty.
        wbox[2] = wbox[3] = wbox[4] = wbox[5] = 0;
        return;
    }
    if (!(box[0] <= box[2] && box[1] <= box[3]))
        return;
    const float gx0 = box[0] - margin, gy0 = box[1] - margin, gx1 = box[2] + margin, gy1 = box[3] + margin;
    if (gx0 < wbox[2] - margin || gy0 < wbox[3] - margin || gx1 > wbox[4] + margin || gy1 > wbox[5] + margin)
        return;
    wbox[2] = gx0;
    wbox[3] = gy0;
    wbox[4] = gx1;
    wbox[5] = gy1;
}

}  // namespace

int pl_tt_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_char, kq_glyph glyph) {
    if (glyph == kq_no_glyph)
        return 0;
    auto* pfont = static_cast<kq_font_type42*>(font);
    const pl_font_t* plfont = pl_font_of(font);
    auto* show = static_cast<kq_show_enum*>(penum);
    const bool charpath = show != nullptr && kq_show_in_charpath(show) != 0;
    const double emboldening = charpath ? 0.0 : plfont->bold_fraction;
    std::uint32_t glyph_index;
    if (font->FontType == ft_CID_TrueType && glyph >= kq_min_cid_glyph && glyph < kq_min_glyph_index) {
        // A CID of a CIDFontType 2 font made from this font: its CID map
        // gives the glyph index (an unmapped CID is an error).
        auto* cid = static_cast<kq_font_cid2*>(font);
        if (cid->cidata.CIDMap_proc == nullptr)
            return kq_error_invalidfont;
        const int mapped = cid->cidata.CIDMap_proc(cid, glyph);
        if (mapped < 0)
            return mapped;
        glyph_index = static_cast<std::uint32_t>(mapped);
    } else {
        glyph_index = static_cast<std::uint32_t>(glyph >= kq_min_glyph_index ? glyph - kq_min_glyph_index : glyph);
    }

    float sbw[8] = {};
    int code = kq_type42_get_metrics(pfont, glyph_index, sbw);
    if (code < 0)
        return code;
    float wbox[6] = {sbw[2], sbw[3], static_cast<float>(pfont->FontBBox.p.x),
                     static_cast<float>(pfont->FontBBox.p.y), static_cast<float>(pfont->FontBBox.q.x),
                     static_cast<float>(pfont->FontBBox.q.y)};
    if (font->FontType == ft_CID_TrueType && font->WMode == 1 && pfont->metrics[1].length == 0) {
        // A CID font without vertical metrics takes them from its FontBBox
        // (the text enumerator's bbox_as_vertical_metrics): each glyph
        // advances down by the box's top.  The origin stays where it is.
        wbox[0] = 0;
        wbox[1] = -static_cast<float>(pfont->FontBBox.q.y);
    }
    if (pfont->PaintType != 0) {
        const double miter = std::max(static_cast<double>(kq_currentmiterlimit(pgs)), 1.415);
        const float grow = static_cast<float>(kq_currentlinewidth(pgs) * miter * 0.5);
        wbox[2] -= grow;
        wbox[3] -= grow;
        wbox[4] += grow;
        wbox[5] += grow;
    }
    code = kq_moveto(pgs, 0, 0);
    if (code < 0)
        return code;
    if (plfont->allow_vertical_substitutes) {
        const kq_glyph vertical = pl_font_vertical_glyph(glyph_index, plfont);
        if (vertical != kq_no_glyph)
            glyph_index = static_cast<std::uint32_t>(vertical);
    }
    kq_matrix saved;
    const bool turned = font->WMode == 1 && sbw[2] == 1.0f;
    if (turned) {
        kq_currentmatrix(pgs, &saved);
        kq_translate(pgs, 0.8695652173913044, -0.13043478260869557);
        kq_rotate(pgs, 90);
    }
    if (emboldening == 0) {
        float cbox[6];
        std::memcpy(cbox, wbox, sizeof cbox);
        tt_glyph_cache_box(pgs, pfont, glyph_index, cbox);
        code = kq_setcachedevice_float(penum, pgs, cbox);
        if (code >= 0)
            code = tt_draw_outline(pgs, pfont, glyph_index, show, charpath);
    } else {
        code = tt_build_bold(penum, pgs, pfont, glyph_index, wbox, emboldening);
    }
    if (turned)
        kq_setmatrix(pgs, &saved);
    return code < 0 ? code : 0;
}

void pl_tt_init_procs(kq_font_type42* pfont) {
    pfont->procs.encode_char = pl_tt_encode_char;
    pfont->procs.build_char = pl_tt_build_char;
    pfont->string_proc = pl_tt_string_proc;
    if (pl_font_t* plfont = pl_font_of(pfont)) {
        plfont->char_width = pl_tt_char_width;
        plfont->char_metrics = pl_tt_char_metrics;
    }
}

}  // namespace corvane
