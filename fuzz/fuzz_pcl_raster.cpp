// Raster row decompression and the raster parameter commands.  A sequence of
// operations works on one seed row (with a guard band after it) and one
// interpreter state:
//   kind 0: a decompression method byte, a length, the data;
//   kind 1: adaptive data (a length, the blocks), row blocks decompressed;
//   kind 2: a raster command (index byte, value flags byte, 32-bit value).
// Findings: a write past the row, a blank row that holds a set byte, an
// adaptive walk that stops moving or leaves its data, and parameters outside
// their sets after any command.
//
// Input: row size (2 bytes, 0 to 4096), then the operations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_rast_decomp.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_state.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

constexpr std::size_t guard = 16;
constexpr std::uint8_t guard_byte = 0xA5;

void check_row(const bytes& row, const pcl_seed_row_t& seed)
{
    for (std::size_t i = seed.size; i < row.size(); ++i)
        if (row[i] != guard_byte)
            fuzz_fail("pcl_raster", "a decompressor wrote past the row");
    if (seed.is_blank)
        for (std::size_t i = 0; i < seed.size; ++i)
            if (row[i] != 0)
                fuzz_fail("pcl_raster", "a row marked blank holds a set byte");
}

// Decompresses into the seed row from an exactly sized copy of the data.
void decompress(int method, const bytes& data, bytes& row, pcl_seed_row_t& seed)
{
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    if (!proc)
        return;
    proc(&seed, data.empty() ? nullptr : data.data(), data.size());
    check_row(row, seed);
}

using command_t = int (*)(pcl_args_t*, pcl_state_t*);
const command_t commands[] = {
    set_graphics_resolution, set_graphics_presentation_mode, set_src_raster_width, set_src_raster_height,
    set_dest_raster_width,   set_dest_raster_height,          set_compression_method, end_graphics_mode_B,
    end_graphics_mode_C,     set_line_path,
};
// Starting raster graphics needs a whole interpreter with a device; it is
// not called here.

void check_state(const pcl_state_t& pcs)
{
    const auto& r = pcs.raster_state;
    const int res = r.resolution;
    if (res != 600 && res != 300 && res != 200 && res != 150 && res != 100 && res != 75)
        fuzz_fail("pcl_raster", "resolution " + std::to_string(res));
    const int m = r.compression_mode;
    if (m != 0 && m != 1 && m != 2 && m != 3 && m != 5 && m != 9)
        fuzz_fail("pcl_raster", "compression method " + std::to_string(m));
    if (r.y_advance != 1 && r.y_advance != -1)
        fuzz_fail("pcl_raster", "line path " + std::to_string(r.y_advance));
    if (r.gmargin_cp != 0 && r.gmargin_cp != 1200)
        fuzz_fail("pcl_raster", "graphics margin " + std::to_string(r.gmargin_cp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t{1} << 16))
        return 0;
    input_reader in(data, size);
    const std::size_t row_size = static_cast<std::size_t>(in.range(0, 4096));
    {
        fuzz_env env;
        bytes row(row_size + guard, guard_byte);
        std::fill(row.begin(), row.begin() + static_cast<long>(row_size), 0);
        pcl_seed_row_t seed{static_cast<std::uint32_t>(row_size), true, row.data()};
        pcl_state_t pcs{};
        pcs.memory = env.mem();
        gmode_do_reset(&pcs, pcl_reset_initial);
        check_state(pcs);
        for (int ops = 0; in.rest_size() > 0 && ops < 4096; ++ops) {
            const std::uint8_t kind = in.byte() % 3;
            if (kind == 0) {
                const int method = in.byte() % 12;
                const bytes d = in.take(in.u16());
                decompress(method, d, row, seed);
            } else if (kind == 1) {
                const bytes d = in.take(in.u16());
                std::size_t pos = 0;
                pcl_adaptive_block_t blk;
                while (pcl_adaptive_next_block(d.data(), d.size(), &pos, &blk)) {
                    if (pos > d.size())
                        fuzz_fail("pcl_raster", "an adaptive block ends past the data");
                    if (blk.kind == pcl_adaptive_row)
                        decompress(blk.method, bytes(blk.data, blk.data + blk.data_size), row, seed);
                }
            } else {
                pcl_args_t args{};
                const command_t cmd = commands[in.byte() % std::size(commands)];
                const std::uint8_t flags = in.byte();
                args.value.type = flags & (pcv_int | pcv_float | pcv_neg | pcv_pos);
                args.value.i = in.u32();
                args.value.fraction = (flags & pcv_float) ? static_cast<float>(flags >> 4) / 16.0f : 0.0f;
                if (cmd(&args, &pcs) < 0)
                    fuzz_fail("pcl_raster", "a raster command failed");
                check_state(pcs);
            }
        }
        env.finish("pcl_raster");
    }
    return 0;
}
