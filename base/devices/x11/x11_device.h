// The X11 display device: shows each page in an X window (or in a window or
// pixmap a viewer program supplies).
//
// The record is a bounding-box device whose target is the optional in-memory
// page buffer and whose box procedures feed the update region, followed by
// the X state, the update region, the caches of drawing state, the toolkit
// resource values, the colour manager and the limits the parameters set.
//
// The procedures are split by concern:
//   x11_device.cpp  prototypes, open and close, parameters, viewer messages
//   x11_draw.cpp    update region and the drawing procedures
//   x11_buffer.cpp  the choice between direct drawing and the page buffer
//   x11_colors.cpp  colours: palettes, standard colormaps, cubes, ramps,
//                   dynamic colours, and the X error filters
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <type_traits>

#include "base/device/bbox_device.h"
#include "base/device/device.h"

namespace corvane {

struct kx_device_memory;
struct x11fontmap;   // PostScript-to-X font name map entry (server fonts)
struct x_xfont;      // a server font handed out as a platform font

// ---- Colour manager --------------------------------------------------------

struct x11_rgb_mask {
    unsigned short red, green, blue;
};

// A component of a standard colormap: the shift that turns a 16-bit value
// into its level (16 - bits of the level count), the level values of the
// fast table, and the shift equal to the multiplier (fast case only).
struct x11_cmap_component {
    int cv_shift;
    int pixel_shift;
    unsigned short nearest[64];
};

// One dynamically allocated colour: a bucket chain entry.
struct x11_color_t {
    unsigned long pixel;
    unsigned short red, green, blue;   // requested values, masked
    int defined;                       // the allocation succeeded
    x11_color_t* next;
};

// What was asked for a pixel value, for map_color_rgb.
struct x11_rgb_t {
    unsigned short rgb[3];
    int defined;
};

struct x11_cman_t {
    x11_rgb_mask color_mask;   // significant bits of an X colour value
    x11_rgb_mask match_mask;   // closeness a match needs
    int num_rgb;               // 1 << bits per RGB
    struct {
        XStandardColormap* map;   // or none
        int free_map;             // made by the device (freed with XFree)
        int fast;                 // level counts and multipliers are powers of 2
        x11_cmap_component red, green, blue;
    } std_cmap;
    struct {
        unsigned long* pixels;   // cube (size^3) or gray ramp (size), or none
        int size;                // cube edge or ramp length
    } dither_ramp;
    struct {
        x11_color_t** colors;   // num_rgb buckets, or none
        int size;               // bucket count
        int shift;              // 16 - bits per RGB
        int used;
        int max_used;           // at most 256
    } dynamic;
    struct {
        x11_rgb_t* values;   // indexed by pixel, or none
        int size;
    } color_to_rgb;
};

// ---- Toolkit resources -------------------------------------------------------

// The values of the 20 toolkit resources, in table order.  The strings point
// into the toolkit's memory only while open runs; afterwards they are none
// (the palette lives on in its own copy).
struct x11_resources {
    unsigned long background;
    unsigned long borderColor;
    unsigned short borderWidth;
    char* dingbatFonts;
    unsigned long foreground;
    char* geometry;
    char logExternalFonts;
    int maxGrayRamp;
    int maxRGBRamp;
    char* palette;
    char* regularFonts;
    char* symbolFonts;
    char useBackingPixmap;
    char useExternalFonts;
    char useFontExtensions;
    char useScalableFonts;
    char useXPutImage;
    char useXSetTile;
    float xResolution;
    float yResolution;
};
static_assert(std::is_standard_layout_v<x11_resources>);

// Characters and items of the pending text (server fonts).
inline constexpr int IN_TEXT_ITEMS = 12;
inline constexpr int IN_TEXT_CHARS = 25;
// Room for the palette resource's copy.
inline constexpr int X11_PALETTE_MAX = 64;

struct kx_device_X : kx_device_bbox {
    // Buffering state.
    int is_buffered;
    int IsPageDevice;
    long MaxBitmap;
    std::uint8_t* buffer;        // page buffer of the memory device, or none
    long buffer_size;
    XImage image;                // bitmaps and pixel images for XPutImage

    // X state.
    Display* dpy;
    Screen* scr;
    XVisualInfo* vinfo;
    Colormap cmap;
    Window win;
    GC gc;

    long pwin;                   // WindowID: a window supplied by the caller

    Pixmap bpixmap;              // backing pixmap, 0 when none
    int vistrel;                 // values the VISTREL variable held, 0 when absent
    Window mwin;                 // message window (viewer)
    float initial_matrix[6];     // xx, xy, yx, yy, tx, ty
    Atom NEXT, PAGE, DONE;

    // Update region.
    struct {
        struct {
            int xmin, ymin, xmax, ymax;
        } box;
        long area;
        long total;
        int count;
    } update;
    Drawable dest;               // where drawing goes
    kx_color_index colors_or;    // OR of every pixel value drawn
    kx_color_index colors_and;   // AND of every pixel value drawn

    // Stencil pixmap of copy_mono.
    struct {
        Pixmap pixmap;
        GC gc;
        int raster, height;
    } cp;
    // Tile pixmap of strip_tile_rectangle.
    struct {
        Pixmap pixmap;
        Pixmap no_pixmap;        // 1 x 1 spare
        int width, height, raster;
        kx_bitmap_id id;
        kx_color_index fore_c, back_c;
    } ht;
    // Graphics-context state as last sent.
    int fill_style;
    int function;
    unsigned long back_color, fore_color;

    x11_resources res;
    char palette_copy[X11_PALETTE_MAX];
    x11fontmap* regular_fonts;
    x11fontmap* symbol_fonts;
    x11fontmap* dingbat_fonts;

    x11_cman_t cman;

    int MaxTempPixmap;
    int MaxTempImage;
    int MaxBufferedTotal;
    int MaxBufferedArea;
    int MaxBufferedCount;

    // Pending text (drawn by the X server from a server font).
    struct {
        int item_count;
        int char_count;
        int origin_x, origin_y;
        int x;                   // where the next character would continue
        XID font_id;
        XTextItem items[IN_TEXT_ITEMS];
        char chars[IN_TEXT_CHARS];
    } text;

    // Seams: where the open finds screen metrics, and the clock of the
    // viewer's PAGE/NEXT wait (milliseconds since some fixed moment).
    const struct x11_seams* seams;
    long viewer_timeout_ms;      // the wait for NEXT ends after this long
    x_xfont* xfonts_live;        // server fonts handed out and not yet released
};
static_assert(std::is_trivially_copyable_v<kx_device_X>);

// Hooks the tests replace: the screen's metrics and the wait's clock.
struct x11_seams {
    // Screen size in pixels and millimetres.
    void (*screen_metrics)(kx_device_X* xdev, int* width, int* height, int* width_mm,
                           int* height_mm);
    // The work area (x, y, width, height); false when the screen has none.
    bool (*work_area)(kx_device_X* xdev, long area[4]);
    long (*now_ms)();
};
extern const x11_seams x11_default_seams;

extern const kq_struct_type_t st_device_X;   // "kx_device_X"
extern const kx_device_X kq_x11_device;       // "x11"
extern const kx_device_X kq_x11alpha_device;  // "x11alpha"

inline kx_device_X* x11_dev(kx_device* dev) { return static_cast<kx_device_X*>(dev); }

// ---- Open, close, parameters (x11_device.cpp) ------------------------------

int x_open(kx_device* dev);
int kdev_x_open(kx_device_X* xdev);
int x_close(kx_device* dev);
int kdev_x_close(kx_device_X* xdev);
int x_sync(kx_device* dev);
int x_output_page(kx_device* dev, int num_copies, int flush);
int x_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
kx_device* x_get_page_device(kx_device* dev);
int kdev_x_get_params(kx_device* dev, kq_param_list* plist);
int kdev_x_put_params(kx_device* dev, kq_param_list* plist);
int kdev_x_finish_copydevice(kx_device* dev, const kx_device* from);
int kdev_x_send_event(kx_device_X* xdev, Atom msg);

// Parsers of the viewer's texts; the counts of values read.
// "%ld %ld": window and destination pixmap.
int x11_parse_vistrel_env(const char* text, long* window, long* dest);
// The window property "VISTREL": 8 or 12 values, else a negative count.
struct x11_vistrel_page {
    long bpixmap;
    int orientation;
    int llx, lly, urx, ury;
    float xres, yres;
    int left, bottom, right, top;   // margins in points, 0 when absent
};
int x11_parse_vistrel_property(const char* text, x11_vistrel_page* page);
// The initial matrix of a page shown by a viewer; -15 for an orientation
// other than 0, 90, 180 or 270.
int x11_viewer_matrix(const x11_vistrel_page* page, float m[6]);
// The viewer's colour property "VISTREL_COLORS": a palette word beginning
// with 'M', 'G' or 'C', then the foreground and background pixels.
bool x11_parse_vistrel_colors(const char* text, long* fg, long* bg);
// The resolution chosen for a page of width x height inches on a screen of
// the given pixels and millimetres (no resources): the ppi reduced by 0.95
// until the page fits the screen less 32 pixels.
float x11_fit_resolution(int screen_w, int screen_h, int screen_w_mm, int screen_h_mm,
                         float page_w_in, float page_h_in);

// ---- Drawing and update region (x11_draw.cpp) ----------------------------------

void update_init(kx_device_X* xdev);
void x_update_add(kx_device_X* xdev, int xo, int yo, int w, int h);
void update_do_flush(kx_device_X* xdev);
int do_flush_text(kx_device_X* xdev);
extern const kx_device_bbox_procs_t kdev_x_box_procs;

int x_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int x_copy_mono(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                kx_color_index one);
int x_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                 kx_bitmap_id id, int x, int y, int w, int h);
int x_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w,
                           int h, kx_color_index zero, kx_color_index one, int px, int py);
int x_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                         kq_int_rect** unread);
int x_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                        const kq_image_common_t* pic, const kq_int_rect* prect,
                        const kx_device_color* pdcolor, const clip_path* pcpath,
                        kq_memory_t* memory, kx_image_enum_common_t** pinfo);
int x_copy_image(kx_device_X* xdev, const std::uint8_t* base, int sourcex, int raster, int x,
                 int y, int w, int h);
int alt_put_image(kx_device* dev, Display* dpy, Drawable win, GC gc, XImage* pi, int sx, int sy,
                  int dx, int dy, unsigned w, unsigned h);

// Graphics-context cache: each sends only what differs.
void x_set_fill_style(kx_device_X* xdev, int style);
void x_set_function(kx_device_X* xdev, int func);
void x_set_fore_color(kx_device_X* xdev, kx_color_index color);
void x_set_back_color(kx_device_X* xdev, kx_color_index color);

// ---- Buffering (x11_buffer.cpp) -------------------------------------------------

int kdev_x_clear_window(kx_device_X* xdev);
// Frees the page buffer and its memory device (close).
void kdev_x_free_buffer(kx_device_X* xdev);

// ---- Colours (x11_colors.cpp) ---------------------------------------------------

inline constexpr unsigned long X_max_color_value = 0xffff;

int kdev_x_setup_colors(kx_device_X* xdev);
kx_color_index kdev_x_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kdev_x_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value prgb[3]);
void kdev_x_free_dynamic_colors(kx_device_X* xdev);
void kdev_x_free_colors(kx_device_X* xdev);
int x_alloc_color(kx_device_X* xdev, XColor* xcolor);
void x_free_colors(kx_device_X* xdev, unsigned long* pixels, int n);
int x_catch_free_colors(Display* dpy, XErrorEvent* err);
int x_catch_alloc(Display* dpy, XErrorEvent* err);
void kq_x_free(kq_memory_t* mem, void* obj, const char* cname);

// The error handler installed before the device's own filter, and the flag
// x_catch_alloc sets on BadAlloc.  X error handlers are process-wide.
extern XErrorHandler x_error_handler;
extern bool x_error_alloc_seen;

}  // namespace corvane
