// The X11 display devices "x11" and "x11alpha": opening the display and the
// window, toolkit resources, the page's size and resolution on the screen,
// parameters, and the viewer protocol.
//
// A viewer program embeds the device by naming its window (and optionally a
// destination pixmap) in the environment variable VISTREL and describing the
// page in the window property "VISTREL".  The device then sends a "PAGE"
// client message at each page and waits for "NEXT", and "DONE" at close.
#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/x11/x11_device.h"
#include "base/devices/x11/x11_fonts.h"
#include "base/param/param_list.h"

namespace corvane {


namespace {

// Error reports in this device start with this call, so that a message such as a failed open
// carries the program's name and revision.
void x11_prefix(const kx_device_X* xdev) {
    emprintf_program_ident(xdev->memory, kq_program_name(), kq_revision_number());
}

// ---- Toolkit resources --------------------------------------------------------------

#define X11_RES(name, cls, type, field, deftype, def)                                   \
    {const_cast<char*>(name), const_cast<char*>(cls), const_cast<char*>(type),           \
     sizeof(x11_resources::field), offsetof(x11_resources, field), const_cast<char*>(deftype), \
     reinterpret_cast<XtPointer>(const_cast<char*>(def))}

// The default map of PostScript font names to X font name stems.
const char x11_regular_fonts[] =
    "AvantGarde-Book: -Adobe-ITC Avant Garde Gothic-Book-R-Normal--\n"
    "AvantGarde-BookOblique: -Adobe-ITC Avant Garde Gothic-Book-O-Normal--\n"
    "AvantGarde-Demi: -Adobe-ITC Avant Garde Gothic-Demi-R-Normal--\n"
    "AvantGarde-DemiOblique: -Adobe-ITC Avant Garde Gothic-Demi-O-Normal--\n"
    "Bookman-Demi: -Adobe-ITC Bookman-Demi-R-Normal--\n"
    "Bookman-DemiItalic: -Adobe-ITC Bookman-Demi-I-Normal--\n"
    "Bookman-Light: -Adobe-ITC Bookman-Light-R-Normal--\n"
    "Bookman-LightItalic: -Adobe-ITC Bookman-Light-I-Normal--\n"
    "Courier: -Adobe-Courier-Medium-R-Normal--\n"
    "Courier-Bold: -Adobe-Courier-Bold-R-Normal--\n"
    "Courier-BoldOblique: -Adobe-Courier-Bold-O-Normal--\n"
    "Courier-Oblique: -Adobe-Courier-Medium-O-Normal--\n"
    "Helvetica: -Adobe-Helvetica-Medium-R-Normal--\n"
    "Helvetica-Bold: -Adobe-Helvetica-Bold-R-Normal--\n"
    "Helvetica-BoldOblique: -Adobe-Helvetica-Bold-O-Normal--\n"
    "Helvetica-Narrow: -Adobe-Helvetica-Medium-R-Narrow--\n"
    "Helvetica-Narrow-Bold: -Adobe-Helvetica-Bold-R-Narrow--\n"
    "Helvetica-Narrow-BoldOblique: -Adobe-Helvetica-Bold-O-Narrow--\n"
    "Helvetica-Narrow-Oblique: -Adobe-Helvetica-Medium-O-Narrow--\n"
    "Helvetica-Oblique: -Adobe-Helvetica-Medium-O-Normal--\n"
    "NewCenturySchlbk-Bold: -Adobe-New Century Schoolbook-Bold-R-Normal--\n"
    "NewCenturySchlbk-BoldItalic: -Adobe-New Century Schoolbook-Bold-I-Normal--\n"
    "NewCenturySchlbk-Italic: -Adobe-New Century Schoolbook-Medium-I-Normal--\n"
    "NewCenturySchlbk-Roman: -Adobe-New Century Schoolbook-Medium-R-Normal--\n"
    "Palatino-Bold: -Adobe-Palatino-Bold-R-Normal--\n"
    "Palatino-BoldItalic: -Adobe-Palatino-Bold-I-Normal--\n"
    "Palatino-Italic: -Adobe-Palatino-Medium-I-Normal--\n"
    "Palatino-Roman: -Adobe-Palatino-Medium-R-Normal--\n"
    "Times-Bold: -Adobe-Times-Bold-R-Normal--\n"
    "Times-BoldItalic: -Adobe-Times-Bold-I-Normal--\n"
    "Times-Italic: -Adobe-Times-Medium-I-Normal--\n"
    "Times-Roman: -Adobe-Times-Medium-R-Normal--\n"
    "Utopia-Bold: -Adobe-Utopia-Bold-R-Normal--\n"
    "Utopia-BoldItalic: -Adobe-Utopia-Bold-I-Normal--\n"
    "Utopia-Italic: -Adobe-Utopia-Regular-I-Normal--\n"
    "Utopia-Regular: -Adobe-Utopia-Regular-R-Normal--\n"
    "ZapfChancery-MediumItalic: -Adobe-ITC Zapf Chancery-Medium-I-Normal--\n";

// Xt looks up each entry in the user's resource database, converts the string to the named type
// and stores it at the field's offset in x11_resources. The offset and size come from the same
// field name in X11_RES, so the type named in an entry must agree with that field. The defaults
// for the ramps, palette and switches are repeated in kdev_x_open for the case without a toolkit
// connection, and the two have to be kept in step.
XtResource kdev_x_resources[] = {
    X11_RES(XtNbackground, XtCBackground, XtRPixel, background, XtRString, "XtDefaultBackground"),
    X11_RES(XtNborderColor, XtCBorderColor, XtRPixel, borderColor, XtRString,
            "XtDefaultForeground"),
    X11_RES(XtNborderWidth, XtCBorderWidth, XtRDimension, borderWidth, XtRString, "1"),
    X11_RES("dingbatFonts", "DingbatFonts", XtRString, dingbatFonts, XtRString,
            "ZapfDingbats: -Adobe-ITC Zapf Dingbats-Medium-R-Normal--"),
    X11_RES(XtNforeground, XtCForeground, XtRPixel, foreground, XtRString, "XtDefaultForeground"),
    X11_RES(XtNgeometry, XtCGeometry, XtRString, geometry, XtRString, ""),
    X11_RES("logExternalFonts", "LogExternalFonts", XtRBoolean, logExternalFonts, XtRString,
            "False"),
    X11_RES("maxGrayRamp", "MaxGrayRamp", XtRInt, maxGrayRamp, XtRString, "128"),
    X11_RES("maxRGBRamp", "MaxRGBRamp", XtRInt, maxRGBRamp, XtRString, "5"),
    X11_RES("palette", "Palette", XtRString, palette, XtRString, "Color"),
    X11_RES("regularFonts", "RegularFonts", XtRString, regularFonts, XtRString, x11_regular_fonts),
    X11_RES("symbolFonts", "SymbolFonts", XtRString, symbolFonts, XtRString,
            "Symbol: -Adobe-Symbol-Medium-R-Normal--"),
    X11_RES("useBackingPixmap", "UseBackingPixmap", XtRBoolean, useBackingPixmap, XtRString,
            "True"),
    X11_RES("useExternalFonts", "UseExternalFonts", XtRBoolean, useExternalFonts, XtRString,
            "True"),
    X11_RES("useFontExtensions", "UseFontExtensions", XtRBoolean, useFontExtensions, XtRString,
            "True"),
    X11_RES("useScalableFonts", "UseScalableFonts", XtRBoolean, useScalableFonts, XtRString,
            "True"),
    X11_RES("useXPutImage", "UseXPutImage", XtRBoolean, useXPutImage, XtRString, "True"),
    X11_RES("useXSetTile", "UseXSetTile", XtRBoolean, useXSetTile, XtRString, "True"),
    X11_RES("xResolution", "Resolution", XtRFloat, xResolution, XtRString, "0.0"),
    X11_RES("yResolution", "Resolution", XtRFloat, yResolution, XtRString, "0.0"),
};
constexpr int kdev_x_resource_count = sizeof kdev_x_resources / sizeof kdev_x_resources[0];
// An entry added or removed above has to be matched here, or the build stops.
static_assert(kdev_x_resource_count == 20);

// Xt uses these when it finds no application defaults file. The prefix has to match the class name
// "Talvery" given to XtOpenDisplay, or the entries apply to nothing. The arrays are writable
// because Xt's String is a plain char*.
char kdev_x_fallback_background[] = "Talvery*Background: white";
char kdev_x_fallback_foreground[] = "Talvery*Foreground: black";
String kdev_x_fallback_resources[] = {kdev_x_fallback_background, kdev_x_fallback_foreground,
                                      nullptr};

// ---- Screen metrics --------------------------------------------------------------------

void default_screen_metrics(kx_device_X* xdev, int* w, int* h, int* wmm, int* hmm) {
    *w = WidthOfScreen(xdev->scr);
    *h = HeightOfScreen(xdev->scr);
    *wmm = WidthMMOfScreen(xdev->scr);
    *hmm = HeightMMOfScreen(xdev->scr);
}

// A CARDINAL[4] property of the root window, exactly.
bool read_work_area(kx_device_X* xdev, const char* name, long area[4]) {
    // With only-if-exists set, a name that no client has interned gives None, which answers the
    // question without creating the atom on the server.
    const Atom atom = XInternAtom(xdev->dpy, name, True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(xdev->dpy, RootWindowOfScreen(xdev->scr), atom, 0, 256,
                                          False, XA_CARDINAL, &type, &format, &nitems, &after, &data);
    // Any other type, format or count is refused, and so is a property with data left over. The
    // caller then tries the next name and in the end falls back on the screen size.
    const bool ok = status == Success && type == XA_CARDINAL && format == 32 && nitems == 4 &&
                    after == 0 && data;
    if (ok) {
        // Xlib hands back format 32 data as an array of long, even where long is 64 bits wide, so
        // reading it as 32-bit integers would give wrong values.
        const long* v = reinterpret_cast<const long*>(data);
        for (int i = 0; i < 4; ++i) area[i] = v[i];
    }
    if (data) XFree(data);
    return ok;
}

bool default_work_area(kx_device_X* xdev, long area[4]) {
    // The second name is asked for only if the first gives nothing usable.
    return read_work_area(xdev, "_NET_WORKAREA", area) || read_work_area(xdev, "_WIN_WORKAREA", area);
}

// A steady clock is used because the value is only subtracted from another reading: setting the
// system time during a wait does not lengthen or shorten it.
long default_now_ms() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Requests about windows the device was given may fail (the window is gone,
// or never was); Xlib's default handler would end the program.
bool x_request_failed = false;
// The flag is shared by the helpers that install this handler, so each of them clears it first.
// Xlib ignores the return value.
int x_catch_request(Display*, XErrorEvent*) {
    x_request_failed = true;
    return 0;
}

bool get_window_attributes(Display* dpy, Window w, XWindowAttributes* attrs) {
    // The first sync delivers errors of earlier requests to the handler that was in force for
    // them. The second one, before the handler is restored, makes sure that this request's own
    // error lands in x_catch_request.
    XSync(dpy, False);
    x_request_failed = false;
    const XErrorHandler old = XSetErrorHandler(x_catch_request);
    const Status ok = XGetWindowAttributes(dpy, w, attrs);
    XSync(dpy, False);
    XSetErrorHandler(old);
    return ok && !x_request_failed;
}

// Works for pixmaps as well as windows, which XGetWindowAttributes does not. The width and height
// mean something only when the result is true.
bool get_geometry(Display* dpy, Drawable d, unsigned* w, unsigned* h) {
    XSync(dpy, False);
    x_request_failed = false;
    const XErrorHandler old = XSetErrorHandler(x_catch_request);
    Window root;
    int x, y;
    unsigned border, depth;
    const Status ok = XGetGeometry(dpy, d, &root, &x, &y, w, h, &border, &depth);
    XSync(dpy, False);
    XSetErrorHandler(old);
    return ok && !x_request_failed;
}

const x11_seams& seams_of(const kx_device_X* xdev) {
    // A device with its own table, such as one set up by a test, can replace the screen size, the
    // work area and the clock; a null pointer selects the real ones.
    return xdev->seams ? *xdev->seams : x11_default_seams;
}

// The available area: the work area, else the screen.
void available_area(kx_device_X* xdev, int* aw, int* ah) {
    int w, h, wmm, hmm;
    seams_of(xdev).screen_metrics(xdev, &w, &h, &wmm, &hmm);
    *aw = w;
    *ah = h;
    // The values are x, y, width and height; only the last two are used, because the callers need
    // a size and not a position.
    long area[4];
    if (seams_of(xdev).work_area(xdev, area)) {
        *aw = static_cast<int>(area[2]);
        *ah = static_cast<int>(area[3]);
    }
}

// Reads the viewer's page property ("VISTREL"): 0, or the open's error.
int read_vistrel_property(kx_device_X* xdev, x11_vistrel_page* page) {
    const Atom atom = XInternAtom(xdev->dpy, "VISTREL", False);
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char* buf = nullptr;
    // The length is counted in 32-bit units, so 256 allows 1024 bytes, which is what text holds
    // with its terminator. When a destination pixmap was named too (vistrel is 2), the property is
    // deleted as it is read.
    const int status = XGetWindowProperty(xdev->dpy, xdev->win, atom, 0, 256,
                                          xdev->vistrel > 1 ? True : False, XA_STRING, &type,
                                          &format, &nitems, &after, &buf);
    char text[1025];
    bool ok = status == Success && type == XA_STRING && format == 8 && nitems > 0 &&
              nitems < sizeof text && buf;
    if (ok) {
        // The property's length is given by nitems, so the terminator that sscanf needs is added
        // here. The test above keeps nitems at 1024 or less, which leaves room for it in 1025
        // bytes.
        std::memcpy(text, buf, nitems);
        text[nitems] = 0;
        // The parser returns a negative count for a wrong number of fields, so the check is for a
        // positive result and not for nonzero.
        ok = x11_parse_vistrel_property(text, page) > 0;
    }
    if (buf) XFree(buf);
    if (!ok) {
        x11_prefix(xdev);
        errprintf(xdev->memory, "Cannot get vistrel property.\n");
        return_error(kq_error_ioerror);
    }
    return 0;
}

// Undoes a failed open: everything made so far goes, the display closes.
int fail_open(kx_device_X* xdev, int code) {
    // Closing works at any stage of the open because kdev_x_close tests the resources it frees.
    // DONE is still zero until the handshake is set up, so a viewer gets no DONE message from an
    // open that failed before that.
    kdev_x_close(xdev);
    return code;
}

void set_default_matrix(kx_device_X* xdev) {
    // Points become pixels at resolution / 72, and y is flipped because X counts rows from the
    // top. At 144 dpi and a height of 1584 the matrix is 2, 0, 0, -2, 0, 1584: the point (0, 792)
    // lands on row 0 and (0, 0) on row 1584.
    xdev->initial_matrix[0] = xdev->HWResolution[0] / 72.0f;
    xdev->initial_matrix[1] = 0;
    xdev->initial_matrix[2] = 0;
    xdev->initial_matrix[3] = -xdev->HWResolution[1] / 72.0f;
    xdev->initial_matrix[4] = 0;
    xdev->initial_matrix[5] = static_cast<float>(xdev->height);
}

void init_image(kx_device_X* xdev) {
    XImage& im = xdev->image;
    std::memset(static_cast<void*>(&im), 0, sizeof im);
    // The image describes one-bit data in bytes with the leftmost pixel in the high bit and rows
    // padded to whole bytes. Size and data pointer stay zero here.
    im.format = XYBitmap;
    im.depth = 1;
    im.bits_per_pixel = 1;
    im.byte_order = MSBFirst;
    im.bitmap_unit = 8;
    im.bitmap_bit_order = MSBFirst;
    im.bitmap_pad = 8;
}

// The messages and the wait of the viewer's page handshake.  The wait ends
// with an error when the viewer's window goes away or no answer comes.
int wait_for_next(kx_device_X* xdev) {
    // The limit applies to the whole wait, measured from here, so unrelated events do not extend
    // it.
    const long start = seams_of(xdev).now_ms();
    for (;;) {
        // Events already queued are handled before the time is checked, so a NEXT that has arrived
        // counts even when the limit has just passed. Events that are neither NEXT nor the end of
        // the viewer's window are dropped.
        while (XPending(xdev->dpy)) {
            XEvent event;
            XNextEvent(xdev->dpy, &event);
            if (event.type == ClientMessage && event.xclient.message_type == xdev->NEXT) return 0;
            if (event.type == DestroyNotify && event.xdestroywindow.window == xdev->win)
                return_error(kq_error_ioerror);
        }
        const long waited = seams_of(xdev).now_ms() - start;
        if (waited >= xdev->viewer_timeout_ms) return_error(kq_error_ioerror);
        pollfd p{ConnectionNumber(xdev->dpy), POLLIN, 0};
        const long left = xdev->viewer_timeout_ms - waited;
        // The sleep is at most 100 ms, and shorter near the end: with 60000 ms allowed and 59950
        // gone it is 50. The result is not needed, since a timeout, a signal and new data all lead
        // back to the same two checks.
        poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    }
}

}  // namespace

// The entries are positional and must follow the order of the members in x11_seams.
const x11_seams x11_default_seams = {default_screen_metrics, default_work_area, default_now_ms};

// ---- Parsers and geometry -------------------------------------------------------------------

int x11_parse_vistrel_env(const char* text, long* window, long* dest) {
    *window = 0;
    *dest = 0;
    // The count becomes xdev->vistrel: "123" gives 1, a window alone, and "123 456" gives 2, a
    // window and a destination pixmap. Empty text makes sscanf return EOF, which is turned into 0
    // so that the caller has one value for failure.
    const int n = std::sscanf(text, "%ld %ld", window, dest);
    return n < 0 ? 0 : n;
}

int x11_parse_vistrel_property(const char* text, x11_vistrel_page* page) {
    *page = x11_vistrel_page{};
    const int n = std::sscanf(text, "%ld %d %d %d %d %d %f %f %d %d %d %d", &page->bpixmap,
                              &page->orientation, &page->llx, &page->lly, &page->urx, &page->ury,
                              &page->xres, &page->yres, &page->left, &page->bottom, &page->right,
                              &page->top);
    // Only the form without margins (8 fields) and the form with them (12) are accepted. Ten
    // fields give -10, and text without a leading number gives -1, so a failure is negative even
    // when nothing was read.
    if (n != 8 && n != 12) return n > 0 ? -n : -1;
    if (n == 8) page->left = page->bottom = page->right = page->top = 0;
    return n;
}

int x11_viewer_matrix(const x11_vistrel_page* p, float m[6]) {
    // The corners are negated as floats: a property may give the least int.
    const float xppp = p->xres / 72.0f, yppp = p->yres / 72.0f;
    switch (p->orientation) {
    // The upper left corner goes to the origin. With 144 dpi, llx 0 and ury 792 the matrix is 2,
    // 0, 0, -2, 0, 1584, and the point (0, 792) maps to (0, 0).
    case 0:
        m[0] = xppp, m[1] = 0, m[2] = 0, m[3] = -yppp;
        m[4] = -static_cast<float>(p->llx) * xppp, m[5] = static_cast<float>(p->ury) * yppp;
        return 0;
    // The axes change places: page y runs along the window's x, and the corner (llx, lly) goes to
    // the origin.
    case 90:
        m[0] = 0, m[1] = yppp, m[2] = xppp, m[3] = 0;
        m[4] = -static_cast<float>(p->lly) * xppp, m[5] = -static_cast<float>(p->llx) * yppp;
        return 0;
    // Both directions are reversed compared with 0, so the corner (urx, lly) goes to the origin.
    case 180:
        m[0] = -xppp, m[1] = 0, m[2] = 0, m[3] = yppp;
        m[4] = static_cast<float>(p->urx) * xppp, m[5] = -static_cast<float>(p->lly) * yppp;
        return 0;
    // The axes change places and both are reversed, so the corner (urx, ury) goes to the origin.
    case 270:
        m[0] = 0, m[1] = -yppp, m[2] = -xppp, m[3] = 0;
        m[4] = static_cast<float>(p->ury) * xppp, m[5] = static_cast<float>(p->urx) * yppp;
        return 0;
    default:
        return kq_error_rangecheck;
    }
}

float x11_fit_resolution(int screen_w, int screen_h, int screen_w_mm, int screen_h_mm,
                         float page_w_in, float page_h_in) {
    // Pixels per inch from the screen's size in millimetres; a screen that reports no physical
    // size gives 0 and so takes the 75 below.
    const float xr = screen_w_mm > 0 ? screen_w * 25.4f / screen_w_mm : 0;
    const float yr = screen_h_mm > 0 ? screen_h * 25.4f / screen_h_mm : 0;
    float r = xr < yr ? xr : yr;
    // A density this low is not believed, and 75 is returned without fitting the page. Otherwise
    // the value shrinks by 5 percent a step until the page leaves 32 pixels free both ways. For
    // 1000 x 1000 pixels on 254 mm and an 8.5 x 11 inch page, 100 goes to 95, 90.25 and 85.74,
    // where 11 inches take 943 of the 968 pixels allowed.
    if (r < 30) return 75;
    while ((page_w_in * r > screen_w - 32 || page_h_in * r > screen_h - 32) && r > 1) r *= 0.95f;
    return r;
}

// ---- Open and close --------------------------------------------------------------------

int x_open(kx_device* dev) {
    kx_device_X* xdev = x11_dev(dev);
    const int code = kdev_x_open(xdev);
    // The update state is set up whether or not the open succeeded; the open's own code is what
    // the caller gets.
    update_init(xdev);
    return code;
}

// Opens in an order that later steps depend on. The window source decides screen and colormap, the
// visual record follows from that, and the colour set-up needs both of them and the resources.
// Size and resolution are settled before a window is created, and the graphics context needs a
// window. Once the display is open, failures leave through fail_open, so the caller finds no
// connection behind an error.
int kdev_x_open(kx_device_X* xdev) {
    xdev->dpy = XOpenDisplay(nullptr);
    if (!xdev->dpy) {
        const char* name = std::getenv("DISPLAY");
        x11_prefix(xdev);
        errprintf(xdev->memory, "Cannot open X display `%s'.\n", name ? name : "(null)");
        return_error(kq_error_ioerror);
    }
    Display* dpy = xdev->dpy;
    // A record can be opened again after a close, so the values of an earlier viewer session must
    // not carry over.
    xdev->dest = 0;
    xdev->vistrel = 0;
    long dest = 0;
    if (const char* v = std::getenv("VISTREL")) {
        long window = 0;
        xdev->vistrel = x11_parse_vistrel_env(v, &window, &dest);
        if (xdev->vistrel == 0) {
            x11_prefix(xdev);
            errprintf(xdev->memory, "Cannot get Window ID from vistrel.\n");
            return fail_open(xdev, kq_error_ioerror);
        }
        xdev->win = static_cast<Window>(window);
    }

    XWindowAttributes attrs{};
    if (xdev->pwin) {
        xdev->win = static_cast<Window>(xdev->pwin);
        // The window ID comes from outside and may name nothing, so the request is made under the
        // catching handler and a bad ID becomes an error code, not the end of the program.
        if (!get_window_attributes(dpy, xdev->win, &attrs)) {
            x11_prefix(xdev);
            errprintf(xdev->memory, "Cannot get the attributes of window %ld.\n", xdev->pwin);
            return fail_open(xdev, kq_error_rangecheck);
        }
        xdev->scr = attrs.screen;
        xdev->cmap = attrs.colormap;
    } else if (xdev->vistrel) {
        if (!get_window_attributes(dpy, xdev->win, &attrs)) {
            x11_prefix(xdev);
            errprintf(xdev->memory, "Cannot get the attributes of window %ld.\n",
                      static_cast<long>(xdev->win));
            return fail_open(xdev, kq_error_rangecheck);
        }
        xdev->scr = attrs.screen;
        xdev->cmap = attrs.colormap;
        // The viewer's window gives the page size in pixels. With a destination pixmap this is
        // replaced below by the size of the pixmap, which is then what gets drawn on.
        xdev->width = attrs.width;
        xdev->height = attrs.height;
        x11_vistrel_page page;
        int code = read_vistrel_property(xdev, &page);
        if (code < 0) return fail_open(xdev, code);
        if (xdev->vistrel > 1) {
            // A page can have only one place for its off-screen copy: the property's backing
            // pixmap or the destination from the environment.
            if (page.bpixmap) {
                x11_prefix(xdev);
                errprintf(xdev->memory, "Both destination and backing pixmap specified.\n");
                return fail_open(xdev, kq_error_rangecheck);
            }
            xdev->dest = static_cast<Drawable>(dest);
            unsigned gw = 0, gh = 0;
            if (!get_geometry(dpy, xdev->dest, &gw, &gh)) {
                x11_prefix(xdev);
                errprintf(xdev->memory, "Cannot get the geometry of pixmap %ld.\n", dest);
                return fail_open(xdev, kq_error_rangecheck);
            }
            xdev->width = static_cast<int>(gw);
            xdev->height = static_cast<int>(gh);
        }
        xdev->bpixmap = static_cast<Pixmap>(page.bpixmap);
        // The only failure is an orientation other than 0, 90, 180 or 270. The matrix is stored in
        // the device and later handed out by x_get_initial_matrix.
        if (x11_viewer_matrix(&page, xdev->initial_matrix) < 0) {
            x11_prefix(xdev);
            errprintf(xdev->memory, "Unsupported orientation %d in the vistrel property.\n",
                      page.orientation);
            return fail_open(xdev, kq_error_rangecheck);
        }
        xdev->HWResolution[0] = xdev->MarginsHWResolution[0] = page.xres;
        xdev->HWResolution[1] = xdev->MarginsHWResolution[1] = page.yres;
        // The margins widen the box outwards on all four sides: llx 0 with a left margin of 18
        // gives -18, and urx 612 with a right margin of 18 gives 630.
        xdev->ImagingBBox[0] = static_cast<float>(page.llx - page.left);
        xdev->ImagingBBox[1] = static_cast<float>(page.lly - page.bottom);
        xdev->ImagingBBox[2] = static_cast<float>(page.urx + page.right);
        xdev->ImagingBBox[3] = static_cast<float>(page.ury + page.top);
        // The box is kept but not switched on: the library reads an imaging
        // box in the graphics state's default matrix, which the PCL
        // interpreters change, and would clip their pages away.  The page
        // box plus margins never clips more than the page anyway.
        xdev->ImagingBBox_set = 0;
    } else {
        xdev->scr = DefaultScreenOfDisplay(dpy);
        xdev->cmap = DefaultColormapOfScreen(xdev->scr);
        attrs.visual = DefaultVisualOfScreen(xdev->scr);
        // A TrueColor visual lets pixels be computed from the masks, with no cells to allocate.
        // One is looked for in the order of the depths listed; if the screen has none, the default
        // visual stays and the colours come from its colormap.
        if (attrs.visual->c_class != TrueColor) {
            static const int depths[] = {24, 32, 16, 15};
            XVisualInfo match;
            for (int depth : depths) {
                if (XMatchVisualInfo(dpy, XScreenNumberOfScreen(xdev->scr), depth, TrueColor,
                                     &match)) {
                    attrs.visual = match.visual;
                    // A colormap belongs to one visual, so the default one cannot be used with the
                    // visual just chosen.
                    xdev->cmap = XCreateColormap(dpy, RootWindowOfScreen(xdev->scr),
                                                 match.visual, AllocNone);
                    break;
                }
            }
        }
    }

    {
        // The visual ID is unique on the display, so this yields the full record, with depth,
        // class and masks, for the visual chosen above. The record is Xlib's memory and
        // kdev_x_close releases it.
        XVisualInfo templ{};
        templ.visualid = XVisualIDFromVisual(attrs.visual);
        int n = 0;
        xdev->vinfo = XGetVisualInfo(dpy, VisualIDMask, &templ, &n);
        if (!xdev->vinfo) {
            x11_prefix(xdev);
            errprintf(xdev->memory, "Cannot get XVisualInfo.\n");
            return fail_open(xdev, kq_error_ioerror);
        }
    }

    {
        const XErrorHandler previous = XSetErrorHandler(x_catch_free_colors);
        // On a second open the filter is already installed. Saving it as its own successor would
        // make it call itself without end on the first error it passes on.
        if (previous != x_catch_free_colors) x_error_handler = previous;
    }

    // Toolkit resources, through a second connection that lives only here.
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    XtAppSetFallbackResources(app, kdev_x_fallback_resources);
    // An empty argument list: the toolkit gets no command line options from this program.
    int argc = 0;
    char* argv[] = {nullptr};
    Display* xt_dpy = XtOpenDisplay(app, nullptr, "talvery", "Talvery", nullptr, 0, &argc, argv);
    Widget toplevel = nullptr;
    if (xt_dpy) {
        toplevel = XtAppCreateShell(nullptr, "Talvery", applicationShellWidgetClass, xt_dpy,
                                    nullptr, 0);
        // The strings stored in res belong to the toolkit and last only as long as its connection,
        // so whatever needs them has to run before that is closed.
        XtGetApplicationResources(toplevel, &xdev->res, kdev_x_resources, kdev_x_resource_count,
                                  nullptr, 0);
        // The pixels are the default colormap's: take the same colours in ours.
        XColor xc;
        // The colour's RGB value is read from the default colormap and allocated in the device's
        // own, and XAllocColor writes the resulting pixel back into xc. When both colormaps are
        // the same this merely takes another reference.
        xc.pixel = xdev->res.foreground;
        XQueryColor(dpy, DefaultColormapOfScreen(xdev->scr), &xc);
        XAllocColor(dpy, xdev->cmap, &xc);
        xdev->res.foreground = xc.pixel;
        xc.pixel = xdev->res.background;
        XQueryColor(dpy, DefaultColormapOfScreen(xdev->scr), &xc);
        XAllocColor(dpy, xdev->cmap, &xc);
        xdev->res.background = xc.pixel;
    } else {
        // No toolkit connection: the built-in defaults.
        xdev->res = x11_resources{};
        xdev->res.background = WhitePixelOfScreen(xdev->scr);
        xdev->res.foreground = BlackPixelOfScreen(xdev->scr);
        xdev->res.borderColor = xdev->res.foreground;
        xdev->res.borderWidth = 1;
        xdev->res.maxGrayRamp = 128;
        xdev->res.maxRGBRamp = 5;
        xdev->res.palette = const_cast<char*>("Color");
        xdev->res.useBackingPixmap = xdev->res.useExternalFonts = xdev->res.useFontExtensions =
            xdev->res.useScalableFonts = xdev->res.useXPutImage = xdev->res.useXSetTile = True;
    }

    // Runs while the toolkit is still there, because it reads the palette string in res.
    int code = kdev_x_setup_colors(xdev);
    if (code < 0) {
        if (toplevel) XtDestroyWidget(toplevel);
        if (xt_dpy) XtCloseDisplay(xt_dpy);
        XtDestroyApplicationContext(app);
        xdev->res.palette = nullptr;
        return fail_open(xdev, code);
    }

    // The font maps are also toolkit strings, so they are scanned before the toolkit is taken
    // down.
    if (xdev->res.useExternalFonts) kdev_x_scan_font_resources(xdev);

    if (!xdev->vistrel) {
        // 1152 is the prototype's resolution, so finding it here means that none has been chosen
        // and one is picked for the screen. The prototype's 9792 x 12672 pixels at 1152 give the
        // page size as 8.5 x 11 inches. Any other resolution is kept as it is.
        if (xdev->HWResolution[0] == 1152 || xdev->HWResolution[1] == 1152) {
            const float page_w = xdev->width / xdev->HWResolution[0];
            const float page_h = xdev->height / xdev->HWResolution[1];
            int sw, sh, swmm, shmm;
            seams_of(xdev).screen_metrics(xdev, &sw, &sh, &swmm, &shmm);
            int aw, ah;
            available_area(xdev, &aw, &ah);
            float xres, yres;
            // Setting either resource turns the fitting off for both axes, and one left at zero
            // falls to the 75 below: xResolution 100 alone gives 100 by 75.
            if (xdev->res.xResolution != 0 || xdev->res.yResolution != 0) {
                xres = xdev->res.xResolution;
                yres = xdev->res.yResolution;
            } else {
                xres = yres = x11_fit_resolution(sw, sh, swmm, shmm, page_w, page_h);
            }
            if (xres <= 0) xres = 75;
            if (yres <= 0) yres = 75;
            xdev->HWResolution[0] = xdev->MarginsHWResolution[0] = xres;
            xdev->HWResolution[1] = xdev->MarginsHWResolution[1] = yres;
            // With the 85.74 dpi of a 1000 x 1000 screen, a width of 9792 becomes 8.5 * 85.74 =
            // 728, or the available width if that is smaller.
            if (xdev->width > aw) {
                const int fit = static_cast<int>(page_w * xres);
                xdev->width = aw < fit ? aw : fit;
            }
            if (xdev->height > ah) {
                const int fit = static_cast<int>(page_h * yres);
                xdev->height = ah < fit ? ah : fit;
            }
            // The media size follows the whole pixels actually used, so 728 pixels at 85.74 dpi
            // become about 611 points and not 612.
            xdev->MediaSize[0] = xdev->width / xres * 72;
            xdev->MediaSize[1] = xdev->height / yres * 72;
        }
        XSizeHints hints{};
        hints.x = hints.y = 0;
        hints.width = xdev->width;
        hints.height = xdev->height;
        hints.flags = PSize | PPosition;
        if (xdev->res.geometry && *xdev->res.geometry) {
            char def[64];
            std::snprintf(def, sizeof def, "%dx%d+%d+%d", xdev->width, xdev->height, 0, 0);
            int gravity = 0;
            const int bits = XWMGeometry(dpy, XScreenNumberOfScreen(xdev->scr),
                                         xdev->res.geometry, def, xdev->res.borderWidth, &hints,
                                         &hints.x, &hints.y, &hints.width, &hints.height, &gravity);
            // A position named in the geometry resource is marked as the user's choice, which
            // window managers treat with more respect than a program's.
            if (bits & (XValue | YValue)) hints.flags |= USPosition;
        }
        set_default_matrix(xdev);
        // A window that was given keeps its own size, and the matrix's vertical offset has to
        // follow it, since it was computed just above from the former height.
        if (xdev->pwin && attrs.width > 0 && attrs.height > 0) {
            xdev->width = attrs.width;
            xdev->height = attrs.height;
            xdev->initial_matrix[5] = static_cast<float>(xdev->height);
        } else if (!xdev->pwin) {
            XSetWindowAttributes xswa{};
            xswa.background_pixel = xdev->res.background;
            // Border pixel and colormap are given explicitly because the visual may differ from
            // the root window's; inheriting them would then make the server refuse the window with
            // BadMatch.
            xswa.border_pixel = xdev->res.borderColor;
            xswa.event_mask = ExposureMask;
            xswa.colormap = xdev->cmap;
            xdev->win = XCreateWindow(
                dpy, RootWindowOfScreen(xdev->scr), hints.x, hints.y,
                static_cast<unsigned>(xdev->width), static_cast<unsigned>(xdev->height),
                xdev->res.borderWidth, xdev->vinfo->depth, InputOutput, xdev->vinfo->visual,
                CWBackPixel | CWBorderPixel | CWEventMask | CWColormap, &xswa);
            XStoreName(dpy, xdev->win, "talvery");
            XSetWMNormalHints(dpy, xdev->win, &hints);
            XWMHints wm{};
            wm.flags = InputHint;
            // The window does not ask for the keyboard focus, as nothing here reads keys.
            wm.input = False;
            XSetWMHints(dpy, xdev->win, &wm);
        }
    }

    // The toolkit's strings die with it.
    if (toplevel) XtDestroyWidget(toplevel);
    if (xt_dpy) XtCloseDisplay(xt_dpy);
    XtDestroyApplicationContext(app);
    xdev->res.dingbatFonts = xdev->res.geometry = xdev->res.palette = nullptr;
    xdev->res.regularFonts = xdev->res.symbolFonts = nullptr;

    // These fields mirror state on the server, so they are reset together with the new graphics
    // context: FillSolid and GXcopy are what that context starts with, and the pixmaps of an
    // earlier session are gone.
    xdev->ht.pixmap = 0;
    xdev->ht.id = kx_no_bitmap_id;
    xdev->ht.width = xdev->ht.height = xdev->ht.raster = 0;
    xdev->ht.fore_c = xdev->ht.back_c = kx_no_color_index;
    xdev->fill_style = FillSolid;
    xdev->function = GXcopy;
    xdev->cp.pixmap = 0;
    xdev->cp.gc = nullptr;
    xdev->cp.raster = xdev->cp.height = 0;
    xdev->text.item_count = xdev->text.char_count = 0;
    {
        XGCValues gcv{};
        gcv.function = GXcopy;
        gcv.line_width = 0;
        gcv.line_style = LineSolid;
        gcv.cap_style = CapButt;
        gcv.join_style = JoinMiter;
        xdev->gc = XCreateGC(dpy, xdev->win,
                             GCFunction | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle,
                             &gcv);
    }
    init_image(xdev);
    // No drawing colour equals this value, so the record does not claim a foreground or background
    // that the new context has not been given.
    xdev->fore_color = xdev->back_color = kx_no_color_index;

    code = kdev_x_clear_window(xdev);
    if (code < 0) return fail_open(xdev, code);

    if (xdev->vistrel) {
        XSetWindowAttributes xswa{};
        xswa.override_redirect = True;
        // This one-pixel window is not mapped. It gives the viewer an address for NEXT: an event
        // sent without a mask goes to the client that created the window, which is this
        // connection. kdev_x_send_event passes its ID along.
        xdev->mwin = XCreateWindow(dpy, RootWindowOfScreen(xdev->scr), 0, 0, 1, 1, 0,
                                   CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect,
                                   &xswa);
        xdev->NEXT = XInternAtom(dpy, "NEXT", False);
        xdev->PAGE = XInternAtom(dpy, "PAGE", False);
        xdev->DONE = XInternAtom(dpy, "DONE", False);
        // The viewer's window going away ends the wait for NEXT.
        XSelectInput(dpy, xdev->win, StructureNotifyMask);
    } else {
        XMapWindow(dpy, xdev->win);
        XSync(dpy, False);
        if (!xdev->pwin) {
            XEvent event;
            // Drawing before the window is on the screen would be lost, so the open blocks until
            // the first event, which the ExposureMask set at creation provides. No such mask was
            // set on a window that was given, and waiting there could last forever.
            XNextEvent(dpy, &event);
        }
        // Copies would otherwise queue an event apiece, and outside the viewer protocol nothing
        // reads the queue. The next line turns off the window's own events for the same reason.
        XSetGraphicsExposures(dpy, xdev->gc, False);
        XSelectInput(dpy, xdev->win, NoEventMask);
    }
    xdev->ht.no_pixmap = XCreatePixmap(dpy, xdev->win, 1, 1,
                                       static_cast<unsigned>(xdev->vinfo->depth));
    return 0;
}

int x_close(kx_device* dev) { return kdev_x_close(x11_dev(dev)); }

int kdev_x_close(kx_device_X* xdev) {
    Display* dpy = xdev->dpy;
    // A record that is not open, or already closed, has nothing to release, so closing twice does
    // no harm.
    if (!dpy) return 0;
    // The result is ignored: a viewer that has gone away must not stop the rest of the close. This
    // comes first because the message needs the connection and both windows.
    if (xdev->vistrel && xdev->DONE) kdev_x_send_event(xdev, xdev->DONE);
    kdev_x_free_buffer(xdev);
    if (xdev->gc) {
        if (xdev->cp.gc) XFreeGC(dpy, xdev->cp.gc);
        XFreeGC(dpy, xdev->gc);
    }
    // Colours and fonts are given back through the connection, so both calls come before
    // XCloseDisplay.
    kdev_x_free_colors(xdev);
    kdev_x_free_fonts(xdev);
    if (xdev->vinfo) XFree(xdev->vinfo);
    if (xdev->scr && xdev->cmap && xdev->cmap != DefaultColormapOfScreen(xdev->scr))
        XFreeColormap(dpy, xdev->cmap);
    // Windows and pixmaps made on this connection are destroyed by the server when it closes, so
    // the code below only forgets their IDs. A window that belongs to another client stays.
    XCloseDisplay(dpy);
    xdev->dpy = nullptr;
    xdev->scr = nullptr;
    xdev->vinfo = nullptr;
    xdev->gc = nullptr;
    xdev->cp.gc = nullptr;
    xdev->cp.pixmap = 0;
    xdev->ht.pixmap = xdev->ht.no_pixmap = 0;
    xdev->bpixmap = 0;
    xdev->win = 0;
    xdev->dest = 0;
    xdev->mwin = 0;
    xdev->NEXT = xdev->PAGE = xdev->DONE = 0;
    return 0;
}

int x_sync(kx_device* dev) {
    kx_device_X* xdev = x11_dev(dev);
    // Drawing still held back by the device has to be sent first, or the sync would wait for the
    // server without it.
    update_do_flush(xdev);
    XSync(xdev->dpy, False);
    return 0;
}

int kdev_x_send_event(kx_device_X* xdev, Atom msg) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = xdev->dpy;
    event.xclient.window = xdev->win;
    event.xclient.message_type = msg;
    event.xclient.format = 32;
    // The viewer learns which window to answer and, if one was named, which pixmap holds the page;
    // dest is zero otherwise.
    event.xclient.data.l[0] = static_cast<long>(xdev->mwin);
    event.xclient.data.l[1] = static_cast<long>(xdev->dest);
    // The viewer may be gone: its window no longer exists.
    XSync(xdev->dpy, False);
    x_request_failed = false;
    const XErrorHandler old = XSetErrorHandler(x_catch_request);
    const Status sent = XSendEvent(xdev->dpy, xdev->win, False, 0, &event);
    // XSendEvent's own result covers only building the message. A window that no longer exists is
    // reported by the server later, so the sync brings that error in while the catching handler is
    // still installed.
    XSync(xdev->dpy, False);
    XSetErrorHandler(old);
    if (!sent || x_request_failed) return_error(kq_error_ioerror);
    return 0;
}

int x_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_X* xdev = x11_dev(dev);
    // The page must be complete on the server before the viewer hears of it, since the viewer may
    // copy or show it as soon as PAGE arrives.
    x_sync(dev);
    if (xdev->vistrel) {
        int code = kdev_x_send_event(xdev, xdev->PAGE);
        if (code < 0) return code;
        // If the viewer is gone or does not answer in time, the error is returned and the page is
        // not finished.
        code = wait_for_next(xdev);
        if (code < 0) return code;
    }
    return kx_finish_output_page(dev, num_copies, flush);
}

int x_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    kx_device_X* xdev = x11_dev(dev);
    // Outside viewer mode the library derives the matrix from size and resolution. Only a viewer's
    // page can be rotated or shifted, and its matrix comes from the property read at open.
    if (!xdev->vistrel) return kx_default_get_initial_matrix(dev, pmat);
    const float* m = xdev->initial_matrix;
    *pmat = {m[0], m[1], m[2], m[3], m[4], m[5]};
    return 0;
}

kx_device* x_get_page_device(kx_device* dev) {
    return x11_dev(dev)->IsPageDevice ? dev : nullptr;
}

// ---- Parameters ----------------------------------------------------------------------------

int kdev_x_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_X* xdev = x11_dev(dev);
    int code = kx_default_get_params(dev, plist);
    if (code < 0) return code;
    const std::int64_t window = xdev->pwin, max_bitmap = xdev->MaxBitmap;
    const bool is_page = xdev->IsPageDevice != 0;
    // The time is kept in milliseconds and shown in whole seconds, so the prototype's 60000
    // appears as 60.
    const int timeout = static_cast<int>(xdev->viewer_timeout_ms / 1000);
    if ((code = param_write_long(plist, "WindowID", &window)) < 0 ||
        (code = param_write_bool(plist, ".IsPageDevice", &is_page)) < 0 ||
        (code = param_write_long(plist, "MaxBitmap", &max_bitmap)) < 0 ||
        (code = param_write_int(plist, "MaxTempPixmap", &xdev->MaxTempPixmap)) < 0 ||
        (code = param_write_int(plist, "MaxTempImage", &xdev->MaxTempImage)) < 0 ||
        (code = param_write_int(plist, "MaxBufferedTotal", &xdev->MaxBufferedTotal)) < 0 ||
        (code = param_write_int(plist, "MaxBufferedArea", &xdev->MaxBufferedArea)) < 0 ||
        (code = param_write_int(plist, "MaxBufferedCount", &xdev->MaxBufferedCount)) < 0 ||
        (code = param_write_int(plist, "ViewerTimeout", &timeout)) < 0)
        return code;
    return 0;
}

// Works in two stages. The keys are first read into locals, so that a bad value leaves the device
// untouched, and the standard parameters are then applied. After that the result is fitted to the
// open window: a viewer's page keeps its old size, and any other window keeps its resolution and
// is resized if the pixel size changed.
int kdev_x_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_X* xdev = x11_dev(dev);
    const kx_device_X values = *xdev;   // the values before the call
    std::int64_t pwin = xdev->pwin, max_bitmap = xdev->MaxBitmap;
    bool is_page = xdev->IsPageDevice != 0;
    int temp_pixmap = xdev->MaxTempPixmap, temp_image = xdev->MaxTempImage;
    int total = xdev->MaxBufferedTotal, area = xdev->MaxBufferedArea,
        count = xdev->MaxBufferedCount;
    int timeout = static_cast<int>(xdev->viewer_timeout_ms / 1000);
    int ecode = 0, code;
    // Reading goes on after an error, so that each bad key is marked in the list; the code
    // returned is that of the last one. A local that no read has changed still holds the device's
    // current value.
    const auto read = [&](const char* key, int c) {
        if (c < 0) {
            ecode = c;
            param_signal_error(plist, key, c);
        }
    };
    read("WindowID", param_read_long(plist, "WindowID", &pwin));
    read(".IsPageDevice", param_read_bool(plist, ".IsPageDevice", &is_page));
    read("MaxBitmap", param_read_long(plist, "MaxBitmap", &max_bitmap));
    read("MaxTempPixmap", param_read_int(plist, "MaxTempPixmap", &temp_pixmap));
    read("MaxTempImage", param_read_int(plist, "MaxTempImage", &temp_image));
    read("MaxBufferedTotal", param_read_int(plist, "MaxBufferedTotal", &total));
    read("MaxBufferedArea", param_read_int(plist, "MaxBufferedArea", &area));
    read("MaxBufferedCount", param_read_int(plist, "MaxBufferedCount", &count));
    read("ViewerTimeout", param_read_int(plist, "ViewerTimeout", &timeout));
    if (ecode < 0) return ecode;

    // Stored before the standard parameters are applied, so the old value has to be put back if
    // they fail.
    xdev->IsPageDevice = is_page;
    if (pwin == xdev->pwin) {
        // Size and resolution may change without reopening.
        const int was_open = xdev->is_open;
        // The device passes as closed during the call, so that the library sees no open device to
        // close for a new size. The flag is restored before the code is looked at, on failure too.
        xdev->is_open = 0;
        code = kx_default_put_params(dev, plist);
        xdev->is_open = was_open;
    } else {
        code = kx_default_put_params(dev, plist);
    }
    if (code < 0) {
        xdev->IsPageDevice = values.IsPageDevice;
        return code;
    }
    if (pwin != xdev->pwin) {
        // The connection belongs to the old window, so it is closed before the new ID is stored.
        // The next open then uses the new window, and the adjustments for an open device below are
        // skipped.
        if (xdev->is_open) kq_closedevice(dev);
        xdev->pwin = static_cast<long>(pwin);
    }

    bool clear = false;
    if (xdev->is_open) {
        if (xdev->vistrel) {
            // The viewer decides the page's size and resolution.
            xdev->width = values.width;
            xdev->height = values.height;
            xdev->HWResolution[0] = values.HWResolution[0];
            xdev->HWResolution[1] = values.HWResolution[1];
            xdev->MediaSize[0] = values.MediaSize[0];
            xdev->MediaSize[1] = values.MediaSize[1];
        } else if (xdev->width != values.width || xdev->height != values.height ||
                   xdev->HWResolution[0] != values.HWResolution[0] ||
                   xdev->HWResolution[1] != values.HWResolution[1]) {
            // The window keeps the resolution chosen at open; the page's
            // pixel size follows its media at that resolution, so that a new
            // resolution alone changes nothing.
            if (xdev->HWResolution[0] != values.HWResolution[0] ||
                xdev->HWResolution[1] != values.HWResolution[1]) {
                // Take a window opened at 100 dpi with a page 612 points wide, 850 pixels. A
                // request for 200 dpi has made the width 1700; recomputed at 100 dpi it is 612 *
                // 100 / 72 = 850 again, so dw is 0 and the window is left alone. Adding 0.5 before
                // floor rounds to the nearest pixel.
                xdev->width = static_cast<int>(
                    std::floor(xdev->MediaSize[0] * values.HWResolution[0] / 72 + 0.5));
                xdev->height = static_cast<int>(
                    std::floor(xdev->MediaSize[1] * values.HWResolution[1] / 72 + 0.5));
            }
            xdev->HWResolution[0] = values.HWResolution[0];
            xdev->HWResolution[1] = values.HWResolution[1];
            int aw, ah;
            available_area(xdev, &aw, &ah);
            if (xdev->width > aw) xdev->width = aw;
            if (xdev->height > ah) xdev->height = ah;
            // The media size is worked out again after the limits, so that it describes the pixels
            // the window really has.
            xdev->MediaSize[0] = xdev->width / xdev->HWResolution[0] * 72;
            xdev->MediaSize[1] = xdev->height / xdev->HWResolution[1] * 72;
            const int dw = xdev->width - values.width, dh = xdev->height - values.height;
            if (dw || dh) {
                XResizeWindow(xdev->dpy, xdev->win, static_cast<unsigned>(xdev->width),
                              static_cast<unsigned>(xdev->height));
                // The backing pixmap has the old size, so it is dropped, and clear asks for
                // kdev_x_clear_window at the end.
                if (xdev->bpixmap) {
                    XFreePixmap(xdev->dpy, xdev->bpixmap);
                    xdev->bpixmap = 0;
                }
                xdev->dest = 0;
                clear = true;
                // The matrix set at open for such a window has m[1] zero and m[0] positive, so
                // m[5], the height in pixels, grows by dh. From 1000 to 900 rows dh is -100, and
                // the page's bottom edge stays at the bottom of the window.
                float* m = xdev->initial_matrix;
                if (m[1] < 0) {
                    m[4] += static_cast<float>(dh);
                    m[5] += static_cast<float>(dw);
                } else if (m[1] == 0) {
                    if (m[0] < 0)
                        m[4] += static_cast<float>(dw);
                    else
                        m[5] += static_cast<float>(dh);
                }
            }
        }
    }
    xdev->MaxTempPixmap = temp_pixmap;
    xdev->MaxTempImage = temp_image;
    xdev->MaxBufferedTotal = total;
    xdev->MaxBufferedArea = area;
    xdev->MaxBufferedCount = count;
    xdev->viewer_timeout_ms = static_cast<long>(timeout) * 1000;
    // A change of this limit also calls for a fresh start of the drawing surface, while the other
    // limits just above are simply stored.
    if (max_bitmap != xdev->MaxBitmap) {
        xdev->MaxBitmap = static_cast<long>(max_bitmap);
        clear = true;
    }
    // This runs last because clearing must see the new size and limits. A device closed above for
    // a new window has nothing to clear.
    if (clear && xdev->is_open) return kdev_x_clear_window(xdev);
    return 0;
}

int kdev_x_finish_copydevice(kx_device* dev, const kx_device*) {
    kx_device_X* xdev = x11_dev(dev);
    // A copied record holds the same pointers and IDs as its source, which still owns them. They
    // are dropped here so that the copy starts closed and cannot free or draw on the source's
    // connection, fonts, buffer or colours; with dpy null, kdev_x_close on the copy returns at
    // once.
    xdev->is_open = 0;
    xdev->regular_fonts = xdev->symbol_fonts = xdev->dingbat_fonts = nullptr;
    xdev->xfonts_live = nullptr;
    xdev->text.item_count = xdev->text.char_count = 0;
    xdev->target = nullptr;
    xdev->buffer = nullptr;
    xdev->buffer_size = 0;
    xdev->dpy = nullptr;
    xdev->scr = nullptr;
    xdev->vinfo = nullptr;
    xdev->win = 0;
    xdev->bpixmap = 0;
    xdev->dest = 0;
    xdev->cp.pixmap = 0;
    xdev->cp.gc = nullptr;
    xdev->ht.pixmap = 0;
    xdev->gc = nullptr;
    xdev->is_buffered = 0;
    xdev->cman = x11_cman_t{};
    // The copy starts with the prototype's routine, whatever the source's table held when it was
    // copied.
    xdev->procs.fill_rectangle = kq_x11_device.procs.fill_rectangle;
    return 0;
}

// ---- Prototypes -----------------------------------------------------------------------------

const kq_struct_type_t st_device_X = kq_make_struct_type_procs(
    sizeof(kx_device_X), "kx_device_X", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

namespace {

constexpr kx_device_X make_x11_prototype(const char* name, int alpha_bits, long max_bitmap) {
    kx_device_X d{};
    // These values describe an 8-bit RGB screen and apply until the open, when kdev_x_setup_colors
    // sets them for the real visual.
    kx_device_color_info ci = kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24,
                                                 kx_cinfo_no_gray_index, 255, 255, 256, 256,
                                                 "DeviceRGB");
    ci.anti_alias.text_bits = alpha_bits;
    ci.anti_alias.graphics_bits = alpha_bits;
    // 9792 x 12672 pixels at 1152 dpi are 8.5 x 11 inches. kdev_x_open compares with this 1152 to
    // tell whether a resolution was chosen, so the two must change together.
    static_cast<kx_device&>(d) = kx_make_prototype(
        sizeof(kx_device_X), name, 9792, 12672, 1152, 1152, ci,
        {
            .open_device = x_open,                                // open_device
            .get_initial_matrix = x_get_initial_matrix,           // get_initial_matrix
            .sync_output = x_sync,                                // sync_output
            .output_page = x_output_page,                         // output_page
            .close_device = x_close,                              // close_device
            .map_rgb_color = kdev_x_map_rgb_color,                // map_rgb_color
            .map_color_rgb = kdev_x_map_color_rgb,                // map_color_rgb
            .fill_rectangle = x_fill_rectangle,                   // fill_rectangle
            .copy_mono = x_copy_mono,                             // copy_mono
            .copy_color = x_copy_color,                           // copy_color
            .get_params = kdev_x_get_params,                      // get_params
            .put_params = kdev_x_put_params,                      // put_params
            .get_xfont_procs = kdev_x_get_xfont_procs,            // get_xfont_procs
            .get_page_device = x_get_page_device,                 // get_page_device
            .strip_tile_rectangle = x_strip_tile_rectangle,       // strip_tile_rectangle
            .begin_typed_image = x_begin_typed_image,             // begin_typed_image
            .get_bits_rectangle = x_get_bits_rectangle,           // get_bits_rectangle
            .finish_copydevice = kdev_x_finish_copydevice,        // finish_copydevice
        });
    d.struct_type = &st_device_X;
    d.white_is_opaque = 1;
    // Real pixel values are known only once a screen is open, so until then the colours hold the
    // no-colour value.
    d.black = d.white = d.transparent = kx_no_color_index;
    d.IsPageDevice = 1;
    d.MaxBitmap = max_bitmap;
    d.MaxTempPixmap = 20000;
    d.MaxTempImage = 5000;
    d.MaxBufferedTotal = 100000;
    d.MaxBufferedArea = 100000;
    // With INT_MAX the number of buffered operations sets no practical limit; the total and the
    // area do.
    d.MaxBufferedCount = INT_MAX;
    d.viewer_timeout_ms = 60000;
    d.fore_color = d.back_color = kx_no_color_index;
    d.colors_or = d.colors_and = 0;
    return d;
}

}  // namespace

// The two devices share all their code and differ in name, in the bits of smoothing for text and
// graphics (1 or 4), and in MaxBitmap, which is 0 here and large for the smoothing one.
const kx_device_X kq_x11_device = make_x11_prototype("x11", 1, 0);
const kx_device_X kq_x11alpha_device = make_x11_prototype("x11alpha", 4, 50000000);

}  // namespace corvane
