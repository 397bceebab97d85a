// The band-list device and the life cycle of a banded page.
//
// A banded printer turns, in place, into a `kx_device_clist`: a forwarding
// device whose drawing procedures record every drawing call as commands in
// per-band command lists (the writer), and which, once the page is
// complete, plays the commands of one band at a time into a band-sized
// memory device (the reader).  The commands live in two band files, the
// command file and the block file (clist_format.h), kept in memory
// (clist_memfile.h).
//
// The band buffer the printer hands over is cut, in this order, into the
// tile table, the bitmap (tile) cache, the per-band writer states and the
// command buffer.  clist_reset derives that geometry; a buffer too small for
// it gives -15, which the printer answers by doubling the buffer.
//
// Life cycle: clist_open (geometry, empty band files, page header) ->
// drawing -> clist_end_page (final flush with 0x0b per band, ICC table,
// closing record) -> playback -> clist_finish_page (reader state freed,
// band files emptied or rewound, writer reset, next page header) -> ... ->
// clist_close (band files closed and deleted).  `ymin` tells the roles
// apart: negative while writing, the first line of the loaded band while
// reading.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/clist/clist_cmd.h"
#include "base/clist/clist_io.h"
#include "base/device/buf_device.h"
#include "base/device/forward_device.h"
#include "base/font/char_cache.h"
#include "base/state/imager_state.h"

namespace corvane {

struct clip_path;
struct kqicc_profile;
struct kqiccmanage_linkcache;
struct kx_device_printer;
struct kq_pattern1_instance_t;
struct prn_space_params;

// ---- ICC table ---------------------------------------------------------------------

// One profile used on the page.  While writing the entry holds one reference
// on the profile; position and size are -1 until the profile is written.
struct clist_icctable_entry {
    std::uint64_t hash;
    std::int64_t position;          // of the serialised profile in the command file
    std::int64_t size;              // 216-byte header + data
    clist_icctable_entry* next;
    kqicc_profile* icc_profile;     // counted while in the writer's table, or none
};

struct clist_icctable {
    std::int32_t tablesize;         // entries
    clist_icctable_entry* head;
    clist_icctable_entry* final;
    kq_memory_t* memory;            // of the table and its entries
};

// ---- Page information ----------------------------------------------------------------

inline constexpr int clist_color_usage_entries = 50;

struct kx_colors_used_t {
    std::uint64_t or_bits;          // colour indices drawn, ORed
    std::int32_t slow_rop;
};

struct clist_band_params {
    std::int32_t BandWidth;
    std::int32_t BandHeight;
    std::int64_t BandBufferSpace;
};

// What a page's band list is made of; copied into saved pages.
struct kx_clist_page_info {
    char cfname[clist_file_name_size];   // command file name
    char bfname[clist_file_name_size];   // block file name
    clist_file_ptr cfile;
    clist_file_ptr bfile;
    const clist_io_procs_t* io_procs;
    std::uint32_t tile_cache_size;       // bytes of the buffer given to the bitmap cache
    std::int64_t bfile_end_pos;          // block file length at page end
    clist_band_params band_params;       // as used
    std::int32_t scan_lines_per_colors_used;   // 0: not computed
    kx_colors_used_t color_usage_array[clist_color_usage_entries];
};

// ---- The device --------------------------------------------------------------------

// The buffer-device procedures, copied from the printer.
struct clist_buf_procs {
    int (*create_buf_device)(kx_device** pbdev, kx_device* target, int y,
                             const kx_render_plane_t* render_plane, kq_memory_t* mem,
                             kx_band_complexity_t* band_complexity);
    int (*size_buf_device)(kx_device_buf_space_t* space, const kx_device* target,
                           const kx_render_plane_t* render_plane, int height);
    int (*setup_buf_device)(kx_device* bdev, std::uint8_t* buffer, int bytes_per_line,
                            std::uint8_t** line_ptrs, int y, int setup_height, int full_height);
    void (*destroy_buf_device)(kx_device* bdev);
};

// Option mask bits.
inline constexpr std::int32_t clist_disable_fill_path = 0x01;
inline constexpr std::int32_t clist_disable_stroke_path = 0x02;
inline constexpr std::int32_t clist_disable_hl_image = 0x04;
inline constexpr std::int32_t clist_disable_complex_clip = 0x08;
inline constexpr std::int32_t clist_disable_nonrect_hl_image = 0x10;
inline constexpr std::int32_t clist_disable_pass_thru_params = 0x20;   // set: write them
inline constexpr std::int32_t clist_disable_copy_alpha = 0x40;

// Fixed bytes the per-band states must leave free in the band buffer.
inline constexpr std::uint32_t clist_min_command_space = 174;

// The colour description used for recording colours.
struct clist_color_info_t {
    std::int32_t num_components;
    std::int32_t polarity;
    std::int32_t depth;
    std::uint32_t max_gray;
    std::uint32_t max_color;
    std::uint8_t comp_shift[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint8_t comp_bits[KX_DEVICE_COLOR_MAX_COMPONENTS];
};

struct clist_writer_cropping_buffer {
    std::int32_t cropping_min, cropping_max;
    std::int32_t save_cropping_min, save_cropping_max;
    std::int32_t wide_groups;            // the device's count when this range was pushed
    clist_writer_cropping_buffer* next;
};

struct kx_device_clist : kx_device_forward {
    // ---- Common part
    clist_buf_procs buf_procs;
    kq_memory_t* bandlist_memory;        // band files and the band list's own records
    std::uint8_t* data;                  // the band buffer
    std::uint32_t data_size;
    clist_band_params band_params;       // as the printer asked
    std::int32_t do_not_open_or_close_bandfiles;
    std::int32_t page_uses_transparency;
    kx_bits_cache_chunk chunk;           // the bitmap cache in the band buffer
    kx_bits_cache bits;
    std::int32_t tile_hash_mask;         // 2^k - 1
    std::uint32_t tile_band_mask_size;   // bytes of one slot's band mask
    std::uint64_t* tile_table;           // (mask + 1) slot offsets from the buffer start
    std::int32_t ymin, ymax;             // loaded band; -1 while writing
    kx_clist_page_info page_info;
    std::int32_t nbands;
    kq_pattern1_instance_t* pinst;       // the pattern a tile band list paints, or none
    clist_icctable* icc_table;           // none when the page uses no ICC profile
    kqiccmanage_linkcache* icc_cache_cl; // counted, used while playing back

    // ---- Writer part
    clist_writer writer;                 // command buffer, band states, band files
    std::int32_t tile_max_count;         // tile limit
    kx_strip_bitmap tile;                // current tile parameters (band_op_tile_size)
    std::int32_t tile_depth;
    std::int32_t tile_known_min, tile_known_max;   // bands holding them; empty: nbands, -1
    kq_imager_state imager_state;        // drawing state as last written (counted members none)
    float dash_pattern[cmd_max_dash];    // the dash values last written
    const clip_path* last_clip_path;     // last given, valid only during the call that gave it
    std::uint64_t clip_path_id;
    std::uint8_t color_space_flags;      // image colour space last written
    std::uint64_t color_space_id;
    std::uint64_t device_halftone_id;
    std::uint64_t transfer_ids[4];
    std::uint64_t black_generation_id;
    std::uint64_t undercolor_removal_id;
    std::uint64_t image_enum_id;         // 0: no image open
    std::int32_t permanent_error;
    std::int32_t driver_call_nesting;
    int (*free_up_bandlist_memory)(kx_device* dev, bool flush_current);
    std::int32_t disable_mask;           // option mask
    std::int32_t cropping_min, cropping_max;
    std::int32_t save_cropping_min, save_cropping_max;
    std::int32_t cropping_level;
    std::int32_t cropping_saved;         // a clip-only fill narrowed the cropping range
    std::int32_t wide_groups;            // groups open since the last push that went to every band
    clist_writer_cropping_buffer* cropping_stack;
    std::int32_t target_num_components;  // target colour copy (depth: writer.depth)
    std::int32_t target_polarity;
    clist_color_info_t clist_color_info;
    std::uint32_t mask_id_count;
    std::uint32_t mask_id;

    // ---- Reader part
    kx_render_plane_t render_plane;
    void* pages;                         // saved pages being rendered, none for the own page
    std::int32_t num_pages;
    band_complexity* band_complexity_array;
    std::int32_t num_render_threads;
    void* render_threads;
    std::uint8_t* main_thread_data;
    std::int32_t curr_render_thread;
    std::int32_t thread_lookahead_direction;
    kx_device* read_bdev;                // buffer device lines are read through, or none
    std::int32_t read_bdev_band;         // the band it was made for
    std::uint8_t* read_bdev_buffer;      // band buffer it is set up over whole, or none
    // The halftone a band installed from a halftone record, kept for the
    // later bands of the page that read the same record, which take it back
    // with the tile caches it has filled (clist_halftone.h).  Each device
    // keeps its own: a rendering thread's device copy never shares it.
    kx_device_halftone* kept_halftone;   // counted, or none
    std::uint8_t* kept_halftone_record;  // the record's bytes
    std::uint32_t kept_halftone_size;
    kq_memory_t* kept_halftone_memory;   // of the halftone and the record copy
};
static_assert(std::is_trivially_copyable_v<kx_device_clist>);

extern const kq_struct_type_t st_device_clist;   // "kx_device_clist"

inline kx_device_clist* clist_dev(kx_device* dev) { return static_cast<kx_device_clist*>(dev); }
inline bool clist_is_writing(const kx_device_clist* cdev) { return cdev->ymin < 0; }

// The procedure table of a banded device: rectangles, bitmaps, tiles,
// RasterOp, linear colours and page fills are recorded (clist_draw.h);
// paths, masks, images and trapezoids still reach them through the default
// procedures, which break them into those calls (the path procedures of
// clist_path.h join the table together with their playback).
extern const kx_device_procs kq_clist_device_procs;

// ---- Geometry ------------------------------------------------------------------------

// The tile table and cache carved out of `bits` bytes for a page at the given
// resolution: bytes per tile estimated, table mask and bytes, tile limit.
struct clist_tile_geometry {
    std::int32_t estimate;
    std::int32_t mask;
    std::uint32_t table_bytes;
    std::int32_t tile_limit;
};
// 0, or -15 when `bits` cannot hold a table of at least 7 entries.
int clist_compute_tile_geometry(std::uint32_t bits, float xdpi, float ydpi, clist_tile_geometry* out);

// ---- Life cycle ------------------------------------------------------------------------

void clist_init_io_procs(kx_device_clist* cdev, bool in_memory);
int clist_open(kx_device* dev);
int clist_close(kx_device* dev);
int clist_output_page(kx_device* dev, int num_copies, int flush);
int clist_get_band(kx_device* dev, int y, int* band_start);
int clist_init(kx_device* dev);
int clist_reset(kx_device* dev);
int clist_open_output_file(kx_device* dev);
int clist_close_output_file(kx_device* dev);
int clist_close_page_info(kx_clist_page_info* ppi);
int clist_reinit_output_file(kx_device* dev);
int clist_emit_page_header(kx_device* dev);
int clist_put_current_params(kx_device_clist* cdev);
int clist_end_page(kx_device_clist* cdev);
int clist_finish_page(kx_device* dev, bool flush);
void clist_reset_page(kx_device_clist* cdev);
void clist_compute_colors_used(kx_device_clist* cdev);

// Memory recovery, active only with a memory-release procedure.
int clist_VMerror_recover(kx_device_clist* cdev, int old_error_code);
int clist_VMerror_recover_flush(kx_device_clist* cdev, int old_error_code);

// ---- ICC table ------------------------------------------------------------------------

int clist_icc_addentry(kx_device_clist* cdev, std::uint64_t hash, kqicc_profile* profile);
int clist_icc_searchtable(kx_device_clist* cdev, std::uint64_t hash);
std::int64_t clist_icc_addprofile(kx_device_clist* cdev, kqicc_profile* profile, std::int64_t* size);
int clist_icc_writetable(kx_device_clist* cdev);
void clist_icc_freetable(clist_icctable* table, kq_memory_t* memory);
// Reads the page's ICC table back from the band files (once); 0 when there
// is none, 1 when read, or a negative code.
int clist_read_icctable(kx_device_clist* cdev);

// ---- Cropping stack ----------------------------------------------------------------------

int clist_writer_push_no_cropping(kx_device_clist* cdev);
int clist_writer_push_cropping(kx_device_clist* cdev, int ry, int rheight);
int clist_writer_pop_cropping(kx_device_clist* cdev);
int clist_writer_check_empty_cropping_stack(kx_device_clist* cdev);

// ---- Raw access -------------------------------------------------------------------------

// which: 1 the command file, 0 the block file.
std::int64_t clist_data_size(const kx_device_clist* cdev, int which);
std::int64_t clist_get_data(const kx_device_clist* cdev, int which, std::int64_t offset,
                            std::uint8_t* buf, std::int64_t length);
std::int64_t clist_put_data(const kx_device_clist* cdev, int which, std::int64_t offset,
                            const std::uint8_t* buf, std::int64_t length);

// ---- The printer's band list -------------------------------------------------------------

// Turns a printer into a band-list device over `buffer` and opens it (the
// printer's band-list entry point, see kx_prn_band_seam).  0, -15 when the
// buffer is too small, or another error; on failure nothing stays open.
int clist_open_band_list(kx_device_printer* pdev, std::uint8_t* buffer, std::uint32_t size,
                         const prn_space_params* space);

}  // namespace corvane
