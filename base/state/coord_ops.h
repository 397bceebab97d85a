// Coordinate-system operators: the current transformation matrix (CTM) of a
// graphics state and its character matrix, transforms between user space
// and device space, and the default matrix of the current device.
//
// Every change of the CTM keeps its fixed translation in step (without
// snapping the float translation onto the fixed grid) and invalidates the
// cached inverse and the character matrix.
#pragma once

#include "base/geom/matrix.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;
struct kx_device;

int kq_setmatrix(kq_state* pgs, const kq_matrix* pmat);
int kq_imager_setmatrix(kq_imager_state* pis, const kq_matrix* pmat);
int kq_currentmatrix(const kq_state* pgs, kq_matrix* pmat);
int kq_initmatrix(kq_state* pgs);
// The stored default matrix (returning 1) or the device's initial matrix
// moved by its margins (returning 0).
int kq_defaultmatrix(const kq_state* pgs, kq_matrix* pmat);
// Stores a default matrix; none clears it.
int kq_setdefaultmatrix(kq_state* pgs, const kq_matrix* pmat);
int kq_concat(kq_state* pgs, const kq_matrix* pmat);
int kq_translate(kq_state* pgs, double dx, double dy);
int kq_scale(kq_state* pgs, double sx, double sy);
int kq_rotate(kq_state* pgs, double angle);
int kq_transform(const kq_state* pgs, double x, double y, kq_point* pt);
int kq_dtransform(const kq_state* pgs, double dx, double dy, kq_point* pt);
// Inverse transforms; -23 when the CTM is singular.
int kq_itransform(kq_state* pgs, double x, double y, kq_point* pt);
int kq_idtransform(kq_state* pgs, double dx, double dy, kq_point* pt);
int kq_imager_idtransform(const kq_imager_state* pis, double dx, double dy, kq_point* pt);

// Character matrix: the font matrix times the CTM.
int kq_setcharmatrix(kq_state* pgs, const kq_matrix* pmat);
// -23 when there is no valid character matrix and it is not forced (or
// cannot be derived); pmat may be none.
int kq_currentcharmatrix(kq_state* pgs, kq_matrix* pmat, int force);
// The CTM becomes the character matrix; -23 when there is none.
int kq_settocharmatrix(kq_state* pgs);
// Integer scaling in device space of the CTM (and character matrix).
int kx_scale_char_matrix(kq_state* pgs, int sx, int sy);
// Moves the CTM origin to a fixed device point; -13 when the old translation
// is not valid in fixed and the path is not empty.
int kx_translate_to_fixed(kq_state* pgs, fixed px, fixed py);

// The CTM becomes the dot orientation captured by kq_setdotorientation.
int kq_dotorientation(kq_state* pgs);

}  // namespace corvane
