// X server fonts as platform fonts of the X11 display device.
//
// Three resources map PostScript font names to X font name stems
// ("Courier: -Adobe-Courier-Medium-R-Normal--"); a font shown at a small,
// axis-aligned size whose name is mapped is drawn by the server from a
// matching bitmap (or scaled) X font.  On the device's own window the
// characters are batched into XDrawText requests; on any other device the
// glyph is drawn into a 1-bit pixmap, read back and copied with copy_mono.
#pragma once

#include <X11/Xlib.h>

#include "base/devices/x11/x11_device.h"
#include "base/font/xfont.h"

namespace corvane {

// The fonts XListFonts gave for a stem in one encoding; count -1 until
// listed.
struct x11_font_list {
    char** names;
    int count;
};

struct x11fontmap {
    char* ps_name;
    char* x11_name;              // the stem: the X name up to its seventh '-'
    x11_font_list std;           // "Adobe-fontspecific"
    x11_font_list iso;           // "ISO8859-1"
    x11fontmap* next;
};
extern const kq_struct_type_t st_x11fontmap;   // "x11fontmap"

// A platform font of the device.  Every record the device handed out is on
// its list of live fonts until released, so that closing the device can
// free the X fonts and leave the records inert.
struct x_xfont : kx_xfont {
    kx_device_X* xdev;           // none once the device has closed
    XFontStruct* font;           // none once the device has closed
    int encoding_index;          // of the X font: 0 standard, 1 ISO Latin-1, 2, 3
    int My;                      // -1 mirrored, else 1
    int angle;                   // 0, 90, 180 or 270
    x_xfont* live_next;
    x_xfont* live_prev;
};
extern const kq_struct_type_t st_x_xfont;   // "x_xfont"
extern const kx_xfont_procs x_xfont_procs;

// The longest X font name the device composes or accepts from the server.
inline constexpr int X11_FONTNAME_MAX = 256;

const kx_xfont_procs* kdev_x_get_xfont_procs(kx_device* dev);

// Font maps.
void scan_font_resource(const char* text, x11fontmap** list, kq_memory_t* mem);
void free_x_fontmaps(x11fontmap** list, kq_memory_t* mem);
x11fontmap* find_fontmap(x11fontmap* list, const std::uint8_t* name, std::uint32_t length);
// Builds the three maps from the resources (open, with useExternalFonts on).
void kdev_x_scan_font_resources(kx_device_X* xdev);
// Frees the maps and every X font handed out (close).
void kdev_x_free_fonts(kx_device_X* xdev);

// The X font for a stem in an encoding at a pixel size: a listed name of
// that size, else (scalable fonts allowed) a scaled name composed in buf;
// none when neither.  *scalable tells whether the list holds a scalable font.
const char* find_x_font(kx_device_X* xdev, char buf[X11_FONTNAME_MAX], const char* stem,
                        const char* encoding_name, x11_font_list* list, int pixel_size,
                        bool* scalable);

kx_xfont* x_lookup_font(kx_device* dev, const std::uint8_t* name, std::uint32_t length,
                        int encoding_index, const kq_uid* puid, const kq_matrix* pmat,
                        kq_memory_t* mem);
kx_xglyph x_char_xglyph(kx_xfont* xf, kq_char chr, int encoding_index, kq_glyph glyph,
                        const kq_const_string_name* glyph_name);
int x_char_metrics(kx_xfont* xf, kx_xglyph xg, int wmode, kq_point* pwidth, kq_int_rect* pbbox);
int x_render_char(kx_xfont* xf, kx_xglyph xg, kx_device* target, int x, int y,
                  kx_color_index color, int required);
int x_release(kx_xfont** pxf, kq_memory_t* mem);

// The X calls of the font code, replaceable so that tests can watch them.
struct x11_font_calls {
    char** (*list_fonts)(Display* dpy, const char* pattern, int maxnames, int* count);
    int (*free_font_names)(char** names);
    XFontStruct* (*load_query_font)(Display* dpy, const char* name);
    int (*free_font)(Display* dpy, XFontStruct* font);
    int (*draw_text)(Display* dpy, Drawable d, GC gc, int x, int y, XTextItem* items,
                     int nitems);
};
extern const x11_font_calls x11_default_font_calls;
// The calls in use; none restores the defaults.  Returns the previous ones.
const x11_font_calls* x11_set_font_calls(const x11_font_calls* calls);
const x11_font_calls& x11_font_calls_in_use();

}  // namespace corvane
