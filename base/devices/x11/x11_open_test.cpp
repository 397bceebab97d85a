// Opening the X11 display device: the viewer's texts, the viewer's page
// matrix, the window's size and resolution on a screen, refusals, the
// viewer's page handshake, and parameters on an open window.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/device/device_mgmt.h"
#include "base/devices/x11/x11_device.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/testing/test_env.h"
#include "base/testing/xvfb_fixture.h"

namespace corvane {
namespace {

// Checks the X11 display device at two levels. The first tests call the text parsers, the page
// matrix and the resolution rule directly and need no server. The X11Open tests run on a virtual
// server: the fixture copies the device prototype, puts in the test seams, opens it, and plays the
// viewer over a second connection. That viewer makes the windows, properties and messages the
// device looks for, and reads back what it drew or sent. The seams read the x11_test_* globals, so
// a test sets those and VISTREL before it opens the device.
TEST(X11ViewerTexts, EnvironmentAndProperty) {
    long win = -1, dest = -1;
    EXPECT_EQ(x11_parse_vistrel_env("4194305", &win, &dest), 1);
    EXPECT_EQ(win, 4194305);
    EXPECT_EQ(dest, 0);
    EXPECT_EQ(x11_parse_vistrel_env("4194305 4194306", &win, &dest), 2);
    EXPECT_EQ(dest, 4194306);
    EXPECT_EQ(x11_parse_vistrel_env("window", &win, &dest), 0);
    EXPECT_EQ(x11_parse_vistrel_env("", &win, &dest), 0);

    // A field count other than 8 or 12 comes back negated, so a caller can tell a malformed
    // property from a complete one: three numbers give -3, ten give -10. Text without a number
    // gives -1.
    const struct {
        const char* text;
        int count;
    } cases[] = {
        {"0 0 0 0 612 792 72 72", 8},
        {"0 90 0 0 612 792 72.0 72.0 10 20 30 40", 12},
        {"0 0 0 0 612 792 72 72 1 2", -10},
        {"0 0 0", -3},
        {"junk", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        x11_vistrel_page p;
        EXPECT_EQ(x11_parse_vistrel_property(c.text, &p), c.count);
    }
    x11_vistrel_page p;
    // Unequal values in neighbouring fields show a swapped pair: yres is the eighth number, 36
    // beside 72, and top is the twelfth, 40.
    ASSERT_EQ(x11_parse_vistrel_property("5 90 1 2 612 792 72 36 10 20 30 40", &p), 12);
    EXPECT_EQ(p.bpixmap, 5);
    EXPECT_EQ(p.orientation, 90);
    EXPECT_EQ(p.yres, 36.0f);
    EXPECT_EQ(p.top, 40);
}

TEST(X11ViewerTexts, PageMatrixPerOrientation) {
    // At 72 ppi the scale is 1, so the entries are plain signs and corners. Orientation 0 sends y
    // to 792 - y, which puts the top of the page on row 0; orientation 90 swaps x and y.
    const struct {
        int orientation;
        float m[6];
    } cases[] = {
        {0, {1, 0, 0, -1, 0, 792}},
        {90, {0, 1, 1, 0, 0, 0}},
        {180, {-1, 0, 0, 1, 612, 0}},
        {270, {0, -1, -1, 0, 792, 612}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        x11_vistrel_page p{};
        p.orientation = c.orientation;
        p.urx = 612, p.ury = 792;
        p.xres = p.yres = 72;
        float m[6];
        ASSERT_EQ(x11_viewer_matrix(&p, m), 0);
        // Adding 0.0f turns a negative zero into a positive one. The two compare equal, so this
        // affects just how a failing value is printed.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(m[i] + 0.0f, c.m[i]) << i;
    }
    // Corners at the least int (a property can give any int) are negated
    // without overflow, in every orientation.
    for (const int orientation : {0, 90, 180, 270}) {
        SCOPED_TRACE(orientation);
        x11_vistrel_page p{};
        p.orientation = orientation;
        // The negation of this value does not fit an int, so the matrix has to negate in a wider
        // type or in floating point.
        p.llx = p.lly = p.urx = p.ury = std::numeric_limits<int>::min();
        p.xres = p.yres = 72;
        float m[6];
        ASSERT_EQ(x11_viewer_matrix(&p, m), 0);
        // The size is 2 to the power 31, which a float holds exactly, so an exact comparison
        // works. fabs lets one check serve corners that enter negated and corners that enter as
        // they are.
        EXPECT_EQ(std::fabs(m[4]), 2147483648.0f);
        EXPECT_EQ(std::fabs(m[5]), 2147483648.0f);
    }
    x11_vistrel_page p{};
    // An orientation that is not one of the four right angles is refused with an error code.
    p.orientation = 45;
    float m[6];
    EXPECT_EQ(x11_viewer_matrix(&p, m), -15);
}

TEST(X11ViewerTexts, ResolutionFitsTheScreen) {
    // 1280 x 1024 pixels, 338 x 270 mm: 96.19 ppi, then times 0.95 twice.
    const float r = x11_fit_resolution(1280, 1024, 338, 270, 8.5f, 11.0f);
    EXPECT_NEAR(r, 86.81, 0.01);
    // The casts drop the fraction, as the window size does: 8.5 * 86.81 is 737.9 and becomes 737,
    // 11 * 86.81 is 954.9 and becomes 954.
    EXPECT_EQ(static_cast<int>(8.5f * r), 737);
    EXPECT_EQ(static_cast<int>(11.0f * r), 954);
    // The floor of 75 ppi wins over fitting: 11 inches at 75 ppi are 825 pixels on a screen of
    // 100.
    EXPECT_EQ(x11_fit_resolution(100, 100, 1000, 1000, 8.5f, 11.0f), 75.0f);   // 2.5 ppi
}

// ---- On a server --------------------------------------------------------------------------

// Screens and work areas the tests choose.
int x11_test_screen[4] = {1280, 1024, 338, 270};
// Left, top, width and height. SetUp does not reset these values, so a test that turns the work
// area on fills them in as well.
long x11_test_work_area[4] = {0, 0, 0, 0};
bool x11_test_has_work_area = false;
long x11_test_clock = 0;

void x11_test_metrics(kx_device_X*, int* w, int* h, int* wmm, int* hmm) {
    *w = x11_test_screen[0], *h = x11_test_screen[1];
    *wmm = x11_test_screen[2], *hmm = x11_test_screen[3];
}
bool x11_test_area(kx_device_X*, long area[4]) {
    for (int i = 0; i < 4; ++i) area[i] = x11_test_work_area[i];
    return x11_test_has_work_area;
}
// Each reading moves the clock on by 50 ms, so a wait with a time limit ends after a fixed number
// of looks and not after real time.
long x11_test_now() { return x11_test_clock += 50; }
const x11_seams x11_test_seams = {x11_test_metrics, x11_test_area, x11_test_now};

// VISTREL for the life of the object.
struct x11_vistrel_env {
    // setenv copies the text, so a temporary string may be passed in.
    explicit x11_vistrel_env(const std::string& value) { setenv("VISTREL", value.c_str(), 1); }
    // The variable is removed, not put back to an earlier value. The object has to outlive the
    // open_device call that reads it.
    ~x11_vistrel_env() { unsetenv("VISTREL"); }
};

// Holds one device and one viewer connection per test. The two are separate X clients, so what one
// of them requests is certain to be visible to the other after an XSync on the requesting side.
class X11Open : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "1280x1024x24"; }
    void SetUp() override {
        testing::xvfb_fixture::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so it is
        // tested here. TearDown still runs afterwards, which is why it copes with a null viewer
        // and a null xdev.
        if (IsSkipped() || HasFatalFailure()) return;
        viewer = XOpenDisplay(nullptr);
        ASSERT_NE(viewer, nullptr);
        // The flag is a global and would otherwise carry over from an earlier test and shrink this
        // one's window.
        x11_test_has_work_area = false;
    }
    void TearDown() override {
        // The device goes first: the leak count below is meaningful once its blocks are returned,
        // and the server has to outlive both connections.
        close_device();
        EXPECT_EQ(env.leaked_bytes(), 0) << "the device's blocks are all given back";
        if (viewer) XCloseDisplay(viewer);
        unsetenv("VISTREL");
        testing::xvfb_fixture::TearDown();
    }
    int open_device(long max_bitmap = 0) {
        kx_device* dev = nullptr;
        // -100 marks a failed copy and differs from the codes the tests expect of the open itself.
        if (kq_copydevice(&dev, &kq_x11_device, env.mem()) < 0) return -100;
        // xdev is stored before the open, so that close_device can release the copy after a
        // refused open too. The seams have to be in place by then, since opening measures the
        // screen through them.
        xdev = x11_dev(dev);
        xdev->seams = &x11_test_seams;
        xdev->MaxBitmap = max_bitmap;
        return kq_opendevice(dev);
    }
    void close_device() {
        // A second call does nothing, so a test may close early and TearDown may call this again.
        if (!xdev) return;
        kq_closedevice(xdev);
        // Gives up the owner's reference from kq_copydevice. It comes after the close, which still
        // needs the record.
        kx_device_retain(xdev, false);
        xdev = nullptr;
    }
    // A viewer window with the page property.
    Window viewer_window(const char* property, unsigned w = 612, unsigned h = 792) {
        const Window win =
            XCreateSimpleWindow(viewer, DefaultRootWindow(viewer), 0, 0, w, h, 0, 0, 0);
        if (property)
            XChangeProperty(viewer, win, XInternAtom(viewer, "VISTREL", False), XA_STRING, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(property),
                            static_cast<int>(std::strlen(property)));
        // The device looks the window up over its own connection, so the requests must have been
        // carried out by the server before the id is handed on.
        XSync(viewer, False);
        return win;
    }
    bool has_property(Window win) {
        Atom type = None;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        // The delete argument is False, so looking does not remove the property. For a property
        // that does not exist the server reports the type None.
        XGetWindowProperty(viewer, win, XInternAtom(viewer, "VISTREL", False), 0, 256, False,
                           AnyPropertyType, &type, &format, &n, &after, &data);
        if (data) XFree(data);
        return type != None;
    }

    testing::test_env env;
    Display* viewer = nullptr;
    kx_device_X* xdev = nullptr;
};

TEST_F(X11Open, WindowFitsTheScreen) {
    ASSERT_EQ(open_device(), 1);
    EXPECT_NEAR(xdev->HWResolution[0], 86.81, 0.01);
    EXPECT_EQ(xdev->HWResolution[0], xdev->HWResolution[1]);
    EXPECT_EQ(xdev->width, 737);
    EXPECT_EQ(xdev->height, 954);
    // The media size is worked out again from whole pixels: 737 / 86.81 * 72 is about 611.3
    // points, not the 612 of the full page.
    EXPECT_NEAR(xdev->MediaSize[0], 737 / xdev->HWResolution[0] * 72, 0.01);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(viewer, xdev->win, &a));
    EXPECT_EQ(a.width, 737);
    EXPECT_EQ(a.height, 954);
    EXPECT_NE(xdev->bpixmap, 0u);
    EXPECT_EQ(xdev->dest, xdev->bpixmap);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(viewer, xdev->win, &name));
    EXPECT_STREQ(name, "talvery");
    XFree(name);
    kq_matrix m;
    ASSERT_EQ(xdev->procs.get_initial_matrix(xdev, &m), 0);
    EXPECT_EQ(m.ty, 954.0f);
}

TEST_F(X11Open, WorkAreaLimitsTheWindow) {
    x11_test_has_work_area = true;
    // The height is cut from 954 to the 600 of the area. The width of 737 is already below 1280
    // and stays.
    const long area[4] = {0, 24, 1280, 600};
    std::memcpy(x11_test_work_area, area, sizeof area);
    ASSERT_EQ(open_device(), 1);
    EXPECT_EQ(xdev->width, 737);
    EXPECT_EQ(xdev->height, 600);
}

TEST_F(X11Open, ViewerPagesAndRefusals) {
    // One number: a viewer without destination; the property stays.
    {
        const Window win = viewer_window("0 90 0 0 612 792 72 72");
        x11_vistrel_env v(std::to_string(win));
        ASSERT_EQ(open_device(), 1);
        EXPECT_EQ(xdev->vistrel, 1);
        kq_matrix m;
        ASSERT_EQ(xdev->procs.get_initial_matrix(xdev, &m), 0);
        // Orientation 90 at 72 ppi swaps the axes, so the diagonal is 0, the cross terms are 1 and
        // there is no translation.
        EXPECT_EQ(m.xx + 0.0f, 0.0f);
        EXPECT_EQ(m.xy, 1.0f);
        EXPECT_EQ(m.yx, 1.0f);
        EXPECT_EQ(m.ty + 0.0f, 0.0f);
        EXPECT_EQ(xdev->dest, win);
        EXPECT_TRUE(has_property(win));
        // open_device overwrites xdev, so the next case would lose this device and its blocks if
        // it were not closed here.
        close_device();
    }
    // Two: the destination pixmap gives the size; the property is deleted.
    {
        const Window win = viewer_window("0 0 0 0 612 792 72 72 0 0 0 0");
        const Pixmap pm = XCreatePixmap(viewer, win, 300, 400, 24);
        XSync(viewer, False);
        x11_vistrel_env v(std::to_string(win) + " " + std::to_string(pm));
        ASSERT_EQ(open_device(), 1);
        EXPECT_EQ(xdev->vistrel, 2);
        EXPECT_EQ(xdev->dest, pm);
        // The pixmap is 300 x 400 while the page box is 612 x 792, so these numbers can come from
        // the pixmap alone.
        EXPECT_EQ(xdev->width, 300);
        EXPECT_EQ(xdev->height, 400);
        EXPECT_FALSE(has_property(win));
        // Drawing reaches the viewer's pixmap.
        const kx_color_value k[3] = {0, 0, 0}, w[3] = {0xFFFF, 0xFFFF, 0xFFFF};
        const kx_color_index black = kdev_x_map_rgb_color(xdev, k);
        const kx_color_index white = kdev_x_map_rgb_color(xdev, w);
        ASSERT_EQ(xdev->procs.fill_rectangle(xdev, 0, 0, 300, 400, white), 0);
        // The first row sets its left four pixels, the second its right four. Placed at (10, 10),
        // that makes (10, 10) and (17, 11) black, while (14, 10) has a zero bit, which paints
        // nothing and leaves the white.
        const std::uint8_t bits[2] = {0xF0, 0x0F};
        ASSERT_EQ(xdev->procs.copy_mono(xdev, bits, 0, 1, kx_no_bitmap_id, 10, 10, 8, 2,
                                        kx_no_color_index, black),
                  0);
        ASSERT_EQ(xdev->procs.fill_rectangle(xdev, 20, 20, 3, 3, black), 0);
        // The drawing requests must reach the server before the viewer's connection reads the
        // pixmap.
        x_sync(xdev);
        XImage* im = XGetImage(viewer, pm, 0, 0, 30, 30, AllPlanes, ZPixmap);
        ASSERT_NE(im, nullptr);
        // The mask keeps the 24 colour bits and ignores the rest of the pixel value.
        EXPECT_EQ(XGetPixel(im, 10, 10) & 0xFFFFFF, 0u);
        EXPECT_EQ(XGetPixel(im, 14, 10) & 0xFFFFFF, 0xFFFFFFu);
        EXPECT_EQ(XGetPixel(im, 17, 11) & 0xFFFFFF, 0u);
        EXPECT_EQ(XGetPixel(im, 21, 21) & 0xFFFFFF, 0u);
        XDestroyImage(im);
        close_device();
    }
    // Each row breaks one thing: ten fields, a window that does not exist, an orientation of 45, a
    // backing pixmap (7) together with a destination, and an empty property.
    const struct {
        const char* property;   // none: the window does not exist
        bool with_dest;
        int code;
        const char* message;
    } refusals[] = {
        {"0 0 0 0 612 792 72 72 1 2", false, -12, "Cannot get vistrel property.\n"},
        {nullptr, false, -15, "Cannot get the attributes of window"},
        {"0 45 0 0 612 792 72 72", false, -15, "Unsupported orientation 45"},
        {"7 0 0 0 612 792 72 72", true, -15, "Both destination and backing pixmap specified.\n"},
        {"", false, -12, "Cannot get vistrel property.\n"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        const Window win = r.property ? viewer_window(r.property) : 0x3fffff0;
        const Pixmap pm = XCreatePixmap(viewer, DefaultRootWindow(viewer), 10, 10, 24);
        XSync(viewer, False);
        x11_vistrel_env v(std::to_string(win) + (r.with_dest ? " " + std::to_string(pm) : ""));
        env.clear_output();
        EXPECT_EQ(open_device(), r.code);
        // The message is searched for as a part of the output, so a row may give just its
        // beginning.
        EXPECT_NE(env.err().find(r.message), std::string::npos) << env.err();
        EXPECT_EQ(xdev->dpy, nullptr) << "the display is released";
        close_device();
    }
    {
        x11_vistrel_env v("no window here");
        env.clear_output();
        EXPECT_EQ(open_device(), -12);
        EXPECT_NE(env.err().find("Cannot get Window ID from vistrel.\n"), std::string::npos);
    }
}

// The client message the test viewer receives (or none in time).
bool x11_wait_message(Display* dpy, Atom type, XClientMessageEvent* out) {
    // Waits up to 200 * 10 ms, about two seconds. XPending does not block, so a message that never
    // comes ends in false and not in a hang.
    for (int i = 0; i < 200; ++i) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            // Events that do not match are dropped, so waiting for one message type loses the
            // others queued before it.
            if (e.type == ClientMessage && e.xclient.message_type == type) {
                *out = e.xclient;
                return true;
            }
        }
        usleep(10000);
    }
    return false;
}

TEST_F(X11Open, PageHandshakeAndItsEnds) {
    const Window win = viewer_window("0 0 0 0 612 792 72 72");
    const Atom page = XInternAtom(viewer, "PAGE", False), next = XInternAtom(viewer, "NEXT", False),
               done = XInternAtom(viewer, "DONE", False);
    x11_vistrel_env v(std::to_string(win));
    ASSERT_EQ(open_device(), 1);
    // 400 ms at 50 ms per look run out after about eight looks.
    xdev->viewer_timeout_ms = 400;   // the test clock moves 50 ms per look

    // No answer: the wait ends.
    EXPECT_EQ(xdev->procs.output_page(xdev, 1, 1), -12);
    XClientMessageEvent msg;
    ASSERT_TRUE(x11_wait_message(viewer, page, &msg));
    // The message names the device's own window first, which is where the viewer sends its answer,
    // and the viewer's window second.
    EXPECT_EQ(static_cast<Window>(msg.data.l[0]), xdev->mwin);
    EXPECT_EQ(static_cast<Window>(msg.data.l[1]), win);

    // An answer already waiting: the page ends at once.
    XEvent answer{};
    answer.xclient.type = ClientMessage;
    answer.xclient.window = xdev->mwin;
    answer.xclient.message_type = next;
    answer.xclient.format = 32;
    // With an empty event mask the server delivers the event to the client that created the
    // window, here the device.
    XSendEvent(viewer, xdev->mwin, False, 0, &answer);
    XSync(viewer, False);
    x11_test_clock = 0;
    // A limit this long would take 12000 looks to run out, so the 0 below shows that the answer
    // was found.
    xdev->viewer_timeout_ms = 600000;
    EXPECT_EQ(xdev->procs.output_page(xdev, 1, 1), 0);
    // The page that timed out above was not counted.
    EXPECT_EQ(xdev->PageCount, 1);

    // The viewer's window goes away: the wait ends.
    XDestroyWindow(viewer, win);
    XSync(viewer, False);
    // The long limit is still set, so the error comes from the lost window.
    EXPECT_EQ(xdev->procs.output_page(xdev, 1, 1), -12);
    XSync(viewer, False);
    (void)done;
}

TEST_F(X11Open, DoneAtClose) {
    const Window win = viewer_window("0 0 0 0 612 792 72 72");
    x11_vistrel_env v(std::to_string(win));
    ASSERT_EQ(open_device(), 1);
    close_device();
    XClientMessageEvent msg;
    // The device's connection is already closed here, so the message must have gone out before
    // that.
    EXPECT_TRUE(x11_wait_message(viewer, XInternAtom(viewer, "DONE", False), &msg));
}

// A parameter list for put_params.
struct x11_put_list {
    explicit x11_put_list(kq_memory_t* mem) { kq_c_param_list_write(&list, mem); }
    ~x11_put_list() { kq_c_param_list_release(&list); }
    int put(kx_device* dev) {
        // Turns the list from writing to reading, so all writes come before put and a further
        // change needs a new list.
        kq_c_param_list_read(&list);
        return dev->procs.put_params(dev, &list);
    }
    kq_c_param_list list;
};

TEST_F(X11Open, ParametersOnAnOpenWindow) {
    ASSERT_EQ(open_device(), 1);
    const float res = xdev->HWResolution[0];
    // A new resolution alone changes nothing.
    {
        x11_put_list l(env.mem());
        const float r[2] = {300, 300};
        const kq_param_float_array a{r, 2, 0};
        param_write_float_array(&l.list, "HWResolution", &a);
        ASSERT_EQ(l.put(xdev), 0);
        EXPECT_EQ(xdev->HWResolution[0], res);
        EXPECT_EQ(xdev->width, 737);
        EXPECT_EQ(xdev->height, 954);
    }
    // A new size resizes the window within the available area; the media
    // follows at the kept resolution; the matrix's translation follows.
    {
        x11_test_has_work_area = true;
        const long area[4] = {0, 0, 1280, 900};
        std::memcpy(x11_test_work_area, area, sizeof area);
        kq_matrix before;
        xdev->procs.get_initial_matrix(xdev, &before);
        x11_put_list l(env.mem());
        const int size[2] = {500, 1000};
        const kq_param_int_array a{size, 2, 0};
        param_write_int_array(&l.list, "HWSize", &a);
        ASSERT_EQ(l.put(xdev), 0);
        // The area is 1280 x 900, so the width of 500 is taken as asked and the height of 1000 is
        // cut to 900.
        EXPECT_EQ(xdev->width, 500);
        EXPECT_EQ(xdev->height, 900);
        EXPECT_EQ(xdev->HWResolution[0], res);
        EXPECT_NEAR(xdev->MediaSize[1], 900 / res * 72, 0.01);
        // The translation moves by the change in height, 900 - 954, and ends at 900, which keeps
        // the page's top on row 0.
        EXPECT_EQ(xdev->initial_matrix[5], 954.0f + (900 - 954));
        // Syncs the device's connection, so that the resize is done before the viewer asks for the
        // size.
        XSync(xdev->dpy, False);
        XWindowAttributes wa;
        ASSERT_TRUE(XGetWindowAttributes(viewer, xdev->win, &wa));
        EXPECT_EQ(wa.width, 500);
        EXPECT_EQ(wa.height, 900);
        EXPECT_NE(xdev->bpixmap, 0u) << "a new backing pixmap for the new size";
    }
    // MaxBitmap switches to the page buffer at once, and back.
    {
        x11_put_list l(env.mem());
        const std::int64_t big = 50000000;
        param_write_long(&l.list, "MaxBitmap", &big);
        ASSERT_EQ(l.put(xdev), 0);
        EXPECT_TRUE(xdev->is_buffered);
        // A second list is needed because the first has been turned to reading.
        x11_put_list l2(env.mem());
        const std::int64_t zero = 0;
        param_write_long(&l2.list, "MaxBitmap", &zero);
        ASSERT_EQ(l2.put(xdev), 0);
        EXPECT_FALSE(xdev->is_buffered);
    }
    // The device's own keys come back.
    {
        kq_c_param_list out;
        kq_c_param_list_write(&out, env.mem());
        ASSERT_EQ(xdev->procs.get_params(xdev, &out), 0);
        kq_c_param_list_read(&out);
        int v = 0;
        // Starts at -1, so the 0 expected below must have been written by the read.
        std::int64_t w = -1;
        EXPECT_EQ(param_read_int(&out, "MaxTempPixmap", &v), 0);
        EXPECT_EQ(v, 20000);
        EXPECT_EQ(param_read_int(&out, "MaxBufferedCount", &v), 0);
        EXPECT_EQ(v, 2147483647);
        EXPECT_EQ(param_read_long(&out, "WindowID", &w), 0);
        EXPECT_EQ(w, 0);
        kq_c_param_list_release(&out);
    }
}

}  // namespace
}  // namespace corvane
