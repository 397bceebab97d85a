// A started raster: seed rows per plane, decompression of transferred
// planes, rows assembled and fed to a sampled image through the client image
// enumerator, runs of blank rows and padding to an explicit height.
//
// The image is drawn with the graphics state's CTM (raster space: one unit
// per raster pixel, rows going down).  Indexed rows are drawn in the
// palette's Indexed space (planes of one bit combined into a byte per pixel,
// or one plane of packed indices, remapped through the palette's table);
// direct rows in its base space (one plane of packed RGB, or three planes
// fed as three sources).  Transparent rasters key out white (ImageType 4).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcl/pcl_rast_decomp.h"

namespace corvane {

struct kq_memory_t;
struct kq_state;
struct kq_color_space;
struct kq_image_enum;
struct pcl_state_t;

enum : std::uint8_t {
    pcl_raster_transparent = 0x1,   // source or pattern transparency on
    pcl_raster_pad = 0x2,           // pad to the height when closed
    pcl_raster_indexed = 0x4,       // indices into a palette (else direct colour)
    pcl_raster_zero_white = 0x8,    // sample 0 is white
    pcl_raster_zero_black = 0x10,   // sample 0 is black
    pcl_raster_interpolate = 0x20,
    pcl_raster_src_transparent = 0x40,   // source transparency on (with 0x1)
};

// How a raster's rows are laid out and coloured.
struct pcl_raster_setup_t {
    kq_color_space* pcspace;     // Indexed space (indexed) or the base space (direct)
    int nplanes;                 // 1 to 8 (indexed by plane), else 1 or 3
    int bits;                    // bits per pixel of a plane: 1 to 8, or 3 × 1..8 for one direct plane
    int nsrcs;                   // 1, or 3 for direct colour by plane
    std::uint8_t flags;
    std::uint32_t wht_indx;      // the white index (indexed)
    std::uint8_t* remap;         // indexed: byte table of `bits`-bit pixels, or none (taken over)
    float decode[6];             // direct: the decode pair of each component
    int mask_gen;                // pcl_mask_gen_*: white pixels painted through a mask image
    std::uint64_t mask_value;    // the white index, or r, g, b bytes (high to low)
};

// Mask generators: each sets bit 1 for the pixels equal to the value.
enum : int {
    pcl_mask_gen_none = 0,
    pcl_mask_gen_subbyte = 1,     // one plane of packed indices under 8 bits
    pcl_mask_gen_1byte = 2,       // one byte per index
    pcl_mask_gen_multibyte = 3,   // one plane of packed r, g, b
    pcl_mask_gen_multisrc = 4,    // three planes r, g, b
};

// Fills `out` ((width + 7) / 8 bytes, MSB first) with the mask of one row:
// rows[0] (rows[0..2] for multisrc) holds pixels of `bits` bits (for
// multibyte: 3 × component bits; for multisrc: component bits).
void pcl_raster_gen_mask(int gen, std::uint64_t value, int bits, const std::uint8_t* const* rows,
                         std::uint32_t width, std::uint8_t* out);

struct pcl_raster_t {
    kq_memory_t* memory;
    kq_state* pgs;                    // the state the image is drawn in
    kq_color_space* pindexed;         // counted reference
    std::uint8_t nplanes;             // planes per row
    std::uint8_t flags;
    std::uint8_t bits;                // bits per pixel of each plane
    std::uint8_t nsrcs;               // data sources of the image (1 or 3)
    std::uint32_t wht_indx;           // white index (indexed; 1 for direct)
    std::uint8_t* remap_ary;          // owned, or none
    float decode[6];                  // direct colour decode pairs
    std::uint32_t src_width;          // pixels
    std::uint32_t src_height;         // rows allowed
    std::uint32_t rows_rendered;      // rows counted since the image began
    std::uint32_t plane_index;        // next plane of the current row
    bool clip_all;                    // rows are counted, nothing is drawn
    kq_image_enum* pen;               // created at the first row
    pcl_seed_row_t* pseed_rows;       // one per plane
    std::uint8_t* cons_buff;          // one byte per pixel, several planes (or a remapped row)
    std::uint32_t cons_size;
    pcl_state_t* pcs;                 // for the drawing colour of mask rows, or none
    int mask_gen;
    std::uint64_t mask_value;
    kq_color_space* mask_cspace;      // two entries: 0 keyed out, 1 the white (counted)
    kq_image_enum* mask_pen;
    std::uint8_t* mask_buff;
    std::uint32_t rows_closed;        // rows of earlier images (before a run of blank rows) and the runs
};

// Creates a raster of width × height pixels.  -15 for a width or height of 0
// or beyond 2^24 or a plane count outside 1 to 8; -25 when memory runs out.
int pcl_raster_create(kq_memory_t* mem, kq_state* pgs, kq_color_space* pindexed, int nplanes,
                      std::uint32_t width, std::uint32_t height, std::uint8_t flags, bool clip_all,
                      pcl_raster_t** pprast);

// Creates a raster in the given layout (see pcl_raster_setup_t): -15 for
// sizes or layouts out of range (the remap table is then freed), -25 when
// memory runs out.
int pcl_raster_create_setup(kq_memory_t* mem, kq_state* pgs, const pcl_raster_setup_t* setup, std::uint32_t width,
                            std::uint32_t height, bool clip_all, pcl_raster_t** pprast);

// One plane's data (is_row false: ESC*b#V) or the last plane of a row
// (is_row true: ESC*b#W, which then outputs the row) with compression
// method `method` (0-3, 9, or 5: adaptive blocks, row commands only).
int pcl_raster_add_plane(pcl_raster_t* prast, int method, const std::uint8_t* data, std::size_t n,
                         bool is_row);

// n blank rows (cut to the rows left).  Runs of more than 1024 bytes with
// sample 0 known white or black close the image and fill a rectangle (none
// for white under source transparency); the image restarts below.
int pcl_raster_zero_rows(pcl_raster_t* prast, std::uint32_t n);

// Pads to the height (with the pad flag), ends the image, moves the state's
// CTM down past the rows done and frees the raster.
int pcl_raster_complete(pcl_raster_t* prast);

// Combines 1-bit planes into one byte per pixel (plane i gives bit i);
// blank planes are skipped.  `out` holds width bytes, rounded up to whole
// groups of 8 (the bytes past width are scratch).  With a table, each
// combined byte is replaced by its entry.
void pcl_raster_consolidate_planes(const pcl_seed_row_t* rows, int nplanes, std::uint32_t width, std::uint8_t* out,
                                   const std::uint8_t* table = nullptr);

// Rows drawn or counted so far.
inline std::uint32_t pcl_raster_rows_done(const pcl_raster_t* prast) { return prast->rows_closed + prast->rows_rendered; }

}  // namespace corvane
