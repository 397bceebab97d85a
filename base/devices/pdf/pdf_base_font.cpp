// Base fonts of the PDF writer: the subset decision, subset prefixes, the
// level-1.2 unique names and the glyphs recorded in a base font.
#include <cstdio>
#include <cstring>

#include "base/devices/pdf/pdf_font.h"
#include "base/fontwrite/copied_font.h"

namespace corvane {

bool pdf_has_subset_prefix(const std::uint8_t* str, std::uint32_t size) {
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

std::uint32_t pdf_subset_prefixes_length(const std::uint8_t* str, std::uint32_t size) {
    std::uint32_t skip = 0;
    while (pdf_has_subset_prefix(str + skip, size - skip)) {
        skip += 7;
    }
    return skip;
}

void pdf_make_subset_prefix(const std::uint8_t* used, int count, char prefix[7]) {
    const std::uint64_t mult = 0xbb40e64dULL;
    const int n = count <= 0 ? 0 : (count + 7) / 8;
    std::uint64_t h = 0;
    int i = 0;
    for (; i + 1 < n; i += 2) {
        h = h * mult + (static_cast<std::uint64_t>(used[i]) + 256u * used[i + 1]);
    }
    if (n % 2 != 0) {
        h = h * mult + used[n - 1];
    }
    for (int k = 0; k < 6; ++k) {
        prefix[k] = static_cast<char>('A' + static_cast<int>(h % 26));
        h /= 26;
    }
    prefix[6] = '+';
}

int pdf_add_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                          const std::uint8_t* used, int count) {
    const std::uint32_t size = *psize;
    auto* data = static_cast<std::uint8_t*>(
        *pstr == nullptr ? kq_alloc_bytes(mem, size + 7, "pdf_add_subset_prefix")
                         : kq_resize_object(mem, *pstr, size + 7, "pdf_add_subset_prefix"));
    if (data == nullptr) {
        return -25;
    }
    char prefix[7];
    pdf_make_subset_prefix(used, count, prefix);
    std::memmove(data + 7, data, size);
    std::memcpy(data, prefix, 7);
    *pstr = data;
    *psize = size + 7;
    return 0;
}

static bool pdf_is_hex_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int pdf_adjust_font_name(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                         std::int64_t object_number) {
    const std::uint8_t* chars = *pstr;
    std::uint32_t size = *psize;
    // A trailing "~...~<hex digits>": cut after the first '~' of the run.
    std::uint32_t j = size;
    while (j > 0 && pdf_is_hex_digit(chars[j - 1])) {
        --j;
    }
    std::uint32_t keep = size;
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

int pdf_subset_decision(int subset_fonts, int max_subset_pct, int num_glyphs, int used_glyphs) {
    if (subset_fonts == 0 || max_subset_pct <= 0) {
        return 1;
    }
    if (max_subset_pct >= 100) {
        return 2;
    }
    const long long limit = static_cast<long long>(max_subset_pct) * num_glyphs / 100;
    return used_glyphs > limit ? 1 : 2;
}

kq_font* pdf_base_font_font(const pdf_base_font_t* pbfont, bool complete) {
    return complete ? pbfont->complete : pbfont->copied;
}

bool pdf_base_font_is_subset(const pdf_base_font_t* pbfont) { return pbfont->do_subset == 2; }

void pdf_base_font_drop_complete(pdf_base_font_t* pbfont) { pbfont->complete = nullptr; }

int pdf_base_font_copy_glyph(pdf_base_font_t* pbfont, kq_glyph glyph, kq_font* font) {
    const int code = kq_copy_glyph_options(font, glyph, pbfont->copied,
                                           pbfont->is_standard ? COPY_GLYPH_NO_NEW : 0);
    if (code < 0) {
        return code;
    }
    if (pbfont->CIDSet != nullptr && glyph >= kq_min_cid_glyph) {
        const std::uint64_t cid = static_cast<std::uint64_t>(glyph) - kq_min_cid_glyph;
        if (cid < static_cast<std::uint64_t>(pbfont->num_glyphs) && cid / 8 < pbfont->CIDSet_size) {
            pbfont->CIDSet[cid / 8] |= static_cast<std::uint8_t>(0x80 >> (cid % 8));
        }
    }
    return 0;
}

int pdf_do_subset_font(kx_device_pdf* pdev, pdf_base_font_t* pbfont, std::uint64_t /*rid*/) {
    if (pbfont->do_subset != 0) {
        return pbfont->do_subset == 2 ? 1 : 0;
    }
    const int subset_fonts = pdev->params.SubsetFonts;
    const int pct = pdev->params.MaxSubsetPct;
    if (subset_fonts == 0 || pct <= 0 || pct >= 100) {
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
        if (++used > limit) {
            break;
        }
    }
    pbfont->do_subset = used > limit ? 1 : 2;
    return pbfont->do_subset == 2 ? 1 : 0;
}

const char* pdf_FontFile_key(int FontType, bool plain_fontfile) {
    if (FontType == ft_CID_TrueType || FontType == ft_TrueType) {
        return "/FontFile2";
    }
    return plain_fontfile ? "/FontFile" : "/FontFile3";
}

}  // namespace corvane
