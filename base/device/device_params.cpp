// The standard device parameters: get_params in its fixed key order, the
// all-or-nothing put_params, the checking routines, the media dictionaries,
// command-line lists and the "OutputFile" check.
#include "base/device/device_params.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"

namespace corvane {

namespace {

// Wraps a C string as a parameter string without copying its bytes, so s must outlive the use of
// the result. A null s gives a zero-length string with non-null data. The persistent flag tells
// the list whether the bytes stay valid after the call.
kq_param_string make_string(const char* s, bool persistent) {
    return kq_param_string{reinterpret_cast<const std::uint8_t*>(s ? s : ""),
                           static_cast<std::uint32_t>(s ? std::strlen(s) : 0), persistent ? 1 : 0};
}

// A device with no get_page_device procedure counts as having no page device. That is why
// kq_get_device_or_hw_params fills the procedure in before it asks for parameters: without it
// NumCopies would be left out.
kx_device* page_device_of(kx_device* dev) {
    return dev->procs.get_page_device ? dev->procs.get_page_device(dev) : nullptr;
}

// 2^depth, or -1 when that does not fit 31 bits.
std::int64_t color_values_of(int depth) { return depth > 31 ? -1 : std::int64_t{1} << depth; }

// Builds the colour map of a device of at most 8 bits and 3 components into
// map (3 x 256 bytes).  The map's size, or -1 when it cannot be built.
int build_hw_color_map(kx_device* dev, std::uint8_t* map) {
    const int depth = dev->color_info.depth;
    const int ncomps = dev->color_info.num_components;
    // These limits keep the result inside map: 8 bits give 256 colours, and 256 x 3 components is
    // exactly the 768 bytes the callers provide. A four-component device therefore has no map. The
    // depth limit also keeps the shift below small.
    if (depth > 8 || ncomps > 3 || ncomps < 1) return -1;
    dev_proc_map_color_rgb map_color_rgb = dev->procs.map_color_rgb;
    if (!map_color_rgb) map_color_rgb = kx_default_w_b_map_color_rgb;
    const int colors = 1 << depth;
    std::uint8_t* p = map;
    for (int i = 0; i < colors; ++i) {
        kx_color_value rgb[3];
        if (map_color_rgb(dev, static_cast<kx_color_index>(i), rgb) < 0) return -1;
        // Entries are packed by component count, not padded to three: a 1-bit gray device gives 2
        // bytes, an 8-bit RGB one 768. The shift keeps the high byte of each 16-bit value, so
        // 65535 becomes 255.
        for (int j = 0; j < ncomps; ++j) *p++ = static_cast<std::uint8_t>(rgb[j] >> 8);
    }
    return static_cast<int>(p - map);
}

// Reads key as any type: 0 with the value (which may be null), 1 absent,
// negative error.
int read_any(kq_param_list* plist, const char* key, kq_param_typed_value* tv) {
    // Asking for any type lets the caller see an explicit null, which for keys such as
    // LeadingEdge, NumCopies and ImagingBBox means "clear" and not "absent". Callers test for null
    // first and then coerce the value to the type they need.
    std::memset(tv, 0, sizeof *tv);
    tv->type = kq_param_type_any;
    return param_read_requested_typed(plist, key, tv);
}

// The error collector of put_params: each error is signalled on its key and
// the last one is kept.
struct error_note {
    kq_param_list* plist;
    int ecode = 0;
    int note(const char* key, int code) {
        // The result of signalling is kept in ecode, while the caller gets its own code back
        // unchanged. Codes of 0 and 1 pass through without touching ecode, so a later good key
        // does not erase an earlier error.
        if (code < 0) ecode = param_signal_error(plist, key, code);
        return code;
    }
};

// A float array of exactly `count` values.  0 read, 1 absent; errors
// signalled.
int read_floats(error_note& err, const char* key, int count, float* out) {
    kq_param_float_array fa;
    int code = param_read_float_array(err.plist, key, &fa);
    if (code == 0) {
        // A wrong count is an error, not a partial read. In this and the other failing cases out
        // is left untouched, so callers must test for 0 before using it.
        if (fa.size != static_cast<std::uint32_t>(count)) return err.note(key, kq_error_rangecheck);
        for (int i = 0; i < count; ++i) out[i] = fa.data[i];
        return 0;
    }
    return code < 0 ? err.note(key, code) : code;
}

int read_bool(error_note& err, const char* key, int* out) {
    bool b;
    const int code = param_read_bool(err.plist, key, &b);
    // The value is stored as an int because the device keeps its flags as ints. An absent key
    // leaves *out alone, so a caller that preloads the current value keeps it.
    if (code == 0) *out = b ? 1 : 0;
    return code < 0 ? err.note(key, code) : code;
}

int read_int(error_note& err, const char* key, int* out) {
    const int code = param_read_int(err.plist, key, out);
    return code < 0 ? err.note(key, code) : code;
}

// Rounds down: 256 gives 8 and 255 gives 7. Both 0 and 1 give 0, so no input needs a special case.
int ilog2(std::uint64_t v) {
    int r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

}  // namespace

// ---- get_params -------------------------------------------------------------------

int kx_default_get_params(kx_device* dev, kq_param_list* plist) {
    const kx_device_color_info& ci = dev->color_info;
    const int colors = ci.num_components;
    const int depth = ci.depth;
    // The addition is done in 64 bits so that the maximum cannot wrap before 1 is added. A
    // max_gray of 255 is reported as 256 gray values. put_params derives the same number to check
    // what is written back.
    const int gray_values = static_cast<int>(std::int64_t{ci.max_gray} + 1);
    const int rgb_values = static_cast<int>(std::int64_t{ci.max_color} + 1);
    const std::int64_t color_values = color_values_of(depth);
    const kq_param_string dname = make_string(dev->name, true);
    // Marked not persistent because the text lies in a buffer inside the device, which a later
    // put_params may overwrite.
    const kq_param_string icc_name = make_string(ci.icc_profile_name, false);
    const kq_param_string_array scna = {nullptr, 0, 0};
    const bool seprs = false;
    const bool ucc = dev->UseCIEColor != 0;
    const bool ignore_copies = dev->IgnoreNumCopies != 0;
    const bool lock = dev->LockSafetyParams != 0;
    const int hwsize[2] = {dev->width, dev->height};
    // Only the edge number is reported. The set and request bits share the same field and are
    // masked off; the set bit decides further down whether the key is written at all.
    const int leading_edge = dev->LeadingEdge & LEADINGEDGE_MASK;
    const std::int64_t page_count = dev->PageCount;

    int code;
// The do/while makes the macro a single statement, which the unbraced if/else pairs below depend
// on. A failed write returns at once, and keys written before it stay in the list.
#define KX_WRITE(expr)              \
    do {                            \
        code = (expr);              \
        if (code < 0) return code;  \
    } while (0)

    KX_WRITE(param_write_name(plist, "OutputDevice", &dname));
    KX_WRITE(param_write_name(plist, "OutputICCProfile", &icc_name));
    KX_WRITE(param_write_float_values(plist, "PageSize", dev->MediaSize, 2, 0));
    if (ci.cm_name && ci.cm_name[0]) {
        const kq_param_string cms = make_string(ci.cm_name, true);
        KX_WRITE(param_write_name(plist, "ProcessColorModel", &cms));
    }
    KX_WRITE(param_write_float_values(plist, "HWResolution", dev->HWResolution, 2, 0));
    if (dev->ImagingBBox_set)
        KX_WRITE(param_write_float_values(plist, "ImagingBBox", dev->ImagingBBox, 4, 0));
    else
        KX_WRITE(param_write_null(plist, "ImagingBBox"));
    KX_WRITE(param_write_float_values(plist, "Margins", dev->Margins, 2, 0));
    KX_WRITE(param_write_int(plist, "MaxSeparations", &colors));
    // NumCopies_set has three states: negative means the device has no such parameter and the key
    // is omitted, zero writes null, and positive writes the number. put_params uses the same test
    // to decide whether to read the key.
    if (dev->NumCopies_set >= 0 && page_device_of(dev)) {
        if (dev->NumCopies_set)
            KX_WRITE(param_write_int(plist, "NumCopies", &dev->NumCopies));
        else
            KX_WRITE(param_write_null(plist, "NumCopies"));
    }
    KX_WRITE(param_write_name_array(plist, "SeparationColorNames", &scna));
    KX_WRITE(param_write_bool(plist, "Separations", &seprs));
    KX_WRITE(param_write_bool(plist, "UseCIEColor", &ucc));
    KX_WRITE(param_write_int_values(plist, "HWSize", hwsize, 2, 0));
    KX_WRITE(param_write_float_values(plist, ".HWMargins", dev->HWMargins, 4, 0));
    KX_WRITE(param_write_float_values(plist, ".MarginsHWResolution", dev->MarginsHWResolution, 2,
                                      0));
    KX_WRITE(param_write_float_values(plist, ".MediaSize", dev->MediaSize, 2, 0));
    KX_WRITE(param_write_string(plist, "Name", &dname));
    KX_WRITE(param_write_int(plist, "Colors", &colors));
    KX_WRITE(param_write_int(plist, "BitsPerPixel", &depth));
    KX_WRITE(param_write_int(plist, "GrayValues", &gray_values));
    KX_WRITE(param_write_long(plist, "PageCount", &page_count));
    KX_WRITE(param_write_bool(plist, ".IgnoreNumCopies", &ignore_copies));
    KX_WRITE(param_write_int(plist, "TextAlphaBits", &ci.anti_alias.text_bits));
    KX_WRITE(param_write_int(plist, "GraphicsAlphaBits", &ci.anti_alias.graphics_bits));
    KX_WRITE(param_write_bool(plist, ".LockSafetyParams", &lock));
    KX_WRITE(param_write_int(plist, "MaxPatternBitmap", &dev->MaxPatternBitmap));
    if (dev->LeadingEdge & LEADINGEDGE_SET_MASK)
        KX_WRITE(param_write_int(plist, "LeadingEdge", &leading_edge));
    // Single-component devices leave these keys out, and put_params correspondingly rejects a
    // number given for them. For a 24-bit device ColorValues is 16777216.
    if (colors > 1) {
        KX_WRITE(param_write_int(plist, "RedValues", &rgb_values));
        KX_WRITE(param_write_int(plist, "GreenValues", &rgb_values));
        KX_WRITE(param_write_int(plist, "BlueValues", &rgb_values));
        KX_WRITE(param_write_long(plist, "ColorValues", &color_values));
    }
    // The map is built only when it is asked for by name, since it takes one mapping call per
    // colour. A device whose map cannot be built just omits the key; that is not an error.
    if (param_requested(plist, "HWColorMap") > 0) {
        std::uint8_t map[3 * 256];
        const int size = build_hw_color_map(dev, map);
        if (size >= 0) {
            // map is a local array, so the string is flagged as not persistent: the list must not
            // keep a pointer to it.
            const kq_param_string hwcms = {map, static_cast<std::uint32_t>(size), 0};
            KX_WRITE(param_write_string(plist, "HWColorMap", &hwcms));
        }
    }
#undef KX_WRITE
    return 0;
}

// ---- Checking routines ------------------------------------------------------------

int param_MediaSize(kq_param_list* plist, const char* key, const float* res,
                    kq_param_float_array* pa) {
    // An absent key returns 0, unlike the other checking routines, which return 1. Callers tell
    // "given" from "absent" by pa->data, which is null both when the key is absent and when it is
    // wrong.
    int code = param_read_float_array(plist, key, pa);
    if (code == 1) {
        pa->data = nullptr;
        return 0;
    }
    if (code == 0) {
        if (pa->size != 2) {
            code = kq_error_rangecheck;
        } else {
            for (int i = 0; i < 2; ++i) {
                // Sizes are in points, so 612 at 300 dpi is 612 * 300 / 72 = 2550 pixels. The
                // limits apply to pixels, which means the same page may pass at one resolution and
                // fail at a higher one.
                const float pixels = pa->data[i] * res[i] / 72.0f;
                // Written as a negated comparison so that a NaN, which compares false with
                // everything, is rejected along with negative sizes. Zero is accepted.
                if (!(pixels >= 0)) {
                    code = kq_error_rangecheck;
                    break;
                }
                if (pixels > 8388607.0f) {
                    code = kq_error_limitcheck;
                    break;
                }
            }
        }
        if (code == 0) return 0;
    }
    pa->data = nullptr;
    return param_signal_error(plist, key, code);
}

int param_anti_alias_bits(kq_param_list* plist, const char* key, int* pv) {
    int v;
    int code = param_read_int(plist, key, &v);
    if (code == 1) return 1;
    if (code == 0) {
        // Only 1, 2 and 4 are accepted; 0, 3 and 8 give a range error. *pv changes only on
        // success, so the caller's current value survives an absent or bad key. Limiting to the
        // device's depth happens later, in param_normalize_anti_alias_bits.
        if (v == 1 || v == 2 || v == 4) {
            *pv = v;
            return 0;
        }
        code = kq_error_rangecheck;
    }
    return param_signal_error(plist, key, code);
}

int param_check_long(kq_param_list* plist, const char* key, std::int64_t value, bool is_defined) {
    kq_param_typed_value tv;
    int code = read_any(plist, key, &tv);
    if (code == 1) return 1;
    // A null is treated like an absent key, so a list may carry one for a read-only value without
    // causing an error.
    if (code == 0 && tv.type == kq_param_type_null) return 1;
    if (code == 0) {
        code = param_coerce_typed(&tv, kq_param_type_long, plist->memory);
        if (code == 0) {
            // A read-only key may be written back with its present value, which lets the output of
            // get_params be fed to put_params. When is_defined is false no value matches, and
            // every non-null one is a range error.
            if (is_defined && tv.value.l == value) return 0;
            code = kq_error_rangecheck;
        }
    }
    return param_signal_error(plist, key, code);
}

int param_check_bytes(kq_param_list* plist, const char* key, const std::uint8_t* str,
                      std::uint32_t size, bool is_defined) {
    kq_param_typed_value tv;
    int code = read_any(plist, key, &tv);
    if (code == 1) return 1;
    if (code == 0 && tv.type == kq_param_type_null) return 1;
    if (code == 0) {
        code = param_coerce_typed(&tv, kq_param_type_string, plist->memory);
        if (code == 0) {
            // Sizes are compared first so that memcmp never reads past the shorter string, and it
            // is skipped for size 0, where a data pointer may be null.
            if (is_defined && tv.value.s.size == size &&
                (size == 0 || std::memcmp(tv.value.s.data, str, size) == 0))
                return 0;
            code = kq_error_rangecheck;
        }
    }
    return param_signal_error(plist, key, code);
}

int param_normalize_anti_alias_bits(std::uint32_t max_value, int bits) {
    // The number of bits is capped by the levels the device can show. With max_value 255 the cap
    // is 8, so 4 stays 4; with max_value 1 the cap is 1, so 4 becomes 1. Adding in 64 bits keeps
    // the largest 32-bit value from wrapping to 0.
    const int max_bits = ilog2(std::uint64_t{max_value} + 1);
    return bits > max_bits ? max_bits : bits;
}

void kx_device_request_leadingedge(kx_device* dev, int edge) {
    // This records a wish only: the current edge and its set bit stay as they are, and no size is
    // recomputed. An earlier request is cleared first so that the two values do not mix. The next
    // successful default put_params applies it.
    dev->LeadingEdge = (dev->LeadingEdge & ~(LEADINGEDGE_MASK << LEADINGEDGE_REQ_VAL_SHIFT)) |
                       LEADINGEDGE_REQ_BIT | ((edge & LEADINGEDGE_MASK) << LEADINGEDGE_REQ_VAL_SHIFT);
}

// ---- put_params -------------------------------------------------------------------

int kx_default_put_params(kx_device* dev, kq_param_list* plist) {
    // Up to the apply step, values go into locals and the device's parameters stay unchanged.
    // Reading continues past an error, so one call can signal several bad keys, and the function
    // returns the last error collected.
    error_note err{plist};
    const kx_device_color_info& ci = dev->color_info;
    const bool is_page_device = dev->NumCopies_set >= 0 && page_device_of(dev);

    // Start from the current values.
    int numcopies = dev->NumCopies;
    int numcopies_set = dev->NumCopies_set;
    int ignore_numcopies = dev->IgnoreNumCopies;
    int ucc = dev->UseCIEColor;
    int locksafe = dev->LockSafetyParams;
    const int colors = ci.num_components;
    const int depth = ci.depth;
    const std::int64_t gray_values = std::int64_t{ci.max_gray} + 1;
    const std::int64_t rgb_values = std::int64_t{ci.max_color} + 1;
    const std::int64_t color_values = color_values_of(depth);
    int tab = ci.anti_alias.text_bits;
    int gab = ci.anti_alias.graphics_bits;
    int mpbm = dev->MaxPatternBitmap;
    // A pending request replaces the edge here but keeps the device's set bit. Since the device
    // field is not written until everything is checked, a failed call leaves the request pending
    // for the next one. A LeadingEdge key in the list overrides it below.
    int leading_edge = dev->LeadingEdge & (LEADINGEDGE_MASK | LEADINGEDGE_SET_MASK);
    if (dev->LeadingEdge & LEADINGEDGE_REQ_BIT)
        leading_edge = ((dev->LeadingEdge >> LEADINGEDGE_REQ_VAL_SHIFT) & LEADINGEDGE_MASK) |
                       (dev->LeadingEdge & LEADINGEDGE_SET_MASK);

    // HWResolution.
    float hwr[2];
    bool have_hwr = false;
    if (read_floats(err, "HWResolution", 2, hwr) == 0) {
        // Both values must be positive, because sizes are later derived from them. A bad pair is
        // signalled and then ignored, so the size checks below use the device's own resolution.
        if (hwr[0] > 0 && hwr[1] > 0)
            have_hwr = true;
        else
            err.note("HWResolution", kq_error_rangecheck);
    }
    // Page sizes in the same list are checked against the resolution they will be used with, not
    // the one about to be replaced.
    const float* res = have_hwr ? hwr : dev->HWResolution;

    // HWSize.
    int hwsize[2] = {0, 0};
    bool have_hwsize = false;
    {
        kq_param_int_array ia;
        const int code = param_read_int_array(plist, "HWSize", &ia);
        if (code == 0) {
            if (ia.size != 2) {
                // A dimension below 1 is refused unless it equals the current one, so a device
                // that already has a zero size can take back its own HWSize.
                err.note("HWSize", kq_error_rangecheck);
            } else if ((ia.data[0] < 1 && ia.data[0] != dev->width) ||
                       (ia.data[1] < 1 && ia.data[1] != dev->height)) {
                err.note("HWSize", kq_error_rangecheck);
            } else if (ia.data[0] >= 8388608 || ia.data[1] > 8388607) {
                err.note("HWSize", kq_error_limitcheck);
            } else {
                hwsize[0] = ia.data[0];
                hwsize[1] = ia.data[1];
                have_hwsize = true;
            }
        } else if (code < 0) {
            err.note("HWSize", code);
        }
    }

    // LeadingEdge: 0-3 sets the edge, null clears the set bit.
    {
        kq_param_typed_value tv;
        int code = read_any(plist, "LeadingEdge", &tv);
        if (code == 0 && tv.type == kq_param_type_null) {
            // Null clears the set bit but leaves the edge number, so the page is not turned and
            // get_params stops reporting the key.
            leading_edge &= ~LEADINGEDGE_SET_MASK;
        } else if (code == 0) {
            code = param_coerce_typed(&tv, kq_param_type_int, plist->memory);
            if (code == 0 && (tv.value.i < 0 || tv.value.i > 3)) code = kq_error_rangecheck;
            if (code == 0)
                leading_edge = tv.value.i | LEADINGEDGE_SET_MASK;
            else
                err.note("LeadingEdge", code);
        } else if (code < 0) {
            err.note("LeadingEdge", code);
        }
    }

    // PageSize, then .MediaSize, which wins when both are given.
    kq_param_float_array msa, ms2;
    float media[2] = {0, 0};
    bool have_media = false;
    {
        const int code = param_MediaSize(plist, "PageSize", res, &msa);
        // param_MediaSize has already signalled the error on its key. Storing the code directly,
        // instead of calling note, avoids signalling it twice. The same holds for the other param_
        // checking calls below.
        if (code < 0) err.ecode = code;
        if (msa.data) {
            media[0] = msa.data[0];
            media[1] = msa.data[1];
            have_media = true;
        }
    }
    {
        // Both keys are checked even though one wins, so a bad PageSize still fails the call when
        // .MediaSize is good.
        const int code = param_MediaSize(plist, ".MediaSize", res, &ms2);
        if (code < 0) err.ecode = code;
        if (ms2.data) {
            media[0] = ms2.data[0];
            media[1] = ms2.data[1];
            have_media = true;
        }
    }

    float margins[2], hwmargins[4], mhwr[2];
    const bool have_margins = read_floats(err, "Margins", 2, margins) == 0;
    const bool have_hwmargins = read_floats(err, ".HWMargins", 4, hwmargins) == 0;
    // .MarginsHWResolution is in effect read-only: repeating the device's pair is accepted and
    // anything else is a range error.
    if (read_floats(err, ".MarginsHWResolution", 2, mhwr) == 0 &&
        (mhwr[0] != dev->MarginsHWResolution[0] || mhwr[1] != dev->MarginsHWResolution[1]))
        err.note(".MarginsHWResolution", kq_error_rangecheck);

    read_bool(err, ".IgnoreNumCopies", &ignore_numcopies);

    // For other devices the key is not read at all, so even a bad value raises no error here.
    if (is_page_device) {
        kq_param_typed_value tv;
        int code = read_any(plist, "NumCopies", &tv);
        if (code == 0 && tv.type == kq_param_type_null) {
            numcopies_set = 0;
        } else if (code == 0) {
            code = param_coerce_typed(&tv, kq_param_type_int, plist->memory);
            if (code == 0 && tv.value.i < 0) code = kq_error_rangecheck;
            if (code == 0) {
                numcopies = tv.value.i;
                numcopies_set = 1;
            } else {
                err.note("NumCopies", code);
            }
        } else if (code < 0) {
            err.note("NumCopies", code);
        }
    }

    // OutputICCProfile: a name too long or unreadable is ignored.
    char icc_name[sizeof ci.icc_profile_name];
    bool have_icc_name = false;
    {
        kq_param_string s;
        // The strict comparison leaves room for the terminating NUL added below.
        if (param_read_string(plist, "OutputICCProfile", &s) == 0 &&
            s.size < sizeof icc_name) {
            if (s.size) std::memcpy(icc_name, s.data, s.size);
            icc_name[s.size] = 0;
            have_icc_name = true;
        }
    }

    read_bool(err, "UseCIEColor", &ucc);
    {
        const int code = param_anti_alias_bits(plist, "TextAlphaBits", &tab);
        if (code < 0) err.ecode = code;
    }
    {
        const int code = param_anti_alias_bits(plist, "GraphicsAlphaBits", &gab);
        if (code < 0) err.ecode = code;
    }
    read_int(err, "MaxPatternBitmap", &mpbm);
    {
        int lock = locksafe;
        if (read_bool(err, ".LockSafetyParams", &lock) == 0) {
            // The lock works one way: it can be turned on, and repeating true is fine, but once on
            // it cannot be turned off through this routine. kx_read_output_file_param relies on it
            // to freeze the output file.
            if (!lock && dev->LockSafetyParams)
                err.note(".LockSafetyParams", kq_error_invalidaccess);
            else
                locksafe = lock;
        }
    }
    {
        // The two media keys are read and their values dropped. Reading them still reports a value
        // of the wrong type.
        int ignored;
        read_int(err, "%MediaSource", &ignored);
        read_int(err, "%MediaDestination", &ignored);
    }

    // ImagingBBox: four values in order, or null to clear it.
    float ibbox[4] = {};
    int ibbox_state = 0;  // 0 not given, 1 given, -1 null
    {
        kq_param_typed_value tv;
        int code = read_any(plist, "ImagingBBox", &tv);
        if (code == 0 && tv.type == kq_param_type_null) {
            ibbox_state = -1;
        } else if (code == 0) {
            code = param_coerce_typed(&tv, kq_param_type_float_array, plist->memory);
            // The corners must be ordered, x then y, but may coincide: {0, 0, 612, 792} and an
            // empty box pass, while {612, 0, 0, 792} is a range error.
            if (code == 0 && (tv.value.fa.size != 4 || tv.value.fa.data[0] > tv.value.fa.data[2] ||
                              tv.value.fa.data[1] > tv.value.fa.data[3]))
                code = kq_error_rangecheck;
            if (code == 0) {
                std::memcpy(ibbox, tv.value.fa.data, sizeof ibbox);
                ibbox_state = 1;
            } else {
                err.note("ImagingBBox", code);
            }
        } else if (code < 0) {
            err.note("ImagingBBox", code);
        }
    }

    // ProcessColorModel cannot change; a device without one accepts none.
    {
        // An empty model name is treated like a missing one, matching get_params, which writes the
        // key only for a non-empty name.
        const char* cm = ci.cm_name && ci.cm_name[0] ? ci.cm_name : nullptr;
        const int code = param_check_bytes(plist, "ProcessColorModel",
                                           reinterpret_cast<const std::uint8_t*>(cm ? cm : ""),
                                           cm ? static_cast<std::uint32_t>(std::strlen(cm)) : 0,
                                           cm != nullptr);
        if (code < 0) err.ecode = code;
    }
    {
        int ignored;
        read_int(err, "MaxSeparations", &ignored);
        int seps = 0;
        // Separations may be given as false, the value get_params reports, but not as true.
        // MaxSeparations and SeparationColorNames are read for their type alone.
        if (read_bool(err, "Separations", &seps) == 0 && seps)
            err.note("Separations", kq_error_rangecheck);
        kq_param_string_array scna;
        const int code = param_read_name_array(plist, "SeparationColorNames", &scna);
        if (code < 0) err.note("SeparationColorNames", code);
    }

    // Read-only keys.
    {
        const auto* nm = reinterpret_cast<const std::uint8_t*>(dev->name ? dev->name : "");
        const auto nmlen = static_cast<std::uint32_t>(dev->name ? std::strlen(dev->name) : 0);
        // The third column is passed as is_defined. On a one-component device RedValues and its
        // neighbours are undefined, so a number for them fails while an absent or null key passes.
        const struct {
            const char* key;
            std::int64_t value;
            bool defined;
        } longs[] = {
            {"Colors", colors, true},
            {"BitsPerPixel", depth, true},
            {"GrayValues", gray_values, true},
            {"PageCount", dev->PageCount, true},
            {"RedValues", rgb_values, colors > 1},
            {"GreenValues", rgb_values, colors > 1},
            {"BlueValues", rgb_values, colors > 1},
            {"ColorValues", color_values, colors > 1},
        };
        for (const char* key : {"OutputDevice", "Name"}) {
            const int code = param_check_bytes(plist, key, nm, nmlen, true);
            if (code < 0) err.ecode = code;
        }
        for (const auto& l : longs) {
            const int code = param_check_long(plist, l.key, l.value, l.defined);
            if (code < 0) err.ecode = code;
        }
    }

    // Read HWColorMap now so that commit sees it as read; it is checked after.
    kq_param_string hwcm{};
    const int hwcm_code = param_read_string(plist, "HWColorMap", &hwcm);

    // commit runs even when errors were collected, and it comes before any device change so that
    // its failure can still stop the call. Errors on individual keys take precedence over its
    // result.
    const int commit_code = plist->procs->commit ? plist->procs->commit(plist) : 0;
    if (err.ecode < 0) return err.ecode;
    if (commit_code < 0) return commit_code;

    if (hwcm_code < 0) return param_signal_error(plist, "HWColorMap", hwcm_code);
    if (hwcm_code == 0) {
        std::uint8_t map[3 * 256];
        const int size = build_hw_color_map(dev, map);
        // The order of the tests matters: a size of -1 must be caught before it is cast, and the
        // lengths must agree before memcmp reads both buffers.
        if (size < 0 || hwcm.size != static_cast<std::uint32_t>(size) ||
            std::memcmp(hwcm.data, map, static_cast<std::size_t>(size)) != 0)
            return param_signal_error(plist, "HWColorMap", kq_error_rangecheck);
    }

    // Everything checked: apply.
    if (have_hwr && (hwr[0] != dev->HWResolution[0] || hwr[1] != dev->HWResolution[1])) {
        // Each geometry change closes the device first, while the old sizes are still in place;
        // close does nothing if it is already closed. Values equal to the current ones are
        // skipped, so writing back unchanged parameters leaves an open device open.
        kq_closedevice(dev);
        kx_device_set_resolution(dev, hwr[0], hwr[1]);
    }
    if ((leading_edge & LEADINGEDGE_MASK) != (dev->LeadingEdge & LEADINGEDGE_MASK)) {
        // The new edge must be stored before the size is recomputed, because that step reads it.
        // With 612 x 792 points at 300 x 150 dpi, an odd edge swaps the axes and gives 3300 x 1275
        // pixels instead of 2550 x 1650.
        dev->LeadingEdge = leading_edge;
        kq_closedevice(dev);
        kx_device_set_hwsize_from_media(dev);
    }
    // This also covers the case where only the set bit changed, and it drops the request bits now
    // that the request has been used.
    dev->LeadingEdge = leading_edge & (LEADINGEDGE_MASK | LEADINGEDGE_SET_MASK);
    if (have_hwsize && (hwsize[0] != dev->width || hwsize[1] != dev->height)) {
        kq_closedevice(dev);
        kx_device_set_width_height(dev, hwsize[0], hwsize[1]);
    }
    // Media size is applied last and so wins over HWSize. At 72 dpi, HWSize 600 x 800 with
    // PageSize 612 x 792 first makes the media 600 x 800, which then differs from PageSize and is
    // set back to 612 x 792.
    if (have_media && (media[0] != dev->MediaSize[0] || media[1] != dev->MediaSize[1])) {
        kq_closedevice(dev);
        kx_device_set_media_size(dev, media[0], media[1]);
    }
    if (have_margins) std::memcpy(dev->Margins, margins, sizeof margins);
    if (have_hwmargins) std::memcpy(dev->HWMargins, hwmargins, sizeof hwmargins);
    dev->NumCopies = numcopies;
    dev->NumCopies_set = numcopies_set;
    dev->IgnoreNumCopies = ignore_numcopies;
    if (ibbox_state > 0) {
        std::memcpy(dev->ImagingBBox, ibbox, sizeof ibbox);
        dev->ImagingBBox_set = 1;
    } else if (ibbox_state < 0) {
        // Only the flag is cleared; the old box values stay in the device but are no longer
        // reported.
        dev->ImagingBBox_set = 0;
    }
    dev->UseCIEColor = ucc;
    if (have_icc_name) std::memcpy(dev->color_info.icc_profile_name, icc_name, sizeof icc_name);
    // The alpha bits are limited by the finer of the gray and colour scales. Out-of-scale requests
    // are lowered silently, so get_params may report fewer bits than were asked for.
    const std::uint32_t max_value = ci.max_gray > ci.max_color ? ci.max_gray : ci.max_color;
    dev->color_info.anti_alias.text_bits = param_normalize_anti_alias_bits(max_value, tab);
    dev->color_info.anti_alias.graphics_bits = param_normalize_anti_alias_bits(max_value, gab);
    dev->LockSafetyParams = locksafe;
    dev->MaxPatternBitmap = mpbm;
    dev->cached_colors.black = kx_no_color_index;
    dev->cached_colors.white = kx_no_color_index;
    return 0;
}

// ---- Entry points -----------------------------------------------------------------

int kq_putdeviceparams(kx_device* dev, kq_param_list* plist) {
    // Recorded before put_params runs, because a change of size or resolution may close the
    // device. A return of 1 tells the caller that it was open and must be opened again.
    const bool was_open = dev->is_open != 0;
    kx_device_set_procs(dev);
    // Empty procedure slots are filled in the device itself and stay filled after the call.
    if (!dev->procs.put_params) dev->procs.put_params = kx_default_put_params;
    if (!dev->procs.get_alpha_bits) dev->procs.get_alpha_bits = kx_default_get_alpha_bits;
    const int code = dev->procs.put_params(dev, plist);
    if (code < 0) return code;
    return was_open && !dev->is_open ? 1 : code;
}

int kq_get_device_or_hw_params(kx_device* dev, kq_param_list* plist, bool hardware) {
    kx_device* target = dev;
    kx_device* temp = nullptr;
    // A device without memory is treated as a prototype: the work is done on a temporary copy, so
    // the procedures filled in below do not alter the prototype. The copy is allocated from the
    // list's memory, which must then be present.
    if (!dev->memory) {
        if (!plist->memory) return_error(kq_error_vmerror);
        const int code = kq_copydevice(&temp, dev, plist->memory);
        if (code < 0) return code;
        target = temp;
    }
    kx_device_set_procs(target);
    if (!target->procs.get_params) target->procs.get_params = kx_default_get_params;
    if (!target->procs.get_page_device)
        target->procs.get_page_device = kx_default_get_page_device;
    if (!target->procs.get_alpha_bits) target->procs.get_alpha_bits = kx_default_get_alpha_bits;
    int code;
    // A device without get_hardware_params succeeds with nothing written.
    if (hardware)
        code = target->procs.get_hardware_params ? target->procs.get_hardware_params(target, plist)
                                                 : 0;
    else
        code = target->procs.get_params(target, plist);
    // Dropping the copy's retained reference frees it. This happens after a failed get as well,
    // which is why the result is held in code first.
    if (temp) kx_device_retain(temp, false);
    return code;
}

// ---- Media dictionaries -------------------------------------------------------------

namespace {

int begin_media(kq_param_list* mlist, const char* key, kq_param_collection* pdict, int count) {
    // A negative count is announced as an empty dictionary, since the size field is unsigned and
    // would otherwise become huge.
    pdict->size = static_cast<std::uint32_t>(count < 0 ? 0 : count);
    return param_begin_xmit_collection(mlist, key, pdict, kq_param_collection_dict_int_keys);
}

// Opens the dictionary of tray or bin `index` in `pdict` under the key the
// number makes (written into `key`, which must last until the entry ends).
int begin_media_entry(kq_param_collection* pdict, int index, char (&key)[16],
                      kq_param_collection* mdict, std::uint32_t size) {
    // Tray 2 gets the key "2". Sixteen bytes hold any 32-bit int with its sign and NUL. The caller
    // owns the buffer because the same key is needed again to end the entry.
    std::snprintf(key, sizeof key, "%d", index);
    // The key is built here, so the list must keep a copy of it.
    kq_param_list_set_persist_keys(pdict->list, 0);
    *mdict = kq_param_collection{};
    mdict->size = size;
    return param_begin_xmit_collection(pdict->list, key, mdict, kq_param_collection_dict);
}

}  // namespace

int kdev_begin_input_media(kq_param_list* mlist, kq_param_collection* pdict, int count) {
    return begin_media(mlist, "InputAttributes", pdict, count);
}

int kdev_end_input_media(kq_param_list* mlist, kq_param_collection* pdict) {
    return param_end_xmit_collection(mlist, "InputAttributes", pdict);
}

int kdev_write_input_media(int index, kq_param_collection* pdict, const kdev_input_media* pim) {
    char key[16];
    kq_param_collection mdict;
    // The 4 covers PageSize, MediaColor, MediaWeight and MediaType. Any of them may be left out
    // below, so it is an upper limit and not an exact count.
    int code = begin_media_entry(pdict, index, key, &mdict, 4);
    if (code < 0) return code;
    kq_param_list* m = mdict.list;
    const float* ps = pim->PageSize;
    // PageSize holds two width and height pairs and is written if either pair is non-zero in both
    // values. Equal pairs such as {612, 792, 612, 792} are written as two numbers; {0, 0, 612,
    // 792} is written as all four.
    if ((ps[0] != 0 && ps[1] != 0) || (ps[2] != 0 && ps[3] != 0)) {
        const bool fixed = ps[0] == ps[2] && ps[1] == ps[3];
        code = param_write_float_values(m, "PageSize", ps, fixed ? 2 : 4, 0);
        if (code < 0) return code;
    }
    if (pim->MediaColor) {
        const kq_param_string s = make_string(pim->MediaColor, false);
        code = param_write_string(m, "MediaColor", &s);
        if (code < 0) return code;
    }
    // Zero stands for "no weight given", as null does for the colour and type, so a weight of 0
    // cannot be reported.
    if (pim->MediaWeight != 0) {
        code = param_write_float(m, "MediaWeight", &pim->MediaWeight);
        if (code < 0) return code;
    }
    if (pim->MediaType) {
        const kq_param_string s = make_string(pim->MediaType, false);
        code = param_write_string(m, "MediaType", &s);
        if (code < 0) return code;
    }
    return param_end_xmit_collection(pdict->list, key, &mdict);
}

int kdev_write_input_page_size(int index, kq_param_collection* pdict, float width, float height) {
    // Repeating the size in both pairs makes it a fixed size, which kdev_write_input_media writes
    // as two numbers.
    const kdev_input_media media = {{width, height, width, height}, nullptr, 0, nullptr};
    return kdev_write_input_media(index, pdict, &media);
}

int kdev_begin_output_media(kq_param_list* mlist, kq_param_collection* pdict, int count) {
    return begin_media(mlist, "OutputAttributes", pdict, count);
}

int kdev_end_output_media(kq_param_list* mlist, kq_param_collection* pdict) {
    return param_end_xmit_collection(mlist, "OutputAttributes", pdict);
}

int kdev_write_output_media(int index, kq_param_collection* pdict, const char* output_type) {
    char key[16];
    kq_param_collection mdict;
    int code = begin_media_entry(pdict, index, key, &mdict, 1);
    if (code < 0) return code;
    const kq_param_string s = make_string(output_type, false);
    code = param_write_string(mdict.list, "OutputType", &s);
    if (code < 0) return code;
    return param_end_xmit_collection(pdict->list, key, &mdict);
}

// ---- Command-line lists -----------------------------------------------------------

namespace {

kq_param_list* inner_of(kq_param_list* plist) {
    // The cast is valid only for lists set up by kx_command_line_param_list_init, which installs
    // the procedure table these functions belong to.
    return static_cast<kx_command_line_param_list*>(plist)->inner;
}
const kq_param_list* inner_of(const kq_param_list* plist) {
    return static_cast<const kx_command_line_param_list*>(plist)->inner;
}

int cl_xmit_typed(kq_param_list* plist, const char* key, kq_param_typed_value* value) {
    kq_param_list* in = inner_of(plist);
    return in->procs->xmit_typed(in, key, value);
}
int cl_begin_collection(kq_param_list* plist, const char* key, kq_param_collection* value,
                        int type) {
    kq_param_list* in = inner_of(plist);
    // The collection is opened on the inner list, so its entries go to that list's own collection
    // and do not pass through this wrapper.
    return param_begin_xmit_collection(in, key, value, type);
}
int cl_end_collection(kq_param_list* plist, const char* key, kq_param_collection* value) {
    kq_param_list* in = inner_of(plist);
    return param_end_xmit_collection(in, key, value);
}
int cl_next_key(kq_param_list* plist, kq_param_enumerator_t* e, kq_param_key_t* key) {
    kq_param_list* in = inner_of(plist);
    return in->procs->next_key ? in->procs->next_key(in, e, key) : 1;
}
int cl_request(kq_param_list* plist, const char* key) {
    kq_param_list* in = inner_of(plist);
    // Optional procedures of the inner list are tested here because the wrapper's own table has
    // every slot filled, so a caller checking the wrapper for null cannot detect a missing one.
    return in->procs->request ? in->procs->request(in, key) : 0;
}
int cl_requested(const kq_param_list* plist, const char* key) {
    return param_requested(inner_of(plist), key);
}
int cl_get_policy(kq_param_list* plist, const char* key) {
    kq_param_list* in = inner_of(plist);
    return in->procs->get_policy ? in->procs->get_policy(in, key) : 0;
}
int cl_signal_error(kq_param_list* plist, const char* key, int code) {
    return param_signal_error(inner_of(plist), key, code);
}
int cl_commit(kq_param_list* plist) {
    kq_param_list* in = inner_of(plist);
    return in->procs->commit ? in->procs->commit(in) : 0;
}

const kq_param_list_procs command_line_procs = {
    cl_xmit_typed,        // xmit_typed
    cl_begin_collection,  // begin_xmit_collection
    cl_end_collection,    // end_xmit_collection
    cl_next_key,          // next_key
    cl_request,           // request
    cl_requested,         // requested
    cl_get_policy,        // get_policy
    cl_signal_error,      // signal_error
    cl_commit,            // commit
};

}  // namespace

void kx_command_line_param_list_init(kx_command_line_param_list* plist, kq_param_list* inner) {
    // The inner list's memory and key persistence are taken over so that code looking at the
    // wrapper sees the same settings. The wrapper only points at the inner list, which must
    // outlive it.
    kq_param_list_init(plist, &command_line_procs, inner->memory);
    plist->persistent_keys = inner->persistent_keys;
    plist->inner = inner;
}

bool kx_param_list_from_command_line(const kq_param_list* plist) {
    // The address of the procedure table is the mark: no flag is stored in the list. A null list
    // is simply not from the command line.
    return plist && plist->procs == &command_line_procs;
}

int kq_putdeviceparams_command_line(kx_device* dev, kq_param_list* inner) {
    // The wrapper lives on the stack for this one call, so a device's put_params must not keep a
    // pointer to it. Values and errors go straight through to inner; what changes is the origin
    // seen by kx_read_output_file_param.
    kx_command_line_param_list cl;
    kx_command_line_param_list_init(&cl, inner);
    return kq_putdeviceparams(dev, &cl);
}

// ---- "OutputFile" -----------------------------------------------------------------

int kx_read_output_file_param(kx_device* dev, kq_param_list* plist, const char* key,
                              const char* current, kq_param_string* pvalue,
                              kx_output_file_origin* porigin) {
    kq_param_string value;
    int code = param_read_string(plist, key, &value);
    // An absent key leaves *pvalue and *porigin unset, as does every error, so callers may use
    // them only after a return of 0.
    if (code == 1) return 1;
    if (code < 0) return param_signal_error(plist, key, code);

    // Locked safety parameters freeze the output file, whoever asks.
    const auto cur_len = static_cast<std::uint32_t>(current ? std::strlen(current) : 0);
    // A null current name equals an empty value. Under the lock, giving the present name again is
    // still accepted, so a full parameter list can be written back; a different name is refused
    // even from the command line.
    const bool same = value.size == cur_len &&
                      (cur_len == 0 || std::memcmp(value.data, current, cur_len) == 0);
    if (dev->LockSafetyParams && !same)
        return param_signal_error(plist, key, kq_error_invalidaccess);

    // The origin is passed to the name parser and also handed to the caller, so both work from the
    // same answer about who supplied the name.
    const kx_output_file_origin origin = kx_param_list_from_command_line(plist)
                                             ? kx_output_file_from_command_line
                                             : kx_output_file_from_job;
    kq_parsed_file_name parsed;
    const char* fmt;
    code = kx_parse_output_file_name2(&parsed, &fmt, reinterpret_cast<const char*>(value.data),
                                      value.size, dev->memory, origin);
    if (code < 0) return param_signal_error(plist, key, code);
    // The name is kept as a C string: an embedded NUL would hide its end.
    if (value.size && std::memchr(value.data, 0, value.size))
        return param_signal_error(plist, key, kq_error_undefinedfilename);
    *pvalue = value;
    *porigin = origin;
    return 0;
}

}  // namespace corvane
