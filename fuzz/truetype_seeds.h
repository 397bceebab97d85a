// Seeds of the TrueType targets: small synthetic fonts made by the test
// font builder (simple and composite glyphs, control values, font and
// control-value programs, glyph programs).
#pragma once

#include <string>
#include <vector>

#include "base/truetype/ttf_test_support.h"

namespace corvane::fuzz {

template <class Write>
void truetype_seeds(Write write_seed) {
    using namespace corvane::ttf_testing;
    auto square = [](int x0, int y0, int x1, int y1) {
        return std::vector<synth_point>{{x0, y0, true}, {x0, y1, true}, {x1, y1, true}, {x1, y0, true}};
    };
    synth_font plain;
    plain.glyphs.push_back(simple_glyph({square(50, 0, 450, 700), {{100, 100, false}, {100, 300, true}, {300, 300, false}}}));
    plain.glyphs.push_back(simple_glyph({{{0, 0, false}, {0, 400, false}, {400, 400, false}, {400, 0, false}}}));
    plain.glyphs.push_back(composite_glyph({{0, 0, 0, true}, {1, 500, 0, true, 0.5}, {1, 0, 0, false}}, 0, 0, 700, 700));
    plain.glyphs.push_back({});
    write_seed("truetype", "plain", plain.build());

    synth_font hinted = plain;
    hinted.cvt = {0, 700, 400, 60, -20};
    // fpgm: FDEF 0 { MDAP[1] } ENDF; prep: SVTCA[x], push 70, SCVTCI, push 1 2, WCVTP.
    hinted.fpgm = {0xB0, 0x00, 0x2C, 0x2F, 0x2D};
    hinted.prep = {0x01, 0xB0, 70, 0x1D, 0xB1, 0x01, 0x80, 0x44};
    // Glyph programs: push 0, CALL; SVTCA y, push 1 1, MIRP; IUP x and y.
    hinted.glyphs[0] = simple_glyph({square(50, 0, 450, 700)}, {0xB0, 0x00, 0x2B, 0x00, 0xB1, 0x02, 0x01, 0xE0, 0x30, 0x31});
    hinted.glyphs[2] = composite_glyph({{0, 0, 0, true}, {1, 500, 0, true}}, 0, 0, 700, 700, {0xB0, 0x03, 0x2E, 0x30, 0x31});
    write_seed("truetype", "hinted", hinted.build());
}

}  // namespace corvane::fuzz
