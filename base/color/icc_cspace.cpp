// The ICC colour space.
#include "base/color/icc_cspace.h"

#include <cstdlib>

#include "base/color/cmap_procs.h"
#include "base/color/cmm_lcms.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/color/icc_link_cache.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"
#include "base/stream/stream.h"

namespace corvane {

// Turns client colours of a profile-based space into device colours, and decides whether colours
// may be interpolated after conversion instead of before it. Remapping and concretizing share
// convert_client, which tries the corner table before it borrows a cached link; they differ in how
// they encode the input and round the result. The linearity tests are handed a link by their
// caller and run sample points through it, comparing converted midpoints with midpoints of
// converted colours. Callers reach these procedures through the type table, and a space holds a
// counted reference to its profile until it is freed.
static void icc_cspace_free(kq_memory_t* memory, void* object, const char* cname) {
    auto* pcs = static_cast<kq_color_space*>(object);
    rc_decrement(pcs->icc_profile, cname);
    if (memory) kq_free_object(memory, pcs, cname);
}

int kq_cspace_build_ICC(kq_color_space** space_out, void*, kq_memory_t* memory) {
    auto* pcs = kq_alloc_struct_object<kq_color_space>(memory, &st_color_space, "kq_cspace_build_ICC");
    if (!pcs) return -25;
    // The caller starts with the only reference. Dropping the last one runs icc_cspace_free, which
    // also gives back the reference to the profile.
    rc_init_free(pcs, memory, 1, icc_cspace_free);
    pcs->type = &kq_color_space_type_ICC;
    *space_out = pcs;
    return 0;
}

int kx_num_components_ICC(const kq_color_space* pcs) {
    return pcs->icc_profile ? pcs->icc_profile->channels_in : 0;
}

// Components a client colour can carry.
static constexpr int max_client = kq_client_color_max_components;

void kx_restrict_ICC(kq_client_color* pcc, const kq_color_space* pcs) {
    const kqicc_profile* p = pcs->icc_profile;
    if (!p) return;
    // Both bounds are needed: the profile sets how many components exist, max_client how many the
    // colour has room for.
    for (int i = 0; i < p->channels_in && i < max_client; ++i) {
        const double v = pcc->paint.values[i];
        if (v < double(p->ranges[i].rmin))
            pcc->paint.values[i] = p->ranges[i].rmin;
        else if (v > double(p->ranges[i].rmax))
            pcc->paint.values[i] = p->ranges[i].rmax;
    }
}

void kx_init_ICC(kq_client_color* pcc, const kq_color_space* pcs) {
    const kqicc_profile* p = pcs->icc_profile;
    const int n = p ? (p->channels_in < max_client ? p->channels_in : max_client) : 0;
    for (int i = 0; i < n; ++i) pcc->paint.values[i] = 0.0f;
    // Zero may lie outside a component's range, and restricting then moves it to the nearest
    // bound: with a range of 10 to 90 the initial value becomes 10.
    kx_restrict_ICC(pcc, pcs);
}

kqicc_rendering_param kx_icc_color_params(const kq_imager_state* pis) {
    return {pis->rendering_intent, 8, 0};
}

namespace {

// A component as a 16-bit value, truncated; out-of-range values are clamped
// first (a float outside the 16-bit range cannot be converted).
std::uint16_t to16(double v) {
    // Written as a negated test so that NaN, for which every comparison is false, also gives 0
    // instead of reaching the cast.
    if (!(v > 0)) return 0;
    if (v >= 65535) return 65535;
    return static_cast<std::uint16_t>(v);
}

// The client colour's components as the link takes them.
void encode_client(const kq_client_color* pcc, const kqicc_profile* p, bool lab_encoding, std::uint16_t* out) {
    const int n = p->channels_in < max_client ? p->channels_in : max_client;
    const float* v = pcc->paint.values;
    // Lab components are not fractions of 1, so they get their own scales: L runs from 0 to 100, a
    // and b from -128 to 127. L = 50 gives 32767.5, truncated to 32767; a = -128 gives 0 and a =
    // 127 gives 65535.
    if (lab_encoding && p->data_space == kqicc_space_lab && n >= 3) {
        out[0] = to16(double(v[0]) * 65535.0 / 100.0);
        out[1] = to16((double(v[1]) + 128.0) / 255.0 * 65535.0);
        out[2] = to16((double(v[2]) + 128.0) / 255.0 * 65535.0);
        return;
    }
    // Here 1.0 is full scale: 0.5 becomes 32767.5 and is truncated to 32767. Entries past n keep
    // the zeros the caller put there.
    for (int i = 0; i < n; ++i) out[i] = to16(double(v[i]) * 65535.0);
}

// Converts a space's colour into 16-bit values of the device's output
// profile; the number of device channels, or -1.
int convert_client(const kq_client_color* pcc, const kq_color_space* pcs, const kq_imager_state* pis,
                   kx_device* dev, bool lab_encoding, std::uint16_t* out) {
    if (!pis || !dev) return -1;
    // A device not given its output profile yet gets its default now.
    if (!dev->icc_profile && kqicc_ensure_device_profile(pis->icc_manager, dev) < 0) return -1;
    kqicc_profile* src = kqicc_get_kqcs_profile(const_cast<kq_color_space*>(pcs), pis->icc_manager);
    if (!src) return -1;
    std::uint16_t in[KQICC_MAX_CHAN] = {};
    encode_client(pcc, src, lab_encoding, in);
    // The corner table and the link cache both build their keys from these parameters, so a change
    // of rendering intent selects a different entry in each.
    const kqicc_rendering_param params = kx_icc_color_params(pis);
    // Black, white and the other corners of the space need no link (pages of
    // black text on white never build one).
    if (kqicc_transform_corner(pis, dev, src, &params, in, out) > 0) return dev->icc_profile->channels_in;
    // No output profile is named, so the link leads to the device's own. The link comes back with
    // one use counted for this call, which must be given back below.
    kqiccmanage_link* link = kqicc_get_link_profile(pis, dev, src, nullptr, &params, pis->memory, 0);
    if (!link) return -1;
    int code = 0;
    if (link->is_identity)
        for (int i = 0; i < KQICC_MAX_CHAN; ++i) out[i] = in[i];
    else
        code = kqcms_transform_color(link->cmm_link, in, out, 2, nullptr);
    // Release only after the transform: once its use count reaches zero, another thread may evict
    // and free the link to make room in the cache.
    kqicc_release_link(link);
    return code < 0 ? code : dev->icc_profile->channels_in;
}

}  // namespace

int kx_remap_concrete_ICC(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                          const kq_imager_state* pis, kx_device* dev, int select) {
    // Unlike convert_client, this does not give the device a default profile, so a direct caller
    // must have one in place already.
    if (!dev || !dev->icc_profile) return -1;
    switch (dev->icc_profile->channels_in) {
        case 1: return kx_remap_concrete_DGray(pconc, pcs, pdc, pis, dev, select);
        case 3: return kx_remap_concrete_DRGB(pconc, pcs, pdc, pis, dev, select);
        case 4: return kx_remap_concrete_DCMYK(pconc, pcs, pdc, pis, dev, select);
        default: return -1;
    }
}

int kx_remap_ICC(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                 const kq_imager_state* pis, kx_device* dev, int select) {
    std::uint16_t out[KQICC_MAX_CHAN] = {};
    const int n = convert_client(pcc, pcs, pis, dev, true, out);
    if (n < 0) return n;
    frac conc[KQICC_MAX_CHAN] = {};
    // The shifts map the full 16-bit scale onto fractions ending at 32760: 65535 gives 32767 - 7 =
    // 32760, and 32768 gives 16384 - 4 = 16380.
    for (int i = 0; i < n && i < KQICC_MAX_CHAN; ++i) conc[i] = kx_icc_remap_frac(out[i]);
    // An unsupported device profile is an error the caller sees.
    const int code = kx_remap_concrete_ICC(conc, pcs, pdc, pis, dev, select);
    if (code < 0) return code;
    const kqicc_profile* src = kqicc_get_kqcs_profile(const_cast<kq_color_space*>(pcs), pis->icc_manager);
    const int nc = src->channels_in < kq_client_color_max_components ? src->channels_in : kq_client_color_max_components;
    // The device colour also keeps the components as the client gave them, before encoding and
    // conversion. They are marked valid only once the remap has succeeded.
    for (int i = 0; i < nc; ++i) pdc->client_color.paint.values[i] = pcc->paint.values[i];
    pdc->client_color_valid = 1;
    return 0;
}

int kx_concretize_ICC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                      const kq_imager_state* pis, kx_device* dev) {
    std::uint16_t out[KQICC_MAX_CHAN] = {};
    const int n = convert_client(pcc, pcs, pis, dev, false, out);
    if (n < 0) return n;
    // This rounds to nearest, where kx_remap_ICC uses shifts, so the two can differ by one step:
    // 8193 gives 4096 here and 4095 there.
    for (int i = 0; i < n && i < KQICC_MAX_CHAN; ++i) pconc[i] = kx_icc_concretize_frac(out[i]);
    return 0;
}

int kx_set_overprint_ICC(const kq_color_space* pcs, kq_state* pgs) {
    const kqicc_profile* p = pcs->icc_profile;
    // The CMYK rule needs all of these at once, and the colour space tested is that of the source
    // profile, not the device's. Every other combination takes the spot colour rule.
    if (pgs->overprint && pgs->overprint_mode == 1 && pgs->device && pgs->device->color_info.opmode != 0 && p &&
        p->data_space == kqicc_space_cmyk)
        return kx_set_overprint_cmyk(pcs, pgs);
    return kx_spot_colors_set_overprint(pcs, pgs);
}

int kx_serialize_ICC(const kq_color_space* pcs, stream* s) {
    int code = kx_serialize_cspace_type(pcs, s);
    if (code < 0) return code;
    if (!pcs->icc_profile) return kq_error_unknownerror;
    std::uint32_t used = 0;
    // The record goes out as raw bytes in memory order, so moving or resizing the leading members
    // of the profile changes the serialized form.
    return sputs(s, reinterpret_cast<const std::uint8_t*>(pcs->icc_profile), sizeof(kqicc_serialized_profile),
                 &used);
}

// Nothing to do here: the profile reference is dropped in icc_cspace_free, and dropping it here as
// well would count it down twice.
static void kx_final_ICC(kq_color_space*) {}

// Adapts the type table's untyped last argument. Whoever calls through the table must pass a
// kqiccmanage_link or null there, since the cast cannot check it.
static int is_linear_slot(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                          const kq_client_color* c0, const kq_client_color* c1, const kq_client_color* c2,
                          const kq_client_color* c3, float smoothness, void* cache) {
    return kx_cspace_is_linear_ICC(pcs, pis, dev, c0, c1, c2, c3, smoothness, static_cast<kqiccmanage_link*>(cache));
}

// Designated initialisers must follow the order in which the members are declared, so a new
// procedure goes in at its member's place in kq_color_space_type.
extern const kq_color_space_type kq_color_space_type_ICC = {
    .index = kq_color_space_index_ICC,
    .can_be_base_space = 1,
    .can_be_alt_space = 1,
    .stype = &st_base_color_space,
    .num_components = kx_num_components_ICC,              // num_components
    .init_color = kx_init_ICC,                            // init_color
    .restrict_color = kx_restrict_ICC,                    // restrict_color
    .concrete_space = kx_same_concrete_space,             // concrete_space
    .concretize_color = kx_concretize_ICC,                // concretize_color
    .remap_concrete_color = kx_remap_concrete_ICC,        // remap_concrete_color
    .remap_color = kx_remap_ICC,                          // remap_color
    .install_cspace = kx_no_install_cspace,               // install_cspace
    .set_overprint = kx_set_overprint_ICC,                // set_overprint
    .final = kx_final_ICC,                                // final
    .adjust_color_count = kx_no_adjust_color_count,       // adjust_color_count
    .serialize = kx_serialize_ICC,                        // serialize
    .is_linear = is_linear_slot,                          // is_linear
};

// ---- Linearity ----------------------------------------------------------------------

namespace {

// What one linearity test needs. The link is borrowed: the tests neither add a use nor release it,
// so the caller must hold it throughout.
struct linear_probe {
    kqiccmanage_link* link;
    int in_channels;
    int out_channels;
    // Largest accepted difference per output channel, in 16-bit steps.
    std::uint16_t tolerance;
};

void encode_plain(const kq_client_color* pcc, int n, std::uint16_t* out) {
    for (int i = 0; i < n && i < max_client; ++i) out[i] = to16(double(pcc->paint.values[i]) * 65535.0);
}

void transform(const linear_probe& pr, const std::uint16_t* in, std::uint16_t* out) {
    kqcms_transform_color(pr.link->cmm_link, in, out, 2, nullptr);
}

bool within(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

// Scales smoothness to 16-bit steps: 0.02 gives 1310. Zero, negative and NaN values give 1, which
// leaves room for the halves lost when averages are truncated; 1.0 or more gives 65535, which
// accepts any difference.
std::uint16_t tolerance_of(float smoothness) {
    const double t = double(smoothness) * 65535.0;
    if (!(t >= 1.0)) return 1;
    return t >= 65535 ? 65535 : static_cast<std::uint16_t>(t);
}

// Samples the middle of each edge and one inner point, and answers 1 only if every output channel
// stays within tolerance at all four. Curvature elsewhere in the triangle is not seen.
int triangle(const linear_probe& pr, const kq_client_color* c0, const kq_client_color* c1,
             const kq_client_color* c2) {
    const int n = pr.in_channels;
    std::uint16_t p0[KQICC_MAX_CHAN] = {}, p1[KQICC_MAX_CHAN] = {}, p2[KQICC_MAX_CHAN] = {};
    encode_plain(c0, n, p0);
    encode_plain(c1, n, p1);
    encode_plain(c2, n, p2);
    std::uint16_t m01[KQICC_MAX_CHAN] = {}, m02[KQICC_MAX_CHAN] = {}, m12[KQICC_MAX_CHAN] = {},
                  mc[KQICC_MAX_CHAN] = {};
    for (int i = 0; i < n; ++i) {
        // The operands are promoted to int, so a sum of up to 131070 does not wrap before it is
        // halved.
        m01[i] = std::uint16_t((p0[i] + p1[i]) >> 1);
        m02[i] = std::uint16_t((p0[i] + p2[i]) >> 1);
        m12[i] = std::uint16_t((p1[i] + p2[i]) >> 1);
        // The inner point lies halfway between the first corner and the middle of the opposite
        // edge, so the corners weigh 1/2, 1/4 and 1/4. The expected value below must use the same
        // weights.
        mc[i] = std::uint16_t((p0[i] + m12[i]) >> 1);
    }
    std::uint16_t r0[KQICC_MAX_CHAN], r1[KQICC_MAX_CHAN], r2[KQICC_MAX_CHAN], r01[KQICC_MAX_CHAN],
        r02[KQICC_MAX_CHAN], r12[KQICC_MAX_CHAN], rc[KQICC_MAX_CHAN];
    transform(pr, p0, r0);
    transform(pr, p1, r1);
    transform(pr, p2, r2);
    transform(pr, m01, r01);
    transform(pr, m02, r02);
    transform(pr, m12, r12);
    transform(pr, mc, rc);
    for (int k = 0; k < pr.out_channels; ++k) {
        const int t = pr.tolerance;
        // With converted corners of 10000 and 20000 the expected middle is 15000. At a tolerance
        // of 1310 a converted midpoint of 15400 passes, while 17000 is off by 2000 and ends the
        // test.
        if (!within((r0[k] + r1[k]) >> 1, r01[k], t) || !within((r0[k] + r2[k]) >> 1, r02[k], t) ||
            !within((r1[k] + r2[k]) >> 1, r12[k], t) || !within((r0[k] + ((r1[k] + r2[k]) >> 1)) >> 1, rc[k], t))
            return 0;
    }
    return 1;
}

}  // namespace

int kx_icc_is_linear_in_triangle(const kq_color_space* pcs, const kq_imager_state*, kx_device*,
                                 const kq_client_color* c0, const kq_client_color* c1,
                                 const kq_client_color* c2, float smoothness, kqiccmanage_link* link) {
    // Only the conversion is judged here; the device's levels and separability are checked in
    // kx_cspace_is_linear_ICC alone.
    if (!link || !link->cmm_link || !pcs->icc_profile) return 0;
    const linear_probe pr{link, kqcms_link_input_channels(link->cmm_link), kqcms_link_output_channels(link->cmm_link),
                          tolerance_of(smoothness)};
    return triangle(pr, c0, c1, c2);
}

int kx_cspace_is_linear_ICC(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                            const kq_client_color* c0, const kq_client_color* c1, const kq_client_color* c2,
                            const kq_client_color* c3, float smoothness, kqiccmanage_link* link) {
    const kx_device_color_info& ci = dev->color_info;
    // A device that halftones is never linear.
    if (ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index) {
        // The limit is inclusive: a maximum of 30 is refused and 31 goes on. This comes before the
        // identity test, so even an identity link gives 0 on such a device.
        if (ci.max_color <= 30) return 0;
    } else if (ci.max_gray <= 30) {
        return 0;
    }
    if (link && link->is_identity) return 1;
    // The answer is nonzero, so a caller must compare with 1 or test the sign; a plain truth test
    // would take -15 for yes.
    if (ci.separable_and_linear != 1) return -15;
    if (!link || !link->cmm_link) return 0;
    const linear_probe pr{link, kqcms_link_input_channels(link->cmm_link), kqcms_link_output_channels(link->cmm_link),
                          tolerance_of(smoothness)};
    if (c2) {
        const int code = triangle(pr, c0, c1, c2);
        if (code <= 0) return code;
        // Four corners are split along the edge from c1 to c2, which both triangles share. The
        // second is tested only when the first has passed.
        return c3 ? triangle(pr, c1, c2, c3) : 1;
    }
    (void)pis;
    (void)pcs;
    // Without c2 only the line from c0 to c1 is tested, by its single midpoint, and c3 is ignored.
    std::uint16_t p0[KQICC_MAX_CHAN] = {}, p1[KQICC_MAX_CHAN] = {}, pm[KQICC_MAX_CHAN] = {};
    encode_plain(c0, pr.in_channels, p0);
    encode_plain(c1, pr.in_channels, p1);
    for (int i = 0; i < pr.in_channels; ++i) pm[i] = std::uint16_t((p0[i] + p1[i]) >> 1);
    std::uint16_t r0[KQICC_MAX_CHAN], r1[KQICC_MAX_CHAN], rm[KQICC_MAX_CHAN];
    transform(pr, p0, r0);
    transform(pr, p1, r1);
    transform(pr, pm, rm);
    for (int k = 0; k < pr.out_channels; ++k)
        if (!within((r0[k] + r1[k]) >> 1, rm[k], pr.tolerance)) return 0;
    return 1;
}

}  // namespace corvane
