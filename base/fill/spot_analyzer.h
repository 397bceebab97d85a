// The spot analyzer: a device that receives no pixels but the trapezoids
// into which the fill engine cuts a filled glyph outline.  It links the
// trapezoids of consecutive bands that touch, merges pieces of the same two
// edges, and finds runs of trapezoids with steep sides: each run becomes a
// stem for the automatic grid fitting of TrueType glyphs.
//
// One analyzer serves a font directory under a lock count
// (kx_san__obtain / kx_san__release).  For each glyph the client calls
// kx_san_begin, fills the outline on the analyzer, kx_san_end, and then
// kx_san_generate_stems.  The fill engine recognises the analyzer by its
// open procedure and hands it every trapezoid through kx_san_trap_store.
#pragma once

#include <cstdint>

#include "base/device/device.h"
#include "base/geom/fixed.h"
#include "base/path/segment.h"

namespace corvane {

struct kx_san_trap_contact;

struct kx_san_trap {
    kx_san_trap* link;                  // pool order
    kx_san_trap* pool_prev;
    fixed ybot, ytop, xlbot, xrbot, xltop, xrtop;
    kx_san_trap_contact* upper;         // ring of contacts with trapezoids above
    const segment* l_seg;               // segments the sides come from
    const segment* r_seg;
    int l_dir, r_dir;                   // +1 upward, -1 downward
    int l, r;                           // outer side of its band
    kx_san_trap* next;                  // band ring
    kx_san_trap* prev;
    int visited;
    int lower_count;                    // contacts with trapezoids below
};
extern const kq_struct_type_t st_san_trap;   // "kx_san_trap"

struct kx_san_trap_contact {
    kx_san_trap_contact* link;
    kx_san_trap_contact* pool_prev;
    kx_san_trap_contact* next;          // ring of the lower trapezoid
    kx_san_trap_contact* prev;
    kx_san_trap* upper;
    kx_san_trap* lower;
};
extern const kq_struct_type_t st_san_trap_contact;   // "kx_san_trap_contact"

// A stem handed to the stem handler.
struct kx_san_stem {
    fixed x0, y0;        // left side point
    fixed x1, y1;        // right side point
    const segment* l;
    const segment* r;
    int side_mask;       // bit 0 left, bit 1 right
};

struct kx_device_spot_analyzer : kx_device {
    int lock;
    kx_san_trap* trap_buffer;           // first record of the pool
    kx_san_trap* trap_buffer_last;
    kx_san_trap* trap_current;          // last record in use; none when none is
    int trap_buffer_count;
    kx_san_trap_contact* cont_buffer;
    kx_san_trap_contact* cont_buffer_last;
    kx_san_trap_contact* cont_current;
    int cont_buffer_count;
    kx_san_trap* bot_band;
    kx_san_trap* top_band;
    kx_san_trap* bot_current;
    fixed xmin, xmax;                   // empty when xmax < xmin
};
extern const kq_struct_type_t st_device_spot_analyzer;   // "kx_device_spot_analyzer"
extern const kx_device_spot_analyzer kx_spot_analyzer_device;   // "spot analyzer"

// Most records a pool holds.
inline constexpr int kx_san_max_records = 10001;

int san_open(kx_device* dev);
int san_close(kx_device* dev);
int san_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox);

inline bool kx_device_is_spot_analyzer(const kx_device* dev) { return dev->procs.open_device == san_open; }

// 0 with *psa set (a new analyzer, or the present one with one more lock),
// -25, or the error of opening.
int kx_san__obtain(kq_memory_t* memory, kx_device_spot_analyzer** psa);
void kx_san__release(kx_device_spot_analyzer** psa);

void kx_san_begin(kx_device_spot_analyzer* sa);
void kx_san_end(kx_device_spot_analyzer* sa);
// 0, -25 beyond kx_san_max_records or when memory is short, -28 when a merge
// finds the records inconsistent.
int kx_san_trap_store(kx_device_spot_analyzer* sa, fixed ybot, fixed ytop, fixed xlbot, fixed xrbot,
                      fixed xltop, fixed xrtop, const segment* l, const segment* r, int dir_l, int dir_r);

using kx_san_stem_handler = int (*)(void* client, const kx_san_stem* stem);
// 0, or the handler's first negative result.
int kx_san_generate_stems(kx_device_spot_analyzer* sa, int one_sided, void* client, kx_san_stem_handler handler);

}  // namespace corvane
