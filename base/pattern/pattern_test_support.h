// Test helpers for patterns: a graphics state drawing on a heap memory
// device (8-bit gray with a gray palette, or 24-bit RGB), pixmap patterns
// from rows of 0/1 characters, and pattern colours selected on the state.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane::pattern_testing {

// An open heap memory device: depth 8 (pixel v is gray v/255) or 24 (RGB).
struct mem_dev {
    kx_device_memory* md = nullptr;
    std::uint8_t palette[768];
    int depth;
    mem_dev(kq_memory_t* mem, int d, int w, int h) : depth(d) {
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[d], mem, -1, nullptr), 0);
        if (d == 8) {
            for (int i = 0; i < 256; ++i)
                palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<std::uint8_t>(i);
            md->palette = kq_const_string{palette, 768};
            md->color_info = kx_color_info_gray(8);
        }
        md->width = w;
        md->height = h;
        md->bitmap_allocator = mem;
        EXPECT_GE(kq_opendevice(md), 0);
        fill(d == 8 ? 255 : 0xffffff);
    }
    ~mem_dev() {
        kq_closedevice(md);
        kx_device_retain(md, false);
    }
    std::uint32_t get(int x, int y) const {
        const std::uint8_t* row = md->line_ptrs[y];
        if (depth == 8) return row[x];
        return (std::uint32_t{row[3 * x]} << 16) | (std::uint32_t{row[3 * x + 1]} << 8) | row[3 * x + 2];
    }
    void set(int x, int y, std::uint32_t v) {
        std::uint8_t* row = md->line_ptrs[y];
        if (depth == 8) {
            row[x] = static_cast<std::uint8_t>(v);
        } else {
            row[3 * x] = static_cast<std::uint8_t>(v >> 16);
            row[3 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            row[3 * x + 2] = static_cast<std::uint8_t>(v);
        }
    }
    void fill(std::uint32_t v) {
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x) set(x, y, v);
    }
};

// A graphics state on a device: identity CTM, clip the whole device.
struct state_on {
    kq_state* pgs;
    state_on(kq_memory_t* mem, kx_device* dev) {
        pgs = kq_state_alloc(mem);
        kx_set_device_only(pgs, dev);
        kq_state_update_device(pgs);
        EXPECT_EQ(kq_initclip(pgs), 0);
        kq_fixed_rect box{{0, 0}, {dev->width * 256, dev->height * 256}};
        EXPECT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        kq_matrix id;
        kq_make_identity(&id);
        EXPECT_EQ(kq_setmatrix(pgs, &id), 0);
    }
    ~state_on() {
        if (kx_pattern_cache* pc = pgs->pattern_cache) {
            pgs->pattern_cache = nullptr;
            kx_pattern_cache_free(pc);
        }
        kq_state_free_chain(pgs);
    }
};

// A 1-bit bitmap from rows of '0' / '1' (rows padded to 8-byte rasters).
struct bits1 {
    std::vector<std::uint8_t> data;
    kq_depth_bitmap bm{};
    explicit bits1(const std::vector<std::string>& rows) {
        const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
        const std::uint32_t raster = ((w + 63) / 64) * 8;
        data.assign(std::size_t{raster} * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (rows[y][x] == '1') data[y * raster + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        bm.data = data.data();
        bm.raster = raster;
        bm.size.x = w;
        bm.size.y = h;
        bm.pix_depth = 1;
        bm.num_comps = 1;
    }
    bool at(int x, int y) const { return (data[y * bm.raster + x / 8] >> (7 - x % 8)) & 1; }
};

// A pseudo-random w x h pattern of 0/1 characters.
inline std::vector<std::string> noise_rows(int w, int h, unsigned seed) {
    std::vector<std::string> rows(h, std::string(w, '0'));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            rows[y][x] = (seed >> 16) & 1 ? '1' : '0';
        }
    return rows;
}

// The tile of a pattern colour as the fills see it.
inline const kx_color_tile* tile_of(const kx_device_color* pdc) {
    return kx_dc_is_pattern1_color(pdc) ? pdc->colors.pattern.p_tile : pdc->mask.m_tile;
}

}  // namespace corvane::pattern_testing
