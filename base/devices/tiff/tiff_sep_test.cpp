// The separation TIFF devices: file names, whole pages drawn through a
// graphics state (process colours and two Separation spot colours) read
// back by libtiff, tiffinfo and tifftopnm against the planes the device
// held, and the thresholded 1-bit separations of tiffsep1.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/cspace_devn.h"
#include "base/color/devn_compress.h"
#include "base/color/ht_set.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/tiff/tiff_sep.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {
namespace {

using testing::run;
using testing::slurp;

// The index here is the integer that spot_space stores as sep_name, so entry 0 goes with
// tsep_red_tint and entry 1 with tsep_blue_tint; the order also fixes the expected files s0 and
// s1.
const char* const tsep_spot_names[] = {"Spot Red", "Spot Blue"};
int tsep_colorname(kq_memory_t*, kq_separation_name name, const std::uint8_t** str, std::uint32_t* len) {
    // Only the two table entries have names; a larger value is refused before it can index past
    // the table.
    if (name > 1) return kq_error_rangecheck;
    *str = reinterpret_cast<const std::uint8_t*>(tsep_spot_names[name]);
    *len = static_cast<std::uint32_t>(std::strlen(tsep_spot_names[name]));
    return 0;
}
// Red: (0, 0.8, 0.6, 0) at full tint; blue: (0.9, 0.5, 0, 0.1).
int tsep_red_tint(const float* in, float* out, const kq_imager_state*, const void*) {
    // All four CMYK outputs are written, zeros included. The nonzero factors reappear in the
    // captured equivalents on a scale of 32760: 0.8 gives 26208 and 0.6 gives 19656.
    out[0] = 0, out[1] = 0.8f * in[0], out[2] = 0.6f * in[0], out[3] = 0;
    return 0;
}
// Its output is linear in the tint, so full tint gives the equivalent (29484, 16380, 0, 3276) on
// the 32760 scale, and a page painted at tint 0.6 must come out as 0.6 of that.
int tsep_blue_tint(const float* in, float* out, const kq_imager_state*, const void*) {
    out[0] = 0.9f * in[0], out[1] = 0.5f * in[0], out[2] = 0, out[3] = 0.1f * in[0];
    return 0;
}

// Shared steps of the page tests: make a device, set its size, open it, draw(), copy the raster
// with planes(), run output_page, then drop the device and read the files. The raster copy is the
// reference for the file contents, so it has to be taken while the device still holds the page.
class TiffSep : public testing::file_device_fixture {
protected:
    static constexpr int W = 40, H = 30;

    // The downcast is valid only while `dev` was made from kq_tiffsep_device or
    // kq_tiffsep1_device, as every test here does.
    tiffsep_device* sep() { return static_cast<tiffsep_device*>(static_cast<kx_device*>(dev)); }

    // Sets a parameter whose value is an array of names. The strings are passed by pointer and
    // length without copying, so `names` and `s` must outlive the put, which they do because it
    // happens before the return. The result is the device's own code, for the caller to check.
    int put_names(const char* key, const std::vector<std::string>& names) {
        plist p(env.mem());
        std::vector<kq_param_string> s;
        for (const std::string& n : names)
            s.push_back({reinterpret_cast<const std::uint8_t*>(n.data()), std::uint32_t(n.size()), 0});
        const kq_param_string_array a{s.data(), std::uint32_t(s.size()), 0};
        param_write_name_array(&p.l, key, &a);
        return p.put(dev);
    }

    // Builds a Separation space over DeviceCMYK whose tint transform is `tint`. The caller
    // receives one reference and must release it, as draw() does once both spots are painted.
    kq_color_space* spot_space(int name, kq_tint_transform_proc tint) {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_new_Separation(&pcs, kq_cspace_new_DeviceCMYK(env.mem()), env.mem()), 0);
        // Gives up the reference from creating the DeviceCMYK space, leaving the alternate to the
        // Separation space that was built on it.
        rc_decrement_cs(pcs->base_space, "test");
        // `name` must be an index that tsep_colorname accepts, here 0 or 1, since that callback
        // turns it back into text.
        pcs->params.separation.sep_name = name;
        pcs->params.separation.sep_type = kq_separation_type_named;
        pcs->params.separation.get_colorname_string = tsep_colorname;
        pcs->params.separation.map->tint_transform = tint;
        return pcs;
    }

    void rect(kq_state* pgs, double x0, double y0, double x1, double y1) {
        // A path, so that the fill reaches the device's fill_path.
        ASSERT_EQ(kq_newpath(pgs), 0);
        // Corners are in user space with y upwards, while planes() counts rows from the top. An
        // ASSERT failing here leaves only rect(); draw() carries on, though the test is already
        // marked as failed.
        ASSERT_EQ(kq_moveto(pgs, x0, y0), 0);
        ASSERT_EQ(kq_lineto(pgs, x1, y0), 0);
        ASSERT_EQ(kq_lineto(pgs, x1, y1), 0);
        ASSERT_EQ(kq_lineto(pgs, x0, y1), 0);
        ASSERT_EQ(kq_closepath(pgs), 0);
        ASSERT_EQ(kq_fill(pgs), 0) << env.err();
    }

    // White page, process fills (cyan, magenta + yellow, 50% black) and the
    // two spot colours, the red one over half of the cyan.  With
    // `threshold` a 4 x 4 threshold halftone is set first.
    void draw(const std::vector<std::uint8_t>* threshold, bool spots_painted = true) {
        // Each call uses a fresh graphics state and paints the whole page white first, so it can
        // be repeated on one device for a job of several pages.
        kq_state* pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
        ASSERT_EQ(kq_setdevice(pgs, dev), 0) << env.err();
        if (threshold) {
            kq_halftone ht{};
            ht.type = kq_ht_type_threshold;
            // The halftone reads 16 bytes for its 4 x 4 cell straight from the vector, so
            // `threshold` must hold at least that many and stay alive while the page is drawn.
            ht.params.threshold = {4, 4, {}, {threshold->data(), 16}, nullptr};
            ASSERT_EQ(kq_sethalftone(pgs, &ht), 0) << env.err();
        }
        ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
        // The white fill covers the full W x H page, so what an earlier page left in the raster
        // cannot show up in the comparisons.
        rect(pgs, 0, 0, W, H);
        ASSERT_EQ(kq_setcmykcolor(pgs, 1, 0, 0, 0), 0);
        rect(pgs, 2, 2, 12, 12);
        ASSERT_EQ(kq_setcmykcolor(pgs, 0, 1, 1, 0), 0);
        rect(pgs, 14, 2, 24, 12);
        ASSERT_EQ(kq_setcmykcolor(pgs, 0, 0, 0, 0.5), 0);
        rect(pgs, 26, 2, 38, 12);
        kq_color_space* red = spot_space(0, tsep_red_tint);
        kq_color_space* blue = spot_space(1, tsep_blue_tint);
        ASSERT_EQ(kq_setcolorspace(pgs, red), 0);
        // The alternate space is used only when the device has no component for the spot. With
        // SeparationOrder limited to Black and Cyan the value is 1, and the spots are painted
        // through their CMYK tint transforms instead.
        EXPECT_EQ(pgs->component_map.use_alt_cspace, spots_painted ? 0 : 1);
        kq_client_color cc{};
        cc.paint.values[0] = 1.0f;
        ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
        rect(pgs, 7, 14, 20, 26);
        ASSERT_EQ(kq_setcolorspace(pgs, blue), 0);
        // A partial tint separates two scales: the plane must hold 0.6 x 255 = 153, while the
        // equivalent colour must still be the one for full tint.
        cc.paint.values[0] = 0.6f;
        ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
        rect(pgs, 24, 14, 36, 26);
        // Moves the current colour off the blue space before the references from spot_space are
        // released.
        ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
        rc_decrement_cs(red, "test");
        rc_decrement_cs(blue, "test");
        // Detaches the device before the state is freed, because the caller goes on to read the
        // raster and output the page from that same device.
        ASSERT_EQ(kq_nulldevice(pgs), 0);
        kq_state_free_chain(pgs);
        // The profile reference is dropped here and the pointer cleared with it, so that neither a
        // second draw() nor the later release of the device meets a stale pointer.
        rc_decrement(dev->icc_profile, "test");
        dev->icc_profile = nullptr;
    }

    // planes[c][y * W + x]: component c of each pixel as the device holds it.
    std::vector<std::vector<int>> planes(int ncomp) {
        // `ncomp` may be smaller than the device's component count but must not exceed it, or the
        // copy below would run into the next pixel's bytes.
        std::vector<std::vector<int>> out(std::size_t(ncomp), std::vector<int>(std::size_t(W * H)));
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        std::vector<std::uint8_t> bytes(std::size_t(W * dev->color_info.num_components));
        for (int y = 0; y < H; ++y) {
            // kdev_prn_get_bits may point `data` at the row elsewhere instead of filling `line`,
            // so the unpacking reads through `data`.
            std::uint8_t* data = line.data();
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), &data), 0);
            // Pixels are stored as compressed colour indices, so the row is first expanded to one
            // byte per component, with a pixel's components side by side. The loop below then
            // turns that into one plane per component.
            EXPECT_EQ(devn_unpack_row(dev, dev->color_info.num_components, &sep()->devn_params, W, data,
                                      bytes.data()),
                      0);
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < ncomp; ++c)
                    out[std::size_t(c)][std::size_t(y * W + x)] =
                        bytes[std::size_t(x * dev->color_info.num_components + c)];
        }
        return out;
    }

    // The gray samples tifftopnm gives for a file (maxval 255 or 1).
    std::vector<int> pnm_samples(const std::string& file, int* maxval) {
        // The quotes are needed because tiffsep1 names contain parentheses and spaces. A pipeline
        // reports the status of its last command, so the dimensions are checked below as well.
        auto [status, pnm] = run("tifftopnm '" + file + "' 2>/dev/null | pnmtoplainpnm");
        EXPECT_EQ(status, 0) << file;
        std::istringstream in(pnm);
        std::string magic;
        int w = 0, h = 0;
        in >> magic >> w >> h;
        *maxval = 1;
        // Plain PBM (P1) has no maxval field, so reading one there would swallow the first
        // samples; its maxval stays 1.
        if (magic == "P2") in >> *maxval;
        EXPECT_EQ(w, W) << file;
        EXPECT_EQ(h, H) << file;
        std::vector<int> v;
        if (magic == "P1") {   // plain PBM digits need no separators
            // Extracting a char skips white space and takes one digit at a time, so "0110" gives
            // four samples where an int would give one.
            for (char ch; in >> ch;) v.push_back(ch - '0');
        } else {
            for (int s; in >> s;) v.push_back(s);
        }
        return v;
    }

    // tiffinfo's error output is merged in, so a failed expectation that prints this text also
    // shows why the file could not be read.
    std::string info(const std::string& file) { return run("tiffinfo '" + file + "' 2>&1").second; }
};

// Names are built from OutputFile and the colorant list alone, so the device is never opened.
// Process colorants take numbers 0 to 3 and spot n takes 4 + n, so separation 5 is "s1" or, by
// name, the second entry of the list.
TEST_F(TiffSep, SeparationFileNames) {
    make(kq_tiffsep_device, path("x"));
    // The last three names hold characters that must be replaced: "x%dy" plus a newline becomes
    // "x_dy_". The '%' of OutputFile itself stays, as the "out%d.tif" case shows.
    ASSERT_EQ(put_names("SeparationColorNames", {"Spot Red", "a/b:c", ".hid\\den", "x%dy\n"}), 0);
    struct name_case {
        const char* out;
        int sep;
        bool use_name;
        const char* want;
    } cases[] = {
        {"out.tif", 0, false, "out.Cyan.tif"},
        {"out.TIF", 3, false, "out.Black.tif"},
        {"out.Tif", 4, false, "out.s0.tif"},
        {"out", 5, false, "out.s1.tif"},
        {"out.tiff", 1, false, "out.tiff.Magenta.tif"},
        {"out.tif", 2, true, "out(Yellow).tif"},
        {"out.tif", 4, true, "out(Spot Red).tif"},
        {"out.tif", 5, true, "out(a_b_c).tif"},
        {"out.tif", 6, true, "out(_hid_den).tif"},
        {"out%d.tif", 7, true, "out%d(x_dy_).tif"},
    };
    for (const name_case& c : cases) {
        std::snprintf(dev->fname, sizeof dev->fname, "%s", c.out);
        char buf[tiffsep_name_size];
        ASSERT_EQ(create_separation_file_name(sep(), buf, sizeof buf, c.sep, c.use_name), 0) << c.want;
        EXPECT_STREQ(buf, c.want);
    }
    // A name that does not fit.
    const std::string long_name(255, 'a');
    // 255 characters plus ".Cyan" and ".tif" make 264, which is past the 260-byte buffer even
    // before the terminating null.
    std::snprintf(dev->fname, sizeof dev->fname, "%s", long_name.c_str());
    char buf[tiffsep_name_size];
    EXPECT_EQ(create_separation_file_name(sep(), buf, sizeof buf, 0, false), kq_error_rangecheck);
    std::snprintf(dev->fname, sizeof dev->fname, "o");
    EXPECT_EQ(create_separation_file_name(sep(), buf, 12, 4, true), kq_error_rangecheck);   // "Spot Red" > 12 - 6
}

TEST_F(TiffSep, LongOutputFileMakesNoFile) {
    // Pads the file name so that the whole path, directory and slash included, is exactly 255
    // characters: still accepted as OutputFile, but too long once a colorant is added.
    const std::string name = dir + "/" + std::string(255 - dir.size() - 1, 'n');
    ASSERT_EQ(name.size(), 255u);
    make(kq_tiffsep_device, name);
    ASSERT_EQ(put_size(W, H), 0);
    // Success is 1 here, not the 0 that most other calls in these tests return.
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Paints directly through the device, since no graphics state is needed for a page that must
    // fail. The 64 zero values cover the largest number of components a device can have.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, W, H, dev->procs.encode_color(dev, std::vector<kx_color_value>(64, 0).data())), 0);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_rangecheck);
    drop();
    // With no match grep -c prints 0 but exits with status 1, so the output is compared and the
    // status ignored.
    EXPECT_EQ(run("ls " + dir + " | grep -c Cyan").second, "0\n");
}

TEST_F(TiffSep, SeparationsAndCompositeOfAPage) {
    const std::string out = path("out.tif");
    make(kq_tiffsep_device, out);
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw(nullptr);
    ASSERT_EQ(sep()->devn_params.separations.num_separations, 2);
    // Four process colorants and two spots.
    EXPECT_EQ(number_output_separations(sep()), 6);
    // Both equivalents were captured from the alternate at full tint.
    const equivalent_cmyk_color_params& eq = sep()->equiv_cmyk_colors;
    EXPECT_EQ(eq.all_known, 1);
    EXPECT_EQ(eq.color[0].m, 26208);
    EXPECT_EQ(eq.color[0].y, 19656);
    EXPECT_EQ(eq.color[1].c, 29484);
    const auto p = planes(6);
    // Takes a user-space y and flips it to a row from the top: y = 4 is row 30 - 1 - 4 = 25.
    auto at = [&](int c, int x, int uy) { return p[std::size_t(c)][std::size_t((H - 1 - uy) * W + x)]; };
    EXPECT_EQ(at(0, 4, 4), 255);
    EXPECT_EQ(at(4, 4, 4), 0);
    EXPECT_EQ(at(4, 10, 20), 255);   // spot red where it covers
    EXPECT_EQ(at(0, 10, 20), 0);     // ... nothing else
    EXPECT_EQ(at(5, 30, 20), 153);   // blue at tint 0.6
    // Half of 255 is 127.5, and the fraction is dropped rather than rounded up.
    EXPECT_EQ(at(3, 30, 4), 127);

    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    // The device is released before any file is read, so that its output files are closed and
    // complete. Nothing below may use `dev` or sep(); `p` and `out` are copies.
    drop();
    const std::string err = env.err();
    // The "s0" and "s1" file names do not say which colorant they hold, so the device reports the
    // real names on the error stream.
    EXPECT_NE(err.find("%%SeparationName: Spot Red\n"), std::string::npos) << err;
    EXPECT_NE(err.find("%%SeparationName: Spot Blue\n"), std::string::npos) << err;

    const char* files[] = {"Cyan", "Magenta", "Yellow", "Black", "s0", "s1"};
    for (int j = 0; j < 6; ++j) {
        const std::string f = path("out.") + files[j] + ".tif";
        const std::string i = info(f);
        EXPECT_NE(i.find("Bits/Sample: 8"), std::string::npos) << f << i;
        EXPECT_NE(i.find("Compression Scheme: LZW"), std::string::npos) << f << i;
        EXPECT_NE(i.find("min-is-black"), std::string::npos) << f << i;
        int maxval = 0;
        const std::vector<int> v = pnm_samples(f, &maxval);
        ASSERT_EQ(v.size(), std::size_t(W * H)) << f;
        EXPECT_EQ(maxval, 255);
        // The files are min-is-black while the planes count ink, so samples are inverted: full ink
        // 255 is stored as 0, and blue at 153 as 102.
        for (std::size_t k = 0; k < v.size(); ++k) ASSERT_EQ(v[k], 255 - p[std::size_t(j)][k]) << f << " " << k;
    }
    // Six separations and the composite, with nothing else left in the directory.
    EXPECT_EQ(run("ls " + dir + " | wc -l").second, "7\n");

    // The composite: CMYK, 8 bits, uncompressed; spots through their
    // equivalents.
    const std::string i = info(out);
    EXPECT_NE(i.find("Compression Scheme: None"), std::string::npos) << i;
    EXPECT_NE(i.find("separated"), std::string::npos) << i;
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // The four inks of a pixel are interleaved, so one scanline holds 4 bytes per pixel and ink
    // `ch` of pixel x is at 4 * x + ch.
    std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
    for (int y = 0; y < H; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), std::uint32_t(y), 0), 1);
        for (int x = 0; x < W; ++x) {
            const std::size_t k = std::size_t(y * W + x);
            // One row per separation, in plane order, giving its CMYK equivalent with 32760 as
            // full ink. The process colours map to themselves.
            const int eqv[6][4] = {{32760, 0, 0, 0}, {0, 32760, 0, 0}, {0, 0, 32760, 0}, {0, 0, 0, 32760},
                                   {0, 26208, 19656, 0}, {29484, 16380, 0, 3276}};
            for (int ch = 0; ch < 4; ++ch) {
                long sum = 0;
                for (int j = 0; j < 6; ++j) sum += long(p[std::size_t(j)][k]) * eqv[j][ch];
                // The products are summed before the single division, so only one truncation
                // occurs, and the result is capped at 255 where several inks add up. Blue at 153
                // gives cyan 153 x 29484 / 32760 = 137.7, stored as 137.
                ASSERT_EQ(row[std::size_t(4 * x + ch)], std::min(sum / 32760, 255L)) << x << "," << y << " " << ch;
            }
        }
    }
    TIFFClose(tif);
}

TEST_F(TiffSep, SeparationOrderOfTwoNamesWritesTwoFiles) {
    const std::string out = path("o.tif");
    make(kq_tiffsep_device, out);
    // With an order set, components follow it: plane 0 is Black and plane 1 is Cyan, not the usual
    // process order.
    ASSERT_EQ(put_names("SeparationOrder", {"Black", "Cyan"}), 0);
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // The spots have no component in this order, so draw() is told to expect the alternate space.
    draw(nullptr, false);
    const auto p = planes(2);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    drop();
    // Only the ordered colorants get files, though the composite is still written.
    EXPECT_EQ(run("ls " + dir).second, "o.Black.tif\no.Cyan.tif\no.tif\n");
    int maxval = 0;
    const std::vector<int> black = pnm_samples(path("o.Black.tif"), &maxval);
    ASSERT_EQ(black.size(), std::size_t(W * H));
    // The point (30, 4) lies in the 50% black fill, where the plane holds 127; this fixes one
    // absolute value before the plane-by-plane comparison.
    EXPECT_EQ(black[std::size_t((H - 1 - 4) * W + 30)], 255 - 127);
    for (std::size_t k = 0; k < black.size(); ++k) ASSERT_EQ(black[k], 255 - p[0][k]) << k;
}

TEST_F(TiffSep, ThresholdedSeparationsOfTiffsep1) {
    const std::string out = path("out.tif");
    make(kq_tiffsep1_device, out);
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    std::vector<std::uint8_t> t(16);
    // Sixteen evenly spaced thresholds from 8 to 248, so partial tints give a pattern: 153 reaches
    // the first ten (up to 152) and inks 10 of 16 cells, while 127 inks 8.
    for (std::size_t i = 0; i < 16; ++i) t[i] = std::uint8_t(i * 16 + 8);
    draw(&t);
    // The arrays are filled in while paths are being painted, so they must be present after draw()
    // and before output_page.
    ASSERT_NE(sep()->thresholds[0].dstart, nullptr);
    const auto p = planes(6);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    drop();
    // out.tif is missing from the list because the main file is removed by the time the device is
    // gone.
    EXPECT_EQ(run("ls " + dir).second,
              "out(Black).tif\nout(Cyan).tif\nout(Magenta).tif\nout(Spot Blue).tif\nout(Spot Red).tif\n"
              "out(Yellow).tif\n");
    const char* files[] = {"Cyan", "Magenta", "Yellow", "Black", "Spot Red", "Spot Blue"};
    for (int j = 0; j < 6; ++j) {
        const std::string f = path("out(") + files[j] + ").tif";
        const std::string i = info(f);
        EXPECT_NE(i.find("Bits/Sample: 1"), std::string::npos) << f << i;
        EXPECT_NE(i.find("CCITT Group 4"), std::string::npos) << f << i;
        int maxval = 0;
        const std::vector<int> v = pnm_samples(f, &maxval);
        ASSERT_EQ(v.size(), std::size_t(W * H)) << f;
        int ink = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int value = p[std::size_t(j)][std::size_t(y * W + x)];
                // The cell repeats every 4 pixels from the top left corner of the page. The lower
                // limit of 1 keeps a threshold of 0 from inking pixels that hold no colour.
                const int threshold = std::max<int>(t[std::size_t((y % 4) * 4 + x % 4)], 1);
                const bool inked = value >= threshold;
                ink += inked;
                // pbm: 1 is black.
                ASSERT_EQ(v[std::size_t(y * W + x)], inked ? 1 : 0) << f << " " << x << "," << y;
            }
        // Without this, a plane that was blank in both raster and file would pass the comparison
        // above.
        EXPECT_GT(ink, 0) << f;
    }
}

TEST_F(TiffSep, PagesOfAJob) {
    // tiffsep, one file name: every file holds one directory per page.
    make(kq_tiffsep_device, path("j.tif"));
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    for (int page = 0; page < 2; ++page) {
        // The device stays open between pages while draw() repaints all of it.
        draw(nullptr);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    }
    drop();
    for (const char* f : {"j.tif", "j.Cyan.tif", "j.s1.tif"}) {
        const std::string i = info(path(f));
        std::size_t dirs = 0;
        // Counts the directories tiffinfo reports; stepping `at` by one moves past the match just
        // found so that the search ends.
        for (std::size_t at = 0; (at = i.find("TIFF Directory at offset", at)) != std::string::npos; ++at) ++dirs;
        EXPECT_EQ(dirs, 2u) << f << i;
        // TIFF page numbers start at 0, so 1 is the second page; a total of 0 means the number of
        // pages is not known.
        EXPECT_NE(i.find("Page Number: 1-0"), std::string::npos) << f << i;
    }

    // tiffsep1 with a page number in the name: files per page, and the
    // empty main file of each page removed.
    std::vector<std::uint8_t> t(16, 128);
    make(kq_tiffsep1_device, path("p%d.tif"));
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    for (int page = 0; page < 2; ++page) {
        draw(&t);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    }
    drop();
    // Leaves out the "j" files of the first half, which are still in the same directory.
    const std::string listed = run("ls " + dir + " | grep '^p'").second;
    EXPECT_EQ(listed.find("p1.tif"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("p2.tif"), std::string::npos) << listed;
    EXPECT_NE(listed.find("p1(Cyan).tif"), std::string::npos) << listed;
    EXPECT_NE(listed.find("p2(Spot Blue).tif"), std::string::npos) << listed;
    // Six separations for each of two pages.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 12) << listed;
}

TEST_F(TiffSep, Tiffsep1RemovesOnlyItsOwnRegularFile) {
    // A main file replaced under the same name after it was opened is
    // not the device's file: it stays.
    std::vector<std::uint8_t> t(16, 128);
    make(kq_tiffsep1_device, path("m.tif"));
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw(&t);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << env.err();
    // A rename keeps the file the device has open, so "moved" is that file, while "m.tif" is now a
    // different one under the old name. The swap comes before drop(), where the removal takes
    // place.
    ASSERT_EQ(std::system(("mv '" + path("m.tif") + "' '" + path("moved") + "' && echo keep > '" + path("m.tif") + "'").c_str()), 0);
    drop();
    EXPECT_EQ(slurp(path("m.tif")), "keep\n");
    // The separations go to their own files, so the opened main file stays empty.
    EXPECT_EQ(slurp(path("moved")), "");
}

TEST_F(TiffSep, Tiffsep1WithoutThresholdsAndItsParameters) {
    make(kq_tiffsep1_device, path("t.tif"));
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Nothing was filled through a path: no thresholds.
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_rangecheck);
    // g4 is fine at one bit; tiffsep refuses it.
    {
        plist p(env.mem());
        const kq_param_string g4{reinterpret_cast<const std::uint8_t*>("g4"), 2, 0};
        param_write_string(&p.l, "Compression", &g4);
        EXPECT_EQ(p.put(dev), 0);
    }
    // The device's own fill must still be in place after the failed page and the parameter change,
    // since it is what collects the thresholds.
    EXPECT_EQ(dev->procs.fill_path, sep1_fill_path);
    make(kq_tiffsep_device, path("u.tif"));
    {
        plist p(env.mem());
        const kq_param_string g4{reinterpret_cast<const std::uint8_t*>("g4"), 2, 0};
        param_write_string(&p.l, "Compression", &g4);
        // G4 is a bilevel scheme and cannot hold the 8-bit samples of tiffsep.
        EXPECT_EQ(p.put(dev), kq_error_rangecheck);
    }
    {
        plist p(env.mem());
        std::int64_t neg = -1;
        param_write_long(&p.l, "MaxStripSize", &neg);
        EXPECT_EQ(p.put(dev), kq_error_rangecheck);
    }
    // Both refused settings must leave the earlier value in force.
    EXPECT_EQ(sep()->Compression, COMPRESSION_LZW);
    // Decoding: 8-bit fields, the last component lowest.
    dev->color_info.num_components = 3;
    // With three components, 0x12ab7f splits into 0x12, 0xab and 0x7f. Each byte goes to the high
    // half of a colour value and the low half stays 0, so it is not repeated as 0x1212 would be.
    kx_color_value v[3];
    ASSERT_EQ(tiffsep_decode_color(dev, 0x12ab7f, v), 0);
    EXPECT_EQ(v[0], 0x1200);
    EXPECT_EQ(v[1], 0xab00);
    EXPECT_EQ(v[2], 0x7f00);
}

TEST_F(TiffSep, UnopenableSeparationEndsThePage) {
    // A directory under the name of the magenta file makes opening that file for writing fail,
    // whatever the user's permissions.
    ASSERT_EQ(std::system(("mkdir '" + path("bad.Magenta.tif") + "'").c_str()), 0);
    make(kq_tiffsep_device, path("bad.tif"));
    ASSERT_EQ(put_size(W, H), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw(nullptr);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
    // The device is still open here, so its own fields can be checked: a failed page must close
    // the separations it had already opened and clear both handles in every slot, or a later close
    // would use stale ones.
    for (int i = 0; i < kx_max_separations; ++i) {
        EXPECT_EQ(sep()->sep_file[i], nullptr) << i;
        EXPECT_EQ(sep()->tiff[i], nullptr) << i;
    }
}

}  // namespace
}  // namespace corvane
