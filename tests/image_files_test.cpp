// Whole PCL jobs through the built corvane program into TIFF, raw fax and
// JPEG files, each read back by an independent tool and compared with the
// program's own raw render of the same job: tiffinfo and tifftopnm
// (libtiff, netpbm), g3topbm (netpbm), djpeg and cjpeg (libjpeg).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/fax/fax_device.h"
#include "base/devices/printer.h"
#include "tests/pnm_images.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace {

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string rather
// than an error, and the page-collecting loop of the contone TIFF test uses that to find its last
// page.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The status stays -1 unless the shell exited normally, so a run that was cut short cannot be
// taken for success or for a refusal with status 1.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs a shell command in `dir` with its outputs collected.
run_result sh(const std::string& dir, const std::string& command) {
    run_result r;
    const std::string out = dir + "/.out", err = dir + "/.err";
    // The inner parentheses make the redirections cover a whole pipeline, not just its last
    // command. Empty standard input keeps a tool from waiting for a terminal. Both output paths
    // have to be absolute, as the redirection happens after the cd.
    const int st = std::system(("cd '" + dir + "' && (" + command + ") </dev/null >" + out +
                                " 2>" + err)
                                   .c_str());
    // For a pipeline the shell reports the status of the last command only.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The first `columns` pixels of each row of a PBM image.
std::string pbm_columns(const pnm_image& im, int columns) {
    // PBM rows hold eight pixels per byte and are padded to a whole byte: 1734 pixels take 217
    // bytes, 1728 take 216.
    const std::size_t row = static_cast<std::size_t>(im.width + 7) / 8;
    const std::size_t out_row = static_cast<std::size_t>(columns + 7) / 8;
    std::string out;
    for (int y = 0; y < im.height; ++y) {
        // Requires columns to be no larger than the image width; beyond that the slice would run
        // into the next row.
        std::string r = im.data.substr(static_cast<std::size_t>(y) * row, out_row);
        // Clears the padding bits, which two tools may fill differently. With 1734 columns the
        // remainder is 6, so the mask keeps the top six bits of the last byte (0xFC). With 1728
        // there is no remainder and the last byte stays whole.
        if (columns % 8) r.back() = static_cast<char>(r.back() & (0xFF << (8 - columns % 8)));
        out += r;
    }
    return out;
}

// Writes a fixed maximum of 255 whatever the image's own maxval is, so the data must be 8-bit RGB.
std::string ppm_text(const pnm_image& im) {
    return "P6\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n" + im.data;
}

// Each test gets its own temporary directory with the generated three-page job in it. Commands run
// inside that directory, so tests name their outputs with relative paths and TearDown removes them
// all together.
class ImageFileJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane_image_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Three pages: text, rules and filled rectangles of several sizes,
        // thin lines among them.
        std::string job = "\033E";
        for (int page = 1; page <= 3; ++page) {
            job += "\033(s0p10h12V\033&a" + std::to_string(2 + page) + "R";
            job += "Page " + std::to_string(page) + " of three: rules, boxes and text.\r\n";
            // Widths grow from 20 to 427 dots and heights cycle through 1, 10, 19 and 28, so boxes
            // 0, 4 and 8 are the thin lines. The 70-dot step down is larger than the tallest box,
            // which keeps the boxes from overlapping.
            for (int i = 0; i < 12; ++i) {
                job += "\033*p" + std::to_string(300 + 150 * i) + "x" + std::to_string(600 + 90 * page + 70 * i) + "Y";
                job += "\033*c" + std::to_string(20 + 37 * i) + "a" + std::to_string(1 + (i % 4) * 9) + "b0P";
            }
            job += "\033*p300x2900Y\033*c1800a1b0P";   // a one-dot rule
            job += "\f";
        }
        // The temporary stream is destroyed at the end of the statement, so the job is flushed and
        // closed before a command reads it.
        std::ofstream(dir + "/three.pcl", std::ios::binary) << job;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The arguments go into the shell command unquoted, so they may hold several options, and a
    // name with spaces would be split.
    run_result corvane(const std::string& args) {
        return sh(dir, std::string(CORVANE_PROGRAM) + " -dNOPAUSE " + args);
    }
    // The source directory must be an absolute path, because the command runs after a cd into the
    // temporary directory.
    std::string example(const char* name) const {
        return std::string(CORVANE_SOURCE_DIR) + "/examples/" + name;
    }
    std::string dir;
};

// Every bilevel TIFF device writes one multi-page file whose pages equal
// the PBM render at 204 x 196 dpi (after the fax width rule for the fax
// compressions).
TEST_F(ImageFileJobs, BilevelTiffPagesEqualTheRawRender) {
    ASSERT_EQ(corvane("-sDEVICE=pbmraw -r204x196 -sOutputFile=p%d.pbm three.pcl").status, 0);
    std::vector<pnm_image> raw;
    for (int i = 1; i <= 3; ++i) {
        auto im = read_pnms(slurp(dir + "/p" + std::to_string(i) + ".pbm"));
        ASSERT_EQ(im.size(), 1u);
        raw.push_back(im[0]);
    }
    // Letter width at 204 dpi is 8.5 x 204 = 1734 pixels, six more than the 1728 of a fax line.
    // The fax cases below therefore compare only the first 1728 columns, the LZW and PackBits
    // cases the full row.
    ASSERT_EQ(raw[0].width, 1734);
    const struct { const char* device; const char* scheme; int width; } cases[] = {
        {"tiffg4", "CCITT Group 4", 1728},   {"tiffg3", "CCITT Group 3", 1728},
        {"tiffg32d", "CCITT Group 3", 1728}, {"tiffcrle", "CCITT RLE", 1728},
        {"tifflzw", "LZW", 1734},            {"tiffpack", "PackBits", 1734},
    };
    for (const auto& c : cases) {
        const std::string file = std::string(c.device) + ".tif";
        // No resolution is passed, so the comparison with the 204 x 196 render also checks the
        // default resolution of these devices.
        const run_result r = corvane(std::string("-sDEVICE=") + c.device + " -sOutputFile=" + file + " three.pcl");
        ASSERT_EQ(r.status, 0) << c.device << r.err;
        EXPECT_EQ(r.err, "") << c.device;
        const run_result info = sh(dir, "tiffinfo " + file);
        ASSERT_EQ(info.status, 0) << c.device;
        std::size_t dirs = 0;
        for (std::size_t p = info.out.find("TIFF Directory"); p != std::string::npos;
             p = info.out.find("TIFF Directory", p + 1))
            ++dirs;
        EXPECT_EQ(dirs, 3u) << c.device;
        // The trailing space ends the number, so a longer width that starts with the same digits
        // does not match.
        EXPECT_NE(info.out.find("Image Width: " + std::to_string(c.width) + " "), std::string::npos) << c.device;
        EXPECT_NE(info.out.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << c.device;
        // Pages are numbered from zero, so 2 is the third page; in TIFF a total of 0 means that
        // the page count is not given.
        EXPECT_NE(info.out.find("Page Number: 2-0"), std::string::npos) << c.device;
        const run_result pnm = sh(dir, "tifftopnm " + file);
        ASSERT_EQ(pnm.status, 0) << c.device;
        // tifftopnm writes the pages one after another to a single stream, which read_pnms splits
        // again.
        const auto pages = read_pnms(pnm.out);
        ASSERT_EQ(pages.size(), 3u) << c.device;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(pages[i].width, c.width);
            EXPECT_EQ(pages[i].height, 2156);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary images into
            // the log.
            EXPECT_TRUE(pbm_columns(pages[i], c.width) == pbm_columns(raw[i], c.width))
                << c.device << " page " << i + 1;
        }
    }
}

TEST_F(ImageFileJobs, Group4ExamplePage) {
    const run_result r = corvane("-sDEVICE=tiffg4 -sOutputFile=out.tif " + example("text.pcl"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(corvane("-sDEVICE=pbmraw -r204x196 -sOutputFile=raw.pbm " + example("text.pcl")).status, 0);
    const run_result info = sh(dir, "tiffinfo out.tif");
    // The length is 11 x 196 = 2156 rows, and the width is the fax width rather than the 1734
    // pixels of the raw render.
    EXPECT_NE(info.out.find("Image Width: 1728 Image Length: 2156"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Compression Scheme: CCITT Group 4"), std::string::npos);
    const auto pages = read_pnms(sh(dir, "tifftopnm out.tif").out);
    const auto raw = read_pnms(slurp(dir + "/raw.pbm"));
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(pbm_columns(pages[0], 1728) == pbm_columns(raw[0], 1728));
}

// The listed gray and colour TIFF devices at 150 dpi: one directory per
// page, each equal to the PPM or PGM render (tiff12nc to its high nibbles);
// tiffscaled reduces the 600-dpi page by DownScaleFactor.
TEST_F(ImageFileJobs, ContoneTiffPagesEqualTheRawRender) {
    const std::string job = example("raster-pages.pcl");
    ASSERT_EQ(corvane("-sDEVICE=ppmraw -r150 -sOutputFile=p%d.ppm " + job).status, 0);
    ASSERT_EQ(corvane("-sDEVICE=pgmraw -r150 -sOutputFile=g%d.pgm " + job).status, 0);
    std::vector<pnm_image> ppm, pgm;
    // The page count is not known beforehand. The loop stops at the first number missing from
    // either render, so both vectors have the same length.
    for (int i = 1;; ++i) {
        auto a = read_pnms(slurp(dir + "/p" + std::to_string(i) + ".ppm"));
        auto b = read_pnms(slurp(dir + "/g" + std::to_string(i) + ".pgm"));
        if (a.empty() || b.empty()) break;
        ppm.push_back(a[0]);
        pgm.push_back(b[0]);
    }
    // Guards against a render that produced too few pages for the multi-page checks to mean
    // anything.
    ASSERT_GE(ppm.size(), 2u);
    const struct { const char* device; const char* photometric; int bits, samples; } cases[] = {
        {"tiff24nc", "RGB color", 8, 3},
        {"tiffgray", "min-is-black", 8, 1},
        {"tiff12nc", "RGB color", 4, 3},
    };
    for (const auto& c : cases) {
        const std::string file = std::string(c.device) + ".tif";
        const run_result r = corvane(std::string("-sDEVICE=") + c.device + " -r150 -sOutputFile=" + file + " " + job);
        ASSERT_EQ(r.status, 0) << c.device << r.err;
        EXPECT_EQ(r.err, "") << c.device;
        const run_result info = sh(dir, "tiffinfo " + file);
        ASSERT_EQ(info.status, 0) << c.device;
        std::size_t dirs = 0;
        for (std::size_t p = info.out.find("TIFF Directory"); p != std::string::npos;
             p = info.out.find("TIFF Directory", p + 1))
            ++dirs;
        EXPECT_EQ(dirs, ppm.size()) << c.device;
        EXPECT_NE(info.out.find(std::string("Photometric Interpretation: ") + c.photometric), std::string::npos)
            << c.device << info.out;
        EXPECT_NE(info.out.find("Bits/Sample: " + std::to_string(c.bits)), std::string::npos) << c.device;
        EXPECT_NE(info.out.find("Samples/Pixel: " + std::to_string(c.samples)), std::string::npos) << c.device;
        const auto pages = read_pnms(sh(dir, "tifftopnm " + file).out);
        ASSERT_EQ(pages.size(), ppm.size()) << c.device;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const pnm_image& want = c.samples == 1 ? pgm[i] : ppm[i];
            std::string data = want.data;
            if (c.bits == 4) {
                EXPECT_EQ(pages[i].maxval, 15) << c.device;
                // A sample of 0xB7 becomes 0x0B. Without the cast to unsigned, a platform with
                // signed char would shift in ones and give 0xFB.
                for (char& ch : data) ch = static_cast<char>(static_cast<unsigned char>(ch) >> 4);
            }
            EXPECT_EQ(pages[i].width, want.width) << c.device;
            EXPECT_EQ(pages[i].height, want.height) << c.device;
            EXPECT_TRUE(pages[i].data == data) << c.device << " page " << i + 1;
        }
    }
    // With no resolution given, the page is 5100 x 6600 pixels at 600 dpi; a factor of 4 makes it
    // 1275 x 1650 at 150 dpi. Only the tags are checked here, not the pixels.
    const run_result r = corvane("-sDEVICE=tiffscaled -dDownScaleFactor=4 -sOutputFile=s.tif " + job);
    ASSERT_EQ(r.status, 0) << r.err;
    const run_result info = sh(dir, "tiffinfo s.tif");
    EXPECT_NE(info.out.find("Image Width: 1275 Image Length: 1650"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Resolution: 150, 150 pixels/inch"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Bits/Sample: 1"), std::string::npos) << info.out;
}

// The refusal must leave standard output empty as well as fail: exit status 1 is what the shell
// sees, while -12 appears only in the error text.
TEST_F(ImageFileJobs, TiffRefusesStandardOutput) {
    const run_result r = corvane("-sDEVICE=tiffg4 -sOutputFile=- three.pcl");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("**** tiffg4: cannot write TIFF to the standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Warning interpreter exited with error code -12"), std::string::npos) << r.err;
}

// The unlisted raw Group 3 device, made from its prototype, given the PBM
// render of a PCL job: g3topbm reads back the same bits.
TEST_F(ImageFileJobs, RawGroup3PageOfAJobReadsBackThroughG3topbm) {
    using namespace corvane;
    ASSERT_EQ(corvane("-sDEVICE=pbmraw -r204x196 -sOutputFile=raw.pbm " + example("text.pcl")).status, 0);
    const auto raw = read_pnms(slurp(dir + "/raw.pbm"));
    ASSERT_EQ(raw.size(), 1u);
    corvane::testing::test_env env;
    ASSERT_EQ(kq_iodev_init(env.mem()), 0);
    kx_device* d = nullptr;
    // Works on a copy, so the file name set below does not touch the shared prototype.
    ASSERT_EQ(kq_copydevice(&d, &kq_faxg3_device, env.mem()), 0);
    kx_device_printer* pdev = prn_dev(d);
    std::snprintf(pdev->fname, sizeof pdev->fname, "%s/page.g3", dir.c_str());
    // The expected result is 1 here, while the neighbouring calls are expected to return 0.
    ASSERT_EQ(kq_opendevice(d), 1);
    // These two checks protect the copy below, which takes the row size from the raw image but the
    // row count from the device.
    ASSERT_EQ(d->width, raw[0].width);
    ASSERT_EQ(d->height, raw[0].height);
    const std::size_t row = static_cast<std::size_t>(raw[0].width + 7) / 8;
    // Writing straight into the printer's page buffer puts the picture there without running the
    // interpreter in this process.
    kx_device_memory* mdev = prn_as_memory(pdev);
    for (int y = 0; y < d->height; ++y)
        std::memcpy(mdev->line_ptrs[y], raw[0].data.data() + row * static_cast<std::size_t>(y), row);
    EXPECT_EQ(d->procs.output_page(d, 1, 1), 0);
    // The device is closed and released before the I/O devices are shut down, in reverse order of
    // the set-up, and before g3topbm reads the file.
    kq_closedevice(d);
    rc_decrement(d, "test");
    kq_iodev_finit(env.mem());
    const run_result g3 = sh(dir, "g3topbm page.g3");
    ASSERT_EQ(g3.status, 0) << g3.err;
    const auto back = read_pnms(g3.out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].width, 1728);
    EXPECT_TRUE(pbm_columns(back[0], 1728) == pbm_columns(raw[0], 1728));
}

// djpeg of each page equals djpeg of cjpeg at the same quality applied to
// the PPM render of the page: both are libjpeg with its default settings.
TEST_F(ImageFileJobs, JpegPagesMatchCjpegOfTheRawRender) {
    const run_result r = corvane("-sDEVICE=jpeg -r150 -dJPEGQ=90 -sOutputFile=p-%d.jpg " + example("raster-pages.pcl"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(corvane("-sDEVICE=ppmraw -r150 -sOutputFile=r-%d.ppm " + example("raster-pages.pcl")).status, 0);
    int pages = 0;
    for (int i = 1; i <= 9; ++i) {
        struct stat st;
        const std::string n = std::to_string(i);
        if (stat((dir + "/p-" + n + ".jpg").c_str(), &st) != 0) break;
        ++pages;
        const std::string jpg = slurp(dir + "/p-" + n + ".jpg");
        // JFIF, density 150 dpi, baseline (SOF0).
        ASSERT_GT(jpg.size(), 20u);
        // The name follows the start marker, the APP0 marker and its length, two bytes each. The
        // explicit length of 5 keeps the closing zero byte, which a plain C string would lose.
        EXPECT_EQ(jpg.substr(6, 5), std::string("JFIF\0", 5));
        // Unit 1 means that the densities are in dots per inch.
        EXPECT_EQ(jpg[13], 1);
        // Densities are big-endian: bytes 0x00 and 0x96 give 150. The casts keep 0x96 from turning
        // negative where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(jpg[14]) << 8 | static_cast<unsigned char>(jpg[15]), 150);
        EXPECT_EQ(static_cast<unsigned char>(jpg[16]) << 8 | static_cast<unsigned char>(jpg[17]), 150);
        EXPECT_NE(jpg.find("\xFF\xC0"), std::string::npos);
        const run_result ours = sh(dir, "djpeg p-" + n + ".jpg");
        // Only djpeg's status is seen here, but a cjpeg that writes nothing still shows, since
        // djpeg fails on empty input.
        const run_result peer = sh(dir, "cjpeg -quality 90 r-" + n + ".ppm | djpeg");
        ASSERT_EQ(ours.status, 0);
        ASSERT_EQ(peer.status, 0);
        // Two empty outputs would compare equal, so this check is needed beside the next one.
        EXPECT_FALSE(ours.out.empty());
        EXPECT_TRUE(ours.out == peer.out) << "page " << n;
    }
    // The loop ends quietly at the first missing file, so this count is what catches a lost page.
    EXPECT_EQ(pages, 2);
}

// Compares our JPEG of a view with cjpeg of the expected picture built from
// a raw render (quality 100 on both sides).
void expect_same_jpeg(const std::string& dir, const std::string& ours_jpg, const pnm_image& expected) {
    // The assertions below return only from this helper, so callers keep it as their last step.
    std::ofstream(dir + "/expected.ppm", std::ios::binary) << ppm_text(expected);
    const run_result ours = sh(dir, "djpeg " + ours_jpg);
    const run_result peer = sh(dir, "cjpeg -quality 100 expected.ppm | djpeg");
    ASSERT_EQ(ours.status, 0);
    ASSERT_EQ(peer.status, 0);
    const auto a = read_pnms(ours.out), b = read_pnms(peer.out);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].width, b[0].width);
    EXPECT_EQ(a[0].height, b[0].height);
    EXPECT_TRUE(a[0].data == b[0].data);
}

TEST_F(ImageFileJobs, JpegViewMagnifiesTheRightHalf) {
    // A horizontal scale of 2 equals a render at 144 x 72, which is 8.5 x 144 = 1224 pixels wide.
    // Moving the view by 612 leaves columns 612 to 1223 on the page.
    ASSERT_EQ(corvane("-sDEVICE=jpeg -dJPEGQ=100 -dViewScaleX=2 -dViewTransX=612 -sOutputFile=v.jpg " +
                      example("text.pcl")).status, 0);
    ASSERT_EQ(corvane("-sDEVICE=ppmraw -r144x72 -sOutputFile=wide.ppm " + example("text.pcl")).status, 0);
    const auto wide = read_pnms(slurp(dir + "/wide.ppm"));
    ASSERT_EQ(wide.size(), 1u);
    ASSERT_EQ(wide[0].width, 1224);
    pnm_image right{"P6", 612, wide[0].height, 255, ""};
    // Takes the right half of each row at three bytes per pixel: row 0 starts at byte 612 x 3 =
    // 1836 and gives 1836 bytes.
    for (int y = 0; y < wide[0].height; ++y)
        right.data += wide[0].data.substr((static_cast<std::size_t>(y) * 1224 + 612) * 3, 612 * 3);
    expect_same_jpeg(dir, "v.jpg", right);
}

TEST_F(ImageFileJobs, JpegViewShiftsTheTurnedPage) {
    ASSERT_EQ(corvane("-sDEVICE=jpeg -dJPEGQ=100 -dLeadingEdge=2 -dViewTransY=100 -sOutputFile=s.jpg " +
                      example("text.pcl")).status, 0);
    // The same turned page without the shift, from which the expected picture is built.
    ASSERT_EQ(corvane("-sDEVICE=ppmraw -dLeadingEdge=2 -sOutputFile=t.ppm " + example("text.pcl")).status, 0);
    const auto turned = read_pnms(slurp(dir + "/t.ppm"));
    ASSERT_EQ(turned.size(), 1u);
    const std::size_t row = static_cast<std::size_t>(turned[0].width) * 3;
    pnm_image shifted = turned[0];
    // The page moves up by 100 rows; white comes in below it.
    shifted.data = turned[0].data.substr(100 * row) + std::string(100 * row, '\xFF');
    // If the shift changed nothing, the comparison would also pass with the option ignored.
    ASSERT_NE(shifted.data, turned[0].data);
    expect_same_jpeg(dir, "s.jpg", shifted);
}

}  // namespace
