// The shared PCL colour objects (palettes, indexed and base colour spaces,
// rendering dictionaries, halftones, user dithers, lookup tables,
// foregrounds): each begins with a counted header and is held through
// pointer slots.  These helpers are the three operations every kind uses on
// a slot, and the id counter palettes and foregrounds draw from.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

struct pcl_state_t;

// slot = source: the source gains a reference before the slot's old object
// loses its own (freed with `cname` at zero).
template <class T>
inline void pcl_obj_copy_from(T*& slot, T* source, const char* cname)
{
    if (slot == source)
        return;
    rc_increment(source);
    rc_decrement(slot, cname);
    slot = source;
}

// Drops the slot's reference (freed with `cname` at zero) and clears it.
template <class T>
inline void pcl_obj_release(T*& slot, const char* cname)
{
    T* obj = slot;
    slot = nullptr;
    rc_decrement(obj, cname);
}

// A new 64-bit id; the counter skips 0 and wraps from the largest signed
// value to the smallest.
std::uint64_t pcl_next_id(pcl_state_t* pcs);

}  // namespace corvane
