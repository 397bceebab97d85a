// The text interface: what a text operation shows and how (`kq_text_params`),
// the enumerator that carries one operation from begin to release
// (`kq_text_enum_t`) with its seven procedures, the begin functions of the
// show variants, and the calls by which a glyph builder declares a glyph's
// width and box.
//
// A text operation runs as begin, process until 0 or an error, release.
// process returns 0 when finished, 1 when the client must build the current
// glyph (declare its metrics, draw it, call process again) and 2 between
// characters of kshow and cshow.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/font.h"
#include "base/font/text_seam.h"
#include "base/geom/fixed.h"
#include "base/memory/memory.h"

namespace corvane {

// Defines the data that one text operation carries and the calls that drive it. A begin function
// fills kq_text_params_t, whose operation bits say where the text comes from, what is done with it
// and how widths are changed. The resulting kq_text_enum_t holds a copy of those parameters,
// borrowed pointers to the state, font, path and clip, and the position reached so far. Its
// procedure table lets a device supply its own behaviour behind the common calls. Position and
// font stack are reset or copied apart from the fixed fields, which is what makes restart and
// resync possible.
struct kx_device;
struct kq_imager_state;
struct kq_state;
struct kx_device_color;
struct clip_path;
struct path;
struct cached_fm_pair;

// Operation bits.
enum : std::uint32_t {
    // The FROM bits choose the member of the data union and are mutually exclusive;
    // kx_device_text_begin refuses none or several.
    TEXT_FROM_STRING = 0x1,
    TEXT_FROM_BYTES = 0x2,
    TEXT_FROM_CHARS = 0x4,
    TEXT_FROM_GLYPHS = 0x8,
    TEXT_FROM_SINGLE_CHAR = 0x10,
    TEXT_FROM_SINGLE_GLYPH = 0x20,
    TEXT_FROM_ANY = 0x3f,
    // The two add bits may be combined, as awidthshow does, but not together with
    // TEXT_REPLACE_WIDTHS.
    TEXT_ADD_TO_ALL_WIDTHS = 0x40,
    TEXT_ADD_TO_SPACE_WIDTH = 0x80,
    TEXT_ADD_ANY = 0xc0,
    TEXT_REPLACE_WIDTHS = 0x100,
    // From here to TEXT_DO_TRUE_CHARBOXPATH exactly one bit must be set. TEXT_DO_NONE counts as a
    // choice, so a width query still has to set it.
    TEXT_DO_NONE = 0x200,
    TEXT_DO_DRAW = 0x400,
    TEXT_DO_CHARWIDTH = 0x800,
    TEXT_DO_FALSE_CHARPATH = 0x1000,
    TEXT_DO_TRUE_CHARPATH = 0x2000,
    TEXT_DO_FALSE_CHARBOXPATH = 0x4000,
    TEXT_DO_TRUE_CHARBOXPATH = 0x8000,
    TEXT_DO_ANY_CHARPATH = 0xf800,
    TEXT_DO_ANY = 0xfe00,
    // Set by kshow and cshow, the variants that stop between characters.
    TEXT_INTERVENE = 0x10000,
    TEXT_RETURN_WIDTH = 0x20000,
    // Marks text begun in rendering mode 3. It accompanies TEXT_DO_NONE, so the clip path is not
    // passed to the device.
    TEXT_RENDER_MODE_3 = 0x40000,
};

// Passed and stored by plain copy, so the pointers inside are borrowed and their arrays must stay
// valid until the operation is released.
struct kq_text_params_t {
    std::uint32_t operation;
    union {
        const std::uint8_t* bytes;
        const kq_char* chars;
        const kq_glyph* glyphs;
        kq_char d_char;
        kq_glyph d_glyph;
    } data;
    // Counts elements of the chosen source: bytes for a string, which may be more than its
    // characters in a composite font. It must be 1 for the single sources.
    std::uint32_t size;
    // Extra advance for each character, used with TEXT_ADD_TO_ALL_WIDTHS; delta_space is its
    // counterpart for the one character code held in space.
    kq_point delta_all;
    kq_point delta_space;
    kq_char space;
    // Replacement widths. If both pointers are equal, the array holds x, y pairs; otherwise each
    // axis has its own array and a null one stands for 0.
    const float* x_widths;
    const float* y_widths;
    // Counts floats, not characters: 3 characters with paired widths need 6.
    std::uint32_t widths_size;
};
using kq_text_params = kq_text_params_t;
static_assert(std::is_trivially_copyable_v<kq_text_params_t>);
extern const kq_struct_type_t st_kq_text_params;   // "kq_text_params"

// The common calls go through these slots without testing them, so a table may leave a slot null
// just where its enumerators are sure not to get that call.
struct kq_text_enum_procs_t {
    int (*resync)(kq_text_enum_t* pte, const kq_text_enum_t* pfrom);
    int (*process)(kq_text_enum_t* pte);
    int (*is_width_only)(const kq_text_enum_t* pte);
    int (*current_width)(const kq_text_enum_t* pte, kq_point* pwidth);
    // control tells how many values follow: 0 for 2 (the width), 1 for 6 (width and box), 2 for
    // 10.
    int (*set_cache)(kq_text_enum_t* pte, const double* values, int control);
    int (*retry)(kq_text_enum_t* pte);
    void (*release)(kq_text_enum_t* pte, const char* cname);
};
// Catches a procedure added to or dropped from the table, since initialisers such as the device
// tables fill it by position.
static_assert(sizeof(kq_text_enum_procs_t) == 7 * sizeof(void (*)()), "7 text procedures");

inline constexpr int MAX_FONT_STACK = 5;
struct kq_font_stack_item_t {
    kq_font* font;
    int index;
};
struct kq_font_stack_t {
    int depth;   // -1 for a base font
    // One more than MAX_FONT_STACK, because depth is an index: the valid range 0 to 5 needs six
    // items.
    kq_font_stack_item_t items[1 + MAX_FONT_STACK];
};

// Results of the latest step, read by kq_text_current_char, kq_text_current_glyph and
// kq_text_total_width. A reset of the position does not clear them.
struct kq_text_returned_t {
    kq_char current_char;
    kq_glyph current_glyph;
    kq_point total_width;
};

// Two kinds of field live here: those fixed by kq_text_enum_init and those reset by
// kq_text_enum_init_dynamic, which begin around current_font. A new field that changes while the
// text runs also belongs in the reset and in kq_text_enum_copy_dynamic, or it is lost on restart.
struct kq_text_enum_t {
    kq_text_params_t text;
    kx_device* dev;                      // counted
    kx_device* imaging_device;           // counted, or none
    kq_imager_state* imager_state;
    kq_font* original_font;
    corvane::path* path;
    const kx_device_color* device_color;
    const corvane::clip_path* clip_path;
    kq_memory_t* memory;
    const kq_text_enum_procs_t* procs;
    // Whoever allocates the enumerator must set this up with rc_free_text_enum as the free
    // routine; kq_text_enum_init leaves it alone.
    rc_header rc;
    kq_font* current_font;
    kq_glyph composite_cid;
    int is_pure_color;
    kq_int_point oversampling_log2;
    cached_fm_pair* pair;
    // Position in the text, in elements of the source; width_index is kept apart because a
    // character can take several bytes but one width.
    std::uint32_t index;
    std::uint32_t width_index;
    kq_font_stack_t font_stack;
    int cmap_char_code;
    // Upper corner of the FontBBox for FontType 9 and 11 when a glyph operation begins; otherwise
    // it starts as (0, 0).
    kq_point bbox_as_vertical_metrics;
    int device_flag;
    kq_text_returned_t returned;
};
static_assert(std::is_trivially_copyable_v<kq_text_enum_t>);
extern const kq_struct_type_t st_kq_text_enum;   // "kq_text_enum_t"

// ---- Starting and running ---------------------------------------------------------

int kq_text_begin(kq_state* pgs, const kq_text_params_t* text, kq_memory_t* mem,
                  kq_text_enum_t** ppte);
// The device-level entry: it checks the operation bits but not the current point, font or colour,
// which kq_text_begin takes care of.
int kx_device_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                         kq_font* font, path* ppath, const kx_device_color* pdcolor,
                         const clip_path* pcpath, kq_memory_t* mem, kq_text_enum_t** ppte);

int kq_show_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                  kq_text_enum_t** ppte);
int kq_ashow_begin(kq_state* pgs, double ax, double ay, const std::uint8_t* str,
                   std::uint32_t size, kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_widthshow_begin(kq_state* pgs, double cx, double cy, kq_char chr, const std::uint8_t* str,
                       std::uint32_t size, kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_awidthshow_begin(kq_state* pgs, double cx, double cy, kq_char chr, double ax, double ay,
                        const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                        kq_text_enum_t** ppte);
int kq_kshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                   kq_text_enum_t** ppte);
// The width arrays are borrowed until release, and widths_size is checked against the character
// count before the operation begins.
int kq_xyshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                    const float* x_widths, const float* y_widths, std::uint32_t widths_size,
                    kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_glyphshow_begin(kq_state* pgs, kq_glyph glyph, kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_cshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                   kq_text_enum_t** ppte);
int kq_stringwidth_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                         kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_charpath_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                      bool stroke_path, kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_charboxpath_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                         bool use_boxes, kq_memory_t* mem, kq_text_enum_t** ppte);
int kq_glyphpath_begin(kq_state* pgs, kq_glyph glyph, bool stroke_path, kq_memory_t* mem,
                       kq_text_enum_t** ppte);
int kq_glyphwidth_begin(kq_state* pgs, kq_glyph glyph, kq_memory_t* mem, kq_text_enum_t** ppte);
// Returns a negative error if the text cannot be decoded, so test the sign before using the result
// as a count.
int kq_text_count_chars(kq_state* pgs, const kq_text_params_t* text, kq_memory_t* mem);

int kq_text_process(kq_text_enum_t* pte);
// Accepts null. It drops one count, and the storage goes when the last holder lets go.
void kq_text_release(kq_text_enum_t* pte, const char* cname);
int kq_text_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom);
int kq_text_is_width_only(const kq_text_enum_t* pte);
int kq_text_current_width(const kq_text_enum_t* pte, kq_point* pwidth);
int kq_text_retry(kq_text_enum_t* pte);
int kq_text_set_cache(kq_text_enum_t* pte, const double* values, int control);
int kq_text_restart(kq_text_enum_t* pte, const kq_text_params_t* text);

// ---- Declaring a glyph's metrics --------------------------------------------------

int kq_text_setcharwidth(kq_text_enum_t* pte, const double wxy[2]);
int kq_text_setcachedevice(kq_text_enum_t* pte, const double wbox[6]);
int kq_text_setcachedevice2(kq_text_enum_t* pte, const double wbox2[10]);
// These take the state as well and give a range error if it is not the one the enumerator was
// begun with.
int kq_setcharwidth(kq_text_enum_t* pte, kq_state* pgs, double wx, double wy);
int kq_setcachedevice_double(kq_text_enum_t* pte, kq_state* pgs, const double wbox[6]);
int kq_setcachedevice2_double(kq_text_enum_t* pte, kq_state* pgs, const double wbox2[10]);
int kq_setcachedevice_float(kq_text_enum_t* pte, kq_state* pgs, const float wbox[6]);
int kq_setcachedevice2_float(kq_text_enum_t* pte, kq_state* pgs, const float wbox2[10]);

// ---- Support for devices' own enumerators ------------------------------------------

int kq_text_enum_init(kq_text_enum_t* pte, const kq_text_enum_procs_t* procs, kx_device* dev,
                      kq_imager_state* pis, const kq_text_params_t* text, kq_font* font,
                      path* ppath, const kx_device_color* pdcolor, const clip_path* pcpath,
                      kq_memory_t* mem);
// Also usable on a scratch enumerator without a device, as kq_text_count_chars does.
int kq_text_enum_init_dynamic(kq_text_enum_t* pte, kq_font* font);
// Pass true for for_font to carry over the last character code and the returned values as well.
void kq_text_enum_copy_dynamic(kq_text_enum_t* pto, const kq_text_enum_t* pfrom, bool for_font);
void rc_free_text_enum(kq_memory_t* mem, void* obj, const char* cname);
// Drops the device counts but does not free the enumerator itself; that is left to
// rc_free_text_enum.
void kx_default_text_release(kq_text_enum_t* pte, const char* cname);
int kq_text_replaced_width(const kq_text_params_t* text, std::uint32_t index, kq_point* pwidth);

kq_font* kq_text_current_font(const kq_text_enum_t* pte);
kq_char kq_text_current_char(const kq_text_enum_t* pte);
kq_glyph kq_text_current_glyph(const kq_text_enum_t* pte);
int kq_text_total_width(const kq_text_enum_t* pte, kq_point* pwidth);
kq_char kq_text_next_char(const kq_text_enum_t* pte);
const kq_text_params_t* kq_get_text_params(const kq_text_enum_t* pte);
int kq_text_update_dev_color(kq_state* pgs, kq_text_enum_t* pte);

}  // namespace corvane
