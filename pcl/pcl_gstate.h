// The PCL graphics-state stack: every save level of the library's graphics
// state also saves PCL's three shared colour objects (client colour,
// halftone, colour rendering dictionary), each held by reference count.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"

namespace corvane {

struct pcl_state_t;

// The counted colour objects as the stack handles them; the stack only
// counts and frees.  The pattern colour is defined with the patterns.
struct pcl_ccolor_t;

// A save node (and the head record, whose objects are the current ones).
struct pcl_gstate_ids_t {
    pcl_gstate_ids_t* prev;   // next older saved node
    pcl_ccolor_t* pccolor;
    pcl_ht_t* pht;
    pcl_crd_t* pcrd;
};
static_assert(std::is_trivially_copyable_v<pcl_gstate_ids_t>);
extern const kq_struct_type_t st_gstate_ids_t;

// Replaces *pto by `from` (counted): the new one gains a reference, the old
// one loses one.
void pcl_ccolor_copy_from(pcl_ccolor_t** pto, pcl_ccolor_t* from);
void pcl_ht_copy_from(pcl_ht_t** pto, pcl_ht_t* from);
void pcl_crd_copy_from(pcl_crd_t** pto, pcl_crd_t* from);

// The head record (all fields empty); on failure pcs->pids stays empty.
void pcl_init_gstate_stk(pcl_state_t* pcs);
// Frees every saved node and the head, dropping what they hold.
void pcl_free_gstate_stk(pcl_state_t* pcs);
// Saves the library state and the three colour objects.  0 or negative.
int pcl_gsave(pcl_state_t* pcs);
// Restores them; 0 when nothing is saved.
int pcl_grestore(pcl_state_t* pcs);

}  // namespace corvane
