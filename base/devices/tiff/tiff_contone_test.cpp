// Tests of the gray, scaled and colour TIFF devices.  Files are read back
// through libtiff's public interface and, for CMYK, also through netpbm's
// tifftopnm; the error diffusion is checked against a plain reference
// written here from its rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/tiff/tiff_common.h"

namespace corvane {
namespace {

// One directory of a file as libtiff reads it: fields and the raw rows
// (TIFFReadScanline's bytes; 16-bit samples in machine order).
struct contone_read_page {
    // The zeros matter: TIFFGetField leaves its target alone when a tag is absent, so a missing
    // tag shows up as 0 in the comparisons.
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, page = 0, pages = 0;
    float xres = 0, yres = 0;
    // All rows of the page one after the other, row_bytes each, including any padding bits at the
    // end of a row.
    std::vector<std::uint8_t> rows;
    std::size_t row_bytes = 0;
};

// Reads a whole file into memory, one entry for each directory in file order. A file that cannot
// be opened gives an empty vector, so callers check the number of pages before they look at one.
std::vector<contone_read_page> contone_read_all(const std::string& path) {
    std::vector<contone_read_page> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    // TIFFOpen has already read the first directory, hence the test at the end of the loop:
    // TIFFReadDirectory moves to the next and returns 0 after the last.
    do {
        contone_read_page p;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
        // The defaulted form supplies the standard value when the tag is not in the file, which a
        // plain TIFFGetField would not.
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
        // PageNumber is one tag with two values, the page's index and the number of pages, so it
        // needs two targets.
        TIFFGetField(tif, TIFFTAG_PAGENUMBER, &p.page, &p.pages);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres);
        p.row_bytes = static_cast<std::size_t>(TIFFScanlineSize(tif));
        p.rows.resize(p.row_bytes * p.height);
        // A read error ends the page early. The rows not read stay zero, and the page is still
        // returned for the caller to compare.
        for (std::uint32_t y = 0; y < p.height; ++y)
            if (TIFFReadScanline(tif, p.rows.data() + y * p.row_bytes, y, 0) < 0) break;
        out.push_back(std::move(p));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return out;
}

// Stands in for the clock, so that DateTime is the same in each run and whole files can be
// compared byte for byte. The day is set because tm_mday counts from 1, while zero is valid for
// the other fields left at zero.
void contone_fixed_time(std::tm* out) {
    *out = std::tm{};
    out->tm_year = 2002 - 1900;
    out->tm_mday = 1;
}

// The reference error diffusion, written from the rules with a whole
// error plane: factor x factor block sums, threshold factor^2 * 128,
// serpentine rows, 7/16 ahead, 3/16 below-behind, 5/16 below and the rest
// below-ahead (errors leaving the row are dropped).  1 = white.
std::vector<std::uint8_t> contone_reference_diffusion(const std::vector<std::uint8_t>& gray,
                                                      int width, int height, int factor) {
    // Columns and rows that do not fill a block are left out, as in the device: 97 x 61 at factor
    // 3 gives 32 x 20.
    const int ow = width / factor, oh = height / factor;
    // One row more than the output has, so that the last row can pass its error down without a
    // test. Keeping a row of errors for each output row avoids the reuse of a single row that the
    // device relies on, so the two can't share a mistake in that step.
    std::vector<std::vector<long long>> e(static_cast<std::size_t>(oh) + 1,
                                          std::vector<long long>(static_cast<std::size_t>(ow), 0));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh));
    const long long threshold = 128LL * factor * factor, full = 255LL * factor * factor;
    for (int o = 0; o < oh; ++o) {
        const int d = o % 2 == 0 ? 1 : -1;
        long long carry = 0;
        for (int i = 0; i < ow; ++i) {
            const int x = d > 0 ? i : ow - 1 - i;
            long long v = carry + e[static_cast<std::size_t>(o)][static_cast<std::size_t>(x)];
            for (int r = 0; r < factor; ++r)
                for (int c = 0; c < factor; ++c)
                    v += gray[static_cast<std::size_t>(o * factor + r) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(x * factor + c)];
            // The colour is chosen on the sum with its errors included, and a sum equal to the
            // threshold is white.
            const bool white = v >= threshold;
            if (white) v -= full;
            bits[static_cast<std::size_t>(o) * static_cast<std::size_t>(ow) + static_cast<std::size_t>(x)] = white;
            const long long a = v * 7 / 16, b = v * 3 / 16, c = v * 5 / 16;
            carry = a;
            // Drops shares that fall outside the row. The device stores them in its spare edge
            // entries or leaves them in pending, where they are not read again, so both give the
            // same bits.
            auto below = [&](int bx, long long amount) {
                if (bx >= 0 && bx < ow) e[static_cast<std::size_t>(o) + 1][static_cast<std::size_t>(bx)] += amount;
            };
            below(x - d, b);
            below(x, c);
            // The last share is what the other three leave, so the four always add up to v even
            // though each division rounds toward zero.
            below(x + d, v - a - b - c);
        }
    }
    return bits;
}

// A 1-bit page of TIFF rows unpacked to one byte per pixel.
std::vector<std::uint8_t> contone_unpack(const contone_read_page& p) {
    // Walks pixels and not bytes, so the padding bits of a width that is not a multiple of 8 are
    // left out. Column 0 is the highest bit of its byte.
    std::vector<std::uint8_t> px;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            px.push_back((p.rows[y * p.row_bytes + x / 8] >> (7 - x % 8)) & 1);
    return px;
}

// The fixture for these devices. A test makes a device from a prototype, sets its parameters,
// opens it, draws and outputs pages, then ends the device before reading the file back. The
// writer's stamp is global, so it is fixed before each test and put back afterwards.
class TiffContone : public testing::file_device_fixture {
protected:
    void SetUp() override {
        file_device_fixture::SetUp();
        // Saved before it is changed, so that TearDown can restore it for tests outside this
        // fixture.
        saved_stamp = tiff_stamp;
        tiff_stamp.local_time = contone_fixed_time;
        tiff_stamp.software = "Corvane test";
    }
    void TearDown() override {
        tiff_stamp = saved_stamp;
        file_device_fixture::TearDown();
    }
    // Valid only while dev was made from a tiff_printer prototype, since the cast is not checked.
    tiff_printer* tdev() { return static_cast<tiff_printer*>(dev); }
    // Sends a list with a single key to the device and returns the result, so a test can check
    // both the code and the field it changed.
    int put_long(const char* key, std::int64_t v) {
        plist l(env.mem());
        param_write_long(&l.l, key, &v);
        return l.put(dev);
    }
    int put_string(const char* key, const char* value) {
        plist l(env.mem());
        // The string record points at the caller's characters and gives their length without the
        // closing zero.
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(value),
                                static_cast<std::uint32_t>(std::strlen(value)), 0};
        param_write_string(&l.l, key, &s);
        return l.put(dev);
    }
    // The device's rows as the page holds them (unpadded).
    std::vector<std::uint8_t> raw_page() {
        const std::uint32_t raster = kx_device_raster(dev, false);
        // The line has room for the padded raster, though only the unpadded part of each row is
        // kept. The file's rows have no such padding, so the result can be compared with them
        // directly.
        std::vector<std::uint8_t> line(kx_device_raster(dev, true) + 8), page;
        for (int y = 0; y < dev->height; ++y) {
            // The call takes the address of data and may point it at the page's own memory instead
            // of filling the line, so the row is read through data and not from the line.
            std::uint8_t* data = line.data();
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), &data), 0);
            page.insert(page.end(), data, data + raster);
        }
        return page;
    }
    // Random rectangles of random colour indexes of the device's depth.
    void draw_random(unsigned seed, int count = 120) {
        // The seed fixes the whole drawing, so the same seed on the same size and depth gives the
        // same page.
        std::mt19937_64 rng(seed);
        const int depth = dev->color_info.depth;
        // Shifting a 64-bit value by 64 is undefined, so the 64-bit device gets its full mask
        // separately.
        const kx_color_index mask = depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, rng() & mask), 0);
        for (int i = 0; i < count; ++i) {
            const int x = static_cast<int>(rng() % static_cast<unsigned>(dev->width));
            const int y = static_cast<int>(rng() % static_cast<unsigned>(dev->height));
            // Rectangles are 1 to 90 wide and 1 to 60 high from any point on the page, so some
            // reach past the right or bottom edge and have to be clipped.
            const int w = 1 + static_cast<int>(rng() % 90), h = 1 + static_cast<int>(rng() % 60);
            kx_color_index c = rng() & mask;
            // That value is reserved and does not stand for a colour, so a draw that hits it is
            // moved to the neighbouring one.
            if (c == kx_no_color_index) c -= 1;
            ASSERT_EQ(dev->procs.fill_rectangle(dev, x, y, w, h, c), 0);
        }
    }
    tiff_writer_stamp saved_stamp{};
};

// tiff12nc packs pairs of pixels into three bytes; an odd row's last pixel
// is padded with zero bits.
TEST_F(TiffContone, Tiff12PacksPairsOfPixels) {
    // Widths of 2, 1, 3 and 5 pixels cover rows with and without a partner for the last pixel. In
    // the last case 1 2 3 250 251 252 gives 00 0F FF: small samples drop to zero because the low
    // half is cut off, not rounded.
    const struct {
        std::vector<int> rgb;
        std::vector<std::uint8_t> packed;
    } cases[] = {
        {{255, 0, 0, 0, 0, 255}, {0xF0, 0x00, 0x0F}},
        {{0x12, 0x34, 0x56}, {0x13, 0x50}},
        {{0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF}, {0xAC, 0xE1, 0x23, 0xFF, 0xF0}},
        {{1, 2, 3, 250, 251, 252, 128, 64, 32, 16, 8, 4, 0x77, 0x88, 0x99},
         {0x00, 0x0F, 0xFF, 0x84, 0x21, 0x00, 0x78, 0x90}},
    };
    for (const auto& c : cases) {
        const int width = static_cast<int>(c.rgb.size() / 3);
        make(kq_tiff12nc_device, path("p12.tif"));
        // Two equal rows, because the device packs in place: the second shows that the leftovers
        // of the first do not leak into it.
        ASSERT_EQ(put_size(width, 2), 0);
        // Opening a closed device returns 1, so the test expects 1 and not 0.
        ASSERT_EQ(kq_opendevice(dev), 1);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(dev->procs.fill_rectangle(dev, x, y, 1, 1,
                                                    rgb(c.rgb[3 * x], c.rgb[3 * x + 1], c.rgb[3 * x + 2])),
                          0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        // The device is given up before the file is read, so that the file is finished by then.
        drop();
        const auto pages = contone_read_all(path("p12.tif"));
        ASSERT_EQ(pages.size(), 1u) << width;
        const contone_read_page& p = pages[0];
        EXPECT_EQ(p.bits, 4);
        EXPECT_EQ(p.samples, 3);
        EXPECT_EQ(p.photometric, PHOTOMETRIC_RGB);
        // An ASSERT, since the comparison below would otherwise run over rows of the wrong length.
        // Five pixels of 12 bits make 60 bits, so 8 bytes.
        ASSERT_EQ(p.row_bytes, c.packed.size()) << width;
        for (int y = 0; y < 2; ++y)
            EXPECT_TRUE(std::equal(c.packed.begin(), c.packed.end(), p.rows.begin() + y * p.row_bytes))
                << "width " << width << " row " << y;
    }
}

// The gray, RGB and CMYK devices write the page's samples as drawn, one
// directory per page; 16-bit samples arrive in the file's byte order.
TEST_F(TiffContone, PagesReadBackAsDrawn) {
    // The gray, RGB and CMYK devices appear with plain and compressed rows, and both 16-bit
    // devices also with big-endian files, where the byte order of the samples matters.
    const struct {
        const kx_device* proto;
        int bits, samples, photometric;
        const char* compression;
        bool big_endian;
    } cases[] = {
        {&kq_tiffgray_device, 8, 1, PHOTOMETRIC_MINISBLACK, "none", false},
        {&kq_tiffgray_device, 8, 1, PHOTOMETRIC_MINISBLACK, "lzw", true},
        {&kq_tiff24nc_device, 8, 3, PHOTOMETRIC_RGB, "none", false},
        {&kq_tiff24nc_device, 8, 3, PHOTOMETRIC_RGB, "pack", false},
        {&kq_tiff48nc_device, 16, 3, PHOTOMETRIC_RGB, "none", false},
        {&kq_tiff48nc_device, 16, 3, PHOTOMETRIC_RGB, "lzw", true},
        {&kq_tiff32nc_device, 8, 4, PHOTOMETRIC_SEPARATED, "none", false},
        {&kq_tiff64nc_device, 16, 4, PHOTOMETRIC_SEPARATED, "none", false},
        {&kq_tiff64nc_device, 16, 4, PHOTOMETRIC_SEPARATED, "lzw", true},
    };
    for (const auto& c : cases) {
        // Labels a failure with the device, compression and byte order, as all cases run in one
        // test and use the same file name.
        const std::string what = std::string(c.proto->name) + " " + c.compression + (c.big_endian ? " MM" : " II");
        make(*c.proto, path("c.tif"));
        // An odd width and height, so rows do not end on a convenient boundary.
        ASSERT_EQ(put_size(301, 211), 0);
        ASSERT_EQ(put_string("Compression", c.compression), 0) << what;
        {
            // Byte order is fixed when the handle is opened for the first page, so the parameter
            // is set before any output.
            plist l(env.mem());
            bool big = c.big_endian;
            param_write_bool(&l.l, "BigEndian", &big);
            ASSERT_EQ(l.put(dev), 0);
        }
        ASSERT_EQ(kq_opendevice(dev), 1);
        std::vector<std::vector<std::uint8_t>> want;
        for (unsigned page = 0; page < 2; ++page) {
            draw_random(11 + page);
            // The rows are taken before output_page, while the drawing is still the current page,
            // and are compared after the file has been read back.
            want.push_back(raw_page());
            ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0) << what;
        }
        const std::string file = finish(path("c.tif"));
        // A TIFF file starts with its byte order: "MM" for big-endian, "II" for little-endian.
        EXPECT_EQ(file.substr(0, 2), c.big_endian ? "MM" : "II") << what;
        const auto pages = contone_read_all(path("c.tif"));
        ASSERT_EQ(pages.size(), 2u) << what;
        for (std::size_t i = 0; i < 2; ++i) {
            const contone_read_page& p = pages[i];
            EXPECT_EQ(p.width, 301u);
            EXPECT_EQ(p.height, 211u);
            EXPECT_EQ(p.bits, c.bits) << what;
            EXPECT_EQ(p.samples, c.samples) << what;
            EXPECT_EQ(p.photometric, c.photometric) << what;
            // PageNumber counts from 0, so it equals the position of the directory in the file.
            EXPECT_EQ(p.page, i);
            std::vector<std::uint8_t> got = p.rows;
            if (c.bits == 16)   // machine order back to the page's high-first order
                for (std::size_t k = 0; k + 1 < got.size(); k += 2) {
                    // libtiff returns 16-bit samples in the machine's order, taken here as low
                    // byte first, whatever the order in the file. The sample 0x1234 is read as 34
                    // 12 and turned back to 12 34, the order of the page's rows.
                    const std::uint16_t v = static_cast<std::uint16_t>(got[k] | got[k + 1] << 8);
                    got[k] = static_cast<std::uint8_t>(v >> 8);
                    got[k + 1] = static_cast<std::uint8_t>(v);
                }
            // Compared inside EXPECT_TRUE, so a mismatch prints the label and not tens of
            // thousands of sample bytes.
            EXPECT_TRUE(got == want[i]) << what << " page " << i;
        }
    }
}

// tifftopnm turns the CMYK files into the same picture as a CMYK file
// written by libtiff itself from the page's rows.
TEST_F(TiffContone, CmykFilesConvertLikeTheRawRender) {
    // The check depends on an outside program, so the test is skipped where that is not installed.
    if (testing::run("command -v tifftopnm").first != 0) GTEST_SKIP() << "no tifftopnm";
    // The casts bring the prototypes to one pointer type, the device base, which the list in the
    // loop needs.
    for (const kx_device* proto : {static_cast<const kx_device*>(&kq_tiff32nc_device),
                                   static_cast<const kx_device*>(&kq_tiff64nc_device)}) {
        make(*proto, path("ours.tif"));
        ASSERT_EQ(put_size(157, 93), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_random(5, 60);
        const std::vector<std::uint8_t> page = raw_page();
        const int bits = dev->color_info.depth / 4;
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        drop();
        // The reference is built from the same rows by libtiff alone, with the fewest tags a CMYK
        // image needs. Agreement then shows that the device's extra tags and its strips do not
        // change how the picture is read.
        TIFF* ref = TIFFOpen(path("ref.tif").c_str(), "w");
        ASSERT_NE(ref, nullptr);
        TIFFSetField(ref, TIFFTAG_IMAGEWIDTH, 157u);
        TIFFSetField(ref, TIFFTAG_IMAGELENGTH, 93u);
        TIFFSetField(ref, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(ref, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(ref, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(ref, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The length of a row follows from the page: 157 pixels take 628 bytes at 8 bits per
        // sample and 1256 at 16.
        const std::size_t row = page.size() / 93;
        std::vector<std::uint8_t> line(row);
        for (std::uint32_t y = 0; y < 93; ++y) {
            std::copy(page.begin() + static_cast<std::ptrdiff_t>(y * row),
                      page.begin() + static_cast<std::ptrdiff_t>((y + 1) * row), line.begin());
            // libtiff expects 16-bit samples in machine order, while the page holds the high byte
            // first. The value is put together from its bytes and copied back as a number, which
            // works in either machine order.
            if (bits == 16)
                for (std::size_t k = 0; k < row; k += 2) {
                    const std::uint16_t v = static_cast<std::uint16_t>(line[k] << 8 | line[k + 1]);
                    std::memcpy(&line[k], &v, 2);
                }
            ASSERT_EQ(TIFFWriteScanline(ref, line.data(), y, 0), 1);
        }
        // Closing writes the directory, so it must come before tifftopnm opens the file.
        TIFFClose(ref);
        // The program's messages are dropped, so that the result holds the picture alone.
        const auto ours = testing::run("tifftopnm " + path("ours.tif") + " 2>/dev/null");
        const auto theirs = testing::run("tifftopnm " + path("ref.tif") + " 2>/dev/null");
        ASSERT_EQ(ours.first, 0) << proto->name;
        // Guards against two empty or cut-off results that happen to be equal: three bytes per
        // pixel plus a header must come to more than 43803 bytes.
        EXPECT_GT(ours.second.size(), 157u * 93u * 3u) << proto->name;
        EXPECT_TRUE(ours.second == theirs.second) << proto->name;
    }
}

// Works on the numbers alone, with no file. The cases stand on both sides of the limit: 256 bytes
// from 0xfffffeff end exactly at 0xffffffff and pass, from 0xffffff00 they end one past it and are
// refused. A start at the limit itself is refused, and a page with empty rows passes.
TEST(TiffContoneSize, PagesBeyondTheLargestFilePositionAreRefused) {
    const struct { std::uint64_t row, height, position; int code; } cases[] = {
        {1, 0xffffffffu, 0, 0},
        {1, 0x100000000u, 0, kq_error_rangecheck},
        {65536, 65535, 0, 0},
        {65536, 65536, 0, kq_error_rangecheck},
        // 65536 x 65537 wraps to 65536 in 32 bits.
        {65536, 65537, 0, kq_error_rangecheck},
        {256, 1, 0xfffffeffu, 0},
        {256, 1, 0xffffff00u, kq_error_rangecheck},
        {1, 1, 0xffffffffu, kq_error_rangecheck},
        {0, 5, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tiff_check_page_size(c.row, c.height, c.position), c.code)
            << c.row << " x " << c.height << " at " << c.position;
}

// A page whose rows cannot fit into a TIFF file: -15 and nothing written.
TEST_F(TiffContone, OversizedPageWritesNothing) {
    // Both pages come to 4356000000 bytes, just above the limit of 4294967295, one through its
    // 66000 gray columns and the other through 33000 columns of 4 bytes.
    const struct { const kx_device* proto; int size; } cases[] = {
        {&kq_tiffgray_device, 66000},   // 66000 x 66000 bytes > 4 GiB
        {&kq_tiff32nc_device, 33000},   // 132000 x 33000 bytes
    };
    for (const auto& c : cases) {
        make(*c.proto, path("big.tif"));
        ASSERT_EQ(put_size(c.size, c.size), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(dev->width, c.size);
        ASSERT_EQ(dev->height, c.size);
        // The page is kept as bands, so the test does not need memory for more than 4 GiB of
        // pixels.
        EXPECT_TRUE(prn_is_banded(dev));
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_rangecheck) << c.proto->name;
        // The size is checked before the handle is made, so not even a TIFF header reaches the
        // file.
        EXPECT_EQ(finish(path("big.tif")), "") << c.proto->name;
    }
}

TEST_F(TiffContone, ParametersOfGrayAndScaled) {
    // (tiffgray refusing "g4" is tested with the TIFF layer.)
    make(kq_tiffgray_device, path("g.tif"));
    // tiffgray has no DownScaleFactor: the key is left unread.
    EXPECT_EQ(put_long("DownScaleFactor", 3), 0);
    // The call succeeds and the field keeps the value of the prototype.
    EXPECT_EQ(tdev()->DownScaleFactor, 1);

    make(kq_tiffscaled_device, path("s.tif"));
    EXPECT_EQ(dev->width, 5100);
    EXPECT_EQ(dev->height, 6600);
    // The fax compressions need 1-bit samples. This device holds 8-bit pixels but writes 1-bit
    // ones, so "g4" is accepted.
    EXPECT_EQ(put_string("Compression", "g4"), 0);
    EXPECT_EQ(tdev()->Compression, COMPRESSION_CCITTFAX4);
    // A factor of 0 is not an error: the call returns 0 and the factor ends up as 1.
    EXPECT_EQ(put_long("DownScaleFactor", 0), 0);
    EXPECT_EQ(tdev()->DownScaleFactor, 1);
    EXPECT_EQ(put_long("DownScaleFactor", 4), 0);
    kq_c_param_list out;
    // The same list is used in both directions: first opened for writing so the device can fill
    // it, then switched to reading to look up the key, and released at the end.
    kq_c_param_list_write(&out, env.mem());
    EXPECT_EQ(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    std::int64_t factor = 0;
    EXPECT_EQ(param_read_long(&out, "DownScaleFactor", &factor), 0);
    EXPECT_EQ(factor, 4);
    kq_c_param_list_release(&out);
}

// Adds the whole course of a "tiffscaled" page to the fixture, so that each test gives only sizes,
// parameters and a drawing.
class TiffScaled : public TiffContone {
protected:
    // Draws with `paint`, writes the page and returns it read back.
    template <class Paint>
    contone_read_page scaled_page(int w, int h, int factor, int mfs, int adjust, Paint paint,
                                  std::vector<std::uint8_t>* gray = nullptr) {
        // Parameters are set before the device is opened, and paint runs after it, as drawing
        // needs an open device. The gray rows are taken before output_page.
        make(kq_tiffscaled_device, path("s.tif"));
        // A width of 0 keeps the prototype's page of 5100 x 6600.
        if (w > 0) {
            EXPECT_EQ(put_size(w, h), 0);
        }
        EXPECT_EQ(put_long("DownScaleFactor", factor), 0);
        EXPECT_EQ(put_long("MinFeatureSize", mfs), 0);
        EXPECT_EQ(put_long("AdjustWidth", adjust), 0);
        EXPECT_EQ(kq_opendevice(dev), 1);
        paint();
        if (gray) *gray = raw_page();
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        drop();
        auto pages = contone_read_all(path("s.tif"));
        EXPECT_EQ(pages.size(), 1u);
        // An unreadable file gives an empty page, so the tests fail on their comparisons and not
        // by indexing an empty vector.
        return pages.empty() ? contone_read_page{} : pages[0];
    }
    // For this device the colour index is the gray value itself, 0 black and 255 white.
    void fill(int x, int y, int w, int h, int gray) {
        ASSERT_EQ(dev->procs.fill_rectangle(dev, x, y, w, h, static_cast<kx_color_index>(gray)), 0);
    }
};

// Factor 1 thresholds each pixel at 128 and diffuses the rest.
TEST_F(TiffScaled, FactorOneThresholdsWithDiffusion) {
    // The pages are one row high, so the only error that matters is the 7/16 carried to the next
    // pixel. 127 and 128 stand on both sides of the threshold, while 0 and 255 leave no error at
    // all.
    const struct { std::vector<int> gray; std::vector<std::uint8_t> bits; } cases[] = {
        {{127}, {0}},
        {{128}, {1}},
        // 128 is white and leaves -127: -55 reaches the next pixel.
        {{128, 128}, {1, 0}},
        {{255, 0, 255}, {1, 0, 1}},
        // 100 black (+43), 143 white (-49), 51 black (+22), 122 black.
        {{100, 100, 100, 100}, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        const int w = static_cast<int>(c.gray.size());
        const contone_read_page p = scaled_page(w, 1, 1, 1, 0, [&] {
            for (int x = 0; x < w; ++x) fill(x, 0, 1, 1, c.gray[static_cast<std::size_t>(x)]);
        });
        EXPECT_EQ(p.bits, 1);
        EXPECT_EQ(p.photometric, PHOTOMETRIC_MINISBLACK);
        EXPECT_TRUE(contone_unpack(p) == c.bits) << "first gray " << c.gray[0] << ", width " << w;
    }
}

// A 64 x 64 gradient (and a noisier page at factor 2 and 3) gives the bits
// of the reference diffusion.
TEST_F(TiffScaled, DiffusionMatchesTheReference) {
    // The last size is a multiple of 3 in neither direction, so it also checks that the device and
    // the reference leave out the same column and row.
    const struct { int w, h, factor; } cases[] = {{64, 64, 1}, {64, 64, 2}, {97, 61, 3}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> gray;
        // The seed comes from the case, so the noise is repeatable. The reference does not use
        // these numbers but the gray rows read back from the page.
        std::mt19937 rng(static_cast<unsigned>(c.w * c.factor));
        const contone_read_page p = scaled_page(c.w, c.h, c.factor, 1, 0, [&] {
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    // The gradient runs across the page, shifts by 2 with each row and wraps at
                    // 256, which puts hard edges between white and black next to smooth ramps.
                    int v = (x * 255 / (c.w - 1) + y * 2) % 256;
                    if (c.factor > 1) v = (v + static_cast<int>(rng() % 64)) % 256;
                    fill(x, y, 1, 1, v);
                }
        }, &gray);
        ASSERT_EQ(p.width, static_cast<std::uint32_t>(c.w / c.factor));
        ASSERT_EQ(p.height, static_cast<std::uint32_t>(c.h / c.factor));
        const auto want = contone_reference_diffusion(gray, c.w, c.h, c.factor);
        const auto got = contone_unpack(p);
        EXPECT_TRUE(got == want) << c.w << "x" << c.h << " factor " << c.factor;
        // A picture of one colour could match without any diffusion taking place, so both colours
        // must occur.
        int white = 0;
        for (const auto b : got) white += b;
        EXPECT_GT(white, 0);
        EXPECT_LT(white, static_cast<int>(got.size()));
    }
}

// Factor 4 on the default 600-dpi letter page: 1275 x 1650 at 150 dpi.
TEST_F(TiffScaled, FactorFourOnALetterPage) {
    std::vector<std::uint8_t> gray;
    // The zero sizes keep the default page. The gray of 150 sums to 2400 in a 4 x 4 block, above
    // the threshold of 2048 but far from the 4080 of white, so that area becomes a mix of black
    // and white.
    const contone_read_page p = scaled_page(0, 0, 4, 1, 0, [&] {
        fill(0, 0, 5100, 6600, 255);
        fill(600, 600, 3000, 40, 0);
        fill(600, 1000, 2000, 2000, 150);
    }, &gray);
    EXPECT_EQ(p.width, 1275u);
    EXPECT_EQ(p.height, 1650u);
    // The resolution is divided like the size, 600 / 4 = 150, so the printed page keeps its
    // dimensions.
    EXPECT_FLOAT_EQ(p.xres, 150.0f);
    EXPECT_FLOAT_EQ(p.yres, 150.0f);
    EXPECT_TRUE(contone_unpack(p) == contone_reference_diffusion(gray, 5100, 6600, 4));
}

// AdjustWidth pads 1700 columns to 1728 with white; wider pages are cut.
TEST_F(TiffScaled, AdjustWidthPadsOrCuts) {
    // 5100 columns at factor 3 make 1700, and 30 rows make 10. Solid black sums to 0 and leaves no
    // error, so nothing can spill into the padding and the counts below are exact.
    const contone_read_page p = scaled_page(5100, 30, 3, 1, 1, [&] { fill(0, 0, 5100, 30, 0); });
    ASSERT_EQ(p.width, 1728u);
    ASSERT_EQ(p.height, 10u);
    const auto px = contone_unpack(p);
    for (std::uint32_t y = 0; y < 10; ++y) {
        int black = 0, white_right = 0;
        for (std::uint32_t x = 0; x < 1728; ++x) {
            const std::uint8_t b = px[y * 1728 + x];
            if (x < 1700) black += b == 0;
            else white_right += b;
        }
        // Black ends exactly where the page does, and the 28 columns of padding, 1728 - 1700, are
        // white throughout.
        EXPECT_EQ(black, 1700) << y;
        EXPECT_EQ(white_right, 28) << y;
    }
    // 1736 columns at factor 1 are cut to 1728.
    const contone_read_page cut = scaled_page(1736, 4, 1, 1, 1, [&] { fill(0, 0, 1736, 4, 0); });
    // The page is black all over, so a single white pixel would show that the row had been padded
    // or read past its end instead of cut.
    EXPECT_EQ(cut.width, 1728u);
    for (const auto b : contone_unpack(cut)) ASSERT_EQ(b, 0);
}

// MinFeatureSize 2: a lone black output pixel becomes a 2 x 2 block, ahead
// in the direction of its row.
TEST_F(TiffScaled, MinFeatureSizeMakesBlocks) {
    // The page is white but for one black pixel. Size 1 leaves it alone, and sizes from 2 upward
    // make the same 2 x 2 block. The last pixel stands in column 39 of 40, so the half of the
    // block that would lie in column 40 is dropped.
    const struct { int mfs, x, y; std::vector<std::pair<int, int>> black; } cases[] = {
        {1, 20, 10, {{20, 10}}},
        {2, 20, 10, {{20, 10}, {21, 10}, {20, 11}, {21, 11}}},   // even row: left to right
        {2, 20, 11, {{20, 11}, {19, 11}, {20, 12}, {19, 12}}},   // odd row: right to left
        {4, 39, 4, {{39, 4}, {39, 5}}},                          // the block stops at the edge
    };
    for (const auto& c : cases) {
        const contone_read_page p = scaled_page(40, 20, 1, c.mfs, 0, [&] {
            fill(0, 0, 40, 20, 255);
            fill(c.x, c.y, 1, 1, 0);
        });
        const auto px = contone_unpack(p);
        std::vector<std::pair<int, int>> black;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x)
                if (px[static_cast<std::size_t>(y * 40 + x)] == 0) black.emplace_back(x, y);
        auto want = c.black;
        // The blocks are listed in the order they grow, which on odd rows runs to the left.
        // Sorting by row and then column gives the order in which the page is scanned above.
        std::sort(want.begin(), want.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        EXPECT_TRUE(black == want) << "MinFeatureSize " << c.mfs << " at " << c.x << "," << c.y;
    }
}

// tiffscaled's 600-dpi page bands under the default MaxBitmap; banded and
// full-page runs of two pages give the same file.
TEST_F(TiffScaled, BandedEqualsFullPage) {
    std::string files[2];
    for (int run = 0; run < 2; ++run) {
        make(kq_tiffscaled_device, path("b.tif"));
        if (run == 1) {
            // 2000000000 bytes are far more than the 33660000 of the page, so the second run keeps
            // the page whole while the first one is banded.
            ASSERT_EQ(plist(env.mem()).i("MaxBitmap", 2000000000).put(dev), 0);
        }
        ASSERT_EQ(put_long("DownScaleFactor", 2), 0);
        ASSERT_EQ(put_long("MinFeatureSize", 2), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(prn_is_banded(dev), run == 0);
        for (unsigned page = 0; page < 2; ++page) {
            // The seed depends on the page and not on the run: both runs draw the same two pages,
            // and the pages differ from each other.
            std::mt19937 rng(40 + page);
            fill(0, 0, 5100, 6600, 255);
            for (int i = 0; i < 200; ++i)
                fill(static_cast<int>(rng() % 5000), static_cast<int>(rng() % 6500),
                     1 + static_cast<int>(rng() % 400), 1 + static_cast<int>(rng() % 300),
                     static_cast<int>(rng() % 256));
            ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        }
        // Both runs write to the same path, so the contents are kept here before the next run
        // replaces the file.
        files[run] = finish(path("b.tif"));
    }
    // Two empty files would also be equal, so the size is checked first. The comparison of whole
    // files relies on the fixed time and software name set by the fixture.
    EXPECT_GT(files[0].size(), 1000u);
    EXPECT_TRUE(files[0] == files[1]);
    EXPECT_EQ(contone_read_all(path("b.tif")).size(), 2u);
}

}  // namespace
}  // namespace corvane
