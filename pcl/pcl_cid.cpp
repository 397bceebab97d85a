// Configure image data, simple colour space, viewing illuminant and the
// colour-component commands.  Invalid configurations are ignored (result
// 0); a valid one becomes the current palette's indexed colour space.
#include "pcl/pcl_cid.h"

#include <bit>
#include <cstring>

#include "base/core/diag.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"
#include "pl/pjl_interp.h"
#include "pl/pl_services.h"

namespace corvane {

namespace {

// Turns raw configuration bytes into a checked pcl_cid_data_t for the current palette. Configure
// image data, the simple colour spaces and pcl_cid_IN all pass through pcl_cid_install, which
// normalises the header, may replace the colour space and then reads or completes the long form.
// Colour components take a separate path: they gather in pcs->color_comps until assign_color_index
// offers them to a palette entry and clears them. pcl_cid_do_reset sets pcs->useciecolor, which
// pcl_cid_install reads, so the reset must come before the first configuration.
const std::uint8_t simple_rgb[6] = {0, 0, 3, 1, 1, 1};
// Bytes in the order of pcl_cid_hdr_t: space 1 (CMY), encoding 0 (indexed by plane), 3 bits per
// index, then 1 bit for each primary.
const std::uint8_t simple_cmy[6] = {1, 0, 3, 1, 1, 1};
const std::uint8_t simple_k[6] = {0, 0, 1, 1, 1, 1};
// One bit per primary keeps this form clear of the PCL5E message in pcl_cid_install.
const std::uint8_t gl2_mono[6] = {0, 0, 3, 1, 1, 1};
const std::uint8_t gl2_color[6] = {0, 0, 3, 8, 8, 8};

float load_be_float(const std::uint8_t* p)
{
    // Each high byte is widened before its shift, since 0x80 moved up 24 places does not fit a
    // signed int. The bytes 3F 80 00 00 give 1.0 on any host.
    const std::uint32_t u = (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
                            (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
    return std::bit_cast<float>(u);
}

std::int16_t load_be_int16(const std::uint8_t* p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

void load_floats(float* out, const std::uint8_t* p, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = load_be_float(p + 4 * i);
}

// The long-form defaults of a device space: the full range of each primary,
// white and black swapped for CMY.
void device_long_defaults(pcl_cid_data_t* pcid)
{
    for (int i = 0; i < 3; ++i) {
        // 8 bits give 255 and 1 bit gives 1. pcl_cid_install has already held the width to 1 to 8,
        // so the result fits 16 signed bits.
        const auto top = static_cast<std::int16_t>((1 << pcid->u_hdr.bits_per_primary[i]) - 1);
        const bool cmy = pcid->u_hdr.cspace == pcl_cspace_CMY;
        pcid->u.dev.white_ref[i] = cmy ? 0 : top;
        pcid->u.dev.black_ref[i] = cmy ? top : 0;
    }
}

// Long-form readers by the data's colour-space byte.  A form of the wrong
// size is completed from the colour space's defaults.
int read_device_long(pcl_cid_data_t* pcid, const std::uint8_t* data, std::size_t n)
{
    // The size includes the header: 6 + 3 * 2 + 3 * 2 = 18 bytes, for RGB and CMY alike.
    if (n != pcl_cid_long_size[pcl_cspace_RGB]) {
        device_long_defaults(pcid);
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        pcid->u.dev.white_ref[i] = load_be_int16(data + 6 + 2 * i);
        pcid->u.dev.black_ref[i] = load_be_int16(data + 12 + 2 * i);
    }
    return 0;
}

int read_colorimetric_long(pcl_cid_data_t* pcid, const std::uint8_t* data, std::size_t n)
{
    pcl_cid_col_long_t& col = pcid->u.col;
    if (n != pcl_cid_long_size[pcl_cspace_Colorimetric]) {
        std::memcpy(col.chroma, pcl_chroma_default, sizeof col.chroma);
        std::memcpy(col.nonlin, pcl_nonlin_default, sizeof col.nonlin);
        std::memcpy(col.minmax, pcl_colmet_range_default, sizeof col.minmax);
        return 0;
    }
    load_floats(col.chroma, data + 6, 8);
    load_floats(col.nonlin, data + 38, 6);
    load_floats(col.minmax, data + 62, 6);
    // The data give the range on a 0 to 255 scale, so 255 becomes 1. The defaults above are
    // already 0 to 1 and must not be divided.
    for (float& v : col.minmax)
        v /= 255;
    return 0;
}

int read_lab_long(pcl_cid_data_t* pcid, const std::uint8_t* data, std::size_t n)
{
    if (n != pcl_cid_long_size[pcl_cspace_CIELab]) {
        std::memcpy(pcid->u.lab.minmax, pcl_cielab_range_default, sizeof pcid->u.lab.minmax);
        return 0;
    }
    load_floats(pcid->u.lab.minmax, data + 6, 6);
    return 0;
}

int read_lumchrom_long(pcl_cid_data_t* pcid, const std::uint8_t* data, std::size_t n)
{
    pcl_cid_lum_long_t& lum = pcid->u.lum;
    if (n != pcl_cid_long_size[pcl_cspace_LumChrom]) {
        std::memcpy(lum.matrix, pcl_lumchrom_xform_default, sizeof lum.matrix);
        std::memcpy(lum.minmax, pcl_lumchrom_range_default, sizeof lum.minmax);
        std::memcpy(lum.chroma, pcl_chroma_default, sizeof lum.chroma);
        std::memcpy(lum.nonlin, pcl_nonlin_default, sizeof lum.nonlin);
        return 0;
    }
    // The offsets add up as 6 + 9 * 4 = 42, 42 + 6 * 4 = 66, 66 + 8 * 4 = 98 and 98 + 6 * 4 = 122,
    // the size checked above.
    load_floats(lum.matrix, data + 6, 9);
    load_floats(lum.minmax, data + 42, 6);
    load_floats(lum.chroma, data + 66, 8);
    load_floats(lum.nonlin, data + 98, 6);
    return 0;
}

using long_reader_t = int (*)(pcl_cid_data_t*, const std::uint8_t*, std::size_t);
// Indexed by the data's first byte, so the order must follow pcl_cspace_type_t.
const long_reader_t long_readers[pcl_cspace_num] = {
    read_device_long,         // device RGB
    read_device_long,         // device CMY
    read_colorimetric_long,   // colorimetric RGB
    read_lab_long,            // CIE L*a*b*
    read_lumchrom_long,       // luminance-chrominance
};

// pcl_cid_IN does not ask this, so IN configures the palette under PCL5E and during raster
// graphics too.
bool is_ignored(const pcl_state_t* pcs)
{
    return pcs->personality == pcl5e || pcs->raster_state.graphics_mode;
}

int set_color_comp(pcl_args_t* args, pcl_state_t* pcs, int i)
{
    if (!is_ignored(pcs))
        pcs->color_comps[i] = float_value(args);
    return 0;
}

}  // namespace

// Works on a local record, so data refused at any step leave the current palette as it was. The
// order of the steps matters: each replacement of the colour space sees the result of the one
// before.
int pcl_cid_install(pcl_state_t* pcs, const std::uint8_t* data, std::size_t n, bool fixed, bool gl2)
{
    if (n <= 5 || !data)
        return 0;
    pcl_cid_data_t cid{};
    // Clamped because a plain cast would turn 65542 into 6 and make long data look like the short
    // form.
    cid.len = static_cast<std::uint16_t>(n > 0xffff ? 0xffff : n);
    std::memcpy(&cid.u_hdr, data, 6);
    pcl_cid_hdr_t& h = cid.u_hdr;
    // This also bounds data[0] as the index into long_readers further down.
    if (h.cspace >= pcl_cspace_num || h.encoding > pcl_penc_direct_by_pixel)
        return 0;
    // Direct by pixel overrides whatever index width the data gave; elsewhere 0 stands for 1.
    if (h.encoding == pcl_penc_direct_by_pixel)
        h.bits_per_index = 8;
    else if (h.bits_per_index == 0)
        h.bits_per_index = 1;
    for (std::uint8_t& b : h.bits_per_primary) {
        if (b == 0)
            b = 8;
        // 1 to 8 bits per primary (0 meaning 8): anything wider would
        // shift colour values out of their range.
        if (b > 8)
            return 0;
        // Only a message: the configuration still goes ahead.
        if (pcs->personality == pcl5e && b != 1)
            errprintf_nomem("pcl5e personality with color primaries\n");
    }
    const std::uint8_t* bpp = h.bits_per_primary;
    switch (h.encoding) {
    case pcl_penc_indexed_by_plane:
        if (h.bits_per_index > 8)
            return 0;
        break;
    case pcl_penc_indexed_by_pixel:
        // Widths 1, 2, 4 and 8 pass, so a whole number of pixels fills each byte. A width of 3 is
        // accepted by plane only.
        if (h.bits_per_index > 8 || !std::has_single_bit(static_cast<unsigned>(h.bits_per_index)))
            return 0;
        break;
    case pcl_penc_direct_by_plane:
        if (h.cspace > pcl_cspace_CMY || bpp[0] != 1 || bpp[1] != 1 || bpp[2] != 1)
            return 0;
        break;
    default:
        // Only direct by pixel arrives here, as larger encodings were refused above.
        if (bpp[0] != 8 || bpp[1] != 8 || bpp[2] != 8)
            return 0;
        break;
    }
    // Beyond the device spaces the primaries of indexed data are bytes.
    if (h.encoding <= pcl_penc_indexed_by_pixel && h.cspace >= pcl_cspace_Colorimetric)
        h.bits_per_primary[0] = h.bits_per_primary[1] = h.bits_per_primary[2] = 8;
    if (h.cspace == pcl_cspace_CIELab || h.cspace == pcl_cspace_LumChrom) {
        h.cspace = pcl_cspace_Colorimetric;
        // Length 6 makes pcl_cid_is_long false, so the base space is built from defaults even if
        // the data were long.
        cid.len = 6;
    }
    // Comes after the step above so that L*a*b* and luminance-chrominance data end as RGB here
    // too.
    if (pl_device_does_color_conversion() && h.cspace == pcl_cspace_Colorimetric) {
        h.cspace = pcl_cspace_RGB;
        cid.len = 6;
    }
    if (h.cspace <= pcl_cspace_CMY && pcs->useciecolor) {
        // Saved before the next line overwrites it, so that a CMY request can still be told from
        // RGB.
        cid.original_cspace = h.cspace;
        h.cspace = pcl_cspace_Colorimetric;
        std::memcpy(cid.u.col.chroma, pcl_chroma_default, sizeof cid.u.col.chroma);
        for (int i = 0; i < 3; ++i) {
            cid.u.col.nonlin[2 * i] = 2.2f;
            cid.u.col.nonlin[2 * i + 1] = 1.0f;
        }
        std::memcpy(cid.u.col.minmax, pcl_colmet_range_default, sizeof cid.u.col.minmax);
        // Any length above 6 counts as long, so finish_colmet_cspace takes the values stored here
        // and not its defaults.
        cid.len = 122;
    } else {
        cid.original_cspace = pcl_cspace_num;
        if (n > 6) {
            // Chosen by the original byte, since h.cspace may have been replaced. A replaced space
            // has length 6, so what the reader stores is then not taken as a long form.
            const int code = long_readers[data[0]](&cid, data, n);
            if (code == -1)
                return 0;
            if (code < 0)
                return code;
        }
    }
    return pcl_palette_set_cid(pcs, &cid, fixed, gl2);
}

int pcl_cid_IN(pcl_state_t* pcs)
{
    return pcl_cid_install(pcs, pcs->personality == pcl5e ? gl2_mono : gl2_color, 6, false, true);
}

int pcl_configure_image_data(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs) || !args->data)
        return 0;
    return pcl_cid_install(pcs, args->data, uint_value(args), false, false);
}

int pcl_simple_color_space(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    switch (int_value(args)) {
    case 1:
        return pcl_cid_install(pcs, simple_k, 6, true, false);
    case 3:
        return pcl_cid_install(pcs, simple_rgb, 6, true, false);
    case -3:
        return pcl_cid_install(pcs, simple_cmy, 6, true, false);
    default:
        return 0;
    }
}

int set_view_illuminant(pcl_args_t* args, pcl_state_t* pcs)
{
    // The data are exactly two floats, the chromaticity x and y.
    if (is_ignored(pcs) || !args->data || uint_value(args) != 8)
        return 0;
    const float x = load_be_float(args->data), y = load_be_float(args->data + 4);
    // Written so that NaN fails too.
    if (!(x >= 0) || !(y > 0) || !(x + y <= 1))
        return 0;
    // Chromaticity to XYZ with Y = 1: x = 0.25 and y = 0.5 give 0.5, 1, 0.5. The test for y > 0
    // above keeps the division valid.
    const float white[3] = {x / y, 1.0f, (1 - x - y) / y};
    return pcl_palette_set_view_illuminant(pcs, white);
}

int set_color_comp_1(pcl_args_t* args, pcl_state_t* pcs) { return set_color_comp(args, pcs, 0); }
int set_color_comp_2(pcl_args_t* args, pcl_state_t* pcs) { return set_color_comp(args, pcs, 1); }
int set_color_comp_3(pcl_args_t* args, pcl_state_t* pcs) { return set_color_comp(args, pcs, 2); }

int assign_color_index(pcl_args_t* args, pcl_state_t* pcs)
{
    if (is_ignored(pcs))
        return 0;
    const int indx = int_value(args);
    int code = 0;
    const pcl_cs_indexed_t* pindexed = pcs->ppalet ? pcs->ppalet->pindexed : nullptr;
    if (pindexed && indx >= 0 && indx < pindexed->num_entries)
        code = pcl_palette_set_color(pcs, indx, pcs->color_comps);
    // Cleared even when the index was out of range or there was no palette, so the next assignment
    // starts from 0.
    pcs->color_comps[0] = pcs->color_comps[1] = pcs->color_comps[2] = 0;
    return code;
}

void pcl_cid_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer)))
        return;
    // Stays off when there is no PJL state or the variable is unset.
    pcs->useciecolor = false;
    if (pcs->pjls) {
        const char* v = pjl_proc_get_envvar(pcs->pjls, "useciecolor");
        pcs->useciecolor = v && pjl_proc_compare(pcs->pjls, v, "on") == 0;
    }
}

void color_do_reset(pcl_state_t* pcs, int type)
{
    // Other kinds of reset keep components that still wait for an assign.
    if (type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer))
        pcs->color_comps[0] = pcs->color_comps[1] = pcs->color_comps[2] = 0;
}

}  // namespace corvane
