// Device-record helpers shared by the forwarding, null and memory devices
// (see forward_device_local.h).
#include "base/device/forward_device_local.h"

#include <cstring>

#include "base/color/color_encode.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/forward_device.h"

namespace corvane {

void fwd_device_init(kx_device* dev, const kx_device* proto, kq_memory_t* memory, bool internal) {
    // The length comes from the prototype, so dev must have room for record_size bytes. Fields
    // that a derived device adds are copied too, and pointers go over as plain values with no
    // reference taken.
    std::memcpy(static_cast<void*>(dev), static_cast<const void*>(proto),
                static_cast<std::size_t>(proto->record_size));
    // The copy brought over the prototype's memory, retained flag and count, so these have to be
    // set after it.
    dev->memory = memory;
    dev->retained = internal ? 0 : 1;
    rc_init(dev, memory, internal ? 0 : 1);
}

int fwd_device_alloc_copy(kx_device** pdev, const kx_device* proto, const kq_struct_type_t* stype,
                          kq_memory_t* memory, const char* cname) {
    *pdev = nullptr;
    // The object that stype describes must be at least proto->record_size bytes long, since the
    // copy below writes that many.
    void* p = kq_alloc_struct(memory, stype, cname);
    if (!p) return kq_error_vmerror;
    auto* dev = static_cast<kx_device*>(p);
    fwd_device_init(dev, proto, memory, false);
    kx_device_set_procs(dev);
    // Set after the copy, which would overwrite it. The descriptor must be the one used for the
    // allocation, and the zero flag below keeps the finalizer from freeing it. Clearing is_open
    // means that even an open prototype yields a closed copy.
    dev->struct_type = stype;
    dev->struct_type_is_dynamic = 0;
    dev->is_open = 0;
    *pdev = dev;
    return 0;
}

namespace {
bool std_cmyk_encoder(dev_proc_map_cmyk_color p) {
    return p == cmyk_1bit_map_cmyk_color || p == cmyk_8bit_map_cmyk_color;
}
bool std_cmyk_decoder(dev_proc_map_color_rgb p) {
    return p == cmyk_1bit_map_color_rgb || p == cmyk_8bit_map_color_rgb;
}
}  // namespace

// A slot changes only if it holds the forwarding procedure or a standard one, so a device's own
// encoder survives. Standard ones count as replaceable because an earlier call may have put them
// there: after a target with cmyk_8bit_map_cmyk_color, a target with its own encoder brings
// kx_forward_map_cmyk_color back.
void fwd_device_copy_color_procs(kx_device* dev, const kx_device* target) {
    kx_device_procs& p = dev->procs;
    const kx_device_procs& t = target->procs;
    if (p.map_cmyk_color == kx_forward_map_cmyk_color || std_cmyk_encoder(p.map_cmyk_color))
        p.map_cmyk_color = std_cmyk_encoder(t.map_cmyk_color) ? t.map_cmyk_color
                                                               : kx_forward_map_cmyk_color;
    if (p.map_rgb_color == kx_forward_map_rgb_color ||
        p.map_rgb_color == kx_default_rgb_map_rgb_color)
        p.map_rgb_color = t.map_rgb_color == kx_default_rgb_map_rgb_color
                              ? kx_default_rgb_map_rgb_color
                              : kx_forward_map_rgb_color;
    if (p.map_color_rgb == kx_forward_map_color_rgb || std_cmyk_decoder(p.map_color_rgb))
        p.map_color_rgb = std_cmyk_decoder(t.map_color_rgb) ? t.map_color_rgb
                                                             : kx_forward_map_color_rgb;
}

void fwd_device_struct_finalize(kq_memory_t*, void* vdev) {
    auto* dev = static_cast<kx_device*>(vdev);
    if (!dev->retained && dev->icc_profile) {
        rc_decrement(dev->icc_profile, "kx_device_finalize(icc_profile)");
        dev->icc_profile = nullptr;
    }
    // The hook runs before the close. For a forwarder it drops the target, so a close procedure
    // called below finds none and uses its fallback.
    if (dev->finalize) dev->finalize(dev);
    if (dev->is_open) {
        if (dev->procs.close_device) dev->procs.close_device(dev);
        dev->is_open = 0;
    }
    // Only a descriptor marked as dynamic belongs to the device; a shared one is left alone.
    if (dev->struct_type_is_dynamic && dev->memory) {
        kq_free_const_object(dev->memory->non_gc_memory, dev->struct_type, "kx_device_finalize");
        dev->struct_type = nullptr;
        dev->struct_type_is_dynamic = 0;
    }
}

}  // namespace corvane
