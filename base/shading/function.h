// Function objects: m input numbers mapped to n output numbers.
//
// A function is one record that begins with its head (the FunctionType and
// eight operations, copied from the kind's static head) followed by its
// parameters; callers use functions only through the head.  Four kinds:
//
//   FunctionType  0  Sampled                 (function_sd.cpp)
//   FunctionType  2  Exponential interpolation
//   FunctionType  3  1-input stitching
//   FunctionType -1  Arrayed output: one sub-function per output
//
// Ownership: a function keeps the parameter arrays it was given without
// copying them.  free with free_params true frees them (for the stitching and
// arrayed kinds also the array of sub-functions and every function in it);
// free with free_params false leaves them to the caller.  Copies made by
// make_scaled own all their arrays and are freed with free_params true.
//
// The serialised form (serialize) is little-endian 32-bit ints and IEEE
// single floats: FunctionType, m, Domain, n, Range (2n zero floats when
// absent, allowed for n up to 4), then the kind's own items.  Colour spaces
// embed it in their own serialised form; nothing reads it back.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"
#include "base/shading/data_source.h"

namespace corvane {

struct stream;
struct kq_param_list;
struct kq_function_t;
struct kq_function_params_t;

// One [min, max] pair of an output range.
struct kq_range_t {
    float rmin;
    float rmax;
};

// What get_info reports.
struct kq_function_info_t {
    const kq_data_source_t* DataSource;   // sampled data, or none
    std::uint64_t data_size;              // bytes of sample data
    kq_function_t* const* Functions;      // sub-functions, or none
    int num_Functions;
};

using fn_evaluate_proc_t = int (*)(const kq_function_t* pfn, const float* in, float* out);
using fn_is_monotonic_proc_t = int (*)(const kq_function_t* pfn, const float* lower, const float* upper,
                                       std::uint32_t* mask);
using fn_get_info_proc_t = void (*)(const kq_function_t* pfn, kq_function_info_t* info);
using fn_get_params_proc_t = int (*)(const kq_function_t* pfn, kq_param_list* plist);
using fn_make_scaled_proc_t = int (*)(const kq_function_t* pfn, kq_function_t** ppsfn, const kq_range_t* pranges,
                                      kq_memory_t* mem);
using fn_free_params_proc_t = void (*)(kq_function_params_t* params, kq_memory_t* mem);
using fn_free_proc_t = void (*)(kq_function_t* pfn, bool free_params, kq_memory_t* mem);
using fn_serialize_proc_t = int (*)(const kq_function_t* pfn, stream* s);

struct kq_function_head {
    int FunctionType;
    fn_evaluate_proc_t evaluate;
    fn_is_monotonic_proc_t is_monotonic;
    fn_get_info_proc_t get_info;
    fn_get_params_proc_t get_params;
    fn_make_scaled_proc_t make_scaled;
    fn_free_params_proc_t free_params;
    fn_free_proc_t free;
    fn_serialize_proc_t serialize;
};
static_assert(sizeof(kq_function_head) == 9 * sizeof(void*), "FunctionType and eight operations");

enum : int {
    function_type_Sampled = 0,
    function_type_ExponentialInterpolation = 2,
    function_type_1InputStitching = 3,
    function_type_ArrayedOutput = -1,
};

// Parameters every kind begins with.
struct kq_function_params_t {
    int m;                  // inputs, at least 1
    const float* Domain;    // 2m: [min, max] per input; inputs are clamped to it
    int n;                  // outputs, at least 1
    const float* Range;     // 2n, or none
};

struct kq_function_t {
    kq_function_head head;
    kq_function_params_t params;
};
static_assert(std::is_trivially_copyable_v<kq_function_t>);

// ---- Exponential interpolation (FunctionType 2) ------------------------------

struct kq_function_ElIn_params_t : kq_function_params_t {
    const float* C0;   // n values, or none: all 0
    const float* C1;   // n values, or none: all 1
    float N;           // exponent
};
struct kq_function_ElIn_t {
    kq_function_head head;
    kq_function_ElIn_params_t params;
};

// ---- 1-input stitching (FunctionType 3) ----------------------------------------

struct kq_function_1ItSg_params_t : kq_function_params_t {
    int k;                        // sub-functions
    kq_function_t* const* Functions;
    const float* Bounds;          // k - 1, non-decreasing
    const float* Encode;          // 2k: the [e0, e1] of each subdomain
};
struct kq_function_1ItSg_t {
    kq_function_head head;
    kq_function_1ItSg_params_t params;
};

// ---- Arrayed output (FunctionType -1) ------------------------------------------

struct kq_function_AdOt_params_t : kq_function_params_t {
    kq_function_t* const* Functions;   // n, function i gives output i
};
struct kq_function_AdOt_t {
    kq_function_head head;
    kq_function_AdOt_params_t params;
};

// ---- Sampled (FunctionType 0) ------------------------------------------------------

// Evaluation holds at most this many inputs and outputs.
inline constexpr int max_Sd_m = 16;
inline constexpr int max_Sd_n = 16;

struct kq_function_Sd_params_t : kq_function_params_t {
    int Order;                    // 1 or 3 (0 at creation means 1)
    kq_data_source_t DataSource;  // not owned
    int BitsPerSample;            // 1, 2, 4, 8, 12, 16, 24 or 32
    const float* Encode;          // 2m, or none: [0, Size_i - 1]
    const float* Decode;          // 2n, or none: the Range, else [0, 2^b - 1]
    const int* Size;              // m, each at least 1
    double* pole;                 // interpolation array, or none
    int* array_step;              // 16: doubles between neighbouring nodes of pole, per input
    int* stream_step;             // 16: bits between neighbouring samples, per input
    int array_size;               // doubles in pole
};
struct kq_function_Sd_t {
    kq_function_head head;
    kq_function_Sd_params_t params;
};

// Every kind's record is reached through kq_function_t: its parameters start
// where the common ones do (same head, same alignment).
static_assert(alignof(kq_function_ElIn_params_t) == alignof(kq_function_params_t));
static_assert(alignof(kq_function_1ItSg_params_t) == alignof(kq_function_params_t));
static_assert(alignof(kq_function_AdOt_params_t) == alignof(kq_function_params_t));
static_assert(alignof(kq_function_Sd_params_t) == alignof(kq_function_params_t));

// Lists the pointers a function record holds (Domain, Range, then the
// kind's arrays), for the descriptors; no collector walks them.
int fn_collect_ptrs(const kq_function_t* pfn, const void** ptrs, std::uint32_t* sizes, int max);

extern const kq_struct_type_t st_function;                 // "kq_function_t"
extern const kq_struct_type_t st_function_ElIn;
extern const kq_struct_type_t st_function_1ItSg;
extern const kq_struct_type_t st_function_AdOt;
extern const kq_struct_type_t st_function_Sd;
extern const kq_struct_type_t st_function_ptr_element;     // one sub-function pointer

extern const kq_function_head function_ElIn_head;
extern const kq_function_head function_1ItSg_head;
extern const kq_function_head function_AdOt_head;
extern const kq_function_head function_Sd_head;

// ---- Constructors (the out pointer is cleared first and stays clear on failure) ----

int kq_function_ElIn_init(kq_function_t** ppfn, const kq_function_ElIn_params_t* params, kq_memory_t* mem);
int kq_function_1ItSg_init(kq_function_t** ppfn, const kq_function_1ItSg_params_t* params, kq_memory_t* mem);
int kq_function_AdOt_init(kq_function_t** ppfn, const kq_function_AdOt_params_t* params, kq_memory_t* mem);
int kq_function_Sd_init(kq_function_t** ppfn, const kq_function_Sd_params_t* params, kq_memory_t* mem);

// ---- Calls through the head ----------------------------------------------------------

inline int kq_function_evaluate(const kq_function_t* pfn, const float* in, float* out) {
    return pfn->head.evaluate(pfn, in, out);
}
inline int kq_function_is_monotonic(const kq_function_t* pfn, const float* lower, const float* upper,
                                    std::uint32_t* mask) {
    return pfn->head.is_monotonic(pfn, lower, upper, mask);
}
inline void kq_function_get_info(const kq_function_t* pfn, kq_function_info_t* info) {
    pfn->head.get_info(pfn, info);
}
inline int kq_function_get_params(const kq_function_t* pfn, kq_param_list* plist) {
    return pfn->head.get_params(pfn, plist);
}
inline int kq_function_make_scaled(const kq_function_t* pfn, kq_function_t** ppsfn, const kq_range_t* pranges,
                                   kq_memory_t* mem) {
    return pfn->head.make_scaled(pfn, ppsfn, pranges, mem);
}
inline void kq_function_free(kq_function_t* pfn, bool free_params, kq_memory_t* mem) {
    if (pfn) pfn->head.free(pfn, free_params, mem);
}
inline int kq_function_serialize(const kq_function_t* pfn, stream* s) { return pfn->head.serialize(pfn, s); }

// ---- Routines shared by the kinds -----------------------------------------------------

// -15 when m or n is not positive, or a Domain or present Range pair has
// min > max; else 0.
int fn_check_mnDR(const kq_function_params_t* params, int m, int n);
// An owned copy of count elements, or none (no source, or out of memory).
void* fn_copy_values(const void* pvalues, int count, int size, kq_memory_t* mem);
// A new array of 2 * count floats: a plain copy without ranges, else value v
// of pair i becomes rmin_i + v * (rmax_i - rmin_i).  None for no pairs; -25.
int fn_scale_pairs(const float** ppvalues, const float* pvalues, int npairs, const kq_range_t* pranges,
                   kq_memory_t* mem);
// The copy's head, its own Domain and its own Range scaled by the ranges
// (absent when the source has none).  The common counts must be set already.
int fn_common_scale(kq_function_t* psfn, const kq_function_t* pfn, const kq_range_t* pranges, kq_memory_t* mem);
// A zeroed array of count function pointers; -15 for count 0, -25.
int alloc_function_array(int count, kq_function_t*** pFunctions, kq_memory_t* mem);
// make_scaled copies of each function; with step function i gets ranges[i],
// else every function gets the same ranges.
int fn_scale_functions(kq_function_t*** ppFunctions, kq_function_t* const* pfns, int count,
                       const kq_range_t* pranges, bool step_ranges, kq_memory_t* mem);
// Frees each present function with its parameters, last first, then the array.
void fn_free_functions(kq_function_t* const* Functions, int count, kq_memory_t* mem);
int fn_common_get_params(const kq_function_t* pfn, kq_param_list* plist);
void fn_common_free_params(kq_function_params_t* params, kq_memory_t* mem);
void fn_common_free(kq_function_t* pfn, bool free_params, kq_memory_t* mem);
int fn_common_serialize(const kq_function_t* pfn, stream* s);
void kq_function_get_info_default(const kq_function_t* pfn, kq_function_info_t* info);

// Little-endian items of the serialised form.
int fn_serialize_int(stream* s, int value);
int fn_serialize_floats(stream* s, const float* values, int count);

// The kinds' parameter freeing and serialisation (shared with callers that
// build parameters and give up before a function exists).
void kq_function_ElIn_free_params(kq_function_params_t* params, kq_memory_t* mem);
void kq_function_1ItSg_free_params(kq_function_params_t* params, kq_memory_t* mem);
void kq_function_AdOt_free_params(kq_function_params_t* params, kq_memory_t* mem);
void kq_function_Sd_free_params(kq_function_params_t* params, kq_memory_t* mem);
int kq_function_ElIn_serialize(const kq_function_t* pfn, stream* s);
int kq_function_1ItSg_serialize(const kq_function_t* pfn, stream* s);
int kq_function_AdOt_serialize(const kq_function_t* pfn, stream* s);
int kq_function_Sd_serialize(const kq_function_t* pfn, stream* s);

// Bytes of sample data of a Sampled function: (prod Size * BitsPerSample * n + 7) / 8.
std::uint64_t fn_Sd_data_size(const kq_function_Sd_params_t* params);

}  // namespace corvane
