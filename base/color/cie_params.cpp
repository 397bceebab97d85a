// A type 1 colour-rendering dictionary as a parameter list: the form in
// which a device publishes its dictionary and a client may supply one.
// Procedures travel as 512 samples each; a named TransformPQR travels as its
// name and data and is found again through the device that offers it.
#include <cstring>

#include "base/color/cie.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {
// Written under ColorRenderingType and compared again on reading, so both directions have to share
// this one value.
constexpr int crd_type = 101;
constexpr std::uint32_t n_values = 3 * kx_cie_cache_size;   // 1536
// Layout of the scratch array in floats: 0 to 1535 EncodeLMN, 1536 to 3071 EncodeABC, 3072 to 5119
// up to four T tables of 512 each, 5120 in all. The *_from_data procedures below compute their
// offsets from the same sums, so a change here must be made there too.
constexpr std::uint32_t scratch_floats = n_values + n_values + 4 * kx_cie_cache_size;

// A bytewise compare also takes in a matrix's is_identity flag. A mismatch where the numbers agree
// costs little: the default is then written out in full and reads back as the same numbers.
bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }
bool same_procs(const kq_cie_render_proc3& a, const kq_cie_render_proc3& b) {
    return a.procs[0] == b.procs[0] && a.procs[1] == b.procs[1] && a.procs[2] == b.procs[2];
}

// Fixes the order of the nine floats as cu, cv, cw; read_matrix rebuilds the matrix in that same
// order. The is_identity flag does not travel.
void matrix_floats(const kq_matrix3& m, float* f) {
    const float v[9] = {m.cu.u, m.cu.v, m.cu.w, m.cv.u, m.cv.v, m.cv.w, m.cw.u, m.cw.v, m.cw.w};
    std::memcpy(f, v, sizeof v);
}

int write_floats(kq_param_list* plist, const char* key, const float* f, std::uint32_t n) {
    // The list copies the values.
    return param_write_float_values(plist, key, f, n, 0);
}

// A default matrix is left out and counts as success. That works because the reader starts from
// Matrix3_default and an absent key leaves it in place; write_range3 relies on the same agreement
// with Range3_default.
int write_matrix(kq_param_list* plist, const char* key, const kq_matrix3& m) {
    if (same_bytes(&m, &Matrix3_default, sizeof m)) return 0;
    float f[9];
    matrix_floats(m, f);
    return write_floats(plist, key, f, 9);
}

int write_range3(kq_param_list* plist, const char* key, const kq_range3& r) {
    if (same_bytes(&r, &Range3_default, sizeof r)) return 0;
    const float f[6] = {r.ranges[0].rmin, r.ranges[0].rmax, r.ranges[1].rmin,
                        r.ranges[1].rmax, r.ranges[2].rmin, r.ranges[2].rmax};
    return write_floats(plist, key, f, 6);
}

// The three procedures sampled at 512 points over their domains.
int write_proc3(kq_param_list* plist, const char* key, const kq_cie_render* crd, const kq_cie_render_proc3& procs,
                const kq_range3& domain, kq_memory_t* mem) {
    // Default procedures are not sampled at all. The reader finds no key and falls back to
    // Encode_default, which also keeps the identity shortcut that sampled procedures would lose.
    if (same_procs(procs, Encode_default)) return 0;
    auto* values = static_cast<float*>(kq_alloc_byte_array(mem, n_values, sizeof(float), "write_proc3"));
    if (!values) return kq_error_vmerror;
    for (int i = 0; i < 3; ++i) {
        // The last field is the last index, 511, not the count, so the samples take in both ends
        // of the domain.
        const kx_sample_loop lp{domain.ranges[i].rmin, domain.ranges[i].rmax, kx_cie_cache_size - 1};
        for (int j = 0; j < kx_cie_cache_size; ++j)
            values[i * kx_cie_cache_size + j] = procs.procs[i](kx_cie_sample_point(lp, j), crd);
    }
    const int code = write_floats(plist, key, values, n_values);
    // Can go at once, whether or not the write succeeded, because the list holds its own copy.
    kq_free_object(mem, values, "write_proc3");
    return code;
}

// ---- Procedures that read the values back --------------------------------------------------

float encode_from_data(const float* values, const kq_range& r, float x) {
    // Nearest-sample lookup. With a range of 0 to 2, x = 0.5 gives 0.25 * 511 + 0.5 = 128.25, so
    // entry 128. The two end tests also keep an empty range from reaching the division, since with
    // rmin equal to rmax one of them holds for every number.
    if (x <= r.rmin) return values[0];
    if (x >= r.rmax) return values[kx_cie_cache_size - 1];
    int i = int((x - r.rmin) / (r.rmax - r.rmin) * float(kx_cie_cache_size - 1) + 0.5f);
    i = i < 0 ? 0 : (i > kx_cie_cache_size - 1 ? kx_cie_cache_size - 1 : i);
    return values[i];
}
// client_data points at the scratch array only while param_get_cie_render1 is completing the
// dictionary. The procedures built on this must not stay in the dictionary after that.
const float* scratch(const kq_cie_render* crd) { return static_cast<const float*>(crd->client_data); }

// An encode procedure receives no component number, so the component is fixed as a template
// argument and each one gets a function pointer of its own.
template <int k>
float encode_lmn_from_data(float v, const kq_cie_render* crd) {
    return encode_from_data(scratch(crd) + k * kx_cie_cache_size, crd->DomainLMN.ranges[k], v);
}
template <int k>
float encode_abc_from_data(float v, const kq_cie_render* crd) {
    return encode_from_data(scratch(crd) + n_values + k * kx_cie_cache_size, crd->DomainABC.ranges[k], v);
}
template <int k>
frac render_table_t_from_data(std::uint8_t b, const kq_cie_render* crd) {
    // The byte becomes a fraction of 255 and then the nearest of 512 entries: byte 1 gives 511 /
    // 255 + 0.5, about 2.50, so entry 2. The writer fills its entries to suit this rounding.
    const float v = encode_from_data(scratch(crd) + 2 * n_values + k * kx_cie_cache_size, RangeA_default,
                                     float(b) / 255.0f);
    return frac(int((v + 1.0f / 65520.0f) * float(frac_1)));
}

// These three sets double as markers: param_get_cie_render1 compares against them after completion
// to find which procedures it must replace.
const kq_cie_render_proc3 EncodeLMN_from_data = {
    {encode_lmn_from_data<0>, encode_lmn_from_data<1>, encode_lmn_from_data<2>}};
const kq_cie_render_proc3 EncodeABC_from_data = {
    {encode_abc_from_data<0>, encode_abc_from_data<1>, encode_abc_from_data<2>}};
const kq_cie_render_table_procs RenderTableT_from_data = {
    {render_table_t_from_data<0>, render_table_t_from_data<1>, render_table_t_from_data<2>,
     render_table_t_from_data<3>}};

// Reads exactly n floats; absent keys leave *out alone (1).
int read_floats(kq_param_list* plist, const char* key, float* out, std::uint32_t n) {
    kq_param_float_array fa{};
    const int code = param_read_float_array(plist, key, &fa);
    if (code != 0) return code;
    // Tested before the copy, so a list of the wrong length neither overruns the caller's buffer
    // nor changes part of it.
    if (fa.size != n) return kq_error_rangecheck;
    std::memcpy(out, fa.data, n * sizeof(float));
    return 0;
}
int read_vector(kq_param_list* plist, const char* key, kq_vector3* v) {
    float f[3];
    const int code = read_floats(plist, key, f, 3);
    // Assigned on 0 only. With an absent key (1) or an error f was never filled, and the caller's
    // default has to survive.
    if (code == 0) *v = {f[0], f[1], f[2]};
    return code;
}
int read_matrix(kq_param_list* plist, const char* key, kq_matrix3* m) {
    float f[9];
    const int code = read_floats(plist, key, f, 9);
    if (code == 0) {
        *m = {{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, {f[6], f[7], f[8]}, 0};
        // The flag is not among the nine floats, so it starts at 0 and is left to cie_matrix_init.
        cie_matrix_init(m);
    }
    return code;
}
int read_range3(kq_param_list* plist, const char* key, kq_range3* r) {
    float f[6];
    const int code = read_floats(plist, key, f, 6);
    if (code == 0) *r = {{{f[0], f[1]}, {f[2], f[3]}, {f[4], f[5]}}};
    return code;
}
}  // namespace

// ---- Writing ---------------------------------------------------------------------------

int param_put_cie_render1(kq_param_list* plist, kq_cie_render* crd, kq_memory_t* mem) {
    // Sampling comes first because it also initialises the dictionary: write_proc3 needs DomainLMN
    // and DomainABC, and the last part needs RenderTableT_is_identity. A dictionary already
    // sampled returns at once.
    int code = kq_cie_render_sample(crd);
    if (code < 0) return code;
    // Three cases: a named procedure travels as name and data, tpqr_identity is left out because
    // it is what a reader assumes, and anything else fails before a single key has been written.
    if (crd->TransformPQR.proc_name) {
        // The length counts the terminating zero. The reader insists on it, since it keeps the
        // name as a C string.
        const kq_param_string name{reinterpret_cast<const std::uint8_t*>(crd->TransformPQR.proc_name),
                                   std::uint32_t(std::strlen(crd->TransformPQR.proc_name) + 1), 0};
        const kq_param_string data{crd->TransformPQR.proc_data.data, crd->TransformPQR.proc_data.size, 0};
        if ((code = param_write_name(plist, "TransformPQRName", &name)) < 0) return code;
        if ((code = param_write_string(plist, "TransformPQRData", &data)) < 0) return code;
    } else if (crd->TransformPQR.proc != tpqr_identity) {
        // An unnamed procedure cannot be found again by a reader.
        return kq_error_rangecheck;
    }
    const int type = crd_type;
    if ((code = param_write_int(plist, "ColorRenderingType", &type)) < 0) return code;
    const float wp[3] = {crd->WhitePoint.u, crd->WhitePoint.v, crd->WhitePoint.w};
    if ((code = write_floats(plist, "WhitePoint", wp, 3)) < 0) return code;
    if (!same_bytes(&crd->BlackPoint, &BlackPoint_default, sizeof crd->BlackPoint)) {
        const float bp[3] = {crd->BlackPoint.u, crd->BlackPoint.v, crd->BlackPoint.w};
        if ((code = write_floats(plist, "BlackPoint", bp, 3)) < 0) return code;
    }
    if ((code = write_matrix(plist, "MatrixPQR", crd->MatrixPQR)) < 0) return code;
    if ((code = write_range3(plist, "RangePQR", crd->RangePQR)) < 0) return code;
    if ((code = write_matrix(plist, "MatrixLMN", crd->MatrixLMN)) < 0) return code;
    // The domain itself is not written. A reader works DomainLMN out again from MatrixPQR,
    // RangePQR and MatrixLMN, and DomainABC from RangeLMN and MatrixABC, so the samples line up
    // only if those values travel with them.
    if ((code = write_proc3(plist, "EncodeLMNValues", crd, crd->EncodeLMN, crd->DomainLMN, mem)) < 0) return code;
    if ((code = write_range3(plist, "RangeLMN", crd->RangeLMN)) < 0) return code;
    if ((code = write_matrix(plist, "MatrixABC", crd->MatrixABC)) < 0) return code;
    if ((code = write_proc3(plist, "EncodeABCValues", crd, crd->EncodeABC, crd->DomainABC, mem)) < 0) return code;
    if ((code = write_range3(plist, "RangeABC", crd->RangeABC)) < 0) return code;
    const kx_color_lookup_table& lt = crd->RenderTable.lookup;
    if (!lt.table) return 0;

    // Three dimensions and the number of output components. The count of inputs is not sent; the
    // reader sets it to 3.
    const int size[4] = {lt.dims[0], lt.dims[1], lt.dims[2], lt.m};
    if ((code = param_write_int_values(plist, "RenderTableSize", size, 4, 0)) < 0) return code;
    auto* strings = static_cast<kq_param_string*>(
        kq_alloc_byte_array(mem, std::uint32_t(lt.dims[0]), sizeof(kq_param_string), "RenderTableTable"));
    if (!strings) return kq_error_vmerror;
    // Only the descriptors are temporary. They point at the table's own bytes, one string for each
    // step of the first dimension.
    for (int i = 0; i < lt.dims[0]; ++i) strings[i] = {lt.table[i].data, lt.table[i].size, 0};
    const kq_param_string_array sa{strings, std::uint32_t(lt.dims[0]), 0};
    code = param_write_string_array(plist, "RenderTableTable", &sa);
    kq_free_object(mem, strings, "RenderTableTable");
    if (code < 0) return code;
    // An identity T is left out, and the reader then keeps RenderTableT_default.
    if (crd->caches.RenderTableT_is_identity) return 0;
    const int m = lt.m;
    auto* values = static_cast<float*>(
        kq_alloc_byte_array(mem, std::uint32_t(m * kx_cie_cache_size), sizeof(float), "write_proc3"));
    if (!values) return kq_error_vmerror;
    for (int k = 0; k < m; ++k)
        for (int j = 0; j < kx_cie_cache_size; ++j) {
            // The byte nearest to the sample point, so that a reader's
            // nearest sample of byte b is T(b) itself.
            const int b = (j * 255 + 255) / 511;
            values[k * kx_cie_cache_size + j] =
                float(crd->RenderTable.T.procs[k](std::uint8_t(b), crd)) / float(frac_1);
        }
    code = write_floats(plist, "RenderTableTValues", values, std::uint32_t(m * kx_cie_cache_size));
    kq_free_object(mem, values, "write_proc3");
    return code;
}

int param_write_cie_render1(kq_param_list* plist, const char* key, kq_cie_render* pcrd, kq_memory_t* mem) {
    kq_param_collection dict{};
    int code = param_begin_xmit_collection(plist, key, &dict, kq_param_collection_dict);
    if (code < 0) return code;
    // The collection is closed even when filling it failed, and the earlier error is the one
    // reported.
    const int put_code = param_put_cie_render1(dict.list, pcrd, mem);
    code = param_end_xmit_collection(plist, key, &dict);
    return put_code < 0 ? put_code : code;
}

// ---- Reading --------------------------------------------------------------------------------

int param_get_cie_render1(kq_cie_render* pcrd, kq_param_list* plist, kx_device* dev) {
    // Everything that can be refused is first read into locals, scratch and one block, so a bad
    // list leaves the dictionary's contents alone apart from its status. Only then are the fields
    // replaced, the dictionary completed from the scratch samples, and the sample-reading
    // procedures exchanged for cache-reading ones.
    kq_memory_t* mem = pcrd->rc.memory;
    // Without this a dictionary completed earlier would return at once from kq_cie_render_complete
    // and keep its old caches.
    pcrd->status = CIE_RENDER_STATUS_BUILT;
    int crd_kind = 0;
    int code = param_read_int(plist, "ColorRenderingType", &crd_kind);
    if (code != 0) return code;
    // Only type 1 dictionaries exist; another type is not read as one.
    if (crd_kind != crd_type) return kq_error_rangecheck;

    // The defaults stand for absent keys. A white point has no default, so the one already in the
    // dictionary is kept.
    kq_vector3 WhitePoint = pcrd->WhitePoint, BlackPoint = BlackPoint_default;
    kq_matrix3 MatrixPQR = Matrix3_default, MatrixLMN = Matrix3_default, MatrixABC = Matrix3_default;
    kq_range3 RangePQR = Range3_default, RangeLMN = Range3_default, RangeABC = Range3_default;
    if ((code = read_vector(plist, "WhitePoint", &WhitePoint)) < 0 ||
        (code = read_vector(plist, "BlackPoint", &BlackPoint)) < 0 ||
        (code = read_matrix(plist, "MatrixPQR", &MatrixPQR)) < 0 ||
        (code = read_range3(plist, "RangePQR", &RangePQR)) < 0 ||
        (code = read_matrix(plist, "MatrixLMN", &MatrixLMN)) < 0 ||
        (code = read_range3(plist, "RangeLMN", &RangeLMN)) < 0 ||
        (code = read_matrix(plist, "MatrixABC", &MatrixABC)) < 0 ||
        (code = read_range3(plist, "RangeABC", &RangeABC)) < 0)
        return code;

    auto* values = static_cast<float*>(kq_alloc_byte_array(mem, scratch_floats, sizeof(float), "param_get_cie_render1"));
    if (!values) return kq_error_vmerror;
    std::uint8_t* block = nullptr;
    // Captures block by reference and so sees its value at the time of the call: while it is null,
    // only the samples are freed. Every error return between here and the replacement of the
    // fields has to go through this.
    auto fail = [&](int c) {
        kq_free_object(mem, values, "param_get_cie_render1");
        if (block) kq_free_object(mem, block, "param_get_cie_render1");
        return c;
    };
    const int lmn_code = read_floats(plist, "EncodeLMNValues", values, n_values);
    if (lmn_code < 0) return fail(lmn_code);
    const int abc_code = read_floats(plist, "EncodeABCValues", values + n_values, n_values);
    if (abc_code < 0) return fail(abc_code);

    kq_param_string name{}, data{};
    const int name_code = param_read_name(plist, "TransformPQRName", &name);
    if (name_code < 0) return fail(name_code);
    if (name_code == 0) {
        // The name is used later as a C string, so its last byte must be zero. The size test comes
        // first because size - 1 would wrap round for an empty name.
        if (name.size == 0 || name.data[name.size - 1] != 0) return fail(kq_error_rangecheck);
        code = param_read_string(plist, "TransformPQRData", &data);
        if (code < 0) return fail(code);
        if (code == 1) data = {};
    }

    kq_param_int_array size{};
    kq_param_string_array strings{};
    const int size_code = param_read_int_array(plist, "RenderTableSize", &size);
    if (size_code < 0) return fail(size_code);
    std::uint64_t string_bytes = 0;
    if (size_code == 0) {
        if (size.size != 4) return fail(kq_error_rangecheck);
        for (int i = 0; i < 4; ++i)
            if (size.data[i] < 1 || size.data[i] > 65535) return fail(kq_error_rangecheck);
        // Four is the number of T procedures here and of T tables that fit in the scratch array.
        if (size.data[3] > 4) return fail(kq_error_rangecheck);
        code = param_read_string_array(plist, "RenderTableTable", &strings);
        if (code < 0) return fail(code);
        if (code == 1 || strings.size != std::uint32_t(size.data[0])) return fail(kq_error_rangecheck);
        // Needs 64 bits: the limits above allow 65535 * 65535 * 4 = 17179344900. Every string must
        // have exactly this length, because the copy below and the interpolation index it without
        // further tests.
        string_bytes = std::uint64_t(size.data[1]) * std::uint64_t(size.data[2]) * std::uint64_t(size.data[3]);
        for (std::uint32_t i = 0; i < strings.size; ++i)
            if (strings.data[i].size != string_bytes) return fail(kq_error_rangecheck);
    }

    // One block owns what the dictionary keeps from the list: the name, the
    // data, the driver name, the table's descriptors and strings.
    const char* driver = dev && dev->name ? dev->name : nullptr;
    // Zero without a device name. A named TransformPQR then has no driver to search for, and
    // tpqr_lookup answers with kq_error_undefined.
    const std::uint64_t driver_len = driver ? std::strlen(driver) + 1 : 0;
    const std::uint64_t n_strings = size_code == 0 ? std::uint64_t(size.data[0]) : 0;
    // The extra 8 bytes keep the request above zero when there is neither a name nor a table.
    const std::uint64_t block_size = (name_code == 0 ? name.size + data.size + driver_len : 0) +
                                     n_strings * sizeof(kq_const_string) + n_strings * string_bytes + 8;
    if (block_size > 0x7fffffffu) return fail(kq_error_limitcheck);
    block = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, std::uint32_t(block_size), "RenderTable table"));
    if (!block) return fail(kq_error_vmerror);
    std::uint8_t* at = block;
    kq_const_string* table = nullptr;
    if (n_strings) {
        // The descriptors come first because they need the alignment of the block's start; the
        // bytes after them need none.
        table = reinterpret_cast<kq_const_string*>(at);
        at += n_strings * sizeof(kq_const_string);
        for (std::uint64_t i = 0; i < n_strings; ++i) {
            std::memcpy(at, strings.data[i].data, string_bytes);
            table[i] = {at, std::uint32_t(string_bytes)};
            at += string_bytes;
        }
    }
    kq_cie_transform_proc tpqr = TransformPQR_default;
    if (name_code == 0) {
        std::memcpy(at, name.data, name.size);
        tpqr.proc = tpqr_lookup;
        tpqr.proc_name = reinterpret_cast<const char*>(at);
        at += name.size;
        if (data.size) {
            std::memcpy(at, data.data, data.size);
            tpqr.proc_data = {at, data.size};
            at += data.size;
        }
        if (driver) {
            std::memcpy(at, driver, driver_len);
            tpqr.driver_name = reinterpret_cast<const char*>(at);
        }
    }

    // A new id, so that joint caches recorded under the old render_id are no longer taken as
    // matching. From here on the dictionary itself changes.
    pcrd->id = kq_next_ids(mem, 1);
    pcrd->client_data = values;
    pcrd->WhitePoint = WhitePoint;
    pcrd->BlackPoint = BlackPoint;
    pcrd->MatrixPQR = MatrixPQR;
    pcrd->RangePQR = RangePQR;
    pcrd->TransformPQR = tpqr;
    pcrd->MatrixLMN = MatrixLMN;
    pcrd->EncodeLMN = lmn_code == 0 ? EncodeLMN_from_data : Encode_default;
    pcrd->RangeLMN = RangeLMN;
    pcrd->MatrixABC = MatrixABC;
    pcrd->EncodeABC = abc_code == 0 ? EncodeABC_from_data : Encode_default;
    pcrd->RangeABC = RangeABC;
    pcrd->RenderTable.lookup = {3, {0, 0, 0, 0}, 3, nullptr};
    pcrd->RenderTable.T = RenderTableT_default;
    if (n_strings) {
        pcrd->RenderTable.lookup = {3, {size.data[0], size.data[1], size.data[2], 0}, size.data[3], table};
        const int m = size.data[3];
        const int t_code = read_floats(plist, "RenderTableTValues", values + 2 * n_values,
                                       std::uint32_t(m * kx_cie_cache_size));
        if (t_code == 0) pcrd->RenderTable.T = RenderTableT_from_data;
    }
    // Freed only now that the table and TransformPQR have been replaced, since the old ones may
    // point into this block.
    if (pcrd->owned_block) kq_free_object(mem, pcrd->owned_block, "param_get_cie_render1(RenderTable)");
    pcrd->owned_block = block;

    // Has to run while client_data still leads to the samples, as the *_from_data procedures are
    // called from here.
    code = kq_cie_render_complete(pcrd);
    // The samples now live in the caches.
    pcrd->client_data = nullptr;
    // With client_data null the *_from_data procedures can no longer run, so each set in use is
    // exchanged for its cache-reading counterpart, whether or not completion succeeded. For T the
    // first procedure is enough to tell, as the four are assigned together.
    if (same_procs(pcrd->EncodeLMN, EncodeLMN_from_data)) pcrd->EncodeLMN = EncodeLMN_from_cache;
    if (same_procs(pcrd->EncodeABC, EncodeABC_from_data)) pcrd->EncodeABC = EncodeABC_from_cache;
    if (pcrd->RenderTable.T.procs[0] == RenderTableT_from_data.procs[0]) pcrd->RenderTable.T = RenderTableT_from_cache;
    kq_free_object(mem, values, "param_get_cie_render1");
    return code;
}

int kq_cie_render1_param_initialize(kq_cie_render* pcrd, kq_param_list* plist, const char* key, kx_device* dev) {
    kq_param_collection dict{};
    int code = param_begin_xmit_collection(plist, key, &dict, kq_param_collection_dict);
    if (code != 0) return code;
    code = param_get_cie_render1(pcrd, dict.list, dev);
    // Closed before the result is looked at, so a failed read does not leave the collection open.
    param_end_xmit_collection(plist, key, &dict);
    if (code < 0) return code;
    // After a successful read these three return at once, as the status is already completed. They
    // do work when the read stopped early with a positive code, which leaves the status at built.
    if ((code = kq_cie_render_init(pcrd)) < 0) return code;
    if ((code = kq_cie_render_sample(pcrd)) < 0) return code;
    return kq_cie_render_complete(pcrd);
}

}  // namespace corvane
