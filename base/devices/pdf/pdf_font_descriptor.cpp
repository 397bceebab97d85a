// FontDescriptors of the PDF writer: the metrics and flags computed from the
// glyphs copied, and the dictionary written at document end.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/font/known_encodings.h"
#include "base/truetype/type42.h"
#include "base/stream/stream.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Compares by stored length as well as bytes, so a longer name that merely starts with `s` does
// not match, and no terminating NUL is needed in `g.name`. A glyph without a name matches nothing.
bool fd_name_is(const pdf_fd_glyph_t& g, const char* s) {
    const std::size_t n = std::strlen(s);
    return g.name != nullptr && g.name_size == n && std::memcmp(g.name, s, n) == 0;
}

// A compiled-in name coded in StandardEncoding (.notdef and its leading parts
// count as known).
bool fd_name_is_standard(const pdf_fd_glyph_t& g) {
    // Nameless counts as non-standard, so a single nameless glyph is enough to make a non-CID font
    // symbolic in pdf_compute_descriptor_values.
    if (g.name == nullptr) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(g.name);
    const kq_glyph known = kq_c_name_glyph(bytes, g.name_size);
    if (known == kq_no_glyph) {
        return false;
    }
    // Comparing `name_size` bytes is what lets leading parts through: ".not" compares four bytes
    // and passes. The limit of 7 keeps memcmp inside the literal.
    if (g.name_size <= 7 && std::memcmp(g.name, ".notdef", g.name_size) == 0) {
        return true;
    }
    // A known name may still have no code in the encoding. Aacute is such a name: it is found
    // above, decodes to kq_no_char here and so makes the font symbolic.
    return kq_c_decode(known, 0) != kq_no_char;
}

}  // namespace

// One pass over the glyphs gathers the box, the widths and the heights of single-letter names; the
// flags and fallback values are derived afterwards, in an order that matters because later steps
// read earlier results. Glyph coordinates are expected in 1000 units per em. `*out` is assigned as
// a whole at the end, so nothing the caller had there survives.
void pdf_compute_descriptor_values(const pdf_fd_input_t* in, const pdf_fd_glyph_t* glyphs,
                                   int num_glyphs, pdf_font_descriptor_values_t* out) {
    pdf_font_descriptor_values_t desc{};
    const bool is_cid = in->FontType == ft_CID_encrypted || in->FontType == ft_CID_TrueType;
    const bool pdfa_tt = in->pdfa && in->FontType == ft_TrueType;
    bool use_bbox = true;
    kq_int_rect bbox;
    // The box starts inside out so that the first glyph sets all four sides; starting from zeros
    // would wrongly force the origin into it.
    bbox.p.x = bbox.p.y = INT_MAX;
    bbox.q.x = bbox.q.y = INT_MIN;
    // A box supplied for a CID font replaces the union of the glyph boxes entirely, and Ascent
    // comes from its top instead of from the tallest glyph.
    if (is_cid && in->has_cid_bbox) {
        bbox = in->cid_bbox;
        desc.Ascent = bbox.q.y;
        use_bbox = false;
    }
    // Holds the common width while one is still possible, and INT_MIN once the glyphs are found to
    // differ. `have_width` tells a first width of 0 from no width yet.
    int fixed_width = 0;
    bool have_width = false, notdef_seen = false;
    int cap_height = 0, x_height = 0, ascender = 0, descender = 0;
    bool have_colon = false, have_period = false, have_I = false, small_present = false;
    kq_rect bbox_colon{}, bbox_period{}, bbox_I{};
    for (int i = 0; i < num_glyphs; ++i) {
        const pdf_fd_glyph_t& g = glyphs[i];
        if (use_bbox) {
            const int llx = static_cast<int>(g.box.p.x), lly = static_cast<int>(g.box.p.y);
            const int urx = static_cast<int>(g.box.q.x), ury = static_cast<int>(g.box.q.y);
            bbox.p.x = std::min(bbox.p.x, llx);
            bbox.p.y = std::min(bbox.p.y, lly);
            bbox.q.x = std::max(bbox.q.x, urx);
            bbox.q.y = std::max(bbox.q.y, ury);
            // A glyph built of pieces still widens the box but does not raise Ascent. If nothing
            // sets Ascent, the top of the box is used after the loop.
            if (g.num_pieces == 0 && ury > desc.Ascent) {
                desc.Ascent = ury;
            }
        }
        // The first .notdef decides MissingWidth. For a fixed-pitch font the common width replaces
        // it further down.
        if (g.is_notdef && !notdef_seen) {
            desc.MissingWidth = static_cast<int>(g.wx);
            notdef_seen = true;
        }
        if (g.wy != 0) {
            fixed_width = INT_MIN;   // proportional
        } else if (!have_width) {
            fixed_width = static_cast<int>(g.wx);
            have_width = true;
        } else if (fixed_width != INT_MIN && static_cast<int>(g.wx) != fixed_width) {
            // Widths are compared as integers, so 600.2 and 600.9 are equal while 600 and 601 make
            // the font proportional.
            fixed_width = INT_MIN;
        }
        // One non-standard name settles the matter for the whole font, and testing the flag first
        // spares the name lookup for the remaining glyphs. CID fonts are never judged this way, as
        // their glyphs need not have names.
        if ((desc.Flags & FONT_IS_SYMBOLIC) == 0 && !is_cid && !fd_name_is_standard(g)) {
            desc.Flags |= FONT_IS_SYMBOLIC;
        }
        if (g.name == nullptr) {
            continue;
        }
        const int top = static_cast<int>(g.box.q.y), bottom = static_cast<int>(g.box.p.y);
        if (fd_name_is(g, "colon")) {
            bbox_colon = g.box;
            have_colon = true;
        } else if (fd_name_is(g, "period")) {
            bbox_period = g.box;
            have_period = true;
        } else if (g.name_size == 1) {
            const char c = g.name[0];
            if (c >= 'A' && c <= 'Z') {
                cap_height = std::max(cap_height, top);
                if (c == 'I') {
                    bbox_I = g.box;
                    have_I = true;
                }
            } else if (c >= 'a' && c <= 'z') {
                // Noted for all lowercase letters, even those that give no height below; a font in
                // which it stays false is flagged as all capitals.
                small_present = true;
                switch (c) {
                    case 'b': case 'd': case 'f': case 'h': case 'k': case 'l': case 't':
                        ascender = std::max(ascender, top);
                        break;
                    case 'g': case 'p': case 'q': case 'y':
                        // These letters hang below the baseline but their tops sit at the
                        // x-height, so they serve both measurements.
                        descender = std::min(descender, bottom);
                        x_height = std::max(x_height, top);
                        break;
                    case 'j':
                        // The dot of j rises above the x-height, so only its bottom is used.
                        descender = std::min(descender, bottom);
                        break;
                    case 'i':
                        // The dot would distort the x-height and there is no descender, so i
                        // contributes nothing beyond `small_present`.
                        break;
                    default:
                        x_height = std::max(x_height, top);
                        break;
                }
            }
        }
    }
    if (num_glyphs == 0 && use_bbox) {
        // Without glyphs the box is still inside out; its INT_MIN and INT_MAX sides would
        // otherwise end up in Ascent, Descent and StemV.
        bbox = kq_int_rect{};
    }
    // Symbolic and nonsymbolic exclude each other. Heights, slant and serifs are taken from
    // letters found by name, so they are derived just for the nonsymbolic case and stay 0
    // otherwise.
    if ((desc.Flags & FONT_IS_SYMBOLIC) == 0) {
        desc.Flags |= FONT_IS_ADOBE_ROMAN;
        desc.XHeight = x_height;
        desc.CapHeight = cap_height;
        if (!small_present && !pdfa_tt) {
            desc.Flags |= FONT_IS_ALL_CAPS;
        }
        if (have_colon && have_period) {
            // A colon is a period with a second dot above it, so the difference of the two boxes
            // is the vector from the lower dot to the upper. With dy 400 and dx 0 the angle is 90
            // - 90 = 0; with dx 60 it is 81 - 90 = -9, negative for a lean to the right as PDF
            // defines ItalicAngle.
            const double dy = (bbox_colon.q.y - bbox_colon.p.y) - (bbox_period.q.y - bbox_period.p.y);
            const double dx = (bbox_colon.q.x - bbox_colon.p.x) - (bbox_period.q.x - bbox_period.p.x);
            int angle = static_cast<int>(std::atan2(dy, dx) * 57.29577951308232) - 90;
            // atan2 less 90 can go down to -270. Adding half turns keeps the slope of the line but
            // drops its direction, so -180 becomes 0.
            while (angle < -90) {
                angle += 180;
            }
            while (angle > 90) {
                angle -= 180;
            }
            angle = std::clamp(angle, -30, 30);
            // Small differences between the dots are treated as upright: dx 5 over dy 400 gives
            // -1, which becomes 0 and leaves the italic flag off.
            if (angle >= -2 && angle <= 2) {
                angle = 0;
            }
            desc.ItalicAngle = angle;
            if (angle != 0) {
                desc.Flags |= FONT_IS_ITALIC;
            }
        }
        if (have_I) {
            const double wp = bbox_period.q.x - bbox_period.p.x;
            const double wI = bbox_I.q.x - bbox_I.p.x;
            desc.StemV = static_cast<int>(wp);
            if (wp > wI * 2.5 || wp > (bbox_period.q.y - bbox_period.p.y) / 4) {
                desc.Flags |= FONT_IS_SERIF;
            }
        }
    }
    if (desc.Ascent == 0) {
        desc.Ascent = bbox.q.y;
    }
    desc.Descent = bbox.p.y;
    // Lowercase letters that barely descend, or are nearly as tall as the ascenders, are taken as
    // small capitals. With descender and Descent at -210, XHeight 480 and ascender 720, neither
    // -210 > -70 nor 480 > 648 holds, so the flag stays off. Descent and XHeight must be set
    // before this test.
    if ((desc.Flags & (FONT_IS_SYMBOLIC | FONT_IS_ALL_CAPS)) == 0 && !pdfa_tt &&
        (descender > desc.Descent / 3 || desc.XHeight > ascender * 0.9)) {
        desc.Flags |= FONT_IS_SMALL_CAPS;
    }
    // The test for a positive width rejects both the INT_MIN mark and fonts whose widths are all
    // 0.
    if (have_width && fixed_width > 0 && !pdfa_tt) {
        desc.Flags |= FONT_IS_FIXED_WIDTH;
        desc.MissingWidth = desc.MaxWidth = desc.AvgWidth = fixed_width;
    }
    // Reached for symbolic fonts and for fonts without capitals. Ascent has its final value by
    // now.
    if (desc.CapHeight == 0) {
        desc.CapHeight = desc.Ascent;
    }
    if (desc.StemV == 0) {
        desc.StemV = static_cast<int>(bbox.q.x * 0.15);
    }
    desc.FontBBox = bbox;
    *out = desc;
}

// Prints the entries inside a dictionary the caller has already opened. The box and the name are
// not among them; pdf_write_FontDescriptor puts those out itself.
void pdf_write_FontDescriptor_items(stream* s, const pdf_font_descriptor_values_t* v) {
    struct item {
        const char* key;
        int value;
    };
    const item required_items[] = {{"Ascent", v->Ascent},
                                   {"CapHeight", v->CapHeight},
                                   {"Descent", v->Descent},
                                   {"ItalicAngle", v->ItalicAngle},
                                   {"StemV", v->StemV}};
    // PDF gives these keys a default of 0, so a zero value can be left out; the required keys
    // above are written even when 0.
    const item optional_items[] = {{"AvgWidth", v->AvgWidth},   {"Leading", v->Leading},
                                   {"MaxWidth", v->MaxWidth},   {"MissingWidth", v->MissingWidth},
                                   {"StemH", v->StemH},         {"XHeight", v->XHeight}};
    pprintd1(s, "/Flags %d\n", v->Flags);
    for (const item& it : required_items) {
        pprints1(s, "/%s", it.key);
        pprintd1(s, " %d\n", it.value);
    }
    for (const item& it : optional_items) {
        if (it.value != 0) {
            pprints1(s, "/%s", it.key);
            pprintd1(s, " %d\n", it.value);
        }
    }
}

// Measures the glyphs in the base font's copy, so the result covers just what has been copied so
// far. Returns 0, or -25 when memory runs out, in which case the old values remain.
int pdf_compute_font_descriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd) {
    kq_font* font = pfd->base_font->copied;
    kq_memory_t* mem = pdev->memory;
    pdf_fd_input_t in{};
    in.FontType = font->FontType;
    in.pdfa = pdev->PDFA != 0;
    const bool is_cid = font->FontType == ft_CID_encrypted || font->FontType == ft_CID_TrueType;
    const kq_rect& fb = static_cast<kq_font_base*>(font)->FontBBox;
    // A box without width or height says nothing useful, so it is treated as absent and the glyph
    // boxes are used instead.
    if (is_cid && fb.p.x != fb.q.x && fb.p.y != fb.q.y) {
        // The box of a CID TrueType font is in units of the em, so a top of 0.8 becomes 800; the
        // other CID type is taken over unscaled.
        const double scale = font->FontType == ft_CID_TrueType ? 1000.0 : 1.0;
        in.has_cid_bbox = true;
        in.cid_bbox.p.x = static_cast<int>(fb.p.x * scale);
        in.cid_bbox.p.y = static_cast<int>(fb.p.y * scale);
        in.cid_bbox.q.x = static_cast<int>(fb.q.x * scale);
        in.cid_bbox.q.y = static_cast<int>(fb.q.y * scale);
    }
    kq_matrix smat;
    const kq_matrix* pmat = &smat;
    if (font->FontType == ft_CID_TrueType || font->FontType == ft_TrueType) {
        kq_make_scaling(1000.0, 1000.0, &smat);
    } else if (font->FontType == ft_user_defined) {
        pmat = nullptr;
    } else {
        // Carries the font's own matrix over to 1000 units: a scale of 0.001 becomes 1.
        kq_matrix_scale(&font->FontMatrix, 1000.0, 1000.0, &smat);
    }
    // The width bit depends on the writing mode and must agree with the index used on `info.width`
    // below. Glyph boxes are not requested when the font supplies one for all glyphs.
    const int members = (1 << font->WMode) | (in.has_cid_bbox ? 0 : FONT_INFO_BBOX) | 8;
    // First count the glyphs, then gather them.
    const kq_glyph_space_t space = is_cid ? GLYPH_SPACE_INDEX : GLYPH_SPACE_NAME;
    int count = 0;
    {
        int index = 0;
        kq_glyph glyph;
        // The enumeration is over when `index` comes back as 0, so it must start at 0 and be
        // restarted from 0 for the second pass.
        while (font->procs.enumerate_glyph(font, &index, space, &glyph) >= 0 && index != 0) {
            ++count;
        }
    }
    // Room for at least one record is requested, so an empty font does not ask for zero bytes and
    // have the answer mistaken for a failure.
    auto* glyphs = static_cast<pdf_fd_glyph_t*>(kq_alloc_bytes(
        mem, static_cast<std::uint32_t>(sizeof(pdf_fd_glyph_t) * std::max(count, 1)),
        "pdf_compute_font_descriptor"));
    if (glyphs == nullptr) {
        return -25;
    }
    int n = 0;
    int index = 0;
    kq_glyph glyph;
    int code = 0;
    // The bound on `n` keeps writes inside the array. Skipped glyphs do not advance `n`, so it may
    // end below `count`, and `n` is what gets passed on.
    while (n < count && font->procs.enumerate_glyph(font, &index, space, &glyph) >= 0 && index != 0) {
        kq_glyph_info_t info{};
        code = font->procs.glyph_info(font, glyph, pmat, members, &info);
        // This code means memory ran out and ends the whole computation; with other errors the
        // glyph is merely left out of the metrics.
        if (code == -25) {
            break;
        }
        if (code < 0) {
            code = 0;
            continue;
        }
        pdf_fd_glyph_t& g = glyphs[n++];
        g = pdf_fd_glyph_t{};
        kq_const_string_name gname{};
        if (font->procs.glyph_name(font, glyph, &gname) >= 0 && gname.data != nullptr) {
            // The bytes are borrowed from the font, not copied; freeing the array later leaves
            // them alone.
            g.name = reinterpret_cast<const char*>(gname.data);
            g.name_size = gname.size;
        }
        // Glyph 0 of a TrueType font is its .notdef, whether named or not.
        g.is_notdef = kq_font_glyph_is_notdef(font, glyph) ||
                      ((font->FontType == ft_TrueType || font->FontType == ft_CID_TrueType) &&
                       glyph == kq_min_glyph_index);
        g.wx = info.width[font->WMode].x;
        g.wy = info.width[font->WMode].y;
        g.box = info.bbox;
        g.num_pieces = info.num_pieces;
    }
    if (code == -25) {
        kq_free_object(mem, glyphs, "pdf_compute_font_descriptor");
        return -25;
    }
    pdf_compute_descriptor_values(&in, glyphs, n, &pfd->common_values);
    kq_free_object(mem, glyphs, "pdf_compute_font_descriptor");
    // Computing also clears the name, so the caller must set FontName again before
    // pdf_write_FontDescriptor.
    pfd->FontName_size = 0;
    return 0;
}

// ---- The descriptor resource ----------------------------------------------------------

namespace {

// A descriptor freed with its base font still held (the writer's close frees
// every resource record) releases it.
void pdf_font_descriptor_finalize(kq_memory_t* mem, void* object) {
    auto* pfd = static_cast<pdf_font_descriptor_t*>(object);
    pdf_base_font_free(mem, pfd->base_font);
    pfd->base_font = nullptr;
}

}  // namespace

const kq_struct_type_t st_pdf_font_descriptor =
    kq_make_struct_type<pdf_font_descriptor_t>("pdf_font_descriptor_t", pdf_font_descriptor_finalize);

// Makes a descriptor with its own base font for `font`. It has no object number yet;
// pdf_mark_font_descriptor_used gives it one. `*ppfd` is set on success alone.
int pdf_font_descriptor_alloc(kx_device_pdf* pdev, pdf_font_descriptor_t** ppfd, kq_font* font,
                              bool embed) {
    // The matrix before any scaling of the font, when the font kept one.
    const kq_matrix* pmat = font->orig_FontMatrix.xx != 0 || font->orig_FontMatrix.xy != 0
                                ? &font->orig_FontMatrix
                                : &font->FontMatrix;
    pdf_base_font_t* pbfont = nullptr;
    int code = pdf_base_font_alloc(pdev, &pbfont, font, pmat, false);
    if (code < 0) {
        return code;
    }
    pdf_resource_t* pres = nullptr;
    code = pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_font_descriptor, font->id),
                           &st_pdf_font_descriptor, &pres, -1);
    if (code < 0) {
        // The base font has no owner until it is stored in the record, so it must be released here
        // by hand.
        pdf_base_font_free(pdev->memory, pbfont);
        return code;
    }
    // The font's id is both the key that picks the resource chain and the rid later handed to the
    // subsetting and embedding calls.
    pres->rid = font->id;
    // The record is zeroed: every value 0, no name, nothing written.
    auto* pfd = reinterpret_cast<pdf_font_descriptor_t*>(pres);
    pfd->base_font = pbfont;
    pfd->FontType = font->FontType;
    pfd->embed = embed ? 1 : 0;
    *ppfd = pfd;
    return 0;
}

int pdf_font_descriptor_FontType(const pdf_font_descriptor_t* pfd) { return pfd->FontType; }

bool pdf_font_descriptor_embedding(const pdf_font_descriptor_t* pfd) { return pfd->embed != 0; }

// Returns the descriptor's own storage, to be read with the length in `*psize`. The length is 0
// until a name is set, and again after the values are computed.
const std::uint8_t* pdf_font_descriptor_name(const pdf_font_descriptor_t* pfd,
                                             std::uint32_t* psize) {
    *psize = pfd->FontName_size;
    return pfd->FontName;
}

std::int64_t pdf_font_descriptor_id(const pdf_font_descriptor_t* pfd) {
    return pdf_resource_id(&pfd->common);
}

kq_font* pdf_font_descriptor_font(const pdf_font_descriptor_t* pfd, bool complete) {
    return pdf_base_font_font(pfd->base_font, complete);
}

const std::uint8_t* pdf_font_descriptor_base_name(const pdf_font_descriptor_t* pfd,
                                                  std::uint32_t* psize) {
    return pdf_base_font_name(pfd->base_font, psize);
}

void pdf_font_descriptor_drop_complete_font(pdf_font_descriptor_t* pfd) {
    pdf_base_font_drop_complete(pfd->base_font);
}

bool pdf_font_descriptor_is_subset(const pdf_font_descriptor_t* pfd) {
    return pdf_base_font_is_subset(pfd->base_font);
}

// Adds the glyph to the base font's copy. This has to happen before pdf_finish_FontDescriptor,
// which measures and embeds whatever the copy then holds.
int pdf_font_used_glyph(pdf_font_descriptor_t* pfd, kq_glyph glyph, kq_font* font) {
    return pdf_base_font_copy_glyph(pfd->base_font, glyph, font);
}

int pdf_mark_font_descriptor_used(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd) {
    // The number is reserved once; repeated calls change nothing. Descriptors that never get one
    // are passed over by both finishing and writing.
    if (pfd->common.object->object_number <= 0) {
        pdf_reserve_object_id(pdev, &pfd->common, 0);
    }
    return 0;
}

int pdf_release_FontDescriptor_components(kx_device_pdf* pdev, pdf_resource_t* pres) {
    // The cast relies on the resource header `common` standing first in the descriptor.
    auto* pfd = reinterpret_cast<pdf_font_descriptor_t*>(pres);
    pdf_base_font_free(pdev->memory, pfd->base_font);
    // Cleared so that pdf_font_descriptor_finalize does not find the pointer to the released font
    // when the record itself is freed.
    pfd->base_font = nullptr;
    return 0;
}

// ---- Document end -------------------------------------------------------------------------

int pdf_finish_FontDescriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd) {
    if (pfd->common.object->object_number <= 0 || pfd->written) {
        return 0;
    }
    // Must come before embedding, which is given the FontBBox computed here.
    int code = pdf_compute_font_descriptor(pdev, pfd);
    if (code < 0) {
        return code;
    }
    pdf_base_font_t* pbfont = pfd->base_font;
    if (!pfd->embed) {
        pdf_set_FontFile_object(pbfont, nullptr);
        return 0;
    }
    // The writer gets the address of this pointer and may set it to another object, so the result
    // is stored back into the base font, and just when embedding succeeded.
    cos_dict_t* pcd = pbfont->FontFile;
    code = pdf_write_embedded_font(pdev, pbfont, pfd->FontType, &pfd->common_values.FontBBox,
                                   pfd->common.rid, &pcd);
    if (code < 0) {
        return code;
    }
    pdf_set_FontFile_object(pbfont, pcd);
    return 0;
}

// Runs after pdf_finish_FontDescriptor, which supplies the values and the font program, and after
// the caller has set FontName again. It writes the dictionary first and then the program object
// the dictionary refers to.
int pdf_write_FontDescriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd) {
    const std::int64_t id = pfd->common.object->object_number;
    if (id <= 0 || pfd->written) {
        return 0;
    }
    pdf_base_font_t* pbfont = pfd->base_font;
    const bool is_cid = pfd->FontType == ft_CID_encrypted || pfd->FontType == ft_CID_TrueType;
    const bool subset = pdf_do_subset_font(pdev, pbfont, pfd->common.rid) == 1;
    int code = 0;
    std::int64_t cidset_id = 0;
    if (is_cid && subset) {
        // The CIDSet is an object of its own and must be out before the descriptor's object is
        // opened; one object cannot be written inside another.
        code = pdf_write_CIDSet(pdev, pbfont, &cidset_id);
        if (code < 0) {
            return code;
        }
    }
    // A copy, so the change of flags for an embedded TrueType subset affects the output and not
    // the stored values.
    pdf_font_descriptor_values_t values = pfd->common_values;
    if (pfd->embed && pfd->FontType == ft_TrueType && subset) {
        values.Flags = (values.Flags | FONT_IS_SYMBOLIC) & ~FONT_IS_ADOBE_ROMAN;
    }
    pdf_open_separate(pdev, id, rt_font_descriptor);
    stream* s = pdev->output_stream;
    stream_puts(s, "<</Type/FontDescriptor/FontName");
    pdf_put_name(pdev, pfd->FontName, pfd->FontName_size);
    pdf_write_font_bbox(pdev, &values.FontBBox);
    pdf_write_FontDescriptor_items(s, &values);
    if (cidset_id != 0) {
        pprintld1(s, "/CIDSet %ld 0 R\n", static_cast<long>(cidset_id));
    } else if (subset && (pfd->FontType == ft_encrypted || pfd->FontType == ft_encrypted2)) {
        stream_puts(s, "/CharSet");
        code = pdf_write_CharSet_string(pdev, pbfont, id);
    }
    // From here on an error stops further entries but does not return at once, because the open
    // dictionary and object must still be closed.
    if (code >= 0 && pfd->embed && pbfont->FontFile != nullptr) {
        code = pdf_write_FontFile_entry(pdev, pbfont);
    }
    if (code >= 0 && pfd->Style != nullptr) {
        stream_puts(s, "/Style");
        code = cos_write(pfd->Style, pdev, id);
    }
    if (code >= 0 && pfd->Lang[0] != 0) {
        // The language tag as a string of the object.
        std::uint8_t lang[2 * sizeof pfd->Lang + 2];
        // Two bytes for each character cover the case that all need a backslash, and two more hold
        // the parentheses. The tag "en" becomes "(en)".
        std::uint32_t n = 0;
        lang[n++] = '(';
        for (std::size_t i = 0; i < sizeof pfd->Lang - 1 && pfd->Lang[i] != 0; ++i) {
            const char c = pfd->Lang[i];
            if (c == '(' || c == ')' || c == '\\') {
                lang[n++] = '\\';
            }
            lang[n++] = static_cast<std::uint8_t>(c);
        }
        lang[n++] = ')';
        stream_puts(s, "/Lang");
        code = pdf_write_value(pdev, lang, n, id);
    }
    if (code >= 0 && pfd->FD != nullptr) {
        stream_puts(s, "/FD");
        code = cos_write(pfd->FD, pdev, id);
    }
    // Closed even after a failure. The earlier error is reported in preference to one from
    // closing, and `written` stays false in both cases.
    stream_puts(s, ">>\n");
    const int end = pdf_end_separate(pdev, rt_font_descriptor);
    if (code < 0) {
        return code;
    }
    if (end < 0) {
        return end;
    }
    pfd->written = true;
    // The resource's own object is this dictionary: nothing is left to write.
    pfd->common.object->written_flag = 1;
    // The flag keeps a font program that is already in the file from being written twice.
    if (pbfont->FontFile != nullptr && !pbfont->FontFile->written_flag) {
        code = cos_write_object(pbfont->FontFile, pdev, rt_font_descriptor);
        if (code > 0) {
            code = 0;
        }
    }
    return code;
}

// Returns 1 if there is a descriptor to mark and 0 for null. The flags are replaced whenever the
// values are computed, so a mark lasts only if it is made after that.
int mark_font_descriptor_symbolic(pdf_font_descriptor_t* pfd) {
    if (pfd == nullptr) {
        return 0;
    }
    if ((pfd->common_values.Flags & FONT_IS_SYMBOLIC) == 0) {
        pfd->common_values.Flags = (pfd->common_values.Flags | FONT_IS_SYMBOLIC) & ~FONT_IS_ADOBE_ROMAN;
    }
    return 1;
}

}  // namespace corvane
