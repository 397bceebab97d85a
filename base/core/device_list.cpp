// The device-prototype list lookup.  The list itself belongs to the device
// model; this file is linked only by programs that call the lookup.
#include "base/core/lib_seams.h"

namespace corvane {

int kq_lib_device_list(const kx_device* const** list, void** list2) {
    if (list) *list = kx_device_list;
    if (list2) *list2 = nullptr;
    return kq_count_list_entries(reinterpret_cast<const void* const*>(kx_device_list), 1023);
}

}  // namespace corvane
