// What each kind of copied font keeps and how it serves it back.
//
// Type 1/Type 2: charstrings in hashed slots, local and global subroutines,
// glyph names; outlines through the charstring interpreters.
// TrueType (Type 42): a stripped copy of the font file (no glyph data) made
// by the TrueType writer, followed by a metrics area of 8 bytes per glyph
// (horizontal then vertical entries, big-endian advance then side bearing)
// that the standard metric reader reads as hmtx/vmtx; glyph outlines in
// slots by glyph index.
// CIDFontType 0: one glyph table for all subfonts, each glyph prefixed by
// its FDArray index in FDBytes bytes; the subfonts are Type 1 copies that
// read their glyphs from it.
// CIDFontType 2: a TrueType copy plus a CID-to-glyph-index map.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/font/known_encodings.h"
#include "base/fontwrite/copied_font.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/stream/stream.h"
#include "base/truetype/type42.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

// Caps the probing of subroutine indices in copy_subrs, so a source whose procedure does not
// answer rangecheck still ends the loop. Indices 0 to 65534 are tried.
constexpr std::uint32_t max_copied_subrs = 65535;
// Bounds the walk in find_notdef at 4194304 steps, so a source whose enumeration does not signal
// its end cannot keep the copy looping.
constexpr std::uint32_t max_enumerated_names = 1u << 22;

// Gives none for a font that is not a copy. Most callers here use the result unchecked, which
// holds because they run only on a font being built as a copy or as procedures installed on one.
kq_copied_font_data_t* cfd(const kq_font* font) { return kq_copied_font_data(font); }

// Copies Registry and Ordering into strings allocated from mem. The target is set to null first,
// so after a failed allocation each string is either null or a complete copy, and the record can
// still be released.
int copy_cid_system_info(kq_memory_t* mem, kq_cid_system_info_t* to, const kq_cid_system_info_t* from) {
    cid_system_info_set_null(to);
    to->Supplement = from->Supplement;
    auto dup = [mem](const kq_const_string& s, kq_const_string* out, const char* cname) -> int {
        *out = {nullptr, 0};
        // A null or zero-length string stays {nullptr, 0} and counts as success, so no zero-size
        // block is requested.
        if (s.data == nullptr || s.size == 0) return 0;
        std::uint8_t* p = kq_alloc_string(mem, s.size, cname);
        if (!p) return kq_error_vmerror;
        std::memcpy(p, s.data, s.size);
        *out = {p, s.size};
        return 0;
    };
    int code = dup(from->Registry, &to->Registry, "Registry");
    if (code >= 0) code = dup(from->Ordering, &to->Ordering, "Ordering");
    return code;
}

// ---- Type 1 and Type 2 ------------------------------------------------------------------

// Local or global subroutines: counted up to the first rangecheck (other
// errors skip the index), then copied in one block.
int copy_subrs(kq_font_type1* font, bool global, kq_copied_subrs_t* block, kq_memory_t* mem) {
    *block = {nullptr, nullptr, 0};
    // Works in two passes over the source's procedure: the first finds the count and the total
    // size, the second fills one exactly sized block. Sizes 5, error, 7, then rangecheck give
    // count 3, total 12 and starts {0, 5, 5, 12}. The block is set only at the end, so an error
    // leaves it empty.
    if (font->data.procs.subr_data == nullptr) return 0;
    std::uint64_t total = 0;
    std::uint32_t count = 0;
    std::int64_t last = -1;
    bool ended = false;
    for (std::uint32_t i = 0; i < max_copied_subrs; ++i) {
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        const int code = font->data.procs.subr_data(font, static_cast<int>(i), global, &gd);
        if (code == kq_error_rangecheck) {
            count = i;
            ended = true;
            break;
        }
        // A missing subroutine must not end the count, since charstrings call subroutines by
        // number and later ones have to keep theirs. The second pass turns such a gap into an
        // entry of length 0.
        if (code < 0) continue;
        total += gd.bits.size;
        last = i;
        kq_glyph_data_free(&gd, "copy_subrs");
    }
    // A procedure that never answers rangecheck: the subroutines up to the last one it had.
    if (!ended) count = static_cast<std::uint32_t>(last + 1);
    // When no subroutine has any bytes, the block stays at count 0 even if empty entries were
    // counted. The copy then answers rangecheck for every index.
    if (total == 0) return 0;
    if (total > 0xffffffffu) return kq_error_limitcheck;
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(total), "copy_subrs(data)"));
    auto* starts = static_cast<std::uint32_t*>(kq_alloc_byte_array(mem, count + 1, sizeof(std::uint32_t), "copy_subrs(starts)"));
    if (!data || !starts) {
        if (data) kq_free_object(mem, data, "copy_subrs(data)");
        if (starts) kq_free_object(mem, starts, "copy_subrs(starts)");
        return kq_error_vmerror;
    }
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The start is recorded before the fetch, so an entry that fails gets the same start as
        // its successor and reads back as zero bytes long.
        starts[i] = offset;
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        if (font->data.procs.subr_data(font, static_cast<int>(i), global, &gd) < 0) continue;
        // A source that answers differently the second time cannot overrun the block.
        if (gd.bits.size > total - offset) {
            kq_glyph_data_free(&gd, "copy_subrs");
            kq_free_object(mem, data, "copy_subrs(data)");
            kq_free_object(mem, starts, "copy_subrs(starts)");
            return kq_error_invalidfont;
        }
        if (gd.bits.size) std::memcpy(data + offset, gd.bits.data, gd.bits.size);
        offset += gd.bits.size;
        kq_glyph_data_free(&gd, "copy_subrs");
    }
    // The closing entry lets the last subroutine be measured like the others, as starts[i + 1] -
    // starts[i], without a special case.
    starts[count] = offset;
    *block = {data, starts, count};
    return 0;
}

// Serves the charstring from the slot the glyph hashes to. An empty slot comes back from
// copied_glyph_slot as an error, so the caller sees a glyph that was not copied as undefined, not
// as an empty charstring.
int copied_type1_glyph_data(kq_font_type1* font, kq_glyph glyph, kq_glyph_data_t* pgd) {
    kq_copied_glyph_t* pslot = nullptr;
    kq_glyph_data_from_null(pgd);
    const int code = copied_glyph_slot(cfd(font), glyph, &pslot);
    if (code < 0) return code;
    kq_glyph_data_from_string(pgd, pslot->data, pslot->size, nullptr);
    return 0;
}

// An index past the end must give rangecheck, because copy_subrs detects the end of a font's
// subroutines by that code and a copy may itself be the source of another copy. Gaps of the source
// answer 0 with no bytes.
int copied_type1_subr_data(kq_font_type1* font, int index, bool global, kq_glyph_data_t* pgd) {
    const kq_copied_font_data_t* cf = cfd(font);
    const kq_copied_subrs_t& s = global ? cf->global_subrs : cf->subrs;
    kq_glyph_data_from_null(pgd);
    if (index < 0 || static_cast<std::uint32_t>(index) >= s.count) return kq_error_rangecheck;
    const std::uint32_t from = s.starts[index];
    kq_glyph_data_from_string(pgd, s.data + from, s.starts[index + 1] - from, nullptr);
    return 0;
}

// Resolves a component of an accented character: the code goes through StandardEncoding to a glyph
// name, and that name is looked up among the copied glyphs. Code 65, for instance, stands for the
// name "A". The result is undefined when that glyph has not been copied, so components must be
// added to the copy as well.
int copied_type1_seac_data(kq_font_type1* font, int ccode, kq_glyph* pglyph, kq_glyph_data_t* pgd) {
    const kq_glyph known = ccode < 0 ? kq_no_glyph : kq_c_known_encode(static_cast<kq_char>(ccode), ENCODING_INDEX_STANDARD);
    kq_const_string_name name{nullptr, 0};
    if (known == kq_no_glyph || kq_c_glyph_name(known, &name) < 0) return kq_error_rangecheck;
    // The glyph of that name among the copied ones.
    kq_copied_font_data_t* cf = cfd(font);
    kq_glyph glyph = kq_no_glyph;
    // Names are compared by bytes, not by glyph value, since the known-encoding value and the
    // source font's value for the same name need not be equal.
    auto same = [&](const kq_const_string& s) {
        return s.data && s.size == name.size && std::memcmp(s.data, name.data, name.size) == 0;
    };
    if (cf->names) {
        for (std::uint32_t i = 0; i < cf->glyphs_size && glyph == kq_no_glyph; ++i) {
            if ((cf->glyphs[i].used & COPIED_GLYPH_USED) && same(cf->names[i].str)) glyph = cf->names[i].glyph;
        }
        // The extra names are searched only if no slot's main name matched. They cover a glyph
        // that the copy also holds under a second name.
        for (const kq_copied_glyph_extra_name_t* e = cf->extra_names; e && glyph == kq_no_glyph; e = e->next) {
            if (same(e->name.str)) glyph = e->name.glyph;
        }
    }
    if (glyph == kq_no_glyph) return kq_error_undefined;
    if (pglyph) *pglyph = glyph;
    if (pgd) return copied_type1_glyph_data(font, glyph, pgd);
    return 0;
}

// Both stack procedures answer with an error, as a copy has no outside interpreter whose operand
// stack could take or supply values.
int copied_type1_push_values(void*, const fixed*, int) { return kq_error_unregistered; }
int copied_type1_pop_value(void*, fixed*) { return kq_error_unregistered; }

// Checks the length of the charstring before handing the glyph to the interpreter. With lenIV 4, a
// string of 4 bytes holds nothing after its leading random bytes and gives invalidfont, while 5
// bytes pass. The bytes come from the font's glyph_data procedure, so this also serves the
// subfonts of a CIDFontType 0 copy, whose glyphs sit in the parent.
int copied_type1_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                               double sbw[4]) {
    auto* f = static_cast<kq_font_type1*>(font);
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    int code = f->data.procs.glyph_data(f, glyph, &gd);
    if (code < 0) return code;
    // A negative lenIV means the charstrings are not encrypted and have no leading bytes, so only
    // an empty string is too short then.
    const std::uint32_t lenIV = f->data.lenIV < 0 ? 0 : static_cast<std::uint32_t>(f->data.lenIV);
    const bool too_short = gd.bits.size <= lenIV;
    kq_glyph_data_free(&gd, "copied_type1_glyph_outline");
    if (too_short) return kq_error_invalidfont;
    return kq_type1_glyph_outline(font, WMode, glyph, pmat, ppath, sbw);
}

// Fills the private data first and then replaces the Type 1 procedures. The subroutines are read
// through the source record, so the source's own procedures are used, while later queries on the
// copy reach only copied data.
int copy_font_type1(kq_font* font, kq_font* copied) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_type1*>(font);
    auto* c = static_cast<kq_font_type1*>(copied);
    cf->notdef = find_notdef(font);
    cf->Encoding = static_cast<kq_glyph*>(
        kq_alloc_byte_array(copied->memory, 256, sizeof(kq_glyph), "copy_font_type1(Encoding)"));
    if (!cf->Encoding) return kq_error_vmerror;
    // kq_no_glyph marks a free code. copied_char_add_encoding relies on it to tell an unassigned
    // code from one that already belongs to another glyph.
    for (int i = 0; i < 256; ++i) cf->Encoding[i] = kq_no_glyph;
    int code = copy_subrs(src, false, &cf->subrs, copied->memory);
    if (code < 0) return code;
    code = copy_subrs(src, true, &cf->global_subrs, copied->memory);
    if (code < 0) return code;
    c->data.procs = {copied_type1_glyph_data, copied_type1_subr_data, copied_type1_seac_data, copied_type1_push_values,
                     copied_type1_pop_value};
    c->data.parent = nullptr;
    return 0;
}

// Copies the charstring and then its name. The order matters: the name goes with a slot that must
// already be filled, and a failing name takes the glyph out again.
int copy_glyph_type1(kq_font* font, kq_glyph glyph, kq_font* copied, int options) {
    auto* src = static_cast<kq_font_type1*>(font);
    if (!src->data.procs.glyph_data) return kq_error_invalidfont;
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    int code = src->data.procs.glyph_data(src, glyph, &gd);
    if (code < 0) return code;
    code = copy_glyph_data(font, glyph, copied, options, &gd, nullptr, 0);
    // Also returns on 1, the result for identical bytes already present. The name is attached only
    // when the glyph is new.
    if (code != 0) return code;
    const int name_code = copy_glyph_name(font, glyph, copied, glyph);
    if (name_code < 0) {
        // A glyph without its name is no glyph: the slot is emptied again.
        kq_copied_glyph_t* pslot = nullptr;
        copied_glyph_slot(cfd(copied), glyph, &pslot);
        if (pslot) copied_glyph_unfill(copied, pslot);
        return name_code;
    }
    return 0;
}

// Maps a code to a glyph named by a glyph value below the CID range. The glyph has to be in the
// copy already, since an empty slot is returned as an error. Repeating the same pair succeeds;
// giving a code a second, different glyph is invalidaccess.
int copied_char_add_encoding(kq_font* copied, kq_char chr, kq_glyph glyph) {
    kq_copied_font_data_t* cf = cfd(copied);
    // Once copied_order_font has run, the encoding is closed along with the glyphs and names.
    if (cf->ordered) return kq_error_unregistered;
    if (!cf->Encoding) return kq_error_invalidaccess;
    if (chr >= 256 || glyph >= kq_min_cid_glyph) return kq_error_rangecheck;
    kq_copied_glyph_t* pslot = nullptr;
    const int code = copied_glyph_slot(cf, glyph, &pslot);
    if (code < 0) return code;
    if (cf->Encoding[chr] != kq_no_glyph && cf->Encoding[chr] != glyph) return kq_error_invalidaccess;
    cf->Encoding[chr] = glyph;
    return 0;
}

// ---- TrueType -------------------------------------------------------------------------------

int copied_type42_string_proc(kq_font_type42* font, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const kq_copied_font_data_t* cf = cfd(font);
    // The length is compared with what remains after the offset, so the sum cannot overflow. With
    // 100 bytes of data, offset 90 and length 20 fail because 20 exceeds 10; offset 100 with
    // length 0 passes.
    if (offset > cf->data_size || length > cf->data_size - offset) return kq_error_rangecheck;
    *pdata = cf->data + offset;
    return 0;
}

// The slot number is the TrueType glyph index, so it is obtained by subtracting the table's start.
// The result code is ignored on purpose: an empty slot is still given and has a valid index, and
// only a missing slot means no glyph.
std::uint32_t copied_type42_get_glyph_index(kq_font_type42* font, kq_glyph glyph) {
    kq_copied_font_data_t* cf = cfd(font);
    kq_copied_glyph_t* pslot = nullptr;
    copied_glyph_slot(cf, glyph, &pslot);
    if (!pslot) return static_cast<std::uint32_t>(kq_no_glyph);
    return static_cast<std::uint32_t>(pslot - cf->glyphs);
}

// An index inside the table whose glyph was not copied succeeds with null data, which reads as a
// glyph without an outline. Only an index outside the table is an error, unlike the Type 1
// procedure, which reports empty slots.
int copied_type42_get_outline(kq_font_type42* font, std::uint32_t index, kq_glyph_data_t* pgd) {
    const kq_copied_font_data_t* cf = cfd(font);
    kq_glyph_data_from_null(pgd);
    if (index >= cf->glyphs_size) return kq_error_rangecheck;
    const kq_copied_glyph_t& g = cf->glyphs[index];
    if (g.used & COPIED_GLYPH_USED) kq_glyph_data_from_string(pgd, g.data, g.size, nullptr);
    return 0;
}

// Bit 0 of mode selects the writing mode, bit 1 asks for the box alone, and bit 2 asks for the box
// together with the metrics. Metrics that were not stored give undefined instead of the zeros left
// in the metrics area.
int copied_type42_get_metrics(kq_font_type42* font, std::uint32_t index, int mode, float sbw[8]) {
    const kq_copied_font_data_t* cf = cfd(font);
    if (index >= cf->glyphs_size) return kq_error_rangecheck;
    // Shifting the horizontal bit (2) by one gives the vertical bit (4), so one test serves both
    // writing modes. copy_glyph_type42 sets the bits with the same shift, and the enum values must
    // keep this relation.
    const int bit = COPIED_GLYPH_HMETRICS << (mode & 1);
    const std::uint8_t used = cf->glyphs[index].used;
    if (!(used & bit)) return kq_error_undefined;
    if (!(mode & 1) || !(used & COPIED_GLYPH_VMETRICS_ACROSS)) return kq_type42_default_get_metrics(font, index, mode, sbw);
    // Vertical metrics kept as the source gave them, along the x axis: the
    // entry holds that advance and side bearing.
    if (mode & 6) {
        const int code = kq_type42_default_get_metrics(font, index, 2, sbw);   // the box
        if (code < 0) return code;
        if (mode & 2) return 0;
    }
    const std::uint32_t n = cf->glyphs_size;
    // The vertical entries are the last 4 * n bytes of the data. With a 1000-byte file and 10
    // glyphs, data_size is 1080, the vertical part starts at 1040 and glyph 3 is at 1052, the
    // place where store_metrics wrote it.
    const std::uint8_t* p = cf->data + (cf->data_size - 4 * n) + 4 * index;
    const float s = 1.0f / static_cast<float>(font->unitsPerEm ? font->unitsPerEm : 1024);
    const auto advance = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    const auto side = static_cast<std::int16_t>(static_cast<std::uint16_t>((p[2] << 8) | p[3]));
    // The values go into the x members, with y set to 0, so the caller gets back the horizontal
    // form the source gave. The standard reader would treat the same entry as a vertical one.
    sbw[0] = static_cast<float>(side) * s;
    sbw[1] = 0;
    sbw[2] = static_cast<float>(advance) * s;
    sbw[3] = 0;
    return 0;
}

// Returns the encoded name, or for the index space the glyph index of the slot with that name. In
// the index space, a name whose slot is empty gives no glyph, so a caller does not receive an
// index without data behind it.
kq_glyph copied_type42_encode_char(kq_font* copied, kq_char chr, kq_glyph_space_t glyph_space) {
    kq_copied_font_data_t* cf = cfd(copied);
    if (!cf || !cf->Encoding || chr >= 256) return kq_no_glyph;
    const kq_glyph glyph = cf->Encoding[chr];
    if (glyph_space != GLYPH_SPACE_INDEX) return glyph;
    if (glyph == kq_no_glyph) return kq_no_glyph;
    kq_copied_glyph_t* pslot = nullptr;
    if (named_glyph_slot_linear(cf, glyph, &pslot) < 0 || !(pslot->used & COPIED_GLYPH_USED)) return kq_no_glyph;
    return kq_min_glyph_index + static_cast<std::uint32_t>(pslot - cf->glyphs);
}

// Writes the stripped font file of the source into `s`.
int write_stripped(stream* s, kq_font* font) {
    auto* f = static_cast<kq_font_type42*>(font);
    return font->FontType == ft_CID_TrueType ? psf_write_cid2_stripped(s, f) : psf_write_truetype_stripped(s, f);
}

// Builds the data block in two writer passes: one into a stream that only counts, one into the
// block sized from that count. The record is then initialised from the block and given the copy's
// own procedures. Glyph outlines are absent here and arrive one by one through copy_glyph_type42.
int copy_font_type42(kq_font* font, kq_font* copied) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_type42*>(font);
    auto* c = static_cast<kq_font_type42*>(copied);
    kq_memory_t* mem = copied->memory;
    cf->notdef = find_notdef(font);
    cf->Encoding = static_cast<kq_glyph*>(kq_alloc_byte_array(mem, 256, sizeof(kq_glyph), "copy_font_type1(Encoding)"));
    if (!cf->Encoding) return kq_error_vmerror;
    for (int i = 0; i < 256; ++i) cf->Encoding[i] = kq_no_glyph;
    const std::uint32_t n = cf->glyphs_size;

    stream count;
    s_init(&count, mem);
    swrite_position_only(&count);
    int code = write_stripped(&count, font);
    if (code < 0) return code;
    const std::int64_t size = stell(&count);
    // The sum is taken in 64 bits, since file size plus 8 bytes per glyph has to fit the 32-bit
    // data_size. An empty result from the writer is refused as well.
    if (size <= 0 || static_cast<std::uint64_t>(size) + 8 * std::uint64_t{n} > 0xffffffffu) return kq_error_limitcheck;
    const auto file_size = static_cast<std::uint32_t>(size);
    const std::uint32_t total = file_size + 8 * n;
    cf->data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, total, "copied_data_alloc"));
    if (!cf->data) return kq_error_vmerror;
    cf->data_size = total;
    // The metrics area has to start out as zeros, because it holds entries for all slots while
    // only copied glyphs fill theirs in.
    std::memset(cf->data, 0, total);
    stream out;
    s_init(&out, mem);
    swrite_string(&out, cf->data, file_size);
    code = write_stripped(&out, font);
    if (code < 0) return code;
    // The offsets of the metrics area derive from the first pass. A second pass of another length
    // would mean that the file in the block does not match them.
    if (stell(&out) != size) return kq_error_invalidfont;

    // The string procedure has to be in place before kq_type42_font_init, which reads the font's
    // tables through it. The procedures below are set after that call, so they replace whatever it
    // installed.
    c->string_proc = copied_type42_string_proc;
    c->proc_data = nullptr;
    code = kq_type42_font_init(c, 0);
    if (code < 0) return code;
    c->procs.font_info = copied_font_info;
    c->procs.enumerate_glyph = copied_enumerate_glyph;
    c->get_glyph_index = copied_type42_get_glyph_index;
    c->get_outline = copied_type42_get_outline;
    c->get_metrics = copied_type42_get_metrics;
    // Points the metric reader at the area behind the stripped file: entry count, offset, length.
    // For a 1000-byte file with 10 glyphs this is {10, 1000, 40} and {10, 1040, 40}. Each glyph
    // has a full 4-byte entry, so the count equals the number of slots.
    c->metrics[0] = {n, std::uint64_t{total} - 8 * std::uint64_t{n}, 4 * n};
    c->metrics[1] = {n, std::uint64_t{total} - 4 * std::uint64_t{n}, 4 * n};
    // The glyph counts come from the source record, not from what the initialisation made of the
    // stripped file.
    c->trueNumGlyphs = src->trueNumGlyphs;
    c->numGlyphs = src->numGlyphs;
    return 0;
}

// Stores an advance and side bearing (BE16 each) in the metrics area.
void store_metrics(kq_copied_font_data_t* cf, std::uint32_t gid, int mode, int advance, int side) {
    const std::uint32_t n = cf->glyphs_size;
    std::uint8_t* p = cf->data + (cf->data_size - 8 * n) + 4 * n * static_cast<std::uint32_t>(mode) + 4 * gid;
    const auto a = static_cast<std::uint16_t>(advance);
    const auto s = static_cast<std::uint16_t>(side);
    p[0] = static_cast<std::uint8_t>(a >> 8);
    p[1] = static_cast<std::uint8_t>(a);
    p[2] = static_cast<std::uint8_t>(s >> 8);
    p[3] = static_cast<std::uint8_t>(s);
}

// Only values below the CID range stand for names, so CIDs and glyph indices are turned away
// before the font is asked for a name.
bool glyph_is_named_notdef(kq_font* font, kq_glyph glyph) {
    if (glyph >= kq_min_cid_glyph) return false;
    kq_const_string_name name{nullptr, 0};
    return font->procs.glyph_name(font, glyph, &name) >= 0 && name.size == 7 && std::memcmp(name.data, ".notdef", 7) == 0;
}

// Finds the glyph index, stores the outline in that slot, attaches the name and finally the
// metrics. Metrics come last because their bits are added to a slot that copy_glyph_data has
// filled. An identical glyph (code 1) passes through the same steps, so it can still gain a name,
// and its metrics are written again.
int copy_glyph_type42(kq_font* font, kq_glyph glyph, kq_font* copied, int options) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_type42*>(font);
    std::uint32_t gid;
    // Three ways lead to the index: directly from a glyph-index value, through the CID map, or
    // from a name. Asking by index with a name or CID value is a rangecheck.
    if ((options & COPY_GLYPH_BY_INDEX) || glyph >= kq_min_glyph_index) {
        if (glyph < kq_min_glyph_index) return kq_error_rangecheck;
        const kq_glyph g = glyph - kq_min_glyph_index;
        if (g >= cf->glyphs_size) return kq_error_rangecheck;
        gid = static_cast<std::uint32_t>(g);
    } else if (font->FontType == ft_CID_TrueType) {
        auto* c2 = static_cast<kq_font_cid2*>(font);
        const int code = c2->cidata.CIDMap_proc ? c2->cidata.CIDMap_proc(c2, glyph) : kq_error_invalidfont;
        if (code < 0) return code;
        gid = static_cast<std::uint32_t>(code);
    } else {
        gid = src->get_glyph_index(src, glyph);
    }
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    int code = src->get_outline(src, gid, &gd);
    // A font may name a .notdef whose index has no readable outline. Glyph 0 is then used, the
    // place of the missing glyph in a TrueType font.
    if (code < 0 && gid != 0 && glyph_is_named_notdef(font, glyph)) {
        gid = 0;
        code = src->get_outline(src, 0, &gd);
    }
    if (code < 0) return code;
    // The check stands after the fetch because an index from the font's own map or name lookup was
    // not bounded before. The fetched data has to be released on this way out.
    if (gid >= cf->glyphs_size) {
        kq_glyph_data_free(&gd, "copy_glyph_type42");
        return kq_error_rangecheck;
    }
    // The metrics, from the bytes in hand when the font's metrics procedure
    // would only read them again.
    float sbws[2][8] = {};
    int metrics_code[2] = {0, 0};
    // This must happen before copy_glyph_data, which releases the bytes in every case. A font with
    // its own metrics procedure is asked later, in the loop below.
    const bool metrics_here = src->get_metrics == kq_type42_default_get_metrics;
    if (metrics_here)
        for (int mode = 0; mode < 2; ++mode)
            metrics_code[mode] = kq_type42_metrics_of_glyph(src, gid, mode, gd.bits.data, gd.bits.size, sbws[mode]);
    const kq_glyph slot_glyph = kq_min_glyph_index + gid;
    code = copy_glyph_data(font, slot_glyph, copied, options, &gd, nullptr, 0);
    if (code < 0) return code;
    int name_code = 0;
    if (glyph < kq_min_cid_glyph) {
        name_code = copy_glyph_name(font, glyph, copied, slot_glyph);
        // Only a slot filled by this call is emptied. If the glyph was there before (code 1), it
        // stays, its metrics are still written, and the naming error is returned at the end.
        if (name_code < 0 && code == 0) {
            copied_glyph_unfill(copied, &cf->glyphs[gid]);
            return name_code;
        }
    }
    const double upem = src->unitsPerEm ? src->unitsPerEm : 1024;
    for (int mode = 0; mode < 2; ++mode) {
        float* sbw = sbws[mode];
        if (!metrics_here) metrics_code[mode] = src->get_metrics(src, gid, mode, sbw);
        if (metrics_code[mode] < 0) continue;
        // A vertical answer along the x axis (the horizontal metrics of a
        // font without vertical ones) is kept as it is.
        const bool across = mode == 1 && sbw[1] == 0 && sbw[3] == 0 && (sbw[0] != 0 || sbw[2] != 0);
        // True vertical values point downwards, so they are negated to be stored as positive font
        // units. With 1000 units per em, sbw[3] = -1.0 and sbw[1] = -0.12 give advance 1000 and
        // side bearing 120. An answer across, sbw[0] = 0.05 and sbw[2] = 0.5, keeps its sign and
        // gives 500 and 50.
        const double scale = mode && !across ? -upem : upem;
        const int axis = across ? 0 : mode;
        // Rounded to the nearest unit (also for negative values).
        const auto advance = static_cast<int>(std::floor(sbw[2 + axis] * scale + 0.5));
        const auto side = static_cast<int>(std::floor(sbw[axis] * scale + 0.5));
        store_metrics(cf, gid, mode, advance, side);
        std::uint8_t& used = cf->glyphs[gid].used;
        used |= static_cast<std::uint8_t>(COPIED_GLYPH_HMETRICS << mode);
        // The across bit is set or cleared on each store, so a slot written again does not keep
        // the bit from an earlier answer that took the other form.
        if (mode == 1)
            used = across ? static_cast<std::uint8_t>(used | COPIED_GLYPH_VMETRICS_ACROSS)
                          : static_cast<std::uint8_t>(used & ~COPIED_GLYPH_VMETRICS_ACROSS);
    }
    return name_code < 0 ? name_code : code;
}

// ---- CIDFontType 0 -------------------------------------------------------------------------

int copied_cid0_glyph_data(kq_font_base* font, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
    kq_copied_font_data_t* cf = cfd(font);
    auto* c = static_cast<kq_font_cid0*>(static_cast<kq_font*>(font));
    kq_glyph_data_from_null(pgd);
    kq_copied_glyph_t* pslot = nullptr;
    const int code = copied_glyph_slot(cf, glyph, &pslot);
    if (code < 0) return code;
    const auto fdbytes = static_cast<std::uint32_t>(c->cidata.FDBytes);
    if (pslot->size < fdbytes) return kq_error_invalidfont;
    int index = 0;
    for (std::uint32_t k = 0; k < fdbytes; ++k) index = (index << 8) | pslot->data[k];
    *pfidx = index;
    kq_glyph_data_from_string(pgd, pslot->data + fdbytes, pslot->size - fdbytes, nullptr);
    return 0;
}

// A subfont looks up the CID in its parent's table and gets the charstring without the prefix. The
// FDArray index is dropped, so it is the caller, as in cid0_subfont, who has to choose the subfont
// that fits the glyph.
int copied_sub_type1_glyph_data(kq_font_type1* font, kq_glyph glyph, kq_glyph_data_t* pgd) {
    const kq_copied_font_data_t* cf = cfd(font);
    int fidx = 0;
    return copied_cid0_glyph_data(static_cast<kq_font_base*>(cf->parent), glyph, pgd, &fidx);
}

// Reads the glyph only for its FDArray index. The index is checked again here, since it comes from
// stored bytes and is about to select a pointer.
int cid0_subfont(kq_font* font, kq_glyph glyph, kq_font_type1** psub) {
    auto* c = static_cast<kq_font_cid0*>(font);
    kq_glyph_data_t gd;
    int fidx = 0;
    const int code = copied_cid0_glyph_data(c, glyph, &gd, &fidx);
    if (code < 0) return code;
    if (fidx < 0 || static_cast<std::uint32_t>(fidx) >= c->cidata.FDArray_size) return kq_error_unregistered;
    *psub = c->cidata.FDArray[fidx];
    return 0;
}

// The subfont is called with the unchanged CID glyph value. This works because its glyph_data
// procedure leads back to the parent's table, while its own subroutines and matrix apply to the
// outline.
int copied_cid0_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                              double sbw[4]) {
    kq_font_type1* sub = nullptr;
    const int code = cid0_subfont(font, glyph, &sub);
    if (code < 0) return code;
    return sub->procs.glyph_outline(sub, WMode, glyph, pmat, ppath, sbw);
}

int copied_cid0_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members, kq_glyph_info_t* info) {
    // A vertical width request is answered from the font's bounding box alone, without looking up
    // the glyph. A box corner of (1000, 880) gives width (0, -1000) and origin (500, 880). Only
    // this member is reported in info->members, even if others were asked for.
    if (members & GLYPH_INFO_WIDTH1) {
        const kq_copied_font_data_t* cf = cfd(font);
        const int r = cf->info.BBox.q.x;
        const int t = cf->info.BBox.q.y;
        info->members = GLYPH_INFO_WIDTH1;
        info->width[0] = {0, 0};
        info->width[1] = {0, static_cast<double>(-r)};
        info->v = {static_cast<double>(r / 2), static_cast<double>(t)};
        return 0;
    }
    kq_font_type1* sub = nullptr;
    const int code = cid0_subfont(font, glyph, &sub);
    if (code < 0) return code;
    return sub->procs.glyph_info(sub, glyph, pmat, members, info);
}

// Copies each subfont as a complete Type 1 copy, then strips it of its own glyph table, names and
// encoding and links it to the parent's table. The parent's slots must therefore be allocated
// before this runs.
int copy_font_cid0(kq_font* font, kq_font* copied) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_cid0*>(font);
    auto* c = static_cast<kq_font_cid0*>(copied);
    kq_memory_t* mem = copied->memory;
    const std::uint32_t n = src->cidata.FDArray_size;
    if (n == 0 || n > 65536 || src->cidata.FDArray == nullptr || src->cidata.glyph_data == nullptr)
        return kq_error_invalidfont;
    auto* fdarray = static_cast<kq_font_type1**>(kq_alloc_byte_array(mem, n, sizeof(kq_font_type1*), "FDArray"));
    if (!fdarray) return kq_error_vmerror;
    std::memset(static_cast<void*>(fdarray), 0, sizeof(kq_font_type1*) * n);
    c->cidata.FDArray = fdarray;   // the copies made so far are freed with the copy
    // The size grows with each finished subfont, so after a failure it covers just the entries
    // that hold a copy.
    c->cidata.FDArray_size = 0;
    int code = copy_cid_system_info(mem, &c->cidata.CIDSystemInfo, &src->cidata.CIDSystemInfo);
    if (code < 0) return code;
    for (std::uint32_t i = 0; i < n; ++i) {
        kq_font_type1* sub = src->cidata.FDArray[i];
        if (sub == nullptr) return kq_error_invalidfont;
        // The global subroutines are taken from the first subfont and shared by all, as they
        // belong to the font as a whole.
        if (i == 0) {
            code = copy_subrs(sub, true, &cf->global_subrs, mem);
            if (code < 0) return code;
        }
        kq_font* subcopy = nullptr;
        code = kq_copy_font(sub, &sub->FontMatrix, mem, &subcopy, -1);
        // An error can come with a font, since the result may be that of copying .notdef. Such a
        // font is first entered in the array, so that it is released with the parent, and only
        // then is the error returned.
        if (code < 0 && subcopy == nullptr) return code;
        fdarray[i] = static_cast<kq_font_type1*>(subcopy);
        c->cidata.FDArray_size = i + 1;
        if (code < 0) return code;
        kq_copied_font_data_t* scf = cfd(subcopy);
        auto* s1 = static_cast<kq_font_type1*>(subcopy);
        s1->data.parent = nullptr;
        // The subfont keeps no glyphs, names or encoding of its own.
        for (std::uint32_t k = 0; k < scf->glyphs_size; ++k) {
            if (scf->glyphs[k].data) kq_free_const_object(mem, scf->glyphs[k].data, "copy_glyph_data(data)");
        }
        kq_free_object(mem, scf->glyphs, "copy_font_cid0(subfont glyphs)");
        if (scf->names) {
            for (std::uint32_t k = 0; k < scf->glyphs_size; ++k) {
                const kq_const_string& s = scf->names[k].str;
                // Compiled-in names belong to the library and must not be freed; only names
                // allocated for this copy are.
                if (s.data && !kq_is_c_glyph_name(s.data)) kq_free_const_string(mem, s.data, s.size, "copy_glyph_name");
            }
            kq_free_object(mem, scf->names, "copy_font_cid0(subfont names)");
        }
        if (scf->Encoding) kq_free_object(mem, scf->Encoding, "copy_font_cid0(Encoding)");
        scf->Encoding = nullptr;
        scf->names = nullptr;
        // The subfont's own global subroutines have to go before the parent's block is put in
        // their place, otherwise nothing would point to them any more.
        if (scf->global_subrs.data) kq_free_object(mem, scf->global_subrs.data, "copy_subrs(data)");
        if (scf->global_subrs.starts) kq_free_object(mem, scf->global_subrs.starts, "copy_subrs(starts)");
        scf->parent = copied;
        // From here on the subfont shares the parent's table and global subroutines by pointer.
        // The parent link set above marks them as not its own, so replacing the parent's table or
        // block would leave the subfonts with stale pointers.
        scf->glyphs = cf->glyphs;
        scf->glyphs_size = cf->glyphs_size;
        scf->num_glyphs = 0;
        scf->notdef = kq_no_glyph;
        scf->global_subrs = cf->global_subrs;
        s1->data.procs.glyph_data = copied_sub_type1_glyph_data;
    }
    // The lowest CID glyph value stands for CID 0, which is the .notdef of a CIDFont.
    cf->notdef = kq_min_cid_glyph;
    // The width has to hold the highest index, n - 1: one subfont needs no prefix, 256 subfonts
    // fit one byte with indices 0 to 255, and 257 need two.
    c->cidata.FDBytes = n <= 1 ? 0 : n < 257 ? 1 : 2;
    c->cidata.glyph_data = copied_cid0_glyph_data;
    c->cidata.proc_data = nullptr;
    return 0;
}

// Stores the charstring behind its FDArray index, in the form copied_cid0_glyph_data takes apart
// again. FDBytes is that of the copy, not of the source, so both sides agree on the prefix length.
int copy_glyph_cid0(kq_font* font, kq_glyph glyph, kq_font* copied, int options) {
    auto* src = static_cast<kq_font_cid0*>(font);
    auto* c = static_cast<kq_font_cid0*>(copied);
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    int fidx = 0;
    int code = src->cidata.glyph_data(src, glyph, &gd, &fidx);
    if (code < 0) return code;
    const int fdbytes = c->cidata.FDBytes;
    // The index must fit the prefix as well as the array. With FDBytes 0 the limit is 1, so only
    // index 0 is accepted; with 1 it is 256.
    const std::int64_t limit = std::int64_t{1} << (8 * fdbytes);
    if (fidx < 0 || fidx >= limit || static_cast<std::uint32_t>(fidx) >= c->cidata.FDArray_size) {
        kq_glyph_data_free(&gd, "copy_glyph_cid0");
        return kq_error_rangecheck;
    }
    std::uint8_t prefix[2];
    // Writes the most significant byte first: index 300 in two bytes becomes 01 2C.
    for (int k = 0; k < fdbytes; ++k) prefix[k] = static_cast<std::uint8_t>(fidx >> (8 * (fdbytes - 1 - k)));
    return copy_glyph_data(font, glyph, copied, options, &gd, prefix, fdbytes);
}

// ---- CIDFontType 2 -------------------------------------------------------------------------

int copied_cid2_CIDMap_proc(kq_font_cid2* font, kq_glyph glyph) {
    const kq_copied_font_data_t* cf = cfd(font);
    if (glyph < kq_min_cid_glyph || glyph >= kq_min_glyph_index) return kq_error_rangecheck;
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    if (font->cidata.CIDCount < 0 || cid >= static_cast<kq_glyph>(font->cidata.CIDCount) || !cf->CIDMap)
        return kq_error_rangecheck;
    const std::uint16_t gid = cf->CIDMap[cid];
    return gid == 0xFFFF ? -1 : gid;
}

// Adapts the map to the TrueType interface, which reports a missing glyph as kq_no_glyph cut to 32
// bits instead of a negative code.
std::uint32_t copied_cid2_get_glyph_index(kq_font_type42* font, kq_glyph glyph) {
    const int code = copied_cid2_CIDMap_proc(static_cast<kq_font_cid2*>(font), glyph);
    return code < 0 ? static_cast<std::uint32_t>(kq_no_glyph) : static_cast<std::uint32_t>(code);
}

// Sets up the CID map and then uses copy_font_type42 for the TrueType part. The CID-specific
// notdef and get_glyph_index have to be set after that call, because it installs the ones for
// named glyphs.
int copy_font_cid2(kq_font* font, kq_font* copied) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_cid2*>(font);
    auto* c = static_cast<kq_font_cid2*>(copied);
    kq_memory_t* mem = copied->memory;
    const int count = src->cidata.CIDCount;
    if (count < 0 || count > 65536) return kq_error_rangecheck;
    // At least one entry is allocated, so the map exists even for a font with CIDCount 0; the
    // count itself stays 0 and lookups still fail.
    const auto entries = static_cast<std::uint32_t>(std::max(count, 1));
    cf->CIDMap = static_cast<std::uint16_t*>(kq_alloc_byte_array(mem, entries, sizeof(std::uint16_t), "copy_font_cid2(CIDMap"));
    if (!cf->CIDMap) return kq_error_vmerror;
    for (std::uint32_t i = 0; i < entries; ++i) cf->CIDMap[i] = 0xFFFF;
    c->cidata.CIDCount = count;
    int code = copy_cid_system_info(mem, &c->cidata.CIDSystemInfo, &src->cidata.CIDSystemInfo);
    if (code < 0) return code;
    code = copy_font_type42(font, copied);
    if (code < 0) return code;
    cf->notdef = kq_min_cid_glyph;
    c->cidata.MetricsCount = 0;
    c->cidata.CIDMap_proc = copied_cid2_CIDMap_proc;
    c->get_glyph_index = copied_cid2_get_glyph_index;
    if (src->subst_CID_on_WMode) {
        // The copy gets a record of its own with a reference count of 1, so releasing the copy
        // does not touch the source's record.
        auto* subst = kq_alloc_struct_object<kq_subst_CID_on_WMode>(mem, &st_subst_CID_on_WMode, "copy_font_cid2");
        if (!subst) return kq_error_vmerror;
        rc_init(subst, mem, 1);
        subst->memory = mem;
        c->subst_CID_on_WMode = subst;
    }
    return 0;
}

// Grows the map if needed, stores the glyph under its index, and enters the CID only when that
// succeeded. A failed copy thus leaves no CID pointing to an empty slot. Two CIDs may share one
// glyph index; the second finds identical data and gets 1.
int copy_glyph_cid2(kq_font* font, kq_glyph glyph, kq_font* copied, int options) {
    kq_copied_font_data_t* cf = cfd(copied);
    auto* src = static_cast<kq_font_cid2*>(font);
    auto* c = static_cast<kq_font_cid2*>(copied);
    // A request by index stores the outline but makes no map entry, since no CID is known. Pieces
    // of a composite glyph can be added this way.
    if (options & COPY_GLYPH_BY_INDEX) {
        if (glyph < kq_min_glyph_index || glyph - kq_min_glyph_index >= cf->glyphs_size) return kq_error_rangecheck;
        return copy_glyph_type42(font, glyph, copied, options);
    }
    if (glyph < kq_min_cid_glyph || glyph >= kq_min_glyph_index) return kq_error_rangecheck;
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    // No PDF CIDFont uses a CID above 65535: a larger one would only grow the map.
    if (cid > 65535) return kq_error_rangecheck;
    // With CIDCount 100, adding CID 250 makes a map of 251 entries, of which 100 to 250 start as
    // unmapped. The new block is allocated before the old one is freed, so a failed allocation
    // leaves the map as it was.
    if (cid + 1 > static_cast<kq_glyph>(c->cidata.CIDCount)) {
        const auto entries = static_cast<std::uint32_t>(cid + 1);
        auto* map = static_cast<std::uint16_t*>(
            kq_alloc_byte_array(copied->memory, entries, sizeof(std::uint16_t), "copy_font_cid2(CIDMap"));
        if (!map) return kq_error_vmerror;
        const auto old = static_cast<std::uint32_t>(std::max(c->cidata.CIDCount, 0));
        if (old) std::memcpy(map, cf->CIDMap, old * sizeof(std::uint16_t));
        for (std::uint32_t i = old; i < entries; ++i) map[i] = 0xFFFF;
        kq_free_object(copied->memory, cf->CIDMap, "copy_font_cid2(CIDMap");
        cf->CIDMap = map;
        c->cidata.CIDCount = static_cast<int>(entries);
    }
    if (!src->cidata.CIDMap_proc) return kq_error_invalidfont;
    const int gid = src->cidata.CIDMap_proc(src, glyph);
    if (gid < 0 || static_cast<std::uint32_t>(gid) >= cf->glyphs_size) return kq_error_rangecheck;
    // A CID keeps its glyph index once set. A source that maps the same CID elsewhere cannot share
    // this copy and gets invalidaccess; the same index again is accepted.
    if (cf->CIDMap[cid] != 0xFFFF && cf->CIDMap[cid] != gid) return kq_error_invalidaccess;
    const int code = copy_glyph_type42(font, kq_min_glyph_index + static_cast<std::uint32_t>(gid), copied,
                                       options | COPY_GLYPH_BY_INDEX);
    if (code >= 0) cf->CIDMap[cid] = static_cast<std::uint16_t>(gid);
    return code;
}

// ---- Kinds without encodings or names -------------------------------------------------------

int copied_no_add_encoding(kq_font*, kq_char, kq_glyph) { return kq_error_invalidaccess; }
// CIDFont copies keep no glyph names, so a name has no slot to lead to.
int named_glyph_slot_none(kq_copied_font_data_t*, kq_glyph, kq_copied_glyph_t**) { return kq_error_rangecheck; }

}  // namespace

// Walks the source's glyphs by name until one is its .notdef. The enumeration signals its end by
// setting index back to 0. kq_no_glyph is returned when the font has none or the walk fails.
kq_glyph find_notdef(kq_font* font) {
    int index = 0;
    for (std::uint32_t n = 0; n < max_enumerated_names; ++n) {
        kq_glyph glyph;
        if (font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph) < 0 || index == 0) break;
        if (kq_font_glyph_is_notdef(font, glyph)) return glyph;
    }
    return kq_no_glyph;
}

// Must run before anything is stored in or released from the copy: until then these pointers still
// belong to the source. They are set to null and not freed, for the same reason. Fields that the
// copy needs are later filled by the kind's copy_font.
void copied_font_detach(kq_font* copied) {
    switch (copied->FontType) {
        case ft_CID_encrypted: {
            auto* c = static_cast<kq_font_cid0*>(copied);
            cid_system_info_set_null(&c->cidata.CIDSystemInfo);
            c->cidata.FDArray = nullptr;
            c->cidata.FDArray_size = 0;
            break;
        }
        case ft_CID_TrueType: {
            auto* c = static_cast<kq_font_cid2*>(copied);
            cid_system_info_set_null(&c->cidata.CIDSystemInfo);
            c->subst_CID_on_WMode = nullptr;
            // A CIDFontType 2 record is also a TrueType record, so the shared TrueType pointers
            // have to be cleared as well.
            [[fallthrough]];
        }
        case ft_TrueType: {
            auto* c = static_cast<kq_font_type42*>(copied);
            c->len_glyphs = nullptr;
            c->gdcache = nullptr;
            c->gsub = nullptr;
            c->gsub_size = 0;
            break;
        }
        default:
            break;
    }
}

// Serves both Type 1 and Type 2 fonts, whose copies have the same hashed slots and subroutine
// blocks.
const kq_copied_font_procs_t copied_procs_type1 = {
    copy_font_type1,              // copy_font
    copy_glyph_type1,             // copy_glyph
    copied_char_add_encoding,     // add_encoding
    named_glyph_slot_hashed,      // named_glyph_slot
    copied_encode_char,           // encode_char
    kq_type1_glyph_info,          // glyph_info
    copied_type1_glyph_outline,   // glyph_outline
};

const kq_copied_font_procs_t copied_procs_type42 = {
    copy_font_type42,             // copy_font
    copy_glyph_type42,            // copy_glyph
    copied_char_add_encoding,     // add_encoding
    named_glyph_slot_linear,      // named_glyph_slot
    copied_type42_encode_char,    // encode_char
    kq_type42_glyph_info,         // glyph_info
    kq_type42_glyph_outline,      // glyph_outline
};

// Adding an encoding, finding a slot by name and encoding a character are refused here, because
// CIDs take the place of names and codes.
const kq_copied_font_procs_t copied_procs_cid0 = {
    copy_font_cid0,               // copy_font
    copy_glyph_cid0,              // copy_glyph
    copied_no_add_encoding,       // add_encoding
    named_glyph_slot_none,        // named_glyph_slot
    kq_no_encode_char,            // encode_char
    copied_cid0_glyph_info,       // glyph_info
    copied_cid0_glyph_outline,    // glyph_outline
};

// Uses the same metric and outline procedures as Type 42 copies. CIDs reach them through the
// get_glyph_index that copy_font_cid2 installs.
const kq_copied_font_procs_t copied_procs_cid2 = {
    copy_font_cid2,               // copy_font
    copy_glyph_cid2,              // copy_glyph
    copied_no_add_encoding,       // add_encoding
    named_glyph_slot_none,        // named_glyph_slot
    kq_no_encode_char,            // encode_char
    kq_type42_glyph_info,         // glyph_info
    kq_type42_glyph_outline,      // glyph_outline
};

}  // namespace corvane
