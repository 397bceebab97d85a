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
struct pcl_args_t;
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

struct pcl_pstack_entry_t {
    pcl_pstack_entry_t* pnext;
    pcl_palette_t* ppalet;        // counted
};
static_assert(std::is_trivially_copyable_v<pcl_pstack_entry_t>);
extern const kq_struct_type_t st_pstack_entry_t;

struct pcl_cs_base_t;

// A snapshot of one palette entry with the palette's base space, halftone
// and rendering dictionary: what solid PCL drawing paints with.
struct pcl_frgrnd_t {
    rc_header rc;
    std::uint64_t id;
    int is_cmy;                   // the palette's requested colour space was CMY
    std::uint8_t color[3];
    pcl_cs_base_t* pbase;         // counted
    pcl_ht_t* pht;                // counted
    pcl_crd_t* pcrd;              // counted
};
static_assert(std::is_trivially_copyable_v<pcl_frgrnd_t>);
extern const kq_struct_type_t st_frgrnd_t;

// The store: put takes over one reference of the palette; get finds the
// palette under an id (none when absent); remove drops it.
int pcl_palette_store_put(pcl_state_t* pcs, int id, pcl_palette_t* ppalet);
pcl_palette_t* pcl_palette_store_get(pcl_state_t* pcs, int id);
void pcl_palette_store_remove(pcl_state_t* pcs, int id);
// The default palette (built on first use) stored under the selected id and current.
int pcl_palette_build_default(pcl_state_t* pcs);
// The current palette with a count of 1 and a new id (keep_id: the old id).
int pcl_palette_unshare(pcl_state_t* pcs, bool keep_id);

int pcl_palette_set_cid(pcl_state_t* pcs, const pcl_cid_data_t* pcid, bool fixed, bool gl2);
int pcl_palette_set_view_illuminant(pcl_state_t* pcs, const float white[3]);
int pcl_palette_set_color(pcl_state_t* pcs, int indx, const float comps[3]);
int pcl_palette_set_default_color(pcl_state_t* pcs, int indx);
int pcl_palette_NP(pcl_state_t* pcs, int num);
int pcl_palette_CR(pcl_state_t* pcs, double wht0, double wht1, double wht2, double blk0, double blk1,
                   double blk2);
int pcl_palette_PW(pcl_state_t* pcs, int pen, double width);
int pcl_palette_check_complete(pcl_state_t* pcs);
struct pcl_udither_t;
struct pcl_lookup_tbl_t;
int pcl_palette_set_udither(pcl_state_t* pcs, pcl_udither_t* pdither);
int pcl_palette_set_lookup_tbl(pcl_state_t* pcs, pcl_lookup_tbl_t* ptbl);
int pcl_palette_set_gamma(pcl_state_t* pcs, float gamma);
int pcl_palette_set_render_method(pcl_state_t* pcs, int method);

// The foreground: entry `indx` of the current palette (wrapped into range).
int pcl_frgrnd_set_foreground(pcl_state_t* pcs, int indx);
int pcl_frgrnd_set_default_foreground(pcl_state_t* pcs);

// True when what would be painted is invisible: pattern transparency is in
// effect and the current pattern type is white, or the foreground is white
// (255, 255, 255).  Text printing skips the glyph then.
bool is_invisible_pattern(const pcl_state_t* pcs);

// Monochrome print mode: patches (or restores) the device's colour mapping.
void pcl_update_mono(pcl_state_t* pcs);

// Commands.
int set_sel_palette_id(pcl_args_t* args, pcl_state_t* pcs);     // ESC&p#S
int set_ctrl_palette_id(pcl_args_t* args, pcl_state_t* pcs);    // ESC&p#I
int palette_control(pcl_args_t* args, pcl_state_t* pcs);        // ESC&p#C
int push_pop_palette(pcl_args_t* args, pcl_state_t* pcs);       // ESC*p#P
int set_print_mode(pcl_args_t* args, pcl_state_t* pcs);         // ESC&b#M
int set_render_algorithm(pcl_args_t* args, pcl_state_t* pcs);   // ESC*t#J
int set_foreground(pcl_args_t* args, pcl_state_t* pcs);         // ESC*v#S

// Frees the state's default colour objects (instance deallocation).
void pcl_free_default_objects(kq_memory_t* memory, pcl_state_t* pcs);

void palette_do_reset(pcl_state_t* pcs, int type);
int palette_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);
void frgrnd_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
