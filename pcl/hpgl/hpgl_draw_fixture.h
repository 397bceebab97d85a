// The HP-GL/2 drawing fixture of the tests: a real interpreter instance
// drawing into a 300-dpi 1-bit letter page in memory, the HP-GL/2 parser
// with every command registered, and helpers to read the page and to run
// hp2xx on the same plot.
#pragma once

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "base/clip/clip_ops.h"
#include "base/device/mem_device.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_rop.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_job.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/hpgl_fixture.h"
#include "pcl/testing/letter_page.h"

namespace corvane::testing {

// Turns HP-GL/2 text into pixels that a test can measure. SetUp builds the page, the parser and
// the line patterns; run feeds text to the parser, which leaves a path in pcs or paints it, and
// page, ink and ink_in read the result from md. A plot drawn by hp2xx comes in through read_pbm as
// the same bitmap type, and unmatched compares the two. Page and drawing state persist between run
// calls, so a test that needs a blank page calls clear_page itself.
inline constexpr double px_per_plu = 300.0 / 1016.0;

// A 1-bit picture: 1 = ink.
struct bitmap {
    int w = 0, h = 0;
    // One byte per pixel, 0 or 1, row after row without padding, so count can simply add them up.
    std::vector<std::uint8_t> bits;
    // Points off the picture read as no ink, which lets unmatched probe shifted positions past the
    // edges.
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && bits[std::size_t(y) * w + x]; }
    long count() const
    {
        long n = 0;
        for (std::uint8_t b : bits)
            n += b;
        return n;
    }
    // Ink bounding box: x0, y0, x1, y1 inclusive; false when empty.
    bool bbox(int box[4]) const
    {
        // The box starts inside out, so the first ink pixel sets all four sides; box[2] still at
        // -1 means no ink was met.
        box[0] = w, box[1] = h, box[2] = -1, box[3] = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (at(x, y)) {
                    box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
                    box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
                }
        return box[2] >= 0;
    }
};

// Ink pixels of `a` (shifted by dx, dy) with no ink of `b` within `r` pixels.
inline long unmatched(const bitmap& a, const bitmap& b, int dx, int dy, int r)
{
    // This looks one way only: ink that b alone has goes unnoticed, so a full comparison needs a
    // second call with the pictures swapped and the shift negated.
    long n = 0;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            if (!a.at(x, y))
                continue;
            bool found = false;
            for (int j = -r; j <= r && !found; ++j)
                for (int i = -r; i <= r && !found; ++i)
                    found = b.at(x + dx + i, y + dy + j);
            n += !found;
        }
    return n;
}

inline std::string hp2xx_path()
{
    // The first path that can be opened for reading wins; if neither can, the result is empty and
    // the caller skips its test.
    for (const char* p : {"/usr/bin/hp2xx", "/usr/local/bin/hp2xx"})
        if (std::FILE* f = std::fopen(p, "rb")) {
            std::fclose(f);
            return p;
        }
    return {};
}

// Reads a raw PBM (P4).
inline bool read_pbm(const std::string& file, bitmap* out)
{
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P4")
        return false;
    auto skip = [&] {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            in >> std::ws;
        }
    };
    skip();
    in >> out->w;
    skip();
    in >> out->h;
    // Exactly one byte separates the height from the pixels. Skipping whitespace here would also
    // swallow pixel bytes that happen to equal a space or newline.
    in.get();
    if (!in || out->w <= 0 || out->h <= 0 || out->w > 20000 || out->h > 20000)
        return false;
    // Rows are padded to whole bytes: a width of 10 takes 2.
    const int row = (out->w + 7) / 8;
    std::vector<std::uint8_t> data(std::size_t(row) * out->h);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    out->bits.assign(std::size_t(out->w) * out->h, 0);
    // The leftmost pixel is the top bit of its byte: x = 10 is byte 1, shifted right by 5.
    for (int y = 0; y < out->h; ++y)
        for (int x = 0; x < out->w; ++x)
            out->bits[std::size_t(y) * out->w + x] = (data[std::size_t(y) * row + x / 8] >> (7 - x % 8)) & 1;
    // A short read sets the stream's fail state, so a truncated picture returns false.
    return bool(in);
}

class hpgl_draw_test : public pcl_rec_instance_fixture {
protected:
    void SetUp() override
    {
        // md is set in open_device, so this must precede clear_page. The macro stops SetUp when
        // the base one fails fatally, which a plain call would not.
        ASSERT_NO_FATAL_FAILURE(pcl_rec_instance_fixture::SetUp());
        clear_page();
        ASSERT_EQ(hpgl_init_command_index(&pgls, env.mem()), 0);
        for (const hpgl_command_list_t* list : {pgconfig_commands, pgvector_commands, pgpoly_commands,
                                                pglfill_commands, pgchar_commands, pglabel_commands,
                                                pgcolor_commands})
            ASSERT_EQ(hpgl_define_commands(list, pgls), 0);
        set_line_patterns();
    }
    void TearDown() override
    {
        hpgl_free_command_index(pgls, env.mem());
        pcl_rec_instance_fixture::TearDown();
    }
    void open_device() override
    {
        ASSERT_NO_FATAL_FAILURE(open_letter_page(env.mem(), &md));
        dev = md;
    }

    void clear_page() { clear_letter_page(md); }
    // The line types 2 and 4 as LT would find them.
    void set_line_patterns()
    {
        hpgl_state_t& g = pcs->g;
        // The index is the line type less one. Each entry holds a count and fractions of the
        // pattern length that add up to 1: type 4 at 160 units gives 128, 16, 0, 16.
        g.fixed_line_type[1] = {2, {0.5, 0.5}};
        g.adaptive_line_type[1] = {3, {0.25, 0.5, 0.25}};
        g.fixed_line_type[3] = {4, {0.8, 0.1, 0, 0.1}};
        g.line_type.is_solid = 1;
        g.line_type.pattern_length = 4;
        g.line_join = g.line_end = 1;
        g.miter_limit = 5;
        g.source_transparent = 1;
        g.fill.type = 1;
        g.fill_rule = 0;
        pcs->logical_op = 252;
    }
    // Feeds HP-GL/2 text, in pieces when asked; the first error is returned.
    int run(const std::vector<std::string>& pieces)
    {
        for (const std::string& piece : pieces) {
            pl_read_window_t w;
            pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(piece.data()),
                               static_cast<std::uint32_t>(piece.size()));
            for (int guard = 0; pl_read_window_avail(&w) > 0; ++guard) {
                // Bounds the parser calls for one piece, so input that is never consumed fails the
                // test instead of hanging it.
                if (guard > 100000)
                    return -999;
                const int code = hpgl_process(pgls, pcs, &w);
                if (code < 0)
                    return code;
                if (code == 1) {
                    ++w.ptr;   // an ESC: stepped over
                    continue;
                }
                // This leaves only the inner loop; pgls keeps the unfinished command, which
                // resumes with the next piece's window.
                if (pgls->command)
                    break;   // cut: the rest comes with the next piece
            }
        }
        return 0;
    }
    int run(const std::string& s) { return run(std::vector<std::string>{s}); }

    // Device point of a plotter-unit point (scaling off).
    kq_point device_of(double x, double y) { return hpgl_device_point(pcs, x, y); }
    bool ink(int x, int y) const { return letter_page_ink(md, x, y); }
    bitmap page() const
    {
        bitmap b;
        b.w = page_w, b.h = page_h;
        b.bits.resize(std::size_t(page_w) * page_h);
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x)
                b.bits[std::size_t(y) * page_w + x] = ink(x, y);
        return b;
    }
    long ink_in(int x0, int y0, int x1, int y1) const
    {
        long n = 0;
        // Both corners are inclusive and clamped to the page, so a box wholly outside it counts 0.
        for (int y = std::max(0, y0); y <= std::min(page_h - 1, y1); ++y)
            for (int x = std::max(0, x0); x <= std::min(page_w - 1, x1); ++x)
                n += ink(x, y);
        return n;
    }
    // One letter per path element, as in "MLLLZM"; a path that has been painted gives an empty
    // string.
    std::string elements() { return path_elements(pcs); }
    void square(double x0, double y0, double size)
    {
        // The outline ends on its starting point and stays the current path, so the test chooses
        // the render mode that paints it.
        char buf[160];
        std::snprintf(buf, sizeof buf, "PU%g,%g;PD%g,%g,%g,%g,%g,%g,%g,%g;", x0, y0, x0 + size, y0, x0 + size,
                      y0 + size, x0, y0 + size, x0, y0);
        ASSERT_EQ(run(buf), 0);
    }

    kx_device_memory* md = nullptr;
    hpgl_parser_state_t* pgls = nullptr;
};

}  // namespace corvane::testing
