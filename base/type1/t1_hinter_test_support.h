// Test support for the Type 1 hinter: a fixture with an output path and a
// hinter record set up for a plain scaling, a memory that refuses
// allocations after a given number, and small readers of the hinter's state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/path/path_test_support.h"
#include "base/type1/t1_hinter.h"

namespace corvane::testing {

// A memory manager that forwards to another until `allow` allocations have
// been made, then refuses.
struct failing_memory {
    kq_memory_t base;
    kq_memory_t* real;
    int allow;

    static void* alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
        auto* f = reinterpret_cast<failing_memory*>(m);
        if (f->allow <= 0) return nullptr;
        f->allow--;
        return kq_alloc_byte_array(f->real, n, e, c);
    }
    static void free_object(kq_memory_t* m, void* p, const char* c) {
        kq_free_object(reinterpret_cast<failing_memory*>(m)->real, p, c);
    }
    failing_memory(kq_memory_t* r, int allowed) : base(*r), real(r), allow(allowed) {
        base.procs.alloc_byte_array = alloc_byte_array;
        base.procs.free_object = free_object;
    }
};

inline kq_matrix_fixed char_matrix(float xx, float xy, float yx, float yy, float tx = 0, float ty = 0) {
    kq_matrix_fixed m{};
    m.xx = xx;
    m.xy = xy;
    m.yx = yx;
    m.yy = yy;
    m.tx = tx;
    m.ty = ty;
    m.tx_fixed = static_cast<fixed>(tx * 256);
    m.ty_fixed = static_cast<fixed>(ty * 256);
    m.translation_fixed_valid = 1;
    return m;
}

// Glyph-space value of a number of character units.
constexpr std::int32_t gu(double units) { return static_cast<std::int32_t>(units * 256); }

class hinter_fixture : public path_fixture {
protected:
    void SetUp() override {
        out = new_path();
        hp = std::make_unique<t1_hinter>();
    }
    void TearDown() override {
        if (hp->pole != nullptr) t1_hinter__free_arrays(hp.get());
        hp.reset();
        path_fixture::TearDown();
    }
    // Resets the record and maps with matrix m (pixel grid, whole pixels).
    void map(const kq_matrix_fixed& m, bool align = true) {
        t1_hinter__init(hp.get(), out);
        t1_hinter__set_mapping(hp.get(), &m, nullptr, nullptr, 0, 0, 0, 0, m.tx_fixed, m.ty_fixed, align);
    }
    // A uniform scaling of `ppem` pixels per 1000 character units.
    void map_scale(double ppem, bool flip = false, fixed tx = 0, fixed ty = 0) {
        const float s = static_cast<float>(ppem / 1000.0);
        map(char_matrix(s, 0, 0, flip ? -s : s, tx / 256.0f, ty / 256.0f));
    }
    // Charstring-font set-up with the given values (zones, snaps).
    int font_data(const t1_hinter_font_values& v, bool no_grid_fitting = false, bool is_resource = false) {
        return t1_hinter__set_font_data(hp.get(), 1, &v, no_grid_fitting, is_resource);
    }
    int font42(bool no_grid_fitting = false) {
        return t1_hinter__set_font42_data(hp.get(), 1, nullptr, no_grid_fitting);
    }
    t1_hinter& h() { return *hp; }

    path* out = nullptr;
    std::unique_ptr<t1_hinter> hp;
};

}  // namespace corvane::testing
