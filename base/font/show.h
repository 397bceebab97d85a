// The show machinery: the device-independent text enumerator that every
// device's default text_begin makes.  For each character it finds the
// font/matrix pair, looks the glyph up in the character cache, paints,
// appends or measures a cached glyph at once, or builds an uncached one with
// the font's build_char inside a saved graphics state (optionally into a
// cache device) and enters it into the cache; then it adjusts and applies
// the width.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/text.h"

namespace corvane {

struct kx_device_memory;
struct kx_device_null;
struct cached_char;

struct kq_show_enum;
using kq_show_continuation = int (*)(kq_show_enum* penum);

struct kq_show_enum : kq_text_enum_t {
    int auto_release;
    kq_state* state;
    int level;
    std::uint32_t charpath_mode;
    kq_state* show_state;
    int caching;                    // 1 use and add, 0 use only, -1 neither
    kq_int_rect inner_box;          // whole pixels
    kq_int_rect outer_box;
    int fixed_origin_x, fixed_origin_y;
    kq_glyph (*encode_char)(kq_font* font, kq_char chr, kq_glyph_space_t glyph_space);
    kx_device_memory* cache_device;   // counted
    kx_device_null* null_device;      // counted
    kq_fixed_point glyph_width;
    kq_point glyph_width_float;
    int use_width_float;
    kq_fixed_point origin;
    cached_char* cached_glyph;
    int width_state;
    kq_show_continuation continuation;
};
static_assert(std::is_trivially_copyable_v<kq_show_enum>);
extern const kq_struct_type_t st_kq_show_enum;   // "kq_show_enum"

// In-cache-device modes of the graphics state.
enum : int {
    CACHE_DEVICE_NONE = 0,
    CACHE_DEVICE_NOT_CACHING = 1,
    CACHE_DEVICE_NONE_AND_CLIP = 2,
    CACHE_DEVICE_CACHING = 3,
};
// Width states.
enum : int {
    sws_none = 0,
    sws_cache = 1,
    sws_no_cache = 2,
    sws_cache_width_only = 3,
    sws_retry = 4,
};

kq_show_enum* kq_show_enum_alloc(kq_memory_t* mem, kq_state* pgs, const char* cname);
extern const kq_text_enum_procs_t default_text_procs;

int kx_show_text_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom);
int kx_show_text_process(kq_text_enum_t* pte);
int kx_show_text_is_width_only(const kq_text_enum_t* pte);
int kx_show_text_current_width(const kq_text_enum_t* pte, kq_point* pwidth);
int kx_show_text_set_cache(kq_text_enum_t* pte, const double* values, int control);
int kx_show_text_retry(kq_text_enum_t* pte);
void kx_show_text_release(kq_text_enum_t* pte, const char* cname);

std::uint32_t kq_show_in_charpath(const kq_show_enum* penum);
int kq_incachedevice(const kq_state* pgs);
kq_font* kq_show_current_font(const kq_show_enum* penum);
std::uint32_t kx_current_char(const kq_text_enum_t* pte);
int kx_default_text_restore_state(kq_text_enum_t* pte);
int kx_hld_stringwidth_begin(kq_imager_state* pis, path** ppath);
int kx_compute_text_oversampling(const kq_show_enum* penum, const kq_font* font, int alpha_bits,
                                 kq_int_point* p_log2_scale);

}  // namespace corvane
