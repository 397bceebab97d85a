// The fill engine's state: initialisation for shading fills and for band-list
// playback, the colour stack and wedge pool, colour conversion and the
// choice made for every piece.
#include "base/shading/patch_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_link_cache.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/shading/function.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// min(resolutions) / 72 in fixed units (256 to a pixel), truncated.
fixed resolution_limit(const kx_device* dev) {
    // The smaller resolution sets the limit, so a pixel grid of 300 by 600 dpi gives 300 / 72 *
    // 256 = 1066 after truncation, and 72 dpi gives 256, exactly one pixel.
    const double res = std::min(dev->HWResolution[0], dev->HWResolution[1]);
    return static_cast<fixed>(res / 72 * 256);
}

}  // namespace

// Reads device, imager_state, color_space, num_components, function and rect, so the caller must
// set these first. On failure the code comes from alloc_patch_fill_memory, and
// term_patch_fill_state releases whatever was obtained by then.
int init_patch_fill_state(patch_fill_state* pfs) {
    const kq_color_space* pcs = pfs->color_space;
    const int n = pfs->num_components;
    kq_client_color lo{}, hi{};
    // Restricting absurdly low and high values makes the colour space reveal its own limits. A
    // component that the space clamps to -100..100 comes back as those two ends and gets a range
    // of 200.
    for (int i = 0; i < kq_client_color_max_components; ++i) {
        lo.paint.values[i] = -1000000;
        hi.paint.values[i] = 1000000;
    }
    kq_color_space_restrict_color(&lo, pcs);
    kq_color_space_restrict_color(&hi, pcs);
    pfs->component_range = kq_client_color{};
    // The range is a divisor in is_color_linear and is_color_constant. The floor of 1 keeps a
    // component whose two limits coincide from dividing by zero.
    for (int i = 0; i < n; ++i)
        pfs->component_range.paint.values[i] = std::max(hi.paint.values[i] - lo.paint.values[i], 1.0f);
    pfs->vectorizing = false;
    pfs->may_self_intersect = true;
    // Without a function the corner colours are blended directly, so patch_choose has no
    // monotonicity to test.
    pfs->monotonic = pfs->function == nullptr;
    pfs->function_arg_shift = 0;
    pfs->linear = false;
    pfs->inside_rect = false;
    pfs->color_arg_count = 1;
    // Pieces below one pixel are not worth splitting: a 36 dpi device would give 128, which is
    // raised to 256.
    pfs->subdivision_limit = std::max<fixed>(resolution_limit(pfs->device), 256);
    const kq_imager_state* pis = pfs->imager_state;
    pfs->flatness_fixed = static_cast<fixed>(pis->flatness * 256);
    // A smoothness of 0 would demand exact equality between colours and drive the splitting down
    // to the subdivision limit. The floor of 1/255 prevents that.
    pfs->smoothness = std::max(static_cast<double>(pis->smoothness), 1.0 / 255);
    pfs->color_stack_size = 0;
    pfs->color_stack_step = 0;
    // The null base also tells alloc_patch_fill_memory that it has to allocate the colour stack.
    pfs->color_stack_top = pfs->color_stack_base = pfs->color_stack_limit = nullptr;
    pfs->color_cache = nullptr;
    pfs->wedge_pool = pfs->wedge_free = nullptr;
    pfs->wedge_used = pfs->wedge_capacity = 0;
    pfs->splits_left = patch_split_budget(&pfs->rect);
    pfs->inner_sides = 0;
    // Linear fills write interpolated components straight to the device, so they stay forbidden
    // unless the device is separable and linear and its colour mapping reports that it does not
    // halftone. A missing procedure leaves them forbidden.
    pfs->linear_forbidden = true;
    if (pfs->device->color_info.separable_and_linear == kx_cinfo_sep_lin) {
        const kx_color_map_procs* procs = kx_get_cmap_procs(pis, pfs->device);
        if (procs && procs->is_halftoned && !procs->is_halftoned(pis, pfs->device)) pfs->linear_forbidden = false;
    }
    // Comes last because the allocation uses num_components for the slot size and linear_forbidden
    // to decide on the colour cache.
    return alloc_patch_fill_memory(pfs, pis->memory, pcs);
}

// Sets up a state whose colours are already device components. The null color_space and function
// steer the conversion and test routines into their playback branches, and monotonic and linear
// start true so that patch_choose goes straight to fill_linear. The rect must be set beforehand,
// since the split budget is taken from it.
int kx_init_patch_fill_state_for_clist(kx_device* dev, patch_fill_state* pfs, kq_memory_t* memory) {
    pfs->device = dev;
    pfs->imager_state = nullptr;
    pfs->color_space = nullptr;
    pfs->num_components = std::min(dev->color_info.num_components, shading_max_components);
    for (float& t : pfs->component_tolerance) t = 0;
    pfs->color_device = nullptr;
    pfs->color_link = nullptr;
    pfs->shading = nullptr;
    pfs->function = nullptr;
    pfs->function_arg_shift = 0;
    pfs->vectorizing = false;
    pfs->color_arg_count = 1;
    pfs->component_range = kq_client_color{};
    // Components here are frac31 values, so full scale is 2 to the power 31 rather than 1.
    for (int i = 0; i < pfs->num_components; ++i) pfs->component_range.paint.values[i] = 2147483648.0f;
    pfs->subdivision_limit = resolution_limit(dev);
    pfs->flatness_fixed = 0;
    pfs->smoothness = 0;
    pfs->may_self_intersect = false;
    pfs->monotonic = true;
    pfs->linear = true;
    pfs->linear_forbidden = false;
    pfs->inside_rect = false;
    pfs->color_stack_size = 0;
    pfs->color_stack_step = 0;
    pfs->color_stack_top = pfs->color_stack_base = pfs->color_stack_limit = nullptr;
    pfs->color_cache = nullptr;
    pfs->wedge_pool = pfs->wedge_free = nullptr;
    pfs->wedge_used = pfs->wedge_capacity = 0;
    pfs->splits_left = patch_split_budget(&pfs->rect);
    pfs->inner_sides = 0;
    return alloc_patch_fill_memory(pfs, memory, nullptr);
}

// Allows four splits per pixel of the rectangle plus a fixed 16384. A rectangle of 100 by 50
// pixels gets 4 * 5000 + 16384 = 36384; an empty or inverted one gets just the 16384. The
// subtraction is done in 64 bits so that extreme coordinates cannot overflow.
std::int64_t patch_split_budget(const kq_fixed_rect* rect) {
    const std::int64_t w = std::max<std::int64_t>(0, (std::int64_t{rect->q.x} - rect->p.x) >> 8);
    const std::int64_t h = std::max<std::int64_t>(0, (std::int64_t{rect->q.y} - rect->p.y) >> 8);
    return 4 * w * h + 16384;
}

// Takes one split from the budget shared by the whole fill and refuses once it is used up. This
// bounds the total work, not the depth of one branch, as nothing is given back when a recursion
// returns.
bool patch_may_split(patch_fill_state* pfs) {
    if (pfs->splits_left <= 0) return false;
    --pfs->splits_left;
    return true;
}

int wedge_vertex_list_elem_buffer_alloc(patch_fill_state* pfs) {
    pfs->wedge_capacity = wedge_vertex_pool_size;
    pfs->wedge_pool = static_cast<wedge_vertex_list_elem_t*>(
        kq_alloc_bytes(pfs->memory, sizeof(wedge_vertex_list_elem_t) * wedge_vertex_pool_size,
                       "alloc_wedge_vertex_list_elem_buffer"));
    pfs->wedge_free = nullptr;
    // Elements are handed out from an untouched pool with an empty free list, so both counters of
    // use start afresh with the allocation.
    pfs->wedge_used = 0;
    return pfs->wedge_pool ? 0 : kq_error_vmerror;
}

void wedge_vertex_list_elem_buffer_free(patch_fill_state* pfs) {
    kq_free_object(pfs->memory, pfs->wedge_pool, "wedge_vertex_list_elem_buffer_free");
    pfs->wedge_pool = nullptr;
    pfs->wedge_free = nullptr;
}

// Nothing is released here on failure: the pieces already obtained stay in the state for
// term_patch_fill_state.
int alloc_patch_fill_memory(patch_fill_state* pfs, kq_memory_t* memory, const kq_color_space* pcs) {
    // Kept because the later frees must go to the same allocator.
    pfs->memory = memory;
    int code = wedge_vertex_list_elem_buffer_alloc(pfs);
    if (code < 0) return code;
    // In fixed units this is 8192 pixels, as 256 units make a pixel.
    pfs->small_coord_limit = fixed{1} << 21;
    if (!pfs->color_stack_base) {
        // A slot is 16 bytes of header plus one float per component, rounded up to a multiple of 8
        // so that consecutive slots stay aligned. Three components give 28, rounded to 32.
        pfs->color_stack_step = (16 + 4 * pfs->num_components + 7) & ~7;
        pfs->color_stack_size = color_stack_slots * pfs->color_stack_step;
        pfs->color_stack_base = static_cast<std::uint8_t*>(
            kq_alloc_bytes(memory, static_cast<std::uint32_t>(pfs->color_stack_size), "allocate_color_stack"));
        if (!pfs->color_stack_base) return kq_error_vmerror;
        pfs->color_stack_limit = pfs->color_stack_base + pfs->color_stack_size;
        pfs->color_stack_top = pfs->color_stack_base;
    }
    // The cache serves devices that allow linear fills. Band-list playback passes a null pcs and
    // so gets none, even though linear fills are permitted there.
    if (!pfs->linear_forbidden && pcs) {
        pfs->color_cache = kq_color_index_cache_create(memory, pcs, pfs->device, pfs->imager_state, true,
                                                       pfs->color_device);
        if (!pfs->color_cache) return kq_error_vmerror;
    } else {
        pfs->color_cache = nullptr;
    }
    return 0;
}

// Returns true when the colour stack was not back at its base, which means some reserve_colors had
// no matching release_colors. The test has to come before the pointers are cleared.
bool term_patch_fill_state(patch_fill_state* pfs) {
    const bool unbalanced = pfs->color_stack_top != pfs->color_stack_base;
    if (pfs->wedge_pool) wedge_vertex_list_elem_buffer_free(pfs);
    kq_free_object(pfs->memory, pfs->color_stack_base, "term_patch_fill_state");
    pfs->color_stack_base = pfs->color_stack_top = pfs->color_stack_limit = nullptr;
    if (pfs->color_cache) kq_color_index_cache_destroy(pfs->color_cache);
    pfs->color_cache = nullptr;
    // The link the fill set-up took for this fill.
    if (pfs->color_link) kqicc_release_link(static_cast<kqiccmanage_link*>(pfs->color_link));
    pfs->color_link = nullptr;
    return unbalanced;
}

// Hands out n consecutive slots and returns the previous top, which the caller later passes to
// release_colors. When the stack is missing or too full, it returns null, sets c[0] to null,
// leaves the other entries of c alone and does not move the top.
std::uint8_t* reserve_colors(patch_fill_state* pfs, patch_color* c[], int n) {
    const std::ptrdiff_t need = static_cast<std::ptrdiff_t>(n) * pfs->color_stack_step;
    if (!pfs->color_stack_top || pfs->color_stack_limit - pfs->color_stack_top < need) {
        c[0] = nullptr;
        return nullptr;
    }
    std::uint8_t* saved = pfs->color_stack_top;
    for (int i = 0; i < n; ++i)
        c[i] = reinterpret_cast<patch_color*>(saved + static_cast<std::ptrdiff_t>(i) * pfs->color_stack_step);
    pfs->color_stack_top = saved + need;
    return saved;
}

// Drops everything reserved since saved_top was obtained, so nested reservations must be released
// in reverse order.
void release_colors(patch_fill_state* pfs, std::uint8_t* saved_top) { pfs->color_stack_top = saved_top; }

// ---- Colours ---------------------------------------------------------------------------

namespace {

// Components of a slot: only the first num_components exist.
float* slot_values(patch_color* c) { return c->cc.paint.values; }
const float* slot_values(const patch_color* c) { return c->cc.paint.values; }

// Evaluates the function at c->t and stores the restricted colour in the same slot; t is kept, so
// the slot can still be interpolated. On an error the old colour remains.
int evaluate_and_restrict(patch_color* c, const patch_fill_state* pfs) {
    float out[16];
    const int code = kq_function_evaluate(pfs->function, c->t, out);
    if (code < 0) return code;
    // The restriction works on a whole kq_client_color, but a slot has room for num_components
    // values only, hence the full-size local and the two bounded copies.
    kq_client_color cc{};
    std::memcpy(cc.paint.values, out, sizeof(float) * static_cast<std::size_t>(pfs->num_components));
    if (pfs->color_space) kq_color_space_restrict_color(&cc, pfs->color_space);
    std::memcpy(slot_values(c), cc.paint.values, sizeof(float) * static_cast<std::size_t>(pfs->num_components));
    return 0;
}

}  // namespace

// With a function, only the parameters are stored. The colour itself is not valid until
// patch_resolve_color has run on the slot.
void patch_set_color(const patch_fill_state* pfs, patch_color* out, const float* vertex_color) {
    if (pfs->function) {
        out->t[0] = vertex_color[0];
        // Zeroed for functions of one argument because interpolation and the monotonicity test
        // read both entries.
        out->t[1] = pfs->color_arg_count > 1 ? vertex_color[1] : 0.0f;
    } else {
        std::memcpy(slot_values(out), vertex_color, sizeof(float) * static_cast<std::size_t>(pfs->num_components));
    }
}

// With a function the parameter is interpolated and the function evaluated there, giving the exact
// colour instead of a blend of the end colours. Parameters 0.2 and 0.6 at u = 0.25 evaluate the
// function at 0.3. Here u = 0 stands for c0 and u = 1 for c1.
int patch_interpolate_color(patch_color* out, const patch_color* c0, const patch_color* c1,
                            const patch_fill_state* pfs, double u) {
    if (pfs->function) {
        for (int i = 0; i < 2; ++i) out->t[i] = static_cast<float>(c0->t[i] * (1 - u) + c1->t[i] * u);
        return evaluate_and_restrict(out, pfs);
    }
    const float* a = slot_values(c0);
    const float* b = slot_values(c1);
    float* o = slot_values(out);
    for (int i = 0; i < pfs->num_components; ++i) o[i] = static_cast<float>(a[i] * (1 - u) + b[i] * u);
    return 0;
}

int patch_resolve_color(patch_color* c, const patch_fill_state* pfs) {
    return pfs->function ? evaluate_and_restrict(c, pfs) : 0;
}

int divide_bar(const patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, int radix,
               fill_vertex* out, patch_color* out_color) {
    // The product is formed in 64 bits so that large coordinates do not overflow before the
    // division.
    out->p.x = static_cast<fixed>((static_cast<std::int64_t>(p0->p.x) * (radix - 1) + p1->p.x) / radix);
    out->p.y = static_cast<fixed>((static_cast<std::int64_t>(p0->p.y) * (radix - 1) + p1->p.y) / radix);
    // The vertex only points at the colour, so out_color must live as long as the vertex is in
    // use.
    out->c = out_color;
    return patch_interpolate_color(out_color, p0->c, p1->c, pfs, static_cast<double>(radix - 1) / radix);
}

// Tries the cache first, then the colour space's own remapping, and falls back to direct encoding
// when there is no colour space. Positive codes are folded to 0, so callers see only success or an
// error.
int patch_color_to_device_color(const patch_fill_state* pfs, const patch_color* c, kx_device_color* pdevc) {
    if (pfs->color_cache) {
        const int code = kq_cached_color_index(pfs->color_cache, slot_values(c), pdevc, nullptr);
        return code < 0 ? code : 0;
    }
    if (pfs->color_space) {
        kq_client_color cc{};
        std::memcpy(cc.paint.values, slot_values(c), sizeof(float) * static_cast<std::size_t>(pfs->num_components));
        const int code = pfs->color_space->type->remap_color(&cc, pfs->color_space, pdevc, pfs->imager_state,
                                                              pfs->device, 0);
        return code < 0 ? code : 0;
    }
    // Band-list playback: frac31 components, encoded by the device.
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    for (int i = 0; i < pfs->num_components; ++i) {
        // The clamp comes before the unsigned conversion, which is undefined for negative values.
        // The shift then keeps the top 16 of 31 bits: 2147483647 becomes 65535 and 1073741824
        // becomes 32768.
        const double v = std::clamp(static_cast<double>(slot_values(c)[i]), 0.0, 2147483647.0);
        cv[i] = static_cast<kx_color_value>(static_cast<std::uint32_t>(v) >> 15);
    }
    color_set_pure(pdevc, pfs->device->procs.encode_color(pfs->device, cv));
    return 0;
}

// Returns 0 with the components in fracs, 1 when the colour has no pure device form and so no
// usable fracs, or a negative error.
int patch_color_to_fracs(const patch_fill_state* pfs, const patch_color* c, std::int32_t* fracs) {
    const int n = pfs->num_components;
    if (!pfs->color_space) {
        for (int i = 0; i < n; ++i) fracs[i] = static_cast<std::int32_t>(std::clamp(
                                        static_cast<double>(slot_values(c)[i]), -2147483648.0, 2147483647.0));
        return 0;
    }
    kx_device_color devc{};
    if (pfs->color_cache) {
        const int code = kq_cached_color_index(pfs->color_cache, slot_values(c), &devc, fracs);
        if (code < 0) return code;
        return code == 0 ? 0 : 1;
    }
    int code = patch_color_to_device_color(pfs, c, &devc);
    if (code < 0) return code;
    if (!color_is_pure(&devc)) return 1;
    // The index is taken apart with the bit layout of color_device when there is one, otherwise
    // with that of the target device.
    const kx_device* cdev = pfs->color_device ? pfs->color_device : pfs->device;
    const kx_color_index index = devc.colors.pure.color;
    const int ncomp = cdev->color_info.num_components;
    for (int k = 0; k < ncomp && k < KX_DEVICE_COLOR_MAX_COMPONENTS; ++k) {
        const int bits = cdev->color_info.comp_bits[k];
        const int shift = cdev->color_info.comp_shift[k];
        // Shifting a 64-bit value by 64 is undefined, so a component that fills the index gets its
        // mask separately.
        const kx_color_index mask = bits >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << bits) - 1;
        // Moves the component to the top of the 31 bits: an 8-bit value of 128 is shifted by 23
        // and becomes 1073741824, half of full scale.
        fracs[k] = static_cast<std::int32_t>(((index >> shift) & mask) << (31 - bits));
    }
    return 0;
}

// ---- The choice for one piece ------------------------------------------------------

int patch_clip_box(const patch_fill_state* pfs, const kq_fixed_rect* box, kq_fixed_rect* clipped) {
    // Once an enclosing piece was found to lie wholly inside the rectangle, its parts need no
    // further comparison.
    if (pfs->inside_rect) {
        *clipped = *box;
        return 2;
    }
    clipped->p.x = std::max(box->p.x, pfs->rect.p.x);
    clipped->p.y = std::max(box->p.y, pfs->rect.p.y);
    clipped->q.x = std::min(box->q.x, pfs->rect.q.x);
    clipped->q.y = std::min(box->q.y, pfs->rect.q.y);
    // A box that only touches the rectangle's edge, or has no width or height, counts as outside
    // and returns 0. Otherwise 2 means wholly inside and 1 partly inside.
    if (clipped->p.x >= clipped->q.x || clipped->p.y >= clipped->q.y) return 0;
    const bool whole = clipped->p.x == box->p.x && clipped->p.y == box->p.y && clipped->q.x == box->q.x &&
                       clipped->q.y == box->q.y;
    return whole ? 2 : 1;
}

int is_color_monotonic(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1) {
    if (!pfs->function) return 1;
    float lo[2], hi[2];
    // Corner parameters may run downward, while the function test is given a lower and an upper
    // bound, so each entry is ordered separately.
    for (int i = 0; i < 2; ++i) {
        lo[i] = std::min(c0->t[i], c1->t[i]);
        hi[i] = std::max(c0->t[i], c1->t[i]);
    }
    std::uint32_t mask = 0;
    const int code = kq_function_is_monotonic(pfs->function, lo, hi, &mask);
    if (code < 0) return code;
    mask <<= pfs->function_arg_shift;
    return code == 1 && mask == 0 ? 1 : 0;
}

// Both c0 and c1 must already hold resolved colours, not just parameters, because the straight
// line is drawn between their components. A null c2 is passed on as such.
int is_color_linear(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1,
                    const patch_color* c2) {
    const int n = pfs->num_components;
    double s = 0;
    if (pfs->function) {
        // The exact colour at 0.3 and 0.7 against the straight line between
        // the corners.
        for (double u : {0.3, 0.7}) {
            patch_color exact{};
            const int code = patch_interpolate_color(&exact, c0, c1, pfs, u);
            if (code < 0) return code;
            for (int i = 0; i < n; ++i) {
                const double line = slot_values(c0)[i] * (1 - u) + slot_values(c1)[i] * u;
                const double d = std::fabs(exact.cc.paint.values[i] - line) / pfs->component_range.paint.values[i];
                if (d > pfs->smoothness) return 0;
                // Remembers the worst deviation caused by the function. The colour space then gets
                // only the tolerance left over: with smoothness 0.02 and a deviation of 0.005 it
                // may add 0.015. The early return above keeps that remainder from going negative.
                s = std::max(s, d);
            }
        }
    }
    if (!pfs->color_space) return 1;
    const int code = pfs->color_space->type->is_linear(pfs->color_space, pfs->imager_state, pfs->device, &c0->cc,
                                                        &c1->cc, c2 ? &c2->cc : nullptr, nullptr,
                                                        static_cast<float>(pfs->smoothness - s), pfs->color_link);
    if (code < 0) return code;
    return code > 0 ? 1 : 0;
}

// Compares pairs rather than neighbours, since small steps add up: with smoothness 0.02 and range
// 1, the values 0, 0.015 and 0.03 pass between neighbours but fail between the first and last.
// Null entries are skipped, so a piece may have fewer corners.
bool is_color_constant(const patch_fill_state* pfs, const patch_color* const* colors, int count) {
    for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b) {
            if (!colors[a] || !colors[b]) continue;
            for (int i = 0; i < pfs->num_components; ++i) {
                const double d = std::fabs(slot_values(colors[a])[i] - slot_values(colors[b])[i]) /
                                 pfs->component_range.paint.values[i];
                if (d > pfs->smoothness) return false;
            }
        }
    return true;
}

// Applies the tests from cheap to costly: clipping, size, monotonicity, linearity, and constant
// colour where linear fills are forbidden. A piece that none of them settles is split. The corners
// array must have three entries, though the third may be null.
int patch_choose(patch_fill_state* pfs, const patch_piece* piece, const patch_piece_ops* ops) {
    const bool saved_inside = pfs->inside_rect;
    const bool saved_monotonic = pfs->monotonic;
    const bool saved_linear = pfs->linear;
    // The flags set below hold for this piece and whatever its operations do beneath it. Every
    // return goes through here to restore them, so that the next sibling does not inherit a result
    // proved only for this piece.
    auto done = [&](int code) {
        pfs->inside_rect = saved_inside;
        pfs->monotonic = saved_monotonic;
        pfs->linear = saved_linear;
        return code;
    };
    kq_fixed_rect clipped;
    const int clip = patch_clip_box(pfs, &piece->box, &clipped);
    if (clip == 0) return done(0);
    if (clip == 2) pfs->inside_rect = true;
    // Pieces this small take one colour whatever the corners say, which also ends the recursion.
    if (piece->extent < pfs->subdivision_limit) return done(ops->fill_constant(pfs, piece->data));
    const patch_color* c0 = piece->corners[0];
    const patch_color* c1 = piece->corners[1];
    bool skip_linearity = false;
    if (!pfs->monotonic) {
        const int code = is_color_monotonic(pfs, c0, c1);
        if (code < 0) return done(code);
        if (code == 1) {
            pfs->monotonic = true;
        } else {
            // The linearity test samples just two points between the corners, so a colour that
            // rises and falls could slip through it. Such a piece must be split first.
            skip_linearity = true;
        }
    }
    if (!skip_linearity && !pfs->linear && !pfs->linear_forbidden) {
        const int code = is_color_linear(pfs, c0, c1, piece->corners[2]);
        if (code < 0) return done(code);
        if (code == 1) pfs->linear = true;
    }
    if (pfs->linear && !pfs->linear_forbidden) {
        const int code = ops->fill_linear(pfs, piece->data);
        if (code < 0) return done(code);
        // Only a result of 1 means that the piece was painted; with 0 it goes on to be split.
        if (code == 1) return done(0);
    }
    if (pfs->linear_forbidden && is_color_constant(pfs, piece->corners, 3))
        return done(ops->fill_constant(pfs, piece->data));
    return done(ops->split(pfs, piece->data));
}

}  // namespace corvane
