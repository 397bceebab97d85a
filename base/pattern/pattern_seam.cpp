// Temporary: tile loading and tiling fills.
#include "base/core/errors.h"
#include "base/pattern/pattern_dc.h"

namespace corvane {

// Loading succeeds only when the cache lookup does, and the fills generated below return 0 only
// for a colour with neither tile nor mask tile.
int kx_pattern_load(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select) {
    return kx_pattern_cache_lookup(pdc, pis, dev, select) ? 0 : kq_error_unregistered;
}

// The || binds tighter than ?:, so either pointer being set gives the error; with both null, the
// null pattern, it returns 0 and paints nothing.
#define SEAM_FILL(name)                                                                      \
    int name(const kx_device_color* pdc, int, int, int, int, kx_device*, kq_logical_operation, \
             const kx_rop_source*) {                                                         \
        return pdc->colors.pattern.p_tile || pdc->mask.m_tile ? kq_error_unregistered : 0;   \
    }
SEAM_FILL(kx_dc_pattern_fill_rectangle)
SEAM_FILL(kx_dc_pat_trans_fill_rectangle)
SEAM_FILL(kx_dc_pure_masked_fill_rect)
SEAM_FILL(kx_dc_binary_masked_fill_rect)
SEAM_FILL(kx_dc_colored_masked_fill_rect)

}  // namespace corvane
