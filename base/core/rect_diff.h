// Difference of two integer rectangles as at most four rectangles.
//
// Rectangles are records with p (low corner) and q (high corner), each with
// int x and y; the high edges are exclusive.  Any such record works, so the
// function is a template over the rectangle type.
#pragma once

namespace corvane {

// Writes into out[0..3] the rectangles that together cover outer minus inner,
// and returns how many there are (0 to 4): first the strips below and above
// inner across outer's full width, then the pieces left and right of inner
// within the remaining height.  outer is shrunk to the part not yet covered
// (inner's overlap with it, or an empty band when they do not meet).  No empty
// rectangle is written: once the strips have used up outer's height nothing is
// left for the side pieces.
template <class Rect>
int int_rect_difference(Rect *outer, const Rect *inner, Rect *out)
{
    int count = 0;
    if (outer->p.y < inner->p.y) {
        Rect &r = out[count++];
        r.p.x = outer->p.x;
        r.p.y = outer->p.y;
        r.q.x = outer->q.x;
        r.q.y = outer->q.y < inner->p.y ? outer->q.y : inner->p.y;
        outer->p.y = r.q.y;
    }
    if (inner->q.y < outer->q.y) {
        Rect &r = out[count++];
        r.p.x = outer->p.x;
        r.p.y = outer->p.y > inner->q.y ? outer->p.y : inner->q.y;
        r.q.x = outer->q.x;
        r.q.y = outer->q.y;
        outer->q.y = r.p.y;
    }
    if (outer->p.y >= outer->q.y)
        return count;
    if (outer->p.x < inner->p.x) {
        Rect &r = out[count++];
        r.p.x = outer->p.x;
        r.p.y = outer->p.y;
        r.q.x = outer->q.x < inner->p.x ? outer->q.x : inner->p.x;
        r.q.y = outer->q.y;
        outer->p.x = r.q.x;
    }
    if (inner->q.x < outer->q.x) {
        Rect &r = out[count++];
        r.p.x = outer->p.x > inner->q.x ? outer->p.x : inner->q.x;
        r.p.y = outer->p.y;
        r.q.x = outer->q.x;
        r.q.y = outer->q.y;
        outer->q.x = r.p.x;
    }
    return count;
}

} // namespace corvane
