// The client image enumerator: how interpreters feed images.  Data arrives
// in pieces of any size, plane by plane or several planes at once; whole
// rows lying in the client's data go to the device enumerator by pointer,
// rows split across calls are assembled in per-plane row buffers.
#pragma once

#include <cstdint>

#include "base/image/image_types.h"

namespace corvane {

struct kq_state;

struct kq_image_plane_state {
    std::uint8_t* row;            // row buffer, or none
    std::uint32_t row_size;
    std::uint32_t pos;            // bytes of a partial row in the buffer
    const std::uint8_t* source;   // the client's unconsumed data
    std::uint32_t source_size;
};

struct kq_image_enum {
    kq_memory_t* memory;
    kx_device* device;             // none: data consumed without drawing
    kx_image_enum_common_t* info;
    std::int32_t plane_count;
    std::int32_t height;
    std::int32_t wanted_varies;
    std::int32_t plane_index;
    std::int32_t rows_done;
    std::int32_t error;
    kq_color_space* gray_space;    // made for an image given no space; released at cleanup
    std::uint8_t wanted[kq_image_max_planes];
    std::uint8_t client_wanted[kq_image_max_planes];
    kq_image_plane_state planes[kq_image_max_planes];
    kx_image_plane device_planes[kq_image_max_planes];
};
static_assert(std::is_trivially_copyable_v<kq_image_enum>);
extern const kq_struct_type_t st_kq_image_enum;   // "kq_image_enum"

// One plane's data for kq_image_next_planes.
struct kq_const_bytes {
    const std::uint8_t* data;
    std::uint32_t size;
};

kq_image_enum* kq_image_enum_alloc(kq_memory_t* mem, const char* cname);
// 0, 1 (empty image: already ended) or a negative code.
int kq_image_init(kq_image_enum* penum, const kq_image1_t* pim, bool multi, kq_state* pgs);
int kq_image_begin_typed(const kq_image_common_t* pic, kq_state* pgs, bool uses_color,
                         kx_image_enum_common_t** ppie);
int kq_image_enum_init(kq_image_enum* penum, kx_image_enum_common_t* pie,
                       const kq_data_image_t* pim, kq_state* pgs);
int kq_image_common_init(kq_image_enum* penum, kx_image_enum_common_t* pie,
                         const kq_data_image_t* pim, kx_device* dev);
int kq_image_next(kq_image_enum* penum, const std::uint8_t* data, std::uint32_t size,
                  std::uint32_t* pused);
int kq_image_next_planes(kq_image_enum* penum, kq_const_bytes* plane_data, std::uint32_t* used);
int kq_image_cleanup(kq_image_enum* penum, kq_state* pgs);
int kq_image_cleanup_and_free_enum(kq_image_enum* penum, kq_state* pgs);
std::uint32_t kq_image_bytes_per_plane_row(const kq_image_enum* penum, int plane);
const std::uint8_t* kq_image_planes_wanted(kq_image_enum* penum);

}  // namespace corvane
