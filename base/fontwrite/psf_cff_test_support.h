// Test support: a reader of compact (CFF) font programs, written
// independently of the writer, for the writer's tests and fuzz target.  It
// takes a program apart (INDEXes, DICTs, Encoding, charset, FDSelect,
// Private DICTs and subroutines; every read bounds-checked) and makes a
// Type 2 font record over what it read, so our own Type 2 interpreter can
// draw the written glyphs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/known_encodings.h"
#include "base/memory/memory.h"
#include "base/type1/t1_interp.h"

namespace corvane::testing {

// Takes a compact font program apart into vectors and maps, then lends them to a Type 2 font
// record for drawing. Control starts in parse, which walks the four leading INDEXes and then
// follows the offsets held in the Top DICT; index, parse_dict and read_private do the pieces, and
// card reads the integers of the tables. Once parse has succeeded, cff_read_font::make builds a
// record whose callbacks look up glyphs and subroutines in the reader, so the reader must outlive
// the record. Use a fresh reader for each program, as parse appends to several lists without
// clearing them.
struct cff_reader {
    using bytes = std::vector<std::uint8_t>;
    using dict = std::map<int, std::vector<double>>;   // operator (32 + n for 12 n) -> operands
    struct private_part {
        dict d;
        std::vector<bytes> subrs;
        // The offset counts from the start of the whole program, not from the DICT that names it.
        std::size_t offset = 0, size = 0;
        std::size_t after = 0;   // first byte after the DICT
    };

    // Borrowed from the caller of parse and read only while parsing; the INDEX items are copies.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::string error;

    int header_offsize = 0;
    std::vector<bytes> names, top_dicts, strings, gsubrs, charstrings;
    dict top;
    std::vector<std::uint16_t> charset;   // SID (or CID) of every glyph; 0 for glyph 0
    // Stays -1 when the Top DICT names a predefined encoding; otherwise it is the raw format byte,
    // 0 or 128, where 128 is the supplement bit.
    int encoding_format = -1;
    std::vector<std::uint8_t> codes;      // code of glyph 1, 2, ...
    std::vector<std::pair<std::uint8_t, std::uint16_t>> supplements;
    std::size_t encoding_size = 0;
    int fdselect_format = -1;
    std::size_t fdselect_size = 0;
    std::vector<std::uint8_t> fd_of_glyph;
    private_part priv;                    // non-CID fonts
    // Runs parallel to fd_privates: the same position in both is the FD number that fd_of_glyph
    // holds.
    std::vector<dict> fd_dicts;
    std::vector<private_part> fd_privates;

    // Keeps the first reason only, so a detailed message from index survives the broader one its
    // caller adds. Returns false so that a check can fail and return in one statement.
    bool fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }
    // The ROS operator (12 30, stored as 62) is what marks a CID-keyed program.
    bool is_cid() const { return top.count(32 + 30) != 0; }
    // Gives dflt both when the operator is absent and when it has too few operands. parse relies
    // on this by reading an absent offset as 0.
    double top_value(int op, std::size_t i = 0, double dflt = 0) const {
        const auto it = top.find(op);
        return it == top.end() || it->second.size() <= i ? dflt : it->second[i];
    }

    // Reads n bytes, high byte first, so 01 02 gives 258. More than four would not fit the result;
    // on failure *v is left untouched.
    bool card(std::size_t at, int n, std::uint32_t* v) const {
        if (at + static_cast<std::size_t>(n) > size || n < 1 || n > 4) return false;
        std::uint32_t r = 0;
        for (int i = 0; i < n; ++i) r = r << 8 | data[at + static_cast<std::size_t>(i)];
        *v = r;
        return true;
    }
    // An INDEX at *pat: its items; *pat moves past it.
    bool index(std::size_t* pat, std::vector<bytes>* items) {
        std::uint32_t count;
        if (!card(*pat, 2, &count)) return fail("INDEX count");
        items->clear();
        // An empty INDEX is the count alone, with no offSize, offsets or data, so it takes exactly
        // two bytes.
        if (count == 0) {
            *pat += 2;
            return true;
        }
        std::uint32_t osize;
        if (!card(*pat + 2, 1, &osize) || osize < 1 || osize > 4) return fail("INDEX offSize");
        const std::size_t offs = *pat + 3;
        // Offsets in an INDEX count from the byte before the data, hence the -1. With the INDEX at
        // 0, two items and offSize 1, offs is 3 and base is 5, so offset 1 means byte 6, right
        // after the three offsets.
        const std::size_t base = offs + (count + 1) * osize - 1;
        std::uint32_t prev;
        if (!card(offs, static_cast<int>(osize), &prev) || prev != 1) return fail("INDEX first offset");
        for (std::uint32_t i = 1; i <= count; ++i) {
            std::uint32_t o;
            // Offsets may repeat, which gives an empty item, but must not go down. As o is the
            // exclusive end of the item, base + o may equal size.
            if (!card(offs + i * osize, static_cast<int>(osize), &o) || o < prev || base + o > size)
                return fail("INDEX offset");
            items->emplace_back(data + base + prev, data + base + o);
            prev = o;
        }
        *pat = base + prev;
        return true;
    }
    // Collects operands until an operator takes them all. An operator that comes twice keeps the
    // later operands, and *out is not cleared first.
    bool parse_dict(const std::uint8_t* p, std::size_t n, dict* out) {
        std::vector<double> operands;
        for (std::size_t i = 0; i < n;) {
            const int b0 = p[i];
            if (b0 <= 21) {
                int op = b0;
                ++i;
                if (b0 == 12) {
                    if (i >= n) return fail("DICT escape cut");
                    // Adding 32 keeps two-byte operators clear of the one-byte ones, which end at
                    // 21: 12 36 becomes 68.
                    op = 32 + p[i++];
                }
                (*out)[op] = operands;
                operands.clear();
            } else if (b0 == 28) {
                if (i + 3 > n) return fail("DICT shortint cut");
                // The cast to 16 bits restores the sign: 28 ff 38 gives -200.
                operands.push_back(static_cast<std::int16_t>(p[i + 1] << 8 | p[i + 2]));
                i += 3;
            } else if (b0 == 29) {
                if (i + 5 > n) return fail("DICT longint cut");
                const std::uint32_t u = static_cast<std::uint32_t>(p[i + 1]) << 24 | p[i + 2] << 16 | p[i + 3] << 8 | p[i + 4];
                operands.push_back(static_cast<std::int32_t>(u));
                i += 5;
            } else if (b0 == 30) {
                std::string text;
                bool end = false;
                // Packs two characters to a byte, high nibble first, up to the nibble f. The bytes
                // e2 a2 5f give -2.25. An f in the high half leaves the low half unread, and the
                // loop step still moves i past that byte.
                for (++i; i < n && !end; ++i) {
                    for (int k = 0; k < 2 && !end; ++k) {
                        const int nib = k == 0 ? p[i] >> 4 : p[i] & 15;
                        if (nib <= 9) text += static_cast<char>('0' + nib);
                        else if (nib == 0xa) text += '.';
                        else if (nib == 0xb) text += 'e';
                        else if (nib == 0xc) text += "e-";
                        else if (nib == 0xe) text += '-';
                        else if (nib == 0xf) end = true;
                        else return fail("DICT real nibble");
                    }
                }
                if (!end) return fail("DICT real cut");
                operands.push_back(std::strtod(text.c_str(), nullptr));
            } else if (b0 >= 32 && b0 <= 246) {
                // One byte covers -107 to 107, with 139 standing for 0.
                operands.push_back(b0 - 139);
                ++i;
            } else if (b0 >= 247 && b0 <= 254) {
                if (i + 2 > n) return fail("DICT number cut");
                // Two bytes carry on where the single byte stops: 247 0 is 108 and 250 255 is
                // 1131, while 251 to 254 mirror this as -108 to -1131.
                const int w = (b0 <= 250 ? b0 - 247 : b0 - 251) * 256 + p[i + 1] + 108;
                operands.push_back(b0 <= 250 ? w : -w);
                i += 2;
            } else {
                // Reached by 22 to 27, 31 and 255, which start neither a number nor an operator
                // here.
                return fail("DICT reserved byte");
            }
        }
        if (!operands.empty()) return fail("DICT operands without operator");
        return true;
    }
    // The owner is the Top DICT of a plain font or one Font DICT of a CID-keyed one. Operator 18
    // gives the size first and the offset second.
    bool read_private(const dict& owner, private_part* pp) {
        const auto it = owner.find(18);
        if (it == owner.end() || it->second.size() != 2) return fail("no Private");
        pp->size = static_cast<std::size_t>(it->second[0]);
        pp->offset = static_cast<std::size_t>(it->second[1]);
        // The offset is tested first so that the subtraction cannot wrap below zero.
        if (pp->offset > size || pp->size > size - pp->offset) return fail("Private outside");
        if (!parse_dict(data + pp->offset, pp->size, &pp->d)) return false;
        pp->after = pp->offset + pp->size;
        const auto subrs = pp->d.find(19);
        if (subrs != pp->d.end()) {
            // The Subrs offset counts from the start of the Private DICT, unlike the offsets in
            // the Top DICT. A font without operator 19 keeps an empty list.
            std::size_t at = pp->offset + static_cast<std::size_t>(subrs->second.at(0));
            if (!index(&at, &pp->subrs)) return false;
        }
        return true;
    }

    bool parse(const std::uint8_t* d, std::size_t n) {
        data = d;
        size = n;
        // Only major version 1 with a four-byte header is accepted, which is why the first INDEX
        // is read at byte 4.
        if (n < 4 || d[0] != 1 || d[2] != 4) return fail("header");
        header_offsize = d[3];
        std::size_t at = 4;
        // These four INDEXes follow one another without offsets of their own, so each can be found
        // only by reading the one before it; at carries the position along.
        if (!index(&at, &names) || !index(&at, &top_dicts) || !index(&at, &strings) || !index(&at, &gsubrs))
            return false;
        if (names.size() != 1 || top_dicts.size() != 1) return fail("one font expected");
        if (!parse_dict(top_dicts[0].data(), top_dicts[0].size(), &top)) return false;
        at = static_cast<std::size_t>(top_value(17, 0, 0));
        // Offset 0 would be the header, so it serves as the mark of a missing operator. The glyph
        // count found here sizes the charset and FDSelect reads below.
        if (at == 0 || !index(&at, &charstrings)) return fail("CharStrings");
        const std::size_t nglyphs = charstrings.size();
        // charset format 0.
        charset.assign(nglyphs, 0);
        at = static_cast<std::size_t>(top_value(15, 0, 0));
        // Without an offset the charset stays all zero, and no glyph gets a SID from it.
        if (at != 0) {
            std::uint32_t fmt;
            if (!card(at, 1, &fmt) || fmt != 0) return fail("charset format");
            for (std::size_t g = 1; g < nglyphs; ++g) {
                std::uint32_t sid;
                // Glyph 0 has no entry, so glyph 1 is read right after the format byte and glyph 3
                // at at + 5.
                if (!card(at + 1 + 2 * (g - 1), 2, &sid)) return fail("charset cut");
                charset[g] = static_cast<std::uint16_t>(sid);
            }
        }
        at = static_cast<std::size_t>(top_value(16, 0, 0));
        // The values 0 and 1 name the predefined Standard and Expert encodings and are not
        // offsets.
        if (at > 1) {
            std::uint32_t fmt, ncodes;
            // The low seven bits are the format, of which only 0 is read; the high bit says that
            // supplements follow the codes.
            if (!card(at, 1, &fmt) || (fmt & 0x7f) != 0 || !card(at + 1, 1, &ncodes)) return fail("Encoding");
            encoding_format = static_cast<int>(fmt);
            std::size_t p = at + 2;
            for (std::uint32_t i = 0; i < ncodes; ++i, ++p) {
                std::uint32_t c;
                if (!card(p, 1, &c)) return fail("Encoding cut");
                codes.push_back(static_cast<std::uint8_t>(c));
            }
            if (fmt & 0x80) {
                std::uint32_t nsups;
                if (!card(p++, 1, &nsups)) return fail("supplements");
                // A supplement is a code and a two-byte SID, giving a further code to a glyph that
                // is already encoded.
                for (std::uint32_t i = 0; i < nsups; ++i, p += 3) {
                    std::uint32_t c, sid;
                    if (!card(p, 1, &c) || !card(p + 1, 2, &sid)) return fail("supplement cut");
                    supplements.emplace_back(static_cast<std::uint8_t>(c), static_cast<std::uint16_t>(sid));
                }
            }
            // Three codes and one supplement make 2 + 3 + 1 + 3 = 9 bytes.
            encoding_size = p - at;
        }
        // A plain font ends here, with fdselect_format still -1 and the FD lists empty.
        if (!is_cid()) return read_private(top, &priv);
        // FDSelect and FDArray.
        at = static_cast<std::size_t>(top_value(32 + 37, 0, 0));
        std::uint32_t fmt;
        if (at == 0 || !card(at, 1, &fmt)) return fail("FDSelect");
        fdselect_format = static_cast<int>(fmt);
        fd_of_glyph.assign(nglyphs, 0);
        if (fmt == 0) {
            for (std::size_t g = 0; g < nglyphs; ++g) {
                std::uint32_t v;
                if (!card(at + 1 + g, 1, &v)) return fail("FDSelect cut");
                fd_of_glyph[g] = static_cast<std::uint8_t>(v);
            }
            fdselect_size = 1 + nglyphs;
        } else if (fmt == 3) {
            std::uint32_t nranges, first, fd, next;
            if (!card(at + 1, 2, &nranges)) return fail("FDSelect ranges");
            for (std::uint32_t r = 0; r < nranges; ++r) {
                // Each range is three bytes, a first glyph and an FD, and ends where the next one
                // starts. The read of next at p + 3 therefore takes the following range's first
                // glyph or, after the last range, the closing glyph number.
                const std::size_t p = at + 3 + 3 * r;
                if (!card(p, 2, &first) || !card(p + 2, 1, &fd) || !card(p + 3, 2, &next) || next < first ||
                    next > nglyphs)
                    return fail("FDSelect range");
                for (std::uint32_t g = first; g < next; ++g) fd_of_glyph[g] = static_cast<std::uint8_t>(fd);
            }
            // Format byte, two-byte count, three bytes a range and the two-byte closing glyph: two
            // ranges take 11.
            fdselect_size = 5 + 3 * nranges;
        } else {
            return fail("FDSelect format");
        }
        at = static_cast<std::size_t>(top_value(32 + 36, 0, 0));
        std::vector<bytes> fds;
        if (at == 0 || !index(&at, &fds)) return fail("FDArray");
        for (const bytes& b : fds) {
            fd_dicts.emplace_back();
            // Parsed straight into the list, so a failure leaves a partly filled last entry
            // behind.
            if (!parse_dict(b.data(), b.size(), &fd_dicts.back())) return false;
            fd_privates.emplace_back();
            if (!read_private(fd_dicts.back(), &fd_privates.back())) return false;
        }
        return true;
    }

    // The text of a SID.
    std::string sid_string(std::uint32_t sid) const {
        static const char* const extra[] = {"001.000", "001.001", "001.002", "001.003", "Black", "Bold",
                                            "Book", "Light", "Medium", "Regular", "Roman", "Semibold"};
        // The first 391 SIDs are the standard strings; the font's own follow, so SID 391 is
        // strings[0].
        if (sid >= 391) {
            return sid - 391 < strings.size()
                       ? std::string(strings[sid - 391].begin(), strings[sid - 391].end())
                       : std::string("?");
        }
        // SIDs 379 to 390 are the version and weight words in extra, so 380 gives 001.001. Lower
        // ones come from the known encoding table.
        if (sid >= 379) return extra[sid - 379];
        kq_const_string_name n{nullptr, 0};
        const kq_glyph g = kq_c_known_encode(sid, ENCODING_INDEX_CFFSTRINGS);
        if (g == kq_no_glyph || kq_c_glyph_name(g, &n) < 0) return "?";
        return std::string(reinterpret_cast<const char*>(n.data), n.size);
    }
    // Glyph 0 is .notdef whatever the charset says. Any other g must be below the glyph count, as
    // it is not checked here.
    std::string glyph_name(std::size_t g) const { return g == 0 ? ".notdef" : sid_string(charset[g]); }
    // A linear search by text; with duplicate names the lowest glyph wins, and -1 means none.
    int glyph_of_name(const std::string& name) const {
        for (std::size_t g = 0; g < charset.size(); ++g) {
            if (glyph_name(g) == name) return static_cast<int>(g);
        }
        return -1;
    }
    // Meaningful for a CID-keyed program only, where the charset holds CIDs. CID 0 finds glyph 0.
    int glyph_of_cid(std::uint32_t cid) const {
        for (std::size_t g = 0; g < charset.size(); ++g) {
            if (charset[g] == cid) return static_cast<int>(g);
        }
        return -1;
    }
};

// A Type 2 font record over what a reader read: glyph values are glyph
// indexes, or 0x80000000 + CID for a CID-keyed program (one record per FD,
// each drawing the glyphs of its FD).
struct cff_read_font {
    const cff_reader* r = nullptr;
    // Negative for a font that is not CID-keyed, which makes priv() pick the reader's single
    // Private DICT.
    int fd = -1;
    kq_font_type1* font = nullptr;

    static cff_read_font* of(kq_font_type1* f) { return static_cast<cff_read_font*>(f->client_data); }
    const cff_reader::private_part& priv() const {
        return fd < 0 ? r->priv : r->fd_privates[static_cast<std::size_t>(fd)];
    }
    // Turns a glyph value into a position in charstrings, or -1. The FD plays no part, so a caller
    // picks the record whose fd matches fd_of_glyph for that glyph.
    int glyph_index(kq_glyph glyph) const {
        if (r->is_cid()) return glyph >= kq_min_cid_glyph ? r->glyph_of_cid(static_cast<std::uint32_t>(glyph - kq_min_cid_glyph)) : -1;
        return glyph < r->charstrings.size() ? static_cast<int>(glyph) : -1;
    }
    static int glyph_data(kq_font_type1* f, kq_glyph glyph, kq_glyph_data_t* pgd) {
        const cff_read_font* me = of(f);
        const int g = me->glyph_index(glyph);
        if (g < 0) return kq_error_undefined;
        const auto& b = me->r->charstrings[static_cast<std::size_t>(g)];
        kq_glyph_data_from_string(pgd, b.data(), static_cast<std::uint32_t>(b.size()), nullptr);
        return 0;
    }
    // The index is used directly as a list position, so the bias must already have been added by
    // the caller.
    static int subr_data(kq_font_type1* f, int index, bool global, kq_glyph_data_t* pgd) {
        const cff_read_font* me = of(f);
        const auto& v = global ? me->r->gsubrs : me->priv().subrs;
        if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return kq_error_rangecheck;
        const auto& b = v[static_cast<std::size_t>(index)];
        kq_glyph_data_from_string(pgd, b.data(), static_cast<std::uint32_t>(b.size()), nullptr);
        return 0;
    }
    // Finds an accent or base glyph by its StandardEncoding code, going through the name: code 65
    // becomes A, which is then looked up in the charset. Either output pointer may be null when
    // the caller does not want it.
    static int seac_data(kq_font_type1* f, int ccode, kq_glyph* pglyph, kq_glyph_data_t* pgd) {
        const cff_read_font* me = of(f);
        kq_const_string_name n{nullptr, 0};
        const kq_glyph known = kq_c_known_encode(static_cast<kq_char>(ccode), ENCODING_INDEX_STANDARD);
        if (ccode < 0 || known == kq_no_glyph || kq_c_glyph_name(known, &n) < 0) return kq_error_rangecheck;
        const int g = me->r->glyph_of_name(std::string(reinterpret_cast<const char*>(n.data), n.size));
        if (g < 0) return kq_error_undefined;
        if (pglyph != nullptr) *pglyph = static_cast<kq_glyph>(g);
        return pgd != nullptr ? glyph_data(f, static_cast<kq_glyph>(g), pgd) : 0;
    }
    // The Type 2 bias, which lets short negative operands reach the first subroutines: with 100 of
    // them it is 107, so operand -107 calls number 0.
    static int bias(std::size_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

    // Makes the record (freed with release).  False when it cannot be made.
    bool make(kq_memory_t* mem, const cff_reader* reader, int fd_index) {
        r = reader;
        fd = fd_index;
        font = static_cast<kq_font_type1*>(static_cast<kq_font*>(
            kq_font_base_alloc(mem, &st_kq_font_type1, &kq_font_procs_default, nullptr, "cff read font")));
        if (font == nullptr) return false;
        font->FontType = ft_encrypted2;
        font->client_data = this;
        // A fixed 1000 units to the em, whatever matrix the program itself holds.
        font->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
        font->procs.glyph_outline = kq_type1_glyph_outline;
        // Marks the charstrings as unencrypted, with no leading bytes to skip.
        font->data.lenIV = -1;
        font->data.BlueScale = 0.039625f;
        font->data.BlueFuzz = 1;
        font->data.procs = {glyph_data, subr_data, seac_data, nullptr, nullptr};
        font->data.interpret = kq_type2_interpret_proc;
        font->data.subroutine_bias = bias(priv().subrs.size());
        font->data.global_subroutine_bias = bias(r->gsubrs.size());
        const auto value = [&](int op) {
            const auto it = priv().d.find(op);
            return it == priv().d.end() || it->second.empty() ? 0.0 : it->second[0];
        };
        // The factor 256 makes a fixed with eight fraction bits: a width of 500 becomes 128000. An
        // absent operator counts as 0.
        font->data.defaultWidthX = static_cast<fixed>(std::lround(value(20) * 256));
        font->data.nominalWidthX = static_cast<fixed>(std::lround(value(21) * 256));
        return true;
    }
    // Nothing calls this on destruction, so the owner must. Clearing the pointer makes a second
    // call harmless.
    void release() {
        if (font != nullptr) kq_free_object(font->memory, font, "cff read font");
        font = nullptr;
    }
};

}  // namespace corvane::testing
