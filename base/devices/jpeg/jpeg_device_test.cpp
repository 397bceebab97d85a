// Tests of the JPEG devices: parameters, the view matrix, and files read
// back through libjpeg's public interface and netpbm/libjpeg's cjpeg.
#include "base/devices/jpeg/jpeg_device.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <string>
#include <vector>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/devices/file_device_fixture.h"

namespace corvane {
namespace {

// The bodies of a JPEG file's DQT segments, in order.
std::string jpeg_dqt_segments(const std::string& f) {
    // Skips the two bytes of the start marker, then steps from segment to segment. A segment is
    // 0xFF, a marker byte and a big-endian length that counts its own two bytes but not the
    // marker. For FF DB 00 43 the length is 67, the body the 65 bytes from p + 4, and the next
    // segment starts at p + 69.
    std::string out;
    std::size_t p = 2;
    while (p + 4 <= f.size() && static_cast<unsigned char>(f[p]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(f[p + 1]);
        const std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(f[p + 2]) << 8 |
                                                         static_cast<unsigned char>(f[p + 3]));
        if (marker == 0xDB) out += f.substr(p + 4, len - 2);
        if (marker == 0xDA) break;   // start of scan: the tables are all before it
        p += 2 + len;
    }
    return out;
}

// Whether the file has a marker (SOF0 0xC0 for baseline, ...).
bool jpeg_has_marker(const std::string& f, unsigned char marker) {
    // The same walk as in jpeg_dqt_segments. It ends at the start of scan, so markers inside or
    // after the compressed data are not found.
    std::size_t p = 2;
    while (p + 4 <= f.size() && static_cast<unsigned char>(f[p]) == 0xFF) {
        if (static_cast<unsigned char>(f[p + 1]) == marker) return true;
        if (static_cast<unsigned char>(f[p + 1]) == 0xDA) break;
        p += 2 + static_cast<std::size_t>(static_cast<unsigned char>(f[p + 2]) << 8 |
                                          static_cast<unsigned char>(f[p + 3]));
    }
    return false;
}

// What jpeg_decode returns. The starting values remain if the header cannot be read, so a test
// sees no components and a density unit of -1.
struct jpeg_decoded {
    int width = 0, height = 0, components = 0;
    int density_unit = -1, x_density = 0, y_density = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes a file held in memory with plain libjpeg calls, so the device's output is judged by an
// independent reader. libjpeg's standard error handler ends the process on a fatal error, so a
// badly damaged file stops the test program instead of failing one check.
jpeg_decoded jpeg_decode(const std::string& data, bool cmyk) {
    jpeg_decoded r;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_decompress, which may already report
    // through it.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        // The output space can be chosen only between reading the header and starting
        // decompression. libjpeg does not undo an inversion, so the caller sees the stored values.
        if (cmyk) d.out_color_space = JCS_CMYK;
        jpeg_start_decompress(&d);
        r.width = static_cast<int>(d.output_width);
        r.height = static_cast<int>(d.output_height);
        r.components = d.output_components;
        r.density_unit = d.density_unit;
        r.x_density = d.X_density;
        r.y_density = d.Y_density;
        const std::size_t row = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.components);
        r.pixels.resize(row * static_cast<std::size_t>(r.height));
        // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the row
        // of pixels to fill.
        while (d.output_scanline < d.output_height) {
            JSAMPROW p = r.pixels.data() + row * d.output_scanline;
            jpeg_read_scanlines(&d, &p, 1);
        }
        jpeg_finish_decompress(&d);
    }
    jpeg_destroy_decompress(&d);
    return r;
}

// Adds to the file device fixture what the JPEG tests share: access to the device's own fields, a
// one-key parameter list, a sample RGB page and reference tables from cjpeg.
class JpegDevices : public testing::file_device_fixture {
protected:
    jpeg_printer* jdev() { return static_cast<jpeg_printer*>(static_cast<kx_device_printer*>(dev)); }
    int put_float(const char* key, float v) {
        plist l(env.mem());
        param_write_float(&l.l, key, &v);
        return l.put(dev);
    }
    // One small RGB page (64 x 48 at 72 dpi) written with the given settings.
    std::string rgb_page(const char* file, int jpegq, float qfactor) {
        // Size and quality are set before the device is opened, then the page is drawn and output,
        // and finish gives back the file's bytes. A quality argument of 0 sends no key at all, so
        // the new device keeps its own default.
        make(kq_jpeg_device, path(file));
        EXPECT_EQ(put_size(64, 48), 0);
        if (jpegq) {
            EXPECT_EQ(plist(env.mem()).i("JPEGQ", jpegq).put(dev), 0);
        }
        if (qfactor > 0) {
            EXPECT_EQ(put_float("QFactor", qfactor), 0);
        }
        EXPECT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 64, 48, rgb(255, 255, 255)), 0);
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 5, 5, 30, 20, rgb(200, 30, 60)), 0);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        return finish(path(file));
    }
    // cjpeg's tables for a quality (they depend on the quality only).
    std::string cjpeg_dqt(int quality) {
        // The picture's content does not matter, as it is the tables that are compared. The loop
        // writes 64 pixels of 3 bytes, which matches the 8 x 8 header. The cjpeg program must be
        // installed for this to work.
        const std::string ppm = path("small.ppm");
        std::FILE* f = std::fopen(ppm.c_str(), "wb");
        std::fprintf(f, "P6\n8 8\n255\n");
        for (int i = 0; i < 64 * 3; ++i) std::fputc(i & 0xFF, f);
        std::fclose(f);
        const auto [status, out] =
            testing::run("cjpeg -quality " + std::to_string(quality) + " " + ppm);
        EXPECT_EQ(status, 0);
        return jpeg_dqt_segments(out);
    }
};

TEST_F(JpegDevices, QualitySettingsGiveLibjpegsTables) {
    const std::string q75 = cjpeg_dqt(75), q50 = cjpeg_dqt(50);
    // Without these two checks, comparisons of empty or equal strings could pass and prove
    // nothing.
    ASSERT_FALSE(q75.empty());
    ASSERT_NE(q75, q50);
    const std::string a = rgb_page("a.jpg", 75, 0);
    EXPECT_EQ(jpeg_dqt_segments(a), q75);
    EXPECT_TRUE(jpeg_has_marker(a, 0xC0));   // baseline
    EXPECT_TRUE(jpeg_has_marker(a, 0xE0));   // JFIF
    // For qualities of 50 and up libjpeg uses the linear scale 200 - 2 * quality: 75 gives 50 and
    // 50 gives 100. QFactor 0.5 and 1.0 must therefore produce the tables of 75 and 50.
    EXPECT_EQ(jpeg_dqt_segments(rgb_page("b.jpg", 0, 0.5f)), q75);   // linear quality 50
    EXPECT_EQ(jpeg_dqt_segments(rgb_page("c.jpg", 0, 1.0f)), q50);   // linear quality 100
    EXPECT_EQ(jpeg_dqt_segments(rgb_page("d.jpg", 0, 0)), q75);      // libjpeg's default is 75
    // JPEGQ wins over QFactor.
    make(kq_jpeg_device, path("e.jpg"));
    EXPECT_EQ(jpeg_dqt_segments(rgb_page("e.jpg", 50, 0.5f)), q50);
}

TEST_F(JpegDevices, ParametersAreCheckedBeforeStoring) {
    make(kq_jpeg_device, path("p.jpg"));
    // 101 is the lowest quality refused; the two factors fall on either side of the range 0 to
    // 1.0e6. After the three refusals both fields must still hold the prototype's zeros.
    EXPECT_EQ(plist(env.mem()).i("JPEGQ", 101).put(dev), kq_error_limitcheck);
    EXPECT_EQ(put_float("QFactor", -0.5f), kq_error_limitcheck);
    EXPECT_EQ(put_float("QFactor", 2.0e6f), kq_error_limitcheck);
    EXPECT_EQ(jdev()->JPEGQ, 0);
    EXPECT_EQ(jdev()->QFactor, 0.0f);
    // A bad quality keeps a good QFactor beside it out too.
    {
        plist l(env.mem());
        const float qf = 0.25f;
        param_write_float(&l.l, "QFactor", &qf);
        l.i("JPEGQ", 300);
        EXPECT_EQ(l.put(dev), kq_error_limitcheck);
    }
    EXPECT_EQ(jdev()->QFactor, 0.0f);
    EXPECT_EQ(plist(env.mem()).i("JPEGQ", 90).put(dev), 0);
    EXPECT_EQ(jdev()->JPEGQ, 90);
    // A view scale below 1 is refused and the old value kept; the call goes on.
    EXPECT_EQ(put_float("ViewScaleX", 2.0f), 0);
    EXPECT_EQ(put_float("ViewScaleX", 0.5f), 0);
    EXPECT_EQ(jdev()->ViewScaleX, 2.0);
    EXPECT_EQ(put_float("ViewTransY", -30.0f), 0);
    EXPECT_EQ(jdev()->ViewTransY, -30.0);

    // The list is opened for writing, filled by the device, then switched to reading so that the
    // values can be looked up, and released at the end.
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    EXPECT_EQ(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    int q = 0;
    float vsx = 0, vty = 0;
    EXPECT_EQ(param_read_int(&out, "JPEGQ", &q), 0);
    EXPECT_EQ(param_read_float(&out, "ViewScaleX", &vsx), 0);
    EXPECT_EQ(param_read_float(&out, "ViewTransY", &vty), 0);
    EXPECT_EQ(q, 90);
    EXPECT_EQ(vsx, 2.0f);
    EXPECT_EQ(vty, -30.0f);
    kq_c_param_list_release(&out);
}

TEST_F(JpegDevices, ViewMatrixByLeadingEdge) {
    make(kq_jpeggray_device, path("g.jpg"));
    ASSERT_EQ(put_size(612, 792), 0);
    kq_matrix plain{}, m{};
    // No view: the device's usual matrix for each leading edge.
    for (int edge = 0; edge < 4; ++edge) {
        dev->LeadingEdge = edge;
        ASSERT_EQ(jpeg_get_initial_matrix(dev, &m), 0);
        ASSERT_EQ(kx_default_get_initial_matrix(dev, &plain), 0);
        const float got[6] = {m.xx, m.xy, m.yx, m.yy, m.tx, m.ty};
        const float want[6] = {plain.xx, plain.xy, plain.yx, plain.yy, plain.tx, plain.ty};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << edge << " " << i;
    }
    // Leading edge 2 shifted up by 100 pixels.
    dev->LeadingEdge = 2;
    ASSERT_EQ(put_float("ViewTransY", 100.0f), 0);
    ASSERT_EQ(jpeg_get_initial_matrix(dev, &m), 0);
    ASSERT_EQ(kx_default_get_initial_matrix(dev, &plain), 0);
    EXPECT_EQ(m.xx, plain.xx);
    EXPECT_EQ(m.yy, plain.yy);
    EXPECT_EQ(m.tx, plain.tx);
    // For this edge ty is 0 minus the shift, hence 100 less than in the default matrix.
    EXPECT_EQ(m.ty, plain.ty - 100.0f);
    // Twice magnified across, 612 pixels to the left: x 306 .. 612 fills the width.
    dev->LeadingEdge = 0;
    // The device keeps its parameters between steps, so the earlier shift is cleared first.
    ASSERT_EQ(put_float("ViewTransY", 0.0f), 0);
    ASSERT_EQ(put_float("ViewScaleX", 2.0f), 0);
    ASSERT_EQ(put_float("ViewTransX", 612.0f), 0);
    ASSERT_EQ(jpeg_get_initial_matrix(dev, &m), 0);
    // At 72 dpi xx is 2 and tx is -612, so 306 maps to 2 * 306 - 612 = 0 and 612 maps to 612. The
    // vertical terms stay those of an unscaled page 792 rows high.
    EXPECT_EQ(m.xx * 306 + m.tx, 0.0f);
    EXPECT_EQ(m.xx * 612 + m.tx, 612.0f);
    EXPECT_EQ(m.yy, -1.0f);
    EXPECT_EQ(m.ty, 792.0f);
}

TEST_F(JpegDevices, GrayAndDensity) {
    make(kq_jpeggray_device, path("g.jpg"));
    ASSERT_EQ(put_size(200, 100, 150), 0);
    ASSERT_EQ(plist(env.mem()).i("JPEGQ", 100).put(dev), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 200, 100, 255), 0);
    // Covers columns 40 to 119 and rows 30 to 69.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 40, 30, 80, 40, 70), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const jpeg_decoded d = jpeg_decode(finish(path("g.jpg")), false);
    ASSERT_EQ(d.components, 1);
    EXPECT_EQ(d.width, 200);
    EXPECT_EQ(d.height, 100);
    EXPECT_EQ(d.density_unit, 1);
    EXPECT_EQ(d.x_density, 150);
    EXPECT_EQ(d.y_density, 150);
    // Samples row 50, column 80, inside the dark rectangle, and then row 5, column 5, on the white
    // ground. A difference of 2 allows for the lossy coding at quality 100.
    EXPECT_NEAR(d.pixels[50 * 200 + 80], 70, 2);
    EXPECT_NEAR(d.pixels[5 * 200 + 5], 255, 2);
}

// CMYK is stored inverted: decoded values are the complements of the inks
// a CMYK raster device keeps for the same marks.
TEST_F(JpegDevices, CmykIsStoredInverted) {
    // No ink, full cyan, a mix with a different value for each ink, and full black. The mix would
    // show up components stored in the wrong order.
    const kx_color_value inks[4][4] = {
        {0, 0, 0, 0}, {65535, 0, 0, 0}, {0x4000, 0x8000, 0xC000, 0x2000}, {0, 0, 0, 65535},
    };
    make(kq_jpegcmyk_device, path("c.jpg"));
    ASSERT_EQ(put_size(64, 64), 0);
    ASSERT_EQ(plist(env.mem()).i("JPEGQ", 100).put(dev), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Each ink gets a band of 16 rows, so that the bands start on 8 x 8 block boundaries and no
    // block mixes two inks.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 16 * i, 64, 16,
                                            dev->procs.map_cmyk_color(dev, inks[i])),
                  0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const jpeg_decoded d = jpeg_decode(finish(path("c.jpg")), true);
    ASSERT_EQ(d.components, 4);
    for (int i = 0; i < 4; ++i) {
        // The expected inks come from the mapping without inversion. Row 16 * i + 8 lies in the
        // middle of band i. For the mixed ink, C has the high byte 0x40 = 64, so the file should
        // hold about 255 - 64 = 191.
        const kx_color_index raster = cmyk_8bit_map_cmyk_color(nullptr, inks[i]);
        for (int x : {0, 31, 63})
            for (int c = 0; c < 4; ++c) {
                const int ink = static_cast<int>((raster >> (24 - 8 * c)) & 0xFF);
                const int got = d.pixels[static_cast<std::size_t>((16 * i + 8) * 64 + x) * 4 + static_cast<std::size_t>(c)];
                EXPECT_NEAR(got, 255 - ink, 4) << i << " " << x << " " << c;
            }
    }
    // map_color_rgb undoes the inversion: full cyan is red 0, green and blue full.
    kx_color_value rgb[3];
    jpegcmyk_map_color_rgb(nullptr, jpegcmyk_map_cmyk_color(nullptr, inks[1]), rgb);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 65535);
    EXPECT_EQ(rgb[2], 65535);
}

TEST_F(JpegDevices, OversizedPageIsRefusedBeforeWriting) {
    make(kq_jpeggray_device, path("w.jpg"));
    // 70000 columns exceed the limit of 65535. Opening still succeeds; the refusal comes when the
    // page is output, and the file stays empty.
    ASSERT_EQ(put_size(70000, 4), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_rangecheck);
    EXPECT_NE(env.take_err().find("a JPEG image is 1 to 65535 pixels in each direction"),
              std::string::npos);
    EXPECT_EQ(finish(path("w.jpg")), "");
}

TEST_F(JpegDevices, WriteErrorIsAnIoError) {
    // On Linux /dev/full opens normally but fails writes for lack of space, so the error appears
    // when buffered output is pushed out, not at open.
    make(kq_jpeg_device, "/dev/full");
    ASSERT_EQ(put_size(300, 300), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
}

}  // namespace
}  // namespace corvane
