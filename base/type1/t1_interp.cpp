// The Type 1 charstring interpreter, the Type 1 font record's services and
// the glyph_info procedure of Type 1 fonts.
#include "base/type1/t1_interp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/font/known_encodings.h"
#include "base/font/type1_cipher.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/imager_state.h"
#include "base/truetype/type42.h"
#include "base/type1/t1_interp_internal.h"

namespace corvane {

// Runs Type 1 charstrings: numbers collect on an operand stack, and operators pass them to the
// hinter, which builds the outline on the state's path. A caller initialises a state and calls
// kq_type1_interpret until it returns 0 or an error; 1 means a side bearing and width were read, 2
// that the client must carry out an OtherSubr. What must outlast such a return (call stack, saved
// operands, setup_stage) lives in kq_type1_state, which is released at the end. The glyph_info
// code runs the interpreter only to its first return for widths, and finds the pieces of accented
// characters with a separate scan that draws nothing.
const kq_struct_type_t st_kq_font_type1 =
    kq_make_struct_type<kq_font_type1>("kq_font_type1", kq_font_finalize);
const kq_struct_type_t st_kq_type1_state = kq_make_struct_type<kq_type1_state>("kq_type1_state");

// Copies the font's hint tables into the form the hinter takes. Each table is copied whole, not
// just its first count entries, so the source arrays must be at least as large as the destination
// arrays.
void kq_type1_hint_values(const kq_font_type1* font, t1_hinter_font_values* v) {
    const kq_type1_data& d = font->data;
    v->BlueFuzz = d.BlueFuzz;
    v->BlueScale = d.BlueScale;
    auto copy = [](auto& to, const auto& from) {
        to.count = from.count;
        std::memcpy(to.values, from.values, sizeof to.values);
    };
    copy(v->BlueValues, d.BlueValues);
    copy(v->FamilyBlues, d.FamilyBlues);
    copy(v->FamilyOtherBlues, d.FamilyOtherBlues);
    copy(v->OtherBlues, d.OtherBlues);
    copy(v->StdHW, d.StdHW);
    copy(v->StdVW, d.StdVW);
    copy(v->StemSnapH, d.StemSnapH);
    copy(v->StemSnapV, d.StemSnapV);
}

// The FontType test has to come before the cast, since only these two types are treated as
// kq_font_type1 records. A null font, another type or a font without a parent comes back
// unchanged, so the result is null only for a null argument.
kq_font* kq_font_parent(kq_font* font) {
    if (font != nullptr && (font->FontType == ft_encrypted || font->FontType == ft_encrypted2)) {
        kq_font_base* parent = static_cast<kq_font_type1*>(font)->data.parent;
        if (parent != nullptr) return parent;
    }
    return font;
}

// ---- Set-up ----------------------------------------------------------------------------

int kq_type1_interp_init(kq_type1_state* pcis, kq_imager_state* pis, path* ppath,
                         const kq_int_point* oversampling_log2, const kq_int_point* log2_subpixels,
                         bool outline_only, int /*paint_type*/, kq_font_type1* font) {
    // Everything after the hinter cleared.  The hinter is cleared and set up
    // by the first interpretation (setup); until then only its pole array is
    // looked at (by kq_type1_state_release), so a state that only reads
    // charstrings does not pay for clearing it.
    static_assert(std::is_standard_layout_v<kq_type1_state> && offsetof(kq_type1_state, hinter) == 0);
    auto* const rest = reinterpret_cast<unsigned char*>(&pcis->font);
    // The clearing starts at font and runs to the end of the state, so a member placed between
    // hinter and font would keep whatever bytes the memory held before.
    std::memset(rest, 0, static_cast<std::size_t>(reinterpret_cast<unsigned char*>(pcis + 1) - rest));
    pcis->hinter.pole = nullptr;
    pcis->font = font;
    pcis->imager = pis;
    pcis->path = ppath;
    pcis->outline_only = outline_only;
    pcis->client_data = font;
    pcis->saved_operand_count = 0;
    pcis->call_depth = 1;
    pcis->call_stack[0].position = nullptr;
    kq_glyph_data_from_null(&pcis->call_stack[0].code);
    pcis->pops_to_skip = 0;
    // setup_stage is -1 until a side bearing has been read, 0 when one has been read but the
    // hinter has no mapping or font data yet, and 1 after kq_type1_finish_init. The value 0 makes
    // the next interpretation do the second half of the set-up.
    pcis->setup_stage = -1;
    // Here -1 means that no accent is waiting; during the base character of a seac the field holds
    // the accent's character code.
    pcis->pending_accent = -1;
    // The value 8 means that no flex is open. OtherSubr 1 sets it to 1, and OtherSubr 2 is refused
    // while it is above 7.
    pcis->flex_state = 8;
    const kq_int_point scale = oversampling_log2 != nullptr ? *oversampling_log2 : kq_int_point{0, 0};
    // Without explicit subpixel bits the oversampling shifts are used for both, so the differences
    // that setup passes to the hinter come out as 0.
    const kq_int_point sub = log2_subpixels != nullptr ? *log2_subpixels : scale;
    pcis->oversample_shift_x = scale.x;
    pcis->oversample_shift_y = scale.y;
    pcis->subpixel_bits_x = sub.x;
    pcis->subpixel_bits_y = sub.y;
    // This is set once for the whole glyph: neither a subroutine call nor the restart for a seac
    // piece gives the state a new budget.
    pcis->bytes_left = kq_type1_byte_budget;
    pcis->random_seed = 0x2545f491u;
    return 0;
}

void kq_type1_set_callback_data(kq_type1_state* pcis, void* callback_data) { pcis->client_data = callback_data; }

void kq_type1_set_lsb(kq_type1_state* pcis, const kq_point* psbpt) {
    pcis->side_bearing_x = static_cast<fixed>(psbpt->x * 256);
    pcis->side_bearing_y = static_cast<fixed>(psbpt->y * 256);
    pcis->lsb_given = 1;
}

// Works like kq_type1_set_lsb for the advance width; the two flags are separate, so a caller may
// replace one value and let the charstring supply the other.
void kq_type1_set_width(kq_type1_state* pcis, const kq_point* pwpt) {
    pcis->advance_x = static_cast<fixed>(pwpt->x * 256);
    pcis->advance_y = static_cast<fixed>(pwpt->y * 256);
    pcis->width_given = 1;
}

// The first value wins, whether it came from the caller or from a charstring. The base and accent
// of a seac pass through here with their own metrics, and the flags keep them from replacing those
// of the accented character.
int kq_type1_sbw(kq_type1_state* pcis, fixed sbx, fixed sby, fixed wx, fixed wy) {
    if (!pcis->lsb_given) {
        pcis->side_bearing_x = sbx;
        pcis->side_bearing_y = sby;
        pcis->lsb_given = 1;
    }
    if (!pcis->width_given) {
        pcis->advance_x = wx;
        pcis->advance_y = wy;
        pcis->width_given = 1;
    }
    return 0;
}

// Gives side bearing x and y, then width x and y, in character units. The values mean something
// only after they were set by the caller or after the interpreter has returned 1.
int type1_cis_get_metrics(const kq_type1_state* pcis, double sbw[4]) {
    sbw[0] = pcis->side_bearing_x / 256.0;
    sbw[1] = pcis->side_bearing_y / 256.0;
    sbw[2] = pcis->advance_x / 256.0;
    sbw[3] = pcis->advance_y / 256.0;
    return 0;
}

// Takes the path's current point as the glyph's origin, or 0,0 when there is no path or no point.
// It also clears the seac offsets, so it must run before a seac is met; setup ensures this by
// calling it on the first interpretation after the side bearing. The flatness worked out here is
// applied by kq_type1_endchar.
void kq_type1_finish_init(kq_type1_state* pcis) {
    kq_fixed_point cp{0, 0};
    if (pcis->path == nullptr || kx_path_current_point(pcis->path, &cp) < 0) cp = {0, 0};
    pcis->start_x = cp.x;
    pcis->start_y = cp.y;
    pcis->seac_asb = pcis->seac_lsb_x = pcis->seac_lsb_y = pcis->seac_adx = pcis->seac_ady = 0;
    pcis->accent_flex_shift = pcis->accent_dx = pcis->accent_dy = pcis->base_sbx = 0;
    pcis->flex_state = 8;
    pcis->flatness = pcis->imager != nullptr ? static_cast<float>(kq_char_flatness(pcis->imager, 0.001)) : 1.0f;
    pcis->setup_stage = 1;
}

void kq_type1_state_release(kq_type1_state* pcis) {
    // A state that never got as far as setup still has the null pole set by kq_type1_interp_init,
    // and its hinter, which was never cleared, is not touched.
    if (pcis->hinter.pole != nullptr) t1_hinter__free_arrays(&pcis->hinter);
    // Entry 0 is left out because it holds the glyph's own charstring, which this function does
    // not free. The entries above it hold subroutine data obtained by call_subr. Lowering
    // call_depth afterwards keeps a second release from freeing them again.
    for (int i = pcis->call_depth - 1; i >= 1; --i) kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type1_state_release");
    pcis->call_depth = std::min(pcis->call_depth, 1);
}

// ---- Shared pieces of both interpreters --------------------------------------------------

namespace type1_detail {

// Points the entry at its first useful byte. In an encrypted charstring the lenIV leading bytes
// carry no operators, but each one changes the key, so they are decrypted and dropped rather than
// stepped over: with lenIV 4, reading starts at byte 4 with the key as four bytes have left it.
// Missing data, or data shorter than lenIV, is an invalid font.
int begin_entry(kq_type1_state* pcis, kq_type1_call_entry* e) {
    const kq_glyph_data_t& gd = e->code;
    const std::uint8_t* p = gd.bits.data;
    std::uint16_t key = crypt_charstring_seed;
    if (encrypted(pcis)) {
        const std::uint32_t skip = static_cast<std::uint32_t>(pcis->font->data.lenIV);
        if (p == nullptr || gd.bits.size < skip) return kq_error_invalidfont;
        for (std::uint32_t i = 0; i < skip; ++i) kq_type1_decrypt_byte(p[i], &key);
        p += skip;
    }
    if (p == nullptr) return kq_error_invalidfont;
    e->position = p;
    e->key = key;
    return 0;
}

// Replaces the top operand by a call: the number plus the font's bias selects the subroutine, and
// the operands below it stay on the stack as its arguments. The sum is made in 64 bits so that a
// large bias cannot wrap round before the range test.
int call_subr(kq_type1_state* pcis, const fixed* cs, int* n, cs_cursor* c) {
    kq_font_type1* font = pcis->font;
    if (*n < 1) return kq_error_invalidfont;
    if (pcis->call_depth >= kq_type1_max_calls) return kq_error_invalidfont;
    if (font->data.procs.subr_data == nullptr) return kq_error_invalidfont;
    const std::int64_t index = std::int64_t{fixed_to_int(cs[*n - 1])} + font->data.subroutine_bias;
    if (index < INT32_MIN || index > INT32_MAX) return kq_error_invalidfont;
    kq_type1_call_entry& next = pcis->call_stack[pcis->call_depth];
    kq_glyph_data_from_null(&next.code);
    int code = font->data.procs.subr_data(font, static_cast<int>(index), false, &next.code);
    if (code < 0) return code;
    // The caller's position is saved while call_depth still stands for the caller. The depth goes
    // up only once subr_data has succeeded, so a failed fetch leaves no entry to free; if
    // begin_entry then fails, the new entry is already counted and kq_type1_state_release frees
    // its data.
    save_position(pcis, *c);
    pcis->call_depth++;
    --*n;
    if ((code = begin_entry(pcis, &next)) < 0) return code;
    return resume_entry(pcis, c);
}

// Frees the finished subroutine's data and goes on in its caller where call_subr saved the
// position. A return at the outermost level has no caller and is an error, which also keeps entry
// 0 from being freed here.
int return_from_subr(kq_type1_state* pcis, cs_cursor* c, const char* cname) {
    if (pcis->call_depth <= 1) return kq_error_invalidfont;
    kq_glyph_data_free(&pcis->call_stack[pcis->call_depth - 1].code, cname);
    pcis->call_depth--;
    return resume_entry(pcis, c);
}

// Common entry of an interpretation: does the set-up that is due, then brings back the operands
// saved when the last run stopped for an OtherSubr. With pgd given, the current call entry starts
// that charstring from its beginning; with null, reading goes on at the saved position.
int start_interpretation(kq_type1_state* pcis, int FontType, const kq_glyph_data_t* pgd, fixed* cs, int* n,
                         cs_cursor* c) {
    int code = setup(pcis, FontType);
    if (code < 0) return code;
    *n = std::clamp(pcis->saved_operand_count, 0, kq_type1_max_operands);
    std::memcpy(cs, pcis->saved_operands, sizeof(fixed) * static_cast<std::size_t>(*n));
    // The saved operands are used up here, so a later stop that saves none, such as the one after
    // a side bearing, resumes with an empty stack.
    pcis->saved_operand_count = 0;
    if (pgd != nullptr) {
        if (pcis->call_depth < 1 || pcis->call_depth > kq_type1_max_calls) return kq_error_invalidfont;
        kq_type1_call_entry& e = pcis->call_stack[pcis->call_depth - 1];
        e.code = *pgd;
        if ((code = begin_entry(pcis, &e)) < 0) return code;
    }
    return resume_entry(pcis, c);
}

// Set-up comes in two steps because the side bearing is read before the mapping is needed. The
// first interpretation only initialises the hinter. The one after the side bearing sets the
// mapping and the font's hint values, once the caller has had the chance to look at the metrics
// between the two. At stage 1 nothing is done.
int setup(kq_type1_state* pcis, int FontType) {
    if (pcis->setup_stage < 0) {
        // A call before the side bearing (after an OtherSubr) starts the hinter again.
        if (pcis->hinter.pole != nullptr) t1_hinter__free_arrays(&pcis->hinter);
        const int code = t1_hinter__init(&pcis->hinter, pcis->path);
        if (code < 0) return code;
    } else if (pcis->setup_stage == 0) {
        kq_type1_finish_init(pcis);
        kq_font_type1* font = pcis->font;
        // A font derived from another gives its base font's matrix here as well as its own; a font
        // without a base gives its own matrix twice.
        const kq_matrix* base_matrix = font->base != nullptr ? &font->base->FontMatrix : &font->FontMatrix;
        const bool align = font->dir != nullptr && kq_currentaligntopixels(font->dir) != 0;
        kq_matrix_fixed identity{};
        identity.xx = identity.yy = 1;
        // Without an imager state the hinter works with an identity matrix, so device space equals
        // the font's scaled space.
        const kq_matrix_fixed* ctm = pcis->imager != nullptr ? &pcis->imager->ctm : &identity;
        int code = t1_hinter__set_mapping(&pcis->hinter, ctm, &font->FontMatrix, base_matrix,
                                          pcis->oversample_shift_x, pcis->oversample_shift_y,
                                          pcis->oversample_shift_x - pcis->subpixel_bits_x,
                                          pcis->oversample_shift_y - pcis->subpixel_bits_y, pcis->start_x,
                                          pcis->start_y, align);
        if (code < 0) return code;
        t1_hinter_font_values values;
        kq_type1_hint_values(font, &values);
        code = t1_hinter__set_font_data(&pcis->hinter, FontType, &values, pcis->outline_only != 0,
                                        font->is_resource != 0);
        if (code < 0) return code;
    }
    return 0;
}

int finish_glyph(kq_type1_state* pcis) {
    int code = t1_hinter__endglyph(&pcis->hinter);
    if (code < 0) return code;
    if (pcis->imager != nullptr && pcis->path != nullptr) {
        code = kx_setcurrentpoint_from_path(pcis->imager, pcis->path);
        // A glyph that draws nothing, such as a space, may leave the path without a current point,
        // and that is not a failure.
        if (code < 0 && code != kq_error_nocurrentpoint) return code;
    }
    return 0;
}

}  // namespace type1_detail

using namespace type1_detail;

// ---- seac and endchar --------------------------------------------------------------------

int kq_type1_seac(kq_type1_state* pcis, const fixed* cstack, fixed asb, kq_type1_call_entry* entry) {
    kq_font_type1* font = pcis->font;
    // The pieces of an accented character are plain characters: a seac in
    // one of them would start the glyph over and over.
    if (pcis->pending_accent >= 0 || pcis->in_accent) return kq_error_invalidfont;
    // From here until the base character ends, pending_accent marks the glyph as a seac. cstack
    // holds adx, ady, the base code and the accent code; the caller has split off asb, the first
    // operand. The accented character's own side bearing is kept as well, since the accent is
    // placed relative to it.
    pcis->pending_accent = fixed_to_int(cstack[3]);
    pcis->seac_asb = asb;
    pcis->seac_lsb_x = pcis->side_bearing_x;
    pcis->seac_lsb_y = pcis->side_bearing_y;
    pcis->seac_adx = cstack[0];
    pcis->seac_ady = cstack[1];
    pcis->saved_operand_count = 0;
    if (font->data.procs.seac_data == nullptr) return kq_error_invalidfont;
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    // The base character is fetched first. Its data goes into the entry, and the caller has to
    // start reading that entry afresh, as kq_type1_interpret does with restart_first.
    const int code = font->data.procs.seac_data(font, fixed_to_int(cstack[2]), nullptr, &gd);
    if (code < 0) return code;
    entry->code = gd;
    return 0;
}

// Called at the end of a whole glyph and also at the end of a seac's base character. With no
// accent waiting it updates the imager state and returns 0. Otherwise it loads the accent's
// charstring into call entry 0 and returns 1, which tells the interpreter to go on with that
// entry.
int kq_type1_endchar(kq_type1_state* pcis) {
    kq_font_type1* font = pcis->font;
    if (pcis->pending_accent < 0) {
        if (pcis->imager != nullptr) {
            if (font->PaintType == 0) pcis->imager->fill_adjust.x = pcis->imager->fill_adjust.y = -1;
            if (!pcis->outline_only) kq_imager_setflat(pcis->imager, pcis->flatness);
        }
        return 0;
    }
    const int achar = pcis->pending_accent;
    // Cleared before the accent is fetched, so the accent's own endchar, or a second call after a
    // missing accent, takes the branch that ends the glyph.
    pcis->pending_accent = -1;
    // OtherSubr 0 subtracts this difference from the end point of a flex in the accent, while the
    // offsets below are added wherever the accent sets a current point.
    pcis->accent_flex_shift = pcis->seac_asb - pcis->seac_lsb_x;
    pcis->accent_dx = pcis->seac_adx;
    pcis->accent_dy = pcis->seac_ady;
    pcis->saved_operand_count = 0;
    for (int i = pcis->call_depth - 1; i >= 1; --i) kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type1_endchar");
    pcis->call_depth = 1;
    if (font->data.procs.seac_data == nullptr) return kq_error_invalidfont;
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    const int code = font->data.procs.seac_data(font, achar, nullptr, &gd);
    // An accent the font lacks is not fatal: a message names the font and, if the code has a known
    // name, the glyph, and 0 is returned so that the base character can stand alone. Other errors
    // are passed on.
    if (code == kq_error_undefined) {
        char fname[48], gname[30];
        // The name is cut to 47 bytes to leave room for the terminating zero, which the counted
        // string is not relied on to have.
        const std::uint32_t flen = std::min<std::uint32_t>(font->font_name.size, 47);
        std::memcpy(fname, font->font_name.chars, flen);
        fname[flen] = 0;
        gname[0] = 0;
        kq_const_string_name str{nullptr, 0};
        const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(achar), 0);
        if (achar >= 0 && g != kq_no_glyph && kq_c_glyph_name(g, &str) >= 0 && str.data != nullptr) {
            const std::uint32_t glen = std::min<std::uint32_t>(str.size, 29);
            std::memcpy(gname, str.data, glen);
            gname[glen] = 0;
        }
        emprintf_program_ident(font->memory, kq_program_name(), kq_revision_number());
        errprintf(font->memory, "The font '%s' misses the glyph '%s' . Continue skipping the glyph.\n", fname,
                  gname);
        return 0;
    }
    if (code < 0) return code;
    pcis->call_stack[0].code = gd;
    return 1;
}

// ---- Numbers -----------------------------------------------------------------------------

int kq_type1_check_float(std::uint16_t* pkey, bool encrypted_cs, const std::uint8_t** pposition,
                         const std::uint8_t* end, fixed* presult, std::int32_t large) {
    const std::uint8_t* p = *pposition;
    std::uint16_t key = *pkey;
    // Reads through local copies of the position and key. They are written back only on success,
    // so after an error the caller's cursor still stands behind the large number.
    auto next = [&](int* b) {
        if (p >= end) return false;
        *b = encrypted_cs ? kq_type1_decrypt_byte(*p, &key) : *p;
        ++p;
        return true;
    };
    int c0, c1;
    std::int64_t num;
    if (!next(&c0)) return kq_error_rangecheck;
    if (c0 >= 32 && c0 <= 246) {
        // One byte gives -107 to 107 (239 is 100). Two bytes give 108 to 1131 or the same range
        // negated: 247 0 is 108, 250 255 is 768 + 255 + 108 = 1131, and 251 0 is -108.
        num = c0 - 139;
    } else if (c0 >= 247 && c0 <= 254) {
        if (!next(&c1)) return kq_error_rangecheck;
        num = c0 <= 250 ? (c0 - 247) * 256 + c1 + 108 : -(c0 - 251) * 256 - c1 - 108;
    } else if (c0 == 255) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (!next(&c1)) return kq_error_rangecheck;
            v = (v << 8) | static_cast<std::uint32_t>(c1);
        }
        num = static_cast<std::int32_t>(v);
    } else {
        return kq_error_rangecheck;
    }
    int e0, e1;
    // A number too large for fixed is accepted only as a dividend, so the divisor must be followed
    // at once by the two bytes 12 12, the div operator. Thus 10000000 followed by 239 12 12 gives
    // 100000, and the large value never goes on the operand stack.
    if (!next(&e0) || e0 != 12 || !next(&e1) || e1 != 12 || num == 0) return kq_error_rangecheck;
    const double q = static_cast<double>(large) / static_cast<double>(num);
    // The bound keeps q * 256 inside 32 bits: 0x7fffff * 256 is 2147483392.
    if (!(std::fabs(q) <= 0x7fffff)) return kq_error_rangecheck;
    *presult = static_cast<fixed>(q * 256);
    *pposition = p;
    *pkey = key;
    return 0;
}

// ---- Multiple-master blend ------------------------------------------------------------

int kq_type1_blend(kq_type1_state* pcis, fixed* bottom, fixed* top, int n) {
    if (n <= 0 || top - bottom < 1) return kq_error_invalidfont;
    // top points at the OtherSubr number, so the slot below it is the count k of values to blend.
    // k must be a multiple of n: n values for the first master, then for each of them the
    // differences of the other k / n - 1 masters.
    const int k = fixed_to_int(top[-1]);
    if (k < n || k % n != 0 || top - 1 - bottom < k) return kq_error_invalidfont;
    fixed* base = top - 1 - k;
    const int m = k / n;
    const auto& wv = pcis->font->data.WeightVector;
    if (m > 16) return kq_error_invalidfont;   // one weight per master, 16 at most
    for (int i = 0; i < n; ++i) {
        std::int64_t v = base[i];
        for (int j = 1; j < m; ++j) {
            // The differences are grouped by result, m - 1 to each. With n = 1, k = 2, base value
            // 100, difference 40 and second weight 0.25, the result is 100 + 40 * 0.25 = 110.
            // Results go into the first n slots, which hold no differences, so none is overwritten
            // before it is used.
            const fixed delta = base[n + i * (m - 1) + (j - 1)];
            v += static_cast<std::int64_t>(static_cast<double>(delta) * wv.values[j]);
        }
        base[i] = static_cast<fixed>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    }
    // The charstring follows with n pops to fetch the results, but they already lie on the operand
    // stack, so those pops must do nothing.
    pcis->pops_to_skip = n;
    // Of the k + 2 operands only n remain. In the example above the stack 100, 40, 2, 14 loses 2 -
    // 1 + 2 = 3 entries and keeps 110.
    return k - n + 2;
}

// ---- The interpreter --------------------------------------------------------------------

namespace {

// Operators and escapes of the Type 1 format.
enum : int {
    c1_hstem = 1,
    c1_vstem = 3,
    c1_vmoveto = 4,
    c1_rlineto = 5,
    c1_hlineto = 6,
    c1_vlineto = 7,
    c1_rrcurveto = 8,
    c1_closepath = 9,
    c1_callsubr = 10,
    c1_return = 11,
    c1_escape = 12,
    c1_hsbw = 13,
    c1_endchar = 14,
    c1_reserved15 = 15,
    c1_rmoveto = 21,
    c1_hmoveto = 22,
    c1_vhcurveto = 30,
    c1_hvcurveto = 31,
};
// Second byte of the operators that begin with c1_escape. The values form a set of their own and
// overlap those above: 12 alone is the escape, while 12 12 is div.
enum : int {
    ce1_dotsection = 0,
    ce1_vstem3 = 1,
    ce1_hstem3 = 2,
    ce1_seac = 6,
    ce1_sbw = 7,
    ce1_div = 12,
    ce1_reserved15 = 15,
    ce1_callothersubr = 16,
    ce1_pop = 17,
    ce1_setcurrentpoint = 33,
};

// Side bearing and width (hsbw: sby = wy = 0 and is_sbw false).
int type1_side_bearing(kq_type1_state* pcis, fixed sbx, fixed sby, fixed wx, fixed wy, bool is_sbw) {
    t1_hinter* h = &pcis->hinter;
    int code;
    // In the accent of a seac the side bearing only moves the start of the subglyph by the
    // accent's offsets; the width is not given to the hinter.
    if (pcis->in_accent) {
        if (is_sbw)
            code = t1_hinter__sbw_seac(h, sbx + pcis->accent_dx, sby + pcis->accent_dy);
        else
            code = t1_hinter__sbw_seac(h, sbx + pcis->seac_lsb_x + pcis->accent_dx - pcis->seac_asb - pcis->base_sbx,
                                       pcis->accent_dy);
    } else if (is_sbw) {
        code = t1_hinter__sbw(h, sbx, sby, wx, wy);
    } else if (pcis->pending_accent < 0) {
        fixed x = sbx, y = sby, ax = wx, ay = wy;
        // A side bearing set by the caller replaces the charstring's. The shift is kept because
        // setcurrentpoint gives absolute coordinates based on the original one: with 50 in the
        // charstring and 20 from the caller, lsb_shift_x is -30.
        if (pcis->lsb_given) {
            pcis->lsb_shift_x = pcis->side_bearing_x - sbx;
            pcis->lsb_shift_y = pcis->side_bearing_y;
            x = pcis->side_bearing_x;
            y = pcis->side_bearing_y;
        }
        if (pcis->width_given) {
            ax = pcis->advance_x;
            ay = pcis->advance_y;
        }
        code = t1_hinter__sbw(h, x, y, ax, ay);
    } else {
        // The base character of a seac starts at its own side bearing rather than the stored one,
        // which belongs to the accented character. The value is kept for placing the accent.
        pcis->base_sbx = sbx;
        code = t1_hinter__sbw(h, sbx, 0, wx, 0);
    }
    if (code < 0) return code;
    return kq_type1_sbw(pcis, sbx, sby, wx, wy);
}

}  // namespace

// Runs the charstring until it ends (0), has given a side bearing and width (1) or needs the
// client for an OtherSubr (2); after 1 or 2 the caller calls again with a null pgd to go on. An
// accented character returns 1 several times: for its own side bearing, for its base and for its
// accent. pvalue, if given, receives the OtherSubr number, or the base character's code when a
// seac fails.
int kq_type1_interpret(kq_type1_state* pcis, const kq_glyph_data_t* pgd, int* pvalue) {
    kq_font_type1* font = pcis->font;
    t1_hinter* h = &pcis->hinter;
    fixed cs[kq_type1_max_operands];
    int n = 0;
    cs_cursor c{};
    int code = start_interpretation(pcis, 1, pgd, cs, &n, &c);
    if (code < 0) return code;

    auto need = [&n](int k) { return n >= k; };
    // Starts reading the first call entry's charstring from its beginning.
    auto restart_first = [&]() {
        pcis->call_depth = 1;
        int r = begin_entry(pcis, &pcis->call_stack[0]);
        if (r >= 0) r = resume_entry(pcis, &c);
        return r;
    };

    for (;;) {
        int b;
        if ((code = cs_next(pcis, c, &b)) < 0) return code;
        if (b >= 32) {
            std::int64_t v;
            if (b <= 246) {
                v = b - 139;
            } else if (b <= 254) {
                int w;
                if ((code = cs_next(pcis, c, &w)) < 0) return code;
                v = b <= 250 ? (b - 247) * 256 + w + 108 : -(b - 251) * 256 - w - 108;
            } else {
                std::uint32_t u = 0;
                for (int i = 0; i < 4; ++i) {
                    int w;
                    if ((code = cs_next(pcis, c, &w)) < 0) return code;
                    u = (u << 8) | static_cast<std::uint32_t>(w);
                }
                const std::int32_t large = static_cast<std::int32_t>(u);
                // These limits are the whole numbers that still fit in 32 bits after the
                // multiplication by 256. A larger one is allowed only if a divisor and div follow
                // directly, and its quotient is pushed in its place.
                if (large > 0x7fffff || large < -0x800000) {
                    fixed q;
                    if ((code = kq_type1_check_float(&c.key, c.encrypted, &c.p, c.end, &q, large)) < 0) return code;
                    if (n >= kq_type1_max_operands) return kq_error_invalidfont;
                    cs[n++] = q;
                    continue;
                }
                v = large;
            }
            if (n >= kq_type1_max_operands) return kq_error_invalidfont;
            cs[n++] = static_cast<fixed>(v * 256);
            continue;
        }
        fixed* a = cs;   // arguments of the operator: the top k values
        // The pointer is valid only after need(k) has succeeded; with fewer operands it would
        // point before cs. Surplus operands below the top k are ignored and dropped when the
        // operator clears the stack.
        auto args = [&](int k) { return cs + n - k; };
        switch (b) {
            case c1_hstem:
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                code = t1_hinter__hstem(h, a[0], a[1]);
                n = 0;
                break;
            case c1_vstem:
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                code = t1_hinter__vstem(h, a[0], a[1]);
                n = 0;
                break;
            case c1_vmoveto:
                if (!need(1)) return kq_error_invalidfont;
                code = t1_hinter__rmoveto(h, 0, args(1)[0]);
                n = 0;
                break;
            case c1_rlineto:
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                code = t1_hinter__rlineto(h, a[0], a[1]);
                n = 0;
                break;
            case c1_hlineto:
                if (!need(1)) return kq_error_invalidfont;
                code = t1_hinter__rlineto(h, args(1)[0], 0);
                n = 0;
                break;
            case c1_vlineto:
                if (!need(1)) return kq_error_invalidfont;
                code = t1_hinter__rlineto(h, 0, args(1)[0]);
                n = 0;
                break;
            case c1_rrcurveto:
                if (!need(6)) return kq_error_invalidfont;
                a = args(6);
                code = t1_hinter__rcurveto(h, a[0], a[1], a[2], a[3], a[4], a[5]);
                n = 0;
                break;
            case c1_closepath:
                code = t1_hinter__closepath(h);
                n = 0;
                break;
            case c1_callsubr:
                // Calls and returns skip the clearing of the stack, since operands pass through it
                // into subroutines and back.
                if ((code = call_subr(pcis, cs, &n, &c)) < 0) return code;
                continue;
            case c1_return:
                if ((code = return_from_subr(pcis, &c, "kq_type1_interpret")) < 0) return code;
                continue;
            // These leave the switch to be handled below, as they may return to the caller, start
            // another charstring or need a second byte.
            case c1_hsbw:
            case c1_endchar:
            case c1_escape:
                break;
            case c1_reserved15:
                n = 0;
                break;
            case c1_rmoveto:
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                code = t1_hinter__rmoveto(h, a[0], a[1]);
                n = 0;
                break;
            case c1_hmoveto:
                if (!need(1)) return kq_error_invalidfont;
                code = t1_hinter__rmoveto(h, args(1)[0], 0);
                n = 0;
                break;
            case c1_vhcurveto:
                if (!need(4)) return kq_error_invalidfont;
                a = args(4);
                code = t1_hinter__rcurveto(h, 0, a[0], a[1], a[2], a[3], 0);
                n = 0;
                break;
            case c1_hvcurveto:
                if (!need(4)) return kq_error_invalidfont;
                a = args(4);
                code = t1_hinter__rcurveto(h, a[0], 0, a[1], a[2], 0, a[3]);
                n = 0;
                break;
            default:
                return kq_error_invalidfont;
        }
        if (code < 0) return code;
        if (b == c1_hsbw) {
            if (!need(2)) return kq_error_invalidfont;
            a = args(2);
            if ((code = type1_side_bearing(pcis, a[0], 0, a[1], 0, false)) < 0) return code;
            // The position behind the operator is saved so that the next call goes on with the
            // outline. The stage moves only from -1 to 0; for the pieces of a seac it is already
            // 1, and the mapping must not be set up a second time in the middle of a glyph.
            save_position(pcis, c);
            if (pcis->setup_stage < 0) pcis->setup_stage = 0;
            return 1;
        }
        if (b == c1_endchar) {
            if (pcis->pending_accent < 0) {
                // The charstring ended without giving any metrics. The hinter is started again
                // with zero side bearing and width, entry 0 is set back to its beginning and 1 is
                // returned as if a side bearing had been read. On the next run the flags are set,
                // and the same endchar finishes the glyph.
                if (!pcis->lsb_given && !pcis->width_given) {
                    t1_hinter__free_arrays(h);
                    if ((code = t1_hinter__init(h, pcis->path)) < 0) return code;
                    t1_hinter__sbw(h, 0, 0, 0, 0);
                    kq_type1_sbw(pcis, 0, 0, 0, 0);
                    for (int i = pcis->call_depth - 1; i >= 1; --i)
                        kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type1_interpret");
                    pcis->call_depth = 1;
                    if ((code = begin_entry(pcis, &pcis->call_stack[0])) < 0) return code;
                    if (pcis->setup_stage < 0) pcis->setup_stage = 0;
                    return 1;
                }
                if ((code = finish_glyph(pcis)) < 0) return code;
                return kq_type1_endchar(pcis);
            }
            // The base character of a seac is done. in_accent must be set before the accent's
            // charstring runs, because its side bearing is then treated as a placement.
            if ((code = t1_hinter__end_subglyph(h)) < 0) return code;
            pcis->in_accent = 1;
            code = kq_type1_endchar(pcis);
            if (code == 1) {
                n = 0;
                if ((code = restart_first()) < 0) return code;
                continue;
            }
            // The accent is missing: the base character alone is the glyph.
            if (code == 0 && (code = finish_glyph(pcis)) >= 0) code = kq_type1_endchar(pcis);
            return code;
        }
        if (b != c1_escape) continue;

        int e;
        if ((code = cs_next(pcis, c, &e)) < 0) return code;
        switch (e) {
            case ce1_dotsection:
                code = t1_hinter__dotsection(h);
                n = 0;
                break;
            case ce1_vstem3:
            case ce1_hstem3:
                if (!need(6)) return kq_error_invalidfont;
                a = args(6);
                code = e == ce1_vstem3 ? t1_hinter__vstem3(h, a[0], a[1], a[2], a[3], a[4], a[5])
                                       : t1_hinter__hstem3(h, a[0], a[1], a[2], a[3], a[4], a[5]);
                n = 0;
                break;
            case ce1_seac: {
                if (!need(5)) return kq_error_invalidfont;
                a = args(5);
                // The base character replaces the glyph's charstring.
                for (int i = pcis->call_depth - 1; i >= 1; --i)
                    kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type1_interpret");
                pcis->call_depth = 1;
                code = kq_type1_seac(pcis, a + 1, a[0], &pcis->call_stack[0]);
                if (code != 0) {
                    if (pvalue != nullptr) *pvalue = fixed_to_int(a[3]);
                    return code;
                }
                n = 0;
                // Entry 0 now holds the base character, so the loop goes on from its first byte
                // with an empty stack and stops next at that character's own side bearing.
                if ((code = restart_first()) < 0) return code;
                continue;
            }
            case ce1_sbw: {
                if (!need(4)) return kq_error_invalidfont;
                a = args(4);
                if ((code = type1_side_bearing(pcis, a[0], a[1], a[2], a[3], true)) < 0) return code;
                save_position(pcis, c);
                if (pcis->setup_stage < 0) pcis->setup_stage = 0;
                return 1;
            }
            case ce1_div: {
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                if (a[1] == 0) return kq_error_rangecheck;
                // Both operands carry the factor 256, which cancels in the division, so it is put
                // back: 10 by 4 is 2560 / 1024 * 256 = 640, that is 2.5.
                const double q = static_cast<double>(a[0]) / a[1] * 256;
                if (!(std::fabs(q) < 2147483647.0)) return kq_error_rangecheck;
                a[0] = static_cast<fixed>(q);
                --n;
                break;
            }
            case ce1_reserved15:
                n = 0;
                break;
            case ce1_callothersubr: {
                if (!need(2)) return kq_error_invalidfont;
                const int num = fixed_to_int(cs[n - 1]);
                if (pvalue != nullptr) *pvalue = num;
                fixed* top = cs + n - 1;
                switch (num) {
                    case 0: {
                        // The operands are flex height, end x, end y, the count and the OtherSubr
                        // number. The end point moves down over the height, and dropping three
                        // entries leaves it on top, where the two pops that follow expect it;
                        // pops_to_skip makes them leave it alone.
                        if (!need(5)) return kq_error_invalidfont;
                        const fixed height = cs[n - 5], ex = cs[n - 4], ey = cs[n - 3];
                        cs[n - 5] = ex - pcis->accent_flex_shift;
                        cs[n - 4] = ey;
                        pcis->pops_to_skip = 2;
                        if ((code = t1_hinter__flex_end(h, height)) < 0) return code;
                        n -= 3;
                        pcis->flex_state = 8;
                        break;
                    }
                    case 1:
                        if ((code = t1_hinter__flex_beg(h)) < 0) return code;
                        pcis->flex_state = 1;
                        n -= 2;
                        break;
                    case 2:
                        if (pcis->flex_state > 7) return kq_error_invalidfont;
                        if ((code = t1_hinter__flex_point(h)) < 0) return code;
                        n -= 2;
                        break;
                    case 3:
                        // Hint replacement: the subroutine number under the count and the
                        // OtherSubr number stays on the stack, so the pop that follows is skipped
                        // and the next callsubr runs that subroutine, which declares the new
                        // hints.
                        pcis->pops_to_skip = 1;
                        if ((code = t1_hinter__drop_hints(h)) < 0) return code;
                        n -= 2;
                        break;
                    case 12:
                    case 13:
                        n = 0;
                        break;
                    case 14:
                    case 15:
                    case 16:
                    case 17:
                    case 18: {
                        static const int counts[] = {1, 2, 3, 4, 6};
                        const int pops = kq_type1_blend(pcis, cs, top, counts[num - 14]);
                        if (pops < 0) return pops;
                        n -= pops;
                        break;
                    }
                    default: {
                        // The count is compared while still in fixed, against the operands below
                        // the count and the OtherSubr number: with n = 5 at most 3 arguments, that
                        // is 768, are allowed.
                        const fixed count = cs[n - 2];
                        if (count < 0 || std::int64_t{count} > std::int64_t{n - 2} * 256) return kq_error_invalidfont;
                        const int nargs = fixed_to_int(count);
                        if (font->data.procs.push_values == nullptr) return kq_error_invalidfont;
                        // The arguments go to the client, and later pops fetch its results through
                        // pop_value. Operands below them are kept in the state because cs is local
                        // to this call: with n = 5 and a count of 2, cs[1] and cs[2] are pushed
                        // and cs[0] is saved.
                        if ((code = font->data.procs.push_values(pcis->client_data, cs + n - 2 - nargs, nargs)) < 0)
                            return code;
                        save_position(pcis, c);
                        pcis->saved_operand_count = n - nargs - 2;
                        std::memcpy(pcis->saved_operands, cs,
                                    sizeof(fixed) * static_cast<std::size_t>(pcis->saved_operand_count));
                        return 2;
                    }
                }
                code = 0;
                break;
            }
            case ce1_pop:
                // Built-in OtherSubrs leave their results on cs and set pops_to_skip; only pops
                // beyond that number take a value from the client.
                if (pcis->pops_to_skip > 0) {
                    pcis->pops_to_skip--;
                } else {
                    if (font->data.procs.pop_value == nullptr) return kq_error_invalidfont;
                    fixed v;
                    if ((code = font->data.procs.pop_value(pcis->client_data, &v)) < 0) return code;
                    if (n >= kq_type1_max_operands) return kq_error_invalidfont;
                    cs[n++] = v;
                }
                break;
            case ce1_setcurrentpoint:
                if (!need(2)) return kq_error_invalidfont;
                a = args(2);
                // The charstring gives the point in its own coordinates, so the accent's offset
                // and the shift from a replaced side bearing are added. Both are 0 in a plain
                // glyph.
                code = t1_hinter__setcurrentpoint(h, a[0] + pcis->accent_dx + pcis->lsb_shift_x,
                                                  a[1] + pcis->accent_dy + pcis->lsb_shift_y);
                n = 0;
                break;
            default:
                return kq_error_invalidfont;
        }
        if (code < 0) return code;
    }
}

// ---- Seac pieces ---------------------------------------------------------------------

int kq_type1_piece_codes(kq_font_type1* font, const kq_glyph_data_t* pgd, kq_char codes[2]) {
    struct level {
        const std::uint8_t* p;
        const std::uint8_t* end;
        std::uint16_t key;
        kq_glyph_data_t gd;
    };
    level stack[kq_type1_max_calls];
    int depth = 0;
    const bool enc = font->data.lenIV >= 0;
    auto open = [&](level& l, const kq_glyph_data_t& gd) {
        l.gd = gd;
        l.p = gd.bits.data;
        l.end = l.p + gd.bits.size;
        l.key = crypt_charstring_seed;
        if (enc) {
            const std::uint32_t skip = static_cast<std::uint32_t>(font->data.lenIV);
            if (l.p == nullptr || gd.bits.size < skip) return false;
            for (std::uint32_t i = 0; i < skip; ++i) kq_type1_decrypt_byte(*l.p++, &l.key);
        }
        return l.p != nullptr;
    };
    // Level 0 is the caller's data and is not freed; depth counts just the levels whose data came
    // from subr_data.
    auto release_all = [&]() {
        for (int i = depth; i >= 1; --i) kq_glyph_data_free(&stack[i].gd, "kq_type1_piece_codes");
    };
    if (!open(stack[0], *pgd)) return kq_error_invalidfont;
    fixed cs[kq_type1_max_operands];
    int n = 0, stems = 0, result = 0;
    std::uint32_t budget = kq_type1_byte_budget;
    // The current level's position and key in locals (the key stays in a
    // register from byte to byte), saved into its level across a call.
    const std::uint8_t* p = stack[0].p;
    const std::uint8_t* end = stack[0].end;
    std::uint16_t key = stack[0].key;
    auto next = [&](int* b) {
        // The budget is shared by all levels. Limiting the depth alone would not bound the work,
        // since each level may call further subroutines many times.
        if (p >= end || budget == 0) return false;
        --budget;
        *b = enc ? kq_type1_decrypt_byte(*p, &key) : *p;
        ++p;
        return true;
    };
    auto enter = [&](const level& l) {
        p = l.p;
        end = l.end;
        key = l.key;
    };
    auto push = [&](std::int64_t v) {
        if (n >= kq_type1_max_operands) return false;
        cs[n++] = static_cast<fixed>(v);
        return true;
    };
    for (;;) {
        int b, w;
        if (!next(&b)) {
            result = 0;   // ran out without a seac
            break;
        }
        if (b >= 32) {
            std::int64_t v;
            if (b <= 246) {
                v = b - 139;
            } else if (b <= 254) {
                if (!next(&w)) break;
                v = b <= 250 ? (b - 247) * 256 + w + 108 : -(b - 251) * 256 - w - 108;
            } else {
                std::uint32_t u = 0;
                bool ok = true;
                for (int i = 0; i < 4 && ok; ++i) {
                    ok = next(&w);
                    u = (u << 8) | static_cast<std::uint32_t>(w);
                }
                if (!ok) break;
                v = static_cast<std::int32_t>(u);
            }
            if (!push(v * 256)) {
                result = kq_error_invalidfont;
                break;
            }
            continue;
        }
        if (b == 28) {
            int hi, lo;
            if (!next(&hi) || !next(&lo)) break;
            if (!push(std::int64_t{static_cast<std::int16_t>((hi << 8) | lo)} * 256)) {
                result = kq_error_invalidfont;
                break;
            }
            continue;
        }
        if (b == 1 || b == 18 || b == 3 || b == 23) {
            // A stem hint takes two operands, and an extra one, such as a width in front, is lost
            // in the division. The running total is needed to find the length of hint masks.
            stems += n / 2;
            n = 0;
            continue;
        }
        if (b == 19 || b == 20) {
            // Operands in front of a mask are stems declared without an operator of their own. The
            // mask has one bit to a stem in whole bytes, so 9 stems take (9 + 7) / 8 = 2 bytes;
            // these must be stepped over, or they would be read as operators.
            stems += n / 2;
            n = 0;
            bool ok = true;
            for (int i = 0; i < (stems + 7) / 8 && ok; ++i) ok = next(&w);
            if (!ok) break;
            continue;
        }
        if (b == 10 || b == 29) {
            if (n < 1) {
                result = kq_error_invalidfont;
                break;
            }
            if (depth + 1 >= kq_type1_max_calls || font->data.procs.subr_data == nullptr) {
                result = kq_error_invalidfont;
                break;
            }
            const bool global = b == 29;
            const std::int64_t index =
                std::int64_t{fixed_to_int(cs[--n])} +
                (global ? font->data.global_subroutine_bias : font->data.subroutine_bias);
            kq_glyph_data_t gd;
            kq_glyph_data_from_null(&gd);
            if (index < INT32_MIN || index > INT32_MAX ||
                font->data.procs.subr_data(font, static_cast<int>(index), global, &gd) < 0) {
                // A subroutine that cannot be fetched ends the search as if there were no pieces,
                // rather than as an error.
                result = 0;
                break;
            }
            stack[depth].p = p;
            stack[depth].key = key;
            // The depth is raised before open so that release_all also frees the new data when
            // open fails.
            ++depth;
            if (!open(stack[depth], gd)) {
                result = kq_error_invalidfont;
                break;
            }
            enter(stack[depth]);
            continue;
        }
        if (b == 11) {
            if (depth == 0) {
                result = kq_error_invalidfont;
                break;
            }
            kq_glyph_data_free(&stack[depth].gd, "kq_type1_piece_codes");
            --depth;
            enter(stack[depth]);
            continue;
        }
        if (b == 14) {
            // An endchar with four or more operands is the Type 2 form of an accented character:
            // the last four are adx, ady, the base code and the accent code. With fewer it is a
            // plain end, and the result stays 0.
            if (n >= 4) {
                codes[0] = static_cast<kq_char>(fixed_to_int(cs[n - 2]));
                codes[1] = static_cast<kq_char>(fixed_to_int(cs[n - 1]));
                result = 1;
            }
            break;
        }
        if (b == 12) {
            if (!next(&w)) break;
            if (w == 6) {
                if (n >= 2) {
                    codes[0] = static_cast<kq_char>(fixed_to_int(cs[n - 2]));
                    codes[1] = static_cast<kq_char>(fixed_to_int(cs[n - 1]));
                    result = 1;
                }
                break;
            }
            if (w == 1 || w == 2 || w == 7) {
                n = 0;
                continue;
            }
            if (w == 16 && n >= 1) {
                const int num = fixed_to_int(cs[n - 1]);
                if (num == 3 || (num >= 12 && num <= 18)) {
                    n = 0;
                    continue;
                }
            }
            break;
        }
        // Any other operator: its operands are consumed.
        n = 0;
    }
    release_all();
    return result;
}

// ---- glyph_info ------------------------------------------------------------------------

int kq_type1_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members, kq_glyph_info_t* info) {
    kq_font_type1* pfont = static_cast<kq_font_type1*>(font);
    const int width_members = GLYPH_INFO_WIDTH0 | GLYPH_INFO_WIDTH1 | GLYPH_INFO_VVECTOR0 | GLYPH_INFO_VVECTOR1;
    const int piece_members = GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES;
    const int own = width_members | piece_members | 0x20;
    const int others = members & ~own;
    int code;
    if (others != 0) {
        if ((code = kq_default_glyph_info(font, glyph, pmat, others, info)) < 0) return code;
    } else {
        info->members = 0;
    }
    if ((members & own) == 0) return 0;
    if (pfont->data.procs.glyph_data == nullptr) return kq_error_invalidfont;
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    if ((code = pfont->data.procs.glyph_data(pfont, glyph, &gd)) < 0) return code;
    if (members & piece_members) {
        kq_char chars[2] = {0, 0};
        code = kq_type1_piece_codes(pfont, &gd, chars);
        info->num_pieces = 0;
        if (code > 0) {
            kq_glyph pieces[2];
            // seac_data turns each character code into a glyph. The charstring it also delivers is
            // not needed and is freed at once; a failure for either piece fails the whole request.
            for (int i = 0; i < 2 && code >= 0; ++i) {
                kq_glyph_data_t pd;
                kq_glyph_data_from_null(&pd);
                code = pfont->data.procs.seac_data != nullptr
                           ? pfont->data.procs.seac_data(pfont, static_cast<int>(chars[i]), &pieces[i], &pd)
                           : kq_error_invalidfont;
                if (code >= 0) kq_glyph_data_free(&pd, "kq_type1_glyph_info");
            }
            if (code >= 0) {
                info->num_pieces = 2;
                // The count is stored even when only it was asked for, and the array is filled
                // only if requested and supplied. The base comes first, then the accent.
                if ((members & GLYPH_INFO_PIECES) && info->pieces != nullptr) {
                    info->pieces[0] = pieces[0];
                    info->pieces[1] = pieces[1];
                }
            }
        }
        if (code < 0) {
            kq_glyph_data_free(&gd, "kq_type1_glyph_info");
            return code;
        }
        info->members |= members & piece_members;
    }
    if (members & width_members) {
        const int wmode = (members & GLYPH_INFO_WIDTH1) ? 1 : 0;
        path bbox_path;
        kx_path_init_bbox_accumulator(&bbox_path);
        kq_imager_state is = kx_imager_state_template();
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        kq_matrix_fixed_from_matrix(&is.ctm, pmat != nullptr ? pmat : &identity);
        kq_type1_state* cis = kq_alloc_struct_object<kq_type1_state>(font->memory, &st_kq_type1_state,
                                                                     "kq_type1_glyph_info");
        if (cis == nullptr) {
            kq_glyph_data_free(&gd, "kq_type1_glyph_info");
            return kq_error_vmerror;
        }
        // The path only gathers a bounding box and outline_only is set, so nothing is painted. The
        // first interpretation stops at the side bearing, before the hinter has been given a
        // mapping.
        kq_type1_interp_init(cis, &is, &bbox_path, nullptr, nullptr, true, 0, pfont);
        auto interp = pfont->data.interpret != nullptr ? pfont->data.interpret : kq_type1_interpret;
        int value = 0;
        code = interp(cis, &gd, &value);
        if (code == 1) {
            info->width[wmode].x = cis->advance_x / 256.0;
            info->width[wmode].y = cis->advance_y / 256.0;
            info->v.x = cis->side_bearing_x / 256.0;
            info->v.y = cis->side_bearing_y / 256.0;
        } else if (code == 0) {
            info->width[wmode] = {0, 0};
            info->v = {0, 0};
        } else if (code == 2) {
            // A charstring that calls on the client before giving its width cannot be measured
            // here, since there is nobody to carry out the OtherSubr.
            code = kq_error_rangecheck;
        }
        // The release frees the hinter's arrays and any subroutine data still on the call stack,
        // so it must come before the state's own memory is given back.
        kq_type1_state_release(cis);
        kq_free_object(font->memory, cis, "kq_type1_glyph_info");
        if (code >= 0) {
            info->members |= wmode ? (GLYPH_INFO_WIDTH1 | GLYPH_INFO_VVECTOR1) : (GLYPH_INFO_WIDTH0 | GLYPH_INFO_VVECTOR0);
            code = 0;
        }
    }
    kq_glyph_data_free(&gd, "kq_type1_glyph_info");
    return code;
}

}  // namespace corvane
