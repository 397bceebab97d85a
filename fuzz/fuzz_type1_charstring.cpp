// Type 1 charstrings through the real interpreter and hinter: a glyph, its
// subroutines and two glyphs that seac may name (the base for code 65, the
// accent for any other code but 0, which has no glyph) in a Type 1 font
// record, encrypted with the font's cipher when lenIV is 4.  The glyph runs
// as a client runs it (side bearing and OtherSubr results continue, the
// client's OtherSubrs hand back their arguments), unhinted and hinted at a
// fuzzed scale, then the seac pieces are scanned and glyph_info asked.  A
// run that does not end within its call budget, a result outside 0..2 or a
// leak is a finding.
//
// With bit 4 of the flags the three glyphs (.notdef, A, acute) are also
// converted and written as a compact font program (measured, then written;
// bit 1 adds a one-glyph subset), which is read back by the tests' reader
// and every glyph drawn by the real Type 2 interpreter: a program measured
// and written differently, one that does not read back, or a layout that
// does not end is a finding.
//
// Input: flags byte (bit 0 encrypted, bit 1 y flip, bit 2 preset side
// bearing and width, bit 3 blue zones, bit 4 CFF), scale byte, then charstrings as a
// 2-byte length and bytes: the glyph, the base, the accent, then
// subroutines to the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/fontwrite/psf_cff.h"
#include "base/fontwrite/psf_cff_test_support.h"
#include "base/stream/stream.h"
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
    int value = 0;
    int code = kq_type1_interpret(&st, &gd, &value);
    int calls = 1;
    while ((code == 1 || code == 2) && calls <= static_cast<int>(kq_type1_byte_budget)) {
        code = kq_type1_interpret(&st, nullptr, &value);
        ++calls;
    }
    if (code == 1 || code == 2) fuzz::fuzz_fail("type1 charstring: the glyph does not end");
    if (code > 2) fuzz::fuzz_fail("type1 charstring: result out of range", std::to_string(code));
    if (code < 0) kq_type1_state_release(&st);
    kx_path_free(&p, "fuzz_type1_charstring");
}

const char* const cff_glyph_names[3] = {".notdef", "A", "acute"};

int cff_glyph_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    if (glyph >= 3) return kq_error_rangecheck;
    pstr->data = reinterpret_cast<const std::uint8_t*>(cff_glyph_names[glyph]);
    pstr->size = static_cast<std::uint32_t>(std::strlen(cff_glyph_names[glyph]));
    return 0;
}
int cff_enumerate_glyph(kq_font*, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    if (*pindex < 0 || *pindex >= 3) {
        *pindex = 0;
        return 0;
    }
    *pglyph = static_cast<kq_glyph>((*pindex)++);
    return 0;
}
kq_glyph cff_encode_char(kq_font*, kq_char chr, kq_glyph_space_t) {
    return chr == 65 ? 1 : chr == 194 || chr == 225 ? 2 : kq_no_glyph;
}

// The font (or a subset of one glyph) as a compact font program, read back.
void write_cff_and_reread(kq_font_type1* font, kq_memory_t* mem, bool subset) {
    font->procs.glyph_name = cff_glyph_name;
    font->procs.enumerate_glyph = cff_enumerate_glyph;
    font->procs.encode_char = cff_encode_char;
    font->procs.glyph_info = kq_type1_glyph_info;
    const kq_glyph list[1] = {2};
    const int options = WRITE_TYPE2_NO_LENIV | WRITE_TYPE2_CHARSTRINGS | WRITE_TYPE2_AR3;
    stream count;
    s_init(&count, mem);
    swrite_position_only(&count);
    int code = psf_write_type2_font(&count, font, options, subset ? list : nullptr, subset ? 1 : 0, nullptr, nullptr);
    if (code < 0) return;   // refused: a glyph that does not convert, no usable glyph
    std::vector<std::uint8_t> program(static_cast<std::size_t>(stell(&count)));
    stream s;
    s_init(&s, mem);
    swrite_string(&s, program.data(), static_cast<std::uint32_t>(program.size()));
    code = psf_write_type2_font(&s, font, options, subset ? list : nullptr, subset ? 1 : 0, nullptr, nullptr);
    if (code < 0) fuzz::fuzz_fail("cff writer: measured but not written", std::to_string(code));
    if (static_cast<std::size_t>(stell(&s)) != program.size()) fuzz::fuzz_fail("cff writer: measured and written lengths differ");
    corvane::testing::cff_reader r;
    if (!r.parse(program.data(), program.size())) fuzz::fuzz_fail("cff writer: the program does not read back", r.error);
    if (r.charstrings.empty() || r.charstrings.size() > 3) fuzz::fuzz_fail("cff writer: glyph count");
    corvane::testing::cff_read_font rf;
    if (!rf.make(mem, &r, -1)) fuzz::fuzz_fail("cff writer: read font allocation");
    for (std::size_t g = 0; g < r.charstrings.size(); ++g) {
        path p;
        kx_path_init_local(&p, mem);
        double sbw[4] = {0, 0, 0, 0};
        kq_type1_glyph_outline(rf.font, 0, g, nullptr, &p, sbw);
        kx_path_free(&p, "fuzz_type1_charstring");
    }
    rf.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    fuzz::input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    const float scale = static_cast<float>(in.range(1, 255)) / 1000.0f;
    font_data held_font;
    const bool encrypt = (flags & 1) != 0;
    read_charstrings(in, encrypt, held_font);
    {
        fuzz::fuzz_env env;
        auto* font = static_cast<kq_font_type1*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type1, &kq_font_procs_default, nullptr, "fuzz font")));
        if (font == nullptr) fuzz::fuzz_fail("font allocation");
        font->FontType = ft_encrypted;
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
        font->data.interpret = kq_type1_interpret;
        const bool flip = (flags & 2) != 0, preset = (flags & 4) != 0;
        run_glyph(font, env.mem(), scale, flip, true, preset);
        held_font.values.clear();
        run_glyph(font, env.mem(), scale, flip, false, preset);
        held_font.values.clear();
        kq_char codes[2];
        kq_glyph_data_t gd;
        glyph_data(font, 0, &gd);
        kq_type1_piece_codes(font, &gd, codes);
        kq_glyph pieces[2];
        kq_glyph_info_t info{};
        info.pieces = pieces;
        kq_type1_glyph_info(font, 0, nullptr, GLYPH_INFO_WIDTH0 | GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info);
        if (flags & 16) write_cff_and_reread(font, env.mem(), (flags & 2) != 0);
        kq_free_object(env.mem(), font, "fuzz font");
        env.finish("type1_charstring");
    }
    return 0;
}
