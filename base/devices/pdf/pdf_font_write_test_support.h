// Test support for the font dictionaries written at document end: a
// pdfwrite device with a page open, font resources filled the way the text
// code fills them (TrueType fonts from the resident LiberationSans, a CID
// TrueType font made from it, Type 3 bitmap fonts with glyph procedures),
// ToUnicode maps, text shown with them, and the checkers run on the result.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font_test_support.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/fontwrite/copied_font.h"
#include "base/param/param_print.h"
#include "base/truetype/type42.h"

namespace corvane::testing {

inline const char* const pfwd_liberation = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

class pdf_font_write_doc_fixture : public pdf_font_fixture {
protected:
    void TearDown() override {
        close_device();
        for (kq_font* f : cid_fonts) kq_free_object(env.mem(), f, "test cid font");
        cid_fonts.clear();
        if (unicode_cmap) kq_cmap_free(unicode_cmap);
        unicode_cmap = nullptr;
        pdf_font_fixture::TearDown();
    }

    // A document with uncompressed fonts and contents and a page open.
    void begin(const char* name, const std::function<void(kx_device_pdf*)>& setup = {}) {
        file = path(name);
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->CompressFonts = 0;
            if (setup) setup(d);
        });
        ASSERT_NE(pdev, nullptr);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }

    kq_font_type42* liberation() {
        kq_font_type42* tt = resident_truetype(pfwd_liberation, "LiberationSans");
        if (tt && !unicode_cmap) {
            EXPECT_EQ(kq_cmap_from_type42_cmap(&unicode_cmap, tt, 0, env.mem()), 0);
        }
        return tt;
    }
    // The glyph index of a character through the font's own cmap.
    unsigned glyph_index(unsigned u) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
        const kq_const_string str{b, 2};
        std::uint32_t index = 0, fidx = 0;
        kq_char chr = 0;
        kq_glyph glyph = kq_no_glyph;
        EXPECT_EQ(kq_cmap_decode_next(unicode_cmap, &str, &index, &fidx, &chr, &glyph), 0);
        return static_cast<unsigned>(glyph - kq_min_cid_glyph);
    }
    // The advance of a glyph in thousandths of the em.
    static double advance(kq_font* f, kq_glyph g) {
        kq_glyph_info_t info{};
        EXPECT_EQ(f->procs.glyph_info(f, g, nullptr, GLYPH_INFO_WIDTH0, &info), 0);
        return info.width[0].x * 1000;
    }
    // A ToUnicode map for a font resource, which owns it from then on.
    kq_cmap_t* to_unicode(int num_codes, int key_size, const std::vector<std::pair<int, unsigned>>& pairs) {
        kq_cmap_t* c = nullptr;
        EXPECT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 0, num_codes, key_size, &c), 0);
        if (!c) return nullptr;
        for (const auto& p : pairs) kq_cmap_ToUnicode_add_pair(c, p.first, p.second);
        return c;
    }
    static void set_used(std::uint8_t* used, int i) {
        used[i >> 3] |= static_cast<std::uint8_t>(0x80 >> (i & 7));
    }

    // A simple TrueType font resource over `tt` showing the characters of
    // `text` by their own codes: glyphs copied into the subset, widths,
    // encoding elements (marked as differences when asked) and a ToUnicode map.
    // Glyphs are given by index, as PCL shows them: the copy has no encoding.
    pdf_font_resource_t* truetype_resource(kq_font_type42* tt, const std::string& text, bool differences) {
        pdf_font_descriptor_t* fd = nullptr;
        EXPECT_EQ(pdf_font_descriptor_alloc(pdev, &fd, tt, true), 0);
        if (!fd) return nullptr;
        pdf_font_resource_t* r = nullptr;
        EXPECT_EQ(pdf_font_simple_alloc(pdev, &r, tt->id, fd), 0);
        if (!r) return nullptr;
        std::vector<std::pair<int, unsigned>> pairs;
        for (unsigned char c : text) {
            const kq_glyph g = kq_min_glyph_index + glyph_index(c);
            EXPECT_EQ(pdf_font_used_glyph(fd, g, tt), 0);
            pdf_encoding_element_t& e = r->u.simple.Encoding[c];
            e.glyph = g;
            e.is_difference = differences;
            set_used(r->used, c);
            r->Widths[c] = advance(tt, g);
            if (c < r->u.simple.FirstChar) r->u.simple.FirstChar = c;
            if (c > r->u.simple.LastChar) r->u.simple.LastChar = c;
            pairs.emplace_back(c, c);
        }
        r->cmap_ToUnicode = to_unicode(256, 1, pairs);
        EXPECT_EQ(pdf_assign_font_object_id(pdev, r), 0);
        return r;
    }

    // A Type 0 font with Identity-H over a CIDFontType 2 font made from
    // `tt` (CIDs are glyph indices), showing `text`; the CIDs in *pcids.
    pdf_font_resource_t* cid_truetype_resource(kq_font_type42* tt, const std::string& text, std::string* hex) {
        kq_font_cid2* cid = nullptr;
        EXPECT_EQ(kq_font_cid2_from_type42(&cid, tt, 0, env.mem()), 0);
        if (!cid) return nullptr;
        cid_fonts.push_back(cid);
        pdf_font_descriptor_t* fd = nullptr;
        EXPECT_EQ(pdf_font_descriptor_alloc(pdev, &fd, cid, true), 0);
        if (!fd) return nullptr;
        pdf_font_resource_t* cf = nullptr;
        EXPECT_EQ(pdf_font_cidfont_alloc(pdev, &cf, cid->id, fd), 0);
        if (!cf) return nullptr;
        double* w = nullptr;
        EXPECT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, cf, 0, &w, nullptr, nullptr), 0);
        std::vector<std::pair<int, unsigned>> pairs;
        for (unsigned char c : text) {
            const unsigned gi = glyph_index(c);
            EXPECT_LT(static_cast<int>(gi), cf->count);
            EXPECT_EQ(pdf_font_used_glyph(fd, kq_min_cid_glyph + gi, cid), 0);
            set_used(cf->used, static_cast<int>(gi));
            w[gi] = advance(tt, kq_min_glyph_index + gi);
            cf->u.cidfont.CIDToGIDMap[gi] = static_cast<std::uint16_t>(gi);
            pairs.emplace_back(static_cast<int>(gi), c);
            char buf[8];
            std::snprintf(buf, sizeof buf, "%04X", gi);
            *hex += buf;
        }
        const kq_const_string cmap_name{reinterpret_cast<const std::uint8_t*>("Identity-H"), 10};
        pdf_font_resource_t* t0 = nullptr;
        EXPECT_EQ(pdf_font_type0_alloc(pdev, &t0, cid->id + 1, cf, &cmap_name), 0);
        if (!t0) return nullptr;
        std::strcpy(t0->u.type0.Encoding_name, "/Identity-H");
        cf->u.cidfont.parent = t0;
        t0->cmap_ToUnicode = to_unicode(65536, 2, pairs);
        EXPECT_EQ(pdf_assign_font_object_id(pdev, t0), 0);
        return t0;
    }

    // A bitmap Type 3 font holding `text` by its own codes; each glyph a box.
    pdf_font_resource_t* bitmap_resource(const std::string& text) {
        static const kq_struct_type_t st = kq_make_struct_type<pdf_char_proc_t>("pdf_char_proc_t");
        pdf_font_resource_t* font = nullptr;
        std::vector<std::pair<int, unsigned>> pairs;
        for (unsigned char c : text) {
            const int code = assign_char_code(pdev, 0.6, true, c);
            EXPECT_EQ(code, c);
            font = pdf_bitmap_fonts_of(pdev)->open_font;
            pdf_resource_t* pres = nullptr;
            EXPECT_EQ(pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_char_proc, 0), &st, &pres, 0), 0);
            EXPECT_EQ(cos_become(pres->object, &cos_stream_procs), 0);
            const char* proc = "0.6 0 0 0 0.5 0.7 d1\n0 0 0.5 0.7 re f\n";
            EXPECT_EQ(cos_stream_add_bytes(pres->object, reinterpret_cast<const std::uint8_t*>(proc),
                                           static_cast<std::uint32_t>(std::strlen(proc))),
                      0);
            owners.emplace_back();
            pdf_char_proc_ownership_t& o = owners.back();
            o.char_proc = reinterpret_cast<pdf_char_proc_t*>(pres);
            o.font = font;
            o.char_code = c;
            o.char_next = font->u.simple.s.type3.char_procs;
            font->u.simple.s.type3.char_procs = &o;
            pairs.emplace_back(c, c);
        }
        if (!font) return nullptr;
        font->cmap_ToUnicode = to_unicode(256, 1, pairs);
        EXPECT_EQ(pdf_assign_font_object_id(pdev, font), 0);
        return font;
    }

    void show(const pdf_font_resource_t* r, const std::string& size, const std::string& operand, int y) {
        const std::string text = std::string("BT\n/") + r->common.rname + " " + size + " Tf 720 " + std::to_string(y) +
                                 " Td " + operand + " Tj\nET\n";
        stream_puts(pdev->output_stream, text.c_str());
        pdev->procsets |= Text;
    }
    void end_page() { EXPECT_EQ(pdev->procs.output_page(pdev, 1, 0), 0); }

    std::string close_and_read() {
        EXPECT_EQ(close_device(), 0);
        return pdft_slurp(file);
    }
    // The text of object `id`, from "N 0 obj\n" to "endobj".
    static std::string object_text(const std::string& pdf, std::int64_t id) {
        const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        if (at == std::string::npos) return {};
        const std::size_t end = pdf.find("endobj", at);
        return pdf.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    }
    // The lines of `pdffonts` naming a font, and the text `pdftotext` finds.
    std::string fonts_listing() { return pdft_run("pdffonts '" + file + "'").second; }
    std::string text_of() { return pdft_run("pdftotext -layout '" + file + "' -").second; }

    std::string file;
    std::vector<kq_font*> cid_fonts;
    std::deque<pdf_char_proc_ownership_t> owners;
    kq_cmap_t* unicode_cmap = nullptr;
};

}  // namespace corvane::testing
