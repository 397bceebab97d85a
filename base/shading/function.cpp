// Function objects: the shared routines, exponential interpolation,
// 1-input stitching and arrayed output.  The sampled kind is in
// function_sd.cpp.
#include "base/shading/function.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/param/param_list.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// Implements three kinds of function object, mapping m inputs to n outputs, plus the routines they
// share. An init checks its parameters, allocates a record, stores the caller's array pointers in
// it and copies in the kind's static head; evaluation, scaling, serialising and freeing then
// dispatch through that head. Stitching and arrayed records hold sub-functions and pass calls on
// to them, so those operations recurse through the tree. The make_scaled routines build a copy
// with its own arrays and clear borrowed pointers first, because a failure part way frees the
// whole copy through the same head.
const kq_function_ElIn_t* ElIn_of(const kq_function_t* pfn) { return reinterpret_cast<const kq_function_ElIn_t*>(pfn); }
const kq_function_1ItSg_t* ItSg_of(const kq_function_t* pfn) {
    return reinterpret_cast<const kq_function_1ItSg_t*>(pfn);
}
const kq_function_AdOt_t* AdOt_of(const kq_function_t* pfn) {
    return reinterpret_cast<const kq_function_AdOt_t*>(pfn);
}

// The descriptors enumerate the record's pointers (no collector walks them).
kq_ptr_type_t function_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index, enum_ptr_t* out,
                                 const kq_struct_type_t*, kq_gc_state_t*) {
    // Sixteen slots are ample: the longest list fn_collect_ptrs builds is the Sampled one, with
    // nine entries.
    const void* ptrs[16];
    std::uint32_t sizes[16];
    const int count = fn_collect_ptrs(static_cast<const kq_function_t*>(object), ptrs, sizes, 16);
    // A null return ends the enumeration, so an index past the last collected pointer needs no
    // other signal.
    if (index < 0 || index >= count) return nullptr;
    out->ptr = ptrs[index];
    out->size = sizes[index];
    // A non-zero size marks string data, which carries its length; size 0 marks a pointer
    // described as a structure.
    return sizes[index] ? &ptr_const_string_procs : &ptr_struct_procs;
}
// Enumerates an array of sub-function pointers: the element count comes from the block's size in
// bytes, so one descriptor serves arrays of any length.
kq_ptr_type_t function_ptr_element_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t size, int index,
                                             enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    if (index < 0 || static_cast<std::uint32_t>(index) >= size / sizeof(kq_function_t*)) return nullptr;
    out->ptr = static_cast<kq_function_t* const*>(object)[index];
    out->size = 0;
    return &ptr_struct_procs;
}

}  // namespace

// One enumeration routine serves all five record descriptors, since fn_collect_ptrs finds the kind
// from the FunctionType in the record itself, not from the descriptor it was reached by.
const kq_struct_type_t st_function = kq_make_struct_type_procs(
    sizeof(kq_function_t), "kq_function_t", function_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_function_ElIn = kq_make_struct_type_procs(
    sizeof(kq_function_ElIn_t), "kq_function_ElIn_t", function_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_function_1ItSg = kq_make_struct_type_procs(
    sizeof(kq_function_1ItSg_t), "kq_function_1ItSg_t", function_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_function_AdOt = kq_make_struct_type_procs(
    sizeof(kq_function_AdOt_t), "kq_function_AdOt_t", function_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_function_Sd = kq_make_struct_type_procs(
    sizeof(kq_function_Sd_t), "kq_function_Sd_t", function_enum_ptrs, kq_no_struct_reloc_ptrs);
const kq_struct_type_t st_function_ptr_element = kq_make_struct_type_procs(
    sizeof(kq_function_t*), "kq_function_t *", function_ptr_element_enum_ptrs, kq_no_struct_reloc_ptrs);

// Fills ptrs and sizes in a fixed order and returns how many were stored. Absent arrays are listed
// as null entries, so an index keeps its meaning whichever optional arrays are present. The
// FunctionType must match the real record, as it selects the cast.
int fn_collect_ptrs(const kq_function_t* pfn, const void** ptrs, std::uint32_t* sizes, int max) {
    int count = 0;
    auto add = [&](const void* p, std::uint32_t size) {
        // Entries beyond max are dropped without an error, and the returned count never exceeds
        // max.
        if (count < max) {
            ptrs[count] = p;
            sizes[count] = size;
            ++count;
        }
    };
    add(pfn->params.Domain, 0);
    add(pfn->params.Range, 0);
    switch (pfn->head.FunctionType) {
    case function_type_ExponentialInterpolation: {
        const auto* p = &reinterpret_cast<const kq_function_ElIn_t*>(pfn)->params;
        add(p->C0, 0);
        add(p->C1, 0);
        break;
    }
    case function_type_1InputStitching: {
        const auto* p = &reinterpret_cast<const kq_function_1ItSg_t*>(pfn)->params;
        add(p->Functions, 0);
        add(p->Bounds, 0);
        add(p->Encode, 0);
        break;
    }
    case function_type_ArrayedOutput:
        add(reinterpret_cast<const kq_function_AdOt_t*>(pfn)->params.Functions, 0);
        break;
    case function_type_Sampled: {
        const auto* p = &reinterpret_cast<const kq_function_Sd_t*>(pfn)->params;
        // The type tag tells which member of the data source may be read; only the string form
        // passes a size with its pointer.
        if (p->DataSource.type == data_source_type_stream) {
            add(p->DataSource.data.strm, 0);
        } else {
            add(p->DataSource.data.str.data, p->DataSource.data.str.size);
        }
        add(p->Encode, 0);
        add(p->Decode, 0);
        add(p->Size, 0);
        add(p->pole, 0);
        add(p->array_step, 0);
        add(p->stream_step, 0);
        break;
    }
    // An unknown FunctionType still yields the two common entries, Domain and Range.
    default:
        break;
    }
    return count;
}

// ---- Shared routines -----------------------------------------------------------------

int fn_check_mnDR(const kq_function_params_t* params, int m, int n) {
    // m and n are separate arguments because an init may check counts that differ from those in
    // params: stitching passes 1 and the n it has derived.
    if (m <= 0 || n <= 0) return kq_error_rangecheck;
    if (!params->Domain) return kq_error_rangecheck;
    // The test is written as a negated <= so that a NaN bound, for which every comparison is
    // false, is rejected too. Equal bounds pass: [1, 1] is a valid pair.
    for (int i = 0; i < m; ++i)
        if (!(params->Domain[2 * i] <= params->Domain[2 * i + 1])) return kq_error_rangecheck;
    if (params->Range)
        for (int i = 0; i < n; ++i)
            if (!(params->Range[2 * i] <= params->Range[2 * i + 1])) return kq_error_rangecheck;
    return 0;
}

// A null result has two meanings, nothing to copy or no memory, so a caller for whom an absent
// source is legal must tell them apart itself, as fn_1ItSg_make_scaled does for k equal to 1.
void* fn_copy_values(const void* pvalues, int count, int size, kq_memory_t* mem) {
    if (!pvalues || count <= 0 || size <= 0) return nullptr;
    void* values = kq_alloc_byte_array(mem, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(size),
                                       "fn_copy_values");
    if (values) std::memcpy(values, pvalues, static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
    return values;
}

int fn_scale_pairs(const float** ppvalues, const float* pvalues, int npairs, const kq_range_t* pranges,
                   kq_memory_t* mem) {
    // An absent source is a success with a null result; this is how a function without a Range
    // gets a scaled copy without one.
    if (!pvalues || npairs <= 0) {
        *ppvalues = nullptr;
        return 0;
    }
    float* out = static_cast<float*>(
        kq_alloc_byte_array(mem, 2u * static_cast<std::uint32_t>(npairs), sizeof(float), "fn_scale_pairs"));
    *ppvalues = out;
    if (!out) return kq_error_vmerror;
    if (!pranges) {
        std::memcpy(out, pvalues, sizeof(float) * 2u * static_cast<std::size_t>(npairs));
        return 0;
    }
    for (int i = 0; i < npairs; ++i) {
        // Both ends of a pair use the same range. With range [10, 20] the pair (0, 0.5) becomes
        // (10, 15), as base is 10 and factor is 10.
        const float base = pranges[i].rmin;
        const float factor = pranges[i].rmax - base;
        for (int j = 0; j < 2; ++j) out[2 * i + j] = pvalues[2 * i + j] * factor + base;
    }
    return 0;
}

// Gives the copy a head plus its own Domain and Range. Only the Range is scaled, since pranges
// describes outputs and the inputs keep their meaning. On failure nothing is undone here: the
// caller frees the whole record.
int fn_common_scale(kq_function_t* psfn, const kq_function_t* pfn, const kq_range_t* pranges, kq_memory_t* mem) {
    psfn->head = pfn->head;
    // Both pointers are cleared before the first allocation, so a failure in either step leaves no
    // pointer to the source's arrays in the copy.
    psfn->params.Domain = nullptr;
    psfn->params.Range = nullptr;
    psfn->params.Domain = static_cast<const float*>(fn_copy_values(pfn->params.Domain, 2 * pfn->params.m,
                                                                   sizeof(float), mem));
    // The source's Domain is required, so null here can be treated as lack of memory.
    if (!psfn->params.Domain) return kq_error_vmerror;
    return fn_scale_pairs(&psfn->params.Range, pfn->params.Range, pfn->params.n, pranges, mem);
}

int alloc_function_array(int count, kq_function_t*** pFunctions, kq_memory_t* mem) {
    *pFunctions = nullptr;
    if (count <= 0) return kq_error_rangecheck;
    void* p = kq_alloc_struct_array(mem, static_cast<std::uint32_t>(count), &st_function_ptr_element, "Functions");
    if (!p) return kq_error_vmerror;
    // Zeroed entries let fn_free_functions run on a partly filled array, since it skips null
    // pointers.
    std::memset(p, 0, sizeof(kq_function_t*) * static_cast<std::size_t>(count));
    *pFunctions = static_cast<kq_function_t**>(p);
    return 0;
}

// Builds the array one copy at a time through each function's own make_scaled, so nested functions
// are copied in depth. The result is either a complete array or null with an error code.
int fn_scale_functions(kq_function_t*** ppFunctions, kq_function_t* const* pfns, int count,
                       const kq_range_t* pranges, bool step_ranges, kq_memory_t* mem) {
    kq_function_t** out = nullptr;
    int code = alloc_function_array(count, &out, mem);
    *ppFunctions = out;
    if (code < 0) return code;
    for (int i = 0; i < count; ++i) {
        // Stepping suits arrayed output, where sub-function i produces only output i and must see
        // that output's range as its first. Without it every sub-function gets the full list, as
        // in stitching.
        const kq_range_t* ranges = step_ranges ? pranges + i : pranges;
        code = pfns[i]->head.make_scaled(pfns[i], &out[i], ranges, mem);
        if (code < 0) {
            // Frees the copies made so far together with the array. If copy 2 of 4 fails, entries
            // 0 and 1 are freed and the null ones are skipped.
            fn_free_functions(out, count, mem);
            *ppFunctions = nullptr;
            return code;
        }
    }
    return 0;
}

void fn_free_functions(kq_function_t* const* Functions, int count, kq_memory_t* mem) {
    if (!Functions) return;
    // free is called with free_params true, so the array owns its functions in depth. The same
    // function must not appear twice in one array, or it would be freed twice.
    for (int i = count; --i >= 0;)
        if (Functions[i]) Functions[i]->head.free(Functions[i], true, mem);
    kq_free_const_object(mem, Functions, "Functions");
}

// Writes each present item even after an earlier one failed. The code of the last failure is
// returned, or the FunctionType write's result if no later write failed.
int fn_common_get_params(const kq_function_t* pfn, kq_param_list* plist) {
    int ecode = param_write_int(plist, "FunctionType", &pfn->head.FunctionType);
    int code;
    if (pfn->params.Domain) {
        code = param_write_float_values(plist, "Domain", pfn->params.Domain,
                                        2u * static_cast<std::uint32_t>(pfn->params.m), false);
        if (code < 0) ecode = code;
    }
    if (pfn->params.Range) {
        code = param_write_float_values(plist, "Range", pfn->params.Range,
                                        2u * static_cast<std::uint32_t>(pfn->params.n), false);
        if (code < 0) ecode = code;
    }
    return ecode;
}

// Releases only the two arrays common to all kinds; each kind's own free_params releases its extra
// arrays first and then ends here.
void fn_common_free_params(kq_function_params_t* params, kq_memory_t* mem) {
    kq_free_const_object(mem, params->Range, "Range");
    kq_free_const_object(mem, params->Domain, "Domain");
}

void fn_common_free(kq_function_t* pfn, bool free_params, kq_memory_t* mem) {
    // Goes through the head so that the kind's own arrays are released as well. It must come
    // before the record is freed, because both the head and the parameters lie inside the record.
    if (free_params) pfn->head.free_params(&pfn->params, mem);
    kq_free_object(mem, pfn, "fn_common_free");
}

// Clears only the two pointers. data_size and num_Functions keep whatever the caller had there, so
// they may be read only when the matching pointer is set.
void kq_function_get_info_default(const kq_function_t*, kq_function_info_t* info) {
    info->DataSource = nullptr;
    info->Functions = nullptr;
}

int fn_serialize_int(stream* s, int value) {
    // Shifting an unsigned value gives the same byte order on every host: 3 is written as 03 00 00
    // 00, and -1 as FF FF FF FF.
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    std::uint32_t written = 0;
    const int code = sputs(s, b, 4, &written);
    // A short write without an error code is still turned into an error, so a truncated item is
    // never reported as success.
    return code < 0 ? code : (written == 4 ? 0 : status_error);
}

int fn_serialize_floats(stream* s, const float* values, int count) {
    for (int i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        // Copies the bit pattern instead of converting the value: 1.0f goes out as the integer
        // 0x3F800000. Going through memcpy avoids aliasing the float as an integer.
        std::memcpy(&bits, &values[i], 4);
        const int code = fn_serialize_int(s, static_cast<int>(bits));
        if (code < 0) return code;
    }
    return 0;
}

// Writes the prefix every kind starts with. The layout depends on the order: m comes before the
// Domain and n before the Range, so each count precedes the array whose length it gives.
int fn_common_serialize(const kq_function_t* pfn, stream* s) {
    // Eight zero floats stand for an absent Range of up to 4 outputs.
    static const float zeros[8] = {};
    const kq_function_params_t* p = &pfn->params;
    int code = fn_serialize_int(s, pfn->head.FunctionType);
    if (code >= 0) code = fn_serialize_int(s, p->m);
    if (code >= 0) code = fn_serialize_floats(s, p->Domain, 2 * p->m);
    if (code >= 0) code = fn_serialize_int(s, p->n);
    if (code < 0) return code;
    if (p->Range) return fn_serialize_floats(s, p->Range, 2 * p->n);
    // The zero table covers 4 outputs. A function with 5 or more and no Range fails here, after
    // the earlier items have already gone to the stream.
    if (2 * p->n > 8) return kq_error_unregistered;
    return fn_serialize_floats(s, zeros, 2 * p->n);
}

// ---- Exponential interpolation ----------------------------------------------------

namespace {

// Clamps the input to the Domain, raises it to the power N, interpolates each output between C0
// and C1 and clamps the result to the Range if there is one. With C0 0.2, C1 1.0 and N 2, input
// 0.5 gives t = 0.25 and output 0.2 + 0.25 * 0.8 = 0.4.
int fn_ElIn_evaluate(const kq_function_t* pfn_, const float* in, float* out) {
    const kq_function_ElIn_params_t* p = &ElIn_of(pfn_)->params;
    double x = in[0];
    if (x < p->Domain[0]) {
        x = p->Domain[0];
    } else if (x > p->Domain[1]) {
        x = p->Domain[1];
    }
    // Clamping first matters: kq_function_ElIn_init has excluded Domains where the power is
    // undefined, namely a negative base with a fractional N, or zero with a negative N. With N
    // equal to 0 the power is 1, also at x = 0, so the output is C1.
    const double t = std::pow(x, static_cast<double>(p->N));
    for (int i = 0; i < p->n; ++i) {
        const float v0 = p->C0 ? p->C0[i] : 0.0f;
        const float v1 = p->C1 ? p->C1[i] : 1.0f;
        float v = static_cast<float>(v0 + t * (v1 - v0));
        if (p->Range) {
            if (v < p->Range[2 * i]) {
                v = p->Range[2 * i];
            } else if (v > p->Range[2 * i + 1]) {
                v = p->Range[2 * i + 1];
            }
        }
        out[i] = v;
    }
    return 0;
}

int fn_ElIn_is_monotonic(const kq_function_t* pfn, const float* lower, const float* upper, std::uint32_t* mask) {
    const float* domain = pfn->params.Domain;
    // Only an interval wholly outside the Domain is refused. With Domain [0, 1], [0.9, 5] passes
    // while [1.5, 2] is a range error. The ends are not swapped here, so lower must not exceed
    // upper.
    if (lower[0] > domain[1] || upper[0] < domain[0]) return kq_error_rangecheck;
    *mask = 0;
    return 1;
}

int fn_ElIn_get_params(const kq_function_t* pfn_, kq_param_list* plist) {
    const kq_function_ElIn_params_t* p = &ElIn_of(pfn_)->params;
    int ecode = fn_common_get_params(pfn_, plist);
    int code;
    // Absent arrays are left out of the list instead of being written as their defaults, unlike in
    // the serialised form.
    if (p->C0) {
        code = param_write_float_values(plist, "C0", p->C0, static_cast<std::uint32_t>(p->n), false);
        if (code < 0) ecode = code;
    }
    if (p->C1) {
        code = param_write_float_values(plist, "C1", p->C1, static_cast<std::uint32_t>(p->n), false);
        if (code < 0) ecode = code;
    }
    code = param_write_float(plist, "N", &p->N);
    if (code < 0) ecode = code;
    return ecode;
}

// An absent C0 or C1 is written into the copy as its default values (0 or
// 1), so the scaled copy always carries both arrays.
int fn_ElIn_make_scaled(const kq_function_t* pfn_, kq_function_t** ppsfn, const kq_range_t* pranges,
                        kq_memory_t* mem) {
    const kq_function_ElIn_t* pfn = ElIn_of(pfn_);
    *ppsfn = nullptr;
    auto* psfn = kq_alloc_struct_object<kq_function_ElIn_t>(mem, &st_function_ElIn, "fn_ElIn_make_scaled");
    if (!psfn) return kq_error_vmerror;
    // Copies all parameters to pick up the counts and N, then clears every array pointer. Without
    // the clearing, the failure path below would free arrays that belong to the source.
    psfn->params = pfn->params;
    psfn->params.Domain = nullptr;
    psfn->params.Range = nullptr;
    psfn->params.C0 = nullptr;
    psfn->params.C1 = nullptr;
    // The head must be in place before anything can fail, since fn_common_free finds the kind's
    // free_params through it.
    psfn->head = pfn->head;
    const int n = pfn->params.n;
    float* c0 = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "C0"));
    psfn->params.C0 = c0;
    float* c1 = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "C1"));
    psfn->params.C1 = c1;
    // One check covers both allocations; each result is already stored in the record, so if just
    // one succeeded it is released with the record.
    int code = (c0 && c1) ? 0 : kq_error_vmerror;
    if (code >= 0) code = fn_common_scale(reinterpret_cast<kq_function_t*>(psfn), pfn_, pranges, mem);
    if (code < 0) {
        fn_common_free(reinterpret_cast<kq_function_t*>(psfn), true, mem);
        return code;
    }
    for (int i = 0; i < n; ++i) {
        const float base = pranges[i].rmin;
        const float factor = pranges[i].rmax - base;
        // Scaling the two end values is enough, because interpolation is linear in them. With
        // range [10, 20], C0 0.2 becomes 12 and C1 1.0 becomes 20; at t = 0.25 that gives 14,
        // which is the unscaled 0.4 mapped to the range.
        c0[i] = (pfn->params.C0 ? pfn->params.C0[i] : 0.0f) * factor + base;
        c1[i] = (pfn->params.C1 ? pfn->params.C1[i] : 1.0f) * factor + base;
    }
    *ppsfn = reinterpret_cast<kq_function_t*>(psfn);
    return 0;
}

}  // namespace

void kq_function_ElIn_free_params(kq_function_params_t* params_, kq_memory_t* mem) {
    // The cast holds only for parameters that really are of this kind; the head guarantees that
    // for calls through a record, and direct callers must ensure it themselves.
    auto* params = static_cast<kq_function_ElIn_params_t*>(params_);
    kq_free_const_object(mem, params->C1, "C1");
    kq_free_const_object(mem, params->C0, "C0");
    fn_common_free_params(params, mem);
}

// Absent C0 and C1 are written as their defaults, 0 and 1.
int kq_function_ElIn_serialize(const kq_function_t* pfn_, stream* s) {
    const kq_function_ElIn_params_t* p = &ElIn_of(pfn_)->params;
    int code = fn_common_serialize(pfn_, s);
    // The first pass writes all n values of C0, the second all n of C1. Sending one float at a
    // time lets a single default value stand in for a whole absent array.
    for (int pass = 0; pass < 2 && code >= 0; ++pass) {
        const float* values = pass == 0 ? p->C0 : p->C1;
        const float dflt = pass == 0 ? 0.0f : 1.0f;
        for (int i = 0; i < p->n && code >= 0; ++i) code = fn_serialize_floats(s, values ? &values[i] : &dflt, 1);
    }
    if (code >= 0) code = fn_serialize_floats(s, &p->N, 1);
    return code;
}

// Each record receives a copy of this table, so later calls need no lookup by FunctionType. The
// entries are positional and must follow the field order of kq_function_head.
const kq_function_head function_ElIn_head = {
    function_type_ExponentialInterpolation,   // FunctionType
    fn_ElIn_evaluate,                          // evaluate
    fn_ElIn_is_monotonic,                      // is_monotonic
    kq_function_get_info_default,              // get_info
    fn_ElIn_get_params,                        // get_params
    fn_ElIn_make_scaled,                       // make_scaled
    kq_function_ElIn_free_params,              // free_params
    fn_common_free,                            // free
    kq_function_ElIn_serialize,                // serialize
};

// Validates before allocating, so a refused call leaves nothing behind. The new record takes the
// array pointers as they are; the caller must keep those arrays alive as long as the function.
int kq_function_ElIn_init(kq_function_t** ppfn, const kq_function_ElIn_params_t* params, kq_memory_t* mem) {
    *ppfn = nullptr;
    int code = fn_check_mnDR(params, 1, params->n);
    if (code < 0) return code;
    // The defaults of 0 and 1 are accepted only for a single output; with more outputs both arrays
    // must be given.
    if ((!params->C0 || !params->C1) && params->n != 1) return kq_error_rangecheck;
    // A fractional power of a negative number has no real value, so N = 0.5 with Domain [-1, 1] is
    // refused, while N = 2 passes.
    if (params->N != std::floor(params->N) && params->Domain[0] < 0) return kq_error_rangecheck;
    // A negative power is infinite at 0, so the Domain must not contain 0: N = -1 is refused for
    // [0, 1] but accepted for [0.5, 1].
    if (params->N < 0 && params->Domain[0] <= 0 && params->Domain[1] >= 0) return kq_error_rangecheck;
    auto* pfn = kq_alloc_struct_object<kq_function_ElIn_t>(mem, &st_function_ElIn, "kq_function_ElIn_init");
    if (!pfn) return kq_error_vmerror;
    pfn->params = *params;
    // This kind has one input whatever m the caller's parameters held, and the shared routines
    // size the Domain from m.
    pfn->params.m = 1;
    pfn->head = function_ElIn_head;
    *ppfn = reinterpret_cast<kq_function_t*>(pfn);
    return 0;
}

// ---- 1-input stitching ---------------------------------------------------------------

namespace {

// The bounds [b0, b1] of subdomain i.
void ItSg_bounds(const kq_function_1ItSg_params_t* p, int i, float* b0, float* b1) {
    *b0 = i == 0 ? p->Domain[0] : p->Bounds[i - 1];
    *b1 = i == p->k - 1 ? p->Domain[1] : p->Bounds[i];
}

// Clamps the input, finds its subdomain, maps it linearly onto that subdomain's Encode pair and
// lets the sub-function write all the outputs. With Domain [0, 1], Bounds {0.5} and Encode {0, 1,
// 1, 0}, input 0.75 falls in subdomain 1 and becomes 1 + 0.25 * (0 - 1) / 0.5 = 0.5.
int fn_1ItSg_evaluate(const kq_function_t* pfn_, const float* in, float* out) {
    const kq_function_1ItSg_params_t* p = &ItSg_of(pfn_)->params;
    float x = in[0];
    int i;
    if (x < p->Domain[0]) {
        x = p->Domain[0];
        i = 0;
    } else if (x > p->Domain[1]) {
        x = p->Domain[1];
        i = p->k - 1;
    } else {
        // A value equal to a bound belongs to the lower subdomain.
        for (i = 0; i < p->k - 1; ++i)
            if (x <= p->Bounds[i]) break;
    }
    float b0, b1;
    ItSg_bounds(p, i, &b0, &b1);
    const float e0 = p->Encode[2 * i];
    const float e1 = p->Encode[2 * i + 1];
    // Equal neighbouring bounds are allowed, so a subdomain may have no width; it maps to e0,
    // which avoids dividing by zero.
    const float encoded = b1 == b0 ? e0 : e0 + (x - b0) * (e1 - e0) / (b1 - b0);
    return p->Functions[i]->head.evaluate(p->Functions[i], &encoded, out);
}

// Finds the subdomain the interval starts in. If the interval runs on into the next one the answer
// is 0 with mask 1; otherwise the interval is encoded and the sub-function decides. With Bounds
// {0.5} in Domain [0, 1], [0.4, 0.6] crosses the bound, while [0.6, 0.8] is passed on.
int fn_1ItSg_is_monotonic(const kq_function_t* pfn_, const float* lower, const float* upper, std::uint32_t* mask) {
    const kq_function_1ItSg_params_t* p = &ItSg_of(pfn_)->params;
    float low = lower[0];
    float high = upper[0];
    *mask = 0;
    if (low > high) std::swap(low, high);
    if (low > p->Domain[1] || high < p->Domain[0]) return kq_error_rangecheck;
    // Clamping follows the overlap test above it; done earlier, it would hide an interval lying
    // wholly outside the Domain.
    low = std::max(low, p->Domain[0]);
    high = std::min(high, p->Domain[1]);
    for (int i = 0; i < p->k; ++i) {
        float b0, b1;
        ItSg_bounds(p, i, &b0, &b1);
        const float small = 1e-6f * (b1 - b0);
        // An interval starting at the upper bound, or within a millionth of the width below it,
        // belongs to the next subdomain. For [0, 0.5] that margin is 5e-7. A start exactly on a
        // bound is thus taken from the upper side here, although evaluation gives that point to
        // the lower one.
        if (low >= b1 - small) continue;
        const float w0 = std::max(b0, low);
        // An interval that ends just past the bound is taken as ending at it.
        const float w1 = (high > b1 && high < b1 + small) ? b1 : high;
        // An interval reduced to one point is trivially monotonic.
        if (w0 == w1) return 1;
        // Part of the interval lies on each side of the bound, and the two sub-functions need not
        // agree there, so no monotonic claim is made.
        if (w0 < b1 && w1 > b1) {
            *mask = 1;
            return 0;
        }
        // Keeps the divisions by the subdomain width below from dividing by zero.
        if (b1 == b0) return 1;
        const float e0 = p->Encode[2 * i];
        const float e1 = p->Encode[2 * i + 1];
        // Rounding can push an encoded end slightly past its Encode value. Such an overshoot, up
        // to a millionth of the Encode span, is snapped back so that the sub-function is not asked
        // about points just beyond its Domain.
        const float esmall = 1e-6f * std::fabs(e1 - e0);
        float u0 = e0 + (std::max(w0, b0) - b0) * (e1 - e0) / (b1 - b0);
        float u1 = e0 + (std::min(w1, b1) - b0) * (e1 - e0) / (b1 - b0);
        if (e0 > e1) {
            if (u0 > e0 && u0 <= e0 + esmall) u0 = e0;
            if (u1 < e1 && u1 >= e1 - esmall) u1 = e1;
        } else {
            if (u0 < e0 && u0 >= e0 - esmall) u0 = e0;
            if (u1 > e1 && u1 <= e1 + esmall) u1 = e1;
        }
        // A decreasing Encode pair reverses the ends, so they are put in order again. With Encode
        // (1, 0) on [0.5, 1], the interval [0.6, 0.8] encodes to 0.8 and 0.4 and is passed on as
        // [0.4, 0.8].
        const float lo = std::min(u0, u1);
        const float hi = std::max(u0, u1);
        return p->Functions[i]->head.is_monotonic(p->Functions[i], &lo, &hi, mask);
    }
    *mask = 0;
    // Reached when each subdomain was skipped, that is when the interval starts at the top end of
    // the Domain or within the margin below it.
    return 1;
}

void fn_1ItSg_get_info(const kq_function_t* pfn_, kq_function_info_t* info) {
    const kq_function_1ItSg_params_t* p = &ItSg_of(pfn_)->params;
    // The default runs first because it clears Functions, which is then set to the borrowed
    // sub-function array.
    kq_function_get_info_default(pfn_, info);
    info->Functions = p->Functions;
    info->num_Functions = p->k;
}

int fn_1ItSg_get_params(const kq_function_t* pfn_, kq_param_list* plist) {
    const kq_function_1ItSg_params_t* p = &ItSg_of(pfn_)->params;
    int ecode = fn_common_get_params(pfn_, plist);
    // k subdomains have k - 1 inner bounds; for a single subdomain the count is 0.
    int code = param_write_float_values(plist, "Bounds", p->Bounds, static_cast<std::uint32_t>(p->k - 1), false);
    if (code < 0) ecode = code;
    code = param_write_float_values(plist, "Encode", p->Encode, 2u * static_cast<std::uint32_t>(p->k), false);
    if (code < 0) ecode = code;
    return ecode;
}

int fn_1ItSg_make_scaled(const kq_function_t* pfn_, kq_function_t** ppsfn, const kq_range_t* pranges,
                         kq_memory_t* mem) {
    const kq_function_1ItSg_t* pfn = ItSg_of(pfn_);
    *ppsfn = nullptr;
    auto* psfn = kq_alloc_struct_object<kq_function_1ItSg_t>(mem, &st_function_1ItSg, "fn_1ItSg_make_scaled");
    if (!psfn) return kq_error_vmerror;
    psfn->params = pfn->params;
    psfn->head = pfn->head;
    // Bounds and Encode still point at the source here, but both are replaced below before any
    // path can free the copy.
    psfn->params.Domain = nullptr;
    psfn->params.Range = nullptr;
    psfn->params.Functions = nullptr;
    const int k = pfn->params.k;
    psfn->params.Bounds = static_cast<const float*>(fn_copy_values(pfn->params.Bounds, k - 1, sizeof(float), mem));
    psfn->params.Encode = static_cast<const float*>(fn_copy_values(pfn->params.Encode, 2 * k, sizeof(float), mem));
    // One subdomain has no Bounds at all.
    int code = ((k == 1 || psfn->params.Bounds) && psfn->params.Encode) ? 0 : kq_error_vmerror;
    kq_function_t* as_fn = reinterpret_cast<kq_function_t*>(psfn);
    if (code >= 0) code = fn_common_scale(as_fn, pfn_, pranges, mem);
    kq_function_t** functions = nullptr;
    // Every sub-function yields all n outputs, so each is scaled by the same full list of ranges.
    if (code >= 0) code = fn_scale_functions(&functions, pfn->params.Functions, k, pranges, false, mem);
    // Stored on failure too: fn_scale_functions has then already freed its array and returned
    // null, so freeing the record does not release the copies a second time.
    psfn->params.Functions = functions;
    if (code < 0) {
        fn_common_free(as_fn, true, mem);
        return code;
    }
    *ppsfn = as_fn;
    return 0;
}

}  // namespace

void kq_function_1ItSg_free_params(kq_function_params_t* params_, kq_memory_t* mem) {
    auto* params = static_cast<kq_function_1ItSg_params_t*>(params_);
    kq_free_const_object(mem, params->Encode, "Encode");
    kq_free_const_object(mem, params->Bounds, "Bounds");
    // Needs k to match the array's length, and frees the sub-functions along with the array.
    fn_free_functions(params->Functions, params->k, mem);
    fn_common_free_params(params, mem);
}

int kq_function_1ItSg_serialize(const kq_function_t* pfn_, stream* s) {
    const kq_function_1ItSg_params_t* p = &ItSg_of(pfn_)->params;
    int code = fn_common_serialize(pfn_, s);
    if (code >= 0) code = fn_serialize_int(s, p->k);
    // Each sub-function writes its complete form, its own FunctionType first, so nested functions
    // are embedded in depth ahead of Bounds and Encode.
    for (int i = 0; i < p->k && code >= 0; ++i) code = p->Functions[i]->head.serialize(p->Functions[i], s);
    if (code >= 0) code = fn_serialize_floats(s, p->Bounds, p->k - 1);
    if (code >= 0) code = fn_serialize_floats(s, p->Encode, 2 * p->k);
    return code;
}

const kq_function_head function_1ItSg_head = {
    function_type_1InputStitching,   // FunctionType
    fn_1ItSg_evaluate,               // evaluate
    fn_1ItSg_is_monotonic,           // is_monotonic
    fn_1ItSg_get_info,               // get_info
    fn_1ItSg_get_params,             // get_params
    fn_1ItSg_make_scaled,            // make_scaled
    kq_function_1ItSg_free_params,   // free_params
    fn_common_free,                  // free
    kq_function_1ItSg_serialize,     // serialize
};

// Checks that the sub-functions fit together, derives n and takes over the arrays. On an error the
// caller still owns everything it passed in.
int kq_function_1ItSg_init(kq_function_t** ppfn, const kq_function_1ItSg_params_t* params, kq_memory_t* mem) {
    *ppfn = nullptr;
    // Evaluation always picks one of the sub-functions, so there must be one.
    if (params->k < 1 || !params->Functions || !params->Encode || !params->Domain ||
        (params->k > 1 && !params->Bounds))
        return kq_error_rangecheck;
    // Without a Range the caller's n is ignored and 0 means not yet known: the first sub-function
    // sets it and the others must agree. With a Range, n is the length basis of that array, so the
    // sub-functions must match it.
    int n = params->Range ? params->n : 0;
    for (int i = 0; i < params->k; ++i) {
        const kq_function_t* sub = params->Functions[i];
        // Encoding produces a single number, so a sub-function with more inputs would read past
        // it.
        if (!sub || sub->params.m != 1) return kq_error_rangecheck;
        if (n == 0) {
            n = sub->params.n;
        } else if (sub->params.n != n) {
            return kq_error_rangecheck;
        }
    }
    float previous = params->Domain[0];
    for (int i = 0; i < params->k - 1; ++i) {
        // Starting from Domain[0] makes the bounds non-decreasing and none below the Domain.
        // Bounds {0.3, 0.3} pass, {0.5, 0.3} do not, and a NaN fails the negated test.
        if (!(params->Bounds[i] >= previous)) return kq_error_rangecheck;
        previous = params->Bounds[i];
    }
    // As the bounds are ordered, checking the last one against the Domain's upper end covers them
    // all.
    if (params->k > 1 && !(params->Bounds[params->k - 2] <= params->Domain[1])) return kq_error_rangecheck;
    const int code = fn_check_mnDR(params, 1, n);
    if (code < 0) return code;
    auto* pfn = kq_alloc_struct_object<kq_function_1ItSg_t>(mem, &st_function_1ItSg, "kq_function_1ItSg_init");
    if (!pfn) return kq_error_vmerror;
    pfn->params = *params;
    pfn->params.m = 1;
    // Stores the derived n, which may differ from the caller's; scaling and serialising size the
    // Range by it.
    pfn->params.n = n;
    pfn->head = function_1ItSg_head;
    *ppfn = reinterpret_cast<kq_function_t*>(pfn);
    return 0;
}

// ---- Arrayed output ----------------------------------------------------------------------

namespace {

// Calls sub-function i on the same inputs and lets it write only out[i]. The first failure stops
// the loop, leaving the earlier outputs written.
int fn_AdOt_evaluate(const kq_function_t* pfn_, const float* in0, float* out) {
    const kq_function_AdOt_params_t* p = &AdOt_of(pfn_)->params;
    const float* in = in0;
    float copy[16];
    // Outputs written over the inputs would change the inputs of the later
    // sub-functions: take the inputs aside first.
    const std::uintptr_t in_lo = reinterpret_cast<std::uintptr_t>(in0);
    // Address ranges are compared as half-open intervals, so buffers that merely touch do not
    // count as overlapping.
    const std::uintptr_t in_hi = in_lo + sizeof(float) * static_cast<std::size_t>(p->m);
    const std::uintptr_t out_lo = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t out_hi = out_lo + sizeof(float) * static_cast<std::size_t>(p->n);
    if (in_lo < out_hi && out_lo < in_hi) {
        // The limit of 16 inputs applies only when the buffers overlap; with separate buffers the
        // inputs are used in place whatever m is.
        if (p->m > 16) return kq_error_rangecheck;
        std::memcpy(copy, in0, sizeof(float) * static_cast<std::size_t>(p->m));
        in = copy;
    }
    for (int i = 0; i < p->n; ++i) {
        const int code = p->Functions[i]->head.evaluate(p->Functions[i], in, &out[i]);
        if (code < 0) return code;
    }
    return 0;
}

// The whole is monotonic only if each output is. The first sub-function that answers other than 1,
// including with an error, decides the result and leaves its own mask.
int fn_AdOt_is_monotonic(const kq_function_t* pfn_, const float* lower, const float* upper, std::uint32_t* mask) {
    const kq_function_AdOt_params_t* p = &AdOt_of(pfn_)->params;
    for (int i = 0; i < p->n; ++i) {
        const int code = p->Functions[i]->head.is_monotonic(p->Functions[i], lower, upper, mask);
        if (code != 1) return code;
    }
    return 1;
}

void fn_AdOt_get_info(const kq_function_t* pfn_, kq_function_info_t* info) {
    const kq_function_AdOt_params_t* p = &AdOt_of(pfn_)->params;
    kq_function_get_info_default(pfn_, info);
    info->Functions = p->Functions;
    // One sub-function per output, so n is also the length of the array.
    info->num_Functions = p->n;
}

int fn_AdOt_make_scaled(const kq_function_t* pfn_, kq_function_t** ppsfn, const kq_range_t* pranges,
                        kq_memory_t* mem) {
    const kq_function_AdOt_t* pfn = AdOt_of(pfn_);
    *ppsfn = nullptr;
    auto* psfn = kq_alloc_struct_object<kq_function_AdOt_t>(mem, &st_function_AdOt, "fn_AdOt_make_scaled");
    if (!psfn) return kq_error_vmerror;
    // The plain copy brings over m and n, which both scaling and freeing rely on; the borrowed
    // pointers it also brings are cleared before anything can fail.
    psfn->params = pfn->params;
    psfn->head = pfn->head;
    psfn->params.Domain = nullptr;
    psfn->params.Range = nullptr;
    psfn->params.Functions = nullptr;
    kq_function_t* as_fn = reinterpret_cast<kq_function_t*>(psfn);
    int code = fn_common_scale(as_fn, pfn_, pranges, mem);
    kq_function_t** functions = nullptr;
    // Each sub-function has one output, so the ranges are stepped: sub-function i is scaled by
    // pranges[i] alone.
    if (code >= 0) code = fn_scale_functions(&functions, pfn->params.Functions, pfn->params.n, pranges, true, mem);
    psfn->params.Functions = functions;
    if (code < 0) {
        fn_common_free(as_fn, true, mem);
        return code;
    }
    *ppsfn = as_fn;
    return 0;
}

}  // namespace

void kq_function_AdOt_free_params(kq_function_params_t* params_, kq_memory_t* mem) {
    auto* params = static_cast<kq_function_AdOt_params_t*>(params_);
    // n serves as the array length, so it must still be the value the array was built with.
    fn_free_functions(params->Functions, params->n, mem);
    fn_common_free_params(params, mem);
}

int kq_function_AdOt_serialize(const kq_function_t* pfn_, stream* s) {
    const kq_function_AdOt_params_t* p = &AdOt_of(pfn_)->params;
    int code = fn_common_serialize(pfn_, s);
    // The count is not written again, because n is already part of the common prefix.
    for (int i = 0; i < p->n && code >= 0; ++i) code = p->Functions[i]->head.serialize(p->Functions[i], s);
    return code;
}

const kq_function_head function_AdOt_head = {
    function_type_ArrayedOutput,    // FunctionType
    fn_AdOt_evaluate,               // evaluate
    fn_AdOt_is_monotonic,           // is_monotonic
    fn_AdOt_get_info,               // get_info
    fn_common_get_params,           // get_params
    fn_AdOt_make_scaled,            // make_scaled
    kq_function_AdOt_free_params,   // free_params
    fn_common_free,                 // free
    kq_function_AdOt_serialize,     // serialize
};

// Builds the record and works out its Domain from the sub-functions. A Domain or Range in the
// caller's parameters is ignored, and the finished function has no Range.
int kq_function_AdOt_init(kq_function_t** ppfn, const kq_function_AdOt_params_t* params, kq_memory_t* mem) {
    *ppfn = nullptr;
    const int m = params->m;
    const int n = params->n;
    if (m < 1 || n < 1 || !params->Functions) return kq_error_rangecheck;
    // Every sub-function takes the m inputs and gives exactly the one output
    // written at its place; its Domain has the 2m values copied below.
    for (int i = 0; i < n; ++i) {
        const kq_function_t* sub = params->Functions[i];
        if (!sub || sub->params.m != m || sub->params.n != 1) return kq_error_rangecheck;
    }
    auto* pfn = kq_alloc_struct_object<kq_function_AdOt_t>(mem, &st_function_AdOt, "kq_function_AdOt_init");
    if (!pfn) return kq_error_vmerror;
    pfn->params = *params;
    pfn->params.Domain = nullptr;
    pfn->params.Range = nullptr;
    pfn->head = function_AdOt_head;
    kq_function_t* as_fn = reinterpret_cast<kq_function_t*>(pfn);
    // The Domain is a new array of 2m floats, separate from those of the sub-functions, because
    // the loop below narrows it in place.
    float* domain = static_cast<float*>(
        kq_alloc_byte_array(mem, 2u * static_cast<std::uint32_t>(m), sizeof(float), "kq_function_AdOt_init(Domain)"));
    if (!domain) {
        fn_common_free(as_fn, true, mem);
        return kq_error_vmerror;
    }
    // Starts from the first sub-function's Domain, which the loop then intersects with each of the
    // others.
    std::memcpy(domain, params->Functions[0]->params.Domain, sizeof(float) * 2u * static_cast<std::size_t>(m));
    for (int i = 1; i < n; ++i) {
        const float* d = params->Functions[i]->params.Domain;
        for (int j = 0; j < 2 * m; j += 2) {
            // The larger minimum and the smaller maximum are kept for each input: [0, 1] and
            // [0.25, 2] give [0.25, 1], the part where both sub-functions are defined.
            domain[j] = std::max(domain[j], d[j]);
            domain[j + 1] = std::min(domain[j + 1], d[j + 1]);
        }
    }
    pfn->params.Domain = domain;
    *ppfn = as_fn;
    return 0;
}

}  // namespace corvane
