// The page of pcl_text_bench (10,000 glyphs: 80 lines of 125 characters
// of the fixed-pitch resident face at 20 characters per inch and 12 lines
// per inch) set through PCL XL, timed beside the PCL5 job, both through
// the corvane program at 600 dpi to pbmraw.  Before timing both pages are
// read and must agree: the same page size, ink in the same box (within 3
// pixels) and amounts of ink within 2 %.  Prints PCL5 time / PCL XL time;
// the bar is at least 0.9.
//
// The program looks for corvane beside the bench folder of its build
// (build/bench/corvane) unless CORVANE is set.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/devices/pclxl/pxl_tags.h"
#include "bench/bench_support.h"
#include "bench/text_page_job.h"

namespace {

using namespace corvane;

using namespace corvane::bench::text_page;

// A little-endian PCL XL stream writer: just what the page needs.
struct xl_writer {
    std::string s = ") HP-PCL XL;2;0\n";
    xl_writer& ub(int v) { s += char(0xC0); s += char(v); return *this; }
    xl_writer& us(int v) { s += char(0xC1); s += char(v & 0xff); s += char((v >> 8) & 0xff); return *this; }
    xl_writer& real(float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        s += char(0xC5);
        for (int i = 0; i < 4; ++i) s += char((b >> (8 * i)) & 0xff);
        return *this;
    }
    xl_writer& usp(int x, int y) {
        s += char(0xD1);
        s += char(x & 0xff); s += char((x >> 8) & 0xff); s += char(y & 0xff); s += char((y >> 8) & 0xff);
        return *this;
    }
    xl_writer& bytes(const std::string& t) {
        s += char(0xC8); s += char(0xC1); s += char(t.size() & 0xff); s += char((t.size() >> 8) & 0xff);
        s += t;
        return *this;
    }
    xl_writer& spacing(std::size_t n, int v) {
        s += char(0xC8); s += char(0xC1); s += char(n & 0xff); s += char((n >> 8) & 0xff);
        s += std::string(n, char(v));
        return *this;
    }
    xl_writer& attr(int id) { s += char(0xF8); s += char(id); return *this; }
    xl_writer& op(int tag) { s += char(tag); return *this; }
};

// The same page: 600 units per inch; the logical page's left edge 0.25 inch
// in, the first baseline at 0.5 inch plus three quarters of a sixth of an
// inch, 50 units per line; 6-point characters 30 units apart.
std::string pxl_job(const std::vector<std::string>& text)
{
    xl_writer w;
    w.ub(eInch).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
    w.ub(eDefaultDataSource).attr(pxaSourceType).ub(eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
    w.ub(ePortraitOrientation).attr(pxaOrientation).ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    w.bytes("Courier         ").attr(pxaFontName).real(50).attr(pxaCharSize).us(277).attr(pxaSymbolSet).op(pxtSetFont);
    for (int l = 0; l < lines; ++l) {
        w.usp(150, 300 + 75 + 50 * l).attr(pxaPoint).op(pxtSetCursor);
        w.bytes(text[static_cast<std::size_t>(l)]).attr(pxaTextData).spacing(text[static_cast<std::size_t>(l)].size(), 30).attr(pxaXSpacingData).op(pxtText);
    }
    w.op(pxtEndPage).op(pxtCloseDataSource).op(pxtEndSession);
    return w.s;
}

}  // namespace

int main()
{
    const std::string corvane = corvane_program();
    if (access(corvane.c_str(), X_OK) != 0) {
        std::printf("pxl_text_bench: %s not found (build the corvane target, or set CORVANE)\n", corvane.c_str());
        return 0;
    }
    char tmpl[] = "/tmp/corvane_pxl_text_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::vector<std::string> text = text_lines();
    std::ofstream(dir + "/job.pcl", std::ios::binary) << pcl_job(text);
    std::ofstream(dir + "/job.pxl", std::ios::binary) << pxl_job(text);
    auto command = [&](const std::string& in, const std::string& out) {
        return corvane + " -dNOPAUSE -r600 -sDEVICE=pbmraw -sOutputFile=" + dir + "/" + out + " " + dir + "/" + in +
               " >/dev/null 2>&1";
    };
    const std::string xl = command("job.pxl", "xl.pbm"), pcl = command("job.pcl", "pcl.pbm");
    int status = 0;
    pbm a, b;
    if (run(xl) != 0 || run(pcl) != 0 || !read_pbm(dir + "/xl.pbm", &a) || !read_pbm(dir + "/pcl.pbm", &b)) {
        std::printf("pxl_text_bench: a run failed\n");
        status = 1;
    } else {
        const ink_box ia = ink_of(a), ib = ink_of(b);
        const bool agree = a.w == b.w && a.h == b.h && ia.count > 0 && std::abs(ia.x0 - ib.x0) <= 3 &&
                           std::abs(ia.y0 - ib.y0) <= 3 && std::abs(ia.x1 - ib.x1) <= 3 &&
                           std::abs(ia.y1 - ib.y1) <= 3 && std::abs(ia.count - ib.count) <= ib.count / 50;
        std::printf("10,000 glyphs at 600 dpi: PCL XL %dx%d ink %ld box (%d,%d)-(%d,%d); PCL5 %dx%d ink %ld box "
                    "(%d,%d)-(%d,%d): %s\n",
                    a.w, a.h, ia.count, ia.x0, ia.y0, ia.x1, ia.y1, b.w, b.h, ib.count, ib.x0, ib.y0, ib.x1, ib.y1,
                    agree ? "agree" : "DIFFER");
        if (!agree) {
            status = 1;
        } else {
            const double ratio = corvane::bench::side_by_side("10,000-glyph page, PCL XL (ours) beside PCL5 (peer)",
                                                              [&] { run(xl); }, [&] { run(pcl); }, 5);
            std::printf("PCL5 time / PCL XL time: %.2f (bar 0.90): %s\n", ratio, ratio >= 0.9 ? "met" : "NOT MET");
        }
    }
    run("rm -rf " + dir);
    return status;
}
