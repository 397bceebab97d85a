// The separation TIFF devices "tiffsep" and "tiffsep1", on the TIFF layer
// and the DeviceN support of the colour code.
#include "base/devices/tiff/tiff_sep.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "base/color/cmap_procs.h"
#include "base/color/cspace_devn.h"
#include "base/color/devn_compress.h"
#include "base/color/halftone.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/output_file.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

tiffsep_device* sep_of(kx_device* dev) { return static_cast<tiffsep_device*>(dev); }

// Both the separation names and the compressed colour lists are freed through this allocator, so
// whatever replaces a name must be allocated from it too, as tiffsep_finish_copydevice does. A
// device without memory gives null, and callers have to cope with that.
kq_memory_t* sep_names_memory(const kx_device* dev) {
    return dev->memory ? kq_memory_stable(dev->memory) : nullptr;
}

// Resetting each entry matters as much as freeing it: a null dstart is what makes sep1_fill_path
// build the arrays again. The arrays come from the device's own allocator, not from the stable one
// used for the names.
void free_thresholds(tiffsep_device* tdev) {
    for (tiffsep_threshold_array& t : tdev->thresholds) {
        if (t.dstart && tdev->memory) kq_free_object(tdev->memory, t.dstart, "tiffsep1_threshold_array");
        t = {};
    }
}

// Releases what hangs off the tiffsep fields first and hands over to the general device finalizer
// last. The list pointers are nulled after freeing so that nothing later can follow them. Files
// and TIFF handles are not touched here; the close procedures deal with those.
void tiffsep_device_finalize(kq_memory_t* memory, void* vdev) {
    auto* tdev = static_cast<tiffsep_device*>(vdev);
    kq_memory_t* mem = sep_names_memory(tdev);
    free_separation_names(mem, &tdev->devn_params.separations);
    free_compressed_color_list(mem, tdev->devn_params.color_list);
    tdev->devn_params.color_list = nullptr;
    free_separation_names(mem, &tdev->devn_params.pdf14_names);
    free_compressed_color_list(mem, tdev->devn_params.pdf14_color_list);
    tdev->devn_params.pdf14_color_list = nullptr;
    free_thresholds(tdev);
    kx_device_finalize(memory, vdev);
}

// A copy of a live device owns copies of its separation names and starts
// with no files, handles, colour list or thresholds of its own.
int tiffsep_finish_copydevice(kx_device* dev, const kx_device* from) {
    const int code = kx_default_finish_copydevice(dev, from);
    if (code < 0) return code;
    tiffsep_device* tdev = sep_of(dev);
    // The copied fields still hold the source's pointers. Left in place, both devices would clean
    // up the same TIFF handles, close the same files and free the same threshold arrays.
    tdev->tif = nullptr;
    for (int i = 0; i < kx_max_separations; ++i) {
        tdev->sep_file[i] = nullptr;
        tdev->tiff[i] = nullptr;
        tdev->thresholds[i] = {};
    }
    kx_devn_params& p = tdev->devn_params;
    p.color_list = nullptr;
    p.pdf14_color_list = nullptr;
    // Setting the count to zero is enough to disown the source's names, since they are not
    // duplicated here and must not be freed through the copy.
    p.pdf14_names.num_separations = 0;
    kq_memory_t* mem = sep_names_memory(dev);
    for (int k = 0; k < p.separations.num_separations; ++k) {
        // At this point the entry's data still points at the source's bytes, which are read below
        // before the pointer is replaced.
        devn_separation_name& n = p.separations.names[k];
        // An empty name still gets one byte, so that a null result can mean failure alone.
        auto* copy = mem ? static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n.size ? std::uint32_t(n.size) : 1,
                                                                     "tiffsep_finish_copydevice"))
                         : nullptr;
        if (!copy) {
            // Cutting the count to k leaves just the names already duplicated. Entries from k on
            // still point into the source, and finalizing the copy would otherwise free them under
            // it.
            p.separations.num_separations = k;
            return_error(kq_error_vmerror);
        }
        if (n.size) std::memcpy(copy, n.data, std::size_t(n.size));
        n.data = copy;
    }
    return 0;
}

kx_devn_params* tiffsep_ret_devn_params(kx_device* dev) { return &sep_of(dev)->devn_params; }

// Indices are made and read against this device's own devn_params, so encoding and decoding have
// to be given the same block.
kx_color_index tiffsep_encode_compressed(kx_device* dev, const kx_color_value colors[]) {
    return devn_encode_compressed_color(dev, colors, &sep_of(dev)->devn_params);
}

int tiffsep_decode_compressed(kx_device* dev, kx_color_index color, kx_color_value* out) {
    return devn_decode_compressed_color(dev, color, out, &sep_of(dev)->devn_params);
}

// map_color_rgb gives three values: the fields are decoded aside and the
// first three handed on (the decoder writes one per component).
int tiffsep_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    kx_color_value all[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    const int code = tiffsep_decode_color(dev, color, all);
    rgb[0] = all[0], rgb[1] = all[1], rgb[2] = all[2];
    return code;
}

int tiffsep_get_color_comp_index(kx_device* dev, const char* pname, int name_size, int component_type) {
    tiffsep_device* tdev = sep_of(dev);
    return devn_get_color_comp_index(dev, &tdev->devn_params, &tdev->equiv_cmyk_colors, pname, name_size,
                                     component_type, 1);
}

const kx_cm_color_map_procs* tiffsep_get_color_mapping_procs(const kx_device*) { return &tiffsep_cm_procs; }

// One table serves both devices. The one_bit variants differ in open, close, put_params and
// fill_path; everything to do with colour is shared, because both devices hold their pages in the
// same form.
constexpr kx_device_procs sep_procs(bool one_bit) {
    kx_device_procs p{};
    p.open_device = one_bit ? tiffsep1_prn_open : tiffsep_prn_open;            // open_device
    p.output_page = tiff_output_page;                                           // output_page
    p.close_device = one_bit ? tiffsep1_prn_close : tiffsep_prn_close;         // close_device
    p.map_color_rgb = tiffsep_map_color_rgb;                                    // map_color_rgb
    p.get_params = tiffsep_get_params;                                          // get_params
    p.put_params = one_bit ? tiffsep1_put_params : tiffsep_put_params;         // put_params
    p.get_page_device = kx_page_device_get_page_device;                         // get_page_device
    // tiffsep1 hooks path filling because the fill call brings the imager state, and with it the
    // halftone from which the thresholds are made. The page printing procedure gets no such state.
    p.fill_path = one_bit ? sep1_fill_path : nullptr;                           // fill_path
    p.finish_copydevice = tiffsep_finish_copydevice;                            // finish_copydevice
    p.get_color_mapping_procs = tiffsep_get_color_mapping_procs;                // get_color_mapping_procs
    p.get_color_comp_index = tiffsep_get_color_comp_index;                      // get_color_comp_index
    p.encode_color = tiffsep_encode_compressed;                                 // encode_color
    p.decode_color = tiffsep_decode_compressed;                                 // decode_color
    p.update_spot_equivalent_colors = tiffsep_update_spot_equivalent_colors;    // update_spot_equivalent_colors
    p.ret_devn_params = tiffsep_ret_devn_params;                                // ret_devn_params
    return p;
}

// Builds the static prototype of either device. The default page is 612 by 792 pixels at 72 dpi,
// which is 8.5 by 11 inches, and a pixel is a 64-bit colour index in both cases.
constexpr tiffsep_device make_sep(const char* name, bool one_bit) {
    tiffsep_device d{};
    // Every component is held with 8 bits: tiffsep1 thresholds them when the
    // page is written.
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(tiffsep_device), name, 612, 792, 72, 72,
        kx_make_color_info(KX_DEVICE_COLOR_MAX_COMPONENTS, KX_DEVICE_COLOR_MAX_COMPONENTS,
                           kx_cinfo_polarity_subtractive, 64, kx_cinfo_no_gray_index, 255, 255, 256, 256,
                           "DeviceN"),
        sep_procs(one_bit), prn_default_page_procs(one_bit ? tiffsep1_print_page : tiffsep_print_page));
    // Ties the device to tiffsep_device_finalize through the structure type, so that names, colour
    // lists and thresholds are released with it.
    d.struct_type = &st_tiffsep_device;
    d.BigEndian = false;
    // CCITT Group 4 codes bilevel images only, which suits the 1-bit files of tiffsep1. The 8-bit
    // files of tiffsep need a general method such as LZW.
    d.Compression = one_bit ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW;
    d.MaxStripSize = tiff_default_strip_size;
    d.DownScaleFactor = 1;
    d.AdjustWidth = 0;
    d.MinFeatureSize = 1;
    d.tif = nullptr;
    d.devn_params.bits_per_comp = 8;
    d.devn_params.process_names = DeviceCMYKComponents;
    d.devn_params.process_count = 4;
    d.devn_params.max_separations = 0;
    d.devn_params.page_spot_colors = -1;
    // Starts as the identity, so colorant i is painted by component i. Code that needs the
    // colorant of a component searches this table backwards.
    for (int i = 0; i < kx_max_process_names + kx_max_separations; ++i) d.devn_params.order_map[i] = i;
    // With no spot colours there is nothing to find out, so tiffsep_update_spot_equivalent_colors
    // returns at once while this is set.
    d.equiv_cmyk_colors.all_known = 1;
    // Stays null until the tiffsep1 open or put_params saves the displaced fill here. Until then
    // sep1_fill_path forwards to kx_default_fill_path.
    d.fill_path = nullptr;
    return d;
}

}  // namespace

const kq_struct_type_t st_tiffsep_device =
    kq_make_struct_type<tiffsep_device>("tiffsep_device", tiffsep_device_finalize);

const kx_cm_color_map_procs tiffsep_cm_procs = {
    gray_cs_to_spotcmyk_cm,   // map_gray
    rgb_cs_to_spotcmyk_cm,    // map_rgb
    cmyk_cs_to_spotcmyk_cm,   // map_cmyk
};

const tiffsep_device kq_tiffsep_device = make_sep("tiffsep", false);
const tiffsep_device kq_tiffsep1_device = make_sep("tiffsep1", true);

// ---- Colours -----------------------------------------------------------------------------

int tiffsep_decode_color(kx_device* dev, kx_color_index color, kx_color_value* out) {
    // Keeping the width within 1 to 16 keeps the mask non-empty and the shift by 16 - bpc below
    // from going negative.
    const int bpc = std::clamp(sep_of(dev)->devn_params.bits_per_comp, 1, 16);
    const int ncomp = std::min(dev->color_info.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
    const kx_color_index mask = (kx_color_index{1} << bpc) - 1;
    // The last component in the lowest bits; fields beyond the 64 bits of
    // the index are zero.
    for (int i = ncomp - 1; i >= 0; --i) {
        // With 8 components of 8 bits, component 0 sits at shift 56 and component 7 at shift 0. A
        // ninth component pushes component 0 to shift 64, which C++ does not define for a 64-bit
        // value, hence the test on the next line.
        const int shift = (ncomp - 1 - i) * bpc;
        const kx_color_index field = shift < 64 ? (color >> shift) & mask : 0;
        // The field is moved to the top of the 16-bit value without filling the low bits: 8-bit
        // 255 becomes 0xFF00.
        out[i] = static_cast<kx_color_value>(field << (16 - bpc));
    }
    return 0;
}

// ---- Spot colour equivalents ---------------------------------------------------------------

namespace {

// The spot colour of a name, or -1.
int spot_number(const tiffsep_device* tdev, const std::uint8_t* name, std::uint32_t size) {
    // Names are compared byte for byte, so case matters. Two empty names match without calling
    // memcmp, whose pointers might not be valid for them.
    const kx_separations& seps = tdev->devn_params.separations;
    for (int k = 0; k < seps.num_separations; ++k)
        if (seps.names[k].size == static_cast<int>(size) &&
            (size == 0 || std::memcmp(seps.names[k].data, name, size) == 0))
            return k;
    return -1;
}

// CMYK of the alternate components, as fractions.  Gray becomes black
// only, RGB goes through black generation and undercolour removal, CMYK
// is kept; other alternates give nothing.
bool capture_cmyk(const kq_color_space* alt, const float* v, const kq_imager_state* pis, kq_memory_t* mem,
                  frac out[4]) {
    // Clamps before scaling, so a tint transform that strays outside 0 to 1 cannot leave the frac
    // range. Adding 0.5 rounds to nearest for these non-negative values.
    auto to_frac = [](float f) { return static_cast<frac>(std::clamp(f, 0.0f, 1.0f) * frac_1 + 0.5f); };
    // A missing alternate space counts as zero components and so ends in the final refusal below.
    const int n = alt ? kq_color_space_num_components(alt) : 0;
    const int index = alt ? kq_color_space_get_index(alt) : -1;
    // These are the indices that tiffsep_update_spot_equivalent_colors treats as DeviceN (4) and
    // Separation (9). Such an alternate would need a tint transform of its own before it had any
    // CMYK, so it is reported and refused.
    if (index == 4 || index == 9) {
        errprintf(mem, index == 9 ? "cmap_separation_capture_cmyk_color - this routine should not be executed\n"
                                  : "cmap_devicen_capture_cmyk_color - this routine should not be executed\n");
        return false;
    }
    if (n == 1) {
        out[0] = out[1] = out[2] = 0;
        // Gray is light and K is ink, so the value is inverted: gray 0.25 gives K 0.75.
        out[3] = static_cast<frac>(frac_1 - to_frac(v[0]));
    } else if (n == 3) {
        color_rgb_to_cmyk(to_frac(v[0]), to_frac(v[1]), to_frac(v[2]), pis, out, mem);
    } else if (n == 4) {
        for (int i = 0; i < 4; ++i) out[i] = to_frac(v[i]);
    } else {
        return false;
    }
    return true;
}

// Spot k's equivalent: the space's colorant `which` at 1.0 (the others at
// 0) through the tint transform into the alternate.
void capture_spot(tiffsep_device* tdev, const kq_color_space* pcs, const kq_device_n_map* map, int ncomp,
                  int which, int k, const kq_imager_state* pis) {
    // Each early return in this function leaves the entry's known flag clear, so the spot stays a
    // candidate for the next update call.
    if (!map || !map->tint_transform) return;
    float in[kq_client_color_max_components] = {};
    float out[kq_client_color_max_components] = {};
    // The rest of the array is zero from its initializer, so the transform sees this colorant
    // alone at full strength. For the second of two colorants the input is 0, 1.
    in[which] = 1.0f;
    if (map->tint_transform(in, out, pis, map->tint_transform_data) < 0) return;
    (void)ncomp;
    frac cmyk[4];
    if (!capture_cmyk(pcs->base_space, out, pis, tdev->memory, cmyk)) return;
    equivalent_cmyk_color& e = tdev->equiv_cmyk_colors.color[k];
    e.c = cmyk[0], e.m = cmyk[1], e.y = cmyk[2], e.k = cmyk[3];
    // Set after all four values are stored; separation_equivalent ignores an entry without it.
    e.known = 1;
}

}  // namespace

// Fills in equivalents bit by bit. Each call looks at the current colour space, captures those
// spots it names that are still unknown, and sets all_known once none is left. Spots named by no
// space seen so far remain unknown, and the call still returns 0.
int tiffsep_update_spot_equivalent_colors(kx_device* dev, const kq_state* pgs) {
    tiffsep_device* tdev = sep_of(dev);
    equivalent_cmyk_color_params& eq = tdev->equiv_cmyk_colors;
    if (eq.all_known) return 0;
    const int nspots = tdev->devn_params.separations.num_separations;
    if (nspots == 0) {
        eq.all_known = 1;
        return 0;
    }
    const kq_color_space* pcs = pgs ? pgs->color[0].color_space : nullptr;
    // Without a colour space nothing can be learnt, but all_known stays clear so a later call
    // tries again.
    if (!pcs) return 0;
    const int index = kq_color_space_get_index(pcs);
    if (index == 9) {
        const kq_separation_params& sp = pcs->params.separation;
        const std::uint8_t* name = nullptr;
        std::uint32_t size = 0;
        if (sp.get_colorname_string && sp.get_colorname_string(dev->memory, sp.sep_name, &name, &size) >= 0) {
            // A colorant that is not among the device's separations gives -1 and is passed over. A
            // spot already known is not captured again, so the first definition found stands.
            const int k = spot_number(tdev, name, size);
            if (k >= 0 && !eq.color[k].known) capture_spot(tdev, pcs, sp.map, 1, 0, k, pgs);
        }
    } else if (index == 4) {
        const kq_device_n_params& dp = pcs->params.device_n;
        // A DeviceN space with a colorant called None contributes nothing at all. That is why the
        // names are scanned in full before the capture loop starts: None may come after a spot
        // that would otherwise have been taken.
        bool has_none = false;
        for (std::uint32_t i = 0; i < dp.num_components && dp.get_colorname_string; ++i) {
            const std::uint8_t* name = nullptr;
            std::uint32_t size = 0;
            if (dp.get_colorname_string(dev->memory, dp.names[i], &name, &size) >= 0 && size == 4 &&
                std::memcmp(name, "None", 4) == 0)
                has_none = true;
        }
        // Runs the tint transform once for each colorant that is a still unknown spot, with that
        // colorant's position in the space as the input set to 1.
        for (std::uint32_t i = 0; i < dp.num_components && dp.get_colorname_string && !has_none; ++i) {
            const std::uint8_t* name = nullptr;
            std::uint32_t size = 0;
            if (dp.get_colorname_string(dev->memory, dp.names[i], &name, &size) < 0) continue;
            const int k = spot_number(tdev, name, size);
            if (k >= 0 && !eq.color[k].known)
                capture_spot(tdev, pcs, dp.map, static_cast<int>(dp.num_components), static_cast<int>(i), k, pgs);
        }
    }
    // Assume completeness, then let a single unknown spot withdraw it. This also covers spaces of
    // other kinds, which captured nothing above.
    eq.all_known = 1;
    for (int k = 0; k < nspots; ++k)
        if (!eq.color[k].known) eq.all_known = 0;
    return 0;
}

// ---- Parameters --------------------------------------------------------------------------

int tiffsep_get_params(kx_device* pdev, kq_param_list* plist) {
    tiffsep_device* tdev = sep_of(pdev);
    // The printer's and the DeviceN parameters are written first, then those of the TIFF files.
    // The first failure ends the call, leaving in the list what was written before it.
    int code = kdev_prn_get_params(pdev, plist);
    if (code < 0) return code;
    code = devn_get_params(pdev, plist, &tdev->devn_params, &tdev->equiv_cmyk_colors);
    if (code < 0) return code;
    if ((code = param_write_bool(plist, "BigEndian", &tdev->BigEndian)) < 0) return code;
    kq_param_string comp;
    if ((code = tiff_compression_param_string(&comp, tdev->Compression)) < 0) return code;
    if ((code = param_write_string(plist, "Compression", &comp)) < 0) return code;
    return param_write_long(plist, "MaxStripSize", &tdev->MaxStripSize);
}

namespace {

// Recognises the device by its open procedure, because fill_path can be swapped while the device
// is in use. The printer's saved orig_procs are preferred when filled in, as the live table may
// hold other procedures. The answer decides the bit depth a compression is checked for and the
// style of the file names on closing.
bool is_tiffsep1(const kx_device* dev) {
    const kx_device_printer* pdev = static_cast<const kx_device_printer*>(dev);
    const kx_device_procs& procs = pdev->orig_procs.open_device ? pdev->orig_procs : dev->procs;
    return procs.open_device == tiffsep1_prn_open;
}

}  // namespace

// Works in two phases. New values are read into locals, which start from the current settings, and
// every bad key is signalled. The device's fields change only after all values have passed and the
// layer below has accepted its own, so a refused call leaves these three as they were.
int tiffsep_put_params(kx_device* pdev, kq_param_list* plist) {
    tiffsep_device* tdev = sep_of(pdev);
    int ecode = 0;
    bool big_endian = tdev->BigEndian;
    int code = param_read_bool(plist, "BigEndian", &big_endian);
    if (code < 0) ecode = param_signal_error(plist, "BigEndian", code);

    std::uint16_t compression = tdev->Compression;
    kq_param_string name{};
    code = param_read_string(plist, "Compression", &name);
    if (code == 0) {
        code = tiff_compression_id(&compression, &name);
        // The separation files have 1 bit per sample for tiffsep1, else 8.
        if (code == 0 && !tiff_compression_allowed(compression, is_tiffsep1(pdev) ? 1 : 8))
            code = kq_note_error(kq_error_rangecheck);
    }
    if (code < 0) ecode = param_signal_error(plist, "Compression", code);

    std::int64_t mss = tdev->MaxStripSize;
    code = param_read_long(plist, "MaxStripSize", &mss);
    // Zero is let through; only negative sizes are refused.
    if (code == 0 && mss < 0) code = kq_note_error(kq_error_rangecheck);
    if (code < 0) ecode = param_signal_error(plist, "MaxStripSize", code);

    // With several bad keys the code returned is that of the last one, while each has been
    // signalled in the list. Leaving here also keeps the layer below from applying its part of a
    // request that is being refused.
    if (ecode < 0) return ecode;
    code = devn_printer_put_params(pdev, plist, &tdev->devn_params, &tdev->equiv_cmyk_colors);
    if (code < 0) return code;
    // From here on nothing can fail, so the three fields change together.
    tdev->BigEndian = big_endian;
    tdev->Compression = compression;
    tdev->MaxStripSize = mss;
    return code;
}

int tiffsep1_put_params(kx_device* pdev, kq_param_list* plist) {
    const int code = tiffsep_put_params(pdev, plist);
    if (code < 0) return code;
    // Closing the device may have put the default fill back.
    tiffsep_device* tdev = sep_of(pdev);
    // The test keeps sep1_fill_path from being saved as its own successor, which would make it
    // forward to itself. Otherwise the current fill is remembered and the hook put back in front
    // of it.
    if (pdev->procs.fill_path != sep1_fill_path) {
        tdev->fill_path = pdev->procs.fill_path;
        pdev->procs.fill_path = sep1_fill_path;
    }
    return code;
}

// ---- File names --------------------------------------------------------------------------

namespace {

// A spot name's character as it may stand in a file name.
char safe_name_char(std::uint8_t c, bool first) {
    // Path separators would move the file to another directory, and a percent sign could be taken
    // for a page-number conversion. Bytes of 0x80 and above pass unchanged. A spot called Gold/1
    // becomes Gold_1.
    if (c == '/' || c == '\\' || c == ':' || c == '%' || c < 0x20 || c == 0x7f || (first && c == '.'))
        return '_';
    return static_cast<char>(c);
}

}  // namespace

// Inserts the colorant between the base of OutputFile and ".tif". From out.tif, a process colorant
// named Cyan gives out.Cyan.tif, or out(Cyan).tif with use_name; the first spot, named Gold, gives
// out.s0.tif or out(Gold).tif. A page-number conversion in the base is kept as it is. On an error
// the buffer is left untouched.
int create_separation_file_name(tiffsep_device* pdev, char* buffer, int size, int sep_num, bool use_name) {
    if (size < 1) return_error(kq_error_rangecheck);
    std::size_t base = std::strlen(pdev->fname);
    // The extension is dropped in any case of letters, but only this one: out.tiff keeps its
    // ending and leads to out.tiff.Cyan.tif.
    if (base >= 4 && strncasecmp(pdev->fname + base - 4, ".tif", 4) == 0) base -= 4;
    std::string_view fname(pdev->fname, base);
    const kx_devn_params& p = pdev->devn_params;
    // The colorant painted by component sep_num.
    int colorant = -1;
    // order_map runs from colorant to component, so the wanted colorant is found by searching. If
    // order_map[4] is 0, component 0 paints colorant 4, which with four process colours is spot 0.
    const int ncolorants = p.process_count + p.separations.num_separations;
    for (int i = 0; i < ncolorants && colorant < 0; ++i)
        if (p.order_map[i] == sep_num) colorant = i;
    // When no colorant maps to this component, the component number itself serves as the colorant,
    // so there is still a name for the file.
    if (colorant < 0) colorant = sep_num;

    // Besides the name at most six bytes go in: the opening mark, a closing parenthesis and
    // ".tif". The terminating zero is added in the caller's buffer, not here.
    char part[tiffsep_name_size + 8];
    std::size_t used = 0;
    part[used++] = use_name ? '(' : '.';
    if (colorant < p.process_count && p.process_names) {
        const std::size_t n = std::strlen(p.process_names[colorant]);
        if (n > tiffsep_name_size) return_error(kq_error_rangecheck);
        std::memcpy(part + used, p.process_names[colorant], n);
        used += n;
    } else {
        const int spot = colorant - p.process_count;
        if (use_name && spot >= 0 && spot < p.separations.num_separations) {
            const devn_separation_name& sn = p.separations.names[spot];
            // The six bytes set aside are the two parentheses and ".tif". The subtraction is done
            // in int and floored at zero so that a tiny buffer cannot wrap round to a huge limit.
            const std::size_t limit = static_cast<std::size_t>(std::max(size - 6, 0));
            if (static_cast<std::size_t>(sn.size) > limit || static_cast<std::size_t>(sn.size) > tiffsep_name_size)
                return_error(kq_error_rangecheck);
            for (int i = 0; i < sn.size; ++i) part[used++] = safe_name_char(sn.data[i], i == 0);
        } else {
            // Numbered names are used for tiffsep, and for tiffsep1 when the component has no
            // named separation behind it. The number counts spots from zero, after the process
            // colours.
            used += static_cast<std::size_t>(std::snprintf(part + used, sizeof part - used, "s%d", spot));
        }
    }
    if (use_name) part[used++] = ')';
    std::memcpy(part + used, ".tif", 4);
    used += 4;
    // The one extra byte is for the terminating zero.
    if (fname.size() + used + 1 > static_cast<std::size_t>(size)) return_error(kq_error_rangecheck);
    std::memcpy(buffer, fname.data(), fname.size());
    std::memcpy(buffer + fname.size(), part, used);
    buffer[fname.size() + used] = 0;
    return 0;
}

// The number of files a page produces. An explicit separation order wins; otherwise it is the
// process colours plus the spots. With eight components, four process colours and two spots the
// result is 6, and an order of two gives 2. The cap at kx_max_separations keeps the result within
// the file and handle arrays.
int number_output_separations(const tiffsep_device* pdev) {
    const kx_devn_params& p = pdev->devn_params;
    const int ncomp = std::min(pdev->color_info.num_components, kx_max_separations);
    if (p.order_count > 0) return std::min(p.order_count, ncomp);
    return std::min(ncomp, p.process_count + p.separations.num_separations);
}

// ---- Open and close ------------------------------------------------------------------------

namespace {

void close_separation_files(tiffsep_device* tdev) {
    // Goes over the whole array rather than the current number of separations, which may have
    // changed since the files were opened.
    for (int i = 0; i < kx_max_separations; ++i) {
        if (tdev->tiff[i]) {
            // The TIFF handle goes first, because libtiff may still flush data through the file
            // beneath it. TIFFCleanup releases the handle without closing that file, which is done
            // separately below.
            TIFFCleanup(tdev->tiff[i]);
            tdev->tiff[i] = nullptr;
        }
        if (tdev->sep_file[i]) {
            char name[tiffsep_name_size];
            // If the name can no longer be built, an empty one is passed on, so that the file is
            // closed all the same.
            if (create_separation_file_name(tdev, name, sizeof name, i, is_tiffsep1(tdev)) < 0) name[0] = 0;
            kx_device_close_output_file(tdev, name, tdev->sep_file[i]);
            tdev->sep_file[i] = nullptr;
        }
    }
}

int open_sep(kx_device* pdev) {
    // The flag is cleared after tiff_open so that nothing done while opening can override it, and
    // it is cleared even if opening failed.
    const int code = tiff_open(pdev);
    // Compressed indices are neither separable nor linear.
    pdev->color_info.separable_and_linear = 0;
    return code;
}

// The page-number conversion of OutputFile, or none.
const char* page_format(kx_device_printer* pdev, kq_parsed_file_name* parsed) {
    const char* fmt = nullptr;
    const int code = kx_parse_output_file_name2(parsed, &fmt, pdev->fname,
                                                static_cast<std::uint32_t>(std::strlen(pdev->fname)),
                                                pdev->memory, pdev->fname_origin);
    // A name that cannot be parsed is treated like one without a conversion. Callers take a
    // non-null result to mean that each page has files of its own.
    return code >= 0 ? fmt : nullptr;
}

// Removes the empty main output file of tiffsep1, only when it is the
// regular file open on the device's stream and the name expanded with
// `page` still names that very file.
void remove_main_file(kx_device_printer* pdev, long page) {
    std::FILE* file = pdev->file;
    if (!file || kdev_prn_output_is_null(pdev->fname)) return;
    struct stat open_st {};
    const int fd = fileno(file);
    // Pipes, terminals and other devices are left alone; only a regular file goes on to be matched
    // by name.
    if (fd < 0 || fstat(fd, &open_st) != 0 || !S_ISREG(open_st.st_mode)) return;
    kq_parsed_file_name parsed{};
    const char* fmt = page_format(pdev, &parsed);
    if (parsed.iodev && std::strcmp(parsed.iodev->dname, "%os%") != 0) return;
    if (!parsed.fname) return;
    // The length is bounded by parsed.len, so the copy does not depend on a terminating zero.
    std::string name(parsed.fname, strnlen(parsed.fname, parsed.len));
    if (fmt) {
        // Expand the one conversion: its text runs from the '%' to fmt.
        const char* file_part = parsed.fname;
        // Here end is just past the conversion letter. For p%03d.tif, fmt points at the d (index
        // 4), so end is 5; the search back stops behind the percent sign, and the step after it
        // makes start 1. The conversion is then %03d, and page 7 gives p007.tif.
        const std::size_t end = static_cast<std::size_t>(fmt - file_part) + 1;
        std::size_t start = end;
        while (start > 0 && file_part[start - 1] != '%') --start;
        // Without a percent sign before the conversion, or with one that runs past the bounded
        // name, no expansion can be relied on and the file stays.
        if (start == 0 || end > name.size()) return;
        --start;
        const std::string conv(file_part + start, end - start);
        char number[64];
        if (conv.find('l') != std::string::npos)
            std::snprintf(number, sizeof number, conv.c_str(), page);
        else
            std::snprintf(number, sizeof number, conv.c_str(), static_cast<int>(page));
        name = std::string(file_part, start) + number + name.substr(end);
        // "%%" stands for one percent sign.
        for (std::size_t at = 0; (at = name.find("%%", at)) != std::string::npos; ++at) name.erase(at, 1);
    }
    struct stat name_st {};
    // Device and inode together identify a file. If the name now leads somewhere else, for
    // instance because the file was renamed or replaced, nothing is removed.
    if (stat(name.c_str(), &name_st) != 0 || name_st.st_dev != open_st.st_dev || name_st.st_ino != open_st.st_ino)
        return;
    unlink(name.c_str());
}

}  // namespace

int tiffsep_prn_open(kx_device* pdev) { return open_sep(pdev); }

// Opening may install another fill procedure. It is kept in tdev->fill_path, which sep1_fill_path
// forwards to, and the hook is put back whether or not the open succeeded.
int tiffsep1_prn_open(kx_device* pdev) {
    tiffsep_device* tdev = sep_of(pdev);
    const int code = open_sep(pdev);
    if (pdev->procs.fill_path != sep1_fill_path) {
        tdev->fill_path = pdev->procs.fill_path;
        pdev->procs.fill_path = sep1_fill_path;
    }
    return code;
}

int tiffsep_prn_close(kx_device* pdev) {
    tiffsep_device* tdev = sep_of(pdev);
    // The composite's handle writes through the main output file, so it must be cleaned up before
    // kdev_prn_close closes that file.
    if (tdev->tif) {
        TIFFCleanup(tdev->tif);
        tdev->tif = nullptr;
    }
    const int code = kdev_prn_close(pdev);
    // The separation files belong to this device and not to the printer layer, so they are closed
    // here, even when closing the printer returned an error.
    close_separation_files(tdev);
    return code;
}

int tiffsep1_prn_close(kx_device* pdev) {
    tiffsep_device* tdev = sep_of(pdev);
    kq_parsed_file_name parsed{};
    // With a page number in the name the file of each page was removed
    // when it was written (and is closed by now).
    if (!page_format(tdev, &parsed)) remove_main_file(tdev, tdev->PageCount);
    const int code = tiffsep_prn_close(pdev);
    // After a reopen the next fill therefore builds the thresholds afresh from the halftone then
    // in force.
    free_thresholds(tdev);
    return code;
}

// ---- Pages -------------------------------------------------------------------------------------

namespace {

// How many bytes the file already holds, for tiff_check_page_size, since without a page number in
// the name further pages are added to the same file. A regular file is asked for its size,
// anything else for its stream position, and an unknown position (ftell returning -1) counts as 0.
std::uint64_t sep_file_end(std::FILE* file) {
    if (!file) return 0;
    struct stat st {};
    const int fd = fileno(file);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<std::uint64_t>(st.st_size);
    const long pos = std::ftell(file);
    return pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

// Opens (or keeps) the file and handle of each separation and sets up its
// page.  -12 closes what was opened.
int open_separations(tiffsep_device* tdev, int nsep, bool use_name, int bits) {
    kq_parsed_file_name parsed{};
    // With a page number in the name every page gets new files, so those of the previous page are
    // closed in the loop. Without one the files stay open and each page becomes another directory
    // in them.
    const bool per_page = page_format(tdev, &parsed) != nullptr;
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(tdev->width, 0));
    // One-bit rows are packed and rounded up to whole bytes: a width of 13 takes 2 bytes.
    const std::uint64_t row_bytes = bits == 1 ? (width + 7) / 8 : width;
    for (int i = 0; i < nsep; ++i) {
        char name[tiffsep_name_size];
        int code = create_separation_file_name(tdev, name, sizeof name, i, use_name);
        if (code < 0) return code;
        if (tdev->sep_file[i] && per_page) {
            if (tdev->tiff[i]) TIFFCleanup(tdev->tiff[i]);
            tdev->tiff[i] = nullptr;
            kx_device_close_output_file(tdev, name, tdev->sep_file[i]);
            tdev->sep_file[i] = nullptr;
        }
        if (!tdev->sep_file[i]) {
            code = kx_device_open_output_file2(tdev, name, true, true, &tdev->sep_file[i], tdev->fname_origin);
            if (code < 0 || !tdev->sep_file[i]) {
                // Cleared so that the clean-up on the next line does not close whatever a failed
                // open may have left here.
                tdev->sep_file[i] = nullptr;
                close_separation_files(tdev);
                return_error(kq_error_ioerror);
            }
            tdev->tiff[i] = tiff_from_filep(tdev, name, tdev->sep_file[i], tdev->BigEndian);
            if (!tdev->tiff[i]) {
                // The file just opened is already recorded in sep_file, so this closes it together
                // with those of the earlier separations.
                close_separation_files(tdev);
                return_error(kq_error_ioerror);
            }
        }
        // Checked for every file on every page, as a file kept open grows from page to page. A
        // refusal here returns with the files still open; they are closed with the device.
        code = tiff_check_page_size(row_bytes, static_cast<std::uint64_t>(std::max(tdev->height, 0)),
                                    sep_file_end(tdev->sep_file[i]));
        if (code < 0) return code;
        // The fields are set again even for a file that stays open, because each page starts a new
        // directory.
        tiff_set_fields_for_printer(tdev, tdev->tiff[i], 1, 0);
        code = tiff_set_gray_fields(tdev, tdev->tiff[i], bits, tdev->Compression, tdev->MaxStripSize);
        if (code < 0) return code;
    }
    return 0;
}

// The CMYK equivalent (fractions) of separation j.
void separation_equivalent(const tiffsep_device* tdev, int j, int out[4]) {
    const kx_devn_params& p = tdev->devn_params;
    // All zero is also the answer for a component without a colorant and for a spot whose
    // equivalent is unknown. Such a separation still gets its own file but adds nothing to the
    // composite.
    out[0] = out[1] = out[2] = out[3] = 0;
    int colorant = -1;
    const int ncolorants = p.process_count + p.separations.num_separations;
    for (int i = 0; i < ncolorants && colorant < 0; ++i)
        if (p.order_map[i] == j) colorant = i;
    if (colorant < 0) return;
    if (colorant < p.process_count) {
        // The first four process colorants each map to one full channel: colorant 1 gives 0,
        // frac_1, 0, 0. Any process colorant after them would stay at zero.
        if (colorant < 4) out[colorant] = frac_1;
        return;
    }
    const equivalent_cmyk_color& e = tdev->equiv_cmyk_colors.color[colorant - p.process_count];
    if (!e.known) return;
    out[0] = e.c, out[1] = e.m, out[2] = e.y, out[3] = e.k;
}

void print_separation_names(tiffsep_device* tdev) {
    const kx_separations& seps = tdev->devn_params.separations;
    // The doubled percent signs print as two, giving lines such as %%SeparationName: Gold. The
    // precision limits the output to the stored size, so the name needs no terminating zero.
    for (int k = 0; k < seps.num_separations; ++k)
        errprintf(tdev->memory, "%%%%SeparationName: %.*s\n", seps.names[k].size,
                  reinterpret_cast<const char*>(seps.names[k].data));
}

// The row buffers of one page. The destructor frees them on every way out of the print procedures,
// and skips null pointers, so a partly failed allocation needs no handling of its own.
struct sep_buffers {
    kq_memory_t* mem;
    std::uint8_t* line = nullptr;      // the device row
    std::uint8_t* unpacked = nullptr;  // one byte per component per pixel
    std::uint8_t* out = nullptr;       // a file row
    ~sep_buffers() {
        for (std::uint8_t* p : {line, unpacked, out})
            if (p) kq_free_object(mem, p, "tiffsep_print_page");
    }
};

int alloc_buffers(sep_buffers& b, tiffsep_device* tdev, int ncomp) {
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(tdev->width, 1));
    // The row is given at least 8 bytes per pixel, the size of a 64-bit colour index, even if the
    // device reports a smaller raster.
    const std::uint64_t raster = std::max<std::uint64_t>(kx_device_raster(tdev, true), 8 * width);
    const std::uint64_t unpacked = width * static_cast<std::uint64_t>(std::max(ncomp, 1));
    // Sized for the composite, which has four bytes per pixel. A separation row uses the first
    // quarter of it, or less when packed to bits.
    const std::uint64_t out = 4 * width;
    // The products are formed in 64 bits and checked before the casts below, so an oversized page
    // fails here instead of wrapping round to a small allocation.
    if (raster > 0x7fffffff || unpacked > 0x7fffffff || out > 0x7fffffff) return_error(kq_error_vmerror);
    b.line = static_cast<std::uint8_t*>(kq_alloc_bytes(b.mem, static_cast<std::uint32_t>(raster), "tiffsep_print_page"));
    b.unpacked = static_cast<std::uint8_t*>(kq_alloc_bytes(b.mem, static_cast<std::uint32_t>(unpacked), "tiffsep_print_page"));
    b.out = static_cast<std::uint8_t*>(kq_alloc_bytes(b.mem, static_cast<std::uint32_t>(out), "tiffsep_print_page"));
    if (!b.line || !b.unpacked || !b.out) return_error(kq_error_vmerror);
    return 0;
}

// Fetches row y unpacked to one byte per component; the count of pixels
// with no encoding, or an error.
int fetch_row(tiffsep_device* tdev, sep_buffers& b, int y, int ncomp) {
    // kdev_prn_get_bits may redirect this pointer to a row of its own, so data and not b.line is
    // what gets unpacked.
    std::uint8_t* data = b.line;
    const int code = kdev_prn_get_bits(tdev, y, b.line, &data);
    if (code < 0) return code;
    return devn_unpack_row(tdev, ncomp, &tdev->devn_params, tdev->width, data, b.unpacked);
}

// Also called after a row has failed, so that each open directory is still written. An earlier
// error is kept; a write failure here is reported only if the page was good so far.
int finish_directories(tiffsep_device* tdev, int nsep, TIFF* composite, int code) {
    for (int i = 0; i < nsep; ++i)
        if (tdev->tiff[i] && !TIFFWriteDirectory(tdev->tiff[i]) && code >= 0) code = kq_note_error(kq_error_ioerror);
    if (composite && !TIFFWriteDirectory(composite) && code >= 0) code = kq_note_error(kq_error_ioerror);
    return code;
}

// Pixels without an encoding do not stop the page. The files are finished first, and then an
// otherwise successful page is turned into a rangecheck. An earlier error takes precedence and
// suppresses the warning.
int report_unencodable(tiffsep_device* tdev, int missing, int code) {
    if (code >= 0 && missing > 0) {
        errprintf(tdev->memory, "WARNING:  Non encodable pixels = %d\n", missing);
        return_error(kq_error_rangecheck);
    }
    return code;
}

}  // namespace

int tiffsep_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiffsep_device* tdev = sep_of(pdev);
    // Leaves before any name is printed or any separation file is opened.
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    print_separation_names(tdev);

    // The composite in the main file.
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(pdev->width, 0));
    int code = tiff_check_page_size(width * 4, static_cast<std::uint64_t>(std::max(pdev->height, 0)),
                                    sep_file_end(file));
    if (code < 0) return code;
    code = kdev_tiff_begin_page(tdev, file);
    if (code < 0) return_error(kq_error_invalidfileaccess);
    // The composite is written uncompressed whatever Compression says; that setting applies to the
    // separation files.
    code = tiff_set_cmyk_fields(pdev, tdev->tif, 8, COMPRESSION_NONE, tdev->MaxStripSize);
    if (code < 0) return code;

    const int nsep = number_output_separations(tdev);
    code = open_separations(tdev, nsep, false, 8);
    if (code < 0) return code;

    // Worked out once for the page, since the equivalents do not change from row to row.
    int equiv[kx_max_separations][4];
    for (int j = 0; j < nsep; ++j) separation_equivalent(tdev, j, equiv[j]);

    const int ncomp = std::min(pdev->color_info.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
    sep_buffers b{pdev->memory};
    code = alloc_buffers(b, tdev, ncomp);
    if (code < 0) return code;
    for (int i = 0; i < nsep; ++i) tiff_checkpoint_directory(pdev, tdev->tiff[i]);
    tiff_checkpoint_directory(pdev, tdev->tif);

    int missing = 0;
    const int w = pdev->width;
    for (int y = 0; y < pdev->height && code >= 0; ++y) {
        // A non-negative result is the number of pixels in the row that had no encoding. These are
        // added up and reported after the last row.
        const int n = fetch_row(tdev, b, y, ncomp);
        if (n < 0) {
            code = n;
            break;
        }
        missing += n;
        // Each separation, black (full ink) as zero.
        for (int j = 0; j < nsep && code >= 0; ++j) {
            for (int x = 0; x < w; ++x)
                b.out[x] = static_cast<std::uint8_t>(255 - b.unpacked[std::size_t(x) * std::size_t(ncomp) + std::size_t(j)]);
            if (TIFFWriteScanline(tdev->tiff[j], b.out, static_cast<std::uint32_t>(y), 0) < 0)
                code = kq_note_error(kq_error_ioerror);
        }
        // The composite: every separation through its CMYK equivalent.
        for (int x = 0; x < w && code >= 0; ++x) {
            // The separations' rows have been written by now, so b.out can be reused for the
            // composite.
            const std::uint8_t* px = b.unpacked + std::size_t(x) * std::size_t(ncomp);
            for (int ch = 0; ch < 4; ++ch) {
                std::int64_t sum = 0;
                for (int j = 0; j < nsep; ++j) sum += std::int64_t{px[j]} * equiv[j][ch];
                // Inks add up and are capped at full. A value of 200 in a spot whose magenta is
                // half of frac_1 adds 100 to magenta. Full cyan plus a full spot with half cyan
                // comes to 382 and is stored as 255. The sum is kept in 64 bits because many
                // separations may be added before the division.
                b.out[4 * x + ch] = static_cast<std::uint8_t>(std::min<std::int64_t>(sum / frac_1, 255));
            }
        }
        if (code >= 0 && TIFFWriteScanline(tdev->tif, b.out, static_cast<std::uint32_t>(y), 0) < 0)
            code = kq_note_error(kq_error_ioerror);
    }
    code = finish_directories(tdev, nsep, tdev->tif, code);
    return report_unencodable(tdev, missing, code);
}

int tiffsep1_print_page(kx_device_printer* pdev, std::FILE* file) {
    tiffsep_device* tdev = sep_of(pdev);
    const int ncomp = std::min(pdev->color_info.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
    // Each component needs its array before a row can be thresholded. They are made by
    // sep1_fill_path on the first fill, and this test comes before the one for a null output.
    for (int c = 0; c < ncomp; ++c)
        if (!tdev->thresholds[c].dstart) return_error(kq_error_rangecheck);
    if (kdev_prn_output_is_null(pdev->fname)) return tiff_discard_page(pdev);
    (void)file;
    // Nothing is written into the main file: a file made for this page
    // alone is removed now (the open stream stays usable until closed).
    kq_parsed_file_name parsed{};
    // PageCount does not yet include the page being written, so the name is expanded with one
    // more. Without a page number in the name the main file is left until tiffsep1_prn_close.
    if (page_format(pdev, &parsed)) remove_main_file(pdev, pdev->PageCount + 1);

    const int nsep = number_output_separations(tdev);
    // Asks for names in parentheses and 1-bit files. close_separation_files derives the same style
    // from is_tiffsep1, and the two have to agree for the names to match.
    int code = open_separations(tdev, nsep, true, 1);
    if (code < 0) return code;
    sep_buffers b{pdev->memory};
    code = alloc_buffers(b, tdev, ncomp);
    if (code < 0) return code;
    for (int i = 0; i < nsep; ++i) tiff_checkpoint_directory(pdev, tdev->tiff[i]);

    int missing = 0;
    const int w = pdev->width;
    const std::size_t row_bytes = (std::size_t(std::max(w, 0)) + 7) / 8;
    for (int y = 0; y < pdev->height && code >= 0; ++y) {
        const int n = fetch_row(tdev, b, y, ncomp);
        if (n < 0) {
            code = n;
            break;
        }
        missing += n;
        for (int j = 0; j < nsep && code >= 0; ++j) {
            const tiffsep_threshold_array& t = tdev->thresholds[j];
            // The array is a tile stored row by row and repeated over the page: with a height of
            // 8, page row 10 uses tile row 2. Columns wrap in the same way below.
            const std::uint8_t* trow = t.dstart + std::size_t(y % t.height) * std::size_t(t.width);
            // The loop below only sets bits, so those of the previous row must be cleared first.
            std::memset(b.out, 0, row_bytes);
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v = b.unpacked[std::size_t(x) * std::size_t(ncomp) + std::size_t(j)];
                // A set bit means no ink, in line with the 8-bit files where full ink is zero.
                // Against a threshold of 128, a value of 100 sets the bit and 128 leaves it clear,
                // which prints. Pixels run from the high bit down: x = 10 is mask 0x20 in byte 1.
                if (v < trow[x % t.width]) b.out[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            }
            if (TIFFWriteScanline(tdev->tiff[j], b.out, static_cast<std::uint32_t>(y), 0) < 0)
                code = kq_note_error(kq_error_ioerror);
        }
    }
    // There is no composite to finish, as tiffsep1 writes nothing into the main file.
    code = finish_directories(tdev, nsep, nullptr, code);
    return report_unencodable(tdev, missing, code);
}

// ---- Thresholds from the halftone -------------------------------------------------------------

namespace {

const kx_ht_order* component_order(const kx_device_halftone* dht, int comp) {
    if (dht->components) {
        // Entries are matched by their comp_number, not by their place in the array. A component
        // without an entry uses the halftone's common order.
        for (std::uint32_t i = 0; i < dht->num_comp; ++i)
            if (dht->components[i].comp_number == comp) return &dht->components[i].corder;
    }
    return &dht->order;
}

// The threshold array of one order: every bit switched on at level j gets
// j * 256 / levels; bits never switched on keep 1.
bool order_to_thresholds(kq_memory_t* mem, const kx_ht_order* order, tiffsep_threshold_array* out) {
    const int width = order->width;
    const int height = order->height;
    // Orders that cannot give an array are refused before anything is allocated. On each false
    // return out is untouched, so its dstart stays as it was.
    if (width <= 0 || width == 65535 || height <= 0 || !order->levels || !order->procs ||
        !order->procs->bit_index || order->num_levels == 0)
        return false;
    const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height);
    if (size > 0x7fffffff) return false;
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), "tiffsep1_threshold_array"));
    if (!data) return false;
    std::memset(data, 1, size);
    const std::uint32_t levels = order->num_levels;
    for (std::uint32_t j = 1; j < levels; ++j) {
        // The entries of levels are running counts, so level j switches on the bits from levels[j
        // - 1] up to levels[j]. With levels 0, 1, 2, 3 in a tile of four bits, bits 0, 1 and 2 get
        // 64, 128 and 192, and bit 3 keeps 1.
        const std::uint32_t from = order->levels[j - 1];
        // Capped so that bit_index is not asked for a bit beyond the order's own count.
        const std::uint32_t to = std::min(order->levels[j], order->num_bits);
        const auto value = static_cast<std::uint8_t>(std::min<std::uint32_t>(j * 256 / levels, 255));
        for (std::uint32_t bit = from; bit < to; ++bit) {
            kq_int_point pt{};
            if (order->procs->bit_index(order, bit, &pt) < 0) continue;
            // A position outside the tile is skipped, which keeps the write below inside the
            // array.
            if (pt.x < 0 || pt.y < 0 || pt.x >= width || pt.y >= height) continue;
            data[std::size_t(pt.y) * std::size_t(width) + std::size_t(pt.x)] = value;
        }
    }
    // Ownership passes to out. The array must later be freed with the allocator given as mem,
    // which free_thresholds does through the device's memory.
    out->dstart = data;
    out->width = width;
    out->height = height;
    return true;
}

}  // namespace

int sep1_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                   const kx_device_color* pdcolor, const clip_path* pcpath) {
    tiffsep_device* tdev = sep_of(dev);
    // The first entry stands for all of them, because the loop below either fills every component
    // or frees the lot. Once built, the arrays stay until the device is closed, so a halftone set
    // in between does not alter them.
    if (!tdev->thresholds[0].dstart) {
        const kx_device_halftone* dht = pis ? pis->device_halftone : nullptr;
        if (!dht) {
            emprintf_program_ident(dev->memory, kq_program_name(), kq_revision_number());
            errprintf(dev->memory, "sep1_order_to_thresholds: no dev_ht available\n");
            return_error(kq_error_rangecheck);
        }
        const int ncomp = std::min(dev->color_info.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
        for (int c = 0; c < ncomp; ++c) {
            if (!order_to_thresholds(dev->memory, component_order(dht, c), &tdev->thresholds[c])) {
                // Drops the arrays already made for earlier components; otherwise the test on
                // entry 0 would take a half-built set for a complete one on the next fill.
                free_thresholds(tdev);
                emprintf_program_ident(dev->memory, kq_program_name(), kq_revision_number());
                errprintf(dev->memory, "sep1_order_to_thresholds: conversion to thresholds failed.\n");
                return_error(kq_error_rangecheck);
            }
        }
    }
    // The hook paints nothing itself. It forwards to the saved fill, or to the default one if none
    // was saved or if the saved one is this very procedure, which would recurse without end.
    const dev_proc_fill_path fill = tdev->fill_path && tdev->fill_path != sep1_fill_path ? tdev->fill_path
                                                                                       : kx_default_fill_path;
    return fill(dev, pis, ppath, params, pdcolor, pcpath);
}

}  // namespace corvane
