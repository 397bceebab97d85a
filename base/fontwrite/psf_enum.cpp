// Glyph enumeration and subsets for the font-program writers.
#include "base/fontwrite/psf_enum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/core/errors.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

// Walks the glyphs of a font or a subset, and turns a requested subset into a sorted, complete
// list for the font writers. A begin call chooses one of four next functions, and from then on
// only the enumerator's index moves; the list or bits are borrowed and must outlive it.
// psf_get_outline_glyphs ties the rest together: it copies the subset, checks the outlines through
// an enumerator, finds the .notdef, adds composite pieces, drops unknown glyphs and sorts. The
// lookup functions at the end of that path work by binary search, so they need the ascending order
// psf_sort_glyphs leaves.
int enumerate_list_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph) {
    if (ppge->index >= ppge->size) return 1;
    *pglyph = static_cast<const kq_glyph*>(ppge->subset)[ppge->index++];
    return 0;
}

int enumerate_range_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph) {
    if (ppge->index >= ppge->size) return 1;
    *pglyph = kq_min_cid_glyph + ppge->index++;
    return 0;
}

int enumerate_bits_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph) {
    const auto* bits = static_cast<const std::uint8_t*>(ppge->subset);
    for (; ppge->index < ppge->size; ++ppge->index) {
        const std::uint64_t i = ppge->index;
        // The top bit of each byte comes first: index 10 is byte 1 with mask 0x80 >> 2 = 0x20.
        if (bits[i >> 3] & (0x80 >> (i & 7))) {
            *pglyph = kq_min_cid_glyph + i;
            // Moves past the bit just found, so that the next call does not return it again.
            ppge->index = i + 1;
            return 0;
        }
    }
    return 1;
}

int enumerate_font_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph) {
    kq_font* font = ppge->font;
    int cursor = static_cast<int>(ppge->index);
    const int code = font->procs.enumerate_glyph(font, &cursor, ppge->glyph_space, pglyph);
    // Going through 32 bits keeps a negative cursor from being sign-extended; the next call's cast
    // to int gives it back unchanged.
    ppge->index = static_cast<std::uint64_t>(static_cast<std::uint32_t>(cursor));
    // A cursor of 0 means both start and end. It is tested before the code, so the end is reported
    // whatever the procedure returned, and a further call would begin the font again.
    if (cursor == 0) return 1;
    return code < 0 ? code : 0;
}

}  // namespace

void psf_enumerate_list_begin(psf_glyph_enumerator* ppge, kq_font* font, const kq_glyph* subset_list,
                              std::uint32_t list_size, kq_glyph_space_t glyph_space) {
    ppge->font = font;
    ppge->subset = subset_list;
    ppge->size = list_size;
    ppge->glyph_space = glyph_space;
    // The pointer decides before the size: a list of length 0 enumerates nothing, while no list
    // and size 0 means the whole font.
    ppge->enumerate_next = subset_list ? enumerate_list_next
                           : list_size ? enumerate_range_next
                                       : enumerate_font_next;
    psf_enumerate_glyphs_reset(ppge);
}

void psf_enumerate_bits_begin(psf_glyph_enumerator* ppge, kq_font* font, const std::uint8_t* subset_bits,
                              std::uint32_t bit_size, kq_glyph_space_t glyph_space) {
    ppge->font = font;
    ppge->subset = subset_bits;
    ppge->size = bit_size;
    ppge->glyph_space = glyph_space;
    ppge->enumerate_next = subset_bits ? enumerate_bits_next
                           : bit_size  ? enumerate_range_next
                                       : enumerate_font_next;
    psf_enumerate_glyphs_reset(ppge);
}

// Index 0 is the start of all four forms, the font's cursor included, so a walk can be repeated
// without another begin call.
void psf_enumerate_glyphs_reset(psf_glyph_enumerator* ppge) { ppge->index = 0; }

int psf_enumerate_glyphs_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph) {
    return ppge->enumerate_next(ppge, pglyph);
}

int psf_add_subset_pieces(kq_glyph* glyphs, std::uint32_t* pcount, std::uint32_t max_count,
                          std::uint32_t max_pieces, kq_font* font) {
    std::uint32_t count = *pcount;
    // count grows inside the loop, so appended pieces are visited in turn and their own pieces
    // follow. Nothing is checked for duplicates here; a piece shared by two glyphs appears twice
    // until the list is sorted.
    for (std::uint32_t i = 0; i < count; ++i) {
        kq_glyph_info_t info{};
        // Near the end of the storage the piece count is asked for first. With max_count 10 and
        // max_pieces 2, a count of 8 goes straight on and a count of 9 takes this path. max_pieces
        // must therefore be no less than the pieces any one glyph can have.
        if (std::uint64_t{count} + max_pieces > max_count) {
            // Ask for the number of pieces first, to be sure they fit.
            const int code = font->procs.glyph_info(font, glyphs[i], nullptr, GLYPH_INFO_NUM_PIECES, &info);
            // A glyph the font cannot describe adds no pieces and is no error; it stays in the
            // list.
            if (code < 0) continue;
            if (info.num_pieces < 0 || std::uint64_t{count} + static_cast<std::uint32_t>(info.num_pieces) > max_count) {
                *pcount = count;
                return kq_error_rangecheck;
            }
            if (info.num_pieces == 0) continue;   // nothing to add: no second look at the glyph
        }
        info = {};
        // The font writes the pieces directly behind the current end. They become part of the list
        // only when count is raised after a successful call.
        info.pieces = glyphs + count;
        const int code = font->procs.glyph_info(font, glyphs[i], nullptr,
                                                GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info);
        if (code >= 0 && info.num_pieces > 0) count += static_cast<std::uint32_t>(info.num_pieces);
    }
    *pcount = count;
    return 0;
}

namespace {

// Sorts and removes duplicates through a bit per value when every glyph
// lies in one block of 2^16 values (glyph indices and CIDs of one font
// do): no comparisons.  False, nothing changed, when they do not.
bool sort_glyphs_by_bits(kq_glyph* glyphs, int count, int* pkept) {
    // Reads the first glyph at once, so the list must not be empty.
    const kq_glyph block = glyphs[0] >> 16;
    std::uint32_t low = 0xffff, high = 0;
    bool one_block = true;
    for (int i = 0; i < count; ++i) {
        const kq_glyph g = glyphs[i];
        one_block &= (g >> 16) == block;
        const auto v = static_cast<std::uint32_t>(g & 0xffff);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!one_block) return false;
    std::uint64_t bits[1024];
    const std::uint32_t first = low >> 6, last = high >> 6;
    // The array starts uninitialized, so just the words between the lowest and highest value are
    // cleared, and only those are read later.
    std::fill(bits + first, bits + last + 1, std::uint64_t{0});
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(glyphs[i] & 0xffff);
        bits[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    int kept = 0;
    // Taking words upwards and the lowest set bit of each gives ascending order, and equal glyphs
    // share a bit. Value 130 is bit 2 of word 2 and returns as (2 << 6) | 2. There are no more
    // bits than input glyphs, so the results fit in the same array.
    for (std::uint32_t w = first; w <= last; ++w)
        for (std::uint64_t m = bits[w]; m; m &= m - 1)
            glyphs[kept++] = (block << 16) | (std::uint64_t{w} << 6) | static_cast<std::uint64_t>(std::countr_zero(m));
    *pkept = kept;
    return true;
}

}  // namespace

int psf_sort_glyphs(kq_glyph* glyphs, int count) {
    if (count <= 0) return 0;
    int kept = 0;
    // When the glyphs span several blocks the list is still untouched, and the sorting below takes
    // over.
    if (count >= 32 && sort_glyphs_by_bits(glyphs, count, &kept)) return kept;
    // Lists often come in order with a few glyphs appended (the pieces of
    // composites): the ordered start is kept, the rest sorted and merged in
    // from the end.
    int run = 1;
    while (run < count && glyphs[run - 1] <= glyphs[run]) ++run;
    const int rest = count - run;
    constexpr int merge_room = 512;
    if (rest > 0 && rest <= merge_room) {
        kq_glyph tail[merge_room];
        std::copy(glyphs + run, glyphs + count, tail);
        std::sort(tail, tail + rest);
        // Merging from the back needs only the tail copied out, because the write position never
        // falls below the unread part of the ordered start. For {1, 4, 9, 3} the tail is {3}: 9
        // and 4 move up one place, 3 goes to index 1, and 1 stays put.
        int a = run - 1, b = rest - 1, to = count - 1;
        while (a >= 0 && b >= 0) {   // the larger of the two last ones, without a branch on which
            const kq_glyph x = glyphs[a], y = tail[b];
            const bool from_start = x > y;
            glyphs[to--] = from_start ? x : y;
            a -= from_start;
            b -= !from_start;
        }
        while (b >= 0) glyphs[to--] = tail[b--];
    } else if (rest > 0) {
        std::sort(glyphs, glyphs + count);
    }
    // Both the merge and the full sort leave equal glyphs side by side, as std::unique requires.
    return static_cast<int>(std::unique(glyphs, glyphs + count) - glyphs);
}

int psf_sorted_glyphs_index_of(const kq_glyph* glyphs, int count, kq_glyph glyph) {
    int hi = count - 1;
    // Besides ending early, this sets up what the loop keeps true: glyphs[lo] <= glyph <=
    // glyphs[hi].
    if (hi < 0 || glyph < glyphs[0] || glyph > glyphs[hi]) return -1;
    int lo = 0;
    // Stops when lo and hi are neighbours or equal, leaving two candidates. In {3, 5, 9, 12} a
    // search for 9 moves lo to 1, then to 2, and finds it there.
    while (hi - lo > 1) {
        const int mid = (lo + hi) >> 1;
        if (glyph < glyphs[mid]) hi = mid;
        else lo = mid;
    }
    return glyphs[lo] == glyph ? lo : glyphs[hi] == glyph ? hi : -1;
}

bool psf_sorted_glyphs_include(const kq_glyph* glyphs, int count, kq_glyph glyph) {
    return psf_sorted_glyphs_index_of(glyphs, count, glyph) >= 0;
}

int psf_check_outline_glyphs(kq_font* pfont, psf_glyph_enumerator* ppge, psf_glyph_data_proc glyph_data) {
    // Writing mode 0 asks for the WIDTH0 member; mode 1 shifts the flag to the next bit, so the
    // width checked is the one for the font's own direction.
    const int members = GLYPH_INFO_WIDTH0 << pfont->WMode;
    std::uint32_t good = 0;
    kq_glyph glyph;
    int code;
    psf_enumerate_glyphs_reset(ppge);
    while ((code = psf_enumerate_glyphs_next(ppge, &glyph)) != 1) {
        if (code < 0) return code;
        kq_glyph_data_t gdata{};
        kq_font* ignore_font = nullptr;
        code = glyph_data(pfont, glyph, &gdata, &ignore_font);
        if (code < 0) {
            if (code == kq_error_undefined) continue;   // a name with no charstring
            return code;
        }
        // The data is fetched only to prove that it can be, and is released before the width
        // check, whose early exits would otherwise leak it.
        kq_glyph_data_free(&gdata, "psf_check_outline_glyphs");
        kq_glyph_info_t info{};
        code = pfont->procs.glyph_info(pfont, glyph, nullptr, members, &info);
        if (code == kq_error_invalidfont) continue;   // defined but broken
        if (code < 0) return code;
        // The walk goes on after the first good glyph, so a later error of another kind still
        // fails the font.
        ++good;
    }
    return good ? 0 : kq_error_invalidfont;
}

int psf_get_outline_glyphs(psf_outline_glyphs_t* pglyphs, kq_font* font, const kq_glyph* orig_subset_glyphs,
                           std::uint32_t orig_subset_size, psf_glyph_data_proc glyph_data) {
    kq_glyph* subset_glyphs = nullptr;
    std::uint32_t subset_size = 0;
    if (orig_subset_glyphs) {
        if (orig_subset_size > pglyphs->subset_capacity) return kq_error_limitcheck;
        subset_glyphs = pglyphs->subset_data;
        // memmove, because the caller's list may already lie in subset_data.
        if (orig_subset_size) std::memmove(subset_glyphs, orig_subset_glyphs, orig_subset_size * sizeof(kq_glyph));
        subset_size = orig_subset_size;
    }
    psf_glyph_enumerator genum;
    // An empty subset stays in list form, so the check finds no good glyph and fails; without a
    // subset the whole font is checked.
    psf_enumerate_list_begin(&genum, font, subset_glyphs, orig_subset_glyphs ? subset_size : 0, GLYPH_SPACE_NAME);
    int code = psf_check_outline_glyphs(font, &genum, glyph_data);
    if (code < 0) return code;

    kq_glyph notdef = kq_no_glyph;
    // Searches the whole font, since the subset need not contain the .notdef.
    psf_enumerate_list_begin(&genum, font, nullptr, 0, GLYPH_SPACE_NAME);
    kq_glyph glyph;
    while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
        if (code < 0) break;   // the .notdef is looked for, not required of the walk
        if (kq_font_glyph_is_notdef(font, glyph)) {
            notdef = glyph;
            break;
        }
    }

    if (subset_glyphs) {
        if (pglyphs->subset_capacity == 0) return kq_error_rangecheck;
        // One place is held back for the .notdef: with a capacity of 10, subset and pieces may
        // fill 9. The test for zero above keeps this subtraction from wrapping around.
        code = psf_add_subset_pieces(subset_glyphs, &subset_size, pglyphs->subset_capacity - 1, 2, font);
        if (code < 0) return code;
        // Only a subset requires a .notdef; for a whole font kq_no_glyph is passed on in the
        // result.
        if (notdef == kq_no_glyph) return kq_error_rangecheck;
        // Keep the glyphs the font knows, in order.
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < subset_size; ++i) {
            kq_glyph_info_t info{};
            if (font->procs.glyph_info(font, subset_glyphs[i], nullptr, GLYPH_INFO_NUM_PIECES, &info) >= 0)
                subset_glyphs[kept++] = subset_glyphs[i];
        }
        // Added even if the subset already holds it, as the sort removes the duplicate.
        subset_glyphs[kept++] = notdef;
        subset_size = static_cast<std::uint32_t>(psf_sort_glyphs(subset_glyphs, static_cast<int>(kept)));
    }
    // The result fields are set only on success, though subset_data may have been changed by a
    // call that fails.
    pglyphs->notdef = notdef;
    pglyphs->subset_glyphs = subset_glyphs;
    pglyphs->subset_size = subset_size;
    return 0;
}

int psf_type1_glyph_data(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont) {
    // The cast is unchecked, so the caller must pass a Type 1 font.
    auto* pfont = static_cast<kq_font_type1*>(font);
    *ppfont = font;
    if (pfont->data.procs.glyph_data == nullptr) return kq_error_invalidfont;
    return pfont->data.procs.glyph_data(pfont, glyph, pgd);
}

int psf_get_type1_glyphs(psf_outline_glyphs_t* pglyphs, kq_font_type1* font, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size) {
    return psf_get_outline_glyphs(pglyphs, font, subset_glyphs, subset_size, psf_type1_glyph_data);
}

}  // namespace corvane
