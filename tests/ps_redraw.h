// A test-only reader of the PostScript the "pswrite" and "epswrite" devices
// write: it knows the short operators of their prolog and the few standard
// operators their page bodies use, rebuilds every page and draws it with
// cairo.  Anything else in a page body is an error, so the reader cannot
// skip what the writer starts to emit without the tests noticing.
#pragma once
#include <string>
#include <vector>

namespace corvane {
struct kq_memory_t;
}

namespace corvane_tests {

struct ps_redraw_result {
    bool ok = false;
    std::string message;                 // the first problem met
    std::vector<std::string> pages;      // the P6 files written, one per page
    int bbox[4] = {0, 0, 0, 0};          // %%BoundingBox of an EPS file
    bool eps = false;
};

// Reads `ps_path` and writes each page, drawn at `dpi` without
// anti-aliasing, to `out_stem`-<n>.ppm.  A PostScript file's pages are drawn
// whole (%%PageBoundingBox); an EPS file is drawn inside its %%BoundingBox.
// `mem` serves the fax decoder.
ps_redraw_result ps_redraw_file(corvane::kq_memory_t* mem, const std::string& ps_path, double dpi,
                                const std::string& out_stem);

// The same for text already in memory.
ps_redraw_result ps_redraw_text(corvane::kq_memory_t* mem, const std::string& text, double dpi,
                                const std::string& out_stem);

}  // namespace corvane_tests
