// HP-GL/2 line and fill attributes: LT, UL, LA, SP, PW, WU, FT, SV, RF, AC,
// MC, PP, SM and TR.  Each command reads all its numbers before it changes
// anything (a command cut by a buffer end is run again from its start); an
// attribute that changes how the pending path would look draws that path
// first.
#include "pcl/hpgl/hpgl_lineattrs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"

namespace corvane {

// The entries of each row add up to 1. Even positions are dashes and odd ones gaps, and a dash of
// 0 is a dot: row 4 (type 4) is a dash of 0.8, a gap of 0.1, a dot and a gap of 0.1.
const hpgl_default_pattern_t hpgl_fixed_pats[8] = {
    {2, {0, 1}},
    {2, {0.5, 0.5}},
    {2, {0.7, 0.3}},
    {4, {0.8, 0.1, 0, 0.1}},
    {4, {0.7, 0.1, 0.1, 0.1}},
    {6, {0.5, 0.1, 0.1, 0.1, 0.1, 0.1}},
    {6, {0.7, 0.1, 0, 0.1, 0, 0.1}},
    {8, {0.5, 0.1, 0, 0.1, 0.1, 0.1, 0, 0.1}},
};
// Each row has an odd count, so a repeat ends and the next begins inside the same dash: in row 3
// the 0.35 at the end and the 0.35 at the start join to the 0.7 dash of the fixed row. These
// entries add up to 1 as well.
const hpgl_default_pattern_t hpgl_adaptive_pats[8] = {
    {3, {0, 1, 0}},
    {3, {0.25, 0.5, 0.25}},
    {3, {0.35, 0.3, 0.35}},
    {5, {0.4, 0.1, 0, 0.1, 0.4}},
    {5, {0.35, 0.1, 0.1, 0.1, 0.35}},
    {7, {0.25, 0.1, 0.1, 0.1, 0.1, 0.1, 0.25}},
    {7, {0.35, 0.1, 0, 0.1, 0, 0.1, 0.35}},
    {9, {0.25, 0.1, 0, 0.1, 0.1, 0.1, 0, 0.1, 0.25}},
};

namespace {

// The name of the pixel buffer, used where RF allocates it and wherever it is freed.
const char raster_fill_cname[] = "hpgl raster fill";
const char mask_cname[] = "hpgl mask raster fill";

// The pending path painted as vectors (nothing without a graphics state).
int draw_pending(pcl_state_t* pcs)
{
    // A negative code from here makes the callers return before they store the new attribute, so a
    // failed draw leaves the old value in force.
    return pcs->pgs ? hpgl_draw_current_path(pcs, hpgl_rm_vector) : 0;
}

void copy_pattern(hpgl_line_pattern_t* to, const hpgl_default_pattern_t& from)
{
    to->count = from.count;
    // The tail is zeroed because UL can have stored up to 20 entries here, more than the 9 of a
    // default row; nothing of the longer pattern stays behind.
    std::fill(std::begin(to->gap), std::end(to->gap), 0.0);
    std::copy_n(from.gap, from.count, to->gap);
}

// Fill parameters back to their defaults (FT1, FT2).
void default_fill_params(hpgl_state_t& g)
{
    g.fill.hatch_spacing = g.fill.hatch_angle = 0;
    g.fill.crosshatch_spacing = g.fill.crosshatch_angle = 0;
    g.fill.shading = 100;
    g.fill.raster_fill_index = 1;
    g.fill.use_pen = 0;
    g.fill.pattern_type = 1;
    g.fill.pattern_id = 0;
}

// The width of PW in plotter units.
double pen_width_plu(const pcl_state_t* pcs, double width)
{
    const hpgl_state_t& g = pcs->g;
    const double s = hpgl_width_scale(pcs);
    // Width 0 asks for the thinnest line, one device pixel. There are 1016 plotter units to the
    // inch, so 300 dpi gives 1016 / 300, about 3.39 units; without a device that resolution is
    // assumed.
    if (width == 0) {
        const kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
        const double xres = dev && dev->HWResolution[0] > 0 ? dev->HWResolution[0] : 300.0;
        const double pixel = 1016.0 / xres;
        return g.pen_width_relative ? pixel * s : pixel;
    }
    // Relative widths are percentages of the P1-P2 diagonal: the 0.1 that WU1 sets gives 0.001 of
    // its length, before the scale.
    if (g.pen_width_relative)
        return width / 100.0 * std::hypot(g.p2_x - g.p1_x, g.p2_y - g.p1_y) * s;
    // Metric widths are in millimetres, 40 plotter units each: 0.35 mm gives 14 units at a scale
    // of 1.
    return width * 40.0 * s;
}

// Step 3 to 5 of RF: the mask (when every pixel is 0 or 1, or always under
// PCL5E) and the pen-number pattern are defined; the pixel buffer goes.
int finish_raster_fill(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    const int index = g.raster_fill.index, w = g.raster_fill.width, h = g.raster_fill.height;
    // The state gives up the buffer before anything can fail. From here this function owns it and
    // frees it on every path, so hpgl_drop_raster_fill or the next RF can't free it a second time.
    std::uint8_t* data = g.raster_fill.data;
    g.raster_fill.data = nullptr;
    int code = 0;
    bool made_mask = false;
    if (g.raster_fill.is_mask || pcs->personality == pcl5e) {
        // Rows of the mask are padded to whole bytes: a width of 8 takes 1 byte, a width of 9
        // takes 2.
        const std::uint32_t raster = static_cast<std::uint32_t>((w + 7) / 8);
        auto* bits = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, raster * static_cast<std::uint32_t>(h), mask_cname));
        if (!bits) {
            kq_free_object(mem, data, raster_fill_cname);
            return kq_error_vmerror;
        }
        std::memset(bits, 0, std::size_t(raster) * h);
        // Any pixel other than 0 sets its bit, the leftmost pixel in the top bit. The 2 x 2
        // pattern 1,0,0,1 gives the bytes 0x80 and 0x40. Under PCL5E pens above 1 count as set
        // too.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (data[std::size_t(y) * w + x])
                    bits[std::size_t(y) * raster + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        const pcl_pattern_pixmap_t mask = {bits, raster, w, h, 1};
        // The mask of pattern n is kept under the id -n, beside the pen numbers under n.
        code = pcl_pattern_RF(-index, &mask, pcs);
        kq_free_object(mem, bits, "hpgl_RF_build_mask");
        if (code < 0) {
            kq_free_object(mem, data, raster_fill_cname);
            return code;
        }
        made_mask = true;
    } else {
        // A mask left from an earlier definition of this index would paint
        // a pattern that no longer exists.
        pcl_pattern_RF(-index, nullptr, pcs);
    }
    // One byte per pixel and no row padding, so the stride is the width itself.
    const pcl_pattern_pixmap_t pens = {data, static_cast<std::uint32_t>(w), w, h, 8};
    code = pcl_pattern_RF(index, &pens, pcs);
    kq_free_object(mem, data, raster_fill_cname);
    // If the pen pattern can't be defined, the mask just made is taken out again, so that no mask
    // stands without its pattern.
    if (code < 0 && made_mask)
        pcl_pattern_RF(-index, nullptr, pcs);
    return code;
}

}  // namespace

// ---- Defaults ---------------------------------------------------------------------------

void hpgl_set_line_attribute_defaults(pcl_state_t* pcs)
{
    pcs->g.line_end = 1;
    pcs->g.line_join = 1;
    pcs->g.miter_limit = 5.0f;
}

// UL without numbers runs this too, so it makes the current line type solid as well as putting
// back the pattern tables.
void hpgl_set_line_pattern_defaults(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    g.line_type.pattern_length_relative = 0;
    g.line_type.pattern_length = 4.0f;
    g.line_type.is_solid = 1;
    g.line_type.type = 0;
    g.line_type.pattern_offset = 0;
    for (int i = 0; i < 8; ++i) {
        copy_pattern(&g.fixed_line_type[i], hpgl_fixed_pats[i]);
        copy_pattern(&g.adaptive_line_type[i], hpgl_adaptive_pats[i]);
    }
}

// Stops at the first failure, with the patterns of lower index already removed. RF without numbers
// ends here.
int hpgl_default_all_fill_patterns(pcl_state_t* pcs)
{
    for (int i = 1; i <= 8; ++i) {
        int code = pcl_pattern_RF(i, nullptr, pcs);
        if (code >= 0)
            code = pcl_pattern_RF(-i, nullptr, pcs);
        if (code < 0)
            return code;
    }
    return 0;
}

// ---- Line type ------------------------------------------------------------------------------

int hpgl_LT(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    int type;
    // LT; saves the whole current record and switches to solid. The pending path is drawn first
    // because it still belongs to the old line type.
    if (!hpgl_arg_c_int(mem, pgls, &type)) {
        const int code = draw_pending(pcs);
        if (code < 0)
            return code;
        g.saved_line_type = g.line_type;
        // In the saved record these two fields hold the pen position at the time of LT;, which
        // LT99 compares with the position it finds.
        g.saved_line_type.pos_x = g.pos_x;
        g.saved_line_type.pos_y = g.pos_y;
        // Just the flag changes; type, length and mode stay, so a later LT4; without a length goes
        // on with the old one.
        g.line_type.is_solid = 1;
        return 0;
    }
    if (type == 99) {
        // Only a record saved by LT; (its pattern length is never 0) is
        // restored, and only while the pen has stayed where it was saved.
        if (!g.line_type.is_solid || g.saved_line_type.pattern_length <= 0 ||
            g.pos_x != g.saved_line_type.pos_x || g.pos_y != g.saved_line_type.pos_y)
            return 0;
        const int code = draw_pending(pcs);
        if (code < 0)
            return code;
        // The position fields of the current record are carried across the restore, since those of
        // the saved one hold the pen position noted by LT;.
        const double x = g.line_type.pos_x, y = g.line_type.pos_y;
        g.line_type = g.saved_line_type;
        g.line_type.pos_x = x, g.line_type.pos_y = y;
        return 0;
    }
    if (type < -8 || type > 8)
        return 0;
    // Numbers left out keep their current values: after LT3,5,1; the command LT-4; still has
    // length 5 and mode 1.
    double length = g.line_type.pattern_length;
    int mode = g.line_type.pattern_length_relative;
    if (hpgl_arg_c_real(mem, pgls, &length)) {
        // Written as a negation so that a NaN is refused along with 0 and negative lengths.
        if (!(length > 0))
            return 0;
        // The mode is looked for only after a length, as the numbers come in a fixed order.
        if (hpgl_arg_c_int(mem, pgls, &mode) && (mode < 0 || mode > 1))
            return 0;
    }
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    // Type 0 is solid, yet its length and mode are stored as well and serve a later type given
    // without them.
    g.line_type.is_solid = type == 0;
    g.line_type.pattern_length = static_cast<float>(length);
    g.line_type.pattern_length_relative = mode;
    g.line_type.type = type;
    return 0;
}

int hpgl_UL(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    int index;
    if (!hpgl_arg_c_int(mem, pgls, &index)) {
        const int code = draw_pending(pcs);
        if (code < 0)
            return code;
        hpgl_set_line_pattern_defaults(pcs);
        return 0;
    }
    if (index < -8 || index > 8 || index == 0)
        return 0;
    // The gaps are gathered here and checked as a whole; the tables are untouched until the last
    // of them is accepted.
    double gap[20];
    int count = 0;
    double total = 0;
    while (count < 20 && hpgl_arg_c_real(mem, pgls, &gap[count])) {
        if (gap[count] < 0)
            return 0;
        total += gap[count++];
    }
    // No gaps at all and gaps that are all 0 both end here, which also keeps the division by the
    // total below from dividing by 0.
    if (!(total > 0))
        return 0;
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    // The sign of the index is dropped and both tables get the same pattern, so UL3 and UL-3 do
    // the same. The gaps become fractions of their sum: UL3,1,1 stores 0.5 and 0.5.
    const int k = std::abs(index) - 1;
    for (hpgl_line_pattern_t* p : {&g.fixed_line_type[k], &g.adaptive_line_type[k]}) {
        p->count = count;
        std::fill(std::begin(p->gap), std::end(p->gap), 0.0);
        for (int i = 0; i < count; ++i)
            p->gap[i] = gap[i] / total;
    }
    return 0;
}

int hpgl_LA(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    // Work starts from copies of the current values, so attributes that aren't named keep theirs,
    // and a bad pair returns with none of the earlier pairs applied.
    int end = g.line_end, join = g.line_join;
    double miter = g.miter_limit;
    // The pairs the parser's argument store can hold; numbers past them are
    // dropped by the parser.
    constexpr int max_pairs = hpgl_max_args / 2;
    int pairs = 0;
    for (int kind; pairs < max_pairs && hpgl_arg_c_int(mem, pgls, &kind); ++pairs) {
        int v;
        switch (kind) {
        case 1:
            if (!hpgl_arg_c_int(mem, pgls, &v) || v < 1 || v > 4)
                return 0;
            end = v;
            break;
        case 2:
            if (!hpgl_arg_c_int(mem, pgls, &v) || v < 1 || v > 6)
                return 0;
            join = v;
            break;
        case 3:
            if (!hpgl_arg_c_real(mem, pgls, &miter))
                return 0;
            // A miter limit below 1 is raised to 1 and not refused: LA3,0.5 sets 1.
            miter = std::max(miter, 1.0);
            break;
        default:
            return 0;
        }
    }
    if (pairs == 0)
        end = 1, join = 1, miter = 5.0;
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    g.line_end = end;
    g.line_join = join;
    g.miter_limit = static_cast<float>(miter);
    return 0;
}

// ---- Pens -------------------------------------------------------------------------------------

int hpgl_SP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int pen = 0;
    // Without a number the pen stays 0, so SP; selects pen 0.
    hpgl_arg_c_int(pcs->memory, pgls, &pen);
    if (pen < 0)
        return 0;
    // Pens past the last wrap into 1 ... n-1.
    const int m = hpgl_number_of_pens(pcs) - 1;
    // With 8 pens m is 7, and pen 9 becomes (9 - 1) % 7 + 1 = 2. Wrapping skips pen 0, except for
    // a palette of a single pen, where m is 0 and the modulo must not be reached.
    if (pen > m)
        pen = m >= 1 ? (pen - 1) % m + 1 : 0;
    // Selecting the current pen again returns early, so the pending path goes on growing and isn't
    // drawn in pieces.
    if (pen == g.selected_pen)
        return 0;
    // In polygon mode the pen changes without painting what has been collected so far.
    if (!g.polygon_mode) {
        const int code = draw_pending(pcs);
        if (code < 0)
            return code;
    }
    g.selected_pen = pen;
    return 0;
}

int hpgl_PW(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    // The default depends on the unit set by WU: 0.1 percent when relative, 0.35 mm when metric.
    double width = g.pen_width_relative ? 0.1 : 0.35;
    int pen = -1;
    const bool have_width = hpgl_arg_c_real(mem, pgls, &width);
    const bool have_pen = have_width && hpgl_arg_c_int(mem, pgls, &pen);
    const int n = hpgl_number_of_pens(pcs);
    // A pen outside the palette makes the whole command void; it isn't wrapped as SP does.
    if (have_pen && (pen < 0 || pen >= n))
        return 0;
    const double plu = pen_width_plu(pcs, width);
    int code = draw_pending(pcs);
    if (code < 0)
        return code;
    if (have_pen)
        return pcl_palette_PW(pcs, pen, plu);
    // With no pen named, every pen of the palette gets the width. A failure part way leaves the
    // pens before it changed.
    for (int i = 0; i < n; ++i)
        if ((code = pcl_palette_PW(pcs, i, plu)) < 0)
            return code;
    return 0;
}

int hpgl_WU(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int unit = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &unit);
    if (unit > 1)
        return 0;
    // The unit must be set before hpgl_PW runs, which picks its default width and its conversion
    // by this flag.
    pcs->g.pen_width_relative = unit != 0;
    // An empty argument set makes hpgl_PW act as PW;, so a change of unit resets the width of all
    // pens.
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    return hpgl_PW(&args, pcs);
}

// ---- Fills ------------------------------------------------------------------------------------

int hpgl_FT(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    std::int32_t type = 1;
    hpgl_arg_int(mem, pgls, &type);
    switch (type) {
    case 1:
    case 2:
        default_fill_params(g);
        break;
    case 3:
    case 4: {
        // The references pick the pair of fields for hatch or cross-hatch, so one kind leaves the
        // other's values alone. Changes are made on the copies s and a and stored once the spacing
        // is known to be good.
        float& spacing = type == 3 ? g.fill.hatch_spacing : g.fill.crosshatch_spacing;
        float& angle = type == 3 ? g.fill.hatch_angle : g.fill.crosshatch_angle;
        double s = spacing, a = angle;
        if (hpgl_arg_real(mem, pgls, &s)) {
            if (s < 0)
                return 0;
            hpgl_arg_real(mem, pgls, &a);
        }
        spacing = static_cast<float>(s);
        angle = static_cast<float>(a);
        break;
    }
    case 10: {
        int level;
        // FT10; without a level is valid and goes back to shading with the level set before.
        if (hpgl_arg_c_int(mem, pgls, &level)) {
            if (level < 0 || level > 100)
                return 0;
            g.fill.shading = level;
        }
        break;
    }
    case 11: {
        std::int32_t index = g.fill.raster_fill_index;
        int use_pen = g.fill.use_pen;
        // The index can be given without the pen flag; each number left out keeps its stored
        // value.
        if (hpgl_arg_int(mem, pgls, &index) && hpgl_arg_c_int(mem, pgls, &use_pen) && use_pen > 1)
            return 0;
        if (index < 1 || index > 8)
            return 0;
        g.fill.raster_fill_index = index;
        g.fill.use_pen = use_pen;
        break;
    }
    case 21: {
        int pattern;
        if (hpgl_arg_c_int(mem, pgls, &pattern)) {
            if (pattern < 1 || pattern > 6)
                return 0;
            g.fill.pattern_type = pattern;
        }
        break;
    }
    case 22: {
        std::int32_t id;
        if (hpgl_arg_int(mem, pgls, &id)) {
            if (id < 0 || id > 65535)
                return 0;
            g.fill.pattern_id = id;
        }
        break;
    }
    default:
        return 0;
    }
    // Reached only when the parameters were accepted; the refusals above return first, so the old
    // fill type stays with its old values.
    g.fill.type = type;
    return 0;
}

int hpgl_SV(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    int type;
    if (!hpgl_arg_c_int(mem, pgls, &type)) {
        const int code = draw_pending(pcs);
        if (code < 0)
            return code;
        // SV; changes the type alone and keeps the parameters, while SV0 below resets them too.
        g.screen.type = 0;
        return 0;
    }
    // Numbers are read straight into this copy, even before they are checked; a return on a bad
    // one discards it and g.screen keeps its values.
    auto s = g.screen;
    switch (type) {
    case 0:
        s.shading = 100;
        s.raster_fill_index = 1;
        s.use_pen = 0;
        s.pattern_type = 1;
        s.pattern_id = 0;
        break;
    case 1:
        // Unlike FT10, a missing level makes the command void here: SV1; changes nothing.
        if (!hpgl_arg_c_int(mem, pgls, &s.shading) || s.shading < 0 || s.shading > 100)
            return 0;
        break;
    case 2: {
        std::int32_t index = s.raster_fill_index;
        if (hpgl_arg_int(mem, pgls, &index) && hpgl_arg_c_int(mem, pgls, &s.use_pen) && s.use_pen > 1)
            return 0;
        if (index < 1 || index > 8)
            return 0;
        s.raster_fill_index = index;
        break;
    }
    case 21:
        if (!hpgl_arg_c_int(mem, pgls, &s.pattern_type) || s.pattern_type < 1 || s.pattern_type > 6)
            return 0;
        break;
    case 22: {
        std::int32_t id;
        if (!hpgl_arg_int(mem, pgls, &id) || id < 0 || id > 65535)
            return 0;
        s.pattern_id = id;
        break;
    }
    default:
        return 0;
    }
    // Drawn while g.screen still holds the old screen; the copy goes in afterwards.
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    s.type = type;
    g.screen = s;
    return 0;
}

void hpgl_drop_raster_fill(pcl_state_t* pcs)
{
    if (pcs->g.raster_fill.data)
        kq_free_object(pcs->memory, pcs->g.raster_fill.data, raster_fill_cname);
    // Clearing the pointer makes a second call do nothing.
    pcs->g.raster_fill.data = nullptr;
}

int hpgl_RF(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_memory_t* mem = pcs->memory;
    // Phase 0 reads the header: index, width and height. A run that finds a later phase skips it
    // and goes on with the pixels, using the size and buffer kept in g.raster_fill.
    if (pgls->phase == 0) {
        int index, width, height;
        if (!hpgl_arg_c_int(mem, pgls, &index))
            return hpgl_default_all_fill_patterns(pcs);
        if (index < 1 || index > 8)
            return 0;
        // An index alone removes that pattern and its mask.
        if (!hpgl_arg_c_int(mem, pgls, &width)) {
            const int code = pcl_pattern_RF(index, nullptr, pcs);
            return code < 0 ? code : pcl_pattern_RF(-index, nullptr, pcs);
        }
        if (width < 1 || width > hpgl_max_raster_fill_side || !hpgl_arg_c_int(mem, pgls, &height) || height < 1 ||
            height > hpgl_max_raster_fill_side)
            return 0;
        // At most 255 x 255 = 65025 bytes, so the cast to 32 bits below loses nothing.
        const std::size_t size = std::size_t(width) * height;
        if (g.raster_fill.data)   // left by a job that ended inside RF
            kq_free_object(mem, g.raster_fill.data, raster_fill_cname);
        g.raster_fill.data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), raster_fill_cname));
        if (!g.raster_fill.data)
            return kq_error_vmerror;
        // Pixels the command doesn't supply stay 0: RF3,3,1,5 gives 5, 0, 0.
        std::memset(g.raster_fill.data, 0, size);
        g.raster_fill.index = index;
        g.raster_fill.width = width;
        g.raster_fill.height = height;
        // Assumed until a pixel other than 0 or 1 turns up below.
        g.raster_fill.is_mask = 1;
        // The header numbers are done with; a rerun must find the next pixel first in the argument
        // store, not the index. The phase moves on together with this reset.
        hpgl_args_reset_group(pgls);
        pgls->phase = 1;
    }
    // Pixels row by row; the phase counts those read, plus one.
    const int total = g.raster_fill.width * g.raster_fill.height;
    // Pixel i is read while the phase is i + 1. Resetting the group after each one keeps a large
    // pattern from being limited by the size of the argument store.
    for (int v; pgls->phase - 1 < total && hpgl_arg_c_int(mem, pgls, &v);) {
        if (v != 0) {
            // The low 8 bits are kept: 300 is stored as 44 and -4 as 252.
            g.raster_fill.data[pgls->phase - 1] = static_cast<std::uint8_t>(v);
            if (v != 1)
                g.raster_fill.is_mask = 0;
        }
        hpgl_args_reset_group(pgls);
        ++pgls->phase;
    }
    return finish_raster_fill(pcs);
}

int hpgl_AC(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    double x = 0, y = 0;
    // Both coordinates or neither: AC; puts the corner at 0,0, and AC5; is ignored.
    if (hpgl_arg_units(pcs->memory, pgls, &x) && !hpgl_arg_units(pcs->memory, pgls, &y))
        return 0;
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    g.anchor_corner_x = x;
    g.anchor_corner_y = y;
    return 0;
}

// ---- Raster operation, placement, symbols, transparency ------------------------------------

int hpgl_MC(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    kq_memory_t* mem = pcs->memory;
    int mode = 0;
    hpgl_arg_c_int(mem, pgls, &mode);
    // A refused mode keeps the operation set before: MC2,90 after MC1,90 leaves 90.
    if (mode > 1)
        return 0;
    int op = 168;
    if (mode != 0)
        hpgl_arg_c_int(mem, pgls, &op);
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    // Mode 0 and operations from 256 up give 252; others keep their low 8 bits, so MC1,-1 gives
    // 255. MC1; without an operation gives 168.
    pcs->logical_op = mode == 0 || op >= 256 ? 252 : op & 0xff;
    return 0;
}

int hpgl_PP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int mode = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &mode);
    if (mode < 0 || mode > 1)
        return 0;
    const int code = draw_pending(pcs);
    if (code < 0)
        return code;
    // Set after the pending path is drawn, so that path is painted with the placement it was made
    // under.
    pcs->pp_mode = mode;
    return 0;
}

int hpgl_SM(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The byte after the mnemonic (spaces skipped) is looked at and left for
    // the parser.
    for (;;) {
        // The symbol may be a byte that the parser would take for something else, so it is read
        // raw and not as an argument.
        const int ch = hpgl_raw_peek(pgls);
        // Running out of bytes returns the cut code, which has the command run again when more
        // arrive; another negative value ends it with the symbol mode unchanged.
        if (ch < 0)
            return ch == hpgl_raw_end ? hpgl_cut_code : 0;
        if (ch == ' ') {
            // Spaces are consumed as they are met, so a rerun after a cut goes on behind them.
            hpgl_raw_take(pgls);
            continue;
        }
        // A semicolon ends symbol mode and can't be a symbol itself. Bytes outside the two
        // printable ranges change nothing.
        if (ch == ';')
            pcs->g.symbol_mode = 0;
        else if ((ch >= '!' && ch <= '~') || (ch >= 0xa1 && ch <= 0xfe))
            pcs->g.symbol_mode = static_cast<unsigned char>(ch);
        return 0;
    }
}

int hpgl_TR(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int mode = 1;
    hpgl_arg_c_int(pcs->memory, pgls, &mode);
    // TR2 and above leave the mode as it was; TR; without a number means 1, transparent.
    if (mode >= 2)
        return 0;
    pcs->g.source_transparent = mode != 0;
    return 0;
}

}  // namespace corvane
