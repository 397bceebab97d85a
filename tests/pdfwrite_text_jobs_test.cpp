// Text jobs through "pdfwrite" in the fonts a job brings or selects: a
// TrueType soft font downloaded by a PCL job, and PCL XL text in the
// resident fonts.  Each document must pass qpdf --check, list its fonts as
// embedded TrueType subsets with ToUnicode maps, give back the job's text
// to pdftotext and draw like corvane's own raster of the job.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pdf_compare.h"

namespace {

bool pdftj_have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string pdftj_output(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string pdftj_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The font lines of pdffonts' table.
std::vector<std::string> pdftj_font_lines(const std::string& pdf) {
    const std::string fonts = pdftj_output("pdffonts '" + pdf + "'");
    std::vector<std::string> lines;
    const std::size_t rule = fonts.find("-----");
    if (rule == std::string::npos) return lines;
    for (std::size_t at = fonts.find('\n', rule); at != std::string::npos && at + 1 < fonts.size();
         at = fonts.find('\n', at + 1)) {
        const std::string line = fonts.substr(at + 1, fonts.find('\n', at + 1) - at - 1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Words of a text, blanks and line ends dropped (pdftotext lays text out
// by position; the words are what a job's text must give back).
std::string pdftj_words(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\f' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---- A TrueType soft font made from a font file -------------------------------------------

std::uint32_t pdftj_be16(const std::string& f, std::size_t at) {
    if (at + 2 > f.size()) return 0;
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(f[at])) << 8) | static_cast<std::uint8_t>(f[at + 1]);
}
std::uint32_t pdftj_be32(const std::string& f, std::size_t at) { return (pdftj_be16(f, at) << 16) | pdftj_be16(f, at + 2); }
void pdftj_put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
bool pdftj_table(const std::string& f, const char* tag, std::uint32_t* off, std::uint32_t* len) {
    for (std::uint32_t i = 0, n = pdftj_be16(f, 4); i < n; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, tag) == 0) {
            *off = pdftj_be32(f, rec + 8);
            *len = pdftj_be32(f, rec + 12);
            return *off + std::uint64_t{*len} <= f.size();
        }
    }
    return false;
}

// The glyph index of a character through the file's (3, 1) format 4 map; 0 when none.
std::uint32_t pdftj_glyph_index(const std::string& f, std::uint32_t code) {
    std::uint32_t cmap, cmap_len;
    if (!pdftj_table(f, "cmap", &cmap, &cmap_len)) return 0;
    for (std::uint32_t i = 0, n = pdftj_be16(f, cmap + 2); i < n; ++i) {
        const std::size_t rec = cmap + 4 + 8 * i;
        if (pdftj_be16(f, rec) != 3 || pdftj_be16(f, rec + 2) != 1) continue;
        const std::size_t sub = cmap + pdftj_be32(f, rec + 4);
        if (pdftj_be16(f, sub) != 4) continue;
        const std::uint32_t segs = pdftj_be16(f, sub + 6) / 2;
        const std::size_t ends = sub + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs,
                          ranges = deltas + 2 * segs;
        for (std::uint32_t s = 0; s < segs; ++s) {
            if (code > pdftj_be16(f, ends + 2 * s)) continue;
            const std::uint32_t start = pdftj_be16(f, starts + 2 * s);
            if (code < start) return 0;
            const std::uint32_t delta = pdftj_be16(f, deltas + 2 * s), range = pdftj_be16(f, ranges + 2 * s);
            if (range == 0) return (code + delta) & 0xFFFF;
            const std::uint32_t g = pdftj_be16(f, ranges + 2 * s + range + 2 * (code - start));
            return g == 0 ? 0 : (g + delta) & 0xFFFF;
        }
    }
    return 0;
}

// A format-16 header bound to 8U whose "GT" segment holds the file's tables
// less cmap, glyf and loca (the characters bring their own glyphs), fixed
// pitch of 1229 design units (10 characters per inch).
std::string pdftj_truetype_header(const std::string& f) {
    std::vector<std::size_t> keep;
    for (std::uint32_t i = 0, n = pdftj_be16(f, 4); i < n; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, "cmap") != 0 && f.compare(rec, 4, "glyf") != 0 && f.compare(rec, 4, "loca") != 0)
            keep.push_back(rec);
    }
    std::string gt = f.substr(0, 12);
    pdftj_put16(gt, 4, static_cast<unsigned>(keep.size()));
    std::string dir, data;
    const std::size_t start = 12 + 16 * keep.size();
    for (std::size_t rec : keep) {
        const auto at = static_cast<std::uint32_t>(start + data.size());
        dir += f.substr(rec, 8);
        for (int k = 24; k >= 0; k -= 8) dir += static_cast<char>((at >> k) & 0xFF);
        dir += f.substr(rec + 12, 4);
        data += f.substr(pdftj_be32(f, rec + 8), pdftj_be32(f, rec + 12));
        data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
    }
    gt += dir + data;
    std::string h(80, '\0');
    pdftj_put16(h, 0, 80);
    h[2] = 16;
    h[3] = 1;
    pdftj_put16(h, 14, 277);
    pdftj_put16(h, 16, 1229);
    h[25] = 0x33;
    h[70] = 1;
    std::string seg = "GT";
    for (int k = 24; k >= 0; k -= 8) seg += static_cast<char>((gt.size() >> k) & 0xFF);
    h += seg + gt + std::string("\xFF\xFF\0\0\0\0", 6) + std::string(2, '\0');
    unsigned sum = 0;
    for (std::size_t i = 64; i < h.size(); ++i) sum += static_cast<std::uint8_t>(h[i]);
    h.back() = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    return h;
}

// The character download (class 15) of the glyph the file maps `code` to.
std::string pdftj_truetype_char(const std::string& f, std::uint32_t code) {
    std::uint32_t head, head_len, loca, loca_len, glyf, glyf_len;
    if (!pdftj_table(f, "head", &head, &head_len) || !pdftj_table(f, "loca", &loca, &loca_len) ||
        !pdftj_table(f, "glyf", &glyf, &glyf_len))
        return {};
    const std::uint32_t gi = pdftj_glyph_index(f, code);
    if (gi == 0) return {};
    const bool long_loca = pdftj_be16(f, head + 50) != 0;
    const std::uint32_t g0 = long_loca ? pdftj_be32(f, loca + 4 * gi) : 2 * pdftj_be16(f, loca + 2 * gi);
    const std::uint32_t g1 = long_loca ? pdftj_be32(f, loca + 4 * gi + 4) : 2 * pdftj_be16(f, loca + 2 * gi + 2);
    std::string c("\x0F\x00\x02\x0F", 4);
    std::string d(4, '\0');
    pdftj_put16(d, 0, g1 - g0 + 4);
    pdftj_put16(d, 2, gi);
    return c + d + f.substr(glyf + g0, g1 - g0);
}

std::string pdftj_cmd(const std::string& head, const std::string& data) {
    return head + std::to_string(data.size()) + "W" + data;
}

class PdfwriteTextJobs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pdftj_have("qpdf") || !pdftj_have("pdftoppm") || !pdftj_have("pdffonts") || !pdftj_have("pdftotext"))
            GTEST_SKIP() << "qpdf or poppler tools missing";
        char tmpl[] = "/tmp/corvane_pdftext_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string write_job(const std::string& name, const std::string& bytes) {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The job through pdfwrite and the comparer; the written document's path.
    std::string expect_same_pages(const std::string& job, const std::string& stem, int pages) {
        const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, job, dir, stem);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.pages, pages) << r.message;
        return dir + "/" + stem + ".pdf";
    }
    // Every font of the document an embedded TrueType subset with a ToUnicode map.
    static void expect_truetype_subsets(const std::string& pdf, std::size_t at_least) {
        const std::vector<std::string> lines = pdftj_font_lines(pdf);
        EXPECT_GE(lines.size(), at_least);
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("TrueType"), std::string::npos) << line;
            EXPECT_EQ(line.find("CID"), std::string::npos) << line;
            EXPECT_NE(line.find('+'), std::string::npos) << "a subset's name: " << line;
            EXPECT_NE(line.find(" yes yes yes "), std::string::npos) << "embedded, subset, ToUnicode: " << line;
        }
    }
    std::string dir;
};

// A TrueType soft font downloaded by the job (LiberationMono's glyphs for
// the characters of the text) and shown on two lines.
TEST_F(PdfwriteTextJobs, TrueTypeSoftFontTextIsEmbeddedText) {
    const std::string file = pdftj_slurp("/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf");
    if (file.empty()) GTEST_SKIP() << "LiberationMono not installed";
    const std::string line1 = "Soft fonts print as text", line2 = "Quartz 42 (jumps)";
    std::string job = "\033E\033*c7D" + pdftj_cmd("\033)s", pdftj_truetype_header(file));
    std::set<unsigned char> chars(line1.begin(), line1.end());
    chars.insert(line2.begin(), line2.end());
    for (unsigned char c : chars) {
        const std::string ch = pdftj_truetype_char(file, c);
        ASSERT_FALSE(ch.empty()) << c;
        job += "\033*c" + std::to_string(c) + "E" + pdftj_cmd("\033(s", ch);
    }
    job += "\033(7X\033*p300x400Y" + line1 + "\033*p300x600Y" + line2 + "\f";
    const std::string pdf = expect_same_pages(write_job("ttsoft.pcl", job), "ttsoft", 1);
    expect_truetype_subsets(pdf, 1);
    EXPECT_EQ(pdftj_words(pdftj_output("pdftotext -layout '" + pdf + "' -")), pdftj_words(line1 + "\n" + line2));
    // Glyphs are text, not image masks.
    const std::string images = pdftj_output("pdfimages -list '" + pdf + "'");
    EXPECT_EQ(images.find("stencil"), std::string::npos) << images;
}

// PCL XL text in resident fonts (the fixture's two fonts, three lines).
TEST_F(PdfwriteTextJobs, PclXlTextInResidentFontsIsEmbeddedText) {
    const std::string job = CORVANE_SOURCE_DIR "/tests/data/pxl_text.pxl";
    ASSERT_FALSE(pdftj_slurp(job).empty());
    const std::string pdf = expect_same_pages(job, "pxltext", 1);
    expect_truetype_subsets(pdf, 2);
    EXPECT_EQ(pdftj_words(pdftj_output("pdftotext -layout '" + pdf + "' -")),
              "PCL XL text through the writer in Courier and Courier bold, 12 and 20 points");
    const std::string images = pdftj_output("pdfimages -list '" + pdf + "'");
    EXPECT_EQ(images.find("stencil"), std::string::npos) << images;
}

// The text example encrypted: font programs, font dictionaries and
// ToUnicode maps are encrypted with their objects' keys, so a reader with
// either password sees the same fonts and text as in the plain document.
TEST_F(PdfwriteTextJobs, EncryptedTextKeepsItsFontsAndText) {
    const std::string job = CORVANE_SOURCE_DIR "/examples/text.pcl";
    const std::string golden = pdftj_slurp(CORVANE_SOURCE_DIR "/tests/data/text_pcl.txt");
    ASSERT_FALSE(golden.empty());
    const std::string pdf = dir + "/enc.pdf";
    ASSERT_EQ(std::system(("'" + std::string(CORVANE_PROGRAM) +
                           "' -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=o -sUserPassword=u -dKeyLength=128 "
                           "-dEncryptionR=3 -sOutputFile='" + pdf + "' '" + job + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string raw = pdftj_slurp(pdf);
    EXPECT_NE(raw.find("/Encrypt "), std::string::npos);
    EXPECT_EQ(raw.find("beginbfchar"), std::string::npos) << "a ToUnicode map in the clear";
    for (const char* pw : {"u", "o"}) {
        const std::string out = pdftj_output("qpdf --check --password=" + std::string(pw) + " '" + pdf + "'");
        EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << pw << ": " << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << pw << ": " << out;
    }
    const std::string fonts = pdftj_output("pdffonts -upw u '" + pdf + "'");
    std::size_t lines = 0;
    for (std::size_t at = fonts.find(" yes yes yes "); at != std::string::npos; at = fonts.find(" yes yes yes ", at + 1))
        ++lines;
    EXPECT_GE(lines, 2u) << fonts;
    EXPECT_EQ(pdftj_output("pdftotext -upw u -layout '" + pdf + "' -"), golden);
}

}  // namespace
