// Graphics state: construction with all defaults, gsave and grestore,
// free-standing copies, freeing, and the small state operators.
#include "base/state/gstate.h"

#include <cstring>
#include <utility>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"
#include "base/device/device_filter.h"
#include "base/path/path.h"
#include "base/pattern/pattern.h"
#include "base/state/coord_ops.h"
#include "base/state/state_null_device.h"

namespace corvane {

// Builds, pushes, pops, copies and frees graphics states held as a chain of levels linked through
// saved. alloc_parts makes the records a level owns and free_parts drops them; state_clone, behind
// kq_gsave and kq_state_copy, copies the whole record bit by bit and then gives one side new
// parts, while copy_state_into fills an existing state for the three gstate operators. Because the
// copies are bitwise, each path must then settle who holds every pointer and count, and
// free_contents is the matching release. Popping with kq_grestore_only empties the current record
// and moves the saved record's contents into it, so the caller's kq_state pointer stays valid
// through gsave and grestore.
const kq_struct_type_t st_kq_state = kq_make_struct_type<kq_state>("kq_state");

namespace {

// The records a level owns besides itself.
struct state_parts {
    // These pointers mirror the members of the same names in kq_state, so that a full set can be
    // built or dropped apart from any state.
    corvane::path* path;
    corvane::clip_path* clip_path;
    corvane::clip_path* effective_clip_path;
    // Nonzero means effective_clip_path is only an alias and must not be freed through this
    // member.
    int effective_clip_shared;
    kq_client_color* client_color[2];
    kx_device_color* device_color[2];
};

// Accepts a partly filled set, skipping null entries. It leaves the set empty, which free_contents
// uses to put nulls back into the state.
void free_parts(state_parts* parts, kq_memory_t* memory, const char* cname) {
    for (int i = 0; i < 2; ++i) {
        if (parts->device_color[i]) kq_free_object(memory, parts->device_color[i], cname);
        if (parts->client_color[i]) kq_free_object(memory, parts->client_color[i], cname);
    }
    // Without the shared test, an effective clip that aliases clip_path would be freed twice, here
    // and just below.
    if (parts->effective_clip_path && !parts->effective_clip_shared)
        kx_cpath_free(parts->effective_clip_path, cname);
    if (parts->clip_path) kx_cpath_free(parts->clip_path, cname);
    if (parts->path) kx_path_free(parts->path, cname);
    *parts = state_parts{};
}

// Allocates the parts of a new level: empty, or sharing the path and clip
// contents of `from`.  0 or -25 (nothing stays allocated).
int alloc_parts(state_parts* parts, kq_memory_t* memory, const kq_state* from, const char* cname) {
    *parts = state_parts{};
    for (int i = 0; i < 2; ++i) {
        parts->client_color[i] = kq_alloc_struct_object<kq_client_color>(memory, &st_client_color, cname);
        parts->device_color[i] = kq_alloc_struct_object<kx_device_color>(memory, &st_device_color, cname);
        // Stopping early is enough: the set was cleared first, so records not reached are null and
        // the check at the end sees them.
        if (!parts->client_color[i] || !parts->device_color[i]) break;
    }
    // Only the path comes from the stable allocator; the clip paths and colour records come from
    // memory itself.
    kq_memory_t* stable = kq_memory_stable(memory);
    if (from) {
        parts->path = kx_path_alloc_shared(from->path, stable, "gstate_alloc_parts(path)");
        parts->clip_path = kx_cpath_alloc_shared(from->clip_path, memory, "gstate_alloc_parts(clip_path)");
    } else {
        parts->path = kx_path_alloc(stable, "kq_state_alloc(path)");
        parts->clip_path = kx_cpath_alloc(memory, "kq_state_alloc(clip_path)");
    }
    if (parts->clip_path) {
        // With no source, or a source whose effective clip is an alias, the new level's effective
        // clip aliases its own new clip path. Otherwise it gets a separate record sharing the
        // source's contents.
        if (!from || from->effective_clip_shared) {
            parts->effective_clip_path = parts->clip_path;
            parts->effective_clip_shared = 1;
        } else {
            parts->effective_clip_path = kx_cpath_alloc_shared(
                from->effective_clip_path, memory, "gstate_alloc_parts(effective_clip_path)");
            parts->effective_clip_shared = 0;
        }
    }
    if (!parts->client_color[0] || !parts->device_color[0] || !parts->client_color[1] ||
        !parts->device_color[1] || !parts->path || !parts->clip_path || !parts->effective_clip_path) {
        // One failed allocation releases the whole set, so callers have nothing to clean up on a
        // negative result.
        free_parts(parts, memory, cname);
        return kq_error_vmerror;
    }
    return 0;
}

// Installs the parts in a state record.
void set_parts(kq_state* pgs, const state_parts& parts) {
    // The pointers are overwritten without freeing anything, so the old parts must already have
    // been released or handed to another level.
    pgs->path = parts.path;
    pgs->clip_path = parts.clip_path;
    pgs->effective_clip_path = parts.effective_clip_path;
    pgs->effective_clip_shared = parts.effective_clip_shared;
    for (int i = 0; i < 2; ++i) {
        pgs->color[i].client_color = parts.client_color[i];
        pgs->color[i].device_color = parts.device_color[i];
    }
}

// Returns the state's own pointers, not copies: the state and the result name the same records
// until one of them is changed.
state_parts get_parts(const kq_state* pgs) {
    state_parts parts;
    parts.path = pgs->path;
    parts.clip_path = pgs->clip_path;
    parts.effective_clip_path = pgs->effective_clip_path;
    parts.effective_clip_shared = pgs->effective_clip_shared;
    for (int i = 0; i < 2; ++i) {
        parts.client_color[i] = pgs->color[i].client_color;
        parts.device_color[i] = pgs->color[i].device_color;
    }
    return parts;
}

// Counts of both colour sets' spaces.
void adjust_color_counts(kq_state* pgs, int delta) {
    cs_adjust_counts_icc(pgs, delta);
    // The second set is counted by bringing it into the in-use position for a moment. The second
    // swap restores the order, which is why even a source state must be passed as non-const.
    kq_swapcolors_quick(pgs);
    cs_adjust_counts_icc(pgs, delta);
    kq_swapcolors_quick(pgs);
}

void free_dash(kq_state* pgs, const char* cname) {
    kx_dash_params& dash = pgs->line_params.dash_params;
    if (dash.pattern) kq_free_object(pgs->memory, dash.pattern, cname);
    dash.pattern = nullptr;
    dash.pattern_size = 0;
}

// Releases everything a level owns or counts.  Safe on a partly built
// state (its record zeroed first).
void free_contents(kq_state* pgs) {
    // The view clip, the saved link and the record itself are left to the caller. Pointers are
    // cleared as they are released, so the record holds none of them afterwards.
    const char* const cname = "gstate_free_contents";
    if (pgs->device) {
        rc_decrement(pgs->device, cname);
        pgs->device = nullptr;
    }
    clip_stack_rc_adjust(pgs->clip_stack, -1, cname);
    pgs->clip_stack = nullptr;
    rc_decrement(pgs->filter_stack, cname);
    pgs->filter_stack = nullptr;
    for (kq_state_color& set : pgs->color) {
        // The level's count of what its colour references (a pattern).
        if (set.color_space && set.client_color)
            set.color_space->type->adjust_color_count(set.client_color, set.color_space, -1);
        // The space is dropped only after the colour's count, because that adjustment is reached
        // through the space's type.
        rc_decrement_cs(set.color_space, cname);
        set.color_space = nullptr;
    }
    if (pgs->client_data && pgs->client_procs.free) pgs->client_procs.free(pgs->client_data, pgs->memory);
    pgs->client_data = nullptr;
    free_dash(pgs, cname);
    state_parts parts = get_parts(pgs);
    // Freed by way of a local set, which comes back empty; installing it then clears the part
    // pointers in the state.
    free_parts(&parts, pgs->memory, cname);
    set_parts(pgs, parts);
    kq_imager_state_release(pgs);
}

// Frees the view clip when no older level refers to the same one.
void free_view_clip(kq_state* pgs) {
    // gsave copies the view clip pointer without counting it, so several levels may hold the same
    // one. When levels 2, 1 and 0 share a clip and the chain is freed from the newest, levels 2
    // and 1 pass over it and level 0 frees it.
    if (pgs->view_clip && !(pgs->saved && pgs->saved->view_clip == pgs->view_clip))
        kx_cpath_free(pgs->view_clip, "kq_state_free(view_clip)");
    pgs->view_clip = nullptr;
}

// Makes a copy of a state: the work behind gsave and free-standing copies.
// For gsave the source keeps the new parts and the copy (the saved level)
// the old ones.  None on failure, with the source unchanged.
kq_state* state_clone(kq_state* pfrom, kq_memory_t* memory, const char* cname,
                      kq_state_copy_reason reason) {
    auto* pgs = static_cast<kq_state*>(kq_alloc_struct(memory, &st_kq_state, cname));
    if (!pgs) return nullptr;
    state_parts parts;
    // Everything that can fail is done before any count is raised or the source is touched, so the
    // error exits only free what was allocated here.
    if (alloc_parts(&parts, memory, pfrom, cname) < 0) {
        kq_free_object(memory, pgs, cname);
        return nullptr;
    }
    // This also copies the saved link, which is how the clone made by gsave stays attached to the
    // older levels. A bitwise copy is allowed because kq_state is asserted to be trivially
    // copyable.
    std::memcpy(static_cast<void*>(pgs), pfrom, sizeof *pgs);
    // The transparency stack stays with the source alone; kq_grestore_only carries it across a pop
    // for the same reason.
    pgs->transparency_stack = nullptr;
    pgs->memory = memory;
    // The copy's own dash storage.
    const kx_dash_params& fdash = pfrom->line_params.dash_params;
    kx_dash_params& dash = pgs->line_params.dash_params;
    if (fdash.pattern) {
        // The copied pointer still names the source's array, so it is cleared before kx_set_dash
        // gives the copy storage of its own.
        dash.pattern = nullptr;
        dash.pattern_size = 0;
        if (kx_set_dash(&dash, fdash.pattern, fdash.pattern_size, fdash.offset, memory) < 0) {
            free_parts(&parts, memory, cname);
            kq_free_object(memory, pgs, cname);
            return nullptr;
        }
    }
    // The copy's own client object.
    if (pfrom->client_data) {
        const kq_state_client_procs& procs = pfrom->client_procs;
        // Without an alloc procedure data stays null and code stays at kq_error_vmerror, so a
        // state that has client data but no allocator cannot be cloned.
        void* data = procs.alloc ? procs.alloc(memory) : nullptr;
        int code = kq_error_vmerror;
        if (data) {
            // copy_for is preferred because it learns the reason; copy comes next. With neither,
            // the object is kept as alloc returned it.
            code = procs.copy_for ? procs.copy_for(data, pfrom->client_data, reason)
                                  : procs.copy ? procs.copy(data, pfrom->client_data) : 0;
            if (code < 0 && procs.free) procs.free(data, memory);
        }
        if (code < 0) {
            if (dash.pattern && dash.pattern != fdash.pattern) kq_free_object(memory, dash.pattern, cname);
            free_parts(&parts, memory, cname);
            kq_free_object(memory, pgs, cname);
            return nullptr;
        }
        // The clone gets the new object and the source keeps its own, also for gsave. This is the
        // opposite of the parts, and kq_grestore_only swaps the objects back to make up for it.
        pgs->client_data = data;
    }
    kq_imager_state_copied(pgs);
    // The copied device pointer is a second reference. The clip stack and filter stack are not
    // counted here; kq_gsave and kq_state_copy each settle those in their own way.
    rc_increment(pgs->device);
    // The new records receive the source's colour values whichever side will own them, so both
    // sides hold equal colours after the hand-over.
    for (int i = 0; i < 2; ++i) {
        *parts.client_color[i] = *pfrom->color[i].client_color;
        *parts.device_color[i] = *pfrom->color[i].device_color;
    }
    if (reason == copy_for_gsave) {
        // The current level goes on with the new records; the saved level
        // keeps the ones the current level had.
        set_parts(pfrom, parts);
        // The dash array follows the same rule as the parts: the saved level takes the old array
        // and the current level goes on with the new one.
        std::swap(pfrom->line_params.dash_params.pattern, dash.pattern);
    } else {
        set_parts(pgs, parts);
    }
    // Both sides now refer to the same colour spaces and patterns, so one more count is needed;
    // either side would do, as their colours are equal.
    adjust_color_counts(pgs, 1);
    return pgs;
}

// Installs a new null device, unless the state has one already.
int install_null_device(kq_state* pgs) { return kx_state_install_null_device(pgs); }

}  // namespace

// ---- Construction -----------------------------------------------------------------

kq_state* kq_state_alloc(kq_memory_t* memory) {
    auto* pgs = kq_alloc_struct_object<kq_state>(memory, &st_kq_state, "kq_state_alloc");
    if (!pgs) return nullptr;
    state_parts parts;
    if (alloc_parts(&parts, memory, nullptr, "kq_state_alloc") < 0) {
        kq_free_object(memory, pgs, "kq_state_alloc");
        return nullptr;
    }
    set_parts(pgs, parts);
    pgs->saved = nullptr;
    // Assigning the template overwrites the whole imager part, including memory, so memory has to
    // be set after it.
    static_cast<kq_imager_state&>(*pgs) = kx_imager_state_template();
    pgs->memory = memory;
    bool ok = kq_imager_state_initialize(pgs, memory) >= 0;
    if (ok) {
        auto* ht = kq_alloc_struct_object<kq_halftone>(memory, &st_halftone, "kq_state_alloc(halftone)");
        if (ht) {
            // The halftone starts with one count, held by this state.
            rc_init_free(ht, memory, 1, rc_free_struct_only);
            ht->type = kq_ht_type_none;
            pgs->halftone = ht;
        }
        ok = ht != nullptr;
    }
    if (ok) {
        pgs->clip_stack = nullptr;
        pgs->view_clip = kx_cpath_alloc(memory, "kq_state_alloc(view_clip)");
        ok = pgs->view_clip != nullptr;
    }
    if (ok) {
        pgs->view_clip->rule = 0;   // inactive
        pgs->effective_clip_id = pgs->clip_path->id;
        pgs->effective_view_clip_id = 0;
        pgs->in_cachedevice = 0;
        // Each colour set starts as DeviceGray with the pure colour 1.
        ok = kx_set_device_color_1(pgs) >= 0;
        // kx_set_device_color_1 is run once for each set, with a swap between. The swap back is
        // made even after a failure, so the sets end in their usual places.
        kq_swapcolors_quick(pgs);
        ok = ok && kx_set_device_color_1(pgs) >= 0;
        kq_swapcolors_quick(pgs);
    }
    if (ok) {
        // The device is cleared before the null device is installed, and the setters that follow
        // run with a device in place.
        pgs->device = nullptr;
        pgs->font = pgs->root_font = nullptr;
        pgs->show_gstate = nullptr;
        pgs->filter_stack = nullptr;
        pgs->in_charpath = 0;
        pgs->level = 0;
        ok = install_null_device(pgs) >= 0 && kq_setalpha(pgs, 1.0) >= 0 &&
             kq_settransfer(pgs, kq_identity_transfer) >= 0 && kq_setflat(pgs, 1.0) >= 0 &&
             kq_setfilladjust(pgs, 0.3, 0.3) >= 0 && kq_setlimitclamp(pgs, 0) >= 0 &&
             kq_setstrokeadjust(pgs, 1) >= 0 && kq_initgraphics(pgs) >= 0;
    }
    // All failures meet here. kq_state_free can take the half-built state because members not yet
    // reached are still null.
    if (!ok) {
        kq_state_free(pgs);
        return nullptr;
    }
    return pgs;
}

// Stops at the first negative code and returns it; settings made before that point stay changed.
int kq_initgraphics(kq_state* pgs) {
    int code;
    if ((code = kq_initmatrix(pgs)) < 0 || (code = kx_path_new(pgs->path)) < 0 ||
        (code = kq_initclip(pgs)) < 0)
        return code;
    // The current point goes with the path.
    pgs->current_point_valid = 0;
    if ((code = kq_setlinewidth(pgs, 1.0)) < 0 || (code = kq_setlinecap(pgs, kq_cap_butt)) < 0 ||
        (code = kq_setlinejoin(pgs, kq_join_miter)) < 0 ||
        (code = kq_setcurvejoin(pgs, kq_join_curve_follows_line)) < 0 ||
        (code = kq_setdash(pgs, nullptr, 0, 0.0)) < 0 || (code = kq_setdashadapt(pgs, 0)) < 0 ||
        (code = kq_setdotlength(pgs, 0.0, 0)) < 0 || (code = kq_setdotorientation(pgs)) < 0 ||
        (code = kq_setmiterlimit(pgs, 10.0)) < 0)
        return code;
    pgs->log_op = kq_lop_default;
    return 0;
}

// ---- Levels --------------------------------------------------------------------------

int kq_gsave(kq_state* pgs) {
    // state_clone gives the clone the old parts, so pgs remains the current level and the clone
    // goes below it in the chain.
    kq_state* saved = state_clone(pgs, pgs->memory, "kq_gsave", copy_for_gsave);
    if (!saved) return kq_error_vmerror;
    // The clip stack belongs to the saved level from now on.
    pgs->clip_stack = nullptr;
    rc_increment(pgs->filter_stack);   // now held by both levels
    pgs->saved = saved;
    // A state that pointed to itself now points to the saved level, and so does the saved level.
    // kq_grestore_only turns this back into a self-reference.
    if (pgs->show_gstate == pgs) pgs->show_gstate = saved->show_gstate = saved;
    // Only the current level is raised: starting from level 0, the saved record keeps 0 and pgs
    // becomes 1, so a pop brings the old number back with the rest of the record.
    pgs->level += 1;
    return 0;
}

int kq_grestore_only(kq_state* pgs) {
    kq_state* saved = pgs->saved;
    if (!saved) return 1;
    const int prior_overprint = pgs->overprint;
    // A pattern cache first set in the current level is passed down, since the record copy below
    // would otherwise lose the pointer.
    if (!saved->pattern_cache) saved->pattern_cache = pgs->pattern_cache;
    // The current level's client object survives with the saved contents.
    void* own = pgs->client_data;
    void* saved_data = saved->client_data;
    // Say the current level holds object A and the saved one S. After the swap, S is copied into
    // A, free_contents releases S with the current level, and the record copy brings A back, now
    // with the saved values. Pointers to A held by the interpreter thus stay good.
    pgs->client_data = saved_data;
    saved->client_data = own;
    if (own && saved_data) {
        const kq_state_client_procs& procs = pgs->client_procs;
        if (procs.copy_for)
            procs.copy_for(own, saved_data, copy_for_grestore);
        else if (procs.copy)
            procs.copy(own, saved_data);
    }
    kx_transparency_state* tstack = pgs->transparency_stack;
    free_contents(pgs);
    // Everything the saved level owned moves here, including its own saved link, which shortens
    // the chain by one. Only the empty record is freed afterwards, not its contents.
    std::memcpy(static_cast<void*>(pgs), saved, sizeof *pgs);
    pgs->transparency_stack = tstack;
    // The restored pointer may name the saved record that is about to be freed, so it is
    // redirected to the current one first.
    if (pgs->show_gstate == saved) pgs->show_gstate = pgs;
    kq_free_object(pgs->memory, saved, "kq_grestore");
    // Overprint is worked out again if it was on before or is on now, since the restored colour
    // may call for a different result.
    if (prior_overprint || pgs->overprint) return kq_do_set_overprint(pgs);
    return 0;
}

int kq_grestore(kq_state* pgs) {
    if (pgs->saved) {
        int code = kq_grestore_only(pgs);
        if (code < 0) return code;
        if (pgs->saved) return 0;
    }
    // Reached when there was nothing to pop or the bottom was just reached. With levels 1 and 0,
    // the pop leaves level 0 and the new gsave makes it level 1 again over a fresh saved copy.
    return kq_gsave(pgs);
}

int kq_grestoreall(kq_state* pgs) {
    if (!pgs->saved) return kq_gsave(pgs);
    // Stops while one saved level is left. From level 3 it pops to 2 and then to 1; the last
    // kq_grestore pops to 0 and saves again, ending at level 1.
    while (pgs->saved->saved) {
        int code = kq_grestore(pgs);
        if (code < 0) return code;
    }
    return kq_grestore(pgs);
}

kq_state* kq_state_copy(kq_state* pgs, kq_memory_t* memory) {
    // A free-standing copy has no view clip of its own.
    corvane::clip_path* view_clip = pgs->view_clip;
    // Hidden during the clone so that the bitwise copy gets a null view clip, then put back
    // whether or not the clone succeeded.
    pgs->view_clip = nullptr;
    kq_state* copy = state_clone(pgs, memory, "kq_gstate", copy_for_gstate);
    pgs->view_clip = view_clip;
    if (!copy) return nullptr;
    // The copy holds the clip stack and filter stack alongside the source, so each gains a count;
    // kq_gsave instead hands the clip stack over.
    clip_stack_rc_adjust(copy->clip_stack, 1, "kq_state_copy");
    rc_increment(copy->filter_stack);
    copy->saved = nullptr;
    copy->show_gstate = pgs->show_gstate == pgs ? copy : nullptr;
    return copy;
}

kq_state* kq_gstate(kq_state* pgs) { return kq_state_copy(pgs, pgs->memory); }

int kq_state_free(kq_state* pgs) {
    if (!pgs) return 0;
    // Must come while the saved link and the older level are still valid, because the ownership
    // test reads both.
    free_view_clip(pgs);
    free_contents(pgs);
    kq_free_object(pgs->memory, pgs, "kq_state_free");
    return 0;
}

int kq_state_free_chain(kq_state* pgs) {
    while (pgs) {
        // The link is read before the record goes. Freeing from newest to oldest lets
        // free_view_clip compare with a level that still exists.
        kq_state* saved = pgs->saved;
        kq_state_free(pgs);
        pgs = saved;
    }
    return 0;
}

// ---- Copying one state into another ------------------------------------------------

namespace {

// Replaces the contents of `to` by those of `from`.  `to` keeps its memory,
// its saved link, its own path, clip and colour records (whose contents are
// assigned), its dash storage, its client object (filled with copy_for for
// the reason), its view clip and its transparency stack.  References are
// taken before the old ones are dropped, so copying a state into itself or
// into a level sharing its objects is safe.
int copy_state_into(kq_state* to, kq_state* from, kq_state_copy_reason reason) {
    if (to == from) return 0;
    // What can fail comes first, while `to` is still whole.
    int code = kx_path_assign_preserve(to->path, from->path);
    if (code < 0) return code;
    code = kx_cpath_assign_preserve(to->clip_path, from->clip_path);
    if (code < 0) return code;
    const kx_dash_params& fdash = from->line_params.dash_params;
    // Works on a local copy that starts with the target's storage. Only the pattern and its size
    // are written back; the other dash members arrive with the record copy below.
    kx_dash_params dash = to->line_params.dash_params;
    code = kx_set_dash(&dash, fdash.pattern, fdash.pattern_size, fdash.offset, to->memory);
    if (code < 0) return code;
    to->line_params.dash_params.pattern = dash.pattern;   // storage the target owns
    to->line_params.dash_params.pattern_size = dash.pattern_size;
    // The target's object is filled only when both sides have one; otherwise the target keeps what
    // it had, even if that is null.
    if (to->client_data && from->client_data) {
        const kq_state_client_procs& procs = from->client_procs;
        code = procs.copy_for ? procs.copy_for(to->client_data, from->client_data, reason)
               : procs.copy   ? procs.copy(to->client_data, from->client_data)
                              : 0;
        if (code < 0) return code;
    }

    // Counted references: the new ones first.
    rc_increment(from->device);
    rc_increment(from->filter_stack);
    clip_stack_rc_adjust(from->clip_stack, 1, "kq_copygstate");
    // Raising the source's counts before lowering the target's keeps a colour space or pattern
    // alive when both states share it and the target held the last other count.
    adjust_color_counts(from, 1);
    adjust_color_counts(to, -1);
    clip_stack_rc_adjust(to->clip_stack, -1, "kq_copygstate");
    rc_decrement(to->filter_stack, "kq_copygstate");
    rc_decrement(to->device, "kq_copygstate");
    // Called before the record copy, while the target's old imager members can still be read.
    kq_imager_state_pre_assign(to, from);

    // An effective clip of its own is dropped: the next drawing computes it
    // again from the assigned clip (and the target's view clip).
    if (!to->effective_clip_shared) kx_cpath_free(to->effective_clip_path, "kq_copygstate");
    for (int i = 0; i < 2; ++i) {
        *to->color[i].client_color = *from->color[i].client_color;
        *to->color[i].device_color = *from->color[i].device_color;
    }
    // Taken before the copy so that the target's own records, which already hold the new contents,
    // can be put back over the source's pointers.
    const state_parts parts = get_parts(to);
    // A plain snapshot that owns nothing; it serves to return the members the target must keep.
    kq_state keep = *to;
    std::memcpy(static_cast<void*>(to), from, sizeof *to);
    set_parts(to, parts);
    // This replaces the effective clip pointer in the saved parts, which may name the record just
    // freed above.
    to->effective_clip_path = to->clip_path;
    to->effective_clip_shared = 1;
    // The copied ids describe the source's effective clip, not the one now installed, so both are
    // cleared.
    to->effective_clip_id = 0;
    to->effective_view_clip_id = 0;
    to->memory = keep.memory;
    to->saved = keep.saved;
    to->client_data = keep.client_data;
    to->view_clip = keep.view_clip;
    to->transparency_stack = keep.transparency_stack;
    // Without this, both states would name the source's dash array and each would free it.
    to->line_params.dash_params.pattern = keep.line_params.dash_params.pattern;
    to->line_params.dash_params.pattern_size = keep.line_params.dash_params.pattern_size;
    // A source that pointed to itself yields a target that points to itself, not one that points
    // back to the source.
    to->show_gstate = from->show_gstate == from ? to : keep.show_gstate;
    // For the other two reasons the level number comes from the source along with the rest of the
    // record.
    if (reason == copy_for_setgstate) to->level = keep.level;
    return 0;
}

}  // namespace

int kq_setgstate(kq_state* pgs, kq_state* pfrom) {
    // Read first, because the copy overwrites it.
    const int prior_overprint = pgs->overprint;
    const int code = copy_state_into(pgs, pfrom, copy_for_setgstate);
    if (code < 0) return code;
    if (pgs->overprint != prior_overprint) return kq_do_set_overprint(pgs);
    return 0;
}

int kq_copygstate(kq_state* pto, kq_state* pfrom) {
    return copy_state_into(pto, pfrom, copy_for_copygstate);
}

int kq_currentgstate(kq_state* pto, kq_state* pgs) {
    const int code = copy_state_into(pto, pgs, copy_for_currentgstate);
    if (code < 0) return code;
    free_view_clip(pto);
    return 0;
}

// ---- Save-level pair -----------------------------------------------------------------

kq_state* kq_gsave_for_save(kq_state* pgs) {
    clip_path* old_view = pgs->view_clip;
    clip_path* view = nullptr;
    if (old_view) {
        // Allocated before the gsave, so a failure here leaves the chain as it was.
        view = kx_cpath_alloc_shared(old_view, pgs->memory, "kq_gsave_for_save(view_clip)");
        if (!view) return nullptr;
    }
    if (kq_gsave(pgs) < 0) {
        if (view) kx_cpath_free(view, "kq_gsave_for_save(view_clip)");
        return nullptr;
    }
    if (view) {
        if (pgs->effective_clip_path == old_view) {
            pgs->effective_clip_path = view;
            pgs->effective_clip_shared = 1;
        }
        // The saved level keeps the old view clip and the current one gets the shared copy, so the
        // two can be released independently.
        pgs->view_clip = view;
    }
    // The saved level leaves the chain: the caller keeps it.
    kq_state* saved = pgs->saved;
    // With no saved link, the current level acts as the bottom: kq_grestore cannot pop past the
    // save point and only saves again.
    pgs->saved = nullptr;
    return saved;
}

int kq_grestoreall_for_restore(kq_state* pgs, kq_state* saved) {
    int code;
    // kq_grestore would not do here: at the bottom it pushes a new level, so saved would never
    // become null and the loop would not end.
    while (pgs->saved) {
        if ((code = kq_grestore_only(pgs)) < 0) return code;
    }
    // No pattern cache is kept by this library: nothing to empty here.
    pgs->saved = saved;
    // The view clip kq_gsave_for_save installed belongs to this level only.
    clip_path* view = pgs->view_clip;
    if ((code = kq_grestore_only(pgs)) < 0) return code;
    // The remembered clip is freed only if neither the restored level nor the one below it still
    // uses it.
    if (view && view != pgs->view_clip && !(pgs->saved && pgs->saved->view_clip == view))
        kx_cpath_free(view, "kq_grestoreall_for_restore(view_clip)");
    // Pops one level more, or saves again if the restored level is the bottom, so a saved level
    // remains on success.
    return kq_grestore(pgs);
}

// ---- Compatibility flag ----------------------------------------------------------------

void kq_setcpsimode(kq_memory_t* memory, int flag) {
    // Any nonzero flag is stored as true. With no library context the call does nothing, and
    // reading the flag then gives 0.
    if (kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory)) ctx->cpsi_mode = flag != 0;
}

int kq_currentcpsimode(const kq_memory_t* memory) {
    const kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(memory);
    return ctx ? ctx->cpsi_mode : 0;
}

// ---- Client data and accessors -------------------------------------------------------

void kq_state_set_client(kq_state* pgs, void* data, const kq_state_client_procs* procs,
                         int client_pattern_streams) {
    // The pointer is taken as it is, and free_contents later passes it to the free procedure. The
    // procedures are copied by value, so the caller's table need not outlive the call, but procs
    // must not be null.
    pgs->client_data = data;
    pgs->client_procs = *procs;
    pgs->client_pattern_streams = client_pattern_streams;
}

void* kq_state_client_data(const kq_state* pgs) { return pgs->client_data; }
kq_memory_t* kq_state_memory(const kq_state* pgs) { return pgs->memory; }
kq_state* kq_state_saved(const kq_state* pgs) { return pgs->saved; }

kq_state* kq_state_swap_saved(kq_state* pgs, kq_state* new_saved) {
    kq_state* old = pgs->saved;
    pgs->saved = new_saved;
    return old;
}

// Later frees of the record, its colour records and its dash array go through whichever allocator
// is installed at that time.
kq_memory_t* kq_state_swap_memory(kq_state* pgs, kq_memory_t* memory) {
    kq_memory_t* old = pgs->memory;
    pgs->memory = memory;
    return old;
}

// ---- Small state operators -----------------------------------------------------------

int kq_setoverprint(kq_state* pgs, int overprint) {
    const int prior = pgs->overprint;
    pgs->overprint = overprint;
    if (prior != overprint) return kq_do_set_overprint(pgs);
    return 0;
}
int kq_currentoverprint(const kq_state* pgs) { return pgs->overprint; }

int kq_setoverprintmode(kq_state* pgs, int mode) {
    if (mode < 0 || mode > 1) return kq_error_rangecheck;
    pgs->overprint_mode = mode;
    // While overprint is off the mode is only stored. When it is on, the work is skipped if the
    // effective mode already matches.
    if (pgs->overprint && pgs->effective_overprint_mode != mode) return kq_do_set_overprint(pgs);
    return 0;
}
int kq_currentoverprintmode(const kq_state* pgs) { return pgs->overprint_mode; }

int kq_do_set_overprint(kq_state* pgs) {
    // Overprint is decided by the colour space (a pattern colour by its
    // pattern, whose colour space has a negative component count).
    const kq_color_space* pcs = pgs->color[0].color_space;
    // With no colour space or no device there is nothing to work out, and this counts as success.
    if (!pcs || !pgs->device) return 0;
    const kq_client_color* pcc = pgs->color[0].client_color;
    if (kq_color_space_num_components(pcs) < 0 && pcc && pcc->pattern) {
        const kq_pattern_type* type = pcc->pattern->type;
        return type && type->set_color ? type->set_color(pcc, pgs) : 0;
    }
    pcs->type->set_overprint(pcs, pgs);
    return 0;
}

int kq_setrenderingintent(kq_state* pgs, int ri) {
    if (ri < 0 || ri > 3) return kq_error_rangecheck;
    pgs->rendering_intent = ri;
    return 0;
}
int kq_currentrenderingintent(const kq_state* pgs) { return pgs->rendering_intent; }

int kq_setfilladjust(kq_state* pgs, double adjust_x, double adjust_y) {
    // Limits each value to the range 0 to fixed_half: -1 gives 0, 0.3 is converted, and both 0.5
    // and 0.7 give fixed_half.
    auto to_fixed = [](double v) -> fixed {
        if (!(v > 0)) return 0;   // also NaN
        if (v >= 0.5) return fixed_half;
        return float2fixed(v);
    };
    pgs->fill_adjust = {to_fixed(adjust_x), to_fixed(adjust_y)};
    return 0;
}

int kq_currentfilladjust(const kq_state* pgs, kq_point* adjust) {
    adjust->x = fixed2double(pgs->fill_adjust.x);
    adjust->y = fixed2double(pgs->fill_adjust.y);
    return 0;
}

int kq_setlimitclamp(kq_state* pgs, int clamp) {
    pgs->limit_clamp = clamp;
    return 0;
}
int kq_currentlimitclamp(const kq_state* pgs) { return pgs->limit_clamp; }

int kq_settextrenderingmode(kq_state* pgs, int mode) {
    pgs->text_rendering_mode = mode;
    return 0;
}
int kq_currenttextrenderingmode(const kq_state* pgs) { return pgs->text_rendering_mode; }

int kq_setalpha(kq_state* pgs, double alpha) {
    // Written as a negated test so that NaN, which fails every comparison, lands in the zero
    // branch. In range, the product is cut off, not rounded: 0.5 gives 32767.5 and stores 32767,
    // which kq_currentalpha returns as slightly under 0.5.
    if (!(alpha >= 0))
        pgs->alpha = 0;   // also NaN
    else if (alpha > 1)
        pgs->alpha = 65535;
    else
        pgs->alpha = static_cast<std::uint16_t>(alpha * 65535);
    // The device colour in use was made under the old alpha, so it is reset; the other set's is
    // left alone.
    color_set_null(pgs->color[0].device_color);
    return 0;
}
float kq_currentalpha(const kq_state* pgs) { return static_cast<float>(pgs->alpha / 65535.0); }

// Exchanges the pointers and flags that go with each set, not the colour records, and works out
// nothing anew. Two calls in a row restore the state, which adjust_color_counts and kq_state_alloc
// rely on.
void kq_swapcolors_quick(kq_state* pgs) {
    std::swap(pgs->color[0], pgs->color[1]);
    std::swap(pgs->cie_joint_caches, pgs->cie_joint_caches_alt);
    std::swap(pgs->component_map, pgs->component_map_alt);
    std::swap(pgs->overprint, pgs->overprint_alt);
    std::swap(pgs->overprint_mode, pgs->overprint_mode_alt);
    std::swap(pgs->effective_overprint_mode, pgs->effective_overprint_mode_alt);
}

int kq_swapcolors(kq_state* pgs) {
    const int prior = pgs->overprint;
    kq_swapcolors_quick(pgs);
    // Skipped only when overprint is off in both sets; otherwise the set now in use has to be
    // evaluated for the device.
    if (prior || pgs->overprint) return kq_do_set_overprint(pgs);
    return 0;
}

std::uint64_t kx_get_clip_path_id(const kq_state* pgs) { return pgs->clip_path->id; }

}  // namespace corvane
