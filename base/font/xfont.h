// Platform fonts: fonts a device can draw itself (an X server's fonts on the
// X11 display device), offered to the character cache through the device's
// get_xfont_procs.
//
// For a pair whose font has a platform font, the cache makes characters that
// carry the platform glyph and its metrics but no bits; painting one asks the
// platform font to draw it, and only when that cannot be done on the target
// are the bits rendered (through the platform font as well) and painted like
// any other cached glyph.
#pragma once

#include <cstdint>

#include "base/core/unique_id.h"
#include "base/device/device_types.h"
#include "base/font/font.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kx_xfont_procs;

// The glyph of a platform font (the character code in the X font).
using kx_xglyph = std::uint64_t;
inline constexpr kx_xglyph kx_no_xglyph = ~std::uint64_t{0};

// Every platform font record starts with its procedures.
struct kx_xfont {
    const kx_xfont_procs* procs;
};

struct kx_xfont_procs {
    // A platform font for the font named (name, length) shown through the
    // character matrix pmat (pixels per font unit, no translation), for
    // encoding index 0 standard, 1 ISO Latin-1, 2 symbol, 3 dingbats; or none.
    kx_xfont* (*lookup_font)(kx_device* dev, const std::uint8_t* name, std::uint32_t length,
                             int encoding_index, const kq_uid* puid, const kq_matrix* pmat,
                             kq_memory_t* mem);
    // The platform glyph of a character code given in encoding_index, or
    // kx_no_xglyph.
    kx_xglyph (*char_xglyph)(kx_xfont* xf, kq_char chr, int encoding_index, kq_glyph glyph,
                             const kq_const_string_name* glyph_name);
    // The advance (pixels) and the ink box relative to the origin, y down:
    // 0, or an error (-21 for vertical writing).
    int (*char_metrics)(kx_xfont* xf, kx_xglyph xg, int wmode, kq_point* pwidth,
                        kq_int_rect* pbbox);
    // Draws the glyph with its origin at (x, y) on target: 0, an error, or -1
    // when it was not drawn (target not this font's own and required is 0).
    int (*render_char)(kx_xfont* xf, kx_xglyph xg, kx_device* target, int x, int y,
                       kx_color_index color, int required);
    // Frees the record when mem is given.  0.
    int (*release)(kx_xfont** pxf, kq_memory_t* mem);
};

// For each code of one encoding, the code of the same glyph name in the
// other (0 when the glyph is not there): StandardEncoding to ISOLatin1Encoding
// and back.  Derived from the compiled-in encodings when the program starts.
struct kq_code_map_256 {
    std::uint8_t code[256];
};
extern const kq_code_map_256 kq_map_std_to_iso;
extern const kq_code_map_256 kq_map_iso_to_std;

}  // namespace corvane
