// Type 2 charstrings through the real interpreter and hinter: a glyph, its
// local and global subroutines and two glyphs that an endchar seac may name
// (the base for code 65, the accent for any other code but 0, which has no
// glyph) in a compact font record, encrypted with the font's cipher when
// lenIV is 4.  The glyph runs as a client runs it (a width result
// continues), unhinted and hinted at a fuzzed scale, then the seac pieces
// are scanned and the glyph outlined through the font's glyph_outline
// procedure.  A run that does not end within its call budget, a result
// outside 0..1 or a leak is a finding.
//
// Input: flags byte (bit 0 encrypted, bit 1 y flip, bit 2 preset side
// bearing and width, bit 3 blue zones), scale byte, then charstrings as a
// 2-byte length and bytes: the glyph, the base, the accent, then
// subroutines to the end, odd ones local and even ones global.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/type1/t1_interp.h"
#include "fuzz/charstring_fuzz_font.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

using namespace charstring_fuzz;

void run_glyph(kq_font_type1* font, kq_memory_t* mem, float scale, bool flip, bool outline_only, bool preset) {
    path p;
    kx_path_init_local(&p, mem);
    kq_imager_state is;
    kq_type1_state st;
    kq_glyph_data_t gd = begin_glyph(&st, &is, &p, font, scale, flip, outline_only, preset);
    int code = kq_type2_interpret(&st, &gd);
    int calls = 1;
    while (code == 1 && calls <= static_cast<int>(kq_type1_byte_budget)) {
        code = kq_type2_interpret(&st, nullptr);
        ++calls;
    }
    if (code == 1) fuzz::fuzz_fail("type2 charstring: the glyph does not end");
    if (code > 1) fuzz::fuzz_fail("type2 charstring: result out of range", std::to_string(code));
    if (code < 0) kq_type1_state_release(&st);
    kx_path_free(&p, "fuzz_type2_charstring");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    fuzz::input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    const float scale = static_cast<float>(in.range(1, 255)) / 1000.0f;
    font_data held_font;
    held_font.separate_globals = true;
    const bool encrypt = (flags & 1) != 0;
    read_charstrings(in, encrypt, held_font);
    {
        fuzz::fuzz_env env;
        auto* font = static_cast<kq_font_type1*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type1, &kq_font_procs_default, nullptr, "fuzz font")));
        if (font == nullptr) fuzz::fuzz_fail("font allocation");
        font->FontType = ft_encrypted2;
        font->client_data = &held_font;
        font->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
        font->data.lenIV = encrypt ? 4 : -1;
        font->data.BlueScale = 0.039625f;
        if (flags & 8) {
            font->data.BlueValues.count = 4;
            const float blues[4] = {-15, 0, 700, 715};
            std::memcpy(font->data.BlueValues.values, blues, sizeof blues);
            font->data.StdVW.count = 1;
            font->data.StdVW.values[0] = 80;
        }
        font->data.WeightVector.count = 2;
        font->data.WeightVector.values[0] = 0.5f;
        font->data.WeightVector.values[1] = 0.5f;
        font->data.procs = {glyph_data, subr_data, seac_data, push_values, pop_value};
        font->data.interpret = kq_type2_interpret_proc;
        font->data.subroutine_bias = 107;
        font->data.global_subroutine_bias = 107;
        font->data.defaultWidthX = 500 * 256;
        font->data.nominalWidthX = 20 * 256;
        const bool flip = (flags & 2) != 0, preset = (flags & 4) != 0;
        run_glyph(font, env.mem(), scale, flip, true, preset);
        held_font.values.clear();
        run_glyph(font, env.mem(), scale, flip, false, preset);
        held_font.values.clear();
        kq_char codes[2];
        kq_glyph_data_t gd;
        glyph_data(font, 0, &gd);
        kq_type1_piece_codes(font, &gd, codes);
        path outline;
        kx_path_init_local(&outline, env.mem());
        double sbw[4];
        const kq_matrix m{0.05f, 0, 0, -0.05f, 10, 10};
        kq_type1_glyph_outline(font, 0, 0, &m, &outline, sbw);
        kx_path_free(&outline, "fuzz_type2_charstring");
        kq_free_object(env.mem(), font, "fuzz font");
        env.finish("type2_charstring");
    }
    return 0;
}
