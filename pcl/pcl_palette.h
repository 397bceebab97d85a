// PCL palettes: an indexed colour space, a rendering dictionary and a
// halftone under a 16-bit id, the store they are kept in, the default
// palette, and the entry points through which the colour commands and
// HP-GL/2 change the current palette.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"
#include "pcl/pcl_cid.h"

namespace corvane {

struct pcl_state_t;
struct pcl_cs_indexed_t;
struct pcl_crd_t;
struct pcl_ht_t;

struct pcl_palette_t {
    rc_header rc;
    std::uint64_t id;
    pcl_cs_indexed_t* pindexed;   // counted
    pcl_crd_t* pcrd;              // counted
    pcl_ht_t* pht;                // counted
};
static_assert(std::is_trivially_copyable_v<pcl_palette_t>);
extern const kq_struct_type_t st_palette_t;

int pcl_palette_set_cid(pcl_state_t* pcs, const pcl_cid_data_t* pcid, bool fixed, bool gl2);
int pcl_palette_set_view_illuminant(pcl_state_t* pcs, const float white[3]);
int pcl_palette_set_color(pcl_state_t* pcs, int indx, const float comps[3]);
int pcl_palette_set_default_color(pcl_state_t* pcs, int indx);
int pcl_palette_NP(pcl_state_t* pcs, int num);
int pcl_palette_CR(pcl_state_t* pcs, double wht0, double wht1, double wht2, double blk0, double blk1,
                   double blk2);
int pcl_palette_PW(pcl_state_t* pcs, int pen, double width);
int pcl_palette_check_complete(pcl_state_t* pcs);

// Frees the state's default colour objects (instance deallocation).
void pcl_free_default_objects(kq_memory_t* memory, pcl_state_t* pcs);

void palette_do_reset(pcl_state_t* pcs, int type);
int palette_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);

}  // namespace corvane
