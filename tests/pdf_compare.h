// The page comparer of the PDF writer's whole-job tests: a job rendered by
// corvane to PPM at 300 dpi against the PDF corvane wrote for the same job,
// drawn at 300 dpi by pdftoppm without anti-aliasing.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace corvane_tests {

struct pdf_compare_result {
    bool ok = false;
    int pages = 0;
    std::string message;   // what failed, or a summary
};

// An RGB page read from a P6 (or P5) file.
struct pdf_compare_image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    }
};
bool pdf_compare_read_pnm(const std::string& path, pdf_compare_image* img);

// One page against a reference page by the rule below; `summary` gets the
// line that describes the page (and where it failed).
bool pdf_compare_pages(const pdf_compare_image& ref, const pdf_compare_image& other, double max_share,
                       std::string* summary);

// Writes the job to `dir`/<stem>.pdf with -sDEVICE=pdfwrite, checks it with
// qpdf --check (no warning), renders both ways and compares every page: at
// most 0.5 % of the pixels may differ by more than 16 levels in a channel,
// and each of those must lie within 1 pixel of a colour edge of corvane's
// own render.  `max_share` replaces the 0.5 % budget where a job's edges
// are known to be drawn differently (images whose edges poppler blends).
pdf_compare_result pdf_compare_job(const std::string& corvane, const std::string& job,
                                   const std::string& dir, const std::string& stem,
                                   double max_share = 0.005);

}  // namespace corvane_tests
