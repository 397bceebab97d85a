// Parts of the fill engine that are not written yet: the scan-line filler
// and the contiguity margins of pseudo-rasterized glyph fills.  Each answers
// "cannot do" (-1) and draws nothing, so a fill that needs one fails plainly
// instead of painting something close; the records they would work on are
// already in fill_scan.h.
#include "base/core/errors.h"
#include "base/fill/fill_scan.h"

namespace corvane {
namespace {
constexpr int k_not_yet = kq_error_unknownerror;
}  // namespace

int spot_into_scan_lines(fill_scan_state*, fixed) { return k_not_yet; }

void init_section(section* sect, int i0, int i1) {
    for (int i = i0; i < i1; ++i) sect[i] = section{-1, -1, 256, 0};
}
int start_margin_set(kx_device*, fill_scan_state*, fixed) { return k_not_yet; }
int continue_margin_common(fill_scan_state*, margin_set*, active_line*, active_line*, fixed,
                           fixed) {
    return k_not_yet;
}
int margin_interior(fill_scan_state*, active_line*, active_line*, fixed, fixed) {
    return k_not_yet;
}
int process_h_lists(fill_scan_state*, active_line*, active_line*, active_line*, fixed, fixed) {
    return k_not_yet;
}
int close_margins(kx_device*, fill_scan_state*, margin_set*) { return k_not_yet; }
void free_all_margins(fill_scan_state*) {}

}  // namespace corvane
