// Soft font download through a whole PCL5 job: the input is a list of
// operations that become soft-font commands (font and character ids,
// headers of every format from templates with mutations and truncations,
// TrueType headers around global tables and TrueType characters around
// glyphs given whole, characters of every kind, continuation blocks, font
// control, alphanumeric ids, macros, selection and printing).  The job must
// end without a crash, a read past the data, a leak or unbounded
// allocation.
//
// With a first byte of 0xFF the job is rendered through "pdfwrite" into a
// scratch file instead: soft-font text becomes text operators and Type 3
// fonts, and in the replay programs every document written must pass
// `qpdf --check` without a warning.
//
// Input: [0xFF] then operations, each a kind byte followed by its own bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/device/device.h"
#include "base/core/diag.h"
#include "base/devices/pdf/pdf_device.h"
#include "fuzz/fuzz_pl.h"
#include "fuzz/fuzz_support.h"
#include "pcl/pcl_interp.h"
#include "pl/pl_main.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

const kx_device sfont_device = make_quiet_device("fuzzsfont", 300);
const kx_device* const sfont_devices[] = {&sfont_device, nullptr};
const kx_device* const sfont_pdf_devices[] = {&kq_pdfwrite_device, nullptr};
const pl_interp_procs_t* const pcl_languages[] = {&pcl_implementation, nullptr};

void put16(std::string& s, std::size_t at, unsigned v)
{
    if (s.size() < at + 2)
        s.resize(at + 2);
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::size_t at, std::uint32_t v)
{
    put16(s, at, v >> 16);
    put16(s, at + 2, v & 0xFFFF);
}

// A font header of the format (TrueType ones with a small "GT" segment
// holding a table directory with a "head" table).
std::string header_template(int format)
{
    std::string h(format == 20 ? 68 : 80, '\0');
    put16(h, 0, static_cast<unsigned>(h.size()));
    h[2] = static_cast<char>(format);
    h[3] = format >= 10 ? 10 : 1;
    put16(h, 14, 277);
    put16(h, 16, format >= 10 ? 1229 : 120);
    put16(h, 18, 200);
    put16(h, 38, 255);
    if (format == 20) {
        put16(h, 64, 300);
        put16(h, 66, 300);
    }
    if (format == 15 || format == 16) {
        h[70] = 1;
        // Table directory with one table, then the "head" table.
        std::string gt(12 + 16, '\0');
        put32(gt, 0, 0x00010000);
        put16(gt, 4, 1);
        gt.replace(12, 4, "head");
        put32(gt, 20, 12 + 16);
        put32(gt, 24, 54);
        std::string head(54, '\0');
        put32(head, 0, 0x00010000);
        put32(head, 12, 0x5F0F3CF5);
        put16(head, 18, 2048);
        gt += head;
        const bool large = format == 16;
        std::string seg;
        put16(seg, 0, 0x4754);   // "GT"
        if (large)
            put32(seg, 2, static_cast<std::uint32_t>(gt.size()));
        else
            put16(seg, 2, static_cast<unsigned>(gt.size()));
        seg += gt;
        std::string end;
        put16(end, 0, 0xFFFF);
        if (large)
            put32(end, 2, 0);
        else
            put16(end, 2, 0);
        h += seg + end + std::string(2, '\0');
    }
    return h;
}

// A format-16 header (bound to 8U, fixed pitch) whose "GT" segment holds
// the given global tables.
std::string truetype_header(const bytes& gt)
{
    std::string h(80, '\0');
    put16(h, 0, 80);
    h[2] = 16;
    h[3] = 1;
    put16(h, 14, 277);
    put16(h, 16, 1229);
    h[25] = 0x33;
    h[70] = 1;
    std::string seg;
    put16(seg, 0, 0x4754);
    put32(seg, 2, static_cast<std::uint32_t>(gt.size()));
    seg.append(gt.begin(), gt.end());
    std::string end;
    put16(end, 0, 0xFFFF);
    put32(end, 2, 0);
    return h + seg + end + std::string(2, '\0');
}

// A TrueType character (format 15, class 15) of a whole glyph.
std::string truetype_char(unsigned glyph_index, const bytes& glyph)
{
    std::string c("\x0F\x00\x02\x0F", 4);
    std::string rest;
    put16(rest, 0, static_cast<unsigned>(glyph.size() + 4));
    put16(rest, 2, glyph_index);
    return c + rest + std::string(glyph.begin(), glyph.end());
}

void fix_checksum(std::string& h)
{
    if (h.size() <= 64)
        return;
    unsigned sum = 0;
    for (std::size_t i = 64; i + 1 < h.size(); ++i)
        sum += static_cast<std::uint8_t>(h[i]);
    h.back() = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
}

std::string char_template(int kind, input_reader& r)
{
    std::string c(16, '\0');
    switch (kind) {
    case 0:   // bitmap, uncompressed
    case 1: { // bitmap, compressed
        const unsigned w = 1 + r.byte() % 40, h = 1 + r.byte() % 40;
        c[0] = 4;
        c[2] = 14;
        c[3] = static_cast<char>(kind + 1);
        put16(c, 8, h);
        put16(c, 10, w);
        put16(c, 12, h);
        put16(c, 14, w * 4);
        const std::size_t n = kind == 0 ? h * ((w + 7) / 8) : r.byte();
        const bytes b = r.take(n);
        c.append(b.begin(), b.end());
        return c;
    }
    case 2: { // Intellifont contour
        const bytes b = r.take(r.byte());
        c.resize(14);
        c[0] = 10;
        c[2] = 2;
        c[3] = 3;
        c.append(b.begin(), b.end());
        const unsigned a = static_cast<unsigned>(c.size()) - 6;
        put16(c, 4, a);
        put16(c, 6, 10);
        put16(c, 8, 10 + (a - 10) / 4);
        put16(c, 10, 10 + (a - 10) / 2);
        put16(c, 12, a);
        return c;
    }
    case 3: { // Intellifont compound
        const unsigned k = r.byte() % 8;
        c.assign(10 + 6 * k, '\0');
        c[0] = 10;
        c[2] = 2;
        c[3] = 4;
        c[6] = static_cast<char>(k);
        for (std::size_t i = 8; i < c.size(); ++i)
            c[i] = static_cast<char>(r.byte());
        return c;
    }
    default: { // TrueType: header, then glyph data with its index
        c.assign(4, '\0');
        c[0] = 15;
        c[2] = 2;
        c[3] = 15;
        const bytes b = r.take(r.byte());
        std::string rest(6, '\0');
        put16(rest, 0, static_cast<unsigned>(b.size() + 4));
        put16(rest, 4, r.byte());
        c += rest;
        c.append(b.begin(), b.end());
        return c;
    }
    }
}

void mutate(std::string& s, input_reader& r)
{
    const int k = r.byte() % 6;
    for (int i = 0; i < k; ++i) {
        const std::size_t at = r.u16() % (s.size() + 8);
        if (at >= s.size())
            s.resize(at + 1, '\0');
        s[at] = static_cast<char>(r.byte());
    }
    if (r.byte() % 4 == 0)
        s.resize(r.u16() % (s.size() + 1));
}

std::string data_command(const char* head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}

std::string build_job(input_reader& r)
{
    std::string job = "\033E";
    static const int formats[] = {0, 20, 10, 11, 15, 16};
    static const int alnum_ops[] = {0, 1, 2, 3, 4, 5, 20, 21, 100};
    int ops = 0;
    constexpr int max_macro_runs = 12;
    int macro_runs = 0;
    while (r.rest_size() > 0 && ops++ < 200) {
        switch (r.byte() % 13) {
        case 0:
            job += "\033*c" + std::to_string(r.u16()) + "D";
            break;
        case 1:
            job += "\033*c" + std::to_string(r.byte()) + "E";
            break;
        case 2: {
            const int f = r.byte();
            std::string h = header_template(f < 240 ? formats[f % 6] : f);
            mutate(h, r);
            if (r.flag())
                fix_checksum(h);
            job += data_command("\033)s", h);
            break;
        }
        case 3: {
            std::string c = char_template(r.byte() % 5, r);
            mutate(c, r);
            job += data_command("\033(s", c);
            break;
        }
        case 4: {
            std::string c = std::string("\x04\x01", 2);
            const bytes b = r.take(r.byte());
            c.append(b.begin(), b.end());
            job += data_command("\033(s", c);
            break;
        }
        case 5:
            job += "\033*c" + std::to_string(r.byte() % 9) + "F";
            break;
        case 6: {
            const int op = r.byte();
            std::string s(1, static_cast<char>(op < 230 ? alnum_ops[op % 9] : op));
            const bytes b = r.take(r.byte() % 24);
            s.append(b.begin(), b.end());
            job += data_command("\033&n", s);
            break;
        }
        case 7: {
            job += "\033(" + std::to_string(r.u16()) + "X";
            const bytes b = r.take(r.byte() % 16);
            job += "ABBA";
            job.append(b.begin(), b.end());
            break;
        }
        case 8: {
            // Macro control.  Runs (execute, call) are capped: macros nest
            // three deep, so k runs recorded in a macro play its body
            // 1 + k + k * k times for each run outside it, which multiplies
            // the same font work without reaching anything new.
            const int v = r.byte() % 11;
            if ((v == 2 || v == 3) && macro_runs++ >= max_macro_runs)
                break;
            job += "\033&f" + std::to_string(v) + "X";
            break;
        }
        case 9:
            job += "\033&f" + std::to_string(r.byte()) + "Y";
            break;
        case 11: {   // TrueType header around global tables (2-byte length)
            std::string h = truetype_header(r.take(r.u16()));
            if (!r.flag())
                mutate(h, r);
            fix_checksum(h);
            job += data_command("\033)s", h);
            break;
        }
        case 12: {   // TrueType character: glyph index, then the glyph (2-byte length)
            const unsigned gi = r.u16();
            job += data_command("\033(s", truetype_char(gi, r.take(r.u16())));
            break;
        }
        default: {
            const bytes b = r.take(r.byte());
            job.append(b.begin(), b.end());
            break;
        }
        }
    }
    return job + "\f\033E";
}

#ifdef FUZZ_PCL_SOFTFONT_QPDF
void check_with_qpdf(const std::string& file)
{
    static const bool have = std::system("command -v qpdf >/dev/null 2>&1") == 0;
    if (!have)
        return;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return;
    const bool empty = std::fgetc(f) == EOF;
    std::fclose(f);
    if (empty)
        return;   // nothing was written (the job stopped before a page)
    const std::string cmd = "qpdf --check '" + file + "' 2>&1";
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int status = pclose(p);
        if (status != 0 || out.find("WARNING") != std::string::npos)
            fuzz_fail("pcl_softfont", "qpdf rejects the document:\n" + out);
    }
}
#endif

// The job through "pdfwrite" into a scratch file outside the sandbox.
void run_job_through_pdfwrite(const std::string& job)
{
    const std::string in = write_job_file("pcl_softfont", job.data(), job.size());
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane_fuzz_softfont_XXXXXX";
    const int fd = mkstemp(file.data());
    if (fd < 0)
        fuzz_fail("pcl_softfont", "no scratch file");
    close(fd);
    {
        fuzz_env env;
        kq_debug_clear_all();
        std::vector<std::string> args = {"corvane", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + file, in};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pl_main_setup_t setup = {pcl_languages, sfont_pdf_devices, env.mem()};
        pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
        check_and_clear_sandbox("pcl_softfont");
        env.finish("pcl_softfont");
    }
#ifdef FUZZ_PCL_SOFTFONT_QPDF
    check_with_qpdf(file);
#endif
    unlink(file.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t{1} << 16))
        return 0;
    const bool pdf = size > 0 && data[0] == 0xFF;
    input_reader r(pdf ? data + 1 : data, pdf ? size - 1 : size);
    const std::string job = build_job(r);
    if (pdf)
        run_job_through_pdfwrite(job);
    else
        run_job_in_sandbox("pcl_softfont", reinterpret_cast<const std::uint8_t*>(job.data()), job.size(),
                           pcl_languages, sfont_devices);
    return 0;
}
