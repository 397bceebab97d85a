// TrueType programs from outside: a font is made around random or mutated
// font, control-value and glyph programs, with random control values,
// stack contents, glyph points and zone sizes, then opened (font and
// control-value programs run) and its glyphs outlined (glyph programs run,
// in a simple glyph and in a composite).  Every run must end with a known
// result, inside the arrays.
//
// Input: 10 shape bytes (points, twilight points, control values (2 bytes),
// storage, stack elements (2 bytes), pixels per em, flags, preloaded stack
// values), the control values and preloaded values (2 bytes each), the
// points (x, y: 2 bytes each; the low bit of x marks on-curve), then the
// font, control-value and glyph programs, each a 2-byte length and its
// bytes.  Control values, storage and stack are large enough for the
// programs of real fonts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/truetype/ttf_test_support.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;
using namespace corvane::ttf_testing;

namespace {

bool known_result(int r) {
    return r == 0 || r == fTableNotFound || r == fMemoryError || r == fBadFontData || r == fPatented ||
           r == fGlyphLoadError || r == fBadInstructionRun;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input_reader in(data, size);
    const int npoints = in.range(0, 40);
    const int twilight = in.range(0, 63);
    const int ncvt = in.range(0, 1023);
    const int storage = in.range(0, 255);
    const int stack = in.range(0, 1023);
    const int ppem = in.range(1, 64);
    const std::uint8_t flags = in.byte();
    const int preload = in.range(0, 16);

    synth_font sf;
    sf.units_per_em = (flags & 1) ? 2048 : 1000;
    sf.head_flags = (flags & 2) ? 8 : 0;
    sf.maxTwilightPoints = static_cast<unsigned>(twilight);
    sf.maxStorage = static_cast<unsigned>(storage);
    sf.maxStackElements = static_cast<unsigned>(stack);
    sf.maxFunctionDefs = flags & 4 ? 4 : 256;
    sf.maxInstructionDefs = flags & 8 ? 0 : 8;
    for (int i = 0; i < ncvt; i++) sf.cvt.push_back(static_cast<std::int16_t>(in.u16()));
    std::vector<std::uint8_t> pushes;
    if (preload) {
        pushes = {0x41, static_cast<std::uint8_t>(preload)};   // NPUSHW
        for (int i = 0; i < preload; i++) {
            const std::uint32_t v = in.u16();
            pushes.push_back(static_cast<std::uint8_t>(v >> 8));
            pushes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    std::vector<std::vector<synth_point>> contours(1);
    for (int i = 0; i < npoints; i++) {
        const int x = static_cast<std::int16_t>(in.u16()) / 4, y = static_cast<std::int16_t>(in.u16()) / 4;
        contours.back().push_back({x, y, (x & 1) != 0});
        if ((y & 7) == 0 && i + 1 < npoints) contours.emplace_back();
    }
    if (contours.back().empty()) contours.pop_back();
    auto program = [&]() { return in.take(in.u16()); };
    sf.fpgm = program();
    sf.prep = program();
    std::vector<std::uint8_t> glyph_program = pushes;
    const bytes g = program();
    glyph_program.insert(glyph_program.end(), g.begin(), g.end());
    if (glyph_program.size() > 0xFFFF) glyph_program.resize(0xFFFF);
    sf.maxSizeOfInstructions = static_cast<unsigned>(glyph_program.size());
    sf.maxPoints = sf.maxCompositePoints = static_cast<unsigned>(npoints + 4);
    sf.maxContours = sf.maxCompositeContours = static_cast<unsigned>(contours.size() + 1);
    sf.glyphs.push_back(simple_glyph(contours, glyph_program));
    sf.glyphs.push_back(composite_glyph({{0, 0, 0, true}, {0, 10, 0, true}}, 0, 0, 100, 100, glyph_program));

    for (int pass = 0; pass < 2; pass++) {
        open_font f(sf.build(), pass == 1 && (flags & 16), static_cast<float>(ppem));
        if (!known_result(f.open_result)) fuzz_fail("unknown open result", std::to_string(f.open_result));
        if (f.open_result != 0 && f.open_result != fPatented && f.open_result != fBadInstructionRun) continue;
        if (pass == 1 && f.open_result != 0) f.font.patented = true;
        for (int glyph = 0; glyph < 2; glyph++) {
            recording_export exp;
            const int r = f.outline(glyph, &exp, FloatMatrix{1, 0, 0, 1, 0, 0});
            if (!known_result(r)) fuzz_fail("unknown outline result", std::to_string(r));
            const int e = f.font.exec->error;
            if (!(e == 0 || e == TT_Err_Unsupported_Projection || e == TT_Err_Out_Of_Memory ||
                  tt_is_instruction_error(e) || e == TT_Err_Bad_Argument || e == TT_Err_Invalid_CodeRange))
                fuzz_fail("unknown execution error", std::to_string(e));
        }
        // The next size reruns the control-value program.
        TT_Set_Instance_CharSizes(f.font.inst, (ppem + 3) * 64, ppem * 64);
    }
    return 0;
}
