// Test helpers for HP-GL/2: where plot and page points land on the device,
// the current path as a string, and an interpreter instance on the gray
// recording device with those helpers at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {

// A point of the current HP-GL/2 units in device space.
inline kq_point hpgl_device_point(pcl_state_t* pcs, double x, double y)
{
    kq_point d;
    EXPECT_EQ(hpgl_set_ctm(pcs), 0);
    kq_transform(pcs->pgs, x, y, &d);
    return d;
}

// A point of the PCL logical page (centipoints) in device space; the
// graphics state's matrix is left as it was.
inline kq_point pcl_device_point(pcl_state_t* pcs, double x, double y)
{
    kq_matrix m, saved;
    kq_currentmatrix(pcs->pgs, &saved);
    pcl_set_ctm(pcs, false);
    kq_currentmatrix(pcs->pgs, &m);
    kq_setmatrix(pcs->pgs, &saved);
    kq_point d;
    kq_point_transform(x, y, &m, &d);
    return d;
}

// The current path: "M", "L", "C", "Z" per element, and, when asked, its
// points in current units.
inline std::string path_elements(pcl_state_t* pcs, std::vector<kq_point>* points = nullptr)
{
    kq_path_enum e;
    kx_path_enum_init(&e, pcs->pgs->path);
    std::string s;
    kq_fixed_point pts[3];
    for (int k; (k = kx_path_enum_next(&e, pts)) != kx_pe_end;) {
        s += " MLCZ"[k];
        if (points) {
            kq_point u;
            const kq_fixed_point& p = pts[k == kx_pe_curveto ? 2 : 0];
            kq_itransform(pcs->pgs, p.x / 256.0, p.y / 256.0, &u);
            points->push_back(u);
        }
    }
    return s;
}

// An instance on the gray recording device, for HP-GL/2 state and paths.
class hpgl_instance_fixture : public pcl_rec_instance_fixture {
protected:
    void TearDown() override
    {
        hpgl_command_observer = nullptr;
        pcl_rec_instance_fixture::TearDown();
    }
    kq_point device_of(double x, double y) { return hpgl_device_point(pcs, x, y); }
    kq_point device_of_pcl(double x, double y) { return pcl_device_point(pcs, x, y); }
    std::string elements(std::vector<kq_point>* points = nullptr)
    {
        return path_elements(pcs, points);
    }
};

}  // namespace corvane::testing
