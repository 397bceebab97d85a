// Font opening and the glyph outliner of the TrueType layer.
#include "base/truetype/ttf_font.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace corvane {

// Opens TrueType fonts through a host's reader and turns their glyphs into outlines for an
// exporter. ttfFont__Open needs a font set up by ttfFont__init and an interpreter from
// ttfInterpreter__obtain; it reads the table directory, builds the face and instance and sets the
// size. ttfOutliner__Outline then loads a glyph, recursing through composites, into the point zone
// of the execution context, and ttfOutliner__DrawGlyphOutline sends that same zone to the
// exporter. The context and the stack of component records belong to the interpreter and are
// shared by its fonts, so a glyph must be drawn before another one is outlined.
const kq_struct_type_t st_ttfInterpreter = kq_make_struct_type<ttfInterpreter>("ttfInterpreter");
const kq_struct_type_t st_ttfFont = kq_make_struct_type<ttfFont>("ttfFont");

namespace {

// The zero bytes are part of the contract: cleanup code tells from null pointers what has been
// built so far. T must therefore be a type for which all-zero bytes are a valid start. A failed
// allocation comes back as null for the caller to test.
template <class T>
T* alloc_cleared(ttfMemory* mem, const kq_struct_type_t* st, const char* cname) {
    void* p = mem->alloc_struct(mem, st, cname);
    if (p) std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

}  // namespace

// ---- The interpreter shared by a font directory ---------------------------------

int ttfInterpreter__obtain(ttfMemory* mem, ttfInterpreter** ptti) {
    // An interpreter that exists already is only counted, and `mem` is not used. Each successful
    // call must be matched by one ttfInterpreter__release.
    if (*ptti) {
        (*ptti)->lock++;
        return fNoError;
    }
    ttfInterpreter* tti = alloc_cleared<ttfInterpreter>(mem, &st_ttfInterpreter, "ttfInterpreter__obtain");
    if (!tti) return fMemoryError;
    tti->exec = alloc_cleared<TExecution_Context>(mem, &st_TExecution_Context, "ttfInterpreter__obtain");
    // *ptti is written only at the end, so after a failure here the caller still holds null and
    // has nothing to release.
    if (!tti->exec) {
        mem->free(mem, tti, "ttfInterpreter__obtain");
        return fMemoryError;
    }
    tti->exec->memory = mem;
    tti->lock = 1;
    tti->ttf_memory = mem;
    *ptti = tti;
    return fNoError;
}

void ttfInterpreter__release(ttfInterpreter** ptti) {
    ttfInterpreter* tti = *ptti;
    if (!tti) return;
    // Only the release that brings the count to zero frees anything; earlier ones leave *ptti as
    // it is.
    if (--tti->lock > 0) return;
    // Read out first, because the allocator pointer lives in the record that is freed last.
    ttfMemory* mem = tti->ttf_memory;
    if (tti->usage) mem->free(mem, tti->usage, "ttfInterpreter__release");
    if (tti->exec) mem->free(mem, tti->exec, "ttfInterpreter__release");
    mem->free(mem, tti, "ttfInterpreter__release");
    *ptti = nullptr;
}

// ---- Fonts -----------------------------------------------------------------------

void ttfFont__init(ttfFont* font, ttfMemory* mem, void (*DebugRepaint)(ttfFont*),
                   int (*DebugPrint)(ttfFont*, const char*, ...), void* memory) {
    // Later code relies on these zeros: a table missing from the directory keeps position 0, and
    // ttfFont__finit takes null pointers to mean that nothing was built.
    std::memset(font, 0, sizeof *font);
    font->DebugRepaint = DebugRepaint;
    font->DebugPrint = DebugPrint;
    font->ttf_memory = mem;
    font->memory = memory;
}

void ttfFont__finit(ttfFont* font) {
    ttfMemory* mem = font->ttf_memory;
    // The context record belongs to the interpreter, so it is destroyed here but not freed.
    // Without an instance Context_Create has not run yet, and after it failed ttfFont__Open has
    // set exec to null; in both cases the context is left alone.
    if (font->exec && font->inst) Context_Destroy(font->exec);
    font->exec = nullptr;
    if (font->inst) {
        Instance_Destroy(font->inst);
        mem->free(mem, font->inst, "ttfFont__finit");
        font->inst = nullptr;
    }
    if (font->face) {
        // The face goes last, after the context and the instance that were created from it.
        Face_Destroy(font->face);
        mem->free(mem, font->face, "ttfFont__finit");
        font->face = nullptr;
    }
}

namespace {

bool tag_is(const char tag[4], const char* name) { return std::memcmp(tag, name, 4) == 0; }

// Seeks to a field of a table (or of the font's directory) whose position
// comes from the font.  A position the reader cannot address (negative: an
// offset of 2 GB or more) or a field past it goes to -1, where the next read
// fails, never around to another place in the font.
void seek_field(ttfReader* r, std::int32_t pos, int field) {
    // Added in 64 bits, since a position near 2 GB would overflow: 0x7FFFFFF8 + 16 is 0x80000008,
    // which becomes −1.
    const std::int64_t at = std::int64_t{pos} + field;
    r->Seek(r, pos < 0 || at > 0x7FFFFFFF ? -1 : static_cast<std::int32_t>(at));
}

}  // namespace

// Expects a font fresh from ttfFont__init. An error return leaves whatever was already allocated
// attached to the font, so the caller must run ttfFont__finit after a failure too.
int ttfFont__Open(ttfInterpreter* tti, ttfFont* font, ttfReader* r, unsigned nTTC, bool design_grid, float w,
                  float h) {
    font->tti = tti;
    font->design_grid = design_grid;
    char sVersion[4];
    r->Seek(r, 0);
    r->Read(r, sVersion, 4);
    std::int32_t offset = 0;
    if (std::memcmp(sVersion, "ttcf", 4) == 0) {
        const std::uint32_t version = ttfReader__UInt(r);
        if (version != 0x00010000 && version != 0x00020000) return fUnimplemented;
        const std::uint32_t nFonts = ttfReader__UInt(r);
        if (nFonts == 0) return fBadFontData;
        // Checked before the index is used, which also keeps the product 4 * nTTC below tied to a
        // subfont the collection claims to have.
        if (nTTC >= nFonts) return fTableNotFound;
        // The collection header takes 12 bytes (tag, version, count) and is followed by one 32-bit
        // offset per font: subfont 2 has its offset at 12 + 8 = 20. The signature is then read
        // again, this time from the chosen font.
        r->Seek(r, static_cast<std::int32_t>(12 + 4 * nTTC));
        offset = ttfReader__Int(r);
        r->Seek(r, offset);
        r->Read(r, sVersion, 4);
    }
    if (std::memcmp(sVersion, "\0\1\0\0", 4) != 0 && std::memcmp(sVersion, "true", 4) != 0) return fUnimplemented;
    const std::uint16_t nTables = ttfReader__UShort(r);
    // The table records begin 12 bytes into the font's directory; the three search fields after
    // the table count are passed over.
    seek_field(r, offset, 12);
    for (unsigned i = 0; i < nTables; i++) {
        char tag[4];
        r->Read(r, tag, 4);
        (void)ttfReader__UInt(r);   // checksum
        const std::int32_t nPos = ttfReader__Int(r);
        const std::int32_t nLen = ttfReader__Int(r);
        // Tested for each record, so that a directory cut short stops at once and the zeros
        // delivered after its end are not taken for table positions.
        if (r->Error(r)) return fBadFontData;
        ttfPtrElem* e = nullptr;
        if (tag_is(tag, "cvt ")) e = &font->t_cvt_;
        else if (tag_is(tag, "fpgm")) e = &font->t_fpgm;
        else if (tag_is(tag, "glyf")) e = &font->t_glyf;
        else if (tag_is(tag, "head")) e = &font->t_head;
        else if (tag_is(tag, "hhea")) e = &font->t_hhea;
        else if (tag_is(tag, "hmtx")) e = &font->t_hmtx;
        else if (tag_is(tag, "vhea")) e = &font->t_vhea;
        else if (tag_is(tag, "vmtx")) e = &font->t_vmtx;
        else if (tag_is(tag, "loca")) e = &font->t_loca;
        else if (tag_is(tag, "maxp")) e = &font->t_maxp;
        else if (tag_is(tag, "prep")) e = &font->t_prep;
        else if (tag_is(tag, "cmap")) e = &font->t_cmap;
        // Tables with other tags are ignored, and if a tag occurs twice the later record wins.
        // Positions count from the start of the data, not from the subfont's directory, and are
        // stored as read.
        if (e) {
            e->nPos = nPos;
            e->nLen = nLen;
        }
    }
    seek_field(r, font->t_head.nPos, 16);
    font->nFlags = ttfReader__UShort(r);
    font->nUnitsPerEm = ttfReader__UShort(r);
    seek_field(r, font->t_head.nPos, 50);
    font->nIndexToLocFormat = ttfReader__UShort(r);
    seek_field(r, font->t_maxp.nPos, 4);
    font->nNumGlyphs = ttfReader__UShort(r);
    seek_field(r, font->t_maxp.nPos, 28);
    font->nMaxComponents = ttfReader__UShort(r);
    // This count is the most records build_composite accepts for one glyph, and it sizes the
    // shared record stack below. The floor of 10 leaves room when the font declares fewer.
    if (font->nMaxComponents < 10) font->nMaxComponents = 10;
    // Position 0 means the font has no such table; seeking regardless would read a count out of
    // the font's first bytes.
    if (font->t_vhea.nPos) {
        seek_field(r, font->t_vhea.nPos, 34);
        font->nLongMetricsVert = ttfReader__UShort(r);
    } else {
        font->nLongMetricsVert = 0;
    }
    seek_field(r, font->t_hhea.nPos, 34);
    font->nLongMetricsHorz = ttfReader__UShort(r);
    // The reader's error is sticky, so this one test covers all the header fields read since the
    // directory.
    if (r->Error(r)) return fBadFontData;

    ttfMemory* mem = font->ttf_memory;
    // The record stack is shared by the fonts of this interpreter and only grows: a limit of 10
    // components asks for 30 records, and a stack that is large enough already is kept.
    if (tti->usage_size < 3 * font->nMaxComponents) {
        if (tti->usage) mem->free(mem, tti->usage, "ttfFont__Open");
        // The size is zeroed before the new allocation, so that a failure leaves no size that
        // claims records which are gone.
        tti->usage_size = 0;
        const std::int32_t n = 3 * font->nMaxComponents;
        tti->usage = static_cast<ttfSubGlyphUsage*>(
            mem->alloc_bytes(mem, static_cast<int>(n * sizeof(ttfSubGlyphUsage)), "ttfFont__Open"));
        if (!tti->usage) return fMemoryError;
        tti->usage_size = n;
    }

    font->face = alloc_cleared<TFace>(mem, &st_TFace, "ttfFont__Open");
    if (!font->face) return fMemoryError;
    // Set before Face_Create, which receives nothing but the face. The face keeps both pointers,
    // so the reader and the font must stay where they are for as long as the face uses them.
    font->face->r = r;
    font->face->font = font;
    font->exec = tti->exec;
    if (Face_Create(font->face)) return fMemoryError;
    if (r->Error(r)) return fBadFontData;

    font->inst = alloc_cleared<TInstance>(mem, &st_TInstance, "ttfFont__Open");
    if (!font->inst) return fMemoryError;
    int code = Context_Create(font->exec, font->face);
    if (code) {
        // The context was not taken: closing the font must not release it.
        font->exec = nullptr;
        return code == TT_Err_Out_Of_Memory ? fMemoryError : fBadFontData;
    }
    code = Instance_Create(font->inst, font->face);
    if (code == TT_Err_Out_Of_Memory) return fMemoryError;
    if (code) return fBadFontData;

    // Control values are held in font units in the face and become 26.6 in the instance: 100 turns
    // into 6400. This comes before Instance_Init so that the instance starts from them.
    for (std::int32_t i = 0; i < font->inst->cvtSize; i++) font->inst->cvt[i] = shortToF26Dot6(font->face->cvt[i]);
    int remembered = fNoError;
    code = Instance_Init(font->inst);
    if (code == TT_Err_Out_Of_Memory) return fMemoryError;
    // A failed instruction does not stop the opening. It is kept and returned at the end if
    // setting the size succeeds, so fBadInstructionRun can come back for a font that has been
    // built completely.
    if (tt_is_instruction_error(code)) remembered = fBadInstructionRun;
    else if (code) return fBadFontData;

    F26Dot6 xs, ys;
    if (design_grid) {
        // On the design grid one font unit is one pixel: 1000 units per em give a size of 64000 in
        // 26.6. `w` and `h` are not used then; ttfOutliner__Outline divides the transform by the
        // em instead.
        const std::int32_t upem = font->nUnitsPerEm ? font->nUnitsPerEm : 1024;
        xs = ys = upem * 64;
    } else {
        xs = floatToF26Dot6(w);
        ys = floatToF26Dot6(h);
    }
    code = TT_Set_Instance_CharSizes(font->inst, xs, ys);
    // The outliner scales with the instance's metrics, while the size call leaves its results in
    // the context; the copy must therefore follow that call.
    font->inst->metrics = font->exec->metrics;
    switch (code) {
        case TT_Err_Ok: return remembered;
        case TT_Err_Unsupported_Projection: return fPatented;
        case TT_Err_Out_Of_Memory: return fMemoryError;
        default: return tt_is_instruction_error(code) ? fBadInstructionRun : fBadFontData;
    }
}

// ---- The outliner ----------------------------------------------------------------------

void ttfOutliner__init(ttfOutliner* self, ttfFont* font, ttfReader* r, ttfExport* exp, bool bOutline,
                       bool bFirst, bool bVertical) {
    // The font, reader and exporter are only pointed to and must outlive the outliner. The
    // transform and the per-glyph counters are set by ttfOutliner__Outline.
    std::memset(self, 0, sizeof *self);
    self->r = r;
    self->exp = exp;
    self->pFont = font;
    self->bOutline = bOutline;
    self->bFirst = bFirst;
    self->bVertical = bVertical;
}

namespace {

// Component offsets are kept as 26.6 × 1024 in 32 bits.
F16Dot16 clamp_offset(std::int64_t v) {
    // A shift in 26.6 reaches this limit at 2^21, or 32768 pixels. The range is symmetric, so a
    // clamped value can be negated without overflow.
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF) return -0x7FFFFFFF;
    return static_cast<F16Dot16>(v);
}

bool is_identity(const FixMatrix* m) {
    return m->a == 65536 && m->b == 0 && m->c == 0 && m->d == 65536 && m->tx == 0 && m->ty == 0;
}

// Transforms the outline's points from `first` by a component record.
void MoveGlyphOutline(TGlyph_Zone* pts, std::int32_t first, const ttfGlyphShape* out, const FixMatrix* m) {
    if (is_identity(m)) return;
    if (m->a == 65536 && m->b == 0 && m->c == 0 && m->d == 65536) {
        // Offset only (most components): x·1 and y·1 come back unchanged.
        const F26Dot6 tx = m->tx >> 10, ty = m->ty >> 10;
        for (std::int32_t i = first; i < first + out->pointCount; i++) {
            pts->org_x[i] = static_cast<F26Dot6>(std::int64_t{pts->org_x[i]} + tx);
            pts->org_y[i] = static_cast<F26Dot6>(std::int64_t{pts->org_y[i]} + ty);
        }
        return;
    }
    for (std::int32_t i = first; i < first + out->pointCount; i++) {
        // Both new coordinates depend on both old ones, so the old pair is read before either is
        // overwritten. With a = 32768 (one half), c = 0 and tx = 65536, x = 128 becomes 64 +
        // (65536 >> 10) = 128.
        const F26Dot6 x = pts->org_x[i], y = pts->org_y[i];
        pts->org_x[i] = static_cast<F26Dot6>(std::int64_t{ttMulDiv(x, m->a, 65536)} + ttMulDiv(y, m->c, 65536) +
                                             (m->tx >> 10));
        pts->org_y[i] = static_cast<F26Dot6>(std::int64_t{ttMulDiv(x, m->b, 65536)} + ttMulDiv(y, m->d, 65536) +
                                             (m->ty >> 10));
    }
}

// Shifts a zone to start at point `np` and contour `nc` of another.
TGlyph_Zone shifted_zone(const TGlyph_Zone& z, std::int32_t np, std::int32_t nc) {
    // Only the array pointers are copied: writes through the result land in the arrays of `z`. The
    // point and contour counts are not adjusted, and the shifted zone carries no bound of its own,
    // so callers check capacity separately.
    TGlyph_Zone s = z;
    s.org_x += np;
    s.org_y += np;
    s.cur_x += np;
    s.cur_y += np;
    s.touch += np;
    s.contours += nc;
    return s;
}

// Places the phantom points after n points, shifts the originals so that
// pp1 lands on the pixel grid, clears the touch flags and copies the
// originals to the current positions.
void prepare_for_program(TGlyph_Zone* pts, std::int32_t n, F26Dot6 pp1x, F26Dot6 pp2x) {
    // Writes two points beyond the glyph's own n; the callers have checked that n + 2 points fit.
    pts->org_x[n] = pp1x;
    pts->org_y[n] = 0;
    pts->org_x[n + 1] = pp2x;
    pts->org_y[n + 1] = 0;
    pts->touch[n] = pts->touch[n + 1] = 0;
    if (pp1x & 63) {
        // Rounds to the nearest whole pixel: pp1x = 70 gives (70 + 32) & −64 = 64, a shift of −6.
        // The loop moves both phantom points along with the outline, so distances between them are
        // kept.
        const F26Dot6 shift = static_cast<F26Dot6>(((std::int64_t{pp1x} + 32) & -64) - pp1x);
        F26Dot6* org_x = pts->org_x;
        for (std::int32_t i = 0; i < n + 2; i++) org_x[i] += shift;
    }
    std::uint8_t* touch = pts->touch;   // (a byte store may alias pts: keep the pointer local)
    for (std::int32_t i = 0; i < n + 2; i++) touch[i] &= TT_Flag_On_Curve;
    org_to_cur(n + 2, pts);
    // The advance phantom point starts on the grid too: glyph programs place
    // stems between the two phantom points and expect a whole-pixel advance.
    pts->cur_x[n + 1] = static_cast<F26Dot6>((std::int64_t{pts->cur_x[n + 1]} + 32) & -64);
}

int BuildGlyphOutlineAux(ttfOutliner* self, int glyphIndex, const FixMatrix* m_orig, ttfGlyphShape* gOutline);

// Scales n 16-bit coordinates in font units in place: Scale_X or Scale_Y
// (MulDiv_Round(v, scale1, scale2)) with its checks made once.  For
// 0 ≤ scale1 ≤ 0xFFFF and scale2 > 0, |v|·scale1 + scale2/2 < 2^32 and the
// quotient is below 2^31, so 32-bit arithmetic gives the same values.
void scale_units(F26Dot6* v, std::int32_t n, std::int32_t scale1, std::int32_t scale2) {
    // MulDiv_Round deals with a negative scale and a zero divisor; the unsigned paths below
    // cannot.
    if (scale1 < 0 || scale2 <= 0) {
        for (std::int32_t i = 0; i < n; i++) v[i] = MulDiv_Round(v[i], scale1, scale2);
        return;
    }
    const std::uint32_t s1 = static_cast<std::uint32_t>(scale1), s2 = static_cast<std::uint32_t>(scale2);
    // With s1 = 128 and s2 = 2 the factor is 64, and −10 becomes −640. The bound on the factor
    // keeps the product in range: 32768 · 65535 is still below 2^31.
    if (s1 % s2 == 0 && s1 / s2 <= 0xFFFF) {
        // A whole multiple (the design grid: 64 per unit): (|v|·m·s2 + s2/2) / s2
        // is |v|·m, within 32 bits for 16-bit v.
        const std::int32_t mul = static_cast<std::int32_t>(s1 / s2);
        for (std::int32_t i = 0; i < n; i++) v[i] *= mul;
        return;
    }
    if (s1 > 0xFFFF) {
        for (std::int32_t i = 0; i < n; i++) v[i] = MulDiv_Round(v[i], scale1, scale2);
        return;
    }
    const std::uint32_t half = s2 / 2;
    // A generic lambda, so that shift or division is chosen once outside the loop and each gets a
    // loop of its own.
    auto apply = [&](auto quotient) {
        for (std::int32_t i = 0; i < n; i++) {
            const std::int32_t c = v[i];
            // Works on the magnitude and restores the sign afterwards, which rounds halves away
            // from zero as MulDiv_Round does: v = −3 with scale 1/2 gives (3 + 1)/2 = 2, then −2.
            const std::uint32_t q = quotient((c < 0 ? 0 - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c)) * s1 + half);
            v[i] = c < 0 ? -static_cast<std::int32_t>(q) : static_cast<std::int32_t>(q);
        }
    };
    if ((s2 & (s2 - 1)) == 0) {
        const int shift = std::countr_zero(s2);
        apply([shift](std::uint32_t u) { return u >> shift; });
    } else {
        apply([s2](std::uint32_t u) { return u / s2; });
    }
}

// A simple glyph's bytes after its header, read in place.  A read past the
// end gives zeros from then on and is handed to the reader when the glyph
// is done with (see finish), so that its error is the one any short read
// through it records.
struct glyph_cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool short_read;
    std::uint8_t byte() {
        if (p >= end) {
            short_read = true;
            return 0;
        }
        return *p++;
    }
    std::int16_t s16() {
        // A single byte left over is not used as half a word. Moving p to the end makes later
        // byte() calls come up short as well.
        if (end - p < 2) {
            short_read = true;
            p = end;
            return 0;
        }
        const std::int16_t v = static_cast<std::int16_t>((p[0] << 8) | p[1]);
        p += 2;
        return v;
    }
};

// One axis's coordinates of a simple glyph, in font units from `v`: per
// point a byte with the sign in the flags (short_bit set; same_bit says
// positive), nothing (same_bit alone: unchanged) or a signed word.
void decode_axis(glyph_cursor& in, const std::uint8_t* flags, std::int32_t n, std::uint8_t short_bit,
                 std::uint8_t same_bit, std::int16_t v, F26Dot6* out) {
    auto is_short = [&](std::uint8_t f) { return (f & short_bit) != 0; };
    auto same = [&](std::uint8_t f) { return (f & same_bit) != 0; };
    std::int32_t i = 0;
    if (!in.short_read) {
        // While two bytes are left: no branch on the kind of delta (the
        // flags mix them unpredictably).
        const std::uint8_t* p = in.p;
        // Two bytes are required because p[1] is loaded whatever the kind of delta. The last
        // points of a glyph may have less than that left and go through the loop below.
        for (; i < n && in.end - p >= 2; i++) {
            const std::uint8_t f = flags[i];
            const std::int32_t b = p[0];
            const std::int32_t word = static_cast<std::int16_t>((b << 8) | p[1]);
            // All ones or none: a byte's sign (negative) or a word's
            // presence, and the kind of delta, selected by masks.
            const std::int32_t keep = same(f) ? 0 : -1;
            const std::int32_t byte = is_short(f) ? -1 : 0;
            // For a byte b = 5 without same_bit, keep and byte are both −1: (5 ^ −1) + 1 = −5, and
            // p advances by 1. With same_bit keep is 0 and d is +5. With neither bit set d is the
            // word and p advances by 2; with same_bit alone d and the advance are both 0.
            const std::int32_t d = (((b ^ keep) - keep) & byte) | (word & keep & ~byte);
            p += (1 & byte) | (2 & keep & ~byte);
            // The sum wraps in 16 bits, which keeps each result within the range that scale_units
            // counts on.
            v = static_cast<std::int16_t>(v + d);
            out[i] = v;
        }
        in.p = p;
    }
    // Takes the points the fast loop left, or all of them after an earlier short read. Points that
    // need no bytes are still decoded properly here, even at the very end of the data.
    for (; i < n; i++) {
        const std::uint8_t f = flags[i];
        if (is_short(f)) {
            const std::int32_t d = in.byte();
            v = static_cast<std::int16_t>(v + (same(f) ? d : -d));
        } else if (!same(f)) {
            v = static_cast<std::int16_t>(v + in.s16());
        }
        out[i] = v;
    }
}

// Reads contour ends, program, flags, x and y in the order they are stored, then scales and moves
// the points and runs the glyph's program. Points are written from index 0 of exec->pts; for a
// component, build_composite has already shifted that zone behind the points loaded earlier.
int build_simple(ttfOutliner* self, ttfGlyphShape* gOutline, std::int32_t nContours, const FixMatrix* m_orig,
                 std::int32_t pp1x_units, std::int32_t pp2x_units, std::int16_t sideBearing, std::int16_t xMin,
                 const std::uint8_t* glyph, int glyph_size) {
    ttfReader* r = self->r;
    ttfFont* pFont = self->pFont;
    TExecution_Context* exec = pFont->exec;
    TGlyph_Zone* pts = &exec->pts;
    const TIns_Metrics* metrics = &pFont->inst->metrics;

    // Counts the contours of the whole outline so far, because a shifted zone does not show how
    // much of its arrays is used up.
    if (self->nContoursTotal + nContours > exec->n_contours) return fBadFontData;
    const std::int32_t start = r->Tell(r);
    glyph_cursor in{glyph, glyph, false};
    // The cursor takes over where the reader stands, after the glyph header. Without usable bytes
    // it stays empty and marked short, so that the checks below reject the glyph.
    if (glyph && start >= 0 && start <= glyph_size && !r->Error(r)) {
        in.p = glyph + start;
        in.end = glyph + glyph_size;
    } else {
        in.short_read = true;
    }
    // Leaves the reader where reading through it would have: past what was
    // read, or in error after a short read.
    auto finish = [&]() {
        r->Seek(r, static_cast<std::int32_t>(in.p - glyph));
        if (in.short_read) {
            r->Seek(r, glyph_size);
            (void)ttfReader__Byte(r);
        }
    };

    std::int32_t last = -1;
    for (std::int32_t i = 0; i < nContours; i++) {
        const std::int32_t e = in.s16();
        // Contour ends must rise strictly, and starting from −1 this also refuses a negative first
        // end. Otherwise the point count taken from the last end would not cover the earlier
        // contours.
        if (e <= last) {
            finish();
            return fBadFontData;
        }
        pts->contours[i] = e;
        last = e;
    }
    const std::int32_t nPoints = last + 1;
    // Ends of 3 and 7 mean 8 points. The 2 extra places are for the phantom points that
    // prepare_for_program adds.
    if (std::int64_t{self->nPointsTotal} + nPoints + 2 > exec->n_points) {
        finish();
        return fBadFontData;
    }
    const std::int32_t nIns = in.s16();
    const std::int32_t insPos = static_cast<std::int32_t>(in.p - glyph);
    // A short read delivers zeros that could pass for a valid length, so the flag is tested along
    // with the range.
    if (in.short_read || nIns < 0 || insPos + nIns > glyph_size) {
        finish();
        return fBadFontData;
    }
    in.p += nIns;
    // The code range points straight into the glyph's bytes, so the glyph must stay loaded until
    // the program has run; BuildGlyphOutlineAux releases it only after this method returns.
    const bool have_code = Set_CodeRange(exec, TT_CodeRange_Glyph, glyph + insPos, nIns) == TT_Err_Ok;

    // Flags; a repeat past the last point is dropped.
    std::uint8_t* flags = pts->touch;
    // The raw flag bytes are kept in the touch array for now, since both decode_axis calls need
    // them. A flag with bit 8 is followed by a repeat count: a count of 3 fills four points in
    // all.
    for (std::int32_t i = 0; i < nPoints; i++) {
        const std::uint8_t c = in.byte();
        flags[i] = c;
        if (c & 8) {
            std::int32_t count = in.byte();
            while (count-- > 0 && i + 1 < nPoints) flags[++i] = c;
        }
    }
    // The outlined glyph is placed so that its box starts at its left side
    // bearing; a component keeps its own coordinates (its placement is the
    // composite's business).  Coordinates in font units first, scaled
    // afterwards.
    decode_axis(in, flags, nPoints, 2, 0x10,
                self->bVertical || self->depth > 0 ? 0 : static_cast<std::int16_t>(sideBearing - xMin), pts->org_x);
    // The y deltas follow the x deltas in the glyph's bytes, so this call depends on the cursor
    // position the x call leaves behind.
    decode_axis(in, flags, nPoints, 4, 0x20, 0, pts->org_y);
    scale_units(pts->org_x, nPoints, metrics->x_scale1, metrics->x_scale2);
    scale_units(pts->org_y, nPoints, metrics->y_scale1, metrics->y_scale2);
    // Only now may the other bits go: until both axes are decoded they tell how each delta is
    // stored.
    for (std::int32_t i = 0; i < nPoints; i++) flags[i] &= TT_Flag_On_Curve;
    finish();
    if (in.short_read) {
        // Points cut short by the end of the glyph.
        Clear_CodeRange(exec, TT_CodeRange_Glyph);
        return fBadFontData;
    }

    gOutline->contourCount = nContours;
    gOutline->pointCount = nPoints;
    // Needs pointCount, set just above, and runs before the program, which therefore sees the
    // moved points.
    MoveGlyphOutline(pts, 0, gOutline, m_orig);
    self->nContoursTotal += nContours;
    self->nPointsTotal += nPoints;

    int result = fNoError;
    // Bit 1 of the instance's instruct_control turns glyph programs off; the scaled outline is
    // then the result.
    if (!r->Error(r) && nIns && have_code && !(pFont->inst->GS.instruct_control & 1)) {
        prepare_for_program(pts, nPoints, Scale_X(metrics, pp1x_units), Scale_X(metrics, pp2x_units));
        pts->n_points = nPoints + 2;
        pts->n_contours = nContours;
        if (pFont->patented) {
            result = fPatented;
        } else if (pFont->programs_spent) {
            result = fBadInstructionRun;
        } else {
            const int code = Context_Run(exec, false);
            // The program moves the current positions, but composites and the drawing code read
            // the original ones. Without this copy the program's work would have no effect on the
            // outline.
            if (code == TT_Err_Ok) cur_to_org(nPoints + 2, pts);
            // One program that uses up its instruction budget stops glyph programs for this font:
            // later glyphs with a program report fBadInstructionRun without running it, so the
            // cost is not paid again for each glyph.
            if (code == TT_Err_Execution_Too_Long) pFont->programs_spent = true;
            result = code == TT_Err_Ok ? fNoError : code == TT_Err_Unsupported_Projection ? fPatented
                                                                                          : fBadInstructionRun;
        }
    }
    Unset_CodeRange(exec);
    Clear_CodeRange(exec, TT_CodeRange_Glyph);
    return result;
}

// Works in three steps: all component records are read and the glyph is released, then each
// component is loaded through BuildGlyphOutlineAux and placed, and last the glyph is loaded again
// if it has a program of its own. The caller has already raised `depth` for this glyph.
int build_composite(ttfOutliner* self, ttfGlyphShape* gOutline, int glyphIndex, const FixMatrix* m_orig,
                    std::int32_t pp1x_units, std::int32_t pp2x_units, std::int16_t sideBearing, std::int16_t xMin) {
    ttfReader* r = self->r;
    ttfFont* pFont = self->pFont;
    TExecution_Context* exec = pFont->exec;
    ttfInterpreter* tti = pFont->tti;
    const TIns_Metrics* metrics = &pFont->inst->metrics;
    const std::int32_t maxComp = pFont->nMaxComponents;

    // Asks for room for the largest allowed number of records before any is read. With a limit of
    // 10 and a stack of 30, a usage_top of 20 passes and 21 fails.
    if (tti->usage_top + maxComp > tti->usage_size) return fBadFontData;
    ttfSubGlyphUsage* usage = tti->usage + tti->usage_top;
    std::int32_t nUsage = 0;
    bool bHaveInstructions = false;
    std::uint16_t flags;
    do {
        if (nUsage >= maxComp) return fMemoryError;
        ttfSubGlyphUsage* e = &usage[nUsage];
        flags = ttfReader__UShort(r);
        e->flags = flags;
        e->index = ttfReader__UShort(r);
        // Bit 1 selects words over bytes. Bit 2 says the arguments are offsets, so bytes are
        // signed; otherwise they are point numbers, and the byte 200 means point 200, not −56.
        if (flags & 0x0001) {
            e->arg1 = ttfReader__Short(r);
            e->arg2 = ttfReader__Short(r);
        } else if (flags & 0x0002) {
            e->arg1 = ttfReader__SignedByte(r);
            e->arg2 = ttfReader__SignedByte(r);
        } else {
            e->arg1 = ttfReader__Byte(r);
            e->arg2 = ttfReader__Byte(r);
        }
        e->m = FixMatrix{65536, 0, 0, 65536, 0, 0};
        if (flags & 0x0008) {
            // Scales are stored as 2.14 and kept as 16.16, hence the factor 4: 0x4000, which is
            // 1.0, becomes 65536.
            e->m.a = e->m.d = ttfReader__Short(r) * 4;
        } else if (flags & 0x0040) {
            e->m.a = ttfReader__Short(r) * 4;
            e->m.d = ttfReader__Short(r) * 4;
        } else if (flags & 0x0080) {
            e->m.a = ttfReader__Short(r) * 4;
            e->m.b = ttfReader__Short(r) * 4;
            e->m.c = ttfReader__Short(r) * 4;
            e->m.d = ttfReader__Short(r) * 4;
        }
        if (flags & 0x0100) bHaveInstructions = true;
        nUsage++;
    } while (flags & 0x0020);
    // One test after the loop is enough: past the end the reader delivers zeros, and a zero flag
    // word ends the loop.
    if (r->Error(r)) return fBadFontData;
    std::int32_t nIns = 0;
    if (!r->Eof(r) && bHaveInstructions) nIns = ttfReader__UShort(r);
    // Remembers where the program starts, because the glyph is released now and loaded again only
    // when the program is to run.
    const std::int32_t nPos = r->Tell(r);
    // The components load their own glyphs through the same reader, so this one has to be let go
    // first.
    r->ReleaseGlyph(r, glyphIndex);

    // The components, each into its own outline record, loaded behind the
    // points of this glyph loaded so far.
    TGlyph_Zone saved = exec->pts;
    const std::int32_t saved_top = tti->usage_top;
    // Protects this glyph's records from nested composites, which put theirs above the new top.
    // The loop leaves failures by `break`, not by return, so that the old top is restored below.
    tti->usage_top += nUsage;
    int remembered = fNoError;
    int result = fNoError;
    bool my_metrics = false;   // a component gives the glyph its metrics
    for (std::int32_t i = 0; i < nUsage; i++) {
        ttfSubGlyphUsage* e = &usage[i];
        const std::int32_t base = gOutline->pointCount;
        const std::int32_t cbase = gOutline->contourCount;
        // The count is reset only in ttfOutliner__Outline, so it bounds the whole tree of
        // components and not just this level.
        if (++self->component_loads > ttf_max_component_loads) {
            result = fBadFontData;
            break;
        }
        // If 8 points are loaded already, the component's point 0 becomes point 8 of this glyph.
        exec->pts = shifted_zone(saved, base, cbase);
        ttfGlyphShape out;
        std::memset(&out, 0, sizeof out);
        const int code = BuildGlyphOutlineAux(self, e->index, m_orig, &out);
        exec->pts = saved;
        // fPatented does not end the loop: the component's points are there, only its program did
        // not do its work. The code is kept and returned once the whole glyph is built; other
        // errors stop at once.
        if (code == fPatented) remembered = fPatented;
        else if (code) {
            result = code;
            break;
        }
        if (e->flags & 0x0002) {
            // The scaled offset is 26.6, and times 1024 it becomes 16.16: one pixel is 64, then
            // 65536. MoveGlyphOutline shifts it back by 10 bits.
            e->m.tx = clamp_offset(std::int64_t{Scale_X(metrics, e->arg1)} * 1024);
            e->m.ty = clamp_offset(std::int64_t{Scale_Y(metrics, e->arg2)} * 1024);
        } else {
            // Point matching: the component's point arg2 onto the glyph's point arg1.
            const std::int32_t p1 = static_cast<std::uint16_t>(e->arg1);
            const std::int32_t p2 = static_cast<std::uint16_t>(e->arg2);
            // p1 must be a point placed before this component and p2 one of the component's own,
            // since they index the zone as p1 and base + p2. An argument of −1 turns into 65535
            // through the unsigned cast.
            if (p1 >= base || p2 >= out.pointCount) {
                result = fBadFontData;
                break;
            }
            e->m.tx = clamp_offset((std::int64_t{saved.org_x[p1]} - saved.org_x[base + p2]) * 1024);
            e->m.ty = clamp_offset((std::int64_t{saved.org_y[p1]} - saved.org_y[base + p2]) * 1024);
        }
        MoveGlyphOutline(&saved, base, &out, &e->m);
        // A component numbers its contour ends from its own point 0: with base 8, an end of 3
        // becomes 11.
        for (std::int32_t j = 0; j < out.contourCount; j++) saved.contours[cbase + j] += base;
        gOutline->contourCount += out.contourCount;
        gOutline->pointCount += out.pointCount;
        // If several components carry this flag, the last one sets the advance and side bearing.
        if (e->flags & 0x0200) {
            gOutline->advance = out.advance;
            gOutline->sideBearing = out.sideBearing;
            my_metrics = true;
        }
    }
    tti->usage_top = saved_top;
    if (result) return result;
    // The caller raised `depth` before the call, so 1 is the composite being outlined and larger
    // values are composites nested inside it.
    if (self->depth == 1 && !self->bVertical && sideBearing != xMin && !my_metrics) {
        // The outlined composite itself is placed like a simple glyph.  Not
        // when a component gives it its metrics: the side bearing a host
        // then reports may be that component's, which says nothing of where
        // the composite's own box starts.
        const F26Dot6 shift = Scale_X(metrics, sideBearing - xMin);
        for (std::int32_t i = 0; i < gOutline->pointCount; i++) saved.org_x[i] += shift;
    }

    // The components have run their own programs by now; this one works on all of their points
    // together.
    if (nIns && !(pFont->inst->GS.instruct_control & 1)) {
        const std::uint8_t* glyph = nullptr;
        int size = 0;
        if (!r->LoadGlyph(r, glyphIndex, &glyph, &size)) return fBadFontData;
        // The program position dates from the first load, so the range is tested against the bytes
        // of this one, in 64 bits.
        if (r->Error(r) || !glyph || std::int64_t{nPos} + nIns > size) {
            r->ReleaseGlyph(r, glyphIndex);
            return fBadFontData;
        }
        const std::int32_t n = gOutline->pointCount;
        // For a nested composite exec->pts starts part of the way into the arrays. If it begins at
        // point 40 and has 10 points, 40 + 10 + 2 = 52 places must exist.
        const std::int32_t zone_offset = static_cast<std::int32_t>(exec->pts.org_x - self->zone_origin);
        if (std::int64_t{zone_offset} + n + 2 > exec->n_points) {
            r->ReleaseGlyph(r, glyphIndex);
            return fBadFontData;
        }
        Set_CodeRange(exec, TT_CodeRange_Glyph, glyph + nPos, nIns);
        TGlyph_Zone* pts = &exec->pts;
        prepare_for_program(pts, n, Scale_X(metrics, pp1x_units), Scale_X(metrics, pp2x_units));
        pts->n_points = n + 2;
        pts->n_contours = gOutline->contourCount;
        // Holds for this one run; it is cleared again below, as the context is shared and the next
        // program may belong to a simple glyph.
        exec->is_composite = true;
        if (pFont->patented) {
            result = fPatented;
        } else if (pFont->programs_spent) {
            result = fBadInstructionRun;
        } else {
            const int code = Context_Run(exec, false);
            if (code == TT_Err_Ok) {
                cur_to_org(n + 2, pts);
                result = remembered;
            } else {
                if (code == TT_Err_Execution_Too_Long) pFont->programs_spent = true;
                result = code == TT_Err_Unsupported_Projection ? fPatented : fBadFontData;
            }
        }
        exec->is_composite = false;
        Unset_CodeRange(exec);
        Clear_CodeRange(exec, TT_CodeRange_Glyph);
        r->ReleaseGlyph(r, glyphIndex);
        return result;
    }
    return remembered;
}

// Handles one glyph, whether outlined itself or as a component: metrics first, then the header,
// then build_simple or build_composite according to the contour count. The two methods call each
// other, with `depth` and component_loads as the brakes. The glyph is released on each way out
// after a successful load.
int BuildGlyphOutlineAux(ttfOutliner* self, int glyphIndex, const FixMatrix* m_orig, ttfGlyphShape* gOutline) {
    ttfReader* r = self->r;
    ttfFont* pFont = self->pFont;
    const TIns_Metrics* metrics = &pFont->inst->metrics;
    std::int16_t sideBearing = 0;
    std::uint16_t nAdvance = 0;
    // The glyph is loaded before its metrics are asked for when it is to be
    // outlined: a reader may answer from the bytes it holds.
    const bool outline = self->bOutline && self->depth < ttf_max_composite_depth;
    const std::uint8_t* glyph = nullptr;
    int glyph_size = 0;
    const bool loaded = outline && r->LoadGlyph(r, glyphIndex, &glyph, &glyph_size);
    if (r->get_metrics(r, static_cast<std::uint32_t>(glyphIndex), self->bVertical, &sideBearing, &nAdvance)) {
        if (loaded) r->ReleaseGlyph(r, glyphIndex);
        return fBadFontData;
    }
    gOutline->sideBearing = shortToF26Dot6(sideBearing);
    gOutline->advance.x = shortToF26Dot6(nAdvance);
    gOutline->advance.y = 0;
    self->bFirst = false;
    // When only metrics are wanted no glyph has been loaded, so there is nothing to release.
    if (!self->bOutline) return fNoError;
    // Tested before `loaded`, which is false at this depth too and would report a load error
    // instead of bad data.
    if (self->depth >= ttf_max_composite_depth) return fBadFontData;
    if (!loaded) return fGlyphLoadError;

    // At the end of the data right after loading, the glyph has no bytes, as a space usually has
    // none. That is a success with an empty box, and the metrics set above stand.
    if (r->Eof(r)) {
        r->ReleaseGlyph(r, glyphIndex);
        gOutline->xMin = gOutline->yMin = gOutline->xMax = gOutline->yMax = 0;
        return fNoError;
    }
    if (r->Error(r)) {
        r->ReleaseGlyph(r, glyphIndex);
        return fBadFontData;
    }
    std::int16_t header[5];
    if (glyph && glyph_size >= 10 && r->Tell(r) == 0) {
        // In place when the whole header is there.
        for (int i = 0; i < 5; i++) header[i] = static_cast<std::int16_t>((glyph[2 * i] << 8) | glyph[2 * i + 1]);
        // Moves the reader past the header as the reads in the other branch do; build_simple and
        // build_composite continue from its position.
        r->Seek(r, 10);
    } else {
        for (std::int16_t& v : header) v = ttfReader__Short(r);
    }
    const std::int32_t nContours = header[0];
    const std::int16_t xMin = header[1], yMin = header[2], xMax = header[3], yMax = header[4];
    gOutline->xMin = Scale_X(metrics, xMin);
    gOutline->yMin = Scale_Y(metrics, yMin);
    gOutline->xMax = Scale_X(metrics, xMax);
    gOutline->yMax = Scale_Y(metrics, yMax);
    // The phantom points in font units: xMin 20, side bearing 50 and advance 600 give −30 and 570.
    const std::int32_t pp1x = xMin - sideBearing;
    const std::int32_t pp2x = pp1x + nAdvance;
    int result;
    // No contours is a valid empty glyph; the counts in the caller's cleared record stay 0.
    if (nContours == 0) {
        result = fNoError;
    } else if (nContours > 0) {
        gOutline->bCompositeGlyph = false;
        result = build_simple(self, gOutline, nContours, m_orig, pp1x, pp2x, sideBearing, xMin, glyph, glyph_size);
    } else if (nContours == -1) {
        gOutline->bCompositeGlyph = true;
        self->depth++;
        result = build_composite(self, gOutline, glyphIndex, m_orig, pp1x, pp2x, sideBearing, xMin);
        self->depth--;
        r->ReleaseGlyph(r, glyphIndex);   // when an early failure left it loaded
        return result;
    } else {
        // Of the negative contour counts only −1 stands for a composite.
        result = fBadFontData;
    }
    r->ReleaseGlyph(r, glyphIndex);
    return result;
}

}  // namespace

// Leaves the points in the context's zone and the box, metrics and counts in self->out, where
// ttfOutliner__DrawGlyphOutline finds them. The counters are reset for each outlined glyph.
int ttfOutliner__Outline(ttfOutliner* self, int glyphIndex, const FloatMatrix* m1, float orig_x, float orig_y) {
    ttfFont* pFont = self->pFont;
    TExecution_Context* exec = pFont->exec;
    self->post_transform = *m1;
    std::memset(&self->out, 0, sizeof self->out);
    self->nPointsTotal = self->nContoursTotal = 0;
    self->depth = 0;
    self->component_loads = 0;
    Context_Load(exec, pFont->inst);
    // Bit 2 of instruct_control makes glyph programs start from the default graphics state rather
    // than the one the instance holds.
    if (pFont->inst->GS.instruct_control & 2) exec->GS = Default_GraphicsState;
    else exec->GS = pFont->inst->GS;
    pFont->tti->usage_top = 0;
    // Taken after Context_Load and before any shift for a component, so that build_composite can
    // measure how far into the arrays its zone starts.
    self->zone_origin = exec->pts.org_x;
    const FixMatrix m = {65536, 0, 0, 65536, floatToF16Dot16(orig_x), floatToF16Dot16(orig_y)};
    const int code = BuildGlyphOutlineAux(self, glyphIndex, &m, &self->out);
    // The counts left by the last program include phantom points and may describe only one
    // component; here they become those of the whole outline. Context_Save then runs whether or
    // not the glyph succeeded.
    exec->pts.n_points = self->out.pointCount;
    exec->pts.n_contours = self->out.contourCount;
    Context_Save(exec, pFont->inst);
    const double upem = pFont->nUnitsPerEm ? pFont->nUnitsPerEm : 1024;
    // Points on the design grid are in font units, so the matrix takes the division by the em:
    // with 1000 units per em and xx = 1, x = 500 maps to 0.5. The translation is not divided.
    if (pFont->design_grid) {
        self->post_transform.xx /= upem;
        self->post_transform.xy /= upem;
        self->post_transform.yx /= upem;
        self->post_transform.yy /= upem;
    }
    return code;
}

// ---- Drawing -------------------------------------------------------------------------------

void ttfOutliner__DrawGlyphOutline(ttfOutliner* self) {
    ttfGlyphShape* out = &self->out;
    ttfFont* pFont = self->pFont;
    ttfExport* exp = self->exp;
    TExecution_Context* exec = pFont->exec;
    TGlyph_Zone* pts = &exec->pts;
    const FloatMatrix* m = &self->post_transform;
    const TIns_Metrics* metrics = &pFont->inst->metrics;
    const std::int32_t upem2 = 2 * (pFont->nUnitsPerEm ? pFont->nUnitsPerEm : 1024);
    // The glyph's box is widened by two ems on each side; a point beyond that is treated as
    // misplaced by `outside` below.
    const std::int64_t dx = Scale_X(metrics, upem2), dy = Scale_Y(metrics, upem2);
    const std::int64_t sxMin = out->xMin - dx, sxMax = out->xMax + dx;
    const std::int64_t syMin = out->yMin - dy, syMax = out->yMax + dy;
    // The exporter's calls cannot move the points: read them through locals
    // (and the matrix from a copy) rather than again after every call.
    const F26Dot6* const org_x = pts->org_x;
    const F26Dot6* const org_y = pts->org_y;
    const std::uint8_t* const touch = pts->touch;
    const std::int32_t* const contours = pts->contours;
    const FloatMatrix mt = *m;
    // Without rotation or skew the terms of the other axis add only zeros:
    // left out, the sums differ at most in the sign of a zero, which no
    // use of the points (whole fixed values, the flatness test) can tell.
    const bool upright = mt.xy == 0 && mt.yx == 0;
    auto transform = [&mt, upright](FloatPoint* out, F26Dot6 x, F26Dot6 y) {
        if (upright) {
            out->x = x * mt.xx / 64 + mt.tx;
            out->y = y * mt.yy / 64 + mt.ty;
        } else {
            TransformF26Dot6PointFloat(out, x, y, &mt);
        }
    };
    auto outside = [&](std::int32_t k) {
        return org_x[k] < sxMin || org_x[k] > sxMax || org_y[k] < syMin || org_y[k] > syMax;
    };

    FloatPoint p;
    TransformF26Dot6PointFloat(&p, out->advance.x, out->advance.y, &mt);
    // The advance is a vector, so the translation that the transform added is taken off again.
    p.x -= mt.tx;
    p.y -= mt.ty;
    exp->SetWidth(exp, &p);

    const std::int32_t contourCount = out->contourCount, pointCount = out->pointCount;
    const bool want_points = exp->want_points, want_outline = exp->want_outline;
    std::int32_t s = 0;
    for (std::int32_t c = 0; c < contourCount; c++) {
        const std::int32_t e = contours[c];
        const std::int32_t first = s;
        // The next start is set before the test below, so that a skipped contour does not displace
        // the ones after it.
        s = e + 1;
        if (e < first || e >= pointCount || e - first + 1 < 3) continue;
        auto prev_of = [&](std::int32_t k) { return k == first ? e : k - 1; };
        auto next_of = [&](std::int32_t k) { return k == e ? first : k + 1; };
        auto on = [&](std::int32_t k) { return (touch[k] & TT_Flag_On_Curve) != 0; };
        // A point outside the safe box stands at the average of its neighbours.
        auto px = [&](std::int32_t k) { return outside(k) ? AVE(org_x[prev_of(k)], org_x[next_of(k)]) : org_x[k]; };
        auto py = [&](std::int32_t k) { return outside(k) ? AVE(org_y[prev_of(k)], org_y[next_of(k)]) : org_y[k]; };

        if (want_points) {
            for (std::int32_t k = first; k <= e; k++) {
                transform(&p, px(k), py(k));
                exp->Point(exp, &p, on(k), k == first);
            }
        }
        if (!want_outline) continue;

        std::int32_t k0;
        F26Dot6 sx, sy;
        // The contour starts at its last point if that is on the curve, else at its first, else
        // halfway between the two: x values of 0 and 100 start at 50. If the first point is the
        // start, the loop begins at the second.
        if (on(e)) {
            sx = org_x[e];
            sy = org_y[e];
            k0 = first;
        } else if (on(first)) {
            sx = org_x[first];
            sy = org_y[first];
            k0 = first + 1;
        } else {
            sx = AVE(org_x[first], org_x[e]);
            sy = AVE(org_y[first], org_y[e]);
            k0 = first;
        }
        transform(&p, sx, sy);
        // The last point drawn to and its transform: each piece starts there.
        F26Dot6 lastX = sx, lastY = sy;
        FloatPoint last = p;
        exp->MoveTo(exp, &p);
        for (std::int32_t k = k0; k <= e; k++) {
            const std::int32_t kp = prev_of(k), kn = next_of(k);
            if (!on(k)) {
                const F26Dot6 cx = px(k), cy = py(k);
                // An off-curve point is the control of a quadratic piece. It runs between its
                // neighbours, or to the midpoint where a neighbour is off the curve as well, so
                // adjoining pieces meet there.
                const F26Dot6 Sx = on(kp) ? org_x[kp] : AVE(org_x[kp], cx);
                const F26Dot6 Sy = on(kp) ? org_y[kp] : AVE(org_y[kp], cy);
                const F26Dot6 Ex = on(kn) ? org_x[kn] : AVE(cx, org_x[kn]);
                const F26Dot6 Ey = on(kn) ? org_y[kn] : AVE(cy, org_y[kn]);
                if (Ex == lastX && Ey == lastY) continue;
                // Raises the quadratic piece to a cubic: with S = 0, control 90 and E = 180 the
                // cubic controls are 60 and 120. The sums are 64-bit, as three times a coordinate
                // may not fit 32 bits.
                const F26Dot6 c1x = static_cast<F26Dot6>((2 * std::int64_t{cx} + Sx) / 3);
                const F26Dot6 c1y = static_cast<F26Dot6>((2 * std::int64_t{cy} + Sy) / 3);
                const F26Dot6 c2x = static_cast<F26Dot6>((2 * std::int64_t{cx} + Ex) / 3);
                const F26Dot6 c2y = static_cast<F26Dot6>((2 * std::int64_t{cy} + Ey) / 3);
                // Copied before `last` moves on to the end of this piece; the flatness test needs
                // the piece's start.
                const FloatPoint p0 = last;
                FloatPoint p1, p2, p3;
                transform(&p1, c1x, c1y);
                transform(&p2, c2x, c2y);
                transform(&p3, Ex, Ey);
                auto flat = [&](const FloatPoint& c) {
                    const double cross = (c.x - p0.x) * (p3.y - p0.y) - (c.y - p0.y) * (p3.x - p0.x);
                    const double dot = (c.x - p0.x) * (p3.x - p0.x) - (c.y - p0.y) * (p3.y - p0.y);
                    return std::fabs(cross) <= 1e-6 * std::fabs(dot);
                };
                last = p3;
                lastX = Ex;
                lastY = Ey;
                if (flat(p1) && flat(p2)) exp->LineTo(exp, &p3);
                else exp->CurveTo(exp, &p1, &p2, &p3);
            } else if (on(kp)) {
                // Lines join two on-curve points only: after an off-curve point the curve has
                // already ended here. A point equal to the last one drawn gives no zero-length
                // line.
                if (org_x[k] != lastX || org_y[k] != lastY) {
                    transform(&p, org_x[k], org_y[k]);
                    last = p;
                    lastX = org_x[k];
                    lastY = org_y[k];
                    exp->LineTo(exp, &p);
                }
            }
        }
        // The end of the contour drawn last is kept in 26.6, before the transform.
        self->lastX = lastX;
        self->lastY = lastY;
        exp->Close(exp);
    }
}

}  // namespace corvane
