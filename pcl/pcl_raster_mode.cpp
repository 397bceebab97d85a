// Raster graphics parameters and mode.  Every parameter command but the
// compression method is ignored while raster graphics mode is on.
#include "pcl/pcl_raster_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_cmap.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_raster.h"
#include "pcl/pcl_xfm.h"
#include "pcl/pcl_rast_decomp.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// The cursor shift under presentation mode 3 with an odd orientation.
double pres_mode_shift(const pcl_state_t* pcs)
{
    const double hres = pcs->pgs->device->HWResolution[0];
    if (!pcs->raster_state.pres_mode_3 || !(pcs->xfm_state.lp_orient & 1) || hres <= 0)
        return 0;
    return static_cast<int>(7200.0 / hres + 0.5);
}

}  // namespace

// Works in whatever unit `pmat` maps from: centipoints before the raster scale is applied to the
// matrix, source pixels after.
void get_raster_print_rect(const kq_rect* prect, kq_rect* pout, const kq_matrix* pmat)
{
    kq_matrix inv;
    pcl_invert_mtx(pmat, &inv);
    pcl_transform_rect(prect, pout, &inv);
    if (pout->p.x < 0) {
        pout->p.x = 0;
        // Keeps the rectangle from turning inside out when it lies wholly on the negative side:
        // -50 to -10 becomes 0 to 0, an empty width rather than a negative one.
        pout->q.x = std::max(pout->q.x, 0.0);
    }
    if (pout->p.y < 0) {
        pout->p.y = 0;
        pout->q.y = std::max(pout->q.y, 0.0);
    }
}

// Translates the palette's encoding and the transparency modes into a setup record, then creates
// the raster from it. The caller must already have set the matrix and colour in the graphics
// state. On an error no raster is left current.
int pcl_start_raster(std::uint32_t width, std::uint32_t height, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (rs.pcur_raster)
        pcl_complete_raster(pcs);
    // Must come before the palette's colour space is read below.
    int code = pcl_palette_check_complete(pcs);
    if (code < 0)
        return code;
    const pcl_cs_indexed_t* pindexed = pcs->ppalet->pindexed;
    pcl_raster_setup_t setup{};
    setup.nsrcs = 1;
    if (pcs->source_transparent || pcs->pattern_transparent)
        setup.flags |= pcl_raster_transparent;
    if (pcs->source_transparent)
        setup.flags |= pcl_raster_src_transparent;
    // With an explicit source height, missing rows are filled in when the raster completes, so the
    // cursor ends below the full height.
    if (rs.src_height_set)
        setup.flags |= pcl_raster_pad;
    if (pcs->interpolate)
        setup.flags |= pcl_raster_interpolate;
    const int enc = pcl_cs_indexed_get_encoding(pindexed);
    if (enc == pcl_penc_indexed_by_plane || enc == pcl_penc_indexed_by_pixel) {
        // Indices into the palette: one bit plane per bit of the index, or
        // packed indices in one plane.
        const int bpi = pcl_cs_indexed_get_bits_per_index(pindexed);
        setup.pcspace = pindexed->pcspace;
        setup.flags |= pcl_raster_indexed;
        if (pcl_cs_indexed_is_white(pindexed, 0))
            setup.flags |= pcl_raster_zero_white;
        if (pcl_cs_indexed_is_black(pindexed, 0))
            setup.flags |= pcl_raster_zero_black;
        // With 3 bits per index, by plane gives 3 planes of 1 bit; by pixel gives 1 plane of 3
        // bits.
        setup.nplanes = enc == pcl_penc_indexed_by_plane ? bpi : 1;
        setup.bits = enc == pcl_penc_indexed_by_plane ? 1 : bpi;
        // White entries are remapped to one white index, keyed out when transparent.
        setup.wht_indx = static_cast<std::uint32_t>(pindexed->num_entries);
        if ((setup.flags & pcl_raster_transparent) && setup.nplanes == 1) {
            // Packed indices: the palette's table for its bits per index.
            int white = pindexed->num_entries;
            // `white` goes in as the entry count and comes back as the index that stands for
            // white.
            setup.remap = pcl_cmap_create_remap_ary(pcs, &white);
            setup.wht_indx = static_cast<std::uint32_t>(std::max(white, 0));
        } else if (setup.flags & pcl_raster_transparent) {
            // Planes combined into one byte per pixel: a table of 8-bit values.
            std::uint8_t table[256];
            int white = pindexed->num_entries;
            const bool has = pcl_cmap_build_remap_array(pindexed->palette, pindexed->num_entries, table, &white, 8) != 0;
            setup.wht_indx = static_cast<std::uint32_t>(std::max(white, 0));
            // The table is built on the stack first, so memory is allocated only when a remapping
            // is really needed.
            if (has) {
                setup.remap = static_cast<std::uint8_t*>(
                    kq_alloc_bytes(pcs->memory, 256, "create PCL raster remapping array"));
                if (!setup.remap)
                    return kq_error_vmerror;
                std::memcpy(setup.remap, table, 256);
            }
        }
    } else {
        // Direct colour in the palette's base space: three planes, or packed
        // r, g, b in one.
        setup.pcspace = kq_cspace_base_space(pindexed->pcspace);
        setup.flags |= pcl_raster_zero_black;
        // The first primary's depth serves for all three. At 8 bits, by plane gives three sources
        // of 8 bits and by pixel gives one plane of 24 bits.
        const int bpp = pindexed->cid.bits_per_primary[0];
        if (enc == pcl_penc_direct_by_plane) {
            setup.nplanes = 3;
            setup.nsrcs = 3;
            setup.bits = bpp;
        } else {
            setup.nplanes = 1;
            setup.bits = 3 * bpp;
        }
        setup.wht_indx = 1;
        std::memcpy(setup.decode, pindexed->Decode, sizeof setup.decode);
    }
    // Opaque source under a transparent pattern: the white pixels are
    // painted white through a mask image.
    if (!pcs->source_transparent && pcs->pattern_transparent) {
        if (setup.flags & pcl_raster_indexed) {
            // A mask is needed only if the data can hold the white index. A 1-bit raster with 2
            // entries and no white has index 2, which is not below 1 << 1, so no mask is made.
            if (setup.wht_indx < (1u << (setup.nplanes * setup.bits))) {
                // Only a single plane under 8 bits stays packed; separate planes are combined to a
                // byte per pixel before the mask test.
                setup.mask_gen = setup.nplanes == 1 && setup.bits < 8 ? pcl_mask_gen_subbyte : pcl_mask_gen_1byte;
                setup.mask_value = setup.wht_indx;
            }
        } else {
            setup.mask_gen = setup.nplanes == 3 ? pcl_mask_gen_multisrc : pcl_mask_gen_multibyte;
            // Builds white as packed r, g, b, with red in the top byte. A component whose decode
            // range ends at 1 is white at 0xFF, so three such ranges give 0xFFFFFF; other
            // components stay 0.
            for (int c = 0; c < 3; ++c)
                if (setup.decode[2 * c + 1] == 1.0f)
                    setup.mask_value |= std::uint64_t{0xFF} << (16 - 8 * c);
        }
    }
    code = pcl_raster_create_setup(pcs->memory, pcs->pgs, &setup, width, height, rs.clip_all, &rs.pcur_raster);
    if (code >= 0)
        rs.pcur_raster->pcs = pcs;
    return code;
}

// Does nothing when no raster is current, so it can be called repeatedly.
int pcl_complete_raster(pcl_state_t* pcs)
{
    pcl_raster_t* prast = pcs->raster_state.pcur_raster;
    if (!prast)
        return 0;
    // Cleared before the call because completing frees the raster; the state must not keep the old
    // pointer even if completion fails.
    pcs->raster_state.pcur_raster = nullptr;
    return pcl_raster_complete(prast);
}

// Builds the raster-to-device matrix in steps: rotation, origin at the margin and cursor, scale,
// then the logical page's own matrix. On success one graphics state save level stays open until
// pcl_end_graphics_mode restores it; the failing and empty exits after the save restore it
// themselves.
int pcl_enter_graphics_mode(pcl_state_t* pcs, int start)
{
    auto& rs = pcs->raster_state;
    const auto& xs = pcs->xfm_state;
    const int o = xs.lp_orient;
    rs.clip_all = pcs->cap_x == static_cast<std::int32_t>(xs.pd_size_x) ||
                  pcs->cap_y == static_cast<std::int32_t>(xs.pd_size_y);
    // Quarter turns relative to the logical page. In orientation 1 with print direction 0,
    // presentation mode 3 masks 1 to 0, and (0 - 1) & 3 gives 3; without mode 3 the result is 0.
    int rot = xs.print_dir + o;
    if (rs.pres_mode_3)
        rot &= 2;
    rot = (rot - o) & 3;
    // A reversed line path is a half turn of the whole raster.
    if (rs.y_advance == -1)
        rot = (rot + 2) & 3;
    kq_matrix m;
    pcl_make_rotation(rot, xs.lp_size_x, xs.lp_size_y, &m);
    const double g = pres_mode_shift(pcs);
    kq_point cur;
    // The cursor is kept in print direction space, so it goes through logical page space into the
    // rotated raster space, where x is the margin and y the first row.
    kq_point_transform(pcs->cap_x + g, pcs->cap_y, &xs.pd2lp_mtx, &cur);
    kq_matrix inv;
    pcl_invert_mtx(&m, &inv);
    kq_point_transform(cur.x, cur.y, &inv, &cur);
    // Odd start values take the left margin from the cursor. The implicit start, 100, is even and
    // so reuses the margin already stored.
    if (start & 1)
        rs.gmargin_cp = static_cast<int>(cur.x);
    kq_matrix_translate(&m, rs.gmargin_cp, cur.y, &m);
    kq_rect print_rect;
    // Still in centipoints from the raster origin; used to fit the image to the page when no
    // destination size is set.
    get_raster_print_rect(&xs.lp_print_rect, &print_rect, &m);

    // Centipoints per source pixel: 96 at 75 dpi, 24 at 300 dpi.
    double sx = 7200.0 / rs.resolution, sy = sx;
    // An implicit start (raster data outside raster mode) in a palette of
    // the simple colour command is never scaled.
    const bool fixed_palette = pcs->ppalet && pcs->ppalet->pindexed && pcs->ppalet->pindexed->fixed;
    // The nonzero tests protect the divisions by source width and height below.
    const bool scaled = rs.scale_raster && rs.src_width_set && rs.src_height_set && rs.src_width != 0 &&
                        rs.src_height != 0 && !(start == 100 && fixed_palette);
    if (scaled) {
        if (rs.dest_width_set) {
            // Width alone sets both axes, keeping pixels square: 7200 centipoints over 8 pixels
            // gives 900 each way.
            sx = sy = static_cast<double>(rs.dest_width_cp) / rs.src_width;
            const int y0 = static_cast<int>(xs.lp_print_rect.p.y);
            // Only the vertical scale changes in here, and an explicit destination height still
            // overrides it. The cast drops the fraction, so a left edge between -1 and 0 does not
            // count as negative.
            if (static_cast<int>(xs.lp_print_rect.p.x) < 0) {
                if (o == 3) {
                    const double v = (static_cast<double>(rs.dest_width_cp) - y0) / rs.src_width;
                    if (!(rot == 2 && v <= 2.0 * rs.src_width))
                        sy = v;
                } else if (o == 1 && rot == 3) {
                    sy = rs.dest_width_cp <= 7200 ? (static_cast<double>(rs.dest_width_cp) + y0) / rs.src_width
                                                  : (static_cast<double>(rs.dest_width_cp) - y0) / rs.src_width;
                }
            }
            if (rs.dest_height_set)
                sy = static_cast<double>(rs.dest_height_cp) / rs.src_height;
        } else if (rs.dest_height_set) {
            sx = sy = static_cast<double>(rs.dest_height_cp) / rs.src_height;
        } else {
            sx = (print_rect.q.x - print_rect.p.x) / rs.src_width;
            sy = (print_rect.q.y - print_rect.p.y) / rs.src_height;
            // The smaller factor keeps the proportions and fits both ways: 57600 by 72000
            // centipoints for 600 by 400 pixels gives 96 and 180, so 96 is used.
            sx = sy = std::min(sx, sy);
        }
        // Written as negations so that a NaN also falls back to the resolution, along with zero
        // and negative scales, such as from a print rectangle clipped to nothing.
        if (!(sx > 0) || !(sy > 0))
            sx = sy = 7200.0 / rs.resolution;
    }
    // From here `m` maps source pixels, not centipoints.
    kq_matrix_scale(&m, sx, sy, &m);
    kq_matrix r2d;
    kq_matrix_multiply(&m, &xs.lp2dev_mtx, &r2d);
    // Puts the raster origin on a whole device pixel: 10.6 becomes 11.
    r2d.tx = static_cast<float>(static_cast<int>(r2d.tx + 0.5));
    r2d.ty = static_cast<float>(static_cast<int>(r2d.ty + 0.5));

    // Pen 0 outside, the current pattern for the image inside the save level.
    int code = pcl_set_graphics_state(pcs);
    // Done before the save, so the restore at the end of the raster brings pen 0 back.
    if (code >= 0)
        code = pcl_set_drawing_color(pcs, pcl_pattern_pen, 0, true);
    if (code < 0)
        return code;
    if ((code = pcl_gsave(pcs)) < 0)
        return code;
    if ((code = pcl_set_drawing_color(pcs, pcs->pattern_type, pcs->pattern_id, true)) < 0 ||
        (code = kq_setmatrix(pcs->pgs, &r2d)) < 0) {
        pcl_grestore(pcs);
        return code;
    }
    // Same rectangle again, now in source pixels because `m` includes the scale; it bounds the
    // raster to the printable area.
    get_raster_print_rect(&xs.lp_print_rect, &print_rect, &m);
    // Counts pixels between floored edges: 10.2 to 12.7 gives 2. A span inside one pixel gives 0
    // and is raised to 1 below.
    double w = std::floor(print_rect.q.x) - std::floor(print_rect.p.x);
    double h = std::floor(print_rect.q.y) - std::floor(print_rect.p.y);
    if (w == 0)
        w = 1;
    if (h == 0)
        h = 1;
    if (rs.src_width_set)
        w = std::min(w, static_cast<double>(rs.src_width));
    if (rs.src_height_set)
        h = std::min(h, static_cast<double>(rs.src_height));
    // A source width or height explicitly set to 0 ends up here. The page is not marked as used
    // and the mode stays off.
    if (!(w >= 1) || !(h >= 1)) {
        pcl_grestore(pcs);
        return 1;
    }
    pcs->have_page = true;
    // Capped at 2^24 because converting a double too large for the integer type is undefined.
    code = pcl_start_raster(static_cast<std::uint32_t>(std::min(w, 16777216.0)),
                            static_cast<std::uint32_t>(std::min(h, 16777216.0)), pcs);
    if (code < 0) {
        pcl_grestore(pcs);
        return code;
    }
    // Set only once the raster exists; from here the parameter commands are ignored.
    rs.graphics_mode = true;
    return 0;
}

// Finishes the raster, then moves the cursor to where the raster's origin has advanced. The save
// level is restored even when completion fails.
int pcl_end_graphics_mode(pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (!rs.graphics_mode)
        return 0;
    int code = pcl_complete_raster(pcs);
    rs.graphics_mode = false;
    kq_matrix ctm;
    // Read after completion, which may still add padding rows that move the origin, and before the
    // restore, which brings the old matrix back.
    kq_currentmatrix(pcs->pgs, &ctm);
    kq_point dev{ctm.tx, ctm.ty};
    const int c2 = pcl_grestore(pcs);
    // The first error is the one reported.
    if (code >= 0 && c2 < 0)
        code = c2;
    kq_point pd;
    kq_point_transform_inverse(dev.x, dev.y, &pcs->xfm_state.pd2dev_mtx, &pd);
    // Takes off the shift that was added when the mode started, so x returns to the margin column.
    pcl_set_cap_x(pcs, static_cast<std::int64_t>(pd.x + 0.5) - static_cast<std::int64_t>(pres_mode_shift(pcs)), false,
                  false);
    // Absolute moves count from the top margin; this one is from the page top.
    const std::int64_t y = static_cast<std::int64_t>(pd.y + 0.5);
    // Passed as a relative move: from 1000 to 1096 is a move of 96.
    const int c3 = pcl_set_cap_y(pcs, y - pcs->cap_y, true, false, false, false);
    return code < 0 ? code : c3;
}

// Picks a whole divisor of 600, rounded down so the result is at least the requested value where
// 600 allows: 250 gives 600 / 250 = 2, so 300 dpi. Divisors 7 and 5 drop to 6 and 4, so 120 gives
// 150 dpi. Above 600 the quotient is 0 and becomes 1; negative values give 75.
int pcl_raster_resolution_for(bool given, int value)
{
    int d = 8;
    if (given && value > 0) {
        d = 600 / value;
        if (d == 0)
            d = 1;
        else if (d > 8)
            d = 8;
        else if (d == 7)
            d = 6;
        else if (d == 5)
            d = 4;
    }
    return 600 / d;
}

int set_graphics_resolution(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode)
        pcs->raster_state.resolution = pcl_raster_resolution_for(arg_is_present(args), int_value(args));
    return 0;
}

// Values other than 0 and 3 leave the mode as it was.
int set_graphics_presentation_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode)
        return 0;
    const int v = int_value(args);
    if (v == 3)
        pcs->raster_state.pres_mode_3 = true;
    else if (v == 0)
        pcs->raster_state.pres_mode_3 = false;
    return 0;
}

int set_src_raster_width(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode) {
        pcs->raster_state.src_width = uint_value(args);
        // Set even for a width of 0, which turns scaling off and makes the next raster empty.
        pcs->raster_state.src_width_set = true;
    }
    return 0;
}

int set_src_raster_height(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode) {
        pcs->raster_state.src_height = uint_value(args);
        pcs->raster_state.src_height_set = true;
    }
    return 0;
}

namespace {

// Decipoints to centipoints; false when no value was given.
bool dest_size(pcl_args_t* args, std::uint32_t* pcp)
{
    if (!arg_is_present(args))
        return false;
    // The sign is dropped and fractions of a decipoint survive: 720.5 becomes 7205. Values too
    // large for 32 bits are held at the maximum.
    const double cp = std::fabs(double_value(args)) * 10.0;
    *pcp = cp >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(cp);
    // A size of 0 counts as not set. With no value at all, the old number stays in the field but
    // its flag is cleared.
    return *pcp != 0;
}

}  // namespace

int set_dest_raster_width(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (!rs.graphics_mode)
        rs.dest_width_set = dest_size(args, &rs.dest_width_cp);
    return 0;
}

int set_dest_raster_height(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (!rs.graphics_mode)
        rs.dest_height_set = dest_size(args, &rs.dest_height_cp);
    return 0;
}

int set_compression_method(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    // Method 5 is accepted without asking for a decompressor; other methods need one, and
    // unsupported numbers keep the current method.
    if (v == 5 || (v >= 0 && v <= 9 && pcl_decomp_proc_for(v) != nullptr))
        pcs->raster_state.compression_mode = v;
    return 0;
}

int start_graphics_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (rs.graphics_mode)
        return 0;
    const int v = int_value(args);
    // Only 2 and 3 turn scaling on. The test against 4 keeps out larger values that also have that
    // bit, such as 6.
    rs.scale_raster = v < 4 && (v & 2) != 0;
    const int odd = (pcs->xfm_state.lp_orient + pcs->xfm_state.print_dir) & 1;
    // A default margin for starts at the page edge; an odd start value replaces it with the cursor
    // position.
    rs.gmargin_cp = (rs.pres_mode_3 && odd) ? 1200 : 0;
    pcl_enter_graphics_mode(pcs, v < 4 ? v : 0);
    return 0;
}

// Leaves the margin and compression method as they are, so a later implicit start uses them again.
int end_graphics_mode_B(pcl_args_t*, pcl_state_t* pcs)
{
    return pcs->raster_state.graphics_mode ? pcl_end_graphics_mode(pcs) : 0;
}

int end_graphics_mode_C(pcl_args_t*, pcl_state_t* pcs)
{
    int code = 0;
    if (pcs->raster_state.graphics_mode)
        code = pcl_end_graphics_mode(pcs);
    // Cleared after the raster has ended, and also when the mode was already off.
    pcs->raster_state.gmargin_cp = 0;
    pcs->raster_state.compression_mode = 0;
    return code;
}

// Takes effect at the next start, where -1 turns the raster by half a turn.
int set_line_path(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode)
        return 0;
    const int v = int_value(args);
    if (v == 0)
        pcs->raster_state.y_advance = 1;
    else if (v == 1)
        pcs->raster_state.y_advance = -1;
    return 0;
}

namespace {

// Shared by the plane and row commands; data arriving with no raster starts one implicitly.
int add_raster_plane(pcl_args_t* args, pcl_state_t* pcs, bool is_row)
{
    auto& rs = pcs->raster_state;
    if (!rs.pcur_raster) {
        const int code = pcl_enter_graphics_mode(pcs, 100);
        // A result of 1 means the raster would be empty: the data is dropped and the command still
        // succeeds.
        if (code != 0)
            return code < 0 ? code : 0;
    }
    return pcl_raster_add_plane(rs.pcur_raster, rs.compression_mode, args->data, args->data ? uint_value(args) : 0,
                                is_row);
}

}  // namespace

int transfer_raster_plane(pcl_args_t* args, pcl_state_t* pcs)
{
    return add_raster_plane(args, pcs, false);
}

int transfer_raster_row(pcl_args_t* args, pcl_state_t* pcs)
{
    return add_raster_plane(args, pcs, true);
}

// Unlike row data, an offset does not start a raster; without one it is ignored.
int raster_y_offset(pcl_args_t* args, pcl_state_t* pcs)
{
    pcl_raster_t* prast = pcs->raster_state.pcur_raster;
    if (!prast || uint_value(args) == 0)
        return 0;
    return pcl_raster_zero_rows(prast, uint_value(args));
}

void gmode_do_reset(pcl_state_t* pcs, int type)
{
    auto& rs = pcs->raster_state;
    if (type & pcl_reset_initial) {
        // The initial reset only sets the fields; it completes nothing and restores no graphics
        // state.
        rs.pcur_raster = nullptr;
        rs.graphics_mode = false;
    } else if (rs.graphics_mode) {
        // Must come before the parameters are reset below, since ending the mode still uses the
        // presentation mode to place the cursor.
        pcl_end_graphics_mode(pcs);
    } else if (rs.pcur_raster) {
        pcl_complete_raster(pcs);
    }
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        rs.gmargin_cp = 0;
        rs.resolution = 75;
        rs.pres_mode_3 = true;
        rs.scale_raster = false;
        // Only the flags are cleared; the old sizes stay in their fields but are not used while
        // the flags are off.
        rs.src_width_set = rs.src_height_set = false;
        rs.dest_width_set = rs.dest_height_set = false;
        rs.compression_mode = 0;
        rs.y_advance = 1;
    }
}

}  // namespace corvane
