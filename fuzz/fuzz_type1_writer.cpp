// Type 1 charstrings through the font-program writers: the charstrings of
// a Type 1 font record (a glyph, the seac base for code 65 and the accent
// for other codes, subroutines) written as a Type 1 font program in the
// three forms the writers use (binary with the zero trailer and lenIV 0,
// hexadecimal, clear) and as a one-glyph subset, and each glyph converted
// to a Type 2 charstring, measured in a counting stream and written, then
// run through the real Type 2 interpreter from a compact font record that
// holds the converted charstrings.  Section lengths that do not add up to
// the output, an encrypted part that does not decrypt to the Private
// dictionary, a conversion whose measured and written lengths differ, a
// Type 2 run that does not end or a leak is a finding; every output is
// measured in a counting stream first and must be written at that length.
//
// Input: as type1_charstring: flags byte (bit 0 encrypted, bit 1 subset),
// a byte the target does not use, then charstrings as a 2-byte length and
// bytes: the glyph, the base, the accent, then subroutines to the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/known_encodings.h"
#include "base/font/type1_cipher.h"
#include "base/fontwrite/psf_t1_to_t2.h"
#include "base/fontwrite/psf_type1.h"
#include "base/path/path.h"
#include "base/stream/stream.h"
#include "base/type1/t1_interp.h"
#include "fuzz/charstring_fuzz_font.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

using namespace charstring_fuzz;

const char* const t1w_glyph_names[3] = {"g", "A", "acute"};

int t1w_subr_data(kq_font_type1* f, int index, bool, kq_glyph_data_t* pgd) {
    font_data* h = held(f);
    if (index < 0 || static_cast<std::size_t>(index) >= h->subrs.size()) return kq_error_rangecheck;
    kq_glyph_data_from_string(pgd, h->subrs[index].data(), static_cast<std::uint32_t>(h->subrs[index].size()),
                              nullptr);
    return 0;
}
int t1w_glyph_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    if (glyph >= 3) return kq_error_rangecheck;
    pstr->data = reinterpret_cast<const std::uint8_t*>(t1w_glyph_names[glyph]);
    pstr->size = static_cast<std::uint32_t>(std::strlen(t1w_glyph_names[glyph]));
    return 0;
}
int t1w_enumerate(kq_font*, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    if (*pindex < 0 || *pindex >= 3) {
        *pindex = 0;
        return 0;
    }
    *pglyph = static_cast<kq_glyph>(*pindex);
    ++*pindex;
    return 0;
}
kq_glyph t1w_encode(kq_font*, kq_char chr, kq_glyph_space_t) {
    return chr == 65 ? 1 : chr == 194 ? 2 : chr == 103 ? 0 : kq_no_glyph;
}

// Measured in a counting stream, then written into a buffer of that size
// (as the writers' callers do): the two must agree.
struct t1w_out {
    int code;
    fuzz::bytes data;
};
template <class Write>
t1w_out t1w_write(Write w) {
    stream count;
    s_init(&count, nullptr);
    swrite_position_only(&count);
    const int measured = w(&count);
    const std::int64_t size = stell(&count);
    if (size > (std::int64_t{1} << 24)) fuzz::fuzz_fail("type1 writer: output past 16 MB");
    fuzz::bytes buf(static_cast<std::size_t>(size));
    stream s;
    s_init(&s, nullptr);
    swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
    t1w_out out;
    out.code = w(&s);
    if (out.code != measured || s.end_status < 0 || stell(&s) != size)
        fuzz::fuzz_fail("type1 writer: measured and written differ", std::to_string(size));
    out.data = buf;
    return out;
}

void t1w_write_font(kq_font_type1* font, int options, bool subset) {
    int lengths[3] = {-1, -1, -1};
    const kq_glyph list[1] = {0};
    const t1w_out out = t1w_write([&](stream* s) {
        return psf_write_type1_font(s, font, options, subset ? list : nullptr, subset ? 1 : 0, nullptr, lengths);
    });
    if (out.code < 0) return;
    if (static_cast<std::size_t>(lengths[0]) + static_cast<std::size_t>(lengths[1]) +
            static_cast<std::size_t>(lengths[2]) != out.data.size())
        fuzz::fuzz_fail("type1 writer: section lengths", std::to_string(out.data.size()));
    if (!(options & WRITE_TYPE1_EEXEC) || (options & WRITE_TYPE1_ASCIIHEX)) return;
    // The encrypted part is the Private dictionary behind four lead-in bytes.
    const char head[] = "dup /Private 17 dict";
    fuzz::bytes plain(out.data.begin() + lengths[0], out.data.begin() + lengths[0] + lengths[1]);
    std::uint16_t key = crypt_eexec_seed;
    kq_type1_decrypt(plain.data(), plain.data(), static_cast<std::uint32_t>(plain.size()), &key);
    if (plain.size() < 4 + sizeof head - 1 || std::memcmp(plain.data() + 4, head, sizeof head - 1) != 0)
        fuzz::fuzz_fail("type1 writer: the encrypted part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    fuzz::input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    in.byte();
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
        std::memcpy(font->font_name.chars, "Fuzz Font", 10);
        font->font_name.size = 9;
        font->encoding_index = (flags & 2) ? -1 : 0;
        font->procs.glyph_name = t1w_glyph_name;
        font->procs.enumerate_glyph = t1w_enumerate;
        font->procs.encode_char = t1w_encode;
        font->procs.glyph_info = kq_type1_glyph_info;
        font->data.lenIV = encrypt ? 4 : -1;
        font->data.BlueScale = 0.039625f;
        font->data.WeightVector.count = 2;
        font->data.WeightVector.values[0] = 0.5f;
        font->data.WeightVector.values[1] = 0.5f;
        font->data.procs = {glyph_data, t1w_subr_data, seac_data, push_values, pop_value};
        font->data.interpret = kq_type1_interpret;

        const bool subset = (flags & 2) != 0;
        t1w_write_font(font, WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD | WRITE_TYPE1_WITH_LENIV, subset);
        t1w_write_font(font, WRITE_TYPE1_EEXEC | WRITE_TYPE1_ASCIIHEX | WRITE_TYPE1_EEXEC_MARK, subset);
        t1w_write_font(font, 0, subset);

        // Each glyph converted: measured, then written.
        font_data converted;
        for (kq_glyph g = 0; g < 3; ++g) {
            kq_glyph_data_t gd;
            glyph_data(font, g, &gd);
            const t1w_out out = t1w_write([&](stream* s) { return psf_convert_type1_to_type2(s, &gd, font); });
            converted.glyphs.push_back(out.code >= 0 ? out.data : fuzz::bytes{});
        }

        // The converted glyph through the Type 2 interpreter.
        held_font.values.clear();
        font->client_data = &converted;
        font->FontType = ft_encrypted2;
        font->data.lenIV = -1;
        font->data.interpret = kq_type2_interpret_proc;
        path p;
        kx_path_init_local(&p, env.mem());
        kq_type1_state st;
        kq_type1_interp_init(&st, nullptr, &p, nullptr, nullptr, true, 0, font);
        kq_glyph_data_t gd;
        glyph_data(font, 0, &gd);
        int code = kq_type2_interpret(&st, &gd);
        for (std::uint32_t calls = 1; code == 1 && calls <= kq_type1_byte_budget; ++calls)
            code = kq_type2_interpret(&st, nullptr);
        if (code == 1) fuzz::fuzz_fail("type1 to type2: the converted glyph does not end");
        if (code > 1) fuzz::fuzz_fail("type1 to type2: result out of range", std::to_string(code));
        if (code < 0) kq_type1_state_release(&st);
        kx_path_free(&p, "fuzz_type1_writer");
        kq_free_object(env.mem(), font, "fuzz font");
        env.finish("type1_writer");
    }
    return 0;
}
