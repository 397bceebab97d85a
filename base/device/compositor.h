// Compositors: objects interposed between drawing and a device (overprint,
// transparency).  A compositor class supplies the device that applies it;
// the device model only needs the class record and the defaults that
// classes may name for operations they leave out.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kq_composite_t;

struct kq_composite_type_procs {
    // Makes the device that applies the compositor over dev.
    int (*create_default_compositor)(const kq_composite_t* pcte, kx_device** pcdev,
                                      kx_device* dev, kq_imager_state* pis, kq_memory_t* memory) = nullptr;
    // Band-list support: the state update when writing and when reading.
    int (*clist_write_update)(const kq_composite_t* pcte, kx_device* dev, kx_device** pcdev,
                              kq_imager_state* pis, kq_memory_t* memory) = nullptr;
    int (*clist_read_update)(kq_composite_t* pcte, kx_device* cdev, kx_device* tdev,
                             kq_imager_state* pis, kq_memory_t* memory) = nullptr;
    int (*adjust_ctm)(kq_composite_t* pcte, int x0, int y0, kq_imager_state* pis) = nullptr;
    int (*is_closing)(const kq_composite_t* pcte, kq_composite_t** ppcte, kx_device* dev) = nullptr;
    int (*is_friendly)(const kq_composite_t* pcte, std::uint8_t cmd0, std::uint8_t cmd1) = nullptr;
    int (*get_cropping)(const kq_composite_t* pcte, int* ry, int* rheight) = nullptr;
    // Whether two compositors of the class do the same.
    bool (*equal)(const kq_composite_t* pcte0, const kq_composite_t* pcte1) = nullptr;
    // The band-list form: *psize holds the room and receives the size needed
    // (-15 when it does not fit); read gives the bytes consumed.
    int (*write)(const kq_composite_t* pcte, std::uint8_t* data, std::uint32_t* psize,
                 kx_device* cdev) = nullptr;
    int (*read)(kq_composite_t** ppcte, const std::uint8_t* data, std::uint32_t size,
                kq_memory_t* memory) = nullptr;
};

// A compositor class; the record's first byte is its identifier.
struct kq_composite_type {
    std::uint8_t comp_id;
    kq_composite_type_procs procs;
};

// Every compositor begins with its class, a unique id and a count.
struct kq_composite_t {
    const kq_composite_type* type;
    std::uint64_t id;
    rc_header rc;
};

// Defaults for compositor classes.
int kx_default_composite_clist_write_update(const kq_composite_t* pcte, kx_device* dev,
                                            kx_device** pcdev, kq_imager_state* pis,
                                            kq_memory_t* memory);
int kx_default_composite_clist_read_update(kq_composite_t* pcte, kx_device* cdev,
                                           kx_device* tdev, kq_imager_state* pis,
                                           kq_memory_t* memory);
int kx_default_composite_adjust_ctm(kq_composite_t* pcte, int x0, int y0, kq_imager_state* pis);
int kx_default_composite_is_closing(const kq_composite_t* pcte, kq_composite_t** ppcte,
                                    kx_device* dev);
int kx_default_composite_is_friendly(const kq_composite_t* pcte, std::uint8_t cmd0,
                                     std::uint8_t cmd1);
int kx_default_composite_get_cropping(const kq_composite_t* pcte, int* ry, int* rheight);

// create_compositor procedures for devices: refuse (-1), or absorb the
// compositor (the device out is the device itself).
int kx_no_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                            kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev);
int kx_null_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                              kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev);

}  // namespace corvane
