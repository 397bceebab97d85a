// The Gouraud-shaded triangle meshes: free-form (ShadingType 4) and
// lattice-form (ShadingType 5).  Vertices are read with the mesh reader;
// every triangle gets a padding strip along each side and goes through the
// fill engine.
#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/shading/function.h"
#include "base/shading/shade_mesh.h"
#include "base/shading/shade_reader.h"
#include "base/state/imager_state.h"

namespace corvane {

// Paints the two Gouraud triangle meshes from their vertex data. A fill function prepares the fill
// state and the coordinate stream through mesh_fill_begin, reserves colour slots, reads vertices
// with Gt_next_vertex and hands three at a time to mesh_paint_triangle. A vertex holds only a
// pointer to its colour, so keeping a vertex for the next triangle means passing slots around, and
// two live vertices must not share one. The reserved slots are released before the fill state is
// terminated, because termination reports an unbalanced colour stack.
const kq_shading_mesh_params_t* shading_mesh_params(const kq_shading_t* psh) {
    switch (psh->head.type) {
        case shading_type_Free_form_Gouraud_triangle:
            return &reinterpret_cast<const kq_shading_FfGt_t*>(psh)->params;
        case shading_type_Lattice_form_Gouraud_triangle:
            return &reinterpret_cast<const kq_shading_LfGt_t*>(psh)->params;
        case shading_type_Coons_patch:
            return &reinterpret_cast<const kq_shading_Cp_t*>(psh)->params;
        case shading_type_Tensor_product_patch:
            return &reinterpret_cast<const kq_shading_Tpp_t*>(psh)->params;
        default:
            return nullptr;
    }
}

int mesh_init_fill_state(patch_fill_state* pfs, const kq_shading_t* psh, const kq_fixed_rect* rect_clip,
                         kx_device* dev, kq_imager_state* pis) {
    shade_init_fill_state(pfs, psh, dev, pis);
    pfs->shading = psh;
    pfs->rect = *rect_clip;
    return 0;
}

int Gt_next_vertex(const kq_shading_t* psh, shade_coord_stream* cs, fill_vertex* vertex, patch_color* c) {
    const kq_shading_mesh_params_t* params = cs->params;
    const int code = shade_next_vertex(cs, vertex, c);
    // With a Function the first component read is the parameter t, which the function's outputs
    // then replace. This path returns without the clamp to the colour space.
    if (code >= 0 && params->Function) {
        c->t[0] = c->cc.paint.values[0];
        c->t[1] = 0;
        float out[kq_client_color_max_components];
        const int ecode = kq_function_evaluate(params->Function, c->t, out);
        if (ecode < 0) return ecode;
        // Components past the function's n outputs keep what the reader left in them.
        const int n = std::min(params->Function->params.n, kq_client_color_max_components);
        std::memcpy(c->cc.paint.values, out, sizeof(float) * static_cast<std::size_t>(n));
        return ecode;
    }
    // The colours of an Indexed space's entries are in its base space.
    const kq_color_space* pcs = psh->params.ColorSpace;
    while (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed && pcs->base_space) pcs = pcs->base_space;
    kq_color_space_restrict_color(&c->cc, pcs);
    return code;
}

namespace {

// The strips run a-b, b-c, c-a, so the outline closes, and the triangle is painted after them. The
// first negative code skips the remaining calls.
int mesh_paint_triangle(patch_fill_state* pfs, const fill_vertex* a, const fill_vertex* b, const fill_vertex* c) {
    int code = mesh_padding(pfs, &a->p, &b->p, a->c, b->c);
    if (code >= 0) code = mesh_padding(pfs, &b->p, &c->p, b->c, c->c);
    if (code >= 0) code = mesh_padding(pfs, &c->p, &a->p, c->c, a->c);
    if (code >= 0) code = mesh_triangle(pfs, a, b, c);
    return code;
}

// The set-up shared by both meshes: 0, or the code with everything released.
int mesh_fill_begin(patch_fill_state* pfs, shade_coord_stream* cs, const kq_shading_t* psh,
                    const kq_fixed_rect* rect_clip, kx_device* dev, kq_imager_state* pis) {
    *pfs = patch_fill_state{};
    mesh_init_fill_state(pfs, psh, rect_clip, dev, pis);
    // Null for a shading that is not of kind 4 to 7, and dereferenced on the next line, so callers
    // must pass a mesh shading.
    const kq_shading_mesh_params_t* params = shading_mesh_params(psh);
    pfs->function = params->Function;
    const int code = init_patch_fill_state(pfs);
    if (code < 0) {
        // Frees what was allocated and the colour link.
        term_patch_fill_state(pfs);
        return code;
    }
    // The stream is set up only once the fill state is ready, so the failure path above has just
    // the state to undo.
    shade_next_init(cs, params, pis);
    return 0;
}

// The end of a fill: -28 for an unbalanced colour stack, else code.
int mesh_fill_end(patch_fill_state* pfs, int code) {
    // A failure to terminate takes precedence over the code of the fill itself.
    if (term_patch_fill_state(pfs)) return kq_error_unregistered;
    return code;
}

}  // namespace

int kq_shading_FfGt_fill_rectangle(const kq_shading_t* psh, const kq_rect*, const kq_fixed_rect* rect_clip,
                                   kx_device* dev, kq_imager_state* pis) {
    const auto* params = &reinterpret_cast<const kq_shading_FfGt_t*>(psh)->params;
    patch_fill_state pfs;
    shade_coord_stream cs;
    int code = mesh_fill_begin(&pfs, &cs, psh, rect_clip, dev, pis);
    if (code < 0) return code;
    patch_color* slot[3];
    // The returned stack top is what release_colors needs later to give back the three slots
    // together.
    std::uint8_t* saved_top = reserve_colors(&pfs, slot, 3);
    if (!slot[0]) return mesh_fill_end(&pfs, kq_error_unregistered);
    fill_vertex va{{0, 0}, slot[0]}, vb{{0, 0}, slot[1]}, vc{{0, 0}, slot[2]};
    const int bpf = params->BitsPerFlag;
    code = 0;
    int flag;
    while ((flag = shade_next_flag(&cs, bpf)) >= 0) {
        int step = 0;
        switch (flag) {
            case 0: {
                step = Gt_next_vertex(psh, &cs, &va, va.c);
                // The second and third vertices of a new triangle carry flags too. They are read
                // to move the stream on and their values are dropped; only a negative result
                // matters.
                if (step >= 0) step = shade_next_flag(&cs, bpf);
                if (step >= 0) step = Gt_next_vertex(psh, &cs, &vb, vb.c);
                if (step >= 0) step = shade_next_flag(&cs, bpf);
                if (step >= 0) step = Gt_next_vertex(psh, &cs, &vc, vc.c);
                break;
            }
            // The new triangle shares the side vb-vc. With slots A, B, C in va, vb, vc, the
            // vertices end up with B, C, A: the slot of the dropped vertex takes the new colour.
            // Without the saved pointer vb and vc would both point at C, and reading the new
            // vertex would overwrite the colour of vb.
            case 1: {
                patch_color* freed = va.c;
                va = vb;
                vb = vc;
                vc.c = freed;
                step = Gt_next_vertex(psh, &cs, &vc, vc.c);
                break;
            }
            // The new triangle shares the side va-vc, so vb is dropped: slots A, B, C become A, C,
            // B.
            case 2: {
                patch_color* freed = vb.c;
                vb = vc;
                vc.c = freed;
                step = Gt_next_vertex(psh, &cs, &vc, vc.c);
                break;
            }
            default:
                // A malformed flag ends the fill at once, its slots and
                // the colour link released.
                release_colors(&pfs, saved_top);
                term_patch_fill_state(&pfs);
                return kq_error_rangecheck;
        }
        if (step >= 0) step = mesh_paint_triangle(&pfs, &va, &vb, &vc);
        cs.align(&cs, 8);
        code = step;
    }
    release_colors(&pfs, saved_top);
    if (term_patch_fill_state(&pfs)) return kq_error_unregistered;
    // A negative flag ends the loop both at the end of the data and on a bad read; only the
    // end-of-data test tells them apart.
    if (!cs.is_eod(&cs)) return kq_error_rangecheck;
    return code;
}

// Keeps one row of vertices and replaces it in place while the next row is read. For a row A B C
// followed by D E F the triangles are ABD, BDE, BCE and CEF, after which the row holds D E F.
int kq_shading_LfGt_fill_rectangle(const kq_shading_t* psh, const kq_rect*, const kq_fixed_rect* rect_clip,
                                   kx_device* dev, kq_imager_state* pis) {
    const auto* params = &reinterpret_cast<const kq_shading_LfGt_t*>(psh)->params;
    patch_fill_state pfs;
    shade_coord_stream cs;
    int code = mesh_fill_begin(&pfs, &cs, psh, rect_clip, dev, pis);
    if (code < 0) return code;
    patch_color* spare[1];
    std::uint8_t* saved_top = reserve_colors(&pfs, spare, 1);
    if (!spare[0]) return mesh_fill_end(&pfs, kq_error_unregistered);
    const int n = params->VerticesPerRow;
    kq_memory_t* mem = pfs.memory;
    // Colour records lie color_stack_step bytes apart, so the array below is addressed in bytes
    // and not by patch_color index.
    const std::size_t step = static_cast<std::size_t>(pfs.color_stack_step);
    // Sizes beyond 32 bits cannot be allocated.
    const std::size_t nn = static_cast<std::size_t>(n);
    // The larger element size bounds both products; the pointer array is smaller, as a fill_vertex
    // contains a pointer. With 64-byte elements the limit is 67108863 vertices. A negative n turns
    // into a huge size and is refused as well.
    const bool too_big = nn > 0xffffffffu / std::max(step, sizeof(fill_vertex));
    auto* row = too_big ? nullptr : static_cast<fill_vertex*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(sizeof(fill_vertex) * n), "kq_shading_LfGt_render"));
    auto* colors = too_big ? nullptr : static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(step * n), "kq_shading_LfGt_fill_rectangle"));
    auto* cpointers = too_big ? nullptr : static_cast<patch_color**>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(sizeof(patch_color*) * n), "kq_shading_LfGt_fill_rectangle"));
    // One missing array is enough to give up; those that were allocated are freed below.
    if (!row || !colors || !cpointers) {
        code = kq_error_vmerror;
    } else {
        for (int i = 0; i < n; ++i) {
            cpointers[i] = reinterpret_cast<patch_color*>(colors + step * static_cast<std::size_t>(i));
            row[i] = fill_vertex{{0, 0}, cpointers[i]};
        }
        // The first row only fills the array, since triangles need a second row.
        for (int i = 0; i < n && code >= 0; ++i) code = Gt_next_vertex(psh, &cs, &row[i], row[i].c);
        fill_vertex next{{0, 0}, spare[0]};
        // Moves src into dst by exchanging colour slots, so no colour is copied and src can take
        // the next vertex at once.
        auto become = [](fill_vertex* dst, fill_vertex* src) {
            patch_color* c = dst->c;
            *dst = *src;
            src->c = c;
        };
        // The end of the data is tested only between rows; once a row is begun, its n vertices are
        // expected.
        while (code >= 0 && (sbufavailable(cs.s) > 0 || cs.s->end_status == 0)) {
            code = Gt_next_vertex(psh, &cs, &next, next.c);
            for (int i = 1; i < n && code >= 0; ++i) {
                code = mesh_paint_triangle(&pfs, &row[i - 1], &row[i], &next);
                if (code < 0) break;
                become(&row[i - 1], &next);
                code = Gt_next_vertex(psh, &cs, &next, next.c);
                // Here row[i - 1] already holds the new row's vertex, so this is the second half
                // of the cell.
                if (code >= 0) code = mesh_paint_triangle(&pfs, &row[i], &row[i - 1], &next);
            }
            // The last vertex of the new row has no cell to its right and is stored here, which
            // completes the row for the next pass.
            if (code >= 0) become(&row[n - 1], &next);
        }
    }
    if (cpointers) kq_free_object(mem, cpointers, "kq_shading_LfGt_render");
    if (colors) kq_free_object(mem, colors, "kq_shading_LfGt_render");
    if (row) kq_free_object(mem, row, "kq_shading_LfGt_render");
    release_colors(&pfs, saved_top);
    return mesh_fill_end(&pfs, code);
}

}  // namespace corvane
