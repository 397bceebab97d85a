// TrueType fonts from outside: the font is opened (its font program and
// control-value program run) on the design grid and at 12 pixels per em,
// and every glyph (up to 4096) is outlined and drawn at both sizes.
//
// Input: the font file.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/truetype/ttf_test_support.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// NaN and both infinities fail here, so one bad coordinate in either axis ends the run through
// fuzz_fail.
void check(const FloatPoint* p) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) fuzz_fail("a point that is not finite");
}

// Passes every point the outliner hands out to check(); Close and DebugPaint receive no
// coordinates, so they do nothing.
struct checking_export : ttfExport {
    checking_export() {
        want_points = true;
        want_outline = true;
        MoveTo = [](ttfExport*, FloatPoint* p) { check(p); };
        LineTo = [](ttfExport*, FloatPoint* p) { check(p); };
        CurveTo = [](ttfExport*, FloatPoint* a, FloatPoint* b, FloatPoint* c) { check(a), check(b), check(c); };
        Close = [](ttfExport*) {};
        Point = [](ttfExport*, FloatPoint* p, bool, bool) { check(p); };
        SetWidth = [](ttfExport*, FloatPoint* p) { check(p); };
        DebugPaint = [](ttfExport*) {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        fuzz_env env;
        ttf_testing::kq_ttf_memory mem(env.mem());
        ttfInterpreter* tti = nullptr;
        if (ttfInterpreter__obtain(&mem, &tti) == 0) {
            // Both passes share one interpreter, but each gets its own reader and font, so the
            // second open starts from the first byte again.
            for (int pass = 0; pass < 2; pass++) {
                const bool design_grid = pass == 0;
                ttfByteReader reader;
                ttfByteReader__init(&reader, data, size, 0);
                ttfFont font;
                ttfFont__init(&font, &mem, nullptr, nullptr, nullptr);
                const int code = ttfFont__Open(tti, &font, &reader, 0, design_grid, 12, 12);
                // These two results still lead to outlining, with the font marked first; any other
                // nonzero result goes straight to ttfFont__finit.
                if (code == fPatented || code == fBadInstructionRun) font.patented = true;
                if (code == 0 || code == fPatented || code == fBadInstructionRun) {
                    std::int32_t n = ttfByteReader__glyph_count(&reader);
                    // Bounds the work per input: a count of 65535 is cut to glyphs 0 to 4095.
                    if (n > 4096) n = 4096;
                    const FloatMatrix m{12, 0, 0, 12, 0, 0};
                    for (std::int32_t g = 0; g < n; g++) {
                        checking_export exp;
                        ttfOutliner o;
                        ttfOutliner__init(&o, &font, &reader, &exp, true, false, false);
                        const int r = ttfOutliner__Outline(&o, g, &m, 0, 0);
                        if (r == 0 || r == fPatented || r == fBadInstructionRun) ttfOutliner__DrawGlyphOutline(&o);
                        // Checked after failed outlines too, so the error paths must also leave
                        // the reader with a negative glyph_index.
                        if (reader.glyph_index >= 0) fuzz_fail("a glyph left loaded", std::to_string(g));
                        // The reader serves all glyphs of a pass, so an error left by one would
                        // otherwise still be set for the next.
                        reader.error = 0;
                    }
                }
                // Reached after a failed open as well, and before the interpreter the font was
                // opened with is released.
                ttfFont__finit(&font);
            }
            ttfInterpreter__release(&tti);
        }
        env.finish("truetype");
    }
    return 0;
}
