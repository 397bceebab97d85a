// PCL and HP-GL/2 patterns: the built-in shades and cross-hatches, the
// one-pixel solid and empty patterns, downloaded user patterns and HP-GL/2
// raster-fill patterns, their cached renderings as library pattern colours,
// and the pattern sources the drawing colour is chosen from.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/memory/memory.h"
#include "pcl/pcl_parser.h"

namespace corvane {

struct pcl_state_t;

struct pcl_pattern_data_t {
    rc_header rc;
    int storage;    // 1 temporary, 2 permanent, 4 built-in
    int colored;    // 1: pixels are palette indices; 0: a 1-bit mask
    int xres;       // dots per inch of the pattern's pixels
    int yres;
    // The pixels: rows of `raster` bytes, top row first, `depth` 1 or 8
    // bits per pixel.  Built-in pixels lie in constant data (storage 4).
    // Only the first `stored_height` rows are held (a download may end
    // early); the rows after them are 0.
    std::uint8_t* data;
    std::uint32_t raster;
    int width, height;
    int depth;
    int stored_height;
};
static_assert(std::is_trivially_copyable_v<pcl_pattern_data_t>);

// A rendering of a pattern: the library pattern colour (with the paint of
// a mask), the pixels it reads (counted) and, when the pixels were remapped
// for the palette, the remapped copy it owns.
struct pcl_ccolor_t {
    rc_header rc;
    int kind;                        // 1 mask (uncoloured, one colour), 2 image
    kq_client_color ccolor;
    struct pcl_pattern_data_t* ppat_data;
    std::uint8_t* premap;            // remapped or completed pixels, or none
    std::uint64_t premap_size;       // their bytes
};
static_assert(std::is_trivially_copyable_v<pcl_ccolor_t>);

struct pcl_pattern_t {
    pcl_pattern_data_t* ppat_data;   // counted
    pcl_ccolor_t* pcol_ccolor;       // cached image rendering
    pcl_ccolor_t* pmask_ccolor;      // cached mask rendering, re-coloured in place
    std::uint16_t flags;             // bit 0 transparency (image), bits 1-2 orientation
    std::uint64_t cache_id;
    double ref_pt[2];                // reference point of the rendering; (-1, -1) when new
    std::uint8_t color[3];           // colour of an uncoloured image rendering
};
static_assert(std::is_trivially_copyable_v<pcl_pattern_t>);

inline constexpr int pcl_num_bi_patterns = 15;   // 7 shades, 6 cross-hatches, solid, unsolid

// A new temporary pattern over a copy of the pixels; -25.
int pcl_pattern_build_pattern(pcl_pattern_t** ppptrn, const std::uint8_t* data, std::uint32_t raster,
                              int width, int height, int depth, bool colored, int xres, int yres,
                              kq_memory_t* mem);
void pcl_pattern_free_pattern(kq_memory_t* mem, void* pptrn, const char* cname);

pcl_pattern_t* pcl_pattern_get_pcl_uptrn(pcl_state_t* pcs, int id);
pcl_pattern_t* pcl_pattern_get_gl_uptrn(pcl_state_t* pcs, int id);
pcl_pattern_t* pcl_pattern_get_shade(pcl_state_t* pcs, int percent);
pcl_pattern_t* pcl_pattern_get_cross(pcl_state_t* pcs, int n);
pcl_pattern_t* pcl_pattern_get_solid_pattern(pcl_state_t* pcs);
pcl_pattern_t* pcl_pattern_get_unsolid_pattern(pcl_state_t* pcs);
void pcl_get_pattern_resolution(const pcl_state_t* pcs, int* xres, int* yres);

// How many pattern renderings were made so far (renderings are reused
// while their key holds).
std::uint64_t pcl_pattern_renderings_made();

// The pixels of an HP-GL/2 raster-fill pattern: rows of `raster` bytes,
// `depth` 8 (pen numbers) or 1 (a mask).
struct pcl_pattern_pixmap_t {
    const std::uint8_t* data;
    std::uint32_t raster;
    int width, height;
    int depth;
};
// Defines (with pixels, which are copied) or removes (none) the raster-fill
// pattern under id (negative ids hold masks).  A pattern of depth 8 is
// coloured; it is built at the device's resolution.  0 or -25.
int pcl_pattern_RF(int indx, const pcl_pattern_pixmap_t* ppixmap, pcl_state_t* pcs);

int download_pcl_pattern(pcl_args_t* args, pcl_state_t* pcs);          // ESC*c#W
int pattern_control(pcl_args_t* args, pcl_state_t* pcs);               // ESC*c#Q
int set_pattern_id(pcl_args_t* args, pcl_state_t* pcs);                // ESC*c#G
int set_source_transparency_mode(pcl_args_t* args, pcl_state_t* pcs);  // ESC*v#N
int set_pattern_transparency_mode(pcl_args_t* args, pcl_state_t* pcs); // ESC*v#O
int select_current_pattern(pcl_args_t* args, pcl_state_t* pcs);        // ESC*v#T
int set_driver_configuration(pcl_args_t* args, pcl_state_t* pcs);      // ESC*o#W

void upattern_do_reset(pcl_state_t* pcs, int type);
// After a macro call or overlay the saved state takes the live pattern
// dictionaries, caches and built-in slots, so that patterns defined or
// deleted inside the macro stay so.
int upattern_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);
void pattern_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
