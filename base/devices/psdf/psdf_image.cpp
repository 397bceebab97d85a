// The distiller-family image filter chains.
//
// Filters are added with psdf_encode_binary, which puts each new filter in
// front of the chain built so far: the filter added last is the first to
// receive the image data.  So each procedure below adds the stage nearest
// the output first; the data flow is written beside each.
#include "base/devices/psdf/psdf_image.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/psdf/image_streams.h"
#include "base/param/c_param_list.h"
#include "base/state/imager_state.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"

namespace corvane {

namespace {

// Frees a filter state that did not join a chain, releasing first what its
// init or set-up allocated.
void psdf_free_filter_state(stream_state* st, const char* cname) {
    // Accepts null. The state's own memory pointer is used for the free, so it must come from
    // s_alloc_state followed by s_init_state. Once a state has joined a chain it must not come
    // here.
    if (!st) return;
    if (st->filter_class && st->filter_class->release) st->filter_class->release(st);
    kq_free_object(st->memory, st, cname);
}

// Adds a state to the chain; on failure the state is released and freed.
int psdf_add_or_free(psdf_binary_writer* pbw, const stream_template* templat, stream_state* st,
                     const char* cname) {
    // Ownership passes to the chain on success. After a negative return the pointer is dead, so a
    // caller may pass the code on but must not touch or free the state again.
    const int code = psdf_encode_binary(pbw, templat, st);
    if (code < 0) psdf_free_filter_state(st, cname);
    return code;
}

// An image without a colour space is treated as having one component per sample.
int image_num_components(const kq_pixel_image_t* pim) {
    return pim->ColorSpace ? kq_color_space_num_components(pim->ColorSpace) : 1;
}

bool image_is_indexed(const kq_pixel_image_t* pim) {
    return pim->ColorSpace && kq_color_space_get_index(pim->ColorSpace) == kq_color_space_index_Indexed;
}

// ---- Depth conversion --------------------------------------------------------------

const stream_template* pixel_resize_template(int from_bits, int to_bits) {
    // One side of a conversion has to be 8 bits. 4 to 2, for instance, finds nothing here, and
    // neither does 8 to 12, since 12 bits occur as a source depth only.
    if (from_bits == 8) {
        switch (to_bits) {
            case 1: return &s_8_1_template;
            case 2: return &s_8_2_template;
            case 4: return &s_8_4_template;
            default: return nullptr;
        }
    }
    if (to_bits != 8) return nullptr;
    switch (from_bits) {
        case 1: return &s_1_8_template;
        case 2: return &s_2_8_template;
        case 4: return &s_4_8_template;
        case 12: return &s_12_8_template;
        default: return nullptr;
    }
}

// Adds the depth conversion from `from_bits` to `to_bits` for rows of
// width x components samples.  Only depths of the two tables exist: any
// other pair is -15, so that no chain misreads rows.
int pixel_resize(psdf_binary_writer* pbw, int width, int components, int from_bits, int to_bits) {
    // Equal depths need no stage, and this is success, not an error. Callers rely on it: they ask
    // for a conversion unconditionally and get an empty one when the depths already match. The
    // test must precede the lookup, which has no entry for 8 to 8.
    if (from_bits == to_bits) return 0;
    const stream_template* templat = pixel_resize_template(from_bits, to_bits);
    if (!templat) return kq_note_error(kq_error_rangecheck);
    auto* st = static_cast<stream_1248_state*>(s_alloc_state(pbw->memory, templat->stype, "pixel_resize state"));
    if (!st) return kq_note_error(kq_error_vmerror);
    s_init_state(st, templat, pbw->memory);
    // The row size has to be the one at this point of the chain. Stages ahead of a downsampler
    // take the original width, those behind it the reduced width.
    int code = s_1248_init(st, width, components);
    if (code < 0) {
        psdf_free_filter_state(st, "pixel_resize state");
        return code;
    }
    // From here the state belongs to the chain, or has already been freed if adding it failed.
    return psdf_add_or_free(pbw, templat, st, "pixel_resize state");
}

// ---- Compression ----------------------------------------------------------------------

// Converts a client colour through the image's space to the 24-bit probe
// device: the three 8-bit components as floats.
int psdf_probe_color(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* mdev,
                     const float in[3], float out[3]) {
    // Components past the third stay zero from the initialiser.
    kq_client_color cc{};
    for (int i = 0; i < 3; ++i) cc.paint.values[i] = in[i];
    // Brings the values into the range of the space. That is what lets the caller pass plus or
    // minus FLT_MAX to mean "the end of this axis" without knowing the space's limits.
    kq_color_space_restrict_color(&cc, pcs);
    kx_device_color dc{};
    const int code = pcs->type->remap_color(&cc, pcs, &dc, pis, mdev, 0);
    if (code < 0) return code;
    // Only a pure colour has a packed value to take apart below; anything else is reported as an
    // error, which the caller takes as "undecided".
    if (!color_is_pure(&dc)) return kq_note_error(kq_error_rangecheck);
    // Unpacks the device colour. With shifts of 16, 8 and 0, for example, 0x4080C0 gives 64, 128
    // and 192.
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<float>((dc.colors.pure.color >> mdev->color_info.comp_shift[i]) & 0xff);
    return 0;
}

// Decides, for a 3-component space, whether the JPEG encoder should apply
// its colour transform: 1 when the space's axes map onto R, G and B, 0 when
// its first axis runs along the grey line, else the encoder keeps its
// default and full-resolution chroma is asked for.  Writes the decision
// into `list`.
int psdf_dct_color_decision(kx_device_psdf* pdev, const kq_pixel_image_t* pim, const kq_imager_state* pis,
                            kq_c_param_list* list) {
    // One sampling factor per component, up to four. Equal factors for every component mean that
    // chroma is not reduced against luma. The array is static, so its bytes outlive this call.
    static const std::uint8_t ones[4] = {1, 1, 1, 1};
    const kq_param_string samples = {ones, 4, 1};
    // Without an imager state no colour can be converted, so the probe is skipped and the sampling
    // strings at the end are written.
    if (pis) {
        kq_memory_t* mem = pdev->memory;
        const kx_device_memory* proto = kdev_mem_device_for_bits(24);
        auto* mdev = proto ? static_cast<kx_device_memory*>(
                                 kq_alloc_struct(mem, &st_device_memory, "psdf_setup_image_filters"))
                           : nullptr;
        if (!mdev) return kq_note_error(kq_error_vmerror);
        kq_make_mem_device(mdev, proto, mem, -1, nullptr);
        // The device is held from here until the matching release below. Code in between must
        // leave loops with break and not return, or the device would leak.
        kx_device_retain(mdev, true);
        // The probe reads comp_shift to unpack colours, so the shifts must be set up before the
        // first conversion.
        set_linear_color_bits_mask_shift(mdev);
        mdev->color_info.separable_and_linear = kx_cinfo_sep_lin;
        // The probe only chooses an encoder option: without a profile, or
        // when a colour cannot be converted, the option is left undecided.
        if (pis->icc_manager) (void)kqicc_ensure_device_profile(pis->icc_manager, mdev);
        const kq_color_space* pcs = pim->ColorSpace;
        int decision = -1;
        int code = 0;
        {
            // First test: the corner where every axis is at its minimum serves as the origin, and
            // each axis in turn is then driven to its maximum.
            const float base_in[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
            float base[3];
            code = psdf_probe_color(pcs, pis, mdev, base_in, base);
            bool axes = code >= 0;
            for (int i = 0; i < 3 && code >= 0 && axes; ++i) {
                float in[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
                in[i] = FLT_MAX;
                float c[3];
                code = psdf_probe_color(pcs, pis, mdev, in, c);
                if (code < 0) break;
                float d[3];
                for (int k = 0; k < 3; ++k) d[k] = std::fabs(c[k] - base[k]);
                // Axis i must move its own device component more than four times as far as either
                // of the others. For an RGB-like space the base is (0, 0, 0) and the first axis
                // gives (255, 0, 0): 63.75 exceeds 0 twice, so it passes. An axis giving (255,
                // 100, 0) fails, as 63.75 is below 100.
                if (!(d[i] * 0.25f > d[(i + 1) % 3] && d[i] * 0.25f > d[(i + 2) % 3])) axes = false;
            }
            if (code >= 0 && axes) {
                decision = 1;
            } else if (code >= 0) {
                // Second test, for spaces such as Lab whose first axis is lightness. The other two
                // components are held at 0 while the first is set high.
                bool grey_axis = true;
                for (const float v : {FLT_MAX, FLT_MAX / 2, FLT_MAX / 4}) {
                    const float in[3] = {v, 0, 0};
                    float c[3];
                    code = psdf_probe_color(pcs, pis, mdev, in, c);
                    if (code < 0) break;
                    // Green and blue must both lie within a quarter of red. (200, 190, 210)
                    // passes, since the differences of 10 are below 50; (200, 120, 200) fails,
                    // since 80 is not. Black fails as well, because 0 is not greater than 0.
                    if (!(0.25f * c[0] > std::fabs(c[1] - c[0]) && 0.25f * c[0] > std::fabs(c[2] - c[0])))
                        grey_axis = false;
                }
                if (code >= 0 && grey_axis) decision = 0;
            }
        }
        // Reached on conversion errors too, as those only break out of the loops.
        kx_device_retain(mdev, false);
        // A decision is written alone, without the sampling strings. If a conversion failed, or
        // neither test held, control falls through to them instead.
        if (code >= 0 && decision >= 0) return param_write_int(list, "ColorTransform", &decision);
    }
    int code = param_write_string(list, "HSamples", &samples);
    if (code >= 0) code = param_write_string(list, "VSamples", &samples);
    return code;
}

// The DCT encoder's parameters, then the encoder itself into the chain.
int psdf_setup_dct(kx_device_psdf* pdev, psdf_binary_writer* pbw, kq_c_param_list* dict, kq_pixel_image_t* pim,
                   const kq_imager_state* pis, int colors, stream_DCT_state* ss) {
    // The decision goes into a private copy of the dictionary. `dict` comes from the device's
    // image parameters, and writing into it would carry one image's choice over to the next.
    kq_c_param_list scratch;
    kq_c_param_list_write(&scratch, pdev->memory);
    kq_param_list* plist = dict;
    int code = 0;
    // Other component counts use the dictionary unchanged, and `plist` may then be null.
    if (pim->ColorSpace && kq_color_space_num_components(pim->ColorSpace) == 3) {
        // Copied first, so that the decision is added to the configured settings. Without a
        // dictionary the scratch list holds nothing but the decision.
        if (dict) code = param_list_copy(&scratch, dict);
        if (code >= 0) code = psdf_dct_color_decision(pdev, pim, pis, &scratch);
        if (code < 0) {
            kq_c_param_list_release(&scratch);
            return code;
        }
        plist = &scratch;
    }
    // Writing is finished; the list has to be switched to reading before the encoder looks up its
    // parameters. For images without three components it is empty and merely released below.
    kq_c_param_list_read(&scratch);
    // On failure `ss` is still the caller's to free; setup_image_compression does so.
    code = psdf_DCT_filter(plist, ss, pim->Width, pim->Height, colors, pbw);
    kq_c_param_list_release(&scratch);
    return code;
}

// Chooses one compression filter from the parameters, `lossless` and the image as it now stands in
// `pim`, so `pim` must already hold the size, depth and space that will reach this stage.
// Returning 0 without adding anything is normal: encoding may be off, no filter configured, or the
// image tiny. An 8 x 20 one-bit grey image has 160 bits and stays raw; 8 x 21 has 168 and is
// compressed.
int setup_image_compression(kx_device_psdf* pdev, psdf_binary_writer* pbw, const image_params* pip, kq_pixel_image_t* pim,
                            const kq_imager_state* pis, bool lossless) {
    const bool ll3 = pdev->language_version >= psdf_version_ll3;
    // Flate needs language level 3; below that, or when Flate is switched off, LZW takes its
    // place.
    const stream_template* lossless_template =
        pdev->params.UseFlateCompression && ll3 ? &s_zlibE_template : &s_LZWE_template;
    const int colors = image_num_components(pim);
    const bool indexed = image_is_indexed(pim);
    if (!pip->Encode) return 0;
    const stream_template* templat = pip->filter_class;
    kq_c_param_list* dict;
    // With AutoFilter the configured class is partly overridden. A lossless request takes Flate or
    // LZW. A lossy one turns a missing, Flate or LZW class into DCT and leaves other classes
    // alone.
    if (pip->AutoFilter) {
        if (lossless)
            templat = lossless_template;
        else if (!templat || templat == &s_zlibE_template || templat == &s_LZWE_template)
            templat = &s_DCTE_template;
        dict = pip->ACSDict;
    } else {
        // Without AutoFilter there is just the one configured filter, so a request for the lossy
        // alternative is refused.
        if (!lossless) return kq_note_error(kq_error_rangecheck);
        dict = pip->Dict;
    }
    // A configured Flate filter cannot be used below level 3. `lossless_template` is LZW in that
    // case.
    if (!ll3 && templat == &s_zlibE_template) templat = lossless_template;
    // Lists are switched to reading before a filter fetches its parameters from them.
    if (dict) kq_c_param_list_read(dict);
    if (!templat) return 0;
    // Small images stay uncompressed.
    if (pim->Width <= 199 && pim->Height <= 199 &&
        std::int64_t{pim->Width} * pim->Height * pim->BitsPerComponent * colors <= 160)
        return 0;
    // DCT works on 8-bit samples of continuous tone. Palette indices cannot go through it: an
    // index 5 that came back as 6 would name an unrelated colour. Such images fall back to the
    // lossless filter.
    if (templat == &s_DCTE_template) {
        bool keep;
        if (indexed)
            keep = false;
        else if (pip->Downsample)
            keep = pip->Depth == 8 || (pip->Depth == -1 && pim->BitsPerComponent == 8);
        else
            keep = pim->BitsPerComponent == 8;
        if (!keep) templat = lossless_template;
    }
    kq_memory_t* mem = pbw->memory;
    stream_state* st = s_alloc_state(mem, templat->stype, "setup_image_compression");
    if (!st) return kq_note_error(kq_error_vmerror);
    s_init_state(st, templat, mem);
    if (templat->set_defaults) templat->set_defaults(st);
    if (templat == &s_CFE_template) {
        auto* ss = static_cast<stream_CFE_state*>(st);
        // Dict is meant for the configured filter, so its entries are used here only when that
        // filter is the fax encoder itself.
        if (pip->Dict && pip->filter_class == &s_CFE_template) {
            const int code = s_CF_put_params(pip->Dict, ss);
            if (code < 0) {
                psdf_free_filter_state(st, "setup_image_compression");
                return code;
            }
        } else {
            // A negative K selects pure two-dimensional (Group 4) coding.
            ss->params.K = -1;
            ss->params.BlackIs1 = 1;
        }
        // Set after the dictionary is read, so the image's real size wins over any values given
        // there. With an end-of-block code the data marks its own end and Rows can be 0; otherwise
        // the height is needed.
        ss->params.Columns = pim->Width;
        ss->params.Rows = ss->params.EndOfBlock ? 0 : pim->Height;
    } else if ((templat == &s_zlibE_template || templat == &s_LZWE_template) && ll3 && !indexed) {
        // Data flow: predictor -> Flate / LZW -> output.  Predicted rows of
        // photographic images hold long runs of near-equal small numbers:
        // Flate's default level spends most of its time searching matches
        // there for a few per cent of size; level 3 writes them several
        // times faster.
        if (templat == &s_zlibE_template) static_cast<stream_zlib_state*>(st)->level = 3;
        // The chain owns the compressor after this call. The failures below therefore return
        // without freeing it. The predictor is added second because it must receive the data
        // first.
        int code = psdf_add_or_free(pbw, templat, st, "setup_image_compression");
        if (code < 0) return code;
        auto* pp = static_cast<stream_PNGP_state*>(s_alloc_state(mem, s_PNGPE_template.stype, "setup_image_compression"));
        if (!pp) return kq_note_error(kq_error_vmerror);
        s_init_state(pp, &s_PNGPE_template, mem);
        s_PNGPE_template.set_defaults(pp);
        pp->Colors = colors;
        pp->Columns = pim->Width;
        return psdf_add_or_free(pbw, &s_PNGPE_template, pp, "setup_image_compression");
    } else if (templat == &s_DCTE_template) {
        // psdf_setup_dct also puts the encoder into the chain, so this branch must return and not
        // reach the general add below, which would add the state twice.
        const int code = psdf_setup_dct(pdev, pbw, dict, pim, pis, colors, static_cast<stream_DCT_state*>(st));
        if (code < 0) psdf_free_filter_state(st, "setup_image_compression");
        return code;
    }
    // Reached by the fax encoder, by Flate or LZW for Indexed images and by LZW below level 3, all
    // without a predictor, as well as by other configured filters.
    return psdf_add_or_free(pbw, templat, st, "setup_image_compression");
}

// ---- Downsampling ---------------------------------------------------------------------

// The downsampling factor for an image of `resolution` samples per inch, or
// 0 when the image is not to be downsampled.
int psdf_downsample_factor(const image_params* pip, const kq_pixel_image_t* pim, double resolution) {
    // A resolution of -1, which stands for "no CTM", ends here. The negated comparison also
    // rejects a NaN.
    if (!pip->Downsample || pip->Resolution < 1 || !(resolution > 0)) return 0;
    const double ratio = resolution / pip->Resolution;
    // Again written so that a NaN fails. The upper bound keeps the cast below defined, including
    // for an infinite ratio from a degenerate matrix.
    if (!(ratio >= pip->DownsampleThreshold) || !(ratio >= 1) || ratio >= double(INT_MAX)) return 0;
    // Rounds down, so the result never falls below the wanted resolution. 300 samples per inch
    // with a target of 72 gives 4.17, hence factor 4 and 75 samples per inch.
    const int factor = static_cast<int>(ratio);
    // A factor larger than either side would leave no complete block of samples, so such an image
    // keeps its size.
    return factor <= pim->Width && factor <= pim->Height ? factor : 0;
}

// Adds compression, depth conversion, downsampler and input conversion, in that order, and
// rewrites `pim` to describe the reduced image. pip->Depth must be a real depth by now and not -1,
// since it becomes BitsPerComponent and the target of a conversion.
int setup_downsampling(kx_device_psdf* pdev, psdf_binary_writer* pbw, const image_params* pip, kq_pixel_image_t* pim,
                       const kq_imager_state* pis, double resolution, bool lossless) {
    // Averaging (Bicubic included) mixes neighbouring samples, which for an
    // Indexed image would make palette indices of colours not in the image:
    // such images are subsampled whatever the type.
    const stream_template* templat = pip->DownsampleType == ds_Subsample || image_is_indexed(pim)
                                         ? &s_Subsample_template
                                         : &s_Average_template;
    const int factor = psdf_downsample_factor(pip, pim, resolution);
    if (factor < 1) return kq_note_error(kq_error_rangecheck);
    kq_memory_t* mem = pbw->memory;
    auto* ss = static_cast<stream_Downsample_state*>(s_alloc_state(mem, templat->stype, "setup_downsampling"));
    if (!ss) return kq_note_error(kq_error_vmerror);
    s_init_state(ss, templat, mem);
    templat->set_defaults(ss);
    const int colors = image_num_components(pim);
    // Saved because `pim` is overwritten below, while the stages ahead of the downsampler still
    // need the original size and depth.
    const int width_in = pim->Width, height_in = pim->Height, bits_in = pim->BitsPerComponent;
    ss->Colors = colors;
    ss->WidthIn = width_in;
    ss->HeightIn = height_in;
    ss->XFactor = ss->YFactor = factor;
    ss->AntiAlias = pip->AntiAlias;
    ss->padX = ss->padY = 0;
    // Must come before the output size is computed, which reads padX and padY from the state.
    int code = templat->init(ss);
    if (code < 0) {
        psdf_free_filter_state(ss, "setup_downsampling");
        return code;
    }
    // Updated before compression is set up, because the encoder takes its row length and height
    // from `pim`.
    pim->Width = s_Downsample_size_out(width_in, factor, ss->padX);
    pim->Height = s_Downsample_size_out(height_in, factor, ss->padY);
    pim->BitsPerComponent = pip->Depth;
    // The image space shrinks with the samples: scale its axes.
    const float sx = static_cast<float>(double(pim->Width) / width_in);
    const float sy = static_cast<float>(double(pim->Height) / height_in);
    // ImageMatrix maps user space to samples, so x results scale with the width and y results with
    // the height. If 1000 columns become 250, sx is 0.25 and an xx of 1000 becomes 250: the image
    // still covers the same area.
    kq_matrix& m = pim->ImageMatrix;
    m.xx *= sx;
    m.yx *= sx;
    m.tx *= sx;
    m.xy *= sy;
    m.yy *= sy;
    m.ty *= sy;
    // Data flow: incoming bits -> 8 -> downsampler -> Depth -> compression.
    code = setup_image_compression(pdev, pbw, pip, pim, pis, lossless);
    if (code >= 0) code = pixel_resize(pbw, pim->Width, colors, 8, pip->Depth);
    // The downsampler has not joined the chain yet, so either failure above has to free it here.
    if (code < 0) {
        psdf_free_filter_state(ss, "setup_downsampling");
        return code;
    }
    code = psdf_add_or_free(pbw, templat, ss, "setup_downsampling");
    if (code < 0) return code;
    // Added last and so first to see the data, hence the saved width and depth. The downsampler
    // itself works on 8-bit samples.
    return pixel_resize(pbw, width_in, colors, bits_in, 8);
}

// Image samples per inch along the image's x axis, or -1 without a CTM.
int psdf_image_resolution(const kx_device_psdf* pdev, const kq_pixel_image_t* pim, const kq_matrix* pctm,
                          double* presolution) {
    *presolution = -1;
    // Success with the resolution left at -1, which psdf_downsample_factor reads as "do not
    // downsample".
    if (!pctm) return 0;
    kq_matrix inverse;
    const int code = kq_matrix_invert(&pim->ImageMatrix, &inverse);
    if (code < 0) return code;
    // Follows a step of one sample into user space and on to the device, then measures it in
    // inches. With an ImageMatrix xx of 600, a CTM xx of 1440 and 720 dpi, one sample is 1/600
    // unit, 2.4 device pixels or 1/300 inch, so the result is 300.
    kq_point user, device;
    kq_distance_transform(1, 0, &inverse, &user);
    kq_distance_transform(user.x, user.y, pctm, &device);
    *presolution = 1 / std::hypot(device.x / pdev->HWResolution[0], device.y / pdev->HWResolution[1]);
    return 0;
}

}  // namespace

// True for DeviceCMYK itself and for ICC spaces whose profile counts as CMYK by default. A null
// `pis` gives false, so a true result guarantees the imager state that the C2R stage needs.
bool psdf_is_converting_image_to_RGB(const kx_device_psdf* pdev, const kq_imager_state* pis,
                                     const kq_pixel_image_t* pim) {
    if (!pdev->params.ConvertCMYKImagesToRGB || !pis || !pim->ColorSpace) return false;
    const kq_color_space* pcs = pim->ColorSpace;
    const int index = kq_color_space_get_index(pcs);
    if (index == kq_color_space_index_DeviceCMYK) return true;
    return index == kq_color_space_index_ICC && pcs->icc_profile &&
           kqicc_get_default_type(pcs->icc_profile) == kq_color_space_index_DeviceCMYK;
}

// Builds the whole chain for an image, from the output end back to the source samples. `pim` is
// edited in place to describe the image as written: its depth, its size and matrix when
// downsampled, its space when converted. On an error these edits, and any filters already added,
// remain.
int psdf_setup_image_filters(kx_device_psdf* pdev, psdf_binary_writer* pbw, kq_pixel_image_t* pim,
                             const kq_matrix* pctm, const kq_imager_state* pis, bool lossless) {
    const int bpc = pim->BitsPerComponent;
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 12) return kq_note_error(kq_error_rangecheck);
    kq_color_space* pcs = pim->ColorSpace;
    const int ncomp = pcs ? kq_color_space_num_components(pcs) : 1;
    if (ncomp < 1 || pim->Width < 1 || pim->Height < 1) return kq_note_error(kq_error_rangecheck);
    // Rows (in bits, and in samples of the widest stage) must fit an int.
    if (std::int64_t{pim->Width} * ncomp * std::max(bpc, 8) > INT_MAX) return kq_note_error(kq_error_rangecheck);
    const int out_bpc = std::min(bpc, 8);
    // Kept because setup_downsampling replaces pim->Width, while the stages added last still
    // handle rows of the original width.
    const int width_in = pim->Width;
    pim->BitsPerComponent = out_bpc;

    image_params params;
    const bool indexed = image_is_indexed(pim);
    if (pcs) {
        if (indexed) {
            params = pdev->params.ColorImage;
            params.AutoFilter = 0;
            params.Filter = "FlateEncode";
        } else if (ncomp == 1) {
            params = bpc == 1 ? pdev->params.MonoImage : pdev->params.GrayImage;
            // The receiver gets at most 8 bits whatever the source had.
            if (params.Depth == -1) params.Depth = out_bpc;
        } else {
            params = pdev->params.ColorImage;
        }
    } else {
        // Without a colour space the image is handled as one-bit data under the mono settings.
        params = pdev->params.MonoImage;
        params.Depth = 1;
    }

    double resolution;
    int code = psdf_image_resolution(pdev, pim, pctm, &resolution);
    if (code < 0) return code;
    // setup_downsampling calls the same function with the same values, so a yes here cannot turn
    // into a range error there.
    const bool do_downsample = psdf_downsample_factor(&params, pim, resolution) > 0;

    if (ncomp == 1 && pcs && !indexed) {
        // Data flow: bpc -> out_bpc -> [downsampler] -> compression -> output.
        if (do_downsample) {
            // Depth may ask for another class than the source had. 8-bit grey reduced to 1 bit has
            // to be compressed with the mono filter, so the filter settings follow the output
            // depth while the downsampling settings stay.
            const image_params& src = params.Depth == 1 ? pdev->params.MonoImage : pdev->params.GrayImage;
            params.Filter = src.Filter;
            params.filter_class = src.filter_class;
            params.Dict = src.Dict;
            code = setup_downsampling(pdev, pbw, &params, pim, pis, resolution, lossless);
        } else {
            code = setup_image_compression(pdev, pbw, &params, pim, pis, lossless);
        }
        if (code < 0) return code;
        // Adds a stage only for 12-bit sources, which become 8; for the other depths bpc equals
        // out_bpc.
        return pixel_resize(pbw, width_in, 1, bpc, out_bpc);
    }

    const bool converting = psdf_is_converting_image_to_RGB(pdev, pis, pim);
    if (converting) {
        // The new space is made before the old one is released, so a failed allocation leaves
        // `pim` with a valid space. The swap has to precede compression, which must count 3
        // components and not 4.
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(pdev->memory);
        if (!rgb) return kq_note_error(kq_error_vmerror);
        rc_decrement_cs(pcs, "psdf_setup_image_filters");
        pim->ColorSpace = rgb;
    }
    // -1 means "as the source". It is resolved before setup_downsampling, which needs an actual
    // number of bits.
    if (params.Depth == -1) params.Depth = converting ? 8 : out_bpc;
    code = do_downsample ? setup_downsampling(pdev, pbw, &params, pim, pis, resolution, lossless)
                         : setup_image_compression(pdev, pbw, &params, pim, pis, lossless);
    if (code < 0) return code;
    if (!converting) return pixel_resize(pbw, width_in, ncomp, bpc, out_bpc);
    // Data flow: CMYK at bpc -> 8 -> C2R -> RGB at 8 -> out_bpc -> ...
    auto* c2r = static_cast<stream_C2R_state*>(s_alloc_state(pbw->memory, s_C2R_template.stype, "C2R state"));
    if (!c2r) return kq_note_error(kq_error_vmerror);
    s_init_state(c2r, &s_C2R_template, pbw->memory);
    s_C2R_set_defaults(c2r);
    s_C2R_init(c2r, pis);
    // The samples pass through these stages in the reverse of the order in which they are added.
    // 4-bit CMYK goes 4 to 8, then C2R, then 8 to 4; for 12-bit input this conversion is empty. It
    // sits behind C2R, hence 3 components, while the last one below has 4.
    code = pixel_resize(pbw, width_in, 3, 8, out_bpc);
    // `c2r` is not in the chain yet and would leak without this.
    if (code < 0) {
        psdf_free_filter_state(c2r, "C2R state");
        return code;
    }
    code = psdf_add_or_free(pbw, &s_C2R_template, c2r, "C2R state");
    if (code < 0) return code;
    return pixel_resize(pbw, width_in, 4, bpc, 8);
}

// Runs the normal set-up with a changed copy of the device, so the caller's own settings survive.
// The null CTM rules out downsampling, the mono class included, and the null imager state rules
// out colour conversion.
int psdf_setup_lossless_filters(kx_device_psdf* pdev, psdf_binary_writer* pbw, kq_pixel_image_t* pim,
                                bool in_line) {
    (void)in_line;
    // A copy of the device record whose colour and grey classes are plain
    // Flate; mono images keep their own filter.
    auto* ipdev = static_cast<kx_device_psdf*>(kq_alloc_bytes(pdev->memory, sizeof(kx_device_psdf),
                                                               "psdf_setup_lossless_filters"));
    if (!ipdev) return kq_note_error(kq_error_vmerror);
    // A bytewise copy: pointers in it are shared with `pdev`. That is why the copy is later freed
    // as a plain block, without releasing anything it points to.
    std::memcpy(static_cast<void*>(ipdev), static_cast<const void*>(pdev), sizeof(kx_device_psdf));
    for (image_params* ip : {&ipdev->params.ColorImage, &ipdev->params.GrayImage}) {
        ip->AutoFilter = 0;
        ip->Downsample = 0;
        ip->Filter = "FlateEncode";
        // Below level 3, setup_image_compression replaces this with LZW.
        ip->filter_class = &s_zlibE_template;
    }
    ipdev->params.ConvertCMYKImagesToRGB = 0;
    const int code = psdf_setup_image_filters(ipdev, pbw, pim, nullptr, nullptr, true);
    kq_free_object(pdev->memory, ipdev, "psdf_setup_lossless_filters");
    return code;
}

int psdf_setup_compression_chooser(psdf_binary_writer* pbw, kx_device_psdf* pdev, int width, int height,
                                   int depth, int bits_per_sample) {
    kq_memory_t* mem = pdev->memory;
    auto* ss = static_cast<stream_compr_chooser_state*>(
        s_alloc_state(mem, s_compr_chooser_template.stype, "psdf_setup_compression_chooser"));
    if (!ss) return kq_note_error(kq_error_vmerror);
    s_init_state(ss, &s_compr_chooser_template, mem);
    // Set before the add, because a failed add runs the class's release on this state.
    ss->sample = nullptr;
    // The writer is filled in here, so the caller need not prepare it; this has to happen before
    // the filter is added to it.
    pbw->memory = mem;
    pbw->target = pdev->output_stream;
    pbw->strm = pdev->output_stream;
    pbw->dev = pdev;
    const int code = psdf_add_or_free(pbw, &s_compr_chooser_template, ss, "psdf_setup_compression_chooser");
    if (code < 0) return code;
    // The state belongs to the chain by now, so an error from here is returned without freeing it.
    return s_compr_chooser_set_dimensions(ss, width, height, depth, bits_per_sample);
}

// Adds a stage that turns the image's colours into device colours, then changes `pim` to match
// what comes out. Its size and ColorSpace are left as they were.
int psdf_setup_image_colors_filter(psdf_binary_writer* pbw, kx_device_psdf* pdev, kq_pixel_image_t* pim,
                                   const kq_imager_state* pis) {
    kq_memory_t* mem = pdev->memory;
    if (!pim->ColorSpace) return kq_note_error(kq_error_rangecheck);
    const int ncomp = kq_color_space_num_components(pim->ColorSpace);
    const int dev_comps = pdev->color_info.num_components;
    const int dev_bits = pdev->color_info.comp_bits[0];
    // Checked before anything is allocated or changed. The first component's bit count stands for
    // the whole device.
    if (ncomp < 1 || ncomp > image_colors_max_components || dev_comps < 1 ||
        dev_comps > image_colors_max_components || dev_bits < 1 || dev_bits > 16)
        return kq_note_error(kq_error_rangecheck);
    auto* ss = static_cast<stream_image_colors_state*>(
        s_alloc_state(mem, s__image_colors_template.stype, "psdf_setup_image_colors_filter"));
    if (!ss) return kq_note_error(kq_error_vmerror);
    s_init_state(ss, &s__image_colors_template, mem);
    pbw->memory = mem;
    pbw->dev = pdev;
    const int code = psdf_add_or_free(pbw, &s__image_colors_template, ss, "psdf_setup_image_colors_filter");
    if (code < 0) return code;
    // This call and the next need the source depth and Decode, so they must run before both are
    // overwritten below.
    s_image_colors_set_dimensions(ss, pim->Width, pim->Height, ncomp, pim->BitsPerComponent);
    s_image_colors_set_color_space(ss, pdev, pim->ColorSpace, pis, pim->Decode);
    pim->BitsPerComponent = pdev->color_info.comp_bits[0];
    // The output samples span the full range of each device component, so Decode becomes 0 to 1
    // for each of them.
    for (int i = 0; i < dev_comps; ++i) {
        pim->Decode[2 * i] = 0;
        pim->Decode[2 * i + 1] = 1;
    }
    return 0;
}

// Uses the same stream class as the colour filter, but gives it mask colours in place of a colour
// space. No image record is passed, so none is updated.
int psdf_setup_image_to_mask_filter(psdf_binary_writer* pbw, kx_device_psdf* pdev, int width, int height,
                                    int depth, int bits_per_sample, const std::uint32_t* MaskColor) {
    // `depth` is a number of components, not of bits: it goes where the colour filter passes its
    // component count.
    if (depth < 0 || depth > image_colors_max_components) return kq_note_error(kq_error_rangecheck);
    kq_memory_t* mem = pdev->memory;
    auto* ss = static_cast<stream_image_colors_state*>(
        s_alloc_state(mem, s__image_colors_template.stype, "psdf_setup_image_colors_filter"));
    if (!ss) return kq_note_error(kq_error_vmerror);
    s_init_state(ss, &s__image_colors_template, mem);
    pbw->memory = mem;
    pbw->dev = pdev;
    const int code = psdf_add_or_free(pbw, &s__image_colors_template, ss, "psdf_setup_image_colors_filter");
    if (code < 0) return code;
    s_image_colors_set_dimensions(ss, width, height, depth, bits_per_sample);
    s_image_colors_set_mask_colors(ss, MaskColor);
    return 0;
}

}  // namespace corvane
