// Test helpers for clip lists: reading a list back as plain rectangles,
// checking its band order, rasterising it, and building a clip path from
// rectangles through the accumulator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_list.h"
#include "base/clip/clip_path.h"

namespace corvane::clip_testing {

// A rectangle as x0, y0, x1, y1 (half-open).
struct irect {
    int x0, y0, x1, y1;
    bool operator==(const irect& o) const {
        return std::tie(x0, y0, x1, y1) == std::tie(o.x0, o.y0, o.x1, o.y1);
    }
};
inline std::ostream& operator<<(std::ostream& os, const irect& r) {
    return os << "[" << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1 << ")";
}

// The real rectangles of a list, in list order.
inline std::vector<irect> rects_of(const clip_list* list) {
    std::vector<irect> out;
    if (list->count == 0) return out;
    if (list->count == 1) {
        const clip_rect& s = list->single;
        out.push_back({s.xmin, s.ymin, s.xmax, s.ymax});
        return out;
    }
    for (const clip_rect* r = list->head->next; r && r != list->tail; r = r->next)
        out.push_back({r->xmin, r->ymin, r->xmax, r->ymax});
    return out;
}

// The order every list keeps: bands sorted in y without overlap, one ymin
// and ymax per band, rectangles of a band disjoint and sorted in x, links
// consistent, the count right and the sentinels present exactly when the
// count is 2 or more.
inline void expect_band_order(const clip_list* list) {
    const std::vector<irect> rs = rects_of(list);
    EXPECT_EQ(static_cast<int>(rs.size()), list->count);
    if (list->count >= 2) {
        ASSERT_NE(list->head, nullptr);
        ASSERT_NE(list->tail, nullptr);
        EXPECT_EQ(list->head->prev, nullptr);
        EXPECT_EQ(list->tail->next, nullptr);
        for (const clip_rect* r = list->head; r->next; r = r->next) EXPECT_EQ(r->next->prev, r);
    } else {
        EXPECT_EQ(list->head, nullptr);
        EXPECT_EQ(list->tail, nullptr);
    }
    for (std::size_t i = 0; i < rs.size(); ++i) {
        EXPECT_LT(rs[i].x0, rs[i].x1) << rs[i];
        EXPECT_LT(rs[i].y0, rs[i].y1) << rs[i];
        if (i == 0) continue;
        const irect& a = rs[i - 1];
        const irect& b = rs[i];
        if (a.y0 == b.y0) {
            EXPECT_EQ(a.y1, b.y1) << a << " " << b;
            EXPECT_LT(a.x1, b.x0) << "disjoint and sorted (touching ones are merged): " << a << " " << b;
        } else {
            EXPECT_LE(a.y1, b.y0) << "bands in order: " << a << " " << b;
        }
    }
}

// How often each pixel of a w x h window is covered by the list.
inline std::vector<int> coverage(const clip_list* list, int w, int h) {
    std::vector<int> out(static_cast<std::size_t>(w) * h, 0);
    for (const irect& r : rects_of(list))
        for (int y = std::max(r.y0, 0); y < std::min(r.y1, h); ++y)
            for (int x = std::max(r.x0, 0); x < std::min(r.x1, w); ++x) ++out[y * w + x];
    return out;
}

// Makes the clip's region the union of the rectangles, through the
// accumulator.
inline int clip_from_rects(clip_path* pcpath, kq_memory_t* mem, const std::vector<irect>& rs) {
    kx_device_cpath_accum acc;
    kx_cpath_accum_begin(&acc, mem);
    for (const irect& r : rs) {
        int code = accum_fill_rectangle(&acc, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, 0);
        if (code < 0) {
            kx_cpath_accum_discard(&acc);
            return code;
        }
    }
    return kx_cpath_accum_end(&acc, pcpath);
}

// A list built by hand (so that it can hold bands the accumulator would
// merge), installed in a local clip path for the length of a test.
struct hand_clip {
    hand_clip(kq_memory_t* mem, const std::vector<irect>& rs) : nodes(rs.size() + 2) {
        kx_cpath_init_local(&cp, mem);
        clip_list& l = cp.local_list.list;
        if (rs.size() <= 1) {
            if (!rs.empty()) {
                l.single = clip_rect{nullptr, nullptr, rs[0].y0, rs[0].y1, rs[0].x0, rs[0].x1, 0};
                l.count = 1;
                l.xmin = rs[0].x0;
                l.xmax = rs[0].x1;
            }
            return;
        }
        nodes.front() = clip_head_rect;
        nodes.back() = clip_tail_rect;
        l.xmin = INT_MAX;
        l.xmax = INT_MIN;
        for (std::size_t i = 0; i < rs.size(); ++i) {
            nodes[i + 1] = clip_rect{nullptr, nullptr, rs[i].y0, rs[i].y1, rs[i].x0, rs[i].x1, 0};
            l.xmin = std::min(l.xmin, rs[i].x0);
            l.xmax = std::max(l.xmax, rs[i].x1);
        }
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
            nodes[i].next = &nodes[i + 1];
            nodes[i + 1].prev = &nodes[i];
        }
        l.head = &nodes.front();
        l.tail = &nodes.back();
        l.count = static_cast<int>(rs.size());
    }
    ~hand_clip() {
        kx_clip_list_init(&cp.local_list.list);   // the nodes are not the clip's to free
        kx_cpath_free(&cp, "test");
    }
    clip_path cp;
    std::vector<clip_rect> nodes;
};

}  // namespace corvane::clip_testing
