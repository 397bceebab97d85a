// Outlines of a 1-bit bitmap as a path.
#pragma once

#include <cstdint>

namespace corvane {

struct kq_state;

// Appends the outlines of the set pixels of a `width` x `height` bitmap
// (rows of (width + 7) / 8 bytes, most significant bit first) to the current
// path, one closed subpath per outline (holes get their own), in user space
// with pixel (x, y) covering [x, x + 1] x [y, y + 1].  Corners are cut by a
// quarter pixel.  0 or a path error; a bitmap with no set pixel adds nothing.
int kq_imagepath(kq_state* pgs, int width, int height, const std::uint8_t* data);

}  // namespace corvane
