// A cmap table behind a valid TrueType font: the font is initialised as a
// Type 42 font, a CMap is made from its Windows Unicode format 4 subtable,
// strings are decoded through it (codes from the input, then each
// segment's boundaries) and the CMap is written by the CMap writer, which
// walks every entry.  After the font is open, a read outside the font's
// table directory and its cmap table is a finding.
//
// Input: the cmap table's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/font/cmap.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/psf_cmap.h"
#include "base/stream/stream.h"
#include "base/truetype/type42.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

struct held {
    const std::uint8_t* data;
    std::size_t size;
    bool checking;
    std::uint64_t directory_end, cmap_start, cmap_end;
};

int string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* h = static_cast<const held*>(f->proc_data);
    if (offset > h->size || length > h->size - offset) return kq_error_rangecheck;
    if (h->checking) {
        const bool in_directory = offset + length <= h->directory_end;
        const bool in_cmap = offset >= h->cmap_start && offset + length <= h->cmap_end;
        if (!in_directory && !in_cmap) std::abort();
    }
    *pdata = h->data + offset;
    return 0;
}

int put_name(stream* s, const std::uint8_t* chars, std::uint32_t size) {
    std::uint32_t written = 0;
    return sputs(s, chars, size, &written) < 0 ? kq_error_ioerror : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 17)) return 0;
    fuzz::fuzz_env env;
    tt_testing::font_builder b;
    b.glyphs = {tt_testing::simple_glyph(0, 0, 500, 700), tt_testing::simple_glyph(10, 10, 300, 400)};
    b.hmetrics = {{600, 0}, {500, 0}};
    b.tables["cmap"] = tt_testing::bytes(data, data + size);
    const tt_testing::bytes font = b.build();
    held h{font.data(), font.size(), false, 0, 0, 0};
    // Where the cmap table lies, from the directory the builder wrote.
    const std::uint32_t n = (std::uint32_t{font[4]} << 8) | font[5];
    h.directory_end = 12 + 16 * std::uint64_t{n};
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* e = font.data() + 12 + 16 * i;
        if (std::memcmp(e, "cmap", 4) != 0) continue;
        h.cmap_start = (std::uint32_t{e[8]} << 24) | (std::uint32_t{e[9]} << 16) | (std::uint32_t{e[10]} << 8) | e[11];
        h.cmap_end = h.cmap_start + size;
    }
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "fuzz font")));
    if (!f) return 0;
    f->FontType = ft_TrueType;
    f->proc_data = &h;
    f->string_proc = string_proc;
    if (kq_type42_font_init(f, 0) >= 0) {
        h.checking = true;
        kq_cmap_t* pcmap = nullptr;
        if (kq_cmap_from_type42_cmap(&pcmap, f, 0, env.mem()) >= 0) {
            // The input's bytes as a string of codes (an odd length leaves a
            // code cut short), at most 256 codes.
            const std::uint32_t len = size < 513 ? static_cast<std::uint32_t>(size) : 513;
            kq_const_string str{data, len};
            std::uint32_t index = 0;
            for (int guard = 0; guard < 300; ++guard) {
                std::uint32_t fidx = 0;
                kq_char chr = 0;
                kq_glyph glyph = 0;
                const std::uint32_t before = index;
                const int code = kq_cmap_decode_next(pcmap, &str, &index, &fidx, &chr, &glyph);
                if (index > str.size) std::abort();
                if (code != 0 || index == before) break;
            }
            const std::uint8_t edges[8] = {0, 0, 0x00, 0x41, 0xff, 0xfe, 0xff, 0xff};
            kq_const_string e{edges, 8};
            index = 0;
            for (int k = 0; k < 4; ++k) {
                std::uint32_t fidx = 0;
                kq_char chr = 0;
                kq_glyph glyph = 0;
                if (kq_cmap_decode_next(pcmap, &e, &index, &fidx, &chr, &glyph) != 0) break;
            }
            stream s;
            s_init(&s, env.mem());
            swrite_position_only(&s);
            (void)psf_write_cmap(env.mem(), &s, pcmap, put_name, nullptr, -1);
            (void)kq_cmap_is_identity(pcmap, 0);
            kq_cmap_free(pcmap);
        }
        h.checking = false;
    }
    kq_free_object(env.mem(), f, "fuzz font");
    env.finish("cmap_format4");
    return 0;
}
