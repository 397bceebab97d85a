// Band-list playback of arbitrary command bytes.  The input becomes one
// band's run in the band files of a real band-list device (block record,
// the bytes, the closing record), is read back through the records as a band
// reader assembles a band, and is played into a band-sized memory device of
// 1 or 24 bits, in render mode and then in setup mode.
//
// Findings besides the sanitizers and the heap checks: a write past the band
// device's rows (its line pointers, which follow the rows, are checked).
//
// Input: shape byte (bit 0: 24 bits, bits 1-2: the band: 0, 1, 2 or 4),
// then the band's command bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/clist/clist_playback.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/param/param_list.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

constexpr int band_height = 64;

int print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "fuzzclistmono", 320, 320, 72, 72,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(print_nothing));
const kx_device_printer k_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "fuzzclistrgb", 320, 320, 72, 72,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(print_nothing));

// Device parameters played back are taken and kept as they are: the page
// does not change size under the band being played.
int keep_params(kx_device*, kq_param_list*) { return 0; }

// The band's bytes as a run of the band files, read back through the records.
bytes as_band_run(kx_device_clist* cdev, int band, const std::uint8_t* data, std::size_t size) {
    const clist_io_procs_t* io = cdev->page_info.io_procs;
    clist_file_ptr cf = cdev->page_info.cfile, bf = cdev->page_info.bfile;
    io->rewind(cf, true, cdev->page_info.cfname);
    io->rewind(bf, true, cdev->page_info.bfname);
    std::uint8_t rec[band_block_record_size];
    cmd_put_block_record(band_block_record{band, band, 0, {0, 0}}, rec);
    io->fwrite_chars(rec, band_block_record_size, bf);
    if (size) io->fwrite_chars(data, static_cast<std::int64_t>(size), cf);
    cmd_put_block_record(band_block_record{-1, -1, static_cast<std::int64_t>(size), {0, 0}}, rec);
    io->fwrite_chars(rec, band_block_record_size, bf);
    // Read back: every record whose bands hold the band, up to the closing one.
    bytes out;
    band_block_record r{}, next{};
    if (clist_get_data(cdev, 0, 0, rec, band_block_record_size) != band_block_record_size) fuzz_fail("clist_playback", "block record lost");
    cmd_get_block_record(rec, &r);
    if (clist_get_data(cdev, 0, band_block_record_size, rec, band_block_record_size) != band_block_record_size)
        fuzz_fail("clist_playback", "closing record lost");
    cmd_get_block_record(rec, &next);
    if (r.band_min <= band && band <= r.band_max) {
        out.resize(static_cast<std::size_t>(next.position - r.position));
        if (!out.empty() &&
            clist_get_data(cdev, 1, r.position, out.data(), static_cast<std::int64_t>(out.size())) !=
                static_cast<std::int64_t>(out.size()))
            fuzz_fail("clist_playback", "command bytes lost");
    }
    return out;
}

// A write past the last row lands in the line pointers.
void check_rows(const kx_device_memory* md) {
    for (int y = 0; y < md->height; ++y)
        if (md->line_ptrs[y] != md->bitmap + std::size_t{md->raster} * y)
            fuzz_fail("clist_playback", "a write past the band's rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (std::size_t{1} << 16)) return 0;
    {
        fuzz_env env;
        input_reader in(data, size);
        const std::uint8_t shape = in.byte();
        const bool rgb = shape & 1;
        static const int bands[4] = {0, 1, 2, 4};
        const int band = bands[(shape >> 1) & 3];
        if (kq_iodev_init(env.mem()) < 0) fuzz_fail("clist_playback", "no I/O devices");
        const kx_prn_band_seam saved_seam = kx_prn_banding_seam;
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        if (kq_copydevice(&d, rgb ? &k_rgb : &k_mono, env.mem()) < 0) fuzz_fail("clist_playback", "no device");
        kx_device_printer* pdev = prn_dev(d);
        pdev->space_params.banding_type = kx_banding_always;
        pdev->space_params.BandHeight = band_height;
        pdev->space_params.BufferSpace = 200000;
        if (kq_opendevice(pdev) < 0 || !prn_is_banded(pdev)) fuzz_fail("clist_playback", "the band list did not open");
        kx_device_clist* cdev = clist_dev(pdev);
        cdev->procs.put_params = keep_params;

        // The band device; its line pointers follow its rows in one block.
        kx_device_memory* md = nullptr;
        if (kq_make_mem_device_with_copydevice(&md, mem_devices[pdev->color_info.depth], env.mem(), -1, nullptr) < 0)
            fuzz_fail("clist_playback", "no band device");
        md->width = pdev->width;
        md->height = band_height;
        md->bitmap_allocator = env.mem();
        if (kq_opendevice(md) < 0) fuzz_fail("clist_playback", "band device did not open");

        const bytes run = as_band_run(cdev, band, in.rest(), in.rest_size());
        for (int action : {playback_action_render, playback_action_setup}) {
            stream s;
            s_init(&s, env.mem());
            sread_string(&s, run.data(), static_cast<std::uint32_t>(run.size()));
            clist_playback_band(action, cdev, &s, action == playback_action_render ? md : nullptr, 0,
                                band * band_height, env.mem());
            check_rows(md);
        }

        kq_closedevice(md);
        rc_decrement(static_cast<kx_device*>(md), "fuzz_clist_playback");
        clist_close(pdev);
        kq_closedevice(pdev);
        rc_decrement(d, "fuzz_clist_playback");
        kx_prn_banding_seam = saved_seam;
        kq_iodev_finit(env.mem());
        env.finish("clist_playback");
    }
    return 0;
}
