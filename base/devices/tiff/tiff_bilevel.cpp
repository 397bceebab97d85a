// The bilevel TIFF devices: 1 bit (1 = black, written min-is-white) at
// 204 x 196 dpi, one compression each, changeable with "Compression".
//
//   "tiffcrle"  CCITT modified Huffman        "tiffg3"    CCITT Group 3, 1-D
//   "tiffg32d"  CCITT Group 3, 2-D            "tiffg4"    CCITT Group 4
//   "tifflzw"   LZW                           "tiffpack"  PackBits
//
// The fax devices snap the width to 1728 or 2048 columns ("AdjustWidth" 1);
// "MinFeatureSize" widens thin features as for the raw fax devices.
#include <tiffio.h>

#include "base/devices/tiff/tiff_common.h"

namespace corvane {

namespace {

// Starts from the standard printer procedures and replaces those for opening, page output, closing
// and parameters. tfax_close doubles as the mark by which the shared page output procedure
// recognises this record type.
constexpr kx_device_procs tfax_std_procs() {
    kx_device_procs p = prn_std_procs;
    p.open_device = tfax_open;
    p.output_page = tiff_output_page;
    p.close_device = tfax_close;
    p.get_params = tfax_get_params;
    p.put_params = tfax_put_params;
    return p;
}

// Builds one device's constant record. The default page is 8.5 by 11 inches: 8.5 * 204 = 1734
// columns and 11 * 196 = 2156 rows. The prototype fills just the base part, so the TIFF fields are
// set one by one after it.
constexpr tfax_printer make_tfax(const char* name, std::uint16_t compression, int adjust_width,
                                 int (*print_page)(kx_device_printer*, std::FILE*)) {
    tfax_printer d{};
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(tfax_printer), name, 1734, 2156, 204, 196,
        kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
        tfax_std_procs(), prn_default_page_procs(print_page));
    d.AdjustWidth = adjust_width;
    d.MinFeatureSize = 0;
    d.MaxStripSize = tiff_default_strip_size;
    d.FillOrder = 1;
    d.BigEndian = false;
    d.Compression = compression;
    // A null handle makes tfax_begin_page open one for the first page.
    d.tif = nullptr;
    return d;
}

tfax_printer* tfax_of(kx_device_printer* pdev) { return static_cast<tfax_printer*>(pdev); }

// Begin the page, set the common fields, the device's own tag, then rows.
template <class ExtraTag>
int tfax_print(kx_device_printer* pdev, std::FILE* file, ExtraTag extra) {
    tfax_printer* tdev = tfax_of(pdev);
    // A null output gets no TIFF handle: its rows are read and dropped.
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    int code = tfax_begin_page(tdev, file);
    if (code < 0) return code;
    code = tfax_set_fields(tdev);
    if (code < 0) return code;
    // The extra tags come after tfax_set_fields because libtiff knows the Group 3 and Group 4
    // option tags only once the matching compression is set.
    extra(tdev);
    return tiff_print_page(pdev, tdev->tif, tdev->MinFeatureSize);
}

}  // namespace

const tfax_printer kq_tiffcrle_device =
    make_tfax("tiffcrle", COMPRESSION_CCITTRLE, 1, tiffcrle_print_page);
const tfax_printer kq_tiffg3_device = make_tfax("tiffg3", COMPRESSION_CCITTFAX3, 1, tiffg3_print_page);
const tfax_printer kq_tiffg32d_device =
    make_tfax("tiffg32d", COMPRESSION_CCITTFAX3, 1, tiffg32d_print_page);
const tfax_printer kq_tiffg4_device = make_tfax("tiffg4", COMPRESSION_CCITTFAX4, 1, tiffg4_print_page);
// LZW and PackBits are not bound to the fax page widths, so these two start with AdjustWidth 0.
const tfax_printer kq_tifflzw_device = make_tfax("tifflzw", COMPRESSION_LZW, 0, tifflzw_print_page);
const tfax_printer kq_tiffpack_device =
    make_tfax("tiffpack", COMPRESSION_PACKBITS, 0, tiffpack_print_page);

int tiffcrle_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file, [](tfax_printer*) {});
}

int tiffg3_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file, [](tfax_printer* t) {
        // The "Compression" parameter may have selected another codec, to which this tag would be
        // unknown. Fill bits make each EOL end on a byte boundary.
        if (t->Compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(t->tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    });
}

int tiffg32d_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file, [](tfax_printer* t) {
        // fax_params_of reads these options back: the 2-D flag makes it set K, which is 4 at the
        // default 196 dpi.
        if (t->Compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(t->tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS);
    });
}

int tiffg4_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file, [](tfax_printer* t) {
        if (t->Compression == COMPRESSION_CCITTFAX4) TIFFSetField(t->tif, TIFFTAG_GROUP4OPTIONS, 0);
    });
}

// Puts the bit order back to high bit first, even when the FillOrder parameter is 2 and
// tfax_set_fields has just set the other order.
int tifflzw_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file,
                      [](tfax_printer* t) { TIFFSetField(t->tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB); });
}

int tiffpack_print_page(kx_device_printer* pdev, std::FILE* file) {
    return tfax_print(pdev, file,
                      [](tfax_printer* t) { TIFFSetField(t->tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB); });
}

}  // namespace corvane
