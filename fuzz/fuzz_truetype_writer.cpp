// A TrueType font initialised as a Type 42 font, then written by the
// TrueType font writer in each option set (complete with every generated
// table, a subset chosen by the input, stripped, and the CID forms), each
// first measured and then written into a buffer of that length.  A write
// that succeeds must give the measured length, and the written font must
// be accepted again by the Type 42 reader; reads must stay inside the
// source's bytes.
//
// Input: one byte choosing the subset (bit pattern of glyph indices), then
// the font's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/core/errors.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/stream/stream.h"
#include "base/truetype/type42.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

struct held {
    const std::uint8_t* data;
    std::size_t size;
};

int string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* h = static_cast<const held*>(f->proc_data);
    if (offset > h->size || length > h->size - offset) return kq_error_rangecheck;
    *pdata = h->data + offset;
    return 0;
}

kq_font_type42* open_font(kq_memory_t* mem, held* h) {
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, nullptr, "fuzz font")));
    if (!f) return nullptr;
    f->FontType = ft_TrueType;
    f->proc_data = h;
    f->string_proc = string_proc;
    if (kq_type42_font_init(f, 0) < 0) {
        kq_free_object(mem, f, "fuzz font");
        return nullptr;
    }
    return f;
}

// Codes 32..126 to glyph indices 1..95, so that generated cmaps and posts
// have something to map.
kq_glyph fuzz_encode(kq_font* font, kq_char chr, kq_glyph_space_t) {
    const auto* f = static_cast<const kq_font_type42*>(font);
    if (chr < 32 || chr > 126 || chr - 31 >= f->numGlyphs) return kq_no_glyph;
    return kq_min_glyph_index + chr - 31;
}

template <class F>
void write_and_reread(kq_memory_t* mem, F&& write) {
    stream count;
    s_init(&count, mem);
    swrite_position_only(&count);
    if (write(&count) < 0) {
        if (stell(&count) != 0) std::abort();   // a failure writes nothing
        return;
    }
    const std::int64_t length = stell(&count);
    if (length <= 0 || length > (std::int64_t{1} << 26)) std::abort();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    stream s;
    s_init(&s, mem);
    swrite_string(&s, out.data(), static_cast<std::uint32_t>(out.size()));
    if (write(&s) < 0 || stell(&s) != length) std::abort();   // the same font twice
    held h{out.data(), out.size()};
    kq_font_type42* back = open_font(mem, &h);
    if (!back) std::abort();
    kq_free_object(mem, back, "fuzz font");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 20)) return 0;
    fuzz::fuzz_env env;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    held h{bytes.data(), bytes.size()};
    kq_font_type42* f = open_font(env.mem(), &h);
    if (f) {
        f->procs.encode_char = fuzz_encode;
        const int option_sets[] = {
            WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX,
            WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_POST | WRITE_TRUETYPE_HVMTX,
            WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_NO_TRIMMED_TABLE,
            WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_UNICODE_CMAP | WRITE_TRUETYPE_HVMTX,
        };
        for (int options : option_sets)
            write_and_reread(env.mem(), [&](stream* s) { return psf_write_truetype_font(s, f, options, nullptr, 0, nullptr); });
        // A subset: the glyph indices of the selector's set bits, and the last glyph.
        std::vector<kq_glyph> subset;
        for (int i = 0; i < 8; ++i)
            if (data[0] & (1 << i)) subset.push_back(kq_min_glyph_index + static_cast<kq_glyph>(i * 3));
        subset.push_back(kq_min_glyph_index + (f->numGlyphs ? f->numGlyphs - 1 : 0));
        write_and_reread(env.mem(), [&](stream* s) {
            return psf_write_truetype_font(s, f, WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_HVMTX, subset.data(),
                                           static_cast<std::uint32_t>(subset.size()), nullptr);
        });
        const std::uint8_t bits[4] = {data[0], 0x81, data[0], 0x18};
        write_and_reread(env.mem(), [&](stream* s) { return psf_write_cid2_font(s, f, WRITE_TRUETYPE_HVMTX, bits, 32, nullptr); });
        write_and_reread(env.mem(), [&](stream* s) { return psf_write_cid2_font(s, f, 0, nullptr, 0, nullptr); });
        write_and_reread(env.mem(), [&](stream* s) { return psf_write_truetype_stripped(s, f); });
        write_and_reread(env.mem(), [&](stream* s) { return psf_write_cid2_stripped(s, f); });
        kq_free_object(env.mem(), f, "fuzz font");
    }
    env.finish("truetype_writer");
    return 0;
}
