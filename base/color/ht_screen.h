// Spot screens: the halftone cell on the device's pixel grid that best
// realises a frequency and an angle, the tile of its order, and the
// enumeration that samples the spot function once per pixel of the cell;
// and the screen settings of the library context.
#pragma once

#include <cstdint>

#include "base/color/halftone.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"

namespace corvane {

struct kq_state;

// The largest order data a spot screen's tile may need before it is kept
// as a shifted brick.
inline constexpr std::uint64_t kx_ht_screen_max_bits_size = 1048576;

int kq_currentaccuratescreens(const kq_memory_t* mem);
void kq_setaccuratescreens(kq_memory_t* mem, bool accurate);
int kq_currentusewts(const kq_memory_t* mem);
void kq_setusewts(kq_memory_t* mem, bool use);
int kq_currentminscreenlevels(const kq_memory_t* mem);
void kq_setminscreenlevels(kq_memory_t* mem, std::uint32_t levels);

struct kq_screen_enum {
    kq_halftone halftone;   // type 1 with the screen being built
    kx_ht_order order;
    kq_matrix mat;          // cell pixel to spot space
    kq_matrix mat_inv;
    int x, y;               // next sample
    int strip;              // rows to sample
    int shift;
    kq_state* state;
};
extern const kq_struct_type_t st_screen_enum;   // "kq_screen_enum"

kq_screen_enum* kq_screen_enum_alloc(kq_memory_t* mem, const char* cname);
int kq_screen_init(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp);
int kq_screen_init_memory(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                          kq_memory_t* mem);
// The cell search: fills the order's cell, writes the screen's actual
// frequency and angle and allocates the order.  0 or negative.
int kq_screen_order_init_memory(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                                kq_memory_t* mem);
int kq_screen_order_alloc(kx_ht_order* porder, kq_memory_t* mem);
// The well-tempered form of a spot order: a cell chosen for the screen on
// the state's device (its initial matrix), the order carrying the cell's
// enumerator (which the spot-screen enumerator then hands its calls to),
// no levels and no bits.  Writes the screen's actual frequency and angle;
// 0, -15 without a device, -25 when memory runs out.
int kq_screen_order_init_wts(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp);
// A well-tempered spot order with the spot function sampled into its
// enumerator; 0 or an error with nothing kept.
int kx_ht_process_wts_screen(kx_ht_order* porder, kq_state* pgs, kq_screen_params* phsp, kq_memory_t* mem);
int kq_screen_enum_init_memory(kq_screen_enum* penum, const kx_ht_order* porder, kq_state* pgs,
                               const kq_screen_params* phsp, kq_memory_t* mem);
// 0 with the next sample point in spot space, 1 when every sample is in
// (the order is then built), negative on error.
int kq_screen_currentpoint(kq_screen_enum* penum, kq_point* ppt);
// The spot function's value at the current point; -15 outside [-1, 1].
int kq_screen_next(kq_screen_enum* penum, double value);
// Installs the enumerated screen as the state's halftone.
int kq_screen_install(kq_screen_enum* penum);
// Initialises and samples the screen's spot function; on failure the order
// made is released.
int kx_ht_process_screen_memory(kq_screen_enum* penum, kq_state* pgs, kq_screen_params* phsp, bool accurate,
                                kq_memory_t* mem);
int kq_setscreen(kq_state* pgs, kq_screen_params* phsp);

// Builds levels and bits from the sampled spot values.
void kx_ht_construct_spot_order(kx_ht_order* porder);

}  // namespace corvane
