// Mesh shadings (ShadingType 4 to 7) made from fuzzed parameters and data,
// filled into a 64 x 64 RGB memory page: the mesh reader over packed bits
// (string, byte and stream data sources) and over floats, the free-form and
// lattice triangle fills, and the triangle subdivision with its side lists
// and wedges.  The same data are then read again as plain vertex triples
// and each triangle painted straight through the fill engine, whose colour
// stack must be balanced afterwards (term_patch_fill_state false).
//
// Findings besides the sanitizers and the heap checks: an unbalanced colour
// stack, and a fill result other than 0 or an error code of the engine.
//
// Input: type byte (4 + b % 4); source byte (bits 0-1: string, bytes,
// floats, stream; bit 2: a Function; bits 3-4: Gray, RGB, CMYK, Indexed
// over RGB; bit 5: the device declines linear colour); BitsPerCoordinate,
// BitsPerComponent and BitsPerFlag index bytes; VerticesPerRow byte;
// smoothness byte; for Indexed an entry count byte and the palette; then
// two bytes per Decode value (coordinates (v - 32768) / 4, colours
// v / 4096 - 2); the rest is the DataSource.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/linear_color_fill.h"
#include "base/device/mem_device.h"
#include "base/shading/function.h"
#include "base/shading/shade_mesh.h"
#include "base/shading/shade_reader.h"
#include "base/shading/shading.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

constexpr int fsm_page = 64;

int fsm_decline_triangle(kx_device*, const kx_linear_fill_attrs*, const kq_fixed_point*, const kq_fixed_point*,
                         const kq_fixed_point*, const frac31*, const frac31*, const frac31*) {
    return 0;
}
int fsm_decline_trapezoid(kx_device*, const kx_linear_fill_attrs*, const kq_fixed_point*, const kq_fixed_point*,
                          const kq_fixed_point*, const kq_fixed_point*, const frac31*, const frac31*, const frac31*,
                          const frac31*) {
    return 0;
}

// An exponential function of one input and n outputs, or none.
kq_function_t* fsm_function(kq_memory_t* mem, int n, input_reader& in) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = n;
    auto* domain = static_cast<float*>(kq_alloc_byte_array(mem, 2, sizeof(float), "fsm domain"));
    auto* c0 = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "fsm c0"));
    auto* c1 = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "fsm c1"));
    if (domain) {
        domain[0] = in.byte() / 64.0f - 2;
        domain[1] = domain[0] + in.byte() / 64.0f;
    }
    for (int k = 0; k < n && c0 && c1; ++k) {
        c0[k] = in.byte() / 255.0f;
        c1[k] = in.byte() / 255.0f;
    }
    p.Domain = domain;
    p.C0 = c0;
    p.C1 = c1;
    p.N = in.byte() / 32.0f;
    kq_function_t* f = nullptr;
    if (!domain || !c0 || !c1 || kq_function_ElIn_init(&f, &p, mem) < 0) {
        kq_function_ElIn_free_params(&p, mem);
        return nullptr;
    }
    return f;
}

bool fsm_known_code(int code) {
    return code == 0 || code == kq_error_rangecheck || code == kq_error_limitcheck || code == kq_error_vmerror ||
           code == kq_error_unregistered || code == kq_error_undefinedresult || code == kq_error_typecheck;
}

// The engine over the data read as vertex triples (at most 48 triangles).
void fsm_engine(const kq_shading_t* psh, kx_device* dev, kq_imager_state* pis) {
    patch_fill_state pfs{};
    const kq_fixed_rect clip{{0, 0}, {fsm_page * 256, fsm_page * 256}};
    mesh_init_fill_state(&pfs, psh, &clip, dev, pis);
    pfs.function = shading_mesh_params(psh)->Function;
    if (init_patch_fill_state(&pfs) >= 0) {
        shade_coord_stream cs;
        shade_next_init(&cs, shading_mesh_params(psh), pis);
        patch_color* c[3];
        std::uint8_t* top = reserve_colors(&pfs, c, 3);
        if (c[0]) {
            fill_vertex v[3] = {{{0, 0}, c[0]}, {{0, 0}, c[1]}, {{0, 0}, c[2]}};
            for (int t = 0; t < 48; ++t) {
                int code = 0;
                for (int i = 0; i < 3 && code >= 0; ++i) code = Gt_next_vertex(psh, &cs, &v[i], v[i].c);
                if (code < 0 && cs.is_eod(&cs)) break;
                if (code >= 0) code = mesh_padding(&pfs, &v[0].p, &v[1].p, v[0].c, v[1].c);
                if (code >= 0) code = mesh_triangle(&pfs, &v[0], &v[1], &v[2]);
                if (!fsm_known_code(code)) fuzz_fail("shading_mesh", "a triangle returned " + std::to_string(code));
            }
            release_colors(&pfs, top);
        }
    }
    if (term_patch_fill_state(&pfs)) fuzz_fail("shading_mesh", "the colour stack was left unbalanced");
}

void fsm_run(kq_memory_t* mem, input_reader& in) {
    const int type = 4 + in.byte() % 4;
    const int source = in.byte();
    const int bpc_list[] = {1, 2, 4, 8, 12, 16, 24, 32};
    const int bpcomp_list[] = {1, 2, 4, 8, 12, 16};
    const int bpf_list[] = {2, 4, 8};
    const int bpc = bpc_list[in.byte() % 8];
    const int bpcomp = bpcomp_list[in.byte() % 6];
    const int bpf = bpf_list[in.byte() % 3];
    const int vertices_per_row = 2 + in.byte() % 32;
    const float smoothness = in.byte() / 255.0f;

    kx_device_memory* dev = nullptr;
    if (kq_make_mem_device_with_copydevice(&dev, mem_devices[24], mem, 0, nullptr) < 0) return;
    dev->width = dev->height = fsm_page;
    dev->bitmap_allocator = mem;
    if (kq_opendevice(dev) < 0) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    if (source & 32) {
        dev->procs.fill_linear_color_triangle = fsm_decline_triangle;
        dev->procs.fill_linear_color_trapezoid = fsm_decline_trapezoid;
    }
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs) {
        rc_decrement(dev, "fuzz page");
        return;
    }
    kq_setdevice_no_erase(pgs, dev);
    rc_decrement(dev, "fuzz page");
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    kq_setmatrix(pgs, &identity);
    kq_setsmoothness(pgs, smoothness);

    kq_color_space* base = nullptr;
    kq_color_space* space = nullptr;
    const int space_kind = (source >> 3) & 3;
    if (space_kind == 0) space = kq_cspace_new_DeviceGray(mem);
    if (space_kind == 1) space = kq_cspace_new_DeviceRGB(mem);
    if (space_kind == 2) space = kq_cspace_new_DeviceCMYK(mem);
    if (space_kind == 3) {
        base = kq_cspace_new_DeviceRGB(mem);
        const int entries = 1 + in.byte() % 16;
        const bytes palette = in.take(static_cast<std::size_t>(entries) * 3);
        std::uint8_t* table = kq_alloc_string(mem, static_cast<std::uint32_t>(entries * 3), "fuzz palette");
        if (base && table) {
            std::memset(table, 0, static_cast<std::size_t>(entries) * 3);
            if (!palette.empty()) std::memcpy(table, palette.data(), palette.size());
            if (kq_cspace_build_Indexed(&space, base, entries, table, static_cast<std::uint32_t>(entries * 3), mem) < 0)
                space = nullptr;
        } else if (table) {
            kq_free_string(mem, table, static_cast<std::uint32_t>(entries * 3), "fuzz palette");
        }
    }
    const int ncomp = space ? kq_color_space_num_components(space) : 1;
    kq_function_t* fn = (source & 4) && space ? fsm_function(mem, space_kind == 3 ? 3 : ncomp, in) : nullptr;

    const int colors = fn || space_kind == 3 ? 1 : ncomp;
    std::vector<float> decode(4 + 2 * static_cast<std::size_t>(colors));
    for (std::size_t i = 0; i < decode.size(); ++i) {
        // Coordinates from -8192 to 8192 pixels (sides long enough to be
        // split before any test), colours from -2 to 14.
        const auto v = static_cast<float>(in.u16());
        decode[i] = i < 4 ? (v - 32768) / 4 : v / 4096 - 2;
    }

    const bytes rest(in.rest(), in.rest() + in.rest_size());
    std::vector<float> floats(rest.size() / 4);
    if (!floats.empty()) std::memcpy(floats.data(), rest.data(), floats.size() * 4);
    stream strm;
    s_init(&strm, mem);
    sread_string(&strm, rest.data(), static_cast<std::uint32_t>(rest.size()));

    kq_shading_mesh_params_t* mp = nullptr;
    kq_shading_FfGt_params_t ff;
    kq_shading_LfGt_params_t lf;
    kq_shading_Cp_params_t cp;
    kq_shading_Tpp_params_t tp;
    kq_shading_FfGt_params_init(&ff);
    kq_shading_LfGt_params_init(&lf);
    kq_shading_Cp_params_init(&cp);
    kq_shading_Tpp_params_init(&tp);
    ff.BitsPerFlag = cp.BitsPerFlag = tp.BitsPerFlag = bpf;
    lf.VerticesPerRow = vertices_per_row;
    mp = type == 4 ? static_cast<kq_shading_mesh_params_t*>(&ff)
         : type == 5 ? static_cast<kq_shading_mesh_params_t*>(&lf)
         : type == 6 ? static_cast<kq_shading_mesh_params_t*>(&cp)
                     : static_cast<kq_shading_mesh_params_t*>(&tp);
    mp->ColorSpace = space;
    mp->Function = fn;
    mp->BitsPerCoordinate = bpc;
    mp->BitsPerComponent = bpcomp;
    mp->Decode = decode.data();
    mp->num_Decode = static_cast<int>(decode.size());
    const auto* bytes_ptr = rest.data();
    const auto nbytes = static_cast<std::uint32_t>(rest.size());
    switch (source & 3) {
        case 0: data_source_init_string(&mp->DataSource, bytes_ptr, nbytes); break;
        case 1: data_source_init_bytes(&mp->DataSource, bytes_ptr, nbytes); break;
        case 2: data_source_init_floats(&mp->DataSource, floats.data(), static_cast<std::uint32_t>(floats.size())); break;
        default: data_source_init_stream(&mp->DataSource, &strm); break;
    }

    kq_shading_t* psh = nullptr;
    int code = kq_error_rangecheck;
    if (space) {
        if (type == 4) code = kq_shading_FfGt_init(&psh, &ff, mem);
        if (type == 5) code = kq_shading_LfGt_init(&psh, &lf, mem);
        if (type == 6) code = kq_shading_Cp_init(&psh, &cp, mem);
        if (type == 7) code = kq_shading_Tpp_init(&psh, &tp, mem);
    }
    if (code >= 0 && psh) {
        if (psh->head.procs.fill_rectangle) {
            const kq_fixed_rect clip{{0, 0}, {fsm_page * 256, fsm_page * 256}};
            const int fill = psh->head.procs.fill_rectangle(psh, nullptr, &clip, dev, pgs);
            if (!fsm_known_code(fill)) fuzz_fail("shading_mesh", "the fill returned " + std::to_string(fill));
        }
        fsm_engine(psh, dev, pgs);
        kq_shading_free(psh, mem);
    }
    if (fn) kq_function_free(fn, true, mem);
    if (space) rc_decrement_cs(space, "fuzz");
    if (base) rc_decrement_cs(base, "fuzz");
    kq_state_free_chain(pgs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    {
        fuzz_env env;
        input_reader in(data, size);
        fsm_run(env.mem(), in);
        env.finish("shading_mesh");
    }
    return 0;
}
