// Coordinate range lists: sets of pixel columns kept as ordered, disjoint,
// non-touching half-open ranges [low, high).  The scan-line filler gathers
// one pixel row's worth of spans in one, so that each pixel of the row is
// painted once however many spans cover it.
//
// Two boundary ranges held in the list record (at the int minimum and
// maximum) spare the searches every end test.  Ranges come from a free list
// first, then a caller-supplied array, then memory.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct coord_range_t {
    std::int32_t low, high;      // columns [low, high)
    coord_range_t* prev;
    coord_range_t* next;
    coord_range_t* alloc_link;   // chain of ranges taken from memory
};
static_assert(std::is_trivially_copyable_v<coord_range_t>);
extern const kq_struct_type_t st_coord_range;   // "coord_range_t"

struct range_list {
    kq_memory_t* memory;
    coord_range_t* local_first;  // caller's array
    coord_range_t* local_next;   // its next unused range
    coord_range_t* local_limit;
    coord_range_t* allocated;    // taken from memory, chained through alloc_link
    coord_range_t* freed;        // released for reuse, chained through next
    coord_range_t* current;      // where the next search starts
    coord_range_t first, last;   // boundaries
};

void range_list_init(range_list* pcrl, coord_range_t* local, int count, kq_memory_t* memory);
// Empties the list (the ranges in it are simply dropped).
void range_list_clear(range_list* pcrl);
// Empties the list, keeping its ranges for reuse.
void range_list_reset(range_list* pcrl);
// Frees every range taken from memory.
void range_list_free(range_list* pcrl);
// Unlinks a range and keeps it for reuse.
void range_delete(range_list* pcrl, coord_range_t* pcr);
// Adds [low, high), merging with what it overlaps or touches.  0 or -25.
int range_list_add(range_list* pcrl, int low, int high);
// The x extents that the active lines starting at or above y_min sweep up
// to y_top, added to the list (the scan-line filler's row gathering).
struct fill_scan_state;
int merge_ranges(range_list* pcrl, fill_scan_state* ll, std::int32_t y_min, std::int32_t y_top);
inline bool range_list_is_empty(const range_list* pcrl) { return pcrl->first.next == &pcrl->last; }

}  // namespace corvane
