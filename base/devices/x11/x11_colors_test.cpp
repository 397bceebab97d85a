// Colours of the X11 display device against private virtual X servers: a
// TrueColor screen (colormap built from the visual's masks), an 8-bit
// PseudoColor screen (colour cube, gray ramp, dynamic colours), the
// refusals, and the X error filters.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/devices/x11/x11_device.h"
#include "base/testing/test_env.h"
#include "base/testing/xvfb_fixture.h"

namespace corvane {
namespace {

// A device record wired to the server's default screen, visual and
// colormap, with the resources' defaults, as open leaves it before the
// colour set-up.
struct x11_color_rig {
    // When the display cannot be opened the constructor stops with dpy null and xdev unfilled, so
    // a test has to assert on dpy before it touches the record. The destructor makes the same
    // check.
    explicit x11_color_rig(kq_memory_t* mem) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        // Clearing the raw bytes gives the colour code null pointers and zero counts to start
        // from. The cast to void* states that overwriting a class object this way is intended.
        std::memset(static_cast<void*>(&xdev), 0, sizeof xdev);
        xdev.memory = mem;
        xdev.dpy = dpy;
        xdev.scr = DefaultScreenOfDisplay(dpy);
        xdev.cmap = DefaultColormapOfScreen(xdev.scr);
        xdev.win = RootWindowOfScreen(xdev.scr);
        XVisualInfo templ{};
        templ.visualid = XVisualIDFromVisual(DefaultVisualOfScreen(xdev.scr));
        int n = 0;
        XVisualInfo* list = XGetVisualInfo(dpy, VisualIDMask, &templ, &n);
        if (list) {
            // The record is copied so that Xlib's list can be freed at once and so that a test can
            // edit the visual, as the depth refusal does.
            vinfo = list[0];
            XFree(list);
        }
        // This points into the rig itself, so a rig must not be copied or moved once it is built.
        xdev.vinfo = &vinfo;
        xdev.res.foreground = BlackPixelOfScreen(xdev.scr);
        xdev.res.background = WhitePixelOfScreen(xdev.scr);
        xdev.res.maxGrayRamp = 128;
        xdev.res.maxRGBRamp = 5;
        // A writable buffer takes the place of a literal because tests overwrite the palette name
        // between construction and setup().
        std::strcpy(palette, "Color");
        xdev.res.palette = palette;
    }
    ~x11_color_rig() {
        if (!dpy) return;
        // The colours go back while the connection is still open. kdev_x_close would not do here:
        // it passes vinfo to XFree, and in the rig vinfo is a member, not Xlib's memory.
        kdev_x_free_colors(&xdev);
        XCloseDisplay(dpy);
    }
    int setup() { return kdev_x_setup_colors(&xdev); }
    // Components are 16-bit, 0 to 0xFFFF. The result is a pixel value, or kx_no_color_index when
    // the device cannot supply the colour.
    kx_color_index map(kx_color_value r, kx_color_value g, kx_color_value b) {
        const kx_color_value cv[3] = {r, g, b};
        return kdev_x_map_rgb_color(&xdev, cv);
    }

    Display* dpy = nullptr;
    XVisualInfo vinfo{};
    kx_device_X xdev;
    char palette[32];
};

class X11ColorsTrueColor : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "640x480x24"; }
    testing::test_env env;
};

TEST_F(X11ColorsTrueColor, MasksGiveExactPixelsWithoutAllocating) {
    x11_color_rig rig(env.mem());
    ASSERT_NE(rig.dpy, nullptr);
    ASSERT_EQ(rig.vinfo.c_class, TrueColor);
    ASSERT_EQ(rig.setup(), 0);
    // The three maxima and multipliers describe a pixel as red * 65536 + green * 256 + blue, with
    // 8 bits for each component. The pixel checks below rest on that layout.
    const XStandardColormap* m = rig.xdev.cman.std_cmap.map;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->red_max, 255u);
    EXPECT_EQ(m->green_max, 255u);
    EXPECT_EQ(m->blue_max, 255u);
    EXPECT_EQ(m->red_mult, 65536u);
    EXPECT_EQ(m->green_mult, 256u);
    EXPECT_EQ(m->blue_mult, 1u);
    EXPECT_EQ(rig.xdev.color_info.num_components, 3);
    EXPECT_EQ(rig.xdev.color_info.depth, 24);
    EXPECT_EQ(rig.xdev.color_info.dither_colors, 256u);
    EXPECT_EQ(rig.xdev.color_info.max_color, 255u);

    // The top byte of each component is its level: 0x80, 0x40 and 0xFF, which pack to 0x8040FF.
    EXPECT_EQ(rig.map(0x8000, 0x4000, 0xFFFF), 0x8040FFu);
    EXPECT_EQ(rig.xdev.cman.dynamic.used, 0) << "an exact colour allocates nothing";
    kx_color_value rgb[3];
    ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, 0x8040FF, rgb), 0);
    // Going back, an 8-bit level is repeated in both bytes, so 0x80 becomes 0x8080 and not the
    // 0x8000 that was asked for.
    EXPECT_EQ(rgb[0], 0x8080);
    EXPECT_EQ(rgb[1], 0x4040);
    EXPECT_EQ(rgb[2], 0xFFFF);

    ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, rig.xdev.res.foreground, rgb), 0);
    // The OR is zero only if all three components are zero; the AND for the background below is
    // 0xFFFF only if all three are full.
    EXPECT_EQ(rgb[0] | rgb[1] | rgb[2], 0);
    ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, rig.xdev.res.background, rgb), 0);
    EXPECT_EQ(rgb[0] & rgb[1] & rgb[2], 0xFFFF);
    EXPECT_EQ(rig.map(0, 0, 0), rig.xdev.res.foreground);
    EXPECT_EQ(rig.map(0xFFFF, 0xFFFF, 0xFFFF), rig.xdev.res.background);
    // Every level round-trips through its pixel.
    for (unsigned level = 0; level < 256; level += 17) {
        // Multiplying by 257 repeats the byte: level 17 (0x11) gives 4369 (0x1111), and the
        // expected pixel is 0x111111. The step of 17 runs from 0 to 255 exactly.
        const kx_color_value v = static_cast<kx_color_value>(level * 257);
        const kx_color_index p = rig.map(v, v, v);
        EXPECT_EQ(p, level << 16 | level << 8 | level);
        ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, p, rgb), 0);
        EXPECT_EQ(rgb[1], v);
    }
}

TEST_F(X11ColorsTrueColor, PaletteGrayOnAColourVisual) {
    x11_color_rig rig(env.mem());
    ASSERT_NE(rig.dpy, nullptr);
    // The lower-case spelling has to be accepted, with the normal spelling stored in the device's
    // own palette_copy.
    std::strcpy(rig.palette, "gray");
    ASSERT_EQ(rig.setup(), 0);
    EXPECT_STREQ(rig.xdev.palette_copy, "Gray");
    EXPECT_STREQ(rig.palette, "gray") << "the toolkit's string is left alone";
    EXPECT_EQ(rig.xdev.color_info.num_components, 1);
    EXPECT_EQ(rig.xdev.color_info.gray_index, 0);
    EXPECT_GT(rig.xdev.color_info.dither_grays, 2u);
}

TEST_F(X11ColorsTrueColor, Refusals) {
    // Depth 3 (no server offers one: the visual record is injected).
    {
        x11_color_rig rig(env.mem());
        ASSERT_NE(rig.dpy, nullptr);
        // xdev.vinfo points at this member, so the edit is what the colour set-up sees.
        rig.vinfo.depth = 3;
        env.clear_output();
        EXPECT_EQ(rig.setup(), -15);
        EXPECT_NE(env.err().find("Unsupported X visual depth: 3\n"), std::string::npos) << env.err();
    }
    {
        x11_color_rig rig(env.mem());
        ASSERT_NE(rig.dpy, nullptr);
        std::strcpy(rig.palette, "Pink");
        env.clear_output();
        EXPECT_EQ(rig.setup(), -15);
        EXPECT_NE(env.err().find("Unknown palette: Pink\n"), std::string::npos) << env.err();
        // A refused palette must not leave a colour table behind in the record.
        EXPECT_EQ(rig.xdev.cman.color_to_rgb.values, nullptr);
    }
    // The viewer's colour property: malformed values, wrong type.
    struct {
        const char* text;
        Atom type;
        bool ok;
    } const cases[] = {
        {"x 5", XA_STRING, false},
        {"Color 5", XA_STRING, false},
        {"Pink 0 1", XA_STRING, false},
        {"Gray 0 16777215", XA_INTEGER, false},
        {"Gray 0 16777215", XA_STRING, true},
    };
    // The first three texts fail by form or by palette name and the fourth only by its property
    // type. The fifth has the same text as the fourth with the right type, which shows that the
    // type alone made the difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        x11_color_rig rig(env.mem());
        ASSERT_NE(rig.dpy, nullptr);
        const Window w = XCreateSimpleWindow(rig.dpy, rig.xdev.win, 0, 0, 10, 10, 0, 0, 0);
        XChangeProperty(rig.dpy, w, XInternAtom(rig.dpy, "VISTREL_COLORS", False), c.type, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(c.text),
                        static_cast<int>(std::strlen(c.text)));
        XSync(rig.dpy, False);
        // The window stands in for a viewer's: the property is looked up on xdev.win, and a
        // nonzero vistrel turns the lookup on.
        rig.xdev.win = w;
        rig.xdev.vistrel = 1;
        env.clear_output();
        const int code = rig.setup();
        if (c.ok) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(rig.xdev.color_info.num_components, 1);
            // The last number of the property replaces the background pixel taken from the screen.
            EXPECT_EQ(rig.xdev.res.background, 16777215u);
        } else {
            EXPECT_EQ(code, -15);
            EXPECT_NE(env.err().find("Malformed VISTREL_COLOR property.\n"), std::string::npos)
                << env.err();
        }
    }
}

// The handler the test installs before the device's filter.
int x11_colors_test_errors = 0;
int x11_colors_test_last_request = 0;
// Returning, where Xlib's default handler would end the program, lets the test count errors and
// look at the request that caused them.
int x11_colors_test_handler(Display*, XErrorEvent* e) {
    ++x11_colors_test_errors;
    x11_colors_test_last_request = e->request_code;
    return 0;
}

TEST_F(X11ColorsTrueColor, FreeColorsFilterPassesOtherErrorsOn) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const XErrorHandler before = XSetErrorHandler(x11_colors_test_handler);
    // XSetErrorHandler returns the handler it replaces, so x_error_handler now holds the test's
    // handler and the filter has somewhere to pass other errors. kdev_x_open chains the two in the
    // same way.
    x_error_handler = XSetErrorHandler(x_catch_free_colors);
    x11_colors_test_errors = 0;

    // Freeing a cell nobody allocated: an error of X_FreeColors, ignored.
    unsigned long pixel = 0x123456;
    XFreeColors(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &pixel, 1, 0);
    // X errors arrive asynchronously. The round trip makes sure that an error from the request
    // above has been delivered before the count is read.
    XSync(dpy, False);
    EXPECT_EQ(x11_colors_test_errors, 0);

    // A BadValue of another request reaches the earlier handler.
    XCreatePixmap(dpy, DefaultRootWindow(dpy), 0, 0, 24);
    XSync(dpy, False);
    EXPECT_EQ(x11_colors_test_errors, 1);
    EXPECT_EQ(x11_colors_test_last_request, 53);   // X_CreatePixmap

    // Both globals are put back, since the handlers belong to the process and would otherwise stay
    // in force for later tests.
    XSetErrorHandler(before);
    x_error_handler = nullptr;
    XCloseDisplay(dpy);
}

class X11ColorsPseudoColor : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "640x480x8"; }
    testing::test_env env;
};

TEST_F(X11ColorsPseudoColor, CubeOfFiveLevels) {
    x11_color_rig rig(env.mem());
    ASSERT_NE(rig.dpy, nullptr);
    ASSERT_EQ(rig.vinfo.c_class, PseudoColor);
    ASSERT_EQ(rig.vinfo.colormap_size, 256);
    ASSERT_EQ(rig.setup(), 0);
    EXPECT_EQ(rig.xdev.cman.std_cmap.map, nullptr);
    ASSERT_NE(rig.xdev.cman.dither_ramp.pixels, nullptr);
    // The size is the edge of the cube: 5 levels for each component make 125 colours, which fit in
    // 256 cells.
    EXPECT_EQ(rig.xdev.cman.dither_ramp.size, 5);
    EXPECT_EQ(rig.xdev.color_info.dither_colors, 5u);
    EXPECT_EQ(rig.xdev.color_info.num_components, 3);
    // Cube colours come back as their levels.
    const kx_color_index p = rig.map(16383, 32767, 49151);   // levels 1, 2, 3
    ASSERT_NE(p, kx_no_color_index);
    kx_color_value rgb[3];
    ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, p, rgb), 0);
    EXPECT_EQ(rgb[0] & 0xFF00, 0x3F00);
    EXPECT_EQ(rgb[1] & 0xFF00, 0x7F00);
    EXPECT_EQ(rgb[2] & 0xFF00, 0xBF00);
    EXPECT_EQ(rig.xdev.cman.dynamic.used, 0);
}

TEST_F(X11ColorsPseudoColor, GrayPaletteUsesARamp) {
    x11_color_rig rig(env.mem());
    ASSERT_NE(rig.dpy, nullptr);
    std::strcpy(rig.palette, "gray");
    ASSERT_EQ(rig.setup(), 0);
    EXPECT_STREQ(rig.xdev.palette_copy, "Gray");
    EXPECT_EQ(rig.xdev.color_info.num_components, 1);
    ASSERT_NE(rig.xdev.cman.dither_ramp.pixels, nullptr);
    // min(number of RGB values, 128), at most half the colormap.
    EXPECT_EQ(rig.xdev.cman.dither_ramp.size, 128);
    EXPECT_EQ(rig.xdev.color_info.dither_grays, 128u);
}

TEST_F(X11ColorsPseudoColor, FewFreeCellsShrinkTheCube) {
    // A private colormap (the default one holds the server's own colours),
    // all but `free` of whose cells another client takes first.
    const struct {
        int free;
        int edge;
    } cases[] = {{256, 5}, {100, 4}, {40, 3}, {20, 2}};
    // The expected edge is the largest whose cube fits the free cells: 125 fit in 256, 64 in 100
    // (125 do not), 27 in 40 (64 do not) and 8 in 20 (27 do not).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        x11_color_rig rig(env.mem());
        ASSERT_NE(rig.dpy, nullptr);
        const Colormap cmap =
            XCreateColormap(rig.dpy, rig.xdev.win, rig.vinfo.visual, AllocNone);
        // The second connection uses this colormap by its ID, so the server must have created it
        // before that client's requests arrive.
        XSync(rig.dpy, False);
        rig.xdev.cmap = cmap;
        Display* hog = XOpenDisplay(nullptr);
        ASSERT_NE(hog, nullptr);
        int taken = 0;
        unsigned long px = 0;
        // One cell is taken at a time, so that the loop can stop at the exact count and a failed
        // allocation shows up as a smaller taken.
        while (taken < 256 - c.free && XAllocColorCells(hog, cmap, False, nullptr, 0, &px, 1))
            ++taken;
        XSync(hog, False);
        EXPECT_EQ(taken, 256 - c.free);
        ASSERT_EQ(rig.setup(), 0);
        EXPECT_EQ(rig.xdev.cman.dither_ramp.size, c.edge);
        EXPECT_EQ(rig.xdev.color_info.dither_colors, static_cast<std::uint32_t>(c.edge));
        XCloseDisplay(hog);
        // The cells are released before their colormap goes. The rig's destructor calls this
        // function again, so it must bear a second call with nothing left to free.
        kdev_x_free_colors(&rig.xdev);
        XFreeColormap(rig.dpy, cmap);
    }
}

TEST_F(X11ColorsPseudoColor, DynamicColoursAreHashedAndLimited) {
    x11_color_rig rig(env.mem());
    ASSERT_NE(rig.dpy, nullptr);
    rig.xdev.res.maxRGBRamp = 2;   // a 2-level cube: most colours are dynamic
    ASSERT_EQ(rig.setup(), 0);
    ASSERT_NE(rig.xdev.cman.dynamic.colors, nullptr);
    const int max_used = rig.xdev.cman.dynamic.max_used;
    EXPECT_EQ(max_used, 256);
    const kx_color_index first = rig.map(0x1200, 0x3400, 0x5600);
    ASSERT_NE(first, kx_no_color_index);
    EXPECT_EQ(rig.xdev.cman.dynamic.used, 1);
    // A repeated colour must give the same pixel and leave the used count at 1, so it takes no
    // second cell.
    EXPECT_EQ(rig.map(0x1200, 0x3400, 0x5600), first) << "found again in the table";
    EXPECT_EQ(rig.xdev.cman.dynamic.used, 1);
    kx_color_value rgb[3];
    ASSERT_EQ(kdev_x_map_color_rgb(&rig.xdev, first, rgb), 0);
    EXPECT_EQ(rgb[0], 0x1200);
    EXPECT_EQ(rgb[2], 0x5600);

    // Distinct colours until the table is full; the server runs out of
    // cells too (256 minus black, white and the cube), and from then on a
    // new colour gets the no-colour value.
    int refused = 0;
    // The 600 colours are all distinct: r steps through 256 values and g goes up each time r
    // wraps, from 0x1000 through 0x2000 to 0x3000. That is more than a 256-cell colormap can hold.
    for (int i = 0; i < 600; ++i) {
        const kx_color_value r = static_cast<kx_color_value>((i % 256) << 8);
        const kx_color_value g = static_cast<kx_color_value>((i / 256 + 1) << 12);
        if (rig.map(r, g, 0x3000) == kx_no_color_index) ++refused;
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(rig.xdev.cman.dynamic.used, max_used + 1);
    EXPECT_EQ(rig.map(0x7F00, 0x0100, 0x0200), kx_no_color_index);

    // Releasing them empties the table and gives the cells back.
    kdev_x_free_dynamic_colors(&rig.xdev);
    EXPECT_EQ(rig.xdev.cman.dynamic.used, 0);
    // The colour refused just above is now granted, which shows that the cells went back to the
    // server and not only that the count was reset.
    EXPECT_NE(rig.map(0x7F00, 0x0100, 0x0200), kx_no_color_index);
}

}  // namespace
}  // namespace corvane
