// Tests of the raw fax devices: parameters, and pages read back by netpbm's
// g3topbm (Group 3) and by our own CCITTFax decoder (2-D Group 3, Group 4).
#include "base/devices/fax/fax_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/fax/min_feature.h"
#include "base/devices/file_device_fixture.h"
#include "base/stream/filter_fax.h"

namespace corvane {
namespace {

using fax_bits = std::vector<std::uint8_t>;   // rows of (columns + 7) / 8 bytes, 1 = black

// Decodes a raw fax stream with our decoder.
fax_bits fax_decode_ours(kq_memory_t* mem, const std::string& data, int k, int columns, bool eol) {
    auto* ss = static_cast<stream_CFD_state*>(s_alloc_state(mem, &st_CFD_state, "fax test"));
    s_init_state(ss, &s_CFD_template, mem);
    s_CFD_set_defaults(ss);
    ss->params.K = k;
    ss->params.Columns = columns;
    ss->params.EndOfLine = eol ? 1 : 0;
    ss->params.BlackIs1 = 1;
    EXPECT_EQ(s_CFD_init(ss), 0);
    fax_bits out;
    std::vector<std::uint8_t> buf(1 << 16);
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    // Cursors here point one before the next byte to use, so these start one short of the data; r
    // lives outside the loop and so carries the read position from one pass to the next.
    stream_cursor_read r{in - 1, in + data.size() - 1};
    for (int guard = 0; guard < 100000; ++guard) {
        stream_cursor_write w{buf.data() - 1, buf.data() + buf.size() - 1};
        const int status = s_CFD_process(ss, &r, &w, true);
        out.insert(out.end(), buf.data(), w.ptr + 1);
        // Only a full output buffer calls for another pass. Any other status, an error among them,
        // ends the loop with what was decoded so far, so a bad stream shows up as a mismatch in
        // the caller.
        if (status != status_output_full) break;
    }
    s_CFD_release(ss);
    kq_free_object(mem, ss, "fax test");
    return out;
}

// EOL codes (eleven 0 bits and a 1) followed by the tag bit 1.
int count_1d_rows(const std::string& data) {
    // Eleven or more 0 bits and then a 1 set after_eol, so fill bits before an EOL do no harm; the
    // next bit is the tag and adds 0 or 1. Tagged EOLs closing a page would be counted as well, so
    // the total equals the one-dimensional rows only when there are none.
    int zeros = 0, count = 0;
    bool after_eol = false;
    for (const char ch : data)
        for (int i = 7; i >= 0; --i) {
            const int bit = (static_cast<unsigned char>(ch) >> i) & 1;
            if (after_eol) {
                count += bit;
                after_eol = false;
            } else if (bit) {
                after_eol = zeros >= 11;
            }
            zeros = bit ? 0 : zeros + 1;
        }
    return count;
}

// The pixels of a raw PBM file.
fax_bits pbm_bits(const std::string& pbm, int* w, int* h) {
    std::size_t pos = 0;
    int fields[2] = {0, 0};
    if (pbm.compare(0, 2, "P4") != 0) return {};
    pos = 2;
    for (int& f : fields) {
        while (pos < pbm.size() && (std::isspace(static_cast<unsigned char>(pbm[pos])) || pbm[pos] == '#')) {
            if (pbm[pos] == '#')
                while (pos < pbm.size() && pbm[pos] != '\n') ++pos;
            else
                ++pos;
        }
        while (pos < pbm.size() && std::isdigit(static_cast<unsigned char>(pbm[pos])))
            f = f * 10 + (pbm[pos++] - '0');
    }
    *w = fields[0];
    *h = fields[1];
    // Just one whitespace byte separates the height from the pixels; skipping more could eat pixel
    // bytes that happen to equal a space or newline.
    return fax_bits(pbm.begin() + static_cast<std::ptrdiff_t>(pos + 1), pbm.end());
}

// The page tests follow one path: make, set parameters, open, draw_page, page_bits for the
// expected rows, output_page, then finish. page_bits reads the open device, so it has to come
// before finish, which lets the device go.
class FaxDevices : public testing::file_device_fixture {
protected:
    // Text-like marks, rules and single pixels on white.
    void draw_page(unsigned seed) {
        // A fixed seed gives the same marks on each run. Marks start inside the page but may run
        // over its right or bottom edge, by up to 39 columns and 29 rows, so the fill has to
        // accept such rectangles.
        std::mt19937 rng(seed);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
        for (int i = 0; i < 400; ++i) {
            const int x = static_cast<int>(rng() % static_cast<unsigned>(dev->width));
            const int y = static_cast<int>(rng() % static_cast<unsigned>(dev->height));
            const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
            ASSERT_EQ(dev->procs.fill_rectangle(dev, x, y, w, h, 1), 0);
        }
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 5, dev->width, 2, 1), 0);
        // On a 1734-pixel page this is column 1733, beyond the 1728 that a snapped width keeps;
        // the feature-size test needs it as a thin column at the edge.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, dev->width - 1, 0, 1, dev->height, 1), 0);
        // The last row ends in black: its codes must all reach the file.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, dev->height - 1, 1500, 1, 1), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 1600, dev->height - 1, 128, 1, 1), 0);
    }
    // The page's first `columns` pixels of each row, packed.
    fax_bits page_bits(int columns) {
        const std::size_t out_row = static_cast<std::size_t>(columns + 7) / 8;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true) + out_row + 8);
        fax_bits out;
        for (int y = 0; y < dev->height; ++y) {
            std::fill(line.begin(), line.end(), 0);
            std::uint8_t* data = line.data();
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), &data), 0);
            // The device may hand back a pointer to its own row instead of filling line; copying
            // it over lets the mask below leave the device's buffer alone.
            if (data != line.data()) std::copy(data, data + kx_device_raster(dev, false), line.data());
            // Clears the bits past the last pixel, as the comparison covers whole bytes: 1734
            // columns leave 6 in the last byte, and 0xFF << 2 keeps 0xFC.
            if (columns % 8) line[out_row - 1] &= static_cast<std::uint8_t>(0xFF << (8 - columns % 8));
            out.insert(out.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(out_row));
        }
        return out;
    }
    int put(const char* key, int v) { return plist(env.mem()).i(key, v).put(dev); }
};

TEST_F(FaxDevices, ParametersAreCheckedBeforeAnythingIsStored) {
    make(kq_faxg3_device, path("p.g3"));
    auto* fdev = static_cast<fax_printer*>(static_cast<kx_device_printer*>(dev));
    EXPECT_EQ(fdev->AdjustWidth, 1);
    EXPECT_EQ(fdev->MinFeatureSize, 0);
    EXPECT_EQ(dev->width, 1734);
    EXPECT_EQ(dev->height, 2156);
    // The cases run in order on one device, so each expects what the earlier ones stored: the last
    // still finds MinFeatureSize 4.
    const struct { const char* key; int value; int code; int adjust, mfs; } cases[] = {
        {"MinFeatureSize", 5, kq_error_rangecheck, 1, 0},
        {"AdjustWidth", 2, kq_error_rangecheck, 1, 0},
        {"MinFeatureSize", 4, 0, 1, 4},
        {"AdjustWidth", 0, 0, 0, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(put(c.key, c.value), c.code) << c.key << " " << c.value;
        EXPECT_EQ(fdev->AdjustWidth, c.adjust) << c.key << " " << c.value;
        EXPECT_EQ(fdev->MinFeatureSize, c.mfs) << c.key << " " << c.value;
    }
    // A good value beside a bad one is not stored either.
    plist both(env.mem());
    // AdjustWidth is 0 by now, so a 1 stored ahead of the refused 9 would show.
    both.i("AdjustWidth", 1).i("MinFeatureSize", 9);
    EXPECT_EQ(both.put(dev), kq_error_rangecheck);
    EXPECT_EQ(fdev->AdjustWidth, 0);
    EXPECT_EQ(fdev->MinFeatureSize, 4);

    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    EXPECT_EQ(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    int aw = -1, mfs = -1;
    EXPECT_EQ(param_read_int(&out, "AdjustWidth", &aw), 0);
    EXPECT_EQ(param_read_int(&out, "MinFeatureSize", &mfs), 0);
    EXPECT_EQ(aw, 0);
    EXPECT_EQ(mfs, 4);
    kq_c_param_list_release(&out);
}

TEST_F(FaxDevices, Group3PageReadsBackThroughG3topbm) {
    make(kq_faxg3_device, path("p.g3"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    draw_page(1);
    // AdjustWidth starts at 1 and snaps 1734 to 1728, so the last six columns do not reach the
    // file.
    const fax_bits want = page_bits(1728);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    finish(path("p.g3"));
    const auto [status, pbm] = testing::run("g3topbm " + path("p.g3") + " 2>/dev/null");
    ASSERT_EQ(status, 0);
    int w = 0, h = 0;
    const fax_bits got = pbm_bits(pbm, &w, &h);
    EXPECT_EQ(w, 1728);
    EXPECT_EQ(h, 2156);
    EXPECT_TRUE(got == want);
}

TEST_F(FaxDevices, TwoDimensionalAndGroup4ReadBackWithTheirK) {
    const struct { const kx_device* proto; int k; bool eol; float ydpi; } cases[] = {
        {&kq_faxg32d_device, 4, true, 196},
        {&kq_faxg32d_device, 2, true, 98},
        {&kq_faxg4_device, -1, false, 196},
    };
    for (const auto& c : cases) {
        make(*c.proto, path("p.fax"));
        if (c.ydpi != 196) {
            ASSERT_EQ(plist(env.mem()).floats("HWResolution", 204, c.ydpi).put(dev), 0);
        }
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_page(2);
        const fax_bits want = page_bits(1728);
        // Kept now because finish releases the device before the row count is needed.
        const int dev_height = dev->height;
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const std::string data = finish(path("p.fax"));
        EXPECT_TRUE(fax_decode_ours(env.mem(), data, c.k, 1728, c.eol) == want) << c.k;
        // Group 3 rows are tagged after their EOL: one one-dimensional row
        // (tag 1) every K rows.
        if (c.k > 0) {
            // Rounded up, since a last group of fewer than K rows still begins with a
            // one-dimensional one: 2156 rows at K 4 give 539.
            EXPECT_EQ(count_1d_rows(data), (dev_height + c.k - 1) / c.k) << c.k;
        }
    }
}

TEST_F(FaxDevices, MinFeatureSizeOneLeavesThePageAndTwoOnlyAddsBlack) {
    for (const int mfs : {0, 1, 2}) {
        make(kq_faxg4_device, path("p.g4"));
        ASSERT_EQ(put("MinFeatureSize", mfs), 0);
        // Without snapping, all 1734 columns are written, with the black right-hand column that
        // has to grow at size 2.
        ASSERT_EQ(put("AdjustWidth", 0), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_page(3);
        const fax_bits page = page_bits(1734);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const fax_bits got = fax_decode_ours(env.mem(), finish(path("p.g4")), -1, 1734, false);
        ASSERT_EQ(got.size(), page.size()) << mfs;
        if (mfs < 2) {
            EXPECT_TRUE(got == page) << mfs;
        } else {
            std::size_t added = 0;
            for (std::size_t i = 0; i < page.size(); ++i) {
                EXPECT_EQ(got[i] & page[i], page[i]) << i;
                added += got[i] != page[i];
            }
            EXPECT_GT(added, 0u);   // the single-pixel column at the right edge grew
        }
    }
}

TEST_F(FaxDevices, NulOutputWritesNothing) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The name is relative, so a file made by mistake would land in the scratch directory, where
    // slurp looks for it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    make(kq_faxg3_device, "nul");
    EXPECT_EQ(kq_opendevice(dev), 1);
    draw_page(4);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    drop();
    // slurp gives an empty string for a missing file too, so no file and an empty one both pass.
    EXPECT_EQ(testing::slurp(path("nul")), "");
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace corvane
