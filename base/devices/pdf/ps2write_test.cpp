// Tests of the "ps2write" device: its two output forms, read back without
// running any PostScript: the DSC structure, balanced objects, the prolog's
// encoded procedure sets decoded with the project's own LZW decoder and a
// test-side ASCII85 decoder, offsets counted from the end of the prolog,
// and the procedure sets tokenised and compared with their sources.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/font/known_encodings.h"
#include "base/param/c_param_list.h"
#include "base/stream/file_stream.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_test_support.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_slurp;

const char ps2w_decode_line[] = "currentfile /ASCII85Decode filter /LZWDecode filter cvx exec\n";

// ASCII85 text up to "~>" back to bytes; *pend receives the offset just
// after "~>" (npos when it is missing).
std::string ps2w_a85_decode(const std::string& text, std::size_t from, std::size_t* pend) {
    std::string out;
    std::uint32_t group = 0;
    int n = 0;
    *pend = std::string::npos;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '~') {
            if (i + 1 < text.size() && text[i + 1] == '>') *pend = i + 2;
            break;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == 'z' && n == 0) {
            out.append(4, '\0');
            continue;
        }
        group = group * 85 + static_cast<std::uint32_t>(c - '!');
        if (++n == 5) {
            for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(group >> (8 * k)));
            group = 0;
            n = 0;
        }
    }
    if (n > 1) {
        for (int k = n; k < 5; ++k) group = group * 85 + 84;
        for (int k = 3; k > 4 - n; --k) out.push_back(static_cast<char>(group >> (8 * k)));
    }
    return out;
}

std::string ps2w_lzw_decode(kq_memory_t* mem, const std::string& data) {
    const auto r = testing::run_filter(mem, &s_LZWD_template, nullptr, testing::to_bytes(data), true,
                                       std::size_t{1} << 23);
    return testing::to_string(r.out);
}

// A PostScript tokeniser for the tests: comments dropped, strings kept
// whole (balanced parentheses, backslash escapes), hex strings, "<<",
// ">>", brackets and braces as tokens; every other run of regular
// characters one token.  *pbalanced: every bracket pair matched.
std::vector<std::string> ps2w_tokens(const std::string& text, bool* pbalanced) {
    std::vector<std::string> toks;
    std::vector<std::string> open;   // the closers expected
    bool ok = true;
    auto delim = [](char c) {
        return std::strchr("()<>[]{}/% \t\r\n\f", c) != nullptr || c == 0;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0) {
            ++i;
        } else if (c == '%') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '(') {
            std::size_t j = i + 1;
            int depth = 1;
            while (j < text.size() && depth > 0) {
                if (text[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (text[j] == '(') ++depth;
                if (text[j] == ')') --depth;
                ++j;
            }
            if (depth != 0) ok = false;
            toks.push_back(text.substr(i, j - i));
            i = j;
        } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '<') {
            toks.push_back("<<");
            open.push_back(">>");
            i += 2;
        } else if (c == '>' && i + 1 < text.size() && text[i + 1] == '>') {
            toks.push_back(">>");
            if (open.empty() || open.back() != ">>") ok = false;
            if (!open.empty()) open.pop_back();
            i += 2;
        } else if (c == '<') {
            const std::size_t j = text.find('>', i);
            if (j == std::string::npos) {
                ok = false;
                break;
            }
            toks.push_back(text.substr(i, j + 1 - i));
            i = j + 1;
        } else if (c == '[' || c == '{') {
            toks.push_back(std::string(1, c));
            open.push_back(c == '[' ? "]" : "}");
            ++i;
        } else if (c == ']' || c == '}') {
            toks.push_back(std::string(1, c));
            if (open.empty() || open.back() != std::string(1, c)) ok = false;
            if (!open.empty()) open.pop_back();
            ++i;
        } else if (c == ')' || c == '>') {
            ok = false;   // a closer with no opener
            ++i;
        } else {
            std::size_t j = i + 1;
            while (j < text.size() && !delim(text[j])) ++j;
            toks.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    *pbalanced = ok && open.empty();
    return toks;
}

std::size_t ps2w_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The lines of a text longer than 255 bytes.
std::vector<std::string> ps2w_long_lines(const std::string& text) {
    std::vector<std::string> bad;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl - start > 255) bad.push_back(text.substr(start, 40));
        start = nl + 1;
    }
    return bad;
}

// A list written by the test and read by put_params.
struct ps2w_params {
    kq_c_param_list list{};
    explicit ps2w_params(kq_memory_t* mem) { kq_c_param_list_write(&list, mem); }
    ~ps2w_params() { kq_c_param_list_release(&list); }
    ps2w_params& s(const char* key, const char* v) {
        kq_param_string str{reinterpret_cast<const std::uint8_t*>(v),
                            static_cast<std::uint32_t>(std::strlen(v)), 0};
        param_write_string(&list, key, &str);
        return *this;
    }
    kq_param_list* read() {
        kq_c_param_list_read(&list);
        return &list;
    }
};

const kq_param_string ps2w_path{reinterpret_cast<const std::uint8_t*>("x"), 1, 1};

class Ps2write : public pdf_device_fixture {
protected:
    // A ps2write device on `file`, changed by `setup` before it opens; the
    // document digest is left out so that the file can be read while open.
    kx_device_pdf* open_ps2(const std::string& file,
                            const std::function<void(kx_device_pdf*)>& setup = {}) {
        close_device();
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &kq_ps2write_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        pdev->clock = testing::pdft_fixed_clock;
        if (setup) setup(pdev);
        EXPECT_GE(kq_opendevice(d), 0);
        return pdev;
    }
    void draw(const char* ops) {
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        write(ops);
    }
    int output_page() { return pdev->procs.output_page(pdev, 1, 0); }
    std::string rom(const char* name) {
        stream* s = sfopen((std::string("%rom%procsets/") + name).c_str(), "rb", env.mem());
        if (!s) return "<missing>";
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = sfread(buf, 1, sizeof buf, s)) > 0) text.append(buf, n);
        sfclose(s);
        return text;
    }
    // The sets copy_procsets writes, as the tests expect them.
    std::string procsets(bool glyph_lists) {
        std::string t = rom("kq_mro_e.ps");
        if (glyph_lists) t += rom("kq_agl.ps") + rom("kq_mgl_e.ps");
        return t;
    }
};

TEST_F(Ps2write, ThePrototypeIsThePdfWriterSetForThePostScriptReader) {
    const kx_device_pdf& d = kq_ps2write_device;
    EXPECT_STREQ(d.name, "ps2write");
    EXPECT_EQ(d.ForOPDFRead, 1);
    EXPECT_EQ(d.ps2write_mode, 1);
    EXPECT_EQ(d.ProduceDSC, 1);
    EXPECT_DOUBLE_EQ(d.CompatibilityLevel, 1.2);
    EXPECT_EQ(d.language_version, psdf_version_level2);
    EXPECT_EQ(d.resources_first, 1);
    EXPECT_EQ(d.widths_honoured, 0);
    EXPECT_EQ(d.stroke_colour_separate, 0);
    EXPECT_EQ(d.MaxInlineImageSize, INT64_MAX);
    // Everything else as "pdfwrite".
    EXPECT_EQ(d.width, kq_pdfwrite_device.width);
    EXPECT_EQ(d.procs.close_device, kq_pdfwrite_device.procs.close_device);
    EXPECT_EQ(kq_pdfwrite_device.ForOPDFRead, 0);
}

// Two pages, uncompressed: the DSC header, the prolog, one section per page
// in the order drawn with its dictionary and content, the trailer; no
// cross-reference table and no information dictionary.
TEST_F(Ps2write, DscFormHasOneSectionPerPageInOrderAndNoXref) {
    const std::string file = path("two.ps");
    open_ps2(file, [](kx_device_pdf* d) { d->params.CompressPages = 0; });
    draw("11 12 13 14 re f\n");
    ASSERT_EQ(output_page(), 0);
    draw("21 22 23 24 re f\n");
    ASSERT_EQ(output_page(), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string ps = pdft_slurp(file);

    const std::regex header(
        "%!PS-Adobe-3\\.0\n%%BoundingBox: 0 0 612 792\n%%Creator: Corvane [0-9]+ \\(ps2write\\)\n"
        "%%LanguageLevel: 2\n%%CreationDate: D:[0-9]{14}[-+Z][0-9]{2}'[0-9]{2}'\n%%Pages: 2\n"
        "%%EndComments\n%%BeginProlog\n/DSC_OPDFREAD true def\n/SetPageSize true def\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ps, m, header, std::regex_constants::match_continuous))
        << ps.substr(0, 400);
    // The procedure sets follow as they are, then a line end.
    const std::string sets = procsets(true);
    EXPECT_EQ(ps.compare(m.length(), sets.size() + 1, sets + "\n"), 0);
    EXPECT_EQ(ps.find("xref"), std::string::npos);
    EXPECT_EQ(ps.find("trailer\n"), std::string::npos);
    EXPECT_EQ(ps.find("/Producer"), std::string::npos);   // no information dictionary
    EXPECT_EQ(ps.find("%PDF"), std::string::npos);
    EXPECT_TRUE(ps.size() >= 16 && ps.compare(ps.size() - 16, 16, "%%Trailer\n%%EOF\n") == 0);

    const std::size_t end_prolog = ps.find("%%EndProlog\n");
    ASSERT_NE(end_prolog, std::string::npos);
    // Everything between the procedure sets and %%EndProlog is resources,
    // each between its BeginResource and EndResource lines.
    const std::string asides = ps.substr(m.length() + sets.size() + 1, end_prolog - m.length() - sets.size() - 1);
    EXPECT_EQ(ps2w_count(asides, "%%BeginResource: "), ps2w_count(asides, "%%EndResource\n"));
    EXPECT_GE(ps2w_count(asides, "%%BeginResource: "), 1u);
    EXPECT_EQ(ps2w_count(asides, " 0 obj\n"), ps2w_count(asides, "endobj\n%%EndResource\n"));

    // The pages.
    const std::regex page(
        "%%Page: ([0-9]+) ([0-9]+)\n%%PageBoundingBox: 0 0 612 792\n%%BeginPageSetup\n"
        "/pagesave save def\n([0-9]+) 0 obj\n<</Type/Page/MediaBox \\[0 0 612 792\\]\n"
        "[\\s\\S]*?>>\nendobj\n%%EndPageSetup\n([0-9]+) 0 obj\n<<[\\s\\S]*?stream\n([\\s\\S]*?)endstream\n"
        "endobj\npagesave restore\n%%PageTrailer\n");
    std::vector<std::string> bodies;
    std::vector<std::string> contents_refs, content_ids;
    for (auto it = std::sregex_iterator(ps.begin() + static_cast<long>(end_prolog), ps.end(), page);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& pm = *it;
        const int n = static_cast<int>(bodies.size()) + 1;
        EXPECT_EQ(pm[1].str(), std::to_string(n));
        EXPECT_EQ(pm[2].str(), std::to_string(n));
        // The page dictionary refers to the content written after it.
        EXPECT_NE(pm[0].str().find("/Contents " + pm[4].str() + " 0 R\n"), std::string::npos) << pm[0];
        bodies.push_back(pm[5].str());
    }
    ASSERT_EQ(bodies.size(), 2u) << ps.substr(end_prolog);
    EXPECT_NE(bodies[0].find("11 12 13 14 re f"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find("21 22 23 24 re f"), std::string::npos) << bodies[1];
    EXPECT_EQ(ps.find("%%Page: 3"), std::string::npos);
    EXPECT_TRUE(ps2w_long_lines(ps).empty());
}

// The DSC form's values: strings in hexadecimal and long composites cut into
// lines a DSC reader accepts; a set copy count goes into the dictionary.
TEST_F(Ps2write, DscValuesStayWithinTheLineLimit) {
    const std::string file = path("values.ps");
    open_ps2(file, [](kx_device_pdf* d) {
        d->params.CompressPages = 0;
        d->NumCopies_set = 1;
        d->NumCopies = 3;
    });
    draw("0 0 10 10 re f\n");
    std::string numbers = "[";
    for (int k = 0; numbers.size() < 300; ++k) numbers += std::to_string(100 + k) + " ";
    numbers += "1]";
    cos_dict_t* page = pdf_current_page_dict(pdev);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(cos_dict_put_c_key_string(page, "/Numbers", reinterpret_cast<const std::uint8_t*>(numbers.data()),
                                        static_cast<std::uint32_t>(numbers.size())),
              0);
    ASSERT_EQ(cos_dict_put_c_strings(page, "/Label", "(A\\101)"), 0);
    ASSERT_EQ(output_page(), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string ps = pdft_slurp(file);
    EXPECT_NE(ps.find("/Label\n<4141>\n"), std::string::npos);
    EXPECT_NE(ps.find("/NumCopies 3\n"), std::string::npos);
    // The value on lines of its own, the first cut before a blank.
    const std::size_t at = ps.find("/Numbers \n[100 101 ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t nl = ps.find('\n', at + 10);
    EXPECT_LE(nl - (at + 10), 255u);
    EXPECT_GT(nl - (at + 10), 200u);
    EXPECT_NE(ps[nl - 1], ' ');
    EXPECT_EQ(ps[nl + 1], ' ');   // cut before a blank, not inside a number
    // Two lines that are the value once the cut is taken out.
    const std::size_t nl2 = ps.find('\n', nl + 1);
    EXPECT_EQ(ps.substr(at + 10, nl - at - 10) + ps.substr(nl + 1, nl2 - nl - 1), numbers);
    EXPECT_TRUE(ps2w_long_lines(ps).empty());
}

// Compressed (the default) with ASCII85 pages: the prolog after the decoding
// line is ASCII85 text that decodes back to the flags and the sets; the page
// content decodes back to what was drawn; the file is 7-bit text.
TEST_F(Ps2write, CompressedPrologAndPagesDecodeBack) {
    const std::string file = path("packed.ps");
    open_ps2(file, [](kx_device_pdf* d) {
        d->params.ASCII85EncodePages = 1;
        d->HaveTrueTypes = 0;
    });
    draw("31 32 33 34 re f\n");
    ASSERT_EQ(output_page(), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string ps = pdft_slurp(file);
    const std::string begin = "%%BeginProlog\n" + std::string(ps2w_decode_line);
    const std::size_t at = ps.find(begin);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = 0;
    const std::string lzw = ps2w_a85_decode(ps, at + begin.size(), &end);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(ps2w_lzw_decode(env.mem(), lzw), "/DSC_OPDFREAD true def\n/SetPageSize true def\n" + procsets(false));
    EXPECT_EQ(ps.compare(end, 1, "\n"), 0);

    const std::size_t content = ps.find("/Filter[/ASCII85Decode\n/LZWDecode]");
    ASSERT_NE(content, std::string::npos) << ps.substr(ps.find("%%EndProlog"));
    const std::size_t data = ps.find("stream\n", content) + 7;
    const std::string page = ps2w_lzw_decode(env.mem(), ps2w_a85_decode(ps, data, &end));
    EXPECT_NE(page.find("31 32 33 34 re f"), std::string::npos) << page;
    for (unsigned char c : ps) {
        if (c >= 128) {
            ADD_FAILURE() << "a byte above 127";
            break;
        }
    }
    EXPECT_TRUE(ps2w_long_lines(ps).empty());
}

// The form without DSC comments, by compression: the prolog first, the body
// behind it with offsets counted from its end, and the end-of-job byte last.
TEST_F(Ps2write, SelfReadingFormCountsOffsetsFromTheEndOfItsProlog) {
    struct Case {
        const char* what;
        bool compress_pages, entire_file;
    } cases[] = {
        {"plain", false, false},
        {"compressed procedure sets", true, false},
        {"compressed file", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("self.ps");
        open_ps2(file, [&](kx_device_pdf* d) {
            d->ProduceDSC = 0;
            d->OPDFReadProcsetPath = ps2w_path;
            d->params.CompressPages = c.compress_pages;
            d->CompressEntireFile = c.entire_file;
            d->SetPageSize = 1;
            d->FitPages = 1;
        });
        draw("41 42 43 44 re f\n");
        ASSERT_EQ(output_page(), 0);
        const std::int64_t L = pdev->procset_length;
        ASSERT_EQ(close_device(), 0);
        const std::string raw = pdft_slurp(file);
        const std::string head = "%!\r%%BoundingBox: 0 0 612 792\n";
        ASSERT_EQ(raw.compare(0, head.size(), head), 0);
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.back(), '\x04') << raw.substr(raw.size() > 300 ? raw.size() - 300 : 0);
        const std::string lead = "/DSC_OPDFREAD false def\n";
        const std::string flags = "/SetPageSize true def\n/FitPages true def\n";
        const std::string sets = procsets(true);
        // The text as the reader sees it from the start of the prolog's
        // sets on, and where that starts in the file.
        std::string text;
        std::int64_t text_start = 0;
        if (!c.compress_pages && !c.entire_file) {
            text = raw.substr(head.size(), raw.size() - 1 - head.size());
            text_start = static_cast<std::int64_t>(head.size());
            EXPECT_EQ(text.compare(0, lead.size() + sets.size() + flags.size(), lead + sets + flags), 0);
        } else {
            ASSERT_EQ(raw.compare(head.size(), std::strlen(ps2w_decode_line), ps2w_decode_line), 0);
            std::size_t end = 0;
            const std::string decoded =
                ps2w_lzw_decode(env.mem(), ps2w_a85_decode(raw, head.size() + std::strlen(ps2w_decode_line), &end));
            ASSERT_NE(end, std::string::npos);
            if (c.entire_file) {
                // Only the end-of-job byte after the encoded data.
                EXPECT_EQ(end + 1, raw.size());
                text = decoded;
                EXPECT_EQ(text.compare(0, lead.size() + sets.size() + flags.size(), lead + sets + flags), 0);
            } else {
                EXPECT_EQ(decoded, lead + sets);
                text = raw.substr(end, raw.size() - 1 - end);
                text_start = static_cast<std::int64_t>(end);
                EXPECT_EQ(text.compare(0, flags.size(), flags), 0);
            }
        }
        EXPECT_EQ(text.find("%PDF"), std::string::npos);
        // L is where the body begins, in the stream the body was written to.
        const std::int64_t body = L - text_start;
        ASSERT_GE(body, 0);
        ASSERT_LT(static_cast<std::size_t>(body), text.size());
        const std::size_t sx = text.rfind("startxref\n");
        ASSERT_NE(sx, std::string::npos);
        const long xref = std::strtol(text.c_str() + sx + 10, nullptr, 10);
        ASSERT_EQ(text.compare(static_cast<std::size_t>(body + xref), 5, "xref\n"), 0);
        // Every entry points at its object, counted from the body's start.
        std::size_t p = static_cast<std::size_t>(body + xref) + 5;
        const long first = std::strtol(text.c_str() + p, nullptr, 10);
        const long count = std::strtol(text.c_str() + text.find(' ', p), nullptr, 10);
        EXPECT_EQ(first, 0);
        p = text.find('\n', p) + 1 + 20;   // past the free entry of object 0
        int checked = 0;
        for (long id = 1; id < count; ++id, p += 20) {
            const long off = std::strtol(text.c_str() + p, nullptr, 10);
            const std::string obj = std::to_string(id) + " 0 obj\n";
            EXPECT_EQ(text.compare(static_cast<std::size_t>(body + off), obj.size(), obj), 0) << id;
            ++checked;
        }
        EXPECT_GT(checked, 3);
        EXPECT_NE(text.find("%%EOF\n"), std::string::npos);
        EXPECT_EQ(text.find("%%BeginResource"), std::string::npos);
        EXPECT_NE(text.find("<</Type /Catalog"), std::string::npos);
    }
}

// Without DSC and without a procedure-set path nothing precedes the body.
TEST_F(Ps2write, NoDscAndNoPathWritesNoProlog) {
    const std::string file = path("bare.ps");
    open_ps2(file, [](kx_device_pdf* d) { d->ProduceDSC = 0; });
    draw("0 0 10 10 re f\n");
    ASSERT_EQ(output_page(), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string ps = pdft_slurp(file);
    EXPECT_EQ(ps.find("DSC_OPDFREAD"), std::string::npos);
    EXPECT_EQ(ps.find("%!"), std::string::npos);
    EXPECT_EQ(ps.find("%PDF"), std::string::npos);
    EXPECT_EQ(ps.find("MacRomanEncoding"), std::string::npos);
    EXPECT_NE(ps.back(), '\x04');
    EXPECT_NE(ps.find("startxref\n"), std::string::npos);
}

// The procedure sets of the read-only file system: balanced PostScript that
// defines exactly the names and codes of their sources; the reader's slot is
// empty; copy_procsets writes them in order.
TEST_F(Ps2write, ProcedureSetsDefineExactlyTheirSources) {
    bool balanced = false;
    // MacRomanEncoding: the compiled-in table of the same source.
    std::vector<std::string> t = ps2w_tokens(rom("kq_mro_e.ps"), &balanced);
    EXPECT_TRUE(balanced);
    ASSERT_EQ(t.size(), 256u + 4u);
    EXPECT_EQ(t[0], "/MacRomanEncoding");
    EXPECT_EQ(t[1], "[");
    EXPECT_EQ(t[258], "]");
    EXPECT_EQ(t[259], "def");
    for (int code = 0; code < 256; ++code) {
        const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(code), ENCODING_INDEX_MACROMAN);
        std::string want = ".notdef";
        kq_const_string_name name{};
        if (g != kq_no_glyph && kq_c_glyph_name(g, &name) == 0)
            want.assign(reinterpret_cast<const char*>(name.data), name.size);
        EXPECT_EQ(t[2 + code], "/" + want) << code;
    }

    // MacGlyphEncoding: the names of tools/mac_glyph_names.txt in order.
    std::vector<std::string> mac;
    {
        std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tools/mac_glyph_names.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '#') mac.push_back(line);
        }
    }
    ASSERT_EQ(mac.size(), 258u);
    t = ps2w_tokens(rom("kq_mgl_e.ps"), &balanced);
    EXPECT_TRUE(balanced);
    ASSERT_EQ(t.size(), 258u + 4u);
    EXPECT_EQ(t[0], "/MacGlyphEncoding");
    for (std::size_t k = 0; k < mac.size(); ++k) EXPECT_EQ(t[2 + k], "/" + mac[k]) << k;

    // The glyph list: "/name value def" between "begin" and "end", equal
    // to the list in the installed module.
    std::map<std::string, std::string> agl;   // name -> "XXXX" or "XXXX YYYY"
    {
        std::ifstream in("/usr/lib/python3/dist-packages/fontTools/agl.py");
        ASSERT_TRUE(in) << "python3-fonttools is not installed";
        std::string line;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line == "_aglText = \"\"\"\\") {
                inside = true;
                continue;
            }
            if (!inside) continue;
            if (line == "\"\"\"") break;
            if (line.empty() || line[0] == '#') continue;
            const std::size_t semi = line.find(';');
            agl[line.substr(0, semi)] = line.substr(semi + 1);
        }
    }
    ASSERT_GT(agl.size(), 4000u);
    t = ps2w_tokens(rom("kq_agl.ps"), &balanced);
    EXPECT_TRUE(balanced);
    ASSERT_GE(t.size(), 7u);
    EXPECT_EQ(t[0], "/AdobeGlyphList");
    EXPECT_EQ(t[1], std::to_string(agl.size()));
    EXPECT_EQ(t[2], "dict");
    EXPECT_EQ(t[4], "AdobeGlyphList");
    EXPECT_EQ(t[5], "begin");
    EXPECT_EQ(t.back(), "end");
    std::map<std::string, std::string> got;
    for (std::size_t k = 6; k + 1 < t.size();) {
        const std::string name = t[k++];
        std::string value;
        if (t[k] == "[") {
            for (++k; k < t.size() && t[k] != "]"; ++k) value += (value.empty() ? "" : " ") + t[k].substr(3);
            ++k;
        } else {
            value = t[k++].substr(3);
        }
        EXPECT_EQ(t[k++], "def") << name;
        EXPECT_EQ(name[0], '/');
        got[name.substr(1)] = value;
    }
    EXPECT_EQ(got, agl);
    EXPECT_EQ(got["A"], "0041");
    EXPECT_EQ(got["dalethatafpatah"], "05D3 05B2");

    // The reader is not built: its slot is empty.
    EXPECT_EQ(sfopen("%rom%procsets/opdfread.ps", "rb", env.mem()), nullptr);

    // copy_procsets: the sets in order, the glyph lists only when asked.
    for (const bool glyph_lists : {false, true}) {
        std::string out(300000, '\0');
        stream sink;
        s_init(&sink, nullptr);
        swrite_string(&sink, reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(out.size()));
        ASSERT_EQ(copy_procsets(&sink, nullptr, glyph_lists, env.mem()), 0);
        out.resize(static_cast<std::size_t>(stell(&sink)));
        EXPECT_EQ(out, procsets(glyph_lists));
    }
}

TEST_F(Ps2write, EncryptionIsRefused) {
    open_ps2(path("secret.ps"));
    ps2w_params l(env.mem());
    l.s("OwnerPassword", "o").s("UserPassword", "u");
    EXPECT_EQ(kdev_pdf_put_params(pdev, l.read()), kq_error_rangecheck);
    EXPECT_EQ(pdev->OwnerPassword.size, 0u);
    EXPECT_EQ(pdev->KeyLength, 0u);
    if (pdev->icc_profile) {
        rc_decrement(pdev->icc_profile, "test");
        pdev->icc_profile = nullptr;
    }
    ASSERT_EQ(close_device(), 0);
    EXPECT_EQ(pdft_slurp(path("secret.ps")).find("/Encrypt"), std::string::npos);
}

// A small viewer memory: each page's content tells the reader it may drop
// the page's resources; in the DSC form the pages still get their sections
// although every resource is flushed at each page end.
TEST_F(Ps2write, ASmallViewerMemoryMarksPagesForCleaning) {
    for (const bool dsc : {false, true}) {
        SCOPED_TRACE(dsc ? "DSC" : "self-reading");
        const std::string file = path("clean.ps");
        open_ps2(file, [&](kx_device_pdf* d) {
            d->ProduceDSC = dsc;
            d->OPDFReadProcsetPath = ps2w_path;
            d->params.CompressPages = 0;
            d->MaxViewerMemorySize = 9999999;
        });
        draw("51 52 53 54 re f\n");
        ASSERT_EQ(output_page(), 0);
        draw("61 62 63 64 re f\n");
        ASSERT_EQ(output_page(), 0);
        ASSERT_EQ(close_device(), 0);
        const std::string ps = pdft_slurp(file);
        EXPECT_EQ(ps2w_count(ps, "/.CleanResources"), 2u);
        if (dsc) {
            const std::size_t p2 = ps.find("%%Page: 2 2\n");
            ASSERT_NE(p2, std::string::npos);
            EXPECT_LT(ps.find("51 52 53 54 re f"), p2);
            EXPECT_GT(ps.find("51 52 53 54 re f"), ps.find("%%Page: 1 1\n"));
            EXPECT_GT(ps.find("61 62 63 64 re f"), p2);
        }
    }
}

// A resource named inside a pdfmark form is marked "/.Global" once, only
// for the PostScript reader.
TEST_F(Ps2write, ResourcesUsedInPdfmarkFormsAreMarkedGlobal) {
    open_ps2(path("global.ps"));
    struct Case {
        int for_opdfread, in_form;
        bool marked;
    } cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.for_opdfread) + std::to_string(c.in_form));
        pdev->ForOPDFRead = c.for_opdfread;
        pdev->in_pdfmark_form = c.in_form;
        pdf_resource_t* pres = nullptr;
        ASSERT_EQ(pdf_alloc_resource(pdev, rt_ext_gstate, 0, &pres, 0), 0);
        ASSERT_EQ(cos_become(pres->object, &cos_dict_procs), 0);
        cos_dict_t* list = cos_dict_alloc(pdev, "test");
        ASSERT_EQ(pdf_add_resource(pdev, list, "/ExtGState", pres), 0);
        ASSERT_EQ(pdf_add_resource(pdev, list, "/ExtGState", pres), 0);
        const cos_value_t* v = cos_dict_find_c_key(pres->object, "/.Global");
        EXPECT_EQ(v != nullptr, c.marked);
        EXPECT_EQ(pres->global, c.marked ? 1 : 0);
        cos_free(list, "test");
    }
    pdev->ForOPDFRead = 1;
    pdev->in_pdfmark_form = 0;
}

}  // namespace
}  // namespace corvane
