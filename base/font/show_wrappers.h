// The show calls with the enumerator in the caller's storage: each begins
// the matching text operation (text.h) in the state's memory, makes sure
// the enumerator is the show machinery's own (a device that made another
// kind is bypassed with the default text_begin for that one call), copies
// it into the caller's record and frees the allocated one.  Accessors and
// the release complete the set.
#pragma once

#include <cstdint>

#include "base/font/show.h"

namespace corvane {

int kq_show_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size);
int kq_ashow_n_init(kq_show_enum* penum, kq_state* pgs, double ax, double ay, const std::uint8_t* str,
                    std::uint32_t size);
int kq_widthshow_n_init(kq_show_enum* penum, kq_state* pgs, double cx, double cy, kq_char chr,
                        const std::uint8_t* str, std::uint32_t size);
int kq_awidthshow_n_init(kq_show_enum* penum, kq_state* pgs, double cx, double cy, kq_char chr, double ax,
                         double ay, const std::uint8_t* str, std::uint32_t size);
// -10 for composite and CID fonts (FontType 0, 9, 10, 11, 32).
int kq_kshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size);
int kq_xyshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size);
int kq_glyphshow_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph);
int kq_cshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size);
int kq_stringwidth_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size);
int kq_charpath_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                       bool stroke_path);
int kq_charboxpath_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                          bool use_boxes);
int kq_glyphpath_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph, bool stroke_path);
int kq_glyphwidth_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph);

int kq_show_next(kq_show_enum* penum);
kq_char kq_show_current_char(const kq_show_enum* penum);
kq_char kq_kshow_previous_char(const kq_show_enum* penum);
kq_char kq_kshow_next_char(const kq_show_enum* penum);
kq_glyph kq_show_current_glyph(const kq_show_enum* penum);
int kq_show_width(const kq_show_enum* penum, kq_point* ppt);
int kq_show_current_width(const kq_show_enum* penum, kq_point* ppt);
int kq_show_width_only(const kq_show_enum* penum);
// Runs the release procedure when the enumerator has begun; with a memory
// the record itself is freed there too.
void kq_show_enum_release(kq_show_enum* penum, kq_memory_t* emem);

}  // namespace corvane
