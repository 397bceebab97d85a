// The spot analyzer device: trapezoid pools, band linking and merging, and
// the stems found in chains of steep trapezoids.
#include "base/fill/spot_analyzer.h"

#include <cmath>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"

namespace corvane {

// Collects the trapezoids of a fill band by band, from bottom to top, and finds the stems of the
// shape in them. Each stored trapezoid joins the ring of the top band and gets contact records to
// those it touches in the band below; a lone continuation between the same two segments is folded
// into the lower trapezoid. Stem generation then climbs the contacts along steep sides, picks the
// most upright tangent on each side and passes a stem to the handler. Use runs from obtain through
// begin, storing and generation to release. Trapezoids and contacts sit in pools that begin
// rewinds, so records up to trap_current and cont_current are live and later ones are leftovers.
const kq_struct_type_t st_san_trap = kq_make_struct_type<kx_san_trap>("kx_san_trap");
const kq_struct_type_t st_san_trap_contact = kq_make_struct_type<kx_san_trap_contact>("kx_san_trap_contact");
const kq_struct_type_t st_device_spot_analyzer =
    kq_make_struct_type<kx_device_spot_analyzer>("kx_device_spot_analyzer", kx_device_finalize);

namespace {

// Paints nothing and reports success, since the device only gathers geometry.
int san_fill_rectangle(kx_device*, int, int, int, int, kx_color_index) { return 0; }

constexpr kx_device_procs san_procs() {
    kx_device_procs p{};
    p.open_device = san_open;
    p.close_device = san_close;
    p.fill_rectangle = san_fill_rectangle;
    p.get_clipping_box = san_get_clipping_box;
    return p;
}

constexpr kx_device_spot_analyzer make_prototype() {
    kx_device_spot_analyzer d{};
    static_cast<kx_device&>(d) =
        kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device_spot_analyzer)), "spot analyzer", 0, 0, 1,
                          1, kx_color_info_gray(1), san_procs());
    d.xmax = -1;
    return d;
}

}  // namespace

const kx_device_spot_analyzer kx_spot_analyzer_device = make_prototype();

namespace {

// Drops the pointers without freeing anything, so san_close has to free both lists first.
void empty_pools(kx_device_spot_analyzer* sa) {
    sa->trap_buffer = sa->trap_buffer_last = sa->trap_current = nullptr;
    sa->cont_buffer = sa->cont_buffer_last = sa->cont_current = nullptr;
    sa->trap_buffer_count = sa->cont_buffer_count = 0;
    sa->bot_band = sa->top_band = sa->bot_current = nullptr;
}

template <class T>
void free_list(kq_memory_t* mem, T* first) {
    while (first) {
        // The link is read before the record is freed, as it lies inside that record.
        T* next = first->link;
        kq_free_object(mem, first, "free_trap_list");
        first = next;
    }
}

// A record from a pool: the one after the last in use, or a new one
// appended while the pool holds fewer than the limit.
template <class T>
T* reserve(kx_device_spot_analyzer* sa, T*& first, T*& last, T*& current, int& count, const kq_struct_type_t* st,
           const char* cname) {
    // With no current record the search restarts at the head of the pool, which is how records are
    // reused after kx_san_begin. A reused record keeps its old contents, because only new ones are
    // zeroed, so the caller must set every field it relies on.
    T* t = current ? current->link : first;
    if (!t) {
        if (count >= kx_san_max_records) return nullptr;
        t = static_cast<T*>(kq_alloc_struct(sa->memory, st, cname));
        if (!t) return nullptr;
        std::memset(static_cast<void*>(t), 0, sizeof(T));
        // pool_prev lets try_unite_last_trap step the current pointer back and so return the
        // newest record.
        t->pool_prev = last;
        if (last) last->link = t;
        else first = t;
        last = t;
        ++count;
    }
    current = t;
    return t;
}

// Band rings: `head` is the first, head->prev the last.
void ring_append(kx_san_trap*& head, kx_san_trap* t) {
    // A ring of one points to itself both ways, which is what is_last, one_contact and ring_remove
    // test for.
    if (!head) {
        head = t->next = t->prev = t;
        return;
    }
    t->next = head;
    t->prev = head->prev;
    head->prev->next = t;
    head->prev = t;
}
void ring_remove(kx_san_trap*& head, kx_san_trap* t) {
    if (t->next == t) {
        head = nullptr;
    } else {
        t->prev->next = t->next;
        t->next->prev = t->prev;
        // Removing the first member moves the head to its successor, so the left to right order
        // stays intact.
        if (head == t) head = t->next;
    }
    t->next = t->prev = nullptr;
}
bool is_last(const kx_san_trap* head, const kx_san_trap* t) { return head->prev == t; }

void contact_append(kx_san_trap_contact*& head, kx_san_trap_contact* c) {
    if (!head) {
        head = c->next = c->prev = c;
        return;
    }
    c->next = head;
    c->prev = head->prev;
    head->prev->next = c;
    head->prev = c;
}
bool one_contact(const kx_san_trap* t) { return t->upper && t->upper->next == t->upper; }

// Folds the last trapezoid t of the top band into b, the current one below, when t merely
// continues it. x is the left bottom corner of the trapezoid about to be stored, or max_fixed when
// the band is complete. Returning 0 covers both a merge and no merge; a negative code means the
// links are inconsistent.
int try_unite_last_trap(kx_device_spot_analyzer* sa, fixed x) {
    if (!sa->top_band || !sa->bot_band || !sa->bot_current) return 0;
    kx_san_trap* t = sa->top_band->prev;
    kx_san_trap* b = sa->bot_current;
    if (!one_contact(b)) return 0;
    // t must stand clear of its neighbours on both sides, and b of its right neighbour. The
    // comparisons are strict, so mere touching prevents the merge: with t ending at 20, x = 20
    // fails and x = 21 passes.
    if (!(t->xrbot < x)) return 0;
    if (t != sa->top_band && !(t->prev->xrbot < t->xlbot)) return 0;
    if (!is_last(sa->bot_band, b) && !(b->xrtop < b->next->xltop)) return 0;
    if (t->l_seg != b->l_seg || t->r_seg != b->r_seg) return 0;
    // A trapezoid touching more than one below is not merged: its contacts
    // could not be given back.
    if (t->lower_count != 1) return 0;
    kx_san_trap_contact* c = b->upper;
    // This has to come before the rings change, since ring_remove clears b->next and may empty the
    // band.
    sa->bot_current = is_last(sa->bot_band, b) ? nullptr : b->next;
    if (c->upper != t) return_error(kq_error_unregistered);
    // Records are given back by stepping the pools back one place, which works only if t and its
    // contact are the newest ones.
    if (t != sa->trap_current || c != sa->cont_current) return_error(kq_error_unregistered);
    ring_remove(sa->top_band, t);
    ring_remove(sa->bot_band, b);
    // t was last in its band, so appending b puts it in the same place and keeps the band ordered
    // from left to right.
    ring_append(sa->top_band, b);
    b->ytop = t->ytop;
    b->xltop = t->xltop;
    b->xrtop = t->xrtop;
    // The merged trapezoid counts as outermost on a side only if both parts were.
    b->l &= t->l;
    b->r &= t->r;
    // The next reserve hands out the records of t and c again.
    sa->trap_current = t->pool_prev;
    sa->cont_current = c->pool_prev;
    b->upper = nullptr;
    return 0;
}

}  // namespace

int san_open(kx_device* dev) {
    auto* sa = static_cast<kx_device_spot_analyzer*>(dev);
    empty_pools(sa);
    sa->xmin = 0;
    sa->xmax = -1;
    return 0;
}

int san_close(kx_device* dev) {
    auto* sa = static_cast<kx_device_spot_analyzer*>(dev);
    free_list(sa->memory, sa->trap_buffer);
    free_list(sa->memory, sa->cont_buffer);
    empty_pools(sa);
    return 0;
}

// The box is unbounded although the prototype is 0 by 0, so clipping to it removes nothing.
int san_get_clipping_box(kx_device*, kq_fixed_rect* pbox) {
    pbox->p = {min_fixed, min_fixed};
    pbox->q = {max_fixed, max_fixed};
    return 0;
}

// Shares one analyzer between users: a non-null *psa only gains a lock, otherwise a device is
// created, opened and given lock 1. On failure *psa stays null and the new device is freed. Each
// successful call needs one kx_san__release.
int kx_san__obtain(kq_memory_t* memory, kx_device_spot_analyzer** psa) {
    if (*psa) {
        (*psa)->lock++;
        return 0;
    }
    auto* sa = static_cast<kx_device_spot_analyzer*>(
        kq_alloc_struct(memory, &st_device_spot_analyzer, "kx_san__obtain"));
    if (!sa) return_error(kq_error_vmerror);
    kx_device_init(sa, &kx_spot_analyzer_device, memory, false);
    const int code = kq_opendevice(sa);
    if (code < 0) {
        kq_free_object(memory, sa, "kx_san__obtain");
        return code;
    }
    sa->lock = 1;
    *psa = sa;
    return 0;
}

void kx_san__release(kx_device_spot_analyzer** psa) {
    kx_device_spot_analyzer* sa = *psa;
    if (!sa) {
        eprintf_program_ident(kq_program_name(), kq_revision_number());
        errprintf_nomem("Extra call to kx_san__release.");
        return;
    }
    // A count below zero means more releases than obtains; it is put back to 0 and reported, and
    // the device is left alone.
    if (--sa->lock < 0) {
        sa->lock = 0;
        emprintf_program_ident(sa->memory, kq_program_name(), kq_revision_number());
        errprintf(sa->memory, "Wrong lock to kx_san__release.");
        return;
    }
    // The last release clears the caller's pointer, so a later obtain through it creates a new
    // device.
    if (sa->lock == 0) {
        *psa = nullptr;
        rc_decrement(sa, "kx_san__release");
    }
}

// Starts a new set of trapezoids by rewinding the pools, without freeing their records.
void kx_san_begin(kx_device_spot_analyzer* sa) {
    sa->bot_band = sa->top_band = sa->bot_current = nullptr;
    sa->trap_current = nullptr;
    sa->cont_current = nullptr;
}

void kx_san_end(kx_device_spot_analyzer*) {}

// Trapezoids must come in bands of rising y and from left to right within a band, because
// bot_current only moves forward. The segment pointers are kept and followed during stem
// generation, so the path must live until then. Returns a negative code when a pool is full or
// memory runs out.
int kx_san_trap_store(kx_device_spot_analyzer* sa, fixed ybot, fixed ytop, fixed xlbot, fixed xrbot, fixed xltop,
                      fixed xrtop, const segment* l, const segment* r, int dir_l, int dir_r) {
    int code;
    // A different ytop starts a new band: the finished one gets its last chance to merge and
    // becomes the band below.
    if (sa->top_band && sa->top_band->ytop != ytop) {
        code = try_unite_last_trap(sa, max_fixed);
        if (code < 0) return code;
        sa->bot_band = sa->bot_current = sa->top_band;
        sa->top_band = nullptr;
    }
    if (sa->bot_band && sa->bot_band->ytop != ybot) {
        // The band below does not reach this one: nothing to link with.
        sa->bot_band = sa->bot_current = nullptr;
    } else if (sa->top_band) {
        // The previous trapezoid of this band is settled before a record is reserved, so that it
        // is still the newest and its record can serve the new one.
        code = try_unite_last_trap(sa, xlbot);
        if (code < 0) return code;
    }
    kx_san_trap* t = reserve(sa, sa->trap_buffer, sa->trap_buffer_last, sa->trap_current, sa->trap_buffer_count,
                             &st_san_trap, "trap_reserve");
    if (!t) return_error(kq_error_vmerror);
    t->ybot = ybot;
    t->ytop = ytop;
    t->xlbot = xlbot;
    t->xrbot = xrbot;
    t->xltop = xltop;
    t->xrtop = xrtop;
    t->l_seg = l;
    t->r_seg = r;
    t->l_dir = dir_l;
    t->r_dir = dir_r;
    t->upper = nullptr;
    t->visited = 0;
    t->lower_count = 0;
    // l and r mark the leftmost and rightmost trapezoid of a band. Each newcomer is rightmost for
    // now and takes r from its predecessor; only the first keeps l.
    t->l = t->r = 1;
    if (sa->top_band) {
        sa->top_band->prev->r = 0;
        t->l = 0;
    }
    ring_append(sa->top_band, t);
    // Contacts with the band below.
    if (sa->bot_band) {
        kx_san_trap* b = sa->bot_current;
        // Those ending left of this bottom edge cannot touch later trapezoids either, so they are
        // passed for good. Touching ends count as contact: a top from 10 to 20 meets a bottom from
        // 20 to 30.
        while (b && b->xrtop < xlbot) {
            b = is_last(sa->bot_band, b) ? nullptr : b->next;
            sa->bot_current = b;
        }
        for (; b; b = is_last(sa->bot_band, b) ? nullptr : b->next) {
            if (!(xrbot >= b->xltop)) break;
            kx_san_trap_contact* c = reserve(sa, sa->cont_buffer, sa->cont_buffer_last, sa->cont_current,
                                             sa->cont_buffer_count, &st_san_trap_contact, "cont_reserve");
            if (!c) return_error(kq_error_vmerror);
            c->upper = t;
            c->lower = b;
            contact_append(b->upper, c);
            t->lower_count++;
        }
    }
    const fixed lo = xlbot < xltop ? xlbot : xltop;
    const fixed hi = xrbot > xrtop ? xrbot : xrtop;
    // xmax below xmin marks an extent that is still empty, as san_open leaves it.
    if (sa->xmax < sa->xmin) {
        sa->xmin = lo;
        sa->xmax = hi;
    } else {
        if (lo < sa->xmin) sa->xmin = lo;
        if (hi > sa->xmax) sa->xmax = hi;
    }
    return 0;
}

// ---- Stems -----------------------------------------------------------------------

namespace {

// A side is steep when its horizontal share of the length is at most 0.9. For dx 2 and dy 1 it is
// 2 / 2.236 = 0.894, which passes; for dx 21 and dy 10 it is 0.903, which fails. A side of no
// length is not steep.
bool steep(double dx, double dy) {
    const double h = std::hypot(dx, dy);
    return h > 0 && std::fabs(dx) / h <= 0.9;
}
bool left_steep(const kx_san_trap* t) { return steep(double{t->xltop} - t->xlbot, double{t->ytop} - t->ybot); }
bool right_steep(const kx_san_trap* t) { return steep(double{t->xrtop} - t->xrbot, double{t->ytop} - t->ybot); }
bool both_steep(const kx_san_trap* t) { return left_steep(t) && right_steep(t); }

// Among the trapezoids in contact above, the one with the smallest xlbot
// (right 0) or the largest xrbot (right 1); the first of equals.
kx_san_trap* upper_neighbour(const kx_san_trap* t, int right) {
    const kx_san_trap_contact* c0 = t->upper;
    if (!c0) return nullptr;
    kx_san_trap* best = c0->upper;
    for (const kx_san_trap_contact* c = c0->next; c != c0; c = c->next) {
        kx_san_trap* u = c->upper;
        if (right ? u->xrbot > best->xrbot : u->xlbot < best->xlbot) best = u;
    }
    return best;
}

const segment* subpath_of(const segment* s) {
    while (s->type != s_start) s = s->prev;
    return s;
}

// The starting slope of 0.2 is a limit: a tangent must have |dx| / |dy| below it to be found at
// all. With dx 10, a dy of 60 gives 0.167 and passes, while 50 gives 0.2 and does not.
struct side_best {
    double slope = 0.2;
    double dy = 0;
    bool found = false;
    fixed x = 0, y = 0;
    const segment* seg = nullptr;
};

void consider(side_best* b, const kq_fixed_point& p, double dx, double dy, const segment* seg) {
    if (dy == 0) return;
    const double slope = std::fabs(dx) / std::fabs(dy);
    // Equal slopes go to the taller tangent; the found test keeps a slope of exactly 0.2 from
    // passing as a tie.
    if (slope < b->slope || (b->found && slope == b->slope && std::fabs(dy) > b->dy)) {
        b->slope = slope;
        b->dy = std::fabs(dy);
        b->found = true;
        b->x = p.x;
        b->y = p.y;
        b->seg = seg;
    }
}

// Offers the tangents of one side of t to best. A line is offered whole, a curve only by the
// tangents at those of its ends that lie within the height of t.
void examine_side(side_best* best, const segment* side_seg, int dir, const kx_san_trap* t) {
    if (!side_seg) return;
    const segment* s = side_seg;
    // A segment stores its end point and starts at that of its predecessor. With a negative
    // direction the side is therefore the following segment, and after a closing line that is the
    // first one behind the subpath's start.
    if (dir < 0) {
        s = s->type == s_line_close ? static_cast<const line_close*>(s)->closed_subpath->next : s->next;
        if (!s) return;
    }
    kq_fixed_point start;
    if (s->type == s_start) {
        // The subpath's start point: the line from the closing segment's start.
        const auto* sp = static_cast<const subpath*>(s);
        const segment* last = sp->last_segment;
        if (last == sp || !last->prev) return;
        start = last->prev->point;
    } else if (s->prev) {
        start = s->prev->point;
    } else {
        start = subpath_of(s)->point;
    }
    if (s->type == s_curve) {
        const auto* c = static_cast<const curve*>(s);
        // The end tangents run towards the neighbouring control points; if such a point is level
        // with the end, dy is 0 and consider ignores it.
        if (start.y >= t->ybot && start.y <= t->ytop)
            consider(best, start, double{c->p1.x} - start.x, double{c->p1.y} - start.y, s);
        if (c->point.y >= t->ybot && c->point.y <= t->ytop)
            consider(best, c->point, double{c->point.x} - c->p2.x, double{c->point.y} - c->p2.y, s);
    } else {
        consider(best, start, double{s->point.x} - start.x, double{s->point.y} - start.y, s);
    }
}

// Climbs from first to last, collecting the best tangent of each side in mask (1 left, 2 right, 3
// both), and calls the handler once if every requested side has one. A missing tangent is no
// error, just no stem. The stem is a local variable, so the handler must copy what it wants to
// keep.
int hint_by_tangent(kx_device_spot_analyzer* sa, int mask, void* client, kx_san_trap* first, kx_san_trap* last,
                    kx_san_stem_handler handler, double /*width*/) {
    kx_san_stem stem{};
    stem.x0 = first->xltop;
    stem.x1 = first->xrtop;
    stem.y0 = stem.y1 = first->ytop;
    side_best lb, rb;
    for (kx_san_trap* t = first; t;) {
        if (mask & 1) examine_side(&lb, t->l_seg, t->l_dir, t);
        if (mask & 2) examine_side(&rb, t->r_seg, t->r_dir, t);
        if (t == last) break;
        // This must choose the same neighbour as the caller did when it built the chain, or last
        // would not be met.
        t = upper_neighbour(t, mask == 2 ? 1 : 0);
    }
    if ((mask & 1) && !lb.found) return 0;
    if ((mask & 2) && !rb.found) return 0;
    if (mask & 1) {
        stem.x0 = lb.x;
        stem.y0 = lb.y;
        stem.l = lb.seg;
    }
    if (mask & 2) {
        stem.x1 = rb.x;
        stem.y1 = rb.y;
        stem.r = rb.seg;
    }
    stem.side_mask = mask;
    if (mask == 2) {
        // A right side within the left quarter of the extent gives no one-sided stem, nor does a
        // left side within the right quarter. For an extent of 0 to 400, x1 below 100 or x0 above
        // 300 is dropped. The sums use 64 bits because four times a coordinate may not fit in
        // fixed.
        if (std::int64_t{stem.x1} * 4 < 3 * std::int64_t{sa->xmin} + sa->xmax) return 0;
        // The side without a tangent is placed 1000 units outside the extent, clear of the whole
        // shape.
        stem.x0 = static_cast<fixed>(std::int64_t{sa->xmin} - 1000);
    } else if (mask == 1) {
        if (std::int64_t{stem.x0} * 4 > 3 * std::int64_t{sa->xmax} + sa->xmin) return 0;
        stem.x1 = static_cast<fixed>(std::int64_t{sa->xmax} + 1000);
    }
    const int code = handler(client, &stem);
    return code < 0 ? code : 0;
}

// Builds chains in which each trapezoid has one contact above, its successor has one below, both
// are steep and their edges meet exactly. Members are marked visited so that none starts a shorter
// chain of its own.
int generate_two_sided(kx_device_spot_analyzer* sa, void* client, kx_san_stem_handler handler) {
    if (!sa->trap_current) return 0;
    for (kx_san_trap* t0 = sa->trap_buffer;; t0 = t0->link) {
        if (!t0->visited && both_steep(t0)) {
            kx_san_trap* t = t0;
            while (one_contact(t)) {
                kx_san_trap* u = t->upper->upper;
                if (both_steep(u) && u->lower_count == 1 && u->xlbot == t->xltop && u->xrbot == t->xrtop) {
                    u->visited = 1;
                    t = u;
                } else {
                    if (!both_steep(u)) u->visited = 1;
                    break;
                }
            }
            // L is the length of the chain's middle line and A its area, so A / L is the mean
            // width. The chain counts as a stem if it is longer than half that width: at width 40,
            // a height of 30 passes (30 > 20) and 15 does not.
            double L = 0, A = 0;
            for (kx_san_trap* c = t0;; c = c->upper->upper) {
                const double h = double{c->ytop} - c->ybot;
                const double mt = (double{c->xltop} + c->xrtop) / 2, mb = (double{c->xlbot} + c->xrbot) / 2;
                L += std::hypot(mt - mb, h);
                A += (double{c->xrbot} + c->xrtop - c->xlbot - c->xltop) * h / 2;
                if (c == t) break;
            }
            if (L > 0 && L > 0.5 * A / L) {
                const int code = hint_by_tangent(sa, 3, client, t0, t, handler, A / L);
                if (code < 0) return code;
            }
            t0->visited = 1;
        }
        // Records beyond trap_current belong to an earlier set, so the walk ends here and not at
        // the end of the list.
        if (t0 == sa->trap_current) break;
    }
    return 0;
}

bool side_steep(const kx_san_trap* t, int pass) { return pass ? right_steep(t) : left_steep(t); }
bool has_flag(const kx_san_trap* t, int pass) { return pass ? t->r != 0 : t->l != 0; }

// Follows the outer left edge of the shape in pass 0 and the outer right edge in pass 1, using
// only trapezoids that are outermost in their band on that side.
int generate_one_sided(kx_device_spot_analyzer* sa, void* client, kx_san_stem_handler handler) {
    if (!sa->trap_current) return 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (kx_san_trap* t0 = sa->trap_buffer;; t0 = t0->link) {
            if (!t0->visited && has_flag(t0, pass) && side_steep(t0, pass)) {
                kx_san_trap* t = t0;
                for (;;) {
                    kx_san_trap* u = upper_neighbour(t, pass);
                    if (!u || !has_flag(u, pass)) break;
                    if (!side_steep(u, pass)) {
                        u->visited = 1;
                        break;
                    }
                    // The edge must go on from the very same x. After a jump the upper trapezoid
                    // stays unvisited and can start its own chain.
                    if (pass ? u->xrbot != t->xrtop : u->xlbot != t->xltop) break;
                    u->visited = 1;
                    t = u;
                }
                if (has_flag(t, pass)) {
                    const int code = hint_by_tangent(sa, pass ? 2 : 1, client, t0, t, handler, 0);
                    if (code < 0) return code;
                }
            }
            if (t0 == sa->trap_current) break;
        }
        // The marks are cleared after each pass, since a trapezoid used for the left edge may also
        // carry the right one.
        for (kx_san_trap* t = sa->trap_buffer; t; t = t == sa->trap_current ? nullptr : t->link) t->visited = 0;
    }
    return 0;
}

}  // namespace

// A negative code from the handler ends the search and is returned; other codes let it continue,
// and the result is then 0.
int kx_san_generate_stems(kx_device_spot_analyzer* sa, int one_sided, void* client, kx_san_stem_handler handler) {
    return one_sided ? generate_one_sided(sa, client, handler) : generate_two_sided(sa, client, handler);
}

}  // namespace corvane
