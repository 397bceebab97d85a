// A page of 10,000 glyphs through the corvane program at 600 dpi to
// pbmraw, timed beside poppler's pdftoppm rendering an equivalent PDF
// (monochrome, 600 dpi) that this program writes with the same TrueType
// font embedded: 80 lines of 125 characters of the default fixed-pitch
// font at 20 characters per inch and 12 lines per inch.  Both sides are
// whole runs (process start, parsing, glyph rendering, writing the page).
// Before timing, both pages are read and must agree: the same page size,
// ink in the same box (within 3 pixels) and amounts of ink within 10 %.
//
// The program looks for corvane beside the bench folder of its build
// (build/bench/corvane) unless CORVANE is set; the font is the resident
// fixed-pitch face's source file (CORVANE_TEXT_BENCH_FONT overrides it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/text_page_job.h"

namespace {

using namespace corvane::bench::text_page;

// The same page as a PDF: letter, the logical page's left edge 0.25 inch in,
// first baseline at the top margin (0.5 inch) plus three quarters of the
// line spacing the reset left (6 lines per inch: the cursor is placed before
// the job asks for 12), then 6 points per line; 6-point glyphs (20 characters per inch of a face 0.6 em
// wide) placed 3.6 points apart.
std::string pdf_page(const std::vector<std::string>& text, const std::string& font)
{
    std::string content = "BT /F1 6 Tf\n";
    for (int l = 0; l < lines; ++l) {
        const double y = 792 - (36 + 0.75 * 12 + 6 * l);
        content += "1 0 0 1 18 " + std::to_string(y) + " Tm [";
        // One string per glyph pins every glyph to the 3.6-point grid.
        for (char ch : text[static_cast<std::size_t>(l)])
            content += std::string("(") + ch + ") -0";
        content += "] TJ\n";
    }
    content += "ET\n";
    std::string widths = "[";
    for (int c = 32; c <= 126; ++c)
        widths += "600 ";
    widths += "]";

    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /TrueType /BaseFont /BenchMono /FirstChar 32 /LastChar 126 /Widths " + widths +
            " /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /FontDescriptor /FontName /BenchMono /Flags 33 /FontBBox [-50 -300 650 900] /ItalicAngle 0 "
        "/Ascent 800 /Descent -200 /CapHeight 650 /StemV 80 /FontFile2 7 0 R >>",
        "<< /Length " + std::to_string(font.size()) + " >>\nstream\n" + font + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

int main()
{
    const std::string corvane = corvane_program();
    if (access(corvane.c_str(), X_OK) != 0) {
        std::printf("pcl_text_bench: %s not found (build the corvane target, or set CORVANE)\n", corvane.c_str());
        return 0;
    }
    const char* font_env = std::getenv("CORVANE_TEXT_BENCH_FONT");
    const std::string font_path = font_env ? font_env : "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";
    const std::string font = slurp(font_path);
    if (font.empty()) {
        std::printf("pcl_text_bench: %s not found\n", font_path.c_str());
        return 0;
    }
    char tmpl[] = "/tmp/corvane_text_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::vector<std::string> text = text_lines();
    std::ofstream(dir + "/job.pcl", std::ios::binary) << pcl_job(text);
    std::ofstream(dir + "/page.pdf", std::ios::binary) << pdf_page(text, font);

    const std::string ours = corvane + " -dNOPAUSE -r600 -sDEVICE=pbmraw -sOutputFile=" + dir + "/ours.pbm " + dir +
                             "/job.pcl >/dev/null 2>&1";
    const std::string peer = "pdftoppm -mono -r 600 -singlefile " + dir + "/page.pdf " + dir + "/peer 2>/dev/null";
    int status = 0;
    pbm a, b;
    if (run(ours) != 0 || run(peer) != 0 || !read_pbm(dir + "/ours.pbm", &a) || !read_pbm(dir + "/peer.pbm", &b)) {
        std::printf("pcl_text_bench: a run failed\n");
        status = 1;
    } else {
        const ink_box ia = ink_of(a), ib = ink_of(b);
        const bool agree = a.w == b.w && a.h == b.h && ia.count > 0 && std::abs(ia.x0 - ib.x0) <= 3 &&
                           std::abs(ia.y0 - ib.y0) <= 3 && std::abs(ia.x1 - ib.x1) <= 3 &&
                           std::abs(ia.y1 - ib.y1) <= 3 &&
                           std::abs(ia.count - ib.count) <= ib.count / 10;
        std::printf("10,000 glyphs at 600 dpi: ours %dx%d ink %ld box (%d,%d)-(%d,%d); pdftoppm %dx%d ink %ld box "
                    "(%d,%d)-(%d,%d): %s\n",
                    a.w, a.h, ia.count, ia.x0, ia.y0, ia.x1, ia.y1, b.w, b.h, ib.count, ib.x0, ib.y0, ib.x1, ib.y1,
                    agree ? "agree" : "DIFFER");
        if (!agree) {
            status = 1;
        } else {
            corvane::bench::side_by_side("10,000-glyph page, 600 dpi pbm", [&] { run(ours); }, [&] { run(peer); }, 5);
        }
    }
    run("rm -rf " + dir);
    return status;
}
