// Visual trace hooks: each maps its points to the viewer and calls the
// installed interface's procedures; with no interface installed they do
// nothing.
#include "base/core/vis_trace.h"

namespace corvane {

// Each hook copies this pointer into a local before testing it, so one call works with one
// interface throughout. Nothing here frees the interface, so whoever installs it must keep it
// alive while it is installed.
vd_trace_interface* vd_trace1 = nullptr;
// The hooks do not consult these flags; callers test them before deciding to trace.
char vd_flags[128] = {};
// Updated by the moveto, lineto, lineto_multi and curveto hooks alone; whole figures, text and
// pixels leave it as it was.
double vd_px = 0, vd_py = 0;

namespace {

// The origin is subtracted before scaling and the shift added after it, so the shift is in viewer
// units: x 13 with origin 10, scale 2 and shift 5 maps to 11.
double map_x(const vd_trace_interface* I, double x) {
    return (x - I->orig_x) * I->scale_x + I->shift_x;
}
// The y axis has its own scale, so a negative scale_y flips the picture without touching x.
double map_y(const vd_trace_interface* I, double y) {
    return (y - I->orig_y) * I->scale_y + I->shift_y;
}

// Starts a stroked figure: colour, width, new path.
void begin_figure(vd_trace_interface* I, unsigned long c, unsigned int w) {
    I->procs.setcolor(I, c);
    I->procs.setlinewidth(I, w);
    I->procs.beg_path(I);
}
// Pairs with begin_figure: the path is ended first and then stroked, with the colour and width set
// at the start.
void end_figure(vd_trace_interface* I) {
    I->procs.end_path(I);
    I->procs.stroke(I);
}

// Clamps negative widths to 0, since a plain conversion would turn -1 into a huge unsigned width.
unsigned int width_of(int w) { return w < 0 ? 0u : static_cast<unsigned int>(w); }

}  // namespace

// The mask keeps the index within the 128 entries, so codes from 128 up share a flag with the code
// 128 lower: 0xC1 sets the flag of 'A' (0x41).
void vd_setflag(char c, char value) { vd_flags[static_cast<unsigned char>(c) & 127] = value; }

// Sends just the point. Beginning, ending and stroking the path, and choosing its colour and
// width, are left to the caller, as for the other path hooks below.
void vd_impl_moveto(double x, double y) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    vd_px = map_x(I, x);
    vd_py = map_y(I, y);
    I->procs.moveto(I, vd_px, vd_py);
}

void vd_impl_lineto(double x, double y) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    vd_px = map_x(I, x);
    vd_py = map_y(I, y);
    I->procs.lineto(I, vd_px, vd_py);
}

// Adds to the path already under way, with no moveto of its own. A null array or a count of zero
// or less sends nothing and leaves the last point alone.
void vd_impl_lineto_multi(const vd_int_point* p, int n) {
    vd_trace_interface* I = vd_trace1;
    if (!I || !p) return;
    for (int i = 0; i < n; ++i) {
        vd_px = map_x(I, p[i].x);
        vd_py = map_y(I, p[i].y);
        I->procs.lineto(I, vd_px, vd_py);
    }
}

void vd_impl_curveto(double x1, double y1, double x2, double y2, double x3, double y3) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    // The two control points stay in locals; the end point alone becomes the last point.
    const double ax = map_x(I, x1), ay = map_y(I, y1);
    const double bx = map_x(I, x2), by = map_y(I, y2);
    vd_px = map_x(I, x3);
    vd_py = map_y(I, y3);
    I->procs.curveto(I, ax, ay, bx, by, vd_px, vd_py);
}

// The colour is set on the viewer and not restored afterwards; the string is handed over
// unchecked.
void vd_impl_text(double x, double y, const char* s, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    I->procs.setcolor(I, c);
    I->procs.text(I, map_x(I, x), map_y(I, y), s);
}

// The colour travels with the pixel call, so the viewer's current colour is not changed.
void vd_impl_pixel(double x, double y, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    I->procs.pixel(I, map_x(I, x), map_y(I, y), c);
}

// Circles are sent as a single call with no path around it. The width is set to 1 each time, so
// one left by an earlier figure has no effect.
void vd_impl_circle(double x, double y, int r, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    I->procs.setcolor(I, c);
    I->procs.setlinewidth(I, 1);
    I->procs.circle(I, map_x(I, x), map_y(I, y), r);
}

void vd_impl_round(double x, double y, int r, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    I->procs.setcolor(I, c);
    I->procs.setlinewidth(I, 1);
    I->procs.round(I, map_x(I, x), map_y(I, y), r);
}

void vd_impl_bar(double x0, double y0, double x1, double y1, int w, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    begin_figure(I, c, width_of(w));
    I->procs.moveto(I, map_x(I, x0), map_y(I, y0));
    I->procs.lineto(I, map_x(I, x1), map_y(I, y1));
    end_figure(I);
}

// Takes two opposite corners in any order. The last lineto returns to the start because the
// procedure table has no call to close a path.
void vd_impl_rect(double x0, double y0, double x1, double y1, int w, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    begin_figure(I, c, width_of(w));
    I->procs.moveto(I, map_x(I, x0), map_y(I, y0));
    I->procs.lineto(I, map_x(I, x0), map_y(I, y1));
    I->procs.lineto(I, map_x(I, x1), map_y(I, y1));
    I->procs.lineto(I, map_x(I, x1), map_y(I, y0));
    I->procs.lineto(I, map_x(I, x0), map_y(I, y0));
    end_figure(I);
}

void vd_impl_square(double x, double y, int h, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    // The half side is applied after mapping, so a centre that maps to 100 with h 3 spans 97 to
    // 103 at any scale.
    const double cx = map_x(I, x), cy = map_y(I, y);
    begin_figure(I, c, 1);
    // Counter-clockwise from the lower left corner and back to it.
    I->procs.moveto(I, cx - h, cy - h);
    I->procs.lineto(I, cx + h, cy - h);
    I->procs.lineto(I, cx + h, cy + h);
    I->procs.lineto(I, cx - h, cy + h);
    I->procs.lineto(I, cx - h, cy - h);
    end_figure(I);
}

// Joins the corners in the order given, so the caller must pass them around the outline or the
// sides will cross.
void vd_impl_quad(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                  double y3, int w, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    begin_figure(I, c, width_of(w));
    I->procs.moveto(I, map_x(I, x0), map_y(I, y0));
    I->procs.lineto(I, map_x(I, x1), map_y(I, y1));
    I->procs.lineto(I, map_x(I, x2), map_y(I, y2));
    I->procs.lineto(I, map_x(I, x3), map_y(I, y3));
    I->procs.lineto(I, map_x(I, x0), map_y(I, y0));
    end_figure(I);
}

// Mapping the four control points is enough: scaling and shifting each axis maps the whole cubic
// curve the same way.
void vd_impl_curve(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                   double y3, int w, unsigned long c) {
    vd_trace_interface* I = vd_trace1;
    if (!I) return;
    begin_figure(I, c, width_of(w));
    I->procs.moveto(I, map_x(I, x0), map_y(I, y0));
    I->procs.curveto(I, map_x(I, x1), map_y(I, y1), map_x(I, x2), map_y(I, y2), map_x(I, x3),
                     map_y(I, y3));
    end_figure(I);
}

}  // namespace corvane
