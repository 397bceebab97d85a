// Opening one TrueType font for one size and outlining its glyphs.
//
// A `ttfInterpreter` is shared by every font of a font directory: it holds
// the single execution context and the component buffer of composite
// glyphs.  A `ttfFont` opens one font (running its font program and its
// control-value program); a `ttfOutliner` loads one glyph, runs its glyph
// program and hands the result to an exporter as moveto/lineto/curveto/
// close calls, raising quadratic splines to cubic curves.
#pragma once

#include <cstdint>

#include "base/truetype/ttf_common.h"
#include "base/truetype/ttf_objects.h"

namespace corvane {

// One component of a composite glyph being loaded.
struct ttfSubGlyphUsage {
    FixMatrix m;            // a, b, c, d in 16.16; tx, ty: offset in 26.6 × 1024
    std::int32_t index;
    std::uint16_t flags;
    std::int16_t arg1, arg2;
};

struct ttfInterpreter {
    TExecution_Context* exec;
    ttfSubGlyphUsage* usage;
    std::int32_t usage_size;
    std::int32_t usage_top;
    std::int32_t lock;
    ttfMemory* ttf_memory;
};
extern const kq_struct_type_t st_ttfInterpreter;

struct ttfPtrElem {
    std::int32_t nPos;
    std::int32_t nLen;
};

struct ttfFont {
    ttfPtrElem t_cvt_, t_fpgm, t_glyf, t_head, t_hhea, t_hmtx, t_vhea, t_vmtx, t_loca, t_maxp, t_prep, t_cmap;
    std::uint16_t nUnitsPerEm;
    std::uint16_t nFlags;            // 'head' flags
    std::uint16_t nNumGlyphs;
    std::uint16_t nMaxComponents;    // maxComponentElements, at least 10
    std::uint16_t nLongMetricsVert;
    std::uint16_t nLongMetricsHorz;
    std::uint16_t nIndexToLocFormat;
    bool patented;                    // the font's instructions are disabled
    bool design_grid;                 // opened at unitsPerEm pixels per em
    bool programs_spent;              // a glyph program ran out of its budget: glyph programs are not run
    TFace* face;
    TInstance* inst;
    TExecution_Context* exec;
    ttfInterpreter* tti;
    void (*DebugRepaint)(ttfFont* font);
    int (*DebugPrint)(ttfFont* font, const char* fmt, ...);
    ttfMemory* ttf_memory;
    void* memory;                     // the host's memory, kept for the host
};
extern const kq_struct_type_t st_ttfFont;

struct ttfGlyphShape {
    bool bCompositeGlyph;
    std::int32_t contourCount;
    std::int32_t pointCount;
    struct {
        F26Dot6 x, y;
    } advance;
    F26Dot6 sideBearing;
    F26Dot6 xMin, yMin, xMax, yMax;
};

struct ttfOutliner {
    bool bOutline;        // want_outline
    bool bFirst;          // first_flag
    bool bVertical;
    std::int32_t nPointsTotal;
    std::int32_t nContoursTotal;
    F26Dot6 lastX, lastY;
    ttfReader* r;
    ttfExport* exp;
    ttfFont* pFont;
    ttfGlyphShape out;
    FloatMatrix post_transform;
    std::int32_t depth;   // nesting of composite glyphs being loaded
    std::int32_t component_loads;   // components loaded for this outline so far
    const F26Dot6* zone_origin;   // first point of the glyph zone (components load behind it)
};

int ttfInterpreter__obtain(ttfMemory* mem, ttfInterpreter** ptti);
void ttfInterpreter__release(ttfInterpreter** ptti);

void ttfFont__init(ttfFont* font, ttfMemory* mem, void (*DebugRepaint)(ttfFont*),
                   int (*DebugPrint)(ttfFont*, const char*, ...), void* memory);
void ttfFont__finit(ttfFont* font);
int ttfFont__Open(ttfInterpreter* tti, ttfFont* font, ttfReader* r, unsigned nTTC, bool design_grid,
                  float w, float h);

void ttfOutliner__init(ttfOutliner* self, ttfFont* font, ttfReader* r, ttfExport* exp, bool bOutline,
                       bool bFirst, bool bVertical);
int ttfOutliner__Outline(ttfOutliner* self, int glyphIndex, const FloatMatrix* m1, float orig_x,
                         float orig_y);
void ttfOutliner__DrawGlyphOutline(ttfOutliner* self);

}  // namespace corvane
