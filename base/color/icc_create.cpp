// The ICC profile writer for the PostScript-style CIE spaces.
#include "base/color/icc_create.h"

#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {
constexpr float D50[3] = {0.9642f, 1.0f, 0.8249f};
constexpr char desc_text[] = "Talvery Internal Profile";
constexpr char cprt_text[] = "No copyright, use freely";
constexpr int header_bytes = 128;
constexpr int num_tags = 6;
constexpr int curve_samples = kx_cie_cache_size;
// XYZ in the connection space: a curve or CLUT value of 1.0 stands for this.
constexpr float xyz_encoding_max = 1.999969482421875f;
constexpr int sampled_curve_bytes = 12 + 2 * curve_samples;   // 1036
constexpr int identity_curve_bytes = 12;
// The largest CLUT written (entries); larger grids are refused.
constexpr std::int64_t max_clut_entries = std::int64_t(1) << 22;

// The array reference accepts four characters plus the end mark and nothing else. The unsigned
// casts stop a negative char from spreading its sign over the higher bytes; "curv" gives
// 0x63757276.
constexpr std::uint32_t sig(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// CAT02 and its inverse, four decimals, row by row.
constexpr float cat02[9] = {0.7328f, 0.4296f, -0.1624f, -0.7036f, 1.6975f, 0.0061f, 0.0030f, 0.0136f, 0.9834f};
constexpr float cat02_inv[9] = {1.0961f, -0.2789f, 0.1827f, 0.4544f, 0.4735f, 0.0721f, -0.0096f, -0.0057f, 1.0153f};

// Writes big-endian values at a moving pointer into memory that the caller owns. It does not know
// where the buffer ends, so the byte counts worked out beforehand by text_tag_bytes, curves_bytes
// and mab_bytes have to match what the add functions write. be32(0x01020304) stores 01 02 03 04.
struct writer {
    std::uint8_t* p;
    void be32(std::uint32_t v) {
        p[0] = std::uint8_t(v >> 24);
        p[1] = std::uint8_t(v >> 16);
        p[2] = std::uint8_t(v >> 8);
        p[3] = std::uint8_t(v);
        p += 4;
    }
    void be16(std::uint16_t v) {
        p[0] = std::uint8_t(v >> 8);
        p[1] = std::uint8_t(v);
        p += 2;
    }
    void byte(std::uint8_t v) { *p++ = v; }
    void zeros(int n) {
        std::memset(p, 0, std::size_t(n));
        p += n;
    }
};

// The 28 bytes are the fixed part up to the text, which takes two bytes a character. A text of 24
// characters gives 28 + 48 = 76, with no padding.
int text_tag_bytes(const char* text) {
    const int n = 28 + 2 * int(std::strlen(text));
    return n + get_padding(n);
}

void add_v4_text_tag(writer& w, const char* text) {
    const int chars = int(std::strlen(text));
    w.be32(sig("mluc"));
    w.be32(0);
    w.be32(1);    // records
    w.be32(12);   // record size
    w.be16(std::uint16_t('e' << 8 | 'n'));
    w.be16(std::uint16_t('U' << 8 | 'S'));
    w.be32(std::uint32_t(2 * chars));
    w.be32(28);
    for (int i = 0; i < chars; ++i) w.be16(std::uint8_t(text[i]));
    w.zeros(get_padding(28 + 2 * chars));
}

void add_xyzdata(writer& w, const float* xyz) {
    w.be32(sig("XYZ "));
    w.be32(0);
    for (int i = 0; i < 3; ++i) w.be32(double2XYZtype(xyz[i]));
}

// s15Fixed16 of a matrix element: a negative value from its magnitude, negated.
std::uint32_t matrix_element(float v) {
    // double2XYZtype turns negative input into 0, so the sign is handled here. -0.5 has the
    // magnitude 0x8000 and comes out as 0xffff8000 in two's complement.
    if (v >= 0) return double2XYZtype(v);
    return std::uint32_t(-std::int64_t(double2XYZtype(-v)));
}

void add_curve(writer& w, const float* samples) {
    w.be32(sig("curv"));
    w.be32(0);
    // A count of zero means the identity in a curv tag, so a null pointer costs 12 bytes instead
    // of a full table.
    if (!samples) {
        w.be32(0);
        return;
    }
    w.be32(curve_samples);
    for (int i = 0; i < curve_samples; ++i) {
        float v = samples[i];
        v = v < 0 ? 0 : (v > 1 ? 1 : v);
        w.be16(std::uint16_t(std::floor(v * 65535.0f)));
    }
}

void add_curves(writer& w, const float* curves, int count) {
    for (int i = 0; i < count; ++i) add_curve(w, curves ? curves + i * curve_samples : nullptr);
}

int curves_bytes(const float* curves, int count) {
    return count * (curves ? sampled_curve_bytes : identity_curve_bytes);
}

int clut_data_bytes(const kqicc_clut* clut) { return clut->num_entries * clut->word_width * clut->num_outputs; }

// Must give exactly the bytes that create_lutAtoBprofile writes for the mAB tag, since the buffer
// is allocated from it. The 32 is the tag head, the 48 the matrix with its offsets, and the 20 the
// CLUT head. A curves count only with a CLUT. One input, three outputs, identity curves and a
// two-point 16-bit grid give 32 + 36 + 48 + 36 + 12 + 20 + 12 = 196.
int mab_bytes(const kqicc_lutatob* l) {
    int n = 32 + curves_bytes(l->b_curves, l->num_out) + 48 + curves_bytes(l->m_curves, l->num_out);
    if (l->clut) {
        const int data = clut_data_bytes(l->clut);
        n += data + get_padding(data) + 20 + curves_bytes(l->a_curves, l->num_in);
    }
    return n;
}

// Row-major 3 x 3 from a matrix whose cu, cv, cw are rows.
void rows_of(const kq_matrix3& m, float* f) {
    const float v[9] = {m.cu.u, m.cu.v, m.cu.w, m.cv.u, m.cv.v, m.cv.w, m.cw.u, m.cw.v, m.cw.w};
    std::memcpy(f, v, sizeof v);
}

// Scales the white point to D50 in CAT02 space and goes back: inverse times diagonal times CAT02.
// The result is applied to column vectors.
void compute_cam(const float* white_point, float* cam) {
    float s[3], d[3];
    matrixmult(cat02, 3, 3, white_point, 3, 1, s);
    matrixmult(cat02, 3, 3, D50, 3, 1, d);
    float D[9] = {};
    // Index 4 * i walks the diagonal of the 3 x 3 matrix. A response of zero or less is left
    // unscaled, which avoids a division by zero.
    for (int i = 0; i < 3; ++i) D[4 * i] = s[i] > 0 ? d[i] / s[i] : 1.0f;
    float t[9];
    matrixmult(D, 3, 3, cat02, 3, 3, t);
    matrixmult(cat02_inv, 3, 3, t, 3, 3, cam);
}

// Scratch allocations of a writer, freed together.
struct scratch {
    kq_memory_t* mem;
    void* blocks[8] = {};
    int count = 0;
    void* alloc(std::uint32_t bytes) {
        // A ninth block is answered with null, just like a failed allocation, and the callers turn
        // that into vmerror.
        if (count == 8) return nullptr;
        void* p = kq_alloc_bytes(mem, bytes, "kqicc_create");
        if (p) blocks[count++] = p;
        return p;
    }
    float* floats(int n) { return static_cast<float*>(alloc(std::uint32_t(n) * sizeof(float))); }
    // Runs on each return path, so callers can leave early on an error. The blocks must still be
    // alive while create_lutAtoBprofile reads them.
    ~scratch() {
        for (int i = 0; i < count; ++i) kq_free_object(mem, blocks[i], "kqicc_create_free_luta2bpart");
    }
};

bool caches_identity(const cie_cache_floats* c, int n) {
    for (int i = 0; i < n; ++i)
        if (!c[i].params.is_identity) return false;
    return true;
}

kqicc_header make_header(const char (&space)[5]) { return {0, sig("scnr"), sig(space), sig("XYZ ")}; }

void set_points(kqicc_lutatob* l, const kq_cie_common* c) {
    const float wp[3] = {c->WhitePoint.u, c->WhitePoint.v, c->WhitePoint.w};
    const float bp[3] = {c->BlackPoint.u, c->BlackPoint.v, c->BlackPoint.w};
    std::memcpy(l->white_point, wp, sizeof wp);
    std::memcpy(l->black_point, bp, sizeof bp);
}
}  // namespace

// ---- Encodings ---------------------------------------------------------------------------

std::uint32_t double2XYZtype(float v) {
    // The negated test also sends NaN to 0. Values from 32768 up are held at the largest positive
    // number, and fractions are cut, not rounded: 1.5 gives 0x00018000.
    if (!(v >= 0)) return 0;
    if (v >= 32768.0f) return 0x7fffffffu;
    const float ip = std::floor(v);
    const std::uint32_t hi = std::uint32_t(ip) & 0xffff;
    const std::uint32_t lo = std::uint32_t(std::floor((v - ip) * 65536.0f)) & 0xffff;
    return hi << 16 | lo;
}

std::uint16_t double2u1Fixed15Number(float v) {
    // Full scale is 1.99997, so 1.0 lands at half scale, 0x8000. Negative values and NaN give 0,
    // and larger ones stop at 65535.
    const float x = v / 1.999969482421875f * 65535.0f;
    if (!(x > 0)) return 0;
    if (x >= 65535.0f) return 65535;
    return std::uint16_t(x);
}

// The outer remainder turns a result of 4 into 0: a size of 28 needs 0 bytes, and 30 needs 2.
int get_padding(int size) { return (4 - size % 4) % 4; }

void matrixmult(const float* a, int m, int n, const float* b, int p, int q, float* out) {
    // When the inner sizes differ, or the result has more than 64 elements, the function returns
    // with out unchanged and gives no sign of it. The product is built in tmp, so out may be the
    // same array as a or b.
    if (n != p || m <= 0) return;
    float tmp[64];
    if (m * q > 64) return;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < q; ++j) {
            float s = 0;
            for (int k = 0; k < n; ++k) s += a[i * n + k] * b[k * q + j];
            tmp[i * q + j] = s;
        }
    std::memcpy(out, tmp, sizeof(float) * std::size_t(m * q));
}

void kqicc_matrix_init(kq_matrix3* mat) { cie_matrix_init(mat); }

// ---- The profile ----------------------------------------------------------------------------

int create_lutAtoBprofile(std::uint8_t** data_out, int* size_out, kqicc_header* header, kqicc_lutatob* l,
                          bool yonly, kq_memory_t* memory) {
    *data_out = nullptr;
    *size_out = 0;
    // All sizes are worked out first, so the table can name offsets before any tag is written and
    // one allocation holds the whole profile. The bodies are then written in the order of sigs.
    kqicc_tag tags[num_tags];
    const std::uint32_t sigs[num_tags] = {sig("desc"), sig("cprt"), sig("wtpt"), sig("bkpt"), sig("chad"), sig("A2B0")};
    const int sizes[num_tags] = {text_tag_bytes(desc_text), text_tag_bytes(cprt_text), 20, 20, 44, mab_bytes(l)};
    // Header, tag count and six 12-byte entries end at 128 + 4 + 72 = 204, where desc starts. With
    // two 76-byte texts, cprt is at 280, wtpt at 356, bkpt at 376, chad at 396 and A2B0 at 440.
    std::uint32_t offset = header_bytes + 4 + 12 * num_tags;
    for (int i = 0; i < num_tags; ++i) {
        tags[i] = {sigs[i], offset, std::uint32_t(sizes[i]), 0};
        offset += std::uint32_t(sizes[i]);
    }
    const std::uint32_t total = offset;
    // On success the buffer passes to the caller through data_out.
    kq_memory_t* mem = memory->non_gc_memory;
    auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, total, "create_lutAtoBprofile"));
    if (!buffer) return kq_error_vmerror;
    header->size = total;

    writer w{buffer};
    // Header.
    w.be32(total);
    // The writes from the size to the last run of zeros must come to header_bytes: 24 for six
    // words, 12 zeros, 8 for two words, 24 zeros, 12 for D50 and 48 zeros make 128.
    w.be32(0);
    w.be32(0x04200000);
    w.be32(header->device_class);
    w.be32(header->color_space);
    w.be32(header->pcs);
    w.zeros(12);
    w.be32(sig("acsp"));
    w.be32(sig("APPL"));
    w.zeros(24);
    for (float v : D50) w.be32(double2XYZtype(v));
    w.zeros(48);
    // Tag table.
    w.be32(num_tags);
    for (const kqicc_tag& t : tags) {
        w.be32(t.sig);
        w.be32(t.offset);
        w.be32(t.size);
    }
    add_v4_text_tag(w, desc_text);
    add_v4_text_tag(w, cprt_text);

    float cam[9];
    compute_cam(l->white_point, cam);
    // The white point tag holds D50 because the profile's colours are adapted to it; the space's
    // own white enters only through cam, which is stored as the chad tag.
    add_xyzdata(w, D50);
    add_xyzdata(w, l->black_point);
    w.be32(sig("sf32"));
    w.be32(0);
    for (float v : cam) w.be32(matrix_element(v));

    // Fold the adaptation into the matrix.
    float m[9];
    if (!l->matrix) {
        std::memcpy(m, cam, sizeof m);
    } else {
        float r[9];
        rows_of(*l->matrix, r);
        if (!yonly) {
            matrixmult(cam, 3, 3, r, 3, 3, m);
        } else {
            // Takes only the middle row, Y, and spreads it along D50, so gray stays neutral. Y =
            // 0.5 gives (0.4821, 0.5, 0.41245).
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) m[i * 3 + j] = D50[i] * r[3 + j];
        }
    }

    // lutAtoB.
    std::uint8_t* const tag = w.p;
    const int b_bytes = curves_bytes(l->b_curves, l->num_out);
    const int m_bytes = curves_bytes(l->m_curves, l->num_out);
    // Offsets count from the start of the tag. Colours pass through A curves, CLUT, M curves,
    // matrix and B curves, while the parts are stored from B back to A. In the 196-byte example of
    // mab_bytes they are B 32, matrix 68, M 116, CLUT 152 and A 184.
    const std::uint32_t off_b = 32, off_matrix = off_b + std::uint32_t(b_bytes), off_m = off_matrix + 48;
    std::uint32_t off_clut = 0, off_a = 0;
    if (l->clut) {
        off_clut = off_m + std::uint32_t(m_bytes);
        const int data = clut_data_bytes(l->clut);
        off_a = off_clut + 20 + std::uint32_t(data + get_padding(data));
    }
    w.be32(sig("mAB "));
    w.be32(0);
    w.byte(std::uint8_t(l->num_in));
    w.byte(std::uint8_t(l->num_out));
    w.be16(0);
    w.be32(off_b);
    w.be32(off_matrix);
    w.be32(off_m);
    w.be32(off_clut);
    w.be32(off_a);
    add_curves(w, l->b_curves, l->num_out);
    for (float v : m) w.be32(matrix_element(v));
    w.zeros(12);
    add_curves(w, l->m_curves, l->num_out);
    if (l->clut) {
        const kqicc_clut& c = *l->clut;
        for (int i = 0; i < 16; ++i) w.byte(i < c.num_inputs ? c.grid_points[i] : 0);
        w.byte(std::uint8_t(c.word_width));
        w.zeros(3);
        const int values = c.num_entries * c.num_outputs;
        if (c.data_16)
            for (int i = 0; i < values; ++i) w.be16(c.data_16[i]);
        else
            for (int i = 0; i < values * c.word_width; ++i) w.byte(c.data_8[i]);
        w.zeros(get_padding(clut_data_bytes(&c)));
        add_curves(w, l->a_curves, l->num_in);
    }
    (void)tag;
    *data_out = buffer;
    *size_out = int(total);
    return 0;
}

// ---- Sampled CLUT ---------------------------------------------------------------------------------

int kqicc_create_mashed_clut(kqicc_lutatob* l, kqicc_header* header, const int* table_dims,
                             const kq_color_space* pcs, const kq_range* ranges, std::uint8_t** data_out,
                             int* size_out, kq_memory_t* memory) {
    *data_out = nullptr;
    *size_out = 0;
    // Samples the whole space, curves and matrices included, into one CLUT of 16-bit XYZ. It is
    // the way for spaces whose ranges or tables do not fit the curve and matrix stages.
    const int n = l->num_in;
    kqicc_clut clut{};
    clut.num_inputs = n;
    clut.num_outputs = 3;
    clut.word_width = 2;
    std::int64_t entries = 1;
    for (int i = 0; i < n; ++i) {
        // One input gets 128 points. Otherwise each axis has the table's own size but at least 9,
        // so four inputs without a larger table make 9^4 = 6561 entries.
        int g = n == 1 ? 128 : (table_dims && table_dims[i] > 9 ? table_dims[i] : 9);
        // A grid point count is one byte in the profile.
        if (g > 255) return kq_error_limitcheck;
        clut.grid_points[i] = std::uint8_t(g);
        entries *= g;
    }
    // Written as a negated test so that a NaN bound is refused along with an empty or reversed
    // range.
    for (int i = 0; i < n; ++i)
        if (!(ranges[i].rmax > ranges[i].rmin)) return kq_error_rangecheck;
    // The product is kept in 64 bits, so it can be compared before it is narrowed. Four axes of 45
    // points give 4100625 and pass; 46 give 4477456 and are refused.
    if (entries > max_clut_entries) return kq_error_limitcheck;
    clut.num_entries = int(entries);
    scratch s{memory};
    clut.data_16 = static_cast<std::uint16_t*>(s.alloc(std::uint32_t(entries * 3 * 2)));
    if (!clut.data_16) return kq_error_vmerror;

    kq_imager_state* pis = nullptr;
    int code = kx_cie_to_xyz_alloc(&pis, pcs, memory);
    if (code < 0) return code;
    const kq_cie_common* common = cie_cs_common_abc(pcs, nullptr);
    const int index = kq_color_space_get_index(pcs);
    // An error ends the loop through code instead of returning, so the imager state is freed below
    // in both cases.
    for (std::int64_t k = 0; k < entries && code >= 0; ++k) {
        kq_client_color cc{};
        std::int64_t rest = k;
        // The index is split with the last input running fastest, the order a profile's CLUT
        // needs. With 9 points on each axis, k = 10 puts the last two inputs at point 1. The first
        // and last points of an axis fall on rmin and rmax.
        for (int i = n - 1; i >= 0; --i) {
            const int g = clut.grid_points[i];
            const int j = int(rest % g);
            rest /= g;
            cc.paint.values[i] = ranges[i].rmin + float(j) / float(g - 1) * (ranges[i].rmax - ranges[i].rmin);
        }
        frac conc[4] = {};
        switch (index) {
        case kq_color_space_index_CIEDEFG: code = kx_psconcretize_CIEDEFG(&cc, pcs, conc, pis); break;
        case kq_color_space_index_CIEDEF: code = kx_psconcretize_CIEDEF(&cc, pcs, conc, pis); break;
        case kq_color_space_index_CIEABC: code = kx_psconcretize_CIEABC(&cc, pcs, conc, pis); break;
        default: code = kx_psconcretize_CIEA(&cc, pcs, conc, pis); break;
        }
        float xyz[3] = {conc[0] / float(frac_1), conc[1] / float(frac_1), conc[2] / float(frac_1)};
        // For CIEA only Y is kept, and X and Z follow from the white point, so each sample is a
        // neutral.
        if (index == kq_color_space_index_CIEA) {
            xyz[0] = xyz[1] * common->WhitePoint.u;
            xyz[2] = xyz[1] * common->WhitePoint.w;
        }
        for (int c = 0; c < 3; ++c) clut.data_16[k * 3 + c] = double2u1Fixed15Number(xyz[c]);
    }
    kx_cie_to_xyz_free(pis);
    if (code < 0) return code;

    kq_matrix3 identity = Matrix3_default;
    l->a_curves = l->m_curves = l->b_curves = nullptr;
    l->matrix = &identity;
    l->clut = &clut;
    code = create_lutAtoBprofile(data_out, size_out, header, l, n == 1, memory);
    // Both point at locals of this function and must not outlive it in l.
    l->clut = nullptr;
    l->matrix = nullptr;
    return code;
}

// ---- The four kinds of space ---------------------------------------------------------------------------

namespace {
bool check_unit_ranges(const kq_range* r, int n) {
    for (int i = 0; i < n; ++i)
        if (r[i].rmin != 0.0f || r[i].rmax != 1.0f) return false;
    return true;
}
// Copies of cache samples (the caches themselves stay as they are).
float* copy_curves(scratch& s, const cie_cache_floats* const* caches, int n) {
    float* out = s.floats(n * curve_samples);
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) std::memcpy(out + i * curve_samples, caches[i]->values, sizeof(float) * curve_samples);
    return out;
}
}  // namespace

int kqicc_create_froma(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                       const kx_cie_vector_cache* a_cache, const cie_cache_floats* lmn_caches) {
    *data_out = nullptr;
    *size_out = 0;
    const kq_cie_a* p = pcs->params.cie_a;
    kqicc_header header = make_header("GRAY");
    // With LMN ranges of 0 to 1 the stages map directly: DecodeA in the A curve, MatrixA in the
    // CLUT, DecodeLMN in the M curves and MatrixLMN in the matrix, of which create_lutAtoBprofile
    // keeps the Y row.
    kqicc_lutatob l{};
    l.num_in = 1;
    l.num_out = 3;
    set_points(&l, &p->common);
    if (!check_unit_ranges(p->common.RangeLMN.ranges, 3))
        return kqicc_create_mashed_clut(&l, &header, nullptr, pcs, &p->RangeA, data_out, size_out, memory);
    scratch s{memory};
    if (!a_cache->floats.params.is_identity) {
        const cie_cache_floats* c[1] = {&a_cache->floats};
        if (!(l.a_curves = copy_curves(s, c, 1))) return kq_error_vmerror;
    }
    if (!caches_identity(lmn_caches, 3)) {
        // The CLUT hands the M curves LMN in the connection space's encoding
        // (1.0 at half scale), so the curves take and give values at that
        // scale: M(t) = DecodeLMN(t * 1.99997) / 1.99997.
        if (!(l.m_curves = s.floats(3 * curve_samples))) return kq_error_vmerror;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < curve_samples; ++j) {
                const float x = float(j) / float(curve_samples - 1) * xyz_encoding_max;
                l.m_curves[i * curve_samples + j] = kq_cie_cached_value(x, &lmn_caches[i]) / xyz_encoding_max;
            }
    }
    kqicc_clut clut{};
    // Two grid points, 0 and MatrixA; linear interpolation between them gives A times MatrixA. An
    // element of 1.0 is stored as 0x8000.
    std::uint16_t data[6] = {0, 0, 0, double2u1Fixed15Number(p->MatrixA.u), double2u1Fixed15Number(p->MatrixA.v),
                             double2u1Fixed15Number(p->MatrixA.w)};
    clut.data_16 = data;
    clut.grid_points[0] = 2;
    clut.num_inputs = 1;
    clut.num_outputs = 3;
    clut.num_entries = 2;
    clut.word_width = 2;
    l.clut = &clut;
    kq_matrix3 matrix;
    cie_matrix_transpose3(&p->common.MatrixLMN, &matrix);
    l.matrix = &matrix;
    return create_lutAtoBprofile(data_out, size_out, &header, &l, true, memory);
}

int kqicc_create_fromabc(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                         const kx_cie_vector_cache3* abc_caches, const cie_cache_floats* lmn_caches, int* islab) {
    *data_out = nullptr;
    *size_out = 0;
    if (islab) *islab = 0;
    const kq_cie_abc* p = pcs->params.cie_abc;
    kqicc_header header = make_header("RGB ");
    kqicc_lutatob l{};
    l.num_in = 3;
    l.num_out = 3;
    set_points(&l, &p->common);
    if (!check_unit_ranges(p->RangeABC.ranges, 3))
        return kqicc_create_mashed_clut(&l, &header, nullptr, pcs, p->RangeABC.ranges, data_out, size_out, memory);

    const cie_cache_floats* abc[3] = {&abc_caches->caches[0].floats, &abc_caches->caches[1].floats,
                                      &abc_caches->caches[2].floats};
    const cie_cache_floats* lmn[3] = {&lmn_caches[0], &lmn_caches[1], &lmn_caches[2]};
    const bool has_abc = !(abc[0]->params.is_identity && abc[1]->params.is_identity && abc[2]->params.is_identity);
    const bool has_lmn = !caches_identity(lmn_caches, 3);
    kq_matrix3 mabc = p->MatrixABC, mlmn = p->common.MatrixLMN;
    kqicc_matrix_init(&mabc);
    kqicc_matrix_init(&mlmn);
    scratch s{memory};
    kq_matrix3 matrix;
    // Without a CLUT the tag offers one matrix with curves on each side. Two real matrices with an
    // LMN decode between them do not fit that, so MatrixABC moves into a CLUT.
    if (!mabc.is_identity && !mlmn.is_identity && has_lmn) {
        if (has_abc && !(l.a_curves = copy_curves(s, abc, 3))) return kq_error_vmerror;
        // MatrixABC at the eight corners, last input fastest.
        std::uint16_t data[24];
        // k = 5 is the corner (1, 0, 1). A matrix is linear, so interpolating between its corner
        // values gives its result inside the cube, as long as no corner was clamped. Here 1.0 is
        // stored as 65535, so the M curves can be plain copies of the LMN caches.
        for (int k = 0; k < 8; ++k) {
            const kq_vector3 corner{float((k >> 2) & 1), float((k >> 1) & 1), float(k & 1)};
            kq_vector3 v;
            cie_mult3(&corner, &mabc, &v);
            const float f[3] = {v.u, v.v, v.w};
            for (int c = 0; c < 3; ++c) {
                const float x = f[c] < 0 ? 0 : (f[c] > 1 ? 1 : f[c]);
                data[k * 3 + c] = std::uint16_t(std::floor(x * 65535.0f));
            }
        }
        kqicc_clut clut{};
        clut.data_16 = data;
        clut.grid_points[0] = clut.grid_points[1] = clut.grid_points[2] = 2;
        clut.num_inputs = 3;
        clut.num_outputs = 3;
        clut.num_entries = 8;
        clut.word_width = 2;
        l.clut = &clut;
        if (!(l.m_curves = copy_curves(s, lmn, 3))) return kq_error_vmerror;
        cie_matrix_transpose3(&mlmn, &matrix);
        // The matrix gives XYZ, which the connection space holds at half scale.
        float* e = &matrix.cu.u;
        for (int i = 0; i < 9; ++i) e[i] *= 0.5f;
        kqicc_matrix_init(&matrix);
        l.matrix = &matrix;
        return create_lutAtoBprofile(data_out, size_out, &header, &l, false, memory);
    }
    kq_matrix3 both;
    cie_matrix_mult3(&mlmn, &mabc, &both);
    cie_matrix_transpose3(&both, &matrix);
    // MatrixLMN is an identity here, since the other case has been handled above. The product is
    // then just MatrixABC, with ABC decoding before it in the M curves and LMN decoding after it
    // in the B curves.
    if (has_abc && has_lmn && !mabc.is_identity) {
        if (!(l.m_curves = copy_curves(s, abc, 3)) || !(l.b_curves = copy_curves(s, lmn, 3))) return kq_error_vmerror;
    } else if (has_lmn && !mabc.is_identity) {
        if (!(l.b_curves = copy_curves(s, lmn, 3))) return kq_error_vmerror;
    } else if (has_lmn) {
        if (!(l.m_curves = copy_curves(s, lmn, 3))) return kq_error_vmerror;
    } else if (has_abc) {
        // With no LMN decode the two matrices collapse into their product, and the ABC decode
        // comes before it.
        if (!(l.m_curves = copy_curves(s, abc, 3))) return kq_error_vmerror;
    }
    if (l.b_curves) {
        // The B curves give XYZ, which the connection space holds at half scale.
        for (int i = 0; i < 3 * curve_samples; ++i) l.b_curves[i] *= 0.5f;
    } else {
        // With no B curves to do it, the matrix carries the half scale; scaling both would halve
        // twice.
        float* e = &matrix.cu.u;
        for (int i = 0; i < 9; ++i) e[i] *= 0.5f;
        kqicc_matrix_init(&matrix);
    }
    l.matrix = &matrix;
    return create_lutAtoBprofile(data_out, size_out, &header, &l, false, memory);
}

namespace {
int create_defg_common(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                       int n, const kq_range* ranges, const int* dims, const char (&space)[5]) {
    const kq_cie_abc* p = pcs->params.cie_abc;
    kqicc_header header = make_header(space);
    kqicc_lutatob l{};
    l.num_in = n;
    l.num_out = 3;
    set_points(&l, &p->common);
    return kqicc_create_mashed_clut(&l, &header, dims, pcs, ranges, data_out, size_out, memory);
}
}  // namespace

int kqicc_create_fromdef(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                         const kx_cie_vector_cache3*, const cie_cache_floats*, const cie_cache_floats*) {
    *data_out = nullptr;
    *size_out = 0;
    auto* p = pcs->params.cie_def;
    if (!p->Table.table) return kq_error_rangecheck;
    // The DEF caches become table coordinates for the sampling.
    int code = kx_cie_load_caches(const_cast<kq_color_space*>(pcs));
    if (code < 0) return code;
    kq_cie_def_complete(p);
    // A table with 5 points on an axis is sampled at 9, and one with 17 at 17.
    return create_defg_common(pcs, data_out, size_out, memory, 3, p->RangeDEF.ranges, p->Table.dims, "3CLR");
}

int kqicc_create_fromdefg(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                          const kx_cie_vector_cache3*, const cie_cache_floats*, const cie_cache_floats*) {
    *data_out = nullptr;
    *size_out = 0;
    auto* p = pcs->params.cie_defg;
    if (!p->Table.table) return kq_error_rangecheck;
    int code = kx_cie_load_caches(const_cast<kq_color_space*>(pcs));
    if (code < 0) return code;
    kq_cie_defg_complete(p);
    // Four axes multiply fast, so the limit on CLUT entries is met sooner here: 46 points an axis
    // fit for three inputs but not for four.
    return create_defg_common(pcs, data_out, size_out, memory, 4, p->RangeDEFG.ranges, p->Table.dims, "4CLR");
}

}  // namespace corvane
