// The band list's reader: once a banded page is complete, the band-list
// device turns from writer into reader and renders the page band by band
// into a band buffer on demand (printer drivers read it line by line).
//
// The band-read stream assembles, in block-file order, the runs of the
// wanted bands from the two band files and feeds them to playback
// (clist_playback.h).  One band is held in the buffer, after the tile
// cache, and reused while requests stay inside it.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/clist/clist_format.h"
#include "base/stream/stream.h"

namespace corvane {

struct kx_get_bits_params;
struct kq_int_rect;

// The state of the band-read stream.
struct band_read_state : stream_state {
    std::int32_t band_first, band_last;   // the bands wanted
    kx_clist_page_info page_info;         // a copy
    std::int64_t left;                    // bytes of the current run still to deliver
    band_block_record b_this;             // the last record read
    bool no_closing_record;               // the block file ended before its closing record
    std::int64_t cpos, bpos;              // where the stream reads next in each file
};
extern const kq_struct_type_t st_band_read_state;
extern const stream_template s_band_read_template;

int s_band_read_init(stream_state* st);
// 1 output full, -1 end of data, -2 error.
int s_band_read_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// Plays bands band_first..band_last of a page into target; the playback's
// code.  A block file without its closing record gives -12.
int clist_playback_file_bands(int action, kx_device_clist* cdev, const kx_clist_page_info* page_info,
                              kx_device* target, int band_first, int band_last, int x0, int y0);

// Renders the bands covering the rectangle into the buffer device.
int clist_render_rectangle(kx_device_clist* cdev, const kq_int_rect* prect, kx_device* bdev,
                           const kx_render_plane_t* render_plane, bool clear);

// Makes line y available in the buffer device; the number of lines
// available from y (0 at the page end) or an error.  *pmy: the first line
// in the buffer (always 0: the buffer starts at y).
int clist_rasterize_lines(kx_device* dev, int y, int line_count, kx_device* bdev,
                          const kx_render_plane_t* render_plane, int* pmy);

// The band-list device's get_bits_rectangle.
int clist_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                             kq_int_rect** unread);

int clist_select_render_plane(kx_device* dev, int y, int height, kx_render_plane_t* render_plane, int index);

// Ends the page and makes the device a reader (once per page).
int clist_close_writer_and_init_reader(kx_device_clist* cdev);
// Reader state for a new page; 0 or -25.
int clist_render_init(kx_device_clist* cdev);
// Applies the band list's first device-parameter list to the device.
int clist_setup_params(kx_device* dev);

// Reads size bytes of the command file at position, leaving its position; 0 or -12.
int clist_read_chunk(kx_device_clist* cdev, std::int64_t position, std::uint32_t size, std::uint8_t* buf);

// The buffer device through which lines of the band holding line y are read
// out of the band buffer (no render plane): made by the band's first request
// in `mem` and kept while requests stay in that band.  The caller sets it up
// over the buffer (or reads through clist_read_loaded_lines) and does not
// destroy it.  0 or an error.
int clist_get_read_device(kx_device* dev, int y, kq_memory_t* mem, kx_device** pbdev);
// Reads lines y .. y + lines - 1 (inside the loaded band) of columns x0..x1
// through the kept read device bdev, set up over the whole band once per band
// buffer; get_bits_rectangle's code.
int clist_read_loaded_lines(kx_device* dev, kx_device* bdev, int x0, int x1, int y, int lines,
                            kx_get_bits_params* params, kq_int_rect** unread);
// Destroys the kept read device (at the page end, when the reader starts
// again, when the device closes).
void clist_release_read_device(kx_device_clist* cdev);

// The complexity of the band holding line y, refreshed from its colour usage; none
// without a reader's array.
band_complexity* clist_get_band_complexity(kx_device* dev, int y);
int kx_clist_reader_free_band_complexity_array(kx_device_clist* cdev);

}  // namespace corvane
