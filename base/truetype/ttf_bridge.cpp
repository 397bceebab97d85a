// The bridge between Type 42 fonts and the TrueType interpreter.
#include "base/truetype/ttf_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/fill/spot_analyzer.h"
#include "base/path/flatten.h"
#include "base/font/char_cache.h"
#include "base/path/curve_split.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/truetype/type42.h"
#include "base/type1/t1_hinter.h"

namespace corvane {

const kq_struct_type_t st_kx_ttfMemory = kq_make_struct_type<kx_ttfMemory>("kx_ttfMemory");
const kq_struct_type_t st_kx_ttfReader = kq_make_struct_type<kx_ttfReader>("kx_ttfReader");

// ---- Memory ---------------------------------------------------------------------

namespace {

void* mem_alloc_bytes(ttfMemory* self, int size, const char* cname) {
    // A negative size would turn into a huge unsigned request: -1 would ask for 4294967295 bytes.
    if (size < 0) return nullptr;
    return kq_alloc_bytes(static_cast<kx_ttfMemory*>(self)->memory, static_cast<std::uint32_t>(size), cname);
}
void* mem_alloc_struct(ttfMemory* self, const kq_struct_type_t* st, const char* cname) {
    return kq_alloc_struct(static_cast<kx_ttfMemory*>(self)->memory, st, cname);
}
void mem_free(ttfMemory* self, void* p, const char* cname) {
    kq_free_object(static_cast<kx_ttfMemory*>(self)->memory, p, cname);
}

}  // namespace

// Each procedure casts its ttfMemory argument back to kx_ttfMemory to find the allocator, so these
// must be installed on a kx_ttfMemory and on no other kind.
void kx_ttfMemory__init(kx_ttfMemory* m, kq_memory_t* memory) {
    m->alloc_bytes = mem_alloc_bytes;
    m->alloc_struct = mem_alloc_struct;
    m->free = mem_free;
    m->memory = memory;
}

// ---- Reader ---------------------------------------------------------------------

namespace {

kx_ttfReader* R(ttfReader* r) { return static_cast<kx_ttfReader*>(r); }
// An index of -1 marks an empty slot. LoadGlyph stores the index before it fetches the outline, so
// a glyph whose fetch failed counts as loaded too, with empty data and the error set.
bool glyph_loaded(const kx_ttfReader* r) { return r->extra_glyph_index != -1; }

// The end is known just for a loaded glyph. While the reader works on the font's own data it
// answers false, and a read past the end shows up as an error instead.
bool reader_Eof(ttfReader* self) {
    kx_ttfReader* r = R(self);
    return glyph_loaded(r) && r->pos >= static_cast<std::int32_t>(r->glyph_data.bits.size);
}

// reader_Read beyond its common case.
[[gnu::noinline]] void reader_read_rest(kx_ttfReader* r, std::uint8_t* out, int n) {
    if (n <= 0) return;
    // Errors stick until Reset. Further reads give zeros and leave the position alone, so the
    // interpreter works on defined bytes until it looks at Error.
    if (r->error) {
        std::memset(out, 0, static_cast<std::size_t>(n));
        return;
    }
    if (glyph_loaded(r)) {
        const std::int64_t size = r->glyph_data.bits.size;
        // The sum is taken in 64 bits because a position near the top of the 32-bit range plus n
        // would overflow and could pass the test.
        if (r->pos < 0 || std::int64_t{r->pos} + n > size || !r->glyph_data.bits.data) {
            r->error = kq_error_invalidfont;
            std::memset(out, 0, static_cast<std::size_t>(n));
            return;
        }
        std::memcpy(out, r->glyph_data.bits.data + r->pos, static_cast<std::size_t>(n));
        r->pos += n;
        return;
    }
    // No glyph is loaded, so the bytes come from the font through string_proc. A negative position
    // is refused here since the cast below would make it an enormous offset.
    if (!r->pfont || !r->pfont->string_proc || r->pos < 0) {
        r->error = kq_error_invalidfont;
        std::memset(out, 0, static_cast<std::size_t>(n));
        return;
    }
    std::uint32_t done = 0;
    const auto want = static_cast<std::uint32_t>(n);
    // string_proc may hand out the range in pieces: 0 means the whole remainder is at data, a
    // positive code is the number of bytes there. For a request of 10, a code of 4 copies 4 and
    // asks for 6 at offset 4; a code of 0 then completes it.
    while (done < want) {
        const std::uint8_t* data = nullptr;
        const int code = r->pfont->string_proc(r->pfont, static_cast<std::uint64_t>(r->pos) + done, want - done, &data);
        if (code < 0) {
            r->error = code;
            // Clears the whole output, including pieces already copied, so a failed read does not
            // leave a mix of font data and zeros. The position has not moved yet.
            std::memset(out, 0, static_cast<std::size_t>(n));
            return;
        }
        const std::uint32_t got = code == 0 ? want - done : std::min<std::uint32_t>(static_cast<std::uint32_t>(code), want - done);
        std::memcpy(out + done, data, got);
        done += got;
    }
    // Advanced once, after the last piece, because the loop adds done to the starting position for
    // every request.
    r->pos += n;
}

// The short path below gives the same bytes and position as reader_read_rest. Its condition
// excludes errors, a bad position, missing data and a range past the end, so those cases reach the
// general routine, which reports them.
void reader_Read(ttfReader* self, void* p, int n) {
    kx_ttfReader* r = R(self);
    auto* out = static_cast<std::uint8_t*>(p);
    // The common case: a few bytes (the numbers of a glyph's description,
    // read one at a time) from the glyph loaded.
    if (n > 0 && n <= 4 && !r->error && glyph_loaded(r) && r->pos >= 0 && r->glyph_data.bits.data &&
        std::int64_t{r->pos} + n <= std::int64_t{r->glyph_data.bits.size}) {
        const std::uint8_t* from = r->glyph_data.bits.data + r->pos;
        for (int k = 0; k < n; ++k) out[k] = from[k];
        r->pos += n;
        return;
    }
    reader_read_rest(r, out, n);
}

// Takes any position without a check. One out of range is noticed by the next Read, which sets the
// error.
void reader_Seek(ttfReader* self, std::int32_t pos) { R(self)->pos = pos; }
std::int32_t reader_Tell(ttfReader* self) { return R(self)->pos; }
int reader_Error(ttfReader* self) { return R(self)->error; }

bool reader_LoadGlyph(ttfReader* self, int index, const std::uint8_t** p, int* size) {
    kx_ttfReader* r = R(self);
    // The reader holds one glyph at a time. False means the slot is occupied and nothing was
    // changed; a glyph that cannot be read returns true, with a null pointer, size 0 and the error
    // set.
    if (glyph_loaded(r)) return false;
    *p = nullptr;
    *size = 0;
    // Empties the glyph data before the fetch, so a later release finds a valid empty object even
    // if get_outline fails.
    kq_glyph_data_from_string(&r->glyph_data, nullptr, 0, nullptr);
    r->extra_glyph_index = index;
    r->pos = 0;
    if (!r->pfont || !r->pfont->get_outline || index < 0) {
        r->error = kq_error_invalidfont;
        return true;
    }
    const int code = r->pfont->get_outline(r->pfont, static_cast<std::uint32_t>(index), &r->glyph_data);
    if (code < 0) {
        r->error = code;
    } else if (code > 0) {
        // A positive code is not taken as success: the glyph is refused and its data is not handed
        // out.
        r->error = kq_error_unregistered;
    } else {
        *p = r->glyph_data.bits.data;
        *size = static_cast<int>(r->glyph_data.bits.size);
    }
    return true;
}

void reader_ReleaseGlyph(ttfReader* self, int index) {
    kx_ttfReader* r = R(self);
    // The index must be that of the glyph held. A release for another glyph, or with nothing
    // loaded, does nothing, so a caller whose load was turned away cannot free someone else's
    // data.
    if (!glyph_loaded(r) || r->extra_glyph_index != index) return;
    kq_glyph_data_free(&r->glyph_data, "kx_ttfReader__ReleaseExtraGlyph");
    kq_glyph_data_from_string(&r->glyph_data, nullptr, 0, nullptr);
    r->extra_glyph_index = -1;
}

}  // namespace

int kx_ttfReader__default_get_metrics(const ttfReader* self, std::uint32_t glyph_index, bool vertical,
                                      std::int16_t* side_bearing, std::uint16_t* advance) {
    const auto* r = static_cast<const kx_ttfReader*>(self);
    kq_font_type42* pfont = r->pfont;
    // Also the answer after kx_ttfReader__set_font has been given null, since that call leaves
    // this procedure installed.
    if (!pfont || !pfont->get_metrics) return kq_error_invalidfont;
    // Entries 0 and 1 hold the side bearing for horizontal and vertical writing, entries 2 and 3
    // the advance, which is why v offsets both lookups below.
    float sbw[8] = {};
    // The font's own metrics from the glyph's bytes when the reader holds
    // them already (the outliner loads a glyph before asking): the same
    // answer without reading the glyph again.
    const int code =
        pfont->get_metrics == kq_type42_default_get_metrics && glyph_loaded(r) && r->error == 0 &&
                r->extra_glyph_index == static_cast<std::int64_t>(glyph_index)
            ? kq_type42_metrics_of_glyph(pfont, glyph_index, vertical ? 1 : 0, r->glyph_data.bits.data,
                                         r->glyph_data.bits.size, sbw)
            : pfont->get_metrics(pfont, glyph_index, vertical ? 1 : 0, sbw);
    if (code < 0) return code;
    // The metrics are fractions of the em and are scaled back to design units, with 1024 assumed
    // when the font gives no size. Adding 0.5 before floor rounds to nearest: at 2048 units an
    // advance of 0.25 becomes 512.
    const double upem = pfont->unitsPerEm ? pfont->unitsPerEm : 1024;
    const int v = vertical ? 1 : 0;
    *side_bearing = static_cast<std::int16_t>(static_cast<std::int64_t>(std::floor(upem * sbw[v] + 0.5)));
    *advance = static_cast<std::uint16_t>(static_cast<std::int64_t>(std::floor(upem * sbw[2 + v] + 0.5)));
    return 0;
}

// Returns null when the allocation fails. The reader has no font yet, and its get_metrics stays
// null until kx_ttfReader__set_font is called.
kx_ttfReader* kx_ttfReader__create(kq_memory_t* memory) {
    auto* r = static_cast<kx_ttfReader*>(kq_alloc_struct(memory, &st_kx_ttfReader, "kx_ttfReader__create"));
    if (!r) return nullptr;
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->Eof = reader_Eof;
    r->Read = reader_Read;
    r->Seek = reader_Seek;
    r->Tell = reader_Tell;
    r->Error = reader_Error;
    r->LoadGlyph = reader_LoadGlyph;
    r->ReleaseGlyph = reader_ReleaseGlyph;
    r->get_metrics = nullptr;
    r->pos = 0;
    r->error = 0;
    // Must be set before Reset below: the zero left by memset would read as glyph 0 being loaded,
    // and Reset would try to free it.
    r->extra_glyph_index = -1;
    r->memory = memory;
    r->pfont = nullptr;
    kq_glyph_data_from_string(&r->glyph_data, nullptr, 0, nullptr);
    kx_ttfReader__Reset(r);
    return r;
}

// The font is borrowed, not owned. kx_ttf_attach_pair sets it for the time of opening and then
// sets null, so a font must be set again before the reader is used for an outline.
void kx_ttfReader__set_font(kx_ttfReader* r, kq_font_type42* pfont) {
    r->pfont = pfont;
    r->get_metrics = kx_ttfReader__default_get_metrics;
}

void kx_ttfReader__destroy(kx_ttfReader* r) {
    if (!r) return;
    // Passing the held index guarantees the match that reader_ReleaseGlyph asks for, so the
    // glyph's data goes before the reader itself.
    if (glyph_loaded(r)) reader_ReleaseGlyph(r, r->extra_glyph_index);
    kq_free_object(r->memory, r, "kx_ttfReader__destroy");
}

// Clears the error and position and drops any held glyph but keeps the font, which makes the
// reader ready for the next glyph after a failure.
void kx_ttfReader__Reset(kx_ttfReader* r) {
    if (glyph_loaded(r)) {
        kq_glyph_data_free(&r->glyph_data, "kx_ttfReader__Reset");
        kq_glyph_data_from_string(&r->glyph_data, nullptr, 0, nullptr);
        r->extra_glyph_index = -1;
    }
    r->error = 0;
    r->pos = 0;
}

// ---- Exporter -------------------------------------------------------------------------

namespace {

kx_ttfExport* E(ttfExport* e) { return static_cast<kx_ttfExport*>(e); }

// Device pixels to fixed by truncation; coordinates beyond the fixed range
// are an error.
bool to_fixed(kx_ttfExport* e, const FloatPoint* p, fixed* x, fixed* y) {
    // Fixed values have 256 units to the pixel. The cast cuts towards zero: 1.999 gives 511.7 and
    // is stored as 511, while -0.3 gives -76.8 and is stored as -76.
    const double fx = p->x * 256, fy = p->y * 256;
    // Written as a negated conjunction so that a NaN, which fails each comparison, is refused as
    // well. Without the test the casts below would be undefined for large values.
    if (!(fx > -2147483648.0 && fx < 2147483647.0 && fy > -2147483648.0 && fy < 2147483647.0)) {
        e->error = kq_error_limitcheck;
        return false;
    }
    *x = static_cast<fixed>(fx);
    *y = static_cast<fixed>(fy);
    return true;
}

void exp_MoveTo(ttfExport* self, FloatPoint* p) {
    kx_ttfExport* e = E(self);
    fixed x, y;
    // The first error is kept and turns the later drawing calls into no-ops. The outliner gets no
    // result from these calls, so whoever started the drawing reads e->error afterwards.
    if (e->error || !to_fixed(e, p, &x, &y)) return;
    const int code = kx_path_add_point(e->target, x, y);
    if (code < 0) e->error = code;
}
void exp_LineTo(ttfExport* self, FloatPoint* p) {
    kx_ttfExport* e = E(self);
    fixed x, y;
    if (e->error || !to_fixed(e, p, &x, &y)) return;
    const int code = kx_path_add_line_notes(e->target, x, y, sn_none);
    if (code < 0) e->error = code;
}
void exp_CurveTo(ttfExport* self, FloatPoint* p0, FloatPoint* p1, FloatPoint* p2) {
    kx_ttfExport* e = E(self);
    fixed x0, y0, x1, y1, x2, y2;
    // All three points are converted before the path is touched, so a curve with one point out of
    // range adds nothing.
    if (e->error || !to_fixed(e, p0, &x0, &y0) || !to_fixed(e, p1, &x1, &y1) || !to_fixed(e, p2, &x2, &y2)) return;
    int code;
    // The curve starts at the path's current point, so just its two control points and its end are
    // filled in. Splitting is left to kx_curve_monotonize; without the option the curve goes in
    // whole.
    if (e->monotonize) {
        curve c{};
        c.type = s_curve;
        c.notes = sn_none;
        c.p1 = {x0, y0};
        c.p2 = {x1, y1};
        c.point = {x2, y2};
        code = kx_curve_monotonize(e->target, &c);
    } else {
        code = kx_path_add_curve_notes(e->target, x0, y0, x1, y1, x2, y2, sn_none);
    }
    if (code < 0) e->error = code;
}
void exp_Close(ttfExport* self) {
    kx_ttfExport* e = E(self);
    if (e->error) return;
    const int code = kx_path_close_subpath_notes(e->target, sn_none);
    if (code < 0) e->error = code;
}
void exp_Point(ttfExport*, FloatPoint*, bool, bool) {}
// Keeps the width in fixed units beside the outline, for grid_fit to pass on to the hinter.
void exp_SetWidth(ttfExport* self, FloatPoint* p) {
    kx_ttfExport* e = E(self);
    fixed x, y;
    if (e->error || !to_fixed(e, p, &x, &y)) return;
    e->w = {x, y};
}
void exp_DebugPaint(ttfExport*) {}

}  // namespace

void kx_ttfExport__init(kx_ttfExport* e, path* target, bool monotonize) {
    // The outliner is asked for outlines and not for single points, in line with exp_Point doing
    // nothing.
    e->want_points = false;
    e->want_outline = true;
    e->MoveTo = exp_MoveTo;
    e->LineTo = exp_LineTo;
    e->CurveTo = exp_CurveTo;
    e->Close = exp_Close;
    e->Point = exp_Point;
    e->SetWidth = exp_SetWidth;
    e->DebugPaint = exp_DebugPaint;
    e->target = target;
    e->w = {0, 0};
    e->error = 0;
    e->monotonize = monotonize;
}

// ---- Directory and pair objects ---------------------------------------------------------

namespace {

void DebugRepaint(ttfFont*) {}

kq_font_type42* base_type42(kq_font_type42* pfont) {
    kq_font* f = pfont;
    // Follows base links to the root, which is a font with no base or one that is its own base.
    // The limit of 64 steps ends the walk if the links form a longer loop.
    for (int guard = 0; guard < 64 && f->base && f->base != f; ++guard) f = f->base;
    // The cast below is valid for the two TrueType kinds alone, so with any other root the
    // warnings are kept on the font that was passed in.
    if (f->FontType != ft_TrueType && f->FontType != ft_CID_TrueType) return pfont;
    return static_cast<kq_font_type42*>(f);
}

// The callers test the two low bits: bit 0 allows fitting at the real size in decompose_matrix,
// bit 1 allows the automatic fitting of grid_fit. A font without a directory gets 2, the automatic
// kind alone.
int grid_fit_mode(const kq_font_type42* pfont) { return pfont->dir ? kq_currentgridfittt(pfont->dir) : 2; }
int align_to_pixels(const kq_font_type42* pfont) { return pfont->dir ? kq_currentaligntopixels(pfont->dir) : 0; }

}  // namespace

// The memory object, interpreter and spot analyzer belong to the directory and are shared by its
// fonts. They are obtained in that order, and a failure at any step gives back what the earlier
// steps obtained, in reverse, before null is returned.
ttfFont* ttfFont__create(kq_font_dir* dir) {
    bool made_memory = false;
    if (!dir->tt_memory) {
        auto* m = static_cast<kx_ttfMemory*>(
            kq_alloc_struct(dir->memory, &st_kx_ttfMemory, "ttfFont__create(kx_ttfMemory)"));
        if (!m) return nullptr;
        kx_ttfMemory__init(m, dir->memory);
        dir->tt_memory = m;
        made_memory = true;
    }
    auto undo_memory = [&] {
        // The memory object goes away just when this call made it and no interpreter remains,
        // since an interpreter was allocated through it and still needs it.
        if (made_memory && !dir->tt_interpreter) {
            kq_free_object(dir->memory, dir->tt_memory, "ttfFont__create(kx_ttfMemory)");
            dir->tt_memory = nullptr;
        }
    };
    if (ttfInterpreter__obtain(dir->tt_memory, &dir->tt_interpreter) != fNoError) {
        undo_memory();
        return nullptr;
    }
    if (kx_san__obtain(dir->memory, &dir->spot_analyzer) < 0) {
        ttfInterpreter__release(&dir->tt_interpreter);
        undo_memory();
        return nullptr;
    }
    // Allocated through the shared memory object, as ttfFont__destroy frees it the same way.
    auto* ttf = static_cast<ttfFont*>(dir->tt_memory->alloc_struct(dir->tt_memory, &st_ttfFont, "ttfFont__create"));
    if (!ttf) {
        kx_san__release(&dir->spot_analyzer);
        ttfInterpreter__release(&dir->tt_interpreter);
        undo_memory();
        return nullptr;
    }
    ttfFont__init(ttf, dir->tt_memory, DebugRepaint, nullptr, dir->memory);
    return ttf;
}

void ttfFont__destroy(ttfFont* ttf, kq_font_dir* dir) {
    // The font's contents are released first, while the interpreter and the memory object they may
    // depend on still exist.
    ttfFont__finit(ttf);
    dir->tt_memory->free(dir->tt_memory, ttf, "ttfFont__destroy");
    ttfInterpreter__release(&dir->tt_interpreter);
    kx_san__release(&dir->spot_analyzer);
    // A null interpreter after the release means that no other font of the directory uses it, and
    // then the memory object can go as well. It is cleared so that the next ttfFont__create makes
    // a new one.
    if (!dir->tt_interpreter && dir->tt_memory) {
        kq_free_object(dir->memory, dir->tt_memory, "ttfFont__destroy(kx_ttfMemory)");
        dir->tt_memory = nullptr;
    }
}

void decompose_matrix(const kq_font_type42* pfont, const kq_matrix* m, const kq_int_point* log2_scale,
                      bool design_grid, kq_point* scale, kq_point* origin, FloatMatrix* post, bool* dg) {
    // The lengths of the transformed unit vectors are the sizes along each axis, independent of
    // rotation. A quarter turn at size 12, with xy 12 and yx -12, gives 12 for both. The design
    // grid is chosen when both are at most 2, when the caller asks for it, or when bit 0 of the
    // grid-fit mode is clear.
    const double sx = std::hypot(static_cast<double>(m->xx), static_cast<double>(m->xy));
    const double sy = std::hypot(static_cast<double>(m->yx), static_cast<double>(m->yy));
    *dg = (sx <= 2.0 && sy <= 2.0) || design_grid || !(grid_fit_mode(pfont) & 1);
    if (align_to_pixels(pfont)) {
        origin->x = origin->y = 0;
    } else {
        // Gives the part of the offset that lies inside one pixel. Using floor keeps it
        // non-negative for negative offsets: with k of 0, 10.75 gives 0.75 and -0.25 also gives
        // 0.75.
        auto frac = [](double t, int k) {
            const double s = std::ldexp(1.0, k);
            const double v = t / s;
            const float f = static_cast<float>((v - std::floor(v)) * s);
            return f / s;
        };
        origin->x = frac(m->tx, log2_scale ? log2_scale->x : 0);
        origin->y = frac(m->ty, log2_scale ? log2_scale->y : 0);
    }
    // On the design grid the whole matrix is left to the post-transform. Otherwise the size goes
    // to the interpreter and just the direction stays here: xx 0 and xy 12 become 0 and 1. An axis
    // of length zero gets zeros in place of a division by zero.
    if (*dg) {
        post->xx = m->xx;
        post->xy = m->xy;
        post->yx = m->yx;
        post->yy = m->yy;
    } else {
        post->xx = sx > 0 ? m->xx / sx : 0;
        post->xy = sx > 0 ? m->xy / sx : 0;
        post->yx = sy > 0 ? m->yx / sy : 0;
        post->yy = sy > 0 ? m->yy / sy : 0;
    }
    // Origin and post-transform together make up the full translation: 10.75 with an origin of
    // 0.75 leaves 10 here.
    post->tx = m->tx - origin->x;
    post->ty = m->ty - origin->y;
    scale->x = sx;
    scale->y = sy;
}

void WarnPatented(kq_font_type42* pfont, const ttfFont* ttf, const char* prefix) {
    // Nothing is reported for a font opened on the design grid, where instructions for a pixel
    // size do not matter.
    if (ttf->design_grid) return;
    kq_font_type42* base = base_type42(pfont);
    // The flag sits on the base font, so the many scaled fonts derived from it give one message
    // between them.
    if (base->warned_patented) return;
    emprintf_program_ident(pfont->memory, kq_program_name(), kq_revision_number());
    errprintf(pfont->memory, "%s %.47s requires a patented True Type interpreter.\n", prefix,
              reinterpret_cast<const char*>(base->font_name.chars));
    base->warned_patented = 1;
}

void WarnBadInstruction(kq_font_type42* pfont, int glyph_index) {
    kq_font_type42* base = base_type42(pfont);
    // One flag serves both messages below, so after a failure in the font's own programs no glyph
    // of it is reported, and the other way round. A negative index stands for the font as a whole.
    if (base->warned_bad_instruction) return;
    emprintf_program_ident(pfont->memory, kq_program_name(), kq_revision_number());
    const char* name = reinterpret_cast<const char*>(base->font_name.chars);
    if (glyph_index < 0)
        errprintf(pfont->memory,
                  "Failed to interpret TT instructions in font %.47s. Continue ignoring instructions of the font.\n",
                  name);
    else
        errprintf(pfont->memory,
                  "Failed to interpret TT instructions for glyph index %d of font %.47s. Continue ignoring "
                  "instructions of the font.\n",
                  glyph_index, name);
    base->warned_bad_instruction = 1;
}

namespace {

int map_result(int code, const kx_ttfReader* r) {
    switch (code) {
        case fMemoryError: return kq_error_vmerror;
        case fUnimplemented: return kq_error_unregistered;
        // An error recorded by the reader is preferred, as it tells why the data could not be
        // read; without one the font itself is called invalid.
        default: return r->error < 0 ? r->error : kq_error_invalidfont;
    }
}

}  // namespace

int ttfFont__Open_aux(ttfFont* ttf, ttfInterpreter* tti, kx_ttfReader* r, kq_font_type42* pfont,
                      const kq_matrix* char_matrix, const kq_int_point* log2_scale, bool design_grid) {
    kq_point scale, origin;
    FloatMatrix post;
    bool dg;
    // Opening needs just the scale and the design grid choice. The origin and post-transform are
    // worked out again for each glyph in kx_ttf_outline.
    decompose_matrix(pfont, char_matrix, log2_scale, design_grid, &scale, &origin, &post, &dg);
    const int code = ttfFont__Open(tti, ttf, r, 0, dg, static_cast<float>(scale.x), static_cast<float>(scale.y));
    switch (code) {
        case fNoError: return 0;
        // Instructions that cannot be run do not make the font unusable. It is marked as patented,
        // a warning is given, and 0 is returned so that its outlines can still be drawn. A bad
        // instruction is handled the same way below.
        case fPatented:
            WarnPatented(pfont, ttf, "The font");
            ttf->patented = true;
            return 0;
        case fBadInstructionRun:
            WarnBadInstruction(pfont, -1);
            ttf->patented = true;
            return 0;
        default: return map_result(code, r);
    }
}

// ---- Paths -------------------------------------------------------------------------------

void transpose_path(path* ppath) {
    // Swapping x and y is its own inverse, so a second call restores the path. The bounding box
    // and current position are swapped with the points to keep the path consistent.
    std::swap(ppath->bbox.p.x, ppath->bbox.p.y);
    std::swap(ppath->bbox.q.x, ppath->bbox.q.y);
    std::swap(ppath->position.x, ppath->position.y);
    for (segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        std::swap(s->point.x, s->point.y);
        // Curves carry two control points besides the end point that all segments have.
        if (s->type == s_curve) {
            auto* c = static_cast<curve*>(s);
            std::swap(c->p1.x, c->p1.y);
            std::swap(c->p2.x, c->p2.y);
        }
    }
}

// ---- Automatic grid fitting -----------------------------------------------------------------

namespace {

// Handed to the stem callback as its client pointer, so the handler knows the hinter to feed and
// the pass it is in.
struct grid_fit_record {
    t1_hinter h;
    std::int32_t transpose;
    std::int32_t midx;
};

int stem_hint_handler(void* client, const kx_san_stem* stem) {
    auto* rec = static_cast<grid_fit_record*>(client);
    t1_hinter* h = &rec->h;
    // A mask other than 3 means that just one side of the stem was found, and this goes to the
    // overall hint in either pass.
    if (stem->side_mask != 3)
        return t1_hinter__overall_hstem(h, stem->x0, stem->x1 - stem->x0, stem->side_mask);
    // On the first pass the stem's coordinates are true x values and make a vertical stem. On the
    // transposed pass they are the glyph's y values and make a horizontal one.
    if (!rec->transpose) return t1_hinter__vstem(h, stem->x0, stem->x1 - stem->x0);
    if (stem->x0 <= rec->midx) return t1_hinter__hstem(h, stem->x0, stem->x1 - stem->x0);
    // A stem beyond the middle is given from its far edge with a negative width. With a middle of
    // 400, a stem from 600 to 700 is passed as 700 and -100, one from 100 to 200 as 100 and 100.
    return t1_hinter__hstem(h, stem->x1, stem->x0 - stem->x1);
}

kq_matrix scaled(const kq_matrix& m, double s) {
    return kq_matrix{static_cast<float>(m.xx * s), static_cast<float>(m.xy * s), static_cast<float>(m.yx * s),
                     static_cast<float>(m.yy * s), static_cast<float>(m.tx * s), static_cast<float>(m.ty * s)};
}

// Whether every subpath of a path ends with its closing line.
bool every_subpath_closed(path* ppath) {
    // Steps from one subpath to the next through its last segment, without visiting those between.
    // An empty path gives true, so the caller tests for that separately.
    for (const segment* s = kx_path_first_subpath(ppath); s;) {
        const segment* last = static_cast<const subpath*>(s)->last_segment;
        if (last->type != s_line_close) return false;
        s = last->next;
    }
    return true;
}

// Feeds the path into the hinter as relative moves, lines and curves.
int path_to_hinter(t1_hinter* h, path* ppath) {
    // The hinter takes relative steps, and the running point starts at the origin, so the first
    // move carries the absolute start of the glyph.
    fixed cx = 0, cy = 0;
    int code = 0;
    // Points of a wild outline can lie so far apart that their difference
    // is no fixed value: such a step is refused rather than wrapped.
    bool too_far = false;
    const auto step = [&too_far](fixed to, fixed from) -> fixed {
        // The subtraction is done in 64 bits: from 2000000000 to -2000000000 is -4000000000, which
        // no 32-bit fixed can hold. The flag lets several steps be computed and tested once.
        const std::int64_t d = std::int64_t{to} - from;
        if (d < std::numeric_limits<fixed>::min() || d > std::numeric_limits<fixed>::max()) {
            too_far = true;
            return 0;
        }
        return static_cast<fixed>(d);
    };
    for (segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        const fixed x = s->point.x, y = s->point.y;
        switch (s->type) {
            case s_start: {
                const fixed dx = step(x, cx), dy = step(y, cy);
                if (too_far) return_error(kq_error_limitcheck);
                code = t1_hinter__rmoveto(h, dx, dy);
                break;
            }
            case s_line: {
                const fixed dx = step(x, cx), dy = step(y, cy);
                if (too_far) return_error(kq_error_limitcheck);
                code = t1_hinter__rlineto(h, dx, dy);
                break;
            }
            // Needs no step of its own. The running point still moves to the close's end point
            // below, so the next subpath's move is measured from there.
            case s_line_close: code = t1_hinter__closepath(h); break;
            case s_curve: {
                const auto* c = static_cast<const curve*>(s);
                // Each step starts where the last one ended, not at the curve's start. From 0,0
                // with controls 10,0 and 20,10 and end 20,20 the steps are 10,0 then 10,10 then
                // 0,10.
                const fixed d1x = step(c->p1.x, cx), d1y = step(c->p1.y, cy);
                const fixed d2x = step(c->p2.x, c->p1.x), d2y = step(c->p2.y, c->p1.y);
                const fixed d3x = step(x, c->p2.x), d3y = step(y, c->p2.y);
                if (too_far) return_error(kq_error_limitcheck);
                code = t1_hinter__rcurveto(h, d1x, d1y, d2x, d2y, d3x, d3y);
                break;
            }
            default: return_error(kq_error_unregistered);
        }
        if (code < 0) return code;
        cx = x;
        cy = y;
    }
    return 0;
}

// Draws the outliner's glyph into a private path, finds its stems by filling that path on the
// analyzer, then passes stems and outline to the hinter, which was given ppath for its result.
// Returns a negative code on failure.
int grid_fit(kx_device_spot_analyzer* sa, path* ppath, kq_font_type42* pfont, const kq_int_point* log2_scale,
             kx_ttfExport* e, ttfOutliner* o) {
    const bool align = align_to_pixels(pfont) != 0;
    const FloatMatrix& pt = o->post_transform;
    // The transform must be copied now: pt refers to the outliner's own member, which is replaced
    // by the identity further down.
    kq_matrix_fixed m{};
    m.xx = static_cast<float>(pt.xx);
    m.xy = static_cast<float>(pt.xy);
    m.yx = static_cast<float>(pt.yx);
    m.yy = static_cast<float>(pt.yy);
    m.tx = static_cast<float>(pt.tx);
    m.ty = static_cast<float>(pt.ty);
    const double ftx = pt.tx * 256, fty = pt.ty * 256;
    // Tests the range before the casts to fixed, and refuses a NaN as well.
    if (!(std::fabs(ftx) < 2147483647.0 && std::fabs(fty) < 2147483647.0)) return_error(kq_error_limitcheck);
    m.tx_fixed = static_cast<fixed>(ftx);
    m.ty_fixed = static_cast<fixed>(fty);
    m.translation_fixed_valid = 1;
    // The glyph reaches the hinter in design units, so the font matrix, which is for a unit em, is
    // divided by the units per em. At 2048 units an xx of 1 becomes 1/2048. The base font's matrix
    // gets the same scale.
    const double upem = pfont->unitsPerEm ? pfont->unitsPerEm : 1024;
    const kq_matrix fm = scaled(pfont->FontMatrix, 1 / upem);
    const kq_font* basef = pfont->base ? pfont->base : pfont;
    const kq_matrix bfm = scaled(basef->FontMatrix, 1 / upem);

    kq_memory_t* mem = ppath->memory ? ppath->memory : pfont->memory;
    auto* rec = static_cast<grid_fit_record*>(kq_alloc_bytes(mem, sizeof(grid_fit_record), "grid_fit"));
    if (!rec) return_error(kq_error_vmerror);
    // Frees the record on every way out, but not the arrays the hinter allocates for itself. That
    // is why the error returns below call t1_hinter__free_arrays first.
    struct rec_guard {
        grid_fit_record* r;
        kq_memory_t* mem;
        ~rec_guard() { kq_free_object(mem, r, "grid_fit"); }
    } rec_free{rec, mem};
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    t1_hinter* h = &rec->h;
    const int lx = log2_scale ? log2_scale->x : 0;
    int code = t1_hinter__init(h, ppath);
    if (code < 0) return code;
    code = t1_hinter__set_mapping(h, &m, &fm, &bfm, lx, lx, 0, 0, m.tx_fixed, m.ty_fixed, align);
    if (code < 0) {
        t1_hinter__free_arrays(h);
        return code;
    }
    // With no hinting to do, the glyph is drawn straight into the caller's path. The
    // post-transform is still the real one at this point, so the result is already in device
    // space.
    if (h->hinting_off) {
        t1_hinter__free_arrays(h);
        ttfOutliner__DrawGlyphOutline(o);
        return e->error;
    }

    // The unhinted glyph in the interpreter's own units, in a path of its own.
    path glyph;
    kx_path_init_local(&glyph, mem);
    struct path_guard {
        path* p;
        ~path_guard() { kx_path_free(p, "grid_fit"); }
    } glyph_free{&glyph};
    // With the identity the drawing stays in the interpreter's units; the real transform went to
    // the hinter with its mapping. The exporter is pointed at the private path for this one
    // drawing and back again before its error is looked at.
    o->post_transform = FloatMatrix{1, 0, 0, 1, 0, 0};
    path* target = e->target;
    e->target = &glyph;
    ttfOutliner__DrawGlyphOutline(o);
    e->target = target;
    if (e->error) {
        t1_hinter__free_arrays(h);
        return e->error;
    }
    code = t1_hinter__set_font42_data(h, 1, pfont, false);
    if (code >= 0) code = t1_hinter__sbw(h, 0, 0, e->w.x, e->w.y);
    kq_fixed_rect box{};
    // A glyph without contours, such as a space, has no box to measure; its box stays zero, and
    // its width has already been given to the hinter.
    if (code >= 0 && kx_path_first_subpath(&glyph)) code = kx_path_bbox(&glyph, &box);
    if (code < 0) {
        t1_hinter__free_arrays(h);
        return code;
    }

    // The analysis reads the sides of what it filled after the fill, so the
    // fill must scan the glyph's own segments: it closes open subpaths only
    // for its own length, and scans outlines with steps of 2^31 fixed units
    // or more from a copy it frees.  Outlines like these (only broken data
    // makes them) are left without stem hints.
    if (kx_path_first_subpath(&glyph) && every_subpath_closed(&glyph) &&
        !kx_path_has_long_segments(&glyph) && !kx_path_has_long_closes(&glyph)) {
        kx_fill_params params{};
        params.rule = -1;
        params.adjust = {0, 0};
        // The box is in fixed units, hence the division by 256. Flatness is a hundredth of the
        // larger side: 1000 by 700 units gives 10, coarse enough for finding stems whatever the
        // design size.
        const double w = (static_cast<double>(box.q.x) - box.p.x) / 256, ht = (static_cast<double>(box.q.y) - box.p.y) / 256;
        params.flatness = static_cast<float>(std::max(w, ht) / 100);
        kx_device_color devc{};
        set_nonclient_dev_color(&devc, 1);
        auto* is = static_cast<kq_imager_state*>(kq_alloc_bytes(mem, sizeof(kq_imager_state), "grid_fit"));
        if (!is) {
            t1_hinter__free_arrays(h);
            return_error(kq_error_vmerror);
        }
        // The fill gets a blank imager state with nothing but the analyzer's memory in it, so
        // settings of the page's graphics state cannot affect the analysis.
        std::memset(static_cast<void*>(is), 0, sizeof *is);
        is->memory = sa->memory;
        // The analyzer's stems are used along one axis at a time, so the glyph is filled twice,
        // the second time with x and y exchanged to find the horizontal stems.
        for (int pass = 0; pass < 2 && code >= 0; ++pass) {
            rec->transpose = pass;
            rec->midx = static_cast<std::int32_t>((std::int64_t{sa->xmin} + sa->xmax) / 2);
            if (pass) transpose_path(&glyph);
            kx_san_begin(sa);
            code = sa->procs.fill_path(sa, is, &glyph, &params, &devc, nullptr);
            kx_san_end(sa);
            if (code >= 0) code = kx_san_generate_stems(sa, 0, rec, stem_hint_handler);
            // Undone even when the fill or the stem search failed, and needed on success because
            // path_to_hinter reads the same path in its true orientation.
            if (pass) transpose_path(&glyph);
        }
        kq_free_object(mem, is, "grid_fit");
        if (code < 0) {
            t1_hinter__free_arrays(h);
            return code;
        }
    }
    // Comes after the stems, so the hinter knows them all before it sees the first point. A glyph
    // that skipped the analysis is passed on in the same way, just without stem hints.
    code = path_to_hinter(h, &glyph);
    if (code < 0) {
        t1_hinter__free_arrays(h);
        return code;
    }
    return t1_hinter__endglyph(h);
}

}  // namespace

int kx_ttf_outline(ttfFont* ttf, kx_ttfReader* r, kq_font_type42* pfont, int glyph_index, const kq_matrix* m,
                   const kq_int_point* log2_scale, path* ppath, bool design_grid) {
    if (!ttf || !r) return_error(kq_error_undefined);
    if (!ttf->face || !ttf->inst || !ttf->exec) return_error(kq_error_invalidfont);   // never opened
    const int mode = grid_fit_mode(pfont);
    kq_point scale, origin;
    FloatMatrix post;
    bool dg;
    decompose_matrix(pfont, m, log2_scale, design_grid, &scale, &origin, &post, &dg);
    // The interpreter delivers points at the size the font was opened with, so just the remainder
    // of the matrix may be applied. If the font was opened at size 12 and the mode now asks for
    // the design grid, xx of 12 becomes 1; left at 12 the size would count twice.
    if (dg != ttf->design_grid) {
        // The post-transform follows the size the font was opened at (the
        // grid-fit mode may have changed since the pair was made).
        const double sx = ttf->design_grid ? 1 : scale.x, sy = ttf->design_grid ? 1 : scale.y;
        post.xx = sx > 0 ? m->xx / sx : 0;
        post.xy = sx > 0 ? m->xy / sx : 0;
        post.yx = sy > 0 ? m->yx / sy : 0;
        post.yy = sy > 0 ? m->yy / sy : 0;
    }
    kx_ttfExport e;
    kx_ttfExport__init(&e, ppath, (mode & 2) != 0);
    // Clears what the previous glyph left behind: an old error would make each read of this glyph
    // return zeros.
    kx_ttfReader__Reset(r);
    ttfOutliner o;
    ttfOutliner__init(&o, ttf, r, &e, true, false, pfont->WMode != 0);
    const int code = ttfOutliner__Outline(&o, glyph_index, &post, static_cast<float>(origin.x),
                                          static_cast<float>(origin.y));
    kq_font_dir* dir = pfont->dir;
    kx_device_spot_analyzer* sa = dir ? dir->spot_analyzer : nullptr;
    auto fit_or_draw = [&](bool fit) {
        // Without a directory there is no analyzer, and the glyph is drawn unfitted even when
        // fitting was asked for.
        if (fit && sa) return grid_fit(sa, ppath, pfont, log2_scale, &e, &o);
        // Each point draws at most one line or curve, and each contour adds
        // its start and close: room for them all at once.
        const std::uint64_t points = static_cast<std::uint32_t>(std::max(o.out.pointCount, 0));
        const std::uint64_t contours = static_cast<std::uint32_t>(std::max(o.out.contourCount, 0));
        // The reservation saves growing the path piece by piece. Negative counts were taken as 0,
        // and the total is computed in 64 bits and capped at the 32-bit limit so that a damaged
        // count cannot wrap to a small size.
        kx_path_reserve_segments(ppath, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                            points * sizeof(curve) + contours * (sizeof(subpath) + sizeof(line_close)),
                                            std::numeric_limits<std::uint32_t>::max())));
        ttfOutliner__DrawGlyphOutline(&o);
        return e.error;
    };
    switch (code) {
        // Automatic fitting applies when bit 1 is set alone. With both bits set the interpreter's
        // own instructions have already fitted the glyph, and fitting again would distort it.
        case fNoError: return fit_or_draw((mode & 3) == 2 && !design_grid);
        case fPatented:
            // The glyph's instructions did not run, so here bit 1 is enough by itself: mode 3
            // falls back to automatic fitting. The warning is given when that fallback is not
            // available.
            if (mode & 2) return fit_or_draw(!design_grid);
            WarnPatented(pfont, ttf, "Some glyphs of the font");
            return fit_or_draw(false);
        case fBadInstructionRun:
            WarnBadInstruction(pfont, glyph_index);
            // Handled like the case above, except that the warning is given whether or not
            // automatic fitting takes over.
            return fit_or_draw((mode & 2) && !design_grid);
        default: return map_result(code, r);
    }
}

// ---- The pair's objects ----------------------------------------------------------------------

int kx_ttf_attach_pair(kq_font_dir* dir, kq_font* font, ttfFont** pttf, kx_ttfReader** preader,
                       const kq_matrix* char_tm, const kq_int_point* log2_scale, int on_design_grid) {
    auto* pfont = static_cast<kq_font_type42*>(font);
    kq_matrix m = *char_tm;
    // The pair serves glyphs at many positions, so it is opened for the size and direction alone;
    // kx_ttf_outline adds the translation of each glyph.
    m.tx = m.ty = 0;
    kx_ttfReader* r = kx_ttfReader__create(dir->memory);
    if (!r) return_error(kq_error_vmerror);
    ttfFont* ttf = ttfFont__create(dir);
    if (!ttf) {
        kx_ttfReader__destroy(r);
        return_error(kq_error_vmerror);
    }
    kx_ttfReader__set_font(r, pfont);
    const int code = ttfFont__Open_aux(ttf, dir->tt_interpreter, r, pfont, &m, log2_scale, on_design_grid != 0);
    // The font was needed for the time of opening. Clearing it keeps the stored reader from
    // pointing at a font that may be freed before the pair is.
    kx_ttfReader__set_font(r, nullptr);
    if (code < 0) {
        // A font that could not be opened leaves the pair without objects:
        // the next use of the pair tries again (and fails the same way).
        ttfFont__destroy(ttf, dir);
        // The caller's two pointers are not written on this path, nor on the earlier failures, so
        // they keep the values they had.
        kx_ttfReader__destroy(r);
        return code;
    }
    *pttf = ttf;
    *preader = r;
    return code;
}

// Accepts a pair with either object missing and clears both pointers, so a second call does
// nothing. The font is destroyed before the reader it was opened with.
void kx_ttf_release_pair(kq_font_dir* dir, ttfFont** pttf, kx_ttfReader** preader) {
    if (*pttf) ttfFont__destroy(*pttf, dir);
    if (*preader) kx_ttfReader__destroy(*preader);
    *pttf = nullptr;
    *preader = nullptr;
}

}  // namespace corvane
