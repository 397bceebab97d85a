// Device parameters of the I/O devices: the "Type" every device reports, the
// fixed file-system figures of "%os%", and the defaults.
#include <cstring>

#include "base/param/param_list.h"
#include "base/stream/iodev.h"

namespace corvane {

// Supplies the parameter side of the device operations, in which a caller enters through
// kq_getdevparams or kq_putdevparams and is passed on through the device's procs. Reading writes
// the common entry first and then lets the device add its own, and a negative code stops the
// sequence. The defaults fit a device without parameters of its own: reading adds nothing, and
// writing just commits the list.
int iodev_no_get_params(kx_io_device*, kq_param_list*) { return 0; }

// A list without a commit operation counts as success, so the pointer is tested before the call.
int iodev_no_put_params(kx_io_device*, kq_param_list* plist) {
    return plist->procs->commit ? plist->procs->commit(plist) : 0;
}

// The figures are fixed: nothing is measured.
int os_get_params(kx_io_device*, kq_param_list* plist) {
    const bool btrue = true, bfalse = false;
    const int block_size = 1024, init_action = 0, search_order = 2;
    const int64_t free_blocks = 1464843, logical_size = 1953125;
    int code;
    // The || chain stops at the first negative code, and entries written before it stay in the
    // list.
    if ((code = param_write_bool(plist, "HasNames", &btrue)) < 0 ||
        (code = param_write_int(plist, "BlockSize", &block_size)) < 0 ||
        (code = param_write_long(plist, "Free", &free_blocks)) < 0 ||
        (code = param_write_int(plist, "InitializeAction", &init_action)) < 0 ||
        (code = param_write_bool(plist, "Mounted", &btrue)) < 0 ||
        (code = param_write_bool(plist, "Removable", &bfalse)) < 0 ||
        (code = param_write_bool(plist, "Searchable", &btrue)) < 0 ||
        (code = param_write_int(plist, "SearchOrder", &search_order)) < 0 ||
        (code = param_write_bool(plist, "Writeable", &btrue)) < 0 ||
        (code = param_write_long(plist, "LogicalSize", &logical_size)) < 0)
        return code;
    return 0;
}

// An error on "Type" returns before the device's get_params runs.
int kq_getdevparams(kx_io_device* iodev, kq_param_list* plist) {
    kq_param_string ts;
    ts.data = reinterpret_cast<const uint8_t*>(iodev->dtype);
    ts.size = uint32_t(std::strlen(iodev->dtype));
    ts.persistent = 1;
    const int code = param_write_name(plist, "Type", &ts);
    if (code < 0) return code;
    return iodev->procs.get_params(iodev, plist);
}

int kq_putdevparams(kx_io_device* iodev, kq_param_list* plist) {
    return iodev->procs.put_params(iodev, plist);
}

}  // namespace corvane
