// Base fonts of the PDF writer: the subset decision, subset prefixes, the
// level-1.2 unique names and the glyphs recorded in a base font.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/font/cid_font.h"
#include "base/fontwrite/copied_font.h"
#include "base/fontwrite/psf_cff.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/fontwrite/psf_type1.h"
#include "base/stream/stream.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"
#include "base/type1/t1_interp.h"

namespace corvane {

// Builds the font programs embedded in a PDF and writes them out. pdf_base_font_alloc copies the
// source font into `copied` and either makes a filled-in `complete` copy beside it or lets both
// fields name one object; pdf_base_font_copy_glyph then adds glyphs to `copied`. At writing time
// pdf_do_subset_font settles do_subset (0 open, 1 whole font, 2 subset), and
// pdf_write_embedded_font picks the matching copy and sets `written` so that later calls write
// nothing. pdf_set_FontFile_object has to store a dictionary before pdf_write_FontFile_entry
// refers to it. Font names are byte strings with a separate length and no terminating zero.
bool pdf_has_subset_prefix(const std::uint8_t* str, std::uint32_t size) {
    // The length test comes first, so str[6] is never read from a string shorter than seven bytes.
    if (size < 7 || str[6] != '+') {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (str[i] < 'A' || str[i] > 'Z') {
            return false;
        }
    }
    return true;
}

// Counts the bytes taken by all prefixes stacked at the front: "ABCDEF+GHIJKL+Foo" gives 14, "Foo"
// gives 0. The remaining size shrinks with each step, so the prefix test never reads past the end,
// and an empty string is not read at all.
std::uint32_t pdf_subset_prefixes_length(const std::uint8_t* str, std::uint32_t size) {
    std::uint32_t skip = 0;
    while (pdf_has_subset_prefix(str + skip, size - skip)) {
        skip += 7;
    }
    return skip;
}

// Derives the prefix from the bit array of used glyphs, so the same glyph set and ordinal give the
// same letters. `count` is in glyphs, not bytes. The seven characters are not zero-terminated.
void pdf_make_subset_prefix(const std::uint8_t* used, int count, char prefix[7], std::uint32_t ordinal) {
    const std::uint64_t mult = 0xbb40e64dULL;
    // Rounds up to whole bytes: 10 glyphs take 2 bytes. A count of zero or less hashes nothing,
    // and the letters then come from the ordinal alone.
    const int n = count <= 0 ? 0 : (count + 7) / 8;
    std::uint64_t h = 0;
    int i = 0;
    for (; i + 1 < n; i += 2) {
        // Takes two bytes at a time, the first as the low one. The unsigned 64-bit arithmetic may
        // wrap, which is well defined and harmless for a hash.
        h = h * mult + (static_cast<std::uint64_t>(used[i]) + 256u * used[i + 1]);
    }
    // An odd number of bytes leaves one that the pairwise loop did not reach.
    if (n % 2 != 0) {
        h = h * mult + used[n - 1];
    }
    // The letters are the low six base-26 digits of h: h modulo 26^6.
    constexpr std::uint64_t tags = 26ULL * 26 * 26 * 26 * 26 * 26;
    // Reducing before the ordinal is added keeps the sum far from overflow; reducing again keeps
    // it within six letters. Different ordinals below 26^6 therefore give different prefixes for
    // the same glyph set.
    h = (h % tags + ordinal) % tags;
    for (int k = 0; k < 6; ++k) {
        // The lowest digit comes first. Used bytes 01 02 (hex) with 10 glyphs give h = 1 + 256*2 =
        // 513; with ordinal 0 the digits are 19, 19, 0, 0, 0, 0, so the prefix is "TTAAAA+".
        // Ordinal 1 makes it "UTAAAA+".
        prefix[k] = static_cast<char>('A' + static_cast<int>(h % 26));
        h /= 26;
    }
    prefix[6] = '+';
}

// Grows the string by seven bytes and puts the prefix in front. A null *pstr gets a fresh block
// instead of a resize. *pstr and *psize change only after the allocation has succeeded; otherwise
// -25 is returned.
int pdf_put_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize, const char prefix[7]) {
    const std::uint32_t size = *psize;
    auto* data = static_cast<std::uint8_t*>(
        *pstr == nullptr ? kq_alloc_bytes(mem, size + 7, "pdf_add_subset_prefix")
                         : kq_resize_object(mem, *pstr, size + 7, "pdf_add_subset_prefix"));
    if (data == nullptr) {
        return -25;
    }
    // The old and new positions overlap once the name is longer than seven bytes, hence memmove.
    // It must run before the prefix is copied in, which would otherwise overwrite the start of the
    // name.
    std::memmove(data + 7, data, size);
    std::memcpy(data, prefix, 7);
    *pstr = data;
    *psize = size + 7;
    return 0;
}

int pdf_add_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                          const std::uint8_t* used, int count, std::uint32_t ordinal) {
    char prefix[7];
    pdf_make_subset_prefix(used, count, prefix, ordinal);
    return pdf_put_subset_prefix(mem, pstr, psize, prefix);
}

static bool pdf_is_hex_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Replaces the name with one ending in '~' and the object number in hex: "Font" with object 26
// becomes "Font~1a". The new string is built in its own block and the old one freed last, so a
// failed allocation leaves the caller's name as it was.
int pdf_adjust_font_name(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                         std::int64_t object_number) {
    const std::uint8_t* chars = *pstr;
    std::uint32_t size = *psize;
    // A trailing "~...~<hex digits>": cut after the first '~' of the run.
    std::uint32_t j = size;
    // Walks back over trailing hex digits. A name made of such digits only, like "Cafe", brings j
    // to 0, and the j > 0 test below then keeps it whole.
    while (j > 0 && pdf_is_hex_digit(chars[j - 1])) {
        --j;
    }
    std::uint32_t keep = size;
    // Needs at least one digit and a '~' right before the digits. For "Font~1a" j is 5, k ends at
    // 4 and keep is 5, so object 43 gives "Font~~2b". Adjusting that again also cuts back to
    // "Font~", so suffixes do not pile up.
    if (j < size && j > 0 && chars[j - 1] == '~') {
        std::uint32_t k = j;
        while (k > 0 && chars[k - 1] == '~') {
            --k;
        }
        keep = k + 1;   // the first '~' of the run stays
    }
    char suffix[24];
    const int suffix_len = std::snprintf(suffix, sizeof suffix, "%c%lx", '~',
                                         static_cast<unsigned long>(object_number));
    const std::uint32_t new_size = keep + static_cast<std::uint32_t>(suffix_len);
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, new_size, "pdf_adjust_font_name"));
    if (data == nullptr) {
        return -25;
    }
    std::memcpy(data, chars, keep);
    std::memcpy(data + keep, suffix, static_cast<std::size_t>(suffix_len));
    if (*pstr != nullptr) {
        kq_free_object(mem, *pstr, "pdf_adjust_font_name");
    }
    *pstr = data;
    *psize = new_size;
    return 0;
}

// Returns the codes kept in do_subset: 1 for the whole font, 2 for a subset. Subsetting turned off
// wins over the percentage, and 100 or more means a subset whatever the glyph counts are.
int pdf_subset_decision(int subset_fonts, int max_subset_pct, int num_glyphs, int used_glyphs) {
    if (subset_fonts == 0 || max_subset_pct <= 0) {
        return 1;
    }
    if (max_subset_pct >= 100) {
        return 2;
    }
    // The product is formed in 64 bits so that a large glyph count cannot overflow it, and the
    // division rounds down. With 33 percent of 10 glyphs the limit is 3: 3 used glyphs still give
    // a subset, 4 give the whole font.
    const long long limit = static_cast<long long>(max_subset_pct) * num_glyphs / 100;
    return used_glyphs > limit ? 1 : 2;
}

// ---- Making and freeing base fonts ---------------------------------------------------

namespace {

// Glyph enumerations stop here even when a font never ends its own.
constexpr int pbf_max_enumerated = 1 << 22;

// The font's name, cut to 47 bytes, for messages.
void pbf_message_name(const kq_font* font, char out[48]) {
    const std::uint32_t n = std::min<std::uint32_t>(font->font_name.size, 47);
    std::memcpy(out, font->font_name.chars, n);
    out[n] = 0;
}

void pbf_free_copy(kq_memory_t* mem, kq_font* copy) {
    if (copy != nullptr) {
        kq_free_object(mem, copy, "pdf_base_font_free(copy)");
    }
}

}  // namespace

// Also serves the error exits of pdf_base_font_alloc: the record is zeroed when made, so members
// not reached yet are null and are skipped.
void pdf_base_font_free(kq_memory_t* mem, pdf_base_font_t* pbfont) {
    if (pbfont == nullptr) {
        return;
    }
    // Both fields often name the same copy, which must be freed once only. After
    // pdf_base_font_drop_complete `complete` is null, which pbf_free_copy ignores.
    if (pbfont->complete != pbfont->copied) {
        pbf_free_copy(mem, pbfont->complete);
    }
    pbf_free_copy(mem, pbfont->copied);
    if (pbfont->CIDSet != nullptr) {
        kq_free_object(mem, pbfont->CIDSet, "pdf_base_font_alloc(CIDSet)");
    }
    if (pbfont->font_name != nullptr) {
        kq_free_object(mem, pbfont->font_name, "pdf_base_font_alloc(font_name)");
    }
    kq_free_object(mem, pbfont, "pdf_base_font_alloc");
}

// Makes the record in steps: count the glyphs, copy the font, perhaps fill a complete copy, then
// take the name. Each error exit after the record exists frees what was built so far, and *ppbfont
// is set only on success.
int pdf_base_font_alloc(kx_device_pdf* pdev, pdf_base_font_t** ppbfont, kq_font* font,
                        const kq_matrix* orig_matrix, bool is_standard) {
    kq_memory_t* mem = pdev->memory;
    auto* pbfont = static_cast<pdf_base_font_t*>(
        kq_alloc_bytes(mem, sizeof(pdf_base_font_t), "pdf_base_font_alloc"));
    if (pbfont == nullptr) {
        return_error(kq_error_vmerror);
    }
    // The zeroes matter: do_subset starts as undecided, and pdf_base_font_free relies on null
    // pointers for what has not been allocated.
    std::memset(static_cast<void*>(pbfont), 0, sizeof *pbfont);
    pbfont->is_standard = is_standard ? 1 : 0;
    // Stays -1 unless a large Type 1 or Type 2 font asks for a fixed number of glyph slots; any
    // other value also rules out the complete copy further down.
    int reserved = -1;
    int code = 0;
    char name47[48];
    pbf_message_name(font, name47);
    switch (font->FontType) {
        case ft_encrypted:
        case ft_encrypted2: {
            int count = 0;
            int index = 0;
            kq_glyph glyph;
            // The enumeration signals its end by setting index back to 0, so the call that ends it
            // is not counted. A negative code is an error and abandons the whole base font.
            while (count < pbf_max_enumerated &&
                   (code = font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph)) >= 0 &&
                   index != 0) {
                ++count;
            }
            if (code < 0) {
                pdf_base_font_free(mem, pbfont);
                return code;
            }
            pbfont->num_glyphs = count;
            pbfont->do_subset = is_standard ? 1 : 0;
            if (count > 2048 && !is_standard) {
                emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
                errprintf(mem,
                          "Can't embed the complete font %s as it is too large, embedding a subset.\n",
                          name47);
                // From here on no complete copy is tried, so `complete` stays the same object as
                // `copied`.
                reserved = 257;
            }
            break;
        }
        case ft_CID_encrypted:
        case ft_CID_TrueType: {
            const int count = font->FontType == ft_CID_encrypted
                                  ? static_cast<kq_font_cid0*>(font)->cidata.CIDCount
                                  : static_cast<kq_font_cid2*>(font)->cidata.CIDCount;
            // The CIDSet is sized from this count, so an empty or negative one is refused before
            // the allocation.
            if (count <= 0) {
                pdf_base_font_free(mem, pbfont);
                return_error(kq_error_rangecheck);
            }
            pbfont->num_glyphs = count;
            // CID fonts are decided as subsets at once, so no complete copy is made for them. The
            // CIDSet holds one bit per CID, rounded up to bytes: 20 CIDs take 3 bytes.
            pbfont->do_subset = 2;
            pbfont->CIDSet_size = static_cast<std::uint32_t>((count + 7) / 8);
            pbfont->CIDSet = static_cast<std::uint8_t*>(
                kq_alloc_bytes(mem, pbfont->CIDSet_size, "pdf_base_font_alloc(CIDSet)"));
            if (pbfont->CIDSet == nullptr) {
                pdf_base_font_free(mem, pbfont);
                return_error(kq_error_vmerror);
            }
            std::memset(pbfont->CIDSet, 0, pbfont->CIDSet_size);
            break;
        }
        case ft_TrueType:
            // The glyph count alone can settle the choice below: 4097 glyphs make even a standard
            // font a subset, while 4096 do not.
            pbfont->num_glyphs = static_cast<int>(static_cast<kq_font_type42*>(font)->numGlyphs);
            // With subsetting on and no share of glyphs limiting it, a font
            // that is not a standard one (whose copy is completed to compare
            // other fonts with) is written as a subset whatever glyphs are
            // shown: decided now, so that no complete copy is made that
            // would never be written.
            pbfont->do_subset = pbfont->num_glyphs > 4096 || (!is_standard && pdev->params.SubsetFonts &&
                                                              pdev->params.MaxSubsetPct >= 100)
                                    ? 2
                                    : 0;
            break;
        default:
            pdf_base_font_free(mem, pbfont);
            return_error(kq_error_rangecheck);
    }
    kq_font* copied = nullptr;
    code = kq_copy_font(font, orig_matrix, mem, &copied, reserved);
    if (code < 0) {
        // The copy has not been stored in the record yet, so pdf_base_font_free would not release
        // it.
        pbf_free_copy(mem, copied);
        pdf_base_font_free(mem, pbfont);
        return code;
    }
    copied->FontMatrix.tx = 0;
    copied->FontMatrix.ty = 0;
    // From here the record owns the copy, and pdf_base_font_free releases it on later errors.
    pbfont->copied = copied;
    pbfont->complete = copied;
    // The .notdef the copy took at once is one of the CIDs copied.
    if (pbfont->CIDSet != nullptr) {
        const kq_copied_font_data_t* cf = kq_copied_font_data(copied);
        if (cf != nullptr && cf->notdef != kq_no_glyph && cf->notdef >= kq_min_cid_glyph) {
            const std::uint64_t cid = static_cast<std::uint64_t>(cf->notdef) - kq_min_cid_glyph;
            if (cid / 8 < pbfont->CIDSet_size) {
                // The highest bit of a byte stands for its lowest CID: CID 10 is in byte 1 with
                // mask 0x80 >> 2 = 0x20. pdf_base_font_copy_glyph sets bits the same way.
                pbfont->CIDSet[cid / 8] |= static_cast<std::uint8_t>(0x80 >> (cid % 8));
            }
        }
    }
    // A complete copy is made only while writing the whole font is still possible. A standard font
    // fills `copied` itself, so both fields stay one object; other fonts get a second copy, so
    // that `copied` holds just the glyphs asked for.
    if (pbfont->do_subset != 2 && reserved == -1) {
        kq_font* complete = copied;
        if (!is_standard) {
            complete = nullptr;
            code = kq_copy_font(font, &font->FontMatrix, mem, &complete, -1);
        }
        if (code >= 0) {
            code = kq_copy_font_complete(font, complete);
        }
        if (code >= 0) {
            pbfont->complete = complete;
        } else {
            // For a standard font `complete` is `copied`, which the record already owns and must
            // not be freed here.
            if (complete != copied) {
                pbf_free_copy(mem, complete);
            }
            // A font already decided as whole cannot do without its glyphs, so the error is passed
            // on. One still undecided carries on with `copied` in both fields and the error is
            // cleared.
            if (pbfont->do_subset == 1) {
                emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
                errprintf(mem, "Can't embed the complete font %s due to font error.\n", name47);
                pdf_base_font_free(mem, pbfont);
                return code;
            }
            pbfont->complete = copied;
            code = 0;
        }
    }
    // The name without its subset prefixes, or one made for a nameless font.
    const std::uint8_t* chars = font->font_name.chars;
    // The size is capped by the array, so a larger stated size cannot lead to reading beyond it.
    std::uint32_t size = std::min<std::uint32_t>(font->font_name.size, sizeof font->font_name.chars);
    const std::uint32_t skip = pdf_subset_prefixes_length(chars, size);
    chars += skip;
    size -= skip;
    char made[24];
    // Also reached when the name consists of nothing but subset prefixes. The counter is raised
    // before use, so a device whose counter is 0 starts with ".F1", and each nameless font gets
    // its own number.
    if (size == 0) {
        const int n = std::snprintf(made, sizeof made, ".F%d", ++pdev->nameless_font_count);
        chars = reinterpret_cast<const std::uint8_t*>(made);
        size = static_cast<std::uint32_t>(n);
    }
    pbfont->font_name = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, size, "pdf_base_font_alloc(font_name)"));
    if (pbfont->font_name == nullptr) {
        pdf_base_font_free(mem, pbfont);
        return_error(kq_error_vmerror);
    }
    std::memcpy(pbfont->font_name, chars, size);
    pbfont->font_name_size = size;
    *ppbfont = pbfont;
    return 0;
}

// ---- Accessors -------------------------------------------------------------------------

const std::uint8_t* pdf_base_font_name(const pdf_base_font_t* pbfont, std::uint32_t* psize) {
    *psize = pbfont->font_name_size;
    return pbfont->font_name;
}

// The complete copy is null after pdf_base_font_drop_complete, and the same object as `copied`
// when no separate one was made.
kq_font* pdf_base_font_font(const pdf_base_font_t* pbfont, bool complete) {
    return complete ? pbfont->complete : pbfont->copied;
}

bool pdf_base_font_is_subset(const pdf_base_font_t* pbfont) { return pbfont->do_subset == 2; }

// Frees the complete copy early while `copied` stays usable. Clearing the pointer keeps
// pdf_base_font_free from freeing it twice and makes pdf_write_embedded_font fall back to
// `copied`.
void pdf_base_font_drop_complete(pdf_base_font_t* pbfont) {
    if (pbfont->complete != nullptr && pbfont->complete != pbfont->copied) {
        pbf_free_copy(pbfont->complete->memory, pbfont->complete);
    }
    pbfont->complete = nullptr;
}

void pdf_set_FontFile_object(pdf_base_font_t* pbfont, cos_dict_t* pcd) { pbfont->FontFile = pcd; }

const cos_dict_t* pdf_get_FontFile_object(const pdf_base_font_t* pbfont) { return pbfont->FontFile; }

int pdf_is_standard_font(const pdf_base_font_t* pbfont) { return pbfont->is_standard; }

// Adds one glyph to `copied` and, for a CID font, marks its CID. The bit is set only after the
// copy has succeeded, so the CIDSet never lists a glyph that failed to copy.
int pdf_base_font_copy_glyph(pdf_base_font_t* pbfont, kq_glyph glyph, kq_font* font) {
    const int code = kq_copy_glyph_options(font, glyph, pbfont->copied,
                                           pbfont->is_standard ? COPY_GLYPH_NO_NEW : 0);
    if (code < 0) {
        return code;
    }
    if (pbfont->CIDSet != nullptr && glyph >= kq_min_cid_glyph) {
        const std::uint64_t cid = static_cast<std::uint64_t>(glyph) - kq_min_cid_glyph;
        // The last byte of the CIDSet may have spare bits, so the CID is checked against the glyph
        // count as well: with 20 CIDs, CID 22 would fit in byte 2 but is not marked.
        if (cid < static_cast<std::uint64_t>(pbfont->num_glyphs) && cid / 8 < pbfont->CIDSet_size) {
            pbfont->CIDSet[cid / 8] |= static_cast<std::uint8_t>(0x80 >> (cid % 8));
        }
    }
    return 0;
}

// Returns 1 for a subset and 0 for the whole font. The first answer is stored in do_subset and
// stands from then on, even if more glyphs are copied later, so it should be asked for once the
// glyphs are in.
int pdf_do_subset_font(kx_device_pdf* pdev, pdf_base_font_t* pbfont, std::uint64_t /*rid*/) {
    if (pbfont->do_subset != 0) {
        return pbfont->do_subset == 2 ? 1 : 0;
    }
    const int subset_fonts = pdev->params.SubsetFonts;
    const int pct = pdev->params.MaxSubsetPct;
    if (subset_fonts == 0 || pct <= 0 || pct >= 100) {
        // With these settings the decision does not depend on how many glyphs are used, so 0 is
        // passed and the enumeration is spared.
        pbfont->do_subset = pdf_subset_decision(subset_fonts, pct, pbfont->num_glyphs, 0);
        return pbfont->do_subset == 2 ? 1 : 0;
    }
    // Count the glyphs of the subset copy in glyph-index space.
    kq_font* copied = pbfont->copied;
    const long long limit = static_cast<long long>(pct) * pbfont->num_glyphs / 100;
    long long used = 0;
    int index = 0;
    kq_glyph glyph;
    while (copied->procs.enumerate_glyph(copied, &index, GLYPH_SPACE_INDEX, &glyph) >= 0 &&
           index != 0) {
        // Stops as soon as the limit is passed, since further glyphs cannot change the result.
        // With 50 percent of 300 glyphs the limit is 150, and the 151st glyph ends the loop and
        // selects the whole font. An enumeration error merely ends the count.
        if (++used > limit) {
            break;
        }
    }
    pbfont->do_subset = used > limit ? 1 : 2;
    return pbfont->do_subset == 2 ? 1 : 0;
}

// The plain_fontfile choice does not touch the TrueType types; for the others it selects between
// the two remaining keys.
const char* pdf_FontFile_key(int FontType, bool plain_fontfile) {
    if (FontType == ft_CID_TrueType || FontType == ft_TrueType) {
        return "/FontFile2";
    }
    return plain_fontfile ? "/FontFile" : "/FontFile3";
}

// ---- Writing the pieces of a FontDescriptor ---------------------------------------------

namespace {

int pbf_data_options(const kx_device_pdf* pdev) {
    return DATA_STREAM_BINARY | (pdev->CompressFonts ? DATA_STREAM_COMPRESS : 0);
}

// The level as written (one decimal): 12 for 1.2.
int pbf_level10(const kx_device_pdf* pdev) {
    // Adding 0.5 rounds to the nearest tenth, so a level stored slightly below its decimal value,
    // such as 1.3 in single precision, gives 13 and not 12.
    return static_cast<int>(pdev->CompatibilityLevel * 10 + 0.5);
}

int pbf_put_bytes(stream* s, const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t written = 0;
    // A short write counts as an error too. Empty data skips the stream call and succeeds.
    if (size != 0 && (sputs(s, data, size, &written) < 0 || written != size)) {
        return_error(kq_error_ioerror);
    }
    return 0;
}

}  // namespace

int pdf_write_CIDSet(kx_device_pdf* pdev, pdf_base_font_t* pbfont, std::int64_t* pid) {
    pdf_data_writer_t writer{};
    int code = pdf_begin_data_stream(pdev, &writer, pbf_data_options(pdev), 0);
    if (code < 0) {
        return code;
    }
    *pid = writer.pres->object->object_number;
    code = pbf_put_bytes(writer.binary.strm, pbfont->CIDSet, pbfont->CIDSet_size);
    // The stream is closed even when the bytes could not be written; the earlier error is then the
    // one returned.
    const int end = pdf_end_data(&writer);
    return code < 0 ? code : end;
}

namespace {

// "(" and the glyph names as PDF names, a backslash doubled, then ")"; the
// bytes go to `s` (a counting stream measures them).
int pbf_charset_text(kx_device_pdf* pdev, kq_font* font, stream* s) {
    const pdf_put_name_chars_proc_t put_chars = pdf_put_name_chars_proc(pdev);
    stream_puts(s, "(");
    int index = 0;
    kq_glyph glyph;
    int code = 0;
    for (int n = 0; n < pbf_max_enumerated; ++n) {
        code = font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph);
        if (code < 0 || index == 0) {
            break;
        }
        kq_const_string_name gname{};
        // A glyph without a name is left out rather than ending the string, and its failure does
        // not reach `code`, which reports on the enumeration only.
        if (font->procs.glyph_name(font, glyph, &gname) < 0 || gname.data == nullptr) {
            continue;
        }
        if (gname.size == 7 && std::memcmp(gname.data, ".notdef", 7) == 0) {
            continue;
        }
        stream_puts(s, "/");
        // Names escape the parentheses; a backslash inside the string is doubled.
        std::uint32_t from = 0;
        // Runs one step past the last character so that the final piece is written too; the size
        // test comes first, so gname.data[gname.size] is not read. For the name a\b, i = 1 writes
        // "a" and two backslashes, then i = 3 writes "b". put_chars itself is never given a
        // backslash.
        for (std::uint32_t i = 0; i <= gname.size; ++i) {
            if (i == gname.size || gname.data[i] == '\\') {
                put_chars(s, gname.data + from, i - from);
                if (i < gname.size) {
                    stream_puts(s, "\\\\");
                }
                from = i + 1;
            }
        }
    }
    stream_puts(s, ")");
    return code < 0 ? code : 0;
}

}  // namespace

// Builds the string in two passes over the same glyphs: one on a position-only stream to learn the
// length, one into a buffer of exactly that length.
int pdf_write_CharSet_string(kx_device_pdf* pdev, pdf_base_font_t* pbfont,
                             std::int64_t object_number) {
    kq_font* font = pbfont->copied;
    kq_memory_t* mem = pdev->memory;
    stream count;
    s_init(&count, mem);
    swrite_position_only(&count);
    int code = pbf_charset_text(pdev, font, &count);
    if (code < 0) {
        return code;
    }
    const std::int64_t size = stell(&count);
    // Keeps the casts to 32 bits below from cutting the length.
    if (size > INT32_MAX) {
        return_error(kq_error_limitcheck);
    }
    auto* text = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), "pdf_write_CharSet"));
    if (text == nullptr) {
        return_error(kq_error_vmerror);
    }
    stream out;
    s_init(&out, mem);
    swrite_string(&out, text, static_cast<std::uint32_t>(size));
    code = pbf_charset_text(pdev, font, &out);
    if (code >= 0 && stell(&out) != size) {
        code = kq_error_ioerror;   // the font answered differently the second time
    }
    if (code >= 0) {
        code = pdf_write_value(pdev, text, static_cast<std::uint32_t>(size), object_number);
    }
    kq_free_object(mem, text, "pdf_write_CharSet");
    // Positive results are folded to 0, so callers see only success or an error.
    return code < 0 ? code : 0;
}

int pdf_write_CharSet(kx_device_pdf* pdev, pdf_base_font_t* pbfont) {
    return pdf_write_CharSet_string(pdev, pbfont, -1);
}

int pdf_write_FontFile_entry(kx_device_pdf* pdev, pdf_base_font_t* pbfont) {
    const int type = pbfont->copied->FontType;
    // Type 1 and 2 programs are written in the Type 1 form whenever CFF is
    // not allowed, so their key follows that choice.
    const bool plain = type == ft_encrypted || type == ft_encrypted2 ? pdev->cff_fonts_allowed == 0
                                                                      : pdev->ForOPDFRead != 0;
    // The object number is read from FontFile without a test, so pdf_set_FontFile_object must have
    // been called with a dictionary by then.
    stream* s = pdev->output_stream;
    stream_puts(s, pdf_FontFile_key(type, plain));
    pprintld1(s, " %ld 0 R", static_cast<long>(pbfont->FontFile->object_number));
    return 0;
}

int pdf_end_fontfile(kx_device_pdf* /*pdev*/, pdf_data_writer_t* pdw) { return pdf_end_data(pdw); }

// Picks the copy, opens a data stream, writes the font in the form its type calls for and closes
// the stream. *ppcd is set only once the stream is open, so it stays untouched when the font was
// already written or an earlier step fails.
int pdf_write_embedded_font(kx_device_pdf* pdev, pdf_base_font_t* pbfont, int FontType,
                            const kq_int_rect* FontBBox, std::uint64_t rid, cos_dict_t** ppcd) {
    const bool subset = pdf_do_subset_font(pdev, pbfont, rid) == 1;
    // `copied` also stands in for the whole font when the complete copy has been dropped.
    kq_font* out = subset || pbfont->complete == nullptr ? pbfont->copied : pbfont->complete;
    if (pbfont->written) {
        return 0;
    }
    // Done before the stream is opened, so a failure here has nothing to close. Past the opening,
    // each exit goes through pdf_end_fontfile.
    int code = copied_order_font(out);
    if (code < 0) {
        return code;
    }
    pdf_data_writer_t writer{};
    code = pdf_begin_data_stream(pdev, &writer, pbf_data_options(pdev), 0);
    if (code < 0) {
        return code;
    }
    cos_dict_t* pcd = cos_stream_dict(writer.pres->object);
    *ppcd = pcd;
    // The stream's own object number makes the name distinct, so this has to wait until the stream
    // exists. Subsets and standard fonts keep their names.
    if (pbf_level10(pdev) == 12 && !subset && !pbfont->is_standard) {
        code = pdf_adjust_font_name(pdev->memory, &pbfont->font_name, &pbfont->font_name_size,
                                    writer.pres->object->object_number);
        if (code < 0) {
            pdf_end_fontfile(pdev, &writer);
            return code;
        }
    }
    // Taken only now because pdf_adjust_font_name frees the old string and stores a new pointer
    // and size.
    const kq_const_string name{pbfont->font_name, pbfont->font_name_size};
    stream* s = writer.binary.strm;
    const bool extension_glyphs = pdev->ForOPDFRead == 0;
    switch (FontType) {
        case ft_composite:
            // Nothing is written into the stream for a composite font, yet it counts as written,
            // so a later call returns at once.
            pbfont->written = true;
            pdf_end_fontfile(pdev, &writer);
            return 0;
        case ft_encrypted:
        case ft_encrypted2: {
            if (FontType == ft_encrypted2 && !pdev->cff_fonts_allowed) {
                code = kq_error_unregistered;
                break;
            }
            if (extension_glyphs) {
                code = copied_drop_extension_glyphs(out);
                if (code < 0) {
                    break;
                }
            }
            auto* t1 = static_cast<kq_font_type1*>(out);
            if (pdev->cff_fonts_allowed) {
                code = cos_dict_put_c_strings(pcd, "/Subtype", "/Type1C");
                if (code >= 0) {
                    // Levels below 1.3 take the other option value: 1.2 gives 12 and so 7, while
                    // 1.3 gives 13 and so 3.
                    const int options = pbf_level10(pdev) < 13 ? 7 : 3;
                    code = psf_write_type2_font(s, t1, options, nullptr, 0, &name, FontBBox);
                }
            } else {
                int lengths[3] = {0, 0, 0};
                code = psf_write_type1_font(s, t1, 37, nullptr, 0, &name, lengths);
                // The lengths are known only after the font has been written, so their keys are
                // added afterwards. /Length3 goes with /Length2 and is written even when it is 0.
                if (code >= 0 && lengths[0] > 0) {
                    code = cos_dict_put_c_key_int(pcd, "/Length1", lengths[0]);
                }
                if (code >= 0 && lengths[1] > 0) {
                    code = cos_dict_put_c_key_int(pcd, "/Length2", lengths[1]);
                    if (code >= 0) {
                        code = cos_dict_put_c_key_int(pcd, "/Length3", lengths[2]);
                    }
                }
            }
            break;
        }
        case ft_CID_encrypted:
            code = cos_dict_put_c_strings(pcd, "/Subtype", "/CIDFontType0C");
            if (code >= 0) {
                code = psf_write_cid0_font(s, static_cast<kq_font_cid0*>(out), 3, nullptr, 0, &name);
            }
            break;
        case ft_CID_TrueType:
            code = psf_write_cid2_font(s, static_cast<kq_font_type42*>(out), WRITE_TRUETYPE_HVMTX,
                                       nullptr, 0, &name);
            break;
        case ft_TrueType: {
            auto* t42 = static_cast<kq_font_type42*>(out);
            int options = WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX;
            if (pdev->PDFA) {
                options |= WRITE_TRUETYPE_UNICODE_CMAP;
            }
            if (pbf_level10(pdev) <= 12) {
                options |= WRITE_TRUETYPE_NO_TRIMMED_TABLE;
            }
            const kq_copied_font_data_t* cf = kq_copied_font_data(out);
            // True when the copy holds as many glyphs as the font has slots. Only a whole font of
            // this kind goes without the cmap option; a font with 300 slots and 40 copied glyphs
            // gets it.
            const bool all_glyphs = cf != nullptr && cf->num_glyphs == t42->numGlyphs;
            if (!(all_glyphs && !subset)) {
                options |= WRITE_TRUETYPE_CMAP;
            }
            // Has to come before the measuring pass, so that both passes write the same set of
            // glyphs.
            if (extension_glyphs) {
                code = copied_drop_extension_glyphs(out);
                if (code < 0) {
                    break;
                }
            }
            stream count;
            s_init(&count, pdev->memory);
            swrite_position_only(&count);
            // This pass only measures the font. It must use the same options and name as the real
            // write below, or /Length1 would not match the data.
            code = psf_write_truetype_font(&count, t42, options, nullptr, 0, &name);
            if (code < 0) {
                break;
            }
            const std::int64_t length1 = stell(&count);
            if (length1 > INT32_MAX) {
                code = kq_error_limitcheck;
                break;
            }
            code = cos_dict_put_c_key_int(pcd, "/Length1", static_cast<int>(length1));
            if (code >= 0) {
                code = psf_write_truetype_font(s, t42, options, nullptr, 0, &name);
            }
            break;
        }
        default:
            pbfont->written = true;
            pdf_end_fontfile(pdev, &writer);
            return_error(kq_error_rangecheck);
    }
    if (code < 0) {
        // `written` stays false after such a failure, so a later call tries again with a new
        // stream.
        pdf_end_fontfile(pdev, &writer);
        return code;
    }
    pbfont->written = true;
    return pdf_end_fontfile(pdev, &writer);
}

}  // namespace corvane
