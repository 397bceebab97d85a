// Null devices made in caller storage, and the test for a device that draws
// nothing.
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"

namespace corvane {

void kq_make_null_device(kx_device_null* dev_null, kx_device* target, kq_memory_t* memory) {
    kx_device_init(dev_null, &kq_null_device, memory, true);
    kx_device_set_procs(dev_null);
    dev_null->target = nullptr;
    kx_device_set_target(dev_null, target);
    if (target) {
        // Colour questions go to the target, whose description is copied.
        dev_null->procs.get_color_mapping_procs = kx_forward_get_color_mapping_procs;
        dev_null->procs.get_color_comp_index = kx_forward_get_color_comp_index;
        dev_null->procs.encode_color = kx_forward_encode_color;
        dev_null->procs.decode_color = kx_forward_decode_color;
        kx_device_copy_color_params(dev_null, target);
    }
}

bool kq_is_null_device(const kx_device* dev) {
    const kx_device_procs& procs = dev->prototype_procs ? *dev->prototype_procs : dev->procs;
    return procs.fill_path == null_fill_path;
}

}  // namespace corvane
