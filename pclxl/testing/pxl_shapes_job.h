// The shapes page of the PCL XL tests and of examples/pxl-shapes.pxl: a
// pen 10 units wide, a rectangle, a rounded rectangle, an ellipse, a pie, a
// chord, a polyline and two Bezier curves from point lists in embedded
// data, at 600 units per inch.
#pragma once

#include <cstdint>
#include <vector>

#include "pclxl/testing/pxl_job.h"

namespace corvane::testing {

// Little-endian sint16 point list bytes.
inline std::vector<std::uint8_t> shape_points(const std::vector<int>& xy) {
    std::vector<std::uint8_t> b;
    for (int v : xy) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return b;
}

inline const std::vector<int> shape_line = {2400, 700, 2100, 1300, 2900, 900, 2000, 900, 2800, 1300};
inline const std::vector<int> shape_curves = {300, 1500, 900, 2200, 1200, 1400, 1500, 1600, 1700, 2300, 2100, 1700};

inline void shape_job(pxl_job& j, bool even_odd) {
    j.ub(even_odd ? eEvenOdd : eNonZeroWinding).attr(pxaFillMode).op(pxtSetFillMode);
    j.us(10).attr(pxaPenWidth).op(pxtSetPenWidth);
    j.box(pxt_uint16_box, {100, 100, 1000, 500}).attr(pxaBoundingBox).op(pxtRectangle);
    j.box(pxt_uint16_box, {1100, 100, 1900, 500}).attr(pxaBoundingBox).usp(200, 200).attr(pxaEllipseDimension);
    j.op(pxtRoundRectangle);
    j.box(pxt_uint16_box, {2000, 100, 2800, 500}).attr(pxaBoundingBox).op(pxtEllipse);
    j.box(pxt_uint16_box, {100, 700, 700, 1300}).attr(pxaBoundingBox).ssp(700, 1000).attr(pxaStartPoint);
    j.ssp(400, 700).attr(pxaEndPoint).op(pxtPie);
    j.box(pxt_uint16_box, {900, 700, 1500, 1300}).attr(pxaBoundingBox).ssp(900, 700).attr(pxaStartPoint);
    j.ssp(1500, 1300).attr(pxaEndPoint).op(pxtChord);
    j.op(pxtNewPath).ssp(static_cast<std::int16_t>(shape_line[0]), static_cast<std::int16_t>(shape_line[1]));
    j.attr(pxaPoint).op(pxtSetCursor);
    j.ub(4).attr(pxaNumberOfPoints).ub(eSInt16).attr(pxaPointType).op(pxtLinePath);
    j.data(shape_points(std::vector<int>(shape_line.begin() + 2, shape_line.end())));
    j.op(pxtPaintPath).op(pxtNewPath).ssp(static_cast<std::int16_t>(shape_curves[0]), static_cast<std::int16_t>(shape_curves[1]));
    j.attr(pxaPoint).op(pxtSetCursor);
    j.ub(3).attr(pxaNumberOfPoints).ub(eSInt16).attr(pxaPointType).op(pxtBezierPath);
    j.data(shape_points(std::vector<int>(shape_curves.begin() + 2, shape_curves.begin() + 8)));
    j.ub(3).attr(pxaNumberOfPoints).ub(eSInt16).attr(pxaPointType).op(pxtBezierPath);
    j.data(shape_points({1900, 1400, 1000, 1000, 600, 1900}));
    j.op(pxtPaintPath);
}

// The whole job: header, session, a letter page of the shapes (nonzero
// fill), the end.
inline std::vector<std::uint8_t> shapes_example_job() {
    pxl_job j;
    j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    shape_job(j, false);
    j.end_page().end_session();
    const std::string header = ") HP-PCL XL;2;0;Comment shapes\n";
    std::vector<std::uint8_t> job(header.begin(), header.end());
    job.insert(job.end(), j.data().begin(), j.data().end());
    return job;
}

}  // namespace corvane::testing
