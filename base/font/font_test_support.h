// Shared fixtures of the font and text tests: a directory, base fonts with
// given procedures, and a graphics state drawing on a memory device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/font/font.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane::font_testing {

// A graphics state over a w x h memory device of the given depth (1 or 8),
// identity CTM (y down as device space), clip = the page, colour = index.
struct mem_page {
    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    std::uint8_t gray_palette[768];
    int width = 0, height = 0;

    void make(kq_memory_t* mem, int w, int h, int depth) {
        width = w;
        height = h;
        const kx_device_memory* proto = depth == 1 ? &mem_mono_device : &mem_mapped8_device;
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, proto, mem, 0, nullptr), 0);
        if (depth == 8) {
            for (int i = 0; i < 256; ++i) gray_palette[3 * i] = gray_palette[3 * i + 1] = gray_palette[3 * i + 2] = static_cast<std::uint8_t>(i);
            dev->palette = {gray_palette, 768};
        }
        dev->width = w;
        dev->height = h;
        dev->bitmap_allocator = mem;
        ASSERT_GE(kq_opendevice(dev), 0);
        pgs = kq_state_alloc(mem);
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, dev), 0);
        rc_decrement(dev, "mem_page");   // the state holds the only reference now
        const kq_matrix m{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
        kq_fixed_rect box{{0, 0}, {w * 256, h * 256}};
        ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        std::memset(dev->bitmap, 0, static_cast<std::size_t>(dev->raster) * h);
    }
    void set_color(kx_color_index c) { set_nonclient_dev_color(pgs->color[0].device_color, c); }
    unsigned pixel(int x, int y) const {
        const std::uint8_t* row = dev->line_ptrs[y];
        if (dev->color_info.depth == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1;
        return row[x];
    }
    void release() {
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        dev = nullptr;   // freed with the state's last reference
    }
};

// A base font whose glyph widths and names come from tables.
struct table_font {
    kq_font_base* font = nullptr;
    std::vector<double> widths;   // by glyph index
    int notdef = -1;              // the .notdef glyph, or none
};

}  // namespace corvane::font_testing
