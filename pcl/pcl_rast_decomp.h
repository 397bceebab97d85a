// Raster row decompression: each method rewrites a plane's seed row from the
// bytes of one transfer command.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// The row a plane keeps between transfers (delta methods work on it).
struct pcl_seed_row_t {
    uint32_t size = 0;      // bytes in the row
    bool is_blank = true;   // the row is all zero
    uint8_t* pdata = nullptr;
};

using pcl_decomp_proc_t = void (*)(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);

// Indexed by compression method (0 to 11); methods without an entry
// (4 to 8, 10, 11) are null.  Adaptive compression (5) is handled by the
// row transfer command, not here.
inline constexpr int pcl_decomp_method_count = 12;
extern const pcl_decomp_proc_t pcl_decomp_proc[pcl_decomp_method_count];

// The decompressor for a method, or null when the method has none.
pcl_decomp_proc_t pcl_decomp_proc_for(int method);

void uncompress_0(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);
void uncompress_1(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);
void uncompress_2(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);
void uncompress_3(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);
void uncompress_9(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size);

}  // namespace corvane

namespace corvane {

// One block of adaptive compression (method 5): {method, count high, count
// low} then, for methods 0 to 3, up to `count` bytes of row data.
enum pcl_adaptive_kind_t : int {
    pcl_adaptive_row = 0,      // decompress `data` with `method`, output the row
    pcl_adaptive_blank = 1,    // `count` blank rows
    pcl_adaptive_repeat = 2,   // the previous row `count` more times
};

struct pcl_adaptive_block_t {
    pcl_adaptive_kind_t kind;
    int method;                // 0 to 3 for row blocks
    std::uint32_t count;       // rows for blank and repeat blocks, bytes asked for row blocks
    const std::uint8_t* data;  // row data inside the input (row blocks)
    std::size_t data_size;     // min(count, bytes left)
};

// Reads the block at *pos and moves *pos past it.  False when fewer than 3
// bytes remain or the method byte is not 0 to 5: the data ends there.
bool pcl_adaptive_next_block(const std::uint8_t* data, std::size_t size, std::size_t* pos,
                             pcl_adaptive_block_t* pblk);

}  // namespace corvane
