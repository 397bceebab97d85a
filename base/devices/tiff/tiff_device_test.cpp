// Tests of the TIFF layer and the bilevel TIFF devices.  Files are read back
// through libtiff's public interface (an independent reader).
#include "base/devices/tiff/tiff_common.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/fax/min_feature.h"
#include "base/devices/file_device_fixture.h"
#include "base/memory/heap.h"

namespace corvane {
namespace {

using tiff_page_bits = std::vector<std::uint8_t>;

// The tags of a directory that say how its strips are coded.
struct tiff_coding_tags {
    // These start at zero, so a tag that is absent from a directory leaves its field at 0 instead
    // of an indeterminate value.
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    std::uint16_t compression = 0, fill_order = 0;
    // Kept apart from the value because 0 is a legal option word: without the flag, an absent tag
    // and a tag holding 0 would look the same.
    bool has_g3_options = false;
    std::uint32_t g3_options = 0;
};

// Reads from the directory libtiff currently has selected. Taking the base struct lets
// tiff_read_all and tiff_read_raw share it, though their page types differ.
void tiff_read_coding_tags(TIFF* tif, tiff_coding_tags* t) {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t->height);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t->rows_per_strip);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t->compression);
    TIFFGetField(tif, TIFFTAG_FILLORDER, &t->fill_order);
    t->has_g3_options = TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t->g3_options) == 1;
}

// What libtiff reads from one directory of a file.
struct tiff_read_page : tiff_coding_tags {
    std::uint32_t strips = 0;
    std::uint16_t page = 0, pages = 0, photometric = 0;
    bool has_g4_options = false;
    std::string software, date;
    tiff_page_bits bits;   // rows of (width + 7) / 8 bytes, 1 = black
};

// A file that cannot be opened gives an empty vector, so callers check the page count before they
// index into the result.
std::vector<tiff_read_page> tiff_read_all(const std::string& path) {
    std::vector<tiff_read_page> pages;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return pages;
    // TIFFOpen has already loaded the first directory, so the loop reads first and advances
    // afterwards; TIFFReadDirectory returns 0 once there is none left.
    do {
        tiff_read_page p;
        tiff_read_coding_tags(tif, &p);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetField(tif, TIFFTAG_PAGENUMBER, &p.page, &p.pages);
        std::uint32_t g4 = 0;
        // Only the presence of the tag is recorded; the option word itself is read into a local
        // and dropped.
        p.has_g4_options = TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &g4) == 1;
        char* s = nullptr;
        // The string belongs to libtiff and goes with the directory, so it is copied before
        // TIFFReadDirectory or TIFFClose can release it.
        if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &s) == 1 && s) p.software = s;
        if (TIFFGetField(tif, TIFFTAG_DATETIME, &s) == 1 && s) p.date = s;
        p.strips = TIFFNumberOfStrips(tif);
        // Whole bytes for a row: width 1728 gives 216 and width 1734 gives 217, the last byte
        // holding 6 pixels. Rows are packed one after another with no further padding, the same
        // layout page_bits produces.
        const std::size_t row = (p.width + 7) / 8;
        std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)) + 8);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            // A row that fails to decode ends this page only. Its bits are then shorter than
            // height times row, so comparing them with a full page fails.
            if (TIFFReadScanline(tif, line.data(), y, 0) < 0) break;
            p.bits.insert(p.bits.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(row));
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Stands in for the clock through tiff_stamp.local_time. tm_year counts from 1900 and tm_mon from
// 0, so month 1 is February and the stamp reads 2001:02:03 04:05:06.
void tiff_test_local_time(std::tm* out) {
    *out = std::tm{};
    out->tm_year = 2001 - 1900;
    out->tm_mon = 1;
    out->tm_mday = 3;
    out->tm_hour = 4;
    out->tm_min = 5;
    out->tm_sec = 6;
}

// Fixture for the device tests: it draws a reproducible page, reads the device's own rows as the
// expected bits, and sends single parameters. tiff_stamp is a global that a test may replace, so
// it is saved after the base set-up and put back before the base tear-down, keeping one test's
// clock and Software string out of the next.
class TiffDevices : public testing::file_device_fixture {
protected:
    void SetUp() override {
        file_device_fixture::SetUp();
        saved_stamp = tiff_stamp;
    }
    void TearDown() override {
        tiff_stamp = saved_stamp;
        file_device_fixture::TearDown();
    }
    // The cast is unchecked, so this is only for tests whose dev was made from a fax-family
    // prototype; the gray device test casts to tiff_printer instead.
    tfax_printer* tdev() { return static_cast<tfax_printer*>(dev); }
    // Clears the page to 0, then lays 300 rectangles of 1 to 50 by 1 to 20 pixels. A failed ASSERT
    // here returns from this helper only, and the calling test carries on.
    void draw_page(unsigned seed) {
        std::mt19937 rng(seed);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
        for (int i = 0; i < 300; ++i) {
            // The corner is always on the page but the rectangle may run past the right or bottom
            // edge, so the fill call must accept that and still return 0.
            const int x = static_cast<int>(rng() % static_cast<unsigned>(dev->width));
            const int y = static_cast<int>(rng() % static_cast<unsigned>(dev->height));
            ASSERT_EQ(dev->procs.fill_rectangle(dev, x, y, 1 + static_cast<int>(rng() % 50),
                                                1 + static_cast<int>(rng() % 20), 1),
                      0);
        }
    }
    // The page's first `columns` pixels of each row (zero beyond the page).
    tiff_page_bits page_bits(int columns) {
        const std::size_t out_row = static_cast<std::size_t>(columns + 7) / 8;
        // Room for the device's padded row and for the requested columns, since a fax page may be
        // asked for wider than the device, for example 1728 columns from a width of 1690.
        std::vector<std::uint8_t> line(kx_device_raster(dev, true) + out_row + 8);
        tiff_page_bits out;
        for (int y = 0; y < dev->height; ++y) {
            // Cleared for every row, because the device fills only its own width and the columns
            // beyond it must read as white, not as leftovers.
            std::fill(line.begin(), line.end(), 0);
            std::uint8_t* data = line.data();
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), &data), 0);
            // The call may point data at a row held elsewhere instead of filling the buffer.
            // Copying it over means the masking below works on our buffer and not on the device's
            // memory.
            if (data != line.data()) std::copy(data, data + kx_device_raster(dev, false), line.data());
            // Drops pixels past the last column. For 1734 columns, 1734 % 8 is 6, so the mask is
            // 0xFC and keeps the 6 high bits of byte 216.
            if (columns % 8) line[out_row - 1] &= static_cast<std::uint8_t>(0xFF << (8 - columns % 8));
            out.insert(out.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(out_row));
        }
        return out;
    }
    // Sends a list holding this one key and returns the device's code, so a test can check both
    // acceptance and refusal. The size passed leaves out the terminating zero.
    int put_string(const char* key, const char* value) {
        plist l(env.mem());
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(value),
                                static_cast<std::uint32_t>(std::strlen(value)), 0};
        param_write_string(&l.l, key, &s);
        return l.put(dev);
    }
    int put_bool(const char* key, bool v) {
        plist l(env.mem());
        param_write_bool(&l.l, key, &v);
        return l.put(dev);
    }
    int put_long(const char* key, std::int64_t v) {
        plist l(env.mem());
        param_write_long(&l.l, key, &v);
        return l.put(dev);
    }
    // One page of the device into `file`; the page's bits (width `columns`).
    tiff_page_bits one_page(const kx_device& proto, const std::string& file, int columns,
                            unsigned seed) {
        make(proto, file);
        // Opening is expected to answer 1, not 0; the other tests here check for the same code.
        EXPECT_EQ(kq_opendevice(dev), 1);
        draw_page(seed);
        // Read after drawing and before output, so these are the rows output_page has to encode.
        // The device stays in place, and callers drop() it before reading the file back.
        tiff_page_bits bits = page_bits(columns);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        return bits;
    }
    tiff_writer_stamp saved_stamp{};
};

// Checks the name table in both directions against the values of the TIFF Compression tag, then
// which codings go with which bit depth.
TEST(TiffCompression, NamesAndDepths) {
    const struct { const char* name; int id; } names[] = {
        {"none", 1}, {"crle", 2}, {"g3", 3}, {"g4", 4}, {"lzw", 5}, {"pack", 32773},
    };
    for (const auto& n : names) {
        std::uint16_t id = 0;
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(n.name),
                                static_cast<std::uint32_t>(std::strlen(n.name)), 0};
        EXPECT_EQ(tiff_compression_id(&id, &s), 0) << n.name;
        EXPECT_EQ(id, n.id);
        kq_param_string back{};
        // The reverse lookup must give back the same name, so a value read from a device can be
        // set again.
        EXPECT_EQ(tiff_compression_param_string(&back, static_cast<std::uint16_t>(n.id)), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data), back.size), n.name);
    }
    // Exact names only: a prefix, a longer name or another case is unknown.
    for (const char* bad : {"g", "g44", "LZW", ""}) {
        // A marker value that no name maps to: if it is still 77 afterwards, the failed lookup
        // left its output alone.
        std::uint16_t id = 77;
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(bad),
                                static_cast<std::uint32_t>(std::strlen(bad)), 0};
        EXPECT_EQ(tiff_compression_id(&id, &s), kq_error_undefined) << bad;
        EXPECT_EQ(id, 77);
    }
    kq_param_string none{};
    EXPECT_EQ(tiff_compression_param_string(&none, 7), kq_error_undefined);
    // The fax codings describe black and white runs, so they are accepted at 1 bit per pixel and
    // refused at 8. The remaining three are accepted at 24.
    for (const int fax : {2, 3, 4}) {
        EXPECT_TRUE(tiff_compression_allowed(static_cast<std::uint16_t>(fax), 1));
        EXPECT_FALSE(tiff_compression_allowed(static_cast<std::uint16_t>(fax), 8));
    }
    for (const int other : {1, 5, 32773}) EXPECT_TRUE(tiff_compression_allowed(static_cast<std::uint16_t>(other), 24));
}

// Draws the same seeded page on six devices and compares the decoded file with the device's rows.
// The fax devices trim their 1734 pixels to 1728, while the LZW and PackBits ones keep 1734, which
// is why the expected width varies.
TEST_F(TiffDevices, EveryCompressionReadsBackAsThePage) {
    const struct { const kx_device* proto; int compression; int width; } cases[] = {
        {&kq_tiffcrle_device, 2, 1728}, {&kq_tiffg3_device, 3, 1728},
        {&kq_tiffg32d_device, 3, 1728}, {&kq_tiffg4_device, 4, 1728},
        {&kq_tifflzw_device, 5, 1734},  {&kq_tiffpack_device, 32773, 1734},
    };
    for (const auto& c : cases) {
        const tiff_page_bits want = one_page(*c.proto, path("p.tif"), c.width, 7);
        drop();
        const auto pages = tiff_read_all(path("p.tif"));
        ASSERT_EQ(pages.size(), 1u) << c.proto->name;
        const tiff_read_page& p = pages[0];
        EXPECT_EQ(p.compression, c.compression) << c.proto->name;
        EXPECT_EQ(p.width, static_cast<std::uint32_t>(c.width)) << c.proto->name;
        EXPECT_EQ(p.height, 2156u);
        // Matches the fixture's convention that a 1 bit is black; with the opposite photometric
        // the same bits would show inverted.
        EXPECT_EQ(p.photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_TRUE(p.bits == want) << c.proto->name;
        if (c.proto == &kq_tiffg3_device) {
            EXPECT_TRUE(p.has_g3_options);
            EXPECT_EQ(p.g3_options, 4u);
        }
        if (c.proto == &kq_tiffg32d_device) {
            // Differs from the one-dimensional device's 4 only in bit 0, which TIFF assigns to
            // two-dimensional coding.
            EXPECT_EQ(p.g3_options, 5u);
        }
        if (c.proto == &kq_tiffg4_device) {
            EXPECT_TRUE(p.has_g4_options);
        }
    }
}

// The coded strips of the first page of a file, and the tags that choose
// the coding.
struct tiff_raw_page : tiff_coding_tags {
    float xres = 0, yres = 0;
    // The bytes as stored in the file, not decoded and with no bit reversal, so the fill order
    // shows in them. A strip that could not be read is empty.
    std::vector<std::vector<std::uint8_t>> strips;
};

// Looks at the first directory only. If the file cannot be opened the result has no strips, which
// the caller tests for.
tiff_raw_page tiff_read_raw(const std::string& path) {
    tiff_raw_page p;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return p;
    tiff_read_coding_tags(tif, &p);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFRawStripSize(tif, s)));
        if (TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size())) < 0) raw.clear();
        p.strips.push_back(std::move(raw));
    }
    TIFFClose(tif);
    return p;
}

// The same rows written by libtiff's own coder with the tags of `like`.
void tiff_write_with_libtiff(const std::string& path, const tiff_raw_page& like, const tiff_page_bits& bits) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, like.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, like.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(like.xres));
    // Not just descriptive: libtiff's two-dimensional Group 3 coder chooses from the vertical
    // resolution how often to code a row on its own, so 98 and 196 dpi give different bytes.
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(like.yres));
    TIFFSetField(tif, TIFFTAG_FILLORDER, like.fill_order);
    // Must come before the Group 3 options, because libtiff only knows that tag once the fax codec
    // has been selected.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, like.compression);
    if (like.has_g3_options) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, like.g3_options);
    // Fax coding starts afresh at a strip boundary, so the strips can only match byte for byte if
    // both files split the rows at the same places.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, like.rows_per_strip);
    const std::size_t row = (like.width + 7) / 8;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)) + 8);
    for (std::uint32_t y = 0; y < like.height; ++y) {
        std::copy(bits.begin() + static_cast<std::ptrdiff_t>(y * row),
                  bits.begin() + static_cast<std::ptrdiff_t>((y + 1) * row), line.begin());
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), y, 0), 0);
    }
    // Closing writes out the last strip and the directory, so the file is not complete for a
    // reader until here.
    TIFFClose(tif);
}

// Fax-coded pages are coded by our encoder and stored as raw strips: each
// strip holds the very bytes libtiff's own coder makes of the same rows,
// for every fax coding, bit order, strip size and row source (rows read in
// place, widened to the fax width, filtered, or rendered band by band).
TEST_F(TiffDevices, FaxStripsAreTheBytesOfLibtiffsCoder) {
    struct fax_case {
        const char* what;
        const kx_device* proto;
        const char* compression;   // or none: the device's own
        int width;                 // 0: the device's 1734 (written 1728)
        float yres;                // 0: the device's 196
        int fill_order, min_feature;
        // Zero means the parameter is not sent at all, unlike fill_order and min_feature, which
        // are put in every case.
        std::int64_t max_strip, max_bitmap;
    };
    const fax_case cases[] = {
        {"crle", &kq_tiffcrle_device, nullptr, 0, 0, 1, 0, 0, 0},
        {"g3", &kq_tiffg3_device, nullptr, 0, 0, 1, 0, 0, 0},
        {"g3 2-D", &kq_tiffg32d_device, nullptr, 0, 0, 1, 0, 0, 0},
        {"g3 2-D, 98 dpi", &kq_tiffg32d_device, nullptr, 0, 98, 1, 0, 0, 0},
        {"g4", &kq_tiffg4_device, nullptr, 0, 0, 1, 0, 0, 0},
        {"g4, bits low first", &kq_tiffg4_device, nullptr, 0, 0, 2, 0, 0, 0},
        {"g3, bits low first", &kq_tiffg3_device, nullptr, 0, 0, 2, 0, 0, 0},
        {"g4, widened to 1728", &kq_tiffg4_device, nullptr, 1690, 0, 1, 0, 0, 0},
        {"g3 2-D, widened to 2048", &kq_tiffg32d_device, nullptr, 2001, 0, 1, 0, 0, 0},
        {"g4, odd width kept", &kq_tiffg4_device, nullptr, 999, 0, 1, 0, 0, 0},
        {"g4, small strips", &kq_tiffg4_device, nullptr, 0, 0, 1, 0, 5000, 0},
        {"g3, a strip a row", &kq_tiffg3_device, nullptr, 0, 0, 1, 0, 1, 0},
        {"g4, min feature 2", &kq_tiffg4_device, nullptr, 0, 0, 1, 2, 0, 0},
        {"crle, min feature 3", &kq_tiffcrle_device, nullptr, 0, 0, 1, 3, 0, 0},
        {"g4, banded", &kq_tiffg4_device, nullptr, 0, 0, 1, 0, 0, 20000},
        {"g3 2-D, banded, widened", &kq_tiffg32d_device, nullptr, 1690, 0, 1, 0, 40000, 20000},
        {"g3 without options on the g4 device", &kq_tiffg4_device, "g3", 0, 0, 1, 0, 0, 0},
    };
    for (const fax_case& c : cases) {
        SCOPED_TRACE(c.what);
        make(*c.proto, path("ours.tif"));
        // All parameters go in before the device is opened, so page size, banding and strip size
        // are settled when it sets up its page.
        ASSERT_EQ(put_long("FillOrder", c.fill_order), 0);
        ASSERT_EQ(put_long("MinFeatureSize", c.min_feature), 0);
        if (c.max_strip) {
            ASSERT_EQ(put_long("MaxStripSize", c.max_strip), 0);
        }
        if (c.max_bitmap) {
            ASSERT_EQ(put_long("MaxBitmap", c.max_bitmap), 0);
        }
        if (c.compression) {
            ASSERT_EQ(put_string("Compression", c.compression), 0);
        }
        // HWResolution and PageSize are sent together, so whichever of width and yres the case
        // leaves at 0 is filled in with the device's usual value.
        if (c.width || c.yres) {
            const float yres = c.yres ? c.yres : 196;
            const int width = c.width ? c.width : 1734;
            // PageSize is in points. Width 1690 becomes 1690 * 72 / 204, about 596.5, and the
            // height is 792 points, or 11 inches. The height stays fixed in points, so at 98 dpi
            // the page has 1078 rows instead of 2156.
            ASSERT_EQ(plist(env.mem()).floats("HWResolution", 204, yres)
                          .floats("PageSize", width * 72.0f / 204, 2156 * 72.0f / 196).put(dev), 0);
        }
        ASSERT_EQ(kq_opendevice(dev), 1);
        // A full page takes about 2156 * 217 = 467852 bytes, far more than the 20000 allowed by
        // the banded cases. This makes sure those cases really take the band path and the others
        // do not.
        EXPECT_EQ(prn_is_banded(dev), c.max_bitmap != 0);
        draw_page(40);
        // Lines one pixel thin, for the filter, and rows alike for many rows.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 30, 200, dev->width - 60, 1, 1), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 300, 250, 1, 400, 1), 0);
        // Asks for the width the device will write, so a trimmed or widened page is compared over
        // the file's columns, with added ones expected white.
        const tiff_page_bits want = page_bits(fax_adjusted_width(dev->width));
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        drop();
        const tiff_raw_page ours = tiff_read_raw(path("ours.tif"));
        ASSERT_GT(ours.strips.size(), 0u);
        // One byte is less than any row, and a strip holds at least one row, so the strip count
        // equals the row count.
        if (c.max_strip == 1) {
            EXPECT_EQ(ours.strips.size(), ours.height);
        }
        const auto pages = tiff_read_all(path("ours.tif"));
        ASSERT_EQ(pages.size(), 1u);
        // With a minimum feature size the filter changes the rows on their way out, so they no
        // longer equal what was read from the device. Those cases rest on the strip comparison
        // alone.
        if (!c.min_feature) {
            EXPECT_TRUE(pages[0].bits == want);
        }
        // libtiff is given the rows decoded from our own file rather than want, so filtered pages
        // can be compared as well.
        tiff_write_with_libtiff(path("libtiff.tif"), ours, pages[0].bits);
        const tiff_raw_page theirs = tiff_read_raw(path("libtiff.tif"));
        // Fatal on purpose of the loop below, which indexes both lists with one counter.
        ASSERT_EQ(theirs.strips.size(), ours.strips.size());
        for (std::size_t i = 0; i < ours.strips.size(); ++i)
            EXPECT_TRUE(ours.strips[i] == theirs.strips[i]) << "strip " << i;
    }
}

// Memory refused at any point of coding a fax page is reported (-25), never
// a page cut short; with enough memory the page is whole.
TEST_F(TiffDevices, RefusedMemoryWhileFaxCodingIsReported) {
    // Both counters must end above zero. Otherwise the list of sizes would lie entirely on one
    // side of what the coder needs, and one of the two outcomes would go untested.
    int refused = 0, written = 0;
    for (const std::int64_t room : {0, 2000, 8000, 20000, 40000, 70000, 120000, 250000, 4000000}) {
        SCOPED_TRACE(room);
        make(kq_tiffg4_device, path("m.tif"));
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_page(9);
        const tiff_page_bits want = page_bits(1728);
        kq_malloc_memory_t* heap = env.heap_record();
        // The limit is set relative to what is in use after drawing, so room counts only the
        // memory asked for during output_page.
        heap->limit = heap->used + room;
        const int code = dev->procs.output_page(dev, 1, 1);
        // Lifted straight after the call, so that dropping the device and making the next one do
        // not run into the limit.
        heap->limit = INT64_MAX;
        drop();
        if (code == kq_error_vmerror) {
            ++refused;
            continue;
        }
        // Any code other than the memory error or 0 is a failure, and a reported success obliges
        // the file to hold the full page.
        ASSERT_EQ(code, 0);
        ++written;
        const auto pages = tiff_read_all(path("m.tif"));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_TRUE(pages[0].bits == want);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(written, 0);
}

TEST_F(TiffDevices, PagesAreDirectoriesOfOneFile) {
    make(kq_tiffg4_device, path("three.tif"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    std::vector<tiff_page_bits> want;
    for (unsigned page = 0; page < 3; ++page) {
        // Different seeds give different pictures, so pages that were swapped or repeated would be
        // noticed.
        draw_page(20 + page);
        want.push_back(page_bits(1728));
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    }
    drop();
    const auto pages = tiff_read_all(path("three.tif"));
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The PageNumber tag counts from 0 in the order the pages were output.
        EXPECT_EQ(pages[i].page, i);
        EXPECT_TRUE(pages[i].bits == want[i]) << i;
    }
}

TEST_F(TiffDevices, PageNumberFormatGivesOneFilePerPage) {
    make(kq_tiffpack_device, path("p%d.tif"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    std::vector<tiff_page_bits> want;
    for (unsigned page = 0; page < 2; ++page) {
        draw_page(30 + page);
        want.push_back(page_bits(1734));
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    }
    drop();
    for (int i = 0; i < 2; ++i) {
        // File names count from 1 while the PageNumber tag counts from 0. The tag carries on
        // across files: p2.tif has a single directory, yet it is marked as page 1.
        const auto pages = tiff_read_all(path(i == 0 ? "p1.tif" : "p2.tif"));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].page, i);
        EXPECT_TRUE(pages[0].bits == want[static_cast<std::size_t>(i)]);
    }
}

TEST_F(TiffDevices, ParametersAreCheckedAndStoredTogether) {
    make(kq_tiffg3_device, path("p.tif"));
    EXPECT_EQ(put_long("FillOrder", 3), kq_error_rangecheck);
    EXPECT_EQ(put_long("MaxStripSize", -1), kq_error_rangecheck);
    EXPECT_EQ(put_string("Compression", "zip"), kq_error_undefined);
    {
        // One bad key keeps the good ones out.
        plist l(env.mem());
        const kq_param_string lzw{reinterpret_cast<const std::uint8_t*>("lzw"), 3, 0};
        param_write_string(&l.l, "Compression", &lzw);
        // FillOrder 2 and the LZW name are valid by themselves; MinFeatureSize 7 is the one out of
        // range, and it must hold back the other two.
        l.i("FillOrder", 2).i("MinFeatureSize", 7);
        EXPECT_EQ(l.put(dev), kq_error_rangecheck);
    }
    // These values are also untouched by the three single refusals above: 1, the default strip
    // size, the g3 coding and no filter.
    EXPECT_EQ(tdev()->FillOrder, 1);
    EXPECT_EQ(tdev()->MaxStripSize, tiff_default_strip_size);
    EXPECT_EQ(tdev()->Compression, 3);
    EXPECT_EQ(tdev()->MinFeatureSize, 0);

    EXPECT_EQ(put_string("Compression", "lzw"), 0);
    EXPECT_EQ(put_long("FillOrder", 2), 0);
    EXPECT_EQ(put_bool("BigEndian", true), 0);
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    EXPECT_EQ(dev->procs.get_params(dev, &out), 0);
    // The list is filled by get_params first and then switched to reading; it is released only
    // after the last value has been taken out.
    kq_c_param_list_read(&out);
    kq_param_string comp{};
    // The starting values differ from the expected ones, so a read that reports success without
    // storing anything is still caught.
    int fill = 0;
    bool big = false;
    std::int64_t mss = 0;
    EXPECT_EQ(param_read_string(&out, "Compression", &comp), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(comp.data), comp.size), "lzw");
    EXPECT_EQ(param_read_int(&out, "FillOrder", &fill), 0);
    EXPECT_EQ(fill, 2);
    EXPECT_EQ(param_read_bool(&out, "BigEndian", &big), 0);
    EXPECT_TRUE(big);
    EXPECT_EQ(param_read_long(&out, "MaxStripSize", &mss), 0);
    EXPECT_EQ(mss, tiff_default_strip_size);
    kq_c_param_list_release(&out);
}

// A Group 3 device can be switched to a coding that is not fax. The fax option tag must then be
// left out, while the fill order is kept and the page is still trimmed to 1728 columns.
TEST_F(TiffDevices, Group3WithLzwWritesNoGroup3OptionsAndKeepsFillOrder) {
    make(kq_tiffg3_device, path("p.tif"));
    ASSERT_EQ(put_string("Compression", "lzw"), 0);
    ASSERT_EQ(put_long("FillOrder", 2), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw_page(3);
    const tiff_page_bits want = page_bits(1728);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    drop();
    const auto pages = tiff_read_all(path("p.tif"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].compression, COMPRESSION_LZW);
    EXPECT_FALSE(pages[0].has_g3_options);
    EXPECT_EQ(pages[0].fill_order, FILLORDER_LSB2MSB);
    // The bits match although the file is stored low bit first, because libtiff turns them back to
    // high bit first when it reads scanlines.
    EXPECT_TRUE(pages[0].bits == want);
}

TEST_F(TiffDevices, StripSizesAndByteOrder) {
    // Limit 0 puts the page in one strip. With 8000, 36 rows of 217 bytes take 7812 and a 37th
    // would exceed it. A limit of 1 still gives one row per strip. II marks a little-endian TIFF
    // file and MM a big-endian one.
    const struct { std::int64_t max_strip; bool big; std::uint32_t rows; const char* mark; } cases[] = {
        {0, false, 2156, "II"},
        {8000, true, 36, "MM"},     // 8000 / 217-byte rows
        {1, false, 1, "II"},
    };
    for (const auto& c : cases) {
        make(kq_tifflzw_device, path("s.tif"));
        ASSERT_EQ(put_long("MaxStripSize", c.max_strip), 0);
        ASSERT_EQ(put_bool("BigEndian", c.big), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_page(4);
        const tiff_page_bits want = page_bits(1734);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const std::string f = finish(path("s.tif"));
        EXPECT_EQ(f.substr(0, 2), c.mark);
        const auto pages = tiff_read_all(path("s.tif"));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].rows_per_strip, c.rows) << c.max_strip;
        // Rounded up, since the last strip may be short: 2156 rows at 36 a strip make 59 full
        // strips and one of 32 rows, 60 in all.
        EXPECT_EQ(pages[0].strips, (2156 + c.rows - 1) / c.rows) << c.max_strip;
        EXPECT_TRUE(pages[0].bits == want) << c.max_strip;
    }
}

TEST_F(TiffDevices, MinFeatureSizeWidensThroughTheFilter) {
    make(kq_tiffg4_device, path("m.tif"));
    ASSERT_EQ(plist(env.mem()).i("MinFeatureSize", 2).put(dev), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 100, 50, 1, 1, 1), 0);   // one lone pixel
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    drop();
    const auto pages = tiff_read_all(path("m.tif"));
    ASSERT_EQ(pages.size(), 1u);
    // Checked fatally before px indexes into the bits, which assumes 216 bytes in every row.
    ASSERT_EQ(pages[0].bits.size(), 216u * 2156);
    // The high bit is the leftmost pixel: for x = 100 the byte is 12 of its row and the shift is
    // 3.
    auto px = [&](int x, int y) {
        return (pages[0].bits[static_cast<std::size_t>(y) * 216 + static_cast<std::size_t>(x) / 8] >>
                (7 - x % 8)) & 1;
    };
    int black = 0;
    for (int y = 0; y < 2156; ++y)
        for (int x = 0; x < 1728; ++x) black += px(x, y);
    // Counting the whole page shows that nothing else turned black; the next check then shows
    // where the four pixels are.
    EXPECT_EQ(black, 4);   // two pixels wide, two rows high
    EXPECT_EQ(px(100, 50) + px(101, 50) + px(100, 51) + px(101, 51), 4);
}

// With a fixed clock and Software string the file is the same every time.
TEST_F(TiffDevices, FixedStampGivesTheSameFile) {
    // Replaces the two parts of the file that would otherwise vary between runs or builds.
    // TearDown restores them.
    tiff_stamp.local_time = tiff_test_local_time;
    tiff_stamp.software = "Corvane test";
    std::string files[2];
    for (auto& f : files) {
        make(kq_tiffg4_device, path("g.tif"));
        // One inch by half an inch at 204 by 196 dpi, a page of 204 by 98 pixels, which keeps the
        // file small.
        ASSERT_EQ(plist(env.mem()).floats("HWResolution", 204, 196).floats("PageSize", 72, 36).put(dev), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 10, 10, 100, 20, 1), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 150, 40, 3, 40, 1), 0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        f = finish(path("g.tif"));
    }
    EXPECT_EQ(files[0], files[1]);
    // The stored file: FNV-1a of its bytes.
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and change the upper bits of the hash.
    for (const char ch : files[0]) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
    EXPECT_EQ(files[0].size(), 341u);
    // Size and hash pin down the entire file, tags and layout included, so a deliberate change to
    // the output needs both numbers taken anew.
    EXPECT_EQ(h, 4616090252837290006ull);
    const auto pages = tiff_read_all(path("g.tif"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].software, "Corvane test");
    EXPECT_EQ(pages[0].date, "2001:02:03 04:05:06");
}

TEST_F(TiffDevices, SoftwareNamesTheProduct) {
    one_page(kq_tiffcrle_device, path("s.tif"), 1728, 1);
    drop();
    const auto pages = tiff_read_all(path("s.tif"));
    ASSERT_EQ(pages.size(), 1u);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(pages[0].software.rfind("Corvane ", 0), 0u) << pages[0].software;
    EXPECT_LE(pages[0].software.size(), 39u);
    // The TIFF DateTime form, YYYY:MM:DD HH:MM:SS, is 19 characters long.
    EXPECT_EQ(pages[0].date.size(), 19u);
}

TEST_F(TiffDevices, StandardOutputAndPipesAreRefused) {
    for (const char* name : {"-", "|cat > /dev/null", "%stdout%"}) {
        make(kq_tiffg4_device, name);
        dev->fname_origin = kx_output_file_from_command_line;
        // Opening still succeeds with such a name; the refusal and its message come when the first
        // page is output.
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_page(5);
        // A TIFF writer has to go back and fill in directory offsets, which a pipe or a terminal
        // does not allow.
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror) << name;
        EXPECT_NE(env.take_err().find("a TIFF file must be a file that can be positioned"),
                  std::string::npos)
            << name;
        drop();
    }
}

TEST_F(TiffDevices, NullOutputRendersAndWritesNothing) {
    for (const char* name : {"", "nul:"}) {
        make(kq_tiffg4_device, name);
        ASSERT_EQ(kq_opendevice(dev), 1);
        // The second page checks that output keeps working after a page that left no file behind.
        for (int page = 0; page < 2; ++page) {
            draw_page(8);
            EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0) << name;
        }
        EXPECT_EQ(tdev()->tif, nullptr);
        EXPECT_EQ(env.take_err(), "");
        drop();
    }
}

TEST_F(TiffDevices, LibtiffErrorsAreReturnedAndReported) {
    // On Linux this device opens normally but fails every write for lack of space, so the error
    // arises inside libtiff and not on opening.
    make(kq_tiffg4_device, "/dev/full");
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw_page(6);
    // Only the sign is checked, as the test does not depend on which error code a failed write is
    // turned into.
    EXPECT_LT(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_NE(env.take_err().find("**** tiffg4: libtiff error: "), std::string::npos);
}

// The gray and colour devices' parameters.
TEST_F(TiffDevices, ContoneParametersRefuseFaxCompressions) {
    make(kq_tiffgray_device, path("g.tif"));
    auto* t = static_cast<tiff_printer*>(static_cast<kx_device_printer*>(dev));
    // The name is known but the coding does not suit this depth, hence a range error; an unknown
    // name such as zip gives undefined instead.
    EXPECT_EQ(put_string("Compression", "g4"), kq_error_rangecheck);
    EXPECT_EQ(env.take_err(), "Invalid compression setting for this bitdepth\n");
    EXPECT_EQ(put_string("Compression", "zip"), kq_error_undefined);
    EXPECT_EQ(env.take_err(), "Unknown compression setting\n");
    EXPECT_EQ(put_long("MinFeatureSize", 5), kq_error_rangecheck);
    // The refused values left the settings alone. Here the minimum feature size starts at 1, where
    // the fax device above starts at 0.
    EXPECT_EQ(t->Compression, 1);
    EXPECT_EQ(t->MinFeatureSize, 1);
    EXPECT_EQ(put_string("Compression", "lzw"), 0);
    EXPECT_EQ(put_long("AdjustWidth", 7), 0);
    EXPECT_EQ(t->Compression, 5);
    // An AdjustWidth of 7 is accepted without an error but stored as 1, so reading it back does
    // not return the number sent.
    EXPECT_EQ(t->AdjustWidth, 1);
}

}  // namespace
}  // namespace corvane
