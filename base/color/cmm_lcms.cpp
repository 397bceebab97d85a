// The colour-management module over Little CMS 2.
#include "base/color/cmm_lcms.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/color/icc_manager.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

// ---- The private library context -------------------------------------------

// The library allocates through the system allocator: its blocks are its own
// business and must stay valid whichever thread frees them.
void* cms_malloc(cmsContext, cmsUInt32Number size) { return std::malloc(size); }
void cms_free(cmsContext, void* block) {
    if (block) std::free(block);
}
// When growing a block fails this answers null and leaves the old block allocated, as the
// library's reallocation hook is expected to.
void* cms_realloc(cmsContext, void* block, cmsUInt32Number size) { return std::realloc(block, size); }

// Only the three required hooks are given. For the null ones the library falls back on its own
// zeroing, array and copying helpers, which allocate through these three.
cmsPluginMemHandler memory_plugin = {
    {cmsPluginMagicNumber, 2000, cmsPluginMemHandlerSig, nullptr},
    cms_malloc, cms_free, cms_realloc,
    nullptr, nullptr, nullptr,
};

}  // namespace

// The library's error handler: reports nothing.
static void kqcms_error(cmsContext, cmsUInt32Number, const char*) {}

// Every library call below takes its context from here. If creation fails, the null result is
// stored for good and no later call tries again, so functions that create something test for it
// first.
static cmsContext cms_context() {
    // Made once, by whichever thread asks first; never destroyed (it lives as
    // long as the program, like the profiles and links that use it).
    static const cmsContext context = [] {
        cmsContext c = cmsCreateContext(&memory_plugin, nullptr);
        // The handler is set on this context alone, so other code in the process that uses Little
        // CMS keeps its own error reporting.
        if (c) cmsSetLogErrorHandlerTHR(c, kqcms_error);
        return c;
    }();
    return context;
}

// Calling this early moves the cost of making the context to start-up; skipping it is harmless,
// since the first profile or link would make it.
void kqcms_create() { (void)cms_context(); }
void kqcms_destroy() {}

// ---- Profiles --------------------------------------------------------------------

kqcms_profile_t kqcms_get_profile_handle_mem(const std::uint8_t* data, std::uint32_t size) {
    cmsContext ctx = cms_context();
    // An ICC header alone fills 128 bytes, so shorter data cannot be a profile and is refused
    // before the library parses it.
    if (!ctx || !data || size < 128) return nullptr;
    return cmsOpenProfileFromMemTHR(ctx, data, size);
}

// The library reads tags on demand, so the file stays open behind the handle until
// kqcms_release_profile closes it.
kqcms_profile_t kqcms_get_profile_handle_file(const char* file_name) {
    cmsContext ctx = cms_context();
    if (!ctx || !file_name) return nullptr;
    return cmsOpenProfileFromFileTHR(ctx, file_name, "r");
}

// A profile may be released while links built from it are in use: a finished transform keeps
// nothing of its profiles.
void kqcms_release_profile(kqcms_profile_t profile) {
    if (profile) cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
}

// The handle must be an open profile; null is not filtered here or in the next two queries. An RGB
// profile gives 3, a CMYK profile 4.
int kqcms_get_input_channel_count(kqcms_profile_t profile) {
    return static_cast<int>(cmsChannelsOf(cmsGetColorSpace(static_cast<cmsHPROFILE>(profile))));
}

// For ordinary profiles the connection space is XYZ or Lab, so the answer is 3. A device-link
// profile stores its output space in that header field, so one ending in CMYK gives 4.
int kqcms_get_output_channel_count(kqcms_profile_t profile) {
    return static_cast<int>(cmsChannelsOf(cmsGetPCS(static_cast<cmsHPROFILE>(profile))));
}

int kqcms_get_profile_data_space(kqcms_profile_t profile) {
    switch (cmsGetColorSpace(static_cast<cmsHPROFILE>(profile))) {
        case cmsSigGrayData: return 0;
        case cmsSigRgbData: return 1;
        case cmsSigCmykData: return 2;
        case cmsSigXYZData: return 4;
        case cmsSigLabData: return 5;
        default: return 3;
    }
}

int kqcms_get_numberclrtnames(kqcms_profile_t profile) {
    auto* h = static_cast<cmsHPROFILE>(profile);
    // The table is the library's (it belongs to the open profile); nothing
    // is kept here.
    auto* list = static_cast<cmsNAMEDCOLORLIST*>(cmsReadTag(h, cmsSigColorantTableTag));
    return list ? static_cast<int>(cmsNamedColorCount(list)) : 0;
}

int kqcms_get_clrtname(kqcms_profile_t profile, int k, char* name, int size) {
    auto* h = static_cast<cmsHPROFILE>(profile);
    auto* list = static_cast<cmsNAMEDCOLORLIST*>(cmsReadTag(h, cmsSigColorantTableTag));
    if (!list || k < 0 || k >= static_cast<int>(cmsNamedColorCount(list)) || !name || size < 1) return -1;
    // The library call takes no buffer size, so the name goes first into a local buffer of the
    // library's own maximum length, and only the part that fits is copied to the caller.
    char buf[cmsMAX_PATH];
    if (!cmsNamedColorInfo(list, static_cast<cmsUInt32Number>(k), buf, nullptr, nullptr, nullptr, nullptr))
        return -1;
    buf[cmsMAX_PATH - 1] = 0;
    const int len = static_cast<int>(std::strlen(buf));
    // One byte is kept for the terminating zero, while the full length is returned so that a
    // caller can notice a cut. With size 4, "Orange" is stored as "Ora" and the answer is 6; any
    // answer of size or more means the name was shortened.
    const int copy = len < size ? len : size - 1;
    std::memcpy(name, buf, copy);
    name[copy] = 0;
    return len;
}

// ---- Links ---------------------------------------------------------------------------

namespace {

// Formats as the library writes them.
constexpr cmsUInt32Number fmt_space(cmsUInt32Number f) { return T_COLORSPACE(f); }
constexpr cmsUInt32Number fmt_channels(cmsUInt32Number f) { return T_CHANNELS(f); }

// One extra transform with the packed formats it was made for. It is filled in completely before
// its pointer enters a slot, because other threads may read it from that moment without a lock.
struct format_transform {
    cmsUInt32Number in_format;
    cmsUInt32Number out_format;
    cmsHTRANSFORM transform;
};

// A link keeps the base pair and up to eight more. Pairs beyond that still work, but their
// transform is built and deleted on each call, which is slow.
constexpr int max_formats = 8;

}  // namespace

// A link owns its base transform, its device-link profile and every published format entry. The
// plain members are written before the link is handed out and only read afterwards, so threads
// share them without locking; after that only the atomic members change, each going once from null
// to a finished object.
struct kqcms_link {
    cmsHTRANSFORM base;                 // 16-bit samples
    cmsUInt32Number in_format;          // the base formats
    cmsUInt32Number out_format;
    int intent;
    cmsUInt32Number flags;
    std::atomic<cmsHPROFILE> device_link;   // the base transform as a profile, made on first need
    // Further format pairs, published once each and never changed.
    std::atomic<format_transform*> formats[max_formats];
    // Set before the link reaches its caller. It stops transform_for from deriving other formats,
    // so such a link runs only with its 16-bit index input and 16-bit output.
    bool named;                         // input is a named-colour index
};

// Takes ownership of xform at once: if the memory for the link cannot be had, the transform is
// deleted here, so callers simply return the result.
static kqcms_link* link_new(cmsHTRANSFORM xform, cmsUInt32Number in_fmt, cmsUInt32Number out_fmt,
                            int intent, cmsUInt32Number flags) {
    void* p = _cmsMallocZero(cms_context(), sizeof(kqcms_link));
    if (!p) {
        cmsDeleteTransform(xform);
        return nullptr;
    }
    // The block comes from the library's allocator, so the object is constructed in place and
    // kqcms_release_link must destroy it by hand and free it the same way; plain delete would not
    // match. The empty braces start every slot and the device link at null, which the publishing
    // code relies on.
    auto* link = ::new (p) kqcms_link{};
    link->base = xform;
    link->in_format = in_fmt;
    link->out_format = out_fmt;
    link->intent = intent;
    link->flags = flags;
    return link;
}

// Packs colour space, channel count and sample size into the library's format word, for the
// profile's own space or its connection space. CMYK with 2 bytes gives four channels, or 8 bytes
// per pixel.
static cmsUInt32Number format_of(cmsHPROFILE h, int bytes, bool pcs) {
    const cmsColorSpaceSignature sig = pcs ? cmsGetPCS(h) : cmsGetColorSpace(h);
    const int space = _cmsLCMScolorSpace(sig);
    // A space the library has no code for becomes 0, which tells it not to compare the format's
    // space with the profile's.
    return COLORSPACE_SH(space > 0 ? space : 0) | CHANNELS_SH(cmsChannelsOf(sig)) | BYTES_SH(bytes);
}

// The caller owns the link and still owns both profiles, which may be closed as soon as this
// returns.
kqcms_link* kqcms_get_link(kqcms_profile_t src, kqcms_profile_t dst, const kqicc_rendering_param* params) {
    cmsContext ctx = cms_context();
    if (!ctx || !src) return nullptr;
    auto* hs = static_cast<cmsHPROFILE>(src);
    auto* hd = static_cast<cmsHPROFILE>(dst);
    const cmsUInt32Number in_fmt = format_of(hs, 2, false);
    const cmsUInt32Number out_fmt = hd ? format_of(hd, 2, false) : format_of(hs, 2, true);
    // Without parameters the intent is 0, which is perceptual in the ICC numbering.
    const int intent = params ? params->rendering_intent : 0;
    const cmsUInt32Number flags = cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION;
    cmsHTRANSFORM xform;
    if (hd) {
        xform = cmsCreateTransformTHR(ctx, hs, in_fmt, hd, out_fmt, intent, flags);
    } else {
        // Towards the connection space: a built-in profile of that space.
        cmsHPROFILE pcs = cmsGetPCS(hs) == cmsSigLabData ? cmsCreateLab4ProfileTHR(ctx, nullptr)
                                                          : cmsCreateXYZProfileTHR(ctx);
        if (!pcs) return nullptr;
        xform = cmsCreateTransformTHR(ctx, hs, in_fmt, pcs, out_fmt, intent, flags);
        // The built-in profile is needed only while the transform is made. Closing it before the
        // null test below frees it on the failing path too.
        cmsCloseProfile(pcs);
    }
    if (!xform) return nullptr;
    return link_new(xform, in_fmt, out_fmt, intent, flags);
}

int kqcms_corner_colors(kqcms_profile_t src, kqcms_profile_t dst, const kqicc_rendering_param* params,
                        std::uint16_t* out, int stride) {
    cmsContext ctx = cms_context();
    if (!ctx || !src || !dst) return -1;
    auto* hs = static_cast<cmsHPROFILE>(src);
    auto* hd = static_cast<cmsHPROFILE>(dst);
    const cmsUInt32Number in_fmt = format_of(hs, 2, false);
    const cmsUInt32Number out_fmt = format_of(hd, 2, false);
    const int n = int(fmt_channels(in_fmt)), m = int(fmt_channels(out_fmt));
    // Four inputs is the size of the sample array below. Requiring dst's channels to fit in the
    // stride keeps one corner from running into the next. The caller's array must hold (1 << n) *
    // stride values: 64 for a CMYK source with stride 4.
    if (n < 1 || n > 4 || m < 1 || m > stride) return -1;
    const int intent = params ? params->rendering_intent : 0;
    // The same intent and black-point compensation as the link; no
    // optimisation (no sampled table) and no one-colour cache.
    cmsHTRANSFORM xform = cmsCreateTransformTHR(
        ctx, hs, in_fmt, hd, out_fmt, intent,
        cmsFLAGS_NOOPTIMIZE | cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
    if (!xform) return -1;
    for (int c = 0; c < (1 << n); ++c) {
        cmsUInt16Number in[4] = {};
        // Bit i of the corner number drives input i. For RGB, corner 5 is binary 101, so inputs 0
        // and 2 are 65535 and input 1 is 0; with stride 4 its result starts at out[20].
        for (int i = 0; i < n; ++i) in[i] = (c >> i) & 1 ? 0xffff : 0;
        cmsUInt16Number got[cmsMAXCHANNELS] = {};
        cmsDoTransform(xform, in, got, 1);
        for (int i = 0; i < stride; ++i) out[c * stride + i] = i < m ? got[i] : 0;
    }
    cmsDeleteTransform(xform);
    return n;
}

// No thread may still be using the link, since nothing here waits for running transforms.
// Temporary transforms are not held by the link; the call that received one deletes it.
void kqcms_release_link(kqcms_link* link) {
    if (!link) return;
    for (auto& slot : link->formats) {
        format_transform* ft = slot.load(std::memory_order_acquire);
        if (!ft) continue;
        cmsDeleteTransform(ft->transform);
        _cmsFree(cms_context(), ft);
    }
    if (cmsHPROFILE dl = link->device_link.load(std::memory_order_acquire)) cmsCloseProfile(dl);
    if (link->base) cmsDeleteTransform(link->base);
    link->~kqcms_link();
    _cmsFree(cms_context(), link);
}

int kqcms_link_input_channels(const kqcms_link* link) { return fmt_channels(link->in_format); }
int kqcms_link_output_channels(const kqcms_link* link) { return fmt_channels(link->out_format); }

// The base transform as a device-link profile, the source of transforms for
// other formats.  Threads racing to make it keep the first one published.
static cmsHPROFILE link_profile(kqcms_link* link) {
    // The acquire load pairs with the publishing exchange below, so a thread that sees the pointer
    // also sees the finished profile behind it.
    cmsHPROFILE dl = link->device_link.load(std::memory_order_acquire);
    if (dl) return dl;
    cmsHPROFILE made = cmsTransform2DeviceLink(link->base, 4.3, 0);
    if (!made) return nullptr;
    cmsHPROFILE expected = nullptr;
    // On failure the exchange puts the winner's pointer into expected. The profile made here is
    // then closed and the winner's returned, so all threads derive from the same one.
    if (link->device_link.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    cmsCloseProfile(made);
    return expected;
}

// The transform for a pair of formats: the base one, a published one, or a
// new one published into a free slot.  With every slot taken the new
// transform is handed back as `*temporary` for the caller to delete.
static cmsHTRANSFORM transform_for(kqcms_link* link, cmsUInt32Number in_fmt, cmsUInt32Number out_fmt,
                                   cmsHTRANSFORM* temporary) {
    *temporary = nullptr;
    // The usual case for 16-bit interleaved data without alpha: no slot is searched.
    if (in_fmt == link->in_format && out_fmt == link->out_format) return link->base;
    // Entries are never removed or replaced before the link is released, so a transform found here
    // stays valid for the whole call without a lock or a count.
    for (auto& slot : link->formats) {
        format_transform* ft = slot.load(std::memory_order_acquire);
        if (ft && ft->in_format == in_fmt && ft->out_format == out_fmt) return ft->transform;
    }
    if (link->named) return nullptr;
    cmsHPROFILE dl = link_profile(link);
    if (!dl) return nullptr;
    // The device link already holds both ends of the conversion, so there is no second profile to
    // pass; only the sample formats differ from the base transform.
    cmsHTRANSFORM xform = cmsCreateTransformTHR(cms_context(), dl, in_fmt, nullptr, out_fmt, link->intent,
                                                cmsFLAGS_HIGHRESPRECALC);
    if (!xform) return nullptr;
    auto* ft = static_cast<format_transform*>(_cmsMalloc(cms_context(), sizeof(format_transform)));
    // Without memory for the entry the transform still works, so it is used for this one call
    // instead of failing.
    if (!ft) {
        *temporary = xform;
        return xform;
    }
    *ft = {in_fmt, out_fmt, xform};
    for (auto& slot : link->formats) {
        // Must be reset for each slot, because a failed exchange overwrites it with the entry
        // found there; that entry is then compared with the wanted pair.
        format_transform* expected = nullptr;
        if (slot.compare_exchange_strong(expected, ft, std::memory_order_acq_rel)) return xform;
        if (expected->in_format == in_fmt && expected->out_format == out_fmt) {
            // Another thread published the same pair first: use its transform.
            cmsDeleteTransform(xform);
            _cmsFree(cms_context(), ft);
            return expected->transform;
        }
    }
    // All eight slots hold other pairs. Only the entry is freed; the transform goes back to the
    // caller, who deletes it after use.
    _cmsFree(cms_context(), ft);
    *temporary = xform;
    return xform;
}

// Clears the three-bit size field and writes the new size, leaving space and channels alone: a
// 16-bit RGB format with bytes 1 becomes 8-bit RGB.
static cmsUInt32Number with_bytes(cmsUInt32Number fmt, int bytes) {
    return (fmt & ~BYTES_SH(7)) | BYTES_SH(bytes == 1 || bytes == 2 ? bytes : 0);
}

int kqcms_transform_color(kqcms_link* link, const void* input, void* output, int bytes, void*) {
    if (!link) return -1;
    if (bytes != 1 && bytes != 2) return kq_error_rangecheck;
    cmsHTRANSFORM temporary;
    // With 2-byte samples an ordinary link finds its base transform at once; with 1-byte samples
    // the first call builds an 8-bit one and later calls find it. A named-colour link asked for
    // 1-byte samples gets none and answers -1.
    cmsHTRANSFORM xform = transform_for(link, with_bytes(link->in_format, bytes),
                                        with_bytes(link->out_format, bytes), &temporary);
    if (!xform) return -1;
    cmsDoTransform(xform, input, output, 1);
    if (temporary) cmsDeleteTransform(temporary);
    return 0;
}

// Only stores the values; kqcms_transform_color_buffer checks them on use. Channel count and
// sample size are held in one byte each, so both must be below 256.
void kqicc_init_buffer(kqicc_bufferdesc* desc, int channels, int bytes_per_channel, int has_alpha,
                       int alpha_first, int planar, int plane_stride, int row_stride, int rows,
                       int row_pixels) {
    desc->channels = static_cast<std::uint8_t>(channels);
    desc->bytes_per_channel = static_cast<std::uint8_t>(bytes_per_channel);
    desc->has_alpha = has_alpha;
    desc->alpha_first = alpha_first;
    desc->little_endian = 1;
    desc->planar = planar;
    desc->plane_stride = plane_stride;
    desc->row_stride = row_stride;
    desc->rows = rows;
    desc->row_pixels = row_pixels;
}

// The colour space comes from the link and the layout from the description. Alpha is declared as
// one extra channel, which the library steps over: it is not converted, and the alpha bytes of the
// output keep what they held.
static cmsUInt32Number buffer_format(cmsUInt32Number base, const kqicc_bufferdesc* d) {
    return COLORSPACE_SH(fmt_space(base)) | EXTRA_SH(d->has_alpha ? 1 : 0) | PLANAR_SH(d->planar ? 1 : 0) |
           ENDIAN16_SH(d->little_endian ? 0 : 1) | CHANNELS_SH(d->channels) |
           BYTES_SH(d->bytes_per_channel == 1 || d->bytes_per_channel == 2 ? d->bytes_per_channel : 0);
}

// The strides of a described buffer must hold what it claims: a row of
// samples within a row stride, the rows of a plane within a plane stride.
static bool buffer_fits(const kqicc_bufferdesc* d) {
    if (d->bytes_per_channel != 1 && d->bytes_per_channel != 2) return false;
    if (d->rows < 0 || d->row_pixels < 0 || d->row_stride < 0 || d->plane_stride < 0) return false;
    // An empty buffer touches no memory, so its strides do not matter.
    if (d->rows == 0 || d->row_pixels == 0) return true;
    const std::int64_t samples = d->channels + (d->has_alpha ? 1 : 0);
    const std::int64_t pixel_bytes = d->planar ? d->bytes_per_channel : samples * d->bytes_per_channel;
    // Worked out in 64 bits because the product can pass the range of int: 600,000,000 pixels of
    // four bytes make 2,400,000,000.
    const std::int64_t row_bytes = std::int64_t(d->row_pixels) * pixel_bytes;
    // A single row has no next row to overlap, so its stride is not tested.
    if (d->rows > 1 && row_bytes > d->row_stride) return false;
    // The last row needs only its samples, not a full stride. Ten rows of 100 bytes at a row
    // stride of 128 need 9 * 128 + 100 = 1252 bytes per plane. With one sample per pixel there is
    // no second plane to reach.
    if (d->planar && samples > 1 && std::int64_t(d->rows - 1) * d->row_stride + row_bytes > d->plane_stride)
        return false;
    return true;
}

int kqcms_transform_color_buffer(kqcms_link* link, const kqicc_bufferdesc* in, const kqicc_bufferdesc* out,
                                 const void* input, void* output) {
    if (!link || !in || !out) return -1;
    if (in->channels != kqcms_link_input_channels(link) || out->channels != kqcms_link_output_channels(link) ||
        in->rows != out->rows || in->row_pixels != out->row_pixels || !buffer_fits(in) || !buffer_fits(out))
        return kq_error_rangecheck;
    // Comes after the checks, so a bad description is reported even for an empty buffer, and
    // before the lookup, so no transform is built for nothing.
    if (in->rows == 0 || in->row_pixels == 0) return 0;
    cmsHTRANSFORM temporary;
    cmsHTRANSFORM xform = transform_for(link, buffer_format(link->in_format, in),
                                        buffer_format(link->out_format, out), &temporary);
    if (!xform) return -1;
    // The casts to unsigned keep their values because buffer_fits has refused negative sizes and
    // strides. Interleaved sides pass a plane stride of 0.
    cmsDoTransformLineStride(xform, input, output, static_cast<cmsUInt32Number>(in->row_pixels),
                             static_cast<cmsUInt32Number>(in->rows), static_cast<cmsUInt32Number>(in->row_stride),
                             static_cast<cmsUInt32Number>(out->row_stride),
                             static_cast<cmsUInt32Number>(in->planar ? in->plane_stride : 0),
                             static_cast<cmsUInt32Number>(out->planar ? out->plane_stride : 0));
    if (temporary) cmsDeleteTransform(temporary);
    return 0;
}

// ---- Unshared transforms ----------------------------------------------------------

kqcms_link* kqcms_get_link_proof(kqcms_profile_t src, kqcms_profile_t dst, kqcms_profile_t proof,
                                 const kqicc_rendering_param* params) {
    cmsContext ctx = cms_context();
    if (!ctx || !src || !dst) return nullptr;
    auto* hs = static_cast<cmsHPROFILE>(src);
    auto* hd = static_cast<cmsHPROFILE>(dst);
    // The space code is left at 0, so the library checks only channels and sample size. The base
    // pair of this link is 8-bit, unlike that of kqcms_get_link.
    const cmsUInt32Number in_fmt = CHANNELS_SH(cmsChannelsOf(cmsGetColorSpace(hs))) | BYTES_SH(1);
    const cmsUInt32Number out_fmt = CHANNELS_SH(cmsChannelsOf(cmsGetColorSpace(hd))) | BYTES_SH(1);
    const int intent = params ? params->rendering_intent : 0;
    // With the gamut check on, colours the proofing device cannot reproduce come out as the
    // library's alarm colour.
    const cmsUInt32Number flags = cmsFLAGS_SOFTPROOFING | cmsFLAGS_GAMUTCHECK;
    cmsHTRANSFORM xform = cmsCreateProofingTransformTHR(ctx, hs, in_fmt, hd, out_fmt,
                                                        static_cast<cmsHPROFILE>(proof), intent,
                                                        INTENT_ABSOLUTE_COLORIMETRIC, flags);
    if (!xform) return nullptr;
    return link_new(xform, in_fmt, out_fmt, intent, flags);
}

// Takes over the three profiles on success and failure alike, so the caller must not release them
// afterwards. That is why a missing argument skips the work instead of returning early: the
// closing lines at the end must run.
int kqcms_get_name2device_link(kqcms_link** link_out, kqcms_profile_t src, kqcms_profile_t dst,
                               kqcms_profile_t proof) {
    *link_out = nullptr;
    cmsContext ctx = cms_context();
    auto* hs = static_cast<cmsHPROFILE>(src);
    auto* hd = static_cast<cmsHPROFILE>(dst);
    auto* hp = static_cast<cmsHPROFILE>(proof);
    int code = -1;
    if (ctx && hs && hd) {
        // The named-colour index in, 16-bit device values out: chosen when the
        // transform is made, never changed afterwards.
        const cmsUInt32Number in_fmt = TYPE_NAMED_COLOR_INDEX;
        const cmsUInt32Number out_fmt = format_of(hd, 2, false);
        // With neither flag set the library builds a plain transform from source to destination
        // and ignores the proofing profile, so passing null for it is fine.
        const cmsUInt32Number flags = hp ? cmsFLAGS_SOFTPROOFING | cmsFLAGS_GAMUTCHECK : 0;
        cmsHTRANSFORM xform = cmsCreateProofingTransformTHR(ctx, hs, in_fmt, hd, out_fmt, hp, INTENT_PERCEPTUAL,
                                                            INTENT_ABSOLUTE_COLORIMETRIC, flags);
        if (xform) {
            kqcms_link* link = link_new(xform, in_fmt, out_fmt, INTENT_PERCEPTUAL, flags);
            if (link) {
                link->named = true;
                *link_out = link;
                code = 0;
            }
        }
    }
    if (hs) cmsCloseProfile(hs);
    if (hd) cmsCloseProfile(hd);
    if (hp) cmsCloseProfile(hp);
    return code;
}

int kqcms_transform_named_color(kqcms_link* link, const char* colour_name, std::uint16_t* device_values) {
    if (!link || !link->named || !colour_name) return -1;
    // The list belongs to the transform, so it outlives the closed source profile and must not be
    // freed here.
    cmsNAMEDCOLORLIST* list = cmsGetNamedColorList(link->base);
    if (!list) return -1;
    const cmsInt32Number index = cmsNamedColorIndex(list, colour_name);
    if (index < 0) return -1;
    const cmsUInt16Number in = static_cast<cmsUInt16Number>(index);
    // The index is the single input sample the base transform was made for. device_values must
    // have room for one 16-bit value per output channel, four for CMYK.
    cmsDoTransform(link->base, &in, device_values, 1);
    return 0;
}

}  // namespace corvane
