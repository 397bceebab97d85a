// Coordinate-system operators on a graphics state.
#include "base/state/coord_ops.h"

#include "base/font/font.h"
#include "base/path/path_util.h"

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/path/path.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Stores the six values and brings the fixed translation in step.  The
// float translation is kept as given (not snapped onto the fixed grid);
// when it does not fit, the old fixed values stay but are marked invalid.
void matrix_fixed_update(kq_matrix_fixed* fm, const kq_matrix& m) {
    // Assigning through the base type replaces just the six floats. The fixed fields keep their
    // old contents until the range check below has decided.
    static_cast<kq_matrix&>(*fm) = m;
    // Both coordinates have to fit, because one flag covers the pair. With 8 fraction bits in 32,
    // a translation of 9000000 is too large, while 0.3 becomes 76 (76.8 cut off).
    if (fits_in_fixed(m.tx) && fits_in_fixed(m.ty)) {
        fm->tx_fixed = float2fixed(m.tx);
        fm->ty_fixed = float2fixed(m.ty);
        fm->translation_fixed_valid = 1;
    } else {
        fm->translation_fixed_valid = 0;
    }
}

// The way to replace the whole CTM of a graphics state. The inverse and the character matrix were
// both derived from the old CTM, so their flags are dropped together with it.
void ctm_update(kq_state* pgs, const kq_matrix& m) {
    pgs->ctm_inverse_valid = 0;
    pgs->char_matrix_valid = 0;
    matrix_fixed_update(&pgs->ctm, m);
}

inline const kq_matrix* ctm_of(const kq_imager_state* pis) { return &pis->ctm; }


// Margins move the origin by Margins x HWResolution / MarginsHWResolution
// (single precision); a zero margin resolution contributes nothing.
void add_margins(const kx_device* dev, kq_matrix* pmat) {
    // The test guards the division, and each axis is decided on its own.
    if (dev->MarginsHWResolution[0] != 0.0f)
        pmat->tx += dev->Margins[0] * dev->HWResolution[0] / dev->MarginsHWResolution[0];
    if (dev->MarginsHWResolution[1] != 0.0f)
        pmat->ty += dev->Margins[1] * dev->HWResolution[1] / dev->MarginsHWResolution[1];
}

}  // namespace

int kq_setmatrix(kq_state* pgs, const kq_matrix* pmat) {
    ctm_update(pgs, *pmat);
    return 0;
}

// Leaves ctm_inverse_valid and char_matrix_valid alone, so code that holds a full graphics state
// has to use kq_setmatrix to keep its caches right.
int kq_imager_setmatrix(kq_imager_state* pis, const kq_matrix* pmat) {
    matrix_fixed_update(&pis->ctm, *pmat);
    return 0;
}

int kq_currentmatrix(const kq_state* pgs, kq_matrix* pmat) {
    *pmat = pgs->ctm;
    return 0;
}

int kq_initmatrix(kq_state* pgs) {
    kq_matrix imat;
    int code = kq_defaultmatrix(pgs, &imat);
    // Success may be 0 or 1 here, 1 meaning a stored matrix, so only a negative code is a failure.
    // The 1 is not passed on.
    if (code < 0) return code;
    ctm_update(pgs, imat);
    return 0;
}

int kq_defaultmatrix(const kq_state* pgs, kq_matrix* pmat) {
    if (pgs->default_matrix_set) {
        *pmat = pgs->default_matrix;
        return 1;
    }
    kx_device* dev = pgs->device;
    if (!dev) return kq_error_Fatal;   // every state has a device once built
    int code = kq_deviceinitialmatrix(dev, pmat);
    if (code < 0) return code;
    // Margins apply to the device's own matrix only. A stored default matrix is returned above
    // exactly as it was set.
    add_margins(dev, pmat);
    return 0;
}

// Does not touch the CTM. The new default takes effect at the next kq_initmatrix.
int kq_setdefaultmatrix(kq_state* pgs, const kq_matrix* pmat) {
    if (pmat) {
        pgs->default_matrix = *pmat;
        pgs->default_matrix_set = 1;
    } else {
        pgs->default_matrix_set = 0;
    }
    return 0;
}

int kq_concat(kq_state* pgs, const kq_matrix* pmat) {
    kq_matrix cmat;
    // With pmat on the left, points pass through pmat first and then through the old CTM. The
    // product goes to a temporary, so a failure leaves the CTM as it was.
    int code = kq_matrix_multiply(pmat, ctm_of(pgs), &cmat);
    if (code < 0) return code;
    ctm_update(pgs, cmat);
    return 0;
}

int kq_translate(kq_state* pgs, double dx, double dy) {
    kq_point pt;
    // The offset is turned into device space as a distance, without the translation, which is then
    // added once below.
    int code = kq_distance_transform(dx, dy, ctm_of(pgs), &pt);
    if (code < 0) return code;
    kq_matrix m = pgs->ctm;
    m.tx = static_cast<float>(pt.x) + pgs->ctm.tx;
    m.ty = static_cast<float>(pt.y) + pgs->ctm.ty;
    ctm_update(pgs, m);
    return 0;
}

// Scales in user space: sx multiplies the x row (xx, xy) and sy the y row (yx, yy). The
// translation does not change, so its fixed copy stays right and only the cache flags need
// clearing.
int kq_scale(kq_state* pgs, double sx, double sy) {
    kq_matrix_fixed& c = pgs->ctm;
    c.xx = static_cast<float>(c.xx * sx);
    c.xy = static_cast<float>(c.xy * sx);
    c.yx = static_cast<float>(c.yx * sy);
    c.yy = static_cast<float>(c.yy * sy);
    pgs->ctm_inverse_valid = 0;
    pgs->char_matrix_valid = 0;
    return 0;
}

int kq_rotate(kq_state* pgs, double angle) {
    // Source and result are the same matrix. The flags are therefore cleared whatever the code
    // returned.
    int code = kq_matrix_rotate(ctm_of(pgs), angle, &pgs->ctm);
    pgs->ctm_inverse_valid = 0;
    pgs->char_matrix_valid = 0;
    return code;
}

int kq_transform(const kq_state* pgs, double x, double y, kq_point* pt) {
    return kq_point_transform(x, y, ctm_of(pgs), pt);
}

int kq_dtransform(const kq_state* pgs, double dx, double dy, kq_point* pt) {
    return kq_distance_transform(dx, dy, ctm_of(pgs), pt);
}

namespace {
// The cached inverse, computed when needed.
int ensure_inverse(kq_state* pgs) {
    if (pgs->ctm_inverse_valid) return 0;
    int code = kq_matrix_invert(ctm_of(pgs), &pgs->ctm_inverse);
    if (code < 0) return code;
    // Set only after a successful inversion. A singular CTM leaves the flag at 0, and the next
    // call tries again and reports the same error.
    pgs->ctm_inverse_valid = 1;
    return 0;
}
}  // namespace

// Takes a non-const state because the general case may fill the inverse cache. The direct cases
// neither read nor write it.
int kq_itransform(kq_state* pgs, double x, double y, kq_point* pt) {
    // Diagonal and anti-diagonal CTMs divide directly.
    if (is_xxyy(ctm_of(pgs)) || is_xyyx(ctm_of(pgs)))
        return kq_point_transform_inverse(x, y, ctm_of(pgs), pt);
    int code = ensure_inverse(pgs);
    if (code < 0) return code;
    return kq_point_transform(x, y, &pgs->ctm_inverse, pt);
}

int kq_idtransform(kq_state* pgs, double dx, double dy, kq_point* pt) {
    if (is_xxyy(ctm_of(pgs)) || is_xyyx(ctm_of(pgs)))
        return kq_distance_transform_inverse(dx, dy, ctm_of(pgs), pt);
    int code = ensure_inverse(pgs);
    if (code < 0) return code;
    return kq_distance_transform(dx, dy, &pgs->ctm_inverse, pt);
}

// Works from the matrix each time, since the state is const and no inverse can be stored in it.
int kq_imager_idtransform(const kq_imager_state* pis, double dx, double dy, kq_point* pt) {
    return kq_distance_transform_inverse(dx, dy, ctm_of(pis), pt);
}

// Must follow the last CTM change, as ctm_update drops the flag set here.
int kq_setcharmatrix(kq_state* pgs, const kq_matrix* pmat) {
    kq_matrix cmat;
    int code = kq_matrix_multiply(pmat, ctm_of(pgs), &cmat);
    if (code < 0) return code;
    matrix_fixed_update(&pgs->char_matrix, cmat);
    pgs->char_matrix_valid = 1;
    return 0;
}

int kq_currentcharmatrix(kq_state* pgs, kq_matrix* pmat, int force) {
    if (!pgs->char_matrix_valid) {
        // Derived from the current font's matrix when forced.
        if (!force || !pgs->font) return kq_error_undefinedresult;
        const int code = kq_setcharmatrix(pgs, &pgs->font->FontMatrix);
        if (code < 0) return code;
    }
    // A caller may pass no pmat just to make sure that the matrix exists.
    if (pmat) *pmat = pgs->char_matrix;
    return 0;
}

int kq_settocharmatrix(kq_state* pgs) {
    if (!pgs->char_matrix_valid) return kq_error_undefinedresult;
    // Copies the fixed translation and its flag as well. The character matrix stays valid, being
    // equal to the new CTM.
    pgs->ctm = pgs->char_matrix;
    pgs->ctm_inverse_valid = 0;
    return 0;
}

// Scales device coordinates, so sx multiplies the terms that feed device x (xx, yx), unlike the
// rows in kq_scale. Translations stay put, and the character matrix is scaled alongside and so
// remains valid.
int kx_scale_char_matrix(kq_state* pgs, int sx, int sy) {
    auto scale = [sx, sy](kq_matrix* m) {
        if (sx != 1) {
            m->xx *= static_cast<float>(sx);
            m->yx *= static_cast<float>(sx);
        }
        if (sy != 1) {
            m->xy *= static_cast<float>(sy);
            m->yy *= static_cast<float>(sy);
        }
    };
    scale(&pgs->ctm);
    if (pgs->char_matrix_valid) scale(&pgs->char_matrix);
    pgs->ctm_inverse_valid = 0;
    return 0;
}

int kx_translate_to_fixed(kq_state* pgs, fixed px, fixed py) {
    // The distance has to be taken before the CTM is overwritten, as the path and the character
    // matrix are moved by it further down.
    const double dx = fixed2double(px) - pgs->ctm.tx;
    const double dy = fixed2double(py) - pgs->ctm.ty;
    if (pgs->ctm.translation_fixed_valid) {
        // The move of a path lying in fixed space must itself be a fixed.
        if (!fits_in_fixed(dx) || !fits_in_fixed(dy)) return kq_error_limitcheck;
        const fixed fdx = float2fixed(dx), fdy = float2fixed(dy);
        // The path moves before any field of the state is written, so a failure here leaves the
        // CTM and the current point unchanged.
        int code = kx_path_translate(pgs->path, fdx, fdy);
        if (code < 0) return code;
        if (pgs->char_matrix_valid && pgs->char_matrix.translation_fixed_valid) {
            // Added as unsigned values so that an overflow wraps and is not undefined behaviour.
            pgs->char_matrix.tx_fixed =
                static_cast<fixed>(static_cast<ufixed>(pgs->char_matrix.tx_fixed) + static_cast<ufixed>(fdx));
            pgs->char_matrix.ty_fixed =
                static_cast<fixed>(static_cast<ufixed>(pgs->char_matrix.ty_fixed) + static_cast<ufixed>(fdy));
        }
    } else if (!kx_path_is_null(pgs->path)) {
        return kq_error_limitcheck;
    }
    pgs->ctm.tx = fixed2float(px);
    pgs->ctm.ty = fixed2float(py);
    // Taken directly from the arguments, not from the floats above, which may have rounded a large
    // coordinate.
    pgs->ctm.tx_fixed = px;
    pgs->ctm.ty_fixed = py;
    pgs->ctm.translation_fixed_valid = 1;
    pgs->ctm_inverse_valid = 0;
    if (pgs->char_matrix_valid) {
        pgs->char_matrix.tx = static_cast<float>(pgs->char_matrix.tx + dx);
        pgs->char_matrix.ty = static_cast<float>(pgs->char_matrix.ty + dy);
    }
    // The current point becomes the new origin, read from the fixed values so that it matches them
    // exactly.
    pgs->current_point.x = fixed2double(pgs->ctm.tx_fixed);
    pgs->current_point.y = fixed2double(pgs->ctm.ty_fixed);
    pgs->current_point_valid = 1;
    return 0;
}

int kq_dotorientation(kq_state* pgs) {
    return kq_setmatrix(pgs, &pgs->line_params.dot_orientation);
}

}  // namespace corvane
