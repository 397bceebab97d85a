// Device management: copies of prototypes, reference counts, opening and
// closing, geometry, and device-list lookups.
#include "base/device/device_mgmt.h"

#include <climits>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/device/device_color_defaults.h"
#include "base/device/forward_device.h"

namespace corvane {

// Makes devices by copying prototype records, counts their references, opens and closes them, and
// keeps pixel size, resolution and media size in step. A copy is filled byte for byte, then given
// its own memory, count, descriptor and procedure table before finish_copydevice may accept or
// refuse it. Opening fills the empty procedure slots first, so code that calls a slot directly
// relies on the device having been opened or filled in. Freeing runs through kx_device_finalize,
// which also closes a device that is still open. The geometry setters share MediaSize,
// HWResolution, width and height, and each recomputes the values that depend on those it changes.
const kq_struct_type_t st_device = kq_make_struct_type<kx_device>("kx_device", kx_device_finalize);

// ---- Creation and reference counting --------------------------------------

void kx_device_init(kx_device* dev, const kx_device* proto, kq_memory_t* memory, bool internal) {
    // The destination must have room for record_size bytes, which may exceed sizeof(kx_device)
    // when the prototype belongs to a derived class.
    std::memcpy(static_cast<void*>(dev), proto, static_cast<std::size_t>(proto->record_size));
    // The copy holds a counted reference of its own to the prototype's
    // profile, released when the copy is freed.
    rc_increment(dev->icc_profile);
    dev->memory = memory;
    dev->retained = internal ? 0 : 1;
    // The byte copy brought the prototype's count along, so it is started afresh: 1 for a retained
    // device, 0 for an internal one, matching the retained flag.
    rc_init(dev, memory, internal ? 0 : 1);
}

int kq_copydevice(kx_device** pnew_dev, const kx_device* proto, kq_memory_t* memory) {
    return kq_copydevice2(pnew_dev, proto, false, memory);
}

namespace {

// Slot of a prototype as it will be adopted.
const kx_device_procs& adopted_procs(const kx_device* proto) {
    // The lookup leaves the prototype untouched; a pending table wins because kx_device_set_procs
    // will overwrite procs with it.
    return proto->prototype_procs ? *proto->prototype_procs : proto->procs;
}

}  // namespace

// On any error *pnew_dev stays null and whatever was allocated here is released. On success the
// caller owns one reference, which kx_device_retain(dev, false) gives up.
int kq_copydevice2(kx_device** pnew_dev, const kx_device* proto, bool keep_open,
                   kq_memory_t* memory) {
    *pnew_dev = nullptr;
    if (proto->record_size < static_cast<std::int32_t>(sizeof(kx_device)))
        return_error(kq_error_rangecheck);
    const auto record_size = static_cast<std::uint32_t>(proto->record_size);

    // The descriptor: the prototype's own when it is static and of the
    // right size, else a new one made for this device.
    const kq_struct_type_t* stype = proto->struct_type;
    kq_struct_type_t* new_stype = nullptr;
    // A dynamic descriptor is freed together with the device that owns it, so a copy must never
    // share it. A static one is shared only if its size equals the record's.
    if (proto->struct_type_is_dynamic || !stype || stype->ssize != record_size) {
        new_stype = static_cast<kq_struct_type_t*>(kq_alloc_bytes(
            memory->non_gc_memory, sizeof(kq_struct_type_t), "kq_copydevice(stype)"));
        if (!new_stype) return_error(kq_error_vmerror);
        // Without a descriptor to start from, the get_xfont_procs slot tells the kinds apart: a
        // prototype that forwards it gets the forwarding descriptor, any other the plain one.
        if (stype)
            *new_stype = *stype;
        else if (adopted_procs(proto).get_xfont_procs == kx_forward_get_xfont_procs)
            *new_stype = st_device_forward;
        else
            *new_stype = st_device;
        // The template's size may be that of a smaller record, and the allocation below goes by
        // this descriptor.
        new_stype->ssize = record_size;
        stype = new_stype;
    }

    auto* dev = static_cast<kx_device*>(kq_alloc_struct(memory, stype, "kq_copydevice(device)"));
    if (!dev) {
        if (new_stype) kq_free_object(memory->non_gc_memory, new_stype, "kq_copydevice(stype)");
        return_error(kq_error_vmerror);
    }
    kx_device_init(dev, proto, memory, false);
    // The pending table must be adopted before finish_copydevice is looked up, since adoption
    // replaces all of procs.
    kx_device_set_procs(dev);
    // Both fields still hold the prototype's values from the byte copy. Left as they were, freeing
    // this device could release a descriptor that belongs to the prototype.
    dev->struct_type = stype;
    dev->struct_type_is_dynamic = new_stype != nullptr;
    // The copy counts as open only when the caller asks for it and the prototype is open itself.
    dev->is_open = keep_open && proto->is_open;

    if (!dev->procs.finish_copydevice) dev->procs.finish_copydevice = kx_default_finish_copydevice;
    const int code = dev->procs.finish_copydevice(dev, proto);
    if (code < 0) {
        // Freeing runs the descriptor's finalize; a descriptor made here is
        // released by kx_device_finalize, or here when it names another.
        const bool free_stype = new_stype && new_stype->finalize != kx_device_finalize;
        kq_free_object(memory, dev, "kq_copydevice(device)");
        if (free_stype) kq_free_object(memory->non_gc_memory, new_stype, "kq_copydevice(stype)");
        return code;
    }
    *pnew_dev = dev;
    return 0;
}

// Repeating a call with the same value changes nothing, so the flag stands for at most one
// reference. It is written before the count is adjusted because dropping the last reference can
// free the device.
void kx_device_retain(kx_device* dev, bool retained) {
    const int flag = retained ? 1 : 0;
    if (dev->retained == flag) return;
    dev->retained = flag;
    rc_adjust(dev, retained ? 1 : -1, "kx_device_retain");
}

// The order matters: the device's own finalize runs before the close procedure, and the descriptor
// goes last. Released pointers are cleared so that a second pass does not release them again.
void kx_device_free_local(kx_device* dev) {
    // The device's profile reference is always counted: drop it whether or
    // not the device was still marked retained when its count ran out.
    if (dev->icc_profile) {
        rc_decrement(dev->icc_profile, "kx_device_finalize(icc_profile)");
        dev->icc_profile = nullptr;
    }
    if (dev->finalize) dev->finalize(dev);
    kq_closedevice(dev);
    if (dev->struct_type_is_dynamic && dev->memory) {
        kq_free_const_object(dev->memory->non_gc_memory, dev->struct_type, "kx_device_finalize");
        dev->struct_type = nullptr;
        dev->struct_type_is_dynamic = 0;
    }
}

void kx_device_finalize(kq_memory_t*, void* vdev) {
    kx_device_free_local(static_cast<kx_device*>(vdev));
}

// ---- Opening and closing --------------------------------------------------

int kq_opendevice(kx_device* dev) {
    if (dev->is_open) return 0;
    check_device_separable(dev);
    // open_device may itself be an empty slot until this has run.
    kx_device_fill_in_procs(dev);
    const int code = dev->procs.open_device(dev);
    if (code < 0) return code;
    dev->is_open = 1;
    return 1;
}

int kq_closedevice(kx_device* dev) {
    if (!dev->is_open) return 0;
    const int code = dev->procs.close_device ? dev->procs.close_device(dev) : 0;
    // The device is marked closed even when close_device fails, so a later call returns 0 and does
    // not try again.
    dev->is_open = 0;
    return code;
}

// ---- Geometry -------------------------------------------------------------

namespace {

// round(v), as an int: v + 0.5 truncated, kept inside the int range.
int round_to_int(double v) {
    v += 0.5;
    // The negated test also catches NaN, which compares false with everything and becomes 0.
    if (!(v > static_cast<double>(INT_MIN))) return v != v ? 0 : INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

}  // namespace

// Media size follows from pixels at 72 points to the inch: 2550 pixels at 300 dpi give 612 points.
// An odd LeadingEdge means a quarter turn, so the two media sizes change places.
void kx_device_set_width_height(kx_device* dev, int width, int height) {
    dev->width = width;
    dev->height = height;
    const float mw = static_cast<float>(width) * 72.0f / dev->HWResolution[0];
    const float mh = static_cast<float>(height) * 72.0f / dev->HWResolution[1];
    if (dev->LeadingEdge & 1) {
        dev->MediaSize[0] = mh;
        dev->MediaSize[1] = mw;
    } else {
        dev->MediaSize[0] = mw;
        dev->MediaSize[1] = mh;
    }
}

// The inverse of the computation in kx_device_set_width_height, rounded to whole pixels: 612
// points at 300 dpi give 2550.
void kx_device_set_hwsize_from_media(kx_device* dev) {
    const bool swap = dev->LeadingEdge & 1;
    const float m1 = swap ? dev->MediaSize[1] : dev->MediaSize[0];
    const float m2 = swap ? dev->MediaSize[0] : dev->MediaSize[1];
    dev->width = round_to_int(static_cast<double>(dev->HWResolution[0] * m1 / 72.0f));
    dev->height = round_to_int(static_cast<double>(dev->HWResolution[1] * m2 / 72.0f));
}

void kx_device_set_resolution(kx_device* dev, float xres, float yres) {
    dev->HWResolution[0] = xres;
    dev->HWResolution[1] = yres;
    kx_device_set_hwsize_from_media(dev);
}

void kx_device_set_media_size(kx_device* dev, float media_width, float media_height) {
    dev->MediaSize[0] = media_width;
    dev->MediaSize[1] = media_height;
    kx_device_set_hwsize_from_media(dev);
}

// Margins arrive in inches: 0.25 is stored as 18 points in HWMargins. With move_origin, entries 0
// and 3 also shift the origin the opposite way, by -75 at a MarginsHWResolution of 300.
void kx_device_set_margins(kx_device* dev, const float* margins, bool move_origin) {
    for (int i = 0; i < 4; ++i) dev->HWMargins[i] = margins[i] * 72.0f;
    if (move_origin) {
        dev->Margins[0] = -margins[0] * dev->MarginsHWResolution[0];
        dev->Margins[1] = -margins[3] * dev->MarginsHWResolution[1];
    }
}

// Both axes are scaled by one factor, which keeps their ratio. Going from 1000 x 1000 to 500 x 800
// gives ratios 0.5 and 0.8; fit takes 0.5, otherwise 0.8 is used. The current width and height
// must not be zero.
void kx_device_adjust_resolution(kx_device* dev, int actual_width, int actual_height, bool fit) {
    const float fx = static_cast<float>(actual_width) / static_cast<float>(dev->width);
    const float fy = static_cast<float>(actual_height) / static_cast<float>(dev->height);
    const float f = fit ? (fx < fy ? fx : fy) : (fx > fy ? fx : fy);
    dev->HWResolution[0] *= f;
    dev->HWResolution[1] *= f;
    // Runs after the scaling, because the media size is derived from the new resolution.
    kx_device_set_width_height(dev, actual_width, actual_height);
}

void kx_device_copy_params(kx_device* dev, const kx_device* from) {
    dev->width = from->width;
    dev->height = from->height;
    std::memcpy(dev->MediaSize, from->MediaSize, sizeof dev->MediaSize);
    std::memcpy(dev->ImagingBBox, from->ImagingBBox, sizeof dev->ImagingBBox);
    dev->ImagingBBox_set = from->ImagingBBox_set;
    std::memcpy(dev->HWResolution, from->HWResolution, sizeof dev->HWResolution);
    std::memcpy(dev->MarginsHWResolution, from->MarginsHWResolution,
                sizeof dev->MarginsHWResolution);
    std::memcpy(dev->Margins, from->Margins, sizeof dev->Margins);
    std::memcpy(dev->HWMargins, from->HWMargins, sizeof dev->HWMargins);
    dev->PageCount = from->PageCount;
    dev->MaxPatternBitmap = from->MaxPatternBitmap;
    // The profile is counted, so it cannot be copied like the plain fields: the new one gains a
    // reference and the old one loses its own.
    rc_assign(dev->icc_profile, from->icc_profile, "kx_device_copy_params");
    kx_device_copy_color_params(dev, from);
}

void kx_device_copy_color_params(kx_device* dev, const kx_device* from) {
    dev->color_info = from->color_info;
    dev->cached_colors = from->cached_colors;
    kx_device_copy_color_procs(dev, from);
}

// Only slots holding a forwarder or a stock procedure are touched; a procedure of the device's own
// stays. A stock procedure of the target is taken over directly, anything else is reached by
// forwarding.
void kx_device_copy_color_procs(kx_device* dev, const kx_device* target) {
    kx_device_procs& p = dev->procs;
    const kx_device_procs& t = target->procs;

    const auto std_cmyk = [](dev_proc_map_cmyk_color f) {
        return f == cmyk_1bit_map_cmyk_color || f == cmyk_8bit_map_cmyk_color;
    };
    // Stock procedures are tested as well as the forwarder because an earlier call may have put
    // one here. If the new target maps colours its own way, the slot must return to forwarding.
    if (p.map_cmyk_color == kx_forward_map_cmyk_color || std_cmyk(p.map_cmyk_color)) {
        if (std_cmyk(t.map_cmyk_color))
            p.map_cmyk_color = t.map_cmyk_color;
        else
            p.map_cmyk_color = kx_forward_map_cmyk_color;
    }
    if (p.map_rgb_color == kx_forward_map_rgb_color ||
        p.map_rgb_color == kx_default_rgb_map_rgb_color) {
        if (t.map_rgb_color == kx_default_rgb_map_rgb_color)
            p.map_rgb_color = t.map_rgb_color;
        else
            p.map_rgb_color = kx_forward_map_rgb_color;
    }
    const auto std_decode = [](dev_proc_map_color_rgb f) {
        return f == cmyk_1bit_map_color_rgb || f == cmyk_8bit_map_color_rgb;
    };
    if (p.map_color_rgb == kx_forward_map_color_rgb || std_decode(p.map_color_rgb)) {
        if (std_decode(t.map_color_rgb))
            p.map_color_rgb = t.map_color_rgb;
        else
            p.map_color_rgb = kx_forward_map_color_rgb;
    }
}

// ---- Lookups ----------------------------------------------------------------

const char* kq_devicename(const kx_device* dev) { return dev->name; }

const kx_device* kq_getdevice(int index) {
    const kx_device* const* list = nullptr;
    const int count = kq_lib_device_list(&list, nullptr);
    // The count bounds the index, so an index out of range yields null and the list's end is not
    // read past.
    if (index < 0 || index >= count) return nullptr;
    return list[index];
}

const kx_device* kq_getdefaultdevice() { return kq_getdevice(0); }

int kq_deviceinitialmatrix(kx_device* dev, kq_matrix* pmat) {
    // The device need not be open yet. Adoption comes first, since it would overwrite a default
    // placed in the old table.
    kx_device_set_procs(dev);
    if (!dev->procs.get_initial_matrix)
        dev->procs.get_initial_matrix = kx_default_get_initial_matrix;
    return dev->procs.get_initial_matrix(dev, pmat);
}

// Copies whole rows only: with 300-byte rows, a 1000-byte buffer takes 3 and the last 100 bytes
// stay unused. The counts report what was really copied, but are left unset when an error is
// returned.
int kq_copyscanlines(kx_device* dev, int start_y, std::uint8_t* data, std::uint32_t size,
                     int* plines_copied, std::uint32_t* pbytes_copied) {
    const std::uint32_t line_size = kx_device_raster(dev, false);
    const std::uint32_t count = line_size ? size / line_size : 0;
    std::uint32_t i = 0;
    std::uint8_t* dest = data;
    for (; i < count; ++i, dest += line_size) {
        // The row number is formed in 64 bits so that a start near INT_MAX ends the loop instead
        // of overflowing.
        const std::int64_t y = static_cast<std::int64_t>(start_y) + i;
        if (y > INT_MAX) break;
        const int code = dev->procs.get_bits(dev, static_cast<int>(y), dest, nullptr);
        if (code < 0) {
            // Reading past the last row ends the copy.
            if (y == dev->height) break;
            return code;
        }
    }
    if (plines_copied) *plines_copied = static_cast<int>(i);
    if (pbytes_copied) *pbytes_copied = i * line_size;
    return 0;
}

}  // namespace corvane
