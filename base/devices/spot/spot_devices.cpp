// The sample spot-colour devices and their PCX separation files.
#include "base/devices/spot/spot_devices.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/color/devn_compress.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pcx/pcx_device.h"
#include "base/platform/kp_unix.h"

namespace corvane {

// Defines two printer devices whose pixels pack several colorants, and writes each printed page as
// raw separation files that are then turned into PCX files. Colours are packed by
// spotcmyk_encode_color, first component highest, and spotcmyk_print_page relies on that order
// when repack_data cuts the components out again. devn_params holds the names, component order and
// bits per component shared by these steps. spotcmyk_put_params keeps the pixel depth in step with
// the component count. Separation names belong to one device: copying duplicates them and the
// finalizer frees them.
const kq_struct_type_t st_spotcmyk_device =
    kq_make_struct_type<kq_spotcmyk_device>("spotcmyk_device", spotcmyk_device_finalize);

namespace {

kq_spotcmyk_device* spot_of(kx_device* dev) { return static_cast<kq_spotcmyk_device*>(dev); }

// Names are allocated on copying and freed in the finalizer through this one function, so both use
// the same allocator. A device without memory gives null.
kq_memory_t* names_memory(const kx_device* dev) { return dev->memory ? kq_memory_stable(dev->memory) : nullptr; }

// A copy of a live device gets copies of its separation names and starts a
// compressed colour list of its own, so that each device frees only what
// it holds.
int spotcmyk_finish_copydevice(kx_device* dev, const kx_device* from) {
    const int code = kx_default_finish_copydevice(dev, from);
    if (code < 0) return code;
    kx_devn_params& p = spot_of(dev)->devn_params;
    // These pointers came over with the copied struct and still belong to the source device. They
    // are cleared before anything below can fail, so that finalizing the copy does not free them.
    p.color_list = nullptr;
    p.pdf14_color_list = nullptr;
    p.pdf14_names.num_separations = 0;
    kq_memory_t* mem = names_memory(dev);
    for (int k = 0; k < p.separations.num_separations; ++k) {
        devn_separation_name& n = p.separations.names[k];
        // An empty name still gets one byte, so a null result here means that there was no memory.
        auto* copy = mem ? static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n.size ? std::uint32_t(n.size) : 1,
                                                                     "spotcmyk_finish_copydevice"))
                         : nullptr;
        if (!copy) {
            // Names from k on still point at the source's bytes. Cutting the count to k leaves the
            // copy with just the names it owns.
            p.separations.num_separations = k;
            return_error(kq_error_vmerror);
        }
        if (n.size) std::memcpy(copy, n.data, std::size_t(n.size));
        n.data = copy;
    }
    return 0;
}

// Starts from an empty table, so a procedure not set here stays null.
constexpr kx_device_procs spot_procs(dev_proc_get_color_mapping_procs mapping) {
    kx_device_procs p{};
    p.open_device = spotcmyk_prn_open;                          // open_device
    p.output_page = kdev_prn_output_page;                       // output_page
    p.close_device = kdev_prn_close;                            // close_device
    p.get_params = spotcmyk_get_params;                         // get_params
    p.put_params = spotcmyk_put_params;                         // put_params
    p.finish_copydevice = spotcmyk_finish_copydevice;           // finish_copydevice
    p.get_page_device = kx_page_device_get_page_device;         // get_page_device
    p.get_color_mapping_procs = mapping;                        // get_color_mapping_procs
    p.get_color_comp_index = spotcmyk_get_color_comp_index;     // get_color_comp_index
    p.encode_color = spotcmyk_encode_color;                     // encode_color
    p.decode_color = spotcmyk_decode_color;                     // decode_color
    p.ret_devn_params = spotcmyk_ret_devn_params;               // ret_devn_params
    return p;
}

// Both devices start with 4 components and room for 64. The depth passed in must be what
// bpc_to_depth gives for 4 components of bpc bits, or the first spotcmyk_put_params would change
// it.
constexpr kq_spotcmyk_device make_spot(const char* name, int depth, std::uint32_t max_value, int bpc,
                                       const char* const* process_names, int process_count,
                                       dev_proc_get_color_mapping_procs mapping) {
    kq_spotcmyk_device d{};
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(kq_spotcmyk_device), name, 612, 792, 72, 72,
        kx_make_color_info(64, 4, kx_cinfo_polarity_subtractive, depth, kx_cinfo_no_gray_index, max_value,
                           max_value, max_value + 1, max_value + 1, "DeviceN"),
        spot_procs(mapping), prn_default_page_procs(spotcmyk_print_page));
    d.struct_type = &st_spotcmyk_device;
    d.devn_params.bits_per_comp = bpc;
    d.devn_params.process_names = process_names;
    d.devn_params.process_count = process_count;
    d.devn_params.max_separations = 0;
    d.devn_params.page_spot_colors = -1;
    // Each component starts in its own place. spotcmyk_print_page looks for this order to decide
    // whether the process colours can share one file.
    for (int i = 0; i < kx_max_process_names + kx_max_separations; ++i) d.devn_params.order_map[i] = i;
    return d;
}

}  // namespace

const kq_spotcmyk_device spotcmyk_device_prototype =
    make_spot("spotcmyk", 4, 1, 1, DeviceCMYKComponents, 4, get_spotcmyk_color_mapping_procs);
// With no process names and a process count of 0, this device prints no combined process file; its
// colorants go to separation files.
const kq_spotcmyk_device devicen_device_prototype =
    make_spot("devicen", 32, 255, 8, nullptr, 0, get_devicen_color_mapping_procs);

void spotcmyk_device_finalize(kq_memory_t* memory, void* vdev) {
    auto* dev = static_cast<kq_spotcmyk_device*>(vdev);
    // Has to be fetched while the device still has its memory pointer, and the base finalizer runs
    // last for the same reason.
    kq_memory_t* mem = names_memory(dev);
    free_separation_names(mem, &dev->devn_params.separations);
    free_compressed_color_list(mem, dev->devn_params.color_list);
    // Cleared once freed, so no pointer to a released list stays in the device.
    dev->devn_params.color_list = nullptr;
    free_separation_names(mem, &dev->devn_params.pdf14_names);
    free_compressed_color_list(mem, dev->devn_params.pdf14_color_list);
    dev->devn_params.pdf14_color_list = nullptr;
    kx_device_finalize(memory, vdev);
}

// ---- Device procedures ------------------------------------------------------------------

kx_devn_params* spotcmyk_ret_devn_params(kx_device* dev) { return &spot_of(dev)->devn_params; }

// The masks are set after the printer's open, from the depth and component count in force by then,
// and the result of the open is returned unchanged.
int spotcmyk_prn_open(kx_device* pdev) {
    const int code = kdev_prn_open(pdev);
    set_linear_color_bits_mask_shift(pdev);
    pdev->color_info.separable_and_linear = kx_cinfo_sep_lin;
    return code;
}

int spotcmyk_get_params(kx_device* pdev, kq_param_list* plist) {
    const int code = kdev_prn_get_params(pdev, plist);
    if (code < 0) return code;
    return devn_get_params(pdev, plist, &spot_of(pdev)->devn_params, nullptr);
}

int spotcmyk_put_params(kx_device* pdev, kq_param_list* plist) {
    kx_devn_params& p = spot_of(pdev)->devn_params;
    // An error of the compositor's spot keys comes after the other keys
    // took effect, so the depth is brought up to date whatever the result
    // (after any other error nothing changed and neither does the depth).
    const int code = devn_printer_put_params(pdev, plist, &p, nullptr);
    // The pixel must hold every component: without this a device with more
    // components than its prototype would keep a depth too small for its
    // colour indices.  At most 64 bits a pixel.
    kx_device_color_info& ci = pdev->color_info;
    // The floor of 1 keeps the division on the next line from dividing by zero.
    const int bpc = std::max(p.bits_per_comp, 1);
    // At 8 bits a component at most 8 components fit; further ones are cut off.
    ci.num_components = std::min(ci.num_components, 64 / bpc);
    const int depth = bpc_to_depth(ci.num_components, bpc);
    // Going from 4 to 6 components of 8 bits takes the depth from 32 to 48. The device is closed
    // while it still has the old depth, and the masks are set again for the new one.
    if (depth != ci.depth) {
        kq_closedevice(pdev);
        ci.depth = static_cast<std::uint8_t>(depth);
        set_linear_color_bits_mask_shift(pdev);
    }
    return code;
}

// Fills the pixel from the low end, so spare bits stay 0 at the top. At 1 bit each, full, none,
// none, full packs to binary 1001, which is 9.
kx_color_index spotcmyk_encode_color(kx_device* dev, const kx_color_value colors[]) {
    const int bpc = spot_of(dev)->devn_params.bits_per_comp;
    const int drop = 16 - bpc;
    kx_color_index color = 0;
    for (int i = 0; i < dev->color_info.num_components; ++i) {
        color <<= bpc;
        color |= colors[i] >> drop;
    }
    // Flipping the lowest bit moves a real colour off the reserved value, at the cost of one step
    // in the last component.
    return color == kx_no_color_index ? color ^ 1 : color;
}

// Unpacks from the last component, which is lowest, back to the first. Fields return to the top
// bits with zeros below, so 0xff becomes 0xff00; encoding that again gives the same field.
int spotcmyk_decode_color(kx_device* dev, kx_color_index color, kx_color_value* out) {
    const int bpc = spot_of(dev)->devn_params.bits_per_comp;
    const int drop = 16 - bpc;
    const kx_color_index mask = (kx_color_index{1} << bpc) - 1;
    for (int i = dev->color_info.num_components - 1; i >= 0; --i) {
        out[i] = static_cast<kx_color_value>((color & mask) << drop);
        color >>= bpc;
    }
    return 0;
}

int spotcmyk_get_color_comp_index(kx_device* dev, const char* pname, int name_size, int component_type) {
    return devn_get_color_comp_index(dev, &spot_of(dev)->devn_params, nullptr, pname, name_size, component_type, 1);
}

const kx_cm_color_map_procs* get_spotcmyk_color_mapping_procs(const kx_device*) { return &spotCMYK_procs; }
const kx_cm_color_map_procs* get_devicen_color_mapping_procs(const kx_device*) { return &spotCMYK_procs; }

// ---- Page output ---------------------------------------------------------------------

int bpc_to_depth(int ncomp, int bpc) {
    // Rows are 1 to 4 components, columns 1 to 8 bits. A 0 marks the widths 3, 6 and 7, which have
    // no layout here.
    static const int depths[4][8] = {
        {1, 2, 0, 4, 8, 0, 0, 8},
        {2, 4, 0, 8, 16, 0, 0, 16},
        {4, 8, 0, 16, 16, 0, 0, 24},
        {4, 8, 0, 16, 32, 0, 0, 32},
    };
    if (ncomp <= 4 && bpc <= 8) return ncomp <= 0 || bpc <= 0 ? 0 : depths[ncomp - 1][bpc - 1];
    // Larger pixels round up to whole bytes: 5 components of 1 bit give 12 & 0xf8 = 8, and 6 of 8
    // bits give 55 & 0xf8 = 48.
    return (ncomp * bpc + 7) & 0xf8;
}

// Copies one field of bit_width bits, starting shift bits above the bottom of each pixel, into
// tightly packed output and returns the bytes written. Depths below 8 must divide 8, so that no
// pixel crosses a byte; larger depths and widths are taken as whole bytes, highest first.
int repack_data(const std::uint8_t* source, std::uint8_t* dest, int depth, int shift, int bit_width, int npixel) {
    // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask directly.
    const std::uint64_t mask = bit_width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bit_width) - 1;
    std::uint8_t* out = dest;
    int out_bit = 0;             // bits used in *out when packing narrow fields
    std::uint32_t in_bit = 0;    // bit position of the next narrow pixel
    for (int x = 0; x < npixel; ++x) {
        std::uint64_t pixel = 0;
        if (depth < 8) {
            const std::uint8_t byte = source[in_bit >> 3];
            pixel = (byte >> (8 - depth - int(in_bit & 7))) & ((1u << depth) - 1);
            in_bit += static_cast<std::uint32_t>(depth);
        } else {
            for (int j = 0; j < depth / 8; ++j) pixel = (pixel << 8) | *source++;
        }
        const std::uint64_t value = (pixel >> shift) & mask;
        if (bit_width >= 8) {
            for (int j = bit_width / 8 - 1; j >= 0; --j) *out++ = static_cast<std::uint8_t>(value >> (8 * j));
        } else {
            // Fields are ORed in and the caller reuses its buffer for each row, so a byte has to
            // be cleared before its first field.
            if (out_bit == 0) *out = 0;
            *out |= static_cast<std::uint8_t>(value << (8 - bit_width - out_bit));
            out_bit += bit_width;
            // The test works because narrow widths divide 8: fields fill a byte exactly and none
            // runs into the next.
            if (out_bit >= 8) {
                ++out;
                out_bit = 0;
            }
        }
    }
    if (out_bit) ++out;   // the partial byte, its low bits clear
    return static_cast<int>(out - dest);
}

void devn_pcx_write_rle(const std::uint8_t* from, const std::uint8_t* end, int step, std::FILE* file) {
    pcx_write_rle(from, end, step, file);
}

namespace {

// Where the header's fields sit.
enum : int {
    hdr_manuf = 0, hdr_version = 1, hdr_encoding = 2, hdr_bpp = 3, hdr_x1 = 4, hdr_y1 = 6, hdr_x2 = 8,
    hdr_y2 = 10, hdr_hres = 12, hdr_vres = 14, hdr_palette = 16, hdr_nplanes = 65, hdr_bpl = 66,
    hdr_palinfo = 68, hdr_size = 128,
};

// PCX stores its 16-bit numbers low byte first. Bits above the low 16 are dropped.
void put_le16(std::uint8_t* p, int v) {
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
}

// How a raw row becomes PCX data: RGB triples split into three byte planes, bytes passed through,
// 4-bit pixels split into four bit planes, or bytes passed through with a gray palette after the
// last row.
enum class pcx_rows { planes_3x8, as_read, bit_planes_4, as_read_gray_palette };

// PCX wants an even number of bytes per line in each plane: 77 becomes 78.
int round_even(int n) { return n + (n & 1); }

// The 128-byte prototype: manufacturer 10, version 0, encoding 1.
void pcx_header_prototype(std::uint8_t* h) {
    std::memset(h, 0, hdr_size);
    h[hdr_manuf] = 10;
    h[hdr_version] = 0;
    h[hdr_encoding] = 1;
}

void write_bytes(std::FILE* f, const std::uint8_t* p, std::size_t n) { std::fwrite(p, 1, n, f); }

}  // namespace

// Reads raw rows of pcmlinelength bytes from filename and writes the PCX file beside it with
// ".pcx" added. The raw file must be complete on disk before the call, and it is left there
// afterwards.
int devn_write_pcx_file(kx_device* pdev, const char* filename, int ncomp, int bpc, int pcmlinelength) {
    std::uint8_t header[hdr_size];
    pcx_header_prototype(header);
    const int width = pdev->width;
    pcx_rows rows;
    int bpl;
    if (ncomp == 3 && bpc == 8) {
        header[hdr_version] = 5, header[hdr_bpp] = 8, header[hdr_nplanes] = 3, put_le16(header + hdr_palinfo, 1);
        bpl = round_even(width);
        rows = pcx_rows::planes_3x8;
    } else if (ncomp == 4 && bpc == 1) {
        // The four 1-bit components of a pixel form a number from 0 to 15, used directly as an
        // index into the 16 palette entries of 3 bytes.
        header[hdr_version] = 2, header[hdr_bpp] = 4, header[hdr_nplanes] = 1;
        std::memcpy(header + hdr_palette, pcx_cmyk_palette, 48);
        bpl = round_even(pcmlinelength);
        rows = pcx_rows::as_read;
    } else if (ncomp == 1 && bpc == 8) {
        header[hdr_version] = 5, header[hdr_bpp] = 8, header[hdr_nplanes] = 1, put_le16(header + hdr_palinfo, 2);
        bpl = round_even(pcmlinelength);
        rows = pcx_rows::as_read_gray_palette;
    } else if (ncomp == 1 && bpc == 1) {
        header[hdr_version] = 2, header[hdr_bpp] = 1, header[hdr_nplanes] = 1, put_le16(header + hdr_palinfo, 2);
        std::memset(header + hdr_palette + 3, 0xff, 3);   // entry 0 black, entry 1 white
        bpl = round_even((width + 7) / 8);
        rows = pcx_rows::as_read;
    } else {
        // What remains is sorted by pixel size. Three components of 1 bit have depth 4 and go to
        // bit planes; a size that is neither 24 nor 4 is refused before a file is opened.
        const int depth = bpc_to_depth(ncomp, bpc);
        header[hdr_version] = 0, header[hdr_bpp] = static_cast<std::uint8_t>(bpc);
        header[hdr_nplanes] = static_cast<std::uint8_t>(ncomp);
        bpl = round_even((bpc * width + 7) / 8);
        if (depth == 24) {
            rows = pcx_rows::planes_3x8;
        } else if (depth == 4) {
            rows = pcx_rows::bit_planes_4;
        } else {
            return_error(kq_error_rangecheck);
        }
    }
    // Pixels of 4 bits are written as four planes of one bit each (the
    // layout PCX readers know for 16 colours).
    if (rows == pcx_rows::bit_planes_4 || (ncomp == 1 && bpc == 4)) {
        rows = pcx_rows::bit_planes_4;
        // Replaces the header fields set above, as each plane now has 1 bit per pixel and its own
        // line of bpl bytes.
        header[hdr_version] = 2, header[hdr_bpp] = 1, header[hdr_nplanes] = 4;
        std::memcpy(header + hdr_palette, pcx_ega_palette, 48);
        put_le16(header + hdr_palinfo, 0);
        bpl = round_even((width + 7) / 8);
    }
    put_le16(header + hdr_x1, 0);
    put_le16(header + hdr_y1, 0);
    // The corners are inclusive, so a page 612 wide runs from 0 to 611.
    put_le16(header + hdr_x2, width - 1);
    put_le16(header + hdr_y2, pdev->height - 1);
    put_le16(header + hdr_hres, static_cast<int>(pdev->HWResolution[0]));
    put_le16(header + hdr_vres, static_cast<int>(pdev->HWResolution[1]));
    put_le16(header + hdr_bpl, bpl);

    std::FILE* in = kp_fopen(filename, "rb");
    if (!in) return_error(kq_error_invalidfileaccess);
    const std::string out_name = std::string(filename) + ".pcx";
    std::FILE* out = kp_fopen(out_name.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return_error(kq_error_invalidfileaccess);
    }
    // Holds one raw row, a spare byte after it for padding an odd row, and one bit plane of bpl
    // bytes starting past that spare byte.
    const std::uint32_t buf_size = static_cast<std::uint32_t>(pcmlinelength) + 4u * static_cast<std::uint32_t>(bpl) + 2u;
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(pdev->memory, buf_size, "pcx file buffer"));
    int code = 0;
    if (!buf) {
        code = kq_error_vmerror;
    } else if (std::fwrite(header, 1, hdr_size, out) < hdr_size) {
        code = kq_error_ioerror;
    } else {
        std::uint8_t* row = buf;
        std::uint8_t* plane = buf + pcmlinelength + 1;
        for (int y = 0; y < pdev->height && code == 0; ++y) {
            // A short read means the raw file does not hold height rows of this length, so the
            // file is given up as an I/O error.
            if (std::fread(row, 1, std::size_t(pcmlinelength), in) < std::size_t(pcmlinelength)) {
                code = kq_error_ioerror;
                break;
            }
            switch (rows) {
            case pcx_rows::planes_3x8:
                for (int c = 0; c < 3; ++c) {
                    // Each pass starts one byte later and steps by 3, which picks out one colour.
                    // All three passes share the same end.
                    devn_pcx_write_rle(row + c, row + std::size_t(3) * std::size_t(width), 3, out);
                    // Fills the plane up to the even line length: 5 pixels take 5 bytes and one
                    // zero, matching a bpl of 6.
                    if (width & 1) std::fputc(0, out);
                }
                break;
            case pcx_rows::as_read:
            case pcx_rows::as_read_gray_palette: {
                int n = pcmlinelength;
                // Repeats the last byte in the spare one, so the encoded line has the even length
                // the header promises.
                if (n & 1) row[n] = row[n - 1], ++n;
                devn_pcx_write_rle(row, row + n, 1, out);
                break;
            }
            case pcx_rows::bit_planes_4:
                for (int j = 0; j < 4; ++j) {
                    // Bits are only ever set below, so the plane is cleared before each use.
                    std::memset(plane, 0, std::size_t(bpl));
                    for (int x = 0; x < width; ++x) {
                        // Even pixels are in the high half of the byte, odd ones in the low half.
                        // Plane j takes bit j, so a pixel of 5 marks planes 0 and 2.
                        const int nibble = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xf;
                        if ((nibble >> j) & 1) plane[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                    }
                    devn_pcx_write_rle(plane, plane + bpl, 1, out);
                }
                break;
            }
        }
        if (code == 0 && rows == pcx_rows::as_read_gray_palette) {
            // The byte 12 tells a PCX reader that 256 palette entries follow the image. Entry i is
            // the gray level i, so the pixel values stand for themselves.
            std::fputc(12, out);
            std::uint8_t palette[768];
            for (int i = 0; i < 256; ++i) palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = std::uint8_t(i);
            write_bytes(out, palette, sizeof palette);
        }
    }
    if (buf) kq_free_object(pdev->memory, buf, "pcx file buffer");
    std::fclose(in);
    // Closing writes out what is still buffered, so a failure here is a write error too. An
    // earlier error is kept in preference.
    if (std::fclose(out) != 0 && code == 0) code = kq_error_ioerror;
    if (code < 0) return_error(code);
    return 0;
}

int spotcmyk_print_page(kx_device_printer* pdev, std::FILE* prn_stream) {
    kx_device* dev = pdev;
    const kx_devn_params& p = spot_of(dev)->devn_params;
    const std::uint32_t raster = kx_device_raster(dev, false);
    auto* in = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, raster, "spotcmyk_print_page(in)"));
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, raster + 3, "spotcmyk_print_page(buf)"));
    std::FILE* spot_files[kx_max_separations] = {};
    std::string spot_names[kx_max_separations];
    int spot_line[kx_max_separations] = {};
    int nspot = 0;
    int code = 0;
    int process_line = 0;
    int ncomp = p.process_count;
    int num_spot = p.separations.num_separations;
    const int n = dev->color_info.num_components;
    const int bpc = p.bits_per_comp;
    const int depth = dev->color_info.depth;
    // Used on the early exits and at the end. It skips null entries, so it can run with some files
    // open, with none, or after they have been closed.
    auto cleanup = [&]() {
        for (int i = 0; i < nspot; ++i)
            if (spot_files[i]) std::fclose(spot_files[i]);
        if (in) kq_free_object(dev->memory, in, "spotcmyk_print_page(in)");
        if (buf) kq_free_object(dev->memory, buf, "spotcmyk_print_page(buf)");
    };
    if (!in || !buf) {
        cleanup();
        return_error(kq_error_vmerror);
    }
    // The process colours can share one file if they sit in the first places in their usual order.
    // If, say, order_map starts 1, 0, each of the n components gets a file of its own instead.
    bool identity = n >= ncomp;
    for (int i = 0; i < ncomp && identity; ++i)
        if (p.order_map[i] != i) identity = false;
    if (!identity) {
        ncomp = 0;
        num_spot = n;
    }
    num_spot = std::min(num_spot, kx_max_separations);
    // nspot itself is the counter, so when an open fails the cleanup closes the files opened
    // before it.
    for (nspot = 0; nspot < num_spot; ++nspot) {
        // The second separation of "page" goes to "pages1", and its PCX file is later
        // "pages1.pcx".
        spot_names[nspot] = std::string(pdev->fname) + "s" + std::to_string(nspot);
        spot_files[nspot] = kp_fopen(spot_names[nspot].c_str(), "wb");
        if (!spot_files[nspot]) {
            cleanup();
            return_error(kq_error_vmerror);
        }
    }
    for (int y = 0; y < dev->height; ++y) {
        std::uint8_t* data = nullptr;
        // data can end up pointing somewhere other than in, so the code below reads through data.
        code = kdev_prn_get_bits(pdev, y, in, &data);
        if (code < 0) break;
        if (ncomp) {
            // The process colours are the highest fields, so the shift skips the rest. With 5
            // components of 1 bit, pixel 10011 shifted by 1 gives process 1001.
            process_line = repack_data(data, buf, depth, (n - ncomp) * bpc, ncomp * bpc, dev->width);
            std::fwrite(buf, 1, std::size_t(process_line), prn_stream);
        }
        for (int i = 0; i < num_spot; ++i) {
            // Separation i lies just below the process colours and those before it. In the same
            // example the shift is 5 - 1 - 4 - 0 = 0, which gives 1.
            spot_line[i] = repack_data(data, buf, depth, (n - 1 - ncomp - i) * bpc, bpc, dev->width);
            std::fwrite(buf, 1, std::size_t(spot_line[i]), spot_files[i]);
        }
    }
    for (int i = 0; i < nspot; ++i) {
        // The files must be closed before they are read back by name, so that buffered rows reach
        // them. Nulling the entry stops cleanup from closing it twice.
        if (std::fclose(spot_files[i]) != 0 && code == 0) code = kq_error_ioerror;
        spot_files[i] = nullptr;
    }
    if (code < 0) {
        cleanup();
        return code;
    }
    if (ncomp) {
        // The process part goes through the printer's open file: flush it
        // before reading it back by name.
        if (std::fflush(prn_stream) != 0) code = kq_error_ioerror;
        // Rows of one width all repack to the same length, so the length kept from the last row
        // serves for reading the whole file.
        if (code == 0) code = devn_write_pcx_file(dev, pdev->fname, ncomp, bpc, process_line);
    }
    // Each separation becomes a one-component PCX file, and the first failure stops the rest.
    for (int i = 0; i < num_spot && code == 0; ++i)
        code = devn_write_pcx_file(dev, spot_names[i].c_str(), 1, bpc, spot_line[i]);
    cleanup();
    return code;
}

}  // namespace corvane
