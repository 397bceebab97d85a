/*
 * Checks the descriptor code at two levels. The value tests pass hand-made glyph records straight
 * to the computation and compare flags, heights and printed entries with numbers that can be
 * worked out by hand. The document tests write whole PDF files with a Type 1 and a TrueType
 * subset, going through the order the writer needs: allocate, copy glyphs, mark used, name,
 * finish, name again, write. The files are then examined as raw bytes, by qpdf and pdffonts where
 * installed, and by loading the extracted font programs in FreeType. Tests that lack the resident
 * fonts or FreeType skip or cut short the parts that need them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_font_test_support.h"
#include "base/fontwrite/copied_font.h"
#include "base/param/c_param_list.h"
#include "base/stream/stream.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace corvane {
namespace {

using testing::cs_asm;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// Leaves `wy` and `num_pieces` at 0, so the glyph is horizontal and counts for Ascent. The name is
// not copied; callers pass literals. A null name gives a nameless glyph, which makes a non-CID
// font symbolic.
pdf_fd_glyph_t fdt_glyph(const char* name, double wx, double llx, double lly, double urx,
                         double ury) {
    pdf_fd_glyph_t g{};
    g.name = name;
    g.name_size = name ? static_cast<std::uint32_t>(std::strlen(name)) : 0;
    g.is_notdef = name != nullptr && std::strcmp(name, ".notdef") == 0;
    g.wx = wx;
    g.box.p.x = llx;
    g.box.p.y = lly;
    g.box.q.x = urx;
    g.box.q.y = ury;
    return g;
}

// Leaves `has_cid_bbox` false, so the box is always built from the glyphs given.
pdf_font_descriptor_values_t fdt_compute(const std::vector<pdf_fd_glyph_t>& glyphs,
                                         int FontType = ft_encrypted, bool pdfa = false) {
    pdf_fd_input_t in{};
    in.FontType = FontType;
    in.pdfa = pdfa;
    pdf_font_descriptor_values_t v{};
    pdf_compute_descriptor_values(&in, glyphs.data(), static_cast<int>(glyphs.size()), &v);
    return v;
}

// A small Latin font: upright colon and period, capital I, some lowercase.
std::vector<pdf_fd_glyph_t> fdt_latin(double colon_shift) {
    // The period is 80 by 80 and the colon 480 high, so their difference is 400 upwards and
    // `colon_shift` sideways. The colon has to stay last, because the slant test changes it
    // through `back()`.
    return {
        fdt_glyph(".notdef", 500, 0, 0, 400, 700),
        fdt_glyph("H", 720, 20, 0, 700, 700),
        fdt_glyph("I", 280, 40, 0, 120, 700),
        fdt_glyph("x", 500, 10, 0, 490, 480),
        fdt_glyph("d", 550, 30, -10, 520, 720),
        fdt_glyph("p", 550, 30, -210, 520, 480),
        fdt_glyph("period", 250, 80, 0, 160, 80),
        // the colon's box widens with the lean
        fdt_glyph("colon", 250, 80, 0, 160 + colon_shift, 480),
    };
}

TEST(PdfFontDescriptorValues, ProportionalLatinFont) {
    const auto v = fdt_compute(fdt_latin(0));
    // the period is wider than a quarter of its height: Serif
    EXPECT_EQ(v.Flags, FONT_IS_ADOBE_ROMAN | FONT_IS_SERIF);
    // The colon is as wide as the period, so the vector between the dots is (0, 400): 90 degrees
    // less 90.
    EXPECT_EQ(v.ItalicAngle, 0);
    EXPECT_EQ(v.CapHeight, 700);
    // Both x and p reach 480; d is an ascender letter and does not count here.
    EXPECT_EQ(v.XHeight, 480);
    // Set by d, which is taller than the capitals at 700.
    EXPECT_EQ(v.Ascent, 720);
    EXPECT_EQ(v.Descent, -210);
    EXPECT_EQ(v.StemV, 80);   // the period's width
    // The widths differ, so the width of .notdef stays instead of being replaced by a common one,
    // and MaxWidth below stays 0.
    EXPECT_EQ(v.MissingWidth, 500);
    EXPECT_EQ(v.MaxWidth, 0);
    EXPECT_EQ(v.FontBBox.p.x, 0);
    EXPECT_EQ(v.FontBBox.p.y, -210);
    EXPECT_EQ(v.FontBBox.q.x, 700);
    EXPECT_EQ(v.FontBBox.q.y, 720);
}

TEST(PdfFontDescriptorValues, ItalicAngleFromTheColon) {
    struct row {
        double shift;
        int lo, hi;
    };
    // Upright and slightly off colons give 0; leaning ones an angle within 3..30.
    const row rows[] = {{0, 0, 0}, {5, 0, 0}, {60, -30, -3}, {400, -30, -3}, {-60, 3, 30}};
    // (a negative shift narrows the colon below the period's width)
    for (const row& r : rows) {
        auto glyphs = fdt_latin(0);
        // Moves the right edge alone, so dx equals the shift. A shift of 60 gives 81 - 90 = -9,
        // 400 gives about -45 and is limited to -30, and -60 gives 98 - 90 = 8.
        glyphs.back().box.q.x = 160 + r.shift;
        const auto v = fdt_compute(glyphs);
        EXPECT_GE(v.ItalicAngle, r.lo) << r.shift;
        EXPECT_LE(v.ItalicAngle, r.hi) << r.shift;
        // The italic flag must be set exactly when the angle is not 0, including for the small
        // shift whose angle was rounded away.
        EXPECT_EQ((v.Flags & FONT_IS_ITALIC) != 0, v.ItalicAngle != 0) << r.shift;
    }
}

TEST(PdfFontDescriptorValues, FixedPitchCapitalsAndSymbolic) {
    std::vector<pdf_fd_glyph_t> mono = {fdt_glyph("A", 600, 0, 0, 600, 700),
                                        fdt_glyph("B", 600, 0, 0, 600, 700),
                                        fdt_glyph("a", 600, 0, 0, 600, 500)};
    auto v = fdt_compute(mono);
    // All three widths are 600, so the common width also fills MissingWidth although there is no
    // .notdef.
    EXPECT_TRUE(v.Flags & FONT_IS_FIXED_WIDTH);
    EXPECT_EQ(v.MissingWidth, 600);
    EXPECT_EQ(v.MaxWidth, 600);
    EXPECT_EQ(v.AvgWidth, 600);
    // The single lowercase a is enough to rule out all capitals.
    EXPECT_FALSE(v.Flags & FONT_IS_ALL_CAPS);
    // Not for a TrueType font under PDF/A.
    v = fdt_compute(mono, ft_TrueType, true);
    EXPECT_FALSE(v.Flags & FONT_IS_FIXED_WIDTH);
    EXPECT_EQ(v.MaxWidth, 0);
    // One differing width, or a vertical component, makes it proportional.
    auto prop = mono;
    // The difference must survive conversion to int, hence a whole unit.
    prop[1].wx = 601;
    EXPECT_FALSE(fdt_compute(prop).Flags & FONT_IS_FIXED_WIDTH);
    prop = mono;
    // The horizontal widths still agree here, so it is the vertical component alone that makes the
    // font proportional.
    prop[2].wy = 10;
    EXPECT_FALSE(fdt_compute(prop).Flags & FONT_IS_FIXED_WIDTH);

    // Capitals only: AllCap (but not for a PDF/A TrueType font).
    std::vector<pdf_fd_glyph_t> caps = {fdt_glyph("A", 600, 0, 0, 600, 700),
                                        fdt_glyph("B", 650, 0, 0, 600, 700)};
    EXPECT_TRUE(fdt_compute(caps).Flags & FONT_IS_ALL_CAPS);
    EXPECT_FALSE(fdt_compute(caps, ft_TrueType, true).Flags & FONT_IS_ALL_CAPS);

    // A name that is not a known one makes the font symbolic, without Nonsymbolic.
    caps.push_back(fdt_glyph("Aacute2", 600, 0, 0, 600, 700));
    v = fdt_compute(caps);
    // The all-capitals flag is decided within the nonsymbolic branch, so one unknown name removes
    // both flags from a font that had them a moment ago.
    EXPECT_TRUE(v.Flags & FONT_IS_SYMBOLIC);
    EXPECT_FALSE(v.Flags & FONT_IS_ADOBE_ROMAN);
    EXPECT_FALSE(v.Flags & FONT_IS_ALL_CAPS);
    EXPECT_EQ(v.CapHeight, 700);   // from Ascent when not set
    // A known name outside StandardEncoding is symbolic too; .notdef is not.
    std::vector<pdf_fd_glyph_t> other = {fdt_glyph(".notdef", 0, 0, 0, 0, 0),
                                         fdt_glyph("Aacute", 600, 0, 0, 600, 900)};
    EXPECT_TRUE(fdt_compute(other).Flags & FONT_IS_SYMBOLIC);
    // Replacing just Aacute leaves .notdef in place, which shows that .notdef was not what made
    // the font symbolic.
    other.pop_back();
    other.push_back(fdt_glyph("A", 600, 0, 0, 600, 900));
    EXPECT_FALSE(fdt_compute(other).Flags & FONT_IS_SYMBOLIC);
}

TEST(PdfFontDescriptorValues, CidBoxAndStemDefault) {
    pdf_fd_input_t in{};
    in.FontType = ft_CID_TrueType;
    in.has_cid_bbox = true;
    // [0 -0.2 1 0.8] scaled by 1000 for FontType 11
    in.cid_bbox.p.x = 0;
    in.cid_bbox.p.y = -200;
    in.cid_bbox.q.x = 1000;
    in.cid_bbox.q.y = 800;
    // The glyph's box is larger than the font's on all four sides, so any use of it would show in
    // the results below.
    const pdf_fd_glyph_t g = fdt_glyph(nullptr, 1000, -50, -900, 2000, 1900);
    pdf_font_descriptor_values_t v{};
    pdf_compute_descriptor_values(&in, &g, 1, &v);
    EXPECT_EQ(v.FontBBox.p.x, 0);
    EXPECT_EQ(v.FontBBox.p.y, -200);
    EXPECT_EQ(v.FontBBox.q.x, 1000);
    EXPECT_EQ(v.FontBBox.q.y, 800);
    EXPECT_EQ(v.Ascent, 800);
    EXPECT_EQ(v.Descent, -200);
    EXPECT_EQ(v.StemV, 150);   // 15 % of the right edge
    EXPECT_FALSE(v.Flags & FONT_IS_SYMBOLIC);   // CIDFonts are not judged by names
}

std::string fdt_items(const pdf_font_descriptor_values_t& v) {
    // The entries are printed into this buffer and `stell` gives the number of bytes written, so
    // the text must fit in 512 bytes. The buffer is not NUL-terminated, hence the explicit length.
    std::uint8_t buf[512];
    stream s;
    swrite_string(&s, buf, sizeof buf);
    pdf_write_FontDescriptor_items(&s, &v);
    return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(stell(&s)));
}

TEST(PdfFontDescriptorValues, ItemsRequiredThenNonZeroOptional) {
    pdf_font_descriptor_values_t v{};
    v.Flags = 34;
    v.Ascent = 720;
    v.Descent = -210;
    // CapHeight, ItalicAngle and StemV are 0 and still appear, while the zero optional entries do
    // not.
    EXPECT_EQ(fdt_items(v),
              "/Flags 34\n/Ascent 720\n/CapHeight 0\n/Descent -210\n/ItalicAngle 0\n/StemV 0\n");
    // Optional entries follow the required ones in the order of the table in the code, not in the
    // order they are set here.
    v.MissingWidth = 500;
    v.XHeight = 480;
    EXPECT_EQ(fdt_items(v), "/Flags 34\n/Ascent 720\n/CapHeight 0\n/Descent -210\n/ItalicAngle 0\n"
                            "/StemV 0\n/MissingWidth 500\n/XHeight 480\n");
}

TEST(PdfFontDescriptorValues, MarkSymbolic) {
    pdf_font_descriptor_t fd{};
    fd.common_values.Flags = FONT_IS_ADOBE_ROMAN | FONT_IS_SERIF;
    EXPECT_EQ(mark_font_descriptor_symbolic(&fd), 1);
    // The serif flag must survive: marking swaps nonsymbolic for symbolic and leaves the other
    // flags alone.
    EXPECT_EQ(fd.common_values.Flags, FONT_IS_SYMBOLIC | FONT_IS_SERIF);
    EXPECT_EQ(mark_font_descriptor_symbolic(nullptr), 0);
}

// ---- Descriptors of real fonts in a document ------------------------------------------------

const char* const pfd_liberation = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

#ifdef CORVANE_HAVE_FREETYPE
// A glyph as FreeType reads it, unscaled and unhinted.
struct pfd_ft_glyph {
    // Coordinates are stored as x, y pairs, so there are two entries for each one in `tags`.
    // `ends` holds the index of the last point of each contour.
    std::vector<long> points;
    std::vector<char> tags;
    std::vector<short> ends;
    long advance = 0;
    long xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    // The box is left out of the comparison; it serves the test that checks the computed FontBBox.
    bool operator==(const pfd_ft_glyph& o) const {
        return points == o.points && tags == o.tags && ends == o.ends && advance == o.advance;
    }
};

// The named glyphs (by glyph name when `by_name`, else the glyphs of the
// character codes through the font's cmap) of a font file; 0 faces when
// FreeType refuses it.
struct pfd_ft_font {
    // Stays false when FreeType cannot open the data, which lets a test tell a rejected program
    // from one that merely lacks a glyph.
    bool loaded = false;
    long units_per_em = 0;
    std::vector<std::string> names;
    std::map<std::string, pfd_ft_glyph> glyphs;
};

// Reads the glyphs named by `keys` from a font held in memory. A glyph that cannot be found or
// loaded is absent from the map instead of raising an error, so callers should check `count`
// first. Without `by_name`, `indices` must contain all the keys, since `at` throws otherwise.
pfd_ft_font pfd_freetype(const std::string& data, const std::vector<std::string>& keys, bool by_name,
                         const std::map<std::string, unsigned>& indices = {}) {
    pfd_ft_font out;
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) return out;
    FT_Face face;
    // FreeType reads from the caller's bytes without copying them, so `data` must outlive the
    // face; the face is closed before returning.
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()), static_cast<FT_Long>(data.size()), 0,
                           &face) == 0) {
        out.loaded = true;
        out.units_per_em = face->units_per_EM;
        if (FT_HAS_GLYPH_NAMES(face)) {
            for (FT_Long i = 0; i < face->num_glyphs; ++i) {
                char buf[64] = "";
                FT_Get_Glyph_Name(face, static_cast<FT_UInt>(i), buf, sizeof buf);
                out.names.emplace_back(buf);
            }
        }
        for (const std::string& k : keys) {
            FT_UInt gi = 0;
            if (by_name) {
                gi = FT_Get_Name_Index(face, k.c_str());
            } else {
                gi = indices.at(k);
            }
            // A name lookup returns 0 for "not found", so 0 is rejected there. Given by index, 0
            // is a legitimate request for .notdef. Loading without scaling keeps coordinates in
            // font units.
            if ((by_name && gi == 0) || FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) continue;
            const FT_Outline& o = face->glyph->outline;
            pfd_ft_glyph g;
            for (int i = 0; i < o.n_points; ++i) {
                g.points.push_back(o.points[i].x);
                g.points.push_back(o.points[i].y);
                // The tag byte also carries other bits; the macro keeps the part that tells
                // on-curve points from control points.
                g.tags.push_back(static_cast<char>(FT_CURVE_TAG(o.tags[i])));
            }
            g.ends.assign(o.contours, o.contours + o.n_contours);
            g.advance = face->glyph->metrics.horiAdvance;
            g.xmin = face->glyph->metrics.horiBearingX;
            g.xmax = g.xmin + face->glyph->metrics.width;
            g.ymax = face->glyph->metrics.horiBearingY;
            // The vertical bearing is the top edge of the glyph, so the bottom is found by
            // subtracting the height.
            g.ymin = g.ymax - face->glyph->metrics.height;
            out.glyphs[k] = g;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}
#endif

#ifdef CORVANE_HAVE_FREETYPE
// The glyph indices of characters through the font file's own cmap.
std::map<std::string, unsigned> pfd_char_indices(const std::string& file, const std::string& chars) {
    std::map<std::string, unsigned> out;
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) return out;
    FT_Face face;
    if (FT_New_Face(lib, file.c_str(), 0, &face) == 0) {
        // FreeType returns 0 for a character the cmap lacks; write_document asserts against that.
        for (char c : chars) out[std::string(1, c)] = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}
#endif

// Adds to the base fixture what the text code would otherwise do for a descriptor: give it a
// prefixed name, refer to it from a font dictionary, and finish and write it at document end.
class PdfFontDocument : public testing::pdf_font_fixture {
protected:
    // The name a font resource would give: the prefix from its used codes.
    void set_prefixed_name(pdf_font_descriptor_t* pfd, const std::vector<int>& codes) {
        std::uint8_t used[32] = {};
        // Codes are marked with the high bit first: 65 is byte 8, bit 0x40, so the codes 65 to 67
        // together make that byte 0x70.
        for (int c : codes) used[c / 8] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
        std::uint32_t size = 0;
        const std::uint8_t* base = pdf_font_descriptor_base_name(pfd, &size);
        // The prefix call takes the addresses of both pointer and size, so it needs an allocated
        // copy it may replace; the descriptor's own base name must stay as it is.
        auto* name = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), size, "test"));
        std::memcpy(name, base, size);
        ASSERT_EQ(pdf_add_subset_prefix(env.mem(), &name, &size, used, 256), 0);
        std::memcpy(pfd->FontName, name, size);
        pfd->FontName_size = size;
        kq_free_object(env.mem(), name, "test");
    }
    std::string font_name(const pdf_font_descriptor_t* pfd) {
        return std::string(reinterpret_cast<const char*>(pfd->FontName), pfd->FontName_size);
    }
    // A simple font dictionary on the page naming the descriptor.
    pdf_resource_t* font_resource(const char* subtype, const std::string& base_font,
                                  const char* widths, pdf_font_descriptor_t* pfd) {
        pdf_resource_t* pres = nullptr;
        // EXPECT is used throughout because an ASSERT cannot return from a function that has a
        // result.
        EXPECT_EQ(pdf_alloc_resource(pdev, rt_font, 0, &pres, 0), 0);
        cos_dict_t* d = pres->object;
        EXPECT_EQ(cos_become(d, &cos_dict_procs), 0);
        // The descriptor must have been marked used before this point, or its id would be -1 and
        // the reference useless.
        const std::string fd = std::to_string(pdf_font_descriptor_id(pfd)) + " 0 R";
        const std::string bf = "/" + base_font;
        EXPECT_EQ(cos_dict_put_c_strings(d, "/Type", "/Font"), 0);
        EXPECT_EQ(cos_dict_put_c_strings(d, "/Subtype", subtype), 0);
        // `bf` and `fd` are local strings that vanish on return, so they go in through the copying
        // call; the other values are literals.
        EXPECT_EQ(cos_dict_put_string_copy(d, "/BaseFont", bf.c_str()), 0);
        // The range 65 to 67 is A to C and has to match the three entries in the widths array.
        EXPECT_EQ(cos_dict_put_c_key_int(d, "/FirstChar", 65), 0);
        EXPECT_EQ(cos_dict_put_c_key_int(d, "/LastChar", 67), 0);
        EXPECT_EQ(cos_dict_put_c_strings(d, "/Widths", widths), 0);
        EXPECT_EQ(cos_dict_put_string_copy(d, "/FontDescriptor", fd.c_str()), 0);
        return pres;
    }
    void put_level(float level) {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        param_write_float(&list, "CompatibilityLevel", &level);
        // The list is filled first and then switched to reading, because the device reads the same
        // list in the next call.
        kq_c_param_list_read(&list);
        EXPECT_EQ(kdev_pdf_put_params(pdev, &list), 0);
        kq_c_param_list_release(&list);
    }
    // `qpdf_options` carries the password of an encrypted file.
    std::string extract_stream(const std::string& file, std::int64_t id, const std::string& qpdf_options) {
        // Appending the object number keeps the two programs extracted from one document in
        // separate files.
        const std::string out = file + "." + std::to_string(id);
        // The stream is asked for with its filters undone, since FreeType needs the plain font
        // program.
        const auto r = pdft_run("qpdf " + qpdf_options + " --show-object=" + std::to_string(id) +
                                " --filtered-stream-data '" + file + "' > '" + out + "'");
        EXPECT_EQ(r.first, 0) << r.second;
        return pdft_slurp(out);
    }

    // Object numbers and names are saved here because the descriptors are not to be used once the
    // device is closed. A number that is still 0 shows that writing did not get to the end.
    struct written_doc {
        std::string file;
        std::int64_t t1_program = 0, tt_program = 0, t1_descriptor = 0;
        std::string t1_name, tt_name;
    };
    // One page showing "ABC" in the Type 1 test font and in the TrueType
    // font, both embedded as subsets; the descriptors finished and written
    // as at document end.
    void write_document(const char* name, float level, kq_font_type42* tt,
                        const std::map<std::string, unsigned>& tt_indices, bool encrypted, written_doc& doc) {
        // The result goes through `doc` because the ASSERTs below need a function returning void.
        doc.file = path(name);
        open_device(doc.file, [&](kx_device_pdf* d) {
            if (!encrypted) return;
            kq_c_param_list list{};
            kq_c_param_list_write(&list, env.mem());
            const kq_param_string o{reinterpret_cast<const std::uint8_t*>("o"), 1, 0};
            const kq_param_string u{reinterpret_cast<const std::uint8_t*>("u"), 1, 0};
            int key_length = 128, r = 3;
            // The user password "u" is the one later passed to qpdf and pdffonts to open the file.
            param_write_string(&list, "OwnerPassword", &o);
            param_write_string(&list, "UserPassword", &u);
            param_write_int(&list, "KeyLength", &key_length);
            param_write_int(&list, "EncryptionR", &r);
            kq_c_param_list_read(&list);
            EXPECT_EQ(kdev_pdf_put_params(d, &list), 0);
            kq_c_param_list_release(&list);
        });
        // The level has to be set before the fonts are written, as it decides the form of the Type
        // 1 program.
        put_level(level);
        EXPECT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        pdf_font_descriptor_t* t1fd = nullptr;
        pdf_font_descriptor_t* ttfd = nullptr;
        EXPECT_EQ(pdf_font_descriptor_alloc(pdev, &t1fd, font, true), 0);
        EXPECT_EQ(pdf_font_descriptor_alloc(pdev, &ttfd, tt, true), 0);
        ASSERT_NE(t1fd, nullptr);
        ASSERT_NE(ttfd, nullptr);
        const char* letters[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            const kq_glyph g1 = glyph_of(letters[i]);
            EXPECT_EQ(pdf_font_used_glyph(t1fd, g1, font), 0);
            // The glyph has to be in the copy before a code can be attached to it, so copying
            // comes first.
            EXPECT_GE(kq_copied_font_add_encoding(pdf_font_descriptor_font(t1fd, false), 65 + i, g1), 0);
            const unsigned gi = tt_indices.at(letters[i]);
            // Index 0 is .notdef, which would mean that the font has no glyph for the letter.
            ASSERT_GT(gi, 0u) << letters[i];
            // Glyphs chosen by index are numbered upwards from kq_min_glyph_index, so .notdef is
            // that value itself.
            const kq_glyph g2 = kq_min_glyph_index + gi;
            EXPECT_EQ(pdf_font_used_glyph(ttfd, g2, tt), 0);
        }
        // Both numbers must be reserved before the font dictionaries are made, since those refer
        // to the descriptors by number.
        EXPECT_EQ(pdf_mark_font_descriptor_used(pdev, t1fd), 0);
        EXPECT_EQ(pdf_mark_font_descriptor_used(pdev, ttfd), 0);
        EXPECT_GT(pdf_font_descriptor_id(t1fd), 0);
        set_prefixed_name(t1fd, {65, 66, 67});
        set_prefixed_name(ttfd, {65, 66, 67});
        // Three bytes, to include the NUL at which the writer stops.
        std::memcpy(t1fd->Lang, "en", 3);
        doc.t1_name = font_name(t1fd);
        doc.tt_name = font_name(ttfd);
        pdf_resource_t* f1 = font_resource("/Type1", doc.t1_name, "[600 620 640]", t1fd);
        pdf_resource_t* f2 = font_resource("/TrueType", doc.tt_name, "[667 667 722]", ttfd);
        const std::string text = std::string("BT\n/") + f1->rname + " 240 Tf 720 6000 Td (ABC) Tj\n/" + f2->rname +
                                 " 240 Tf 0 -400 Td (ABC) Tj\nET\n";
        stream_puts(pdev->output_stream, text.c_str());
        // The text operators went straight into the stream, so the page has to be told by hand
        // that it uses text.
        pdev->procsets |= Text;
        EXPECT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
        // Document end.
        for (pdf_font_descriptor_t* fd : {t1fd, ttfd}) {
            // Kept as a separate string because finishing resets the name's length to 0.
            const std::string n = font_name(fd);
            EXPECT_EQ(pdf_finish_FontDescriptor(pdev, fd), 0);
            // The values were computed afresh: the font resource names it again.
            EXPECT_EQ(fd->FontName_size, 0u);
            std::memcpy(fd->FontName, n.data(), n.size());
            fd->FontName_size = static_cast<std::uint32_t>(n.size());
            EXPECT_EQ(pdf_write_FontDescriptor(pdev, fd), 0);
            EXPECT_TRUE(fd->written);
            // A second time writes nothing.
            EXPECT_EQ(pdf_write_FontDescriptor(pdev, fd), 0);
        }
        // The font dictionaries, as the text code writes them at the end.
        for (pdf_resource_t* f : {f1, f2}) EXPECT_EQ(cos_write_object(f->object, pdev, rt_font), 0);
        // Read before the device is closed, since closing frees the resource records along with
        // their base fonts.
        doc.t1_program = t1fd->base_font->FontFile->object_number;
        doc.t1_descriptor = pdf_font_descriptor_id(t1fd);
        doc.tt_program = ttfd->base_font->FontFile->object_number;
        EXPECT_EQ(close_device(), 0);
    }
};

TEST_F(PdfFontDocument, EmbeddedSubsetsPassTheCheckersAndLoadInFreeType) {
#ifndef CORVANE_HAVE_FREETYPE
    GTEST_SKIP() << "FreeType is not available";
#else
    kq_font_type42* tt = resident_truetype(pfd_liberation, "LiberationSans");
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    const std::map<std::string, unsigned> tt_indices = pfd_char_indices(pfd_liberation, "ABC");
    build_test_font();
    struct row {
        const char* file;
        float level;
        const char* t1_type;   // as pdffonts names it
        const char* t1_key;
        bool encrypted;
    };
    // The level decides the expected form: 1.4 gives a CFF program under FontFile3, 1.1 a Type 1
    // program under FontFile. The third row repeats the first with encryption.
    const row rows[] = {{"cff.pdf", 1.4f, "Type 1C", "/FontFile3 ", false},
                        {"type1.pdf", 1.1f, "Type 1", "/FontFile ", false},
                        {"encrypted.pdf", 1.4f, "Type 1C", "/FontFile3 ", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        written_doc doc;
        write_document(r.file, r.level, tt, tt_indices, r.encrypted, doc);
        const std::string qpdf_options = r.encrypted ? "--password=u" : "";
        // An ASSERT that fails inside write_document leaves just that function, so this check
        // stops the test when the document is incomplete.
        ASSERT_GT(doc.t1_program, 0);
        const std::string pdf = pdft_slurp(doc.file);
        // The descriptors: names, keys, the CharSet of the Type 1 subset.
        EXPECT_NE(pdf.find("<</Type/FontDescriptor/FontName/" + doc.t1_name), std::string::npos);
        // The key ends in a space, so "/FontFile " cannot match a FontFile2 or FontFile3 entry by
        // accident.
        EXPECT_NE(pdf.find(r.t1_key + std::to_string(doc.t1_program) + " 0 R"), std::string::npos);
        EXPECT_NE(pdf.find("/FontFile2 " + std::to_string(doc.tt_program) + " 0 R"), std::string::npos);
        // The CharSet string is one of the object's strings: enciphered with it.
        EXPECT_EQ(pdf.find("/CharSet(/A/B/C)") == std::string::npos, r.encrypted);
        EXPECT_TRUE(std::regex_match(doc.t1_name, std::regex("[A-Z]{6}\\+TestType1")));
        // Without the tools, a row is covered by the checks on raw bytes alone.
        if (!pdft_have("qpdf") || !pdft_have("pdffonts")) continue;
        const auto check = pdft_run("qpdf " + qpdf_options + " --check '" + doc.file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
        EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
        const auto fonts = pdft_run(std::string("pdffonts ") + (r.encrypted ? "-upw u " : "") + "'" + doc.file + "'");
        const auto descriptor = pdft_run("qpdf " + qpdf_options + " --show-object=" +
                                         std::to_string(doc.t1_descriptor) + " '" + doc.file + "'");
        // qpdf prints its own decrypted form of the object, with a space after the key, so the
        // same text is expected in all three rows.
        EXPECT_NE(descriptor.second.find("/CharSet (/A/B/C)"), std::string::npos) << descriptor.second;
        EXPECT_NE(descriptor.second.find("/Lang (en)"), std::string::npos) << descriptor.second;
        EXPECT_EQ(fonts.first, 0) << fonts.second;
        // name, type, encoding, embedded, subset
        const auto listed = [&](const std::string& name, const std::string& type) {
            // The plus sign after the six-letter prefix would be an operator in the pattern, so
            // the name is split around position 6 and rejoined with an escaped one.
            const std::string escaped = name.substr(0, 6) + "\\+" + name.substr(7);
            return std::regex_search(fonts.second,
                                     std::regex("\n" + escaped + " +" + type + " +[A-Za-z]+ +yes +yes "));
        };
        EXPECT_TRUE(listed(doc.t1_name, r.t1_type)) << fonts.second;
        EXPECT_TRUE(listed(doc.tt_name, "TrueType")) << fonts.second;
        // The programs load, with the source's outlines.
        const std::string t1_program = extract_stream(doc.file, doc.t1_program, qpdf_options);
        const pfd_ft_font t1 = pfd_freetype(t1_program, {"A", "B", "C"}, true);
        ASSERT_TRUE(t1.loaded);
        EXPECT_EQ(t1.units_per_em, 1000);
        // .notdef was never copied explicitly, yet it must be in the subset.
        for (const char* n : {".notdef", "A", "B", "C"}) {
            EXPECT_NE(std::find(t1.names.begin(), t1.names.end(), n), t1.names.end()) << n;
        }
        // D was not used on the page, so finding it would mean that the whole font was embedded.
        EXPECT_EQ(std::find(t1.names.begin(), t1.names.end(), "D"), t1.names.end());
        ASSERT_EQ(t1.glyphs.count("A"), 1u);
        const pfd_ft_glyph& a = t1.glyphs.at("A");
        EXPECT_EQ(a.advance, 600);
        // closepath keeps the current point: the counter starts from (580, 0).
        EXPECT_EQ(a.points, (std::vector<long>{20, 0, 300, 700, 580, 0, 760, 200, 860, 450, 960, 200}));
        // Two contours of three points each, ending at points 2 and 5.
        EXPECT_EQ(a.ends, (std::vector<short>{2, 5}));
        EXPECT_EQ(t1.glyphs.at("B").advance, 620);
        EXPECT_EQ(t1.glyphs.at("C").advance, 640);

        const std::string tt_program = extract_stream(doc.file, doc.tt_program, qpdf_options);
        // Looked up by the source's indices, which checks that subsetting kept the glyph numbers
        // as well as the outlines.
        const pfd_ft_font written = pfd_freetype(tt_program, {"A", "B", "C"}, false, tt_indices);
        const pfd_ft_font source = pfd_freetype(testing::pdft_slurp(pfd_liberation), {"A", "B", "C"}, false,
                                                tt_indices);
        ASSERT_TRUE(written.loaded);
        for (const char* n : {"A", "B", "C"}) {
            ASSERT_EQ(written.glyphs.count(n), 1u) << n;
            // Separates a glyph that was emptied by subsetting from one whose outline was altered,
            // which the next check reports.
            EXPECT_FALSE(written.glyphs.at(n).points.empty()) << n;
            EXPECT_TRUE(written.glyphs.at(n) == source.glyphs.at(n)) << n;
        }
    }
#endif
}

TEST_F(PdfFontDocument, NamelessFontsGiveTheSameBytesEachRun) {
    kq_font_type42* tt = resident_truetype(pfd_liberation, "LiberationSans");
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    // Glyph indices that exist in any version of the font.
    const std::map<std::string, unsigned> indices{{"A", 3}, {"B", 4}, {"C", 5}};
    build_test_font();
    // Takes away the font's name, so the base name has to be made up; it must come out the same in
    // both runs.
    font->font_name.size = 0;
    std::string runs[2];
    for (std::string& bytes : runs) {
        written_doc doc;
        // Both runs use the same file name so that the path cannot cause a difference. The bytes
        // are read before the second run overwrites the file.
        write_document("same.pdf", 1.4f, tt, indices, false, doc);
        EXPECT_TRUE(std::regex_match(doc.t1_name, std::regex("[A-Z]{6}\\+\\.F1"))) << doc.t1_name;
        bytes = pdft_slurp(doc.file);
        EXPECT_NE(bytes.find("/FontName/" + doc.t1_name), std::string::npos);
    }
    // Two empty files would also be equal, so this keeps the comparison meaningful.
    EXPECT_FALSE(runs[0].empty());
    EXPECT_TRUE(runs[0] == runs[1]);
}

TEST_F(PdfFontDocument, ValuesComputedFromTheGlyphsCopied) {
    build_test_font();
    open_device(path("v.pdf"));
    pdf_font_descriptor_t* fd = nullptr;
    ASSERT_EQ(pdf_font_descriptor_alloc(pdev, &fd, font, true), 0);
    EXPECT_EQ(pdf_font_descriptor_FontType(fd), ft_encrypted);
    EXPECT_TRUE(pdf_font_descriptor_embedding(fd));
    EXPECT_EQ(pdf_font_descriptor_id(fd), -1);   // no number until it is used
    for (const char* n : {"A", "C"}) ASSERT_EQ(pdf_font_used_glyph(fd, glyph_of(n), font), 0);
    // Called directly, because the descriptor has no object number and pdf_finish_FontDescriptor
    // would return without computing anything.
    ASSERT_EQ(pdf_compute_font_descriptor(pdev, fd), 0);
    const pdf_font_descriptor_values_t& v = fd->common_values;
    // .notdef (width 500, no outline), A (within 20..960 x 0..700) and C,
    // whose curves' control points span -110..990 x 0..1400.
    EXPECT_EQ(v.FontBBox.p.x, -110);
    EXPECT_EQ(v.FontBBox.p.y, 0);
    EXPECT_EQ(v.FontBBox.q.x, 990);
    EXPECT_EQ(v.FontBBox.q.y, 1400);
    EXPECT_EQ(v.Ascent, 1400);
    EXPECT_EQ(v.Descent, 0);
    // The tallest capital copied is C, so CapHeight equals Ascent here without the fallback.
    EXPECT_EQ(v.CapHeight, 1400);
    EXPECT_EQ(v.XHeight, 0);
    EXPECT_EQ(v.MissingWidth, 500);
    EXPECT_EQ(v.ItalicAngle, 0);
    EXPECT_EQ(v.StemV, 148);   // 15 % of 990
    // No lowercase letter was copied, hence all capitals. Serif is tested only when there is an I,
    // and the widths 500 and 600 rule out fixed pitch.
    EXPECT_EQ(v.Flags, FONT_IS_ADOBE_ROMAN | FONT_IS_ALL_CAPS);

#ifdef CORVANE_HAVE_FREETYPE
    kq_font_type42* tt = resident_truetype(pfd_liberation, "LiberationSans");
    // Returns instead of skipping, since the Type 1 half of the test has already run.
    if (!tt) return;
    pdf_font_descriptor_t* ttfd = nullptr;
    ASSERT_EQ(pdf_font_descriptor_alloc(pdev, &ttfd, tt, true), 0);
    // Glyphs by index, the .notdef (glyph 0) among them.
    std::map<std::string, unsigned> indices = pfd_char_indices(pfd_liberation, "Hxp");
    indices[".notdef"] = 0;
    for (const auto& [c, gi] : indices) {
        // Catches a letter missing from the cmap, whose index 0 would silently stand for .notdef.
        ASSERT_EQ(gi == 0, c == ".notdef") << c;
        ASSERT_EQ(pdf_font_used_glyph(ttfd, kq_min_glyph_index + gi, tt), 0) << c;
    }
    ASSERT_EQ(pdf_compute_font_descriptor(pdev, ttfd), 0);
    const pdf_font_descriptor_values_t& w = ttfd->common_values;
    // FreeType's unscaled boxes of the same glyphs, in 1000 units.
    const pfd_ft_font ft = pfd_freetype(testing::pdft_slurp(pfd_liberation), {".notdef", "H", "x", "p"}, false, indices);
    ASSERT_TRUE(ft.loaded);
    // Brings font units to the descriptor's scale: in a font of 2048 units per em, 1024 becomes
    // 500.
    const double k = 1000.0 / static_cast<double>(ft.units_per_em);
    long xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    bool first = true;
    for (const auto& [name, g] : ft.glyphs) {
        // The first glyph sets the limits outright; starting from the zeros would pull the origin
        // into the box.
        xmin = first ? g.xmin : std::min(xmin, g.xmin);
        ymin = first ? g.ymin : std::min(ymin, g.ymin);
        xmax = first ? g.xmax : std::max(xmax, g.xmax);
        ymax = first ? g.ymax : std::max(ymax, g.ymax);
        first = false;
    }
    // The descriptor drops fractions when converting to int, so a difference of up to one unit is
    // allowed.
    EXPECT_NEAR(w.FontBBox.p.x, xmin * k, 1.0);
    EXPECT_NEAR(w.FontBBox.p.y, ymin * k, 1.0);
    EXPECT_NEAR(w.FontBBox.q.x, xmax * k, 1.0);
    EXPECT_NEAR(w.FontBBox.q.y, ymax * k, 1.0);
    EXPECT_NEAR(w.Descent, ymin * k, 1.0);
    EXPECT_NEAR(w.MissingWidth, ft.glyphs.at(".notdef").advance * k, 1.0);
    EXPECT_EQ(w.Flags & FONT_IS_FIXED_WIDTH, 0);
    EXPECT_NEAR(w.Ascent, ymax * k, 1.0);
    // Glyphs copied by index have no names here: the font counts as
    // symbolic, so no letter gives a height and CapHeight falls back.
    EXPECT_EQ(w.Flags, FONT_IS_SYMBOLIC);
    EXPECT_EQ(w.CapHeight, w.Ascent);
    EXPECT_EQ(w.XHeight, 0);
    // Repeats the default calculation from the stored integer edge, so it can be compared exactly.
    EXPECT_EQ(w.StemV, static_cast<int>(w.FontBBox.q.x * 0.15));
#endif
}

}  // namespace
}  // namespace corvane
