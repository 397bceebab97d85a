// Band-list playback: the commands of one band executed against a target
// device.
//
// The reader keeps a state that mirrors, command by command, what the
// writer assumed a band held when it encoded the band (colours, tile
// colours, rectangle, raster operation, current tile, imager state), so that
// every relative form in the stream is read against the same base.  Page
// coordinates become band coordinates by subtracting the band's origin
// (x0, y0).  Tiles and masks are kept in a mirror of the writer's tile
// cache at the same offsets, in the band-list device's tile area; every
// index, offset, size and raster the stream gives is checked against the
// area and the buffers before a byte is copied.
//
// Path, clip, image, halftone and compositor commands go to hooks that the
// layers recording them install; a command whose hook is absent is refused
// with -15.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/color/dc_pure.h"
#include "base/state/imager_state.h"

namespace corvane {

struct stream;
struct clip_path;
struct playback_paths;
struct playback_images;

inline constexpr int playback_action_render = 0;
inline constexpr int playback_action_setup = 1;

inline constexpr std::uint32_t cbuf_size = 4096;
// Commands that fit in this many bytes are decoded without a bound check.
inline constexpr std::uint32_t cmd_largest_size = 49;
// Bytes of the scratch buffer for decompressed or spread bitmaps.
inline constexpr std::uint32_t data_bits_size = 4096;

// The command buffer.
struct playback_buffer {
    std::uint8_t data[cbuf_size + 1];   // one more for the planted end byte
    std::uint32_t size;
    const std::uint8_t* ptr;            // read position
    const std::uint8_t* warn_limit;
    const std::uint8_t* end;            // end of valid data
    stream* s;
    int end_status;                     // 0 or more: data may follow; -1 end; other: an error
};

// end of valid data and warn_limit = min(end, buffer + size - 49).
void set_cb_end(playback_buffer* cbuf, const std::uint8_t* end);
// Moves the unread bytes to the start and refills after them: 0 or -12.
int top_up_cbuf(playback_buffer* cbuf, const std::uint8_t** ptr);
// Copies n operand bytes to dst from the buffer, the rest straight from the
// stream; the new read position (the buffer's end when the stream was used).
const std::uint8_t* cmd_read_data(playback_buffer* cbuf, std::uint8_t* dst, std::uint32_t n, const std::uint8_t* ptr);
// Reads height rows stored width_bytes apart and spreads them to rows raster
// bytes apart (in place when dst holds them).
const std::uint8_t* cmd_read_short_bits(playback_buffer* cbuf, std::uint8_t* dst, std::uint32_t width_bytes,
                                        std::uint32_t height, std::uint32_t raster, const std::uint8_t* ptr);

// The reader's state of one playback.
struct playback_state {
    kx_device_clist* cdev;
    kx_device* target;
    kx_device* tdev;                    // where drawing goes
    bool drawing;                       // render, not setup
    kq_memory_t* mem;
    int x0, y0;
    kx_color_index colors[2];
    kx_color_index tile_colors[2];
    kx_color_index* set_colors;         // pair the next colour command sets
    cmd_rect rect;
    kq_logical_operation lop;
    bool lop_enabled;
    // Tile parameters of band_op_tile_size.
    struct {
        int depth;
        std::uint32_t width, height, raster;
        std::uint32_t x_reps, y_reps;
        std::uint32_t rep_shift, shift;
        std::uint32_t id;
    } tile_params;
    kx_strip_bitmap tile;               // the current tile (data none: no tile)
    std::uint32_t tile_index;
    int tile_depth;
    kq_int_point tile_phase;            // as given
    kq_int_point phase;                 // effective, in band coordinates
    int data_x;
    bool color_is_alpha;
    kx_device_color dev_color;          // drawing colour
    kq_color_space* color_space;        // of the next image, counted
    kq_imager_state imager;
    bool imager_made;
    std::uint8_t* data_bits;            // data_bits_size bytes
    const clip_path* active_clip;       // none: no clipping
    struct {
        std::uint32_t size;             // of the halftone being received, 0 for none
        std::uint32_t read;             // bytes received
        std::uint32_t capacity;         // of data
        std::uint8_t* data;             // the segments gathered so far
        bool buffered;                  // more than one segment
    } ht_buff;
    int segment_notes;
    playback_paths* paths;              // path, clip and trapezoid state, made on first use
    kx_device* band_target;             // the target given, before compositors replaced it
    playback_images* images;            // the image being played, made on first use
};

// Hooks for the command families other layers play: `command` receives the
// command byte with the read position after it and returns 0 or more with
// the new position, or an error.  A hook left empty refuses its commands.
using clist_playback_hook = int (*)(playback_state* pst, playback_buffer* cbuf, std::uint8_t op,
                                    const std::uint8_t** pptr);
struct clist_playback_hooks {
    clist_playback_hook path;        // 0xe0-0xef, 0xf0-0xfc
    clist_playback_hook clip;        // 0xd7-0xda
    clist_playback_hook image;       // 0xdb-0xde
    clist_playback_hook dev_halftone;   // the halftone-size form of band_op_misc
    clist_playback_hook compositor;     // band_ext_compositor
    // Installs a complete serialised halftone into the imager state.
    int (*install_halftone)(kq_imager_state* pis, kx_device* dev, const std::uint8_t* data, std::uint32_t size,
                            kq_memory_t* mem);
};
extern clist_playback_hooks clist_playback_hook_table;

// The path, painting and clip commands (clist_playback_path.cpp), the
// default path and clip hooks.
int clist_play_path(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr);
int clist_play_clip(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr);
// Frees what the path commands made (at the end of every run).
void clist_playback_paths_free(playback_state* pst);
// Reports an invalid command (its band, positions and the buffer) and
// returns code.
int clist_playback_bad_op(const playback_state* pst, const playback_buffer* cbuf, std::uint8_t op,
                          const std::uint8_t* at, int code);

// The compositor command and the compositor loop that follows it
// (clist_playback_compositor.cpp), the default compositor hook.
int clist_play_compositor(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr);
// Gives up the device compositors put in place of the band's target.
void clist_playback_compositors_free(playback_state* pst);
// How the compositor loop finds the class of an identifier: kq_find_compositor
// (tests put classes of their own here).
struct kq_composite_type;
extern const kq_composite_type* (*clist_compositor_lookup)(int comp_id);

// Compositors read but not yet applied, in order.
struct kq_composite_t;
struct clist_compositor_entry {
    kq_composite_t* pcte;
    clist_compositor_entry* prev;
    clist_compositor_entry* next;
};
struct clist_compositor_queue {
    clist_compositor_entry* first;
    clist_compositor_entry* last;
    kx_device* band_target;   // the band's own target (not held by the queue)
};
// Applies the queued compositors from `from` to the end in order (each
// leaves the queue and is freed): the target's create_compositor, whose new
// device becomes the target and tdev.  0 or the first error.
int execute_compositor_queue(kx_device_clist* cdev, kx_device** ptarget, kx_device** ptdev, kq_imager_state* pis,
                             clist_compositor_queue* queue, clist_compositor_entry* from, int x0, int y0,
                             kq_memory_t* mem, bool idle);

// Halftone size and segment commands (also met inside the compositor loop).
int read_alloc_ht_buff(playback_state* pst, std::uint32_t size);
int read_ht_segment(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr);

// Plays band commands from s into target (render) or only recovers the
// device parameters (setup, target may be none).  0 or a negative code.
int clist_playback_band(int action, kx_device_clist* cdev, stream* s, kx_device* target, int x0, int y0,
                        kq_memory_t* mem);

// The imager state both the writer's copy and the reader start from on
// every page: the library's initial values with the CTM of 300 dpi.
kq_imager_state clist_imager_state_initial();

// Applies a transfer, black-generation or undercolour-removal map command.
int read_set_misc_map(const cmd_misc_op& m, kq_imager_state* pis, kq_memory_t* mem);

}  // namespace corvane
