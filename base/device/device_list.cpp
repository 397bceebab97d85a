// The device-prototype list: the devices the program can be asked for by
// name, in order of preference (the first is the default), ending with none.
// Output drivers are added here as they are built.
#include "base/core/lib_seams.h"
#include "base/device/bbox_device.h"
#include "base/device/device.h"
#include "base/device/null_device.h"

namespace corvane {

extern const kx_device* const kx_device_list[] = {
    &kq_nullpage_device,  // discards pages
    &kq_null_device,
    &kq_bbox_device,      // prints each page's bounding box
    nullptr,
};

}  // namespace corvane
