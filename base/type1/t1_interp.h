// Type 1 fonts and the interpreter of their glyph programs (charstrings).
//
// `kq_font_type1` is a base font followed by the Type 1 data: the procedures
// that hand out charstrings and subroutines, the encryption length, the
// subroutine biases and the hint values the hinter reads.  The same record
// serves compact (FontType 2) fonts, whose charstrings run through
// kq_type2_interpret.
//
// A glyph is run through a `kq_type1_state`: kq_type1_interp_init, then
// kq_type1_interpret (or kq_type2_interpret) repeatedly until it returns 0.
// Result 1 means the side bearing and width are known (the client may look
// at them, then calls again with no charstring); result 2 asks the client to
// run an OtherSubr whose number is in *pvalue (its arguments were handed to
// the font's push_values).  Every path and hint operator goes to the Type 1
// hinter, whose record starts the state.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/font.h"
#include "base/geom/fixed.h"
#include "base/type1/t1_hinter.h"

namespace corvane {

struct kq_font_type1;
struct kq_type1_state;
struct kq_imager_state;
struct path;

struct kq_type1_data_procs {
    // The glyph's charstring.
    int (*glyph_data)(kq_font_type1* font, kq_glyph glyph, kq_glyph_data_t* pgd);
    // A local (global false) or global subroutine by its biased index.
    int (*subr_data)(kq_font_type1* font, int index, bool global, kq_glyph_data_t* pgd);
    // The charstring of a character of the standard encoding (the glyph too
    // when pglyph is given); -21 when the code has no glyph in the font.
    int (*seac_data)(kq_font_type1* font, int ccode, kq_glyph* pglyph, kq_glyph_data_t* pgd);
    // OtherSubr arguments handed to the client, and the values it returns.
    int (*push_values)(void* callback_data, const fixed* values, int count);
    int (*pop_value)(void* callback_data, fixed* value);
};

struct kq_type1_data {
    kq_type1_data_procs procs;
    int (*interpret)(kq_type1_state* pcis, const kq_glyph_data_t* pgd, int* pvalue);
    kq_font_base* parent;            // top font of a CIDFontType 0 subfont, or none
    std::int32_t lenIV;              // negative: charstrings are not encrypted
    std::int32_t subroutine_bias;
    std::int32_t global_subroutine_bias;
    fixed defaultWidthX;
    fixed nominalWidthX;
    std::int32_t BlueFuzz;
    float BlueScale;
    struct { std::int32_t count; float values[14]; } BlueValues;
    struct { std::int32_t count; float values[14]; } FamilyBlues;
    struct { std::int32_t count; float values[10]; } FamilyOtherBlues;
    struct { std::int32_t count; float values[10]; } OtherBlues;
    struct { std::int32_t count; float values[1]; } StdHW;
    struct { std::int32_t count; float values[1]; } StdVW;
    struct { std::int32_t count; float values[12]; } StemSnapH;
    struct { std::int32_t count; float values[12]; } StemSnapV;
    struct { std::int32_t count; float values[16]; } WeightVector;
};

struct kq_font_type1 : kq_font_base {
    kq_type1_data data;
};
static_assert(std::is_trivially_copyable_v<kq_font_type1>);
extern const kq_struct_type_t st_kq_font_type1;   // "kq_font_type1"

// The hint values of the font in the hinter's form.
void kq_type1_hint_values(const kq_font_type1* font, t1_hinter_font_values* values);

// ---- Interpreter state -------------------------------------------------------------

inline constexpr int kq_type1_max_operands = 48;
inline constexpr int kq_type1_max_calls = 11;      // the glyph's charstring and 10 subroutines
inline constexpr int kq_type1_transient_count = 32;
// Bytes one glyph may read, subroutines and accent included: a charstring
// that never ends is stopped there (-10).
inline constexpr std::uint32_t kq_type1_byte_budget = 1u << 16;

struct kq_type1_call_entry {
    const std::uint8_t* position;    // next byte to read, or none
    std::uint16_t key;               // decryption key at that position
    kq_glyph_data_t code;
};

struct kq_type1_state {
    t1_hinter hinter;
    kq_font_type1* font;
    kq_imager_state* imager;
    corvane::path* path;
    int outline_only;
    void* client_data;
    float flatness;
    int oversample_shift_x, oversample_shift_y;
    int subpixel_bits_x, subpixel_bits_y;
    fixed start_x, start_y;
    fixed saved_operands[kq_type1_max_operands];
    int saved_operand_count;
    kq_type1_call_entry call_stack[kq_type1_max_calls];
    int call_depth;
    int setup_stage;
    int lsb_given, width_given, in_accent;
    int stem_count;
    fixed side_bearing_x, side_bearing_y, advance_x, advance_y;
    int pending_accent;
    fixed seac_asb, seac_lsb_x, seac_lsb_y, seac_adx, seac_ady;
    fixed accent_flex_shift, accent_dx, accent_dy, base_sbx;
    fixed lsb_shift_x, lsb_shift_y;
    int flex_state;
    int pops_to_skip;
    fixed transient[kq_type1_transient_count];
    // Bytes this glyph may still read.
    std::uint32_t bytes_left;
    // State of the Type 2 random operator (set by kq_type1_interp_init).
    std::uint32_t random_seed;
};
static_assert(std::is_trivially_copyable_v<kq_type1_state>);
extern const kq_struct_type_t st_kq_type1_state;   // "kq_type1_state"

// ---- Set-up ------------------------------------------------------------------------

// oversampling_log2 and log2_subpixels may be none (see the .cpp).  0.
int kq_type1_interp_init(kq_type1_state* pcis, kq_imager_state* pis, path* ppath,
                         const kq_int_point* oversampling_log2, const kq_int_point* log2_subpixels,
                         bool outline_only, int paint_type, kq_font_type1* font);
void kq_type1_set_callback_data(kq_type1_state* pcis, void* callback_data);
void kq_type1_set_lsb(kq_type1_state* pcis, const kq_point* psbpt);
void kq_type1_set_width(kq_type1_state* pcis, const kq_point* pwpt);
// Records the side bearing and the advance unless already known.  0.
int kq_type1_sbw(kq_type1_state* pcis, fixed sbx, fixed sby, fixed wx, fixed wy);
// Side bearing x, y and width x, y in character units.  0.
int type1_cis_get_metrics(const kq_type1_state* pcis, double sbw[4]);
void kq_type1_finish_init(kq_type1_state* pcis);
// Frees what the hinter grew and releases the subroutine data still held:
// for a client that abandons a glyph after an error.
void kq_type1_state_release(kq_type1_state* pcis);

// ---- Interpretation ------------------------------------------------------------------

// 0 done, 1 side bearing and width known, 2 OtherSubr *pvalue for the client,
// or an error (-10 malformed, -15 range).
int kq_type1_interpret(kq_type1_state* pcis, const kq_glyph_data_t* pgd, int* pvalue);
// The Type 2 interpreter: 0 done, 1 width known, or an error.
int kq_type2_interpret(kq_type1_state* pcis, const kq_glyph_data_t* pgd);
// The same in the form of the data's `interpret` procedure (value unused).
int kq_type2_interpret_proc(kq_type1_state* pcis, const kq_glyph_data_t* pgd, int* pvalue);

// The Type 2 width step: the width (nominalWidthX + the first operand at
// `base` when has_width, else defaultWidthX) and side bearing go to the
// hinter, the entry's position (just after the operator) steps back one
// byte and the operands from base to top are saved.  1 or the hinter's error.
int type2_sbw(kq_type1_state* pcis, fixed* top, fixed* base, kq_type1_call_entry* entry, bool has_width);
// Vertical stem pairs from base to top (inclusive).  0 or the hinter's error.
int type2_vstem(kq_type1_state* pcis, fixed* top, fixed* base);
// The glyph_outline procedure of charstring fonts: the glyph's unhinted
// outline through the font's interpreter with the matrix (identity when
// none); sbw gets the side bearing and width.  0 or an error.
int kq_type1_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                           double sbw[4]);

// A number following a 32-bit integer that does not fit in 24 bits, then
// div: *presult = large / number (as `fixed`), *pposition past the div.
// 0, or -15 when the bytes are not a number and div or the quotient is too
// large.  `end` bounds the reading.
int kq_type1_check_float(std::uint16_t* pkey, bool encrypted, const std::uint8_t** pposition,
                         const std::uint8_t* end, fixed* presult, std::int32_t large);
// The multiple-master blend of OtherSubrs 14-18 on the operand stack that
// ends at `top` (the OtherSubr number; the count below it): entries to pop,
// or -10.  `bottom` bounds the stack.
int kq_type1_blend(kq_type1_state* pcis, fixed* bottom, fixed* top, int n);
// seac: cstack holds (adx, ady, bchar, achar).  0 or the font's error.
int kq_type1_seac(kq_type1_state* pcis, const fixed* cstack, fixed asb, kq_type1_call_entry* entry);
// 0 done, 1 go on with the accent's charstring (the first call entry), or an error.
int kq_type1_endchar(kq_type1_state* pcis);
// 1 with codes = (base, accent) for a seac glyph, 0 without pieces, or -10.
int kq_type1_piece_codes(kq_font_type1* font, const kq_glyph_data_t* pgd, kq_char codes[2]);
// The glyph_info procedure of Type 1 fonts.
int kq_type1_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                        kq_glyph_info_t* info);
// A Type 1 or 2 font's parent font when it has one, else the font itself.
kq_font* kq_font_parent(kq_font* font);

}  // namespace corvane
