// Bitmap PDL fonts: characters downloaded as rows of bits (PCL5 form, first
// byte not 0, or PCL XL form, first byte 0), drawn as image masks, turned
// by the font's orientation and optionally emboldened by dilating the mask.
// Also the mask drawing shared with emboldened TrueType characters.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/font/text.h"
#include "base/geom/matrix.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_services.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// A character's header fields and bits, every read inside the stored size.
struct bitmap_char {
    bool xl_form;
    int left, top;
    int width, height;
    int escapement;               // quarter dots (PCL5 form)
    const std::uint8_t* bits;     // none when the rows are not all there
    std::uint32_t raster;         // bytes per row
    const std::uint8_t* stored;   // the bytes of rows that are there
    std::uint32_t stored_size;
};

// A character whose rows are not all there (a download that ended early)
// is drawn with the missing rows 0, up to this many bytes of rows.
constexpr std::uint64_t max_completed_bytes = std::uint64_t{1} << 20;

bool read_bitmap_char(const std::uint8_t* data, std::uint32_t size, bitmap_char* c) {
    *c = bitmap_char{};
    if (size < 1)
        return false;
    std::uint32_t bits_at;
    if (data[0] == 0) {
        if (size < 10)
            return false;
        c->xl_form = true;
        c->left = pl_get_int16(data + 2);
        c->top = pl_get_int16(data + 4);
        c->width = static_cast<int>(pl_get_uint16(data + 6));
        c->height = static_cast<int>(pl_get_uint16(data + 8));
        bits_at = 10;
    } else {
        if (size < 16)
            return false;
        c->left = pl_get_int16(data + 6);
        c->top = pl_get_int16(data + 8);
        c->width = pl_get_int16(data + 10);
        c->height = pl_get_int16(data + 12);
        c->escapement = pl_get_int16(data + 14);
        bits_at = 16;
    }
    if (c->width < 0 || c->height < 0)
        return false;
    c->raster = static_cast<std::uint32_t>((c->width + 7) / 8);
    const std::uint64_t need = static_cast<std::uint64_t>(c->raster) * static_cast<std::uint32_t>(c->height);
    c->bits = need <= size - bits_at ? data + bits_at : nullptr;
    c->stored = data + bits_at;
    c->stored_size = size - bits_at;
    return true;
}

bool font_is_proportional(const pl_font_t* plfont) {
    return plfont->header != nullptr && plfont->header_size > 13 && plfont->header[13] != 0;
}

double bitmap_escapement(const pl_font_t* plfont, const bitmap_char& c) {
    if (c.xl_form)
        return 0;
    if (font_is_proportional(plfont))
        return c.escapement / 4.0;
    return c.left + c.width;
}

}  // namespace

kq_glyph pl_bitmap_encode_char(kq_font*, kq_char chr, kq_glyph_space_t) { return chr; }

int pl_bitmap_char_width(const pl_font_t* plfont, kq_state*, kq_char char_code, kq_point* pwidth) {
    pwidth->x = pwidth->y = 0;
    const std::uint8_t* data;
    std::uint32_t size;
    bitmap_char c;
    if (!pl_font_glyph_bytes(plfont, char_code, &data, &size) || !read_bitmap_char(data, size, &c))
        return 1;
    pwidth->x = bitmap_escapement(plfont, c);
    return 0;
}

int pl_bitmap_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]) {
    metrics[0] = metrics[1] = metrics[2] = metrics[3] = 0;
    kq_point width;
    const int code = pl_bitmap_char_width(plfont, pgs, char_code, &width);
    if (code != 0)
        return code;
    const std::uint8_t* data;
    std::uint32_t size;
    bitmap_char c;
    if (!pl_font_glyph_bytes(plfont, char_code, &data, &size) || !read_bitmap_char(data, size, &c))
        return 1;
    metrics[0] = static_cast<float>(c.left);
    metrics[2] = static_cast<float>(width.x);
    return 0;
}

// ---- Mask drawing with emboldening -----------------------------------------------------------

std::uint8_t* alloc_bold_lines(kq_memory_t* memory, int width, int bold, const char* client_name) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(bold_line_raster(width, bold)) * (bold + 2);
    if (bytes == 0 || bytes > 0x7fffffff)
        return nullptr;
    auto* p = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, static_cast<std::uint32_t>(bytes), client_name));
    if (p != nullptr)
        std::memset(p, 0, static_cast<std::size_t>(bytes));
    return p;
}

void bits_merge(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t nbytes) {
    const std::uint32_t words = (nbytes + 7) / 8;
    for (std::uint32_t i = 0; i < words; ++i) {
        std::uint64_t d, s;
        std::memcpy(&d, dest + 8 * i, 8);
        std::memcpy(&s, src + 8 * i, 8);
        d |= s;
        std::memcpy(dest + 8 * i, &d, 8);
    }
}

// A row as 64-bit words whose first byte is the most significant: bit x
// of the row is then bit 63 - x % 64 of word x / 64.
namespace {
inline std::uint64_t row_word(const std::uint8_t* p) {
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
           std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
           std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}
inline void set_row_word(std::uint8_t* p, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (56 - 8 * k));
}
}  // namespace

bool widen_row(std::uint8_t* out, std::uint32_t out_raster, const std::uint8_t* src, std::uint32_t src_bytes,
               int width, int bold) {
    std::memset(out, 0, out_raster);
    // Only the source's `width` bits are taken (never its padding).
    const std::uint32_t width_bytes = static_cast<std::uint32_t>(width + 7) / 8;
    const std::uint32_t copied = std::min({src_bytes, out_raster, width_bytes});
    std::memcpy(out, src, copied);
    if (width % 8 != 0 && width_bytes <= out_raster)
        out[width_bytes - 1] &= static_cast<std::uint8_t>(0xff00 >> (width % 8));
    // Rows of a large box are mostly blank: a blank row needs no widening.
    // Only the words holding the bytes copied can have ink (the order of
    // the bytes does not matter to that test).
    const int words = static_cast<int>(out_raster / 8);
    const std::uint32_t copied_words = (copied + 7) / 8;
    std::uint64_t any = 0;
    for (std::uint32_t i = 0; i < copied_words; ++i) {
        std::uint64_t v;
        std::memcpy(&v, out + 8 * i, 8);
        any |= v;
    }
    if (any == 0)
        return false;
    if (bold == 0)
        return true;
    // Dilate by doubling shifts: after covering s bits, OR with a shift by
    // s, a word at a time (the row is whole words).  Words are updated from
    // the last one back, so each shift reads only words not yet updated.
    int covered = 0;   // out now ORs bits x - covered .. x
    while (covered < bold) {
        const int shift = std::min(covered + 1, bold - covered);
        // out |= out >> shift (bitwise, toward higher x)
        const int word_shift = shift / 64, bit_shift = shift % 64;
        for (int i = words - 1; i >= word_shift; --i) {
            const int j = i - word_shift;
            std::uint64_t v = row_word(out + 8 * j) >> bit_shift;
            if (bit_shift != 0 && j > 0)
                v |= row_word(out + 8 * (j - 1)) << (64 - bit_shift);
            set_row_word(out + 8 * i, row_word(out + 8 * i) | v);
        }
        covered += shift;
    }
    return true;
}

int image_bitmap_char(const kq_image1_t* image, const std::uint8_t* bits, std::uint32_t raster, int bold,
                      std::uint8_t* bold_lines, kq_state* pgs) {
    kx_image_enum_common_t* info = nullptr;
    int code = pl_begin_image(pgs, image, &info);
    if (code < 0)
        return code;
    if (info == nullptr)
        return 0;
    const int height = image->Height;
    int error = 0;
    if (bold == 0 || bold_lines == nullptr) {
        if (height > 0) {
            const std::uint8_t* plane = bits;
            code = kx_image_data(info, &plane, 0, raster, height);
            if (code < 0)
                error = code;
        }
    } else {
        // Output row y is the OR of the widened source rows y - bold .. y
        // (rows past the source are blank), taken over windows of k = bold + 1
        // rows in a constant number of row passes whatever the weight: the
        // rows fall into blocks of k; a window ending at row j of block B is
        // the rows of block B up to j (their running OR, `prefix`) joined
        // with the rows of block B - 1 from j + 1 on (a suffix OR of that
        // block).  The ring's slot j holds block B - 1's suffix from row j
        // until it is used, then block B's row j; a finished block's rows
        // become its suffixes in place.
        const int src_width = image->Width - bold;
        const int src_height = height - bold;
        const std::uint32_t line = bold_line_raster(src_width, bold);
        const int k = bold + 1;
        std::uint8_t* ring = bold_lines;                                   // k rows
        std::uint8_t* prefix = bold_lines + static_cast<std::size_t>(line) * k;
        auto slot = [&](int j) { return ring + static_cast<std::size_t>(line) * j; };
        std::memset(prefix, 0, line);
        bool prefix_ink = false;   // prefix has a bit set
        for (int y = 0; y < height && error == 0; ++y) {
            const int j = y % k;
            std::uint8_t* row = slot(j);
            bool ink = false;
            if (y < src_height)
                ink = widen_row(row, line, bits + static_cast<std::size_t>(raster) * y, raster, src_width, bold);
            else
                std::memset(row, 0, line);
            if (ink) {
                bits_merge(prefix, row, line);
                prefix_ink = true;
            }
            const std::uint8_t* plane = prefix;
            if (j < k - 1 && y >= k) {
                // Block B - 1's suffix from row j + 1 is used by this row
                // only: the window's OR is made in its slot.
                std::uint8_t* out = slot(j + 1);
                if (prefix_ink)
                    bits_merge(out, prefix, line);
                plane = out;
            }
            code = kx_image_data(info, &plane, 0, line, 1);
            if (code < 0)
                error = code;
            if (j == k - 1 && prefix_ink) {
                // The block is whole: its rows become its suffixes (a
                // block without ink has blank ones already; the suffix
                // from row 0, the whole block, is never asked for).
                for (int i = k - 2; i >= 1; --i)
                    bits_merge(slot(i), slot(i + 1), line);
                std::memset(prefix, 0, line);
                prefix_ink = false;
            }
        }
    }
    code = kx_image_end(info, error == 0 ? 1 : 0);
    return error < 0 ? error : (code < 0 ? code : 0);
}

// ---- Building a character --------------------------------------------------------------------

int pl_bitmap_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* pfont, kq_char, kq_glyph glyph) {
    const pl_font_t* plfont = pl_font_of(pfont);
    const std::uint8_t* data;
    std::uint32_t size;
    if (!pl_font_glyph_bytes(plfont, glyph, &data, &size))
        return 0;
    bitmap_char c;
    if (!read_bitmap_char(data, size, &c))
        return kq_error_invalidfont;
    kq_memory_t* mem = pgs->memory;
    std::uint8_t* completed = nullptr;
    if (c.bits == nullptr) {
        const std::uint64_t need = std::uint64_t{c.raster} * static_cast<std::uint32_t>(c.height);
        if (need > max_completed_bytes)
            return kq_error_invalidfont;
        completed = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(need), "pl_bitmap_build_char(completed)"));
        if (completed == nullptr)
            return kq_error_vmerror;
        std::memcpy(completed, c.stored, c.stored_size);
        std::memset(completed + c.stored_size, 0, static_cast<std::size_t>(need - c.stored_size));
        c.bits = completed;
    }
    // Frees the completed rows on every way out.
    struct completed_guard {
        kq_memory_t* mem;
        std::uint8_t* p;
        ~completed_guard() {
            if (p != nullptr)
                kq_free_object(mem, p, "pl_bitmap_build_char(completed)");
        }
    } guard{mem, completed};
    const double escapement = bitmap_escapement(plfont, c);
    int width = c.width, height = c.height, top = c.top;
    int bold = 0;
    std::uint8_t* bold_lines = nullptr;
    if (plfont->bold_fraction != 0) {
        const double b = static_cast<double>(plfont->bold_fraction) * height * 2 + 0.5;
        if (!(b < 1e6))
            return kq_error_limitcheck;
        bold = b < 0 ? 0 : static_cast<int>(b);
    }
    if (c.width == 0 || c.height == 0)
        bold = 0;   // no ink to embolden
    if (bold > 0) {
        // The bold rows and the merging grow with the square of the height:
        // refuse sizes no real character has rather than allocate or work
        // without bound.
        if (static_cast<std::uint64_t>(bold_line_raster(width, bold)) * (bold + 2) > max_bold_bytes ||
            bold_work_too_large(width, height, bold))
            return kq_error_limitcheck;
        bold_lines = alloc_bold_lines(mem, width, bold, "pl_bitmap_build_char(bold_line)");
        if (bold_lines == nullptr)
            return kq_error_vmerror;
        width += bold;
        height += bold;
        top += bold;
    }
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, true, false);
    image.Width = width;
    image.Height = height;
    kq_make_rotation(-90.0 * (plfont->orientation & 3), &image.ImageMatrix);
    image.ImageMatrix.tx = -c.left;
    image.ImageMatrix.ty = top;
    int code;
    if (plfont->orientation != 0 || bold > 0) {
        code = kq_setcharwidth(penum, pgs, escapement, 0);
    } else {
        const float wbox[6] = {static_cast<float>(escapement), 0,
                               static_cast<float>(c.left), static_cast<float>(height - top),
                               static_cast<float>(c.left + width), static_cast<float>(-top)};
        code = kq_setcachedevice_float(penum, pgs, wbox);
    }
    if (code >= 0 && width > 0 && height > 0)
        code = image_bitmap_char(&image, c.bits, c.raster, bold, bold_lines, pgs);
    if (bold_lines != nullptr)
        kq_free_object(mem, bold_lines, "pl_bitmap_build_char(bold_line)");
    return code < 0 ? code : 0;
}

void pl_bitmap_init_procs(kq_font_base* pfont) {
    pfont->procs.encode_char = pl_bitmap_encode_char;
    pfont->procs.build_char = pl_bitmap_build_char;
    if (pl_font_t* plfont = pl_font_of(pfont)) {
        plfont->char_width = pl_bitmap_char_width;
        plfont->char_metrics = pl_bitmap_char_metrics;
    }
}

}  // namespace corvane
