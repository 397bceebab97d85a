// Line parameters: miter check, dot length, dash start state, and the
// line-parameter operators on an imager state.
#include "base/state/line_params.h"

#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/state/imager_state.h"

namespace corvane {

const kq_struct_type_t st_line_params = kq_make_struct_type<line_params>("line_params");

line_params kx_line_params_initial() {
    line_params lp;
    std::memset(&lp, 0, sizeof lp);
    lp.curve_join = kq_join_curve_follows_line;
    lp.miter_limit = 10.0f;
    lp.miter_check = static_cast<float>(2 * std::sqrt(99.0) / 98.0);   // for 10
    kq_make_identity(&lp.dot_orientation);
    lp.dash_params.start_ink_on = 1;
    return lp;
}

int kx_set_miter_limit(line_params* plp, double m) {
    if (m < 1) return kq_error_rangecheck;   // NaN passes, as the comparison is false
    plp->miter_limit = static_cast<float>(m);
    // The stroker compares the join angle with this value; near m = sqrt(2)
    // the formula divides by almost zero and a large constant stands in.
    const double m2 = m * m;
    if (m2 > 1.9999 && m2 < 2.0001)
        plp->miter_check = 1000000.0f;
    else
        plp->miter_check = static_cast<float>(2 * std::sqrt(m2 - 1) / (m2 - 2));
    return 0;
}

int kx_set_dot_length(line_params* plp, double length, int absolute) {
    // NaN and infinities have no length (a band list may carry them).
    if (!(length >= 0) || !std::isfinite(length)) return kq_error_rangecheck;
    plp->dot_length = static_cast<float>(length);
    plp->dot_length_absolute = absolute;
    return 0;
}

int kx_set_dash(kx_dash_params* dash, const float* pattern, std::uint32_t count, double offset,
                kq_memory_t* memory) {
    // Offsets and elements come from jobs: infinities and NaN have no phase.
    if (!std::isfinite(offset)) return kq_error_rangecheck;
    float length = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!(pattern[i] >= 0) || !std::isfinite(pattern[i])) return kq_error_rangecheck;
        length += pattern[i];
    }
    if (!std::isfinite(length)) return kq_error_rangecheck;
    int ink = 1;
    int index = 0;
    double dist_left = 0;
    double phase = 0;   // the offset reduced into one period
    float* storage = dash->pattern;
    if (count == 0) {
        if (memory && dash->pattern) {
            kq_free_object(memory, dash->pattern, "kx_set_dash(old pattern)");
        }
        storage = nullptr;
    } else {
        if (length == 0) return kq_error_rangecheck;
        // Start state from the offset, reduced exactly (fmod) into
        // [0, period): subtracting a multiple of the period loses every
        // digit for offsets far beyond it.  An odd pattern repeats with ink
        // inverted, so its period is twice its length.
        const double period = (count & 1) ? 2.0 * length : double{length};
        double r = std::fmod(offset, period);
        if (r < 0) r += period;
        if (!(r < period)) r = 0;   // a tiny negative remainder rounded up to the period
        phase = r;
        if ((count & 1) && r >= length) {
            r -= length;
            ink = 0;
        }
        // Walk the elements until the offset falls inside one.  A zero element
        // reached exactly stops the walk (a dot at the start).  Rounding can
        // leave r equal to the whole length: the index then wraps.  r is below
        // one length here, so one pass (and the wrap) ends the walk; the bound
        // only guards against float sums disagreeing with the elements.
        bool found = false;
        for (std::uint32_t steps = 0; steps <= count; ++steps) {
            const float elt = pattern[index];
            r -= elt;
            if (r < 0 || (r == 0 && elt == 0)) {
                found = true;
                break;
            }
            ink = !ink;
            if (++index == static_cast<int>(count)) index = 0;
        }
        if (!found) {
            // Start of the pattern (the phase was the whole length).
            index = 0;
            r = -static_cast<double>(pattern[0]);
        }
        dist_left = -r;
        if (memory && (!dash->pattern || count != dash->pattern_size)) {
            storage = static_cast<float*>(
                kq_alloc_byte_array(memory, count, sizeof(float), "kx_set_dash(pattern)"));
            if (!storage) return kq_error_vmerror;   // the old dash stays
            if (dash->pattern) kq_free_object(memory, dash->pattern, "kx_set_dash(old pattern)");
        }
        if (storage != pattern) std::memmove(storage, pattern, count * sizeof(float));
    }
    dash->pattern = storage;
    dash->pattern_size = count;
    // Offsets beyond the float range are kept as their phase.
    dash->offset = static_cast<float>(std::fabs(offset) <= 3.0e38 ? offset : phase);
    dash->pattern_length = length;
    dash->start_ink_on = ink;
    dash->start_index = index;
    dash->start_distance_left = static_cast<float>(dist_left);
    return 0;
}

// ---- operators on an imager state -------------------------------------------

static bool cap_ok(int c) { return c >= kq_cap_butt && c <= kq_cap_triangle; }

int kq_setlinewidth(kq_imager_state* pis, double width) {
    pis->line_params.half_width = static_cast<float>(std::fabs(width) * 0.5);
    return 0;
}
float kq_currentlinewidth(const kq_imager_state* pis) { return 2 * pis->line_params.half_width; }

int kq_setlinecap(kq_imager_state* pis, int cap) {
    if (!cap_ok(cap)) return kq_error_rangecheck;
    pis->line_params.start_cap = pis->line_params.end_cap = pis->line_params.dash_cap = cap;
    return 0;
}
int kq_setlinestartcap(kq_imager_state* pis, int cap) {
    if (!cap_ok(cap)) return kq_error_rangecheck;
    pis->line_params.start_cap = cap;
    return 0;
}
int kq_setlineendcap(kq_imager_state* pis, int cap) {
    if (!cap_ok(cap)) return kq_error_rangecheck;
    pis->line_params.end_cap = cap;
    return 0;
}
int kq_setlinedashcap(kq_imager_state* pis, int cap) {
    if (!cap_ok(cap)) return kq_error_rangecheck;
    pis->line_params.dash_cap = cap;
    return 0;
}
int kq_currentlinecap(const kq_imager_state* pis) { return pis->line_params.start_cap; }

int kq_setlinejoin(kq_imager_state* pis, int join) {
    if (join < kq_join_miter || join > kq_join_triangle) return kq_error_rangecheck;
    pis->line_params.join = join;
    return 0;
}
int kq_currentlinejoin(const kq_imager_state* pis) { return pis->line_params.join; }

int kq_setcurvejoin(kq_imager_state* pis, int join) {
    if (join < kq_join_curve_follows_line || join > kq_join_triangle) return kq_error_rangecheck;
    pis->line_params.curve_join = join;
    return 0;
}
int kq_currentcurvejoin(const kq_imager_state* pis) { return pis->line_params.curve_join; }

int kq_setmiterlimit(kq_imager_state* pis, double limit) {
    return kx_set_miter_limit(&pis->line_params, limit);
}
float kq_currentmiterlimit(const kq_imager_state* pis) { return pis->line_params.miter_limit; }

int kq_setdash(kq_imager_state* pis, const float* pattern, std::uint32_t count, double offset) {
    return kx_set_dash(&pis->line_params.dash_params, pattern, count, offset, pis->memory);
}
std::uint32_t kq_currentdash_length(const kq_imager_state* pis) {
    return pis->line_params.dash_params.pattern_size;
}
const float* kq_currentdash_pattern(const kq_imager_state* pis) {
    return pis->line_params.dash_params.pattern;
}
float kq_currentdash_offset(const kq_imager_state* pis) { return pis->line_params.dash_params.offset; }

int kq_setdashadapt(kq_imager_state* pis, int adapt) {
    pis->line_params.dash_params.adapt = adapt;
    return 0;
}
int kq_currentdashadapt(const kq_imager_state* pis) { return pis->line_params.dash_params.adapt; }
int kq_imager_currentdashadapt(const kq_imager_state* pis) { return pis->line_params.dash_params.adapt; }

int kq_setdotlength(kq_imager_state* pis, double length, int absolute) {
    return kx_set_dot_length(&pis->line_params, length, absolute);
}
float kq_currentdotlength(const kq_imager_state* pis) { return pis->line_params.dot_length; }
int kq_currentdotlength_absolute(const kq_imager_state* pis) {
    return pis->line_params.dot_length_absolute;
}

int kq_setdotorientation(kq_imager_state* pis) {
    if (!is_xxyy(&pis->ctm) && !is_xyyx(&pis->ctm)) return kq_error_rangecheck;
    pis->line_params.dot_orientation = static_cast<const kq_matrix&>(pis->ctm);
    return 0;
}

int kq_imager_setflat(kq_imager_state* pis, double flat) {
    if (!(flat > 0.2))   // NaN too
        flat = 0.2;
    else if (flat > 100)
        flat = 100;
    pis->flatness = static_cast<float>(flat);
    return 0;
}
int kq_setflat(kq_imager_state* pis, double flat) { return kq_imager_setflat(pis, flat); }
float kq_currentflat(const kq_imager_state* pis) { return pis->flatness; }

int kq_setstrokeadjust(kq_imager_state* pis, int adjust) {
    pis->stroke_adjust = adjust;
    return 0;
}
int kq_currentstrokeadjust(const kq_imager_state* pis) { return pis->stroke_adjust; }
int kq_setaccuratecurves(kq_imager_state* pis, int accurate) {
    pis->accurate_curves = accurate;
    return 0;
}
int kq_currentaccuratecurves(const kq_imager_state* pis) { return pis->accurate_curves; }
int kq_imager_currentaccuratecurves(const kq_imager_state* pis) { return pis->accurate_curves; }
const line_params* kq_currentlineparams(const kq_imager_state* pis) { return &pis->line_params; }

}  // namespace corvane
