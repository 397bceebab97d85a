// The Type 1 font writer.
#include "base/fontwrite/psf_type1.h"

#include <cstddef>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/font/type1_cipher.h"
#include "base/fontwrite/psf_enum.h"
#include "base/param/param_print.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

// The font-level items the parameter printer writes (no defaults: all
// three always appear).
struct type1_font_items_t {
    int FontType;
    int PaintType;
    float StrokeWidth;
};
const kq_param_item font_items[] = {
    kq_param_item_for(type1_font_items_t, FontType, "FontType", kq_param_type_int),
    kq_param_item_for(type1_font_items_t, PaintType, "PaintType", kq_param_type_int),
    kq_param_item_for(type1_font_items_t, StrokeWidth, "StrokeWidth", kq_param_type_float),
    kq_param_item_end,
};

// The Private items, each written only when it differs from its default.
struct type1_private_items_t {
    int BlueFuzz;
    float BlueScale;
    float BlueShift;
    float ExpansionFactor;
    int ForceBold;   // bool
    int LanguageGroup;
    int RndStemUp;   // bool
};
// The entries come out in table order, and the type tag on each row has to agree with the C++ type
// of the field it names, because the printer reads the field through that tag.
const kq_param_item private_items[] = {
    kq_param_item_for(type1_private_items_t, BlueFuzz, "BlueFuzz", kq_param_type_int),
    kq_param_item_for(type1_private_items_t, BlueScale, "BlueScale", kq_param_type_float),
    kq_param_item_for(type1_private_items_t, BlueShift, "BlueShift", kq_param_type_float),
    kq_param_item_for(type1_private_items_t, ExpansionFactor, "ExpansionFactor", kq_param_type_float),
    kq_param_item_for(type1_private_items_t, ForceBold, "ForceBold", kq_param_type_bool),
    kq_param_item_for(type1_private_items_t, LanguageGroup, "LanguageGroup", kq_param_type_int),
    kq_param_item_for(type1_private_items_t, RndStemUp, "RndStemUp", kq_param_type_bool),
    kq_param_item_end,
};
// Positional values in the field order of type1_private_items_t: 1 is BlueFuzz, 0.039625 is
// BlueScale. A field moved or inserted there has to be moved or inserted here too.
const type1_private_items_t private_defaults = {1, 0.039625f, 7.0f, 0.06f, 0, 0, 1};

// Bytes that make a font name unusable as a literal name.
bool needs_string_form(const std::uint8_t* chars, std::uint32_t size) {
    static const char special[] = "()<>[]{}/% \n\r\t\b\f\004\033";
    for (std::uint32_t i = 0; i < size; ++i) {
        // The zero byte has its own test because the search length, sizeof special - 1, leaves out
        // the terminator of the table.
        if (chars[i] == 0 || std::memchr(special, chars[i], sizeof special - 1) != nullptr) return true;
    }
    return false;
}

// Where charstrings go and how.
struct type1_writer {
    stream* s;
    kq_font_type1* font;
    bool encrypt_charstrings;
};

// The stream is a parameter of its own because w.s is the plain output, while charstrings have to
// go through whatever encoders are stacked on it. Both branches write exactly gd.bits.size bytes,
// so the count the caller prints before the data holds either way.
void write_charstring(const type1_writer& w, stream* s, const kq_glyph_data_t& gd) {
    if (w.encrypt_charstrings) stream_write_encrypted(s, gd.bits.data, gd.bits.size);
    else stream_write(s, gd.bits.data, gd.bits.size);
}

// The Private dictionary, its Subrs and the CharStrings.
int write_private(const type1_writer& w, stream* s, const psf_outline_glyphs_t& glyphs, int lenIV,
                  int print_flags) {
    kq_font_type1* pfont = w.font;
    const kq_type1_data& data = pfont->data;
    param_printer_params_t ppp = param_printer_params_default;
    ppp.item_suffix = " def\n";
    ppp.print_flags = print_flags;
    printer_param_list_t rlist;
    // This printer is bound to the stream passed in, which may be the top of the encoder chain.
    // The caller's printer writes to the plain stream and would put these entries outside the
    // encrypted part.
    s_init_param_printer(&rlist, &ppp, s);
    kq_param_list* const plist = &rlist;

    // The font dictionary is on the operand stack here, left by "currentdict end". After this line
    // the stack holds font, font, /Private and the new dictionary, which the closing "put"
    // operators rely on.
    stream_puts(s, "dup /Private 17 dict dup begin\n");
    // The byte count is on the stack when -| runs: it makes a string of that size and fills it
    // straight from the file. Exactly one blank may stand between -| and the data, since one more
    // would be read as the first data byte.
    stream_puts(s, "/-|{string currentfile exch readstring pop}executeonly def\n");
    stream_puts(s, "/|-{noaccess def}executeonly def\n");
    stream_puts(s, "/|{noaccess put}executeonly def\n");

    type1_private_items_t values = private_defaults;
    values.BlueFuzz = data.BlueFuzz;
    values.BlueScale = data.BlueScale;
    int code = kq_param_write_items(plist, &values, &private_defaults, private_items);
    if (code < 0) return code;
    // 4 is what a Type 1 reader assumes when the entry is missing, so only other values are
    // spelled out.
    if (lenIV != 4 && (code = param_write_int(plist, "lenIV", &lenIV)) < 0) return code;
    write_float_array(plist, "BlueValues", data.BlueValues.values, data.BlueValues.count);
    write_float_array(plist, "OtherBlues", data.OtherBlues.values, data.OtherBlues.count);
    write_float_array(plist, "FamilyBlues", data.FamilyBlues.values, data.FamilyBlues.count);
    write_float_array(plist, "FamilyOtherBlues", data.FamilyOtherBlues.values, data.FamilyOtherBlues.count);
    write_float_array(plist, "StdHW", data.StdHW.values, data.StdHW.count);
    write_float_array(plist, "StdVW", data.StdVW.values, data.StdVW.count);
    write_float_array(plist, "StemSnapH", data.StemSnapH.values, data.StemSnapH.count);
    write_float_array(plist, "StemSnapV", data.StemSnapV.values, data.StemSnapV.count);
    write_uid(s, &pfont->UID);
    stream_puts(s, "/MinFeature{16 16} def\n");
    stream_puts(s, "/password 5839 def\n");

    // Subrs: all of them, up to the first index the font refuses with
    // rangecheck (at most as many as a PostScript array holds).
    constexpr int max_subrs = 65535;
    int nsubrs = 0;
    // With no subr_data procedure nsubrs stays 0, an empty array is written, and the loop below
    // never calls through the null pointer.
    if (data.procs.subr_data != nullptr) {
        for (; nsubrs < max_subrs; ++nsubrs) {
            kq_glyph_data_t gd;
            kq_glyph_data_from_null(&gd);
            code = data.procs.subr_data(pfont, nsubrs, false, &gd);
            // Only rangecheck ends the count. An index that fails in another way is still counted,
            // so the subroutines after it keep the numbers the charstrings call them by.
            if (code == kq_error_rangecheck) break;
            if (code >= 0) kq_glyph_data_free(&gd, "write_private");
        }
    }
    pprintd1(s, "/Subrs %d array\n", nsubrs);
    for (int i = 0; i < nsubrs; ++i) {
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        // A failed or empty subroutine gets no element, and its slot in the array keeps its
        // initial null. Nothing is renumbered: with index 1 empty, the output goes from "dup 0" to
        // "dup 2".
        if (data.procs.subr_data(pfont, i, false, &gd) < 0) continue;
        if (gd.bits.size > 0) {
            pprintd2(s, "dup %d %d -| ", i, static_cast<int>(gd.bits.size));
            write_charstring(w, s, gd);
            stream_puts(s, " |\n");
        }
        kq_glyph_data_free(&gd, "write_private");
    }
    // Closes the /Subrs entry: |- defines the array, which has stayed on the stack under the dup
    // of each element.
    stream_puts(s, "|-\n");

    // CharStrings: counted, then written.
    psf_glyph_enumerator genum;
    psf_enumerate_list_begin(&genum, pfont, glyphs.subset_glyphs, glyphs.subset_glyphs ? glyphs.subset_size : 0,
                             GLYPH_SPACE_NAME);
    kq_glyph glyph;
    int nglyphs = 0;
    // The enumerator answers 1 at the end and a negative code on failure, so the end test comes
    // first and what remains negative is an error.
    while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
        if (code < 0) return code;   // the font's enumeration failed
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        // Glyphs whose data cannot be fetched are not counted. The writing loop skips by the same
        // test, so the dictionary size and the number of entries agree.
        if (data.procs.glyph_data(pfont, glyph, &gd) >= 0) {
            ++nglyphs;
            kq_glyph_data_free(&gd, "write_private");
        }
    }
    // "2 index" reaches past the Private dictionary and the name /Private to the font dictionary,
    // so CharStrings goes into the font and not into Private.
    pprintd1(s, "2 index /CharStrings %d dict dup begin\n", nglyphs);
    psf_enumerate_glyphs_reset(&genum);
    while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
        if (code < 0) return code;   // the font's enumeration failed
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        if (data.procs.glyph_data(pfont, glyph, &gd) < 0) continue;
        kq_const_string_name name{nullptr, 0};
        code = pfont->procs.glyph_name(pfont, glyph, &name);
        // The glyph has already been counted and cannot be written without a name, so this ends
        // the whole font. The data is released first because no later line would do it.
        if (code < 0) {
            kq_glyph_data_free(&gd, "write_private");
            return code;
        }
        sputc(s, '/');
        stream_write(s, name.data, name.size);
        // The size of the stored bytes is also right for encrypted charstrings: the cipher gives
        // one byte for each byte, and lenIV 0 means no lead-in bytes are added.
        pprintd1(s, " %d -| ", static_cast<int>(gd.bits.size));
        write_charstring(w, s, gd);
        stream_puts(s, " |-\n");
        kq_glyph_data_free(&gd, "write_private");
    }
    // The two "end" close CharStrings and Private. The first "put" then stores CharStrings in the
    // font and the second stores Private, leaving one font dictionary on the stack for the
    // definefont line of psf_write_type1_font.
    stream_puts(s, "end\nend\nreadonly put\nnoaccess put\n");
    s_release_param_printer(&rlist);
    return 0;
}

}  // namespace

// ---- Pieces -------------------------------------------------------------------------------

void write_font_name(stream* s, const kq_font_type1* pfont, const kq_const_string* alt_font_name, bool as_name) {
    const std::uint8_t* chars = pfont->font_name.chars;
    std::uint32_t size = pfont->font_name.size;
    // The stored size is held to one less than the array, so a larger value cannot read past the
    // record. The alternative name carries its own pointer and size and replaces both.
    if (size > sizeof pfont->font_name.chars - 1) size = sizeof pfont->font_name.chars - 1;
    if (alt_font_name != nullptr) {
        chars = alt_font_name->data;
        size = alt_font_name->size;
    }
    if (size == 0) {
        // An empty name still needs a token: a lone slash is the empty name in PostScript, and ()
        // the empty string.
        stream_puts(s, as_name ? "/" : "()");
        return;
    }
    if (needs_string_form(chars, size)) {
        s_write_ps_string(s, chars, size, print_hex_not_ok);
        // cvn turns the string into a name when the font is loaded, which is how a name with
        // blanks or delimiters can be given at all.
        if (as_name) stream_puts(s, " cvn");
        return;
    }
    if (as_name) sputc(s, '/');
    stream_write(s, chars, size);
}

void write_font_info(stream* s, const char* key, const kq_const_string_name* pvalue, bool present) {
    if (!present) return;
    // The line break comes before the entry and not after it, so the text in front must not end
    // with one, and the caller starts its closing "end" with a break.
    pprints1(s, "\n/%s ", key);
    s_write_ps_string(s, pvalue->data, pvalue->size, print_hex_not_ok);
    stream_puts(s, " def");
}

void write_uid(stream* s, const kq_uid* puid) {
    if (puid->id >= 0 && puid->id < (std::int64_t{1} << 24)) {
        pprintld1(s, "/UniqueID %ld def\n", static_cast<long>(puid->id));
    } else if (puid->id < 0 && puid->xvalues != nullptr) {
        stream_puts(s, "/XUID [");
        // For an extended id the negated id is the number of values: -3 writes xvalues[0] to
        // xvalues[2].
        for (std::int64_t i = 0; i < -puid->id; ++i) pprintld1(s, "%ld ", static_cast<long>(puid->xvalues[i]));
        stream_puts(s, "] readonly def\n");
    }
}

int write_float_array(kq_param_list* plist, const char* key, const float* values, int count) {
    // An empty array counts as success and leaves no entry, so callers can pass every array
    // without testing it first.
    if (count <= 0) return 0;
    return param_write_float_values(plist, key, values, static_cast<std::uint32_t>(count), 1);
}

void stream_write_encrypted(stream* s, const std::uint8_t* str, std::uint32_t size) {
    // The key starts afresh for each charstring, since a reader decrypts each one on its own.
    std::uint16_t key = crypt_charstring_seed;
    std::uint8_t buf[50];
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t n = size - done < sizeof buf ? size - done : static_cast<std::uint32_t>(sizeof buf);
        // Encrypting into a local buffer leaves the font's own bytes unchanged. The key is carried
        // from piece to piece, so 120 bytes done as 50, 50 and 20 give the same result as one
        // pass; resetting it inside the loop would garble everything after byte 50.
        kq_type1_encrypt(buf, str + done, n, &key);
        stream_write(s, buf, n);
        done += n;
    }
}

// ---- The font program ----------------------------------------------------------------------

int psf_write_type1_font(stream* s, kq_font_type1* pfont, int options, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size, const kq_const_string* alt_font_name, int lengths[3]) {
    kq_memory_t* mem = pfont->memory;
    // The stream may already hold other output, so all lengths are differences from this position.
    const std::int64_t start = stell(s);

    // A subset list is completed with accent pieces (two per glyph) and the
    // .notdef: room for three times the list and one more.
    psf_outline_glyphs_t glyphs{};
    kq_glyph* storage = nullptr;
    if (subset_glyphs != nullptr) {
        // Keeps the size in bytes of 3 * n + 1 glyphs within 32 bits. If a glyph took 8 bytes, the
        // largest list would be 178956970: three times that plus one is 536870911 glyphs, or
        // 4294967288 bytes.
        if (subset_size > (0xffffffffu / sizeof(kq_glyph) - 1) / 3) return kq_error_limitcheck;
        const std::uint32_t capacity = 3 * subset_size + 1;
        storage = static_cast<kq_glyph*>(
            kq_alloc_byte_array(mem, capacity, sizeof(kq_glyph), "psf_write_type1_font(subset)"));
        if (storage == nullptr) return kq_error_vmerror;
        glyphs.subset_data = storage;
        glyphs.subset_capacity = capacity;
    }
    // Every return after the allocation goes through here. The list cannot be released sooner,
    // because glyphs refers to it and is still read by write_private.
    const auto finish = [&](int code) {
        if (storage != nullptr) kq_free_object(mem, storage, "psf_write_type1_font(subset)");
        return code;
    };
    // Done before the first byte is written, so a font refused here leaves the stream untouched.
    // For a subset it also settles the sorted list that the encoding and the charstrings are
    // limited to.
    int code = psf_get_type1_glyphs(&glyphs, pfont, subset_glyphs, subset_size);
    if (code < 0) return finish(code);

    const int print_flags = (options & WRITE_TYPE1_ASCIIHEX) ? 0 : print_binary_ok;
    param_printer_params_t ppp = param_printer_params_default;
    ppp.item_suffix = " def\n";
    ppp.print_flags = print_flags;
    printer_param_list_t rlist;
    s_init_param_printer(&rlist, &ppp, s);

    stream_puts(s, "%!FontType1-1.0: ");
    write_font_name(s, pfont, alt_font_name, false);
    stream_puts(s, "\n11 dict begin\n");

    // FontInfo.
    stream_puts(s, "/FontInfo 5 dict dup begin");
    {
        kq_font_info_t info{};
        const int members = FONT_INFO_COPYRIGHT | FONT_INFO_FAMILY_NAME | FONT_INFO_FULL_NAME;
        // If the font cannot give its information, FontInfo stays an empty dictionary, which is
        // still valid. On success info.members tells which of the requested strings were really
        // found.
        if (pfont->procs.font_info(pfont, nullptr, members, &info) >= 0) {
            write_font_info(s, "Copyright", &info.Copyright, (info.members & FONT_INFO_COPYRIGHT) != 0);
            write_font_info(s, "FamilyName", &info.FamilyName, (info.members & FONT_INFO_FAMILY_NAME) != 0);
            write_font_info(s, "FullName", &info.FullName, (info.members & FONT_INFO_FULL_NAME) != 0);
        }
    }
    stream_puts(s, "\nend readonly def\n");

    stream_puts(s, "/FontName ");
    write_font_name(s, pfont, alt_font_name, true);
    stream_puts(s, " def\n");

    // Encoding.
    stream_puts(s, "/Encoding ");
    if (pfont->encoding_index == 0) {
        stream_puts(s, "StandardEncoding");
    } else if (pfont->encoding_index == 1 && (options & WRITE_TYPE1_POSTSCRIPT)) {
        stream_puts(s, "ISOLatin1Encoding");
    } else {
        stream_puts(s, "256 array\n");
        // Every code starts as .notdef, so the loop below writes only the codes that differ.
        stream_puts(s, "0 1 255 {1 index exch /.notdef put} for\n");
        for (int ch = 0; ch < 256; ++ch) {
            const kq_glyph glyph = pfont->procs.encode_char(pfont, static_cast<kq_char>(ch), GLYPH_SPACE_NAME);
            if (glyph == kq_no_glyph || glyph == glyphs.notdef) continue;
            if (glyphs.subset_glyphs != nullptr &&
                !psf_sorted_glyphs_include(glyphs.subset_glyphs, static_cast<int>(glyphs.subset_size), glyph))
                continue;
            kq_const_string_name name{nullptr, 0};
            // A missing name only leaves this code at .notdef, unlike in the CharStrings loop,
            // where it ends the font.
            if (pfont->procs.glyph_name(pfont, glyph, &name) < 0) continue;
            pprintd1(s, "dup %d /", ch);
            stream_write(s, name.data, name.size);
            stream_puts(s, " put\n");
        }
        stream_puts(s, "readonly");
    }
    stream_puts(s, " def\n");

    const kq_matrix& m = pfont->FontMatrix;
    pprintg6(s, "/FontMatrix [%g %g %g %g %g %g] readonly def\n", m.xx, m.xy, m.yx, m.yy, m.tx, m.ty);
    write_uid(s, &pfont->UID);
    const kq_rect& bbox = pfont->FontBBox;
    pprintg4(s, "/FontBBox {%g %g %g %g} readonly def\n", bbox.p.x, bbox.p.y, bbox.q.x, bbox.q.y);
    const type1_font_items_t items = {pfont->FontType, pfont->PaintType, pfont->StrokeWidth};
    if ((code = kq_param_write_items(&rlist, &items, nullptr, font_items)) < 0) return finish(code);
    write_float_array(&rlist, "WeightVector", pfont->data.WeightVector.values, pfont->data.WeightVector.count);
    // Moves the finished dictionary from the dictionary stack to the operand stack, where the
    // Private part expects it.
    stream_puts(s, "currentdict end\n");
    s_release_param_printer(&rlist);

    // Charstrings as stored, or encrypted under a declared lenIV of 0.
    type1_writer w{s, pfont, false};
    int lenIV = pfont->data.lenIV;
    // Unencrypted charstrings, for example lenIV -1, become encrypted ones under lenIV 0. Both
    // settings have to change together: the declared lenIV tells the reader whether to decrypt.
    // Without the option, -1 is declared and the bytes go out as they are.
    if (lenIV < 0 && (options & WRITE_TYPE1_WITH_LENIV)) {
        lenIV = 0;
        w.encrypt_charstrings = true;
    }

    // The encrypted section goes through an eexec encoder (and a hex
    // encoder below it); both live here and own nothing.
    stream hex_s, exe_s;
    stream_AXE_state hex_state;
    stream_exE_state exe_state;
    std::uint8_t hex_buf[200], exe_buf[200];
    stream* top = s;
    if (options & WRITE_TYPE1_EEXEC) {
        stream_puts(s, "currentfile eexec\n");
        // Taken before any encoder exists, so the clear part includes the "currentfile eexec"
        // line.
        lengths[0] = static_cast<int>(stell(s) - start);
        // The chain is built from the bottom up: the hex encoder writes to s and the eexec encoder
        // writes to it, so bytes are encrypted first and then turned into digits.
        if (options & WRITE_TYPE1_ASCIIHEX) {
            s_init(&hex_s, nullptr);
            s_init_state(&hex_state, &s_AXE_template, nullptr);
            if ((code = s_init_filter(&hex_s, &hex_state, hex_buf, sizeof hex_buf, top)) < 0) return finish(code);
            // Leaves out the closing > of ASCIIHex data, which is not part of an eexec section.
            hex_state.write_eod = 0;
            top = &hex_s;
        }
        s_init(&exe_s, nullptr);
        s_init_state(&exe_state, &s_exE_template, nullptr);
        exe_state.key = crypt_eexec_seed;
        if ((code = s_init_filter(&exe_s, &exe_state, exe_buf, sizeof exe_buf, top)) < 0) {
            s_close_filters(&top, s);
            return finish(code);
        }
        top = &exe_s;
        // A reader drops the first four bytes after decryption. With the standard eexec key 55665
        // the first asterisk, 0x2A, is combined with 0xD9 and becomes 0xF3, which is not a hex
        // digit, so binary data is not mistaken for hexadecimal.
        stream_puts(top, "****");   // the four lead-in bytes
    }

    code = write_private(w, top, glyphs, lenIV, print_flags);
    if (code < 0) {
        s_close_filters(&top, s);
        return finish(code);
    }
    stream_puts(top, "dup/FontName get exch definefont pop\n");

    if (options & WRITE_TYPE1_EEXEC) {
        // The mark is what cleartomark in the trailer clears down to. The MARK bit alone writes
        // the mark without a trailer.
        if (options & (WRITE_TYPE1_EEXEC_PAD | WRITE_TYPE1_EEXEC_MARK)) stream_puts(top, "mark ");
        stream_puts(top, "currentfile closefile\n");
        // Closing pushes out what the encoders still hold, so it has to come before the position
        // is read. Otherwise the second length would be short and the trailer would come ahead of
        // encrypted bytes.
        if ((code = s_close_filters(&top, s)) < 0) return finish(kq_error_ioerror);
        const std::int64_t end_encrypted = stell(s);
        lengths[1] = static_cast<int>(end_encrypted - start - lengths[0]);
        if (options & WRITE_TYPE1_EEXEC_PAD) {
            // Each line is a break and 64 zeros, so the trailer is 8 * 65 + 13 = 533 bytes with
            // "\ncleartomark\n".
            for (int i = 0; i < 8; ++i) {
                sputc(s, '\n');
                for (int j = 0; j < 64; ++j) sputc(s, '0');
            }
            stream_puts(s, "\ncleartomark\n");
        }
        lengths[2] = static_cast<int>(stell(s) - end_encrypted);
    } else {
        // Without eexec the whole program, Private part included, counts as clear text.
        lengths[0] = static_cast<int>(stell(s) - start);
        lengths[1] = lengths[2] = 0;
    }
    return finish(0);
}

}  // namespace corvane
