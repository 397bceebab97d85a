// Whole jobs through the built program on several devices and resolutions,
// where the pages must agree.
//
// A PCL page drawn in the white entry of the default two-entry palette
// (ESC *v0S) prints on ppmraw, pgmraw, pbmraw and pdfwrite (drawn back by
// pdftoppm) alike under either personality: nothing under the colour one,
// and, under the monochrome one, which has no palette commands, the same
// black marks everywhere.  Without a personality named, a device of one
// colour component gets the monochrome one and the others the colour one.
//
// HP-GL/2 dotted lines (line type 1) print every dot of a line, each with
// the same pixels, at every resolution and wherever the line starts within
// a pixel.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pnm_images.h"

namespace {

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A page as ink: true where a pixel is darker than mid-grey (pdftoppm draws
// a white image a level below white).
struct ink_page {
    int w = 0, h = 0;
    std::vector<std::uint8_t> ink;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && ink[std::size_t(y) * w + x]; }
    long count() const { return static_cast<long>(std::count(ink.begin(), ink.end(), 1)); }
};

bool ink_of(const pnm_image& im, ink_page* out) {
    out->w = im.width;
    out->h = im.height;
    out->ink.assign(std::size_t(im.width) * im.height, 0);
    const std::size_t row = im.magic == "P4" ? std::size_t(im.width + 7) / 8 : 0;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const std::size_t i = std::size_t(y) * im.width + x;
            const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(im.data[k]); };
            bool ink;
            if (im.magic == "P4")
                ink = (byte(std::size_t(y) * row + x / 8) >> (7 - x % 8)) & 1;
            else if (im.magic == "P5")
                ink = 2 * byte(i) < im.maxval;
            else if (im.magic == "P6")
                ink = 2 * std::min({byte(3 * i), byte(3 * i + 1), byte(3 * i + 2)}) < im.maxval;
            else
                return false;
            out->ink[i] = ink;
        }
    return true;
}

// Pixels where two pages differ; those more than a pixel away from every
// edge of `ref`'s ink are listed separately (a rasteriser may put an edge
// one pixel over, nothing more).
struct difference {
    long all = 0, off_edge = 0;
    int x = -1, y = -1;
};
difference compare(const ink_page& ref, const ink_page& other) {
    difference d;
    const auto near_edge = [&](int x, int y) {
        const bool v = ref.at(x, y);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (ref.at(x + dx, y + dy) != v) return true;
        return false;
    };
    for (int y = 0; y < std::min(ref.h, other.h); ++y)
        for (int x = 0; x < std::min(ref.w, other.w); ++x) {
            if (ref.at(x, y) == other.at(x, y)) continue;
            ++d.all;
            if (!near_edge(x, y) && d.off_edge++ == 0) d.x = x, d.y = y;
        }
    return d;
}

class DeviceAgreement : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane_agree_XXXXXX";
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
    int run(const std::string& command) {
        const int st = std::system(("(" + command + ") </dev/null >>'" + dir + "/log' 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The first page of the job on a raster device, or of its PDF drawn by
    // pdftoppm without anti-aliasing; `options` may name a personality.
    ink_page render(const std::string& job, const std::string& device, int res, const std::string& options) {
        ink_page page;
        const std::string out = dir + "/page-" + std::to_string(++serial);
        std::string file = out;
        if (device == "pdfwrite") {
            EXPECT_EQ(run(std::string(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH " + options +
                          " -sDEVICE=pdfwrite -sOutputFile='" + out + ".pdf' '" + job + "'"),
                      0);
            EXPECT_EQ(run("pdftoppm -r " + std::to_string(res) + " -aa no -aaVector no -singlefile '" + out +
                          ".pdf' '" + out + "'"),
                      0);
            file = out + ".ppm";
        } else {
            EXPECT_EQ(run(std::string(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH " + options + " -sDEVICE=" + device +
                          " -r" + std::to_string(res) + " -sOutputFile='" + out + "' '" + job + "'"),
                      0);
        }
        const std::vector<pnm_image> images = read_pnms(read_file(file));
        EXPECT_FALSE(images.empty()) << device << " " << options << "\n" << read_file(dir + "/log");
        if (!images.empty()) {
            EXPECT_TRUE(ink_of(images[0], &page)) << images[0].magic;
        }
        return page;
    }
    std::string dir;
    int serial = 0;
};

const std::string esc = "\033";

// Text (unless left out), a solid rectangle and a raster block, in the
// current foreground.
std::string marks_job(bool white_foreground, bool text = true) {
    std::string job = esc + "E" + (white_foreground ? esc + "*v0S" : "");
    if (text) job += esc + "*p300x300Y" + "Foreground";
    job += esc + "*p300x450Y" + esc + "*c600a150b0P";
    job += esc + "*p300x700Y" + esc + "*t100R" + esc + "*r1A";   // one raster pixel a device pixel
    for (int i = 0; i < 90; ++i) job += esc + "*b12W" + std::string(12, '\xf3');
    job += esc + "*rB" + "\f" + esc + "E";
    return job;
}

constexpr int res = 100;

TEST_F(DeviceAgreement, WhiteForegroundUnderEitherPersonality) {
    if (!have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    const std::string white = write_job("white.pcl", marks_job(true));
    const std::string black = write_job("black.pcl", marks_job(false));
    // Under the colour personality the white entry paints nothing, on every
    // device; the same job in the default black foreground marks them all.
    for (const char* device : {"ppmraw", "pgmraw", "pbmraw", "pdfwrite"}) {
        EXPECT_EQ(render(white, device, res, "-lPCL5C").count(), 0) << device;
        EXPECT_GT(render(black, device, res, "-lPCL5C").count(), 3000) << device;
    }
    // Under the monochrome personality ESC *v0S is not a command: black
    // marks, the same pixels on every raster device, and the PDF drawn the
    // same but for edges (without the text, whose glyphs the two
    // rasterisers shape differently).
    const ink_page ref = render(white, "ppmraw", res, "-lPCL5E");
    EXPECT_GT(ref.count(), 3000);
    for (const char* device : {"pgmraw", "pbmraw"}) {
        const difference d = compare(ref, render(white, device, res, "-lPCL5E"));
        EXPECT_EQ(d.all, 0) << device << " first off an edge at " << d.x << "," << d.y;
    }
    const std::string shapes = write_job("shapes.pcl", marks_job(true, false));
    const ink_page shapes_ref = render(shapes, "ppmraw", res, "-lPCL5E");
    EXPECT_GT(shapes_ref.count(), 3000);
    const difference d = compare(shapes_ref, render(shapes, "pdfwrite", res, "-lPCL5E"));
    EXPECT_EQ(d.off_edge, 0) << "pdfwrite: first off an edge at " << d.x << "," << d.y;
    EXPECT_LT(d.all, shapes_ref.count() / 4) << "pdfwrite";
}

TEST_F(DeviceAgreement, DefaultPersonalityFollowsTheDevicesComponents) {
    if (!have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    const std::string white = write_job("white.pcl", marks_job(true));
    // Three components (and the PDF writer's RGB): the colour personality.
    EXPECT_EQ(render(white, "ppmraw", res, "").count(), 0);
    EXPECT_EQ(render(white, "pdfwrite", res, "").count(), 0);
    // One component: the monochrome personality, as if named.
    const ink_page mono = render(white, "pbmraw", res, "-lPCL5E");
    EXPECT_GT(mono.count(), 3000);
    for (const char* device : {"pgmraw", "pbmraw"}) {
        const difference d = compare(mono, render(white, device, res, ""));
        EXPECT_EQ(d.all, 0) << device;
    }
}

// ---- Dotted lines ---------------------------------------------------------------------

// Connected groups of ink (8-neighbours): their top-left corners, extents and sizes.
struct blob {
    int x0, y0, x1, y1, pixels;
};
std::vector<blob> blobs_of(const ink_page& p) {
    std::vector<blob> out;
    std::vector<std::uint8_t> seen(p.ink.size(), 0);
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            if (!p.at(x, y) || seen[std::size_t(y) * p.w + x]) continue;
            blob b{x, y, x, y, 0};
            stack.push_back({x, y});
            seen[std::size_t(y) * p.w + x] = 1;
            while (!stack.empty()) {
                const auto [cx, cy] = stack.back();
                stack.pop_back();
                ++b.pixels;
                b.x0 = std::min(b.x0, cx), b.y0 = std::min(b.y0, cy);
                b.x1 = std::max(b.x1, cx), b.y1 = std::max(b.y1, cy);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (p.at(cx + dx, cy + dy) && !seen[std::size_t(cy + dy) * p.w + cx + dx]) {
                            seen[std::size_t(cy + dy) * p.w + cx + dx] = 1;
                            stack.push_back({cx + dx, cy + dy});
                        }
            }
            out.push_back(b);
        }
    return out;
}

TEST_F(DeviceAgreement, DottedLinesPrintEveryDotAlike) {
    // Four horizontal and four vertical lines of 80 mm (20 periods of a 4 mm
    // line type 1 pattern: 21 dots each), each starting a few plotter units
    // further on, so that the dots fall at other places within their pixels.
    const int shifts[4] = {0, 3, 7, 11};
    for (const char* pen : {"", "PW0.1;", "PW0.5;"}) {
        std::string plot = esc + "E" + esc + "%0BIN;SP1;" + pen + "LT1,4,1;";
        for (int i = 0; i < 4; ++i) {
            const int s = shifts[i];
            const int y = 1000 + 400 * i + s, x = 6000 + 400 * i + s;
            plot += "PU" + std::to_string(1000 + s) + "," + std::to_string(y) + ";PD" + std::to_string(4200 + s) +
                    "," + std::to_string(y) + ";";
            plot += "PU" + std::to_string(x) + "," + std::to_string(3000 + s) + ";PD" + std::to_string(x) + "," +
                    std::to_string(6200 + s) + ";";
        }
        plot += esc + "%0A" + esc + "E";
        const std::string job = write_job("dots.pcl", plot);
        for (const int r : {72, 100, 300}) {
            const std::string what = std::string("pen '") + pen + "' at " + std::to_string(r) + " dpi";
            const std::vector<blob> blobs = blobs_of(render(job, "pbmraw", r, ""));
            // A horizontal line's dots share their rows; a vertical line's
            // their columns.  Lines never share them.
            std::map<std::pair<int, int>, std::vector<blob>> rows, columns;
            for (const blob& b : blobs) rows[{b.y0, b.y1}].push_back(b);
            int lines = 0, size = -1;
            for (const auto& [key, group] : rows) {
                if (group.size() < 10) {
                    for (const blob& b : group) columns[{b.x0, b.x1}].push_back(b);
                    continue;
                }
                ++lines;
                EXPECT_EQ(group.size(), 21u) << what << ", line at row " << key.first;
                for (const blob& b : group) {
                    if (size < 0) size = b.pixels;
                    EXPECT_EQ(b.pixels, size) << what << ", dot at " << b.x0 << "," << b.y0;
                }
            }
            for (const auto& [key, group] : columns) {
                ++lines;
                EXPECT_EQ(group.size(), 21u) << what << ", line at column " << key.first;
                for (const blob& b : group) {
                    EXPECT_EQ(b.pixels, size) << what << ", dot at " << b.x0 << "," << b.y0;
                }
            }
            EXPECT_EQ(lines, 8) << what;
        }
    }
}

}  // namespace
