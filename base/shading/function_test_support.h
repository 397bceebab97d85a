// Test helpers for functions: owned parameter arrays, small builders, and a
// reader of the serialised form that rebuilds a function from its bytes
// (the system itself never reads the form back; the tests use it to show
// that the form carries the whole function).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/core/errors.h"
#include "base/shading/function.h"
#include "base/stream/stream.h"

namespace corvane::testing {

// An owned copy of the values (freed with the function's parameters).
template <class T>
inline const T* fnt_array(kq_memory_t* mem, std::initializer_list<T> values) {
    if (values.size() == 0) return nullptr;
    void* p = kq_alloc_byte_array(mem, static_cast<std::uint32_t>(values.size()), sizeof(T), "fnt_array");
    std::memcpy(p, values.begin(), values.size() * sizeof(T));
    return static_cast<const T*>(p);
}
template <class T>
inline const T* fnt_array(kq_memory_t* mem, const std::vector<T>& values) {
    if (values.empty()) return nullptr;
    void* p = kq_alloc_byte_array(mem, static_cast<std::uint32_t>(values.size()), sizeof(T), "fnt_array");
    std::memcpy(p, values.data(), values.size() * sizeof(T));
    return static_cast<const T*>(p);
}

// An exponential function of one output over [d0, d1]: c0 + x^N (c1 - c0).
inline kq_function_t* fnt_exponential(kq_memory_t* mem, float c0, float c1, float N, float d0 = 0, float d1 = 1) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 1;
    p.Domain = fnt_array<float>(mem, {d0, d1});
    p.C0 = fnt_array<float>(mem, {c0});
    p.C1 = fnt_array<float>(mem, {c1});
    p.N = N;
    kq_function_t* f = nullptr;
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

// The serialised form of a function, or an empty vector with *code set.
inline std::vector<std::uint8_t> fnt_serialize(const kq_function_t* f, kq_memory_t* mem, int* code) {
    std::vector<std::uint8_t> buf(1 << 16);
    stream s;
    s_init(&s, mem);
    swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
    *code = kq_function_serialize(f, &s);
    buf.resize(*code < 0 ? 0 : static_cast<std::size_t>(stell(&s)));
    return buf;
}

// Rebuilds functions from the serialised form.  Sample data and the Size of
// Sampled functions (the form does not carry Size) are held by the reader;
// an all-zero Range, Encode or Decode reads as absent.
class fnt_form_reader {
public:
    fnt_form_reader(kq_memory_t* mem, std::vector<std::uint8_t> bytes, std::vector<int> sizes)
        : mem_(mem), b_(std::move(bytes)), sizes_(std::move(sizes)) {}
    bool at_end() const { return pos_ == b_.size(); }

    // A new function, or none when the form is malformed.
    kq_function_t* read() {
        const int type = i32();
        kq_function_params_t common{};
        common.m = i32();
        if (common.m < 1 || common.m > 16) return nullptr;
        common.Domain = floats(2 * common.m, false);
        common.n = i32();
        if (common.n < 1 || common.n > 16) return nullptr;
        common.Range = floats(2 * common.n, true);
        kq_function_t* f = nullptr;
        switch (type) {
        case 2: {
            kq_function_ElIn_params_t p{};
            static_cast<kq_function_params_t&>(p) = common;
            p.C0 = floats(p.n, false);
            p.C1 = floats(p.n, false);
            p.N = f32();
            if (kq_function_ElIn_init(&f, &p, mem_) < 0) kq_function_ElIn_free_params(&p, mem_);
            break;
        }
        case 3: {
            kq_function_1ItSg_params_t p{};
            static_cast<kq_function_params_t&>(p) = common;
            p.k = i32();
            kq_function_t** fns = nullptr;
            alloc_function_array(p.k, &fns, mem_);
            for (int i = 0; fns && i < p.k; ++i) fns[i] = read();
            p.Functions = fns;
            p.Bounds = floats(p.k - 1, false);
            p.Encode = floats(2 * p.k, false);
            if (kq_function_1ItSg_init(&f, &p, mem_) < 0) kq_function_1ItSg_free_params(&p, mem_);
            break;
        }
        case -1: {
            kq_function_AdOt_params_t p{};
            static_cast<kq_function_params_t&>(p) = common;
            kq_function_t** fns = nullptr;
            alloc_function_array(p.n, &fns, mem_);
            for (int i = 0; fns && i < p.n; ++i) fns[i] = read();
            p.Functions = fns;
            kq_free_const_object(mem_, p.Domain, "Domain");
            kq_free_const_object(mem_, p.Range, "Range");
            p.Domain = p.Range = nullptr;
            if (kq_function_AdOt_init(&f, &p, mem_) < 0) kq_function_AdOt_free_params(&p, mem_);
            break;
        }
        case 0: {
            kq_function_Sd_params_t p{};
            static_cast<kq_function_params_t&>(p) = common;
            p.Order = i32();
            p.BitsPerSample = i32();
            p.Encode = floats(2 * p.m, true);
            p.Decode = floats(2 * p.n, true);
            const std::uint64_t size = static_cast<std::uint32_t>(i32()) |
                                       (std::uint64_t{static_cast<std::uint32_t>(i32())} << 32);
            data_.emplace_back(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               b_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
            pos_ += size;
            data_source_init_bytes(&p.DataSource, data_.back().data(), static_cast<std::uint32_t>(size));
            std::vector<int> size_values(sizes_.begin(), sizes_.begin() + p.m);
            sizes_.erase(sizes_.begin(), sizes_.begin() + p.m);
            p.Size = fnt_array<int>(mem_, size_values);
            if (kq_function_Sd_init(&f, &p, mem_) < 0) kq_function_Sd_free_params(&p, mem_);
            break;
        }
        default:
            break;
        }
        return f;
    }

private:
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{pos_ < b_.size() ? b_[pos_++] : std::uint8_t{0}} << (8 * i);
        return v;
    }
    int i32() { return static_cast<int>(u32()); }
    float f32() {
        const std::uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    const float* floats(int count, bool zeros_absent) {
        std::vector<float> v;
        bool all_zero = true;
        for (int i = 0; i < count; ++i) {
            v.push_back(f32());
            if (v.back() != 0) all_zero = false;
        }
        if (count <= 0 || (zeros_absent && all_zero)) return nullptr;
        return fnt_array<float>(mem_, v);
    }

    kq_memory_t* mem_;
    std::vector<std::uint8_t> b_;
    std::vector<int> sizes_;
    std::size_t pos_ = 0;
    std::vector<std::vector<std::uint8_t>> data_;   // sample data; outlives the functions read

public:
    // Keeps the sample data alive beyond the reader.
    std::vector<std::vector<std::uint8_t>> take_data() { return std::move(data_); }
};

}  // namespace corvane::testing
