// The TrueType font writer.
//
// The source's table directory decides which tables are copied; the
// generated tables (glyf, loca, cmap, name, OS/2, hmtx, vmtx, post, head)
// are planned after the copied ones at offsets computed from their lengths.
// The file is then produced twice through one sink: first without a stream,
// which sums each table (the sfnt checksums) and proves the plan, then into
// the stream with the checksums and head.checkSumAdjustment filled in.
#include "base/fontwrite/psf_truetype.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/font/known_encodings.h"
#include "base/stream/stream.h"
#include "base/truetype/ttf_common.h"

namespace corvane {

namespace {

constexpr int max_tables = 40;             // directory entries we keep in memory
constexpr int max_written_tables = 39;
constexpr std::uint32_t max_subset = 768;
constexpr std::uint32_t cmap_first_code = 0xf000;
constexpr std::uint32_t cmap_code_count = 256;

constexpr std::uint32_t tag_of(const char (&t)[5]) {
    return (std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(t[3])};
}

std::uint32_t u16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_u16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    put_u16(p, v >> 16);
    put_u16(p + 2, v & 0xffff);
}

// The sum modulo 2^32 of `words` big-endian 32-bit words, and with `copy`
// the words copied to `to` on the way (one read of the source).  Bytes are
// summed by their place in the word, eight at a time in 16-bit lanes
// (flushed before a lane can overflow), which needs no byte swap and lets
// the compiler add several blocks at once.
template <bool copy>
inline __attribute__((always_inline)) std::uint32_t sum_words_in(std::uint8_t* to, const std::uint8_t* p,
                                                                 std::uint32_t words) {
    constexpr std::uint64_t lanes = 0x00ff00ff00ff00ffu;
    std::uint32_t total = 0;
    std::uint32_t pairs = words / 2;
    while (pairs > 0) {
        const std::uint32_t block = std::min<std::uint32_t>(pairs, 256);
        std::uint64_t even = 0, odd = 0;   // bytes 0, 2, 4, 6 and 1, 3, 5, 7 of each 8
        for (std::uint32_t k = 0; k < block; ++k) {
            std::uint64_t v;
            std::memcpy(&v, p + 8 * std::size_t{k}, 8);
            if constexpr (copy) std::memcpy(to + 8 * std::size_t{k}, &v, 8);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            even += v & lanes;
            odd += (v >> 8) & lanes;
        }
        // Memory order: byte 0 is the first word's high byte.
        const auto lane = [](std::uint64_t a, int k) { return static_cast<std::uint32_t>((a >> (16 * k)) & 0xffff); };
        total += (lane(even, 0) + lane(even, 2)) << 24;
        total += (lane(odd, 0) + lane(odd, 2)) << 16;
        total += (lane(even, 1) + lane(even, 3)) << 8;
        total += lane(odd, 1) + lane(odd, 3);
        p += 8 * std::size_t{block};
        if constexpr (copy) to += 8 * std::size_t{block};
        pairs -= block;
    }
    if (words & 1) {
        if constexpr (copy) std::memcpy(to, p, 4);
        total += u32(p);
    }
    return total;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums in wider vectors where the processor has them: eight words
// at a time, each byte-swapped in place and added lane by lane (the sum is
// taken modulo 2^32, which the lanes' adds give), the lanes added at the end.
__attribute__((target("avx2"))) inline std::uint32_t sum_of_lanes(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

template <bool copy>
__attribute__((target("avx2"))) std::uint32_t sum_words_avx2(std::uint8_t* to, const std::uint8_t* p,
                                                             std::uint32_t words) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                          11, 10, 9, 8, 15, 14, 13, 12);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    std::uint32_t i = 0;
    for (; words - i >= 16; i += 16) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * std::size_t{i}));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * std::size_t{i} + 32));
        if constexpr (copy) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * std::size_t{i}), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * std::size_t{i} + 32), v1);
        }
        a0 = _mm256_add_epi32(a0, _mm256_shuffle_epi8(v0, swap));
        a1 = _mm256_add_epi32(a1, _mm256_shuffle_epi8(v1, swap));
    }
    std::uint8_t* const rest_to = copy ? to + 4 * std::size_t{i} : nullptr;
    return sum_of_lanes(_mm256_add_epi32(a0, a1)) + sum_words_in<copy>(rest_to, p + 4 * std::size_t{i}, words - i);
}

bool sums_in_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

template <bool copy>
std::uint32_t sum_words_any(std::uint8_t* to, const std::uint8_t* p, std::uint32_t words) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = sums_in_avx2();
    if (avx2) return sum_words_avx2<copy>(to, p, words);
#endif
    return sum_words_in<copy>(to, p, words);
}

std::uint32_t sum_words(const std::uint8_t* p, std::uint32_t words) { return sum_words_any<false>(nullptr, p, words); }

// The same sum, the words copied to `to` on the way.
std::uint32_t copy_sum_words(std::uint8_t* to, const std::uint8_t* p, std::uint32_t words) {
    return sum_words_any<true>(to, p, words);
}

// Where the bytes go: positions are kept in both passes; table checksums
// are summed in the first (no stream), the bytes written in the second.
// Or, in one pass, the bytes are placed straight into memory (`direct`,
// room for `room` bytes) and summed on the way; the checksums are then
// filled in where they belong.
struct tt_sink {
    stream* s = nullptr;
    std::uint8_t* direct = nullptr;
    std::uint64_t room = 0;
    std::uint64_t pos = 0;
    std::uint32_t sum = 0;   // checksum of the bytes since the last begin_table
    bool summing = true;     // measuring: sum the bytes (not when they are only counted)
    int error = 0;
    std::uint8_t buffer[4096];
    std::uint32_t buffered = 0;

    void put(const std::uint8_t* p, std::uint32_t n) {
        if (direct) {
            if (n > room - std::min(pos, room)) {   // more than planned: nothing placed
                if (error == 0) error = kq_error_unregistered;
                pos += n;
                return;
            }
            std::uint8_t* to = direct + pos;
            std::uint32_t i = 0;
            for (; i < n && (pos & 3); ++i, ++pos) {
                to[i] = p[i];
                sum += std::uint32_t{p[i]} << (24 - 8 * static_cast<unsigned>(pos & 3));
            }
            const std::uint32_t words = (n - i) / 4;
            sum += copy_sum_words(to + i, p + i, words);
            i += 4 * words;
            pos += 4 * std::uint64_t{words};
            for (; i < n; ++i, ++pos) {
                to[i] = p[i];
                sum += std::uint32_t{p[i]} << (24 - 8 * static_cast<unsigned>(pos & 3));
            }
            return;
        }
        if (s) {
            // The checksums are known from the measuring pass.
            pos += n;
            if (error != 0 || n == 0) return;
            if (n <= sizeof buffer - buffered) {
                // Small writes (the generated tables' values) gather here.
                std::memcpy(buffer + buffered, p, n);
                buffered += n;
                return;
            }
            flush();
            if (n < sizeof buffer) {
                std::memcpy(buffer, p, n);
                buffered = n;
            } else {
                write_out(p, n);
            }
            return;
        }
        if (!summing) {
            pos += n;
            return;
        }
        std::uint32_t i = 0;
        for (; i < n && (pos & 3); ++i, ++pos) sum += std::uint32_t{p[i]} << (24 - 8 * static_cast<unsigned>(pos & 3));
        // Aligned words: the sum is taken modulo 2^32, which the unsigned
        // adds give.
        const std::uint32_t words = (n - i) / 4;
        sum += sum_words(p + i, words);
        i += 4 * words;
        pos += 4 * std::uint64_t{words};
        for (; i < n; ++i, ++pos) sum += std::uint32_t{p[i]} << (24 - 8 * static_cast<unsigned>(pos & 3));
    }
    void write_out(const std::uint8_t* p, std::uint32_t n) {
        std::uint32_t written = 0;
        if (error == 0 && (sputs(s, p, n, &written) < 0 || written != n)) error = kq_error_ioerror;
    }
    void flush() {
        if (s && buffered) write_out(buffer, buffered);
        buffered = 0;
    }
    void put_ushort(std::uint32_t v) {
        std::uint8_t b[2];
        put_u16(b, v);
        put(b, 2);
    }
    void put_short(int v) { put_ushort(static_cast<std::uint32_t>(v) & 0xffff); }
    void put_ulong(std::uint32_t v) {
        std::uint8_t b[4];
        put_u32(b, v);
        put(b, 4);
    }
    void put_zeros(std::uint64_t n) {
        static const std::uint8_t zeros[64] = {};
        while (n) {
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, sizeof zeros));
            put(zeros, k);
            n -= k;
        }
    }
    void put_pad() { put_zeros((4 - (pos & 3)) & 3); }
};

enum tt_generated : int {
    gen_none = 0,
    gen_glyf,
    gen_loca,
    gen_cmap,
    gen_name,
    gen_os2,
    gen_hmtx,
    gen_vmtx,
    gen_post,
    gen_head,
};

struct tt_table {
    std::uint32_t tag;
    std::uint64_t src_offset;   // copied tables: where in the font
    std::uint32_t length;
    std::uint32_t offset;       // in the file
    std::uint32_t checksum;
    int generated;              // tt_generated
};

struct tt_post_entry {
    std::uint32_t code;
    std::uint32_t name_size_plus_1;   // 0: a standard Macintosh name
    std::uint32_t glyph_index;
    std::uint32_t mac_index;
    const std::uint8_t* name;
};

// The font's 'loca' and 'glyf' bytes, each held in one piece, for fonts
// whose outline procedure is the default one: a glyph's bytes are then
// found where that procedure finds them (its 'loca' entry, its length from
// the glyph-length table) without a call per glyph.  Not open, so that the
// procedure is asked, when either is not held in one piece.
// Only glyphs whose bytes lie within the `span` held are read this way;
// the procedure is asked for any other.
struct source_glyphs {
    bool tried = false;
    bool open = false;
    const std::uint8_t* loca = nullptr;
    const std::uint8_t* glyf = nullptr;
    std::uint64_t span = 0;

    std::uint32_t start(const kq_font_type42* f, std::uint32_t gi) const {
        return f->indexToLocFormat ? u32(loca + std::uint64_t{gi} * 4) : u16(loca + std::uint64_t{gi} * 2) * 2;
    }
    // Glyph `gi`'s bytes (gi < trueNumGlyphs, length > 0), or null when they
    // are not within the span.
    const std::uint8_t* bytes(const kq_font_type42* f, std::uint32_t gi, std::uint32_t length) const {
        const std::uint32_t at = start(f, gi);
        return std::uint64_t{at} + length <= span ? glyf + at : nullptr;
    }
};

// A glyph written, as the planning found it: its bytes where the font holds
// them (no copy), or not available (nothing written for it).
struct tt_glyph_ref {
    std::uint32_t gi;
    std::uint32_t length;
    const std::uint8_t* data;
    bool available;
};

struct tt_writer {
    kq_font_type42* font;
    int options;
    psf_glyph_enumerator* penum;
    const kq_const_string* alt_name;

    tt_table kept[max_tables];
    int num_kept = 0;
    tt_table generated[max_tables];
    int num_generated = 0;

    std::uint8_t head[56] = {};
    std::uint8_t maxp[54] = {};
    std::uint32_t maxp_length = 0;
    std::uint32_t num_glyphs = 0;        // maxp's, enlarged to cover the glyphs written
    bool maxp_enlarged = false;
    std::uint64_t os2_offset = 0;
    std::uint32_t os2_length = 0;
    bool have_cmap = false, have_name = false, have_os2 = false, have_post = false;
    bool have_hvhea[2] = {false, false};
    std::uint64_t hvhea_offset[2] = {0, 0};
    std::uint32_t hvhea_length[2] = {0, 0};

    std::uint32_t max_glyph = 0;         // the largest glyph index written
    bool any_glyph = false;
    std::uint64_t glyf_length = 0;
    std::uint32_t loca_length = 0;
    bool long_loca = false;
    std::uint32_t full_metrics[2] = {0, 0};
    std::uint32_t mtx_length[2] = {0, 0};
    std::uint8_t* mtx[2] = {nullptr, nullptr};   // the hmtx and vmtx bytes, made once
    source_glyphs glyphs;                          // the font's glyph bytes, for the metrics
    std::uint64_t glyf_length_in_font = 0;         // 'glyf' length in the directory (0: none at f->glyf)
    // The glyphs in the order written, kept by the planning when every one's
    // bytes were found in place and they fit here; otherwise the glyphs are
    // enumerated and read again for each table.
    tt_glyph_ref refs[max_subset];
    std::uint32_t num_refs = 0;
    bool refs_kept = false;

    tt_post_entry post[256];
    std::uint32_t post_count = 0;
    std::uint32_t post_length = 0;
    std::uint32_t post_max_index = 0;

    std::uint64_t file_length = 0;   // as planned
    const tt_table* dir_order[max_tables * 2] = {};   // the directory as written, in tag order

    bool stripped() const { return (options & WRITE_TRUETYPE_STRIPPED) != 0; }
    bool cid() const { return (options & WRITE_TRUETYPE_CID) != 0; }
    bool count_only = false;   // the stream keeps only its position: lengths are all that matter
};

int read_bytes(tt_writer& w, std::uint64_t offset, std::uint32_t length, std::uint8_t* buf) {
    return kq_type42_read_data(w.font, offset, length, buf);
}

// Copies `length` bytes of the font to the sink.
int write_range(tt_writer& w, tt_sink& out, std::uint64_t offset, std::uint32_t length) {
    if (length == 0) return 0;
    const std::uint8_t* data = nullptr;
    int code = w.font->string_proc(w.font, offset, length, &data);
    if (code < 0) return code;
    if (code == 0) {   // all in one piece: no copy
        out.put(data, length);
        return 0;
    }
    std::uint8_t buf[4096];
    while (length) {
        const std::uint32_t n = std::min<std::uint32_t>(length, sizeof buf);
        code = read_bytes(w, offset, n, buf);
        if (code < 0) return code;
        out.put(buf, n);
        offset += n;
        length -= n;
    }
    return 0;
}

std::uint32_t glyph_index_of(kq_glyph glyph) { return static_cast<std::uint32_t>(glyph & 0x3fffffffu); }

// A glyph's data, or an empty record when the font has none for it.
// `in_place` (optional): set when the bytes are the font's own (nothing to free).
int glyph_bytes(tt_writer& w, std::uint32_t glyph_index, kq_glyph_data_t* pgd, bool* available, bool* in_place = nullptr) {
    *available = false;
    if (in_place) *in_place = true;
    kq_glyph_data_from_null(pgd);
    if (glyph_index >= w.font->numGlyphs) return 0;
    const kq_font_type42* f = w.font;
    if (w.glyphs.open) {   // where the outline procedure would find them
        if (!f->len_glyphs || glyph_index >= f->trueNumGlyphs || f->len_glyphs[glyph_index] == 0) {
            *available = true;
            return 0;
        }
        const std::uint32_t length = f->len_glyphs[glyph_index];
        if (const std::uint8_t* g = w.glyphs.bytes(f, glyph_index, length)) {
            *available = true;
            kq_glyph_data_from_string(pgd, g, length, nullptr);
            return 0;
        }
    }
    if (in_place) *in_place = false;
    const int code = w.font->get_outline(w.font, glyph_index, pgd);
    if (code < 0) {
        kq_glyph_data_from_null(pgd);
        return code == kq_error_invalidfont ? 0 : code;
    }
    *available = true;
    return 0;
}

// ---- The cmap --------------------------------------------------------------------------

// Writes the cmap of codes first..first+count-1 (the font's encoding in
// glyph-index space).  `end` is one past the last used code.
void write_cmap(tt_writer& w, tt_sink& out, std::uint32_t first, std::uint32_t count, std::uint32_t max_index) {
    std::array<std::uint32_t, 256> entries{};
    std::uint32_t merged = 0;
    kq_font* font = w.font;
    for (std::uint32_t i = 0; i < count && i < entries.size(); ++i) {
        const kq_glyph glyph = font->procs.encode_char(font, i, GLYPH_SPACE_INDEX);
        std::uint32_t gi = 0;
        if (glyph != kq_no_glyph && glyph >= kq_min_glyph_index) {
            gi = glyph_index_of(glyph);
            if (gi > max_index) gi = 0;
        }
        entries[i] = gi;
        merged |= gi;
    }
    std::uint32_t end = count;
    while (end > 0 && entries[end - 1] == 0) --end;
    std::uint32_t start = 0;
    while (start < end && entries[start] == 0) ++start;
    if (end == 0) {
        // No code maps: one entry, code 0 to the .notdef.
        start = 0;
        end = 1;
    }
    const std::uint32_t n = end - start;
    const bool unicode = (w.options & WRITE_TRUETYPE_UNICODE_CMAP) != 0;
    const bool format6_allowed = (w.options & WRITE_TRUETYPE_NO_TRIMMED_TABLE) == 0;
    auto header = [&](int num, std::uint32_t platform2, std::uint32_t encoding2, std::uint32_t offset2) {
        out.put_ushort(0);
        out.put_ushort(static_cast<std::uint32_t>(num));
        if (num == 2) {
            out.put_ushort(1);
            out.put_ushort(0);
            out.put_ulong(20);
        }
        out.put_ushort(platform2);
        out.put_ushort(encoding2);
        out.put_ulong(offset2);
    };
    auto format6 = [&]() {
        out.put_ushort(6);
        out.put_ushort(10 + 2 * n);
        out.put_ushort(0);
        out.put_ushort(start);
        out.put_ushort(n);
        for (std::uint32_t i = start; i < end; ++i) out.put_ushort(entries[i]);
    };
    auto format4 = [&](std::uint32_t code_base) {
        out.put_ushort(4);
        out.put_ushort(32 + 2 * n);
        out.put_ushort(0);        // language
        out.put_ushort(4);        // segCountX2
        out.put_ushort(4);        // searchRange
        out.put_ushort(1);        // entrySelector
        out.put_ushort(0);        // rangeShift
        out.put_ushort(code_base + end - 1);
        out.put_ushort(0xffff);
        out.put_ushort(0);        // reservedPad
        out.put_ushort(code_base + start);
        out.put_ushort(0xffff);
        out.put_ushort(0);        // idDelta
        out.put_ushort(1);
        out.put_ushort(4);        // idRangeOffset: the glyph array follows
        out.put_ushort(0);
        for (std::uint32_t i = start; i < end; ++i) out.put_ushort(entries[i]);
    };
    if (unicode) {
        header(2, 3, 1, 30 + 2 * n);
        format6();
        format4(0);
    } else if (merged < 0x100 && (n <= 127 || !format6_allowed)) {
        header(2, 3, 0, 282);
        out.put_ushort(0);
        out.put_ushort(262);
        out.put_ushort(0);
        std::uint8_t bytes[256] = {};
        for (std::uint32_t i = 0; i < count && i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(entries[i]);
        out.put(bytes, 256);
        format4(first);
    } else if (format6_allowed) {
        header(2, 3, 0, 30 + 2 * n);
        format6();
        format4(first);
    } else {
        header(1, 3, 0, 12);
        format4(first);
    }
    out.put_pad();
}

void update_OS_2(std::uint8_t* os2, std::uint32_t length, std::uint32_t first, std::uint32_t count) {
    if (length >= 68) {
        put_u16(os2 + 64, first);
        put_u16(os2 + 66, first + count - 1);
    }
    if (first >= 0xf000) {
        if (length >= 58) {
            std::memset(os2 + 42, 0, 16);
            os2[49] = 8;
        }
        if (length >= 86) {
            std::memset(os2 + 78, 0, 8);
            os2[81] = 1;
        }
    }
}

// ---- Planning ------------------------------------------------------------------------

bool compare_table_tags(const tt_table& a, const tt_table& b) { return a.tag < b.tag; }

// The Macintosh standard index of the name of code `ch`, or -1 (custom).
int mac_glyph_index(kq_font* font, std::uint32_t ch, kq_const_string_name* pname) {
    const kq_glyph glyph = font->procs.encode_char(font, ch, GLYPH_SPACE_NAME);
    if (glyph == kq_no_glyph) return -2;
    if (font->procs.glyph_name(font, glyph, pname) < 0) return -2;
    int mac = -1;
    if (ch >= 32 && ch <= 126) mac = static_cast<int>(ch) - 29;
    else if (ch >= 128 && ch <= 255) mac = static_cast<int>(ch) - 30;
    if (mac >= 0) {
        kq_const_string_name std_name{};
        if (kq_c_glyph_name(kq_c_known_encode(static_cast<kq_char>(mac), ENCODING_INDEX_MACGLYPH), &std_name) == 0 &&
            std_name.size == pname->size && std::memcmp(std_name.data, pname->data, pname->size) == 0)
            return mac;
    }
    return -1;
}

bool compare_post_glyphs(const tt_post_entry& a, const tt_post_entry& b) { return a.glyph_index < b.glyph_index; }

void plan_post(tt_writer& w) {
    kq_font* font = w.font;
    w.post_count = 0;
    for (std::uint32_t ch = 0; ch < 256; ++ch) {
        const kq_glyph g = font->procs.encode_char(font, ch, GLYPH_SPACE_INDEX);
        if (g == kq_no_glyph || g < kq_min_glyph_index) continue;
        kq_const_string_name name{};
        const int mac = mac_glyph_index(font, ch, &name);
        if (mac == -2) continue;
        tt_post_entry& e = w.post[w.post_count++];
        e.code = ch;
        e.glyph_index = glyph_index_of(g);
        e.mac_index = mac >= 0 ? static_cast<std::uint32_t>(mac) : 0;
        e.name_size_plus_1 = mac >= 0 ? 0 : std::min<std::uint32_t>(name.size, 255) + 1;
        e.name = name.data;
    }
    std::stable_sort(w.post, w.post + w.post_count, compare_post_glyphs);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < w.post_count; ++i) {
        if (kept && w.post[kept - 1].glyph_index == w.post[i].glyph_index) continue;
        w.post[kept++] = w.post[i];
    }
    w.post_count = kept;
    w.post_length = 34;
    w.post_max_index = 0;
    for (std::uint32_t i = 0; i < kept; ++i) {
        w.post_length += w.post[i].name_size_plus_1;
        w.post_max_index = std::max(w.post_max_index, w.post[i].glyph_index);
    }
    w.post_length += 2 * (kept ? w.post_max_index + 1 : 0);
}

// Advance and side bearing in font units from a glyph's sbw (factor:
// unitsPerEm, negated for vertical metrics).
void metrics_of_sbw(const float sbw[8], int wmode, double factor, int* advance, int* side) {
    const double a = wmode ? sbw[3] : sbw[2];
    const double s = wmode ? sbw[1] : sbw[0];
    *advance = static_cast<int>(std::floor(a * factor + 0.5));
    *side = static_cast<int>(std::floor(s * factor + 0.5));
}

// A glyph's metrics through the font's procedure.
void glyph_metrics(tt_writer& w, std::uint32_t gi, int wmode, double factor, int* advance, int* side) {
    float sbw[8] = {};
    *advance = 0;
    *side = 0;
    if (w.font->get_metrics(w.font, gi, wmode, sbw) < 0) return;
    metrics_of_sbw(sbw, wmode, factor, advance, side);
}

// The font's own metrics table, read in one piece, for fonts whose metrics
// procedure is the default one: entries are then taken from it directly
// (as that procedure takes them) instead of a call per glyph.
struct source_metrics {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    std::uint32_t num = 0;
};

bool open_source_metrics(tt_writer& w, int wmode, source_metrics* sm) {
    kq_font_type42* f = w.font;
    if (f->get_metrics != kq_type42_default_get_metrics) return false;
    const kq_type42_mtx& mt = f->metrics[wmode];
    sm->length = mt.length;
    sm->num = mt.numMetrics;
    if (mt.length == 0 || mt.numMetrics == 0) return true;   // every glyph: no metrics
    const std::uint8_t* data = nullptr;
    if (f->string_proc(f, mt.offset, mt.length, &data) != 0) return false;
    sm->data = data;
    return true;
}

std::int32_t s16_of(const std::uint8_t* p) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(u16(p))); }

// One glyph's entry, with the default procedure's rules for glyphs past the
// full entries and for tables shorter than the glyph count; false where that
// procedure gives no metrics.  The procedure's values are these scaled by
// 1/unitsPerEm in single precision; scaled back and rounded they are these
// again (the error stays far below half a unit for 16-bit values), so they
// are used as they are.
inline bool source_entry(const source_metrics sm, std::uint32_t index, int* padvance, int* pside) {
    if (sm.length == 0 || sm.num == 0) return false;
    std::uint32_t advance;
    std::int32_t side;
    if (index < sm.num) {
        if (std::uint64_t{index} * 4 + 4 > sm.length) return false;
        advance = u16(sm.data + std::uint64_t{index} * 4);
        side = s16_of(sm.data + std::uint64_t{index} * 4 + 2);
    } else {
        const std::uint64_t last = std::uint64_t{sm.num - 1} * 4;
        if (last + 4 > sm.length) return false;
        advance = u16(sm.data + last);
        const std::uint64_t array = std::uint64_t{sm.num} * 4;
        std::uint64_t pos = std::uint64_t{index - sm.num} * 2;
        if (pos >= sm.length) pos = sm.length - 2;
        if (array + pos + 2 > sm.length) pos = sm.length >= array + 2 ? sm.length - array - 2 : ~std::uint64_t{0};
        side = pos == ~std::uint64_t{0} ? 0 : s16_of(sm.data + array + pos);
    }
    *padvance = static_cast<int>(advance);
    *pside = side;
    return true;
}

// `glyf_length`: the length the font's directory gives 'glyf' (0: not
// known); when the font holds that many bytes in one piece, they are the
// span, and the glyphs need not be looked at first.
void open_source_glyphs(kq_font_type42* f, source_glyphs* sg, std::uint64_t glyf_length) {
    sg->tried = true;
    if (f->get_outline != kq_type42_default_get_outline) return;
    if (!f->len_glyphs || f->trueNumGlyphs == 0) {   // every glyph is empty
        sg->open = true;
        return;
    }
    const std::uint64_t loca_bytes = std::uint64_t{f->trueNumGlyphs} * (f->indexToLocFormat ? 4 : 2);
    if (loca_bytes > 0xffffffffu) return;
    if (f->string_proc(f, f->loca, static_cast<std::uint32_t>(loca_bytes), &sg->loca) != 0) return;
    if (glyf_length > 0 && glyf_length <= 0xffffffffu &&
        f->string_proc(f, f->glyf, static_cast<std::uint32_t>(glyf_length), &sg->glyf) == 0) {
        sg->span = glyf_length;
        sg->open = true;
        return;
    }
    // The end of the last glyph's bytes (locals: nothing stored in the loop).
    const std::uint8_t* const loca = sg->loca;
    const std::uint32_t* const lengths = f->len_glyphs;
    const std::uint32_t n = f->trueNumGlyphs;
    std::uint64_t end = 0;
    if (f->indexToLocFormat) {
        for (std::uint32_t gi = 0; gi < n; ++gi)
            if (lengths[gi]) end = std::max(end, std::uint64_t{u32(loca + 4 * std::size_t{gi})} + lengths[gi]);
    } else {
        for (std::uint32_t gi = 0; gi < n; ++gi)
            if (lengths[gi]) end = std::max(end, std::uint64_t{u16(loca + 2 * std::size_t{gi})} * 2 + lengths[gi]);
    }
    if (end > 0xffffffffu) return;
    if (end && f->string_proc(f, f->glyf, static_cast<std::uint32_t>(end), &sg->glyf) != 0) return;
    sg->span = end;
    sg->open = true;
}

// The glyph whose metrics a glyph's bytes say it takes: the first
// component marked to give its metrics, read as the outline reader reads
// component records (a record that runs past the glyph ends the list);
// the glyph itself when none does.
// A component record's length from its flags: the 2- or 4-byte arguments,
// then a scale of 2 bytes (0x0008), else 4 (0x0040), else 8 (0x0080).
inline std::ptrdiff_t component_record_size(std::uint32_t flags) {
    static constexpr std::uint8_t scale_size[8] = {0, 2, 4, 2, 8, 2, 4, 2};
    return 6 + 2 * std::ptrdiff_t(flags & 0x0001) + scale_size[((flags >> 3) & 1) | ((flags >> 5) & 6)];
}

// metrics_glyph_in for a composite's records, from the first one at `p`
// to the glyph's `end`.  The first record is looked at on its own (most
// composites are decided by it, or have one more).
inline std::int64_t metrics_component_of(const std::uint8_t* p, const std::uint8_t* const end, std::uint32_t gi) {
    if (end - p < 4) return gi;
    std::uint32_t flags = u16(p);
    std::ptrdiff_t need = component_record_size(flags);
    if (end - p < need) return gi;   // the record runs past the glyph
    if (flags & 0x0200) return u16(p + 2);
    if (!(flags & 0x0020)) return gi;
    for (;;) {
        p += need;
        if (end - p < 4) break;
        flags = u16(p);
        need = component_record_size(flags);
        if (end - p < need) break;
        if (flags & 0x0200) return u16(p + 2);
        if (!(flags & 0x0020)) break;
    }
    return gi;
}

std::int64_t metrics_glyph_in(const std::uint8_t* g, std::uint32_t gsize, std::uint32_t gi) {
    if (!g || gsize < 10 || u16(g) != 0xffff) return gi;
    return metrics_component_of(g + 10, g + gsize, gi);
}

// Where a glyph's metrics come from: its own entry (the glyph's index),
// another glyph's (a composite with a component marked to give its
// metrics: that component), or -1 when the glyph cannot be read, so that
// the font's procedure decides.
std::int64_t metrics_source(tt_writer& w, std::uint32_t gi) {
    kq_font_type42* f = w.font;
    if (!w.glyphs.tried) open_source_glyphs(f, &w.glyphs, w.glyf_length_in_font);
    if (w.glyphs.open) {
        if (gi >= f->numGlyphs) return -1;
        if (!f->len_glyphs || gi >= f->trueNumGlyphs || f->len_glyphs[gi] == 0) return gi;
        if (const std::uint8_t* g = w.glyphs.bytes(f, gi, f->len_glyphs[gi]))
            return metrics_glyph_in(g, f->len_glyphs[gi], gi);
    }
    kq_glyph_data_t gd;
    if (f->get_outline(f, gi, &gd) < 0) return -1;
    const std::int64_t from = metrics_glyph_in(gd.bits.data, gd.bits.size, gi);
    kq_glyph_data_free(&gd, "psf_write_truetype_data(metrics)");
    return from;
}

// The entry whose metrics a glyph has, when one step decides it: the
// glyph's own, or that of a component that has its own; -1 otherwise.
std::int64_t metrics_entry(tt_writer& w, std::uint32_t gi) {
    const std::int64_t from = metrics_source(w, gi);
    if (from < 0 || from == gi) return from;
    return metrics_source(w, static_cast<std::uint32_t>(from)) == from ? from : -1;
}

// metrics_entry for a glyph below numGlyphs when the glyph bytes are open:
// the glyph's bytes looked at in place, once.
inline std::int64_t open_metrics_entry(tt_writer& w, std::uint32_t gi, std::uint32_t described, const std::uint32_t* lengths) {
    const std::uint32_t len = gi < described ? lengths[gi] : 0;
    if (len == 0) return gi;
    const std::uint8_t* g = w.glyphs.bytes(w.font, gi, len);
    if (!g) return metrics_entry(w, gi);
    if (len < 10 || g[0] != 0xff || g[1] != 0xff) return gi;
    const std::int64_t from = metrics_glyph_in(g, len, gi);
    if (from == gi) return gi;
    return metrics_source(w, static_cast<std::uint32_t>(from)) == from ? from : -1;
}

double metrics_factor(const tt_writer& w, int wmode) {
    const double upem = w.font->unitsPerEm ? w.font->unitsPerEm : 1024;
    return wmode ? -upem : upem;
}

// The glyphs of a metrics table: all the font's glyphs, so that the table
// covers maxp's count.
std::uint32_t metrics_count(const tt_writer& w) { return std::max(w.num_glyphs, w.any_glyph ? w.max_glyph + 1 : 1u); }

// Only the table's length, for a stream that keeps only its position: it
// depends on the last glyph whose advance differs from the one before, so
// the glyphs are looked at from the end until one is found.
void plan_metrics_length(tt_writer& w, int wmode) {
    const double factor = metrics_factor(w, wmode);
    const std::uint32_t count = metrics_count(w);
    source_metrics sm;
    const bool direct = open_source_metrics(w, wmode, &sm);
    if (direct && !w.glyphs.tried) open_source_glyphs(w.font, &w.glyphs, w.glyf_length_in_font);
    const bool open = direct && w.glyphs.open;
    const std::uint32_t described = w.font->len_glyphs ? w.font->trueNumGlyphs : 0;
    auto advance_of = [&](std::uint32_t gi) {
        int adv = 0, side = 0;
        const std::int64_t entry = !direct                         ? -1
                                   : open && gi < w.font->numGlyphs ? open_metrics_entry(w, gi, described, w.font->len_glyphs)
                                                                    : metrics_entry(w, gi);
        if (entry >= 0) {
            if (!source_entry(sm, static_cast<std::uint32_t>(entry), &adv, &side)) adv = 0;
        } else {
            glyph_metrics(w, gi, wmode, factor, &adv, &side);
        }
        return adv;
    };
    std::uint32_t full = 1;
    if (count >= 2) {
        int after = advance_of(count - 1);
        for (std::uint32_t gi = count - 1; gi >= 1; --gi) {
            const int adv = advance_of(gi - 1);
            if (adv != after) {
                full = gi + 1;
                break;
            }
            after = adv;
        }
    }
    w.full_metrics[wmode] = full;
    w.mtx_length[wmode] = 4 * full + 2 * (count - full);
}

// What the first look at a glyph's bytes tells about its metrics.
enum metrics_kind : std::uint8_t {
    metrics_own = 0,    // its own entry
    metrics_ask = 1,    // its bytes are not held: the outline procedure is asked
    metrics_from = 2,   // a component gives its metrics (the component is noted)
};

// Composite glyphs listed for a second look: index, offset in 'glyf' and
// length of each, room for as many as the glyphs looked at.
struct composite_list {
    std::uint32_t* index;
    std::uint32_t* at;
    std::uint32_t* length;

    composite_list after(std::uint32_t k) const { return {index + k, at + k, length + k}; }
};

// The kind of glyphs 0..n-1 (n at most the glyphs the length table
// describes) from the first two bytes of each, looked at in one pass with
// no branch on them; the composites are listed for a second look, and
// their number returned.  `*asked`: the number of glyphs left to the
// outline procedure.
template <bool long_loca>
std::uint32_t classify_glyphs(const source_glyphs& sg, const std::uint32_t* lengths, std::uint32_t n,
                              std::uint8_t* kind, composite_list composites, std::uint32_t* asked) {
    static const std::uint8_t plain[2] = {0, 0};
    const std::uint8_t* const loca = sg.loca;
    const std::uint8_t* const glyf = sg.glyf;
    const std::uint64_t span = sg.span;
    std::uint32_t found = 0, asks = 0;
    for (std::uint32_t gi = 0; gi < n; ++gi) {
        const std::uint32_t len = lengths[gi];
        const std::uint64_t at = long_loca ? u32(loca + 4 * std::size_t{gi}) : std::uint64_t{u16(loca + 2 * std::size_t{gi})} * 2;
        const bool inside = at + len <= span;
        const std::uint8_t* const g = (inside & (len >= 10)) ? glyf + at : plain;
        composites.index[found] = gi;
        composites.at[found] = static_cast<std::uint32_t>(at);
        composites.length[found] = len;
        found += (g[0] & g[1]) == 0xff;
        const bool ask = (len != 0) & !inside;
        asks += ask;
        kind[gi] = static_cast<std::uint8_t>(ask ? metrics_ask : metrics_own);
    }
    *asked = asks;
    return found;
}

#if defined(__x86_64__) && defined(__GNUC__)
// For each 8-bit mask, the positions of its set bits, lowest first: the
// lanes a vector permute gathers to the front.
struct lane_order {
    std::uint32_t lanes[256][8];
    constexpr lane_order() : lanes{} {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) lanes[m][k++] = static_cast<std::uint32_t>(b);
        }
    }
};
constexpr lane_order set_lanes{};

#define PSF_TT_AVX2 __attribute__((target("avx2,bmi2,popcnt")))
#define PSF_TT_AVX2_INLINE __attribute__((target("avx2,bmi2,popcnt"), always_inline)) inline

// a >= b, unsigned, per 32-bit lane.
PSF_TT_AVX2_INLINE __m256i lanes_at_least(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a); }

// classify_glyphs eight glyphs at a time: the glyphs' offsets and lengths
// compared as vectors and their first two bytes gathered.  The span must
// be below 2^31 (gather offsets are signed).
template <bool long_loca>
PSF_TT_AVX2 std::uint32_t classify_glyphs_avx2(const source_glyphs& sg, const std::uint32_t* lengths, std::uint32_t n,
                                               std::uint8_t* kind, composite_list composites, std::uint32_t* asked) {
    const std::uint8_t* const loca = sg.loca;
    const auto* const glyf = reinterpret_cast<const int*>(sg.glyf);
    const __m256i swap32 = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                            11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i swap16 = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i span = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(sg.span))), sign);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i both = _mm256_set1_epi32(0xffff);
    const __m256i ten = _mm256_set1_epi32(10);
    std::uint32_t found = 0, asks = 0, gi = 0;
    for (; n - gi >= 8; gi += 8) {
        __m256i at;
        if constexpr (long_loca) {
            at = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(loca + 4 * std::size_t{gi})), swap32);
        } else {
            const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(loca + 2 * std::size_t{gi})), swap16);
            at = _mm256_slli_epi32(_mm256_cvtepu16_epi32(e), 1);
        }
        const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lengths + gi));
        const __m256i end = _mm256_add_epi32(at, len);
        // Outside the span: the end wraps past 2^32 or lies beyond the span.
        const __m256i wraps = _mm256_cmpgt_epi32(_mm256_xor_si256(at, sign), _mm256_xor_si256(end, sign));
        const __m256i past = _mm256_cmpgt_epi32(_mm256_xor_si256(end, sign), span);
        const __m256i outside = _mm256_or_si256(wraps, past);
        const __m256i readable = _mm256_andnot_si256(outside, lanes_at_least(len, ten));
        const __m256i first = _mm256_mask_i32gather_epi32(zero, glyf, at, readable, 1);
        const __m256i composite = _mm256_and_si256(readable, _mm256_cmpeq_epi32(_mm256_and_si256(first, both), both));
        const auto m = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(composite)));
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(set_lanes.lanes[m]));
        const __m256i index = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(gi)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(composites.index + found), _mm256_permutevar8x32_epi32(index, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(composites.at + found), _mm256_permutevar8x32_epi32(at, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(composites.length + found), _mm256_permutevar8x32_epi32(len, order));
        found += static_cast<std::uint32_t>(__builtin_popcount(m));
        const __m256i ask = _mm256_andnot_si256(_mm256_cmpeq_epi32(len, zero), outside);
        const auto a = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ask)));
        asks += static_cast<std::uint32_t>(__builtin_popcount(a));
        static_assert(metrics_own == 0 && metrics_ask == 1);
        const std::uint64_t kinds = _pdep_u64(a, 0x0101010101010101u);
        std::memcpy(kind + gi, &kinds, 8);
    }
    std::uint32_t rest_asked = 0;
    source_glyphs rest = sg;
    rest.loca = loca + (long_loca ? 4 : 2) * std::size_t{gi};
    const std::uint32_t rest_found =
        classify_glyphs<long_loca>(rest, lengths + gi, n - gi, kind + gi, composites.after(found), &rest_asked);
    for (std::uint32_t i = 0; i < rest_found; ++i) composites.index[found + i] += gi;
    *asked = asks + rest_asked;
    return found + rest_found;
}

bool have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#endif

// classify_glyphs in vectors where the processor has them and the span allows.
template <bool long_loca>
std::uint32_t classify_glyphs_fast(const source_glyphs& sg, const std::uint32_t* lengths, std::uint32_t n,
                                   std::uint8_t* kind, composite_list composites, std::uint32_t* asked) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = have_avx2();
    if (avx2 && sg.span < 0x7fffff00u) return classify_glyphs_avx2<long_loca>(sg, lengths, n, kind, composites, asked);
#endif
    return classify_glyphs<long_loca>(sg, lengths, n, kind, composites, asked);
}

// The listed composites' component records: a composite with a component
// marked to give its metrics becomes metrics_from, the component noted in
// the glyph's place in the table until its pair is made.  The list keeps
// those glyphs only (in order); their number is returned.
std::uint32_t note_metrics_components(const tt_writer& w, composite_list composites, std::uint32_t count,
                                      std::uint8_t* kind, std::uint8_t* table) {
    const std::uint8_t* const glyf = w.glyphs.glyf;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t gi = composites.index[i];
        const std::uint8_t* const g = glyf + composites.at[i];   // a composite: at least its header is there
        const std::int64_t from = metrics_component_of(g + 10, g + composites.length[i], gi);
        if (from == gi) continue;
        kind[gi] = metrics_from;
        const auto component = static_cast<std::uint32_t>(from);
        std::memcpy(table + 4 * std::size_t{gi}, &component, 4);
        composites.index[kept++] = gi;
    }
    return kept;
}

// The table's bytes are made here, once: full metrics as (advance, side
// bearing) pairs, then side bearings only.
int plan_metrics(tt_writer& w, int wmode) {
    if (w.count_only) {
        plan_metrics_length(w, wmode);
        return 0;
    }
    const double factor = metrics_factor(w, wmode);
    const std::uint32_t count = metrics_count(w);
    // The table, then the list of composites, then one kind byte per glyph.
    auto* table = static_cast<std::uint8_t*>(
        kq_alloc_byte_array(w.font->memory, count, 17, "psf_write_truetype_data(metrics)"));
    if (!table) return kq_error_vmerror;
    w.mtx[wmode] = table;
    auto* const listed = reinterpret_cast<std::uint32_t*>(table + 4 * std::size_t{count});
    const composite_list composites{listed, listed + count, listed + 2 * std::size_t{count}};
    std::uint8_t* const kind = table + 16 * std::size_t{count};
    source_metrics sm;
    const bool direct = open_source_metrics(w, wmode, &sm);
    if (direct && !w.glyphs.tried) open_source_glyphs(w.font, &w.glyphs, w.glyf_length_in_font);
    // The values used in the loops are copied to locals, which the byte
    // stores into the table cannot change.
    const kq_font_type42* const f = w.font;
    const bool open = direct && w.glyphs.open;
    const source_metrics metrics = sm;
    const std::uint32_t described = f->len_glyphs ? f->trueNumGlyphs : 0;
    const std::uint32_t* const lengths = f->len_glyphs;
    // Glyphs below this are classified from their bytes; the others ask
    // the font one by one.
    const std::uint32_t scan_end = open ? std::min(count, f->numGlyphs) : 0;
    const std::uint32_t described_end = std::min(scan_end, described);
    // Glyphs below this whose metrics are their own take their entry's four
    // bytes as they are (a 16-bit advance and side bearing, written back
    // the same): those of the classified glyphs are copied at once, and the
    // others' pairs replaced below.
    const std::uint32_t own_pairs =
        metrics.length && metrics.num ? static_cast<std::uint32_t>(std::min<std::uint64_t>(metrics.num, metrics.length / 4)) : 0;
    const std::uint32_t copied_end = std::min(scan_end, own_pairs);
    if (copied_end) std::memcpy(table, metrics.data, 4 * std::size_t{copied_end});
    std::uint32_t asked = 0;
    const std::uint32_t num_composites =
        f->indexToLocFormat ? classify_glyphs_fast<true>(w.glyphs, lengths, described_end, kind, composites, &asked)
                            : classify_glyphs_fast<false>(w.glyphs, lengths, described_end, kind, composites, &asked);
    const std::uint32_t num_from = note_metrics_components(w, composites, num_composites, kind, table);
    if (count > described_end) std::memset(kind + described_end, metrics_own, count - described_end);
    // Set on a glyph whose advance, from the font's procedure, does not fit
    // the 16 bits written (the count of full metrics compares the values
    // before they are cut).
    constexpr std::uint8_t wide_advance = 0x80;
    // The entry a glyph marked metrics_from takes, as the font's procedure
    // finds it: the component's own entry, or, where the component too
    // takes its metrics from a component of its own, the end of that chain;
    // a glyph whose component would lead back into the chain, or lead
    // deeper than composites nest, keeps its own entry.  -1 where the
    // procedure is to be asked (bytes not held, glyphs past the scan).
    auto component_entry = [&](std::uint32_t gi, std::uint32_t from) -> std::int64_t {
        const std::int64_t own = from;
        const int k = from < scan_end ? kind[from] & ~wide_advance : metrics_ask;
        if (k == metrics_own) return own;
        if (k == metrics_ask) return metrics_source(w, from) == own ? own : -1;
        std::uint32_t chain[ttf_max_composite_depth];
        chain[0] = gi;
        int depth = 1;
        std::uint32_t x = from;   // a composite whose bytes are held (metrics_from)
        for (;;) {
            const auto y = static_cast<std::uint32_t>(metrics_glyph_in(w.glyphs.glyf + w.glyphs.start(f, x), lengths[x], x));
            if (depth >= ttf_max_composite_depth || std::find(chain, chain + depth, y) != chain + depth) return x;
            if (y >= scan_end) return -1;
            const int ky = kind[y] & ~wide_advance;
            if (ky == metrics_own) return y;
            if (ky == metrics_ask) return -1;
            chain[depth++] = x;
            x = y;
        }
    };
    auto entry_of = [&](std::uint32_t gi) -> std::int64_t {
        if (gi >= scan_end) return direct ? metrics_entry(w, gi) : -1;
        switch (kind[gi]) {
            case metrics_own: return gi;
            case metrics_from: {
                std::uint32_t from;
                std::memcpy(&from, table + 4 * std::size_t{gi}, 4);
                return component_entry(gi, from);
            }
            default: return metrics_entry(w, gi);
        }
    };
    auto make_pair = [&](std::uint32_t gi) {
        const std::int64_t entry = entry_of(gi);
        std::uint8_t* const pair = table + 4 * std::size_t{gi};
        if (entry == gi && gi < own_pairs) {
            std::memcpy(pair, metrics.data + 4 * std::size_t{gi}, 4);
            return;
        }
        int adv = 0, side = 0;
        if (entry >= 0) {
            if (!source_entry(metrics, static_cast<std::uint32_t>(entry), &adv, &side)) adv = side = 0;
        } else {
            glyph_metrics(w, gi, wmode, factor, &adv, &side);
            if (adv < 0 || adv > 0xffff) kind[gi] |= wide_advance;
        }
        put_u16(pair, static_cast<std::uint32_t>(adv) & 0xffff);
        put_u16(pair + 2, static_cast<std::uint32_t>(side) & 0xffff);
    };
    // Below copied_end the pairs to make are those of the glyphs listed as
    // taking a component's metrics, and of any left to the procedure.
    if (asked) {
        for (std::uint32_t gi = 0; gi < copied_end; ++gi)
            if (kind[gi] != metrics_own) make_pair(gi);
    } else {
        // Most take a component whose own entry was copied with the others:
        // that pair is taken as it is.
        for (std::uint32_t i = 0; i < num_from && composites.index[i] < copied_end; ++i) {
            const std::uint32_t gi = composites.index[i];
            std::uint32_t from;
            std::memcpy(&from, table + 4 * std::size_t{gi}, 4);
            if (from < copied_end && kind[from] == metrics_own) std::memcpy(table + 4 * std::size_t{gi}, metrics.data + 4 * std::size_t{from}, 4);
            else make_pair(gi);
        }
    }
    for (std::uint32_t gi = copied_end; gi < count; ++gi) make_pair(gi);
    // The count of full metrics: the last change of advance, found from the end.
    auto advance_at = [&](std::uint32_t gi) {
        if (!(kind[gi] & wide_advance)) return static_cast<int>(u16(table + 4 * std::size_t{gi}));
        int adv = 0, side = 0;
        glyph_metrics(w, gi, wmode, factor, &adv, &side);
        return adv;
    };
    std::uint32_t last_change = 0;
    if (count >= 2) {
        int after = advance_at(count - 1);
        for (std::uint32_t gi = count - 1; gi >= 1; --gi) {
            const int adv = advance_at(gi - 1);
            if (adv != after) {
                last_change = gi;
                break;
            }
            after = adv;
        }
    }
    const std::uint32_t full = last_change + 1;
    for (std::uint32_t gi = full; gi < count; ++gi) {
        table[4 * full + 2 * (gi - full)] = table[4 * gi + 2];
        table[4 * full + 2 * (gi - full) + 1] = table[4 * gi + 3];
    }
    w.full_metrics[wmode] = full;
    w.mtx_length[wmode] = 4 * full + 2 * (count - full);
    return 0;
}

void add_generated(tt_writer& w, const char (&tag)[5], std::uint32_t length, int kind) {
    tt_table& t = w.generated[w.num_generated++];
    t = {};
    t.tag = tag_of(tag);
    t.length = length;
    t.generated = kind;
}

kq_const_string font_name_of(tt_writer& w) {
    if (w.alt_name && w.alt_name->data) return *w.alt_name;
    const kq_font_name& n = w.font->font_name.size ? w.font->font_name : w.font->key_name;
    return {n.chars, std::min<std::uint32_t>(n.size, sizeof n.chars)};
}

void remove_table(tt_writer& w, std::uint32_t tag) {
    int k = 0;
    for (int i = 0; i < w.num_kept; ++i)
        if (w.kept[i].tag != tag) w.kept[k++] = w.kept[i];
    w.num_kept = k;
}

// The length of the generated name table.
std::uint32_t size_name(tt_writer& w) { return 18 + font_name_of(w).size; }

int cmap_length(tt_writer& w) {
    tt_sink counter;
    counter.summing = false;
    write_cmap(w, counter, cmap_first_code, cmap_code_count, w.max_glyph);
    return static_cast<int>(counter.pos);
}

// Reads the source's directory and decides everything but the checksums.
int plan_font(tt_writer& w) {
    kq_font_type42* font = w.font;
    std::uint8_t hdr[12];
    int code = read_bytes(w, 0, 12, hdr);
    if (code < 0) return code;
    std::uint64_t start = 0;
    if (std::memcmp(hdr, "ttcf", 4) == 0) {
        std::uint8_t off[4];
        code = read_bytes(w, 12, 4, off);
        if (code < 0) return code;
        start = u32(off);
        code = read_bytes(w, start, 12, hdr);
        if (code < 0) return code;
    }
    const std::uint32_t num_tables = u16(hdr + 4);
    for (std::uint32_t i = 0; i < num_tables; ++i) {
        std::uint8_t e[16];
        code = read_bytes(w, start + 12 + 16 * std::uint64_t{i}, 16, e);
        if (code < 0) return code;
        const std::uint32_t tag = u32(e);
        const std::uint32_t offset = u32(e + 8);
        const std::uint32_t length = u32(e + 12);
        // The whole table must be in the font before anything relies on it.
        if (length) {
            std::uint8_t last;
            code = read_bytes(w, offset + std::uint64_t{length} - 1, 1, &last);
            if (code < 0) return code;
        }
        bool keep = true;
        if (tag == tag_of("head")) {
            if (length < 54) return kq_error_invalidfont;
            code = read_bytes(w, offset, 54, w.head);
            if (code < 0) return code;
            keep = false;
        } else if (tag == tag_of("glyf") && offset == font->glyf) {
            w.glyf_length_in_font = length;
            keep = false;
        } else if (tag == tag_of("glyf") || tag == tag_of("glyx") || tag == tag_of("loca") || tag == tag_of("locx") ||
                   tag == tag_of("gdir") || tag == tag_of("EBDT") || tag == tag_of("EBLC") || tag == tag_of("EBSC")) {
            keep = false;
        } else if (tag == tag_of("cmap")) {
            if (w.options & (WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_CID)) keep = false;
            else w.have_cmap = true;
        } else if (tag == tag_of("maxp")) {
            if (length > 54) return kq_error_unregistered;
            if (length < 6) return kq_error_invalidfont;
            code = read_bytes(w, offset, length, w.maxp);
            if (code < 0) return code;
            w.maxp_length = length;
            w.num_glyphs = u16(w.maxp + 4);
        } else if (tag == tag_of("name")) {
            if (w.cid()) keep = false;
            else w.have_name = true;
        } else if (tag == tag_of("OS/2")) {
            keep = false;
            if (!w.cid()) {
                if (length > 96) return kq_error_invalidfont;
                w.have_os2 = true;
                w.os2_offset = offset;
                w.os2_length = length;
            }
        } else if (tag == tag_of("post")) {
            w.have_post = true;
        } else if (tag == tag_of("hhea") || tag == tag_of("vhea")) {
            const int k = tag == tag_of("vhea");
            w.have_hvhea[k] = true;
            w.hvhea_offset[k] = offset;
            w.hvhea_length[k] = length;
        } else if (tag == tag_of("hmtx") || tag == tag_of("vmtx")) {
            if (w.options & WRITE_TRUETYPE_HVMTX) keep = false;
        } else if (tag == tag_of("cvt ") || tag == tag_of("fpgm") || tag == tag_of("gasp") || tag == tag_of("kern") ||
                   tag == tag_of("prep")) {
        } else if (w.cid()) {
            keep = false;
        }
        if (!keep) continue;
        if (w.num_kept >= max_written_tables) return kq_error_limitcheck;
        tt_table& t = w.kept[w.num_kept++];
        t = {};
        t.tag = tag;
        t.src_offset = offset;
        t.length = length;
    }
    if (!w.maxp_length) return kq_error_invalidfont;
    if (w.cid() || w.stripped()) w.have_cmap = w.have_os2 = w.have_post = true;

    // The glyphs.
    std::uint32_t odd = 0;
    if (!w.stripped()) {
        if (!w.glyphs.tried) open_source_glyphs(font, &w.glyphs, w.glyf_length_in_font);
        psf_enumerate_glyphs_reset(w.penum);
        kq_glyph glyph;
        w.refs_kept = true;
        w.num_refs = 0;
        while ((code = psf_enumerate_glyphs_next(w.penum, &glyph)) != 1) {
            if (code < 0) return code;
            if (glyph < kq_min_cid_glyph) return kq_error_invalidfont;
            const std::uint32_t gi = glyph_index_of(glyph);
            if (!w.any_glyph || gi > w.max_glyph) w.max_glyph = gi;
            w.any_glyph = true;
            kq_glyph_data_t gd;
            bool available, in_place;
            code = glyph_bytes(w, gi, &gd, &available, &in_place);
            if (code < 0) return code;
            if (w.refs_kept && in_place && w.num_refs < max_subset)
                w.refs[w.num_refs++] = {gi, available ? gd.bits.size : 0, available ? gd.bits.data : nullptr, available};
            else
                w.refs_kept = false;
            if (available) {
                const std::uint32_t len = gd.bits.size;
                w.glyf_length += (len + 1) & ~1u;
                odd += len & 1;
                kq_glyph_data_free(&gd, "psf_write_truetype_data");
            }
        }
        if (w.any_glyph && w.max_glyph + 1 > w.num_glyphs) {
            if (w.max_glyph + 1 > 0xffff) {
                emprintf_program_ident(font->memory, kq_program_name(), kq_revision_number());
                errprintf(font->memory, "The number of glyphs %d exceeds capability of True Type format.\n",
                          static_cast<int>(w.max_glyph + 1));
                return kq_error_unregistered;
            }
            w.num_glyphs = w.max_glyph + 1;
            w.maxp_enlarged = true;
            // Tables sized by the glyph count no longer fit.
            remove_table(w, tag_of("hdmx"));
            remove_table(w, tag_of("vdmx"));
        }
        w.loca_length = (w.num_glyphs + 1) * 2;
        if (w.glyf_length > 0x1fffc) {
            w.long_loca = true;
            w.glyf_length -= odd;
            w.loca_length *= 2;
        }
        if (w.glyf_length == 0) w.glyf_length = 1;
        if (w.glyf_length > 0xffffffffu - 0x100000u) return kq_error_limitcheck;
    }

    if (!w.have_post && (w.options & WRITE_TRUETYPE_POST)) plan_post(w);
    else w.post_length = 32;

    // The head, as it will be written (checkSumAdjustment later).
    std::memset(w.head + 8, 0, 4);
    w.head[50] = 0;
    w.head[51] = w.long_loca ? 1 : 0;
    w.head[54] = w.head[55] = 0;

    std::sort(w.kept, w.kept + w.num_kept, compare_table_tags);
    if (!w.stripped()) {
        add_generated(w, "glyf", static_cast<std::uint32_t>(w.glyf_length), gen_glyf);
        add_generated(w, "loca", w.loca_length, gen_loca);
        if (!w.have_cmap) add_generated(w, "cmap", static_cast<std::uint32_t>(cmap_length(w)), gen_cmap);
        if (!w.have_name && (w.options & WRITE_TRUETYPE_NAME) && !w.cid())
            add_generated(w, "name", size_name(w), gen_name);
        if (!w.cid()) add_generated(w, "OS/2", w.have_os2 ? w.os2_length : 86, gen_os2);
        if (w.options & WRITE_TRUETYPE_HVMTX) {
            if (w.have_hvhea[0]) {
                code = plan_metrics(w, 0);
                if (code < 0) return code;
                add_generated(w, "hmtx", w.mtx_length[0], gen_hmtx);
            }
            if (w.have_hvhea[1]) {
                code = plan_metrics(w, 1);
                if (code < 0) return code;
                add_generated(w, "vmtx", w.mtx_length[1], gen_vmtx);
            }
        }
        if (!w.have_post) add_generated(w, "post", w.post_length, gen_post);
    }
    add_generated(w, "head", 54, gen_head);
    const int total = w.num_kept + w.num_generated;
    if (total > max_written_tables) return kq_error_limitcheck;

    // Offsets: the copied tables first, in tag order, then the generated ones
    // in plan order.
    std::uint64_t at = 12 + 16 * static_cast<std::uint64_t>(total);
    for (int i = 0; i < w.num_kept; ++i) {
        tt_table& t = w.kept[i];
        std::uint32_t length = t.length;
        if (t.tag == tag_of("maxp") && w.maxp_enlarged) length = w.maxp_length;
        t.offset = static_cast<std::uint32_t>(at);
        at += (std::uint64_t{length} + 3) & ~std::uint64_t{3};
    }
    for (int i = 0; i < w.num_generated; ++i) {
        tt_table& t = w.generated[i];
        t.offset = static_cast<std::uint32_t>(at);
        at += (std::uint64_t{t.length} + 3) & ~std::uint64_t{3};
    }
    if (at > 0x7fffffffu) return kq_error_limitcheck;
    w.file_length = at;
    return 0;
}

// ---- Writing ---------------------------------------------------------------------------

int check_position(tt_writer& w, tt_sink& out, const tt_table& t) {
    if (out.pos == t.offset) return 0;
    emprintf_program_ident(w.font->memory, kq_program_name(), kq_revision_number());
    errprintf(w.font->memory, "Actual TT subtable offset %d differs from one in the TT header %d.\n",
              static_cast<int>(out.pos), static_cast<int>(t.offset));
    return kq_error_unregistered;
}

int write_glyf(tt_writer& w, tt_sink& out, const tt_table& t) {
    const std::uint64_t begin = out.pos;
    if (w.refs_kept) {
        for (std::uint32_t i = 0; i < w.num_refs; ++i) {
            const tt_glyph_ref& r = w.refs[i];
            if (!r.available) continue;
            if (out.pos - begin + r.length > t.length + 1) return kq_error_unregistered;
            out.put(r.data, r.length);
            if (!w.long_loca && (r.length & 1)) out.put_zeros(1);
        }
        const std::uint64_t written = out.pos - begin;
        if (written > t.length) return kq_error_unregistered;
        out.put_zeros(t.length - written);
        out.put_pad();
        return 0;
    }
    psf_enumerate_glyphs_reset(w.penum);
    kq_glyph glyph;
    int code;
    while ((code = psf_enumerate_glyphs_next(w.penum, &glyph)) != 1) {
        if (code < 0) return code;
        kq_glyph_data_t gd;
        bool available;
        code = glyph_bytes(w, glyph_index_of(glyph), &gd, &available);
        if (code < 0) return code;
        if (!available) continue;
        const std::uint32_t len = gd.bits.size;
        if (out.pos - begin + len > t.length + 1) {   // the glyphs changed under us
            kq_glyph_data_free(&gd, "write_glyf");
            return kq_error_unregistered;
        }
        out.put(gd.bits.data, len);
        kq_glyph_data_free(&gd, "write_glyf");
        if (!w.long_loca && (len & 1)) out.put_zeros(1);
    }
    const std::uint64_t written = out.pos - begin;
    if (written > t.length) return kq_error_unregistered;
    out.put_zeros(t.length - written);
    out.put_pad();
    return 0;
}

// An entry's bytes as the number whose bytes in memory they are.
inline std::uint32_t entry_in_memory_order(const std::uint8_t* e, std::uint32_t size) {
    std::uint32_t v = size == 4 ? u32(e) : u16(e);
    if constexpr (std::endian::native == std::endian::little) v = size == 4 ? __builtin_bswap32(v) : __builtin_bswap16(static_cast<std::uint16_t>(v));
    else if (size == 2) v = v & 0xffff;
    return v;
}

// The loca entries, gathered so that runs of equal entries (the glyphs a
// subset leaves out) reach the sink in large pieces.
struct loca_writer {
    tt_sink& out;
    bool long_loca;
    std::uint8_t buf[2048];
    std::uint32_t used = 0;

    loca_writer(tt_sink& sink, bool long_form) : out(sink), long_loca(long_form) {}

    // Entries up to and including `last`, from `*next` on, all `offset`.
    void put_until(std::uint32_t* next, std::uint32_t last, std::uint64_t offset) {
        if (*next > last) return;
        std::uint64_t left = std::uint64_t{last} - *next + 1;
        *next = last + 1;
        const std::uint32_t size = long_loca ? 4 : 2;
        std::uint8_t e[4];
        if (long_loca) put_u32(e, static_cast<std::uint32_t>(offset));
        else put_u16(e, static_cast<std::uint32_t>(offset >> 1));
        while (left > 0) {
            if (used + size > sizeof buf) flush();
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, (sizeof buf - used) >> (long_loca ? 2 : 1)));
            std::uint8_t* p = buf + used;
            // Eight bytes at a time (two long entries or four short ones), then the last ones.
            const std::uint64_t pattern = long_loca ? std::uint64_t{entry_in_memory_order(e, 4)} * 0x0000000100000001u
                                                    : std::uint64_t{entry_in_memory_order(e, 2)} * 0x0001000100010001u;
            const std::uint32_t bytes = k * size;
            std::uint32_t i = 0;
            for (; bytes - i >= 8; i += 8) std::memcpy(p + i, &pattern, 8);
            if (long_loca) {
                for (; i < bytes; i += 4) std::memcpy(p + i, e, 4);
            } else {
                for (; i < bytes; i += 2) std::memcpy(p + i, e, 2);
            }
            used += k * size;
            left -= k;
        }
    }
    void flush() {
        out.put(buf, used);
        used = 0;
    }
};

int write_loca(tt_writer& w, tt_sink& out) {
    psf_enumerate_glyphs_reset(w.penum);
    kq_glyph glyph;
    int code;
    std::uint64_t offset = 0;
    std::uint32_t next = 0;   // the next loca entry
    loca_writer lw{out, w.long_loca};
    if (w.refs_kept) {
        for (std::uint32_t i = 0; i < w.num_refs; ++i) {
            const tt_glyph_ref& r = w.refs[i];
            if (!r.available) continue;
            lw.put_until(&next, r.gi, offset);
            offset += w.long_loca ? r.length : (r.length + 1) & ~1u;
        }
        lw.put_until(&next, w.num_glyphs, offset);
        lw.flush();
        out.put_pad();
        return 0;
    }
    while ((code = psf_enumerate_glyphs_next(w.penum, &glyph)) != 1) {
        if (code < 0) return code;
        const std::uint32_t gi = glyph_index_of(glyph);
        kq_glyph_data_t gd;
        bool available;
        code = glyph_bytes(w, gi, &gd, &available);
        if (code < 0) return code;
        if (!available) continue;
        lw.put_until(&next, gi, offset);
        const std::uint32_t len = gd.bits.size;
        kq_glyph_data_free(&gd, "write_loca");
        offset += w.long_loca ? len : (len + 1) & ~1u;
    }
    lw.put_until(&next, w.num_glyphs, offset);
    lw.flush();
    out.put_pad();
    return 0;
}

void write_name(tt_writer& w, tt_sink& out) {
    const kq_const_string name = font_name_of(w);
    out.put_ushort(0);    // format
    out.put_ushort(1);    // count
    out.put_ushort(18);   // string offset
    out.put_ushort(2);    // platform
    out.put_ushort(2);    // encoding
    out.put_ushort(0);    // language
    out.put_ushort(6);    // name ID: the PostScript name
    out.put_ushort(name.size);
    out.put_ushort(0);
    out.put(name.data, name.size);
    out.put_pad();
}

int write_os2(tt_writer& w, tt_sink& out) {
    std::uint8_t os2[96] = {};
    std::uint32_t length = 86;
    if (w.have_os2) {
        length = w.os2_length;
        const int code = read_bytes(w, w.os2_offset, length, os2);
        if (code < 0) return code;
        if (!w.have_cmap) update_OS_2(os2, length, cmap_first_code, cmap_code_count);
    } else {
        put_u16(os2, 1);           // version
        put_u16(os2 + 4, 400);     // usWeightClass
        put_u16(os2 + 6, 5);       // usWidthClass
        kq_font_info_t info{};
        kq_font* font = w.font;
        if (font->procs.font_info(font, nullptr, FONT_INFO_EMBEDDING_RIGHTS, &info) >= 0 &&
            (info.members & FONT_INFO_EMBEDDING_RIGHTS))
            put_u16(os2 + 8, static_cast<std::uint32_t>(info.EmbeddingRights));
        update_OS_2(os2, length, cmap_first_code, cmap_code_count);
    }
    out.put(os2, length);
    out.put_pad();
    return 0;
}

void write_mtx(tt_writer& w, tt_sink& out, int wmode) {
    if (w.mtx[wmode]) out.put(w.mtx[wmode], w.mtx_length[wmode]);
    else out.put_zeros(w.mtx_length[wmode]);   // only counted
    out.put_pad();
}

void write_post(tt_writer& w, tt_sink& out) {
    if (w.have_post || !(w.options & WRITE_TRUETYPE_POST)) {
        out.put_ulong(0x00030000);
        out.put_zeros(28);
        return;
    }
    out.put_ulong(0x00020000);
    out.put_zeros(28);
    const std::uint32_t count = w.post_count ? w.post_max_index + 1 : 0;
    out.put_ushort(count);
    std::uint32_t next_custom = 258;
    std::uint32_t k = 0;
    for (std::uint32_t gi = 0; gi < count; ++gi) {
        if (k < w.post_count && w.post[k].glyph_index == gi) {
            const tt_post_entry& e = w.post[k++];
            out.put_ushort(e.name_size_plus_1 ? next_custom++ : e.mac_index);
        } else {
            out.put_ushort(0);
        }
    }
    for (std::uint32_t i = 0; i < w.post_count; ++i) {
        const tt_post_entry& e = w.post[i];
        if (!e.name_size_plus_1) continue;
        const std::uint8_t len = static_cast<std::uint8_t>(e.name_size_plus_1 - 1);
        out.put(&len, 1);
        out.put(e.name, len);
    }
    out.put_pad();
}

int write_kept(tt_writer& w, tt_sink& out, const tt_table& t) {
    int code;
    if ((t.tag == tag_of("hhea") || t.tag == tag_of("vhea")) && (w.options & WRITE_TRUETYPE_HVMTX) && t.length >= 2) {
        const int k = t.tag == tag_of("vhea");
        code = write_range(w, out, t.src_offset, t.length - 2);
        if (code < 0) return code;
        out.put_ushort(w.full_metrics[k]);
    } else if (t.tag == tag_of("maxp") && w.maxp_enlarged) {
        out.put(w.maxp, 4);
        out.put_ushort(w.num_glyphs);
        out.put(w.maxp + 6, w.maxp_length - 6);
    } else {
        code = write_range(w, out, t.src_offset, t.length);
        if (code < 0) return code;
    }
    out.put_pad();
    return 0;
}

// One directory entry.
void put_table(const tt_writer& w, tt_sink& out, const tt_table& t) {
    out.put_ulong(t.tag);
    out.put_ulong(t.checksum);
    out.put_ulong(t.offset);
    std::uint32_t length = t.length;
    if (t.tag == tag_of("maxp") && w.maxp_enlarged) length = w.maxp_length;
    out.put_ulong(length);
}

// The whole file through the sink; tables' checksums are stored as they go.
int write_file(tt_writer& w, tt_sink& out) {
    const int total = w.num_kept + w.num_generated;
    tt_table* dir[max_tables * 2];
    int n = 0;
    for (int i = 0; i < w.num_kept; ++i) dir[n++] = &w.kept[i];
    for (int i = 0; i < w.num_generated; ++i) dir[n++] = &w.generated[i];
    std::sort(dir, dir + n, [](const tt_table* a, const tt_table* b) { return a->tag < b->tag; });
    std::copy(dir, dir + n, w.dir_order);

    int e = 0;
    while ((2 << e) <= total) ++e;
    const std::uint32_t search_range = 16u << e;
    out.put_ulong(0x00010000);
    out.put_ushort(static_cast<std::uint32_t>(total));
    out.put_ushort(search_range);
    out.put_ushort(static_cast<std::uint32_t>(e));
    out.put_ushort(16 * static_cast<std::uint32_t>(total) - search_range);
    for (int i = 0; i < n; ++i) put_table(w, out, *dir[i]);
    int code;
    for (int i = 0; i < w.num_kept; ++i) {
        tt_table& t = w.kept[i];
        if (out.pos != t.offset) return kq_error_unregistered;
        out.sum = 0;
        code = write_kept(w, out, t);
        if (code < 0) return code;
        if (!out.s) t.checksum = out.sum;
    }
    for (int i = 0; i < w.num_generated; ++i) {
        tt_table& t = w.generated[i];
        code = check_position(w, out, t);
        if (code < 0) return code;
        out.sum = 0;
        switch (t.generated) {
            case gen_glyf: code = write_glyf(w, out, t); break;
            case gen_loca: code = write_loca(w, out); break;
            case gen_cmap: write_cmap(w, out, cmap_first_code, cmap_code_count, w.max_glyph); break;
            case gen_name: write_name(w, out); break;
            case gen_os2: code = write_os2(w, out); break;
            case gen_hmtx: write_mtx(w, out, 0); break;
            case gen_vmtx: write_mtx(w, out, 1); break;
            case gen_post: write_post(w, out); break;
            case gen_head: out.put(w.head, 56); break;
            default: code = kq_error_unregistered; break;
        }
        if (code < 0) return code;
        if (!out.s) t.checksum = out.sum;
        if (out.pos - t.offset < t.length) return check_position(w, out, t);   // shorter than planned
    }
    return out.error;
}

}  // namespace

int psf_write_truetype_data(stream* s, kq_font_type42* pfont, int options, psf_glyph_enumerator* penum,
                            bool /*is_subset*/, const kq_const_string* alt_font_name) {
    tt_writer w;
    w.font = pfont;
    w.options = options;
    w.penum = penum;
    w.alt_name = alt_font_name;
    w.count_only = s->procs.process == s_write_position_process;
    struct release_metrics {
        tt_writer& w;
        ~release_metrics() {
            for (std::uint8_t* m : w.mtx)
                if (m) kq_free_object(w.font->memory, m, "psf_write_truetype_data(metrics)");
        }
    } release{w};
    int code = plan_font(w);
    if (code < 0) return code;
    if (w.count_only) {
        // The stream keeps only its position: the planned length, in bytes
        // of any value.  (Writing for real proves the plan and fails, before
        // any byte reaches its stream, where the plan does not hold.)
        if (!swrite_position_skip(s, static_cast<std::int64_t>(w.file_length))) return kq_error_ioerror;
        return 0;
    }
    const int n = w.num_kept + w.num_generated;
    // The file's sum: the header's words, each directory entry's four words,
    // and each table's checksum (tables are 4-aligned and zero-padded).  The
    // head's own checksum is of its bytes with checkSumAdjustment 0.
    auto adjustment = [&]() {
        int e = 0;
        while ((2 << e) <= n) ++e;
        const std::uint32_t search_range = 16u << e;
        std::uint32_t total = 0x00010000u;
        total += (static_cast<std::uint32_t>(n) << 16) | search_range;
        total += (static_cast<std::uint32_t>(e) << 16) | ((16 * static_cast<std::uint32_t>(n) - search_range) & 0xffff);
        auto add_entry = [&](const tt_table& t) {
            std::uint32_t length = t.length;
            if (t.tag == tag_of("maxp") && w.maxp_enlarged) length = w.maxp_length;
            total += t.tag + t.checksum + t.offset + length + t.checksum;
        };
        for (int i = 0; i < w.num_kept; ++i) add_entry(w.kept[i]);
        for (int i = 0; i < w.num_generated; ++i) add_entry(w.generated[i]);
        return 0xb1b0afbau - total;
    };
    // Where the stream's buffer has room for the whole file, it is made
    // there in one pass and the sums filled in afterwards; the stream takes
    // the bytes only once the file is complete.
    if (s_is_writing(s) && s->write_ptr && s->write_limit &&
        static_cast<std::uint64_t>(s->write_limit - s->write_ptr) >= w.file_length) {
        tt_sink out;
        out.direct = s->write_ptr + 1;
        out.room = w.file_length;
        code = write_file(w, out);
        if (code >= 0 && out.pos != w.file_length) code = kq_error_unregistered;
        if (code < 0) return code;
        for (int i = 0; i < n; ++i) put_u32(out.direct + 12 + 16 * i + 4, w.dir_order[i]->checksum);
        const tt_table& head = w.generated[w.num_generated - 1];
        if (head.generated != gen_head) return kq_error_unregistered;
        put_u32(out.direct + head.offset + 8, adjustment());
        s->write_ptr += w.file_length;
        return 0;
    }
    // Measure: every table's checksum, and the plan proven, before any byte
    // reaches the stream.
    tt_sink measure;
    code = write_file(w, measure);
    if (code < 0) return code;
    put_u32(w.head + 8, adjustment());
    // The bytes, with the measured checksums (the head's is of its bytes
    // with checkSumAdjustment 0).
    tt_sink out;
    out.s = s;
    code = write_file(w, out);
    out.flush();
    if (code >= 0) code = out.error;
    return code;
}

namespace {

// The glyph indices of a composite glyph's component records, in order, as
// the font's glyph information gives its pieces (a record that runs past
// the glyph ends the list); `out` may be null to count them.
std::uint32_t glyph_pieces(const std::uint8_t* g, std::uint32_t gsize, kq_glyph* out) {
    if (!g || gsize < 10 || u16(g) != 0xffff) return 0;
    const std::uint8_t* p = g + 10;
    const std::uint8_t* const end = g + gsize;
    std::uint32_t n = 0;
    for (;;) {
        if (end - p < 4) break;
        const std::uint32_t flags = u16(p);
        std::ptrdiff_t need = 4 + ((flags & 0x0001) ? 4 : 2);
        if (end - p < need) break;
        if (flags & 0x0008) need += 2;
        else if (flags & 0x0040) need += 4;
        else if (flags & 0x0080) need += 8;
        if (end - p < need) break;
        if (out) out[n] = kq_min_glyph_index + u16(p + 2);
        ++n;
        if (!(flags & 0x0020)) break;
        p += need;
    }
    return n;
}

// Adds the pieces of the listed glyphs (and of the pieces added) after
// them, at most `max_count` glyphs in all (more: -15), as
// psf_add_subset_pieces does when the pieces may need all the room.  For
// glyph-index glyphs of a font whose glyph information and outlines are
// the library's own, the component records are read from the glyph's
// bytes once, where those procedures would read them; other glyphs ask
// the font.
int add_subset_pieces(kq_glyph* glyphs, std::uint32_t* pcount, std::uint32_t max_count, kq_font_type42* f) {
    const bool direct = f->procs.glyph_info == kq_type42_glyph_info && f->get_outline == kq_type42_default_get_outline;
    // The font's 'loca' in one piece, when it is held so: each glyph's bytes
    // are then asked for once, where the outline procedure would find them.
    const std::uint8_t* loca = nullptr;
    if (direct && f->len_glyphs && f->trueNumGlyphs) {
        const std::uint64_t loca_bytes = std::uint64_t{f->trueNumGlyphs} * (f->indexToLocFormat ? 4 : 2);
        if (loca_bytes > 0xffffffffu || f->string_proc(f, f->loca, static_cast<std::uint32_t>(loca_bytes), &loca) != 0)
            loca = nullptr;
    }
    std::uint32_t count = *pcount;
    // The pieces of a glyph whose bytes are at hand: counted first only
    // when they might not fit.
    auto add_pieces = [&](const std::uint8_t* g, std::uint32_t gsize) -> int {
        if (gsize < 10 || u16(g) != 0xffff) return 0;
        if (std::uint64_t{count} + (gsize - 10) / 6 > max_count) {
            const std::uint32_t n = glyph_pieces(g, gsize, nullptr);
            if (std::uint64_t{count} + n > max_count) return kq_error_rangecheck;
        }
        count += glyph_pieces(g, gsize, glyphs + count);
        return 0;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const kq_glyph glyph = glyphs[i];
        if (direct && glyph >= kq_min_glyph_index) {
            const auto gi = static_cast<std::uint32_t>(glyph - kq_min_glyph_index);
            if (gi >= f->numGlyphs) continue;   // the outline procedure fails: no pieces
            if (!f->len_glyphs || gi >= f->trueNumGlyphs || f->len_glyphs[gi] == 0) continue;   // empty
            if (loca) {
                const std::uint32_t start =
                    f->indexToLocFormat ? u32(loca + 4 * std::size_t{gi}) : u16(loca + 2 * std::size_t{gi}) * 2;
                const std::uint8_t* g = nullptr;
                if (f->string_proc(f, f->glyf + start, f->len_glyphs[gi], &g) == 0) {
                    if (add_pieces(g, f->len_glyphs[gi]) < 0) {
                        *pcount = count;
                        return kq_error_rangecheck;
                    }
                    continue;
                }
            }
            kq_glyph_data_t gd;
            if (kq_type42_default_get_outline(f, gi, &gd) < 0) continue;
            const int code = add_pieces(gd.bits.data, gd.bits.size);
            kq_glyph_data_free(&gd, "add_subset_pieces");
            if (code < 0) {
                *pcount = count;
                return code;
            }
            continue;
        }
        kq_glyph_info_t info{};
        int code = f->procs.glyph_info(f, glyph, nullptr, GLYPH_INFO_NUM_PIECES, &info);
        if (code < 0) continue;
        if (info.num_pieces < 0 || std::uint64_t{count} + static_cast<std::uint32_t>(info.num_pieces) > max_count) {
            *pcount = count;
            return kq_error_rangecheck;
        }
        if (info.num_pieces == 0) continue;
        info = {};
        info.pieces = glyphs + count;
        code = f->procs.glyph_info(f, glyph, nullptr, GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info);
        if (code >= 0 && info.num_pieces > 0) count += static_cast<std::uint32_t>(info.num_pieces);
    }
    *pcount = count;
    return 0;
}

}  // namespace

int psf_write_truetype_font(stream* s, kq_font_type42* pfont, int options, const kq_glyph* orig_subset_glyphs,
                            std::uint32_t orig_subset_size, const kq_const_string* alt_font_name) {
    options &= ~WRITE_TRUETYPE_CID;
    psf_glyph_enumerator genum;
    if (orig_subset_glyphs) {
        auto* subset = static_cast<kq_glyph*>(
            kq_alloc_byte_array(pfont->memory, max_subset, sizeof(kq_glyph), "psf_write_truetype_font"));
        if (!subset) return kq_error_vmerror;
        // Lists longer than the room are cut; their pieces then may not fit.
        std::uint32_t count = std::min(orig_subset_size, max_subset);
        std::memcpy(subset, orig_subset_glyphs, count * sizeof(kq_glyph));
        int code = add_subset_pieces(subset, &count, max_subset, pfont);
        if (code >= 0) {
            count = static_cast<std::uint32_t>(psf_sort_glyphs(subset, static_cast<int>(count)));
            psf_enumerate_list_begin(&genum, pfont, subset, count, GLYPH_SPACE_INDEX);
            code = psf_write_truetype_data(s, pfont, options, &genum, true, alt_font_name);
        }
        kq_free_object(pfont->memory, subset, "psf_write_truetype_font");
        return code;
    }
    psf_enumerate_list_begin(&genum, pfont, nullptr, 0, GLYPH_SPACE_INDEX);
    return psf_write_truetype_data(s, pfont, options, &genum, false, alt_font_name);
}

int psf_write_truetype_stripped(stream* s, kq_font_type42* pfont) {
    static const std::uint8_t no_subset[1] = {0};
    psf_glyph_enumerator genum;
    psf_enumerate_bits_begin(&genum, pfont, no_subset, 0, GLYPH_SPACE_INDEX);
    return psf_write_truetype_data(s, pfont, WRITE_TRUETYPE_STRIPPED, &genum, true, nullptr);
}

int psf_write_cid2_font(stream* s, kq_font_type42* pfont, int options, const std::uint8_t* subset_bits,
                        std::uint32_t subset_size, const kq_const_string* alt_font_name) {
    psf_glyph_enumerator genum;
    if (subset_bits) psf_enumerate_bits_begin(&genum, pfont, subset_bits, subset_size, GLYPH_SPACE_INDEX);
    else psf_enumerate_list_begin(&genum, pfont, nullptr, 0, GLYPH_SPACE_INDEX);
    return psf_write_truetype_data(s, pfont, options | WRITE_TRUETYPE_CID, &genum, subset_bits != nullptr,
                                   alt_font_name);
}

int psf_write_cid2_stripped(stream* s, kq_font_type42* pfont) {
    static const std::uint8_t no_subset[1] = {0};
    psf_glyph_enumerator genum;
    psf_enumerate_bits_begin(&genum, pfont, no_subset, 0, GLYPH_SPACE_INDEX);
    return psf_write_truetype_data(s, pfont, WRITE_TRUETYPE_STRIPPED | WRITE_TRUETYPE_CID, &genum, true, nullptr);
}

}  // namespace corvane
