// The collectable chunk allocator (see chunk_gc.h).
//
// Inside a chunk the object area [cbase, cbot) is a contiguous run of
// headed objects, live or free, so it can be walked; free space lies in
// [cbot, ctop); strings fill [ctop, climit) from the top down.  A free
// object keeps its header (type st_free, size = its data capacity) and, when
// it has room for one, the link of its free list in its first 8 bytes;
// smaller fragments are counted as lost until consolidation takes them back.
#include "base/memory/chunk_gc.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "base/core/diag.h"

namespace corvane {

// Carves objects and strings out of chunks taken from a parent manager, keeping all state in a
// kq_ref_memory record that itself lives in a solo chunk set up by ialloc_alloc_state. Calls
// arrive through the procedure table: objects go to alloc_impl, which tries a free list, then the
// current chunk, then alloc_obj, while strings go to alloc_string_impl. A free or resize first
// finds the chunk by address, then gives the space back to that chunk, to a free list, to a lost
// count or to the parent. These paths share the chunk list, pcc, the free lists and the counters
// without a lock, and i_status reports the memory as not thread safe.
const kq_struct_type_t st_chunk = kq_make_struct_type<kq_chunk_t>("chunk_t");
const kq_struct_type_t st_ref_memory = kq_make_struct_type<kq_ref_memory>("kq_ref_memory");

namespace {

// Room asked for above an object placed at the bottom of the current chunk.
constexpr std::uint32_t bottom_slack = 40;
// Collection disabled: allocation allowed between limit checks.
constexpr std::int64_t default_vm_allowance = 8000000;

kq_ref_memory* ref(kq_memory_t* m) { return static_cast<kq_ref_memory*>(m); }

// Steps back from the client's pointer to its header. Nothing is checked, so the pointer must be
// the start of an object's data; const is cast away because callers rewrite the header.
ref_obj_header_t* header_of(const void* data) {
    return reinterpret_cast<ref_obj_header_t*>(static_cast<std::uint8_t*>(const_cast<void*>(data)) -
                                               ref_obj_header_size);
}
std::uint8_t* data_of(ref_obj_header_t* h) {
    return reinterpret_cast<std::uint8_t*>(h) + ref_obj_header_size;
}
ref_obj_header_t* header_at(std::uint8_t* p) { return reinterpret_cast<ref_obj_header_t*>(p); }

// A link holds the address of the next free object's data, not of its header, so a walk applies
// header_of at every step. It is copied with memcpy because the bytes last belonged to a client
// object of some other type.
std::uint8_t* get_link(const ref_obj_header_t* h) {
    std::uint8_t* next;
    std::memcpy(&next, reinterpret_cast<const std::uint8_t*>(h) + ref_obj_header_size, sizeof next);
    return next;
}
void set_link(ref_obj_header_t* h, std::uint8_t* next) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(h) + ref_obj_header_size, &next, sizeof next);
}

// Adds 7 and clears the low three bits: 9 gives 16, and 16 stays 16. The sum must not pass 32
// bits, which the size limit in alloc_impl ensures for sizes that come through it.
std::uint32_t round8(std::uint32_t n) { return (n + 7) & ~7u; }

// The list a free object of this capacity belongs to; none below 8 bytes.
std::uint8_t** list_for(kq_ref_memory* rm, std::uint32_t capacity) {
    if (capacity < 8) return nullptr;
    // Free capacities are multiples of 8, so each small list holds blocks of exactly one capacity:
    // index 3 has those of 24 bytes. That is why alloc_impl can take the head without comparing
    // sizes.
    if (capacity <= ref_max_freelist_size) return &rm->freelists[capacity / 8];
    return &rm->large_freelist;
}

// Makes the block at h (occupancy `occ`, at least the header) a free object.
void make_free(kq_ref_memory* rm, ref_obj_header_t* h, std::uint32_t occ) {
    // The capacity leaves out the header, so occ must not be below the header size or the
    // subtraction wraps.
    const std::uint32_t capacity = occ - ref_obj_header_size;
    h->flags = 0;
    h->size = capacity;
    h->type = &st_free;
    std::uint8_t** list = list_for(rm, capacity);
    if (!list) {
        // With no room for a link the block can be on no list. The whole occupancy is counted,
        // header included, and unfree subtracts the same amount when the block is taken back.
        rm->lost_objects += occ;
        return;
    }
    set_link(h, *list);
    *list = data_of(h);
    // This value rises here and unfree does not lower it, so it is an upper bound on the large
    // list, not the exact maximum. alloc_large_free uses it to reject a request without a walk.
    if (list == &rm->large_freelist && capacity > rm->largest_free_size)
        rm->largest_free_size = capacity;
    if (!rm->lowest_free || data_of(h) < rm->lowest_free) rm->lowest_free = data_of(h);
}

// Takes a free object off its list (or out of the lost count).
void unfree(kq_ref_memory* rm, ref_obj_header_t* h) {
    // The list is chosen from h->size, so the header and the link must still be those written by
    // make_free. Callers therefore run this before they reuse or overwrite the block.
    std::uint8_t** list = list_for(rm, h->size);
    if (!list) {
        rm->lost_objects -= ref_obj_occupancy(h->size);
        return;
    }
    std::uint8_t* target = data_of(h);
    if (*list == target) {
        *list = get_link(h);
        return;
    }
    // Links live inside the objects: walk with the predecessor's header.
    for (std::uint8_t* cur = *list; cur;) {
        // The list is singly linked, so removal costs a walk up to the block. An object that is
        // not found leaves the list as it is.
        ref_obj_header_t* ch = header_of(cur);
        std::uint8_t* next = get_link(ch);
        if (next == target) {
            set_link(ch, get_link(h));
            return;
        }
        cur = next;
    }
}

// Splits the block at h (occupancy `have`) after `occ` bytes; the rest
// becomes a free object.
void trim_obj(kq_ref_memory* rm, ref_obj_header_t* h, std::uint32_t occ, std::uint32_t have) {
    if (have > occ)
        make_free(rm, header_at(reinterpret_cast<std::uint8_t*>(h) + occ), have - occ);
}

void* set_object(ref_obj_header_t* h, std::uint32_t size, const kq_struct_type_t* type,
                 std::uint32_t flags) {
    // Overwrites the header in place and leaves the data bytes as they were, so a reused block
    // still shows old contents, including its former link. Flag 1 marks an object that has a chunk
    // of its own.
    h->flags = flags;
    h->size = size;
    h->type = type;
    return data_of(h);
}

// ---- Chunks ---------------------------------------------------------------------

kq_chunk_t* find_chunk(kq_ref_memory* rm, const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // The chunk of the last hit is tried first, since calls often concern the same chunk in a row.
    // free_chunk clears this cache when it drops that chunk, otherwise the test would read a freed
    // descriptor.
    kq_chunk_t* c = rm->clast_found;
    if (c && c->chead <= b && b < c->cend) return c;
    for (c = rm->cfirst; c; c = c->cnext)
        if (c->chead <= b && b < c->cend) return rm->clast_found = c;
    return nullptr;
}

// Keeps the list in ascending address order, so the first-fit walks in alloc_obj and
// alloc_string_impl favour low addresses. With no chunk below c, it becomes the new cfirst; with
// none above, the new clast.
void link_chunk(kq_ref_memory* rm, kq_chunk_t* c) {
    kq_chunk_t* after = nullptr;   // the last chunk below c
    for (kq_chunk_t* p = rm->cfirst; p && p->chead < c->chead; p = p->cnext) after = p;
    c->cprev = after;
    c->cnext = after ? after->cnext : rm->cfirst;
    if (c->cnext)
        c->cnext->cprev = c;
    else
        rm->clast = c;
    if (after)
        after->cnext = c;
    else
        rm->cfirst = c;
}

// A new chunk of `size` bytes from the parent, linked in; none when refused.
kq_chunk_t* add_chunk(kq_ref_memory* rm, std::uint32_t size, const char* cname) {
    // The limit matters here when a signal location is set; ialloc_alloc_state leaves it none.
    // Below the maximum the signal is raised and the chunk is still allocated, so the total may
    // pass the limit until a collection runs.
    if (rm->gc_status.psignal && rm->allocated >= rm->limit) {
        // Past the limit: ask for a collection, unless that is the maximum.
        rm->gc_status.requested += size;
        if (rm->limit >= rm->gc_status.max_vm) return nullptr;
        *rm->gc_status.psignal = rm->gc_status.signal_value;
    }
    kq_memory_t* parent = rm->parent;
    // The descriptor and the data are two separate parent allocations. If the second fails the
    // first is given back, so a refusal leaves the list and the total unchanged. The data must be
    // immovable because objects, links and chunk fields hold raw addresses into it.
    auto* c = static_cast<kq_chunk_t*>(kq_alloc_struct(parent, &st_chunk, "chunk_t"));
    if (!c) return nullptr;
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes_immovable(parent, size, cname));
    if (!data) {
        kq_free_object(parent, c, "chunk_t");
        return nullptr;
    }
    ::new (c) kq_chunk_t{data, data, data, data + size, data + size, data + size, size, 0,
                         nullptr, nullptr};
    link_chunk(rm, c);
    // free_chunk subtracts the same sum, data size plus the fixed descriptor charge; the two must
    // stay equal or the total drifts from what i_status adds up.
    rm->allocated += static_cast<std::int64_t>(size) + ref_chunk_descriptor_charge;
    return c;
}

// Bytes between the objects growing up and the strings growing down. The result is signed and
// wide, so comparing it with a size plus slack does not wrap.
std::int64_t chunk_gap(const kq_chunk_t* c) { return c->ctop - c->cbot; }

// Does not take free objects of the chunk off their lists, so none may remain listed when it is
// called. Callers see to this: ialloc_consolidate_free unlinks them first, i_free_all resets the
// lists afterwards, and single-object and string chunks have none.
void free_chunk(kq_ref_memory* rm, kq_chunk_t* c) {
    if (c->cprev)
        c->cprev->cnext = c->cnext;
    else
        rm->cfirst = c->cnext;
    if (c->cnext)
        c->cnext->cprev = c->cprev;
    else
        rm->clast = c->cprev;
    if (rm->clast_found == c) rm->clast_found = nullptr;
    rm->allocated -= static_cast<std::int64_t>(c->size) + ref_chunk_descriptor_charge;
    if (rm->pcc == c) {
        // The chunk with the most free space becomes current.
        rm->pcc = nullptr;
        // The chunk is already unlinked, so it cannot be picked again. If no usable chunk is left
        // pcc stays none, which usable() accepts as an argument.
        for (kq_chunk_t* p = rm->cfirst; p; p = p->cnext)
            if (p != rm->solo && !p->has_strings_only && (!rm->pcc || chunk_gap(p) > chunk_gap(rm->pcc)))
                rm->pcc = p;
    }
    // The data goes first because its address is read from the descriptor, which is freed after
    // it.
    kq_memory_t* parent = rm->parent;
    kq_free_object(parent, c->chead, "ialloc chunk");
    kq_free_object(parent, c, "chunk_t");
}

// The solo chunk holds the manager's own record, and i_free_string returns a strings-only chunk to
// the parent whole when its string is freed. Anything else placed in either would be lost with it,
// so the allocation paths ask here first.
bool usable(const kq_ref_memory* rm, const kq_chunk_t* c) {
    return c && c != rm->solo && !c->has_strings_only;
}

// ---- Objects --------------------------------------------------------------------

// Best fit on the large list; none when nothing fits.
void* alloc_large_free(kq_ref_memory* rm, std::uint32_t size, const kq_struct_type_t* type) {
    // Occupancy is header plus data rounded up to 8. A request of 1000 bytes takes 1016, so a
    // block of 1016 fits exactly, one of 1024 is passed over as its 8 spare bytes cannot hold a
    // header, and one of 1032 can be split.
    const std::uint32_t occ = ref_obj_occupancy(size);
    if (!rm->large_freelist || rm->largest_free_size + ref_obj_header_size < occ) return nullptr;
    ref_obj_header_t* best = nullptr;
    std::uint32_t best_occ = 0;
    for (std::uint8_t* p = rm->large_freelist; p; p = get_link(header_of(p))) {
        ref_obj_header_t* h = header_of(p);
        const std::uint32_t have = ref_obj_occupancy(h->size);
        // Exactly right, or large enough to split off a header.
        if (have != occ && have < occ + ref_obj_header_size) continue;
        if (!best || have < best_occ) {
            best = h;
            best_occ = have;
        }
        // Ends the search early once the waste is at most an eighth. For an occupancy of 1016 the
        // bound is 127, so a block of 1136 with 120 bytes over stops the walk.
        if (have - occ <= occ / 8) break;   // little enough waste: take it
    }
    if (!best) return nullptr;
    // unfree finds the list through the block's old size and reads its link, so it must run before
    // set_object replaces the size.
    unfree(rm, best);
    trim_obj(rm, best, occ, best_occ);
    return set_object(best, size, type, 0);
}

// Joins runs of adjacent free objects until one holds `occ` bytes.
ref_obj_header_t* join_free_runs(kq_ref_memory* rm, std::uint32_t occ, std::uint32_t* have) {
    // Walks every headed object of each usable chunk, so it is slow, and alloc_obj turns to it
    // last. A live object ends the run. With 104 bytes wanted, adjacent free blocks of 40, 24 and
    // 64 add up to 40, 64 and then 128, where the search stops and reports 128.
    for (kq_chunk_t* c = rm->cfirst; c; c = c->cnext) {
        if (!usable(rm, c)) continue;
        std::uint8_t* run = nullptr;
        std::uint64_t run_bytes = 0;
        for (std::uint8_t* p = c->cbase; p < c->cbot;) {
            ref_obj_header_t* h = header_at(p);
            const std::uint32_t o = ref_obj_occupancy(h->size);
            if (h->type != &st_free) {
                run = nullptr;
                run_bytes = 0;
            } else {
                if (!run) run = p;
                run_bytes += o;
                if (run_bytes >= occ) {
                    // Each member leaves its list or the lost count before the run is reused; a
                    // link left behind would lead into the middle of the new object. The step to
                    // the next header uses the old size, so it comes before anything is rewritten.
                    for (std::uint8_t* q = run; q <= p;) {
                        ref_obj_header_t* qh = header_at(q);
                        q += ref_obj_occupancy(qh->size);
                        unfree(rm, qh);
                    }
                    *have = static_cast<std::uint32_t>(run_bytes);
                    return header_at(run);
                }
            }
            // The walk goes from header to header by size alone. This is why a freed object keeps
            // a valid header and why no gap may appear between cbase and cbot.
            p += o;
        }
    }
    return nullptr;
}

void* alloc_obj(kq_ref_memory* rm, std::uint32_t size, const kq_struct_type_t* type,
                bool immovable, const char* cname) {
    // Adding 23 and clearing three bits covers the header and the rounding at once: 100 gives 120,
    // that is 104 of data and 16 of header. The sum is made in 64 bits so that a size near the
    // limit does not wrap.
    const std::uint64_t occ64 = (std::uint64_t{size} + 23) & ~std::uint64_t{7};
    if (size >= rm->large_size || immovable) {
        // A chunk of its own.
        const std::uint32_t csize = round8(size) + 40;   // alloc_impl bounds size
        kq_chunk_t* c = add_chunk(rm, csize, "large object chunk");
        if (!c) return nullptr;
        ref_obj_header_t* h = header_at(c->cbase);
        c->cbot = c->cbase + occ64;
        // With ctop at cbot the gap is 0, so the first-fit walk below passes over this chunk
        // although usable() accepts it.
        c->ctop = c->cbot;   // nothing else goes into it
        // The flag makes release_block return the whole chunk to the parent when the object goes,
        // and makes i_resize_object ask for an immovable replacement.
        return set_object(h, size, type, 1);
    }
    const auto occ = static_cast<std::uint32_t>(occ64);
    // Takes the first chunk in address order with enough room and makes it current, so that
    // following small requests start there in alloc_impl.
    for (kq_chunk_t* c = rm->cfirst; c; c = c->cnext) {
        if (!usable(rm, c) || chunk_gap(c) < occ) continue;
        rm->pcc = c;
        ref_obj_header_t* h = header_at(c->cbot);
        c->cbot += occ;
        return set_object(h, size, type, 0);
    }
    // A fresh chunk has room for any size that gets here. These are below large_size, which
    // ialloc_alloc_state derives as about a quarter of the chunk: for a chunk of 64 bytes it is
    // 17, so the biggest object is 16 bytes and occupies 32.
    if (kq_chunk_t* c = add_chunk(rm, rm->chunk_size, "chunk")) {
        rm->pcc = c;
        ref_obj_header_t* h = header_at(c->cbot);
        c->cbot += occ;
        return set_object(h, size, type, 0);
    }
    // Tried after the parent or the limit has refused a chunk, and just while collection is
    // enabled, because the walk costs time proportional to all objects held.
    if (rm->gc_status.enabled) {
        std::uint32_t have = 0;
        if (ref_obj_header_t* h = join_free_runs(rm, occ, &have)) {
            trim_obj(rm, h, occ, have);
            return set_object(h, size, type, 0);
        }
    }
    (void)cname;
    return nullptr;
}

// Goes from cheapest to dearest: a free list, the gap of the current chunk, then alloc_obj. An
// immovable request skips the first two because it needs a chunk of its own. Contents are not
// cleared on any path.
void* alloc_impl(kq_ref_memory* rm, std::uint32_t size, const kq_struct_type_t* type,
                 bool immovable, const char* cname) {
    // Leaves headroom for the later 32-bit sums. The largest size accepted is 4294967231; rounded
    // to 8 and with 40 added it makes 4294967272, which still fits.
    if (size > std::numeric_limits<std::uint32_t>::max() - 64) return nullptr;
    if (!immovable) {
        if (size > ref_max_freelist_size) {
            if (void* p = alloc_large_free(rm, size, type)) return p;
        } else {
            // Rounds the request up to its list: 20 bytes gives index 3, whose blocks hold 24.
            // Storing the size as 20 loses nothing, since both sizes round to the same occupancy
            // and the chunk walk still lands on the next header. Size 0 looks at index 0, which
            // make_free does not fill.
            std::uint8_t*& head = rm->freelists[(size + 7) / 8];
            if (head) {
                ref_obj_header_t* h = header_of(head);
                head = get_link(h);
                return set_object(h, size, type, 0);
            }
        }
        // An object takes at most its size plus 23 bytes, so a gap of size plus 40 is enough even
        // though strings may leave ctop unaligned. A current chunk that just misses this test can
        // still be chosen by alloc_obj, which compares the exact occupancy.
        kq_chunk_t* c = rm->pcc;
        if (usable(rm, c) && size < rm->large_size &&
            chunk_gap(c) >= static_cast<std::int64_t>(size) + bottom_slack) {
            ref_obj_header_t* h = header_at(c->cbot);
            c->cbot += ref_obj_occupancy(size);
            return set_object(h, size, type, 0);
        }
    }
    return alloc_obj(rm, size, type, immovable, cname);
}

// n * element size, or false on overflow.
bool array_size(std::uint32_t n, std::uint32_t elt, std::uint32_t* out) {
    // The product is made in 64 bits: 70000 elements of 70000 bytes is 4900000000 and is refused,
    // where 32 bits would wrap to 605032704 and yield a block far too small. On false, *out is not
    // written.
    const std::uint64_t total = std::uint64_t{n} * elt;
    if (total > std::numeric_limits<std::uint32_t>::max() - 64) return false;
    *out = static_cast<std::uint32_t>(total);
    return true;
}

// ---- The operations -------------------------------------------------------------

void* i_alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) {
    return alloc_impl(ref(m), n, &st_bytes, false, c);
}
void* i_alloc_bytes_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    return alloc_impl(ref(m), n, &st_bytes, true, c);
}
void* i_alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return alloc_impl(ref(m), t->ssize, t, false, c);
}
void* i_alloc_struct_immovable(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return alloc_impl(ref(m), t->ssize, t, true, c);
}
void* i_alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    std::uint32_t size;
    return array_size(n, e, &size) ? alloc_impl(ref(m), size, &st_bytes, false, c) : nullptr;
}
void* i_alloc_byte_array_immovable(kq_memory_t* m, std::uint32_t n, std::uint32_t e,
                                   const char* c) {
    std::uint32_t size;
    return array_size(n, e, &size) ? alloc_impl(ref(m), size, &st_bytes, true, c) : nullptr;
}
void* i_alloc_struct_array(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                           const char* c) {
    std::uint32_t size;
    return array_size(n, t->ssize, &size) ? alloc_impl(ref(m), size, t, false, c) : nullptr;
}
void* i_alloc_struct_array_immovable(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                                     const char* c) {
    std::uint32_t size;
    return array_size(n, t->ssize, &size) ? alloc_impl(ref(m), size, t, true, c) : nullptr;
}

// Reads the header without looking up the chunk, so the pointer must be a live object of this
// manager. The result is the size asked for, not the rounded capacity.
std::uint32_t i_object_size(kq_memory_t*, const void* obj) { return header_of(obj)->size; }
const kq_struct_type_t* i_object_type(kq_memory_t*, const void* obj) {
    return header_of(obj)->type;
}

// Gives an object's block back without finalizing it.
void release_block(kq_ref_memory* rm, kq_chunk_t* c, ref_obj_header_t* h) {
    // An object with a chunk of its own takes the chunk with it; neither c nor h may be used after
    // this.
    if (h->flags & 1) {
        free_chunk(rm, c);
        return;
    }
    const std::uint32_t occ = ref_obj_occupancy(h->size);
    // Lowering cbot keeps the space joined to the gap, where any size can use it. Free objects
    // just below the new cbot stay on their lists until ialloc_consolidate_free takes them back.
    if (reinterpret_cast<std::uint8_t*>(h) + occ == c->cbot) {
        // The last object: its space goes back to the chunk.
        c->cbot = reinterpret_cast<std::uint8_t*>(h);
        return;
    }
    make_free(rm, h, occ);
}

// The chunk of a live object of this manager, or none.
kq_chunk_t* live_object_chunk(kq_ref_memory* rm, const void* obj) {
    kq_chunk_t* c = find_chunk(rm, obj);
    if (!c || c == rm->solo || c->has_strings_only) return nullptr;
    // Must come before the header is read, since an address this close to cbase has no complete
    // header below it.
    if (static_cast<const std::uint8_t*>(obj) < c->cbase + ref_obj_header_size) return nullptr;
    // Objects lie below the free space: an object given back to its chunk's
    // free space (the newest one, freed) still has its old header there.
    if (!(header_of(obj)->flags & 1) && static_cast<const std::uint8_t*>(obj) >= c->cbot)
        return nullptr;
    // A block freed into the middle of a chunk carries the free type, so a second free of it is
    // caught here until the block is reused.
    return header_of(obj)->type == &st_free ? nullptr : c;
}

// A null pointer is ignored, and a pointer that live_object_chunk rejects gets a message and
// changes nothing.
void i_free_object(kq_memory_t* m, void* obj, const char* cname) {
    if (!obj) return;
    kq_ref_memory* rm = ref(m);
    kq_chunk_t* c = live_object_chunk(rm, obj);
    if (!c) {
        eprintf_fault(__FILE__, __LINE__, "%s: not a live object of this memory\n",
                      cname ? cname : "free");
        return;
    }
    ref_obj_header_t* h = header_of(obj);
    // The finalizer runs while header and contents are intact. release_block comes afterwards
    // because make_free writes the free type and a link over them, or the chunk goes back to the
    // parent.
    if (h->type->finalize) h->type->finalize(m, obj);
    release_block(rm, c, h);
}

// Strings carry no header, so whoever frees or resizes one must pass its length. They need no
// alignment, and ctop moves by exact byte counts.
std::uint8_t* alloc_string_impl(kq_ref_memory* rm, std::uint32_t n) {
    if (n >= rm->large_size) {
        // The chunk is made larger than the string: for 6400 bytes it is 100 * 76 + 24 = 7624. The
        // sum is made in 64 bits and refused when it does not fit the 32-bit chunk size.
        const std::uint64_t csize = (std::uint64_t{n} + 63) / 64 * 76 + 24;
        if (csize > std::numeric_limits<std::uint32_t>::max()) return nullptr;
        kq_chunk_t* c = add_chunk(rm, static_cast<std::uint32_t>(csize), "large string chunk");
        if (!c) return nullptr;
        // Marks the chunk unusable for anything else, so that freeing the string may free the
        // chunk. The string sits at the very end, against cend.
        c->has_strings_only = 1;
        c->ctop = c->cend - n;
        return c->ctop;
    }
    kq_chunk_t* c = rm->pcc;
    // If the current chunk lacks room, the first usable chunk with a large enough gap is taken,
    // then a new one, and the choice becomes current for objects as well.
    if (!usable(rm, c) || chunk_gap(c) < n) {
        c = nullptr;
        for (kq_chunk_t* p = rm->cfirst; p && !c; p = p->cnext)
            if (usable(rm, p) && chunk_gap(p) >= n) c = p;
        if (!c) c = add_chunk(rm, rm->chunk_size, "chunk");
        if (!c) return nullptr;
        rm->pcc = c;
    }
    c->ctop -= n;
    return c->ctop;
}

std::uint8_t* i_alloc_string(kq_memory_t* m, std::uint32_t n, const char*) {
    return alloc_string_impl(ref(m), n);
}

void i_free_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t n, const char*) {
    if (!data) return;
    kq_ref_memory* rm = ref(m);
    kq_chunk_t* c = find_chunk(rm, data);
    if (!c) return;
    // The single string of such a chunk goes together with the chunk. Elsewhere, a string lying at
    // ctop gives its bytes back to the gap by raising ctop, provided the length does not reach
    // past climit.
    if (c->has_strings_only) {
        free_chunk(rm, c);
    } else if (data == c->ctop && n <= c->climit - c->ctop) {
        c->ctop += n;
    } else {
        // A string below which others were placed later cannot rejoin the gap, so its bytes are
        // just counted, and i_status leaves them out of the used figure.
        rm->lost_strings += n;
    }
}

std::uint8_t* i_resize_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t old_num,
                              std::uint32_t new_num, const char* cname) {
    kq_ref_memory* rm = ref(m);
    kq_chunk_t* c = find_chunk(rm, data);
    if (c && !c->has_strings_only && data == c->ctop) {
        // The top string moves in place.
        if (new_num <= old_num) {
            // The end of the string stays fixed and its start moves: going from 10 to 4 bytes
            // shifts the first 4 up by 6. Callers must go on with the returned pointer. The ranges
            // may overlap, hence memmove.
            std::uint8_t* to = data + (old_num - new_num);
            std::memmove(to, data, new_num);
            c->ctop = to;
            return to;
        }
        if (chunk_gap(c) >= static_cast<std::int64_t>(new_num - old_num)) {
            // Growing from 4 to 10 bytes moves the contents 6 down into the gap; the 6 new bytes
            // after them are not set.
            std::uint8_t* to = data - (new_num - old_num);
            std::memmove(to, data, old_num);
            c->ctop = to;
            return to;
        }
    } else if (new_num <= old_num) {
        // A string elsewhere shrinks where it is. Its tail counts as lost, and the address stays
        // the same.
        rm->lost_strings += old_num - new_num;
        return data;
    }
    // The replacement is obtained first, so on failure the old string is still whole and still
    // belongs to the caller.
    std::uint8_t* to = alloc_string_impl(rm, new_num);
    if (!to) return nullptr;
    std::memcpy(to, data, old_num < new_num ? old_num : new_num);
    i_free_string(m, data, old_num, cname);
    return to;
}

void* i_resize_object(kq_memory_t* m, void* obj, std::uint32_t new_num, const char* cname) {
    kq_ref_memory* rm = ref(m);
    kq_chunk_t* c = live_object_chunk(rm, obj);
    if (!c) return nullptr;
    ref_obj_header_t* h = header_of(obj);
    const kq_struct_type_t* type = h->type;
    // new_num counts elements of the object's type, so the byte size comes from the descriptor and
    // is checked for overflow before anything changes.
    std::uint32_t new_size;
    if (!array_size(new_num, type->ssize, &new_size)) return nullptr;
    const std::uint32_t old_occ = ref_obj_occupancy(h->size);
    // Occupancies are compared, not sizes, because cbot moves in steps of 8. Growing from 20 to 24
    // bytes keeps an occupancy of 40 and leaves cbot in place.
    const std::uint32_t new_occ = ref_obj_occupancy(new_size);
    if (!(h->flags & 1) && reinterpret_cast<std::uint8_t*>(h) + old_occ == c->cbot &&
        static_cast<std::int64_t>(new_occ) - old_occ <= chunk_gap(c)) {
        // The last object of its chunk grows or shrinks in place.
        c->cbot = reinterpret_cast<std::uint8_t*>(h) + new_occ;
        h->size = new_size;
        return obj;
    }
    // Reached by any object that cannot change in place, including one that shrinks in the middle
    // of a chunk, so shrinking can fail too. On failure the old object is untouched.
    void* to = alloc_impl(rm, new_size, type, (h->flags & 1) != 0, cname);
    if (!to) return nullptr;
    std::memcpy(to, obj, h->size < new_size ? h->size : new_size);
    // The contents moved: the old block goes without a finalize.
    release_block(rm, find_chunk(rm, obj), h);
    return to;
}

kq_memory_t* i_stable(kq_memory_t* m) { return m; }

// Works the figures out afresh from the chunks and lists. The gaps, the data capacity of listed
// free objects and the lost counts are unused; headers of listed free objects still count as used.
void i_status(kq_memory_t* m, kq_memory_status_t* st) {
    kq_ref_memory* rm = ref(m);
    std::int64_t chunk_bytes = 0, unused = 0;
    for (kq_chunk_t* c = rm->cfirst; c; c = c->cnext) {
        chunk_bytes += static_cast<std::int64_t>(c->size) + ref_chunk_descriptor_charge;
        unused += chunk_gap(c);
    }
    for (int i = 0; i < ref_num_freelists; ++i)
        for (std::uint8_t* p = rm->freelists[i]; p; p = get_link(header_of(p)))
            unused += round8(header_of(p)->size);
    for (std::uint8_t* p = rm->large_freelist; p; p = get_link(header_of(p)))
        unused += round8(header_of(p)->size);
    st->allocated = chunk_bytes + rm->previous_allocated;
    st->used = chunk_bytes + rm->previous_used - unused - rm->lost_objects - rm->lost_strings;
    st->is_thread_safe = 0;
}

// No finalizers run here. The solo chunk is kept through the data step because rm itself lies in
// it.
void i_free_all(kq_memory_t* m, std::uint32_t mask, const char*) {
    kq_ref_memory* rm = ref(m);
    kq_memory_t* parent = rm->parent;
    if (mask & FREE_ALL_DATA) {
        for (kq_chunk_t* c = rm->cfirst; c;) {
            kq_chunk_t* next = c->cnext;
            if (c != rm->solo) free_chunk(rm, c);
            c = next;
        }
        rm->pcc = nullptr;
        // The lists lead into chunks that have just been returned, so they must be emptied before
        // the next allocation.
        ialloc_reset_free(rm);
    }
    if (mask & (FREE_ALL_STRUCTURES | FREE_ALL_ALLOCATOR)) {
        // Root records this manager made.
        for (kq_gc_root_t* r = rm->roots; r;) {
            // The link is read before the record is freed. Records supplied by callers are dropped
            // from the list but not freed.
            kq_gc_root_t* next = r->next;
            if (r->free_on_unregister) kq_free_object(parent, r, "i_free_all(root)");
            r = next;
        }
        rm->roots = nullptr;
    }
    if (mask & FREE_ALL_ALLOCATOR) {
        // The record lives in the solo chunk: free it last.
        kq_chunk_t* solo = rm->solo;
        // Both addresses are copied to locals before the frees, because rm disappears with the
        // data and the descriptor that holds chead goes first.
        std::uint8_t* data = solo->chead;
        kq_free_object(parent, solo, "chunk_t");
        kq_free_object(parent, data, "ialloc_solo(chunk)");
    }
}

void i_consolidate_free(kq_memory_t* m) { ialloc_consolidate_free(ref(m)); }

// Records the address of the client's pointer, not its value, so that variable must stay in place
// until the root is unregistered. Returns 0, or -25 when no record was given and the parent cannot
// supply one.
int i_register_root(kq_memory_t* m, kq_gc_root_t* root, kq_ptr_type_t ptype, void** pp,
                    const char* cname) {
    kq_ref_memory* rm = ref(m);
    bool made = false;
    if (!root) {
        // The record comes from the parent, not from this manager's own chunks, so freeing the
        // data in i_free_all does not take it away.
        root = static_cast<kq_gc_root_t*>(
            kq_alloc_struct_immovable(rm->parent, &st_gc_root_t, cname));
        if (!root) return -25;
        made = true;
    }
    root->ptype = ptype;
    root->p = pp;
    root->free_on_unregister = made;
    root->next = rm->roots;
    rm->roots = root;
    return 0;
}

void i_unregister_root(kq_memory_t* m, kq_gc_root_t* root, const char* cname) {
    kq_ref_memory* rm = ref(m);
    // Walks the links themselves rather than the records, so the head needs no special case. A
    // root that is not on the list is ignored and not freed.
    for (kq_gc_root_t** pr = &rm->roots; *pr; pr = &(*pr)->next) {
        if (*pr != root) continue;
        *pr = root->next;
        if (root->free_on_unregister) kq_free_object(rm->parent, root, cname);
        return;
    }
}

// Swaps entries in this manager's own copy of the table, so other managers keep theirs. The resize
// operations call release_block and i_free_string directly and therefore still reclaim space while
// frees are ignored.
void i_enable_free(kq_memory_t* m, int enable) {
    m->procs.free_object = enable ? i_free_object : kq_ignore_free_object;
    m->procs.free_string = enable ? i_free_string : kq_ignore_free_string;
}

}  // namespace

// Initialised by position, so the order must match the members of kq_memory_procs_t; several
// neighbours have the same signature and a swap would compile unnoticed. Each manager gets a copy
// of this table.
const kq_memory_procs_t kq_ref_memory_procs = {
    i_alloc_bytes_immovable,          // alloc_bytes_immovable
    i_resize_object,                  // resize_object
    i_free_object,                    // free_object
    i_stable,                         // stable
    i_status,                         // status
    i_free_all,                       // free_all
    i_consolidate_free,               // consolidate_free
    i_alloc_bytes,                    // alloc_bytes
    i_alloc_struct,                   // alloc_struct
    i_alloc_struct_immovable,         // alloc_struct_immovable
    i_alloc_byte_array,               // alloc_byte_array
    i_alloc_byte_array_immovable,     // alloc_byte_array_immovable
    i_alloc_struct_array,             // alloc_struct_array
    i_alloc_struct_array_immovable,   // alloc_struct_array_immovable
    i_object_size,                    // object_size
    i_object_type,                    // object_type
    i_alloc_string,                   // alloc_string
    i_alloc_string,                   // alloc_string_immovable
    i_resize_string,                  // resize_string
    i_free_string,                    // free_string
    i_register_root,                  // register_root
    i_unregister_root,                // unregister_root
    i_enable_free,                    // enable_free
};

// Builds the record inside a chunk of its own and links that chunk like any other, so find_chunk
// and i_status see it. Returns none for a missing parent, a chunk size below 64 or a failed
// allocation, with nothing left allocated.
kq_ref_memory* ialloc_alloc_state(kq_memory_t* parent, std::uint32_t chunk_size) {
    if (!parent || chunk_size < 64) return nullptr;
    auto* solo = static_cast<kq_chunk_t*>(kq_alloc_struct(parent, &st_chunk, "chunk_t"));
    if (!solo) return nullptr;
    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes_immovable(parent, ref_solo_chunk_size, "ialloc_solo(chunk)"));
    if (!data) {
        kq_free_object(parent, solo, "chunk_t");
        return nullptr;
    }
    // The record is the chunk's one object.
    auto* h = header_at(data);
    // The record gets a normal header, so i_object_size and i_object_type work on it as on any
    // object.
    h->flags = 1;
    h->size = sizeof(kq_ref_memory);
    h->type = &st_ref_memory;
    auto* rm = ::new (data_of(h)) kq_ref_memory{};
    std::uint8_t* end = data + ref_solo_chunk_size;
    ::new (solo) kq_chunk_t{data, data, data + ref_obj_occupancy(sizeof(kq_ref_memory)), end,
                            end, end, ref_solo_chunk_size, 0, nullptr, nullptr};
    // Closes the gap, so i_status counts no unused space in the solo chunk.
    solo->ctop = solo->cbot;   // nothing else is placed in it
    rm->stable_memory = rm;
    rm->procs = kq_ref_memory_procs;
    rm->lib_ctx = parent->lib_ctx;
    rm->non_gc_memory = parent;
    rm->parent = parent;
    rm->chunk_size = chunk_size;
    // Rounds a quarter of the chunk size down to 8 and sets the low bit: 20000 gives 5000, then
    // 5001. As alloc_obj tests size >= large_size, an object of exactly 5000 bytes still goes into
    // a shared chunk.
    rm->large_size = ((chunk_size / 4) & ~7u) | 1u;
    rm->gc_status.vm_threshold = std::int64_t{chunk_size} * 3;
    rm->gc_status.max_vm = 2147483647;
    rm->gc_status.psignal = nullptr;
    rm->gc_status.signal_value = 0;
    rm->gc_status.enabled = 0;
    rm->gc_status.requested = 0;
    rm->solo = solo;
    link_chunk(rm, solo);
    ialloc_reset(rm);
    // ialloc_reset has just set the total to 0, so the solo chunk is charged after it. The limit
    // is worked out last because it depends on this total and on the thresholds above.
    rm->allocated = static_cast<std::int64_t>(ref_solo_chunk_size) + ref_chunk_descriptor_charge;
    ialloc_set_limit(rm);
    return rm;
}

// Clears the counters and lists but not the chunk list, so it does not release memory. In
// ialloc_alloc_state it runs while the solo chunk is the one chunk linked.
void ialloc_reset(kq_ref_memory* mem) {
    mem->allocated = 0;
    mem->previous_allocated = 0;
    mem->previous_used = 0;
    mem->gc_status.requested = 0;
    mem->clast_found = nullptr;
    mem->pcc = nullptr;
    ialloc_reset_free(mem);
}

// Forgets the free objects without touching their headers. After this no block may be passed to
// unfree unless make_free has listed it again.
void ialloc_reset_free(kq_ref_memory* mem) {
    mem->lost_objects = 0;
    mem->lost_strings = 0;
    for (auto& l : mem->freelists) l = nullptr;
    mem->large_freelist = nullptr;
    mem->largest_free_size = 0;
    mem->lowest_free = nullptr;
}

// Stores the total at which add_chunk next asks for a collection. It is a fixed value taken from
// the current total, so it has to be worked out again after a setting changes.
void ialloc_set_limit(kq_ref_memory* mem) {
    const kq_memory_gc_status_t& s = mem->gc_status;
    std::int64_t max = s.max_vm - mem->previous_allocated;
    if (max < 0) max = 0;
    std::int64_t limit;
    if (s.enabled) {
        // With collection enabled, 100000 bytes held, a threshold of 60000 and nothing from
        // before, the limit is 160000. It is kept between 0 and what max_vm leaves.
        limit = mem->allocated + s.vm_threshold - mem->previous_allocated;
        if (limit > max) limit = max;
        if (limit < 0) limit = 0;
    } else {
        limit = mem->allocated + default_vm_allowance;
        if (limit > max) limit = max;
    }
    mem->limit = limit;
}

// Returns free objects at the end of each usable chunk to its gap. Free objects with a live one
// above them stay on their lists, and neighbours among them are not joined.
void ialloc_consolidate_free(kq_ref_memory* mem) {
    for (kq_chunk_t* c = mem->cfirst; c;) {
        // Read before the chunk may be freed below.
        kq_chunk_t* next = c->cnext;
        if (usable(mem, c)) {
            // The trailing run of free objects goes back to the free space.
            std::uint8_t* run = nullptr;
            // Any live object resets the run, so what is left at the end is the free run that
            // touches cbot. In a sequence free, live, free, free it starts at the third object.
            for (std::uint8_t* p = c->cbase; p < c->cbot;) {
                ref_obj_header_t* h = header_at(p);
                if (h->type == &st_free) {
                    if (!run) run = p;
                } else {
                    run = nullptr;
                }
                p += ref_obj_occupancy(h->size);
            }
            if (run) {
                // Every block is taken off its list or the lost count before cbot drops; otherwise
                // the same bytes could be handed out both from a list and from the gap.
                for (std::uint8_t* p = run; p < c->cbot;) {
                    ref_obj_header_t* h = header_at(p);
                    p += ref_obj_occupancy(h->size);
                    unfree(mem, h);
                }
                c->cbot = run;
            }
            // A chunk with neither objects nor strings goes back to the parent unless collection
            // is enabled. All its free objects were in the run and are unlinked by now, as
            // free_chunk requires.
            if (c->cbot == c->cbase && c->ctop == c->climit && !mem->gc_status.enabled)
                free_chunk(mem, c);
        }
        c = next;
    }
    mem->lowest_free = nullptr;
    // The neighbour with more free space becomes current.
    kq_chunk_t* pcc = mem->pcc;
    if (pcc) {
        for (kq_chunk_t* n : {pcc->cprev, pcc->cnext})
            if (usable(mem, n) && chunk_gap(n) > chunk_gap(mem->pcc)) mem->pcc = n;
    }
}

void kq_memory_gc_status(const kq_ref_memory* mem, kq_memory_gc_status_t* status) {
    *status = mem->gc_status;
}

// Replaces the whole record, including the signal location. add_chunk writes through that pointer,
// so it must stay valid for as long as it is set. The new limit is measured from the bytes held
// now.
void kq_memory_set_gc_status(kq_ref_memory* mem, const kq_memory_gc_status_t* status) {
    mem->gc_status = *status;
    ialloc_set_limit(mem);
}

void kq_memory_set_vm_threshold(kq_ref_memory* mem, std::int64_t threshold) {
    // The stable memory of this manager is itself.
    mem->gc_status.vm_threshold = threshold;
    ialloc_set_limit(mem);
}

// Beyond the limit, the flag decides whether alloc_obj may join free runs and whether
// ialloc_consolidate_free returns empty chunks to the parent.
void kq_memory_set_vm_reclaim(kq_ref_memory* mem, bool enabled) {
    mem->gc_status.enabled = enabled ? 1 : 0;
    ialloc_set_limit(mem);
}

}  // namespace corvane
