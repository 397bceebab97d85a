// X server fonts as platform fonts of the X11 display device: the font
// maps, finding and loading a matching X font, glyphs and metrics, and
// drawing characters (batched text on the device's own window, a bitmap
// copied with copy_mono anywhere else).
#include "base/devices/x11/x11_fonts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"

namespace corvane {

// Describes the map entry to the allocator: scan_font_resource creates each entry with it through
// kq_alloc_struct, as x_lookup_font creates its font records with the next one.
const kq_struct_type_t st_x11fontmap = kq_make_struct_type<x11fontmap>("x11fontmap");
const kq_struct_type_t st_x_xfont = kq_make_struct_type<x_xfont>("x_xfont");

// Each record made by x_lookup_font points to this table, so the font's later calls arrive here
// with that record as their first argument.
const kx_xfont_procs x_xfont_procs = {
    .lookup_font = x_lookup_font,     // lookup_font
    .char_xglyph = x_char_xglyph,     // char_xglyph
    .char_metrics = x_char_metrics,   // char_metrics
    .render_char = x_render_char,     // render_char
    .release = x_release,             // release
};

const kx_xfont_procs* kdev_x_get_xfont_procs(kx_device*) { return &x_xfont_procs; }

// ---- X calls ------------------------------------------------------------------------

namespace {

int x11_default_free_font_names(char** names) { return XFreeFontNames(names); }

}  // namespace

const x11_font_calls x11_default_font_calls = {
    .list_fonts = XListFonts,
    .free_font_names = x11_default_free_font_names,
    .load_query_font = XLoadQueryFont,
    .free_font = XFreeFont,
    .draw_text = XDrawText,
};

namespace {

// One table serves every device in the process. Fonts and name lists are freed through the table
// current at that moment, not the one that obtained them, so swap tables only while none are held.
const x11_font_calls* x11_font_calls_current = &x11_default_font_calls;

}  // namespace

// Null puts the Xlib calls back. The returned table lets a caller restore what was in use before.
const x11_font_calls* x11_set_font_calls(const x11_font_calls* calls) {
    const x11_font_calls* previous = x11_font_calls_current;
    x11_font_calls_current = calls ? calls : &x11_default_font_calls;
    return previous;
}

const x11_font_calls& x11_font_calls_in_use() { return *x11_font_calls_current; }

// ---- Font maps ----------------------------------------------------------------------

namespace {

// The source need not be terminated: length bytes are copied and a zero is added. Returns null
// when the allocation fails; otherwise the caller frees the string with the same allocator.
char* copy_to_string(kq_memory_t* mem, const char* from, std::size_t length, const char* cname) {
    auto* s = static_cast<char*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(length + 1), cname));
    if (!s) return nullptr;
    std::memcpy(s, from, length);
    s[length] = 0;
    return s;
}

// A count of -1 means the server has not been asked yet, while 0 means it was asked and had
// nothing. Resetting to -1 makes find_x_font ask again.
void free_font_list(x11_font_list* list) {
    if (list->names) x11_font_calls_in_use().free_font_names(list->names);
    list->names = nullptr;
    list->count = -1;
}

}  // namespace

// Reads one font per line: the platform name, a colon, tab or spaces, then the X name, kept up to
// but not including its seventh dash. "Times-Roman: -adobe-times-medium-r-normal--14-100" gives
// the stem "-adobe-times-medium-r-normal-", so the pixel size follows the stem and one more dash.
// Lines that don't fit are dropped and scanning goes on with the next.
void scan_font_resource(const char* text, x11fontmap** list, kq_memory_t* mem) {
    if (!text) return;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        // A colon where a name should begin ends the whole scan, just as the end of the text does;
        // entries already added stay on the list.
        if (*p == 0 || *p == ':') return;
        const char* ps = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != ':') ++p;
        const std::size_t ps_len = static_cast<std::size_t>(p - ps);
        while (*p == ' ') ++p;
        if (*p == 0) return;
        if (*p == '\n') continue;   // a name without an X name: dropped
        if (*p == '\t' || *p == ':') {
            ++p;
            while (*p == ' ') ++p;
        }
        const char* x = p;
        int dashes = 0;
        while (*p && *p != '\n') {
            // Stops on the seventh dash itself, so the length taken below leaves it out.
            // find_x_font puts that dash back when it builds names.
            if (*p == '-' && ++dashes == 7) break;
            ++p;
        }
        if (dashes < 7) continue;   // ends before its seventh '-': dropped
        const std::size_t x_len = static_cast<std::size_t>(p - x);
        while (*p && *p != '\n') ++p;

        auto* entry = static_cast<x11fontmap*>(
            kq_alloc_struct(mem, &st_x11fontmap, "scan_font_resource(font)"));
        if (!entry) continue;
        entry->ps_name = copy_to_string(mem, ps, ps_len, "scan_font_resource(ps_name)");
        entry->x11_name = copy_to_string(mem, x, x_len, "scan_font_resource(x11_name)");
        // Either copy may have failed alone, so each is freed on its own before the entry. An
        // entry on the list therefore has both names, which find_fontmap and free_x_fontmaps rely
        // on.
        if (!entry->ps_name || !entry->x11_name) {
            if (entry->ps_name) kq_free_object(mem, entry->ps_name, "scan_font_resource(ps_name)");
            if (entry->x11_name) kq_free_object(mem, entry->x11_name, "scan_font_resource(x11_name)");
            kq_free_object(mem, entry, "scan_font_resource(font)");
            continue;
        }
        // Neither encoding has been asked for yet; find_x_font fills each list at its first use.
        entry->std = {nullptr, -1};
        entry->iso = {nullptr, -1};
        // Entries go to the front, so when a name appears twice the later line is the one
        // find_fontmap returns.
        entry->next = *list;
        *list = entry;
    }
}

// Takes each entry off the list before freeing it and leaves the list empty. The allocator must be
// the one given to scan_font_resource.
void free_x_fontmaps(x11fontmap** list, kq_memory_t* mem) {
    while (x11fontmap* entry = *list) {
        *list = entry->next;
        free_font_list(&entry->std);
        free_font_list(&entry->iso);
        kq_free_object(mem, entry->ps_name, "free_x_fontmaps(ps_name)");
        kq_free_object(mem, entry->x11_name, "free_x_fontmaps(x11_name)");
        kq_free_object(mem, entry, "free_x_fontmaps(font)");
    }
}

// The name is counted, not terminated, so lengths are compared first: "Times" does not match an
// entry for "Times-Roman".
x11fontmap* find_fontmap(x11fontmap* list, const std::uint8_t* name, std::uint32_t length) {
    for (x11fontmap* e = list; e; e = e->next)
        if (std::strlen(e->ps_name) == length && std::memcmp(e->ps_name, name, length) == 0) return e;
    return nullptr;
}

// Adds to whatever the lists already hold, and a null resource adds nothing. Call
// kdev_x_free_fonts before scanning again, or the old entries remain behind the new ones.
void kdev_x_scan_font_resources(kx_device_X* xdev) {
    scan_font_resource(xdev->res.regularFonts, &xdev->regular_fonts, xdev->memory);
    scan_font_resource(xdev->res.symbolFonts, &xdev->symbol_fonts, xdev->memory);
    scan_font_resource(xdev->res.dingbatFonts, &xdev->dingbat_fonts, xdev->memory);
}

// Call this while the display is still open: with a null dpy the X fonts are not handed back to
// the server.
void kdev_x_free_fonts(kx_device_X* xdev) {
    // The records stay with their owners; they only lose the device.
    while (x_xfont* xf = xdev->xfonts_live) {
        xdev->xfonts_live = xf->live_next;
        if (xf->font && xdev->dpy) x11_font_calls_in_use().free_font(xdev->dpy, xf->font);
        xf->font = nullptr;
        // With font and device cleared, x_render_char and x_char_metrics return errors,
        // x_char_xglyph finds no glyph, and a later x_release frees the record without touching
        // the device.
        xf->xdev = nullptr;
        xf->live_next = xf->live_prev = nullptr;
    }
    // Characters still waiting are dropped without being drawn, since the fonts their items name
    // have just been freed.
    xdev->text.item_count = xdev->text.char_count = 0;
    free_x_fontmaps(&xdev->regular_fonts, xdev->memory);
    free_x_fontmaps(&xdev->symbol_fonts, xdev->memory);
    free_x_fontmaps(&xdev->dingbat_fonts, xdev->memory);
}

// ---- Finding a font -----------------------------------------------------------------

const char* find_x_font(kx_device_X* xdev, char buf[X11_FONTNAME_MAX], const char* stem,
                        const char* encoding_name, x11_font_list* list, int pixel_size,
                        bool* scalable) {
    *scalable = false;
    // Returns the name of a font of this pixel size, or null. The result points either into the
    // list, and then lives as long as the list does, or into buf. The scalable flag is set from
    // the names seen even when an exact size is returned, because x_lookup_font needs it for
    // stretched or turned text.
    if (!stem) return nullptr;
    const std::size_t stem_len = std::strlen(stem);
    if (list->count < 0) {
        char pattern[X11_FONTNAME_MAX];
        // The stem ends before the pixel size, so the six stars stand for pixel size, point size,
        // two resolutions, spacing and average width, with the encoding after them.
        const int n = std::snprintf(pattern, sizeof pattern, "%s-*-*-*-*-*-*-%s", stem, encoding_name);
        // Set before the call so that an overlong pattern or an empty answer is remembered as
        // well, and the server is not asked again for this list.
        list->count = 0;
        list->names = nullptr;
        if (n > 0 && n < X11_FONTNAME_MAX) {
            int count = 0;
            char** names = x11_font_calls_in_use().list_fonts(xdev->dpy, pattern, 32, &count);
            if (names && count > 0) {
                list->names = names;
                list->count = count;
            } else if (names) {
                x11_font_calls_in_use().free_font_names(names);
            }
        }
    }
    const char* exact = nullptr;
    for (int i = 0; i < list->count; ++i) {
        const char* name = list->names[i];
        // A name longer than the device's names could be cut into another
        // font's name: never used.
        const std::size_t len = std::strlen(name);
        // The second test guarantees at least one character after the stem and its dash, so the
        // read of the size stays inside the name.
        if (len >= X11_FONTNAME_MAX || len <= stem_len + 1) continue;
        const char* digits = name + stem_len + 1;
        if (*digits < '0' || *digits > '9') continue;
        const long size = std::strtol(digits, nullptr, 10);
        // In X font names a pixel size of 0 marks an outline the server can scale to any size.
        if (size == 0) *scalable = true;
        if (size == pixel_size && !exact) exact = name;
    }
    if (exact) return exact;
    if (*scalable && xdev->res.useScalableFonts) {
        // For 14 pixels this gives "-adobe-times-medium-r-normal--14-0-0-0-*-0-ISO8859-1": the
        // pixel size is fixed and the zeros leave the other sizes to the server.
        const int n = std::snprintf(buf, X11_FONTNAME_MAX, "%s-%d-0-0-0-*-0-%s", stem, pixel_size,
                                    encoding_name);
        if (n > 0 && n < X11_FONTNAME_MAX) return buf;
    }
    return nullptr;
}

namespace {

constexpr const char* x11_enc_fontspecific = "Adobe-fontspecific";
constexpr const char* x11_enc_iso = "ISO8859-1";

}  // namespace

// Turns the matrix into a pixel size, a quarter turn and a mirror flag, finds the map entry for
// the name, picks an X font in the wanted or the related encoding and loads it. Returns null
// whenever one of these steps has no answer. The record comes from mem, which x_release must be
// given later, and joins the device's live list.
kx_xfont* x_lookup_font(kx_device* dev, const std::uint8_t* name, std::uint32_t length,
                        int encoding_index, const kq_uid*, const kq_matrix* pmat,
                        kq_memory_t* mem) {
    kx_device_X* xdev = x11_dev(dev);
    if (!xdev->res.useExternalFonts || !xdev->dpy || !pmat) return nullptr;

    int width, height, angle;
    bool mirrored;
    // Only multiples of 90 degrees are handled; a slanted or freely rotated matrix is refused
    // below. The matrix is per unit of a 1000-unit character, so xx = 0.012 is 12 pixels.
    if (pmat->xy == 0 && pmat->yx == 0) {
        width = static_cast<int>(std::fabs(pmat->xx * 1000.0) + 0.5);
        height = static_cast<int>(std::fabs(pmat->yy * 1000.0) + 0.5);
        angle = pmat->xx > 0 ? 0 : 180;
        // Device y grows downward, so upright text has xx and yy of opposite sign: 0.012 and
        // -0.012 give angle 0 and no mirroring, while 0.012 and 0.012 are mirrored.
        mirrored = (pmat->xx > 0) == (pmat->yy > 0);
    } else if (pmat->xx == 0 && pmat->yy == 0) {
        width = static_cast<int>(std::fabs(pmat->xy * 1000.0) + 0.5);
        height = static_cast<int>(std::fabs(pmat->yx * 1000.0) + 0.5);
        // Text running up the screen has both xy and yx negative, which gives 90 degrees without
        // mirroring; opposite signs mean mirrored text.
        angle = pmat->yx < 0 ? 90 : 270;
        mirrored = (pmat->yx > 0) != (pmat->xy > 0);
    } else {
        return nullptr;
    }
    // The limits apply after rounding: 35.4 pixels becomes 35 and is accepted, 35.5 becomes 36 and
    // is refused. A zero matrix ends here too, with width 0.
    if (width < 6 || width > 35 || height < 6 || height > 35) return nullptr;
    if ((mirrored || angle != 0) && !xdev->res.useFontExtensions) return nullptr;

    x11fontmap* entry = nullptr;
    x11_font_list* lists[2] = {nullptr, nullptr};
    const char* encodings[2] = {nullptr, nullptr};
    // Encoding index the X font will really have for each candidate list. It can differ from the
    // one asked for, and x_char_xglyph then translates the codes.
    int held[2] = {0, 0};
    switch (encoding_index) {
        case 0:
        case 1:
            entry = find_fontmap(xdev->regular_fonts, name, length);
            if (!entry) return nullptr;
            // The wanted encoding is tried first, the other one second. Symbol and dingbat fonts
            // have no second choice, so their second list stays null and ends the search loop.
            if (encoding_index == 0) {
                lists[0] = &entry->std, encodings[0] = x11_enc_fontspecific, held[0] = 0;
                lists[1] = &entry->iso, encodings[1] = x11_enc_iso, held[1] = 1;
            } else {
                lists[0] = &entry->iso, encodings[0] = x11_enc_iso, held[0] = 1;
                lists[1] = &entry->std, encodings[1] = x11_enc_fontspecific, held[1] = 0;
            }
            break;
        case 2:
        case 3:
            entry = find_fontmap(encoding_index == 2 ? xdev->symbol_fonts : xdev->dingbat_fonts,
                                 name, length);
            if (!entry) return nullptr;
            lists[0] = &entry->std, encodings[0] = x11_enc_fontspecific, held[0] = encoding_index;
            break;
        default:
            return nullptr;
    }

    char buf[X11_FONTNAME_MAX];
    const char* x11_name = nullptr;
    bool scalable = false;
    int chosen = -1;
    for (int i = 0; i < 2 && lists[i]; ++i) {
        // The flag is reset by each call, so after the loop it speaks for the list that was
        // chosen.
        x11_name = find_x_font(xdev, buf, entry->x11_name, encodings[i], lists[i], height, &scalable);
        if (x11_name) {
            chosen = i;
            break;
        }
    }
    if (!x11_name) return nullptr;
    const int x_encoding = held[chosen];

    char rotated[X11_FONTNAME_MAX];
    // The server must transform the outline for these, so a font of the right fixed size is not
    // enough and its name is replaced.
    if (width != height || angle != 0 || mirrored) {
        if (!xdev->res.useScalableFonts || !scalable) return nullptr;
        // The turn is written in 64ths of a degree and the size as height+width: 90 degrees,
        // height 14 and width 12 give "+5760-14+12" after the stem, with "+My" before it when
        // mirrored.
        const int n = std::snprintf(rotated, sizeof rotated, "%s%s+%d-%d+%d-0-0-0-*-0-%s",
                                    entry->x11_name, mirrored ? "+My" : "", angle * 64, height,
                                    width, x_encoding == 1 ? x11_enc_iso : x11_enc_fontspecific);
        if (n <= 0 || n >= X11_FONTNAME_MAX) return nullptr;
        x11_name = rotated;
    }

    XFontStruct* font = x11_font_calls_in_use().load_query_font(xdev->dpy, x11_name);
    if (!font) return nullptr;
    // Characters are sent as single bytes when drawing, so a font with two-byte codes cannot be
    // used.
    if (font->min_byte1 != 0 || font->max_byte1 != 0) {
        x11_font_calls_in_use().free_font(xdev->dpy, font);
        return nullptr;
    }
    auto* xf = static_cast<x_xfont*>(kq_alloc_struct(mem, &st_x_xfont, "x_lookup_font"));
    if (!xf) {
        x11_font_calls_in_use().free_font(xdev->dpy, font);
        return nullptr;
    }
    xf->procs = &x_xfont_procs;
    xf->xdev = xdev;
    xf->font = font;
    xf->encoding_index = x_encoding;
    xf->My = mirrored ? -1 : 1;
    xf->angle = angle;
    // Joins the front of the device's list, through which kdev_x_free_fonts reaches records that
    // others own.
    xf->live_prev = nullptr;
    xf->live_next = xdev->xfonts_live;
    if (xf->live_next) xf->live_next->live_prev = xf;
    xdev->xfonts_live = xf;

    if (xdev->res.logExternalFonts) {
        // The height before rounding is logged, taken from yx when the text is turned by a
        // quarter.
        const double size = std::fabs((pmat->xy == 0 ? pmat->yy : pmat->yx) * 1000.0);
        errprintf(xdev->memory, "Using %s\n  for %.*s at %g pixels.\n", x11_name,
                  static_cast<int>(length), reinterpret_cast<const char*>(name), size);
        errflush(xdev->memory);
    }
    return xf;
}

// ---- Glyphs and metrics -------------------------------------------------------------

namespace {

// The character's metrics, or none when the code is outside the font.
const XCharStruct* char_struct(const XFontStruct* font, kx_xglyph xg) {
    if (xg < font->min_char_or_byte2 || xg > font->max_char_or_byte2) return nullptr;
    // Xlib leaves per_char null when all characters share the same metrics, which are then those
    // in max_bounds.
    if (!font->per_char) return &font->max_bounds;
    // The array begins at the font's first code: with a first code of 32, code 65 is entry 33.
    return &font->per_char[xg - font->min_char_or_byte2];
}

}  // namespace

// Gives the code to draw for a character, translated when the font was found in the other
// encoding, or kx_no_xglyph.
kx_xglyph x_char_xglyph(kx_xfont* xf, kq_char chr, int encoding_index, kq_glyph,
                        const kq_const_string_name*) {
    const auto* x = static_cast<const x_xfont*>(xf);
    if (!x->font || chr == kq_no_char) return kx_no_xglyph;
    kq_char code = chr;
    if (encoding_index != x->encoding_index) {
        // The translation tables are indexed by a single byte, so larger codes must stop here.
        if (chr > 255) return kx_no_xglyph;
        if (encoding_index == 0 && x->encoding_index == 1)
            code = kq_map_std_to_iso.code[chr];
        else if (encoding_index == 1 && x->encoding_index == 0)
            code = kq_map_iso_to_std.code[chr];
        else
            return kx_no_xglyph;
        // A zero in the table means the character has no counterpart in the font's encoding.
        if (code == 0) return kx_no_xglyph;
    }
    const XCharStruct* cs = char_struct(x->font, code);
    if (!cs) return kx_no_xglyph;
    // Xlib shows a missing character by zero metrics. The width is not looked at, so an entry
    // without any ink counts as missing even if it advances.
    if (x->font->per_char && cs->lbearing == 0 && cs->rbearing == 0 && cs->ascent == 0 &&
        cs->descent == 0)
        return kx_no_xglyph;
    return code;
}

// Gives the advance along the baseline and the ink box relative to the origin, in pixels with y
// downward. Vertical writing is refused. Both outputs are left untouched on error.
int x_char_metrics(kx_xfont* xf, kx_xglyph xg, int wmode, kq_point* pwidth, kq_int_rect* pbbox) {
    const auto* x = static_cast<const x_xfont*>(xf);
    if (wmode != 0) return_error(kq_error_undefined);
    if (!x->font) return_error(kq_error_invalidfont);
    const XCharStruct* cs = char_struct(x->font, xg);
    if (!cs) return_error(kq_error_rangecheck);
    const double w = cs->width;
    switch (x->angle) {
        case 0: *pwidth = {w, 0}; break;
        case 180: *pwidth = {-w, 0}; break;
        // Upward is negative y, so a width of 8 gives (0, -8), or (0, 8) when mirrored.
        case 90: *pwidth = {0, -x->My * w}; break;
        default: *pwidth = {0, x->My * w}; break;
    }
    pbbox->p.x = cs->lbearing;
    // Ascent counts upward from the baseline: ascent 10 and descent 3 give a box from -10 to 3, 13
    // rows high.
    pbbox->p.y = -cs->ascent;
    pbbox->q.x = cs->rbearing;
    pbbox->q.y = cs->descent;
    return 0;
}

// ---- Drawing ------------------------------------------------------------------------

namespace {

// A glyph of the font as a bitmap: drawn by the server into a 1-bit pixmap
// and read back, then copied onto the target.
int render_through_bitmap(x_xfont* xf, kx_xglyph xg, kx_device* target, int x, int y,
                          kx_color_index color, const kq_int_rect& box) {
    kx_device_X* xdev = xf->xdev;
    const int w = box.q.x - box.p.x, h = box.q.y - box.p.y;
    // A character without ink needs no drawing and counts as success.
    if (w <= 0 || h <= 0) return 0;
    // Rows are padded to 8 bytes: a width of 13 takes 8 bytes, a width of 65 takes 16.
    const std::uint32_t raster = static_cast<std::uint32_t>((w + 63) / 64 * 8);
    // Computed in 64 bits so that a huge box meets the limit below instead of wrapping to a small
    // allocation.
    const std::uint64_t size = std::uint64_t{raster} * static_cast<std::uint32_t>(h);
    if (size > 0x7fffffffu) return_error(kq_error_limitcheck);
    kq_memory_t* mem = xdev->memory;
    auto* bits = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), "x_render_char"));
    if (!bits) return_error(kq_error_limitcheck);
    // The loop below only sets bits, so the others must start at zero.
    std::memset(bits, 0, size);

    Display* dpy = xdev->dpy;
    const Pixmap pm = XCreatePixmap(dpy, xdev->win, static_cast<unsigned>(w),
                                    static_cast<unsigned>(h), 1);
    XGCValues gcv{};
    gcv.foreground = 0;
    const GC gc = XCreateGC(dpy, pm, GCForeground, &gcv);
    // A new pixmap has undefined contents; it is filled with 0 before the character is drawn in 1.
    XFillRectangle(dpy, pm, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetFont(dpy, gc, xf->font->fid);
    XSetForeground(dpy, gc, 1);
    const char ch = static_cast<char>(xg);
    // Shifts the origin so that the box's corner falls on pixel (0, 0): a left bearing of -2 and
    // an ascent of 10 draw at (2, 10).
    XDrawString(dpy, pm, gc, -box.p.x, -box.p.y, &ch, 1);
    XImage* im = XGetImage(dpy, pm, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 1,
                           ZPixmap);
    if (im) {
        for (int row = 0; row < h; ++row) {
            std::uint8_t* out = bits + static_cast<std::size_t>(row) * raster;
            // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1.
            for (int col = 0; col < w; ++col)
                if (XGetPixel(im, col, row) & 1) out[col >> 3] |= static_cast<std::uint8_t>(0x80 >> (col & 7));
        }
        XDestroyImage(im);
    }
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);
    int code = 0;
    if (im)
        code = target->procs.copy_mono(target, bits, 0, static_cast<int>(raster), kx_no_bitmap_id,
                                       x + box.p.x, y + box.p.y, w, h, kx_no_color_index, color);
    else
        code = kq_error_ioerror;
    kq_free_object(mem, bits, "x_render_char");
    return code < 0 ? code : 0;
}

}  // namespace

// On the device's own unbuffered window the character joins a text batch that do_flush_text draws
// later. Any other target gets a bitmap, but only if required is set; otherwise -1 tells the
// caller that nothing was drawn.
int x_render_char(kx_xfont* xfv, kx_xglyph xg, kx_device* target, int x, int y,
                  kx_color_index color, int required) {
    auto* xf = static_cast<x_xfont*>(xfv);
    kx_device_X* xdev = xf->xdev;
    if (!xdev || !xf->font || !xdev->dpy) return required ? kq_error_invalidfont : -1;
    kq_point wxy{};
    kq_int_rect box{};
    int code = x_char_metrics(xf, xg, 0, &wxy, &box);
    if (code < 0) return code;

    if (target == xdev && !xdev->is_buffered) {
        auto& t = xdev->text;
        // A batch has one baseline, one colour and one font, so a change in any of them sends it
        // first. The full checks come before anything is stored, so there is room for one more
        // item and character.
        if (t.item_count == IN_TEXT_ITEMS || t.char_count == IN_TEXT_CHARS ||
            (t.item_count > 0 &&
             (y != t.origin_y || static_cast<unsigned long>(color) != xdev->fore_color ||
              xf->font->fid != t.font_id)))
            do_flush_text(xdev);
        // The graphics context is set up for the first character only; the rest of the batch
        // relies on it staying that way.
        if (t.item_count == 0) {
            x_set_fill_style(xdev, FillSolid);
            x_set_fore_color(xdev, color);
            x_set_function(xdev, GXcopy);
            t.origin_x = x;
            t.origin_y = y;
            t.x = x;
            t.font_id = xf->font->fid;
        }
        // A character starting exactly where the last one ended extends that item. Otherwise a new
        // item carries the gap: with the pen at 50 and x at 53, delta is 3; a negative delta moves
        // back.
        if (t.item_count > 0 && x == t.x) {
            t.items[t.item_count - 1].nchars++;
        } else {
            XTextItem& item = t.items[t.item_count];
            item.chars = &t.chars[t.char_count];
            item.nchars = 1;
            item.delta = t.item_count == 0 ? 0 : x - t.x;
            // None makes XDrawText keep the font of the item before it.
            item.font = t.item_count == 0 ? xf->font->fid : None;
            t.item_count++;
        }
        t.chars[t.char_count++] = static_cast<char>(xg);
        t.x = x + static_cast<int>(wxy.x);
        if (xdev->bpixmap) {
            // The ink box is clipped to the page before joining the update region; a character
            // wholly outside adds nothing.
            int x0 = x + box.p.x, y0 = y + box.p.y, x1 = x + box.q.x, y1 = y + box.q.y;
            if (x0 < 0) x0 = 0;
            if (y0 < 0) y0 = 0;
            if (x1 > xdev->width) x1 = xdev->width;
            if (y1 > xdev->height) y1 = xdev->height;
            if (x1 > x0 && y1 > y0) x_update_add(xdev, x0, y0, x1 - x0, y1 - y0);
        }
        return 0;
    }
    if (!required) return -1;
    return render_through_bitmap(xf, xg, target, x, y, color, box);
}

// Without an allocator nothing happens and the caller's pointer stays as it is. With one, the
// record is unlinked, freed and the pointer cleared; a record whose device has gone is simply
// freed.
int x_release(kx_xfont** pxf, kq_memory_t* mem) {
    auto* xf = static_cast<x_xfont*>(*pxf);
    if (!xf) return 0;
    if (mem) {
        // Off the device's list.  The X font goes with the record: nothing
        // else refers to it, and another lookup loads it again.
        if (kx_device_X* xdev = xf->xdev) {
            // A record without a predecessor is the head, so the device's list pointer moves
            // instead.
            if (xf->live_prev)
                xf->live_prev->live_next = xf->live_next;
            else
                xdev->xfonts_live = xf->live_next;
            if (xf->live_next) xf->live_next->live_prev = xf->live_prev;
            if (xf->font && xdev->dpy) {
                // Waiting text that names this font must reach the server before the font is
                // freed.
                if (xdev->text.item_count > 0 && xdev->text.font_id == xf->font->fid)
                    do_flush_text(xdev);
                x11_font_calls_in_use().free_font(xdev->dpy, xf->font);
            }
        }
        kq_free_object(mem, xf, "x_release");
        *pxf = nullptr;
    }
    return 0;
}

}  // namespace corvane
