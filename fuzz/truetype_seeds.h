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

    // Programs: shape bytes, control values, stack values, points, then
    // font, control-value and glyph programs.
    auto programs = [&](const std::string& name, std::vector<std::uint8_t> fpgm, std::vector<std::uint8_t> prep,
                        std::vector<std::uint8_t> glyph) {
        byte_writer w;
        for (unsigned v : {4u, 4u, 3u, 8u, 64u, 12u, 0u, 2u}) w.u8(v);
        for (int v : {640, 1280, 64}) w.s16(v);   // control values
        for (int v : {1, 2}) w.s16(v);            // stack values
        for (int v : {0, 0, 400, 1, 400, 801, 1, 800}) w.s16(v);   // four points
        for (auto* p : {&fpgm, &prep, &glyph}) {
            w.u16(static_cast<unsigned>(p->size()));
            w.bytes(*p);
        }
        write_seed("truetype_programs", name, w.b);
    };
    programs("empty", {}, {}, {});
    programs("functions", {0xB0, 0x00, 0x2C, 0xB0, 0x01, 0x2E, 0x2D},
             {0xB0, 0x44, 0x1D, 0xB1, 0x01, 0x80, 0x44},
             {0xB0, 0x00, 0x2B, 0x00, 0xB2, 0x02, 0x01, 0x00, 0xE4, 0x01, 0x30, 0x31});
    programs("moves", {}, {0x4B, 0xB0, 0x0C, 0x54, 0x58, 0xB0, 0x38, 0x76, 0x59},
             {0x01, 0xB1, 0x00, 0x02, 0x11, 0x12, 0xB0, 0x03, 0x39, 0xB0, 0x01, 0xC4, 0xB1, 0x01, 0x02,
              0x27, 0xB3, 0x01, 0x00, 0x02, 0x03, 0x0F, 0x31, 0x30});
    programs("loops", {0xB0, 0x00, 0x2C, 0xB0, 0x01, 0x2D}, {0xB1, 0x05, 0x00, 0x2A},
             {0xB0, 0x03, 0x17, 0xB3, 0x00, 0x01, 0x02, 0x03, 0x00, 0x32, 0xB8, 0xFF, 0xFD, 0x1C});
    programs("diagonal", {}, {}, {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0B, 0xB0, 0x01, 0x2F, 0xB9, 0x2D, 0x41, 0x2D,
                                  0x41, 0x0A, 0xB0, 0x01, 0x2F});
}

}  // namespace corvane::fuzz
