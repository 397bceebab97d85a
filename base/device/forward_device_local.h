// Device-record helpers the forwarding, null and memory devices need before
// the shared device-management code provides them: initialising a device
// as an internal copy of a prototype, allocating a copy, letting a target's
// standard colour encoders show through, and the clean-up run when a device
// record is freed.  Internal to base/device.
#pragma once

#include "base/device/device.h"

namespace corvane {

// Copies record_size bytes of the prototype and sets ownership: internal
// devices (caller storage) start unreferenced and not retained.
void fwd_device_init(kx_device* dev, const kx_device* proto, kq_memory_t* memory, bool internal);
// Allocates a retained copy (count 1) of a prototype with the given
// descriptor, adopting its prototype table.  0 or -25.
int fwd_device_alloc_copy(kx_device** pdev, const kx_device* proto, const kq_struct_type_t* stype,
                          kq_memory_t* memory, const char* cname);
// On a forwarding device: the target's standard RGB and CMYK encoders and
// decoders replace forwarding ones.
void fwd_device_copy_color_procs(kx_device* dev, const kx_device* target);
// Finalize procedure of the device descriptors defined here: drops the ICC
// profile (unless retained), runs the finalize hook, closes the device.
void fwd_device_struct_finalize(kq_memory_t* memory, void* vdev);

}  // namespace corvane
