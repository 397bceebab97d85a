// Fixtures of the font-writer tests: Type 42 fonts over bytes the test
// holds (built with base/font/truetype_writer_test_support.h or read from
// the resident fonts), freed with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"

namespace corvane::psf_testing {

using tt_testing::bytes;

class type42_fixture : public corvane::testing::env_fixture {
protected:
    std::vector<kq_font*> fonts_;
    std::vector<std::unique_ptr<bytes>> datas_;
    void TearDown() override {
        for (kq_font* f : fonts_) kq_free_object(env.mem(), f, "test font");
        fonts_.clear();
        datas_.clear();
        corvane::testing::env_fixture::TearDown();
    }
    // A Type 42 font over a copy of the data, initialised (or nullptr).
    kq_font_type42* make_font(const bytes& data, int* pcode = nullptr) {
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "test font")));
        f->FontType = ft_TrueType;
        std::memcpy(f->key_name.chars, "TestFont", 9);
        f->key_name.size = 8;
        f->font_name = f->key_name;
        datas_.push_back(std::make_unique<bytes>(data));
        f->proc_data = datas_.back().get();
        f->string_proc = tt_testing::bytes_string_proc;
        fonts_.push_back(f);
        const int code = kq_type42_font_init(f, 0);
        if (pcode) *pcode = code;
        return code < 0 ? nullptr : f;
    }
};

}  // namespace corvane::psf_testing
