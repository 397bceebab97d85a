// PCL and HP-GL/2 user patterns as the transformation code sees them: the
// shared pixel data with its resolution, and the rendering record with its
// flags and reference point.  The pattern module adds the pixels, the
// cached renderings and the dictionaries.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct pcl_ccolor_t;

struct pcl_pattern_data_t {
    rc_header rc;
    int storage;    // 1 temporary, 2 permanent, 4 built-in
    int colored;    // 1: pixels are palette indices; 0: a 1-bit mask
    int xres;       // dots per inch of the pattern's pixels
    int yres;
};
static_assert(std::is_trivially_copyable_v<pcl_pattern_data_t>);

struct pcl_pattern_t {
    pcl_pattern_data_t* ppat_data;   // counted
    pcl_ccolor_t* pcol_ccolor;       // cached coloured rendering
    pcl_ccolor_t* pmask_ccolor;      // cached mask rendering
    std::uint16_t flags;             // bit 0 transparency, bits 1-2 orientation, bits 3-10 palette entry
    std::uint64_t cache_id;
    double ref_pt[2];                // reference point of the rendering; (-1, -1) when new
};
static_assert(std::is_trivially_copyable_v<pcl_pattern_t>);

}  // namespace corvane
