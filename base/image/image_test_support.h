// Test helpers for images: a gray memory device (8-bit with a gray palette,
// or 1-bit), device colour spaces, a renderer class that records what it is
// asked to draw, and a pixel-centre reference sampler.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/color/icc_manager_cspace.h"
#include "base/device/mem_device.h"
#include "base/image/image_enum.h"
#include "base/state/imager_state.h"

namespace corvane::image_testing {

// An open memory device of depth 1 (0 white, 1 black) or 8 (a 256-level gray
// palette: pixel v is gray v/255), all pixels set to `fill`.
struct gray_device {
    kx_device_memory md{};
    std::uint8_t palette[768];
    int depth;
    gray_device(kq_memory_t* mem, int d, int w, int h, int fill = -1) : depth(d) {
        kq_make_mem_device(&md, mem_devices[d], mem, -1, nullptr);
        if (d == 8) {
            for (int i = 0; i < 256; ++i)
                palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<std::uint8_t>(i);
            md.palette = kq_const_string{palette, 768};
            md.color_info.num_components = 1;
        }
        md.width = w;
        md.height = h;
        md.bitmap_allocator = mem;
        EXPECT_EQ(md.procs.open_device(&md), 0);
        const int white = d == 8 ? 255 : 0;
        clear(fill < 0 ? white : fill);
    }
    ~gray_device() { md.procs.close_device(&md); }
    void clear(int v) {
        for (int y = 0; y < md.height; ++y)
            for (int x = 0; x < md.width; ++x) set(x, y, v);
    }
    int get(int x, int y) const {
        const std::uint8_t* row = md.line_ptrs[y];
        return depth == 8 ? row[x] : (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    void set(int x, int y, int v) {
        std::uint8_t* row = md.line_ptrs[y];
        if (depth == 8)
            row[x] = static_cast<std::uint8_t>(v);
        else if (v)
            row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        else
            row[x >> 3] &= static_cast<std::uint8_t>(~(0x80 >> (x & 7)));
    }
    std::vector<int> pixels() const {
        std::vector<int> out;
        for (int y = 0; y < md.height; ++y)
            for (int x = 0; x < md.width; ++x) out.push_back(get(x, y));
        return out;
    }
};

// A counted colour space of a device kind with one reference, released at the end.
struct space {
    kq_color_space* pcs;
    explicit space(kq_color_space* p) : pcs(p) {}
    ~space() { rc_decrement(pcs, "test"); }
};

// A fixture colour space with any number of components (DeviceN-like).
inline int six_components(const kq_color_space*) { return 6; }
inline const kq_color_space_type k_six_type = [] {
    kq_color_space_type t{};
    t.index = 100;
    t.num_components = six_components;
    return t;
}();

// A renderer class that accepts every image and records the rows it gets.
struct recorded_row {
    int data_x;
    std::uint32_t w;
    int h;
    fixed origin_x, origin_y;
    std::vector<std::uint8_t> samples;
};
inline std::vector<recorded_row>* g_recorded = nullptr;
inline int g_fail_row = -1;   // the row index whose render fails once
inline int recording_render(kx_image_enum* penum, const std::uint8_t* row, int data_x,
                            std::uint32_t w, int h, kx_device*) {
    if (!g_recorded) return 0;
    if (h && static_cast<int>(g_recorded->size()) == g_fail_row) {
        g_fail_row = -1;
        return -13;
    }
    recorded_row r{data_x, w, h, penum->pixel_step.x.value, penum->pixel_step.y.value, {}};
    if (row)
        for (std::uint32_t i = 0; i < w; ++i)
            r.samples.push_back(row[(static_cast<std::uint32_t>(data_x) + i) *
                                    (penum->sample_bytes_log2 ? 2 : 1)]);
    g_recorded->push_back(r);
    return h;
}
inline kx_image_render_proc recording_class(kx_image_enum*) { return recording_render; }
inline constexpr kx_image_class_proc k_recording_classes[1] = {recording_class};

// The sample of a w x h image (row-major, one value per sample) whose image
// space contains the device pixel centre (px + 0.5, py + 0.5) under the
// image-to-device matrix m, or -1 when outside.
inline int reference_sample(const kq_matrix& m, int w, int h, const std::vector<int>& samples,
                            int px, int py) {
    const double det = static_cast<double>(m.xx) * m.yy - static_cast<double>(m.xy) * m.yx;
    const double dx = px + 0.5 - m.tx, dy = py + 0.5 - m.ty;
    const double u = (dx * m.yy - dy * m.yx) / det;
    const double v = (dy * m.xx - dx * m.xy) / det;
    if (u < 0 || v < 0 || u >= w || v >= h) return -1;
    return samples[static_cast<std::size_t>(std::floor(v)) * w + static_cast<std::size_t>(std::floor(u))];
}

}  // namespace corvane::image_testing
