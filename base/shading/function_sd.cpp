// Sampled functions (FunctionType 0): a table of output samples on a regular
// grid over the inputs, read from a data source, decoded into output units
// and interpolated between grid points, multilinearly (Order 1) or with
// cubic tensor-product Bezier patches (Order 3).
//
// Samples are stored input 0 fastest; each grid point holds n samples of
// BitsPerSample bits, most significant bit first, packed without alignment.
//
// The interpolation array `pole` holds, per input i, Order (Size_i - 1) + 1
// positions (input 0 fastest), each holding n doubles.  For Order 3 the
// positions at multiples of 3 are the grid nodes (decoded samples) and the
// two between are the inner control points of that interval; an entry whose
// first value is 1e90 has not been computed yet.  Evaluation fills it in
// lazily, cell by cell.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/param/param_list.h"
#include "base/shading/function.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

constexpr double pole_unset = 1e90;

const kq_function_Sd_t* Sd_of(const kq_function_t* pfn) { return reinterpret_cast<const kq_function_Sd_t*>(pfn); }

bool valid_bits_per_sample(int b) {
    return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16 || b == 24 || b == 32;
}

// Whether the function keeps an interpolation array.
bool Sd_has_pole(const kq_function_Sd_params_t* p) { return !(p->m == 1 && p->Order == 1 && p->n <= 8); }

// ---- Sample fetching ------------------------------------------------------------------

// Fetches the n samples of b bits starting at bit `offset`: the bytes that
// hold them are asked of the data source, then read most significant bit
// first.
template <int B>
int fn_gets_bits(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    const int n = pfn->params.n;
    const unsigned first_bit = static_cast<unsigned>(offset & 7);
    const std::uint32_t length = static_cast<std::uint32_t>((first_bit + static_cast<unsigned>(n) * B + 7) / 8);
    std::uint8_t buffer[max_Sd_n * 4 + 2];
    const std::uint8_t* data = nullptr;
    const int code = data_source_access(&pfn->params.DataSource, offset >> 3, length, buffer, &data);
    if (code < 0) return code;
    unsigned bit = first_bit;
    for (int k = 0; k < n; ++k) {
        if constexpr (B == 8 || B == 16 || B == 24 || B == 32) {
            std::uint32_t v = 0;
            for (int j = 0; j < B / 8; ++j) v = (v << 8) | data[bit / 8 + static_cast<unsigned>(j)];
            samples[k] = v;
        } else {
            // At most 12 bits, spread over at most two bytes.
            const unsigned byte = bit >> 3;
            const unsigned shift = bit & 7;
            std::uint32_t window = static_cast<std::uint32_t>(data[byte]) << 8;
            if (shift + B > 8) window |= data[byte + 1];
            samples[k] = (window >> (16 - shift - B)) & ((1u << B) - 1);
        }
        bit += B;
    }
    return 0;
}

}  // namespace

int fn_gets_1(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<1>(pfn, offset, samples);
}
int fn_gets_2(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<2>(pfn, offset, samples);
}
int fn_gets_4(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<4>(pfn, offset, samples);
}
int fn_gets_8(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<8>(pfn, offset, samples);
}
int fn_gets_12(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<12>(pfn, offset, samples);
}
int fn_gets_16(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<16>(pfn, offset, samples);
}
int fn_gets_24(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<24>(pfn, offset, samples);
}
int fn_gets_32(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_gets_bits<32>(pfn, offset, samples);
}

using fn_gets_proc_t = int (*)(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples);

// Indexed by BitsPerSample; the other entries are empty.
const fn_gets_proc_t fn_get_samples[33] = {
    nullptr,    fn_gets_1,  fn_gets_2,  nullptr, fn_gets_4,  nullptr, nullptr, nullptr,   // 0-7
    fn_gets_8,  nullptr,    nullptr,    nullptr, fn_gets_12, nullptr, nullptr, nullptr,   // 8-15
    fn_gets_16, nullptr,    nullptr,    nullptr, nullptr,    nullptr, nullptr, nullptr,   // 16-23
    fn_gets_24, nullptr,    nullptr,    nullptr, nullptr,    nullptr, nullptr, nullptr,   // 24-31
    fn_gets_32,                                                                          // 32
};

namespace {

int fetch_samples(const kq_function_Sd_t* pfn, std::uint64_t offset, std::uint32_t* samples) {
    return fn_get_samples[pfn->params.BitsPerSample](pfn, offset, samples);
}

// The largest raw sample value, 2^b - 1.
double max_sample(int bits) { return bits == 32 ? 4294967295.0 : static_cast<double>((1u << bits) - 1); }

// The Decode pair of output k, or its default.
void decode_pair(const kq_function_Sd_params_t* p, int k, double* dmin, double* dmax) {
    if (p->Decode) {
        *dmin = p->Decode[2 * k];
        *dmax = p->Decode[2 * k + 1];
    } else if (p->Range) {
        *dmin = p->Range[2 * k];
        *dmax = p->Range[2 * k + 1];
    } else {
        *dmin = 0;
        *dmax = max_sample(p->BitsPerSample);
    }
}

// A raw (possibly interpolated) sample of output k in output units, clamped
// to the Range pair (to [0, 2^b - 1] without Range).
double decode_sample(const kq_function_Sd_params_t* p, int k, double s) {
    double dmin, dmax;
    decode_pair(p, k, &dmin, &dmax);
    double v = dmin + s * (dmax - dmin) / max_sample(p->BitsPerSample);
    const double rmin = p->Range ? p->Range[2 * k] : 0.0;
    const double rmax = p->Range ? p->Range[2 * k + 1] : max_sample(p->BitsPerSample);
    if (v < rmin) v = rmin;
    if (v > rmax) v = rmax;
    return v;
}

// Bits between neighbouring samples along input i.
std::uint64_t Sd_stream_step(const kq_function_Sd_params_t* p, int i) {
    if (p->stream_step) return static_cast<std::uint64_t>(p->stream_step[i]);
    // Only input 0 exists when there are no step arrays.
    return static_cast<std::uint64_t>(p->BitsPerSample) * static_cast<std::uint64_t>(p->n);
}

// Input i mapped into sample coordinates, within [0, Size_i - 1].  A zero-wide
// Domain (and a value that is not a number) gives 0.
double encode_input(const kq_function_Sd_params_t* p, int i, float in) {
    const double d0 = p->Domain[2 * i];
    const double d1 = p->Domain[2 * i + 1];
    const double top = p->Size[i] - 1;
    double x = in;
    if (x < d0) x = d0;
    if (x > d1) x = d1;
    if (!(d1 > d0)) return 0;
    double e;
    if (p->Encode) {
        const double e0 = p->Encode[2 * i];
        const double e1 = p->Encode[2 * i + 1];
        e = e0 + (x - d0) * (e1 - e0) / (d1 - d0);
    } else {
        e = (x - d0) * top / (d1 - d0);
    }
    if (!(e >= 0)) return 0;   // below 0, or not a number
    if (e >= top) return top;
    return e;
}

// ---- Order 1 -----------------------------------------------------------------------------

// Interpolates the raw samples at `offset` over inputs i and up; an input
// whose fraction is 0 reads no neighbour.
int fn_interpolate_linear(const kq_function_Sd_t* pfn, const double* fparts, std::uint64_t offset, int i,
                          double* out) {
    const kq_function_Sd_params_t* p = &pfn->params;
    const int n = p->n;
    if (i == p->m) {
        std::uint32_t raw[max_Sd_n];
        const int code = fetch_samples(pfn, offset, raw);
        if (code < 0) return code;
        for (int k = 0; k < n; ++k) out[k] = raw[k];
        return 0;
    }
    if (fparts[i] == 0) return fn_interpolate_linear(pfn, fparts, offset, i + 1, out);
    double upper[max_Sd_n];
    int code = fn_interpolate_linear(pfn, fparts, offset, i + 1, out);
    if (code >= 0) code = fn_interpolate_linear(pfn, fparts, offset + Sd_stream_step(p, i), i + 1, upper);
    if (code < 0) return code;
    for (int k = 0; k < n; ++k) out[k] += (upper[k] - out[k]) * fparts[i];
    return 0;
}

// ---- The interpolation array -----------------------------------------------------------

// Positions per input in pole: Order (Size_i - 1) + 1.
int pole_positions(const kq_function_Sd_params_t* p, int i) { return p->Order * (p->Size[i] - 1) + 1; }

// Doubles between neighbouring positions along input i.
std::int64_t pole_position_step(const kq_function_Sd_params_t* p, int i) { return p->array_step[i] / p->Order; }

// The n decoded samples of the grid node at positions `pos` (all multiples
// of Order) into `out`.
int decode_node(const kq_function_Sd_t* pfn, const int* pos, double* out) {
    const kq_function_Sd_params_t* p = &pfn->params;
    std::uint64_t offset = 0;
    for (int i = 0; i < p->m; ++i)
        offset += static_cast<std::uint64_t>(pos[i] / p->Order) * Sd_stream_step(p, i);
    std::uint32_t raw[max_Sd_n];
    const int code = fetch_samples(pfn, offset, raw);
    if (code < 0) return code;
    for (int k = 0; k < p->n; ++k) out[k] = decode_sample(p, k, raw[k]);
    return 0;
}

// The inner control points P1, P2 of the interval [y0, y1] from the nodes
// around it; a missing outer neighbour is replaced by the nearer node.
void fn_make_poles(const double* ym1, const double* y0, const double* y1, const double* y2, int n, double* p1,
                   double* p2) {
    for (int k = 0; k < n; ++k) {
        if (!ym1 && !y2) {
            p1[k] = (2 * y0[k] + y1[k]) / 3;
            p2[k] = (y0[k] + 2 * y1[k]) / 3;
        } else {
            const double a = ym1 ? ym1[k] : y0[k];
            const double d = y2 ? y2[k] : y1[k];
            p1[k] = (-0.5 * a + 3 * y0[k] + 0.5 * y1[k]) / 3;
            p2[k] = (0.5 * y0[k] + 3 * y1[k] - 0.5 * d) / 3;
        }
    }
}

// The n values at positions `pos`, computed when not yet known: a node is
// decoded from the samples; a position that is an inner control point along
// some input is made from the four nodes around its interval along the
// highest such input (their values computed the same way).
int pole_value(const kq_function_Sd_t* pfn, int* pos, const double** values) {
    const kq_function_Sd_params_t* p = &pfn->params;
    std::int64_t index = 0;
    for (int i = 0; i < p->m; ++i) {
        if (pos[i] < 0 || pos[i] >= pole_positions(p, i)) return kq_error_unregistered;
        index += pos[i] * pole_position_step(p, i);
    }
    double* entry = p->pole + index;
    *values = entry;
    if (entry[0] != pole_unset) return 0;
    int axis = -1;
    for (int i = p->m; --i >= 0;)
        if (pos[i] % p->Order != 0) {
            axis = i;
            break;
        }
    if (axis < 0) return decode_node(pfn, pos, entry);
    const int saved = pos[axis];
    const int j = saved / 3;   // the interval [j, j + 1]
    const int size = p->Size[axis];
    const double* y[4] = {nullptr, nullptr, nullptr, nullptr};
    int code = 0;
    for (int d = -1; d <= 2 && code >= 0; ++d) {
        const int node = j + d;
        if (node < 0 || node > size - 1) continue;
        pos[axis] = 3 * node;
        code = pole_value(pfn, pos, &y[d + 1]);
    }
    pos[axis] = saved;
    if (code < 0) return code;
    double p1[max_Sd_n], p2[max_Sd_n];
    // Copies: a deeper computation may not move the entries, but keep the
    // values apart from the entries written below.
    fn_make_poles(y[0], y[1], y[2], y[3], p->n, p1, p2);
    double* first = p->pole + (index - (saved % 3 - 1) * pole_position_step(p, axis));
    double* second = first + pole_position_step(p, axis);
    std::memcpy(first, p1, sizeof(double) * static_cast<std::size_t>(p->n));
    std::memcpy(second, p2, sizeof(double) * static_cast<std::size_t>(p->n));
    return 0;
}

// Blends the cell's control points over inputs i and down (evaluating from
// the last input to input 0); an input whose fraction is 0 uses its node.
int evaluate_from_tenzor(const kq_function_Sd_t* pfn, const int* cell, const double* t, int* pos, int i,
                         double* out) {
    const kq_function_Sd_params_t* p = &pfn->params;
    const int n = p->n;
    if (i < 0) {
        const double* v = nullptr;
        const int code = pole_value(pfn, pos, &v);
        if (code < 0) return code;
        std::memcpy(out, v, sizeof(double) * static_cast<std::size_t>(n));
        return 0;
    }
    if (t[i] == 0) {
        pos[i] = 3 * cell[i];
        return evaluate_from_tenzor(pfn, cell, t, pos, i - 1, out);
    }
    const double s = 1 - t[i];
    const double w[4] = {s * s * s, 3 * s * s * t[i], 3 * s * t[i] * t[i], t[i] * t[i] * t[i]};
    for (int k = 0; k < n; ++k) out[k] = 0;
    double part[max_Sd_n];
    for (int q = 0; q < 4; ++q) {
        pos[i] = 3 * cell[i] + q;
        const int code = evaluate_from_tenzor(pfn, cell, t, pos, i - 1, part);
        if (code < 0) return code;
        for (int k = 0; k < n; ++k) out[k] += w[q] * part[k];
    }
    return 0;
}

// The clamp of output k at the end of cubic evaluation: the Range pair, or
// without Range the Decode pair (or its default).
void cubic_clamp(const kq_function_Sd_params_t* p, int k, double* v) {
    double lo, hi;
    if (p->Range) {
        lo = p->Range[2 * k];
        hi = p->Range[2 * k + 1];
    } else {
        decode_pair(p, k, &lo, &hi);
        if (lo > hi) std::swap(lo, hi);
    }
    if (*v < lo) *v = lo;
    if (*v > hi) *v = hi;
}

int fn_Sd_evaluate(const kq_function_t* pfn_, const float* in, float* out) {
    const kq_function_Sd_t* pfn = Sd_of(pfn_);
    const kq_function_Sd_params_t* p = &pfn->params;
    const int m = p->m;
    const int n = p->n;
    double e[max_Sd_m];
    int cell[max_Sd_m];
    double fparts[max_Sd_m];
    for (int i = 0; i < m; ++i) {
        e[i] = encode_input(p, i, in[i]);
        cell[i] = static_cast<int>(e[i]);
        fparts[i] = e[i] - cell[i];
    }
    double values[max_Sd_n];
    if (p->Order == 3) {
        int pos[max_Sd_m];
        const int code = evaluate_from_tenzor(pfn, cell, fparts, pos, m - 1, values);
        if (code < 0) return code;
        for (int k = 0; k < n; ++k) {
            cubic_clamp(p, k, &values[k]);
            out[k] = static_cast<float>(values[k]);
        }
        return 0;
    }
    std::uint64_t offset = 0;
    for (int i = 0; i < m; ++i) offset += static_cast<std::uint64_t>(cell[i]) * Sd_stream_step(p, i);
    const int code = fn_interpolate_linear(pfn, fparts, offset, 0, values);
    if (code < 0) return code;
    for (int k = 0; k < n; ++k) out[k] = static_cast<float>(decode_sample(p, k, values[k]));
    return 0;
}

// ---- Monotonicity ----------------------------------------------------------------------------

// Rise (bit 3k) and fall (bit 3k + 1) of each output between nodes i0 and
// i1 of a one-input function, halving ranges of more than one cell.
int fn_Sd_1arg_linear_monotonic_rec(const kq_function_Sd_t* pfn, int i0, int i1, std::uint32_t* result) {
    const kq_function_Sd_params_t* p = &pfn->params;
    if (i1 - i0 <= 1) {
        double v0[max_Sd_n], v1[max_Sd_n];
        int pos = i0;
        int code = decode_node(pfn, &pos, v0);
        pos = i1;
        if (code >= 0) code = decode_node(pfn, &pos, v1);
        if (code < 0) return code;
        std::uint32_t r = 0;
        for (int k = 0; k < p->n; ++k) {
            if (v1[k] > v0[k]) r |= 1u << (3 * k);
            if (v1[k] < v0[k]) r |= 2u << (3 * k);
        }
        *result = r;
        return 0;
    }
    const int mid = i0 + (i1 - i0) / 2;
    std::uint32_t r0 = 0, r1 = 0;
    int code = fn_Sd_1arg_linear_monotonic_rec(pfn, i0, mid, &r0);
    if (code >= 0) code = fn_Sd_1arg_linear_monotonic_rec(pfn, mid, i1, &r1);
    *result = r0 | r1;
    return code;
}

// The control points of a cubic restricted to [a, b] of its [0, 1].
void clamp_cubic(const double* c, double a, double b, double* out) {
    // The blossom f(u1, u2, u3) by de Casteljau steps with one parameter each.
    auto blossom = [c](double u1, double u2, double u3) {
        double q[4] = {c[0], c[1], c[2], c[3]};
        const double u[3] = {u1, u2, u3};
        for (int level = 0; level < 3; ++level)
            for (int j = 0; j < 3 - level; ++j) q[j] = q[j] + (q[j + 1] - q[j]) * u[level];
        return q[0];
    };
    out[0] = blossom(a, a, a);
    out[1] = blossom(a, a, b);
    out[2] = blossom(a, b, b);
    out[3] = blossom(b, b, b);
    if (std::fabs(out[1] - out[0]) < 1e-13) out[1] = out[0];
    if (std::fabs(out[2] - out[3]) < 1e-13) out[2] = out[3];
}

// One cell's part of the box along one input: the cell, and the part of its
// [0, 1] inside the box.
struct Sd_cell_part {
    int cell;
    double a, b;
};

// Classifies one line of control points: 1 rising, 2 falling, 3 neither,
// 0 constant.
unsigned tensor_dimension_monotonity(const double* v, int count) {
    if (count == 2) {
        if (v[1] - v[0] > 1e-13) return 1;
        if (v[0] - v[1] > 1e-13) return 2;
        return 0;
    }
    if (v[0] == v[1] && std::fabs(v[1] - v[2]) < 1e-13 && v[2] == v[3]) return 0;
    if (v[0] <= v[1] && v[1] <= v[2] && v[2] <= v[3]) return 1;
    if (v[0] >= v[1] && v[1] >= v[2] && v[2] >= v[3]) return 2;
    return 3;
}

// The restricted control net of output k over one cell of the box (at most
// 3 inputs, 4 positions each), input 0 fastest; widths per input in w.
int copy_poles(const kq_function_Sd_t* pfn, int k, const Sd_cell_part* parts, double* net, int* w) {
    const kq_function_Sd_params_t* p = &pfn->params;
    const int m = p->m;
    const int order = p->Order;
    int total = 1;
    for (int i = 0; i < m; ++i) {
        w[i] = p->Size[i] == 1 ? 1 : order + 1;
        total *= w[i];
    }
    // Gather.
    for (int idx = 0; idx < total; ++idx) {
        int pos[3] = {0, 0, 0};
        int rest = idx;
        for (int i = 0; i < m; ++i) {
            pos[i] = order * parts[i].cell + rest % w[i];
            rest /= w[i];
        }
        const double* v = nullptr;
        const int code = pole_value(pfn, pos, &v);
        if (code < 0) return code;
        net[idx] = v[k];
    }
    // Restrict along every input whose range is a proper part of [0, 1].
    int stride = 1;
    for (int i = 0; i < m; ++i) {
        if (w[i] > 1 && (parts[i].a > 0 || parts[i].b < 1)) {
            for (int idx = 0; idx < total; ++idx) {
                if ((idx / stride) % w[i] != 0) continue;
                double line[4], clamped[4];
                for (int q = 0; q < w[i]; ++q) line[q] = net[idx + q * stride];
                if (order == 3) {
                    clamp_cubic(line, parts[i].a, parts[i].b, clamped);
                } else {
                    clamped[0] = line[0] + (line[1] - line[0]) * parts[i].a;
                    clamped[1] = line[0] + (line[1] - line[0]) * parts[i].b;
                }
                for (int q = 0; q < w[i]; ++q) net[idx + q * stride] = clamped[q];
            }
        }
        stride *= w[i];
    }
    return 0;
}

// Whether output k is monotonic along input j over the box: every cell's
// lines parallel to j are classified, the classes merged by line position.
// The box along each input: its first cell, its number of cells, and its
// ends in sample coordinates.
struct Sd_box {
    int first[3];
    int count[3];
    double T0[3], T1[3];
};

// The cell `which` cells after the box's first along input i, with the part
// of its [0, 1] inside the box.
Sd_cell_part box_cell(const kq_function_Sd_params_t* p, const Sd_box* box, int i, int which) {
    if (p->Size[i] == 1) return {0, 0, 0};
    const int c = box->first[i] + which;
    return {c, std::clamp(box->T0[i] - c, 0.0, 1.0), std::clamp(box->T1[i] - c, 0.0, 1.0)};
}

int is_lattice_monotonic_by_dimension(const kq_function_Sd_t* pfn, int k, int j, const Sd_box* box,
                                      bool* monotonic) {
    const int m = pfn->params.m;
    if (m > 3) return kq_error_limitcheck;
    std::uint64_t classes = 0;
    int which[3] = {0, 0, 0};
    for (;;) {
        Sd_cell_part cell[3];
        for (int i = 0; i < m; ++i) cell[i] = box_cell(&pfn->params, box, i, which[i]);
        double net[64];
        int w[3] = {1, 1, 1};
        const int code = copy_poles(pfn, k, cell, net, w);
        if (code < 0) return code;
        int stride = 1;
        for (int i = 0; i < j; ++i) stride *= w[i];
        int total = 1;
        for (int i = 0; i < m; ++i) total *= w[i];
        int line = 0;
        for (int idx = 0; idx < total; ++idx) {
            if ((idx / stride) % w[j] != 0) continue;
            double v[4];
            for (int q = 0; q < w[j]; ++q) v[q] = net[idx + q * stride];
            classes |= static_cast<std::uint64_t>(tensor_dimension_monotonity(v, w[j])) << (3 * line);
            ++line;
        }
        int i = 0;
        for (; i < m; ++i) {
            if (++which[i] < box->count[i]) break;
            which[i] = 0;
        }
        if (i == m) break;
    }
    *monotonic = (classes & (classes >> 1) & 0x1249249249249249ull) == 0;   // bits 1 and 2 of some line
    return 0;
}

int fn_Sd_is_monotonic(const kq_function_t* pfn_, const float* lower, const float* upper, std::uint32_t* mask) {
    const kq_function_Sd_t* pfn = Sd_of(pfn_);
    const kq_function_Sd_params_t* p = &pfn->params;
    const int m = p->m;
    *mask = 0;
    if (m > 4) return kq_error_limitcheck;
    double T0[4], T1[4];
    for (int i = 0; i < m; ++i) {
        const float d0 = p->Domain[2 * i];
        const float d1 = p->Domain[2 * i + 1];
        if (!(lower[i] >= d0 && lower[i] <= d1)) return kq_error_rangecheck;
        double lo = encode_input(p, i, lower[i]);
        double hi = encode_input(p, i, upper[i]);
        if (lo > hi) std::swap(lo, hi);
        const double span = p->Encode ? std::fabs(p->Encode[2 * i + 1] - p->Encode[2 * i]) : p->Size[i] - 1;
        const double small = span * 1e-6;
        const double above = std::ceil(lo);
        if (above - lo < small) lo = above;
        const double below = std::floor(hi);
        if (hi - below < small) hi = below;
        if (hi < lo) hi = lo;
        T0[i] = lo;
        T1[i] = hi;
    }
    if (!Sd_has_pole(p)) {
        const int i0 = static_cast<int>(std::floor(T0[0]));
        const int i1 = static_cast<int>(std::ceil(T1[0]));
        if (i1 - i0 > 1) {
            std::uint32_t r = 0;
            const int code = fn_Sd_1arg_linear_monotonic_rec(pfn, i0, i1, &r);
            if (code < 0) return code;
            if ((r & (r >> 1)) != 0) {
                *mask = 1;
                return 0;
            }
        }
        return 1;
    }
    if (m > 3) return kq_error_limitcheck;
    // The cells of the box along each input.
    Sd_box box{};
    for (int i = 0; i < m; ++i) {
        const int size = p->Size[i];
        box.T0[i] = T0[i];
        box.T1[i] = T1[i];
        if (size == 1) {
            box.first[i] = 0;
            box.count[i] = 1;
        } else {
            const int c0 = std::min(static_cast<int>(std::floor(T0[i])), size - 2);
            const int c1 = std::max(c0, std::min(static_cast<int>(std::ceil(T1[i])) - 1, size - 2));
            box.first[i] = c0;
            box.count[i] = c1 - c0 + 1;
        }
    }
    std::uint32_t marked = 0;
    std::uint32_t all = 0;
    for (int i = 0; i < m; ++i)
        if (T1[i] > T0[i]) all |= 1u << i;
    for (int k = 0; k < p->n && marked != all; ++k) {
        for (int j = 0; j < m; ++j) {
            if (!(all & (1u << j)) || (marked & (1u << j))) continue;
            bool monotonic = true;
            const int code = is_lattice_monotonic_by_dimension(pfn, k, j, &box, &monotonic);
            if (code < 0) return code;
            if (!monotonic) marked |= 1u << j;
        }
    }
    *mask = marked;
    return marked == 0 ? 1 : 0;
}

void fn_Sd_get_info(const kq_function_t* pfn_, kq_function_info_t* info) {
    const kq_function_Sd_t* pfn = Sd_of(pfn_);
    kq_function_get_info_default(pfn_, info);
    info->DataSource = &pfn->params.DataSource;
    info->data_size = fn_Sd_data_size(&pfn->params);
}

int fn_Sd_get_params(const kq_function_t* pfn_, kq_param_list* plist) {
    const kq_function_Sd_params_t* p = &Sd_of(pfn_)->params;
    int ecode = fn_common_get_params(pfn_, plist);
    int code;
    if (p->Order != 1) {
        code = param_write_int(plist, "Order", &p->Order);
        if (code < 0) ecode = code;
    }
    code = param_write_int(plist, "BitsPerSample", &p->BitsPerSample);
    if (code < 0) ecode = code;
    if (p->Encode) {
        code = param_write_float_values(plist, "Encode", p->Encode, 2u * static_cast<std::uint32_t>(p->m), false);
        if (code < 0) ecode = code;
    }
    if (p->Decode) {
        code = param_write_float_values(plist, "Decode", p->Decode, 2u * static_cast<std::uint32_t>(p->n), false);
        if (code < 0) ecode = code;
    }
    if (p->Size) {
        code = param_write_int_values(plist, "Size", p->Size, static_cast<std::uint32_t>(p->m), false);
        if (code < 0) ecode = code;
    }
    return ecode;
}

// Lays out the step arrays and the interpolation array (every entry not yet
// computed); nothing when the function keeps none.
int Sd_alloc_arrays(kq_function_Sd_params_t* p, kq_memory_t* mem) {
    p->pole = nullptr;
    p->array_step = nullptr;
    p->stream_step = nullptr;
    p->array_size = 0;
    if (!Sd_has_pole(p)) return 0;
    int* array_step =
        static_cast<int*>(kq_alloc_byte_array(mem, max_Sd_m, sizeof(int), "kq_function_Sd_init"));
    p->array_step = array_step;
    int* stream_step =
        static_cast<int*>(kq_alloc_byte_array(mem, max_Sd_m, sizeof(int), "kq_function_Sd_init"));
    p->stream_step = stream_step;
    if (!array_step || !stream_step) return kq_error_vmerror;
    std::uint64_t positions = static_cast<std::uint64_t>(p->n);
    std::uint64_t bits = static_cast<std::uint64_t>(p->BitsPerSample) * static_cast<std::uint64_t>(p->n);
    for (int i = 0; i < p->m; ++i) {
        array_step[i] = static_cast<int>(positions * static_cast<std::uint64_t>(p->Order));
        stream_step[i] = static_cast<int>(bits);
        positions *= static_cast<std::uint64_t>(p->Order * (p->Size[i] - 1) + 1);
        bits *= static_cast<std::uint64_t>(p->Size[i]);
        // Larger tables are refused before this point.
        if (positions > 0x7fffffffu / sizeof(double) || bits > 0x7fffffffu) return kq_error_vmerror;
    }
    for (int i = p->m; i < max_Sd_m; ++i) array_step[i] = stream_step[i] = 0;
    double* pole = static_cast<double*>(
        kq_alloc_byte_array(mem, static_cast<std::uint32_t>(positions), sizeof(double), "kq_function_Sd_init"));
    if (!pole) return kq_error_vmerror;
    for (std::uint64_t i = 0; i < positions; ++i) pole[i] = pole_unset;
    p->pole = pole;
    p->array_size = static_cast<int>(positions);
    return 0;
}

int fn_Sd_make_scaled(const kq_function_t* pfn_, kq_function_t** ppsfn, const kq_range_t* pranges,
                      kq_memory_t* mem) {
    const kq_function_Sd_t* pfn = Sd_of(pfn_);
    *ppsfn = nullptr;
    auto* psfn = kq_alloc_struct_object<kq_function_Sd_t>(mem, &st_function_Sd, "fn_Sd_make_scaled");
    if (!psfn) return kq_error_vmerror;
    kq_function_Sd_params_t* q = &psfn->params;
    *q = pfn->params;
    psfn->head = pfn->head;
    q->Domain = q->Range = q->Encode = q->Decode = nullptr;
    q->pole = nullptr;
    q->array_step = q->stream_step = nullptr;
    q->array_size = 0;
    kq_function_t* as_fn = reinterpret_cast<kq_function_t*>(psfn);
    q->Size = static_cast<const int*>(fn_copy_values(pfn->params.Size, pfn->params.m, sizeof(int), mem));
    int code = q->Size ? 0 : kq_error_vmerror;
    if (code >= 0) code = fn_common_scale(as_fn, pfn_, pranges, mem);
    if (code >= 0 && pfn->params.Encode) {
        q->Encode = static_cast<const float*>(fn_copy_values(pfn->params.Encode, 2 * pfn->params.m, sizeof(float), mem));
        if (!q->Encode) code = kq_error_vmerror;
    }
    if (code >= 0) code = fn_scale_pairs(&q->Decode, pfn->params.Decode, pfn->params.n, pranges, mem);
    if (code >= 0) code = Sd_alloc_arrays(q, mem);
    if (code < 0) {
        fn_common_free(as_fn, true, mem);
        return code;
    }
    *ppsfn = as_fn;
    return 0;
}

}  // namespace

std::uint64_t fn_Sd_data_size(const kq_function_Sd_params_t* p) {
    std::uint64_t bits = static_cast<std::uint64_t>(p->BitsPerSample) * static_cast<std::uint64_t>(p->n);
    for (int i = 0; i < p->m; ++i) bits *= static_cast<std::uint64_t>(p->Size[i]);
    return (bits + 7) / 8;
}

void kq_function_Sd_free_params(kq_function_params_t* params_, kq_memory_t* mem) {
    auto* params = static_cast<kq_function_Sd_params_t*>(params_);
    kq_free_const_object(mem, params->Size, "Size");
    kq_free_const_object(mem, params->Decode, "Decode");
    kq_free_const_object(mem, params->Encode, "Encode");
    fn_common_free_params(params, mem);
    kq_free_object(mem, params->pole, "kq_function_Sd_free_params");
    kq_free_object(mem, params->array_step, "kq_function_Sd_free_params");
    kq_free_object(mem, params->stream_step, "kq_function_Sd_free_params");
}

// Encode and Decode are written as zero pairs when absent; the samples
// follow as the data source delivers them, in pieces of at most 100 bytes.
int kq_function_Sd_serialize(const kq_function_t* pfn_, stream* s) {
    const kq_function_Sd_params_t* p = &Sd_of(pfn_)->params;
    static const float zero_pair[2] = {0, 0};
    int code = fn_common_serialize(pfn_, s);
    if (code >= 0) code = fn_serialize_int(s, p->Order);
    if (code >= 0) code = fn_serialize_int(s, p->BitsPerSample);
    for (int i = 0; i < p->m && code >= 0; ++i)
        code = fn_serialize_floats(s, p->Encode ? &p->Encode[2 * i] : zero_pair, 2);
    for (int i = 0; i < p->n && code >= 0; ++i)
        code = fn_serialize_floats(s, p->Decode ? &p->Decode[2 * i] : zero_pair, 2);
    if (code < 0) return code;
    const std::uint64_t size = fn_Sd_data_size(p);
    for (int half = 0; half < 2 && code >= 0; ++half)
        code = fn_serialize_int(s, static_cast<int>(static_cast<std::uint32_t>(size >> (32 * half))));
    std::uint8_t buffer[100];
    for (std::uint64_t pos = 0; pos < size && code >= 0; pos += 100) {
        const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, size - pos));
        const std::uint8_t* data = nullptr;
        code = data_source_access(&p->DataSource, pos, length, buffer, &data);
        if (code < 0) break;
        std::uint32_t written = 0;
        code = sputs(s, data, length, &written);
        if (code >= 0 && written != length) code = status_error;
    }
    return code;
}

const kq_function_head function_Sd_head = {
    function_type_Sampled,        // FunctionType
    fn_Sd_evaluate,               // evaluate
    fn_Sd_is_monotonic,           // is_monotonic
    fn_Sd_get_info,               // get_info
    fn_Sd_get_params,             // get_params
    fn_Sd_make_scaled,            // make_scaled
    kq_function_Sd_free_params,   // free_params
    fn_common_free,               // free
    kq_function_Sd_serialize,     // serialize
};

int kq_function_Sd_init(kq_function_t** ppfn, const kq_function_Sd_params_t* params, kq_memory_t* mem) {
    *ppfn = nullptr;
    int code = fn_check_mnDR(params, params->m, params->n);
    if (code < 0) return code;
    // Evaluation holds 16 inputs and 16 outputs.
    if (params->m > max_Sd_m || params->n > max_Sd_n) return kq_error_limitcheck;
    if (params->Order != 0 && params->Order != 1 && params->Order != 3) return kq_error_rangecheck;
    if (!valid_bits_per_sample(params->BitsPerSample) || !params->Size || !params->DataSource.access)
        return kq_error_rangecheck;
    // The table's bit offsets are kept in ints.
    std::uint64_t bits = static_cast<std::uint64_t>(params->BitsPerSample) * static_cast<std::uint64_t>(params->n);
    for (int i = 0; i < params->m; ++i) {
        if (params->Size[i] < 1) return kq_error_rangecheck;
        bits *= static_cast<std::uint64_t>(params->Size[i]);
        if (bits > 0x7fffffffu) return kq_error_limitcheck;
    }
    auto* pfn = kq_alloc_struct_object<kq_function_Sd_t>(mem, &st_function_Sd, "kq_function_Sd_init");
    if (!pfn) return kq_error_vmerror;
    pfn->params = *params;
    if (pfn->params.Order == 0) pfn->params.Order = 1;
    pfn->head = function_Sd_head;
    code = Sd_alloc_arrays(&pfn->params, mem);
    if (code < 0) {
        kq_free_object(mem, pfn->params.pole, "kq_function_Sd_init");
        kq_free_object(mem, pfn->params.array_step, "kq_function_Sd_init");
        kq_free_object(mem, pfn->params.stream_step, "kq_function_Sd_init");
        kq_free_object(mem, pfn, "kq_function_Sd_init");
        return code;
    }
    *ppfn = reinterpret_cast<kq_function_t*>(pfn);
    return 0;
}

}  // namespace corvane
