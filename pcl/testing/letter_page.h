// A 300-dpi 1-bit letter page in memory for tests that look at the ink an
// interpreter leaves (1 = ink).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"

namespace corvane::testing {

inline constexpr int page_w = 2550, page_h = 3300;   // letter at 300 dpi

// Makes and opens the page, retained, its bitmap taken from `mem`.
inline void open_letter_page(kq_memory_t* mem, kx_device_memory** page)
{
    ASSERT_EQ(kq_make_mem_device_with_copydevice(page, mem_devices[1], mem, 1, nullptr), 0);
    kx_device_memory* md = *page;
    md->width = page_w;
    md->height = page_h;
    md->HWResolution[0] = md->HWResolution[1] = 300;
    md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = 300;
    md->MediaSize[0] = 612;
    md->MediaSize[1] = 792;
    md->bitmap_allocator = mem;
    md->initial_matrix = {300.0f / 72, 0, 0, -300.0f / 72, 0, float(page_h)};
    kx_device_retain(md, true);
    ASSERT_GE(kq_opendevice(md), 0);
}

inline void clear_letter_page(kx_device_memory* md)
{
    for (int y = 0; y < page_h; ++y)
        std::memset(md->line_ptrs[y], 0, (page_w + 7) / 8);
}

inline bool letter_page_ink(const kx_device_memory* md, int x, int y)
{
    return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace corvane::testing
