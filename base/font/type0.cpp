// Composite fonts.  See type0.h.
#include "base/font/type0.h"

#include <cstring>
#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/font/text.h"
#include "base/truetype/type42.h"

namespace corvane {

// Reads strings of composite fonts into character codes, glyphs and descendant fonts, and builds
// composite fonts around a CID font. A text operation runs kq_type0_init_fstack first, which puts
// the root in items[0] and stacks the modal descendants of index 0. Each kq_type0_next_char_glyph
// call then continues at pte->index, replaces stack entries through select_descendant and writes
// back index and depth. The stack is the only record of which font an escape or shift chose, so it
// must survive between calls. The matrix procedures replace FDepVector by a new array, and the
// wrapper builders undo their allocations when a later step fails.
const kq_struct_type_t st_kq_font_type0 =
    kq_make_struct_type<kq_font_type0>("kq_font_type0", [](kq_memory_t* m, void* f) { kq_font_finalize(m, f); });
const kq_struct_type_t st_kq_font_ptr_element = kq_make_struct_type<kq_font*>("kq_font_ptr[]");

namespace {

// The cast is unchecked, so the caller must already know that the font is composite.
kq_font_type0* type0_of(kq_font* font) { return static_cast<kq_font_type0*>(font); }

bool is_composite(const kq_font* font) { return font->FontType == ft_composite; }
// With these types a selection stays in force until the next one. With the others each code
// carries its own font index.
bool is_modal(int fmap_type) {
    return fmap_type == fmap_escape || fmap_type == fmap_double_escape || fmap_type == fmap_shift;
}

// Makes the descendant that Encoding entry `idx` of the composite font at
// `level` names the next item of the stack.  Indices from the string are
// checked before they are used.
int select_descendant(kq_font_stack_t* fs, int level, kq_char idx, bool* changed) {
    kq_font_type0* pf = type0_of(fs->items[level].font);
    // The index comes from the string, so this is a rangecheck; a bad Encoding entry below is the
    // font's fault and gives invalidfont.
    if (idx >= pf->encoding_size) return kq_error_rangecheck;
    // Entry level + 1 is written below, so the last level that may still select is MAX_FONT_STACK
    // - 1.
    if (level >= MAX_FONT_STACK) return kq_error_invalidfont;
    const std::uint32_t fi = pf->Encoding[idx];
    if (fi >= pf->fdep_size || !pf->FDepVector[fi]) return kq_error_invalidfont;
    kq_font* selected = pf->FDepVector[fi];
    fs->items[level].index = static_cast<int>(idx);
    // Only the descendant pointer is compared: two Encoding entries that name the same font do not
    // count as a change. The flag is set here and never cleared, so one flag can serve several
    // calls.
    if (fs->items[level + 1].font != selected) *changed = true;
    // The depth is left alone; the caller moves it once the selection has succeeded.
    fs->items[level + 1].font = selected;
    return 0;
}

// A font-selection sequence of a modal font at str[p] as it may stand at
// the start of a string: 1 with the index and the bytes used, 0 when the
// byte selects nothing, or -15 when the sequence is cut off.
int leading_selection(const kq_font_type0* pf, std::uint8_t esc, const std::uint8_t* str, std::uint32_t size,
                      std::uint32_t p, kq_char* pidx, std::uint32_t* pused) {
    // The caller guarantees p < size; the checks below cover only the bytes that follow.
    const std::uint8_t c = str[p];
    switch (pf->FMapType) {
        case fmap_double_escape:
            if (c != esc) return 0;
            if (size - p < 2) return kq_error_rangecheck;
            if (str[p + 1] == esc) {
                // Esc Esc n gives 256 + n: with an escape of ff, the bytes ff ff 02 give index 258
                // and use three bytes.
                if (size - p < 3) return kq_error_rangecheck;
                *pidx = 256u + str[p + 2];
                *pused = 3;
            } else {
                *pidx = str[p + 1];
                *pused = 2;
            }
            return 1;
        case fmap_shift:
            // ShiftIn is tested first, so it wins if both shift codes have the same value.
            if (c == pf->ShiftIn) *pidx = 0;
            else if (c == pf->ShiftOut) *pidx = 1;
            else return 0;
            *pused = 1;
            return 1;
        case fmap_escape:
            if (c != esc) return 0;
            // The byte after the escape is the index whatever its value, so here a second escape
            // byte does not lead to an outer level as it does inside the string.
            if (size - p < 2) return kq_error_rangecheck;
            *pidx = str[p + 1];
            *pused = 2;
            return 1;
        default:
            return 0;
    }
}

void trace_modified_substring(const std::uint8_t* str, std::uint32_t size, const std::uint8_t* sub, std::uint32_t n) {
    dprintf_file_and_line("base/kqchar0", 464);
    dlprintf("[j] original str(");
    debug_print_string_hex(str, size);
    dlprintf(") -> modified substr(");
    debug_print_string_hex(sub, n);
    dlprintf(")\n");
}

// Decodes the code `chr` at a composite level by its FMapType into a font
// index and the code for the descendant, reading more bytes of the string
// as the mapping needs.
int decode_at_level(kq_text_enum_t* pte, kq_font_type0* pf, const std::uint8_t* str, std::uint32_t size,
                    std::uint32_t* pp, kq_char* pchr, kq_char* pidx, kq_glyph* pglyph) {
    // Position and code are worked on as copies and stored only at the end, so the caller's values
    // are unchanged on an error.
    std::uint32_t p = *pp;
    kq_char chr = *pchr;
    switch (pf->FMapType) {
        // The incoming code is the font index and the next byte the new code: 01 41 gives font 1,
        // code 41 hex.
        case fmap_8_8:
            if (p >= size) return kq_error_rangecheck;
            *pidx = chr;
            chr = str[p++];
            break;
        // The top bit picks the font and nothing more is read: 85 hex gives index 1, code 5.
        case fmap_1_7:
            *pidx = chr >> 7;
            chr &= 0x7f;
            break;
        case fmap_9_7: {
            if (p >= size) return kq_error_rangecheck;
            // Nine bits of index and seven of code: 03 85 gives 2 * 3 + 1 = 7 and code 5.
            const std::uint8_t next = str[p++];
            *pidx = 2 * chr + (next >> 7);
            chr = next & 0x7f;
            break;
        }
        case fmap_SubsVector: {
            const std::uint32_t w = pf->subs_width;
            // A width of 0 would also divide by zero in the loop below.
            if (w < 1 || w > 4) return kq_error_invalidfont;
            kq_char code = chr;
            for (std::uint32_t k = 1; k < w; ++k) {
                if (p >= size) return kq_error_rangecheck;
                // The first byte is already in chr, so a width of w reads w - 1 more, high byte
                // first.
                code = (code << 8) | str[p++];
            }
            // Each range is subtracted until the code falls inside one. With ranges 0100 and 1000
            // hex, code 0105 is not below 0100, becomes 5, and is below 1000: index 1, code 5.
            kq_char i = 0;
            for (;; ++i) {
                // A code past the ranges the vector holds is a broken font.
                if (i >= pf->subs_size || pf->SubsVector.size / w <= i) return kq_error_invalidfont;
                const std::uint8_t* r = pf->SubsVector.data + i * w;
                kq_char range = 0;
                for (std::uint32_t k = 0; k < w; ++k) range = (range << 8) | r[k];
                if (code < range) break;
                code -= range;
            }
            *pidx = i;
            chr = code;
            break;
        }
        case fmap_CMap: {
            if (!pf->CMap) return kq_error_invalidfont;
            std::uint32_t fidx = 0;
            kq_char mchr = 0;
            kq_glyph mglyph = kq_no_glyph;
            int code;
            // When the code is still the byte just read, the string can be decoded in place from p
            // - 1, without building a buffer.
            if (p >= 1 && chr == str[p - 1]) {
                const kq_const_string s{str, size};
                std::uint32_t ci = p - 1;
                code = kq_cmap_decode_next(pf->CMap, &s, &ci, &fidx, &mchr, &mglyph);
                if (code < 0) return code;
                p = ci;
            } else {
                // The code came from a parent level: decode it followed by
                // the string's next bytes.
                std::uint8_t buf[MAX_CMAP_CODE_SIZE];
                std::uint32_t n = 0;
                buf[n++] = static_cast<std::uint8_t>(chr);
                // buf[0] is the parent's code, so buf[n] takes str[p + n - 1] and the first byte
                // copied is str[p]. The buffer stops at the longest CMap code or at the end of the
                // string.
                while (n < MAX_CMAP_CODE_SIZE && p + n - 1 < size) {
                    buf[n] = str[p + n - 1];
                    ++n;
                }
                if (kq_debug_c('j')) trace_modified_substring(str, size, buf, n);
                const kq_const_string s{buf, n};
                std::uint32_t ci = 0;
                code = kq_cmap_decode_next(pf->CMap, &s, &ci, &fidx, &mchr, &mglyph);
                if (code < 0) return code;
                // One of the bytes used was the parent's code, which p has already passed. For 80
                // 07 under a 1/7 parent the buffer is 00 07, two bytes are used and p moves by
                // one.
                if (ci > 0) p += ci - 1;
            }
            pte->cmap_char_code = code;
            // A result of 0 stands for a CID, and a CMap that gives no glyph then falls back to
            // CID 0. With other results the glyph stays as the caller set it.
            if (code == 0) *pglyph = mglyph == kq_no_glyph ? kq_min_cid_glyph : mglyph;
            *pidx = fidx;
            chr = mchr;
            break;
        }
        // Modal types have no code mapping of their own, so meeting one while decoding makes the
        // font invalid.
        default:
            return kq_error_invalidfont;
    }
    *pp = p;
    *pchr = chr;
    return 0;
}

}  // namespace

std::uint8_t root_esc_char(const kq_text_enum_t* pte) {
    // Only valid while items[0] holds a composite font, as the cast does not check it.
    return static_cast<const kq_font_type0*>(pte->font_stack.items[0].font)->EscChar;
}

int kq_stack_modal_fonts(kq_text_enum_t* pte) {
    kq_font_stack_t& fs = pte->font_stack;
    int depth = fs.depth;
    bool changed = false;
    // Starts at the current depth and not at the root, so it can also finish a stack whose outer
    // levels the string has just selected.
    while (is_composite(fs.items[depth].font) && is_modal(type0_of(fs.items[depth].font)->FMapType)) {
        if (depth >= MAX_FONT_STACK) return kq_error_invalidfont;
        const int code = select_descendant(&fs, depth, 0, &changed);
        // Index 0 does not come from the string, so an empty Encoding is reported as a bad font
        // and not as a rangecheck.
        if (code < 0) return code == kq_error_rangecheck ? kq_error_invalidfont : code;
        fs.depth = ++depth;
    }
    return 0;
}

int kq_type0_init_fstack(kq_text_enum_t* pte, kq_font* font) {
    if (!(pte->text.operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES))) return kq_error_invalidfont;
    pte->font_stack.depth = 0;
    pte->font_stack.items[0] = {font, 0};
    return kq_stack_modal_fonts(pte);
}

int kq_type0_next_char_glyph(kq_text_enum_t* pte, kq_char* pchr, kq_glyph* pglyph) {
    kq_font_stack_t& fs = pte->font_stack;
    if (!(pte->text.operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) || fs.depth < 0 ||
        fs.depth > MAX_FONT_STACK)
        return kq_error_invalidfont;
    const std::uint8_t* str = pte->text.data.bytes;
    const std::uint32_t size = pte->text.size;
    std::uint32_t p = pte->index;
    // Depth and font on entry are kept to tell at the end whether the caller has to switch fonts.
    const int start_depth = fs.depth;
    const kq_font* start_font = fs.items[start_depth].font;
    // The root's escape byte is used at every level; the EscChar of a nested font is not looked
    // at.
    const std::uint8_t esc = root_esc_char(pte);
    bool changed = false;
    kq_glyph glyph = kq_no_glyph;
    int depth = fs.depth;
    int code;
    // Cleared for each character, since only the two CID font types set it again below.
    pte->bbox_as_vertical_metrics = {0, 0};

    // Font selections at the start of the string, from the root inwards.
    if (p == 0) {
        int level = 0;
        // Each selection moves one level inwards, so several may follow each other: with nested
        // escape fonts ff 01 ff 02 selects at the root and then in the font chosen there.
        while (p < size && is_composite(fs.items[level].font)) {
            kq_char idx = 0;
            std::uint32_t used = 0;
            code = leading_selection(type0_of(fs.items[level].font), esc, str, size, p, &idx, &used);
            if (code < 0) return code;
            if (code == 0) break;
            code = select_descendant(&fs, level, idx, &changed);
            if (code < 0) return code;
            p += used;
            ++level;
        }
        if (level > 0) {
            fs.depth = level;
            // The font selected last may itself be modal, and then needs its descendant of index 0
            // on the stack before codes are read.
            code = kq_stack_modal_fonts(pte);
            if (code < 0) return code;
            depth = fs.depth;
        }
    }

    kq_char chr = 0;
    int decode_level = 0;
    for (;;) {
        // The depth is stored as well, so selections made earlier in this call are kept at the end
        // of the string.
        if (p >= size) {
            pte->index = p;
            fs.depth = depth;
            return 2;
        }
        std::uint8_t c = str[p++];
        // Escapes and shifts: the first modal level from the innermost
        // composite level outwards decides.
        decode_level = 0;
        bool consumed = false;
        kq_char idx = 0;
        int sel_level = 0;
        // A base font has no mapping type, so the search begins one level further out when the
        // stack ends in one.
        for (int level = is_composite(fs.items[depth].font) ? depth : depth - 1; level >= 0; --level) {
            const kq_font_type0* pf = type0_of(fs.items[level].font);
            if (!is_modal(pf->FMapType)) continue;
            if (pf->FMapType == fmap_shift) {
                if (c == pf->ShiftIn) idx = 0;
                else if (c == pf->ShiftOut) idx = 1;
                else {
                    // An ordinary byte belongs to the descendant of this modal level. If no level
                    // is modal, decode_level stays 0 and the code is decoded from the root.
                    decode_level = level + 1;
                    break;
                }
            } else {
                if (c != esc) {
                    decode_level = level + 1;
                    break;
                }
                if (p >= size) return kq_error_rangecheck;
                const std::uint8_t b = str[p++];
                if (pf->FMapType == fmap_escape) {
                    if (b == esc && level > 0) {
                        // c still holds an escape, so the next modal level outwards sees one too
                        // and reads its own index byte. For ff ff 01 the inner level passes on and
                        // the outer one takes index 1.
                        c = b;   // Esc Esc n: n selects one modal level further out
                        continue;
                    }
                    idx = b;
                } else if (b == esc) {
                    if (p >= size) return kq_error_rangecheck;
                    idx = 256u + str[p++];
                } else {
                    idx = b;
                }
            }
            consumed = true;
            sel_level = level;
            break;
        }
        if (!consumed) {
            chr = c;
            break;
        }
        // A selection that ends the string returns before its index is looked up, so it changes
        // nothing on the stack.
        if (p >= size) {
            pte->index = p;
            fs.depth = depth;
            return 2;
        }
        code = select_descendant(&fs, sel_level, idx, &changed);
        if (code < 0) return code;
        // Everything below the newly selected font is dropped from the stack.
        depth = sel_level + 1;
        // Only escape fonts are descended here. A shift or double escape font stays on top, so
        // that it is the first to examine the next byte.
        while (is_composite(fs.items[depth].font) && type0_of(fs.items[depth].font)->FMapType == fmap_escape) {
            code = select_descendant(&fs, depth, 0, &changed);
            if (code < 0) return code;
            ++depth;
        }
    }

    // A modal font on top of the stack has its descendant of index 0 current.
    if (decode_level > depth) {
        code = select_descendant(&fs, depth, 0, &changed);
        if (code < 0) return code;
        depth = decode_level;
    }
    depth = decode_level;
    // Levels from here inwards are chosen anew for each code, and the code of one level is the
    // input of the next.
    while (is_composite(fs.items[depth].font)) {
        kq_char idx = 0;
        code = decode_at_level(pte, type0_of(fs.items[depth].font), str, size, &p, &chr, &idx, &glyph);
        if (code < 0) return code;
        code = select_descendant(&fs, depth, idx, &changed);
        if (code < 0) return code;
        ++depth;
    }

    // The base font reached.
    kq_font* bf = fs.items[depth].font;
    if (bf->FontType == ft_CID_encrypted || bf->FontType == ft_CID_TrueType)
        pte->bbox_as_vertical_metrics = static_cast<kq_font_base*>(bf)->FontBBox.q;
    int fidx = 0;
    if (bf->FontType == ft_CID_encrypted) {
        // The subfont depends on the glyph, which only a CMap level sets, so this has to follow
        // the decoding loop.
        code = kq_cid0_glyph_font_index(bf, glyph, &fidx, "kq_type0_next_char_glyph");
        if (code < 0) return code;
    }
    // A different subfont of the same CID font counts as a change of fonts too.
    if (fs.items[depth].index != fidx) changed = true;
    fs.items[depth].index = fidx;
    if (depth != start_depth || bf != start_font) changed = true;
    *pchr = chr;
    *pglyph = glyph;
    pte->index = p;
    fs.depth = depth;
    // Leaving a font and coming back to it within one call still gives 1, because the flag is
    // never cleared.
    return changed ? 1 : 0;
}

// ---- Font procedures -----------------------------------------------------------------

int kq_type0_adjust_matrix(kq_font_dir* dir, kq_font_type0* font, const kq_matrix* pmat) {
    std::uint32_t first = 0;
    while (first < font->fdep_size && !(font->FDepVector[first] && is_composite(font->FDepVector[first])))
        ++first;
    // Without composite descendants there is nothing to make, and the vector is neither copied nor
    // replaced.
    if (first == font->fdep_size) return 0;
    kq_memory_t* mem = font->memory;
    auto** vec = kq_alloc_struct_array_object<kq_font*>(mem, font->fdep_size, &st_kq_font_ptr_element,
                                                         "kq_type0_adjust_font(FDepVector)");
    if (!vec) return kq_error_vmerror;
    for (std::uint32_t i = 0; i < font->fdep_size; ++i) vec[i] = font->FDepVector[i];
    for (std::uint32_t i = first; i < font->fdep_size; ++i) {
        if (!vec[i] || !is_composite(vec[i])) continue;
        // The source is read from the old vector and only the copy receives the new font.
        const int code = kq_makefont(dir, font->FDepVector[i], pmat, &vec[i]);
        if (code < 0) {
            // The font still has its old vector here, as the new one is installed only after the
            // last success.
            kq_free_object(mem, vec, "kq_type0_adjust_font(FDepVector)");
            return code;
        }
    }
    // The old vector is not freed; whoever holds it stays responsible for it.
    font->FDepVector = vec;
    return 0;
}

int kq_type0_define_font(kq_font_dir* dir, kq_font* font) {
    const kq_matrix& m = font->FontMatrix;
    // The test is exact: a matrix that is only nearly the identity takes the longer path.
    if (m.xx == 1 && m.xy == 0 && m.yx == 0 && m.yy == 1 && m.tx == 0 && m.ty == 0) return 0;
    return kq_type0_adjust_matrix(dir, type0_of(font), &font->FontMatrix);
}

int kq_type0_make_font(kq_font_dir* dir, const kq_font*, const kq_matrix* pmat, kq_font** ppfont) {
    // *ppfont already has to be the new font, since its vector is the one replaced.
    return kq_type0_adjust_matrix(dir, type0_of(*ppfont), pmat);
}

// ---- Wrappers ------------------------------------------------------------------------

int type0_from_cidfont_cmap(kq_font_type0** ppfont, kq_font* cidfont, kq_cmap_t* pcmap, int wmode,
                            const kq_matrix* psmat, kq_memory_t* mem) {
    kq_font_procs procs = kq_font_procs_default;
    procs.init_fstack = kq_type0_init_fstack;
    // These take the place of kq_type0_define_font and kq_type0_make_font, so the wrapper's own
    // procedures do not rebuild its FDepVector.
    procs.define_font = kq_no_define_font;
    procs.make_font = kq_no_make_font;
    procs.next_char_glyph = kq_type0_next_char_glyph;
    kq_font* font = kq_font_alloc(mem, &st_kq_font_type0, &procs, cidfont->dir, "kq_type0_from_cidfont(font)");
    auto* encoding = static_cast<std::uint32_t*>(
        kq_alloc_byte_array(mem, 1, sizeof(std::uint32_t), "kq_type0_from_cidfont(Encoding)"));
    auto** fdep = kq_alloc_struct_array_object<kq_font*>(mem, 1, &st_kq_font_ptr_element,
                                                          "kq_type0_from_cidfont(FDepVector)");
    // All three allocations are tried before the check, so any mix of them may have failed and
    // each is freed only if it exists.
    if (!font || !encoding || !fdep) {
        if (fdep) kq_free_object(mem, fdep, "kq_type0_from_cidfont(FDepVector)");
        if (encoding) kq_free_object(mem, encoding, "kq_type0_from_cidfont(Encoding)");
        if (font) kq_free_object(mem, font, "kq_type0_from_cidfont(font)");
        return kq_error_vmerror;
    }
    kq_font_type0* t0 = type0_of(font);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    t0->FontMatrix = psmat ? *psmat : identity;
    t0->orig_FontMatrix = t0->FontMatrix;
    t0->FontType = ft_composite;
    t0->BitmapWidths = 0;
    t0->ExactSize = t0->InBetweenSize = t0->TransformedChar = 0;
    t0->WMode = wmode;
    t0->PaintType = 0;
    t0->StrokeWidth = 0;
    t0->is_cached = 0;
    t0->key_name = cidfont->key_name;
    t0->font_name = cidfont->font_name;
    t0->FMapType = fmap_CMap;
    t0->EscChar = t0->ShiftIn = t0->ShiftOut = 0;
    t0->SubsVector = {nullptr, 0};
    t0->subs_size = t0->subs_width = 0;
    // The single entry leads to the single descendant, so a CMap that yields any font index but 0
    // ends in a rangecheck.
    encoding[0] = 0;
    t0->Encoding = encoding;
    t0->encoding_size = 1;
    // The CID font is referenced and not copied, so it must outlive the wrapper.
    fdep[0] = cidfont;
    t0->FDepVector = fdep;
    t0->fdep_size = 1;
    t0->CMap = pcmap;
    // Comes after the last field is set, because the directory must receive a complete font.
    // *ppfont is written only if this succeeds.
    const int code = kq_definefont(cidfont->dir, font);
    if (code < 0) {
        kq_free_object(mem, fdep, "kq_type0_from_cidfont(FDepVector)");
        kq_free_object(mem, encoding, "kq_type0_from_cidfont(Encoding)");
        kq_free_object(mem, font, "kq_type0_from_cidfont(font)");
        return code;
    }
    *ppfont = t0;
    return 0;
}

int kq_font_type0_from_cidfont(kq_font_type0** ppfont, kq_font* cidfont, int wmode, const kq_matrix* psmat,
                               kq_memory_t* mem) {
    kq_cmap_t* pcmap = nullptr;
    int code = kq_cmap_create_identity(&pcmap, 2, wmode, mem);
    if (code < 0) return code;
    code = type0_from_cidfont_cmap(ppfont, cidfont, pcmap, wmode, psmat, mem);
    // The wrapper builder does not free the CMap when it fails, so this function, which created
    // it, does.
    if (code < 0) kq_cmap_free(pcmap);
    return code;
}

int kq_font_type0_from_type42(kq_font_type0** ppfont, kq_font_type42* pfont, int wmode, bool use_cmap,
                              kq_memory_t* mem) {
    kq_font_cid2* cidfont = nullptr;
    int code = kq_font_cid2_from_type42(&cidfont, pfont, wmode, mem);
    if (code < 0) return code;
    kq_cmap_t* pcmap = nullptr;
    code = use_cmap ? kq_cmap_from_type42_cmap(&pcmap, pfont, wmode, mem)
                    : kq_cmap_create_identity(&pcmap, 2, wmode, mem);
    if (code >= 0) {
        code = type0_from_cidfont_cmap(ppfont, cidfont, pcmap, wmode, nullptr, mem);
        if (code < 0) kq_cmap_free(pcmap);
    }
    // Reached when either the CMap or the wrapper fails, so the CID font is freed in one place. On
    // success the wrapper's FDepVector refers to it.
    if (code < 0) kq_free_object(mem, cidfont, "kq_type0_from_type42(CIDFont)");
    return code;
}

}  // namespace corvane
