// Compositors in a band list: the writer side.
#include "base/clist/clist_compositor.h"

#include <algorithm>
#include <cstring>

#include "base/clist/clist_cmd.h"
#include "base/clist/clist_format.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

// One compositor command into a band, retried once after a memory release.
int put_to_band(kx_device_clist* cdev, band_state* pcls, const std::uint8_t* cmd, std::uint32_t size) {
    for (int attempt = 0;; ++attempt) {
        std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, size);
        if (dp) {
            std::memcpy(dp, cmd, size);
            pcls->complexity.rop_flag = 1;
            return 0;
        }
        const int code = cdev->writer.error_code;
        if (attempt > 0 || clist_VMerror_recover(cdev, code) <= 0) return code < 0 ? code : kq_error_vmerror;
    }
}

// The command to every band of rows [y0, y1).
int put_to_rows(kx_device_clist* cdev, int y0, int y1, const std::uint8_t* cmd, std::uint32_t size) {
    const int bh = cdev->page_info.band_params.BandHeight;
    if (bh <= 0) return kq_error_unregistered;
    y0 = std::max(y0, 0);
    y1 = std::min(y1, cdev->height);
    if (y1 <= y0) return 0;
    const int last = std::min((y1 - 1) / bh, cdev->nbands - 1);
    for (int b = y0 / bh; b <= last; ++b) {
        const int code = put_to_band(cdev, &cdev->writer.states[b], cmd, size);
        if (code < 0) return code;
    }
    return 0;
}

int ceil_div(std::int64_t a, int b) { return static_cast<int>((a + b - 1) / b); }

}  // namespace

int clist_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte, kq_imager_state* pis,
                            kq_memory_t* mem, kx_device*) {
    auto* cdev = static_cast<kx_device_clist*>(dev);
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    if (!pcte || !pcte->type || !pcte->type->procs.write) return kq_error_rangecheck;
    const kq_composite_type_procs& procs = pcte->type->procs;
    // 1. The record's size (a query answers 0 or -15 with the size).
    std::uint32_t rsize = 0;
    int code = procs.write(pcte, nullptr, &rsize, cdev);
    if (code < 0 && code != kq_error_rangecheck) return code;
    code = cmd_check_compositor_size(static_cast<int>(rsize));
    if (code < 0) return code;
    std::uint8_t cmd[3 + cmd_max_compositor_size];
    cmd[0] = band_op_extended;
    cmd[1] = band_ext_compositor;
    cmd[2] = pcte->type->comp_id;
    std::uint32_t written = rsize;
    code = procs.write(pcte, cmd + 3, &written, cdev);
    if (code < 0) return code;
    if (written != rsize) return kq_error_rangecheck;
    const std::uint32_t size = rsize + 3;
    // 2. The class's writer-side update (it may make the device drawn on next).
    *pcdev = dev;
    if (procs.clist_write_update) {
        code = procs.clist_write_update(pcte, dev, pcdev, pis, mem);
        if (code < 0) return code;
    }
    // 3. The rows the compositor concerns.
    int ry = 0, rheight = 0;
    const int crop = procs.get_cropping ? procs.get_cropping(pcte, &ry, &rheight) : clist_crop_none;
    if (crop < 0) return crop;
    const int bh = cdev->page_info.band_params.BandHeight;
    if (bh <= 0) return kq_error_unregistered;
    const int nb = ceil_div(cdev->height, bh);
    // A group that went to every band narrowed nothing: its end goes to
    // every band too and leaves the range (and the stack) to the groups
    // around it.
    if (crop == clist_crop_pop && cdev->wide_groups > 0) {
        std::uint8_t* dp = cmd_put_all_op(&cdev->writer, size);
        if (!dp) return cdev->writer.error_code;
        std::memcpy(dp, cmd, size);
        --cdev->wide_groups;
        return 0;
    }
    int first, end;
    if (crop == clist_crop_push || crop == clist_crop_rows) {
        first = ry / bh;
        end = ceil_div(std::int64_t{ry} + rheight, bh);
    } else if (crop == clist_crop_pop || crop == clist_crop_current) {
        first = cdev->cropping_min / bh;
        end = ceil_div(cdev->cropping_max, bh);
    } else {
        first = 0;
        end = nb;
    }
    // 4. Some bands only.
    if (crop != clist_crop_none && end - first <= (2 * nb + 2) / 3) {
        int y0 = cdev->cropping_min, y1 = cdev->cropping_max;
        if (crop == clist_crop_push) {
            code = clist_writer_push_cropping(cdev, ry, rheight);
            if (code < 0) return code;
            y0 = cdev->cropping_min;
            y1 = cdev->cropping_max;
        } else if (crop == clist_crop_rows) {
            y0 = std::max(cdev->cropping_min, ry);
            y1 = static_cast<int>(std::min<std::int64_t>(cdev->cropping_max, std::int64_t{ry} + rheight));
        }
        code = put_to_rows(cdev, y0, y1, cmd, size);
        if (code < 0) return code;
        return crop == clist_crop_pop ? clist_writer_pop_cropping(cdev) : 0;
    }
    // 5. One command for all bands.
    std::uint8_t* dp = cmd_put_all_op(&cdev->writer, size);
    if (!dp) return cdev->writer.error_code;
    std::memcpy(dp, cmd, size);
    // A group begun inside a narrowed range is ended the same way.
    if (crop == clist_crop_push && cdev->cropping_stack) ++cdev->wide_groups;
    return 0;
}

}  // namespace corvane
