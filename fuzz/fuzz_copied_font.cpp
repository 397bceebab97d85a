// Copied fonts made from a TrueType font initialised as a Type 42 font: the
// copy (its stripped file written by the TrueType writer and read back),
// glyphs chosen by the input added by glyph index with their pieces, the
// whole font for small fonts, the sharing decision against the source, and
// the copy written by the TrueType writer (measured, then written) and read
// back; the same through a CIDFontType 2 font with the identity map.  A
// copied glyph whose bytes differ from the source's, a measured and a
// written length that differ, or a written copy the Type 42 reader refuses
// is a finding; reads must stay inside the source's bytes and the copy
// must free all it holds.
//
// Input: one byte choosing the glyphs (bit pattern of glyph indices), then
// the font's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/fontwrite/copied_font.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/stream/stream.h"
#include "base/truetype/type42.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

struct copied_held {
    const std::uint8_t* data;
    std::size_t size;
};

int copied_string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* h = static_cast<const copied_held*>(f->proc_data);
    if (offset > h->size || length > h->size - offset) return kq_error_rangecheck;
    *pdata = h->data + offset;
    return 0;
}

kq_font_type42* copied_open_font(kq_memory_t* mem, copied_held* h) {
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, nullptr, "fuzz font")));
    if (!f) return nullptr;
    f->FontType = ft_TrueType;
    f->proc_data = h;
    f->string_proc = copied_string_proc;
    if (kq_type42_font_init(f, 0) < 0) {
        kq_free_object(mem, f, "fuzz font");
        return nullptr;
    }
    return f;
}

std::vector<std::uint8_t> copied_outline(kq_font_type42* f, std::uint32_t gi, int* pcode) {
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    *pcode = f->get_outline(f, gi, &gd);
    std::vector<std::uint8_t> out;
    if (*pcode >= 0 && gd.bits.size) out.assign(gd.bits.data, gd.bits.data + gd.bits.size);
    kq_glyph_data_free(&gd, "fuzz");
    return out;
}

// Every glyph the copy holds has the source's bytes.
void check_copied_glyphs(kq_font* copy, kq_font_type42* source) {
    const kq_copied_font_data_t* cf = kq_copied_font_data(copy);
    auto* c = static_cast<kq_font_type42*>(copy);
    for (std::uint32_t gi = 0; gi < cf->glyphs_size; ++gi) {
        if (!(cf->glyphs[gi].used & COPIED_GLYPH_USED)) continue;
        int a = 0, b = 0;
        if (copied_outline(c, gi, &a) != copied_outline(source, gi, &b) || a < 0 || b < 0)
            fuzz::fuzz_fail("copied glyph differs from the source", std::to_string(gi));
    }
}

void write_copy(kq_memory_t* mem, kq_font_type42* copy, const std::vector<kq_glyph>& list) {
    stream count;
    s_init(&count, mem);
    swrite_position_only(&count);
    auto write = [&](stream* s) {
        return psf_write_truetype_font(s, copy, WRITE_TRUETYPE_HVMTX, list.data(), static_cast<std::uint32_t>(list.size()),
                                       nullptr);
    };
    if (write(&count) < 0) return;
    const std::int64_t length = stell(&count);
    if (length <= 0 || length > (std::int64_t{1} << 26)) fuzz::fuzz_fail("written copy length", std::to_string(length));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    stream s;
    s_init(&s, mem);
    swrite_string(&s, out.data(), static_cast<std::uint32_t>(out.size()));
    if (write(&s) < 0 || stell(&s) != length) fuzz::fuzz_fail("the copy written twice differs");
    copied_held h{out.data(), out.size()};
    kq_font_type42* back = copied_open_font(mem, &h);
    if (!back) fuzz::fuzz_fail("the written copy is refused by the Type 42 reader");
    kq_free_object(mem, back, "fuzz font");
}

void exercise(kq_memory_t* mem, kq_font* source, kq_font_type42* t42, std::uint8_t selector, bool cid) {
    kq_font* copy = nullptr;
    const int code = kq_copy_font(source, &source->FontMatrix, mem, &copy, -1);
    if (code < 0 && !copy) return;
    std::vector<kq_glyph> list;
    const std::uint32_t n = t42->numGlyphs;
    for (int i = 0; i < 8; ++i)
        if (selector & (1 << i)) list.push_back(static_cast<kq_glyph>(i * 3));
    list.push_back(n ? n - 1 : 0);
    for (kq_glyph g : list) {
        if (cid) kq_copy_glyph(source, kq_min_cid_glyph + g, copy);
        else kq_copy_glyph_options(source, kq_min_glyph_index + g, copy, COPY_GLYPH_BY_INDEX);
    }
    if (!cid && n <= 256) kq_copy_font_complete(source, copy);
    check_copied_glyphs(copy, t42);
    std::vector<kq_glyph> held;
    const kq_copied_font_data_t* cf = kq_copied_font_data(copy);
    for (std::uint32_t gi = 0; gi < cf->glyphs_size; ++gi)
        if (cf->glyphs[gi].used & COPIED_GLYPH_USED) held.push_back(kq_min_glyph_index + gi);
    if (!held.empty())
        kq_copied_can_copy_glyphs(copy, source, held.data(), static_cast<int>(held.size()), sizeof(kq_glyph), 1);
    write_copy(mem, static_cast<kq_font_type42*>(copy), held);
    kq_free_object(mem, copy, "fuzz copy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 20)) return 0;
    fuzz::fuzz_env env;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    copied_held h{bytes.data(), bytes.size()};
    kq_font_type42* f = copied_open_font(env.mem(), &h);
    if (f) {
        exercise(env.mem(), f, f, data[0], false);
        kq_font_cid2* cid = nullptr;
        if (kq_font_cid2_from_type42(&cid, f, 0, env.mem()) >= 0) {
            exercise(env.mem(), cid, cid, data[0], true);
            kq_free_object(env.mem(), cid, "fuzz cid font");
        }
        kq_free_object(env.mem(), f, "fuzz font");
    }
    env.finish("copied_font");
    return 0;
}
