// ImageType 3 and 3x masked images: the outer enumerators, their planes and
// the default device makers.
#include "base/image/image3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/color/cspace_devn.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/bbox_device.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/pattern/mask_clip.h"
#include "base/state/imager_state.h"

namespace corvane {

// Draws images that carry one mask (type 3) or up to two (type 3x) by splitting the incoming rows
// between separate image enumerators. Mask rows are drawn into offscreen memory devices, and pixel
// rows go to an ordinary image begun on a device that a maker function supplies. For type 3 the
// default maker clips through the mask's bitmap, so mask rows must be drawn and flushed before the
// pixel rows they cover; for 3x it leaves the masks unapplied. Row counters in the enumerator
// decide which planes are wanted next and when the image is complete. The begin functions build
// these parts in order and undo them on failure; the end functions take them down and free the
// enumerator.
const kq_struct_type_t st_kq_image3 = kq_make_struct_type<kq_image3_t>("kq_image3_t");
const kq_struct_type_t st_kq_image3x = kq_make_struct_type<kq_image3x_t>("kq_image3x_t");
const kq_struct_type_t st_image3_enum = kq_make_struct_type<kx_image3_enum_t>("kx_image3_enum_t");
const kq_struct_type_t st_image3x_enum =
    kq_make_struct_type<kx_image3x_enum_t>("kx_image3x_enum_t");

// The band list cannot record masked images.
const kq_image_type_record kq_image_type_3 = {
    &st_kq_image3,      kx_begin_image3,          kx_data_image_source_size, kx_image_no_sput,
    kx_image_no_sget,   kx_image_default_release, 3,
};
const kq_image_type_record kq_image_type_3x = {
    &st_kq_image3x,     kx_begin_image3x,         kx_data_image_source_size, kx_image_no_sput,
    kx_image_no_sget,   kx_image_default_release, 103,
};

namespace {

// kx_image_enum_common_init receives this table, so later calls on the enumerator reach the type 3
// functions through it.
const kx_image_procs_table image3_enum_procs = {
    kx_image3_plane_data, kx_image3_end_image, kx_image3_flush, kx_image3_planes_wanted};
const kx_image_procs_table image3x_enum_procs = {
    kx_image3x_plane_data, kx_image3x_end_image, kx_image3x_flush, kx_image3x_planes_wanted};

// ---- Shared helpers ----------------------------------------------------------------

// Both 0, or both non-zero with the same sign.
bool extent_pair_ok(float a, float b) {
    // Zero matches zero alone, so an axis that one matrix uses and the other does not is refused
    // however small the coefficient is.
    if (a == 0.0f || b == 0.0f) return a == 0.0f && b == 0.0f;
    return (a > 0.0f) == (b > 0.0f);
}
// Compares the direction of the axes and not their size: {100, 0, 0, -100} goes with {50, 0, 0,
// -50} but not with {50, 0, 0, 50}. The translation is left to the callers, which compare the
// inverse matrices.
bool check_image3_extent(const kq_matrix& a, const kq_matrix& b) {
    return extent_pair_ok(a.xx, b.xx) && extent_pair_ok(a.xy, b.xy) &&
           extent_pair_ok(a.yx, b.yx) && extent_pair_ok(a.yy, b.yy);
}

// The mask rectangle that covers the pixel rectangle r of a w x h image,
// for a mask of mw x mh: near edges round down, far edges up.
kq_int_rect mask_rect_for(const kq_int_rect& r, int w, int h, int mw, int mh) {
    // 64 bits, because the product of two int sizes can exceed 32. For an image 100 wide with a
    // mask 30 wide, columns 10 to 15 give 300 / 100 = 3 and (450 + 99) / 100 = 5, so the partly
    // covered mask column is included. The divisions need w and h above zero, which the begin
    // functions check first.
    const std::int64_t W = w, H = h, MW = mw, MH = mh;
    kq_int_rect m;
    m.p.x = static_cast<int>(MW * r.p.x / W);
    m.p.y = static_cast<int>(MH * r.p.y / H);
    m.q.x = static_cast<int>((MW * r.q.x + W - 1) / W);
    m.q.y = static_cast<int>((MH * r.q.y + H - 1) / H);
    return m;
}

// The device box of a mask: origin and size of the device covering the
// mask's full rectangle under mat.
int mask_device_box(const kq_matrix& mat, int mw, int mh, kq_int_point* origin, int* pw,
                    int* ph) {
    const kq_rect full{{0.0, 0.0}, {static_cast<double>(mw), static_cast<double>(mh)}};
    kq_rect box;
    const int code = kq_bbox_transform(&full, &mat, &box);
    if (code < 0) return code;
    // Rounds outward so that partly covered device pixels belong to the box: -0.25 to 10.5 becomes
    // -1 to 11, a size of 12.
    const double x0 = std::floor(box.p.x), y0 = std::floor(box.p.y);
    const double x1 = std::ceil(box.q.x), y1 = std::ceil(box.q.y);
    constexpr double lim = 2147483647.0;
    // The negated test also refuses NaN, for which each comparison is false. The differences need
    // their own check: -2e9 and 2e9 both fit an int, but the width of 4e9 does not.
    if (!(x0 >= -lim && y0 >= -lim && x1 <= lim && y1 <= lim) || x1 - x0 > lim ||
        y1 - y0 > lim)
        return kq_error_rangecheck;
    origin->x = static_cast<int>(x0);
    origin->y = static_cast<int>(y0);
    *pw = static_cast<int>(x1 - x0);
    *ph = static_cast<int>(y1 - y0);
    return 0;
}

// The device matrix of an image: the given one, else the CTM.
kq_matrix device_matrix(const kq_imager_state* pis, const kq_matrix* pmat) {
    if (pmat) return *pmat;
    // The return by value keeps the kq_matrix part of ctm and drops whatever else ctm holds.
    if (pis) return static_cast<const kq_matrix&>(pis->ctm);
    // With neither a matrix nor a state, image space is taken to map straight to device space.
    kq_matrix m;
    kq_make_identity(&m);
    return m;
}

// Sample access at depths 1, 2, 4, 8 and 12 (big-endian bit order).
std::uint32_t get_sample(const std::uint8_t* data, std::uint64_t bit, int depth) {
    const std::uint8_t* p = data + (bit >> 3);
    const int off = static_cast<int>(bit & 7);
    if (depth == 12) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 8) | p[1];
        if (off == 0) return v >> 4;
        return ((v << 8) | p[2]) & 0xfff;   // off == 4
    }
    // Up to 8 bits a sample stays within one byte, provided bit is a multiple of depth. At depth
    // 2, bit 10 is offset 2 in byte 1 and is shifted down by 8 - 2 - 2 = 4.
    return (p[0] >> (8 - off - depth)) & ((1u << depth) - 1);
}
// Writes one sample and keeps the neighbouring bits of the byte, so a row can be built up sample
// by sample. A 12-bit sample has to start at offset 0 or 4: at 0, 0xABC puts AB in the first byte
// and C in the high half of the second; at 4, A goes into the low half of the first byte and BC
// fills the second.
void put_sample(std::uint8_t* data, std::uint64_t bit, int depth, std::uint32_t v) {
    std::uint8_t* p = data + (bit >> 3);
    const int off = static_cast<int>(bit & 7);
    if (depth == 12) {
        if (off == 0) {
            p[0] = static_cast<std::uint8_t>(v >> 4);
            p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0xf) << 4));
        } else {
            p[0] = static_cast<std::uint8_t>((p[0] & 0xf0) | (v >> 8));
            p[1] = static_cast<std::uint8_t>(v);
        }
        return;
    }
    // At depth 4 and offset 4 the shift is 0 and the mask 0x0f, so the first sample in the byte is
    // left as it was.
    const int shift = 8 - off - depth;
    const std::uint32_t m = ((1u << depth) - 1) << shift;
    p[0] = static_cast<std::uint8_t>((p[0] & ~m) | ((v << shift) & m));
}
// Asked when a chunky row arrives. Other depths, such as 16, make the plane-data call return
// kq_error_rangecheck.
bool chunky_depth_ok(int depth) {
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 12;
}

// Drops a device made for a masked image (retained while the image lives).
void release_device(kx_device* dev) {
    // A 3x mask that is absent has no device, so null is a normal argument here.
    if (!dev) return;
    kq_closedevice(dev);
    // The begin functions retain their devices as the last step. A device dropped before that is
    // unretained and is freed directly; afterwards, giving up the retain is what lets it go.
    if (dev->retained) {
        kx_device_retain(dev, false);
    } else {
        kq_free_object(dev->memory, dev, "kx_image3_release_device");
    }
}

// ---- ImageType 3 -------------------------------------------------------------------

// -1: pixel data next, 0: either, 1: mask data next.
int planes_next(const kx_image3_enum_t* penum) {
    // Compares progress by cross-multiplying with the full heights, in 64 bits. With 200 mask rows
    // and 100 pixel rows, the start gives c = 200 and c - p = 100, so a mask row is next; after
    // one mask row c - p = 0, so either may come; after two c = 0 and the pixel row is next. The
    // mask thus stays ahead of the pixels it covers.
    const std::int64_t m = penum->mask_total_rows, p = penum->pixel_total_rows;
    const std::int64_t c = m * (penum->pixel_row + 1) - p * penum->mask_row;
    if (c <= 0) return -1;
    if (c - p <= 0) return 0;
    return 1;
}

// The buffers exist for chunky data alone, so either may be null. The pointers are cleared
// afterwards; the two names are passed on to the allocator's free call.
void image3_free_buffers(kx_image3_enum_t* penum, kq_memory_t* mem, const char* mask_name,
                         const char* pixel_name) {
    if (penum->mask_data) kq_free_object(mem, penum->mask_data, mask_name);
    if (penum->pixel_data) kq_free_object(mem, penum->pixel_data, pixel_name);
    penum->mask_data = penum->pixel_data = nullptr;
}

}  // namespace

// The interleave type is stored unchecked; kx_begin_image3_generic refuses values it does not
// know.
void kq_image3_t_init(kq_image3_t* pim, kq_color_space* pcs, int interleave_type) {
    kq_pixel_image_t_init(pim, pcs);
    pim->type = &kq_image_type_3;
    pim->interleave_type = interleave_type;
    kq_data_image_t_init(&pim->mask_dict, -1);
}

// Makes the 1-bit device that receives the mask. It is handed over open, cleared and not yet
// retained, and the caller must release it if a later step fails. A width or height of zero is
// accepted, a negative one is not.
int make_mid_default(kx_device** pmidev, kx_device* dev, int width, int height,
                     kq_memory_t* mem) {
    (void)dev;
    if (width < 0 || height < 0) return kq_error_rangecheck;
    if (width != 0 && static_cast<std::uint64_t>(height) >
                          std::numeric_limits<std::uint64_t>::max() /
                              static_cast<std::uint64_t>(width))
        return kq_error_vmerror;
    // The bitmap is one allocation: a size beyond its 32-bit request cannot be had.
    std::uint64_t size = 0;
    if (kdev_mem_data_size(&mem_mono_device, width, height, &size) < 0 || size > 0xffffffffu)
        return kq_error_vmerror;
    auto* midev = static_cast<kx_device_memory*>(
        kq_alloc_struct(mem, &st_device_memory, "make_mid_default"));
    if (!midev) return kq_error_vmerror;
    kq_make_mem_mono_device(midev, mem, nullptr);
    midev->bitmap_allocator = mem;
    midev->width = width;
    midev->height = height;
    // The procedure table must be complete before open_device is called through it.
    kx_device_fill_in_procs(midev);
    const int code = midev->procs.open_device(midev);
    if (code < 0) {
        kq_free_object(mem, midev, "make_mid_default");
        return code;
    }
    // open_device is called directly through the table, so the open state is recorded here by
    // hand.
    midev->is_open = 1;
    // The mask image paints index 1 and nothing else, so places it does not paint keep the value
    // set here. Without the clearing they would hold whatever the memory held before.
    for (int y = 0; y < height; ++y) std::memset(midev->line_ptrs[y], 0, midev->raster);
    *pmidev = midev;
    return 0;
}

// Makes the device that the pixels are drawn on: a mask-clip device in front of the target, with
// the mask device's bitmap as its clip. It then begins the pixel image on that device, so *pinfo
// and *pmcdev belong together and are set up or refused as a pair.
int make_mcde_default(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                      const kq_image_common_t* pic, const kq_int_rect* prect,
                      const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                      kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev,
                      kx_image_enum_common_t*, const kq_int_point* origin) {
    auto* mdev = static_cast<kx_device_memory*>(midev);
    auto* mcdev = static_cast<kx_device_mask_clip*>(
        kq_alloc_struct(mem, &st_device_mask_clip, "make_mcde_default"));
    if (!mcdev) return kq_error_vmerror;
    // bits borrows the mask device's memory and does not copy it. Mask rows drawn later therefore
    // show up in the clip, and the mask device must outlive the clip device.
    kx_strip_bitmap bits{};
    bits.data = mdev->bitmap;
    bits.raster = mdev->raster;
    bits.size.x = mdev->width;
    bits.size.y = mdev->height;
    bits.id = kx_no_bitmap_id;
    int code = kx_mask_clip_initialize(mcdev, &kq_mask_clip_device, &bits, dev, origin->x,
                                       origin->y, mem);
    if (code >= 0) {
        mcdev->tiles = bits;
        code = mcdev->procs.begin_typed_image(mcdev, pis, pmat, pic, prect, pdcolor, pcpath, mem,
                                              pinfo);
    }
    // Reached when either the initialisation or the start of the pixel image fails. The mask
    // device is left to the caller, which made it.
    if (code < 0) {
        kq_free_object(mem, mcdev, "make_mcde_default");
        return code;
    }
    *pmcdev = mcdev;
    return 0;
}

// Type 3 with the default makers; a caller that needs other devices for mask and pixels passes its
// own to kx_begin_image3_generic.
int kx_begin_image3(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                    kx_image_enum_common_t** pinfo) {
    return kx_begin_image3_generic(dev, pis, pmat, pic, prect, pdcolor, pcpath, mem,
                                   make_mid_default, make_mcde_default, pinfo);
}

// Checks the two images against each other, then builds the enumerator, the row buffers, the mask
// device, the mask image and finally the pixel image. A failing step undoes the earlier ones in
// reverse order and leaves *pinfo unset. On success the enumerator owns both devices and both
// inner images until kx_image3_end_image.
int kx_begin_image3_generic(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                            const kq_image_common_t* pic, const kq_int_rect* prect,
                            const kx_device_color* pdcolor, const clip_path* pcpath,
                            kq_memory_t* mem, kx_image3_make_mid_proc_t make_mid,
                            kx_image3_make_mcde_proc_t make_mcde,
                            kx_image_enum_common_t** pinfo) {
    const auto* pim = static_cast<const kq_image3_t*>(pic);
    const kq_data_image_t& md = pim->mask_dict;
    // Later steps divide by these sizes, both in the test of the row ratio below and in
    // mask_rect_for.
    if (pim->Height <= 0 || md.Height <= 0 || pim->Width <= 0 || md.Width <= 0)
        return kq_error_rangecheck;
    switch (pim->interleave_type) {
        case interleave_chunky:
            // In chunky data the mask sample travels in front of the colour samples of the same
            // pixel, so size and depth have to agree.
            if (md.Width != pim->Width || md.Height != pim->Height ||
                md.BitsPerComponent != pim->BitsPerComponent ||
                pim->format != kq_image_format_chunky)
                return kq_error_rangecheck;
            break;
        case interleave_scan_lines:
            // Rows can alternate in a fixed pattern only if one height divides the other: 200 with
            // 100 or 100 with 300 pass, 200 with 300 does not.
            if (md.Height % pim->Height != 0 && pim->Height % md.Height != 0)
                return kq_error_rangecheck;
            [[fallthrough]];
        case interleave_separate_source:
            if (md.BitsPerComponent != 1) return kq_error_rangecheck;
            break;
        default:
            return kq_error_rangecheck;
    }
    if (!check_image3_extent(pim->ImageMatrix, md.ImageMatrix)) return kq_error_rangecheck;
    kq_matrix mi_pixel, mi_mask;
    int code;
    if ((code = kq_matrix_invert(&pim->ImageMatrix, &mi_pixel)) < 0 ||
        (code = kq_matrix_invert(&md.ImageMatrix, &mi_mask)) < 0)
        return code;
    // The inverse matrices map sample positions to user space, and tx and ty are where sample (0,
    // 0) lands. For {100, 0, 0, -100, 0, 100} and {50, 0, 0, -50, 0, 50} that is (0, 1) in both.
    // The two origins must lie less than half a unit apart on each axis.
    if (std::fabs(static_cast<double>(mi_pixel.tx) - mi_mask.tx) >= 0.5 ||
        std::fabs(static_cast<double>(mi_pixel.ty) - mi_mask.ty) >= 0.5)
        return kq_error_rangecheck;
    // A missing colour space counts as no components and is refused. The upper limit leaves room
    // for the mask, which is counted as one more component below.
    const int ncomp = pim->ColorSpace ? kq_color_space_num_components(pim->ColorSpace) : 0;
    if (ncomp <= 0 || ncomp >= kq_image_max_components) return kq_error_rangecheck;

    auto* penum = kq_alloc_struct_object<kx_image3_enum_t>(mem, &st_image3_enum, "kx_begin_image3");
    if (!penum) return kq_error_vmerror;
    penum->memory = mem;
    penum->component_count = ncomp;
    code = kx_image_enum_common_init(penum, pim, &image3_enum_procs, dev, ncomp + 1, pim->format);
    // There is no buffer or device yet, so freeing the enumerator is enough here.
    if (code < 0) {
        kq_free_object(mem, penum, "kx_begin_image3");
        return code;
    }
    penum->interleave_type = pim->interleave_type;
    penum->sample_bits = pim->BitsPerComponent;

    kq_int_rect pixel_rect{{0, 0}, {pim->Width, pim->Height}};
    kq_int_rect mask_rect{{0, 0}, {md.Width, md.Height}};
    // With a subrectangle the caller sends fewer rows, for the mask as well as for the pixels. The
    // row counts follow the rectangles, while the total row counts keep the full heights, which
    // planes_next needs for the ratio.
    if (prect) {
        pixel_rect = *prect;
        mask_rect = mask_rect_for(pixel_rect, pim->Width, pim->Height, md.Width, md.Height);
    }
    penum->mask_width = mask_rect.q.x - mask_rect.p.x;
    penum->mask_rows = mask_rect.q.y - mask_rect.p.y;
    penum->mask_total_rows = md.Height;
    penum->pixel_width = pixel_rect.q.x - pixel_rect.p.x;
    penum->pixel_rows = pixel_rect.q.y - pixel_rect.p.y;
    penum->pixel_total_rows = pim->Height;

    // Frees the buffers and the enumerator and nothing more. Once a device or an inner image
    // exists, the failing step has to end and release it before calling this.
    auto fail = [&](int err) {
        image3_free_buffers(penum, mem, "kx_begin_image3(mask_data)", "kx_begin_image3(pixel_data)");
        kq_free_object(mem, penum, "kx_begin_image3");
        return err;
    };
    if (penum->interleave_type == interleave_chunky) {
        // One row of colour samples, rounded up to whole bytes: 8 bits, 3 components and 100
        // pixels give (2400 + 7) / 8 = 300. The mask row needs one bit for each pixel, whatever
        // the sample depth.
        const std::uint64_t pbytes =
            (std::uint64_t{static_cast<std::uint32_t>(penum->sample_bits)} *
                 static_cast<std::uint32_t>(penum->pixel_width) * static_cast<std::uint32_t>(ncomp) +
             7) / 8;
        const std::uint64_t mbytes = (std::uint64_t{static_cast<std::uint32_t>(penum->mask_width)} + 7) / 8;
        if (pbytes > 0xffffffffu) return fail(kq_error_vmerror);
        penum->pixel_data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(pbytes) + 2, "kx_begin_image3(pixel_data)"));
        penum->mask_data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(mbytes) + 2, "kx_begin_image3(mask_data)"));
        // Tested after both requests, since fail frees whichever of the two succeeded.
        if (!penum->pixel_data || !penum->mask_data) return fail(kq_error_vmerror);
    }

    // The mask device covers the mask's full rectangle in device space.
    const kq_matrix dmat = device_matrix(pis, pmat);
    kq_matrix mask_mat;
    // A mask sample goes through the inverse of the mask's ImageMatrix to user space and from
    // there through dmat to the device.
    kq_matrix_multiply(&mi_mask, &dmat, &mask_mat);
    kq_int_point origin{};
    int mdw = 0, mdh = 0;
    if ((code = mask_device_box(mask_mat, md.Width, md.Height, &origin, &mdw, &mdh)) < 0)
        return fail(code);
    kx_device* mdev = nullptr;
    if ((code = make_mid(&mdev, dev, mdw, mdh, mem)) < 0) return fail(code);
    penum->mdev = mdev;

    // The mask, as an image mask painting index 1 into the mask device.
    kq_image1_t i_mask;
    kq_image_t_init_mask_adjust(&i_mask, false, true);
    i_mask.adjust = false;
    {
        // The assignment copies the data-image part of the mask dictionary, its type pointer
        // included. The pointer is saved and put back, as i_mask would otherwise no longer be
        // handled as an image mask.
        const kq_image_type_record* type = i_mask.type;
        static_cast<kq_data_image_t&>(i_mask) = md;
        i_mask.type = type;
    }
    i_mask.BitsPerComponent = 1;
    // Moves the device matrix so that the corner of the mask's box falls on (0, 0) of the mask
    // device. With a box starting at x = 100, a tx of 130 becomes 30.
    kq_matrix mdev_mat = dmat;
    mdev_mat.tx -= static_cast<float>(origin.x);
    mdev_mat.ty -= static_cast<float>(origin.y);
    kx_device_color dc_one;
    set_nonclient_dev_color(&dc_one, 1);
    // No imager state is passed, so the matrix has to be given explicitly.
    code = mdev->procs.begin_typed_image(mdev, nullptr, &mdev_mat, &i_mask, &mask_rect, &dc_one,
                                         nullptr, mem, &penum->mask_info);
    if (code < 0) {
        release_device(mdev);
        return fail(code);
    }

    // The pixels, as an ImageType 1 image on the device the maker makes.
    kq_image1_t i_pixel;
    kq_image_t_init(&i_pixel, pim->ColorSpace);
    {
        // As for the mask, copying the pixel-image part overwrites the type pointer with that of
        // type 3. Left in place, it would name kx_begin_image3 as the begin procedure for the
        // pixels again.
        const kq_image_type_record* type = i_pixel.type;
        static_cast<kq_pixel_image_t&>(i_pixel) = *pim;
        i_pixel.type = type;
    }
    i_pixel.ImageMask = 0;
    i_pixel.adjust = true;
    i_pixel.Alpha = 0;
    kx_device* pcdev = nullptr;
    code = make_mcde(dev, pis, pmat, &i_pixel, prect, pdcolor, pcpath, mem, &penum->pixel_info,
                     &pcdev, mdev, penum->mask_info, &origin);
    // The mask image draws into mdev, so it is ended before the device goes. false tells it not to
    // draw what it may still hold.
    if (code < 0) {
        kx_image_end(penum->mask_info, false);
        release_device(mdev);
        return fail(code);
    }
    penum->pcdev = pcdev;

    switch (penum->interleave_type) {
        case interleave_chunky:
            penum->plane_count = 1;
            penum->plane_samples[0] = pim->Width;
            // The caller's plane is wider than the pixel image's by one sample per pixel: RGB at 8
            // bits gives 4 * 24 / 3 = 32. Multiplying first keeps the division exact.
            penum->plane_bits[0] = (ncomp + 1) * penum->pixel_info->plane_bits[0] / ncomp;
            break;
        case interleave_scan_lines:
            // At the start planes_next does not answer -1, so the first row is a mask row and the
            // plane is described as one. kx_image3_plane_data changes the description as the rows
            // alternate.
            penum->plane_count = 1;
            penum->plane_samples[0] = md.Width;
            penum->plane_bits[0] = 1;
            break;
        default: {
            const int n = penum->pixel_info->plane_count;
            // The mask takes plane 0 and moves the pixel planes up by one, which can exceed the
            // limit. Both images already exist at this point, so they are ended before their
            // devices are released.
            if (n + 1 > kq_image_max_planes) {
                kx_image_end(penum->pixel_info, false);
                kx_image_end(penum->mask_info, false);
                release_device(pcdev);
                release_device(mdev);
                return fail(kq_error_rangecheck);
            }
            penum->plane_count = n + 1;
            penum->plane_samples[0] = md.Width;
            penum->plane_bits[0] = 1;
            for (int i = 0; i < n; ++i) {
                penum->plane_samples[i + 1] = penum->pixel_info->plane_samples[i];
                penum->plane_bits[i + 1] = penum->pixel_info->plane_bits[i];
            }
            break;
        }
    }
    // Retaining comes after the last step that can fail, because the failure paths rely on
    // release_device freeing an unretained device.
    kx_device_retain(mdev, true);
    kx_device_retain(pcdev, true);
    *pinfo = penum;
    return 0;
}

// Tells the caller which planes to send next. The result is 1 for chunky data, where the answer
// stays the same for the whole image, and 0 where the choice or the meaning of a plane changes
// from row to row.
int kx_image3_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted) {
    const auto* penum = static_cast<const kx_image3_enum_t*>(info);
    switch (penum->interleave_type) {
        case interleave_chunky:
            wanted[0] = 0xff;
            return 1;
        case interleave_scan_lines:
            wanted[0] = 0xff;
            return 0;
        case interleave_separate_source: {
            // 0 from planes_next means that mask and pixels may arrive together, so both tests
            // accept it. A pixel plane is refused while the mask still lags behind.
            const int next = planes_next(penum);
            const std::uint8_t pixel = next <= 0 ? 0xff : 0;
            wanted[0] = next < 0 ? 0 : 0xff;
            for (int i = 1; i < penum->plane_count; ++i) wanted[i] = pixel;
            return 0;
        }
        default:
            std::memset(wanted, 0, static_cast<std::size_t>(penum->plane_count));
            return 0;
    }
}

// Splits the caller's rows into mask and pixel rows and feeds the mask first. The result is 1 when
// both have received their rows, 0 when more is expected and negative on error. *rows_used is the
// number of rows the caller need not send again.
int kx_image3_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used) {
    auto* penum = static_cast<kx_image3_enum_t*>(info);
    int h = std::min(height, std::max(penum->pixel_rows - penum->pixel_row,
                                      penum->mask_rows - penum->mask_row));
    *rows_used = 0;
    kx_image_plane mask_plane{}, pixel_plane{};
    const kx_image_plane* pixel_planes = nullptr;
    bool have_mask = false, have_pixel = false;
    switch (penum->interleave_type) {
        case interleave_chunky: {
            if (h <= 0) return 0;
            // Several chunky rows are handled by calling this function once per row, because the
            // split buffers hold a single row. A positive code means the image is complete, and
            // the row that completed it is counted too; a failed row is not.
            if (h > 1) {
                // One row at a time.
                kx_image_plane row_plane = planes[0];
                int done = 0, code = 0;
                for (; done < h; ++done) {
                    int used = 0;
                    code = kx_image3_plane_data(info, &row_plane, 1, &used);
                    if (code < 0) break;
                    row_plane.data += row_plane.raster;
                    if (code > 0) {
                        ++done;
                        break;
                    }
                }
                *rows_used = done;
                return code;
            }
            const int bps = penum->sample_bits, n = penum->component_count;
            if (!chunky_depth_ok(bps)) return kq_error_rangecheck;
            const std::uint8_t* src = planes[0].data;
            // data_x counts pixels and a source pixel has n + 1 samples: at 8 bits with 3
            // components, data_x = 2 skips 64 bits.
            std::uint64_t bit = std::uint64_t{static_cast<std::uint32_t>(bps)} * (n + 1) *
                                static_cast<std::uint32_t>(planes[0].data_x);
            // The loop below sets bits with |= and does not clear them, so the bits of the
            // previous row must go first.
            std::memset(penum->mask_data, 0, (static_cast<std::size_t>(penum->mask_width) + 7) / 8);
            std::uint64_t out = 0;
            for (int x = 0; x < penum->pixel_width; ++x) {
                // The mask is reduced to one bit: a non-zero sample sets it, whatever its value.
                // The colour samples behind it are copied unchanged.
                if (get_sample(src, bit, bps) != 0)
                    penum->mask_data[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                bit += static_cast<std::uint32_t>(bps);
                for (int c = 0; c < n; ++c) {
                    put_sample(penum->pixel_data, out, bps, get_sample(src, bit, bps));
                    bit += static_cast<std::uint32_t>(bps);
                    out += static_cast<std::uint32_t>(bps);
                }
            }
            mask_plane = {penum->mask_data, 0, 0};
            pixel_plane = {penum->pixel_data, 0, 0};
            pixel_planes = &pixel_plane;
            have_mask = have_pixel = true;
            break;
        }
        case interleave_scan_lines:
            // Mask rows and pixel rows alternate: one row per call.
            h = std::min(h, 1);
            // When either kind may come, a scan-line row is taken as a mask row. The caller has to
            // send rows in this order, since the data itself does not say which kind it is.
            if (planes_next(penum) >= 0) {
                mask_plane = planes[0];
                have_mask = true;
            } else {
                pixel_plane = planes[0];
                pixel_planes = &pixel_plane;
                have_pixel = true;
            }
            break;
        case interleave_separate_source:
            h = std::min(h, 1);
            mask_plane = planes[0];
            // A null data pointer means that the plane was not sent in this call. Plane 1 speaks
            // for the pixel planes as a whole.
            have_mask = planes[0].data != nullptr;
            pixel_planes = planes + 1;
            have_pixel = planes[1].data != nullptr;
            break;
        default:
            return kq_error_rangecheck;
    }
    // No rows to take: the result still reports completion if both counters have reached their
    // ends.
    if (h <= 0) return penum->mask_row >= penum->mask_rows && penum->pixel_row >= penum->pixel_rows;

    int code = 0;
    int mask_used = 0;
    if (have_mask) {
        // These mask rows were drawn in an earlier call whose pixel part failed, and the caller is
        // sending them again. They count as used without being drawn twice.
        if (penum->mask_rows_to_skip >= h) {
            penum->mask_rows_to_skip -= h;
            mask_used = h;
        } else {
            const int skip = penum->mask_rows_to_skip;
            kx_image_plane mp = mask_plane;
            mp.data += static_cast<std::uint64_t>(skip) * mp.raster;
            penum->mask_rows_to_skip = 0;
            code = kx_image_plane_data_rows(penum->mask_info, &mp, h - skip, &mask_used);
            mask_used += skip;
        }
        *rows_used = mask_used;
        // Rows used are counted even when the call failed, so the counter matches what was drawn.
        penum->mask_row += mask_used;
        if (code < 0) return code;
        // A positive code here concerns the mask image alone. Passed on, it would look like the
        // end of the whole image while pixel rows are still due.
        code = 0;
    }
    if (have_pixel) {
        int pixel_used = 0;
        // The pixel image reads the mask through the bitmap, so mask output still held back in the
        // enumerator must be written out first.
        code = kx_image_flush(penum->mask_info);
        if (code >= 0)
            code = kx_image_plane_data_rows(penum->pixel_info, pixel_planes, h, &pixel_used);
        *rows_used = pixel_used;
        penum->pixel_row += pixel_used;
        if (code < 0 && have_mask && pixel_used < mask_used) {
            // The mask rows already drawn are not drawn again.
            const int diff = mask_used - pixel_used;
            // For example, one mask row was used but no pixel row: the skip count becomes 1 and
            // mask_row goes back by 1. When the row is sent again, the mask part is skipped and
            // the pixel part is tried afresh.
            penum->mask_rows_to_skip = diff;
            penum->mask_row -= diff;
        }
    }
    if (penum->mask_row >= penum->mask_rows && penum->pixel_row >= penum->pixel_rows) return 1;
    // Describes the plane for the next row, which may be of the other kind. The caller has to read
    // width and depth again between rows.
    if (penum->interleave_type == interleave_scan_lines) {
        if (planes_next(penum) >= 0) {
            penum->plane_samples[0] = penum->mask_width;
            penum->plane_bits[0] = 1;
        } else {
            penum->plane_samples[0] = penum->pixel_width;
            penum->plane_bits[0] = penum->pixel_info->plane_bits[0];
        }
    }
    return code < 0 ? code : 0;
}

// Mask before pixels, for the same reason as in kx_image3_plane_data; an error in the mask keeps
// the pixels from being flushed.
int kx_image3_flush(kx_image_enum_common_t* info) {
    auto* penum = static_cast<kx_image3_enum_t*>(info);
    int code = kx_image_flush(penum->mask_info);
    if (code >= 0) code = kx_image_flush(penum->pixel_info);
    return code;
}

// Takes down what the begin function built, and does so to the end even if a step fails. The pixel
// side is closed before the mask device whose bitmap it reads. Of several errors the pixel image's
// is returned first, then the mask's, then those from closing. The enumerator is gone afterwards.
int kx_image3_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* penum = static_cast<kx_image3_enum_t*>(info);
    kq_memory_t* mem = penum->memory;
    const int mcode = kx_image_end(penum->mask_info, draw_last);
    const int pcode = kx_image_end(penum->pixel_info, draw_last);
    const int pclose = kq_closedevice(penum->pcdev);
    const int mclose = kq_closedevice(penum->mdev);
    image3_free_buffers(penum, mem, "kx_image3_end_image(mask_data)",
                        "kx_image3_end_image(pixel_data)");
    release_device(penum->pcdev);
    release_device(penum->mdev);
    kq_free_object(mem, penum, "kx_image3_end_image");
    if (pcode < 0) return pcode;
    if (mcode < 0) return mcode;
    if (pclose < 0) return pclose;
    return mclose < 0 ? mclose : 0;
}

// ---- ImageType 3x ---------------------------------------------------------------

namespace {

// -1: b (the later channel) next, 1: a next, 0: either.
int channel_next(const kx_image3x_channel_state_t& a, const kx_image3x_channel_state_t& b) {
    // The same comparison as planes_next, for two channels of which a must lead b. With 200 rows
    // in a and 100 in b, the start gives -200 + 100 < 0, so a is next; after one row of a neither
    // test holds, so either may come; after two c - h1 = 0 and b is next.
    const std::int64_t h1 = a.total_rows, h2 = b.total_rows;
    const std::int64_t c = std::int64_t{a.row} * h2 - std::int64_t{b.row} * h1;
    if (c - h1 >= 0) return -1;
    if (c - h1 + h2 < 0) return 1;
    return 0;
}

void image3x_free_buffers(kx_image3x_enum_t* penum, kq_memory_t* mem, const char* m0,
                          const char* m1, const char* px) {
    if (penum->mask[0].data) kq_free_object(mem, penum->mask[0].data, m0);
    if (penum->mask[1].data) kq_free_object(mem, penum->mask[1].data, m1);
    if (penum->pixel.data) kq_free_object(mem, penum->pixel.data, px);
    penum->mask[0].data = penum->mask[1].data = penum->pixel.data = nullptr;
}

// Drops the references to the DevicePixel spaces made for the masks. Absent masks have none, and
// clearing the pointers keeps a reference from being dropped twice.
void image3x_release_spaces(kx_image3x_enum_t* penum) {
    for (auto& m : penum->mask) {
        if (m.space) rc_decrement(m.space, "kx_image3x(mask space)");
        m.space = nullptr;
    }
}

// Checks one mask against the image and fills its channel.
int check_image3x_mask(const kq_image3x_t* pim, const kq_image3x_mask_t& pimm,
                       const kq_point& pixel_origin, const kq_point& pixel_corner,
                       const kq_int_rect& pixel_rect, kx_image3x_channel_state_t* pmcs,
                       kq_memory_t* mem) {
    const kq_data_image_t& md = pimm.mask_dict;
    const int depth = md.BitsPerComponent;
    // Depth 0 marks a mask that is not present. This is a success, and the other 3x functions
    // recognise the absent mask by the same zero depth.
    if (depth == 0) {
        pmcs->depth = 0;
        pmcs->interleave_type = 0;
        return 0;
    }
    if (md.Height <= 0 || md.Width <= 0) return kq_error_rangecheck;
    switch (pimm.interleave_type) {
        case interleave_chunky:
            if (md.Width != pim->Width || md.Height != pim->Height ||
                depth != pim->BitsPerComponent || pim->format != kq_image_format_chunky)
                return kq_error_rangecheck;
            break;
        case interleave_separate_source:
            // A separate mask may have up to 16 bits, as its samples are passed on without being
            // unpacked here. Scan-line interleaving falls to the default case and is refused for
            // 3x.
            if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 12 && depth != 16)
                return kq_error_rangecheck;
            break;
        default:
            return kq_error_rangecheck;
    }
    if (!check_image3_extent(pim->ImageMatrix, md.ImageMatrix)) return kq_error_rangecheck;
    kq_matrix mi;
    int code = kq_matrix_invert(&md.ImageMatrix, &mi);
    if (code < 0) return code;
    kq_point corner;
    // Besides the origin, the far corner (Width, Height) must land less than half a unit from that
    // of the pixels. This catches a mask that starts at the right place but covers a different
    // area.
    if ((code = kq_point_transform(md.Width, md.Height, &mi, &corner)) < 0) return code;
    if (std::fabs(pixel_origin.x - mi.tx) >= 0.5 || std::fabs(pixel_origin.y - mi.ty) >= 0.5 ||
        std::fabs(pixel_corner.x - corner.x) >= 0.5 || std::fabs(pixel_corner.y - corner.y) >= 0.5)
        return kq_error_rangecheck;
    const kq_int_rect r = mask_rect_for(pixel_rect, pim->Width, pim->Height, md.Width, md.Height);
    pmcs->interleave_type = pimm.interleave_type;
    pmcs->width = r.q.x - r.p.x;
    pmcs->height = r.q.y - r.p.y;
    pmcs->total_rows = md.Height;
    pmcs->depth = depth;
    pmcs->row = pmcs->rows_to_skip = 0;
    if (pimm.interleave_type == interleave_chunky) {
        // Chunky mask samples keep their full depth here, unlike type 3, where they become single
        // bits. The buffer is stored in the channel, so the caller's cleanup finds it even if a
        // later check fails.
        const std::uint64_t bytes =
            (std::uint64_t{static_cast<std::uint32_t>(depth)} * static_cast<std::uint32_t>(pmcs->width) + 7) / 8;
        if (bytes > 0xfffffff0u) return kq_error_vmerror;
        pmcs->data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes) + 2, "kx_begin_image3x(mask data)"));
        if (!pmcs->data) return kq_error_vmerror;
    }
    return 0;
}

// Feeds h rows of one channel, skipping rows already drawn.  Rows fed are
// bounded by the channel's own rows left.
int feed_channel(kx_image3x_channel_state_t& ch, const kx_image_plane& plane, int h, int* used) {
    *used = 0;
    h = std::min(h, ch.height - ch.row + ch.rows_to_skip);
    // A mask that has received its rows takes no more, which is no error, as the pixels may still
    // be going on.
    if (h <= 0) return 0;
    int code = 0;
    if (ch.rows_to_skip >= h) {
        ch.rows_to_skip -= h;
        *used = h;
    } else {
        const int skip = ch.rows_to_skip;
        kx_image_plane p = plane;
        // Steps over rows that an earlier call already drew, so drawing resumes at the first new
        // one.
        p.data += static_cast<std::uint64_t>(skip) * p.raster;
        ch.rows_to_skip = 0;
        int n = 0;
        code = kx_image_plane_data_rows(ch.info, &p, h - skip, &n);
        *used = n + skip;
    }
    ch.row += *used;
    return code;
}

}  // namespace

// Starts the mask as absent. BitsPerComponent is cleared after kq_data_image_t_init so that
// nothing written there by the general initialisation remains.
void kq_image3x_mask_init(kq_image3x_mask_t* pimm) {
    pimm->interleave_type = 0;
    for (float& m : pimm->Matte) m = 0.0f;
    pimm->has_matte = 0;
    kq_data_image_t_init(&pimm->mask_dict, 1);
    pimm->mask_dict.BitsPerComponent = 0;
}

// Both masks begin as absent, so a caller fills in just those it uses.
void kq_image3x_t_init(kq_image3x_t* pim, kq_color_space* pcs) {
    kq_pixel_image_t_init(pim, pcs);
    pim->type = &kq_image_type_3x;
    kq_image3x_mask_init(&pim->masks[0]);
    kq_image3x_mask_init(&pim->masks[1]);
}

// The counterpart of make_mid_default for masks of several bits: depth selects the memory device
// prototype, and a depth without one is refused. The device is returned open, cleared and
// unretained.
int make_midx_default(kx_device** pmidev, kx_device* dev, int width, int height, int depth,
                      kq_memory_t* mem) {
    (void)dev;
    const kx_device_memory* proto = kdev_mem_device_for_bits(depth);
    if (width < 0 || height < 0) return kq_error_rangecheck;
    if (width != 0 && static_cast<std::uint64_t>(height) >
                          std::numeric_limits<std::uint64_t>::max() /
                              static_cast<std::uint64_t>(width))
        return kq_error_vmerror;
    if (!proto) return kq_error_rangecheck;
    std::uint64_t size = 0;
    if (kdev_mem_data_size(proto, width, height, &size) < 0 || size > 0xffffffffu)
        return kq_error_vmerror;
    auto* midev = static_cast<kx_device_memory*>(
        kq_alloc_struct(mem, &st_device_memory, "make_mid_default"));
    if (!midev) return kq_error_vmerror;
    kq_make_mem_device(midev, proto, mem, -1, nullptr);
    midev->bitmap_allocator = mem;
    midev->width = width;
    midev->height = height;
    kx_device_fill_in_procs(midev);
    const int code = midev->procs.open_device(midev);
    if (code < 0) {
        kq_free_object(mem, midev, "make_midx_default");
        return code;
    }
    midev->is_open = 1;
    // Cleared so that places the mask image does not reach hold 0 and not old memory contents.
    for (int y = 0; y < height; ++y) std::memset(midev->line_ptrs[y], 0, midev->raster);
    *pmidev = midev;
    return 0;
}

// Puts a bounding-box device in front of the target and begins the pixel image on it. The mask
// devices and mask images are accepted so that the signature suits makers that do use them.
int make_mcdex_default(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                       const kq_image_common_t* pic, const kq_int_rect* prect,
                       const kx_device_color* pdcolor, const clip_path* pcpath,
                       kq_memory_t* mem, kx_image_enum_common_t** pinfo, kx_device** pmcdev,
                       kx_device*[2], kx_image_enum_common_t*[2], const kq_int_point[2],
                       const kq_image3x_t*) {
    // The masks are not applied: the pixels go to the target, the box is tracked.
    auto* bbdev = static_cast<kx_device_bbox*>(
        kq_alloc_struct(mem, &st_device_bbox, "make_mcdex_default"));
    if (!bbdev) return kq_error_vmerror;
    kx_device_bbox_init(bbdev, dev, mem);
    // With forwarding off, opening or closing the box device leaves the target as it is. The
    // target belongs to the caller and lives on after the image.
    kx_device_bbox_fwd_open_close(bbdev, false);
    const int code = bbdev->procs.begin_typed_image(bbdev, pis, pmat, pic, prect, pdcolor, pcpath,
                                                    mem, pinfo);
    if (code < 0) {
        kq_free_object(bbdev->memory, bbdev, "make_mcdex_default");
        return code;
    }
    *pmcdev = bbdev;
    return 0;
}

int kx_begin_image3x(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                     const kq_image_common_t* pic, const kq_int_rect* prect,
                     const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                     kx_image_enum_common_t** pinfo) {
    return kx_begin_image3x_generic(dev, pis, pmat, pic, prect, pdcolor, pcpath, mem,
                                    make_midx_default, make_mcdex_default, pinfo);
}

// Checks both masks before drawing anything, then makes a colour space, a device and an image for
// each mask present, then the pixel image, and last the table of planes. From the allocation of
// the enumerator on, failures go through the local fail, which can run at any stage.
int kx_begin_image3x_generic(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                             const kq_image_common_t* pic, const kq_int_rect* prect,
                             const kx_device_color* pdcolor, const clip_path* pcpath,
                             kq_memory_t* mem, kx_image3x_make_mid_proc_t make_mid,
                             kx_image3x_make_mcde_proc_t make_mcde,
                             kx_image_enum_common_t** pinfo) {
    const auto* pim = static_cast<const kq_image3x_t*>(pic);
    if (pim->Height < 1 || pim->Width < 1) return kq_error_rangecheck;
    const int ncomp = pim->ColorSpace ? kq_color_space_num_components(pim->ColorSpace) : 0;
    if (ncomp <= 0 || ncomp >= kq_image_max_components) return kq_error_rangecheck;
    auto* penum =
        kq_alloc_struct_object<kx_image3x_enum_t>(mem, &st_image3x_enum, "kx_begin_image3x");
    if (!penum) return kq_error_vmerror;
    penum->memory = mem;
    penum->component_count = ncomp;
    penum->sample_bits = pim->BitsPerComponent;

    // On failure: the mask images begun end undrawn, their devices go, then
    // the buffers and the enumerator.
    auto fail = [&](int err) {
        // Goes from the later mask to the earlier and ends each image before its device is
        // released. It relies on info, mdev, data and space being null until the steps below set
        // them, as the first failures come before any of them.
        for (int i = 1; i >= 0; --i) {
            kx_image3x_channel_state_t& m = penum->mask[i];
            if (m.info) kx_image_end(m.info, false);
            m.info = nullptr;
            release_device(m.mdev);
            m.mdev = nullptr;
        }
        image3x_free_buffers(penum, mem, "kx_begin_image3x(mask[0].data)",
                             "kx_begin_image3x(mask[1].data)", "kx_begin_image3x(pixel.data)");
        image3x_release_spaces(penum);
        kq_free_object(mem, penum, "kx_begin_image3x");
        return err;
    };

    const kq_int_rect pixel_rect =
        prect ? *prect : kq_int_rect{{0, 0}, {pim->Width, pim->Height}};
    kq_matrix mi_pixel;
    int code = kq_matrix_invert(&pim->ImageMatrix, &mi_pixel);
    if (code < 0) return fail(code);
    kq_point pixel_corner;
    if ((code = kq_point_transform(pim->Width, pim->Height, &mi_pixel, &pixel_corner)) < 0)
        return fail(code);
    const kq_point pixel_origin{mi_pixel.tx, mi_pixel.ty};
    for (int i = 0; i < 2; ++i)
        if ((code = check_image3x_mask(pim, pim->masks[i], pixel_origin, pixel_corner, pixel_rect,
                                       &penum->mask[i], mem)) < 0)
            return fail(code);

    // Comes after the mask checks, so a mask that does not fit is refused before the common part
    // is set up.
    if ((code = kx_image_enum_common_init(penum, pim, &image3x_enum_procs, dev, ncomp + 1,
                                          pim->format)) < 0)
        return fail(code);
    penum->pixel.width = pixel_rect.q.x - pixel_rect.p.x;
    penum->pixel.height = pixel_rect.q.y - pixel_rect.p.y;
    penum->pixel.total_rows = pim->Height;
    penum->pixel.row = 0;
    // Just a chunky mask has a data buffer, and only then must colour samples be separated from
    // mask samples. Otherwise the caller's pixel planes are passed on directly.
    if (penum->mask[0].data || penum->mask[1].data) {
        const std::uint64_t bytes =
            (std::uint64_t{static_cast<std::uint32_t>(penum->sample_bits)} *
                 static_cast<std::uint32_t>(penum->pixel.width) * static_cast<std::uint32_t>(ncomp) +
             7) / 8;
        if (bytes > 0xfffffff0u) return fail(kq_error_vmerror);
        penum->pixel.data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes) + 2, "kx_begin_image3x(pixel.data)"));
        if (!penum->pixel.data) return fail(kq_error_vmerror);
    }

    const kq_matrix dmat = device_matrix(pis, pmat);
    kq_int_point origin[2] = {};
    for (int i = 0; i < 2; ++i) {
        kx_image3x_channel_state_t& m = penum->mask[i];
        if (!m.depth) continue;
        const kq_data_image_t& md = pim->masks[i].mask_dict;
        // The mask's samples are treated as raw device pixel values of the given depth. The
        // reference is kept in the channel and dropped by image3x_release_spaces.
        if ((code = kq_cspace_new_DevicePixel(mem, &m.space, m.depth)) < 0) return fail(code);
        kq_matrix mi, mat;
        if ((code = kq_matrix_invert(&md.ImageMatrix, &mi)) < 0) return fail(code);
        kq_matrix_multiply(&mi, &dmat, &mat);
        int w = 0, h = 0;
        if ((code = mask_device_box(mat, md.Width, md.Height, &origin[i], &w, &h)) < 0)
            return fail(code);
        if ((code = make_mid(&m.mdev, dev, w, h, m.depth, mem)) < 0) return fail(code);
        if (dev && dev->icc_profile) {
            // Gives the mask device the target's profile in place of its own. The old reference is
            // dropped before the pointer is overwritten, and the new one is counted because both
            // devices now hold it.
            rc_decrement(m.mdev->icc_profile, "kx_begin_image3x(mask icc)");
            m.mdev->icc_profile = dev->icc_profile;
            rc_increment(m.mdev->icc_profile);
        }
        kq_image1_t i_mask;
        kq_image_t_init(&i_mask, m.space);
        {
            // The copy would replace the type pointer, so it is saved and restored; the depth and
            // the colour space are then set for the mask.
            const kq_image_type_record* type = i_mask.type;
            static_cast<kq_data_image_t&>(i_mask) = md;
            i_mask.type = type;
        }
        i_mask.BitsPerComponent = m.depth;
        i_mask.ColorSpace = m.space;
        // Shifts device space so that the mask's box starts at (0, 0) of its own device, which is
        // sized to that box.
        kq_matrix mmat = dmat;
        mmat.tx -= static_cast<float>(origin[i].x);
        mmat.ty -= static_cast<float>(origin[i].y);
        // The same rectangle that check_image3x_mask used for the channel's width and height; the
        // two must agree or the row counts would not match the image.
        const kq_int_rect mrect =
            prect ? mask_rect_for(pixel_rect, pim->Width, pim->Height, md.Width, md.Height)
                  : kq_int_rect{{0, 0}, {md.Width, md.Height}};
        if ((code = m.mdev->procs.begin_typed_image(m.mdev, pis, &mmat, &i_mask, &mrect, nullptr,
                                                    nullptr, mem, &m.info)) < 0)
            return fail(code);
    }

    kq_image1_t i_pixel;
    kq_image_t_init(&i_pixel, pim->ColorSpace);
    {
        // Kept from the copy, since the 3x type would begin another masked image instead of a
        // plain one.
        const kq_image_type_record* type = i_pixel.type;
        static_cast<kq_pixel_image_t&>(i_pixel) = *pim;
        i_pixel.type = type;
    }
    i_pixel.ImageMask = 0;
    i_pixel.adjust = true;
    i_pixel.Alpha = 0;
    // Entries stay null for absent masks, so a maker has to test them before use.
    kx_device* midevs[2] = {penum->mask[0].mdev, penum->mask[1].mdev};
    kx_image_enum_common_t* minfos[2] = {penum->mask[0].info, penum->mask[1].info};
    if ((code = make_mcde(dev, pis, pmat, &i_pixel, prect, pdcolor, pcpath, mem,
                          &penum->pixel.info, &penum->pcdev, midevs, minfos, origin, pim)) < 0)
        return fail(code);

    // Planes: separate masks first, then the pixel planes; chunky masks
    // widen the first pixel plane.
    const kx_image_enum_common_t* pi = penum->pixel.info;
    // With RGB pixels at 8 bits in one plane, a separate 8-bit mask and a chunky mask, plane 0 is
    // the separate mask with 8 bits and plane 1 carries 24 + 8 = 32.
    int count = 0;
    int added_bits = 0;
    for (const auto& m : penum->mask) {
        if (!m.depth) continue;
        if (m.interleave_type == interleave_separate_source) {
            penum->plane_bits[count] = m.depth;
            // The pointer difference gives the index of the channel, and so the matching mask in
            // the image.
            penum->plane_samples[count] = m.total_rows ? pim->masks[&m - penum->mask].mask_dict.Width : 0;
            ++count;
        } else if (m.interleave_type == interleave_chunky) {
            added_bits += penum->sample_bits;
        } else {
            // check_image3x_mask lets through just the two types above, so this marks an internal
            // inconsistency.
            code = kq_error_Fatal;
        }
    }
    if (code >= 0 && count + pi->plane_count > kq_image_max_planes) code = kq_error_rangecheck;
    // fail does not know about the pixel side, so the pixel image is ended and its device released
    // here, before the masks it may depend on.
    if (code < 0) {
        kx_image_end(penum->pixel.info, false);
        penum->pixel.info = nullptr;
        release_device(penum->pcdev);
        penum->pcdev = nullptr;
        return fail(code);
    }
    for (int i = 0; i < pi->plane_count; ++i) {
        penum->plane_bits[count + i] = pi->plane_bits[i] + (i == 0 ? added_bits : 0);
        penum->plane_samples[count + i] = pi->plane_samples[i];
    }
    penum->plane_count = count + pi->plane_count;
    // Done last, since fail counts on the mask devices being unretained.
    for (auto& m : penum->mask)
        if (m.mdev) kx_device_retain(m.mdev, true);
    kx_device_retain(penum->pcdev, true);
    *pinfo = penum;
    return 0;
}

// Says which planes to send next, using the order mask 0, mask 1, pixels. Without separate masks
// the answer is fixed and the result is 1; otherwise it depends on the row counters and the result
// is 0.
int kx_image3x_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted) {
    const auto* penum = static_cast<const kx_image3x_enum_t*>(info);
    const bool sep0 = penum->mask[0].depth && penum->mask[0].interleave_type == interleave_separate_source;
    const bool sep1 = penum->mask[1].depth && penum->mask[1].interleave_type == interleave_separate_source;
    const int n = penum->plane_count;
    if (!sep0 && !sep1) {
        std::memset(wanted, 0, static_cast<std::size_t>(n));
        wanted[0] = 0xff;
        return 1;
    }
    if (sep0 != sep1) {
        const kx_image3x_channel_state_t& m = sep0 ? penum->mask[0] : penum->mask[1];
        // A single separate mask is plane 0, whichever of the two it is. If either may come next,
        // the mask and the pixels are both asked for.
        const int next = channel_next(m, penum->pixel);
        wanted[0] = next >= 0 ? 0xff : 0;
        std::memset(wanted + 1, next <= 0 ? 0xff : 0, static_cast<std::size_t>(n - 1));
        return 0;
    }
    // With two separate masks, mask 1 is held against the pixels and mask 0 against mask 1. Mask 0
    // therefore runs ahead of mask 1, which runs ahead of the pixels.
    const int c = channel_next(penum->mask[1], penum->pixel);
    const std::uint8_t want0 = channel_next(penum->mask[0], penum->mask[1]) >= 0 ? 0xff : 0;
    if (c > 0) {
        wanted[0] = want0;
        wanted[1] = 0xff;
        std::memset(wanted + 2, 0, static_cast<std::size_t>(n - 2));
    } else if (c == 0) {
        wanted[0] = want0;
        wanted[1] = 0xff;
        std::memset(wanted + 2, 0xff, static_cast<std::size_t>(n - 2));
    } else {
        wanted[0] = wanted[1] = 0;
        std::memset(wanted + 2, 0xff, static_cast<std::size_t>(n - 2));
    }
    return 0;
}

// Sorts the planes into mask and pixel data, feeds the masks and then the pixels. The result is 1
// once the masks present and the pixels have all their rows, 0 while rows are missing and negative
// on error.
int kx_image3x_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                          int height, int* rows_used) {
    auto* penum = static_cast<kx_image3x_enum_t*>(info);
    *rows_used = 0;
    int h = height;
    kx_image_plane mask_planes[2] = {};
    bool mask_has[2] = {false, false};
    int next_plane = 0;
    for (int i = 0; i < 2; ++i) {
        const kx_image3x_channel_state_t& m = penum->mask[i];
        if (m.depth && m.interleave_type == interleave_separate_source) {
            // Separate masks use up the leading planes in order; next_plane then points at the
            // first pixel plane.
            mask_planes[i] = planes[next_plane++];
            mask_has[i] = mask_planes[i].data != nullptr;
            h = std::min(h, 1);
        }
    }
    kx_image_plane pixel_chunk{};
    const kx_image_plane* pixel_planes = planes + next_plane;
    bool pixel_has = pixel_planes[0].data != nullptr;
    const bool chunky0 = penum->mask[0].depth && penum->mask[0].interleave_type == interleave_chunky;
    const bool chunky1 = penum->mask[1].depth && penum->mask[1].interleave_type == interleave_chunky;
    if ((chunky0 || chunky1) && pixel_has) {
        h = std::min(h, 1);
        if (h <= 0 || penum->pixel.row >= penum->pixel.height) return 0;
        const int bps = penum->sample_bits, n = penum->component_count;
        if (!chunky_depth_ok(bps)) return kq_error_rangecheck;
        // A source pixel holds one sample for each chunky mask, then its colour samples. With two
        // chunky masks and RGB that makes 5 samples.
        const int per_pixel = (chunky0 ? 1 : 0) + (chunky1 ? 1 : 0) + n;
        const std::uint8_t* src = pixel_planes[0].data;
        std::uint64_t bit = std::uint64_t{static_cast<std::uint32_t>(bps)} *
                            static_cast<std::uint32_t>(pixel_planes[0].data_x) *
                            static_cast<std::uint32_t>(per_pixel);
        std::uint64_t out = 0, mout = 0;
        for (int x = 0; x < penum->pixel.width; ++x) {
            for (int i = 0; i < 2; ++i) {
                // A mask that is not chunky has no sample in this row, so the read position must
                // not move for it.
                if (!(i == 0 ? chunky0 : chunky1)) continue;
                put_sample(penum->mask[i].data, mout, bps, get_sample(src, bit, bps));
                bit += static_cast<std::uint32_t>(bps);
            }
            // One write position serves both masks because chunky masks have the same depth as the
            // pixels.
            mout += static_cast<std::uint32_t>(bps);
            for (int c = 0; c < n; ++c) {
                put_sample(penum->pixel.data, out, bps, get_sample(src, bit, bps));
                bit += static_cast<std::uint32_t>(bps);
                out += static_cast<std::uint32_t>(bps);
            }
        }
        for (int i = 0; i < 2; ++i)
            if (i == 0 ? chunky0 : chunky1) {
                mask_planes[i] = {penum->mask[i].data, 0, 0};
                mask_has[i] = true;
            }
        // From here on the separated colour samples stand in for the caller's plane, which still
        // has the mask samples mixed in.
        pixel_chunk = {penum->pixel.data, 0, 0};
        pixel_planes = &pixel_chunk;
    }
    if (h <= 0) return 0;

    int code = 0;
    int mask_used[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!mask_has[i]) continue;
        code = feed_channel(penum->mask[i], mask_planes[i], h, &mask_used[i]);
        *rows_used = mask_used[i];
        if (code < 0) return code;
    }
    if (pixel_has) {
        // The mask images may still hold rows back. They are written out first so that a pixel
        // device that reads the masks finds them complete.
        for (int i = 0; i < 2 && code >= 0; ++i)
            if (penum->mask[i].info) code = kx_image_flush(penum->mask[i].info);
        int pixel_used = 0;
        if (code >= 0) {
            // The pixels may have fewer rows left than were offered, and with none left the pixel
            // image is not called at all.
            const int ph = std::min(h, penum->pixel.height - penum->pixel.row);
            if (ph > 0) code = kx_image_plane_data_rows(penum->pixel.info, pixel_planes, ph, &pixel_used);
            penum->pixel.row += pixel_used;
        }
        *rows_used = pixel_used;
        if (code < 0)
            for (int i = 0; i < 2; ++i)
                if (mask_has[i] && mask_used[i] > pixel_used) {
                    // The caller will send the unused rows again. Each mask that got ahead is set
                    // back by the difference and told to skip as many rows: with 1 mask row and 0
                    // pixel rows used, feed_channel passes over that row next time.
                    const int diff = mask_used[i] - pixel_used;
                    penum->mask[i].rows_to_skip = diff;
                    penum->mask[i].row -= diff;
                }
    }
    if (code < 0) return code;
    // The masks count as well as the pixels, so a mask that still has rows to come keeps the image
    // open.
    for (const auto& m : penum->mask)
        if (m.depth && m.row < m.height) return 0;
    return penum->pixel.row >= penum->pixel.height ? 1 : 0;
}

// Masks first, then pixels; the first error ends the flush.
int kx_image3x_flush(kx_image_enum_common_t* info) {
    auto* penum = static_cast<kx_image3x_enum_t*>(info);
    int code = 0;
    for (const auto& m : penum->mask)
        if (m.info && (code = kx_image_flush(m.info)) < 0) return code;
    return kx_image_flush(penum->pixel.info);
}

// Ends the images, closes and releases the devices and frees the buffers, colour spaces and
// enumerator, going on past errors. The pixel device is closed first, since it may read the mask
// devices. An error of the pixel image takes precedence over one from mask 1, and that over one
// from mask 0.
int kx_image3x_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* penum = static_cast<kx_image3x_enum_t*>(info);
    kq_memory_t* mem = penum->memory;
    int mcode[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        if (penum->mask[i].info) mcode[i] = kx_image_end(penum->mask[i].info, draw_last);
    const int pcode = kx_image_end(penum->pixel.info, draw_last);
    kq_closedevice(penum->pcdev);
    for (auto& m : penum->mask)
        if (m.mdev) kq_closedevice(m.mdev);
    image3x_free_buffers(penum, mem, "kx_image3x_end_image(mask[0].data)",
                         "kx_image3x_end_image(mask[1].data)", "kx_image3x_end_image(pixel.data)");
    release_device(penum->pcdev);
    release_device(penum->mask[0].mdev);
    release_device(penum->mask[1].mdev);
    image3x_release_spaces(penum);
    kq_free_object(mem, penum, "kx_image3x_end_image");
    if (pcode < 0) return pcode;
    if (mcode[1] < 0) return mcode[1];
    return mcode[0] < 0 ? mcode[0] : 0;
}

}  // namespace corvane
