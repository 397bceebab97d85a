// A PCL5 job through a PCL5 interpreter instance (with its PJL client and
// the resident fonts) drawing real pages on a small raster page in memory:
// the escape-sequence parser, command data across buffers, macros, soft
// fonts, symbol sets, patterns, palettes, raster graphics and text must end
// without a crash, leak, unbounded allocation or endless loop whatever the
// bytes.  The job is fed in pieces of random sizes, as the job driver would
// read it with buffers of any size; an interpreter error ends the feeding,
// as the driver's flush to the end of the job would.
//
// Input: one byte of settings (bits 0-1 the page resolution, 24 to 96 dpi;
// bit 2 a 24-bit colour page instead of a 1-bit one; bits 3-5 all set: the
// resident fonts), two bytes seeding the piece sizes, then the job's bytes.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/stream/iodev.h"
#include "fuzz/fuzz_support.h"
#include "pcl/pcl_interp.h"
#include "pl/pjl_interp.h"
#include "pl/pl_interp.h"
#include "pl/pl_resident_fonts.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// A letter page at `dpi` in memory, its bitmap from `mem`; none when it
// cannot be made.
kx_device_memory* open_page(kq_memory_t* mem, int dpi, int depth)
{
    kx_device_memory* md = nullptr;
    if (kq_make_mem_device_with_copydevice(&md, mem_devices[depth], mem, 1, nullptr) < 0 || !md)
        return nullptr;
    const int w = 612 * dpi / 72, h = 792 * dpi / 72;
    md->width = w;
    md->height = h;
    md->HWResolution[0] = md->HWResolution[1] = static_cast<float>(dpi);
    md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = static_cast<float>(dpi);
    md->MediaSize[0] = 612;
    md->MediaSize[1] = 792;
    md->bitmap_allocator = mem;
    md->initial_matrix = {dpi / 72.0f, 0, 0, -dpi / 72.0f, 0, static_cast<float>(h)};
    kx_device_retain(md, true);
    if (kq_opendevice(md) < 0) {
        kx_device_retain(md, false);
        return nullptr;
    }
    return md;
}

void run_job(kq_memory_t* mem, const std::uint8_t* job, std::size_t size, int dpi, int depth, std::uint32_t cut_seed,
             bool resident_fonts)
{
    // The read-only file system holds the resident fonts and colour profiles.
    if (kq_iodev_init(mem) < 0)
        fuzz_fail("pcl", "cannot set up the file system");
    // Reading every resident font takes most of a run: only some inputs
    // ask for them; the others print with downloaded fonts alone.
    pl_install_resident_font_probe(resident_fonts ? mem : nullptr);
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
    if (pl_allocate_interp(&pjl_interp, &pjl_implementation, mem) < 0 ||
        pl_allocate_interp_instance(&pjl, pjl_interp, mem) < 0 ||
        pl_allocate_interp(&interp, &pcl_implementation, mem) < 0 ||
        pl_allocate_interp_instance(&inst, interp, mem) < 0 || pl_set_client_instance(inst, pjl, PJL_CLIENT) < 0)
        fuzz_fail("pcl", "cannot make the interpreter instances");
    md = open_page(mem, dpi, depth);
    if (!md)
        fuzz_fail("pcl", "cannot open the page");
    if (const int code = pl_set_device(inst, md); code < 0)
        fuzz_fail("pcl", "cannot set the device: " + std::to_string(code));
    if (const int code = pl_init_job(inst); code < 0)
        fuzz_fail("pcl", "cannot start the job: " + std::to_string(code));

    // Pieces of 1 to 4096 bytes; what the instance leaves unread is kept in
    // front of the next piece, with one byte before it as the driver keeps.
    std::mt19937 rng(cut_seed);
    std::vector<std::uint8_t> buf(1);
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t piece = std::min<std::size_t>(size - pos, 1 + rng() % (rng() % 4 == 0 ? 4096 : 64));
        buf.insert(buf.end(), job + pos, job + pos + piece);
        pos += piece;
        pl_read_window_t w;
        pl_read_window_set(&w, buf.data() + 1, static_cast<std::uint32_t>(buf.size() - 1));
        const int code = pl_process(inst, &w);
        if (code < 0)
            break;
        const std::size_t left = pl_read_window_avail(&w);
        if (left > buf.size() - 1)
            fuzz_fail("pcl", "the window grew");
        buf.erase(buf.begin() + 1, buf.end() - static_cast<std::ptrdiff_t>(left));
    }
    pl_process_eof(inst);
    pl_dnit_job(inst);
    pl_remove_device(inst);
    pl_deallocate_interp_instance(inst);
    pl_deallocate_interp(interp);
    pl_deallocate_interp_instance(pjl);
    pl_deallocate_interp(pjl_interp);
    kx_device_retain(md, false);
    pl_install_resident_font_probe(nullptr);
    kq_iodev_finit(mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > (std::size_t{1} << 20)) return 0;
    static const int dpis[4] = {24, 48, 72, 96};
    const int dpi = dpis[data[0] & 3];
    const int depth = (data[0] & 4) ? 24 : 1;
    const std::uint32_t cut_seed = static_cast<std::uint32_t>(data[1]) << 8 | data[2];
    {
        fuzz_env env;
        run_job(env.mem(), data + 3, size - 3, dpi, depth, cut_seed, (data[0] & 0x38) == 0x38);
        env.finish("pcl");
    }
    return 0;
}
