// Test support for the charstring interpreters: a charstring assembler, a
// Type 1 font record over test-held charstrings and subroutines, and a
// runner that drives the interpreter through a glyph as a client does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/known_encodings.h"
#include "base/font/type1_cipher.h"
#include "base/path/path_test_support.h"
#include "base/state/imager_state.h"
#include "base/type1/t1_interp.h"

namespace corvane::testing {

using cs_bytes = std::vector<std::uint8_t>;

// Assembles Type 1 (and Type 2) charstrings.
struct cs_asm {
    // Plain bytes, without lead bytes or encryption; cs_encrypt adds those later. The methods
    // return *this so that calls can be chained.
    cs_bytes b;
    cs_asm& n(int v) {
        // One byte covers -107 to 107 as 32 to 246.
        if (v >= -107 && v <= 107) {
            b.push_back(static_cast<std::uint8_t>(v + 139));
        } else if (v >= 108 && v <= 1131) {
            // Two bytes hold 108 to 1131. For 600, w is 492, which gives 248 and 236; the largest
            // w, 1023, gives 250 and 255.
            const int w = v - 108;
            b.push_back(static_cast<std::uint8_t>(w / 256 + 247));
            b.push_back(static_cast<std::uint8_t>(w % 256));
        } else if (v <= -108 && v >= -1131) {
            // The negative counterpart stores the magnitude: -150 gives w = 42 and the bytes 251
            // and 42.
            const int w = -v - 108;
            b.push_back(static_cast<std::uint8_t>(w / 256 + 251));
            b.push_back(static_cast<std::uint8_t>(w % 256));
        } else {
            big(v);
        }
        return *this;
    }
    // The long form: 255, then four bytes with the highest first. 10000000 becomes 255 0 152 150
    // 128. Tests also call it directly when a number must have this form.
    cs_asm& big(std::int32_t v) {
        // Shifting the unsigned value yields the two's complement bytes of negative numbers.
        const auto u = static_cast<std::uint32_t>(v);
        b.insert(b.end(), {255, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                           static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
        return *this;
    }
    cs_asm& op(int o) {
        b.push_back(static_cast<std::uint8_t>(o));
        return *this;
    }
    // Two-byte operators are the prefix 12 and a second code, as in 12 16 for callothersubr.
    cs_asm& esc(int e) {
        b.push_back(12);
        b.push_back(static_cast<std::uint8_t>(e));
        return *this;
    }
    // Appends bytes as they are, for sequences the other methods would not produce.
    cs_asm& raw(std::initializer_list<std::uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    // Type 1 operators.
    cs_asm& hsbw(int sbx, int wx) { return n(sbx).n(wx).op(13); }
    cs_asm& rmoveto(int dx, int dy) { return n(dx).n(dy).op(21); }
    cs_asm& rlineto(int dx, int dy) { return n(dx).n(dy).op(5); }
    cs_asm& hlineto(int dx) { return n(dx).op(6); }
    cs_asm& vlineto(int dy) { return n(dy).op(7); }
    // Each pair is relative to the point before it, not to the curve's start.
    cs_asm& rrcurveto(int a, int b_, int c, int d, int e, int f) { return n(a).n(b_).n(c).n(d).n(e).n(f).op(8); }
    cs_asm& closepath() { return op(9); }
    cs_asm& callsubr(int i) { return n(i).op(10); }
    cs_asm& endchar() { return op(14); }
};

// The bytes a font holds: lenIV zero bytes then the charstring, encrypted
// from the charstring key when lenIV is not negative.
inline cs_bytes cs_encrypt(const cs_bytes& plain, int lenIV) {
    if (lenIV < 0) return plain;
    // The lead bytes are part of what gets encrypted, because the key for the first real byte
    // depends on all cipher bytes before it. A reader has to run them through the cipher as well
    // before dropping them.
    cs_bytes in(static_cast<std::size_t>(lenIV), 0);
    in.insert(in.end(), plain.begin(), plain.end());
    cs_bytes out(in.size());
    // The key changes with every byte, so each charstring starts again from the seed.
    std::uint16_t key = crypt_charstring_seed;
    kq_type1_encrypt(out.data(), in.data(), static_cast<std::uint32_t>(in.size()), &key);
    return out;
}

// A Type 1 font record whose glyphs are named charstrings held by the test.
class type1_font_fixture : public path_fixture {
protected:
    void SetUp() override {
        font = static_cast<kq_font_type1*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type1, &kq_font_procs_default, nullptr, "t1 test font")));
        ASSERT_NE(font, nullptr);
        font->FontType = ft_encrypted;
        // The callbacks are static and receive only the font; self() gets back to the fixture
        // through this pointer.
        font->client_data = this;
        font->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
        // Ten bytes include the terminating zero, which the size of 9 leaves out.
        std::memcpy(font->font_name.chars, "TestType1", 10);
        font->font_name.size = 9;
        // add_glyph and add_subr encrypt with the value held at the time of the call, so a test
        // that wants another lenIV must set it before adding anything.
        font->data.lenIV = 4;
        font->data.BlueScale = 0.039625f;
        font->data.procs = {glyph_data_proc, subr_data_proc, seac_data_proc, push_values_proc, pop_value_proc};
        font->data.interpret = kq_type1_interpret;
    }
    void TearDown() override {
        // The font goes back to the allocator before the base class tears down.
        kq_free_object(env.mem(), font, "t1 test font");
        path_fixture::TearDown();
    }
    static type1_font_fixture* self(kq_font_type1* f) { return static_cast<type1_font_fixture*>(f->client_data); }

    // Glyph values are indices into `names`.
    kq_glyph add_glyph(const std::string& name, const cs_bytes& plain) {
        // Adding a name again replaces its charstring, also for the glyph values handed out
        // earlier.
        glyphs[name] = cs_encrypt(plain, font->data.lenIV);
        names.push_back(name);
        return names.size() - 1;
    }
    // The subroutine's number is its position, counted from 0.
    void add_subr(const cs_bytes& plain) { subrs.push_back(cs_encrypt(plain, font->data.lenIV)); }

    static int glyph_data_proc(kq_font_type1* f, kq_glyph glyph, kq_glyph_data_t* pgd) {
        type1_font_fixture* t = self(f);
        if (glyph >= t->names.size()) return kq_error_undefined;
        const cs_bytes& b = t->glyphs[t->names[glyph]];
        kq_glyph_data_from_string(pgd, b.data(), static_cast<std::uint32_t>(b.size()), nullptr);
        return 0;
    }
    static int subr_data_proc(kq_font_type1* f, int index, bool global, kq_glyph_data_t* pgd) {
        type1_font_fixture* t = self(f);
        std::vector<cs_bytes>& v = global ? t->gsubrs : t->subrs;
        // The sign is tested first, since the cast would turn a negative index into a huge one.
        if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return kq_error_invalidfont;
        kq_glyph_data_from_string(pgd, v[index].data(), static_cast<std::uint32_t>(v[index].size()), nullptr);
        return 0;
    }
    static int seac_data_proc(kq_font_type1* f, int ccode, kq_glyph* pglyph, kq_glyph_data_t* pgd) {
        type1_font_fixture* t = self(f);
        // seac codes refer to StandardEncoding, whatever encoding the font has. The code leads to
        // a known glyph, then to its name, which is looked up among the test's glyphs: 194 leads
        // to "acute".
        const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(ccode), 0);
        kq_const_string_name str{nullptr, 0};
        if (ccode < 0 || g == kq_no_glyph || kq_c_glyph_name(g, &str) < 0) return kq_error_rangecheck;
        const std::string name(reinterpret_cast<const char*>(str.data), str.size);
        for (std::size_t i = 0; i < t->names.size(); ++i) {
            if (t->names[i] != name) continue;
            // Either result may be left out by passing null.
            if (pglyph != nullptr) *pglyph = i;
            if (pgd != nullptr) return glyph_data_proc(f, i, pgd);
            return 0;
        }
        // The code is valid but the font has no such glyph. This differs from the rangecheck above
        // for a code without a name, and lets the interpreter tell a missing piece.
        return kq_error_undefined;
    }
    static int push_values_proc(void* data, const fixed* values, int count) {
        type1_font_fixture* t = self(static_cast<kq_font_type1*>(data));
        // Appended in order, so pop_value_proc, which takes from the back, returns the last
        // argument first.
        t->pushed.insert(t->pushed.end(), values, values + count);
        return 0;
    }
    // The client's OtherSubrs return their arguments (last pushed first).
    static int pop_value_proc(void* data, fixed* value) {
        type1_font_fixture* t = self(static_cast<kq_font_type1*>(data));
        // A pop with nothing pushed fails instead of inventing a value.
        if (t->pushed.empty()) return kq_error_rangecheck;
        *value = t->pushed.back();
        t->pushed.pop_back();
        return 0;
    }

    // Runs a glyph to its end as a client does: 1 and 2 continue.  The
    // result is the last code; `states` counts the calls.
    template <class Interp, class Preset>
    int run_glyph(Interp interp, const cs_bytes& encrypted, path* out, bool outline_only,
                  const kq_matrix_fixed& ctm, Preset preset) {
        imager = kx_imager_state_template();
        imager.ctm = ctm;
        kq_type1_interp_init(&st, &imager, out, nullptr, nullptr, outline_only, 0, font);
        // The preset needs an initialised state and must act before the first interpreter call
        // reads the metrics.
        preset(st);
        kq_glyph_data_t gd;
        kq_glyph_data_from_string(&gd, encrypted.data(), static_cast<std::uint32_t>(encrypted.size()), nullptr);
        calls = 0;
        // Cleared here so that the recorded numbers belong to this run alone.
        othersubrs.clear();
        int code = interp(&st, &gd);
        // Only the first call passes the glyph; null means go on from the saved position. The
        // bound of 1000 keeps a glyph that never finishes from hanging the test.
        for (calls = 1; (code == 1 || code == 2) && calls < 1000; ++calls) code = interp(&st, nullptr);
        if (code < 0) kq_type1_state_release(&st);
        return code;
    }
    // With the unit matrix one character unit is one pixel, 256 in fixed, and outline_only
    // defaults to true so that coordinates come out unhinted.
    int run1(const cs_bytes& plain, path* out, bool outline_only = true) {
        return run_glyph(type1_call(), cs_encrypt(plain, font->data.lenIV), out, outline_only, unit_ctm(),
                         [](kq_type1_state&) {});
    }
    // The Type 1 interpreter as a two-argument call that records OtherSubrs.
    std::function<int(kq_type1_state*, const kq_glyph_data_t*)> type1_call() {
        return [this](kq_type1_state* s, const kq_glyph_data_t* g) {
            int v = -1;
            const int code = kq_type1_interpret(s, g, &v);
            // Only with code 2 does the value carry an OtherSubr number; code 1 is the metrics
            // stop.
            if (code == 2) othersubrs.push_back(v);
            return code;
        };
    }
    // A separate y scale allows device space with y growing downwards, as in unit_ctm(s, -s).
    static kq_matrix_fixed unit_ctm(float s = 1, float ys = 1) {
        kq_matrix_fixed m{};
        m.xx = s;
        m.yy = ys;
        m.translation_fixed_valid = 1;
        return m;
    }

    kq_font_type1* font = nullptr;
    std::map<std::string, cs_bytes> glyphs;
    // The position in this list is the glyph value, so entries are only appended.
    std::vector<std::string> names;
    std::vector<cs_bytes> subrs, gsubrs;
    // Arguments handed to the client and not yet popped.
    std::vector<fixed> pushed;
    std::vector<int> othersubrs;
    kq_imager_state imager{};
    // Kept after a run so that tests can read the side bearing and advance from it.
    kq_type1_state st{};
    int calls = 0;
};

}  // namespace corvane::testing
