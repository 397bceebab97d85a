// Band-list playback of compositors: the compositor loop and the queue.
//
// Compositor commands that follow one another are read into a queue; each
// class decides, when its compositor arrives, whether earlier ones are
// superseded (applied as idle) or kept.  The queue is applied to the target
// when a command arrives that the last queued class does not accept inside
// the loop; its devices then receive the drawing.
#include <cstring>

#include "base/clist/clist_playback.h"
#include "base/color/overprint.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/device/compositor.h"
#include "base/device/device.h"
#include "base/transparency/pdf14_trans.h"

namespace corvane {

namespace {

// Closing answers of is_closing.
enum : int {
    closing_append = 0,
    closing_append_then_idle = 1,
    // Here the whole queue is applied normally, whichever entry the class pointed at.
    closing_append_then_all = 2,
    closing_idle_then_append = 3,
    closing_replace = 4,
    // The new compositor is queued first, so it goes too when the entries back to the candidate
    // are dropped.
    closing_append_then_drop = 5,
    // Unlike the other idle answers, this one only marks the entries; they stay queued until a
    // later step applies or drops them.
    closing_append_mark_idle = 6,
};

void mark_idle(kq_composite_t* pcte) {
    // The overprint and transparency classes carry an idle flag.
    if (kq_is_overprint_compositor(pcte)) static_cast<kq_overprint_t*>(pcte)->idle = 1;
    pdf14trans_mark_idle(pcte);
}

// Takes an entry out without freeing it or its compositor; both pass to the caller. The
// neighbour's compositor link must be mended while e->prev is still set: taking B out of A, B, C
// relinks C's compositor to A's.
void unlink(clist_compositor_queue* q, clist_compositor_entry* e) {
    if (e->next) pdf14trans_queue_link(e->next->pcte, e->prev ? e->prev->pcte : nullptr);
    (e->prev ? e->prev->next : q->first) = e->next;
    (e->next ? e->next->prev : q->last) = e->prev;
    e->prev = e->next = nullptr;
}

// Queues a compositor; one that cannot be queued is freed.
int append(clist_compositor_queue* q, kq_composite_t* pcte, kq_memory_t* mem) {
    auto* e = static_cast<clist_compositor_entry*>(
        kq_alloc_bytes(mem, sizeof(clist_compositor_entry), "read_create_compositor(queue)"));
    if (!e) {
        // The queue takes over the caller's reference even when it fails, so callers return the
        // error without releasing the compositor again.
        rc_decrement(pcte, "read_create_compositor");
        return kq_error_vmerror;
    }
    e->pcte = pcte;
    e->next = nullptr;
    e->prev = q->last;
    // Must run before q->last moves to the new entry, since it passes on the compositor that was
    // last until now, or none for an empty queue.
    pdf14trans_queue_link(pcte, q->last ? q->last->pcte : nullptr);
    (q->last ? q->last->next : q->first) = e;
    q->last = e;
    return 0;
}

// Classes name compositors, while the queue works with entries. The match is by pointer, and a
// compositor that is not queued gives none.
clist_compositor_entry* entry_of(const clist_compositor_queue* q, const kq_composite_t* pcte) {
    for (clist_compositor_entry* e = q->first; e; e = e->next)
        if (e->pcte == pcte) return e;
    return nullptr;
}

// Drops entries from the last back to (and including) `to`, each after its
// adjust_ctm call; the first failure is returned.
int drop_back_to(clist_compositor_queue* q, clist_compositor_entry* to, int x0, int y0, kq_imager_state* pis,
                 kq_memory_t* mem) {
    int result = 0;
    while (q->last) {
        clist_compositor_entry* e = q->last;
        // Noted before the entry is freed. With no `to`, no entry matches and the loop empties the
        // queue.
        const bool done = e == to;
        unlink(q, e);
        kq_composite_t* pcte = e->pcte;
        kq_free_object(mem, e, "read_create_compositor(queue)");
        // After a failure the remaining entries are still unlinked and freed, but their adjust_ctm
        // is no longer called, so the first error is the one returned.
        if (pcte->type && pcte->type->procs.adjust_ctm && result == 0) {
            const int code = pcte->type->procs.adjust_ctm(pcte, x0, y0, pis);
            if (code < 0) result = code;
        }
        rc_decrement(pcte, "free_compositor");
        if (done) break;
    }
    return result;
}

// A compositor read in the loop: into the queue as its class decides (one
// that does not reach the queue is freed).
int queue_compositor(playback_state* pst, clist_compositor_queue* q, kq_composite_t* pcte) {
    // The class is offered the last queued compositor and, through the pointer, may choose another
    // or none. That choice becomes `from`, the entry where the answers below start.
    kq_composite_t* candidate = q->last ? q->last->pcte : nullptr;
    const auto is_closing = pcte->type->procs.is_closing;
    const int answer = is_closing ? is_closing(pcte, &candidate, pst->tdev) : closing_append;
    clist_compositor_entry* from = candidate ? entry_of(q, candidate) : nullptr;
    kx_device_clist* cdev = pst->cdev;
    int code = 0;
    switch (answer) {
        case closing_append: return append(q, pcte, pst->mem);
        case closing_append_then_idle:
        case closing_append_then_all:
            code = append(q, pcte, pst->mem);
            if (code < 0) return code;
            // The first entry may be the one just appended, so the new compositor is applied along
            // with those before it.
            if (answer == closing_append_then_all) from = q->first;
            // With no candidate there is nothing to close, and the new compositor simply waits in
            // the queue.
            if (!from) return 0;
            return execute_compositor_queue(cdev, &pst->target, &pst->tdev, &pst->imager, q, from, pst->x0, pst->y0,
                                            pst->mem, answer == closing_append_then_idle);
        case closing_idle_then_append:
            if (from) {
                // Entries before `from` stay queued, and the new compositor then goes in behind
                // them.
                code = execute_compositor_queue(cdev, &pst->target, &pst->tdev, &pst->imager, q, from, pst->x0,
                                                pst->y0, pst->mem, true);
                if (code < 0) {
                    // The new compositor is not in the queue yet, so freeing the queue later would
                    // not release it.
                    rc_decrement(pcte, "read_create_compositor");
                    return code;
                }
            }
            return append(q, pcte, pst->mem);
        case closing_replace:
            // An empty queue has nothing to replace and the new one is just appended; otherwise
            // the class must have named an entry that is really queued.
            if (q->first && (!from || (q->first == q->last && q->first != from))) {
                rc_decrement(pcte, "read_create_compositor");
                return kq_error_unregistered;
            }
            if (from) {
                // The replaced compositor is neither applied nor given its adjust_ctm call; only
                // its references and entry are released.
                unlink(q, from);
                rc_decrement(from->pcte, "free_compositor");
                kq_free_object(pst->mem, from, "read_create_compositor(queue)");
            }
            return append(q, pcte, pst->mem);
        case closing_append_then_drop:
            code = append(q, pcte, pst->mem);
            if (code < 0) return code;
            // Dropping starts at the compositor just appended. With A, B, C queued, B the
            // candidate and D new, D, C and B go and A remains. Without a candidate D stays
            // queued.
            return from ? drop_back_to(q, from, pst->x0, pst->y0, &pst->imager, pst->mem) : 0;
        case closing_append_mark_idle:
            code = append(q, pcte, pst->mem);
            if (code < 0) return code;
            // Without a candidate, q->last is the compositor just appended, so it alone is marked.
            for (clist_compositor_entry* e = from ? from : q->last; e; e = e->next) mark_idle(e->pcte);
            return 0;
        default:
            rc_decrement(pcte, "read_create_compositor");
            return kq_error_unregistered;
    }
}

// A command met inside the loop that the last queued class accepts: only
// maps and halftones may be played there.
int play_friendly(playback_state* pst, playback_buffer* cbuf, const std::uint8_t** pptr) {
    // The caller's position moves only when a command succeeds; after an error it still points at
    // the command's first byte.
    const std::uint8_t* p = *pptr;
    const std::uint8_t op = *p;
    // The top two bits of the second byte select the form of the command; the map form is the one
    // accepted here.
    if (op == band_op_misc && p + 1 < cbuf->end && (p[1] & 0xc0) == band_misc_map) {
        cmd_misc_op m{};
        const std::uint8_t* q = cmd_get_misc(p + 1, cbuf->end, &m);
        if (!q) return clist_playback_bad_op(pst, cbuf, op, p, kq_error_rangecheck);
        const int code = read_set_misc_map(m, &pst->imager, pst->mem);
        if (code < 0) return code;
        *pptr = q;
        return 0;
    }
    if (op == band_op_extended && p + 1 < cbuf->end) {
        if (p[1] == band_ext_halftone_size) {
            std::uint32_t size = 0;
            const std::uint8_t* q = cmd_get_w(p + 2, cbuf->end, &size);
            if (!q) return clist_playback_bad_op(pst, cbuf, op, p, kq_error_rangecheck);
            const int code = read_alloc_ht_buff(pst, size);
            if (code < 0) return code;
            *pptr = q;
            return 0;
        }
        if (p[1] == band_ext_halftone_segment) {
            const std::uint8_t* q = p + 2;
            const int code = read_ht_segment(pst, cbuf, &q);
            if (code < 0) return code;
            *pptr = q;
            return 0;
        }
    }
    // Reached when the class accepts a command that cannot be played here, or when its second byte
    // is not in the buffer.
    return kq_error_unregistered;
}

// Reached only once an error is already being returned, so the result of the adjust_ctm calls is
// ignored.
void free_queue(clist_compositor_queue* q, playback_state* pst) {
    drop_back_to(q, nullptr, pst->x0, pst->y0, &pst->imager, pst->mem);
}

// Bytes a compositor command may take: op, sub-code, identifier, record.
constexpr std::ptrdiff_t compositor_command_room = 3 + cmd_max_compositor_size + 1;

}  // namespace

const kq_composite_type* (*clist_compositor_lookup)(int comp_id) = kq_find_compositor;

int execute_compositor_queue(kx_device_clist* cdev, kx_device** ptarget, kx_device** ptdev, kq_imager_state* pis,
                             clist_compositor_queue* queue, clist_compositor_entry* from, int x0, int y0,
                             kq_memory_t* mem, bool idle) {
    while (from) {
        // Saved first because unlink clears the entry's links and the entry is then freed.
        clist_compositor_entry* next = from->next;
        unlink(queue, from);
        kq_composite_t* pcte = from->pcte;
        kq_free_object(mem, from, "read_create_compositor(queue)");
        from = next;
        const kq_composite_type_procs& procs = pcte->type->procs;
        // Marked before adjust_ctm and create_compositor, so both see the compositor as idle.
        if (idle) mark_idle(pcte);
        // Runs even without a target, so setup playback still makes the class's changes to the
        // imager state.
        int code = procs.adjust_ctm ? procs.adjust_ctm(pcte, x0, y0, pis) : 0;
        kx_device* target = *ptarget;
        kx_device* made = nullptr;
        if (!target) {
            // Setup-mode playback draws nothing: no device to put it on.
            rc_decrement(pcte, "read_create_compositor");
            if (code < 0) return code;
            continue;
        }
        if (code >= 0) {
            code = target->procs.create_compositor
                       ? target->procs.create_compositor(target, &made, pcte, pis, mem, cdev)
                       : kx_default_create_compositor(target, &made, pcte, pis, mem, cdev);
        }
        // No device, or the same device, means the compositor needs no new one and the current
        // target stays.
        if (code >= 0 && made && made != target) {
            // This reference belongs to the playback. It is given up when a later compositor
            // replaces the device, or by clist_playback_compositors_free at the end.
            rc_increment(made);
            // A device an earlier compositor made is no longer held here
            // (the new one holds it when it draws through it).
            if (target != queue->band_target) rc_decrement(target, "read_create_compositor(device)");
            *ptarget = made;
        }
        // Called after the target has been switched, so the class sees the device its own
        // compositor made.
        if (code >= 0 && procs.clist_read_update) code = procs.clist_read_update(pcte, cdev, *ptarget, pis, mem);
        rc_decrement(pcte, "read_create_compositor");
        *ptdev = *ptarget;
        // The failed compositor is already released; those after it remain in the queue for the
        // caller to free.
        if (code < 0) return code;
    }
    return 0;
}

int clist_play_compositor(playback_state* pst, playback_buffer* cbuf, std::uint8_t, const std::uint8_t** pptr) {
    // The loop starts at the command itself (the hook is given its sub-code).
    const std::uint8_t* p = *pptr - 1;
    // The screen phase is the band origin negated: a band at (0, 128) gets (0, -128), which keeps
    // halftone cells aligned with the page and not with the band.
    pst->imager.screen_phase[0] = pst->imager.screen_phase[1] = kq_int_point{-pst->x0, -pst->y0};
    clist_compositor_queue q{};
    q.band_target = pst->band_target;
    bool idle = false;
    int code = 0;
    for (;;) {
        // Near the end of the buffer the unread bytes are moved to its start, so p must be updated
        // by the refill. Once the stream has ended, the remaining bytes are used as they are.
        if (p >= cbuf->warn_limit && cbuf->end_status >= 0) {
            code = top_up_cbuf(cbuf, &p);
            if (code < 0) break;
        }
        if (p >= cbuf->end) break;
        const std::uint8_t op = *p;
        if (op == band_op_extended && p + 1 < cbuf->end && p[1] == band_ext_compositor) {
            // A compositor record can be longer than the margin warn_limit leaves, so the buffer
            // is refilled when the longest one might not fit.
            if (cbuf->end - p < compositor_command_room && cbuf->end_status >= 0) {
                code = top_up_cbuf(cbuf, &p);
                if (code < 0) break;
            }
            // The command byte, sub-code and identifier must be present before the identifier
            // selects a class.
            if (cbuf->end - p < 3) {
                code = clist_playback_bad_op(pst, cbuf, op, p, kq_error_rangecheck);
                break;
            }
            const kq_composite_type* type = clist_compositor_lookup(p[2]);
            if (!type || !type->procs.read) {
                code = kq_error_unknownerror;
                break;
            }
            kq_composite_t* pcte = nullptr;
            const int used = type->procs.read(&pcte, p + 3, static_cast<std::uint32_t>(cbuf->end - (p + 3)), pst->mem);
            if (used < 0 || used > cmd_max_compositor_size) {
                // A class may have made a compositor before its record was refused, and it has not
                // reached the queue.
                if (pcte) rc_decrement(pcte, "read_create_compositor");
                code = kq_error_rangecheck;
                break;
            }
            // The class reports only the bytes of its own record: with 5 used, p moves 8, past the
            // three leading bytes as well.
            p += 3 + used;
            // A record may be read without yielding a compositor; its bytes are skipped all the
            // same.
            if (pcte) {
                code = queue_compositor(pst, &q, pcte);
                if (code < 0) break;
            }
            continue;
        }
        // The end of a run does not end the loop, so compositors on both sides of it collect in
        // one queue.
        if (op == band_op_end_run) {
            ++p;
            continue;
        }
        if (op == band_op_end_page) {
            // No drawing follows on the page, so what is still queued is applied as idle. The
            // end-page command itself is left unread.
            idle = true;
            break;
        }
        const kq_composite_t* last = q.last ? q.last->pcte : nullptr;
        // Zero stands in when the second byte is not in the buffer.
        const std::uint8_t next = p + 1 < cbuf->end ? p[1] : 0;
        // With an empty queue there is no class to ask, so any other command ends the loop. It
        // stays unread and is played after the queue has been applied.
        if (!last || !last->type->procs.is_friendly || !last->type->procs.is_friendly(last, op, next)) break;
        code = play_friendly(pst, cbuf, &p);
        if (code < 0) break;
    }
    if (code >= 0) {
        code = execute_compositor_queue(pst->cdev, &pst->target, &pst->tdev, &pst->imager, &q, q.first, pst->x0,
                                        pst->y0, pst->mem, idle);
        if (code >= 0 && q.first) code = kq_error_unregistered;
    }
    // Entries are left only after a failure, here or in the loop, and are freed without being
    // applied.
    if (q.first) free_queue(&q, pst);
    *pptr = p;
    return code < 0 ? code : 0;
}

void clist_playback_compositors_free(playback_state* pst) {
    // Only the latest device is held here, as earlier ones were released when replaced. The band's
    // own target is not released.
    if (pst->target && pst->target != pst->band_target) {
        kx_device* dev = pst->target;
        // Both pointers return to the band's target before the release, so neither is left on a
        // device that may be freed by it.
        pst->target = pst->tdev = pst->band_target;
        rc_decrement(dev, "clist_playback_band(discard compositor)");
    }
}

}  // namespace corvane
