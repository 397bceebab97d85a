// The page comparer of the PDF writer's whole-job tests: a job rendered by
// corvane to PPM at 300 dpi against the PDF corvane wrote for the same job,
// drawn at 300 dpi by pdftoppm without anti-aliasing.
#pragma once
#include <string>

namespace corvane_tests {

struct pdf_compare_result {
    bool ok = false;
    int pages = 0;
    std::string message;   // what failed, or a summary
};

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
