// A started raster: seed rows per plane, decompression of transferred
// planes, rows assembled and fed to a sampled image through the client image
// enumerator, runs of blank rows and padding to an explicit height.
//
// The image is drawn with the graphics state's CTM (raster space: one unit
// per raster pixel, rows going down); the colour space is an indexed space
// of 2^planes entries (planes of one bit each, indexed by plane), or, for
// one plane, DeviceGray standing for the default white/black palette
// (0 white, 1 black).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcl/pcl_rast_decomp.h"

namespace corvane {

struct kq_memory_t;
struct kq_state;
struct kq_color_space;
struct kq_image_enum;

enum : std::uint8_t {
    pcl_raster_transparent = 0x1,   // source or pattern transparency on
    pcl_raster_pad = 0x2,           // pad to the height when closed
    pcl_raster_interpolate = 0x20,
};

struct pcl_raster_t {
    kq_memory_t* memory;
    kq_state* pgs;                    // the state the image is drawn in
    kq_color_space* pindexed;         // counted reference
    std::uint8_t nplanes;             // 1-bit planes (1 to 8)
    std::uint8_t flags;
    std::uint32_t src_width;          // pixels
    std::uint32_t src_height;         // rows allowed
    std::uint32_t rows_rendered;      // rows counted since the image began
    std::uint32_t plane_index;        // next plane of the current row
    bool clip_all;                    // rows are counted, nothing is drawn
    kq_image_enum* pen;               // created at the first row
    pcl_seed_row_t* pseed_rows;       // one per plane
    std::uint8_t* cons_buff;          // one byte per pixel, several planes
    std::uint32_t cons_size;
};

// Creates a raster of width × height pixels.  -15 for a width or height of 0
// or beyond 2^24 or a plane count outside 1 to 8; -25 when memory runs out.
int pcl_raster_create(kq_memory_t* mem, kq_state* pgs, kq_color_space* pindexed, int nplanes,
                      std::uint32_t width, std::uint32_t height, std::uint8_t flags, bool clip_all,
                      pcl_raster_t** pprast);

// One plane's data (is_row false: ESC*b#V) or the last plane of a row
// (is_row true: ESC*b#W, which then outputs the row) with compression
// method `method` (0-3, 9, or 5: adaptive blocks, row commands only).
int pcl_raster_add_plane(pcl_raster_t* prast, int method, const std::uint8_t* data, std::size_t n,
                         bool is_row);

// n blank rows (cut to the rows left).
int pcl_raster_zero_rows(pcl_raster_t* prast, std::uint32_t n);

// Pads to the height (with the pad flag), ends the image, moves the state's
// CTM down past the rows done and frees the raster.
int pcl_raster_complete(pcl_raster_t* prast);

// Combines 1-bit planes into one byte per pixel (plane i gives bit i);
// blank planes are skipped.  `out` holds width bytes.
void pcl_raster_consolidate_planes(const pcl_seed_row_t* rows, int nplanes, std::uint32_t width, std::uint8_t* out);

// Rows drawn or counted so far.
inline std::uint32_t pcl_raster_rows_done(const pcl_raster_t* prast) { return prast->rows_rendered; }

}  // namespace corvane
