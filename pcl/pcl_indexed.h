// PCL indexed colour spaces: up to 256 palette entries of three bytes over a
// base space, the normalisation of raw component values, the Decode ranges
// of raster images, the default colours by colour space and bits per index,
// and the HP-GL/2 pen widths.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"
#include "pcl/pcl_cid.h"

namespace corvane {

struct pcl_state_t;
struct pcl_cs_base_t;
struct pcl_lookup_tbl_t;
struct kq_color_space;

struct pcl_cs_indexed_norm_t {
    float blkref;
    float inv_range;     // 255 / (white - black), 0 when equal
};

struct pcl_cs_indexed_t {
    rc_header rc;
    int fixed;
    pcl_cid_hdr_t cid;
    pcl_cs_base_t* pbase;               // counted
    kq_color_space* pcspace;            // library Indexed space over the base (counted)
    int original_cspace;
    int num_entries;
    int is_GL;
    std::uint8_t* palette;              // 768 bytes, owned by the library space
    float pen_widths[256];
    pcl_cs_indexed_norm_t norm[3];
    float Decode[6];
};
static_assert(std::is_trivially_copyable_v<pcl_cs_indexed_t>);
extern const kq_struct_type_t st_cs_indexed_t;

inline int pcl_cs_indexed_get_num_entries(const pcl_cs_indexed_t* p) { return p->num_entries; }
inline int pcl_cs_indexed_get_bits_per_index(const pcl_cs_indexed_t* p) { return p->cid.bits_per_index; }
inline int pcl_cs_indexed_get_encoding(const pcl_cs_indexed_t* p) { return p->cid.encoding; }
inline const std::uint8_t* pcl_cs_indexed_get_palette(const pcl_cs_indexed_t* p) { return p->palette; }

int pcl_cs_indexed_build_cspace(pcl_state_t* pcs, pcl_cs_indexed_t** ppindexed, const pcl_cid_data_t* pcid,
                                bool fixed, bool gl2, kq_memory_t* memory);
int pcl_cs_indexed_build_default_cspace(pcl_state_t* pcs, pcl_cs_indexed_t** ppindexed, kq_memory_t* memory);
// A two-entry space {white, rgb} over the base.
int pcl_cs_indexed_build_special(pcl_cs_indexed_t** ppindexed, pcl_cs_base_t* pbase, const std::uint8_t rgb[3],
                                 kq_memory_t* memory);
int pcl_cs_indexed_install(pcl_cs_indexed_t** ppindexed, pcl_state_t* pcs);

int pcl_cs_indexed_set_palette_entry(pcl_cs_indexed_t** ppindexed, int indx, const float comps[3]);
int pcl_cs_indexed_set_default_palette_entry(pcl_cs_indexed_t** ppindexed, int indx);
int pcl_cs_indexed_set_num_entries(pcl_cs_indexed_t** ppindexed, int num, bool gl2);
int pcl_cs_indexed_set_norm_and_Decode(pcl_cs_indexed_t** ppindexed, const double wht_ref[3],
                                       const double blk_ref[3]);
int pcl_cs_indexed_set_pen_width(pcl_cs_indexed_t** ppindexed, int pen, double width);
int pcl_cs_indexed_update_lookup_tbl(pcl_cs_indexed_t** ppindexed, pcl_lookup_tbl_t* plktbl);

bool pcl_cs_indexed_is_white(const pcl_cs_indexed_t* pindexed, int indx);
bool pcl_cs_indexed_is_black(const pcl_cs_indexed_t* pindexed, int indx);

void pcl_cs_indexed_init(pcl_state_t* pcs);

}  // namespace corvane
