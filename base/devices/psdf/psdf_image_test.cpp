// Tests of the distiller-family image chains: which filters a chain holds
// for each kind of image and parameter set, what the image record becomes,
// and the data that come out, decoded back and compared with a model.
#include "base/devices/psdf/psdf_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/devices/psdf/image_streams.h"
#include "base/param/c_param_list.h"
#include "base/state/gstate.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

// A distiller-family device at `dpi` writing into a memory buffer.
struct psdf_img_device {
    kx_device_psdf d{};
    // One mebibyte holds the output of the chains run here. The buffer is sized once and not
    // resized, because the stream keeps writing through the pointer taken from it in the
    // constructor.
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(1 << 20);
    stream out{};

    psdf_img_device(kq_memory_t* mem, float dpi, int version = psdf_version_ll3) {
        // The assignment fills only the generic device part of the record. The distiller fields
        // stay zero until psdf_init_device below sets them, so tests can change parameters only
        // after construction.
        static_cast<kx_device&>(d) =
            kx_make_prototype(sizeof(kx_device_psdf), "psdfimgtest", 100, 100, dpi, dpi, kx_color_info_gray(8),
                              {.get_params = kdev_psdf_get_params, .put_params = kdev_psdf_put_params});
        d.memory = mem;
        d.struct_type = &st_device_psdf;
        d.output_memory = mem;
        psdf_init_device(&d, version, true);
        s_init(&out, mem);
        swrite_string(&out, buf.data(), static_cast<std::uint32_t>(buf.size()));
        // The device now points at a member of this same object, and that stream points into
        // `buf`. A copied or moved object would still refer to the old one, so it is built in
        // place and passed by reference.
        d.output_stream = &out;
    }
    ~psdf_img_device() { psdf_release_params(&d); }
    // The position of `out` counts from the last swrite_string call. Tests that run a second chain
    // on the same device repeat that call, and the result then covers only the newer data.
    bytes written() const { return bytes(buf.begin(), buf.begin() + stell(&out)); }
};

// An image of the given space (taken over: the record holds its reference),
// one sample per device pixel.
kq_image1_t psdf_img_image(kq_color_space* pcs, int w, int h, int bpc) {
    kq_image1_t im;
    kq_image_t_init(&im, pcs);
    im.Width = w;
    im.Height = h;
    im.BitsPerComponent = bpc;
    // With an identity CTM as well, one sample covers one device pixel, so the image's resolution
    // equals the device's: 600 samples per inch on a 600 dpi device.
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    return im;
}

// Used as the CTM argument. Passing it rather than a null pointer is what lets a set-up downsample
// at all.
const kq_matrix psdf_img_identity = {1, 0, 0, 1, 0, 0};

// The classes of the chain from the head down, pass-through stages left out.
std::vector<const stream_template*> psdf_img_chain(const psdf_binary_writer& pbw) {
    std::vector<const stream_template*> out;
    // Follows the target links until the stream the writer was started on. That one belongs to the
    // device and is not part of the chain, so an empty result means the samples go straight to the
    // output.
    for (stream* s = pbw.strm; s && s != pbw.target; s = s->target) {
        const stream_template* t = s->state->filter_class;
        // Stages are told apart by their process function, so a pass-through stage is skipped
        // whichever class record it uses.
        if (t->process == s_Null_process) continue;
        // The DCT encoder runs as a copy of its class.
        out.push_back(t->process == s_DCTE_process ? &s_DCTE_template : t);
    }
    return out;
}

// Joins the stage names with single spaces, head first, so a whole chain can be compared as one
// string. An empty chain gives an empty string.
std::string psdf_img_names(const std::vector<const stream_template*>& chain) {
    struct named {
        const stream_template* t;
        const char* name;
    };
    static const named names[] = {
        {&s_1_8_template, "1>8"},     {&s_2_8_template, "2>8"},       {&s_4_8_template, "4>8"},
        {&s_12_8_template, "12>8"},   {&s_8_1_template, "8>1"},       {&s_8_2_template, "8>2"},
        {&s_8_4_template, "8>4"},     {&s_C2R_template, "C2R"},       {&s_Subsample_template, "Subsample"},
        {&s_Average_template, "Average"}, {&s_DCTE_template, "DCT"},  {&s_zlibE_template, "Flate"},
        {&s_LZWE_template, "LZW"},    {&s_PNGPE_template, "PNGP"},    {&s_CFE_template, "CCITTFax"},
    };
    std::string s;
    for (const stream_template* t : chain) {
        // A class missing from the table shows up as "?", which makes the comparison fail and
        // shows the position of the unexpected stage.
        const char* n = "?";
        for (const auto& e : names) {
            if (e.t == t) n = e.name;
        }
        s += s.empty() ? "" : " ";
        s += n;
    }
    return s;
}

// Compares class pointers directly, unlike psdf_img_chain. A stage that runs on a copy of its
// class, as the DCT encoder does, is therefore not found and gives null.
stream_state* psdf_img_find(const psdf_binary_writer& pbw, const stream_template* t) {
    for (stream* s = pbw.strm; s && s != pbw.target; s = s->target) {
        if (s->state->filter_class == t) return s->state;
    }
    return nullptr;
}

class PsdfImage : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // The state was allocated from the environment's memory, so it has to go before the base
        // class tears that environment down.
        kq_state_free(pgs);
        testing::env_fixture::TearDown();
    }
    // Runs the set-up on a fresh writer; the chain's classes (head first).
    struct chain_result {
        int code;
        std::string names;
    };
    // Runs a complete cycle: begin, set up, feed zeros, end, rewind the output. `im` comes back as
    // the set-up rewrote it, so a caller reusing the record starts from the changed sizes and
    // depth. The written data cannot be read afterwards because of the rewind.
    chain_result setup(psdf_img_device& dev, kq_image1_t& im, const kq_matrix* ctm, bool with_state,
                       bool lossless = true) {
        // The image's data, all zero, so that every encoder can finish.
        const int ncomp = im.ColorSpace ? kq_color_space_num_components(im.ColorSpace) : 1;
        // Rows are padded to whole bytes: 64 gray samples of 12 bits take (768 + 7) / 8 = 96
        // bytes, times 64 rows is 6144. This must be computed before the set-up, which may change
        // Width, Height, BitsPerComponent and ColorSpace, while the chain still takes the original
        // samples. The 64-bit type keeps the huge width of the range error test from overflowing.
        const std::int64_t data_size =
            (std::int64_t{im.Width} * ncomp * im.BitsPerComponent + 7) / 8 * im.Height;
        psdf_binary_writer pbw{};
        EXPECT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
        const int code = psdf_setup_image_filters(&dev.d, &pbw, &im, ctm, with_state ? pgs : nullptr, lossless);
        // The names are collected while the writer is still open, since psdf_end_binary closes the
        // chain they are read from.
        chain_result r{code, psdf_img_names(psdf_img_chain(pbw))};
        // A failed set-up gets no data. This also avoids allocating over three billion bytes for
        // the oversized image in the range error test.
        if (code >= 0) {
            const bytes zeros(static_cast<std::size_t>(data_size), 0);
            std::uint32_t written = 0;
            EXPECT_EQ(sputs(pbw.strm, zeros.data(), static_cast<std::uint32_t>(zeros.size()), &written), 0);
        }
        // The writer is ended after a failed set-up too, because psdf_begin_binary had already
        // started it.
        EXPECT_EQ(psdf_end_binary(&pbw), 0);
        swrite_string(&dev.out, dev.buf.data(), static_cast<std::uint32_t>(dev.buf.size()));
        return r;
    }
    kq_state* pgs = nullptr;
};

TEST_F(PsdfImage, ChainsForEachKindOfImage) {
    struct chain_case {
        const char* what;
        int space;   // 0 none (mask), 1 gray, 3 RGB, 4 CMYK
        int w, h, bpc;
        // Changes the fresh device's parameters before the set-up. A null entry gives an empty
        // function, which the loop checks for and skips, leaving the defaults.
        std::function<void(kx_device_psdf*)> params;
        const char* chain;
        int bpc_out;
    };
    // Asks for DCT in all three image classes, so it does not matter which one an image falls
    // into. Where the expected chain has no DCT, the set-up itself turned it down, as it does here
    // for 1-bit and 4-bit samples.
    auto dct_everywhere = [](kx_device_psdf* d) {
        for (image_params* ip : {&d->params.ColorImage, &d->params.GrayImage, &d->params.MonoImage}) {
            ip->Filter = "DCTEncode";
            ip->filter_class = &s_DCTE_template;
        }
    };
    // The first two rows lie on either side of the size where compression starts to be used: 10 x
    // 10 RGB is 300 bytes and gets a chain, while 4 x 4 gray is 16 bytes and goes out unchanged.
    const chain_case cases[] = {
        {"10x10 RGB is compressed", 3, 10, 10, 8, nullptr, "PNGP Flate", 8},
        {"4x4 gray is not", 1, 4, 4, 8, nullptr, "", 8},
        {"1-bit gray with DCT is lossless", 1, 64, 64, 1, dct_everywhere, "PNGP Flate", 1},
        {"4-bit RGB with DCT is lossless", 3, 64, 64, 4, dct_everywhere, "PNGP Flate", 4},
        {"8-bit RGB with DCT", 3, 64, 64, 8, dct_everywhere, "DCT", 8},
        {"12-bit gray is cut to 8", 1, 64, 64, 12, nullptr, "12>8 PNGP Flate", 8},
        {"LZW below language level 3", 3, 64, 64, 8,
         [](kx_device_psdf* d) { d->language_version = psdf_version_level2; }, "LZW", 8},
        {"lossless class LZW without UseFlateCompression", 3, 64, 64, 8,
         [](kx_device_psdf* d) {
             d->params.UseFlateCompression = 0;
             // AutoFilter makes the set-up choose the lossless filter itself. With Flate switched
             // off that is LZW, and the predictor stays in front of it, whereas the language level
             // 2 row above gets LZW alone.
             d->params.ColorImage.AutoFilter = 1;
         },
         "PNGP LZW", 8},
        {"not encoded", 3, 64, 64, 8, [](kx_device_psdf* d) { d->params.ColorImage.Encode = 0; }, "", 8},
        {"mask: CCITTFax", 0, 64, 64, 1, nullptr, "CCITTFax", 1},
        {"AutoFilter, main stream lossless", 3, 64, 64, 8,
         [](kx_device_psdf* d) { d->params.ColorImage.AutoFilter = 1; }, "PNGP Flate", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each row keeps one row's parameter changes from reaching the next.
        psdf_img_device dev(env.mem(), 72);
        if (c.params) c.params(&dev.d);
        kq_color_space* pcs = c.space == 1   ? kq_cspace_new_DeviceGray(env.mem())
                              : c.space == 3 ? kq_cspace_new_DeviceRGB(env.mem())
                              : c.space == 4 ? kq_cspace_new_DeviceCMYK(env.mem())
                                             : nullptr;
        kq_image1_t im = psdf_img_image(pcs, c.w, c.h, c.bpc);
        const auto r = setup(dev, im, nullptr, false);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.names, c.chain);
        EXPECT_EQ(im.BitsPerComponent, c.bpc_out);
        // The reference is dropped through the record and not through `pcs`, because a set-up that
        // converts colours puts another space into the record.
        if (pcs) rc_decrement_cs(im.ColorSpace, "test");
    }
}

TEST_F(PsdfImage, LossyAlternativeNeedsAutoFilter) {
    psdf_img_device dev(env.mem(), 72);
    kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceRGB(env.mem()), 64, 64, 8);
    EXPECT_EQ(setup(dev, im, nullptr, false, false).code, kq_error_rangecheck);
    dev.d.params.ColorImage.AutoFilter = 1;
    // The rejected call worked on this same record, so the depth is set again before the second
    // attempt.
    im.BitsPerComponent = 8;
    const auto r = setup(dev, im, nullptr, false, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.names, "DCT");
    rc_decrement_cs(im.ColorSpace, "test");
}

TEST_F(PsdfImage, IndexedImagesGetNeitherDctNorPredictor) {
    psdf_img_device dev(env.mem(), 72);
    dev.d.params.ColorImage.Filter = "DCTEncode";
    dev.d.params.ColorImage.filter_class = &s_DCTE_template;
    kq_color_space* indexed = kq_cspace_alloc(env.mem(), &kq_color_space_type_Indexed);
    ASSERT_NE(indexed, nullptr);
    // The base space's reference is handed to the indexed space. The test releases only the
    // indexed space at the end.
    indexed->base_space = kq_cspace_new_DeviceRGB(env.mem());
    indexed->params.indexed.hival = 255;
    indexed->params.indexed.n_comps = 3;
    kq_image1_t im = psdf_img_image(indexed, 64, 64, 8);
    // DCT is requested but must not be used: its losses would turn one palette index into another
    // and so pick an unrelated colour. The expected chain is Flate without a predictor.
    auto r = setup(dev, im, nullptr, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.names, "Flate");
    // Even with LZW as the colour filter and AutoFilter on.
    dev.d.params.ColorImage.filter_class = &s_LZWE_template;
    dev.d.params.ColorImage.AutoFilter = 1;
    r = setup(dev, im, nullptr, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.names, "LZW");
    // Downsampled, palette indices are picked, never averaged.
    psdf_img_device hires(env.mem(), 600);
    image_params& ip = hires.d.params.ColorImage;
    ip.Downsample = 1;
    // Averaging is requested on purpose. The mean of indices 2 and 4 is 3, an entry whose colour
    // need not lie between the other two, so the set-up has to switch to picking samples.
    ip.DownsampleType = ds_Average;
    const kq_matrix ctm = psdf_img_identity;
    r = setup(hires, im, &ctm, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.names, "Subsample Flate");
    // 64 samples at factor 4 leave 16.
    EXPECT_EQ(im.Width, 16);
    rc_decrement_cs(im.ColorSpace, "test");
}

TEST_F(PsdfImage, DownsamplingFollowsResolutionThresholdAndSize) {
    struct ds_case {
        const char* what;
        // A scale of 3 on the 600 dpi device spreads each sample over three pixels, which makes
        // the image 200 samples per inch.
        float scale;   // device pixels per image sample
        int w, h;
        int resolution;
        int type;
        const char* chain;
        int w_out, h_out;
    };
    // The factor is the image resolution over the target, cut to a whole number, and only complete
    // cells are kept. For 600 to 200 it is 3, so 40 x 24 becomes 13 x 8 with one column left over.
    // A side of 3 samples cannot fill a single cell at factor 4, and then neither direction is
    // reduced.
    const ds_case cases[] = {
        {"600 spi to 150: factor 4", 1, 40, 24, 150, ds_Average, "Average PNGP Flate", 10, 6},
        {"600 spi to 150, subsampled", 1, 40, 24, 150, ds_Subsample, "Subsample PNGP Flate", 10, 6},
        {"200 spi to 150: factor 1 is below the threshold", 3, 40, 24, 150, ds_Average, "PNGP Flate", 40, 24},
        {"width 3 with factor 4", 1, 3, 100, 150, ds_Average, "PNGP Flate", 3, 100},
        {"height 3 with factor 4", 1, 100, 3, 150, ds_Average, "PNGP Flate", 100, 3},
        {"600 spi to 200: factor 3", 1, 40, 24, 200, ds_Average, "Average PNGP Flate", 13, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psdf_img_device dev(env.mem(), 600);
        image_params& ip = dev.d.params.ColorImage;
        ip.Downsample = 1;
        ip.Resolution = c.resolution;
        // 200 / 150 is about 1.33, below this threshold, so the third row stays at full size. The
        // ratios 3 and 4 of the 600 spi rows pass.
        ip.DownsampleThreshold = 1.5f;
        ip.DownsampleType = c.type;
        kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceRGB(env.mem()), c.w, c.h, 8);
        // The image matrix maps image space to samples, so its scale is the inverse of the pixels
        // per sample. For scale 3, one pixel step moves a third of a sample.
        im.ImageMatrix = kq_matrix{1 / c.scale, 0, 0, 1 / c.scale, 0, 0};
        const kq_matrix ctm = psdf_img_identity;
        const auto r = setup(dev, im, &ctm, false);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.names, c.chain);
        EXPECT_EQ(im.Width, c.w_out);
        EXPECT_EQ(im.Height, c.h_out);
        // The image space shrank with the samples.
        EXPECT_FLOAT_EQ(im.ImageMatrix.xx, float(c.w_out) / float(c.w) / c.scale);
        // The matrix is scaled by the ratio of the real sizes and not by one over the factor. At
        // factor 3, 40 columns become 13 and xx is 13/40 = 0.325, so the 13 cells still span the
        // whole image although a column was dropped.
        EXPECT_FLOAT_EQ(im.ImageMatrix.yy, float(c.h_out) / float(c.h) / c.scale);
        // Without a CTM nothing is downsampled.
        kq_image1_t again = psdf_img_image(im.ColorSpace, c.w, c.h, 8);
        // `again` borrows the colour space of `im` without a reference of its own, so the single
        // release below serves both records.
        EXPECT_EQ(setup(dev, again, nullptr, false).names, "PNGP Flate");
        rc_decrement_cs(im.ColorSpace, "test");
    }
}

// Decodes what a chain ending in Flate with a PNG predictor wrote.
bytes psdf_img_inflate(kq_memory_t* mem, const bytes& data, int colors, int columns, int bpc = 8) {
    // Undoes the chain in reverse order: first Flate, then the predictor.
    const auto flate = testing::run_filter(mem, &s_zlibD_template, nullptr, data, true, 1 << 22);
    EXPECT_EQ(flate.status, status_eod);
    const auto rows = testing::run_filter(
        mem, &s_PNGPD_template,
        [&](stream_state* st) {
            // These values must match the encoder's. Colors, Columns and BitsPerComponent give the
            // row length, and a wrong length would make the decoder take sample bytes for the tag
            // that starts each predicted row.
            auto* ss = static_cast<stream_PNGP_state*>(st);
            ss->Colors = colors;
            ss->Columns = columns;
            ss->BitsPerComponent = bpc;
            ss->Predictor = 15;
        },
        flate.out, true, 1 << 22);
    return rows.out;
}

// The whole chain on real data: 2-bit gray samples, expanded, averaged by 4
// and reduced to 4 bits, read back and compared with a direct computation.
TEST_F(PsdfImage, DownsampledDataMatchesAModel) {
    psdf_img_device dev(env.mem(), 600);
    image_params& ip = dev.d.params.GrayImage;
    ip.Downsample = 1;
    ip.Resolution = 150;
    ip.DownsampleType = ds_Average;
    // Asking for 4 bits adds the 8>4 stage after the averaging, which itself works on 8-bit
    // samples.
    ip.Depth = 4;
    const int w = 90, h = 53;   // 22 x 13 output cells, the rest dropped
    const int wo = 22, ho = 13;
    kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceGray(env.mem()), w, h, 2);
    // One byte per sample, kept unpacked so that the model below can index it directly. The values
    // have to stay within 0 to 3, because the packing shifts them without masking.
    const bytes samples = testing::random_bytes(static_cast<std::size_t>(w * h), 99, 4);
    bytes packed;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 4) {
            std::uint8_t b = 0;
            // The first sample goes into the top two bits: 1, 2, 3, 0 becomes 0x6C. A row of 90
            // samples takes 23 bytes, the last holding two samples and four zero bits, so every
            // row starts on a byte.
            for (int k = 0; k < 4 && x + k < w; ++k) b |= static_cast<std::uint8_t>(samples[static_cast<std::size_t>(y * w + x + k)] << (6 - 2 * k));
            packed.push_back(b);
        }
    }
    psdf_binary_writer pbw{};
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    const kq_matrix ctm = psdf_img_identity;
    ASSERT_EQ(psdf_setup_image_filters(&dev.d, &pbw, &im, &ctm, nullptr, true), 0);
    EXPECT_EQ(psdf_img_names(psdf_img_chain(pbw)), "2>8 Average 8>4 PNGP Flate");
    EXPECT_EQ(im.Width, wo);
    EXPECT_EQ(im.Height, ho);
    EXPECT_EQ(im.BitsPerComponent, 4);
    std::uint32_t written = 0;
    ASSERT_EQ(sputs(pbw.strm, packed.data(), static_cast<std::uint32_t>(packed.size()), &written), 0);
    ASSERT_EQ(psdf_end_binary(&pbw), 0);
    // The predictor works on rows of wo bytes (its default 8 bits a sample);
    // the data are ho rows of wo 4-bit samples, each row padded to a byte.
    const std::size_t row_bytes = (wo + 1) / 2;
    // The data are 13 rows of 11 bytes, 143 in all, while the predictor works in rows of 22. Each
    // of its rows spans two image rows and the last is only half full, so the decoder has to be
    // given the same 22 columns.
    const bytes rows = psdf_img_inflate(env.mem(), dev.written(), 1, wo);
    ASSERT_EQ(rows.size(), row_bytes * ho);
    for (int oy = 0; oy < ho; ++oy) {
        for (int ox = 0; ox < wo; ++ox) {
            const std::uint8_t b = rows[static_cast<std::size_t>(oy) * row_bytes + static_cast<std::size_t>(ox / 2)];
            // The even sample of a pair sits in the high half of the byte.
            const int got = ox % 2 ? b & 0xF : b >> 4;
            unsigned sum = 0;
            for (int y = oy * 4; y < oy * 4 + 4; ++y) {
                // Multiplying by 85 widens 2 bits to 8, so 0 to 3 become 0, 85, 170 and 255.
                for (int x = ox * 4; x < ox * 4 + 4; ++x) sum += samples[static_cast<std::size_t>(y * w + x)] * 85u;
            }
            // The mean of the 16 samples is rounded down and its top four bits are kept. A cell
            // full of 2s sums to 2720, averages 170 and gives 10.
            EXPECT_EQ(got, static_cast<int>((sum / 16) >> 4)) << ox << "," << oy;
        }
    }
    rc_decrement_cs(im.ColorSpace, "test");
}

TEST_F(PsdfImage, CmykIsConvertedToRgbOnTheWayOut) {
    psdf_img_device dev(env.mem(), 72);
    dev.d.params.ConvertCMYKImagesToRGB = 1;
    kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceCMYK(env.mem()), 40, 2, 8);
    EXPECT_TRUE(psdf_is_converting_image_to_RGB(&dev.d, pgs, &im));
    // The same device and image without a state are not converted, so the parameter alone is not
    // enough.
    EXPECT_FALSE(psdf_is_converting_image_to_RGB(&dev.d, nullptr, &im));
    psdf_binary_writer pbw{};
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    ASSERT_EQ(psdf_setup_image_filters(&dev.d, &pbw, &im, nullptr, pgs, true), 0);
    EXPECT_EQ(psdf_img_names(psdf_img_chain(pbw)), "C2R PNGP Flate");
    // The set-up has put a new space into the record, which is why the release below goes through
    // `im` and returns the RGB space.
    EXPECT_EQ(kq_color_space_get_index(im.ColorSpace), kq_color_space_index_DeviceRGB);
    bytes cmyk;
    for (int i = 0; i < 80; ++i) {
        // No ink, full cyan, full black, and magenta with yellow. They should come out as white,
        // cyan, black and red, listed in the same order in `want`.
        const std::uint8_t px[4][4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 255}, {0, 255, 255, 0}};
        cmyk.insert(cmyk.end(), px[i % 4], px[i % 4] + 4);
    }
    std::uint32_t written = 0;
    ASSERT_EQ(sputs(pbw.strm, cmyk.data(), static_cast<std::uint32_t>(cmyk.size()), &written), 0);
    ASSERT_EQ(psdf_end_binary(&pbw), 0);
    // Two rows of 40 RGB pixels at 3 bytes each make the 240 bytes checked next.
    const bytes rgb = psdf_img_inflate(env.mem(), dev.written(), 3, 40);
    ASSERT_EQ(rgb.size(), 240u);
    const bytes want[4] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 0}, {255, 0, 0}};
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(bytes(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3), want[i % 4]) << i;
    }
    rc_decrement_cs(im.ColorSpace, "test");
    // 4-bit CMYK is widened for the conversion and narrowed after it.
    kq_image1_t im4 = psdf_img_image(kq_cspace_new_DeviceCMYK(env.mem()), 40, 40, 4);
    // Only the inside of the chain runs at 8 bits. The receiver still gets 4-bit samples, so the
    // record must end at 4.
    EXPECT_EQ(setup(dev, im4, nullptr, true).names, "4>8 C2R 8>4 PNGP Flate");
    EXPECT_EQ(im4.BitsPerComponent, 4);
    rc_decrement_cs(im4.ColorSpace, "test");
}

// The colour decision for JPEG: a DeviceRGB image's axes are R, G and B, so
// the encoder transforms colours and the image dictionary's sampling stays;
// without a state it cannot be decided and full-resolution chroma is asked
// for instead.
TEST_F(PsdfImage, DctColourTransformIsProbed) {
    psdf_img_device dev(env.mem(), 72);
    dev.d.params.ColorImage.Filter = "DCTEncode";
    dev.d.params.ColorImage.filter_class = &s_DCTE_template;
    kq_c_param_list* dict = kq_c_param_list_alloc(env.mem(), "test dict");
    ASSERT_NE(dict, nullptr);
    kq_c_param_list_write(dict, env.mem());
    // The first component is sampled twice as densely as the others in both directions, which
    // leaves the chroma at half resolution.
    static const std::uint8_t two_one[4] = {2, 1, 1, 1};
    const kq_param_string samples = {two_one, 4, 1};
    ASSERT_EQ(param_write_string(dict, "HSamples", &samples), 0);
    ASSERT_EQ(param_write_string(dict, "VSamples", &samples), 0);
    dev.d.params.ColorImage.Dict = dict;
    for (const bool with_state : {true, false}) {
        SCOPED_TRACE(with_state ? "with a state" : "without");
        kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceRGB(env.mem()), 64, 64, 8);
        psdf_binary_writer pbw{};
        ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
        ASSERT_EQ(psdf_setup_image_filters(&dev.d, &pbw, &im, nullptr, with_state ? pgs : nullptr, true), 0);
        ASSERT_EQ(psdf_img_names(psdf_img_chain(pbw)), "DCT");
        // The cast relies on the DCT encoder being the head of the chain. psdf_img_find would not
        // help here, since the encoder runs on a copy of its class.
        const auto* ss = static_cast<const stream_DCT_state*>(pbw.strm->state);
        // Decided: colours transformed and the encoder's own chroma
        // subsampling; undecided: every component at full resolution.
        EXPECT_EQ(ss->color_transform, 1);
        const int luma = with_state ? 2 : 1;
        EXPECT_EQ(ss->compress->cinfo.comp_info[0].h_samp_factor, luma);
        EXPECT_EQ(ss->compress->cinfo.comp_info[0].v_samp_factor, luma);
        for (int c = 1; c < 3; ++c) {
            EXPECT_EQ(ss->compress->cinfo.comp_info[c].h_samp_factor, 1);
            EXPECT_EQ(ss->compress->cinfo.comp_info[c].v_samp_factor, 1);
        }
        // A full image of 64 x 64 x 3 bytes is supplied so that the encoder can finish.
        const bytes rgb = testing::random_bytes(64 * 64 * 3, 3);
        std::uint32_t written = 0;
        ASSERT_EQ(sputs(pbw.strm, rgb.data(), static_cast<std::uint32_t>(rgb.size()), &written), 0);
        ASSERT_EQ(psdf_end_binary(&pbw), 0);
        const bytes jpeg = dev.written();
        ASSERT_GT(jpeg.size(), 2u);
        // FF D8 is the marker that opens a JPEG stream.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        // Rewinds the output so that the second pass finds its own JPEG at the start of the
        // buffer.
        swrite_string(&dev.out, dev.buf.data(), static_cast<std::uint32_t>(dev.buf.size()));
        rc_decrement_cs(im.ColorSpace, "test");
    }
    // The pointer must be cleared before the list is freed, because the device outlives it and its
    // destructor still releases the parameters.
    dev.d.params.ColorImage.Dict = nullptr;
    kq_c_param_list_release(dict);
    kq_free_object(env.mem(), dict, "test dict");
}

TEST_F(PsdfImage, LosslessChainsIgnoreAutoFilterDownsamplingAndConversion) {
    psdf_img_device dev(env.mem(), 600);
    image_params& ip = dev.d.params.ColorImage;
    // Each parameter set here would change the chain of psdf_setup_image_filters. The lossless
    // set-up has to disregard them all and still leave them in place in the device.
    ip.AutoFilter = 1;
    ip.Downsample = 1;
    ip.Filter = "DCTEncode";
    ip.filter_class = &s_DCTE_template;
    dev.d.params.ConvertCMYKImagesToRGB = 1;
    kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceCMYK(env.mem()), 64, 64, 8);
    psdf_binary_writer pbw{};
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    ASSERT_EQ(psdf_setup_lossless_filters(&dev.d, &pbw, &im, false), 0);
    EXPECT_EQ(psdf_img_names(psdf_img_chain(pbw)), "PNGP Flate");
    EXPECT_EQ(kq_color_space_get_index(im.ColorSpace), kq_color_space_index_DeviceCMYK);
    EXPECT_EQ(psdf_end_binary(&pbw), 0);
    // The device's own parameters are untouched.
    EXPECT_EQ(ip.AutoFilter, 1);
    EXPECT_EQ(ip.filter_class, &s_DCTE_template);
    // Mono images keep their own filter.
    kq_image1_t mask = psdf_img_image(nullptr, 64, 64, 1);
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    ASSERT_EQ(psdf_setup_lossless_filters(&dev.d, &pbw, &mask, false), 0);
    EXPECT_EQ(psdf_img_names(psdf_img_chain(pbw)), "CCITTFax");
    // Looking the stage up by class also works if a pass-through stage comes before it.
    const auto* cf = static_cast<const stream_CFE_state*>(psdf_img_find(pbw, &s_CFE_template));
    ASSERT_NE(cf, nullptr);
    // A negative K selects purely two-dimensional coding, known as Group 4.
    EXPECT_EQ(cf->params.K, -1);
    EXPECT_EQ(cf->params.BlackIs1, 1);
    // Has to equal the mask's width, since the encoder splits the bits into rows by this count.
    EXPECT_EQ(cf->params.Columns, 64);
    EXPECT_EQ(psdf_end_binary(&pbw), 0);
    rc_decrement_cs(im.ColorSpace, "test");
}

TEST_F(PsdfImage, DepthsAndSizesWithoutAChainAreRangeErrors) {
    psdf_img_device dev(env.mem(), 72);
    struct bad_case {
        int w, h, bpc;
    };
    // Depths 3, 16 and 0 have no chain. A row of 0x20000000 RGB samples would be 12884901888 bits,
    // far above the int limit of 2147483647, and a width of 0 is refused as well.
    for (const bad_case c : {bad_case{64, 64, 3}, bad_case{64, 64, 16}, bad_case{64, 64, 0},
                             bad_case{0x20000000, 2, 8}, bad_case{0, 5, 8}}) {
        SCOPED_TRACE(std::to_string(c.w) + " bpc " + std::to_string(c.bpc));
        kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceRGB(env.mem()), c.w, c.h, c.bpc);
        const auto r = setup(dev, im, nullptr, false);
        EXPECT_EQ(r.code, kq_error_rangecheck);
        // A refused image leaves no filter stage in the writer.
        EXPECT_EQ(r.names, "");
        rc_decrement_cs(im.ColorSpace, "test");
    }
}

TEST_F(PsdfImage, ChooserColourAndMaskFilters) {
    psdf_img_device dev(env.mem(), 72);
    // The chooser swallows its data and writes nothing.
    psdf_binary_writer pbw{};
    // There is no psdf_begin_binary here, because this call starts the writer on the device's
    // stream itself. The 40 x 4 image at one 8-bit component matches the 160 bytes fed below.
    ASSERT_EQ(psdf_setup_compression_chooser(&pbw, &dev.d, 40, 4, 1, 8), 0);
    EXPECT_EQ(pbw.target, &dev.out);
    const bytes flat(160, 9);
    std::uint32_t written = 0;
    ASSERT_EQ(sputs(pbw.strm, flat.data(), 160, &written), 0);
    // The choice lives in the state of the chain's head, so it is read before psdf_end_binary.
    EXPECT_EQ(s_compr_chooser__get_choice(static_cast<stream_compr_chooser_state*>(pbw.strm->state), true), 2);
    ASSERT_EQ(psdf_end_binary(&pbw), 0);
    EXPECT_TRUE(dev.written().empty());

    // Mask colours of an RGB image: in range gives 0.
    const std::uint32_t mask[6] = {0, 10, 100, 200, 0, 255};
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    ASSERT_EQ(psdf_setup_image_to_mask_filter(&pbw, &dev.d, 3, 1, 3, 8, mask), 0);
    // A pixel counts as masked only if all three components are in range. The first is, the second
    // fails on red (11 is above 10) and the third on green (99 is below 100). That gives the bits
    // 0, 1, 1, padded with zeros to 0x60.
    const bytes rgb = {5, 150, 7, 11, 150, 7, 0, 99, 0};
    ASSERT_EQ(sputs(pbw.strm, rgb.data(), 9, &written), 0);
    ASSERT_EQ(psdf_end_binary(&pbw), 0);
    EXPECT_EQ(dev.written(), (bytes{0x60}));

    // Device colours: 4-bit gray samples become the 8-bit gray device's.
    swrite_string(&dev.out, dev.buf.data(), static_cast<std::uint32_t>(dev.buf.size()));
    kq_image1_t unset = psdf_img_image(kq_cspace_new_DeviceGray(env.mem()), 4, 1, 4);
    EXPECT_EQ(psdf_setup_image_colors_filter(&pbw, &dev.d, &unset, pgs), kq_error_rangecheck)
        << "a device without component bits";
    rc_decrement_cs(unset.ColorSpace, "test");
    // Supplies the component bits whose absence made the call above fail, so the same kind of
    // image is accepted from here on.
    set_linear_color_bits_mask_shift(&dev.d);
    kx_device_fill_in_procs(&dev.d);
    kq_image1_t im = psdf_img_image(kq_cspace_new_DeviceGray(env.mem()), 4, 1, 4);
    ASSERT_EQ(psdf_begin_binary(&dev.d, &pbw), 0);
    ASSERT_EQ(psdf_setup_image_colors_filter(&pbw, &dev.d, &im, pgs), 0);
    EXPECT_EQ(im.BitsPerComponent, 8);
    // The samples now cover the device's full range, so the record has to carry the plain 0 to 1
    // decoding.
    EXPECT_EQ(im.Decode[0], 0);
    EXPECT_EQ(im.Decode[1], 1);
    // Four samples, 0, 15, 8 and 0. Going from 4 to 8 bits multiplies by 17, which gives the 0,
    // 255, 136 and 0 expected below.
    const bytes gray = {0x0F, 0x80};
    ASSERT_EQ(sputs(pbw.strm, gray.data(), 2, &written), 0);
    ASSERT_EQ(psdf_end_binary(&pbw), 0);
    EXPECT_EQ(dev.written(), (bytes{0, 255, 136, 0}));
    rc_decrement_cs(im.ColorSpace, "test");
}

}  // namespace
}  // namespace corvane
