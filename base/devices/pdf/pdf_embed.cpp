// The embedding decision of the PDF writer: whether a new font is shown as
// one of the 14 standard fonts, named without its program, or embedded.
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/font/char_cache.h"
#include "base/font/known_encodings.h"
#include "base/fontwrite/copied_font.h"
#include "base/fontwrite/psf_enum.h"

namespace corvane {

namespace {

// A UniqueID proper: not extended, from 1 to 2^24 - 1.
bool pdf_embed_has_unique_id(const kq_font_base* bfont) {
    const kq_uid* puid = &bfont->UID;
    return uid_is_valid(puid) && !uid_is_extended(puid) && puid->id > 0 && puid->id < (1 << 24);
}

// A glyph of the font whose name holds the extension marker followed by
// at least one character, or a glyph without name.
bool pdf_embed_has_extension_glyphs(kq_font* font) {
    psf_glyph_enumerator genum;
    psf_enumerate_list_begin(&genum, font, nullptr, 0, GLYPH_SPACE_NAME);
    const std::uint32_t marker_size = sizeof kx_extendeg_glyph_name_separator - 1;
    kq_glyph glyph;
    while (psf_enumerate_glyphs_next(&genum, &glyph) == 0) {
        kq_const_string_name str{};
        if (font->procs.glyph_name(font, glyph, &str) < 0) return true;
        // The strict test demands a character after the marker: a name of exactly marker_size
        // characters is not compared at all, one of marker_size + 1 just at i = 0. Adding to i,
        // rather than subtracting from str.size, keeps names shorter than the marker from wrapping
        // the unsigned arithmetic.
        for (std::uint32_t i = 0; i + marker_size < str.size; ++i) {
            if (std::memcmp(str.data + i, kx_extendeg_glyph_name_separator, marker_size) == 0) return true;
        }
    }
    return false;
}

// Standard-font resources for the directory's resource fonts that carry a
// standard name whose table entry is empty; the number added.
int pdf_embed_fill_standard_fonts(kx_device_pdf* pdev, kq_font* font) {
    pdf_standard_font_t* psf_table = pdf_standard_fonts(pdev);
    if (!psf_table || !font->dir) return 0;
    int added = 0;
    for (kq_font* orig = font->dir->orig; orig; orig = orig->next) {
        // Composite fonts must be dropped before the cast to kq_font_base below.
        if (orig->FontType == ft_composite || !orig->is_resource) continue;
        auto* obfont = static_cast<kq_font_base*>(orig);
        const kq_uid* puid = &obfont->UID;
        // A font without a valid UID passes this test; a valid one is passed over when it is
        // extended or lies at 2^24 or above.
        if (uid_is_valid(puid) && (uid_is_extended(puid) || puid->id >= (1 << 24))) continue;
        const int i = pdf_find_standard_font_name(orig->key_name.chars, orig->key_name.size);
        // A filled entry is kept, so of two resource fonts with the same standard name the first
        // in the list wins.
        if (i < 0 || psf_table[i].pdfont) continue;
        pdf_font_resource_t* pdfont;
        // With is_original true, pdf_font_std_alloc itself stores the new resource in table entry
        // i. A font that fails is skipped and not counted, and the walk goes on.
        const int code = pdf_font_std_alloc(pdev, &pdfont, true, orig->id, obfont, i);
        if (code < 0) continue;
        ++added;
    }
    return added;
}

}  // namespace

// Names match by length and bytes, so "Aria" does not match "Arial". The size test keeps memcmp
// away from the pointers of empty names.
int embed_list_includes(const psdf_name_array* psa, const std::uint8_t* chars, std::uint32_t size) {
    for (std::uint32_t i = 0; i < psa->size; ++i) {
        const kq_param_string& name = psa->data[i];
        if (name.size == size && (size == 0 || std::memcmp(name.data, chars, size) == 0)) return 1;
    }
    return 0;
}

// Returns the index of the first standard font whose copy agrees with the given glyphs, -1 when
// there is none, or the negative code kq_error_unregistered from the comparison. Other negative
// codes count as no match, and the search goes on.
int find_std_appearance(const kx_device_pdf* pdev, kq_font_base* bfont, int /*mask*/,
                        pdf_char_glyph_pair_t* pairs, int num_glyphs) {
    switch (bfont->FontType) {
    case ft_encrypted:
    case ft_encrypted2:
    case ft_TrueType:
        break;
    default:
        return -1;
    }
    const pdf_standard_font_t* psf = pdf_standard_fonts(pdev);
    if (!psf) return -1;
    const bool has_uid = pdf_embed_has_unique_id(bfont);
    for (int i = 0; i < PDF_NUM_STANDARD_FONTS; ++i) {
        const pdf_font_resource_t* pdfont = psf[i].pdfont;
        if (!pdfont) continue;
        const kq_font* cfont = pdf_font_resource_font(pdfont, false);
        if (!cfont) continue;
        // A proper UniqueID narrows the search to standard fonts with an equal UID; the glyphs
        // must still agree. Without one, each filled entry is compared by glyphs alone.
        if (has_uid && !uid_equal(&bfont->UID, &static_cast<const kq_font_base*>(cfont)->UID)) continue;
        // The glyphs sit inside the pairs, so the size of a pair is passed as the step from one
        // glyph to the next.
        const int code = kq_copied_can_copy_glyphs(cfont, bfont, num_glyphs ? &pairs[0].glyph : nullptr,
                                                   num_glyphs, sizeof(pdf_char_glyph_pair_t), 1);
        if (code == kq_error_unregistered) return code;
        if (code > 0) return i;
    }
    return -1;
}

// The caller passes an index of 0 or more, so neither -1 nor an error code from
// find_std_appearance can equal it.
int embed_as_standard(kx_device_pdf* pdev, kq_font* font, int index, pdf_char_glyph_pair_t* pairs,
                      int num_glyphs) {
    if (font->is_resource) return 1;
    auto* bfont = static_cast<kq_font_base*>(font);
    if (find_std_appearance(pdev, bfont, -1, pairs, num_glyphs) == index) return 1;
    // When nothing was added the table is unchanged and a second search would give the same
    // answer.
    if (pdf_embed_fill_standard_fonts(pdev, font) == 0) return 0;
    return find_std_appearance(pdev, bfont, -1, pairs, num_glyphs) == index;
}

// The tests run in order of precedence: embedding rights, PDF/X and PDF/A, levels below 1.3,
// NeverEmbed, EmbedAllFonts and composite fonts, symbolic encodings, AlwaysEmbed, and last the
// comparison with the standard fonts. Moving one changes which setting wins.
int pdf_font_embed_status(kx_device_pdf* pdev, kq_font* font, int* pindex, pdf_char_glyph_pair_t* pairs,
                          int num_glyphs) {
    const std::uint8_t* chars = font->font_name.chars;
    const std::uint32_t size = font->font_name.size;
    const int index = pdf_find_standard_font_name(chars, size);
    bool embed_as_standard_called = false;
    bool do_embed_as_standard = false;

    // Embedding rights the font declares.
    kq_font_info_t info;
    std::memset(&info, 0, sizeof info);
    const int code = font->procs.font_info(font, nullptr, FONT_INFO_EMBEDDING_RIGHTS, &info);
    if (code >= 0 && (info.members & FONT_INFO_EMBEDDING_RIGHTS)) {
        // The value 2 is compared as a whole, while 0x0200 is tested as a bit: 0x0208 is refused
        // and 4 goes on. This return comes before *pindex is set, so the caller's index stays as
        // it was.
        if ((info.EmbeddingRights == 0x0002 || (info.EmbeddingRights & 0x0200)) &&
            !IsInWhiteList(reinterpret_cast<const char*>(chars), static_cast<int>(size))) {
            char name[48];
            // At most 47 bytes are taken, which leaves room in the 48-byte buffer for the
            // terminating zero.
            const std::uint32_t n = size < 47 ? size : 47;
            std::memcpy(name, chars, n);
            name[n] = 0;
            emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
            errprintf(pdev->memory, "\nWarning: %s cannot be embedded because of licensing restrictions\n", name);
            return FONT_EMBED_NO;
        }
    }
    *pindex = index;
    if (pdev->PDFX || pdev->PDFA) return FONT_EMBED_YES;
    if (pdev->CompatibilityLevel < 1.3 && index >= 0) {
        embed_as_standard_called = true;
        do_embed_as_standard = embed_as_standard(pdev, font, index, pairs, num_glyphs) != 0;
        if (do_embed_as_standard) {
            if (pdev->ForOPDFRead && pdf_embed_has_extension_glyphs(font)) return FONT_EMBED_YES;
            return FONT_EMBED_STANDARD;
        }
    }
    if (embed_list_includes(&pdev->params.NeverEmbed, chars, size)) {
        if (index < 0) return FONT_EMBED_NO;
        if (!embed_as_standard_called) {
            embed_as_standard_called = true;
            do_embed_as_standard = embed_as_standard(pdev, font, index, pairs, num_glyphs) != 0;
        }
        // A standard name whose glyphs differ is not settled by NeverEmbed; it goes on to the
        // tests below and may still be embedded.
        if (do_embed_as_standard) return FONT_EMBED_STANDARD;
    }
    // Composite fonts must return here, since the next statement reads the font as a kq_font_base.
    if (pdev->params.EmbedAllFonts || font->FontType == ft_composite) return FONT_EMBED_YES;
    const int nearest = static_cast<const kq_font_base*>(font)->nearest_encoding_index;
    if (nearest != ENCODING_INDEX_STANDARD && nearest != ENCODING_INDEX_ISOLATIN1 &&
        nearest != ENCODING_INDEX_WINANSI && nearest != ENCODING_INDEX_MACROMAN)
        return FONT_EMBED_YES;
    if (embed_list_includes(&pdev->params.AlwaysEmbed, chars, size)) return FONT_EMBED_YES;
    if (index < 0) return FONT_EMBED_NO;
    // If the comparison was already made, it failed, since success returned above; the flag is
    // then false and the result is FONT_EMBED_NO.
    if (!embed_as_standard_called)
        do_embed_as_standard = embed_as_standard(pdev, font, index, pairs, num_glyphs) != 0;
    return do_embed_as_standard ? FONT_EMBED_STANDARD : FONT_EMBED_NO;
}

}  // namespace corvane
