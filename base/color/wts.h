// Well-tempered screening: a halftone screen of any frequency and angle held
// in one large cell of 16-bit thresholds, addressed through a linear map with
// whole and fractional parts so that the screen's frequency and angle hold to
// a small error.
//
// Two cell kinds: H (angles of whole multiples of 90 degrees, and 45 degrees,
// where the screen is axis-aligned in cell space) uses two sub-cell sizes per
// axis mixed in a ratio; J (any other angle) uses a sheared cell with
// fractional correction steps.  Cell choices and threshold arrays are kept in
// the persistent cache (types 2 and 3) across runs.
//
// Records are allocated with the C library: the caller frees parameters with
// std::free, enumerators with kq_wts_free_enum and screens with
// kq_wts_free_screen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/color/halftone.h"
#include "base/device/device_types.h"
#include "base/geom/matrix.h"

namespace corvane {

inline constexpr int wts_screen_j = 1;
inline constexpr int wts_screen_h = 2;

// Marks an order whose halftone is a well-tempered screen (no levels, no
// bits): every slot is empty.
extern const kx_ht_order_procs wts_order_procs;
// Whether two orders are the same storage: the same arrays, or for orders
// without arrays the same well-tempered enumerator or owned screen.
bool kx_ht_order_same_data(const kx_ht_order* a, const kx_ht_order* b);

// ---- Cell parameters ----------------------------------------------------------------

struct wts_screen_params {
    int type;            // 1 J, 2 H
    int width, height;
    double xa, ya, xb, yb;   // screen cells per device pixel step in x and in y
};

struct wts_screen_params_j {
    wts_screen_params base;
    int shift;
    double ufast, vfast, uslow, vslow;
    double pa, pb, pc, pd;
    int XA, YA, XB, YB, XC, YC, XD, YD;
};
static_assert(sizeof(wts_screen_params_j) == 152);

struct wts_screen_params_h {
    wts_screen_params base;
    double px, py;
    int x1, y1;
};
static_assert(sizeof(wts_screen_params_h) == 72);

// ---- Enumerator -----------------------------------------------------------------------

struct wts_screen_enum {
    int type;
    std::uint32_t* samples;     // width * height, row-major
    int width, height;
    int size;
    int idx;
    wts_screen_params* params;  // owned (C library)
    double ufast_a, vfast_a, ufast_b, vfast_b;
    double uslow_a, vslow_a, uslow_b, vslow_b;
};

// ---- Screens --------------------------------------------------------------------------

struct wts_screen {
    int type;
    int cell_width, cell_height, cell_shift;
    std::uint16_t* samples;     // cell_width * cell_height thresholds 0..32759
};
static_assert(sizeof(wts_screen) == 24);

struct wts_j_cache_el {
    int tag;
    int cell_x, cell_y;
    int nsamples;
};

struct wts_screen_j_rec {
    wts_screen base;
    int pa, pb, pc, pd;         // 16.16
    int XA, YA, XB, YB, XC, YC, XD, YD;
    wts_j_cache_el xcache[512];
    wts_j_cache_el ycache[512];
};
static_assert(sizeof(wts_screen_j_rec) == 16456);

struct wts_screen_h_rec {
    wts_screen base;
    double px, py;
    int x1, y1;
};
static_assert(sizeof(wts_screen_h_rec) == 48);

// The record size of a screen by its type: 24 (type 0), 16456 (J), 48 (H),
// 0 otherwise.
std::size_t wts_size(const wts_screen* ws);

// ---- Vectors --------------------------------------------------------------------------

struct wts_vec {
    int x, y;   // screen position
    int a, b;   // pixel counts
};
void wts_vec_set(wts_vec* v, int x, int y, int a, int b);
void wts_vec_add(wts_vec* r, const wts_vec* u, const wts_vec* v);
void wts_vec_sub(wts_vec* r, const wts_vec* u, const wts_vec* v);
void wts_vec_neg(wts_vec* v);
double wts_vec_smag(const wts_vec* v);
int wts_vec_cross(const wts_vec* u, const wts_vec* v);
void wts_vec_gcd3(wts_vec* a, wts_vec* b, wts_vec* c);
void wts_vec_modk(wts_vec* v, int k);
void wts_vec_modkls(wts_vec* v, int k, int l, int s);
double wts_qart(double r, double x, double a, double b);
int wts_double_to_int_cap(double d);
void store_be32(std::uint8_t* p, std::uint32_t v);
int mul_shr_16(int a, int b);

// ---- Choosing a cell ------------------------------------------------------------------

void wts_set_mat(wts_screen_params* params, double sx, double sy, double angle);
// First sub-cell size, total size and share of the first size along one axis
// whose screen step per pixel is val.
void wts_cell_calc_h(double val, int* pc1, int* pc2, double* pshare);
// The cell for a screen on a device whose initial matrix is pmat; sets the
// actual frequency and angle.  NULL when memory runs out.
wts_screen_params* wts_pick_cell_size(kq_screen_params* ph, const kq_matrix* pmat);

// ---- Enumeration and thresholds -------------------------------------------------------

// Takes ownership of params (also on failure).
wts_screen_enum* kq_wts_screen_enum_new(wts_screen_params* params);
int kq_wts_screen_enum_currentpoint(wts_screen_enum* wse, kq_point* pt);
int kq_wts_screen_enum_next(wts_screen_enum* wse, double value);
void kq_wts_free_enum(wts_screen_enum* wse);
wts_screen* wts_screen_from_enum(const wts_screen_enum* wse);
void kq_wts_free_screen(wts_screen* ws);
// Copies that own their samples (and, for an enumerator, its parameters);
// NULL for an unknown type or when memory runs out.
wts_screen_enum* kq_wts_copy_enum(const wts_screen_enum* wse);
wts_screen* kq_wts_copy_screen(const wts_screen* ws);
int wts_sample_cmp(const void* a, const void* b);
int wts_sort_cell(wts_screen* ws);

// ---- The buffer form ------------------------------------------------------------------

inline constexpr std::size_t wts_buf_header_size = 20;
inline constexpr std::size_t wts_buf_j_extra = 48;
inline constexpr std::size_t wts_buf_h_extra = 24;   // px, py (doubles), x1, y1
// A screen from its buffer form, or NULL when the buffer is not one (sizes
// are checked against size before anything is copied).
wts_screen* kq_wts_from_buf(const std::uint8_t* buf, std::size_t size);
// Bytes of the buffer form of ws (0 for an unknown type).
std::size_t kq_wts_buf_size(const wts_screen* ws);
// Writes the buffer form: bytes written, or 0 when size is too small.
std::size_t kq_wts_to_buf(const wts_screen* ws, std::uint8_t* buf, std::size_t size);

// ---- Drawing --------------------------------------------------------------------------

int wts_screen_h_offset(int p, int s1, int s2, double share);
int wts_get_samples(wts_screen* ws, int x, int y, int* pcellx, int* pcelly, int* pnsamples);
int wts_draw(wts_screen* ws, std::uint16_t level, std::uint8_t* buf, int raster, int x, int y,
             int w, int h);

// ---- The well-tempered device colour (kx_dc_type_data_wts, dc_pure.h) --------------

struct kx_device_color;
struct kx_device_color_saved;
struct kx_device_halftone;

// The colour part of a well-tempered device colour, kept in the device
// colour's kind data (read and written with the accessors below).
struct kx_dc_wts {
    const kx_device_halftone* w_ht;
    std::uint16_t levels[KX_DEVICE_COLOR_MAX_COMPONENTS];   // frac units
    std::uint16_t num_components;
    kx_color_index plane_vector[4];
};
kx_dc_wts kx_dc_wts_get(const kx_device_color* pdc);
// Makes pdc a well-tempered colour with this colour part (the phase is the
// caller's).
void kx_dc_wts_set(kx_device_color* pdc, const kx_dc_wts& data);
void kx_dc_wts_save_dc(const kx_device_color* pdc, kx_device_color_saved* psdc);
const kx_device_halftone* kx_dc_wts_get_dev_halftone(const kx_device_color* pdc);
// Paints through the components' screens: one component with copy_mono, two
// to four with copy_color at 4 bits per pixel; more -1.  Fills with a source
// or an operation other than the plain texture draw nothing.
int kx_dc_wts_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                             kq_logical_operation lop, const kx_rop_source* source);
bool kx_dc_wts_equal(const kx_device_color* a, const kx_device_color* b);
// Band lists carry the screens, not this colour: both give -1.
int kx_dc_wts_write(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device* dev,
                    std::int64_t offset, std::uint8_t* data, std::uint32_t* psize);
int kx_dc_wts_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                   const kx_device* dev, std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                   kq_memory_t* memory);
int kx_dc_wts_get_nonzero_comps(const kx_device_color* pdc, const kx_device* dev, kx_color_index* pcomp_bits);

}  // namespace corvane
