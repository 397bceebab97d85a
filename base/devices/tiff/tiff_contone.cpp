// The gray, scaled and colour TIFF devices, on the TIFF layer:
//
//   "tiffgray"    8-bit gray (black is zero), 72 dpi
//   "tiffscaled"  rendered as 8-bit gray at 600 dpi and written 1-bit, the
//                 page reduced by "DownScaleFactor" with error diffusion
//   "tiff12nc"    RGB, 4 bits per sample (24 bits in memory)
//   "tiff24nc"    RGB, 8 bits per sample
//   "tiff48nc"    RGB, 16 bits per sample (not in the device list)
//   "tiff32nc"    CMYK, 8 bits per sample (not in the device list)
//   "tiff64nc"    CMYK, 16 bits per sample (not in the device list)
//
// Every device writes one directory per page into one file; "Compression",
// "MaxStripSize" and "BigEndian" work as for the bilevel devices (the fax
// compressions only at 1 bit, so only for "tiffscaled").
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/devices/fax/min_feature.h"
#include "base/devices/tiff/tiff_common.h"

namespace corvane {

namespace {

// 16-bit CMYK to RGB: each of r, g, b is white less black less its
// colorant, clamped at zero.
int cmyk_16bit_to_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Black sits in the low 16 bits, with the first colorant at bit 48, the second at 32 and the
    // third at 16, which is what the shift 16 * (3 - i) picks. The arithmetic is signed so that
    // heavy ink can go below zero before the clamp: black 0xC000 and first colorant 0x4000 give
    // 65535 - 49152 - 16384 = -1, stored as 0.
    const std::int64_t k = static_cast<std::int64_t>(color & 0xffff);
    for (int i = 0; i < 3; ++i) {
        const std::int64_t v = 65535 - k - static_cast<std::int64_t>((color >> (16 * (3 - i))) & 0xffff);
        rgb[i] = static_cast<kx_color_value>(v < 0 ? 0 : v);
    }
    return 0;
}

// Starts from the standard printer procedures and replaces the ones a TIFF device needs. The
// downscale flag changes nothing but the parameter pair, so a device built with false does not
// take DownScaleFactor from a parameter list.
constexpr kx_device_procs tiff_table(dev_proc_map_rgb_color map_rgb,
                                     dev_proc_map_color_rgb map_color_rgb, bool downscale) {
    kx_device_procs p = prn_std_procs;
    p.open_device = tiff_open;
    p.output_page = tiff_output_page;
    p.close_device = tiff_close;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    p.get_params = downscale ? tiff_get_params_downscale : tiff_get_params;
    p.put_params = downscale ? tiff_put_params_downscale : tiff_put_params;
    return p;
}

// CMYK devices: the colour comes in through map_cmyk_color; decode_color
// gives the four components back and map_color_rgb an RGB view of them.
constexpr kx_device_procs tiff_cmyk_table(dev_proc_map_cmyk_color map_cmyk,
                                          dev_proc_map_color_rgb map_color_rgb,
                                          dev_proc_decode_color decode) {
    // The RGB encoder slot is filled with null here, because colours for these devices are encoded
    // through map_cmyk_color, set just below.
    kx_device_procs p = tiff_table(nullptr, map_color_rgb, false);
    p.map_cmyk_color = map_cmyk;
    p.decode_color = decode;
    return p;
}

constexpr kx_device_procs tiffgray_procs =
    tiff_table(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb, false);
constexpr kx_device_procs tiffscaled_procs =
    tiff_table(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb, true);
// Uses the same 8-bit RGB encoding as the 24-bit device: samples lose their low four bits when
// tiff12_print_page writes them, not when they are drawn.
constexpr kx_device_procs tiff12_procs =
    tiff_table(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb, false);
constexpr kx_device_procs tiff24_procs =
    tiff_table(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb, false);
constexpr kx_device_procs tiffcmyk_procs =
    tiff_cmyk_table(cmyk_8bit_map_cmyk_color, cmyk_8bit_map_color_rgb, cmyk_8bit_map_color_cmyk);
constexpr kx_device_procs tiff64nc_procs =
    tiff_cmyk_table(cmyk_16bit_map_cmyk_color, cmyk_16bit_to_rgb, cmyk_16bit_map_color_cmyk);

// Takes the bits of one sample in memory, not in the file. For 8 this gives a depth of 24, a
// maximum of 255 and 256 levels; for 16 a depth of 48, 65535 and 65536. The shift is done in 32
// bits, so bits must stay below 32.
constexpr kx_device_color_info rgb_info(int bits) {
    const std::uint32_t max = (std::uint32_t{1} << bits) - 1;
    return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 3 * bits, kx_cinfo_no_gray_index,
                              max, max, max + 1, max + 1, "DeviceRGB");
}
// As rgb_info, with four subtractive components. The 3 after the depth is the index of the black
// component, the last of the four.
constexpr kx_device_color_info cmyk_info(int bits) {
    const std::uint32_t max = (std::uint32_t{1} << bits) - 1;
    return kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4 * bits, 3, max, max, max + 1,
                              max + 1, "DeviceCMYK");
}

// Builds a prototype at compile time. Width and height are pixels at the given dpi: 612 at 72 and
// 5100 at 600 are both 8.5 inches. The size handed to the base prototype is that of tiff_printer,
// so that it covers the TIFF fields after the base. The handle starts null, as it is made by the
// first page.
constexpr tiff_printer make_tiff(const char* name, int width, int height, float dpi,
                                 const kx_device_color_info& ci, const kx_device_procs& procs,
                                 int (*print_page)(kx_device_printer*, std::FILE*)) {
    tiff_printer d{};
    static_cast<kx_device_printer&>(d) =
        kx_make_prn_prototype(sizeof(tiff_printer), name, width, height, dpi, dpi, ci, procs,
                              prn_default_page_procs(print_page));
    d.BigEndian = false;
    d.Compression = COMPRESSION_NONE;
    d.MaxStripSize = tiff_default_strip_size;
    d.DownScaleFactor = 1;
    d.AdjustWidth = 0;
    d.MinFeatureSize = 1;
    d.tif = nullptr;
    return d;
}

// An unchecked downcast: pdev must be the base part of a tiff_printer, which holds for the
// prototypes made by make_tiff.
tiff_printer* tiff_of(kx_device_printer* pdev) { return static_cast<tiff_printer*>(pdev); }

// Where the next page of the file would start: the end of a regular file
// (libtiff appends each page there), else the stream position.
std::uint64_t tiff_file_end(std::FILE* file) {
    // A missing stream counts as an empty file. The file's size is preferred to the stream
    // position because libtiff writes through the descriptor, behind the back of the stdio stream.
    if (!file) return 0;
    struct stat st {};
    const int fd = fileno(file);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<std::uint64_t>(st.st_size);
    // Reached for an empty regular file or one that is not regular. ftell gives -1 when there is
    // no position, and that becomes 0 as well.
    const long pos = std::ftell(file);
    return pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

// Measures the page as it lies in memory, before compression or downscaling. A default
// "tiffscaled" page therefore counts as 5100 x 6600 = 33660000 bytes, although its rows are
// written with 1 bit per pixel. A negative height is raised to 0 first, since the cast to unsigned
// would turn it into a huge one.
int check_page_fits_file(kx_device_printer* pdev, std::FILE* file) {
    return tiff_check_page_size(kx_device_raster(pdev, false),
                                static_cast<std::uint64_t>(std::max(pdev->height, 0)),
                                tiff_file_end(file));
}

}  // namespace

// ---- Prototypes ------------------------------------------------------------------------------

const tiff_printer kq_tiffgray_device =
    make_tiff("tiffgray", 612, 792, 72, kx_color_info_gray(8), tiffgray_procs, tiffgray_print_page);
const tiff_printer kq_tiffscaled_device = make_tiff("tiffscaled", 5100, 6600, 600, kx_color_info_gray(8),
                                                    tiffscaled_procs, tiffscaled_print_page);
// The depth is that of the page in memory, 24 bits; the 4-bit samples exist only in the rows
// tiff12_print_page writes.
const tiff_printer kq_tiff12nc_device =
    make_tiff("tiff12nc", 612, 792, 72, rgb_info(8), tiff12_procs, tiff12_print_page);
const tiff_printer kq_tiff24nc_device =
    make_tiff("tiff24nc", 612, 792, 72, rgb_info(8), tiff24_procs, tiff_rgb_print_page);
const tiff_printer kq_tiff48nc_device =
    make_tiff("tiff48nc", 612, 792, 72, rgb_info(16), tiff24_procs, tiff_rgb_print_page);
const tiff_printer kq_tiff32nc_device =
    make_tiff("tiff32nc", 612, 792, 72, cmyk_info(8), tiffcmyk_procs, tiffcmyk_print_page);
const tiff_printer kq_tiff64nc_device =
    make_tiff("tiff64nc", 612, 792, 72, cmyk_info(16), tiff64nc_procs, tiffcmyk_print_page);

// ---- Fields ------------------------------------------------------------------------------------

int tiff_check_page_size(std::uint64_t row_bytes, std::uint64_t height, std::uint64_t position) {
    // An empty page fits anywhere. Returning here also keeps the division below from dividing by
    // zero.
    if (row_bytes == 0 || height == 0) return 0;
    // Must come before the subtraction below, which is unsigned and would wrap for a position past
    // the limit.
    if (position >= tiff_largest_file_position) return_error(kq_error_rangecheck);
    // Divides the room left instead of multiplying rows by bytes, so nothing can overflow. From
    // position 0 with rows of 65536 bytes the quotient is 65535: 65535 rows fit and 65536 are
    // refused.
    if (height > (tiff_largest_file_position - position) / row_bytes)
        return_error(kq_error_rangecheck);
    return 0;
}

// Here bits is the sample size in the file, which may differ from the page's: "tiffscaled" passes
// 1 for a page held in 8 bits. With black as zero, a page byte of 255 and a set output bit both
// mean white, so no row has to be inverted. The result is that of tiff_set_compression.
int tiff_set_gray_fields(kx_device_printer* pdev, TIFF* tif, int bits, unsigned compression,
                         std::int64_t max_strip_size) {
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    return tiff_set_compression(pdev, tif, compression, max_strip_size);
}

// The four samples are stored pixel by pixel with black last, the order the page rows already
// have, so the rows go out without reordering.
int tiff_set_cmyk_fields(kx_device_printer* pdev, TIFF* tif, int bits, unsigned compression,
                         std::int64_t max_strip_size) {
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    return tiff_set_compression(pdev, tif, compression, max_strip_size);
}

// BitsPerSample is left to the caller because it cannot be taken from the device here: "tiff12nc"
// has 8 bits per sample in memory and writes 4.
int tiff_set_rgb_fields(tiff_printer* tdev) {
    TIFFSetField(tdev->tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tdev->tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tdev->tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    return tiff_set_compression(tdev, tdev->tif, tdev->Compression, tdev->MaxStripSize);
}

// ---- Pages ---------------------------------------------------------------------------------------

int tiffgray_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiff_printer* tdev = tiff_of(pdev);
    // Has to come before anything that touches the file or the handle, as no handle is made for a
    // null output.
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    // Checked before the handle is opened, so a page that is too large is refused with the file
    // still untouched.
    int code = check_page_fits_file(pdev, file);
    if (code < 0) return code;
    code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return code;
    // The fields follow kdev_tiff_begin_page because tdev->tif may be null until that call has
    // opened the handle.
    code = tiff_set_gray_fields(pdev, tdev->tif, 8, tdev->Compression, tdev->MaxStripSize);
    if (code < 0) return code;
    // A minimum feature size of 0 leaves the row filter off; it applies to 1-bit samples only.
    return tiff_print_page(pdev, tdev->tif, 0);
}

int tiffcmyk_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiff_printer* tdev = tiff_of(pdev);
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    int code = check_page_fits_file(pdev, file);
    if (code < 0) return code;
    code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return code;
    // One procedure serves both CMYK devices: 32 / 4 gives 8 bits and 64 / 4 gives 16. The max
    // keeps a component count of 0 from dividing by zero.
    const int bits = pdev->color_info.depth / std::max<int>(pdev->color_info.num_components, 1);
    code = tiff_set_cmyk_fields(pdev, tdev->tif, bits, tdev->Compression, tdev->MaxStripSize);
    if (code < 0) return code;
    return tiff_print_page(pdev, tdev->tif, 0);
}

int tiffscaled_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiff_printer* tdev = tiff_of(pdev);
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    int code = check_page_fits_file(pdev, file);
    if (code < 0) return code;
    code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return code;
    // One bit per sample in the file, while the page itself stays 8-bit gray. The downscaler takes
    // the length of its output row from libtiff, so this tag must be set before it runs.
    code = tiff_set_gray_fields(pdev, tdev->tif, 1, tdev->Compression, tdev->MaxStripSize);
    if (code < 0) return code;
    return tiff_downscale_and_print_page(pdev, tdev->tif, static_cast<int>(tdev->DownScaleFactor),
                                         static_cast<int>(tdev->MinFeatureSize),
                                         static_cast<int>(tdev->AdjustWidth));
}

int tiff_rgb_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiff_printer* tdev = tiff_of(pdev);
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    int code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return code;
    // Shared by the 24-bit and 48-bit devices: 24 / 3 gives 8 and 48 / 3 gives 16. It is set
    // before tiff_set_rgb_fields, which ends by choosing the compression and strip size.
    TIFFSetField(tdev->tif, TIFFTAG_BITSPERSAMPLE,
                 pdev->color_info.depth / std::max<int>(pdev->color_info.num_components, 1));
    code = tiff_set_rgb_fields(tdev);
    if (code < 0) return code;
    return tiff_print_page(pdev, tdev->tif, 0);
}

// Has its own row loop instead of calling tiff_print_page, because a row in memory takes 3 bytes
// per pixel and a row in the file one and a half. Each row is read, packed in the same buffer and
// written.
int tiff12_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiff_printer* tdev = tiff_of(pdev);
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    int code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return code;
    TIFF* tif = tdev->tif;
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
    code = tiff_set_rgb_fields(tdev);
    if (code < 0) return code;
    // The checkpoint writes the directory as it stands, so it follows the last tag and precedes
    // the first row.
    tiff_checkpoint_directory(pdev, tif);

    kq_memory_t* mem = pdev->memory;
    const std::uint32_t raster = kx_device_raster(pdev, false);
    // One buffer holds the row as read and as packed, so it takes the larger size. For 3 pixels
    // that is 9 bytes from the page against 5 in the file.
    const std::uint64_t size64 =
        std::max<std::uint64_t>(raster, static_cast<std::uint64_t>(TIFFScanlineSize64(tif)));
    // The bound keeps the narrowing to 32 bits in the allocation below from losing bits. Nothing
    // is held yet, so returning directly leaks nothing.
    if (size64 == 0 || size64 > 0x7fffffff) return_error(kq_error_rangecheck);
    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(size64), "tiff12_print_page"));
    if (!data) return_error(kq_error_vmerror);
    std::memset(data, 0, static_cast<std::size_t>(size64));

    const int width = pdev->width;
    // Failures inside the loop set code and leave it instead of returning, so that the buffer is
    // freed below.
    for (int y = 0; y < pdev->height && code >= 0; ++y) {
        const int n = kdev_prn_copy_scan_lines(pdev, y, data, raster);
        if (n < 0) {
            code = n;
            break;
        }
        // Pairs of pixels r0 g0 b0 r1 g1 b1 into three bytes, in place (the
        // packed row never overtakes the pixels still to be read).
        const std::uint8_t* src = data;
        std::uint8_t* dst = data;
        int x = 0;
        // All six source bytes are copied out before the first store: for the first pair dst and
        // src start at the same byte, so storing dst[1] would destroy g0. Afterwards src moves on
        // 6 bytes and dst 3.
        for (; x + 1 < width; x += 2, src += 6, dst += 3) {
            const std::uint8_t r0 = src[0], g0 = src[1], b0 = src[2];
            const std::uint8_t r1 = src[3], g1 = src[4], b1 = src[5];
            // Each sample keeps its high four bits, cut off and not rounded. The pixels AB CD EF
            // and 10 20 30 become AC E1 23.
            dst[0] = static_cast<std::uint8_t>((r0 & 0xf0) | (g0 >> 4));
            dst[1] = static_cast<std::uint8_t>((b0 & 0xf0) | (r1 >> 4));
            dst[2] = static_cast<std::uint8_t>((g1 & 0xf0) | (b1 >> 4));
        }
        if (x < width) {
            // The last pixel of an odd row has no partner: zero bits pad it.
            const std::uint8_t r0 = src[0], g0 = src[1], b0 = src[2];
            // A single pixel takes 12 bits, so two bytes are written and the low half of the
            // second is zero: 12 34 56 becomes 13 50.
            dst[0] = static_cast<std::uint8_t>((r0 & 0xf0) | (g0 >> 4));
            dst[1] = static_cast<std::uint8_t>(b0 & 0xf0);
        }
        if (TIFFWriteScanline(tif, data, static_cast<std::uint32_t>(y), 0) < 0)
            code = kq_note_error(kq_error_ioerror);
    }
    kq_free_object(mem, data, "tiff12_print_page");
    // The directory is written only when every row went out; after an error the page is left
    // without this step and the first error code is returned.
    if (code >= 0 && !TIFFWriteDirectory(tif)) code = kq_note_error(kq_error_ioerror);
    return code;
}

// ---- Downscaling ------------------------------------------------------------------------------

namespace {

// Per-column flags of the minimum-feature rule: the low three bits hold
// the flags of the row being made, the next three those of the row below,
// so that marks for the row below never meet the row being read.
constexpr std::uint8_t mfs_forced = 1, mfs_above_black = 2, mfs_above_ahead_black = 4;
// The distance between the two groups of flags. mfs_forced, 1, is stored as 8 for the row below
// and becomes 1 again when the flags are shifted down at the end of the output row.
constexpr int mfs_next_row = 3;

}  // namespace

// Collects factor page rows, then makes one output row from them. Each output pixel is the sum of
// its block plus the error passed on by its neighbours, compared with half of a white block; what
// the chosen colour misses goes to pixels not yet made. The tags must already be set, since the
// length of the output row comes from them. All working memory belongs to this call.
int tiff_downscale_and_print_page(kx_device_printer* pdev, TIFF* tif, int factor,
                                  int min_feature_size, int adjust_width) {
    kx_device* dev = pdev;
    kq_memory_t* mem = dev->memory;
    // Keeps the divisions and the modulo below from seeing zero or a negative factor.
    if (factor < 1) factor = 1;
    const std::uint32_t raster = kx_device_raster(dev, false);
    // Rounds down, so columns that do not fill a block are not part of the unadjusted width: 97
    // columns at factor 3 give 32.
    int out_width = dev->width / factor;
    int pad = 0;
    // A width of 1700 is adjusted to 1728 with pad 28. A width of 1736 is cut to 1728 and pad
    // stays 0, so its last columns are simply not read.
    if (adjust_width >= 1) {
        const int adjusted = fax_adjusted_width(out_width);
        if (adjusted < out_width) {
            out_width = adjusted;
        } else {
            pad = adjusted - out_width;
            out_width = adjusted;
        }
    }
    // The padding is added on the input side, where an output column is factor bytes wide: 28
    // columns at factor 3 take 84 bytes in each input row.
    const std::uint64_t pad_bytes = static_cast<std::uint64_t>(pad) * static_cast<std::uint64_t>(factor);
    const std::uint64_t scan = TIFFScanlineSize64(tif);
    // The distance between two input rows in the buffer. For 5100 pixels at factor 3 padded to
    // 1728 columns it is max(5100 + 84, 216) + 2 = 5186, enough for the 1728 x 3 = 5184 bytes the
    // blocks read.
    const std::uint64_t span =
        std::max<std::uint64_t>(raster + pad_bytes, scan) + static_cast<std::uint64_t>(factor) - 1;
    // The factor rows, then the packed output row.
    const std::uint64_t data_size = span * static_cast<std::uint64_t>(factor) + scan + 1;
    // Three entries more than there are columns, so the diffusion can write one place beyond
    // either end of the row without testing for the edge.
    const std::uint64_t error_size = (static_cast<std::uint64_t>(out_width) + 3) * sizeof(std::int64_t);
    // All sizes are worked out in 64 bits and checked here, before they are narrowed for the
    // allocator.
    if (data_size > 0x7fffffff || error_size > 0x7fffffff) return_error(kq_error_rangecheck);

    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(data_size), "tiff_print_page(data)"));
    auto* errors = static_cast<std::int64_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(error_size), "tiff_print_page(errors)"));
    std::uint8_t* flags = nullptr;
    if (min_feature_size >= 2)
        flags = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(out_width) + 1, "tiff_print_page(mfs)"));
    // Releases whichever buffers exist, so it serves both a partly failed allocation and the
    // normal end.
    auto free_all = [&] {
        if (flags) kq_free_object(mem, flags, "tiff_print_page(mfs)");
        if (errors) kq_free_object(mem, errors, "tiff_print_page(errors)");
        if (data) kq_free_object(mem, data, "tiff_print_page(data)");
    };
    if (!data || !errors || (min_feature_size >= 2 && !flags)) {
        free_all();
        return_error(kq_error_vmerror);
    }
    // Done after the allocations, so running out of memory does not leave a checkpointed directory
    // in the file.
    tiff_checkpoint_directory(pdev, tif);
    // 255 is white, so bytes of the input rows that the page does not fill count as white paper.
    std::memset(data, 255, static_cast<std::size_t>(data_size));
    std::fill(errors, errors + out_width + 3, std::int64_t{0});
    if (flags) std::memset(flags, 0, static_cast<std::size_t>(out_width) + 1);

    std::uint8_t* const out = data + span * static_cast<std::uint64_t>(factor);
    std::int64_t* const err = errors + 1;   // columns -1 .. out_width + 1
    // Sums are compared without dividing by the block's area, which loses no precision. At factor
    // 4 the threshold is 2048 and a full white block 4080.
    const std::int64_t threshold = static_cast<std::int64_t>(factor) * factor * 128;
    const std::int64_t full = static_cast<std::int64_t>(factor) * factor * 255;
    // Marks a column for the row below. Columns outside the row are ignored, which cuts a block
    // off at the page edge. It must be called only when flags was allocated.
    auto mark = [&](int x, std::uint8_t flag) {
        if (x >= 0 && x < out_width) flags[x] |= static_cast<std::uint8_t>(flag << mfs_next_row);
    };

    int code = 0;
    for (int y = 0; y < dev->height && code >= 0; ++y) {
        const int in_row = y % factor;
        const int n = kdev_prn_copy_scan_lines(pdev, y, data + span * static_cast<std::uint64_t>(in_row), raster);
        if (n < 0) {
            code = n;
            break;
        }
        // An output row is made when its last input row has arrived. Rows at the bottom that do
        // not fill a block make no output: of 61 rows at factor 3 the last is read but not used.
        if (in_row != factor - 1) continue;
        const int o = y / factor;
        if (pad > 0)
            for (int r = 0; r < factor; ++r)
                std::memset(data + span * static_cast<std::uint64_t>(r) + raster, 255,
                            static_cast<std::size_t>(pad_bytes));

        // Serpentine: even rows left to right, odd rows right to left.
        const int d = (o & 1) == 0 ? 1 : -1;
        // Here carry is the error for the next pixel of this row. The below-ahead share waits in
        // pending for one step, because err at that column still holds the error this row has yet
        // to read.
        std::int64_t carry = 0, pending = 0;
        bool forward_force = false;
        // Starts from black, the zero bit; white pixels set their bits below.
        std::memset(out, 0, static_cast<std::size_t>(scan) + 1);
        for (int i = 0; i < out_width; ++i) {
            const int x = d > 0 ? i : out_width - 1 - i;
            std::int64_t value = carry + err[x];
            const std::uint8_t* block = data + static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(factor);
            for (int r = 0; r < factor; ++r, block += span)
                for (int c = 0; c < factor; ++c) value += block[c];
            bool white;
            if (flags) {
                // Takes this row's flags and clears them, but keeps the upper group, where the
                // previous pixel may already have marked this column for the row below.
                const std::uint8_t f = flags[x] & 7;
                flags[x] &= static_cast<std::uint8_t>(~7u);
                // A forced pixel is black whatever its value. The value is not reduced, so the
                // brightness withheld here passes on to the neighbours. Forced pixels place no
                // marks, which keeps a block from growing beyond 2 x 2.
                if ((f & mfs_forced) || forward_force) {
                    white = false;
                    forward_force = false;
                } else if (value < threshold) {
                    white = false;
                    if ((f & mfs_above_black) && (f & mfs_above_ahead_black)) {
                        mark(x, mfs_above_black);
                        mark(x + d, mfs_above_ahead_black);
                    } else {
                        // A 2 x 2 block: the next pixel, below and below-ahead.
                        forward_force = true;
                        // A black pixel at column 20 of even row 10 forces columns 20 and 21 of
                        // row 11, and forward_force takes column 21 of row 10. On an odd row d is
                        // -1 and the block extends to column 19.
                        mark(x, mfs_forced);
                        mark(x + d, mfs_forced);
                    }
                } else {
                    white = true;
                    // What remains is the error: the wanted sum less the white just printed. For
                    // black nothing is subtracted, as black prints 0.
                    value -= full;
                }
            } else if (value < threshold) {
                white = false;
            } else {
                white = true;
                value -= full;
            }
            // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1.
            if (white) out[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            // 7/16 ahead, 3/16 below-behind, 5/16 below, the rest below-ahead.
            const std::int64_t e7 = value * 7 / 16, e3 = value * 3 / 16, e5 = value * 5 / 16;
            // The divisions round toward zero and the last share takes up the difference, so no
            // error is lost in rounding. An error of -127 splits into -55, -23 and -39, leaving
            // -10.
            carry = e7;
            // The column behind already holds its sum for the next row, so this share is added.
            // Column x was read above, so its old value can be replaced by the next row's.
            err[x - d] += e3;
            err[x] = pending + e5;
            pending = value - e7 - e3 - e5;
        }
        // The marks made for the row below become the current flags, and the upper group is empty
        // again.
        if (flags)
            for (int x = 0; x < out_width; ++x) flags[x] = static_cast<std::uint8_t>(flags[x] >> mfs_next_row);
        // The row number is the output row o, not the page row y.
        if (TIFFWriteScanline(tif, out, static_cast<std::uint32_t>(o), 0) < 0)
            code = kq_note_error(kq_error_ioerror);
    }
    if (code >= 0 && !TIFFWriteDirectory(tif)) code = kq_note_error(kq_error_ioerror);
    free_all();
    return code;
}

}  // namespace corvane
