// Function objects built from fuzzed parameters and sample bytes: Sampled
// (every width, both orders, string, byte and stream data), exponential,
// stitching and arrayed-output functions nested up to three deep.  Each
// function that is made is evaluated on a grid over its Domain, at the
// Domain's corners, just outside them and at NaN and infinite inputs; asked
// whether it is monotonic over boxes; its parameters written, a scaled
// copy made and evaluated, and its serialised form written.
//
// Findings besides the sanitizers and the heap checks: a Sampled function
// asking its data source for bytes beyond its sample table, and a Sampled
// function with finite parameters giving an output that is not finite.
//
// Input: a tree of functions, each a kind byte then its own bytes
//   Sampled:     flags (bit 0 Range, 1 Encode, 2 Decode, 3-4 data kind:
//                string, bytes, stream, bytes; 5 raw floats; 6 an oversized
//                count), m, n, Order, BitsPerSample index, Size per input,
//                Domain, Range, Encode, Decode pairs, 2-byte data length, data
//   exponential: flags (0 Range, 1 C0, 2 C1, 5 raw floats), n, Domain,
//                Range, C0, C1, N
//   stitching:   flags (0 Range, 5 raw floats), k, the k sub-functions,
//                Domain, Range, Bounds, Encode
//   arrayed:     n, the n sub-functions
// then box and range bytes for the monotonicity and scaling calls.
// A pair is two floats: raw IEEE bits, or a byte / 16 - 8 and a non-negative
// width of a byte / 16 above it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "base/core/errors.h"
#include "base/param/c_param_list.h"
#include "base/shading/function.h"
#include "base/stream/stream.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// What a Sampled function may read: its table.  Requests are checked here
// before the real access procedure runs.
struct fn_table_limit {
    const void* data;   // the bytes or the stream: scaled copies read the same
    data_source_proc_access access;
    std::uint64_t size;
};
const void* fn_source_key(const kq_data_source_t* psrc) {
    return psrc->type == data_source_type_stream ? static_cast<const void*>(psrc->data.strm)
                                                 : static_cast<const void*>(psrc->data.str.data);
}
std::vector<fn_table_limit> fn_limits;

int fn_checked_access(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length, std::uint8_t* buffer,
                      const std::uint8_t** ptr) {
    for (const fn_table_limit& l : fn_limits) {
        if (l.data != fn_source_key(psrc)) continue;
        if (start > l.size || length > l.size - start)
            fuzz_fail("function", "a sampled function read past its sample table");
        return l.access(psrc, start, length, buffer, ptr);
    }
    fuzz_fail("function", "a data source without a known function");
}

struct fn_builder {
    kq_memory_t* mem;
    input_reader& in;
    std::list<bytes> data;        // sample data of every function made
    std::list<stream> streams;    // stream data sources
    bool raw = false;

    float value() {
        if (raw) {
            const std::uint32_t v = in.u32();
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        }
        return static_cast<float>(static_cast<int>(in.byte())) / 16.0f - 8.0f;
    }
    // count pairs; none when count is 0 or present is false.
    const float* pairs(int count, bool present) {
        if (!present || count <= 0) return nullptr;
        auto* p = static_cast<float*>(
            kq_alloc_byte_array(mem, 2u * static_cast<std::uint32_t>(count), sizeof(float), "fuzz pairs"));
        if (!p) return nullptr;
        for (int i = 0; i < count; ++i) {
            p[2 * i] = value();
            p[2 * i + 1] = raw ? value() : p[2 * i] + static_cast<float>(in.byte()) / 16.0f;
        }
        return p;
    }
    const float* values(int count, bool present) {
        if (!present || count <= 0) return nullptr;
        auto* p = static_cast<float*>(
            kq_alloc_byte_array(mem, static_cast<std::uint32_t>(count), sizeof(float), "fuzz values"));
        if (!p) return nullptr;
        for (int i = 0; i < count; ++i) p[i] = value();
        return p;
    }
    // Non-decreasing values from `from`.
    const float* increasing(int count, float from) {
        if (count <= 0) return nullptr;
        auto* p = static_cast<float*>(
            kq_alloc_byte_array(mem, static_cast<std::uint32_t>(count), sizeof(float), "fuzz bounds"));
        if (!p) return nullptr;
        for (int i = 0; i < count; ++i) {
            from = raw ? value() : from + static_cast<float>(in.byte()) / 64.0f;
            p[i] = from;
        }
        return p;
    }

    kq_function_t* sampled() {
        const std::uint8_t flags = in.byte();
        raw = (flags & 0x20) != 0;
        kq_function_Sd_params_t p{};
        p.m = in.range(1, 6);
        p.n = in.range(1, 16);
        p.Order = in.range(0, 3);
        static const int bits[9] = {1, 2, 4, 8, 12, 16, 24, 32, 3};
        p.BitsPerSample = bits[in.range(0, 8)];
        if (flags & 0x40) {
            // Past the limits: refused before anything is allocated.
            if (in.flag()) {
                p.m = 17;
            } else {
                p.n = 17;
            }
        }
        // Cubic tables grow as 4^m per evaluation: keep them small.
        if (p.Order == 3) p.m = std::min(p.m, 3);
        // The arrays are as long as the counts say, also past the limits.
        const int m = p.m;
        auto* size = static_cast<int*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(m), sizeof(int), "fuzz Size"));
        if (!size) return nullptr;
        int product = 1;
        for (int i = 0; i < m; ++i) {
            int s = in.range(0, p.Order == 3 ? 8 : 64);
            if (product * std::max(s, 1) > 4096) s = 1;
            size[i] = s;
            product *= std::max(s, 1);
        }
        p.Size = size;
        p.Domain = pairs(m, true);
        p.Range = pairs(p.n, flags & 1);
        p.Encode = pairs(m, flags & 2);
        p.Decode = pairs(p.n, flags & 4);
        const std::size_t length = in.u16() % 8192;
        // Every function's data has its own address, even when empty.
        data.emplace_back();
        bytes& d = data.back();
        d.reserve(std::max<std::size_t>(length, 1));
        const bytes taken = in.take(length);
        d.assign(taken.begin(), taken.end());
        const int kind = (flags >> 3) & 3;
        const std::uint8_t* bytes_at = d.data();
        if (kind == 0) {
            data_source_init_string(&p.DataSource, bytes_at, static_cast<std::uint32_t>(d.size()));
        } else if (kind == 2) {
            streams.emplace_back();
            stream* s = &streams.back();
            s_init(s, mem);
            sread_string(s, bytes_at, static_cast<std::uint32_t>(d.size()));
            data_source_init_stream(&p.DataSource, s);
        } else {
            data_source_init_bytes(&p.DataSource, bytes_at, static_cast<std::uint32_t>(d.size()));
        }
        const data_source_proc_access real = p.DataSource.access;
        p.DataSource.access = fn_checked_access;
        kq_function_t* f = nullptr;
        if (kq_function_Sd_init(&f, &p, mem) < 0) {
            kq_function_Sd_free_params(&p, mem);
            return nullptr;
        }
        auto* sd = reinterpret_cast<kq_function_Sd_t*>(f);
        fn_limits.push_back({fn_source_key(&sd->params.DataSource), real, fn_Sd_data_size(&sd->params)});
        return f;
    }

    kq_function_t* exponential() {
        const std::uint8_t flags = in.byte();
        raw = (flags & 0x20) != 0;
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = in.range(1, 8);
        p.Domain = pairs(1, true);
        p.Range = pairs(p.n, flags & 1);
        p.C0 = values(p.n, flags & 2);
        p.C1 = values(p.n, flags & 4);
        p.N = raw ? value() : static_cast<float>(static_cast<int>(in.byte()) - 128) / 8.0f;
        kq_function_t* f = nullptr;
        if (kq_function_ElIn_init(&f, &p, mem) < 0) {
            kq_function_ElIn_free_params(&p, mem);
            return nullptr;
        }
        return f;
    }

    kq_function_t* stitching(int depth) {
        const std::uint8_t flags = in.byte();
        kq_function_1ItSg_params_t p{};
        p.m = 1;
        p.k = in.range(1, 4);
        kq_function_t** fns = nullptr;
        if (alloc_function_array(p.k, &fns, mem) < 0) return nullptr;
        for (int i = 0; i < p.k; ++i) fns[i] = build(depth + 1);
        p.Functions = fns;
        raw = (flags & 0x20) != 0;
        p.Domain = pairs(1, true);
        p.n = p.Functions[0] ? p.Functions[0]->params.n : 1;
        p.Range = pairs(p.n, flags & 1);
        p.Bounds = increasing(p.k - 1, p.Domain ? p.Domain[0] : 0);
        p.Encode = pairs(p.k, true);
        kq_function_t* f = nullptr;
        if (kq_function_1ItSg_init(&f, &p, mem) < 0) {
            kq_function_1ItSg_free_params(&p, mem);
            return nullptr;
        }
        return f;
    }

    kq_function_t* arrayed(int depth) {
        kq_function_AdOt_params_t p{};
        p.n = in.range(1, 4);
        kq_function_t** fns = nullptr;
        if (alloc_function_array(p.n, &fns, mem) < 0) return nullptr;
        for (int i = 0; i < p.n; ++i) fns[i] = build(depth + 1);
        p.Functions = fns;
        p.m = fns[0] ? fns[0]->params.m : 1;
        kq_function_t* f = nullptr;
        if (kq_function_AdOt_init(&f, &p, mem) < 0) {
            kq_function_AdOt_free_params(&p, mem);
            return nullptr;
        }
        return f;
    }

    kq_function_t* build(int depth) {
        const int kind = in.byte() % (depth >= 2 ? 2 : 4);
        switch (kind) {
        case 0: return sampled();
        case 1: return exponential();
        case 2: return stitching(depth);
        default: return arrayed(depth);
        }
    }
};

bool all_finite(const float* v, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Whether every parameter of a Sampled function is finite.
bool finite_sampled(const kq_function_t* f) {
    if (f->head.FunctionType != 0) return false;
    const auto* p = &reinterpret_cast<const kq_function_Sd_t*>(f)->params;
    return all_finite(p->Domain, 2 * p->m) && (!p->Range || all_finite(p->Range, 2 * p->n)) &&
           (!p->Encode || all_finite(p->Encode, 2 * p->m)) && (!p->Decode || all_finite(p->Decode, 2 * p->n));
}

void evaluate_at(const kq_function_t* f, const float* x, bool check_finite) {
    float out[16];
    const int code = kq_function_evaluate(f, x, out);
    if (code >= 0 && check_finite && !all_finite(out, f->params.n))
        fuzz_fail("function", "a sampled function with finite parameters gave an output that is not finite");
}

void exercise(kq_memory_t* mem, const kq_function_t* f, input_reader& in, bool nested) {
    const int m = f->params.m;
    const int n = f->params.n;
    const float* dom = f->params.Domain;
    const bool check_finite = finite_sampled(f);
    float x[16] = {};
    // A grid of at most 256 points.
    int g = 2;
    while (std::pow(static_cast<double>(g + 1), m) <= 256) ++g;
    std::uint64_t points = 1;
    for (int i = 0; i < m; ++i) points *= static_cast<std::uint64_t>(g);
    for (std::uint64_t idx = 0; idx < points; ++idx) {
        std::uint64_t rest = idx;
        for (int i = 0; i < m; ++i) {
            const int step = static_cast<int>(rest % static_cast<std::uint64_t>(g));
            rest /= static_cast<std::uint64_t>(g);
            x[i] = dom[2 * i] + (dom[2 * i + 1] - dom[2 * i]) * static_cast<float>(step) / static_cast<float>(g - 1);
        }
        evaluate_at(f, x, check_finite);
    }
    // Corners, just outside them, and inputs that are not numbers.
    const int corners = m <= 6 ? 1 << m : 64;
    for (int c = 0; c < corners; ++c) {
        for (int outside = 0; outside < 2; ++outside) {
            for (int i = 0; i < m; ++i) {
                const bool hi = ((c >> (i % 6)) & 1) != 0;
                x[i] = dom[2 * i + (hi ? 1 : 0)];
                if (outside) x[i] = std::nextafter(x[i], hi ? INFINITY : -INFINITY) + (hi ? 1.0f : -1.0f);
            }
            evaluate_at(f, x, check_finite);
        }
    }
    for (float odd : {std::nanf(""), INFINITY, -INFINITY}) {
        for (int i = 0; i < m; ++i) x[i] = odd;
        evaluate_at(f, x, check_finite);
    }
    // Monotonicity over the whole Domain and over boxes from the input.
    if (m <= 16) {
        float lo[16], hi[16];
        for (int box = 0; box < 3; ++box) {
            for (int i = 0; i < m; ++i) {
                const float w = dom[2 * i + 1] - dom[2 * i];
                const float a = box == 0 ? 0.0f : static_cast<float>(in.byte()) / 255.0f;
                const float b = box == 0 ? 1.0f : static_cast<float>(in.byte()) / 255.0f;
                lo[i] = dom[2 * i] + w * a;
                hi[i] = dom[2 * i] + w * b;
            }
            std::uint32_t mask = 0;
            const int r = kq_function_is_monotonic(f, lo, hi, &mask);
            if (r == 1 && mask != 0) fuzz_fail("function", "monotonic with a mask set");
        }
    }
    kq_function_info_t info{};
    kq_function_get_info(f, &info);
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    kq_function_get_params(f, &list);
    kq_c_param_list_release(&list);
    std::vector<std::uint8_t> buffer(1 << 16);
    stream s;
    s_init(&s, mem);
    swrite_string(&s, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    kq_function_serialize(f, &s);
    if (nested) return;
    // A scaled copy, evaluated at the corners.
    kq_range_t ranges[16];
    for (int k = 0; k < n && k < 16; ++k) {
        ranges[k].rmin = static_cast<float>(in.byte()) / 16.0f - 8.0f;
        ranges[k].rmax = ranges[k].rmin + static_cast<float>(in.byte()) / 16.0f;
    }
    kq_function_t* scaled = nullptr;
    if (kq_function_make_scaled(f, &scaled, ranges, mem) >= 0 && scaled) {
        exercise(mem, scaled, in, true);
        kq_function_free(scaled, true, mem);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    {
        fuzz_env env;
        input_reader in(data, size);
        fn_limits.clear();
        fn_builder builder{env.mem(), in, {}, {}};
        kq_function_t* f = builder.build(0);
        if (f) {
            exercise(env.mem(), f, in, false);
            kq_function_free(f, true, env.mem());
        }
        fn_limits.clear();
        env.finish("function");
    }
    return 0;
}
