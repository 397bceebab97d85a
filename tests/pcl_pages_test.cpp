// Whole PCL raster jobs through the built corvane program.  A generator
// writes jobs from random bitmaps (every compression method, raster
// resolutions, cursor positions in PCL units and decipoints, letter and A4,
// all four orientations, several pages, a PJL header and universal exits),
// runs the program and compares every page file, pixel for pixel, with the
// picture the generator meant: placed, scaled and turned by its own model of
// the PCL page.  PNG and BMP pages are read back through netpbm (pngtopnm,
// bmptopnm); PNM files must pass pnmfile and PNG files pngcheck.  Cut and
// oversized jobs must end cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

// ---- Running programs -------------------------------------------------------------

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return "";
    std::string s(static_cast<std::size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

void spit(const std::string& path, const bytes& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command with standard input from /dev/null (so a pause
// prompt could never wait for a key) and its outputs collected in files.
run_result sh(const std::string& dir, const std::string& command)
{
    run_result r;
    const std::string out = dir + "/.out", err = dir + "/.err";
    const int st = std::system(("(" + command + ") </dev/null >" + out + " 2>" + err).c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// ---- Pictures ------------------------------------------------------------------------

struct bitmap {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px;   // 1 = black
    bitmap() = default;
    bitmap(int w_, int h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_, 0) {}
    std::uint8_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * w + x]; }
    std::uint8_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
    // Row y packed 8 pixels a byte, most significant bit first.
    bytes row(int y) const
    {
        bytes r(static_cast<std::size_t>((w + 7) / 8), '\0');
        for (int x = 0; x < w; ++x)
            if (at(x, y))
                r[x >> 3] = static_cast<char>(r[x >> 3] | (0x80 >> (x & 7)));
        return r;
    }
};

// A random picture with what the compressors care about: runs, noise,
// blank rows, repeated rows and rows whose right end is white.
bitmap random_bitmap(std::mt19937& rng, int w, int h)
{
    bitmap b(w, h);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int y = 0; y < h; ++y) {
        const int kind = pick(10);
        if (kind == 0)
            continue;   // blank
        if (kind == 1 && y > 0) {
            for (int x = 0; x < w; ++x)
                b.at(x, y) = b.at(x, y - 1);   // repeated
            continue;
        }
        if (kind == 2 && y > 0) {   // the row above with a few changes
            for (int x = 0; x < w; ++x)
                b.at(x, y) = b.at(x, y - 1);
            for (int k = pick(4); k >= 0; --k)
                b.at(pick(w), y) ^= 1;
            continue;
        }
        const int end = kind == 3 ? pick(w) + 1 : w;   // white tail
        if (kind < 7) {
            int x = 0, v = pick(2);
            while (x < end) {
                const int run = 1 + pick(kind == 4 ? 400 : 40);
                for (int i = 0; i < run && x < end; ++i, ++x)
                    b.at(x, y) = static_cast<std::uint8_t>(v);
                v ^= 1;
            }
        } else {
            for (int x = 0; x < end; ++x)
                b.at(x, y) = static_cast<std::uint8_t>(pick(3) == 0);
        }
    }
    return b;
}

// ---- Row compressors (methods 1, 2, 3 and 9; 0 is the row itself) -----------------

bytes trim(const bytes& row)
{
    std::size_t n = row.size();
    while (n > 0 && row[n - 1] == 0)
        --n;
    return row.substr(0, n);
}

bytes method1(const bytes& row)
{
    const bytes r = trim(row);
    bytes out;
    for (std::size_t i = 0; i < r.size();) {
        std::size_t n = 1;
        while (i + n < r.size() && r[i + n] == r[i] && n < 256)
            ++n;
        out += static_cast<char>(n - 1);
        out += r[i];
        i += n;
    }
    return out;
}

bytes method2(const bytes& row)
{
    const bytes r = trim(row);
    bytes out;
    std::size_t i = 0;
    while (i < r.size()) {
        std::size_t n = 1;
        while (i + n < r.size() && r[i + n] == r[i] && n < 128)
            ++n;
        if (n >= 2) {
            out += static_cast<char>(257 - n);   // repeat n times
            out += r[i];
            i += n;
            continue;
        }
        // Literal bytes up to the next run of three or 128 bytes.
        std::size_t j = i;
        while (j < r.size() && j - i < 128 &&
               !(j + 2 < r.size() && r[j] == r[j + 1] && r[j] == r[j + 2]))
            ++j;
        if (j == i)
            j = i + 1;
        out += static_cast<char>(j - i - 1);
        out += r.substr(i, j - i);
        i = j;
    }
    return out;
}

// A field value with its extension bytes: `field_max` in the field means
// more follows, each extension byte adds itself and 255 means more again.
void extend(bytes& out, std::size_t rest)
{
    for (;;) {
        const std::size_t b = std::min<std::size_t>(rest, 255);
        out += static_cast<char>(b);
        rest -= b;
        if (b < 255)
            return;
    }
}

// The changed spans of `row` against `seed`: {start, length}.
std::vector<std::pair<std::size_t, std::size_t>> changes(const bytes& seed, const bytes& row)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i < row.size();) {
        if (row[i] == seed[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        // Keep a span open over short equal gaps.
        while (j < row.size() && (row[j] != seed[j] || (j + 1 < row.size() && row[j + 1] != seed[j + 1])))
            ++j;
        spans.push_back({i, j - i});
        i = j;
    }
    return spans;
}

bytes method3(const bytes& seed, const bytes& row)
{
    bytes out;
    std::size_t pos = 0;
    for (auto [start, len] : changes(seed, row)) {
        while (len > 0) {
            const std::size_t n = std::min<std::size_t>(len, 8);
            const std::size_t off = start - pos;
            out += static_cast<char>(((n - 1) << 5) | std::min<std::size_t>(off, 31));
            if (off >= 31)
                extend(out, off - 31);
            out += row.substr(start, n);
            pos = start + n;
            start += n;
            len -= n;
        }
    }
    return out;
}

bytes method9(const bytes& seed, const bytes& row)
{
    bytes out;
    std::size_t pos = 0;
    for (auto [start, len] : changes(seed, row)) {
        const std::size_t off = start - pos;
        out += static_cast<char>((std::min<std::size_t>(off, 15) << 3) | std::min<std::size_t>(len - 1, 7));
        if (off >= 15)
            extend(out, off - 15);
        if (len - 1 >= 7)
            extend(out, len - 1 - 7);
        out += row.substr(start, len);
        pos = start + len;
    }
    return out;
}

// ---- The page model ----------------------------------------------------------------------

struct paper {
    const char* pjl;    // PJL PAPER value
    int pcl;            // ESC&l#A
    int width_cp, height_cp, offset_portrait_cp, offset_landscape_cp;   // centipoints
};
const paper k_letter = {"LETTER", 2, 61200, 79200, 1800, 1440};
const paper k_a4 = {"A4", 26, 59520, 84168, 1704, 1416};

int cp_to_px(int cp, int res) { return static_cast<int>(static_cast<long long>(cp) * res / 7200); }

struct raster_job {
    bitmap pic;
    int method = 0;       // 0-3, 9, 5
    int resolution = 300; // ESC*t#R
    int pres_mode = 0;    // ESC*r#F (0 or 3)
    bool at_cursor = true;     // ESC*r1A (else ESC*r0A)
    bool decipoints = false;   // ESC&a#H#V rather than ESC*p#X#Y
    int x = 0, y = 0;          // PCL units (1/300 in) or decipoints
    // ESC*r#S and ESC*r#T (-1: not sent).  Both stay in effect for later
    // rasters until a printer reset, so a raster without them takes the
    // previous ones: its rows are cut to that width, rows past that height
    // are dropped and a shorter raster is padded with blank rows.
    int width_cmd = -1, height_cmd = -1;
    int eff_w = 0, eff_h = 0;   // the size in effect (eff_h 0: no height set)
    int rows() const { return eff_h ? eff_h : pic.h; }
    int drawn_w() const { return std::min(pic.w, eff_w); }
    int drawn_h() const { return std::min(pic.h, rows()); }
    bool end_with_c = false;   // ESC*rC rather than ESC*rB
};

struct page_job {
    const paper* p = &k_letter;
    int orientation = 0;
    bool from_pjl = false;   // paper and orientation come from the PJL defaults
    std::vector<raster_job> rasters;
};

struct geometry {
    int W, H;   // physical page in device pixels
    int off_p, off_l;
    int top;    // top margin in device pixels
    int res;
};

geometry page_geometry(const page_job& pg, int res)
{
    return {cp_to_px(pg.p->width_cp, res), cp_to_px(pg.p->height_cp, res), cp_to_px(pg.p->offset_portrait_cp, res),
            cp_to_px(pg.p->offset_landscape_cp, res), res / 2, res};
}

// The device pixel that logical-page pixel (lx, ly) covers: the logical
// page is turned by the orientation and shifted by its offset.
void logical_to_device(const geometry& g, int o, int lx, int ly, int* dx, int* dy)
{
    switch (o) {
    case 0: *dx = g.off_p + lx; *dy = ly; break;
    case 1: *dx = ly; *dy = g.H - g.off_l - 1 - lx; break;
    case 2: *dx = g.W - g.off_p - 1 - lx; *dy = g.H - 1 - ly; break;
    default: *dx = g.W - 1 - ly; *dy = g.off_l + lx; break;
    }
}

// Calls f(device x, device y) for every device pixel of raster pixel (i, j).
template <class F>
void raster_pixel_cells(const geometry& g, int o, const raster_job& r, int i, int j, F f)
{
    const int s = g.res / r.resolution;
    const int cx = r.decipoints ? r.x * g.res / 720 : r.x * g.res / 300;
    const int cy = r.decipoints ? r.y * g.res / 720 : r.y * g.res / 300;
    const int lx0 = r.at_cursor ? cx : 0;
    const int ly0 = g.top + cy;
    for (int b = 0; b < s; ++b)
        for (int a = 0; a < s; ++a) {
            int dx, dy;
            if (r.pres_mode == 3 && (o & 1)) {
                // Rows run along the physical page width, as in portrait
                // (landscape) or reverse portrait (reverse landscape), from
                // the cursor's device pixel.
                int ox, oy;
                logical_to_device(g, o, lx0, ly0, &ox, &oy);
                const int sign = o == 1 ? 1 : -1;
                dx = ox + sign * (i * s + a);
                dy = oy + sign * (j * s + b);
            } else {
                logical_to_device(g, o, lx0 + i * s + a, ly0 + j * s + b, &dx, &dy);
            }
            f(dx, dy);
        }
}

// The device rectangle the raster covers: {x0, y0, x1, y1} (exclusive).
std::vector<int> raster_bbox(const geometry& g, int o, const raster_job& r)
{
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
    for (int j : {0, r.rows() - 1})
        for (int i : {0, r.eff_w - 1})
            raster_pixel_cells(g, o, r, i, j, [&](int x, int y) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
            });
    return {x0, y0, x1, y1};
}

bitmap expected_page(const page_job& pg, int res)
{
    const geometry g = page_geometry(pg, res);
    bitmap page(g.W, g.H);
    for (const raster_job& r : pg.rasters)
        for (int j = 0; j < r.drawn_h(); ++j)
            for (int i = 0; i < r.drawn_w(); ++i)
                if (r.pic.at(i, j))
                    raster_pixel_cells(g, pg.orientation, r, i, j, [&](int x, int y) { page.at(x, y) = 1; });
    return page;
}

// ---- The job writer ------------------------------------------------------------------------

const bytes ESC = "\033";

bytes cmd(const char* head, long long value, char final)
{
    return ESC + head + std::to_string(value) + final;
}

bytes data_cmd(const char* head, const bytes& data, char final = 'W')
{
    return cmd(head, static_cast<long long>(data.size()), final) + data;
}

bytes raster_commands(const raster_job& r)
{
    bytes out;
    out += cmd("*r", r.pres_mode, 'F');
    if (r.decipoints)
        out += cmd("&a", r.x, 'H') + cmd("&a", r.y, 'V');
    else
        out += ESC + "*p" + std::to_string(r.x) + "x" + std::to_string(r.y) + "Y";
    out += cmd("*t", r.resolution, 'R');
    if (r.width_cmd >= 0)
        out += cmd("*r", r.width_cmd, 'S');
    if (r.height_cmd >= 0)
        out += cmd("*r", r.height_cmd, 'T');
    out += cmd("*b", r.method, 'M');
    out += cmd("*r", r.at_cursor ? 1 : 0, 'A');
    bytes seed(static_cast<std::size_t>((r.pic.w + 7) / 8), '\0');
    if (r.method == 5) {
        // Adaptive blocks: blank and repeated rows as such, the others in
        // a method chosen by row, several blocks per transfer.
        bytes block;
        for (int y = 0; y < r.pic.h;) {
            const bytes row = r.pic.row(y);
            int n = 1;
            if (trim(row).empty()) {
                while (y + n < r.pic.h && trim(r.pic.row(y + n)).empty())
                    ++n;
                block += '\4';
                block += static_cast<char>(n >> 8);
                block += static_cast<char>(n & 0xff);
                seed.assign(seed.size(), '\0');
            } else if (y > 0 && row == seed) {
                while (y + n < r.pic.h && r.pic.row(y + n) == seed)
                    ++n;
                block += '\5';
                block += static_cast<char>(n >> 8);
                block += static_cast<char>(n & 0xff);
            } else {
                const int m = y % 4;
                const bytes d = m == 0 ? row : m == 1 ? method1(row) : m == 2 ? method2(row) : method3(seed, row);
                block += static_cast<char>(m);
                block += static_cast<char>(d.size() >> 8);
                block += static_cast<char>(d.size() & 0xff);
                block += d;
                seed = row;
            }
            y += n;
            if (block.size() > 3000 || y == r.pic.h) {
                out += data_cmd("*b", block);
                block.clear();
            }
        }
    } else {
        for (int y = 0; y < r.pic.h; ++y) {
            const bytes row = r.pic.row(y);
            bytes d;
            switch (r.method) {
            case 0: d = y % 2 ? trim(row) : row; break;
            case 1: d = method1(row); break;
            case 2: d = method2(row); break;
            case 3: d = method3(seed, row); break;
            default: d = method9(seed, row); break;
            }
            seed = row;
            out += data_cmd("*b", d);
        }
    }
    out += ESC + (r.end_with_c ? "*rC" : "*rB");
    return out;
}

bytes write_job(const std::vector<page_job>& pages, bool pjl)
{
    bytes job;
    const bool pjl_page = pjl && !pages.empty() && pages[0].from_pjl;
    if (pjl) {
        job += ESC + "%-12345X@PJL JOB NAME = \"generated\"\r\n";
        if (pjl_page) {
            job += std::string("@PJL SET PAPER = ") + pages[0].p->pjl + "\r\n";
            job += std::string("@PJL SET ORIENTATION = ") + (pages[0].orientation == 1 ? "LANDSCAPE" : "PORTRAIT") +
                   "\r\n";
        }
        job += "@PJL ENTER LANGUAGE = PCL\r\n";
    }
    job += ESC + "E";
    for (const page_job& pg : pages) {
        if (!(pjl_page && &pg == &pages[0])) {
            job += cmd("&l", pg.p->pcl, 'A');
            job += cmd("&l", pg.orientation, 'O');
        }
        for (const raster_job& r : pg.rasters)
            job += raster_commands(r);
        job += "\f";
    }
    job += ESC + "E";
    if (pjl)
        job += ESC + "%-12345X@PJL EOJ\r\n" + ESC + "%-12345X";
    return job;
}

// ---- Random jobs -------------------------------------------------------------------------------

struct job_plan {
    int res;
    std::vector<int> resolutions;   // raster resolutions to pick from
    int pages;
    bool pjl;
};

std::vector<page_job> random_pages(std::mt19937& rng, const job_plan& plan)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const int methods[] = {0, 1, 2, 3, 9, 5};
    std::vector<page_job> pages;
    int last_w = 0, last_h = 0;   // ESC*r#S and #T in effect since the reset
    for (int p = 0; p < plan.pages; ++p) {
        page_job pg;
        pg.p = pick(2) ? &k_letter : &k_a4;
        pg.orientation = pick(4);
        if (p == 0 && plan.pjl) {
            pg.from_pjl = true;
            pg.orientation = pick(2);
        }
        const geometry g = page_geometry(pg, plan.res);
        const int margin = plan.res / 4;
        std::vector<std::vector<int>> taken;
        const int want = 1 + pick(3);
        for (int tries = 0; tries < 200 && static_cast<int>(pg.rasters.size()) < want; ++tries) {
            raster_job r;
            r.method = methods[(p * 3 + pg.rasters.size() + tries) % 6];
            r.resolution = plan.resolutions[pick(static_cast<int>(plan.resolutions.size()))];
            const int s = plan.res / r.resolution;
            const int max_w = std::max(1, std::min(600, g.W / 2 / s)), max_h = std::max(1, std::min(300, g.H / 3 / s));
            const int w = 1 + pick(max_w), h = 1 + pick(max_h);
            r.pres_mode = (pg.orientation & 1) && pick(4) == 0 ? 3 : 0;
            r.at_cursor = pick(5) != 0 || r.pres_mode == 3;
            r.decipoints = pick(3) == 0;
            const int lp_width = (pg.orientation & 1) ? g.H - 2 * g.off_l : g.W - 2 * g.off_p;
            const int lp_height = (pg.orientation & 1) ? g.W : g.H;
            const int span_x = std::max(1, lp_width - 2 * margin), span_y = std::max(1, lp_height - g.top - margin);
            if (r.decipoints) {
                r.x = 12 * (pick(span_x) * 720 / plan.res / 12);
                r.y = 12 * (pick(span_y) * 720 / plan.res / 12);
            } else {
                r.x = pick(span_x) * 300 / plan.res;
                r.y = pick(span_y) * 300 / plan.res;
            }
            // The first raster after the reset sets the width; later ones
            // may send their own width and height (the picture's, or a
            // different one) or keep the ones in effect.
            if (last_w == 0 || pick(4) != 0)
                r.width_cmd = pick(5) == 0 ? std::max(1, w - 1 - pick(w)) : pick(5) == 0 ? w + pick(40) : w;
            if (pick(3) == 0)
                r.height_cmd = pick(4) == 0 ? std::max(1, h - 1 - pick(h)) : pick(4) == 0 ? h + pick(40) : h;
            r.eff_w = r.width_cmd >= 0 ? r.width_cmd : last_w;
            r.eff_h = r.height_cmd >= 0 ? r.height_cmd : last_h;
            r.end_with_c = pick(2) == 0;
            r.pic = random_bitmap(rng, w, h);
            // The raster stays inside the logical and the physical page with
            // a margin, and clear of the others.
            const std::vector<int> bb = raster_bbox(g, pg.orientation, r);
            if (bb[0] < margin || bb[1] < margin || bb[2] > g.W - margin || bb[3] > g.H - margin)
                continue;
            const int cx = r.decipoints ? r.x * plan.res / 720 : r.x * plan.res / 300;
            if ((r.at_cursor ? cx : 0) + r.eff_w * s > lp_width - margin && !(r.pres_mode == 3))
                continue;
            bool clear = true;
            for (const auto& t : taken)
                if (bb[0] < t[2] + 2 && t[0] < bb[2] + 2 && bb[1] < t[3] + 2 && t[1] < bb[3] + 2)
                    clear = false;
            if (!clear)
                continue;
            // Without an explicit width the row runs to the printable edge:
            // the data still ends where the picture does.
            taken.push_back(bb);
            last_w = r.eff_w;
            last_h = r.eff_h;
            pg.rasters.push_back(std::move(r));
        }
        pages.push_back(std::move(pg));
    }
    return pages;
}

// ---- Reading pages back ------------------------------------------------------------------------

// Reads a PBM (P4), PGM (P5) or PPM (P6) file into black/white pixels; a
// gray or colour value that is neither pure black nor pure white is an
// error (the raster paints only those).
bool read_pnm(const std::string& data, bitmap* out, std::string* why)
{
    std::size_t pos = 0;
    auto token = [&]() {
        for (;;) {
            while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos])))
                ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        std::size_t start = pos;
        while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos])))
            ++pos;
        return data.substr(start, pos - start);
    };
    const std::string magic = token();
    if (magic != "P4" && magic != "P5" && magic != "P6") {
        *why = "magic " + magic;
        return false;
    }
    const int w = std::atoi(token().c_str()), h = std::atoi(token().c_str());
    int maxval = 1;
    if (magic != "P4")
        maxval = std::atoi(token().c_str());
    ++pos;   // the single white-space byte before the samples
    *out = bitmap(w, h);
    const std::size_t comps = magic == "P6" ? 3 : 1;
    const std::size_t row_bytes = magic == "P4" ? (w + 7) / 8 : comps * w;
    if (maxval != (magic == "P4" ? 1 : 255) || data.size() - pos != row_bytes * h) {
        *why = "size or maxval";
        return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
    if (magic == "P4") {
        std::uint8_t* to = out->px.data();
        for (int y = 0; y < h; ++y, p += row_bytes)
            for (int x = 0; x < w; ++x)
                *to++ = (p[x >> 3] >> (7 - (x & 7))) & 1;
        return true;
    }
    std::uint8_t* to = out->px.data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += comps) {
            const bool black = p[0] == 0 && (comps == 1 || (p[1] == 0 && p[2] == 0));
            const bool white = p[0] == 255 && (comps == 1 || (p[1] == 255 && p[2] == 255));
            if (!black && !white) {
                *why = "pixel " + std::to_string(x) + "," + std::to_string(y) + " neither black nor white";
                return false;
            }
            *to++ = black;
        }
    return true;
}

// Compares a page with the expected picture; a short description of the
// first differences, or "" when equal.
std::string compare(const bitmap& got, const bitmap& want)
{
    if (got.w != want.w || got.h != want.h)
        return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", expected " +
               std::to_string(want.w) + "x" + std::to_string(want.h);
    if (got.px == want.px)
        return "";
    long long diff = 0;
    std::string first;
    for (int y = 0; y < got.h; ++y)
        for (int x = 0; x < got.w; ++x)
            if (got.at(x, y) != want.at(x, y)) {
                if (diff < 5)
                    first += " (" + std::to_string(x) + "," + std::to_string(y) + (got.at(x, y) ? " black)" : " white)");
                ++diff;
            }
    return diff ? std::to_string(diff) + " pixels differ:" + first : "";
}

// Which rasters of a page differ, with what they used.
std::string describe(const page_job& pg, const bitmap& got, const bitmap& want, int res)
{
    if (got.w != want.w || got.h != want.h)
        return "";
    const geometry g = page_geometry(pg, res);
    std::string text;
    for (const raster_job& r : pg.rasters) {
        const std::vector<int> bb = raster_bbox(g, pg.orientation, r);
        long long diff = 0;
        std::string rows;
        for (int y = std::max(0, bb[1]); y < std::min(g.H, bb[3]); ++y) {
            int in_row = 0;
            for (int x = std::max(0, bb[0]); x < std::min(g.W, bb[2]); ++x)
                in_row += got.at(x, y) != want.at(x, y);
            if (in_row && rows.size() < 200)
                rows += " y" + std::to_string(y - bb[1]) + ":" + std::to_string(in_row);
            diff += in_row;
        }
        text += "\n  raster " + std::to_string(r.pic.w) + "x" + std::to_string(r.pic.h) + " method " +
                std::to_string(r.method) + " at " + std::to_string(r.resolution) + " dpi, F" +
                std::to_string(r.pres_mode) + (r.at_cursor ? " 1A" : " 0A") + (r.decipoints ? " &a " : " *p ") +
                std::to_string(r.x) + "," + std::to_string(r.y) + " S" + std::to_string(r.width_cmd) + " T" + std::to_string(r.height_cmd) + " eff " +
                std::to_string(r.eff_w) + "x" + std::to_string(r.eff_h) + " bbox " + std::to_string(bb[0]) + "," + std::to_string(bb[1]) + "-" +
                std::to_string(bb[2]) + "," + std::to_string(bb[3]) + ": " + std::to_string(diff) + " differ" + rows;
    }
    return text;
}

// ---- The fixture ---------------------------------------------------------------------------------

class PclPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane_pages_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!HasFailure())
            std::system(("rm -rf " + quote(dir)).c_str());
        else
            std::fprintf(stderr, "files kept in %s\n", dir.c_str());
    }

    run_result corvane(const std::string& args, const std::string& job_file)
    {
        return sh(dir, std::string(CORVANE_PROGRAM) + " " + args + " " + quote(job_file));
    }

    // Renders the pages on the device and checks every page file.
    // With `from_stdin` the job is piped in as "-" and no -dNOPAUSE is given:
    // the pause prompt after each page must leave the job's bytes alone.
    void render_and_check(const std::vector<page_job>& pages, bool pjl, const std::string& device, int res,
                          bool from_stdin = false)
    {
        const std::string job = dir + "/job-" + device + "-" + std::to_string(res) + ".pcl";
        spit(job, write_job(pages, pjl));
        const bool png = device.rfind("png", 0) == 0, bmp = device.rfind("bmp", 0) == 0;
        const std::string ext = png ? "png" : bmp ? "bmp" : "pnm";
        const std::string pattern = dir + "/" + device + "-page-%d." + ext;
        const std::string options = "-sDEVICE=" + device + " -r" + std::to_string(res) + " -sOutputFile=" + quote(pattern);
        const run_result r = from_stdin ? sh(dir, std::string(CORVANE_PROGRAM) + " " + options + " - <" + quote(job))
                                        : corvane("-dNOPAUSE " + options, job);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string prompts;
        for (std::size_t i = 1; from_stdin && i <= pages.size(); ++i)
            prompts += "End of page " + std::to_string(i) + ", press <enter> to continue.\n";
        EXPECT_EQ(r.err, prompts);
        EXPECT_EQ(r.out, "");
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(device + " page " + std::to_string(i + 1) + " (" + pages[i].p->pjl + ", orientation " +
                         std::to_string(pages[i].orientation) + ", " + std::to_string(pages[i].rasters.size()) +
                         " rasters)");
            char name[4096];
            std::snprintf(name, sizeof name, pattern.c_str(), static_cast<int>(i + 1));
            ASSERT_TRUE(exists(name)) << name;
            std::string pnm;
            if (png) {
                const run_result check = sh(dir, "pngcheck -q " + quote(name));
                EXPECT_EQ(check.status, 0) << check.out << check.err;
                const run_result conv = sh(dir, "pngtopnm " + quote(name));
                ASSERT_EQ(conv.status, 0) << conv.err;
                pnm = conv.out;
            } else if (bmp) {
                const run_result conv = sh(dir, "bmptopnm " + quote(name));
                ASSERT_EQ(conv.status, 0) << conv.err;
                pnm = conv.out;
            } else {
                const run_result check = sh(dir, "pnmfile " + quote(name));
                EXPECT_EQ(check.status, 0) << check.err;
                pnm = slurp(name);
            }
            bitmap got;
            std::string why;
            ASSERT_TRUE(read_pnm(pnm, &got, &why)) << why;
            const bitmap want = expected_page(pages[i], res);
            const std::string diff = compare(got, want);
            EXPECT_EQ(diff, "") << describe(pages[i], got, want, res);
            if (!diff.empty()) {
                // The expected page beside the kept files, for a viewer.
                bytes pbm = "P4\n" + std::to_string(want.w) + " " + std::to_string(want.h) + "\n";
                for (int y = 0; y < want.h; ++y)
                    pbm += want.row(y);
                spit(std::string(name) + ".expected.pbm", pbm);
            }
        }
        char next[4096];
        std::snprintf(next, sizeof next, pattern.c_str(), static_cast<int>(pages.size() + 1));
        EXPECT_FALSE(exists(next)) << "an extra page was written";
    }

    std::string dir;
};

// The generated jobs, device by device: pbmraw at 600 dpi takes every
// raster resolution as a whole scale; the others run at 300 dpi (75-300 dpi
// rasters) to keep the page buffers and the run time small.
struct device_case {
    const char* device;
    int res;
    std::vector<int> resolutions;
    unsigned seed;
};

class PclPagesOnDevice : public PclPages, public ::testing::WithParamInterface<device_case> {};

TEST_P(PclPagesOnDevice, GeneratedJobsMatchTheirPictures)
{
    const device_case& c = GetParam();
    std::mt19937 rng(c.seed);
    for (const bool pjl : {true, false}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(c.seed) + (pjl ? " with PJL" : " without PJL"));
        const std::vector<page_job> pages = random_pages(rng, {c.res, c.resolutions, 3, pjl});
        render_and_check(pages, pjl, c.device, c.res);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, PclPagesOnDevice,
                         ::testing::Values(device_case{"pbmraw", 600, {75, 100, 150, 300, 600}, 11},
                                           device_case{"pbmraw", 300, {75, 100, 150, 300}, 12},
                                           device_case{"pgmraw", 300, {75, 100, 150, 300}, 13},
                                           device_case{"ppmraw", 300, {75, 100, 150, 300}, 14},
                                           device_case{"pngmono", 300, {75, 100, 150, 300}, 15},
                                           device_case{"png16m", 300, {75, 100, 150, 300}, 16},
                                           device_case{"bmpmono", 300, {75, 150, 300}, 17}),
                         [](const auto& info) {
                             return std::string(info.param.device) + "_" + std::to_string(info.param.res);
                         });

// PJL defaults at the printer reset: the paper, and the form length that
// sets the line spacing (VMI = text length / FORMLINES) and so the first
// line the cursor starts on (three quarters of a line below the top margin).
TEST_F(PclPages, PjlPaperAndFormLinesAtReset)
{
    struct pjl_case {
        const char* pjl;
        int width, height, y;   // page size and the raster's first row
    };
    const pjl_case cases[] = {
        {"", 2550, 3300, 150 + 37},   // letter, 60 lines: 3/4 of 50 pixels, in row 187
        {"@PJL SET FORMLINES = 30\r\n", 2550, 3300, 150 + 75},        // 100-pixel lines
        {"@PJL SET FORMLINES = 15\r\n", 2550, 3300, 150 + 150},
        // A4: (84168 - 7200) / 30 = 2565 centipoints a line; 3/4 of it is 80.2 pixels.
        {"@PJL SET PAPER = A4\r\n@PJL SET FORMLINES = 30\r\n", 2480, 3507, 150 + 80},
    };
    for (const pjl_case& c : cases) {
        SCOPED_TRACE(c.pjl);
        spit(dir + "/pjl.pcl", ESC + "%-12345X" + c.pjl + "@PJL ENTER LANGUAGE = PCL\r\n" + ESC + "E" + ESC +
                                   "*t300R" + ESC + "*r1A" + ESC + "*b1W\x80" + ESC + "*rB\f" + ESC + "E" + ESC +
                                   "%-12345X");
        const run_result r = corvane("-dNOPAUSE -r300 -sDEVICE=pbmraw -sOutputFile=" + quote(dir + "/pjl.pbm"),
                                     dir + "/pjl.pcl");
        ASSERT_EQ(r.status, 0) << r.err;
        bitmap got;
        std::string why;
        ASSERT_TRUE(read_pnm(slurp(dir + "/pjl.pbm"), &got, &why)) << why;
        ASSERT_EQ(got.w, c.width);
        ASSERT_EQ(got.h, c.height);
        bitmap want(c.width, c.height);
        want.at(c.width == 2550 ? 75 : 71, c.y) = 1;
        EXPECT_EQ(compare(got, want), "");
    }
}

// ---- Colour rasters ------------------------------------------------------------------------

// The eight primaries and their mixtures, sent direct by pixel (ESC*v6W,
// 8 bits a primary) and as three planes of the simple RGB palette
// (ESC*r3U), must come out exactly on the 24-bit devices.
TEST_F(PclPages, ColourRastersGiveExactPrimaries)
{
    static const std::uint8_t rgb[8][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                           {0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
    bytes direct;
    for (const auto& c : rgb)
        direct += bytes(reinterpret_cast<const char*>(c), 3);
    // Plane i holds bit i of the palette index (red 1, green 2, blue 4).
    bytes planes[3];
    for (int i = 0; i < 3; ++i) {
        std::uint8_t b = 0;
        for (int x = 0; x < 8; ++x) {
            const int index = (rgb[x][0] ? 1 : 0) | (rgb[x][1] ? 2 : 0) | (rgb[x][2] ? 4 : 0);
            if (index >> i & 1)
                b = static_cast<std::uint8_t>(b | 0x80 >> x);
        }
        planes[i] = bytes(1, static_cast<char>(b));
    }
    const bytes job = ESC + "E" + data_cmd("*v", std::string("\0\3\x08\x08\x08\x08", 6)) + ESC + "*p0x0Y" + ESC +
                      "*t75R" + ESC + "*r8S" + ESC + "*r1A" + data_cmd("*b", direct) + ESC + "*rB" + ESC + "*r3U" +
                      ESC + "*p0x100Y" + ESC + "*r1A" + data_cmd("*b", planes[0], 'V') +
                      data_cmd("*b", planes[1], 'V') + data_cmd("*b", planes[2]) + ESC + "*rB\f" + ESC + "E";
    spit(dir + "/colour.pcl", job);
    for (const char* device : {"ppmraw", "png16m"}) {
        SCOPED_TRACE(device);
        const std::string out = dir + "/colour-" + device;
        const run_result r = corvane("-dNOPAUSE -r300 -sDEVICE=" + std::string(device) + " -sOutputFile=" + quote(out),
                                     dir + "/colour.pcl");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ppm = std::string(device) == "png16m" ? sh(dir, "pngtopnm " + quote(out)).out : slurp(out);
        const std::size_t at = ppm.find("\n255\n");
        ASSERT_NE(at, std::string::npos);
        const auto* px = reinterpret_cast<const std::uint8_t*>(ppm.data() + at + 5);
        for (int row : {0, 1})
            for (int x = 0; x < 8; ++x) {
                // 75-dpi pixels are 4 device pixels: sample the middle of each.
                const std::size_t dx = 75 + 4 * x + 2, dy = 150 + 100 * row + 2;
                const std::uint8_t* p = px + (dy * 2550 + dx) * 3;
                EXPECT_EQ(bytes(reinterpret_cast<const char*>(p), 3), bytes(reinterpret_cast<const char*>(rgb[x]), 3))
                    << "row " << row << " pixel " << x;
            }
    }
}

// ---- Prompts, cut jobs and oversized counts ------------------------------------------

// Standard input closed or empty: the pause prompt after each page is
// written and the run goes on without waiting.
TEST_F(PclPages, PausePromptDoesNotWaitWithoutInput)
{
    const std::string job = dir + "/two.pcl";
    spit(job, ESC + "E" + ESC + "*r1A" + ESC + "*b1W\xff" + ESC + "*rB\f" + ESC + "*r1A" + ESC + "*b1W\x0f" + ESC +
                  "*rB\f" + ESC + "E");
    for (const char* input : {"<&-", "</dev/null"}) {
        SCOPED_TRACE(input);
        const run_result r = sh(dir, "timeout 60 " + std::string(CORVANE_PROGRAM) + " -sDEVICE=pbmraw -sOutputFile=" +
                                         quote(dir + "/p%d.pbm") + " " + quote(job) + " " + input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "End of page 1, press <enter> to continue.\nEnd of page 2, press <enter> to continue.\n");
        EXPECT_TRUE(exists(dir + "/p2.pbm"));
    }
}

// A job read from standard input, without -dNOPAUSE: the prompts appear
// and every page is whole (a key read from the job's input took a byte of
// the job once it was longer than the driver's buffer).
TEST_F(PclPages, JobFromStandardInputWithPrompts)
{
    std::mt19937 rng(31);
    const std::vector<page_job> pages = random_pages(rng, {300, {150, 300}, 6, true});
    ASSERT_GT(write_job(pages, true).size(), 4u * 8192);
    render_and_check(pages, true, "pbmraw", 300, true);
}

// What a sanitizer, an abort or a runaway would leave behind.
void expect_clean_end(const run_result& r, const std::string& what)
{
    // 1 is the status of a run whose job stopped with an error (output lost).
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << ": " << r.err;
    for (const char* bad : {"Sanitizer", "runtime error", "Segmentation", "Aborted", "assert"})
        EXPECT_EQ(r.err.find(bad), std::string::npos) << what << ": " << r.err;
    // Interpreter errors are reported as the driver's warning, and PJL
    // says when it refuses a setting; nothing else is written.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("Warning interpreter exited with error code", 0) == 0 ||
                    line == "Flushing to end of job" || line == "system does not support requested paper setting" ||
                    line == "Command exited with non-zero status 1")
            << what << ": " << line;
}

// Peak resident memory of the run in kilobytes, from /usr/bin/time (the
// line is taken out of the error output).
long long take_peak_rss(run_result& r)
{
    const std::size_t at = r.err.rfind("Maximum RSS ");
    if (at == std::string::npos)
        return -1;
    const long long kb = std::atoll(r.err.c_str() + at + 12);
    r.err.erase(at, r.err.find('\n', at) + 1 - at);
    return kb;
}

// A generated job cut at random bytes (and inside its PJL header, commands
// and data) ends cleanly, the pages before the cut written.
TEST_F(PclPages, CutJobsEndCleanly)
{
    std::mt19937 rng(21);
    const std::vector<page_job> pages = random_pages(rng, {300, {75, 150, 300}, 3, true});
    const bytes job = write_job(pages, true);
    std::vector<std::size_t> cuts = {1, 5, 20, 60, job.size() - 1, job.size() - 10};
    for (int i = 0; i < 30; ++i)
        cuts.push_back(rng() % job.size());
    for (std::size_t cut : cuts) {
        const std::string file = dir + "/cut.pcl";
        spit(file, job.substr(0, cut));
        run_result r = sh(dir, "/usr/bin/time -f 'Maximum RSS %M' timeout 120 " + std::string(CORVANE_PROGRAM) +
                                   " -dNOPAUSE -sDEVICE=pbmraw -sOutputFile=" + quote(dir + "/cut-%d.pbm") + " " +
                                   quote(file));
        const long long rss = take_peak_rss(r);
        expect_clean_end(r, "cut at " + std::to_string(cut));
        EXPECT_LT(rss, 1 << 20) << "cut at " << cut;   // 1 GiB
        EXPECT_FALSE(exists(dir + "/cut-4.pbm"));
        sh(dir, "rm -f " + quote(dir) + "/cut-*.pbm");
        if (HasFailure())
            return;
    }
}

// Counts and sizes far beyond any page: refused or cut, never allocated.
TEST_F(PclPages, HugeCountsEndCleanly)
{
    const bytes start = ESC + "E" + ESC + "*r1A";
    struct huge_case {
        const char* what;
        bytes job;
    };
    const bytes block_blank = std::string("\4\xff\xff", 3), block_repeat = std::string("\5\xff\xff", 3);
    const std::vector<huge_case> cases = {
        {"row byte count 2^31 - 1", start + ESC + "*b2147483647W\xff\xff"},
        {"row byte count beyond 32 bits", start + ESC + "*b99999999999999W\xff"},
        {"negative row byte count", start + ESC + "*b-5W\xff"},
        {"plane byte count 2^31 - 1", ESC + "E" + ESC + "*r3U" + ESC + "*r1A" + ESC + "*b2147483647V\xff"},
        {"raster width and height 2^31 - 1",
         ESC + "E" + ESC + "*r2147483647S" + ESC + "*r2147483647T" + ESC + "*r1A" + ESC + "*b3W\xff\xff\xff" + ESC +
             "*rB\f"},
        {"largest raster width, one row",
         ESC + "E" + ESC + "*r16777216S" + ESC + "*r1A" + ESC + "*b1W\xff" + ESC + "*rB\f"},
        {"adaptive blocks of 65535 blank and repeated rows",
         ESC + "E" + ESC + "*b5M" + ESC + "*r1A" + data_cmd("*b", std::string("\0\0\1\xff", 4) + block_repeat +
                                                                          block_blank + block_repeat) +
             ESC + "*rB\f"},
        {"delta-row offset extension of 100000 bytes",
         start + ESC + "*b3M" + data_cmd("*b", "\x1f" + bytes(100000, '\xff') + "\0\x55") + ESC + "*rB\f"},
        {"resolution 0 and 99999", ESC + "E" + ESC + "*t0R" + ESC + "*t99999R" + ESC + "*r1A" + ESC + "*b1W\xff" +
                                       ESC + "*rB\f"},
        {"cursor far off the page", ESC + "E" + ESC + "*p99999999x99999999Y" + ESC + "*r1A" + ESC + "*b1W\xff" +
                                        ESC + "*rB" + ESC + "*p-99999999x-99999999Y" + ESC + "*r1A" + ESC +
                                        "*b1W\xff" + ESC + "*rB\f"},
        {"unknown paper and orientation", ESC + "E" + ESC + "&l99999A" + ESC + "&l-1O" + ESC + "&l7O" + ESC + "*r1A" +
                                              ESC + "*b1W\xff" + ESC + "*rB\f"},
        {"PJL with an unknown paper", ESC + "%-12345X@PJL SET PAPER = HUGE\r\n@PJL SET FORMLINES = 0\r\n"
                                      "@PJL ENTER LANGUAGE = PCL\r\n" + start + ESC + "*b1W\xff" + ESC + "*rB\f"},
    };
    for (const huge_case& c : cases) {
        const std::string file = dir + "/huge.pcl";
        spit(file, c.job);
        run_result r = sh(dir, "/usr/bin/time -f 'Maximum RSS %M' timeout 120 " + std::string(CORVANE_PROGRAM) +
                                   " -dNOPAUSE -sDEVICE=pbmraw -sOutputFile=" + quote(dir + "/huge-%d.pbm") + " " +
                                   quote(file));
        const long long rss = take_peak_rss(r);
        expect_clean_end(r, c.what);
        EXPECT_GT(rss, 0) << c.what;
        EXPECT_LT(rss, 1 << 20) << c.what;   // 1 GiB
        sh(dir, "rm -f " + quote(dir) + "/huge-*.pbm");
    }
}

}  // namespace
