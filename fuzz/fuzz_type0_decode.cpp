// Composite-font decoding: a tree of Type 0 fonts made from the input
// (every FMapType; escape, shift and SubsVector bytes; Encoding and
// FDepVector; for FMapType 9 an identity CMap, a character-code identity
// CMap or a general CMap of one- and two-byte codes over two fonts) above
// base fonts and CIDFontType 0 fonts, and a string decoded through the
// real decoder (kq_type0_next_char_glyph) from the font stack the real
// kq_type0_init_fstack makes.  With bit 0 of the flags the string is also
// shown through the show loop on a 64 x 64 1-bit page (glyphs built by a
// font procedure that fills a square), which re-runs the per-font set-up
// on every change of descendant or CIDFontType 0 subfont.
//
// Findings: a decoder result other than 0, 1, 2 or an error; a result of 0
// or 1 that consumed nothing; a string position past the end; a font stack
// deeper than the limit, whose levels are not each parent's descendant by
// Encoding and FDepVector, whose innermost font is composite, or whose
// CIDFontType 0 subfont index lies outside FDArray; a show that asks the
// client to build a glyph or does not end.
//
// Input: flags byte, node-count byte (1-8), the nodes, then the string (at
// most 1024 bytes).  A node: kind byte (b % 3: 0 base font, 1 CIDFontType 0
// font, 2 composite font), then for a CIDFontType 0 font the FDArray size
// byte (1-3) and a subfont rule byte; for a composite font the FMapType
// byte (2 + b % 8), EscChar, ShiftIn, ShiftOut, SubsVector width byte
// (0-5), range-count byte (0-4) and the ranges, Encoding size byte (0-8)
// and its entries, FDepVector size byte (1-4) and its descendants (a byte
// each: one of the later nodes, or a fresh base font from the last node),
// and for FMapType 9 the CMap kind byte (0 Identity-H, 1 Identity-V, 2
// character-code identity, 3 general).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/font/type0.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/type1/t1_interp.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;

namespace {

constexpr std::size_t max_string = 1024;

// Every glyph: a width of one unit, cached with a unit box, and the unit
// square filled.
int square_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph) {
    const float w[6] = {1, 0, 0, 0, 1, 1};
    int code = kq_setcachedevice_float(pte, pgs, w);
    if (code < 0) return code;
    const kq_rect r{{0.1, 0.1}, {0.9, 0.9}};
    code = kq_rectappend(pgs, &r, 1);
    return code < 0 ? code : kq_fill(pgs);
}

kq_glyph code_as_glyph(kq_font*, kq_char chr, kq_glyph_space_t) {
    return chr < kq_no_glyph ? static_cast<kq_glyph>(chr) : kq_no_glyph;
}

// The subfont rule of a CIDFontType 0 font: CID n has no data when
// n % 5 is the rule's bits 4-6 taken mod 5 (CID 0 too only with bit 3),
// else its subfont is (n + rule) mod (FDArray size, plus one with bit 7:
// some indices then lie outside FDArray).
struct cid0_rule {
    kq_font_cid0* font;
    std::uint8_t rule;
};
std::vector<cid0_rule>* g_rules = nullptr;

int rule_glyph_data(kq_font_base* font, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
    std::uint8_t rule = 0;
    for (const cid0_rule& r : *g_rules)
        if (r.font == font) rule = r.rule;
    auto* cid0 = static_cast<kq_font_cid0*>(font);
    if (glyph < kq_min_cid_glyph) return kq_error_rangecheck;
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    if (cid % 5 == static_cast<kq_glyph>(((rule >> 4) & 7) % 5) && (cid != 0 || (rule & 8)))
        return kq_error_undefined;
    kq_glyph_data_from_null(pgd);
    const std::uint32_t n = cid0->cidata.FDArray_size + ((rule & 0x80) ? 1 : 0);
    *pfidx = static_cast<int>((cid + rule) % n);
    return 0;
}

// A general CMap: one-byte codes 00-7F (CIDs from 1, font 0), two-byte
// codes 80 00 - FF FF in two lookups: 80 40 - 9F FC to CIDs from 633 (font
// 1) and E0 40 - EF FC to character codes (font 0).
kq_cmap_t* general_cmap(kq_memory_t* mem, int wmode) {
    static const kq_cid_system_info_t info[2] = {
        {{reinterpret_cast<const std::uint8_t*>("Adobe"), 5}, {reinterpret_cast<const std::uint8_t*>("Japan1"), 6}, 2},
        {{reinterpret_cast<const std::uint8_t*>("Adobe"), 5}, {reinterpret_cast<const std::uint8_t*>("Japan1"), 6}, 2}};
    static const std::uint8_t name[] = "Fuzz-H";
    kq_cmap_t* c = nullptr;
    if (kq_cmap_adobe1_alloc(&c, wmode, name, 6, 2, 2, 3, 4, 2, info, mem) < 0) return nullptr;
    auto* a = static_cast<kq_cmap_adobe1_t*>(c);
    a->code_space_ranges[0] = {{0}, {0x7f}, 1};
    a->code_space_ranges[1] = {{0x80, 0x00}, {0xff, 0xff}, 2};
    const std::uint8_t keys[4] = {0x80, 0x40, 0x9f, 0xfc};
    std::memcpy(a->keys_storage, keys, 4);
    a->values_storage[0] = 0x02;
    a->values_storage[1] = 0x79;
    kx_cmap_lookup_range_t& l0 = a->def_lookups[0];
    l0.num_entries = 1;
    l0.key_size = 2;
    l0.key_is_range = 1;
    l0.value_type = CODE_VALUE_CID;
    l0.value_size = 2;
    l0.font_index = 1;
    static const std::uint8_t keys1[2] = {0x00, 0x7f};
    static const std::uint8_t values1[1] = {1};
    kx_cmap_lookup_range_t& l1 = a->def_lookups[1];
    l1.num_entries = 1;
    l1.key_size = 1;
    l1.key_is_range = 1;
    l1.value_type = CODE_VALUE_CID;
    l1.value_size = 1;
    l1.keys = {keys1, 2};
    l1.values = {values1, 1};
    static const std::uint8_t keys2[4] = {0xe0, 0x40, 0xef, 0xfc};
    static const std::uint8_t values2[2] = {0x30, 0x00};
    kx_cmap_lookup_range_t& l2 = a->def_lookups[2];
    l2.num_entries = 1;
    l2.key_size = 2;
    l2.key_is_range = 1;
    l2.value_type = CODE_VALUE_CHARS;
    l2.value_size = 2;
    l2.keys = {keys2, 4};
    l2.values = {values2, 2};
    return c;
}

struct tree {
    kq_memory_t* mem;
    kq_font_dir* dir = nullptr;
    std::vector<kq_font*> fonts;   // everything allocated, freed at the end
    std::vector<kq_font*> nodes;
    std::vector<std::unique_ptr<std::vector<std::uint32_t>>> encodings;
    std::vector<std::unique_ptr<std::vector<kq_font*>>> fdeps;
    std::vector<std::unique_ptr<std::vector<kq_font_type1*>>> fdarrays;
    std::vector<std::unique_ptr<fuzz::bytes>> subs;
    std::vector<kq_cmap_t*> cmaps;
    std::vector<cid0_rule> rules;

    explicit tree(kq_memory_t* m) : mem(m) { dir = kq_font_dir_alloc2(m, m); }
    ~tree() {
        for (kq_cmap_t* c : cmaps) kq_cmap_free(c);
        for (kq_font* f : fonts) kq_free_object(mem, f, "fuzz font");
        if (dir) kq_font_dir_free(dir);
    }
    bool owns(const kq_font* f) const {
        for (const kq_font* g : fonts)
            if (g == f) return true;
        return false;
    }
    kq_font* base_font() {
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = square_build_char;
        procs.encode_char = code_as_glyph;
        kq_font_base* f = kq_font_base_alloc(mem, &st_kq_font_base, &procs, dir, "fuzz font");
        if (!f) return nullptr;
        f->FontType = ft_user_defined;
        f->FontBBox = {{0, 0}, {1, 1}};
        fonts.push_back(f);
        return f;
    }
    kq_font* cid0_font(fuzz::input_reader& in) {
        const std::uint32_t size = 1 + in.byte() % 3;
        const std::uint8_t rule = in.byte();
        fdarrays.push_back(std::make_unique<std::vector<kq_font_type1*>>());
        for (std::uint32_t i = 0; i < size; ++i) {
            auto* sub = static_cast<kq_font_type1*>(static_cast<kq_font*>(
                kq_font_base_alloc(mem, &st_kq_font_type1, &kq_font_procs_default, dir, "fuzz font")));
            if (!sub) return nullptr;
            fonts.push_back(sub);
            sub->FontType = ft_encrypted2;
            sub->FontMatrix = {1.0f + static_cast<float>(i), 0, 0, 1.0f / (1 + i), 0, 0};
            fdarrays.back()->push_back(sub);
        }
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = square_build_char;
        procs.encode_char = code_as_glyph;
        auto* f = static_cast<kq_font_cid0*>(
            static_cast<kq_font*>(kq_font_base_alloc(mem, &st_kq_font_cid0, &procs, dir, "fuzz font")));
        if (!f) return nullptr;
        fonts.push_back(f);
        f->FontType = ft_CID_encrypted;
        f->FontBBox = {{0, 0}, {1, 1}};
        f->cidata.CIDCount = 65536;
        f->cidata.glyph_data = rule_glyph_data;
        f->cidata.FDArray = fdarrays.back()->data();
        f->cidata.FDArray_size = size;
        rules.push_back({f, rule});
        return f;
    }
    // The composite font of node i; its descendants come from nodes after
    // it (filled in later by link()).
    kq_font* composite(fuzz::input_reader& in, std::vector<std::vector<std::uint8_t>>* refs) {
        kq_font_procs procs = kq_font_procs_default;
        procs.init_fstack = kq_type0_init_fstack;
        procs.next_char_glyph = kq_type0_next_char_glyph;
        kq_font* f = kq_font_alloc(mem, &st_kq_font_type0, &procs, dir, "fuzz font");
        if (!f) return nullptr;
        fonts.push_back(f);
        auto* t0 = static_cast<kq_font_type0*>(f);
        t0->FontType = ft_composite;
        t0->FMapType = 2 + in.byte() % 8;
        t0->EscChar = in.byte();
        t0->ShiftIn = in.byte();
        t0->ShiftOut = in.byte();
        t0->subs_width = in.byte() % 6;
        t0->subs_size = in.byte() % 5;
        subs.push_back(std::make_unique<fuzz::bytes>(in.take(std::size_t{t0->subs_size} * t0->subs_width)));
        subs.back()->resize(std::size_t{t0->subs_size} * t0->subs_width, 0);
        t0->SubsVector = {subs.back()->data(), static_cast<std::uint32_t>(subs.back()->size())};
        encodings.push_back(std::make_unique<std::vector<std::uint32_t>>());
        const int enc_size = in.byte() % 9;
        for (int i = 0; i < enc_size; ++i) encodings.back()->push_back(in.byte() % 6);
        t0->Encoding = encodings.back()->data();
        t0->encoding_size = static_cast<std::uint32_t>(encodings.back()->size());
        const int fdep_size = 1 + in.byte() % 4;
        refs->push_back(in.take(static_cast<std::size_t>(fdep_size)));
        refs->back().resize(static_cast<std::size_t>(fdep_size), 0);
        if (t0->FMapType == fmap_CMap) {
            kq_cmap_t* c = nullptr;
            const int kind = in.byte() % 4;
            if (kind == 0 || kind == 1) kq_cmap_create_identity(&c, 2, kind, mem);
            else if (kind == 2) kq_cmap_create_char_identity(&c, 2, 0, mem);
            else c = general_cmap(mem, 0);
            if (!c) return nullptr;
            cmaps.push_back(c);
            t0->CMap = c;
        }
        return f;
    }
    // Descendants of composite node i: later nodes, or a fresh base font.
    bool link(std::size_t i, const std::vector<std::uint8_t>& ref) {
        auto* t0 = static_cast<kq_font_type0*>(nodes[i]);
        fdeps.push_back(std::make_unique<std::vector<kq_font*>>());
        for (std::uint8_t r : ref) {
            kq_font* d = nullptr;
            if (i + 1 < nodes.size()) d = nodes[i + 1 + r % (nodes.size() - i - 1)];
            else d = base_font();
            if (!d) return false;
            fdeps.back()->push_back(d);
        }
        t0->FDepVector = fdeps.back()->data();
        t0->fdep_size = static_cast<std::uint32_t>(fdeps.back()->size());
        return true;
    }
};

// The stack must be a chain of descendants from the root to a base font.
void check_stack(const tree& t, const kq_text_enum_t& te, int code) {
    const kq_font_stack_t& fs = te.font_stack;
    if (fs.depth < 0 || fs.depth > MAX_FONT_STACK) fuzz::fuzz_fail("font stack depth", std::to_string(fs.depth));
    for (int d = 0; d < fs.depth; ++d) {
        const kq_font* f = fs.items[d].font;
        if (!t.owns(f) || f->FontType != ft_composite) fuzz::fuzz_fail("a stack level above the base is no composite font");
        const auto* t0 = static_cast<const kq_font_type0*>(f);
        const int idx = fs.items[d].index;
        if (idx < 0 || static_cast<std::uint32_t>(idx) >= t0->encoding_size)
            fuzz::fuzz_fail("stack index outside Encoding", std::to_string(idx));
        const std::uint32_t e = t0->Encoding[idx];
        if (e >= t0->fdep_size || t0->FDepVector[e] != fs.items[d + 1].font)
            fuzz::fuzz_fail("stack level is not its parent's descendant");
    }
    if (code != 0 && code != 1) return;
    const kq_font* leaf = fs.items[fs.depth].font;
    if (!t.owns(leaf) || leaf->FontType == ft_composite) fuzz::fuzz_fail("innermost font is composite");
    if (leaf->FontType == ft_CID_encrypted) {
        const auto* cid0 = static_cast<const kq_font_cid0*>(leaf);
        const int idx = fs.items[fs.depth].index;
        if (idx < 0 || static_cast<std::uint32_t>(idx) >= cid0->cidata.FDArray_size)
            fuzz::fuzz_fail("subfont index outside FDArray", std::to_string(idx));
    }
}

void decode(const tree& t, kq_font* root, const fuzz::bytes& s) {
    kq_text_enum_t te{};
    te.text.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
    te.text.data.bytes = s.data();
    te.text.size = static_cast<std::uint32_t>(s.size());
    if (kq_text_enum_init_dynamic(&te, root) < 0) return;
    check_stack(t, te, 2);
    for (std::size_t calls = 0; calls <= s.size() + 1; ++calls) {
        const std::uint32_t before = te.index;
        kq_char chr = 0;
        kq_glyph glyph = kq_no_glyph;
        const int code = kq_type0_next_char_glyph(&te, &chr, &glyph);
        if (code > 2) fuzz::fuzz_fail("decoder result", std::to_string(code));
        if (te.index > s.size()) fuzz::fuzz_fail("string position past the end");
        if (code < 0 || code == 2) return;
        if (te.index <= before) fuzz::fuzz_fail("a character that consumed nothing");
        check_stack(t, te, code);
    }
    fuzz::fuzz_fail("more characters than bytes");
}

void show(kq_memory_t* mem, kq_font* root, const fuzz::bytes& s) {
    kx_device_memory* dev = nullptr;
    if (kq_make_mem_device_with_copydevice(&dev, &mem_mono_device, mem, 0, nullptr) < 0) return;
    dev->width = dev->height = 64;
    dev->bitmap_allocator = mem;
    if (kq_opendevice(dev) < 0) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    kq_setdevice_no_erase(pgs, dev);
    rc_decrement(dev, "fuzz page");
    const kq_matrix m{1, 0, 0, 1, 0, 0};
    kq_setmatrix(pgs, &m);
    kq_fixed_rect box{{0, 0}, {64 * 256, 64 * 256}};
    kx_clip_to_rectangle(pgs, &box);
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    kq_setfont(pgs, root);
    kq_moveto(pgs, 2, 30);
    kq_scale(pgs, 6, 6);
    kq_text_params_t t{};
    t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
    t.data.bytes = s.data();
    t.size = static_cast<std::uint32_t>(s.size());
    kq_text_enum_t* pte = nullptr;
    if (kq_text_begin(pgs, &t, mem, &pte) >= 0) {
        int code = 0;
        int guard = 0;
        for (; guard < 100; ++guard) {
            code = kq_text_process(pte);
            if (code != 2) break;
        }
        if (guard == 100) fuzz::fuzz_fail("the show did not end");
        if (code == 1) fuzz::fuzz_fail("the show asked the client to build a glyph");
        kq_text_release(pte, "fuzz");
    }
    kq_state_free_chain(pgs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    fuzz::fuzz_env env;
    {
        fuzz::input_reader in(data, size);
        const std::uint8_t flags = in.byte();
        const std::size_t count = 1 + in.byte() % 8;
        tree t(env.mem());
        g_rules = &t.rules;
        bool ok = t.dir != nullptr;
        std::vector<std::vector<std::uint8_t>> refs;
        std::vector<std::size_t> composites;
        for (std::size_t i = 0; ok && i < count; ++i) {
            kq_font* f = nullptr;
            switch (in.byte() % 3) {
                case 0: f = t.base_font(); break;
                case 1: f = t.cid0_font(in); break;
                default:
                    f = t.composite(in, &refs);
                    composites.push_back(i);
                    break;
            }
            ok = f != nullptr;
            t.nodes.push_back(f);
        }
        for (std::size_t k = 0; ok && k < composites.size(); ++k) ok = t.link(composites[k], refs[k]);
        if (ok && t.nodes[0]->FontType == ft_composite) {
            fuzz::bytes s(in.rest(), in.rest() + std::min(in.rest_size(), max_string));
            decode(t, t.nodes[0], s);
            if (flags & 1) show(env.mem(), t.nodes[0], s);
        }
        g_rules = nullptr;
    }
    env.finish("type0_decode");
    return 0;
}
