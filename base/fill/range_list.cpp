// Coordinate range lists.
#include "base/fill/range_list.h"

#include <algorithm>
#include <limits>

#include "base/core/errors.h"

namespace corvane {

// Keeps a sorted, doubly linked list of column ranges and merges each new range into it. A range
// is linked between two boundary nodes stored in the list record, so inserting and unlinking need
// no null checks. Searches start at a remembered position, which suits input arriving in nearly
// sorted order. Initialisation must come first; resetting recycles nodes between uses, and freeing
// returns the memory blocks at the end.
const kq_struct_type_t st_coord_range = kq_make_struct_type<coord_range_t>("coord_range_t");

namespace {

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

coord_range_t* range_alloc(range_list* pcrl) {
    coord_range_t* pcr = pcrl->freed;
    if (pcr) {
        pcrl->freed = pcr->next;
        return pcr;
    }
    // Ranges from the caller's array never join the allocated chain, so range_list_free leaves
    // them alone.
    if (pcrl->local_next < pcrl->local_limit) return pcrl->local_next++;
    pcr = static_cast<coord_range_t*>(kq_alloc_struct(pcrl->memory, &st_coord_range, "range_alloc"));
    if (!pcr) return nullptr;
    pcr->alloc_link = pcrl->allocated;
    pcrl->allocated = pcr;
    return pcr;
}

// Inserts [low, high) before `next`.
int insert_range(range_list* pcrl, coord_range_t* next, int low, int high) {
    coord_range_t* pcr = range_alloc(pcrl);
    // Nothing has been linked yet, so the list is unchanged on failure.
    if (!pcr) return kq_error_vmerror;
    pcr->low = low;
    pcr->high = high;
    pcr->prev = next->prev;
    pcr->next = next;
    next->prev->next = pcr;
    next->prev = pcr;
    pcrl->current = next;
    return 0;
}

}  // namespace

void range_list_init(range_list* pcrl, coord_range_t* local, int count, kq_memory_t* memory) {
    pcrl->memory = memory;
    pcrl->local_first = pcrl->local_next = local;
    pcrl->local_limit = local + count;
    pcrl->allocated = nullptr;
    pcrl->freed = nullptr;
    pcrl->first = coord_range_t{int_min, int_min, nullptr, nullptr, nullptr};
    pcrl->last = coord_range_t{int_max, int_max, nullptr, nullptr, nullptr};
    range_list_clear(pcrl);
}

void range_list_clear(range_list* pcrl) {
    pcrl->first.next = &pcrl->last;
    pcrl->last.prev = &pcrl->first;
    pcrl->current = &pcrl->last;
}

void range_list_reset(range_list* pcrl) {
    // On an empty list the splice below would put the last boundary itself on the free list.
    if (range_list_is_empty(pcrl)) return;
    // The whole chain moves to the free list in one splice, without a walk.
    pcrl->last.prev->next = pcrl->freed;
    pcrl->freed = pcrl->first.next;
    range_list_clear(pcrl);
}

void range_list_free(range_list* pcrl) {
    coord_range_t* pcr;
    while ((pcr = pcrl->allocated) != nullptr) {
        pcrl->allocated = pcr->alloc_link;
        kq_free_object(pcrl->memory, pcr, "range_list_free");
    }
}

void range_delete(range_list* pcrl, coord_range_t* pcr) {
    pcr->prev->next = pcr->next;
    pcr->next->prev = pcr->prev;
    // This overwrites the link to the following range, so the neighbours must be joined first.
    pcr->next = pcrl->freed;
    pcrl->freed = pcr;
}

// With [2, 5) and [8, 10) listed, adding [5, 8) from the end stops at [8, 10), absorbs [2, 5)
// because 5 >= 5, and leaves [2, 10).
int range_list_add(range_list* pcrl, int low, int high) {
    if (low >= high) return 0;
    coord_range_t* pcr = pcrl->current;
    // Find a range overlapping or touching [low, high], or the place to
    // insert one.  The boundaries stop both walks.
    while (high < pcr->low) {
        coord_range_t* prev = pcr->prev;
        if (prev->high >= low)
            pcr = prev;
        else
            return insert_range(pcrl, pcr, low, high);
    }
    while (low > pcr->high) {
        coord_range_t* next = pcr->next;
        if (high < next->low) return insert_range(pcrl, next, low, high);
        pcr = next;
    }
    // pcr overlaps or touches: it absorbs its neighbours that do too.
    coord_range_t* prev;
    while ((prev = pcr->prev) != &pcrl->first && prev->high >= low) {
        low = std::min(low, prev->low);
        range_delete(pcrl, prev);
    }
    coord_range_t* next;
    while ((next = pcr->next) != &pcrl->last && next->low <= high) {
        high = std::max(high, next->high);
        range_delete(pcrl, next);
    }
    pcr->low = std::min(low, pcr->low);
    pcr->high = std::max(high, pcr->high);
    // The old position may have been a range just deleted, so it is always set anew here.
    pcrl->current = pcr->next;
    return 0;
}

}  // namespace corvane
