// Colours of the X11 display device.
//
// At open the palette (colour, gray or black and white) is chosen from the
// visual and the "palette" resource (or the viewer's colour property), and
// with it how pixels are had: an X standard colormap (the server's, or one
// the device builds from a TrueColor visual's masks), a colour cube or gray
// ramp the device allocates, and colours allocated one at a time on demand.
// The device reports to the colour machinery how many levels it can show, so
// that the library halftones between them.
#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/x11/x11_device.h"

namespace corvane {

// Translates between RGB values and X pixel values, and manages the server colours this needs.
// kdev_x_setup_colors picks a palette and fills xdev->cman, kdev_x_map_rgb_color turns RGB into a
// pixel, kdev_x_map_color_rgb goes back, and kdev_x_free_colors releases what setup obtained. Both
// mappers try foreground and background first, then consult the standard colormap, the cube or
// ramp, and the on-demand table. Setup clears the pointers in cman without freeing them, so a
// second setup needs kdev_x_free_colors before it. The two error handlers at the end share the
// globals declared here.
XErrorHandler x_error_handler = nullptr;
// Set by x_catch_alloc and cleared by the code that installs that handler, both before the guarded
// request and after it.
bool x_error_alloc_seen = false;

namespace {

void x11_message_prefix(const kx_device_X* xdev) {
    emprintf_program_ident(xdev->memory, kq_program_name(), kq_revision_number());
}

// Gives the position of the highest set bit, not the number of set bits: 5 (binary 101) gives 3,
// and 0 gives 0.
int bit_count(unsigned long v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Zero is excluded explicitly, because v & (v - 1) is 0 for it as well.
bool is_power_of_2(unsigned long v) { return v && (v & (v - 1)) == 0; }

// The level shift and, when fast, the table of a component.
bool set_component(x11_cmap_component* c, unsigned long max, unsigned long mult) {
    // The shift keeps as many top bits of a 16-bit value as max has: max 31 has 5 bits, so the
    // shift is 11. It is set even when the function returns false, as kdev_x_setup_colors uses it
    // for match_mask.
    c->cv_shift = 16 - bit_count(max);
    // A max wider than 16 bits would give a negative shift.
    if (c->cv_shift < 0) c->cv_shift = 0;
    // Shifts can replace multiplication and division only when both the level count and the
    // multiplier are powers of two; the table is filled for at most 64 levels. On false,
    // pixel_shift and nearest are left as they were and must not be read.
    if (!is_power_of_2(max + 1) || max + 1 > 64 || !is_power_of_2(mult)) return false;
    // For mult 2048 bit_count gives 12, so the shift is 11.
    c->pixel_shift = bit_count(mult) - 1;
    for (unsigned long i = 0; i <= max; ++i)
        c->nearest[i] = static_cast<unsigned short>(max ? i * X_max_color_value / max : 0);
    return true;
}

// Takes over the pointer only; the caller sets free_map to say whether kdev_x_free_colors has to
// release it.
void set_std_cmap(kx_device_X* xdev, XStandardColormap* map) {
    x11_cman_t& cm = xdev->cman;
    cm.std_cmap.map = map;
    // The three results go into separate variables so that a false one does not skip the calls for
    // the other components, whose cv_shift is still needed.
    const bool r = set_component(&cm.std_cmap.red, map->red_max, map->red_mult);
    const bool g = set_component(&cm.std_cmap.green, map->green_max, map->green_mult);
    const bool b = set_component(&cm.std_cmap.blue, map->blue_max, map->blue_mult);
    cm.std_cmap.fast = r && g && b;
}

// The server's standard colormap of a kind for the device's colormap, copied.
bool get_std_cmap(kx_device_X* xdev, Atom property) {
    XStandardColormap* maps = nullptr;
    int count = 0;
    // A zero result means that the root window has no usable property of this kind, and there is
    // no list to free.
    if (!XGetRGBColormaps(xdev->dpy, RootWindowOfScreen(xdev->scr), &maps, &count, property))
        return false;
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        // Pixel values mean something only within their own colormap, so maps made for other
        // colormaps are passed over.
        if (maps[i].colormap != xdev->cmap) continue;
        XStandardColormap* copy = XAllocStandardColormap();
        if (copy) {
            *copy = maps[i];
            // The copy outlives the server's list, which is freed below, and so has to be released
            // with the device's colours.
            xdev->cman.std_cmap.free_map = 1;
            set_std_cmap(xdev, copy);
            found = true;
        }
    }
    XFree(maps);
    return found;
}

// Maximum and multiplier of a component from a visual's mask.
void mask_to_max_mult(unsigned long mask, unsigned long* max, unsigned long* mult) {
    *mult = 1;
    // Counts the mask's trailing zeros into the multiplier: 0xF800 gives multiplier 0x800 and
    // maximum 31. A zero mask ends the loop at once, with maximum 0 and multiplier 1.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        *mult <<= 1;
    }
    *max = mask;
}

// A standard colormap made from the visual's masks.
bool alloc_std_cmap(kx_device_X* xdev, bool colored) {
    XStandardColormap* map = XAllocStandardColormap();
    if (!map) return false;
    const XVisualInfo* v = xdev->vinfo;
    if (v->red_mask) {
        mask_to_max_mult(v->red_mask, &map->red_max, &map->red_mult);
    } else {
        // Without a red mask the whole pixel is the level, so depth 8 gives a maximum of 255.
        // Depth 32 is handled apart because shifting a 32-bit long by 32 is undefined.
        map->red_max = v->depth >= 32 ? 0xffffffffUL : (1UL << v->depth) - 1;
        map->red_mult = 1;
    }
    if (colored) {
        mask_to_max_mult(v->green_mask, &map->green_max, &map->green_mult);
        mask_to_max_mult(v->blue_mask, &map->blue_max, &map->blue_mult);
    } else {
        // Gray repeats the red layout, so set_component gets valid input for all three components.
        map->green_max = map->blue_max = map->red_max;
        map->green_mult = map->blue_mult = map->red_mult;
    }
    map->colormap = xdev->cmap;
    map->base_pixel = 0;
    xdev->cman.std_cmap.free_map = 1;
    set_std_cmap(xdev, map);
    return true;
}

// A colour cube (colored) or gray ramp of `size` levels, allocated one
// colour at a time; entry 0 is black and the last white.
bool setup_cube(kx_device_X* xdev, int size, bool colored) {
    x11_cman_t& cm = xdev->cman;
    const int entries = colored ? size * size * size : size;
    // For gray, this step makes all three base-size digits of the index equal: with size 4, entry
    // 2 becomes index 42, which is 2*16 + 2*4 + 2, so red, green and blue get level 2.
    const int step = colored ? 1 : size * size + size + 1;
    auto* pixels = static_cast<unsigned long*>(kq_alloc_byte_array(
        xdev->memory, static_cast<std::uint32_t>(entries), sizeof(unsigned long),
        "x11_setup_colors"));
    if (!pixels) return false;
    // The two ends reuse the device's own foreground and background pixels. They are not allocated
    // here, so the code that frees a cube or ramp has to leave them out.
    pixels[0] = xdev->res.foreground;
    pixels[entries - 1] = xdev->res.background;
    for (int i = 1; i < entries - 1; ++i) {
        const int index = i * step;
        const unsigned short max = X_max_color_value;
        XColor xc{};
        // The index is read as three base-size digits, red the most significant: with size 3,
        // index 14 is red 1, green 1, blue 2. The mapping functions rely on the same order. The
        // mask drops bits beyond the visual's precision.
        xc.red = static_cast<unsigned short>((index / size / size) * max / (size - 1) &
                                             cm.color_mask.red);
        xc.green = static_cast<unsigned short>((index / size % size) * max / (size - 1) &
                                               cm.color_mask.green);
        xc.blue = static_cast<unsigned short>((index % size) * max / (size - 1) &
                                              cm.color_mask.blue);
        if (!x_alloc_color(xdev, &xc)) {
            // Entries 1 to i - 1 were allocated so far; they go back to the server so that the
            // caller can retry with a smaller size.
            if (i > 1) x_free_colors(xdev, pixels + 1, i - 1);
            kq_free_object(xdev->memory, pixels, "x11_setup_colors");
            return false;
        }
        pixels[i] = xc.pixel;
    }
    // Stored only once all entries are in place, so callers can take a non-null pixels as success.
    cm.dither_ramp.pixels = pixels;
    cm.dither_ramp.size = size;
    return true;
}

// Prepares the hash table for colours allocated on demand, n being how many colours the fixed
// levels do not cover. With n below 1 or no memory the table stays null, and kdev_x_map_rgb_color
// then reports such colours as unavailable.
void alloc_dynamic_colors(kx_device_X* xdev, long n) {
    if (n < 1) return;
    x11_cman_t& cm = xdev->cman;
    // One bucket per component value matches the hash in kdev_x_map_rgb_color, which yields 0 to
    // num_rgb - 1.
    const int buckets = cm.num_rgb;
    auto** colors = static_cast<x11_color_t**>(kq_alloc_byte_array(
        xdev->memory, static_cast<std::uint32_t>(buckets), sizeof(x11_color_t*),
        "x11 cman.dynamic.colors"));
    if (!colors) return;
    for (int i = 0; i < buckets; ++i) colors[i] = nullptr;
    cm.dynamic.colors = colors;
    cm.dynamic.size = buckets;
    cm.dynamic.used = 0;
    // Caps the table at 256 colours however many the visual could show.
    cm.dynamic.max_used = static_cast<int>(n < 256 ? n : 256);
}

// (number of RGB values)^3 - levels^3, without overflow.
long dynamic_count(long num_rgb, long levels, int components) {
    if (components == 1) return num_rgb - levels;
    // Doubles are used because 65536 cubed does not fit a 32-bit long. With 256 values and 6
    // levels the result is 16777216 - 216 = 16777000; anything above 1e9 is cut to that.
    const double n = std::pow(static_cast<double>(num_rgb), 3) - std::pow(static_cast<double>(levels), 3);
    return n > 1e9 ? 1000000000L : static_cast<long>(n);
}

// Sets the device up for one component, trying a standard gray map, then an allocated ramp, then
// plain black and white. It also serves as the fallback when no colour cube could be had, so it
// overwrites the colour fields set before.
void setup_gray(kx_device_X* xdev) {
    x11_cman_t& cm = xdev->cman;
    kx_device_color_info& ci = xdev->color_info;
    ci.num_components = 1;
    ci.gray_index = 0;
    ci.max_gray = static_cast<std::uint32_t>(cm.num_rgb - 1);
    ci.max_color = 0;
    ci.dither_colors = 0;
    if (get_std_cmap(xdev, XA_RGB_GRAY_MAP) ||
        (xdev->vinfo->c_class == StaticGray && alloc_std_cmap(xdev, false))) {
        ci.dither_grays = static_cast<std::uint32_t>(cm.std_cmap.map->red_max + 1);
    } else {
        int size = cm.num_rgb < xdev->res.maxGrayRamp ? cm.num_rgb : xdev->res.maxGrayRamp;
        // The ramp takes at most half of the colormap's cells.
        if (size > xdev->vinfo->colormap_size / 2) size = xdev->vinfo->colormap_size / 2;
        // Each failure halves the size, for example 128, 64, 32. Sizes of 2 or less are not tried,
        // since foreground and background already give two levels.
        while (!cm.dither_ramp.pixels && size > 2) {
            if (setup_cube(xdev, size, false)) break;
            size /= 2;
        }
        if (!cm.dither_ramp.pixels) {
            // Black and white only.
            ci.max_gray = 1;
            ci.dither_grays = 2;
            // Returning here leaves the dynamic table null, so only the foreground and background
            // pixels are handed out.
            return;
        }
        ci.dither_grays = static_cast<std::uint32_t>(cm.dither_ramp.size);
    }
    alloc_dynamic_colors(xdev, dynamic_count(cm.num_rgb, ci.dither_grays, 1));
}

// Reads the viewer's colour property: 0, 1 with the letter, or -15.
int read_vistrel_colors(kx_device_X* xdev, char* letter) {
    const Atom atom = XInternAtom(xdev->dpy, "VISTREL_COLORS", False);
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char* buf = nullptr;
    // Reads at most 256 32-bit units, that is 1024 bytes, which with the terminator just fit in
    // text. The property is deleted after reading only when vistrel is above 1.
    const int status = XGetWindowProperty(xdev->dpy, xdev->win, atom, 0, 256,
                                          xdev->vistrel > 1 ? True : False, XA_STRING, &type,
                                          &format, &nitems, &after, &buf);
    // A missing property is no error: the caller keeps its default letter and the present
    // foreground and background.
    if (status != Success || type == None) {
        if (buf) XFree(buf);
        return 0;
    }
    char text[1025];
    bool ok = type == XA_STRING && format == 8 && nitems > 0 && nitems < sizeof text && buf;
    long fg = 0, bg = 0;
    if (ok) {
        std::memcpy(text, buf, nitems);
        text[nitems] = 0;
        ok = x11_parse_vistrel_colors(text, &fg, &bg);
    }
    if (buf) XFree(buf);
    if (!ok) {
        x11_message_prefix(xdev);
        errprintf(xdev->memory, "Malformed VISTREL_COLOR property.\n");
        return kq_error_rangecheck;
    }
    // These must be in place before setup_cube runs, as it uses them for the ends of the cube or
    // ramp.
    xdev->res.foreground = static_cast<unsigned long>(fg);
    xdev->res.background = static_cast<unsigned long>(bg);
    *letter = text[0];
    return 1;
}

}  // namespace

// Accepts a word followed by two decimal numbers, such as "Color 0 255". The skipped word does not
// count in sscanf's result, hence 2, and only its first letter is checked. The outputs are
// meaningful only when the result is true.
bool x11_parse_vistrel_colors(const char* text, long* fg, long* bg) {
    return std::sscanf(text, "%*s %ld %ld", fg, bg) == 2 &&
           (text[0] == 'M' || text[0] == 'G' || text[0] == 'C');
}

// Frees through the allocator's non_gc_memory, so mem must not be null and obj has to belong to
// that allocator.
void kq_x_free(kq_memory_t* mem, void* obj, const char* cname) {
    kq_free_object(mem->non_gc_memory, obj, cname);
}

// Chooses the palette, fills color_info and cman, and obtains the colours. Returns 0 or a negative
// error. A failed cube or ramp is not an error but leads to a simpler palette.
int kdev_x_setup_colors(kx_device_X* xdev) {
    const XVisualInfo* v = xdev->vinfo;
    x11_cman_t& cm = xdev->cman;
    kx_device_color_info& ci = xdev->color_info;

    // The best palette the visual can offer: colour, gray if it has more than two cells, otherwise
    // black and white.
    char palette = (v->c_class != StaticGray && v->c_class != GrayScale) ? 'C'
                   : v->colormap_size > 2                                 ? 'G'
                                                                          : 'M';
    char given = 'C';
    const char* palette_name = "";
    if (xdev->vistrel) {
        const int code = read_vistrel_colors(xdev, &given);
        if (code < 0) return code;
    } else {
        // The resource string belongs to the toolkit: work on a copy.
        const char* src = xdev->res.palette ? xdev->res.palette : "";
        // After an earlier call the resource may already point at palette_copy, and snprintf must
        // not copy a buffer onto itself.
        if (src != xdev->palette_copy)
            std::snprintf(xdev->palette_copy, sizeof xdev->palette_copy, "%s", src);
        char& first = xdev->palette_copy[0];
        if (first == 'c' || first == 'g' || first == 'm') first = static_cast<char>(first - 'a' + 'A');
        given = first;
        palette_name = xdev->palette_copy;
    }
    // The letters sort from most to least capable, C, G, M, so the larger one wins: a request for
    // G lowers a colour visual to gray, but C cannot raise a monochrome one. A letter after M,
    // such as X, passes through here and is rejected further down.
    if (given > palette) palette = given;

    // A precision outside 1 to 16 bits is treated as 16, which keeps the shifts below in range.
    const int bits = v->bits_per_rgb > 0 && v->bits_per_rgb <= 16 ? v->bits_per_rgb : 16;
    // With 8 bits this gives the mask 0xFF00, num_rgb 256 and a dynamic shift of 8.
    cm.color_mask.red = cm.color_mask.green = cm.color_mask.blue =
        static_cast<unsigned short>(~(0xFFFFu >> bits) & 0xFFFFu);
    cm.match_mask = cm.color_mask;
    cm.num_rgb = 1 << bits;
    cm.std_cmap.map = nullptr;
    cm.std_cmap.free_map = 0;
    cm.std_cmap.fast = 0;
    cm.dither_ramp.pixels = nullptr;
    cm.dither_ramp.size = 0;
    cm.dynamic.colors = nullptr;
    cm.dynamic.size = cm.dynamic.used = cm.dynamic.max_used = 0;
    cm.dynamic.shift = 16 - bits;
    cm.color_to_rgb.values = nullptr;
    cm.color_to_rgb.size = 0;

    switch (v->depth) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32:
        ci.depth = static_cast<std::uint8_t>(v->depth);
        break;
    case 15:
        // A 15-bit visual is recorded as 16 bits per pixel.
        ci.depth = 16;
        break;
    default:
        x11_message_prefix(xdev);
        errprintf(xdev->memory, "Unsupported X visual depth: %d\n", v->depth);
        return_error(kq_error_rangecheck);
    }
    {
        // The table has an entry for each pixel value up to depth 8, for example 16 at depth 4; on
        // deeper visuals only pixels below 256 are remembered. If it cannot be allocated the size
        // stays 0, and the range checks elsewhere bypass it.
        const int size = v->depth < 8 ? 1 << v->depth : 256;
        auto* values = static_cast<x11_rgb_t*>(kq_alloc_byte_array(
            xdev->memory, static_cast<std::uint32_t>(size), sizeof(x11_rgb_t),
            "kdevx color_to_rgb"));
        if (values) {
            for (int i = 0; i < size; ++i) values[i] = x11_rgb_t{};
            cm.color_to_rgb.values = values;
            cm.color_to_rgb.size = size;
        }
    }
    if (palette != 'C' && palette != 'G' && palette != 'M') {
        x11_message_prefix(xdev);
        errprintf(xdev->memory, "Unknown palette: %s\n", palette_name);
        // The table is the only thing allocated so far, so it is released by hand before the error
        // is returned.
        if (cm.color_to_rgb.values) {
            kq_free_object(xdev->memory, cm.color_to_rgb.values, "kdevx color_to_rgb");
            cm.color_to_rgb.values = nullptr;
            cm.color_to_rgb.size = 0;
        }
        return_error(kq_error_rangecheck);
    }

    bool gray = palette == 'G';
    if (palette == 'C') {
        ci.num_components = 3;
        ci.gray_index = kx_cinfo_no_gray_index;
        ci.max_gray = ci.max_color = static_cast<std::uint32_t>(cm.num_rgb - 1);
        const Atom kind = v->visual == DefaultVisualOfScreen(xdev->scr) ? XA_RGB_DEFAULT_MAP
                                                                         : XA_RGB_BEST_MAP;
        if (get_std_cmap(xdev, kind) || (v->c_class == TrueColor && alloc_std_cmap(xdev, true))) {
            const XStandardColormap* m = cm.std_cmap.map;
            // One level count has to serve all three components, so the coarsest decides: a 5-6-5
            // visual has maxima 31, 63 and 31, giving 32 levels.
            unsigned long least = m->red_max;
            if (m->green_max < least) least = m->green_max;
            if (m->blue_max < least) least = m->blue_max;
            ci.dither_grays = ci.dither_colors = static_cast<std::uint32_t>(least + 1);
            alloc_dynamic_colors(xdev, dynamic_count(cm.num_rgb, least + 1, 3));
        } else {
            int size = cm.num_rgb < xdev->res.maxRGBRamp ? cm.num_rgb : xdev->res.maxRGBRamp;
            // The cube may fill at most half of the colormap: 256 cells leave 128, whose cube root
            // gives side 5, or 125 entries. The small addition keeps an exact root from being
            // truncated to the integer below.
            const int root = static_cast<int>(std::cbrt(v->colormap_size / 2.0) + 1e-9);
            if (root < size) size = root;
            // The side shrinks by one after each refusal. Side 1 is not tried, because setup_cube
            // and the mapping functions divide by size - 1.
            while (!cm.dither_ramp.pixels && size > 1) {
                if (setup_cube(xdev, size, true)) break;
                --size;
            }
            if (cm.dither_ramp.pixels) {
                ci.dither_grays = ci.dither_colors = static_cast<std::uint32_t>(size);
                alloc_dynamic_colors(xdev, dynamic_count(cm.num_rgb, size, 3));
            } else {
                // Not even a cube of side 2 was possible, so setup_gray replaces the colour
                // settings made above.
                gray = true;
            }
        }
    }
    if (gray) setup_gray(xdev);
    // No map, ramp or table is set up here; only foreground and background can be returned.
    if (palette == 'M') {
        ci.num_components = 1;
        ci.gray_index = 0;
        ci.max_gray = 1;
        ci.max_color = 0;
        ci.dither_grays = 2;
        ci.dither_colors = 0;
    }

    if (cm.std_cmap.map) {
        const bool use_color = ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index;
        const std::uint32_t max = use_color ? ci.max_color : ci.max_gray;
        if (max > 30) {
            // Limits comparisons to the bits a level can express. With 8-bit precision and 5-bit
            // levels the mask goes from 0xFF00 to 0xF800; without this, many values would differ
            // from their level's nominal value in the lower bits and go to the dynamic table
            // instead.
            cm.match_mask.red &= static_cast<unsigned short>(0xFFFF << cm.std_cmap.red.cv_shift);
            cm.match_mask.green &= static_cast<unsigned short>(0xFFFF << cm.std_cmap.green.cv_shift);
            cm.match_mask.blue &= static_cast<unsigned short>(0xFFFF << cm.std_cmap.blue.cv_shift);
        }
    }
    return 0;
}

// Allocates a read-only cell and remembers which colour it stands for. Returns 0 when the server
// refuses.
int x_alloc_color(kx_device_X* xdev, XColor* xcolor) {
    // XAllocColor overwrites these fields with the colour actually given. The requested values are
    // saved so that kdev_x_map_color_rgb reports what was asked for.
    const unsigned short r = xcolor->red, g = xcolor->green, b = xcolor->blue;
    if (!XAllocColor(xdev->dpy, xdev->cmap, xcolor)) return 0;
    if (xcolor->pixel < static_cast<unsigned long>(xdev->cman.color_to_rgb.size)) {
        x11_rgb_t& e = xdev->cman.color_to_rgb.values[xcolor->pixel];
        e.rgb[0] = r, e.rgb[1] = g, e.rgb[2] = b;
        e.defined = 1;
    }
    return 1;
}

// Besides releasing the cells, clears their remembered colours, so that the reverse mapping stops
// reporting pixels the device has given up. It therefore has to run while color_to_rgb still
// exists.
void x_free_colors(kx_device_X* xdev, unsigned long* pixels, int n) {
    XFreeColors(xdev->dpy, xdev->cmap, pixels, n, 0);
    for (int i = 0; i < n; ++i)
        if (pixels[i] < static_cast<unsigned long>(xdev->cman.color_to_rgb.size))
            xdev->cman.color_to_rgb.values[pixels[i]].defined = 0;
}

// Returns the pixel for a colour, or kx_no_color_index when there is none close enough. A
// one-component device reads cv[0] only. May allocate a server colour and reorders the dynamic
// table, so a call can change the device's state.
kx_color_index kdev_x_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    kx_device_X* xdev = x11_dev(dev);
    x11_cman_t& cm = xdev->cman;
    const bool one = xdev->color_info.num_components == 1;
    const unsigned short r = cv[0], g = one ? cv[0] : cv[1], b = one ? cv[0] : cv[2];
    const x11_rgb_mask& mm = cm.match_mask;

    // Only the bits in match_mask count: with mask 0xFF00, a component of 0x00FF still passes as
    // black and 0xFF00 as white.
    if (!(r & mm.red) && !(g & mm.green) && !(b & mm.blue)) return xdev->res.foreground;
    if ((r & mm.red) == mm.red && (g & mm.green) == mm.green && (b & mm.blue) == mm.blue)
        return xdev->res.background;

    const auto level_of = [&](unsigned short v, const x11_cmap_component& c, unsigned long max,
                              unsigned long* level, unsigned short* level_value) {
        // Finds the level for a value and the value this level stands for. The general branch
        // divides the range into max + 1 equal bands: with max 5, 0x8000 gives 32768 * 6 / 65536 =
        // 3. The wide product prevents overflow for large maxima.
        if (cm.std_cmap.fast) {
            *level = v >> c.cv_shift;
            *level_value = c.nearest[*level];
        } else {
            *level = static_cast<unsigned long>(
                static_cast<unsigned long long>(v) * (max + 1) / (X_max_color_value + 1));
            *level_value = static_cast<unsigned short>(max ? *level * X_max_color_value / max : 0);
        }
    };
    // A level is accepted when it differs from the wanted value by less than the mask can resolve.
    const auto close = [](unsigned short v, unsigned short lv, unsigned short mask) {
        const int d = std::abs(static_cast<int>(v) - static_cast<int>(lv));
        return (d & mask) == 0;
    };

    if (cm.std_cmap.map) {
        const XStandardColormap* m = cm.std_cmap.map;
        unsigned long lr, lg, lb;
        unsigned short vr, vg, vb;
        if (!one) {
            level_of(r, cm.std_cmap.red, m->red_max, &lr, &vr);
            level_of(g, cm.std_cmap.green, m->green_max, &lg, &vg);
            level_of(b, cm.std_cmap.blue, m->blue_max, &lb, &vb);
            // If one component is off, the colour is not approximated here but goes on to the
            // dynamic table.
            if (close(r, vr, mm.red) && close(g, vg, mm.green) && close(b, vb, mm.blue)) {
                // On a 5-6-5 layout with base 0, levels 31, 0, 0 give 31 << 11 = 0xF800.
                if (cm.std_cmap.fast)
                    return m->base_pixel + (lr << cm.std_cmap.red.pixel_shift) +
                           (lg << cm.std_cmap.green.pixel_shift) +
                           (lb << cm.std_cmap.blue.pixel_shift);
                return m->base_pixel + lr * m->red_mult + lg * m->green_mult + lb * m->blue_mult;
            }
        } else {
            level_of(r, cm.std_cmap.red, m->red_max, &lr, &vr);
            if (close(r, vr, mm.red)) {
                if (cm.std_cmap.fast) return m->base_pixel + (lr << cm.std_cmap.red.pixel_shift);
                return m->base_pixel + lr * m->red_mult;
            }
        }
    } else if (cm.dither_ramp.pixels) {
        const int size = cm.dither_ramp.size;
        const auto lvl = [size](unsigned short v) {
            // Splits the range into size equal bands, so the largest value falls in level size - 1
            // and the index stays inside the array.
            return static_cast<int>(static_cast<long>(v) * size / (X_max_color_value + 1));
        };
        const auto lval = [size](int l) {
            return static_cast<unsigned short>(l * X_max_color_value / (size - 1));
        };
        if (!one) {
            const int lr = lvl(r), lg = lvl(g), lb = lvl(b);
            // The index puts red first and blue last, the order in which setup_cube filled the
            // array.
            if (close(r, lval(lr), mm.red) && close(g, lval(lg), mm.green) &&
                close(b, lval(lb), mm.blue))
                return cm.dither_ramp.pixels[lb + size * (lg + size * lr)];
        } else {
            const int l = lvl(r);
            if (close(r, lval(l), mm.red)) return cm.dither_ramp.pixels[l];
        }
    }

    if (!cm.dynamic.colors) return kx_no_color_index;
    const unsigned short dr = r & cm.color_mask.red, dg = g & cm.color_mask.green,
                         db = b & cm.color_mask.blue;
    // XOR of the masked components, shifted to drop the unused low bits: with 8-bit precision
    // 0x1200, 0x3400 and 0x5600 combine to 0x7000, which is bucket 0x70.
    const int bucket = (dr ^ dg ^ db) >> cm.dynamic.shift;
    x11_color_t** head = &cm.dynamic.colors[bucket];
    for (x11_color_t *prev = nullptr, *xcp = *head; xcp; prev = xcp, xcp = xcp->next) {
        if (xcp->red == dr && xcp->green == dg && xcp->blue == db) {
            // Colours used repeatedly are then found early. Without a prev the entry is already at
            // the front.
            if (prev) {   // to the front of the bucket
                prev->next = xcp->next;
                xcp->next = *head;
                *head = xcp;
            }
            // An entry that is not defined records an earlier refusal, so the server is not asked
            // again for the same colour.
            return xcp->defined ? xcp->pixel : kx_no_color_index;
        }
    }
    if (cm.dynamic.used > cm.dynamic.max_used) return kx_no_color_index;
    auto* xcp = static_cast<x11_color_t*>(
        kq_alloc_bytes(xdev->memory, sizeof(x11_color_t), "x11_dynamic_color"));
    if (!xcp) return kx_no_color_index;
    xcp->red = dr, xcp->green = dg, xcp->blue = db;
    // Linked in before the server is asked, so that a refusal is remembered as well; it counts
    // towards used too.
    xcp->next = *head;
    *head = xcp;
    cm.dynamic.used++;
    XColor xc{};
    xc.red = dr, xc.green = dg, xc.blue = db;
    if (x_alloc_color(xdev, &xc)) {
        xcp->pixel = xc.pixel;
        xcp->defined = 1;
        return xc.pixel;
    }
    xcp->pixel = 0;
    xcp->defined = 0;
    return kx_no_color_index;
}

// Gives the RGB value of a pixel, or returns -1 if the device does not know it. Foreground reads
// as black and background as white, matching the shortcuts in kdev_x_map_rgb_color.
int kdev_x_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value prgb[3]) {
    kx_device_X* xdev = x11_dev(dev);
    const x11_cman_t& cm = xdev->cman;
    if (color == xdev->res.foreground) {
        prgb[0] = prgb[1] = prgb[2] = 0;
        return 0;
    }
    if (color == xdev->res.background) {
        prgb[0] = prgb[1] = prgb[2] = X_max_color_value;
        return 0;
    }
    // The recorded colour is preferred, since it is the one requested rather than one rebuilt from
    // levels.
    if (color < static_cast<kx_color_index>(cm.color_to_rgb.size) &&
        cm.color_to_rgb.values[color].defined) {
        for (int i = 0; i < 3; ++i) prgb[i] = cm.color_to_rgb.values[color].rgb[i];
        return 0;
    }
    if (cm.std_cmap.map) {
        const XStandardColormap* m = cm.std_cmap.map;
        // The subtraction is unsigned, so pixels below the base must be kept out.
        if (color >= m->base_pixel) {
            const unsigned long off = static_cast<unsigned long>(color - m->base_pixel);
            const bool one = xdev->color_info.num_components == 1;
            if (one) {
                const unsigned long l = m->red_mult ? off / m->red_mult : 0;
                // Accepts the pixel only if it is an exact multiple within the map's range; a
                // nonzero red_max also guards the division.
                if (l * m->red_mult == off && l <= m->red_max && m->red_max) {
                    prgb[0] = prgb[1] = prgb[2] =
                        static_cast<kx_color_value>(l * X_max_color_value / m->red_max);
                    return 0;
                }
            } else if (m->red_mult && m->green_mult && m->blue_mult && m->red_max &&
                       m->green_max && m->blue_max) {
                // Undoes the packing: in a 5-6-5 layout 0xF81F gives red 31, green 0 and blue 31.
                const unsigned long r = off / m->red_mult % (m->red_max + 1);
                const unsigned long g = off / m->green_mult % (m->green_max + 1);
                const unsigned long b = off / m->blue_mult % (m->blue_max + 1);
                // Packing the levels again must give the same offset; otherwise the pixel lies
                // outside the map, for instance because it has stray high bits.
                if (r * m->red_mult + g * m->green_mult + b * m->blue_mult == off) {
                    prgb[0] = static_cast<kx_color_value>(r * X_max_color_value / m->red_max);
                    prgb[1] = static_cast<kx_color_value>(g * X_max_color_value / m->green_max);
                    prgb[2] = static_cast<kx_color_value>(b * X_max_color_value / m->blue_max);
                    return 0;
                }
            }
        }
    }
    // Ramp and dynamic pixels this small were recorded by x_alloc_color, and the ramp's ends were
    // handled as foreground and background, so searching further would find nothing.
    if (color < static_cast<kx_color_index>(cm.color_to_rgb.size)) return -1;
    if (cm.dither_ramp.pixels) {
        const int size = cm.dither_ramp.size;
        const bool one = xdev->color_info.num_components == 1;
        const int n = one ? size : size * size * size;
        // A pixel says nothing about its place in the array, hence the linear search. The index
        // found is split into levels as in setup_cube.
        for (int i = 0; i < n; ++i) {
            if (cm.dither_ramp.pixels[i] != color) continue;
            if (one) {
                prgb[0] = prgb[1] = prgb[2] =
                    static_cast<kx_color_value>(i * X_max_color_value / (size - 1));
            } else {
                prgb[0] = static_cast<kx_color_value>(i / size / size * X_max_color_value / (size - 1));
                prgb[1] = static_cast<kx_color_value>(i / size % size * X_max_color_value / (size - 1));
                prgb[2] = static_cast<kx_color_value>(i % size * X_max_color_value / (size - 1));
            }
            return 0;
        }
    }
    if (cm.dynamic.colors) {
        // The hash is built from RGB and cannot be derived from a pixel, so all buckets are
        // searched.
        for (int i = cm.dynamic.size - 1; i >= 0; --i)
            for (const x11_color_t* xcp = cm.dynamic.colors[i]; xcp; xcp = xcp->next)
                if (xcp->defined && xcp->pixel == color) {
                    prgb[0] = xcp->red, prgb[1] = xcp->green, prgb[2] = xcp->blue;
                    return 0;
                }
    }
    return -1;
}

// Gives back the colours allocated on demand but keeps the bucket array, so that the table can
// fill again.
void kdev_x_free_dynamic_colors(kx_device_X* xdev) {
    x11_cman_t& cm = xdev->cman;
    if (!cm.dynamic.colors) return;
    for (int i = 0; i < cm.dynamic.size; ++i) {
        x11_color_t* xcp = cm.dynamic.colors[i];
        while (xcp) {
            x11_color_t* next = xcp->next;
            // Refused entries hold no server cell and only need their memory freed.
            if (xcp->defined) x_free_colors(xdev, &xcp->pixel, 1);
            kq_free_object(xdev->memory, xcp, "x11_dynamic_color");
            xcp = next;
        }
        cm.dynamic.colors[i] = nullptr;
    }
    cm.dynamic.used = 0;
}

// Releases all that setup and later mapping acquired. Pointers and sizes are reset, so a repeated
// call finds nothing left to free.
void kdev_x_free_colors(kx_device_X* xdev) {
    x11_cman_t& cm = xdev->cman;
    if (cm.std_cmap.free_map && cm.std_cmap.map) XFree(cm.std_cmap.map);
    cm.std_cmap.map = nullptr;
    cm.std_cmap.free_map = 0;
    if (cm.dither_ramp.pixels) {
        const int size = cm.dither_ramp.size;
        // The entry count is worked out from num_components, which must still have the value it
        // had when the cube or ramp was made.
        const int n = xdev->color_info.num_components == 1 ? size : size * size * size;
        // Skips the first and last entries, which are the foreground and background pixels, and
        // makes no request when there is no display.
        if (xdev->dpy && n > 2) x_free_colors(xdev, cm.dither_ramp.pixels + 1, n - 2);
        kq_free_object(xdev->memory, cm.dither_ramp.pixels, "x11_setup_colors");
        cm.dither_ramp.pixels = nullptr;
        cm.dither_ramp.size = 0;
    }
    if (cm.dynamic.colors) {
        // The entries go before the array that leads to them, and both before color_to_rgb, whose
        // flags x_free_colors updates.
        kdev_x_free_dynamic_colors(xdev);
        kq_free_object(xdev->memory, cm.dynamic.colors, "x11 cman.dynamic.colors");
        cm.dynamic.colors = nullptr;
        cm.dynamic.size = cm.dynamic.max_used = 0;
    }
    if (cm.color_to_rgb.values) {
        kq_free_object(xdev->memory, cm.color_to_rgb.values, "kdevx color_to_rgb");
        cm.color_to_rgb.values = nullptr;
        cm.color_to_rgb.size = 0;
    }
}

// An X error handler that ignores failures of XFreeColors requests and passes other errors to the
// saved handler, if there is one.
int x_catch_free_colors(Display* dpy, XErrorEvent* err) {
    if (err->request_code == X_FreeColors) return 0;
    return x_error_handler ? x_error_handler(dpy, err) : 0;
}

// An X error handler that notes a refused allocation. Once the flag is set, later errors are
// swallowed too, such as the one from freeing a pixmap that was not created. The installer has to
// call XSync before testing the flag, because errors arrive asynchronously.
int x_catch_alloc(Display* dpy, XErrorEvent* err) {
    if (err->error_code == BadAlloc) x_error_alloc_seen = true;
    if (x_error_alloc_seen) return 0;
    return x_error_handler ? x_error_handler(dpy, err) : 0;
}

}  // namespace corvane
