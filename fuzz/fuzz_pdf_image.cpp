// Sampled images and bitmaps on a real "pdfwrite" document: each record of
// the input begins an image through the device's begin_typed_image (type 1
// or 4, mask or colour, any depth, chunky or planar, several matrices),
// sends its rows in pieces of random sizes, possibly fewer than declared,
// and ends it; or copies a bitmap through copy_mono / copy_color /
// fill_mask.  The document is then closed and the heap checked.
//
// Input: a flags byte for the document (bit 0: CompatibilityLevel 1.2,
// bit 1: a 2-inch page, bit 2: MaxInlineImageSize 0, bit 3: MaxClipPathSize
// 50, bit 4: CompatibilityLevel 1.4), then records:
// kind byte (low 2 bits: 0 image, 1 copy_mono, 2 copy_color, 3 fill_mask;
// bit 2: ImageType 4, bit 3: mask, bit 4: planar, bit 5: Interpolate,
// bit 6: inverted Decode, bit 7: the last record; bits 2 and 3 together: a
// masked image, ImageType 3, or 3x with an 8-bit soft mask when bit 7 of
// the colour space byte is set), colour space byte (gray, RGB, CMYK,
// Indexed), depth byte, width and height (1 to 96), matrix byte, a
// row-piece byte, then the sample bytes the record needs (taken as far as
// the input goes).  A masked image has a mask-scale byte (the mask has 1
// or 2 samples a data sample each way, Decode [1 0] on bit 2) after the
// row-piece byte, and its rows come as the enumerator asks for them:
// mask rows and data rows from the input in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/image/image3.h"
#include "base/image/image4.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

constexpr int fpi_max_records = 12;
constexpr int fpi_max_side = 96;

kq_color_space* fpi_space(kq_memory_t* mem, int which, int bpc) {
    switch (which & 3) {
    case 0: return kq_cspace_new_DeviceGray(mem);
    case 1: return kq_cspace_new_DeviceRGB(mem);
    case 2: return kq_cspace_new_DeviceCMYK(mem);
    default: {
        kq_color_space* base = kq_cspace_new_DeviceRGB(mem);
        if (!base) return nullptr;
        const int entries = bpc >= 8 ? 256 : 1 << bpc;
        auto* table = kq_alloc_string(mem, static_cast<std::uint32_t>(entries * 3), "fuzz pdf_image");
        kq_color_space* pcs = nullptr;
        if (table) {
            for (int i = 0; i < entries * 3; ++i) table[i] = static_cast<std::uint8_t>(i * 37);
            if (kq_cspace_build_Indexed(&pcs, base, entries, table,
                                        static_cast<std::uint32_t>(entries * 3), mem) < 0) {
                kq_free_string(mem, table, static_cast<std::uint32_t>(entries * 3), "fuzz pdf_image");
                pcs = nullptr;
            }
        }
        rc_decrement_cs(base, "fuzz pdf_image");
        return pcs;
    }
    }
}

void fpi_matrix(kq_pixel_image_t* im, int which, int w, int h) {
    switch (which & 3) {
    case 0: im->ImageMatrix = {w / 72.0f, 0, 0, -h / 72.0f, 0, static_cast<float>(h)}; break;
    case 1: im->ImageMatrix = {0, w / 50.0f, h / 60.0f, 0, -3, -5}; break;   // turned
    case 2: im->ImageMatrix = {1, 1, 1, 1, 0, 0}; break;                    // singular
    default: im->ImageMatrix = {w / 200.0f, 0.3f, -0.2f, h / 150.0f, 7, 9}; break;
    }
}

void fpi_image(kx_device* d, kq_state* pgs, kq_memory_t* mem, input_reader& in, std::uint8_t kind) {
    const int space = in.byte();
    static const int depths[] = {1, 2, 4, 8, 12, 16};
    const int bpc = depths[in.byte() % 6];
    const int w = in.range(1, fpi_max_side), h = in.range(1, fpi_max_side);
    const int matrix = in.byte();
    const int piece = in.range(1, 16);
    const bool mask = (kind & 8) != 0;
    kq_color_space* pcs = mask ? nullptr : fpi_space(mem, space, bpc);
    if (!mask && !pcs) return;
    kq_image1_t im1;
    kq_image4_t im4;
    kq_pixel_image_t* pim = &im1;
    if (kind & 4) {
        kq_image4_t_init(&im4, pcs);
        im4.color_key_is_range = space & 4 ? 1 : 0;
        for (std::uint32_t& k : im4.color_key) k = static_cast<std::uint32_t>(space >> 3);
        pim = &im4;
    } else if (mask) {
        kq_image_t_init_mask_adjust(&im1, true, true);
    } else {
        kq_image_t_init(&im1, pcs);
    }
    kq_pixel_image_t& im = *pim;
    im.Width = w;
    im.Height = h;
    im.BitsPerComponent = mask ? 1 : bpc;
    im.Interpolate = (kind & 0x20) ? 1 : 0;
    const int ncomp = mask ? 1 : kq_color_space_num_components(pcs);
    if (kind & 0x40) {
        for (int i = 0; i < ncomp; ++i) {
            im.Decode[2 * i] = 1.0f;
            im.Decode[2 * i + 1] = 0.0f;
        }
    }
    const bool planar = (kind & 0x10) != 0 && ncomp > 1;
    if (planar) im.format = kq_image_format_component_planar;
    fpi_matrix(&im, matrix, w, h);
    kx_device_color color;
    set_nonclient_dev_color(&color, static_cast<kx_color_index>(space * 0x10101));
    kx_image_enum_common_t* info = nullptr;
    const int code = d->procs.begin_typed_image(d, pgs, nullptr, pim, nullptr, &color, nullptr, mem, &info);
    // The caller keeps the colour space until the image ends, as the
    // image operators do.
    if (code < 0 || !info) {
        if (pcs) rc_decrement_cs(pcs, "fuzz pdf_image");
        return;
    }
    const int planes = planar ? ncomp : 1;
    const int bits_per_row = w * im.BitsPerComponent * (planar ? 1 : ncomp);
    const auto row_bytes = static_cast<std::size_t>((bits_per_row + 7) / 8);
    int rows = 0;
    while (rows < h && in.rest_size() > 0) {
        const int n = std::min(piece, h - rows);
        std::vector<bytes> data(static_cast<std::size_t>(planes));
        const std::uint8_t* ptrs[kq_image_max_components] = {};
        for (int p = 0; p < planes; ++p) {
            data[static_cast<std::size_t>(p)] = in.take(row_bytes * static_cast<std::size_t>(n));
            data[static_cast<std::size_t>(p)].resize(row_bytes * static_cast<std::size_t>(n));
            ptrs[p] = data[static_cast<std::size_t>(p)].data();
        }
        if (kx_image_data(info, ptrs, 0, static_cast<std::uint32_t>(row_bytes), n) < 0) break;
        rows += n;
    }
    (void)kx_image_end(info, 1);
    if (pcs) rc_decrement_cs(pcs, "fuzz pdf_image");
}

// A masked image: ImageType 3 with a 1-bit mask, or 3x with an 8-bit
// soft mask, each a separate source.
void fpi_masked_image(kx_device* d, kq_state* pgs, kq_memory_t* mem, input_reader& in) {
    const int space = in.byte();
    static const int depths[] = {1, 2, 4, 8, 12, 16};
    const int bpc = depths[in.byte() % 6];
    const int w = in.range(1, fpi_max_side), h = in.range(1, fpi_max_side);
    const int matrix = in.byte();
    const int piece = in.range(1, 16);
    const int mask_shape = in.byte();
    const int scale = 1 + (mask_shape & 1);
    const bool soft = (space & 0x80) != 0;
    kq_color_space* pcs = fpi_space(mem, space, bpc);
    if (!pcs) return;
    kq_image3_t im3;
    kq_image3x_t im3x;
    kq_pixel_image_t* pim;
    kq_data_image_t* md;
    if (soft) {
        kq_image3x_t_init(&im3x, pcs);
        kq_image3x_mask_t& m = im3x.masks[mask_shape & 2 ? 1 : 0];
        m.interleave_type = interleave_separate_source;
        m.has_matte = (mask_shape & 8) ? 1 : 0;
        for (float& v : m.Matte) v = 0.5f;
        md = &m.mask_dict;
        pim = &im3x;
    } else {
        kq_image3_t_init(&im3, pcs, interleave_separate_source);
        md = &im3.mask_dict;
        pim = &im3;
    }
    pim->Width = w;
    pim->Height = h;
    pim->BitsPerComponent = bpc;
    fpi_matrix(pim, matrix, w, h);
    md->Width = w * scale;
    md->Height = h * scale;
    md->BitsPerComponent = soft ? 8 : 1;
    md->Decode[0] = mask_shape & 4 ? 1.0f : 0.0f;
    md->Decode[1] = mask_shape & 4 ? 0.0f : 1.0f;
    md->ImageMatrix = pim->ImageMatrix;
    kq_matrix_scale(&md->ImageMatrix, scale, scale, &md->ImageMatrix);
    kx_device_color color;
    set_nonclient_dev_color(&color, 0);
    kx_image_enum_common_t* info = nullptr;
    const int code = d->procs.begin_typed_image(d, pgs, nullptr, pim, nullptr, &color, nullptr, mem, &info);
    if (code < 0 || !info) {
        rc_decrement_cs(pcs, "fuzz pdf_image");
        return;
    }
    const int ncomp = kq_color_space_num_components(pcs);
    const auto mask_bytes = static_cast<std::size_t>((md->Width * md->BitsPerComponent + 7) / 8);
    const auto row_bytes = static_cast<std::size_t>((w * bpc * ncomp + 7) / 8);
    const int mask_plane = 0;   // a separate-source mask is the first plane
    const int planes = info->plane_count;
    int budget = 4 * (md->Height + h) + 8;
    while (budget-- > 0 && in.rest_size() > 0) {
        std::uint8_t wanted[kq_image_max_planes] = {};
        (void)kx_image_planes_wanted(info, wanted);
        kx_image_plane pl[kq_image_max_planes] = {};
        std::vector<bytes> rows(static_cast<std::size_t>(planes));
        const int n = std::min(piece, 4);
        bool any = false;
        for (int p = 0; p < planes && p < kq_image_max_planes; ++p) {
            if (!wanted[p]) continue;
            const std::size_t size = (p == mask_plane && planes > 1 ? mask_bytes : row_bytes) * static_cast<std::size_t>(n);
            rows[static_cast<std::size_t>(p)] = in.take(size);
            rows[static_cast<std::size_t>(p)].resize(size);
            pl[p] = {rows[static_cast<std::size_t>(p)].data(), 0,
                     static_cast<std::uint32_t>(size / static_cast<std::size_t>(n))};
            any = true;
        }
        if (!any) break;
        int used = 0;
        const int r = kx_image_plane_data_rows(info, pl, n, &used);
        if (r != 0) break;
    }
    (void)kx_image_end(info, 1);
    rc_decrement_cs(pcs, "fuzz pdf_image");
}

void fpi_bitmap(kx_device* d, input_reader& in, std::uint8_t kind) {
    const int w = in.range(1, fpi_max_side), h = in.range(1, fpi_max_side);
    const int x = in.range(-20, 200), y = in.range(-20, 200);
    const int c0 = in.byte(), c1 = in.byte();
    const int depth = (kind & 3) == 2 ? 24 : 1;
    const int raster = ((w * depth + 7) / 8 + 7) & ~7;
    bytes bits = in.take(static_cast<std::size_t>(raster) * static_cast<std::size_t>(h));
    bits.resize(static_cast<std::size_t>(raster) * static_cast<std::size_t>(h));
    const auto id = static_cast<kx_bitmap_id>(in.byte() & 3 ? in.byte() + 1 : 0);
    const auto colour = [](int c) -> kx_color_index {
        return c == 255 ? kx_no_color_index : static_cast<kx_color_index>(c * 0x10203);
    };
    switch (kind & 3) {
    case 1:
        (void)d->procs.copy_mono(d, bits.data(), 0, raster, id, x, y, w, h, colour(c0), colour(c1));
        break;
    case 2: (void)d->procs.copy_color(d, bits.data(), 0, raster, id, x, y, w, h); break;
    default: {
        kx_device_color color;
        set_nonclient_dev_color(&color, colour(c0));
        (void)d->procs.fill_mask(d, bits.data(), 0, raster, id, x, y, w, h, &color, 1, kq_lop_default,
                                 nullptr);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 18)) return 0;
    input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    {
        fuzz_env env;
        if (kq_iodev_init(env.mem()) < 0) fuzz_fail("pdf_image", "no I/O devices");
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, env.mem()) < 0) fuzz_fail("pdf_image", "no device");
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", "/dev/null");
        if (flags & 1) pdev->CompatibilityLevel = 1.2f;
        if (flags & 4) pdev->MaxInlineImageSize = 0;
        if (flags & 8) pdev->MaxClipPathSize = 50;
        if (flags & 16) pdev->CompatibilityLevel = 1.4f;
        kq_state* pgs = kq_state_alloc(env.mem());
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) fuzz_fail("pdf_image", "the writer did not open");
        for (int r = 0; r < fpi_max_records && in.rest_size() > 0; ++r) {
            const std::uint8_t kind = in.byte();
            if ((kind & 3) == 0 && (kind & 0x0C) == 0x0C)
                fpi_masked_image(d, pgs, env.mem(), in);
            else if ((kind & 3) == 0)
                fpi_image(d, pgs, env.mem(), in, kind);
            else
                fpi_bitmap(d, in, kind);
            if (kind & 0x80) break;
        }
        (void)kq_output_page(pgs, 1, 1);
        kq_state_free_chain(pgs);
        // The profile the default route gave the device is the caller's to drop.
        if (pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "fuzz pdf_image");
            pdev->icc_profile = nullptr;
        }
        (void)kq_closedevice(d);
        rc_decrement(d, "fuzz pdf_image");
        kq_iodev_finit(env.mem());
        env.finish("pdf_image");
    }
    return 0;
}
