// The band-list writer's command buffer and its small state commands.
//
// While a page is recorded, drawing calls ask for room for a command in the
// list of one band (cmd_put_list_op / cmd_put_op) or of all bands
// (cmd_put_range_op), fill the bytes and move on.  The commands of every band
// share one command buffer; when it is full, every list is flushed to the
// band files as one run per band, each run preceded by its block record
// (clist_format.h).  The state commands here (colours, raster operation and
// its enable, clipping, tile colours and phase, device parameters) remember
// per band what they last sent and send only changes.
//
// `clist_writer` is the writer part of the band-list device: the device
// record embeds it and hands it to these procedures.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/clist/clist_format.h"
#include "base/clist/clist_io.h"
#include "base/color/dc_pure.h"

namespace corvane {

struct kq_matrix;
struct kq_param_list;
struct stream_CF_state;
struct stream_CFE_state;
struct stream_CFD_state;
struct stream_RLE_state;
struct stream_RLD_state;

// A block of commands in the command buffer (never written as such).
struct cmd_prefix {
    cmd_prefix* next;
    std::uint32_t size;     // command bytes that follow this header
    std::uint32_t pad_;
    std::uint64_t id;       // serial number
};
static_assert(sizeof(cmd_prefix) == 24);

// A command list: first and last block, both none when empty.
struct cmd_list {
    cmd_prefix* head;
    cmd_prefix* tail;
};

// What a band has been sent.
struct band_state {
    kx_color_index colors[2];          // colour 0 and colour 1
    kx_device_color_saved saved_color; // the last drawing colour written
    std::uint32_t tile_index;
    std::uint64_t tile_id;
    std::uint64_t pattern_id;
    struct {
        std::int32_t x, y;
    } tile_phase;
    kx_color_index tile_colors[2];
    cmd_rect rect;                     // base of the relative rectangle forms
    std::uint32_t lop;
    std::int16_t lop_state;            // 1 on, 0 off, -1 held by a call in progress
    std::int16_t clip_state;
    std::int32_t copy_alpha_mode;
    std::uint32_t known;               // drawing-state items the band holds
    cmd_list list;
    band_complexity complexity;
    struct {
        std::uint64_t color_bits;
        std::int32_t slow_rop;
    } colors_used;
};
static_assert(std::is_trivially_copyable_v<band_state>);

// The state of a band that has received nothing.
extern const band_state cls_initial;

// Colour selectors.
struct clist_select_color_t {
    std::uint8_t set_op;
    std::uint8_t delta_op;
    std::int32_t tile_color;
};
extern const clist_select_color_t clist_select_color0;        // {0x10, 0x0c, 0}
extern const clist_select_color_t clist_select_color1;        // {0x20, 0x0d, 0}
extern const clist_select_color_t clist_select_tile_color0;   // {0x10, 0x0c, 1}
extern const clist_select_color_t clist_select_tile_color1;   // {0x20, 0x0d, 1}

// Bytes kept free at the end of the command buffer on every request.
inline constexpr int cmd_headroom = 32;

// The writer part of the band-list device.
struct clist_writer {
    std::int32_t error_code;           // last result of a flush
    band_state* states;                // one per band
    std::int32_t nbands;
    std::uint8_t* cbuf;                // the command buffer
    std::uint8_t* cnext;               // next free byte
    std::uint8_t* cend;
    cmd_list* ccl;                     // list that received the last command
    cmd_list band_range_list;
    std::int32_t band_range_min, band_range_max;
    std::int32_t error_is_retryable;
    std::int32_t ignore_lo_mem_warnings;
    std::uint64_t cmd_block_serial;    // serial number of the next command block
    std::int32_t depth;                // the target's colour depth
    const clist_io_procs_t* io_procs;  // the band files
    clist_file_ptr cfile;              // command file
    clist_file_ptr bfile;              // block file
};

// Sets every band's state to cls_initial and empties the lists and buffer.
void clist_reset_states(clist_writer* cldev);

// Room for `size` command bytes at the end of a list, or none (the error
// code then says why: negative an error, positive a low-memory warning).
std::uint8_t* cmd_put_list_op(clist_writer* cldev, cmd_list* list, std::uint32_t size);
inline std::uint8_t* cmd_put_op(clist_writer* cldev, band_state* pcls, std::uint32_t size) {
    return cmd_put_list_op(cldev, &pcls->list, size);
}
std::uint8_t* cmd_put_range_op(clist_writer* cldev, int first, int last, std::uint32_t size);
inline std::uint8_t* cmd_put_all_op(clist_writer* cldev, std::uint32_t size) {
    return cmd_put_range_op(cldev, 0, cldev->nbands - 1, size);
}
// The free room after making sure of size + 32 bytes, less the 32, or a
// negative code.
int cmd_get_buffer_space(clist_writer* cldev, band_state* pcls, std::uint32_t size);
// 0 when a command wrote exactly what it was granted; otherwise an internal
// fault message and -15.
int cmd_check_written(const std::uint8_t* start, const std::uint8_t* end, std::uint32_t granted);

// Flushing and the block file.
int cmd_write_buffer(clist_writer* cldev, std::uint8_t end_byte);
int cmd_write_band(clist_writer* cldev, int band_min, int band_max, cmd_list* list,
                   const band_complexity* complexity, std::uint8_t end_byte);
int cmd_write_icctable(clist_writer* cldev, const std::uint8_t* image, std::uint32_t size);
// The closing record of a page: -1, -1 at the command file's length.
int cmd_write_closing_record(clist_writer* cldev);

// State commands.
int cmd_put_color(clist_writer* cldev, band_state* pcls, const clist_select_color_t* select, kx_color_index color,
                  kx_color_index* pcolor);
int cmd_set_tile_colors(clist_writer* cldev, band_state* pcls, kx_color_index color0, kx_color_index color1);
int cmd_set_lop(clist_writer* cldev, band_state* pcls, std::uint32_t lop);
int cmd_put_enable_lop(clist_writer* cldev, band_state* pcls, int enable);
int cmd_update_lop(clist_writer* cldev, band_state* pcls, std::uint32_t lop);
int cmd_put_enable_clip(clist_writer* cldev, band_state* pcls, int enable);
int cmd_set_tile_phase_generic(clist_writer* cldev, band_state* pcls, int x, int y, bool all_bands);
inline int cmd_set_tile_phase(clist_writer* cldev, band_state* pcls, int x, int y) {
    return cmd_set_tile_phase_generic(cldev, pcls, x, y, false);
}
int cmd_put_params(clist_writer* cldev, kq_param_list* list);

// Bitmap compression set-up on the CCITT fax and run-length filters.
void clist_cf_init(stream_CF_state* ss, int width);
int clist_cfe_init(stream_CFE_state* ss, int width, kq_memory_t* mem);
int clist_cfd_init(stream_CFD_state* ss, int width, int height, kq_memory_t* mem);
int clist_rle_init(stream_RLE_state* ss);
int clist_rld_init(stream_RLD_state* ss);

// Compresses a bitmap (rows `raster` bytes apart) as its rows at full raster,
// with compression 1 (run-length) or 2 (CCITT fax), into out.  The result is
// used only when it takes at most half of the uncompressed size as stored
// and fits max_out: the compressed length, 0 when it does not pay, or a
// negative code.
int cmd_compress_bitmap(kq_memory_t* mem, int compression, const std::uint8_t* rows, std::uint32_t raster,
                        std::uint32_t width, int depth, std::uint32_t height, std::uint8_t* out,
                        std::uint32_t max_out);
// Decodes a compressed bitmap into rows at full raster (height x full raster
// bytes at `rows`): 0, or -15 for data that does not decode to the bitmap.
int cmd_decompress_bitmap(kq_memory_t* mem, int compression, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t width, int depth, std::uint32_t height, std::uint8_t* rows);

// The compact matrix of band_op_ctm: cmd_put_matrix writes it (at most 25
// bytes) and returns the position after; cmd_read_matrix reads it from the
// next 25 bytes (which must be readable) and returns the position after the
// bytes it used.
std::uint8_t* cmd_put_matrix(const kq_matrix* m, std::uint8_t* p);
const std::uint8_t* cmd_read_matrix(kq_matrix* m, const std::uint8_t* cbp);

}  // namespace corvane
