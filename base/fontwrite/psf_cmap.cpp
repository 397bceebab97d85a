// The CMap writer.  Code-space ranges and lookup entries go out in groups
// of at most 100 (the limit of one begin...end block); codes and character
// values in lower-case hexadecimal between angle brackets.
#include "base/fontwrite/psf_cmap.h"

#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// Writes a character map as PostScript text to a stream. psf_write_cmap puts out the heading and
// identity entries, then hands over to cmap_put_ranges for the code space and to cmap_put_code_map
// twice, for the notdef entries and then the ordinary ones. Both count with one enumeration and
// write with another, because each block states its size before its entries. The small put helpers
// below carry all text to the stream. An error stops the work at once and leaves the text already
// written in place.
constexpr int max_group = 100;

// The operators for CID and notdef values, which differ only by map; character and glyph values
// use the bf operators instead. The begin strings are written right after a count and a space.
struct cmap_operators {
    const char* beginchar;
    const char* endchar;
    const char* beginrange;
    const char* endrange;
};
const cmap_operators cmap_cid_operators = {"begincidchar\n", "endcidchar\n", "begincidrange\n", "endcidrange\n"};
const cmap_operators cmap_notdef_operators = {"beginnotdefchar\n", "endnotdefchar\n", "beginnotdefrange\n",
                                              "endnotdefrange\n"};

void put_bytes(stream* s, const void* p, std::size_t n) {
    std::uint32_t written = 0;
    sputs(s, static_cast<const std::uint8_t*>(p), static_cast<std::uint32_t>(n), &written);
}
void put_text(stream* s, const char* text) { put_bytes(s, text, std::strlen(text)); }

// Meant for short pieces, as the buffer holds 63 characters and a terminator. Names and other text
// of unknown length go through put_bytes instead.
template <class... A>
void put_format(stream* s, const char* format, A... args) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    // snprintf returns the length it wanted, not what it stored, so a result of 70 is cut to the
    // 63 characters present. A negative result writes nothing.
    if (n > 0) put_bytes(s, buf, static_cast<std::size_t>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

// Two digits for each byte with leading zeros kept, since the digit count tells the code length:
// 0a ff gives <0aff>.
void pput_hex(stream* s, const std::uint8_t* pcid, int size) {
    static const char hex_digits[] = "0123456789abcdef";
    put_text(s, "<");
    for (int i = 0; i < size; ++i) {
        // Has no terminator, so it must go out by length and not through put_text.
        const char d[2] = {hex_digits[pcid[i] >> 4], hex_digits[pcid[i] & 0xf]};
        put_bytes(s, d, 2);
    }
    put_text(s, ">");
}

void pput_string_entry(stream* s, const char* prefix, const kq_const_string* pstr) {
    put_text(s, prefix);
    s_write_ps_string(s, pstr->data, pstr->size, 0);
}

// Leaves one value, a dictionary or null, for the caller to store with def or put. The leading
// space parts it from the name or array index just written.
void cmap_put_system_info(stream* s, const kq_cid_system_info_t* pcidsi) {
    if (cid_system_info_is_null(pcidsi)) {
        put_text(s, " null ");
        return;
    }
    put_text(s, " 3 dict dup begin\n");
    pput_string_entry(s, "/Registry ", &pcidsi->Registry);
    pput_string_entry(s, " def\n/Ordering ", &pcidsi->Ordering);
    put_format(s, " def\n/Supplement %d def\nend ", pcidsi->Supplement);
}

// The enumerator returns 0 for each range, a negative value for an error and a positive one at the
// end.
int cmap_put_ranges(stream* s, const kq_cmap_t* pcmap) {
    kq_cmap_ranges_enum_t renum;
    int count = 0;
    int code;
    kq_cmap_ranges_enum_init(pcmap, &renum);
    while ((code = kq_cmap_enum_next_range(&renum)) == 0) ++count;
    if (code < 0) return code;
    // Starts again from the first range, now that the count is known.
    kq_cmap_ranges_enum_init(pcmap, &renum);
    for (int done = 0; done < count;) {
        // 250 ranges go out as blocks of 100, 100 and 50; no ranges at all write no block.
        const int n = count - done < max_group ? count - done : max_group;
        put_format(s, "%d begincodespacerange\n", n);
        for (int i = 0; i < n; ++i) {
            code = kq_cmap_enum_next_range(&renum);
            // The first pass counted this many, so an early end means the two passes disagree and
            // is an error too.
            if (code != 0) return code < 0 ? code : kq_error_unregistered;
            pput_hex(s, renum.range.first, renum.range.size);
            pput_hex(s, renum.range.last, renum.range.size);
            put_text(s, "\n");
        }
        put_text(s, "endcodespacerange\n");
        done += n;
    }
    return 0;
}

// Writes one map, chosen by which: 1 is notdef, 0 the ordinary one. A font_index_only of zero or
// more keeps just that font's lookups and writes no usefont; a negative one keeps them all.
int cmap_put_code_map(stream* s, int which, const kq_cmap_t* pcmap, const cmap_operators* pcmo,
                      psf_put_name_chars_proc put_name_chars, int font_index_only) {
    // Font 0 is taken as already selected when there is at most one font. With several, -1 matches
    // no font, so the first lookup writes its usefont.
    int font_index = pcmap->num_fonts <= 1 ? 0 : -1;
    kq_cmap_lookups_enum_t lenum;
    int code;
    kq_cmap_lookups_enum_init(pcmap, which, &lenum);
    while ((code = kq_cmap_enum_next_lookup(&lenum)) == 0) {
        if (font_index_only >= 0 && lenum.entry.font_index != font_index_only) continue;
        if (font_index_only < 0 && lenum.entry.font_index != font_index) {
            put_format(s, "%d usefont\n", lenum.entry.font_index);
            font_index = lenum.entry.font_index;
        }
        // Count the entries on a copy of the enumerator.
        kq_cmap_lookups_enum_t counter = lenum;
        int count = 0;
        while ((code = kq_cmap_enum_next_entry(&counter)) == 0) ++count;
        if (code < 0) return code;
        const bool cid_values = lenum.entry.value_type == CODE_VALUE_CID || lenum.entry.value_type == CODE_VALUE_NOTDEF;
        for (int done = 0; done < count;) {
            const int n = count - done < max_group ? count - done : max_group;
            put_format(s, "%d ", n);
            const char* end_op;
            if (cid_values) {
                // Whether keys are ranges is read once a block, before its entries, so it has to
                // hold for the whole lookup.
                put_text(s, lenum.entry.key_is_range ? pcmo->beginrange : pcmo->beginchar);
                end_op = lenum.entry.key_is_range ? pcmo->endrange : pcmo->endchar;
            } else {
                put_text(s, lenum.entry.key_is_range ? "beginbfrange\n" : "beginbfchar\n");
                end_op = lenum.entry.key_is_range ? "endbfrange\n" : "endbfchar\n";
            }
            for (int i = 0; i < n; ++i) {
                code = kq_cmap_enum_next_entry(&lenum);
                if (code != 0) return code < 0 ? code : kq_error_unregistered;
                pput_hex(s, lenum.entry.key[0], lenum.entry.key_size);
                if (lenum.entry.key_is_range) pput_hex(s, lenum.entry.key[1], lenum.entry.key_size);
                const kq_const_string& v = lenum.entry.value;
                switch (lenum.entry.value_type) {
                    case CODE_VALUE_CID:
                    case CODE_VALUE_NOTDEF: {
                        // Bytes are joined high byte first and written in decimal: 01 02 gives
                        // 258.
                        long value = 0;
                        for (std::uint32_t b = 0; b < v.size; ++b)
                            value = static_cast<long>((static_cast<unsigned long>(value) << 8) | v.data[b]);
                        put_format(s, "%ld", value);
                        break;
                    }
                    case CODE_VALUE_CHARS:
                        pput_hex(s, v.data, static_cast<int>(v.size));
                        break;
                    case CODE_VALUE_GLYPH: {
                        kq_glyph glyph = 0;
                        // At most eight bytes are joined, high byte first, so 00 41 gives glyph
                        // 65.
                        for (std::uint32_t b = 0; b < v.size && b < 8; ++b) glyph = (glyph << 8) | v.data[b];
                        // The name callback is needed for glyph values only, so a map without one
                        // is refused only when such an entry turns up.
                        if (!pcmap->glyph_name) return kq_error_undefined;
                        kq_const_string name{};
                        code = pcmap->glyph_name(glyph, &name, pcmap->glyph_name_data);
                        if (code < 0) return code;
                        put_text(s, "/");
                        code = put_name_chars(s, name.data, name.size);
                        if (code < 0) return code;
                        break;
                    }
                    default:
                        return kq_error_unregistered;
                }
                put_text(s, "\n");
            }
            put_text(s, end_op);
            done += n;
        }
    }
    // A normal finish leaves the enumerator's positive end code here, which must become 0 for the
    // caller.
    return code < 0 ? code : 0;
}

}  // namespace

// The alternative name, when given, replaces the map's own in both the heading comments and the
// CMapName entry. The type is checked before anything is written.
int psf_write_cmap(const kq_memory_t*, stream* s, const kq_cmap_t* pcmap, psf_put_name_chars_proc put_name_chars,
                   const kq_const_string* alt_cmap_name, int font_index_only) {
    if (pcmap->CMapType > 2) return kq_error_rangecheck;
    const kq_const_string* cmap_name = alt_cmap_name ? alt_cmap_name : &pcmap->CMapName;
    // Without a CIDSystemInfo table the count is forced to 0, so the table is not indexed below.
    const int num_fonts = pcmap->CIDSystemInfo ? pcmap->num_fonts : 0;
    const kq_cid_system_info_t* pcidsi = pcmap->CIDSystemInfo;
    static const kq_cid_system_info_t empty{};
    // Gives the title line something to read when there are no fonts: an empty registry and
    // ordering.
    const kq_cid_system_info_t* first = num_fonts > 0 ? &pcidsi[0] : &empty;
    int code;

    // A ToUnicode map goes without the resource comments, and further down without version, system
    // info, XUID, UIDOffset and WMode.
    if (!pcmap->is_ToUnicode) {
        put_text(s, "%!PS-Adobe-3.0 Resource-CMap\n");
        put_text(s, "%%DocumentNeededResources: ProcSet (CIDInit)\n");
        put_text(s, "%%IncludeResource: ProcSet (CIDInit)\n");
        put_text(s, "%%BeginResource: CMap (");
        put_bytes(s, cmap_name->data, cmap_name->size);
        put_text(s, ")\n%%Title: (");
        put_bytes(s, cmap_name->data, cmap_name->size);
        put_text(s, " ");
        put_bytes(s, first->Registry.data, first->Registry.size);
        put_text(s, " ");
        put_bytes(s, first->Ordering.data, first->Ordering.size);
        put_format(s, " %d)\n", first->Supplement);
        // Passes through snprintf, so four percent signs are needed to write two; the put_text
        // lines are written as they stand.
        put_format(s, "%%%%Version: %g\n", static_cast<double>(pcmap->CMapVersion));
    }
    put_text(s, "/CIDInit /ProcSet findresource begin\n");
    put_text(s, "12 dict begin\nbegincmap\n");
    put_format(s, "/CMapType %d def\n", pcmap->CMapType);
    put_text(s, "/CMapName/");
    code = put_name_chars(s, cmap_name->data, cmap_name->size);
    if (code < 0) return code;
    put_text(s, " def\n");
    if (!pcmap->is_ToUnicode) {
        put_format(s, "/CMapVersion %g def\n", static_cast<double>(pcmap->CMapVersion));
        put_text(s, "/CIDSystemInfo");
        // One chosen font, or the only one, is written as a single value; any other count becomes
        // an array, filled element by element with dup, index, value and put.
        if (font_index_only >= 0 && font_index_only < num_fonts) {
            cmap_put_system_info(s, &pcidsi[font_index_only]);
        } else if (num_fonts == 1) {
            cmap_put_system_info(s, &pcidsi[0]);
        } else {
            put_format(s, " %d array\n", num_fonts);
            for (int i = 0; i < num_fonts; ++i) {
                put_format(s, "dup %d", i);
                cmap_put_system_info(s, &pcidsi[i]);
                put_text(s, "put\n");
            }
        }
        put_text(s, " def\n");
        // A negative id marks an XUID and its size is the number of values: -3 means three.
        // Without a value list the array is written empty.
        if (pcmap->uid.id < 0) {
            put_text(s, "/XUID [");
            const std::int64_t n = -pcmap->uid.id;
            for (std::int64_t i = 0; i < n && pcmap->uid.xvalues; ++i)
                put_format(s, " %ld", static_cast<long>(pcmap->uid.xvalues[i]));
            put_text(s, "] def\n");
        }
        put_format(s, "/UIDOffset %ld def\n", static_cast<long>(pcmap->UIDOffset));
        put_format(s, "/WMode %d def\n", pcmap->WMode);
    }
    code = cmap_put_ranges(s, pcmap);
    if (code < 0) return code;
    // Code space first, then notdef entries, then the ordinary map; each step returns early on
    // error, before the closing lines.
    code = cmap_put_code_map(s, 1, pcmap, &cmap_notdef_operators, put_name_chars, font_index_only);
    if (code < 0) return code;
    code = cmap_put_code_map(s, 0, pcmap, &cmap_cid_operators, put_name_chars, font_index_only);
    if (code < 0) return code;
    put_text(s, "endcmap\n");
    // The two ends close, in reverse order, the 12-entry dictionary and the CIDInit procedure set
    // opened at the top.
    put_text(s, "CMapName currentdict /CMap defineresource pop\nend end\n");
    if (!pcmap->is_ToUnicode) {
        put_text(s, "%%EndResource\n");
        put_text(s, "%%EOF\n");
    }
    return 0;
}

}  // namespace corvane
