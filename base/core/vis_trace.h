// Visual trace hooks: drawing code may sketch its intermediate geometry
// (points, segments, curves, boxes, labels) on an external viewer through a
// table of drawing procedures.  Nothing is drawn unless a viewer has
// installed its interface in vd_trace1; with none installed every hook
// returns at once.
//
// Points are mapped to the viewer as
//     x' = (x - orig_x) * scale_x + shift_x,  y' = (y - orig_y) * scale_y + shift_y;
// sizes (radii, half sides, line widths) are passed unscaled.
#pragma once

#include <cstdint>

namespace corvane {

struct vd_trace_interface;

// The viewer's procedures; each takes the interface first.
struct vd_trace_procs {
    void (*beg_path)(vd_trace_interface* I);
    void (*end_path)(vd_trace_interface* I);
    void (*moveto)(vd_trace_interface* I, double x, double y);
    void (*lineto)(vd_trace_interface* I, double x, double y);
    void (*curveto)(vd_trace_interface* I, double x0, double y0, double x1, double y1, double x2,
                    double y2);
    void (*circle)(vd_trace_interface* I, double x, double y, double r);
    void (*round)(vd_trace_interface* I, double x, double y, double r);
    void (*pixel)(vd_trace_interface* I, double x, double y, unsigned long rgbcolor);
    void (*stroke)(vd_trace_interface* I);
    void (*setcolor)(vd_trace_interface* I, unsigned long rgbcolor);
    void (*setlinewidth)(vd_trace_interface* I, unsigned int width);
    void (*text)(vd_trace_interface* I, double x, double y, const char* string);
};

struct vd_trace_interface {
    void* host;
    double scale_x, scale_y;
    double orig_x, orig_y;
    double shift_x, shift_y;
    vd_trace_procs procs;
};

struct vd_int_point {
    int x, y;
};

// The installed interface, or none.
extern vd_trace_interface* vd_trace1;
// One flag per character code, for drawing code to choose what to trace.
extern char vd_flags[128];
// The last point sent, in viewer coordinates.
extern double vd_px, vd_py;

void vd_setflag(char c, char value);

void vd_impl_moveto(double x, double y);
void vd_impl_lineto(double x, double y);
void vd_impl_lineto_multi(const vd_int_point* p, int n);
void vd_impl_curveto(double x1, double y1, double x2, double y2, double x3, double y3);
void vd_impl_text(double x, double y, const char* s, unsigned long c);
void vd_impl_pixel(double x, double y, unsigned long c);
void vd_impl_circle(double x, double y, int r, unsigned long c);
void vd_impl_round(double x, double y, int r, unsigned long c);
void vd_impl_bar(double x0, double y0, double x1, double y1, int w, unsigned long c);
void vd_impl_rect(double x0, double y0, double x1, double y1, int w, unsigned long c);
void vd_impl_square(double x, double y, int h, unsigned long c);
void vd_impl_quad(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                  double y3, int w, unsigned long c);
void vd_impl_curve(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                   double y3, int w, unsigned long c);

}  // namespace corvane
