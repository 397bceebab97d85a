// The CMap writer: a CMap as a PostScript CMap resource (with its
// document-structuring comments), or as the bare body of a ToUnicode CMap.
#pragma once

#include <cstdint>

#include "base/font/cmap.h"

namespace corvane {

struct stream;

// Writes a name's characters in the caller's escaping.
using psf_put_name_chars_proc = int (*)(stream* s, const std::uint8_t* chars, std::uint32_t size);

// 0, -15 for a CMapType above 2, -28 for an unknown value type, or an
// error of the enumerations or the name procedures.  With a font index
// (0 or more) only that font's lookups are written.
int psf_write_cmap(const kq_memory_t* mem, stream* s, const kq_cmap_t* pcmap, psf_put_name_chars_proc put_name_chars,
                   const kq_const_string* alt_cmap_name, int font_index_only);

}  // namespace corvane
