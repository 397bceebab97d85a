// The bridge between Type 42 fonts and the TrueType interpreter: a reader
// over a Type 42 font's data (through its string procedure), an allocator
// over a memory manager, an exporter into a path, the objects a font
// directory and a font/matrix pair keep, the opening of a font for a pair,
// and the outline of one glyph in device space: the interpreter's outline
// as it is, or grid-fitted automatically by the Type 1 hinter from stems the
// spot analyzer finds.
#pragma once

#include <cstdint>

#include "base/font/font.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/truetype/ttf_font.h"

namespace corvane {

struct kq_font_type42;
struct path;
struct kq_int_point;

struct kx_ttfMemory : ttfMemory {
    kq_memory_t* memory;
};
extern const kq_struct_type_t st_kx_ttfMemory;   // "kx_ttfMemory"

struct kx_ttfReader : ttfReader {
    std::int32_t pos;                 // in the font data, or in the loaded glyph
    std::int32_t error;               // sticky; 0 when none
    std::int32_t extra_glyph_index;   // glyph loaded by LoadGlyph, -1 when none
    kq_font_type42* pfont;            // bound only for one open or outline call
    kq_memory_t* memory;
    kq_glyph_data_t glyph_data;
};
extern const kq_struct_type_t st_kx_ttfReader;   // "kx_ttfReader"

struct kx_ttfExport : ttfExport {
    path* target;
    kq_fixed_point w;
    int error;
    bool monotonize;
};
void kx_ttfExport__init(kx_ttfExport* e, path* target, bool monotonize);

// ---- Reader -------------------------------------------------------------------
kx_ttfReader* kx_ttfReader__create(kq_memory_t* memory);
void kx_ttfReader__set_font(kx_ttfReader* r, kq_font_type42* pfont);
void kx_ttfReader__destroy(kx_ttfReader* r);
void kx_ttfReader__Reset(kx_ttfReader* r);
int kx_ttfReader__default_get_metrics(const ttfReader* r, std::uint32_t glyph_index, bool vertical,
                                      std::int16_t* side_bearing, std::uint16_t* advance);

// ---- Memory -------------------------------------------------------------------
// Initialises a record over a memory manager (the directory keeps one).
void kx_ttfMemory__init(kx_ttfMemory* m, kq_memory_t* memory);

// ---- Directory and pair objects ----------------------------------------------------
ttfFont* ttfFont__create(kq_font_dir* dir);
void ttfFont__destroy(ttfFont* ttf, kq_font_dir* dir);
// 0 or negative; failures of the font's programs warn once and switch the
// font's instructions off.
int ttfFont__Open_aux(ttfFont* ttf, ttfInterpreter* tti, kx_ttfReader* r, kq_font_type42* pfont,
                      const kq_matrix* char_matrix, const kq_int_point* log2_scale, bool design_grid);

// Splits the character matrix into the interpreter's size and what is applied
// after it.  *dg is set when the interpreter runs on the design grid.
void decompose_matrix(const kq_font_type42* pfont, const kq_matrix* char_matrix, const kq_int_point* log2_scale,
                      bool design_grid, kq_point* scale, kq_point* origin, FloatMatrix* post, bool* dg);

// Swaps x and y of the box, every point and every control point of a path.
void transpose_path(path* ppath);

void WarnPatented(kq_font_type42* pfont, const ttfFont* ttf, const char* prefix);
void WarnBadInstruction(kq_font_type42* pfont, int glyph_index);

// The bridge objects of a pair (used by the character cache).
int kx_ttf_attach_pair(kq_font_dir* dir, kq_font* font, ttfFont** pttf, kx_ttfReader** preader,
                       const kq_matrix* char_tm, const kq_int_point* log2_scale, int on_design_grid);
void kx_ttf_release_pair(kq_font_dir* dir, ttfFont** pttf, kx_ttfReader** preader);

}  // namespace corvane
