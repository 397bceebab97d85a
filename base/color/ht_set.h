// Setting halftones: a client halftone (screen, colour screen, spot,
// threshold arrays, client orders, several components) is turned into a
// device halftone with one order per component and installed in a graphics
// state; and a small interface that builds multi-component halftones piece
// by piece.
#pragma once

#include <cstdint>

#include "base/color/halftone.h"

namespace corvane {

struct kq_state;

// Installs a copy of the halftone (given the state's memory); the caller's
// record is left as it is.  0 or negative (the state keeps its halftone).
int kq_sethalftone(kq_state* pgs, kq_halftone* pht);
// The same with a record the caller gives away.
int kq_sethalftone_allocated(kq_state* pgs, kq_halftone* pht);
// Fills the default order and the components of pdht (zeroed by the caller).
int kq_sethalftone_prepare(kq_state* pgs, kq_halftone* pht, kx_device_halftone* pdht);

// Red, green, blue and gray screens as a colour-screen halftone.
int kq_setcolorscreen(kq_state* pgs, kq_colorscreen_params* pcscreen);
int kq_currentcolorscreen(kq_state* pgs, kq_colorscreen_params* pcscreen);

// One order from one kind of parameters, with its transfer map.
int process_threshold(kx_ht_order* porder, kq_state* pgs, const kq_threshold_params* ptp, kq_memory_t* mem);
int process_threshold2(kx_ht_order* porder, kq_state* pgs, const kq_threshold2_params* ptp, kq_memory_t* mem);
int process_client_order(kx_ht_order* porder, kq_state* pgs, const kq_client_order_params* pcop,
                         kq_memory_t* mem);
int process_spot(kx_ht_order* porder, kq_state* pgs, kq_spot_params* psp, kq_memory_t* mem);
int process_transfer(kx_ht_order* porder, kq_state* pgs, kq_mapping_proc proc,
                     const kq_ht_transfer_closure* pmc, kq_memory_t* mem);

// Mask halftones: client data of num_levels bitmaps of width x height
// pixels (rows padded to bytes); the pixels that differ between two
// consecutive masks turn on between those levels.
extern const kq_client_order_ht_procs mask_order_procs;
int create_mask_order(kx_ht_order* porder, kq_state* pgs, const kq_client_order_params* params,
                      kq_memory_t* mem);

// ---- Building halftones piece by piece ------------------------------------------------

// A multiple halftone of num_comps unset components, count 1.
int kq_ht_build(kq_halftone** ppht, std::uint32_t num_comps, kq_memory_t* mem);
int kq_ht_set_spot_comp(kq_halftone* pht, int comp, double freq, double angle, kq_spot_proc spot_func,
                        bool accurate, kq_mapping_closure_proc transfer, const void* client_data);
int kq_ht_set_threshold_comp(kq_halftone* pht, int comp, int width, int height, const kq_ht_bytes* thresholds,
                             kq_mapping_closure_proc transfer, const void* client_data);
int kq_ht_set_mask_comp(kq_halftone* pht, int comp, int width, int height, int num_levels,
                        const std::uint8_t* masks, kq_mapping_closure_proc transfer, const void* client_data);
void kq_ht_reference(kq_halftone* pht);
void kq_ht_release(kq_halftone* pht);
// Builds and installs a halftone made with kq_ht_build (spot and threshold
// components only, else -28).
int kq_ht_install(kq_state* pgs, kq_halftone* pht);

}  // namespace corvane
