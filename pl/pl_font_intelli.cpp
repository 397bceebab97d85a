// Intellifont PDL fonts: contour characters (class 3) drawn as polygons in
// design units (8782 per em) and compound characters (class 4) made of
// translated contour characters.  Every read stays inside the character's
// stored bytes: offsets and counts that point outside them make the
// character invalid.

#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// Turns the stored bytes of Intellifont characters into paths, widths and metrics.
// pl_intelli_build_char sets the width and bounding box, has show_char add the outline to the
// path, and then fills it. show_char picks the drawing routine by class, and show_compound calls
// back into it for each part under a shifted matrix. Readers get their bytes from find_char and
// must check a range with has() before they read it. pl_intelli_init_procs installs the entry
// points on a font.
constexpr int intelli_contour = 3;
constexpr int intelli_compound = 4;
constexpr int max_compound_depth = 4;   // compounds nest at most this deep

// A bounded view of one character's bytes.
struct char_view {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // The sum is done in 64 bits, so 16-bit offsets and counts taken from the data cannot wrap
    // round and pass the test.
    bool has(std::uint64_t at, std::uint64_t n) const { return at + n <= size; }
    // This and u16 do no check of their own; the caller must have covered both bytes with has().
    int s16(std::uint64_t at) const { return pl_get_int16(data + at); }
    std::uint32_t u16(std::uint64_t at) const { return pl_get_uint16(data + at); }
};

// Also fails for characters shorter than 4 bytes, which is why char_class can read byte 3
// unchecked after a success.
bool find_char(const pl_font_t* plfont, kq_glyph key, char_view* v) {
    return pl_font_glyph_bytes(plfont, key, &v->data, &v->size) && v->size >= 4;
}

int char_class(const char_view& v) { return v.data[3]; }

// The metrics block of a contour character (at base 4 + the offset at byte 6).
bool contour_metrics(const char_view& v, std::uint64_t* pat) {
    // The offset counts from byte 4: a stored 20 puts the block at 24, and its 14 bytes need a
    // character of at least 38. *pat is written on success alone.
    if (!v.has(6, 2))
        return false;
    const std::uint64_t at = 4 + static_cast<std::uint64_t>(v.u16(6));
    if (!v.has(at, 14))
        return false;
    *pat = at;
    return true;
}

// Starts inside out and beyond any 16-bit coordinate, so the first box merged replaces all four
// sides.
struct box {
    double x0 = 65536, y0 = 65536, x1 = -65536, y1 = -65536;
};

void merge_box(box* b, const char_view& v) {
    std::uint64_t m;
    if (!contour_metrics(v, &m))
        return;
    const double xmin = v.s16(m), ymin = v.s16(m + 2), xmax = v.s16(m + 4), ymax = v.s16(m + 6);
    if (xmin < b->x0) b->x0 = xmin;
    if (ymin < b->y0) b->y0 = ymin;
    if (xmax > b->x1) b->x1 = xmax;
    if (ymax > b->y1) b->y1 = ymax;
}

// Width in design units: 0 with the width, 1 when absent.
int intelli_width(const pl_font_t* plfont, kq_char code, double* pwidth) {
    *pwidth = 0;
    char_view v;
    if (!find_char(plfont, code, &v))
        return 1;
    if (char_class(v) == intelli_contour) {
        std::uint64_t m;
        if (contour_metrics(v, &m))
            *pwidth = v.s16(m + 12) - v.s16(m + 8);
    } else if (char_class(v) == intelli_compound) {
        // A compound stores its own width at byte 4; it is not worked out from the parts. If a
        // width cannot be read it stays 0, but the character still counts as present.
        if (v.has(4, 2))
            *pwidth = v.s16(4);
    }
    return 0;
}

int show_char(kq_state* pgs, const pl_font_t* plfont, kq_glyph glyph, int depth);

int show_compound(kq_state* pgs, const pl_font_t* plfont, const char_view& v, int depth) {
    // Bounds the recursion through show_char, which would otherwise never end for a compound that
    // names itself. The outermost character has depth 0, so a fifth nested compound fails.
    if (depth >= max_compound_depth)
        return kq_error_invalidfont;
    if (!v.has(6, 1))
        return kq_error_invalidfont;
    const int count = v.data[6];
    // A part takes 6 bytes from byte 8 on: the character key, then the x and y shift. Two parts
    // need 20 bytes.
    if (!v.has(8, 6ULL * count))
        return kq_error_invalidfont;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t at = 8 + 6ULL * i;
        kq_matrix saved;
        kq_currentmatrix(pgs, &saved);
        int code = kq_translate(pgs, v.s16(at + 2), v.s16(at + 4));
        if (code >= 0)
            code = show_char(pgs, plfont, v.u16(at), depth + 1);
        // Restored before the error check, so a part's shift reaches neither the next part nor the
        // caller, even on failure.
        kq_setmatrix(pgs, &saved);
        if (code < 0)
            return code;
    }
    return 0;
}

int show_contours(kq_state* pgs, const char_view& v) {
    std::uint64_t m;
    if (!contour_metrics(v, &m) || !v.has(10, 2))
        return kq_error_invalidfont;
    const int xmin = v.s16(m), ymin = v.s16(m + 2), xmax = v.s16(m + 4), ymax = v.s16(m + 6);
    const std::uint64_t table = 4 + static_cast<std::uint64_t>(v.u16(10));
    if (!v.has(table, 2))
        return kq_error_invalidfont;
    const std::uint32_t contours = v.u16(table);
    if (contours == 0)
        return -1;
    // The table has 8 bytes per contour, of which the first word, the offset of its points, is
    // used here.
    if (!v.has(table + 2, 8ULL * contours))
        return kq_error_invalidfont;
    kq_memory_t* mem = pgs->memory;
    int* xs = nullptr;
    int* ys = nullptr;
    std::uint32_t capacity = 0;
    int code = 0;
    auto inside = [&](int x, int y) { return x >= xmin && x <= xmax && y >= ymin && y <= ymax; };
    for (std::uint32_t c = 0; c < contours && code >= 0; ++c) {
        const std::uint64_t pts = 4 + static_cast<std::uint64_t>(v.u16(table + 2 + 8ULL * c));
        if (!v.has(pts, 4)) {
            code = kq_error_invalidfont;
            break;
        }
        const std::uint32_t n = v.u16(pts);
        const std::uint32_t m_aux = v.u16(pts + 2);
        // 0xffff means there is no auxiliary list, which is not the same as an empty one: without
        // a list the last point is dropped further down.
        const bool has_aux = m_aux != 0xffff;
        const std::uint32_t m_count = has_aux ? m_aux : 0;
        // The x words come first, then the y words, then one signed byte per auxiliary x and per
        // auxiliary y. For n = 3 and 2 auxiliary points they start at pts + 4, + 10, + 16 and +
        // 18.
        const std::uint64_t xw = pts + 4, yw = xw + 2ULL * n, ax = yw + 2ULL * n, ay = ax + m_count;
        if (!v.has(xw, 4ULL * n + 2ULL * m_count)) {
            code = kq_error_invalidfont;
            break;
        }
        // A point adds itself and at most one auxiliary point, so n + m_count bounds kept and the
        // writes below need no check. The buffers are reused between contours and never shrink.
        const std::uint32_t need = n + m_count;
        if (need > capacity) {
            auto* nx = static_cast<int*>(xs ? kq_resize_object(mem, xs, need * sizeof(int), "pl_intelli_show_char")
                                            : kq_alloc_bytes(mem, need * sizeof(int), "pl_intelli_show_char"));
            if (nx == nullptr) {
                code = kq_error_vmerror;
                break;
            }
            // Stored before ys is handled, so that if the second allocation fails the cleanup
            // frees the current block. capacity changes only once both buffers have the new size.
            xs = nx;
            auto* ny = static_cast<int*>(ys ? kq_resize_object(mem, ys, need * sizeof(int), "pl_intelli_show_char")
                                            : kq_alloc_bytes(mem, need * sizeof(int), "pl_intelli_show_char"));
            if (ny == nullptr) {
                code = kq_error_vmerror;
                break;
            }
            ys = ny;
            capacity = need;
        }
        std::uint32_t kept = 0, aux = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t xword = v.u16(xw + 2ULL * i);
            const int x = static_cast<int>(xword & 0x3fff);
            const int y = static_cast<int>(v.u16(yw + 2ULL * i) & 0x3fff);
            // An auxiliary point goes between the last kept point and this one, unless the top bit
            // of the x word is set. It is the midpoint plus a signed offset: from (100, 200) to
            // (300, 260) with offsets 5 and -3 it is (205, 227).
            if (aux < m_count && kept > 0 && !(xword & 0x8000)) {
                const int px = xs[kept - 1], py = ys[kept - 1];
                const int ix = (x + px) / 2 + static_cast<std::int8_t>(v.data[ax + aux]);
                const int iy = (y + py) / 2 + static_cast<std::int8_t>(v.data[ay + aux]);
                // Counted before the bounds test, so a rejected auxiliary point still uses up its
                // offsets and later ones stay matched to their points.
                ++aux;
                if (inside(ix, iy)) {
                    xs[kept] = ix;
                    ys[kept] = iy;
                    ++kept;
                }
            }
            if (inside(x, y)) {
                xs[kept] = x;
                ys[kept] = y;
                ++kept;
            }
        }
        // closepath then draws the final edge from the point before the dropped one back to the
        // start.
        if (!has_aux && kept > 0)
            --kept;
        for (std::uint32_t i = 0; i < kept && code >= 0; ++i)
            code = i == 0 ? kq_moveto(pgs, xs[i], ys[i]) : kq_lineto(pgs, xs[i], ys[i]);
        if (code >= 0)
            code = kq_closepath(pgs);
    }
    // Errors leave the loop by break or by its condition instead of returning, so both buffers are
    // released on each path.
    if (xs)
        kq_free_object(mem, xs, "x point buffer");
    if (ys)
        kq_free_object(mem, ys, "y point buffer");
    return code;
}

int show_char(kq_state* pgs, const pl_font_t* plfont, kq_glyph glyph, int depth) {
    char_view v;
    if (!find_char(plfont, glyph, &v))
        return 0;
    switch (char_class(v)) {
    case intelli_compound:
        return show_compound(pgs, plfont, v, depth);
    case intelli_contour:
        return show_contours(pgs, v);
    default:
        return 0;
    }
}

}  // namespace

// The code itself is the key under which the character is stored, so the width and metrics
// functions can look it up directly.
kq_glyph pl_intelli_encode_char(kq_font*, kq_char chr, kq_glyph_space_t) { return chr; }

int pl_intelli_show_char(kq_state* pgs, const pl_font_t* plfont, kq_glyph glyph) {
    return show_char(pgs, plfont, glyph, 0);
}

// Gives the width in ems, 4391 units being 0.5, and returns 1 with a zero width when the character
// is absent.
int pl_intelli_char_width(const pl_font_t* plfont, kq_state*, kq_char char_code, kq_point* pwidth) {
    double w;
    const int code = intelli_width(plfont, char_code, &w);
    pwidth->x = w / pl_intelli_units_per_em;
    pwidth->y = 0;
    return code;
}

// Fills in the left edge and the advance in ems and leaves slots 1 and 3 at zero. A compound gives
// a warning and four zeros but still returns 0; an absent character returns 1.
int pl_intelli_char_metrics(const pl_font_t* plfont, kq_state*, kq_char char_code, float metrics[4]) {
    metrics[0] = metrics[1] = metrics[2] = metrics[3] = 0;
    char_view v;
    if (!find_char(plfont, char_code, &v))
        return 1;
    if (char_class(v) == intelli_compound) {
        errprintf(plfont->memory, "warning compound intellifont metrics not supported");
        return 0;
    }
    double w;
    intelli_width(plfont, char_code, &w);
    std::uint64_t m;
    if (char_class(v) == intelli_contour && contour_metrics(v, &m))
        metrics[0] = static_cast<float>(v.s16(m) / pl_intelli_units_per_em);
    metrics[2] = static_cast<float>(w / pl_intelli_units_per_em);
    return 0;
}

int pl_intelli_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* pfont, kq_char, kq_glyph glyph) {
    const pl_font_t* plfont = pl_font_of(pfont);
    char_view v;
    // An absent character becomes an empty cell of zero width, and nothing is painted.
    if (!find_char(plfont, glyph, &v)) {
        const float zero[6] = {0, 0, 0, 0, 0, 0};
        return kq_setcachedevice_float(penum, pgs, zero);
    }
    box b;
    double width = 0;
    if (char_class(v) == intelli_compound) {
        if (v.has(6, 1) && v.has(8, 6ULL * v.data[6])) {
            for (int i = 0; i < v.data[6]; ++i) {
                char_view part;
                if (find_char(plfont, v.u16(8 + 6ULL * i), &part) && char_class(part) == intelli_contour)
                    merge_box(&b, part);
            }
        }
        if (v.has(4, 2))
            width = v.s16(4);
    } else {
        merge_box(&b, v);
        intelli_width(plfont, glyph, &width);
    }
    const float wbox[6] = {static_cast<float>(width), 0, static_cast<float>(b.x0), static_cast<float>(b.y0),
                           static_cast<float>(b.x1), static_cast<float>(b.y1)};
    int code = kq_setcachedevice_float(penum, pgs, wbox);
    if (code < 0)
        return code;
    code = pl_intelli_show_char(pgs, plfont, glyph);
    if (code < 0)
        return code;
    // The even-odd rule makes a contour inside another one a hole, whatever direction either runs
    // in.
    code = kq_eofill(pgs);
    return code < 0 ? code : 0;
}

void pl_intelli_init_procs(kq_font_base* pfont) {
    pfont->procs.encode_char = pl_intelli_encode_char;
    pfont->procs.build_char = pl_intelli_build_char;
    // The width and metrics functions belong to the pl_font_t, so they are set only when the base
    // font has one.
    if (pl_font_t* plfont = pl_font_of(pfont)) {
        plfont->char_width = pl_intelli_char_width;
        plfont->char_metrics = pl_intelli_char_metrics;
    }
}

}  // namespace corvane
