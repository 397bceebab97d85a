// The X11 display device end to end, on private virtual X servers: the
// program shows the example jobs in a test viewer's pixmap (the viewer
// protocol) and in its own window, and each page shown equals, pixel for
// pixel, the page the "ppmraw" device writes at the same resolution.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/xvfb_fixture.h"
#include "tests/pnm_images.h"

namespace fs = std::filesystem;

namespace {

// A child process with its standard input and error output on pipes.
struct x11_child {
    pid_t pid = -1;
    // These are the parent's ends: `in` writes to the child's standard input and `err` reads its
    // error output. finish() skips closing `in` while it is -1.
    int in = -1, err = -1;
    // Everything read so far, never cleared: wait_for() returns at once for text that has already
    // arrived, so texts waited for in turn must differ.
    std::string err_text;

    // words[0] must be a path to the program, because posix_spawn does not search PATH. The child
    // inherits this process's environment with `extra_env` appended.
    bool start(const std::vector<std::string>& words, const std::vector<std::string>& extra_env) {
        int in_pipe[2], err_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(err_pipe) != 0) return false;
        std::vector<std::string> env_words;
        for (char** e = environ; *e; ++e) env_words.push_back(*e);
        env_words.insert(env_words.end(), extra_env.begin(), extra_env.end());
        // The pointers are taken only once env_words is complete; a later push_back could move the
        // strings and leave them dangling.
        std::vector<char*> envp, argv;
        for (std::string& e : env_words) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> w = words;
        for (std::string& a : w) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
        // The child must not keep the write end of its own input, or it would never see the end of
        // that input when finish() closes `in`.
        posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
        posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // Without closing the parent's copy of the error pipe's write end, read() would never
        // return 0 after the child exits, and draining would last until the time limit.
        close(in_pipe[0]);
        close(err_pipe[1]);
        in = in_pipe[1];
        err = err_pipe[0];
        // wait_for() calls read() even when poll() timed out. Non-blocking, that read gives -1 and
        // the loop goes on to check the time again.
        fcntl(err, F_SETFL, O_NONBLOCK);
        return rc == 0;
    }
    // Reads the error output until it holds `text` (or the time is up).
    bool wait_for(const std::string& text, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (err_text.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{err, POLLIN, 0};
            // Waiting in slices of 100 ms lets the deadline above be checked even when the child
            // stays silent.
            poll(&p, 1, 100);
            char buf[512];
            const ssize_t n = read(err, buf, sizeof buf);
            if (n > 0) err_text.append(buf, static_cast<std::size_t>(n));
            // End of file means no more text can come, so the answer is settled now instead of at
            // the deadline.
            if (n == 0) return err_text.find(text) != std::string::npos;
        }
        return true;
    }
    // Closes the child's input first, so that a child waiting at a prompt sees the end of it, then
    // drains the error output and collects the exit status.
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        // The search text is a control byte not expected in messages, so the wait ends at end of
        // file. Draining comes before waitpid() because a child blocked on a full pipe could not
        // exit.
        wait_for("\x01", 60);   // drain until the end of the output
        int status = 0;
        waitpid(pid, &status, 0);
        close(err);
        // A child ended by a signal gives -1, which no caller can mistake for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A file that cannot be opened gives an empty string, not an error.
std::string x11_read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The PPM pages of a job at a resolution.
std::vector<pnm_image> x11_reference_pages(const std::string& job, int dpi, const std::string& dir) {
    fs::create_directories(dir);
    // The program replaces %d with the page number; the loop below looks for the same names,
    // counting from 1.
    const std::string out = dir + "/ref-%d.ppm";
    x11_child c;
    if (!c.start({CORVANE_PROGRAM, "-dNOPAUSE", "-sDEVICE=ppmraw", "-r" + std::to_string(dpi),
                  "-sOutputFile=" + out, job},
                 {}))
        return {};
    if (c.finish() != 0) return {};
    std::vector<pnm_image> pages;
    // Stops at the first missing number. Page files left in `dir` by another run would be counted
    // too, so callers pass a directory of their own for each job.
    for (int n = 1; fs::exists(dir + "/ref-" + std::to_string(n) + ".ppm"); ++n) {
        auto images = read_pnms(x11_read_file(dir + "/ref-" + std::to_string(n) + ".ppm"));
        if (images.size() == 1) pages.push_back(images[0]);
    }
    return pages;
}

// Pixels of an X image that differ from a PPM page (24-bit TrueColor).
long x11_differences(XImage* im, const pnm_image& page) {
    // A size mismatch gives -1, which also fails the callers' comparison with 0 and keeps the
    // loops inside both images.
    if (im->width != page.width || im->height != page.height) return -1;
    long bad = 0;
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) {
            // PPM rows are packed without padding, three bytes a pixel: in a page 612 wide, the
            // pixel at x = 2, y = 1 starts at byte (612 + 2) * 3 = 1842.
            const auto* p = reinterpret_cast<const unsigned char*>(page.data.data()) +
                            (static_cast<std::size_t>(y) * page.width + x) * 3;
            const unsigned long v = static_cast<unsigned long>(p[0]) << 16 | p[1] << 8 | p[2];
            // Only the low 24 bits carry colour. For example, the bytes 255, 128, 0 become
            // 0xFF8000, and anything above those bits in the X pixel is ignored.
            if ((XGetPixel(im, x, y) & 0xFFFFFF) != v) ++bad;
        }
    return bad;
}

// An X image as a PPM file, for a person to look at when a page differs.
void x11_dump(XImage* im, const std::string& name) {
    std::ofstream f(name, std::ios::binary);
    f << "P6\n" << im->width << " " << im->height << "\n255\n";
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x) {
            const unsigned long v = XGetPixel(im, x, y);
            const char rgb[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
            f.write(rgb, 3);
        }
}

std::vector<std::string> x11_example_jobs() {
    std::vector<std::string> jobs;
    for (const auto& e : fs::directory_iterator(CORVANE_EXAMPLES))
        if (e.path().extension() == ".pcl") jobs.push_back(e.path().string());
    // Directory iteration has no defined order; sorting makes front() pick the same job each time
    // in the window tests.
    std::sort(jobs.begin(), jobs.end());
    return jobs;
}

class X11Viewer : public corvane::testing::xvfb_fixture {
protected:
    // The depth of 24 must match the pixmap made in x11_run_in_viewer() and the 24-bit pixels that
    // x11_differences() expects.
    const char* screen_spec() const override { return "1024x1024x24"; }
};

// Runs a job on a display device in a test viewer's 612 x 792 pixmap and
// hands each page shown (as an X image) to `page`, answering NEXT after it.
// The number of pages shown, or -1 when the run did not end with DONE and
// exit status 0.
template <class PageCheck>
int x11_run_in_viewer(Display* dpy, const std::string& device, const std::string& job,
                      PageCheck page) {
    const Atom page_atom = XInternAtom(dpy, "PAGE", False);
    const Atom next_atom = XInternAtom(dpy, "NEXT", False);
    const Atom done_atom = XInternAtom(dpy, "DONE", False);
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 612, 792, 0, 0, 0);
    const Pixmap pm = XCreatePixmap(dpy, win, 612, 792, 24);
    // At 72 dots per inch a letter page of 8.5 by 11 inches is 612 by 792 pixels, so these numbers
    // must agree with the pixmap's size and with the 72 dpi reference pages.
    const char* property = "0 0 0 0 612 792 72 72";
    XChangeProperty(dpy, win, XInternAtom(dpy, "VISTREL", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(property),
                    static_cast<int>(std::strlen(property)));
    // Xlib buffers requests. The server must have made the window, pixmap and property before
    // another client, the child, refers to them.
    XSync(dpy, False);
    x11_child c;
    if (!c.start({CORVANE_PROGRAM, "-dNOPAUSE", "-sDEVICE=" + device, job},
                 {"VISTREL=" + std::to_string(win) + " " + std::to_string(pm)})) {
        ADD_FAILURE() << "cannot start the program";
        return -1;
    }
    int pages = 0;
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < end) {
        // XNextEvent() blocks when nothing is queued, which would defeat the time limit, so it is
        // called only after XPending() reports an event.
        if (!XPending(dpy)) {
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type != ClientMessage) continue;
        if (e.xclient.message_type == done_atom) {
            done = true;
        } else if (e.xclient.message_type == page_atom) {
            EXPECT_EQ(static_cast<Pixmap>(e.xclient.data.l[1]), pm);
            // The image must be taken before NEXT is sent, since the program is then free to draw
            // the following page into the same pixmap.
            XImage* im = XGetImage(dpy, pm, 0, 0, 612, 792, AllPlanes, ZPixmap);
            if (im) {
                // `page` gets a zero-based page number, and the image is valid only during the
                // call.
                page(im, pages);
                XDestroyImage(im);
            } else {
                ADD_FAILURE() << "no image of the pixmap";
            }
            // The page is counted and answered even when no image could be read, so the program
            // does not stall.
            ++pages;
            XEvent answer{};
            answer.xclient.type = ClientMessage;
            answer.xclient.window = static_cast<Window>(e.xclient.data.l[0]);
            answer.xclient.message_type = next_atom;
            answer.xclient.format = 32;
            // With an empty event mask the server delivers the message to the client that created
            // the window, here the one named in the PAGE message.
            XSendEvent(dpy, answer.xclient.window, False, 0, &answer);
            XFlush(dpy);
        }
    }
    EXPECT_TRUE(done) << "DONE at the end";
    // The child is waited for before the pixmap and window are freed, as it may use them until it
    // exits.
    const int status = c.finish();
    EXPECT_EQ(status, 0) << c.err_text;
    XFreePixmap(dpy, pm);
    XDestroyWindow(dpy, win);
    return done && status == 0 ? pages : -1;
}

TEST_F(X11Viewer, PagesInTheViewersPixmapEqualThePpmPages) {
    // A null name means the display in DISPLAY. The child inherits the same variable, so viewer
    // and program meet on one server.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    // The process id keeps simultaneous runs apart.
    const std::string scratch = fs::temp_directory_path().string() + "/corvane-x11-" +
                                std::to_string(getpid());
    int compared = 0;
    const auto jobs = x11_example_jobs();
    ASSERT_FALSE(jobs.empty());
    for (const std::string& job : jobs) {
        SCOPED_TRACE(job);
        const auto ref = x11_reference_pages(job, 72, scratch + "/" + fs::path(job).stem().string());
        ASSERT_FALSE(ref.empty());
        const int pages = x11_run_in_viewer(dpy, "x11", job, [&](XImage* im, int n) {
            const auto k = static_cast<std::size_t>(n);
            // The viewer shows letter pages: a page of another paper
            // (raster-pages.pcl's A4 page) has nothing to compare with.
            if (k < ref.size() && ref[k].width == 612 && ref[k].height == 792) {
                ++compared;
                const long bad = x11_differences(im, ref[k]);
                EXPECT_EQ(bad, 0) << "page " << n + 1;
                if (bad != 0) x11_dump(im, scratch + "-shown-" + std::to_string(n + 1) + ".ppm");
            }
        });
        EXPECT_EQ(pages, static_cast<int>(ref.size()));
    }
    XCloseDisplay(dpy);
    // Without this the test could pass having compared nothing, since pages of other sizes are
    // skipped.
    EXPECT_GE(compared, 3) << "letter pages compared";
    // After a failure the reference pages stay on disk to be compared with the dumped ones.
    if (!HasFailure()) fs::remove_all(scratch);
}

// The pages of a job written by a file device at 72 dpi, each as 24-bit RGB
// by `to_rgb(file contents, page width, page height)`; the page size comes
// from the PPM pages of the same job.
template <class ToRgb>
std::vector<pnm_image> x11_file_device_pages(const std::string& job, const std::string& device,
                                             const std::string& dir, ToRgb to_rgb) {
    // This run also creates `dir`, and its pages tell how many files to expect and how large each
    // is, which headerless raster output cannot.
    const auto sizes = x11_reference_pages(job, 72, dir);
    const std::string out = dir + "/" + device + "-%d";
    x11_child c;
    if (!c.start({CORVANE_PROGRAM, "-dNOPAUSE", "-sDEVICE=" + device, "-r72",
                  "-sOutputFile=" + out, job},
                 {}) ||
        c.finish() != 0)
        return {};
    std::vector<pnm_image> pages;
    for (std::size_t n = 1; n <= sizes.size(); ++n) {
        const std::string name = dir + "/" + device + "-" + std::to_string(n);
        if (!fs::exists(name)) return {};
        pnm_image page;
        page.width = sizes[n - 1].width;
        page.height = sizes[n - 1].height;
        page.maxval = 255;
        page.data = to_rgb(x11_read_file(name), page.width, page.height);
        // A converter returns an empty string for input it rejects, so this one check catches both
        // a bad file and a short result.
        if (page.data.size() != static_cast<std::size_t>(page.width) * page.height * 3) return {};
        pages.push_back(page);
    }
    return pages;
}

// Raw PBM (one page per file): 1 is black.
std::string x11_pbm_to_rgb(const std::string& file, int width, int height) {
    const auto images = read_pnms(file);
    if (images.size() != 1 || images[0].width != width || images[0].height != height) return {};
    // Each row fills whole bytes: 612 pixels need (612 + 7) / 8 = 77.
    const std::size_t row = static_cast<std::size_t>(width + 7) / 8;
    std::string rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto byte = static_cast<unsigned char>(images[0].data[y * row + x / 8]);
            // The leftmost pixel is the high bit: x = 10 is in byte 1 of the row, shifted down by
            // 7 - 2 = 5.
            rgb.append(3, (byte >> (7 - x % 8) & 1) ? '\0' : '\xFF');
        }
    return rgb;
}

// Raw 4-bit CMYK rows (C in the high bit): red = 1 - K - C, green = 1 - K - M,
// blue = 1 - K - Y, each at least 0, at full scale.
std::string x11_bitcmyk_to_rgb(const std::string& file, int width, int height) {
    const std::size_t row = (static_cast<std::size_t>(width) * 4 + 7) / 8;
    // With no header to check, the exact length is the test: 612 by 792 needs 306 * 792 = 242352
    // bytes.
    if (file.size() != row * static_cast<std::size_t>(height)) return {};
    std::string rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto byte = static_cast<unsigned char>(file[y * row + x / 2]);
            // Two pixels share a byte, the even x in the high half.
            const int v = x % 2 ? byte & 15 : byte >> 4;
            const int c = v >> 3 & 1, m = v >> 2 & 1, yl = v >> 1 & 1, k = v & 1;
            // For v = 8 only C is set, giving red 0 and green and blue 255. For v = 9 K is set
            // too: red is 1 - 1 - 1 = -1, held at 0, and the others are 0.
            for (int comp : {c, m, yl}) rgb.push_back(1 - k - comp > 0 ? '\xFF' : '\0');
        }
    return rgb;
}

TEST_F(X11Viewer, WrapperDevicesShowTheirFileDevicesPages) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const std::string scratch = fs::temp_directory_path().string() + "/corvane-x11wrap-" +
                                std::to_string(getpid());
    struct wrapper_case {
        const char* device;
        const char* file_device;
        // Turns the file device's raw output into the RGB that x11_differences() compares.
        std::string (*to_rgb)(const std::string&, int, int);
    };
    const wrapper_case cases[] = {{"x11mono", "pbmraw", x11_pbm_to_rgb},
                                  {"x11cmyk", "bitcmyk", x11_bitcmyk_to_rgb}};
    for (const wrapper_case& wc : cases) {
        int compared = 0;
        for (const std::string& job : x11_example_jobs()) {
            SCOPED_TRACE(std::string(wc.device) + " " + job);
            const std::string dir = scratch + "/" + wc.device + "-" + fs::path(job).stem().string();
            const auto ref = x11_file_device_pages(job, wc.file_device, dir, wc.to_rgb);
            ASSERT_FALSE(ref.empty());
            const int pages = x11_run_in_viewer(dpy, wc.device, job, [&](XImage* im, int n) {
                const auto k = static_cast<std::size_t>(n);
                if (k < ref.size() && ref[k].width == 612 && ref[k].height == 792) {
                    ++compared;
                    const long bad = x11_differences(im, ref[k]);
                    EXPECT_EQ(bad, 0) << "page " << n + 1;
                    if (bad != 0) x11_dump(im, dir + "-shown-" + std::to_string(n + 1) + ".ppm");
                }
            });
            EXPECT_EQ(pages, static_cast<int>(ref.size()));
        }
        // Counted for each device separately, so one device cannot make up for another that
        // compared nothing.
        EXPECT_GE(compared, 3) << wc.device << ": letter pages compared";
    }
    XCloseDisplay(dpy);
    if (!HasFailure()) fs::remove_all(scratch);
}

class X11Window : public corvane::testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "2000x2000x24"; }
    // Must equal the resolution given to x11_reference_pages() in the test below. At 100 dpi a
    // letter page is 850 by 1100 pixels, which fits the screen.
    std::vector<std::string> server_args() const override { return {"-dpi", "100"}; }
};

TEST_F(X11Window, DefaultDeviceShowsEachPageInItsWindow) {
    const std::string scratch = fs::temp_directory_path().string() + "/corvane-x11w-" +
                                std::to_string(getpid());
    const std::string job = x11_example_jobs().front();
    const auto ref = x11_reference_pages(job, 100, scratch);
    ASSERT_FALSE(ref.empty());
    // No -sDEVICE and no -dNOPAUSE: the window, and a prompt at each page.
    x11_child c;
    ASSERT_TRUE(c.start({CORVANE_PROGRAM, job}, {}));
    for (std::size_t n = 1; n <= ref.size(); ++n) {
        SCOPED_TRACE(n);
        // The page number makes each prompt distinct in the accumulated text, and the comma after
        // it keeps page 1 from matching page 10.
        const std::string prompt = "End of page " + std::to_string(n) + ", press <enter> to continue.\n";
        ASSERT_TRUE(c.wait_for(prompt)) << c.err_text;
        const std::string ppm = scratch + "/shown.ppm";
        // Finds the window by its title and leaves out its border, which would change the size.
        // The shell reports the status of xwdtopnm, the last command of the pipe.
        const std::string cmd = "xwd -name talvery -silent -nobdrs | xwdtopnm > " + ppm + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto shown = read_pnms(x11_read_file(ppm));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].width, ref[n - 1].width);
        EXPECT_EQ(shown[0].height, ref[n - 1].height);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pages' raw bytes.
        EXPECT_TRUE(shown[0].data == ref[n - 1].data) << "the window shows the page";
        // Answers the prompt, and only after the capture, because the program then moves on.
        ASSERT_EQ(write(c.in, "\n", 1), 1);
    }
    EXPECT_EQ(c.finish(), 0) << c.err_text;
    fs::remove_all(scratch);
}

TEST_F(X11Window, OutputFileIsNotUsedByTheWindow) {
    const std::string job = x11_example_jobs().front();
    x11_child c;
    // No file can be created under a directory that does not exist, so exit status 0 shows that
    // the name was not needed.
    ASSERT_TRUE(c.start({CORVANE_PROGRAM, "-dNOPAUSE", "-sOutputFile=/nonexistent/p%d.ppm", job}, {}));
    EXPECT_EQ(c.finish(), 0);
    // err_text is complete here because finish() has drained the error output.
    EXPECT_NE(c.err_text.find("No -sDEVICE given: the default device x11 writes no file, OutputFile is "
                              "not used.\n"),
              std::string::npos)
        << c.err_text;
}

}  // namespace
